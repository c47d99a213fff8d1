#pragma once

#include "tasks/download_task.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zorvell {

// Writing the task list file without stalling the window.
//
// Turning 100,000 records into Json maps and dumping them takes far longer than a frame, so the
// GUI thread only copies the fields (QStrings are implicitly shared, so this is cheap) into a
// TaskListSnapshot, and the text is built from it directly, byte for byte what task_list_text()
// gives for the same records, in 1 MB chunks straight into the ".tmp" file, which then replaces
// the file in one step. TaskListWriter writes a snapshot either on its own thread (deferred
// saves) or on the caller's (saves that must be on disk when the call returns). Snapshots are
// numbered as they are handed over and the file only ever moves to a later one: a waiting
// background snapshot is dropped when a later one comes, a background write in progress gives
// up at its next chunk, and an older write never replaces a newer file.

// The fields of one task as they are at the moment of the snapshot.
struct PersistedTask
{
    qint64 task_id = 0;
    QString url;
    QString src_url;
    QString kind;
    bool supported_hint = true;
    QString title;
    TaskStatus status = TaskStatus::Waiting;
    QString progress;
    QString speed;
    QString eta;
    QString filename;
    QString error;
    qint64 duplicate_index = 1;
};

PersistedTask persisted_task(const DownloadTask &task);

struct TaskListSnapshot
{
    qint64 next_task_id = 1;
    bool full = false; // full persisted form (speed, remaining time, exact progress)
    std::vector<PersistedTask> tasks; // ascending task id
};

// The task list file's text for the snapshot: the same bytes as task_list_text() of the
// records' to_persist_dict(full).
QByteArray task_list_bytes(const TaskListSnapshot &snapshot);

// One task list file's writer. The snapshot storage (tens of megabytes for 100,000 tasks)
// exists once and goes round: filled by the caller, written, handed back. Reusing it is much
// cheaper than touching fresh memory for every write, and it keeps at most one copy alive.
class TaskListWriter
{
public:
    explicit TaskListWriter(QString path);
    // Drops a write that has not begun and waits for one in progress.
    ~TaskListWriter();
    TaskListWriter(const TaskListWriter &) = delete;
    TaskListWriter &operator=(const TaskListWriter &) = delete;

    // Lets the writer thread make the storage ready for about count tasks ahead of time.
    void prepare(size_t count);
    // The storage for a deferred write, or nothing while background work is waiting or going
    // on. Its tasks may hold entries of an earlier snapshot: overwrite them and resize.
    std::optional<TaskListSnapshot> storage_for_later();
    // The storage for an immediate write: a background write in progress is told to give up
    // (its snapshot is older) and its storage is taken back as soon as it has.
    TaskListSnapshot storage_for_now();
    // Writes on the writer thread.
    void write_later(TaskListSnapshot snapshot);
    // Writes on the calling thread and returns once the file is on disk (false when the write
    // failed, with a line naming the file and the reason in error). This snapshot is newer than
    // any other: a waiting background snapshot is dropped and a background write in progress
    // gives up at its next chunk.
    bool write_now(TaskListSnapshot snapshot, QString *error = nullptr);
    // The failures of background writes since the last call, one line each, for the log.
    std::vector<QString> take_errors();
    // Returns once no background work is waiting or in progress.
    void wait_idle();

    const QString path;

private:
    void run();
    // Serialises and writes unless a later snapshot reached the file first.
    bool write(const TaskListSnapshot &snapshot, quint64 sequence, QString *error);
    void keep_storage(std::vector<PersistedTask> &&storage); // with mutex_ held

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<PersistedTask> storage_; // the storage while no snapshot uses it
    size_t prepare_count_ = 0;
    std::optional<TaskListSnapshot> waiting_;
    quint64 waiting_sequence_ = 0;
    quint64 last_sequence_ = 0; // handed out so far
    std::atomic<quint64> latest_sequence_ = 0; // the same, for a write in progress to look at
    bool busy_ = false;
    // A folder in place of the file fails every write: a few lines say it, not thousands.
    static constexpr size_t MAX_KEPT_ERRORS = 16;
    std::vector<QString> errors_; // background write failures not yet taken
    bool stopping_ = false;

    std::mutex file_mutex_; // one writer of the file (and of its ".tmp") at a time
    quint64 written_sequence_ = 0; // guarded by file_mutex_

    std::thread thread_;
};

} // namespace zorvell

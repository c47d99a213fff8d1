#pragma once

#include "tasks/download_task.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Writing the task list file without stalling the window.
//
// Turning 100,000 records into Json maps and dumping them takes far longer than a frame, so the
// GUI thread only copies the fields (QStrings are implicitly shared, so this is cheap) into a
// TaskListSnapshot, and task_list_bytes() builds the file's bytes directly, byte for byte the
// text that task_list_text() gives for the same records. TaskListWriter then writes a snapshot
// either on its own thread (deferred saves) or on the caller's (saves that must be on disk when
// the call returns). Each snapshot gets a sequence number when it is handed over; the file is
// only ever replaced by a later snapshot than the one it holds, so writes never reorder.

// The fields of one task as they are at the moment of the snapshot.
struct PersistedTask
{
    qint64 task_id = 0;
    QString url;
    QString src_url;
    QString kind;
    bool supported_hint = true;
    QString title;
    QString status;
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

class TaskListWriter
{
public:
    explicit TaskListWriter(QString path);
    // Drops a write that has not begun and waits for one in progress.
    ~TaskListWriter();
    TaskListWriter(const TaskListWriter &) = delete;
    TaskListWriter &operator=(const TaskListWriter &) = delete;

    // Writes on the writer thread; replaces a snapshot that is still waiting there.
    void write_later(TaskListSnapshot snapshot);
    // Writes on the calling thread and returns once the file is on disk (false when the write
    // failed). A waiting background snapshot is dropped, a background write in progress is
    // waited for: this snapshot is newer than both.
    bool write_now(const TaskListSnapshot &snapshot);
    // Returns once no background write is waiting or in progress.
    void wait_idle();

    const QString path;

private:
    void run();
    // Serialises and writes unless a later snapshot reached the file first.
    bool write(const TaskListSnapshot &snapshot, quint64 sequence);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<TaskListSnapshot> waiting_;
    quint64 waiting_sequence_ = 0;
    quint64 last_sequence_ = 0; // handed out so far
    bool busy_ = false;
    bool stopping_ = false;

    std::mutex file_mutex_; // one writer of the file (and of its ".tmp") at a time
    quint64 written_sequence_ = 0; // guarded by file_mutex_

    std::thread thread_;
};

#pragma once

#include "tasks/background_job.h"
#include "tasks/download_task.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvell {

// Writing the task list file without stalling the window.
//
// The writer keeps its own copy of every task's fields (QStrings are implicitly shared, so the
// copy holds no characters of its own) and the GUI thread hands it only the tasks that changed
// since the last hand-over: a save costs the GUI thread time in proportion to what changed, not
// to the list. The writer's thread builds the text from its copy, byte for byte what
// task_list_text() gives for the same records, in 256 KB chunks straight into the ".tmp" file,
// which then replaces the file in one step. Hand-overs that arrive while a write is going are
// gathered into the next one, so the file follows the list within two writes.

// The fields of one task as they are at the moment they are handed over, laid out by
// TASK_FIELDS. A hundred thousand of these live in the writer, so they hold no more than that:
// every text shares the record's characters, and the texts that most tasks have empty (speed,
// remaining time, error, name and folder, the file's facts) take room only in a task that has one.
struct PersistedTask
{
    qint64 task_id = 0;
    qint64 duplicate_index = 1;
    bool supported_hint = true;
    TaskStatus status = TaskStatus::Waiting;

    qint64 number(TaskField field) const;
    // The text of a text field but the status; empty for any other field.
    QStringView text(TaskField field) const;
    // Takes the task's texts (sharing their characters).
    void set_texts(const DownloadTask &task);

private:
    struct RareTexts
    {
        QString speed;
        QString eta;
        QString error;
        TaskNaming naming;
        QString quality; // naming.quality's text in the file
        MediaFacts media;
    };
    QString url_;
    QString src_url_;
    QString kind_;
    TaskTexts task_texts_;
    std::shared_ptr<const RareTexts> rare_; // none while all of them are empty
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

// What the GUI thread hands the writer: the tasks changed since the last hand-over.
struct TaskListDelta
{
    bool reset = false; // the tasks below replace every task the writer holds
    std::vector<PersistedTask> tasks; // added or changed
    std::vector<qint64> removed;
    qint64 next_task_id = 1;
    bool full = false; // the form of the write
    bool write = true; // false: the copy only keeps in step (a restore writes nothing)
};

// One task list file's writer, with the thread that writes it.
class TaskListWriter
{
public:
    // failed, when given, runs on receiver's thread after background writes failed; their
    // lines then wait in take_errors().
    explicit TaskListWriter(
        QString path, QObject *receiver = nullptr, std::function<void()> failed = {});
    // Writes what was handed over and not yet written: an immediate save may be among it.
    ~TaskListWriter();
    TaskListWriter(const TaskListWriter &) = delete;
    TaskListWriter &operator=(const TaskListWriter &) = delete;

    // Takes the changes into the writer's copy and, if asked, writes the file soon after on
    // the writer's thread. Returns at once.
    void hand_over(TaskListDelta delta);
    // Returns once everything handed over is on disk; false when the last write failed, with a
    // line naming the file and the reason in error (that failure is then not kept for
    // take_errors()).
    bool wait_written(QString *error = nullptr);
    // hand_over(), then wait_written().
    bool write_now(TaskListDelta delta, QString *error = nullptr);
    // The failures of background writes since the last call, one line each, for the log.
    std::vector<QString> take_errors();

    const QString path;

private:
    using Job = BackgroundJob<bool>;
    void run(std::stop_token stop, const Job::Report &failed);
    void apply(TaskListDelta &delta); // on the writer's thread
    bool write(qint64 next_task_id, bool full, QString *error);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::vector<TaskListDelta> waiting_;
    bool busy_ = false;
    bool last_failed_ = false; // the latest write failed and its line is errors_.back()
    // A folder in place of the file fails every write: a few lines say it, not thousands.
    static constexpr size_t MAX_KEPT_ERRORS = 16;
    std::vector<QString> errors_; // background write failures not yet taken

    std::vector<PersistedTask> tasks_; // the writer thread's copy, ascending id

    Job thread_; // last: a stop there ends the loop once everything is written
};

} // namespace zorvell

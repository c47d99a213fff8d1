#pragma once

#include "tasks/download_task.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvell {

// Writing the task list file without stalling the window.
//
// The writer keeps its own copy of every task's fields (QStrings are implicitly shared, so the
// copy holds no characters of its own) and the GUI thread hands it only the tasks that changed
// since the last hand-over: a save costs the GUI thread time in proportion to what changed, not
// to the list. The writer's thread builds the text from its copy, byte for byte what
// task_list_text() gives for the same records, in 1 MB chunks straight into the ".tmp" file,
// which then replaces the file in one step. Hand-overs that arrive while a write is going are
// gathered into the next one, so the file follows the list within two writes.

// The fields that TaskTexts holds together.
constexpr bool in_task_texts(TaskField field)
{
    return field == TaskField::Title || field == TaskField::Progress
        || field == TaskField::Filename;
}
// The fields that a PersistedTask keeps as texts of their own: the text fields of TASK_FIELDS but
// the status, which it keeps as a value, and those of TaskTexts.
constexpr bool kept_as_text(const TaskFieldInfo &info)
{
    return info.form == FieldForm::Text && info.field != TaskField::Status
        && !in_task_texts(info.field);
}
// The slot of each field's text in PersistedTask::texts (-1: not kept as text).
inline constexpr auto PERSISTED_TEXT_SLOTS = [] {
    std::array<int, TASK_FIELD_COUNT> slot_of {};
    int next = 0;
    for (const TaskFieldInfo &info : TASK_FIELDS)
        slot_of[size_t(info.field)] = kept_as_text(info) ? next++ : -1;
    return slot_of;
}();
inline constexpr size_t PERSISTED_TEXT_COUNT = [] {
    size_t count = 0;
    for (const TaskFieldInfo &info : TASK_FIELDS)
        count += kept_as_text(info) ? 1 : 0;
    return count;
}();

// The fields of one task as they are at the moment they are handed over, laid out by
// TASK_FIELDS. A hundred thousand of these live in the writer, so they hold no more than that:
// an empty text (speed, remaining time and error of most tasks) takes no room at all.
struct PersistedTask
{
    qint64 task_id = 0;
    qint64 duplicate_index = 1;
    bool supported_hint = true;
    TaskStatus status = TaskStatus::Waiting;

    qint64 number(TaskField field) const
    {
        return field == TaskField::TaskId ? task_id : duplicate_index;
    }
    QStringView text(TaskField field) const;
    // Takes the task's texts (sharing their characters).
    void set_texts(const DownloadTask &task);

private:
    static quint32 bit(TaskField field) { return 1u << PERSISTED_TEXT_SLOTS[size_t(field)]; }
    quint32 present_ = 0; // a bit per text slot that holds a non-empty text
    std::vector<QString> texts_; // the non-empty texts, in slot order
    TaskTexts task_texts_;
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
    explicit TaskListWriter(QString path);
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
    void run();
    void apply(TaskListDelta &delta); // on the writer's thread
    bool write(qint64 next_task_id, bool full, QString *error);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<TaskListDelta> waiting_;
    bool busy_ = false;
    bool stopping_ = false;
    bool last_failed_ = false; // the latest write failed and its line is errors_.back()
    // A folder in place of the file fails every write: a few lines say it, not thousands.
    static constexpr size_t MAX_KEPT_ERRORS = 16;
    std::vector<QString> errors_; // background write failures not yet taken

    std::vector<PersistedTask> tasks_; // the writer thread's copy, ascending id

    std::thread thread_;
};

} // namespace zorvell

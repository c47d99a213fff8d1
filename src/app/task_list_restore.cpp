/*
 * Loads the saved task list through a background job. start() runs read_for_restore, and the job
 * passes its value to take(), which hands it on and then runs what after_read queued. reading_
 * marks the time in between.
 */
#include "app/task_list_restore.h"

#include <QDateTime>

namespace zorvell {

namespace {

ReadTaskList read_for_restore(const QString &path, quint64 generation, const QDateTime &now)
{
    ReadTaskList out;
    TaskListRead read = read_task_list(path);
    out.unreadable = read.unreadable;
    if (read.unreadable)
        out.kept_aside = keep_damaged_file(path, now);
    // Built before the records are moved out of read, while it is still whole.
    out.damaged_entries = damaged_entries_line(read);
    out.restored = TaskBook::prepare_restore(std::move(read.records), generation);
    out.persisted.reserve(out.restored.entries.size());
    for (const auto &[id, task] : out.restored.entries)
        out.persisted.push_back(persisted_task(*task));
    return out;
}

} // namespace

TaskListRestore::TaskListRestore(QString path, quint64 generation, Take take, QObject *parent)
    : QObject(parent)
    , path_(std::move(path))
    , generation_(generation)
    , take_(std::move(take))
{ }

void TaskListRestore::start()
{
    // Set before the job starts, so that after_read queues from here on.
    reading_ = true;
    // The time of the start names a damaged file kept aside.
    job_.start(
        this,
        [path = path_, generation = generation_, now = QDateTime::currentDateTime()](
            std::stop_token, const auto &) { return read_for_restore(path, generation, now); },
        [this](ReadTaskList read) { take(std::move(read)); });
}

void TaskListRestore::after_read(std::function<void()> action)
{
    if (reading_)
        waiting_.push_back(std::move(action));
    else
        action();
}

void TaskListRestore::take_now()
{
    if (reading_)
        job_.finish_now();
}

void TaskListRestore::finish_now()
{
    // Dropped first, because take() would run them.
    waiting_.clear();
    take_now();
}

void TaskListRestore::take(ReadTaskList read)
{
    reading_ = false;
    take_(std::move(read));
    // The queue is swapped out first, so an action that starts another read can queue more without
    // touching the vector being walked.
    for (auto &action : std::exchange(waiting_, {}))
        action();
}

} // namespace zorvell

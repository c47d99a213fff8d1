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

TaskListRestore::~TaskListRestore()
{
    if (thread_.joinable())
        thread_.join();
}

void TaskListRestore::start()
{
    reading_ = true;
    // The time of the start names a damaged file kept aside.
    thread_ = std::jthread([this, now = QDateTime::currentDateTime()] {
        ReadTaskList read = read_for_restore(path_, generation_, now);
        {
            const std::lock_guard lock(mutex_);
            result_ = std::move(read);
        }
        QMetaObject::invokeMethod(this, &TaskListRestore::deliver, Qt::QueuedConnection);
    });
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
    if (!reading_)
        return;
    thread_.join();
    deliver();
}

void TaskListRestore::finish_now()
{
    waiting_.clear();
    take_now();
}

void TaskListRestore::deliver()
{
    std::optional<ReadTaskList> result;
    {
        const std::lock_guard lock(mutex_);
        result.swap(result_);
    }
    if (!result)
        return; // taken already
    reading_ = false;
    take_(std::move(*result));
    for (auto &action : std::exchange(waiting_, {}))
        action();
}

} // namespace zorvell

#include "tasks/task_book.h"

namespace zorvell {

TaskPtr TaskBook::add(
    const QString &url, const QString &src_url, const QString &kind, bool supported)
{
    if (url.trimmed().isEmpty() || next_task_id_ > MAX_TASK_ID)
        return nullptr;
    auto task = std::make_shared<DownloadTask>(next_task_id_, url);
    task->src_url = src_url;
    task->kind = *kinds_.insert(kind);
    task->supported_hint = supported;
    task->duplicate_index = url_count(task->url) + 1;
    task->list_generation = generation_;

    tasks_[task->task_id] = task;
    stats_.add(*task);
    count_url(task->url, +1);
    next_task_id_ += 1;
    touch(task->task_id);
    if (observer_)
        observer_->task_added(task);
    return task;
}

TaskBook::PatchResult TaskBook::apply(qint64 task_id, const TaskPatch &patch)
{
    PatchResult result;
    const auto found = tasks_.find(task_id);
    if (found == tasks_.end())
        return result;
    result.found = true;
    DownloadTask &task = *found->second;
    result.old_status = task.status;
    change(task, [&] {
        for (const auto &[key, value] : patch) {
            if (!task.set_field(key, value))
                continue;
            result.any_changed = true;
            if (is_volatile_field(key))
                result.volatile_changed = true;
            else
                result.full_changed = true;
        }
    });
    if (!result.any_changed)
        return result;
    touch(task_id);
    if (observer_)
        observer_->task_changed(task_id);
    return result;
}

std::vector<qint64> TaskBook::mark_resumable(StatusSet statuses)
{
    std::vector<qint64> marked;
    for (const auto &[task_id, task] : tasks_) {
        if (!statuses.contains(task->status))
            continue;
        change(*task, [&] { task->mark_resumable(); });
        marked.push_back(task_id);
        touch(task_id);
    }
    if (!marked.empty() && observer_)
        observer_->tasks_changed(marked);
    return marked;
}

std::vector<TaskPtr> TaskBook::retry(const QList<qint64> &task_ids)
{
    std::vector<TaskPtr> retried;
    std::vector<qint64> changed;
    for (const qint64 id : task_ids) {
        const auto it = tasks_.find(id);
        if (it == tasks_.end() || !RETRYABLE_TASK_STATUSES.contains(it->second->status))
            continue;
        DownloadTask &task = *it->second;
        change(task, [&] {
            task.status = TaskStatus::Waiting;
            task.set_progress(QStringLiteral("0%"));
            task.speed.clear();
            task.eta.clear();
            task.error.clear();
        });
        retried.push_back(it->second);
        changed.push_back(id);
    }
    if (!changed.empty() && observer_)
        observer_->tasks_changed(changed);
    return retried;
}

void TaskBook::remove(const QList<qint64> &task_ids)
{
    QSet<qint64> gone;
    for (const qint64 id : task_ids) {
        const auto it = tasks_.find(id);
        if (it == tasks_.end())
            continue;
        forget(it->second);
        tasks_.erase(it);
        gone.insert(id);
        touch(id);
    }
    if (!gone.isEmpty() && observer_)
        observer_->tasks_removed(gone);
}

void TaskBook::clear()
{
    tasks_.clear();
    url_counts_.clear();
    stats_.reset();
    next_task_id_ = 1;
    generation_ += 1;
    reset_changes();
    if (observer_)
        observer_->tasks_cleared();
}

TaskBook::RestoreResult TaskBook::restore(std::vector<TaskPtr> loaded)
{
    tasks_.clear();
    url_counts_.clear();
    stats_.reset();
    reset_changes();
    if (observer_)
        observer_->tasks_cleared();

    RestoreResult result;
    for (TaskPtr &task : loaded) {
        if (!task || task->url.isEmpty() || task->task_id <= 0 || task->task_id > MAX_TASK_ID)
            continue;
        if (!UNFINISHED_TASK_STATUSES.contains(task->status)) {
            result.ignored += 1;
            continue;
        }
        task->mark_resumable();
        task->kind = *kinds_.insert(task->kind);
        task->list_generation = generation_;
        // A repeated id replaces the earlier record; its link and counts go with it.
        if (const auto old = tasks_.find(task->task_id); old != tasks_.end())
            forget(old->second);
        stats_.add(*task);
        count_url(task->url, +1);
        tasks_[task->task_id] = std::move(task);
        result.restored += 1;
    }
    next_task_id_ = tasks_.empty() ? 1 : tasks_.rbegin()->first + 1;
    result.rows.reserve(tasks_.size());
    for (const auto &entry : tasks_)
        result.rows.push_back(entry.second);
    return result;
}

TaskBook::Changes TaskBook::take_changes()
{
    Changes changes;
    changes.reset = std::exchange(reset_, false);
    changes.touched.assign(touched_.begin(), touched_.end());
    touched_.clear();
    return changes;
}

void TaskBook::reset_changes()
{
    reset_ = true;
    touched_.clear();
}

TaskPtr TaskBook::find(qint64 task_id) const
{
    const auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : it->second;
}

void TaskBook::count_url(const QString &url, int delta)
{
    const QString key = url.trimmed();
    if (key.isEmpty())
        return;
    auto it = url_counts_.find(key);
    if (delta > 0) {
        if (it == url_counts_.end())
            url_counts_.insert(key, delta);
        else
            *it += delta;
        return;
    }
    if (it == url_counts_.end())
        return;
    if (*it + delta <= 0)
        url_counts_.erase(it);
    else
        *it += delta;
}

void TaskBook::forget(const TaskPtr &task)
{
    stats_.remove(*task);
    count_url(task->url, -1);
}

} // namespace zorvell

/*
 * Holds the download tasks in a vector sorted by id and keeps the progress counters, link counts,
 * change list and observer in step with it. Edits to a listed task go through one pattern: the
 * counters drop the task, the edit runs, the counters take it back, then the id is recorded for
 * the next save and told to the observer or the open batch. Removal is split: rows and counters go
 * at once, while link counts are lowered in later steps or just before a count is read. Clearing
 * and restoring replace the whole state and mark the change list as reset.
 */
#include "tasks/task_book.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace zorvell {

// Binary search, so it relies on the ascending order that append, assign and remove keep. With ids
// 2, 5 and 9, a search for 4 lands on 5, and the equality test turns that into end().
TaskTable::const_iterator TaskTable::find(qint64 task_id) const
{
    const auto it = std::lower_bound(entries_.cbegin(), entries_.cend(), task_id,
        [](const Entry &entry, qint64 id) { return entry.first < id; });
    return it != entries_.cend() && it->first == task_id ? it : entries_.cend();
}

// The same search without the equality test: with ids 2, 5 and 9, 4 gives the entry of 5 and 10
// gives end(). A walk can thus go on even if the task it stopped at has been removed.
TaskTable::const_iterator TaskTable::from(qint64 task_id) const
{
    return std::lower_bound(entries_.cbegin(), entries_.cend(), task_id,
        [](const Entry &entry, qint64 id) { return entry.first < id; });
}

const TaskPtr &TaskTable::at(qint64 task_id) const
{
    const auto it = find(task_id);
    if (it == end())
        throw std::out_of_range("no task with this id");
    return it->second;
}

void TaskTable::append(TaskPtr task)
{
    // An id at or below the last one would break the order that the binary searches depend on. The
    // check is there only in builds with assertions on, so the caller must keep the rule.
    Q_ASSERT(entries_.empty() || entries_.back().first < task->task_id);
    const qint64 id = task->task_id;
    entries_.emplace_back(id, std::move(task));
}

void TaskTable::remove(const std::vector<qint64> &sorted_ids, std::vector<TaskPtr> &removed)
{
    // Both ascending: one pass that moves the kept entries down.
    auto id = sorted_ids.begin();
    // The slot the next kept entry goes to. With ids 1 to 4 and 2 and 3 removed, 4 moves to the
    // second slot and the last two slots are erased.
    auto kept = entries_.begin();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        // Ids that the table does not hold are passed over here.
        while (id != sorted_ids.end() && *id < entry->first)
            ++id;
        if (id != sorted_ids.end() && *id == entry->first) {
            removed.push_back(std::move(entry->second));
            continue;
        }
        // Until the first removal both iterators stand at the same entry and there is nothing to
        // move.
        if (kept != entry)
            *kept = std::move(*entry);
        ++kept;
    }
    entries_.erase(kept, entries_.end());
}

// The record is filled in completely before it enters the table, and the observer is told last,
// when table, counters, link counts and next id already agree.
TaskPtr TaskBook::add(const QString &url, const QString &src_url, const QString &kind,
    bool supported, const TaskNaming &naming)
{
    if (url.trimmed().isEmpty() || next_task_id_ > MAX_TASK_ID)
        return nullptr;
    auto task = std::make_shared<DownloadTask>(next_task_id_, url);
    task->src_url = src_url;
    // insert() gives back the element already in the set when there is one, so tasks of one kind
    // share a single text.
    task->kind = *kinds_.insert(kind);
    task->supported_hint = supported;
    task->naming = naming;
    // Read before this task's own link is counted: the first task of a link gets 1, and with two
    // queued the next gets 3. Reading the count also settles pending removals, so removed tasks do
    // not raise it.
    task->duplicate_index = url_count(task->url) + 1;
    task->list_generation = generation_;

    tasks_.append(task);
    stats_.add(*task);
    count_url(url_counts_, task->url, +1);
    next_task_id_ += 1;
    touch(task->task_id);
    if (observer_)
        observer_->task_added(task);
    return task;
}

// The edit must set any_changed itself, and must wrap its writes in change() so that the counters
// follow. Without any_changed nothing is recorded or told; for an unknown id the edit does not run
// and found stays false.
template <typename Edit> TaskBook::PatchResult TaskBook::update(qint64 task_id, Edit edit)
{
    PatchResult result;
    const auto found = tasks_.find(task_id);
    if (found == tasks_.end())
        return result;
    result.found = true;
    DownloadTask &task = *found->second;
    // Taken before the edit, which may overwrite the status.
    result.old_status = task.status;
    edit(task, result);
    if (result.any_changed) {
        touch(task_id);
        tell_changed(task_id);
    }
    return result;
}

TaskBook::PatchResult TaskBook::apply(qint64 task_id, const TaskReport &report)
{
    return update(task_id, [&](DownloadTask &task, PatchResult &result) {
        // The report is applied inside change(), because the counters must drop the task with its
        // old values and add it with the new ones.
        change(task, [&] {
            const DownloadTask::Changes changes = task.apply(report);
            result.any_changed = changes.any;
            result.volatile_changed = changes.volatile_field;
            result.full_changed = changes.lasting_field;
        });
    });
}

TaskBook::PatchResult TaskBook::prepare_for_run(qint64 task_id)
{
    return update(task_id, [&](DownloadTask &task, PatchResult &result) {
        const bool resumable = task.status == TaskStatus::Resumable;
        const TaskStatus status = resumable ? TaskStatus::Resuming : TaskStatus::Waiting;
        const QString old_progress = task.progress();
        // A resumable task at "42%" goes on showing "42%"; one with an empty text or "0%" starts
        // from "0%", as does a task in another status.
        const bool keep_progress
            = resumable && !old_progress.isEmpty() && old_progress != QStringLiteral("0%");
        const QString progress = keep_progress ? old_progress : QStringLiteral("0%");
        result.full_changed = task.status != status || !task.error.isEmpty();
        result.volatile_changed
            = old_progress != progress || !task.speed.isEmpty() || !task.eta.isEmpty();
        result.any_changed = result.full_changed || result.volatile_changed;
        // A waiting task already at "0%" with empty speed, remaining time and error ends here, so
        // it causes neither a save nor a redraw.
        if (!result.any_changed)
            return;
        change(task, [&] {
            task.status = status;
            task.failure = FailureKind::None;
            task.set_progress(progress);
            task.speed.clear();
            task.eta.clear();
            task.error.clear();
        });
    });
}

std::vector<qint64> TaskBook::mark_resumable(StatusSet statuses)
{
    std::vector<qint64> marked;
    {
        // The inner block ends the batch before the return, so the observer hears of all the tasks
        // in one call. Only records are edited during the walk; the table keeps its rows, so its
        // iterators stay valid.
        const ChangeBatch batch(*this);
        for (const auto &[task_id, task] : tasks_)
            if (mark_resumable(task_id, statuses))
                marked.push_back(task_id);
    }
    return marked;
}

bool TaskBook::mark_resumable(qint64 task_id, StatusSet statuses)
{
    const auto found = tasks_.find(task_id);
    if (found == tasks_.end() || !statuses.contains(found->second->status))
        return false;
    DownloadTask &task = *found->second;
    change(task, [&] { task.mark_resumable(); });
    touch(task_id);
    tell_changed(task_id);
    return true;
}

std::vector<TaskPtr> TaskBook::retry(const QList<qint64> &task_ids)
{
    std::vector<TaskPtr> retried;
    const ChangeBatch batch(*this);
    for (const qint64 id : task_ids) {
        // The status is tested inside the edit, so an unknown id and a task that may not be
        // retried both come back with any_changed false and are left out of the result.
        const PatchResult result = update(id, [&](DownloadTask &task, PatchResult &changed) {
            if (!RETRYABLE_TASK_STATUSES.contains(task.status))
                return;
            change(task, [&] {
                task.status = TaskStatus::Waiting;
                task.failure = FailureKind::None;
                task.set_progress(QStringLiteral("0%"));
                task.speed.clear();
                task.eta.clear();
                task.error.clear();
            });
            changed.any_changed = changed.full_changed = true;
        });
        if (result.any_changed)
            retried.push_back(find(id));
    }
    return retried;
}

void TaskBook::remove(const QList<qint64> &task_ids)
{
    std::vector<qint64> sorted(task_ids.cbegin(), task_ids.cend());
    // A selection read from the top down is already in order.
    if (!std::is_sorted(sorted.begin(), sorted.end()))
        std::sort(sorted.begin(), sorted.end());
    // Repeats must go: the walk below does not step past a match, so a second equal id would find
    // the same row and take its counters off twice.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // One pass along the table finds them all, however many rows go.
    std::vector<qint64> gone;
    auto it = tasks_.begin();
    for (const qint64 id : sorted) {
        while (it != tasks_.end() && it->first < id)
            ++it;
        // The ids ascend, so past the last row none of the remaining ones can be found.
        if (it == tasks_.end())
            break;
        if (it->first != id)
            continue;
        stats_.remove(*it->second);
        gone.push_back(id);
        touch(id);
    }
    if (gone.empty())
        return;
    // The records move to removed_ because their links are still counted; settling needs each
    // record's link to lower its count.
    tasks_.remove(gone, removed_);
    if (observer_)
        observer_->tasks_removed(gone);
}

// Works from the ends of both lists, so shrinking them moves no other records. With 250 removed
// and a count of 100, entries 150 to 249 are settled; the same call may also drop up to 100
// discarded records.
bool TaskBook::settle_removed(size_t count)
{
    const size_t take = std::min(count, removed_.size());
    for (size_t i = removed_.size() - take; i < removed_.size(); ++i)
        count_url(url_counts_, removed_[i]->url, -1);
    removed_.resize(removed_.size() - take);
    discarded_.resize(discarded_.size() - std::min(count, discarded_.size()));
    return removed_.empty() && discarded_.empty();
}

// Const because url_count() calls it before reading; the counts and the list of removed tasks are
// mutable for this.
void TaskBook::settle_removed_now() const
{
    for (const TaskPtr &task : removed_)
        count_url(url_counts_, task->url, -1);
    removed_.clear();
}

void TaskBook::clear()
{
    // The records are moved aside, not freed, and their links are never lowered one by one, since
    // the whole count table is emptied below.
    for (auto &[id, task] : tasks_.take())
        discarded_.push_back(std::move(task));
    // Their links no longer count: the counts start over.
    std::move(removed_.begin(), removed_.end(), std::back_inserter(discarded_));
    removed_.clear();
    url_counts_.clear();
    stats_.reset();
    next_task_id_ = 1;
    // Ids start at 1 again, so an id alone no longer tells an old task from a new one; the
    // generation stamped on each record does.
    generation_ += 1;
    reset_changes();
    if (observer_)
        observer_->tasks_cleared();
}

// Static and free of book state, so the costly part of a restore can run away from the book.
// Records without a link or with an id outside 1 to MAX_TASK_ID are dropped uncounted; those not
// in an unfinished status are counted as ignored.
TaskBook::RestoredList TaskBook::prepare_restore(std::vector<TaskPtr> loaded, quint64 generation)
{
    RestoredList list;
    list.generation = generation;
    std::vector<TaskTable::Entry> &kept = list.entries;
    kept.reserve(loaded.size());
    for (TaskPtr &task : loaded) {
        if (!task || task->url.isEmpty() || task->task_id <= 0 || task->task_id > MAX_TASK_ID)
            continue;
        if (!UNFINISHED_TASK_STATUSES.contains(task->status)) {
            list.result.ignored += 1;
            continue;
        }
        task->mark_resumable();
        task->kind = *list.kinds.insert(task->kind);
        task->list_generation = generation;
        list.stats.add(*task);
        count_url(list.url_counts, task->url, +1);
        const qint64 id = task->task_id;
        kept.emplace_back(id, std::move(task));
        list.result.restored += 1;
    }
    auto by_id
        = [](const TaskTable::Entry &a, const TaskTable::Entry &b) { return a.first < b.first; };
    // The sort must be stable: records with equal ids keep their file order, and the pass below
    // relies on the last of them being the latest.
    if (!std::is_sorted(kept.begin(), kept.end(), by_id))
        std::stable_sort(kept.begin(), kept.end(), by_id);
    // A repeated id: the later record replaces the earlier; its link and counts go with it.
    size_t count = 0;
    // An entry followed by one with the same id is dropped. For ids 5, 7, 7, 9 the first 7 goes,
    // the second moves to slot 1 and 9 to slot 2, leaving three entries.
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i + 1 < kept.size() && kept[i + 1].first == kept[i].first) {
            list.stats.remove(*kept[i].second);
            count_url(list.url_counts, kept[i].second->url, -1);
            continue;
        }
        if (count != i)
            kept[count] = std::move(kept[i]);
        ++count;
    }
    kept.resize(count);
    list.result.rows.reserve(kept.size());
    for (const auto &entry : kept)
        list.result.rows.push_back(entry.second);
    return list;
}

TaskBook::RestoreResult TaskBook::restore(RestoredList restored)
{
    tasks_.clear();
    removed_.clear();
    reset_changes();
    if (observer_)
        observer_->tasks_cleared();

    // The list may have been prepared under an earlier generation, with a clear() in between; its
    // tasks are then stamped anew to belong to the current list.
    if (restored.generation != generation_)
        for (const auto &entry : restored.entries)
            entry.second->list_generation = generation_;
    url_counts_ = std::move(restored.url_counts);
    stats_ = restored.stats;
    kinds_.unite(restored.kinds);
    // Must be read before the entries are moved into the table. If the highest id is MAX_TASK_ID,
    // the next one lies above the limit and add() returns nullptr.
    next_task_id_ = restored.entries.empty() ? 1 : restored.entries.back().first + 1;
    tasks_.assign(std::move(restored.entries));
    return std::move(restored.result);
}

// Hands the list over and leaves it empty. Ids given together with reset were touched after that
// reset, since a reset drops the earlier ones.
TaskBook::Changes TaskBook::take_changes()
{
    Changes changes;
    changes.reset = std::exchange(reset_, false);
    compact_touched();
    changes.touched.swap(touched_);
    compacted_size_ = 0;
    touched_sorted_ = true;
    return changes;
}

// An id above the last keeps the list sorted, and a repeat of the last is dropped at once; other
// ids mark it unsorted. Reports alternating between two tasks grow it to 1025 entries, are
// compacted to 2, and may then grow to 1028 before the next pass.
void TaskBook::touch(qint64 task_id)
{
    if (!touched_.empty() && task_id <= touched_.back()) {
        if (task_id == touched_.back())
            return;
        touched_sorted_ = false;
    }
    touched_.push_back(task_id);
    // Repeats are dropped whenever the list doubles, so a stream of reports on a few tasks
    // costs little memory and each id is sorted a bounded number of times.
    if (!touched_sorted_ && touched_.size() > 2 * compacted_size_ + 1024)
        compact_touched();
}

void TaskBook::compact_touched()
{
    if (!touched_sorted_) {
        std::sort(touched_.begin(), touched_.end());
        touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
        touched_sorted_ = true;
    }
    compacted_size_ = touched_.size();
}

// A reset tells the writer to take the whole book again, so the single ids recorded before it are
// no longer needed.
void TaskBook::reset_changes()
{
    reset_ = true;
    touched_.clear();
    compacted_size_ = 0;
    touched_sorted_ = true;
    batched_.clear(); // those tasks are gone
}

void TaskBook::tell_changed(qint64 task_id)
{
    if (batch_depth_ > 0)
        batched_.push_back(task_id);
    else if (observer_)
        observer_->task_changed(task_id);
}

void TaskBook::tell_changed(const std::vector<qint64> &task_ids)
{
    if (task_ids.empty())
        return;
    if (batch_depth_ > 0)
        batched_.insert(batched_.end(), task_ids.begin(), task_ids.end());
    else if (observer_)
        observer_->tasks_changed(task_ids);
}

TaskBook::ChangeBatch::ChangeBatch(TaskBook &book)
    : book_(book)
{
    book_.batch_depth_ += 1;
}

// With nested batches only the outermost one tells. The list is swapped out before the call, so
// changes the observer makes in response do not alter the list it is reading.
TaskBook::ChangeBatch::~ChangeBatch()
{
    if (--book_.batch_depth_ > 0 || book_.batched_.empty())
        return;
    std::vector<qint64> changed;
    changed.swap(book_.batched_);
    if (book_.observer_)
        book_.observer_->tasks_changed(changed);
}

// count is the total wanted, not the number to be added.
void TaskBook::reserve(size_t count)
{
    if (count <= tasks_.size())
        return;
    tasks_.reserve(count);
    url_counts_.reserve(qsizetype(count));
}

TaskPtr TaskBook::find(qint64 task_id) const
{
    const auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : it->second;
}

// Links are compared without surrounding blanks, and a blank one is not counted. Lowering an
// unknown link does nothing, and an entry that reaches 0 is erased, so the table holds only links
// with a positive count.
void TaskBook::count_url(QHash<QString, qint64> &counts, const QString &url, int delta)
{
    const QString key = url.trimmed();
    if (key.isEmpty())
        return;
    auto it = counts.find(key);
    if (delta > 0) {
        if (it == counts.end())
            counts.insert(key, delta);
        else
            *it += delta;
        return;
    }
    if (it == counts.end())
        return;
    if (*it + delta <= 0)
        counts.erase(it);
    else
        *it += delta;
}

} // namespace zorvell

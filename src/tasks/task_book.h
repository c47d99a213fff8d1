#pragma once

#include "tasks/download_task.h"
#include "tasks/task_stats.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <utility>
#include <vector>

namespace zorvell {

// Told of every change to the book, so a view of it stays in step. Rows of restored tasks are
// built by their own feeder (in slices), so restore() tells nothing.
class TaskBookObserver
{
public:
    virtual ~TaskBookObserver() = default;
    virtual void task_added(const TaskPtr &task) = 0;
    virtual void task_changed(qint64 task_id) = 0;
    virtual void tasks_changed(const std::vector<qint64> &task_ids) = 0;
    virtual void tasks_removed(const std::vector<qint64> &ascending_ids) = 0;
    virtual void tasks_cleared() = 0;
};

// The tasks in ascending id order. A sorted vector rather than a tree: a new task has the highest
// id, so it is appended, and 100,000 tasks take well under half of a tree's memory.
class TaskTable
{
public:
    using Entry = std::pair<qint64, TaskPtr>;
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const { return entries_.cbegin(); }
    const_iterator end() const { return entries_.cend(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator find(qint64 task_id) const; // end() when there is none
    // The first task whose id is task_id or above: where a walk that stopped before it goes on.
    const_iterator from(qint64 task_id) const;
    size_t count(qint64 task_id) const { return find(task_id) != end() ? 1 : 0; }
    // The task with the id; throws std::out_of_range when there is none.
    const TaskPtr &at(qint64 task_id) const;

    // For the book, its one writer.
    void append(TaskPtr task); // its id is above every id held
    void assign(std::vector<Entry> entries) { entries_ = std::move(entries); } // ascending ids
    // Moves the tasks with these ids (ascending) to the end of removed.
    void remove(const std::vector<qint64> &sorted_ids, std::vector<TaskPtr> &removed);
    void clear() { entries_ = {}; }
    std::vector<Entry> take() { return std::exchange(entries_, {}); }
    void reserve(size_t count) { entries_.reserve(count); }

private:
    std::vector<Entry> entries_;
};

// The task list: every task by id, how often each link is queued, the next id, the list's
// incarnation, and the counters of the progress display. GUI thread only; the one writer of
// every record it holds.
class TaskBook
{
public:
    void set_observer(TaskBookObserver *observer) { observer_ = observer; }

    // A new task with the next id, its duplicate index counted from the tasks of the same link;
    // nullptr for an empty link or when the ids are used up.
    TaskPtr add(const QString &url, const QString &src_url, const QString &kind, bool supported,
        const TaskNaming &naming = {});

    struct PatchResult
    {
        bool found = false;
        bool any_changed = false;
        bool volatile_changed = false; // a display text of the transfer changed
        bool full_changed = false; // a field the coarse save keeps changed
        TaskStatus old_status = TaskStatus::Waiting;
    };
    PatchResult apply(qint64 task_id, const TaskReport &report);

    // The change a start makes to a task it takes: "恢复中" for a "待恢复" task, which keeps its
    // progress unless that is "" or "0%", else "等待中" with "0%"; speed, remaining time and
    // error emptied.
    PatchResult prepare_for_run(qint64 task_id);

    // Every task in one of the statuses becomes "待恢复"; returns their ids, ascending.
    std::vector<qint64> mark_resumable(StatusSet statuses);
    // The same for one task; false when its status is not among them.
    bool mark_resumable(qint64 task_id, StatusSet statuses);

    // Every listed task that ended without a file goes back to "等待中" with its error, speed
    // and remaining time cleared; its title and file name stay, so a partly downloaded file is
    // continued. Returns those tasks in the order given.
    std::vector<TaskPtr> retry(const QList<qint64> &task_ids);

    // Removes the tasks; unknown ids are ignored. Their links leave the link counts later, in
    // settle_removed() steps, or all at once before a count is next read.
    void remove(const QList<qint64> &task_ids);
    // Takes up to count removed tasks' links out of the counts, then lets go of up to count
    // records of a cleared list; true when nothing is left.
    bool settle_removed(size_t count);
    // Empties the list, starts ids at 1 again and begins a new incarnation, so late reports
    // about the old tasks never reach new tasks that reuse their ids. The old records are let
    // go in settle_removed() steps.
    void clear();

    struct RestoreResult
    {
        qint64 restored = 0;
        qint64 ignored = 0; // finished tasks of an earlier session
        std::vector<TaskPtr> rows; // the restored tasks, ascending id
    };
    // The unfinished tasks of a saved list made "待恢复", with their counts: what restore() takes
    // over in one step. Made on any thread, from records nobody else holds.
    struct RestoredList
    {
        RestoreResult result;
        std::vector<TaskTable::Entry> entries; // ascending id
        QHash<QString, qint64> url_counts;
        TaskStats stats;
        QSet<QString> kinds;
        quint64 generation = 0; // the incarnation the tasks are stamped with
    };
    static RestoredList prepare_restore(std::vector<TaskPtr> loaded, quint64 generation);
    // Takes the unfinished tasks of a saved list as "待恢复" tasks of this one.
    RestoreResult restore(RestoredList restored);
    RestoreResult restore(std::vector<TaskPtr> loaded)
    {
        return restore(prepare_restore(std::move(loaded), generation_));
    }

    // What changed since the last call, for the task list's writer, which keeps its own copy
    // of every task: the ids of tasks added, changed or removed, or a reset (cleared or
    // restored) after which the whole book is to be taken again.
    struct Changes
    {
        bool reset = false;
        std::vector<qint64> touched; // ascending; an id is there once
    };
    Changes take_changes();
    // How many changes take_changes() would give at most.
    size_t pending_changes() const { return touched_.size(); }

    // While one lives, the observer hears of changed tasks once, all together, at its end: a
    // walk that changes every task then costs the view one redraw instead of one per row.
    class ChangeBatch
    {
    public:
        explicit ChangeBatch(TaskBook &book);
        ~ChangeBatch();
        ChangeBatch(const ChangeBatch &) = delete;
        ChangeBatch &operator=(const ChangeBatch &) = delete;

    private:
        TaskBook &book_;
    };

    // Room for count tasks in all, so that a long import does not regrow the table and the link
    // counts (each regrowth rehashes every link at once) while it inserts.
    void reserve(size_t count);

    TaskPtr find(qint64 task_id) const;
    const TaskTable &tasks() const { return tasks_; } // ascending id
    qint64 size() const { return qint64(tasks_.size()); }
    bool empty() const { return tasks_.empty(); }
    const TaskStats &stats() const { return stats_; }
    qint64 url_count(const QString &url) const
    {
        settle_removed_now();
        return url_counts_.value(url.trimmed(), 0);
    }
    qint64 next_task_id() const { return next_task_id_; }
    quint64 generation() const { return generation_; }

private:
    // Keeps the counters in step around a change of a task's status or speed.
    template <typename Change> void change(DownloadTask &task, Change change)
    {
        stats_.remove(task);
        change();
        stats_.add(task);
    }
    // Finds the task and lets edit change it and say what changed; a change is recorded for the
    // next save and told to the observer.
    template <typename Edit> PatchResult update(qint64 task_id, Edit edit);
    void touch(qint64 task_id);
    void compact_touched();
    void tell_changed(qint64 task_id);
    void tell_changed(const std::vector<qint64> &task_ids);
    void reset_changes();
    static void count_url(QHash<QString, qint64> &counts, const QString &url, int delta);
    void settle_removed_now() const;

    TaskTable tasks_;
    // Lowered for removed tasks only when a count is read or settle_removed() asks: on a
    // removal of many tasks, lowering them all would stall the window.
    mutable QHash<QString, qint64> url_counts_;
    mutable std::vector<TaskPtr> removed_; // removed, their links still counted
    std::vector<TaskPtr> discarded_; // of a cleared list: freeing 100,000 at once would stall
    qint64 next_task_id_ = 1;
    quint64 generation_ = 0;
    TaskStats stats_;
    QSet<QString> kinds_; // one shared copy of each kind text
    TaskBookObserver *observer_ = nullptr;
    // Appended to without a lookup (a walk over every task touches each once, in ascending
    // order, which keeps it sorted); otherwise sorted and freed of repeats when taken, or when
    // it has doubled since that was last done.
    std::vector<qint64> touched_;
    size_t compacted_size_ = 0;
    bool touched_sorted_ = true; // ascending without repeats
    bool reset_ = false;
    int batch_depth_ = 0;
    std::vector<qint64> batched_; // changed during a batch, not yet told
};

} // namespace zorvell

#pragma once

#include "tasks/download_task.h"

#include <QHash>

#include <array>

namespace zorvell {

// How the tasks of one run ended, counted as their statuses change. A task counts once, with
// its latest end: one that is retried during the run leaves the count until it ends again.
class RunTally
{
public:
    // A task of the run took this status.
    void record(qint64 task_id, TaskStatus status)
    {
        forget(task_id);
        if (!TERMINAL_TASK_STATUSES.contains(status))
            return;
        ends_.insert(task_id, status);
        counts_[size_t(status)] += 1;
    }
    void forget(qint64 task_id)
    {
        const auto it = ends_.constFind(task_id);
        if (it == ends_.constEnd())
            return;
        counts_[size_t(*it)] -= 1;
        ends_.erase(it);
    }
    void reset() { *this = RunTally {}; }

    qint64 count(TaskStatus status) const { return counts_[size_t(status)]; }
    // The tasks of the run that ended in this status.
    QList<qint64> ended_with(TaskStatus status) const
    {
        QList<qint64> ids;
        for (auto it = ends_.cbegin(); it != ends_.cend(); ++it) {
            if (*it == status)
                ids << it.key();
        }
        return ids;
    }
    bool empty() const { return ends_.isEmpty(); }

private:
    QHash<qint64, TaskStatus> ends_;
    std::array<qint64, size_t(TaskStatus::Unknown) + 1> counts_ {};
};

} // namespace zorvell

#pragma once

#include "tasks/download_task.h"
#include "tasks/speed_text.h"

#include <array>

namespace zorvell {

// Counts over the task table kept up to date as tasks are added, changed and removed, so the
// progress display never walks the table. Remove a task's contribution before changing its
// status or speed, and add it back afterwards.
struct TaskStats
{
    qint64 active = 0; // counted in the speed summary
    double active_speed = 0; // bytes per second over the active tasks
    std::array<qint64, int(TaskStatus::Unknown) + 1> by_status {};

    qint64 count(StatusSet statuses) const
    {
        qint64 sum = 0;
        for (size_t s = 0; s < by_status.size(); ++s)
            if (statuses.contains(TaskStatus(s)))
                sum += by_status[s];
        return sum;
    }

    qint64 done() const { return count(TERMINAL_TASK_STATUSES); }
    qint64 unfinished() const { return count(UNFINISHED_TASK_STATUSES); } // could still run
    qint64 unsupported() const { return by_status[size_t(TaskStatus::Unsupported)]; }

    void add(const DownloadTask &task) { apply(task, +1); }
    void remove(const DownloadTask &task) { apply(task, -1); }
    void reset() { *this = TaskStats {}; }

private:
    void apply(const DownloadTask &task, int sign)
    {
        by_status[size_t(task.status)] += sign;
        if (ACTIVE_TASK_STATUSES.contains(task.status)) {
            active += sign;
            active_speed += sign * parse_speed_text(task.speed);
            if (active == 0)
                active_speed = 0; // no drift from adding and subtracting fractions
        }
    }
};

} // namespace zorvell

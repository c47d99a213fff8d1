#pragma once

#include "tasks/download_task.h"
#include "tasks/speed_text.h"

namespace zorvell {

// Counts over the task table kept up to date as tasks are added, changed and removed, so the
// progress display never walks the table. Remove a task's contribution before changing its
// status or speed, and add it back afterwards.
struct TaskStats
{
    qint64 done = 0; // terminal statuses
    qint64 unfinished = 0; // could still run
    qint64 active = 0; // counted in the speed summary
    qint64 unsupported = 0; // "不支持"
    double active_speed = 0; // bytes per second over the active tasks

    void add(const DownloadTask &task) { apply(task, +1); }
    void remove(const DownloadTask &task) { apply(task, -1); }
    void reset() { *this = TaskStats {}; }

private:
    void apply(const DownloadTask &task, int sign)
    {
        if (TERMINAL_TASK_STATUSES.contains(task.status))
            done += sign;
        if (UNFINISHED_TASK_STATUSES.contains(task.status))
            unfinished += sign;
        if (task.status == TaskStatus::Unsupported)
            unsupported += sign;
        if (ACTIVE_TASK_STATUSES.contains(task.status)) {
            active += sign;
            active_speed += sign * parse_speed_text(task.speed);
            if (active == 0)
                active_speed = 0; // no drift from adding and subtracting fractions
        }
    }
};

} // namespace zorvell

#pragma once

#include "engine/ui_queue.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zorvell {

// Readable forms of reports for test failure messages: "{status=下载中, progress=0%}".
std::string describe(const TaskReport &report);
std::string describe(const std::vector<TaskReport> &reports);
void PrintTo(const TaskReport &report, std::ostream *os);

// Polls the condition every few milliseconds until it holds or the time is up.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 5000);

// Collects what the workers post on a UI queue, in order.
class UiMessageSink
{
public:
    explicit UiMessageSink(std::shared_ptr<UiQueue> queue);

    const std::vector<UiMessage> &messages();
    std::vector<TaskReport> reports(qint64 task_id);
    // Every report of the task merged in order, as the window applies them.
    TaskReport merged(qint64 task_id);
    // Task updates and log lines ("log: ...") of one task, in posting order.
    std::vector<std::string> timeline(qint64 task_id);
    int count(UiMessageKind kind);
    // How many terminal statuses the task has received.
    int finishes(qint64 task_id);
    bool saw_status(qint64 task_id, TaskStatus status);

private:
    std::shared_ptr<UiQueue> queue_;
    std::vector<UiMessage> messages_;
};

} // namespace zorvell

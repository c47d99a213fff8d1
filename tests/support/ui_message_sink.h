#pragma once

#include "engine/ui_queue.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvell {

// Readable forms of patches for test failure messages: "{status=下载中, progress=0%}".
std::string describe(const TaskPatch &patch);
std::string describe(const std::vector<TaskPatch> &patches);

// Polls the condition every few milliseconds until it holds or the time is up.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 5000);

// Collects what the workers post on a UI queue, in order.
class UiMessageSink
{
public:
    explicit UiMessageSink(std::shared_ptr<UiQueue> queue);

    const std::vector<UiMessage> &messages();
    std::vector<TaskPatch> patches(qint64 task_id);
    // Task updates and log lines ("log: ...") of one task, in posting order.
    std::vector<std::string> timeline(qint64 task_id);
    int count(UiMessageKind kind);
    // How many terminal statuses the task has received.
    int finishes(qint64 task_id);
    bool saw_status(qint64 task_id, const QString &status);
    // The last value the task's patches gave the field; empty when none did.
    QString last_value(qint64 task_id, const QString &key);

private:
    std::shared_ptr<UiQueue> queue_;
    std::vector<UiMessage> messages_;
};

} // namespace zorvell

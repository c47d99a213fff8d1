#pragma once

#include "engine/media_engine.h"
#include "tasks/download_task.h"
#include "tasks/message_queue.h"

#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvell {

enum class UiMessageKind { TaskUpdate, Log, EngineMissing };

// A message from a worker to the GUI thread.
struct UiMessage
{
    UiMessageKind kind = UiMessageKind::Log;
    qint64 task_id = 0;
    quint64 list_generation = 0; // the task's list incarnation; stale ones are dropped
    TaskReport report; // TaskUpdate
    QString text; // Log; EngineMissing: why the engine cannot be used, when known

    static UiMessage task_update(qint64 id, quint64 generation, TaskReport report)
    {
        return { UiMessageKind::TaskUpdate, id, generation, std::move(report), {} };
    }
    static UiMessage log(QString text) { return { UiMessageKind::Log, 0, 0, {}, std::move(text) }; }
    static UiMessage engine_missing(QString why = {})
    {
        return { UiMessageKind::EngineMissing, 0, 0, {}, std::move(why) };
    }
};

using UiQueue = MessageQueue<UiMessage>;

// Where a task's messages go: the queue plus the task's id and list incarnation.
struct TaskReporter
{
    UiQueue *queue = nullptr;
    qint64 task_id = 0;
    quint64 list_generation = 0;

    void update(TaskReport report) const
    {
        queue->put(UiMessage::task_update(task_id, list_generation, std::move(report)));
    }
    void log(QString text) const { queue->put(UiMessage::log(std::move(text))); }
};

} // namespace zorvell

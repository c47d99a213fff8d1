#include "ui_message_sink.h"

#include <QStringList>

#include <chrono>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;

std::string describe(const TaskPatch &patch)
{
    QStringList parts;
    for (const auto &[k, v] : patch)
        parts << k + u"="_s + v;
    return (u"{"_s + parts.join(u", "_s) + u"}"_s).toStdString();
}

std::string describe(const std::vector<TaskPatch> &patches)
{
    std::string out;
    for (const TaskPatch &p : patches)
        out += describe(p) + "\n";
    return out;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

UiMessageSink::UiMessageSink(std::shared_ptr<UiQueue> queue)
    : queue_(std::move(queue))
{ }

const std::vector<UiMessage> &UiMessageSink::messages()
{
    while (auto m = queue_->try_get())
        messages_.push_back(std::move(*m));
    return messages_;
}

std::vector<TaskPatch> UiMessageSink::patches(qint64 task_id)
{
    std::vector<TaskPatch> out;
    for (const UiMessage &m : messages())
        if (m.kind == UiMessageKind::TaskUpdate && m.task_id == task_id)
            out.push_back(m.patch);
    return out;
}

std::vector<std::string> UiMessageSink::timeline(qint64 task_id)
{
    const QString prefix = u"任务#%1："_s.arg(task_id);
    std::vector<std::string> out;
    for (const UiMessage &m : messages()) {
        if (m.kind == UiMessageKind::TaskUpdate && m.task_id == task_id)
            out.push_back(describe(m.patch));
        else if (m.kind == UiMessageKind::Log && m.text.startsWith(prefix))
            out.push_back("log: " + m.text.toStdString());
    }
    return out;
}

int UiMessageSink::count(UiMessageKind kind)
{
    int n = 0;
    for (const UiMessage &m : messages())
        n += m.kind == kind;
    return n;
}

int UiMessageSink::finishes(qint64 task_id)
{
    int n = 0;
    for (const TaskPatch &p : patches(task_id))
        n += TERMINAL_TASK_STATUSES.contains(status_from_text(patch_value(p, u"status"_s)));
    return n;
}

bool UiMessageSink::saw_status(qint64 task_id, const QString &status)
{
    for (const TaskPatch &p : patches(task_id))
        if (patch_value(p, u"status"_s) == status)
            return true;
    return false;
}

QString UiMessageSink::last_value(qint64 task_id, const QString &key)
{
    QString value;
    for (const TaskPatch &p : patches(task_id))
        if (patch_has(p, key))
            value = patch_value(p, key);
    return value;
}

} // namespace zorvell

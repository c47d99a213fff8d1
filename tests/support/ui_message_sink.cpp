/*
 * Lets a test wait for and inspect what was posted on a UI queue. messages() moves everything
 * waiting on the queue into messages_, and the other queries go through it, so each one sees the
 * posts up to its own call as well as those collected earlier. describe gives the text used in
 * timelines and failure messages.
 */
#include "ui_message_sink.h"

#include <QStringList>

#include <chrono>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;

std::string describe(const TaskReport &report)
{
    // Only fields that are set are listed, so a report without any prints as "{}".
    QStringList parts;
    if (report.status)
        parts << u"status="_s + status_text(*report.status);
    if (report.failure != FailureKind::None)
        parts << u"failure=%1"_s.arg(int(report.failure));
    const std::pair<const char *, const std::optional<QString> &> texts[] = {
        { "progress", report.progress },
        { "speed", report.speed },
        { "eta", report.eta },
        { "title", report.title },
        { "filename", report.filename },
        { "error", report.error },
    };
    for (const auto &[key, value] : texts)
        if (value)
            parts << QString::fromLatin1(key) + u"="_s + *value;
    if (report.media)
        parts << u"media="_s + quality_text(*report.media);
    return (u"{"_s + parts.join(u", "_s) + u"}"_s).toStdString();
}

std::string describe(const std::vector<TaskReport> &reports)
{
    std::string out;
    for (const TaskReport &r : reports)
        out += describe(r) + "\n";
    return out;
}

void PrintTo(const TaskReport &report, std::ostream *os)
{
    *os << describe(report);
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // One last check after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

UiMessageSink::UiMessageSink(std::shared_ptr<UiQueue> queue)
    : queue_(std::move(queue))
{ }

// Returns messages_ itself, which a later query may grow: iterators and element references do not
// hold across calls. There is no lock on it here, so use a sink from one thread at a time.
const std::vector<UiMessage> &UiMessageSink::messages()
{
    while (auto m = queue_->try_get())
        messages_.push_back(std::move(*m));
    return messages_;
}

std::vector<TaskReport> UiMessageSink::reports(qint64 task_id)
{
    std::vector<TaskReport> out;
    for (const UiMessage &m : messages())
        if (m.kind == UiMessageKind::TaskUpdate && m.task_id == task_id)
            out.push_back(m.report);
    return out;
}

TaskReport UiMessageSink::merged(qint64 task_id)
{
    TaskReport all;
    for (const TaskReport &r : reports(task_id))
        all.merge(r);
    return all;
}

std::vector<std::string> UiMessageSink::timeline(qint64 task_id)
{
    // The colon after the number keeps task 1 from matching the log lines of task 12.
    const QString prefix = u"任务#%1："_s.arg(task_id);
    std::vector<std::string> out;
    for (const UiMessage &m : messages()) {
        if (m.kind == UiMessageKind::TaskUpdate && m.task_id == task_id)
            out.push_back(describe(m.report));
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
    // Counts every terminal report, so a task that was finished twice gives 2.
    for (const TaskReport &r : reports(task_id))
        n += r.status && TERMINAL_TASK_STATUSES.contains(*r.status);
    return n;
}

bool UiMessageSink::saw_status(qint64 task_id, TaskStatus status)
{
    // An unset status compares unequal to any given one, so reports without a status are passed
    // over.
    for (const TaskReport &r : reports(task_id))
        if (r.status == status)
            return true;
    return false;
}

} // namespace zorvell

/*
 * Probes the sites of the startable tasks in the background and passes the resulting lines to the
 * window's log. start() copies the URLs out of the task book, so the job's thread works without
 * reading the book. That thread waits until the summary is out or a stop is requested. Once
 * close() has set closed_, neither log lines nor checking_changed go out.
 */
#include "app/site_check_controller.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zorvell {

SiteCheckController::SiteCheckController(
    const TaskBook &book, WindowContext &window, MediaEngineFactory factory, QObject *parent)
    : QObject(parent)
    , book_(book)
    , window_(window)
    , factory_(std::move(factory))
{ }

void SiteCheckController::start(const RunConfig &config, int workers)
{
    if (closed_)
        return;
    std::vector<QString> urls;
    for (const auto &[id, task] : book_.tasks())
        if (STARTABLE_TASK_STATUSES.contains(task->status))
            urls.push_back(task->url);
    if (urls.empty()) {
        window_._log(QStringLiteral("站点检查：没有等待中或待恢复的任务。"));
        return;
    }
    // The check has threads of its own; this one waits for its end or for the stop.
    job_.start(
        this,
        [factory = factory_, config, urls = std::move(urls), workers](
            std::stop_token stop, const auto &report) mutable {
            std::mutex mutex;
            std::condition_variable_any summary_said;
            bool finished = false;
            // Built after the mutex, the condition and the flag its callbacks use, so it is
            // destroyed before them.
            SiteCheck check(
                factory, config, std::move(urls), workers,
                [&report](const QString &line) { report(line); },
                [&] {
                    std::lock_guard lock(mutex);
                    finished = true;
                    summary_said.notify_all();
                });
            // Declared after check, so the mutex is free again when check is destroyed and a late
            // callback can still take it.
            std::unique_lock lock(mutex);
            summary_said.wait(lock, stop, [&] { return finished; });
            return finished;
        },
        [this](bool) { ended(); },
        [this](const QString &line) {
            if (!closed_)
                window_._log(line);
        });
    emit checking_changed(true);
}

void SiteCheckController::end(const QString &line)
{
    if (!checking())
        return;
    job_.reset();
    ended();
    if (!line.isEmpty())
        window_._log(line);
}

void SiteCheckController::close()
{
    closed_ = true;
    job_.request_stop();
}

void SiteCheckController::ended()
{
    if (!closed_)
        emit checking_changed(false);
}

} // namespace zorvell

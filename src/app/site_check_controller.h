#pragma once

#include "app/window_context.h"
#include "engine/site_check.h"
#include "tasks/background_job.h"
#include "tasks/task_book.h"

#include <QObject>

namespace zorvell {

// "检查站点": one probe per site of the tasks a start would take, on the check's own threads,
// each site's line and then the summary in the log. One check at a time; it ends by itself,
// by end() or when this object goes. GUI thread only.
class SiteCheckController : public QObject
{
    Q_OBJECT
public:
    SiteCheckController(const TaskBook &book, WindowContext &window, MediaEngineFactory factory,
        QObject *parent = nullptr);

    bool checking() const { return !closed_ && job_.running(); }
    // Checks the sites of the waiting and resumable tasks with config's proxy and cookies, on at
    // most workers threads. Says so in the log when there is nothing to check.
    void start(const RunConfig &config, int workers);
    // Ends the check under way, waiting for its threads; line, when given, goes to the log.
    void end(const QString &line = {});
    // The window closes: the check is told to stop and nothing more reaches the log. Its
    // threads are joined when this object goes.
    void close();

signals:
    void checking_changed(bool checking);

private:
    void ended();

    const TaskBook &book_;
    WindowContext &window_;
    MediaEngineFactory factory_;
    bool closed_ = false;
    BackgroundJob<bool, QString> job_; // the result: the check ran to its summary
};

} // namespace zorvell

#pragma once

#include "engine/release_download.h"
#include "tasks/background_job.h"

#include <QObject>

#include <functional>

namespace zorvell {

// Runs one install or update of yt-dlp or FFmpeg at a time, on a thread of its own; reports on
// the receiver's thread.
class ComponentInstaller : public QObject
{
    Q_OBJECT
public:
    // run_going tells whether downloads are running now; an install is refused then, since
    // the programs it would replace may be in use.
    explicit ComponentInstaller(std::function<bool()> run_going, QObject *parent = nullptr);

    // False, with the reason in *refusal, when a run is going or an install is under way. The
    // requests go through the proxy set last.
    bool start(Component component, InstallRequest request, QString *refusal = nullptr);
    // The proxy of the current options (a URL with its password; empty: none).
    void set_proxy(const QString &proxy) { proxy_ = proxy; }
    void cancel();
    bool busy() const { return job_.running(); }

signals:
    void progress(qint64 received, qint64 total);
    void finished(Component component, const InstallResult &result);

private:
    struct Received
    {
        qint64 received = 0;
        qint64 total = 0;
    };

    std::function<bool()> run_going_;
    Component working_on_ = Component::YtDlp;
    QString proxy_;
    BackgroundJob<InstallResult, Received> job_; // last: stopped and joined first
};

} // namespace zorvell

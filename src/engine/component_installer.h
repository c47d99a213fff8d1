#pragma once

#include "engine/release_download.h"
#include "tasks/message_queue.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <thread>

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
    ~ComponentInstaller() override;

    // False, with the reason in *refusal, when a run is going or an install is under way. The
    // requests go through the proxy set last.
    bool start(Component component, InstallRequest request, QString *refusal = nullptr);
    // The proxy of the current options (a URL with its password; empty: none).
    void set_proxy(const QString &proxy) { proxy_ = proxy; }
    void cancel();
    bool busy() const { return busy_; }

signals:
    void progress(qint64 received, qint64 total);
    void finished(Component component, const InstallResult &result);
    void handed_over(); // private: a result waits in results_

private:
    struct Finished
    {
        Component component;
        InstallResult result;
    };
    void deliver();

    std::function<bool()> run_going_;
    MessageQueue<Finished> results_;
    std::atomic_bool busy_ { false };
    std::atomic<Component> working_on_ { Component::YtDlp };
    QString proxy_;
    std::jthread worker_;
};

} // namespace zorvell

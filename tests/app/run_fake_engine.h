/*
 * Plays the part of a media engine whose downloads end when a test says so. run_fake_factory
 * builds engines that share one script; download() notes the link there and then fails, is
 * refused, waits or succeeds according to words in the link. The test releases a link through the
 * same script, which wakes waiting downloads and lets later attempts pass. The script's mutex
 * guards the set and the list, while the atomic load switch is read without it.
 */
#pragma once

#include "engine/media_engine.h"

#include <QSet>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zorvell {

// What the fake media engine does, shared by every instance the workers create.
// Links containing "block" download until released (reporting progress, so a stop reaches
// them); links containing "fail" fail; links containing "busy" meet a rate limit until
// released; every other link succeeds at once.
struct RunEngineScript
{
    std::atomic_bool loads { true };
    std::mutex mutex;
    std::condition_variable cv;
    QSet<QString> released;
    // A link tried again is listed again, so started_count() counts attempts, not distinct links.
    QStringList started; // links whose download began, in order

    // May be called before the download begins: the link is then found at the first check and
    // nothing waits.
    void release(const QString &url)
    {
        {
            std::lock_guard lock(mutex);
            released.insert(url);
        }
        cv.notify_all();
    }
    bool was_started(const QString &url)
    {
        std::lock_guard lock(mutex);
        return started.contains(url);
    }
    int started_count()
    {
        std::lock_guard lock(mutex);
        return int(started.size());
    }
};

class RunFakeEngine : public MediaEngine
{
public:
    explicit RunFakeEngine(std::shared_ptr<RunEngineScript> script)
        : script_(std::move(script))
    { }

    static QString name() { return QStringLiteral("FakeTube"); }
    static QString install() { return QStringLiteral("apt-get install faketube"); }

    QString display_name() const override { return name(); }
    QString install_command() const override { return install(); }
    void load() override
    {
        if (!script_->loads)
            throw TaskError(FailureKind::Other, QStringLiteral("FakeTube 无法使用"));
    }
    MediaInfo probe(const QString &, const MediaOptions &) override
    {
        throw TaskError(FailureKind::Other, QStringLiteral("no probe here"));
    }
    MediaInfo download(
        const QString &url, const MediaOptions &, const ProgressCallback &progress) override
    {
        {
            std::lock_guard lock(script_->mutex);
            // Noted before the outcome is chosen, so failed and refused attempts count too.
            script_->started << url;
        }
        if (url.contains(QStringLiteral("fail")))
            throw engine_failure(QStringLiteral("boom"));
        if (url.contains(QStringLiteral("busy"))) {
            std::lock_guard lock(script_->mutex);
            if (!script_->released.contains(url))
                throw engine_failure(QStringLiteral("ERROR: HTTP Error 429: Too Many Requests"));
        }
        if (url.contains(QStringLiteral("block"))) {
            std::unique_lock lock(script_->mutex);
            while (!script_->released.contains(url)) {
                // Progress runs unlocked, because the mutex is not recursive and release() needs
                // it to end the wait.
                lock.unlock();
                ProgressReport report;
                report.state = ProgressReport::State::Downloading;
                report.percent = QStringLiteral("10%");
                report.speed = QStringLiteral("1.00MiB/s");
                report.eta = QStringLiteral("00:10");
                progress(report); // throws once the run is stopped
                lock.lock();
                // The time limit brings the loop back to progress() about every 20 ms, since a
                // stop does not signal this condition variable.
                script_->cv.wait_for(lock, std::chrono::milliseconds(20));
            }
        }
        MediaInfo info;
        // A link ending in /v/block1 gives "Title block1".
        info.title = QStringLiteral("Title ") + url.section(u'/', -1);
        return info;
    }
    QString final_filename(const MediaInfo &) override { return {}; }

private:
    std::shared_ptr<RunEngineScript> script_;
};

inline MediaEngineFactory run_fake_factory(const std::shared_ptr<RunEngineScript> &script)
{
    return [script] { return std::make_unique<RunFakeEngine>(script); };
}

} // namespace zorvell

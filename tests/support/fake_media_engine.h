#pragma once

#include "engine/media_engine.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvell {

// A scripted media engine for worker-pool tests: per link, what the probe returns, which
// progress reports the download emits (with pauses), and how the download ends. Every engine
// the factory makes shares one script and records its calls there.
class FakeMediaScript
{
public:
    struct Step
    {
        ProgressReport report;
        int delay_ms = 0; // pause before the report
    };
    static Step downloading(const QString &percent, const QString &speed = {},
        const QString &eta = {}, const QString &filename = {}, int delay_ms = 0);
    static Step finished(const QString &filename = {}, int delay_ms = 0);

    struct Item
    {
        std::optional<MediaInfo> probe {}; // nullopt: the probe fails, with failure as its text
        int probe_delay_ms = 0; // the probe takes this long (or until a stop)
        std::vector<Step> steps {};
        // Keep reporting "downloading" every this many ms after the steps, until the callback
        // throws (a stop) or 20 s have passed; 0 = off.
        int report_until_stopped_ms = 0;
        // Report nothing until a stop (a stalled server), then end cancelled.
        bool stall_until_stopped = false;
        // Not empty: the download fails after the steps, with this as the engine's own text
        // (classified as the real engines classify theirs).
        QString failure {};
        QString title {}; // the download's title
        // Created in the output folder on success and named as the final file; "{suffix}"
        // stands for the duplicate suffix. Empty: no file, no final name.
        QString file_name {};
        // Not empty: that file's bytes are the created file's, instead of a few that are no
        // media.
        QString file_bytes_from {};
        // What the download says the file holds, as the real engines word it (MediaInfo).
        QJsonObject format {};
        bool final_name_throws = false;
    };

    struct Call
    {
        QString op; // "load", "probe", "download", "final_filename"
        QString url;
        MediaOptions options;
        QString thread_name; // QThread object name of the caller
        std::thread::id thread;
    };

    void set(const QString &url, Item item);
    void set_load_ok(bool ok);
    std::vector<Call> calls() const;
    std::vector<Call> calls_of(const QString &op) const;
    // The most probes that were running at one time.
    int most_concurrent_probes() const { return most_probes_; }

    // A factory whose engines follow this script; keeps the script alive.
    static MediaEngineFactory factory(const std::shared_ptr<FakeMediaScript> &script);

private:
    friend class FakeMediaEngine;
    void record(const QString &op, const QString &url, const MediaOptions &options);
    std::optional<Item> item(const QString &url) const;

    mutable std::mutex mutex_;
    QMap<QString, Item> items_;
    bool load_ok_ = true;
    std::vector<Call> calls_;
    std::atomic_int probes_ { 0 };
    std::atomic_int most_probes_ { 0 };
};

class FakeMediaEngine : public MediaEngine
{
public:
    explicit FakeMediaEngine(std::shared_ptr<FakeMediaScript> script);

    QString display_name() const override;
    QString install_command() const override;
    void load() override;
    MediaInfo probe(const QString &url, const MediaOptions &options) override;
    MediaInfo download(
        const QString &url, const MediaOptions &options, const ProgressCallback &progress) override;
    QString final_filename(const MediaInfo &info) override;

private:
    std::shared_ptr<FakeMediaScript> script_;
    bool final_name_throws_ = false;
};

} // namespace zorvell

#pragma once

#include "engine/ytdlp_engine.h"

#include <QJsonObject>

#include <functional>
#include <memory>

namespace zorvell {

// Where the one line about the chosen engine mode goes (the log pane, in the program).
using EngineLog = std::function<void(const QString &text)>;

// A resident process that grows past this size is restarted between tasks.
constexpr qint64 RESIDENT_MEMORY_LIMIT = 300LL * 1024 * 1024;

class DriverProcess;

// yt-dlp without its start-up cost per task: one long-lived Python process per engine object
// (a download worker keeps its engine for its lifetime) imports yt-dlp once and takes probes
// and downloads as JSON lines. It is handed the same argument vector the command would get,
// so both modes map options in one place, and the download reuses the probe's extraction.
//
// When the found yt-dlp cannot be imported (a self-contained build, no usable Python), every
// engine of the program runs one yt-dlp command per task instead, and says so once in the log.
class ResidentEngine : public MediaEngine
{
public:
    // An empty program means find_ytdlp_exe(app_dir()) at first use.
    explicit ResidentEngine(
        QString program = {}, EngineLog log = {}, qint64 memory_limit = RESIDENT_MEMORY_LIMIT);
    ~ResidentEngine() override;

    QString display_name() const override;
    QString install_command() const override;
    void load() override;
    MediaInfo probe(const QString &url, const MediaOptions &options) override;
    MediaInfo download(
        const QString &url, const MediaOptions &options, const ProgressCallback &progress) override;
    QString final_filename(const MediaInfo &info) override;

    // The interpreter command line of a yt-dlp program that is a Python script (from its
    // "#!" line); empty for anything else, such as a self-contained build.
    static QStringList python_command(const QString &program);

private:
    // A live resident process, started when needed; false means: run this job one-shot.
    bool ensure_driver();
    // Ends a process that died, or that grew too big, so the next job starts a fresh one.
    void check_driver_after_job();
    // One job on the live driver: its "out" lines go to progress (the download's), and
    // done_info reads the item from the driver's "done" answer; a failure answer is thrown.
    MediaInfo run_job(const QJsonObject &request, const ProgressCallback &progress,
        const std::stop_token &stop,
        const std::function<void(const QJsonObject &done, MediaInfo &info)> &done_info);

    YtDlpEngine one_shot_;
    EngineLog log_;
    qint64 memory_limit_;
    std::unique_ptr<DriverProcess> driver_;
};

// Engines that keep a resident yt-dlp, falling back to one process per task.
MediaEngineFactory resident_engine_factory(EngineLog log = {});

} // namespace zorvell

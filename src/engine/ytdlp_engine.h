#pragma once

#include "engine/media_engine.h"

#include <QStringList>

// yt-dlp beside the program (so a user can drop a newer build there), then on the search path
// (the system's PATH when search_path is empty); empty when there is none.
QString find_ytdlp_exe(const QString &program_dir, const QStringList &search_path = {});

// The media engine over the yt-dlp command: one child process per probe and per download, in
// a process group of its own so that a cancel also ends the ffmpeg it started.
class YtDlpEngine : public MediaEngine
{
public:
    // An empty program means find_ytdlp_exe(app_dir()) at first use.
    explicit YtDlpEngine(QString program = {});

    QString display_name() const override;
    QString install_command() const override;
    bool load() override;
    std::optional<MediaInfo> probe(const QString &url, const MediaOptions &options) override;
    MediaInfo download(
        const QString &url, const MediaOptions &options, const ProgressCallback &progress) override;
    QString final_filename(const MediaInfo &info) override;

    // The command lines, for tests and the benchmark.
    static QStringList probe_arguments(const QString &url, const MediaOptions &options);
    static QStringList download_arguments(const QString &url, const MediaOptions &options);
    // The output file name template (below the output folder).
    static QString output_template(const QString &duplicate_suffix);

    QString program();

private:
    QString program_;
};

MediaEngineFactory ytdlp_engine_factory();

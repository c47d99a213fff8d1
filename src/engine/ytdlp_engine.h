#pragma once

#include "engine/media_engine.h"

#include <QProcessEnvironment>
#include <QStringList>

#include <exception>

class QJsonObject;

namespace zorvell {

// yt-dlp beside the program (so a user can drop a newer build there), then on the search path
// (the system's PATH when search_path is empty); empty when there is none.
QString find_ytdlp_exe(const QString &program_dir, const QStringList &search_path = {});

// A failure inside an engine operation as the operation reports it: a stop stays the typed
// cancel and a TaskError stays itself; anything else (a progress callback's exception)
// becomes a TaskError with its text.
[[noreturn]] void rethrow_as_engine_failure(std::exception_ptr failure);

// The media engine over the yt-dlp command: one child process per probe and per download, in
// a process group of its own so that a cancel also ends the ffmpeg it started.
class YtDlpEngine : public MediaEngine
{
public:
    // An empty program means find_ytdlp_exe(app_dir()) at first use.
    explicit YtDlpEngine(QString program = {});

    QString display_name() const override;
    QString install_command() const override;
    void load() override;
    MediaInfo probe(const QString &url, const MediaOptions &options) override;
    MediaInfo download(
        const QString &url, const MediaOptions &options, const ProgressCallback &progress) override;
    QString final_filename(const MediaInfo &info) override;

    // The command lines, for tests and the benchmark.
    static QStringList probe_arguments(const QString &url, const MediaOptions &options);
    static QStringList download_arguments(const QString &url, const MediaOptions &options);
    // The output file name template (below the output folder).
    static QString output_template(const QString &duplicate_suffix);

    // What a probe's JSON or a printed final file says about the item.
    static MediaInfo media_info(const QJsonObject &o);
    // One line of yt-dlp's standard output during a download: progress reports go to progress,
    // the final file's line fills result and the merged parts' line that follows adds to it;
    // other lines are ignored.
    // true when the line named the downloaded file
    static bool read_output_line(
        const QByteArray &line, const ProgressCallback &progress, MediaInfo &result);
    // The environment yt-dlp (or the Python running it) is started with.
    static QProcessEnvironment child_environment();

    QString program();

private:
    QString program_;
};

MediaEngineFactory ytdlp_engine_factory();

} // namespace zorvell

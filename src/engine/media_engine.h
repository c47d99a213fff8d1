#pragma once

#include "tasks/failure_reason.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace zorvell {

// The options a worker hands the media engine for one probe or download.
struct MediaOptions
{
    QString format = QStringLiteral("bestvideo+bestaudio/best");
    QString output_dir;
    QString duplicate_suffix; // "" or "_<index>", appended to the title in the file name
    bool no_playlist = true;
    int retries = 3;
    std::optional<qint64> ratelimit; // bytes per second
    QString ffmpeg_location; // empty: let the engine look for itself
    bool extract_mp3 = false; // extract audio as MP3, quality 192
    bool skip_download = false; // the probe
    QString proxy; // a proxy URL with its password; empty: the engine's own default
    QString cookies_from_browser; // a browser code of cookie_browsers(); empty: none
    QString cookies_file; // a private copy of the user's cookies.txt; empty: none
    // Set when the user stops the run: a download ends soon (within a second or two) with
    // DownloadCancelled, also while no progress report comes. Each run has a stop source of
    // its own, so a stop keeps reaching the workers of that run when a new run starts at once.
    std::stop_token stop;
};

// What a probe or a download learned about the item.
struct MediaInfo
{
    // Every member has its initializer, so that an aggregate that names a few is complete.
    QString title {};
    std::optional<double> duration {}; // seconds
    QString filepath {}; // final file after merging / conversion, when known
    std::optional<qint64> size {}; // bytes of that file, when the engine knows them
    // Which video it is, whichever link led there: the engine's extractor and its video id.
    QString extractor {};
    QString id {};
    // What the engine says the finished file holds, in its own words (height, width, vcodec,
    // acodec, ext; a merged download's parts in requested_formats, their codecs and size only):
    // what media_facts_from_info reads. Empty when it said nothing.
    QJsonObject format {};
};

struct ProgressReport
{
    enum class State { Downloading, Finished, Other };
    State state = State::Other;
    QString percent; // preformatted texts, possibly with terminal colour codes
    QString speed;
    QString eta;
    QString filename;
};

// A download ended because its run was stopped: an outcome of its own, never read from a text.
class DownloadCancelled : public std::runtime_error
{
public:
    DownloadCancelled()
        : std::runtime_error("用户取消")
    { }
};

// Called for every progress report; an exception thrown here ends the download, which then
// fails with that exception (DownloadCancelled, a TaskError) or with a TaskError holding its
// text.
using ProgressCallback = std::function<void(const ProgressReport &)>;

// An outside component that resolves, downloads and merges media. Its operations fail the
// same way: a TaskError whose class comes from the engine's own text (classify_failure), or
// DownloadCancelled when options.stop was set.
class MediaEngine
{
public:
    virtual ~MediaEngine() = default;
    virtual QString display_name() const = 0;
    virtual QString install_command() const = 0;
    // Makes sure the engine can be used (found and answering); throws TaskError saying why not.
    virtual void load() = 0;
    // Metadata without downloading.
    virtual MediaInfo probe(const QString &url, const MediaOptions &options) = 0;
    // The progress callback may end it with its own exception (see ProgressCallback).
    // Everything it writes goes below options.output_dir.
    virtual MediaInfo download(
        const QString &url, const MediaOptions &options, const ProgressCallback &progress)
        = 0;
    // The final file of a finished download; empty when unknown.
    virtual QString final_filename(const MediaInfo &info) = 0;
};

using MediaEngineFactory = std::function<std::unique_ptr<MediaEngine>()>;

} // namespace zorvell

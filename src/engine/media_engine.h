#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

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
};

// What a probe or a download learned about the item.
struct MediaInfo
{
    QString title;
    std::optional<double> duration; // seconds
    QString filepath; // final file after merging / conversion, when known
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

// A failed engine operation; what() carries the engine's text.
class MediaError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    explicit MediaError(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
    QString text() const { return QString::fromUtf8(what()); }
};

// Called for every progress report; an exception thrown here ends the download, which then
// fails with a text containing the exception's text.
using ProgressCallback = std::function<void(const ProgressReport &)>;

// An outside component that resolves, downloads and merges media.
class MediaEngine
{
public:
    virtual ~MediaEngine() = default;
    virtual QString display_name() const = 0;
    virtual QString install_command() const = 0;
    // The engine can be used (found and answering).
    virtual bool load() = 0;
    // Metadata without downloading; nullopt on any failure.
    virtual std::optional<MediaInfo> probe(const QString &url, const MediaOptions &options) = 0;
    // Throws MediaError on failure.
    virtual MediaInfo download(
        const QString &url, const MediaOptions &options, const ProgressCallback &progress)
        = 0;
    // The final file of a finished download; empty when unknown.
    virtual QString final_filename(const MediaInfo &info) = 0;
};

using MediaEngineFactory = std::function<std::unique_ptr<MediaEngine>()>;

#pragma once

#include <QString>

#include <algorithm>

namespace zorvell {

// A whole-number option's default and range. A value outside the range is brought into it;
// where 0 means "not set", 0 gives the default.
struct WholeRange
{
    qint64 fallback;
    qint64 min;
    qint64 max;
    bool zero_is_default = false;

    constexpr qint64 clamp(qint64 value) const
    {
        return zero_is_default && value == 0 ? fallback : std::clamp(value, min, max);
    }
};

// A whole-number option that holds only values of its range.
template <WholeRange R> class Whole
{
public:
    static constexpr WholeRange RANGE = R;
    constexpr Whole(qint64 value = R.fallback)
        : value_(R.clamp(value))
    { }
    constexpr operator qint64() const { return value_; }

private:
    qint64 value_;
};

inline constexpr WholeRange CONCURRENCY { 1, 1, 8 };
inline constexpr WholeRange RETRIES { 3, 0, 20 };
inline constexpr WholeRange SPEED_LIMIT_KBPS { 0, 0, 10'000'000 }; // 0: no limit
inline constexpr WholeRange MAX_DURATION_MINUTES { 10, 1, 600, true };
// How a run treats each site that its links belong to.
inline constexpr WholeRange SITE_CONCURRENCY { 0, 0, 8 }; // 0: no limit beyond the workers
// The first pause after a rate limit; doubling stops at the most.
inline constexpr WholeRange COOLDOWN_SECONDS { 60, 5, 3600 };
inline constexpr WholeRange SITE_INTERVAL_SECONDS { 0, 0, 600 }; // between two starts at one site

// The codes of the settings file.
inline const QString MODE_VIDEO = QStringLiteral("video");
inline const QString MODE_AUDIO_MP3 = QStringLiteral("audio_mp3");
inline const QString QUALITY_BEST = QStringLiteral("best");
// Where the media engine's cookies come from: none, a browser (yt-dlp's own name for it) or a
// cookies.txt file.
inline const QString COOKIES_NONE = QStringLiteral("none");
inline const QString COOKIES_FILE = QStringLiteral("file");

// The options a run's workers read, as the settings panel yields them. The engine keeps a copy
// and each worker copies it whole when it takes a task.
struct RunConfig
{
    QString output_dir {}; // empty: the automatic output folder
    QString mode = MODE_VIDEO; // MODE_AUDIO_MP3 extracts MP3 audio; any other downloads video
    QString quality = QUALITY_BEST; // "best", "8k", "4k", "1080p" or "720p"
    Whole<RETRIES> retries {};
    Whole<SPEED_LIMIT_KBPS> speed_limit_kbps {};
    bool allow_playlist = false;
    bool enable_duration_limit = false;
    Whole<MAX_DURATION_MINUTES> max_duration_minutes {};
    Whole<SITE_CONCURRENCY> site_concurrency {};
    Whole<COOLDOWN_SECONDS> cooldown_seconds {};
    Whole<SITE_INTERVAL_SECONDS> site_interval_seconds {};
    // A video already in the output folder's record of downloads, its file unchanged, is not
    // downloaded again; every finished download is recorded there.
    bool skip_downloaded = false;
    // A proxy address that parse_proxy accepted, with its password; empty: no proxy.
    QString proxy {};
    QString cookies_source = COOKIES_NONE; // COOKIES_NONE, a browser code or COOKIES_FILE
    QString cookies_file {}; // the user's cookies.txt, never handed to anyone as it is

    bool operator==(const RunConfig &) const = default;
};

} // namespace zorvell

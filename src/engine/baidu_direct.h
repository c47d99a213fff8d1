#pragma once

#include "engine/network_options.h"
#include "engine/ui_queue.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace zorvell {

bool is_baidu_video_url(const QString &url);
QString extract_baidu_nid(const QString &url);

struct BaiduMedia
{
    std::optional<QString> media_url;
    QString title;
};
// Title and .mp4 address from a landing page's decoded text.
BaiduMedia parse_baidu_page(const QString &page_text);
// Replaces HTML character references, named (all of HTML5) and numeric, as browsers do.
QString html_unescape(const QString &text);

// A 429 or 412 answer: the site asks to slow down. what() is the HTTP client's text, as for any
// other failure; retry_after is the wait that the answer's Retry-After header asked for.
class SiteLimitedError : public TaskError
{
public:
    SiteLimitedError(
        const QString &text, std::optional<std::chrono::seconds> retry_after, int http_status)
        : TaskError(FailureKind::RateLimited, text, retry_after, http_status)
    { }
};

// The wait a Retry-After header asks for: whole seconds, or an HTTP date counted from now (no
// wait for a date that has passed). Nothing for a value that is neither.
std::optional<std::chrono::seconds> retry_after_wait(const QByteArray &value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Throws std::runtime_error with the HTTP client's text on network and HTTP failures (a
// SiteLimitedError for a rate limit), and
// DownloadCancelled soon after the stop flag is set, whatever the request is waiting for.
// access: the proxy and cookies the request goes out with.
BaiduMedia fetch_baidu_direct_media(const QString &url, std::stop_token stop = {},
    int timeout_seconds = 20, const HttpAccess &access = {});

// Downloads media_url into out_dir under a free, reserved name, posting progress through the
// reporter; existing_filename is continued from its ".part" when that is there. Returns the
// destination path; throws std::runtime_error with a text on every failure (a file's with the
// system's reason, a SiteLimitedError for a rate limit), DownloadCancelled soon after the stop
// flag is set, in every phase.
QString direct_download_file(const QString &media_url, const QString &out_dir,
    const QString &filename_stem, const TaskReporter &reporter, std::stop_token stop_event,
    std::optional<qint64> ratelimit = {}, const QString &referer = {},
    const QString &existing_filename = {}, const HttpAccess &access = {});

// Display texts of the direct download.
QString direct_speed_text(double bytes_per_second);
QString direct_eta_text(double seconds);

} // namespace zorvell

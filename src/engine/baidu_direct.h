#pragma once

#include "engine/file_download.h"
#include "engine/http_client.h"
#include "engine/ui_queue.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stop_token>

namespace zorvell {

// The fallback for a Baidu landing page that the media engine rejects: its real .mp4 address
// and title are read from the page, and the file is downloaded directly.

bool is_baidu_video_url(const QString &url);
QString extract_baidu_nid(const QString &url);

struct BaiduMedia
{
    std::optional<QString> media_url;
    QString title;
};
// Title and .mp4 address of a landing page's bytes in the given charset (UTF-8 when empty);
// bytes that do not decode are dropped. Throws a TaskError for a charset no decoder knows.
BaiduMedia parse_baidu_page(const QByteArray &page, const QByteArray &charset = {});

// The page's title and .mp4 address. Throws an HttpError with the HTTP client's text on network
// and HTTP failures (a rate limit carries its Retry-After), and DownloadCancelled soon after
// stop is requested, whatever the request is waiting for. access: the proxy and cookies the
// request goes out with.
BaiduMedia fetch_baidu_direct_media(const QString &url, std::stop_token stop = {},
    int timeout_seconds = 20, const HttpAccess &access = {});

// download_file with the browser's identification and the referring page (the landing link;
// Baidu's own site when empty).
QString direct_download_file(const QString &media_url, const QString &out_dir,
    const QString &filename_stem, const TaskReporter &reporter, std::stop_token stop,
    std::optional<qint64> ratelimit = {}, const QString &referer = {},
    const QString &existing_filename = {}, const HttpAccess &access = {});

} // namespace zorvell

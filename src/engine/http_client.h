#pragma once

#include "tasks/failure_reason.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace zorvell {

// The one HTTP client of the program's own requests (a Baidu page and its video, the yt-dlp
// and FFmpeg releases): libcurl with the proxy, the cookies, the time-outs, the stop, the
// protocol guard and the failure classes set here and nowhere else.

// How a request goes out: the user's proxy and cookies.
struct HttpAccess
{
    QString proxy; // a proxy URL with its password; empty: none
    QString cookies_file; // a Netscape cookies file to send cookies from; empty: none
};

struct HttpRequest
{
    QString url; // http or https; a page's raw spaces and Chinese characters are encoded here
    QList<QByteArray> headers {}; // "Name: value"
    std::chrono::seconds connect_timeout { 30 };
    // No byte for this long, while the answer is awaited or read, is a time-out; a slow but
    // moving stream is not.
    std::chrono::seconds stall_timeout { 30 };
    HttpAccess access {};
    bool compressed = false; // gzip and friends: for pages, never for a file kept as it comes
    bool https_redirects_only = false; // a release's redirect may never leave https
    int max_redirects = 30;
    std::optional<qint64> max_bytes_per_second {};
};

// The final answer, after redirects, as far as its headers go.
class HttpResponse
{
public:
    int status() const { return status_; }
    // The last value of a header; name in lower case.
    QByteArray header(const QByteArray &name) const { return headers_.value(name); }
    // The charset parameter of Content-Type, unquoted; empty without one.
    QByteArray charset() const;

private:
    friend class HttpTransfer;
    int status_ = 0;
    QMap<QByteArray, QByteArray> headers_;
};

struct HttpHandlers
{
    // Once the final answer's headers are in, before its first byte, also for an empty body.
    std::function<void(const HttpResponse &)> started {};
    // Each piece of the body as it arrives, at most 256 KiB.
    std::function<void(QByteArrayView)> received {};
};

// A request that failed: the class of the failure, the HTTP client's own text (what a task's
// row shows) and a short Chinese summary for messages that name the file themselves.
class HttpError : public TaskError
{
public:
    HttpError(FailureKind kind, const QString &text, QString summary,
        std::optional<std::chrono::seconds> retry_after = std::nullopt, int http_status = 0)
        : TaskError(kind, text, retry_after, http_status)
        , summary_(std::move(summary))
    { }
    const QString &summary() const { return summary_; }

private:
    QString summary_;
};

// Runs a GET to its end and returns the final answer. Throws HttpError when the request fails
// (an HTTP error status included), DownloadCancelled when stop is requested before it returns,
// whatever the request is waiting for at that moment, and whatever a handler throws, which ends
// the transfer. No password of the proxy appears in a text it throws.
HttpResponse http_get(
    const HttpRequest &request, std::stop_token stop, const HttpHandlers &handlers = {});

// The wait a Retry-After header asks for: whole seconds, or an HTTP date counted from now (no
// wait for a date that has passed). Nothing for a value that is neither.
std::optional<std::chrono::seconds> retry_after_wait(const QByteArray &value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace zorvell

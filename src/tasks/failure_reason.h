#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace zorvell {

enum class TaskStatus : quint8;

// Why a task ended without its file. A worker classifies its failure text once and reports the
// class beside the text; the reason column reads the class. Adding a class is one value here and
// one row in the table of failure_reason.cpp.
enum class FailureKind : quint8 {
    None, // the task did not end badly
    Other, // a failure no row of the table knows
    Cancelled,
    Unsupported,
    TooLong,
    RateLimited, // the site asks to slow down
    BotCheck, // the site wants proof of a person
    LimitedForGood, // the site went on limiting through every pause the task may wait
    LoginRequired, // also cookies that no longer work
    GeoBlocked,
    Private,
    MembersOnly,
    AgeRestricted,
    LiveNotStarted,
    FormatUnavailable, // nothing within the quality cap
    FfmpegMissing,
    ServerError, // HTTP 5xx
    TlsFailure,
    Network,
    DiskFull,
    NotFound, // gone or deleted
    ProxyFailed, // the proxy refused, was unreachable or rejected its credentials
    CookiesLocked, // the browser holds its cookie database
    CookiesUndecryptable, // e.g. app-bound encryption of newer Chrome and Edge
    BrowserProfileMissing,
    CookiesFileUnreadable,
};

// A failure with its class, raised where the class is known (a media engine, the HTTP client,
// an installer) and carried as it is to the task's row; nothing reads the class back from the
// text. A site that asked to slow down may say for how long.
class TaskError : public std::runtime_error
{
public:
    TaskError(FailureKind kind, const QString &text,
        std::optional<std::chrono::seconds> retry_after = std::nullopt, int http_status = 0)
        : std::runtime_error(text.toStdString())
        , kind_(kind)
        , retry_after_(retry_after)
        , http_status_(http_status)
    { }
    FailureKind kind() const { return kind_; }
    QString text() const { return QString::fromUtf8(what()); }
    // The wait the site asked for (its Retry-After), when it gave one.
    std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
    int http_status() const { return http_status_; } // 0: not an HTTP answer

private:
    FailureKind kind_;
    std::optional<std::chrono::seconds> retry_after_;
    int http_status_;
};

// The class of a failure text; Other when no row of the table matches.
FailureKind classify_failure(const QString &error);
// A failure in the media engine's own words, classified once, here, with the HTTP status its
// text names ("HTTP Error 429: Too Many Requests") unless http_status gives one.
TaskError engine_failure(const QString &text,
    std::optional<std::chrono::seconds> retry_after = std::nullopt, int http_status = 0);
// The failure of a task that went through a proxy: a failure to connect then is the proxy's
// (ProxyFailed), and the text says so ("代理连接失败：…"), so that it classifies the same when
// the task list file gives it back.
TaskError blame_proxy(const TaskError &error, bool through_proxy);
// The site asked to slow down (a rate limit or a bot check): the task waits for the site
// instead of failing.
bool is_site_limit(FailureKind kind);
// The error text of a task that the site limited through every pause; it classifies as
// LimitedForGood. last_error is what the site answered last.
QString limited_for_good_error(const QString &last_error);
// The class of a task in this status with this error text, as the task list file holds them.
FailureKind failure_of(TaskStatus status, const QString &error);
// A short Chinese reason for the class; for Other, the first line of what the error text says.
// Empty for None.
QString failure_reason(FailureKind kind, const QString &error);

} // namespace zorvell

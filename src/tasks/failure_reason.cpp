#include "tasks/failure_reason.h"

#include "tasks/download_task.h"

#include <QRegularExpression>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

struct FailureRule
{
    FailureKind kind;
    QRegularExpression pattern; // empty: the class comes from the task's status, never a text
    QString reason;
};

QRegularExpression rule(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
}

const QString LIMITED_FOR_GOOD = QStringLiteral("网站持续限流");
const QString PROXY_FAILED = QStringLiteral("代理连接失败");
const QString COOKIES_FILE_UNREADABLE = QStringLiteral("cookies.txt 文件无法读取");

// An HTTP status in the wordings of yt-dlp ("HTTP Error 429"), libcurl ("returned error: 429")
// and a bare "HTTP 429".
QString http_status(const QString &codes)
{
    return u"(?:HTTP Error |HTTP |returned error: )(?:"_s + codes + u")\\b"_s;
}

// First match wins. The texts come from yt-dlp (its extractors, Python and its HTTP errors),
// libcurl (the direct download) and the operating system, so each row lists the wordings of
// all three; a text that fits several rows gets the more specific one above.
const QList<FailureRule> &failure_rules()
{
    static const QList<FailureRule> rules {
        // yt-dlp's own words for a link no extractor takes, whatever the link holds; the
        // phrase anywhere else (a title, a file name) is no such verdict.
        { FailureKind::Unsupported,
            rule(u"(?:^|\\n)\\s*(?:ERROR:\\s*)?(?:\\[[^\\]\\n]*\\]\\s*)?Unsupported URL:"_s),
            u"不支持的链接"_s },
        { FailureKind::DiskFull,
            rule(u"No space left on device|not enough space on the disk|Errno 28\\b"_s),
            u"磁盘空间不足"_s },
        { FailureKind::LimitedForGood, rule(u"^"_s + LIMITED_FOR_GOOD), LIMITED_FOR_GOOD },
        // yt-dlp (urllib and its SOCKS client) and libcurl.
        { FailureKind::ProxyFailed,
            rule(u"^"_s + PROXY_FAILED + u"|"_s + http_status(u"407"_s)
                + u"|Proxy Authentication Required|Tunnel connection failed|ProxyError"
                  u"|Proxy CONNECT aborted|(?:resolve|connect to) proxy"_s),
            PROXY_FAILED },
        { FailureKind::RateLimited,
            rule(http_status(u"429|412"_s)
                + u"|Too Many Requests|Precondition Failed|\\brate[- ]limit"
                  u"|blocked by server \\(412\\)|rejected by server \\(352\\)"_s),
            u"网站限流，稍后自动重试"_s },
        // The browser cookie texts of yt-dlp's cookies.py, old and new.
        { FailureKind::BrowserProfileMissing, rule(u"could not find \\w+ cookies database"_s),
            u"找不到浏览器配置"_s },
        { FailureKind::CookiesLocked,
            rule(u"Could not copy \\w+ cookie database|database is locked"
                 u"|being used by another process|Permission denied: .*Cookies"_s),
            u"无法读取浏览器 Cookies：请先关闭浏览器"_s },
        { FailureKind::CookiesUndecryptable,
            rule(u"cannot decrypt v\\d+ cookies|failed to decrypt (?:cookie|with DPAPI)"
                 u"|could not be decrypted|App-?Bound"_s),
            u"无法读取浏览器 Cookies：请改用 cookies.txt 文件"_s },
        { FailureKind::CookiesFileUnreadable,
            rule(u"^"_s + COOKIES_FILE_UNREADABLE
                + u"|does not look like a Netscape format cookies file"_s),
            COOKIES_FILE_UNREADABLE + u"：不是 Netscape 格式的 cookies.txt"_s },
        { FailureKind::BotCheck, rule(u"Sign in to confirm you['’]re not a bot|captcha"_s),
            u"网站要求人机验证"_s },
        { FailureKind::GeoBlocked,
            rule(u"geo[- ]?restrict|available (?:from|in) your (?:location|country|region)"
                 u"|made this video available in your country"_s),
            u"该地区无法观看"_s },
        { FailureKind::Private,
            rule(u"\\bprivate (?:video|post|account)|(?:video|post|account) is private"
                 u"|permission to view this post"_s),
            u"私密视频，无权观看"_s },
        { FailureKind::MembersOnly,
            rule(u"members[ -]only|channel's members|Join this channel|supporter[ -]only"_s),
            u"仅限会员观看"_s },
        { FailureKind::AgeRestricted,
            rule(u"confirm your age|age[- ]restricted|inappropriate for some users"_s),
            u"有年龄限制，需要登录"_s },
        { FailureKind::NotFound,
            rule(http_status(u"404|410"_s)
                + u"|Video unavailable|video (?:has been|was) removed|no longer available"_s),
            u"视频不存在或已删除"_s },
        { FailureKind::LiveNotStarted,
            rule(u"live event will begin|\\bPremieres? in\\b|not currently live"
                 u"|Streamer is not live"_s),
            u"直播尚未开始"_s },
        { FailureKind::LoginRequired,
            rule(http_status(u"403"_s)
                + u"|Sign in to confirm|\\bsign[ -]?in\\b|\\blog[ -]?in\\b|authenticat"
                  u"|registered users|cookies are no longer valid|Cookies .*are needed"
                  u"|--cookies"_s),
            u"需要登录或无权访问"_s },
        { FailureKind::FormatUnavailable, rule(u"Requested format is not available"_s),
            u"没有符合画质上限的格式"_s },
        { FailureKind::FfmpegMissing,
            rule(u"ffmpeg is not installed|ffmpeg not found|未找到 FFmpeg"_s), u"缺少 FFmpeg"_s },
        { FailureKind::ServerError,
            rule(http_status(u"5\\d\\d"_s)
                + u"|Internal Server Error|Bad Gateway|Service Unavailable|Gateway Time-?out"_s),
            u"网站服务器出错"_s },
        { FailureKind::TlsFailure,
            rule(u"\\bSSL|\\bTLS\\b|certificate verify failed|certificate problem"_s),
            u"安全连接失败"_s },
        { FailureKind::Network,
            rule(u"name resolution|Name or service not known|getaddrinfo|resolve host"
                 u"|Connection refused|connect to server|Network is unreachable|timed out"
                 u"|Timeout was reached"_s),
            u"网络连接失败"_s },
        // The worker's own text for an unsupported link, as the task list file gives it back.
        { FailureKind::Unsupported, rule(u"暂不被 .* 支持"_s), u"不支持的链接"_s },
        { FailureKind::Cancelled, {}, u"已停止"_s },
        { FailureKind::TooLong, {}, u"时长超过限制"_s },
    };
    return rules;
}

bool matches(const FailureRule &r, const QString &error)
{
    return !r.pattern.pattern().isEmpty() && r.pattern.match(error).hasMatch();
}

// "ERROR: [youtube] abc: Sign in to confirm …" → "Sign in to confirm …".
QString first_line_without_markers(const QString &error)
{
    static const QRegularExpression error_prefix(u"^\\s*ERROR:\\s*"_s);
    // An extractor name in brackets, then the item id with its colon when one follows.
    static const QRegularExpression extractor(u"^\\[[^\\]\\s]+\\]\\s*(?:[^\\s:\\[]+:\\s+)?"_s);
    static const QString report_boilerplate = u"; please report this issue"_s;

    // yt-dlp's warnings come before its error when they are on (for browser cookies).
    static const QRegularExpression warning(u"^WARNING:"_s);
    QString line;
    for (const QString &candidate : error.split(u'\n')) {
        line = candidate.trimmed();
        if (!line.isEmpty() && !warning.match(line).hasMatch())
            break;
        line.clear();
    }
    line.remove(error_prefix);
    while (true) {
        const QRegularExpressionMatch match = extractor.match(line);
        if (!match.hasMatch() || match.capturedLength() == 0)
            break;
        line.remove(0, match.capturedLength());
    }
    const qsizetype boilerplate = line.indexOf(report_boilerplate, 0, Qt::CaseInsensitive);
    if (boilerplate >= 0)
        line.truncate(boilerplate);
    return line.trimmed();
}

} // namespace

FailureKind classify_failure(const QString &error)
{
    for (const FailureRule &r : failure_rules())
        if (matches(r, error))
            return r.kind;
    return FailureKind::Other;
}

TaskError engine_failure(
    const QString &text, std::optional<std::chrono::seconds> retry_after, int http_status)
{
    if (http_status == 0) {
        // yt-dlp's HTTP errors, and Bilibili's refusals ("blocked by server (412)").
        static const QRegularExpression status(
            u"HTTP Error ([1-5]\\d\\d)\\b|by server \\((4\\d\\d)\\)"_s);
        if (const QRegularExpressionMatch m = status.match(text); m.hasMatch())
            http_status = (m.hasCaptured(1) ? m.captured(1) : m.captured(2)).toInt();
    }
    return TaskError(classify_failure(text), text, retry_after, http_status);
}

TaskError blame_proxy(const TaskError &error, bool through_proxy)
{
    if (!through_proxy || error.kind() != FailureKind::Network)
        return error;
    return TaskError(FailureKind::ProxyFailed, PROXY_FAILED + u"："_s + error.text(),
        error.retry_after(), error.http_status());
}

bool is_site_limit(FailureKind kind)
{
    return kind == FailureKind::RateLimited || kind == FailureKind::BotCheck;
}

QString limited_for_good_error(const QString &last_error)
{
    return last_error.isEmpty() ? LIMITED_FOR_GOOD : LIMITED_FOR_GOOD + u"："_s + last_error;
}

FailureKind failure_of(TaskStatus status, const QString &error)
{
    switch (status) {
    case TaskStatus::Failed:
        return classify_failure(error);
    case TaskStatus::Cancelled:
        return FailureKind::Cancelled;
    case TaskStatus::Unsupported:
        return FailureKind::Unsupported;
    case TaskStatus::TooLong:
        return FailureKind::TooLong;
    default:
        return FailureKind::None;
    }
}

QString failure_reason(FailureKind kind, const QString &error)
{
    if (kind == FailureKind::None)
        return {};
    // The program's own text names the file's fault; yt-dlp's is the row's.
    if (kind == FailureKind::CookiesFileUnreadable && error.startsWith(COOKIES_FILE_UNREADABLE))
        return error.section(u'\n', 0, 0).trimmed();
    for (const FailureRule &r : failure_rules())
        if (r.kind == kind)
            return r.reason;
    return first_line_without_markers(error);
}

} // namespace zorvell

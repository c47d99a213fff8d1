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
    QString reason; // empty: that of the first row with one whose pattern the text matches,
                    // else the text's first line
};

QRegularExpression rule(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
}

// First match wins. The texts come from yt-dlp (Python and its HTTP errors), libcurl (the
// direct download) and the operating system, so each row lists the wordings of all three.
const QList<FailureRule> &failure_rules()
{
    static const QList<FailureRule> rules {
        { FailureKind::DiskFull,
            rule(u"No space left on device|not enough space on the disk|Errno 28\\b"_s),
            u"磁盘空间不足"_s },
        { FailureKind::RateLimited,
            rule(u"(?:HTTP Error |HTTP |returned error: )(?:429|412)\\b|Too Many Requests"
                 u"|Precondition Failed|\\brate[- ]limit"_s),
            {} },
        { FailureKind::BotCheck, rule(u"Sign in to confirm you['’]re not a bot"_s), {} },
        { FailureKind::NotFound,
            rule(u"(?:HTTP Error |HTTP |returned error: )(?:404|410)\\b|Video unavailable"
                 u"|video (?:has been|was) removed"_s),
            u"视频不存在或已删除"_s },
        { FailureKind::LoginRequired,
            rule(
                u"(?:HTTP Error |HTTP |returned error: )403\\b|Sign in to confirm|\\bsign[ -]?in\\b"
                u"|\\blog[ -]?in\\b|authenticat|Private video|members[ -]only"_s),
            u"需要登录或无权访问"_s },
        { FailureKind::Network,
            rule(u"name resolution|Name or service not known|getaddrinfo|resolve host"
                 u"|Connection refused|connect to server|Network is unreachable|timed out"
                 u"|Timeout was reached"_s),
            u"网络连接失败"_s },
        { FailureKind::Unsupported, rule(u"Unsupported URL|暂不被 .* 支持"_s), u"不支持的链接"_s },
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

    QString line;
    for (const QString &candidate : error.split(u'\n')) {
        line = candidate.trimmed();
        if (!line.isEmpty())
            break;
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
    const QList<FailureRule> &rules = failure_rules();
    for (const FailureRule &r : rules)
        if (r.kind == kind && !r.reason.isEmpty())
            return r.reason;
    // No text of its own: the reason of the first row with one that the text matches.
    for (const FailureRule &r : rules)
        if (!r.reason.isEmpty() && matches(r, error))
            return r.reason;
    return first_line_without_markers(error);
}

} // namespace zorvell

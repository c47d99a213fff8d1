#include "tasks/failure_reason.h"

#include "tasks/download_task.h"

#include <QRegularExpression>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

struct ReasonRule
{
    QRegularExpression pattern;
    QString reason;
};

QRegularExpression rule(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
}

// First match wins. The texts come from yt-dlp (Python and its HTTP errors), libcurl (the
// direct download) and the operating system, so each reason lists the wordings of all three.
const QList<ReasonRule> &reason_rules()
{
    static const QList<ReasonRule> rules {
        { rule(u"No space left on device|not enough space on the disk|Errno 28\\b"_s),
            u"磁盘空间不足"_s },
        { rule(u"(?:HTTP Error |HTTP |returned error: )(?:404|410)\\b|Video unavailable"
               u"|video (?:has been|was) removed"_s),
            u"视频不存在或已删除"_s },
        { rule(u"(?:HTTP Error |HTTP |returned error: )403\\b|Sign in to confirm|\\bsign[ -]?in\\b"
               u"|\\blog[ -]?in\\b|authenticat|Private video|members[ -]only"_s),
            u"需要登录或无权访问"_s },
        { rule(u"name resolution|Name or service not known|getaddrinfo|resolve host"
               u"|Connection refused|connect to server|Network is unreachable|timed out"
               u"|Timeout was reached"_s),
            u"网络连接失败"_s },
        { rule(u"Unsupported URL|暂不被 .* 支持"_s), u"不支持的链接"_s },
    };
    return rules;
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

QString failure_reason(const QString &status, const QString &error)
{
    if (status == STATUS_CANCELLED)
        return u"已停止"_s;
    if (status == STATUS_UNSUPPORTED)
        return u"不支持的链接"_s;
    if (status == STATUS_TOO_LONG)
        return u"时长超过限制"_s;
    if (status != STATUS_FAILED)
        return {};
    for (const ReasonRule &r : reason_rules()) {
        if (r.pattern.match(error).hasMatch())
            return r.reason;
    }
    return first_line_without_markers(error);
}

} // namespace zorvell

/*
 * Converts between speed display texts and bytes per second, with 1024-based units. Parsing first
 * strips terminal codes, then rewrites Chinese and binary unit spellings to one form that a single
 * pattern can match.
 */
#include "tasks/speed_text.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdio>

namespace zorvell {

QString clean_ansi_text(const QString &text)
{
    static const QRegularExpression escape(QStringLiteral("\\x{1b}\\[[0-9;]*[A-Za-z]"));
    static const QRegularExpression lost_escape(QStringLiteral("\\[[0-9;]*m"));
    // The counters parse a speed at every change of an active task: most texts have no escape.
    if (!text.contains(u'\x1b') && !text.contains(u'['))
        return text.trimmed();
    // Whole codes go first: the second pattern alone would take "[31m" and leave its ESC behind.
    // It matches just codes ending in m, so a text like "[1/3]" survives.
    QString out = text;
    out.remove(escape);
    out.remove(lost_escape);
    return out.trimmed();
}

double parse_speed_text(const QString &text)
{
    QString s = clean_ansi_text(text);
    if (s.isEmpty())
        return 0;
    // "800 字节/秒" becomes "800 B/s" and yields 800; "2.31MiB/s" becomes "2.31MB/s" and yields
    // 2422210.56.
    const std::pair<const char16_t *, const char16_t *> replacements[] = {
        { u"/秒", u"/s" },
        { u"／秒", u"/s" },
        { u"每秒", u"/s" },
        { u"sec", u"s" },
        { u"字节", u"B" },
        { u"KiB", u"KB" },
        { u"MiB", u"MB" },
        { u"GiB", u"GB" },
    };
    for (const auto &[from, to] : replacements)
        s.replace(QString::fromUtf16(from), QString::fromUtf16(to));
    // The trailing s is required, so a plain size is passed over: "10MB 2MB/s" gives 2097152.
    static const QRegularExpression speed(
        QStringLiteral("([0-9]+(?:\\.[0-9]+)?)\\s*([KMG]?B)\\s*/?s"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = speed.match(s);
    if (!m.hasMatch())
        return 0;
    const QString unit = m.captured(2).toUpper();
    const double factor = unit == QLatin1String("GB") ? 1073741824.0
        : unit == QLatin1String("MB")                 ? 1048576.0
        : unit == QLatin1String("KB")                 ? 1024.0
                                                      : 1.0;
    return m.captured(1).toDouble() * factor;
}

namespace {

// C's printf rounds an exact half to the even neighbour, as the display wants
// (QString::asprintf has its own rounding, half away from zero).
QString fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return QString::fromLatin1(buffer);
}

} // namespace

QString format_speed_bps(double value)
{
    // Written as a negation so that NaN, like a negative value, ends up as 0.
    if (!(value > 0))
        value = 0;
    if (value >= 1073741824.0)
        return fixed(value / 1073741824.0, 2) + QStringLiteral(" GB/秒");
    if (value >= 1048576.0)
        return fixed(value / 1048576.0, 2) + QStringLiteral(" MB/秒");
    // No decimals here: 2560 is 2.5 KB and shows as "2 KB/秒", while 3584 is 3.5 and shows as "4
    // KB/秒".
    if (value >= 1024.0)
        return fixed(value / 1024.0, 0) + QStringLiteral(" KB/秒");
    return fixed(value, 0) + QStringLiteral(" B/秒");
}

} // namespace zorvell

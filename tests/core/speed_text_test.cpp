/*
 * Checks the helpers that strip colour codes from speed text, read such text as bytes per second,
 * and format a number for display. Each test compares fixed inputs with expected results and
 * shares no state. A kilobyte is 1024 bytes both ways; text the parser can't read gives 0.
 */
#include "tasks/speed_text.h"

#include <gtest/gtest.h>

namespace zorvell {

TEST(SpeedText, CleanAnsi)
{
    EXPECT_EQ(clean_ansi_text(QStringLiteral("\x1b[0;94m42.0%\x1b[0m")), QStringLiteral("42.0%"));
    // Codes whose escape byte was already lost are removed as well.
    EXPECT_EQ(clean_ansi_text(QStringLiteral("[0;32m1.2MiB/s[0m")), QStringLiteral("1.2MiB/s"));
    EXPECT_EQ(clean_ansi_text(QString()), QString());
    EXPECT_EQ(clean_ansi_text(QStringLiteral("  3s \n")), QStringLiteral("3s"));
}

TEST(SpeedText, ParseTable)
{
    struct Case
    {
        const char16_t *text;
        double bytes;
    };
    const Case cases[] = {
        { u"12.3 kB/s", 12.3 * 1024 },
        { u"1.2MB/秒", 1.2 * 1048576 },
        { u"800 字节/秒", 800 },
        { u"1.00MiB/s", 1048576 },
        { u"512KiB/s", 512 * 1024 },
        { u"2GiB/sec", 2.0 * 1073741824 },
        { u"3 KB每秒", 3 * 1024 },
        { u"", 0 },
        { u"fast", 0 },
        { u"5 TB/s", 0 },
        { u"\x1b[0;32m1KiB/s\x1b[0m", 1024 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_DOUBLE_EQ(parse_speed_text(QString::fromUtf16(c.text)), c.bytes);
    }
}

TEST(SpeedText, FormatTable)
{
    struct Case
    {
        double value;
        const char16_t *text;
    };
    // Ties round to the even number, 2.5 to 2 and 3.5 to 4; 1048575 stays in KB though it rounds
    // to 1024.
    const Case cases[] = {
        { 0, u"0 B/秒" },
        { -5, u"0 B/秒" },
        { 1023.6, u"1024 B/秒" },
        { 2.5 * 1024, u"2 KB/秒" },
        { 3.5 * 1024, u"4 KB/秒" },
        { 1048576 + 524288, u"1.50 MB/秒" },
        { 1048575, u"1024 KB/秒" },
        { 1073741824.0 * 2, u"2.00 GB/秒" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(format_speed_bps(c.value), QString::fromUtf16(c.text));
    }
}

} // namespace zorvell

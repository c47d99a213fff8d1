// Bilibili's comment track as ASS subtitles: small tracks in tables, their output read back by a
// small ASS reader of the test's own, and the files checked by FFmpeg's subtitle decoder and
// drawn by libass.
#include "engine/danmaku_ass.h"
#include "qstring_printer.h"
#include "temp_dir.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// ---- A small ASS reader

struct Event
{
    // Unknown stays when the block holds neither a path nor a known alignment. summary() uses the
    // values as an index into its names, so both have to keep the same order.
    enum class Kind { Scroll, Top, Bottom, Unknown } kind = Kind::Unknown;
    qint64 start_cs = 0;
    qint64 end_cs = 0;
    int layer = 0;
    int x_from = 0, x_to = 0; // scrolling: the left edge's path
    int y = 0; // scrolling and top: the top edge; bottom: the bottom edge
    int font = 0; // pixels
    QString colour = u"FFFFFF"_s; // RRGGBB
    QString outline; // RRGGBB when the comment sets its own
    QString text; // after the one override block
};

struct Ass
{
    int width = 0, height = 0, style_font = 0;
    std::vector<Event> events;
    QStringList faults; // what a well-formed file of the converter never holds
};

// Works in whole hundredths, so comparisons are exact: 0:01:02.50 gives ((0 * 60 + 1) * 60 + 2) *
// 100 + 50 = 6250. Text in another form gives -1, which no valid time can give.
qint64 centiseconds(const QString &time)
{
    static const QRegularExpression form(u"^(\\d+):(\\d\\d):(\\d\\d)\\.(\\d\\d)$"_s);
    const QRegularExpressionMatch m = form.match(time);
    if (!m.hasMatch())
        return -1;
    return ((m.captured(1).toLongLong() * 60 + m.captured(2).toInt()) * 60 + m.captured(3).toInt())
        * 100
        + m.captured(4).toInt();
}

// &HBBGGRR& as RRGGBB.
QString rgb_of(const QString &ass)
{
    // Takes the six digits without &H and &. ASS writes blue first, so 00FFFF is turned into
    // FFFF00, yellow. Another length gives a question mark.
    return ass.size() == 6 ? ass.mid(4, 2) + ass.mid(2, 2) + ass.mid(0, 2) : u"?"_s;
}

// Reads the file from top to bottom in one pass. The size and style lines have to come before the
// dialogues, because a dialogue takes its default font and the centre for \pos from what was read
// so far. A dialogue that cannot be split is left out of the events, so it shows both as a fault
// and as a missing event.
Ass read_ass(const QByteArray &bytes)
{
    Ass ass;
    if (!bytes.startsWith("\xEF\xBB\xBF"))
        ass.faults << u"no byte-order mark"_s;
    // Skips three bytes even when the mark is missing, which is already noted as a fault. The
    // minimum keeps sliced() within a file shorter than that.
    const QString text = QString::fromUtf8(bytes.sliced(std::min<qsizetype>(3, bytes.size())));
    static const QRegularExpression move(u"^\\\\move\\((-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+)\\)"_s);
    static const QRegularExpression pos(u"^\\\\pos\\((-?\\d+),(-?\\d+)\\)"_s);
    static const QRegularExpression an(u"^\\\\an(\\d)"_s);
    static const QRegularExpression fs(u"^\\\\fs(\\d+)"_s);
    static const QRegularExpression colour(u"^\\\\(3?)c&H([0-9A-F]{6})&"_s);
    QString section;
    for (const QString &line : text.split(u'\n')) {
        if (line.startsWith(u'[')) {
            section = line;
        } else if (line.startsWith(u"PlayResX: ")) {
            ass.width = line.sliced(10).toInt();
        } else if (line.startsWith(u"PlayResY: ")) {
            ass.height = line.sliced(10).toInt();
        } else if (line.startsWith(u"Style: ")) {
            ass.style_font = line.split(u',').value(2).toInt();
        } else if (line.startsWith(u"Dialogue: ")) {
            if (section != u"[Events]")
                ass.faults << u"a dialogue outside [Events]"_s;
            const QStringList fields = line.sliced(10).split(u',');
            if (fields.size() < 10) {
                ass.faults << u"short dialogue: "_s + line;
                continue;
            }
            Event e;
            e.layer = fields[0].toInt();
            e.start_cs = centiseconds(fields[1]);
            e.end_cs = centiseconds(fields[2]);
            e.font = ass.style_font;
            // The text is the tenth field and may hold commas itself, which the split took apart:
            // a text "a,b" came as two fields and is joined again here.
            const QString body = fields.mid(9).join(u',');
            const qsizetype close = body.indexOf(u'}');
            if (!body.startsWith(u'{') || close < 0) {
                ass.faults << u"no override block: "_s + line;
                continue;
            }
            QString tags = body.sliced(1, close - 1);
            e.text = body.sliced(close + 1);
            // After the override block a brace or backslash could start another tag or an escape,
            // so the converter has to have replaced them.
            if (e.text.contains(u'{') || e.text.contains(u'}') || e.text.contains(u'\\'))
                ass.faults << u"override characters in the text: "_s + e.text;
            // Takes one tag from the front in each pass. From \an8\pos(960,0)\c&H00FFFF& it reads
            // the kind Top, then y 0, then the colour FFFF00. A tag that no pattern knows has to
            // end the loop, as nothing would be removed and it would never finish.
            while (!tags.isEmpty()) {
                QRegularExpressionMatch m;
                if ((m = move.match(tags)).hasMatch()) {
                    e.kind = Event::Kind::Scroll;
                    e.x_from = m.captured(1).toInt();
                    e.y = m.captured(2).toInt();
                    e.x_to = m.captured(3).toInt();
                    if (m.captured(4).toInt() != e.y)
                        ass.faults << u"a slanted path: "_s + line;
                } else if ((m = an.match(tags)).hasMatch()) {
                    // Alignment 8 is top centre and 2 is bottom centre, which also decides whether
                    // y is a top or a bottom edge. Another digit gives Unknown until a later \move
                    // makes it Scroll.
                    e.kind = m.captured(1) == u"8" ? Event::Kind::Top
                        : m.captured(1) == u"2"    ? Event::Kind::Bottom
                                                   : Event::Kind::Unknown;
                } else if ((m = pos.match(tags)).hasMatch()) {
                    e.y = m.captured(2).toInt();
                    if (m.captured(1).toInt() != ass.width / 2)
                        ass.faults << u"a fixed comment off the centre: "_s + line;
                } else if ((m = fs.match(tags)).hasMatch()) {
                    e.font = m.captured(1).toInt();
                } else if ((m = colour.match(tags)).hasMatch()) {
                    (m.captured(1).isEmpty() ? e.colour : e.outline) = rgb_of(m.captured(2));
                } else {
                    ass.faults << u"unknown tag: "_s + tags;
                    break;
                }
                tags.remove(0, m.capturedLength());
            }
            ass.events.push_back(e);
        }
    }
    return ass;
}

QString seconds_text(qint64 cs)
{
    // The hundredths are padded to two digits: 205 gives 2.05, where without padding it would read
    // 2.5.
    return u"%1.%2"_s.arg(cs / 100).arg(cs % 100, 2, 10, QChar(u'0'));
}

// One line per event: "start-end kind y=… colour[/outline] font text".
QStringList summary(const Ass &ass)
{
    QStringList lines;
    for (const Event &e : ass.events) {
        static const char16_t *const kinds[] = { u"scroll", u"top", u"bottom", u"?" };
        // One arg() call with all the values fills the places in a single pass, so a %1 within a
        // comment's text is left as it is.
        lines << u"%1-%2 %3 y%4 %5%6 %7 %8"_s.arg(seconds_text(e.start_cs), seconds_text(e.end_cs),
            QString::fromUtf16(kinds[int(e.kind)]), QString::number(e.y), e.colour,
            e.outline.isEmpty() ? QString() : u'/' + e.outline, QString::number(e.font), e.text);
    }
    return lines;
}

// ---- Tracks

QByteArray d(const char *p, const char *text)
{
    // The argument p holds the first four fields, time, kind, size and colour; the rest are the
    // same for every comment. The text goes in unescaped, so that a case can pass entities and
    // broken markup just as they would stand in a file.
    return "  <d p=\"" + QByteArray(p) + ",1702000000,0,a1b2c3d4,1300000000000000001,10\">" + text
        + "</d>\n";
}

QByteArray track(const QByteArrayList &comments)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<i>\n  <chatserver>chat.bilibili.com"
           "</chatserver>\n  <chatid>1</chatid>\n"
        + comments.join() + "</i>\n";
}

QByteArray sample_track()
{
    QFile file(QStringLiteral(ZORVELL_DANMAKU_SAMPLE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << ZORVELL_DANMAKU_SAMPLE;
    return file.readAll();
}

DanmakuAss converted(const QByteArray &xml, int height = 1080, int width = 0)
{
    // A width of 0 leaves the width to the converter, which makes 1920 of a height of 1080. On a
    // failure the caller goes on with an empty result, which then also fails read_ass() for lack
    // of a byte-order mark.
    DanmakuResult result = danmaku_to_ass(xml, height, width);
    if (const DanmakuFailure *failure = std::get_if<DanmakuFailure>(&result)) {
        ADD_FAILURE() << "failed: " << int(*failure);
        return {};
    }
    return std::get<DanmakuAss>(std::move(result));
}

// A busy track: every kind, size and length, many comments a second.
QByteArray busy_track(int count, double seconds)
{
    QByteArrayList comments;
    quint32 seed = 12345;
    auto next = [&seed](quint32 below) {
        seed = seed * 1103515245 + 12345;
        // The low bits of such a generator repeat after a few steps, the lowest after two, so they
        // are shifted out before the remainder is taken. The fixed seed makes the track
        // repeatable.
        return (seed >> 8) % below;
    };
    static const char *const texts[] = { "哈", "哈哈哈哈哈", "前方高能预警！！！", "awsl",
        "这个视频我已经看了十遍了，每次都有新发现", "233333", "{\\b1}加粗{\\b0}", "ok" };
    // The repeats are weights: of twelve entries seven scroll (1, 2, 3), three are fixed (4, 5)
    // and two (7, 8) have to be skipped.
    static const int kinds[] = { 1, 1, 1, 1, 1, 2, 3, 4, 5, 5, 7, 8 };
    static const int sizes[] = { 25, 25, 25, 18, 36 };
    for (int i = 0; i < count; ++i) {
        // Milliseconds are written as seconds with three decimals: 12345 becomes 12.345. The times
        // come unsorted, so the converter has to put them in order.
        const QByteArray p = QByteArray::number(next(quint32(seconds * 1000)) / 1000.0, 'f', 3)
            + ',' + QByteArray::number(kinds[next(std::size(kinds))]) + ','
            + QByteArray::number(sizes[next(std::size(sizes))]) + ','
            + QByteArray::number(next(2) ? 16777215 : next(16777216));
        comments << d(p.constData(), texts[next(std::size(texts))]);
    }
    return track(comments);
}

// ---- FFmpeg

struct ProgramRun
{
    bool ok = false;
    QByteArray output;
};

ProgramRun run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(-1);
    return { process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
        process.readAllStandardOutput() + process.readAllStandardError() };
}

} // namespace

struct ConversionCase
{
    const char *label;
    QByteArrayList comments;
    int height;
    QStringList expected; // summary() lines
};

// Each row goes through the converter and the reader and is compared as text. At height 1080 a
// size is doubled, so 25 gives 50 pixels, and lanes are 56 pixels apart; a comment of 72 pixels
// needs two of them, so the one after 112 stands at 224. Scrolling comments stay for 8 s and fixed
// ones for 4 s.
TEST(DanmakuAss, Conversions)
{
    // At height 720 the factor is 4/3 and a lane has 37 pixels: size 99 is held to 64 and gives 85
    // pixels, three lanes, from 148 to 259, while size 5 is raised to 12 and gives 16. In the case
    // of the freed lane, taking 一 as 50 pixels wide, it covers 1970 pixels in 8 s and after 0.2 s
    // has come in by 49, so the comment at 1.2 goes one lane down and the one at 1.5 finds the
    // first lane free.
    const ConversionCase cases[] = {
        { "one of each kind, positions from their edges",
            { d("1.5,1,25,16777215", "第一"), d("2,5,25,16776960", "顶部"),
                d("2.5,4,18,65280", "底部") },
            1080,
            { u"1.50-9.50 scroll y0 FFFFFF 50 第一"_s, u"2.00-6.00 top y0 FFFF00 50 顶部"_s,
                u"2.50-6.50 bottom y1080 00FF00 36 底部"_s } },
        { "types 2 and 3 scroll too", { d("1,2,25,16777215", "二"), d("1,3,25,16777215", "三") },
            1080,
            { u"1.00-9.00 scroll y0 FFFFFF 50 二"_s, u"1.00-9.00 scroll y56 FFFFFF 50 三"_s } },
        { "sorted by time, the earlier of equal times first",
            { d("3,1,25,16777215", "三"), d("1,1,25,16777215", "一"), d("2,1,25,16777215", "二"),
                d("1,5,25,16777215", "也是一") },
            1080,
            { u"1.00-9.00 scroll y0 FFFFFF 50 一"_s, u"1.00-5.00 top y0 FFFFFF 50 也是一"_s,
                u"2.00-10.00 scroll y0 FFFFFF 50 二"_s, u"3.00-11.00 scroll y0 FFFFFF 50 三"_s } },
        { "comments at once take the lanes below, a large one two of them",
            { d("1,1,25,16777215", "一"), d("1,1,25,16777215", "二"), d("1,1,36,16777215", "大"),
                d("1,1,18,16777215", "小") },
            1080,
            { u"1.00-9.00 scroll y0 FFFFFF 50 一"_s, u"1.00-9.00 scroll y56 FFFFFF 50 二"_s,
                u"1.00-9.00 scroll y112 FFFFFF 72 大"_s,
                u"1.00-9.00 scroll y224 FFFFFF 36 小"_s } },
        { "a lane is free once its comment has moved in",
            { d("1,1,25,16777215", "一"), d("1.2,1,25,16777215", "二"),
                d("1.5,1,25,16777215", "三") },
            1080,
            { u"1.00-9.00 scroll y0 FFFFFF 50 一"_s, u"1.20-9.20 scroll y56 FFFFFF 50 二"_s,
                u"1.50-9.50 scroll y0 FFFFFF 50 三"_s } },
        { "a long comment, faster, does not catch up with a short one",
            { d("0,1,25,16777215", "短"),
                d("1,1,25,16777215", "这是一条非常非常长的弹幕，它跑得比前面那条短弹幕快得多"),
                d("7,1,25,16777215", "这是一条非常非常长的弹幕，它跑得比前面那条短弹幕快得多") },
            1080,
            { u"0.00-8.00 scroll y0 FFFFFF 50 短"_s,
                u"1.00-9.00 scroll y56 FFFFFF 50 这是一条非常非常长的弹幕，它跑得比前面那条短弹幕快得多"_s,
                u"7.00-15.00 scroll y0 FFFFFF 50 这是一条非常非常长的弹幕，它跑得比前面那条短弹幕快得多"_s } },
        { "fixed comments stack from their edge and free their lane when gone",
            { d("0,5,25,16777215", "上一"), d("0,5,25,16777215", "上二"),
                d("0,4,25,16777215", "下一"), d("0,4,36,16777215", "下二"),
                d("4,5,25,16777215", "上三"), d("3.99,4,25,16777215", "下三") },
            1080,
            { u"0.00-4.00 top y0 FFFFFF 50 上一"_s, u"0.00-4.00 top y56 FFFFFF 50 上二"_s,
                u"0.00-4.00 bottom y1080 FFFFFF 50 下一"_s,
                u"0.00-4.00 bottom y1024 FFFFFF 72 下二"_s,
                u"3.99-7.99 bottom y912 FFFFFF 50 下三"_s, u"4.00-8.00 top y0 FFFFFF 50 上三"_s } },
        { "colours as RGB, dark ones (black, blue) outlined in white, unreadable ones white",
            { d("0,5,25,16711680", "红"), d("0,5,25,65280", "绿"), d("0,5,25,255", "蓝"),
                d("0,5,25,1193046", "混"), d("0,5,25,0", "黑"), d("0,5,25,16777216", "超"),
                d("0,5,25,red", "字") },
            1080,
            { u"0.00-4.00 top y0 FF0000 50 红"_s, u"0.00-4.00 top y56 00FF00 50 绿"_s,
                u"0.00-4.00 top y112 0000FF/FFFFFF 50 蓝"_s,
                u"0.00-4.00 top y168 123456/FFFFFF 50 混"_s,
                u"0.00-4.00 top y224 000000/FFFFFF 50 黑"_s, u"0.00-4.00 top y280 FFFFFF 50 超"_s,
                u"0.00-4.00 top y336 FFFFFF 50 字"_s } },
        { "sizes scale with the height, within the site's range",
            { d("0,5,25,16777215", "中"), d("0,5,18,16777215", "小"), d("0,5,36,16777215", "大"),
                d("0,5,99,16777215", "巨"), d("0,5,5,16777215", "微"), d("0,5,x,16777215", "默") },
            720,
            { u"0.00-4.00 top y0 FFFFFF 33 中"_s, u"0.00-4.00 top y37 FFFFFF 24 小"_s,
                u"0.00-4.00 top y74 FFFFFF 48 大"_s, u"0.00-4.00 top y148 FFFFFF 85 巨"_s,
                u"0.00-4.00 top y259 FFFFFF 16 微"_s, u"0.00-4.00 top y296 FFFFFF 33 默"_s } },
        { "override characters cannot inject tags",
            { d("0,5,25,16777215", "{\\pos(0,0)\\c&amp;H0000FF&amp;}x\\N{\\b1}"),
                d("1,5,25,16777215", "}{\\"), d("2,5,25,16777215", "Tom & Jerry") },
            1080,
            { u"0.00-4.00 top y0 FFFFFF 50 ｛＼pos(0,0)＼c&H0000FF&｝x＼N｛＼b1｝"_s,
                u"1.00-5.00 top y56 FFFFFF 50 ｝｛＼"_s,
                u"2.00-6.00 top y112 FFFFFF 50 Tom & Jerry"_s } },
        { "control characters and broken markup cleaned",
            { d("0,5,25,16777215",
                  "a\x01"
                  "b\x7f"
                  "c&#8;d&#x1F;e"),
                d("1,5,25,16777215", "  line&#10;break\ttab  "),
                d("2,5,25,16777215", "a<b>bold</b>c<br/>"), d("3,5,25,16777215", "<3 <= 5 & 6"),
                d("4,5,25,16777215", "&nbsp;&#xZZ;&#1114112;"), d("5,5,25,16777215", "\xC3("),
                d("6,5,25,16777215", "\xC2\x85x\xC2\x9F") },
            1080,
            { u"0.00-4.00 top y0 FFFFFF 50 abcde"_s,
                u"1.00-5.00 top y56 FFFFFF 50 line break tab"_s,
                u"2.00-6.00 top y112 FFFFFF 50 aboldc"_s,
                u"3.00-7.00 top y168 FFFFFF 50 <3 <= 5 & 6"_s,
                u"4.00-8.00 top y0 FFFFFF 50 &nbsp;&#xZZ;"_s,
                u"5.00-9.00 top y56 FFFFFF 50 \uFFFD("_s, u"6.00-10.00 top y112 FFFFFF 50 x"_s } },
        { "advanced, code, other kinds, empty texts and unreadable times skipped",
            { d("1,7,25,16777215", "[0,0,\"1-1\",4.5,\"高级\"]"),
                d("1,8,25,16777215", "function(){}"), d("1,6,25,16777215", "逆向"),
                d("1,9,25,16777215", "?"), d("1,1,25,16777215", ""),
                d("1,1,25,16777215", " \t&#10; "), d("x,1,25,16777215", "无时间"),
                d("nan,1,25,16777215", "非数"), d("inf,1,25,16777215", "无穷"),
                d("9999999,1,25,16777215", "太晚"), "  <d>无属性</d>\n", "  <d p=\"1\">短</d>\n",
                d("-2,1,25,16777215", "负数从零开始"), "  <other>别的</other>\n" },
            1080, { u"0.00-8.00 scroll y0 FFFFFF 50 负数从零开始"_s } },
    };
    for (const ConversionCase &c : cases) {
        SCOPED_TRACE(c.label);
        const DanmakuAss ass = converted(track(c.comments), c.height);
        const Ass read = read_ass(ass.text);
        EXPECT_EQ(read.faults, QStringList());
        EXPECT_EQ(summary(read), c.expected);
        EXPECT_EQ(ass.shown, c.expected.size());
        // Each d element has to end up in one of the three counts, while other elements count
        // nowhere. The last case has 14 entries, one of them such an element, so 13 have to be
        // counted: one shown and twelve not.
        EXPECT_EQ(ass.shown + ass.dropped + ass.skipped,
            c.comments.size()
                - std::count_if(c.comments.begin(), c.comments.end(),
                    [](const QByteArray &xml) { return xml.contains("<other>"); }));
    }
}

TEST(DanmakuAss, TheSiteSample)
{
    const DanmakuAss ass = converted(sample_track());
    const Ass read = read_ass(ass.text);
    EXPECT_EQ(read.faults, QStringList());
    // Taking a character as 50 pixels wide, the nine characters at 2.00 cover 2370 pixels in 8 s.
    // When the first comment leaves at 8.51 they would be 1928 pixels along, past the left edge at
    // 1920, and so would have caught up with it in lane 0; they go to 56. The six characters at
    // 3.20 are slower and start later, so they would be only 1473 along and can use lane 0.
    EXPECT_EQ(summary(read),
        QStringList({ u"0.51-8.51 scroll y0 FFFFFF 50 第一"_s,
            u"2.00-10.00 scroll y56 FFFFFF 50 时间不按顺序的一条"_s,
            u"3.20-11.20 scroll y0 FFFFFF 50 这段拍得真好"_s,
            u"3.25-11.25 scroll y112 FF0000 50 红色的弹幕"_s,
            u"5.00-9.00 top y0 FFFF00 50 顶部固定：前方高能"_s,
            u"6.13-10.13 bottom y1080 00FF00 36 底部小字"_s,
            u"7.00-15.00 scroll y0 FFFFFF 72 大号字 & 转义 <b>"_s }));
    EXPECT_EQ(ass.skipped, 2); // the advanced and the empty one
}

TEST(DanmakuAss, PictureSizes)
{
    struct Case
    {
        // The height comes first in the input, but the width comes first in the expected size
        // below.
        int height, width;
        int ass_width, ass_height, font;
    };
    // The font is 25 * height / 540, rounded: 480 gives 22. A portrait picture counts with the
    // height of a 16:9 picture of its width, 1080 * 9 / 16 = 607.5, which gives 28. A height of
    // 100000 is held to 8640, with the width following as 15360, and sides of 2 are raised to 72.
    const Case cases[] = {
        { 1080, 0, 1920, 1080, 50 },
        { 720, 1280, 1280, 720, 33 },
        { 0, 0, 1920, 1080, 50 }, // unknown: a full-HD picture
        { 480, 0, 853, 480, 22 },
        { 1920, 1080, 1080, 1920, 28 }, // portrait: the sizes of a 16:9 picture as wide
        { 100000, 0, 15360, 8640, 400 },
        { 2, 2, 72, 72, 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width);
        const Ass read
            = read_ass(converted(track({ d("1,1,25,16777215", "弹幕") }), c.height, c.width).text);
        EXPECT_EQ(read.faults, QStringList());
        EXPECT_EQ(read.width, c.ass_width);
        EXPECT_EQ(read.height, c.ass_height);
        EXPECT_EQ(read.style_font, c.font);
        ASSERT_EQ(read.events.size(), 1u);
        EXPECT_EQ(read.events[0].x_from, c.ass_width); // in from the right edge
        EXPECT_LT(read.events[0].x_to, 0); // out on the left
    }
}

TEST(DanmakuAss, UnreadableTracks)
{
    QByteArray cut = sample_track();
    cut.truncate(cut.indexOf("红色"));
    struct Case
    {
        const char *label;
        QByteArray xml;
        std::optional<DanmakuFailure> failure; // nullopt: a file without comments
    };
    // Blanks and a lone byte-order mark count as Empty, other input that is not a complete track
    // as Damaged, and a complete track without comments is a success with no events. The binary
    // case states its length, 7, because its first byte is zero and would end a plain string at
    // once.
    const Case cases[] = {
        { "no bytes", "", DanmakuFailure::Empty },
        { "blanks", " \r\n\t ", DanmakuFailure::Empty },
        { "a byte-order mark and a line break", "\xEF\xBB\xBF\n", DanmakuFailure::Empty },
        { "cut short", cut, DanmakuFailure::Damaged },
        { "not XML", "弹幕加载失败", DanmakuFailure::Damaged },
        { "binary", QByteArray("\x00\x01\xFF\xFE<i>", 7), DanmakuFailure::Damaged },
        { "another document", "<html><body><d p=\"1,1,25,0\">x</d></body></html>",
            DanmakuFailure::Damaged },
        { "two roots", "<i></i><i></i>", DanmakuFailure::Damaged },
        { "an element left open", "<i><d p=\"1,1,25,0\">x</i>", DanmakuFailure::Damaged },
        { "an empty track", "<?xml version=\"1.0\"?><i/>", std::nullopt },
        { "a track of other elements", "<i><chatid>1</chatid></i>", std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Calls the converter directly, because converted() would turn the expected failures into
        // test failures.
        const DanmakuResult result = danmaku_to_ass(c.xml, 1080);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<DanmakuFailure>(result));
            EXPECT_EQ(std::get<DanmakuFailure>(result), *c.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<DanmakuAss>(result));
            const Ass read = read_ass(std::get<DanmakuAss>(result).text);
            EXPECT_EQ(read.faults, QStringList());
            EXPECT_TRUE(read.events.empty());
        }
    }
}

// A busy track keeps every rule at once: time order, no two comments over each other, never
// more on screen than the limit, everything inside the picture.
TEST(DanmakuAss, BusyTrackKeepsItsLanes)
{
    // 3000 comments in 60 s are 50 a second, more than the lanes can take; the check for dropped
    // comments confirms that the limits were reached.
    constexpr int COUNT = 3000;
    const DanmakuAss ass = converted(busy_track(COUNT, 60), 720, 1280);
    const Ass read = read_ass(ass.text);
    EXPECT_EQ(read.faults, QStringList());
    EXPECT_EQ(ass.shown + ass.dropped + ass.skipped, COUNT);
    EXPECT_GT(ass.dropped, 0);
    ASSERT_EQ(qsizetype(read.events.size()), ass.shown);

    const std::vector<Event> &events = read.events;
    // The loops below rely on this order: the inner one stops at the first comment that starts
    // when the outer one has gone, and the last one looks back alone.
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end(),
        [](const Event &a, const Event &b) { return a.start_cs < b.start_cs; }));
    const double W = read.width;
    // The left edge of a scrolling comment at a time.
    auto x_at = [&](const Event &e, qint64 cs) {
        // The speed is constant: on a path from 1280 to -200 in 800 hundredths, the edge stands at
        // 1280 - 1480 * 400 / 800 = 540 halfway.
        return e.x_from
            + double(e.x_to - e.x_from) * double(cs - e.start_cs) / double(e.end_cs - e.start_cs);
    };
    auto band = [](const Event &e) {
        // With y 720 and font 33 a bottom comment covers 687 to 720, which makes it comparable
        // with the kinds placed by their top edge.
        const int top = e.kind == Event::Kind::Bottom ? e.y - e.font : e.y;
        return std::pair(top, top + e.font);
    };
    for (size_t i = 0; i < events.size(); ++i) {
        const Event &a = events[i];
        ASSERT_NE(a.kind, Event::Kind::Unknown);
        const auto [top, bottom] = band(a);
        EXPECT_GE(top, 0);
        EXPECT_LE(bottom, a.kind == Event::Kind::Scroll ? read.height * 3 / 4 : read.height);
        for (size_t j = i + 1; j < events.size() && events[j].start_cs < a.end_cs; ++j) {
            const Event &b = events[j];
            const auto [b_top, b_bottom] = band(b);
            // Comments of different kinds are allowed to share lines. The bands exclude their
            // lower end, so one from 0 to 37 and one starting at 37 do not meet.
            if (a.kind != b.kind || b_top >= bottom || top >= b_bottom)
                continue;
            SCOPED_TRACE(summary({ 0, 0, 0, { a, b }, {} }).join(u" | ").toStdString());
            // Fixed comments on the same lines are never on screen together.
            ASSERT_EQ(a.kind, Event::Kind::Scroll);
            // The earlier one is all in when the later one enters on the right (its right edge
            // is its left edge plus its width, -x_to), and the later one has not caught up
            // with it when it leaves on the left.
            EXPECT_LE(x_at(a, b.start_cs) - a.x_to, W + 1);
            // At its end the earlier comment's right edge has reached the left side, so the later
            // one may have come that far but not beyond. The pixel of tolerance here and above
            // allows for rounding in the file.
            EXPECT_GE(x_at(b, a.end_cs), -1.0);
        }
    }
    // Never more than the limit at once: count at every start.
    for (size_t i = 0; i < events.size(); ++i) {
        const qint64 now = events[i].start_cs;
        // The number on screen grows only at a start, so the peak falls on one of them. Events
        // after this one have not started yet, or start at the same time and are counted in their
        // own turn.
        const auto shown = std::count_if(events.begin(), events.begin() + qsizetype(i) + 1,
            [&](const Event &e) { return e.end_cs > now; });
        ASSERT_LE(shown, DANMAKU_MAX_SHOWN_AT_ONCE) << "at " << now;
    }
}

// FFmpeg's subtitle decoder reads every event of the files, and libass draws them.
TEST(DanmakuAss, FfmpegReadsAndDraws)
{
    const QString ffmpeg = QStandardPaths::findExecutable(u"ffmpeg"_s);
    ASSERT_FALSE(ffmpeg.isEmpty()) << "ffmpeg is needed (scripts/setup.sh)";
    TempDir dir;
    const struct
    {
        const char *name;
        DanmakuAss ass;
    } files[] = { { "sample", converted(sample_track()) },
        { "busy", converted(busy_track(2000, 30), 720, 1280) } };
    for (const auto &file : files) {
        SCOPED_TRACE(file.name);
        const QString path
            = dir.write(QString::fromLatin1(file.name) + u".danmaku.ass"_s, file.ass.text);
        const QString copy = dir.file(QString::fromLatin1(file.name) + u".copy.ass"_s);
        // Naming the ass encoder makes FFmpeg decode the events and write them anew instead of
        // copying them, so one it could not read would be absent from the count below.
        const ProgramRun decoded = run(ffmpeg,
            { u"-v"_s, u"error"_s, u"-i"_s, path, u"-map"_s, u"0"_s, u"-c:s"_s, u"ass"_s, copy });
        EXPECT_TRUE(decoded.ok) << decoded.output.toStdString();
        EXPECT_EQ(TempDir::read(copy).count("\nDialogue: "), file.ass.shown);

        QString filter_path = path;
        // A colon separates options within a filter, so C:/x has to become C\:/x. Backslashes turn
        // into slashes first, or the added one would be turned too.
        filter_path.replace(u'\\', u'/').replace(u":"_s, u"\\:"_s);
        // Two frames a second for 12 s give 24 pictures to draw on, enough to reach each comment
        // of the sample, whose last one starts at 7.00. The null output discards the pictures, so
        // the exit is what gets checked.
        const ProgramRun drawn = run(ffmpeg,
            { u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                u"color=black:size=320x180:rate=2:duration=12"_s, u"-vf"_s,
                u"subtitles=filename='"_s + filter_path + u"'"_s, u"-f"_s, u"null"_s, u"-"_s });
        EXPECT_TRUE(drawn.ok) << drawn.output.toStdString();
    }
}

} // namespace zorvell

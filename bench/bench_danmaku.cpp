// The danmaku converter on a generated track of 100,000 comments (a long, busy video): the time
// of each conversion, the size of the input and output, and the memory the conversion added at
// its peak (the resident peak is reset after the track is made, where the kernel allows it).
//
//   bench_danmaku [comments] [rounds]
#include "engine/danmaku_ass.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace zorvell;

namespace {

// A kB figure of /proc/self/status ("VmHWM:", "VmRSS:"); -1 where there is none.
long status_kb(const char *name)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Lets the resident peak start again from the present size (Linux 4.0 and later).
bool reset_peak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Comments spread over a video of `seconds`, of every kind, size and a range of lengths, in the
// site's order (by id, not by time).
QByteArray generated_track(int count, int seconds)
{
    static const char *const texts[] = { "哈哈哈哈哈", "前方高能", "awsl", "233333",
        "这个视频我已经看了十遍了，每次都有新发现", "泪目", "来了来了", "草", "打卡",
        "up主辛苦了！", "Tom &amp; Jerry &lt;3", "好耶" };
    static const int kinds[] = { 1, 1, 1, 1, 1, 1, 1, 4, 5, 5, 7 };
    static const int sizes[] = { 25, 25, 25, 25, 18, 36 };
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><chatserver>chat.bilibili.com"
                     "</chatserver><chatid>1</chatid><maxlimit>100000</maxlimit>\n";
    xml.reserve(qsizetype(count) * 130);
    quint32 seed = 2024;
    auto next = [&seed](quint32 below) {
        seed = seed * 1664525 + 1013904223;
        return (seed >> 8) % below;
    };
    char p[160];
    for (int i = 0; i < count; ++i) {
        const double time = next(quint32(seconds) * 1000) / 1000.0;
        const quint32 colour = next(4) == 0 ? next(0x1000000) : 0xFFFFFF;
        std::snprintf(p, sizeof p, "%.5f,%d,%d,%u,1702000000,0,%08x,%d,10", time,
            kinds[next(std::size(kinds))], sizes[next(std::size(sizes))], colour, next(1 << 30),
            1300000000 + i);
        xml += "<d p=\"";
        xml += p;
        xml += "\">";
        xml += texts[next(std::size(texts))];
        xml += "</d>\n";
    }
    xml += "</i>\n";
    return xml;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const QByteArray xml = generated_track(count, 3 * 3600);
    std::printf("track: %d comments, %.1f MB of XML\n", count, double(xml.size()) / 1e6);

    const long before_kb = status_kb("VmRSS:");
    const bool reset = reset_peak();
    std::vector<double> times;
    DanmakuAss last;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        DanmakuResult result = danmaku_to_ass(xml, 1080, 1920);
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!std::holds_alternative<DanmakuAss>(result)) {
            std::printf("failed: the track was taken for damaged\n");
            return 1;
        }
        last = std::get<DanmakuAss>(std::move(result));
    }
    const long peak_kb = status_kb("VmHWM:");
    std::sort(times.begin(), times.end());
    std::printf("conversion: best %.0f ms, median %.0f ms over %d rounds\n", times.front(),
        times[times.size() / 2], rounds);
    std::printf("comments: %d shown, %d dropped (lanes or the screen full), %d skipped; "
                "%.1f MB of ASS\n",
        last.shown, last.dropped, last.skipped, double(last.text.size()) / 1e6);
    if (reset && before_kb >= 0 && peak_kb >= 0)
        std::printf("memory: %.1f MB resident before, peak %.1f MB during the conversions "
                    "(+%.1f MB)\n",
            before_kb / 1024.0, peak_kb / 1024.0, (peak_kb - before_kb) / 1024.0);
    else
        std::printf("memory: peak %.1f MB for the whole run (the peak could not be reset)\n",
            peak_kb / 1024.0);
    return 0;
}

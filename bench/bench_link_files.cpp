// Speed and memory of the link intake: link extraction from a large text, and reading link list
// files (workbooks and CSV) compared with openpyxl's read-only mode on the same workbook.
//
// Usage: bench_link_files [rows]   (default 100000)
// Each file is read in a fresh child process of this program, so its peak RSS (VmHWM) belongs
// to that read alone. Times are given as wall clock and CPU time, since the machine may be busy.

#include "links/link_files.h"
#include "links/url_rules.h"
#include "links/xlsx_reader.h"
#include "temp_dir.h"
#include "xlsx_fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

using namespace zorvell;

using namespace Qt::StringLiterals;
namespace fx = xlsx_fixtures;

namespace {

double cpu_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long peak_rss_kb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

struct Timing
{
    double wall_ms = 0, cpu_ms = 0;
};

template <typename F> Timing timed(F &&f)
{
    QElapsedTimer wall;
    const double cpu = cpu_ms();
    wall.start();
    f();
    return { double(wall.nsecsElapsed()) / 1e6, cpu_ms() - cpu };
}

QString article(int i)
{
    return u"https://www.toutiao.com/article/%1/"_s.arg(7'200'000'000'000'000'000LL + i);
}
QString video(int i)
{
    return u"https://www.toutiao.com/video/%1/?channel=list&i=%2"_s
        .arg(7'300'000'000'000'000'000LL + i)
        .arg(i);
}

// Child mode: read one file and print "wall cpu pairs hwm", or with "--reader" walk the rows
// with the reader alone, keeping nothing.
int child(const QString &mode, const QString &path)
{
    qint64 count = 0;
    bool ok = true;
    ReadResult r; // freed after the clock stops: the caller keeps what it read
    const Timing t = timed([&] {
        if (mode == u"--reader") {
            XlsxReader reader(path);
            ok = reader.open();
            for (qsizetype i = 0; ok && i < reader.sheet_count(); ++i)
                ok = reader.read_sheet(i, [&count](const XlsxRow &) { ++count; });
        } else {
            r = read_urls_from_file(path);
            count = r.pairs.size();
            ok = !r.message.startsWith(u"读取失败"_s);
        }
    });
    std::printf("%.1f %.1f %lld %ld %d\n", t.wall_ms, t.cpu_ms, count, peak_rss_kb(), ok ? 1 : 0);
    return 0;
}

struct ChildResult
{
    Timing time;
    qint64 count = 0;
    long hwm_kb = 0;
    bool ok = false;
};

// On a shared machine one run also measures the neighbours: every reader, ours and openpyxl, is
// run this many times and its fastest run by CPU time counts.
constexpr int ROUNDS = 3;

ChildResult run_child(const QString &mode, const QString &path)
{
    ChildResult best;
    for (int round = 0; round < ROUNDS; ++round) {
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), { mode, path });
        p.waitForFinished(-1);
        const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
        if (f.size() < 5)
            return {};
        const ChildResult r { { f[0].toDouble(), f[1].toDouble() }, f[2].toLongLong(),
            f[3].toLong(), f[4] == "1" };
        if (round == 0 || r.time.cpu_ms < best.time.cpu_ms)
            best = r;
    }
    return best;
}

// openpyxl in read-only mode with stored values, timed inside Python (start-up excluded).
std::optional<Timing> run_openpyxl(const QString &path, qint64 *rows)
{
    const QString script = uR"(
import sys, time
import openpyxl
best = None
for _ in range(int(sys.argv[2])):
    w, c = time.perf_counter(), time.process_time()
    wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
    n = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            n += 1
    wb.close()
    run = (n, (time.perf_counter() - w) * 1e3, (time.process_time() - c) * 1e3)
    if best is None or run[2] < best[2]:
        best = run
print(*best)
)"_s;
    // Debian's interpreter, which carries python3-openpyxl, before any other on the PATH.
    const QString python
        = QFileInfo::exists(u"/usr/bin/python3"_s) ? u"/usr/bin/python3"_s : u"python3"_s;
    QProcess p;
    p.start(python, { u"-c"_s, script, path, QString::number(ROUNDS) });
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        std::printf("  openpyxl: not available (%s)\n",
            p.readAllStandardError().trimmed().right(200).constData());
        return std::nullopt;
    }
    const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
    if (f.size() < 3)
        return std::nullopt;
    *rows = f[0].toLongLong();
    return Timing { f[1].toDouble(), f[2].toDouble() };
}

// About 10 MB of mixed Chinese and English text holding 100,000 links.
void bench_extract()
{
    constexpr int LINKS = 100'000;
    constexpr qsizetype BYTES = 10 << 20;
    const QString sentence = u"说明文字，"_s;
    const QString words = u"Some words in between, (see above) and more words to pad the line. "_s;
    QString text;
    text.reserve(BYTES);
    qsizetype bytes = 0;
    for (int i = 0; i < LINKS; ++i) {
        const QString link = i % 3 == 0 ? article(i) : video(i);
        QString entry = link + (i % 7 == 0 ? u"。 "_s : u" "_s) + sentence;
        const qsizetype target = BYTES * (i + 1) / LINKS;
        const qsizetype used = bytes + entry.toUtf8().size() + 1;
        if (used < target)
            entry += words.repeated(int((target - used) / words.size() + 1)).left(target - used);
        entry += (i % 2 ? u'\n' : QChar(0x3000));
        bytes += entry.toUtf8().size();
        text += entry;
    }
    QStringList found;
    Timing best { 1e18, 1e18 };
    for (int round = 0; round < 3; ++round) {
        const Timing t = timed([&] { found = extract_urls_from_text(text); });
        if (t.wall_ms < best.wall_ms)
            best = t;
    }
    std::printf("(a) extract_urls_from_text: %.2f MB of text (UTF-8), %d links placed, %lld found\n"
                "    %.1f ms wall, %.1f ms CPU (best of 3)\n",
        bytes / 1048576.0, LINKS, qint64(found.size()), best.wall_ms, best.cpu_ms);

    // A paste of 10,000 links, one a line, as a user copies them out of a spreadsheet.
    QString paste;
    for (int i = 0; i < 10'000; ++i)
        paste += video(i) + u'\n';
    Timing paste_best { 1e18, 1e18 };
    for (int round = 0; round < 3; ++round) {
        const Timing t = timed([&] { found = extract_urls_from_text(paste); });
        if (t.cpu_ms < paste_best.cpu_ms)
            paste_best = t;
    }
    std::printf(
        "    paste of 10,000 links: %lld found, %.2f ms CPU (best of 3), %.2f us a link\n\n",
        qint64(found.size()), paste_best.cpu_ms, paste_best.cpu_ms * 1e3 / 10'000);
}

struct Files
{
    QString shared, inline_, csv, text;
};

// The same links four times: a workbook with shared strings, one with inline strings, a CSV and
// a text file with the two links of a row on one line.
Files write_files(const QString &folder, int rows)
{
    QList<fx::Row> sheet_rows { fx::Row { u"文章链接"_s, u"视频链接"_s } };
    QByteArray csv = "文章链接,视频链接\n";
    QByteArray text;
    for (int i = 0; i < rows; ++i) {
        sheet_rows.append(fx::Row { article(i), video(i) });
        csv += article(i).toUtf8() + ',' + video(i).toUtf8() + '\n';
        text += article(i).toUtf8() + ' ' + video(i).toUtf8() + '\n';
    }
    const Files files { folder + u"/links-shared.xlsx"_s, folder + u"/links-inline.xlsx"_s,
        folder + u"/links.csv"_s, folder + u"/links.txt"_s };
    for (const auto &[path, bytes] : { std::pair(files.csv, csv), std::pair(files.text, text) }) {
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(bytes);
    }
    fx::write_xlsx(files.shared, { { u"链接"_s, sheet_rows } });
    fx::write_xlsx(files.inline_, { { u"链接"_s, sheet_rows } }, true);
    return files;
}

void bench_files(int rows)
{
    TempDir dir;
    const Files written = write_files(dir.path(), rows);
    const QString &shared = written.shared;
    const QString &inline_ = written.inline_;

    std::printf("(b) %d rows of (source link, video link) plus a header row; each reader's "
                "fastest of %d runs by CPU time\n",
        rows, ROUNDS);
    std::printf("    %-44s %9s %10s %10s %12s %10s\n", "file", "size KiB", "wall ms", "CPU ms",
        "rows/s (CPU)", "VmHWM KiB");
    struct File
    {
        const char *label;
        QString path;
        qint64 pairs; // what a correct read returns
        ChildResult result {};
    } files[] = {
        { "xlsx, shared strings (libxlsxwriter)", shared, rows },
        { "xlsx, inline strings (constant_memory)", inline_, rows },
        { "csv", written.csv, rows },
        { "txt (two links a line)", written.text, 2 * qint64(rows) },
    };
    for (File &file : files) {
        const ChildResult r = file.result = run_child(u"--read"_s, file.path);
        std::printf("    %-44s %9lld %10.1f %10.1f %12.0f %10ld%s\n", file.label,
            QFileInfo(file.path).size() / 1024, r.time.wall_ms, r.time.cpu_ms,
            rows / (r.time.cpu_ms / 1e3), r.hwm_kb,
            r.ok && r.count == file.pairs ? "" : "  (unexpected result)");
    }
    ChildResult reader_alone[2];
    for (int i = 0; i < 2; ++i) {
        const ChildResult r = reader_alone[i] = run_child(u"--reader"_s, files[i].path);
        std::printf("    %-44s %9s %10.1f %10.1f %12.0f %10ld\n",
            (u"  XlsxReader alone, "_s + QString::fromUtf8(files[i].label).section(u',', 1))
                .toUtf8()
                .constData(),
            "", r.time.wall_ms, r.time.cpu_ms, r.count / (r.time.cpu_ms / 1e3), r.hwm_kb);
    }

    qint64 openpyxl_rows = 0;
    if (const auto py = run_openpyxl(shared, &openpyxl_rows)) {
        std::printf(
            "    openpyxl read-only, same shared-strings workbook: %lld rows, %.1f ms wall, "
            "%.1f ms CPU\n",
            openpyxl_rows, py->wall_ms, py->cpu_ms);
        // The goal: every path at least 20 times faster than openpyxl, by CPU time in this run.
        std::printf("    faster than openpyxl by CPU time (by wall clock), goal 20x:\n");
        for (const File &file : files) {
            const double ratio = py->cpu_ms / file.result.time.cpu_ms;
            std::printf("      read_urls_from_file, %-38s %5.1fx (%5.1fx)  %s\n", file.label, ratio,
                py->wall_ms / file.result.time.wall_ms, ratio >= 20 ? "met" : "NOT MET");
        }
        for (int i = 0; i < 2; ++i)
            std::printf("      XlsxReader alone, %-41s %5.1fx (%5.1fx)\n",
                QString::fromUtf8(files[i].label).section(u',', 1).trimmed().toUtf8().constData(),
                py->cpu_ms / reader_alone[i].time.cpu_ms,
                py->wall_ms / reader_alone[i].time.wall_ms);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && (args[1] == u"--read" || args[1] == u"--reader"))
        return child(args[1], args[2]);
    // Leaves the files in a folder, for profiling the readers.
    if (args.size() == 4 && args[1] == u"--write") {
        write_files(args[2], args[3].toInt());
        return 0;
    }

    const int rows = args.size() > 1 ? args[1].toInt() : 100'000;
    bench_extract();
    bench_files(rows);
    // Memory against rows: the reader alone should stay flat; the returned pairs grow.
    if (args.size() == 1) {
        bench_files(rows / 10);
        bench_files(rows * 3);
    }
    return 0;
}

// Direct download of a 512 MB file over loopback against `curl -o` of the same file in the
// same run. Prints both throughputs, their ratio (goal: at least 0.9) and the peak resident
// memory, which stays flat because the transfer streams to disk.

#include "engine/baidu_direct.h"
#include "http_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace zorvell;

using namespace Qt::StringLiterals;

namespace {

// Each round fetches the same loopback URL twice, first through a curl child process and then
// through direct_download_file inside this process, and deletes either copy once its size has been
// checked. The faster of the two rounds counts for each side, so a cold first pass does not decide
// the ratio. The random source file has to be complete before the server hands it out. A failed
// step ends the run with exit code 1, while a missed goal only shows in the printed ratio.
constexpr qint64 FILE_BYTES = 512LL * 1024 * 1024;

// Random content, so nothing along the way can take a short cut on zeros.
bool write_random_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<quint64> block(4 * 1024 * 1024 / sizeof(quint64));
    // The xorshift steps below need a nonzero start, since zero would stay zero for ever. The
    // state carries on from block to block, so the 4 MB blocks differ from each other.
    quint64 state = 0x9E3779B97F4A7C15ULL;
    for (qint64 written = 0; written < FILE_BYTES;) {
        for (quint64 &word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // Cuts the last write to what is left. The present size is exactly 128 blocks of 4 MB, so
        // this matters only if FILE_BYTES stops being a multiple of the block.
        const qint64 n = std::min<qint64>(FILE_BYTES - written, qint64(block.size() * 8));
        if (f.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        written += n;
    }
    return true;
}

QByteArray status_field(const char *name)
{
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed();
    }
    return "?";
}

// MB here means 1048576 bytes. Times under 1 ms count as 1 ms, which avoids dividing by zero; 512
// MB in 256 ms gives 2000 MB/s.
double mb_per_second(qint64 bytes, qint64 ms)
{
    return double(bytes) / 1048576.0 / (double(std::max<qint64>(ms, 1)) / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work(QDir::tempPath() + u"/zorvell-bench-direct-XXXXXX"_s);
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(QDir::tempPath()));
        return 1;
    }
    const QString source = work.filePath(u"source.bin"_s);
    std::printf("writing %lld MB of random data ...\n", FILE_BYTES / 1048576);
    if (!write_random_file(source)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }

    LoopbackHttpServer server;
    server.serve_file("/media/big.mp4", source, "video/mp4");
    const QString url = server.url("/media/big.mp4");
    // VmHWM is a high-water mark that already includes writing the source file, so only growth
    // beyond that shows up in the second reading.
    const QByteArray rss_before = status_field("VmHWM:");

    UiQueue queue;
    const TaskReporter reporter { &queue, 1, 0 };
    qint64 best_ours = -1, best_curl = -1;
    for (int round = 1; round <= 2; ++round) {
        const QString curl_target = work.filePath(u"curl.bin"_s);
        QElapsedTimer timer;
        timer.start();
        QProcess curl;
        curl.start(u"curl"_s, { u"-sS"_s, u"-o"_s, curl_target, url });
        if (!curl.waitForFinished(300000) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
            return 1;
        }
        // This includes starting the curl process, a cost that the in-process download does not
        // have.
        const qint64 curl_ms = timer.elapsed();
        if (QFileInfo(curl_target).size() != FILE_BYTES)
            return 1;
        QFile::remove(curl_target);

        timer.restart();
        QString dest;
        try {
            dest = direct_download_file(url, work.filePath(u"out"_s), u"big"_s, reporter, {});
        } catch (const std::exception &e) {
            std::fprintf(stderr, "direct download failed: %s\n", e.what());
            return 1;
        }
        const qint64 ours_ms = timer.elapsed();
        int messages = 0;
        // Emptied after the time is taken, so counting the messages costs the download nothing and
        // the next round starts with an empty queue.
        while (queue.try_get())
            ++messages;
        if (QFileInfo(dest).size() != FILE_BYTES)
            return 1;
        QFile::remove(dest);

        std::printf("round %d: curl -o %7.1f MB/s   direct_download_file %7.1f MB/s   (%d "
                    "progress messages)\n",
            round, mb_per_second(FILE_BYTES, curl_ms), mb_per_second(FILE_BYTES, ours_ms),
            messages);
        best_curl = best_curl < 0 ? curl_ms : std::min(best_curl, curl_ms);
        best_ours = best_ours < 0 ? ours_ms : std::min(best_ours, ours_ms);
    }

    // Both rates cover the same bytes, so the ratio equals best_curl / best_ours: 400 ms against
    // 500 ms gives 1280 and 1024 MB/s, a ratio of 0.80.
    const double curl_rate = mb_per_second(FILE_BYTES, best_curl);
    const double ours_rate = mb_per_second(FILE_BYTES, best_ours);
    std::printf("best: curl -o %.1f MB/s, direct_download_file %.1f MB/s, ratio %.2f (goal >= "
                "0.90)\n",
        curl_rate, ours_rate, ours_rate / curl_rate);
    std::printf("peak RSS (VmHWM): %s before the downloads, %s after\n", rss_before.constData(),
        status_field("VmHWM:").constData());
    QFile::remove(source);
    return 0;
}

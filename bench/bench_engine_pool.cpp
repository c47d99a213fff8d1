// Wall time of 20 small downloads through the worker pool (4 workers, real yt-dlp) against
// running the same yt-dlp command lines directly, four at a time. Goal: ratio <= 1.1.

#include "engine/download_engine.h"
#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "media_fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int FILES = 20;
constexpr int CONCURRENCY = 4;

QString media_url(const LoopbackHttpServer &server, int i)
{
    return server.url("/media/clip" + QByteArray::number(i) + ".mp4");
}

// Seconds until every task has ended; -1 when a task failed or the time ran out.
double run_pool(const LoopbackHttpServer &server, const QString &out_dir)
{
    auto queue = std::make_shared<UiQueue>();
    DownloadEngine engine(queue, ytdlp_engine_factory());
    engine.set_config_snapshot({ { u"output_dir"_s, out_dir } });
    QElapsedTimer clock;
    clock.start();
    engine.start(CONCURRENCY);
    for (int i = 1; i <= FILES; ++i)
        engine.enqueue(DownloadTask(i, media_url(server, i)));
    int done = 0;
    bool failed = false;
    while (done < FILES && clock.elapsed() < 300000) {
        while (auto m = queue->try_get()) {
            if (m->kind == UiMessageKind::EngineMissing) {
                std::fprintf(stderr, "yt-dlp is missing\n");
                return -1;
            }
            const QString status = patch_value(m->patch, u"status"_s);
            if (status == u"已完成"_s) {
                ++done;
            } else if (TERMINAL_TASK_STATUSES.contains(status_from_text(status))) {
                ++done;
                failed = true;
                std::fprintf(stderr, "task %lld: %s\n", static_cast<long long>(m->task_id),
                    qPrintable(patch_value(m->patch, u"error"_s)));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = clock.elapsed() / 1000.0;
    engine.stop();
    while (engine.live_workers() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return failed || done < FILES ? -1 : seconds;
}

double run_direct(const LoopbackHttpServer &server, const QString &out_dir)
{
    const QString program = find_ytdlp_exe(app_dir());
    const QString ffmpeg = find_ffmpeg_exe();
    std::atomic_int next { 1 };
    std::atomic_bool failed { false };
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < CONCURRENCY; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i <= FILES; i = next++) {
                MediaOptions options;
                options.output_dir = out_dir;
                options.ffmpeg_location = ffmpeg;
                QProcess p;
                p.start(program, YtDlpEngine::download_arguments(media_url(server, i), options));
                if (!p.waitForFinished(120000) || p.exitCode() != 0)
                    failed = true;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    return failed ? -1 : clock.elapsed() / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (find_ytdlp_exe(app_dir()).isEmpty()) {
        std::fprintf(stderr, "yt-dlp is not installed\n");
        return 1;
    }
    const QString clip = fixture_mp4(2);
    if (clip.isEmpty())
        return 1;
    LoopbackHttpServer server;
    for (int i = 1; i <= FILES; ++i)
        server.serve_file("/media/clip" + QByteArray::number(i) + ".mp4", clip, "video/mp4");

    // One untimed run of each warms the disk cache and the Python byte code.
    QTemporaryDir work;
    const auto fresh_dir = [&](const QString &name) {
        static int round = 0;
        const QString dir = QDir(work.path()).filePath(name + QString::number(++round));
        QDir().mkpath(dir);
        return dir;
    };
    run_direct(server, fresh_dir(u"warm-direct"_s));
    run_pool(server, fresh_dir(u"warm-pool"_s));

    double best_direct = 1e9, best_pool = 1e9;
    for (int round = 1; round <= 2; ++round) {
        const double direct = run_direct(server, fresh_dir(u"direct"_s));
        const double pool = run_pool(server, fresh_dir(u"pool"_s));
        if (direct < 0 || pool < 0) {
            std::fprintf(stderr, "a download failed\n");
            return 1;
        }
        std::printf("round %d: direct %.2f s, pool %.2f s\n", round, direct, pool);
        best_direct = std::min(best_direct, direct);
        best_pool = std::min(best_pool, pool);
    }
    std::printf("%d files, %d at a time\n", FILES, CONCURRENCY);
    std::printf("yt-dlp directly:  %.2f s\n", best_direct);
    std::printf("worker pool:      %.2f s\n", best_pool);
    std::printf("ratio pool/direct: %.3f (goal <= 1.1)\n", best_pool / best_direct);
    return 0;
}

// 20 small downloads, 4 at a time, through the worker pool with a resident yt-dlp per worker,
// against bare yt-dlp commands run four at a time; each with and without the duration limit
// (which costs the commands a probe run per clip). Prints wall time and CPU seconds per task.

#include "engine/download_engine.h"
#include "engine/executables.h"
#include "engine/resident_engine.h"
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

#include <sys/resource.h>

using namespace zorvell;

using namespace Qt::StringLiterals;

namespace {

// The same set of clips goes through two routes that report the same Figures. run_pool queues
// tasks on a DownloadEngine and polls its UiQueue for final statuses, while run_direct lets
// threads start one yt-dlp process per command. CPU time is the difference between two cpu_seconds
// readings, so child processes must have been reaped before the second one. After a warm-up, main
// compares the routes without and then with the duration limit, and checks for failed runs before
// it divides.
constexpr int FILES = 20;
constexpr int WORKERS = 4;

// The numbers run from 1 to FILES and must match the paths that main registers with the server.
QString media_url(const LoopbackHttpServer &server, int i)
{
    return server.url("/media/clip" + QByteArray::number(i) + ".mp4");
}

// CPU seconds of this program and of its ended (waited-for) children so far.
double cpu_seconds()
{
    double total = 0;
    for (const int who : { RUSAGE_SELF, RUSAGE_CHILDREN }) {
        rusage usage {};
        getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// The defaults stand for failure: returning {} leaves wall at -1, which main tests before using
// either figure.
struct Figures
{
    double wall = -1; // seconds; -1 when a download failed
    double cpu = 0; // seconds for all FILES tasks
};

Figures run_pool(const LoopbackHttpServer &server, const QString &out_dir, bool duration_limit)
{
    auto queue = std::make_shared<UiQueue>();
    const double cpu_before = cpu_seconds();
    QElapsedTimer clock;
    clock.start();
    int done = 0;
    bool failed = false;
    {
        DownloadEngine engine(queue, resident_engine_factory([](const QString &text) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }));
        // Set before the workers start and before anything is queued, so no task can begin without
        // its output folder and limit.
        engine.set_config_snapshot(
            RunConfig { .output_dir = out_dir, .enable_duration_limit = duration_limit });
        engine.start(WORKERS);
        for (int i = 1; i <= FILES; ++i)
            engine.enqueue(DownloadTask(i, media_url(server, i)));
        // Gives up after five minutes; done is then still below FILES and the run is reported as
        // failed.
        while (done < FILES && clock.elapsed() < 300000) {
            while (auto m = queue->try_get()) {
                if (m->kind == UiMessageKind::EngineMissing) {
                    std::fprintf(stderr, "yt-dlp is missing\n");
                    return {};
                }
                // Reports without a status match neither branch and are just drained. A final
                // status other than Done still counts towards done, so the loop ends promptly
                // instead of waiting for the time limit, but it spoils the whole run.
                const std::optional<TaskStatus> status = m->report.status;
                if (status == TaskStatus::Done) {
                    ++done;
                } else if (status && TERMINAL_TASK_STATUSES.contains(*status)) {
                    ++done;
                    failed = true;
                    std::fprintf(stderr, "task %lld: %s\n", static_cast<long long>(m->task_id),
                        qPrintable(m->report.error.value_or(QString())));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        engine.stop();
        // The workers' resident processes end with them; their CPU time counts once reaped.
        while (engine.live_workers() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read after the engine's scope has closed, so the wall time includes stopping the workers,
    // just as run_direct includes the end of its processes.
    const double wall = clock.elapsed() / 1000.0;
    if (failed || done < FILES)
        return {};
    return { wall, cpu_seconds() - cpu_before };
}

Figures run_direct(const LoopbackHttpServer &server, const QString &out_dir, bool duration_limit)
{
    const QString program = find_ytdlp_exe(app_dir());
    const QString ffmpeg = find_ffmpeg_exe();
    // Hands out each clip number once across the threads. With 20 files and 4 threads, the numbers
    // 21 to 24 are what end the threads.
    std::atomic_int next { 1 };
    // One failed command does not stop the others; it makes the figures of the whole run void at
    // the end.
    std::atomic_bool failed { false };
    const double cpu_before = cpu_seconds();
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < WORKERS; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i <= FILES; i = next++) {
                MediaOptions options;
                options.output_dir = out_dir;
                options.ffmpeg_location = ffmpeg;
                const QString url = media_url(server, i);
                QList<QStringList> runs;
                // The probe is a process of its own that runs before the download, so the limit
                // turns 20 commands into 40.
                if (duration_limit)
                    runs << YtDlpEngine::probe_arguments(url, options);
                runs << YtDlpEngine::download_arguments(url, options);
                for (const QStringList &arguments : runs) {
                    QProcess p;
                    p.start(program, arguments);
                    // Blocks this thread until the command ends, which keeps at most WORKERS
                    // commands running and needs no event loop. It also reaps the child, so its
                    // CPU time appears under RUSAGE_CHILDREN.
                    if (!p.waitForFinished(120000) || p.exitCode() != 0)
                        failed = true;
                }
            }
        });
    }
    // The threads hold references to this function's locals, so they must all end before it
    // returns.
    for (auto &t : threads)
        t.join();
    if (failed)
        return {};
    return { clock.elapsed() / 1000.0, cpu_seconds() - cpu_before };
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
    // One clip is served under 20 paths, which gives each task a URL of its own.
    for (int i = 1; i <= FILES; ++i)
        server.serve_file("/media/clip" + QByteArray::number(i) + ".mp4", clip, "video/mp4");

    QTemporaryDir work;
    // The counter keeps rising over all calls, giving warm1, direct2, pool3, direct4 and pool5.
    // With a new folder each time, yt-dlp cannot find an earlier run's file and skip the download.
    const auto fresh_dir = [&](const QString &name) {
        static int round = 0;
        const QString dir = QDir(work.path()).filePath(name + QString::number(++round));
        QDir().mkpath(dir);
        return dir;
    };
    // One untimed run warms the disk cache and the Python byte code.
    run_pool(server, fresh_dir(u"warm"_s), false);

    std::printf("%d files, %d at a time\n", FILES, WORKERS);
    bool ok = true;
    for (const bool limit : { false, true }) {
        const Figures direct = run_direct(server, fresh_dir(u"direct"_s), limit);
        const Figures pool = run_pool(server, fresh_dir(u"pool"_s), limit);
        if (direct.wall < 0 || pool.wall < 0) {
            std::fprintf(stderr, "a download failed\n");
            return 1;
        }
        // Below 1 means the pool was faster. 3 s against 12 s gives 0.25, which meets the goal of
        // 0.3 without the limit but misses the 0.2 set with it.
        const double ratio = pool.wall / direct.wall;
        const double goal = limit ? 0.2 : 0.3;
        const double per_task = pool.cpu / FILES;
        std::printf("duration limit %s:\n", limit ? "on" : "off");
        std::printf("  yt-dlp commands:     %6.2f s wall, %.2f s CPU per task\n", direct.wall,
            direct.cpu / FILES);
        std::printf("  resident pool:       %6.2f s wall, %.2f s CPU per task (goal <= 0.2)\n",
            pool.wall, per_task);
        std::printf("  ratio pool/commands: %.3f (goal <= %.1f)\n", ratio, goal);
        // Both goals must hold in both passes for ok to stay true. A miss changes only the closing
        // line; the exit code remains 0, as 1 is kept for runs that could not be measured.
        ok &= ratio <= goal && per_task <= 0.2;
    }
    std::printf("%s\n", ok ? "all goals met" : "some goals missed");
    return 0;
}

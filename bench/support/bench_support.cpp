/*
 * Gives the benches a scratch home, saved task lists and a measure of how long an event loop
 * stands still. StallMeter runs a 1 ms timer and takes the widest gap between two ticks as the
 * stall, together with the CPU time, core wait and machine steal over that same gap. Each tick
 * also beats GapStackSampler, whose thread can signal the stalled thread to print its stack while
 * the gap is still open. BenchHome must be built before the application object, since it sets
 * environment variables that Qt reads at start-up.
 */
#include "bench_support.h"

#include "tasks/download_task.h"
#include "tasks/state_store.h"
#include "tasks/task_list_writer.h"
#include "tasks/text_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace zorvell {

namespace {

qint64 clock_ns(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 thread_cpu_ns()
{
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

// Time this thread has spent ready to run but waiting for a core (Linux scheduler statistics).
qint64 thread_runqueue_wait_ns()
{
    // thread-self is the calling thread, so this has to run on the thread being measured. Without
    // the file the result is 0 and the differences come out as 0.
    FILE *f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f)
        return 0;
    long long on_cpu = 0, waiting = 0;
    const int read = std::fscanf(f, "%lld %lld", &on_cpu, &waiting);
    std::fclose(f);
    return read == 2 ? waiting : 0;
}

// Runs as a signal handler on the interrupted thread, so the frames show where that thread is
// standing.
void print_own_stack(int)
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    char head[64];
    const int length = std::snprintf(head, sizeof head, "STACK|%.3f\n", monotonic_seconds());
    // backtrace_symbols_fd writes straight to the descriptor; backtrace_symbols would call malloc,
    // which the interrupted code may itself be inside.
    if (write(STDERR_FILENO, head, size_t(length)) == length)
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

} // namespace

GapStackSampler::GapStackSampler()
{
    // Threshold in ms for a gap worth sampling. Unset, zero or not a number means no handler and
    // no thread.
    const int after_ms = qEnvironmentVariableIntValue("ZORVELL_BENCH_STACKS");
    if (after_ms <= 0)
        return;
    void *warm[1];
    backtrace(warm, 1); // loads the unwinder now, not inside the signal handler
    signal(SIGUSR2, print_own_stack);
    // pthread_self is evaluated here, in the constructing thread, so the sampler must be built on
    // the thread it is to watch. The jthread asks for a stop and joins when destroyed.
    watch_ = std::jthread([this, after_ms, gui = pthread_self()](const std::stop_token &stop) {
        double sampled = 0;
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            const double now = monotonic_seconds(), beat = last_beat_.load();
            // Nothing is sampled before the first beat. With a threshold of 30, signals start once
            // the last beat is over 30 ms old and repeat more than 8 ms apart while the gap lasts.
            if (beat > 0 && now - beat > after_ms / 1e3 && now - sampled > 0.008) {
                sampled = now;
                pthread_kill(gui, SIGUSR2);
            }
        }
    });
}

void GapStackSampler::beat()
{
    last_beat_ = monotonic_seconds();
}

// A running total over the machine's cores, so callers take differences, and over a gap these can
// exceed its length. At 100 ticks per second, 250 ticks are 2500 ms.
double machine_steal_ms()
{
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f)
        return 0;
    // cpu user nice system idle iowait irq softirq steal (in clock ticks)
    unsigned long long v[8] {};
    const int read = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::fclose(f);
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    return read == 8 && ticks_per_second > 0 ? v[7] * 1000.0 / double(ticks_per_second) : 0;
}

BenchHome::BenchHome()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QDir().mkpath(home_.file(QStringLiteral("Downloads")));
    qputenv("HOME", home_.path().toLocal8Bit());
}

void seed_task_list(const QString &path, int count)
{
    const QString statuses[]
        = { STATUS_DOWNLOADING, STATUS_WAITING, STATUS_RESUMABLE, STATUS_PROCESSING };
    TaskListSnapshot snapshot;
    snapshot.full = true;
    // The ids run from 1 to count, so this is the first free one.
    snapshot.next_task_id = count + 1;
    for (int id = 1; id <= count; ++id) {
        DownloadTask task(id, QStringLiteral("https://www.youtube.com/watch?v=dQw4w9W%1").arg(id));
        task.src_url = QStringLiteral("https://www.toutiao.com/article/73%1/").arg(id);
        task.kind = QStringLiteral("YouTube");
        task.set_title(QStringLiteral("测试视频标题 %1：一段较长的说明文字").arg(id));
        // The remainder spreads the four statuses evenly: id 1 is waiting, id 4 downloading.
        task.status = status_from_text(statuses[id % 4]);
        task.set_progress(QStringLiteral("%1.%2%").arg(id % 100).arg(id % 10));
        task.speed = QStringLiteral("2.31MiB/s");
        task.eta = QStringLiteral("00:42");
        task.set_filename(QStringLiteral("/home/user/Downloads/测试视频标题 %1.mp4").arg(id));
        snapshot.tasks.push_back(persisted_task(task));
    }
    TaskStateManager(path).save_text(task_list_bytes(snapshot));
}

// True means this process was started only to seed and has done so; the caller should then exit.
// It builds its own QCoreApplication, so call it before creating another.
bool run_as_seeder(int argc, char **argv, int count)
{
    if (argc != 3 || std::strcmp(argv[1], "--seed") != 0)
        return false;
    QCoreApplication seeder(argc, argv);
    seed_task_list(QString::fromLocal8Bit(argv[2]), count);
    return true;
}

// Starts this same program with --seed and waits for it, which keeps the memory used for building
// the list out of the measured process.
void seed_in_own_process(const QString &path)
{
    QProcess::execute(QCoreApplication::applicationFilePath(), { QStringLiteral("--seed"), path });
}

StallMeter::StallMeter()
{
    timer_.setObjectName(QStringLiteral("stall_probe"));
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    connect(&timer_, &QTimer::timeout, this, [this] {
        const qint64 now = clock_.nsecsElapsed();
        const qint64 cpu = thread_cpu_ns();
        const qint64 waiting = thread_runqueue_wait_ns();
        const double steal = machine_steal_ms();
        stacks_.beat();
        // The other figures belong to the longest gap; they are not maxima of their own. A 40 ms
        // gap with 5 ms of CPU time was mostly not spent computing.
        if (now - last_ > longest_) {
            longest_ = now - last_;
            longest_cpu_ = cpu - last_cpu_;
            longest_waiting_ = waiting - last_waiting_;
            longest_end_s_ = monotonic_seconds();
            longest_stolen_ = steal - last_steal_;
        }
        last_ = now;
        last_cpu_ = cpu;
        last_waiting_ = waiting;
        last_steal_ = steal;
    });
}

void StallMeter::start()
{
    longest_ = 0;
    longest_cpu_ = 0;
    longest_waiting_ = 0;
    longest_stolen_ = 0;
    clock_.start();
    // clock_ restarts at 0, so the first gap runs from start() to the first tick.
    last_ = 0;
    last_cpu_ = thread_cpu_ns();
    last_waiting_ = thread_runqueue_wait_ns();
    last_steal_ = machine_steal_ms();
    timer_.start();
}

// Only a tick closes a gap, so the time since the last tick is not counted.
double StallMeter::stop_ms()
{
    timer_.stop();
    stacks_.pause();
    return longest_ / 1e6;
}

// Uses the clock of the STACK lines, so stacks can be matched to the gap by time.
void StallMeter::print_longest_gap(const char *name) const
{
    std::fprintf(
        stderr, "GAP|%s|%.6f|%.6f\n", name, longest_end_s_ - longest_ / 1e9, longest_end_s_);
}

// Has no normal return: the exception from progress is the way out, noticed within about 50 ms.
MediaInfo IdleEngine::download(
    const QString &, const MediaOptions &, const ProgressCallback &progress)
{
    ProgressReport report;
    report.state = ProgressReport::State::Other;
    for (;;) {
        progress(report); // throws once the run is stopped
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace zorvell

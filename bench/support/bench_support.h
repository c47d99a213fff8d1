#pragma once

#include "engine/media_engine.h"
#include "temp_dir.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <thread>

namespace zorvell {

// A window bench's surroundings, made before its QApplication: the offscreen platform unless
// another is asked for, and a home folder of its own (with Downloads) for the output folder.
class BenchHome
{
public:
    BenchHome();

private:
    TempDir home_;
};

// A task list as a long run leaves it: count unfinished tasks with titles, files and progress.
void seed_task_list(const QString &path, int count);

// The seeding runs in a process of its own, so that its memory does not count as the peak.
// Called first in main: in that process (arguments "--seed FILE") it writes the list and
// returns true, and main ends there.
bool run_as_seeder(int argc, char **argv, int count);
// Writes the seeded list to path from such a process.
void seed_in_own_process(const QString &path);

// Time the hypervisor ran something else while this machine's cores had work (steal time in
// /proc/stat, summed over the cores; 10 ms steps), in ms; 0 where the system does not tell.
double machine_steal_ms();

// With ZORVELL_BENCH_STACKS=<ms> in the environment, prints the GUI thread's stack to stderr
// ("STACK|seconds" on monotonic_seconds, then the frames) every 8 ms while the event loop has not
// turned for longer than that: what a rare long gap was doing. Made on the GUI thread; beat() on
// every turn of its loop. Without the variable it does nothing.
class GapStackSampler
{
public:
    GapStackSampler();
    void beat();
    void pause() { last_beat_ = 0; } // until the next beat

private:
    std::atomic<double> last_beat_ { 0 };
    std::jthread watch_;
};

// Ticks every millisecond and remembers the longest gap between ticks: the longest time the
// GUI thread was busy with something else.
class StallMeter : public QObject
{
public:
    StallMeter();
    void start();
    double stop_ms(); // the longest gap since start()
    // How much of that gap the GUI thread spent on a core: a gap much longer than this was
    // spent waiting for a core (other programs), not working.
    double longest_on_cpu_ms() const { return longest_cpu_ / 1e6; }
    double longest_waiting_ms() const { return longest_waiting_ / 1e6; } // ready, no core free
    double longest_stolen_ms() const { return longest_stolen_; } // the host took the cores
    // Prints where the longest gap lay (monotonic_seconds, the clock of `perf record -k
    // CLOCK_MONOTONIC`) to stderr, to cut a profile to it.
    void print_longest_gap(const char *name) const;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 last_cpu_ = 0;
    qint64 last_waiting_ = 0;
    qint64 longest_ = 0;
    qint64 longest_cpu_ = 0;
    qint64 longest_waiting_ = 0;
    double longest_end_s_ = 0;
    double last_steal_ = 0;
    double longest_stolen_ = 0;
    GapStackSampler stacks_;
};

// A media engine that downloads until the run is stopped, so timing a start and a stop never
// reaches a network.
class IdleEngine : public MediaEngine
{
public:
    QString display_name() const override { return QStringLiteral("bench-engine"); }
    QString install_command() const override { return {}; }
    void load() override { }
    MediaInfo probe(const QString &, const MediaOptions &) override
    {
        throw TaskError(FailureKind::Other, QStringLiteral("no probe here"));
    }
    MediaInfo download(
        const QString &, const MediaOptions &, const ProgressCallback &progress) override;
    QString final_filename(const MediaInfo &) override { return {}; }
};

} // namespace zorvell

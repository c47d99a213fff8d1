// Prints what a restore of 100,000 unfinished tasks costs: time until the window is shown and
// answers input, until the list read on its own thread has been taken, until every row is built,
// and the longest event-loop stall from the first frame on; the GUI thread's share of one
// task-list write of the whole table, the file's size, and peak memory.
#include "../tests/app/window_widgets.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "state_files.h"
#include "tasks/state_store.h"
#include "tasks/task_list_saver.h"
#include "tasks/task_list_writer.h"
#include "temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

using namespace zorvell;

namespace {

constexpr int TASK_COUNT = 100000;

// A line of /proc/self/status in MB ("VmHWM": peak resident memory, "VmRSS": current).
double status_mb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size())) / 1024.0;
    return -1;
}

bool spin_until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (run_as_seeder(argc, argv, TASK_COUNT))
        return 0;
    const BenchHome home;
    QApplication application(argc, argv);

    TempDir dir;
    const QString tasks_path = dir.file(QStringLiteral("zorvell_tasks.json"));
    seed_in_own_process(tasks_path);
    std::printf(
        "seeded task list: %d tasks, %.1f MB\n", TASK_COUNT, QFileInfo(tasks_path).size() / 1e6);

    AppEnvironment env;
    env.state_dir = dir.path();
    std::printf("resident memory before the window: %.1f MB\n", status_mb("VmRSS"));
    QElapsedTimer clock;
    clock.start();
    ZorvellApp window(env);
    const qint64 constructed = clock.elapsed();
    std::printf("resident memory after construction: %.1f MB (peak %.1f MB)\n", status_mb("VmRSS"),
        status_mb("VmHWM"));
    window.show();
    bool answered = false;
    QTimer::singleShot(0, &window, [&] { answered = true; });
    spin_until([&] { return answered; }, 60000);
    const qint64 responsive = clock.elapsed();
    // From the first frame on: the list is read on another thread and taken by the GUI thread,
    // then its rows join in slices.
    StallMeter meter;
    meter.start();
    std::printf("window built: %lld ms\n", static_cast<long long>(constructed));
    std::printf("window shown and answering input: %lld ms (goal < 400 ms)\n",
        static_cast<long long>(responsive));

    spin_until([&] { return !window.list_restore().reading(); }, 300000);
    std::printf("list read and its %lld tasks taken: %lld ms after start\n",
        static_cast<long long>(window.book().size()), static_cast<long long>(clock.elapsed()));
    spin_until([&] { return window.importer().idle(); }, 300000);
    const auto longest = qint64(meter.stop_ms());
    std::printf("every row built: %lld ms after start (%d rows)\n",
        static_cast<long long>(clock.elapsed()), task_model(window)->rowCount());
    std::printf("longest event-loop stall after the first frame until every row was built: %lld ms "
                "(goal < 16 ms)\n",
        static_cast<long long>(longest));
    std::printf("of that stall, working / waiting for a core / taken by the host: %.1f / %.1f / "
                "%.0f ms\n",
        meter.longest_on_cpu_ms(), meter.longest_waiting_ms(), meter.longest_stolen_ms());
    meter.print_longest_gap("restore");

    const double rss_restored = status_mb("VmRSS");

    // A deferred write: the GUI thread only takes the snapshot, the writer thread does the rest.
    const quint64 old_inode = inode_of(tasks_path);
    window._save_tasks_state(false, true);
    meter.start();
    QElapsedTimer written;
    written.start();
    spin_until([&] { return inode_of(tasks_path) != old_inode; }, 60000);
    const auto deferred_stall = qint64(meter.stop_ms());
    std::printf("deferred write of %zu tasks: longest GUI stall %lld ms (goal < 50 ms), file "
                "replaced %lld ms after the request (1200 ms delay included)\n",
        window.book().tasks().size(), static_cast<long long>(deferred_stall),
        static_cast<long long>(written.elapsed()));

    // An immediate write (finished task, start, stop, run end, clear): the GUI thread hands over
    // what changed; the writer thread puts it on disk.
    QElapsedTimer timer;
    timer.start();
    window._save_tasks_state(true, true);
    const qint64 handed = timer.elapsed();
    window.saver().wait_written();
    std::printf("immediate write of %zu tasks (full form, fsync'ed): %lld ms on the GUI thread, "
                "on disk after %lld ms (goal < 1000 ms)\n",
        window.book().tasks().size(), static_cast<long long>(handed),
        static_cast<long long>(timer.elapsed()));
    timer.restart();
    window._save_tasks_state(true, false);
    std::printf("immediate write of %zu tasks (coarse form): %lld ms on the GUI thread\n",
        window.book().tasks().size(), static_cast<long long>(timer.elapsed()));
    std::printf("task list file: %.1f MB\n", QFileInfo(tasks_path).size() / 1e6);
    std::printf("resident memory after the restore: %.1f MB\n", rss_restored);
    std::printf("peak RSS with %d tasks (restore and writes): %.1f MB (goal <= 150 MB)\n",
        TASK_COUNT, status_mb("VmHWM"));
    return 0;
}

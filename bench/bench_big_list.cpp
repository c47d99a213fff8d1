// One window through a day with 100,000 tasks: restore, paste of 10,000 links, start, stop,
// removing 50,000 selected rows, clear and close. Each step is what a user does: the paste is
// "粘贴剪贴板" with the links on the clipboard, the rows are selected before "移除选中". For each
// step it prints the GUI thread's time in the call itself, the longest event-loop stall in the
// 1.5 s after it (which takes in the slices of the step's walk and the deferred task-list save),
// how often the task table was redrawn, and the GUI-thread time of the task-list saves; then peak
// RSS. Where each step's longest gap lay goes to stderr ("GAP|step|from|to", CLOCK_MONOTONIC
// seconds), to cut a profile taken with `perf record -k CLOCK_MONOTONIC` to it.
//
// Lines starting "ROW|" are the figure table's rows (figure|value|goal), for bench_all.sh.
#include "../tests/app/window_widgets.h"
#include "app/user_dialogs.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "tasks/state_store.h"
#include "tasks/task_list_writer.h"
#include "temp_dir.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QProcess>
#include <QTableView>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

using namespace zorvell;

namespace {

constexpr int TASK_COUNT = 100000;

double peak_rss_mb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

void row(const char *figure, double value, const char *unit, const char *goal)
{
    std::printf("ROW|%s|%.1f %s|%s\n", figure, value, unit, goal);
    std::fflush(stdout);
}

class YesDialogs : public UserDialogs
{
public:
    void information(QWidget *, const QString &, const QString &) override { }
    void error(QWidget *, const QString &, const QString &) override { }
    bool ask_yes_no(QWidget *, const QString &, const QString &) override { return true; }
    QString open_file(QWidget *, const QString &, const QStringList &) override { return {}; }
    QString save_file(
        QWidget *, const QString &, const QString &, const QString &, const QStringList &) override
    {
        return {};
    }
    QString choose_folder(QWidget *, const QString &) override { return {}; }
};

// Counts the paint events one widget receives: how often the task table was redrawn.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        count_ += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int take() { return std::exchange(count_, 0); }

private:
    int count_ = 0;
};
PaintCounter *table_paints = nullptr;

void print_redraws(const char *name)
{
    std::printf("ROW|%s: redraws of the task table|%d|-\n", name, table_paints->take());
}

// What the GUI thread did in the longest gap, and what the host took from the machine meanwhile.
void print_gap_parts(const char *name, const StallMeter &meter)
{
    std::printf("ROW|%s: of the longest gap, working / waiting for a core / taken by the host|"
                "%.1f / %.1f / %.0f ms|-\n",
        name, meter.longest_on_cpu_ms(), meter.longest_waiting_ms(), meter.longest_stolen_ms());
}

void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs one step: its own time on the GUI thread, and the longest stall until 1.5 s later.
void step(const char *name, StallMeter &meter, const std::function<void()> &call)
{
    meter.start();
    QElapsedTimer clock;
    clock.start();
    call();
    const double call_ms = clock.nsecsElapsed() / 1e6;
    spin(1500);
    const double stall = std::max(call_ms, meter.stop_ms());
    std::printf("ROW|%s: the call|%.1f ms|-\n", name, call_ms);
    row((std::string(name) + ": longest stall").c_str(), stall, "ms", "<= 16 ms (50 busy)");
    print_gap_parts(name, meter);
    meter.print_longest_gap(name);
    print_redraws(name);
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

    AppEnvironment env;
    env.state_dir = dir.path();
    env.dialogs = std::make_shared<YesDialogs>();
    env.engine_factory = [] { return std::make_unique<IdleEngine>(); };
    env.probe_engine_versions = false;

    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    ZorvellApp window(env);
    PaintCounter paints(tree(window)->viewport());
    table_paints = &paints;
    window.show();
    meter.start();
    bool answered = false;
    QTimer::singleShot(0, &window, [&] { answered = true; });
    while (!answered)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    row("restore: window answering", double(clock.elapsed()), "ms", "-");
    meter.start();
    while (!window.importer().idle())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    row("restore: longest stall while rows are built", meter.stop_ms(), "ms", "<= 16 ms (50 busy)");
    print_gap_parts("restore", meter);
    meter.print_longest_gap("restore");
    print_redraws("restore");
    row("restore: peak RSS", peak_rss_mb(), "MB", "<= 150 MB");

    // Saves: one changed task, then the whole list changed.
    QElapsedTimer save;
    window.run_control()._update_task_row(
        5, { { QStringLiteral("title"), QStringLiteral("改过的标题") } });
    save.start();
    window._save_tasks_state(true);
    row("save after 1 changed task: GUI thread", save.nsecsElapsed() / 1e6, "ms", "O(changed)");
    window.saver().wait_written();

    QStringList links;
    for (int i = 0; i < 10000; ++i)
        links.append(QStringLiteral("https://www.bilibili.com/video/BV1paste%1").arg(i));
    // As a user pastes: the links are on the clipboard and "粘贴剪贴板" adds them.
    QGuiApplication::clipboard()->setText(links.join(u'\n'));
    step("paste 10,000 links", meter, [&] { window.on_paste_clipboard(); });
    while (!window.importer().idle())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    step("start", meter, [&] { window.on_start(); });
    step("stop", meter, [&] { window.on_stop(); });

    // Every immediate save of the list hands over only what changed: time one after a stop.
    window.run_control()._update_task_row(7, { { QStringLiteral("status"), STATUS_FAILED } });
    save.restart();
    window._save_tasks_state(true);
    row("immediate save (1 task changed): GUI thread", save.nsecsElapsed() / 1e6, "ms",
        "O(changed)");
    window.saver().wait_written();
    QElapsedTimer disk;
    disk.start();
    window._save_tasks_state(true, true);
    window.saver().wait_written();
    row("immediate save: handed over to on disk (full form)", disk.nsecsElapsed() / 1e6, "ms",
        "<= 1000 ms");

    // The user selects first (an event of its own), then clicks "移除选中".
    tree(window)->selectionModel()->select(
        QItemSelection(task_model(window)->index(0, 0),
            task_model(window)->index(49999, TaskTableModel::ColumnCount - 1)),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    spin(100);
    step("remove 50,000 selected rows", meter, [&] { window.on_remove_selected(); });
    row("peak RSS so far", peak_rss_mb(), "MB", "-");
    step("clear", meter, [&] { window.on_clear_list(); });

    // Refill, so that close has a long list to write.
    {
        const TaskTableModel::BatchScope rows(*task_model(window));
        for (int i = 1; i <= TASK_COUNT; ++i)
            window._add_task(QStringLiteral("https://www.youtube.com/watch?v=bench%1").arg(i));
    }
    spin(1500);
    QElapsedTimer closing;
    closing.start();
    window.close();
    row("close (waits for both files, by design)", closing.nsecsElapsed() / 1e6, "ms", "-");
    row("peak RSS", peak_rss_mb(), "MB", "-");
    return 0;
}

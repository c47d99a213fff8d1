// Importing a 100,000-row workbook through the window: how long until the last row is in, the
// longest event-loop stall while parsing and while inserting, and whether insertion slows down as
// the table grows; once with the table showing every task and once filtered to the unfinished
// ones, the figures side by side. Usage: bench_import [rows] [--hold-saves]
// --hold-saves keeps the deferred task-list saves from running during the import, to tell their
// share of the stalls apart from the insertion's own. Where the longest inserting gap lay goes to
// stderr ("GAP|inserting|from|to", CLOCK_MONOTONIC seconds), to cut a profile to it; with
// ZORVELL_BENCH_STACKS=<ms> the GUI thread's stack is printed there too through any longer gap.
#include "../tests/app/window_widgets.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "tasks/text_util.h"
#include "temp_dir.h"
#include "xlsx_fixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

using namespace zorvell;

namespace {

struct Sample
{
    double ms; // since the import started
    qint64 rows;
};

double rate_between(const std::vector<Sample> &samples, qint64 from_rows, qint64 to_rows)
{
    const auto reach = [&](qint64 rows) {
        return std::find_if(
            samples.begin(), samples.end(), [&](const Sample &s) { return s.rows >= rows; });
    };
    const auto from = reach(from_rows);
    const auto to = reach(to_rows);
    if (from == samples.end() || to == samples.end() || to->ms <= from->ms)
        return 0;
    return double(to->rows - from->rows) / ((to->ms - from->ms) / 1000.0);
}

// Times every event the loop delivers, so the report can say what the longest stalls were.
class TimingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    struct Slow
    {
        double ms;
        QString what;
    };
    std::vector<Slow> slow; // deliveries of more than 30 ms
    bool recording = false;
    QHash<const QObject *, QString> known; // names for the window's own timers

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!recording || depth_ > 0)
            return QApplication::notify(receiver, event);
        // Noted before the delivery: a single-shot timer deletes itself while handling it.
        const QString name
            = known.value(receiver, QString::fromLatin1(receiver->metaObject()->className()));
        const int type = int(event->type());
        ++depth_;
        QElapsedTimer timer;
        timer.start();
        const bool result = QApplication::notify(receiver, event);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        --depth_;
        if (ms > 30)
            slow.push_back({ ms, name + QStringLiteral(" event ") + QString::number(type) });
        return result;
    }

private:
    int depth_ = 0;
};

struct ImportFigures
{
    qint64 rows_in = 0;
    double first_row_ms = 0, parse_end_ms = -1, total_ms = 0;
    double parse_stall = 0, insert_stall = 0, longest_stall = 0;
    double insert_stall_stolen = 0; // of the longest inserting stall, what the host took
    int stalls_over_30 = 0;
    double first_rate = 0, last_rate = 0;
};

// One import of the workbook into a fresh window whose table shows the tasks that pass the
// filter.
ImportFigures run_import(TimingApplication &qapp, const QString &state_dir, const QString &book,
    int row_count, bool hold_saves, TaskFilter filter)
{
    ImportFigures figures;
    AppEnvironment env;
    env.state_dir = state_dir;
    // The window imports once settled: the engine's version probe at start-up is a Python
    // process that would otherwise share the two cores with the import.
    env.probe_engine_versions = false;
    QDir().mkpath(env.state_dir);
    ZorvellApp app(env);
    app.show();
    filter_bar(app)->button(filter)->click();
    QCoreApplication::processEvents();

    // A 1 ms timer: the gap between two of its turns is how long the event loop was busy.
    std::vector<Sample> samples;
    QEventLoop loop;
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    QElapsedTimer since_start;
    double last_ms = 0;
    double last_steal = machine_steal_ms();
    GapStackSampler stacks;
    QObject::connect(&sampler, &QTimer::timeout, &app, [&] {
        stacks.beat();
        const double now = double(since_start.nsecsElapsed()) / 1e6;
        const double steal = machine_steal_ms();
        const double stolen = steal - std::exchange(last_steal, steal);
        const double stall = now - last_ms - 1.0;
        last_ms = now;
        const bool inserting = app.importer().inserting();
        figures.longest_stall = std::max(figures.longest_stall, stall);
        if (app.importer().parsing())
            figures.parse_stall = std::max(figures.parse_stall, stall);
        if (inserting && stall > figures.insert_stall) {
            figures.insert_stall = stall;
            figures.insert_stall_stolen = stolen;
            const double end = monotonic_seconds();
            std::fprintf(stderr, "GAP|inserting|%.6f|%.6f\n", end - stall / 1e3, end);
        }
        figures.stalls_over_30 += stall > 30 ? 1 : 0;
        if (figures.parse_end_ms < 0 && !app.importer().parsing())
            figures.parse_end_ms = now;
        const qint64 rows = task_model(app)->rowCount();
        if (samples.empty() || samples.back().rows != rows)
            samples.push_back({ now, rows });
        if (rows >= row_count && !inserting && !app.importer().parsing())
            loop.quit();
    });

    since_start.start();
    const auto timer = [&](const char *name) {
        return static_cast<const QObject *>(app.findChild<QTimer *>(QLatin1StringView(name)));
    };
    qapp.slow.clear();
    qapp.known = {
        { timer("task_list_save"), QStringLiteral("task-list save timer") },
        { timer("task_flush"), QStringLiteral("task update flush timer") },
        { timer("ui_poll"), QStringLiteral("UI queue poll timer") },
        { timer("clipboard_watch"), QStringLiteral("clipboard watch timer") },
        { &sampler, QStringLiteral("bench sampler") },
    };
    qapp.recording = true;
    // While held, save requests only mark the list as changed.
    std::optional<TaskListSaver::BulkScope> held_saves;
    if (hold_saves)
        held_saves.emplace(app.saver());
    app._import_paths_async({ book });
    sampler.start(1);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit); // give up after ten minutes
    loop.exec();
    sampler.stop();
    stacks.pause();
    qapp.recording = false;

    figures.total_ms = samples.empty() ? 0 : samples.back().ms;
    figures.rows_in = samples.empty() ? 0 : samples.back().rows;
    const qint64 tenth = row_count / 10;
    figures.first_rate = rate_between(samples, 1, tenth);
    figures.last_rate = rate_between(samples, row_count - tenth, row_count);
    figures.first_row_ms = samples.size() > 1 ? samples[1].ms : 0;

    std::printf("\n== table filter: %s ==\n",
        QString::fromUtf16(task_filter_info(filter).label).toUtf8().constData());
    std::printf("rows shown: %d\n", task_filter(app)->rowCount());
    std::sort(qapp.slow.begin(), qapp.slow.end(),
        [](const auto &a, const auto &b) { return a.ms > b.ms; });
    std::printf("slowest event deliveries (event type numbers as in QEvent::Type):\n");
    for (size_t i = 0; i < qapp.slow.size() && i < 8; ++i)
        std::printf("  %7.1f ms  %s\n", qapp.slow[i].ms, qPrintable(qapp.slow[i].what));
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication qapp(argc, argv);
    int row_count = 100000;
    bool hold_saves = false;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--hold-saves") == 0)
            hold_saves = true;
        else
            row_count = std::max(10, atoi(argv[i]));
    }

    TempDir dir;
    const QString home = dir.file(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/Downloads"));
    qputenv("HOME", home.toLocal8Bit()); // the automatic output folder lands here

    QElapsedTimer clock;
    clock.start();
    const QString book = dir.file(QStringLiteral("links.xlsx"));
    const bool written = write_xlsx_rows(book, row_count + 1, [](int r) {
        if (r == 0)
            return QStringList { QStringLiteral("序号"), QStringLiteral("文章链接"),
                QStringLiteral("视频链接") };
        return QStringList { QString::number(r),
            QStringLiteral("https://news.example/article/%1").arg(r),
            QStringLiteral("https://media.example/video/%1").arg(r) };
    });
    if (!written) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(book));
        return 1;
    }
    std::printf("workbook: %d rows, written in %.0f ms\n", row_count, double(clock.elapsed()));

    const ImportFigures all = run_import(
        qapp, dir.file(QStringLiteral("state_all")), book, row_count, hold_saves, TaskFilter::All);
    const ImportFigures unfinished = run_import(qapp, dir.file(QStringLiteral("state_unfinished")),
        book, row_count, hold_saves, TaskFilter::Unfinished);

    std::printf("\ntask-list saves: %s\n", hold_saves ? "held back" : "as usual");
    std::printf("%-34s %12s %12s\n", "table filter", "all", "unfinished");
    const auto row = [](const char *name, double a, double b) {
        std::printf("%-34s %12.1f %12.1f\n", name, a, b);
    };
    row("rows in the table", double(all.rows_in), double(unfinished.rows_in));
    row("first row in after (ms)", all.first_row_ms, unfinished.first_row_ms);
    row("parsing done after (ms)", all.parse_end_ms, unfinished.parse_end_ms);
    row("last row in after (ms)", all.total_ms, unfinished.total_ms);
    row("longest stall, parsing (ms)", all.parse_stall, unfinished.parse_stall);
    row("longest stall, inserting (ms)", all.insert_stall, unfinished.insert_stall);
    row("  of it taken by the host (ms)", all.insert_stall_stolen, unfinished.insert_stall_stolen);
    row("longest stall overall (ms)", all.longest_stall, unfinished.longest_stall);
    row("stalls over 30 ms", all.stalls_over_30, unfinished.stalls_over_30);
    row("insertion rate, first tenth (/s)", all.first_rate, unfinished.first_rate);
    row("insertion rate, last tenth (/s)", all.last_rate, unfinished.last_rate);
    std::printf("goals: stalls < 30 ms; last tenth within 20%% of the first\n");
    return all.rows_in == row_count && unfinished.rows_in == row_count ? 0 : 2;
}

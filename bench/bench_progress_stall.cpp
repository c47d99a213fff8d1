// Prints the longest stall of the GUI event loop while eight workers' worth of progress
// reports stream into a window that holds 100,000 tasks, once with the table showing every
// task and once filtered to the unfinished ones, and the two sets of figures side by side.
// The second run inherits the first one's heap, so compare like with like.
//
//   bench_progress_stall [--seconds N] [--tasks N] [--complete]
//
// A feeder thread plays eight workers, each posting about 13 progress messages a second for
// the task it holds and moving on to the next task after 100 reports ("--complete" ends each
// task with "已完成", which also makes the window save the task list at once). A 1 ms
// repeating timer on the GUI thread measures the gaps between its own ticks.
#include "../tests/app/window_widgets.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using namespace zorvell;

namespace {

constexpr int WORKERS = 8;
constexpr int MESSAGES_PER_SECOND = 13;
constexpr int REPORTS_PER_TASK = 100;

struct Options
{
    int seconds = 60;
    int tasks = 100000;
    bool complete = false;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            o.seconds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--tasks") && i + 1 < argc)
            o.tasks = std::max(WORKERS, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--complete"))
            o.complete = true;
    }
    return o;
}

TaskPatch progress_patch(int step, qint64 id)
{
    return { { QStringLiteral("status"), QStringLiteral("下载中") },
        { QStringLiteral("progress"), QStringLiteral("%1.0%").arg(step) },
        { QStringLiteral("speed"), QStringLiteral("%1.%2MiB/s").arg(1 + step % 7).arg(step % 10) },
        { QStringLiteral("eta"), QStringLiteral("00:%1").arg(99 - step, 2, 10, QChar(u'0')) },
        { QStringLiteral("filename"), QStringLiteral("/tmp/out/video_%1.mp4").arg(id) } };
}

// Eight simulated workers; worker k holds tasks k+1, k+1+8, ... one after the other.
void feed(UiQueue *queue, quint64 generation, const Options &o, const std::atomic_bool &stop,
    std::atomic<qint64> &sent)
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / MESSAGES_PER_SECOND);
    std::vector<qint64> task(WORKERS);
    std::vector<int> step(WORKERS, 0);
    for (int k = 0; k < WORKERS; ++k)
        task[k] = k + 1;
    auto next = clock::now();
    while (!stop) {
        // The workers report at staggered moments within each period.
        for (int k = 0; k < WORKERS && !stop; ++k) {
            std::this_thread::sleep_until(next + period * k / WORKERS);
            if (step[k] < REPORTS_PER_TASK) {
                queue->put(
                    UiMessage::task_update(task[k], generation, progress_patch(step[k], task[k])));
                ++step[k];
            } else {
                if (o.complete)
                    queue->put(UiMessage::task_update(task[k], generation,
                        { { QStringLiteral("status"), QStringLiteral("已完成") },
                            { QStringLiteral("progress"), QStringLiteral("100%") } }));
                task[k] += WORKERS;
                if (task[k] > o.tasks)
                    task[k] = k + 1;
                step[k] = 0;
            }
            ++sent;
        }
        next += period;
    }
}

// Times every top-level event delivery, so a stall can be put down to its handler.
class TimingApp : public QApplication
{
public:
    using QApplication::QApplication;
    struct Cost
    {
        qint64 count = 0;
        double total_ms = 0;
        double max_ms = 0;
    };
    std::function<QString(QObject *)> label; // names the receivers worth naming
    std::map<QString, Cost> costs;
    bool measuring = false;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!measuring || depth_ > 0)
            return QApplication::notify(receiver, event);
        // Named before delivery: a deferred delete ends the receiver.
        QString name = label ? label(receiver) : QString();
        if (name.isEmpty())
            name = QString::fromLatin1(receiver->metaObject()->className()) + u' '
                + QString::number(int(event->type()));
        ++depth_;
        QElapsedTimer t;
        t.start();
        const bool result = QApplication::notify(receiver, event);
        const double ms = t.nsecsElapsed() / 1e6;
        --depth_;
        Cost &c = costs[name];
        c.count += 1;
        c.total_ms += ms;
        c.max_ms = std::max(c.max_ms, ms);
        return result;
    }

private:
    int depth_ = 0;
};

struct StallFigures
{
    size_t ticks = 0;
    qint64 messages = 0;
    double median = 0, p99 = 0, p999 = 0, longest = 0;
    qint64 over_30 = 0;
    double start_ms = 0, stop_ms = 0; // longest stall through the walk
};

// One storm against a fresh window whose table shows the tasks that pass the filter.
StallFigures run_storm(TimingApp &app, const Options &options, TaskFilter filter)
{
    StallFigures figures;
    TempDir dir;
    AppEnvironment env;
    env.state_dir = dir.path();
    env.engine_factory = [] { return std::make_unique<IdleEngine>(); };
    ZorvellApp window(env);
    window.show();
    filter_bar(window)->button(filter)->click();
    const QString filter_name = QString::fromUtf16(task_filter_info(filter).label);
    std::printf("\n== table filter: %s ==\n", filter_name.toUtf8().constData());

    QElapsedTimer phase;
    phase.start();
    {
        const TaskTableModel::BatchScope rows(*task_model(window));
        for (int i = 1; i <= options.tasks; ++i)
            window._add_task(QStringLiteral("https://www.youtube.com/watch?v=bench%1").arg(i));
    }
    window._update_overall_progress();
    std::printf(
        "added %d tasks in %lld ms\n", options.tasks, static_cast<long long>(phase.elapsed()));

    // Let the deferred task-list save of the adds happen before measuring; then time one
    // full write of the list, which every terminal status asks for.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    phase.restart();
    window._save_tasks_state(true);
    std::printf("one immediate task-list save on the GUI thread: %lld ms\n",
        static_cast<long long>(phase.elapsed()));

    // The stall probe: gaps between the ticks of a 1 ms timer.
    std::vector<qint64> gaps;
    gaps.reserve(size_t(options.seconds) * 1100);
    QElapsedTimer ticks;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    qint64 last = -1;
    QObject::connect(&probe, &QTimer::timeout, &window, [&] {
        const qint64 now = ticks.nsecsElapsed() / 1000;
        if (last >= 0)
            gaps.push_back(now - last);
        last = now;
    });

    std::atomic_bool stop { false };
    std::atomic<qint64> sent { 0 };
    const quint64 generation = window.book().generation();
    app.costs.clear();
    app.label = [&](QObject *receiver) -> QString {
        const QString name = receiver->objectName();
        if (name == u"ui_poll")
            return QStringLiteral("poll of ui_queue");
        if (name == u"task_flush")
            return QStringLiteral("flush of task updates");
        if (name == u"task_list_save")
            return QStringLiteral("deferred task-list save");
        if (receiver == &probe)
            return QStringLiteral("stall probe");
        return {};
    };
    app.measuring = true;
    ticks.start();
    probe.start();
    std::thread feeder(
        [&] { feed(&window.run_control().ui_queue(), generation, options, stop, sent); });

    QElapsedTimer run;
    run.start();
    while (run.elapsed() < qint64(options.seconds) * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    feeder.join();
    probe.stop();
    app.measuring = false;
    app.label = nullptr;

    std::sort(gaps.begin(), gaps.end());
    const auto percentile = [&](double p) {
        return gaps.empty() ? 0.0 : gaps[size_t(p * double(gaps.size() - 1))] / 1000.0;
    };
    figures.ticks = gaps.size();
    figures.messages = sent.load();
    figures.median = percentile(0.5);
    figures.p99 = percentile(0.99);
    figures.p999 = percentile(0.999);
    figures.longest = gaps.empty() ? 0.0 : gaps.back() / 1000.0;
    figures.over_30 = std::count_if(gaps.begin(), gaps.end(), [](qint64 g) { return g > 30000; });
    std::vector<std::pair<QString, TimingApp::Cost>> worst(app.costs.begin(), app.costs.end());
    std::sort(worst.begin(), worst.end(),
        [](const auto &x, const auto &y) { return x.second.max_ms > y.second.max_ms; });
    std::printf("longest handlers (event deliveries on the GUI thread):\n");
    for (size_t i = 0; i < std::min<size_t>(6, worst.size()); ++i)
        std::printf("  %-28s max %7.2f ms, mean %6.3f ms, %lld times\n",
            worst[i].first.toUtf8().constData(), worst[i].second.max_ms,
            worst[i].second.total_ms / double(worst[i].second.count),
            static_cast<long long>(worst[i].second.count));
    std::printf("progress: %s | %s | rows shown: %d\n", window.status_text().toUtf8().constData(),
        window.runtime_summary_text().toUtf8().constData(), task_filter(window)->rowCount());

    // The two walks over the whole table: the longest stall from the click until the walk's
    // last slice and its save are done.
    const auto walk_stall = [&](const std::function<void()> &command) {
        StallMeter meter;
        meter.start();
        QElapsedTimer call;
        call.start();
        command();
        const double call_ms = call.nsecsElapsed() / 1e6;
        while (window.run_control().walking())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return std::max(call_ms, meter.stop_ms());
    };
    figures.start_ms = walk_stall([&] { window.on_start(); });
    figures.stop_ms = walk_stall([&] { window.on_stop(); });
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    const BenchHome home;
    TimingApp app(argc, argv);

    const StallFigures all = run_storm(app, options, TaskFilter::All);
    const StallFigures unfinished = run_storm(app, options, TaskFilter::Unfinished);

    std::printf("\n%d s per run, %d tasks, %d workers (%s)\n", options.seconds, options.tasks,
        WORKERS, options.complete ? "with completions" : "progress only");
    std::printf("%-34s %12s %12s\n", "table filter", "all", "unfinished");
    const auto row = [](const char *name, double a, double b) {
        std::printf("%-34s %12.2f %12.2f\n", name, a, b);
    };
    const auto count_row = [](const char *name, long long a, long long b) {
        std::printf("%-34s %12lld %12lld\n", name, a, b);
    };
    count_row("messages sent", all.messages, unfinished.messages);
    count_row(
        "timer ticks", static_cast<long long>(all.ticks), static_cast<long long>(unfinished.ticks));
    row("event-loop gap, median (ms)", all.median, unfinished.median);
    row("event-loop gap, p99 (ms)", all.p99, unfinished.p99);
    row("event-loop gap, p99.9 (ms)", all.p999, unfinished.p999);
    row("longest stall (ms, goal < 30)", all.longest, unfinished.longest);
    count_row("gaps over 30 ms", all.over_30, unfinished.over_30);
    row("on_start over the table, stall (ms)", all.start_ms, unfinished.start_ms);
    row("on_stop over the table, stall (ms)", all.stop_ms, unfinished.stop_ms);
    return 0;
}

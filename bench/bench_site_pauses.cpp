// Sites pausing and resuming with 100,000 queued tasks over 1,000 sites, three of which answer
// every request with a rate limit:
//  1. what a worker's take costs in that queue while the three sites' pauses start and end
//     (wall time per take; the pauses are a second long here, so they come and go);
//  2. the longest stall of the window's event loop while eight workers run the list on an engine
//     that downloads in about 20 ms, the three sites pausing and resuming through the whole run
//     (the shortest cool-down, 5 s, doubling); the log counts the pauses and resumes.
//
//   bench_site_pauses [--seconds N] [--tasks N] [--sites N]
#include "../tests/app/window_widgets.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "engine/site_scheduler.h"
#include "engine/sites.h"
#include "temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSpinBox>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

using namespace zorvell;
using namespace Qt::StringLiterals;

namespace {

constexpr int WORKERS = 8;
constexpr int COOLING_SITES = 3;

struct Options
{
    int seconds = 20;
    int tasks = 100000;
    int sites = 1000;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds"))
            o.seconds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--tasks"))
            o.tasks = std::max(1000, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--sites"))
            o.sites = std::max(COOLING_SITES + 1, std::atoi(argv[++i]));
    }
    return o;
}

// Task i belongs to site i % sites; sites 0 to 2 limit every request.
QString link_of(int task, int sites)
{
    return u"https://www.site%1.com/video/%2"_s.arg(task % sites).arg(task);
}

bool is_cooling_link(const QString &url)
{
    for (int site = 0; site < COOLING_SITES; ++site)
        if (url.startsWith(u"https://www.site%1.com/"_s.arg(site)))
            return true;
    return false;
}

// Of values sorted in ascending order.
double percentile(const std::vector<double> &values, double share)
{
    return values.empty() ? 0 : values[size_t(double(values.size() - 1) * share)];
}

// Part 1: takes in a queue kept full, eight jobs held as by the workers, the three sites
// limited again each time they resume, until each has paused and resumed twice.
void measure_takes(const Options &o)
{
    SiteScheduler<DownloadJob> scheduler;
    scheduler.set_rules({ 0, 0, 5 });
    for (int i = 0; i < o.tasks; ++i) {
        DownloadJob job;
        job.task_id = i;
        job.url = link_of(i, o.sites);
        job.title = u"Title %1"_s.arg(i);
        QString site = site_of(job.url);
        scheduler.enqueue(std::move(site), std::move(job));
    }
    std::deque<SiteScheduler<DownloadJob>::Taken> held;
    std::vector<double> us;
    int resumed = 0;
    const auto limited = SiteOutcome::limited(u"HTTP 429"_s, std::chrono::seconds(1));
    QElapsedTimer run;
    run.start();
    while (resumed < 2 * COOLING_SITES && run.elapsed() < 60000) {
        if (held.size() == WORKERS) {
            const DownloadJob job = held.front().payload();
            const QString site = held.front().site();
            scheduler.finished(std::move(held.front()), SiteOutcome::succeeded());
            held.pop_front();
            scheduler.enqueue(site, job);
        }
        const auto start = std::chrono::steady_clock::now();
        std::optional<SiteScheduler<DownloadJob>::Taken> taken
            = scheduler.take(std::chrono::milliseconds(0));
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!taken)
            continue;
        if (is_cooling_link(taken->payload().url))
            scheduler.finished(std::move(*taken), limited);
        else
            held.push_back(std::move(*taken));
        for (const SiteEvent &event : scheduler.take_events())
            resumed += event.kind == SiteEvent::Kind::Resumed ? 1 : 0;
        // Workers take now and then, not back to back.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::sort(us.begin(), us.end());
    const size_t takes = us.size();
    std::printf("take, %d queued over %d sites, %d pausing and resuming (%d resumes): "
                "%zu takes, median %.2f µs, p99.9 %.2f µs, worst %.1f µs\n",
        o.tasks, o.sites, COOLING_SITES, resumed, takes, percentile(us, 0.5), percentile(us, 0.999),
        us.empty() ? 0.0 : us.back());
}

// Downloads in about 20 ms with two progress reports; the cooling sites' links meet a rate
// limit at once.
class PausingEngine : public MediaEngine
{
public:
    QString display_name() const override { return u"bench-engine"_s; }
    QString install_command() const override { return {}; }
    void load() override { }
    MediaInfo probe(const QString &, const MediaOptions &) override
    {
        throw TaskError(FailureKind::Other, QStringLiteral("no probe here"));
    }
    MediaInfo download(
        const QString &url, const MediaOptions &, const ProgressCallback &progress) override
    {
        if (is_cooling_link(url))
            throw engine_failure(u"ERROR: HTTP Error 429: Too Many Requests"_s);
        for (const char16_t *percent : { u"40.0%", u"80.0%" }) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ProgressReport report;
            report.state = ProgressReport::State::Downloading;
            report.percent = QString::fromUtf16(percent);
            report.speed = u"1.00MiB/s"_s;
            progress(report);
        }
        MediaInfo info;
        info.title = url.section(u'/', -1);
        return info;
    }
    QString final_filename(const MediaInfo &) override { return {}; }
};

// Part 2: the window.
void measure_window(const Options &o)
{
    TempDir dir;
    AppEnvironment env;
    env.state_dir = dir.path();
    env.engine_factory = [] { return std::make_unique<PausingEngine>(); };
    env.probe_engine_versions = false;
    ZorvellApp window(env);
    window.show();
    output_entry(window)->setText(dir.file(u"out"_s));
    conc_spin(window)->setValue(WORKERS);
    retry_spin(window)->setValue(0);
    cooldown_spin(window)->setValue(5);
    {
        const TaskTableModel::BatchScope rows(*task_model(window));
        for (int i = 0; i < o.tasks; ++i)
            window._add_task(link_of(i, o.sites));
    }
    window._update_overall_progress();

    window.on_start();
    QElapsedTimer wait;
    wait.start();
    while (!window._is_running() && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    StallMeter meter;
    meter.start();
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < qint64(o.seconds) * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const double stall = meter.stop_ms();
    const QStringList log = window.log_text().split(u'\n');
    std::printf("window, %d tasks over %d sites, %d workers, %d s: longest GUI stall %.1f ms "
                "(on a core %.1f ms, waiting for one %.1f ms)\n",
        o.tasks, o.sites, WORKERS, o.seconds, stall, meter.longest_on_cpu_ms(),
        meter.longest_waiting_ms());
    std::printf("  tasks done %lld, pauses %lld, resumes %lld\n",
        static_cast<long long>(window.book().stats().done()),
        static_cast<long long>(log.filter(u"限制了下载"_s).size()),
        static_cast<long long>(log.filter(u"继续下载"_s).size()));
    meter.print_longest_gap("site pauses");
    window.on_stop();
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    const BenchHome home;
    QApplication app(argc, argv);
    measure_takes(options);
    measure_window(options);
    return 0;
}

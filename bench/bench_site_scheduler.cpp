// What a worker's take costs in the per-site queue: 100,000 queued jobs over 1,000 sites, three
// of them cooling down, eight jobs held by workers. Each step hands the oldest held job back
// (done) and queues it again at the end, so the queue stays full, then takes the next one; only
// the take is timed. Also what working out a link's site costs, and the status query the
// window makes on every poll.
//
//   bench_site_scheduler [jobs] [sites]
//
// Wall time per call (µs); the worst calls are those another program on the machine
// interrupted, as the figures for timing nothing show.
#include "engine/site_scheduler.h"
#include "engine/sites.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

using namespace zorvell;
using namespace Qt::StringLiterals;

namespace {

constexpr int WORKERS = 8;
constexpr int COOLING_SITES = 3;

// What a worker holds of a task: small, with a link.
struct Job
{
    qint64 task_id = 0;
    QString url;
};

using Clock = std::chrono::steady_clock;

// Times one call each (wall time). On a busy machine the worst calls are those another
// program interrupted: the same figures for timing nothing show that floor.
class Meter
{
public:
    explicit Meter(size_t calls) { us_.reserve(calls); }
    template <typename Call> auto time(Call &&call)
    {
        const Clock::time_point start = Clock::now();
        auto result = call();
        us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return result;
    }
    void print(const char *what)
    {
        std::sort(us_.begin(), us_.end());
        const auto at = [&](double share) { return us_[size_t(double(us_.size() - 1) * share)]; };
        std::printf("%s: median %.2f µs, p99 %.2f µs, p99.9 %.2f µs, worst %.1f µs\n", what,
            at(0.5), at(0.99), at(0.999), us_.back());
    }

private:
    std::vector<double> us_;
};

QString link_of(int job, int sites)
{
    return u"https://www.site%1.com/video/%2"_s.arg(job % sites).arg(job);
}

// The oldest jobs belong to the first sites: each meets a rate limit and its site pauses.
void pause_first_sites(SiteScheduler<Job> &scheduler)
{
    for (int i = 0; i < COOLING_SITES; ++i) {
        std::optional<SiteScheduler<Job>::Taken> taken
            = scheduler.take(std::chrono::milliseconds(0));
        if (!taken) {
            std::fprintf(stderr, "nothing to take\n");
            std::exit(1);
        }
        scheduler.finished(std::move(*taken), SiteOutcome::limited(u"HTTP 429"_s));
    }
}

// Takes with the queue kept at `jobs`, the first COOLING_SITES sites cooling.
void measure_takes(const char *what, int jobs, int sites, int site_concurrency,
    const std::vector<QString> &site_names)
{
    SiteScheduler<Job> scheduler;
    scheduler.set_rules({ site_concurrency, 0, 600 });
    for (int i = 0; i < jobs; ++i)
        scheduler.enqueue(site_names[i % sites], { i, link_of(i, sites) });
    pause_first_sites(scheduler);
    std::deque<SiteScheduler<Job>::Taken> held;
    Meter meter(jobs);
    for (int step = 0; step < jobs; ++step) {
        if (held.size() == WORKERS) {
            const Job job = held.front().payload();
            const QString site = held.front().site();
            scheduler.finished(std::move(held.front()), SiteOutcome::succeeded());
            held.pop_front();
            scheduler.enqueue(site, job);
        }
        std::optional<SiteScheduler<Job>::Taken> taken
            = meter.time([&] { return scheduler.take(std::chrono::milliseconds(0)); });
        if (!taken) {
            std::fprintf(stderr, "no job to take at step %d\n", step);
            std::exit(1);
        }
        held.push_back(std::move(*taken));
    }
    const SiteQueueStatus status = scheduler.status();
    if (status.cooling.size() != COOLING_SITES || status.queued != jobs - WORKERS) {
        std::fprintf(stderr, "the queue did not stay as set up\n");
        std::exit(1);
    }
    meter.print(what);
}

// The window asks for the counts and the cooling sites on every poll.
void measure_status(int jobs, int sites, const std::vector<QString> &site_names)
{
    SiteScheduler<Job> scheduler;
    for (int i = 0; i < jobs; ++i)
        scheduler.enqueue(site_names[i % sites], { i, link_of(i, sites) });
    pause_first_sites(scheduler);
    Meter meter(10000);
    for (int i = 0; i < 10000; ++i)
        meter.time([&] { return scheduler.status(); });
    meter.print("status (counts and cooling sites)");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int jobs = argc > 1 ? std::max(1000, atoi(argv[1])) : 100000;
    const int sites = argc > 2 ? std::clamp(atoi(argv[2]), COOLING_SITES + 1, jobs) : 1000;
    std::printf("%d queued jobs over %d sites, %d sites cooling, %d jobs held by workers\n", jobs,
        sites, COOLING_SITES, WORKERS);

    Meter timer(100000);
    for (int i = 0; i < 100000; ++i)
        timer.time([] { return 0; });
    timer.print("timing nothing (the floor)");

    // The site of every link, as queuing the tasks works it out; the first call reads the
    // public suffix list.
    const Clock::time_point first = Clock::now();
    site_of(link_of(0, sites));
    std::printf("site_of, first call: %.0f µs\n",
        std::chrono::duration<double, std::micro>(Clock::now() - first).count());
    std::vector<QString> site_names(sites);
    Meter site_meter(jobs);
    for (int i = 0; i < jobs; ++i) {
        QString site = site_meter.time([&] { return site_of(link_of(i, sites)); });
        if (i < sites)
            site_names[i] = std::move(site);
    }
    site_meter.print("site_of per link");

    measure_takes("take, no per-site limit", jobs, sites, 0, site_names);
    measure_takes("take, one job per site at once", jobs, sites, 1, site_names);
    measure_status(jobs, sites, site_names);
    return 0;
}

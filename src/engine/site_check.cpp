/*
 * Groups links by site, probes one link per site on a small pool of threads and turns the outcomes
 * into log lines. The constructor fills one shared state before it starts the threads. The first
 * thread to get there builds the site list while the others wait, then each claims sites by index
 * until none are left or a stop is requested. The last thread to finish reports the summary and
 * calls finished. One mutex covers both reporting and the stop request, which is what keeps a
 * cancelled check silent.
 */
#include "engine/site_check.h"

#include "engine/network_options.h"
#include "engine/sites.h"
#include "tasks/failure_reason.h"

#include <QHash>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvell {

using namespace Qt::StringLiterals;

std::vector<SiteToCheck> sites_to_check(const std::vector<QString> &urls, int limit)
{
    std::vector<SiteToCheck> sites;
    // Holds positions in sites, not pointers, because push_back may move the elements. The
    // positions are stale once the sort below has run.
    QHash<QString, size_t> index;
    for (const QString &url : urls) {
        const QString site = site_of(url);
        if (site.isEmpty())
            continue;
        const auto found = index.constFind(site);
        if (found != index.constEnd()) {
            ++sites[*found].task_count;
            continue;
        }
        index.insert(site, sites.size());
        sites.push_back({ site, 1, url });
    }
    // Links of sites a, b, b, c with limit 2 count as a 1, b 2, c 1, sort to b, a, c and are cut
    // to b, a. A negative limit cuts nothing.
    std::stable_sort(sites.begin(), sites.end(),
        [](const SiteToCheck &a, const SiteToCheck &b) { return a.task_count > b.task_count; });
    if (limit >= 0 && sites.size() > size_t(limit))
        sites.resize(size_t(limit));
    return sites;
}

bool site_check_passed(const std::optional<TaskError> &failure)
{
    return !failure;
}

QString site_check_line(const SiteToCheck &site, const std::optional<TaskError> &failure)
{
    QString verdict;
    if (site_check_passed(failure)) {
        verdict = u"可以下载"_s;
    } else {
        const FailureKind kind = failure->kind();
        verdict = kind == FailureKind::LoginRequired ? u"需要登录或 Cookies 已过期"_s
                                                     : failure_reason(kind, failure->text());
        if (verdict.isEmpty())
            verdict = u"无法读取"_s;
    }
    return u"站点检查：%1（%2 个任务）%3"_s.arg(site.site).arg(site.task_count).arg(verdict);
}

QString site_check_summary(int good, int bad)
{
    return u"站点检查完成：可以下载 %1 个站点，有问题 %2 个。"_s.arg(good).arg(bad);
}

// Each thread holds a reference to this state. Apart from urls, which the first thread empties,
// the inputs stay unchanged once threads run.
struct SiteCheck::Shared
{
    MediaEngineFactory factory;
    RunConfig config;
    std::vector<QString> urls;
    std::once_flag sites_found;
    std::vector<SiteToCheck> sites; // once found, read only
    Report report;
    std::function<void()> finished;

    std::stop_source stop;
    std::atomic<size_t> next { 0 };
    std::atomic_int good { 0 };
    std::atomic_int bad { 0 };
    std::atomic_int threads_left { 0 };
    std::mutex report_mutex; // one line at a time, none after a cancel
    std::vector<std::jthread> threads;

    bool stopped() const { return stop.stop_requested(); }

    // Nothing, or what went wrong.
    std::optional<TaskError> probe(MediaEngine *engine, const SiteToCheck &site)
    {
        // Declared outside the try so the handler can tell whether the plan was built: if building
        // it threw, the error is returned as it is.
        std::optional<NetworkPlan> network;
        try {
            network.emplace(config);
            if (!engine)
                return TaskError(FailureKind::Other, u"媒体引擎不可用"_s);
            engine->load();
            MediaOptions options;
            options.skip_download = true;
            options.retries = 1;
            options.stop = stop.get_token();
            network->apply(options);
            engine->probe(site.url, options);
            return std::nullopt;
        } catch (const TaskError &e) {
            return network ? network->failure(e) : e;
        } catch (const std::exception &e) { // a stop among them: no line is said then
            return TaskError(FailureKind::Other, QString::fromUtf8(e.what()));
        }
    }

    void say(const QString &line)
    {
        // The stop is tested under the lock that cancel() also takes, so a line is either reported
        // before cancel() returns or dropped. The callback runs with the lock held and must not
        // call cancel().
        std::lock_guard lock(report_mutex);
        if (!stopped() && report)
            report(line);
    }

    void work()
    {
        // Finding the sites of 100,000 links takes a moment: never on the caller's thread.
        std::call_once(sites_found, [this] { sites = sites_to_check(std::exchange(urls, {})); });
        std::unique_ptr<MediaEngine> engine;
        try {
            // A factory that throws leaves engine null, and probe() then gives each site this
            // thread claims a failure.
            engine = factory ? factory() : nullptr;
        } catch (...) { }
        for (size_t i; !stopped() && (i = next++) < sites.size();) {
            const std::optional<TaskError> failure = probe(engine.get(), sites[i]);
            // A probe cut short by a stop says nothing about the site, so its result is neither
            // counted nor reported.
            if (stopped())
                break;
            ++(site_check_passed(failure) ? good : bad);
            say(site_check_line(sites[i], failure));
        }
        engine.reset(); // a resident engine's process ends with its thread
        // Threads count and report their sites before this decrement, so whichever reaches zero
        // sees final totals and its summary follows the site lines.
        if (--threads_left == 0) {
            std::lock_guard lock(report_mutex);
            if (stopped())
                return;
            if (report)
                report(site_check_summary(good, bad));
            if (finished)
                finished();
        }
    }
};

SiteCheck::SiteCheck(MediaEngineFactory factory, const RunConfig &config, std::vector<QString> urls,
    int workers, Report report, std::function<void()> finished)
    : shared_(std::make_shared<Shared>())
{
    Shared &s = *shared_;
    s.factory = std::move(factory);
    s.config = config;
    // 50 links with 4 workers give min(50, 20) = 20, clamped to 4 threads. No links still give one
    // thread, so the summary and finished are not lost.
    const int count = std::clamp<int>(
        int(std::min<size_t>(urls.size(), SITE_CHECK_MAX_SITES)), 1, std::max(1, workers));
    s.urls = std::move(urls);
    s.report = std::move(report);
    s.finished = std::move(finished);
    // Set before the first thread starts, or a quick thread could reach zero while others are
    // still to come.
    s.threads_left = count;
    for (int n = 0; n < count; ++n)
        s.threads.emplace_back([shared = shared_] { shared->work(); });
}

SiteCheck::~SiteCheck()
{
    // Stopping first keeps the join from waiting for sites not yet begun. The join also means this
    // must not run on one of the check's own threads.
    cancel();
    shared_->threads.clear(); // joins
}

void SiteCheck::cancel()
{
    std::lock_guard lock(shared_->report_mutex);
    shared_->stop.request_stop();
}

} // namespace zorvell

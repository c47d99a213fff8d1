#include "engine/site_scheduler.h"

#include <QHash> // std::hash of QString

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace zorvell {

using namespace Qt::StringLiterals;
using std::chrono::seconds;

SiteRules SiteRules::clamped() const
{
    return { int(SITE_CONCURRENCY.clamp(site_concurrency)),
        int(SITE_INTERVAL_SECONDS.clamp(site_interval_seconds)),
        int(COOLDOWN_SECONDS.clamp(cooldown_seconds)) };
}

SiteRules SiteRules::of(const RunConfig &config)
{
    return { int(config.site_concurrency), int(config.site_interval_seconds),
        int(config.cooldown_seconds) };
}

QString SiteEvent::log_text() const
{
    if (kind == Kind::Resumed)
        return u"站点 %1 继续下载。"_s.arg(site);
    if (site_wait)
        return u"站点 %1 限制了下载（%2），按网站要求暂停 %3 秒后继续。"_s.arg(site, reason)
            .arg(pause.count());
    return u"站点 %1 限制了下载（%2），暂停 %3 秒后继续。"_s.arg(site, reason).arg(pause.count());
}

QString cooling_status_text(const CoolingSite &cooling)
{
    const qint64 left = std::max<qint64>(cooling.left.count(), 0);
    return u"等待站点冷却：%1 %2:%3"_s.arg(cooling.site)
        .arg(left / 60, 2, 10, QChar(u'0'))
        .arg(left % 60, 2, 10, QChar(u'0'));
}

namespace {

seconds ceil_seconds(SteadyTime::duration d)
{
    return std::chrono::ceil<seconds>(d);
}

} // namespace

struct SiteSchedulerBase::Impl
{
    struct Site
    {
        QString name;
        std::deque<std::unique_ptr<Node>> queue; // oldest first
        // Taken and not finished, stopped runs' jobs included: they still talk to the site.
        int running = 0;
        std::optional<SteadyTime> last_start;
        std::optional<SteadyTime> pause_end;
        // Cool-downs of our own since the last success: the next is the cool-down times 2^pauses.
        int pauses = 0;
        // Where the site is indexed: at most one of ready and spaced, or neither.
        std::optional<quint64> ready_key;
        std::optional<SteadyTime> spaced_key;
    };

    explicit Impl(SteadyClock c)
        : clock(c ? std::move(c) : SteadyClock([] { return std::chrono::steady_clock::now(); }))
    { }

    SteadyClock clock;
    std::mutex mutex;
    std::condition_variable wake;
    SiteRules rules;
    quint64 next_seq = 0;
    quint64 run = 0; // counts stops
    qsizetype queued = 0;
    qsizetype running = 0; // this run's
    std::unordered_map<QString, Site> sites; // nodes keep their address: the indexes point at them
    // Sites with a job that may start now, by their oldest job: the next take is the first.
    std::map<quint64, Site *> ready;
    // Sites that wait only for the interval since their last start, by when it has passed.
    std::set<std::pair<SteadyTime, Site *>> spaced;
    // Cooling sites by the end of their pause.
    std::set<std::pair<SteadyTime, Site *>> paused;
    std::vector<SiteEvent> events;

    bool at_limit(const Site &site) const
    {
        return rules.site_concurrency > 0 && site.running >= rules.site_concurrency;
    }

    std::optional<SteadyTime> spaced_until(const Site &site) const
    {
        if (rules.site_interval_seconds <= 0 || !site.last_start)
            return std::nullopt;
        return *site.last_start + seconds(rules.site_interval_seconds);
    }

    void unindex(Site &site)
    {
        if (site.ready_key)
            ready.erase(*std::exchange(site.ready_key, std::nullopt));
        if (site.spaced_key)
            spaced.erase({ *std::exchange(site.spaced_key, std::nullopt), &site });
    }

    // Puts the site where its state says after any change to it.
    void reindex(Site &site, SteadyTime now)
    {
        unindex(site);
        if (site.queue.empty() || site.pause_end || at_limit(site))
            return;
        if (const std::optional<SteadyTime> until = spaced_until(site); until && *until > now) {
            site.spaced_key = *until;
            spaced.emplace(*until, &site);
            return;
        }
        site.ready_key = site.queue.front()->seq;
        ready.emplace(*site.ready_key, &site);
    }

    // Ends the pauses and intervals that are over by now.
    void advance(SteadyTime now)
    {
        while (!paused.empty() && paused.begin()->first <= now) {
            Site &site = *paused.begin()->second;
            paused.erase(paused.begin());
            site.pause_end.reset();
            events.push_back({ SiteEvent::Kind::Resumed, site.name, {}, seconds(0) });
            reindex(site, now);
        }
        while (!spaced.empty() && spaced.begin()->first <= now)
            reindex(*spaced.begin()->second, now);
    }

    // When the next pause or interval ends, if any does.
    std::optional<SteadyTime> next_change() const
    {
        std::optional<SteadyTime> next;
        if (!paused.empty())
            next = paused.begin()->first;
        if (!spaced.empty() && (!next || spaced.begin()->first < *next))
            next = spaced.begin()->first;
        return next;
    }

    std::unique_ptr<Node> take_ready(SteadyTime now)
    {
        if (ready.empty())
            return nullptr;
        Site &site = *ready.begin()->second;
        std::unique_ptr<Node> node = std::move(site.queue.front());
        site.queue.pop_front();
        --queued;
        ++running;
        ++site.running;
        site.last_start = now;
        reindex(site, now);
        return node;
    }

    seconds pause_length(const Site &site, const SiteOutcome &outcome) const
    {
        const seconds longest(SiteRules::MAX_COOLDOWN_SECONDS);
        if (outcome.retry_after)
            return std::clamp(*outcome.retry_after, seconds(1), longest);
        seconds length(rules.cooldown_seconds);
        for (int i = 0; i < site.pauses && length < longest; ++i)
            length *= 2;
        return std::min(length, longest);
    }

    void start_pause(Site &site, const SiteOutcome &outcome, SteadyTime now)
    {
        const seconds length = pause_length(site, outcome);
        // The site's own wait is no guess of ours, so it leaves the doubling where it was.
        if (!outcome.retry_after)
            ++site.pauses;
        site.pause_end = now + length;
        paused.emplace(*site.pause_end, &site);
        events.push_back({ SiteEvent::Kind::Paused, site.name, outcome.reason, length,
            outcome.retry_after.has_value() });
    }

    // A limited job goes back to its place among the site's jobs.
    void requeue(Site &site, std::unique_ptr<Node> node)
    {
        const auto at = std::upper_bound(site.queue.begin(), site.queue.end(), node->seq,
            [](quint64 seq, const std::unique_ptr<Node> &queued) { return seq < queued->seq; });
        site.queue.insert(at, std::move(node));
        ++queued;
    }

    AfterFinish finish(std::unique_ptr<Node> node, const SiteOutcome &outcome, SteadyTime now)
    {
        Site &site = sites.at(node->site); // kept while it has a taken job
        --site.running;
        const bool this_run = node->run == run;
        if (this_run)
            --running;
        AfterFinish after = AfterFinish::Ended;
        if (outcome.kind == SiteOutcome::Kind::Succeeded) {
            site.pauses = 0;
        } else if (outcome.kind == SiteOutcome::Kind::Limited) {
            if (!this_run) {
                after = AfterFinish::Stopped;
            } else {
                // Jobs that ran side by side meet the same limit: one pause for them all.
                if (!site.pause_end)
                    start_pause(site, outcome, now);
                if (++node->limited_pauses >= MAX_LIMITED_PAUSES) {
                    after = AfterFinish::GaveUp;
                } else {
                    requeue(site, std::move(node));
                    after = AfterFinish::Requeued;
                }
            }
        }
        reindex(site, now);
        return after;
    }

    std::vector<std::unique_ptr<Node>> clear()
    {
        ++run;
        std::vector<std::unique_ptr<Node>> dropped;
        dropped.reserve(queued);
        for (auto it = sites.begin(); it != sites.end();) {
            Site &site = it->second;
            std::move(site.queue.begin(), site.queue.end(), std::back_inserter(dropped));
            if (site.running == 0) {
                it = sites.erase(it);
                continue;
            }
            site.queue.clear();
            site.pause_end.reset();
            site.pauses = 0;
            site.ready_key.reset();
            site.spaced_key.reset();
            ++it;
        }
        ready.clear();
        spaced.clear();
        paused.clear();
        queued = 0;
        running = 0;
        return dropped;
    }
};

SiteSchedulerBase::SiteSchedulerBase(SteadyClock clock)
    : impl_(std::make_unique<Impl>(std::move(clock)))
{ }

SiteSchedulerBase::~SiteSchedulerBase() = default;

void SiteSchedulerBase::set_rules(const SiteRules &rules)
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->rules = rules.clamped();
        const SteadyTime now = impl_->clock();
        for (auto &[name, site] : impl_->sites)
            impl_->reindex(site, now);
    }
    impl_->wake.notify_all();
}

std::vector<SiteEvent> SiteSchedulerBase::take_events()
{
    std::lock_guard lock(impl_->mutex);
    impl_->advance(impl_->clock());
    return std::exchange(impl_->events, {});
}

SiteQueueStatus SiteSchedulerBase::status()
{
    std::lock_guard lock(impl_->mutex);
    const SteadyTime now = impl_->clock();
    impl_->advance(now);
    SiteQueueStatus status;
    status.queued = impl_->queued;
    status.running = impl_->running;
    for (const auto &[end, site] : impl_->paused) {
        status.queued_at_cooling += qsizetype(site->queue.size());
        status.cooling.push_back({ site->name, ceil_seconds(end - now) });
    }
    return status;
}

void SiteSchedulerBase::notify_time_changed()
{
    // Taking the lock first: a take between reading the clock and waiting is not missed.
    {
        std::lock_guard lock(impl_->mutex);
    }
    impl_->wake.notify_all();
}

void SiteSchedulerBase::push(std::unique_ptr<Node> node)
{
    {
        std::lock_guard lock(impl_->mutex);
        node->seq = impl_->next_seq++;
        node->run = impl_->run;
        auto [it, added] = impl_->sites.try_emplace(node->site);
        Impl::Site &site = it->second;
        if (added)
            site.name = node->site;
        site.queue.push_back(std::move(node));
        ++impl_->queued;
        if (site.queue.size() == 1)
            impl_->reindex(site, impl_->clock());
    }
    impl_->wake.notify_one();
}

std::unique_ptr<SiteSchedulerBase::Node> SiteSchedulerBase::pop(
    std::chrono::milliseconds max_wait, const std::stop_token &stop)
{
    std::unique_lock lock(impl_->mutex);
    // Every time here is on the scheduler's clock; a wait lasts as long in real time, so a
    // clock moved by hand takes a notify_time_changed() to be seen at once.
    const SteadyTime give_up = impl_->clock() + max_wait;
    for (;;) {
        if (stop.stop_requested())
            return nullptr;
        const SteadyTime now = impl_->clock();
        impl_->advance(now);
        if (std::unique_ptr<Node> node = impl_->take_ready(now))
            return node;
        if (now >= give_up)
            return nullptr;
        const std::optional<SteadyTime> next = impl_->next_change();
        impl_->wake.wait_for(lock, (next ? std::min(*next, give_up) : give_up) - now);
    }
}

AfterFinish SiteSchedulerBase::finish(std::unique_ptr<Node> node, const SiteOutcome &outcome)
{
    AfterFinish after;
    {
        std::lock_guard lock(impl_->mutex);
        const SteadyTime now = impl_->clock();
        impl_->advance(now);
        after = impl_->finish(std::move(node), outcome, now);
    }
    // A freed slot or a job back in the queue may let any waiting worker start.
    impl_->wake.notify_all();
    return after;
}

std::vector<std::unique_ptr<SiteSchedulerBase::Node>> SiteSchedulerBase::clear()
{
    std::vector<std::unique_ptr<Node>> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        dropped = impl_->clear();
    }
    impl_->wake.notify_all();
    return dropped;
}

} // namespace zorvell

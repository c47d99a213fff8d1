#pragma once

#include "settings/run_config.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace zorvell {

using SteadyTime = std::chrono::steady_clock::time_point;
// Where the scheduler reads the time; tests pass a clock they move by hand.
using SteadyClock = std::function<SteadyTime()>;

// How a run treats each site: the options of the run, their ranges in run_config.h.
struct SiteRules
{
    // The longest pause: doubling stops here, and a longer wait that a site asks for is cut.
    static constexpr int MAX_COOLDOWN_SECONDS = int(COOLDOWN_SECONDS.max);

    int site_concurrency = int(SITE_CONCURRENCY.fallback); // 0: no limit of its own
    int site_interval_seconds = int(SITE_INTERVAL_SECONDS.fallback); // between two starts
    int cooldown_seconds = int(COOLDOWN_SECONDS.fallback); // each further pause doubles it

    // The same rules with every value inside its range.
    SiteRules clamped() const;
    // The rules of a run's options.
    static SiteRules of(const RunConfig &config);
};

// A job the site limited on this many pauses in a row fails instead of waiting again.
inline constexpr int MAX_LIMITED_PAUSES = 5;

// How a taken job ended, as far as its site is concerned.
struct SiteOutcome
{
    enum class Kind {
        Succeeded, // resets the site's doubling
        Failed, // any other end (also a cancel): the site's state stays as it is
        Limited, // a rate limit or a bot check: the site pauses, the job waits again
    };
    Kind kind = Kind::Failed;
    QString reason; // Limited: what the site answered, for the log line
    std::optional<std::chrono::seconds> retry_after; // Limited: the wait the site asked for

    static SiteOutcome succeeded() { return { Kind::Succeeded, {}, {} }; }
    static SiteOutcome failed() { return { Kind::Failed, {}, {} }; }
    static SiteOutcome limited(QString reason, std::optional<std::chrono::seconds> retry_after = {})
    {
        return { Kind::Limited, std::move(reason), retry_after };
    }
};

// What the caller does with a job after telling the scheduler how it ended.
enum class AfterFinish {
    Ended, // the job is over: report its own outcome
    Requeued, // the job waits again in its old place (no retry used): show it as waiting
    GaveUp, // limited on MAX_LIMITED_PAUSES pauses in a row: fail it as limited for good
    Stopped, // limited, but a stop has dropped its run meanwhile: report it as stopped
};

// A pause starting or ending, for the log.
struct SiteEvent
{
    enum class Kind { Paused, Resumed };
    Kind kind = Kind::Paused;
    QString site;
    QString reason; // Paused: what the site answered
    std::chrono::seconds pause { 0 }; // Paused: how long
    bool site_wait = false; // Paused: the length is the wait the site asked for

    QString log_text() const;
    friend bool operator==(const SiteEvent &, const SiteEvent &) = default;
};

struct CoolingSite
{
    QString site;
    std::chrono::seconds left { 0 }; // rounded up
};

struct SiteQueueStatus
{
    qsizetype queued = 0; // jobs waiting, those of cooling sites included
    qsizetype running = 0; // jobs of this run taken and not finished yet
    qsizetype queued_at_cooling = 0; // of queued, those whose site is cooling
    std::vector<CoolingSite> cooling; // soonest end first

    // The run has not ended while this is true, also when nothing can start yet.
    bool has_work() const { return queued > 0 || running > 0; }
    // Nothing runs and everything waits for a cooling site: the status line shows the soonest.
    bool only_cooling_left() const
    {
        return running == 0 && queued > 0 && queued == queued_at_cooling;
    }
};

// "等待站点冷却：{site} {mm:ss}"
QString cooling_status_text(const CoolingSite &cooling);

// The queue policy that workers ask for their next job; thread-safe. Jobs wait oldest first;
// a take gets the oldest job whose site is below its limit, not cooling down and last started
// at least the interval ago, so a busy or cooling site never holds up the others. A take costs
// O(log sites), whatever the number of jobs: each site keeps its own queue, and only sites
// that may start now are indexed, by the age of their oldest job.
//
// The job type lives in SiteScheduler below; this part is the same for every job type.
class SiteSchedulerBase
{
public:
    SiteSchedulerBase(const SiteSchedulerBase &) = delete;
    SiteSchedulerBase &operator=(const SiteSchedulerBase &) = delete;

    // Applies to the next takes and pauses; a pause under way keeps its end.
    void set_rules(const SiteRules &rules);

    // Pauses started or ended since the last call, in order. Ends are noticed when anyone
    // asks the scheduler anything, and by waiting takes when they are due.
    std::vector<SiteEvent> take_events();
    SiteQueueStatus status();

    // Makes waiting takes read the clock again; for a clock that is moved by hand.
    void notify_time_changed();

protected:
    struct Node
    {
        virtual ~Node() = default;
        QString site;
        quint64 seq = 0; // queue order: lower is older
        quint64 run = 0; // the stop count when it was queued
        int limited_pauses = 0; // pauses in a row that this job met
    };

    explicit SiteSchedulerBase(SteadyClock clock);
    ~SiteSchedulerBase();

    void push(std::unique_ptr<Node> node);
    std::unique_ptr<Node> pop(std::chrono::milliseconds max_wait, const std::stop_token &stop);
    AfterFinish finish(std::unique_ptr<Node> node, const SiteOutcome &outcome);
    std::vector<std::unique_ptr<Node>> clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <typename Payload> class SiteScheduler : public SiteSchedulerBase
{
    struct Job : Node
    {
        Job(QString site_name, Payload job_payload)
            : payload(std::move(job_payload))
        {
            site = std::move(site_name);
        }
        Payload payload;
    };

public:
    // A job a worker holds until it hands it back to finished(). One let go without that
    // counts as failed, so its site's place is never lost. The scheduler must outlive it.
    class Taken
    {
    public:
        Taken(Taken &&other) noexcept
            : scheduler_(other.scheduler_)
            , job_(std::move(other.job_))
        { }
        Taken &operator=(Taken &&other) noexcept
        {
            if (this != &other) {
                release();
                scheduler_ = other.scheduler_;
                job_ = std::move(other.job_);
            }
            return *this;
        }
        ~Taken() { release(); }

        const QString &site() const { return job_->site; }
        const Payload &payload() const { return job_->payload; }

    private:
        friend SiteScheduler;
        Taken(SiteScheduler *scheduler, std::unique_ptr<Job> job)
            : scheduler_(scheduler)
            , job_(std::move(job))
        { }
        void release()
        {
            if (job_)
                scheduler_->finish(std::move(job_), SiteOutcome::failed());
        }
        SiteScheduler *scheduler_;
        std::unique_ptr<Job> job_;
    };

    // An empty clock means the steady clock.
    explicit SiteScheduler(SteadyClock clock = {})
        : SiteSchedulerBase(std::move(clock))
    { }

    void enqueue(QString site, Payload payload)
    {
        push(std::make_unique<Job>(std::move(site), std::move(payload)));
    }

    // Waits up to max_wait for a job that may start; nothing when none came or a stop came.
    std::optional<Taken> take(std::chrono::milliseconds max_wait, const std::stop_token &stop = {})
    {
        std::unique_ptr<Node> node = pop(max_wait, stop);
        if (!node)
            return std::nullopt;
        return Taken(this, std::unique_ptr<Job>(static_cast<Job *>(node.release())));
    }

    // Every taken job comes back here exactly once. The scheduler keeps the job when it is
    // queued again, so read what the report needs first.
    AfterFinish finished(Taken taken, const SiteOutcome &outcome)
    {
        return finish(std::move(taken.job_), outcome);
    }

    // Drops every queued job, every pause and every site's doubling, and returns the jobs (in
    // no particular order).
    // Jobs still taken finish as jobs of a stopped run; until then they count towards their
    // site's limit, since they still talk to the site.
    std::vector<Payload> stop()
    {
        std::vector<std::unique_ptr<Node>> nodes = clear();
        std::vector<Payload> jobs;
        jobs.reserve(nodes.size());
        for (std::unique_ptr<Node> &node : nodes)
            jobs.push_back(std::move(static_cast<Job &>(*node).payload));
        return jobs;
    }
};

} // namespace zorvell

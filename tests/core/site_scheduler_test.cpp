/*
 * Drives the per-site job queue on a clock that the tests move by hand. Jobs are queued under a
 * site, taken when that site's rules allow, and handed back with an outcome that ends them, queues
 * them again or gives them up. A limited outcome also pauses the whole site, and such pauses grow
 * until a success. The tests look at the order of the jobs taken, the events and the status. Some
 * put a take on a second thread to show what wakes it, and one uses the real clock.
 */
#include "engine/site_scheduler.h"

#include "fake_clock.h"
#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using std::chrono::seconds;

namespace {

using Scheduler = SiteScheduler<int>;
using Taken = Scheduler::Taken;

// Jobs are numbers; site_of_job gives each job's site: 100-199 "a.com", 200-299 "b.com", ...
QString site_of_job(int job)
{
    // 101 / 100 - 1 is 0, which gives "a.com"; 301 gives 2 and "c.com". Jobs below 100 have no
    // site.
    return QString(QChar(u'a' + job / 100 - 1)) + u".com"_s;
}

// Time stands still unless a test advances the clock, so pauses of an hour cost nothing and their
// ends can be checked to the second.
class SiteSchedulerTest : public ::testing::Test
{
protected:
    // Tests that set no rules run on the defaults of SiteRules, under which four jobs of one site
    // may run together and the first pause lasts 60 seconds.
    SiteSchedulerTest() { scheduler.set_rules(rules); }

    // The order is jobs at once, seconds between starts, seconds of cool-down; 0 switches off
    // either of the first two.
    void set_rules(int concurrency, int interval, int cooldown)
    {
        rules = { concurrency, interval, cooldown };
        scheduler.set_rules(rules);
    }
    void enqueue(std::initializer_list<int> jobs)
    {
        for (const int job : jobs)
            scheduler.enqueue(site_of_job(job), job);
    }
    // Takes every job that may start now, without waiting; they are held in `running`.
    std::vector<int> take_all()
    {
        std::vector<int> jobs;
        // With a wait of 0 an empty result means that nothing may start now, though jobs may still
        // be queued.
        while (std::optional<Taken> taken = scheduler.take(0ms)) {
            jobs.push_back(taken->payload());
            // The Taken has to be kept: it holds the job's place at its site, and letting it go
            // ends the job as failed.
            running.emplace(taken->payload(), std::move(*taken));
        }
        return jobs;
    }
    AfterFinish finish(int job, const SiteOutcome &outcome)
    {
        auto it = running.find(job);
        EXPECT_NE(it, running.end()) << "job " << job << " is not running";
        // Moved out before the entry is erased, since erasing a Taken that still held the job
        // would end it as failed before the real outcome is given.
        Taken taken = std::move(it->second);
        running.erase(it);
        return scheduler.finished(std::move(taken), outcome);
    }
    // Without retry_after the pause follows the site's cool-down; with it, the wait the site asked
    // for.
    AfterFinish limit(int job, std::optional<seconds> retry_after = {})
    {
        return finish(job, SiteOutcome::limited(u"HTTP 429"_s, retry_after));
    }
    // Lengths of the pauses started since the last call, in seconds.
    std::vector<qint64> pauses()
    {
        std::vector<qint64> lengths;
        // Taking the events empties the scheduler's list, so a call whose result is ignored serves
        // to discard earlier pauses. Resumed events are lost here as well.
        for (const SiteEvent &e : scheduler.take_events())
            if (e.kind == SiteEvent::Kind::Paused)
                lengths.push_back(e.pause.count());
        return lengths;
    }

    // A take on another thread, once it waits for a job. Its clock stands still and it may wait
    // for a day: only a wake-up from the scheduler ends it in time (else the suite's time-out
    // fails the test).
    std::future<int> waiting_take()
    {
        // Counted before the thread starts; otherwise the take might read the clock first and the
        // wait below would miss it.
        const int reads = clock.reads();
        auto job = std::async(std::launch::async, [this] {
            std::optional<Taken> taken = scheduler.take(24h);
            // 0 is no job's number, so it can stand for a take that came back empty.
            return taken ? taken->payload() : 0;
        });
        clock.wait_for_read_after(reads);
        return job;
    }

    FakeClock clock;
    // The order of these members matters: the scheduler is built from the clock above it, and the
    // jobs in running are destroyed before the scheduler they report to.
    Scheduler scheduler { clock.function() };
    SiteRules rules;
    std::map<int, Taken> running;
};

TEST_F(SiteSchedulerTest, OldestFirstAcrossSites)
{
    // Numbers and sites are mixed so that sorting by either would give another order than the one
    // queued.
    enqueue({ 201, 101, 301, 102, 202 });
    EXPECT_EQ(take_all(), (std::vector { 201, 101, 301, 102, 202 }));
}

TEST_F(SiteSchedulerTest, PerSiteLimitHolds)
{
    struct Case
    {
        int concurrency;
        size_t first_takes;
    };
    // With five jobs queued, a limit of 8 is never reached, and 0 means no limit, so both start
    // all five.
    const Case cases[] = { { 1, 1 }, { 2, 2 }, { 8, 5 }, { 0, 5 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.concurrency);
        // The jobs must go before the next case: stop alone leaves a running job in its place,
        // which would count against the new limit.
        running.clear(); // a job let go counts as failed
        scheduler.stop();
        set_rules(c.concurrency, 0, 60);
        enqueue({ 101, 102, 103, 104, 105 });
        const std::vector<int> first = take_all();
        EXPECT_EQ(first.size(), c.first_takes);
        if (first.size() < 5) {
            // A finished job frees its place for the next oldest one.
            finish(first.front(), SiteOutcome::failed());
            // With a limit of 2, jobs 101 and 102 start first; one end frees one place, and 101 +
            // 2 gives 103.
            EXPECT_EQ(take_all(), std::vector { int(101 + c.first_takes) });
        }
    }
}

TEST_F(SiteSchedulerTest, BusyOrCoolingSiteDoesNotHoldUpOthers)
{
    set_rules(1, 0, 60);
    enqueue({ 101, 102, 103, 201, 301, 202 });
    // 102 and 103 are older than 201 and 301 but wait for 101, and the younger jobs pass them.
    EXPECT_EQ(take_all(), (std::vector { 101, 201, 301 }));
    finish(201, SiteOutcome::succeeded());
    EXPECT_EQ(take_all(), std::vector { 202 });

    // a.com cools down: c.com's new jobs go first, a.com's wait in their places.
    EXPECT_EQ(limit(101), AfterFinish::Requeued);
    enqueue({ 302 });
    finish(301, SiteOutcome::succeeded());
    EXPECT_EQ(take_all(), std::vector { 302 });
    clock.advance(60s);
    // 101 comes back ahead of 102 and 103, and takes the site's one place.
    EXPECT_EQ(take_all(), std::vector { 101 });
}

TEST_F(SiteSchedulerTest, LimitedJobWaitsInItsOldPlaceAndRunningOnesFinish)
{
    enqueue({ 101, 102, 103, 104 });
    EXPECT_EQ(take_all(), (std::vector { 101, 102, 103, 104 }));
    // 102 is limited before 101, yet they must come back as 101, 102: the place in the queue dates
    // from the first enqueue, not from the return.
    EXPECT_EQ(limit(102), AfterFinish::Requeued);
    EXPECT_EQ(limit(101), AfterFinish::Requeued);
    // Running jobs of the site finish as they would; nothing of it starts while it cools.
    EXPECT_EQ(finish(103, SiteOutcome::succeeded()), AfterFinish::Ended);
    EXPECT_EQ(finish(104, SiteOutcome::failed()), AfterFinish::Ended);
    EXPECT_TRUE(take_all().empty());
    // The pause is 60 seconds: at 59 the site is still closed, and at 60 it is open.
    clock.advance(59s);
    EXPECT_TRUE(take_all().empty());
    clock.advance(1s);
    EXPECT_EQ(take_all(), (std::vector { 101, 102 }));
}

TEST_F(SiteSchedulerTest, PauseDoublesUpToAnHourAndASuccessResetsIt)
{
    struct Case
    {
        int cooldown;
        std::vector<qint64> lengths;
    };
    // Each pause is twice the last, cut at 3600: after 1920 would come 3840. From 1000 the cut
    // already meets the third pause, 4000.
    const Case cases[] = {
        { 60, { 60, 120, 240, 480, 960, 1920, 3600, 3600 } },
        { 1000, { 1000, 2000, 3600, 3600 } },
        { 3600, { 3600, 3600 } },
    };
    int next_job = 101;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cooldown);
        set_rules(0, 0, c.cooldown);
        std::vector<qint64> seen;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // A job of its own each time: a job gives up after MAX_LIMITED_PAUSES.
            const int job = next_job++;
            enqueue({ job });
            ASSERT_EQ(take_all(), std::vector { job });
            limit(job);
            const std::vector<qint64> started = pauses();
            seen.insert(seen.end(), started.begin(), started.end());
            // An hour is the longest pause, so this step ends whichever one is running.
            clock.advance(seconds(SiteRules::MAX_COOLDOWN_SECONDS));
            ASSERT_EQ(take_all(), std::vector { job });
            finish(job, SiteOutcome::failed()); // a failure leaves the doubling alone
        }
        EXPECT_EQ(seen, c.lengths);

        const int job = next_job++;
        enqueue({ job });
        take_all();
        // The success under test: the next limit must pause for the plain cool-down again, not for
        // the hour reached above.
        finish(job, SiteOutcome::succeeded());
        enqueue({ next_job });
        take_all();
        limit(next_job++);
        EXPECT_EQ(pauses(), std::vector<qint64> { c.cooldown });
        clock.advance(seconds(SiteRules::MAX_COOLDOWN_SECONDS));
        take_all();
        // next_job has already moved on, so the job just limited is one less. Its success also
        // clears the doubling before the next case.
        finish(next_job - 1, SiteOutcome::succeeded());
    }
}

// The site's own wait sets the pause, within a second and the hour, whatever the cool-down.
TEST_F(SiteSchedulerTest, RetryAfterSetsThePause)
{
    struct Case
    {
        seconds retry_after;
        qint64 pause;
    };
    // A wait of 0 is raised to 1 second, and 99999 is cut to the hour.
    const Case cases[] = {
        { 0s, 1 },
        { 1s, 1 },
        { 2s, 2 },
        { 7s, 7 },
        { 3599s, 3599 },
        { 3600s, SiteRules::MAX_COOLDOWN_SECONDS },
        { 99999s, SiteRules::MAX_COOLDOWN_SECONDS },
    };
    // 600 is none of the expected pauses, so a pause that used the cool-down by mistake would
    // show.
    set_rules(0, 0, 600);
    int job = 101;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retry_after.count());
        enqueue({ job });
        ASSERT_EQ(take_all(), std::vector { job });
        EXPECT_EQ(limit(job, c.retry_after), AfterFinish::Requeued);
        EXPECT_EQ(pauses(), std::vector<qint64> { c.pause });
        // One second short of the end; for a pause of 1 the clock does not move at all.
        clock.advance(seconds(c.pause - 1));
        EXPECT_TRUE(take_all().empty());
        clock.advance(1s);
        ASSERT_EQ(take_all(), std::vector { job });
        finish(job++, SiteOutcome::succeeded());
    }
}

// Only the cool-down doubles: a pause on the site's wait neither doubles nor counts towards
// the next cool-down's doubling.
TEST_F(SiteSchedulerTest, TheSitesWaitLeavesTheDoublingAlone)
{
    struct Step
    {
        std::optional<seconds> retry_after;
        qint64 pause;
    };
    // The steps without a wait give 60, 120, 240, as if the waits between them had not happened.
    const Step steps[] = {
        { 5s, 5 },
        { 5s, 5 },
        { std::nullopt, 60 },
        { 2s, 2 },
        { 2s, 2 },
        { std::nullopt, 120 },
        { 30s, 30 },
        { std::nullopt, 240 },
    };
    int job = 101;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.pause);
        // A job of its own each time: a job gives up after MAX_LIMITED_PAUSES.
        enqueue({ job });
        ASSERT_EQ(take_all(), std::vector { job });
        limit(job, step.retry_after);
        EXPECT_EQ(pauses(), std::vector<qint64> { step.pause });
        clock.advance(seconds(step.pause));
        ASSERT_EQ(take_all(), std::vector { job });
        // Ends as failed, because a success would reset the doubling that the next steps depend
        // on.
        finish(job++, SiteOutcome::failed());
    }
}

TEST_F(SiteSchedulerTest, JobsLimitedSideBySideShareOnePause)
{
    enqueue({ 101, 102 });
    take_all();
    limit(101);
    // The site is already pausing when this second limit arrives, so it starts no pause of its own
    // and does not double the first to 120.
    limit(102);
    EXPECT_EQ(pauses(), std::vector<qint64> { 60 });
}

TEST_F(SiteSchedulerTest, FivePausesInARowGiveUp)
{
    enqueue({ 101, 102 });
    ASSERT_EQ(take_all(), (std::vector { 101, 102 }));
    finish(102, SiteOutcome::failed());
    // Runs one time fewer than the maximum. The limit after the loop is the one that makes the job
    // give up.
    for (int pause = 1; pause < MAX_LIMITED_PAUSES; ++pause) {
        SCOPED_TRACE(pause);
        EXPECT_EQ(limit(101), AfterFinish::Requeued);
        clock.advance(seconds(SiteRules::MAX_COOLDOWN_SECONDS));
        ASSERT_EQ(take_all(), std::vector { 101 });
    }
    EXPECT_EQ(limit(101), AfterFinish::GaveUp);
    const SiteQueueStatus status = scheduler.status();
    // The job given up is neither queued nor running, and 102 ended earlier, so no work is left
    // even though the site still cools.
    EXPECT_EQ(status.queued, 0);
    EXPECT_FALSE(status.has_work());
    // The site still pauses: it did push back.
    EXPECT_EQ(status.cooling.size(), 1u);
}

TEST_F(SiteSchedulerTest, IntervalBetweenStartsOfOneSite)
{
    set_rules(0, 10, 60);
    enqueue({ 101, 102, 201, 103 });
    // 102 has to wait because 101 started just now; 201 belongs to another site and passes it.
    EXPECT_EQ(take_all(), (std::vector { 101, 201 }));
    clock.advance(9s);
    EXPECT_TRUE(take_all().empty());
    clock.advance(1s);
    EXPECT_EQ(take_all(), std::vector { 102 });
    // The interval runs from the last start: 102 went at 10 seconds, so 103 may go at 20.
    clock.advance(10s);
    EXPECT_EQ(take_all(), std::vector { 103 });
}

TEST_F(SiteSchedulerTest, StopDropsQueuedJobsAndPauses)
{
    set_rules(1, 0, 60);
    enqueue({ 101, 102, 201, 202 });
    ASSERT_EQ(take_all(), (std::vector { 101, 201 }));
    limit(101);
    limit(201); // both sites pause
    // What comes back is both the jobs never started, 102 and 202, and the limited ones waiting to
    // run again, 101 and 201. Sorted because their order is not under test.
    std::vector<int> dropped = scheduler.stop();
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector { 101, 102, 201, 202 }));
    SiteQueueStatus status = scheduler.status();
    EXPECT_FALSE(status.has_work());
    EXPECT_TRUE(status.cooling.empty());

    // The next run starts at once, and its first pause is the first length again.
    pauses();
    enqueue({ 101 });
    EXPECT_EQ(take_all(), std::vector { 101 });
    limit(101);
    EXPECT_EQ(pauses(), std::vector<qint64> { 60 });
}

TEST_F(SiteSchedulerTest, JobOfAStoppedRunKeepsItsPlaceUntilItEnds)
{
    set_rules(1, 0, 60);
    enqueue({ 101 });
    take_all();
    // 101 is still held in running, so its place stays taken after the stop.
    scheduler.stop();
    enqueue({ 102 });
    // The stopped run's download still talks to the site.
    EXPECT_TRUE(take_all().empty());
    // A limit reported by a job of the stopped run neither queues it again nor pauses the site for
    // the new run, and 102 can start at once.
    EXPECT_EQ(limit(101), AfterFinish::Stopped);
    EXPECT_TRUE(scheduler.status().cooling.empty());
    EXPECT_EQ(take_all(), std::vector { 102 });
}

TEST_F(SiteSchedulerTest, CoolingSitesSoonestFirst)
{
    enqueue({ 101, 102, 201 });
    take_all();
    // b.com pauses at 0 and a.com at 10 seconds, so at 10 they have 50 and 60 seconds left. The
    // list goes by time left, not by name.
    limit(201);
    clock.advance(10s);
    limit(101);
    SiteQueueStatus status = scheduler.status();
    ASSERT_EQ(status.cooling.size(), 2u);
    EXPECT_EQ(status.cooling[0].site, u"b.com"_s);
    EXPECT_EQ(status.cooling[0].left, 50s);
    EXPECT_EQ(status.cooling[1].site, u"a.com"_s);
    EXPECT_EQ(status.cooling[1].left, 60s);
    // 102 still runs.
    EXPECT_FALSE(status.only_cooling_left());
    finish(102, SiteOutcome::succeeded());
    status = scheduler.status();
    EXPECT_TRUE(status.only_cooling_left());
    EXPECT_TRUE(status.has_work());
    // The two limited jobs, 101 and 201, both back in the queue of a cooling site.
    EXPECT_EQ(status.queued_at_cooling, 2);
    // 49.5 seconds are left and the text still says 00:50; part of a second is not cut off.
    clock.advance(500ms);
    EXPECT_EQ(
        cooling_status_text(scheduler.status().cooling.front()), u"等待站点冷却：b.com 00:50"_s);
}

TEST_F(SiteSchedulerTest, PauseEventsInOrder)
{
    enqueue({ 101 });
    take_all();
    limit(101);
    clock.advance(60s);
    // No take follows the clock's move, so take_events itself has to notice that the pause is over
    // and add the second event.
    const std::vector<SiteEvent> events = scheduler.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].log_text(), u"站点 a.com 限制了下载（HTTP 429），暂停 60 秒后继续。"_s);
    EXPECT_EQ(events[1].log_text(), u"站点 a.com 继续下载。"_s);
    EXPECT_TRUE(scheduler.take_events().empty());
}

// The log line says whose length the pause has: the site's or the cool-down's.
TEST(SiteEventLogText, Table)
{
    struct Case
    {
        SiteEvent event;
        QString text;
    };
    // The last field chooses the wording: true adds that the site asked for the wait. A Resumed
    // event shows neither reason nor length.
    const Case cases[] = {
        { { SiteEvent::Kind::Paused, u"a.com"_s, u"HTTP 429"_s, 60s, false },
            u"站点 a.com 限制了下载（HTTP 429），暂停 60 秒后继续。"_s },
        { { SiteEvent::Kind::Paused, u"a.com"_s, u"HTTP 429"_s, 2s, true },
            u"站点 a.com 限制了下载（HTTP 429），按网站要求暂停 2 秒后继续。"_s },
        { { SiteEvent::Kind::Paused, u"b.cn"_s, u"HTTP 503"_s, 3600s, true },
            u"站点 b.cn 限制了下载（HTTP 503），按网站要求暂停 3600 秒后继续。"_s },
        { { SiteEvent::Kind::Paused, u"b.cn"_s, u"人机验证"_s, 120s, false },
            u"站点 b.cn 限制了下载（人机验证），暂停 120 秒后继续。"_s },
        { { SiteEvent::Kind::Resumed, u"b.cn"_s, {}, 0s, false }, u"站点 b.cn 继续下载。"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(c.event.log_text(), c.text);
    }
}

// What the scheduler logs for a pause on the site's wait.
TEST_F(SiteSchedulerTest, APauseOnTheSitesWaitIsLoggedAsSuch)
{
    enqueue({ 101 });
    take_all();
    limit(101, 2s);
    const std::vector<SiteEvent> events = scheduler.take_events();
    // The clock has not moved, so there is no event yet for the end of the pause.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0].log_text(), u"站点 a.com 限制了下载（HTTP 429），按网站要求暂停 2 秒后继续。"_s);
}

TEST_F(SiteSchedulerTest, WaitingTakeWakesWhenThePauseEnds)
{
    set_rules(0, 0, SiteRules::MAX_COOLDOWN_SECONDS);
    enqueue({ 101 });
    take_all();
    limit(101);
    std::future<int> waiting = waiting_take();
    clock.advance(seconds(SiteRules::MAX_COOLDOWN_SECONDS));
    // Moving the fake clock wakes no thread. This call makes the waiting take read the time again
    // and find the pause over.
    scheduler.notify_time_changed();
    EXPECT_EQ(waiting.get(), 101);
}

TEST_F(SiteSchedulerTest, WaitingTakeWakesWhenAJobFinishes)
{
    set_rules(1, 0, 60);
    enqueue({ 101, 102 });
    take_all();
    std::future<int> waiting = waiting_take();
    // The clock stands still here, so the freed place alone must wake the take and let 102 go.
    finish(101, SiteOutcome::succeeded());
    EXPECT_EQ(waiting.get(), 102);
}

TEST_F(SiteSchedulerTest, WaitingTakeEndsOnItsStopToken)
{
    enqueue({ 101 });
    take_all();
    std::stop_source stop;
    // Done by hand instead of through waiting_take, since this take needs a stop token. The count
    // is again read before the thread starts.
    const int reads = clock.reads();
    auto waiting = std::async(std::launch::async,
        [this, token = stop.get_token()] { return scheduler.take(24h, token).has_value(); });
    clock.wait_for_read_after(reads);
    // The token is set before the scheduler is stopped, so a take woken by the stop finds the
    // request already made.
    stop.request_stop();
    scheduler.stop();
    EXPECT_FALSE(waiting.get());
}

TEST(SiteSchedulerRealClock, PauseEndWakesAWaitingTake)
{
    Scheduler scheduler;
    scheduler.enqueue(u"a.com"_s, 1);
    std::optional<Taken> taken = scheduler.take(0ms);
    ASSERT_TRUE(taken);
    scheduler.finished(std::move(*taken), SiteOutcome::limited(u"HTTP 429"_s, 1s));
    // Nothing calls notify_time_changed here: the take must wake by itself after the real second.
    // The 30 seconds only bound a failing run.
    taken = scheduler.take(30s);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->payload(), 1);
}

TEST(SiteRules, ClampedTable)
{
    struct Case
    {
        SiteRules in, out;
    };
    // Values beyond a limit move to that limit, such as 9 to 8 and 4 to 5, while values on a limit
    // stay as they are.
    const Case cases[] = {
        { { 0, 0, 60 }, { 0, 0, 60 } },
        { { -1, -5, 4 }, { 0, 0, 5 } },
        { { 9, 601, 3601 }, { 8, 600, 3600 } },
        { { 8, 600, 5 }, { 8, 600, 5 } },
    };
    for (const Case &c : cases) {
        const SiteRules r = c.in.clamped();
        EXPECT_EQ(r.site_concurrency, c.out.site_concurrency);
        EXPECT_EQ(r.site_interval_seconds, c.out.site_interval_seconds);
        EXPECT_EQ(r.cooldown_seconds, c.out.cooldown_seconds);
    }
}

TEST(CoolingStatusText, Table)
{
    EXPECT_EQ(cooling_status_text({ u"youtube.com"_s, 0s }), u"等待站点冷却：youtube.com 00:00"_s);
    EXPECT_EQ(cooling_status_text({ u"x.cn"_s, 61s }), u"等待站点冷却：x.cn 01:01"_s);
    // Minutes do not roll over into hours, so the longest pause reads 60:00.
    EXPECT_EQ(cooling_status_text({ u"x.cn"_s, 3600s }), u"等待站点冷却：x.cn 60:00"_s);
}

} // namespace

} // namespace zorvell

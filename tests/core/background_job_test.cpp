#include "tasks/background_job.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <vector>

namespace zorvell {

namespace {

// Runs the event loop until done() holds.
bool deliver_until(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(60000); // a safety net, not a speed figure
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Whatever reached the receiver, and on which thread.
struct Received
{
    std::vector<int> progress;
    std::optional<int> result;
    std::vector<QThread *> threads;
};

using Job = BackgroundJob<int, int>;

void start(Job &job, QObject *receiver, Received &got, std::function<int(std::stop_token)> work,
    std::vector<int> reports = {})
{
    job.start(
        receiver,
        [work = std::move(work), reports](std::stop_token stop, const Job::Report &report) {
            for (const int value : reports)
                report(value);
            return work(stop);
        },
        [&got](int result) {
            got.result = result;
            got.threads.push_back(QThread::currentThread());
        },
        [&got](int progress) {
            got.progress.push_back(progress);
            got.threads.push_back(QThread::currentThread());
        });
}

// Work that waits for its stop and says whether it saw one.
int until_stopped(std::stop_token stop)
{
    while (!stop.stop_requested())
        QThread::msleep(1);
    return -1;
}

} // namespace

TEST(BackgroundJob, ProgressThenTheResultReachTheReceiverOnItsThread)
{
    QObject receiver;
    Received got;
    Job job;
    QThread *work_thread = nullptr;
    start(job, &receiver, got,
        [&](std::stop_token) {
            work_thread = QThread::currentThread();
            return 42;
        },
        { 1, 2, 3 });
    EXPECT_TRUE(job.running());
    ASSERT_TRUE(deliver_until([&] { return got.result.has_value(); }));
    EXPECT_EQ(got.progress, (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(*got.result, 42);
    EXPECT_FALSE(job.running());
    EXPECT_NE(work_thread, QThread::currentThread());
    for (QThread *thread : got.threads)
        EXPECT_EQ(thread, QThread::currentThread());
}

TEST(BackgroundJob, AStopReachesTheWorkWhichStillDeliversItsResult)
{
    QObject receiver;
    Received got;
    Job job;
    std::latch begun(1);
    start(job, &receiver, got, [&](std::stop_token stop) {
        begun.count_down();
        return until_stopped(stop);
    });
    begun.wait();
    job.request_stop();
    ASSERT_TRUE(deliver_until([&] { return got.result.has_value(); }));
    EXPECT_EQ(*got.result, -1);
}

// A stop asked of a job before its start does not carry over; one asked together with the
// start is seen by the work even before it begins, and reset() drops the result.
TEST(BackgroundJob, StopBeforeStartAndResetRightAfterIt)
{
    QObject receiver;
    Job job;
    job.request_stop();
    job.reset();
    EXPECT_FALSE(job.running());

    Received got;
    start(job, &receiver, got, [](std::stop_token stop) { return stop.stop_requested() ? 1 : 0; });
    ASSERT_TRUE(deliver_until([&] { return got.result.has_value(); }));
    EXPECT_EQ(*got.result, 0);

    Received dropped;
    std::atomic_bool saw_stop { false };
    start(job, &receiver, dropped, [&](std::stop_token stop) {
        saw_stop = until_stopped(stop) == -1;
        return 7;
    });
    job.reset();
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(job.running());
    QCoreApplication::processEvents();
    EXPECT_FALSE(dropped.result.has_value());
    EXPECT_TRUE(dropped.threads.empty());
}

TEST(BackgroundJob, AStartAgainDropsWhatTheEarlierRunHadNotDelivered)
{
    QObject receiver;
    Received first, second;
    Job job;
    start(job, &receiver, first, until_stopped, { 5 });
    start(job, &receiver, second, [](std::stop_token) { return 2; }, { 6 });
    ASSERT_TRUE(deliver_until([&] { return second.result.has_value(); }));
    EXPECT_EQ(second.progress, std::vector<int> { 6 });
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.progress.empty());
    EXPECT_FALSE(first.result.has_value());
}

// Whether it goes before the work reports or after (with the wake-up waiting in the event
// loop), a receiver that is gone gets nothing, neither through the event loop nor finish_now().
TEST(BackgroundJob, NothingReachesAReceiverThatIsGone)
{
    const struct
    {
        const char *name;
        bool report_first;
    } cases[]
        = { { "gone before the first report", false }, { "gone with a report waiting", true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = std::make_unique<QObject>();
        Received got;
        Job job;
        std::latch reported(1), go(1);
        job.start(
            receiver.get(),
            [&](std::stop_token, const Job::Report &report) {
                if (c.report_first)
                    report(1);
                reported.count_down();
                go.wait();
                report(2);
                return 3;
            },
            [&got](int result) { got.result = result; },
            [&got](int progress) { got.progress.push_back(progress); });
        reported.wait();
        receiver.reset();
        go.count_down();
        job.finish_now();
        QCoreApplication::processEvents();
        EXPECT_TRUE(got.progress.empty());
        EXPECT_FALSE(got.result.has_value());
    }
}

TEST(BackgroundJob, FinishNowDeliversOnTheCallersTurn)
{
    QObject receiver;
    Received got;
    Job job;
    start(job, &receiver, got, [](std::stop_token) { return 9; }, { 4 });
    job.finish_now();
    EXPECT_EQ(got.progress, std::vector<int> { 4 });
    EXPECT_EQ(got.result, 9);
    EXPECT_FALSE(job.running());
    QCoreApplication::processEvents(); // the wake-up that follows finds nothing more
    EXPECT_EQ(got.progress.size(), 1u);
}

// The owner may start the next job from the result's callback.
TEST(BackgroundJob, TheResultsCallbackMayStartTheNextRun)
{
    QObject receiver;
    Job job;
    std::vector<int> results;
    std::function<void(int)> take = [&](int result) {
        results.push_back(result);
        if (result < 3)
            job.start(
                &receiver, [result](std::stop_token, const Job::Report &) { return result + 1; },
                take);
    };
    job.start(
        &receiver, [](std::stop_token, const Job::Report &) { return 1; }, take);
    ASSERT_TRUE(deliver_until([&] { return results.size() == 3; }));
    EXPECT_EQ(results, (std::vector<int> { 1, 2, 3 }));
}

} // namespace zorvell

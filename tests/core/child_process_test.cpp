/*
 * Starts real shells through ChildProcess and checks that what they started ends with them.
 * start() puts the child into a registered process group, run() hands over its output lines and
 * returns how it ended, and the destructor ends what is left. The tests note group() while the
 * child runs, because it is 0 after a stop or time-out, and use that number later to look for
 * survivors and for the registry entry.
 */
#include "engine/child_process.h"
#include "engine/child_reaper.h"

#include "process_groups.h"
#include "ui_message_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr int GRACE_MS = 200;

// A child that starts two grandchildren and waits for them.
std::unique_ptr<ChildProcess> family(const QString &script)
{
    return std::make_unique<ChildProcess>(u"/bin/sh"_s, QStringList { u"-c"_s, script }, GRACE_MS);
}

TEST(ChildProcess, TheChildAndWhatItStartedEndOnScopeExitStopAndTimeOut)
{
    enum class Ending { ScopeExit, StopBeforeWaiting, StopWhileWaiting, TimeOut };
    // A signal ignored with trap '' stays ignored in the programs the shell starts, so in the
    // second family SIGTERM ends neither the shell nor its sleeps.
    const struct
    {
        const char *name;
        QString script;
    } families[] = {
        { "polite", u"sleep 30 & sleep 30 & wait"_s },
        { "ignores SIGTERM", u"trap '' TERM; sleep 30 & sleep 30 & wait"_s },
    };
    const struct
    {
        const char *name;
        Ending ending;
    } endings[] = {
        { "scope exit", Ending::ScopeExit },
        { "stop before waiting", Ending::StopBeforeWaiting },
        { "stop while waiting", Ending::StopWhileWaiting },
        { "time-out", Ending::TimeOut },
    };
    for (const auto &f : families) {
        for (const auto &e : endings) {
            SCOPED_TRACE(std::string(f.name) + ", " + e.name);
            std::unique_ptr<ChildProcess> child = family(f.script);
            QString error;
            ASSERT_TRUE(child->start(&error)) << error.toStdString();
            const qint64 group = child->group();
            ASSERT_GT(group, 0);
            EXPECT_TRUE(registered_child_groups().contains(group));
            // start() can return before the shell has started its sleeps. Waiting for three
            // processes, the shell and two sleeps, keeps the later check for an empty group from
            // passing only because they did not exist yet.
            ASSERT_TRUE(wait_until([&] { return processes_in_group(group).size() == 3; }));

            std::stop_source stop;
            switch (e.ending) {
            case Ending::ScopeExit:
                child.reset();
                break;
            case Ending::StopBeforeWaiting:
                stop.request_stop();
                EXPECT_EQ(child->run(stop.get_token()), ChildProcess::Ended::Stopped);
                break;
            case Ending::StopWhileWaiting: {
                std::jthread stopper([&] { stop.request_stop(); });
                EXPECT_EQ(child->run(stop.get_token()), ChildProcess::Ended::Stopped);
                break;
            }
            case Ending::TimeOut:
                // An empty token never asks for a stop and the sleeps last 30 s, so the limit of
                // 100 is what ends this run.
                EXPECT_EQ(child->run({}, 100), ChildProcess::Ended::TimedOut);
                break;
            }
            if (child) {
                EXPECT_FALSE(child->running());
                EXPECT_EQ(child->group(), 0);
            }
            EXPECT_TRUE(wait_until([&] { return processes_in_group(group).isEmpty(); }, 3000))
                << processes_in_group(group).size() << " left";
            EXPECT_FALSE(registered_child_groups().contains(group));
        }
    }
}

// What a grandchild leaves running after its parent exited still ends with the guard.
TEST(ChildProcess, AGrandchildOutlivingTheChildEndsWithTheGuard)
{
    qint64 group = 0;
    {
        // The shell exits right after the echo while the sleep still holds the inherited output
        // pipe, so run() has to return on the child's exit and not on the end of its output.
        ChildProcess child(u"/bin/sh"_s, { u"-c"_s, u"sleep 30 & echo started"_s }, GRACE_MS);
        ASSERT_TRUE(child.start(nullptr));
        group = child.group();
        QList<QByteArray> lines;
        EXPECT_EQ(child.run({}, -1, [&](const QByteArray &line) { lines << line; }),
            ChildProcess::Ended::Exited);
        EXPECT_EQ(lines, QList<QByteArray> { "started" });
        EXPECT_EQ(processes_in_group(group).size(), 1) << "the sleep goes on";
    }
    EXPECT_TRUE(wait_until([&] { return processes_in_group(group).isEmpty(); }, 3000));
    EXPECT_FALSE(registered_child_groups().contains(group));
}

TEST(ChildProcess, LinesArriveWholeAndTheExitIsReported)
{
    // The first piece ends in b without a line break, and 0.2 s later c, CR LF and d follow. So b
    // has to be held until the line is complete as bc, the CR goes with the line break, and d is
    // delivered at the exit although no break follows it.
    ChildProcess child(u"/bin/sh"_s,
        { u"-c"_s, u"printf 'a\\nb'; sleep 0.2; printf 'c\\r\\nd'; exit 3"_s }, GRACE_MS);
    ASSERT_TRUE(child.start(nullptr));
    QList<QByteArray> lines;
    EXPECT_EQ(child.run({}, -1, [&](const QByteArray &line) { lines << line; }),
        ChildProcess::Ended::Exited);
    EXPECT_EQ(lines, (QList<QByteArray> { "a", "bc", "d" }));
    EXPECT_EQ(child.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process().exitCode(), 3);
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy)
{
    // The whole registry is compared with its earlier state, so the check does not depend on it
    // being empty.
    const QList<qint64> before = registered_child_groups();
    ChildProcess child(u"/nonexistent/zorvell-no-such-program"_s, {});
    QString error;
    EXPECT_FALSE(child.start(&error));
    EXPECT_TRUE(error.startsWith(u"无法启动 /nonexistent/zorvell-no-such-program："_s))
        << error.toStdString();
    EXPECT_EQ(child.group(), 0);
    EXPECT_EQ(child.run({}), ChildProcess::Ended::Exited);
    EXPECT_EQ(registered_child_groups(), before);
}

} // namespace

} // namespace zorvell

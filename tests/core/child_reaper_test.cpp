/*
 * Checks on real shells that a registered process group can be ended as a whole: by terminating
 * it, by killing all registered groups, or through the watchdog when the program that started it
 * dies. start_group() makes the shell a group leader, starts it and registers its id; the tests
 * then wait until the expected processes exist, end them and poll until the group is empty. The
 * registry is shared within the program, so the tests that end a group themselves also unregister
 * it.
 */
#include "engine/child_reaper.h"

#include "process_groups.h"
#include "ui_message_sink.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Starts "sh -c script" as the leader of its own group and registers the group.
qint64 start_group(QProcess &process, const QString &script)
{
    process.setProgram(u"/bin/sh"_s);
    process.setArguments({ u"-c"_s, script });
    // Has to come before start(), since it prepares how the child is launched. The leader's
    // process id is then also the id of its group, which is why it can be registered below.
    make_child_group_leader(process);
    process.start();
    // On 0 nothing was registered. The helper prints even a 0, but the test reading it waits for a
    // number above 0.
    if (!process.waitForStarted())
        return 0;
    const qint64 pgid = process.processId();
    register_child_group(pgid);
    return pgid;
}

TEST(ChildReaper, TerminateEndsTheWholeGroupAlsoWhatIgnoresSigterm)
{
    struct Case
    {
        const char *name;
        QString script;
    };
    const Case cases[] {
        { "polite children", u"sleep 30 & sleep 30 & wait"_s },
        { "children that ignore SIGTERM", u"trap '' TERM; sleep 30 & sleep 30 & wait"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        const qint64 pgid = start_group(process, c.script);
        ASSERT_GT(pgid, 0);
        // If the group were the test program's own, the signals below would hit the test itself.
        EXPECT_NE(pgid, QCoreApplication::applicationPid());
        ASSERT_TRUE(wait_until([&] { return processes_in_group(pgid).size() == 3; }));
        EXPECT_TRUE(registered_child_groups().contains(pgid));

        terminate_child_group(process, pgid, 300);
        EXPECT_EQ(process.state(), QProcess::NotRunning);
        EXPECT_TRUE(wait_until([&] { return processes_in_group(pgid).isEmpty(); }, 3000))
            << processes_in_group(pgid).size() << " left";
        unregister_child_group(pgid);
        EXPECT_FALSE(registered_child_groups().contains(pgid));
    }
}

TEST(ChildReaper, KillAllEndsEveryRegisteredGroup)
{
    QProcess a, b;
    const qint64 first = start_group(a, u"sleep 30 & wait"_s);
    const qint64 second = start_group(b, u"sleep 30 & wait"_s);
    ASSERT_TRUE(first > 0 && second > 0);
    ASSERT_TRUE(wait_until([&] {
        return processes_in_group(first).size() == 2 && processes_in_group(second).size() == 2;
    }));
    kill_all_child_groups();
    EXPECT_TRUE(wait_until([&] {
        return processes_in_group(first).isEmpty() && processes_in_group(second).isEmpty();
    }));
    // Lets each QProcess notice that its shell has ended, as destroying one that still counts as
    // running gives a warning and another kill.
    a.waitForFinished();
    b.waitForFinished();
    unregister_child_group(first);
    unregister_child_group(second);
}

// Run only as the helper process of the next test: holds a group until it is killed.
TEST(ChildReaperHelper, HoldsAGroupUntilKilled)
{
    // Without this guard an ordinary run of all tests would sit here for a minute and leave a
    // group for the watchdog.
    if (qEnvironmentVariableIsEmpty("ZORVELL_REAPER_HELPER"))
        GTEST_SKIP() << "started only by WatchdogEndsTheGroupsOfAKilledProgram";
    QProcess process;
    // sh dies with its parent (death signal); the sleep below it has only the watchdog.
    const qint64 pgid = start_group(process, u"sleep 60 & wait"_s);
    printf("GROUP %lld\n", static_cast<long long>(pgid));
    // Standard output is a pipe here and therefore buffered in blocks, so without the flush the
    // line would not reach the waiting test in time.
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(ChildReaper, WatchdogEndsTheGroupsOfAKilledProgram)
{
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"ZORVELL_REAPER_HELPER"_s, u"1"_s);
    helper.setProcessEnvironment(env);
    helper.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_filter=ChildReaperHelper.HoldsAGroupUntilKilled"_s });
    ASSERT_TRUE(helper.waitForStarted());

    qint64 pgid = 0;
    QByteArray output;
    ASSERT_TRUE(wait_until(
        [&] {
            helper.waitForReadyRead(20);
            output += helper.readAllStandardOutput();
            const qsizetype at = output.indexOf("GROUP ");
            const qsizetype end = output.indexOf('\n', at);
            // Output can arrive in parts and holds the test framework's own lines too. The number
            // is read only once its line break is there, so 4321 cannot be taken as 43; the 6 is
            // the length of "GROUP ".
            if (at >= 0 && end > at)
                pgid = output.mid(at + 6, end - at - 6).toLongLong();
            return pgid > 0;
        },
        15000))
        << output.toStdString();
    // Both the shell and its sleep have to exist before the helper is killed, or an empty group
    // afterwards would prove nothing.
    ASSERT_TRUE(wait_until([&] { return processes_in_group(pgid).size() == 2; }));

    helper.kill(); // SIGKILL: no destructor, no atexit handler runs
    helper.waitForFinished();
    EXPECT_TRUE(wait_until([&] { return processes_in_group(pgid).isEmpty(); }, 5000))
        << "left running: " << processes_in_group(pgid).size();
}

} // namespace

} // namespace zorvell

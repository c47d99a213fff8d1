// Windows: every child runs in a kill-on-close job object of its own, so a cancel ends the
// child's whole tree and the death of this program ends every child.
#include "engine/child_reaper.h"

#include "ui_message_sink.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// The roles this test program plays as a child of itself, chosen by ZORVELL_REAPER_ROLE:
//   "sleeper"  sleeps for a minute;
//   "parent"   starts a sleeper (a plain child, or with "parent-in-job" one in a job of its
//              own), prints "CHILD <pid>" and sleeps for a minute.
void start_role(QProcess &process, const QString &role, bool in_job)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"ZORVELL_REAPER_ROLE"_s, role);
    process.setProcessEnvironment(env);
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments({ u"--gtest_filter=ChildReaperRole.*"_s });
    if (in_job)
        make_child_group_leader(process);
    process.start();
}

TEST(ChildReaperRole, Plays)
{
    const QString role = qEnvironmentVariable("ZORVELL_REAPER_ROLE");
    if (role.isEmpty())
        GTEST_SKIP() << "started only by the tests below";
    QProcess child;
    if (role != u"sleeper") {
        start_role(child, u"sleeper"_s, role == u"parent-in-job");
        if (!child.waitForStarted())
            return;
        printf("CHILD %lld\n", static_cast<long long>(child.processId()));
        fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A handle on a process that outlives its end, to wait for that end.
class Watched
{
public:
    explicit Watched(qint64 pid)
        : handle_(OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid)))
    { }
    ~Watched()
    {
        if (handle_)
            CloseHandle(handle_);
    }
    bool opened() const { return handle_ != nullptr; }
    bool ends_within(int ms) const
    {
        return WaitForSingleObject(handle_, DWORD(ms)) == WAIT_OBJECT_0;
    }

private:
    HANDLE handle_;
};

qint64 child_of(QProcess &parent)
{
    QByteArray output;
    qint64 pid = 0;
    wait_until(
        [&] {
            parent.waitForReadyRead(20);
            output += parent.readAllStandardOutput();
            const qsizetype at = output.indexOf("CHILD ");
            const qsizetype end = output.indexOf('\n', at);
            if (at >= 0 && end > at)
                pid = output.mid(at + 6, end - at - 6).trimmed().toLongLong();
            return pid > 0;
        },
        15000);
    return pid;
}

TEST(ChildReaperWindows, TerminateEndsTheChildWithWhatItStarted)
{
    QProcess parent;
    start_role(parent, u"parent"_s, true);
    ASSERT_TRUE(parent.waitForStarted());
    const qint64 pid = parent.processId();
    register_child_group(pid);
    const Watched grandchild(child_of(parent));
    ASSERT_TRUE(grandchild.opened());
    EXPECT_TRUE(child_group_alive(pid));
    EXPECT_TRUE(registered_child_groups().contains(pid));

    terminate_child_group(parent, pid, 300);
    EXPECT_EQ(parent.state(), QProcess::NotRunning);
    EXPECT_TRUE(grandchild.ends_within(5000)) << "the grandchild kept running";
    EXPECT_FALSE(child_group_alive(pid));
    unregister_child_group(pid);
    EXPECT_FALSE(registered_child_groups().contains(pid));
}

TEST(ChildReaperWindows, KillAllEndsEveryRegisteredTree)
{
    QProcess a, b;
    start_role(a, u"parent"_s, true);
    start_role(b, u"parent"_s, true);
    ASSERT_TRUE(a.waitForStarted() && b.waitForStarted());
    register_child_group(a.processId());
    register_child_group(b.processId());
    const Watched first(child_of(a)), second(child_of(b));
    ASSERT_TRUE(first.opened() && second.opened());

    kill_all_child_groups();
    EXPECT_TRUE(first.ends_within(5000));
    EXPECT_TRUE(second.ends_within(5000));
    a.waitForFinished();
    b.waitForFinished();
    unregister_child_group(a.processId());
    unregister_child_group(b.processId());
}

// The helper program puts its child into a job and is then killed outright: with its handles
// closed by the system, the job ends the child.
TEST(ChildReaperWindows, DeathOfTheProgramEndsItsChildren)
{
    QProcess helper;
    start_role(helper, u"parent-in-job"_s, false);
    ASSERT_TRUE(helper.waitForStarted());
    const Watched child(child_of(helper));
    ASSERT_TRUE(child.opened());
    EXPECT_FALSE(child.ends_within(0));

    helper.kill(); // TerminateProcess: nothing of the helper runs any more
    helper.waitForFinished();
    EXPECT_TRUE(child.ends_within(5000)) << "the child outlived the program";
}

} // namespace

} // namespace zorvell

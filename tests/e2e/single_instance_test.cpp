#include "app/single_instance.h"
#include "built_program.h"
#include "tasks/app_constants.h"
#include "temp_dir.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// A copy of the built program in a temporary folder, so its state files land there.
class ProgramFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo::exists(built_program()));
        ASSERT_TRUE(QFile::copy(built_program(), program()));
        dir_.write(u"zorvell_tasks.json"_s,
            R"({"tasks": [{"task_id": 7, "url": "https://v.example/7", "status": "待恢复"}]})");
    }

    QString program() const { return dir_.file(u"zorvell"_s); }
    QString file(const QString &name) const { return dir_.file(name); }
    QString output_dir(const QString &home) const
    {
        return file(home + u"/Downloads/"_s + APP_NAME + u"_Output"_s);
    }

    // Starts the program with a home folder of its own below the temporary folder.
    std::unique_ptr<QProcess> start(const QString &home) const
    {
        QDir().mkpath(file(home + u"/Downloads"_s));
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, file(home));
        env.remove(u"XDG_CONFIG_HOME"_s);
        env.remove(u"XDG_DATA_HOME"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::MergedChannels);
        child->start(program(), {});
        EXPECT_TRUE(child->waitForStarted());
        return child;
    }

    // The id of the process that holds the state folder's lock; 0 for none.
    qint64 lock_holder() const
    {
        qint64 pid = 0;
        QLockFile lock(file(STATE_LOCK_FILE_NAME));
        return lock.getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
    }

    // Every file below the folder with its size and time of change.
    std::map<QString, std::pair<qint64, QDateTime>> listing() const
    {
        std::map<QString, std::pair<qint64, QDateTime>> files;
        QDirIterator it(dir_.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            files[info.filePath()] = { info.size(), info.lastModified() };
        }
        return files;
    }

private:
    TempDir dir_;
};

bool wait_for_output(QProcess &child, const QString &text, int ms)
{
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (!QString::fromUtf8(seen).contains(text)) {
        if (clock.elapsed() > ms || child.state() == QProcess::NotRunning)
            return false;
        child.waitForReadyRead(100);
        seen += child.readAll();
    }
    return true;
}

// Ends a child the way a logout does and checks that it ended normally.
int terminate(QProcess &child)
{
    ::kill(pid_t(child.processId()), SIGTERM);
    EXPECT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    return child.exitCode();
}

using SingleInstance = ProgramFolder;

TEST_F(SingleInstance, ASecondCopyIsRefusedAndTouchesNothing)
{
    const auto first = start(u"home1"_s);
    // The restore creates the automatic output folder: start-up has got that far.
    ASSERT_TRUE(wait_for([&] { return QFileInfo(output_dir(u"home1"_s)).isDir(); }, 20000));
    EXPECT_EQ(lock_holder(), first->processId());
    const auto before = listing();
    const QByteArray tasks = TempDir::read(file(u"zorvell_tasks.json"_s));

    const auto second = start(u"home2"_s);
    ASSERT_TRUE(wait_for_output(*second, u"程序已在运行。"_s, 20000));
    // Its message box stays until it is answered; a termination request answers it too.
    EXPECT_EQ(terminate(*second), 1);

    EXPECT_FALSE(QFileInfo::exists(output_dir(u"home2"_s)));
    QDir(file(u"home2"_s)).removeRecursively(); // made by the test for the second copy
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(TempDir::read(file(u"zorvell_tasks.json"_s)), tasks);
    EXPECT_EQ(lock_holder(), first->processId());

    // The first copy goes on as if nothing happened, and releases the folder at its end.
    EXPECT_EQ(terminate(*first), 0);
    EXPECT_TRUE(QFileInfo::exists(file(u"zorvell_state.json"_s)));
    EXPECT_FALSE(QFileInfo::exists(file(STATE_LOCK_FILE_NAME)));
}

TEST_F(SingleInstance, TheLockOfACrashedCopyIsTakenOver)
{
    const auto crashed = start(u"home"_s);
    ASSERT_TRUE(wait_for([&] { return QFileInfo(output_dir(u"home"_s)).isDir(); }, 20000));
    crashed->kill();
    ASSERT_TRUE(crashed->waitForFinished(20000));
    ASSERT_NE(lock_holder(), 0); // left behind by the crash

    const auto next = start(u"home"_s);
    ASSERT_TRUE(wait_for([&] { return lock_holder() == next->processId(); }, 20000));
    EXPECT_EQ(terminate(*next), 0);
    EXPECT_TRUE(QFileInfo::exists(file(u"zorvell_state.json"_s)));
}

} // namespace

} // namespace zorvell

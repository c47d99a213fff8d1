#include "built_program.h"
#include "temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

namespace zorvell {

// A termination request (logout, Ctrl+C) closes the window the normal way: both state files
// are written and the interrupted task is kept for the next start.
TEST(QuitSignal, TerminationWritesBothStateFiles)
{
    ASSERT_TRUE(QFileInfo::exists(built_program()));
    TempDir dir;
    const QString program = dir.file(QStringLiteral("zorvell"));
    ASSERT_TRUE(QFile::copy(built_program(), program));
    dir.write(QStringLiteral("zorvell_tasks.json"),
        R"({"tasks": [{"task_id": 4, "url": "https://v.example/4", "status": "下载中",
                              "progress": "45%", "speed": "1 MB/s"}]})");
    QDir().mkpath(dir.file(QStringLiteral("home/Downloads")));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.file(QStringLiteral("home")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(program, {});
    ASSERT_TRUE(child.waitForStarted());
    // The restore creates the automatic output folder: start-up has got that far.
    const QString output
        = dir.file(QStringLiteral("home/Downloads/Ostrika视频批量下载工具_Output"));
    ASSERT_TRUE(wait_for([&] { return QFileInfo(output).isDir(); }, 20000));
    QThread::msleep(300); // let the event loop start
    ::kill(pid_t(child.processId()), SIGTERM);
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);

    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("zorvell_state.json"))));
    const auto tasks = nlohmann::json::parse(
        TempDir::read(dir.file(QStringLiteral("zorvell_tasks.json"))).toStdString());
    ASSERT_EQ(tasks["tasks"].size(), 1u);
    EXPECT_EQ(tasks["tasks"][0]["status"], "待恢复");
    EXPECT_EQ(tasks["tasks"][0]["progress"], "45%");
    EXPECT_EQ(tasks["tasks"][0]["speed"], "");
}

} // namespace zorvell

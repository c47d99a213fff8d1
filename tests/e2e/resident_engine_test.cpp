// The real program killed while its resident yt-dlp processes download: none of them, nor
// the ffmpeg they may start, outlives it.
#include "built_program.h"
#include "http_server.h"
#include "temp_dir.h"

#include "tasks/app_constants.h"
#include "tasks/download_task.h"
#include "tasks/state_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Live processes (zombies left out) started with this HOME in their environment.
QList<qint64> processes_with_home(const QString &home)
{
    // Entries in environ are raw bytes, hence encodeName(). Whole entries are compared, so a home
    // of /tmp/a does not match /tmp/ab. Children inherit the variable, so they are found even
    // after their parent is gone.
    const QByteArray needle = "HOME=" + QFile::encodeName(home);
    QList<qint64> found;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile environ(u"/proc/%1/environ"_s.arg(pid));
        QFile stat(u"/proc/%1/stat"_s.arg(pid));
        // A process may end between the listing and this point, or belong to another user; either
        // way it is passed over.
        if (!environ.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray status = stat.readAll();
        // The program name stands in parentheses and may itself contain spaces or a ')', so the
        // last one counts. The state letter is two characters on: in "12 (a) b) S 1" that is S. Z
        // marks a process that has ended but was not yet collected by its parent.
        const qsizetype paren = status.lastIndexOf(')');
        if (paren < 0 || status.mid(paren + 2, 1) == "Z")
            continue;
        if (environ.readAll().split('\0').contains(needle))
            found << pid;
    }
    return found;
}

// Whether some process with this HOME is a Python driver (its program text given with -c).
bool resident_driver_running(const QString &home)
{
    for (const qint64 pid : processes_with_home(home)) {
        QFile cmdline(u"/proc/%1/cmdline"_s.arg(pid));
        // Arguments in cmdline are separated by NUL bytes, so only an argument that is exactly -c
        // matches.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains("-c"))
            return true;
    }
    return false;
}

TEST(ResidentEngineKill, KillingTheProgramMidDownloadLeavesNoProcess)
{
    ASSERT_TRUE(QFileInfo::exists(built_program())) << "build the zorvell target first";
    TempDir dir;
    // The copy gets a folder of its own, and the state files prepared below are put beside it for
    // the program to read.
    const QString program = dir.file(u"bin/zorvell"_s);
    const QString home = dir.file(u"home"_s);
    const QString out = home + u"/out"_s;
    QDir().mkpath(dir.file(u"bin"_s));
    QDir().mkpath(out);
    ASSERT_TRUE(QFile::copy(built_program(), program));

    LoopbackHttpServer server;
    // 8 MiB at 64 KiB per second takes 128 seconds, longer than the 60 seconds allowed for the
    // downloads to start, so neither can be complete when the program is killed. It is static so
    // that the handler can use it without a capture.
    static const QByteArray body(8 << 20, 'x');
    server.route("/slow.mp4", [](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response response;
        response.body = body;
        response.bytes_per_second = 64 * 1024;
        response.add_header("Content-Type", "video/mp4");
        return response;
    });

    StateManager settings(dir.file(u"bin/zorvell_state.json"_s));
    // With this setting and the resumable status given to the tasks, the program starts the
    // downloads by itself; the test has no window to click in. A concurrency of 2 lets both run
    // together.
    settings.state["auto_resume_unfinished"] = true;
    settings.state["concurrency"] = 2;
    settings.state["output_dir"] = out.toStdString();
    settings.state["user_set_output"] = true;
    settings.save();
    Json tasks = Json::array();
    for (int id = 1; id <= 2; ++id) {
        Json task;
        task["task_id"] = id;
        task["url"] = server.url("/slow.mp4?i=" + QByteArray::number(id)).toStdString();
        task["status"] = STATUS_RESUMABLE.toStdString();
        task["duplicate_index"] = id; // two names, so two downloads under way
        tasks.push_back(task);
    }
    TaskStateManager(dir.file(u"bin/zorvell_tasks.json"_s)).save(3, tasks);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {});
    ASSERT_TRUE(child.waitForStarted());

    // Both downloads under way in resident processes.
    const bool downloading = wait_for(
        [&] {
            // Each task downloads into a hidden work folder of its own.
            int parts = 0;
            for (QDirIterator it(out, { u"*.part"_s }, QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
                it.hasNext(); it.next())
                ++parts;
            // yt-dlp writes to a .part file until a download is complete, so two of them mean two
            // unfinished downloads. The driver is asked for as well, since part files alone do not
            // tell which kind of process writes them.
            return resident_driver_running(home) && parts == 2;
        },
        60000);
    ::kill(pid_t(child.processId()), SIGKILL);
    // The program is killed and collected before the ASSERT, so a failed start does not leave it
    // running. SIGKILL cannot be caught, so no clean-up code of the program runs.
    child.waitForFinished(10000);
    ASSERT_TRUE(downloading) << "the downloads did not start in resident processes: "
                             << QDir(out).entryList().join(u' ').toStdString() << " "
                             << processes_with_home(home).size() << " processes";

    // The children need a moment to end after the program, so this polls instead of looking once.
    EXPECT_TRUE(wait_for([&] { return processes_with_home(home).isEmpty(); }, 10000))
        << processes_with_home(home).size() << " processes outlived the program";
}

} // namespace

} // namespace zorvell

// The real program killed with SIGKILL at any moment (while it downloads, while it writes the
// task list): the task list file always parses and keeps every task, no ".tmp" leftover is
// ever taken for the list, and the next start restores the tasks.
#include "built_program.h"
#include "http_server.h"
#include "temp_dir.h"

#include "tasks/download_task.h"
#include "tasks/state_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace zorvell {

namespace {

constexpr int TASK_COUNT = 20000; // a write of this many takes long enough to be caught
constexpr qint64 DECOY_ID = 999999;

struct FileState
{
    bool exists = false;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtime_ns = 0;

    // Another file under the name, or the same one rewritten.
    bool differs_from(const FileState &other) const
    {
        return exists != other.exists || inode != other.inode || size != other.size
            || mtime_ns != other.mtime_ns;
    }
};

FileState state_of(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return { true, quint64(st.st_ino), qint64(st.st_size),
        qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec };
}

// True once every thread of the process has taken the stop signal: from then on nothing it
// does can change the files.
bool all_threads_stopped(qint64 pid)
{
    const QDir threads(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = threads.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
        return false;
    for (const QString &id : ids) {
        const QByteArray stat = TempDir::read(threads.filePath(id) + QStringLiteral("/stat"));
        // "pid (name) S ...": the state follows the last parenthesis.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || close + 2 >= stat.size())
            return false;
        const char state = stat.at(close + 2);
        if (state != 'T' && state != 't')
            return false;
    }
    return true;
}

Json parse_file(const QString &path)
{
    const QByteArray bytes = TempDir::read(path);
    return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

// Ids of the tasks that a restore of this file brings back.
QSet<qint64> unfinished_ids(const Json &file)
{
    QSet<qint64> ids;
    for (const Json &task : file["tasks"])
        if (UNFINISHED_TASK_STATUSES.contains(
                status_from_text(QString::fromStdString(task["status"].get<std::string>()))))
            ids.insert(task["task_id"].get<qint64>());
    return ids;
}

QSet<qint64> all_ids(const Json &file)
{
    QSet<qint64> ids;
    for (const Json &task : file["tasks"])
        ids.insert(task["task_id"].get<qint64>());
    return ids;
}

class CrashRestoreTest : public ::testing::Test
{
protected:
    TempDir dir;
    LoopbackHttpServer server;
    QString program = dir.file(QStringLiteral("bin/zorvell"));
    QString tasks_file = dir.file(QStringLiteral("bin/zorvell_tasks.json"));
    QString tmp_file = dir.file(QStringLiteral("bin/zorvell_tasks.tmp"));
    QString home = dir.file(QStringLiteral("home"));
    QProcess child;

    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo::exists(built_program())) << "build the zorvell target first";
        // A private copy: the state files lie beside the executable.
        QDir().mkpath(dir.file(QStringLiteral("bin")));
        ASSERT_TRUE(QFile::copy(built_program(), program));
        QDir().mkpath(home + QStringLiteral("/Downloads"));
        // Media that trickles in, so downloads stay under way while the program is killed.
        static const QByteArray body(8 << 20, 'x');
        server.route("/slow.mp4", [](const LoopbackHttpServer::Request &) {
            LoopbackHttpServer::Response response;
            response.body = body;
            response.bytes_per_second = 64 * 1024;
            response.add_header("Content-Type", "video/mp4");
            return response;
        });
    }
    void TearDown() override
    {
        if (child.state() != QProcess::NotRunning) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(10000);
        }
    }

    void write_settings(bool auto_resume, const QString &output = QStringLiteral("out"))
    {
        StateManager store(dir.file(QStringLiteral("bin/zorvell_state.json")));
        store.state["auto_resume_unfinished"] = auto_resume;
        store.state["concurrency"] = 2;
        store.state["output_dir"] = (home + u'/' + output).toStdString();
        store.state["user_set_output"] = true;
        store.save();
    }
    void seed_tasks()
    {
        Json tasks = Json::array();
        const QString statuses[] = { STATUS_WAITING, STATUS_DOWNLOADING, STATUS_RESUMABLE,
            STATUS_PROCESSING, STATUS_RESUMING };
        for (int id = 1; id <= TASK_COUNT + 50; ++id) {
            Json task;
            task["task_id"] = id;
            task["url"] = server.url("/slow.mp4?i=" + QByteArray::number(id)).toStdString();
            task["title"] = QStringLiteral("视频 “%1” \\ \"引号\"").arg(id).toStdString();
            task["status"] = (id > TASK_COUNT ? STATUS_DONE : statuses[id % 5]).toStdString();
            task["progress"] = id % 7 ? "12.5%" : "0%";
            tasks.push_back(task);
        }
        TaskStateManager(tasks_file).save(TASK_COUNT + 51, tasks);
    }
    // A complete, valid temporary file of another list: if it were ever taken for the list,
    // its task would show up.
    void plant_decoy()
    {
        Json decoy = Json::array();
        Json task;
        task["task_id"] = DECOY_ID;
        task["url"] = "https://decoy.example/v";
        task["status"] = STATUS_WAITING.toStdString();
        decoy.push_back(task);
        dir.write(QStringLiteral("bin/zorvell_tasks.tmp"), task_list_text(DECOY_ID + 1, decoy));
    }
    void start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(program, {});
        ASSERT_TRUE(child.waitForStarted());
    }
    void stop(int signal)
    {
        ::kill(pid_t(child.processId()), signal);
        ASSERT_TRUE(child.waitForFinished(30000));
    }
    // Freezes the program while a temporary file of its own is being written, that is after
    // the old ".tmp" was replaced and before the rename. A write that finished before the
    // freeze took hold does not count: the program goes on and the next write is tried.
    bool freeze_inside_a_write(const FileState &decoy, int ms)
    {
        const auto writing = [&] {
            const FileState tmp = state_of(tmp_file);
            return tmp.exists && tmp.differs_from(decoy);
        };
        const pid_t pid = pid_t(child.processId());
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (!wait_for(writing, int(ms - clock.elapsed())))
                return false;
            ::kill(pid, SIGSTOP);
            if (!wait_for([&] { return all_threads_stopped(pid); }, 10000))
                return false;
            if (writing())
                return true;
            ::kill(pid, SIGCONT);
        }
        return false;
    }
};

TEST_F(CrashRestoreTest, KilledAtAnyMomentTheListSurvivesAndIsRestored)
{
    write_settings(true);
    seed_tasks();

    enum class Moment { MidWrite, JustAfterAWrite, DuringTheRun, BeforeAnyWrite };
    const Moment moments[] = { Moment::MidWrite, Moment::JustAfterAWrite, Moment::DuringTheRun,
        Moment::BeforeAnyWrite, Moment::MidWrite };
    for (const Moment moment : moments) {
        SCOPED_TRACE(int(moment));
        const QByteArray before = TempDir::read(tasks_file);
        const Json before_json = Json::parse(before.constBegin(), before.constEnd());
        const QSet<qint64> expected = unfinished_ids(before_json);
        ASSERT_GT(expected.size(), 0);
        plant_decoy();
        const FileState decoy = state_of(tmp_file);
        const FileState original = state_of(tasks_file);

        start();
        switch (moment) {
        case Moment::MidWrite:
            ASSERT_TRUE(freeze_inside_a_write(decoy, 60000)) << "no write was caught";
            break;
        case Moment::JustAfterAWrite:
            ASSERT_TRUE(
                wait_for([&] { return state_of(tasks_file).differs_from(original); }, 30000));
            break;
        case Moment::DuringTheRun:
            ASSERT_TRUE(
                wait_for([&] { return state_of(tasks_file).differs_from(original); }, 30000));
            QThread::msleep(1500); // downloads under way, deferred writes going on
            break;
        case Moment::BeforeAnyWrite:
            break;
        }
        stop(SIGKILL);

        const QByteArray after = TempDir::read(tasks_file);
        const Json file = Json::parse(after.constBegin(), after.constEnd(), nullptr, false);
        ASSERT_TRUE(file.is_object()) << "the task list no longer parses";
        const QSet<qint64> ids = all_ids(file);
        EXPECT_FALSE(ids.contains(DECOY_ID));
        if (after != before) {
            // Written by the killed run: exactly the restored tasks.
            EXPECT_EQ(ids, expected);
        }
        for (const qint64 id : expected)
            ASSERT_TRUE(ids.contains(id)) << "task " << id << " was lost";
    }
    // The next start restores them all; a normal close writes them back as resumable.
    write_settings(false, QStringLiteral("out-final"));
    const QSet<qint64> expected = unfinished_ids(parse_file(tasks_file));
    const QByteArray before = TempDir::read(tasks_file);
    start();
    // The restore creates the output folder: start-up has got that far.
    ASSERT_TRUE(
        wait_for([&] { return QFileInfo(home + QStringLiteral("/out-final")).isDir(); }, 30000));
    QThread::msleep(500);
    stop(SIGTERM);
    const Json file = parse_file(tasks_file);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(all_ids(file), expected);
    for (const Json &task : file["tasks"])
        EXPECT_EQ(task["status"], STATUS_RESUMABLE.toStdString()) << task.dump();
    EXPECT_TRUE(file["tasks"][0].contains("speed")); // the close writes the full form
}

} // namespace

} // namespace zorvell

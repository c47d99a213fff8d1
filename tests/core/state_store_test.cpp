/*
 * Exercises the files that keep settings and the task list between runs: how they load, the exact
 * text they are saved as, what becomes of damaged ones, and how a failed write is reported. Every
 * test makes its own temporary folder, so no state file passes from one to another. Saves go
 * through a temporary file beside the target, which is why several tests check or block that name.
 * The last two tests run the event loop, because failures of background writes come back to this
 * thread that way.
 */
#include "state_files.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"
#include "tasks/task_book.h"
#include "tasks/task_list_saver.h"
#include "tasks/task_list_writer.h"
#include "temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>

namespace zorvell {

namespace {

// The file's text with the platform's line end (CR LF on Windows) read as "\n"; a line end of
// another form shows as "<bare LF>", so the comparison fails.
QString text_of(const QString &path)
{
    QByteArray bytes = TempDir::read(path);
    const QByteArray line_end(native_line_ending());
    // Proper line ends are parked as byte 1 first, so a newline still left must be a bare one; the
    // parked bytes then become newlines. With CR LF as the line end, "a\r\nb\nc" is read as
    // "a\nb<bare LF>c".
    if (line_end != "\n")
        bytes.replace(line_end, "\x01").replace("\n", "<bare LF>").replace('\x01', '\n');
    return QString::fromUtf8(bytes);
}

} // namespace

TEST(StateManager, DefaultsWithoutFileAndNoFileCreated)
{
    TempDir dir;
    StateManager sm(dir.file(QStringLiteral("zorvell_state.json")));
    sm.load();
    EXPECT_EQ(sm.state, StateManager::default_state());
    // A key added to the defaults changes this count, and has to go into the text of
    // FreshFileTextForm and the list of WrittenFileKeepsTheKeyOrder as well.
    EXPECT_EQ(sm.state.size(), 25u);
    EXPECT_FALSE(QFileInfo::exists(sm.path));
}

TEST(StateManager, FreshFileTextForm)
{
    TempDir dir;
    StateManager sm(dir.file(QStringLiteral("zorvell_state.json")));
    // The value holds real backslashes and quotes. In the file each of them gets a backslash in
    // front, while the Chinese characters stay as they are. No load() comes first: a new manager
    // already holds the defaults for the other keys.
    sm.state["output_dir"] = "D:\\视频\\\"x\"";
    sm.save();
    const QString expected = QStringLiteral("{\n"
                                            "  \"state_version\": 2,\n"
                                            "  \"output_dir\": \"D:\\\\视频\\\\\\\"x\\\"\",\n"
                                            "  \"user_set_output\": false,\n"
                                            "  \"mode\": \"video\",\n"
                                            "  \"quality\": \"best\",\n"
                                            "  \"concurrency\": 1,\n"
                                            "  \"retries\": 3,\n"
                                            "  \"speed_limit_kbps\": 0,\n"
                                            "  \"allow_playlist\": false,\n"
                                            "  \"enable_duration_limit\": false,\n"
                                            "  \"max_duration_minutes\": 10,\n"
                                            "  \"clipboard_watch\": false,\n"
                                            "  \"skip_unsupported\": true,\n"
                                            "  \"auto_resume_unfinished\": false,\n"
                                            "  \"allow_duplicate_downloads\": true,\n"
                                            "  \"site_concurrency\": 0,\n"
                                            "  \"cooldown_seconds\": 60,\n"
                                            "  \"site_interval_seconds\": 0,\n"
                                            "  \"skip_downloaded\": false,\n"
                                            "  \"proxy\": \"\",\n"
                                            "  \"cookies_source\": \"none\",\n"
                                            "  \"cookies_file\": \"\",\n"
                                            "  \"after_run\": \"none\",\n"
                                            "  \"start_at_armed\": false,\n"
                                            "  \"start_at\": \"23:00\"\n"
                                            "}");
    EXPECT_EQ(text_of(sm.path), expected);
#ifndef Q_OS_WIN
    // It may hold a proxy password the user typed into it.
    EXPECT_EQ(int(QFile::permissions(sm.path) & 0x0077), 0)
        << "open to others: " << std::hex << int(QFile::permissions(sm.path));
#endif
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("zorvell_state.tmp"))));
}

TEST(StateManager, LoadTakesKnownKeysUnchangedAndForcesDuplicates)
{
    TempDir dir;
    // load() takes the value of concurrency as it finds it: the text "3" is not turned into a
    // number, so code that reads the key can meet a string there. The stored false for duplicates
    // is overruled with true.
    const QString path = dir.write(QStringLiteral("zorvell_state.json"),
        R"({"mode": "audio_mp3", "extra": 1, "concurrency": "3",
                                       "allow_duplicate_downloads": false})");
    StateManager sm(path);
    sm.load();
    EXPECT_EQ(sm.state["mode"], "audio_mp3");
    EXPECT_EQ(sm.state["concurrency"], "3");
    EXPECT_EQ(sm.state["allow_duplicate_downloads"], true);
    EXPECT_FALSE(sm.state.contains("extra"));
    // save() writes the state in memory and merges nothing from the old file, so a key that load()
    // passed over is gone from the file afterwards.
    sm.save();
    EXPECT_FALSE(text_of(path).contains(QStringLiteral("extra")));
    EXPECT_TRUE(text_of(path).contains(QStringLiteral("\"concurrency\": \"3\"")));
}

// "完成后" comes back after a restart for quitting the program, never for shutting down or
// sleeping; a start time comes back armed.
TEST(StateManager, OnlyTheAfterRunChoicesThatAreKeptComeBack)
{
    struct Case
    {
        const char *stored;
        const char *loaded;
    };
    const Case cases[] = {
        { "none", "none" },
        { "quit", "quit" },
        { "sleep", "none" },
        { "shutdown", "none" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        TempDir dir;
        Json file
            = { { "after_run", c.stored }, { "start_at_armed", true }, { "start_at", "06:30" } };
        const QString path = dir.write(
            QStringLiteral("zorvell_state.json"), QByteArray::fromStdString(file.dump()));
        StateManager sm(path);
        ASSERT_TRUE(sm.load());
        EXPECT_EQ(sm.state["after_run"], c.loaded);
        EXPECT_EQ(sm.state["start_at_armed"], true);
        EXPECT_EQ(sm.state["start_at"], "06:30");
    }
}

// The first fifteen keys stand in their first order, every later one where it was added,
// whatever order the file that was loaded had.
TEST(StateManager, WrittenFileKeepsTheKeyOrder)
{
    const QStringList expected {
        // the first fifteen
        QStringLiteral("state_version"),
        QStringLiteral("output_dir"),
        QStringLiteral("user_set_output"),
        QStringLiteral("mode"),
        QStringLiteral("quality"),
        QStringLiteral("concurrency"),
        QStringLiteral("retries"),
        QStringLiteral("speed_limit_kbps"),
        QStringLiteral("allow_playlist"),
        QStringLiteral("enable_duration_limit"),
        QStringLiteral("max_duration_minutes"),
        QStringLiteral("clipboard_watch"),
        QStringLiteral("skip_unsupported"),
        QStringLiteral("auto_resume_unfinished"),
        QStringLiteral("allow_duplicate_downloads"),
        // then in the order they were added
        QStringLiteral("site_concurrency"),
        QStringLiteral("cooldown_seconds"),
        QStringLiteral("site_interval_seconds"),
        QStringLiteral("skip_downloaded"),
        QStringLiteral("proxy"),
        QStringLiteral("cookies_source"),
        QStringLiteral("cookies_file"),
        QStringLiteral("after_run"),
        QStringLiteral("start_at_armed"),
        QStringLiteral("start_at"),
    };
    auto keys_of = [](const QString &text) {
        // Matches names set in by exactly two spaces, as save() writes the top-level keys; the
        // multiline option lets ^ match at each line. A key with a digit or a capital would be
        // passed over and look absent.
        static const QRegularExpression key(
            QStringLiteral("^  \"([a-z_]+)\":"), QRegularExpression::MultilineOption);
        QStringList keys;
        for (auto it = key.globalMatch(text); it.hasNext();)
            keys << it.next().captured(1);
        return keys;
    };
    const QByteArray files[] = {
        "", // none: the defaults
        R"({"cookies_file": "c", "site_interval_seconds": 5, "extra": 1, "mode": "audio_mp3",
            "site_concurrency": 2, "state_version": 2, "proxy": "", "clipboard_watch": true})",
    };
    for (const QByteArray &content : files) {
        SCOPED_TRACE(content.toStdString());
        TempDir dir;
        StateManager sm(dir.file(QStringLiteral("zorvell_state.json")));
        // An empty entry stands for no file at all, not for a file of zero bytes: load() returns
        // true for a missing file but false for an empty one, as BrokenFilesGiveDefaults shows,
        // and the next line would stop the test.
        if (!content.isEmpty())
            dir.write(QStringLiteral("zorvell_state.json"), content);
        ASSERT_TRUE(sm.load());
        ASSERT_TRUE(sm.save());
        EXPECT_EQ(keys_of(text_of(sm.path)), expected);
    }
}

TEST(StateManager, BrokenFilesGiveDefaults)
{
    // Valid JSON is not enough: the array and the string parse, yet are refused because the top
    // level must be an object. The last entry, 100000 brackets opened and not closed, has to come
    // back as a plain failure without the nesting using up the stack.
    const QByteArray bad_files[] = {
        "{not json",
        "[1, 2, 3]",
        "\xEF\xBB\xBF{\"mode\": \"audio_mp3\"}", // a byte-order mark does not parse
        "",
        "\"text\"",
        QByteArray(100000, '['),
    };
    for (const QByteArray &content : bad_files) {
        // Cut to 20 bytes so that a failure does not print all the brackets.
        SCOPED_TRACE(content.left(20).toStdString());
        TempDir dir;
        StateManager sm(dir.write(QStringLiteral("zorvell_state.json"), content));
        EXPECT_FALSE(sm.load()); // damaged: the caller keeps it aside
        EXPECT_EQ(sm.state, StateManager::default_state());
    }
}

TEST(DamagedStateFiles, KeptAsideUnderTheTimeAndOnlyTheNewestStay)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("zorvell_tasks.json"));
    // The time is handed in and not read from the clock, which makes the names predictable: 5
    // March 2024, 07:08:09 becomes 20240305-070809, and a second file in that same second gets -2
    // after it.
    const QDateTime first(QDate(2024, 3, 5), QTime(7, 8, 9));
    const QStringList expected_names {
        QStringLiteral("zorvell_tasks.json.damaged-20240305-070809"),
        QStringLiteral("zorvell_tasks.json.damaged-20240305-070809-2"), // the same second
        QStringLiteral("zorvell_tasks.json.damaged-20240305-070810"),
        QStringLiteral("zorvell_tasks.json.damaged-20240306-000000"),
    };
    const QDateTime times[]
        = { first, first, first.addSecs(1), QDateTime(QDate(2024, 3, 6), QTime(0, 0)) };
    // Each round writes a new damaged file at the same path and moves it away, which frees the
    // path for the next. Names and bytes are checked right after each move, because the fourth one
    // deletes the first file and leaves three.
    for (int i = 0; i < 4; ++i) {
        const QByteArray bytes = "damaged " + QByteArray::number(i);
        dir.write(QStringLiteral("zorvell_tasks.json"), bytes);
        const KeptAside kept = keep_damaged_file(path, times[i]);
        EXPECT_EQ(kept.name, expected_names[i]) << kept.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_EQ(TempDir::read(dir.file(kept.name)), bytes);
    }
    // The oldest of four went.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected_names.mid(1));

    // A file that cannot be moved stays where it is and the reason is given.
    const KeptAside missing = keep_damaged_file(dir.file(QStringLiteral("none.json")), first);
    EXPECT_TRUE(missing.name.isEmpty());
    EXPECT_FALSE(missing.error.isEmpty());
    EXPECT_EQ(
        damaged_file_line(QStringLiteral("设置文件"), missing, QStringLiteral("本次使用默认设置")),
        QStringLiteral("设置文件已损坏，无法读取，也无法另存（%1），本次使用默认设置。")
            .arg(missing.error));
}

TEST(TaskStateManager, LoadRules)
{
    struct Case
    {
        const char *content;
        qint64 next_id;
        size_t tasks;
    };
    // next_task_id falls back to 1 when it is no usable number or is below 1: "abc", true, 0 and
    // -5 all give 1. A fraction is cut, 7.9 to 7, and text is trimmed and read, " 12 " to 12.
    // tasks must be an array, so {"a": 1} gives none, but its entries are not checked here: [1,
    // "x", null] keeps all three.
    const Case cases[] = {
        { R"({"next_task_id": "abc", "tasks": [{"task_id": 1}]})", 1, 1 },
        { R"({"next_task_id": 0, "tasks": []})", 1, 0 },
        { R"({"next_task_id": -5})", 1, 0 },
        { R"({"next_task_id": 7.9, "tasks": {"a": 1}})", 7, 0 },
        { R"({"next_task_id": " 12 ", "tasks": [1, "x", null]})", 12, 3 },
        { R"({"next_task_id": true})", 1, 0 },
        { R"([{"task_id": 1}])", 1, 0 },
        { "\xEF\xBB\xBF{\"next_task_id\": 9}", 1, 0 },
        { "garbage", 1, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        TaskStateManager tsm(dir.write(QStringLiteral("zorvell_tasks.json"), c.content));
        const Json loaded = tsm.load();
        EXPECT_EQ(loaded["next_task_id"].get<qint64>(), c.next_id);
        EXPECT_EQ(loaded["tasks"].size(), c.tasks);
        EXPECT_EQ(loaded["version"], 2);
    }
    TempDir dir;
    const Json missing = TaskStateManager(dir.file(QStringLiteral("none.json"))).load();
    EXPECT_EQ(missing["next_task_id"], 1);
    EXPECT_TRUE(missing["tasks"].empty());
}

TEST(TaskStateManager, SaveTextFormAndClear)
{
    TempDir dir;
    TaskStateManager tsm(dir.file(QStringLiteral("sub/zorvell_tasks.json")));
    auto task = std::make_shared<DownloadTask>(7, QStringLiteral("https://v.example/1"));
    task->mark_resumable();
    // The id 0 is raised to 1 in the file. The list is not consulted for it: task 7 is saved
    // beside a next_task_id of 1, so keeping the number above the ids in use is up to the caller.
    tsm.save(0, Json::array({ task->to_persist_dict(false) }));
    const QString text = text_of(tsm.path);
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\n  \"version\": 2,\n  \"next_task_id\": 1,\n  "
                                               "\"tasks\": [\n    {\n      \"task_id\": 7,\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("      \"status\": \"待恢复\",\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("\"speed\"")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("    }\n  ]\n}")));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("sub/zorvell_tasks.tmp"))));

    tsm.save(3, Json::array());
    EXPECT_EQ(text_of(tsm.path),
        QStringLiteral("{\n  \"version\": 2,\n  \"next_task_id\": 3,\n  \"tasks\": []\n}"));
    tsm.clear();
    EXPECT_FALSE(QFileInfo::exists(tsm.path));
    tsm.clear(); // a missing file is fine
}

TEST(TaskStateManager, FailedWriteLeavesPreviousFile)
{
    TempDir dir;
    TaskStateManager tsm(dir.file(QStringLiteral("zorvell_tasks.json")));
    tsm.save(5, Json::array());
    const QByteArray before = TempDir::read(tsm.path);
    // A folder where the temporary file should go makes the write fail.
    QDir().mkpath(dir.file(QStringLiteral("zorvell_tasks.tmp")));
    // The failure comes before the target is touched, because the new text goes to the temporary
    // name first. The file still holds id 5, and any trace of the 9 would break the comparison.
    tsm.save(9, Json::array());
    EXPECT_EQ(TempDir::read(tsm.path), before);
}

TEST(StatePaths, DefaultOutputDirFollowsHome)
{
    TempDir dir;
    // HOME belongs to the whole process, so it has to be put back for later tests. The checks in
    // between must stay EXPECT: a failed ASSERT would leave the test before its last line restores
    // the value.
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", dir.path().toLocal8Bit());
    // Whether Downloads exists is looked up at each call, so the case without it has to be checked
    // before the folder is made: first the result lies under app_dir(), then under Downloads in
    // the home folder.
    EXPECT_TRUE(default_output_dir().startsWith(app_dir()));
    EXPECT_TRUE(default_output_dir().endsWith(QStringLiteral("Ostrika视频批量下载工具_Output")));
    QDir().mkpath(dir.file(QStringLiteral("Downloads")));
    EXPECT_EQ(
        default_output_dir(), dir.file(QStringLiteral("Downloads/Ostrika视频批量下载工具_Output")));
    qputenv("HOME", saved);
}

namespace {

// The three writers of state files, each saving one small file; error receives the failure.
struct StateWriter
{
    const char *name;
    QString file;
    // Builds a new store or writer on every call, so a second call carries nothing over from a
    // first that failed. Returns whether the write worked.
    std::function<bool(const QString &path, QString *error)> save;
};

std::vector<StateWriter> state_writers()
{
    return {
        { "settings", QStringLiteral("zorvell_state.json"),
            [](const QString &path, QString *error) { return StateManager(path).save(error); } },
        { "task list", QStringLiteral("zorvell_tasks.json"),
            [](const QString &path, QString *error) {
                return TaskStateManager(path).save(3, Json::array(), error);
            } },
        { "task list writer", QStringLiteral("zorvell_tasks.json"),
            [](const QString &path, QString *error) {
                TaskListWriter writer(path);
                TaskListDelta empty_list;
                empty_list.next_task_id = 3;
                return writer.write_now(std::move(empty_list), error);
            } },
    };
}

} // namespace

TEST(StateFileWrites, ALinkAtTheTemporaryNameIsNeverFollowed)
{
    for (const StateWriter &w : state_writers()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        const QString victim = dir.write(QStringLiteral("victim.txt"), "keep me");
        const QString path = dir.file(w.file);
        // A writer that simply opened the temporary name would follow the link and overwrite
        // victim.txt. Refusing is not enough either: the save has to succeed, with the link out of
        // the way.
        ASSERT_TRUE(QFile::link(victim, temp_sibling(path)));
        QString error;
        EXPECT_TRUE(w.save(path, &error)) << error.toStdString();
        EXPECT_EQ(TempDir::read(victim), "keep me");
        EXPECT_FALSE(read_json(path).empty());
        // Asked apart from the next check because exists() follows links: a link whose target is
        // gone would count as absent there.
        EXPECT_FALSE(QFileInfo(temp_sibling(path)).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(temp_sibling(path)));
    }
}

TEST(StateFileWrites, AFolderInPlaceOfTheFileFailsWithAReason)
{
    for (const StateWriter &w : state_writers()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        const QString path = dir.file(w.file);
        // A folder at the target keeps the finished file from being put in place. The one inside
        // it shows afterwards that the save did not clear the target away to make room.
        ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
        QString error;
        EXPECT_FALSE(w.save(path, &error));
        EXPECT_TRUE(error.contains(QDir::toNativeSeparators(path))) << error.toStdString();
        EXPECT_TRUE(QFileInfo(path + QStringLiteral("/inside")).isDir());
        EXPECT_FALSE(QFileInfo::exists(temp_sibling(path)));
        // The store still works once the folder is gone.
        ASSERT_TRUE(QDir(path).removeRecursively());
        EXPECT_TRUE(w.save(path, &error));
    }
}

// A failed background write reaches the writer's receiver once, on the receiver's thread,
// with its line waiting to be taken.
TEST(StateFileWrites, BackgroundFailuresReachTheReceiverOnce)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("zorvell_tasks.json"));
    ASSERT_TRUE(QDir().mkpath(path));
    // Lives on the test's thread, which decides where the callback runs: calls and called_on are
    // touched by this one thread and need no lock.
    QObject receiver;
    int calls = 0;
    QThread *called_on = nullptr;
    TaskListWriter writer(path, &receiver, [&] {
        ++calls;
        called_on = QThread::currentThread();
    });
    writer.hand_over(TaskListDelta {});
    QDeadlineTimer deadline(10000); // a safety net, not a speed figure
    // Running events is what lets the callback in; a plain sleep would hold this thread, and calls
    // would stay 0 until the deadline.
    while (calls == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(called_on, QThread::currentThread());
    const std::vector<QString> errors = writer.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains(QDir::toNativeSeparators(path))) << errors[0].toStdString();
    EXPECT_TRUE(writer.take_errors().empty());
}

// The saver says so through its signal; a failure that close() reports itself is not said
// again when the writer's wake-up arrives.
TEST(StateFileWrites, TheSaverSaysEveryFailedWriteOnce)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("zorvell_tasks.json"));
    ASSERT_TRUE(QDir().mkpath(path));
    TaskBook book;
    TaskListSaver saver(path, book, 1);
    QStringList lines;
    QObject::connect(
        &saver, &TaskListSaver::write_failed, &saver, [&](const QString &line) { lines << line; });
    saver.request(true);
    QDeadlineTimer deadline(10000); // a safety net, not a speed figure
    while (lines.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QDir::toNativeSeparators(path))) << lines[0].toStdString();

    // The folder is still in the way, so closing fails to write too. close() reports this before
    // any event is processed, which gives the second line.
    saver.close();
    ASSERT_EQ(lines.size(), 2);
    // Gives the writer's queued wake-up the chance to arrive; if it told the same failure again,
    // there would be three lines.
    QCoreApplication::processEvents();
    EXPECT_EQ(lines.size(), 2);
}

} // namespace zorvell

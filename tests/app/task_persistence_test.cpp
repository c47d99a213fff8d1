// The task list file: the fast writer, deferred and immediate saves, and the restore.
#include "state_files.h"
#include "window_fixture.h"

#include "tasks/state_store.h"
#include "tasks/task_list_writer.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <map>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Builds one stored record with the keys a saved task has. An empty url gets an address derived
// from the id, so a test that needs a blank one has to pass spaces, which isEmpty() does not
// match. Speed and eta are filled on purpose, so that a restore which clears them can be told from
// one that never had them.
Json task_entry(qint64 id, const QString &status, const QString &progress = QStringLiteral("0%"),
    const QString &url = {})
{
    Json t;
    t["task_id"] = id;
    t["url"] = (url.isEmpty() ? QStringLiteral("https://media.example/v/%1").arg(id) : url)
                   .toStdString();
    t["src_url"] = "";
    t["kind"] = "网页视频";
    t["supported_hint"] = true;
    t["title"] = "";
    t["status"] = status.toStdString();
    t["progress"] = progress.toStdString();
    t["speed"] = "1.00MiB/s";
    t["eta"] = "00:10";
    t["filename"] = "";
    t["error"] = "";
    t["duplicate_index"] = 1;
    return t;
}

// A media engine whose downloads keep reporting until the run is stopped.
class ParkedEngine : public MediaEngine
{
public:
    QString display_name() const override { return QStringLiteral("Parked"); }
    QString install_command() const override { return {}; }
    void load() override { }
    MediaInfo probe(const QString &, const MediaOptions &) override
    {
        // Throws so that a probe cannot pass unnoticed: only download() yields progress in these
        // tests.
        throw TaskError(FailureKind::Other, QStringLiteral("no probe here"));
    }
    MediaInfo download(
        const QString &, const MediaOptions &, const ProgressCallback &progress) override
    {
        // The loop is bounded: 1000 reports 20 ms apart come to about 20 seconds, after which the
        // download fails by itself instead of holding the test run forever.
        for (int i = 0; i < 1000; ++i) {
            ProgressReport report;
            report.state = ProgressReport::State::Downloading;
            report.percent = QStringLiteral("10%");
            progress(report); // throws once the run is stopped
            QThread::msleep(20);
        }
        throw TaskError(FailureKind::Other, QStringLiteral("parked too long"));
    }
    QString final_filename(const MediaInfo &) override { return {}; }
};

MediaEngineFactory parked_factory()
{
    // Each call makes a new engine, so engines handed out by one factory share no state.
    return [] { return std::make_unique<ParkedEngine>(); };
}

// The seed functions write the state files that the window reads when it starts, so they have to
// be called before open_window() or open_restored().
class TaskPersistenceTest : public WindowTest
{
protected:
    QString tasks_file() const
    {
        return QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"));
    }
    QString settings_file() const
    {
        return QDir(state_dir()).filePath(QStringLiteral("zorvell_state.json"));
    }

    // Saves through TaskStateManager, so the file has the layout the program itself writes. The
    // default next id of 1 lies below most seeded ids, so tests that check later ids depend on
    // what the restore works out.
    void seed_tasks(const Json &entries, qint64 next_task_id = 1)
    {
        QDir().mkpath(state_dir());
        TaskStateManager(tasks_file()).save(next_task_id, entries);
    }
    void seed_settings(const Json &values)
    {
        QDir().mkpath(state_dir());
        StateManager store(settings_file());
        for (const auto &[key, value] : values.items())
            store.state[key] = value;
        store.save();
    }
    // Opens the window and waits until the restored rows are built.
    ZorvellApp &open_restored(MediaEngineFactory factory = parked_factory())
    {
        // Gives the window the parked engine by default, so a download started by a test stays
        // active until it is stopped.
        open_window(std::move(factory));
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not
        // compile in a function that returns a reference.
        EXPECT_TRUE(wait_until([&] { return app->importer().idle(); }));
        return *app;
    }
    QString cell(qint64 id, int column) const
    {
        // The row is looked up by id at each call, since rows can shift while others are inserted
        // ahead of them.
        const int row = task_model(*app)->row_of(id);
        return task_model(*app)
            ->data(task_model(*app)->index(row, column), Qt::DisplayRole)
            .toString();
    }
};

// ---- the fast writer

std::shared_ptr<DownloadTask> tricky_task(
    qint64 id, const QString &text, const QString &status, const QString &progress)
{
    // The same text goes into each free text field, so one record tests the escaping in all of
    // them. In the url and the filename it follows a fixed prefix, which also puts backslashes
    // into each filename. The hint alternates with the parity of the id, so both boolean values
    // occur.
    auto task = std::make_shared<DownloadTask>(id, QStringLiteral("https://x.example/?q=") + text);
    task->src_url = text;
    task->kind = text;
    task->supported_hint = id % 2 == 0;
    task->set_title(text);
    task->status = status_from_text(status);
    task->set_progress(progress);
    task->speed = text;
    task->eta = text;
    task->set_filename(QStringLiteral("C:\\Videos\\") + text);
    task->error = text;
    task->duplicate_index = id * 1000;
    return task;
}

// Compares two independent ways to the same file: task_list_bytes() on a snapshot of persisted
// tasks, and task_list_text() on the Json dictionaries of the same tasks. Whoever adds a field or
// changes its form has to do so in both, or the bytes differ here.
TEST(TaskListBytes, MatchTheJsonDumpByteForByte)
{
    // Half surrogate pairs are not valid UTF-16 and cannot be written as escapes in a literal, so
    // they are appended as single code units. Both writers must turn them into the same UTF-8.
    QString lone_high;
    lone_high.append(QChar(0xd83d));
    lone_high.append(u'x');
    QString lone_low;
    lone_low.append(QChar(0xde00));
    // Each text aims at one rule of JSON escaping or UTF-8 encoding: quotes and backslashes,
    // control characters with and without a short escape, characters outside the basic plane, line
    // separators, broken surrogates, and a leading NUL that would cut off a C string.
    const QString texts[] = {
        QString(),
        QStringLiteral("plain ascii"),
        QStringLiteral("quote \" and backslash \\ and slash /"),
        QStringLiteral("C:\\Videos\\a\\\"b\""),
        QString::fromUtf8("ctrl \x01\x02\x1f \b\f\n\r\t del \x7f end"),
        QStringLiteral("emoji 😀🎬 and flag 🇨🇳"),
        QStringLiteral("中文标题：测试（一）｜完成"),
        QStringLiteral("mixed é ß ñ € 𝄞 \u2028 \u2029 \ufeff"),
        lone_high,
        lone_low,
        QString(QChar(0)) + QStringLiteral("nul first"),
    };
    // Progress matters as well as status, because the short form coarsens percentages. The pairs
    // cover fractional and whole percentages, empty text, text equal to the status, and text that
    // is no percentage at all.
    const std::pair<QString, QString> states[] = {
        { STATUS_DOWNLOADING, QStringLiteral("47.3%") },
        { STATUS_PROCESSING, QStringLiteral("100%") },
        { STATUS_RESUMABLE, STATUS_RESUMABLE },
        { STATUS_WAITING, QString() },
        { STATUS_DONE, QString() },
        { STATUS_FAILED, QStringLiteral("37%") },
        { STATUS_CANCELLED, QString() },
        { STATUS_DOWNLOADING, QStringLiteral("下载中") },
    };

    // Eleven texts times eight states make 88 records with the ids 1 to 88.
    std::vector<TaskPtr> records;
    qint64 id = 1;
    for (const QString &text : texts)
        for (const auto &[status, progress] : states)
            records.push_back(tricky_task(id++, text, status, progress));

    for (const bool full : { true, false }) {
        // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. An id
        // passed through a double would come out as 9007199254740992 and fail the comparison. Zero
        // and the negative id check that both writers treat out-of-range values alike.
        for (const qint64 next_id :
            { qint64(-5), qint64(0), qint64(1), qint64(9007199254740993) }) {
            SCOPED_TRACE(::testing::Message() << "full=" << full << " next=" << next_id);
            Json entries = Json::array();
            TaskListSnapshot snapshot;
            snapshot.full = full;
            snapshot.next_task_id = next_id;
            for (const TaskPtr &task : records) {
                entries.push_back(task->to_persist_dict(full));
                snapshot.tasks.push_back(persisted_task(*task));
            }
            EXPECT_EQ(task_list_bytes(snapshot), task_list_text(next_id, entries));

            // An empty list is a separate case, as brackets and separators are easily written
            // differently when there is no element.
            snapshot.tasks.clear();
            EXPECT_EQ(task_list_bytes(snapshot), task_list_text(next_id, Json::array()));
        }
    }
}

TEST(TaskListWriter, HandOversDuringAWriteAllReachTheFile)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("zorvell_tasks.json"));
    TaskListWriter writer(path);
    // Goes through a real DownloadTask, so the persisted fields get the same values as in the
    // program.
    auto task = [](qint64 id, const QString &title) {
        DownloadTask t(id, QStringLiteral("https://media.example/v/%1").arg(id));
        t.set_title(title);
        return persisted_task(t);
    };
    // What the writer should hold, kept here the slow way.
    std::map<qint64, PersistedTask> expected;
    // The first delta carries 20000 tasks so that its write takes long enough for the later
    // hand-overs to arrive during it.
    TaskListDelta big;
    big.reset = true;
    for (int id = 1; id <= 20000; ++id) {
        big.tasks.push_back(task(id, QStringLiteral("原标题")));
        // The copy for the expected state has to be taken here, before the delta is moved into the
        // writer.
        expected.insert_or_assign(id, big.tasks.back());
    }
    writer.hand_over(std::move(big));
    // Small changes while the large write is under way: each is gathered into the next write.
    qint64 next_id = 20001;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TaskListDelta delta;
        // Changed ids run 1, 8, 15 up to 64 and removed ids 5, 16, 27 up to 104, with no id in
        // both. The order in which a delta's changes and removals are applied therefore makes no
        // difference to the expected result.
        delta.tasks.push_back(task(round * 7 + 1, QStringLiteral("改%1").arg(round)));
        delta.tasks.push_back(task(next_id, QStringLiteral("新")));
        delta.removed.push_back(round * 11 + 5);
        // The stored next id is one past the task just added: round 0 adds 20001 and stores 20002.
        delta.next_task_id = ++next_id;
        delta.full = round % 2 == 0;
        // The expected map is updated before the delta is moved away. It is ordered by id, so
        // walking it later gives the ascending order the file must have.
        for (const PersistedTask &t : delta.tasks)
            expected.insert_or_assign(t.task_id, t);
        for (const qint64 id : delta.removed)
            expected.erase(id);
        // Pauses in rounds 0, 3, 6 and 9 for 0, 1500, 3000 and 4500 microseconds, so hand-overs
        // meet the writer at different points of its work.
        if (round % 3 == 0)
            QThread::usleep(500 * round); // let a write get under way
        // Kept aside so that the check below does not read from a delta that has been moved from.
        const bool full = delta.full;
        writer.hand_over(std::move(delta));
        // Checks after rounds 3 and 7 only. Waiting in each round would let every write finish and
        // leave nothing to be gathered.
        if (round % 4 == 3) {
            ASSERT_TRUE(writer.wait_written());
            TaskListSnapshot snapshot { next_id, full, {} };
            for (const auto &[id, t] : expected)
                snapshot.tasks.push_back(t);
            EXPECT_EQ(TempDir::read(path), task_list_bytes(snapshot));
        }
    }
    ASSERT_TRUE(writer.wait_written());
    // The last round is 9, an odd one, so the final file is in the short form. Ten tasks were
    // added and ten removed, which leaves 20000 records.
    TaskListSnapshot last { next_id, false, {} };
    for (const auto &[id, t] : expected)
        last.tasks.push_back(t);
    EXPECT_EQ(TempDir::read(path), task_list_bytes(last));
    // The temporary file beside the list must be gone once the last write has ended.
    EXPECT_FALSE(QFileInfo::exists(temp_sibling(path)));
}

// ---- restore

TEST_F(TaskPersistenceTest, RestoreKeepsUnfinishedTasksAsResumableAndCountsTheRest)
{
    // Five usable records: 3, 9 and 12 are unfinished and come back, while 1 and 5 are finished
    // and only counted as ignored. That gives the 3 and the 2 in the log lines below.
    Json entries = Json::array();
    entries.push_back(task_entry(1, STATUS_DONE, QStringLiteral("100%")));
    entries.push_back(task_entry(3, STATUS_DOWNLOADING, QStringLiteral("45%")));
    entries.push_back(task_entry(5, STATUS_FAILED, QStringLiteral("-")));
    entries.push_back(task_entry(9, STATUS_WAITING, QStringLiteral("0%")));
    entries.push_back(task_entry(12, STATUS_PROCESSING, QString()));
    // Unusable elements are dropped without being counted anywhere.
    entries.push_back("not an object");
    entries.push_back(42);
    // Three spaces, because an empty url would make task_entry() fill in a usable address.
    entries.push_back(task_entry(20, STATUS_WAITING, QStringLiteral("0%"), QStringLiteral("   ")));
    entries.push_back(task_entry(0, STATUS_WAITING));
    entries.push_back(task_entry(-3, STATUS_WAITING));
    Json bad_id = task_entry(30, STATUS_WAITING);
    bad_id["task_id"] = "abc";
    entries.push_back(bad_id);
    seed_tasks(entries, 99);

    open_restored();

    ASSERT_EQ(app->book().tasks().size(), 3u);
    EXPECT_EQ(task_model(*app)->rowCount(), 3);
    for (const qint64 id : { 3, 9, 12 }) {
        SCOPED_TRACE(id);
        const TaskPtr task = app->book().tasks().at(id);
        EXPECT_EQ(task->status, TaskStatus::Resumable);
        EXPECT_EQ(task->speed, QString());
        EXPECT_EQ(task->eta, QString());
        EXPECT_EQ(cell(id, TaskTableModel::Status), STATUS_RESUMABLE);
        EXPECT_EQ(cell(id, TaskTableModel::Speed), QString());
    }
    // Real progress such as 45% survives the restore, while "0%" and empty progress give way to
    // the resumable text.
    EXPECT_EQ(cell(3, TaskTableModel::Progress), QStringLiteral("45%"));
    EXPECT_EQ(cell(9, TaskTableModel::Progress), STATUS_RESUMABLE);
    EXPECT_EQ(cell(12, TaskTableModel::Progress), STATUS_RESUMABLE);
    EXPECT_EQ(app->book().stats().unfinished(), 3);
    EXPECT_EQ(app->_get_task_url_count(QStringLiteral("https://media.example/v/9")), 1);

    const QStringList lines = log_lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("已恢复 3 条未完成任务。")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("已忽略 2 条历史完成/失败/取消任务，不再默认混入本轮列表。")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("检测到 3 条未完成任务，已加载到列表中，点击“开始下载”即可继续。")));
    // Restored rows pass through the importer too, so its closing line appears, but they do not
    // count as new: 0 added, 3 in total.
    EXPECT_EQ(lines.constLast(), QStringLiteral("导入完成：新增 0 条（去重后总数 3）。"));
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));

    // The next id follows the restored ids, not the file's "next_task_id".
    ASSERT_TRUE(app->_add_task(QStringLiteral("https://media.example/new")));
    // The highest restored id is 12, so the new task gets 13 although the file was seeded with 99.
    EXPECT_TRUE(app->book().tasks().count(13));
}

TEST_F(TaskPersistenceTest, NothingRestoredLogsNothingAndStartsIdsAtOne)
{
    struct Case
    {
        const char *name;
        QByteArray file; // empty: no file
    };
    // The last case stores 50 as next id and holds one finished task. As nothing is restored from
    // it, ids still start at 1.
    const Case cases[] = {
        { "missing", {} },
        { "not json", "{ \"tasks\": [" },
        { "top-level array", "[1, 2]" },
        { "only finished", task_list_text(50, Json::array({ task_entry(7, STATUS_DONE) })) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the window of the previous case may have left, so that a case without
        // content really starts without a file.
        QFile::remove(tasks_file());
        if (!c.file.isEmpty())
            dir.write(QStringLiteral("state/zorvell_tasks.json"), c.file);
        open_window(parked_factory());
        EXPECT_TRUE(app->book().tasks().empty());
        EXPECT_TRUE(app->importer().idle());
        EXPECT_EQ(app->book().next_task_id(), 1);
        // The line on restored tasks and the one on detected tasks both contain this text, so one
        // check rules out both.
        for (const QString &line : log_lines())
            EXPECT_FALSE(line.contains(QStringLiteral("未完成任务"))) << line.toStdString();
        // Ends this window before the next case replaces the state file it uses.
        app.reset();
    }
}

TEST_F(TaskPersistenceTest, RowsAreBuiltInSlicesWhileTheStatusCounts)
{
    Json entries = Json::array();
    for (int id = 1; id <= 200; ++id)
        entries.push_back(task_entry(id, STATUS_RESUMABLE, QStringLiteral("12%")));
    seed_tasks(entries);

    open_window(parked_factory());
    // The spy has to be attached before events are processed again, or the first slice would go
    // uncounted. The row count of 0 below confirms that none was missed.
    QSignalSpy inserts(task_model(*app), &QAbstractItemModel::rowsInserted);
    EXPECT_EQ(app->status_text(), QStringLiteral("正在恢复列表：0/200"));
    EXPECT_EQ(task_model(*app)->rowCount(), 0);

    // One event-loop pass at a time, so every slice's status is seen.
    QStringList statuses { app->status_text() };
    QElapsedTimer clock;
    clock.start();
    while (app->status_text() != QStringLiteral("就绪") && clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
        // Only changes are recorded, which lets the check below demand strictly rising numbers.
        if (statuses.constLast() != app->status_text())
            statuses << app->status_text();
    }
    ASSERT_EQ(statuses.constLast(), QStringLiteral("就绪"));

    // With at most 80 rows in a slice, 200 rows need at least three insertions.
    EXPECT_GE(inserts.size(), 3);
    int rows = 0;
    for (const QList<QVariant> &args : inserts) {
        // The arguments of rowsInserted are parent, first and last, with last included: rows 0 to
        // 79 make 80.
        const int count = args.at(2).toInt() - args.at(1).toInt() + 1;
        EXPECT_LE(count, 80);
        rows += count;
    }
    EXPECT_EQ(rows, 200);
    EXPECT_EQ(task_model(*app)->rowCount(), 200);

    // "正在恢复列表：n/200" with n rising; the last slice's 200/200 gives way to the progress line.
    int last = -1;
    for (const QString &status : statuses) {
        static const QRegularExpression counting(QStringLiteral("^正在恢复列表：(\\d+)/200$"));
        const auto match = counting.match(status);
        if (!match.hasMatch())
            continue;
        const int done = match.captured(1).toInt();
        EXPECT_GT(done, last);
        last = done;
    }
    EXPECT_GE(last, 80);
    EXPECT_TRUE(statuses.contains(QStringLiteral("进度：0/200")));
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("导入完成：新增 0 条（去重后总数 200）。"));
}

// The later record takes the place of the earlier one, including its entry in the url count, so
// the first address drops to 0. The log line counts records read rather than tasks held, hence 2
// beside a single row.
TEST_F(TaskPersistenceTest, RepeatedIdReplacesTheEarlierRecordButBothCount)
{
    Json entries = Json::array();
    entries.push_back(
        task_entry(4, STATUS_WAITING, QStringLiteral("0%"), QStringLiteral("https://a.example/1")));
    entries.push_back(task_entry(
        4, STATUS_WAITING, QStringLiteral("30%"), QStringLiteral("https://a.example/2")));
    seed_tasks(entries);
    open_restored();
    ASSERT_EQ(app->book().tasks().size(), 1u);
    EXPECT_EQ(app->book().tasks().at(4)->url, QStringLiteral("https://a.example/2"));
    EXPECT_EQ(app->_get_task_url_count(QStringLiteral("https://a.example/1")), 0);
    EXPECT_EQ(app->book().stats().unfinished(), 1);
    EXPECT_EQ(task_model(*app)->rowCount(), 1);
    EXPECT_TRUE(log_lines().contains(QStringLiteral("已恢复 2 条未完成任务。")));
}

// Stored order 9, 2, 5, 1 must give rows 1, 2, 5, 9, and the next id is one past the highest, not
// one past the last record read.
TEST_F(TaskPersistenceTest, RestoredRowsFollowAscendingIdsWhateverTheFileOrder)
{
    Json entries = Json::array();
    for (const qint64 id : { 9, 2, 5, 1 })
        entries.push_back(task_entry(id, STATUS_WAITING, QStringLiteral("0%"),
            QStringLiteral("https://a.example/%1").arg(id)));
    seed_tasks(entries);
    open_restored();
    QStringList rows;
    for (int row = 0; row < task_model(*app)->rowCount(); ++row)
        rows << task_model(*app)->row_id(row);
    EXPECT_EQ(rows, (QStringList { u"1"_s, u"2"_s, u"5"_s, u"9"_s }));
    EXPECT_EQ(app->book().next_task_id(), 10);
}

TEST_F(TaskPersistenceTest, ATaskAddedWhileRestoredRowsAreBuiltStaysAfterThem)
{
    Json entries = Json::array();
    for (int id = 1; id <= 200; ++id)
        entries.push_back(task_entry(id, STATUS_RESUMABLE, QStringLiteral("12%"),
            QStringLiteral("https://a.example/%1").arg(id)));
    seed_tasks(entries);
    open_window(parked_factory());
    // Checks the model at each change signal and aborts on an inconsistency. It is attached before
    // the task is added, so it also watches the restored rows go in ahead of a row already shown.
    QAbstractItemModelTester tester(
        task_model(*app), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_TRUE(app->_add_task(QStringLiteral("https://media.example/new")));
    EXPECT_EQ(task_model(*app)->row_of(201), 0); // shown at once, before any restored row

    ASSERT_TRUE(wait_until([&] { return app->importer().idle(); }));
    ASSERT_EQ(task_model(*app)->rowCount(), 201);
    for (int row = 0; row < 201; ++row) {
        SCOPED_TRACE(row);
        // Checks both directions, row to id and id to row. The second goes wrong if stored row
        // numbers are not shifted when rows are inserted above.
        EXPECT_EQ(task_model(*app)->row_id(row), QString::number(row + 1));
        EXPECT_EQ(task_model(*app)->row_of(row + 1), row);
    }
    EXPECT_EQ(task_model(*app)->row_of(202), -1);
    // The filtered view in front of the table follows rows that went in before others.
    ASSERT_EQ(task_filter(*app)->rowCount(), 201);
    EXPECT_EQ(task_filter(*app)->row_of(201), 200);
    EXPECT_EQ(task_filter(*app)->task_at(0)->task_id, 1);
}

// ---- saves

TEST_F(TaskPersistenceTest, UpdatesAreGatheredIntoOneDeferredWriteAndTerminalStatusIsWrittenAtOnce)
{
    Json entries = Json::array();
    entries.push_back(task_entry(1, STATUS_RESUMABLE, QStringLiteral("5%")));
    entries.push_back(task_entry(2, STATUS_RESUMABLE, QStringLiteral("5%")));
    seed_tasks(entries);
    open_restored();
    // Each write puts a new file in place of the old one, so a changed inode shows that a write
    // happened even if the content were the same.
    const quint64 restored_inode = inode_of(tasks_file());

    // Ten progress updates within one second.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 10; ++i) {
        // Timed from one clock so that delays do not add up: update 0 comes at 0 ms and update 9
        // at 900 ms, with 29.5% as the last value.
        wait_until([&] { return clock.elapsed() >= i * 100; });
        app->run_control()._update_task_row(1,
            { .progress = QStringLiteral("%1.5%").arg(20 + i),
                .speed = QStringLiteral("2.00MiB/s") });
        EXPECT_EQ(inode_of(tasks_file()), restored_inode) << "written after update " << i;
    }
    // Nothing before the delay has passed since the first update; then exactly one write.
    wait_until([&] { return clock.elapsed() >= 1100; });
    EXPECT_EQ(inode_of(tasks_file()), restored_inode);
    ASSERT_TRUE(wait_until([&] { return inode_of(tasks_file()) != restored_inode; }));
    EXPECT_GE(clock.elapsed(), 1100); // a coarse timer may fire up to 5 % early

    Json file = read_json(tasks_file());
    ASSERT_TRUE(file.is_object());
    const Json &first = file["tasks"][0];
    EXPECT_EQ(first["progress"], "25%"); // coarse form: 29.5% in steps of 5
    EXPECT_FALSE(first.contains("speed"));
    EXPECT_FALSE(first.contains("eta"));

    // A finished task goes to the file at once, in the full form.
    app->run_control()._update_task_row(
        2, { .status = TaskStatus::Done, .progress = QStringLiteral("100%") });
    // The write runs apart from the caller, so the file may only be read once it has finished.
    app->saver().wait_written();
    // This replaces the document that "first" refers into, so "first" must not be used from here
    // on.
    file = read_json(tasks_file());
    EXPECT_EQ(file["tasks"][1]["status"], STATUS_DONE.toStdString());
    EXPECT_TRUE(file["tasks"][1].contains("speed"));
    // The full write covers the whole list, and task 1 is back at its exact value: coarsening
    // affects what is written, not the task in memory.
    EXPECT_EQ(file["tasks"][0]["progress"], "29.5%");
}

TEST_F(TaskPersistenceTest, CloseWritesTheFullFormAndDropsFinishedHistory)
{
    Json entries = Json::array();
    entries.push_back(task_entry(2, STATUS_DONE, QStringLiteral("100%")));
    entries.push_back(task_entry(6, STATUS_DOWNLOADING, QStringLiteral("61.2%")));
    seed_tasks(entries);
    open_restored();
    // The file is read straight after close() without a further wait, so close() may not return
    // before the list is written.
    app->close();

    const Json file = read_json(tasks_file());
    ASSERT_TRUE(file.is_object());
    // The remaining task has id 6, so the next one is 7.
    EXPECT_EQ(file["next_task_id"], 7);
    ASSERT_EQ(file["tasks"].size(), 1u);
    const Json &task = file["tasks"][0];
    EXPECT_EQ(task["task_id"], 6);
    EXPECT_EQ(task["status"], STATUS_RESUMABLE.toStdString());
    EXPECT_EQ(task["progress"], "61.2%"); // exact, not coarse
    EXPECT_TRUE(task.contains("speed"));
    EXPECT_TRUE(task.contains("eta"));
    EXPECT_FALSE(QFileInfo::exists(temp_sibling(tasks_file())));
}

TEST_F(TaskPersistenceTest, AutomaticResumeContinuesRestoredTasks)
{
    // The setting is read when the window starts, so it has to be in the file before that.
    seed_settings({ { "auto_resume_unfinished", true } });
    Json entries = Json::array();
    entries.push_back(task_entry(1, STATUS_RESUMABLE, QStringLiteral("30%")));
    entries.push_back(task_entry(2, STATUS_WAITING));
    entries.push_back(task_entry(3, STATUS_FAILED));
    seed_tasks(entries);

    open_window(parked_factory());
    ASSERT_TRUE(wait_until([&] {
        return log_lines().contains(QStringLiteral("检测到 2 条未完成任务，正在自动继续。"));
    }));
    EXPECT_TRUE(
        log_lines().contains(QStringLiteral("继续未完成任务：并发=1，入队=2，跳过不支持=0。")));
    // This text belongs to the hint that asks the user to press start, which must not appear when
    // the run starts by itself.
    for (const QString &line : log_lines())
        EXPECT_FALSE(line.contains(QStringLiteral("即可继续"))) << line.toStdString();
    // The parked engine keeps the run active, so the button is still disabled when this is
    // checked.
    EXPECT_FALSE(start_btn(*app)->isEnabled());

    // The start handed the table over at once: both tasks queued again, the finished one gone.
    app->saver().wait_written();
    const Json file = read_json(tasks_file());
    ASSERT_EQ(file["tasks"].size(), 2u);
    for (const Json &task : file["tasks"]) {
        const QString status = QString::fromStdString(task["status"].get<std::string>());
        // With a concurrency of 1 one task may already be downloading while the other is still
        // queued, so either status is accepted.
        EXPECT_TRUE(status == STATUS_RESUMING || status == STATUS_DOWNLOADING) << task.dump();
    }
    EXPECT_EQ(file["tasks"][0]["progress"], "30%");
    app->close();
}

// ---- the list read while the window is up

TEST_F(TaskPersistenceTest, TheWindowIsUpBeforeTheListIsReadAndTheRowsJoinAfter)
{
    seed_settings({ { "auto_resume_unfinished", true } });
    Json entries = Json::array();
    for (int id = 1; id <= 200; ++id)
        entries.push_back(task_entry(id, STATUS_RESUMABLE, QStringLiteral("12%")));
    seed_tasks(entries);

    // With false the call returns while the list is still being read. The checks up to the first
    // wait_until() depend on that state, so nothing that runs the event loop may be put between
    // them.
    open_window(parked_factory(), false);
    app->show();
    // Built and shown with nothing read yet: the list comes from another thread.
    EXPECT_TRUE(app->list_restore().reading());
    EXPECT_TRUE(app->book().empty());
    EXPECT_EQ(app->status_text(), QStringLiteral("正在恢复列表…"));
    EXPECT_TRUE(app->isVisible());

    ASSERT_TRUE(wait_until([&] { return task_model(*app)->rowCount() == 200; }));
    EXPECT_EQ(app->book().size(), 200);
    EXPECT_TRUE(log_lines().contains(QStringLiteral("已恢复 200 条未完成任务。")));
    // The automatic resume waits for the restored tasks, and takes them all.
    ASSERT_TRUE(wait_until([&] {
        return log_lines().contains(QStringLiteral("检测到 200 条未完成任务，正在自动继续。"));
    }));
    app->close();
}

TEST_F(TaskPersistenceTest, NothingWrittenDuringTheReadAndACloseThenKeepsTheList)
{
    Json entries = Json::array();
    entries.push_back(task_entry(2, STATUS_DONE, QStringLiteral("100%")));
    for (int id = 3; id <= 500; ++id)
        entries.push_back(task_entry(id, STATUS_DOWNLOADING, QStringLiteral("40%")));
    seed_tasks(entries);
    // Kept as raw bytes: a save by the window would at least change statuses or drop the finished
    // task, and so show up in the comparison.
    const QByteArray seeded = TempDir::read(tasks_file());

    open_window(parked_factory(), false);
    ASSERT_TRUE(app->list_restore().reading());
    // Saves asked for before the list is known write nothing over the unread file.
    app->_save_tasks_state(true, true);
    app->_save_state();
    // A write wrongly started by the calls above would reach the file here, before the comparison.
    app->saver().wait_written();
    EXPECT_EQ(TempDir::read(tasks_file()), seeded);

    // Closing during the read must neither lose the list nor store an empty one. Ids 3 to 500 make
    // 498 tasks, the finished task 2 is dropped, and the next id is 501.
    app->close();
    const Json file = read_json(tasks_file());
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["next_task_id"], 501);
    ASSERT_EQ(file["tasks"].size(), 498u);
    EXPECT_EQ(file["tasks"][0]["task_id"], 3);
    EXPECT_EQ(file["tasks"][0]["status"], STATUS_RESUMABLE.toStdString());
    EXPECT_EQ(file["tasks"][0]["progress"], "40%");
}

TEST_F(TaskPersistenceTest, LinksGivenDuringTheReadJoinAfterTheRestoredTasks)
{
    Json entries = Json::array();
    entries.push_back(task_entry(5, STATUS_WAITING));
    entries.push_back(task_entry(9, STATUS_RESUMABLE, QStringLiteral("20%")));
    seed_tasks(entries);

    open_window(parked_factory(), false);
    ASSERT_TRUE(app->list_restore().reading());
    QGuiApplication::clipboard()->setText(
        QStringLiteral("https://media.example/new/1 https://media.example/new/2"));
    app->on_paste_clipboard();
    EXPECT_TRUE(app->book().empty()); // held until the list is known

    // The links get their ids only after the restore. Had they been numbered at once, they would
    // have started at 1 instead of following 9 as 10 and 11.
    ASSERT_TRUE(wait_until([&] { return !app->list_restore().reading(); }));
    std::vector<qint64> ids;
    for (const auto &[id, task] : app->book().tasks())
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<qint64> { 5, 9, 10, 11 }));
    EXPECT_EQ(app->book().tasks().at(10)->url, QStringLiteral("https://media.example/new/1"));
    EXPECT_EQ(app->book().tasks().at(9)->status, TaskStatus::Resumable);
    EXPECT_TRUE(log_lines().contains(QStringLiteral("从剪贴板添加 2 条链接。")));
    // The end of the read only fills the book. The table rows are built afterwards, so they need a
    // wait of their own.
    ASSERT_TRUE(wait_until([&] { return app->importer().idle(); }));
    EXPECT_EQ(task_model(*app)->rowCount(), 4);
}

// ---- damaged state files

TEST_F(TaskPersistenceTest, ADamagedStateFileIsKeptAsideAndSaysSo)
{
    struct Case
    {
        const char *file;
        const char *line; // %1: the name it was kept under
    };
    const Case cases[] = {
        { "zorvell_tasks.json", "任务列表文件已损坏，无法读取，已另存为 %1，本次从空列表开始。" },
        { "zorvell_state.json", "设置文件已损坏，无法读取，已另存为 %1，本次使用默认设置。" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Each case starts from an empty state directory, so copies made for the previous file
        // cannot affect the count.
        QDir(state_dir()).removeRecursively();
        const QString file = QString::fromUtf8(c.file);
        // Cut off in the middle of an object, as an interrupted write would leave it, so it cannot
        // be parsed.
        const QByteArray damaged = "{\"tasks\": [{\"task_id\": 1, \"url\": \"https://a.example/1\"";
        dir.write(u"state/"_s + file, damaged);
        // Copies kept at earlier starts: the newest three stay, this start's among them.
        for (const char *stamp : { "20200101-000000", "20200102-000000", "20200103-000000" })
            dir.write(u"state/"_s + file + u".damaged-"_s + QString::fromUtf8(stamp), "older");

        open_window(parked_factory());
        // The time stamps sort by name in order of time, so the reversed order puts the copy made
        // at this start first. Three older copies and the new one make four, and the one from
        // 20200101 has to go.
        const QStringList copies
            = QDir(state_dir())
                  .entryList({ file + u".damaged-*"_s }, QDir::Files, QDir::Name | QDir::Reversed);
        ASSERT_EQ(copies.size(), 3) << copies.join(u' ').toStdString();
        const QString kept = copies[0];
        const QRegularExpression stamped(
            u"^"_s + QRegularExpression::escape(file) + u"\\.damaged-\\d{8}-\\d{6}$"_s);
        EXPECT_TRUE(stamped.match(kept).hasMatch()) << kept.toStdString();
        EXPECT_EQ(copies.mid(1),
            (QStringList {
                file + u".damaged-20200103-000000"_s, file + u".damaged-20200102-000000"_s }));
        EXPECT_EQ(TempDir::read(QDir(state_dir()).filePath(kept)), damaged);
        EXPECT_TRUE(log_lines().contains(QString::fromUtf8(c.line).arg(kept)));
        EXPECT_TRUE(app->book().empty());

        // The next saves write a new file beside the copy.
        ASSERT_TRUE(app->_add_task(QStringLiteral("https://media.example/after")));
        app->_save_state();
        app->close();
        EXPECT_TRUE(read_json(tasks_file()).is_object());
        EXPECT_TRUE(read_json(settings_file()).is_object());
        // The saves must leave the copy as it was, since it is the only place where the unreadable
        // data still exists.
        EXPECT_EQ(TempDir::read(QDir(state_dir()).filePath(kept)), damaged);
        // The window has to be gone before the next round deletes the state directory.
        app.reset();
    }
}

} // namespace

} // namespace zorvell

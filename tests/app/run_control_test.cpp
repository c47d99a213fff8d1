// Run control: the start checks, the start walk, stop, the run's own end, resume and close.
#include "app/components_dialog.h"
#include "fake_clock.h"
#include "http_server.h"
#include "qstring_printer.h"
#include "release_fixtures.h"
#include "run_fake_engine.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>

#include <system_error>

namespace zorvell {

namespace {

class RunControlTest : public WindowTest
{
protected:
    std::shared_ptr<RunEngineScript> script = std::make_shared<RunEngineScript>();

    ZorvellApp &open()
    {
        ZorvellApp &w = open_window(run_fake_factory(script));
        output_entry(w)->setText(dir.file(QStringLiteral("out")));
        return w;
    }
    static QString link(const QString &name)
    {
        return QStringLiteral("https://media.example/v/") + name;
    }
    qint64 add(const QString &name)
    {
        const qint64 id = app->book().next_task_id();
        EXPECT_TRUE(app->_add_task(link(name)));
        return id;
    }
    // Puts a task into a status as a restore or an earlier run would have left it.
    void set_state(qint64 id, const QString &status, const QString &progress)
    {
        app->book().apply(id,
            { .status = status_from_text(status),
                .progress = progress,
                .speed = QStringLiteral("1.00MiB/s"),
                .eta = QStringLiteral("00:10"),
                .error = QStringLiteral("旧错误") });
    }
    QString cell(qint64 id, int column) const
    {
        const int row = task_model(*app)->row_of(id);
        return task_model(*app)
            ->data(task_model(*app)->index(row, column), Qt::DisplayRole)
            .toString();
    }
    QString status(qint64 id) const { return status_text(app->book().tasks().at(id)->status); }
    bool log_has(const QString &line) const { return log_lines().contains(line); }
    void type_into(QSpinBox *spin, const QString &text)
    {
        spin->findChild<QLineEdit *>()->setText(text);
    }
    QString tasks_file() const
    {
        return QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"));
    }
    // Statuses by id as the task list file has them; empty while it cannot be read.
    QMap<qint64, QString> saved_statuses() const
    {
        QFile file(tasks_file());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const Json saved = Json::parse(file.readAll().toStdString(), nullptr, false);
        QMap<qint64, QString> statuses;
        if (saved.is_object())
            for (const Json &t : saved["tasks"])
                statuses.insert(t["task_id"].get<qint64>(),
                    QString::fromStdString(t["status"].get<std::string>()));
        return statuses;
    }
    // Waits until the stopped run's workers have ended and their last reports are applied.
    void settle()
    {
        ASSERT_TRUE(wait_until([&] {
            return app->run_control().engine().live_workers() == 0
                && app->run_control().ui_queue().size() == 0;
        }));
        app->_poll_ui_queue();
        app->run_control()._flush_pending_task_updates();
    }
};

TEST_F(RunControlTest, StartOnAnEmptyListOnlyShowsTheHint)
{
    open();
    const QString out = dir.file(QStringLiteral("never"));
    output_entry(*app)->setText(out);
    app->on_start();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, QStringLiteral("information"));
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(dialogs->shown[0].text, QStringLiteral("列表为空，先添加链接或导入表格。"));
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_FALSE(app->run_control().engine().running());
    EXPECT_FALSE(app->_is_running());
}

TEST_F(RunControlTest, StartWithoutTheMediaEngineShowsTheMissingComponentBox)
{
    script->loads = false;
    open();
    const qint64 id = add(QStringLiteral("a"));
    app->on_start();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, QStringLiteral("error"));
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("缺少组件"));
    EXPECT_EQ(dialogs->shown[0].text,
        QStringLiteral(
            "未安装下载引擎 FakeTube。\n\n请在命令行执行：\n  apt-get install faketube"));
    EXPECT_EQ(status(id), STATUS_WAITING);
    EXPECT_TRUE(app->run_control().enqueued_ids().isEmpty());
    EXPECT_FALSE(app->run_control().engine().running());
    EXPECT_FALSE(app->_is_running());
}

// After the box, "组件" opens at the yt-dlp row, whose one button installs it.
TEST_F(RunControlTest, StartWithoutTheMediaEngineOpensTheComponentsToInstallIt)
{
    const QByteArray release = stand_in_program("2026.12.01");
    LoopbackHttpServer server;
    server.route("/r/SHA2-256SUMS", [&](const auto &) {
        LoopbackHttpServer::Response r;
        for (const char *name : { "yt-dlp", "yt-dlp_linux", "yt-dlp_macos" })
            r.body += sha256_sums(release, QString::fromLatin1(name));
        return r;
    });
    for (const QByteArray name : { "yt-dlp", "yt-dlp_linux", "yt-dlp_macos" }) {
        server.route("/r/" + name, [&](const auto &) {
            LoopbackHttpServer::Response r;
            r.body = release;
            return r;
        });
    }
    const QByteArray saved_env = qgetenv(YTDLP_RELEASE_URL_ENV);
    qputenv(YTDLP_RELEASE_URL_ENV, server.url("/r/").toUtf8());
    const auto restore_env = qScopeGuard([&] {
        if (saved_env.isNull())
            qunsetenv(YTDLP_RELEASE_URL_ENV);
        else
            qputenv(YTDLP_RELEASE_URL_ENV, saved_env);
    });
    script->loads = false;
    open();
    add(QStringLiteral("a"));
    EXPECT_EQ(app->findChild<ComponentsDialog *>(), nullptr);

    app->on_start();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("缺少组件"));
    auto *components = app->findChild<ComponentsDialog *>();
    ASSERT_NE(components, nullptr);
    EXPECT_TRUE(components->isVisible());
    auto *install = components->findChild<QPushButton *>(QStringLiteral("ytdlp_action"));
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->text(), QStringLiteral("安装"));
    EXPECT_EQ(components->focusWidget(), install);
    EXPECT_TRUE(install->isDefault());

    // A second start opens the same dialog again, not another.
    app->on_start();
    EXPECT_EQ(app->findChildren<ComponentsDialog *>().size(), 1);

    QTest::mouseClick(install, Qt::LeftButton);
    const QString installed = dir.file(QStringLiteral("components/yt-dlp"));
    ASSERT_TRUE(
        wait_until([&] { return log_has(QStringLiteral("yt-dlp 2026.12.01 已安装。")); }, 60000));
    EXPECT_EQ(TempDir::read(installed), release);
}

TEST_F(RunControlTest, WorkerCountIsTheConcurrencyFieldLimitedToOneToEight)
{
    struct Case
    {
        const char *typed;
        int workers;
    };
    const Case cases[] = { { "0", 1 }, { "12", 8 }, { "3", 3 }, { "2.7", 2 } };
    open();
    const qint64 id = add(QStringLiteral("block-a"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        type_into(conc_spin(*app), QString::fromLatin1(c.typed));
        ASSERT_EQ(conc_spin(*app)->cleanText(), QString::fromLatin1(c.typed));
        set_state(id, STATUS_WAITING, QStringLiteral("0%"));
        app->on_start();
        EXPECT_EQ(log_lines().constLast(),
            QStringLiteral("开始下载：并发=%1，入队=1，跳过不支持=0。").arg(c.workers));
        EXPECT_EQ(app->run_control().engine().workers().size(), c.workers);
        app->on_stop();
        settle();
    }
}

TEST_F(RunControlTest, StoredConcurrencyOutsideTheRangeIsLimited)
{
    for (const auto &[stored, workers] : { std::pair { 0, 1 }, std::pair { 12, 8 } }) {
        SCOPED_TRACE(stored);
        app.reset();
        QDir().mkpath(state_dir());
        QFile::remove(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json")));
        QFile file(QDir(state_dir()).filePath(QStringLiteral("zorvell_state.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("{\"concurrency\": %1}").arg(stored).toUtf8());
        file.close();
        open();
        add(QStringLiteral("block-a"));
        app->on_start();
        EXPECT_EQ(log_lines().constLast(),
            QStringLiteral("开始下载：并发=%1，入队=1，跳过不支持=0。").arg(workers));
        app->on_stop();
    }
}

TEST_F(RunControlTest, AnUnreadableNumberFieldStopsTheStartBeforeAnyChange)
{
    open();
    const qint64 id = add(QStringLiteral("a"));
    const struct
    {
        QSpinBox *spin;
        QString label;
        bool pushes; // the snapshot can still be made
    } fields[] = {
        { retry_spin(*app), QStringLiteral("重试次数"), false },
        // The concurrency field is not part of the snapshot, but a start needs it all the same.
        { conc_spin(*app), QStringLiteral("并发任务数"), true },
        { speed_spin(*app), QStringLiteral("限速(KB/s)"), false },
        { max_duration_spin(*app), QStringLiteral("超过…分钟跳过"), false },
    };
    for (const auto &[spin, label, pushes] : fields) {
        SCOPED_TRACE(label.toStdString());
        type_into(spin, QString());
        EXPECT_EQ(app->settings().run_config().has_value(), pushes);
        app->on_start();
        EXPECT_EQ(log_lines().constLast(),
            QStringLiteral("设置项“%1”没有填写数字，无法开始下载。").arg(label));
        EXPECT_FALSE(app->run_control().engine().running());
        EXPECT_FALSE(app->_is_running());
        EXPECT_EQ(status(id), STATUS_WAITING);
        EXPECT_TRUE(app->run_control().enqueued_ids().isEmpty());
        spin->setValue(2);
        type_into(spin, QStringLiteral("2"));
    }
    EXPECT_TRUE(app->settings().run_config().has_value());
}

TEST_F(RunControlTest, AnOutputFolderThatCannotBeMadeStopsTheStartWithTheReason)
{
    open();
    const qint64 id = add(QStringLiteral("a"));
    set_state(id, STATUS_RESUMABLE, QStringLiteral("37%"));
    const QString plain_file = dir.write(QStringLiteral("plain-file"), "not a folder");
    const QString not_a_folder
        = QString::fromLocal8Bit(std::make_error_code(std::errc::not_a_directory).message());
    const struct
    {
        const char *name;
        QString folder;
    } cases[] = {
        { "below a file", plain_file + QStringLiteral("/videos") },
        { "a file itself", plain_file },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        output_entry(*app)->setText(c.folder);
        app->on_start();
        const QString line = log_lines().constLast();
        const QString prefix = QStringLiteral("无法创建输出目录：%1：").arg(c.folder);
        EXPECT_TRUE(line.startsWith(prefix)) << line.toStdString();
        EXPECT_GT(line.size(), prefix.size()) << "no reason given";
        EXPECT_FALSE(app->_is_running());
        EXPECT_FALSE(app->run_control().engine().running());
        EXPECT_TRUE(app->run_control().enqueued_ids().isEmpty());
        EXPECT_EQ(status(id), STATUS_RESUMABLE);
        EXPECT_EQ(app->book().tasks().at(id)->progress(), QStringLiteral("37%"));
        EXPECT_EQ(app->book().tasks().at(id)->error, QStringLiteral("旧错误"));
    }
    EXPECT_EQ(log_lines().constLast(),
        QStringLiteral("无法创建输出目录：%1：%2").arg(cases[1].folder, not_a_folder));
}

TEST_F(RunControlTest, TheRunStateIsSignalledAndTheButtonsAndTitleFollowIt)
{
    open();
    const qint64 id = add(QStringLiteral("block-a"));
    QSignalSpy changes(&app->run_control(), &RunController::running_changed);
    const QString idle_title = app->windowTitle();

    app->on_start();
    EXPECT_TRUE(app->_is_running());
    EXPECT_FALSE(start_btn(*app)->isEnabled());
    EXPECT_TRUE(stop_btn(*app)->isEnabled());
    EXPECT_EQ(app->windowTitle(), QStringLiteral("[0%] ") + idle_title);

    app->on_stop();
    EXPECT_FALSE(app->_is_running());
    EXPECT_TRUE(start_btn(*app)->isEnabled());
    EXPECT_FALSE(stop_btn(*app)->isEnabled());
    EXPECT_EQ(app->windowTitle(), idle_title);
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes.at(0).at(0).toBool(), true);
    EXPECT_EQ(changes.at(1).at(0).toBool(), false);
    EXPECT_EQ(status(id), STATUS_RESUMABLE);
}

TEST_F(RunControlTest, ARetryReachesTheTaskListFileAndOutlivesACrash)
{
    const struct
    {
        const char *name;
        std::function<void(qint64 id)> retry;
    } commands[] = {
        { "重试失败项", [&](qint64) { app->on_retry_failed(); } },
        { "重试 on the row",
            [&](qint64 id) {
                tree(*app)->selectionModel()->select(
                    task_filter(*app)->index(task_filter(*app)->row_of(id), 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
                app->on_retry_selected();
            } },
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.name);
        app.reset();
        QFile::remove(tasks_file());
        open();
        const qint64 id = add(QStringLiteral("fail"));
        app->on_start();
        ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }));
        ASSERT_EQ(status(id), STATUS_FAILED);
        ASSERT_TRUE(wait_until([&] { return saved_statuses().value(id) == STATUS_FAILED; }));

        c.retry(id);
        ASSERT_EQ(status(id), STATUS_WAITING);
        // Nothing else changes meanwhile: the retry alone brings the file up to date.
        EXPECT_TRUE(
            wait_until([&] { return saved_statuses().value(id) == STATUS_WAITING; }, 10000));

        // A crash now: the next start reads the file as it is, without the close's last write.
        const QByteArray at_crash = TempDir::read(tasks_file());
        app.reset();
        dir.write(QStringLiteral("state/zorvell_tasks.json"), at_crash);
        open();
        ASSERT_TRUE(wait_until([&] { return app->book().find(id) != nullptr; }))
            << "the retried task was lost";
        EXPECT_EQ(status(id), STATUS_RESUMABLE);
        EXPECT_TRUE(log_has(QStringLiteral("已恢复 1 条未完成任务。")));
    }
}

// The window as a user starts it: the real engine, found on the search path, whose version is
// asked at start-up. Its yt-dlp takes 5 s to tell its version the first time.
TEST_F(RunControlTest, AStartWaitsForASlowEngineWhileTheWindowGoesOn)
{
    const QString ytdlp = dir.write(QStringLiteral("bin/yt-dlp"),
        "#!/bin/sh\n[ \"$1\" = --version ] || exit 2\n"
        "if [ ! -e \"$0.answered\" ]; then sleep 5; : > \"$0.answered\"; fi\n"
        "echo 2025.01.01\n");
    QFile::setPermissions(ytdlp, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QByteArray search_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir.file(QStringLiteral("bin"))) + ':' + search_path);
    const auto restore_path = qScopeGuard([&] { qputenv("PATH", search_path); });

    QDir().mkpath(state_dir());
    AppEnvironment env;
    env.state_dir = state_dir();
    env.dialogs = dialogs;
    env.shell = shell;
    env.timing = timing;
    app = std::make_unique<ZorvellApp>(std::move(env));
    output_entry(*app)->setText(dir.file(QStringLiteral("out")));
    add(QStringLiteral("a"));

    // Turns of the event loop while the start waits for the engine's answer.
    int turns_while_waiting = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, app.get(), [&] {
        if (!app->_is_running())
            ++turns_while_waiting;
    });
    turn.start();
    app->on_start();
    EXPECT_EQ(app->status_text(), QStringLiteral("正在检查下载引擎…"));
    ASSERT_TRUE(wait_until([&] { return app->_is_running(); }, 60000))
        << log_lines().join(u'\n').toStdString();
    turn.stop();
    EXPECT_GT(turns_while_waiting, 0);
    const QStringList lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
        [](const QString &line) { return line.startsWith(QStringLiteral("开始下载：并发=")); }));
    EXPECT_TRUE(dialogs->shown.empty());
    app->on_stop();
}

TEST_F(RunControlTest, StartPreparesEachTakenTaskAndQueuesItOnce)
{
    open();
    conc_spin(*app)->setValue(1);
    const qint64 partial = add(QStringLiteral("block-partial"));
    const qint64 untouched = add(QStringLiteral("block-untouched"));
    const qint64 waiting = add(QStringLiteral("block-waiting"));
    const qint64 done = add(QStringLiteral("done"));
    set_state(partial, STATUS_RESUMABLE, QStringLiteral("37%"));
    set_state(untouched, STATUS_RESUMABLE, STATUS_RESUMABLE);
    set_state(waiting, STATUS_WAITING, QStringLiteral("12%"));
    set_state(done, STATUS_DONE, QStringLiteral("100%"));

    app->on_start();
    // Rows show the start's patch at once, before any worker report.
    EXPECT_EQ(cell(partial, TaskTableModel::Status), STATUS_RESUMING);
    EXPECT_EQ(cell(partial, TaskTableModel::Progress), QStringLiteral("37%"));
    EXPECT_EQ(cell(untouched, TaskTableModel::Status), STATUS_RESUMING);
    EXPECT_EQ(cell(untouched, TaskTableModel::Progress), STATUS_RESUMABLE);
    EXPECT_EQ(cell(waiting, TaskTableModel::Status), STATUS_WAITING);
    EXPECT_EQ(cell(waiting, TaskTableModel::Progress), QStringLiteral("0%"));
    for (qint64 id : { partial, untouched, waiting }) {
        SCOPED_TRACE(id);
        const DownloadTask &task = *app->book().tasks().at(id);
        EXPECT_TRUE(task.speed.isEmpty());
        EXPECT_TRUE(task.eta.isEmpty());
        EXPECT_TRUE(task.error.isEmpty());
        EXPECT_TRUE(app->run_control().enqueued_ids().contains(id));
    }
    EXPECT_EQ(status(done), STATUS_DONE);
    EXPECT_FALSE(app->run_control().enqueued_ids().contains(done));
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("开始下载：并发=1，入队=3，跳过不支持=0。"));
    EXPECT_TRUE(app->_is_running());
    EXPECT_EQ(app->status_text(), QStringLiteral("进度：1/4"));

    // One worker holds the first task; the other two wait in the engine's queue, once each.
    ASSERT_TRUE(wait_until([&] { return script->started_count() == 1; }));
    ASSERT_TRUE(wait_until([&] { return app->run_control().engine().queued_tasks() == 2; }));
    app->run_control()._enqueue_task(app->book().tasks().at(waiting));
    app->run_control()._enqueue_task(app->book().tasks().at(untouched));
    EXPECT_EQ(app->run_control().engine().queued_tasks(), 2);
}

// A site that asks to slow down pauses; the run goes on until the pause has ended and the task
// has its file, and while only that site is left the status line says when it goes on.
TEST_F(RunControlTest, TheRunWaitsForACoolingSiteAndTheStatusLineSaysWhich)
{
    auto clock = std::make_shared<FakeClock>(); // kept by the engine's workers to the end
    timing.site_clock = [clock] { return clock->now(); };
    open();
    const qint64 busy = add(QStringLiteral("busy-1"));
    app->on_start();
    ASSERT_TRUE(wait_until([&] {
        return app->status_text() == QStringLiteral("等待站点冷却：media.example 01:00")
            && cell(busy, TaskTableModel::Reason) == QStringLiteral("网站限流，稍后自动重试");
    }));
    EXPECT_EQ(status(busy), STATUS_WAITING);
    EXPECT_TRUE(
        log_has(QStringLiteral("站点 media.example 限制了下载（HTTP 429），暂停 60 秒后继续。")));
    EXPECT_FALSE(log_has(
        QStringLiteral("任务#%1 失败：ERROR: HTTP Error 429: Too Many Requests").arg(busy)));
    EXPECT_TRUE(app->_is_running());

    clock->advance(std::chrono::seconds(45));
    ASSERT_TRUE(wait_until(
        [&] { return app->status_text() == QStringLiteral("等待站点冷却：media.example 00:15"); }));
    script->release(link(QStringLiteral("busy-1")));
    clock->advance(std::chrono::seconds(15));
    app->run_control().engine().notify_time_changed();
    ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }));
    EXPECT_EQ(status(busy), STATUS_DONE);
    EXPECT_EQ(cell(busy, TaskTableModel::Reason), QString());
    const QStringList lines = log_lines();
    const qsizetype resumed = lines.indexOf(QStringLiteral("站点 media.example 继续下载。"));
    EXPECT_GE(resumed, 0);
    EXPECT_LT(resumed, lines.indexOf(QStringLiteral("队列已处理完成。")));
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
}

// A stop during a pause makes the waiting tasks resumable; the pause is not kept for the next run.
TEST_F(RunControlTest, AStopDuringAPauseLeavesTheTasksResumable)
{
    auto clock = std::make_shared<FakeClock>();
    timing.site_clock = [clock] { return clock->now(); };
    open();
    const qint64 first = add(QStringLiteral("busy-1"));
    const qint64 second = add(QStringLiteral("busy-2"));
    app->on_start();
    ASSERT_TRUE(
        wait_until([&] { return app->status_text().startsWith(QStringLiteral("等待站点冷却")); }));
    // The site's answer may still be on its way to the row when the stop comes.
    app->on_stop();
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
    settle();
    EXPECT_EQ(status(first), STATUS_RESUMABLE);
    EXPECT_EQ(status(second), STATUS_RESUMABLE);
    EXPECT_EQ(cell(first, TaskTableModel::Reason), QString());
    EXPECT_EQ(script->started_count(), 1);

    // The next run asks the site at once, without waiting out the old pause.
    app->on_start(true);
    ASSERT_TRUE(wait_until([&] { return script->started_count() == 2; }));
    app->on_stop();
}

TEST_F(RunControlTest, StopMarksUnfinishedTasksResumableAndTheRunningOneEndsCancelled)
{
    open();
    conc_spin(*app)->setValue(1);
    const qint64 running = add(QStringLiteral("block-1"));
    const qint64 queued = add(QStringLiteral("block-2"));
    const qint64 failed = add(QStringLiteral("x"));
    set_state(failed, STATUS_FAILED, QStringLiteral("50%"));
    app->on_start();
    ASSERT_TRUE(wait_until([&] {
        return status(running) == STATUS_DOWNLOADING
            && app->book().tasks().at(running)->progress() == QStringLiteral("10%");
    }));
    ASSERT_EQ(app->runtime_summary_text(), QStringLiteral("任务数：1，速度：1.00 MB/秒"));

    app->on_stop();
    EXPECT_FALSE(app->_is_running());
    EXPECT_TRUE(app->run_control().enqueued_ids().isEmpty());
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已停止，未完成任务可下次继续。"));
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
    // The rows and the summary show the interrupted state at once.
    EXPECT_EQ(cell(running, TaskTableModel::Status), STATUS_RESUMABLE);
    EXPECT_EQ(cell(running, TaskTableModel::Progress), QStringLiteral("10%"));
    EXPECT_EQ(cell(running, TaskTableModel::Speed), QString());
    EXPECT_EQ(cell(queued, TaskTableModel::Status), STATUS_RESUMABLE);
    EXPECT_EQ(cell(queued, TaskTableModel::Progress), STATUS_RESUMABLE);
    EXPECT_EQ(status(failed), STATUS_FAILED);
    EXPECT_EQ(app->runtime_summary_text(), QStringLiteral("任务数：0，速度：0 B/秒"));

    // The download that was going on reports its cancellation; the queued task never ran.
    ASSERT_TRUE(wait_until([&] { return status(running) == STATUS_CANCELLED; }));
    EXPECT_TRUE(log_has(QStringLiteral("任务#%1 已取消。").arg(running)));
    EXPECT_EQ(status(queued), STATUS_RESUMABLE);
    EXPECT_FALSE(script->was_started(link(QStringLiteral("block-2"))));

    // Starting again takes the resumable task as "恢复中".
    app->on_start();
    EXPECT_EQ(status(queued), STATUS_RESUMING);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("开始下载：并发=1，入队=1，跳过不支持=0。"));
    ASSERT_TRUE(wait_until([&] { return script->was_started(link(QStringLiteral("block-2"))); }));
}

TEST_F(RunControlTest, ResumeOnlyTakesResumableTasksAndUnsupportedOnesCountWhenSkipped)
{
    open();
    const qint64 a = add(QStringLiteral("block-a"));
    const qint64 b = add(QStringLiteral("block-b"));
    const qint64 waiting = add(QStringLiteral("block-c"));
    const qint64 unsupported = add(QStringLiteral("block-d"));
    set_state(a, STATUS_RESUMABLE, QStringLiteral("20%"));
    set_state(b, STATUS_RESUMABLE, STATUS_RESUMABLE);
    set_state(unsupported, STATUS_UNSUPPORTED, QStringLiteral("0%"));
    skip_unsupported_check(*app)->setChecked(true);
    conc_spin(*app)->setValue(2);

    app->on_start(true);
    EXPECT_EQ(
        log_lines().constLast(), QStringLiteral("继续未完成任务：并发=2，入队=2，跳过不支持=1。"));
    EXPECT_EQ(status(waiting), STATUS_WAITING);
    EXPECT_FALSE(app->run_control().enqueued_ids().contains(waiting));
    EXPECT_EQ(status(unsupported), STATUS_UNSUPPORTED);
    app->on_stop();
    settle();
    set_state(a, STATUS_RESUMABLE, QStringLiteral("20%"));
    set_state(b, STATUS_RESUMABLE, STATUS_RESUMABLE);
    set_state(waiting, STATUS_WAITING, QStringLiteral("0%")); // the stop made it resumable

    skip_unsupported_check(*app)->setChecked(false);
    app->on_start(true);
    EXPECT_EQ(
        log_lines().constLast(), QStringLiteral("继续未完成任务：并发=2，入队=2，跳过不支持=0。"));
}

TEST_F(RunControlTest, RunEndsByItselfWhenNothingIsLeft)
{
    open();
    conc_spin(*app)->setValue(1);
    // Nothing to take: the start line, then at once the end.
    const qint64 finished = add(QStringLiteral("finished"));
    set_state(finished, STATUS_DONE, QStringLiteral("100%"));
    app->on_start();
    const QStringList tail = log_lines().mid(log_lines().size() - 2);
    EXPECT_EQ(tail,
        (QStringList { QStringLiteral("开始下载：并发=1，入队=0，跳过不支持=0。"),
            QStringLiteral("队列已处理完成。") }));
    EXPECT_FALSE(app->_is_running());
    EXPECT_FALSE(app->run_control().engine().running());
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));

    // A real run of two links and one failure ends by itself too.
    const qint64 ok1 = add(QStringLiteral("ok1"));
    const qint64 ok2 = add(QStringLiteral("ok2"));
    const qint64 bad = add(QStringLiteral("fail"));
    conc_spin(*app)->setValue(2);
    app->on_start();
    ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }, 10000));
    EXPECT_EQ(status(ok1), STATUS_DONE);
    EXPECT_EQ(status(ok2), STATUS_DONE);
    EXPECT_EQ(status(bad), STATUS_FAILED);
    EXPECT_EQ(app->book().tasks().at(ok1)->title(), QStringLiteral("Title ok1"));
    EXPECT_EQ(log_lines().count(QStringLiteral("队列已处理完成。")), 2);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("队列已处理完成。"));
    EXPECT_TRUE(app->run_control().enqueued_ids().isEmpty());
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
    EXPECT_FALSE(app->run_control().engine().running());
}

TEST_F(RunControlTest, LinkAddedDuringARunIsPickedUp)
{
    open();
    conc_spin(*app)->setValue(2);
    add(QStringLiteral("block-first"));
    app->on_start();
    const qint64 later = add(QStringLiteral("later"));
    EXPECT_TRUE(app->run_control().enqueued_ids().contains(later));
    ASSERT_TRUE(wait_until([&] { return status(later) == STATUS_DONE; }));
    EXPECT_TRUE(app->_is_running()); // the first is still downloading
}

TEST_F(RunControlTest, ResumeAtStartUpStartsTheRestoredTasks)
{
    QDir().mkpath(state_dir());
    const auto write = [&](const QString &name, const QByteArray &json) {
        QFile file(QDir(state_dir()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    };
    write(QStringLiteral("zorvell_state.json"), "{\"auto_resume_unfinished\": true}");
    QByteArray tasks = "{\"version\": 2, \"next_task_id\": 4, \"tasks\": [";
    for (int id = 1; id <= 3; ++id)
        tasks += QStringLiteral("%1{\"task_id\": %2, \"url\": \"https://media.example/v/block-%2\","
                                " \"status\": \"下载中\", \"progress\": \"40%\"}")
                     .arg(id == 1 ? QString() : QStringLiteral(","))
                     .arg(id)
                     .toUtf8();
    tasks += "]}";
    write(QStringLiteral("zorvell_tasks.json"), tasks);

    open();
    ASSERT_TRUE(wait_until([&] { return app->_is_running(); }));
    const QStringList lines = log_lines();
    const qsizetype resume = lines.indexOf(QStringLiteral("检测到 3 条未完成任务，正在自动继续。"));
    ASSERT_GE(resume, 0) << lines.join(u'\n').toStdString();
    ASSERT_GT(lines.size(), resume + 1);
    EXPECT_TRUE(lines.at(resume + 1).startsWith(QStringLiteral("继续未完成任务：并发=")));
    EXPECT_TRUE(lines.at(resume + 1).endsWith(QStringLiteral("入队=3，跳过不支持=0。")));
    for (qint64 id = 1; id <= 3; ++id)
        EXPECT_EQ(app->book().tasks().at(id)->progress(), QStringLiteral("40%"));
}

TEST_F(RunControlTest, ResumeWithoutResumableTasksDoesNothing)
{
    open();
    add(QStringLiteral("a"));
    const QStringList before = log_lines();
    app->_resume_unfinished_tasks();
    EXPECT_EQ(log_lines(), before);
    EXPECT_FALSE(app->_is_running());
}

TEST_F(RunControlTest, CloseTurnsInterruptedTasksResumableAndAppliesWaitingUpdates)
{
    open();
    conc_spin(*app)->setValue(1);
    const qint64 running = add(QStringLiteral("block-1"));
    const qint64 queued = add(QStringLiteral("block-2"));
    const qint64 finishing = add(QStringLiteral("block-3"));
    const qint64 failed = add(QStringLiteral("x"));
    set_state(failed, STATUS_FAILED, QStringLiteral("-"));
    app->on_start();
    ASSERT_TRUE(wait_until([&] {
        return status(running) == STATUS_DOWNLOADING
            && app->book().tasks().at(running)->progress() == QStringLiteral("10%");
    }));

    // An update merged but not yet applied when the window closes.
    app->run_control()._merge_task_update(
        finishing, { .status = TaskStatus::Done, .progress = QStringLiteral("100%") });
    app->settings()._schedule_persist();

    app->close();
    EXPECT_EQ(status(running), STATUS_RESUMABLE);
    EXPECT_EQ(app->book().tasks().at(running)->progress(), QStringLiteral("10%"));
    EXPECT_TRUE(app->book().tasks().at(running)->speed.isEmpty());
    EXPECT_TRUE(app->book().tasks().at(running)->eta.isEmpty());
    EXPECT_EQ(status(queued), STATUS_RESUMABLE);
    EXPECT_EQ(app->book().tasks().at(queued)->progress(), STATUS_RESUMABLE);
    EXPECT_EQ(status(finishing), STATUS_DONE);
    EXPECT_EQ(status(failed), STATUS_FAILED);
    EXPECT_FALSE(app->run_control().engine().running());
    // Nothing reads the workers' reports after the close.
    app->run_control().ui_queue().put(
        UiMessage::task_update(queued, app->book().generation(), { .status = TaskStatus::Done }));
    QTest::qWait(3 * timing.ui_poll_ms + timing.task_flush_ms);
    EXPECT_EQ(status(queued), STATUS_RESUMABLE);

    // Counters agree with the records after the close walk.
    TaskStats recount;
    for (const auto &[id, task] : app->book().tasks())
        recount.add(*task);
    EXPECT_EQ(app->book().stats().unfinished(), recount.unfinished());
    EXPECT_EQ(app->book().stats().done(), recount.done());
    EXPECT_EQ(app->book().stats().active, recount.active);

    // The task list file (when this build writes one) holds the converted records in full.
    QFile file(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json")));
    if (file.open(QIODevice::ReadOnly)) {
        const Json saved = Json::parse(file.readAll().toStdString(), nullptr, false);
        ASSERT_TRUE(saved.is_object());
        QMap<qint64, Json> by_id;
        for (const Json &t : saved["tasks"])
            by_id.insert(t["task_id"].get<qint64>(), t);
        ASSERT_TRUE(by_id.contains(running));
        EXPECT_EQ(by_id[running]["status"], "待恢复");
        EXPECT_EQ(by_id[running]["progress"], "10%");
        EXPECT_EQ(by_id[running]["speed"], "");
        EXPECT_EQ(by_id[running]["eta"], "");
        EXPECT_EQ(by_id[queued]["status"], "待恢复");
        EXPECT_EQ(by_id[finishing]["status"], "已完成");
    }
    EXPECT_TRUE(QFile::exists(QDir(state_dir()).filePath(QStringLiteral("zorvell_state.json"))));

    // Closing again (the destructor does) repeats nothing.
    const QStringList lines = log_lines();
    app->_on_close();
    EXPECT_EQ(log_lines(), lines);
}

// Walks of one task per slice, so that a command can land between any two.
class SlicedRunTest : public RunControlTest
{
protected:
    static constexpr int TASKS = 6;
    QList<qint64> ids;

    void SetUp() override
    {
        RunControlTest::SetUp();
        timing.walk_slice = { 1, 0 };
        fill();
    }
    // A window over a fresh list of resumable tasks.
    void reopen()
    {
        app.reset();
        QFile::remove(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json")));
        ids.clear();
        fill();
    }
    void fill()
    {
        open();
        conc_spin(*app)->setValue(1);
        for (int i = 1; i <= TASKS; ++i) {
            ids << add(QStringLiteral("block-%1").arg(i));
            set_state(ids.constLast(), STATUS_RESUMABLE, QStringLiteral("%1%").arg(10 * i));
        }
    }
    bool walking() const { return app->run_control().walking(); }
    qsizetype log_count(const QString &line) const { return log_lines().count(line); }
    QMap<qint64, QString> all(const QList<qint64> &task_ids, const QString &status) const
    {
        QMap<qint64, QString> expected;
        for (const qint64 id : task_ids)
            expected.insert(id, status);
        return expected;
    }
};

TEST_F(SlicedRunTest, StartFlipsTasksSliceBySliceWithTheRunGoingFromTheCall)
{
    app->on_start();
    // The run is going at once: the buttons say so and a second start cannot be clicked.
    EXPECT_TRUE(app->_is_running());
    EXPECT_FALSE(start_btn(*app)->isEnabled());
    ASSERT_TRUE(walking());
    EXPECT_EQ(status(ids.first()), STATUS_RESUMING);
    EXPECT_EQ(status(ids.last()), STATUS_RESUMABLE);
    EXPECT_FALSE(log_lines().constLast().startsWith(QStringLiteral("开始下载")));

    ASSERT_TRUE(wait_until([&] { return !walking(); }));
    for (const qint64 id : ids)
        EXPECT_EQ(status(id), STATUS_RESUMING);
    EXPECT_EQ(log_count(QStringLiteral("开始下载：并发=1，入队=6，跳过不支持=0。")), 1);
    EXPECT_EQ(app->run_control().enqueued_ids().size(), TASKS);
    // The save after the last slice has every task, as the start left it.
    EXPECT_TRUE(wait_until([&] { return saved_statuses() == all(ids, STATUS_RESUMING); }));
}

TEST_F(SlicedRunTest, StopDuringAStartEndsItWithWhatItQueuedAndLeavesEveryTaskResumable)
{
    app->on_start();
    ASSERT_TRUE(walking());
    app->on_stop();
    EXPECT_FALSE(app->_is_running());
    // The start's line counts the one task it reached; the stop's line follows its own walk.
    EXPECT_EQ(log_count(QStringLiteral("开始下载：并发=1，入队=1，跳过不支持=0。")), 1);
    ASSERT_TRUE(wait_until([&] { return !walking(); }));
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已停止，未完成任务可下次继续。"));
    settle();
    for (const qint64 id : ids.mid(1)) {
        EXPECT_EQ(status(id), STATUS_RESUMABLE);
        EXPECT_FALSE(script->was_started(link(QStringLiteral("block-%1").arg(id))));
    }
    EXPECT_EQ(app->book().tasks().at(ids.last())->progress(), QStringLiteral("60%"));

    // A start right after a stop that is still walking sees every interrupted task resumable,
    // so every unfinished task joins the new run.
    app->on_start();
    ASSERT_TRUE(wait_until([&] { return !walking(); }));
    app->on_stop();
    app->on_start(true);
    ASSERT_TRUE(wait_until([&] { return !walking(); }));
    for (const qint64 id : ids) {
        SCOPED_TRACE(id);
        if (UNFINISHED_TASK_STATUSES.contains(app->book().tasks().at(id)->status)) {
            EXPECT_TRUE(app->run_control().enqueued_ids().contains(id)) << status(id).toStdString();
        }
    }
}

TEST_F(SlicedRunTest, TheAutomaticResumeLeavesAStartOfTheUsersAlone)
{
    app->on_start();
    ASSERT_TRUE(walking());
    // The first task ends while the start still walks the list.
    app->run_control().ui_queue().put(UiMessage::task_update(ids.first(), app->book().generation(),
        { .status = TaskStatus::Done, .progress = QStringLiteral("100%") }));
    app->_poll_ui_queue();
    app->run_control()._flush_pending_task_updates();
    ASSERT_EQ(status(ids.first()), STATUS_DONE);

    // Then the resume that the restore scheduled comes due.
    app->_resume_unfinished_tasks();
    ASSERT_TRUE(wait_until([&] { return !walking(); }));
    for (int i = 1; i <= TASKS; ++i)
        script->release(link(QStringLiteral("block-%1").arg(i)));
    ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }, 10000));

    EXPECT_EQ(log_count(QStringLiteral("开始下载：并发=1，入队=6，跳过不支持=0。")), 1);
    for (const QString &line : log_lines()) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("检测到"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("继续未完成任务"))) << line.toStdString();
    }
    EXPECT_TRUE(log_lines().contains(
        QStringLiteral("本次任务结束：完成 6，失败 0，不支持 0，跳过 0，已取消 0。")));
}

TEST_F(SlicedRunTest, TasksRemovedDuringAStartAreNeverQueued)
{
    app->on_start();
    ASSERT_TRUE(walking());
    tree(*app)->selectionModel()->select(
        QItemSelection(task_filter(*app)->index(2, 0),
            task_filter(*app)->index(TASKS - 1, TaskTableModel::ColumnCount - 1)),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    app->on_remove_selected();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已移除 4 条任务。"));
    // The walk goes on past the removed tasks: they never reach the engine.
    ASSERT_TRUE(wait_until([&] { return !walking(); }));
    EXPECT_EQ(log_count(QStringLiteral("开始下载：并发=1，入队=2，跳过不支持=0。")), 1);
    EXPECT_EQ(app->book().size(), 2);
    EXPECT_EQ(task_model(*app)->rowCount(), 2);
    EXPECT_TRUE(app->run_control().enqueued_ids().contains(ids[0]));
    EXPECT_TRUE(app->run_control().enqueued_ids().contains(ids[1]));
    EXPECT_EQ(app->run_control().enqueued_ids().size(), 2);
    EXPECT_TRUE(app->_is_running());
    EXPECT_TRUE(wait_until([&] { return saved_statuses().keys() == ids.mid(0, 2); }));
}

TEST_F(SlicedRunTest, CloseOrClearDuringAWalkLosesNoTask)
{
    for (const bool stop_first : { false, true }) {
        SCOPED_TRACE(stop_first ? "close during a stop" : "close during a start");
        reopen();
        app->on_start();
        if (stop_first) {
            ASSERT_TRUE(wait_until([&] { return !walking(); }));
            app->on_stop();
        }
        ASSERT_TRUE(walking());
        app->close();
        // The file is complete when close returns: every task, each resumable.
        EXPECT_EQ(saved_statuses(), all(ids, STATUS_RESUMABLE));
        EXPECT_FALSE(walking());
    }

    // A clear ends the walk first: its line comes after the start's, and the file is empty.
    reopen();
    app->on_start();
    ASSERT_TRUE(walking());
    app->on_clear_list();
    EXPECT_FALSE(walking());
    EXPECT_TRUE(app->book().empty());
    EXPECT_FALSE(app->_is_running());
    const QStringList tail = log_lines().mid(log_lines().size() - 2);
    EXPECT_EQ(tail,
        (QStringList { QStringLiteral("开始下载：并发=1，入队=1，跳过不支持=0。"),
            QStringLiteral("列表已清空，下载会话已重置，任务序号已恢复为 1。") }));
    EXPECT_TRUE(wait_until([&] {
        return saved_statuses().isEmpty()
            && QFile::exists(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json")));
    }));
}

} // namespace

} // namespace zorvell

// Overnight runs: "完成后" (the action after a run that ended by itself, its countdown, the
// system's refusal) and "定时开始" (a start at a time of day, on a clock the tests move).
#include "app/after_run.h"
#include "app/scheduled_start.h"
#include "qstring_printer.h"
#include "run_fake_engine.h"
#include "window_fixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTimeEdit>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

class OvernightTest : public WindowTest
{
protected:
    std::shared_ptr<RunEngineScript> script = std::make_shared<RunEngineScript>();
    std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>(QDate(2026, 12, 18), QTime(22, 0));

    OvernightTest()
    {
        timing.wall_clock = [now = now] { return *now; };
        timing.start_check_ms = 1;
    }
    ZorvellApp &open()
    {
        ZorvellApp &w = open_window(run_fake_factory(script));
        output_entry(w)->setText(dir.file(u"out"_s));
        return w;
    }
    qint64 add(const QString &name)
    {
        const qint64 id = app->book().next_task_id();
        EXPECT_TRUE(app->_add_task(u"https://media.example/v/"_s + name));
        return id;
    }
    TaskStatus status(qint64 id) const { return app->book().tasks().at(id)->status; }
    bool log_has(const QString &line) const { return log_lines().contains(line); }
    QComboBox *after_run_field() const { return named<QComboBox>(*app, "after_run"); }
    QCheckBox *armed_field() const { return named<QCheckBox>(*app, "start_at_armed"); }
    QTimeEdit *time_field() const { return named<QTimeEdit>(*app, "start_at"); }
    void choose(AfterRunAction action)
    {
        after_run_field()->setCurrentText(after_run_label(action));
    }
    void arm(QTime at)
    {
        time_field()->setTime(at);
        armed_field()->setChecked(true);
    }
    // The countdowns shown so far, by their text.
    QStringList countdowns() const
    {
        QStringList texts;
        for (const auto &shown : dialogs->shown)
            if (shown.kind == u"countdown")
                texts << shown.text;
        return texts;
    }
    QMap<qint64, QString> saved_statuses() const
    {
        QFile file(QDir(state_dir()).filePath(u"zorvell_tasks.json"_s));
        QMap<qint64, QString> statuses;
        if (!file.open(QIODevice::ReadOnly))
            return statuses;
        const Json saved = Json::parse(file.readAll().toStdString(), nullptr, false);
        if (saved.is_object())
            for (const Json &t : saved["tasks"])
                statuses.insert(t["task_id"].get<qint64>(), json_to_qstring(t["status"]));
        return statuses;
    }
    void run_to_its_end()
    {
        app->on_start();
        ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }, 10000));
    }
};

// A run that ends by itself, with a failure among its tasks, counts down and then asks the
// system, with the task list already on disk; "取消" asks nothing.
TEST_F(OvernightTest, ARunEndingByItselfActsAfterTheCountdownUnlessCancelled)
{
    struct Case
    {
        AfterRunAction action;
        bool go;
        QStringList calls;
        QString line;
    };
    const Case cases[] = {
        { AfterRunAction::Shutdown, true, { u"power_off"_s }, u"正在关机。"_s },
        { AfterRunAction::Sleep, true, { u"suspend"_s }, u"正在睡眠。"_s },
        { AfterRunAction::Shutdown, false, {}, u"已取消关机。"_s },
        { AfterRunAction::Sleep, false, {}, u"已取消睡眠。"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(after_run_label(c.action).toStdString() + (c.go ? " go" : " cancel"));
        power = std::make_shared<RecordingPower>();
        dialogs = std::make_shared<ScriptedDialogs>();
        dialogs->countdown_answers = { c.go };
        open();
        choose(c.action);
        const qint64 ok = add(u"ok"_s);
        const qint64 bad = add(u"fail"_s);
        QMap<qint64, QString> on_disk;
        power->on_call = [&] { on_disk = saved_statuses(); };
        run_to_its_end();

        EXPECT_EQ(countdowns(),
            QStringList { u"下载已完成，%1将在 60 秒后执行。"_s.arg(after_run_label(c.action)) });
        EXPECT_EQ(dialogs->shown.back().title, u"完成后"_s);
        EXPECT_EQ(power->calls, c.calls);
        EXPECT_TRUE(log_has(c.line));
        EXPECT_TRUE(log_has(u"本次任务结束：完成 1，失败 1，不支持 0，跳过 0，已取消 0。"_s));
        if (c.go) {
            const QMap<qint64, QString> done = { { ok, STATUS_DONE }, { bad, STATUS_FAILED } };
            EXPECT_EQ(on_disk, done);
        }
        app.reset();
    }
}

// A stopped run is no finished one: no countdown, no request.
TEST_F(OvernightTest, AStoppedRunDoesNothing)
{
    dialogs->countdown_answers = { true };
    open();
    choose(AfterRunAction::Shutdown);
    add(u"block-1"_s);
    app->on_start();
    ASSERT_TRUE(wait_until([&] { return script->started_count() == 1; }));
    app->on_stop();
    ASSERT_TRUE(wait_until([&] {
        return app->run_control().engine().live_workers() == 0
            && log_has(u"已停止，未完成任务可下次继续。"_s);
    }));
    app->_poll_ui_queue();
    app->run_control()._flush_pending_task_updates();
    EXPECT_TRUE(countdowns().isEmpty());
    EXPECT_TRUE(power->calls.isEmpty());
}

// A system that refuses: its reason goes to the log and nothing else happens.
TEST_F(OvernightTest, ARefusalIsLoggedWithItsReason)
{
    power->refusal = u"Interactive authentication required."_s;
    dialogs->countdown_answers = { true };
    open();
    QSignalSpy closed(app.get(), &ZorvellApp::closed);
    choose(AfterRunAction::Shutdown);
    add(u"ok"_s);
    run_to_its_end();
    ASSERT_TRUE(
        wait_until([&] { return log_has(u"关机未执行：Interactive authentication required."_s); }));
    EXPECT_EQ(power->calls, QStringList { u"power_off"_s });
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(app->_is_running());
}

// "退出程序" ends the program through its close sequence, which writes both files.
TEST_F(OvernightTest, QuittingClosesTheWindow)
{
    dialogs->countdown_answers = { true };
    open();
    QSignalSpy closed(app.get(), &ZorvellApp::closed);
    choose(AfterRunAction::Quit);
    const qint64 id = add(u"ok"_s);
    run_to_its_end();
    ASSERT_TRUE(closed.count() == 1 || closed.wait());
    EXPECT_TRUE(power->calls.isEmpty());
    EXPECT_EQ(saved_statuses().value(id), STATUS_DONE);
}

// Without a choice nothing is shown; a new run takes an open countdown away, and its late
// answer does nothing.
TEST_F(OvernightTest, NoChoiceShowsNothingAndANewRunTakesTheCountdownAway)
{
    open();
    add(u"ok1"_s);
    run_to_its_end();
    EXPECT_TRUE(countdowns().isEmpty());

    dialogs->countdown_answers = { std::nullopt };
    choose(AfterRunAction::Shutdown);
    add(u"ok2"_s);
    run_to_its_end();
    ASSERT_EQ(countdowns().size(), 1);
    ASSERT_TRUE(dialogs->pending_notice);
    EXPECT_TRUE(app->run_schedule().after_run().counting_down());
    add(u"block-3"_s);
    app->on_start();
    EXPECT_TRUE(dialogs->pending_notice.isNull());
    dialogs->pending_countdown(true);
    EXPECT_FALSE(app->run_schedule().after_run().counting_down());
    app->on_stop();
    EXPECT_TRUE(power->calls.isEmpty());
}

// The countdown itself: it counts the seconds down in its text and answers once.
TEST(CountdownDialogTest, CountsDownAndAnswersOnce)
{
    struct Case
    {
        const char *name;
        const char *click; // a button's name, or none: let it run out
        bool closes; // closed by its frame instead
        bool go;
    };
    const Case cases[] = {
        { "runs out", nullptr, false, true },
        { "立即执行", "countdown_now", false, true },
        { "取消", "countdown_cancel", false, false },
        { "closed", nullptr, true, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<bool> answers;
        const Countdown countdown { u"完成后"_s,
            [](int left) { return after_run_notice(AfterRunAction::Shutdown, left); }, 3 };
        // Slow enough that a click comes before the first tick.
        const int tick_ms = c.click || c.closes ? 60000 : 1;
        QPointer<CountdownDialog> dialog = new CountdownDialog(
            countdown, [&](bool go) { answers << go; }, tick_ms);
        dialog->show();
        auto *text = dialog->findChild<QLabel *>(u"countdown_text"_s);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), u"下载已完成，关机将在 3 秒后执行。"_s);
        if (c.click)
            dialog->findChild<QPushButton *>(QString::fromLatin1(c.click))->click();
        else if (c.closes)
            dialog->close();
        else
            ASSERT_TRUE(wait_until([&] { return !answers.isEmpty(); }));
        EXPECT_EQ(answers, QList<bool> { c.go });
        // It goes away by itself once answered.
        ASSERT_TRUE(wait_until([&] { return dialog.isNull(); }));
        EXPECT_EQ(answers.size(), 1);
    }
}

TEST(ScheduledStartTest, ATimeAlreadyPastTodayMeansTomorrow)
{
    const QDate today(2026, 12, 18);
    struct Case
    {
        QTime now, at;
        QDate day;
    };
    const Case cases[] = {
        { QTime(22, 0), QTime(23, 0), today },
        { QTime(23, 30), QTime(23, 0), today.addDays(1) },
        { QTime(23, 0), QTime(23, 0), today.addDays(1) },
        { QTime(0, 0), QTime(0, 1), today },
        { QTime(0, 1), QTime(0, 0), today.addDays(1) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.now.toString() + u" → "_s + c.at.toString()).toStdString());
        EXPECT_EQ(next_time_of_day(QDateTime(today, c.now), c.at), QDateTime(c.day, c.at));
    }
}

// Armed for a time still ahead today: the status line says when, and at that time the waiting
// tasks start and the start time is used up.
TEST_F(OvernightTest, AStartTimeStartsTheWaitingTasks)
{
    open();
    const qint64 id = add(u"ok"_s);
    arm(QTime(23, 0));
    EXPECT_EQ(app->status_text(), u"将于 23:00 开始下载｜进度：0/1"_s);
    EXPECT_EQ(app->run_schedule().start_time().due(), QDateTime(QDate(2026, 12, 18), QTime(23, 0)));
    EXPECT_FALSE(app->_is_running());

    *now = QDateTime(QDate(2026, 12, 18), QTime(23, 0));
    ASSERT_TRUE(wait_until([&] { return status(id) == TaskStatus::Done; }, 10000));
    EXPECT_TRUE(log_has(u"已到定时开始时间 23:00，开始下载。"_s));
    EXPECT_FALSE(armed_field()->isChecked());
    EXPECT_FALSE(app->run_schedule().start_time().armed());
}

// Armed after the time has gone by today: it waits for tomorrow.
TEST_F(OvernightTest, AStartTimeGoneByTodayWaitsForTomorrow)
{
    *now = QDateTime(QDate(2026, 12, 18), QTime(23, 30));
    open();
    const qint64 id = add(u"ok"_s);
    arm(QTime(23, 0));
    EXPECT_EQ(app->run_schedule().start_time().due(), QDateTime(QDate(2026, 12, 19), QTime(23, 0)));
    *now = QDateTime(QDate(2026, 12, 19), QTime(23, 0, 5));
    ASSERT_TRUE(wait_until([&] { return status(id) == TaskStatus::Done; }, 10000));
}

// "停止" and a start of the user's both end the wait.
TEST_F(OvernightTest, AStopOrAManualStartDisarmsTheStartTime)
{
    for (const bool by_stop : { true, false }) {
        SCOPED_TRACE(by_stop ? "stop" : "start");
        open();
        add(u"block-1"_s);
        arm(QTime(23, 0));
        ASSERT_TRUE(app->run_schedule().start_time().armed());
        if (by_stop)
            app->on_stop();
        else
            app->on_start();
        EXPECT_FALSE(armed_field()->isChecked());
        EXPECT_FALSE(app->run_schedule().start_time().armed());
        EXPECT_TRUE(log_has(u"已取消定时开始。"_s));
        EXPECT_FALSE(app->status_text().startsWith(u"将于"_s));
        app->on_stop();
        app.reset();
        QFile::remove(QDir(state_dir()).filePath(u"zorvell_tasks.json"_s));
    }
}

// An armed start time is kept across a restart; so is "退出程序", and shutting down is not.
TEST_F(OvernightTest, AStartTimeStaysArmedAcrossARestart)
{
    open();
    arm(QTime(6, 30));
    choose(AfterRunAction::Shutdown);
    ASSERT_TRUE(app->_save_state());
    app.reset();

    open();
    EXPECT_TRUE(armed_field()->isChecked());
    EXPECT_EQ(time_field()->time(), QTime(6, 30));
    EXPECT_EQ(app->run_schedule().start_time().due(), QDateTime(QDate(2026, 12, 19), QTime(6, 30)));
    EXPECT_EQ(app->status_text(), u"将于 06:30 开始下载"_s);
    EXPECT_EQ(after_run_field()->currentText(), u"无操作"_s);

    choose(AfterRunAction::Quit);
    ASSERT_TRUE(app->_save_state());
    app.reset();
    open();
    EXPECT_EQ(after_run_field()->currentText(), u"退出程序"_s);
}

} // namespace

} // namespace zorvell

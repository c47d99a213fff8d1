// Worker messages reaching the task table: poll, merge, flush, row refresh, log and saves.
#include "qstring_printer.h"
#include "run_fake_engine.h"
#include "state_files.h"
#include "window_fixture.h"

#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

namespace zorvell {

namespace {

// Feeds worker messages to a window by hand and checks what becomes of them. push() puts a patch
// into the queue, a poll takes it out and merges it with others for the same task, and a flush
// applies the result to the book, from where it reaches the table, counters, log and saved file. A
// test either calls both steps through apply_now() or waits for the window's timers to do them.
// Messages carry the list generation they were made for, so the moment of a push matters when the
// list is cleared.
const QString K_STATUS = QStringLiteral("status");
const QString K_PROGRESS = QStringLiteral("progress");
const QString K_SPEED = QStringLiteral("speed");
const QString K_ERROR = QStringLiteral("error");

// Most tests here start no run, so their updates come from push() alone and the outcome does not
// depend on worker threads.
class UpdatesTest : public WindowTest
{
protected:
    std::shared_ptr<RunEngineScript> script = std::make_shared<RunEngineScript>();

    ZorvellApp &open() { return open_window(run_fake_factory(script)); }

    // Adds n tasks with links .../v/1 ... and returns nothing; their ids are 1..n.
    void add_tasks(int n)
    {
        // The ids match the loop numbers only on a list that is new or has just been cleared,
        // because numbering goes on from the tasks added before.
        for (int i = 1; i <= n; ++i)
            ASSERT_TRUE(app->_add_task(QStringLiteral("https://media.example/v/%1").arg(i)));
    }
    void push(qint64 id, TaskPatch patch)
    {
        // Stamped with the generation at the time of the push, so a patch pushed before a clear
        // stays marked as belonging to the old list.
        app->run_control().ui_queue().put(
            UiMessage::task_update(id, app->book().generation(), std::move(patch)));
    }
    // One poll and the flush it would schedule, without waiting for the timers.
    void apply_now()
    {
        // The poll has to come first: the flush applies what polls have merged and does not look
        // into the queue.
        app->_poll_ui_queue();
        app->run_control()._flush_pending_task_updates();
    }
    QString cell(qint64 id, int column) const
    {
        // The row is looked up by id on each call rather than taken from the order in which tasks
        // were added.
        const int row = task_model(*app)->row_of(id);
        return task_model(*app)
            ->data(task_model(*app)->index(row, column), Qt::DisplayRole)
            .toString();
    }
    int count_lines(const QString &line) const { return int(log_lines().count(line)); }
    QString tasks_file() const
    {
        return QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"));
    }
};

TEST_F(UpdatesTest, PatchesOfOneBatchMergeIntoOneRowRefreshAndOneLogLine)
{
    open();
    add_tasks(2);
    // Puts the id among the enqueued ones without starting a run, so the test can see that the
    // Done status takes it out again.
    app->run_control()._enqueue_task(app->book().find(1));
    // Created after the tasks are added, so it counts only refreshes caused by the patches.
    QSignalSpy refreshes(task_model(*app), &QAbstractItemModel::dataChanged);

    push(1, { { K_STATUS, STATUS_DOWNLOADING }, { K_PROGRESS, QStringLiteral("40%") } });
    push(1,
        { { K_STATUS, STATUS_PROCESSING }, { K_PROGRESS, QStringLiteral("100%") },
            { K_SPEED, QString() } });
    push(1, { { K_STATUS, STATUS_DONE }, { K_PROGRESS, QStringLiteral("100%") } });
    // No event loop turn has passed since the first push, so this poll finds all three patches
    // together. Later values win, which leaves Done and 100%.
    app->_poll_ui_queue();
    EXPECT_EQ(app->book().tasks().at(1)->status,
        TaskStatus::Waiting); // applied by the flush, not the poll

    ASSERT_TRUE(wait_until([&] { return app->book().tasks().at(1)->status == TaskStatus::Done; }));
    // Three patches, one refresh: the intermediate states never reach the row, and for the same
    // reason only the final one is logged.
    EXPECT_EQ(refreshes.count(), 1);
    EXPECT_EQ(refreshes.at(0).at(0).toModelIndex().row(), task_model(*app)->row_of(1));
    EXPECT_EQ(cell(1, TaskTableModel::Status), STATUS_DONE);
    EXPECT_EQ(cell(1, TaskTableModel::Progress), QStringLiteral("100%"));
    EXPECT_EQ(count_lines(QStringLiteral("任务#1 已完成。")), 1);
    EXPECT_FALSE(app->run_control().enqueued_ids().contains(1));
    // One of two tasks has ended, so the bar stands at 50.
    EXPECT_EQ(overall(*app)->value(), 50);
    EXPECT_EQ(app->status_text(), QStringLiteral("进度：1/2"));
}

TEST_F(UpdatesTest, PatchWithEqualValuesChangesNothingButStillAsksForASave)
{
    open();
    add_tasks(1);
    app->_save_tasks_state(true);
    // A save puts a new file in place of the old one, so a changed inode shows a write even if the
    // content is the same.
    const quint64 inode = inode_of(tasks_file());
    QSignalSpy refreshes(task_model(*app), &QAbstractItemModel::dataChanged);

    // Not terminal: a deferred save.
    push(1, { { K_STATUS, STATUS_WAITING }, { K_PROGRESS, QStringLiteral("0%") } });
    apply_now();
    EXPECT_EQ(refreshes.count(), 0);
    ASSERT_TRUE(wait_until([&] { return inode_of(tasks_file()) != inode; }));

    push(1, { { K_STATUS, STATUS_DONE }, { K_PROGRESS, QStringLiteral("100%") } });
    apply_now();
    ASSERT_EQ(refreshes.count(), 1);

    // Terminal: written at once, and the status line is logged again.
    QFile::remove(tasks_file());
    push(1, { { K_STATUS, STATUS_DONE }, { K_PROGRESS, QStringLiteral("100%") } });
    apply_now();
    EXPECT_EQ(refreshes.count(), 1);
    app->saver().wait_written();
    EXPECT_TRUE(QFile::exists(tasks_file()));
    // One line for each of the two Done patches, although the second changed nothing in the row.
    EXPECT_EQ(count_lines(QStringLiteral("任务#1 已完成。")), 2);
}

TEST_F(UpdatesTest, PatchForARemovedTaskIsIgnored)
{
    open();
    add_tasks(2);
    // Keeps the record alive after its removal, so the test can check that the late patch did not
    // touch it.
    const TaskPtr gone = app->book().tasks().at(1);
    app->book().remove({ 1 });
    app->_save_tasks_state(true);
    // The save must be finished before the file is deleted below, or it could bring the file back
    // and look like a reaction to the patch.
    app->saver().wait_written();
    const QStringList before = log_lines();
    QFile::remove(tasks_file());

    push(1, { { K_STATUS, STATUS_FAILED }, { K_ERROR, QStringLiteral("网络错误") } });
    apply_now();
    EXPECT_EQ(gone->status, TaskStatus::Waiting);
    EXPECT_EQ(log_lines(), before);
    // Longer than the save delay by 200 ms, so a deferred save caused by the patch would have
    // written the file by now.
    QTest::qWait(timing.task_persist_ms + 200);
    EXPECT_FALSE(QFile::exists(tasks_file()));
}

TEST_F(UpdatesTest, StatusLogLines)
{
    struct Case
    {
        const char *name;
        QString stored_error;
        TaskPatch patch;
        QString line; // with {id}; empty: no line
    };
    const QString too_long = QStringLiteral("视频时长 12.5 分钟，超过限制 10 分钟，已跳过。");
    // For a failure, the patch's error is used first, then the one stored in the task, and with
    // neither there is no line. A too long task is logged with its error text as it stands.
    const Case cases[] = {
        { "failed with error", {},
            { { K_STATUS, STATUS_FAILED }, { K_ERROR, QStringLiteral("网络错误") } },
            QStringLiteral("任务#{id} 失败：网络错误") },
        { "failed, stored error", QStringLiteral("旧的错误"), { { K_STATUS, STATUS_FAILED } },
            QStringLiteral("任务#{id} 失败：旧的错误") },
        { "failed, no error at all", {}, { { K_STATUS, STATUS_FAILED } }, {} },
        { "cancelled", {}, { { K_STATUS, STATUS_CANCELLED } },
            QStringLiteral("任务#{id} 已取消。") },
        { "too long", {}, { { K_STATUS, STATUS_TOO_LONG }, { K_ERROR, too_long } },
            QStringLiteral("任务#{id}：") + too_long },
        { "too long without error", {}, { { K_STATUS, STATUS_TOO_LONG } }, {} },
        { "progress only", {}, { { K_STATUS, STATUS_DOWNLOADING } }, {} },
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = app->book().next_task_id();
        ASSERT_TRUE(app->_add_task(QStringLiteral("https://media.example/log/%1").arg(id)));
        app->book().tasks().at(id)->error = c.stored_error;
        // Counted after the task is added, so that lines from the add itself do not fall into the
        // compared part.
        const int lines_before = int(log_lines().size());
        push(id, c.patch);
        apply_now();
        const QStringList added = log_lines().mid(lines_before);
        if (c.line.isEmpty()) {
            EXPECT_TRUE(added.isEmpty()) << added.join(u'\n').toStdString();
        } else {
            EXPECT_EQ(added,
                QStringList {
                    QString(c.line).replace(QStringLiteral("{id}"), QString::number(id)) });
        }
        // Checked for the silent cases too: no log line must not mean that the patch was dropped.
        EXPECT_EQ(status_text(app->book().tasks().at(id)->status), patch_value(c.patch, K_STATUS));
    }
}

TEST_F(UpdatesTest, EngineMissingFromEveryWorkerLogsEachAndResetsTheButtons)
{
    open();
    add_tasks(1);
    app->on_start();
    ASSERT_TRUE(app->_is_running());

    // Stands for four workers that each report the same problem; the reports are not merged, so
    // four lines are expected.
    for (int i = 0; i < 4; ++i)
        app->run_control().ui_queue().put(UiMessage::engine_missing());
    // Queued behind the four reports to show that the poll goes on past them and keeps the order.
    app->run_control().ui_queue().put(UiMessage::log(QStringLiteral("任务#1：普通日志")));
    app->_poll_ui_queue();

    const QString line = QStringLiteral("缺少 FakeTube：请先执行 apt-get install faketube");
    EXPECT_EQ(count_lines(line), 4);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("任务#1：普通日志"));
    EXPECT_FALSE(app->_is_running());
    EXPECT_TRUE(start_btn(*app)->isEnabled());
    EXPECT_FALSE(stop_btn(*app)->isEnabled());
    // A missing engine is not a result for the task: it stays waiting and its id stays enqueued,
    // while the run state and buttons are reset.
    EXPECT_EQ(app->book().tasks().at(1)->status, TaskStatus::Waiting);
    EXPECT_TRUE(app->run_control().enqueued_ids().contains(1));
}

TEST_F(UpdatesTest, ReportsFromAClearedListNeverReachANewTaskWithTheSameId)
{
    open();
    add_tasks(1);
    const TaskPtr old_task = app->book().tasks().at(1);

    // One report already merged and waiting for the flush, one still in the queue.
    push(1, { { K_STATUS, STATUS_FAILED }, { K_ERROR, QStringLiteral("旧任务的失败") } });
    // Moves the first report from the queue to the pending updates, so the clear meets one old
    // report in each of the two places.
    app->_poll_ui_queue();
    push(1, { { K_STATUS, STATUS_DONE }, { K_PROGRESS, QStringLiteral("100%") } });

    app->on_clear_list();
    ASSERT_TRUE(app->book().tasks().empty());
    // The id alone cannot tell the two tasks apart once it is reused; the changed generation can.
    ASSERT_NE(old_task->list_generation, app->book().generation());
    add_tasks(1); // reuses id 1
    const TaskPtr new_task = app->book().tasks().at(1);
    ASSERT_NE(new_task, old_task);

    apply_now();
    // The flush scheduled by the poll before the clear may still be due, so its interval is waited
    // out as well.
    QTest::qWait(timing.task_flush_ms + 100);
    EXPECT_EQ(new_task->status, TaskStatus::Waiting);
    EXPECT_TRUE(new_task->error.isEmpty());
    EXPECT_EQ(count_lines(QStringLiteral("任务#1 失败：旧任务的失败")), 0);
    EXPECT_EQ(count_lines(QStringLiteral("任务#1 已完成。")), 0);

    // Reports of the new incarnation still arrive.
    push(1, { { K_STATUS, STATUS_DOWNLOADING } });
    apply_now();
    EXPECT_EQ(new_task->status, TaskStatus::Downloading);
}

TEST_F(UpdatesTest, CountersFollowStatusAndSpeedChanges)
{
    open();
    add_tasks(3);
    push(1, { { K_STATUS, STATUS_DOWNLOADING }, { K_SPEED, QStringLiteral("1.00MiB/s") } });
    push(2, { { K_STATUS, STATUS_DOWNLOADING }, { K_SPEED, QStringLiteral("512KiB/s") } });
    apply_now();
    // 512 KiB is half a MiB, so the sum is 1.00 + 0.50 = 1.50 over two active tasks.
    EXPECT_EQ(app->runtime_summary_text(), QStringLiteral("任务数：2，速度：1.50 MB/秒"));

    // A finished task leaves the summary even though its record keeps the last speed.
    push(2, { { K_STATUS, STATUS_DONE }, { K_PROGRESS, QStringLiteral("100%") } });
    apply_now();
    EXPECT_EQ(app->runtime_summary_text(), QStringLiteral("任务数：1，速度：1.00 MB/秒"));
    EXPECT_EQ(app->status_text(), QStringLiteral("进度：1/3"));
    // One of three tasks is done: 33.3 percent, shown as 33.
    EXPECT_EQ(overall(*app)->value(), 33);

    // A speed-only change shows within the 0.25 s throttle.
    push(1, { { K_SPEED, QStringLiteral("2.00MiB/s") } });
    app->_poll_ui_queue();
    ASSERT_TRUE(wait_until([&] {
        return app->runtime_summary_text() == QStringLiteral("任务数：1，速度：2.00 MB/秒");
    }));

    // Counts afresh from the tasks, so that an error in the totals kept up to date change by
    // change would show as a difference.
    TaskStats recount;
    for (const auto &[id, task] : app->book().tasks())
        recount.add(*task);
    EXPECT_EQ(app->book().stats().done(), recount.done());
    EXPECT_EQ(app->book().stats().active, recount.active);
    EXPECT_EQ(app->book().stats().unfinished(), recount.unfinished());
    // Compared with a small tolerance, because adding and subtracting speeds in another order can
    // round differently.
    EXPECT_DOUBLE_EQ(app->book().stats().active_speed, recount.active_speed);
}

TEST_F(UpdatesTest, PollKeepsRunningAndUnknownKeysAreIgnored)
{
    open();
    add_tasks(1);
    // The unknown key shares a patch with a valid one, which shows that it is passed over without
    // losing the rest.
    push(1,
        { { QStringLiteral("no_such_field"), QStringLiteral("x") },
            { K_PROGRESS, QStringLiteral("5%") } });
    // Left to the poll timer alone.
    ASSERT_TRUE(
        wait_until([&] { return app->book().tasks().at(1)->progress() == QStringLiteral("5%"); }));
    // And the poll goes on by itself.
    push(1, { { K_PROGRESS, QStringLiteral("6%") } });
    // A timer that fired only once would have delivered the first patch but not this one.
    ASSERT_TRUE(
        wait_until([&] { return app->book().tasks().at(1)->progress() == QStringLiteral("6%"); }));
    EXPECT_EQ(app->book().tasks().at(1)->field_text(QStringLiteral("no_such_field")), QString());
}

} // namespace

} // namespace zorvell

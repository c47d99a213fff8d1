// Acting on task rows: retry, the context menu, the table's keys, and how a run ends.
#include "run_fake_engine.h"
#include "window_fixture.h"

#include "tasks/task_list_reader.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>

namespace zorvell {

namespace {

// Drives a window with a scripted engine and checks what commands on task rows do to the task
// list, log, title, clipboard and recorded shell calls. A test calls open() first, because the
// other helpers work on the window it builds. Tasks come in through add(), and set() writes a
// report straight into the book, so a row can have a given end without a download. select() and
// right_click() then act through the table view, as a user would. Tests of a run start it with
// on_start() and hold it open with a link that the engine keeps until the script releases it.
class RowCommandsTest : public WindowTest
{
protected:
    std::shared_ptr<RunEngineScript> script = std::make_shared<RunEngineScript>();
    QString out;
    QString title; // the window's own title, before any run

    ZorvellApp &open()
    {
        // Must come before open_window(), which copies timing into the window's environment. The
        // short delay lets tests that wait for the saved file finish quickly.
        timing.task_persist_ms = 30;
        ZorvellApp &w = open_window(run_fake_factory(script));
        out = dir.file(QStringLiteral("out"));
        QDir().mkpath(out);
        output_entry(w)->setText(out);
        // Taken while nothing runs, because a run puts a prefix such as "[66%] " in front of it.
        title = w.windowTitle();
        return w;
    }
    static QString link(const QString &name)
    {
        return QStringLiteral("https://media.example/v/") + name;
    }
    qint64 add(const QString &name, const QString &src = {})
    {
        // The id is read ahead of the add and assumed to be the one the new task gets, so nothing
        // may add a task between these two lines.
        const qint64 id = app->book().next_task_id();
        EXPECT_TRUE(app->_add_task(link(name), src));
        return id;
    }
    // Applies the report directly, without the worker queue and its timers, so the new state can
    // be checked on the next line.
    void set(qint64 id, const TaskReport &report) { app->book().apply(id, report); }
    TaskStatus status(qint64 id) const { return app->book().tasks().at(id)->status; }
    bool log_has(const QString &line) const { return log_lines().contains(line); }

    // The view row of a task, found through the "序号" column whatever the view sorts or hides.
    int view_row(qint64 id) const
    {
        const QAbstractItemModel *model = tree(*app)->model();
        // Stays -1 if no header matches. The cell index is then invalid, its text is empty, and
        // the search ends in -1 as for a task that has no row.
        int id_column = -1;
        for (int c = 0; c < model->columnCount(); ++c)
            if (model->headerData(c, Qt::Horizontal).toString() == QStringLiteral("序号"))
                id_column = c;
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->data(model->index(r, id_column)).toString() == QString::number(id))
                return r;
        return -1;
    }
    void select(const QList<qint64> &ids)
    {
        // Cleared once up front, then each row is added with Select. Clearing inside the loop
        // would leave just the last id selected.
        tree(*app)->clearSelection();
        for (const qint64 id : ids)
            tree(*app)->selectionModel()->select(tree(*app)->model()->index(view_row(id), 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Right-clicks the task's row; the menu stays open for the test to read.
    QMenu *right_click(qint64 id)
    {
        // visualRect() answers in viewport coordinates, so the event goes to the viewport and the
        // global position is mapped from it too.
        const QRect cell = tree(*app)->visualRect(tree(*app)->model()->index(view_row(id), 0));
        const QPoint at = cell.center();
        QContextMenuEvent click(
            QContextMenuEvent::Mouse, at, tree(*app)->viewport()->mapToGlobal(at));
        // sendEvent() delivers before it returns, so the menu can be checked at once. This needs a
        // menu that opens without blocking, or the test would hang here.
        QApplication::sendEvent(tree(*app)->viewport(), &click);
        EXPECT_TRUE(app->row_menu().menu()->isVisible());
        return app->row_menu().menu();
    }
    static QAction *item(QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions())
            if (action->text() == text)
                return action;
        // ADD_FAILURE records the failure without returning, since the ASSERT macros cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << "no menu item " << text.toStdString();
        return nullptr;
    }
    // Finds a button by its exact label and takes the first match. The result is null if there is
    // none, which the caller has to check.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *b : app->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // A widget has keyboard focus only while its window is active, so the order is show, activate,
    // wait, then focus. Returns void because the ASSERT macros need it.
    void show_with_table_focus()
    {
        app->show();
        QApplication::setActiveWindow(app.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
        tree(*app)->setFocus();
        ASSERT_TRUE(wait_until([&] { return tree(*app)->hasFocus(); }));
    }
    // Reads the file anew on each call, so it can be polled until a deferred save has landed.
    // Empty means that the file has no record of the task yet.
    QString saved_status(qint64 id) const
    {
        for (const TaskPtr &task : read_task_list(app->saver().path()).records)
            if (task && task->task_id == id)
                return status_text(task->status);
        return {};
    }
};

// Gives seven tasks the same leftovers and a different status each, so that a difference after the
// retry can come from the status alone.
TEST_F(RowCommandsTest, RetryFromEveryEndWithoutAFileWaitsForTheNextStart)
{
    open();
    struct Case
    {
        TaskStatus from;
        bool retried;
    };
    const Case cases[] = {
        { TaskStatus::Failed, true },
        { TaskStatus::Cancelled, true },
        { TaskStatus::Unsupported, true },
        { TaskStatus::TooLong, true },
        { TaskStatus::Done, false },
        { TaskStatus::Resumable, false },
        { TaskStatus::Waiting, false },
    };
    std::vector<qint64> ids;
    for (const Case &c : cases) {
        // The number of ids so far makes the links t0 to t6, all different.
        const qint64 id = add(QStringLiteral("t") + QString::number(ids.size()));
        set(id,
            { .status = c.from,
                .progress = QStringLiteral("40%"),
                .title = QStringLiteral("Clip"),
                .filename = out + QStringLiteral("/Clip.mp4"),
                .error = QStringLiteral("ERROR: boom") });
        ids.push_back(id);
    }

    QPushButton *retry = button(QStringLiteral("重试失败项"));
    ASSERT_NE(retry, nullptr);
    // Nothing is selected here: the button goes through the whole list and picks the four rows
    // marked true above.
    retry->click();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已重新排队 4 个任务。"));
    // Outside a run a retry changes the rows to waiting and starts nothing. Their ids enter the
    // queue with on_start().
    EXPECT_FALSE(app->_is_running());
    EXPECT_TRUE(app->run_control().enqueued_ids().isEmpty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(status_text(cases[i].from).toStdString());
        const DownloadTask &task = *app->book().tasks().at(ids[i]);
        if (!cases[i].retried) {
            EXPECT_EQ(task.status, cases[i].from);
            EXPECT_EQ(task.error, QStringLiteral("ERROR: boom"));
            continue;
        }
        EXPECT_EQ(task.status, TaskStatus::Waiting);
        EXPECT_EQ(task.error, QString());
        EXPECT_EQ(task.progress(), QStringLiteral("0%"));
        // What the last attempt left stays, so the next one continues its file.
        EXPECT_EQ(task.title(), QStringLiteral("Clip"));
        EXPECT_EQ(task.filename(), out + QStringLiteral("/Clip.mp4"));
        // The retry itself has to ask for a save, as no run has started that could cause one. The
        // wait covers the delay before the file is written.
        EXPECT_TRUE(wait_until([&] { return saved_status(ids[i]) == STATUS_WAITING; }));
    }
    EXPECT_EQ(app->book().stats().done(), 1); // only "已完成" still counts as done
    // Seven tasks are listed and the four retried ones no longer count as ended, which leaves the
    // single Done task: 1/7.
    EXPECT_EQ(app->status_text(), QStringLiteral("进度：1/7"));

    // Nothing left to retry: the command says so and changes nothing.
    retry->click();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已重新排队 0 个任务。"));

    conc_spin(*app)->setValue(2);
    app->on_start();
    // The six are the four retried tasks plus the Resumable and the Waiting one; Done stays out.
    // None is skipped as unsupported, because that task went back to waiting with the retry.
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("开始下载：并发=2，入队=6，跳过不支持=0。"));
}

TEST_F(RowCommandsTest, RetryDuringARunJoinsItAndTheRunSumsUpItsTasks)
{
    open();
    // Two workers are needed: the held link keeps one busy for the whole test, and the other must
    // be free to run the failing link twice.
    conc_spin(*app)->setValue(2);
    const qint64 held = add(QStringLiteral("block"));
    const qint64 bad = add(QStringLiteral("fail"));
    // Ended before the run begins, so it counts in the title's overall progress but not in the
    // summary of the run.
    const qint64 earlier = add(QStringLiteral("earlier"));
    set(earlier, { .status = TaskStatus::Done, .progress = QStringLiteral("100%") });
    EXPECT_EQ(app->windowTitle(), title);

    app->on_start();
    ASSERT_TRUE(app->_is_running());
    ASSERT_TRUE(wait_until([&] { return status(bad) == TaskStatus::Failed; }));
    // Two of three done: the title shows the overall progress while the run goes.
    EXPECT_EQ(app->windowTitle(), QStringLiteral("[66%] ") + title);

    select({ bad });
    QMenu *menu = right_click(bad);
    ASSERT_TRUE(item(menu, QStringLiteral("重试"))->isEnabled());
    item(menu, QStringLiteral("重试"))->trigger();
    menu->close();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已重新排队 1 个任务。"));
    EXPECT_TRUE(app->run_control().enqueued_ids().contains(bad));
    // The retried task is no longer ended, so 1 of 3 remains: 33. No event loop turn lies between
    // the trigger and this check, so the second failure cannot have reached the row yet.
    EXPECT_EQ(app->windowTitle(), QStringLiteral("[33%] ") + title);
    // Queued to the running workers at once, not at the next start.
    ASSERT_TRUE(wait_until([&] {
        // Worker threads write the script's records while the test reads them, hence the lock. A
        // count of 2 means that the same link was started again.
        std::lock_guard lock(script->mutex);
        return script->started.count(link(QStringLiteral("fail"))) == 2;
    }));
    // The retry had set the row back to waiting, so Failed here is the result of the second
    // attempt.
    ASSERT_TRUE(wait_until([&] { return status(bad) == TaskStatus::Failed; }));
    EXPECT_TRUE(app->_is_running());

    // Released only now, because the held task is what keeps the run going. Let go earlier, the
    // run could end before the retry joined it.
    script->release(link(QStringLiteral("block")));
    ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }));
    EXPECT_EQ(status(held), TaskStatus::Done);
    // The task that failed twice counts once; the task done before the run not at all.
    const QString counts = QStringLiteral("完成 1，失败 1，不支持 0，跳过 0，已取消 0。");
    // The failures' reasons follow ("boom" is a failure no row of the reason table knows).
    const QStringList tail = log_lines().mid(log_lines().size() - 3);
    // Comparing the last three lines as one list also fixes their order: summary, reasons, then
    // the closing line.
    EXPECT_EQ(tail,
        (QStringList { QStringLiteral("本次任务结束：") + counts,
            QStringLiteral("失败原因：其他错误 1 个。"), QStringLiteral("队列已处理完成。") }));
    EXPECT_EQ(shell->notifications, QStringList { QStringLiteral("本次任务结束｜") + counts });
    EXPECT_EQ(app->windowTitle(), title);
}

TEST_F(RowCommandsTest, AStopGivesTheTitleBackWithoutASummary)
{
    open();
    add(QStringLiteral("block"));
    app->on_start();
    EXPECT_EQ(app->windowTitle(), QStringLiteral("[0%] ") + title);
    app->on_stop();
    // The title is back before the held link is released, so restoring it does not wait for that
    // download to end.
    EXPECT_EQ(app->windowTitle(), title);
    script->release(link(QStringLiteral("block")));
    EXPECT_TRUE(shell->notifications.isEmpty());
    for (const QString &line : log_lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("本次任务结束"))) << line.toStdString();
}

TEST_F(RowCommandsTest, MenuItemsFollowTheSelectedTaskAndOpenThroughTheShell)
{
    open();
    const QString finished_file = out + QStringLiteral("/Clip.mp4");
    const QString elsewhere = dir.file(QStringLiteral("elsewhere.mp4"));
    // Empty files are enough, since the menu depends on whether and where a file exists and not on
    // its content.
    for (const QString &path : { finished_file, elsewhere }) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString linked = out + QStringLiteral("/linked.mp4");
    // The link's own path lies in the output folder but its target does not, so a check on the
    // path text alone would wrongly accept it.
    ASSERT_TRUE(QFile::link(elsewhere, linked));

    struct Case
    {
        const char *name;
        TaskStatus status;
        QString filename;
        QString src;
        bool retry, open_file, copy_src;
    };
    // The three flags are the expected enabled states. The downloading row names a file that
    // exists in the output folder, yet it cannot be opened: the task must be Done as well.
    const Case cases[] = {
        { "done, file in the output folder", TaskStatus::Done, finished_file, {}, false, true,
            false },
        { "done, file elsewhere", TaskStatus::Done, elsewhere, {}, false, false, false },
        { "done, link out of the folder", TaskStatus::Done, linked, {}, false, false, false },
        { "done, file gone", TaskStatus::Done, out + QStringLiteral("/gone.mp4"), {}, false, false,
            false },
        { "downloading", TaskStatus::Downloading, finished_file, {}, false, false, false },
        { "failed, with source", TaskStatus::Failed, {}, QStringLiteral("https://src.example/p"),
            true, false, true },
        { "cancelled", TaskStatus::Cancelled, {}, {}, true, false, false },
        { "unsupported", TaskStatus::Unsupported, {}, {}, true, false, false },
        { "too long", TaskStatus::TooLong, {}, {}, true, false, false },
        { "waiting", TaskStatus::Waiting, {}, {}, false, false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes part of the link, so its spaces are replaced to keep the link in
        // one piece.
        const qint64 id = add(QString::fromLatin1(c.name).replace(u' ', u'-'), c.src);
        set(id, { .status = c.status, .filename = c.filename });
        select({ id });
        QMenu *menu = right_click(id);
        EXPECT_EQ(item(menu, QStringLiteral("重试"))->isEnabled(), c.retry);
        EXPECT_EQ(item(menu, QStringLiteral("打开文件"))->isEnabled(), c.open_file);
        EXPECT_TRUE(item(menu, QStringLiteral("打开所在文件夹"))->isEnabled());
        EXPECT_TRUE(item(menu, QStringLiteral("复制链接"))->isEnabled());
        EXPECT_EQ(item(menu, QStringLiteral("复制来源链接"))->isEnabled(), c.copy_src);
        EXPECT_TRUE(item(menu, QStringLiteral("移除"))->isEnabled());

        // The shell double keeps adding to its lists, so they are emptied to hold this case's
        // calls alone.
        shell->opened_files.clear();
        shell->opened_folders.clear();
        item(menu, QStringLiteral("打开文件"))->trigger(); // a disabled item does nothing
        item(menu, QStringLiteral("打开所在文件夹"))->trigger();
        menu->close();
        if (c.open_file) {
            // Both paths are expected in canonical form, with links resolved, because the
            // temporary folder may itself be reached through a link.
            EXPECT_EQ(
                shell->opened_files, QStringList { QFileInfo(finished_file).canonicalFilePath() });
            EXPECT_EQ(shell->opened_folders, QStringList { QFileInfo(out).canonicalFilePath() });
        } else {
            EXPECT_TRUE(shell->opened_files.isEmpty());
            EXPECT_EQ(shell->opened_folders, QStringList { out }); // the output folder
        }
    }
}

TEST_F(RowCommandsTest, CopyAndRemoveActOnEverySelectedRow)
{
    open();
    const qint64 a = add(QStringLiteral("a"), QStringLiteral("https://src.example/a"));
    const qint64 b = add(QStringLiteral("b"));
    const qint64 c = add(QStringLiteral("c"), QStringLiteral("https://src.example/c"));
    // Selected in reverse, so the copied text shows whether the order comes from the table or from
    // the selection.
    select({ c, a });

    // The clicked row is already part of the selection, so both rows stay selected and the
    // commands act on both.
    QMenu *menu = right_click(a);
    item(menu, QStringLiteral("复制链接"))->trigger();
    // One per line, as the table lists them.
    EXPECT_EQ(QApplication::clipboard()->text(),
        link(QStringLiteral("a")) + u'\n' + link(QStringLiteral("c")));
    item(menu, QStringLiteral("复制来源链接"))->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(),
        QStringLiteral("https://src.example/a\nhttps://src.example/c"));
    menu->close();

    // A right click beside the selection takes the row under the pointer.
    menu = right_click(b);
    // Both a and c have a source link and b has none, so a disabled item shows that the old
    // selection was dropped.
    EXPECT_FALSE(item(menu, QStringLiteral("复制来源链接"))->isEnabled());
    item(menu, QStringLiteral("移除"))->trigger();
    menu->close();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已移除 1 条任务。"));
    EXPECT_EQ(app->book().find(b), nullptr);
    EXPECT_NE(app->book().find(a), nullptr);
}

TEST_F(RowCommandsTest, TableKeys)
{
    // Set before open() because the window takes its copy of the timing there.
    timing.clipboard_watch_ms = 20;
    open();
    QApplication::clipboard()->clear(); // what earlier tests copied is not for this one
    clipwatch_check(*app)->setChecked(true);
    const qint64 a = add(QStringLiteral("a"));
    const qint64 b = add(QStringLiteral("b"));
    const qint64 c = add(QStringLiteral("c"));
    show_with_table_focus();

    // Ctrl+A, then Ctrl+C: every link, and the clipboard watch does not take them back in.
    QTest::keyClick(tree(*app), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(tree(*app)->selectionModel()->selectedRows().size(), 3);
    QTest::keyClick(tree(*app), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(),
        QStringList(
            { link(QStringLiteral("a")), link(QStringLiteral("b")), link(QStringLiteral("c")) })
            .join(u'\n'));
    // Five intervals of 20 ms give the watch several chances to see the copied links. The size
    // must still be 3 afterwards.
    QTest::qWait(5 * timing.clipboard_watch_ms);
    EXPECT_EQ(app->book().size(), 3);

    // Enter opens the topmost selected row's page, as a double click does.
    select({ c, b });
    // The rows were selected as c, then b, but b stands higher in the table, so its page is the
    // one to open.
    QTest::keyClick(tree(*app), Qt::Key_Return);
    EXPECT_EQ(shell->opened_urls, QStringList { link(QStringLiteral("b")) });

    // Delete removes the selection with the list command.
    QTest::keyClick(tree(*app), Qt::Key_Delete);
    // Enter left the selection as it was, so Delete removes b and c.
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已移除 2 条任务。"));
    EXPECT_EQ(app->book().size(), 1);
    EXPECT_NE(app->book().find(a), nullptr);

    // Ctrl+V adds the clipboard's links as "粘贴剪贴板" does.
    clipwatch_check(*app)->setChecked(false);
    QApplication::clipboard()->setText(
        link(QStringLiteral("x")) + QStringLiteral(" text ") + link(QStringLiteral("y")));
    QTest::keyClick(tree(*app), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("从剪贴板添加 2 条链接。"));
    // The one task left after the delete plus the two links; the word between them is not taken as
    // a link.
    EXPECT_EQ(app->book().size(), 3);

    // The Menu key opens the row menu.
    select({ a });
    QTest::keyClick(tree(*app), Qt::Key_Menu);
    // Waits, unlike right_click(), so the menu may also appear in a later turn of the event loop.
    EXPECT_TRUE(wait_until([&] { return app->row_menu().menu()->isVisible(); }));
    app->row_menu().menu()->close();
}

} // namespace

} // namespace zorvell

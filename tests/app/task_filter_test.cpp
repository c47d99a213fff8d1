// What a row tells (tooltip, reason column) and the status filter above the table.
#include "window_fixture.h"

#include "app/task_table_view.h"
#include "tasks/failure_reason.h"

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTextDocument>

namespace zorvell {

namespace {

// Tests pass the number they expect as the task's id, which works because ids count up from 1 in
// the order tasks are added.
QString link(int i)
{
    return QStringLiteral("https://media.example/v/%1").arg(i);
}

// The tooltip as the user reads it.
QString shown_text(const QVariant &tooltip)
{
    // Going through HTML and back decodes entities, so an error containing "<" or "&" comes out
    // unchanged only if the tooltip escaped it.
    QTextDocument document;
    document.setHtml(tooltip.toString());
    return document.toPlainText();
}

// Drives a real window through its queue, filter buttons and table, then reads back what the table
// shows. The helpers dereference app, so a test calls open_window() before using them.
class TaskRowsTest : public WindowTest
{
protected:
    void add_tasks(int count)
    {
        // A failed ASSERT returns from this helper, not from the test that called it; the test
        // goes on with fewer tasks.
        for (int i = 1; i <= count; ++i)
            ASSERT_TRUE(app->_add_task(link(i)));
    }
    // A worker's report, applied the way the poll and the flush apply it.
    void report(qint64 id, TaskReport report)
    {
        // The update carries the book's current generation, as a report from the present run
        // would. Queueing, polling and flushing run in this order in one call, so a test can check
        // the table right after report() without waiting for a timer.
        app->run_control().ui_queue().put(
            UiMessage::task_update(id, app->book().generation(), std::move(report)));
        app->_poll_ui_queue();
        app->run_control()._flush_pending_task_updates();
    }
    void set_status(qint64 id, const QString &status)
    {
        // Fields other than the status keep their TaskReport defaults.
        report(id, { .status = status_from_text(status) });
    }
    void choose(TaskFilter filter) { filter_bar(*app)->button(filter)->click(); }
    // Task ids of the rows the table shows, top to bottom.
    QList<qint64> shown_ids() const
    {
        QList<qint64> ids;
        // Row numbers come from the view's model and ids from the filter model; both count the
        // same filtered rows, so the result also shows their order.
        for (int row = 0; row < tree(*app)->model()->rowCount(); ++row)
            ids << task_filter(*app)->task_at(row)->task_id;
        return ids;
    }
    QStringList labels() const
    {
        QStringList texts;
        // The texts follow the order of TASK_FILTERS, and the expected lists in the tests depend
        // on that order.
        for (const TaskFilterInfo &info : TASK_FILTERS)
            texts << filter_bar(*app)->button(info.filter)->text();
        return texts;
    }
    QString shown_cell(qint64 id, int column) const
    {
        // row_of() gives the row within the filtered view, not in the whole table, so the id
        // should be visible under the current filter.
        return task_filter(*app)->index(task_filter(*app)->row_of(id), column).data().toString();
    }
};

TEST_F(TaskRowsTest, TooltipShowsLinksFileReasonAndFullErrorOnEveryCell)
{
    open_window();
    const QString article = QStringLiteral("https://news.example/a/7");
    // The line break, the indented second line, "<", ">" and "&" are there to show that the
    // tooltip keeps the full error text and does not treat it as markup.
    const QString error = QStringLiteral("ERROR: [generic] None: HTTP Error 404: Not Found\n"
                                         "  caused by <urlopen error> & more");
    ASSERT_TRUE(app->_add_task(link(1))); // typed: no source link
    ASSERT_TRUE(app->_add_task(link(2), article));
    ASSERT_TRUE(app->_add_task(link(3), article));
    report(2,
        { .status = TaskStatus::Done,
            .filename = QStringLiteral("片 A.mp4"),
            .media = MediaFacts { 1080, 1920, QStringLiteral("H.264"), QStringLiteral("AAC"),
                QStringLiteral("MP4") } });
    report(3, { .status = TaskStatus::Failed, .error = error });

    struct Case
    {
        qint64 id;
        QString text;
    };
    // Lines without a value are left out: task 1 has just its download link, task 2 adds source,
    // file and quality, and task 3 adds reason and error instead. The media facts give 1080 before
    // 1920, while the tooltip prints 1920×1080.
    const Case cases[] = {
        { 1, QStringLiteral("下载链接：") + link(1) },
        { 2,
            QStringLiteral("下载链接：%1\n来源链接：%2\n文件：片 A.mp4\n画质：1920×1080 H.264 / AAC，MP4")
                .arg(link(2), article) },
        { 3,
            QStringLiteral("下载链接：%1\n来源链接：%2\n原因：%3\n错误：%4")
                .arg(link(3), article, failure_reason(classify_failure(error), error), error) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const int row = task_filter(*app)->row_of(c.id);
        for (int column = 0; column < TaskTableModel::ColumnCount; ++column)
            EXPECT_EQ(shown_text(task_filter(*app)->index(row, column).data(Qt::ToolTipRole))
                          .toStdString(),
                c.text.toStdString())
                << "column " << column;
        // The cells stay the task's fields.
        EXPECT_EQ(shown_cell(c.id, TaskTableModel::Src), c.id == 1 ? QString() : article);
    }
}

TEST_F(TaskRowsTest, ReasonColumnFillsOnlyForEndsThatFailed)
{
    open_window();
    const QString error = QStringLiteral("ERROR: [generic] None: Unable to download webpage: "
                                         "HTTP Error 404: Not Found");
    // Cancelled and too-long tasks belong here as well, not just the failed and unsupported ones.
    const QString reasoned[]
        = { STATUS_FAILED, STATUS_UNSUPPORTED, STATUS_TOO_LONG, STATUS_CANCELLED };
    const QString silent[] = { STATUS_WAITING, STATUS_DOWNLOADING, STATUS_PROCESSING, STATUS_DONE,
        STATUS_RESUMABLE, STATUS_RESUMING };
    qint64 id = 0;
    for (const QString &status : reasoned) {
        SCOPED_TRACE(status.toStdString());
        // The counter is raised in the same call that adds the task, so id names the new task in
        // the lines that follow.
        ASSERT_TRUE(app->_add_task(link(int(++id))));
        report(id, { .status = status_from_text(status), .error = error });
        EXPECT_FALSE(shown_cell(id, TaskTableModel::Reason).isEmpty());
        EXPECT_EQ(shown_cell(id, TaskTableModel::Reason),
            failure_reason(failure_of(status_from_text(status), error), error));
    }
    // The loop compares the cell with the same functions the program has for reasons; this literal
    // pins the actual wording. Task 1 is the STATUS_FAILED one, with the 404 error.
    EXPECT_EQ(shown_cell(1, TaskTableModel::Reason), QStringLiteral("视频不存在或已删除"));
    for (const QString &status : silent) {
        SCOPED_TRACE(status.toStdString());
        ASSERT_TRUE(app->_add_task(link(int(++id))));
        // The error is sent with these statuses too, so an empty cell shows that the status
        // decides, not a lack of error text.
        report(id, { .status = status_from_text(status), .error = error });
        EXPECT_EQ(shown_cell(id, TaskTableModel::Reason), QString());
    }
    // A failed task that goes back to waiting loses its reason.
    set_status(1, STATUS_WAITING);
    EXPECT_EQ(shown_cell(1, TaskTableModel::Reason), QString());
}

TEST_F(TaskRowsTest, FilterCountsAndRowsFollowStatusChanges)
{
    open_window();
    // Attached while the model is still empty, the tester follows the later insertions, moves and
    // removals, and a broken model rule ends the test run at once.
    QAbstractItemModelTester tester(
        task_filter(*app), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(labels(),
        (QStringList { QStringLiteral("全部 (0)"), QStringLiteral("未完成 (0)"),
            QStringLiteral("已完成 (0)"), QStringLiteral("失败/不支持 (0)"),
            QStringLiteral("已取消/跳过 (0)") }));
    add_tasks(8);
    set_status(2, STATUS_DONE);
    set_status(3, STATUS_FAILED);
    set_status(4, STATUS_UNSUPPORTED);
    set_status(5, STATUS_CANCELLED);
    set_status(6, STATUS_TOO_LONG);
    set_status(7, STATUS_DOWNLOADING);
    // Tasks 1 and 8 still wait and 7 is downloading, which makes 3 unfinished; 2 is done; 3 and 4
    // are failed and unsupported; 5 and 6 are cancelled and too long, which counts as skipped.
    // Together 3 + 1 + 2 + 2 = 8.
    EXPECT_EQ(labels(),
        (QStringList { QStringLiteral("全部 (8)"), QStringLiteral("未完成 (3)"),
            QStringLiteral("已完成 (1)"), QStringLiteral("失败/不支持 (2)"),
            QStringLiteral("已取消/跳过 (2)") }));

    struct Case
    {
        TaskFilter filter;
        QList<qint64> ids;
    };
    const Case cases[] = {
        { TaskFilter::Unfinished, { 1, 7, 8 } },
        { TaskFilter::Done, { 2 } },
        { TaskFilter::FailedOrUnsupported, { 3, 4 } },
        { TaskFilter::CancelledOrSkipped, { 5, 6 } },
        { TaskFilter::All, { 1, 2, 3, 4, 5, 6, 7, 8 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.filter));
        choose(c.filter);
        EXPECT_EQ(shown_ids(), c.ids);
        EXPECT_TRUE(filter_bar(*app)->button(c.filter)->isChecked());
    }

    choose(TaskFilter::Unfinished);
    set_status(7, STATUS_DONE); // leaves the view
    set_status(3, STATUS_WAITING); // joins it in its place
    ASSERT_TRUE(app->_add_task(link(9)));
    // The view held 1, 7, 8. Task 7 leaves, 3 enters between 1 and 8 because rows stay in id
    // order, and the new task 9 goes last.
    EXPECT_EQ(shown_ids(), (QList<qint64> { 1, 3, 8, 9 }));
    EXPECT_EQ(shown_cell(3, TaskTableModel::Status), STATUS_WAITING);
    EXPECT_EQ(labels(),
        (QStringList { QStringLiteral("全部 (9)"), QStringLiteral("未完成 (4)"),
            QStringLiteral("已完成 (2)"), QStringLiteral("失败/不支持 (1)"),
            QStringLiteral("已取消/跳过 (2)") }));

    // Task 1 is visible and task 2 is hidden by the filter, so the view loses one row while the
    // total falls by two, from 9 to 7.
    app->book().remove({ 1, 2 });
    app->_update_overall_progress();
    EXPECT_EQ(shown_ids(), (QList<qint64> { 3, 8, 9 }));
    EXPECT_EQ(filter_bar(*app)->button(TaskFilter::All)->text(), QStringLiteral("全部 (7)"));
}

TEST_F(TaskRowsTest, SelectionCommandsActOnTheVisibleRows)
{
    open_window();
    app->show();
    // The mouse events below need a window that is on screen and laid out, or visualRect() would
    // give no usable position.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    add_tasks(5);
    ASSERT_TRUE(app->_add_task(link(6), QStringLiteral("https://news.example/a/6")));
    ASSERT_TRUE(app->_add_task(link(7), QStringLiteral("https://news.example/a/7")));
    set_status(2, STATUS_FAILED);
    set_status(4, STATUS_UNSUPPORTED);
    set_status(7, STATUS_FAILED);

    choose(TaskFilter::FailedOrUnsupported);
    app->on_select_all();
    // Tasks 2, 4 and 7 match the filter. Selecting all must not reach the four hidden tasks, which
    // the list after the removal confirms: 1, 3, 5 and 6 are left.
    EXPECT_EQ(tree(*app)->selectionModel()->selectedRows().size(), 3);
    app->on_remove_selected();
    EXPECT_TRUE(log_lines().contains(QStringLiteral("已移除 3 条任务。")));
    EXPECT_EQ(shown_ids(), QList<qint64>());
    choose(TaskFilter::All);
    EXPECT_EQ(shown_ids(), (QList<qint64> { 1, 3, 5, 6 }));

    // The top row of a filtered view is the task it shows, not the table's first task.
    set_status(6, STATUS_FAILED);
    choose(TaskFilter::FailedOrUnsupported);
    // Row 0 of the filtered view is task 6, whereas row 0 of the whole table is task 1, which was
    // added without a source link. Mixing up the two numberings would therefore open nothing or
    // the wrong page.
    const QModelIndex cell = task_filter(*app)->index(0, TaskTableModel::Status);
    const QPoint at = tree(*app)->visualRect(cell).center();
    QTest::mouseClick(tree(*app)->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tree(*app)->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(shell->opened_urls, QStringList { QStringLiteral("https://news.example/a/6") });
}

TEST_F(TaskRowsTest, SelectionOfRowsThatStayVisibleSurvivesAFilterChange)
{
    open_window();
    add_tasks(5);
    set_status(2, STATUS_DONE);
    // Select adds to the current selection instead of replacing it, and Rows covers all columns,
    // which selectedRows() requires before it reports a row.
    const auto select = [&](qint64 id) {
        tree(*app)->selectionModel()->select(
            task_filter(*app)->index(task_filter(*app)->row_of(id), 0),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    select(2);
    select(4);
    choose(TaskFilter::Unfinished);
    const QModelIndexList selected = tree(*app)->selectionModel()->selectedRows();
    // Task 2 is done, so the filter hides it and it drops out of the selection. The removal that
    // follows may then delete task 4 alone; task 2 must still be in the book.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(task_filter(*app)->task_at(selected.constFirst().row())->task_id, 4);
    app->on_remove_selected();
    EXPECT_EQ(shown_ids(), (QList<qint64> { 1, 3, 5 }));
    EXPECT_NE(app->book().find(2), nullptr);
}

// Counts the paint events a widget receives.
class PaintCount : public QObject
{
public:
    // Counting starts at construction, so paints already pending should be processed before. The
    // filter returns false to let the widget handle the event and really paint.
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// Rows joining slice after slice redraw the whole table each time; within a frame the table is
// drawn once, and what joined meanwhile shows when the frame ends. The status line counting them
// shows its newest text by then.
TEST_F(TaskRowsTest, RowsJoiningInQuickSuccessionAreDrawnOncePerFrame)
{
    open_window();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    auto *view = qobject_cast<TaskTableView *>(tree(*app));
    ASSERT_NE(view, nullptr);
    // An hour-long frame cannot end during the loop, so whatever is painted there belongs to a
    // single frame. The processEvents() call after it clears earlier paints before counting
    // starts.
    view->set_frame_ms(60 * 60 * 1000);
    QCoreApplication::processEvents();
    const PaintCount paints(view->viewport());
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(app->_add_task(link(i)));
        QCoreApplication::processEvents();
    }
    // Events are processed after each of the 20 additions, so without the frame limit the count
    // would rise with the rows. One paint is allowed for the frame itself.
    EXPECT_LE(paints.count, 1);

    // The frame ends: one redraw shows every row, and the status line its newest count.
    const int before = paints.count;
    // The count is taken before the frame is shortened, so the closing redraw cannot be missed.
    // QTRY_VERIFY runs the event loop until it comes.
    view->set_frame_ms(1);
    QTRY_VERIFY(paints.count > before);
    EXPECT_TRUE(view->updatesEnabled());
    EXPECT_EQ(app->status_text(), QStringLiteral("进度：0/20"));
    QTRY_COMPARE(status_label(*app)->text(), app->status_text());
}

// Many rows joining and leaving the view in one change of the table take the one-layout path.
TEST(TaskFilterModelTest, BulkChangesKeepTheViewAndItsSelectionRight)
{
    TaskBook book;
    TaskTableModel table;
    book.set_observer(&table);
    TaskFilterModel view(&table);
    QAbstractItemModelTester tester(&view, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QItemSelectionModel selection(&view);
    for (int i = 1; i <= 300; ++i)
        ASSERT_NE(book.add(link(i), {}, DEFAULT_KIND, true), nullptr);
    view.set_filter(TaskFilter::Unfinished);
    ASSERT_EQ(view.rowCount(), 300);
    // Task 200 is even and stays unfinished; 201 is odd, finishes below and must lose its
    // selection.
    selection.select(view.index(view.row_of(200), 0), QItemSelectionModel::Select);
    selection.select(view.index(view.row_of(201), 0), QItemSelectionModel::Select);

    // Every odd task finishes behind the table's back; one refresh tells of all of them.
    book.set_observer(nullptr);
    // With no observer set, these 150 changes reach the book but not the table, so refresh_all()
    // has to deliver them together.
    for (qint64 id = 1; id <= 300; id += 2)
        book.apply(id, { .status = TaskStatus::Done });
    book.set_observer(&table);
    table.refresh_all();

    ASSERT_EQ(view.rowCount(), 150);
    // The odd ids are gone, so row 0 holds task 2 and row 149 holds task 300.
    for (int row = 0; row < view.rowCount(); ++row)
        ASSERT_EQ(view.task_at(row)->task_id, 2 * (row + 1));
    const QModelIndexList kept = selection.selectedIndexes();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(view.task_at(kept.constFirst().row())->task_id, 200);

    // A few moves take the row-by-row path; removal and clearing pass through.
    book.apply(1, { .status = TaskStatus::Waiting });
    book.apply(2, { .status = TaskStatus::Failed });
    // Task 1 waits again and returns to the front, while 2 fails and leaves, so the view starts 1,
    // 4, 6 and still has 150 rows.
    EXPECT_EQ(view.task_at(0)->task_id, 1);
    EXPECT_EQ(view.task_at(1)->task_id, 4);
    // Task 5 is done and already hidden, so three visible rows go: 150 - 3 = 147, and 8 becomes
    // the first.
    book.remove({ 1, 4, 5, 6 });
    EXPECT_EQ(view.rowCount(), 147);
    EXPECT_EQ(view.task_at(0)->task_id, 8);
    book.clear();
    EXPECT_EQ(view.rowCount(), 0);
}

// Rows take their place by task id whatever order they come in: a run that fits between two
// rows is one insertion, and a row is found by its id.
TEST(TaskTableModelTest, RowsGoInByIdAndAreFoundByIt)
{
    TaskTableModel table;
    TaskFilterModel view(&table);
    QAbstractItemModelTester table_tester(
        &table, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester view_tester(
        &view, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The spy counts insertion signals rather than rows, which tells whether neighbouring rows
    // went in together.
    QSignalSpy inserts(&table, &QAbstractItemModel::rowsInserted);
    const auto tasks = [](std::initializer_list<qint64> ids) {
        std::vector<TaskPtr> made;
        for (const qint64 id : ids)
            made.push_back(std::make_shared<DownloadTask>(id, link(int(id))));
        return made;
    };
    const auto shown = [&](const QAbstractItemModel &model) {
        QList<qint64> ids;
        for (int row = 0; row < model.rowCount(); ++row)
            ids << model.index(row, TaskTableModel::Id).data().toLongLong();
        return ids;
    };

    table.append_rows(tasks({ 10, 11 }));
    table.append_rows(tasks({ 2, 3, 12, 13 })); // before the rows, then after them
    table.append_rows(tasks({ 5, 4 })); // out of order: each on its own
    table.append_row(tasks({ 1 }).front());
    const QList<qint64> all { 1, 2, 3, 4, 5, 10, 11, 12, 13 };
    EXPECT_EQ(shown(table), all);
    EXPECT_EQ(shown(view), all);
    // One insertion for 10 and 11, two for the runs 2, 3 and 12, 13, two for 5 and 4, and one for
    // the single row 1 make six.
    EXPECT_EQ(inserts.size(), 6);
    for (int row = 0; row < all.size(); ++row)
        EXPECT_EQ(table.row_of(all[row]), row);
    // These ids lie before the first row, in the gap between 5 and 10, and after the last row.
    for (const qint64 missing : { 0, 6, 14 })
        EXPECT_FALSE(table.has_row(missing)) << missing;

    table.remove_ids({ 3, 6, 10, 11, 14 }); // 6 and 14 have no row
    EXPECT_EQ(shown(view), (QList<qint64> { 1, 2, 4, 5, 12, 13 }));
    // With 3, 10 and 11 gone, four rows (1, 2, 4, 5) stand before 12. An id without a row gives
    // -1.
    EXPECT_EQ(table.row_of(12), 4);
    EXPECT_EQ(table.row_of(10), -1);
}

} // namespace

} // namespace zorvell

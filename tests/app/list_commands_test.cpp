// The list commands: paste, clipboard watch, select, remove, clear, export and double-click.
#include "run_fake_engine.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>

namespace zorvell {

namespace {

// Drives the list commands of a real window the way a user and the workers would, then checks the
// task book, the table, the log and the recorded dialogs and opened links. A test opens the window
// first, since every helper goes through it, and then adds numbered links as tasks. Worker reports
// enter through the UI queue, stamped with a list generation, and are applied before the command
// under test runs. Tasks get ids from 1 upwards, so in most tests the id of a task and the number
// of its link agree, and the expected counts rest on that.
QString link(int i)
{
    return QStringLiteral("https://media.example/v/%1").arg(i);
}

class ListCommandsTest : public WindowTest
{
protected:
    // Set in the constructor, so the short interval is in place before a test body calls
    // open_window().
    ListCommandsTest() { timing.clipboard_watch_ms = 40; }
    std::shared_ptr<RunEngineScript> script = std::make_shared<RunEngineScript>();
    // Adds links first to first + count - 1, so add_tasks(1, 5) gives links 1 to 5. The return
    // type has to be void because ASSERT_TRUE leaves the function with a bare return; a failure
    // ends this helper but not the calling test.
    void add_tasks(int first, int count)
    {
        for (int i = first; i < first + count; ++i)
            ASSERT_TRUE(app->_add_task(link(i)));
    }
    // A worker's report, applied the way the poll and the flush apply it.
    void report(qint64 id, TaskReport report)
    {
        // The current generation marks the report as one about the present list. A report from
        // before a clear has to be queued by hand with the older number.
        app->run_control().ui_queue().put(
            UiMessage::task_update(id, app->book().generation(), std::move(report)));
        // The poll takes the message off the queue and the flush applies what it left pending, in
        // that order. Doing both here lets a test check the task right after the call instead of
        // waiting for timers.
        app->_poll_ui_queue();
        app->run_control()._flush_pending_task_updates();
    }
    void select_ids(const QList<qint64> &ids)
    {
        // Ids are turned into rows of the filter model, which is the one the view shows. Select
        // without Clear adds to what is already selected, and Rows widens the cell in column 0 to
        // its whole row.
        for (const qint64 id : ids)
            tree(*app)->selectionModel()->select(
                task_filter(*app)->index(task_filter(*app)->row_of(id), 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    static void set_clipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }
    // Compares whole lines: a line that merely contains the text does not count.
    bool log_has(const QString &line) const { return log_lines().contains(line); }
    // Waits until the clipboard watch has ticked by itself at least once more.
    bool wait_for_tick()
    {
        // qWait keeps the event loop running for 3 × 40 = 120 ms, so the window's timers can fire
        // meanwhile; a plain sleep would hold them up.
        QTest::qWait(3 * timing.clipboard_watch_ms);
        return true;
    }
};

TEST_F(ListCommandsTest, PasteAddsTheLinksOfTheClipboard)
{
    struct Case
    {
        QString text;
        bool allow_duplicates;
        int added;
        QString log; // empty: nothing logged
    };
    // A single arg() call fills both %1 places, so the text holds the same link twice.
    const QString twice = QStringLiteral("看这个 %1 还有 %1").arg(link(1));
    const QString twice_again = QStringLiteral("%1\n%1").arg(link(2));
    const Case cases[] = {
        { twice, false, 1, QStringLiteral("从剪贴板添加 1 条链接。") },
        { twice_again, true, 2, QStringLiteral("从剪贴板添加 2 条链接。") },
        { QStringLiteral("没有链接的文字"), true, 0, QStringLiteral("剪贴板中未识别到链接。") },
        { QString(), true, 0, QString() },
    };
    open_window();
    // The cases share one window and their tasks add up, so the order of the table matters: the
    // first case takes id 1, the second ids 2 and 3, and the last two add nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        allow_duplicate_check(*app)->setChecked(c.allow_duplicates);
        set_clipboard(c.text);
        const size_t tasks_before = app->book().tasks().size();
        const QStringList lines_before = log_lines();

        app->on_paste_clipboard();
        EXPECT_EQ(app->book().tasks().size() - tasks_before, size_t(c.added));
        // Keeps just the lines this case logged. Comparing the whole list also catches a surplus
        // line, and an empty clipboard must log none at all, unlike a text without links.
        const QStringList new_lines = log_lines().mid(lines_before.size());
        EXPECT_EQ(new_lines, c.log.isEmpty() ? QStringList() : QStringList { c.log });
    }
    // Task 3 is the second copy of link 2, let in because that case allowed duplicates, hence
    // duplicate index 2.
    EXPECT_EQ(app->book().tasks().at(3)->url, link(2));
    EXPECT_EQ(app->book().tasks().at(3)->duplicate_index, 2);
}

TEST_F(ListCommandsTest, ClipboardWatchActsOnEachNewText)
{
    open_window();
    const QString a = QStringLiteral("A: %1 %2").arg(link(1), link(2));
    const QString b = QStringLiteral("B: %1").arg(link(3));
    const QString watch_line = QStringLiteral("监控剪贴板：自动添加 %1 条链接。");

    // Copied while the watch is off: nothing.
    set_clipboard(a);
    ASSERT_TRUE(wait_for_tick());
    EXPECT_TRUE(app->book().tasks().empty());

    // Switched on: picked up at the next tick; the same text stays on the clipboard unnoticed.
    clipwatch_check(*app)->setChecked(true);
    ASSERT_TRUE(wait_until([&] { return app->book().tasks().size() == 2; }, 3000));
    EXPECT_TRUE(log_has(watch_line.arg(2)));
    // The text is still on the clipboard, so further ticks would raise the count if the watch did
    // not remember what it had acted on.
    ASSERT_TRUE(wait_for_tick());
    EXPECT_EQ(app->book().tasks().size(), 2u);

    // The paste command adds them again.
    app->on_paste_clipboard();
    // Pasting ignores the watch's memory: the same two links come in as second copies, 2 + 2 = 4.
    EXPECT_EQ(app->book().tasks().size(), 4u);

    // A, B, A: the watch compares with the last text it acted on only.
    set_clipboard(b);
    // Calling the tick directly avoids waiting for the timer. B holds one link, so 4 becomes 5; A
    // then comes back with two, giving 7.
    app->_clipboard_watch_tick();
    EXPECT_EQ(app->book().tasks().size(), 5u);
    set_clipboard(a);
    app->_clipboard_watch_tick();
    EXPECT_EQ(app->book().tasks().size(), 7u);
    // Tasks 6 and 7 come from the last sight of A. Link 2 was added as task 2 by the watch, as
    // task 4 by the paste and now as task 7, its third copy.
    EXPECT_EQ(app->book().tasks().at(7)->duplicate_index, 3);

    // A text without links is remembered quietly; an emptied clipboard is not remembered.
    const int lines = int(log_lines().size());
    set_clipboard(QStringLiteral("只是文字"));
    app->_clipboard_watch_tick();
    set_clipboard(QString());
    app->_clipboard_watch_tick();
    EXPECT_EQ(int(log_lines().size()), lines);

    // Switched off: the watch keeps ticking but does nothing.
    clipwatch_check(*app)->setChecked(false);
    // B differs from the text handled last, so a watch that was still active would add link 3 and
    // make the count 8.
    set_clipboard(b);
    ASSERT_TRUE(wait_for_tick());
    EXPECT_EQ(app->book().tasks().size(), 7u);
}

TEST_F(ListCommandsTest, SelectAllAndRemoveSelected)
{
    open_window(run_fake_factory(script));
    add_tasks(1, 5);
    ASSERT_TRUE(app->_add_task(link(3))); // task 6, a second copy of link 3
    report(2, { .status = TaskStatus::Done });
    ASSERT_EQ(app->book().stats().done(), 1);
    // Puts task 3 among the enqueued ids, so the test can later see that removal takes it out of
    // there too and not just out of the book.
    app->run_control()._enqueue_task(app->book().find(3));

    app->on_remove_selected(); // nothing selected: nothing happens
    EXPECT_EQ(app->book().tasks().size(), 6u);
    EXPECT_FALSE(log_has(QStringLiteral("已移除 0 条任务。")));

    // The ids are deliberately out of row order; the rows left must still read 1, 4, 6.
    select_ids({ 5, 2, 3 });
    app->on_remove_selected();
    EXPECT_TRUE(log_has(QStringLiteral("已移除 3 条任务。")));
    QStringList row_ids;
    for (int row = 0; row < task_model(*app)->rowCount(); ++row)
        row_ids << task_model(*app)->row_id(row);
    EXPECT_EQ(
        row_ids, (QStringList { QStringLiteral("1"), QStringLiteral("4"), QStringLiteral("6") }));
    EXPECT_EQ(app->book().tasks().size(), 3u);
    // The finished task 2 was among those removed, so the done count falls from 1 to 0 while the
    // three tasks left are all unfinished.
    EXPECT_EQ(app->book().stats().done(), 0);
    EXPECT_EQ(app->book().stats().unfinished(), 3);
    EXPECT_FALSE(app->run_control().enqueued_ids().contains(3));
    // Link 3 is still held by task 6, so its count drops from 2 to 1; link 5 had a single task and
    // drops to 0.
    EXPECT_EQ(app->_get_task_url_count(link(3)), 1);
    EXPECT_EQ(app->_get_task_url_count(link(5)), 0);

    // Removing everything that is left of a running batch ends the batch.
    app->on_start();
    ASSERT_TRUE(app->_is_running());
    app->on_select_all();
    EXPECT_EQ(tree(*app)->selectionModel()->selectedRows().size(), 3);
    app->on_remove_selected();
    EXPECT_TRUE(app->book().tasks().empty());
    EXPECT_EQ(task_model(*app)->rowCount(), 0);
    EXPECT_TRUE(log_has(QStringLiteral("队列已处理完成。")));
    EXPECT_TRUE(start_btn(*app)->isEnabled());
}

// Removal takes exactly the rows the selection holds whole, however its ranges lie: split
// across columns, overlapping, or covering single cells only.
TEST_F(ListCommandsTest, RemoveTakesTheWholeRowsOfAnyShapeOfSelection)
{
    open_window();
    add_tasks(1, 6);
    QItemSelectionModel *selection = tree(*app)->selectionModel();
    // Selects just the given span of columns, without the Rows flag, so a test can build partial
    // and overlapping ranges that select_ids() cannot.
    const auto cells = [&](qint64 id, int left, int right) {
        const int row = task_filter(*app)->row_of(id);
        selection->select(QItemSelection(task_filter(*app)->index(row, left),
                              task_filter(*app)->index(row, right)),
            QItemSelectionModel::Select);
    };
    const int last = TaskTableModel::ColumnCount - 1;
    cells(2, 0, 3); // task 2: two halves make the whole row
    cells(2, 4, last);
    cells(3, 0, last); // task 3: whole, and again
    cells(3, 0, last);
    cells(5, 1, 2); // task 5: two cells only, not the row
    select_ids({ 6 });

    QList<qint64> expected;
    // selectedRows() lists a row only if all its columns are selected, which makes Qt's own answer
    // the yardstick for the command. Task 5 has two cells selected and drops out.
    for (const QModelIndex &index : selection->selectedRows())
        expected << task_filter(*app)->task_at(index.row())->task_id;
    // The selection's ranges give no promised order, so the ids are sorted before they are
    // compared.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected, (QList<qint64> { 2, 3, 6 }));

    app->on_remove_selected();
    EXPECT_TRUE(log_has(QStringLiteral("已移除 3 条任务。")));
    for (const qint64 id : expected)
        EXPECT_FALSE(app->book().find(id));
    EXPECT_EQ(app->book().tasks().size(), 3u);
}

TEST_F(ListCommandsTest, ClearAsksResetsAndDropsLateReports)
{
    open_window(run_fake_factory(script));
    app->on_clear_list(); // an empty table: no question
    EXPECT_TRUE(dialogs->shown.empty());

    add_tasks(1, 3);
    // The first question is answered with no, which must leave all three tasks in place.
    dialogs->yes_no_answers = { false };
    app->on_clear_list();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("确认"));
    EXPECT_EQ(dialogs->shown[0].text, QStringLiteral("确定要清空列表吗？"));
    EXPECT_EQ(app->book().tasks().size(), 3u);

    // Kept from before the clear, to stamp a late report with it further down.
    const quint64 old_generation = app->book().generation();
    app->on_start();
    ASSERT_TRUE(app->_is_running());
    app->on_clear_list();
    EXPECT_TRUE(app->book().tasks().empty());
    EXPECT_EQ(task_model(*app)->rowCount(), 0);
    EXPECT_EQ(app->_get_task_url_count(link(1)), 0);
    EXPECT_EQ(app->book().next_task_id(), 1);
    EXPECT_NE(app->book().generation(), old_generation);
    EXPECT_TRUE(start_btn(*app)->isEnabled());
    EXPECT_FALSE(stop_btn(*app)->isEnabled());
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
    EXPECT_TRUE(log_has(QStringLiteral("列表已清空，下载会话已重置，任务序号已恢复为 1。")));
    // The clear's save is written by the saver's thread: wait for it rather than race it.
    const TaskStateManager file(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json")));
    ASSERT_TRUE(wait_until([&] { return file.load()["next_task_id"] == 1; }));
    EXPECT_TRUE(file.load()["tasks"].empty());

    // A worker of the cleared list reports on task 1 after a new task 1 was added.
    add_tasks(10, 1);
    // Numbering restarted, so this new task has the same id as one that was cleared. The id alone
    // cannot tell them apart; the generation must.
    const TaskPtr fresh = app->book().tasks().at(1);
    // The stale report is queued ahead of the current one. Once 37% shows up, the stale one has
    // been taken off the queue as well, so the checks for an unchanged status and an empty error
    // mean something.
    app->run_control().ui_queue().put(UiMessage::task_update(1, old_generation,
        { .status = TaskStatus::Cancelled, .error = QStringLiteral("用户取消") }));
    app->run_control().ui_queue().put(
        UiMessage::task_update(1, app->book().generation(), { .progress = QStringLiteral("37%") }));
    ASSERT_TRUE(wait_until([&] { return fresh->progress() == QStringLiteral("37%"); }));
    EXPECT_EQ(fresh->status, TaskStatus::Waiting);
    EXPECT_TRUE(fresh->error.isEmpty());
}

TEST_F(ListCommandsTest, ExportWritesTheBadLinksFile)
{
    open_window();
    add_tasks(1, 1);
    report(1, { .status = TaskStatus::Cancelled });
    app->on_export_bad(); // only a cancelled task: the information box, no file dialog
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, QStringLiteral("information"));
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(dialogs->shown[0].text, QStringLiteral("当前没有失败/不支持的链接。"));

    add_tasks(2, 1); // 2: failed, no source, error text
    ASSERT_TRUE(app->_add_task(link(3), QStringLiteral("https://news.example/a/3"))); // 3: done
    ASSERT_TRUE(app->_add_task(link(4), QStringLiteral("https://news.example/a/4"))); // 4
    // The two trailing spaces must be gone in the exported line.
    report(2, { .status = TaskStatus::Failed, .error = QStringLiteral("下载失败：HTTP 404  ") });
    report(3, { .status = TaskStatus::Done });
    report(4, { .status = TaskStatus::Unsupported });
    const QString kind2 = app->book().tasks().at(2)->kind;
    const QString kind4 = app->book().tasks().at(4)->kind;

    // Cancelled in the dialog: nothing written.
    const QString path = dir.write(QStringLiteral("bad.txt"), QByteArray(500, 'x'));
    dialogs->shown.clear();
    // No file answer has been set, which stands for the user cancelling the dialog.
    app->on_export_bad();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, QStringLiteral("save_file"));
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("导出失败/不支持链接"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^bad_links_\\d{8}_\\d{6}\\.txt$"))
                    .match(dialogs->last_initial_name)
                    .hasMatch())
        << dialogs->last_initial_name.toStdString();
    EXPECT_EQ(dialogs->last_default_suffix, QStringLiteral("txt"));
    EXPECT_EQ(dialogs->last_filters, QStringList { QStringLiteral("文本文件 (*.txt)") });
    EXPECT_EQ(TempDir::read(path), QByteArray(500, 'x'));

    dialogs->file_answers = { path };
    app->on_export_bad();
    // Fields are separated by tabs: link, source, status, kind and, if there is one, the error.
    // Task 2 has no source and gets a dash; task 4 has no error, so its line stops after the kind.
    // Lines are joined by a newline, with none at the end.
    const QByteArray expected = (link(2) + QStringLiteral("\tSRC:-\t[失败]\t") + kind2
        + QStringLiteral("\t下载失败：HTTP 404\n") + link(4)
        + QStringLiteral("\tSRC:https://news.example/a/4\t[不支持]\t") + kind4)
                                    .toUtf8();
    // The file held 500 bytes before, so an export that did not replace the old content would
    // leave a tail of x after the new text.
    EXPECT_EQ(TempDir::read(path), expected);
    EXPECT_TRUE(log_has(QStringLiteral("已导出 2 条到：") + path));
}

// "导出结果表": every task of the list, in id order, written off the window's thread; a CSV for
// a name ending in .csv; a failure logged, with no file left behind.
TEST_F(ListCommandsTest, ExportResultsWritesEveryTask)
{
    open_window();
    app->on_export_results(); // an empty list: the information box, no file dialog
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, QStringLiteral("information"));

    add_tasks(1, 3);
    report(2, { .status = TaskStatus::Failed, .error = QStringLiteral("HTTP Error 404") });
    const QString xlsx = dir.file(QStringLiteral("results.xlsx"));
    const QString csv = dir.file(QStringLiteral("results.csv"));
    const QString nowhere = dir.file(QStringLiteral("no-such-folder/results.xlsx"));
    dialogs->shown.clear();
    // One answer for each of the four exports that follow, used in order; the empty one is a
    // cancelled dialog.
    dialogs->file_answers = { QString(), xlsx, csv, nowhere };

    app->on_export_results(); // cancelled
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("导出结果表"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^results_\\d{8}_\\d{6}\\.xlsx$"))
                    .match(dialogs->last_initial_name)
                    .hasMatch())
        << dialogs->last_initial_name.toStdString();
    EXPECT_EQ(dialogs->last_default_suffix, QStringLiteral("xlsx"));
    EXPECT_EQ(dialogs->last_filters,
        (QStringList {
            QStringLiteral("Excel 表格 (*.xlsx)"), QStringLiteral("CSV 文件 (*.csv)") }));
    EXPECT_FALSE(app->results_exporter().busy());

    // The export finishes in the background, so each round waits for its log line before the next
    // file is started or read.
    for (const QString &path : { xlsx, csv }) {
        app->on_export_results();
        ASSERT_TRUE(
            wait_until([&] { return log_has(QStringLiteral("已导出 3 条结果到：") + path); }));
    }
    // An xlsx file is a ZIP archive, and those begin with the letters PK.
    EXPECT_TRUE(TempDir::read(xlsx).startsWith("PK"));
    const QList<QByteArray> lines = TempDir::read(csv).split('\n');
    ASSERT_EQ(lines.size(), 5); // the header, three tasks and the empty end
    // With the header at index 0, index 2 is task 2. The four commas after the link enclose three
    // empty fields before the status.
    EXPECT_TRUE(lines[2].startsWith("2," + link(2).toUtf8() + ",,,,失败,"));

    app->on_export_results();
    // Waiting for the exporter to be idle as well as for the last log line makes sure the folder
    // is checked after the work has ended.
    ASSERT_TRUE(wait_until([&] {
        return !app->results_exporter().busy()
            && log_lines().constLast().startsWith(QStringLiteral("导出失败："));
    }));
    // absolutePath() of the target is the missing folder itself, so this checks that the failed
    // export did not create it.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(nowhere).absolutePath()));
}

TEST_F(ListCommandsTest, DoubleClickOpensTheSourceOrTheDownloadLink)
{
    struct Case
    {
        QString status;
        QString src;
        QString opened; // empty: nothing handed to the browser
    };
    const QString src = QStringLiteral("https://news.example/a/1");
    // Failed and unsupported tasks open their source, or the download link if they have none; done
    // and waiting tasks open the download link even with a source. A source with a file or
    // javascript scheme opens nothing, not even the download link. A case's position gives its
    // link number: the third expects link 3.
    const Case cases[] = {
        { STATUS_FAILED, src, src },
        { STATUS_FAILED, QString(), link(2) },
        { STATUS_DONE, src, link(3) },
        { STATUS_UNSUPPORTED, src, src },
        { STATUS_WAITING, src, link(5) },
        { STATUS_FAILED, QStringLiteral("file:///etc/passwd"), QString() },
        { STATUS_FAILED, QStringLiteral("javascript:alert(1)"), QString() },
    };
    open_window();
    app->show();
    // Mouse events and cell rectangles need a window that is really laid out on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        ASSERT_TRUE(app->_add_task(link(i + 1), cases[i].src));
        // A new task is already waiting, so that case needs no report.
        if (cases[i].status != STATUS_WAITING)
            report(i + 1, { .status = status_from_text(cases[i].status) });
    }
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(i + 1);
        shell->opened_urls.clear();
        const QModelIndex cell = task_filter(*app)->index(i, TaskTableModel::Status);
        // Scrolling comes first, because the rectangle of a cell outside the visible area would
        // put the click in the wrong place.
        tree(*app)->scrollTo(cell);
        const QPoint at = tree(*app)->visualRect(cell).center();
        // Qt's item views accept a double-click only on the cell pressed just before and treat it
        // as a plain press otherwise, so a single click goes ahead.
        QTest::mouseClick(tree(*app)->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree(*app)->viewport(), Qt::LeftButton, {}, at);
        const QStringList expected
            = cases[i].opened.isEmpty() ? QStringList() : QStringList { cases[i].opened };
        EXPECT_EQ(shell->opened_urls, expected);
    }

    // The clicks above left a row selected, which would give the command something to open.
    tree(*app)->clearSelection();
    shell->opened_urls.clear();
    app->on_open_selected_url(); // nothing selected
    EXPECT_TRUE(shell->opened_urls.isEmpty());
}

} // namespace

} // namespace zorvell

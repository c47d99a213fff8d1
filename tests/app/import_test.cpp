// Importing link list files: the file dialog, drops, the parser thread and the timed slices.
#include "links/drop_paths.h"
#include "window_fixture.h"
#include "xlsx_fixture.h"

#include <QCheckBox>
#include <QMimeData>
#include <QTableView>
#include <QTimer>
#include <QUrl>

namespace zorvell {

namespace {

// Feeds link files to the window by drops, by path text and by the file dialog, then compares the
// log, the task book, the table and the saved task file with what should come out. Imports run on
// the event loop and a parser thread, so a test starts one, waits until the importer is idle, and
// only then looks at the result. Numbered links let the tests compute the expected order, with
// separate number ranges telling the files apart. The fixture's line builders spell out the start
// and finish messages, whose counts serve as the main evidence of what each import did.
QString link(int i)
{
    return QStringLiteral("https://media.example/v/%1").arg(i);
}

// Puts a word before each link, so the parser has to find the link inside a line. For example
// (9001, 2) gives two lines, with links 9001 and 9002.
QByteArray text_with_links(int first, int count)
{
    QByteArray text;
    for (int i = first; i < first + count; ++i)
        text += "video " + link(i).toUtf8() + "\n";
    return text;
}

class ImportTest : public WindowTest
{
protected:
    // Creates the folder on each call, which does no harm when it exists already; some tests call
    // this for that effect alone.
    QString files_dir() const
    {
        const QString path = dir.file(QStringLiteral("files"));
        QDir().mkpath(path);
        return path;
    }
    QString write_file(const QString &name, const QByteArray &bytes) const
    {
        return dir.write(QStringLiteral("files/") + name, bytes);
    }
    // The first number belongs to this import, the second is the size of the whole task list after
    // it: 30 links dropped onto 120 tasks give 30 and 150.
    QString finish_line(const QString &label, qint64 added, qint64 total) const
    {
        return QStringLiteral("%1完成：新增 %2 条（去重后总数 %3）。")
            .arg(label)
            .arg(added)
            .arg(total);
    }
    // The count is of files that will be read, so unsupported ones and repeats of the same file
    // are already taken out of it.
    static QString start_line(const QString &label, int count)
    {
        return QStringLiteral("开始%1文件：%2 个，已切换为后台解析 + "
                              "主线程分时写入，保持列表边导入边刷新，尽量避免界面卡住……")
            .arg(label)
            .arg(count);
    }
    // Matches a whole log line, not a part of one.
    bool log_has(const QString &line) const { return log_lines().contains(line); }
    // Nothing scheduled or pending any more.
    bool import_idle() const { return app->importer().idle(); }
    // Drops files onto the task table the way the desktop does.
    void drop_on_table(const QStringList &paths)
    {
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        // The events below keep only a pointer to this object, so it has to outlive both of them.
        QMimeData mime;
        mime.setUrls(urls);
        // Qt hands a drop only to a widget that accepted the drag's entry.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Drag and drop on a Qt item view arrives at its viewport, not at the view itself.
        QCoreApplication::sendEvent(tree(*app)->viewport(), &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tree(*app)->viewport(), &drop);
    }
    QStringList urls_in_order() const
    {
        QStringList urls;
        for (const auto &[id, task] : app->book().tasks())
            urls << task->url;
        return urls;
    }
};

TEST_F(ImportTest, DropOfATextFileWithThreeLinks)
{
    open_window();
    const QString path = write_file(QStringLiteral("three.txt"), text_with_links(1, 3));
    // Lines logged while the window opened are left out of the comparison below.
    const int lines_before = int(log_lines().size());

    drop_on_table({ path });
    // Read before the event loop turns again: the drop itself sets this status, with none of its
    // one file parsed yet.
    EXPECT_EQ(app->status_text(), QStringLiteral("正在解析拖入文件：0/1"));
    ASSERT_TRUE(wait_until([&] { return log_has(finish_line(QStringLiteral("拖入"), 3, 3)); }));
    ASSERT_TRUE(wait_until([&] { return import_idle(); }));

    const QStringList expected {
        start_line(QStringLiteral("拖入"), 1),
        QStringLiteral("已读取文本：three.txt（识别到 3 条链接）"),
        QStringLiteral("解析完成：待写入任务列表 3 条。"),
        finish_line(QStringLiteral("拖入"), 3, 3),
    };
    // Compares the full stretch of log, so an extra line or a changed order fails as well as a
    // missing one.
    EXPECT_EQ(log_lines().mid(lines_before), expected);
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
    EXPECT_EQ(urls_in_order(), (QStringList { link(1), link(2), link(3) }));
    EXPECT_EQ(task_model(*app)->rowCount(), 3);
}

TEST_F(ImportTest, PathsThatStartNoImport)
{
    open_window();
    const QString folder = files_dir();
    // The message shows the path as the drop parser spells it, which may differ from the spelling
    // in files_dir(), so the expected text is taken from the same function.
    const QString drop_folder = parse_dnd_paths(folder).value(0);
    const int lines_before = int(log_lines().size());

    drop_on_table({ folder });
    app->_on_drop_files(QStringLiteral("   \n "));
    // Once blanks and quotes are stripped nothing is left of either entry, so there is no file to
    // name and only the general message for an import is logged.
    app->_import_paths_async({ QStringLiteral("  \"\"  "), QStringLiteral("''") });

    const QStringList expected {
        QStringLiteral("拖入文件无效或不存在：") + drop_folder,
        QStringLiteral("拖入内容里没有可读取的表格/文本文件。"),
        QStringLiteral("导入内容里没有可读取的表格/文本文件。"),
    };
    // There is no wait before this: all three calls have to be refused on the spot, without
    // starting the parser.
    EXPECT_EQ(log_lines().mid(lines_before), expected);
    EXPECT_TRUE(app->importer().idle());
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
}

TEST_F(ImportTest, SuffixesQuotesAndRepeatedPaths)
{
    open_window();
    const QString upper = write_file(QStringLiteral("UPPER.TXT"), text_with_links(1, 2));
    const QString doc = write_file(QStringLiteral("notes.docx"), text_with_links(50, 1));
    const QString book = dir.file(QStringLiteral("files/book.xlsx"));
    // The sheet has two columns of addresses. Only the video link may become a task; the article
    // link beside it is kept as that task's source.
    ASSERT_TRUE(write_xlsx(book,
        { { { QStringLiteral("序号"), QStringLiteral("文章链接"), QStringLiteral("视频链接") },
            { QStringLiteral("1"), QStringLiteral("https://news.example/a/1"), link(10) } } }));

    // The same file twice in one drop is read once; quotes around a path are stripped.
    app->_on_drop_files(QStringLiteral("{%1} {%2} {%1} '%3'").arg(upper, doc, book));
    ASSERT_TRUE(wait_until(
        [&] { return import_idle() && log_has(finish_line(QStringLiteral("拖入"), 3, 3)); }));

    EXPECT_TRUE(log_has(QStringLiteral("已跳过不支持的文件：notes.docx")));
    // Four paths were dropped, but the repeated text file counts once and the .docx is skipped,
    // which leaves two.
    EXPECT_TRUE(log_has(start_line(QStringLiteral("拖入"), 2)));
    EXPECT_EQ(urls_in_order(), (QStringList { link(1), link(2), link(10) }));
    EXPECT_EQ(app->book().tasks().at(3)->src_url, QStringLiteral("https://news.example/a/1"));
}

// A file manager's list of dropped files may name one file twice: it is read once and counted
// once, even when duplicate links are allowed and a second reading would add its links again.
TEST_F(ImportTest, AFileListedTwiceInADropOfFilesIsReadOnce)
{
    open_window();
    allow_duplicate_check(*app)->setChecked(true);
    const QString twice = write_file(QStringLiteral("twice.txt"), text_with_links(1, 2));
    const QString once = write_file(QStringLiteral("once.txt"), text_with_links(10, 1));
    // The same file under a different spelling, so comparing the paths as plain text would not
    // find the repeat.
    const QString twice_again = dir.file(QStringLiteral("files/./twice.txt"));
    const int lines_before = int(log_lines().size());

    drop_on_table({ twice, once, twice_again });
    ASSERT_TRUE(wait_until([&] { return import_idle(); }));

    // The start line counts two files for three paths, and the total of 3 is two links from the
    // first file and one from the second.
    const QStringList lines = log_lines().mid(lines_before);
    EXPECT_EQ(lines.value(0), start_line(QStringLiteral("拖入"), 2));
    EXPECT_EQ(lines.count(QStringLiteral("已读取文本：twice.txt（识别到 2 条链接）")), 1);
    EXPECT_TRUE(log_has(finish_line(QStringLiteral("拖入"), 3, 3)));
    EXPECT_EQ(urls_in_order(), (QStringList { link(1), link(2), link(10) }));
}

TEST_F(ImportTest, FileWithoutLinksShowsTheOverallProgress)
{
    open_window();
    // With a task in the list there is progress to show, so the closing status can be told apart
    // from the plain ready text that an import with links leaves.
    ASSERT_TRUE(app->_add_task(link(1)));
    const QString path = write_file(QStringLiteral("empty.txt"), "no links in here\n");

    app->_import_paths_async({ path });
    ASSERT_TRUE(wait_until([&] { return app->importer().idle(); }));
    EXPECT_TRUE(log_has(QStringLiteral("已读取文本：empty.txt（识别到 0 条链接）")));
    EXPECT_TRUE(log_has(QStringLiteral("导入内容里没有可读取的新链接。")));
    // An import that found nothing has its own message and must not log a finish line with zero
    // added.
    EXPECT_FALSE(log_has(finish_line(QStringLiteral("导入"), 0, 1)));
    EXPECT_EQ(app->status_text(), QStringLiteral("进度：0/1"));
}

TEST_F(ImportTest, DuplicatesFollowTheOptionButNeverTheTable)
{
    open_window();
    ASSERT_TRUE(app->_add_task(link(7))); // already in the table: imported again all the same
    const QString path = write_file(
        QStringLiteral("thrice.txt"), (link(7) + u' ' + link(7) + u'\n' + link(7)).toUtf8());

    // The parser thread reads the option when it starts each file.
    allow_duplicate_check(*app)->setChecked(false);
    app->_import_paths_async({ path });
    ASSERT_TRUE(wait_until([&] { return import_idle(); }));
    // The file's three copies shrink to one, yet the copy already in the table does not block it:
    // 1 added, 2 in total.
    EXPECT_TRUE(log_has(finish_line(QStringLiteral("导入"), 1, 2)));

    // Changed only once the first import is idle, so it cannot alter how that file is read.
    allow_duplicate_check(*app)->setChecked(true);
    app->_import_paths_async({ path });
    ASSERT_TRUE(wait_until([&] { return import_idle() && app->book().tasks().size() == 5; }));
    EXPECT_TRUE(log_has(finish_line(QStringLiteral("导入"), 3, 5)));
    // With duplicates allowed all three copies go in. The last is the fifth task with this link:
    // one added by hand, one from the first import and three from this one.
    EXPECT_EQ(app->book().tasks().at(5)->duplicate_index, 5);
}

TEST_F(ImportTest, HundredPairsGoInInBoundedSlices)
{
    open_window();
    QByteArray csv;
    // Each row pairs a video link with an article address, which has to end up as the task's
    // source.
    for (int i = 1; i <= 100; ++i)
        csv += link(i).toUtf8() + ",https://news.example/a/" + QByteArray::number(i) + "\n";
    const QString path = write_file(QStringLiteral("hundred.csv"), csv);

    // Between two turns of the event loop at most one slice runs, and each runs in bulk mode.
    QList<qint64> sizes_between_slices;
    int insertions = 0;
    QTimer sampler;
    // Notes the size of the task list only when it has changed, so each entry after the first
    // stands for one step of growth.
    QObject::connect(&sampler, &QTimer::timeout, app.get(), [&] {
        const qint64 size = qint64(app->book().tasks().size());
        if (sizes_between_slices.isEmpty() || sizes_between_slices.last() != size)
            sizes_between_slices << size;
    });
    QObject::connect(
        task_model(*app), &QAbstractItemModel::rowsInserted, app.get(), [&] { insertions += 1; });
    // A timer with interval zero fires on each turn of the event loop, which lets it look in
    // between the slices.
    sampler.start(0);

    app->_import_paths_async({ path });
    ASSERT_TRUE(wait_until([&] { return import_idle(); }));
    sampler.stop();

    EXPECT_TRUE(log_has(finish_line(QStringLiteral("导入"), 100, 100)));
    // One insertion of rows per slice, not one per link.
    EXPECT_LT(insertions, 100 / 2);
    ASSERT_EQ(sizes_between_slices.last(), 100);
    // One less than the number of samples is the number of steps. At 48 tasks a step, 100 need at
    // least three: 48, 48 and 4.
    EXPECT_GE(sizes_between_slices.size() - 1, 3) << "slices seen: " << sizes_between_slices.size();
    // Neighbouring samples may differ by one slice at most, so a jump above 48 means that too much
    // was written without giving the event loop a turn.
    for (qsizetype i = 1; i < sizes_between_slices.size(); ++i)
        EXPECT_LE(sizes_between_slices[i] - sizes_between_slices[i - 1], 48);
    EXPECT_EQ(app->book().tasks().at(100)->url, link(100));
    EXPECT_EQ(app->book().tasks().at(100)->src_url, QStringLiteral("https://news.example/a/100"));
    EXPECT_EQ(app->status_text(), QStringLiteral("就绪"));
}

TEST_F(ImportTest, ALargeFileArrivesInPartsButCountsAsOneFile)
{
    open_window();
    const QString big = write_file(QStringLiteral("big.txt"), text_with_links(1, 4500));
    const QString small = write_file(QStringLiteral("small.txt"), text_with_links(9001, 2));

    app->_import_paths_async({ big, small });
    // 4500 links from the first file and 2 from the second. The size is checked along with idle,
    // and the time limit is longer because of the amount.
    ASSERT_TRUE(
        wait_until([&] { return import_idle() && app->book().tasks().size() == 4502; }, 20000));

    const QStringList lines = log_lines();
    EXPECT_EQ(lines.count(QStringLiteral("已读取文本：big.txt（识别到 4500 条链接）")), 1);
    // The small file must not overtake the big one, even though it is parsed much sooner.
    EXPECT_LT(lines.indexOf(QStringLiteral("已读取文本：big.txt（识别到 4500 条链接）")),
        lines.indexOf(QStringLiteral("已读取文本：small.txt（识别到 2 条链接）")));
    // One summary for the whole import, with the links of both files added up, however many parts
    // they came in.
    EXPECT_EQ(lines.count(QStringLiteral("解析完成：待写入任务列表 4502 条。")), 1);
    EXPECT_EQ(lines.constLast(), finish_line(QStringLiteral("导入"), 4502, 4502));
    // Ids run on without a gap over the parts and files: 4500 is the last link of the big file and
    // 4501 the first of the small one.
    EXPECT_EQ(app->book().tasks().at(4500)->url, link(4500));
    EXPECT_EQ(app->book().tasks().at(4501)->url, link(9001));
}

TEST_F(ImportTest, OverlappingImportsKeepEveryPairAndTheirOwnCounts)
{
    open_window();
    const QString first = write_file(QStringLiteral("first.txt"), text_with_links(1, 120));
    const QString second = write_file(QStringLiteral("second.txt"), text_with_links(1001, 30));
    const QString third = write_file(QStringLiteral("third.txt"), text_with_links(2001, 5));

    // The first import is still busy when the next two calls come, so those have to queue up and
    // keep their own labels and counts.
    app->_import_paths_async({ first });
    app->_on_drop_files(second);
    app->_import_paths_async({ third, first }); // the first file again, in a later import
    ASSERT_TRUE(
        wait_until([&] { return import_idle() && app->book().tasks().size() == 275; }, 10000));

    const QStringList lines = log_lines();
    auto position = [&](const QString &line) { return lines.indexOf(line); };
    // The totals show the order: 120, then 120 + 30 = 150, then 150 + 5 + 120 = 275. The last
    // import adds 125, as repeats are dropped only within one import and the first file is new to
    // this one.
    const qsizetype first_done = position(finish_line(QStringLiteral("导入"), 120, 120));
    const qsizetype second_start = position(start_line(QStringLiteral("拖入"), 1));
    const qsizetype second_done = position(finish_line(QStringLiteral("拖入"), 30, 150));
    const qsizetype third_start = position(start_line(QStringLiteral("导入"), 2));
    const qsizetype third_done = position(finish_line(QStringLiteral("导入"), 125, 275));
    // indexOf() gives -1 for a line that is missing, which would pass the first "less than" below.
    // Once this position is known to be real, the chain also proves that the other lines exist.
    ASSERT_GE(first_done, 0);
    // Each import has to finish before the next one logs its start, so their slices never mix.
    EXPECT_LT(first_done, second_start);
    EXPECT_LT(second_start, second_done);
    EXPECT_LT(second_done, third_start);
    EXPECT_LT(third_start, third_done);
    EXPECT_TRUE(
        lines.contains(QStringLiteral("拖入文件 1 个已排队，将在当前导入或列表刷新完成后开始。")));

    // Rebuilt file by file in the order of the calls, with the third file before the repeated
    // first one as they were listed.
    QStringList expected;
    for (int i = 1; i <= 120; ++i)
        expected << link(i);
    for (int i = 1001; i <= 1030; ++i)
        expected << link(i);
    for (int i = 2001; i <= 2005; ++i)
        expected << link(i);
    for (int i = 1; i <= 120; ++i)
        expected << link(i);
    EXPECT_EQ(urls_in_order(), expected);
    EXPECT_EQ(task_model(*app)->rowCount(), 275);
}

TEST_F(ImportTest, ImportDuringTheRestoreComesAfterTheRestoredRows)
{
    // 400 unfinished tasks in the task list file: their rows are built in slices at start-up.
    QDir().mkpath(state_dir());
    Json saved = Json::array();
    for (int i = 1; i <= 400; ++i) {
        DownloadTask task(i, link(i));
        saved.push_back(task.to_persist_dict());
    }
    // Written before the window opens, since that is when the file is read. The 401 is the next
    // free id, after the 400 tasks saved here.
    TaskStateManager(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json")))
        .save(401, saved);
    open_window();
    // Makes sure the restore is really still under way; if it had finished already, the drop below
    // would overlap with nothing.
    ASSERT_FALSE(app->importer().idle());
    ASSERT_LT(task_model(*app)->rowCount(), 400);

    const QString path = write_file(QStringLiteral("more.txt"), text_with_links(5001, 60));
    app->_on_drop_files(path);
    // 400 restored tasks and 60 new ones.
    ASSERT_TRUE(
        wait_until([&] { return import_idle() && app->book().tasks().size() == 460; }, 10000));
    ASSERT_TRUE(wait_until([&] { return log_has(finish_line(QStringLiteral("拖入"), 60, 460)); }));

    ASSERT_EQ(task_model(*app)->rowCount(), 460);
    // Row 0 must show id 1 and so on up to id 460. An import that slipped in between two slices of
    // the restore would break this sequence.
    for (int row = 0; row < 460; ++row)
        ASSERT_EQ(task_model(*app)->row_id(row), QString::number(row + 1)) << "row " << row;
    EXPECT_EQ(app->book().tasks().at(401)->url, link(5001));
    // The restore's own closing line comes before the import starts.
    const QStringList lines = log_lines();
    // The restore closes with the import label as well, with 0 links added and 400 in the list.
    EXPECT_LT(lines.indexOf(finish_line(QStringLiteral("导入"), 0, 400)),
        lines.indexOf(start_line(QStringLiteral("拖入"), 1)));
}

// A sheet's name and folder columns reach the tasks, their rows and the task list file; typed
// links have neither, and a results sheet leaves out the rows that are done.
TEST_F(ImportTest, SheetNamesAndFoldersReachTheTasks)
{
    open_window();
    const QString path = dir.file(QStringLiteral("files/list.xlsx"));
    // Called only to create the folder, which has to exist before the sheet is written into it.
    files_dir();
    ASSERT_TRUE(write_xlsx(path,
        { { { QStringLiteral("视频链接"), QStringLiteral("文件名"), QStringLiteral("分类"),
                QStringLiteral("状态") },
            { link(1), QStringLiteral("第一集"), QStringLiteral("动画/日本"), QString() },
            { link(2), QString(), QString(), QStringLiteral("失败") },
            { link(3), QStringLiteral("第三集"), QString(), QStringLiteral("已完成") } } }));
    app->_on_drop_files(path);
    // Three rows but two tasks: the row marked as failed is taken in again, while the one marked
    // as done is left out.
    ASSERT_TRUE(wait_until([&] { return import_idle() && app->book().size() == 2; }));
    ASSERT_TRUE(app->_add_task(link(4)));
    EXPECT_TRUE(log_has(QStringLiteral("已跳过表中已完成的 1 行。")));

    // Ids follow the rows taken in, so 1 and 2 come from the sheet and the typed link, added after
    // the import, gets 3.
    const TaskBook &book = app->book();
    EXPECT_EQ(book.find(1)->naming,
        (TaskNaming { QStringLiteral("第一集"), QStringLiteral("动画/日本") }));
    EXPECT_TRUE(book.find(2)->naming.empty());
    EXPECT_TRUE(book.find(3)->naming.empty()); // typed
    const TaskTableModel *model = task_model(*app);
    ASSERT_EQ(model->rowCount(), 3);
    const auto title_shown
        = [&](int row) { return model->index(row, TaskTableModel::Title).data().toString(); };
    // The name from the sheet stands in the title column before anything has been downloaded; a
    // task without one shows an empty title.
    EXPECT_EQ(title_shown(0), QStringLiteral("第一集"));
    EXPECT_EQ(title_shown(1), QString());
    const QString tooltip = model->index(0, TaskTableModel::Src).data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tooltip.contains(QStringLiteral("名称：第一集"))) << tooltip.toStdString();
    EXPECT_TRUE(tooltip.contains(QStringLiteral("文件夹：动画/日本"))) << tooltip.toStdString();
    EXPECT_FALSE(model->index(1, TaskTableModel::Src)
                     .data(Qt::ToolTipRole)
                     .toString()
                     .contains(QStringLiteral("名称")));

    app->_save_tasks_state(true);
    // The file is written in the background, so loading it without this wait could read an older
    // state.
    app->saver().wait_written();
    const Json saved
        = TaskStateManager(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"))).load();
    ASSERT_EQ(saved["tasks"].size(), 3u);
    EXPECT_EQ(saved["tasks"][0]["name"], "第一集");
    EXPECT_EQ(saved["tasks"][0]["folder"], "动画/日本");
    // A task without a name or folder has no such key in the file at all, not a key with an empty
    // text.
    EXPECT_FALSE(saved["tasks"][1].contains("name"));
    EXPECT_FALSE(saved["tasks"][2].contains("folder"));
}

// A quality column's choices reach the tasks and the task list file; rows whose quality cannot be
// read stay on the options, and the import's summary says how many there were.
TEST_F(ImportTest, SheetQualitiesReachTheTasksAndUnreadableOnesAreCounted)
{
    open_window();
    const QString book = dir.file(QStringLiteral("files/list.xlsx"));
    files_dir();
    ASSERT_TRUE(write_xlsx(book,
        { { { QStringLiteral("视频链接"), QStringLiteral("画质") },
            { link(1), QStringLiteral("1080P") }, { link(2), QStringLiteral("超清") } } }));
    // As Excel saves "CSV (逗号分隔)" on a Chinese Windows: GBK. 链接,清晰度 / 仅音频 / 蓝光
    const QString csv = write_file(QStringLiteral("list.csv"),
        "\xc1\xb4\xbd\xd3,\xc7\xe5\xce\xfa\xb6\xc8\r\n" + link(3).toUtf8()
            + ",\xbd\xf6\xd2\xf4\xc6\xb5\r\n" + link(4).toUtf8() + ",\xc0\xb6\xb9\xe2\r\n");
    app->_on_drop_files(QStringLiteral("{%1} {%2}").arg(book, csv));
    ASSERT_TRUE(wait_until(
        [&] { return import_idle() && log_has(finish_line(QStringLiteral("拖入"), 4, 4)); }));
    const QStringList lines = log_lines();
    // The notice stands directly below the finish line and counts over the whole import: one
    // unreadable quality in the sheet and one in the CSV file make 2.
    EXPECT_EQ(lines.indexOf(QStringLiteral("有 2 行的画质无法识别，已使用默认设置。")),
        lines.indexOf(finish_line(QStringLiteral("拖入"), 4, 4)) + 1);

    const TaskBook &tasks = app->book();
    // The sheet gives tasks 1 and 2, the CSV file 3 and 4. The capital P of "1080P" is read and
    // stored in lower case.
    EXPECT_EQ(tasks.find(1)->naming.quality, QualityChoice::cap(QStringLiteral("1080p")));
    // An unreadable quality keeps its row: the link is imported with a default choice, which
    // leaves it to the options.
    EXPECT_EQ(tasks.find(2)->naming.quality, QualityChoice {});
    EXPECT_EQ(tasks.find(3)->naming.quality, QualityChoice::audio());
    EXPECT_EQ(tasks.find(4)->naming.quality, QualityChoice {});

    app->_save_tasks_state(true);
    app->saver().wait_written();
    const Json saved
        = TaskStateManager(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"))).load();
    ASSERT_EQ(saved["tasks"].size(), 4u);
    EXPECT_EQ(saved["tasks"][0]["quality"], "1080p");
    // A default choice is not written out, so the saved task has no quality key.
    EXPECT_FALSE(saved["tasks"][1].contains("quality"));
    EXPECT_EQ(saved["tasks"][2]["quality"], "audio");
}

TEST_F(ImportTest, FileDialogOffersTheFourFiltersAndCancelDoesNothing)
{
    open_window();
    const QString path = write_file(QStringLiteral("two.txt"), text_with_links(1, 2));
    // The scripted dialog answers in this order: an empty path, which is what cancelling gives,
    // and then the real file.
    dialogs->file_answers = { QString(), path };

    app->on_import_file();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("选择表格/文本文件"));
    EXPECT_EQ(dialogs->last_filters,
        (QStringList { QStringLiteral("Excel 表格 (*.xlsx)"), QStringLiteral("CSV 文件 (*.csv)"),
            QStringLiteral("文本文件 (*.txt)"), QStringLiteral("所有文件 (*.*)") }));
    // Looked at right after the cancel, without a wait, so no import may even have been scheduled.
    EXPECT_TRUE(app->importer().idle());

    app->on_import_file();
    ASSERT_TRUE(wait_until([&] { return import_idle() && app->book().tasks().size() == 2; }));
    EXPECT_TRUE(log_has(finish_line(QStringLiteral("导入"), 2, 2)));
}

} // namespace

} // namespace zorvell

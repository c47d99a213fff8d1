// A team's sheet end to end, with the real yt-dlp and ffmpeg against media served on 127.0.0.1:
// its name and folder columns name the files and place them.
#include "../app/window_fixture.h"
#include "qstring_printer.h"

#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "media_fixtures.h"
#include "spreadsheet_reader.h"
#include "xlsx_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

namespace zorvell {

namespace {

// One clip is served under nine paths that all end in clip.mp4, so differing file names in the
// output come from the sheet and not from the links. The tests import a workbook or type links,
// run the queue and compare the files with the bytes served.
class SheetRoundTrip : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
        clip = fixture_mp4(2);
        ASSERT_FALSE(clip.isEmpty());
        served = TempDir::read(clip);
        for (int i = 1; i <= 9; ++i)
            server.serve_file("/v" + QByteArray::number(i) + "/clip.mp4", clip, "video/mp4");
        out = dir.file(QStringLiteral("videos"));
    }

    QString link(int i) const { return server.url("/v" + QByteArray::number(i) + "/clip.mp4"); }

    // Imports the workbook, downloads everything in it and waits for the run's end.
    void import_and_run(const QString &workbook, qint64 expected_tasks)
    {
        ZorvellApp &w = *app;
        w._import_paths_async({ workbook });
        // Both conditions are needed: the importer may be idle before it has begun, and the tasks
        // may be in the book before it has finished.
        ASSERT_TRUE(wait_until(
            [&] { return w.importer().idle() && w.book().size() == expected_tasks; }, 20000))
            << log_lines().join(u'\n').toStdString();
        w.on_start();
        ASSERT_TRUE(wait_until([&] { return w._is_running(); }, 60000));
        ASSERT_TRUE(wait_until([&] { return !w._is_running(); }, 300000))
            << log_lines().join(u'\n').toStdString();
    }

    // Every file below the output folder, relative to it, but the engine's work folders.
    QStringList files_in_output() const
    {
        QStringList files;
        QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(out).relativeFilePath(it.next());
            // The path is relative to the output folder, so this leaves out only work folders that
            // lie directly in it.
            if (!path.startsWith(QStringLiteral(".zorvell-")))
                files << path;
        }
        // Directory order is not defined; sorting lets the list be compared with a sorted expected
        // one.
        files.sort();
        return files;
    }

    LoopbackHttpServer server;
    QString clip;
    QByteArray served;
    QString out;
};

TEST_F(SheetRoundTrip, NameAndFolderColumnsNameAndPlaceTheFiles)
{
    // Each of these characters takes 3 bytes in UTF-8, so the name is 900 bytes long. Beside
    // ".mp4" at most 83 of them fit into 255 bytes: 83 * 3 + 4 = 253.
    const QString long_name = QString(300, u'名');
    const QString workbook = dir.file(QStringLiteral("list.xlsx"));
    // After the header, the rows try a name used twice in one folder, a name and a folder that
    // climb out with "..", a reserved name in an absolute folder, a name that is too long, and a
    // row without a name. Task ids follow the row order, from 1 to 6.
    ASSERT_TRUE(write_xlsx(workbook,
        { { { QStringLiteral("视频链接"), QStringLiteral("文件名"), QStringLiteral("分类") },
            { link(1), QStringLiteral("第一集"), QStringLiteral("动画/日本") },
            { link(2), QStringLiteral("第一集"), QStringLiteral("动画/日本") }, // the same name
            { link(3), QStringLiteral("../x"), QStringLiteral("../../逃出") },
            { link(4), QStringLiteral("CON"), QStringLiteral("/abs") },
            { link(5), long_name, QString() }, { link(6), QString(), QStringLiteral("无名") } } }));
    open_window();
    output_entry(*app)->setText(out);
    import_and_run(workbook, 6);

    const TaskBook &book = app->book();
    for (qint64 id = 1; id <= 6; ++id) {
        const DownloadTask &task = *book.find(id);
        EXPECT_EQ(task.status, TaskStatus::Done) << id << " " << task.error.toStdString();
        EXPECT_EQ(TempDir::read(task.filename()), served) << task.filename().toStdString();
        // The slash keeps a sibling such as "videos2" from passing as the output folder.
        EXPECT_TRUE(QFileInfo(task.filename()).absoluteFilePath().startsWith(out + u'/'));
    }
    // Linux takes 255 bytes per name: the long name is cut to fit with its extension.
    const QString cut_name = QFileInfo(book.find(5)->filename()).fileName();
    EXPECT_TRUE(cut_name.endsWith(QStringLiteral(".mp4")));
    // Without the four characters of ".mp4" the rest must be a beginning of the long name: it is
    // shortened at its end, between whole characters, with nothing added.
    EXPECT_TRUE(long_name.startsWith(cut_name.chopped(4)));
    EXPECT_LE(QFile::encodeName(cut_name).size(), 255);
#ifdef Q_OS_WIN
    // CON is a device name on Windows and cannot be used for a file there, so it gets an
    // underscore; elsewhere it stays.
    const QString con = QStringLiteral("abs/_CON.mp4");
#else
    const QString con = QStringLiteral("abs/CON.mp4");
#endif
    // "../../逃出" is reduced to "逃出" and "../x" to "_x", while "/abs" becomes a folder below the
    // output. The second 第一集 gets "_1", an empty name falls back to "clip", and an empty folder
    // puts the file at the top.
    QStringList expected { QStringLiteral("逃出/_x.mp4"), con,
        QStringLiteral("动画/日本/第一集.mp4"), QStringLiteral("动画/日本/第一集_1.mp4"),
        QStringLiteral("无名/clip.mp4"), cut_name };
    expected.sort();
    EXPECT_EQ(files_in_output(), expected);
}

// The results workbook holds every task's status, file and size; read again, it gives the rows
// that are not done, with their names and folders, and nothing else.
TEST_F(SheetRoundTrip, TheResultsWorkbookGoesRoundUntilEveryRowIsDone)
{
    const QString workbook = dir.file(QStringLiteral("list.xlsx"));
    // The server has no such path, so this row is the one that fails.
    const QString missing = server.url("/gone/clip.mp4");
    ASSERT_TRUE(write_xlsx(workbook,
        { { { QStringLiteral("视频链接"), QStringLiteral("文件名"), QStringLiteral("分类") },
            { link(1), QStringLiteral("一"), QStringLiteral("甲") },
            { missing, QStringLiteral("二"), QStringLiteral("乙") },
            { link(3), QString(), QString() } } }));
    open_window();
    output_entry(*app)->setText(out);
    // No retries, so the missing link ends as failed after one attempt.
    retry_spin(*app)->setValue(0);
    import_and_run(workbook, 3);
    ASSERT_EQ(app->book().find(2)->status, TaskStatus::Failed);

    const QString results = dir.file(QStringLiteral("results.xlsx"));
    // The answer must be there before the export asks for a file name.
    dialogs->file_answers = { results };
    app->on_export_results();
    // The export goes on after the call returns; its log line tells that the workbook is ready to
    // be read.
    ASSERT_TRUE(wait_until(
        [&] { return log_lines().contains(QStringLiteral("已导出 3 条结果到：") + results); }));
    // Read with openpyxl, a library independent of the program, so the check does not rest on the
    // program's own reader.
    const auto sheet = read_xlsx_with_openpyxl(results);
    ASSERT_TRUE(sheet) << "python3 with openpyxl is needed (scripts/setup.sh)";
    // One header row and three tasks, so the row at index id belongs to the task with that id.
    ASSERT_EQ(sheet->size(), 4u);
    // An empty or numeric cell gives an empty string instead of an exception.
    const auto text = [](const nlohmann::json &v) {
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
    };
    const QString statuses[] = { STATUS_DONE, STATUS_FAILED, STATUS_DONE };
    for (qint64 id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const nlohmann::json &row = (*sheet)[size_t(id)];
        const DownloadTask &task = *app->book().find(id);
        // Columns count from 0: the id is in 0, the name and folder from the sheet in 3 and 4, the
        // status in 5, the file, size and title in 7 to 9, and the error in 12.
        EXPECT_EQ(row[0], id);
        EXPECT_EQ(text(row[5]), statuses[id - 1]);
        if (task.status == TaskStatus::Done) {
            EXPECT_EQ(text(row[7]), task.filename());
            EXPECT_EQ(row[8], served.size());
            EXPECT_EQ(text(row[9]), task.title());
        } else {
            EXPECT_TRUE(row[7].is_null());
            EXPECT_EQ(text(row[12]), task.error);
        }
    }
    EXPECT_EQ(text((*sheet)[1][3]), QStringLiteral("一"));
    EXPECT_EQ(text((*sheet)[1][4]), QStringLiteral("甲"));

    // Emptying the list first means that the single row taken back in becomes task 1.
    app->on_clear_list();
    app->_import_paths_async({ results });
    ASSERT_TRUE(wait_until([&] { return app->importer().idle() && app->book().size() == 1; }));
    EXPECT_TRUE(log_lines().contains(QStringLiteral("已跳过表中已完成的 2 行。")));
    const DownloadTask &again = *app->book().find(1);
    EXPECT_EQ(again.url, missing);
    EXPECT_TRUE(again.src_url.isEmpty());
    // The failed row keeps its name and folder through the export and the second import, so a new
    // attempt would be placed as the first was meant to be.
    EXPECT_EQ(again.naming, (TaskNaming { QStringLiteral("二"), QStringLiteral("乙") }));
}

// With "跳过已下载过的视频", a video downloaded before (through any of its links, in an earlier
// session) is not fetched again while its file is there; a deleted file is downloaded again.
TEST_F(SheetRoundTrip, VideosDownloadedBeforeAreNotFetchedAgain)
{
    for (const QByteArray page : { "p1", "p2" }) {
        // The handler runs long after this pass of the loop, so it holds its own copy of page.
        server.route("/" + page + ".html", [page](const LoopbackHttpServer::Request &) {
            LoopbackHttpServer::Response r;
            r.add_header("Content-Type", "text/html; charset=utf-8");
            r.body = "<!DOCTYPE html><html><head><title>Page " + page
                + "</title></head><body><video src=\"/media/" + page
                + ".mp4\"></video></body></html>";
            return r;
        });
        server.serve_file("/media/" + page + ".mp4", clip, "video/mp4");
    }
    // Only media requests count as fetching. A page may be read again, since that can be needed to
    // learn which video a link leads to.
    const auto media_requests = [&] {
        int count = 0;
        for (const LoopbackHttpServer::Request &request : server.requests())
            count += request.path.startsWith("/media/") ? 1 : 0;
        return count;
    };
    // Each call is one session: a new window, the same output folder and the skip option switched
    // on. A failed ASSERT leaves only the lambda.
    const auto run_links = [&](const QStringList &links) {
        open_window();
        output_entry(*app)->setText(out);
        skip_downloaded_check(*app)->setChecked(true);
        url_entry(*app)->setText(links.join(u' '));
        app->on_add_urls();
        app->on_start();
        ASSERT_TRUE(wait_until([&] { return app->_is_running(); }, 60000));
        ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }, 300000))
            << log_lines().join(u'\n').toStdString();
    };
    const QString p1 = server.url("/p1.html"), p2 = server.url("/p2.html");

    run_links({ p1, p2 });
    const QString file1 = app->book().find(1)->filename();
    const QString file2 = app->book().find(2)->filename();
    for (const QString &file : { file1, file2 })
        EXPECT_EQ(TempDir::read(file), served) << file.toStdString();
    // Kept as a measured number, because yt-dlp may ask for a file more than once; only the lower
    // limit of one request per video is certain.
    const int fetched = media_requests();
    EXPECT_GE(fetched, 2);

    // The next session, the same videos, one of them through another link.
    app.reset();
    // The added query makes the second link a new one, so it can be recognised only by the video
    // it leads to.
    run_links({ p1, p2 + QStringLiteral("?from=sheet") });
    EXPECT_EQ(media_requests(), fetched) << log_lines().join(u'\n').toStdString();
    const QString files[] = { file1, file2 };
    for (qint64 id = 1; id <= 2; ++id) {
        SCOPED_TRACE(id);
        const DownloadTask &task = *app->book().find(id);
        EXPECT_EQ(task.status, TaskStatus::Done);
        // The task points to the file from the first session, not to a second copy.
        EXPECT_EQ(task.filename(), files[id - 1]);
        // The row is looked up by id, since the place of a task in the table need not follow its
        // id.
        const int row = task_model(*app)->row_of(id);
        EXPECT_EQ(task_model(*app)->index(row, TaskTableModel::Reason).data().toString(),
            QStringLiteral("此前已下载"));
    }

    // A file that is gone is downloaded again.
    ASSERT_TRUE(QFile::remove(file2));
    app.reset();
    // Ids start from 1 again in this session, so task 1 is now the second video, whose file was
    // removed.
    run_links({ p2 });
    EXPECT_GT(media_requests(), fetched);
    const DownloadTask &again = *app->book().find(1);
    EXPECT_EQ(again.status, TaskStatus::Done);
    EXPECT_TRUE(again.error.isEmpty());
    EXPECT_EQ(TempDir::read(again.filename()), served);
}

} // namespace

} // namespace zorvell

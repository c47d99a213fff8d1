// The window end to end: typed links, "开始下载", the real yt-dlp and ffmpeg against pages and
// media served on 127.0.0.1, and the run ending by itself.
#include "../app/window_fixture.h"
#include "qstring_printer.h"

#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "media_fixtures.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>

#include <atomic>

namespace zorvell {

namespace {

class WindowDownloadTest : public WindowTest
{
};

// Drives the window only through its entry fields and slots, then checks the same run from four
// sides: the task book, the table model, the log and the files on disk. Asserts guard each stage
// on which the following ones depend.
TEST_F(WindowDownloadTest, TypedLinksDownloadIntoTheOutputFolderAndTheRunEndsByItself)
{
    ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
    const QString clip = fixture_mp4(2);
    ASSERT_FALSE(clip.isEmpty());

    LoopbackHttpServer server;
    server.serve_file("/clip.mp4", clip, "video/mp4");
    server.route(
        "/a.html", [](const LoopbackHttpServer::Request &) { return video_page("Clip A"); });
    server.route(
        "/b.html", [](const LoopbackHttpServer::Request &) { return video_page("Clip B"); });
    const QString a = server.url("/a.html");
    const QString b = server.url("/b.html");

    ZorvellApp &w = open_window(); // the real media engine
    const QString out = dir.file(QStringLiteral("videos"));
    output_entry(w)->setText(out);
    // Has to be ticked before on_add_urls, since one of the three links is a repeat and all three
    // are expected in the book.
    allow_duplicate_check(w)->setChecked(true);
    // Two workers for three tasks, so one task has to wait for a free worker. The start line in
    // the log repeats both numbers.
    conc_spin(w)->setValue(2);

    // The same page twice: the second copy gets a numbered file name.
    url_entry(w)->setText(a + QStringLiteral("  ") + b + QStringLiteral("\n") + a);
    w.on_add_urls();
    // The links were parted by two spaces in one place and a line break in the other, and must
    // still count as three.
    ASSERT_EQ(w.book().tasks().size(), 3u);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已添加 3 条链接。"));
    EXPECT_TRUE(url_entry(w)->text().isEmpty());

    w.on_start();
    // The run begins once yt-dlp has told its version, which is asked off the GUI thread.
    ASSERT_TRUE(wait_until([&] { return w._is_running(); }, 60000));
    // The start line must still be the newest entry when the run is first seen to be on.
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("开始下载：并发=2，入队=3，跳过不支持=0。"));
    ASSERT_TRUE(wait_until([&] { return !w._is_running(); }, 180000))
        << log_lines().join(u'\n').toStdString();

    // Ids start at 1 in the order the links were typed, so task 3 reads titles[2], which is "Clip
    // A" again.
    const QString titles[]
        = { QStringLiteral("Clip A"), QStringLiteral("Clip B"), QStringLiteral("Clip A") };
    for (qint64 id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const DownloadTask &task = *w.book().tasks().at(id);
        EXPECT_EQ(task.status, TaskStatus::Done) << task.error.toStdString();
        // yt-dlp numbers the media it finds in a page: "Clip A (1)".
        EXPECT_TRUE(task.title().startsWith(titles[id - 1])) << task.title().toStdString();
        // The row is looked up by id, so the checks do not depend on the order of the table.
        const int row = task_model(w)->row_of(id);
        const auto cell = [&](int column) {
            return task_model(w)
                ->data(task_model(w)->index(row, column), Qt::DisplayRole)
                .toString();
        };
        EXPECT_EQ(cell(TaskTableModel::Status), STATUS_DONE);
        EXPECT_EQ(cell(TaskTableModel::Progress), QStringLiteral("100%"));
        EXPECT_EQ(cell(TaskTableModel::Title), task.title());
        EXPECT_TRUE(log_lines().contains(QStringLiteral("任务#%1 已完成。").arg(id)));
    }

    // Sorted by name, '.' comes before '_', so the plain copy of Clip A precedes its "_2" twin and
    // Clip B comes last.
    const QStringList files = QDir(out).entryList(QDir::Files, QDir::Name);
    const QString title_a = w.book().tasks().at(1)->title();
    const QString title_b = w.book().tasks().at(2)->title();
    // The number goes into the file name alone: both copies of the page keep the same title.
    EXPECT_EQ(w.book().tasks().at(3)->title(), title_a);
    EXPECT_EQ(files,
        (QStringList { title_a + QStringLiteral(".mp4"), title_a + QStringLiteral("_2.mp4"),
            title_b + QStringLiteral(".mp4") }));
    // Byte equality shows that each file is complete and was not re-encoded on its way.
    const QByteArray media = TempDir::read(clip);
    for (const QString &name : files)
        EXPECT_EQ(TempDir::read(QDir(out).filePath(name)), media) << name.toStdString();
    EXPECT_EQ(
        w.book().tasks().at(2)->filename(), QDir(out).filePath(title_b + QStringLiteral(".mp4")));

    // Once the run has ended, the window is back to its idle texts and no id is left in the queue,
    // while the overall bar stays at 100.
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("队列已处理完成。"));
    EXPECT_EQ(w.status_text(), QStringLiteral("就绪"));
    EXPECT_EQ(overall(w)->value(), 100);
    EXPECT_EQ(w.runtime_summary_text(), QStringLiteral("任务数：0，速度：0 B/秒"));
    EXPECT_TRUE(w.run_control().enqueued_ids().isEmpty());
}

TEST_F(WindowDownloadTest, RetriedCancelledTaskContinuesItsPartialFile)
{
    ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
    const QString clip = fixture_mp4(6, QStringLiteral("320x240"));
    ASSERT_FALSE(clip.isEmpty());
    const qint64 clip_size = QFileInfo(clip).size();

    // The media trickles in until the retry, so the stop finds the download half done.
    LoopbackHttpServer server;
    // A tenth of the clip per second makes the transfer last about ten seconds, with a floor for
    // small clips: 100000 bytes go at 10000 a second, 10000 bytes at 2048. It is atomic because
    // the server's handler reads it while the test body changes it.
    std::atomic<qint64> throttle { std::max<qint64>(clip_size / 10, 2048) };
    server.route("/clip.mp4", [&](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.file_path = clip;
        r.bytes_per_second = throttle.load();
        r.add_header("Content-Type", "video/mp4");
        return r;
    });
    server.route(
        "/a.html", [](const LoopbackHttpServer::Request &) { return video_page("Clip A"); });

    ZorvellApp &w = open_window(); // the real media engine
    const QString out = dir.file(QStringLiteral("videos"));
    output_entry(w)->setText(out);
    url_entry(w)->setText(server.url("/a.html"));
    w.on_add_urls();
    w.on_start();
    // Waiting for progress beyond "0%" makes sure that some media has arrived. A stop before that
    // could leave nothing to continue, and the check on the resume offset would fail.
    ASSERT_TRUE(wait_until(
        [&] {
            const DownloadTask &task = *w.book().tasks().at(1);
            return task.status == TaskStatus::Downloading
                && task.progress() != QStringLiteral("0%");
        },
        120000))
        << log_lines().join(u'\n').toStdString();
    w.on_stop();
    // The task has to have ended as Cancelled before the retry, which is expected to requeue
    // exactly one task.
    ASSERT_TRUE(
        wait_until([&] { return w.book().tasks().at(1)->status == TaskStatus::Cancelled; }, 60000));
    // Taken after the first attempt has ended, so requests from this index on belong to the retry.
    const qsizetype requests_before_retry = server.requests().size();

    // Zero lifts the limit for media requests answered from here on, so the second attempt is
    // quick.
    throttle = 0;
    w.on_retry_failed();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已重新排队 1 个任务。"));
    EXPECT_EQ(w.book().tasks().at(1)->status, TaskStatus::Waiting);
    w.on_start();
    ASSERT_TRUE(wait_until([&] { return !w._is_running(); }, 120000))
        << log_lines().join(u'\n').toStdString();
    const DownloadTask &task = *w.book().tasks().at(1);
    ASSERT_EQ(task.status, TaskStatus::Done) << task.error.toStdString();
    // The kept bytes and the newly fetched ones must join without a gap or an overlap.
    EXPECT_EQ(TempDir::read(task.filename()), TempDir::read(clip));
    EXPECT_TRUE(log_lines().contains(
        QStringLiteral("本次任务结束：完成 1，失败 0，不支持 0，跳过 0，已取消 0。")));

    // The second attempt asked only for the bytes the first one had not got.
    qint64 resumed_from = 0;
    const QList<LoopbackHttpServer::Request> requests = server.requests();
    // A header "bytes=12345-" loses its first six characters, is split at the dash and gives
    // 12345. The highest offset counts; if no request carried a range, resumed_from stays 0 and
    // the first check below fails.
    for (qsizetype i = requests_before_retry; i < requests.size(); ++i) {
        const QByteArray range = requests[i].headers.value("range");
        if (requests[i].path == "/clip.mp4" && range.startsWith("bytes="))
            resumed_from
                = std::max(resumed_from, range.mid(6).split('-').constFirst().toLongLong());
    }
    EXPECT_GT(resumed_from, 0);
    // An offset equal to the clip's size would mean that the first attempt had already fetched
    // everything.
    EXPECT_LT(resumed_from, clip_size);
}

} // namespace

} // namespace zorvell

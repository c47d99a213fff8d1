/*
 * Drives downloads from the link to the finished file and checks both the reports and what lies on
 * disk. The fixture sets up the routes, then the engine and its config; a test may replace the
 * config, makes tasks and enqueues them, and the engine's reports travel over a shared queue to a
 * sink that the tests read by task id. expect_completed holds what successful downloads have in
 * common. Tests that call a media engine directly first drop the fixture's engine, so the child
 * process groups they look at belong to the engine under test.
 */
#include "engine/child_reaper.h"
#include "engine/download_engine.h"
#include "engine/media_facts.h"
#include "engine/resident_engine.h"
#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "loopback_proxy.h"
#include "media_fixtures.h"
#include "process_groups.h"
#include "temp_dir.h"
#include "ui_message_sink.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;

// The real yt-dlp and ffmpeg against media served on 127.0.0.1.

namespace {

// These are compared as whole reports, so a field left out here must be absent from the actual
// report too. DONE names no media facts: a comparison has to clear them from the report or fill
// them in first.
const TaskReport START { .status = TaskStatus::Downloading, .progress = u"0%"_s };
const TaskReport DONE { .status = TaskStatus::Done, .progress = u"100%"_s };
const TaskReport CANCELLED { .status = TaskStatus::Cancelled, .failure = FailureKind::Cancelled };

// The charset matters for the page whose title is not ASCII.
Server::Response html(const QByteArray &body)
{
    Server::Response r;
    r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "text/html; charset=utf-8"));
    r.body = body;
    return r;
}

// Title and body go in as they stand, so a caller has to escape markup in a title itself, as the
// page with the awkward title does.
QByteArray page(const QByteArray &title, const QByteArray &body)
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title
        + "</title></head><body>" + body + "</body></html>";
}

// Every test runs with one yt-dlp process per task and with a resident yt-dlp per worker.
enum class EngineMode { OneShot, Resident };

// Picks what the pool's workers use; media_engine further down makes the same choice for tests
// that work without a pool.
MediaEngineFactory factory_for(EngineMode mode)
{
    return mode == EngineMode::Resident ? resident_engine_factory() : ytdlp_engine_factory();
}

class YtDlpEndToEnd : public ::testing::TestWithParam<EngineMode>
{
protected:
    // The clips are made once for the whole suite and are static, which also lets the handler of
    // the slow route read long_clip without a capture. Whether they could be made is checked in
    // SetUp, before each test.
    static void SetUpTestSuite()
    {
        clip = fixture_mp4(2);
        long_clip = fixture_mp4(8, u"160x120"_s);
    }

    void SetUp() override
    {
        ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
        ASSERT_FALSE(clip.isEmpty());
        ASSERT_FALSE(long_clip.isEmpty());

        server.serve_file("/clip.mp4", clip, "video/mp4");
        server.route("/slow.mp4", [](const Server::Request &) {
            Server::Response r;
            r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "video/mp4"));
            r.file_path = long_clip;
            // Slow enough that a stop or a throwing callback arrives while the transfer is still
            // going on.
            r.bytes_per_second = 16000;
            return r;
        });
        server.route("/page.html", [](const Server::Request &) {
            return html(page("Video page", "<video src=\"/clip.mp4\"></video>"));
        });
        // "PT20M" is the ISO 8601 form of 20 minutes: the skip message shows it as 20.0 and a
        // probe returns it as 1200 seconds.
        server.route("/long.html", [this](const Server::Request &) {
            return html(page("Long page",
                "<script type=\"application/ld+json\">{\"@context\": "
                "\"https://schema.org\", \"@type\": \"VideoObject\", \"name\": "
                "\"Long one\", \"duration\": \"PT20M\", \"contentUrl\": \""
                    + server.url("/clip.mp4").toUtf8() + "\"}</script>"));
        });
        // The page names the codecs and size of its media, so the engine can tell them.
        server.route("/described.html", [](const Server::Request &) {
            return html(page("Described",
                "<video><source src=\"/clip.mp4\" width=\"64\" height=\"48\" "
                "type='video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\"'></video>"));
        });
        server.route("/nothing.html", [](const Server::Request &) {
            return html(page("Just text", "<p>No video here.</p>"));
        });
        // A landing page whose only media address sits in script data with escaped slashes:
        // yt-dlp finds nothing, the page scraper does.
        server.route("/landing", [this](const Server::Request &) {
            // Escapes slashes as script data often does: /clip.mp4 becomes \/clip.mp4, which has
            // to be undone before the address can be used.
            const QByteArray media = server.url("/clip.mp4").toUtf8().replace("/", "\\/");
            return html(page("Landing clip - 百度视频",
                "<script>window.__data={\"video\":{\"src\":\"" + media + "\"}};</script>"));
        });
        // Once its entities are decoded, the title holds the nine characters that Windows forbids
        // in file names, a field in yt-dlp's output template syntax and a line break.
        server.route("/weird.html", [](const Server::Request &) {
            return html(page("A/B\\C:D*E?F&quot;G&lt;H&gt;I|J 100% %(id)s\nline2",
                "<video src=\"/clip.mp4\"></video>"));
        });
        // The character takes three bytes in UTF-8, so the title is 600 bytes long, well beyond
        // the 255 that common Linux file systems allow for a name. The file can exist only under a
        // shortened name.
        server.route("/cjk.html", [](const Server::Request &) {
            return html(
                page(QString(200, QChar(0x89C6)).toUtf8(), "<video src=\"/clip.mp4\"></video>"));
        });

        // Created last, once the routes stand. If an assert above ends SetUp early, the engine
        // stays null.
        engine = std::make_unique<DownloadEngine>(queue, factory_for(GetParam()));
        set_snapshot({});
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, and some tests reset the engine themselves.
        if (!engine)
            return;
        engine->stop();
        // The output folder is declared after the engine and so is destroyed before it. Waiting
        // for the workers keeps them from writing into a folder that is going away.
        EXPECT_TRUE(wait_until([&] { return engine->live_workers() == 0; }, 15000));
    }

    // The options, with the test's output folder when they name none.
    void set_snapshot(RunConfig config)
    {
        if (config.output_dir.isEmpty())
            config.output_dir = out.path();
        engine->set_config_snapshot(config);
    }

    // Ids start at 1 in each test, as the fixture is built anew. A duplicate_index above 1 numbers
    // the file: 3 turns clip.mp4 into clip_3.mp4, whether or not a second copy exists.
    TaskPtr make_task(const QString &url, qint64 duplicate_index = 1)
    {
        auto task = std::make_shared<DownloadTask>(next_id++, url);
        task->duplicate_index = duplicate_index;
        return task;
    }

    // Runs the tasks on a pool of two and waits until each has ended.
    void run(const std::vector<TaskPtr> &tasks, int timeout_ms = 60000)
    {
        engine->start(2);
        for (const auto &t : tasks)
            engine->enqueue(*t);
        // The tasks are awaited in turn, each with the full timeout. A failed assert here leaves
        // only this helper, so the test goes on to its own checks with whatever reports there are.
        for (const auto &t : tasks)
            ASSERT_TRUE(wait_until([&] { return sink.finishes(t->task_id) > 0; }, timeout_ms))
                << describe(sink.reports(t->task_id));
    }

    QString out_file(const QString &name) const { return QDir(out.path()).filePath(name); }
    QStringList out_entries() const
    {
        // Lists plain files of the top level only. Hidden entries and subfolders, such as a task's
        // work folder, do not appear.
        return QDir(out.path()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    static inline QString clip;
    static inline QString long_clip;
    Server server;
    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    UiMessageSink sink { queue };
    std::unique_ptr<DownloadEngine> engine;
    TempDir out;
    qint64 next_id = 1;
};

// The checks every successful download shares: start first, completed last, a transfer end
// before the final name, and that name an existing file in the output folder.
QString expect_completed(UiMessageSink &sink, const TaskPtr &task, const QString &out_dir)
{
    const auto reports = sink.reports(task->task_id);
    EXPECT_GE(reports.size(), 4u) << describe(reports);
    // A task that did not finish still gets here, and reading the last two of too few reports
    // would go out of bounds. A function that returns a value cannot use ASSERT, hence the check
    // and the empty result.
    if (reports.size() < 4)
        return {};
    EXPECT_EQ(reports.front(), START) << describe(reports);
    // The finish says what the file is; what that is, the tests of the facts check.
    TaskReport done = reports.back();
    EXPECT_TRUE(done.media && !done.media->empty()) << describe(reports);
    // DONE carries no facts, so they are taken out of the copy before the two are compared as a
    // whole.
    done.media.reset();
    EXPECT_EQ(done, DONE) << describe(reports);
    // The report just before the finish must carry title and file name together, so both are known
    // by the time the task counts as done.
    const TaskReport &named = reports[reports.size() - 2];
    EXPECT_TRUE(named.title && named.filename) << describe(reports);
    bool transfer_ended = false;
    for (const TaskReport &r : reports)
        transfer_ended |= r.status == TaskStatus::Processing;
    EXPECT_TRUE(transfer_ended) << describe(reports);
    const QString file = named.filename.value_or(QString());
    EXPECT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
    // The file must lie directly in the output folder, not in a subfolder of it.
    EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(out_dir).absolutePath());
    return file;
}

TEST_P(YtDlpEndToEnd, DirectLinksAndVideoPagesDownload)
{
    auto direct = make_task(server.url("/clip.mp4"));
    // Shares its link with the first task, and with two workers both may run at once, so their
    // files must not get in each other's way.
    auto third_copy = make_task(server.url("/clip.mp4"), 3);
    auto in_page = make_task(server.url("/page.html"));
    run({ direct, third_copy, in_page });

    const QByteArray media = TempDir::read(clip);
    const QString direct_file = expect_completed(sink, direct, out.path());
    EXPECT_EQ(QFileInfo(direct_file).fileName(), u"clip.mp4"_s);
    EXPECT_EQ(TempDir::read(direct_file), media);
    EXPECT_EQ(sink.merged(direct->task_id).title, u"clip"_s);

    const QString copy_file = expect_completed(sink, third_copy, out.path());
    EXPECT_EQ(QFileInfo(copy_file).fileName(), u"clip_3.mp4"_s);

    const QString page_file = expect_completed(sink, in_page, out.path());
    EXPECT_TRUE(
        sink.merged(in_page->task_id).title.value_or(QString()).startsWith(u"Video page"_s));
    EXPECT_TRUE(QFileInfo(page_file).fileName().startsWith(u"Video page"_s));
    EXPECT_EQ(TempDir::read(page_file), media);

    for (const QString &name : out_entries())
        EXPECT_FALSE(name.endsWith(u".part"_s)) << name.toStdString();
}

TEST_P(YtDlpEndToEnd, APageLongerThanTheLimitIsSkipped)
{
    // Only the switch is set. The limit itself stays at its default, which the expected message
    // gives as 10 minutes.
    set_snapshot({ .enable_duration_limit = true });
    auto task = make_task(server.url("/long.html"));
    run({ task });
    // The whole list is compared as text: the title is told, then the skip, with no sign of a
    // transfer in between. Speed and remaining time are set to empty here, which differs from
    // leaving them out.
    EXPECT_EQ(describe(sink.reports(task->task_id)),
        describe({ START, { .title = u"Long one"_s },
            { .status = TaskStatus::TooLong,
                .failure = FailureKind::TooLong,
                .progress = u"-"_s,
                .speed = QString(),
                .eta = QString(),
                .error = u"视频时长 20.0 分钟，超过限制 10 分钟，已跳过。"_s } }));
    EXPECT_TRUE(out_entries().isEmpty()) << out_entries().join(u", "_s).toStdString();
}

TEST_P(YtDlpEndToEnd, Mp3ModeNamesTheConvertedFile)
{
    set_snapshot({ .mode = MODE_AUDIO_MP3 });
    auto task = make_task(server.url("/clip.mp4"));
    run({ task });
    const QString file = expect_completed(sink, task, out.path());
    EXPECT_TRUE(file.endsWith(u".mp3"_s)) << file.toStdString();
    const QByteArray head = TempDir::read(file).left(3);
    // An MP3 starts either with an ID3 tag or directly with a frame, whose first byte is 0xFF. The
    // size is tested first, so an empty or cut-off file fails instead of being indexed.
    EXPECT_TRUE(head == "ID3" || (head.size() == 3 && quint8(head[0]) == 0xFF))
        << "not an MP3: " << head.toHex().toStdString();
    EXPECT_EQ(out_entries(), QStringList { QFileInfo(file).fileName() })
        << "the downloaded video is replaced by the MP3";
}

TEST_P(YtDlpEndToEnd, UnsupportedPagesAndBaiduFallback)
{
    auto plain = make_task(server.url("/nothing.html"));
    // The server only has a loopback address, so what marks this as a Baidu link is the text in
    // its query; the path still leads to the local landing page.
    auto baidu
        = make_task(server.url("/landing?from=mbd.baidu.com/newspage/data/videolanding&nid=sv_5"));
    // An earlier direct download of this task was interrupted: it resumes its ".part".
    const QByteArray media = TempDir::read(clip);
    const QString resumed = out_file(u"Resumed.mp4"_s);
    // The partial file holds the true first 10000 bytes of the clip, so appending the rest gives a
    // whole file. The task must know its final name before it runs, as that name leads to the
    // ".part" beside it.
    out.write(u"Resumed.mp4.part"_s, media.left(10000));
    baidu->set_filename(resumed);
    run({ plain, baidu });

    EXPECT_EQ(describe(sink.reports(plain->task_id)),
        describe({ START,
            { .status = TaskStatus::Failed,
                .failure = FailureKind::Unsupported,
                .error = u"该链接类型暂不被 yt-dlp 支持（常见：非视频页/站点未适配）。"
                         u"头条文章链接已优先尝试自动转成 video。"_s } }));

    const auto line = sink.timeline(baidu->task_id);
    // The checks read the first three and the last three entries; from six on, these do not
    // overlap.
    ASSERT_GE(line.size(), 6u);
    EXPECT_EQ(line[0], describe(START));
    EXPECT_EQ(line[1],
        u"log: 任务#%1：yt-dlp 不支持百家号链接，改为尝试解析页面中的真实 mp4……"_s
            .arg(baidu->task_id)
            .toStdString());
    // The site's suffix " - 百度视频" has been cut from the page title.
    EXPECT_EQ(line[2], describe(TaskReport { .title = u"Landing clip"_s }));
    EXPECT_EQ(line[line.size() - 3],
        describe(TaskReport { .status = TaskStatus::Processing,
            .progress = u"100%"_s,
            .speed = QString(),
            .eta = QString(),
            .filename = resumed }));
    EXPECT_EQ(line[line.size() - 2],
        u"log: 任务#%1：已从百家号页面解析出真实 mp4 并完成直链下载。"_s.arg(baidu->task_id)
            .toStdString());
    TaskReport done = DONE;
    // Height comes first, then width: the clip is 64 by 48.
    done.media = MediaFacts { 48, 64, u"H.264"_s, u"AAC"_s, u"MP4"_s };
    EXPECT_EQ(line.back(), describe(done)) << "ffprobe reads what the page's address gave";
    EXPECT_EQ(TempDir::read(resumed), media);
    EXPECT_FALSE(QFileInfo::exists(resumed + u".part"_s));

    // Equal bytes alone could also come from a full second download. The range header shows that
    // the fetch began right behind the 10000 bytes already there.
    bool ranged = false;
    for (const auto &request : server.requests())
        ranged |= request.path == "/clip.mp4" && request.headers.value("range") == "bytes=10000-";
    EXPECT_TRUE(ranged) << "the partial file was not resumed";
}

TEST_P(YtDlpEndToEnd, StopEndsTheDownloadAndEveryChildProcess)
{
    auto task = make_task(server.url("/slow.mp4"));
    engine->start(1);
    engine->enqueue(*task);
    QList<qint64> groups;
    // More than one report means that the task is past its start, and a registered group means
    // that a child process exists to be stopped. The groups are noted now because the registry is
    // expected to be empty later.
    ASSERT_TRUE(wait_until(
        [&] {
            groups = registered_child_groups();
            return sink.reports(task->task_id).size() >= 2 && !groups.isEmpty();
        },
        30000))
        << describe(sink.reports(task->task_id));
    // Without this, groups that were empty from the beginning would pass the check after the stop.
    for (qint64 pgid : groups)
        EXPECT_FALSE(processes_in_group(pgid).isEmpty()) << "yt-dlp should be running";

    engine->stop();
    ASSERT_TRUE(wait_until([&] { return sink.finishes(task->task_id) > 0; }, 15000));
    const auto reports = sink.reports(task->task_id);
    EXPECT_EQ(reports.back(), CANCELLED) << describe(reports);
    // Holds for both modes: stopping the pool also ends a resident process, although it could have
    // served further tasks.
    EXPECT_TRUE(wait_until([&] {
        for (qint64 pgid : groups)
            if (!processes_in_group(pgid).isEmpty())
                return false;
        return true;
    })) << "yt-dlp or ffmpeg survived the stop";
    EXPECT_TRUE(wait_until([&] { return registered_child_groups().isEmpty(); }));

    // The partial file stays in the task's own work folder for a later run to continue.
    bool partial = false;
    // The work folder's name starts with a dot, so without QDir::Hidden the iterator would not
    // enter it.
    QDirIterator it(
        out.path(), { u"*.part"_s }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        partial |= QFileInfo(it.next()).dir().dirName().startsWith(u".zorvell-"_s);
    EXPECT_TRUE(partial);
}

TEST_P(YtDlpEndToEnd, AwkwardTitlesAndLinksStayLiteral)
{
    // The link would create this file if a shell expanded it, through either $(...) or backticks.
    // ${IFS} stands in for the space after touch, so the link itself contains no blank.
    const QString marker = out_file(u"shell-ran"_s);
    const QString shell_link = server.url("/clip.mp4") + u"?a=$(touch${IFS}"_s + marker
        + u")&b=`touch${IFS}"_s + marker + u"`;c=|true&d='\"*"_s;
    auto weird = make_task(server.url("/weird.html"));
    auto cjk = make_task(server.url("/cjk.html"));
    auto shell = make_task(shell_link);
    // A folder name that a template engine or a shell would read as syntax.
    TempDir base;
    const QString folder = QDir(base.path()).filePath(u"50% [x] $(y) 'q'"_s);
    // Nothing in the test creates this folder, so the run has to make it, under exactly this name.
    set_snapshot({ .output_dir = folder });
    run({ weird, cjk, shell });

    // Applied to the file name only. The title is checked separately and has to keep its template
    // field unexpanded.
    const QRegularExpression forbidden(u"[<>:\"/\\\\|?*\\n\\r]"_s);
    for (const auto &task : { weird, cjk, shell }) {
        SCOPED_TRACE(task->url.toStdString());
        const QString file = expect_completed(sink, task, folder);
        const QString name = QFileInfo(file).fileName();
        EXPECT_FALSE(name.contains(forbidden)) << name.toStdString();
    }
    const QString weird_title = sink.merged(weird->task_id).title.value_or(QString());
    EXPECT_TRUE(weird_title.contains(u"100% %(id)s"_s)) << weird_title.toStdString();
    EXPECT_TRUE(weird_title.contains(u"line2"_s)) << weird_title.toStdString();
    // Twenty of the 200 characters are enough to show that the text came through undamaged,
    // wherever it may be cut.
    EXPECT_TRUE(
        sink.merged(cjk->task_id).title.value_or(QString()).startsWith(QString(20, QChar(0x89C6))));
    EXPECT_FALSE(QFileInfo::exists(marker)) << "a shell read the link";
}

// Gives a test one engine to call directly, with no pool, queue or sink in between, so errors
// arrive as exceptions instead of reports.
std::unique_ptr<MediaEngine> media_engine(EngineMode mode, const QString &program = {})
{
    if (mode == EngineMode::Resident)
        return std::make_unique<ResidentEngine>(program);
    return std::make_unique<YtDlpEngine>(program);
}

TEST_P(YtDlpEndToEnd, EngineProbesAndEndsItsChildrenWhenTheCallbackThrows)
{
    // TearDown finds no engine after this and returns at once.
    engine.reset();
    std::unique_ptr<MediaEngine> ytdlp = media_engine(GetParam());
    ASSERT_NO_THROW(ytdlp->load());
    try {
        media_engine(GetParam(), out_file(u"no-such-yt-dlp"_s))->load();
        // Reached only if nothing was thrown. An exception of another type passes the catch and
        // fails the test as well.
        ADD_FAILURE() << "a missing program loaded";
    } catch (const TaskError &e) {
        // It says why, in Chinese, naming the file it tried.
        EXPECT_TRUE(e.text().startsWith(u"yt-dlp 无法使用"_s)) << e.what();
        EXPECT_TRUE(e.text().contains(u"no-such-yt-dlp"_s)) << e.what();
    }

    MediaOptions options;
    options.output_dir = out.path();
    options.skip_download = true;
    const MediaInfo info = ytdlp->probe(server.url("/long.html"), options);
    EXPECT_EQ(info.title, u"Long one"_s);
    EXPECT_EQ(info.duration, 1200.0);
    try {
        ytdlp->probe(server.url("/nothing.html"), options);
        ADD_FAILURE() << "a page without media gave information";
    } catch (const TaskError &e) {
        EXPECT_FALSE(e.text().isEmpty());
    }

    options.skip_download = false;
    QList<qint64> groups;
    try {
        // Throws at the first progress report, after noting which groups are alive at that moment.
        // The runtime_error has to come out of download as a TaskError that still carries its
        // text.
        ytdlp->download(server.url("/slow.mp4"), options, [&](const ProgressReport &) {
            groups = registered_child_groups();
            throw std::runtime_error("stopped by the test");
        });
        ADD_FAILURE() << "the download should have failed";
    } catch (const TaskError &e) {
        EXPECT_TRUE(e.text().contains(u"stopped by the test"_s)) << e.what();
    }
    ASSERT_EQ(groups.size(), 1);
    // A resident process outlives the stopped download, but not its engine.
    if (GetParam() == EngineMode::Resident)
        ytdlp.reset();
    // Checked without waiting: the processes must be gone by the time download has thrown, or, for
    // a resident engine, by the time its destructor has returned.
    EXPECT_TRUE(processes_in_group(groups[0]).isEmpty());
    EXPECT_TRUE(registered_child_groups().isEmpty());

    try {
        // Called without load first, so download itself has to notice the missing program.
        media_engine(GetParam(), out_file(u"no-such-yt-dlp"_s))
            ->download(server.url("/clip.mp4"), options, {});
        ADD_FAILURE() << "a missing program cannot download";
    } catch (const TaskError &e) {
        EXPECT_FALSE(e.text().isEmpty());
    }
}

// The command lines of the processes in a group, each as its arguments.
QList<QStringList> command_lines(qint64 pgid)
{
    // Linux keeps a process's arguments in /proc, each ended by a zero byte, so splitting there
    // gives back the list; skipping empty parts drops the piece after the last one. A process that
    // ends between the listing and the opening is simply left out.
    QList<QStringList> lines;
    for (qint64 pid : processes_in_group(pgid)) {
        QFile file(u"/proc/%1/cmdline"_s.arg(pid));
        if (file.open(QIODevice::ReadOnly))
            lines.append(QString::fromUtf8(file.readAll()).split(QChar(0), Qt::SkipEmptyParts));
    }
    return lines;
}

TEST_P(YtDlpEndToEnd, AFinishedTaskRecordsWhatItsFileIs)
{
    // The height precedes the width, and the codecs go by their common names, not by the codec
    // strings a page gives.
    const MediaFacts clip_facts { 48, 64, u"H.264"_s, u"AAC"_s, u"MP4"_s };
    struct Case
    {
        const char *name;
        QString url;
        RunConfig snapshot;
        MediaFacts expected;
    };
    // The MP3 case expects zero height and width and no video codec, since only the sound remains.
    const std::vector<Case> cases {
        // A direct link tells the engine nothing of the codecs: ffprobe reads the file.
        { "direct link", server.url("/clip.mp4"), {}, clip_facts },
        { "a page that names its codecs", server.url("/described.html"), {}, clip_facts },
        { "converted to MP3", server.url("/clip.mp4"), { .mode = MODE_AUDIO_MP3 },
            { 0, 0, {}, u"MP3"_s, u"MP3"_s } },
    };
    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first and the last case use the same link, so each case gets a folder of its own. It
        // outlives its task, as the loop waits for the finish.
        TempDir case_out;
        RunConfig snapshot = c.snapshot;
        snapshot.output_dir = case_out.path();
        // Set before the task is enqueued. The pool is already running, so this also shows that a
        // changed config reaches later tasks without a restart.
        set_snapshot(snapshot);
        auto task = make_task(c.url);
        engine->enqueue(*task);
        ASSERT_TRUE(wait_until([&] { return sink.finishes(task->task_id) > 0; }, 60000))
            << describe(sink.reports(task->task_id));
        // The sink only collects reports. Applying them in order brings the task to the state that
        // they describe.
        for (const TaskReport &report : sink.reports(task->task_id))
            task->apply(report);
        EXPECT_EQ(task->status, TaskStatus::Done) << task->error.toStdString();
        // The short text comes first because it makes a mismatch easy to read; the full comparison
        // after it covers every field.
        EXPECT_EQ(quality_text(task->media), quality_text(c.expected));
        EXPECT_EQ(task->media, c.expected);
    }

    // The engine's own answer carries what the page told of its media, whichever engine runs.
    // (This yt-dlp drops the video codec a page names, so ffprobe still has the last word.)
    engine.reset();
    MediaOptions options;
    options.output_dir = out.path();
    const MediaInfo info
        = media_engine(GetParam())->download(server.url("/described.html"), options, {});
    // Only these keys are compared, so the engine may return more. The audio codec is still in the
    // page's own notation here, where the finished task's facts say "AAC".
    const QJsonObject expected { { u"ext"_s, u"mp4"_s }, { u"height"_s, 48 }, { u"width"_s, 64 },
        { u"acodec"_s, u"mp4a.40.2"_s } };
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(info.format.value(it.key()), it.value())
            << it.key().toStdString() << " in "
            << QJsonDocument(info.format).toJson().toStdString();
}

TEST_P(YtDlpEndToEnd, AProxyPasswordNeverReachesACommandLine)
{
    engine.reset();
    const QString password = u"s3cr3t-pw"_s;
    // The proxy asks for these credentials and counts refusals, so the test can tell whether the
    // password really arrived.
    LoopbackProxy guarded("carol:" + password.toUtf8());
    std::unique_ptr<MediaEngine> ytdlp = media_engine(GetParam());
    MediaOptions options;
    options.output_dir = out.path();
    options.proxy = guarded.url(u"carol:"_s + password);

    QList<QStringList> seen;
    try {
        // The command lines are read inside the callback, while the slow transfer keeps the
        // processes alive. Once download has thrown, they may be gone.
        ytdlp->download(server.url("/slow.mp4"), options, [&](const ProgressReport &) {
            for (qint64 pgid : registered_child_groups())
                seen += command_lines(pgid);
            throw std::runtime_error("seen enough");
        });
        ADD_FAILURE() << "the download should have been stopped";
    } catch (const TaskError &e) {
        EXPECT_TRUE(e.text().contains(u"seen enough"_s)) << e.what();
    }
    // The media came through the proxy, which took the password, yet no command line held it.
    EXPECT_FALSE(guarded.forwarded().isEmpty());
    // Together with the check above, this keeps the test from passing when an engine ignores the
    // proxy or drops the password.
    EXPECT_EQ(guarded.refused(), 0);
    // With nothing collected, the loop below would pass without having looked at a single process.
    ASSERT_FALSE(seen.isEmpty());
    QStringList config_files;
    for (const QStringList &line : std::as_const(seen)) {
        // Searching the joined line also finds the password inside a longer argument, such as a
        // proxy address.
        EXPECT_FALSE(line.join(u' ').contains(password)) << line.join(u' ').toStdString();
        // The path is the argument that follows the option; the bounds check covers a line that
        // ends with the option itself.
        const qsizetype at = line.indexOf(u"--config-locations"_s);
        if (at >= 0 && at + 1 < line.size())
            config_files.append(line[at + 1]);
    }
    // A yt-dlp of its own reads the proxy from a file that goes when the download ends.
    EXPECT_EQ(config_files.size(), GetParam() == EngineMode::OneShot ? 1 : 0);
    // Runs after download has thrown, so it shows that the file is removed on the failure path as
    // well.
    for (const QString &file : std::as_const(config_files))
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, YtDlpEndToEnd,
    ::testing::Values(EngineMode::OneShot, EngineMode::Resident),
    [](const ::testing::TestParamInfo<EngineMode> &info) {
        // The result becomes part of the test's name, where GoogleTest accepts only letters,
        // digits and underscores, and it has to differ between the modes.
        return info.param == EngineMode::Resident ? "Resident" : "OneShot";
    });

} // namespace

} // namespace zorvell

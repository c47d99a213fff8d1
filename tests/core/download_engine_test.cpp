#include "engine/download_engine.h"
#include "engine/executables.h"
#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"
#include "tasks/text_util.h"

#include "fake_clock.h"
#include "fake_media_engine.h"
#include "http_server.h"
#include "media_fixtures.h"
#include "temp_dir.h"
#include "ui_message_sink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace zorvell {

using namespace Qt::StringLiterals;
using Item = FakeMediaScript::Item;
using Script = FakeMediaScript;

namespace {

const QString S_DOWNLOADING = u"下载中"_s;
const QString NO_FFMPEG = u"未找到 FFmpeg，无法转 MP3。请把 ffmpeg 放到工具同级的 "
                          u"ffmpeg\\bin\\ffmpeg.exe 或加入系统 PATH。"_s;
const QString UNSUPPORTED = u"该链接类型暂不被 fake-engine 支持（常见：非视频页/站点未适配）。"
                            u"头条文章链接已优先尝试自动转成 video。"_s;

const TaskReport START { .status = TaskStatus::Downloading, .progress = u"0%"_s };
const TaskReport DONE { .status = TaskStatus::Done, .progress = u"100%"_s };
const TaskReport CANCELLED { .status = TaskStatus::Cancelled, .failure = FailureKind::Cancelled };

TaskReport progress(
    const QString &percent, const QString &speed, const QString &eta, const QString &filename)
{
    return { .status = TaskStatus::Downloading,
        .progress = percent,
        .speed = speed,
        .eta = eta,
        .filename = filename };
}

TaskReport transfer_finished(const QString &filename)
{
    return { .status = TaskStatus::Processing,
        .progress = u"100%"_s,
        .speed = QString(),
        .eta = QString(),
        .filename = filename };
}

TaskReport failed(const QString &error)
{
    return { .status = TaskStatus::Failed, .failure = classify_failure(error), .error = error };
}

TaskReport too_long(const QString &minutes, const QString &limit)
{
    return { .status = TaskStatus::TooLong,
        .failure = FailureKind::TooLong,
        .progress = u"-"_s,
        .speed = QString(),
        .eta = QString(),
        .error = u"视频时长 %1 分钟，超过限制 %2 分钟，已跳过。"_s.arg(minutes, limit) };
}

TaskReport titled(const QString &title)
{
    return { .title = title };
}

TaskReport named(const QString &title, const QString &filename)
{
    return { .title = title, .filename = filename };
}

// Sets an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : name_(name)
        , had_(qEnvironmentVariableIsSet(name))
        , old_(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    QByteArray old_;
};

QString make_executable(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    return QFileInfo(path).absoluteFilePath();
}

class DownloadEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine = std::make_unique<DownloadEngine>(queue, Script::factory(script));
        set_snapshot({});
    }

    void TearDown() override
    {
        if (!engine)
            return;
        engine->stop();
        EXPECT_TRUE(wait_until([&] { return engine->live_workers() == 0; }));
    }

    // The options, with the test's output folder when they name none.
    void set_snapshot(RunConfig config)
    {
        if (config.output_dir.isEmpty())
            config.output_dir = out.path();
        engine->set_config_snapshot(config);
    }

    TaskPtr make_task(const QString &url, qint64 duplicate_index = 1)
    {
        auto task = std::make_shared<DownloadTask>(next_id++, url);
        task->duplicate_index = duplicate_index;
        return task;
    }

    bool wait_finished(const TaskPtr &task, int count = 1, int timeout_ms = 5000)
    {
        return wait_until([&] { return sink.finishes(task->task_id) >= count; }, timeout_ms);
    }

    // Runs one task on a one-worker pool and returns its messages.
    std::vector<TaskReport> run_task(const TaskPtr &task)
    {
        engine->start(1);
        engine->enqueue(*task);
        EXPECT_TRUE(wait_finished(task)) << describe(sink.reports(task->task_id));
        return sink.reports(task->task_id);
    }

    QString out_file(const QString &name) const { return QDir(out.path()).filePath(name); }

    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    std::shared_ptr<FakeMediaScript> script = std::make_shared<FakeMediaScript>();
    std::unique_ptr<DownloadEngine> engine;
    UiMessageSink sink { queue };
    TempDir out;
    qint64 next_id = 1;
};

TEST_F(DownloadEngineTest, StartMakesAtLeastOneWorkerAndIgnoresRestartWhileRunning)
{
    engine->start(0);
    EXPECT_TRUE(engine->running());
    EXPECT_EQ(engine->workers(), QStringList { u"worker-1"_s });
    engine->start(3); // running: neither restarted nor resized
    EXPECT_EQ(engine->workers(), QStringList { u"worker-1"_s });
    ASSERT_TRUE(wait_until([&] { return script->calls_of(u"load"_s).size() == 1; }));
    EXPECT_EQ(script->calls_of(u"load"_s)[0].thread_name, u"worker-1"_s);

    engine->stop();
    EXPECT_FALSE(engine->running());
    engine->start(-4);
    EXPECT_EQ(engine->workers(), QStringList { u"worker-1"_s });

    engine->stop();
    engine->start(3);
    EXPECT_EQ(engine->workers(), (QStringList { u"worker-1"_s, u"worker-2"_s, u"worker-3"_s }));
    ASSERT_TRUE(wait_until([&] { return script->calls_of(u"load"_s).size() == 5; }));
    QStringList names;
    for (const auto &call : script->calls_of(u"load"_s))
        names << call.thread_name;
    EXPECT_EQ(names.count(u"worker-1"_s), 3);
    EXPECT_EQ(names.count(u"worker-3"_s), 1);

    engine->stop();
    EXPECT_TRUE(wait_until([&] { return engine->live_workers() == 0; }, 2000))
        << "idle workers end within their 0.2 s wait";
}

TEST_F(DownloadEngineTest, StopEmptiesTheQueueWithoutMessages)
{
    std::vector<TaskPtr> waiting { make_task(u"https://a.example/1"_s),
        make_task(u"https://a.example/2"_s) };
    for (const auto &t : waiting)
        engine->enqueue(*t); // queued before any start: they wait
    EXPECT_EQ(engine->queued_tasks(), 2);
    engine->stop();
    EXPECT_EQ(engine->queued_tasks(), 0);

    // A task of the next run goes through; the dropped ones never got a word.
    auto next = make_task(u"https://a.example/next"_s);
    script->set(next->url, Item { .title = u"Next"_s });
    run_task(next);
    for (const auto &t : waiting)
        EXPECT_TRUE(sink.reports(t->task_id).empty());
    EXPECT_EQ(script->calls_of(u"download"_s).size(), 1u);
}

TEST_F(DownloadEngineTest, MessagesOfEachPathComeInOrder)
{
    const QString part = u"/tmp/x/Clip.f137.mp4"_s;
    struct Case
    {
        const char *name;
        Item item;
        RunConfig snapshot;
        QString task_title;
        std::function<std::vector<TaskReport>()> expected;
    };
    const std::vector<Case> cases {
        { "success names the cleaned final file",
            Item { .steps = { Script::downloading(u"10.0%"_s, u"1.00MiB/s"_s, u"00:09"_s, part),
                       Script::finished(part) },
                .title = u"Clip [2160]"_s,
                .file_name = u"Clip [2160].mp4"_s },
            {}, {},
            [&] {
                return std::vector<TaskReport> {
                    START,
                    progress(u"10.0%"_s, u"1.00MiB/s"_s, u"00:09"_s, part),
                    transfer_finished(part),
                    named(u"Clip [2160]"_s, out_file(u"Clip.mp4"_s)),
                    DONE,
                };
            } },
        { "without a title the cleaned stem names the task",
            Item { .file_name = u"Stem [4320].mp4"_s }, {}, {},
            [&] {
                return std::vector<TaskReport> {
                    START,
                    named(u"Stem"_s, out_file(u"Stem.mp4"_s)),
                    DONE,
                };
            } },
        { "no final name: title only", Item { .title = u"  Only title  "_s }, {}, {},
            [&] {
                return std::vector<TaskReport> { START, titled(u"Only title"_s), DONE };
            } },
        { "final name query fails: the task's own title, the file the engine left",
            Item { .file_name = u"x.mp4"_s, .final_name_throws = true }, {}, u"Known"_s,
            [&] {
                return std::vector<TaskReport> { START, named(u"Known"_s, out_file(u"x.mp4"_s)),
                    DONE };
            } },
        { "nothing known: no title message", Item {}, {}, {},
            [&] {
                return std::vector<TaskReport> { START, DONE };
            } },
        { "probe title, then the download",
            Item { .probe = MediaInfo { u" Probed "_s, 30.0, {}, {}, {}, {} } },
            RunConfig { .enable_duration_limit = true }, {},
            [&] {
                return std::vector<TaskReport> { START, titled(u"Probed"_s), titled(u"Probed"_s),
                    DONE };
            } },
        { "probe without a title repeats the task's title", Item { .probe = MediaInfo {} },
            RunConfig { .enable_duration_limit = true }, u"Mine"_s,
            [&] {
                return std::vector<TaskReport> { START, titled(u"Mine"_s), titled(u"Mine"_s),
                    DONE };
            } },
        { "failed probe is ignored", Item { .probe = std::nullopt, .title = u"T"_s },
            RunConfig { .enable_duration_limit = true }, {},
            [&] {
                return std::vector<TaskReport> { START, titled(u"T"_s), DONE };
            } },
        { "download fails after progress",
            Item { .steps = { Script::downloading(u"5%"_s, {}, {}, part) },
                .failure = u"ERROR: HTTP Error 404: Not Found"_s },
            {}, {},
            [&] {
                return std::vector<TaskReport> { START, progress(u"5%"_s, {}, {}, part),
                    failed(u"ERROR: HTTP Error 404: Not Found"_s) };
            } },
        { "a server text that says Cancelled is still a failure",
            Item { .failure = u"ERROR: Cancelled by the site"_s }, {}, {},
            [&] {
                return std::vector<TaskReport> { START, failed(u"ERROR: Cancelled by the site"_s) };
            } },
    };

    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto task
            = make_task(u"https://v.example/"_s + QString::fromUtf8(c.name).replace(u' ', u'-'));
        task->set_title(c.task_title);
        script->set(task->url, c.item);
        set_snapshot(c.snapshot);
        engine->enqueue(*task);
        ASSERT_TRUE(wait_finished(task)) << describe(sink.reports(task->task_id));
        EXPECT_EQ(describe(sink.reports(task->task_id)), describe(c.expected()));
    }
    EXPECT_TRUE(QFileInfo::exists(out_file(u"Clip.mp4"_s)));
}

TEST_F(DownloadEngineTest, AFinishedTaskRecordsWhatItsFileIs)
{
    const QString clip = fixture_mp4(1, u"64x48"_s);
    ASSERT_FALSE(clip.isEmpty());
    const auto json = [](const char *text) { return QJsonDocument::fromJson(text).object(); };
    struct Case
    {
        const char *name;
        Item item;
        std::optional<MediaFacts> expected;
    };
    const std::vector<Case> cases {
        { "a merge: the picture of the video part, the sound of the audio part",
            Item { .file_name = u"merged.mp4"_s,
                .format = json(R"({"ext": "mp4", "vcodec": "avc1.64001F", "acodec": "mp4a.40.2",
                    "requested_formats": [
                        {"vcodec": "avc1.64001F", "acodec": "none", "height": 720, "width": 1280},
                        {"vcodec": "none", "acodec": "mp4a.40.2"}]})") },
            MediaFacts { 720, 1280, u"H.264"_s, u"AAC"_s, u"MP4"_s } },
        { "converted to MP3: no picture",
            Item { .file_name = u"song.mp3"_s,
                .format = json(R"({"ext": "mp3", "vcodec": "none", "acodec": "opus"})") },
            MediaFacts { 0, 0, {}, u"MP3"_s, u"MP3"_s } },
        { "the engine's word goes before the file's",
            Item { .file_name = u"said.webm"_s,
                .file_bytes_from = clip,
                .format = json(R"({"ext": "webm", "vcodec": "av01.0.05M.08", "acodec": "opus",
                    "height": 1080, "width": 1920})") },
            MediaFacts { 1080, 1920, u"AV1"_s, u"Opus"_s, u"WebM"_s } },
        { "the engine silent: ffprobe reads the file",
            Item { .file_name = u"probed.mp4"_s, .file_bytes_from = clip },
            MediaFacts { 48, 64, u"H.264"_s, u"AAC"_s, u"MP4"_s } },
        { "the engine silent, the file no media: nothing recorded",
            Item { .file_name = u"broken.mp4"_s }, std::nullopt },
    };

    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto task
            = make_task(u"https://v.example/"_s + QString::fromUtf8(c.name).replace(u' ', u'-'));
        script->set(task->url, c.item);
        engine->enqueue(*task);
        ASSERT_TRUE(wait_finished(task)) << describe(sink.reports(task->task_id));
        // The facts come with the finish, so that the row never shows them on a failed task.
        const std::vector<TaskReport> reports = sink.reports(task->task_id);
        EXPECT_EQ(reports.back().status, TaskStatus::Done) << describe(reports);
        EXPECT_EQ(reports.back().media, c.expected) << describe(reports);
        for (const TaskReport &report : reports)
            task->apply(report);
        EXPECT_EQ(task->media, c.expected.value_or(MediaFacts {}));
    }
}

TEST_F(DownloadEngineTest, FailureTextsAreClassifiedAndCut)
{
    const QString long_text = QString(499, u'x') + u"😀"_s + QString(300, u'y');
    struct Case
    {
        const char *name;
        QString url;
        std::optional<QString> failure; // nullopt: a link the engine does not know
        TaskReport last;
    };
    const std::vector<Case> cases {
        { "unsupported link", u"https://nowhere.example/page"_s, std::nullopt,
            failed(UNSUPPORTED) },
        { "800 code points cut to 500", u"https://v.example/long"_s, long_text,
            failed(QString(499, u'x') + u"😀"_s) },
        // Only a stop cancels; words in an engine's text never do.
        { "user cancel text", u"https://v.example/cancel"_s, u"x 用户取消 y"_s,
            failed(u"x 用户取消 y"_s) },
        { "Cancelled", u"https://v.example/cancelled"_s, u"Cancelled"_s, failed(u"Cancelled"_s) },
        // The worker classifies the text it reports.
        { "server error", u"https://v.example/busy"_s,
            u"ERROR: HTTP Error 503: Service Unavailable"_s,
            { .status = TaskStatus::Failed,
                .failure = FailureKind::ServerError,
                .error = u"ERROR: HTTP Error 503: Service Unavailable"_s } },
    };
    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto task = make_task(c.url);
        if (c.failure)
            script->set(c.url, Item { .failure = *c.failure });
        engine->enqueue(*task);
        ASSERT_TRUE(wait_finished(task));
        const auto reports = sink.reports(task->task_id);
        EXPECT_EQ(describe(reports), describe(std::vector<TaskReport> { START, c.last }));
    }
    EXPECT_EQ(code_point_count(*failed(QString(499, u'x') + u"😀"_s).error), 500);
    EXPECT_EQ(failed(UNSUPPORTED).failure, FailureKind::Unsupported);
}

// The class travels with the failure from where it is known; the words "Unsupported URL" in a
// title or a file name never make a link unsupported, nor start the Baidu fallback.
TEST_F(DownloadEngineTest, AFailureKeepsTheClassItCameWith)
{
    LoopbackHttpServer baidu; // would see the fallback's page fetch
    const QString baidu_link
        = baidu.url("/landing") + u"?from=mbd.baidu.com/newspage/data/videolanding"_s;
    const QString in_title
        = u"ERROR: [site] v1: Unable to extract data of \"Unsupported URL tricks\""_s;
    struct Case
    {
        const char *name;
        QString url;
        Item item;
        TaskReport last;
    };
    const std::vector<Case> cases {
        { "the phrase in a title", u"https://v.example/title"_s, Item { .failure = in_title },
            { .status = TaskStatus::Failed, .failure = FailureKind::Other, .error = in_title } },
        { "the phrase in a title of a Baidu link", baidu_link, Item { .failure = in_title },
            { .status = TaskStatus::Failed, .failure = FailureKind::Other, .error = in_title } },
        { "the engine's verdict on a link full of other markers",
            u"https://v.example/login-captcha-404"_s,
            Item { .failure = u"ERROR: Unsupported URL: https://v.example/login-captcha-404"_s },
            { .status = TaskStatus::Failed,
                .failure = FailureKind::Unsupported,
                .error = UNSUPPORTED } },
        { "the HTTP status is the engine's, its class from its text", u"https://v.example/gone"_s,
            Item { .failure = u"ERROR: [site] v2: HTTP Error 410: Gone"_s },
            { .status = TaskStatus::Failed,
                .failure = FailureKind::NotFound,
                .error = u"ERROR: [site] v2: HTTP Error 410: Gone"_s } },
    };
    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto task = make_task(c.url);
        script->set(c.url, c.item);
        engine->enqueue(*task);
        ASSERT_TRUE(wait_finished(task));
        // No fallback log line among them.
        EXPECT_EQ(sink.timeline(task->task_id),
            (std::vector<std::string> { describe(START), describe(c.last) }));
    }
    EXPECT_TRUE(baidu.requests().isEmpty());

    // The worker's own failure naming a file whose title holds the phrase.
    auto outside = make_task(u"https://v.example/outside"_s);
    script->set(outside->url, Item { .file_name = u"../Unsupported URL tricks.mp4"_s });
    engine->enqueue(*outside);
    ASSERT_TRUE(wait_finished(outside));
    const TaskReport last = sink.reports(outside->task_id).back();
    EXPECT_EQ(last.status, TaskStatus::Failed);
    EXPECT_EQ(last.failure, FailureKind::Other) << describe(last);
    EXPECT_TRUE(last.error.value_or(QString()).contains(u"Unsupported URL tricks.mp4"_s));
}

TEST_F(DownloadEngineTest, ProgressIsThrottledButTransferEndsAlwaysPass)
{
    auto task = make_task(u"https://v.example/throttle"_s);
    script->set(task->url,
        Item { .steps = {
                   Script::downloading(u"10%"_s),
                   Script::downloading(u"20%"_s, {}, {}, {}, 300), // dropped
                   Script::downloading(u"30%"_s, {}, {}, {}, 400), // 0.7 s on
                   Script::finished({}, 0), // right after: still sent
                   Script::downloading(u"1%"_s), // next stream starts afresh
                   Script::finished(),
               } });
    const auto reports = run_task(task);
    EXPECT_EQ(describe(reports),
        describe({ START, progress(u"10%"_s, {}, {}, {}), progress(u"30%"_s, {}, {}, {}),
            transfer_finished({}), progress(u"1%"_s, {}, {}, {}), transfer_finished({}), DONE }));
}

TEST_F(DownloadEngineTest, ProgressTextsAreCleanedAndFallBackToTheTaskValues)
{
    auto task = make_task(u"https://v.example/texts"_s);
    task->set_progress(u"37%"_s);
    task->set_filename(u"/old/name.mp4"_s);
    script->set(task->url,
        Item { .steps = {
                   Script::downloading(u"\x1b[0;94m 42.5%\x1b[0m"_s,
                       u"\x1b[0;32m  1.00MiB/s\x1b[0m"_s, u" [0;33m00:05[0m"_s, {}),
                   Script::downloading({}, {}, {}, u"/new/name.mp4"_s, 650),
                   Script::finished({}),
               } });
    const auto reports = run_task(task);
    EXPECT_EQ(describe(reports),
        describe({ START, progress(u"42.5%"_s, u"1.00MiB/s"_s, u"00:05"_s, u"/old/name.mp4"_s),
            progress(u"37%"_s, {}, {}, u"/new/name.mp4"_s), transfer_finished(u"/old/name.mp4"_s),
            DONE }));
}

TEST_F(DownloadEngineTest, SnapshotValuesBecomeEngineOptions)
{
    const QString fake_path = out.file(u"bin"_s);
    const QString ffmpeg = make_executable(fake_path + u'/' + executable_file_name(u"ffmpeg"_s));
    ScopedEnv path("PATH", fake_path.toUtf8());

    const QString best = u"bestvideo+bestaudio/best"_s;
    struct Case
    {
        const char *name;
        RunConfig snapshot;
        qint64 duplicate_index;
        std::function<void(const MediaOptions &)> check;
    };
    const std::vector<Case> cases {
        { "defaults", {}, 1,
            [&](const MediaOptions &o) {
                EXPECT_EQ(o.format, best);
                // The engine writes into the task's hidden work folder inside the output folder.
                EXPECT_EQ(QFileInfo(o.output_dir).absolutePath(), QDir(out.path()).absolutePath());
                EXPECT_TRUE(QFileInfo(o.output_dir).fileName().startsWith(u".zorvell-"_s));
                EXPECT_TRUE(o.stop.stop_possible());
                EXPECT_EQ(o.duplicate_suffix, QString());
                EXPECT_TRUE(o.no_playlist);
                EXPECT_EQ(o.retries, 3);
                EXPECT_FALSE(o.ratelimit.has_value());
                EXPECT_EQ(o.ffmpeg_location, ffmpeg);
                EXPECT_FALSE(o.extract_mp3);
                EXPECT_FALSE(o.skip_download);
            } },
        { "512 KB/s", { .speed_limit_kbps = 512 }, 1,
            [](const MediaOptions &o) { EXPECT_EQ(o.ratelimit, 512 * 1024); } },
        { "speed above the range: its top", { .speed_limit_kbps = 20'000'000 }, 1,
            [](const MediaOptions &o) { EXPECT_EQ(o.ratelimit, qint64(10'000'000) * 1024); } },
        { "speed 0", { .speed_limit_kbps = 0 }, 1,
            [](const MediaOptions &o) { EXPECT_FALSE(o.ratelimit.has_value()); } },
        { "speed below 0: no limit", { .speed_limit_kbps = -5 }, 1,
            [](const MediaOptions &o) { EXPECT_FALSE(o.ratelimit.has_value()); } },
        { "8k", { .quality = u"8k"_s }, 1,
            [](const MediaOptions &o) {
                EXPECT_EQ(o.format, u"bestvideo[height<=4320]+bestaudio/best[height<=4320]/best"_s);
            } },
        { "4k", { .quality = u"4k"_s }, 1,
            [](const MediaOptions &o) {
                EXPECT_EQ(o.format, u"bestvideo[height<=2160]+bestaudio/best[height<=2160]/best"_s);
            } },
        { "1080p", { .quality = u"1080p"_s }, 1,
            [](const MediaOptions &o) {
                EXPECT_EQ(o.format, u"bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"_s);
            } },
        { "720p", { .quality = u"720p"_s }, 1,
            [](const MediaOptions &o) {
                EXPECT_EQ(o.format, u"bestvideo[height<=720]+bestaudio/best[height<=720]/best"_s);
            } },
        { "unknown quality", { .quality = u"240p"_s }, 1,
            [&](const MediaOptions &o) { EXPECT_EQ(o.format, best); } },
        { "mp3 whatever the quality", { .mode = MODE_AUDIO_MP3, .quality = u"8k"_s }, 1,
            [](const MediaOptions &o) {
                EXPECT_EQ(o.format, u"bestaudio/best"_s);
                EXPECT_TRUE(o.extract_mp3);
            } },
        { "playlists allowed", { .allow_playlist = true }, 1,
            [](const MediaOptions &o) { EXPECT_FALSE(o.no_playlist); } },
        { "retries", { .retries = 7 }, 1, [](const MediaOptions &o) { EXPECT_EQ(o.retries, 7); } },
        { "third copy", {}, 3,
            [](const MediaOptions &o) { EXPECT_EQ(o.duplicate_suffix, u"_3"_s); } },
        { "index 0 counts as 1", {}, 0,
            [](const MediaOptions &o) { EXPECT_EQ(o.duplicate_suffix, QString()); } },
    };
    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto task
            = make_task(u"https://v.example/opt-"_s + QString::fromUtf8(c.name), c.duplicate_index);
        script->set(task->url, Item {});
        set_snapshot(c.snapshot);
        engine->enqueue(*task);
        ASSERT_TRUE(wait_finished(task));
        ASSERT_TRUE(sink.saw_status(task->task_id, TaskStatus::Done));
        const auto downloads = script->calls_of(u"download"_s);
        ASSERT_FALSE(downloads.empty());
        EXPECT_EQ(downloads.back().url, task->url);
        c.check(downloads.back().options);
    }
    EXPECT_TRUE(script->calls_of(u"probe"_s).empty()) << "the probe runs only with the limit on";
}

TEST_F(DownloadEngineTest, AnEmptySnapshotUsesTheDefaultOutputFolder)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().toUtf8());
    QDir(home.path()).mkpath(u"Downloads"_s);
    engine->set_config_snapshot({});
    auto task = make_task(u"https://v.example/default"_s);
    script->set(task->url, Item {});
    run_task(task);
    const auto downloads = script->calls_of(u"download"_s);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(QFileInfo(downloads[0].options.output_dir).absolutePath(), default_output_dir());
    EXPECT_TRUE(downloads[0].options.output_dir.startsWith(home.path()));
    EXPECT_TRUE(QFileInfo(default_output_dir()).isDir());
    EXPECT_EQ(downloads[0].options.format, u"bestvideo+bestaudio/best"_s);
    EXPECT_TRUE(downloads[0].options.no_playlist);
    EXPECT_EQ(downloads[0].options.retries, 3);
    EXPECT_FALSE(downloads[0].options.ratelimit.has_value());
}

TEST_F(DownloadEngineTest, DurationLimitRules)
{
    struct Case
    {
        const char *name;
        std::optional<qint64> max_minutes; // nothing: the default
        std::optional<double> duration;
        std::optional<std::pair<QString, QString>> skipped; // {minutes} and {limit}
    };
    const std::vector<Case> cases {
        { "600.9 s counts as 600", {}, 600.9, std::nullopt },
        { "601 s", {}, 601.0, std::pair { u"10.0"_s, u"10"_s } },
        { "659 s", {}, 659.0, std::pair { u"11.0"_s, u"10"_s } },
        { "max 0 means 10", 0, 601.0, std::pair { u"10.0"_s, u"10"_s } },
        { "max -5 means 1", -5, 61.0, std::pair { u"1.0"_s, u"1"_s } },
        { "max -5, 60 s", -5, 60.0, std::nullopt },
        { "max 15", 15, 659.0, std::nullopt },
        { "max 700 means 600", 700, 36060.0, std::pair { u"601.0"_s, u"600"_s } },
        { "no duration", {}, std::nullopt, std::nullopt },
    };
    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto task = make_task(u"https://v.example/len-"_s + QString::fromUtf8(c.name));
        script->set(
            task->url, Item { .probe = MediaInfo { u"Probed"_s, c.duration, {}, {}, {}, {} } });
        RunConfig config { .enable_duration_limit = true };
        if (c.max_minutes)
            config.max_duration_minutes = *c.max_minutes;
        set_snapshot(config);
        const size_t downloads_before = script->calls_of(u"download"_s).size();
        engine->enqueue(*task);
        ASSERT_TRUE(wait_finished(task));
        const auto reports = sink.reports(task->task_id);
        const size_t downloads = script->calls_of(u"download"_s).size() - downloads_before;
        if (c.skipped) {
            EXPECT_EQ(describe(reports),
                describe(
                    { START, titled(u"Probed"_s), too_long(c.skipped->first, c.skipped->second) }));
            EXPECT_EQ(downloads, 0u);
        } else {
            EXPECT_EQ(reports.back(), DONE);
            EXPECT_EQ(downloads, 1u);
        }
        const auto probes = script->calls_of(u"probe"_s);
        ASSERT_FALSE(probes.empty());
        EXPECT_TRUE(probes.back().options.skip_download);
    }
}

TEST_F(DownloadEngineTest, Mp3WithoutFfmpegFailsBeforeProbeAndDownload)
{
    TempDir empty_path;
    ScopedEnv path("PATH", empty_path.path().toUtf8());
    ASSERT_TRUE(find_ffmpeg_exe().isEmpty()) << "an ffmpeg beside the test binary?";

    auto mp3 = make_task(u"https://v.example/song"_s);
    auto video = make_task(u"https://v.example/clip"_s);
    script->set(mp3->url, Item { .probe = MediaInfo { u"P"_s, 5.0, {}, {}, {}, {} } });
    script->set(video->url, Item {});
    set_snapshot({ .mode = MODE_AUDIO_MP3, .enable_duration_limit = true });
    EXPECT_EQ(describe(run_task(mp3)), describe({ START, failed(NO_FFMPEG) }));
    EXPECT_TRUE(script->calls_of(u"probe"_s).empty());
    EXPECT_TRUE(script->calls_of(u"download"_s).empty());

    // Video mode does without: the location is simply not passed.
    set_snapshot({});
    engine->enqueue(*video);
    ASSERT_TRUE(wait_finished(video));
    EXPECT_EQ(sink.reports(video->task_id).back(), DONE);
    EXPECT_EQ(script->calls_of(u"download"_s).at(0).options.ffmpeg_location, QString());
}

TEST_F(DownloadEngineTest, AFailureBeforeTheDownloadFailsOnlyThatTask)
{
    const QString blocker = out.write(u"plain-file"_s, "x");
    struct Case
    {
        const char *name;
        RunConfig snapshot;
        QString error_part;
    };
    const std::vector<Case> cases {
        { "folder cannot be created", { .output_dir = blocker + u"/sub"_s }, blocker },
    };
    engine->start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = make_task(u"https://v.example/bad-"_s + QString::fromUtf8(c.name));
        script->set(bad->url, Item {});
        set_snapshot(c.snapshot);
        engine->enqueue(*bad);
        ASSERT_TRUE(wait_finished(bad));
        const auto reports = sink.reports(bad->task_id);
        ASSERT_EQ(reports.size(), 2u) << describe(reports);
        EXPECT_EQ(reports[0], START);
        EXPECT_EQ(reports[1].status, TaskStatus::Failed);
        EXPECT_TRUE(reports[1].error.value_or(QString()).contains(c.error_part))
            << describe(reports[1]);

        // The same worker goes on with the next task.
        auto good = make_task(u"https://v.example/good-"_s + QString::fromUtf8(c.name));
        script->set(good->url, Item {});
        set_snapshot({});
        engine->enqueue(*good);
        ASSERT_TRUE(wait_finished(good));
        EXPECT_EQ(sink.reports(good->task_id).back(), DONE);
    }
    EXPECT_EQ(engine->live_workers(), 1);
}

TEST_F(DownloadEngineTest, StopCancelsADownloadAtItsNextReport)
{
    auto task = make_task(u"https://v.example/slow"_s);
    script->set(task->url, Item { .report_until_stopped_ms = 20 });
    engine->start(1);
    engine->enqueue(*task);
    ASSERT_TRUE(wait_until([&] { return sink.reports(task->task_id).size() >= 2; }));
    engine->stop();
    ASSERT_TRUE(wait_finished(task));
    const auto reports = sink.reports(task->task_id);
    EXPECT_EQ(reports.front(), START);
    EXPECT_EQ(reports.back(), CANCELLED);
    EXPECT_EQ(sink.finishes(task->task_id), 1);
}

TEST_F(DownloadEngineTest, StopReachesADownloadThatReportsNothing)
{
    auto task = make_task(u"https://v.example/stalled"_s);
    script->set(task->url, Item { .stall_until_stopped = true });
    engine->start(1);
    engine->enqueue(*task);
    ASSERT_TRUE(wait_until([&] { return !script->calls_of(u"download"_s).empty(); }));
    engine->stop();
    ASSERT_TRUE(wait_finished(task));
    EXPECT_EQ(describe(sink.reports(task->task_id)), describe({ START, CANCELLED }));
}

TEST_F(DownloadEngineTest, DestroyingTheEngineJoinsItsWorkers)
{
    auto busy = make_task(u"https://v.example/busy"_s);
    script->set(busy->url, Item { .report_until_stopped_ms = 20 });
    engine->start(2);
    engine->enqueue(*busy);
    ASSERT_TRUE(wait_until([&] { return sink.reports(busy->task_id).size() >= 2; }));
    engine.reset();
    // Joined: the cancel is on the queue the moment the destructor returns.
    EXPECT_EQ(sink.finishes(busy->task_id), 1);
    EXPECT_EQ(sink.reports(busy->task_id).back(), CANCELLED);
}

TEST_F(DownloadEngineTest, AWorkerUsesTheTaskAsItWasWhenQueued)
{
    auto task = make_task(u"https://v.example/copied"_s);
    task->set_title(u"Queued title"_s);
    script->set(task->url, Item { .probe = MediaInfo {} });
    set_snapshot(RunConfig { .enable_duration_limit = true });
    engine->enqueue(*task);
    task->set_title(u"Changed later"_s);
    task.reset(); // the record may go; the job stays whole
    engine->start(1);
    ASSERT_TRUE(wait_until([&] { return sink.finishes(1) > 0; }));
    EXPECT_EQ(sink.merged(1).title, u"Queued title"_s);
    EXPECT_TRUE(sink.saw_status(1, TaskStatus::Done));
}

TEST_F(DownloadEngineTest, StopReachesTheOldRunEvenWhenANewRunStartsAtOnce)
{
    auto slow = make_task(u"https://v.example/held"_s);
    auto other = make_task(u"https://v.example/other"_s);
    script->set(slow->url, Item { .report_until_stopped_ms = 20 });
    script->set(other->url, Item { .title = u"Other"_s });
    engine->start(1);
    engine->enqueue(*slow);
    ASSERT_TRUE(wait_until([&] { return sink.reports(slow->task_id).size() >= 2; }));

    engine->stop();
    engine->start(1);
    // The new run queues the held task again; it must wait for the old worker to let go.
    script->set(slow->url, Item { .title = u"Second go"_s });
    engine->enqueue(*slow);
    engine->enqueue(*other);

    ASSERT_TRUE(wait_finished(other));
    ASSERT_TRUE(wait_finished(slow, 2));
    const auto reports = sink.reports(slow->task_id);
    const auto cancelled = std::find(reports.begin(), reports.end(), CANCELLED);
    ASSERT_NE(cancelled, reports.end()) << describe(reports);
    EXPECT_EQ(*std::next(cancelled), START) << "the second go starts after the first ended";
    EXPECT_EQ(reports.back(), DONE);

    const auto downloads = script->calls_of(u"download"_s);
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(downloads[0].url, slow->url);
    for (size_t i = 1; i < downloads.size(); ++i)
        EXPECT_NE(downloads[i].thread, downloads[0].thread) << "the stopped worker took a task";
    EXPECT_TRUE(wait_until([&] { return engine->live_workers() == 1; }));
    EXPECT_TRUE(engine->running());
}

TEST_F(DownloadEngineTest, AnEngineThatCannotLoadIsReportedOncePerWorker)
{
    script->set_load_ok(false);
    auto task = make_task(u"https://v.example/waiting"_s);
    engine->enqueue(*task);
    engine->start(2);
    ASSERT_TRUE(wait_until([&] { return engine->live_workers() == 0; }));
    EXPECT_EQ(sink.count(UiMessageKind::EngineMissing), 2);
    for (const UiMessage &m : sink.messages())
        if (m.kind == UiMessageKind::EngineMissing)
            EXPECT_EQ(m.text, u"fake-engine 无法使用：脚本不让它加载"_s) << "it says why";
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(engine->queued_tasks(), 1) << "queued tasks stay for a later start";
    EXPECT_TRUE(sink.reports(task->task_id).empty());
    EXPECT_FALSE(engine->media_engine_available());

    script->set_load_ok(true);
    EXPECT_TRUE(engine->media_engine_available());
    engine->start(1);
    ASSERT_TRUE(wait_finished(task));
    EXPECT_EQ(describe(sink.reports(task->task_id)), describe({ START, failed(UNSUPPORTED) }));
    EXPECT_EQ(engine->media_engine_display_name(), u"fake-engine"_s);
    EXPECT_EQ(engine->media_engine_install_command(), u"install fake-engine"_s);
}

TEST_F(DownloadEngineTest, BaiduLandingLinksFallBackToTheDirectDownload)
{
    const QByteArray media(300000, 'm');
    LoopbackHttpServer server;
    server.route("/media.mp4", [&](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "video/mp4"));
        r.body = media;
        return r;
    });
    server.route("/landing", [&](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "text/html; charset=utf-8"));
        r.body = "<html><head><title>Cat video - 百度视频</title></head><body><script>var "
                 "d={\"src\":\""
            + server.url("/media.mp4").toUtf8().replace("/", "\\/") + "\"};</script></body></html>";
        return r;
    });
    server.route("/empty", [&](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "text/html"));
        r.body = "<html><head><title>Nothing</title></head><body></body></html>";
        return r;
    });
    const QString query = u"?from=mbd.baidu.com/newspage/data/videolanding&nid=sv_77"_s;

    auto ok = make_task(server.url("/landing") + query, 2);
    auto empty = make_task(server.url("/empty") + query);
    engine->start(1);
    engine->enqueue(*ok);
    engine->enqueue(*empty);
    ASSERT_TRUE(wait_finished(ok, 1, 20000));
    ASSERT_TRUE(wait_finished(empty, 1, 20000));

    const QString begins
        = u"log: 任务#%1：fake-engine 不支持百家号链接，改为尝试解析页面中的真实 mp4……"_s;
    const auto line = sink.timeline(ok->task_id);
    const QString file = out_file(u"Cat video_2.mp4"_s);
    ASSERT_GE(line.size(), 6u);
    EXPECT_EQ(line[0], describe(START));
    EXPECT_EQ(line[1], begins.arg(ok->task_id).toStdString());
    EXPECT_EQ(line[2], describe(titled(u"Cat video"_s)));
    EXPECT_EQ(line[line.size() - 3], describe(transfer_finished(file)));
    EXPECT_EQ(line[line.size() - 2],
        u"log: 任务#%1：已从百家号页面解析出真实 mp4 并完成直链下载。"_s.arg(ok->task_id)
            .toStdString());
    EXPECT_EQ(line.back(), describe(DONE));
    EXPECT_EQ(TempDir::read(file), media);

    const auto reports = sink.reports(empty->task_id);
    EXPECT_EQ(describe(reports),
        describe({ START,
            failed(
                u"百家号页面已尝试直链解析，但仍失败：未能从百家号页面中解析到真实 mp4 地址"_s) }));
}

TEST_F(DownloadEngineTest, AStopDuringTheBaiduPageFetchCancelsTheTask)
{
    LoopbackHttpServer server;
    server.route("/landing", [](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.stall_headers = true; // the page never answers
        return r;
    });
    auto task
        = make_task(server.url("/landing") + u"?from=mbd.baidu.com/newspage/data/videolanding"_s);
    engine->start(1);
    engine->enqueue(*task);
    ASSERT_TRUE(wait_until([&] { return !server.requests().isEmpty(); }, 20000));
    engine->stop();
    // The page's own time-out is 20 s: a stop that waited for it would fail here.
    ASSERT_TRUE(wait_finished(task, 1, 10000));
    EXPECT_EQ(sink.reports(task->task_id).back(), CANCELLED);
}

// The engine on a clock the test moves: pauses of a minute take no time.
class SitePauseTest : public DownloadEngineTest
{
protected:
    void SetUp() override
    {
        engine = std::make_unique<DownloadEngine>(queue, Script::factory(script), clock.function());
        set_snapshot({ .retries = 0 });
    }
    void TearDown() override
    {
        DownloadEngineTest::TearDown();
        engine.reset(); // before the clock it reads
    }

    // Moves the engine's clock on and wakes the workers that wait for it.
    void advance(std::chrono::seconds by)
    {
        clock.advance(by);
        engine->notify_time_changed();
    }
    QStringList log_lines()
    {
        QStringList lines;
        for (const UiMessage &m : sink.messages())
            if (m.kind == UiMessageKind::Log)
                lines << m.text;
        return lines;
    }
    QStringList pause_lines() { return log_lines().filter(u"限制了下载"_s); }
    QStringList downloads()
    {
        QStringList urls;
        for (const auto &call : script->calls_of(u"download"_s))
            urls << call.url;
        return urls;
    }
    TaskPtr limited_task(const QString &url)
    {
        script->set(url, Item { .failure = LIMITED });
        return make_task(url);
    }
    TaskPtr fine_task(const QString &url)
    {
        script->set(url, Item { .title = u"Fine"_s });
        return make_task(url);
    }
    // The row as the window shows it after the task's reports so far.
    static std::pair<QString, QString> status_and_reason(const std::vector<TaskReport> &reports)
    {
        DownloadTask task(1, u"https://x.example/"_s);
        for (const TaskReport &r : reports)
            task.apply(r);
        return { status_text(task.status), failure_reason(task.failure, task.error) };
    }

    const QString LIMITED
        = u"ERROR: [generic] Unable to download webpage: HTTP Error 429: Too Many Requests"_s;
    FakeClock clock;
};

TEST_F(SitePauseTest, ARateLimitPausesItsSiteWhileOtherSitesGoOnAndUsesNoRetry)
{
    auto a1 = limited_task(u"https://a.example/1"_s);
    auto a2 = fine_task(u"https://www.a.example/2"_s);
    auto b1 = fine_task(u"https://b.example/1"_s);
    engine->start(1);
    for (const auto &t : { a1, a2, b1 })
        engine->enqueue(*t);

    // The site of a1 pauses; a2 waits with it, b1 goes on.
    ASSERT_TRUE(wait_finished(b1));
    EXPECT_EQ(downloads(), (QStringList { a1->url, b1->url }));
    EXPECT_EQ(pause_lines(),
        QStringList { u"站点 a.example 限制了下载（HTTP 429），暂停 60 秒后继续。"_s });
    EXPECT_EQ(
        describe(sink.reports(a1->task_id)), describe({ START, TaskReport::waiting_for_site() }));
    EXPECT_EQ(status_and_reason(sink.reports(a1->task_id)),
        std::pair(STATUS_WAITING, u"网站限流，稍后自动重试"_s));
    EXPECT_TRUE(sink.reports(a2->task_id).empty());
    const SiteQueueStatus cooling = engine->site_status();
    EXPECT_TRUE(cooling.only_cooling_left());
    EXPECT_EQ(cooling.queued, 2);
    ASSERT_EQ(cooling.cooling.size(), 1u);
    EXPECT_EQ(cooling_status_text(cooling.cooling[0]), u"等待站点冷却：a.example 01:00"_s);

    // The site answers again after the pause: a1 comes first, as the oldest.
    advance(std::chrono::seconds(59));
    script->set(a1->url, Item { .title = u"Fine"_s });
    EXPECT_EQ(cooling_status_text(engine->site_status().cooling.at(0)),
        u"等待站点冷却：a.example 00:01"_s);
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(wait_finished(a1));
    ASSERT_TRUE(wait_finished(a2));
    EXPECT_EQ(downloads(), (QStringList { a1->url, b1->url, a1->url, a2->url }));
    EXPECT_TRUE(log_lines().contains(u"站点 a.example 继续下载。"_s));
    EXPECT_EQ(sink.reports(a1->task_id).back(), DONE);
    // The pause used none of the task's retries: every download asked for the option's 0.
    for (const auto &call : script->calls_of(u"download"_s))
        EXPECT_EQ(call.options.retries, 0);
    EXPECT_FALSE(engine->site_status().has_work());
}

// Each further pause of a site doubles; a finished task of that site starts it afresh.
TEST_F(SitePauseTest, PausesDoubleAndASuccessResetsThem)
{
    auto a1 = limited_task(u"https://a.example/1"_s);
    auto a2 = limited_task(u"https://a.example/2"_s);
    auto a3 = fine_task(u"https://a.example/3"_s);
    engine->start(1);
    for (const auto &t : { a1, a2, a3 })
        engine->enqueue(*t);
    const auto pauses_become = [&](qsizetype count) {
        return wait_until([&] { return pause_lines().size() == count; });
    };
    ASSERT_TRUE(pauses_become(1)); // a1
    advance(std::chrono::seconds(60));
    ASSERT_TRUE(pauses_become(2)); // a1 again
    script->set(a1->url, Item { .title = u"Fine"_s });
    advance(std::chrono::seconds(120));
    ASSERT_TRUE(pauses_become(3)); // a1 done, then a2
    ASSERT_TRUE(wait_finished(a1));
    script->set(a2->url, Item { .title = u"Fine"_s });
    advance(std::chrono::seconds(60));
    ASSERT_TRUE(wait_finished(a2));
    ASSERT_TRUE(wait_finished(a3));
    EXPECT_EQ(pause_lines(),
        (QStringList { u"站点 a.example 限制了下载（HTTP 429），暂停 60 秒后继续。"_s,
            u"站点 a.example 限制了下载（HTTP 429），暂停 120 秒后继续。"_s,
            u"站点 a.example 限制了下载（HTTP 429），暂停 60 秒后继续。"_s }));
    EXPECT_EQ(log_lines().count(u"站点 a.example 继续下载。"_s), 3);
}

TEST_F(SitePauseTest, ATaskLimitedOnFivePausesInARowFails)
{
    set_snapshot({ .retries = 0, .cooldown_seconds = 5 });
    auto a1 = limited_task(u"https://a.example/1"_s);
    engine->start(1);
    engine->enqueue(*a1);
    const auto waits_after_pauses = [&](qsizetype count) {
        return wait_until([&] {
            return pause_lines().size() == count
                && sink.reports(a1->task_id).back() == TaskReport::waiting_for_site();
        });
    };
    for (int pauses = 1, seconds = 5; pauses < MAX_LIMITED_PAUSES; ++pauses, seconds *= 2) {
        ASSERT_TRUE(waits_after_pauses(pauses));
        advance(std::chrono::seconds(seconds));
    }
    ASSERT_TRUE(wait_finished(a1));
    EXPECT_EQ(downloads().size(), 5);
    EXPECT_EQ(sink.reports(a1->task_id).back(), failed(u"网站持续限流："_s + LIMITED));
    EXPECT_EQ(sink.reports(a1->task_id).back().failure, FailureKind::LimitedForGood);
    EXPECT_EQ(
        status_and_reason(sink.reports(a1->task_id)), std::pair(STATUS_FAILED, u"网站持续限流"_s));
    QStringList expected;
    for (int seconds : { 5, 10, 20, 40, 80 })
        expected << u"站点 a.example 限制了下载（HTTP 429），暂停 %1 秒后继续。"_s.arg(seconds);
    EXPECT_EQ(pause_lines(), expected);
}

// A stop drops the waiting tasks and the pause; the next run starts the site afresh.
TEST_F(SitePauseTest, AStopEndsThePause)
{
    auto a1 = limited_task(u"https://a.example/1"_s);
    auto a2 = fine_task(u"https://a.example/2"_s);
    engine->start(1);
    engine->enqueue(*a1);
    engine->enqueue(*a2);
    ASSERT_TRUE(wait_until([&] { return pause_lines().size() == 1; }));
    const std::vector<DownloadJob> dropped = engine->stop();
    std::vector<qint64> ids;
    for (const DownloadJob &job : dropped)
        ids.push_back(job.task_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector { a1->task_id, a2->task_id }));
    EXPECT_FALSE(engine->site_status().has_work());
    EXPECT_TRUE(engine->site_status().cooling.empty());

    ASSERT_TRUE(wait_until([&] { return engine->live_workers() == 0; }));
    script->set(a1->url, Item { .title = u"Fine"_s });
    engine->start(1);
    engine->enqueue(*a1);
    ASSERT_TRUE(wait_finished(a1)); // without moving the clock
    EXPECT_EQ(sink.reports(a1->task_id).back(), DONE);
}

// The per-site limit and the interval between starts come from the run options at the start.
TEST_F(SitePauseTest, PerSiteLimitAndIntervalHold)
{
    set_snapshot({ .site_concurrency = 1, .site_interval_seconds = 30 });
    auto a1 = make_task(u"https://a.example/1"_s);
    script->set(a1->url, Item { .stall_until_stopped = true });
    auto a2 = fine_task(u"https://a.example/2"_s);
    auto b1 = fine_task(u"https://b.example/1"_s);
    auto b2 = fine_task(u"https://b.example/2"_s);
    engine->start(3);
    for (const auto &t : { a1, a2, b1, b2 })
        engine->enqueue(*t);
    // The workers start a1 and b1 in either order; a2 waits for a1 to end, b2 for the interval.
    const auto started = [&] {
        QStringList urls = downloads();
        urls.sort();
        return urls;
    };
    ASSERT_TRUE(wait_finished(b1));
    ASSERT_TRUE(wait_until([&] { return downloads().size() == 2; }));
    EXPECT_EQ(started(), (QStringList { a1->url, b1->url }));
    EXPECT_EQ(engine->site_status().queued, 2);
    advance(std::chrono::seconds(30));
    ASSERT_TRUE(wait_finished(b2));
    EXPECT_EQ(started(), (QStringList { a1->url, b1->url, b2->url }));
    EXPECT_EQ(engine->queued_tasks(), 1);
}

// A Retry-After on the direct download's answer sets the pause.
TEST_F(SitePauseTest, TheDirectDownloadsRetryAfterSetsThePause)
{
    LoopbackHttpServer server;
    server.route("/landing", [](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.status = 429;
        r.add_header("Retry-After", "90");
        return r;
    });
    auto task
        = make_task(server.url("/landing") + u"?from=mbd.baidu.com/newspage/data/videolanding"_s);
    engine->start(1);
    engine->enqueue(*task);
    ASSERT_TRUE(wait_until([&] { return pause_lines().size() == 1; }, 20000));
    EXPECT_EQ(
        pause_lines()[0], u"站点 127.0.0.1 限制了下载（HTTP 429），按网站要求暂停 90 秒后继续。"_s);
    ASSERT_TRUE(wait_until([&] { return sink.reports(task->task_id).size() == 2u; }));
    EXPECT_EQ(sink.reports(task->task_id).back(), TaskReport::waiting_for_site());
}

TEST(FindExecutables, BesideTheProgramBeforeTheSearchPath)
{
    TempDir program;
    TempDir path_dir;
    const QStringList search { path_dir.path() };
    EXPECT_EQ(find_ffmpeg_exe(program.path(), search), QString());

    const QString on_path = make_executable(path_dir.file(u"ffmpeg"_s));
    EXPECT_EQ(find_ffmpeg_exe(program.path(), search), on_path);
    const QString flat = make_executable(program.file(u"ffmpeg/ffmpeg"_s));
    EXPECT_EQ(find_ffmpeg_exe(program.path(), search), flat);
    const QString in_bin = make_executable(program.file(u"ffmpeg/bin/ffmpeg"_s));
    EXPECT_EQ(find_ffmpeg_exe(program.path(), search), in_bin);

    EXPECT_EQ(find_ytdlp_exe(program.path(), search), QString());
    const QString ytdlp_on_path = make_executable(path_dir.file(u"yt-dlp"_s));
    EXPECT_EQ(find_ytdlp_exe(program.path(), search), ytdlp_on_path);
    const QString ytdlp_beside = make_executable(program.file(u"yt-dlp"_s));
    EXPECT_EQ(find_ytdlp_exe(program.path(), search), ytdlp_beside);
}

bool has_pair(const QStringList &args, const QString &option, const QString &value)
{
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option && args[i + 1] == value)
            return true;
    return false;
}

// Both engines read a download's printed lines this way, so what they tell of the file is alike.
TEST(YtDlpOutput, TheFileLineAndThePartsLineTellWhatTheFileHolds)
{
    struct Case
    {
        const char *name;
        std::vector<QByteArray> lines;
        QByteArray format; // MediaInfo::format as JSON
    };
    const std::vector<Case> cases {
        { "a merge: the parts' codecs and sizes, nothing else of them",
            { R"([zorvell-file]{"title": "T", "filepath": "/o/T.mp4", "ext": "mp4", "height": 720, "width": 1280, "vcodec": "avc1.64001F", "acodec": "mp4a.40.2"})",
                R"([zorvell-parts][{"vcodec": "avc1.64001F", "acodec": "none", "height": 720, "width": 1280, "url": "https://x/v", "http_headers": {"Cookie": "s=1"}}, {"vcodec": "none", "acodec": "mp4a.40.2", "height": null}])" },
            R"({"ext": "mp4", "height": 720, "width": 1280, "vcodec": "avc1.64001F", "acodec": "mp4a.40.2",
                "requested_formats": [{"vcodec": "avc1.64001F", "acodec": "none", "height": 720, "width": 1280},
                    {"vcodec": "none", "acodec": "mp4a.40.2"}]})" },
        { "no merge: the parts line says NA",
            { R"([zorvell-file]{"filepath": "/o/a.mp3", "ext": "mp3", "vcodec": "none", "acodec": "mp3", "height": null})",
                "[zorvell-parts]NA" },
            R"({"ext": "mp3", "vcodec": "none", "acodec": "mp3"})" },
        { "a playlist: each item's file line starts afresh",
            { R"([zorvell-file]{"ext": "webm", "vcodec": "vp9", "acodec": "opus"})",
                R"([zorvell-parts][{"vcodec": "vp9", "height": 360}])",
                R"([zorvell-file]{"ext": "mp4"})" },
            R"({"ext": "mp4"})" },
        { "the file line says nothing of the streams", { R"([zorvell-file]{"title": "T"})" },
            "{}" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfo info;
        for (const QByteArray &line : c.lines)
            YtDlpEngine::read_output_line(line, {}, info);
        EXPECT_EQ(QJsonDocument(info.format).toJson(QJsonDocument::Compact),
            QJsonDocument::fromJson(c.format).toJson(QJsonDocument::Compact));
    }
}

TEST(YtDlpArguments, OptionsMapToTheCommandLine)
{
    MediaOptions plain;
    plain.output_dir = u"/out/50% [x]"_s;
    const QString url = u"-x https://e.example/a?b=$(id)&c=`x`"_s;
    const QStringList a = YtDlpEngine::download_arguments(url, plain);
    EXPECT_EQ(a.mid(a.size() - 2), (QStringList { u"--"_s, url })) << "the link comes after --";
    EXPECT_TRUE(has_pair(a, u"-f"_s, u"bestvideo+bestaudio/best"_s));
    EXPECT_TRUE(has_pair(a, u"-P"_s, u"/out/50% [x]"_s));
    EXPECT_TRUE(has_pair(a, u"-o"_s, YtDlpEngine::output_template({})));
    EXPECT_TRUE(has_pair(a, u"--retries"_s, u"3"_s));
    for (const QString &flag :
        { u"--windows-filenames"_s, u"--no-playlist"_s, u"--quiet"_s, u"--no-warnings"_s,
            u"--progress"_s, u"--newline"_s, u"--continue"_s, u"--no-simulate"_s })
        EXPECT_TRUE(a.contains(flag)) << flag.toStdString();
    for (const QString &flag : { u"--limit-rate"_s, u"--ffmpeg-location"_s, u"-x"_s,
             u"--yes-playlist"_s, u"--skip-download"_s })
        EXPECT_FALSE(a.mid(0, a.size() - 1).contains(flag)) << flag.toStdString();

    MediaOptions all = plain;
    all.format = u"bestaudio/best"_s;
    all.no_playlist = false;
    all.retries = 5;
    all.ratelimit = 512 * 1024;
    all.ffmpeg_location = u"/opt/ffmpeg/bin/ffmpeg"_s;
    all.extract_mp3 = true;
    all.duplicate_suffix = u"_3"_s;
    const QStringList b = YtDlpEngine::download_arguments(url, all);
    EXPECT_TRUE(has_pair(b, u"--limit-rate"_s, u"524288"_s));
    EXPECT_TRUE(has_pair(b, u"--ffmpeg-location"_s, u"/opt/ffmpeg/bin/ffmpeg"_s));
    EXPECT_TRUE(has_pair(b, u"--retries"_s, u"5"_s));
    EXPECT_TRUE(b.contains(u"--yes-playlist"_s));
    EXPECT_TRUE(has_pair(b, u"-x"_s, u"--audio-format"_s));
    EXPECT_TRUE(has_pair(b, u"--audio-format"_s, u"mp3"_s));
    EXPECT_TRUE(has_pair(b, u"--audio-quality"_s, u"192"_s));
    EXPECT_TRUE(has_pair(b, u"-o"_s, YtDlpEngine::output_template(u"_3"_s)));
#ifdef Q_OS_WIN
    EXPECT_EQ(YtDlpEngine::output_template(u"_3"_s), u"%(title).200s_3.%(ext)s"_s);
#else
    EXPECT_EQ(YtDlpEngine::output_template(u"_3"_s), u"%(title).200B_3.%(ext)s"_s);
#endif

    for (const QString &flag : { u"--proxy"_s, u"--cookies"_s, u"--cookies-from-browser"_s })
        EXPECT_FALSE(a.mid(0, a.size() - 1).contains(flag)) << flag.toStdString();
    // Network and sign-in: the proxy with its password (the engine's own business), a browser
    // (warnings kept: they tell of cookies it cannot decrypt) or a private cookies file.
    MediaOptions network = plain;
    network.proxy = u"socks5h://u:p%40ss@127.0.0.1:1080"_s;
    network.cookies_from_browser = u"firefox"_s;
    const QStringList n = YtDlpEngine::download_arguments(url, network);
    EXPECT_TRUE(has_pair(n, u"--proxy"_s, u"socks5h://u:p%40ss@127.0.0.1:1080"_s));
    EXPECT_TRUE(has_pair(n, u"--cookies-from-browser"_s, u"firefox"_s));
    EXPECT_FALSE(n.contains(u"--no-warnings"_s));
    EXPECT_EQ(n.mid(n.size() - 2), (QStringList { u"--"_s, url }));
    network.cookies_from_browser.clear();
    network.cookies_file = u"/tmp/private/cookies.txt"_s;
    const QStringList f = YtDlpEngine::probe_arguments(url, network);
    EXPECT_TRUE(has_pair(f, u"--cookies"_s, u"/tmp/private/cookies.txt"_s));
    EXPECT_TRUE(f.contains(u"--no-warnings"_s));

    MediaOptions probe = plain;
    probe.skip_download = true;
    const QStringList p = YtDlpEngine::probe_arguments(url, probe);
    EXPECT_TRUE(p.contains(u"--skip-download"_s));
    EXPECT_TRUE(p.contains(u"--dump-single-json"_s));
    EXPECT_FALSE(p.contains(u"--print"_s));
    EXPECT_EQ(p.mid(p.size() - 2), (QStringList { u"--"_s, url }));
}

} // namespace

} // namespace zorvell

/*
 * Downloads real files from a loopback HTTP server into one temporary folder and checks which file
 * each task ends up with. The fixture serves two different videos under clashing names, builds an
 * engine on a queue it shares with the sink, and shuts that engine down afterwards. Tests start
 * the engine, enqueue tasks and wait on the sink, whose reports also give the file names to
 * examine. Contents are compared by hash, so a task holding another task's bytes is noticed even
 * when the names look right.
 */
#include "engine/baidu_direct.h"
#include "engine/child_reaper.h"
#include "engine/download_engine.h"
#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "media_fixtures.h"
#include "process_groups.h"
#include "temp_dir.h"
#include "ui_message_sink.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;

// Tasks whose files would share a name, with the real yt-dlp and ffmpeg: every finished task
// owns a whole file of its own, and nothing that was in the folder before is touched.

namespace {

// A failed comparison prints both sides, so 64 hex digits stand in for whole videos and keep the
// message readable.
QByteArray digest(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

class NameCollisions : public ::testing::Test
{
protected:
    // The videos are made once and shared by the tests through static members. Their arguments
    // differ (2 and 3) because the checks depend on telling one video from the other by content.
    static void SetUpTestSuite()
    {
        video_a = fixture_mp4(2);
        video_b = fixture_mp4(3);
    }

    void SetUp() override
    {
        ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
        ASSERT_FALSE(video_a.isEmpty());
        ASSERT_FALSE(video_b.isEmpty());
        // Different videos that yt-dlp names alike: the title comes from the last path part.
        for (const QByteArray folder : { "a", "b", "c" }) {
            // Folders a and c serve video_a and b serves video_b, so jobs for a and b that got
            // mixed up show as a digest mismatch.
            const QString &file = folder == "b" ? video_b : video_a;
            server.serve_file("/" + folder + "/clip.mp4", file, "video/mp4");
        }
        // This path decodes to "Video [4320].mp4". The clean-up rename case runs it beside plain
        // Video.mp4, which carries the other video, so an overwrite would change a digest.
        server.serve_file("/x/Video%20%5B4320%5D.mp4", video_a, "video/mp4");
        server.serve_file("/y/Video.mp4", video_b, "video/mp4");
        server.route("/stall/clip.mp4", [](const Server::Request &) {
            Server::Response r;
            r.add_header("Content-Type", "video/mp4");
            r.file_path = video_b;
            r.stall_after = 20000;
            return r;
        });
    }

    // The engine is already null when a test has reset it or when SetUp failed before one was
    // made. After an ASSERT that left the test early it may still be running, and must end before
    // the output folder is removed.
    void TearDown() override
    {
        if (!engine)
            return;
        engine->stop();
        engine.reset();
    }

    // The output folder is set last, so it overrides whatever the passed configuration holds.
    // Every engine made here reports to the same queue.
    void make_engine(RunConfig config = {})
    {
        engine = std::make_unique<DownloadEngine>(queue, ytdlp_engine_factory());
        config.output_dir = out.path();
        engine->set_config_snapshot(config);
    }

    // The names start with a dot, so without QDir::Hidden the list would be empty and the check
    // for leftovers would pass for nothing.
    QStringList work_folders() const
    {
        return QDir(out.path())
            .entryList({ u".zorvell-*"_s }, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    static inline QString video_a;
    static inline QString video_b;
    Server server;
    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    UiMessageSink sink { queue };
    std::unique_ptr<DownloadEngine> engine;
    TempDir out;
};

TEST_F(NameCollisions, EveryFinishedTaskOwnsAWholeFileOfItsOwn)
{
    const QByteArray a = TempDir::read(video_a);
    const QByteArray b = TempDir::read(video_b);
    struct Job
    {
        QByteArray path;
        // The duplicate link case queues one URL with indexes 1 and 2 while clip_2.mp4 already
        // holds "taken"; both tasks need files of their own and those five bytes must survive.
        qint64 duplicate_index = 1;
        QByteArray served; // empty: an MP3 made from the video
    };
    struct Case
    {
        const char *name;
        std::map<QString, QByteArray> before; // files in the output folder before the run
        std::vector<Job> jobs;
        RunConfig snapshot {};
        // A direct download of this stem runs beside the jobs (the Baidu fallback's path).
        QString direct_stem {};
    };
    // In the stopped part case, the first 5000 bytes of video a lie in clip.mp4.part while the job
    // serves b. Continuing from them would give a file that matches neither digest.
    const Case cases[] = {
        { "same title on disk", { { u"clip.mp4"_s, "an older file" } },
            { { "/a/clip.mp4", 1, a }, { "/b/clip.mp4", 1, b } } },
        { "two at once", {}, { { "/a/clip.mp4", 1, a }, { "/b/clip.mp4", 1, b } } },
        { "a stopped part, then a different video", { { u"clip.mp4.part"_s, a.left(5000) } },
            { { "/b/clip.mp4", 1, b } } },
        { "mp3 after a video", { { u"clip.mp4"_s, a } }, { { "/b/clip.mp4", 1, {} } },
            { .mode = MODE_AUDIO_MP3 } },
        { "the clean-up rename against a running download", {},
            { { "/x/Video%20%5B4320%5D.mp4", 1, a }, { "/y/Video.mp4", 1, b } } },
        { "direct download against yt-dlp", {}, { { "/b/clip.mp4", 1, b } }, {}, u"clip"_s },
        { "a duplicate link", { { u"clip_2.mp4"_s, "taken" } },
            { { "/c/clip.mp4", 1, a }, { "/c/clip.mp4", 2, a } } },
    };

    // Ids keep rising across cases because the sink lives for the whole test. If the second case
    // began at 1 again instead of 3, the finish from the first case would end its wait at once.
    qint64 next_id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(out.path()).removeRecursively();
        QDir().mkpath(out.path());
        for (const auto &[name, bytes] : c.before)
            out.write(name, bytes);
        make_engine(c.snapshot);

        std::vector<std::shared_ptr<DownloadTask>> tasks;
        for (const Job &job : c.jobs) {
            tasks.push_back(std::make_shared<DownloadTask>(next_id++, server.url(job.path)));
            tasks.back()->duplicate_index = job.duplicate_index;
        }
        engine->start(2);
        for (const auto &task : tasks)
            engine->enqueue(*task);
        // Declared before the thread that writes it: if an ASSERT leaves the loop early, the
        // jthread joins in its destructor while this string still exists.
        QString direct_file;
        std::jthread direct;
        if (!c.direct_stem.isEmpty())
            direct = std::jthread([&] {
                UiQueue ignored;
                direct_file = direct_download_file(server.url("/a/clip.mp4"), out.path(),
                    c.direct_stem, TaskReporter { &ignored, 0, 0 }, {});
            });
        for (const auto &task : tasks)
            ASSERT_TRUE(wait_until([&] { return sink.finishes(task->task_id) > 0; }, 60000));
        // The join has to come before direct_file is read below, since the thread assigns it
        // without a lock.
        if (direct.joinable())
            direct.join();
        engine.reset();

        QSet<QString> owned;
        for (size_t i = 0; i < tasks.size(); ++i) {
            const qint64 id = tasks[i]->task_id;
            SCOPED_TRACE(describe(sink.reports(id)));
            EXPECT_TRUE(sink.saw_status(id, TaskStatus::Done));
            const QString file = sink.merged(id).filename.value_or(QString());
            EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(out.path()).absolutePath());
            EXPECT_FALSE(owned.contains(file)) << "two tasks name one file";
            owned << file;
            const QByteArray bytes = TempDir::read(file);
            // An MP3 has no served bytes to compare with, so only its suffix and a size above 100
            // bytes are checked.
            if (c.jobs[i].served.isEmpty())
                EXPECT_TRUE(file.endsWith(u".mp3"_s) && bytes.size() > 100) << file.toStdString();
            else
                EXPECT_EQ(digest(bytes), digest(c.jobs[i].served)) << file.toStdString();
        }
        if (!c.direct_stem.isEmpty()) {
            EXPECT_FALSE(owned.contains(direct_file)) << direct_file.toStdString();
            EXPECT_EQ(digest(TempDir::read(direct_file)), digest(a));
        }
        for (const auto &[name, bytes] : c.before)
            EXPECT_EQ(digest(TempDir::read(out.file(name))), digest(bytes)) << name.toStdString();
        EXPECT_TRUE(work_folders().isEmpty()) << work_folders().join(u", "_s).toStdString();
    }
}

TEST_F(NameCollisions, StopEndsAStalledDownloadAndKeepsItsPartForTheNextRun)
{
    make_engine();
    DownloadTask task(1, server.url("/stall/clip.mp4"));
    engine->start(1);
    engine->enqueue(task);
    QList<qint64> groups;
    ASSERT_TRUE(wait_until(
        [&] {
            // Each poll refreshes the groups, and the last set is kept for use after the stop.
            // Waiting for a registered group and two reports ensures there is a running download
            // to stop.
            groups = registered_child_groups();
            return !groups.isEmpty() && sink.saw_status(1, TaskStatus::Downloading)
                && sink.reports(1).size() >= 2;
        },
        30000))
        << describe(sink.reports(1));

    // The server sends nothing more: no progress report comes to notice the stop.
    engine->stop();
    EXPECT_TRUE(wait_until(
        [&] {
            // Whole groups are examined, so a helper process left behind by yt-dlp counts as well.
            for (qint64 pgid : groups)
                if (!processes_in_group(pgid).isEmpty())
                    return false;
            return true;
        },
        2000))
        << "yt-dlp outlived the stop";
    ASSERT_TRUE(wait_until([&] { return sink.finishes(1) > 0; }));
    EXPECT_EQ(sink.merged(1).status, TaskStatus::Cancelled);

    // The partial file waits in the task's own folder, where no other task looks.
    const QStringList folders = work_folders();
    // This has to be an ASSERT, because folders[0] is read next.
    ASSERT_EQ(folders.size(), 1);
    const QStringList parts
        = QDir(out.file(folders[0])).entryList({ u"*.part"_s }, QDir::Files | QDir::Hidden);
    EXPECT_EQ(parts.size(), 1);
    EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files).isEmpty());
}

} // namespace

} // namespace zorvell

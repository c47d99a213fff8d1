// Sites that push back, end to end: the window runs the real yt-dlp against pages and media
// served on loopback, where each host is a site of its own (127.0.0.1, 127.0.0.2, localhost).
// The shortest cool-down (5 s) keeps these quick; doubling, resets and giving up are timed on a
// clock the engine tests move by hand.
#include "../app/window_fixture.h"
#include "qstring_printer.h"

#include "engine/ytdlp_engine.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "media_fixtures.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>

#include <QDateTime>
#include <QLocale>

#include <atomic>
#include <chrono>
#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

using Request = LoopbackHttpServer::Request;
using Response = LoopbackHttpServer::Response;

// What the servers of a test answered, in one order across them.
class Journal
{
public:
    void note(const QString &event)
    {
        std::lock_guard lock(mutex_);
        events_ << event;
    }
    QStringList events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    QStringList events_;
};

Response too_many_requests()
{
    Response r;
    r.status = 429;
    r.body = "slow down";
    return r;
}

class SitePauseTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
        clip = fixture_mp4(1);
        ASSERT_FALSE(clip.isEmpty());
    }

    // The window with the real media engine, the shortest cool-down and no retries.
    ZorvellApp &open(int workers)
    {
        ZorvellApp &w = open_window();
        output_entry(w)->setText(dir.file(QStringLiteral("videos")));
        conc_spin(w)->setValue(workers);
        retry_spin(w)->setValue(0);
        cooldown_spin(w)->setValue(5);
        return w;
    }
    // A server whose pages each lead to the test clip.
    void serve_pages(LoopbackHttpServer &server, const QList<QByteArray> &pages)
    {
        server.serve_file("/clip.mp4", clip, "video/mp4");
        for (const QByteArray &page : pages)
            server.route(page, [page](const Request &) { return video_page(page.mid(1)); });
    }
    void add(ZorvellApp &w, const QStringList &links)
    {
        url_entry(w)->setText(links.join(u' '));
        w.on_add_urls();
        ASSERT_EQ(w.book().tasks().size(), size_t(links.size()));
    }
    // Waits for the run to begin (yt-dlp tells its version off the GUI thread) and to end.
    void run_to_its_end(ZorvellApp &w)
    {
        w.on_start();
        ASSERT_TRUE(wait_until([&] { return w._is_running(); }, 60000));
        ASSERT_TRUE(wait_until([&] { return !w._is_running(); }, 120000))
            << log_lines().join(u'\n').toStdString();
    }
    QString reason(ZorvellApp &w, qint64 id)
    {
        const int row = task_model(w)->row_of(id);
        return task_model(w)->index(row, TaskTableModel::Reason).data().toString();
    }

    QString clip;
};

// A site that answers 429 pauses while another site's task completes; its own task then
// completes without a retry, and the run ends only after the pause.
TEST_F(SitePauseTest, ASiteThatAsksToSlowDownPausesWhileAnotherSiteGoesOn)
{
    Journal journal;
    LoopbackHttpServer busy_site; // 127.0.0.1
    LoopbackHttpServer other_site("127.0.0.2");
    serve_pages(other_site, { "/b1" });
    busy_site.serve_file("/clip.mp4", clip, "video/mp4");
    std::atomic_int a1_pages { 0 };
    busy_site.route("/a1", [&](const Request &) {
        const bool first = a1_pages++ == 0;
        journal.note(first ? QStringLiteral("a1 429") : QStringLiteral("a1"));
        return first ? too_many_requests() : video_page("a1");
    });
    other_site.route("/b1", [&](const Request &) {
        journal.note(QStringLiteral("b1"));
        return video_page("b1");
    });

    ZorvellApp &w = open(1);
    add(w, { busy_site.url("/a1"), other_site.url("/b1") });
    run_to_its_end(w);

    for (qint64 id : { 1, 2 }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(w.book().tasks().at(id)->status, TaskStatus::Done)
            << w.book().tasks().at(id)->error.toStdString();
    }
    // b1 went on while a1's site paused; a1 asked its page once more, after the pause.
    EXPECT_EQ(journal.events(), (QStringList { u"a1 429"_s, u"b1"_s, u"a1"_s }));
    EXPECT_EQ(a1_pages, 2);
    const QStringList lines = log_lines();
    const qsizetype paused
        = lines.indexOf(QStringLiteral("站点 127.0.0.1 限制了下载（HTTP 429），暂停 5 秒后继续。"));
    const qsizetype resumed = lines.indexOf(QStringLiteral("站点 127.0.0.1 继续下载。"));
    EXPECT_GE(paused, 0) << lines.join(u'\n').toStdString();
    EXPECT_GT(resumed, paused);
    EXPECT_GT(lines.indexOf(QStringLiteral("队列已处理完成。")), resumed);
    EXPECT_TRUE(lines.contains(
        QStringLiteral("本次任务结束：完成 2，失败 0，不支持 0，跳过 0，已取消 0。")));
}

// Only cooling sites left: the status line counts down; a stop makes the site's tasks
// resumable and asks the site nothing more.
TEST_F(SitePauseTest, AStopDuringAPauseLeavesTheTasksResumable)
{
    LoopbackHttpServer server;
    server.route("/x1", [](const Request &) { return too_many_requests(); });
    serve_pages(server, { "/x2" });

    ZorvellApp &w = open(1);
    add(w, { server.url("/x1", u"localhost"_s), server.url("/x2", u"localhost"_s) });
    w.on_start();
    static const QRegularExpression counting(u"^等待站点冷却：localhost 00:0[1-5]$"_s);
    ASSERT_TRUE(wait_until([&] { return counting.match(w.status_text()).hasMatch(); }, 60000))
        << w.status_text().toStdString() << "\n"
        << log_lines().join(u'\n').toStdString();
    ASSERT_TRUE(wait_until([&] { return reason(w, 1) == u"网站限流，稍后自动重试"_s; }));
    EXPECT_EQ(w.book().tasks().at(1)->status, TaskStatus::Waiting);
    EXPECT_TRUE(w._is_running());

    w.on_stop();
    EXPECT_EQ(w.status_text(), QStringLiteral("就绪"));
    ASSERT_TRUE(wait_until([&] { return w.run_control().engine().live_workers() == 0; }, 30000));
    w._poll_ui_queue();
    w.run_control()._flush_pending_task_updates();
    for (qint64 id : { 1, 2 }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(w.book().tasks().at(id)->status, TaskStatus::Resumable);
        EXPECT_EQ(reason(w, id), QString());
    }
    EXPECT_EQ(server.requests().size(), 1);
}

// A site that gives its own wait with the 429 is asked again after that wait, not after the
// cool-down (600 s here, far beyond the run's time in this test), and the log names the wait.
struct RetryAfterCase
{
    const char *name;
    QByteArray (*retry_after)(); // the header's value when the 429 goes out
    const char16_t *pause_line; // a pattern
};

class SiteRetryAfterTest : public SitePauseTest,
                           public ::testing::WithParamInterface<RetryAfterCase>
{
};

TEST_P(SiteRetryAfterTest, TheSitesWaitSetsThePause)
{
    using Clock = std::chrono::steady_clock;
    const RetryAfterCase &c = GetParam();
    LoopbackHttpServer site;
    site.serve_file("/clip.mp4", clip, "video/mp4");
    std::mutex mutex;
    std::vector<Clock::time_point> asked; // when the page was asked for
    site.route("/r1", [&](const Request &) {
        std::lock_guard lock(mutex);
        asked.push_back(Clock::now());
        if (asked.size() > 1)
            return video_page("r1");
        Response r = too_many_requests();
        r.add_header("Retry-After", c.retry_after());
        return r;
    });

    ZorvellApp &w = open(1);
    cooldown_spin(w)->setValue(600);
    add(w, { site.url("/r1") });
    run_to_its_end(w);

    EXPECT_EQ(w.book().tasks().at(1)->status, TaskStatus::Done)
        << w.book().tasks().at(1)->error.toStdString();
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.filter(QRegularExpression(QString::fromUtf16(c.pause_line))).size(), 1)
        << lines.join(u'\n').toStdString();
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u);
    // The site's wait was kept: the page was not asked for again before it had passed (a date,
    // read to the second, gives at least two).
    EXPECT_GE(asked[1] - asked[0], std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Forms, SiteRetryAfterTest,
    ::testing::Values(
        RetryAfterCase { "Seconds", [] { return QByteArray("2"); },
            u"^站点 127\\.0\\.0\\.1 限制了下载（HTTP 429），按网站要求暂停 2 秒后继续。$" },
        // Two to three seconds on, in whole seconds as a date gives them.
        RetryAfterCase { "HttpDate",
            [] {
                const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(3);
                return QLocale::c().toString(at, u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s).toLatin1();
            },
            u"^站点 127\\.0\\.0\\.1 限制了下载（HTTP 429），按网站要求暂停 [23] 秒后继续。$" }),
    [](const ::testing::TestParamInfo<RetryAfterCase> &info) {
        return std::string(info.param.name);
    });

// With one task per site at a time, a site's downloads never overlap, while another site's task
// goes on beside them.
TEST_F(SitePauseTest, ThePerSiteLimitHolds)
{
    LoopbackHttpServer limited; // 127.0.0.1
    LoopbackHttpServer other("127.0.0.2");
    // About a second per download, so that downloads of one site would overlap without the limit.
    const qint64 clip_bytes = QFileInfo(clip).size();
    limited.route("/clip.mp4", [&](const Request &) {
        Response r;
        r.file_path = clip;
        r.bytes_per_second = std::max<qint64>(clip_bytes, 4096);
        r.add_header("Content-Type", "video/mp4");
        return r;
    });
    for (const QByteArray page : { "/p1", "/p2", "/p3" })
        limited.route(page, [page](const Request &) { return video_page(page.mid(1)); });
    serve_pages(other, { "/q1" });

    ZorvellApp &w = open(4);
    site_conc_spin(w)->setValue(1);
    add(w, { limited.url("/p1"), limited.url("/p2"), limited.url("/p3"), other.url("/q1") });
    run_to_its_end(w);

    for (qint64 id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(w.book().tasks().at(id)->status, TaskStatus::Done)
            << w.book().tasks().at(id)->error.toStdString();
    }
    EXPECT_EQ(limited.most_concurrent(), 1);
    EXPECT_EQ(other.requests().size(), 2); // its page and its media
}

} // namespace

} // namespace zorvell

/*
 * Exercises the Baidu video path from recognising a link to the finished file on disk, with a
 * loopback HTTP server standing in for the site. Table-driven tests feed fixed inputs to the link,
 * page and text functions. The BaiduFetch fixture serves whole pages to the fetcher, and
 * DirectDownload adds a temporary folder and the queue into which a transfer posts its reports. A
 * route has to be registered before the call that requests it, and reports stay queued until a
 * test drains them. Failures surface as exceptions, caught either by error_of() as text or
 * directly as TaskError.
 */
#include "engine/baidu_direct.h"
#include "engine/file_names.h"
#include "tasks/failure_reason.h"

#include "http_server.h"
#include "qstring_printer.h"
#include "temp_dir.h"
#include "ui_message_sink.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;

namespace {

// Both the page fetch and the media download are compared with this exact string, so a change to
// the header they send has to be repeated here.
const QByteArray USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                              "(KHTML, like Gecko) Chrome/145.0.0.0 Safari/537.36";

// The fixed seed gives the same sequence on each call, so a failure can be repeated. Values run
// over the whole range 0 to 255, which shows up a transfer that treats the body as text.
QByteArray random_bytes(qsizetype size)
{
    // Leaving the storage unset is fine only because the loop below writes each byte before
    // anything reads it.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char &b : bytes)
        b = char(gen.bounded(256));
    return bytes;
}

// An empty content_type leaves the header out altogether instead of sending it with no value.
Server::Response html(const QByteArray &body, const QByteArray &content_type)
{
    Server::Response r;
    r.body = body;
    if (!content_type.isEmpty())
        r.add_header("Content-Type", content_type);
    return r;
}

// Returns the message of a std::runtime_error or of a type derived from it; other exceptions pass
// through, which on a thread of its own would end the program. A call that succeeds gives "<no
// error>", so a check for some expected wording fails when nothing was thrown.
QString error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return u"<no error>"_s;
}

} // namespace

TEST(BaiduLinks, IsBaiduVideoUrl)
{
    // The match ignores case and surrounding white space, and it looks for host and path anywhere
    // in the text: the fourth row is accepted for an address inside another site's query. The two
    // rejected addresses after it differ from the accepted ones in the path alone and in the host
    // alone.
    const struct
    {
        QString url;
        bool expected;
    } cases[] = {
        { u"https://mbd.baidu.com/newspage/data/videolanding?nid=sv_1"_s, true },
        { u"  HTTPS://MBD.BAIDU.COM/NEWSPAGE/DATA/VIDEOLANDING?NID=1\n"_s, true },
        { u"https://mbd.baidu.com/newspage/data/videoshare?vid=2"_s, true },
        { u"https://example.com/go?to=mbd.baidu.com/newspage/data/videolanding"_s, true },
        { u"https://mbd.baidu.com/newspage/data/landingsuper?nid=1"_s, false },
        { u"https://www.baidu.com/newspage/data/videolanding"_s, false },
        { QString(), false },
    };
    for (const auto &c : cases) {
        // Names the row in any failure message, as all rows share the same expectation line.
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(is_baidu_video_url(c.url), c.expected);
    }
}

TEST(BaiduLinks, ExtractNid)
{
    // Values are percent-decoded, a plus counts as a space, and the ends are trimmed: "%20sv_9+"
    // becomes " sv_9 " and then "sv_9". With a repeated key the last one wins, and anything from
    // the # on is not part of the query. An address that does not parse gives an empty string, as
    // does a missing or valueless nid.
    const struct
    {
        QString url;
        QString expected;
    } cases[] = {
        { u"https://mbd.baidu.com/newspage/data/videolanding?nid=sv_123&x=1"_s, u"sv_123"_s },
        { u"https://h/p?nid=%20sv_9+&a=b"_s, u"sv_9"_s },
        { u"https://h/p?nid=first&nid=last#frag"_s, u"last"_s },
        { u"https://h/p?nid=%E8%A7%86%E9%A2%91"_s, u"视频"_s },
        { u"https://h/p?x=1"_s, QString() },
        { u"https://h/p?nid="_s, QString() },
        { u"https://h/p?nid"_s, QString() },
        { u"https://h/p#?nid=frag"_s, QString() },
        { u"http://[::1/p?nid=broken"_s, QString() },
        { QString(), QString() },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(extract_baidu_nid(c.url), c.expected);
    }
}

// libxml2 reads the references of HTML 4, as a browser's parser does in text; what it does not
// know stays as it stands.
TEST(BaiduPage, CharacterReferences)
{
    // A number without its semicolon is still read, so "&#65" gives "A". References to code points
    // that are no text vanish without leaving a gap, which is how "a&#1;b&#xFFFF;c&#0;d" ends up
    // as "abcd".
    const struct
    {
        QString in, out;
    } cases[] = {
        { u"Caf&eacute; &hellip; &amp; more"_s, u"Café … & more"_s },
        { u"&notin; &lt;&gt; &quot;&apos;&nbsp;x"_s, u"\u2209 <> \"'\u00A0x"_s },
        { u"&#39;&#x27;&#65"_s, u"''A"_s },
        { u"&#x1F600;"_s, u"\U0001F600"_s },
        { u"a&#1;b&#xFFFF;c&#0;d"_s, u"abcd"_s }, // no characters of a text
        { u"&unknown; AT&T &a &"_s, u"&unknown; AT&T &a &"_s },
        { u"&视频;"_s, u"&视频;"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        // References are observed through the page title, whose white space is normalised as well.
        // The expected text therefore gets the same treatment: a no-break space turns into a plain
        // one and the ends are trimmed.
        EXPECT_EQ(parse_baidu_page((u"<title>"_s + c.in + u"</title>"_s).toUtf8()).title,
            QString(c.out).replace(u'\u00A0', u' ').trimmed());
    }
}

TEST(BaiduPage, TitleAndMediaAddress)
{
    // An address in a video or source element wins over a bare one, even when the bare one comes
    // earlier in the page. A relative src is not taken. In titles, runs of white space, the
    // ideographic space U+3000 included, shrink to one space, and the site's name is cut off
    // together with the separator before it.
    const struct
    {
        const char *label;
        QString page;
        QString title;
        // Rows with {} expect no value at all; an empty string in its place would compare unequal
        // and fail.
        std::optional<QString> media;
    } cases[] = {
        { "no title", u"<html><video src=\"https://v.example/a.mp4\"></video>"_s, QString(),
            u"https://v.example/a.mp4"_s },
        { "site suffix", u"<TITLE lang=zh>Cat video - 百度视频</TITLE>"_s, u"Cat video"_s, {} },
        { "full-width bar", u"<title>猫｜百度</title>"_s, u"猫"_s, {} },
        { "begins with the site", u"<title>百度视频</title>"_s, QString(), {} },
        { "several lines", u"<title>\n  Line one\n\t line\u3000two  \n</title>"_s,
            u"Line one line two"_s, {} },
        { "first title only", u"<title>A</title><title>B</title>"_s, u"A"_s, {} },
        { "references", u"<title>Caf&eacute; &hellip; &amp; more_百度</title>"_s,
            u"Café … & more"_s, {} },
        { "escaped slashes in a script",
            u"<script>var d={\"x\":1,\"url\":\"https:\\/\\/vd3.bdstatic.com\\/mda\\/v.mp4?sign=1\"}"
            "</script>"_s,
            QString(), u"https://vd3.bdstatic.com/mda/v.mp4?sign=1"_s },
        { "video element beats a bare address",
            u"see http://bare.example/first.mp4 then <video class=\"p\" src='http://v.example/"
            "second.mp4?a=1&amp;b=2'>"_s,
            QString(), u"http://v.example/second.mp4?a=1&b=2"_s },
        { "source element",
            u"<source type=\"video/mp4\" src=\"https://s.example/x.MP4\"> http://b.example/y.mp4"_s,
            QString(), u"https://s.example/x.MP4"_s },
        { "quoted src key", u"{'src' : 'http://k.example/z.mp4#t'}"_s, QString(),
            u"http://k.example/z.mp4#t"_s },
        { "bare address stops at a quote", u"x=\"http://b.example/p/y.mp4?q=1\""_s, QString(),
            u"http://b.example/p/y.mp4?q=1"_s },
        { "no address", u"<title>Only text</title><video src=\"/rel.mp4\">"_s, u"Only text"_s, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const BaiduMedia media = parse_baidu_page(c.page.toUtf8());
        EXPECT_EQ(media.title, c.title);
        EXPECT_EQ(media.media_url, c.media);
    }
}

// GoogleTest builds a new fixture for each test, so routes and the list of requests start out
// empty every time.
class BaiduFetch : public ::testing::Test
{
protected:
    Server server;
};

TEST_F(BaiduFetch, SendsHeadersFollowsRedirectAndDecodesUtf8)
{
    // The Location is relative, so following it means resolving it against the address that was
    // requested.
    server.route("/newspage/data/videolanding", [](const Server::Request &) {
        Server::Response r;
        r.status = 302;
        r.add_header("Location", "/real?nid=1");
        return r;
    });
    server.route("/real", [](const Server::Request &) {
        // Three decodings meet in this one answer: a charset name in quotes, a character reference
        // in the title and escaped slashes inside a src attribute.
        return html(
            "<title>视频 &eacute; - 百度</title><video src=\"http:\\/\\/m.example\\/v.mp4\">",
            "text/html; charset=\"UTF-8\"");
    });
    const BaiduMedia media = fetch_baidu_direct_media(server.url("/newspage/data/videolanding"));
    EXPECT_EQ(media.title, u"视频 é"_s);
    EXPECT_EQ(media.media_url, u"http://m.example/v.mp4"_s);

    const auto requests = server.requests();
    // The redirect counts as a request of its own. Both entries have to carry the headers, so they
    // must be sent again when the redirect is followed.
    ASSERT_EQ(requests.size(), 2);
    for (const auto &r : requests) {
        SCOPED_TRACE(r.path.toStdString());
        EXPECT_EQ(r.headers.value("user-agent"), USER_AGENT);
        EXPECT_EQ(r.headers.value("referer"), "https://mbd.baidu.com/");
        EXPECT_EQ(r.headers.value("accept-language"), "zh-CN,zh;q=0.9,en;q=0.8");
    }
}

TEST_F(BaiduFetch, DecodesTheDeclaredCharset)
{
    // "中文标题 - 百度视频" in GBK, written out: not every Qt build can encode GBK.
    const QByteArray gbk_title(
        "\xd6\xd0\xce\xc4\xb1\xea\xcc\xe2 - \xb0\xd9\xb6\xc8\xca\xd3\xc6\xb5");
    // The site suffix is encoded as well, so it can be cut off only after decoding; a wrong
    // charset would leave it in the title.
    server.route("/gbk", [gbk_title](const Server::Request &) {
        return html("<title>" + gbk_title + "</title>", "text/html;charset=gbk");
    });
    // Without a charset the page is UTF-8; bytes that do not decode are dropped.
    server.route("/plain",
        [](const Server::Request &) { return html("<title>ok\xff\xfe 好</title>", "text/html"); });
    // Bytes that are no GBK are dropped there too, and the page goes on after them.
    server.route("/gbk-broken", [](const Server::Request &) {
        // One stray byte stands between the two characters of the title and two more before the
        // video element. A decoder that gave up at the first bad byte would lose both the second
        // character and the address.
        return html("<title>\xd6\xd0\xff\xce\xc4</title>\xff\xff<video src='http://v/a.mp4'>",
            "text/html; charset=GBK");
    });
    EXPECT_EQ(fetch_baidu_direct_media(server.url("/gbk")).title, u"中文标题"_s);
    EXPECT_EQ(fetch_baidu_direct_media(server.url("/plain")).title, u"ok 好"_s);
    const BaiduMedia broken = fetch_baidu_direct_media(server.url("/gbk-broken"));
    EXPECT_EQ(broken.title, u"中文"_s);
    EXPECT_EQ(broken.media_url, u"http://v/a.mp4"_s);
}

TEST_F(BaiduFetch, Failures)
{
    // An unknown charset has to fail and not fall back to UTF-8, and the message must name the
    // charset that was declared.
    server.route("/odd", [](const Server::Request &) {
        return html("<title>x</title>", "text/html; charset=klingon-8");
    });
    server.route("/gone", [](const Server::Request &) {
        Server::Response r;
        r.status = 404;
        return r;
    });
    EXPECT_TRUE(
        error_of([&] { fetch_baidu_direct_media(server.url("/odd")); }).contains(u"klingon-8"_s));
    EXPECT_TRUE(
        error_of([&] { fetch_baidu_direct_media(server.url("/gone")); }).contains(u"404"_s));
    // Nothing listens on a port just released.
    quint16 closed_port;
    {
        // Lives only for this block, so that the system picks a free port number; the destructor
        // must have run before the request below is made.
        Server gone;
        closed_port = gone.port();
    }
    const QString refused
        = error_of([&] { fetch_baidu_direct_media(u"http://127.0.0.1:%1/x"_s.arg(closed_port)); });
    // Only the word is checked, in any case, because the rest of the wording is the HTTP client's.
    EXPECT_TRUE(refused.contains(u"connect"_s, Qt::CaseInsensitive)) << refused.toStdString();
}

// A 429 or 412 answer, from the landing page or the media, is a rate limit that carries the wait
// its Retry-After header asks for; its text is the HTTP client's, as for any other failure.
TEST_F(BaiduFetch, RateLimitsCarryTheWaitTheSiteAskedFor)
{
    TempDir dir;
    UiQueue queue;
    const struct
    {
        int status;
        QByteArray retry_after; // empty: no such header
        // No value means the site named no usable wait. That covers both a missing header and one
        // that is not a number, such as "later".
        std::optional<std::chrono::seconds> wait;
    } cases[] = {
        { 429, "30", std::chrono::seconds(30) },
        { 412, {}, std::nullopt },
        { 429, "later", std::nullopt },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        // Registered again for each row under the same path, so that the answer follows the row at
        // hand.
        server.route("/busy", [&](const Server::Request &) {
            Server::Response r;
            r.status = c.status;
            if (!c.retry_after.isEmpty())
                r.add_header("Retry-After", c.retry_after);
            r.body = "slow down";
            return r;
        });
        // The two ways to reach the site must report the limit alike: the same kind, wait and
        // status.
        const std::function<void()> calls[] = {
            [&] { fetch_baidu_direct_media(server.url("/busy")); },
            [&] {
                // The empty braces give a stop token without a source, so this transfer cannot be
                // cancelled.
                direct_download_file(
                    server.url("/busy"), dir.path(), u"Busy"_s, TaskReporter { &queue, 1, 0 }, {});
            },
        };
        for (const auto &call : calls) {
            try {
                call();
                // Without this line a call that throws nothing would skip the catch block, and
                // with it all the checks, and the test would pass.
                ADD_FAILURE() << "no failure";
            } catch (const TaskError &e) {
                EXPECT_EQ(e.kind(), FailureKind::RateLimited);
                EXPECT_EQ(e.retry_after(), c.wait);
                EXPECT_EQ(e.http_status(), c.status);
                const QString text = e.text();
                EXPECT_TRUE(text.contains(QString::number(c.status))) << text.toStdString();
                // The text alone must lead to the same class, since classify_failure() sees
                // neither the exception's kind nor its status.
                EXPECT_EQ(classify_failure(text), FailureKind::RateLimited) << text.toStdString();
            }
        }
        // A refused answer must not leave a partial file behind, or the next attempt would try to
        // continue from it.
        EXPECT_FALSE(QFileInfo::exists(dir.file(u"Busy.mp4.part"_s)));
    }
    // Other failures are of their own class.
    try {
        // This path has no route in this test, so the 404 is the server's own answer to an unknown
        // address.
        fetch_baidu_direct_media(server.url("/gone"));
        ADD_FAILURE() << "no failure";
    } catch (const TaskError &e) {
        EXPECT_EQ(e.kind(), FailureKind::NotFound) << "a 404 is no rate limit";
    }
}

TEST(DirectTexts, SpeedAndEta)
{
    // The unit changes at exactly 1048576 bytes per second. One byte less is 1023.999 KB, which
    // rounds to "1024 KB/s" and does not move up to MB. Halves go to the even neighbour: 1536 /
    // 1024 = 1.5 and 2560 / 1024 = 2.5 both give 2.
    const struct
    {
        double bps;
        QString text;
    } speeds[] = {
        { 1.25 * 1048576, u"1.25 MB/s"_s },
        { 1048576, u"1.00 MB/s"_s },
        { 1048575, u"1024 KB/s"_s },
        { 500 * 1024, u"500 KB/s"_s },
        { 1, u"0 KB/s"_s },
        { 1536, u"2 KB/s"_s }, // 1.5 rounds half to even
        { 2560, u"2 KB/s"_s },
    };
    for (const auto &c : speeds) {
        SCOPED_TRACE(c.bps);
        EXPECT_EQ(direct_speed_text(c.bps), c.text);
    }
    // Times are cut, not rounded, and negative ones count as 0. Below 3600 the text is in seconds,
    // so 3599.99 gives "3599s"; from there on it is in whole minutes, so 7230 / 60 = 120.5 gives
    // "120m".
    const struct
    {
        double seconds;
        QString text;
    } etas[] = {
        { 2.9, u"2s"_s },
        { 0, u"0s"_s },
        { -4, u"0s"_s },
        { 3599.99, u"3599s"_s },
        { 3600, u"60m"_s },
        { 7230, u"120m"_s },
        { 3659.9, u"60m"_s },
        { 3660, u"61m"_s },
    };
    for (const auto &c : etas) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(direct_eta_text(c.seconds), c.text);
    }
}

class DirectDownload : public ::testing::Test
{
protected:
    Server server;
    TempDir dir;
    UiQueue queue;
    // The 7 and the 3 are the task id and list generation that reports() expects on each message,
    // so they have to change together.
    TaskReporter reporter { &queue, 7, 3 };
    std::stop_source stop;
    // The tests that resume or cut a transfer use offsets 100, 120 and 200 into this content, so
    // it must stay longer than those.
    const QByteArray content = random_bytes(500);

    void SetUp() override
    {
        server.route("/media/clip.mp4", [this](const Server::Request &) {
            Server::Response r;
            r.body = content;
            return r;
        });
    }

    // Runs one transfer on the calling thread and returns the path of the finished file, or
    // throws. existing is the file name of an earlier attempt: with a ".part" beside it the
    // transfer continues there and stem plays no part, otherwise the name is made from stem.
    QString download(const QString &path, const QString &stem = u"Title"_s,
        const QString &existing = {}, const QString &referer = {})
    {
        return direct_download_file(server.url(path.toUtf8()), dir.path(), stem, reporter,
            stop.get_token(), std::nullopt, referer, existing);
    }

    // Takes out what is queued at this moment and does not wait for more, so it can be polled
    // while a transfer runs on another thread. A second call returns only what came in since the
    // first.
    QList<TaskReport> reports()
    {
        QList<TaskReport> out;
        while (auto m = queue.try_get()) {
            EXPECT_EQ(m->kind, UiMessageKind::TaskUpdate);
            EXPECT_EQ(m->task_id, 7);
            EXPECT_EQ(m->list_generation, 3u);
            out << m->report;
        }
        return out;
    }

    // The last message of a successful transfer. Speed and eta are set to empty strings, not left
    // unset, so the comparison demands that the values shown before are cleared.
    static TaskReport finished(const QString &dest)
    {
        return { .status = TaskStatus::Processing,
            .progress = u"100%"_s,
            .speed = QString(),
            .eta = QString(),
            .filename = dest };
    }
};

TEST_F(DirectDownload, FreshDownloadWritesTheWholeFile)
{
    // The query in the address must not find its way into the file's name or extension.
    const QString dest = download(u"/media/clip.mp4?sig=1"_s, u"Title"_s, {},
        u"https://mbd.baidu.com/newspage/data/videolanding?nid=1"_s);
    EXPECT_EQ(dest, dir.file(u"Title.mp4"_s));
    EXPECT_EQ(TempDir::read(dest), content);
    EXPECT_FALSE(QFileInfo::exists(dest + u".part"_s));

    // value(0) gives an empty request if none was recorded, so the checks below fail instead of
    // reading past the end.
    const auto request = server.requests().value(0);
    EXPECT_FALSE(request.headers.contains("range"));
    EXPECT_EQ(request.headers.value("user-agent"), USER_AGENT);
    EXPECT_EQ(
        request.headers.value("referer"), "https://mbd.baidu.com/newspage/data/videolanding?nid=1");

    const auto sent = reports();
    // The 500 bytes arrive in one piece, which makes one progress message, and the finished
    // message follows.
    ASSERT_EQ(sent.size(), 2);
    // The speed depends on timing, so it is copied from the message itself, which takes it out of
    // the comparison.
    EXPECT_EQ(sent[0],
        (TaskReport { .status = TaskStatus::Downloading,
            .progress = u"100.0%"_s,
            .speed = sent[0].speed,
            .eta = u"0s"_s,
            .filename = dest }));
    EXPECT_EQ(sent[1], finished(dest));

    // The name was given back: the next download of the same title takes the next free one.
    EXPECT_EQ(download(u"/media/clip.mp4"_s), dir.file(u"Title_1.mp4"_s));
}

TEST_F(DirectDownload, ResumeFromPartialFile)
{
    const struct
    {
        const char *label;
        Server::Handler handler;
        // When false, the server sends the whole body despite the Range header, and the 100 bytes
        // already on disk have to be replaced, not added to.
        bool appended;
    } cases[] = {
        { "206 with Content-Range",
            [this](const Server::Request &) {
                Server::Response r;
                r.body = content; // the server cuts the range and names the full size
                return r;
            },
            true },
        { "206 with only Content-Length",
            [this](const Server::Request &) {
                // Just the missing 400 bytes, with the server's own range handling switched off.
                // The total then has to be worked out as 100 bytes on disk plus a Content-Length
                // of 400.
                Server::Response r;
                r.status = 206;
                r.honour_range = false;
                r.body = content.mid(100);
                return r;
            },
            true },
        { "206 after a redirect, which keeps the Range header",
            [](const Server::Request &) {
                Server::Response r;
                r.status = 302;
                return r.add_header("Location", "/media/clip.mp4");
            },
            true },
        { "200 starts over",
            [this](const Server::Request &) {
                Server::Response r;
                r.honour_range = false;
                r.body = content;
                return r;
            },
            false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString dest = dir.file(u"resume.mp4"_s);
        // All rows share one target, so the file finished by the row before must go first.
        QFile::remove(dest);
        // When the server starts over, stale bytes in the partial file must not survive.
        dir.write(u"resume.mp4.part"_s, c.appended ? content.left(100) : QByteArray(100, 'z'));
        server.route("/r.mp4", c.handler);
        // The server's list grows over all rows; this count marks where the requests of this row
        // begin.
        const auto before = server.requests().size();

        // The stem "ignored" must not show up, because the partial file already settles the name.
        EXPECT_EQ(download(u"/r.mp4"_s, u"ignored"_s, dest), dest);
        EXPECT_EQ(TempDir::read(dest), content);
        EXPECT_FALSE(QFileInfo::exists(dest + u".part"_s));
        const auto requests = server.requests().mid(before);
        // The redirect row makes two requests here, and both must ask for the range.
        for (const auto &request : requests)
            EXPECT_EQ(request.headers.value("range"), "bytes=100-");
        const auto sent = reports();
        ASSERT_EQ(sent.size(), 2);
        // 500 of 500 bytes, whichever header told the total.
        EXPECT_EQ(sent[0].progress, u"100.0%"_s);
        EXPECT_EQ(sent[1], finished(dest));
    }
}

TEST_F(DirectDownload, WithoutLengthShowsDownloadingAndNoEta)
{
    // With no length there is no total to reckon with, so a fixed word takes the place of the
    // percentage and no remaining time is given.
    server.route("/nolen", [this](const Server::Request &) {
        Server::Response r;
        r.body = content;
        r.send_length = false;
        return r;
    });
    const QString dest = download(u"/nolen"_s, u"NoLen"_s);
    EXPECT_EQ(dest, dir.file(u"NoLen.mp4"_s));
    EXPECT_EQ(TempDir::read(dest), content);
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].progress, u"下载中"_s);
    EXPECT_EQ(sent[0].eta, QString());
}

TEST_F(DirectDownload, ExtensionFromTheDecodedPath)
{
    // Only the last segment of the decoded path counts. "clip.mkv%2Fdata" decodes to
    // "clip.mkv/data", whose last segment "data" has no extension, so ".mp4" is used; a name
    // ending in a dot gets the same. In the first row the "a.mkv" of the query is passed over.
    const struct
    {
        QByteArray path, query;
        QString file;
    } cases[] = {
        { "/v/clip.webm", "?x=a.mkv", u"a_b.webm"_s },
        { "/v/clip.mkv%2Fdata", "", u"a_b.mp4"_s }, // the decoded last segment has none
        { "/v/noext", "", u"a_b.mp4"_s },
        { "/v/dotted.", "", u"a_b.mp4"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        server.route(c.path, [this](const Server::Request &) {
            Server::Response r;
            r.body = content;
            return r;
        });
        const QString dest = download(QString::fromUtf8(c.path + c.query), u"a:b"_s);
        EXPECT_EQ(dest, dir.file(c.file));
        // Frees the name for the next row; otherwise the second "a_b.mp4" would be saved as
        // "a_b_1.mp4".
        QFile::remove(dest);
    }
}

TEST_F(DirectDownload, EarlyCloseKeepsThePartForTheNextAttempt)
{
    server.route("/cut.mp4", [this](const Server::Request &request) {
        Server::Response r;
        r.body = content;
        // Only a request without a range is cut off, so the first attempt breaks at byte 120 and
        // the one that resumes gets all the rest.
        if (!request.headers.contains("range"))
            r.close_after = 120;
        return r;
    });
    const QString error = error_of([&] { download(u"/cut.mp4"_s, u"Cut"_s); });
    EXPECT_NE(error, u"<no error>"_s);
    const QString dest = dir.file(u"Cut.mp4"_s);
    // The final name must not appear until the content is complete; until then the bytes live
    // under the ".part" name alone.
    EXPECT_FALSE(QFileInfo::exists(dest));
    EXPECT_EQ(TempDir::read(dest + u".part"_s), content.left(120));
    for (const auto &report : reports())
        EXPECT_EQ(report.status, TaskStatus::Downloading); // no finished message

    // The worker passes the task's file name back in, and the transfer picks up at 120.
    EXPECT_EQ(download(u"/cut.mp4"_s, u"Cut"_s, dest), dest);
    EXPECT_EQ(TempDir::read(dest), content);
    EXPECT_EQ(server.requests().last().headers.value("range"), "bytes=120-");
}

TEST_F(DirectDownload, EarlyCloseWithoutLengthKeepsWhatArrived)
{
    server.route("/short", [this](const Server::Request &) {
        Server::Response r;
        r.body = content;
        r.send_length = false;
        r.close_after = 200;
        return r;
    });
    // Without a length, a closed connection looks just like the end of the body, so the 200 bytes
    // count as the complete file and nothing is thrown.
    const QString dest = download(u"/short"_s, u"Short"_s);
    EXPECT_EQ(TempDir::read(dest), content.left(200));
}

TEST_F(DirectDownload, HttpErrorFailsWithoutPartFile)
{
    // No route matches, so the server answers 404. The error has to come before the partial file
    // is created and before anything is reported.
    const QString error = error_of([&] { download(u"/missing.mp4"_s, u"Missing"_s); });
    EXPECT_TRUE(error.contains(u"404"_s)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.file(u"Missing.mp4.part"_s)));
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(DirectDownload, StopBeforeTheFirstReadLeavesAnEmptyPart)
{
    stop.request_stop();
    EXPECT_EQ(error_of([&] { download(u"/media/clip.mp4"_s, u"Stopped"_s); }), u"用户取消"_s);
    const QFileInfo part(dir.file(u"Stopped.mp4.part"_s));
    // The partial file is opened before the stop is acted on, so it exists with size 0, and with
    // no bytes received there is no progress to report.
    EXPECT_TRUE(part.isFile());
    EXPECT_EQ(part.size(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.file(u"Stopped.mp4"_s)));
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(DirectDownload, StopDuringTheTransfer)
{
    // 4 MiB at 512 KiB per second takes about 8 seconds, which leaves ample time to stop the
    // transfer midway.
    const QByteArray big = random_bytes(4 * 1024 * 1024);
    server.route("/slow.mp4", [big](const Server::Request &) {
        Server::Response r;
        r.body = big;
        r.bytes_per_second = 512 * 1024;
        return r;
    });
    QString error;
    // The worker writes error, and this thread may read it only after join(). The download has to
    // run on its own thread because it blocks until it ends.
    std::thread worker([&] { error = error_of([&] { download(u"/slow.mp4"_s, u"Slow"_s); }); });
    // Stop as soon as the first progress message shows the transfer running.
    QList<TaskReport> sent;
    // Keeps the loop from running forever if no progress message comes; the stop and the join
    // below are reached either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        sent = reports();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.request_stop();
    worker.join();
    EXPECT_EQ(error, u"用户取消"_s);
    const qint64 kept = QFileInfo(dir.file(u"Slow.mp4.part"_s)).size();
    // A progress message was seen before the stop, so some bytes must have been kept, but fewer
    // than the whole body.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, big.size());
    EXPECT_FALSE(QFileInfo::exists(dir.file(u"Slow.mp4"_s)));
}

TEST_F(DirectDownload, ProgressMessagesAreThrottledAndWellFormed)
{
    // 1.5 MiB at 1 MiB per second takes about 1.5 seconds, long enough for the limit on messages
    // to come into play.
    const QByteArray body = random_bytes(1536 * 1024);
    server.route("/paced.mp4", [body](const Server::Request &) {
        Server::Response r;
        r.body = body;
        r.bytes_per_second = 1024 * 1024;
        return r;
    });
    const auto started = std::chrono::steady_clock::now();
    const QString dest = download(u"/paced.mp4"_s, u"Paced"_s);
    const double elapsed
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(TempDir::read(dest), body);

    auto sent = reports();
    ASSERT_GE(sent.size(), 2);
    // The finished message is not subject to the limit, so it is taken off before the rest are
    // counted.
    EXPECT_EQ(sent.takeLast(), finished(dest));
    // One message for the first piece, then at most one per 0.6 s.
    EXPECT_LE(sent.size(), int(elapsed / 0.6) + 1);
    const QRegularExpression progress_re(u"^\\d{1,3}\\.\\d%$"_s);
    const QRegularExpression speed_re(u"^(\\d+ KB/s|\\d+\\.\\d\\d MB/s)$"_s);
    // Seconds are enough, as a transfer this short stays far below the hour at which the text
    // changes to minutes.
    const QRegularExpression eta_re(u"^\\d+s$"_s);
    for (const auto &report : sent) {
        EXPECT_EQ(report.status, TaskStatus::Downloading);
        // A field that was left unset becomes an empty string, which matches none of the patterns
        // and so fails.
        EXPECT_TRUE(progress_re.match(report.progress.value_or(QString())).hasMatch());
        EXPECT_TRUE(speed_re.match(report.speed.value_or(QString())).hasMatch());
        EXPECT_TRUE(eta_re.match(report.eta.value_or(QString())).hasMatch());
        EXPECT_EQ(report.filename, dest);
    }
}

TEST_F(DirectDownload, AFinishedFileIsNeverWrittenAgain)
{
    // Only a ".part" is continued; a finished file under the task's old name stays as it is.
    const QString old = dir.write(u"earlier/Old name.mp4"_s, "old content");
    // There is no ".part" beside the old file, so the name comes from the new title and the result
    // lands in the fixture's folder, not in "earlier".
    EXPECT_EQ(download(u"/media/clip.mp4"_s, u"New title"_s, old), dir.file(u"New title.mp4"_s));
    EXPECT_EQ(TempDir::read(old), "old content");
    EXPECT_EQ(TempDir::read(dir.file(u"New title.mp4"_s)), content);
}

TEST_F(DirectDownload, HostileTitleBecomesAFileInTheFolder)
{
    // Characters that a file name cannot hold become underscores, line breaks become spaces and
    // the percent sign stays. The 300 added characters take 900 bytes in UTF-8, more than the 255
    // that common Linux file systems allow in a name, so the title also has to be shortened.
    const QString title = u"a/b\\c:d*e?f\"g<h>i|j%k\r\nl "_s + QString(300, QChar(0x89C6));
    const QString dest = download(u"/media/clip.mp4"_s, title);
    // The slashes in the title must not lead into another folder.
    EXPECT_EQ(QFileInfo(dest).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(dest).fileName().startsWith(u"a_b_c_d_e_f_g_h_i_j%k  l 视"_s));
    EXPECT_EQ(TempDir::read(dest), content);
}

// A disk that fills up during the transfer: the error carries the system's reason, which the
// task's reason column reads.
TEST_F(DirectDownload, AFullDiskFailsWithTheSystemsReason)
{
    const QString small = dir.file(u"small"_s);
    QDir().mkpath(small);
    QProcess mount;
    mount.start(u"mount"_s, { u"-t"_s, u"tmpfs"_s, u"-o"_s, u"size=64k"_s, u"tmpfs"_s, small });
    // A mount program that cannot be started also ends up here, so the test is skipped, not
    // failed, where mounting is impossible.
    if (!mount.waitForFinished() || mount.exitStatus() != QProcess::NormalExit
        || mount.exitCode() != 0)
        GTEST_SKIP() << "mounting a 64 KB tmpfs needs root: "
                     << mount.readAllStandardError().toStdString();
    // Set up only once the mount has succeeded, so a skipped test unmounts nothing. As a local it
    // runs before the fixture's temporary folder is removed, which could not be deleted with a
    // file system still mounted inside.
    const auto unmount = qScopeGuard([&] { QProcess::execute(u"umount"_s, { small }); });
    // Something there already, so that the disk fills up in the middle of a piece.
    dir.write(u"small/other"_s, QByteArray(5000, 'o'));
    server.route("/big.mp4", [](const Server::Request &) {
        Server::Response r;
        // 1 MiB can't fit into the 64 KiB file system, so a write is bound to fail partway.
        r.body = random_bytes(1 << 20);
        return r;
    });

    const QString error = error_of(
        [&] { direct_download_file(server.url("/big.mp4"), small, u"Big"_s, reporter, {}); });
    EXPECT_TRUE(error.contains(u"No space left on device"_s)) << error.toStdString();
    // The chain a user sees is followed to its end: the system's message decides the class, and
    // the class gives the text of the reason.
    EXPECT_EQ(classify_failure(error), FailureKind::DiskFull) << error.toStdString();
    EXPECT_EQ(failure_reason(classify_failure(error), error), u"磁盘空间不足"_s);
}

} // namespace zorvell

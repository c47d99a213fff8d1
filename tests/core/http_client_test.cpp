// The one HTTP client, through its own interface and through the requests that use it: the
// Baidu page and its video, and the release downloads of "组件…".
#include "engine/baidu_direct.h"
#include "engine/http_client.h"
#include "engine/release_download.h"

#include "http_server.h"
#include "loopback_proxy.h"
#include "loopback_socket.h"
#include "qstring_printer.h"
#include "temp_dir.h"
#include "ui_message_sink.h"

#include <QBuffer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;
using std::chrono::seconds;

namespace {

// Gives a route a whole answer from one status. The default body holds four bytes, so an error
// answer has content too unless a caller passes its own.
Server::Response answer(int status, const QByteArray &body = "body")
{
    Server::Response r;
    r.status = status;
    r.body = body;
    return r;
}

// Answers every connection with plain HTTP at once, whatever it is sent: a TLS client's
// handshake fails on it.
class PlainTextPeer
{
public:
    // The thread starts in the initialiser list, after the listening socket is open, so a client
    // may connect to port() as soon as the object exists.
    PlainTextPeer()
        : listening_(loopback::listen_on_loopback(0x7f000001, "PlainTextPeer"))
        , acceptor_([this] {
            loopback::accept_until_stopped(listening_.fd, stopping_, [](qintptr fd) {
                char hello[4096];
                ::recv(loopback::Socket(fd), hello, sizeof hello, 0);
                const QByteArray answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                loopback::send_all(fd, answer.constData(), answer.size());
                ::shutdown(loopback::Socket(fd), loopback::SHUT_WRITE);
                // Reads on until the client closes. Closing a TCP socket that still holds unread
                // bytes resets the connection, and the client could then lose the answer and
                // report a reset in place of a failed handshake.
                while (::recv(loopback::Socket(fd), hello, sizeof hello, 0) > 0) { }
                loopback::close_socket(fd);
            });
        })
    { }
    ~PlainTextPeer()
    {
        // The flag goes up before the connection below is made, so that the accept which that
        // connection wakes finds it set. In the other order the thread could go back to waiting
        // and join() would hang.
        stopping_ = true;
        const loopback::Socket waker = loopback::new_socket();
        const sockaddr_in addr = loopback::loopback_address(0x7f000001, port());
        ::connect(waker, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        // The thread uses the listening descriptor until it ends, so the descriptor is closed only
        // after the join. Closed earlier, its number could go to another socket while the thread
        // still accepts on it.
        acceptor_.join();
        loopback::close_socket(qintptr(waker));
        loopback::close_socket(listening_.fd);
    }
    quint16 port() const { return listening_.port; }

private:
    loopback::Listening listening_;
    std::atomic_bool stopping_ { false };
    // Declared last because members are initialised in the order of declaration, and the thread's
    // lambda uses listening_ and stopping_ at once.
    std::thread acceptor_;
};

// What a call ended with: the text of what it threw, with the class and the summary of a
// failed request.
struct Outcome
{
    // Stays as it is when the call returns normally, so a test can compare it to learn that
    // nothing was thrown.
    QString text = u"<no error>"_s;
    // Set only for an HttpError. A cancel or another exception leaves it empty, which is why the
    // failure table checks it before reading its value.
    std::optional<FailureKind> kind {};
    QString summary {};
    std::optional<seconds> retry_after {};
    int http_status = 0;
    bool cancelled = false;
};

// Runs the call and turns its exception into values that can be compared. The handler for
// std::exception comes last, because it would also take any class derived from it. Something
// thrown that no handler here matches passes on to the caller.
Outcome outcome_of(const std::function<void()> &call)
{
    Outcome outcome;
    try {
        call();
    } catch (const HttpError &e) {
        outcome = { e.text(), e.kind(), e.summary(), e.retry_after(), e.http_status() };
    } catch (const DownloadCancelled &e) {
        outcome.text = QString::fromUtf8(e.what());
        outcome.cancelled = true;
    } catch (const std::exception &e) {
        outcome.text = QString::fromUtf8(e.what());
    }
    return outcome;
}

} // namespace

// Every failure leaves the client with its class, the wait a rate limit asked for, the status,
// libcurl's text (which the failure table reads again in a saved task list) and the short
// Chinese summary of the install messages; no text shows the proxy's password.
TEST(HttpClient, FailuresCarryTheirClass)
{
    Server server;
    server.route("/gone", [](const auto &) { return answer(404); });
    server.route("/forbidden", [](const auto &) { return answer(403); });
    server.route("/broken", [](const auto &) { return answer(503); });
    server.route("/busy", [](const auto &) {
        Server::Response r = answer(429);
        return r.add_header("Retry-After", "30");
    });
    server.route("/precondition", [](const auto &) { return answer(412); });
    server.route("/later", [](const auto &) {
        Server::Response r = answer(429);
        return r.add_header("Retry-After", "later");
    });
    // Takes the request and sends not even a status line, so what ends the wait is the client's
    // own limit, 1 second in the time-out case.
    server.route("/silent", [](const auto &) {
        Server::Response r;
        r.stall_headers = true;
        return r;
    });
    // Promises 500 bytes and closes after 100. The status has arrived by then, so the failure
    // counts as a network one and still reports 200.
    server.route("/cut", [](const auto &) {
        Server::Response r = answer(200, QByteArray(500, 'c'));
        r.close_after = 100;
        return r;
    });
    // Leads to a route that answers 404. A client that follows it ends in NotFound and one that
    // refuses it ends in Other, so the two outcomes can't be confused.
    server.route("/to-http", [&server](const auto &) {
        Server::Response r = answer(302);
        return r.add_header("Location", server.url("/gone").toUtf8());
    });
    LoopbackProxy guarded("u:s3cret");
    PlainTextPeer plain;
    // Has no scheme, so that the same address can stand for a server and, behind a user name and
    // password, for a proxy.
    const QString closed = u"127.0.0.1:%1"_s.arg(LoopbackProxy::closed_port());
    const QString secret = u"s3cret"_s;

    const struct
    {
        const char *label;
        HttpRequest request;
        FailureKind kind;
        // Zero where no HTTP answer came. 407 is the proxy's own status, and 200 is that of the
        // answer cut short.
        int status;
        std::optional<seconds> retry_after;
        QString summary; // empty: libcurl's own words
        QString text_part;
    } cases[] = {
        { "not found", { server.url("/gone") }, FailureKind::NotFound, 404, {}, u"HTTP 404"_s,
            u"404"_s },
        { "forbidden", { server.url("/forbidden") }, FailureKind::LoginRequired, 403, {},
            u"HTTP 403"_s, u"403"_s },
        { "server error", { server.url("/broken") }, FailureKind::ServerError, 503, {},
            u"HTTP 503"_s, u"503"_s },
        { "rate limit with a wait", { server.url("/busy") }, FailureKind::RateLimited, 429,
            seconds(30), u"HTTP 429"_s, u"429"_s },
        { "rate limit without one", { server.url("/precondition") }, FailureKind::RateLimited, 412,
            {}, u"HTTP 412"_s, u"412"_s },
        { "a wait that is no number", { server.url("/later") }, FailureKind::RateLimited, 429, {},
            u"HTTP 429"_s, u"429"_s },
        { "nothing listens", { u"http://"_s + closed + u"/x"_s }, FailureKind::Network, 0, {},
            u"无法连接服务器"_s, u"connect"_s },
        { "the proxy is not there",
            { server.url("/gone"), {}, seconds(30), seconds(30),
                { u"http://u:"_s + secret + u"@"_s + closed, {} } },
            FailureKind::ProxyFailed, 0, {}, u"代理连接失败"_s, u"connect"_s },
        { "the proxy wants its password",
            { server.url("/gone"), {}, seconds(30), seconds(30), { guarded.url(), {} } },
            FailureKind::ProxyFailed, 407, {}, u"HTTP 407"_s, u"407"_s },
        { "TLS to a server that speaks none", { u"https://127.0.0.1:%1/"_s.arg(plain.port()) },
            FailureKind::TlsFailure, 0, {}, {}, u"SSL"_s },
        { "time-out", { server.url("/silent"), {}, seconds(30), seconds(1) }, FailureKind::Network,
            0, {}, u"服务器 1 秒没有发来数据"_s, u"Timeout"_s },
        { "cut short", { server.url("/cut") }, FailureKind::Network, 200, {},
            u"传输中断，文件不完整"_s, u"partial"_s },
        { "no scheme but http and https", { u"file:///etc/passwd"_s }, FailureKind::Other, 0, {},
            {}, u"file"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The empty stop token can never ask for a stop, so what ends the call is the failure
        // under test and not a cancel.
        const Outcome o = outcome_of([&] { http_get(c.request, {}); });
        // The next line reads the optional, so an empty one has to end the test here. The text
        // then shows what was thrown instead.
        ASSERT_TRUE(o.kind) << o.text.toStdString();
        EXPECT_EQ(*o.kind, c.kind);
        EXPECT_EQ(o.http_status, c.status);
        EXPECT_EQ(o.retry_after, c.retry_after);
        if (!c.summary.isEmpty()) {
            EXPECT_EQ(o.summary, c.summary);
        }
        EXPECT_TRUE(o.text.contains(c.text_part, Qt::CaseInsensitive)) << o.text.toStdString();
        EXPECT_FALSE(o.text.contains(secret) || o.summary.contains(secret)) << o.text.toStdString();
    }

    // A release's redirect may not leave https; a page's may.
    HttpRequest release { server.url("/to-http") };
    release.https_redirects_only = true;
    const Outcome refused = outcome_of([&] { http_get(release, {}); });
    // An empty optional compares unequal to a value, so a call that throws nothing fails here
    // without a check beforehand.
    EXPECT_EQ(refused.kind, FailureKind::Other) << refused.text.toStdString();
    EXPECT_EQ(
        outcome_of([&] { http_get({ server.url("/to-http") }, {}); }).kind, FailureKind::NotFound);
}

TEST(HttpClient, RetryAfterIsSecondsOrAnHttpDate)
{
    // 2015-10-21 07:28:00 UTC, less a minute and a half.
    const auto now = std::chrono::system_clock::from_time_t(1445412480) - seconds(90);
    // With now at 07:26:30, a date of 07:28:00 leaves 90 seconds and one of 07:27:00 leaves 30,
    // while a date already past gives zero and not a negative wait. The three spellings of the
    // same date are those HTTP allows. The long run of nines is held at 1,000,000,000 seconds
    // instead of overflowing.
    const struct
    {
        QByteArray value;
        // Empty means that the header gave no usable wait, which differs from zero, a wait that is
        // already over.
        std::optional<seconds> wait;
    } cases[] = {
        { "120", seconds(120) },
        { " 5 ", seconds(5) },
        { "0", seconds(0) },
        { "99999999999999999999", seconds(1'000'000'000) },
        { "Wed, 21 Oct 2015 07:28:00 GMT", seconds(90) },
        { "Wednesday, 21-Oct-15 07:28:00 GMT", seconds(90) },
        { "Wed Oct 21 07:28:00 2015", seconds(90) },
        { "Wed, 21 Oct 2015 07:27:00 GMT", seconds(30) },
        { "Tue, 20 Oct 2015 07:28:00 GMT", seconds(0) }, // passed already
        { "", std::nullopt },
        { "-5", std::nullopt },
        { "1.5", std::nullopt },
        { "soon", std::nullopt },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(retry_after_wait(c.value, now), c.wait);
    }
}

// Every request the program makes goes through the proxy and carries the cookies of the
// cookies.txt; one through a proxy that refuses reaches no server.
TEST(HttpClient, ProxyAndCookiesReachEveryRequest)
{
    Server server;
    // Header names are looked up in lower case, whatever case the client sent them in.
    const auto signed_in = [](const Server::Request &request) {
        return request.headers.value("cookie").contains("session=letmein");
    };
    // Without the cookie the page answers 403, which comes back as an exception, so a lost cookie
    // shows as a text other than "<no error>".
    server.route("/landing", [&](const Server::Request &request) {
        return answer(
            signed_in(request) ? 200 : 403, "<html><head><title>Landing</title></head></html>");
    });
    server.route("/clip.mp4", [&](const Server::Request &request) {
        return answer(signed_in(request) ? 200 : 403, QByteArray(1000, 'v'));
    });
    TempDir dir;
    // The fields are split by tabs. The fourth, FALSE, lets the cookie travel over plain HTTP, and
    // the fifth is its expiry as a Unix time, the start of 2100.
    const QString cookies = dir.write(u"cookies.txt"_s,
        "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tsession\tletmein\n");
    UiQueue queue;

    const struct
    {
        const char *caller;
        // The path the proxy must have been asked for. It has to name the same route as the call
        // beside it.
        QByteArray path;
        std::function<void(const HttpAccess &)> call;
    } callers[] = {
        { "the client itself", "/landing",
            [&](const HttpAccess &access) {
                http_get({ server.url("/landing"), {}, seconds(20), seconds(20), access }, {});
            } },
        { "the Baidu page", "/landing",
            [&](const HttpAccess &access) {
                EXPECT_EQ(fetch_baidu_direct_media(server.url("/landing"), {}, 20, access).title,
                    u"Landing"_s);
            } },
        { "the Baidu video", "/clip.mp4",
            [&](const HttpAccess &access) {
                const QString file = direct_download_file(server.url("/clip.mp4"), dir.path(),
                    u"clip"_s, TaskReporter { &queue, 1, 1 }, {}, std::nullopt, {}, {}, access);
                EXPECT_EQ(QFileInfo(file).size(), 1000);
                // The same call runs again through a proxy that refuses, so the first run's file
                // is cleared away.
                QFile::remove(file);
            } },
    };
    for (const auto &c : callers) {
        SCOPED_TRACE(c.caller);
        // A new proxy for each caller, so that its list of forwarded requests holds this caller's
        // alone. The @ in the password is written %40 in the address, where a bare one marks the
        // end of the user's part.
        LoopbackProxy proxy("u:p@ss");
        const Outcome through = outcome_of([&] { c.call({ proxy.url(u"u:p%40ss"_s), cookies }); });
        EXPECT_EQ(through.text, u"<no error>"_s);
        EXPECT_EQ(proxy.forwarded(), QList<QByteArray> { server.url(c.path).toUtf8() });

        // The server's list keeps growing over the callers, so its length is compared with what it
        // was and not with zero.
        const auto before = server.requests().size();
        const Outcome refused = outcome_of([&] {
            c.call({ u"http://127.0.0.1:%1"_s.arg(LoopbackProxy::closed_port()), cookies });
        });
        EXPECT_EQ(refused.kind, FailureKind::ProxyFailed) << refused.text.toStdString();
        EXPECT_EQ(server.requests().size(), before);
    }
}

// A stop ends a request in whatever it waits for, as a cancel and not as the time-out that a
// missed stop would run into.
TEST(HttpClient, AStopEndsEveryPhase)
{
    Server server;
    const auto silent = [](const Server::Request &) {
        Server::Response r;
        r.stall_headers = true;
        return r;
    };
    server.route("/landing", silent);
    server.route("/silent.mp4", silent);
    server.route("/stalled", [](const Server::Request &) {
        Server::Response r = answer(200, QByteArray(500000, 's'));
        r.stall_after = 1000;
        return r;
    });
    server.route("/SHA2-256SUMS", silent);
    TempDir dir;
    UiQueue queue;
    // Makes a check for whether the server has seen a path. The lambda keeps its own copy of the
    // path, since the argument is gone by the time a phase asks.
    const auto requested = [&](const QByteArray &path) {
        return [&server, path] {
            const auto requests = server.requests();
            return std::any_of(requests.begin(), requests.end(),
                [&](const Server::Request &r) { return r.path == path; });
        };
    };
    // A stall of its own far longer than any wait for the stop.
    constexpr int STALL = 600;
    const struct
    {
        const char *phase;
        std::function<void(std::stop_token)> call;
        std::function<bool()> reached; // null: stopped before the call
    } phases[] = {
        { "before the request",
            [&](std::stop_token stop) { http_get({ server.url("/landing") }, stop); }, {} },
        { "the answer never comes",
            [&](std::stop_token stop) {
                http_get({ server.url("/silent.mp4"), {}, seconds(STALL), seconds(STALL) }, stop);
            },
            requested("/silent.mp4") },
        { "the body stalls midway",
            [&](std::stop_token stop) {
                QByteArray body;
                http_get({ server.url("/stalled"), {}, seconds(STALL), seconds(STALL) }, stop,
                    { .received = [&](QByteArrayView piece) { body.append(piece); } });
            },
            requested("/stalled") },
        { "the Baidu page never answers",
            [&](std::stop_token stop) {
                fetch_baidu_direct_media(server.url("/landing"), stop, STALL);
            },
            requested("/landing") },
        { "the Baidu video's answer never comes",
            [&](std::stop_token stop) {
                direct_download_file(server.url("/silent.mp4"), dir.path(), u"Silent"_s,
                    TaskReporter { &queue, 1, 1 }, stop);
            },
            requested("/silent.mp4") },
    };
    for (const auto &p : phases) {
        SCOPED_TRACE(p.phase);
        const auto before = server.requests().size();
        std::stop_source stop;
        if (!p.reached)
            stop.request_stop();
        // The call blocks, so it runs on a thread of its own while this one waits for the phase to
        // be reached and then asks for the stop.
        auto outcome = std::async(
            std::launch::async, [&] { return outcome_of([&] { p.call(stop.get_token()); }); });
        if (p.reached) {
            ASSERT_TRUE(wait_until(p.reached, 20000));
        }
        // A second request on the same source changes nothing, so the phase stopped before its
        // call can pass through here too.
        stop.request_stop();
        const Outcome o = outcome.get();
        EXPECT_TRUE(o.cancelled) << o.text.toStdString();
        EXPECT_EQ(o.text, u"用户取消"_s);
        if (!p.reached) {
            EXPECT_EQ(server.requests().size(), before) << "a stopped request went out";
        }
    }

    // The release download ends as well; its caller reads the stop from its own token.
    std::stop_source stop;
    QBuffer into;
    into.open(QIODevice::WriteOnly);
    // This call hands back its outcome as a text instead of throwing, so the cancel is looked for
    // in that text. The checksum list is the request that stalls here.
    auto release = std::async(std::launch::async, [&] {
        return download_checked(
            { server.url("/"), u"SHA2-256SUMS"_s, u"yt-dlp"_s, STALL }, into, stop.get_token());
    });
    ASSERT_TRUE(wait_until(requested("/SHA2-256SUMS"), 20000));
    stop.request_stop();
    EXPECT_TRUE(release.get().contains(u"用户取消"_s));
}

} // namespace zorvell

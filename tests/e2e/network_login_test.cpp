// Sign-in and network end to end: the real yt-dlp against a loopback server that serves its page
// only with a cookie, cookies from a cookies.txt or a browser profile made in a temporary home,
// a loopback proxy that counts what it forwards, and the site check.
#include "../app/window_fixture.h"
#include "qstring_printer.h"

#include "engine/resident_engine.h"
#include "engine/ytdlp_engine.h"
#include "state_files.h"
#include "tasks/state_store.h"

#include "http_server.h"
#include "loopback_proxy.h"
#include "media_fixtures.h"

#include <QFile>
#include <QFocusEvent>
#include <QProcess>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// The server's cookie check, the cookies.txt and both browser databases are built from this one
// pair, so a change here reaches every side. The value is also searched for in the log, so it must
// be a string that no ordinary log line contains.
const QByteArray COOKIE_NAME = "session";
const QByteArray COOKIE_VALUE = "letmein-7f3a";
// Unix seconds, which cookies.txt and the Firefox table take as they are; the Chromium row
// converts them.
const qint64 FAR_FUTURE = 4102444800; // 2100-01-01, in seconds

// Makes a browser's cookie database with one cookie for 127.0.0.1, with the Python that runs
// yt-dlp (it has sqlite3, and yt-dlp's own AES for Linux Chromium's fallback encryption).
bool make_cookie_database(const QString &browser, const QString &path)
{
    const QStringList python = ResidentEngine::python_command(find_ytdlp_exe(app_dir()));
    // No interpreter gives a plain false with no message of its own; the caller's ASSERT_TRUE
    // reports it.
    if (python.isEmpty())
        return false;
    // The tables are created without IF NOT EXISTS, so a second call for the same path fails.
    // Chromium's plain value column stays empty, so the cookie can only come from decrypting
    // encrypted_value. Its expiry counts microseconds from 1601 instead of seconds from 1970:
    // 4102444800 becomes (4102444800 + 11644473600) * 1000000 = 15746918400000000.
    const QString script = QString::fromUtf16(uR"py(
import hashlib, os, sqlite3, sys
browser, path, name, value, expiry = sys.argv[1:6]
os.makedirs(os.path.dirname(path), exist_ok=True)
db = sqlite3.connect(path)
if browser == 'firefox':
    db.execute('CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL '
               "DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, "
               'lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER)')
    db.execute('INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure) '
               "VALUES (?, ?, '127.0.0.1', '/', ?, 0)", (name, value, int(expiry)))
else:
    # Linux Chromium without a keyring: "v10" and AES-CBC under a key made from "peanuts".
    from yt_dlp.aes import aes_cbc_encrypt_bytes
    key = hashlib.pbkdf2_hmac('sha1', b'peanuts', b'saltysalt', 1, 16)
    encrypted = b'v10' + aes_cbc_encrypt_bytes(value.encode(), key, b' ' * 16)
    db.execute('CREATE TABLE meta (key TEXT NOT NULL UNIQUE PRIMARY KEY, value TEXT)')
    db.execute("INSERT INTO meta VALUES ('version', '23')")
    db.execute('CREATE TABLE cookies (creation_utc INTEGER, host_key TEXT, name TEXT, value TEXT, '
               'encrypted_value BLOB, path TEXT, expires_utc INTEGER, is_secure INTEGER)')
    db.execute("INSERT INTO cookies VALUES (0, '127.0.0.1', ?, '', ?, '/', ?, 0)",
               (name, encrypted, (int(expiry) + 11644473600) * 1000000))
db.commit()
)py");
    QProcess process;
    // The command may carry arguments of its own after the program, and they have to stay in front
    // of -c. What follows the script arrives as sys.argv[1:6], so the order here must match the
    // order in which the script unpacks it.
    process.start(python.first(),
        python.mid(1)
            + QStringList { u"-c"_s, script, browser, path, QString::fromLatin1(COOKIE_NAME),
                QString::fromLatin1(COOKIE_VALUE), QString::number(FAR_FUTURE) });
    // waitForFinished() is also false when Python did not start or ran over 60 seconds, so the
    // exit code is read only after a real end. A Python exception gives a non-zero code, and its
    // traceback becomes the failure text.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        ADD_FAILURE() << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// Each test gets a server of its own with one clip behind two pages, one open to everybody and one
// that answers 403 without the cookie. The tests drive the real window through its widgets and
// judge the outcome by the task, the log and what the server was asked for.
class NetworkLoginTest : public WindowTest
{
protected:
    LoopbackHttpServer server;
    QString clip;
    // The desktop variables as they were before the test. qgetenv() gives an empty value for an
    // unset variable, so TearDown leaves the empty ones unset instead of setting them to nothing.
    QList<QPair<QByteArray, QByteArray>> saved_env;

    void SetUp() override
    {
        WindowTest::SetUp();
        // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs. At this
        // point saved_env is empty and no variable has been removed, so there is nothing to
        // restore.
        ASSERT_FALSE(find_ytdlp_exe(app_dir()).isEmpty()) << "yt-dlp is not installed";
        clip = fixture_mp4(1);
        ASSERT_FALSE(clip.isEmpty());
        server.serve_file("/clip.mp4", clip, "video/mp4");
        server.route("/open.html", [](const auto &) { return video_page("Open Clip"); });
        server.route("/member.html", [](const LoopbackHttpServer::Request &request) {
            // A substring match allows other cookies in the same header. Without a Cookie header
            // the value is empty, and the request falls through to the 403.
            if (request.headers.value("cookie").contains(COOKIE_NAME + '=' + COOKIE_VALUE))
                return video_page("Member Clip");
            LoopbackHttpServer::Response refused;
            refused.status = 403;
            refused.body = "sign in first";
            return refused;
        });
        // Browser profiles are looked for below HOME, and a desktop's keyring is never asked.
        for (const char *name : { "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION" }) {
            // The value has to be read before the variable is removed, or TearDown would have
            // nothing to put back.
            saved_env.append({ name, qgetenv(name) });
            qunsetenv(name);
        }
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        for (const auto &[name, value] : saved_env)
            if (!value.isEmpty())
                qputenv(name.constData(), value);
    }

    void type_proxy(const QString &text)
    {
        // Setting the text does not tell a line edit's listeners that editing is over; losing the
        // focus does. sendEvent() delivers the event before it returns, so the handlers have run
        // when the test goes on.
        proxy_entry(*app)->setText(text);
        QFocusEvent event(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(proxy_entry(*app), &event);
    }
    // Runs the links to their end in a fresh window of this test's state folder.
    void run(const QStringList &links)
    {
        output_entry(*app)->setText(dir.file(u"videos"_s));
        url_entry(*app)->setText(links.join(u'\n'));
        app->on_add_urls();
        app->on_start();
        // Waiting for the start first keeps the next wait from passing before the run has begun. A
        // failed ASSERT leaves only this helper, so the calling test still goes on to its own
        // checks.
        ASSERT_TRUE(wait_until([&] { return app->_is_running(); }, 60000));
        ASSERT_TRUE(wait_until([&] { return !app->_is_running(); }, 240000))
            << log_lines().join(u'\n').toStdString();
    }
    const DownloadTask &task(qint64 id) const { return *app->book().tasks().at(id); }
    QString reason(qint64 id) const
    {
        // Gives the reason in the user's wording; the tests compare this and print the raw error
        // only when a check fails.
        return task_reason(task(id).status, task(id).failure, task(id).error);
    }
    QString file_text(const QString &name) const
    {
        QFile file(QDir(state_dir()).filePath(name));
        // A file that cannot be opened reads as empty text.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(NetworkLoginTest, CookiesFromAFileOrABrowserSignIn)
{
    // The fields are host, whether subdomains count, path, whether HTTPS is required, expiry, name
    // and value, separated by tabs. HTTPS must be FALSE because the loopback server speaks plain
    // HTTP.
    const QString cookies_txt = dir.write(u"cookies.txt"_s,
        "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t" + QByteArray::number(FAR_FUTURE)
            + '\t' + COOKIE_NAME + '\t' + COOKIE_VALUE + '\n');
    // Read before the first run, as the reference that every case compares the file with.
    const QByteArray user_file = TempDir::read(cookies_txt);
    // With XDG_CONFIG_HOME removed in SetUp, these two paths are where yt-dlp looks for the
    // profiles on Linux. Both databases are there in every case, so only the chosen source decides
    // whether the cookie is sent.
    ASSERT_TRUE(make_cookie_database(
        u"firefox"_s, home + u"/.mozilla/firefox/a1b2c3.default-release/cookies.sqlite"_s));
    ASSERT_TRUE(make_cookie_database(u"chromium"_s, home + u"/.config/chromium/Default/Cookies"_s));

    const struct
    {
        QString source; // the drop-down's entry
        // True means the member page is served and gives the task its title; false means the 403
        // and a failed task.
        bool signed_in;
    } cases[] = {
        { u"不使用"_s, false },
        { u"cookies.txt 文件"_s, true },
        { u"Firefox"_s, true },
        { u"Chromium"_s, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        // Without the list saved by the previous case the window starts empty, so the single link
        // gets id 1 again, which task(1) relies on. The settings file stays, so each case sets the
        // source itself.
        QFile::remove(QDir(state_dir()).filePath(u"zorvell_tasks.json"_s));
        open_window();
        cookies_cb(*app)->setCurrentText(c.source);
        // Filled in for every source, so the first case also shows that a path alone, with cookies
        // switched off, does not sign in.
        cookies_file_entry(*app)->setText(cookies_txt);
        run({ server.url("/member.html") });
        if (c.signed_in) {
            EXPECT_EQ(task(1).status, TaskStatus::Done) << task(1).error.toStdString();
            EXPECT_TRUE(task(1).title().startsWith(u"Member Clip"_s));
        } else {
            EXPECT_EQ(task(1).status, TaskStatus::Failed);
            EXPECT_EQ(reason(1), u"需要登录或无权访问"_s) << task(1).error.toStdString();
        }
        EXPECT_FALSE(log_lines().join(u'\n').contains(QString::fromLatin1(COOKIE_VALUE)));
        app.reset();
        // yt-dlp wrote the cookies back into its private copy, never into the user's file.
        EXPECT_EQ(TempDir::read(cookies_txt), user_file);
    }
}

// Each case: the proxy the user types, what the proxy requires, and how the task ends.
TEST_F(NetworkLoginTest, EveryRequestGoesThroughTheProxy)
{
    LoopbackProxy open_proxy;
    // Shared by the last two cases, so its counters run on from one to the other.
    LoopbackProxy guarded("carol:s3cr3t-pw");
    const QString dead = u"http://127.0.0.1:%1"_s.arg(LoopbackProxy::closed_port());
    const struct
    {
        const char *name;
        LoopbackProxy *proxy; // null: one that refuses every connection
        QString typed;
        // Whether the secret store can be used. The download must succeed either way; only the
        // warning in the log differs.
        bool keychain;
    } cases[] = {
        { "counting", &open_proxy, open_proxy.url(), true },
        { "refusing", nullptr, dead, true },
        { "credentials, keychain", &guarded, guarded.url(u"carol:s3cr3t-pw"_s), true },
        { "credentials, no keychain", &guarded, guarded.url(u"carol:s3cr3t-pw"_s), false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps a password saved in one from helping the next. It is in
        // place before the window opens.
        secrets = std::make_shared<FakeSecretStore>();
        secrets->available = c.keychain;
        QFile::remove(QDir(state_dir()).filePath(u"zorvell_tasks.json"_s));
        // The server and the proxies outlive the single case and their lists only grow, so each
        // case counts from here: if the first one leaves 2 requests behind, the second subtracts
        // 2.
        const qsizetype seen_before = server.requests().size();
        const qsizetype forwarded_before = c.proxy ? c.proxy->forwarded().size() : 0;
        open_window();
        type_proxy(c.typed);
        run({ server.url("/open.html") });
        const qsizetype seen = server.requests().size() - seen_before;
        if (c.proxy) {
            EXPECT_EQ(task(1).status, TaskStatus::Done) << task(1).error.toStdString();
            // The page and the media: every request of the run came through the proxy.
            EXPECT_GE(seen, 2);
            // A request that went around the proxy would raise only the server's count, for
            // example 3 seen against 2 forwarded, and fail here.
            EXPECT_EQ(c.proxy->forwarded().size() - forwarded_before, seen);
            // This total is not reduced by an earlier count, so a refusal in one case with the
            // guarded proxy would also fail the next.
            EXPECT_EQ(c.proxy->refused(), 0);
        } else {
            EXPECT_EQ(task(1).status, TaskStatus::Failed);
            EXPECT_EQ(reason(1), u"代理连接失败"_s) << task(1).error.toStdString();
            // With a dead proxy nothing may arrive at all: falling back to a direct connection
            // would show up here.
            EXPECT_EQ(seen, 0);
        }
        const QString log = log_lines().join(u'\n');
        // Exactly one warning without a keychain, even though the run makes several requests, and
        // none with one.
        EXPECT_EQ(log.count(u"系统钥匙串不可用：代理密码只在本次运行中使用，不会保存。"_s),
            c.keychain ? 0 : 1);
        app.reset(); // writes the settings and the task list
        // The log was copied while the window was still there; the two files are read afterwards,
        // when they hold what the window wrote at its end.
        for (const QString &text :
            { log, file_text(u"zorvell_state.json"_s), file_text(u"zorvell_tasks.json"_s) })
            EXPECT_FALSE(text.contains(u"s3cr3t-pw"_s)) << text.toStdString();
    }
}

TEST_F(NetworkLoginTest, SiteCheckSaysWhichSitesCanBeDownloaded)
{
    open_window();
    conc_spin(*app)->setValue(2);
    // Two sites: 127.0.0.1 serves openly, "localhost" (the same server) wants the cookie.
    url_entry(*app)->setText(server.url("/open.html") + u'\n' + server.url("/open.html?b") + u'\n'
        + server.url("/member.html", u"localhost"_s));
    app->on_add_urls();
    ASSERT_EQ(app->book().tasks().size(), 3u);
    // Returns only the log lines that this one check added. It uses EXPECT because ASSERT cannot
    // be used in a lambda that returns a value.
    const auto check = [&] {
        const qsizetype before = log_lines().size();
        check_sites_btn(*app)->click();
        // This relies on click() having started the check before it returns; otherwise the wait
        // could pass at once.
        EXPECT_TRUE(wait_until([&] { return !app->checking_sites(); }, 240000));
        return log_lines().mid(before);
    };

    QStringList lines = check();
    ASSERT_EQ(lines.size(), 3) << lines.join(u'\n').toStdString();
    // The two sites may report in either order, so their lines are compared as a set; only the
    // summary has a fixed place, at the end. The size check above makes end() - 1 valid.
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end() - 1),
        (QSet<QString> { u"站点检查：127.0.0.1（2 个任务）可以下载"_s,
            u"站点检查：localhost（1 个任务）需要登录或 Cookies 已过期"_s }));
    EXPECT_EQ(lines.constLast(), u"站点检查完成：可以下载 1 个站点，有问题 1 个。"_s);
    // It downloads nothing and changes no task.
    for (const auto &[id, t] : app->book().tasks())
        EXPECT_EQ(t->status, TaskStatus::Waiting);
    EXPECT_TRUE(QDir(dir.file(u"videos"_s)).entryList(QDir::Files).isEmpty());
    // The check may read the pages but must not ask for the media behind them.
    for (const LoopbackHttpServer::Request &request : server.requests())
        EXPECT_NE(request.path, "/clip.mp4");

    // The same tasks again, now through a dead proxy. Both sites must report the proxy, even
    // localhost, which wanted a sign-in before: no answer from the server is reached, and the
    // earlier result is not reused.
    type_proxy(u"http://127.0.0.1:%1"_s.arg(LoopbackProxy::closed_port()));
    lines = check();
    ASSERT_EQ(lines.size(), 3) << lines.join(u'\n').toStdString();
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end() - 1),
        (QSet<QString> { u"站点检查：127.0.0.1（2 个任务）代理连接失败"_s,
            u"站点检查：localhost（1 个任务）代理连接失败"_s }));
    EXPECT_EQ(lines.constLast(), u"站点检查完成：可以下载 0 个站点，有问题 2 个。"_s);
}

TEST_F(NetworkLoginTest, SiteCheckEndsWhenPressedAgain)
{
    // The answer's headers are held back, so the check is still under way when the button is
    // pressed again.
    server.route("/stalls.html", [](const auto &) {
        LoopbackHttpServer::Response r;
        r.stall_headers = true;
        return r;
    });
    open_window();
    url_entry(*app)->setText(server.url("/stalls.html"));
    app->on_add_urls();
    check_sites_btn(*app)->click();
    // Once the request has arrived, the check is known to be waiting on the server and not still
    // starting up. The long limit leaves yt-dlp time to start.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &request : server.requests())
                if (request.path == "/stalls.html")
                    return true;
            return false;
        },
        120000));
    // The button that starts a check also ends it, and it does so before click() returns: the next
    // two lines look without waiting.
    check_sites_btn(*app)->click();
    EXPECT_FALSE(app->checking_sites());
    EXPECT_EQ(log_lines().constLast(), u"站点检查已取消。"_s);
    // Lets the event loop run, so that a late result of the ended check would have time to reach
    // the log.
    QTest::qWait(200);
    EXPECT_EQ(log_lines().constLast(), u"站点检查已取消。"_s) << "no line after the cancel";
}

} // namespace

} // namespace zorvell

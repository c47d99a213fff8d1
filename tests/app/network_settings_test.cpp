// "网络与登录": the proxy with its password in the keychain, the cookies source, and the site
// check, with a keychain stand-in and a scripted media engine.
#include "window_fixture.h"

#include "fake_media_engine.h"
#include "state_files.h"
#include "tasks/state_store.h"

#include <QFile>
#include <QFocusEvent>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

class NetworkSettingsTest : public WindowTest
{
protected:
    QString settings_file() const { return QDir(state_dir()).filePath(u"zorvell_state.json"_s); }
    QByteArray settings_text() const
    {
        QFile file(settings_file());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    Json saved() const { return read_json(settings_file()); }
    void seed_settings(const Json &values)
    {
        QDir().mkpath(state_dir());
        StateManager store(settings_file());
        for (const auto &[key, value] : values.items())
            store.state[key] = value;
        store.save();
    }
    void type_proxy(const QString &text)
    {
        proxy_entry(*app)->setText(text);
        QFocusEvent event(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(proxy_entry(*app), &event);
    }
    QString run_proxy() const { return app->settings().run_config().value().proxy; }
    qsizetype lines_with(const QString &text) const { return log_lines().count(text); }
};

const QString NO_KEYCHAIN = u"系统钥匙串不可用：代理密码只在本次运行中使用，不会保存。"_s;

TEST_F(NetworkSettingsTest, ProxyAndCookiesAreSavedAndComeBack)
{
    open_window();
    EXPECT_FALSE(cookies_file_entry(*app)->isVisibleTo(app.get())) << "only for a cookies.txt";
    type_proxy(u"socks5h://127.0.0.1:1080"_s);
    ASSERT_TRUE(
        wait_until([&] { return saved().value("proxy", "") == "socks5h://127.0.0.1:1080"; }));

    cookies_cb(*app)->setCurrentText(u"cookies.txt 文件"_s);
    EXPECT_TRUE(cookies_file_entry(*app)->isVisibleTo(app.get()));
    const QString cookies = dir.write(u"cookies.txt"_s, "# Netscape HTTP Cookie File\n");
    dialogs->file_answers.push_back(cookies);
    cookies_file_btn(*app)->click();
    EXPECT_EQ(cookies_file_entry(*app)->text(), cookies);
    ASSERT_TRUE(
        wait_until([&] { return saved().value("cookies_file", "") == cookies.toStdString(); }));
    EXPECT_EQ(saved()["cookies_source"], "file");

    app.reset();
    open_window();
    EXPECT_EQ(proxy_entry(*app)->text(), u"socks5h://127.0.0.1:1080"_s);
    EXPECT_EQ(cookies_cb(*app)->currentText(), u"cookies.txt 文件"_s);
    EXPECT_TRUE(cookies_file_entry(*app)->isVisibleTo(app.get()));
    const RunConfig config = app->settings().run_config().value();
    EXPECT_EQ(config.proxy, u"socks5h://127.0.0.1:1080"_s);
    EXPECT_EQ(config.cookies_source, COOKIES_FILE);
    EXPECT_EQ(config.cookies_file, cookies);

    // A browser instead: the file field goes out of sight.
    cookies_cb(*app)->setCurrentText(u"Firefox"_s);
    EXPECT_FALSE(cookies_file_entry(*app)->isVisibleTo(app.get()));
    ASSERT_TRUE(wait_until([&] { return saved().value("cookies_source", "") == "firefox"; }));
    EXPECT_EQ(app->settings().run_config()->cookies_source, u"firefox"_s);
}

TEST_F(NetworkSettingsTest, AProxyThatIsNoProxyIsRefusedAtOnce)
{
    open_window();
    const struct
    {
        QString typed, line, kept;
    } cases[] = {
        { u"127.0.0.1:7890"_s, u"代理地址无效：缺少协议，应以 http:// 或 socks5:// 等开头"_s,
            u"127.0.0.1:7890"_s },
        { u"ftp://me:hunter2@h:21"_s, u"代理地址无效：不支持的协议 ftp"_s, u"ftp://me@h:21"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        type_proxy(c.typed);
        EXPECT_EQ(log_lines().constLast(), c.line);
        EXPECT_TRUE(run_proxy().isEmpty()) << "not used";
        ASSERT_TRUE(wait_until([&] { return saved().value("proxy", "") == c.kept.toStdString(); }));
    }
    EXPECT_FALSE(settings_text().contains("hunter2"));
}

// A typed password goes to the keychain, or, where none answers, is used for this run only;
// the settings file never gets it and the field shows it masked.
TEST_F(NetworkSettingsTest, ATypedPasswordGoesToTheKeychainNeverToTheFile)
{
    for (const bool keychain : { true, false }) {
        SCOPED_TRACE(keychain ? "keychain" : "no keychain");
        secrets = std::make_shared<FakeSecretStore>();
        secrets->available = keychain;
        open_window();
        type_proxy(u"http://user:pw-123@127.0.0.1:8080"_s);
        EXPECT_EQ(proxy_entry(*app)->text(), u"http://user:***@127.0.0.1:8080"_s);
        EXPECT_EQ(run_proxy(), u"http://user:pw-123@127.0.0.1:8080"_s);
        ASSERT_TRUE(
            wait_until([&] { return saved().value("proxy", "") == "http://user@127.0.0.1:8080"; }));
        // The masked field left again keeps the password; a new one replaces it.
        type_proxy(proxy_entry(*app)->text() + u" "_s);
        EXPECT_EQ(run_proxy(), u"http://user:pw-123@127.0.0.1:8080"_s);
        type_proxy(u"http://user:pw-456@127.0.0.1:8080"_s);
        EXPECT_EQ(run_proxy(), u"http://user:pw-456@127.0.0.1:8080"_s);
        ASSERT_TRUE(wait_until([&] { return secrets->writes == 2; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(lines_with(NO_KEYCHAIN), keychain ? 0 : 1) << "said once";
        EXPECT_EQ(secrets->secrets.value(u"http://user@127.0.0.1:8080"_s),
            keychain ? u"pw-456"_s : QString());
        app->_save_state();
        EXPECT_FALSE(settings_text().contains("pw-")) << settings_text().toStdString();
        EXPECT_FALSE(log_lines().join(u'\n').contains(u"pw-"_s));

        // The next start asks the keychain; without one the proxy goes without its password.
        app.reset();
        open_window();
        if (keychain) {
            ASSERT_TRUE(wait_until([&] { return run_proxy().contains(u"pw-456"_s); }));
            EXPECT_EQ(proxy_entry(*app)->text(), u"http://user:***@127.0.0.1:8080"_s);
        } else {
            ASSERT_TRUE(wait_until([&] { return lines_with(NO_KEYCHAIN) == 1; }));
            EXPECT_EQ(run_proxy(), u"http://user@127.0.0.1:8080"_s);
        }
        app.reset();
        QFile::remove(settings_file());
    }
}

// A password typed into the settings file by hand moves to the keychain at start-up, and is
// otherwise left where the user put it; this run uses it either way.
TEST_F(NetworkSettingsTest, APasswordInTheFileMovesToTheKeychain)
{
    for (const bool keychain : { true, false }) {
        SCOPED_TRACE(keychain ? "keychain" : "no keychain");
        secrets = std::make_shared<FakeSecretStore>();
        secrets->available = keychain;
        seed_settings({ { "proxy", "http://user:by-hand@127.0.0.1:3128" } });
        open_window();
        EXPECT_EQ(run_proxy(), u"http://user:by-hand@127.0.0.1:3128"_s);
        EXPECT_EQ(proxy_entry(*app)->text(), u"http://user:***@127.0.0.1:3128"_s);
        if (keychain) {
            ASSERT_TRUE(
                wait_until([&] { return saved()["proxy"] == "http://user@127.0.0.1:3128"; }));
            EXPECT_EQ(secrets->secrets.value(u"http://user@127.0.0.1:3128"_s), u"by-hand"_s);
        } else {
            ASSERT_TRUE(wait_until([&] { return lines_with(NO_KEYCHAIN) == 1; }));
            app->_save_state();
            EXPECT_EQ(saved()["proxy"], "http://user:by-hand@127.0.0.1:3128");
        }
        EXPECT_FALSE(log_lines().join(u'\n').contains(u"by-hand"_s));
        app.reset();
    }
}

class SiteCheckTest : public NetworkSettingsTest
{
protected:
    std::shared_ptr<FakeMediaScript> script = std::make_shared<FakeMediaScript>();

    void add(const QString &url, FakeMediaScript::Item item)
    {
        script->set(url, std::move(item));
        ASSERT_TRUE(app->_add_task(url));
    }
    QStringList check_lines() const
    {
        QStringList lines;
        for (const QString &line : log_lines())
            if (line.startsWith(u"站点检查"_s))
                lines << line;
        return lines;
    }
};

TEST_F(SiteCheckTest, OneProbePerSiteBoundedByTheWorkersAndNothingDownloaded)
{
    open_window(FakeMediaScript::factory(script));
    conc_spin(*app)->setValue(2);
    const FakeMediaScript::Item good { .probe = MediaInfo { .title = u"ok"_s },
        .probe_delay_ms = 50 };
    FakeMediaScript::Item login { .probe_delay_ms = 50 };
    login.failure = u"ERROR: [generic] x: HTTP Error 403: Forbidden"_s;
    FakeMediaScript::Item gone { .probe_delay_ms = 50 };
    gone.failure = u"ERROR: HTTP Error 404: Not Found"_s;
    for (int i = 1; i <= 3; ++i)
        add(u"https://a.example/%1"_s.arg(i), good);
    add(u"https://b.example/1"_s, login);
    add(u"https://c.example/1"_s, gone);
    add(u"https://c.example/2"_s, gone);
    add(u"https://d.example/1"_s, good);

    check_sites_btn(*app)->click();
    EXPECT_EQ(check_sites_btn(*app)->text(), u"停止检查"_s);
    ASSERT_TRUE(wait_until([&] { return !app->checking_sites(); }, 20000));
    const QStringList lines = check_lines();
    ASSERT_EQ(lines.size(), 5) << lines.join(u'\n').toStdString();
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end() - 1),
        (QSet<QString> { u"站点检查：a.example（3 个任务）可以下载"_s,
            u"站点检查：b.example（1 个任务）需要登录或 Cookies 已过期"_s,
            u"站点检查：c.example（2 个任务）视频不存在或已删除"_s,
            u"站点检查：d.example（1 个任务）可以下载"_s }));
    EXPECT_EQ(lines.constLast(), u"站点检查完成：可以下载 2 个站点，有问题 2 个。"_s);
    EXPECT_EQ(check_sites_btn(*app)->text(), u"检查站点"_s);

    // One probe per site, of its first task, never more at once than the workers.
    QStringList probed;
    for (const auto &call : script->calls_of(u"probe"_s))
        probed << call.url;
    probed.sort();
    EXPECT_EQ(probed,
        (QStringList { u"https://a.example/1"_s, u"https://b.example/1"_s, u"https://c.example/1"_s,
            u"https://d.example/1"_s }));
    EXPECT_LE(script->most_concurrent_probes(), 2);
    EXPECT_TRUE(script->calls_of(u"download"_s).empty());
    for (const auto &[id, task] : app->book().tasks())
        EXPECT_EQ(task->status, TaskStatus::Waiting);
}

TEST_F(SiteCheckTest, PressedAgainOrStopEndsTheCheck)
{
    for (const bool by_stop : { false, true }) {
        SCOPED_TRACE(by_stop ? "停止" : "检查站点 again");
        script = std::make_shared<FakeMediaScript>();
        open_window(FakeMediaScript::factory(script));
        add(u"https://slow.example/1"_s,
            { .probe = MediaInfo { .title = u"ok"_s }, .probe_delay_ms = 600000 });
        check_sites_btn(*app)->click();
        EXPECT_TRUE(stop_btn(*app)->isEnabled());
        ASSERT_TRUE(wait_until([&] { return !script->calls_of(u"probe"_s).empty(); }));
        (by_stop ? stop_btn(*app) : check_sites_btn(*app))->click();
        EXPECT_FALSE(app->checking_sites());
        EXPECT_EQ(check_lines(), QStringList { u"站点检查已取消。"_s });
        EXPECT_EQ(check_sites_btn(*app)->text(), u"检查站点"_s);
        EXPECT_FALSE(stop_btn(*app)->isEnabled());
        app.reset();
    }
}

} // namespace

} // namespace zorvell

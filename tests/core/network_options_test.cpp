#include "engine/network_options.h"
#include "tasks/failure_reason.h"

#include "qstring_printer.h"
#include "temp_dir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

TEST(ProxyAddress, ParsedOrRefusedWithAReason)
{
    const struct
    {
        QString text;
        std::optional<ProxyAddress> address;
        QString reason;
    } cases[] = {
        { u"http://127.0.0.1:7890"_s, ProxyAddress { u"http"_s, u"127.0.0.1"_s, 7890, {}, {} },
            {} },
        { u"  HTTPS://proxy.example:443/ "_s,
            ProxyAddress { u"https"_s, u"proxy.example"_s, 443, {}, {} }, {} },
        { u"socks5h://user:pa%40ss@10.0.0.1:1080"_s,
            ProxyAddress { u"socks5h"_s, u"10.0.0.1"_s, 1080, u"user"_s, u"pa@ss"_s }, {} },
        { u"socks4://u@h:1"_s, ProxyAddress { u"socks4"_s, u"h"_s, 1, u"u"_s, {} }, {} },
        { u"socks4a://h:1080"_s, ProxyAddress { u"socks4a"_s, u"h"_s, 1080, {}, {} }, {} },
        { u"socks5://[::1]:1080"_s, ProxyAddress { u"socks5"_s, u"::1"_s, 1080, {}, {} }, {} },
        { u"127.0.0.1:7890"_s, std::nullopt, u"缺少协议，应以 http:// 或 socks5:// 等开头"_s },
        { u"ftp://h:21"_s, std::nullopt, u"不支持的协议 ftp"_s },
        { u"socks://h:1080"_s, std::nullopt, u"不支持的协议 socks"_s },
        { u"http://h"_s, std::nullopt, u"缺少端口或端口无效"_s },
        { u"http://h:"_s, std::nullopt, u"缺少端口或端口无效"_s },
        { u"http://h:70000"_s, std::nullopt, u"格式不正确"_s },
        { u"http://:8080"_s, std::nullopt, u"缺少主机名"_s },
        { u"http://h:8080/path"_s, std::nullopt, u"不能带路径"_s },
        { u"http://h:8080/?a=1"_s, std::nullopt, u"不能带参数"_s },
        { u"http://h h:80"_s, std::nullopt, u"格式不正确"_s },
        // U+FFFF reads back as three U+FFFD once encoded: the password would not be the same.
        { u"http://u:a\uFFFFb@h:80"_s, std::nullopt, u"用户名或密码含有无法使用的字符"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QString reason;
        const std::optional<ProxyAddress> parsed = parse_proxy(c.text, &reason);
        EXPECT_EQ(parsed, c.address);
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(invalid_proxy_line(u"缺少主机名"_s), u"代理地址无效：缺少主机名"_s);
}

TEST(ProxyAddress, ShownMaskedAndKeptWithoutItsPassword)
{
    const struct
    {
        QString text, url, without_password, masked;
    } cases[] = {
        { u"http://user:secret@host:8080"_s, u"http://user:secret@host:8080"_s,
            u"http://user@host:8080"_s, u"http://user:***@host:8080"_s },
        { u"socks5h://u%3Ax:p%40ss%2Fw@[::1]:1080"_s, u"socks5h://u%3Ax:p%40ss%2Fw@[::1]:1080"_s,
            u"socks5h://u%3Ax@[::1]:1080"_s, u"socks5h://u%3Ax:***@[::1]:1080"_s },
        { u"http://user@host:1"_s, u"http://user@host:1"_s, u"http://user@host:1"_s,
            u"http://user@host:1"_s },
        { u"https://host:443"_s, u"https://host:443"_s, u"https://host:443"_s,
            u"https://host:443"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<ProxyAddress> proxy = parse_proxy(c.text);
        ASSERT_TRUE(proxy);
        EXPECT_EQ(proxy->url(), c.url);
        EXPECT_EQ(proxy->without_password(), c.without_password);
        EXPECT_EQ(proxy->masked(), c.masked);
        EXPECT_EQ(parse_proxy(proxy->url()), proxy) << "the URL reads back the same";
    }
    // What a tool says of the proxy loses its password, typed or encoded.
    const QString proxy = u"http://u:p%40ss@h:1"_s;
    EXPECT_EQ(mask_proxy_password(u"Unable to connect to http://u:p%40ss@h:1 (p@ss)"_s, proxy),
        u"Unable to connect to http://u:***@h:1 (***)"_s);
    EXPECT_EQ(mask_proxy_password(u"nothing secret"_s, u"http://h:1"_s), u"nothing secret"_s);
}

TEST(PrivateFile, AnOwnerOnlyCopyThatGoesWithItsTask)
{
    TempDir dir;
    const QByteArray content = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tk\tv\n";
    const QString user_file = dir.write(u"cookies.txt"_s, content);
    QString copy_path;
    {
        QString error;
        const std::unique_ptr<PrivateFile> copy = PrivateFile::copy_of(user_file, &error);
        ASSERT_TRUE(copy) << error.toStdString();
        copy_path = copy->path();
        EXPECT_NE(QFileInfo(copy_path).absolutePath(), QFileInfo(user_file).absolutePath());
        EXPECT_EQ(TempDir::read(copy_path), content);
#ifndef Q_OS_WIN
        EXPECT_EQ(int(QFile::permissions(copy_path) & 0x0077), 0);
        EXPECT_EQ(int(QFile::permissions(QFileInfo(copy_path).absolutePath()) & 0x0077), 0);
#endif
        // The engine writes cookies back into the copy; the user's file stays as it was.
        QFile written(copy_path);
        ASSERT_TRUE(written.open(QIODevice::Append));
        written.write("127.0.0.1\tFALSE\t/\tFALSE\t0\tnew\tcookie\n");
    }
    EXPECT_FALSE(QFileInfo::exists(copy_path));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy_path).absolutePath()));
    EXPECT_EQ(TempDir::read(user_file), content);

    // At exit every copy still held goes too.
    const std::unique_ptr<PrivateFile> held = PrivateFile::copy_of(user_file, nullptr);
    ASSERT_TRUE(held);
    remove_private_files();
    EXPECT_FALSE(QFileInfo::exists(held->path()));

    QString error;
    EXPECT_FALSE(PrivateFile::copy_of(dir.file(u"missing.txt"_s), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(NetworkPlan, OptionsOfATaskFromTheRunOptions)
{
    TempDir dir;
    const QString user_file = dir.write(u"cookies.txt"_s, "# Netscape HTTP Cookie File\n");
    RunConfig config;
    config.proxy = u"http://u:secret@127.0.0.1:9"_s;
    config.cookies_source = COOKIES_FILE;
    config.cookies_file = user_file;
    {
        const NetworkPlan plan(config);
        MediaOptions options;
        plan.apply(options);
        EXPECT_EQ(options.proxy, config.proxy);
        EXPECT_TRUE(options.cookies_from_browser.isEmpty());
        EXPECT_FALSE(options.cookies_file.isEmpty());
        EXPECT_NE(options.cookies_file, user_file) << "never the user's own file";
        EXPECT_EQ(plan.http().cookies_file, options.cookies_file);
        EXPECT_EQ(plan.http().proxy, config.proxy);
        // A refused connection through the proxy is the proxy's, and no text shows its password.
        const TaskError refused = plan.failure(engine_failure(
            u"ERROR: <urlopen error [Errno 111] Connection refused> via http://u:secret@127.0.0.1:9"_s));
        EXPECT_EQ(refused.kind(), FailureKind::ProxyFailed);
        EXPECT_EQ(classify_failure(refused.text()), FailureKind::ProxyFailed);
        EXPECT_FALSE(refused.text().contains(u"secret"_s)) << refused.what();
    }

    config.cookies_source = u"chromium"_s;
    config.proxy.clear();
    const NetworkPlan browser(config);
    MediaOptions options;
    browser.apply(options);
    EXPECT_EQ(options.cookies_from_browser, u"chromium"_s);
    EXPECT_TRUE(options.cookies_file.isEmpty());
    EXPECT_TRUE(options.proxy.isEmpty());
    EXPECT_EQ(
        browser.failure(engine_failure(u"Connection refused"_s)).kind(), FailureKind::Network);

    config.cookies_source = COOKIES_FILE;
    config.cookies_file = dir.file(u"gone.txt"_s);
    try {
        NetworkPlan unreadable(config);
        ADD_FAILURE() << "an unreadable cookies.txt was taken";
    } catch (const TaskError &e) {
        const QString text = e.text();
        EXPECT_TRUE(text.startsWith(u"cookies.txt 文件无法读取："_s)) << text.toStdString();
        EXPECT_EQ(e.kind(), FailureKind::CookiesFileUnreadable);
        EXPECT_EQ(classify_failure(text), FailureKind::CookiesFileUnreadable);
    }
}

} // namespace

} // namespace zorvell

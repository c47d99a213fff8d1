#include "engine/component_installer.h"
#include "engine/engine_versions.h"
#include "engine/executables.h"
#include "engine/ytdlp_engine.h"
#include "engine/ytdlp_updater.h"
#include "http_server.h"
#include "loopback_proxy.h"
#include "release_fixtures.h"
#include "temp_dir.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;

namespace {

const QString RELEASE_FILE = u"yt-dlp_linux"_s;
Server::Response body(const QByteArray &bytes)
{
    Server::Response r;
    r.body = bytes;
    return r;
}

class YtDlpUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mark = work.file(u"ran"_s);
        // The release leaves a mark when it runs at all: an unchecked file never does.
        release = stand_in_program("2026.12.01", mark);
        old_engine = stand_in_program("2023.03.04");
        installed = install.write(executable_file_name(u"yt-dlp"_s), old_engine);
        QFile::setPermissions(installed, QFile::permissions(installed) | QFileDevice::ExeOwner);
    }

    InstallRequest request(int stall_seconds = 30) const
    {
        return { server.url("/download/"), RELEASE_FILE, install.path(), stall_seconds };
    }

    // Only the engine file is left in its folder: no temporary sibling.
    QStringList install_folder() const
    {
        return QDir(install.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    TempDir install, work;
    QString mark, installed;
    QByteArray release, old_engine;
    // Lets a stalling handler end; it outlives the test body, as the server does.
    std::atomic_bool release_stall { false };
    Server server;
};

} // namespace

TEST_F(YtDlpUpdate, GoodReleaseReplacesTheEngineWhichAnswersWithTheNewVersion)
{
    server.route("/download/SHA2-256SUMS",
        [&](const auto &) { return body(sha256_sums(release, RELEASE_FILE)); });
    server.route("/download/yt-dlp_linux", [&](const auto &) { return body(release); });

    qint64 last_received = 0, last_total = 0;
    const InstallResult result = update_ytdlp(request(), {}, [&](qint64 received, qint64 total) {
        last_received = received;
        last_total = total;
    });

    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.message, u"yt-dlp 已更新到 2026.12.01。"_s);
    EXPECT_EQ(result.version, u"2026.12.01"_s);
    EXPECT_EQ(QFileInfo(result.path).canonicalFilePath(), QFileInfo(installed).canonicalFilePath());
    EXPECT_EQ(TempDir::read(installed), release);
    EXPECT_TRUE(QFileInfo(installed).isExecutable());
    EXPECT_EQ(install_folder(), QStringList { executable_file_name(u"yt-dlp"_s) });
    EXPECT_EQ(last_received, release.size());
    EXPECT_EQ(last_total, release.size());

    // The engine's own lookup finds the new file, and it answers with the new version.
    const QString found = find_ytdlp_exe(install.path(), { work.path() });
    EXPECT_EQ(program_first_line(found, { u"--version"_s }, 30000), u"2026.12.01"_s);
    EXPECT_EQ(
        probe_engine_versions(install.path(), { work.path() }).ytdlp.version, u"2026.12.01"_s);
}

TEST_F(YtDlpUpdate, GoesThroughTheProxy)
{
    server.route("/download/SHA2-256SUMS",
        [&](const auto &) { return body(sha256_sums(release, RELEASE_FILE)); });
    server.route("/download/yt-dlp_linux", [&](const auto &) { return body(release); });

    LoopbackProxy proxy("u:p@ss");
    InstallRequest through = request();
    through.proxy = proxy.url(u"u:p%40ss"_s);
    const InstallResult result = update_ytdlp(through, {});
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(proxy.forwarded(),
        (QList<QByteArray> { server.url("/download/SHA2-256SUMS").toUtf8(),
            server.url("/download/yt-dlp_linux").toUtf8() }));
    EXPECT_EQ(proxy.refused(), 0);

    through.proxy = u"http://127.0.0.1:%1"_s.arg(LoopbackProxy::closed_port());
    const InstallResult refused = update_ytdlp(through, {});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.contains(u"无法下载校验文件 SHA2-256SUMS（代理连接失败）"_s))
        << refused.message.toStdString();
}

TEST_F(YtDlpUpdate, EveryFailureKeepsTheEngineInUseAndSaysWhy)
{
    const QByteArray good_sums = sha256_sums(release, RELEASE_FILE);
    const QByteArray failing = stand_in_program({}, {}, 3, "ImportError: no module");
    server.route("/good/SHA2-256SUMS", [&](const auto &) { return body(good_sums); });
    server.route("/good/yt-dlp_linux", [&](const auto &) { return body(release); });
    server.route("/tampered/SHA2-256SUMS", [&](const auto &) { return body(good_sums); });
    server.route(
        "/tampered/yt-dlp_linux", [&](const auto &) { return body(release + "rm -rf ~\n"); });
    server.route("/truncated/SHA2-256SUMS", [&](const auto &) { return body(good_sums); });
    server.route("/truncated/yt-dlp_linux", [&](const auto &) {
        Server::Response r = body(release);
        r.close_after = release.size() / 2;
        return r;
    });
    server.route("/nosums/yt-dlp_linux", [&](const auto &) { return body(release); });
    server.route("/nofile/SHA2-256SUMS", [&](const auto &) { return body(good_sums); });
    server.route("/otherfile/SHA2-256SUMS",
        [&](const auto &) { return body(sha256_sums(release, u"yt-dlp"_s)); });
    server.route("/otherfile/yt-dlp_linux", [&](const auto &) { return body(release); });
    server.route("/stalled/SHA2-256SUMS", [&](const auto &) { return body(good_sums); });
    server.route("/stalled/yt-dlp_linux", [&](const auto &) {
        while (!release_stall)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return body(release);
    });
    server.route("/broken/SHA2-256SUMS",
        [&](const auto &) { return body(sha256_sums(failing, RELEASE_FILE)); });
    server.route("/broken/yt-dlp_linux", [&](const auto &) { return body(failing); });

    const struct
    {
        QString source;
        QString message_part;
    } cases[] = {
        { server.url("/tampered/"), u"yt-dlp_linux 与 SHA2-256SUMS 中的校验值不符"_s },
        { server.url("/truncated/"), u"无法下载 yt-dlp_linux（传输中断，文件不完整）"_s },
        { server.url("/nofile/"), u"无法下载 yt-dlp_linux（HTTP 404）"_s },
        { server.url("/nosums/"), u"无法下载校验文件 SHA2-256SUMS（HTTP 404）"_s },
        { server.url("/otherfile/"), u"校验文件 SHA2-256SUMS 中没有 yt-dlp_linux"_s },
        { server.url("/stalled/"), u"无法下载 yt-dlp_linux（服务器 1 秒没有发来数据）"_s },
        { server.url("/broken/"), u"新的 yt-dlp 无法运行（退出码 3：ImportError: no module）"_s },
        // Plain http is trusted on this machine only; nothing is fetched from elsewhere.
        { u"http://example.com/download/"_s, u"只接受 https 地址或本机的 http 地址"_s },
        { u"ftp://127.0.0.1/download/"_s, u"只接受 https 地址或本机的 http 地址"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        InstallRequest r = request(1);
        r.source = c.source;
        const InstallResult result = update_ytdlp(r, {});
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.message.startsWith(u"更新失败："_s)) << result.message.toStdString();
        EXPECT_TRUE(result.message.contains(c.message_part)) << result.message.toStdString();
        EXPECT_TRUE(result.message.endsWith(u"当前的 yt-dlp 未改动。"_s));
        EXPECT_EQ(TempDir::read(installed), old_engine);
        EXPECT_EQ(install_folder(), QStringList { executable_file_name(u"yt-dlp"_s) });
        // A file that did not match its checksum never ran.
        EXPECT_FALSE(QFileInfo::exists(mark));
    }
    release_stall = true;
}

TEST_F(YtDlpUpdate, CancelDuringTheTransferLeavesNothingBehind)
{
    server.route("/download/SHA2-256SUMS",
        [&](const auto &) { return body(sha256_sums(release, RELEASE_FILE)); });
    server.route("/download/yt-dlp_linux", [&](const auto &) {
        Server::Response r = body(release);
        r.bytes_per_second = 20000;
        return r;
    });

    std::stop_source stop;
    const InstallResult result
        = update_ytdlp(request(), stop.get_token(), [&](qint64 received, qint64) {
              if (received > 0)
                  stop.request_stop();
          });

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, u"已取消更新，当前的 yt-dlp 未改动。"_s);
    EXPECT_EQ(TempDir::read(installed), old_engine);
    EXPECT_EQ(install_folder(), QStringList { executable_file_name(u"yt-dlp"_s) });
    EXPECT_FALSE(QFileInfo::exists(mark));
}

TEST_F(YtDlpUpdate, UpdaterRefusesDuringARunAndReportsOnTheCallersThread)
{
    server.route("/download/SHA2-256SUMS",
        [&](const auto &) { return body(sha256_sums(release, RELEASE_FILE)); });
    server.route("/download/yt-dlp_linux", [&](const auto &) { return body(release); });
    bool run_going = true;
    ComponentInstaller updater([&] { return run_going; });

    QString refusal;
    EXPECT_FALSE(updater.start(Component::YtDlp, request(), &refusal));
    EXPECT_EQ(refusal, u"请先停止下载再更新。"_s);
    EXPECT_TRUE(server.requests().isEmpty());

    run_going = false;
    QEventLoop loop;
    InstallResult result;
    int progress_reports = 0;
    QObject::connect(&updater, &ComponentInstaller::progress, &loop, [&] { ++progress_reports; });
    QObject::connect(
        &updater, &ComponentInstaller::finished, &loop, [&](Component, const InstallResult &r) {
            result = r;
            loop.quit();
        });
    ASSERT_TRUE(updater.start(Component::YtDlp, request(), &refusal));
    EXPECT_FALSE(updater.start(Component::YtDlp, request(), &refusal));
    EXPECT_EQ(refusal, u"yt-dlp 正在更新中。"_s);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a safety net, not a speed figure
    loop.exec();

    EXPECT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_GT(progress_reports, 0);
    EXPECT_EQ(TempDir::read(installed), release);
    EXPECT_FALSE(updater.busy());
}

TEST(YtDlpReleaseSource, OnlyHttpsOrLoopbackHttpIsAccepted)
{
    const struct
    {
        QString source;
        bool accepted;
    } cases[] = {
        { DEFAULT_YTDLP_RELEASE_URL, true },
        { u"https://mirror.example.cn/yt-dlp/"_s, true },
        { u"HTTPS://mirror.example.cn/yt-dlp"_s, true },
        { u"http://127.0.0.1:8080/download/"_s, true },
        { u"http://127.1.2.3/"_s, true },
        { u"http://localhost:9000/"_s, true },
        { u"http://[::1]:9000/"_s, true },
        { u"http://mirror.example.cn/yt-dlp/"_s, false },
        { u"http://127.0.0.1.example.com/"_s, false },
        { u"http://1270.0.0.1/"_s, false },
        { u"https://user:secret@mirror.example.cn/"_s, false },
        { u"file:///tmp/"_s, false },
        { u"ftp://127.0.0.1/"_s, false },
        { u"mirror.example.cn/yt-dlp/"_s, false },
        { u""_s, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        EXPECT_EQ(is_acceptable_release_source(c.source), c.accepted);
    }
}

TEST(YtDlpReleaseSource, EachRememberedInTheOneFileAndOverriddenByItsEnvironmentVariable)
{
    const struct
    {
        Component component;
        QString default_source, mirror, key;
    } cases[] = {
        { Component::YtDlp, DEFAULT_YTDLP_RELEASE_URL, u"https://mirror.example.cn/yt-dlp/"_s,
            u"ytdlp_release_url"_s },
        { Component::FFmpeg, DEFAULT_FFMPEG_RELEASE_URL, u"https://mirror.example.cn/ffmpeg/"_s,
            u"ffmpeg_release_url"_s },
    };
    TempDir dir;
    const QString path = dir.file(ENGINE_SETTINGS_FILE_NAME);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        const char *env = release_source_env(c.component);
        const QByteArray saved_env = qgetenv(env);
        qunsetenv(env);
        const auto restore_env = qScopeGuard([&] {
            if (saved_env.isNull())
                qunsetenv(env);
            else
                qputenv(env, saved_env);
        });

        EXPECT_EQ(load_release_source(path, c.component), c.default_source);
        EXPECT_TRUE(save_release_source(path, u" "_s + c.mirror + u" "_s, c.component));
        EXPECT_EQ(load_release_source(path, c.component), c.mirror);
        EXPECT_FALSE(save_release_source(path, u"http://mirror.example.cn/"_s, c.component));
        EXPECT_EQ(load_release_source(path, c.component), c.mirror);
        EXPECT_EQ(effective_release_source(path, c.component), c.mirror);
        EXPECT_EQ(
            QDir(dir.path()).entryList(QDir::Files), QStringList { ENGINE_SETTINGS_FILE_NAME });

        qputenv(env, "http://127.0.0.1:1/x/");
        EXPECT_EQ(effective_release_source(path, c.component), u"http://127.0.0.1:1/x/"_s);
        EXPECT_EQ(load_release_source(path, c.component), c.mirror);
    }
    // Each source kept its own key: saving the second left the first.
    EXPECT_EQ(load_release_source(path, Component::YtDlp), cases[0].mirror);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        dir.write(ENGINE_SETTINGS_FILE_NAME, "{\"" + c.key.toUtf8() + "\": \"file:///etc/\"}");
        EXPECT_EQ(load_release_source(path, c.component), c.default_source);
        dir.write(ENGINE_SETTINGS_FILE_NAME, "not json");
        EXPECT_EQ(load_release_source(path, c.component), c.default_source);
    }
}

TEST(YtDlpReleaseFile, ChecksumLinesAndPythonVersions)
{
    const QByteArray a(64, 'a'), b(64, 'B');
    const QByteArray sums
        = a + "  yt-dlp\n" + b + " *yt-dlp_linux\r\n" + a + "  yt-dlp_linux.zip\n";
    EXPECT_EQ(sha256_from_sums(sums, u"yt-dlp"_s), a);
    EXPECT_EQ(sha256_from_sums(sums, u"yt-dlp_linux"_s), QByteArray(64, 'b'));
    EXPECT_EQ(sha256_from_sums(sums, u"yt-dlp_macos"_s), QByteArray());
    EXPECT_EQ(sha256_from_sums("abc  yt-dlp\n", u"yt-dlp"_s), QByteArray());

    const struct
    {
        QString line;
        bool ok;
    } pythons[] = {
        { u"Python 3.11.7"_s, true },
        { u"Python 3.9.0"_s, true },
        { u"Python 3.10"_s, true },
        { u"Python 4.0.1"_s, true },
        { u"Python 3.8.18"_s, false },
        { u"Python 2.7.18"_s, false },
        { u""_s, false },
        { u"python: command not found"_s, false },
    };
    for (const auto &p : pythons) {
        SCOPED_TRACE(p.line.toStdString());
        EXPECT_EQ(python_version_supports_ytdlp(p.line), p.ok);
    }

    // Without python3 on the search path the self-contained build is the one to fetch.
    TempDir empty;
    EXPECT_EQ(ytdlp_release_file_name({ empty.path() }), u"yt-dlp_linux"_s);
    empty.write(u"python3"_s, "#!/bin/sh\necho Python 3.12.1\n");
    QFile::setPermissions(empty.file(u"python3"_s), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(ytdlp_release_file_name({ empty.path() }), u"yt-dlp"_s);
}

} // namespace zorvell

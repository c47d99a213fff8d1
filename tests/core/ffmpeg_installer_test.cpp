// FFmpeg from a release zip: the checksum, the zip's entries, the trial run and what a failure
// or a cancel leaves.
#include "engine/download_engine.h"
#include "engine/engine_versions.h"
#include "engine/executables.h"
#include "engine/ffmpeg_installer.h"
#include "http_server.h"
#include "release_fixtures.h"
#include "temp_dir.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;

namespace {

// Sets nothing but the body, so a route changes just the field it tests, such as bytes_per_second
// or close_after.
Server::Response body(const QByteArray &bytes)
{
    Server::Response r;
    r.body = bytes;
    return r;
}

// Every file and folder below dir, relative to it, with the bytes of each file.
QMap<QString, QByteArray> tree_of(const QString &dir)
{
    // QMap sorts by key, so two trees compare equal whatever order the folder iterator returned
    // their entries in.
    QMap<QString, QByteArray> tree;
    // Hidden and system entries are listed too, so a leftover work file can't slip past the before
    // and after comparisons.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A folder gets the "<dir>" marker for its bytes, so even an empty folder left behind
        // makes two trees differ.
        tree.insert(QDir(dir).relativeFilePath(path),
            it.fileInfo().isDir() ? QByteArray("<dir>") : TempDir::read(path));
    }
    return tree;
}

// Each test gets its own folders, server and release zip. The new programs are built with the path
// of mark, and a file appearing there tells a test that the installer ran one of them. Tests
// compare the install folder before and after to see what an install changed.
class FFmpegInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mark = work.file(u"ran"_s);
        // Built without the mark path, unlike the two new programs, so probing the old version
        // leaves no mark and can't be mistaken for a trial run.
        old = stand_in_program("ffmpeg version 6.0-old");
        ffmpeg = ffmpeg_stand_in(u"ffmpeg"_s, "7.1-test", mark);
        ffprobe = ffmpeg_stand_in(u"ffprobe"_s, "7.1-test", mark);
        zip = ffmpeg_release_zip(ffmpeg, ffprobe);
        // GoogleTest skips the test body after a fatal failure in SetUp, so no test goes on with
        // an empty zip.
        ASSERT_FALSE(zip.isEmpty());
    }

    // The release served below /<name>/.
    void serve(const QByteArray &name, const QByteArray &zip_bytes, const QByteArray &sums,
        qint64 bytes_per_second = 0)
    {
        // The handlers run after serve() has returned, so they hold copies. A reference to sums
        // would dangle, as callers pass the temporary result of sha256_sums().
        server.route("/" + name + "/" + FFMPEG_SUMS_FILE.toUtf8(),
            [sums](const auto &) { return body(sums); });
        server.route("/" + name + "/" + FFMPEG_RELEASE_FILE.toUtf8(),
            [zip_bytes, bytes_per_second](const auto &) {
                Server::Response r = body(zip_bytes);
                r.bytes_per_second = bytes_per_second;
                return r;
            });
    }
    InstallRequest request(const QByteArray &name, int stall_seconds = 30) const
    {
        return { server.url("/" + name + "/"), {}, install.path(), stall_seconds };
    }
    QString installed(const QString &program) const
    {
        return QDir(install.path()).filePath(FFMPEG_BIN_DIR + u'/' + executable_file_name(program));
    }
    // A working FFmpeg from an earlier install.
    void install_old_ffmpeg() const
    {
        for (const QString &program : { u"ffmpeg"_s, u"ffprobe"_s }) {
            install.write(FFMPEG_BIN_DIR + u'/' + executable_file_name(program), old);
            // On Unix a newly written file has no execute permission, and the version probe has to
            // run this one.
            make_executable(installed(program));
        }
    }

    // Nothing is written to no_path. The lookups get it as their second argument, so whatever they
    // find has to come from install.
    TempDir install, work, no_path;
    QString mark;
    QByteArray old, ffmpeg, ffprobe, zip;
    Server server;
};

} // namespace

TEST_F(FFmpegInstall, BothProgramsComeFromTheZipAndTheLookupFindsThem)
{
    serve("first", zip, sha256_sums(zip, FFMPEG_RELEASE_FILE));
    qint64 last_received = 0, last_total = 0;
    // A default stop_token has no stop state, so this install can't be cancelled.
    const InstallResult first
        = install_ffmpeg(request("first"), {}, [&](qint64 received, qint64 total) {
              last_received = received;
              last_total = total;
          });

    ASSERT_TRUE(first.ok) << first.message.toStdString();
    EXPECT_EQ(first.message, u"FFmpeg 7.1-test 已安装。"_s);
    EXPECT_EQ(first.version, u"7.1-test"_s);
    EXPECT_EQ(first.path, installed(u"ffmpeg"_s));
    // The last progress call reports the whole zip as both received and total; the bytes of the
    // sums file are not counted in.
    EXPECT_EQ(last_received, zip.size());
    EXPECT_EQ(last_total, zip.size());
    // The two programs and nothing else of the zip, nor the zip itself.
    const QMap<QString, QByteArray> expected { { u"ffmpeg"_s, "<dir>" },
        { FFMPEG_BIN_DIR, "<dir>" },
        { FFMPEG_BIN_DIR + u'/' + executable_file_name(u"ffmpeg"_s), ffmpeg },
        { FFMPEG_BIN_DIR + u'/' + executable_file_name(u"ffprobe"_s), ffprobe } };
    EXPECT_EQ(tree_of(install.path()), expected);
    EXPECT_TRUE(QFileInfo(installed(u"ffprobe"_s)).isExecutable());
    EXPECT_EQ(find_ffmpeg_exe(install.path(), { no_path.path() }), installed(u"ffmpeg"_s));
    EXPECT_EQ(
        probe_engine_versions(install.path(), { no_path.path() }).ffmpeg.version, u"7.1-test"_s);

    // A newer build over it is an update.
    const QByteArray newer_ffmpeg = ffmpeg_stand_in(u"ffmpeg"_s, "7.2-test", mark);
    const QByteArray newer = ffmpeg_release_zip(newer_ffmpeg, ffprobe);
    serve("newer", newer, sha256_sums(newer, FFMPEG_RELEASE_FILE));
    const InstallResult update = install_ffmpeg(request("newer"), {});
    ASSERT_TRUE(update.ok) << update.message.toStdString();
    EXPECT_EQ(update.message, u"FFmpeg 已更新到 7.2-test。"_s);
    EXPECT_EQ(TempDir::read(installed(u"ffmpeg"_s)), newer_ffmpeg);
    // Only the number of entries is compared, because the bytes of ffmpeg differ now. A backup of
    // the old program or a leftover work file would raise it.
    EXPECT_EQ(tree_of(install.path()).size(), expected.size());
}

TEST_F(FFmpegInstall, EveryFailureLeavesTheFFmpegThereAsItWasAndSaysWhy)
{
    const QByteArray good_sums = sha256_sums(zip, FFMPEG_RELEASE_FILE);
    QByteArray truncated = zip;
    // A zip keeps its directory of entries at the end, so losing the last third makes it
    // impossible to open. Its sums are taken from the shortened bytes, so the checksum step still
    // passes.
    truncated.chop(zip.size() / 3);
    const QByteArray no_ffmpeg = ffmpeg_release_zip({}, ffprobe);
    const QByteArray no_ffprobe = ffmpeg_release_zip(ffmpeg, {});
    const QByteArray failing = ffmpeg_release_zip(
        stand_in_program({}, {}, 127, "error while loading shared libraries"), ffprobe);
    const QByteArray silent = ffmpeg_release_zip(stand_in_program("hello"), ffprobe);
    // Stored, not deflated, so one changed byte of the program is a wrong CRC, not a bad stream.
    QByteArray damaged
        = make_zip({ { u"bin/ffprobe.exe"_s, ffprobe }, { u"bin/ffmpeg.exe"_s, ffmpeg } }, false);
    // Both programs contain this text. ffprobe is stored first, so the last match lies in ffmpeg
    // and the error must name ffmpeg.exe. Replacing one character keeps every offset and length in
    // the zip valid.
    damaged[damaged.lastIndexOf("7.1-test")] = '8';
    // One extra byte under the sums of the original zip gives the mismatch. The damaged zips below
    // are served with sums of their own bytes, so they pass that check and fail at a later step.
    serve("tampered", zip + "\n", good_sums);
    serve("truncated", truncated, sha256_sums(truncated, FFMPEG_RELEASE_FILE));
    serve("noffmpeg", no_ffmpeg, sha256_sums(no_ffmpeg, FFMPEG_RELEASE_FILE));
    serve("noffprobe", no_ffprobe, sha256_sums(no_ffprobe, FFMPEG_RELEASE_FILE));
    serve("failing", failing, sha256_sums(failing, FFMPEG_RELEASE_FILE));
    serve("silent", silent, sha256_sums(silent, FFMPEG_RELEASE_FILE));
    serve("damaged", damaged, sha256_sums(damaged, FFMPEG_RELEASE_FILE));
    // A well-formed line, 64 hex digits and a name, but for another file, so the lookup of the
    // release name finds no entry.
    serve("othersums", zip, QByteArray(64, 'a') + "  ffmpeg-master-latest-win32-gpl.zip\n");
    server.route(
        "/cut/" + FFMPEG_SUMS_FILE.toUtf8(), [&](const auto &) { return body(good_sums); });
    server.route("/cut/" + FFMPEG_RELEASE_FILE.toUtf8(), [&](const auto &) {
        Server::Response r = body(zip);
        // The connection ends halfway. The expected reason is the broken transfer, not the
        // checksum mismatch that half a file would also give.
        r.close_after = zip.size() / 2;
        return r;
    });
    // No route exists for the sums file below this name, which gives the expected HTTP 404.
    server.route(
        "/nosums/" + FFMPEG_RELEASE_FILE.toUtf8(), [&](const auto &) { return body(zip); });

    const QString file = FFMPEG_RELEASE_FILE;
    const struct
    {
        QString source;
        QString reason;
        bool tried = false; // the new programs ran for their trial
    } cases[] = {
        { server.url("/tampered/"), file + u" 与 checksums.sha256 中的校验值不符"_s },
        { server.url("/cut/"), u"无法下载 %1（传输中断，文件不完整）"_s.arg(file) },
        { server.url("/nosums/"), u"无法下载校验文件 checksums.sha256（HTTP 404）"_s },
        { server.url("/othersums/"), u"校验文件 checksums.sha256 中没有 "_s + file },
        { server.url("/truncated/"), u"无法打开 %1（"_s.arg(file) },
        { server.url("/noffmpeg/"), file + u" 中没有 ffmpeg.exe"_s },
        { server.url("/noffprobe/"), file + u" 中没有 ffprobe.exe"_s },
        { server.url("/damaged/"), u"无法解压 ffmpeg.exe（CRC error）"_s },
        { server.url("/failing/"),
            u"新的 ffmpeg 无法运行（退出码 127：error while loading shared libraries）"_s, true },
        { server.url("/silent/"), u"新的 ffmpeg 无法运行（没有输出版本号）"_s, true },
        { u"http://example.com/ffmpeg/"_s, u"只接受 https 地址或本机的 http 地址"_s },
    };
    // First into an empty folder, then over a working FFmpeg.
    for (const bool replacing : { false, true }) {
        for (const auto &c : cases) {
            SCOPED_TRACE(
                (c.source + (replacing ? u" over an FFmpeg"_s : u" first"_s)).toStdString());
            if (replacing)
                install_old_ffmpeg();
            // Taken again in each round, once the old FFmpeg is in place, so a change is blamed on
            // the case that made it.
            const QMap<QString, QByteArray> before = tree_of(install.path());
            // Used for its other fields; the source made from the empty name is replaced on the
            // next line.
            InstallRequest r = request({});
            r.source = c.source;

            const InstallResult result = install_ffmpeg(r, {});

            EXPECT_FALSE(result.ok);
            EXPECT_TRUE(result.message.contains(c.reason)) << result.message.toStdString();
            if (replacing) {
                EXPECT_TRUE(result.message.startsWith(u"更新失败："_s));
                EXPECT_TRUE(result.message.endsWith(u"。当前的 FFmpeg 未改动。"_s));
                // Equal bytes would not show a lost execute permission, so the old program is also
                // run.
                EXPECT_EQ(probe_engine_versions(install.path(), { no_path.path() }).ffmpeg.version,
                    u"6.0-old"_s);
            } else {
                EXPECT_TRUE(result.message.startsWith(u"安装 FFmpeg 失败："_s));
            }
            EXPECT_EQ(tree_of(install.path()), before);
            // In the failing and silent zips only ffprobe was built with the mark path. A mark
            // there means the trial also ran ffprobe, though the message blames ffmpeg.
            EXPECT_EQ(QFileInfo::exists(mark), c.tried);
            // A mark left here would make the next case look as if its programs had been run.
            QFile::remove(mark);
        }
    }
}

TEST_F(FFmpegInstall, ACancelLeavesTheFFmpegThereAsItWas)
{
    // Slow enough that the cancel comes before the end.
    serve("slow", zip, sha256_sums(zip, FFMPEG_RELEASE_FILE), 2000);
    for (const bool replacing : { false, true }) {
        SCOPED_TRACE(replacing ? "over an FFmpeg" : "first");
        if (replacing)
            install_old_ffmpeg();
        const QMap<QString, QByteArray> before = tree_of(install.path());
        std::stop_source stop;

        const InstallResult result
            = install_ffmpeg(request("slow"), stop.get_token(), [&](qint64 received, qint64) {
                  // Waits for the first bytes, so the stop arrives in the middle of the transfer.
                  // Later calls may request it again, which has no further effect.
                  if (received > 0)
                      stop.request_stop();
              });

        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message,
            replacing ? u"已取消更新，当前的 FFmpeg 未改动。"_s : u"已取消安装 FFmpeg。"_s);
        EXPECT_EQ(tree_of(install.path()), before);
        EXPECT_FALSE(QFileInfo::exists(mark));
    }
}

} // namespace zorvell

/*
 * Checks how the download programs are found and their versions read, and when an old yt-dlp is
 * worth a hint to the user. Small shell scripts stand in for the real programs: write_program
 * places them in temporary folders, and probe_engine_versions, or EngineVersionProbe with its
 * signal, runs the search on those folders. The remaining tests feed fixed texts and dates to the
 * parsers, to looks_like_outdated_extractor and to OutdatedEngineHint, which remembers whether it
 * has already spoken in the current run.
 */
#include "engine/engine_versions.h"
#include "engine/outdated_hint.h"
#include "tasks/platform.h"
#include "temp_dir.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Writes the script and marks it executable, since without that permission the probe could not
// start it. The name may include subfolders, as in ffmpeg/bin/ffmpeg. Returns the full path.
QString write_program(const TempDir &dir, const QString &name, const QByteArray &script)
{
    const QString path = dir.write(name, script);
    QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Warns on stderr first, as yt-dlp does under an old Python.
const QByteArray FAKE_YTDLP = "#!/bin/sh\necho 'Deprecated Feature: old Python' >&2\n"
                              "[ \"$1\" = --version ] && echo 2024.10.22\n";
// Answers to -version with one dash, where the yt-dlp script expects two; called any other way, it
// prints nothing.
const QByteArray FAKE_FFMPEG
    = "#!/bin/sh\n[ \"$1\" = -version ] && echo 'ffmpeg version 6.1.1-3 Copyright (c) 2000-2023'\n";

} // namespace

TEST(EngineVersions, StartupLineWithBothOneOrNeitherFound)
{
    // The install command is a string literal supplied by a macro, so the expected text follows
    // whatever command the build defines.
    const QString ytdlp_hint
        = u"可在「组件…」中安装，或执行 "_s + QStringLiteral(ZORVELL_YTDLP_INSTALL);
    const struct
    {
        bool ytdlp, ffmpeg;
        QString line; // %1 is the program folder
    } cases[] = {
        { true, true,
            u"下载引擎：yt-dlp 2024.10.22（%1/yt-dlp）；FFmpeg 6.1.1-3（%1/ffmpeg/bin/ffmpeg）"_s },
        { false, true,
            u"下载引擎：yt-dlp 未找到（"_s + ytdlp_hint
                + u"）；FFmpeg 6.1.1-3（%1/ffmpeg/bin/ffmpeg）"_s },
        { true, false,
            u"下载引擎：yt-dlp 2024.10.22（%1/yt-dlp）；FFmpeg 未找到（请执行 sudo apt-get install "
            u"ffmpeg，"
            u"或把 ffmpeg 放到 %1/ffmpeg/bin）"_s },
        { false, false,
            u"下载引擎：yt-dlp 未找到（"_s + ytdlp_hint
                + u"）；FFmpeg 未找到（请执行 sudo apt-get install ffmpeg，或把 ffmpeg 放到 %1/ffmpeg/bin）"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ytdlp << c.ffmpeg);
        // Created anew for each case, so a script from an earlier case cannot be found. The empty
        // folder serves as the search path, which keeps programs installed on the test machine out
        // of the result.
        TempDir program_dir, empty_path;
        if (c.ytdlp)
            write_program(program_dir, u"yt-dlp"_s, FAKE_YTDLP);
        if (c.ffmpeg)
            write_program(program_dir, u"ffmpeg/bin/ffmpeg"_s, FAKE_FFMPEG);
        const EngineVersions versions
            = probe_engine_versions(program_dir.path(), { empty_path.path() });
        EXPECT_EQ(versions.ytdlp.found(), c.ytdlp);
        EXPECT_EQ(versions.ffmpeg.found(), c.ffmpeg);
        // arg fills in every %1 at once, including lines that name the folder twice.
        EXPECT_EQ(engine_versions_log_line(versions, program_dir.path()),
            c.line.arg(native_path(program_dir.path())));
        if (c.ytdlp) {
            EXPECT_EQ(versions.ytdlp.date, QDate(2024, 10, 22));
        }
    }
}

// With nothing in the program folder, both programs must come from the search path. The yt-dlp
// script there exits with 2 and prints nothing, so it counts as found by its path but has neither
// version nor date, and the log line says the version is unknown.
TEST(EngineVersions, SearchPathIsUsedAndASilentProgramHasNoVersion)
{
    TempDir program_dir, bin;
    write_program(bin, u"yt-dlp"_s, "#!/bin/sh\nexit 2\n");
    write_program(bin, u"ffmpeg"_s, FAKE_FFMPEG);
    const EngineVersions versions = probe_engine_versions(program_dir.path(), { bin.path() });
    EXPECT_EQ(versions.ytdlp.path, bin.file(u"yt-dlp"_s));
    EXPECT_EQ(versions.ytdlp.version, QString());
    EXPECT_EQ(versions.ytdlp.date, std::nullopt);
    EXPECT_EQ(versions.ffmpeg.version, u"6.1.1-3"_s);
    EXPECT_TRUE(
        engine_versions_log_line(versions, program_dir.path())
            .startsWith(u"下载引擎：yt-dlp 版本未知（"_s + native_path(bin.file(u"yt-dlp"_s))));
}

TEST(EngineVersions, VersionTextsAndAges)
{
    // Blanks around the version are ignored and a fourth part such as 232817 does not matter.
    // 2024.2.30 has the right shape but is no calendar day, so it gives no date.
    const struct
    {
        QString version;
        std::optional<QDate> date;
    } dates[] = {
        { u"2023.03.04"_s, QDate(2023, 3, 4) },
        { u" 2024.12.13\n"_s, QDate(2024, 12, 13) },
        { u"2025.01.15.232817"_s, QDate(2025, 1, 15) },
        { u"2024.2.30"_s, std::nullopt },
        { u"1.2.3"_s, std::nullopt },
        { u""_s, std::nullopt },
    };
    for (const auto &d : dates) {
        SCOPED_TRACE(d.version.toStdString());
        EXPECT_EQ(ytdlp_release_date(d.version), d.date);
    }
    // The version is the word after "ffmpeg version", with distribution suffixes and a leading n
    // kept.
    EXPECT_EQ(ffmpeg_version_from(u"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024"_s),
        u"5.1.6-0+deb12u1"_s);
    EXPECT_EQ(ffmpeg_version_from(u"ffmpeg version n7.0 Copyright"_s), u"n7.0"_s);
    EXPECT_EQ(ffmpeg_version_from(u"something else"_s), QString());

    // A fixed day keeps the ages independent of the clock: from the 12th to the 15th is 3 days,
    // and the same day reads as today.
    const QDate today(2026, 12, 15);
    EXPECT_EQ(engine_age_text(QDate(2026, 12, 15), today), u"今天"_s);
    EXPECT_EQ(engine_age_text(QDate(2026, 12, 12), today), u"3 天前"_s);
    EXPECT_EQ(engine_age_text(std::nullopt, today), QString());
}

// The result arrives by signal, so the test has to run an event loop until it comes.
TEST(EngineVersions, ProbeReportsOnTheCallersThread)
{
    TempDir program_dir, empty_path;
    write_program(program_dir, u"yt-dlp"_s, FAKE_YTDLP);
    EngineVersionProbe probe;
    QEventLoop loop;
    std::optional<EngineVersions> got;
    // The connection is made before start so that the signal cannot be missed. With the loop as
    // context object, the lambda runs on the loop's thread, so got needs no lock.
    QObject::connect(&probe, &EngineVersionProbe::probed, &loop, [&](const EngineVersions &v) {
        got = v;
        loop.quit();
    });
    probe.start(program_dir.path(), { empty_path.path() });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a safety net, not a speed figure
    loop.exec();
    // If the timer ended the loop first, got is empty and must not be dereferenced below.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ytdlp.version, u"2024.10.22"_s);
    EXPECT_FALSE(got->ffmpeg.found());
}

TEST(OutdatedEngineHint, FailureTextsTypicalOfAnOldExtractor)
{
    // An unsupported link counts as a sign of age when it belongs to a site yt-dlp is expected to
    // handle. notyoutube.com merely ends in the same letters, so the host must be compared as a
    // domain and not as a suffix. A 404 or a cancelled task says nothing about age, even on a
    // known site.
    const struct
    {
        QString error, url;
        bool outdated;
    } cases[] = {
        { u"ERROR: [youtube] abc: Unable to extract uploader id"_s, u"https://example.org/v"_s,
            true },
        { u"ERROR: unable to download video data: HTTP Error 403: Forbidden"_s, {}, true },
        { u"ERROR: [youtube] abc: Sign in to confirm you’re not a bot"_s, {}, true },
        { u"WARNING: [youtube] nsig extraction failed: You may experience throttling"_s, {}, true },
        { u"ERROR: Unsupported URL: https://www.youtube.com/new-page"_s,
            u"https://www.youtube.com/new-page"_s, true },
        { u"该链接类型暂不被 yt-dlp 支持（常见：非视频页/站点未适配）。"_s,
            u"https://www.ixigua.com/123"_s, true },
        // An unknown site that yt-dlp does not support is not a sign of age.
        { u"ERROR: Unsupported URL: https://example.org/page"_s, u"https://example.org/page"_s,
            false },
        { u"ERROR: Unsupported URL: https://notyoutube.com/x"_s, u"https://notyoutube.com/x"_s,
            false },
        { u"ERROR: HTTP Error 404: Not Found"_s, u"https://www.youtube.com/watch?v=x"_s, false },
        { u"用户取消"_s, u"https://www.youtube.com/watch?v=x"_s, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        EXPECT_EQ(looks_like_outdated_extractor(c.error, c.url), c.outdated);
    }
}

TEST(OutdatedEngineHint, OncePerRunAndOnlyForAnOldEngine)
{
    QDate today(2026, 12, 15);
    // The callback reads today by reference, so assigning a new date later moves the hint's clock.
    OutdatedEngineHint hint([&] { return today; });
    const QString error = u"ERROR: [youtube] abc: Sign in to confirm you’re not a bot"_s;
    const QString expected
        = u"yt-dlp 版本较旧（2026.10.15），部分网站可能已失效，可在「组件…」中更新。"_s;

    // Unknown version: nothing to say.
    EXPECT_EQ(hint.on_task_failed(error, {}), QString());

    // 61 days old.
    hint.set_ytdlp_version(u"2026.10.15"_s);
    // A failure that is not typical of an old engine stays silent and does not use up the hint,
    // which the next call still returns.
    EXPECT_EQ(hint.on_task_failed(u"ERROR: HTTP Error 404"_s, {}), QString());
    EXPECT_EQ(hint.on_task_failed(error, {}), expected);
    EXPECT_EQ(hint.on_task_failed(error, {}), QString());

    // A new run allows the hint once more while the version stays known.
    hint.start_run();
    EXPECT_EQ(hint.on_task_failed(error, {}), expected);

    // Exactly 60 days old is not yet old.
    hint.start_run();
    // 16 days remain in October, and 30 in November and 14 in December make 60, one short of the
    // case above.
    today = QDate(2026, 12, 14);
    EXPECT_EQ(hint.on_task_failed(error, {}), QString());
}

} // namespace zorvell

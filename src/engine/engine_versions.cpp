/*
 * Runs the helper programs as child processes and turns what they print into versions and dates.
 * program_output() does the blocking run, program_first_line() reduces its result to one line, and
 * two parsers read yt-dlp's and FFmpeg's forms of that line. probe_engine_versions() chains
 * lookup, run and parsing, and EngineVersionProbe moves that chain to a background job. Failures
 * travel as nullopt or empty strings, so a program that was found but gave no usable answer keeps
 * its path with an empty version.
 */
#include "engine/engine_versions.h"

#include "engine/child_process.h"
#include "engine/executables.h"
#include "engine/ytdlp_engine.h"
#include "tasks/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// A first run of the self-contained yt-dlp unpacks itself, which takes seconds on slow disks.
constexpr int VERSION_TIMEOUT_MS = 30000;

// Trimming also removes the "\r" that Windows line ends leave after the split at "\n".
QString first_line(const QByteArray &output)
{
    for (const QString &line : QString::fromUtf8(output).split(u'\n')) {
        if (!line.trimmed().isEmpty())
            return line.trimmed();
    }
    return {};
}

} // namespace

std::optional<QByteArray> program_output(const QString &program, const QStringList &arguments,
    int timeout_ms, std::stop_token stop, QString *error)
{
    const auto failed = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    ChildProcess child(program, arguments);
    // With the null device as input, a program that asks for something reads end of file instead
    // of waiting until the timeout.
    child.process().setStandardInputFile(QProcess::nullDevice());
    QString why;
    if (!child.start(&why))
        return failed(why);
    switch (child.run(stop, timeout_ms)) {
    case ChildProcess::Ended::Exited:
        break;
    case ChildProcess::Ended::Stopped:
        return failed(u"已取消"_s);
    case ChildProcess::Ended::TimedOut:
        return failed(u"%1 秒内没有回应"_s.arg(timeout_ms / 1000));
    }
    QProcess &process = child.process();
    // A process that ended by itself may still have crashed or returned a non-zero code; its
    // standard output is then dropped and the first line of stderr serves as the reason.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString why = first_line(process.readAllStandardError());
        // The program's own text goes in last, so a "%1" inside it is not taken for a place marker
        // by a later arg().
        return failed(why.isEmpty() ? u"退出码 %1"_s.arg(process.exitCode())
                                    : u"退出码 %1：%2"_s.arg(process.exitCode()).arg(why));
    }
    return process.readAllStandardOutput();
}

QString program_first_line(const QString &program, const QStringList &arguments, int timeout_ms,
    std::stop_token stop, QString *error)
{
    const std::optional<QByteArray> output
        = program_output(program, arguments, timeout_ms, stop, error);
    if (!output)
        return {};
    // Warnings (an old Python, say) go to stderr and must not be taken for the version.
    const QString line = first_line(*output);
    // The run succeeded but printed only blank lines, so program_output() has set no reason.
    if (line.isEmpty() && error)
        *error = u"没有输出版本号"_s;
    return line;
}

std::optional<QDate> ytdlp_release_date(const QString &version)
{
    // "2025.01.15.232817" captures 2025, 01 and 15; the build suffix is matched but not captured.
    // Any other trailing text makes the match fail.
    static const QRegularExpression date_form(
        u"^(\\d{4})\\.(\\d{1,2})\\.(\\d{1,2})(?:\\.\\d+)?$"_s);
    const QRegularExpressionMatch m = date_form.match(version.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The pattern checks only digits: "2024.13.01" matches it, but month 13 gives an invalid date
    // and so nullopt.
    return date.isValid() ? std::optional(date) : std::nullopt;
}

QString ffmpeg_version_from(const QString &first_line)
{
    // The empty line of a failed run does not match either, so that failure comes out as an empty
    // version.
    static const QRegularExpression version_word(u"^ff(?:mpeg|probe) version (\\S+)"_s);
    const QRegularExpressionMatch m = version_word.match(first_line.trimmed());
    return m.hasMatch() ? m.captured(1) : QString();
}

EngineVersion engine_version(Component component, const QString &path, const QString &version)
{
    if (component == Component::YtDlp)
        return { path, version, ytdlp_release_date(version) };
    // FFmpeg versions are not dates; the file's own date says how old the build is.
    const QDateTime modified = QFileInfo(path).lastModified();
    return { path, version, modified.isValid() ? std::optional(modified.date()) : std::nullopt };
}

// The programs run one after the other, so two that hang can take about twice VERSION_TIMEOUT_MS.
// One that is not found keeps its default EngineVersion, whose empty path makes found() false.
EngineVersions probe_engine_versions(
    const QString &program_dir, const QStringList &search_path, std::stop_token stop)
{
    EngineVersions versions;
    if (const QString path = find_ytdlp_exe(program_dir, search_path); !path.isEmpty()) {
        versions.ytdlp = engine_version(Component::YtDlp, path,
            program_first_line(path, { u"--version"_s }, VERSION_TIMEOUT_MS, stop));
    }
    if (const QString path = find_ffmpeg_exe(program_dir, search_path); !path.isEmpty()) {
        versions.ffmpeg = engine_version(Component::FFmpeg, path,
            ffmpeg_version_from(
                program_first_line(path, { u"-version"_s }, VERSION_TIMEOUT_MS, stop)));
    }
    return versions;
}

QString missing_ytdlp_hint()
{
    return u"可在「组件…」中安装，或执行 %1"_s.arg(QStringLiteral(ZORVELL_YTDLP_INSTALL));
}

QString missing_ffmpeg_hint(const QString &program_dir)
{
    // This is the first folder find_ffmpeg_exe() tries, so a copy put there wins over one on the
    // search path.
    const QString bundled = native_path(QDir(program_dir).filePath(FFMPEG_BIN_DIR));
#if defined(Q_OS_WIN)
    return u"可在「组件…」中安装，或把 ffmpeg.exe 放到 %1"_s.arg(bundled);
#elif defined(Q_OS_MACOS)
    return u"请执行 brew install ffmpeg，或把 ffmpeg 放到 %1"_s.arg(bundled);
#else
    return u"请执行 sudo apt-get install ffmpeg，或把 ffmpeg 放到 %1"_s.arg(bundled);
#endif
}

QString engine_versions_log_line(const EngineVersions &versions, const QString &program_dir)
{
    const auto part = [](const QString &name, const EngineVersion &engine, const QString &hint) {
        if (!engine.found())
            return u"%1 未找到（%2）"_s.arg(name, hint);
        const QString version = engine.version.isEmpty() ? u"版本未知"_s : engine.version;
        // The arg() with several strings fills all markers in one pass, so a "%1" within a path
        // stays as it is.
        return u"%1 %2（%3）"_s.arg(name, version, native_path(engine.path));
    };
    return u"下载引擎："_s + part(u"yt-dlp"_s, versions.ytdlp, missing_ytdlp_hint()) + u"；"_s
        + part(u"FFmpeg"_s, versions.ffmpeg, missing_ffmpeg_hint(program_dir));
}

QString engine_age_text(const std::optional<QDate> &date, const QDate &today)
{
    if (!date)
        return {};
    const qint64 days = date->daysTo(today);
    // A date after today, from a clock that is off for example, gives a negative count and also
    // reads as today; three days back gives "3 天前".
    return days <= 0 ? u"今天"_s : u"%1 天前"_s.arg(days);
}

EngineVersionProbe::EngineVersionProbe(QObject *parent)
    : QObject(parent)
{ }

void EngineVersionProbe::start(const QString &program_dir, const QStringList &search_path)
{
    // The strings are captured by value because the job's thread may use them after start() has
    // returned and the caller's references are gone.
    job_.start(
        this,
        [program_dir, search_path](std::stop_token stop, const auto &) {
            return probe_engine_versions(program_dir, search_path, stop);
        },
        [this](EngineVersions versions) { emit probed(versions); });
}

} // namespace zorvell

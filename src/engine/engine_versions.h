#pragma once

#include "engine/release_download.h"
#include "tasks/background_job.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

namespace zorvell {

// Which yt-dlp and FFmpeg the downloads use, and how old they are.

struct EngineVersion
{
    QString path; // empty: not found
    QString version; // empty: found but gave no version
    // yt-dlp: the release date its version names; FFmpeg: the executable's modification date.
    std::optional<QDate> date;

    bool found() const { return !path.isEmpty(); }
    // Found and told its version: the program can be used.
    bool answered() const { return found() && !version.isEmpty(); }
};

struct EngineVersions
{
    EngineVersion ytdlp;
    EngineVersion ffmpeg;
};

// Runs program with arguments (no shell, its own process group) and returns what it printed on
// its standard output; nullopt when it cannot start, fails, takes longer than timeout_ms or stop
// is requested. error, when given, receives the reason of a nullopt.
std::optional<QByteArray> program_output(const QString &program, const QStringList &arguments,
    int timeout_ms, std::stop_token stop = {}, QString *error = nullptr);
// The first non-empty line of program_output(); empty, with the reason in error, when there is
// none.
QString program_first_line(const QString &program, const QStringList &arguments, int timeout_ms,
    std::stop_token stop = {}, QString *error = nullptr);

// "2024.12.13" (also with a build suffix, "2025.01.15.232817") → that date.
std::optional<QDate> ytdlp_release_date(const QString &version);
// "ffmpeg version 6.1.1-3ubuntu5 Copyright …" → "6.1.1-3ubuntu5"; ffprobe's line alike.
QString ffmpeg_version_from(const QString &first_line);

// The program at path that told its version, with its date: for yt-dlp the release its version
// names, for FFmpeg the file's modification date.
EngineVersion engine_version(Component component, const QString &path, const QString &version);

// Finds both as the download engine does (beside program_dir, then on search_path, the
// system's PATH when empty) and asks each for its version. Blocks: run it off the GUI thread.
EngineVersions probe_engine_versions(
    const QString &program_dir, const QStringList &search_path = {}, std::stop_token stop = {});

// What to do about a missing one; the FFmpeg hint names this platform's paths below program_dir.
QString missing_ytdlp_hint();
QString missing_ffmpeg_hint(const QString &program_dir);

// "下载引擎：yt-dlp {version}（{path}）；FFmpeg {version}（{path}）", with "未找到" and the hint
// for a missing one.
QString engine_versions_log_line(const EngineVersions &versions, const QString &program_dir);

// "今天", "3 天前"; empty without a date.
QString engine_age_text(const std::optional<QDate> &date, const QDate &today);

// Probes the versions on a thread of its own and reports once on the receiver's thread.
class EngineVersionProbe : public QObject
{
    Q_OBJECT
public:
    explicit EngineVersionProbe(QObject *parent = nullptr);

    // A probe that is still running is abandoned (its result never arrives).
    void start(const QString &program_dir, const QStringList &search_path = {});

signals:
    void probed(const EngineVersions &versions);

private:
    BackgroundJob<EngineVersions> job_;
};

} // namespace zorvell

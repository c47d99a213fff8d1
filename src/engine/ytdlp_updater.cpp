/*
 * Replaces the yt-dlp program with a release file that has first been downloaded, checked and run
 * once. One function picks the release file that suits the platform and the Python found there,
 * and the update works through a temporary file beside the target. Data flows from the source into
 * that file, then through the trial run, whose output becomes the reported version. The steps
 * depend on their order: the target is touched only by the final commit, so each earlier return
 * leaves it as it was.
 */
#include "engine/ytdlp_updater.h"

#include "engine/engine_versions.h"
#include "engine/executables.h"
#include "tasks/atomic_file.h"
#include "tasks/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const QString SUMS_FILE_NAME = u"SHA2-256SUMS"_s;
constexpr int TRY_RUN_TIMEOUT_MS = 60000;

} // namespace

bool python_version_supports_ytdlp(const QString &version_line)
{
    static const QRegularExpression version(u"^Python (\\d+)\\.(\\d+)"_s);
    const QRegularExpressionMatch m = version.match(version_line.trimmed());
    if (!m.hasMatch())
        return false;
    // Compared as numbers, not text: "Python 3.10.1" gives 3 and 10, and 10 >= 9 holds, while as
    // text "10" would sort before "9".
    const int major = m.captured(1).toInt();
    const int minor = m.captured(2).toInt();
    return major > 3 || (major == 3 && minor >= 9);
}

QString ytdlp_release_file_name(const QStringList &search_path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(search_path);
    return u"yt-dlp.exe"_s;
#else
    const QString python = QStandardPaths::findExecutable(u"python3"_s, search_path);
    // No python3, or one whose version line cannot be read or is below 3.9, falls through to the
    // self-contained build.
    if (!python.isEmpty()
        && python_version_supports_ytdlp(program_first_line(python, { u"--version"_s }, 10000)))
        return u"yt-dlp"_s;
#ifdef Q_OS_MACOS
    return u"yt-dlp_macos"_s;
#else
    return u"yt-dlp_linux"_s;
#endif
#endif
}

InstallResult update_ytdlp(
    const InstallRequest &request, std::stop_token stop, const InstallProgress &progress)
{
    const QString release_file
        = request.release_file.isEmpty() ? ytdlp_release_file_name() : request.release_file;
    const QString install_dir
        = request.install_dir.isEmpty() ? helper_programs_dir() : request.install_dir;
    // The installed name does not follow the release file: "yt-dlp_linux" is also stored under the
    // plain program name.
    const QString target = QDir(install_dir).filePath(executable_file_name(u"yt-dlp"_s));
    const InstallReport report(Component::YtDlp, QFileInfo::exists(target));
    if (!is_acceptable_release_source(request.source))
        return report.failed(
            u"更新源 %1 不可用，只接受 https 地址或本机的 http 地址"_s.arg(request.source));

    // The new file replaces the engine in one step (an old yt-dlp that is not running may be
    // replaced); until then it lies beside it under a fresh name, ".exe" last so that Windows
    // runs it for the trial. Whatever goes wrong first, the temporary file goes with it.
    AtomicFile temp(target, executable_file_name(u"yt-dlp.update-XXXXXX"_s));
    if (QString open_error; !temp.open(&open_error))
        return report.failed(
            u"无法在 %1 中写入文件（%2）"_s.arg(native_path(install_dir), open_error));
    const QString download_error = download_checked(
        { request.source, SUMS_FILE_NAME, release_file, request.stall_seconds, request.proxy },
        temp.device(), stop, progress);
    // Tested before the error text, so that a download broken off by a stop is reported as
    // cancelled and not as failed.
    if (stop.stop_requested())
        return report.cancelled();
    if (!download_error.isEmpty())
        return report.failed(download_error);
    if (QString write_error; !temp.finish(&write_error))
        return report.failed(
            u"无法写入 %1（%2）"_s.arg(native_path(temp.temp_path()), write_error));

    // The trial run below starts this file directly, so it needs its execute permission first.
    make_executable(temp.temp_path());
    QString run_error;
    const QString version = program_first_line(
        temp.temp_path(), { u"--version"_s }, TRY_RUN_TIMEOUT_MS, stop, &run_error);
    if (stop.stop_requested())
        return report.cancelled();
    if (version.isEmpty())
        return report.failed(u"新的 yt-dlp 无法运行（%1）"_s.arg(run_error));

    // The last test for a stop lies behind; from here a stop no longer prevents the replacement.
    if (QString replace_error; !temp.commit(&replace_error))
        return report.failed(u"无法替换 %1（%2）"_s.arg(native_path(temp.target()), replace_error));
    return report.done(version, temp.target());
}

} // namespace zorvell

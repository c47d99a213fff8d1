#include "engine/ffmpeg_installer.h"

#include "engine/engine_versions.h"
#include "engine/executables.h"
#include "links/zip_archive.h"
#include "tasks/atomic_file.h"
#include "tasks/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <memory>
#include <vector>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr int TRY_RUN_TIMEOUT_MS = 60000;
// A static ffmpeg.exe is about 130 MB; a far larger entry is no FFmpeg (or a zip bomb).
constexpr zip_uint64_t MAX_PROGRAM_BYTES = 512ULL << 20;
// ffprobe is placed first: the lookup finds FFmpeg by ffmpeg, which thus changes last.
const QStringList PROGRAMS = { u"ffprobe"_s, u"ffmpeg"_s };

// The folders an install made, taken away again (when empty) unless it is kept.
class MadeFolders
{
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders &) = delete;
    MadeFolders &operator=(const MadeFolders &) = delete;
    ~MadeFolders()
    {
        for (const QString &folder : std::as_const(made_)) // the deepest first
            QDir().rmdir(folder);
    }
    bool make(const QString &path)
    {
        for (QString folder = QDir::cleanPath(path); !QFileInfo::exists(folder);) {
            made_ << folder;
            const QString parent = QFileInfo(folder).path();
            if (parent == folder)
                break;
            folder = parent;
        }
        return QDir().mkpath(path);
    }
    void keep() { made_.clear(); }

private:
    QStringList made_;
};

// The entry whose file name is file_name, in whatever folder of the zip; -1 when there is none.
zip_int64_t find_entry(zip_t *zip, const QString &file_name)
{
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char *name = zip_get_name(zip, zip_uint64_t(index), 0);
        if (!name)
            continue;
        const QString entry = QString::fromUtf8(name);
        const qsizetype slash = std::max(entry.lastIndexOf(u'/'), entry.lastIndexOf(u'\\'));
        if (entry.mid(slash + 1).compare(file_name, Qt::CaseInsensitive) == 0)
            return index;
    }
    return -1;
}

// Writes the entry's bytes to into; libzip checks them against the entry's CRC at its end.
// Empty, or why not.
QString unpack_entry(zip_t *zip, zip_int64_t index, QIODevice &into, std::stop_token stop)
{
    zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(index), 0);
    if (!file)
        return QString::fromLocal8Bit(zip_strerror(zip));
    const auto close = qScopeGuard([file] { zip_fclose(file); });
    std::vector<char> buffer(1 << 16);
    zip_uint64_t total = 0;
    while (!stop.stop_requested()) {
        const zip_int64_t read = zip_fread(file, buffer.data(), buffer.size());
        if (read < 0)
            return QString::fromLocal8Bit(zip_file_strerror(file));
        if (read == 0)
            return {};
        total += zip_uint64_t(read);
        if (total > MAX_PROGRAM_BYTES)
            return u"大于 %1 MB"_s.arg(MAX_PROGRAM_BYTES >> 20);
        if (into.write(buffer.data(), read) != read)
            return u"写入失败：%1"_s.arg(into.errorString());
    }
    return {};
}

} // namespace

InstallResult install_ffmpeg(
    const InstallRequest &request, std::stop_token stop, const InstallProgress &progress)
{
    const QString release_file
        = request.release_file.isEmpty() ? FFMPEG_RELEASE_FILE : request.release_file;
    const QString install_dir
        = request.install_dir.isEmpty() ? helper_programs_dir() : request.install_dir;
    const QDir bin_dir(QDir(install_dir).filePath(FFMPEG_BIN_DIR));
    const InstallReport report(
        Component::FFmpeg, QFileInfo::exists(bin_dir.filePath(executable_file_name(u"ffmpeg"_s))));
    if (!is_acceptable_release_source(request.source))
        return report.failed(
            u"更新源 %1 不可用，只接受 https 地址或本机的 http 地址"_s.arg(request.source));

    MadeFolders folders;
    if (!folders.make(bin_dir.path()))
        return report.failed(u"无法创建文件夹 %1"_s.arg(native_path(bin_dir.path())));
    // The zip waits where the programs go, not in the system's temporary folder, which may be
    // small; it goes when this ends, whatever the outcome.
    QTemporaryFile zip_file(bin_dir.filePath(u"ffmpeg-download-XXXXXX.zip"_s));
    if (!zip_file.open())
        return report.failed(u"无法在 %1 中写入文件（%2）"_s.arg(
            native_path(bin_dir.path()), zip_file.errorString()));
    const QString download_error = download_checked(
        { request.source, FFMPEG_SUMS_FILE, release_file, request.stall_seconds, request.proxy },
        zip_file, stop, progress);
    if (stop.stop_requested())
        return report.cancelled();
    if (!download_error.isEmpty())
        return report.failed(download_error);
    zip_file.close();

    QString zip_error;
    zip_t *zip = open_zip_for_reading(zip_file.fileName(), &zip_error);
    if (!zip)
        return report.failed(u"无法打开 %1（%2）"_s.arg(release_file, zip_error));
    auto close_zip = qScopeGuard([zip] { zip_discard(zip); });
    std::vector<std::unique_ptr<AtomicFile>> programs;
    for (const QString &program : PROGRAMS) {
        const QString entry_name = program + u".exe"_s; // the build is Windows', on any system
        const zip_int64_t index = find_entry(zip, entry_name);
        if (index < 0)
            return report.failed(u"%1 中没有 %2"_s.arg(release_file, entry_name));
        // Unpacked under a fresh name, ".exe" last so that Windows runs it for the trial.
        auto temp = std::make_unique<AtomicFile>(bin_dir.filePath(executable_file_name(program)),
            executable_file_name(program + u".update-XXXXXX"_s));
        if (QString open_error; !temp->open(&open_error))
            return report.failed(
                u"无法在 %1 中写入文件（%2）"_s.arg(native_path(bin_dir.path()), open_error));
        const QString unpack_error = unpack_entry(zip, index, temp->device(), stop);
        if (stop.stop_requested())
            return report.cancelled();
        if (!unpack_error.isEmpty())
            return report.failed(u"无法解压 %1（%2）"_s.arg(entry_name, unpack_error));
        if (QString write_error; !temp->finish(&write_error))
            return report.failed(
                u"无法写入 %1（%2）"_s.arg(native_path(temp->temp_path()), write_error));
        make_executable(temp->temp_path());
        programs.push_back(std::move(temp));
    }
    close_zip.dismiss();
    zip_discard(zip);

    QString version;
    for (qsizetype i = 0; i < PROGRAMS.size(); ++i) {
        QString run_error;
        const QString line = program_first_line(
            programs[i]->temp_path(), { u"-version"_s }, TRY_RUN_TIMEOUT_MS, stop, &run_error);
        if (stop.stop_requested())
            return report.cancelled();
        version = ffmpeg_version_from(line);
        if (version.isEmpty())
            return report.failed(u"新的 %1 无法运行（%2）"_s.arg(
                PROGRAMS[i], run_error.isEmpty() ? u"没有输出版本号"_s : run_error));
    }
    for (const auto &program : programs) {
        if (QString replace_error; !program->commit(&replace_error))
            return report.failed(
                u"无法替换 %1（%2）"_s.arg(native_path(program->target()), replace_error));
    }
    folders.keep();
    return report.done(version, programs.back()->target());
}

} // namespace zorvell

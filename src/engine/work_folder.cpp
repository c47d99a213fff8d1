/*
 * Gives each download a folder whose name can be computed again from its link and duplicate index,
 * and later moves the result out of it. The constructor reserves a path before creating it, and
 * the destructor gives up only the reservation. Files stay on disk until remove() is called, which
 * lets a later run pick up partial ones.
 */
#include "engine/work_folder.h"

#include "engine/file_names.h"
#include "tasks/failure_reason.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// The names of engine files that are still being written; such a file is never a result.
bool is_unfinished_file(const QString &name)
{
    // Fragment names carry a number after the mark, as in "x.part-Frag12", so an ending test would
    // miss them.
    return name.endsWith(u".part"_s) || name.contains(u".part-Frag"_s) || name.endsWith(u".ytdl"_s)
        || name.endsWith(u".temp"_s);
}

// A hidden folder is left out of file managers and folder listings; on Windows the leading
// dot alone does not hide it.
void make_hidden(const QString &folder)
{
#ifdef Q_OS_WIN
    const auto native = reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(folder).utf16());
    SetFileAttributesW(native, GetFileAttributesW(native) | FILE_ATTRIBUTE_HIDDEN);
#else
    Q_UNUSED(folder);
#endif
}

} // namespace

WorkFolder::WorkFolder(const QString &output_dir, const QString &url, qint64 duplicate_index)
{
    // The newline keeps the two parts apart: without it, "v1" with index 2 and "v" with index 12
    // would both hash "v12".
    const QByteArray key = url.toUtf8() + '\n' + QByteArray::number(duplicate_index);
    const QString base
        = QDir(output_dir)
              .filePath(u".zorvell-"_s
                  + QString::fromLatin1(
                      QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16)));
    path_ = base;
    // While another holder has the base name, this tries base-1, base-2 and so on; path_ ends as
    // the name that was reserved.
    for (int n = 1; !reserve_path(path_); ++n)
        path_ = base + u'-' + QString::number(n);
    if (!QDir().mkpath(path_)) {
        // The destructor does not run when a constructor throws, so the reservation must be
        // released here.
        release_reserved_path(path_);
        throw TaskError(FailureKind::Other, u"无法创建下载用的临时文件夹：%1"_s.arg(path_));
    }
    make_hidden(path_);
}

WorkFolder::~WorkFolder()
{
    release_reserved_path(path_);
}

bool WorkFolder::contains(const QString &file) const
{
    // Compares the parent folder as text, so a file in a subfolder does not count and the file
    // need not exist.
    return !file.isEmpty() && QFileInfo(file).absolutePath() == QDir(path_).absolutePath();
}

QStringList WorkFolder::finished_files() const
{
    QFileInfoList entries = QDir(path_).entryInfoList(QDir::Files | QDir::Hidden, QDir::Time);
    // QDir::Time lists the newest first.
    std::reverse(entries.begin(), entries.end());
    QStringList files;
    for (const QFileInfo &entry : entries)
        if (!is_unfinished_file(entry.fileName()))
            files << entry.absoluteFilePath();
    return files;
}

void WorkFolder::remove() const
{
    QDir(path_).removeRecursively();
}

QString move_into_output(const QString &file, const QString &output_dir,
    std::optional<qint64> reported_size, const QString &chosen_stem)
{
    const QFileInfo info(file);
    if (!info.isFile())
        throw TaskError(FailureKind::Other, u"下载结束，但找不到下载的文件：%1"_s.arg(file));
    const qint64 size = info.size();
    if (reported_size && *reported_size != size)
        throw TaskError(FailureKind::Other,
            u"下载的文件大小不对：%1 有 %2 字节，应为 %3 字节"_s.arg(file).arg(size).arg(
                *reported_size));
    QString stem, ext;
    split_name(info.fileName(), stem, ext);
    if (!chosen_stem.isEmpty())
        stem = chosen_stem;
    const QString moved = move_to_free_name(file, output_dir, sanitize_filename(stem), ext);
    // A mismatch throws without moving the file back.
    if (QFileInfo(moved).size() != size)
        throw TaskError(FailureKind::Other, u"移动后的文件大小不对：%1"_s.arg(moved));
    return moved;
}

} // namespace zorvell

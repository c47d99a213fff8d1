#include "tasks/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

const char *native_line_ending()
{
#ifdef Q_OS_WIN
    return "\r\n";
#else
    return "\n";
#endif
}

QString native_path(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

bool write_file_atomically(
    const QString &tmp_path, const QString &target_path, const QByteArray &data)
{
    return write_file_atomically(tmp_path, target_path,
        [&data](QIODevice &out) { return out.write(data) == data.size(); });
}

bool write_file_atomically(const QString &tmp_path, const QString &target_path,
    const std::function<bool(QIODevice &)> &produce)
{
    QFile tmp(tmp_path);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (!produce(tmp) || !tmp.flush()) {
        tmp.close();
        return false;
    }
    // Flush to the disk before the rename, so a power loss can never leave an empty or
    // zero-filled state file behind the new name.
#ifdef Q_OS_WIN
    const bool synced = FlushFileBuffers(HANDLE(_get_osfhandle(tmp.handle()))) != 0;
#else
    const bool synced = ::fsync(tmp.handle()) == 0;
#endif
    tmp.close();
    if (!synced)
        return false;
#ifdef Q_OS_WIN
    return MoveFileExW(reinterpret_cast<const wchar_t *>(tmp_path.utf16()),
               reinterpret_cast<const wchar_t *>(target_path.utf16()),
               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        != 0;
#else
    if (::rename(
            QFile::encodeName(tmp_path).constData(), QFile::encodeName(target_path).constData())
        != 0)
        return false;
    // Make the rename itself durable.
    const int dir = ::open(QFile::encodeName(QFileInfo(target_path).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
#endif
}

/*
 * Replaces a file in one step through a temporary sibling. write_state_file creates the folder,
 * then runs open_fresh, the caller's produce, sync and replace in that order; each step runs only
 * if the one before succeeded. The helpers put their failure text into a shared reason, which
 * becomes one line for the caller.
 */
#include "tasks/state_file_write.h"

#include "tasks/state_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zorvell {

namespace {

QString failure(const QString &path, const QString &reason)
{
    return QStringLiteral("无法写入 %1：%2").arg(QDir::toNativeSeparators(path), reason);
}

#ifndef Q_OS_WIN
// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
QString last_error()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}
#endif

// Opens the temporary file as a new file of our own: never through a link, never someone
// else's file that appeared under the name.
bool open_fresh(QFile &file, QString &reason)
{
    const QString tmp = file.fileName();
#ifdef Q_OS_WIN
    // The result is not needed: NewOnly refuses an existing name, so a leftover shows up as an
    // open error.
    QFile::remove(tmp);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return true;
    reason = file.errorString();
    return false;
#else
    const QByteArray native = QFile::encodeName(tmp);
    // unlink removes a link itself, not what it points to.
    if (::unlink(native.constData()) != 0 && errno != ENOENT) {
        reason = last_error();
        return false;
    }
    // O_EXCL makes the call fail if something took the name since the unlink, a link included.
    const int fd
        = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = last_error();
        return false;
    }
    // With AutoCloseHandle the descriptor belongs to file once this succeeds; on failure it is
    // still ours to close.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        reason = file.errorString();
        return false;
    }
    return true;
#endif
}

// Flushes to the disk before the rename, so a power loss can never leave an empty or
// zero-filled state file behind the new name.
bool sync(QFile &file, QString &reason)
{
#ifdef Q_OS_WIN
    if (FlushFileBuffers(HANDLE(_get_osfhandle(file.handle()))))
        return true;
    reason = QString::fromStdString(std::system_category().message(int(GetLastError())));
#else
    if (::fsync(file.handle()) == 0)
        return true;
    reason = last_error();
#endif
    return false;
}

bool replace(const QString &tmp, const QString &target, QString &reason)
{
#ifdef Q_OS_WIN
    // Write-through makes the call return only after the move has reached the disk.
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(tmp).utf16()),
            reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    reason = QString::fromStdString(std::system_category().message(int(GetLastError())));
    return false;
#else
    // The sibling lies in the target's folder, which lets rename swap the file in one step;
    // readers see the old or the new content.
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
        reason = last_error();
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Results are ignored on purpose: the new file is already in place, so reporting a failure
    // here would be wrong.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
#endif
}

} // namespace

bool write_state_file(
    const QString &path, const std::function<bool(QIODevice &)> &produce, QString *error)
{
    QString reason;
    const QString tmp = temp_sibling(path);
    bool ok = false;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        reason = QStringLiteral("无法创建文件夹 %1")
                     .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
    } else {
        QFile file(tmp);
        if (open_fresh(file, reason)) {
            // flush hands Qt's buffer to the system; sync can only push out what has arrived
            // there. When produce gives up without a device error, the general text is used.
            if (!produce(file) || !file.flush())
                reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                              : QStringLiteral("写入被中止");
            else
                ok = sync(file, reason);
            // Closed before the move, since Windows can refuse to rename a file that is still
            // open.
            file.close();
            ok = ok && replace(tmp, path, reason);
            // Reached only if open_fresh succeeded, so the file removed is the one created here.
            if (!ok)
                QFile::remove(tmp);
        }
    }
    if (!ok && error)
        *error = failure(path, reason);
    return ok;
}

bool write_state_file(const QString &path, const QByteArray &data, QString *error)
{
    return write_state_file(
        path, [&data](QIODevice &out) { return out.write(data) == data.size(); }, error);
}

} // namespace zorvell

/*
 * Swaps whole files into place and renames files without overwriting, with a Windows and a POSIX
 * branch for each system call. AtomicFile runs open, the caller's writes through device(), finish,
 * then commit; replace_file_atomically is that same sequence in one call. The bytes must be on the
 * disk and the temporary closed before the rename, and commit enforces this by calling finish
 * itself. temp_path_ and committed_ tell the destructor whether a temporary is still there to
 * remove.
 */
#include "tasks/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zorvell {

namespace {

// Both the text searched for in the pattern and, by its length, the number of letters drawn.
const QString RANDOM_PART = QStringLiteral("XXXXXX");
constexpr int NAME_ATTEMPTS = 16;

// Reads the last error of the calling thread, so it has to run before any other system call can
// overwrite that value.
QString system_error()
{
#ifdef Q_OS_WIN
    return qt_error_string(int(GetLastError()));
#else
    return qt_error_string(errno);
#endif
}

// bounded(36) gives 0 to 35, exactly the indexes of the 26 letters and 10 digits, so the array's
// closing null is never picked. Six characters make 36^6, about 2.2 billion names.
QString random_letters(qsizetype count)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString text;
    for (qsizetype i = 0; i < count; ++i)
        text += QLatin1Char(letters[QRandomGenerator::system()->bounded(36)]);
    return text;
}

#ifdef Q_OS_WIN
// The pointer leads into path's own buffer and is valid only while that string lives. Passing a
// temporary is fine inside one call expression, but the result must not be stored.
const wchar_t *native(const QString &path)
{
    return reinterpret_cast<const wchar_t *>(path.utf16());
}
#endif

// Opens path as a new file of our own: never through a link, never a file that someone else
// made under the name. False with the system's reason.
bool create_exclusively(QFile &file, const QString &path, FileAccess access, QString &reason)
{
    file.setFileName(path);
#ifdef Q_OS_WIN
    // A file in the user's own folders is theirs already; NTFS rights are left as inherited.
    Q_UNUSED(access);
    // NewOnly makes the open fail when the name exists, instead of truncating that file.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return true;
    reason = file.errorString();
    return false;
#else
    // O_EXCL together with O_CREAT fails on any existing name, even a dangling link. The umask
    // still narrows 0666, while 0600 leaves group and others nothing. O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        access == FileAccess::OwnerOnly ? 0600 : 0666);
    if (fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return true;
    reason = fd < 0 ? system_error() : file.errorString();
    // The file was created but QFile did not take it over. temp_path_ is not set at this point, so
    // the destructor would not remove the empty file.
    if (fd >= 0) {
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
    }
    return false;
#endif
}

// Something, if only a dangling link, has the name.
bool name_taken(const QString &path)
{
    // exists() follows links and is false for a dangling one, hence the second test.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Nothing under the name counts as success, so the first write with a fixed name passes too.
bool remove_leftover(const QString &path)
{
#ifdef Q_OS_WIN
    return QFile::remove(path) || !QFileInfo::exists(path);
#else
    // unlink removes a link itself, not what it points to.
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
#endif
}

#ifndef Q_OS_WIN
// Makes a rename in the folder durable.
void sync_folder(const QString &path)
{
    // The results are ignored: the rename has already happened and cannot be reported as failed.
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
#endif

bool replace(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    return MoveFileExW(native(QDir::toNativeSeparators(from)), native(QDir::toNativeSeparators(to)),
               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        != 0;
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return false;
    sync_folder(to);
    return true;
#endif
}

} // namespace

// Acts on the handle below QFile, so bytes still in QFile's own buffer are missed unless flush()
// ran first, as finish() does.
bool sync_to_disk(QFile &file)
{
#ifdef Q_OS_WIN
    return FlushFileBuffers(HANDLE(_get_osfhandle(file.handle()))) != 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Reads target_ rather than the moved-from parameter, which relies on target_ being declared
// before temp_pattern_. A target "a.json" gives "a.json.XXXXXX.tmp" in the same folder, so the
// later rename stays within that folder.
AtomicFile::AtomicFile(QString target, const QString &temp_name, FileAccess access)
    : target_(std::move(target))
    , temp_pattern_(QFileInfo(target_).dir().filePath(temp_name.isEmpty()
              ? QFileInfo(target_).fileName() + QStringLiteral(".XXXXXX.tmp")
              : temp_name))
    , access_(access)
{ }

AtomicFile::~AtomicFile()
{
    // Closed first because Windows does not remove a file that is still open. After a commit the
    // temporary's name is no longer this object's and is left alone.
    file_.close();
    if (!temp_path_.isEmpty() && !committed_)
        QFile::remove(temp_path_);
}

bool AtomicFile::fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

bool AtomicFile::open(QString *error)
{
    const bool fixed = !temp_pattern_.contains(RANDOM_PART);
    if (fixed && !remove_leftover(temp_pattern_))
        return fail(error, system_error());
    QString reason;
    // Only a random name that turns out to be taken earns another try. A fixed name, or another
    // failure such as a missing folder, ends the loop at once with that reason.
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        QString path = temp_pattern_;
        // The last occurrence is replaced, so a target whose own name contains the same letters
        // keeps them in the default pattern.
        if (!fixed)
            path.replace(path.lastIndexOf(RANDOM_PART), RANDOM_PART.size(),
                random_letters(RANDOM_PART.size()));
        if (create_exclusively(file_, path, access_, reason)) {
            temp_path_ = path;
            return true;
        }
        if (fixed || !name_taken(path))
            break;
    }
    return fail(error, reason);
}

bool AtomicFile::finish(QString *error)
{
    // Lets commit() follow an explicit finish(): the file is closed by then and would fail the
    // next test.
    if (finished_)
        return true;
    if (!file_.isOpen())
        return fail(error, QStringLiteral("文件未打开"));
    // The order matters: flush hands QFile's buffer to the system, the sync puts it on the disk,
    // and only then may the file be closed and renamed. A rename ahead of the data could leave the
    // target's name on incomplete content after a power cut.
    if (!file_.flush())
        return fail(error, file_.errorString());
    if (!sync_to_disk(file_))
        return fail(error, system_error());
    file_.close();
    finished_ = true;
    return true;
}

bool AtomicFile::commit(QString *error)
{
    if (!finish(error))
        return false;
    if (!replace(temp_path_, target_))
        return fail(error, system_error());
    // Set only after the rename worked; after a failed one the destructor still removes the
    // temporary.
    committed_ = true;
    return true;
}

namespace {

// produce may give up without any device error, and then the device has no text to offer, so a
// fixed message stands in.
bool fail_write(const QFile &file, QString *error)
{
    if (error)
        *error = file.error() != QFileDevice::NoError ? file.errorString()
                                                      : QStringLiteral("写入被中止");
    return false;
}

} // namespace

bool replace_file_atomically(const QString &target, const std::function<bool(QIODevice &)> &produce,
    QString *error, const QString &temp_name, FileAccess access)
{
    // Each early return below destroys file, which removes the temporary and leaves the target as
    // it was.
    AtomicFile file(target, temp_name, access);
    if (!file.open(error))
        return false;
    if (!produce(file.device()))
        return fail_write(file.device(), error);
    return file.commit(error);
}

bool replace_file_atomically(const QString &target, const QByteArray &data, QString *error,
    const QString &temp_name, FileAccess access)
{
    // A short write counts as a failure, so a truncated file never reaches commit().
    return replace_file_atomically(
        target, [&data](QIODevice &out) { return out.write(data) == data.size(); }, error,
        temp_name, access);
}

RenameResult rename_without_replacing(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    // Without MOVEFILE_REPLACE_EXISTING the call itself refuses a taken name, which leaves no gap
    // between a check and the move.
    if (MoveFileExW(native(QDir::toNativeSeparators(from)), native(QDir::toNativeSeparators(to)),
            MOVEFILE_WRITE_THROUGH))
        return RenameResult::Renamed;
    const DWORD code = GetLastError();
    const bool taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
#else
    const QByteArray old_name = QFile::encodeName(from), new_name = QFile::encodeName(to);
#ifdef Q_OS_LINUX
    if (::renameat2(
            AT_FDCWD, old_name.constData(), AT_FDCWD, new_name.constData(), RENAME_NOREPLACE)
        == 0) {
        sync_folder(to);
        return RenameResult::Renamed;
    }
    // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call.
    // Other errors, EEXIST among them, skip the link attempt, so errno still holds their value
    // below.
    const bool one_call_unsupported = errno == EINVAL || errno == ENOSYS;
#else
    const bool one_call_unsupported = true;
#endif
    // Without the one call: a second name (which fails when taken), then the first goes.
    if (one_call_unsupported && ::link(old_name.constData(), new_name.constData()) == 0) {
        ::unlink(old_name.constData());
        sync_folder(to);
        return RenameResult::Renamed;
    }
    // errno comes from whichever call failed last, renameat2 or link; both report a taken name as
    // EEXIST.
    const bool taken = errno == EEXIST;
#endif
    if (error)
        *error = system_error();
    return taken ? RenameResult::NameTaken : RenameResult::Failed;
}

} // namespace zorvell

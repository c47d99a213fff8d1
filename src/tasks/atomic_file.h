#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>

namespace zorvell {

// Who may read a file the program writes: everyone the system's defaults allow, or only its
// owner (a file that may hold a secret; where the platform has such permissions).
enum class FileAccess { Shared, OwnerOnly };

// Replaces a file in one step, so that a reader (or the next start after a power cut) finds the
// old file or the new one, never a part of either. The bytes go to a temporary sibling that is
// created afresh and never through a link, reach the disk, and the temporary then takes the
// target's name (rename; MoveFileExW on Windows). The target is untouched until commit(); a
// writer dropped before that removes its temporary. Failures return false with the system's
// reason in error.
class AtomicFile
{
public:
    // temp_name: the temporary's file name in the target's folder. "XXXXXX" in it becomes random
    // letters, and a name someone else holds is never used (a fresh name per write); a name
    // without them is fixed, and whatever an earlier write left under it (a file, a link) is
    // removed first. Empty: "<target's name>.XXXXXX.tmp".
    explicit AtomicFile(
        QString target, const QString &temp_name = {}, FileAccess access = FileAccess::Shared);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary; device() then takes the bytes.
    bool open(QString *error);
    QFile &device() { return file_; }
    // Puts the bytes on the disk and closes the temporary, which may then be tried out
    // (temp_path()) before commit().
    bool finish(QString *error);
    // finish() if not done yet, then the temporary replaces the target.
    bool commit(QString *error);

    const QString &target() const { return target_; }
    const QString &temp_path() const { return temp_path_; }

private:
    bool fail(QString *error, const QString &reason);

    const QString target_;
    const QString temp_pattern_;
    const FileAccess access_;
    QString temp_path_; // once created
    QFile file_;
    bool finished_ = false;
    bool committed_ = false;
};

// The whole write in one call: produce writes the bytes into the device (false: give up).
bool replace_file_atomically(const QString &target, const std::function<bool(QIODevice &)> &produce,
    QString *error, const QString &temp_name = {}, FileAccess access = FileAccess::Shared);
bool replace_file_atomically(const QString &target, const QByteArray &data, QString *error,
    const QString &temp_name = {}, FileAccess access = FileAccess::Shared);

// Puts what was written to the open file on the disk; false with errno / GetLastError set.
bool sync_to_disk(QFile &file);

enum class RenameResult {
    Renamed,
    NameTaken, // something already has the new name (also one that appeared just now)
    Failed,
};

// Renames from to to, never replacing a file that already has the new name. Failures carry
// the system's reason in error.
RenameResult rename_without_replacing(
    const QString &from, const QString &to, QString *error = nullptr);

} // namespace zorvell

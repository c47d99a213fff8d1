#pragma once

#include <QLockFile>
#include <QString>

namespace zorvell {

// The lock file beside the state files.
inline const QString STATE_LOCK_FILE_NAME = QStringLiteral("zorvell.lock");

// Keeps a second copy of the program off a state folder for as long as it lives: two copies
// writing the same state files would overwrite each other's task list. The lock of a copy that
// crashed is taken over.
class StateDirLock
{
public:
    explicit StateDirLock(const QString &state_dir);
    // Another running copy uses the folder. False also when no lock file can be made there at
    // all: then no state file can be written there either, so nothing can be overwritten.
    bool held_by_other() const;

private:
    QLockFile file_;
};

} // namespace zorvell

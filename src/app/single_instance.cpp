#include "app/single_instance.h"

#include <QDir>

namespace zorvell {

StateDirLock::StateDirLock(const QString &state_dir)
    : file_(QDir(state_dir).filePath(STATE_LOCK_FILE_NAME))
{
    // The lock lasts as long as the program runs, so its age says nothing: only a lock whose
    // process is gone counts as stale.
    file_.setStaleLockTime(0);
    file_.tryLock(0);
}

bool StateDirLock::held_by_other() const
{
    return file_.error() == QLockFile::LockFailedError;
}

} // namespace zorvell

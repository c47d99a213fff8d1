#pragma once

#include "tasks/download_task.h"

#include <QString>

namespace zorvell {

// A state file's JSON object; an empty object when the file is missing or broken.
Json read_json(const QString &path);

// Each state-file write replaces the file by a new one, so a new inode means a new write.
quint64 inode_of(const QString &path);

} // namespace zorvell

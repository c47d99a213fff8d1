#pragma once

#include <QList>

namespace zorvell {

// Live processes (zombies left out) whose process group is pgid, read from /proc.
QList<qint64> processes_in_group(qint64 pgid);

} // namespace zorvell

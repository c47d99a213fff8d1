#pragma once

#include <QList>

class QProcess;

namespace zorvell {

// Child processes of the media engine run in process groups of their own, because yt-dlp
// starts ffmpeg and a cancel has to reach both. A watchdog process, forked at first use,
// remembers every live group and kills them all when this program ends in any way, also by
// SIGKILL, so no download keeps running without its owner. On Windows a job object per child
// that ends with this program plays both parts; a group is then named by the child's process id.

// Makes the child the leader of a new process group and lets the kernel kill it when the
// starting thread ends (so that thread must outlive the child); on Windows, puts it into a job
// of its own before it runs. Call before start().
void make_child_group_leader(QProcess &process);

// Announce a started child's group to the watchdog, and its end.
void register_child_group(qint64 pgid);
void unregister_child_group(qint64 pgid);

// The groups registered and not yet unregistered.
QList<qint64> registered_child_groups();

// SIGTERM to the group pgid (the child's process id), SIGKILL to whatever is left after the
// grace period, then waits for the child. Also ends the rest of a group whose leader is gone.
// On Windows the whole job ends at once.
void terminate_child_group(QProcess &process, qint64 pgid, int grace_ms = 1000);

// Some process of the group still exists (a zombie not yet reaped counts).
bool child_group_alive(qint64 pgid);

// SIGKILL to every registered group, for an orderly exit of the program.
void kill_all_child_groups();

} // namespace zorvell

#pragma once

#include "settings/settings_schema.h"
#include "tasks/atomic_file.h"
#include "tasks/download_task.h"

#include <QDateTime>
#include <QString>

#include <functional>

class QIODevice;

namespace zorvell {

// The executable's folder (absolute, links resolved): where the state files live.
QString app_dir();
// "<APP_NAME>_Output" in user_downloads_dir(), or in app_dir() when that folder is missing.
QString default_output_dir();

// The exact text form of both state files: 2-space indent, non-ASCII unescaped,
// the platform's line ending, no final line break.
QByteArray state_json_text(const Json &value);
// The ".tmp" sibling a state file is written through.
QString temp_sibling(const QString &path);

// Replaces a state file whole through its ".tmp" sibling (replace_file_atomically), creating its
// folder first. produce writes the bytes (false: give up). On failure the file stays as it was,
// and error, when given, receives a line naming the file and the reason.
bool write_state_file(const QString &path, const std::function<bool(QIODevice &)> &produce,
    QString *error, FileAccess access = FileAccess::Shared);
bool write_state_file(const QString &path, const QByteArray &data, QString *error,
    FileAccess access = FileAccess::Shared);

// A state file that is there but cannot be read is kept aside before anything can replace it:
// moved to "<file name>.damaged-<local time, yyyyMMdd-HHmmss>" beside it. Of those copies, the
// newest KEPT_DAMAGED_FILES stay.
inline constexpr int KEPT_DAMAGED_FILES = 3;
struct KeptAside
{
    QString name; // the file name it was kept under; empty when it could not be moved
    QString error; // why not
};
KeptAside keep_damaged_file(
    const QString &path, const QDateTime &now = QDateTime::currentDateTime());
// The log line for a damaged state file: what (the file's description) and the fallback.
QString damaged_file_line(const QString &what, const KeptAside &kept, const QString &fallback);

// The settings file: the keys of the settings table in its order, written owner-only (it may
// hold a proxy password that the user typed into it); a load failure falls back to defaults.
// A failed save keeps the old file and returns false with a line for the log in error.
class StateManager
{
public:
    explicit StateManager(QString path);
    // False when the file is there but is no JSON object (or cannot be read): the defaults
    // stay, and the file is left as it is.
    bool load();
    bool save(QString *error = nullptr) const;

    QString path;
    Json state;
    static Json default_state();
};

// The task list file. Keeps nothing in memory: the table lives in the window.
class TaskStateManager
{
public:
    explicit TaskStateManager(QString path);
    // {"version", "next_task_id", "tasks"}; the empty result for a missing or broken file.
    Json load() const;
    // False when the write failed (the old file stays); error then names the file and why.
    bool save(qint64 next_task_id, const Json &tasks, QString *error = nullptr) const;
    // Writes text that is already in the file's form (for callers that build it elsewhere).
    bool save_text(const QByteArray &text, QString *error = nullptr) const;
    void clear() const;

    QString path;
};

// The task list file's text for a list of persisted task maps.
QByteArray task_list_text(qint64 next_task_id, const Json &tasks);

} // namespace zorvell

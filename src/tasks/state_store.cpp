/*
 * Locates, reads and writes the program's settings and task list as JSON. Both managers read
 * through read_json_file, which rejects damaged input as a whole, and save through state_json_text
 * and write_state_file, which swaps the file in. StateManager keeps its values in state, while
 * TaskStateManager holds just a path and passes the list through. keep_damaged_file moves an
 * unreadable file aside, which has to happen before a save replaces it.
 */
#include "tasks/state_store.h"

#include "tasks/app_constants.h"
#include "tasks/atomic_file.h"
#include "tasks/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zorvell {

QString app_dir()
{
    const QString exe = QCoreApplication::applicationFilePath();
    // Follows links, so a program started through a link finds the folder of the real file. The
    // result is empty if the path cannot be resolved, and then the unresolved path serves.
    const QString resolved = QFileInfo(exe).canonicalFilePath();
    return QFileInfo(resolved.isEmpty() ? exe : resolved).absolutePath();
}

QString default_output_dir()
{
    const QString downloads = user_downloads_dir();
    // user_downloads_dir may name a folder that does not exist, hence the check.
    const QString base = QFileInfo(downloads).isDir() ? downloads : app_dir();
    return QDir(base).filePath(APP_NAME + QStringLiteral("_Output"));
}

QByteArray state_json_text(const Json &value)
{
    // Non-ASCII text stays as UTF-8, and invalid bytes become the replacement character; the
    // default handler would throw and lose the save.
    QByteArray text
        = QByteArray::fromStdString(value.dump(2, ' ', false, Json::error_handler_t::replace));
    // Inside strings a line break is escaped, so every raw LF here is structural.
    if (QByteArrayView(native_line_ending()) != "\n")
        text.replace('\n', native_line_ending());
    return text;
}

QString temp_sibling(const QString &path)
{
    const QFileInfo info(path);
    // Only the last suffix is swapped: "a.b.json" gives "a.b.tmp".
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".tmp"));
}

bool write_state_file(const QString &path, const std::function<bool(QIODevice &)> &produce,
    QString *error, FileAccess access)
{
    const QString folder = QFileInfo(path).absolutePath();
    QString reason;
    // The folder may not exist yet on a first start, and the temporary file is created inside it.
    if (!QDir().mkpath(folder))
        reason = QStringLiteral("无法创建文件夹 %1").arg(QDir::toNativeSeparators(folder));
    else if (replace_file_atomically(
                 path, produce, &reason, QFileInfo(temp_sibling(path)).fileName(), access))
        return true;
    if (error)
        *error = QStringLiteral("无法写入 %1：%2").arg(QDir::toNativeSeparators(path), reason);
    return false;
}

bool write_state_file(
    const QString &path, const QByteArray &data, QString *error, FileAccess access)
{
    return write_state_file(
        path, [&data](QIODevice &out) { return out.write(data) == data.size(); }, error, access);
}

// Renames the file to its own name plus ".damaged-" and the time, then deletes the oldest such
// copies. An empty name in the result means the file is still in place, with the reason in error.
KeptAside keep_damaged_file(const QString &path, const QDateTime &now)
{
    const QFileInfo info(path);
    const QDir folder = info.dir();
    const QString prefix = info.fileName() + QStringLiteral(".damaged-");
    const QString stamp = prefix + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    KeptAside kept;
    // A second damaged file within the same second gets a number.
    for (int n = 1; n <= 100 && kept.name.isEmpty(); ++n) {
        const QString name = n == 1 ? stamp : stamp + u'-' + QString::number(n);
        // A failure while the name is taken leads to the next number; with the name free the cause
        // is something else, and more tries would not help.
        if (rename_without_replacing(path, folder.filePath(name), &kept.error)
            == RenameResult::Renamed)
            kept.name = name;
        else if (!QFileInfo::exists(folder.filePath(name)))
            break;
    }
    if (kept.name.isEmpty())
        return kept;
    // An earlier try that met a taken name may have left its message here.
    kept.error.clear();
    // The time stamps sort by name, a numbered copy after the one of its second.
    QStringList copies
        = folder.entryList({ prefix + u'*' }, QDir::Files, QDir::Name | QDir::Reversed);
    // The list runs from newest to oldest, so deletion starts after the copies to keep: with a
    // limit of 3 and 5 copies, indexes 3 and 4 go.
    for (qsizetype i = KEPT_DAMAGED_FILES; i < copies.size(); ++i)
        QFile::remove(folder.filePath(copies[i]));
    return kept;
}

QString damaged_file_line(const QString &what, const KeptAside &kept, const QString &fallback)
{
    // The multi-argument arg() fills the places in one pass, so a percent sign in a name or
    // message is not taken for a place.
    if (kept.name.isEmpty())
        return QStringLiteral("%1已损坏，无法读取，也无法另存（%2），%3。")
            .arg(what, kept.error, fallback);
    return QStringLiteral("%1已损坏，无法读取，已另存为 %2，%3。").arg(what, kept.name, fallback);
}

namespace {

// Far above any real file; a larger one is treated as broken instead of filling memory.
constexpr qint64 MAX_SETTINGS_FILE_BYTES = 4 << 20;
// The limits are 4 MiB and 1 GiB; a file of exactly that size is still read.
constexpr qint64 MAX_TASK_FILE_BYTES = qint64(1) << 30;

std::optional<Json> read_json_file(const QString &path, qint64 max_bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > max_bytes)
        return std::nullopt;
    const QByteArray data = file.readAll();
    // A byte-order mark is not JSON (the parser would skip it): such a file counts as unreadable.
    if (data.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    Json parsed = Json::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

} // namespace

StateManager::StateManager(QString p)
    : path(std::move(p))
    , state(default_state())
{ }

Json StateManager::default_state()
{
    return default_settings(settings_schema());
}

// Values are taken as they stand: the panel reads each through its row, so a value of the wrong
// type reaches no one, and the file keeps what it held until an option changes.
bool StateManager::load()
{
    // A missing file is a normal first start: the defaults stay and the load counts as good.
    if (!QFileInfo::exists(path))
        return true;
    const auto parsed = read_json_file(path, MAX_SETTINGS_FILE_BYTES);
    // Returns before state is touched, so a damaged file leaves the current values whole.
    if (!parsed || !parsed->is_object())
        return false;
    // Walks the schema and not the file, so unknown keys are dropped and vanish at the next save.
    // A key that is absent or refused by setting_kept leaves its present value.
    for (const SettingRow &row : settings_schema()) {
        auto it = parsed->find(row.key);
        if (it != parsed->end() && setting_kept(row, *it))
            state[row.key] = *it;
    }
    return true;
}

bool StateManager::save(QString *error) const
{
    return write_state_file(path, state_json_text(state), error, FileAccess::OwnerOnly);
}

TaskStateManager::TaskStateManager(QString p)
    : path(std::move(p))
{ }

// The result always has the three keys, with tasks an array and next_task_id at least 1. A damaged
// file gives the same empty list as a missing one, so callers cannot tell them apart here.
Json TaskStateManager::load() const
{
    Json result;
    result["version"] = STATE_VERSION;
    result["next_task_id"] = 1;
    result["tasks"] = Json::array();
    if (!QFileInfo::exists(path))
        return result;
    const auto parsed = read_json_file(path, MAX_TASK_FILE_BYTES);
    if (!parsed || !parsed->is_object())
        return result;
    const Json &file = *parsed;
    if (auto it = file.find("tasks"); it != file.end() && it->is_array())
        result["tasks"] = *it;
    // A number below 1, or a value with no whole number in it, becomes 1.
    if (auto it = file.find("next_task_id"); it != file.end() && !json_is_empty(*it))
        result["next_task_id"] = std::max<qint64>(1, json_to_whole(*it).value_or(1));
    // The file's own version is handed on unchanged, whatever its type; saving writes
    // STATE_VERSION.
    if (auto it = file.find("version"); it != file.end() && !json_is_empty(*it))
        result["version"] = *it;
    return result;
}

// Builds the bytes without touching the disk; save_text can write them separately. A tasks value
// that is not an array is written as an empty list.
QByteArray task_list_text(qint64 next_task_id, const Json &tasks)
{
    Json file;
    file["version"] = STATE_VERSION;
    file["next_task_id"] = std::max<qint64>(1, next_task_id);
    file["tasks"] = tasks.is_array() ? tasks : Json::array();
    return state_json_text(file);
}

bool TaskStateManager::save(qint64 next_task_id, const Json &tasks, QString *error) const
{
    return save_text(task_list_text(next_task_id, tasks), error);
}

bool TaskStateManager::save_text(const QByteArray &text, QString *error) const
{
    return write_state_file(path, text, error);
}

void TaskStateManager::clear() const
{
    // With the file gone, load() starts again from an empty list and id 1.
    QFile::remove(path);
}

} // namespace zorvell

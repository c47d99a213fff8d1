#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

inline const QString STATUS_WAITING = QStringLiteral("等待中");
inline const QString STATUS_DOWNLOADING = QStringLiteral("下载中");
inline const QString STATUS_PROCESSING = QStringLiteral("处理中");
inline const QString STATUS_DONE = QStringLiteral("已完成");
inline const QString STATUS_FAILED = QStringLiteral("失败");
inline const QString STATUS_CANCELLED = QStringLiteral("已取消");
inline const QString STATUS_UNSUPPORTED = QStringLiteral("不支持");
inline const QString STATUS_TOO_LONG = QStringLiteral("超时长跳过");
inline const QString STATUS_RESUMABLE = QStringLiteral("待恢复");
inline const QString STATUS_RESUMING = QStringLiteral("恢复中");

inline const QStringList TERMINAL_TASK_STATUSES { STATUS_DONE, STATUS_FAILED, STATUS_CANCELLED,
    STATUS_UNSUPPORTED, STATUS_TOO_LONG };
inline const QStringList UNFINISHED_TASK_STATUSES { STATUS_WAITING, STATUS_DOWNLOADING,
    STATUS_PROCESSING, STATUS_RESUMABLE, STATUS_RESUMING };
inline const QStringList ACTIVE_TASK_STATUSES { STATUS_DOWNLOADING, STATUS_PROCESSING,
    STATUS_RESUMING };
inline const QStringList INTERRUPTIBLE_TASK_STATUSES { STATUS_WAITING, STATUS_DOWNLOADING,
    STATUS_PROCESSING, STATUS_RESUMING };
inline const QStringList STARTABLE_TASK_STATUSES { STATUS_WAITING, STATUS_RESUMABLE };
inline const QStringList BAD_LINK_TASK_STATUSES { STATUS_FAILED, STATUS_UNSUPPORTED };
inline const QStringList VOLATILE_TASK_FIELDS { QStringLiteral("eta"), QStringLiteral("speed"),
    QStringLiteral("progress") };

inline constexpr int MIN_TASK_PERSIST_PROGRESS_STEP = 5;
inline const QString DEFAULT_KIND = QStringLiteral("未知");

// Changed task fields in arrival order; a later value for a key replaces the earlier one in place.
using TaskPatch = QList<QPair<QString, QString>>;
void merge_patch(TaskPatch &into, const TaskPatch &from);
QString patch_value(const TaskPatch &patch, const QString &key); // empty when absent
bool patch_has(const TaskPatch &patch, const QString &key);

// One link in the task table. The GUI thread is the only writer; a worker holding the
// record reads title, progress and filename while the GUI thread applies that worker's
// updates, so those three are read and written whole under the record's guard.
class DownloadTask
{
public:
    DownloadTask(qint64 task_id, const QString &url);
    DownloadTask(const DownloadTask &) = delete;
    DownloadTask &operator=(const DownloadTask &) = delete;

    qint64 task_id;
    QString url;
    QString src_url;
    QString kind = DEFAULT_KIND;
    bool supported_hint = true;
    QString status = STATUS_WAITING;
    QString speed;
    QString eta;
    QString error;
    qint64 duplicate_index = 1;
    // Which incarnation of the list the task belongs to (bumped when the list is cleared),
    // so late reports about a cleared task never reach a new task that reuses its id.
    quint64 list_generation = 0;

    QString title() const;
    QString progress() const;
    QString filename() const;
    void set_title(const QString &value);
    void set_progress(const QString &value);
    void set_filename(const QString &value);

    // Text of a field by its name (all thirteen); empty for an unknown name.
    QString field_text(const QString &key) const;
    // Writes a text field by name; false when the key names no text field or nothing changed.
    bool set_field(const QString &key, const QString &value);

    Json to_dict() const;
    Json to_persist_dict(bool include_volatile = true) const;
    // nullptr when "task_id" holds something that is neither a number nor a whole-number text.
    static std::shared_ptr<DownloadTask> from_dict(const Json &map);

    // "待恢复" with emptied speed and remaining time; an untouched progress shows "待恢复" too.
    void mark_resumable();

private:
    mutable std::mutex guard_;
    QString title_;
    QString progress_ = QStringLiteral("0%");
    QString filename_;
};

using TaskPtr = std::shared_ptr<DownloadTask>;

// Coarse progress text of the persisted form (steps of 5 percent, never 100 unless finished).
QString coarse_progress(const QString &progress, const QString &status);

QString json_to_qstring(const Json &value); // the value as text; strings unchanged
Json qstring_to_json(const QString &text);
bool json_is_empty(const Json &value); // null, "", 0, false, [] or {}
bool json_truth(const Json &value);
// Whole number from a number (truncated), a bool, or a text holding a whole number.
std::optional<qint64> json_to_whole(const Json &value);

#pragma once

#include "settings/json_value.h"
#include "tasks/failure_reason.h"
#include "tasks/task_media.h"
#include "tasks/task_naming.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>

namespace zorvell {

// Task ids stay exact in every JSON reader (doubles hold whole numbers up to 2^53).
inline constexpr qint64 MAX_TASK_ID = qint64(1) << 53;

// Where a task stands. Texts belong to the files and the display only: status_text() and
// status_from_text() convert at that boundary.
enum class TaskStatus : quint8 {
    Waiting,
    Downloading,
    Processing,
    Done,
    Failed,
    Cancelled,
    Unsupported,
    TooLong,
    Resumable,
    Resuming,
    Unknown, // a text no version of the program writes (a hand-edited file)
};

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

const QString &status_text(TaskStatus status); // empty for Unknown
TaskStatus status_from_text(const QString &text); // Unknown for any other text

// A set of statuses, usable in constant expressions.
class StatusSet
{
public:
    constexpr StatusSet(std::initializer_list<TaskStatus> statuses)
    {
        for (TaskStatus s : statuses)
            bits_ |= bit(s);
    }
    constexpr bool contains(TaskStatus s) const { return (bits_ & bit(s)) != 0; }

private:
    static constexpr quint32 bit(TaskStatus s) { return quint32(1) << quint32(s); }
    quint32 bits_ = 0;
};

inline constexpr StatusSet TERMINAL_TASK_STATUSES { TaskStatus::Done, TaskStatus::Failed,
    TaskStatus::Cancelled, TaskStatus::Unsupported, TaskStatus::TooLong };
inline constexpr StatusSet UNFINISHED_TASK_STATUSES { TaskStatus::Waiting, TaskStatus::Downloading,
    TaskStatus::Processing, TaskStatus::Resumable, TaskStatus::Resuming };
inline constexpr StatusSet ACTIVE_TASK_STATUSES { TaskStatus::Downloading, TaskStatus::Processing,
    TaskStatus::Resuming };
inline constexpr StatusSet INTERRUPTIBLE_TASK_STATUSES { TaskStatus::Waiting,
    TaskStatus::Downloading, TaskStatus::Processing, TaskStatus::Resuming };
inline constexpr StatusSet STARTABLE_TASK_STATUSES { TaskStatus::Waiting, TaskStatus::Resumable };
inline constexpr StatusSet BAD_LINK_TASK_STATUSES { TaskStatus::Failed, TaskStatus::Unsupported };
// Ended without a file: "重试" puts such a task back to "等待中".
inline constexpr StatusSet RETRYABLE_TASK_STATUSES { TaskStatus::Failed, TaskStatus::Cancelled,
    TaskStatus::Unsupported, TaskStatus::TooLong };

// The fields of a task record, in the order of the files: the thirteen every entry has, then
// those written only when they hold something.
enum class TaskField : quint8 {
    TaskId,
    Url,
    SrcUrl,
    Kind,
    SupportedHint,
    Title,
    Status,
    Progress,
    Speed,
    Eta,
    Filename,
    Error,
    DuplicateIndex,
    Name,
    Folder,
    Quality,
    Height, // the finished file's MediaFacts
    Width,
    VideoCodec,
    AudioCodec,
    Container,
};

// How a field's value is written in the files.
enum class FieldForm : quint8 {
    Number,
    Truth,
    Text,
};

struct TaskFieldInfo
{
    TaskField field;
    const char *key; // the key in the files
    bool is_volatile; // display texts of a running transfer: their change asks for no full save
    bool in_coarse_form; // kept by the coarse form of the task list (progress there is stepped)
    FieldForm form;
    bool only_when_set = false; // absent from the files while empty, so older files read alike
};

inline constexpr TaskFieldInfo TASK_FIELDS[] = {
    { TaskField::TaskId, "task_id", false, true, FieldForm::Number },
    { TaskField::Url, "url", false, true, FieldForm::Text },
    { TaskField::SrcUrl, "src_url", false, true, FieldForm::Text },
    { TaskField::Kind, "kind", false, true, FieldForm::Text },
    { TaskField::SupportedHint, "supported_hint", false, true, FieldForm::Truth },
    { TaskField::Title, "title", false, true, FieldForm::Text },
    { TaskField::Status, "status", false, true, FieldForm::Text },
    { TaskField::Progress, "progress", true, true, FieldForm::Text },
    { TaskField::Speed, "speed", true, false, FieldForm::Text },
    { TaskField::Eta, "eta", true, false, FieldForm::Text },
    { TaskField::Filename, "filename", false, true, FieldForm::Text },
    { TaskField::Error, "error", false, true, FieldForm::Text },
    { TaskField::DuplicateIndex, "duplicate_index", false, true, FieldForm::Number },
    { TaskField::Name, "name", false, true, FieldForm::Text, true },
    { TaskField::Folder, "folder", false, true, FieldForm::Text, true },
    { TaskField::Quality, "quality", false, true, FieldForm::Text, true }, // QualityChoice
    { TaskField::Height, "height", false, true, FieldForm::Number, true },
    { TaskField::Width, "width", false, true, FieldForm::Number, true },
    { TaskField::VideoCodec, "video_codec", false, true, FieldForm::Text, true },
    { TaskField::AudioCodec, "audio_codec", false, true, FieldForm::Text, true },
    { TaskField::Container, "container", false, true, FieldForm::Text, true },
};
inline constexpr size_t TASK_FIELD_COUNT = std::size(TASK_FIELDS);

// The table lists the fields in their enum order, so a field indexes it.
consteval bool task_fields_in_enum_order()
{
    for (size_t i = 0; i < std::size(TASK_FIELDS); ++i)
        if (TASK_FIELDS[i].field != TaskField(i))
            return false;
    return true;
}
static_assert(task_fields_in_enum_order());

const TaskFieldInfo &task_field_info(TaskField field);

inline constexpr int MIN_TASK_PERSIST_PROGRESS_STEP = 5;
inline const QString DEFAULT_KIND = QStringLiteral("未知");

// What a worker tells about its task: the fields it changes, each absent or its new value. The
// status travels as a TaskStatus with the failure class beside it; the texts are those shown.
struct TaskReport
{
    std::optional<TaskStatus> status {};
    FailureKind failure = FailureKind::None; // goes with status; None: read from the text
    std::optional<QString> progress {};
    std::optional<QString> speed {};
    std::optional<QString> eta {};
    std::optional<QString> title {};
    std::optional<QString> filename {};
    std::optional<QString> error {};
    std::optional<double> duration {}; // seconds
    std::optional<MediaFacts> media {}; // what the finished file is

    // Every value the later report holds replaces this one's.
    void merge(const TaskReport &later);
    bool operator==(const TaskReport &) const = default;

    static TaskReport started();
    static TaskReport progressed(
        const QString &progress, const QString &speed, const QString &eta, const QString &filename);
    // A transfer ended; merging or converting may follow.
    static TaskReport transfer_finished(const QString &filename);
    static TaskReport named(const QString &title, const std::optional<QString> &filename = {},
        std::optional<double> duration = {});
    static TaskReport too_long(const QString &error);
    static TaskReport done();
    static TaskReport cancelled();
    // The site asked to slow down: the task waits for it again, with its retries untouched.
    static TaskReport waiting_for_site();
    // The class comes from where the failure is known; the text is what the row shows.
    static TaskReport failed(FailureKind failure, const QString &error);
};

// A task's title, progress and file name held in one text: the three cost one allocation, and a
// copy of them (the task-list writer keeps one of every task) costs one reference. A text given
// alone (a new task has only its "0%") is shared, not copied.
class TaskTexts
{
public:
    explicit TaskTexts(const QString &progress = {}) { set({}, progress, {}); }

    QStringView title() const { return QStringView(packed_).first(title_size_); }
    QStringView progress() const
    {
        return QStringView(packed_).sliced(title_size_, progress_size_);
    }
    QStringView filename() const
    {
        return QStringView(packed_).sliced(title_size_ + progress_size_);
    }
    // The part as a QString, shared when it is the whole text.
    QString text(QStringView part) const
    {
        return part.size() == packed_.size() ? packed_ : part.toString();
    }

    void set(const QString &title, const QString &progress, const QString &filename);
    // One of TaskField::Title, Progress or Filename; false when it already held the value.
    bool set(TaskField field, const QString &value);

private:
    // A new text of the three parts (views into packed_ allowed).
    void pack(QStringView title, QStringView progress, QStringView filename);

    QString packed_;
    quint32 title_size_ = 0;
    quint32 progress_size_ = 0;
};

// One link in the task table. The GUI thread alone reads and writes it; a worker takes a copy
// of what it needs when the task is queued.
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
    TaskStatus status = TaskStatus::Waiting;
    FailureKind failure = FailureKind::None; // why it ended badly; set with the status
    QString speed;
    QString eta;
    QString error;
    qint64 duplicate_index = 1;
    TaskNaming naming; // never changes after the task is made
    MediaFacts media; // what the finished file is; empty until it is known
    // For the results export; neither is kept in the files (finished tasks are not restored).
    std::optional<double> duration; // seconds, as the engine reported them
    qint64 finished_at_ms = 0; // when it became "已完成", since the epoch; 0: not in this run
    // Which incarnation of the list the task belongs to (bumped when the list is cleared),
    // so late reports about a cleared task never reach a new task that reuses its id.
    quint64 list_generation = 0;

    QString title() const { return texts_.text(texts_.title()); }
    // What the table shows as the title: the engine's title, or the chosen name until then.
    QString shown_title() const;
    QString progress() const { return texts_.text(texts_.progress()); }
    QString filename() const { return texts_.text(texts_.filename()); }
    const TaskTexts &texts() const { return texts_; }
    // Each false when the field already held the value.
    bool set_title(const QString &value) { return texts_.set(TaskField::Title, value); }
    bool set_progress(const QString &value) { return texts_.set(TaskField::Progress, value); }
    bool set_filename(const QString &value) { return texts_.set(TaskField::Filename, value); }
    void set_texts(const QString &title, const QString &progress, const QString &filename)
    {
        texts_.set(title, progress, filename);
    }

    // A text field's text; a number field's number as text, empty when it is 0 and written
    // only when set.
    QString field_text(TaskField field) const;
    qint64 field_number(TaskField field) const; // 0 for a field that holds no number

    // What applying a report changed.
    struct Changes
    {
        bool any = false;
        bool volatile_field = false; // a display text of the running transfer
        bool lasting_field = false; // any other field
    };
    Changes apply(const TaskReport &report);

    Json to_dict() const;
    Json to_persist_dict(bool include_volatile = true) const;
    // nullptr when "task_id" holds something that is neither a number nor a whole-number text.
    static std::shared_ptr<DownloadTask> from_dict(const Json &map);

    // "待恢复" with emptied speed and remaining time; an untouched progress shows "待恢复" too.
    void mark_resumable();

private:
    TaskTexts texts_ { QStringLiteral("0%") };
};

using TaskPtr = std::shared_ptr<DownloadTask>;

// The note of a task that ended "已完成" on a file of an earlier download, kept as its error
// text so that the task list file carries it.
inline const QString DOWNLOADED_BEFORE = QStringLiteral("此前已下载");

// The reason column's text: why the task ended badly, or that a finished task found its file
// from an earlier download.
QString task_reason(TaskStatus status, FailureKind failure, const QString &error);

// Coarse progress text of the persisted form (steps of 5 percent, never 100 unless finished).
QString coarse_progress(QStringView progress, TaskStatus status);

} // namespace zorvell

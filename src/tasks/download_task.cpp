/*
 * Keeps the state of one download, applies reports to it and converts it to and from JSON. The
 * TaskReport factories build partial reports, merge folds a later one into an earlier one, and
 * DownloadTask::apply writes the result into the task and returns which sort of field changed.
 * TaskTexts stores title, progress and file name in a single string. The TASK_FIELDS table drives
 * the saving in to_dict and to_persist_dict, while from_dict reads the keys by name and derives
 * the failure class anew.
 */
#include "tasks/download_task.h"

#include <QDateTime>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <limits>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

const QString TEXT_TRUE = QStringLiteral("true");
const QString TEXT_FALSE = QStringLiteral("false");

} // namespace

// The enum value is the index, so the texts must stand in the order of TaskStatus, and a new
// status needs its text at the same position.
const QString &status_text(TaskStatus status)
{
    static const QString texts[] = { STATUS_WAITING, STATUS_DOWNLOADING, STATUS_PROCESSING,
        STATUS_DONE, STATUS_FAILED, STATUS_CANCELLED, STATUS_UNSUPPORTED, STATUS_TOO_LONG,
        STATUS_RESUMABLE, STATUS_RESUMING, QString() };
    return texts[size_t(status)];
}

TaskStatus status_from_text(const QString &text)
{
    // Stops before Unknown, so a text that matches no status, an empty one included, comes back as
    // Unknown.
    for (quint8 s = 0; s < quint8(TaskStatus::Unknown); ++s)
        if (status_text(TaskStatus(s)) == text)
            return TaskStatus(s);
    return TaskStatus::Unknown;
}

const TaskFieldInfo &task_field_info(TaskField field)
{
    // The same rule as for the status texts: TASK_FIELDS has to be in the order of TaskField.
    return TASK_FIELDS[size_t(field)];
}

void TaskReport::merge(const TaskReport &later)
{
    // failure belongs to the status and travels with it, even when the later report names none:
    // started() after waiting_for_site() drops RateLimited. Without a later status, the later
    // failure is ignored.
    if (later.status) {
        status = later.status;
        failure = later.failure;
    }
    // An unset field leaves the earlier value, but one set to an empty string overwrites it. That
    // is how a report clears speed and eta.
    for (auto field : { &TaskReport::progress, &TaskReport::speed, &TaskReport::eta,
             &TaskReport::title, &TaskReport::filename, &TaskReport::error })
        if (later.*field)
            this->*field = later.*field;
    if (later.duration)
        duration = later.duration;
    if (later.media)
        media = later.media;
}

TaskReport TaskReport::started()
{
    return { .status = TaskStatus::Downloading, .progress = u"0%"_s };
}

TaskReport TaskReport::progressed(
    const QString &progress, const QString &speed, const QString &eta, const QString &filename)
{
    return { .status = TaskStatus::Downloading,
        .progress = progress,
        .speed = speed,
        .eta = eta,
        .filename = filename };
}

// Speed and eta are set to empty strings rather than left out, so that apply() clears them; left
// out, the last transfer values would stay.
TaskReport TaskReport::transfer_finished(const QString &filename)
{
    return { .status = TaskStatus::Processing,
        .progress = u"100%"_s,
        .speed = QString(),
        .eta = QString(),
        .filename = filename };
}

// Carries no status, so apply() leaves status and failure alone. A missing filename or duration
// likewise keeps what the task has.
TaskReport TaskReport::named(
    const QString &title, const std::optional<QString> &filename, std::optional<double> duration)
{
    return { .title = title, .filename = filename, .duration = duration };
}

TaskReport TaskReport::too_long(const QString &error)
{
    return { .status = TaskStatus::TooLong,
        .failure = FailureKind::TooLong,
        .progress = u"-"_s,
        .speed = QString(),
        .eta = QString(),
        .error = error };
}

TaskReport TaskReport::done()
{
    return { .status = TaskStatus::Done, .progress = u"100%"_s };
}

// Progress, speed and eta are left out, so the task keeps the values it had when it was cancelled.
TaskReport TaskReport::cancelled()
{
    return { .status = TaskStatus::Cancelled, .failure = FailureKind::Cancelled };
}

// Names a failure although the task only waits, so task_reason() has a reason to give meanwhile.
// Progress is left out and stays as it was.
TaskReport TaskReport::waiting_for_site()
{
    return { .status = TaskStatus::Waiting,
        .failure = FailureKind::RateLimited,
        .speed = QString(),
        .eta = QString() };
}

TaskReport TaskReport::failed(FailureKind failure, const QString &error)
{
    return { .status = TaskStatus::Failed, .failure = failure, .error = error };
}

DownloadTask::DownloadTask(qint64 id, const QString &link)
    : task_id(id)
    , url(link.trimmed())
{ }

// The parts lie end to end as title, progress, filename. Only the first two lengths are stored;
// the file name is whatever remains. "ab", "5%" and "c.mp4" make 9 characters with sizes 2 and 2,
// leaving the last 5.
void TaskTexts::set(const QString &title, const QString &progress, const QString &filename)
{
    const int given = int(!title.isEmpty()) + int(!progress.isEmpty()) + int(!filename.isEmpty());
    if (given > 1) {
        pack(title, progress, filename);
        return;
    }
    // At most one part has text here, so packed_ can share that string's data instead of copying
    // it. The sizes tell which part it is: both zero means the file name, or nothing at all.
    title_size_ = quint32(title.size());
    progress_size_ = quint32(progress.size());
    packed_ = !title.isEmpty() ? title : !progress.isEmpty() ? progress : filename;
}

// Replaces one part, keeps the other two and returns whether anything changed. field must be
// Title, Progress or Filename; the index below takes anything else for the file name.
bool TaskTexts::set(TaskField field, const QString &value)
{
    QStringView parts[] = { title(), progress(), filename() };
    QStringView &part = parts[field == TaskField::Title ? 0 : field == TaskField::Progress ? 1 : 2];
    if (part == value)
        return false;
    part = value;
    // The total equals the new value's length only when the other two parts are empty, and then
    // the value can be shared as a single string.
    if (parts[0].size() + parts[1].size() + parts[2].size() == value.size())
        set(field == TaskField::Title ? value : QString(),
            field == TaskField::Progress ? value : QString(),
            field == TaskField::Filename ? value : QString());
    else
        pack(parts[0], parts[1], parts[2]); // the parts that stay are views into packed_
    return true;
}

void TaskTexts::pack(QStringView title, QStringView progress, QStringView filename)
{
    // Built in a new string because the parts may be views into packed_; writing there directly
    // would overwrite text still to be copied. packed_ is replaced only after the last copy.
    QString packed(title.size() + progress.size() + filename.size(), Qt::Uninitialized);
    QChar *out = packed.data();
    for (QStringView part : { title, progress, filename })
        out = std::copy(part.begin(), part.end(), out);
    title_size_ = quint32(title.size());
    progress_size_ = quint32(progress.size());
    packed_ = std::move(packed);
}

QString DownloadTask::field_text(TaskField field) const
{
    // There is no default label, so a compiler can warn about a field that was added without a
    // case.
    switch (field) {
    case TaskField::TaskId:
        return QString::number(task_id);
    case TaskField::Url:
        return url;
    case TaskField::SrcUrl:
        return src_url;
    case TaskField::Kind:
        return kind;
    case TaskField::SupportedHint:
        return supported_hint ? TEXT_TRUE : TEXT_FALSE;
    case TaskField::Title:
        return title();
    case TaskField::Status:
        return status_text(status);
    case TaskField::Progress:
        return progress();
    case TaskField::Speed:
        return speed;
    case TaskField::Eta:
        return eta;
    case TaskField::Filename:
        return filename();
    case TaskField::Error:
        return error;
    case TaskField::DuplicateIndex:
        return QString::number(duplicate_index);
    case TaskField::Name:
        return naming.name;
    case TaskField::Folder:
        return naming.folder;
    case TaskField::Quality:
        return naming.quality.key_text();
    // Zero stands for an unknown size and becomes an empty text, which lets to_dict() leave the
    // field out where the table marks it only_when_set.
    case TaskField::Height:
    case TaskField::Width: {
        const qint64 n = field_number(field);
        return n == 0 ? QString() : QString::number(n);
    }
    case TaskField::VideoCodec:
        return media.video_codec;
    case TaskField::AudioCodec:
        return media.audio_codec;
    case TaskField::Container:
        return media.container;
    }
    return {};
}

// to_dict() calls this for each field of the Number form, so a new one needs a case here or it is
// saved as 0.
qint64 DownloadTask::field_number(TaskField field) const
{
    switch (field) {
    case TaskField::TaskId:
        return task_id;
    case TaskField::DuplicateIndex:
        return duplicate_index;
    case TaskField::Height:
        return media.height;
    case TaskField::Width:
        return media.width;
    default:
        return 0;
    }
}

QString DownloadTask::shown_title() const
{
    return texts_.title().isEmpty() ? naming.name : title();
}

// Copies the fields the report sets and returns what really changed: a value equal to the present
// one is not counted. Changes separates volatile from lasting fields by the table's is_volatile
// mark, and any covers both.
DownloadTask::Changes DownloadTask::apply(const TaskReport &report)
{
    Changes changes;
    auto note = [&](TaskField field, bool changed) {
        if (!changed)
            return;
        changes.any = true;
        (task_field_info(field).is_volatile ? changes.volatile_field : changes.lasting_field)
            = true;
    };
    auto assign = [](QString &field, const QString &value) {
        if (field == value)
            return false;
        field = value;
        return true;
    };
    if (report.progress)
        note(TaskField::Progress, set_progress(*report.progress));
    if (report.speed)
        note(TaskField::Speed, assign(speed, *report.speed));
    if (report.eta)
        note(TaskField::Eta, assign(eta, *report.eta));
    if (report.title)
        note(TaskField::Title, set_title(*report.title));
    if (report.filename)
        note(TaskField::Filename, set_filename(*report.filename));
    if (report.error)
        note(TaskField::Error, assign(error, *report.error));
    // Stored without being noted, so a report that brings only a duration returns no change.
    if (report.duration)
        duration = report.duration;
    if (report.media && *report.media != media) {
        media = *report.media;
        changes.any = changes.lasting_field = true;
    }
    // The status comes last because failure_of() reads error, which has to be this report's text
    // by now.
    if (report.status) {
        // Only the step into Done sets the time; a repeated Done report keeps the first one.
        if (*report.status == TaskStatus::Done && status != TaskStatus::Done)
            finished_at_ms = QDateTime::currentMSecsSinceEpoch();
        // A report that names no class (none of the workers' does that) gets the one its
        // status and error text give.
        const FailureKind kind = report.failure != FailureKind::None
            ? report.failure
            : failure_of(*report.status, error);
        // Compared before the two assignments below, which would make the values equal. A new
        // failure class under the same status, such as Failed for another reason, also counts as a
        // status change.
        note(TaskField::Status, status != *report.status || failure != kind);
        status = *report.status;
        failure = kind;
    }
    return changes;
}

// Sets the fields directly instead of through apply(), so the caller gets no Changes. Progress
// already made, such as "35%", stays; only an empty or "0%" text gives way to the status text,
// which coarse_progress() later passes through unchanged.
void DownloadTask::mark_resumable()
{
    status = TaskStatus::Resumable;
    failure = FailureKind::None;
    speed.clear();
    eta.clear();
    if (texts_.progress().isEmpty() || texts_.progress() == u"0%")
        set_progress(STATUS_RESUMABLE);
}

Json DownloadTask::to_dict() const
{
    Json map;
    for (const TaskFieldInfo &info : TASK_FIELDS) {
        // Judged by the text form, so this also works for numbers: a height of 0 has an empty
        // text.
        if (info.only_when_set && field_text(info.field).isEmpty())
            continue;
        switch (info.form) {
        case FieldForm::Number:
            map[info.key] = field_number(info.field);
            break;
        case FieldForm::Truth:
            // The Truth form is tied to supported_hint whatever info.field says; a second field of
            // this form would need its own value here.
            map[info.key] = supported_hint;
            break;
        case FieldForm::Text:
            map[info.key] = utf8(field_text(info.field));
        }
    }
    return map;
}

// With include_volatile false, drops the fields the table keeps out of the coarse form and rounds
// progress down, so that small progress steps leave the saved form unchanged.
Json DownloadTask::to_persist_dict(bool include_volatile) const
{
    Json map = to_dict();
    if (include_volatile)
        return map;
    for (const TaskFieldInfo &info : TASK_FIELDS)
        if (!info.in_coarse_form)
            map.erase(info.key);
    // Written after the erasing loop, so progress is present whatever its mark in the table says.
    map["progress"] = utf8(coarse_progress(progress(), status));
    return map;
}

QString task_reason(TaskStatus status, FailureKind failure, const QString &error)
{
    // Without a failure class the error text is withheld, except for the note on a finished task
    // that its file had been downloaded before.
    if (failure == FailureKind::None)
        return status == TaskStatus::Done && error == DOWNLOADED_BEFORE ? error : QString();
    return failure_reason(failure, error);
}

// Rounds a running task's progress down to a whole step. With a step of 5, "37.4%" gives
// floor(7.48) = 7 and so "35%". An ended task keeps its text, or gets "100%" or "-" when it has
// none.
QString coarse_progress(QStringView progress, TaskStatus status)
{
    const QStringView p = progress.trimmed();
    if (TERMINAL_TASK_STATUSES.contains(status)) {
        if (!p.isEmpty())
            return p.toString();
        return status == TaskStatus::Done ? QStringLiteral("100%") : QStringLiteral("-");
    }
    if (p.isEmpty())
        return QStringLiteral("0%");
    if (p == u"0%" || p == STATUS_RESUMABLE)
        return p.toString();
    static const QRegularExpression number(
        QStringLiteral("(\\d+)(?:\\.(\\d+))?"), QRegularExpression::UseUnicodePropertiesOption);
    const auto match = number.match(p);
    // A text without a number cannot be rounded and is kept as it is, trimmed.
    if (!match.hasMatch())
        return p.toString();
    // Any script's decimal digits count; read them through their digit values.
    QString ascii;
    for (QChar c : match.capturedView(1))
        ascii.append(QChar(u'0' + c.digitValue()));
    if (match.capturedLength(2) > 0) {
        ascii.append(u'.');
        for (QChar c : match.capturedView(2))
            ascii.append(QChar(u'0' + c.digitValue()));
    }
    const double value = ascii.toDouble();
    const qint64 stepped = qint64(std::floor(value / MIN_TASK_PERSIST_PROGRESS_STEP))
        * MIN_TASK_PERSIST_PROGRESS_STEP;
    // The cap at 99 keeps an unfinished task from being saved as complete: with a step of 5,
    // "100%" during processing becomes "99%".
    return QString::number(std::clamp<qint64>(stepped, 0, 99)) + u'%';
}

// Null comes back only for a value that is no object or a task_id that is not a whole number.
// Other missing or empty entries fall back to defaults, so a record with fewer keys still loads.
std::shared_ptr<DownloadTask> DownloadTask::from_dict(const Json &map)
{
    if (!map.is_object())
        return nullptr;
    auto get = [&](const char *key) -> Json {
        auto it = map.find(key);
        return it == map.end() ? Json() : *it;
    };
    // A key that is absent and one whose value counts as empty are treated alike: both give the
    // fallback.
    auto text_or = [&](const char *key, const QString &fallback) {
        const Json v = get(key);
        return json_is_empty(v) ? fallback : json_to_qstring(v);
    };

    qint64 id = 0;
    // A missing id leaves 0, while one that is present but unreadable rejects the whole record.
    if (const Json v = get("task_id"); !json_is_empty(v)) {
        const auto whole = json_to_whole(v);
        if (!whole)
            return nullptr;
        id = *whole;
    }
    auto task = std::make_shared<DownloadTask>(id, text_or("url", {}));
    task->src_url = text_or("src_url", {}).trimmed();
    task->kind = text_or("kind", DEFAULT_KIND);
    // Two cases differ here: no status text means waiting, a text that matches none gives Unknown.
    task->status = status_from_text(text_or("status", STATUS_WAITING));
    task->set_texts(
        text_or("title", {}), text_or("progress", QStringLiteral("0%")), text_or("filename", {}));
    task->speed = text_or("speed", {});
    task->eta = text_or("eta", {});
    task->error = text_or("error", {});
    task->naming = { text_or("name", {}), text_or("folder", {}),
        QualityChoice::from_key_text(text_or("quality", {})) };
    task->media
        = { picture_side(json_to_whole(get("height"))), picture_side(json_to_whole(get("width"))),
              text_or("video_codec", {}), text_or("audio_codec", {}), text_or("container", {}) };
    // The class is not read from the map but worked out from status and error, so both must be
    // filled in before this line.
    task->failure = failure_of(task->status, task->error);
    // Without the key, the member keeps the value the constructor gave it.
    if (map.contains("supported_hint"))
        task->supported_hint = json_truth(get("supported_hint"));
    const Json dup = get("duplicate_index");
    const auto index = json_is_empty(dup) ? std::nullopt : json_to_whole(dup);
    // The index starts at 1: a missing, unreadable, zero or negative value becomes 1, while 3
    // stays 3.
    task->duplicate_index = std::max<qint64>(1, index.value_or(1));
    return task;
}

} // namespace zorvell

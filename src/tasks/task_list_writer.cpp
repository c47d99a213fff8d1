#include "tasks/task_list_writer.h"

#include "tasks/app_constants.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

namespace zorvell {

qint64 PersistedTask::number(TaskField field) const
{
    switch (field) {
    case TaskField::TaskId:
        return task_id;
    case TaskField::DuplicateIndex:
        return duplicate_index;
    case TaskField::Height:
        return rare_ ? rare_->media.height : 0;
    case TaskField::Width:
        return rare_ ? rare_->media.width : 0;
    default:
        return 0;
    }
}

QStringView PersistedTask::text(TaskField field) const
{
    switch (field) {
    case TaskField::Url:
        return url_;
    case TaskField::SrcUrl:
        return src_url_;
    case TaskField::Kind:
        return kind_;
    case TaskField::Title:
        return task_texts_.title();
    case TaskField::Progress:
        return task_texts_.progress();
    case TaskField::Filename:
        return task_texts_.filename();
    case TaskField::Speed:
        return rare_ ? QStringView(rare_->speed) : QStringView();
    case TaskField::Eta:
        return rare_ ? QStringView(rare_->eta) : QStringView();
    case TaskField::Error:
        return rare_ ? QStringView(rare_->error) : QStringView();
    case TaskField::Name:
        return rare_ ? QStringView(rare_->naming.name) : QStringView();
    case TaskField::Folder:
        return rare_ ? QStringView(rare_->naming.folder) : QStringView();
    case TaskField::Quality:
        return rare_ ? QStringView(rare_->quality) : QStringView();
    case TaskField::VideoCodec:
        return rare_ ? QStringView(rare_->media.video_codec) : QStringView();
    case TaskField::AudioCodec:
        return rare_ ? QStringView(rare_->media.audio_codec) : QStringView();
    case TaskField::Container:
        return rare_ ? QStringView(rare_->media.container) : QStringView();
    case TaskField::TaskId:
    case TaskField::Height:
    case TaskField::Width:
    case TaskField::SupportedHint:
    case TaskField::Status:
    case TaskField::DuplicateIndex:
        break;
    }
    return {};
}

void PersistedTask::set_texts(const DownloadTask &task)
{
    url_ = task.url;
    src_url_ = task.src_url;
    kind_ = task.kind;
    task_texts_ = task.texts();
    if (task.speed.isEmpty() && task.eta.isEmpty() && task.error.isEmpty() && task.naming.empty()
        && task.media.empty())
        rare_.reset();
    else
        rare_ = std::make_shared<const RareTexts>(RareTexts { task.speed, task.eta, task.error,
            task.naming, task.naming.quality.key_text(), task.media });
}

PersistedTask persisted_task(const DownloadTask &task)
{
    PersistedTask p;
    p.task_id = task.task_id;
    p.duplicate_index = task.duplicate_index;
    p.supported_hint = task.supported_hint;
    p.status = task.status;
    p.set_texts(task);
    return p;
}

namespace {

// Builds the text in a buffer written through a raw pointer (several times faster than appending
// character by character). With a sink, the buffer is a fixed chunk that is handed to the sink
// whenever it fills, so even a file of 100,000 tasks needs no buffer of its own size.
class Output
{
public:
    static constexpr qsizetype CHUNK = 256 << 10;

    explicit Output(QIODevice *sink, qsizetype expected = CHUNK)
        : sink_(sink)
    {
        buffer_.resize(sink ? CHUNK : std::max<qsizetype>(expected, 256));
        data_ = buffer_.data();
    }

    void reserve_more(qsizetype extra)
    {
        if (length_ + extra <= buffer_.size())
            return;
        if (sink_) {
            flush();
            if (extra <= buffer_.size())
                return;
        }
        buffer_.resize(std::max(buffer_.size() * 2, length_ + extra));
        data_ = buffer_.data();
    }
    // Hands a full enough chunk to the sink.
    void pass_on()
    {
        if (sink_ && length_ >= CHUNK / 2)
            flush();
    }
    bool ok() const { return ok_; }
    // False when the sink refused bytes.
    bool finish()
    {
        if (sink_)
            flush();
        return ok_;
    }
    void raw(const char *text, qsizetype size)
    {
        reserve_more(size);
        std::memcpy(data_ + length_, text, size_t(size));
        length_ += size;
    }
    void raw(const char *text) { raw(text, qsizetype(std::strlen(text))); }
    void number(qint64 value)
    {
        reserve_more(24);
        const auto result = std::to_chars(data_ + length_, data_ + length_ + 24, value);
        length_ = result.ptr - data_;
    }

    // A JSON string as nlohmann's dump writes it without ensure_ascii: quote, backslash and
    // control characters escaped, everything else as UTF-8. A lone surrogate becomes "?",
    // as QString::toUtf8() turns it before the Json sees it.
    void string(QStringView text)
    {
        const qsizetype n = text.size();
        reserve_more(n * 6 + 2); // \u00XX is the longest form of one unit
        char *out = data_ + length_;
        *out++ = '"';
        const char16_t *units = reinterpret_cast<const char16_t *>(text.utf16());
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = units[i];
            if (c < 0x80) {
                switch (c) {
                case u'"':
                    *out++ = '\\';
                    *out++ = '"';
                    break;
                case u'\\':
                    *out++ = '\\';
                    *out++ = '\\';
                    break;
                case u'\b':
                    *out++ = '\\';
                    *out++ = 'b';
                    break;
                case u'\f':
                    *out++ = '\\';
                    *out++ = 'f';
                    break;
                case u'\n':
                    *out++ = '\\';
                    *out++ = 'n';
                    break;
                case u'\r':
                    *out++ = '\\';
                    *out++ = 'r';
                    break;
                case u'\t':
                    *out++ = '\\';
                    *out++ = 't';
                    break;
                default:
                    if (c < 0x20) {
                        static const char hex[] = "0123456789abcdef";
                        std::memcpy(out, "\\u00", 4);
                        out[4] = hex[c >> 4];
                        out[5] = hex[c & 0xf];
                        out += 6;
                    } else {
                        *out++ = char(c);
                    }
                }
            } else if (c < 0x800) {
                *out++ = char(0xc0 | (c >> 6));
                *out++ = char(0x80 | (c & 0x3f));
            } else if (c >= 0xd800 && c <= 0xdfff) {
                if (c <= 0xdbff && i + 1 < n && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
                    const char32_t cp = 0x10000 + ((char32_t(c) - 0xd800) << 10)
                        + (char32_t(units[i + 1]) - 0xdc00);
                    ++i;
                    *out++ = char(0xf0 | (cp >> 18));
                    *out++ = char(0x80 | ((cp >> 12) & 0x3f));
                    *out++ = char(0x80 | ((cp >> 6) & 0x3f));
                    *out++ = char(0x80 | (cp & 0x3f));
                } else {
                    *out++ = '?';
                }
            } else {
                *out++ = char(0xe0 | (c >> 12));
                *out++ = char(0x80 | ((c >> 6) & 0x3f));
                *out++ = char(0x80 | (c & 0x3f));
            }
        }
        *out++ = '"';
        length_ = out - data_;
    }

    QByteArray take()
    {
        buffer_.truncate(length_);
        return std::move(buffer_);
    }

private:
    void flush()
    {
        if (ok_ && length_ > 0 && sink_->write(data_, length_) != length_)
            ok_ = false;
        length_ = 0;
    }

    QIODevice *sink_;
    bool ok_ = true;
    QByteArray buffer_;
    char *data_ = nullptr;
    qsizetype length_ = 0;
};

// The JSON text of each field's key on its own line, as the dump indents it.
struct KeyLines
{
    KeyLines()
    {
        const QByteArray nl = native_line_ending();
        for (const TaskFieldInfo &info : TASK_FIELDS)
            lines[size_t(info.field)] = nl + "      \"" + info.key + "\": ";
    }
    std::array<QByteArray, TASK_FIELD_COUNT> lines;
};

// The task list file's text, in the form that state_json_text gives the same records. tasks is
// any range of PersistedTask in ascending id.
template <typename Tasks>
void serialise(qint64 next_task_id, bool full, const Tasks &tasks, Output &out)
{
    static const KeyLines keys;
    const char *nl = native_line_ending();
    const qsizetype nl_size = qsizetype(std::strlen(nl));

    auto line_start = [&](const char *indent_and_key) {
        out.raw(nl, nl_size);
        out.raw(indent_and_key);
    };

    out.raw("{");
    line_start("  \"version\": ");
    out.number(STATE_VERSION);
    out.raw(",");
    line_start("  \"next_task_id\": ");
    out.number(std::max<qint64>(1, next_task_id));
    out.raw(",");
    line_start("  \"tasks\": [");
    if (std::empty(tasks)) {
        out.raw("]");
    } else {
        bool first = true;
        for (const PersistedTask &t : tasks) {
            if (!first)
                out.raw(",");
            first = false;
            line_start("    {");
            bool first_field = true;
            for (const TaskFieldInfo &info : TASK_FIELDS) {
                const bool unset = info.form == FieldForm::Number ? t.number(info.field) == 0
                                                                  : t.text(info.field).isEmpty();
                if ((!full && !info.in_coarse_form) || (info.only_when_set && unset))
                    continue;
                if (!first_field)
                    out.raw(",");
                first_field = false;
                const QByteArray &key = keys.lines[size_t(info.field)];
                out.raw(key.constData(), key.size());
                switch (info.form) {
                case FieldForm::Number:
                    out.number(t.number(info.field));
                    break;
                case FieldForm::Truth:
                    out.raw(t.supported_hint ? "true" : "false");
                    break;
                case FieldForm::Text:
                    if (info.field == TaskField::Status)
                        out.string(status_text(t.status));
                    else if (info.field == TaskField::Progress && !full)
                        // May run off the GUI thread: matching a shared compiled
                        // QRegularExpression from several threads is safe.
                        out.string(coarse_progress(t.text(info.field), t.status));
                    else
                        out.string(t.text(info.field));
                }
            }
            line_start("    }");
            out.pass_on();
            if (!out.ok())
                return;
        }
        line_start("  ]");
    }
    line_start("}");
}

} // namespace

QByteArray task_list_bytes(const TaskListSnapshot &snapshot)
{
    // A task is about 400 to 500 bytes in the file.
    Output out(nullptr, qsizetype(snapshot.tasks.size()) * 512 + 128);
    serialise(snapshot.next_task_id, snapshot.full, snapshot.tasks, out);
    return out.take();
}

TaskListWriter::TaskListWriter(QString file_path, QObject *receiver, std::function<void()> failed)
    : path(std::move(file_path))
{
    thread_.start(
        receiver,
        [this](std::stop_token stop, const Job::Report &report) {
            run(stop, report);
            return true;
        },
        {},
        [failed = std::move(failed)](NoProgress) {
            if (failed)
                failed();
        });
}

TaskListWriter::~TaskListWriter()
{
    thread_.reset();
}

void TaskListWriter::hand_over(TaskListDelta delta)
{
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(delta));
    }
    wake_.notify_one();
}

bool TaskListWriter::wait_written(QString *error)
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return waiting_.empty() && !busy_; });
    if (!last_failed_)
        return true;
    // The caller reports this failure: it is not kept for take_errors() as well.
    last_failed_ = false;
    if (error)
        *error = errors_.back();
    errors_.pop_back();
    return false;
}

bool TaskListWriter::write_now(TaskListDelta delta, QString *error)
{
    hand_over(std::move(delta));
    return wait_written(error);
}

std::vector<QString> TaskListWriter::take_errors()
{
    std::lock_guard lock(mutex_);
    last_failed_ = false;
    return std::exchange(errors_, {});
}

bool TaskListWriter::write(qint64 next_task_id, bool full, QString *error)
{
    return write_state_file(
        path,
        [&](QIODevice &file) {
            Output out(&file);
            serialise(next_task_id, full, tasks_, out);
            return out.finish();
        },
        error);
}

void TaskListWriter::apply(TaskListDelta &delta)
{
    // The copy is changed in place: a second copy of 100,000 tasks would show in peak memory.
    if (delta.reset) {
        tasks_ = std::move(delta.tasks); // the whole book, ascending id
        return;
    }
    auto by_id = [](const PersistedTask &t, qint64 id) { return t.task_id < id; };
    if (!delta.removed.empty()) {
        std::sort(delta.removed.begin(), delta.removed.end());
        std::erase_if(tasks_, [&](const PersistedTask &t) {
            return std::binary_search(delta.removed.begin(), delta.removed.end(), t.task_id);
        });
    }
    std::sort(delta.tasks.begin(), delta.tasks.end(),
        [](const PersistedTask &a, const PersistedTask &b) { return a.task_id < b.task_id; });
    // Room for the new tasks in one step, with a little to spare: a vector that doubles holds
    // three times a long list's copy while it moves.
    if (!tasks_.empty()) {
        const auto first_new
            = std::upper_bound(delta.tasks.begin(), delta.tasks.end(), tasks_.back().task_id,
                [](qint64 id, const PersistedTask &t) { return id < t.task_id; });
        const size_t needed = tasks_.size() + size_t(delta.tasks.end() - first_new);
        if (needed > tasks_.capacity())
            tasks_.reserve(needed + needed / 8);
    }
    for (PersistedTask &task : delta.tasks) {
        // New tasks have the highest ids: they almost always go to the end.
        if (tasks_.empty() || tasks_.back().task_id < task.task_id) {
            tasks_.push_back(std::move(task));
            continue;
        }
        const auto at = std::lower_bound(tasks_.begin(), tasks_.end(), task.task_id, by_id);
        if (at != tasks_.end() && at->task_id == task.task_id)
            *at = std::move(task);
        else
            tasks_.insert(at, std::move(task));
    }
    delta.tasks = {}; // all moved into the copy: the room goes before the write, not after it
}

void TaskListWriter::run(std::stop_token stop, const Job::Report &failed)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!wake_.wait(lock, stop, [this] { return !waiting_.empty(); }))
            return; // stopping, with every hand-over written
        busy_ = true;
        std::vector<TaskListDelta> deltas = std::exchange(waiting_, {});
        lock.unlock();

        // Only the latest write request counts: it carries every change before it.
        const TaskListDelta *request = nullptr;
        for (TaskListDelta &delta : deltas) {
            apply(delta);
            if (delta.write)
                request = &delta;
        }
        QString failure;
        const bool ok = !request || write(request->next_task_id, request->full, &failure);
        deltas.clear(); // the old texts are let go here, off the GUI thread

        lock.lock();
        if (request) {
            last_failed_ = !ok;
            if (!ok) {
                if (errors_.size() >= MAX_KEPT_ERRORS)
                    errors_.erase(errors_.begin());
                errors_.push_back(failure);
            }
        }
        busy_ = false;
        idle_.notify_all();
        if (!ok) {
            lock.unlock();
            failed({});
            lock.lock();
        }
    }
}

} // namespace zorvell

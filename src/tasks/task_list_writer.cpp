#include "tasks/task_list_writer.h"

#include "tasks/state_file_write.h"

#include "tasks/app_constants.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>

#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

namespace zorvell {

PersistedTask persisted_task(const DownloadTask &task)
{
    PersistedTask p;
    p.task_id = task.task_id;
    p.url = task.url;
    p.src_url = task.src_url;
    p.kind = task.kind;
    p.supported_hint = task.supported_hint;
    p.title = task.title();
    p.status = task.status;
    p.progress = task.progress();
    p.speed = task.speed;
    p.eta = task.eta;
    p.filename = task.filename();
    p.error = task.error;
    p.duplicate_index = task.duplicate_index;
    return p;
}

namespace {

// Builds the text in a buffer written through a raw pointer (several times faster than appending
// character by character). With a sink, the buffer is a fixed chunk that is handed to the sink
// whenever it fills, so even a file of 100,000 tasks needs no buffer of its own size.
class Output
{
public:
    static constexpr qsizetype CHUNK = 1 << 20;

    // superseded, when given, tells whether a later snapshot has come in meanwhile: the output
    // then stops early and fails, as its file would be replaced anyway.
    explicit Output(
        QIODevice *sink, qsizetype expected = CHUNK, std::function<bool()> superseded = {})
        : sink_(sink)
        , superseded_(std::move(superseded))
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
    // False when the sink refused bytes or the output was superseded.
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
    void string(const QString &text)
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
        if (superseded_ && superseded_())
            ok_ = false;
        if (ok_ && length_ > 0 && sink_->write(data_, length_) != length_)
            ok_ = false;
        length_ = 0;
    }

    QIODevice *sink_;
    std::function<bool()> superseded_;
    bool ok_ = true;
    QByteArray buffer_;
    char *data_ = nullptr;
    qsizetype length_ = 0;
};

// The task list file's text, in the form that state_json_text gives the same records.
void serialise(const TaskListSnapshot &snapshot, Output &out)
{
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
    out.number(std::max<qint64>(1, snapshot.next_task_id));
    out.raw(",");
    line_start("  \"tasks\": [");
    if (snapshot.tasks.empty()) {
        out.raw("]");
    } else {
        bool first = true;
        for (const PersistedTask &t : snapshot.tasks) {
            if (!first)
                out.raw(",");
            first = false;
            line_start("    {");
            line_start("      \"task_id\": ");
            out.number(t.task_id);
            out.raw(",");
            line_start("      \"url\": ");
            out.string(t.url);
            out.raw(",");
            line_start("      \"src_url\": ");
            out.string(t.src_url);
            out.raw(",");
            line_start("      \"kind\": ");
            out.string(t.kind);
            out.raw(",");
            line_start("      \"supported_hint\": ");
            out.raw(t.supported_hint ? "true," : "false,");
            line_start("      \"title\": ");
            out.string(t.title);
            out.raw(",");
            line_start("      \"status\": ");
            out.string(status_text(t.status));
            out.raw(",");
            line_start("      \"progress\": ");
            // coarse_progress may run here, off the GUI thread: matching a shared compiled
            // QRegularExpression from several threads is safe.
            out.string(snapshot.full ? t.progress : coarse_progress(t.progress, t.status));
            out.raw(",");
            if (snapshot.full) {
                line_start("      \"speed\": ");
                out.string(t.speed);
                out.raw(",");
                line_start("      \"eta\": ");
                out.string(t.eta);
                out.raw(",");
            }
            line_start("      \"filename\": ");
            out.string(t.filename);
            out.raw(",");
            line_start("      \"error\": ");
            out.string(t.error);
            out.raw(",");
            line_start("      \"duplicate_index\": ");
            out.number(t.duplicate_index);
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
    serialise(snapshot, out);
    return out.take();
}

TaskListWriter::TaskListWriter(QString file_path)
    : path(std::move(file_path))
    , thread_([this] { run(); })
{ }

TaskListWriter::~TaskListWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.reset();
    }
    wake_.notify_all();
    thread_.join();
}

void TaskListWriter::prepare(size_t count)
{
    {
        std::lock_guard lock(mutex_);
        prepare_count_ = count;
    }
    wake_.notify_one();
}

std::optional<TaskListSnapshot> TaskListWriter::storage_for_later()
{
    std::lock_guard lock(mutex_);
    if (waiting_ || busy_)
        return std::nullopt;
    TaskListSnapshot snapshot;
    snapshot.tasks = std::move(storage_);
    storage_ = {};
    return snapshot;
}

TaskListSnapshot TaskListWriter::storage_for_now()
{
    std::unique_lock lock(mutex_);
    latest_sequence_ = ++last_sequence_; // a write in progress now gives up
    if (waiting_) {
        keep_storage(std::move(waiting_->tasks));
        waiting_.reset();
    }
    idle_.wait(lock, [this] { return !busy_; });
    TaskListSnapshot snapshot;
    snapshot.tasks = std::move(storage_);
    storage_ = {};
    return snapshot;
}

void TaskListWriter::keep_storage(std::vector<PersistedTask> &&storage)
{
    if (storage.capacity() >= storage_.capacity())
        storage_ = std::move(storage);
}

void TaskListWriter::write_later(TaskListSnapshot snapshot)
{
    {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(snapshot);
        waiting_sequence_ = ++last_sequence_;
        latest_sequence_ = last_sequence_;
    }
    wake_.notify_one();
}

bool TaskListWriter::write_now(TaskListSnapshot snapshot, QString *error)
{
    quint64 sequence = 0;
    {
        std::lock_guard lock(mutex_);
        sequence = ++last_sequence_;
        latest_sequence_ = sequence;
    }
    const bool ok = write(snapshot, sequence, error);
    std::lock_guard lock(mutex_);
    keep_storage(std::move(snapshot.tasks));
    return ok;
}

void TaskListWriter::wait_idle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !waiting_ && !busy_ && prepare_count_ == 0; });
}

std::vector<QString> TaskListWriter::take_errors()
{
    std::lock_guard lock(mutex_);
    return std::exchange(errors_, {});
}

bool TaskListWriter::write(const TaskListSnapshot &snapshot, quint64 sequence, QString *error)
{
    std::lock_guard file_lock(file_mutex_);
    if (sequence < written_sequence_)
        return true; // a later snapshot is on disk already
    written_sequence_ = sequence;
    // Written straight into the temporary file, which then replaces the file in one step. A
    // write that a later snapshot overtakes gives up before the replace, so that the later one
    // need not wait for it.
    auto superseded = [this, sequence] { return latest_sequence_.load() > sequence; };
    QString failure;
    const bool ok = write_state_file(
        path,
        [&](QIODevice &file) {
            Output out(&file, Output::CHUNK, superseded);
            serialise(snapshot, out);
            return out.finish();
        },
        &failure);
    if (ok || superseded())
        return true; // an overtaken write is no failure: the later one carries its changes
    if (error)
        *error = failure;
    return false;
}

void TaskListWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(
            lock, [this] { return stopping_ || waiting_.has_value() || prepare_count_ > 0; });
        if (stopping_)
            return;
        busy_ = true;
        if (waiting_) {
            TaskListSnapshot snapshot = std::move(*waiting_);
            waiting_.reset();
            const quint64 sequence = waiting_sequence_;
            lock.unlock();
            QString failure;
            const bool ok = write(snapshot, sequence, &failure);
            lock.lock();
            if (!ok && errors_.size() < MAX_KEPT_ERRORS)
                errors_.push_back(failure);
            keep_storage(std::move(snapshot.tasks));
        } else {
            // Touch the storage here, so the first snapshot finds its pages in place.
            const size_t count = std::exchange(prepare_count_, 0);
            std::vector<PersistedTask> storage = std::move(storage_);
            storage_ = {};
            lock.unlock();
            if (storage.size() < count)
                storage.resize(count);
            lock.lock();
            keep_storage(std::move(storage));
        }
        busy_ = false;
        idle_.notify_all();
    }
}

} // namespace zorvell

#include "tasks/task_list_writer.h"

#include "tasks/app_constants.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"

#include <charconv>
#include <cstring>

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

// Appends into a buffer that grows by doubling; the bytes are written through a raw pointer,
// which is several times faster than appending character by character.
class Output
{
public:
    explicit Output(qsizetype expected)
    {
        buffer_.resize(std::max<qsizetype>(expected, 256));
        data_ = buffer_.data();
    }

    void reserve_more(qsizetype extra)
    {
        if (length_ + extra <= buffer_.size())
            return;
        buffer_.resize(std::max(buffer_.size() * 2, length_ + extra));
        data_ = buffer_.data();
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
    QByteArray buffer_;
    char *data_ = nullptr;
    qsizetype length_ = 0;
};

} // namespace

QByteArray task_list_bytes(const TaskListSnapshot &snapshot)
{
    const char *nl = native_line_ending();
    const qsizetype nl_size = qsizetype(std::strlen(nl));
    // A task is about 400 bytes on disk; starting near that avoids most regrowth.
    Output out(qsizetype(snapshot.tasks.size()) * 448 + 128);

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
            out.string(t.status);
            out.raw(",");
            line_start("      \"progress\": ");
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
        }
        line_start("  ]");
    }
    line_start("}");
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

void TaskListWriter::write_later(TaskListSnapshot snapshot)
{
    {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(snapshot);
        waiting_sequence_ = ++last_sequence_;
    }
    wake_.notify_one();
}

bool TaskListWriter::write_now(const TaskListSnapshot &snapshot)
{
    quint64 sequence = 0;
    {
        std::lock_guard lock(mutex_);
        waiting_.reset(); // older than this one: never needs writing
        sequence = ++last_sequence_;
    }
    idle_.notify_all();
    return write(snapshot, sequence);
}

void TaskListWriter::wait_idle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !waiting_ && !busy_; });
}

bool TaskListWriter::write(const TaskListSnapshot &snapshot, quint64 sequence)
{
    const QByteArray text = task_list_bytes(snapshot);
    std::lock_guard file_lock(file_mutex_);
    if (sequence < written_sequence_)
        return true; // a later snapshot is on disk already
    const bool ok = TaskStateManager(path).save_text(text);
    written_sequence_ = sequence;
    return ok;
}

void TaskListWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
        if (stopping_)
            return;
        TaskListSnapshot snapshot = std::move(*waiting_);
        waiting_.reset();
        const quint64 sequence = waiting_sequence_;
        busy_ = true;
        lock.unlock();
        write(snapshot, sequence);
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

#include "tasks/task_list_reader.h"
#include "tasks/text_util.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace zorvell {

namespace {

// Far above any real file, as for the task list store.
constexpr qint64 MAX_TASK_FILE_BYTES = qint64(1) << 30;

// A key of a task map, looked up in the record's field table.
std::optional<TaskField> field_of_key(const std::string &key)
{
    for (const TaskFieldInfo &info : TASK_FIELDS)
        if (info.key == key)
            return info.field;
    return std::nullopt;
}

// One value of a task map, in the few shapes that the fast path converts itself.
struct Field
{
    enum Type { Absent, Null, Bool, Int, String } type = Absent;
    bool flag = false;
    qint64 number = 0;
    QString text;
};

// The values of one task map, by field.
struct TaskFields
{
    std::array<Field, std::size(TASK_FIELDS)> values;
    Field &operator[](TaskField field) { return values[size_t(field)]; }
    const Field &operator[](TaskField field) const { return values[size_t(field)]; }
};

// "Empty" as from_dict reads it: null, "", 0, false (lists and maps never reach here).
bool is_empty(const Field &f)
{
    switch (f.type) {
    case Field::Absent:
    case Field::Null:
        return true;
    case Field::Bool:
        return !f.flag;
    case Field::Int:
        return f.number == 0;
    case Field::String:
        return f.text.isEmpty();
    }
    return true;
}

// The value as text, as json_to_qstring gives it.
QString as_text(const Field &f)
{
    switch (f.type) {
    case Field::String:
        return f.text;
    case Field::Int:
        return QString::number(f.number);
    case Field::Bool:
        return f.flag ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return {};
    }
}

// The value as a whole number, as json_to_whole gives it.
std::optional<qint64> as_whole(const Field &f)
{
    switch (f.type) {
    case Field::Bool:
        return f.flag ? 1 : 0;
    case Field::Int:
        return f.number;
    case Field::String: {
        bool ok = false;
        const qint64 n = f.text.trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// DownloadTask::from_dict for a map whose values all have one of the simple shapes.
TaskPtr rebuild(const TaskFields &f)
{
    auto text_or = [&](TaskField k, const QString &fallback) {
        return is_empty(f[k]) ? fallback : as_text(f[k]);
    };
    qint64 id = 0;
    if (!is_empty(f[TaskField::TaskId])) {
        const auto whole = as_whole(f[TaskField::TaskId]);
        if (!whole)
            return nullptr;
        id = *whole;
    }
    auto task = std::make_shared<DownloadTask>(id, text_or(TaskField::Url, {}));
    task->src_url = text_or(TaskField::SrcUrl, {}).trimmed();
    task->kind = text_or(TaskField::Kind, DEFAULT_KIND);
    task->status = status_from_text(text_or(TaskField::Status, STATUS_WAITING));
    task->set_texts(text_or(TaskField::Title, {}),
        text_or(TaskField::Progress, QStringLiteral("0%")), text_or(TaskField::Filename, {}));
    task->speed = text_or(TaskField::Speed, {});
    task->eta = text_or(TaskField::Eta, {});
    task->error = text_or(TaskField::Error, {});
    task->naming = { text_or(TaskField::Name, {}), text_or(TaskField::Folder, {}),
        QualityChoice::from_key_text(text_or(TaskField::Quality, {})) };
    task->media = { picture_side(as_whole(f[TaskField::Height])),
        picture_side(as_whole(f[TaskField::Width])), text_or(TaskField::VideoCodec, {}),
        text_or(TaskField::AudioCodec, {}), text_or(TaskField::Container, {}) };
    task->failure = failure_of(task->status, task->error);
    if (f[TaskField::SupportedHint].type != Field::Absent)
        task->supported_hint = !is_empty(f[TaskField::SupportedHint]);
    const auto index = is_empty(f[TaskField::DuplicateIndex])
        ? std::nullopt
        : as_whole(f[TaskField::DuplicateIndex]);
    task->duplicate_index = std::max<qint64>(1, index.value_or(1));
    return task;
}

// Well-formed UTF-8 as a QString that holds no spare capacity: QString::fromUtf8 reserves one
// unit per byte, three times what Chinese text needs, and 100,000 restored records keep it.
QString exact_string(const std::string &utf8)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(utf8.data());
    const size_t n = utf8.size();
    qsizetype units = 0;
    bool ascii = true;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x80)
            ascii = false;
        if ((c & 0xc0) != 0x80)
            ++units; // a lead byte starts one code point
        if (c >= 0xf0)
            ++units; // outside the BMP: a surrogate pair
    }
    if (ascii)
        return QString::fromLatin1(utf8.data(), qsizetype(n));
    QString text(units, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    for (size_t i = 0; i < n;) {
        const unsigned char c = bytes[i];
        char32_t cp;
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if (c < 0xe0) {
            cp = (char32_t(c & 0x1f) << 6) | (bytes[i + 1] & 0x3f);
            i += 2;
        } else if (c < 0xf0) {
            cp = (char32_t(c & 0x0f) << 12) | (char32_t(bytes[i + 1] & 0x3f) << 6)
                | (bytes[i + 2] & 0x3f);
            i += 3;
        } else {
            cp = (char32_t(c & 0x07) << 18) | (char32_t(bytes[i + 1] & 0x3f) << 12)
                | (char32_t(bytes[i + 2] & 0x3f) << 6) | (bytes[i + 3] & 0x3f);
            i += 4;
        }
        if (cp >= 0x10000) {
            *out++ = char16_t(0xd800 + ((cp - 0x10000) >> 10));
            *out++ = char16_t(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            *out++ = char16_t(cp);
        }
    }
    return text;
}

// A JSON reader with exactly the grammar that nlohmann's parser accepts (strict UTF-8, no
// comments, surrogate escapes in pairs, a NUL byte ends the input after the top-level value),
// that converts task maps on the fly instead of building a document.
class Reader
{
public:
    // release, when given, is told about text that has been read and is no longer needed.
    Reader(const char *begin, const char *end,
        std::function<void(const char *, const char *)> release = {})
        : p_(begin)
        , end_(end)
        , released_(begin)
        , release_(std::move(release))
    { }

    // False when the text is no JSON; records then stay empty.
    bool read(std::vector<TaskPtr> &records)
    {
        ws();
        if (p_ == end_ || *p_ != '{')
            return false; // no object at the top: no tasks, whatever else it is
        ++p_;
        ws();
        if (peek() == '}') {
            ++p_;
        } else {
            for (;;) {
                if (!string(&scratch_))
                    return false;
                ws();
                if (peek() != ':')
                    return false;
                ++p_;
                ws();
                if (scratch_ == "tasks") {
                    records.clear(); // a repeated key: the last one counts
                    if (peek() == '[') {
                        if (!task_list(records))
                            return false;
                    } else if (!skip_value()) {
                        return false;
                    }
                } else if (!skip_value()) {
                    return false;
                }
                ws();
                if (peek() == ',') {
                    ++p_;
                    ws();
                    continue;
                }
                if (peek() != '}')
                    return false;
                ++p_;
                break;
            }
        }
        ws();
        return p_ == end_ || *p_ == '\0';
    }

private:
    char peek() const { return p_ < end_ ? *p_ : '\0'; }

    void ws()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool literal(std::string_view word)
    {
        if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool hex4(char32_t &value)
    {
        if (end_ - p_ < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0)
                return false;
            value = value * 16 + char32_t(d);
        }
        p_ += 4;
        return true;
    }

    // A string at p_; its decoded UTF-8 goes to out when given.
    bool string(std::string *out)
    {
        if (peek() != '"')
            return false;
        ++p_;
        if (out)
            out->clear();
        for (;;) {
            const char *run = p_;
            while (p_ < end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++p_;
            }
            if (out)
                out->append(run, size_t(p_ - run));
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return false; // control characters must be escaped
            if (c == '\\') {
                if (!escape(out))
                    return false;
                continue;
            }
            const int length = utf8_sequence_length();
            if (length == 0)
                return false;
            if (out)
                out->append(p_, size_t(length));
            p_ += length;
        }
    }

    bool escape(std::string *out)
    {
        ++p_; // the backslash
        if (p_ == end_)
            return false;
        char plain = 0;
        switch (*p_) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            ++p_;
            char32_t cp = 0;
            if (!hex4(cp))
                return false;
            if (cp >= 0xd800 && cp <= 0xdbff) {
                char32_t low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                    return false;
                p_ += 2;
                if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
                    return false;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                return false;
            }
            if (out)
                append_utf8(*out, cp);
            return true;
        }
        default:
            return false;
        }
        ++p_;
        if (out)
            *out += plain;
        return true;
    }

    // Length of the well-formed UTF-8 sequence at p_ (a lead byte of 0x80 or above), 0 if none.
    int utf8_sequence_length() const
    {
        auto at
            = [&](int i) -> int { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : -1; };
        auto cont = [&](int i, int low = 0x80, int high = 0xbf) {
            const int c = at(i);
            return c >= low && c <= high;
        };
        const int c = at(0);
        if (c >= 0xc2 && c <= 0xdf)
            return cont(1) ? 2 : 0;
        if (c == 0xe0)
            return cont(1, 0xa0) && cont(2) ? 3 : 0;
        if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
            return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xed)
            return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
        if (c == 0xf0)
            return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xf1 && c <= 0xf3)
            return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xf4)
            return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    enum class NumberShape { Invalid, Whole, Other };

    // A number at p_: a whole number that fits in 64 signed bits, or another valid number
    // (fraction, exponent, or too large), which from_dict converts itself.
    NumberShape number(qint64 &value)
    {
        const char *start = p_;
        auto digits = [&] {
            const char *from = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
            return p_ > from;
        };
        if (peek() == '-')
            ++p_;
        if (peek() == '0')
            ++p_;
        else if (peek() < '1' || peek() > '9' || !digits())
            return NumberShape::Invalid;
        bool whole = true;
        if (peek() == '.') {
            ++p_;
            if (!digits())
                return NumberShape::Invalid;
            whole = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-')
                ++p_;
            if (!digits())
                return NumberShape::Invalid;
            whole = false;
        }
        if (!whole)
            return NumberShape::Other;
        const auto result = std::from_chars(start, p_, value);
        return result.ec == std::errc() ? NumberShape::Whole : NumberShape::Other;
    }

    // Validates and passes over any value, nesting without recursion.
    bool skip_value()
    {
        std::string open; // '{' or '[' per level
        for (;;) {
            ws();
            // One value.
            switch (peek()) {
            case '{':
                ++p_;
                ws();
                if (peek() == '}') {
                    ++p_;
                    break;
                }
                open += '{';
                if (!member_key())
                    return false;
                continue;
            case '[':
                ++p_;
                ws();
                if (peek() == ']') {
                    ++p_;
                    break;
                }
                open += '[';
                continue;
            case '"':
                if (!string(nullptr))
                    return false;
                break;
            case 't':
                if (!literal("true"))
                    return false;
                break;
            case 'f':
                if (!literal("false"))
                    return false;
                break;
            case 'n':
                if (!literal("null"))
                    return false;
                break;
            default: {
                qint64 ignored = 0;
                if (number(ignored) == NumberShape::Invalid)
                    return false;
            }
            }
            // After a value: close what ends here, or go on to the next element or member.
            for (;;) {
                if (open.empty())
                    return true;
                ws();
                const char closing = open.back() == '{' ? '}' : ']';
                if (peek() == closing) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                if (peek() != ',')
                    return false;
                ++p_;
                if (open.back() == '{' && !member_key())
                    return false;
                break;
            }
        }
    }

    // `"key" :` of an object member.
    bool member_key()
    {
        ws();
        if (!string(nullptr))
            return false;
        ws();
        if (peek() != ':')
            return false;
        ++p_;
        return true;
    }

    bool task_list(std::vector<TaskPtr> &records)
    {
        ++p_; // '['
        ws();
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            ws();
            if (peek() == '{') {
                if (!task_map(records))
                    return false;
            } else if (!skip_value()) {
                return false; // not a map: passed over, but it must still be valid JSON
            }
            ws();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() != ']')
                return false;
            ++p_;
            return true;
        }
    }

    // One element that is a map: rebuilt directly, or through from_dict when it holds values
    // of unusual shapes.
    bool task_map(std::vector<TaskPtr> &records)
    {
        const char *start = p_;
        ++p_; // '{'
        TaskFields fields;
        bool unusual = false;
        ws();
        if (peek() == '}') {
            ++p_;
        } else {
            for (;;) {
                ws();
                if (!string(&scratch_))
                    return false;
                ws();
                if (peek() != ':')
                    return false;
                ++p_;
                ws();
                const std::optional<TaskField> key = field_of_key(scratch_);
                if (!key) {
                    if (!skip_value())
                        return false;
                } else {
                    Field &value = fields[*key];
                    unusual |= value.type != Field::Absent; // a repeated key
                    if (!field(*key, value, unusual))
                        return false;
                }
                ws();
                if (peek() == ',') {
                    ++p_;
                    continue;
                }
                if (peek() != '}')
                    return false;
                ++p_;
                break;
            }
        }
        TaskPtr task;
        if (unusual) {
            const Json map = Json::parse(start, p_, nullptr, false);
            if (map.is_discarded())
                return false;
            task = DownloadTask::from_dict(map);
        } else {
            task = rebuild(fields);
        }
        if (task)
            records.push_back(std::move(task));
        else
            ++unreadable_;
        if (release_ && p_ - released_ >= RELEASE_STEP) {
            release_(released_, p_);
            released_ = p_;
        }
        return true;
    }

    bool field(TaskField key, Field &f, bool &unusual)
    {
        switch (peek()) {
        case '"':
            if (!string(&scratch_))
                return false;
            f.type = Field::String;
            f.text = repeated_text(key);
            return true;
        case 't':
        case 'f':
            f.type = Field::Bool;
            f.flag = peek() == 't';
            return literal(f.flag ? "true" : "false");
        case 'n':
            f.type = Field::Null;
            return literal("null");
        case '{':
        case '[':
            unusual = true;
            f.type = Field::Null;
            return skip_value();
        default:
            switch (number(f.number)) {
            case NumberShape::Invalid:
                return false;
            case NumberShape::Whole:
                f.type = Field::Int;
                return true;
            case NumberShape::Other:
                unusual = true;
                f.type = Field::Null;
                return true;
            }
        }
        return false;
    }

    // A value equal to the same field's value in the previous task shares that text: kinds,
    // statuses, speeds and remaining times repeat from task to task, and 100,000 copies made
    // only to be dropped (statuses, cleared speeds) would leave holes in the heap.
    const QString &repeated_text(TaskField key)
    {
        LastText &last = last_text_[size_t(key)];
        if (!last.valid || last.utf8 != scratch_) {
            last.utf8 = scratch_;
            last.text = exact_string(scratch_);
            last.valid = true;
        }
        return last.text;
    }

    struct LastText
    {
        bool valid = false;
        std::string utf8;
        QString text;
    };
    std::array<LastText, TASK_FIELD_COUNT> last_text_;

    static constexpr qsizetype RELEASE_STEP = 4 << 20;

public:
    // Maps whose id could not be read as a whole number.
    qint64 unreadable() const { return unreadable_; }

private:
    qint64 unreadable_ = 0;

    const char *p_;
    const char *end_;
    const char *released_;
    std::function<void(const char *, const char *)> release_;
    std::string scratch_;
};

} // namespace

namespace {

// Cuts one text to the field limit; true when it was longer.
bool cut(QString &text)
{
    if (text.size() <= MAX_TASK_FIELD_CODE_POINTS
        || code_point_count(text) <= MAX_TASK_FIELD_CODE_POINTS)
        return false;
    text = left_code_points(text, MAX_TASK_FIELD_CODE_POINTS);
    return true;
}

// Bounds every text field of a record; returns how many were cut.
qint64 cut_long_fields(DownloadTask &task)
{
    qint64 count = 0;
    for (QString *field : { &task.url, &task.src_url, &task.kind, &task.speed, &task.eta,
             &task.error, &task.naming.name, &task.naming.folder })
        count += cut(*field);
    // Title, progress and file name share one text: they are taken apart only when one is long.
    const TaskTexts &texts = task.texts();
    if (texts.title().size() + texts.progress().size() + texts.filename().size()
        <= MAX_TASK_FIELD_CODE_POINTS)
        return count;
    QString title = task.title(), progress = task.progress(), filename = task.filename();
    const qint64 cut_here = cut(title) + cut(progress) + cut(filename);
    if (cut_here > 0)
        task.set_texts(title, progress, filename);
    return count + cut_here;
}

TaskListRead parse_records(
    QByteArrayView text, std::function<void(const char *, const char *)> release)
{
    TaskListRead result;
    result.unreadable = true;
    // A byte-order mark is not JSON: such a file counts as unreadable.
    if (text.startsWith("\xEF\xBB\xBF"))
        return result;
    Reader reader(text.data(), text.data() + text.size(), std::move(release));
    std::vector<TaskPtr> records;
    if (!reader.read(records))
        return result;
    result.unreadable = false;
    result.damaged = reader.unreadable();
    result.records.reserve(records.size());
    for (TaskPtr &task : records) {
        // Beyond 2^53 an id is no longer exact as a JSON number, and next ids would run out.
        if (task->task_id > MAX_TASK_ID) {
            ++result.damaged;
            continue;
        }
        result.cut_fields += cut_long_fields(*task);
        result.records.push_back(std::move(task));
    }
    return result;
}

} // namespace

TaskListRead parse_task_list(QByteArrayView text)
{
    return parse_records(text, {});
}

std::vector<TaskPtr> parse_task_list_records(QByteArrayView text)
{
    return parse_task_list(text).records;
}

std::vector<TaskPtr> read_task_list_records(const QString &path)
{
    return read_task_list(path).records;
}

QString damaged_entries_line(const TaskListRead &read)
{
    if (read.damaged == 0 && read.cut_fields == 0)
        return {};
    return QStringLiteral(
        "任务列表文件中有 %1 条损坏的记录已忽略，%2 个过长的字段已截断（每个字段最多 %3 个字符）。")
        .arg(read.damaged)
        .arg(read.cut_fields)
        .arg(MAX_TASK_FIELD_CODE_POINTS);
}

TaskListRead read_task_list(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_TASK_FILE_BYTES) {
        TaskListRead none;
        none.unreadable = file.exists();
        return none;
    }
    const qint64 size = file.size();
    // Mapped rather than read: no heap copy of a file that can be tens of megabytes.
    if (size > 0) {
        if (const uchar *mapped = file.map(0, size)) {
            // The pages already read are handed back as the reading goes on, so a large file
            // never sits in memory whole next to the records made from it.
            auto release = [](const char *from, const char *to) {
#ifdef Q_OS_LINUX
                const auto page = quintptr(sysconf(_SC_PAGESIZE));
                const quintptr first = (quintptr(from) + page - 1) & ~(page - 1);
                const quintptr last = quintptr(to) & ~(page - 1);
                if (last > first)
                    madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
#else
                Q_UNUSED(from);
                Q_UNUSED(to);
#endif
            };
            auto records = parse_records(
                QByteArrayView(reinterpret_cast<const char *>(mapped), size), release);
            file.unmap(const_cast<uchar *>(mapped));
            return records;
        }
    }
    return parse_task_list(file.readAll());
}

} // namespace zorvell

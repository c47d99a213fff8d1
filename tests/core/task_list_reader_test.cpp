// The restore's task list reader gives exactly what TaskStateManager::load and from_dict give.
#include "tasks/state_store.h"
#include "tasks/task_list_reader.h"
#include "tasks/text_util.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <random>

namespace zorvell {

namespace {

// What the restore would get the slow way: the whole file as Json, each element rebuilt.
std::vector<TaskPtr> reference_records(const QString &path)
{
    // The const lookup of "tasks" relies on load() handing back an object that has this key,
    // because a const Json lookup cannot add a missing one. Elements that are no objects are
    // skipped here rather than given to from_dict.
    std::vector<TaskPtr> records;
    const Json file = TaskStateManager(path).load();
    for (const Json &element : file["tasks"]) {
        if (!element.is_object())
            continue;
        // Ids above 2^53 are damaged entries: the reader drops them on purpose.
        if (TaskPtr task = DownloadTask::from_dict(element); task && task->task_id <= MAX_TASK_ID)
            records.push_back(task);
    }
    // File order is kept, and the comparison depends on it: describe() joins the records in
    // sequence, so the same tasks in another order count as a difference.
    return records;
}

// Turns a record list into one text, a line per task, so that two lists compare with a single
// string check and a mismatch prints readable output. The replace handler keeps dump() from
// throwing on a string with invalid UTF-8. The failure kind is added as a number so that a
// difference in it shows even where the dictionaries agree.
std::string describe(const std::vector<TaskPtr> &records)
{
    std::string text;
    for (const TaskPtr &task : records)
        text += task->to_dict().dump(-1, ' ', false, Json::error_handler_t::replace)
            + " failure=" + std::to_string(int(task->failure)) + "\n";
    return text;
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// starts without a task file.
class TaskListReaderTest : public ::testing::Test
{
protected:
    // Must stay declared above path: members are initialised in declaration order, and the
    // initialiser of path calls dir.file().
    TempDir dir;
    QString path = dir.file(QStringLiteral("zorvell_tasks.json"));

    // Both readers on the same bytes; returns the number of records.
    size_t expect_same(const QByteArray &text)
    {
        // Clearing the old file first means a case cannot pass on bytes that an earlier case left
        // behind, which matters to tests that call this in a loop.
        QFile::remove(path);
        dir.write(QStringLiteral("zorvell_tasks.json"), text);
        const auto expected = reference_records(path);
        const auto actual = read_task_list_records(path);
        // A non-fatal check, so a loop over cases goes on after a mismatch. The message holds the
        // first 300 bytes of the input, enough to recognise the case without printing a huge file.
        EXPECT_EQ(describe(actual), describe(expected)) << text.left(300).toStdString();
        // The count comes from the reference, so it tells how many records the input really holds
        // even when the reader under test disagrees.
        return expected.size();
    }
};

const char *const RICH_FILE = R"({
  "version": 2,
  "next_task_id": 40,
  "extra": {"tasks": [{"task_id": 99, "url": "https://nested.example"}], "deep": [[[[{}]]]]},
  "tasks": [
    {"task_id": 1, "url": "  https://a.example/v?x=1&y=\u00e9 ", "src_url": " s ", "kind": "YouTube",
     "supported_hint": true, "title": "t\"q\\b\/s\b\f\n\r\t\ud83d\ude00中文", "status": "下载中",
     "progress": "45.3%", "speed": "1MiB/s", "eta": "00:01", "filename": "C:\\v\\a.mp4",
     "error": "", "duplicate_index": 2},
    {"task_id": "12", "url": "https://b.example", "supported_hint": null, "duplicate_index": "abc"},
    {"task_id": " 13 ", "url": "https://c.example", "supported_hint": 0, "duplicate_index": -3,
     "kind": 0, "status": "", "progress": false, "title": 5, "error": true, "speed": null},
    {"task_id": 12.7, "url": "https://d.example", "duplicate_index": 2.5},
    {"task_id": "abc", "url": "https://dropped.example"},
    {"task_id": true, "url": 17, "src_url": -4, "supported_hint": "x", "duplicate_index": "7"},
    {"task_id": null, "url": "https://e.example", "unknown": {"a": [1, 2.5e3, null, "x"]}},
    {"task_id": 20, "url": "https://f.example", "url": "https://g.example"},
    {"task_id": 21, "url": [1], "title": {"x": 1}},
    {"task_id": 18446744073709551615, "url": "https://h.example"},
    {"task_id": -9223372036854775809, "url": "https://i.example"},
    {"task_id": 9223372036854775807, "url": "https://j.example", "duplicate_index": 1e2},
    {"task_id": -0, "url": "https://k.example", "progress": 0},
    {},
    [1, 2], "text", 42, null, true,
    {"task_id": 30, "url": "https://l.example", "status": "已完成"},
    {"task_id": 31, "url": "https://m.example", "name": "第一集", "folder": "动画/日本"},
    {"task_id": 32, "url": "https://n.example", "name": "", "folder": 7},
    {"task_id": 33, "url": "https://o.example", "name": null, "folder": [1]},
    {"task_id": 34, "url": "https://p.example", "name": "n", "quality": "1080p"},
    {"task_id": 35, "url": "https://q.example", "quality": "audio_m4a"},
    {"task_id": 36, "url": "https://r.example", "quality": "超清"},
    {"task_id": 37, "url": "https://s.example", "quality": 4},
    {"task_id": 44, "url": "https://p.example", "status": "已完成", "height": 1080, "width": 1920,
     "video_codec": "H.264", "audio_codec": "AAC", "container": "MP4"},
    {"task_id": 45, "url": "https://q.example", "height": "720", "width": -5, "video_codec": 7,
     "audio_codec": "", "container": null},
    {"task_id": 46, "url": "https://r.example", "height": 1e3, "width": 99999999999},
    {"task_id": 47, "url": "https://s.example", "height": true, "width": [640]}
  ]
})";

// The lower bound is needed because two readers that both returned nothing would also agree with
// each other.
TEST_F(TaskListReaderTest, RichFileGivesTheSameRecords)
{
    // Twelve maps, one of them with an id beyond 2^53.
    EXPECT_GE(expect_same(RICH_FILE), 11u);
}

TEST_F(TaskListReaderTest, BrokenOrUnusualFilesGiveTheSameRecords)
{
    // The one usable task that many cases are built around, so that a difference comes from the
    // damage and not from the task.
    const QByteArray valid_task = R"({"task_id": 1, "url": "https://a.example"})";
    // Wraps a value as the whole file: file("5") gives {"tasks": 5}. Cases with several keys, or
    // with no object at all, are spelled out instead.
    auto file = [&](const QByteArray &tasks_value) {
        return QByteArray("{\"tasks\": ") + tasks_value + "}";
    };
    // Byte arrays that hold a zero byte need an explicit length, since a plain C string would end
    // there: "\0 trailing" is 10 bytes. Among the text cases, \xC0\x80 is an overlong form,
    // \xED\xA0\x80 an encoded surrogate and \xF4\x90\x80\x80 lies above U+10FFFF. The 5000 nested
    // arrays come twice, once as a list element and once under a foreign key that has to be passed
    // over to reach "tasks".
    const QByteArray cases[] = {
        {},
        "   ",
        "[1, 2]",
        "\"tasks\"",
        "\xEF\xBB\xBF" + file("[" + valid_task + "]"),
        file("[" + valid_task + "]") + " x",
        file("[" + valid_task + "]") + QByteArray("\0 trailing", 10),
        QByteArray("\0", 1) + file("[" + valid_task + "]"),
        file("{\"a\": 1}"),
        file("[" + valid_task + "]") + "\n\r\t ",
        "{\"tasks\": [" + valid_task + "], \"tasks\": [{\"task_id\": 2, \"url\": \"x\"}]}",
        "{\"tasks\": [" + valid_task + "], \"tasks\": 5}",
        "{\"t\\u0061sks\": [" + valid_task + "]}",
        file("[" + valid_task + ",]"),
        file("[" + valid_task + " " + valid_task + "]"),
        file(R"([{"task_id": 1, "url": "a\x"}])"),
        file(R"([{"task_id": 1, "url": "a\ud800"}])"),
        file(R"([{"task_id": 1, "url": "a\udc00\ud800"}])"),
        file(R"([{"task_id": 1, "url": "a\ud800\u0041"}])"),
        file(R"([{"task_id": 1, "url": "\u00"}])"),
        file("[{\"task_id\": 1, \"url\": \"a\x01\"}]"),
        file("[{\"task_id\": 1, \"url\": \"a\x7f\"}]"),
        file("[{\"task_id\": 1, \"url\": \"\x80\"}]"),
        file("[{\"task_id\": 1, \"url\": \"\xC0\x80\"}]"),
        file("[{\"task_id\": 1, \"url\": \"\xED\xA0\x80\"}]"),
        file("[{\"task_id\": 1, \"url\": \"\xF4\x90\x80\x80\"}]"),
        file("[{\"task_id\": 1, \"url\": \"\xF0\x9F\x98\x80\xE4\xB8\xAD\"}]"),
        file("[{\"task_id\": 01, \"url\": \"x\"}]"),
        file("[{\"task_id\": 1., \"url\": \"x\"}]"),
        file("[{\"task_id\": .5, \"url\": \"x\"}]"),
        file("[{\"task_id\": -, \"url\": \"x\"}]"),
        file("[{\"task_id\": 1e, \"url\": \"x\"}]"),
        file("[{\"task_id\": +1, \"url\": \"x\"}]"),
        file("[{\"task_id\": 1E+2, \"url\": \"x\"}]"),
        file("[{\"task_id\": tru, \"url\": \"x\"}]"),
        file("[{\"task_id\": 1, \"url\": \"x\", }]"),
        file("[{\"task_id\" 1}]"),
        file("[{1: 2}]"),
        file("[{\"task_id\": 1, \"url\": \"x\"}"),
        file("[" + QByteArray(5000, '[') + QByteArray(5000, ']') + "]"),
        "{\"a\": " + QByteArray(5000, '[') + QByteArray(5000, ']') + ", \"tasks\": [" + valid_task
            + "]}",
        file("[{\"task_id\": 1, \"url\": \"x\"}\f]"),
    };
    int index = 0;
    for (const QByteArray &text : cases) {
        // The cases have no names, so the trace gives the position counted from zero: 0 is the
        // empty file and 4 the byte-order mark.
        SCOPED_TRACE(index++);
        expect_same(text);
    }
}

TEST_F(TaskListReaderTest, AFileIsUnreadableOnlyWhenItIsNoJsonObject)
{
    struct Case
    {
        const char *name;
        QByteArray text; // null: no file
        bool unreadable;
    };
    const Case cases[] = {
        { "missing", QByteArray(), false },
        { "empty", "", true },
        { "cut short", "{\"tasks\": [{\"task_id\": 1", true },
        { "not json", "garbage", true },
        { "top-level array", "[{\"task_id\": 1}]", true },
        { "byte-order mark", "\xEF\xBB\xBF{\"tasks\": []}", true },
        { "trailing bytes", "{\"tasks\": []} x", true },
        // Read by the lenient rules: usable records are kept, the rest dropped.
        { "tasks not a list", "{\"tasks\": {\"a\": 1}}", false },
        { "no usable record", "{\"tasks\": [1, \"x\", {\"task_id\": \"abc\"}]}", false },
        { "empty object", "{}", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        // isNull() and not isEmpty(): a QByteArray made from "" is empty but not null. So "empty"
        // writes a file of zero bytes and must be unreadable, while "missing" writes none and must
        // not be.
        if (!c.text.isNull())
            dir.write(QStringLiteral("zorvell_tasks.json"), c.text);
        EXPECT_EQ(read_task_list(path).unreadable, c.unreadable);
    }
}

TEST_F(TaskListReaderTest, TextsRepeatedFromTaskToTaskKeepEachTasksValue)
{
    // Equal, escaped-equal, empty, absent and non-text values after one another in each field.
    const QByteArray text = R"({"tasks": [
    {"task_id": 1, "url": "https://a.example", "kind": "YouTube", "status": "下载中",
     "speed": "2MiB/s", "eta": "00:42", "progress": "10%"},
    {"task_id": 2, "url": "https://a.example", "kind": "YouTube", "status": "下载中",
     "speed": "2MiB/s", "eta": "00:42", "progress": "10%"},
    {"task_id": 3, "url": "https://b.example", "kind": "You\u0054ube", "status": "",
     "speed": "", "progress": 10},
    {"task_id": 4, "url": "https://b.example", "kind": "", "status": "等待中", "speed": null},
    {"task_id": 5, "url": "https://b.example", "status": "等待中", "eta": "00:42"},
    {"task_id": 6, "url": "https://c.example", "kind": "YouTubeX", "status": "已完成",
     "speed": "2MiB/s", "progress": "10%"}
  ]})";
    EXPECT_EQ(expect_same(text), 6u);

    // A text that repeats is held once, however many tasks carry it.
    const auto records = read_task_list_records(path);
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(records.size(), 6u);
    // Equal texts would pass a plain comparison even if each task had its own copy; isSharedWith()
    // is true only when both strings use the same buffer.
    EXPECT_TRUE(records[0]->speed.isSharedWith(records[1]->speed));
    EXPECT_TRUE(records[0]->url.isSharedWith(records[1]->url));
}

// Status and error text decide together. "HTTP Error 429" gives RateLimited on a failed task but
// Cancelled on a cancelled one, and "timed out" gives Network on a failed task but None on one
// that is still downloading.
TEST_F(TaskListReaderTest, FailedRecordsAreClassifiedFromTheirErrorText)
{
    const QByteArray text = R"({"tasks": [
    {"task_id": 1, "url": "https://a.example", "status": "失败", "error": "HTTP Error 429: x"},
    {"task_id": 2, "url": "https://a.example", "status": "失败", "error": "Read timed out"},
    {"task_id": 3, "url": "https://a.example", "status": "已取消", "error": "HTTP Error 429"},
    {"task_id": 4, "url": "https://a.example", "status": "下载中", "error": "timed out"}
  ]})";
    EXPECT_EQ(expect_same(text), 4u);
    const auto records = read_task_list_records(path);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]->failure, FailureKind::RateLimited);
    EXPECT_EQ(records[1]->failure, FailureKind::Network);
    EXPECT_EQ(records[2]->failure, FailureKind::Cancelled);
    EXPECT_EQ(records[3]->failure, FailureKind::None);
}

TEST_F(TaskListReaderTest, RandomlyDamagedFilesGiveTheSameRecords)
{
    const QByteArray base = RICH_FILE;
    // Mostly characters with a meaning in JSON, so that an edit tends to hit the grammar, plus
    // bytes that form broken or partial UTF-8. The zero byte is added with its length, as it would
    // otherwise end the literal.
    const QByteArray alphabet = QByteArray("{}[]\",:\\ \n0123456789.-+eEtrufalsn/ux")
        + "\x80\xC3\xA9" + QByteArray("\0", 1) + "\xED\xF0";
    std::mt19937 random(20240613);
    // The fixed seed and the plain remainder make the sequence the same with every standard
    // library, which uniform_int_distribution does not promise, so a failing round can be
    // repeated. n must be above zero.
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    int with_records = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray text = base;
        const int edits = 1 + pick(3);
        // The emptiness check protects pick(): an earlier edit may have cut the text to nothing,
        // and a remainder by zero is undefined.
        for (int e = 0; e < edits && !text.isEmpty(); ++e) {
            const int at = pick(int(text.size()));
            // Replace, delete, insert, or change the end, with equal chances. The last splits
            // evenly into cutting the text off and adding a byte behind the closing brace. A
            // deletion that reaches past the end simply stops there.
            switch (pick(4)) {
            case 0:
                text[at] = alphabet[pick(int(alphabet.size()))];
                break;
            case 1:
                text.remove(at, 1 + pick(3));
                break;
            case 2:
                text.insert(at, alphabet[pick(int(alphabet.size()))]);
                break;
            default:
                if (pick(2))
                    text.truncate(at);
                else
                    text.append(alphabet[pick(int(alphabet.size()))]);
            }
        }
        SCOPED_TRACE(round);
        with_records += expect_same(text) > 0 ? 1 : 0;
        // Stops at the first bad round, so the log shows one mismatch and not thousands.
        if (HasFailure())
            break;
    }
    // The damage must leave enough files readable for the comparison to mean something.
    EXPECT_GT(with_records, 300);
}

} // namespace

TEST_F(TaskListReaderTest, IdsOutsideTheExactRangeAreDamaged)
{
    struct Case
    {
        const char *id;
        bool kept;
    };
    // Up to 2^53 a double holds each whole number exactly; 9007199254740993 would round to
    // 9007199254740992 and pass for a valid id if it were read through a double. The limit also
    // holds for ids written as strings, and for values that would still fit in 64 bits.
    const Case cases[] = {
        { "9007199254740992", true }, // 2^53
        { "9007199254740993", false },
        { "\"9007199254740993\"", false },
        { "9223372036854775807", false },
        { "99999999999999999999", false }, // no whole number of 64 bits
        { "1e300", false },
        { "1", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // The id is pasted in unquoted, so a row decides by its own quotes whether the parser sees
        // a number or a string.
        const QByteArray text = QByteArray("{\"tasks\": [{\"task_id\": ") + c.id
            + ", \"url\": \"https://a.example\"}]}";
        const TaskListRead read = parse_task_list(text);
        // An entry is either kept or counted as damaged, never both, and the user-visible line
        // stays empty when nothing was lost.
        EXPECT_EQ(read.records.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(read.damaged, c.kept ? 0 : 1);
        EXPECT_EQ(damaged_entries_line(read).isEmpty(), c.kept);
    }
}

// The limit falls exactly between the two emoji: the characters before them fill all but one place
// and the first emoji takes the last. Counting UTF-16 units instead would leave room for only half
// of that emoji, a lone surrogate.
TEST_F(TaskListReaderTest, LongFieldsAreCutAndCounted)
{
    // Code points, not UTF-16 units: an emoji counts once.
    const QString huge = QString(MAX_TASK_FIELD_CODE_POINTS - 1, QChar(0x89C6))
        + QStringLiteral("😀😀") + QString(100000, QChar(u'x'));
    Json task;
    task["task_id"] = 5;
    task["url"] = "https://a.example";
    task["title"] = huge.toStdString();
    task["error"] = huge.toStdString();
    task["filename"] = "short.mp4";
    Json file;
    file["tasks"] = Json::array({ task });
    dir.write(QStringLiteral("zorvell_tasks.json"), QByteArray::fromStdString(file.dump()));

    const TaskListRead read = read_task_list(path);
    ASSERT_EQ(read.records.size(), 1u);
    const QString title = read.records[0]->title();
    EXPECT_EQ(code_point_count(title), MAX_TASK_FIELD_CODE_POINTS);
    // Fails if the cut splits the surrogate pair or falls one character early.
    EXPECT_TRUE(title.endsWith(QStringLiteral("😀")));
    EXPECT_EQ(read.records[0]->error, title);
    EXPECT_EQ(read.records[0]->filename(), QStringLiteral("short.mp4"));
    // Title and error were cut, while the short filename came through whole. A cut field does not
    // make its entry damaged, yet the line below still reports it with the count.
    EXPECT_EQ(read.cut_fields, 2);
    EXPECT_EQ(read.damaged, 0);
    EXPECT_TRUE(damaged_entries_line(read).contains(QStringLiteral("2")));
}

} // namespace zorvell

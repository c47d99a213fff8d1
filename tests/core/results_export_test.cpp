// The results workbook and CSV, read back by readers of another origin, and read again by the
// program's own link reader.
#include "links/link_files.h"
#include "qstring_printer.h"
#include "spreadsheet_reader.h"
#include "tasks/results_export.h"
#include "temp_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;
using nlohmann::json;

namespace {

// toStdString gives UTF-8, the form in which the JSON values and the test's messages hold text.
std::string utf8(const QString &text)
{
    return text.toStdString();
}

// Four rows share one fixture: done with its file in place, failed, still waiting, and done with
// its file gone. The tests refer to them by position, so a new row belongs at the end, and the row
// counts and expected tables change with it.
class ResultsExport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The file is written before the rows because the first row's texts need its path. Its
        // 1234 bytes are what the size column must show.
        kept_file = dir.write(u"videos/动画/第一集.mp4"_s, QByteArray(1234, 'v'));
        // Built from local time. The tests turn the same milliseconds back into local time, so the
        // expected text holds in whatever time zone they run.
        finished_at = QDateTime(QDate(2024, 5, 1), QTime(13, 45, 6)).toMSecsSinceEpoch();

        ResultRow done;
        done.task_id = 1;
        done.url = u"https://v.example/1.mp4"_s;
        done.src_url = u"https://news.example/a/1"_s;
        done.naming = { u"第一集"_s, u"动画"_s };
        done.status = TaskStatus::Done;
        done.texts.set(u"Episode 1"_s, u"100%"_s, kept_file);
        done.duration = 12.5;
        done.finished_at_ms = finished_at;
        // The sheet shows the second number first: 1080, 1920 comes out as 1920×1080.
        done.media = { 1080, 1920, u"H.264"_s, u"AAC"_s, u"MP4"_s };

        ResultRow failed;
        failed.task_id = 2;
        failed.url = u"https://v.example/2.mp4"_s;
        failed.status = TaskStatus::Failed;
        failed.error = u"HTTP Error 404: Not Found https://cdn.example/2.mp4"_s;
        // The kind of failure is worked out from the text, and the reason column needs both; the
        // full text has a column of its own.
        failed.failure = classify_failure(failed.error);

        ResultRow waiting;
        waiting.task_id = 7;
        waiting.url = u"https://v.example/7.mp4"_s;
        waiting.naming = { u"第七集"_s, {} };

        // A title a spreadsheet would take for a formula, with what a CSV field must quote and
        // a control character XML cannot hold; its file is gone.
        ResultRow odd;
        odd.task_id = 9;
        odd.url = u"https://v.example/9.mp4"_s;
        odd.status = TaskStatus::Done;
        // Both formats drop the control character U+0001 and keep the line break after it.
        odd.texts.set(u"=1+1, \"quoted\"\u0001\nnext line"_s, {}, dir.file(u"videos/gone.mp4"_s));
        // A size of 0 by 0 must give an empty cell, not "0×0".
        odd.media = { 0, 0, {}, u"MP3"_s, u"MP3"_s }; // audio alone
        rows = { done, failed, waiting, odd };
    }

    TempDir dir;
    QString kept_file;
    qint64 finished_at = 0;
    std::vector<ResultRow> rows;
};

TEST_F(ResultsExport, WorkbookReadBackByOpenpyxl)
{
    const QString path = dir.file(u"results.xlsx"_s);
    QString error;
    ASSERT_TRUE(write_results(path, rows, &error)) << utf8(error);
    const auto sheet = read_xlsx_with_openpyxl(path);
    ASSERT_TRUE(sheet) << "python3 with openpyxl is needed (scripts/setup.sh)";

    // The heading comes from the exporter's own list, so this test checks the place of each value,
    // not the wording. Its length also sets how far short rows are filled up below.
    json header = json::array();
    for (const QString &column : result_columns())
        header.push_back(utf8(column));
    // The reader hands a date cell back in ISO form, with a T between date and time; the CSV has a
    // space there.
    const std::string finished
        = utf8(QDateTime::fromMSecsSinceEpoch(finished_at).toString(u"yyyy-MM-ddTHH:mm:ss"_s));
    // The id, size and duration must come back as JSON numbers, since a text "1234" would not
    // equal 1234. The last row keeps the path of its lost file but has no size.
    const json expected = json::array({ header,
        { 1, "https://v.example/1.mp4", "https://news.example/a/1", "第一集", "动画", "已完成",
            nullptr, utf8(QFileInfo(kept_file).absoluteFilePath()), 1234, "Episode 1", 12.5,
            finished, nullptr, "1920×1080", "H.264", "AAC", "MP4" },
        { 2, "https://v.example/2.mp4", nullptr, nullptr, nullptr, "失败",
            utf8(failure_reason(rows[1].failure, rows[1].error)), nullptr, nullptr, nullptr,
            nullptr, nullptr, utf8(rows[1].error), nullptr, nullptr, nullptr, nullptr },
        { 7, "https://v.example/7.mp4", nullptr, "第七集", nullptr, "等待中", nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
        { 9, "https://v.example/9.mp4", nullptr, nullptr, nullptr, "已完成", nullptr,
            utf8(dir.file(u"videos/gone.mp4"_s)), nullptr, "=1+1, \"quoted\"\nnext line", nullptr,
            nullptr, nullptr, nullptr, nullptr, "MP3", "MP3" } });
    // openpyxl leaves off the empty cells at a row's end.
    json actual = *sheet;
    // This only lengthens rows. One with more cells than the heading stays too long and fails the
    // comparison.
    for (json &row : actual)
        while (row.size() < header.size())
            row.push_back(nullptr);
    EXPECT_EQ(actual, expected) << actual.dump(1);
}

TEST_F(ResultsExport, CsvReadBackByPythonsCsvModule)
{
    // The suffix in capitals must still choose the CSV form.
    const QString path = dir.file(u"results.CSV"_s);
    QString error;
    ASSERT_TRUE(write_results(path, rows, &error)) << utf8(error);
    // EF BB BF is the UTF-8 byte order mark, by which Excel recognises the encoding.
    EXPECT_TRUE(TempDir::read(path).startsWith("\xEF\xBB\xBF"
                                               "序号,下载链接,"));
    const auto table = read_csv_with_python(path);
    ASSERT_TRUE(table) << "python3 is needed";
    // The heading and four rows. The last title holds a line break, so a field left unquoted would
    // change this count.
    ASSERT_EQ(table->size(), 5u);
    // CSV has no types: numbers arrive as text, and an empty cell as an empty string instead of
    // null.
    EXPECT_EQ((*table)[1],
        json({ "1", "https://v.example/1.mp4", "https://news.example/a/1", "第一集", "动画",
            "已完成", "", utf8(QFileInfo(kept_file).absoluteFilePath()), "1234", "Episode 1",
            "12.5",
            utf8(QDateTime::fromMSecsSinceEpoch(finished_at).toString(u"yyyy-MM-dd HH:mm:ss"_s)),
            "", "1920×1080", "H.264", "AAC", "MP4" }));
    // The first column holds the task's id, not the row's position, which would be 3.
    EXPECT_EQ((*table)[3][0], "7");
    // Kept as text by a spreadsheet that opens it.
    EXPECT_EQ((*table)[4][9], "'=1+1, \"quoted\"\nnext line");
}

// The sheet goes round: read again, it gives the rows that are not done, with their names, and
// no link out of an error text; the CSV form as well.
TEST_F(ResultsExport, ReadAgainGivesTheUnfinishedRows)
{
    const QList<LinkPair> expected { { std::nullopt, u"https://v.example/2.mp4"_s },
        { std::nullopt, u"https://v.example/7.mp4"_s, { u"第七集"_s, {} } } };
    for (const QString &name : { u"results.xlsx"_s, u"results.csv"_s }) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir.file(name);
        ASSERT_TRUE(write_results(path, rows, nullptr));
        const ReadResult read = read_urls_from_file(path);
        EXPECT_EQ(read.pairs, expected);
        // Tasks 1 and 9 are done; 9 counts although its file is gone.
        EXPECT_EQ(read.done_rows_skipped, 2);
    }
}

// A failed or stopped export leaves no file, and an earlier file as it was.
TEST_F(ResultsExport, FailureAndStopLeaveNoHalfFile)
{
    // Only the workbook exists beforehand, so the loop covers both an existing target and a new
    // one.
    const QString earlier = dir.write(u"out/results.xlsx"_s, "earlier");
    std::stop_source stopped;
    stopped.request_stop();
    for (const QString &name : { u"results.xlsx"_s, u"results.csv"_s }) {
        SCOPED_TRACE(utf8(name));
        // Filled beforehand to show that a stop clears it: a stopped export returns false with no
        // error text, which tells it from a failure.
        QString error = u"untouched"_s;
        const QString target = dir.file(u"out/"_s + name);
        const bool existed = QFileInfo::exists(target);
        EXPECT_FALSE(write_results(target, rows, &error, stopped.get_token()));
        EXPECT_TRUE(error.isEmpty()) << utf8(error);
        EXPECT_EQ(QFileInfo::exists(target), existed);

        // A path below a plain file can never be created, so this write fails whatever rights the
        // test runs with.
        const QString inside_a_file = earlier + u"/"_s + name;
        EXPECT_FALSE(write_results(inside_a_file, rows, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(TempDir::read(earlier), "earlier");
    // Hidden files are listed too, so a leftover temporary file with a dot name would show up
    // here.
    EXPECT_EQ(QDir(dir.file(u"out"_s)).entryList(QDir::Files | QDir::Hidden),
        QStringList { u"results.xlsx"_s });
}

} // namespace

} // namespace zorvell

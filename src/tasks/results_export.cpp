/*
 * Turns task rows into a CSV or XLSX file. result_row takes a snapshot of a task, and cells_of
 * later maps it to typed cells, so both formats share one column layout and differ just in how a
 * Cell is put out. write_results picks the format by file name: CSV goes straight into the
 * replacement stream, while a workbook is built in a scratch folder and then copied in. The
 * writers and the copy poll the stop token and return false when it is set.
 */
#include "tasks/results_export.h"

#include "tasks/atomic_file.h"
#include "tasks/text_util.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <array>
#include <memory>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Must equal the number of entries in result_columns(), cells_of() and the widths in write_xlsx. A
// shorter initializer still compiles and leaves empty cells or zero widths, and the header loop
// would index past a shorter column list.
constexpr size_t COLUMN_COUNT = 17;
// Excel keeps at most this many characters in a cell.
constexpr qsizetype MAX_CELL_CODE_POINTS = 32767;
constexpr int STOP_CHECK_ROWS = 1024;

// One value of the sheet.
struct Cell
{
    // kind decides which of the fields below holds the value; the others keep their defaults.
    enum class Kind { Empty, Text, Number, Time } kind = Kind::Empty;
    QString text;
    double number = 0;
    QDateTime time;

    static Cell of(const QString &text)
    {
        Cell cell;
        // An empty text stays Kind::Empty, so the workbook gets no cell at all and the CSV an
        // empty field.
        if (!text.isEmpty()) {
            cell.kind = Kind::Text;
            cell.text = text;
        }
        return cell;
    }
    static Cell of(double number)
    {
        Cell cell;
        cell.kind = Kind::Number;
        cell.number = number;
        return cell;
    }
    static Cell of(const QDateTime &time)
    {
        Cell cell;
        cell.kind = Kind::Time;
        cell.time = time;
        return cell;
    }
};

using Cells = std::array<Cell, COLUMN_COUNT>;

// The row's cells in the order of result_columns().
Cells cells_of(const ResultRow &row)
{
    const bool done = row.status == TaskStatus::Done;
    Cell file, size, finished;
    const QString filename = row.texts.filename().toString();
    // The file columns are filled for finished tasks alone. The size is read from disk now, so a
    // file moved since its download still shows its path but has no size.
    if (done && !filename.isEmpty()) {
        const QFileInfo info(filename);
        file = Cell::of(info.absoluteFilePath());
        if (info.isFile())
            size = Cell::of(double(info.size()));
    }
    // A time of 0 means none was recorded; without this test the cell would show the epoch.
    if (done && row.finished_at_ms > 0)
        finished = Cell::of(QDateTime::fromMSecsSinceEpoch(row.finished_at_ms));
    // Positional: each value must stay at the index of its header. Whole numbers go through
    // double, which is exact up to 2^53.
    return { Cell::of(double(row.task_id)), Cell::of(row.url), Cell::of(row.src_url),
        Cell::of(row.naming.name), Cell::of(row.naming.folder), Cell::of(status_text(row.status)),
        Cell::of(task_reason(row.status, row.failure, row.error)), file, size,
        Cell::of(row.texts.title().toString()), row.duration ? Cell::of(*row.duration) : Cell {},
        finished, done ? Cell {} : Cell::of(row.error), Cell::of(resolution_text(row.media)),
        Cell::of(row.media.video_codec), Cell::of(row.media.audio_codec),
        Cell::of(row.media.container) };
}

// What a spreadsheet accepts in a text cell: no control characters but tab and line breaks
// (XML cannot hold them), at most the cell's length.
QString cell_text(const QString &text)
{
    QString clean = text;
    clean.removeIf(
        [](QChar c) { return c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r'; });
    // Cut after the cleaning, so removed characters do not use up the cell's length.
    return left_code_points(clean, MAX_CELL_CODE_POINTS);
}

QString time_text(const QDateTime &time)
{
    return time.toString(u"yyyy-MM-dd HH:mm:ss"_s);
}

// ---- CSV

// A field as the common spreadsheet dialect quotes it. A text that a spreadsheet would take for
// a formula (titles come from web pages) is kept as text by a leading apostrophe.
QString csv_field(const Cell &cell)
{
    switch (cell.kind) {
    case Cell::Kind::Empty:
        return {};
    case Cell::Kind::Number:
        // Up to 15 significant digits, so a byte count such as 1073741824 is written in full and
        // not with an exponent.
        return QString::number(cell.number, 'g', 15);
    case Cell::Kind::Time:
        return time_text(cell.time);
    case Cell::Kind::Text:
        break;
    }
    QString text = cell_text(cell.text);
    // Cleaning can leave nothing of a text made of control characters, and front() below needs at
    // least one character.
    if (text.isEmpty())
        return text;
    static const QString formula_starts = u"=+-@\t\r"_s;
    if (formula_starts.contains(text.front()))
        text.prepend(u'\'');
    // Quoting comes after the apostrophe, so that the apostrophe lands inside the quotes: =A1,"x"
    // becomes '=A1,"x" and then "'=A1,""x""".
    if (text.contains(u',') || text.contains(u'"') || text.contains(u'\n') || text.contains(u'\r')
        || text.front().isSpace() || text.back().isSpace())
        text = u'"' + text.replace(u'"', u"\"\""_s) + u'"';
    return text;
}

bool write_csv(QIODevice &out, const std::vector<ResultRow> &rows, std::stop_token stop)
{
    // A short write counts as a failure, hence the comparison with the full byte count.
    auto line = [&out](const QStringList &fields) {
        const QByteArray bytes = (fields.join(u',') + u"\r\n"_s).toUtf8();
        return out.write(bytes) == bytes.size();
    };
    if (out.write("\xEF\xBB\xBF") != 3 || !line(result_columns()))
        return false;
    QStringList fields;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row 0 is checked too, so a stop requested before the first row takes effect at once.
        if (i % STOP_CHECK_ROWS == 0 && stop.stop_requested())
            return false;
        fields.clear();
        for (const Cell &cell : cells_of(rows[i]))
            fields << csv_field(cell);
        if (!line(fields))
            return false;
    }
    return true;
}

// ---- XLSX

struct WorkbookCloser
{
    void operator()(lxw_workbook *book) const
    {
        if (book)
            workbook_close(book);
    }
};

QString xlsx_error(lxw_error code)
{
    return QString::fromUtf8(lxw_strerror(code));
}

// Writes the workbook at path with libxlsxwriter, which streams each row to disk.
bool write_xlsx(
    const QString &path, const std::vector<ResultRow> &rows, QString *error, std::stop_token stop)
{
    // The extra one is the header row: 1048575 tasks fill the sheet's 1048576 rows exactly.
    if (rows.size() + 1 > size_t(LXW_ROW_MAX)) {
        *error = u"XLSX 最多 %1 行，请改为导出 CSV"_s.arg(LXW_ROW_MAX);
        return false;
    }
    // Its own temporary files go beside the workbook: tmpfile() on Windows writes to the
    // drive's root, where a user may not.
    QByteArray scratch = QFileInfo(path).absolutePath().toUtf8();
    lxw_workbook_options options {};
    // In this mode a row is flushed once a later one begins, so cells must be written in ascending
    // row order, the header first.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = scratch.data();
    const QByteArray name = path.toUtf8();
    // Declared after scratch and name, so those buffers outlive the book. On an early return the
    // closer still closes and frees it.
    std::unique_ptr<lxw_workbook, WorkbookCloser> book(
        workbook_new_opt(name.constData(), &options));
    lxw_worksheet *sheet = book ? workbook_add_worksheet(book.get(), "结果") : nullptr;
    if (!sheet) {
        *error = u"无法创建工作簿"_s;
        return false;
    }
    lxw_format *bold = workbook_add_format(book.get());
    format_set_bold(bold);
    lxw_format *time_format = workbook_add_format(book.get());
    format_set_num_format(time_format, "yyyy-mm-dd hh:mm:ss");
    const double widths[COLUMN_COUNT]
        = { 7, 40, 30, 20, 14, 8, 12, 50, 14, 30, 10, 19, 40, 11, 10, 10, 8 };
    for (lxw_col_t c = 0; c < COLUMN_COUNT; ++c)
        worksheet_set_column(sheet, c, c, widths[c], nullptr);
    // Keeps the header row in view while the sheet scrolls.
    worksheet_freeze_panes(sheet, 1, 0);

    // Each write overwrites this code, so the loops test it before the next cell; otherwise a
    // later success would hide an error.
    lxw_error failed = LXW_NO_ERROR;
    auto write = [&](lxw_row_t r, lxw_col_t c, const Cell &cell, lxw_format *format) {
        switch (cell.kind) {
        case Cell::Kind::Empty:
            return;
        case Cell::Kind::Text:
            failed = worksheet_write_string(
                sheet, r, c, cell_text(cell.text).toUtf8().constData(), format);
            return;
        case Cell::Kind::Number:
            failed = worksheet_write_number(sheet, r, c, cell.number, format);
            return;
        case Cell::Kind::Time: {
            // A sheet time has no zone, so the local clock fields are written as they are, with
            // milliseconds dropped. The format argument is ignored here, as without time_format
            // the cell would show a bare number.
            const QDate d = cell.time.date();
            const QTime t = cell.time.time();
            lxw_datetime when { d.year(), d.month(), d.day(), t.hour(), t.minute(),
                double(t.second()) };
            failed = worksheet_write_datetime(sheet, r, c, &when, time_format);
            return;
        }
        }
    };
    const QStringList &columns = result_columns();
    for (lxw_col_t c = 0; c < COLUMN_COUNT && !failed; ++c)
        write(0, c, Cell::of(columns[c]), bold);
    for (size_t i = 0; i < rows.size() && !failed; ++i) {
        if (i % STOP_CHECK_ROWS == 0 && stop.stop_requested())
            return false;
        const Cells cells = cells_of(rows[i]);
        // Row 0 holds the header, so rows[0] goes to sheet row 1.
        for (lxw_col_t c = 0; c < COLUMN_COUNT && !failed; ++c)
            write(lxw_row_t(i + 1), c, cells[c], nullptr);
    }
    // The range runs from the header to the last task: rows 0 to 3 for three tasks, the header
    // alone for none.
    if (!failed)
        failed = worksheet_autofilter(sheet, 0, 0, lxw_row_t(rows.size()), COLUMN_COUNT - 1);
    // Closing assembles the file and can fail, so it is done here, where the code can be reported;
    // the closer would drop it. workbook_close frees the book even on failure, and release()
    // prevents a second close.
    if (!failed)
        failed = workbook_close(book.release());
    if (failed) {
        *error = xlsx_error(failed);
        return false;
    }
    return true;
}

bool copy_file_into(const QString &from, QIODevice &out, std::stop_token stop)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // One MiB at a time, which bounds both the memory used and the wait until a stop is noticed.
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (stop.stop_requested())
            return false;
        const qint64 n = in.read(chunk.data(), chunk.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.write(chunk.constData(), n) != n)
            return false;
    }
}

} // namespace

ResultRow result_row(const DownloadTask &task)
{
    // Positional: the order must follow the fields of ResultRow.
    return { task.task_id, task.url, task.src_url, task.naming, task.status, task.failure,
        task.error, task.texts(), task.duration, task.finished_at_ms, task.media };
}

const QStringList &result_columns()
{
    static const QStringList columns { u"序号"_s, u"下载链接"_s, u"来源链接"_s, u"名称"_s,
        u"文件夹"_s, u"状态"_s, u"原因"_s, u"文件"_s, u"大小（字节）"_s, u"标题"_s, u"时长（秒）"_s,
        u"完成时间"_s, u"错误详情"_s, u"分辨率"_s, u"视频编码"_s, u"音频编码"_s, u"格式"_s };
    return columns;
}

QString default_results_name()
{
    return u"results_"_s + QDateTime::currentDateTime().toString(u"yyyyMMdd_HHmmss"_s) + u".xlsx"_s;
}

bool write_results(
    const QString &path, const std::vector<ResultRow> &rows, QString *error, std::stop_token stop)
{
    QString reason;
    bool ok = false;
    // Any other ending, or none, yields a workbook.
    if (path.endsWith(u".csv"_s, Qt::CaseInsensitive)) {
        ok = replace_file_atomically(
            path, [&](QIODevice &out) { return write_csv(out, rows, stop); }, &reason);
    } else {
        // libxlsxwriter writes to a name of its own choosing; its workbook is made in a private
        // folder and copied into the temporary sibling, which then replaces the file.
        const QTemporaryDir scratch;
        const QString made = scratch.filePath(u"results.xlsx"_s);
        // The scratch folder is deleted when this block ends, so the copy has to finish inside it.
        if (!scratch.isValid())
            reason = scratch.errorString();
        else if (write_xlsx(made, rows, &reason, stop))
            ok = replace_file_atomically(
                path, [&](QIODevice &out) { return copy_file_into(made, out, stop); }, &reason);
    }
    // A stop that comes after the file was replaced does not count: ok is already true and the
    // export is reported as done.
    if (!ok && stop.stop_requested()) {
        if (error)
            error->clear();
        return false;
    }
    // Some failures, such as a short write, set no reason in the writers, so a general text stands
    // in.
    if (!ok && error)
        *error = reason.isEmpty() ? u"写入被中止"_s : reason;
    return ok;
}

} // namespace zorvell

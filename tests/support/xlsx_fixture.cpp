/*
 * Writes workbooks of text cells with libxlsxwriter. Both public functions pass a callback to
 * write_book, which opens the workbook, runs the callback and closes the file; write_sheet_rows
 * fetches each row from a function of its index.
 */
#include "xlsx_fixture.h"

#include <xlsxwriter.h>

namespace zorvell {

namespace {

bool write_sheet_rows(
    lxw_worksheet *sheet, int row_count, const std::function<QStringList(int)> &row)
{
    // Rows must go in ascending order: in constant-memory mode a row is written out once a later
    // one starts and cannot be added to afterwards.
    for (int r = 0; r < row_count; ++r) {
        const QStringList cells = row(r);
        for (int c = 0; c < cells.size(); ++c) {
            if (cells.at(c).isEmpty())
                continue;
            const QByteArray text = cells.at(c).toUtf8();
            if (worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c), text.constData(), nullptr)
                != LXW_NO_ERROR)
                return false;
        }
    }
    return true;
}

bool write_book(
    const QString &path, bool constant_memory, const std::function<bool(lxw_workbook *)> &fill)
{
    lxw_workbook_options options {};
    options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
    const QByteArray file = path.toLocal8Bit();
    lxw_workbook *book = workbook_new_opt(file.constData(), &options);
    if (!book)
        return false;
    // The result is kept rather than returned at once, because workbook_close has to run even
    // after a failed fill: it writes the file and frees the workbook.
    const bool filled = fill(book);
    return workbook_close(book) == LXW_NO_ERROR && filled;
}

} // namespace

bool write_xlsx(const QString &path, const QList<QList<QStringList>> &sheets)
{
    return write_book(path, false, [&](lxw_workbook *book) {
        for (const QList<QStringList> &rows : sheets) {
            lxw_worksheet *sheet = workbook_add_worksheet(book, nullptr);
            if (!sheet
                || !write_sheet_rows(sheet, int(rows.size()), [&](int r) { return rows.at(r); }))
                return false;
        }
        return true;
    });
}

bool write_xlsx_rows(const QString &path, int row_count, const std::function<QStringList(int)> &row)
{
    return write_book(path, true, [&](lxw_workbook *book) {
        lxw_worksheet *sheet = workbook_add_worksheet(book, nullptr);
        return sheet && write_sheet_rows(sheet, row_count, row);
    });
}

} // namespace zorvell

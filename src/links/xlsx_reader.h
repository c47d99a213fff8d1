#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace zorvell {

// One cell of a worksheet row. Only text values are kept: shared strings, inline strings and the
// stored text result of a formula. Numbers, dates, booleans, errors and empty cells have no text.
struct XlsxCell
{
    int column = 0; // 1 for column A
    std::optional<QString> text;
};

struct XlsxRow
{
    qint64 number = 0; // 1 for the sheet's first row; missing rows are simply skipped numbers
    QList<XlsxCell> cells; // ascending columns, each column at most once
};

// A streaming, read-only XLSX reader: rows come one at a time straight from the inflated sheet
// part, so a sheet is never held whole. Only the shared strings table stays in memory.
// Limits that guard against hostile files (each failure reports a description):
//  - a part may inflate to at most MAX_PART_BYTES, and never beyond the size its zip entry
//    declares; a part above RATIO_CHECK_BYTES must not inflate more than MAX_RATIO times;
//  - no single XML token (a tag, a run of text) may exceed MAX_TOKEN_BYTES;
//  - parts must not carry a DTD, so no entity is ever declared or expanded;
//  - the shared strings table holds at most MAX_SHARED_STRINGS entries and MAX_SHARED_TEXT_BYTES
//    of UTF-8 text; a row holds at most MAX_ROW_TEXT code units of cell text, and all rows of the
//    workbook together MAX_TOTAL_TEXT, which bounds the work that many references to one long
//    shared string could cause;
//  - columns run from A to XFD.
class XlsxReader
{
public:
    static constexpr qint64 MAX_PART_BYTES = qint64(1) << 30;
    static constexpr qint64 RATIO_CHECK_BYTES = qint64(32) << 20;
    static constexpr qint64 MAX_RATIO = 100;
    static constexpr qint64 MAX_TOKEN_BYTES = qint64(8) << 20;
    static constexpr qsizetype MAX_SHARED_STRINGS = 10'000'000;
    static constexpr qsizetype MAX_SHARED_TEXT_BYTES = qsizetype(128) << 20;
    static constexpr qsizetype MAX_ROW_TEXT = qsizetype(16) << 20;
    static constexpr qint64 MAX_TOTAL_TEXT = qint64(256) << 20;
    static constexpr int MAX_COLUMN = 16384;

    explicit XlsxReader(const QString &path);
    ~XlsxReader();
    XlsxReader(const XlsxReader &) = delete;
    XlsxReader &operator=(const XlsxReader &) = delete;

    // Opens the archive, lists the worksheets in workbook order and loads the shared strings.
    bool open();
    qsizetype sheet_count() const;
    QString sheet_name(qsizetype index) const;
    // Calls on_row for each row of the sheet in order, rows without cells included. The row is
    // the caller's to empty: texts may be moved out of it.
    bool read_sheet(qsizetype index, const std::function<void(XlsxRow &)> &on_row);
    // What went wrong, after open() or read_sheet() returned false.
    QString error_string() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace zorvell

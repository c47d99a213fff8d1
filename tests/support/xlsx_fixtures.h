#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace zorvell {

// Workbooks for the link readers, written by an independent writer (libxlsxwriter) or, for what
// writers never produce, assembled by hand from XML parts.
namespace xlsx_fixtures {

struct FormulaText // a formula whose stored result is text
{
    QString formula, result;
};
struct FormulaNumber
{
    QString formula;
    double result = 0;
};
struct Hyperlink // a cell that shows text and links elsewhere
{
    QString url, text;
};
struct RichText // runs alternating between plain and bold
{
    QStringList runs;
};
using Value = std::variant<std::monostate, QString, double, bool, QDate, FormulaText, FormulaNumber,
    Hyperlink, RichText>;
using Row = QList<Value>; // from column A; std::monostate leaves a cell empty

struct Sheet
{
    QString name;
    QList<Row> rows; // from row 1; an empty Row is a blank row
};

// Writes the workbook with libxlsxwriter; constant_memory makes it stream inline strings.
bool write_xlsx(const QString &path, const QList<Sheet> &sheets, bool constant_memory = false);

struct ZipEntry
{
    QString name;
    QByteArray data;
    bool compress = true;
};
// Writes a zip archive with libzip, entries in the given order.
bool write_zip(const QString &path, const QList<ZipEntry> &entries);

struct RawSheet
{
    QString name;
    QString part; // file name under xl/worksheets/
    QByteArray sheet_data {}; // what goes inside <sheetData>
};
struct RawWorkbook
{
    QList<RawSheet> sheets {}; // workbook order; the zip holds the parts sorted by file name
    std::optional<QByteArray> shared_strings {}; // what goes inside <sst>
    bool absolute_targets = false; // "/xl/worksheets/..." instead of "worksheets/..."
};
// The parts of a minimal package; callers may replace or drop some before writing.
QList<ZipEntry> raw_workbook_entries(const RawWorkbook &workbook);
bool write_raw_xlsx(const QString &path, const RawWorkbook &workbook);
QByteArray worksheet_xml(const QByteArray &sheet_data);

// A zip entry as stored, for archives that no library writes: precompressed data and a stated
// size that may differ from the real one.
struct StoredEntry
{
    QByteArray name;
    QByteArray data; // as stored in the archive
    quint16 method = 0; // 0 stored, 8 deflated
    quint32 crc = 0;
    quint32 size = 0; // the uncompressed size the headers state
};
QByteArray build_zip(const QList<StoredEntry> &entries);

// Raw deflate data that inflates to head, then unit count times, then tail, about a thousand
// times smaller than its result: the body of a zip bomb, built without inflating it.
struct Deflated
{
    QByteArray data;
    quint32 crc = 0;
    quint64 size = 0;
};
Deflated deflate_repeated(
    const QByteArray &head, const QByteArray &unit, quint64 count, const QByteArray &tail);

} // namespace xlsx_fixtures

} // namespace zorvell

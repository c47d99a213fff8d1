// One part of a small workbook replaced by the input (the first byte says which), read as the
// import reads it: rows in order, cells in ascending columns within A to XFD, and the links of
// each row as the link-list reader takes them.
#include "fuzz_support.h"
#include "links/link_files.h"
#include "links/xlsx_reader.h"
#include "xlsx_fixtures.h"

using namespace zorvell;
using namespace zorvell::fuzz;
using namespace zorvell::xlsx_fixtures;

namespace {

// Where the mutations matter most: the sheet, then the shared strings, then the rest.
const QString PARTS[8] = {
    QStringLiteral("xl/worksheets/sheet1.xml"),
    QStringLiteral("xl/worksheets/sheet1.xml"),
    QStringLiteral("xl/worksheets/sheet1.xml"),
    QStringLiteral("xl/worksheets/sheet1.xml"),
    QStringLiteral("xl/sharedStrings.xml"),
    QStringLiteral("xl/workbook.xml"),
    QStringLiteral("xl/_rels/workbook.xml.rels"),
    QStringLiteral("_rels/.rels"),
};

QList<ZipEntry> template_entries()
{
    RawWorkbook book;
    book.sheets = { { QStringLiteral("链接"), QStringLiteral("sheet1.xml"),
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>https://a.example/v</t></is></c>"
        "<c r=\"B2\" t=\"s\"><v>2</v></c></row>" } };
    book.shared_strings = QByteArray("<si><t>视频链接</t></si><si><t>文章链接</t></si>"
                                     "<si><r><t>https://b.</t></r><r><t>example/p</t></r></si>");
    QList<ZipEntry> entries = raw_workbook_entries(book);
    for (ZipEntry &entry : entries)
        entry.compress = false; // storing is quicker, and the parts are read the same way
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const QList<ZipEntry> base = template_entries();
    QList<ZipEntry> entries = base;
    const QString &part = PARTS[data[0] % 8];
    for (ZipEntry &entry : entries) {
        if (entry.name == part)
            entry.data = QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    }
    const QString path = scratch_file(QStringLiteral("links.xlsx"), {});
    FUZZ_CHECK(write_zip(path, entries));

    XlsxReader reader(path);
    if (reader.open()) {
        for (qsizetype i = 0; i < reader.sheet_count(); ++i) {
            qint64 last_row = 0;
            reader.read_sheet(i, [&](XlsxRow &row) {
                FUZZ_CHECK(row.number > last_row);
                last_row = row.number;
                int last_column = 0;
                for (const XlsxCell &cell : row.cells) {
                    FUZZ_CHECK(cell.column > last_column && cell.column <= XlsxReader::MAX_COLUMN);
                    last_column = cell.column;
                }
            });
        }
    } else {
        FUZZ_CHECK(!reader.error_string().isEmpty());
    }
    const ReadResult read = read_urls_from_file(path);
    FUZZ_CHECK(!read.message.isEmpty());
    return 0;
}

/*
 * Makes .xlsx files and zip data at three levels. write_xlsx writes typed cells through
 * libxlsxwriter; write_raw_xlsx assembles the package parts from given sheet XML and packs them
 * through write_zip; build_zip lays out a zip byte by byte from data that is already in its stored
 * form. deflate_repeated produces compressed data, CRC and length for very large repetitive
 * contents by compressing one block and reusing its bytes.
 */
#include "xlsx_fixtures.h"

#include <QFile>
#include <QtEndian>

#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace xlsx_fixtures {

namespace {

// Takes over the call operator of each lambda it is built from, so std::visit picks the one whose
// parameter fits the value held.
template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
// Spelled out for clang before 17, which does not deduce an aggregate's arguments.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Writes one cell by the type its value holds and tells whether that worked. An empty cell writes
// nothing and counts as a success.
bool write_cell(lxw_worksheet *ws, lxw_row_t row, lxw_col_t col, const Value &value,
    lxw_format *date_format, lxw_format *bold)
{
    return std::visit(
        Overloaded {
            [](std::monostate) { return true; },
            [&](const QString &text) {
                return worksheet_write_string(ws, row, col, text.toUtf8().constData(), nullptr)
                    == LXW_NO_ERROR;
            },
            [&](double number) {
                return worksheet_write_number(ws, row, col, number, nullptr) == LXW_NO_ERROR;
            },
            [&](bool flag) {
                return worksheet_write_boolean(ws, row, col, flag, nullptr) == LXW_NO_ERROR;
            },
            [&](const QDate &date) {
                // A date is stored in the sheet as a plain number; the format is what makes
                // readers take it for a date.
                lxw_datetime dt { date.year(), date.month(), date.day(), 0, 0, 0 };
                return worksheet_write_datetime(ws, row, col, &dt, date_format) == LXW_NO_ERROR;
            },
            [&](const FormulaText &f) {
                // libxlsxwriter does not calculate formulas, so the result is stored beside the
                // formula as its cached value.
                return worksheet_write_formula_str(ws, row, col, f.formula.toUtf8().constData(),
                           nullptr, f.result.toUtf8().constData())
                    == LXW_NO_ERROR;
            },
            [&](const FormulaNumber &f) {
                return worksheet_write_formula_num(
                           ws, row, col, f.formula.toUtf8().constData(), nullptr, f.result)
                    == LXW_NO_ERROR;
            },
            [&](const Hyperlink &link) {
                return worksheet_write_url_opt(ws, row, col, link.url.toUtf8().constData(), nullptr,
                           link.text.toUtf8().constData(), nullptr)
                    == LXW_NO_ERROR;
            },
            [&](const RichText &rich) {
                // libxlsxwriter wants a null-terminated array of pointers to tuples, which in turn
                // point at the UTF-8 bytes. Each list is completed before pointers into it are
                // taken, since a later append could move its elements. Runs at odd indexes are
                // bold: a, b, c come out plain, bold, plain.
                QList<QByteArray> texts;
                QList<lxw_rich_string_tuple> tuples;
                for (const QString &run : rich.runs)
                    texts.append(run.toUtf8());
                for (qsizetype i = 0; i < texts.size(); ++i)
                    tuples.append({ i % 2 ? bold : nullptr, texts[i].data() });
                QList<lxw_rich_string_tuple *> pointers;
                for (lxw_rich_string_tuple &t : tuples)
                    pointers.append(&t);
                pointers.append(nullptr);
                return worksheet_write_rich_string(ws, row, col, pointers.data(), nullptr)
                    == LXW_NO_ERROR;
            },
        },
        value);
}

// Zip and deflate lengths are little-endian whatever the host, so 0x0102 is appended as the bytes
// 02 01.
void put16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void put32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// Runs deflate over input and appends what it gives, ending byte-aligned without a final block.
void deflate_into(QByteArray &out, const QByteArray &input, const QByteArray &dictionary)
{
    z_stream z {};
    // Negative window bits ask for raw deflate without the zlib header and checksum, which is the
    // form a zip entry holds; 15 means a 32 KiB window.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // With a preset dictionary the output may refer back into those bytes, so it decodes only
    // where the same bytes have just been output.
    if (!dictionary.isEmpty())
        deflateSetDictionary(
            &z, reinterpret_cast<const Bytef *>(dictionary.constData()), uInt(dictionary.size()));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    z.avail_in = uInt(input.size());
    // deflate is called once, so the buffer must take the whole output; the 64 bytes leave room
    // for the flush marker on top of the bound.
    QByteArray buffer(int(deflateBound(&z, uLong(input.size()))) + 64, Qt::Uninitialized);
    z.next_out = reinterpret_cast<Bytef *>(buffer.data());
    z.avail_out = uInt(buffer.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.append(buffer.constData(), buffer.size() - z.avail_out);
    deflateEnd(&z);
}

quint32 crc_of(const QByteArray &data, quint32 crc = 0)
{
    return quint32(
        crc32(crc, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

const QByteArray XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const QByteArray MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const QByteArray REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

} // namespace

bool write_xlsx(const QString &path, const QList<Sheet> &sheets, bool constant_memory)
{
    lxw_workbook_options options {};
    options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
    lxw_workbook *wb = workbook_new_opt(QFile::encodeName(path).constData(), &options);
    if (!wb)
        return false;
    lxw_format *date_format = workbook_add_format(wb);
    // Formats belong to the workbook, so both are made once and shared by the cells of all sheets.
    format_set_num_format(date_format, "yyyy-mm-dd");
    lxw_format *bold = workbook_add_format(wb);
    format_set_bold(bold);
    bool ok = true;
    for (const Sheet &sheet : sheets) {
        // A null name lets libxlsxwriter choose its default, such as Sheet1.
        lxw_worksheet *ws = workbook_add_worksheet(
            wb, sheet.name.isEmpty() ? nullptr : sheet.name.toUtf8().constData());
        if (!ws) {
            ok = false;
            continue;
        }
        for (qsizetype r = 0; r < sheet.rows.size(); ++r) {
            // write_cell stands before ok, so after a failed cell the later ones are still
            // written. Going row by row also suits constant-memory mode, which cannot return to an
            // earlier row.
            for (qsizetype c = 0; c < sheet.rows[r].size(); ++c)
                ok = write_cell(ws, lxw_row_t(r), lxw_col_t(c), sheet.rows[r][c], date_format, bold)
                    && ok;
        }
    }
    // The close comes first in the condition so that it runs whatever ok says: it writes the file
    // and frees the workbook.
    return workbook_close(wb) == LXW_NO_ERROR && ok;
}

bool write_zip(const QString &path, const QList<ZipEntry> &entries)
{
    int code = 0;
    zip_t *archive
        = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        return false;
    // libzip reads the buffers at zip_close, so they must live until then.
    QList<QByteArray> names;
    for (const ZipEntry &entry : entries)
        names.append(entry.name.toUtf8());
    bool ok = true;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries[i];
        zip_source_t *source = zip_source_buffer(
            archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
        const zip_int64_t index
            = source ? zip_file_add(archive, names[i].constData(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source)
                zip_source_free(source);
            // A failed entry is left out and the rest are still added, but the function then
            // returns false.
            ok = false;
            continue;
        }
        zip_set_file_compression(
            archive, zip_uint64_t(index), entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    }
    return zip_close(archive) == 0 && ok;
}

// sheet_data is inserted as it is, so it has to be row elements with their text already escaped.
// The r prefix is declared for relationship attributes inside it.
QByteArray worksheet_xml(const QByteArray &sheet_data)
{
    return XML_HEAD + "<worksheet xmlns=\"" + MAIN_NS + "\" xmlns:r=\"" + REL_NS + "\"><sheetData>"
        + sheet_data + "</sheetData></worksheet>";
}

// Grows the content types, the sheet list and the relationships side by side, since a reader
// follows one to the next. A first sheet with part "a.xml" is listed under rId1, whose
// relationship points to worksheets/a.xml, whose type is set by an Override. Names and parts go in
// unescaped.
QList<ZipEntry> raw_workbook_entries(const RawWorkbook &workbook)
{
    QByteArray types = XML_HEAD
        + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Override PartName=\"/xl/workbook.xml\" "
          "ContentType=\"application/"
          "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    QByteArray book
        = XML_HEAD + "<workbook xmlns=\"" + MAIN_NS + "\" xmlns:r=\"" + REL_NS + "\"><sheets>";
    QByteArray rels = XML_HEAD
        + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    QList<ZipEntry> sheets;
    for (qsizetype i = 0; i < workbook.sheets.size(); ++i) {
        const RawSheet &sheet = workbook.sheets[i];
        const QByteArray id = "rId" + QByteArray::number(i + 1);
        const QByteArray part = sheet.part.toUtf8();
        book += "<sheet name=\"" + sheet.name.toUtf8() + "\" sheetId=\"" + QByteArray::number(i + 1)
            + "\" r:id=\"" + id + "\"/>";
        // A relative target is resolved from xl/, the folder of workbook.xml, so
        // "worksheets/a.xml" and "/xl/worksheets/a.xml" name the same part.
        rels += "<Relationship Id=\"" + id
            + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "worksheet\" Target=\""
            + (workbook.absolute_targets ? "/xl/worksheets/" : "worksheets/") + part + "\"/>";
        types += "<Override PartName=\"/xl/worksheets/" + part
            + "\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        sheets.append({ u"xl/worksheets/"_s + sheet.part, worksheet_xml(sheet.sheet_data) });
    }
    // Sorts only the order in the archive; the order of the sheets is already fixed in book. Parts
    // given as b.xml, a.xml are stored with a.xml first while b.xml stays the first sheet.
    std::sort(sheets.begin(), sheets.end(),
        [](const ZipEntry &a, const ZipEntry &b) { return a.name < b.name; });
    book += "</sheets></workbook>";

    QList<ZipEntry> entries;
    if (workbook.shared_strings) {
        // An id without a number cannot clash with the rId1, rId2 and so on of the sheets.
        rels += "<Relationship Id=\"rIdStrings\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "sharedStrings\" Target=\""
            + QByteArray(workbook.absolute_targets ? "/xl/" : "") + "sharedStrings.xml\"/>";
        types += "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
        entries.append({ u"xl/sharedStrings.xml"_s,
            XML_HEAD + "<sst xmlns=\"" + MAIN_NS + "\">" + *workbook.shared_strings + "</sst>" });
    }
    rels += "</Relationships>";
    types += "</Types>";

    // Each prepend goes before the last, so the list ends up as content types, package
    // relationships, workbook, its relationships, shared strings if given, then sheets.
    entries.prepend({ u"xl/_rels/workbook.xml.rels"_s, rels });
    entries.prepend({ u"xl/workbook.xml"_s, book });
    entries.prepend({ u"_rels/.rels"_s,
        XML_HEAD
            + "<Relationships "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
              "relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
              "</Relationships>" });
    entries.prepend({ u"[Content_Types].xml"_s, types });
    entries.append(sheets);
    return entries;
}

bool write_raw_xlsx(const QString &path, const RawWorkbook &workbook)
{
    return write_zip(path, raw_workbook_entries(workbook));
}

// Writes each entry's local header and data while collecting its directory record, then appends
// the directory and the end record. Method, CRC, size and data are taken as given and not checked
// against each other. Offsets have 32 bits and the entry count 16, which limits what the archive
// may hold.
QByteArray build_zip(const QList<StoredEntry> &entries)
{
    QByteArray out, directory;
    for (const StoredEntry &e : entries) {
        // Taken before the header is appended, as the directory record must point at its start. A
        // header has 30 fixed bytes, so after a first entry named "a" with 5 data bytes the second
        // starts at 36.
        const quint32 offset = quint32(out.size());
        put32(out, 0x04034b50);
        put16(out, 20); // version needed
        put16(out, 0); // flags
        put16(out, e.method);
        put16(out, 0); // time
        put16(out, 0x21); // date: 1980-01-01
        put32(out, e.crc);
        // The compressed size is the real length of data; the uncompressed size after it is
        // whatever the entry states.
        put32(out, quint32(e.data.size()));
        put32(out, e.size);
        put16(out, quint16(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;

        put32(directory, 0x02014b50);
        put16(directory, 20); // made by
        put16(directory, 20);
        put16(directory, 0);
        put16(directory, e.method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, e.crc);
        put32(directory, quint32(e.data.size()));
        put32(directory, e.size);
        put16(directory, quint16(e.name.size()));
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, offset);
        directory += e.name;
    }
    // Taken before the directory is appended, because the end record gives the place where it
    // starts.
    const quint32 directory_offset = quint32(out.size());
    out += directory;
    put32(out, 0x06054b50);
    // Two disk numbers, then the entry count for this disk and in total, which agree in an archive
    // of one disk.
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(entries.size()));
    put16(out, quint16(entries.size()));
    put32(out, quint32(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// Gives the raw deflate stream, CRC and length of head, count units and tail without building the
// whole text. The first stretch is deflated as usual, full blocks are copies of one compressed
// block, the remainder is deflated by itself and a stored block closes the stream. unit must not
// be empty, as its size is a divisor.
Deflated deflate_repeated(
    const QByteArray &head, const QByteArray &unit, quint64 count, const QByteArray &tail)
{
    // About 1 MiB in whole units: 100 bytes give 10485 units. A unit larger than that still gives
    // a block of one.
    const quint64 block_units = std::max<quint64>(1, (1 << 20) / unit.size());
    const QByteArray block = unit.repeated(qsizetype(block_units));
    // The window deflate may look back into, filled with whole units ending where a block ends.
    const QByteArray window = unit.repeated(qsizetype(32768 / unit.size() + 1));

    Deflated result;
    const quint64 first_units = std::min(count, block_units);
    const QByteArray first = head + unit.repeated(qsizetype(first_units));
    deflate_into(result.data, first, QByteArray());
    result.crc = crc_of(first);

    // Something is left only when the first stretch held a full block, at least 512 KiB of units,
    // so the decoder's 32 KiB window then holds the same bytes as the preset one.
    quint64 left = count - first_units;
    if (left >= block_units) {
        // One block deflated against the window decodes the same after any run of units.
        QByteArray deflated;
        deflate_into(deflated, block, window);
        const quint32 block_crc = crc_of(block);
        // With count 30000 and 10485 units a block, 19515 are left here; one copy is appended and
        // 9030 go on to the remainder. The CRC is combined from the two CRCs and the block length,
        // without reading the units again.
        for (; left >= block_units; left -= block_units) {
            result.data += deflated;
            result.crc = quint32(crc32_combine(result.crc, block_crc, z_off_t(block.size())));
        }
    }
    if (left > 0) {
        const QByteArray rest = unit.repeated(qsizetype(left));
        deflate_into(result.data, rest, window);
        result.crc = quint32(crc32_combine(result.crc, crc_of(rest), z_off_t(rest.size())));
    }
    // A final stored block carries the tail.
    result.data += char(0x01);
    // A stored block gives its length and then the complement: 5 bytes are written as 05 00 FA FF.
    // With 16 bits for it, tail may have at most 65535 bytes.
    put16(result.data, quint16(tail.size()));
    put16(result.data, quint16(~tail.size()));
    result.data += tail;
    result.crc = quint32(crc32_combine(result.crc, crc_of(tail), z_off_t(tail.size())));
    result.size = quint64(head.size()) + count * quint64(unit.size()) + quint64(tail.size());
    return result;
}

} // namespace xlsx_fixtures

} // namespace zorvell

#include "links/xlsx_reader.h"

#include "links/xml_scanner.h"

#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QXmlStreamReader>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype CHUNK_BYTES = 64 * 1024;

struct Relationship
{
    QString type;
    QString target;
    bool external = false;
};

// The folder part of a part name, with its trailing "/" ("xl/" for "xl/workbook.xml").
QString folder_of(const QString &part)
{
    return part.left(part.lastIndexOf(u'/') + 1);
}

// A relationship target is relative to the folder of the part that holds it, or absolute from
// the package root when it starts with "/".
QString resolve_target(const QString &source_part, const QString &target)
{
    const QString joined = target.startsWith(u'/') ? target : folder_of(source_part) + target;
    QStringList segments;
    for (const QString &segment : joined.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u".")
            continue;
        if (segment == u"..") {
            if (!segments.isEmpty())
                segments.removeLast();
            continue;
        }
        segments.append(segment);
    }
    return segments.join(u'/');
}

// A non-negative decimal number; -1 when the text is anything else.
qint64 parse_count(QStringView text)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 15)
        return -1;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

bool is_ascii(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether the text is empty once trimmed, with the same white space as QString::trimmed().
bool is_blank(std::string_view bytes)
{
    if (is_ascii(bytes))
        return std::all_of(bytes.begin(), bytes.end(), is_ascii_space);
    return QString::fromUtf8(bytes.data(), bytes.size()).trimmed().isEmpty();
}

// parse_count() on UTF-8, without building a QString for the plain ASCII numbers of a sheet.
qint64 parse_count(std::string_view bytes)
{
    // Bare digits, as writers put them, need no trimming.
    if (!bytes.empty() && bytes.size() <= 15) {
        qint64 value = 0;
        size_t k = 0;
        for (; k < bytes.size() && bytes[k] >= '0' && bytes[k] <= '9'; ++k)
            value = value * 10 + (bytes[k] - '0');
        if (k == bytes.size())
            return value;
    }
    if (!is_ascii(bytes))
        return parse_count(QString::fromUtf8(bytes.data(), bytes.size()));
    while (!bytes.empty() && is_ascii_space(bytes.front()))
        bytes.remove_prefix(1);
    while (!bytes.empty() && is_ascii_space(bytes.back()))
        bytes.remove_suffix(1);
    if (bytes.empty() || bytes.size() > 15)
        return -1;
    qint64 value = 0;
    for (const char c : bytes) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Parses a cell reference such as "B12" or "$B$12" into its column (1 for A); 0 when invalid.
int column_of(std::string_view ref)
{
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$')
        ++i;
    int column = 0;
    int letters = 0;
    for (; i < ref.size(); ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        if (c < 'A' || c > 'Z')
            break;
        if (++letters > 3)
            return 0;
        column = column * 26 + (c - 'A' + 1);
    }
    if (letters == 0)
        return 0;
    if (i < ref.size() && ref[i] == '$')
        ++i;
    if (i == ref.size())
        return 0; // a column needs its row number
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9')
            return 0;
    }
    return column;
}

QString from_utf8(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// "<name attributes>text</name>" at the front of bytes, with text free of markup: its size,
// and the raw text; 0 for anything else.
qsizetype plain_text_element(std::string_view bytes, std::string_view name, std::string_view &text)
{
    size_t start = name.size() + 2;
    // Most such tags carry no attributes: "<name>" needs no parsing.
    if (bytes.size() < start || bytes[0] != '<' || !same_name(bytes.substr(1, name.size()), name)
        || bytes[start - 1] != '>') {
        XmlScanner::PlainTag tag;
        if (!XmlScanner::plain_start_tag(bytes, tag) || !same_name(tag.name, name)
            || tag.self_closing)
            return 0;
        start = size_t(tag.size);
    }
    const void *lt = std::memchr(bytes.data() + start, '<', bytes.size() - start);
    if (!lt)
        return 0;
    const size_t end = size_t(static_cast<const char *>(lt) - bytes.data());
    const qsizetype close = XmlScanner::plain_end_tag(bytes.substr(end), name);
    if (close == 0)
        return 0;
    text = bytes.substr(start, end - start);
    return qsizetype(end) + close;
}

// Raw text content as a Text token would carry it, decoded into scratch when it must be;
// nothing when a reference is invalid, which the token path then reports.
std::optional<std::string_view> decoded_content(
    XmlScanner &xml, std::string_view raw, std::string &scratch)
{
    if (!std::memchr(raw.data(), '&', raw.size()) && !std::memchr(raw.data(), '\r', raw.size()))
        return raw;
    if (!xml.decode_text(raw, scratch))
        return std::nullopt;
    return std::string_view(scratch);
}

QString zip_error_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

} // namespace

struct XlsxReader::Private
{
    struct Sheet
    {
        QString name;
        zip_int64_t entry = -1;
        QString part;
    };

    using TokenHandler = std::function<bool(QXmlStreamReader &)>;

    QString path;
    zip_t *archive = nullptr;
    QString error;
    QList<Sheet> sheets;
    // The shared strings as one block of UTF-8 with the start of each entry, plus the end.
    std::string shared_text;
    QList<quint32> shared_starts;
    qint64 total_text = 0; // cell text handed out so far, all sheets

    bool fail(const QString &message)
    {
        error = message;
        return false;
    }

    // The zip entry of a part; part names compare without regard to case.
    zip_int64_t locate(const QString &part) const
    {
        const QByteArray name = part.toUtf8();
        zip_int64_t index = zip_name_locate(archive, name.constData(), 0);
        if (index < 0)
            index = zip_name_locate(archive, name.constData(), ZIP_FL_NOCASE);
        if (index < 0) {
            const QByteArray decoded = QByteArray::fromPercentEncoding(name);
            if (decoded != name)
                index = zip_name_locate(archive, decoded.constData(), ZIP_FL_NOCASE);
        }
        return index;
    }

    zip_file_t *open_part(zip_int64_t entry, const QString &part, qint64 &declared);
    bool stream_part(zip_int64_t entry, const QString &part, const TokenHandler &on_token);
    // Like stream_part, for the large parts: on_token(XmlScanner::Token, XmlScanner &). Before
    // each token, fast_lane(XmlScanner &) may consume the common shapes whole; both return false
    // on a failure.
    template <typename Handler, typename FastLane>
    bool scan_part(
        zip_int64_t entry, const QString &part, Handler &&on_token, FastLane &&fast_lane);
    bool read_relationships(const QString &rels_part, QHash<QString, Relationship> &out);
    bool read_shared_strings(zip_int64_t entry, const QString &part);
};

XlsxReader::XlsxReader(const QString &path)
    : d(std::make_unique<Private>())
{
    d->path = path;
}

XlsxReader::~XlsxReader()
{
    if (d->archive)
        zip_discard(d->archive);
}

// Opens a part for inflating once its zip entry passes the size and ratio limits.
zip_file_t *XlsxReader::Private::open_part(zip_int64_t entry, const QString &part, qint64 &declared)
{
    const auto refuse = [this](const QString &message) -> zip_file_t * {
        fail(message);
        return nullptr;
    };
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, zip_uint64_t(entry), 0, &st) != 0)
        return refuse(part + u": "_s + QString::fromLocal8Bit(zip_strerror(archive)));
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
        return refuse(part + u": the zip entry does not state its size"_s);
    declared = qint64(std::min<zip_uint64_t>(st.size, zip_uint64_t(1) << 62));
    const qint64 compressed = qint64(std::min<zip_uint64_t>(st.comp_size, zip_uint64_t(1) << 40));
    if (declared > MAX_PART_BYTES)
        return refuse(u"%1: the part inflates to %2 bytes, more than the limit of %3"_s.arg(part)
                          .arg(declared)
                          .arg(MAX_PART_BYTES));
    if (declared > RATIO_CHECK_BYTES && declared > MAX_RATIO * std::max<qint64>(compressed, 1))
        return refuse(u"%1: the part inflates %2 times (%3 bytes), suspected zip bomb"_s.arg(part)
                          .arg(declared / std::max<qint64>(compressed, 1))
                          .arg(declared));

    zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(entry), 0);
    if (!file)
        return refuse(part + u": "_s + QString::fromLocal8Bit(zip_strerror(archive)));
    return file;
}

bool XlsxReader::Private::stream_part(
    zip_int64_t entry, const QString &part, const TokenHandler &on_token)
{
    qint64 declared = 0;
    zip_file_t *file = open_part(entry, part, declared);
    if (!file)
        return false;
    const auto close_file = qScopeGuard([file] { zip_fclose(file); });

    QXmlStreamReader xml;
    QByteArray chunk(CHUNK_BYTES, Qt::Uninitialized);
    qint64 inflated = 0;
    qint64 inflated_at_token = 0;
    int depth = 0;
    bool root_closed = false;
    while (!root_closed) {
        const zip_int64_t n = zip_fread(file, chunk.data(), zip_uint64_t(chunk.size()));
        if (n < 0)
            return fail(part + u": "_s + QString::fromLocal8Bit(zip_file_strerror(file)));
        if (n == 0)
            break;
        inflated += n;
        // An entry that inflates beyond its stated size is corrupt or hostile.
        if (inflated > declared)
            return fail(part + u": the part inflates beyond the size its zip entry states"_s);
        xml.addData(QByteArray(chunk.constData(), n));
        for (;;) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::Invalid) {
                if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError)
                    break;
                return fail(u"%1 (line %2, column %3): %4"_s.arg(part)
                                .arg(xml.lineNumber())
                                .arg(xml.columnNumber())
                                .arg(xml.errorString()));
            }
            inflated_at_token = inflated;
            // Workbook parts never need a DTD; refusing it rules out entity expansion.
            if (token == QXmlStreamReader::DTD)
                return fail(part + u": a document type declaration is not allowed"_s);
            if (token == QXmlStreamReader::StartElement) {
                ++depth;
            } else if (token == QXmlStreamReader::EndElement) {
                if (--depth == 0)
                    root_closed = true;
            }
            if (!on_token(xml))
                return false;
            if (root_closed)
                break;
        }
        // QXmlStreamReader buffers a token until it is complete: bound that buffer.
        if (inflated - inflated_at_token > MAX_TOKEN_BYTES)
            return fail(
                u"%1: an XML token is longer than %2 bytes"_s.arg(part).arg(MAX_TOKEN_BYTES));
    }
    if (!root_closed)
        return fail(part + u": the XML ends unexpectedly"_s);
    return true;
}

template <typename Handler, typename FastLane>
bool XlsxReader::Private::scan_part(
    zip_int64_t entry, const QString &part, Handler &&on_token, FastLane &&fast_lane)
{
    qint64 declared = 0;
    zip_file_t *file = open_part(entry, part, declared);
    if (!file)
        return false;
    const auto close_file = qScopeGuard([file] { zip_fclose(file); });

    XmlScanner xml(MAX_TOKEN_BYTES);
    QByteArray chunk(CHUNK_BYTES, Qt::Uninitialized);
    qint64 inflated = 0;
    bool at_end = false;
    for (;;) {
        if (!fast_lane(xml))
            return false;
        const XmlScanner::Token token = xml.next();
        if (token == XmlScanner::Token::NeedData) {
            if (at_end)
                return fail(part + u": the XML ends unexpectedly"_s);
            const zip_int64_t n = zip_fread(file, chunk.data(), zip_uint64_t(chunk.size()));
            if (n < 0)
                return fail(part + u": "_s + QString::fromLocal8Bit(zip_file_strerror(file)));
            if (n == 0) {
                at_end = true;
                xml.finish();
                continue;
            }
            inflated += n;
            // An entry that inflates beyond its stated size is corrupt or hostile.
            if (inflated > declared)
                return fail(part + u": the part inflates beyond the size its zip entry states"_s);
            xml.add_data(chunk.constData(), n);
            continue;
        }
        if (token == XmlScanner::Token::Error) {
            switch (xml.error()) {
            case XmlScanner::Error::DocType:
                return fail(part + u": a document type declaration is not allowed"_s);
            case XmlScanner::Error::TokenTooLong:
                return fail(
                    u"%1: an XML token is longer than %2 bytes"_s.arg(part).arg(MAX_TOKEN_BYTES));
            default:
                return fail(u"%1 (line %2, column %3): %4"_s.arg(part)
                                .arg(xml.line_number())
                                .arg(xml.column_number())
                                .arg(xml.error_string()));
            }
        }
        if (!on_token(token, xml))
            return false;
        if (token == XmlScanner::Token::EndElement && xml.depth() == 0)
            return true;
    }
}

bool XlsxReader::Private::read_relationships(
    const QString &rels_part, QHash<QString, Relationship> &out)
{
    const zip_int64_t entry = locate(rels_part);
    if (entry < 0)
        return true;
    return stream_part(entry, rels_part, [&out](QXmlStreamReader &xml) {
        if (xml.tokenType() == QXmlStreamReader::StartElement && xml.name() == u"Relationship") {
            const QXmlStreamAttributes attrs = xml.attributes();
            const QString id = attrs.value("Id"_L1).toString();
            if (!id.isEmpty() && !out.contains(id)) {
                Relationship rel;
                rel.type = attrs.value("Type"_L1).toString();
                rel.target = attrs.value("Target"_L1).toString();
                rel.external
                    = attrs.value("TargetMode"_L1).compare(u"External", Qt::CaseInsensitive) == 0;
                out.insert(id, rel);
            }
        }
        return true;
    });
}

bool XlsxReader::Private::read_shared_strings(zip_int64_t entry, const QString &part)
{
    // Each entry's text goes straight into shared_text; an entry that starts again drops what
    // its unfinished start left there.
    shared_starts = { 0 };
    // The text is never longer than its part: one allocation up front spares the copies and
    // fresh pages of a buffer that doubles its way to many megabytes.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, zip_uint64_t(entry), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        shared_text.reserve(size_t(std::min<zip_uint64_t>(st.size, MAX_SHARED_TEXT_BYTES)));
    bool in_item = false;
    bool in_text = false;
    int phonetic = 0; // inside <rPh>, whose text is a reading aid and no part of the value
    auto too_long = [&] {
        return fail(
            u"%1: the shared strings exceed %2 bytes"_s.arg(part).arg(MAX_SHARED_TEXT_BYTES));
    };
    // Items of one plain run, "<si><t>text</t></si>", are read whole.
    std::string scratch;
    auto plain_items = [&](XmlScanner &xml) {
        if (in_item)
            return true;
        const std::string_view bytes = xml.buffered();
        qsizetype used = 0;
        for (;;) {
            const std::string_view rest = bytes.substr(size_t(used));
            constexpr std::string_view open_item = "<si>";
            if (!rest.starts_with(open_item))
                break;
            std::string_view raw;
            const qsizetype text_end = qsizetype(open_item.size())
                + plain_text_element(rest.substr(open_item.size()), "t", raw);
            const qsizetype item_end = text_end > qsizetype(open_item.size())
                ? XmlScanner::plain_end_tag(rest.substr(size_t(text_end)), "si")
                : 0;
            const std::optional<std::string_view> text
                = item_end ? decoded_content(xml, raw, scratch) : std::nullopt;
            if (!text)
                break;
            shared_text.resize(shared_starts.constLast());
            if (shared_text.size() + text->size() > size_t(MAX_SHARED_TEXT_BYTES))
                return too_long();
            shared_text.append(*text);
            if (shared_starts.size() > MAX_SHARED_STRINGS)
                return fail(u"%1: more than %2 shared strings"_s.arg(part).arg(MAX_SHARED_STRINGS));
            shared_starts.append(quint32(shared_text.size()));
            used += text_end + item_end;
        }
        xml.consume(used);
        return true;
    };
    const auto on_token = [&](XmlScanner::Token token, XmlScanner &xml) {
        switch (token) {
        case XmlScanner::Token::StartElement: {
            const std::string_view name = xml.name();
            if (name == "si") {
                in_item = true;
                shared_text.resize(shared_starts.constLast());
            } else if (in_item && name == "rPh") {
                ++phonetic;
            } else if (in_item && phonetic == 0 && name == "t") {
                in_text = true;
            }
            break;
        }
        case XmlScanner::Token::Text:
            if (in_text) {
                const std::string_view text = xml.text();
                if (shared_text.size() + text.size() > size_t(MAX_SHARED_TEXT_BYTES))
                    return too_long();
                shared_text.append(text);
            }
            break;
        case XmlScanner::Token::EndElement: {
            const std::string_view name = xml.name();
            if (name == "t") {
                in_text = false;
            } else if (name == "rPh") {
                phonetic = std::max(0, phonetic - 1);
            } else if (name == "si" && in_item) {
                in_item = false;
                if (shared_starts.size() > MAX_SHARED_STRINGS)
                    return fail(
                        u"%1: more than %2 shared strings"_s.arg(part).arg(MAX_SHARED_STRINGS));
                shared_starts.append(quint32(shared_text.size()));
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    return scan_part(entry, part, on_token, plain_items);
}

bool XlsxReader::open()
{
    int code = 0;
    d->archive = zip_open(QFile::encodeName(d->path).constData(), ZIP_RDONLY, &code);
    if (!d->archive)
        return d->fail(u"cannot open the workbook: "_s + zip_error_text(code));

    // The package relationships name the workbook part; "xl/workbook.xml" by convention.
    QHash<QString, Relationship> package_rels;
    if (!d->read_relationships(u"_rels/.rels"_s, package_rels))
        return false;
    QString workbook = u"xl/workbook.xml"_s;
    for (const Relationship &rel : std::as_const(package_rels)) {
        if (!rel.external && rel.type.endsWith(u"/officeDocument")) {
            workbook = resolve_target(QString(), rel.target);
            break;
        }
    }
    const zip_int64_t workbook_entry = d->locate(workbook);
    if (workbook_entry < 0)
        return d->fail(u"not a valid XLSX workbook: "_s + workbook + u" is missing"_s);

    QHash<QString, Relationship> rels;
    const QString rels_part = folder_of(workbook) + u"_rels/"_s
        + workbook.mid(workbook.lastIndexOf(u'/') + 1) + u".rels"_s;
    if (!d->read_relationships(rels_part, rels))
        return false;

    struct Listed
    {
        QString name, rel_id;
    };
    QList<Listed> listed;
    bool in_sheets = false;
    const bool read = d->stream_part(workbook_entry, workbook, [&](QXmlStreamReader &xml) {
        if (xml.tokenType() == QXmlStreamReader::StartElement) {
            if (xml.name() == u"sheets") {
                in_sheets = true;
            } else if (in_sheets && xml.name() == u"sheet") {
                Listed sheet;
                for (const QXmlStreamAttribute &attr : xml.attributes()) {
                    if (attr.name() == u"name" && attr.namespaceUri().isEmpty())
                        sheet.name = attr.value().toString();
                    else if (attr.name() == u"id" && !attr.namespaceUri().isEmpty())
                        sheet.rel_id = attr.value().toString();
                }
                listed.append(sheet);
            }
        } else if (xml.tokenType() == QXmlStreamReader::EndElement && xml.name() == u"sheets") {
            in_sheets = false;
        }
        return true;
    });
    if (!read)
        return false;

    for (const Listed &sheet : std::as_const(listed)) {
        const auto rel = rels.constFind(sheet.rel_id);
        if (rel == rels.cend())
            return d->fail(u"%1: sheet \"%2\" has no relationship"_s.arg(workbook, sheet.name));
        // Chart, dialog and macro sheets hold no cell values.
        if (rel->external || !rel->type.endsWith(u"/worksheet"))
            continue;
        const QString part = resolve_target(workbook, rel->target);
        const zip_int64_t entry = d->locate(part);
        if (entry < 0)
            return d->fail(u"%1: the part of sheet \"%2\" is missing"_s.arg(part, sheet.name));
        d->sheets.append({ sheet.name, entry, part });
    }

    QString strings_part = folder_of(workbook) + u"sharedStrings.xml"_s;
    for (const Relationship &rel : std::as_const(rels)) {
        if (!rel.external && rel.type.endsWith(u"/sharedStrings")) {
            strings_part = resolve_target(workbook, rel.target);
            break;
        }
    }
    if (const zip_int64_t entry = d->locate(strings_part); entry >= 0)
        return d->read_shared_strings(entry, strings_part);
    d->shared_starts = { 0 };
    return true;
}

qsizetype XlsxReader::sheet_count() const
{
    return d->sheets.size();
}

QString XlsxReader::sheet_name(qsizetype index) const
{
    return d->sheets.value(index).name;
}

QString XlsxReader::error_string() const
{
    return d->error;
}

bool XlsxReader::read_sheet(qsizetype index, const std::function<void(XlsxRow &)> &on_row)
{
    if (index < 0 || index >= d->sheets.size())
        return d->fail(u"no sheet %1"_s.arg(index));
    const Private::Sheet &sheet = d->sheets.at(index);
    const QString &part = sheet.part;

    enum class Kind { Other, Shared, Inline, FormulaText };
    bool in_data = false, in_row = false, in_cell = false, in_value = false, in_inline = false,
         in_text = false, has_value = false, has_inline = false;
    int phonetic = 0;
    XlsxRow row;
    qint64 last_row = 0;
    qsizetype row_text = 0;
    int column = 0;
    Kind kind = Kind::Other;
    std::string value; // UTF-8, decoded only for the cells that keep it

    // What a row or cell start means, whichever way its tag was read.
    auto begin_row = [&](std::string_view ref) -> bool {
        qint64 number = last_row + 1;
        if (!ref.empty()) {
            number = parse_count(ref);
            if (number < 1)
                return d->fail(u"%1: row number \"%2\" is invalid"_s.arg(part, from_utf8(ref)));
            // Rows out of order keep file order rather than being lost.
            number = std::max(number, last_row + 1);
        }
        last_row = number;
        row.number = number;
        row.cells.clear();
        row_text = 0;
        column = 0;
        return true;
    };
    auto begin_cell = [&](std::string_view ref) -> bool {
        if (ref.empty()) {
            column = column + 1;
        } else {
            column = column_of(ref);
            if (column == 0)
                return d->fail(u"%1: cell reference \"%2\" is invalid"_s.arg(part, from_utf8(ref)));
        }
        if (column > MAX_COLUMN)
            return d->fail(u"%1: row %2 has a cell beyond column XFD"_s.arg(part).arg(row.number));
        value.clear();
        has_value = has_inline = false;
        return true;
    };
    auto kind_of = [](std::string_view type) {
        return same_name(type, "s")        ? Kind::Shared
            : same_name(type, "inlineStr") ? Kind::Inline
            : same_name(type, "str")       ? Kind::FormulaText
                                           : Kind::Other;
    };
    auto append_value = [&](std::string_view text) -> bool {
        // Numbers, booleans and the like are never looked at, so their text is not kept.
        if (kind == Kind::Other)
            return true;
        // Three bytes of UTF-8 at most per UTF-16 unit: this much is sure to fail below.
        if (qsizetype(value.size() + text.size()) > 4 * MAX_ROW_TEXT)
            return d->fail(u"%1: row %2 holds more than %3 characters of text"_s.arg(part)
                               .arg(row.number)
                               .arg(MAX_ROW_TEXT));
        value.append(text);
        return true;
    };
    auto finish_cell = [&]() -> bool {
        XlsxCell cell { column, std::nullopt };
        if (kind == Kind::Shared && has_value) {
            // A blank index means no value; any other that is not an index fails.
            const qint64 i = parse_count(value);
            if (i >= 0 && i + 1 < d->shared_starts.size()) {
                const quint32 start = d->shared_starts.at(i);
                cell.text = QString::fromUtf8(
                    d->shared_text.data() + start, d->shared_starts.at(i + 1) - start);
            } else if (!is_blank(value)) {
                return d->fail(
                    u"%1: shared string \"%2\" does not exist"_s.arg(part, from_utf8(value)));
            }
        } else if ((kind == Kind::FormulaText && has_value)
            || (kind == Kind::Inline && has_inline)) {
            cell.text = from_utf8(value);
        }
        if (cell.text) {
            row_text += cell.text->size();
            d->total_text += cell.text->size();
            if (row_text > MAX_ROW_TEXT)
                return d->fail(u"%1: row %2 holds more than %3 characters of text"_s.arg(part)
                                   .arg(row.number)
                                   .arg(MAX_ROW_TEXT));
            if (d->total_text > MAX_TOTAL_TEXT)
                return d->fail(
                    u"%1: the cells hold more than %2 characters of text"_s.arg(part).arg(
                        MAX_TOTAL_TEXT));
        }
        // Cells normally come in column order; otherwise place them, a repeat replacing.
        QList<XlsxCell> &cells = row.cells;
        if (cells.isEmpty() || cells.constLast().column < column) {
            cells.append(std::move(cell));
        } else {
            const auto at = std::lower_bound(cells.begin(), cells.end(), column,
                [](const XlsxCell &c, int col) { return c.column < col; });
            if (at != cells.end() && at->column == column)
                *at = std::move(cell);
            else
                cells.insert(at, std::move(cell));
        }
        return true;
    };

    // Rows of the shape nearly every writer produces are read whole:
    // <row ...> then cells <c .../>, <c ...><v>text</v></c> or <c ...><is><t>text</t></is></c>,
    // then </row>, with no space between tags. The size of the row, 0 for a row of any other
    // shape (left to the tokens), -1 on a failure.
    XmlScanner::PlainTag tag;
    std::string scratch;
    auto plain_content = [&](XmlScanner &xml, std::string_view bytes, std::string_view name) {
        std::string_view raw;
        const qsizetype size = plain_text_element(bytes, name, raw);
        const std::optional<std::string_view> text
            = size > 0 ? decoded_content(xml, raw, scratch) : std::nullopt;
        return !text ? qsizetype(0) : append_value(*text) ? size : qsizetype(-1);
    };
    auto plain_row = [&](XmlScanner &xml, std::string_view bytes) -> qsizetype {
        if (!XmlScanner::plain_start_tag(bytes, tag) || !same_name(tag.name, "row"))
            return 0;
        if (!begin_row(tag.attribute("r")))
            return -1;
        qsizetype at = tag.size;
        if (tag.self_closing) {
            on_row(row);
            return at;
        }
        for (;;) {
            std::string_view rest = bytes.substr(size_t(at));
            if (const qsizetype end = XmlScanner::plain_end_tag(rest, "row")) {
                on_row(row);
                return at + end;
            }
            if (!XmlScanner::plain_start_tag(rest, tag) || !same_name(tag.name, "c"))
                return 0;
            if (!begin_cell(tag.attribute("r")))
                return -1;
            kind = kind_of(tag.attribute("t"));
            at += tag.size;
            if (!tag.self_closing) {
                rest = bytes.substr(size_t(at));
                constexpr std::string_view open_inline = "<is>", close_inline = "</is>";
                qsizetype size = 0;
                if (rest.starts_with("<v")) {
                    has_value = true;
                    size = plain_content(xml, rest, "v");
                } else if (rest.starts_with(open_inline)) {
                    has_inline = true;
                    size = plain_content(xml, rest.substr(open_inline.size()), "t");
                    if (size > 0
                        && rest.substr(open_inline.size() + size).starts_with(close_inline))
                        size += open_inline.size() + close_inline.size();
                    else if (size > 0)
                        size = 0;
                }
                if (size < 0)
                    return -1;
                at += size;
                const qsizetype end = XmlScanner::plain_end_tag(bytes.substr(size_t(at)), "c");
                if (end == 0)
                    return 0;
                at += end;
            }
            if (!finish_cell())
                return -1;
        }
    };
    auto plain_rows = [&](XmlScanner &xml) {
        if (!in_data || in_row)
            return true;
        const std::string_view bytes = xml.buffered();
        qsizetype used = 0;
        while (bytes.substr(size_t(used)).starts_with("<row")) {
            const qint64 last_row_before = last_row, total_text_before = d->total_text;
            const qsizetype size = plain_row(xml, bytes.substr(size_t(used)));
            if (size < 0)
                return false;
            if (size == 0) {
                // The tokens read this row again from its start.
                last_row = last_row_before;
                d->total_text = total_text_before;
                break;
            }
            used += size;
        }
        xml.consume(used);
        return true;
    };

    const auto on_token = [&](XmlScanner::Token token, XmlScanner &xml) {
        switch (token) {
        case XmlScanner::Token::StartElement: {
            const std::string_view name = xml.name();
            if (in_cell) {
                if (in_inline) {
                    if (name == "rPh")
                        ++phonetic;
                    else if (name == "t" && phonetic == 0)
                        in_text = true;
                } else if (name == "v") {
                    in_value = true;
                    has_value = true;
                } else if (name == "is") {
                    in_inline = true;
                    has_inline = true;
                }
            } else if (in_row) {
                if (name == "c") {
                    // Read before "t": the scanner may decode both into one buffer.
                    if (!begin_cell(xml.attribute("r").value_or(std::string_view())))
                        return false;
                    kind = kind_of(xml.attribute("t").value_or(std::string_view()));
                    in_cell = true;
                    phonetic = 0;
                }
            } else if (in_data) {
                if (name == "row") {
                    if (!begin_row(xml.attribute("r").value_or(std::string_view())))
                        return false;
                    in_row = true;
                }
            } else if (name == "sheetData") {
                in_data = true;
            }
            break;
        }
        case XmlScanner::Token::Text:
            if (in_value || in_text)
                return append_value(xml.text());
            break;
        case XmlScanner::Token::EndElement: {
            const std::string_view name = xml.name();
            if (in_cell) {
                if (name == "c") {
                    in_cell = in_value = in_inline = in_text = false;
                    if (!finish_cell())
                        return false;
                } else if (name == "v") {
                    in_value = false;
                } else if (name == "t") {
                    in_text = false;
                } else if (name == "rPh") {
                    phonetic = std::max(0, phonetic - 1);
                } else if (name == "is") {
                    in_inline = false;
                }
            } else if (in_row) {
                if (name == "row") {
                    in_row = false;
                    on_row(row);
                }
            } else if (name == "sheetData") {
                in_data = false;
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    return d->scan_part(sheet.entry, part, on_token, plain_rows);
}

} // namespace zorvell

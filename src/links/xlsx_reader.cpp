#include "links/xlsx_reader.h"

#include "links/xml_scanner.h"
#include "links/zip_archive.h"

#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QXmlStreamReader>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

bool needs_decoding(std::string_view raw)
{
    return std::memchr(raw.data(), '&', raw.size()) || std::memchr(raw.data(), '\r', raw.size());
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

// What a failed scan of a part reports.
QString scan_error(const QString &part, const XmlScanner &xml)
{
    switch (xml.error()) {
    case XmlScanner::Error::DocType:
        return part + u": a document type declaration is not allowed"_s;
    case XmlScanner::Error::TokenTooLong:
        return u"%1: an XML token is longer than %2 bytes"_s.arg(part).arg(
            XlsxReader::MAX_TOKEN_BYTES);
    default:
        return u"%1（第 %2 行，第 %3 列）：%4"_s.arg(part)
            .arg(xml.line_number())
            .arg(xml.column_number())
            .arg(xml.error_string());
    }
}

// The folder-relative relationships part of a part ("xl/_rels/workbook.xml.rels").
QString relationships_part_of(const QString &part)
{
    return folder_of(part) + u"_rels/"_s + part.mid(part.lastIndexOf(u'/') + 1) + u".rels"_s;
}

enum class CellKind { Other, Shared, Inline, FormulaText };

CellKind kind_of(std::string_view type)
{
    return same_name(type, "s")        ? CellKind::Shared
        : same_name(type, "inlineStr") ? CellKind::Inline
        : same_name(type, "str")       ? CellKind::FormulaText
                                       : CellKind::Other;
}

// Where a cell's text stands: in <v>, or in <is> for an inline string.
enum class CellContent { None, Value, Inline };

// A row of the shape nearly every writer produces, read raw: <row ...>, then cells <c .../>,
// <c ...></c>, <c ...><v>text</v></c> or <c ...><is><t>text</t></is></c>, then </row>, with no
// space between tags. Recognising a row changes nothing else; its cells then take the same steps
// as cells read token by token.
class PlainRow
{
public:
    struct Cell
    {
        std::string_view ref, type;
        CellContent content = CellContent::None;
        std::string_view raw = {}; // the text as written
        qsizetype decoded_at = -1; // where its text starts in decoded_, when it needed decoding
        qsizetype decoded_size = 0;
    };

    // The size of such a row at the front of bytes; 0 for a row of any other shape, or one whose
    // text holds an invalid reference (the tokens report it where it stands).
    qsizetype recognise(XmlScanner &xml, std::string_view bytes)
    {
        if (!XmlScanner::plain_start_tag(bytes, tag_) || !same_name(tag_.name, "row"))
            return 0;
        ref_ = tag_.attribute("r");
        cells_.clear();
        decoded_.clear();
        qsizetype at = tag_.size;
        if (tag_.self_closing)
            return at;
        for (;;) {
            const std::string_view rest = bytes.substr(size_t(at));
            if (const qsizetype end = XmlScanner::plain_end_tag(rest, "row"))
                return at + end;
            const qsizetype cell = recognise_cell(xml, rest);
            if (cell == 0)
                return 0;
            at += cell;
        }
    }
    std::string_view ref() const { return ref_; }
    const std::vector<Cell> &cells() const { return cells_; }
    // The text as a Text token would carry it.
    std::string_view text(const Cell &cell) const
    {
        if (cell.decoded_at < 0)
            return cell.raw;
        return std::string_view(decoded_).substr(
            size_t(cell.decoded_at), size_t(cell.decoded_size));
    }

private:
    qsizetype recognise_cell(XmlScanner &xml, std::string_view bytes)
    {
        if (!XmlScanner::plain_start_tag(bytes, tag_) || !same_name(tag_.name, "c"))
            return 0;
        Cell cell { tag_.attribute("r"), tag_.attribute("t") };
        qsizetype at = tag_.size;
        if (!tag_.self_closing) {
            // Content of another shape is not taken, and then "</c>" does not follow.
            at += recognise_content(xml, bytes.substr(size_t(at)), cell);
            const qsizetype end = XmlScanner::plain_end_tag(bytes.substr(size_t(at)), "c");
            if (end == 0)
                return 0;
            at += end;
        }
        cells_.push_back(cell);
        return at;
    }
    // The size of "<v>text</v>" or "<is><t>text</t></is>" at the front of bytes; 0 for anything
    // else.
    qsizetype recognise_content(XmlScanner &xml, std::string_view bytes, Cell &cell)
    {
        constexpr std::string_view open_inline = "<is>", close_inline = "</is>";
        qsizetype size = 0;
        if (bytes.starts_with("<v")) {
            cell.content = CellContent::Value;
            size = plain_text_element(bytes, "v", cell.raw);
        } else if (bytes.starts_with(open_inline)) {
            cell.content = CellContent::Inline;
            const qsizetype t = plain_text_element(bytes.substr(open_inline.size()), "t", cell.raw);
            if (t > 0 && bytes.substr(open_inline.size() + size_t(t)).starts_with(close_inline))
                size = t + qsizetype(open_inline.size() + close_inline.size());
        }
        if (size == 0 || !needs_decoding(cell.raw))
            return size;
        if (!xml.decode_text(cell.raw, scratch_))
            return 0;
        cell.decoded_at = qsizetype(decoded_.size());
        cell.decoded_size = qsizetype(scratch_.size());
        decoded_.append(scratch_);
        return size;
    }

    std::string_view ref_;
    std::vector<Cell> cells_;
    std::string decoded_; // the decoded texts of the row, back to back
    std::string scratch_;
    XmlScanner::PlainTag tag_;
};

} // namespace

struct XlsxReader::Private
{
    struct Sheet
    {
        QString name;
        zip_int64_t entry = -1;
        QString part;
    };
    class SharedStringsReader;
    class SheetReader;

    using TokenHandler = std::function<bool(QXmlStreamReader &)>;

    QString path;
    zip_t *archive = nullptr;
    QString error;
    QList<Sheet> sheets;
    // The shared strings as one block of UTF-8 with the start of each entry, plus the end.
    std::string shared_text;
    QList<quint32> shared_starts { 0 };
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
    // The next chunk of an open part: its size, 0 at the end, -1 on a failure.
    qint64 read_chunk(zip_file_t *file, const QString &part, QByteArray &chunk, qint64 &inflated,
        qint64 declared);
    bool stream_part(zip_int64_t entry, const QString &part, const TokenHandler &on_token);
    // Like stream_part, for the large parts: on_token(XmlScanner::Token, XmlScanner &). Before
    // each token, fast_lane(XmlScanner &) may consume the common shapes whole; both return false
    // on a failure.
    template <typename Handler, typename FastLane>
    bool scan_part(
        zip_int64_t entry, const QString &part, Handler &&on_token, FastLane &&fast_lane);
    bool read_relationships(const QString &rels_part, QHash<QString, Relationship> &out);
    bool find_workbook(QString &workbook, zip_int64_t &entry);
    bool list_sheets(
        const QString &workbook, zip_int64_t entry, const QHash<QString, Relationship> &rels);
    bool read_shared_strings(const QString &workbook, const QHash<QString, Relationship> &rels);
    QString shared_string(qint64 index) const
    {
        const quint32 start = shared_starts.at(index);
        return QString::fromUtf8(shared_text.data() + start, shared_starts.at(index + 1) - start);
    }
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

qint64 XlsxReader::Private::read_chunk(
    zip_file_t *file, const QString &part, QByteArray &chunk, qint64 &inflated, qint64 declared)
{
    const zip_int64_t n = zip_fread(file, chunk.data(), zip_uint64_t(chunk.size()));
    if (n < 0) {
        fail(part + u": "_s + QString::fromLocal8Bit(zip_file_strerror(file)));
        return -1;
    }
    inflated += n;
    // An entry that inflates beyond its stated size is corrupt or hostile.
    if (inflated > declared) {
        fail(part + u": the part inflates beyond the size its zip entry states"_s);
        return -1;
    }
    return n;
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
        const qint64 n = read_chunk(file, part, chunk, inflated, declared);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        xml.addData(QByteArray(chunk.constData(), n));
        for (;;) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::Invalid) {
                if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError)
                    break;
                return fail(u"%1（第 %2 行，第 %3 列）：%4"_s.arg(part)
                                .arg(xml.lineNumber())
                                .arg(xml.columnNumber())
                                .arg(xml.errorString()));
            }
            inflated_at_token = inflated;
            // Workbook parts never need a DTD; refusing it rules out entity expansion.
            if (token == QXmlStreamReader::DTD)
                return fail(part + u": a document type declaration is not allowed"_s);
            if (token == QXmlStreamReader::StartElement)
                ++depth;
            else if (token == QXmlStreamReader::EndElement)
                root_closed = --depth == 0;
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
    bool root_closed = false;
    for (;;) {
        if (!root_closed && !fast_lane(xml))
            return false;
        const XmlScanner::Token token = xml.next();
        if (token == XmlScanner::Token::NeedData) {
            if (at_end)
                return root_closed || fail(part + u": the XML ends unexpectedly"_s);
            const qint64 n = read_chunk(file, part, chunk, inflated, declared);
            if (n < 0)
                return false;
            if (n == 0) {
                at_end = true;
                xml.finish();
            } else {
                xml.add_data(chunk.constData(), n);
            }
            continue;
        }
        if (token == XmlScanner::Token::Error)
            return fail(scan_error(part, xml));
        // The part is read to its end, so that what follows the root fails it wherever a chunk
        // ends; the scanner lets only white space, comments and instructions pass there.
        if (root_closed)
            continue;
        if (!on_token(token, xml))
            return false;
        root_closed = token == XmlScanner::Token::EndElement && xml.depth() == 0;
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

// The shared strings part, each entry's text straight into shared_text. Entries of one plain
// run, "<si><t>text</t></si>", are read whole, anything else token by token; both take the
// same entry steps.
class XlsxReader::Private::SharedStringsReader
{
public:
    SharedStringsReader(Private &d, const QString &part)
        : d(d)
        , part(part)
    { }

    bool take_plain_items(XmlScanner &xml);
    bool on_token(XmlScanner::Token token, XmlScanner &xml);

private:
    // An entry that starts again drops what its unfinished start left.
    void begin_item() { d.shared_text.resize(d.shared_starts.constLast()); }
    bool append_text(std::string_view text)
    {
        if (d.shared_text.size() + text.size() > size_t(MAX_SHARED_TEXT_BYTES))
            return d.fail(
                u"%1: the shared strings exceed %2 bytes"_s.arg(part).arg(MAX_SHARED_TEXT_BYTES));
        d.shared_text.append(text);
        return true;
    }
    bool finish_item()
    {
        if (d.shared_starts.size() > MAX_SHARED_STRINGS)
            return d.fail(u"%1：共享字符串超过 %2 个"_s.arg(part).arg(MAX_SHARED_STRINGS));
        d.shared_starts.append(quint32(d.shared_text.size()));
        return true;
    }

    Private &d;
    const QString &part;
    bool in_item = false;
    bool in_text = false;
    int phonetic = 0; // inside <rPh>, whose text is a reading aid and no part of the value
    std::string scratch;
};

bool XlsxReader::Private::SharedStringsReader::take_plain_items(XmlScanner &xml)
{
    if (in_item)
        return true;
    constexpr std::string_view open_item = "<si>";
    const std::string_view bytes = xml.buffered();
    qsizetype used = 0;
    for (;;) {
        const std::string_view rest = bytes.substr(size_t(used));
        if (!rest.starts_with(open_item))
            break;
        std::string_view raw;
        const qsizetype text_end = qsizetype(open_item.size())
            + plain_text_element(rest.substr(open_item.size()), "t", raw);
        const qsizetype item_end = text_end > qsizetype(open_item.size())
            ? XmlScanner::plain_end_tag(rest.substr(size_t(text_end)), "si")
            : 0;
        if (item_end == 0)
            break;
        if (needs_decoding(raw)) {
            if (!xml.decode_text(raw, scratch))
                break; // the tokens report the reference where it stands
            raw = scratch;
        }
        begin_item();
        if (!append_text(raw) || !finish_item())
            return false;
        used += text_end + item_end;
    }
    xml.consume(used);
    return true;
}

bool XlsxReader::Private::SharedStringsReader::on_token(XmlScanner::Token token, XmlScanner &xml)
{
    if (token == XmlScanner::Token::Text)
        return !in_text || append_text(xml.text());
    const std::string_view name = xml.name();
    if (token == XmlScanner::Token::StartElement) {
        if (name == "si") {
            in_item = true;
            begin_item();
        } else if (in_item && name == "rPh") {
            ++phonetic;
        } else if (in_item && phonetic == 0 && name == "t") {
            in_text = true;
        }
    } else if (token == XmlScanner::Token::EndElement) {
        if (name == "t") {
            in_text = false;
        } else if (name == "rPh") {
            phonetic = std::max(0, phonetic - 1);
        } else if (name == "si" && in_item) {
            in_item = false;
            return finish_item();
        }
    }
    return true;
}

bool XlsxReader::Private::read_shared_strings(
    const QString &workbook, const QHash<QString, Relationship> &rels)
{
    QString part = folder_of(workbook) + u"sharedStrings.xml"_s;
    for (const Relationship &rel : rels) {
        if (!rel.external && rel.type.endsWith(u"/sharedStrings")) {
            part = resolve_target(workbook, rel.target);
            break;
        }
    }
    const zip_int64_t entry = locate(part);
    if (entry < 0)
        return true;
    // The text is never longer than its part: one allocation up front spares the copies and
    // fresh pages of a buffer that doubles its way to many megabytes.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, zip_uint64_t(entry), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        shared_text.reserve(size_t(std::min<zip_uint64_t>(st.size, MAX_SHARED_TEXT_BYTES)));
    SharedStringsReader reader(*this, part);
    return scan_part(
        entry, part,
        [&reader](XmlScanner::Token token, XmlScanner &xml) { return reader.on_token(token, xml); },
        [&reader](XmlScanner &xml) { return reader.take_plain_items(xml); });
}

// The package relationships name the workbook part; "xl/workbook.xml" by convention.
bool XlsxReader::Private::find_workbook(QString &workbook, zip_int64_t &entry)
{
    QHash<QString, Relationship> package_rels;
    if (!read_relationships(u"_rels/.rels"_s, package_rels))
        return false;
    workbook = u"xl/workbook.xml"_s;
    for (const Relationship &rel : std::as_const(package_rels)) {
        if (!rel.external && rel.type.endsWith(u"/officeDocument")) {
            workbook = resolve_target(QString(), rel.target);
            break;
        }
    }
    entry = locate(workbook);
    if (entry < 0)
        return fail(u"不是有效的 XLSX 工作簿：缺少 "_s + workbook);
    return true;
}

// The worksheets in workbook order; chart, dialog and macro sheets hold no cell values.
bool XlsxReader::Private::list_sheets(
    const QString &workbook, zip_int64_t entry, const QHash<QString, Relationship> &rels)
{
    struct Listed
    {
        QString name, rel_id;
    };
    QList<Listed> listed;
    bool in_sheets = false;
    const bool read = stream_part(entry, workbook, [&](QXmlStreamReader &xml) {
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
            return fail(u"%1：工作表“%2”没有对应的部件"_s.arg(workbook, sheet.name));
        if (rel->external || !rel->type.endsWith(u"/worksheet"))
            continue;
        const QString part = resolve_target(workbook, rel->target);
        const zip_int64_t sheet_entry = locate(part);
        if (sheet_entry < 0)
            return fail(u"%1：缺少工作表“%2”的部件"_s.arg(part, sheet.name));
        sheets.append({ sheet.name, sheet_entry, part });
    }
    return true;
}

bool XlsxReader::open()
{
    QString error;
    d->archive = open_zip_for_reading(d->path, &error);
    if (!d->archive)
        return d->fail(u"无法打开工作簿："_s + error);
    QString workbook;
    zip_int64_t workbook_entry = -1;
    if (!d->find_workbook(workbook, workbook_entry))
        return false;
    QHash<QString, Relationship> rels;
    return d->read_relationships(relationships_part_of(workbook), rels)
        && d->list_sheets(workbook, workbook_entry, rels) && d->read_shared_strings(workbook, rels);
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

// One worksheet, read into rows. The row and cell steps hold every rule about rows and cells
// (numbering, columns, which values are text, the text limits); the tokens and the plain rows
// both take them.
class XlsxReader::Private::SheetReader
{
public:
    SheetReader(Private &d, const QString &part, const std::function<void(XlsxRow &)> &on_row)
        : d(d)
        , part(part)
        , on_row(on_row)
    { }

    bool on_token(XmlScanner::Token token, XmlScanner &xml)
    {
        switch (token) {
        case XmlScanner::Token::StartElement:
            return start_element(xml);
        case XmlScanner::Token::Text:
            return !(markup.in_value || markup.in_text) || append_text(xml.text());
        case XmlScanner::Token::EndElement:
            return end_element(xml.name());
        default:
            return true;
        }
    }

    // Takes the plain rows at the scanner's position whole.
    bool take_plain_rows(XmlScanner &xml)
    {
        // Only between rows: a row the tokens began is theirs to end.
        if (level != Level::Data)
            return true;
        const std::string_view bytes = xml.buffered();
        qsizetype used = 0;
        while (const qsizetype size = plain.recognise(xml, bytes.substr(size_t(used)))) {
            if (!read_plain_row())
                return false;
            used += size;
        }
        xml.consume(used);
        return true;
    }

private:
    // The row and cell steps.
    bool begin_row(std::string_view ref);
    bool begin_cell(std::string_view ref, std::string_view type);
    void begin_content(CellContent content)
    {
        has_value = has_value || content == CellContent::Value;
        has_inline = has_inline || content == CellContent::Inline;
    }
    bool append_text(std::string_view text)
    {
        // Numbers, booleans and the like are never looked at, so their text is not kept.
        if (kind == CellKind::Other)
            return true;
        // Three bytes of UTF-8 at most per UTF-16 unit: this much is sure to fail below.
        if (qsizetype(value.size() + text.size()) > 4 * MAX_ROW_TEXT)
            return row_too_long();
        value.append(text);
        return true;
    }
    bool finish_cell();
    void finish_row() { on_row(row); }
    bool count_text(qsizetype size);
    void place(XlsxCell &&cell);
    bool row_too_long()
    {
        return d.fail(u"%1：第 %2 行的文字超过 %3 个字符"_s.arg(part)
                          .arg(row.number)
                          .arg(MAX_ROW_TEXT));
    }

    bool read_plain_row()
    {
        if (!begin_row(plain.ref()))
            return false;
        for (const PlainRow::Cell &cell : plain.cells()) {
            if (!begin_cell(cell.ref, cell.type))
                return false;
            begin_content(cell.content);
            if (cell.content != CellContent::None && !append_text(plain.text(cell)))
                return false;
            if (!finish_cell())
                return false;
        }
        finish_row();
        return true;
    }

    bool start_element(XmlScanner &xml);
    bool end_element(std::string_view name);

    Private &d;
    const QString &part;
    const std::function<void(XlsxRow &)> &on_row;

    // The row and the cell being read.
    XlsxRow row;
    qint64 last_row = 0;
    qsizetype row_text = 0;
    int column = 0;
    CellKind kind = CellKind::Other;
    bool has_value = false; // the cell holds a <v>
    bool has_inline = false; // the cell holds an <is>
    std::string value; // UTF-8, decoded only for the cells that keep it

    // Where the tokens stand, and inside a cell, in which of its elements.
    enum class Level { Outside, Data, Row, Cell } level = Level::Outside;
    struct CellMarkup
    {
        bool in_value = false, in_inline = false, in_text = false;
        int phonetic = 0; // inside <rPh>, whose text is a reading aid and no part of the value
    } markup;

    PlainRow plain;
};

bool XlsxReader::Private::SheetReader::begin_row(std::string_view ref)
{
    qint64 number = last_row + 1;
    if (!ref.empty()) {
        number = parse_count(ref);
        if (number < 1)
            return d.fail(u"%1：行号“%2”无效"_s.arg(part, from_utf8(ref)));
        // Rows out of order keep file order rather than being lost.
        number = std::max(number, last_row + 1);
    }
    last_row = number;
    row.number = number;
    row.cells.clear();
    row_text = 0;
    column = 0;
    return true;
}

bool XlsxReader::Private::SheetReader::begin_cell(std::string_view ref, std::string_view type)
{
    if (ref.empty()) {
        column = column + 1;
    } else {
        column = column_of(ref);
        if (column == 0)
            return d.fail(u"%1：单元格引用“%2”无效"_s.arg(part, from_utf8(ref)));
    }
    if (column > MAX_COLUMN)
        return d.fail(u"%1：第 %2 行有超出 XFD 列的单元格"_s.arg(part).arg(row.number));
    kind = kind_of(type);
    value.clear();
    has_value = has_inline = false;
    return true;
}

bool XlsxReader::Private::SheetReader::finish_cell()
{
    XlsxCell cell { column, std::nullopt };
    if (kind == CellKind::Shared && has_value) {
        // A blank index means no value; any other that is not an index fails.
        const qint64 i = parse_count(value);
        if (i >= 0 && i + 1 < d.shared_starts.size())
            cell.text = d.shared_string(i);
        else if (!is_blank(value))
            return d.fail(u"%1：共享字符串“%2”不存在"_s.arg(part, from_utf8(value)));
    } else if ((kind == CellKind::FormulaText && has_value)
        || (kind == CellKind::Inline && has_inline)) {
        cell.text = from_utf8(value);
    }
    if (cell.text && !count_text(cell.text->size()))
        return false;
    place(std::move(cell));
    return true;
}

bool XlsxReader::Private::SheetReader::count_text(qsizetype size)
{
    row_text += size;
    d.total_text += size;
    if (row_text > MAX_ROW_TEXT)
        return row_too_long();
    if (d.total_text > MAX_TOTAL_TEXT)
        return d.fail(
            u"%1: the cells hold more than %2 characters of text"_s.arg(part).arg(MAX_TOTAL_TEXT));
    return true;
}

// Cells normally come in column order; otherwise they are placed, a repeat replacing.
void XlsxReader::Private::SheetReader::place(XlsxCell &&cell)
{
    QList<XlsxCell> &cells = row.cells;
    if (cells.isEmpty() || cells.constLast().column < cell.column) {
        cells.append(std::move(cell));
        return;
    }
    const auto at = std::lower_bound(cells.begin(), cells.end(), cell.column,
        [](const XlsxCell &c, int col) { return c.column < col; });
    if (at != cells.end() && at->column == cell.column)
        *at = std::move(cell);
    else
        cells.insert(at, std::move(cell));
}

bool XlsxReader::Private::SheetReader::start_element(XmlScanner &xml)
{
    const std::string_view name = xml.name();
    switch (level) {
    case Level::Outside:
        if (name == "sheetData")
            level = Level::Data;
        return true;
    case Level::Data:
        if (name != "row")
            return true;
        level = Level::Row;
        return begin_row(xml.attribute("r").value_or(std::string_view()));
    case Level::Row: {
        if (name != "c")
            return true;
        level = Level::Cell;
        // "r" is copied before "t" is read: the scanner may decode both into one buffer.
        const std::string ref(xml.attribute("r").value_or(std::string_view()));
        return begin_cell(ref, xml.attribute("t").value_or(std::string_view()));
    }
    case Level::Cell:
        if (markup.in_inline) {
            if (name == "rPh")
                ++markup.phonetic;
            else if (name == "t" && markup.phonetic == 0)
                markup.in_text = true;
        } else if (name == "v") {
            markup.in_value = true;
            begin_content(CellContent::Value);
        } else if (name == "is") {
            markup.in_inline = true;
            begin_content(CellContent::Inline);
        }
        return true;
    }
    return true;
}

bool XlsxReader::Private::SheetReader::end_element(std::string_view name)
{
    switch (level) {
    case Level::Cell:
        if (name == "c") {
            level = Level::Row;
            markup = {};
            return finish_cell();
        }
        if (name == "v")
            markup.in_value = false;
        else if (name == "t")
            markup.in_text = false;
        else if (name == "rPh")
            markup.phonetic = std::max(0, markup.phonetic - 1);
        else if (name == "is")
            markup.in_inline = false;
        return true;
    case Level::Row:
        if (name == "row") {
            level = Level::Data;
            finish_row();
        }
        return true;
    case Level::Data:
    case Level::Outside:
        if (name == "sheetData")
            level = Level::Outside;
        return true;
    }
    return true;
}

bool XlsxReader::read_sheet(qsizetype index, const std::function<void(XlsxRow &)> &on_row)
{
    if (index < 0 || index >= d->sheets.size())
        return d->fail(u"没有第 %1 个工作表"_s.arg(index));
    const Private::Sheet &sheet = d->sheets.at(index);
    Private::SheetReader reader(*d, sheet.part, on_row);
    return d->scan_part(
        sheet.entry, sheet.part,
        [&reader](XmlScanner::Token token, XmlScanner &xml) { return reader.on_token(token, xml); },
        [&reader](XmlScanner &xml) { return reader.take_plain_rows(xml); });
}

} // namespace zorvell

#include "links/link_files.h"

#include "links/text_decoding.h"
#include "links/url_rules.h"
#include "links/xlsx_reader.h"
#include "tasks/text_util.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <vector>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 READ_CHUNK = 256 * 1024;
// A CSV field, or a run of text without any character that ends a link, may hold at most this
// many code points; beyond it the file is reported as unreadable rather than buffered whole.
constexpr qsizetype MAX_FIELD_CODE_POINTS = 1 << 20;

// Thrown inside this file only; every public entry point turns it into "读取失败：…".
struct ReadError
{
    QString message;
};

QString count_message(const char16_t *prefix, const QString &path, qsizetype count)
{
    return QString::fromUtf16(prefix) + QFileInfo(path).fileName() + u"（识别到 "_s
        + QString::number(count) + u" 条链接）"_s;
}

ReadResult failure(const QString &error)
{
    return { {}, u"读取失败："_s + error };
}

// Collects pairs; with dedupe a download link already taken drops the later pair.
class PairSink
{
public:
    explicit PairSink(bool dedupe)
        : dedupe_(dedupe)
    { }
    void add(std::optional<QString> source, QString download)
    {
        add({ std::move(source), std::move(download) });
    }
    void add(LinkPair pair)
    {
        if (pair.download.isEmpty())
            return;
        if (!dedupe_) {
            pairs_.append(std::move(pair));
            return;
        }
        batch_.push_back(std::move(pair));
        if (batch_.size() == UrlSet::BATCH)
            flush();
    }
    QList<LinkPair> take()
    {
        flush();
        return std::move(pairs_);
    }

private:
    void flush()
    {
        // A moved QString keeps its buffer, so the view stays valid inside pairs_.
        seen_.insert_batch(
            batch_.size(), [this](size_t i) { return QStringView(batch_[i].download); },
            [this](size_t i) { pairs_.append(std::move(batch_[i])); });
        batch_.clear();
    }

    bool dedupe_;
    std::vector<LinkPair> batch_;
    UrlSet seen_; // views into pairs_
    QList<LinkPair> pairs_;
};

// The encoding a list file was tried in turned out wrong: it is read again in the next one.
struct WrongEncoding
{
};

// Reads a file in pieces, as text decoded by its byte-order mark, else in the encoding given.
class ListFileReader
{
public:
    ListFileReader(const QString &path, TextEncoding encoding)
        : file_(path)
        , encoding_(encoding)
    { }
    void open()
    {
        if (!file_.open(QIODevice::ReadOnly))
            throw ReadError { file_.errorString() };
        if (const std::optional<ByteOrderMark> mark = byte_order_mark(file_.peek(4))) {
            encoding_ = mark->encoding;
            file_.skip(mark->size);
        }
        decoder_.emplace(encoding_);
    }
    // Replaces text with the next piece; false at the end of the file. Throws WrongEncoding.
    bool next(QString &text)
    {
        text.clear();
        if (done_)
            return false;
        while (text.isEmpty()) {
            const qint64 n = file_.read(buffer_.data(), buffer_.size());
            if (n < 0)
                throw ReadError { file_.errorString() };
            if (n == 0) {
                done_ = true;
                if (!decoder_->finish(text))
                    throw WrongEncoding {};
                return true;
            }
            if (!decoder_->decode(QByteArrayView(buffer_.constData(), n), text))
                throw WrongEncoding {};
        }
        return true;
    }

private:
    QFile file_;
    TextEncoding encoding_;
    QByteArray buffer_ { READ_CHUNK, Qt::Uninitialized };
    std::optional<TextDecoder> decoder_;
    bool done_ = false;
};

// Runs read over the file's text as decode_list_text() decodes it: each encoding in turn, from
// the start, until one fits. Valid UTF-8, by far the most common, is read once.
template <typename Read> ReadResult read_decoded(const QString &path, Read &&read)
{
    for (const TextEncoding encoding :
        { TextEncoding::Utf8, TextEncoding::Gb18030, TextEncoding::Utf8Lenient }) {
        if (encoding == TextEncoding::Gb18030 && !gb18030_available())
            continue;
        ListFileReader reader(path, encoding);
        reader.open();
        try {
            return read(reader);
        } catch (const WrongEncoding &) { }
    }
    Q_UNREACHABLE(); // lenient UTF-8 fits every file
    return {};
}

// A position in text where a link could start: "http://" or "https://" and one more character.
qsizetype find_link_start(QStringView text)
{
    for (qsizetype from = 0;;) {
        const qsizetype at = text.indexOf(u"http", from);
        if (at < 0)
            return -1;
        QStringView rest = text.mid(at + 4);
        if (rest.startsWith(u's'))
            rest = rest.mid(1);
        if (rest.size() > 3 && rest.startsWith(u"://") && !ends_link(rest[3].unicode()))
            return at;
        from = at + 1;
    }
}

ReadResult read_text_file(ListFileReader &reader, const QString &path, bool dedupe)
{
    UrlSet seen;
    QStringList links;
    QString pending, piece;
    // Links never cross a character that ends one, so text is scanned up to the last such
    // character of each piece and the rest waits for the next piece.
    while (reader.next(piece)) {
        pending += piece;
        qsizetype cut = pending.size() - 1;
        while (cut >= 0 && !ends_link(pending[cut].unicode()))
            --cut;
        if (cut >= 0) {
            append_urls_from_text(QStringView(pending).left(cut + 1), dedupe, seen, links);
            pending.remove(0, cut + 1);
        } else if (pending.size() > MAX_FIELD_CODE_POINTS) {
            const qsizetype start = find_link_start(pending);
            if (start < 0) {
                pending = pending.right(8); // may be the start of a scheme
            } else {
                pending.remove(0, start);
                if (code_point_count(pending) > MAX_FIELD_CODE_POINTS)
                    throw ReadError { u"链接超过 %1 个字符"_s.arg(
                        MAX_FIELD_CODE_POINTS) };
            }
        }
    }
    append_urls_from_text(pending, dedupe, seen, links);

    QList<LinkPair> pairs;
    pairs.reserve(links.size());
    for (QString &link : links)
        pairs.append({ std::nullopt, std::move(link) });
    const qsizetype count = pairs.size();
    return { std::move(pairs), count_message(u"已读取文本：", path, count) };
}

// The spreadsheet CSV dialect: comma separated, fields optionally quoted, "" for a quote inside
// quotes, line breaks allowed inside quotes, a quote inside an unquoted field taken literally.
// Each field is handed on as soon as it is complete, and the end of each row after its fields.
class CsvParser
{
public:
    template <typename OnField, typename OnRowEnd>
    void feed(QStringView text, OnField &&on_field, OnRowEnd &&on_row_end)
    {
        const qsizetype n = text.size();
        qsizetype i = 0;
        while (i < n) {
            const char16_t c = text[i].unicode();
            switch (state_) {
            case State::AfterCr:
                state_ = State::RecordStart;
                if (c == u'\n') { // the second half of a CRLF
                    ++i;
                    break;
                }
                [[fallthrough]];
            case State::RecordStart:
                if (c == u'\r' || c == u'\n') { // an empty line: a row without cells
                    state_ = c == u'\r' ? State::AfterCr : State::RecordStart;
                    ++i;
                    break;
                }
                [[fallthrough]];
            case State::FieldStart:
                if (c == u'"') {
                    ++i;
                    state_ = State::InQuoted;
                    break;
                }
                state_ = State::InField;
                [[fallthrough]];
            case State::InField: {
                const qsizetype start = i;
                while (i < n && text[i] != u',' && text[i] != u'\r' && text[i] != u'\n')
                    ++i;
                if (i == n) { // the field goes on in the next piece
                    append(text.mid(start));
                    break;
                }
                if (field_.isEmpty()) {
                    on_field(text.mid(start, i - start));
                } else {
                    append(text.mid(start, i - start));
                    on_field(QStringView(field_));
                    clear_field();
                }
                end_field_at(text[i++].unicode(), on_row_end);
                break;
            }
            case State::InQuoted: {
                const qsizetype start = i;
                while (i < n && text[i] != u'"')
                    ++i;
                append(text.mid(start, i - start));
                if (i < n) {
                    ++i;
                    state_ = State::QuoteInQuoted;
                }
                break;
            }
            case State::QuoteInQuoted:
                if (c == u'"') { // a doubled quote stands for one
                    ++i;
                    append(u"\"");
                    state_ = State::InQuoted;
                } else if (c == u',' || c == u'\r' || c == u'\n') {
                    ++i;
                    on_field(QStringView(field_));
                    clear_field();
                    end_field_at(c, on_row_end);
                } else { // text after the closing quote joins the field
                    state_ = State::InField;
                }
                break;
            }
        }
    }

    // At the end of the input an open field or row is complete, an open quote included.
    template <typename OnField, typename OnRowEnd>
    void finish(OnField &&on_field, OnRowEnd &&on_row_end)
    {
        if (state_ != State::RecordStart && state_ != State::AfterCr) {
            on_field(QStringView(field_));
            clear_field();
            on_row_end();
        }
        state_ = State::RecordStart;
    }

private:
    enum class State { RecordStart, FieldStart, InField, InQuoted, QuoteInQuoted, AfterCr };

    void append(QStringView part)
    {
        // UTF-16 units bound the code points from above: count only near the limit.
        if (field_.size() + part.size() > MAX_FIELD_CODE_POINTS
            && code_point_count(field_) + code_point_count(part.toString()) > MAX_FIELD_CODE_POINTS)
            throw ReadError {
                u"CSV 第 %1 行：字段超过 %2 个字符"_s.arg(row_ + 1).arg(
                    MAX_FIELD_CODE_POINTS)
            };
        field_.append(part);
    }
    void clear_field() { field_.resize(0); } // keeps the buffer for the next field

    // After a field ends at a comma or a line break.
    template <typename OnRowEnd> void end_field_at(char16_t c, OnRowEnd &on_row_end)
    {
        if (c == u',') {
            state_ = State::FieldStart;
            return;
        }
        on_row_end();
        ++row_;
        state_ = c == u'\r' ? State::AfterCr : State::RecordStart;
    }

    State state_ = State::RecordStart;
    QString field_;
    qint64 row_ = 0;
};

// url_string() for a text that is not needed afterwards: a link that is the whole of owner
// takes its text, and owner is left empty.
QString take_url_string(QString &owner, QStringView link)
{
    if (link.data() == owner.constData() && link.size() == owner.size())
        return std::move(owner);
    return link.toString();
}

bool is_header_candidate(const XlsxCell &cell)
{
    if (!cell.text || cell.text->trimmed().isEmpty())
        return false;
    const QString &text = *cell.text;
    return text.contains(u"链接") || text.contains(u"url") || text.contains(u"URL")
        || text.contains(u"视频");
}

// The results workbook's status column: a sheet with one lists tasks that may be done already.
const QString STATUS_HEADER = u"状态"_s;
const QString DONE_STATUS = u"已完成"_s;

// A name or folder cell's text, bounded: it only ever becomes a file name or folder path,
// which is cut far shorter, but the task keeps the text as it was given.
constexpr qsizetype MAX_NAMING_CODE_POINTS = 1000;

QString naming_text(QStringView cell)
{
    return left_code_points(cell.trimmed().toString(), MAX_NAMING_CODE_POINTS);
}

bool is_naming_kind(HeaderKind kind)
{
    return kind == HeaderKind::Name || kind == HeaderKind::Folder || kind == HeaderKind::Quality;
}

// A name, folder or quality cell without links, into the row's naming; false for a quality cell
// that names no quality (the row then keeps the options' quality).
bool take_naming_cell(HeaderKind kind, QStringView cell, TaskNaming &naming)
{
    switch (kind) {
    case HeaderKind::Name:
        naming.name = naming_text(cell);
        return true;
    case HeaderKind::Folder:
        naming.folder = naming_text(cell);
        return true;
    case HeaderKind::Quality:
        if (const std::optional<QualityChoice> choice = read_quality_text(cell)) {
            naming.quality = *choice;
            return true;
        }
        return false;
    default:
        return true;
    }
}

// The kinds of a header row's cells, left to right: of the name, folder and quality columns only
// the leftmost of each counts, the others are unknown.
class HeaderColumns
{
public:
    HeaderKind add(const QString &header)
    {
        const HeaderKind kind = _header_kind(header);
        if (!is_naming_kind(kind))
            return kind;
        bool &taken = taken_[size_t(kind) - size_t(HeaderKind::Name)];
        if (taken)
            return HeaderKind::Unknown;
        taken = true;
        return kind;
    }
    bool any_naming() const
    {
        return std::find(taken_.begin(), taken_.end(), true) != taken_.end();
    }

private:
    std::array<bool, 3> taken_ {}; // name, folder, quality
};
static_assert(int(HeaderKind::Folder) == int(HeaderKind::Name) + 1
    && int(HeaderKind::Quality) == int(HeaderKind::Name) + 2);

// Turns the rows of one sheet into pairs: the first three rows are held back to find a header
// row, then every row is handed on at once.
class SheetConsumer
{
public:
    explicit SheetConsumer(PairSink &sink)
        : sink_(sink)
    { }

    void add(XlsxRow &row)
    {
        if (phase_ == Phase::Preview) {
            if (row.number <= qint64(preview_.size())) {
                preview_[row.number - 1] = std::move(row);
                return;
            }
            settle_preview();
        }
        consume(row);
    }

    void finish()
    {
        if (phase_ == Phase::Preview)
            settle_preview();
    }

    qsizetype done_rows_skipped() const { return done_rows_skipped_; }
    qsizetype unreadable_quality_rows() const { return unreadable_quality_rows_; }

private:
    enum class Phase { Preview, Header, Plain };

    void settle_preview()
    {
        int header = -1;
        for (int i = 0; i < int(preview_.size()) && header < 0; ++i) {
            if (preview_[i]
                && std::any_of(
                    preview_[i]->cells.cbegin(), preview_[i]->cells.cend(), is_header_candidate))
                header = i;
        }
        if (header >= 0)
            read_header(*preview_[header]);
        phase_ = header >= 0 ? Phase::Header : Phase::Plain;
        for (int i = header + 1; i < int(preview_.size()); ++i) {
            if (preview_[i])
                consume(*preview_[i]);
        }
        preview_ = {};
    }

    void read_header(const XlsxRow &row)
    {
        HeaderColumns columns;
        for (const XlsxCell &cell : row.cells) {
            if (!cell.text || cell.text->trimmed().isEmpty())
                continue;
            set_kind(cell.column, columns.add(*cell.text));
            if (status_column_ == 0 && cell.text->trimmed() == STATUS_HEADER)
                status_column_ = cell.column;
        }
    }

    void consume(XlsxRow &row)
    {
        if (phase_ == Phase::Header)
            consume_row(row);
        else
            consume_plain_row(row);
    }

    // A row of a results sheet whose task was done already.
    bool is_done_row(const XlsxRow &row) const
    {
        if (status_column_ == 0)
            return false;
        return std::any_of(row.cells.cbegin(), row.cells.cend(), [this](const XlsxCell &cell) {
            return cell.column == status_column_ && cell.text
                && cell.text->trimmed() == DONE_STATUS;
        });
    }

    // Under a header: the first link of each cell fills the slot its column's kind asks for; a
    // name or folder column's cell without a link gives the row's name or folder.
    void consume_row(XlsxRow &row)
    {
        if (is_done_row(row)) {
            ++done_rows_skipped_;
            return;
        }
        // A results sheet's other columns hold links too (in error texts, say): only its link
        // columns give links there.
        const bool link_columns_only = status_column_ != 0;
        std::optional<QString> source, download;
        TaskNaming naming;
        bool quality_read = true;
        for (XlsxCell &cell : row.cells) {
            if (!cell.text)
                continue;
            QStringView first;
            for_each_url_in_text(*cell.text, [&first](QStringView link) {
                first = link;
                return false;
            });
            HeaderKind kind = kind_of(cell.column);
            if (first.isEmpty()) {
                quality_read = take_naming_cell(kind, *cell.text, naming) && quality_read;
                continue;
            }
            if (is_naming_kind(kind))
                kind = HeaderKind::Unknown; // a column that holds links stays a link column
            if (link_columns_only && kind == HeaderKind::Unknown)
                continue;
            // The slot this cell's first link fills, if any is left for it.
            std::optional<QString> *slot = nullptr;
            if (kind == HeaderKind::Download && !download)
                slot = &download;
            else if (kind == HeaderKind::Source && !source)
                slot = &source;
            else if (!download)
                slot = &download;
            else if (!source)
                slot = &source;
            else
                continue; // both slots are full: the link is dropped
            *slot = take_url_string(*cell.text, first);
        }
        if (!download)
            download = source;
        if (download) {
            unreadable_quality_rows_ += !quality_read;
            sink_.add({ std::move(source), std::move(*download), std::move(naming) });
        }
    }

    void consume_plain_row(XlsxRow &row)
    {
        // With dedupe the sink drops a cell's repeated links along with the file's.
        for (const XlsxCell &cell : row.cells) {
            if (cell.text) {
                for_each_url_in_text(*cell.text, [&](QStringView link) {
                    sink_.add(std::nullopt, url_string(*cell.text, link));
                });
            }
        }
    }

    void set_kind(int column, HeaderKind kind)
    {
        if (column >= int(kinds_.size()))
            kinds_.resize(column + 1, HeaderKind::Unknown);
        kinds_[column] = kind;
    }
    HeaderKind kind_of(int column) const
    {
        return column < int(kinds_.size()) ? kinds_[column] : HeaderKind::Unknown;
    }

    PairSink &sink_;
    Phase phase_ = Phase::Preview;
    std::array<std::optional<XlsxRow>, 3> preview_;
    std::vector<HeaderKind> kinds_; // by column
    int status_column_ = 0; // 0: none, an ordinary sheet
    qsizetype done_rows_skipped_ = 0;
    qsizetype unreadable_quality_rows_ = 0;
};

// The header of this program's results export: a status column beside the link columns.
bool is_results_header(const XlsxRow &row)
{
    const auto is_status
        = [](const XlsxCell &cell) { return cell.text && cell.text->trimmed() == STATUS_HEADER; };
    return std::any_of(row.cells.cbegin(), row.cells.cend(), is_status)
        && std::any_of(row.cells.cbegin(), row.cells.cend(), is_header_candidate);
}

bool has_link(QStringView text)
{
    bool found = false;
    for_each_url_in_text(text, [&found](QStringView) {
        found = true;
        return false;
    });
    return found;
}

// The kinds of a CSV's first row when it is a header that names a name, folder or quality column
// and holds no link; empty otherwise.
std::vector<HeaderKind> naming_columns(const XlsxRow &row)
{
    std::vector<HeaderKind> kinds;
    HeaderColumns columns;
    for (const XlsxCell &cell : row.cells) {
        if (has_link(*cell.text))
            return {};
        kinds.push_back(
            cell.text->trimmed().isEmpty() ? HeaderKind::Unknown : columns.add(*cell.text));
    }
    if (!columns.any_naming())
        return {};
    return kinds;
}

// Bounds of a header row worth looking at (the results export writes 13 short cells).
constexpr qsizetype MAX_HEADER_CELLS = 256;
constexpr qsizetype MAX_HEADER_CHARS = 64 * 1024;

ReadResult read_csv_file(ListFileReader &reader, const QString &path, bool dedupe)
{
    PairSink sink(dedupe);
    CsvParser parser;
    // Only the first two links of a row matter: the download link, then the source link.
    QString download;
    std::optional<QString> source;
    auto plain_field = [&](QStringView field) {
        if (source)
            return;
        const bool download_from_earlier_cell = !download.isEmpty();
        for_each_url_in_text(field, [&](QStringView link) {
            if (download.isEmpty()) {
                download = link.toString();
                return true;
            }
            // With dedupe a cell gives each of its links once.
            if (dedupe && !download_from_earlier_cell && link == download)
                return true;
            source = link.toString();
            return false;
        });
    };
    // A first row without links that names a name, folder or quality column is a header: those
    // columns then give each row's naming, while its links are read as in any other row.
    std::vector<HeaderKind> naming_kinds; // by column, counted from 0
    qsizetype column = 0;
    TaskNaming naming;
    bool quality_read = true;
    qsizetype unreadable_quality_rows = 0;
    auto naming_field = [&](QStringView field) {
        const HeaderKind kind
            = column < qsizetype(naming_kinds.size()) ? naming_kinds[column] : HeaderKind::Unknown;
        ++column;
        if (is_naming_kind(kind) && !has_link(field))
            quality_read = take_naming_cell(kind, field, naming) && quality_read;
    };
    auto plain_row_end = [&] {
        if (!download.isEmpty()) {
            unreadable_quality_rows += !quality_read;
            sink.add({ std::move(source), std::move(download), std::move(naming) });
        }
        download = QString();
        source.reset();
        column = 0;
        naming = {};
        quality_read = true;
    };
    // The first row is held back: a results export read again is read like its workbook, so
    // that only its unfinished rows and only its link columns give links. A first row longer
    // than any header is read as it comes, so that a huge line costs no more than before.
    enum class Mode { FirstRow, Plain, Results } mode = Mode::FirstRow;
    XlsxRow row;
    qsizetype first_row_chars = 0;
    SheetConsumer results(sink);
    const auto read_first_row_plainly = [&] {
        mode = Mode::Plain;
        for (const XlsxCell &cell : std::as_const(row.cells))
            plain_field(*cell.text);
        row.cells.clear();
    };
    auto on_field = [&](QStringView field) {
        if (mode == Mode::FirstRow) {
            first_row_chars += field.size();
            if (row.cells.size() >= MAX_HEADER_CELLS || first_row_chars > MAX_HEADER_CHARS)
                read_first_row_plainly();
        }
        if (mode == Mode::Plain) {
            if (!naming_kinds.empty())
                naming_field(field);
            plain_field(field);
        } else {
            row.cells.append({ int(row.cells.size()) + 1, field.toString() });
        }
    };
    auto on_row_end = [&] {
        if (mode == Mode::FirstRow) {
            if (is_results_header(row)) {
                mode = Mode::Results;
            } else {
                naming_kinds = naming_columns(row);
                read_first_row_plainly();
            }
        }
        if (mode == Mode::Plain) {
            plain_row_end();
            return;
        }
        row.number += 1;
        XlsxRow taken { row.number, std::exchange(row.cells, {}) };
        results.add(taken);
    };
    QString piece;
    while (reader.next(piece))
        parser.feed(piece, on_field, on_row_end);
    parser.finish(on_field, on_row_end);
    results.finish();
    QList<LinkPair> pairs = sink.take();
    const qsizetype count = pairs.size();
    return { std::move(pairs), count_message(u"已读取 CSV：", path, count),
        results.done_rows_skipped(), unreadable_quality_rows + results.unreadable_quality_rows() };
}

} // namespace

ReadResult read_rows_from_xlsx(const QString &filepath, bool dedupe)
try {
    XlsxReader reader(filepath);
    if (!reader.open())
        return failure(reader.error_string());
    PairSink sink(dedupe);
    qsizetype done_rows_skipped = 0, unreadable_quality_rows = 0;
    for (qsizetype i = 0; i < reader.sheet_count(); ++i) {
        SheetConsumer consumer(sink);
        if (!reader.read_sheet(i, [&consumer](XlsxRow &row) { consumer.add(row); }))
            return failure(reader.error_string());
        consumer.finish();
        done_rows_skipped += consumer.done_rows_skipped();
        unreadable_quality_rows += consumer.unreadable_quality_rows();
    }
    QList<LinkPair> pairs = sink.take();
    const qsizetype count = pairs.size();
    return { std::move(pairs), count_message(u"已读取表格：", filepath, count), done_rows_skipped,
        unreadable_quality_rows };
} catch (const std::bad_alloc &) {
    return failure(u"内存不足"_s);
}

ReadResult read_urls_from_file(const QString &filepath, bool dedupe)
{
    const QFileInfo info(filepath);
    if (filepath.isEmpty() || !info.exists())
        return { {}, u"文件不存在。"_s };
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = dot < 0 ? QString() : name.mid(dot).toLower();
    try {
        if (suffix == u".xlsx")
            return read_rows_from_xlsx(filepath, dedupe);
        if (suffix == u".csv")
            return read_decoded(filepath,
                [&](ListFileReader &reader) { return read_csv_file(reader, filepath, dedupe); });
        return read_decoded(filepath,
            [&](ListFileReader &reader) { return read_text_file(reader, filepath, dedupe); });
    } catch (const ReadError &e) {
        return failure(e.message);
    } catch (const std::bad_alloc &) {
        return failure(u"内存不足"_s);
    }
}

QString _norm_header(const QString &text)
{
    QString norm = text.trimmed().toLower();
    norm.remove(u' ');
    norm.remove(u'_');
    return norm;
}

HeaderKind _header_kind(const QString &text)
{
    static const QStringList download_words { u"视频链接"_s, u"下载链接"_s, u"videolink"_s,
        u"videourl"_s, u"download"_s, u"downurl"_s, u"playurl"_s, u"播放链接"_s };
    static const QStringList source_words { u"文章链接"_s, u"原链接"_s, u"来源链接"_s, u"source"_s,
        u"origin"_s, u"url"_s, u"链接"_s, u"link"_s };
    const QString norm = _norm_header(text);
    auto has_any = [&norm](const QStringList &words) {
        return std::any_of(
            words.cbegin(), words.cend(), [&norm](const QString &w) { return norm.contains(w); });
    };
    if (has_any(download_words))
        return HeaderKind::Download;
    if (has_any(source_words))
        return HeaderKind::Source;
    static const QStringList quality_words { u"画质"_s, u"清晰度"_s, u"quality"_s };
    if (has_any(quality_words))
        return HeaderKind::Quality;
    // A folder's header often names it too ("分类名称", "folder name"): folder words come first.
    static const QStringList folder_words { u"文件夹"_s, u"目录"_s, u"分类"_s, u"folder"_s,
        u"category"_s };
    static const QStringList name_words { u"文件名"_s, u"名称"_s, u"命名"_s, u"filename"_s };
    static const QStringList exact_name_words { u"name"_s, u"标题"_s, u"title"_s };
    if (has_any(folder_words))
        return HeaderKind::Folder;
    if (has_any(name_words) || exact_name_words.contains(norm))
        return HeaderKind::Name;
    return HeaderKind::Unknown;
}

std::optional<QualityChoice> read_quality_text(QStringView text)
{
    // Full-width letters and digits, as Chinese input methods type them, are the ASCII ones.
    QString norm = text.toString().normalized(QString::NormalizationForm_KC).toLower();
    norm.remove(u' ');
    if (norm.isEmpty())
        return QualityChoice {};
    static const std::pair<QStringList, QString> caps[] = {
        { { u"最佳"_s, u"best"_s }, u"best"_s },
        { { u"8k"_s, u"4320p"_s, u"4320"_s }, u"8k"_s },
        { { u"4k"_s, u"2160p"_s, u"2160"_s }, u"4k"_s },
        { { u"1080p"_s, u"1080"_s }, u"1080p"_s },
        { { u"720p"_s, u"720"_s }, u"720p"_s },
    };
    for (const auto &[words, code] : caps) {
        if (words.contains(norm))
            return QualityChoice::cap(code);
    }
    static const QStringList audio_words { u"仅音频"_s, u"音频"_s, u"audio"_s };
    if (audio_words.contains(norm))
        return QualityChoice::audio();
    static const QStringList formats { u"mp3"_s, u"m4a"_s, u"opus"_s, u"flac"_s, u"wav"_s };
    if (formats.contains(norm))
        return QualityChoice::audio(norm);
    return std::nullopt;
}

} // namespace zorvell

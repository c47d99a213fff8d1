#include "links/xml_scanner.h"
#include "tasks/text_util.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Byte classes for the loops that run over every byte of a tag.
enum : quint8 { SPACE = 1, NAME_STOP = 2, VALUE_CHANGES = 4, PLAIN_VALUE_STOP = 8 };
constexpr std::array<quint8, 256> BYTE_CLASS = [] {
    std::array<quint8, 256> table {};
    for (const char c : { ' ', '\n', '\t', '\r' })
        table[quint8(c)] |= SPACE | NAME_STOP;
    for (const char c : { '<', '&', '"', '\'', '=', '>', '/' })
        table[quint8(c)] |= NAME_STOP;
    // Decoding an attribute value changes these: references, and line breaks and tabs.
    for (const char c : { '&', '\r', '\n', '\t' })
        table[quint8(c)] |= VALUE_CHANGES | PLAIN_VALUE_STOP;
    // Where a value that needs no decoding ends, or turns out to be no plain value.
    for (const char c : { '"', '\'', '<' })
        table[quint8(c)] |= PLAIN_VALUE_STOP;
    return table;
}();

bool is_space(char c)
{
    return BYTE_CLASS[quint8(c)] & SPACE;
}

// White space, or a character that no name holds.
bool ends_name(char c)
{
    return BYTE_CLASS[quint8(c)] & NAME_STOP;
}

// What XML allows as a character, by reference or literally.
bool is_xml_char(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string_view local_name(std::string_view qualified)
{
    // Names are short: a plain loop beats a call to memchr.
    for (size_t k = 0; k < qualified.size(); ++k) {
        if (qualified[k] == ':')
            return qualified.substr(k + 1);
    }
    return qualified;
}

bool needs_decoding(std::string_view raw)
{
    return std::memchr(raw.data(), '&', raw.size()) || std::memchr(raw.data(), '\r', raw.size());
}

} // namespace

XmlScanner::XmlScanner(qsizetype max_token_bytes)
    : max_token_(max_token_bytes)
{ }

void XmlScanner::add_data(const char *data, qsizetype size)
{
    // Nothing after an invalid byte can matter.
    if (error_ != Error::None || invalid_)
        return;
    if (pos_ > 0) {
        // Hand-out bytes are dropped; keep the position of what remains for error messages.
        const char *begin = buf_.data();
        const char *last_newline = nullptr;
        for (const char *p = begin;
             (p = static_cast<const char *>(std::memchr(p, '\n', size_t(begin + pos_ - p)))); ++p) {
            ++line_base_;
            last_newline = p;
        }
        column_base_ = last_newline ? begin + pos_ - last_newline : column_base_ + pos_;
        buf_.erase(0, size_t(pos_));
        valid_end_ -= pos_;
        if (resume_ >= 0)
            resume_ -= pos_;
        pos_ = 0;
    }
    buf_.append(data, size_t(size));
    validate();
}

void XmlScanner::finish()
{
    finished_ = true;
    validate();
}

// Checks the new bytes for well-formed UTF-8 and characters XML allows; a sequence cut at the
// end of the buffer waits for the next chunk. An invalid byte is reported only when the scan
// reaches it, so the tokens before it come out alike however the input was cut.
void XmlScanner::validate()
{
    if (error_ != Error::None || invalid_)
        return;
    const auto *const data = reinterpret_cast<const unsigned char *>(buf_.data());
    const qsizetype size = qsizetype(buf_.size());
    qsizetype i = valid_end_;
    while (i < size) {
#if defined(__SSE2__)
        // Signed compares: bytes from 0x80 count as below 0x20, so one test finds both.
        const __m128i space = _mm_set1_epi8(0x20);
        while (size - i >= 16
            && !_mm_movemask_epi8(_mm_cmplt_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i)), space)))
            i += 16;
#endif
        if (size - i >= 8) {
            quint64 w;
            std::memcpy(&w, data + i, 8);
            // No byte at or above 0x80 and none below 0x20: eight plain characters.
            if (((w | (w - 0x2020202020202020ULL)) & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = data[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                break;
            ++i;
            continue;
        }
        int length = 0;
        char32_t code = 0, least = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
            least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
            least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
            least = 0x10000;
        } else {
            break;
        }
        if (size - i < length) {
            bool continuing = true;
            for (qsizetype k = i + 1; k < size; ++k)
                continuing = continuing && (data[k] & 0xC0) == 0x80;
            if (!finished_ && continuing) {
                valid_end_ = i;
                return;
            }
            break;
        }
        bool ok = true;
        for (int k = 1; k < length; ++k) {
            ok = ok && (data[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (data[i + k] & 0x3F);
        }
        if (!ok || code < least || !is_xml_char(code))
            break;
        i += length;
    }
    valid_end_ = i;
    invalid_ = i < size;
}

XmlScanner::Token XmlScanner::fail(Error error, qsizetype at, const QString &message)
{
    if (error_ != Error::None)
        return Token::Error;
    error_ = error;
    error_message_ = message;
    at = std::clamp<qsizetype>(at, 0, qsizetype(buf_.size()));
    const std::string_view before(buf_.data(), size_t(at));
    error_line_ = line_base_ + std::count(before.begin(), before.end(), '\n');
    const size_t newline = before.rfind('\n');
    error_column_ = newline == std::string_view::npos ? column_base_ + at : at - qsizetype(newline);
    return Token::Error;
}

// The scan stopped before the end of the token at token_start: more data may complete it,
// unless the checked bytes already exceed a token's limit, an invalid byte stops it, or no more
// data follows.
XmlScanner::Token XmlScanner::need_data(qsizetype token_start)
{
    if (valid_end_ - token_start > max_token_)
        return fail(Error::TokenTooLong, token_start,
            u"XML 片段超过 %1 字节"_s.arg(max_token_));
    if (invalid_)
        return fail(
            Error::Syntax, valid_end_, u"无效的 UTF-8 或 XML 不允许的字符"_s);
    if (finished_ && token_start < qsizetype(buf_.size()))
        return fail(Error::Syntax, token_start, u"XML 在标签、注释或段落中间结束"_s);
    return Token::NeedData;
}

XmlScanner::Token XmlScanner::next()
{
    if (error_ != Error::None)
        return Token::Error;
    if (pending_end_) {
        pending_end_ = false;
        open_names_.resize(size_t(open_.back()));
        open_.pop_back();
        root_closed_ = open_.empty();
        return Token::EndElement;
    }
    if (!bom_checked_) {
        if (buf_.size() - size_t(pos_) < 3 && !finished_ && !invalid_)
            return Token::NeedData;
        bom_checked_ = true;
        if (buf_.compare(size_t(pos_), 3, "\xEF\xBB\xBF") == 0)
            pos_ += 3;
    }
    for (;;) {
        // Only bytes already checked as UTF-8 are scanned.
        if (pos_ >= valid_end_)
            return error_ != Error::None ? Token::Error : need_data(pos_);
        const qsizetype start = pos_;
        const Token token = buf_[size_t(pos_)] == '<' ? scan_markup() : scan_text();
        if (pos_ - start > max_token_ && token != Token::Error)
            return fail(Error::TokenTooLong, start,
                u"XML 片段超过 %1 字节"_s.arg(max_token_));
        // NeedData after moving on means a comment or processing instruction was skipped.
        if (token != Token::NeedData || pos_ == start)
            return token;
    }
}

XmlScanner::Token XmlScanner::scan_text()
{
    const char *const data = buf_.data();
    const qsizetype size = valid_end_;
    const void *lt = std::memchr(data + pos_, '<', size_t(size - pos_));
    qsizetype end = lt ? static_cast<const char *>(lt) - data : size;
    if (!lt && !(finished_ && size == qsizetype(buf_.size()))) {
        // Hold back what the next chunk may complete: an entity, or "\r" before "\n".
        for (qsizetype k = end - 1; k >= std::max(pos_, end - 64); --k) {
            if (data[k] == ';')
                break;
            if (data[k] == '&') {
                end = k;
                break;
            }
        }
        if (end > pos_ && data[end - 1] == '\r')
            --end;
        if (end == pos_)
            return need_data(pos_);
    }
    const std::string_view raw(data + pos_, size_t(end - pos_));
    text_run_ += end - pos_;
    if (text_run_ > max_token_)
        return fail(
            Error::TokenTooLong, pos_, u"XML 片段超过 %1 字节"_s.arg(max_token_));
    if (open_.empty() && std::any_of(raw.begin(), raw.end(), [](char c) { return !is_space(c); }))
        return fail(Error::Syntax, pos_, u"根元素之外有文本"_s);
    if (needs_decoding(raw)) {
        if (!decode(raw, decoded_text_, pos_))
            return Token::Error;
        text_ = decoded_text_;
    } else {
        text_ = raw;
    }
    pos_ = end;
    return Token::Text;
}

// Returns NeedData with pos_ moved on when it skipped a comment or processing instruction.
XmlScanner::Token XmlScanner::scan_markup()
{
    const char *const data = buf_.data();
    const qsizetype size = valid_end_;
    const std::string_view rest(data + pos_, size_t(size - pos_));
    if (rest.size() < 2)
        return need_data(pos_);
    const char kind = rest[1];
    auto find_end = [&](std::string_view terminator, qsizetype from) -> qsizetype {
        if (resume_ >= 0)
            from = std::max(from, resume_ - qsizetype(terminator.size()) + 1);
        const size_t at = std::string_view(data, size_t(size)).find(terminator, size_t(from));
        if (at == std::string_view::npos) {
            resume_ = size;
            return -1;
        }
        resume_ = -1;
        return qsizetype(at);
    };
    auto skipped = [&](qsizetype next) {
        pos_ = next;
        text_run_ = 0;
        return Token::NeedData;
    };

    if (kind == '?') {
        const qsizetype end = find_end("?>", pos_ + 2);
        return end < 0 ? need_data(pos_) : skipped(end + 2);
    }
    if (kind == '!') {
        constexpr std::string_view comment = "<!--", cdata = "<![CDATA[", doctype = "<!DOCTYPE";
        if (rest.starts_with(comment)) {
            const qsizetype end = find_end("-->", pos_ + 4);
            return end < 0 ? need_data(pos_) : skipped(end + 3);
        }
        if (rest.starts_with(doctype))
            return fail(Error::DocType, pos_, u"不允许文档类型声明"_s);
        if (rest.starts_with(cdata)) {
            const qsizetype end = find_end("]]>", pos_ + qsizetype(cdata.size()));
            if (end < 0)
                return need_data(pos_);
            const qsizetype start = pos_ + qsizetype(cdata.size());
            const std::string_view raw(data + start, size_t(end - start));
            if (open_.empty())
                return fail(Error::Syntax, pos_, u"根元素之外有文本"_s);
            text_run_ += end - start;
            if (text_run_ > max_token_)
                return fail(Error::TokenTooLong, pos_,
                    u"XML 片段超过 %1 字节"_s.arg(max_token_));
            if (std::memchr(raw.data(), '\r', raw.size())) {
                decoded_text_.clear();
                for (size_t k = 0; k < raw.size(); ++k) {
                    if (raw[k] != '\r')
                        decoded_text_ += raw[k];
                    else if (k + 1 >= raw.size() || raw[k + 1] != '\n')
                        decoded_text_ += '\n';
                }
                text_ = decoded_text_;
            } else {
                text_ = raw;
            }
            pos_ = end + 3;
            return Token::Text;
        }
        const bool may_grow = rest.size() < cdata.size() && !finished_
            && (cdata.starts_with(rest) || doctype.starts_with(rest) || comment.starts_with(rest));
        return may_grow ? need_data(pos_) : fail(Error::Syntax, pos_, u"无效的标记"_s);
    }

    // A tag. Nearly every tag is buffered whole and parsed in one pass; only one cut by the end
    // of the buffer is searched for its end, the first ">" outside quotes, as data comes in.
    if (resume_ < 0) {
        if (kind == '/') {
            // An end tag holds no quotes, or it is malformed whatever follows. End tags are
            // short: a plain loop beats a call to memchr.
            qsizetype gt = pos_ + 2;
            while (gt < size && data[gt] != '>')
                ++gt;
            if (gt < size)
                return scan_end_tag(gt);
        } else if (const Token token = scan_tag(); token != Token::NeedData) {
            return token;
        }
    }
    qsizetype i = resume_ >= 0 ? resume_ : pos_ + 1;
    char quote = resume_ >= 0 ? resume_quote_ : 0;
    for (; i < size; ++i) {
        const char c = data[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (i == size) {
        resume_ = size;
        resume_quote_ = quote;
        return need_data(pos_);
    }
    resume_ = -1;
    if (kind == '/')
        return scan_end_tag(i);
    // The whole tag is there now, so it parses or fails.
    const Token token = scan_tag();
    return token != Token::NeedData ? token : fail(Error::Syntax, pos_, u"无效的标签"_s);
}

// Parses the start tag at pos_ up to its ">"; NeedData when the buffered data ends first.
XmlScanner::Token XmlScanner::scan_tag()
{
    const char *const data = buf_.data();
    const qsizetype size = valid_end_;
    qsizetype i = pos_ + 1;
    while (i < size && !ends_name(data[i]))
        ++i;
    if (i == size)
        return Token::NeedData;
    const std::string_view qualified(data + pos_ + 1, size_t(i - pos_ - 1));
    if (qualified.empty() || (!is_space(data[i]) && data[i] != '>' && data[i] != '/'))
        return fail(Error::Syntax, pos_, u"无效的元素名"_s);
    if (open_.empty() && root_closed_)
        return fail(Error::Syntax, pos_, u"根元素之后还有内容"_s);

    attributes_.clear();
    bool self_closing = false;
    for (;;) {
        const qsizetype before = i;
        while (i < size && is_space(data[i]))
            ++i;
        if (i == size)
            return Token::NeedData;
        if (data[i] == '>')
            break;
        if (data[i] == '/') {
            if (i + 1 == size)
                return Token::NeedData;
            if (data[i + 1] != '>')
                return fail(Error::Syntax, i, u"无效的元素名"_s);
            self_closing = true;
            ++i;
            break;
        }
        if (i == before)
            return fail(Error::Syntax, i, u"属性之间缺少空白"_s);
        const qsizetype name_start = i;
        while (i < size && !ends_name(data[i]))
            ++i;
        const std::string_view attr_name(data + name_start, size_t(i - name_start));
        while (i < size && is_space(data[i]))
            ++i;
        if (i == size)
            return Token::NeedData;
        if (attr_name.empty() || data[i] != '=')
            return fail(Error::Syntax, name_start, u"无效的属性"_s);
        ++i;
        while (i < size && is_space(data[i]))
            ++i;
        if (i == size)
            return Token::NeedData;
        if (data[i] != '"' && data[i] != '\'')
            return fail(Error::Syntax, i, u"属性值缺少引号"_s);
        // Values are short: one pass finds the closing quote, a "<" and what decoding would change.
        const char quote = data[i];
        qsizetype close = i + 1;
        bool plain = true, has_less = false;
        for (; close < size && data[close] != quote; ++close) {
            has_less = has_less || data[close] == '<';
            plain = plain && !(BYTE_CLASS[quint8(data[close])] & VALUE_CHANGES);
        }
        if (close == size)
            return Token::NeedData;
        if (has_less)
            return fail(Error::Syntax, i, u"\"<\" in an attribute value"_s);
        const std::string_view value(data + i + 1, size_t(close - i - 1));
        if (!plain && !decode(value, decoded_attribute_, i + 1))
            return Token::Error;
        for (const Attribute &a : attributes_) {
            if (a.name == attr_name)
                return fail(Error::Syntax, name_start, u"重复的属性"_s);
        }
        attributes_.push_back({ attr_name, value, plain });
        i = close + 1;
    }

    open_.push_back(qsizetype(open_names_.size()));
    open_names_.append(qualified);
    name_ = local_name(qualified);
    pending_end_ = self_closing;
    pos_ = i + 1;
    text_run_ = 0;
    return Token::StartElement;
}

XmlScanner::Token XmlScanner::scan_end_tag(qsizetype end)
{
    const char *const data = buf_.data();
    qsizetype i = pos_ + 2;
    while (i < end && !is_space(data[i]))
        ++i;
    const std::string_view qualified(data + pos_ + 2, size_t(i - pos_ - 2));
    while (i < end && is_space(data[i]))
        ++i;
    if (i != end || qualified.empty())
        return fail(Error::Syntax, pos_, u"无效的结束标签"_s);
    if (open_.empty() || std::string_view(open_names_).substr(size_t(open_.back())) != qualified)
        return fail(Error::Syntax, pos_,
            u"结束标签“%1”不匹配"_s.arg(
                QString::fromUtf8(qualified.data(), qualified.size())));
    open_names_.resize(size_t(open_.back()));
    open_.pop_back();
    root_closed_ = open_.empty();
    name_ = local_name(qualified);
    pos_ = end + 1;
    text_run_ = 0;
    return Token::EndElement;
}

std::string_view XmlScanner::buffered() const
{
    // Nothing is handed out raw before the root or while a token waits for its end; a caller
    // never gets more than one token may hold, so what it consumes obeys that limit too.
    if (error_ != Error::None || pending_end_ || !bom_checked_ || resume_ >= 0 || open_.empty())
        return {};
    return std::string_view(buf_.data() + pos_, size_t(std::min(valid_end_ - pos_, max_token_)));
}

void XmlScanner::consume(qsizetype n)
{
    // Only markup ends a run of text: taking nothing leaves the run as it was.
    if (n <= 0)
        return;
    pos_ += n;
    text_run_ = 0;
}

bool XmlScanner::decode_text(std::string_view raw, std::string &out)
{
    return decode(raw, out, -1);
}

bool XmlScanner::plain_start_tag(std::string_view bytes, PlainTag &tag)
{
    const size_t n = bytes.size();
    // "<!" and "<?" open markup, never a tag, as next() reads them.
    if (n < 2 || bytes[0] != '<' || bytes[1] == '!' || bytes[1] == '?')
        return false;
    size_t i = 1;
    while (i < n && !ends_name(bytes[i]))
        ++i;
    if (i == n || i == 1)
        return false;
    tag.name = bytes.substr(1, i - 1);
    tag.attribute_count = 0;
    tag.self_closing = false;
    for (;;) {
        const size_t before = i;
        while (i < n && is_space(bytes[i]))
            ++i;
        if (i == n)
            return false;
        if (bytes[i] == '>')
            break;
        if (bytes[i] == '/') {
            if (i + 1 == n || bytes[i + 1] != '>')
                return false;
            tag.self_closing = true;
            ++i;
            break;
        }
        if (i == before || tag.attribute_count == PlainTag::MAX_ATTRIBUTES)
            return false;
        const size_t name_start = i;
        while (i < n && !ends_name(bytes[i]))
            ++i;
        // Spaces around "=" are allowed, but rare enough to leave to next().
        if (i == name_start || i + 1 >= n || bytes[i] != '='
            || (bytes[i + 1] != '"' && bytes[i + 1] != '\''))
            return false;
        const char quote = bytes[i + 1];
        const size_t value_start = i + 2;
        size_t close = value_start;
        for (;; ++close) {
            while (close < n && !(BYTE_CLASS[quint8(bytes[close])] & PLAIN_VALUE_STOP))
                ++close;
            if (close == n || bytes[close] == quote)
                break;
            if (bytes[close] != '"' && bytes[close] != '\'')
                return false; // "<", or a byte that decoding changes
        }
        if (close == n)
            return false;
        const std::string_view name = bytes.substr(name_start, i - name_start);
        for (int k = 0; k < tag.attribute_count; ++k) {
            if (same_name(tag.attributes[k].first, name))
                return false;
        }
        tag.attributes[tag.attribute_count++]
            = { name, bytes.substr(value_start, close - value_start) };
        i = close + 1;
    }
    tag.size = qsizetype(i + 1);
    return true;
}

std::string_view XmlScanner::PlainTag::attribute(std::string_view qualified_name) const
{
    for (int k = 0; k < attribute_count; ++k) {
        if (same_name(attributes[k].first, qualified_name))
            return attributes[k].second;
    }
    return {};
}

qsizetype XmlScanner::plain_end_tag(std::string_view bytes, std::string_view name)
{
    const size_t size = name.size() + 3;
    if (bytes.size() < size || bytes[0] != '<' || bytes[1] != '/'
        || !same_name(bytes.substr(2, name.size()), name) || bytes[size - 1] != '>')
        return 0;
    return qsizetype(size);
}

std::optional<std::string_view> XmlScanner::attribute(std::string_view qualified_name)
{
    for (const Attribute &a : attributes_) {
        if (a.name != qualified_name)
            continue;
        if (a.plain)
            return a.raw_value;
        // Checked when the tag was read, so decoding cannot fail here.
        decode(a.raw_value, decoded_attribute_, pos_);
        return std::string_view(decoded_attribute_);
    }
    return std::nullopt;
}

// Resolves entities and character references and turns line breaks into "\n"; an attribute
// value (raw inside a tag) also turns literal tabs and line breaks into spaces.
bool XmlScanner::decode(std::string_view raw, std::string &out, qsizetype at)
{
    const bool in_attribute = &out == &decoded_attribute_;
    out.clear();
    out.reserve(raw.size());
    // Where the next "&" and "\r" of text stand, each searched again only once passed.
    size_t next_amp = std::min(raw.find('&'), raw.size());
    size_t next_cr = std::min(raw.find('\r'), raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
        // Copy the run up to the next byte that needs a look, in one piece.
        size_t plain = k;
        if (in_attribute) {
            while (plain < raw.size() && raw[plain] != '&' && raw[plain] != '\r'
                && raw[plain] != '\n' && raw[plain] != '\t')
                ++plain;
        } else {
            if (next_amp < k)
                next_amp = std::min(raw.find('&', k), raw.size());
            if (next_cr < k)
                next_cr = std::min(raw.find('\r', k), raw.size());
            plain = std::min(next_amp, next_cr);
        }
        out.append(raw.substr(k, plain - k));
        if (plain == raw.size())
            break;
        k = plain;
        const char c = raw[k];
        if (c == '\r') {
            if (k + 1 < raw.size() && raw[k + 1] == '\n')
                continue;
            out += in_attribute ? ' ' : '\n';
        } else if (in_attribute && (c == '\n' || c == '\t')) {
            out += ' ';
        } else if (c != '&') {
            out += c;
        } else {
            const size_t semicolon = raw.find(';', k + 1);
            const std::string_view entity = semicolon == std::string_view::npos
                ? std::string_view()
                : raw.substr(k + 1, semicolon - k - 1);
            if (entity == "amp") {
                out += '&';
            } else if (entity == "lt") {
                out += '<';
            } else if (entity == "gt") {
                out += '>';
            } else if (entity == "quot") {
                out += '"';
            } else if (entity == "apos") {
                out += '\'';
            } else if (entity.size() >= 2 && entity[0] == '#') {
                const bool hex = entity[1] == 'x';
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                char32_t code = 0;
                bool ok = !digits.empty();
                for (const char d : digits) {
                    int v = -1;
                    if (d >= '0' && d <= '9')
                        v = d - '0';
                    else if (hex && d >= 'a' && d <= 'f')
                        v = d - 'a' + 10;
                    else if (hex && d >= 'A' && d <= 'F')
                        v = d - 'A' + 10;
                    if (v < 0 || code > 0x10FFFF) {
                        ok = false;
                        break;
                    }
                    code = code * (hex ? 16 : 10) + char32_t(v);
                }
                if (!ok || !is_xml_char(code)) {
                    if (at >= 0)
                        fail(Error::Syntax, at + qsizetype(k),
                            u"无效的字符引用“&%1;”"_s.arg(
                                QString::fromUtf8(entity.data(), entity.size())));
                    return false;
                }
                append_utf8(out, code);
            } else {
                if (at >= 0)
                    fail(Error::Syntax, at + qsizetype(k),
                        semicolon == std::string_view::npos
                            ? u"实体引用没有结束"_s
                            : u"实体“%1”未声明"_s.arg(
                                QString::fromUtf8(entity.data(), entity.size())));
                return false;
            }
            k = semicolon;
        }
    }
    return true;
}

} // namespace zorvell

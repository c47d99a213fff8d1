/*
 * Turns the text of a drop into a list of cleaned paths without repeats. The text is first read
 * strictly as a Tcl list; when that fails, a looser splitter that accepts any text cuts it up
 * instead. Each item then loses its surrounding quotes, is converted to a path if it is a file
 * link, and gets native separators. The functions share no state: the parsers pass an index along
 * the text and hand back the position after what they consumed.
 */
#include "links/drop_paths.h"

#include "tasks/platform.h"
#include "tasks/text_util.h"

#include <QDir>

#include <optional>

namespace zorvell {

namespace {

QString strip_chars(QString text, QChar c)
{
    // Both loops stop where the indexes meet, so a text made up only of c gives an empty string.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == c)
        ++begin;
    while (end > begin && text.at(end - 1) == c)
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

// Surrounding white space, then every surrounding double quote, then every single quote.
QString strip_path_text(const QString &text)
{
    // The order shows in mixed quotes: for '"a"' the double quotes are not outermost when their
    // turn comes, so only the single ones go and "a" keeps its double quotes. White space inside
    // the quotes stays as well.
    return strip_chars(strip_chars(text.trimmed(), u'"'), u'\'');
}

namespace {

bool is_list_space(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// One backslash sequence of a Tcl word starting at text[i] == '\\'; appends its value to out
// and returns the index after it.
qsizetype substitute_backslash(const QString &text, qsizetype i, QString &out)
{
    const qsizetype n = text.size();
    // A backslash that ends the text stands for itself.
    if (i + 1 >= n) {
        out += u'\\';
        return i + 1;
    }
    const QChar c = text.at(i + 1);
    // Reads up to max_digits hex digits from the index given: \x41 gives value 4 * 16 + 1 = 65,
    // "A". Without a digit the letter itself is the value and reading goes on right after it, so
    // \xyz gives "xyz".
    auto hex_digits = [&](qsizetype from, int max_digits, char16_t letter) {
        char32_t value = 0;
        qsizetype j = from;
        while (j < n && j - from < max_digits && hex_value(text.at(j)) >= 0)
            value = value * 16 + char32_t(hex_value(text.at(j++)));
        if (j == from) {
            out += QChar(letter);
            return from;
        }
        // Eight digits can name a value beyond the last Unicode code point; it becomes the
        // replacement character U+FFFD.
        if (value > 0x10ffff)
            value = 0xfffd;
        out += QString::fromUcs4(&value, 1);
        return j;
    };
    switch (c.unicode()) {
    case u'a':
        out += QChar(0x07);
        return i + 2;
    case u'b':
        out += QChar(0x08);
        return i + 2;
    case u'f':
        out += QChar(0x0c);
        return i + 2;
    case u'n':
        out += QChar(0x0a);
        return i + 2;
    case u'r':
        out += QChar(0x0d);
        return i + 2;
    case u't':
        out += QChar(0x09);
        return i + 2;
    case u'v':
        out += QChar(0x0b);
        return i + 2;
    case u'x':
        return hex_digits(i + 2, 2, u'x');
    case u'u':
        return hex_digits(i + 2, 4, u'u');
    case u'U':
        return hex_digits(i + 2, 8, u'U');
    case u'\n': {
        // A backslash-newline and the blanks after it read as one space.
        qsizetype j = i + 2;
        while (j < n && (text.at(j) == u' ' || text.at(j) == u'\t'))
            ++j;
        out += u' ';
        return j;
    }
    default:
        break;
    }
    if (c >= u'0' && c <= u'7') {
        int value = 0;
        qsizetype j = i + 1;
        // At most three octal digits count, and the mask keeps the low eight bits: \101 is 65,
        // "A", while \400 is 256 and becomes 0.
        while (j < n && j - (i + 1) < 3 && text.at(j) >= u'0' && text.at(j) <= u'7')
            value = value * 8 + (text.at(j++).unicode() - u'0');
        out += QChar(char16_t(value & 0xff));
        return j;
    }
    // Any other escaped character stands for itself; this is how a blank, brace or quote gets into
    // an unbraced word.
    out += c;
    return i + 2;
}

// The text as a Tcl list; nothing when it is no well-formed list.
std::optional<QStringList> split_tcl_list(const QString &text)
{
    QStringList items;
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (;;) {
        while (i < n && is_list_space(text.at(i)))
            ++i;
        if (i >= n)
            return items;
        QString element;
        if (text.at(i) == u'{') {
            int depth = 1;
            qsizetype j = i + 1;
            // Inside braces nothing is substituted, so {C:\new dir} keeps its backslash. Nested
            // braces belong to the element: in {a {b} c} depth goes 1, 2, 1, 0 and the result is
            // "a {b} c". A backslash at the very end moves j beyond n, which is why the test after
            // the loop is >= and not ==.
            for (; j < n; ++j) {
                const QChar c = text.at(j);
                if (c == u'\\') {
                    ++j; // an escaped brace does not count
                } else if (c == u'{') {
                    ++depth;
                } else if (c == u'}' && --depth == 0) {
                    break;
                }
            }
            if (j >= n)
                return std::nullopt;
            element = text.mid(i + 1, j - i - 1);
            i = j + 1;
            // Text directly after the closing brace, as in {a}b, makes the whole text no list, and
            // the caller falls back to split_loosely().
            if (i < n && !is_list_space(text.at(i)))
                return std::nullopt;
        } else if (text.at(i) == u'"') {
            qsizetype j = i + 1;
            // An escaped quote is consumed by substitute_backslash() and so does not end the
            // element; braces are plain characters here.
            while (j < n && text.at(j) != u'"') {
                if (text.at(j) == u'\\')
                    j = substitute_backslash(text, j, element);
                else
                    element += text.at(j++);
            }
            if (j >= n)
                return std::nullopt;
            i = j + 1;
            if (i < n && !is_list_space(text.at(i)))
                return std::nullopt;
        } else {
            while (i < n && !is_list_space(text.at(i))) {
                if (text.at(i) == u'\\')
                    i = substitute_backslash(text, i, element);
                else
                    element += text.at(i++);
            }
        }
        // Empty elements such as {} are kept here; parse_dnd_paths() drops them.
        items << element;
    }
}

// Cuts drop data that is no well-formed list: quotes group (and win over braces), braces keep
// white space inside one item, a stray closing brace ends an item.
QStringList split_loosely(const QString &text)
{
    QStringList items;
    QString buffer;
    bool in_braces = false;
    // The null character means that no quote is open.
    QChar open_quote;
    auto flush = [&] {
        if (!buffer.isEmpty())
            items << buffer;
        buffer.clear();
    };
    for (const QChar c : text) {
        if (c == u'"' || c == u'\'') {
            // Quotes are dropped without ending the item, so a"b c"d gives "ab cd". Inside one
            // kind of quote the other is ordinary text: "it's" keeps its apostrophe.
            if (c == open_quote) {
                open_quote = QChar();
                continue;
            }
            if (open_quote.isNull()) {
                open_quote = c;
                continue;
            }
        }
        if (!open_quote.isNull()) {
            buffer += c;
        } else if (c == u'{') {
            // A flag and not a depth: in {a {b} c} the first closing brace already ends an item,
            // giving "a b" and then "c".
            in_braces = true;
        } else if (c == u'}') {
            in_braces = false;
            flush();
        } else if (c.isSpace() && !in_braces) {
            flush();
        } else {
            buffer += c;
        }
    }
    // Takes the last item, also when its quote or brace was never closed.
    flush();
    return items;
}

QString percent_decode(const QString &text)
{
    // Gathers bytes, not characters, because one character may be spread over several escapes:
    // %E4%B8%AD are three bytes that only together decode to one character. A percent sign without
    // two hex digits after it stays as it is.
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'%' && i + 2 < text.size() && hex_value(text.at(i + 1)) >= 0
            && hex_value(text.at(i + 2)) >= 0) {
            bytes.append(char(hex_value(text.at(i + 1)) * 16 + hex_value(text.at(i + 2))));
            i += 2;
        } else {
            // One character, or a surrogate pair kept whole.
            qsizetype len = 1;
            if (text.at(i).isHighSurrogate() && i + 1 < text.size()
                && text.at(i + 1).isLowSurrogate())
                len = 2;
            bytes.append(text.mid(i, len).toUtf8());
            i += len - 1;
        }
    }
    return QString::fromUtf8(bytes);
}

bool is_ascii_letter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool starts_with_drive(const QString &text, qsizetype from = 0)
{
    // The length test comes first and guards the three accesses. Only a forward slash counts, so
    // "C:/a" matches but "C:\a" and "C:a" do not.
    return text.size() >= from + 3 && is_ascii_letter(text.at(from)) && text.at(from + 1) == u':'
        && text.at(from + 2) == u'/';
}

// The local path of a "file://" link: host dropped, query, fragment and parameters cut off,
// escapes decoded as UTF-8 (plus signs stay).
QString file_url_path(QString item)
{
    item.remove(u'\t');
    item.remove(u'\r');
    item.remove(u'\n');
    const QString rest = item.mid(7);
    qsizetype host_end = 0;
    while (host_end < rest.size() && rest.at(host_end) != u'/' && rest.at(host_end) != u'?'
        && rest.at(host_end) != u'#')
        ++host_end;
    const QString host = rest.left(host_end);
    if (host.contains(u'[') != host.contains(u']'))
        return item.mid(7); // no valid link: take everything after the scheme
    QString path = rest.mid(host_end);
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path.at(i) == u'?' || path.at(i) == u'#') {
            path.truncate(i);
            break;
        }
    }
    // Only a semicolon in the last segment starts parameters: "/a;b/c;d" becomes "/a;b/c". All
    // cutting is done before decoding, so an escaped %23, %3F or %3B remains part of the file
    // name.
    const qsizetype params = path.indexOf(u';', std::max<qsizetype>(0, path.lastIndexOf(u'/')));
    if (params >= 0)
        path.truncate(params);
    QString decoded = percent_decode(path);
    // A link to a drive has a slash before the letter: "/C:/a b.txt" becomes "C:/a b.txt". Other
    // paths keep their leading slash.
    if (decoded.startsWith(u'/') && starts_with_drive(decoded, 1))
        decoded.remove(0, 1);
    return decoded;
}

} // namespace

QStringList parse_dnd_paths(const QString &data)
{
    const QString text = data.trimmed();
    if (text.isEmpty())
        return {};
    const auto list = split_tcl_list(text);
    const QStringList items = list ? *list : split_loosely(text);

    QStringList paths;
    for (const QString &raw : items) {
        QString item = strip_path_text(raw);
        // This skip must come before the link conversion, since an item that is empty only
        // afterwards is kept as ".".
        if (item.isEmpty())
            continue;
        if (item.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive))
            item = file_url_path(item);
        if (starts_with_drive(item))
            item.replace(u'/', QDir::separator());
        // Lexical normalisation; an empty path (a bare "file://host") means ".".
        item = item.isEmpty() ? QStringLiteral(".") : native_path(item);
        // Compared after normalisation and with case, so two spellings that normalise alike count
        // once; the first occurrence sets the order.
        if (!paths.contains(item))
            paths << item;
    }
    return paths;
}

} // namespace zorvell

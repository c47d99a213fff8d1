/*
 * Stateless helpers that count and cut UTF-16 text by code points, read hex digits, encode UTF-8
 * and read a steady clock.
 */
#include "tasks/text_util.h"

#include <chrono>

namespace zorvell {

qsizetype code_point_count(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair counts once, a lone surrogate also once: "a" plus one pair has size 3
        // but counts 2. The size check must precede at(i + 1).
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

QString left_code_points(const QString &text, qsizetype count)
{
    qsizetype i = 0;
    // A count past the end keeps the whole text; zero or less gives an empty one.
    for (qsizetype taken = 0; taken < count && i < text.size(); ++taken) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++i;
    }
    return text.left(i);
}

int hex_value(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

int hex_digit(char c)
{
    // Where char is signed, the cast stops bytes from 0x80 up being sign-extended; they give -1.
    return hex_value(QChar(char16_t(static_cast<unsigned char>(c))));
}

void append_utf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // U+20AC becomes e2 82 ac.
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

double monotonic_seconds()
{
    using namespace std::chrono;
    // The clock's epoch is unspecified, so only differences between two readings mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace zorvell

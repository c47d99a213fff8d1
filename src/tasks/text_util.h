#pragma once

#include <QString>

#include <string>

namespace zorvell {

// Every length, cut and limit of this program counts Unicode code points;
// QString::size() counts UTF-16 units, so these helpers step over surrogate pairs.
qsizetype code_point_count(const QString &text);
QString left_code_points(const QString &text, qsizetype count);

// The value of a hexadecimal digit, -1 for any other character.
int hex_value(QChar c);

// The value of an ASCII hexadecimal digit byte, -1 for any other byte.
int hex_digit(char c);

// Appends one code point to a UTF-8 byte string.
void append_utf8(std::string &out, char32_t cp);

// Seconds on the steady clock: for intervals only, never for a date.
double monotonic_seconds();

} // namespace zorvell

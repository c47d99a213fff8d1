#pragma once

#include <QString>

// Every length, cut and limit of this program counts Unicode code points;
// QString::size() counts UTF-16 units, so these helpers step over surrogate pairs.
qsizetype code_point_count(const QString &text);
QString left_code_points(const QString &text, qsizetype count);

// The value of a hexadecimal digit, -1 for any other character.
int hex_value(QChar c);

#pragma once

#include <QString>

namespace zorvell {

// Removes terminal colour codes (also those whose ESC was lost) and strips the text.
QString clean_ansi_text(const QString &text);
// Bytes per second read from a speed display text such as "2.31MiB/s" or "800 字节/秒"; 0 if none.
double parse_speed_text(const QString &text);
// "1.50 MB/秒" and the like; halves round to even.
QString format_speed_bps(double value);

} // namespace zorvell

#pragma once

#include <QString>

#include <ostream>

// Readable failure messages for texts. Beside QString, in the global namespace, where the
// test framework's lookup finds it.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

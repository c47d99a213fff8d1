#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace zorvell {

// Workbooks for import tests, written with libxlsxwriter.
// One sheet per entry, one QStringList per row; an empty text leaves the cell blank.
bool write_xlsx(const QString &path, const QList<QList<QStringList>> &sheets);
// A single sheet whose rows come from a generator (row index -> cells), for large workbooks;
// rows are streamed to disk instead of being held in memory.
bool write_xlsx_rows(
    const QString &path, int row_count, const std::function<QStringList(int)> &row);

} // namespace zorvell

#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace zorvell {

// Spreadsheets read by readers of another origin than the program's: Python's openpyxl for
// workbooks and Python's csv module for CSV files (the byte-order mark taken off). Each gives the
// rows of the first sheet as a JSON array of arrays: texts, numbers, null for an empty cell and
// "YYYY-MM-DDTHH:MM:SS" for a date. Nothing when Python or openpyxl is missing, or the reader
// failed (its message then goes to the test's output).
std::optional<nlohmann::json> read_xlsx_with_openpyxl(const QString &path);
std::optional<nlohmann::json> read_csv_with_python(const QString &path);

} // namespace zorvell

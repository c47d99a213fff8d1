/*
 * Reads spreadsheets in a Python child process. Each public function hands its script and the path
 * to run_python; the script prints the rows as JSON on stdout, which is parsed here.
 */
#include "spreadsheet_reader.h"

#include <QFileInfo>
#include <QProcess>

#include <iostream>

namespace zorvell {

namespace {

// Dates are cut to whole seconds, so 03:04:05.6 ends as "03:04:05" and isoformat writes no
// fraction.
const char *const XLSX_SCRIPT = R"(
import datetime, json, sys
import openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
def value(v):
    if isinstance(v, datetime.datetime):
        return v.replace(microsecond=0).isoformat()
    return v
rows = [[value(v) for v in row] for row in book.worksheets[0].iter_rows(values_only=True)]
sys.stdout.write(json.dumps(rows, ensure_ascii=False))
)";

// Reading one character uses up the byte-order mark, so csv.reader starts at the first cell;
// newline='' keeps line breaks inside quoted cells as they are.
const char *const CSV_SCRIPT = R"(
import csv, json, sys
with open(sys.argv[1], encoding='utf-8', newline='') as f:
    head = f.read(1)
    if head != '\ufeff':
        sys.exit('no byte-order mark')
    rows = list(csv.reader(f))
sys.stdout.write(json.dumps(rows, ensure_ascii=False))
)";

// Debian's own Python first: openpyxl comes as its package, which a Python of another origin
// earlier on the search path does not see.
std::optional<nlohmann::json> run_python(const char *script, const QString &path)
{
    for (const QString &python :
        { QStringLiteral("/usr/bin/python3"), QStringLiteral("python3") }) {
        if (python.startsWith(u'/') && !QFileInfo::exists(python))
            continue;
        QProcess process;
        process.start(python, { QStringLiteral("-c"), QString::fromUtf8(script), path });
        // False both when the program could not start and when 60 seconds ran out; either way the
        // next Python is tried.
        if (!process.waitForFinished(60000))
            continue;
        const QByteArray out = process.readAllStandardOutput();
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            std::cerr << python.toStdString() << ": "
                      << process.readAllStandardError().toStdString() << "\n";
            continue;
        }
        // Exceptions are off, so output that is not JSON comes back as a discarded value inside
        // the optional, not as nullopt.
        return nlohmann::json::parse(out.constBegin(), out.constEnd(), nullptr, false);
    }
    return std::nullopt;
}

} // namespace

std::optional<nlohmann::json> read_xlsx_with_openpyxl(const QString &path)
{
    return run_python(XLSX_SCRIPT, path);
}

std::optional<nlohmann::json> read_csv_with_python(const QString &path)
{
    return run_python(CSV_SCRIPT, path);
}

} // namespace zorvell

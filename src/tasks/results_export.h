#pragma once

#include "tasks/download_task.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>
#include <vector>

namespace zorvell {

// The results of a task list for the team that handed it over: every task with its status,
// reason and file, as an XLSX workbook or, for a name ending in ".csv", a UTF-8 CSV with a
// byte-order mark. Read back by the link list readers, the sheet gives the unfinished rows again.

// One task as the export writes it, taken on the GUI thread: its texts are shared, not copied,
// and everything that costs time (taking the title and file name apart, the reason, the file's
// size) is left to the writer.
struct ResultRow
{
    qint64 task_id = 0;
    QString url;
    QString src_url;
    TaskNaming naming;
    TaskStatus status = TaskStatus::Waiting;
    FailureKind failure = FailureKind::None;
    QString error;
    TaskTexts texts; // the title and the file name
    std::optional<double> duration;
    qint64 finished_at_ms = 0;
    MediaFacts media;
};

ResultRow result_row(const DownloadTask &task);

// The header row, in column order.
const QStringList &result_columns();

// "results_" + local time + ".xlsx".
QString default_results_name();

// Writes the rows (in the order given) to path through a temporary sibling, which replaces the
// file only once it is whole: a failure or a stop leaves no file behind and an earlier file as
// it was. Returns false with the reason in error (a stop gives no reason). Runs on any thread.
bool write_results(const QString &path, const std::vector<ResultRow> &rows, QString *error,
    std::stop_token stop = {});

} // namespace zorvell

#pragma once

#include "app/sliced_walk.h"
#include "tasks/background_job.h"
#include "tasks/results_export.h"
#include "tasks/task_book.h"

#include <QObject>

#include <vector>

namespace zorvell {

// The results export without stalling the window: the rows are taken from the book in slices
// (each task costs the GUI thread a few cache misses, a hundred milliseconds for 100,000), then
// written on a thread of its own. One export at a time.
class ResultsExporter : public QObject
{
    Q_OBJECT
public:
    // A running export is stopped when this goes (its temporary with it) and waited for.
    ResultsExporter(const TaskBook &book, SliceBudget budget, QObject *parent = nullptr);

    bool busy() const { return busy_; }
    // Starts exporting every task of the book to path; finished() follows on this object's
    // thread. False (and nothing started) while another export runs.
    bool start(const QString &path);

signals:
    // error is empty after a stop.
    void finished(bool ok, const QString &path, qint64 count, const QString &error);

private:
    struct Outcome
    {
        bool ok;
        QString path;
        qint64 count;
        QString error;
    };

    bool take_rows(int count);
    void write(const QString &path);

    const TaskBook &book_;
    SlicedWalk walk_;
    bool busy_ = false;
    std::vector<ResultRow> rows_; // taken so far
    qint64 next_id_ = 0; // where the walk goes on
    quint64 generation_ = 0; // the list's incarnation the rows belong to
    BackgroundJob<Outcome> writing_;
};

} // namespace zorvell

/*
 * Turns the book's tasks into rows slice by slice on this object's thread, then hands them to a
 * background job that writes the file. start() sets busy_, which holds through both stages until
 * the job's outcome arrives.
 */
#include "app/results_exporter.h"

namespace zorvell {

ResultsExporter::ResultsExporter(const TaskBook &book, SliceBudget budget, QObject *parent)
    : QObject(parent)
    , book_(book)
    , walk_(budget, this)
{ }

bool ResultsExporter::start(const QString &path)
{
    if (busy_)
        return false;
    busy_ = true;
    rows_.clear();
    rows_.reserve(size_t(book_.size()));
    next_id_ = 0;
    generation_ = book_.generation();
    walk_.start_later(
        [this](int count) { return take_rows(count); }, [this, path] { write(path); });
    return true;
}

bool ResultsExporter::take_rows(int count)
{
    // Tasks may come and go between slices; a cleared list is a new list, taken from its start.
    if (book_.generation() != generation_) {
        generation_ = book_.generation();
        rows_.clear();
        next_id_ = 0;
    }
    const TaskTable &tasks = book_.tasks();
    // The walk resumes by id, since an iterator kept between slices could be invalidated by a
    // removed task. With ids 3, 7, 9 and count 2, this slice takes 3 and 7, sets next_id_ to 9 and
    // returns false.
    auto it = tasks.from(next_id_);
    for (; it != tasks.end() && count > 0; ++it, --count)
        rows_.push_back(result_row(*it->second));
    if (it == tasks.end())
        return true;
    next_id_ = it->first;
    return false;
}

void ResultsExporter::write(const QString &path)
{
    writing_.start(
        this,
        [path, rows = std::exchange(rows_, {})](std::stop_token stop, const auto &) mutable {
            QString error;
            const bool ok = write_results(path, rows, &error, stop);
            const qint64 count = qint64(rows.size());
            rows = {}; // the texts are let go here, not on the GUI thread
            return Outcome { ok, path, count, error };
        },
        [this](Outcome outcome) {
            // Cleared before the signal, so a slot of finished() can start the next export.
            busy_ = false;
            emit finished(outcome.ok, outcome.path, outcome.count, outcome.error);
        });
}

} // namespace zorvell

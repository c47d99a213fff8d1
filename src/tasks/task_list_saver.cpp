/*
 * Turns change requests into deltas for the writer, which puts them in the list file. Requests set
 * shared flags (changed, full form, held, folded) and then start the timer, write at once or leave
 * the write to whoever ends the hold, bulk or fold. Timer, immediate and closing writes all meet
 * in write(), which has hand_over() collect the book's changes. A hand-over without a write leaves
 * the flags set, so the next write still happens.
 */
#include "tasks/task_list_saver.h"

#include "tasks/task_book.h"
#include "tasks/task_list_writer.h"

namespace zorvell {

TaskListSaver::TaskListSaver(QString path, TaskBook &book, int delay_ms, QObject *parent)
    : QObject(parent)
    , path_(std::move(path))
    , book_(book)
    , delay_ms_(delay_ms)
{
    deferred_.setObjectName(QStringLiteral("task_list_save"));
    deferred_.setSingleShot(true);
    connect(&deferred_, &QTimer::timeout, this, [this] { write(); });
}

TaskListSaver::~TaskListSaver() = default;

namespace {

// Changed tasks handed to the writer as soon as this many gather, so that no save after an
// import or a paste of thousands of links hands over all of them in one go.
constexpr size_t HAND_OVER_BATCH = 1024;

} // namespace

void TaskListSaver::request(bool immediate, bool full)
{
    if (full)
        need_full_ = true;
    dirty_ = true;
    // The flags above are set before this return, so release() finds the change and a full request
    // survives the hold.
    if (held_) {
        held_immediate_ = held_immediate_ || immediate;
        return;
    }
    // This comes before the bulk check, so a long bulk change is also handed over in batches.
    if (!immediate && book_.pending_changes() >= HAND_OVER_BATCH)
        hand_over(false);
    if (immediate && fold_depth_ > 0) {
        folded_immediate_ = true;
        return;
    }
    if (bulk_depth_ > 0 && !immediate)
        return;
    if (immediate) {
        write();
        return;
    }
    // Never pushed back: a stream of changes is written once per delay.
    if (!deferred_.isActive())
        deferred_.start(delay_ms_);
}

void TaskListSaver::write_now()
{
    write();
}

void TaskListSaver::close()
{
    // Marked changed even if nothing is, as write() would otherwise skip a clean, non-empty book
    // and the full form would not be written.
    dirty_ = true;
    need_full_ = true;
    write();
    wait_written();
}

void TaskListSaver::wait_written()
{
    if (!writer_)
        return;
    QString error;
    if (!writer_->wait_written(&error))
        emit write_failed(error);
}

void TaskListSaver::sync()
{
    hand_over(false);
}

void TaskListSaver::sync(std::vector<PersistedTask> whole_list)
{
    book_.take_changes(); // the list below is all of them
    TaskListDelta delta;
    delta.reset = true;
    delta.tasks = std::move(whole_list);
    delta.write = false;
    delta.next_task_id = book_.next_task_id();
    writer().hand_over(std::move(delta));
}

void TaskListSaver::hold()
{
    held_ = true;
    deferred_.stop();
}

void TaskListSaver::release()
{
    // held_ is cleared before request() runs, which would otherwise only note the request again.
    if (!std::exchange(held_, false) || !dirty_)
        return;
    request(std::exchange(held_immediate_, false));
}

TaskListWriter &TaskListSaver::writer()
{
    if (!writer_)
        writer_
            = std::make_shared<TaskListWriter>(path_, this, [this] { report_background_errors(); });
    return *writer_;
}

void TaskListSaver::write()
{
    deferred_.stop();
    // dirty_ stays set while held. An empty book is written even when unchanged.
    if (held_ || (!dirty_ && !book_.empty()))
        return;
    hand_over(true);
    dirty_ = false;
    need_full_ = false;
}

void TaskListSaver::hand_over(bool write)
{
    TaskListDelta delta;
    delta.write = write;
    delta.full = need_full_;
    delta.next_task_id = book_.next_task_id();
    const TaskBook::Changes changes = book_.take_changes();
    delta.reset = changes.reset;
    if (changes.reset) {
        delta.tasks.reserve(book_.tasks().size());
        for (const auto &[id, task] : book_.tasks())
            delta.tasks.push_back(persisted_task(*task));
    } else {
        // Both are in ascending id order: when many tasks changed, one pass along the table
        // finds them all.
        const TaskTable &table = book_.tasks();
        // With 800 tasks, 100 touched ids give 800 >= 800 and walk the table; 99 give 792 and are
        // looked up one by one.
        const bool along = changes.touched.size() * 8 >= table.size();
        auto it = table.begin();
        for (const qint64 id : changes.touched) {
            if (along)
                while (it != table.end() && it->first < id)
                    ++it;
            else
                it = table.from(id);
            // A touched id that is no longer in the table was removed.
            if (it != table.end() && it->first == id)
                delta.tasks.push_back(persisted_task(*it->second));
            else
                delta.removed.push_back(id);
        }
    }
    writer().hand_over(std::move(delta));
}

void TaskListSaver::report_background_errors()
{
    if (!writer_)
        return;
    for (const QString &error : writer_->take_errors())
        emit write_failed(error);
}

TaskListSaver::BulkScope::BulkScope(TaskListSaver &saver)
    : saver_(saver)
{
    saver_.bulk_depth_ += 1;
}

TaskListSaver::BulkScope::~BulkScope()
{
    saver_.bulk_depth_ -= 1;
}

TaskListSaver::FoldScope::FoldScope(TaskListSaver &saver)
    : saver_(saver)
{
    saver_.fold_depth_ += 1;
}

TaskListSaver::FoldScope::~FoldScope()
{
    // Only the outermost scope asks: with two nested, the inner one leaves the depth at 1 and
    // returns. At 0, request() no longer folds and writes at once, unless held.
    if (--saver_.fold_depth_ > 0 || !saver_.folded_immediate_)
        return;
    saver_.folded_immediate_ = false;
    saver_.request(true);
}

} // namespace zorvell

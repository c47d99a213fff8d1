#include "tasks/task_list_saver.h"

#include "tasks/task_book.h"
#include "tasks/task_list_writer.h"

namespace zorvell {

namespace {

// A deferred write that finds the previous one still under way tries again this much later.
constexpr int WRITER_BUSY_RETRY_MS = 50;

} // namespace

TaskListSaver::TaskListSaver(QString path, const TaskBook &book, int delay_ms, QObject *parent)
    : QObject(parent)
    , path_(std::move(path))
    , book_(book)
    , delay_ms_(delay_ms)
{
    deferred_.setObjectName(QStringLiteral("task_list_save"));
    deferred_.setSingleShot(true);
    connect(&deferred_, &QTimer::timeout, this, [this] { write(true); });
}

TaskListSaver::~TaskListSaver() = default;

void TaskListSaver::set_error_handler(std::function<void(const QString &)> handler)
{
    on_error_ = std::move(handler);
}

void TaskListSaver::request(bool immediate, bool full)
{
    if (full)
        need_full_ = true;
    dirty_ = true;
    if (immediate && fold_depth_ > 0) {
        folded_immediate_ = true;
        return;
    }
    if (bulk_depth_ > 0 && !immediate)
        return;
    if (immediate) {
        write(false);
        return;
    }
    // Never pushed back: a stream of changes is written once per delay.
    if (!deferred_.isActive())
        deferred_.start(delay_ms_);
}

void TaskListSaver::write_now()
{
    write(false);
}

void TaskListSaver::close()
{
    dirty_ = true;
    need_full_ = true;
    write(false);
}

void TaskListSaver::prepare(size_t count)
{
    writer().prepare(count);
}

TaskListWriter &TaskListSaver::writer()
{
    if (!writer_)
        writer_ = std::make_shared<TaskListWriter>(path_);
    return *writer_;
}

void TaskListSaver::write(bool in_background)
{
    deferred_.stop();
    if (!dirty_ && !book_.empty())
        return;

    std::optional<TaskListSnapshot> storage
        = in_background ? writer().storage_for_later() : std::optional(writer().storage_for_now());
    if (!storage) {
        // The previous write is still going: this one follows it shortly, marks kept.
        deferred_.start(WRITER_BUSY_RETRY_MS);
        return;
    }
    TaskListSnapshot &snapshot = *storage;
    snapshot.full = need_full_;
    dirty_ = false;
    need_full_ = false;
    snapshot.next_task_id = book_.next_task_id();
    // Overwriting the entries of the last snapshot in place: no fresh memory to touch.
    snapshot.tasks.resize(book_.tasks().size());
    auto slot = snapshot.tasks.begin();
    for (const auto &[id, task] : book_.tasks())
        *slot++ = persisted_task(*task);

    QString error;
    if (in_background)
        writer().write_later(std::move(snapshot));
    else if (!writer().write_now(std::move(snapshot), &error) && on_error_)
        on_error_(error);
}

void TaskListSaver::report_background_errors()
{
    if (!writer_)
        return;
    for (const QString &error : writer_->take_errors())
        if (on_error_)
            on_error_(error);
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
    if (--saver_.fold_depth_ > 0 || !saver_.folded_immediate_)
        return;
    saver_.folded_immediate_ = false;
    saver_.request(true);
}

} // namespace zorvell

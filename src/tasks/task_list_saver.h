#pragma once

#include "tasks/app_constants.h"
#include "tasks/task_list_writer.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

namespace zorvell {

class TaskBook;

// When a change of the task list becomes a write of its file. A change asks for a deferred
// write (at most one per delay, never pushed back by later changes) or an immediate one (handed
// to the writer's thread at once, on disk moments later). Either way the GUI thread hands over
// only the tasks changed since the last write and never waits for the disk, except at close.
// Bulk changes ask once at their end; a flush of many task updates folds their immediate writes
// into one. GUI thread only.
class TaskListSaver : public QObject
{
    Q_OBJECT
public:
    TaskListSaver(QString path, TaskBook &book, int delay_ms = TASK_PERSIST_DELAY_MS,
        QObject *parent = nullptr);
    ~TaskListSaver() override;

    // full: the next write keeps the full form (speed, remaining time, exact progress).
    void request(bool immediate = false, bool full = false);
    // Writes now if anything changed since the last write (or the list is empty).
    void write_now();
    // The last write of the session: the full form, on disk when the call returns.
    void close();
    // Returns once every write asked for so far is on disk (a failure goes to write_failed).
    void wait_written();
    // Hands the writer the book as it is without writing (after a restore, so that the first
    // save of a long list need not take it whole).
    void sync();
    // The same with the book's tasks in their persisted form, made elsewhere (a restore makes
    // them off the GUI thread).
    void sync(std::vector<PersistedTask> whole_list);
    // Until release(), requests only mark the list changed and nothing is written: the file is
    // not replaced before the list it holds has been read. release() then asks for what was
    // asked meanwhile.
    void hold();
    void release();
    const QString &path() const { return path_; }

    // While a bulk scope lives, deferred requests only mark the list changed; the one who
    // opened it asks for the write at the end.
    class BulkScope
    {
    public:
        explicit BulkScope(TaskListSaver &saver);
        ~BulkScope();
        BulkScope(const BulkScope &) = delete;
        BulkScope &operator=(const BulkScope &) = delete;

    private:
        TaskListSaver &saver_;
    };
    // While a fold scope lives, immediate requests become one immediate write at its end.
    class FoldScope
    {
    public:
        explicit FoldScope(TaskListSaver &saver);
        ~FoldScope();
        FoldScope(const FoldScope &) = delete;
        FoldScope &operator=(const FoldScope &) = delete;

    private:
        TaskListSaver &saver_;
    };

signals:
    // A write of the list failed: line names the file and the reason. Also for the writes of
    // the writer's thread, once they are known on this object's thread.
    void write_failed(const QString &line);

private:
    void report_background_errors();
    void write();
    void hand_over(bool write);
    TaskListWriter &writer();

    const QString path_;
    TaskBook &book_;
    QTimer deferred_;
    int delay_ms_;
    bool dirty_ = false;
    bool need_full_ = false;
    int bulk_depth_ = 0;
    int fold_depth_ = 0;
    bool folded_immediate_ = false;
    bool held_ = false;
    bool held_immediate_ = false;
    std::shared_ptr<TaskListWriter> writer_; // made at the first write
};

} // namespace zorvell

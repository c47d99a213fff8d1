// The task book's table: ascending ids whatever order tasks arrive in, the later of two records
// with one id winning, and removals that leave the links' counts in step; and what it tells its
// observer when many tasks change in one walk.
#include "tasks/task_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zorvell {

namespace {

TaskPtr record(qint64 id, const QString &url, TaskStatus status = TaskStatus::Waiting)
{
    auto task = std::make_shared<DownloadTask>(id, url);
    task->status = status;
    return task;
}

std::vector<qint64> ids_of(const TaskBook &book)
{
    std::vector<qint64> ids;
    for (const auto &[id, task] : book.tasks())
        ids.push_back(id);
    return ids;
}

const QString A = QStringLiteral("https://a.example/v");
const QString B = QStringLiteral("https://b.example/v");

class RecordingObserver : public TaskBookObserver
{
public:
    void task_added(const TaskPtr &) override { }
    void task_changed(qint64 task_id) override { singles.push_back(task_id); }
    void tasks_changed(const std::vector<qint64> &task_ids) override
    {
        batches.push_back(task_ids);
    }
    void tasks_removed(const std::vector<qint64> &) override { }
    void tasks_cleared() override { }

    std::vector<qint64> singles;
    std::vector<std::vector<qint64>> batches;
};

TaskPatch status_patch(const QString &status)
{
    return { { QStringLiteral("status"), status } };
}

} // namespace

TEST(TaskBook, RestoreOrdersByIdAndTheLaterOfTwoRecordsWithOneIdWins)
{
    TaskBook book;
    std::vector<TaskPtr> loaded { record(7, A), record(3, A), record(7, B),
        record(5, B, TaskStatus::Done), record(1, A, TaskStatus::Downloading), record(3, B) };
    const TaskBook::RestoreResult result = book.restore(std::move(loaded));

    EXPECT_EQ(ids_of(book), (std::vector<qint64> { 1, 3, 7 }));
    EXPECT_EQ(book.tasks().at(7)->url, B);
    EXPECT_EQ(book.tasks().at(3)->url, B);
    EXPECT_EQ(book.url_count(A), 1);
    EXPECT_EQ(book.url_count(B), 2);
    EXPECT_EQ(book.stats().by_status[size_t(TaskStatus::Resumable)], 3);
    EXPECT_EQ(result.ignored, 1);
    ASSERT_EQ(result.rows.size(), 3u);
    EXPECT_EQ(result.rows.back()->task_id, 7);
    EXPECT_EQ(book.next_task_id(), 8);
    EXPECT_THROW(book.tasks().at(5), std::out_of_range);
}

TEST(TaskBook, RemovalsAndAddsKeepTheTableInOrder)
{
    TaskBook book;
    for (int i = 0; i < 6; ++i)
        book.add(i % 2 ? A : B, {}, QStringLiteral("未知"), true);
    // Repeated and unknown ids change nothing beyond the tasks named.
    book.remove({ 4, 2, 4, 99, 6 });
    EXPECT_EQ(ids_of(book), (std::vector<qint64> { 1, 3, 5 }));
    EXPECT_EQ(book.url_count(B), 3);
    EXPECT_EQ(book.url_count(A), 0);
    EXPECT_EQ(book.tasks().count(4), 0u);

    const TaskPtr added = book.add(A, {}, QStringLiteral("未知"), true);
    EXPECT_EQ(added->task_id, 7);
    EXPECT_EQ(ids_of(book), (std::vector<qint64> { 1, 3, 5, 7 }));
    EXPECT_EQ(book.find(7), added);
    EXPECT_EQ(book.find(6), nullptr);

    book.clear();
    EXPECT_TRUE(book.tasks().empty());
    EXPECT_EQ(book.add(A, {}, QStringLiteral("未知"), true)->task_id, 1);
}

TEST(TaskBook, LinksOfRemovedTasksLeaveTheCountsStepByStepOrWhenACountIsRead)
{
    // Settled one task per step, or not at all before the counts are read: the same counts.
    for (const bool in_steps : { true, false }) {
        SCOPED_TRACE(in_steps ? "in steps" : "on reading");
        TaskBook book;
        for (int i = 0; i < 9; ++i)
            book.add(i % 3 ? A : B, {}, QStringLiteral("未知"), true);
        book.remove({ 1, 2, 3, 5, 8 }); // one of B (1, 4, 7), four of A
        if (in_steps) {
            int steps = 1;
            while (!book.settle_removed(1))
                ++steps;
            EXPECT_EQ(steps, 5);
        }
        EXPECT_EQ(book.url_count(B), 2);
        EXPECT_EQ(book.url_count(A), 2);
        // A new task's duplicate index counts only the tasks still there.
        EXPECT_EQ(book.add(A, {}, QStringLiteral("未知"), true)->duplicate_index, 3);
        book.remove({ 4, 7 });
        EXPECT_EQ(book.add(B, {}, QStringLiteral("未知"), true)->duplicate_index, 1);
        EXPECT_TRUE(book.settle_removed(1));

        // A clear lets go of its records step by step too; the counts start over at once.
        book.remove({ 6 });
        const std::weak_ptr<DownloadTask> kept = book.find(9);
        book.clear();
        EXPECT_EQ(book.add(A, {}, QStringLiteral("未知"), true)->duplicate_index, 1);
        EXPECT_FALSE(kept.expired());
        while (!book.settle_removed(1)) { }
        EXPECT_TRUE(kept.expired());
        EXPECT_EQ(book.url_count(A), 1);
    }
}

TEST(TaskBook, ChangesInABatchAreToldOnceAtItsEnd)
{
    TaskBook book;
    RecordingObserver observer;
    book.set_observer(&observer);
    for (int i = 0; i < 4; ++i)
        book.add(QStringLiteral("https://example.com/v%1").arg(i), {}, DEFAULT_KIND, true);

    {
        const TaskBook::ChangeBatch outer(book);
        book.apply(1, status_patch(STATUS_DOWNLOADING));
        book.apply(2, status_patch(STATUS_WAITING)); // unchanged: not told
        {
            const TaskBook::ChangeBatch inner(book);
            book.apply(3, status_patch(STATUS_FAILED));
        }
        book.mark_resumable({ TaskStatus::Downloading });
        EXPECT_TRUE(observer.singles.empty());
        EXPECT_TRUE(observer.batches.empty()); // the inner end is not the batch's end
    }
    ASSERT_EQ(observer.batches.size(), 1u);
    std::vector<qint64> told = observer.batches.front();
    std::sort(told.begin(), told.end());
    told.erase(std::unique(told.begin(), told.end()), told.end());
    EXPECT_EQ(told, (std::vector<qint64> { 1, 3 }));
    EXPECT_TRUE(observer.singles.empty());

    // Outside a batch every change is told at once.
    book.apply(4, status_patch(STATUS_DONE));
    EXPECT_EQ(observer.singles, (std::vector<qint64> { 4 }));
}

// The task list's writer keeps its own copy of every task and takes only the changed ones, so a
// change it is not told of never reaches the file.
TEST(TaskBook, EveryChangeOfATaskIsHandedToTheWriter)
{
    const struct
    {
        const char *name;
        QString before;
        std::function<void(TaskBook &)> change;
    } cases[] = {
        { "report", STATUS_WAITING, [](TaskBook &b) { b.apply(1, status_patch(STATUS_DONE)); } },
        { "start", STATUS_RESUMABLE, [](TaskBook &b) { b.prepare_for_run(1); } },
        { "stop", STATUS_DOWNLOADING,
            [](TaskBook &b) { b.mark_resumable({ TaskStatus::Downloading }); } },
        { "retry", STATUS_FAILED, [](TaskBook &b) { EXPECT_EQ(b.retry({ 1 }).size(), 1u); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TaskBook book;
        book.add(A, {}, DEFAULT_KIND, true);
        book.add(B, {}, DEFAULT_KIND, true);
        book.apply(1, status_patch(c.before));
        book.take_changes();
        c.change(book);
        EXPECT_EQ(book.take_changes().touched, (std::vector<qint64> { 1 }));
    }
}

TEST(TaskBook, ABatchTellsNothingOfTasksClearedWithinIt)
{
    TaskBook book;
    RecordingObserver observer;
    book.set_observer(&observer);
    book.add(QStringLiteral("https://example.com/a"), {}, DEFAULT_KIND, true);
    {
        const TaskBook::ChangeBatch batch(book);
        book.apply(1, status_patch(STATUS_DONE));
        book.clear();
    }
    EXPECT_TRUE(observer.batches.empty());
    EXPECT_TRUE(observer.singles.empty());
}

} // namespace zorvell

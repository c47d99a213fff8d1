// What filtering a table of 100,000 tasks costs on the GUI thread, for the window's own filter
// model and for a QSortFilterProxyModel with dynamic filtering, each under a table view, beside
// the same changes with the view on the table itself.
//
//   bench_task_filter [tasks]
//
// Times are the thread's CPU time, so other programs on the machine do not inflate them.
#include "app/task_filter.h"
#include "app/task_table_model.h"
#include "tasks/task_book.h"

#include <QApplication>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

using namespace zorvell;

namespace {

// CPU time the calling thread has used, in ms: 2 s and 500,000 ns give 2000 + 0.5 = 2000.5. Only
// differences between two calls on the same thread mean anything.
double cpu_ms()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The QSortFilterProxyModel side of the comparison: it shows the rows whose task has a status in
// statuses_. The table is borrowed and must outlive the proxy.
class StatusFilterProxy : public QSortFilterProxyModel
{
public:
    StatusFilterProxy(TaskTableModel *table, StatusSet statuses)
        : table_(table)
        , statuses_(statuses)
    {
        // Makes the proxy test a row again when the table reports it changed, so a task joins or
        // leaves on a status change without a call to set_statuses.
        setDynamicSortFilter(true);
        setSourceModel(table);
    }
    void set_statuses(StatusSet statuses)
    {
        statuses_ = statuses;
        // The base class cannot see that statuses_ changed; without this call the rows would stay
        // filtered by the old set.
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex &) const override
    {
        // A row without a task is left out rather than dereferenced.
        const TaskPtr task = table_->task_at(row);
        return task && statuses_.contains(task->status);
    }

private:
    TaskTableModel *table_;
    StatusSet statuses_;
};

// Figures for one kind of change; the mean printed by main is total_ms / times.
struct Step
{
    const char *name;
    double longest_ms = 0;
    double total_ms = 0;
    int times = 0;
};

enum class Kind { Unfiltered, Own, Qt };

// One kind of filter model over a fresh table; each step reports its longest single change.
std::vector<Step> measure(int tasks, Kind kind)
{
    const bool own = kind == Kind::Own;
    TaskBook book;
    TaskTableModel table;
    book.set_observer(&table);
    QTableView view;
    view.resize(800, 600);
    // Declared after the table they read, so both filter models are destroyed before it.
    std::unique_ptr<TaskFilterModel> mine;
    std::unique_ptr<StatusFilterProxy> theirs;
    if (kind == Kind::Unfiltered) {
        view.setModel(&table);
    } else if (own) {
        mine = std::make_unique<TaskFilterModel>(&table);
        view.setModel(mine.get());
    } else {
        theirs = std::make_unique<StatusFilterProxy>(&table, EVERY_TASK_STATUS);
        view.setModel(theirs.get());
    }
    view.show();
    // Does nothing in the unfiltered run, so there the "switch filter" step times an empty call.
    const auto set_filter = [&](TaskFilter filter) {
        if (kind == Kind::Unfiltered)
            return;
        if (own)
            mine->set_filter(filter);
        else
            theirs->set_statuses(task_filter_info(filter).statuses);
    };

    std::vector<Step> steps;
    // Calls change with i from 0 to times - 1, times each call alone and appends one row to steps.
    // The steps build on one another: each starts from the table the one before it left, so their
    // order matters.
    const auto time = [&](const char *name, int times, const std::function<void(int)> &change) {
        Step step { name };
        for (int i = 0; i < times; ++i) {
            const double start = cpu_ms();
            change(i);
            const double ms = cpu_ms() - start;
            step.longest_ms = std::max(step.longest_ms, ms);
            step.total_ms += ms;
            step.times += 1;
        }
        steps.push_back(step);
    };
    const auto set_status
        = [&](qint64 id, TaskStatus status) { book.apply(id, { .status = status }); };

    set_filter(TaskFilter::Unfinished);
    // With 100,000 tasks this is 100 calls of 1000 adds. The batch scope ends inside the timed
    // call, so closing the batch counts too.
    time("add in slices of 1000", tasks / 1000, [&](int) {
        const TaskTableModel::BatchScope batch(table);
        for (int i = 0; i < 1000; ++i)
            book.add(QStringLiteral("https://media.example/v/%1").arg(book.next_task_id()), {},
                DEFAULT_KIND, true);
    });
    // The factor scatters the changes over the table: i = 0, 1, 2 gives ids 1, 38, 75. The
    // remainder plus 1 stays within 1 to tasks.
    time("progress of a shown task", 2000, [&](int i) {
        book.apply(1 + (i * 37) % tasks, { .progress = QStringLiteral("%1%").arg(i % 100) });
    });
    time("a shown task finishes (leaves)", 2000,
        [&](int i) { set_status(1 + (i * 41) % tasks, TaskStatus::Done); });
    // The same ids as in the step before, so the tasks that just left come back.
    time("a hidden task is retried (joins)", 2000,
        [&](int i) { set_status(1 + (i * 41) % tasks, TaskStatus::Waiting); });
    // Starts from Unfinished and asks for All on even i, so each of the ten calls is a real switch
    // and the last one ends on Unfinished.
    time("switch filter all <-> unfinished", 10,
        [&](int i) { set_filter(i % 2 ? TaskFilter::Unfinished : TaskFilter::All); });
    set_filter(TaskFilter::Unfinished);
    time("whole table redrawn, none moves", 5, [&](int) { table.refresh_all(); });
    book.set_observer(nullptr); // the change below is told in one redraw of the table
    // Finishes the odd ids, so hidden and shown rows alternate and the redraw has to drop
    // scattered single rows, not one block.
    for (qint64 id = 1; id <= tasks; id += 2)
        set_status(id, TaskStatus::Done);
    book.set_observer(&table);
    time("whole table redrawn, half leave", 1, [&](int) { table.refresh_all(); });
    // Takes even ids, which the half-finished table still shows, so the filters lose visible rows.
    time("remove 1000 scattered tasks", 1, [&](int) {
        QList<qint64> ids;
        for (qint64 id = 2; id <= 2000; id += 2)
            ids << id;
        book.remove(ids);
    });
    return steps;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication, which picks its platform when built; a platform chosen by the
    // caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Rounded down to whole thousands with a floor of 1000, because the add step works in slices
    // of 1000: 2500 becomes 2000.
    const int tasks = argc > 1 ? std::max(1000, atoi(argv[1])) / 1000 * 1000 : 100000;

    const std::vector<Step> plain = measure(tasks, Kind::Unfiltered);
    const std::vector<Step> own = measure(tasks, Kind::Own);
    const std::vector<Step> sfpm = measure(tasks, Kind::Qt);
    std::printf("%d tasks under a table view; CPU ms of the longest single change (mean)\n", tasks);
    std::printf(
        "%-34s %20s %20s %20s\n", "change", "no filter", "TaskFilterModel", "QSortFilterProxy");
    const auto cell
        = [](const Step &s) { std::printf(" %9.2f (%8.3f)", s.longest_ms, s.total_ms / s.times); };
    // The three runs record the same steps in the same order, so index i is the same change in
    // each.
    for (size_t i = 0; i < own.size(); ++i) {
        std::printf("%-34s", own[i].name);
        cell(plain[i]);
        cell(own[i]);
        cell(sfpm[i]);
        std::printf("\n");
    }
    std::printf("goal: no single change over 30 ms\n");
    return 0;
}

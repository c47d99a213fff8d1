#pragma once

#include "tasks/download_task.h"
#include "tasks/task_stats.h"

#include <QAbstractProxyModel>
#include <QWidget>

#include <vector>

class QButtonGroup;
class QPushButton;

namespace zorvell {

class TaskTableModel;

// Which tasks the table shows.
enum class TaskFilter { All, Unfinished, Done, FailedOrUnsupported, CancelledOrSkipped };

inline constexpr StatusSet EVERY_TASK_STATUS { TaskStatus::Waiting, TaskStatus::Downloading,
    TaskStatus::Processing, TaskStatus::Done, TaskStatus::Failed, TaskStatus::Cancelled,
    TaskStatus::Unsupported, TaskStatus::TooLong, TaskStatus::Resumable, TaskStatus::Resuming,
    TaskStatus::Unknown };

struct TaskFilterInfo
{
    TaskFilter filter;
    const char16_t *label;
    StatusSet statuses;
};

inline constexpr TaskFilterInfo TASK_FILTERS[] = {
    { TaskFilter::All, u"全部", EVERY_TASK_STATUS },
    { TaskFilter::Unfinished, u"未完成", UNFINISHED_TASK_STATUSES },
    { TaskFilter::Done, u"已完成", { TaskStatus::Done } },
    { TaskFilter::FailedOrUnsupported, u"失败/不支持", BAD_LINK_TASK_STATUSES },
    { TaskFilter::CancelledOrSkipped, u"已取消/跳过",
        { TaskStatus::Cancelled, TaskStatus::TooLong } },
};

const TaskFilterInfo &task_filter_info(TaskFilter filter);
// The filter's label with its count from the counters, e.g. "未完成 (12)".
QString task_filter_label(TaskFilter filter, const TaskStats &stats);

// The rows of the task table whose status passes the filter, in the table's order. A sorted
// vector of the passing source rows is kept up to date from the table's own change signals, so
// a changed row costs a binary search and a row that leaves or joins the view moves alone;
// nothing walks the table but a change of the filter.
class TaskFilterModel : public QAbstractProxyModel
{
    Q_OBJECT
public:
    explicit TaskFilterModel(TaskTableModel *source, QObject *parent = nullptr);

    TaskFilter filter() const { return filter_; }
    void set_filter(TaskFilter filter);

    // The task shown in a row of this view; a null pointer out of range. Valid until the rows
    // change.
    const TaskPtr &task_at(int row) const;
    // The view's row of a task; -1 when it is filtered out or has no row yet.
    int row_of(qint64 task_id) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &) const override { return {}; }
    QModelIndex sibling(int row, int column, const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex mapToSource(const QModelIndex &proxy_index) const override;
    QModelIndex mapFromSource(const QModelIndex &source_index) const override;

private:
    bool passes(int source_row) const;
    // Position of the first passing source row at or after source_row.
    int position_of(int source_row) const;
    std::vector<int> passing_rows() const;
    // Swaps in a new set of rows as one layout change, so selections of rows that stay survive.
    void relayout(std::vector<int> rows);

    void source_rows_inserted(int first, int last);
    void source_rows_about_to_be_removed(int first, int last);
    void source_rows_removed(int first, int last);
    void source_data_changed(
        const QModelIndex &top_left, const QModelIndex &bottom_right, const QList<int> &roles);
    void source_reset();

    TaskTableModel *source_;
    TaskFilter filter_ = TaskFilter::All;
    StatusSet statuses_ = EVERY_TASK_STATUS;
    std::vector<int> rows_; // passing source rows, ascending
};

// A row of exclusive buttons above the table, one per filter, each label with its count.
class TaskFilterBar : public QWidget
{
    Q_OBJECT
public:
    explicit TaskFilterBar(QWidget *parent = nullptr);

    QPushButton *button(TaskFilter filter) const;
    void update_counts(const TaskStats &stats);

signals:
    void filter_chosen(TaskFilter filter);

private:
    QButtonGroup *group_;
};

} // namespace zorvell

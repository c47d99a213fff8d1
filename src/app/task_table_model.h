#pragma once

#include "tasks/download_task.h"
#include "tasks/task_book.h"

#include <QAbstractTableModel>

#include <vector>

namespace zorvell {

// The rows of the task table: a view over task records, one row per task that has been drawn,
// in ascending task id like the book itself, so a row is found by task id with a binary search
// and no index of its own. Display text is built only in data(). It observes the task book:
// added tasks become rows, changed ones are redrawn, removed ones go.
class TaskTableModel : public QAbstractTableModel, public TaskBookObserver
{
    Q_OBJECT
public:
    enum Column { Id, Kind, Title, Src, Status, Progress, Speed, Eta, Reason, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Rows of tasks in ascending id; each goes to its place by id (a restored row built after a
    // newer task's row goes before it).
    void append_row(const TaskPtr &task);
    void append_rows(const std::vector<TaskPtr> &tasks);
    // Room for this many rows in all, so a long list does not grow the rows by doubling.
    void reserve(size_t rows) { rows_.reserve(rows); }
    bool has_row(qint64 task_id) const { return row_of(task_id) >= 0; }
    int row_of(qint64 task_id) const; // -1 when the task has no row
    // The row's id: the task id's decimal text.
    QString row_id(int row) const;
    // The row's task; a null pointer out of range. Valid until the rows change.
    const TaskPtr &task_at(int row) const;
    // Redraws the row of a task whose record changed.
    void refresh_row(qint64 task_id);
    void refresh_all();
    void remove_ids(const std::vector<qint64> &ascending_ids);
    void clear();

    static QString column_text(const DownloadTask &task, int column);
    // The row's tooltip (rich text): the links, the chosen name and folder, the file and the full
    // error, which the columns leave out or cut short.
    static QString row_tooltip(const DownloadTask &task);

    void task_added(const TaskPtr &task) override;
    void task_changed(qint64 task_id) override { refresh_row(task_id); }
    void tasks_changed(const std::vector<qint64> &task_ids) override;
    void tasks_removed(const std::vector<qint64> &ascending_ids) override
    {
        remove_ids(ascending_ids);
    }
    void tasks_cleared() override { clear(); }

    // Added tasks become rows in batches while this lives: one insertion for the batch.
    class BatchScope
    {
    public:
        explicit BatchScope(TaskTableModel &model)
            : model_(model)
        {
            model_.batch_depth_ += 1;
        }
        ~BatchScope();
        BatchScope(const BatchScope &) = delete;
        BatchScope &operator=(const BatchScope &) = delete;

    private:
        TaskTableModel &model_;
    };

private:
    // The first row whose task id is not below task_id.
    int lower_row(qint64 task_id) const;

    std::vector<TaskPtr> rows_; // ascending task id
    std::vector<TaskPtr> batch_; // added during a batch, not yet rows
    int batch_depth_ = 0;
};

} // namespace zorvell

#pragma once

#include "tasks/download_task.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>

#include <vector>

// The rows of the task table: a view over task records, one row per task that has been drawn.
// A row is found by task id in O(1); display text is built only in data().
class TaskTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Id, Kind, Title, Src, Status, Progress, Speed, Eta, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void append_row(const TaskPtr &task);
    void append_rows(const std::vector<TaskPtr> &tasks);
    bool has_row(qint64 task_id) const { return row_of_.contains(task_id); }
    int row_of(qint64 task_id) const { return row_of_.value(task_id, -1); }
    // The row's id: the task id's decimal text.
    QString row_id(int row) const;
    TaskPtr task_at(int row) const;
    // Redraws the row of a task whose record changed.
    void refresh_row(qint64 task_id);
    void refresh_all();
    void remove_ids(const QSet<qint64> &ids);
    void clear();

    static QString column_text(const DownloadTask &task, int column);

private:
    void reindex_from(int first_row);

    std::vector<TaskPtr> rows_;
    QHash<qint64, int> row_of_;
};

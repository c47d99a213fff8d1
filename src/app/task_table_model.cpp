#include "app/task_table_model.h"

#include "tasks/failure_reason.h"

#include <algorithm>
#include <limits>

namespace zorvell {

int TaskTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int TaskTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString TaskTableModel::column_text(const DownloadTask &task, int column)
{
    switch (column) {
    case Id:
        return QString::number(task.task_id);
    case Kind:
        return task.kind;
    case Title:
        return task.shown_title();
    case Src:
        return task.src_url;
    case Status:
        return status_text(task.status);
    case Progress:
        return task.progress();
    case Speed:
        return task.speed;
    case Eta:
        return task.eta;
    case Reason:
        return task_reason(task.status, task.failure, task.error);
    }
    return {};
}

QString TaskTableModel::row_tooltip(const DownloadTask &task)
{
    // Rich text that keeps the error's line breaks and indents yet wraps a long line instead of
    // running off the screen; every field is escaped.
    QStringList lines;
    const auto add = [&](const QString &label, const QString &value) {
        if (!value.isEmpty())
            lines << label + value.toHtmlEscaped();
    };
    add(QStringLiteral("下载链接："), task.url);
    add(QStringLiteral("来源链接："), task.src_url);
    add(QStringLiteral("名称："), task.naming.name);
    add(QStringLiteral("文件夹："), task.naming.folder);
    add(QStringLiteral("文件："), task.filename());
    add(QStringLiteral("画质："), quality_text(task.media));
    add(QStringLiteral("原因："), failure_reason(task.failure, task.error));
    add(QStringLiteral("错误："), task.error);
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + lines.join(u'\n')
        + QStringLiteral("</p>");
}

QVariant TaskTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    if (role == Qt::DisplayRole)
        return column_text(*rows_[index.row()], index.column());
    if (role == Qt::ToolTipRole)
        return row_tooltip(*rows_[index.row()]);
    if (role == Qt::TextAlignmentRole) {
        const bool left
            = index.column() == Title || index.column() == Src || index.column() == Reason;
        return int((left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    }
    return {};
}

QVariant TaskTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QStringList headings { QStringLiteral("序号"), QStringLiteral("类型"),
        QStringLiteral("标题"), QStringLiteral("来源链接"), QStringLiteral("状态"),
        QStringLiteral("进度"), QStringLiteral("速度"), QStringLiteral("剩余"),
        QStringLiteral("原因") };
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return headings.at(section);
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignCenter);
    return {};
}

void TaskTableModel::append_row(const TaskPtr &task)
{
    append_rows({ task });
}

void TaskTableModel::append_rows(const std::vector<TaskPtr> &tasks)
{
    // A long table grows by an eighth, not by doubling.
    if (const size_t needed = rows_.size() + tasks.size(); needed > rows_.capacity())
        rows_.reserve(needed + needed / 8);
    // Tasks come in ascending id and almost always after every row: then they are one
    // insertion at the end. A run that belongs before a row goes in at its place.
    for (size_t next = 0; next < tasks.size();) {
        const int first = lower_row(tasks[next]->task_id);
        const qint64 bound = first < int(rows_.size()) ? rows_[size_t(first)]->task_id
                                                       : std::numeric_limits<qint64>::max();
        size_t end = next + 1;
        while (end < tasks.size() && tasks[end]->task_id < bound
            && tasks[end - 1]->task_id < tasks[end]->task_id)
            ++end;
        beginInsertRows({}, first, first + int(end - next) - 1);
        rows_.insert(
            rows_.begin() + first, tasks.begin() + qsizetype(next), tasks.begin() + qsizetype(end));
        endInsertRows();
        next = end;
    }
}

int TaskTableModel::lower_row(qint64 task_id) const
{
    return int(std::lower_bound(rows_.begin(), rows_.end(), task_id,
                   [](const TaskPtr &row, qint64 id) { return row->task_id < id; })
        - rows_.begin());
}

int TaskTableModel::row_of(qint64 task_id) const
{
    const int row = lower_row(task_id);
    return row < int(rows_.size()) && rows_[size_t(row)]->task_id == task_id ? row : -1;
}

QString TaskTableModel::row_id(int row) const
{
    return row >= 0 && row < int(rows_.size()) ? QString::number(rows_[row]->task_id) : QString();
}

const TaskPtr &TaskTableModel::task_at(int row) const
{
    static const TaskPtr none;
    return row >= 0 && row < int(rows_.size()) ? rows_[row] : none;
}

void TaskTableModel::refresh_row(qint64 task_id)
{
    const int row = row_of(task_id);
    if (row >= 0)
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void TaskTableModel::refresh_all()
{
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1));
}

void TaskTableModel::remove_ids(const std::vector<qint64> &ascending_ids)
{
    // Rows and ids both ascend: walk them together from the bottom up, removing each contiguous
    // run of rows with one signal pair.
    auto next_id = ascending_ids.rbegin();
    const auto goes = [&](int row) {
        const qint64 task_id = rows_[row]->task_id;
        while (next_id != ascending_ids.rend() && *next_id > task_id)
            ++next_id;
        return next_id != ascending_ids.rend() && *next_id == task_id;
    };
    for (int row = int(rows_.size()) - 1; row >= 0 && next_id != ascending_ids.rend();) {
        if (!goes(row)) {
            --row;
            continue;
        }
        int first = row;
        while (first > 0 && goes(first - 1))
            --first;
        beginRemoveRows({}, first, row);
        rows_.erase(rows_.begin() + first, rows_.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }
}

void TaskTableModel::clear()
{
    beginResetModel();
    rows_ = {};
    endResetModel();
}

namespace {

// Beyond this many changed rows, one refresh of the whole table is cheaper.
constexpr size_t ROW_REFRESH_BATCH = 256;

} // namespace

void TaskTableModel::task_added(const TaskPtr &task)
{
    if (batch_depth_ > 0)
        batch_.push_back(task);
    else
        append_row(task);
}

void TaskTableModel::tasks_changed(const std::vector<qint64> &task_ids)
{
    if (task_ids.size() > ROW_REFRESH_BATCH) {
        // One signal over the span of the changed rows instead of one per row: a slice of a
        // walk changes a run of neighbouring rows, and what watches the table looks at no more.
        int top = int(rows_.size());
        int bottom = -1;
        for (const qint64 task_id : task_ids) {
            const int row = row_of(task_id);
            if (row >= 0) {
                top = std::min(top, row);
                bottom = std::max(bottom, row);
            }
        }
        if (top <= bottom)
            emit dataChanged(index(top, 0), index(bottom, ColumnCount - 1));
        return;
    }
    for (const qint64 task_id : task_ids)
        refresh_row(task_id);
}

TaskTableModel::BatchScope::~BatchScope()
{
    if (--model_.batch_depth_ > 0)
        return;
    std::vector<TaskPtr> rows;
    rows.swap(model_.batch_);
    model_.append_rows(rows);
}

} // namespace zorvell

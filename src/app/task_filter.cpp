/*
 * Shows the task table's rows whose status belongs to the chosen filter, and offers a bar of
 * buttons that carry each filter's task count. The model keeps rows_, the table's row numbers that
 * pass, in ascending order; a position in rows_ is a row of the view. The table's signals keep
 * that list in step, and each change of it is announced to the views. The bar only emits
 * filter_chosen and takes new counts through update_counts(); it does not touch the model itself.
 */
#include "app/task_filter.h"

#include "app/task_table_model.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

#include <algorithm>

namespace zorvell {

namespace {

// Beyond this many rows joining or leaving the view in one change, one layout change is
// cheaper than a signal pair per row.
constexpr size_t MOVES_PER_CHANGE = 64;

} // namespace

const TaskFilterInfo &task_filter_info(TaskFilter filter)
{
    for (const TaskFilterInfo &info : TASK_FILTERS)
        if (info.filter == filter)
            return info;
    // A value that is not in the table gets the first entry, so callers always have a valid
    // reference.
    return TASK_FILTERS[0];
}

QString task_filter_label(TaskFilter filter, const TaskStats &stats)
{
    const TaskFilterInfo &info = task_filter_info(filter);
    return QStringLiteral("%1 (%2)").arg(
        QString::fromUtf16(info.label), QString::number(stats.count(info.statuses)));
}

TaskFilterModel::TaskFilterModel(TaskTableModel *source, QObject *parent)
    : QAbstractProxyModel(parent)
    , source_(source)
{
    setSourceModel(source);
    rows_ = passing_rows();
    connect(source, &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex &, int first, int last) { source_rows_inserted(first, last); });
    connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
        [this](const QModelIndex &, int first, int last) {
            source_rows_about_to_be_removed(first, last);
        });
    connect(source, &QAbstractItemModel::rowsRemoved, this,
        [this](const QModelIndex &, int first, int last) { source_rows_removed(first, last); });
    connect(source, &QAbstractItemModel::dataChanged, this, &TaskFilterModel::source_data_changed);
    connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(source, &QAbstractItemModel::modelReset, this, [this] { source_reset(); });
    // The table never reorders its rows; should it ever, the view starts over.
    connect(
        source, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { beginResetModel(); });
    connect(source, &QAbstractItemModel::layoutChanged, this, [this] { source_reset(); });
    connect(source, &QAbstractItemModel::headerDataChanged, this,
        [this](Qt::Orientation orientation, int first, int last) {
            if (orientation == Qt::Horizontal)
                emit headerDataChanged(orientation, first, last);
        });
}

void TaskFilterModel::set_filter(TaskFilter filter)
{
    if (filter == filter_)
        return;
    filter_ = filter;
    // Set before passing_rows() is called, because passes() reads it; rows_ still holds the old
    // view, which relayout() needs.
    statuses_ = task_filter_info(filter).statuses;
    relayout(passing_rows());
}

const TaskPtr &TaskFilterModel::task_at(int row) const
{
    // A row outside the view is passed on as -1, which leaves the answer for "no such task" to the
    // table.
    return source_->task_at(row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)] : -1);
}

// Gives -1 for a task that the filter hides, since an invalid index has row -1.
int TaskFilterModel::row_of(qint64 task_id) const
{
    return mapFromSource(source_->index(source_->row_of(task_id), 0)).row();
}

QModelIndex TaskFilterModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || row >= int(rows_.size()) || column < 0
        || column >= TaskTableModel::ColumnCount)
        return {};
    return createIndex(row, column);
}

QModelIndex TaskFilterModel::sibling(int row, int column, const QModelIndex &) const
{
    return index(row, column);
}

bool TaskFilterModel::hasChildren(const QModelIndex &parent) const
{
    return !parent.isValid() && !rows_.empty();
}

int TaskFilterModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int TaskFilterModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : TaskTableModel::ColumnCount;
}

QVariant TaskFilterModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Headings belong to the columns, which the filter leaves alone; an empty view keeps them.
    if (orientation == Qt::Horizontal)
        return source_->headerData(section, orientation, role);
    // A vertical section is a row of this view, so the base class has to map it to the table's row
    // first.
    return QAbstractProxyModel::headerData(section, orientation, role);
}

QModelIndex TaskFilterModel::mapToSource(const QModelIndex &proxy_index) const
{
    if (!proxy_index.isValid() || proxy_index.row() >= int(rows_.size()))
        return {};
    return source_->index(rows_[size_t(proxy_index.row())], proxy_index.column());
}

QModelIndex TaskFilterModel::mapFromSource(const QModelIndex &source_index) const
{
    if (!source_index.isValid())
        return {};
    const int position = position_of(source_index.row());
    // position_of() also answers for a hidden row, with the place it would take, so the entry
    // found there must be compared.
    if (position >= int(rows_.size()) || rows_[size_t(position)] != source_index.row())
        return {};
    return createIndex(position, source_index.column());
}

bool TaskFilterModel::passes(int source_row) const
{
    const TaskPtr &task = source_->task_at(source_row);
    return task && statuses_.contains(task->status);
}

// The place of a table row in the view, or where it would go if it is not shown. With rows_ {2, 5,
// 9}, row 5 gives 1, row 6 gives 2 and row 10 gives 3, the end. This works only while rows_ is
// sorted.
int TaskFilterModel::position_of(int source_row) const
{
    return int(std::lower_bound(rows_.begin(), rows_.end(), source_row) - rows_.begin());
}

std::vector<int> TaskFilterModel::passing_rows() const
{
    std::vector<int> rows;
    const int count = source_->rowCount();
    for (int row = 0; row < count; ++row)
        if (passes(row))
            rows.push_back(row);
    return rows;
}

// Swaps in a whole new list as one layout change, so that persistent indexes, such as a view's
// selection, follow their tasks. Each old index is turned into its table row through the old rows_
// and then looked up in the new list. Going from {2, 5, 9} to {5, 7}, view row 1 becomes row 0,
// while rows 0 and 2 become invalid. rows_ may therefore be replaced only after the loop.
void TaskFilterModel::relayout(std::vector<int> rows)
{
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &index : before) {
        const int source_row = rows_[size_t(index.row())];
        const auto found = std::lower_bound(rows.begin(), rows.end(), source_row);
        after << (found != rows.end() && *found == source_row
                ? createIndex(int(found - rows.begin()), index.column())
                : QModelIndex());
    }
    rows_ = std::move(rows);
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void TaskFilterModel::source_rows_inserted(int first, int last)
{
    // Rows after the insertion point moved down in the table; their place in the view did not.
    const int count = last - first + 1;
    const int position = position_of(first);
    // With rows_ {2, 5} and table rows 3 to 4 inserted, the entry 5 becomes 7. This is needed even
    // if no new row passes, or the later entries would point at the wrong tasks.
    for (size_t i = size_t(position); i < rows_.size(); ++i)
        rows_[i] += count;
    std::vector<int> joining;
    for (int row = first; row <= last; ++row)
        if (passes(row))
            joining.push_back(row);
    if (joining.empty())
        return;
    // The new table rows are adjacent, so those that pass form one block in the view: if only row
    // 3 passes, {2, 7} becomes {2, 3, 7}.
    beginInsertRows({}, position, position + int(joining.size()) - 1);
    rows_.insert(rows_.begin() + position, joining.begin(), joining.end());
    endInsertRows();
}

// Runs while the table still has the rows, so entries still name the right tasks as the views are
// told. Removing table rows 4 to 6 from {2, 5, 9} takes out position 1 and leaves {2, 9}; the 9 is
// lowered only once the table has dropped its rows.
void TaskFilterModel::source_rows_about_to_be_removed(int first, int last)
{
    const int from = position_of(first);
    const int to = position_of(last + 1);
    if (from == to)
        return;
    beginRemoveRows({}, from, to - 1);
    rows_.erase(rows_.begin() + from, rows_.begin() + to);
    endRemoveRows();
}

// The second half of a removal: the removed rows have already left rows_, so whatever is found
// from first on lay behind them. After rows 4 to 6 are gone, {2, 9} becomes {2, 6}. View positions
// stay the same, so no signal is needed.
void TaskFilterModel::source_rows_removed(int first, int last)
{
    const int count = last - first + 1;
    for (size_t i = size_t(position_of(first)); i < rows_.size(); ++i)
        rows_[i] -= count;
}

void TaskFilterModel::source_data_changed(
    const QModelIndex &top_left, const QModelIndex &bottom_right, const QList<int> &roles)
{
    const int top = top_left.row();
    const int bottom = bottom_right.row();
    // One pass over the changed rows beside the view's rows finds those that join or leave.
    std::vector<int> joining, leaving;
    // Walks along rows_ in step with row, so no search per row is needed. rows_ still tells what
    // was shown before the change, while passes() reads the status the task has now.
    size_t shown = size_t(position_of(top));
    for (int row = top; row <= bottom; ++row) {
        const bool was_shown = shown < rows_.size() && rows_[shown] == row;
        if (was_shown)
            ++shown;
        if (passes(row) != was_shown)
            (was_shown ? leaving : joining).push_back(row);
    }

    if (joining.size() + leaving.size() > MOVES_PER_CHANGE) {
        relayout(passing_rows());
    } else {
        for (const int row : leaving) {
            // Looked up anew for each row, because every removal or insertion before it shifts the
            // positions.
            const int position = position_of(row);
            beginRemoveRows({}, position, position);
            rows_.erase(rows_.begin() + position);
            endRemoveRows();
        }
        for (const int row : joining) {
            const int position = position_of(row);
            beginInsertRows({}, position, position);
            rows_.insert(rows_.begin() + position, row);
            endInsertRows();
        }
    }

    // Computed after the moves, so the range covers the rows now in the view, including those that
    // just joined. It is empty when none of the changed rows is shown.
    const int from = position_of(top);
    const int to = position_of(bottom + 1);
    if (from < to)
        emit dataChanged(
            index(from, top_left.column()), index(to - 1, bottom_right.column()), roles);
}

// Closes the reset opened by the table's "about to" signal; the list is rebuilt in between, once
// the table has its new content.
void TaskFilterModel::source_reset()
{
    rows_ = passing_rows();
    endResetModel();
}

TaskFilterBar::TaskFilterBar(QWidget *parent)
    : QWidget(parent)
    , group_(new QButtonGroup(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (const TaskFilterInfo &info : TASK_FILTERS) {
        auto *button = new QPushButton(QString::fromUtf16(info.label), this);
        button->setCheckable(true);
        button->setChecked(info.filter == TaskFilter::All);
        button->setProperty("toolbar", true);
        // The filter's value serves as the button's id, which lets idClicked be cast back to a
        // filter and button() find it again.
        group_->addButton(button, int(info.filter));
        row->addWidget(button);
    }
    row->addStretch(1);
    group_->setExclusive(true);
    connect(group_, &QButtonGroup::idClicked, this,
        [this](int id) { emit filter_chosen(TaskFilter(id)); });
    // Gives the labels their counts from the start, taken from default statistics.
    update_counts({});
}

QPushButton *TaskFilterBar::button(TaskFilter filter) const
{
    return static_cast<QPushButton *>(group_->button(int(filter)));
}

void TaskFilterBar::update_counts(const TaskStats &stats)
{
    for (const TaskFilterInfo &info : TASK_FILTERS) {
        QPushButton *b = button(info.filter);
        const QString text = task_filter_label(info.filter, stats);
        if (b->text() != text)
            b->setText(text);
    }
}

} // namespace zorvell

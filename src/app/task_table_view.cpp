/*
 * Passes model notifications to QTableView first, then tells redraws_ of those that cost a whole
 * repaint. Painting likewise starts with the base class, and the hint goes on top. The row height
 * fixed in the constructor is also what sizeHint counts with.
 */
#include "app/task_table_view.h"

#include <QHeaderView>
#include <QPainter>

namespace zorvell {

TaskTableView::TaskTableView(std::function<bool()> has_tasks, QWidget *parent)
    : QTableView(parent)
    , has_tasks_(std::move(has_tasks))
{
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
}

QString TaskTableView::empty_hint()
{
    return QStringLiteral("把链接粘贴到上方，或把 xlsx / csv / txt 文件拖到这里");
}

QSize TaskTableView::sizeHint() const
{
    // Twelve rows of 24 pixels make 288, to which the header and the frame's top and bottom edges
    // are added.
    const int height
        = horizontalHeader()->sizeHint().height() + ROW_HEIGHT * NATURAL_ROWS + 2 * frameWidth();
    return { QTableView::sizeHint().width(), height };
}

void TaskTableView::paintEvent(QPaintEvent *event)
{
    QTableView::paintEvent(event);
    if (has_tasks_())
        return;
    // A table view paints on its viewport, so the painter opens there.
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(12, 12, -12, -12),
        Qt::AlignCenter | Qt::TextWordWrap, empty_hint());
}

void TaskTableView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QTableView::rowsInserted(parent, start, end);
    redraws_.change();
}

void TaskTableView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    QTableView::rowsAboutToBeRemoved(parent, start, end);
    redraws_.change();
}

void TaskTableView::dataChanged(
    const QModelIndex &top_left, const QModelIndex &bottom_right, const QList<int> &roles)
{
    // A change from row 5 to row 5 ends here; one from 5 to 6 also goes to redraws_.
    QTableView::dataChanged(top_left, bottom_right, roles);
    // One row's progress redraws that row alone; only spans cost a whole redraw.
    if (bottom_right.row() > top_left.row())
        redraws_.change();
}

} // namespace zorvell

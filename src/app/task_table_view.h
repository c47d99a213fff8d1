#pragma once

#include <QTableView>

#include <functional>

namespace zorvell {

// The task table's view: rows of a fixed height, and a hint on how to add links drawn over the
// empty viewport while there are no tasks at all.
class TaskTableView : public QTableView
{
    Q_OBJECT
public:
    // has_tasks asks the task book, not the rows shown: a filter that hides every row leaves the
    // table empty without making the list empty.
    TaskTableView(std::function<bool()> has_tasks, QWidget *parent);

    static QString empty_hint();
    static constexpr int ROW_HEIGHT = 24;
    static constexpr int NATURAL_ROWS = 12;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<bool()> has_tasks_;
};

} // namespace zorvell

#pragma once

#include "app/frame_pacer.h"

#include <QTableView>

#include <functional>

namespace zorvell {

// The task table's view: rows of a fixed height, and a hint on how to add links drawn over the
// empty viewport while there are no tasks at all. Rows that join or leave, or change in spans, in
// quick succession (a restore, an import, a walk over the list) are redrawn once a frame rather
// than after every slice: each such redraw repaints the whole table.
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
    // Tests lengthen the frame to see what it holds back.
    void set_frame_ms(int ms) { redraws_.set_frame_ms(ms); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
    void dataChanged(const QModelIndex &top_left, const QModelIndex &bottom_right,
        const QList<int> &roles) override;

private:
    std::function<bool()> has_tasks_;
    // Updates are off while a redraw waits for the frame's end.
    FramePacer redraws_ { [this] { setUpdatesEnabled(false); },
        [this] { setUpdatesEnabled(true); } };
};

} // namespace zorvell

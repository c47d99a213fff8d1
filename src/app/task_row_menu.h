#pragma once

#include "tasks/task_book.h"

#include <QKeySequence>
#include <QObject>

#include <functional>
#include <vector>

class QAction;
class QMenu;
class QPoint;
class QTableView;

namespace zorvell {

class DesktopShell;

// The task table's context menu (right click and the Menu key) and its keys. Items apply to
// the selected rows; each is enabled only when it can do something for them.
class TaskRowMenu : public QObject
{
    Q_OBJECT
public:
    // The window's commands the menu and the keys hand on to.
    struct Commands
    {
        std::function<QList<qint64>()> selected_ids; // topmost row first
        std::function<QString()> output_dir;
        std::function<void()> retry;
        std::function<void()> remove;
        std::function<void()> select_all;
        std::function<void()> open_page;
        std::function<void()> paste;
        std::function<void()> open_output_folder;
        std::function<void(const QString &)> copy_text; // to the clipboard
    };

    TaskRowMenu(QTableView *table, const TaskBook &book, DesktopShell &shell, Commands commands);

    // Shows the menu at a point of the table's viewport without waiting for a choice.
    void popup(const QPoint &pos);
    QMenu *menu() const { return menu_; }

    void open_file();
    void open_folder();
    void copy_links();
    void copy_source_links();

private:
    std::vector<TaskPtr> selected_tasks() const;
    // The first selected task's finished file when it lies inside the output folder.
    QString openable_file() const;
    void update_enabled();
    void add_key(const QList<QKeySequence> &keys, const std::function<void()> &command);

    QTableView *table_;
    const TaskBook &book_;
    DesktopShell &shell_;
    Commands commands_;
    QMenu *menu_;
    QAction *retry_;
    QAction *open_file_;
    QAction *open_folder_;
    QAction *copy_links_;
    QAction *copy_source_links_;
    QAction *remove_;
};

} // namespace zorvell

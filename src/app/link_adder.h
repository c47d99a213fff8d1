#pragma once

#include "app/run_controller.h"
#include "app/sliced_walk.h"
#include "app/task_list_restore.h"
#include "app/task_table_model.h"
#include "app/window_context.h"
#include "tasks/task_book.h"
#include "tasks/task_list_saver.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace zorvell {

// Links becoming tasks: one at a time, or a list (a paste, the entry field, the clipboard
// watch) in slices. A task's id follows the restored ones, so adding waits for the list to be
// read: a single link at once, a list after the read. GUI thread only.
class LinkAdder : public QObject
{
public:
    // importing: an import adds rows now, and refreshes the progress display once a slice.
    LinkAdder(TaskBook &book, TaskTableModel &model, TaskListSaver &saver, TaskListRestore &restore,
        RunController &run, WindowContext &window, std::function<bool()> importing,
        SliceBudget budget, QObject *parent = nullptr);

    // Adds one link as a task and refreshes the progress display; false when nothing was added.
    bool add(const QString &url, const std::optional<QString> &src_url = std::nullopt,
        const TaskNaming &naming = {});
    // The same without the refresh, which a batch does once at its end.
    TaskPtr add_quietly(
        const QString &url, const std::optional<QString> &src_url, const TaskNaming &naming = {});
    // Adds the links in order, in slices; then gets the count of tasks added, after the last.
    // Links of a second call join after those of the first; links given while the list is
    // being read join once it has been.
    void add_links(const QStringList &urls, std::function<void(int added)> then);
    // Links still being added stay out (the window closes).
    void cut();

private:
    void refresh();

    TaskBook &book_;
    TaskTableModel &model_;
    TaskListSaver &saver_;
    TaskListRestore &restore_;
    RunController &run_;
    WindowContext &window_;
    std::function<bool()> importing_;
    SlicedWalk walk_;
};

} // namespace zorvell

#include "app/task_row_menu.h"

#include "app/user_dialogs.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QTableView>

#include <algorithm>

namespace zorvell {

namespace {

// The file's real path when it exists and lies inside the folder (links resolved, so a link
// inside the folder cannot point the desktop at a file elsewhere); empty otherwise.
QString file_inside(const QString &file, const QString &folder)
{
    if (file.isEmpty() || folder.isEmpty())
        return {};
    const QFileInfo info(file);
    const QString real_file = info.canonicalFilePath();
    const QString real_folder = QFileInfo(folder).canonicalFilePath();
    if (!info.isFile() || real_file.isEmpty() || real_folder.isEmpty())
        return {};
    // Relative to the folder (a file on another drive stays absolute); QDir compares as the
    // file system does, ignoring case on Windows.
    const QString inside = QDir(real_folder).relativeFilePath(real_file);
    const bool outside = QDir::isAbsolutePath(inside) || inside == u".."
        || inside.startsWith(QStringLiteral("../"));
    return outside ? QString() : real_file;
}

} // namespace

TaskRowMenu::TaskRowMenu(
    QTableView *table, const TaskBook &book, DesktopShell &shell, Commands commands)
    : QObject(table)
    , table_(table)
    , book_(book)
    , shell_(shell)
    , commands_(std::move(commands))
    , menu_(new QMenu(table))
{
    retry_ = menu_->addAction(QStringLiteral("重试"), this, [this] { commands_.retry(); });
    menu_->addSeparator();
    open_file_ = menu_->addAction(QStringLiteral("打开文件"), this, &TaskRowMenu::open_file);
    open_folder_
        = menu_->addAction(QStringLiteral("打开所在文件夹"), this, &TaskRowMenu::open_folder);
    menu_->addSeparator();
    copy_links_ = menu_->addAction(QStringLiteral("复制链接"), this, &TaskRowMenu::copy_links);
    copy_source_links_
        = menu_->addAction(QStringLiteral("复制来源链接"), this, &TaskRowMenu::copy_source_links);
    menu_->addSeparator();
    remove_ = menu_->addAction(QStringLiteral("移除"), this, [this] { commands_.remove(); });
    // Shown beside the items; the keys themselves belong to the table (below), so they work
    // whatever the menu last showed.
    copy_links_->setShortcut(QKeySequence::Copy);
    remove_->setShortcut(QKeySequence::Delete);
    for (QAction *action : menu_->actions())
        action->setShortcutVisibleInContextMenu(true);

    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, &TaskRowMenu::popup);

    add_key({ QKeySequence::Delete }, commands_.remove);
    add_key({ QKeySequence::SelectAll }, commands_.select_all);
    add_key({ QKeySequence::Copy }, [this] { copy_links(); });
    add_key({ QKeySequence::Paste }, commands_.paste);
    add_key({ QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter) }, commands_.open_page);
    add_key({ QKeySequence(Qt::Key_Menu) }, [this] {
        // At the current row, as a right click on it would.
        const QModelIndex current = table_->currentIndex();
        const QRect cell = current.isValid() ? table_->visualRect(current) : QRect();
        popup(cell.isValid() ? cell.center() : QPoint(0, 0));
    });
}

void TaskRowMenu::add_key(const QList<QKeySequence> &keys, const std::function<void()> &command)
{
    auto *action = new QAction(table_);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(action, &QAction::triggered, this, [command] { command(); });
    table_->addAction(action);
}

std::vector<TaskPtr> TaskRowMenu::selected_tasks() const
{
    std::vector<TaskPtr> tasks;
    for (const qint64 id : commands_.selected_ids())
        if (TaskPtr task = book_.find(id))
            tasks.push_back(std::move(task));
    return tasks;
}

QString TaskRowMenu::openable_file() const
{
    const std::vector<TaskPtr> tasks = selected_tasks();
    // A file of an unfinished download is still being written by the engine.
    if (tasks.empty() || tasks.front()->status != TaskStatus::Done)
        return {};
    return file_inside(tasks.front()->filename(), commands_.output_dir());
}

void TaskRowMenu::update_enabled()
{
    const std::vector<TaskPtr> tasks = selected_tasks();
    const auto any = [&](auto pred) { return std::any_of(tasks.begin(), tasks.end(), pred); };
    retry_->setEnabled(
        any([](const TaskPtr &t) { return RETRYABLE_TASK_STATUSES.contains(t->status); }));
    open_file_->setEnabled(!openable_file().isEmpty());
    open_folder_->setEnabled(!tasks.empty());
    copy_links_->setEnabled(!tasks.empty());
    copy_source_links_->setEnabled(any([](const TaskPtr &t) { return !t->src_url.isEmpty(); }));
    remove_->setEnabled(!tasks.empty());
}

void TaskRowMenu::popup(const QPoint &pos)
{
    // Some desktops turn the Menu key into a context-menu request as well as a key press.
    if (menu_->isVisible())
        return;
    // A right click beside the selection acts on the row under the pointer.
    const QModelIndex under = table_->indexAt(pos);
    if (under.isValid() && !table_->selectionModel()->isRowSelected(under.row(), under.parent()))
        table_->selectionModel()->select(
            under, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    update_enabled();
    menu_->popup(table_->viewport()->mapToGlobal(pos));
}

void TaskRowMenu::open_file()
{
    if (const QString file = openable_file(); !file.isEmpty())
        shell_.open_file(file);
}

void TaskRowMenu::open_folder()
{
    if (const QString file = openable_file(); !file.isEmpty())
        shell_.open_folder(QFileInfo(file).absolutePath());
    else
        commands_.open_output_folder();
}

void TaskRowMenu::copy_links()
{
    QStringList links;
    for (const TaskPtr &task : selected_tasks())
        links << task->url;
    if (!links.isEmpty())
        commands_.copy_text(links.join(u'\n'));
}

void TaskRowMenu::copy_source_links()
{
    QStringList links;
    for (const TaskPtr &task : selected_tasks())
        if (!task->src_url.isEmpty())
            links << task->src_url;
    if (!links.isEmpty())
        commands_.copy_text(links.join(u'\n'));
}

} // namespace zorvell

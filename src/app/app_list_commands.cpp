// Paste, clipboard watch, selection, removal, clearing, export and opening a task's page.
#include "app/zorvell_app.h"
#include "links/url_rules.h"
#include "tasks/app_constants.h"
#include "tasks/atomic_file.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace zorvell {

namespace {

QString clipboard_text()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

// Only web pages go to the browser: a link with another scheme (file:, javascript:, a bare
// path) could start a program or open a local file.
bool is_web_link(const QString &link)
{
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

// One line of the bad links file: five TAB-separated fields, trimmed as a whole.
QString bad_link_line(const DownloadTask &task)
{
    const QString source = task.src_url.isEmpty() ? QStringLiteral("-") : task.src_url;
    return QStringList { task.url, QStringLiteral("SRC:") + source,
        u'[' + status_text(task.status) + u']', task.kind, task.error }
        .join(u'\t')
        .trimmed();
}

// Ids of the selected rows as the table shows them, through its filter, topmost row first.
// Read from the selection's ranges: selectedRows() checks every row of 50,000 one by one.
QList<qint64> selected_ids(const QTableView *tree, const TaskFilterModel *view, int *rows = nullptr)
{
    const QItemSelectionModel *selection = tree->selectionModel();
    const int last_column = view->columnCount() - 1;
    std::vector<int> selected;
    for (const QItemSelectionRange &range : selection->selection()) {
        if (range.model() != view || range.parent().isValid())
            continue;
        // A range across every column selects its rows whole; a row made of narrower ranges
        // counts only when together they cover it, as selectedRows() has it.
        const bool whole_rows = range.left() == 0 && range.right() == last_column;
        for (int row = range.top(); row <= range.bottom(); ++row)
            if (whole_rows || selection->isRowSelected(row))
                selected.push_back(row);
    }
    // One range read from the top down is in order already.
    if (!std::is_sorted(selected.begin(), selected.end()))
        std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    if (rows)
        *rows = int(selected.size());
    QList<qint64> ids;
    ids.reserve(qsizetype(selected.size()));
    for (const int row : selected)
        if (const TaskPtr &task = view->task_at(row))
            ids << task->task_id;
    return ids;
}

} // namespace

void ZorvellApp::on_paste_clipboard()
{
    const QString text = clipboard_text();
    if (text.isEmpty())
        return;
    const QStringList urls = extract_urls_from_text(text, !settings_->_allow_duplicate_downloads());
    if (urls.isEmpty()) {
        _log(QStringLiteral("剪贴板中未识别到链接。"));
        return;
    }
    links_->add_links(
        urls, [this](int added) { _log(QStringLiteral("从剪贴板添加 %1 条链接。").arg(added)); });
}

void ZorvellApp::copy_to_clipboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(text);
    // Links copied from the table are tasks already: the watch must not add them again.
    last_clip_ = text;
}

void ZorvellApp::_clipboard_watch_tick()
{
    // The next tick is armed first, so nothing below can end the watch.
    clipboard_timer_->start(env_.timing.clipboard_watch_ms);
    if (!settings_->clipboard_watch())
        return;
    const QString text = clipboard_text();
    if (text.isEmpty() || text == last_clip_)
        return;
    last_clip_ = text;
    links_->add_links(
        extract_urls_from_text(text, !settings_->_allow_duplicate_downloads()), [this](int added) {
            if (added > 0)
                _log(QStringLiteral("监控剪贴板：自动添加 %1 条链接。").arg(added));
        });
}

void ZorvellApp::on_select_all()
{
    const int rows = task_filter_->rowCount();
    if (rows == 0)
        return;
    tree_->selectionModel()->select(
        QItemSelection(task_filter_->index(0, 0),
            task_filter_->index(rows - 1, TaskTableModel::ColumnCount - 1)),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void ZorvellApp::on_remove_selected()
{
    int selected_rows = 0;
    const QList<qint64> ids = selected_ids(tree_, task_filter_, &selected_rows);
    if (selected_rows == 0)
        return;
    // In one go rather than in slices: every removal from the table costs its views a pass
    // over all rows, so slices would multiply that pass.
    book_.remove(ids);
    settle_book();
    run_->forget_tasks(ids);
    _update_overall_progress();
    saver_->request();
    _log(QStringLiteral("已移除 %1 条任务。").arg(selected_rows));
    run_->_auto_finish_if_done();
}

void ZorvellApp::on_clear_list()
{
    if (book_.empty())
        return;
    if (!dialogs().ask_yes_no(this, QStringLiteral("确认"), QStringLiteral("确定要清空列表吗？")))
        return;
    run_->reset();
    // Workers of the old list may still report on ids that new tasks will reuse; their
    // messages carry the old incarnation and are dropped.
    book_.clear();
    settle_book();
    set_status(QStringLiteral("就绪"));
    _update_overall_progress();
    saver_->request(true);
    _log(QStringLiteral("列表已清空，下载会话已重置，任务序号已恢复为 1。"));
}

void ZorvellApp::settle_book()
{
    // Removed tasks' links leave the link counts, and a cleared list's records are let go, in
    // slices; a count read meanwhile settles the links at once.
    if (!settling_->running())
        settling_->start_later(
            [this](int count) { return book_.settle_removed(size_t(count)); }, {});
}

void ZorvellApp::on_export_bad()
{
    QStringList lines;
    for (const auto &[id, task] : book_.tasks())
        if (BAD_LINK_TASK_STATUSES.contains(task->status))
            lines << bad_link_line(*task);
    if (lines.isEmpty()) {
        dialogs().information(
            this, QStringLiteral("提示"), QStringLiteral("当前没有失败/不支持的链接。"));
        return;
    }

    const QString default_name = QStringLiteral("bad_links_")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))
        + QStringLiteral(".txt");
    const QString path = dialogs().save_file(this, QStringLiteral("导出失败/不支持链接"),
        default_name, QStringLiteral("txt"), { QStringLiteral("文本文件 (*.txt)") });
    if (path.isEmpty())
        return;

    if (QString error; !replace_file_atomically(path, lines.join(u'\n').toUtf8(), &error)) {
        _log(QStringLiteral("导出失败：%1：%2").arg(path, error));
        return;
    }
    _log(QStringLiteral("已导出 %1 条到：%2").arg(QString::number(lines.size()), path));
}

void ZorvellApp::on_export_results()
{
    if (book_.empty()) {
        dialogs().information(
            this, QStringLiteral("提示"), QStringLiteral("列表为空，没有可导出的结果。"));
        return;
    }
    if (exporter_->busy()) {
        _log(QStringLiteral("结果表正在导出，请稍候。"));
        return;
    }
    const QString path = dialogs().save_file(this, QStringLiteral("导出结果表"),
        default_results_name(), QStringLiteral("xlsx"),
        { QStringLiteral("Excel 表格 (*.xlsx)"), QStringLiteral("CSV 文件 (*.csv)") });
    if (path.isEmpty())
        return;
    exporter_->start(path);
}

QList<qint64> ZorvellApp::selected_task_ids() const
{
    return selected_ids(tree_, task_filter_);
}

void ZorvellApp::on_retry_selected()
{
    run_->retry(selected_task_ids());
}

void ZorvellApp::on_retry_failed()
{
    QList<qint64> ids;
    for (const auto &[id, task] : book_.tasks())
        if (RETRYABLE_TASK_STATUSES.contains(task->status))
            ids << id;
    run_->retry(ids);
}

void ZorvellApp::on_open_selected_url()
{
    // The topmost selected row, as the table shows it.
    const QList<qint64> ids = selected_task_ids();
    if (ids.isEmpty())
        return;
    const TaskPtr found = book_.find(ids.constFirst());
    if (!found)
        return;
    const DownloadTask &task = *found;
    const QString link = BAD_LINK_TASK_STATUSES.contains(task.status) && !task.src_url.isEmpty()
        ? task.src_url
        : task.url;
    if (is_web_link(link))
        shell().open_url(link);
}

} // namespace zorvell

// The task list file: when a save request becomes a write, and the restore at start-up.
#include "app/zorvell_app.h"

#include "tasks/app_constants.h"
#include "tasks/task_list_reader.h"
#include "tasks/task_list_writer.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTimer>

namespace {

constexpr int RENDER_SLICE_ROWS = 80;
constexpr qint64 RENDER_SLICE_BUDGET_MS = 14;
// A deferred write that finds the previous one still under way tries again this much later.
constexpr int WRITER_BUSY_RETRY_MS = 50;

} // namespace

void ZorvellApp::_save_tasks_state(bool immediate, bool full)
{
    if (full)
        _task_persist_need_full = true;
    _task_persist_dirty = true;
    if (_bulk_task_mutation && !immediate)
        return;
    if (immediate) {
        _flush_tasks_state_now();
        return;
    }
    // Never pushed back: a stream of changes is written once per delay.
    if (!_task_persist_after_id->isActive())
        _task_persist_after_id->start(TASK_PERSIST_DELAY_MS);
}

void ZorvellApp::_flush_tasks_state_now()
{
    // Only the deferred-write timer may leave the write to the writer thread; every direct
    // call (terminal status, start, stop, run end, clearing, close) has the file on disk when
    // it returns.
    const bool in_background = sender() == _task_persist_after_id;
    _task_persist_after_id->stop();
    if (!_task_persist_dirty && !tasks.empty())
        return;

    if (!task_list_writer)
        task_list_writer = std::make_shared<TaskListWriter>(tsm->path);
    std::optional<TaskListSnapshot> storage = in_background
        ? task_list_writer->storage_for_later()
        : std::optional(task_list_writer->storage_for_now());
    if (!storage) {
        // The previous write is still going: this one follows it shortly, marks kept.
        _task_persist_after_id->start(WRITER_BUSY_RETRY_MS);
        return;
    }
    TaskListSnapshot &snapshot = *storage;
    snapshot.full = _task_persist_need_full;
    _task_persist_dirty = false;
    _task_persist_need_full = false;
    snapshot.next_task_id = next_task_id;
    // Overwriting the entries of the last snapshot in place: no fresh memory to touch.
    snapshot.tasks.resize(tasks.size());
    auto slot = snapshot.tasks.begin();
    for (const auto &[id, task] : tasks)
        *slot++ = persisted_task(*task);

    if (in_background)
        task_list_writer->write_later(std::move(snapshot));
    else
        task_list_writer->write_now(std::move(snapshot));
}

void ZorvellApp::_restore_tasks_from_disk()
{
    // The file as TaskStateManager::load reads it, each element through from_dict, without the
    // whole document in memory (the reader's own note tells how the two agree).
    const std::vector<TaskPtr> loaded = read_task_list_records(tsm->path);

    _forget_all_tasks();
    tree_render_queue.clear();
    tree_render_running = false;
    tree_render_total = 0;
    tree_render_done = 0;

    qint64 restored = 0;
    qint64 ignored = 0;
    qint64 highest_id = 0;
    std::vector<qint64> noted;
    // Restored records share one copy of each kind text instead of one per task.
    QSet<QString> kinds;
    noted.reserve(loaded.size());
    for (const TaskPtr &task : loaded) {
        if (task->url.isEmpty() || task->task_id <= 0)
            continue;
        if (!UNFINISHED_TASK_STATUSES.contains(task->status)) {
            ignored += 1;
            continue;
        }
        task->mark_resumable();
        task->kind = *kinds.insert(task->kind);
        task->list_generation = list_generation;

        // A repeated id replaces the earlier record; its link and counts go with it.
        if (auto old = tasks.find(task->task_id); old != tasks.end()) {
            stats.remove(*old->second);
            _unregister_task_url(old->second->url);
        }
        tasks[task->task_id] = task;
        stats.add(*task);
        _register_task_url(task->url);
        noted.push_back(task->task_id);
        highest_id = std::max(highest_id, task->task_id);
        restored += 1;
    }

    next_task_id = restored > 0 ? highest_id + 1 : 1;
    _update_overall_progress();

    if (!noted.empty()) {
        tree_render_queue.assign(noted.begin(), noted.end());
        tree_render_total = qint64(tree_render_queue.size());
        tree_render_done = 0;
        tree_render_running = true;
        _set_status(QStringLiteral("正在恢复列表：0/%1").arg(tree_render_total));
        QTimer::singleShot(1, this, &ZorvellApp::_drain_tree_render_queue);
    }
    if (restored > 0) {
        // The first write of a long list then finds its snapshot storage ready.
        if (!task_list_writer)
            task_list_writer = std::make_shared<TaskListWriter>(tsm->path);
        task_list_writer->prepare(tasks.size());
        _log(QStringLiteral("已恢复 %1 条未完成任务。").arg(restored));
    }
    if (ignored > 0)
        _log(QStringLiteral("已忽略 %1 条历史完成/失败/取消任务，不再默认混入本轮列表。")
                 .arg(ignored));
    if (restored > 0) {
        if (auto_resume_check->isChecked())
            QTimer::singleShot(250, this, &ZorvellApp::_resume_unfinished_tasks);
        else
            _log(QStringLiteral("检测到 %1 条未完成任务，已加载到列表中，点击“开始下载”即可继续。")
                     .arg(restored));
    }
}

void ZorvellApp::_drain_tree_render_queue()
{
    if (!tree_render_running)
        return;
    if (tree_render_queue.empty()) {
        tree_render_running = false;
        _finish_import_cycle();
        return;
    }

    QElapsedTimer slice;
    slice.start();
    std::vector<TaskPtr> rows;
    rows.reserve(RENDER_SLICE_ROWS);
    for (int i = 0; i < RENDER_SLICE_ROWS && !tree_render_queue.empty(); ++i) {
        if (slice.elapsed() >= RENDER_SLICE_BUDGET_MS)
            break;
        const qint64 id = tree_render_queue.front();
        tree_render_queue.pop_front();
        tree_render_done += 1;
        const auto it = tasks.find(id);
        if (it == tasks.end() || task_model->has_row(id))
            continue;
        const TaskPtr &task = it->second;
        if (std::find(rows.begin(), rows.end(), task) == rows.end())
            rows.push_back(task);
    }
    task_model->append_rows(rows); // one insertion for the whole slice

    const bool importing = import_batch_running || import_parse_files_total > 0;
    _set_status(
        QStringLiteral("%1：%2/%3")
            .arg(importing ? QStringLiteral("正在刷新列表") : QStringLiteral("正在恢复列表"))
            .arg(tree_render_done)
            .arg(tree_render_total));
    if (tree_render_queue.empty())
        _update_overall_progress();
    QTimer::singleShot(
        tree_render_queue.empty() ? 10 : 1, this, &ZorvellApp::_drain_tree_render_queue);
}

void ZorvellApp::_finish_import_cycle()
{
    _log(QStringLiteral("%1完成：新增 %2 条（去重后总数 %3）。")
             .arg(import_batch_source_label)
             .arg(import_batch_added)
             .arg(qint64(tasks.size())));
    if (stats.unsupported != 0)
        _log(QStringLiteral(
            "提示：当前有 %1 条被标记为“不支持”（通常是非视频页或站点暂未适配）。双击可打开网页。")
                 .arg(stats.unsupported));
    _update_overall_progress();
    _set_status(QStringLiteral("就绪"));
}

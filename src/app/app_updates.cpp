// Task updates from the workers: poll, merge, flush and apply.
#include "app/zorvell_app.h"
#include "tasks/text_util.h"
#include "tasks/app_constants.h"

#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>

#include <chrono>

namespace {

// Fields whose change is worth a full save of the task list (everything but the display
// texts of a running transfer).
bool is_volatile_field(const QString &key)
{
    return VOLATILE_TASK_FIELDS.contains(key);
}

} // namespace

void ZorvellApp::_poll_ui_queue()
{
    try {
        while (std::optional<UiMessage> message = ui_queue->try_get()) {
            switch (message->kind) {
            case UiMessageKind::EngineMissing:
                _log(QStringLiteral("缺少 ") + engine->media_engine_display_name()
                    + QStringLiteral("：请先执行 ") + engine->media_engine_install_command());
                start_btn->setEnabled(true);
                stop_btn->setEnabled(false);
                break;
            case UiMessageKind::TaskUpdate:
                // A report about a task of a cleared list must not reach a new task that
                // reuses its id.
                if (message->list_generation == list_generation)
                    _merge_task_update(message->task_id, message->patch);
                break;
            case UiMessageKind::Log:
                _log(message->text);
                break;
            }
        }
    } catch (const std::exception &) {
        // The rest of the queue is read at the next poll.
    }
    if (!pending_task_updates.empty())
        _schedule_task_flush();
    poll_timer->start(UI_QUEUE_POLL_MS);
}

void ZorvellApp::_merge_task_update(qint64 task_id, const TaskPatch &patch)
{
    if (pending_task_generation != list_generation) {
        // Merged before the list was cleared: those tasks are gone.
        pending_task_updates.clear();
        pending_task_index.clear();
        pending_task_generation = list_generation;
    }
    const auto found = pending_task_index.constFind(task_id);
    if (found == pending_task_index.constEnd()) {
        pending_task_index.insert(task_id, pending_task_updates.size());
        pending_task_updates.emplace_back(task_id, patch);
        return;
    }
    merge_patch(pending_task_updates[*found].second, patch);
}

void ZorvellApp::_schedule_task_flush()
{
    if (!_task_flush_after_id->isActive())
        _task_flush_after_id->start(UI_TASK_FLUSH_MS);
}

void ZorvellApp::_flush_pending_task_updates()
{
    _task_flush_after_id->stop();
    if (pending_task_updates.empty())
        return;
    std::vector<std::pair<qint64, TaskPatch>> batch;
    batch.swap(pending_task_updates);
    pending_task_index.clear();
    if (pending_task_generation != list_generation)
        return; // the list was cleared after these were merged

    // Every task that reached its end in this batch asks for an immediate write of the whole
    // list; one write after the batch has the same result at a fraction of the cost.
    bool status_changed = false;
    {
        _folding_terminal_saves = true;
        const auto unfold = qScopeGuard([this] { _folding_terminal_saves = false; });
        for (const auto &[task_id, patch] : batch)
            status_changed |= _update_task_row(task_id, patch, true, true);
    }
    if (_folded_terminal_save) {
        _folded_terminal_save = false;
        _save_tasks_state(true);
    }
    if (status_changed || _task_progress_dirty)
        _update_overall_progress();
    _task_progress_dirty = false;
    _auto_finish_if_done();
}

bool ZorvellApp::_update_task_row(
    qint64 task_id, const TaskPatch &patch, bool skip_progress_refresh, bool skip_auto_finish)
{
    const auto found = tasks.find(task_id);
    if (found == tasks.end())
        return false;
    const TaskPtr task = found->second; // keeps the record alive through the log and save below
    const QString old_status = task->status;

    bool any_changed = false;
    bool volatile_changed = false;
    bool full = false;
    _change_task(*task, [&] {
        for (const auto &[key, value] : patch) {
            if (!task->set_field(key, value))
                continue;
            any_changed = true;
            if (is_volatile_field(key))
                volatile_changed = true;
            else
                full = true;
        }
    });

    if (any_changed)
        task_model->refresh_row(task_id); // no-op for a row the restore has not built yet

    const bool status_changed = task->status != old_status;
    if (status_changed) {
        _task_progress_dirty = true;
    } else if (volatile_changed) {
        const double now = monotonic_seconds();
        if (now - _last_runtime_summary_ts >= UI_TASK_FLUSH_MS / 1000.0) {
            _task_progress_dirty = true;
            _last_runtime_summary_ts = now;
        }
    }
    if (!skip_progress_refresh && (status_changed || _task_progress_dirty)) {
        _update_overall_progress();
        _task_progress_dirty = false;
    }

    const bool terminal = TERMINAL_TASK_STATUSES.contains(task->status);
    if (terminal)
        enqueued_ids.remove(task_id);
    if (terminal && _folding_terminal_saves) {
        _folded_terminal_save = true;
        _save_tasks_state(false, full); // written once at the end of the flush
    } else {
        _save_tasks_state(terminal, full);
    }

    const QString id = QString::number(task_id);
    const QString patch_status = patch_value(patch, QStringLiteral("status"));
    auto error_text = [&] {
        const QString from_patch = patch_value(patch, QStringLiteral("error"));
        return from_patch.isEmpty() ? task->error : from_patch;
    };
    if (patch_status == STATUS_FAILED) {
        if (const QString error = error_text(); !error.isEmpty())
            _log(QStringLiteral("任务#%1 失败：%2").arg(id, error));
    } else if (patch_status == STATUS_DONE) {
        _log(QStringLiteral("任务#%1 已完成。").arg(id));
    } else if (patch_status == STATUS_CANCELLED) {
        _log(QStringLiteral("任务#%1 已取消。").arg(id));
    } else if (patch_status == STATUS_TOO_LONG) {
        if (const QString error = error_text(); !error.isEmpty())
            _log(QStringLiteral("任务#%1：%2").arg(id, error));
    }

    if (!skip_auto_finish)
        _auto_finish_if_done();
    return status_changed;
}

// Run control: start, stop, the run's own end, resume and close.
#include "app/zorvell_app.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVariantMap>

#include <cmath>
#include <vector>

namespace {

// Drives a download run from the Start press to its end. Starting checks the task list, the media
// engine, the output folder and the options, starts the engine, then moves the eligible tasks to
// waiting or resuming and queues them. A run ends through the stop button, through the check for
// no unfinished tasks, or through closing the window; stopping and closing both turn interrupted
// tasks into resumable ones, which a later resume picks up. The enabled state of the two buttons
// is the record of whether a run is on, and the set of queued ids keeps a task from being queued
// twice within one run.
constexpr int MIN_WORKERS = 1;
constexpr int MAX_WORKERS = 8;
// Beyond this many changed rows, one refresh of the whole table is cheaper.
constexpr size_t ROW_REFRESH_BATCH = 256;

// A numeric option field read as the user sees it: its text as a number, the fraction dropped
// toward zero; nothing when the text holds no number (an emptied field, say).
std::optional<qint64> read_whole(const QSpinBox *spin)
{
    bool ok = false;
    const double value = spin->cleanText().trimmed().toDouble(&ok);
    // The bound lies below the largest qint64, about 9.22e18, so the cast after it cannot
    // overflow.
    if (!ok || !std::isfinite(value) || std::fabs(value) > 9.0e18)
        return std::nullopt;
    return qint64(std::trunc(value));
}

} // namespace

// Reads all numeric fields before building anything, so the engine gets either a complete set of
// options or none. False means that one field holds no number; on_start then gives up before the
// engine is started.
bool ZorvellApp::_push_config_snapshot()
{
    const std::optional<qint64> retries = read_whole(retry_spin);
    const std::optional<qint64> speed = read_whole(speed_spin);
    std::optional<qint64> max_minutes = read_whole(max_duration_spin);
    if (!retries || !speed || !max_minutes)
        return false; // the engine keeps its previous copy
    // Zero stands for the default of 10 minutes and negative values rise to 1: "0" gives 10, "-3"
    // gives 1, "25" stays 25. _save_state applies the same rule, so the saved value and the
    // engine's agree.
    if (*max_minutes == 0)
        max_minutes = 10;
    max_minutes = std::max<qint64>(1, *max_minutes);

    QVariantMap snap;
    snap.insert(QStringLiteral("output_dir"), output_entry->text().trimmed());
    snap.insert(QStringLiteral("mode"), _mode_code());
    snap.insert(QStringLiteral("quality"), _quality_code());
    snap.insert(QStringLiteral("retries"), *retries);
    snap.insert(QStringLiteral("speed_limit_kbps"), *speed);
    snap.insert(QStringLiteral("allow_playlist"), playlist_check->isChecked());
    snap.insert(QStringLiteral("enable_duration_limit"), enable_duration_limit_check->isChecked());
    snap.insert(QStringLiteral("max_duration_minutes"), *max_minutes);
    engine->set_config_snapshot(snap);
    return true;
}

// Derived from the buttons alone, so code that changes their enabled state also changes what
// counts as running.
bool ZorvellApp::_is_running() const
{
    return !start_btn->isEnabled() && stop_btn->isEnabled();
}

void ZorvellApp::_enqueue_task(const TaskPtr &task)
{
    // The id stays in the set until the run ends. on_stop and _auto_finish_if_done clear it,
    // without which a resumed task would be dropped here in the next run.
    if (enqueued_ids.contains(task->task_id))
        return;
    enqueued_ids.insert(task->task_id);
    engine->enqueue(task);
    _save_tasks_state();
}

void ZorvellApp::on_start(bool resume_only)
{
    if (tasks.empty()) {
        dialogs().information(
            this, QStringLiteral("提示"), QStringLiteral("列表为空，先添加链接或导入表格。"));
        return;
    }
    if (!engine->media_engine_available()) {
        dialogs().error(this, QStringLiteral("缺少组件"),
            QStringLiteral("未安装下载引擎 ") + engine->media_engine_display_name()
                + QStringLiteral("。\n\n请在命令行执行：\n  ")
                + engine->media_engine_install_command());
        return;
    }
    const QString output_dir = output_entry->text().trimmed();
    if (!output_dir.isEmpty() && !QDir().mkpath(output_dir))
        return;
    if (!_push_config_snapshot())
        return;

    const std::optional<qint64> concurrency = read_whole(conc_spin);
    if (!concurrency)
        return;
    // Typed text can lie outside the range: 20 becomes 8 and 0 becomes 1.
    const int workers = int(std::clamp<qint64>(*concurrency, MIN_WORKERS, MAX_WORKERS));
    engine->start(workers);

    int queued = 0;
    int skipped = 0;
    const bool skip_unsupported = skip_unsupported_check->isChecked();
    _bulk_task_mutation = true;
    struct BulkEnd
    {
        bool &flag;
        ~BulkEnd() { flag = false; }
    } bulk_end { _bulk_task_mutation }; // also when the walk fails
    for (const auto &[task_id, task] : tasks) {
        if (task->status == STATUS_UNSUPPORTED && skip_unsupported) {
            ++skipped;
            continue;
        }
        // A resume takes resumable tasks only, while a normal start takes every startable status.
        // Unsupported tasks get this far only when the skip option is off.
        const bool taken = resume_only ? task->status == STATUS_RESUMABLE
                                       : STARTABLE_TASK_STATUSES.contains(task->status);
        if (!taken)
            continue;
        const bool resumable = task->status == STATUS_RESUMABLE;
        const QString progress = task->progress();
        // A resumable task at "42%" keeps that figure, while one with empty progress, or a task in
        // another status, begins at "0%".
        const bool keep_progress
            = resumable && !progress.isEmpty() && progress != QStringLiteral("0%");
        const TaskPatch patch {
            { QStringLiteral("status"), resumable ? STATUS_RESUMING : STATUS_WAITING },
            { QStringLiteral("progress"), keep_progress ? progress : QStringLiteral("0%") },
            { QStringLiteral("speed"), QString() },
            { QStringLiteral("eta"), QString() },
            { QStringLiteral("error"), QString() },
        };
        _update_task_row(task_id, patch, true, true);
        _enqueue_task(task);
        ++queued;
    }
    // Cleared here because the guard acts only when the method returns, and the calls below would
    // still see the flag set.
    _bulk_task_mutation = false;

    _update_overall_progress();
    _save_tasks_state(true);
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    _log(QStringLiteral("%1：并发=%2，入队=%3，跳过不支持=%4。")
             .arg(resume_only ? QStringLiteral("继续未完成任务") : QStringLiteral("开始下载"))
             .arg(workers)
             .arg(queued)
             .arg(skipped));
    // Must follow the button changes, since the check does nothing unless a run is on. It ends the
    // run at once when no unfinished task is left, for instance when nothing was queued.
    _auto_finish_if_done();
}

void ZorvellApp::_auto_finish_if_done()
{
    if (!_is_running())
        return;
    if (stats.unfinished > 0)
        return;
    engine->stop();
    enqueued_ids.clear();
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    _save_tasks_state(true);
    _log(QStringLiteral("队列已处理完成。"));
    _set_status(QStringLiteral("就绪"));
}

void ZorvellApp::on_stop()
{
    engine->stop();
    enqueued_ids.clear();
    // The rows show the interrupted state at once rather than the last progress report.
    std::vector<qint64> interrupted;
    for (const auto &[task_id, task] : tasks) {
        if (!INTERRUPTIBLE_TASK_STATUSES.contains(task->status))
            continue;
        _change_task(*task, [&] { task->mark_resumable(); });
        interrupted.push_back(task_id);
    }
    // With 256 interrupted rows each is refreshed singly; with 257 the whole table is.
    if (interrupted.size() > ROW_REFRESH_BATCH) {
        task_model->refresh_all(); // one signal instead of one per row
    } else {
        for (qint64 task_id : interrupted)
            task_model->refresh_row(task_id);
    }
    _save_tasks_state(true);
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    _log(QStringLiteral("已停止，未完成任务可下次继续。"));
    _update_overall_progress();
    _set_status(QStringLiteral("就绪"));
}

void ZorvellApp::_resume_unfinished_tasks()
{
    qint64 count = 0;
    for (const auto &entry : tasks)
        count += entry.second->status == STATUS_RESUMABLE ? 1 : 0;
    // Returning here also keeps on_start from showing its empty-list message when there is nothing
    // to resume.
    if (count == 0)
        return;
    _log(QStringLiteral("检测到 %1 条未完成任务，正在自动继续。").arg(count));
    on_start(true);
}

void ZorvellApp::_on_close()
{
    // A repeated close must not stop the engine or save again.
    if (closed_)
        return;
    closed_ = true;
    try {
        engine->stop();
    } catch (const std::exception &) {
        // Closing goes on whatever the engine says.
    }
    for (const auto &entry : tasks) {
        DownloadTask &task = *entry.second;
        if (INTERRUPTIBLE_TASK_STATUSES.contains(task.status))
            _change_task(task, [&] { task.mark_resumable(); });
    }
    _persist_after_id->stop();
    _task_flush_after_id->stop();
    // The flush timer has just been stopped, so updates still waiting are applied by hand before
    // the save.
    if (!pending_task_updates.empty())
        _flush_pending_task_updates();
    _task_persist_after_id->stop();
    _task_persist_dirty = true;
    _task_persist_need_full = true;
    // _save_state writes nothing when a numeric field is empty, so the task list is flushed by its
    // own call and does not depend on that result.
    _save_state();
    _flush_tasks_state_now();
    // The window is gone for the user: nothing may read the queue or save after this.
    poll_timer->stop();
    clipboard_timer->stop();
}

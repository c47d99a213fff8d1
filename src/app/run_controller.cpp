// Run control (start, stop, the run's own end, resume) and the workers' reports.
#include "app/run_controller.h"

#include "app/user_dialogs.h"
#include "engine/resident_engine.h"
#include "tasks/failure_reason.h"
#include "tasks/text_util.h"

#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Creates the folder and its missing parents; false with the system's reason when it cannot.
bool make_folder(const QString &path, QString &reason)
{
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(path).filesystemFilePath(), error);
    if (!error && !QFileInfo(path).isDir())
        error = std::make_error_code(std::errc::not_a_directory);
    if (!error)
        return true;
    reason = QString::fromLocal8Bit(error.message());
    return false;
}

// "失败原因：…" for the tasks the run failed, the most frequent reason first; empty when none
// failed. Failures no row of the reason table knows count together.
QString failure_summary(const RunTally &tally, const TaskBook &book)
{
    QHash<QString, qint64> counts;
    for (const qint64 id : tally.ended_with(TaskStatus::Failed)) {
        if (const TaskPtr task = book.find(id)) {
            const bool known = task->failure != FailureKind::Other;
            counts[known ? failure_reason(task->failure, task->error) : u"其他错误"_s] += 1;
        }
    }
    if (counts.isEmpty())
        return {};
    QList<std::pair<QString, qint64>> ranked;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        ranked.append({ it.key(), it.value() });
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    QStringList parts;
    for (const auto &[reason, count] : ranked)
        parts << u"%1 %2 个"_s.arg(reason).arg(count);
    return u"失败原因："_s + parts.join(u'；') + u'。';
}

} // namespace

RunController::RunController(TaskBook &book, TaskListSaver &saver, WindowContext &window,
    MediaEngineFactory engine_factory, std::function<StartOptions()> start_options,
    const WindowTiming &timing, QObject *parent)
    : QObject(parent)
    , book_(book)
    , saver_(saver)
    , window_(window)
    , start_options_(std::move(start_options))
    , engine_(std::make_unique<DownloadEngine>(ui_queue_,
          engine_factory ? std::move(engine_factory)
                         : resident_engine_factory([queue = ui_queue_](const QString &text) {
                               queue->put(UiMessage::log(text));
                           }),
          timing.site_clock))
    , walk_(timing.walk_slice)
    , poll_ms_(timing.ui_poll_ms)
    , flush_ms_(timing.task_flush_ms)
{
    poll_timer_.setObjectName(QStringLiteral("ui_poll"));
    flush_timer_.setObjectName(QStringLiteral("task_flush"));
    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, &RunController::_poll_ui_queue);
    flush_timer_.setSingleShot(true);
    connect(&flush_timer_, &QTimer::timeout, this, &RunController::_flush_pending_task_updates);
    poll_timer_.start(poll_ms_);
}

RunController::~RunController()
{
    close();
}

void RunController::set_config(const RunConfig &config)
{
    engine_->set_config_snapshot(config);
}

void RunController::set_running(bool running)
{
    if (running == running_)
        return;
    running_ = running;
    if (running) {
        // A new run counts and hints about its own tasks only.
        tally_.reset();
        outdated_hint_.start_run();
    }
    emit running_changed(running);
}

void RunController::_enqueue_task(const TaskPtr &task)
{
    if (enqueued_ids_.contains(task->task_id))
        return;
    enqueued_ids_.insert(task->task_id);
    engine_->enqueue(*task);
    saver_.request();
}

struct RunController::StartWalk
{
    bool resume_only = false;
    bool skip_unsupported = true;
    int workers = 0;
    int queued = 0;
    int skipped = 0;
    qint64 next_id = 0; // where the next slice goes on
};

void RunController::on_start(bool resume_only)
{
    if (book_.empty()) {
        window_.dialogs().information(window_.dialog_parent(), QStringLiteral("提示"),
            QStringLiteral("列表为空，先添加链接或导入表格。"));
        return;
    }
    if (engine_answer_ != EngineAnswer::Yes) {
        wait_for_engine(resume_only);
        return;
    }
    const StartOptions options = start_options_();
    if (!start_checks(options))
        return;
    // A stop still walking must have made every interrupted task resumable first.
    end_walk(false);
    set_config(*options.config);

    auto walk = std::make_shared<StartWalk>();
    walk->resume_only = resume_only;
    walk->skip_unsupported = options.skip_unsupported;
    walk->workers = int(CONCURRENCY.clamp(*options.concurrency));
    engine_->start(walk->workers);
    // The run is going from here on, so nothing starts it twice while the list is walked.
    set_running(true);
    walking_ = Walk::Start;
    walk_.start([this, walk](int count) { return start_step(*walk, count); },
        [this, walk] { finish_start(*walk); });
}

bool RunController::start_checks(const StartOptions &options)
{
    QString reason;
    if (!options.output_dir.isEmpty() && !make_folder(options.output_dir, reason)) {
        window_._log(u"无法创建输出目录：%1：%2"_s.arg(options.output_dir, reason));
        return false;
    }
    if (!options.config || !options.concurrency) {
        window_._log(u"设置项“%1”没有填写数字，无法开始下载。"_s.arg(options.unreadable_field));
        return false;
    }
    return true;
}

void RunController::wait_for_engine(bool resume_only)
{
    // Pressed again while waiting: one start, taking the resumable tasks and the waiting ones
    // when either asked for that.
    waiting_start_ = resume_only && waiting_start_.value_or(true);
    if (!engine_asked_) {
        engine_asked_ = true;
        if (ask_engine_)
            ask_engine_();
        else
            engine_answered(engine_->media_engine_available());
    }
    if (waiting_start_)
        window_.set_status(u"正在检查下载引擎…"_s);
}

void RunController::engine_answered(bool available)
{
    engine_asked_ = false;
    engine_answer_ = available ? EngineAnswer::Yes : EngineAnswer::No;
    const std::optional<bool> waiting = std::exchange(waiting_start_, std::nullopt);
    if (!waiting || closed_)
        return;
    window_._update_overall_progress(); // the status line leaves the check
    if (available) {
        on_start(*waiting);
        return;
    }
    window_.dialogs().error(window_.dialog_parent(), QStringLiteral("缺少组件"),
        QStringLiteral("未安装下载引擎 ") + engine_->media_engine_display_name()
            + QStringLiteral("。\n\n请在命令行执行：\n  ")
            + engine_->media_engine_install_command());
    emit media_engine_missing();
}

bool RunController::start_step(StartWalk &walk, int count)
{
    bool done = false;
    {
        const TaskListSaver::BulkScope bulk(saver_);
        const TaskBook::ChangeBatch changes(book_);
        const TaskTable &table = book_.tasks();
        auto it = table.from(walk.next_id);
        for (; it != table.end() && count > 0; ++it, --count) {
            const auto &[task_id, task] = *it;
            walk.next_id = task_id + 1;
            if (task->status == TaskStatus::Unsupported && walk.skip_unsupported) {
                ++walk.skipped;
                continue;
            }
            const bool taken = walk.resume_only ? task->status == TaskStatus::Resumable
                                                : STARTABLE_TASK_STATUSES.contains(task->status);
            if (!taken)
                continue;
            const TaskBook::PatchResult result = book_.prepare_for_run(task_id);
            if (result.any_changed)
                saver_.request(false, result.full_changed);
            _enqueue_task(task);
            ++walk.queued;
        }
        done = it == table.end();
    }
    // The writer takes these tasks now, so the save at the end hands over little.
    if (!done)
        saver_.sync();
    return done;
}

bool RunController::stop_step(qint64 &next_id, int count)
{
    bool done = false;
    {
        const TaskBook::ChangeBatch changes(book_);
        const TaskTable &table = book_.tasks();
        auto it = table.from(next_id);
        for (; it != table.end() && count > 0; ++it, --count) {
            next_id = it->first + 1;
            book_.mark_resumable(it->first, INTERRUPTIBLE_TASK_STATUSES);
        }
        done = it == table.end();
    }
    if (!done)
        saver_.sync();
    return done;
}

void RunController::finish_start(const StartWalk &walk)
{
    walking_ = Walk::None;
    window_._update_overall_progress();
    saver_.request(true);
    window_._log(
        QStringLiteral("%1：并发=%2，入队=%3，跳过不支持=%4。")
            .arg(walk.resume_only ? QStringLiteral("继续未完成任务") : QStringLiteral("开始下载"))
            .arg(walk.workers)
            .arg(walk.queued)
            .arg(walk.skipped));
    _auto_finish_if_done();
}

void RunController::end_walk(bool cut_start)
{
    if (cut_start && walking_ == Walk::Start)
        walk_.cut();
    else
        walk_.finish();
}

void RunController::_auto_finish_if_done()
{
    // A start still walking decides at its end, once every task it takes is queued.
    if (walking_ == Walk::Start || !_is_running() || book_.stats().unfinished() > 0)
        return;
    engine_->stop();
    enqueued_ids_.clear();
    set_running(false);
    saver_.request(true);
    // A run that took no task has nothing to sum up.
    if (!tally_.empty()) {
        const QString counts = QStringLiteral("完成 %1，失败 %2，不支持 %3，跳过 %4，已取消 %5。")
                                   .arg(tally_.count(TaskStatus::Done))
                                   .arg(tally_.count(TaskStatus::Failed))
                                   .arg(tally_.count(TaskStatus::Unsupported))
                                   .arg(tally_.count(TaskStatus::TooLong))
                                   .arg(tally_.count(TaskStatus::Cancelled));
        window_._log(QStringLiteral("本次任务结束：") + counts);
        window_.shell().notify(QStringLiteral("本次任务结束"), counts);
        if (const QString reasons = failure_summary(tally_, book_); !reasons.isEmpty())
            window_._log(reasons);
        tally_.reset();
    }
    window_._log(QStringLiteral("队列已处理完成。"));
    window_.set_status(QStringLiteral("就绪"));
    emit ended_by_itself();
}

void RunController::on_stop()
{
    end_walk(true);
    // The jobs the workers never took are let go slice by slice with the walk: each holds
    // copies of its task's texts, and freeing 100,000 of them at once stalls the window.
    auto dropped = std::make_shared<std::vector<DownloadJob>>(engine_->stop());
    waiting_start_.reset();
    enqueued_ids_.clear();
    set_running(false);
    // The rows show the interrupted state, slice by slice, rather than the last progress report.
    walking_ = Walk::Stop;
    auto next_id = std::make_shared<qint64>(0);
    walk_.start(
        [this, next_id, dropped](int count) {
            dropped->resize(dropped->size() - std::min(size_t(count), dropped->size()));
            return stop_step(*next_id, count) && dropped->empty();
        },
        [this] {
            walking_ = Walk::None;
            saver_.request(true);
            window_._log(QStringLiteral("已停止，未完成任务可下次继续。"));
            window_._update_overall_progress();
            window_.set_status(QStringLiteral("就绪"));
        });
}

void RunController::forget_tasks(const QList<qint64> &task_ids)
{
    for (const qint64 id : task_ids) {
        enqueued_ids_.remove(id);
        tally_.forget(id);
    }
}

int RunController::retry(const QList<qint64> &task_ids)
{
    const std::vector<TaskPtr> retried = book_.retry(task_ids);
    const bool running = _is_running();
    for (const TaskPtr &task : retried) {
        tally_.forget(task->task_id);
        if (running)
            _enqueue_task(task);
    }
    if (!retried.empty()) {
        saver_.request(false, true);
        window_._update_overall_progress();
    }
    window_._log(QStringLiteral("已重新排队 %1 个任务。").arg(retried.size()));
    return int(retried.size());
}

void RunController::reset()
{
    end_walk(true);
    waiting_start_.reset();
    engine_->stop();
    enqueued_ids_.clear();
    tally_.reset();
    set_running(false);
}

void RunController::_resume_unfinished_tasks()
{
    // A start of the user's came first: that run goes on as it is.
    if (running_ || waiting_start_)
        return;
    qint64 count = 0;
    for (const auto &entry : book_.tasks())
        count += entry.second->status == TaskStatus::Resumable ? 1 : 0;
    if (count == 0)
        return;
    window_._log(QStringLiteral("检测到 %1 条未完成任务，正在自动继续。").arg(count));
    on_start(true);
}

void RunController::close()
{
    if (closed_)
        return;
    closed_ = true;
    waiting_start_.reset();
    end_walk(true);
    try {
        engine_->stop();
    } catch (const std::exception &) {
        // Closing goes on whatever the engine says.
    }
    flush_timer_.stop();
    if (!pending_updates_.empty())
        _flush_pending_task_updates();
    // Interrupted tasks are "待恢复" whatever their last reports said.
    book_.mark_resumable(INTERRUPTIBLE_TASK_STATUSES);
    poll_timer_.stop();
    set_running(false);
}

void RunController::_poll_ui_queue()
{
    while (std::optional<UiMessage> message = ui_queue_->try_get()) {
        try {
            switch (message->kind) {
            case UiMessageKind::EngineMissing:
                window_._log(QStringLiteral("缺少 ") + engine_->media_engine_display_name()
                    + QStringLiteral("：请先执行 ") + engine_->media_engine_install_command()
                    + (message->text.isEmpty() ? QString()
                                               : QStringLiteral("（%1）").arg(message->text)));
                engine_answer_ = EngineAnswer::Unknown; // the next start asks again
                set_running(false);
                break;
            case UiMessageKind::TaskUpdate:
                // A report about a task of a cleared list must not reach a new task that
                // reuses its id.
                if (message->list_generation == book_.generation())
                    _merge_task_update(message->task_id, message->report);
                break;
            case UiMessageKind::Log:
                window_._log(message->text);
                break;
            }
        } catch (const std::exception &e) {
            window_._log(QStringLiteral("处理后台消息出错：") + QString::fromUtf8(e.what()));
        }
    }
    show_cooling_sites();
    if (!pending_updates_.empty() && !flush_timer_.isActive())
        flush_timer_.start(flush_ms_);
    poll_timer_.start(poll_ms_);
}

void RunController::show_cooling_sites()
{
    if (!running_) {
        showing_cooling_ = false;
        return;
    }
    const SiteQueueStatus sites = engine_->site_status();
    if (sites.only_cooling_left() && !sites.cooling.empty()) {
        showing_cooling_ = true;
        window_.set_status(cooling_status_text(sites.cooling.front()));
    } else if (std::exchange(showing_cooling_, false)) {
        window_._update_overall_progress(); // the usual count again
    }
}

void RunController::_merge_task_update(qint64 task_id, const TaskReport &report)
{
    if (pending_generation_ != book_.generation()) {
        // Merged before the list was cleared: those tasks are gone.
        pending_updates_.clear();
        pending_index_.clear();
        pending_generation_ = book_.generation();
    }
    const auto found = pending_index_.constFind(task_id);
    if (found == pending_index_.constEnd()) {
        pending_index_.insert(task_id, pending_updates_.size());
        pending_updates_.emplace_back(task_id, report);
        return;
    }
    pending_updates_[*found].second.merge(report);
}

void RunController::_flush_pending_task_updates()
{
    flush_timer_.stop();
    if (pending_updates_.empty())
        return;
    std::vector<std::pair<qint64, TaskReport>> batch;
    batch.swap(pending_updates_);
    pending_index_.clear();
    if (pending_generation_ != book_.generation())
        return; // the list was cleared after these were merged

    // Every task that reached its end in this batch asks for an immediate write of the whole
    // list; one write after the batch has the same result at a fraction of the cost.
    bool status_changed = false;
    {
        const TaskListSaver::FoldScope fold(saver_);
        const TaskBook::ChangeBatch changes(book_);
        for (const auto &[task_id, report] : batch)
            status_changed |= _update_task_row(task_id, report, true, true);
    }
    if (status_changed || progress_dirty_)
        window_._update_overall_progress();
    progress_dirty_ = false;
    _auto_finish_if_done();
}

bool RunController::_update_task_row(
    qint64 task_id, const TaskReport &report, bool skip_progress_refresh, bool skip_auto_finish)
{
    const TaskPtr task = book_.find(task_id); // alive through the log and save below
    if (!task)
        return false;
    const TaskBook::PatchResult result = book_.apply(task_id, report);
    // A site sent the task back to the queue, but its run has ended meanwhile: it waits for
    // the next run, as every task a stop interrupts does.
    if (report.status == TaskStatus::Waiting && is_site_limit(report.failure)
        && !enqueued_ids_.contains(task_id))
        book_.mark_resumable(task_id, { TaskStatus::Waiting });

    const bool status_changed = task->status != result.old_status;
    if (status_changed) {
        progress_dirty_ = true;
    } else if (result.volatile_changed) {
        const double now = monotonic_seconds();
        if (now - last_summary_ts_ >= flush_ms_ / 1000.0) {
            progress_dirty_ = true;
            last_summary_ts_ = now;
        }
    }
    if (!skip_progress_refresh && (status_changed || progress_dirty_)) {
        window_._update_overall_progress();
        progress_dirty_ = false;
    }

    const bool terminal = TERMINAL_TASK_STATUSES.contains(task->status);
    // Only a task queued in this run counts in its summary, not a late report of an earlier one.
    if (terminal && enqueued_ids_.remove(task_id))
        tally_.record(task_id, task->status);
    saver_.request(terminal, result.full_changed);
    log_update(task_id, report, *task);

    if (!skip_auto_finish)
        _auto_finish_if_done();
    return status_changed;
}

void RunController::log_update(qint64 task_id, const TaskReport &report, const DownloadTask &task)
{
    if (!report.status)
        return; // most reports: progress only, nothing to log
    const QString id = QString::number(task_id);
    const QString error = report.error.value_or(QString()).isEmpty() ? task.error : *report.error;
    switch (*report.status) {
    case TaskStatus::Failed:
        if (!error.isEmpty())
            window_._log(QStringLiteral("任务#%1 失败：%2").arg(id, error));
        if (const QString hint = outdated_hint_.on_task_failed(error, task.url); !hint.isEmpty())
            window_._log(hint);
        break;
    case TaskStatus::Done:
        window_._log(QStringLiteral("任务#%1 已完成。").arg(id));
        break;
    case TaskStatus::Cancelled:
        window_._log(QStringLiteral("任务#%1 已取消。").arg(id));
        break;
    case TaskStatus::TooLong:
        if (!error.isEmpty())
            window_._log(QStringLiteral("任务#%1：%2").arg(id, error));
        break;
    default:
        break;
    }
}

} // namespace zorvell

#pragma once

#include "app/sliced_walk.h"
#include "app/window_context.h"
#include "engine/download_engine.h"
#include "engine/outdated_hint.h"
#include "settings/run_config.h"
#include "engine/ui_queue.h"
#include "tasks/run_tally.h"
#include "tasks/task_book.h"
#include "tasks/task_list_saver.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorvell {

// What a start takes from the settings panel.
struct StartOptions
{
    std::optional<RunConfig> config; // nothing: a number field holds no number
    std::optional<int> concurrency;
    QString output_dir;
    bool skip_unsupported = true;
    QString unreadable_field; // the label of a number field that holds no number
};

// The runs: the worker pool and its messages. Starts, stops and ends runs; takes the workers'
// reports off their queue, merges them per task and applies them to the book in flushes.
// Whether a run is going is this object's to say (running_changed); the buttons follow it. A
// start or stop changes it at once and walks the list in slices (SlicedWalk); its save and log
// line follow the last slice. A start needs the media engine to answer, which is learnt off the
// GUI thread: a start before the answer waits for it while the window goes on.
class RunController : public QObject
{
    Q_OBJECT
public:
    // start_options reads the panel when a start goes ahead.
    RunController(TaskBook &book, TaskListSaver &saver, WindowContext &window,
        MediaEngineFactory engine_factory, std::function<StartOptions()> start_options,
        const WindowTiming &timing, QObject *parent = nullptr);
    ~RunController() override;

    void set_config(const RunConfig &config);
    // The yt-dlp version in use, for the hint about an outdated one.
    void set_ytdlp_version(const QString &version) { outdated_hint_.set_ytdlp_version(version); }
    bool _is_running() const { return running_; }
    void _enqueue_task(const TaskPtr &task);
    void on_start(bool resume_only = false);
    // A start or stop is still walking the list.
    bool walking() const { return walk_.running(); }
    void _auto_finish_if_done();
    void on_stop();
    // Removed tasks are no longer counted as queued.
    void forget_tasks(const QList<qint64> &task_ids);
    // Tasks that ended without a file wait again; during a run they join it at once. Logs the
    // count and returns it.
    int retry(const QList<qint64> &task_ids);
    // Stops the workers and forgets the queue, as clearing the list needs.
    void reset();
    // The automatic resume after start-up; nothing when a start came first.
    void _resume_unfinished_tasks();

    // How to ask whether the media engine answers without waiting on the GUI thread; the answer
    // comes back through engine_answered(). Unset: the engine is loaded in the call, which suits
    // only an engine that answers at once.
    void set_engine_check(std::function<void()> ask) { ask_engine_ = std::move(ask); }
    // An answer is on its way (a check started elsewhere): a start waits for it.
    void engine_asked() { engine_asked_ = true; }
    void engine_answered(bool available);
    // Ends the run for good: no more reports are read after this.
    void close();

    void _poll_ui_queue();
    void _merge_task_update(qint64 task_id, const TaskReport &report);
    void _flush_pending_task_updates();
    bool _update_task_row(qint64 task_id, const TaskReport &report,
        bool skip_progress_refresh = false, bool skip_auto_finish = false);

    const QSet<qint64> &enqueued_ids() const { return enqueued_ids_; }
    DownloadEngine &engine() { return *engine_; }
    UiQueue &ui_queue() { return *ui_queue_; }

signals:
    // A run began or ended (by itself, by a stop, or with the list cleared).
    void running_changed(bool running);
    // The run ended because nothing was left to do (not by a stop), after its last log line.
    void ended_by_itself();
    // A start found no media engine and said so; the window then offers to install it.
    void media_engine_missing();

private:
    enum class Walk { None, Start, Stop };
    struct StartWalk;
    bool start_step(StartWalk &walk, int count);
    bool stop_step(qint64 &next_id, int count);
    void finish_start(const StartWalk &walk);
    // Ends the walk under way: the rest of a start is dropped when cut_start (a stop, clear or
    // close undoes it anyway), anything else is done now.
    void end_walk(bool cut_start);
    void set_running(bool running);
    // Asks the engine unless an answer is on its way; the waiting start goes on with it.
    void wait_for_engine(bool resume_only);
    bool start_checks(const StartOptions &options);
    void log_update(qint64 task_id, const TaskReport &report, const DownloadTask &task);
    // While only tasks of cooling sites are left, the status line tells which site goes on
    // first and when.
    void show_cooling_sites();

    TaskBook &book_;
    TaskListSaver &saver_;
    WindowContext &window_;
    std::function<StartOptions()> start_options_;
    bool running_ = false;
    std::shared_ptr<UiQueue> ui_queue_ = std::make_shared<UiQueue>();
    std::unique_ptr<DownloadEngine> engine_;
    QSet<qint64> enqueued_ids_;
    RunTally tally_; // how the tasks of the current run ended
    OutdatedEngineHint outdated_hint_;
    SlicedWalk walk_;
    Walk walking_ = Walk::None;

    enum class EngineAnswer { Unknown, Yes, No };
    EngineAnswer engine_answer_ = EngineAnswer::Unknown; // a no is asked again at the next start
    bool engine_asked_ = false;
    std::function<void()> ask_engine_;
    std::optional<bool> waiting_start_; // resume_only of a start that waits for the answer

    QTimer poll_timer_;
    QTimer flush_timer_;
    int poll_ms_;
    int flush_ms_;
    std::vector<std::pair<qint64, TaskReport>> pending_updates_; // first-arrival order
    QHash<qint64, size_t> pending_index_;
    quint64 pending_generation_ = 0; // the list incarnation the pending reports belong to
    bool progress_dirty_ = false;
    bool closed_ = false;
    bool showing_cooling_ = false; // the status line shows a cooling site
    double last_summary_ts_ = 0;
};

} // namespace zorvell

#pragma once

#include "engine/media_engine.h"
#include "settings/run_config.h"
#include "engine/site_scheduler.h"
#include "engine/ui_queue.h"
#include "tasks/download_task.h"

#include <QStringList>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zorvell {

// What a worker needs of a task, copied on the GUI thread when the task is queued, so the
// worker never reads the record the GUI thread keeps changing.
struct DownloadJob
{
    qint64 task_id = 0;
    quint64 list_generation = 0;
    QString url;
    QString title;
    QString progress;
    QString filename;
    qint64 duplicate_index = 1;
    TaskNaming naming; // a chosen name for the file and a folder for it below the output folder

    static DownloadJob of(const DownloadTask &task);
    std::pair<qint64, quint64> key() const { return { task_id, list_generation }; }
};

// The worker pool: tasks in, UI messages out. Workers take their tasks through the per-site
// queue (SiteScheduler): a site that asks to slow down pauses, and its tasks wait for it without
// using up a retry. The engine owns its worker threads: stop() only signals them (the GUI thread
// never waits for a download), a later start() joins the workers of earlier runs that have
// ended, and destruction joins them all.
class DownloadEngine
{
public:
    // An empty clock is the steady clock; tests pass one they move by hand.
    DownloadEngine(
        std::shared_ptr<UiQueue> ui_queue, MediaEngineFactory factory, SteadyClock clock = {});
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine &) = delete;
    DownloadEngine &operator=(const DownloadEngine &) = delete;

    // The site rules come from the run options as they are now.
    void start(int worker_count);
    // Asks every worker to stop, ends the run, its pauses with it, and drops the tasks still
    // waiting. They are returned (in no particular order), so that the caller can let go of a
    // queue of 100,000 jobs a slice at a time.
    std::vector<DownloadJob> stop();
    // The worker gets a copy of the task's fields as they are now; the task waits among those
    // of its link's site.
    void enqueue(const DownloadTask &task);
    // The options of the tasks that workers take from now on.
    void set_config_snapshot(const RunConfig &snap);

    bool running() const;
    // For the start-up check of run control: a fresh media engine loads.
    bool media_engine_available() const;
    QString media_engine_display_name() const;
    QString media_engine_install_command() const;

    // Names of the workers the last start created ("worker-1", ...).
    QStringList workers() const;
    // Worker threads of every run that have not ended yet.
    int live_workers() const;
    // Tasks waiting in the queue.
    int queued_tasks() const;
    // The queue by site: what waits, what runs, which sites cool down. Cheap enough for every
    // poll of the window.
    SiteQueueStatus site_status() const;
    // Makes waiting workers read the clock again; for a clock that is moved by hand.
    void notify_time_changed();

    struct Shared;

private:
    struct WorkerThread;
    void join_ended_workers();

    std::shared_ptr<Shared> shared_;
    std::vector<WorkerThread> threads_; // GUI thread only
};

} // namespace zorvell

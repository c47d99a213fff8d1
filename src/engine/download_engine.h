#pragma once

#include "engine/media_engine.h"
#include "engine/ui_queue.h"
#include "tasks/download_task.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>

// FFmpeg beside the program first (ffmpeg/bin, ffmpeg), then on the search path; empty if none.
QString find_ffmpeg_exe();
// The same search below program_dir and on search_path (the system's PATH when empty).
QString find_ffmpeg_exe(const QString &program_dir, const QStringList &search_path = {});

// The worker pool: tasks in, UI messages out. Workers are detached background threads that
// never keep the process alive; everything they touch is shared, so they may outlive this object.
class DownloadEngine
{
public:
    DownloadEngine(std::shared_ptr<UiQueue> ui_queue, MediaEngineFactory factory);
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine &) = delete;
    DownloadEngine &operator=(const DownloadEngine &) = delete;

    void start(int worker_count);
    void stop();
    void enqueue(const TaskPtr &task);
    void set_config_snapshot(const QVariantMap &snap);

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

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

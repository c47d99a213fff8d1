#include "engine/download_engine.h"

#include "engine/baidu_direct.h"
#include "engine/executables.h"
#include "engine/file_names.h"
#include "engine/format_rule.h"
#include "engine/media_facts.h"
#include "engine/network_options.h"
#include "engine/sites.h"
#include "engine/task_end.h"
#include "engine/work_folder.h"
#include "tasks/app_constants.h"
#include "tasks/download_record.h"
#include "tasks/speed_text.h"
#include "tasks/state_store.h"
#include "tasks/text_util.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr auto TASK_WAIT = std::chrono::milliseconds(200);
constexpr qsizetype FALLBACK_DETAIL_MAX = 300;

const QString NO_FFMPEG_FOR_MP3 = u"未找到 FFmpeg，无法转 MP3。请把 ffmpeg 放到工具同级的 "
                                  u"ffmpeg\\bin\\ffmpeg.exe 或加入系统 PATH。"_s;
const QString NO_BAIDU_MEDIA = u"未能从百家号页面中解析到真实 mp4 地址"_s;
const QString BAIDU_FALLBACK_FAILED = u"百家号页面已尝试直链解析，但仍失败："_s;

// What a worker derives from its copy of the snapshot.
struct TaskPlan
{
    QString output_dir;
    QString destination; // where the task's file goes: the output folder or its sub-folder
    bool mp3 = false;
    bool duration_limit = false;
    qint64 max_duration_minutes = 0;
    bool skip_downloaded = false;
    MediaOptions options;
    std::optional<NetworkPlan> network; // holds the task's private cookies copy
};

// The task's file once the engine has finished, and what the engine said of the item.
struct Downloaded
{
    QString file; // empty when the engine named none
    MediaInfo info;
};

// The stem a task's chosen name gives its file, with the suffix a title would get; empty
// without a name (the engine's title names the file).
QString chosen_stem(const DownloadJob &job)
{
    const QString name = job.naming.name.trimmed();
    return name.isEmpty() ? QString() : name + duplicate_suffix(job.duplicate_index);
}

void set_current_thread_name(const QString &name)
{
#ifdef Q_OS_LINUX
    pthread_setname_np(pthread_self(), name.toUtf8().left(15).constData());
#endif
    QThread::currentThread()->setObjectName(name);
}

} // namespace

struct DownloadEngine::Shared
{
    explicit Shared(SteadyClock clock)
        : scheduler(std::move(clock))
    { }

    std::shared_ptr<UiQueue> ui_queue;
    MediaEngineFactory factory;
    QString display_name;
    QString install_command;

    std::atomic_bool running { false };
    mutable std::mutex run_mutex; // stop_event and workers
    // The stop source of the current run; start replaces it, so a stopped run stays stopped.
    std::stop_source stop_event;
    QStringList workers;
    std::atomic_int live_workers { 0 };

    // The task queue: tasks wait among those of their site, the oldest first.
    SiteScheduler<DownloadJob> scheduler;
    mutable std::mutex held_mutex; // held and parked
    // Tasks workers hold, by id and list generation. A task queued again while a worker of a
    // stopped run still holds it is parked until that worker lets go, so two downloads of one
    // task never run at once.
    std::multiset<std::pair<qint64, quint64>> held;
    std::map<std::pair<qint64, quint64>, std::pair<QString, DownloadJob>> parked; // with site

    std::mutex snapshot_mutex;
    RunConfig config_snapshot;

    std::mutex progress_mutex;
    std::map<std::pair<qint64, quint64>, double> _last_progress_push;
};

namespace {

using Shared = DownloadEngine::Shared;

class Worker
{
public:
    Worker(std::shared_ptr<Shared> shared, std::stop_token stop)
        : s_(std::move(shared))
        , stop_(std::move(stop))
    { }

    void _worker_loop()
    {
        if (const std::optional<QString> why = load_engine()) {
            s_->ui_queue->put(UiMessage::engine_missing(*why));
            std::lock_guard lock(s_->run_mutex);
            if (s_->stop_event.get_token() == stop_) // a later run is not this worker's to end
                s_->running = false;
            return;
        }
        ffmpeg_ = find_ffmpeg_exe();
        ffprobe_ = ffprobe_beside(ffmpeg_);
        while (!stop_.stop_requested()) {
            std::optional<SiteScheduler<DownloadJob>::Taken> taken
                = s_->scheduler.take(TASK_WAIT, stop_);
            post_site_events();
            if (!taken)
                continue;
            hold(taken->payload());
            TaskEnd end = stop_.stop_requested() ? TaskEnd { TaskReport::cancelled() }
                                                 : run_task(taken->payload());
            finish(std::move(*taken), end);
        }
    }

private:
    // Why the engine cannot be used; nothing when it can.
    std::optional<QString> load_engine()
    {
        try {
            // Kept for the worker's lifetime: a resident engine keeps its process between tasks.
            engine_ = s_->factory ? s_->factory() : nullptr;
            if (!engine_)
                return u"没有可用的媒体引擎"_s;
            engine_->load();
            return std::nullopt;
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
            return u"媒体引擎加载时出现未知错误"_s;
        }
    }

    // Pauses of sites that started or ended, for the log.
    void post_site_events()
    {
        for (const SiteEvent &event : s_->scheduler.take_events())
            s_->ui_queue->put(UiMessage::log(event.log_text()));
    }

    void hold(const DownloadJob &job)
    {
        std::lock_guard lock(s_->held_mutex);
        s_->held.insert(job.key());
    }

    // A task parked while this worker held it joins the queue now.
    void release(const DownloadJob &job)
    {
        std::lock_guard lock(s_->held_mutex);
        s_->held.erase(s_->held.find(job.key()));
        if (s_->held.contains(job.key()))
            return;
        const auto parked = s_->parked.find(job.key());
        if (parked == s_->parked.end())
            return;
        auto [site, waiting] = std::move(parked->second);
        s_->parked.erase(parked);
        s_->scheduler.enqueue(std::move(site), std::move(waiting));
    }

    // The site's queue learns how the task ended, then the row does. A task that met a rate
    // limit waits again: its site pauses at once, so no worker takes it again before the row
    // shows it waiting.
    void finish(SiteScheduler<DownloadJob>::Taken taken, const TaskEnd &end)
    {
        const DownloadJob job = taken.payload(); // one queued again stays with the scheduler
        forget_progress(job);
        const AfterFinish after = s_->scheduler.finished(std::move(taken), end.site_outcome());
        post_site_events();
        reporter(*s_, job).update(end.final_report(after));
        release(job);
    }

    static TaskReporter reporter(const Shared &s, const DownloadJob &job)
    {
        return { s.ui_queue.get(), job.task_id, job.list_generation };
    }

    void forget_progress(const DownloadJob &job)
    {
        std::lock_guard lock(s_->progress_mutex);
        s_->_last_progress_push.erase(job.key());
    }

    void _task_start(const DownloadJob &job) { reporter(*s_, job).update(TaskReport::started()); }

    RunConfig snapshot_copy()
    {
        std::lock_guard lock(s_->snapshot_mutex);
        return s_->config_snapshot;
    }

    // Throws TaskError.
    TaskPlan plan_task(const DownloadJob &job)
    {
        const RunConfig config = snapshot_copy();
        TaskPlan plan;

        plan.output_dir = config.output_dir;
        if (plan.output_dir.isEmpty())
            plan.output_dir = default_output_dir();
        plan.output_dir = QDir(plan.output_dir).absolutePath();
        if (!QDir().mkpath(plan.output_dir) || !QFileInfo(plan.output_dir).isDir())
            throw TaskError(FailureKind::Other, u"无法创建输出文件夹：%1"_s.arg(plan.output_dir));

        plan.destination = plan.output_dir;
        if (const QString sub = safe_subfolder(job.naming.folder); !sub.isEmpty()) {
            plan.destination = QDir(plan.output_dir).filePath(sub);
            if (!QDir().mkpath(plan.destination) || !QFileInfo(plan.destination).isDir())
                throw TaskError(
                    FailureKind::Other, u"无法创建输出文件夹：%1"_s.arg(plan.destination));
        }

        plan.mp3 = config.mode == MODE_AUDIO_MP3;
        plan.duration_limit = config.enable_duration_limit;
        plan.max_duration_minutes = config.max_duration_minutes;
        plan.skip_downloaded = config.skip_downloaded;

        MediaOptions &o = plan.options;
        o.format = format_for_quality(config.quality);
        o.output_dir = plan.output_dir;
        o.duplicate_suffix = duplicate_suffix(job.duplicate_index);
        o.no_playlist = !config.allow_playlist;
        o.retries = int(config.retries);
        if (config.speed_limit_kbps > 0)
            o.ratelimit = config.speed_limit_kbps * 1024;
        o.ffmpeg_location = ffmpeg_;
        o.stop = stop_;
        plan.network.emplace(config);
        plan.network->apply(o);
        return plan;
    }

    ProgressCallback progress_hook(const DownloadJob &job)
    {
        return [this, &job](const ProgressReport &report) {
            if (stop_.stop_requested())
                throw DownloadCancelled();
            const TaskReporter rep = reporter(*s_, job);
            const QString filename = report.filename.isEmpty() ? job.filename : report.filename;
            if (report.state == ProgressReport::State::Downloading) {
                const double now = monotonic_seconds();
                {
                    std::lock_guard lock(s_->progress_mutex);
                    auto [it, fresh] = s_->_last_progress_push.try_emplace(job.key(), now);
                    if (!fresh) {
                        if (now - it->second < DOWNLOAD_PROGRESS_PUSH_INTERVAL)
                            return;
                        it->second = now;
                    }
                }
                QString percent = clean_ansi_text(report.percent);
                if (percent.isEmpty())
                    percent = job.progress;
                rep.update(TaskReport::progressed(
                    percent, clean_ansi_text(report.speed), clean_ansi_text(report.eta), filename));
            } else if (report.state == ProgressReport::State::Finished) {
                forget_progress(job);
                rep.update(TaskReport::transfer_finished(filename));
            }
        };
    }

    TaskEnd run_task(const DownloadJob &job)
    {
        _task_start(job);

        TaskPlan plan;
        QString probe_title;
        std::optional<MediaInfo> probed;
        std::optional<WorkFolder> work;
        try {
            plan = plan_task(job);
            if (plan.mp3) {
                if (ffmpeg_.isEmpty())
                    return { TaskReport::failed(FailureKind::FfmpegMissing, NO_FFMPEG_FOR_MP3) };
                plan.options.format = AUDIO_ONLY_FORMAT;
                plan.options.extract_mp3 = true;
            }
            work.emplace(plan.output_dir, job.url, job.duplicate_index);
            plan.options.output_dir = work->path();
            probe_title = job.title;
            if (plan.duration_limit || plan.skip_downloaded)
                probed = probe(job, plan, probe_title);
            if (probed) {
                std::optional<TaskReport> ended = plan.skip_downloaded
                    ? downloaded_before(*probed, plan, probe_title)
                    : std::nullopt;
                if (!ended && plan.duration_limit)
                    ended = too_long(*probed, plan);
                if (ended) {
                    work->remove();
                    return { *ended };
                }
            }
        } catch (...) {
            if (work)
                work->remove();
            return TaskEnd::failed(failure_of_current(u"下载前出现未知错误"_s));
        }

        std::optional<TaskError> failure;
        try {
            const Downloaded downloaded = download(job, plan, *work, probe_title);
            work->remove();
            if (plan.skip_downloaded)
                record_download(job, plan, downloaded, probed);
            return { finished_report(downloaded) };
        } catch (const DownloadCancelled &) {
        } catch (...) {
            failure = failure_of_current(u"下载时出现未知错误"_s);
        }
        // A stop ends the download however the engine reports it; the partial files stay in
        // the work folder for the next run to continue.
        if (!failure || stop_.stop_requested())
            return { TaskReport::cancelled() };
        work->remove();

        if (failure->kind() == FailureKind::Unsupported && is_baidu_video_url(job.url)) {
            try {
                return { finished_report({ baidu_fallback(job, plan), {} }) };
            } catch (const DownloadCancelled &) {
                return { TaskReport::cancelled() };
            } catch (...) {
                const TaskError fallback = failure_of_current({});
                failure.emplace(fallback.kind(),
                    BAIDU_FALLBACK_FAILED + left_code_points(fallback.text(), FALLBACK_DETAIL_MAX),
                    fallback.retry_after(), fallback.http_status());
            }
            if (stop_.stop_requested())
                return { TaskReport::cancelled() };
        } else if (failure->kind() == FailureKind::Unsupported) {
            failure.emplace(FailureKind::Unsupported,
                u"该链接类型暂不被 "_s + s_->display_name
                    + u" 支持（常见：非视频页/站点未适配）。头条文章链接已优先尝试自动转成 video。"_s);
        }
        return TaskEnd::failed(plan.network->failure(*failure));
    }

    // The exception being handled as a failure of the task: a TaskError keeps its class, any
    // other exception is a failure of no known class, with its text (or fallback_text).
    static TaskError failure_of_current(const QString &fallback_text)
    {
        try {
            throw;
        } catch (const TaskError &e) {
            return e;
        } catch (const std::exception &e) {
            return TaskError(FailureKind::Other, QString::fromUtf8(e.what()));
        } catch (...) {
            return TaskError(FailureKind::Other, fallback_text);
        }
    }

    // What the engine says of the item without downloading it (its title is reported); nothing
    // when the probe fails, which is no failure of the task.
    std::optional<MediaInfo> probe(
        const DownloadJob &job, const TaskPlan &plan, QString &probe_title)
    {
        std::optional<MediaInfo> info;
        try {
            MediaOptions options = plan.options;
            options.skip_download = true;
            info = engine_->probe(job.url, options);
        } catch (...) {
            return std::nullopt;
        }
        if (const QString title = info->title.trimmed(); !title.isEmpty())
            probe_title = title;
        if (!probe_title.isEmpty())
            reporter(*s_, job).update(TaskReport::named(probe_title));
        return info;
    }

    // The report of a task skipped as too long; nothing when it is not.
    static std::optional<TaskReport> too_long(const MediaInfo &info, const TaskPlan &plan)
    {
        if (!info.duration || !std::isfinite(*info.duration))
            return std::nullopt;
        const qint64 seconds = static_cast<qint64>(std::trunc(*info.duration));
        if (seconds <= plan.max_duration_minutes * 60)
            return std::nullopt;
        return TaskReport::too_long(u"视频时长 %1 分钟，超过限制 %2 分钟，已跳过。"_s.arg(
            QString::asprintf("%.1f", static_cast<double>(seconds) / 60.0),
            QString::number(plan.max_duration_minutes)));
    }

    // The report of a task whose video the output folder holds from an earlier download,
    // its file unchanged; nothing when it does not.
    static std::optional<TaskReport> downloaded_before(
        const MediaInfo &info, const TaskPlan &plan, const QString &title)
    {
        const std::optional<QString> file
            = DownloadRecord(plan.output_dir).find_kept_file(info.extractor, info.id);
        if (!file)
            return std::nullopt;
        TaskReport report = TaskReport::named(title, *file, info.duration);
        report.merge(TaskReport::done());
        report.error = DOWNLOADED_BEFORE;
        return report;
    }

    // The finish with what the file is: as the engine said, else as ffprobe reads the file.
    TaskReport finished_report(const Downloaded &done) const
    {
        TaskReport report = TaskReport::done();
        const MediaFacts facts = finished_file_facts(done.info.format, done.file, ffprobe_, stop_);
        if (!facts.empty())
            report.media = facts;
        return report;
    }

    // Notes the finished file in the output folder's record, under the video the engine named
    // (or the probe did).
    void record_download(const DownloadJob &job, const TaskPlan &plan, const Downloaded &done,
        const std::optional<MediaInfo> &probed)
    {
        const MediaInfo &named = done.info.id.isEmpty() && probed ? *probed : done.info;
        if (done.file.isEmpty() || named.id.isEmpty())
            return;
        QString error;
        if (!DownloadRecord(plan.output_dir).add(named.extractor, named.id, done.file, &error))
            reporter(*s_, job).log(u"任务#%1：无法记入下载记录：%2"_s.arg(job.task_id).arg(error));
    }

    // The engine downloads into the work folder; what it finished moves into the output folder
    // under free names, the file it named first (that one is the task's file).
    Downloaded download(const DownloadJob &job, const TaskPlan &plan, const WorkFolder &work,
        const QString &probe_title)
    {
        QString title;
        QString final_name;
        MediaInfo info;
        {
            info = engine_->download(job.url, plan.options, progress_hook(job));
            title = info.title.trimmed();
            try {
                final_name = engine_->final_filename(info).trimmed();
            } catch (...) {
                final_name.clear();
            }
        }
        if (stop_.stop_requested())
            throw DownloadCancelled();
        if (title.isEmpty())
            title = probe_title;
        if (title.isEmpty())
            title = job.title;
        title = title.trimmed();

        if (!final_name.isEmpty() && !work.contains(final_name))
            throw TaskError(
                FailureKind::Other, u"下载的文件不在本任务的临时文件夹中：%1"_s.arg(final_name));
        QStringList finished = work.finished_files();
        const QString stem = chosen_stem(job);
        QString moved;
        if (!final_name.isEmpty()) {
            finished.removeAll(QFileInfo(final_name).absoluteFilePath());
            moved = move_into_output(final_name, plan.destination, info.size, stem);
        } else if (!finished.isEmpty()) {
            moved = move_into_output(finished.takeFirst(), plan.destination, info.size, stem);
        }
        // The other items of a playlist. Without playlists, what else is left there are pieces
        // of earlier attempts, which go with the folder.
        if (!plan.options.no_playlist)
            for (const QString &file : finished)
                move_into_output(file, plan.destination, std::nullopt);

        const TaskReporter rep = reporter(*s_, job);
        if (!moved.isEmpty()) {
            rep.update(
                TaskReport::named(title.isEmpty() ? QFileInfo(moved).completeBaseName() : title,
                    moved, info.duration));
        } else if (!title.isEmpty()) {
            rep.update(TaskReport::named(title, std::nullopt, info.duration));
        }
        return { moved, std::move(info) };
    }

    // The file it downloaded.
    QString baidu_fallback(const DownloadJob &job, const TaskPlan &plan)
    {
        const TaskReporter rep = reporter(*s_, job);
        const QString prefix = u"任务#%1："_s.arg(job.task_id);
        rep.log(prefix + s_->display_name + u" 不支持百家号链接，改为尝试解析页面中的真实 mp4……"_s);

        const HttpAccess access = plan.network->http();
        const BaiduMedia media = fetch_baidu_direct_media(job.url, stop_, 20, access);
        if (!media.media_url || media.media_url->trimmed().isEmpty())
            throw TaskError(FailureKind::Other, NO_BAIDU_MEDIA);
        const QString page_title = media.title.trimmed();
        if (!page_title.isEmpty())
            rep.update(TaskReport::named(page_title));

        QString stem = job.naming.name.trimmed();
        if (stem.isEmpty())
            stem = page_title;
        if (stem.isEmpty())
            stem = job.title.trimmed();
        if (stem.isEmpty())
            stem = extract_baidu_nid(job.url);
        if (stem.isEmpty())
            stem = u"baidu_"_s + QString::number(job.task_id);
        stem += duplicate_suffix(job.duplicate_index);

        const QString file = direct_download_file(*media.media_url, plan.destination, stem, rep,
            stop_, plan.options.ratelimit, job.url, job.filename, access);

        rep.log(prefix + u"已从百家号页面解析出真实 mp4 并完成直链下载。"_s);
        return file;
    }

    std::shared_ptr<Shared> s_;
    std::stop_token stop_;
    QString ffmpeg_;
    QString ffprobe_; // empty: none, the facts then come from the engine alone
    std::unique_ptr<MediaEngine> engine_;
};

void worker_main(std::shared_ptr<Shared> shared, std::stop_token stop, QString name)
{
    set_current_thread_name(name);
    try {
        Worker(shared, std::move(stop))._worker_loop();
    } catch (const std::exception &e) {
        // A worker never takes the program down; its run simply has one worker less.
        shared->ui_queue->put(
            UiMessage::log(u"%1 意外结束：%2"_s.arg(name, QString::fromUtf8(e.what()))));
    } catch (...) {
        shared->ui_queue->put(UiMessage::log(u"%1 意外结束：未知错误"_s.arg(name)));
    }
    --shared->live_workers;
}

} // namespace

DownloadJob DownloadJob::of(const DownloadTask &task)
{
    return { task.task_id, task.list_generation, task.url, task.title(), task.progress(),
        task.filename(), task.duplicate_index, task.naming };
}

struct DownloadEngine::WorkerThread
{
    std::shared_ptr<std::atomic_bool> ended = std::make_shared<std::atomic_bool>(false);
    std::jthread thread;
};

DownloadEngine::DownloadEngine(
    std::shared_ptr<UiQueue> ui_queue, MediaEngineFactory factory, SteadyClock clock)
    : shared_(std::make_shared<Shared>(std::move(clock)))
{
    shared_->ui_queue = std::move(ui_queue);
    shared_->factory = std::move(factory);
    if (shared_->factory) {
        if (const std::unique_ptr<MediaEngine> engine = shared_->factory()) {
            shared_->display_name = engine->display_name();
            shared_->install_command = engine->install_command();
        }
    }
}

// A stopped worker ends within about a second: the engine ends its child on the stop flag.
DownloadEngine::~DownloadEngine()
{
    stop();
    threads_.clear();
}

void DownloadEngine::join_ended_workers()
{
    std::erase_if(threads_, [](const WorkerThread &w) { return w.ended->load(); });
}

void DownloadEngine::start(int worker_count)
{
    std::lock_guard lock(shared_->run_mutex);
    if (shared_->running && !shared_->stop_event.stop_requested())
        return;
    join_ended_workers();
    {
        std::lock_guard snapshot_lock(shared_->snapshot_mutex);
        shared_->scheduler.set_rules(SiteRules::of(shared_->config_snapshot));
    }
    shared_->running = true;
    shared_->stop_event = std::stop_source();
    shared_->workers.clear();
    const int count = worker_count > 0 ? worker_count : 1;
    for (int n = 1; n <= count; ++n) {
        const QString name = u"worker-%1"_s.arg(n);
        ++shared_->live_workers;
        WorkerThread worker;
        try {
            worker.thread = std::jthread([shared = shared_, stop = shared_->stop_event.get_token(),
                                             name, ended = worker.ended] {
                worker_main(shared, stop, name);
                *ended = true;
            });
        } catch (const std::system_error &) {
            --shared_->live_workers;
            break;
        }
        threads_.push_back(std::move(worker));
        shared_->workers << name;
    }
}

std::vector<DownloadJob> DownloadEngine::stop()
{
    {
        std::lock_guard lock(shared_->run_mutex);
        shared_->stop_event.request_stop();
        shared_->running = false;
    }
    std::vector<DownloadJob> dropped = shared_->scheduler.stop();
    std::lock_guard lock(shared_->held_mutex);
    for (auto &[key, parked] : shared_->parked)
        dropped.push_back(std::move(parked.second));
    shared_->parked.clear();
    return dropped;
}

void DownloadEngine::enqueue(const DownloadTask &task)
{
    DownloadJob job = DownloadJob::of(task);
    QString site = site_of(job.url);
    std::lock_guard lock(shared_->held_mutex);
    if (shared_->held.contains(job.key())) {
        const auto key = job.key();
        shared_->parked.insert_or_assign(key, std::pair(std::move(site), std::move(job)));
        return;
    }
    shared_->scheduler.enqueue(std::move(site), std::move(job));
}

void DownloadEngine::set_config_snapshot(const RunConfig &snap)
{
    std::lock_guard lock(shared_->snapshot_mutex);
    shared_->config_snapshot = snap;
}

bool DownloadEngine::running() const
{
    return shared_->running;
}

bool DownloadEngine::media_engine_available() const
{
    try {
        const std::unique_ptr<MediaEngine> engine = shared_->factory ? shared_->factory() : nullptr;
        if (!engine)
            return false;
        engine->load();
        return true;
    } catch (...) {
        return false;
    }
}

QString DownloadEngine::media_engine_display_name() const
{
    return shared_->display_name;
}

QString DownloadEngine::media_engine_install_command() const
{
    return shared_->install_command;
}

QStringList DownloadEngine::workers() const
{
    std::lock_guard lock(shared_->run_mutex);
    return shared_->workers;
}

int DownloadEngine::live_workers() const
{
    return shared_->live_workers;
}

int DownloadEngine::queued_tasks() const
{
    const qsizetype queued = site_status().queued;
    std::lock_guard lock(shared_->held_mutex);
    return int(queued + qsizetype(shared_->parked.size()));
}

SiteQueueStatus DownloadEngine::site_status() const
{
    return shared_->scheduler.status();
}

void DownloadEngine::notify_time_changed()
{
    shared_->scheduler.notify_time_changed();
}

} // namespace zorvell

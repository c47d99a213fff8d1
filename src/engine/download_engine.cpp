#include "engine/download_engine.h"

#include "engine/baidu_direct.h"
#include "engine/executables.h"
#include "engine/file_names.h"
#include "engine/network_options.h"
#include "engine/sites.h"
#include "tasks/app_constants.h"
#include "tasks/download_record.h"
#include "tasks/speed_text.h"
#include "tasks/state_store.h"
#include "tasks/text_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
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
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr auto TASK_WAIT = std::chrono::milliseconds(200);
constexpr qsizetype ERROR_TEXT_MAX = 500;
constexpr qsizetype FALLBACK_DETAIL_MAX = 300;

const QString NO_FFMPEG_FOR_MP3 = u"未找到 FFmpeg，无法转 MP3。请把 ffmpeg 放到工具同级的 "
                                  u"ffmpeg\\bin\\ffmpeg.exe 或加入系统 PATH。"_s;
const QString UNSUPPORTED_MARK = u"Unsupported URL"_s;
const QString NO_BAIDU_MEDIA = u"未能从百家号页面中解析到真实 mp4 地址"_s;
const QString BAIDU_FALLBACK_FAILED = u"百家号页面已尝试直链解析，但仍失败："_s;

QString format_for_quality(const QString &quality)
{
    if (quality == u"8k"_s)
        return u"bestvideo[height<=4320]+bestaudio/best[height<=4320]/best"_s;
    if (quality == u"4k"_s)
        return u"bestvideo[height<=2160]+bestaudio/best[height<=2160]/best"_s;
    if (quality == u"1080p"_s)
        return u"bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"_s;
    if (quality == u"720p"_s)
        return u"bestvideo[height<=720]+bestaudio/best[height<=720]/best"_s;
    return u"bestvideo+bestaudio/best"_s;
}

// A failure before the download begins; its text is shown as the task's error.
class PreparationError : public std::runtime_error
{
public:
    explicit PreparationError(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
};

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

QString duplicate_suffix(qint64 duplicate_index)
{
    return duplicate_index > 1 ? u"_"_s + QString::number(duplicate_index) : QString();
}

// The stem a task's chosen name gives its file, with the suffix a title would get; empty
// without a name (the engine's title names the file).
QString chosen_stem(const DownloadJob &job)
{
    const QString name = job.naming.name.trimmed();
    return name.isEmpty() ? QString() : name + duplicate_suffix(job.duplicate_index);
}

// The names of engine files that are still being written; such a file is never a result.
bool is_unfinished_file(const QString &name)
{
    return name.endsWith(u".part"_s) || name.contains(u".part-Frag"_s) || name.endsWith(u".ytdl"_s)
        || name.endsWith(u".temp"_s);
}

// A hidden folder is left out of file managers and folder listings; on Windows the leading
// dot alone does not hide it.
void make_hidden(const QString &folder)
{
#ifdef Q_OS_WIN
    const auto native = reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(folder).utf16());
    SetFileAttributesW(native, GetFileAttributesW(native) | FILE_ATTRIBUTE_HIDDEN);
#else
    Q_UNUSED(folder);
#endif
}

void set_current_thread_name(const QString &name)
{
#ifdef Q_OS_LINUX
    pthread_setname_np(pthread_self(), name.toUtf8().left(15).constData());
#endif
    QThread::currentThread()->setObjectName(name);
}

} // namespace

QString find_ffmpeg_exe(const QString &program_dir, const QStringList &search_path)
{
    // A packaged build with a resource folder of its own would be searched first; this
    // program ships as a plain folder, so that folder is the program's own.
    return find_bundled_or_on_path(program_dir,
        { FFMPEG_BIN_DIR + u"/ffmpeg"_s, u"ffmpeg/ffmpeg"_s }, u"ffmpeg"_s, search_path);
}

QString find_ffmpeg_exe()
{
    return find_ffmpeg_exe(app_dir());
}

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
    // The stop flag of the current run; start replaces it, so a stopped run stays stopped.
    StopFlag stop_event = make_stop_flag();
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

// The hidden folder a task's engine downloads into, inside the output folder. Its name comes
// from the link and the duplicate index, so a stopped task finds its partial files again on
// the next run; the engine's own names there can never meet another task's files.
class WorkFolder
{
public:
    WorkFolder(const QString &output_dir, const DownloadJob &job)
    {
        const QByteArray key = job.url.toUtf8() + '\n' + QByteArray::number(job.duplicate_index);
        const QString base
            = QDir(output_dir)
                  .filePath(u".zorvell-"_s
                      + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1)
                                                .toHex()
                                                .left(16)));
        // The same link and index held by another running task (a removed task still running,
        // say) gets a folder of its own.
        path_ = base;
        for (int n = 1; !reserve_path(path_); ++n)
            path_ = base + u'-' + QString::number(n);
        if (!QDir().mkpath(path_)) {
            release_reserved_path(path_);
            throw PreparationError(u"无法创建下载用的临时文件夹：%1"_s.arg(path_));
        }
        make_hidden(path_);
    }
    ~WorkFolder() { release_reserved_path(path_); }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    const QString &path() const { return path_; }
    bool contains(const QString &file) const
    {
        return !file.isEmpty() && QFileInfo(file).absolutePath() == QDir(path_).absolutePath();
    }
    // Finished files the engine left here, oldest first.
    QStringList finished_files() const
    {
        QFileInfoList entries = QDir(path_).entryInfoList(QDir::Files | QDir::Hidden, QDir::Time);
        std::reverse(entries.begin(), entries.end());
        QStringList files;
        for (const QFileInfo &entry : entries)
            if (!is_unfinished_file(entry.fileName()))
                files << entry.absoluteFilePath();
        return files;
    }
    // Everything in the folder is this task's own.
    void remove() const { QDir(path_).removeRecursively(); }

private:
    QString path_;
};

// Moves a finished file into the output folder under its cleaned name (the first free one)
// and returns where it went; a chosen stem replaces the file's own. Throws when it cannot, or
// when the file is not what the engine reported.
QString move_into_output(const QString &file, const QString &output_dir,
    std::optional<qint64> reported_size, const QString &chosen_stem = {})
{
    const QFileInfo info(file);
    if (!info.isFile())
        throw std::runtime_error(u"下载结束，但找不到下载的文件：%1"_s.arg(file).toStdString());
    const qint64 size = info.size();
    if (reported_size && *reported_size != size)
        throw std::runtime_error(u"下载的文件大小不对：%1 有 %2 字节，应为 %3 字节"_s.arg(file)
                                     .arg(size)
                                     .arg(*reported_size)
                                     .toStdString());
    QString stem, ext;
    split_name(info.fileName(), stem, ext);
    if (!chosen_stem.isEmpty())
        stem = chosen_stem;
    const QString moved = move_to_free_name(file, output_dir, sanitize_filename(stem), ext);
    if (QFileInfo(moved).size() != size)
        throw std::runtime_error(u"移动后的文件大小不对：%1"_s.arg(moved).toStdString());
    return moved;
}

// How a task ended: its last report, and the wait a rate limit asked for. The report is posted
// once the site's queue knows the end, which may turn it into a wait for the site.
struct TaskEnd
{
    TaskReport report;
    std::optional<std::chrono::seconds> retry_after {};

    static TaskEnd failed(
        const QString &text, std::optional<std::chrono::seconds> retry_after = std::nullopt)
    {
        return { TaskReport::failed(left_code_points(text, ERROR_TEXT_MAX)), retry_after };
    }

    SiteOutcome site_outcome() const
    {
        if (report.status == TaskStatus::Done)
            return SiteOutcome::succeeded();
        if (report.status == TaskStatus::Failed && is_site_limit(report.failure))
            return SiteOutcome::limited(site_answer(), retry_after);
        return SiteOutcome::failed();
    }

    // What the site answered, for the log line of its pause: "HTTP 429", "人机验证" or "限流".
    QString site_answer() const
    {
        static const QRegularExpression status(
            u"(?:HTTP Error |returned error: |server \\()(4\\d\\d)\\b"_s);
        const QRegularExpressionMatch match = status.match(report.error.value_or(QString()));
        if (match.hasMatch())
            return u"HTTP "_s + match.captured(1);
        return report.failure == FailureKind::BotCheck ? u"人机验证"_s : u"限流"_s;
    }

    // The report the row gets once the site's queue has taken the end into account.
    TaskReport final_report(AfterFinish after) const
    {
        switch (after) {
        case AfterFinish::Ended:
            break;
        case AfterFinish::Requeued:
            return TaskReport::waiting_for_site();
        case AfterFinish::GaveUp:
            return TaskReport::failed(left_code_points(
                limited_for_good_error(report.error.value_or(QString())), ERROR_TEXT_MAX));
        case AfterFinish::Stopped:
            return TaskReport::cancelled();
        }
        return report;
    }
};

class Worker
{
public:
    Worker(std::shared_ptr<Shared> shared, StopFlag stop)
        : s_(std::move(shared))
        , stop_(std::move(stop))
    { }

    void _worker_loop()
    {
        if (!load_engine()) {
            s_->ui_queue->put(UiMessage::engine_missing());
            std::lock_guard lock(s_->run_mutex);
            if (s_->stop_event == stop_) // a later run is not this worker's to end
                s_->running = false;
            return;
        }
        ffmpeg_ = find_ffmpeg_exe();
        while (!stop_->load()) {
            std::optional<SiteScheduler<DownloadJob>::Taken> taken
                = s_->scheduler.take(TASK_WAIT, stop_.get());
            post_site_events();
            if (!taken)
                continue;
            hold(taken->payload());
            TaskEnd end
                = stop_->load() ? TaskEnd { TaskReport::cancelled() } : run_task(taken->payload());
            finish(std::move(*taken), end);
        }
    }

private:
    bool load_engine()
    {
        try {
            // Kept for the worker's lifetime: a resident engine keeps its process between tasks.
            engine_ = s_->factory();
            return engine_ && engine_->load();
        } catch (...) {
            return false;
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

    // Throws PreparationError.
    TaskPlan plan_task(const DownloadJob &job)
    {
        const RunConfig config = snapshot_copy();
        TaskPlan plan;

        plan.output_dir = config.output_dir;
        if (plan.output_dir.isEmpty())
            plan.output_dir = default_output_dir();
        plan.output_dir = QDir(plan.output_dir).absolutePath();
        if (!QDir().mkpath(plan.output_dir) || !QFileInfo(plan.output_dir).isDir())
            throw PreparationError(u"无法创建输出文件夹：%1"_s.arg(plan.output_dir));

        plan.destination = plan.output_dir;
        if (const QString sub = safe_subfolder(job.naming.folder); !sub.isEmpty()) {
            plan.destination = QDir(plan.output_dir).filePath(sub);
            if (!QDir().mkpath(plan.destination) || !QFileInfo(plan.destination).isDir())
                throw PreparationError(u"无法创建输出文件夹：%1"_s.arg(plan.destination));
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
            if (stop_->load())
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
                    return { TaskReport::failed(NO_FFMPEG_FOR_MP3) };
                plan.options.format = u"bestaudio/best"_s;
                plan.options.extract_mp3 = true;
            }
            work.emplace(plan.output_dir, job);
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
        } catch (const std::exception &e) {
            if (work)
                work->remove();
            return TaskEnd::failed(QString::fromUtf8(e.what()));
        } catch (...) {
            if (work)
                work->remove();
            return TaskEnd::failed(u"下载前出现未知错误"_s);
        }

        QString text;
        bool cancelled = false;
        try {
            const Downloaded downloaded = download(job, plan, *work, probe_title);
            work->remove();
            if (plan.skip_downloaded)
                record_download(job, plan, downloaded, probed);
            return { TaskReport::done() };
        } catch (const DownloadCancelled &) {
            cancelled = true;
        } catch (const std::exception &e) {
            text = QString::fromUtf8(e.what());
        } catch (...) {
            text = u"下载时出现未知错误"_s;
        }
        // A stop ends the download however the engine reports it; the partial files stay in
        // the work folder for the next run to continue.
        if (cancelled || stop_->load())
            return { TaskReport::cancelled() };
        work->remove();

        std::optional<std::chrono::seconds> retry_after;
        if (text.contains(UNSUPPORTED_MARK) && is_baidu_video_url(job.url)) {
            try {
                baidu_fallback(job, plan);
                return { TaskReport::done() };
            } catch (const DownloadCancelled &) {
                return { TaskReport::cancelled() };
            } catch (const TaskError &e) {
                if (is_site_limit(e.kind()))
                    retry_after = e.retry_after();
                text = BAIDU_FALLBACK_FAILED + left_code_points(e.text(), FALLBACK_DETAIL_MAX);
            } catch (const std::exception &e) {
                text = BAIDU_FALLBACK_FAILED
                    + left_code_points(QString::fromUtf8(e.what()), FALLBACK_DETAIL_MAX);
            } catch (...) {
                text = BAIDU_FALLBACK_FAILED;
            }
            if (stop_->load())
                return { TaskReport::cancelled() };
        } else if (text.contains(UNSUPPORTED_MARK)) {
            text = u"该链接类型暂不被 "_s + s_->display_name
                + u" 支持（常见：非视频页/站点未适配）。头条文章链接已优先尝试自动转成 video。"_s;
        }
        return TaskEnd::failed(plan.network->failure_text(text), retry_after);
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
        if (!info)
            return std::nullopt;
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
        if (stop_->load())
            throw DownloadCancelled();
        if (title.isEmpty())
            title = probe_title;
        if (title.isEmpty())
            title = job.title;
        title = title.trimmed();

        if (!final_name.isEmpty() && !work.contains(final_name))
            throw std::runtime_error(
                u"下载的文件不在本任务的临时文件夹中：%1"_s.arg(final_name).toStdString());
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

    void baidu_fallback(const DownloadJob &job, const TaskPlan &plan)
    {
        const TaskReporter rep = reporter(*s_, job);
        const QString prefix = u"任务#%1："_s.arg(job.task_id);
        rep.log(prefix + s_->display_name + u" 不支持百家号链接，改为尝试解析页面中的真实 mp4……"_s);

        // The HTTP client takes a stop token: this one follows the run's stop flag.
        std::stop_source stop_source;
        const std::jthread follow_stop([this, &stop_source](std::stop_token done) {
            while (!done.stop_requested() && !stop_->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stop_->load())
                stop_source.request_stop();
        });
        const std::stop_token stop = stop_source.get_token();

        const HttpAccess access = plan.network->http();
        const BaiduMedia media = fetch_baidu_direct_media(job.url, stop, 20, access);
        if (!media.media_url || media.media_url->trimmed().isEmpty())
            throw std::runtime_error(NO_BAIDU_MEDIA.toStdString());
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

        direct_download_file(*media.media_url, plan.destination, stem, rep, stop,
            plan.options.ratelimit, job.url, job.filename, access);

        rep.log(prefix + u"已从百家号页面解析出真实 mp4 并完成直链下载。"_s);
    }

    std::shared_ptr<Shared> s_;
    StopFlag stop_;
    QString ffmpeg_;
    std::unique_ptr<MediaEngine> engine_;
};

void worker_main(std::shared_ptr<Shared> shared, StopFlag stop, QString name)
{
    set_current_thread_name(name);
    try {
        Worker(shared, std::move(stop))._worker_loop();
    } catch (...) {
        // A worker never takes the program down; its run simply has one worker less.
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
    if (shared_->running && !shared_->stop_event->load())
        return;
    join_ended_workers();
    {
        std::lock_guard snapshot_lock(shared_->snapshot_mutex);
        shared_->scheduler.set_rules(SiteRules::of(shared_->config_snapshot));
    }
    shared_->running = true;
    shared_->stop_event = make_stop_flag();
    shared_->workers.clear();
    const int count = worker_count > 0 ? worker_count : 1;
    for (int n = 1; n <= count; ++n) {
        const QString name = u"worker-%1"_s.arg(n);
        ++shared_->live_workers;
        WorkerThread worker;
        try {
            worker.thread = std::jthread(
                [shared = shared_, stop = shared_->stop_event, name, ended = worker.ended] {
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
        shared_->stop_event->store(true);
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
        return engine && engine->load();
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

#include "engine/resident_engine.h"

#include "engine/child_process.h"
#include "engine/http_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>

#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr int STARTUP_TIMEOUT_MS = 60000;
// How long a stopped job may take to answer before its process group is killed (the driver
// answers at once unless yt-dlp holds on to the stop).
constexpr int STOP_GRACE_MS = 1500;
constexpr int EXIT_GRACE_MS = 2000;
constexpr qsizetype STDERR_TAIL_MAX = 4000;

QString driver_source()
{
    QFile file(u":/engine/ytdlp_driver.py"_s);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Resident or one-shot, decided once per yt-dlp program (the first start of the driver).
enum class Mode { Undecided, Resident, OneShot };
std::mutex modes_mutex;
QMap<QString, Mode> modes;

Mode decided_mode(const QString &program)
{
    std::lock_guard lock(modes_mutex);
    return modes.value(program, Mode::Undecided);
}

// Records the first decision for program; true when this call made it (and so logs it).
bool decide_mode(const QString &program, Mode mode)
{
    std::lock_guard lock(modes_mutex);
    if (modes.value(program, Mode::Undecided) != Mode::Undecided)
        return false;
    modes.insert(program, mode);
    return true;
}

std::optional<qint64> process_resident_bytes(qint64 pid)
{
#ifdef Q_OS_LINUX
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            bool ok = false;
            const qint64 kb = line.mid(6).trimmed().split(' ').value(0).toLongLong(&ok);
            if (ok)
                return kb * 1024;
        }
    }
    return std::nullopt;
#else
    // Other systems would ask their own process API; without a figure nothing is restarted.
    Q_UNUSED(pid);
    return std::nullopt;
#endif
}

QString last_line(const QString &text)
{
    const QStringList lines = text.trimmed().split(u'\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

} // namespace

// The driver's failure answer: yt-dlp's text, classified once, with the HTTP status and the
// Retry-After wait of the answer behind it when the driver could see them.
TaskError driver_failure(const QJsonObject &done)
{
    std::optional<std::chrono::seconds> retry_after;
    if (const QString value = done.value(u"retry_after"_s).toString(); !value.isEmpty())
        retry_after = retry_after_wait(value.toUtf8());
    return engine_failure(
        done.value(u"error"_s).toString(), retry_after, done.value(u"http_status"_s).toInt());
}

// One running driver: a Python process under a ChildProcess guard, so that it and everything
// it started end with this object.
class DriverProcess
{
public:
    // Nullptr with *error set when the driver does not become ready.
    static std::unique_ptr<DriverProcess> start(
        const QStringList &python, const QString &program, QString *error)
    {
        const QString source = driver_source();
        if (source.isEmpty()) {
            *error = u"缺少内置的驱动脚本"_s;
            return nullptr;
        }
        auto driver = std::unique_ptr<DriverProcess>(new DriverProcess(
            python.first(), python.mid(1) + QStringList { u"-c"_s, source, program }));
        driver->child_.process().setProcessEnvironment(YtDlpEngine::child_environment());
        if (!driver->child_.start(error, QIODevice::ReadWrite))
            return nullptr;

        QJsonObject ready;
        QElapsedTimer clock;
        clock.start();
        while (!driver->next_message(ready)) {
            if (!driver->alive() || clock.elapsed() > STARTUP_TIMEOUT_MS) {
                *error = last_line(driver->stderr_tail_);
                if (error->isEmpty())
                    *error = u"Python 进程没有应答"_s;
                return nullptr;
            }
            driver->wait_for_output();
        }
        if (!ready.value(u"ready"_s).toBool()) {
            *error = ready.value(u"error"_s).toString();
            return nullptr;
        }
        return driver;
    }

    ~DriverProcess()
    {
        if (child_.running()) {
            child_.process().closeWriteChannel(); // end of requests: the driver leaves by itself
            child_.process().waitForFinished(EXIT_GRACE_MS);
        }
        kill();
    }

    bool alive() const { return !killed_ && child_.running(); }

    std::optional<qint64> resident_bytes() const
    {
        return process_resident_bytes(child_.process().processId());
    }

    // Sends one job and reads its answers until "done", which it returns. "out" lines go to
    // on_out. A stop, or an exception from on_out, asks the driver to stop the job and
    // surfaces as DownloadCancelled or as the exception (a TaskError with its text when it is
    // no engine failure); a driver that does not answer the stop in time is killed.
    QJsonObject run(QJsonObject request, const std::function<void(const QByteArray &)> &on_out,
        const std::stop_token &stop)
    {
        const qint64 job = ++jobs_sent_;
        request.insert(u"job"_s, job);
        send(request);
        std::exception_ptr stopped_by;
        QElapsedTimer stop_clock;
        const auto ask_to_stop = [&](std::exception_ptr cause) {
            stopped_by = std::move(cause);
            send(QJsonObject { { u"op"_s, u"stop"_s }, { u"job"_s, job } });
            stop_clock.start();
        };
        for (;;) {
            QJsonObject message;
            while (next_message(message)) {
                if (message.contains(u"done"_s)) {
                    if (stopped_by)
                        rethrow_as_engine_failure(stopped_by);
                    return message;
                }
                if (stopped_by || !on_out || !message.contains(u"out"_s))
                    continue;
                try {
                    on_out(message.value(u"out"_s).toString().toUtf8());
                } catch (...) {
                    ask_to_stop(std::current_exception());
                }
            }
            if (!stopped_by && stop.stop_requested())
                ask_to_stop(std::make_exception_ptr(DownloadCancelled()));
            if (stopped_by && (stop_clock.elapsed() > STOP_GRACE_MS || !alive())) {
                kill();
                rethrow_as_engine_failure(stopped_by);
            }
            if (!alive())
                throw TaskError(FailureKind::Other, death_text());
            wait_for_output();
        }
    }

    // Ends the whole group at once.
    void kill()
    {
        child_.end(0);
        killed_ = true;
    }

private:
    DriverProcess(const QString &python, const QStringList &arguments)
        : child_(python, arguments)
    { }

    void send(const QJsonObject &request)
    {
        QProcess &p = child_.process();
        p.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        p.waitForBytesWritten(-1);
    }

    void wait_for_output()
    {
        child_.wait_for_output(50);
        stderr_tail_ += QString::fromUtf8(child_.process().readAllStandardError());
        if (stderr_tail_.size() > STDERR_TAIL_MAX)
            stderr_tail_ = stderr_tail_.right(STDERR_TAIL_MAX);
    }

    // The next complete protocol line that holds an object; false when none is buffered.
    bool next_message(QJsonObject &message)
    {
        while (!lines_.isEmpty() || !(lines_ = child_.take_lines()).isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(lines_.takeFirst());
            if (doc.isObject()) {
                message = doc.object();
                return true;
            }
        }
        return false;
    }

    QString death_text() const
    {
        QString detail = last_line(stderr_tail_);
        const QProcess &p = child_.process();
        if (detail.isEmpty())
            detail = p.exitStatus() == QProcess::CrashExit ? u"异常终止"_s
                                                           : u"退出码 %1"_s.arg(p.exitCode());
        return u"yt-dlp 进程意外退出：%1"_s.arg(detail);
    }

    ChildProcess child_;
    bool killed_ = false;
    qint64 jobs_sent_ = 0; // numbers the jobs, so that a stop names the job it ends
    QList<QByteArray> lines_; // protocol lines taken in and not yet read
    QString stderr_tail_;
};

ResidentEngine::ResidentEngine(QString program, EngineLog log, qint64 memory_limit)
    : one_shot_(std::move(program))
    , log_(std::move(log))
    , memory_limit_(memory_limit)
{ }

ResidentEngine::~ResidentEngine() = default;

QString ResidentEngine::display_name() const
{
    return one_shot_.display_name();
}

QString ResidentEngine::install_command() const
{
    return one_shot_.install_command();
}

void ResidentEngine::load()
{
    one_shot_.load();
}

QString ResidentEngine::final_filename(const MediaInfo &info)
{
    return info.filepath;
}

QStringList ResidentEngine::python_command(const QString &program)
{
    QFile file(program);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray first = file.readLine(512).trimmed();
    if (!first.startsWith("#!"))
        return {};
    const QStringList words
        = QString::fromUtf8(first.mid(2)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // "#!/usr/bin/python3" or "#!/usr/bin/env python3"
    const bool python = std::any_of(words.begin(), words.end(),
        [](const QString &word) { return QFileInfo(word).fileName().startsWith(u"python"_s); });
    return python ? words : QStringList {};
}

bool ResidentEngine::ensure_driver()
{
    if (driver_ && driver_->alive())
        return true;
    driver_.reset();
    const QString program = one_shot_.program();
    if (program.isEmpty() || decided_mode(program) == Mode::OneShot)
        return false;

    QString error;
    const QStringList python = python_command(program);
    if (python.isEmpty())
        error = u"不是 Python 脚本"_s;
    else
        driver_ = DriverProcess::start(python, program, &error);

    const Mode mode = driver_ ? Mode::Resident : Mode::OneShot;
    if (decide_mode(program, mode) && log_) {
        log_(mode == Mode::Resident
                ? u"媒体引擎：每个下载线程保持一个 yt-dlp 进程。"_s
                : u"媒体引擎：每个任务启动一次 yt-dlp（无法常驻：%1）。"_s.arg(error));
    }
    return driver_ != nullptr;
}

void ResidentEngine::check_driver_after_job()
{
    if (!driver_)
        return;
    if (!driver_->alive()) {
        driver_.reset();
        return;
    }
    const std::optional<qint64> bytes = driver_->resident_bytes();
    if (bytes && *bytes > memory_limit_)
        driver_.reset();
}

MediaInfo ResidentEngine::probe(const QString &url, const MediaOptions &options)
{
    if (options.stop.stop_requested())
        throw DownloadCancelled();
    if (!ensure_driver())
        return one_shot_.probe(url, options);
    // The download's own arguments, so that the download can reuse this extraction.
    MediaOptions download_options = options;
    download_options.skip_download = false;
    const QJsonObject request { { u"op"_s, u"probe"_s },
        { u"argv"_s,
            QJsonArray::fromStringList(YtDlpEngine::download_arguments(url, download_options)) } };
    return run_job(request, {}, options.stop, [](const QJsonObject &done, MediaInfo &info) {
        info = YtDlpEngine::media_info(done.value(u"info"_s).toObject());
    });
}

MediaInfo ResidentEngine::download(
    const QString &url, const MediaOptions &options, const ProgressCallback &progress)
{
    if (options.stop.stop_requested())
        throw DownloadCancelled(); // a stop during the probe: no download, no fresh driver
    if (!ensure_driver())
        return one_shot_.download(url, options, progress);
    const QJsonObject request { { u"op"_s, u"download"_s },
        { u"argv"_s, QJsonArray::fromStringList(YtDlpEngine::download_arguments(url, options)) } };
    return run_job(request, progress, options.stop, {});
}

MediaInfo ResidentEngine::run_job(const QJsonObject &request, const ProgressCallback &progress,
    const std::stop_token &stop,
    const std::function<void(const QJsonObject &, MediaInfo &)> &done_info)
{
    MediaInfo result;
    QJsonObject done;
    try {
        done = driver_->run(
            request,
            [&](const QByteArray &line) { YtDlpEngine::read_output_line(line, progress, result); },
            stop);
    } catch (...) {
        check_driver_after_job();
        throw;
    }
    check_driver_after_job();
    if (!done.value(u"done"_s).toBool())
        throw driver_failure(done);
    if (done_info)
        done_info(done, result);
    return result;
}

MediaEngineFactory resident_engine_factory(EngineLog log)
{
    return [log] { return std::make_unique<ResidentEngine>(QString(), log); };
}

} // namespace zorvell

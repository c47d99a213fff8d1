#include "engine/ytdlp_engine.h"

#include "engine/child_process.h"
#include "engine/executables.h"
#include "engine/network_options.h"
#include "tasks/state_store.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>

#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// yt-dlp prints one JSON object per line after these markers: the progress template and the
// final file after merging, conversion and moving. Everything else on stdout is ignored.
constexpr QByteArrayView PROGRESS_MARK = "[zorvell-progress]";
constexpr QByteArrayView FILE_MARK = "[zorvell-file]";
// After the file's line, the parts of a merged download: their codecs and picture size only,
// since a part also holds its address and request headers (cookies among them).
constexpr QByteArrayView PARTS_MARK = "[zorvell-parts]";

// The keys of the finished file's streams, and of each part of a merged download.
constexpr QStringView FORMAT_KEYS[] = { u"height", u"width", u"vcodec", u"acodec", u"ext" };
constexpr QStringView PART_KEYS[] = { u"height", u"width", u"vcodec", u"acodec" };

constexpr int VERSION_TIMEOUT_MS = 30000;

const QString YTDLP_NOT_FOUND = QStringLiteral("找不到 yt-dlp（程序旁和系统 PATH 中都没有）");

// Executables (path, size, time) that have answered --version.
std::mutex answered_mutex;
QSet<QString> answered_version;

struct ChildResult
{
    int exit_code = -1;
    bool crashed = false;
    QByteArray std_out; // only what no line handler took
    QString std_err;

    bool ok() const { return !crashed && exit_code == 0; }
    // yt-dlp's own words of the failure, classified once here.
    TaskError failure() const
    {
        const QString text = std_err.trimmed();
        if (!text.isEmpty())
            return engine_failure(text);
        return TaskError(FailureKind::Other,
            crashed ? u"yt-dlp 异常终止"_s : u"yt-dlp 出错退出（退出码 %1）"_s.arg(exit_code));
    }
};

using LineHandler = std::function<void(const QByteArray &line)>;

// Runs one child under a ChildProcess guard. Complete stdout lines go to on_line when one is
// given; otherwise stdout is collected whole. An exception from on_line ends the whole group
// and surfaces as the engine's failure; the time-out surfaces as a TaskError, a stop (also
// while the child prints nothing) as DownloadCancelled. A stop before the start starts nothing.
ChildResult run_child(const QString &program, const QStringList &arguments,
    const LineHandler &on_line = {}, int timeout_ms = -1, std::stop_token stop = {})
{
    if (stop.stop_requested())
        throw DownloadCancelled();
    ChildProcess child(program, arguments);
    child.process().setProcessEnvironment(YtDlpEngine::child_environment());
    child.process().setStandardInputFile(QProcess::nullDevice());
    QString why;
    if (!child.start(&why))
        throw TaskError(FailureKind::Other, why);

    ChildResult result;
    try {
        switch (child.run(stop, timeout_ms, on_line)) {
        case ChildProcess::Ended::Exited:
            break;
        case ChildProcess::Ended::Stopped:
            throw DownloadCancelled();
        case ChildProcess::Ended::TimedOut:
            throw TaskError(
                FailureKind::Other, u"yt-dlp 在 %1 秒内没有回应"_s.arg(timeout_ms / 1000));
        }
    } catch (...) {
        rethrow_as_engine_failure(std::current_exception());
    }
    const QProcess &process = child.process();
    result.std_err = QString::fromUtf8(child.process().readAllStandardError());
    if (!on_line)
        result.std_out = child.process().readAllStandardOutput();
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    return result;
}

std::optional<QJsonObject> json_after(const QByteArray &line, QByteArrayView mark)
{
    if (!line.startsWith(mark))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(line.mid(mark.size()));
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

QJsonObject only_keys(const QJsonObject &o, auto &keys)
{
    QJsonObject kept;
    for (QStringView key : keys)
        if (const QJsonValue value = o.value(key); !value.isUndefined() && !value.isNull())
            kept.insert(key.toString(), value);
    return kept;
}

// A merged download's parts as media_facts_from_info reads them; empty when there are none.
QJsonArray parts_of(const QJsonValue &requested_formats)
{
    QJsonArray parts;
    for (const QJsonValue &part : requested_formats.toArray())
        if (part.isObject())
            parts.append(only_keys(part.toObject(), PART_KEYS));
    return parts;
}

ProgressReport progress_report(const QJsonObject &o)
{
    ProgressReport report;
    const QString status = o.value(u"status"_s).toString();
    report.state = status == u"downloading"_s ? ProgressReport::State::Downloading
        : status == u"finished"_s             ? ProgressReport::State::Finished
                                              : ProgressReport::State::Other;
    report.percent = o.value(u"_percent_str"_s).toString();
    report.speed = o.value(u"_speed_str"_s).toString();
    report.eta = o.value(u"_eta_str"_s).toString();
    report.filename = o.value(u"filename"_s).toString();
    return report;
}

QStringList common_arguments(const MediaOptions &options)
{
    QStringList args { u"--ignore-config"_s, u"--no-colors"_s, u"-f"_s, options.format };
    if (!options.output_dir.isEmpty())
        args << u"-P"_s << options.output_dir;
    args << u"-o"_s << YtDlpEngine::output_template(options.duplicate_suffix);
    args << u"--windows-filenames"_s;
    args << (options.no_playlist ? u"--no-playlist"_s : u"--yes-playlist"_s);
    args << u"--retries"_s << QString::number(std::max(0, options.retries));
    args << u"--quiet"_s << u"--continue"_s;
    // yt-dlp tells of browser cookies it cannot decrypt only in a warning, which the failure's
    // reason needs; otherwise its warnings would only clutter the failure texts.
    if (options.cookies_from_browser.isEmpty())
        args << u"--no-warnings"_s;
    if (options.ratelimit)
        args << u"--limit-rate"_s << QString::number(*options.ratelimit);
    if (!options.ffmpeg_location.isEmpty())
        args << u"--ffmpeg-location"_s << options.ffmpeg_location;
    if (options.extract_mp3)
        args << u"-x"_s << u"--audio-format"_s << u"mp3"_s << u"--audio-quality"_s << u"192"_s;
    if (!options.proxy.isEmpty())
        args << u"--proxy"_s << options.proxy;
    if (!options.cookies_from_browser.isEmpty())
        args << u"--cookies-from-browser"_s << options.cookies_from_browser;
    if (!options.cookies_file.isEmpty())
        args << u"--cookies"_s << options.cookies_file;
    return args;
}

// Every user of the machine can read a process's command line, so a proxy password reaches a
// yt-dlp of its own in a config file that only its owner can read, kept for the run. args
// changes only when the proxy has a password; nullptr then means no file was needed.
std::unique_ptr<PrivateFile> proxy_password_off_command_line(QStringList &args)
{
    const qsizetype end = args.indexOf(u"--"_s);
    const qsizetype at = args.indexOf(u"--proxy"_s);
    if (at < 0 || (end >= 0 && at > end) || at + 1 >= args.size())
        return nullptr;
    const std::optional<ProxyAddress> proxy = parse_proxy(args[at + 1]);
    if (!proxy || proxy->password.isEmpty())
        return nullptr;
    // Percent-encoded, the address has no quote or backslash for the config's quoting to read.
    QString error;
    std::unique_ptr<PrivateFile> config = PrivateFile::holding(
        u"yt-dlp.conf"_s, "--proxy \"" + proxy->url().toUtf8() + "\"\n", &error);
    if (!config)
        throw TaskError(FailureKind::Other, u"无法写入 yt-dlp 的代理设置："_s + error);
    // --ignore-config still reads the files --config-locations names.
    args.replace(at, u"--config-locations"_s);
    args.replace(at + 1, config->path());
    return config;
}

} // namespace

void rethrow_as_engine_failure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TaskError &) {
        throw;
    } catch (const DownloadCancelled &) {
        throw;
    } catch (const std::exception &e) {
        throw TaskError(FailureKind::Other, QString::fromUtf8(e.what()));
    } catch (...) {
        throw TaskError(FailureKind::Other, u"yt-dlp 因未知错误中断"_s);
    }
}

MediaInfo YtDlpEngine::media_info(const QJsonObject &o)
{
    MediaInfo info;
    info.title = o.value(u"title"_s).toString();
    if (o.value(u"duration"_s).isDouble())
        info.duration = o.value(u"duration"_s).toDouble();
    info.filepath = o.value(u"filepath"_s).toString();
    info.extractor = o.value(u"extractor_key"_s).toString();
    // Ids are texts; a site that numbers its videos may give a number.
    const QJsonValue id = o.value(u"id"_s);
    info.id = id.isDouble() ? QString::number(qint64(id.toDouble())) : id.toString();
    info.format = only_keys(o, FORMAT_KEYS);
    if (const QJsonArray parts = parts_of(o.value(u"requested_formats"_s)); !parts.isEmpty())
        info.format.insert(u"requested_formats"_s, parts);
    return info;
}

QProcessEnvironment YtDlpEngine::child_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Texts are read as UTF-8 whatever the locale, and a pipe must not delay progress lines.
    env.insert(u"PYTHONUTF8"_s, u"1"_s);
    env.insert(u"PYTHONIOENCODING"_s, u"utf-8"_s);
    env.insert(u"PYTHONUNBUFFERED"_s, u"1"_s);
    return env;
}

bool YtDlpEngine::read_output_line(
    const QByteArray &line, const ProgressCallback &progress, MediaInfo &result)
{
    if (const auto o = json_after(line, PROGRESS_MARK)) {
        if (progress)
            progress(progress_report(*o));
    } else if (const auto o = json_after(line, FILE_MARK)) {
        // With playlists on, every item reports; the last one stands for the download.
        result = media_info(*o);
        return true;
    } else if (line.startsWith(PARTS_MARK)) {
        // "NA" when the download was no merge.
        const QJsonArray parts
            = parts_of(QJsonDocument::fromJson(line.mid(PARTS_MARK.size())).array());
        if (!parts.isEmpty())
            result.format.insert(u"requested_formats"_s, parts);
    }
    return false;
}

QString find_ytdlp_exe(const QString &program_dir, const QStringList &search_path)
{
    return find_bundled_or_on_path(program_dir, { u"yt-dlp"_s }, u"yt-dlp"_s, search_path);
}

YtDlpEngine::YtDlpEngine(QString program)
    : program_(std::move(program))
{ }

QString YtDlpEngine::display_name() const
{
    return u"yt-dlp"_s;
}

QString YtDlpEngine::install_command() const
{
    return QStringLiteral(ZORVELL_YTDLP_INSTALL);
}

QString YtDlpEngine::program()
{
    if (program_.isEmpty())
        program_ = find_ytdlp_exe(app_dir());
    return program_;
}

void YtDlpEngine::load()
{
    const QString exe = program();
    if (exe.isEmpty())
        throw TaskError(FailureKind::Other, YTDLP_NOT_FOUND);
    // Every worker loads the engine: the same executable file answers once, and a newer file
    // dropped beside the program (another size or time) is asked again.
    const QFileInfo info(exe);
    const QString identity = info.canonicalFilePath() + u'|' + QString::number(info.size()) + u'|'
        + QString::number(info.lastModified().toMSecsSinceEpoch());
    {
        std::lock_guard lock(answered_mutex);
        if (answered_version.contains(identity))
            return;
    }
    ChildResult run;
    try {
        run = run_child(exe, { u"--version"_s }, {}, VERSION_TIMEOUT_MS);
    } catch (const std::exception &e) { // not started (the text names the file), or no answer
        throw TaskError(
            FailureKind::Other, u"yt-dlp 无法使用：%1"_s.arg(QString::fromUtf8(e.what())));
    }
    const auto unusable = [&exe](const QString &why) {
        return TaskError(FailureKind::Other, u"yt-dlp 无法使用（%1）：%2"_s.arg(exe, why));
    };
    if (!run.ok())
        throw unusable(run.failure().text());
    if (run.std_out.trimmed().isEmpty())
        throw unusable(u"没有输出版本号"_s);
    std::lock_guard lock(answered_mutex);
    answered_version.insert(identity);
}

QString YtDlpEngine::output_template(const QString &duplicate_suffix)
{
    QString suffix = duplicate_suffix;
    suffix.replace(u'%', u"%%"_s);
#ifdef Q_OS_WIN
    const QString title = u"%(title).200s"_s;
#else
    // Elsewhere a file name holds 255 bytes, not characters: 200 Chinese characters would
    // need 600, so the title is cut to 200 bytes there (the same for plain ASCII titles).
    const QString title = u"%(title).200B"_s;
#endif
    return title + suffix + u".%(ext)s"_s;
}

QStringList YtDlpEngine::probe_arguments(const QString &url, const MediaOptions &options)
{
    QStringList args = common_arguments(options);
    args << u"--skip-download"_s << u"--dump-single-json"_s << u"--"_s << url;
    return args;
}

QStringList YtDlpEngine::download_arguments(const QString &url, const MediaOptions &options)
{
    QStringList args = common_arguments(options);
    args << u"--progress"_s << u"--newline"_s << u"--progress-template"_s
         << u"download:"_s + QString::fromLatin1(PROGRESS_MARK)
            + u"%(progress.{status,_percent_str,_speed_str,_eta_str,filename})j"_s;
    // The path after merging, MP3 conversion and moving: the file that is really there.
    args << u"--print"_s
         << u"after_move:"_s + QString::fromLatin1(FILE_MARK)
            + u"%(.{title,duration,filepath,extractor_key,id,height,width,vcodec,acodec,ext})j"_s
         << u"--print"_s
         << u"after_move:"_s + QString::fromLatin1(PARTS_MARK)
            + u"%(requested_formats.:.{height,width,vcodec,acodec})j"_s
         << u"--no-simulate"_s;
    args << u"--"_s << url;
    return args;
}

MediaInfo YtDlpEngine::probe(const QString &url, const MediaOptions &options)
{
    const QString exe = program();
    if (exe.isEmpty())
        throw TaskError(FailureKind::Other, YTDLP_NOT_FOUND);
    QStringList args = probe_arguments(url, options);
    const std::unique_ptr<PrivateFile> proxy_config = proxy_password_off_command_line(args);
    const ChildResult run = run_child(exe, args, {}, -1, options.stop);
    if (!run.ok())
        throw run.failure();
    const QJsonDocument doc = QJsonDocument::fromJson(run.std_out.trimmed());
    if (!doc.isObject())
        throw TaskError(FailureKind::Other, u"yt-dlp 没有给出视频信息"_s);
    return media_info(doc.object());
}

MediaInfo YtDlpEngine::download(
    const QString &url, const MediaOptions &options, const ProgressCallback &progress)
{
    const QString exe = program();
    if (exe.isEmpty())
        throw TaskError(FailureKind::Other, YTDLP_NOT_FOUND);
    QStringList args = download_arguments(url, options);
    const std::unique_ptr<PrivateFile> proxy_config = proxy_password_off_command_line(args);
    MediaInfo result;
    bool named = false;
    const ChildResult run = run_child(
        exe, args,
        [&](const QByteArray &line) { named = read_output_line(line, progress, result) || named; },
        -1, options.stop);
    if (!run.ok())
        throw run.failure();
    if (!named)
        throw TaskError(FailureKind::Other, u"yt-dlp 已结束，但没有说出下载的文件"_s);
    return result;
}

QString YtDlpEngine::final_filename(const MediaInfo &info)
{
    return info.filepath;
}

MediaEngineFactory ytdlp_engine_factory()
{
    return [] { return std::make_unique<YtDlpEngine>(); };
}

} // namespace zorvell

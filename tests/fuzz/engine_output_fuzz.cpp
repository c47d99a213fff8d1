// What yt-dlp and its resident driver print: one-shot output lines (progress and final file
// reports), the driver's JSON protocol lines, a probe's JSON, the version lines of yt-dlp,
// FFmpeg and Python, and the error texts a failed task's class, HTTP status and reason are
// read from. Every progress
// report goes through the texts the task table shows.
#include "engine/engine_versions.h"
#include "engine/ytdlp_engine.h"
#include "engine/ytdlp_updater.h"
#include "fuzz_support.h"
#include "tasks/download_task.h"
#include "tasks/failure_reason.h"
#include "tasks/speed_text.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

void show_progress(const ProgressReport &report)
{
    const QString percent = clean_ansi_text(report.percent);
    coarse_progress(percent, TaskStatus::Downloading);
    coarse_progress(percent, TaskStatus::Done);
    const double speed = parse_speed_text(clean_ansi_text(report.speed));
    FUZZ_CHECK(speed >= 0);
    format_speed_bps(speed);
    clean_ansi_text(report.eta);
}

void read_line(const QByteArray &line)
{
    MediaInfo info;
    YtDlpEngine::read_output_line(line, show_progress, info);

    // The driver's protocol: {"out": line}, {"done": true, "info": {...}}, {"error": text}.
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) {
        const QJsonObject message = doc.object();
        if (message.contains(u"out"))
            YtDlpEngine::read_output_line(
                message.value(u"out").toString().toUtf8(), show_progress, info);
        YtDlpEngine::media_info(message.value(u"info").toObject());
        const QString error = message.value(u"error").toString();
        // A failure answer as the resident engine raises it.
        const TaskError failure
            = engine_failure(error, std::nullopt, message.value(u"http_status").toInt());
        FUZZ_CHECK(failure.text() == error);
        for (TaskStatus status :
            { TaskStatus::Failed, TaskStatus::Unsupported, TaskStatus::Cancelled })
            failure_reason(failure_of(status, error), error);
    }

    const QString text = QString::fromUtf8(line);
    ytdlp_release_date(text);
    ffmpeg_version_from(text);
    python_version_supports_ytdlp(text);
    failure_reason(classify_failure(text), text);
    // One-shot yt-dlp's failure: its class is the table's, its HTTP status a real one.
    const TaskError failure = engine_failure(text);
    FUZZ_CHECK(failure.kind() == classify_failure(text));
    FUZZ_CHECK(failure.http_status() == 0
        || (failure.http_status() >= 100 && failure.http_status() <= 599));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QByteArray &line : output.split('\n'))
        read_line(line);
    YtDlpEngine::media_info(QJsonDocument::fromJson(output.trimmed()).object());
    return 0;
}

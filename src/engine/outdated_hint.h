#pragma once

#include <QDate>
#include <QString>

#include <functional>

namespace zorvell {

// Failures that usually mean yt-dlp no longer knows a site's current pages.
bool looks_like_outdated_extractor(const QString &error, const QString &url);

// Suggests updating an old yt-dlp once per run, the first time a task fails the way an
// outdated extractor makes it fail.
class OutdatedEngineHint
{
public:
    // yt-dlp is old when its version's date lies more than this many days before today.
    static constexpr int MAX_AGE_DAYS = 60;

    explicit OutdatedEngineHint(std::function<QDate()> today = &QDate::currentDate);

    // The version of the yt-dlp in use ("2024.12.13"); empty when unknown.
    void set_ytdlp_version(const QString &version);
    // A new run may show the hint again.
    void start_run();
    // The log line for a task that failed with error on url, or empty: the hint is shown at
    // most once per run, and only for an old yt-dlp.
    QString on_task_failed(const QString &error, const QString &url);

private:
    std::function<QDate()> today_;
    QString version_;
    bool shown_ = false;
};

} // namespace zorvell

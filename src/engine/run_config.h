#pragma once

#include <QString>
#include <QVariantMap>

namespace zorvell {

// The options a run's workers read, as the settings panel yields them.
struct RunConfig
{
    QString output_dir; // empty: the automatic output folder
    QString mode = QStringLiteral("video"); // "video" or "audio_mp3"
    QString quality = QStringLiteral("best");
    qint64 retries = 3;
    qint64 speed_limit_kbps = 0; // 0: no limit
    bool allow_playlist = false;
    bool enable_duration_limit = false;
    qint64 max_duration_minutes = 10;

    // The form the workers read (they also accept it from other callers, values unchecked).
    QVariantMap to_snapshot() const
    {
        return {
            { QStringLiteral("output_dir"), output_dir },
            { QStringLiteral("mode"), mode },
            { QStringLiteral("quality"), quality },
            { QStringLiteral("retries"), retries },
            { QStringLiteral("speed_limit_kbps"), speed_limit_kbps },
            { QStringLiteral("allow_playlist"), allow_playlist },
            { QStringLiteral("enable_duration_limit"), enable_duration_limit },
            { QStringLiteral("max_duration_minutes"), max_duration_minutes },
        };
    }
};

} // namespace zorvell

#pragma once

#include <QString>

namespace zorvell {

// The engine's format-selection expression for a quality code ("8k", "4k", "1080p", "720p";
// "best" and any other code: the best there is).
QString format_for_quality(const QString &quality);

// What MP3 mode downloads, whatever the quality.
inline const QString AUDIO_ONLY_FORMAT = QStringLiteral("bestaudio/best");

// The suffix of the nth copy of a link in its file name: "" for the first, "_<n>" after.
QString duplicate_suffix(qint64 duplicate_index);

} // namespace zorvell

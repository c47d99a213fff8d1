#pragma once

#include "tasks/task_media.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stop_token>

namespace zorvell {

// What a finished file is (MediaFacts), read from the media engine's answer about it or, when
// that does not say, from ffprobe's.

// The plain name of a codec as yt-dlp ("avc1.64001F", "mp4a.40.2") or ffprobe ("h264", "aac")
// names it: "H.264", "AAC"; the name as given when no row knows it; empty for "none" and "".
QString plain_codec_name(const QString &codec);
// The plain name of a container by its file name extension: "MP4", "WebM", "M4A".
QString plain_container_name(const QString &extension);

// What yt-dlp's info about a finished download says (height, width, vcodec, acodec, ext; a
// merged download's parts in requested_formats); nullopt when it does not say which codecs the
// file holds. A file converted to an audio format has the codec that format holds and no
// picture, whatever the download had.
std::optional<MediaFacts> media_facts_from_info(const QJsonObject &info);

// What ffprobe's answer (-show_streams -show_format -of json) says about file_name; nullopt
// when it is no such answer. The container is named by the file's extension where ffprobe's
// format allows it, cover pictures are no picture, and a rotated picture is measured upright.
std::optional<MediaFacts> media_facts_from_ffprobe(QByteArrayView json, const QString &file_name);

// ffprobe beside the given ffmpeg, else on the search path; empty when there is none.
QString ffprobe_beside(const QString &ffmpeg_path);

inline constexpr int FFPROBE_TIMEOUT_MS = 30000;

// Runs ffprobe on the file (no shell, its own process group, ended after timeout_ms or on stop);
// nullopt with the reason in error when it cannot tell.
std::optional<MediaFacts> probe_media_facts(const QString &ffprobe, const QString &file,
    int timeout_ms = FFPROBE_TIMEOUT_MS, std::stop_token stop = {}, QString *error = nullptr);

// The facts of a finished file: from the engine's info when it says them, else from ffprobe
// (given by its path; empty: not asked). Empty facts when neither can tell.
MediaFacts finished_file_facts(const QJsonObject &info, const QString &file, const QString &ffprobe,
    std::stop_token stop = {});

} // namespace zorvell

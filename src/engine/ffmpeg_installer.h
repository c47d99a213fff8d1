#pragma once

#include "engine/release_download.h"

#include <stop_token>

namespace zorvell {

// Installing FFmpeg from the release zip of an FFmpeg build, as Windows has none of its own.

// The static Windows build of the yt-dlp project's FFmpeg builds, and the checksum list
// beside it.
inline const QString FFMPEG_RELEASE_FILE = QStringLiteral("ffmpeg-master-latest-win64-gpl.zip");
inline const QString FFMPEG_SUMS_FILE = QStringLiteral("checksums.sha256");

// Fetches the zip, checks it against the release's checksum list, unpacks its "ffmpeg.exe" and
// "ffprobe.exe" (wherever in the zip they lie) to temporary names in FFMPEG_BIN_DIR below the
// install folder, runs each with -version, and only then gives both their names ("ffmpeg",
// "ffprobe", with ".exe" on Windows). Every failure, and a stop, leaves the FFmpeg there as it
// was and nothing of the attempt: no zip, no temporary, no folder made for it. Blocks: run it
// off the GUI thread.
InstallResult install_ffmpeg(
    const InstallRequest &request, std::stop_token stop, const InstallProgress &progress = {});

} // namespace zorvell

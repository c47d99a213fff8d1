#pragma once

#include "engine/release_download.h"

#include <QString>
#include <QStringList>

#include <stop_token>

namespace zorvell {

// Replacing the yt-dlp in use with the newest release, checked against the release's
// SHA2-256SUMS before it ever runs.

// "Python 3.11.7" → true for 3.9 and later.
bool python_version_supports_ytdlp(const QString &version_line);
// The release file for this platform: "yt-dlp.exe" on Windows; elsewhere the single-file
// Python build "yt-dlp" when python3 (>= 3.9) is on search_path (the system's PATH when
// empty), otherwise the self-contained "yt-dlp_linux" / "yt-dlp_macos". Runs python3: blocks.
QString ytdlp_release_file_name(const QStringList &search_path = {});

// Fetches, checks, tries and installs the release file as "yt-dlp" ("yt-dlp.exe") in the
// install folder. Every failure, and a stop, leaves the installed file as it was and no
// temporary file behind. Blocks: run it off the GUI thread.
InstallResult update_ytdlp(
    const InstallRequest &request, std::stop_token stop, const InstallProgress &progress = {});

} // namespace zorvell

#pragma once

#include <QString>
#include <QStringList>

namespace zorvell {

// Where the helper programs (yt-dlp, FFmpeg) are looked for: beside the program first, so a
// user can drop a newer build there, then in the user's data folder (where a program installed
// into a read-only folder keeps them), then on the executable search path.

// The folder of ffmpeg and ffprobe below those two, as an FFmpeg build's zip has it.
inline const QString FFMPEG_BIN_DIR = QStringLiteral("ffmpeg/bin");

// Windows has no FFmpeg of its own: "组件…" installs the release build there. Elsewhere the
// system's package is the one to use.
#ifdef Q_OS_WIN
inline constexpr bool FFMPEG_INSTALL_OFFERED = true;
#else
inline constexpr bool FFMPEG_INSTALL_OFFERED = false;
#endif

// "name.exe" on Windows, the name itself elsewhere.
QString executable_file_name(const QString &name);

// The first of relative_candidates (paths below program_dir, then below the user's data folder,
// without ".exe") that is an executable file; otherwise name looked up on search_path (the system's
// PATH when empty); empty when none is found.
QString find_bundled_or_on_path(const QString &program_dir, const QStringList &relative_candidates,
    const QString &name, const QStringList &search_path = {});

// FFmpeg beside the program first (ffmpeg/bin, ffmpeg), then on the search path; empty if none.
QString find_ffmpeg_exe();
// The same search below program_dir and on search_path (the system's PATH when empty).
QString find_ffmpeg_exe(const QString &program_dir, const QStringList &search_path = {});

// Lets everyone run the file and its owner write it, as an installed program is.
bool make_executable(const QString &path);

} // namespace zorvell

#pragma once

#include <QString>
#include <QStringList>

namespace zorvell {

// Where the helper programs (yt-dlp, FFmpeg) are looked for: beside the program first, so a
// user can drop a newer build there, then in the user's data folder (where a program installed
// into a read-only folder keeps them), then on the executable search path.

// "name.exe" on Windows, the name itself elsewhere.
QString executable_file_name(const QString &name);

// The first of relative_candidates (paths below program_dir, then below the user's data folder,
// without ".exe") that is an executable file; otherwise name looked up on search_path (the system's PATH when empty);
// empty when none is found.
QString find_bundled_or_on_path(const QString &program_dir, const QStringList &relative_candidates,
    const QString &name, const QStringList &search_path = {});

} // namespace zorvell

#pragma once

#include <QString>

namespace zorvell {

// Stem and extension of a file name: the extension starts at the last dot, which may be
// neither the first nor the last character ("a.b.mp4" -> "a.b", ".mp4").
void split_name(const QString &name, QString &stem, QString &ext);
// Drops trailing bracketed runs of four or more digits: "Video [4320]" -> "Video".
QString strip_trailing_bracketed_number(const QString &text);
// A file stem Windows accepts: never empty, at most 180 code points.
QString sanitize_filename(const QString &name);
// A folder below the output folder, from a sheet's folder text: "/"-separated parts, each
// cleaned like a stem, with empty, "." and ".." parts dropped, so that it never leads out of
// the output folder (an absolute path becomes a relative one). Empty when nothing is left.
QString safe_subfolder(const QString &folder);
// Renames a downloaded file to its cleaned stem; returns the path afterwards. Never fails.
QString cleanup_downloaded_path(const QString &path_str);
// Output names are shared by every task: a name is taken when a file, folder or link of it
// exists, when its ".part" exists, or while a running task holds it (reserved below).

// Creates out_dir and returns the path to write to (a free, reserved name unless
// existing_filename is given). Throws std::runtime_error when the folder cannot be created.
QString make_unique_path(const QString &out_dir, const QString &filename_stem, const QString &ext,
    const QString &existing_filename = {});
// Holds a path for this task; false when another task holds it already.
bool reserve_path(const QString &path);
// Gives up the in-process reservation of a name taken by make_unique_path or reserve_path.
void release_reserved_path(const QString &path);
// Moves a finished file into folder as stem + ext, or under the first free stem_1, stem_2, ...
// without ever replacing anything. held, when given, is the name this task reserved for the
// file and is tried first. Returns the new path; throws std::runtime_error (with the reason)
// when the move fails for another cause than a taken name.
QString move_to_free_name(const QString &file, const QString &folder, const QString &stem,
    const QString &ext, const QString &held = {});

} // namespace zorvell

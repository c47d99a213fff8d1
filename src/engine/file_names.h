#pragma once

#include <QString>

// Drops trailing bracketed runs of four or more digits: "Video [4320]" -> "Video".
QString strip_trailing_bracketed_number(const QString &text);
// A file stem Windows accepts: never empty, at most 180 code points.
QString sanitize_filename(const QString &name);
// Renames a downloaded file to its cleaned stem; returns the path afterwards. Never fails.
QString cleanup_downloaded_path(const QString &path_str);
// Creates out_dir and returns the path to write to (a free, reserved name unless
// existing_filename is given). Throws std::runtime_error when the folder cannot be created.
QString make_unique_path(const QString &out_dir, const QString &filename_stem, const QString &ext,
                         const QString &existing_filename = {});
// Gives up the in-process reservation of a name taken by make_unique_path.
void release_reserved_path(const QString &path);

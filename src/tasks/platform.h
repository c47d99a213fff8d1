#pragma once

#include <QString>

// The few places where Windows and the other systems differ.

// The text line ending of the state files: CR LF on Windows, LF elsewhere.
const char *native_line_ending();

// Writes data to tmp_path, flushes it to disk, then moves it onto target_path in one step.
// False on any failure; the target then stays as it was.
bool write_file_atomically(
    const QString &tmp_path, const QString &target_path, const QByteArray &data);

// The platform's normal written form of a path (backslashes on Windows).
QString native_path(const QString &path);

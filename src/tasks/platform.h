#pragma once

#include <QString>

#include <functional>

class QIODevice;

// The few places where Windows and the other systems differ.

// The text line ending of the state files: CR LF on Windows, LF elsewhere.
const char *native_line_ending();

// Writes data to tmp_path, flushes it to disk, then moves it onto target_path in one step.
// False on any failure; the target then stays as it was.
bool write_file_atomically(
    const QString &tmp_path, const QString &target_path, const QByteArray &data);
// The same with the bytes written into the open temporary file by produce (false: failure),
// so that a large file needs no buffer of its whole size.
bool write_file_atomically(const QString &tmp_path, const QString &target_path,
    const std::function<bool(QIODevice &)> &produce);

// The platform's normal written form of a path (backslashes on Windows).
QString native_path(const QString &path);

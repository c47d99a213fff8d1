#pragma once

#include <QString>

#include <functional>

class QIODevice;

namespace zorvell {

// Writes a state file whole: the bytes go to its ".tmp" sibling, which is created afresh (a
// stale one, or a link planted under that name, is removed first and never followed), flushed
// to the disk and then moved onto the file in one step. produce writes the bytes (false: give
// up). On failure the file stays as it was, and error, when given, receives a line naming the
// file and the reason.
bool write_state_file(
    const QString &path, const std::function<bool(QIODevice &)> &produce, QString *error);
bool write_state_file(const QString &path, const QByteArray &data, QString *error);

} // namespace zorvell

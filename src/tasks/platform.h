#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace zorvell {

// The few places where Windows and the other systems differ.

// The text line ending of the state files: CR LF on Windows, LF elsewhere.
const char *native_line_ending();

// The platform's normal written form of a path (backslashes on Windows).
QString native_path(const QString &path);

// The user's Downloads folder as the desktop defines it: Windows' Downloads known folder; on
// Linux the XDG download folder (e.g. "~/下载"), else "~/Downloads". The first of these that
// exists; when none does, the desktop's own choice, which the caller then finds missing.
QString user_downloads_dir();

// The user's data folder for this program (QStandardPaths::AppDataLocation); it need not exist.
QString user_data_dir();

// Whether a file can be created in folder. Tried for real, since permission bits say nothing
// about read-only mounts or Windows folder rights.
bool folder_is_writable(const QString &folder);

// Where the state files live: program_dir when it is writable; otherwise, as for a program
// installed into a system folder, the user's data folder.
QString state_dir(const QString &program_dir,
    const std::function<bool(const QString &)> &is_writable = folder_is_writable);

// Text in a legacy Chinese page encoding (GBK / GB2312 / GB18030, Big5) that Qt's own decoders
// cannot read: on Windows Qt has no such decoder without ICU, so the system's code pages do it.
// Nothing elsewhere, and for any other encoding.
std::optional<QString> decode_with_system_code_page(
    const QByteArray &bytes, const QByteArray &charset);

} // namespace zorvell

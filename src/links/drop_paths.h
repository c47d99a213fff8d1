#pragma once

#include <QString>
#include <QStringList>

namespace zorvell {

// Surrounding white space, then every surrounding double quote, then every single quote: how a
// typed, pasted or dropped path is cleaned before use.
QString strip_path_text(const QString &text);

// The paths in the text of a drop: a Tcl list of paths (braces around paths with white space),
// "file://" links, or loosely quoted text; cleaned, native, without repeats.
QStringList parse_dnd_paths(const QString &data);

} // namespace zorvell

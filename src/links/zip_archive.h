#pragma once

#include <QString>

#include <zip.h>

namespace zorvell {

// Opens a zip file for reading by a path in any script: on Windows through its UTF-16 name,
// since libzip's narrow names there are not the file system's. Null, with the reason in *error,
// when it cannot be opened or is no zip.
zip_t *open_zip_for_reading(const QString &path, QString *error);

} // namespace zorvell

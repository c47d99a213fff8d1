/*
 * Inspects state files from outside, by their JSON and their inode.
 */
#include "state_files.h"

#include "temp_dir.h"

#include <QFile>

#include <sys/stat.h>

namespace zorvell {

Json read_json(const QString &path)
{
    const QByteArray bytes = TempDir::read(path);
    // Exceptions are off: empty or broken text gives a discarded value, which is no object.
    Json parsed = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

quint64 inode_of(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

} // namespace zorvell

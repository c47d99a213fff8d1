/*
 * Gives tests file access: write resolves a name in the folder, read takes a full path.
 */
#include "temp_dir.h"

#include <QFile>
#include <QFileInfo>

namespace zorvell {

QString TempDir::write(const QString &name, const QByteArray &bytes) const
{
    const QString path = file(name);
    // name may hold subfolders, as in "a/b.txt".
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
    return path;
}

QByteArray TempDir::read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace zorvell

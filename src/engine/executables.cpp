#include "engine/executables.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString executable_file_name(const QString &name)
{
#ifdef Q_OS_WIN
    return name + QStringLiteral(".exe");
#else
    return name;
#endif
}

QString find_bundled_or_on_path(const QString &program_dir, const QStringList &relative_candidates,
    const QString &name, const QStringList &search_path)
{
    if (!program_dir.isEmpty()) {
        for (const QString &relative : relative_candidates) {
            const QFileInfo info(QDir(program_dir).filePath(executable_file_name(relative)));
            if (info.isFile() && info.isExecutable())
                return info.absoluteFilePath();
        }
    }
    return QStandardPaths::findExecutable(name, search_path);
}

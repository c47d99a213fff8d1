#include "engine/executables.h"

#include "tasks/platform.h"
#include "tasks/state_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace zorvell {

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
    // The user's data folder comes second: where a newer build goes when the program's own
    // folder is a system folder the user cannot write to.
    for (const QString &dir : { program_dir, user_data_dir() }) {
        if (dir.isEmpty())
            continue;
        for (const QString &relative : relative_candidates) {
            const QFileInfo info(QDir(dir).filePath(executable_file_name(relative)));
            if (info.isFile() && info.isExecutable())
                return info.absoluteFilePath();
        }
    }
    return QStandardPaths::findExecutable(name, search_path);
}

QString find_ffmpeg_exe(const QString &program_dir, const QStringList &search_path)
{
    // A packaged build with a resource folder of its own would be searched first; this
    // program ships as a plain folder, so that folder is the program's own.
    return find_bundled_or_on_path(program_dir,
        { FFMPEG_BIN_DIR + QStringLiteral("/ffmpeg"), QStringLiteral("ffmpeg/ffmpeg") },
        QStringLiteral("ffmpeg"), search_path);
}

QString find_ffmpeg_exe()
{
    return find_ffmpeg_exe(app_dir());
}

bool make_executable(const QString &path)
{
    return QFile::setPermissions(path,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther);
}

} // namespace zorvell

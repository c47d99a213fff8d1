#include "media_fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

std::mutex fixtures_mutex;

QTemporaryDir &fixture_folder()
{
    static QTemporaryDir dir(QDir::tempPath() + u"/zorvell-media-XXXXXX"_s);
    return dir;
}

} // namespace

QString fixture_dir()
{
    return fixture_folder().path();
}

QString fixture_mp4(int seconds, const QString &size)
{
    std::lock_guard lock(fixtures_mutex);
    const QString path = QDir(fixture_dir()).filePath(u"test_%1s_%2.mp4"_s.arg(seconds).arg(size));
    if (QFileInfo(path).size() > 0)
        return path;

    const QString ffmpeg = QStandardPaths::findExecutable(u"ffmpeg"_s);
    if (ffmpeg.isEmpty()) {
        ADD_FAILURE() << "ffmpeg is not installed (scripts/setup.sh installs it)";
        return {};
    }
    const QString length = QString::number(seconds);
    QProcess p;
    p.start(ffmpeg,
        { u"-hide_banner"_s, u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
            u"testsrc=size=%1:rate=10:duration=%2"_s.arg(size, length), u"-f"_s, u"lavfi"_s,
            u"-i"_s, u"sine=frequency=440:duration=%1"_s.arg(length), u"-c:v"_s, u"libx264"_s,
            u"-preset"_s, u"ultrafast"_s, u"-pix_fmt"_s, u"yuv420p"_s, u"-c:a"_s, u"aac"_s,
            u"-shortest"_s, u"-movflags"_s, u"+faststart"_s, path });
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << path.toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        QFile::remove(path);
        return {};
    }
    return path;
}

} // namespace zorvell

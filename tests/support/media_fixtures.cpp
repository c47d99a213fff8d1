#include "media_fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

QString fixture_dir()
{
    // In the build tree, so every test process of a build finds what the first one made.
    static const QString dir = [] {
        QDir().mkpath(QStringLiteral(ZORVELL_TEST_MEDIA_DIR));
        return QStringLiteral(ZORVELL_TEST_MEDIA_DIR);
    }();
    return dir;
}

QString fixture_mp4(int seconds, const QString &size)
{
    static std::mutex fixtures_mutex;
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
    // Made under a name of this process's own and renamed: tests running side by side may
    // make the same fixture at once, and none may see it half written.
    const QString partial = u"%1.%2.part.mp4"_s.arg(path).arg(QCoreApplication::applicationPid());
    QProcess p;
    p.start(ffmpeg,
        { u"-hide_banner"_s, u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
            u"testsrc=size=%1:rate=10:duration=%2"_s.arg(size, length), u"-f"_s, u"lavfi"_s,
            u"-i"_s, u"sine=frequency=440:duration=%1"_s.arg(length), u"-c:v"_s, u"libx264"_s,
            u"-preset"_s, u"ultrafast"_s, u"-pix_fmt"_s, u"yuv420p"_s, u"-c:a"_s, u"aac"_s,
            u"-shortest"_s, u"-movflags"_s, u"+faststart"_s, partial });
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << path.toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        QFile::remove(partial);
        return {};
    }
    // A rename that finds the name taken lost the race to an identical file.
    if (!QFile::rename(partial, path)) {
        QFile::remove(partial);
        if (QFileInfo(path).size() <= 0) {
            ADD_FAILURE() << "could not keep " << path.toStdString();
            return {};
        }
    }
    return path;
}

LoopbackHttpServer::Response video_page(const QByteArray &title, const QByteArray &media_path)
{
    LoopbackHttpServer::Response r;
    r.add_header("Content-Type", "text/html; charset=utf-8");
    r.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title
        + "</title></head><body><video src=\"" + media_path + "\"></video></body></html>";
    return r;
}

} // namespace zorvell

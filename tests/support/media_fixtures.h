#pragma once

#include "http_server.h"

#include <QString>

namespace zorvell {

// Small real media made with ffmpeg's test sources (a test picture and a sine tone), made once
// per build in the build tree and reused by every test that asks for the same kind.

// An H.264 + AAC .mp4 of the given length and picture size ("64x48"); empty when ffmpeg
// failed (the failure is reported to the running test).
QString fixture_mp4(int seconds = 2, const QString &size = QStringLiteral("64x48"));

// The folder the fixtures are kept in.
QString fixture_dir();

// A page that yt-dlp's generic extractor reads as one video: the title and a <video> element
// whose media is at media_path on the same server.
LoopbackHttpServer::Response video_page(
    const QByteArray &title, const QByteArray &media_path = "/clip.mp4");

} // namespace zorvell

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace zorvell {

// Release files for the install tests of yt-dlp and FFmpeg.

// A zip written with libzip: each entry (a path in the zip and its bytes) deflated, or stored
// as it is. Empty when libzip failed (reported to the running test).
struct ZipEntry
{
    QString name;
    QByteArray bytes;
};
QByteArray make_zip(const QList<ZipEntry> &entries, bool deflate = true);

// A program of the platform the tests run on (a copy of the built stand_in_program) that prints
// line, and error_line on stderr when given, touches mark when given, so that a test can tell
// whether it ran at all, and ends with exit_code: what stands in for yt-dlp and FFmpeg. Empty when
// the stand-in is missing (reported to the running test).
QByteArray stand_in_program(const QByteArray &line, const QString &mark = {}, int exit_code = 0,
    const QByteArray &error_line = {});

// A stand-in for an FFmpeg program ("ffmpeg", "ffprobe") that answers -version with the first
// line FFmpeg's programs print.
QByteArray ffmpeg_stand_in(
    const QString &program, const QByteArray &version, const QString &mark = {});

// The release zip of a Windows FFmpeg build: ffmpeg.exe and ffprobe.exe (left out when null)
// in its bin folder, with the licence, documents and ffplay.exe around them.
QByteArray ffmpeg_release_zip(const QByteArray &ffmpeg, const QByteArray &ffprobe);

// A checksum list as sha256sum writes it: file's line for name, and one for another file.
QByteArray sha256_sums(const QByteArray &file, const QString &name);

} // namespace zorvell

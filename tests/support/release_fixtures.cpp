#include "release_fixtures.h"

#include "temp_dir.h"

#include "engine/executables.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <zip.h>

namespace zorvell {

QByteArray make_zip(const QList<ZipEntry> &entries, bool deflate)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("release.zip"));
    int code = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip) {
        ADD_FAILURE() << "zip_open: " << code;
        return {};
    }
    for (const ZipEntry &entry : entries) {
        // libzip reads the bytes at zip_close, which the list keeps alive until then.
        zip_source_t *source
            = zip_source_buffer(zip, entry.bytes.constData(), zip_uint64_t(entry.bytes.size()), 0);
        const zip_int64_t index = source
            ? zip_file_add(zip, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8)
            : -1;
        if (index < 0) {
            ADD_FAILURE() << "zip_file_add: " << zip_strerror(zip);
            // libzip takes over the source only when zip_file_add succeeds, so after a failure it
            // is still ours to free.
            zip_source_free(source);
            zip_discard(zip);
            return {};
        }
        zip_set_file_compression(
            zip, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(zip) != 0) {
        ADD_FAILURE() << "zip_close: " << zip_strerror(zip);
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(zip);
        return {};
    }
    return TempDir::read(path);
}

QByteArray stand_in_program(
    const QByteArray &line, const QString &mark, int exit_code, const QByteArray &error_line)
{
    // Read once per test process, on the first call; a failed read stays empty and makes the
    // marker search below fail.
    static const QByteArray program = [] {
        QFile file(QDir(QCoreApplication::applicationDirPath())
                       .filePath(executable_file_name(QStringLiteral("stand_in_program"))));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // The block the program reads its answer from: its marker, then zeros to write over.
    const QByteArray marker = "ZORVELL-STAND-IN-BLOCK:";
    const qsizetype at = program.indexOf(marker + QByteArray(256, '\0'));
    // Four lines: exit code, mark path, error line, line. For line "ffplay" and the defaults this
    // is "0\n\n\nffplay\n".
    const QByteArray answer = QByteArray::number(exit_code) + '\n'
        + QFile::encodeName(QDir::toNativeSeparators(mark)) + '\n' + error_line + '\n' + line
        + '\n';
    if (at < 0 || answer.size() >= 4096 - marker.size()) {
        ADD_FAILURE() << "no stand-in program beside the tests, or an answer too long for it";
        return {};
    }
    QByteArray copy = program;
    // As many bytes are taken out as are put in, so the executable keeps its length and every
    // offset in it.
    copy.replace(at + marker.size(), answer.size(), answer);
    return copy;
}

QByteArray ffmpeg_stand_in(const QString &program, const QByteArray &version, const QString &mark)
{
    return stand_in_program(
        program.toUtf8() + " version " + version + " Copyright (c) 2000-2026 the FFmpeg developers",
        mark);
}

QByteArray ffmpeg_release_zip(const QByteArray &ffmpeg, const QByteArray &ffprobe)
{
    const QString dir = QStringLiteral("ffmpeg-master-latest-win64-gpl/");
    QList<ZipEntry> entries { { dir + QStringLiteral("LICENSE.txt"), "GPL" },
        { dir + QStringLiteral("doc/ffmpeg.html"), "<html></html>" },
        { dir + QStringLiteral("bin/ffplay.exe"), stand_in_program("ffplay") } };
    // Null leaves the program out; an empty array that is not null still gives an entry, of zero
    // bytes.
    if (!ffmpeg.isNull())
        entries.append({ dir + QStringLiteral("bin/ffmpeg.exe"), ffmpeg });
    if (!ffprobe.isNull())
        entries.append({ dir + QStringLiteral("bin/ffprobe.exe"), ffprobe });
    return make_zip(entries);
}

QByteArray sha256_sums(const QByteArray &file, const QString &name)
{
    // The second line gives the reader of the list another file's hash to pass over.
    return QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex() + "  " + name.toUtf8()
        + "\n" + QByteArray(64, '0') + "  some-other-file.zip\n";
}

} // namespace zorvell

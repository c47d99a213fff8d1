#include "release_fixtures.h"

#include "temp_dir.h"

#include <QCryptographicHash>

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
            zip_source_free(source);
            zip_discard(zip);
            return {};
        }
        zip_set_file_compression(
            zip, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(zip) != 0) {
        ADD_FAILURE() << "zip_close: " << zip_strerror(zip);
        zip_discard(zip);
        return {};
    }
    return TempDir::read(path);
}

QByteArray ffmpeg_stand_in(const QString &program, const QByteArray &version, const QString &mark)
{
    const QByteArray touch = mark.isEmpty() ? QByteArray() : "touch '" + mark.toUtf8() + "'\n";
    return "#!/bin/sh\n" + touch + "echo '" + program.toUtf8() + " version " + version
        + " Copyright (c) 2000-2026 the FFmpeg developers'\n";
}

QByteArray ffmpeg_release_zip(const QByteArray &ffmpeg, const QByteArray &ffprobe)
{
    const QString dir = QStringLiteral("ffmpeg-master-latest-win64-gpl/");
    QList<ZipEntry> entries { { dir + QStringLiteral("LICENSE.txt"), "GPL" },
        { dir + QStringLiteral("doc/ffmpeg.html"), "<html></html>" },
        { dir + QStringLiteral("bin/ffplay.exe"), "#!/bin/sh\nexit 0\n" } };
    if (!ffmpeg.isNull())
        entries.append({ dir + QStringLiteral("bin/ffmpeg.exe"), ffmpeg });
    if (!ffprobe.isNull())
        entries.append({ dir + QStringLiteral("bin/ffprobe.exe"), ffprobe });
    return make_zip(entries);
}

QByteArray sha256_sums(const QByteArray &file, const QString &name)
{
    return QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex() + "  " + name.toUtf8()
        + "\n" + QByteArray(64, '0') + "  some-other-file.zip\n";
}

} // namespace zorvell

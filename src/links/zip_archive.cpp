/*
 * Opens an archive in two libzip steps, first a source for the path and then the archive on that
 * source, with one error object collecting the reason from either.
 */
#include "links/zip_archive.h"

#include <QDir>
#include <QFile>

namespace zorvell {

zip_t *open_zip_for_reading(const QString &path, QString *error)
{
    zip_error_t source_error;
    zip_error_init(&source_error);
#ifdef Q_OS_WIN
    const QString native = QDir::toNativeSeparators(path);
    zip_source_t *source = zip_source_win32w_create(
        reinterpret_cast<const wchar_t *>(native.utf16()), 0, -1, &source_error);
#else
    zip_source_t *source
        = zip_source_file_create(QFile::encodeName(path).constData(), 0, -1, &source_error);
#endif
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY, &source_error) : nullptr;
    if (!archive) {
        if (error)
            *error = QString::fromLocal8Bit(zip_error_strerror(&source_error));
        // A failed zip_open_from_source leaves the source with its caller; after a success the
        // archive owns it.
        if (source)
            zip_source_free(source);
    }
    zip_error_fini(&source_error);
    return archive;
}

} // namespace zorvell

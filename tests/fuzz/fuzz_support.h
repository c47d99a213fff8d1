#pragma once
// What the fuzz targets share: a scratch file for readers that take a path, a check that stops
// the run with the input saved, and the split of an input into a chunk size and the bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorvell::fuzz {

// libFuzzer keeps the input of a run that aborts: a failed check is a finding like a crash.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A file of the given name in a folder that lives as long as the fuzzing process, holding bytes.
inline QString scratch_file(const QString &name, QByteArrayView bytes)
{
    static QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    const QString path = dir.filePath(name);
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes.data(), bytes.size()) == bytes.size());
    return path;
}

// Targets that compare reading in pieces against reading at once take the piece size from
// the input's first byte (1 to 64 bytes) and read the rest.
struct Chunked
{
    qsizetype chunk = 1;
    std::string_view bytes;
};

inline Chunked split_chunked(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    return { qsizetype(data[0] % 64) + 1,
        std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1) };
}

inline QByteArrayView bytes_of(const uint8_t *data, size_t size)
{
    return QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace zorvell::fuzz

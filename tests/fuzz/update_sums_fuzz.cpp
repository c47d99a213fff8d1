// The release's SHA2-256SUMS file, looked up for the release file names and for a name taken
// from the input's first line; and a release source as the engine settings file may give it.
#include "engine/ytdlp_updater.h"
#include "fuzz_support.h"

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

void check_digest(const QByteArray &sums, const QString &name)
{
    const QByteArray digest = sha256_from_sums(sums, name);
    if (digest.isEmpty())
        return;
    FUZZ_CHECK(digest.size() == 64);
    for (const char c : digest)
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    FUZZ_CHECK(sums.toLower().contains(digest));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray first_line = newline < 0 ? input : input.left(newline);
    for (const QString &name : { QStringLiteral("yt-dlp"), QStringLiteral("yt-dlp.exe"),
             QStringLiteral("yt-dlp_linux"), QStringLiteral("yt-dlp_macos"),
             QString::fromUtf8(first_line) })
        check_digest(input, name);
    is_acceptable_release_source(QString::fromUtf8(first_line));
    return 0;
}

// The text of a drop onto the window: a Tcl list, "file://" links or loose text, as UTF-8 or
// as UTF-16 as it stands (first byte's bit 0).
#include "fuzz_support.h"
#include "links/drop_paths.h"

#include <QSet>

using namespace zorvell;
using namespace zorvell::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QString text = (data[0] & 1)
        ? QString(reinterpret_cast<const QChar *>(data + 1), qsizetype((size - 1) / 2))
        : QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QStringList paths = parse_dnd_paths(text);
    FUZZ_CHECK(QSet<QString>(paths.begin(), paths.end()).size() == paths.size());
    for (const QString &path : paths)
        FUZZ_CHECK(!path.isEmpty());
    strip_path_text(text);
    return 0;
}

// A link-list file as the import reads it, by its name: text (.txt), CSV (.csv) or a workbook's
// zip archive (.xlsx), picked by the first byte. A text file gives the links of its text decoded
// whole (by its byte-order mark, as UTF-8, as GB18030 or as UTF-8 without the undecodable bytes);
// with repeats dropped every kind gives the first download link of each, in order (a pair's
// source may differ then: a cell gives each of its links once). A quality cell is read or
// counted, never both.
#include "fuzz_support.h"
#include "links/link_files.h"
#include "links/text_decoding.h"
#include "links/url_rules.h"

#include <QSet>

using namespace zorvell;
using namespace zorvell::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const QString NAMES[3] = { QStringLiteral("links.txt"), QStringLiteral("links.csv"),
        QStringLiteral("links.xlsx") };
    const int kind = data[0] % 3;
    const QByteArrayView bytes = bytes_of(data + 1, size - 1);
    const QString path = scratch_file(NAMES[kind], bytes);
    const ReadResult all = read_urls_from_file(path, false);
    const ReadResult firsts = read_urls_from_file(path, true);
    FUZZ_CHECK(!all.message.isEmpty() && !firsts.message.isEmpty());
    qsizetype chosen = 0;
    for (const LinkPair &pair : all.pairs)
        chosen += pair.naming.quality.kind != QualityChoice::Kind::Default;
    FUZZ_CHECK(chosen + all.unreadable_quality_rows <= all.pairs.size());

    QStringList expected;
    QSet<QString> seen;
    for (const LinkPair &pair : all.pairs) {
        FUZZ_CHECK(pair.download.startsWith(u"http"));
        if (!seen.contains(pair.download)) {
            seen.insert(pair.download);
            expected.append(pair.download);
        }
    }
    QStringList first_downloads;
    for (const LinkPair &pair : firsts.pairs)
        first_downloads.append(pair.download);
    FUZZ_CHECK(first_downloads == expected);

    if (kind == 0) {
        const QString text = decode_list_text(bytes);
        QStringList links;
        for (const LinkPair &pair : all.pairs) {
            FUZZ_CHECK(!pair.source);
            links.append(pair.download);
        }
        FUZZ_CHECK(links == extract_urls_from_text(text, false));
    }
    return 0;
}

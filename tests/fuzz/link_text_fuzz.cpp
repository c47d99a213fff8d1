// Links in free text (typed, pasted, on the clipboard) and the rules applied to each link,
// its site included.
// The text cut after any character that ends a link gives the same links piece by piece as it
// gives whole; with repeats dropped it is the first of each link, in order.
#include "fuzz_support.h"
#include "engine/sites.h"
#include "links/url_rules.h"

#include <QSet>

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

// The input's first byte: how many characters a piece holds at least (bits 0-5) and whether
// the rest is UTF-16 as it stands (bit 6), which reaches lone surrogates too, or UTF-8.
QString text_of(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    if (data[0] & 0x40)
        return QString(reinterpret_cast<const QChar *>(data + 1), qsizetype((size - 1) / 2));
    return QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
}

QStringList links_in_pieces(const QString &text, qsizetype piece, bool dedupe)
{
    UrlSet seen;
    QStringList links;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i + 1 - from >= piece && ends_link(text[i].unicode())) {
            append_urls_from_text(QStringView(text).mid(from, i + 1 - from), dedupe, seen, links);
            from = i + 1;
        }
    }
    append_urls_from_text(QStringView(text).mid(from), dedupe, seen, links);
    return links;
}

void check_link(const QString &text, const QString &link)
{
    FUZZ_CHECK(link.startsWith(u"http://") || link.startsWith(u"https://"));
    FUZZ_CHECK(text.contains(link));
    for (const QChar c : link)
        FUZZ_CHECK(!ends_link(c.unicode()));
    FUZZ_CHECK(!is_trailing_punctuation(link.back().unicode()));
}

void apply_rules(const QString &link)
{
    const NormalizedUrl normalized = normalize_download_url(link);
    FUZZ_CHECK(!normalized.download_url.isEmpty());
    FUZZ_CHECK(!normalized.source_url || *normalized.source_url == link);
    const UrlClass kind = classify_url(normalized.download_url);
    FUZZ_CHECK(!kind.kind.isEmpty());
    convert_toutiao_article_to_video(link);
    convert_baidu_videoshare_to_landing(link);
    site_of(normalized.download_url);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = text_of(data, size);
    const qsizetype piece = size > 0 ? (data[0] & 0x3F) + 1 : 1;
    const QStringList all = extract_urls_from_text(text, false);
    const QStringList firsts = extract_urls_from_text(text, true);
    FUZZ_CHECK(links_in_pieces(text, piece, false) == all);
    FUZZ_CHECK(links_in_pieces(text, piece, true) == firsts);

    QStringList expected;
    QSet<QString> seen;
    for (const QString &link : all) {
        check_link(text, link);
        if (!seen.contains(link)) {
            seen.insert(link);
            expected.append(link);
        }
    }
    FUZZ_CHECK(firsts == expected);
    for (const QString &link : firsts.mid(0, 20))
        apply_rules(link);
    return 0;
}

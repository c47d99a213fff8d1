// A Baidu landing page as the direct download scrapes it: title and .mp4 address, read by
// libxml2 in UTF-8 and in a legacy Chinese charset; and the share links' rules.
#include "engine/baidu_direct.h"
#include "fuzz_support.h"

using namespace zorvell;
using namespace zorvell::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray page(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QByteArray &charset : { QByteArray(), QByteArray("gb18030") }) {
        const BaiduMedia media = parse_baidu_page(page, charset);
        if (media.media_url) {
            FUZZ_CHECK(media.media_url->startsWith(u"http", Qt::CaseInsensitive));
            FUZZ_CHECK(media.media_url->contains(u".mp4", Qt::CaseInsensitive));
        }
    }
    const QString first_line = QString::fromUtf8(page).section(u'\n', 0, 0);
    is_baidu_video_url(first_line);
    extract_baidu_nid(first_line);
    return 0;
}

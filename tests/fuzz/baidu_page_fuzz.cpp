// A Baidu landing page as the direct download scrapes it: title and .mp4 address, through the
// HTML character references; and the share links' rules.
#include "engine/baidu_direct.h"
#include "fuzz_support.h"

using namespace zorvell;
using namespace zorvell::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString page = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const BaiduMedia media = parse_baidu_page(page);
    if (media.media_url) {
        FUZZ_CHECK(media.media_url->startsWith(u"http", Qt::CaseInsensitive));
        FUZZ_CHECK(media.media_url->contains(u".mp4", Qt::CaseInsensitive));
    }
    html_unescape(page);
    const QString first_line = page.section(u'\n', 0, 0);
    is_baidu_video_url(first_line);
    extract_baidu_nid(first_line);
    return 0;
}

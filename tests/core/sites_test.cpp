#include "engine/sites.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

TEST(SiteOf, Table)
{
    struct Case
    {
        QString url;
        QString site;
    };
    const Case cases[] = {
        // Hosts of one service are one site.
        { u"https://www.youtube.com/watch?v=abc"_s, u"youtube.com"_s },
        { u"https://m.youtube.com/watch?v=abc"_s, u"youtube.com"_s },
        { u"https://music.youtube.com/watch?v=abc"_s, u"youtube.com"_s },
        { u"https://youtu.be/abc"_s, u"youtube.com"_s },
        { u"https://www.ixigua.com/7012345678901234567"_s, u"ixigua.com"_s },
        { u"https://v.ixigua.com/abcdef/"_s, u"ixigua.com"_s },
        { u"https://www.toutiao.com/video/7012345678901234567/"_s, u"toutiao.com"_s },
        { u"https://mbd.baidu.com/newspage/data/videolanding?nid=sv_1"_s, u"baidu.com"_s },
        { u"https://www.bilibili.com/video/BV1xx411c7mD"_s, u"bilibili.com"_s },
        { u"https://b23.tv/AbCdEf"_s, u"bilibili.com"_s },
        { u"https://v.douyin.com/iRNBho6/"_s, u"douyin.com"_s },
        { u"https://www.iesdouyin.com/share/video/7012345678901234567/"_s, u"douyin.com"_s },
        { u"https://v.kuaishou.com/abc"_s, u"kuaishou.com"_s },
        // The public suffix list decides where the registrable part begins.
        { u"https://www.bbc.co.uk/news/av/123"_s, u"bbc.co.uk"_s },
        { u"https://someone.github.io/clip.mp4"_s, u"someone.github.io"_s },
        { u"https://github.io/"_s, u"github.io"_s }, // a public suffix itself
        { u"HTTPS://WWW.Example.COM:8443/x"_s, u"example.com"_s },
        { u"https://user:pw@cdn.example.com/x"_s, u"example.com"_s },
        { u"https://example.com./x"_s, u"example.com"_s },
        { u"www.youtube.com/watch?v=abc"_s, u"youtube.com"_s },
        { u"https://a.com/v，请看。"_s, u"a.com"_s },
        // International names read as written, whichever form the link has.
        { u"https://www.公司.中国/v"_s, u"公司.中国"_s },
        { u"https://www.xn--55qx5d.xn--fiqs8s/v"_s, u"公司.中国"_s },
        // Addresses and single-label hosts are sites of their own.
        { u"http://127.0.0.1:8000/a"_s, u"127.0.0.1"_s },
        { u"http://127.0.0.2:8000/a"_s, u"127.0.0.2"_s },
        { u"http://localhost:8080/v"_s, u"localhost"_s },
        { u"http://[::1]:8080/v"_s, u"::1"_s },
        // No host, no site.
        { QString(), QString() },
        { u"file:///home/me/a.mp4"_s, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(site_of(c.url), c.site);
    }
}

} // namespace

} // namespace zorvell

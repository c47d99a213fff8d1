/*
 * Checks how links are found in free text, rewritten to the address that is downloaded, and sorted
 * into kinds. Most tests are tables of named cases run through one function, with the name put in
 * the failure trace. Extraction is tested on whole texts, on texts handed over in two pieces that
 * share a set and a list, and with a single character moved through many positions. The rewrites
 * are tested one site at a time and then through normalize_download_url, which also reports the
 * source link and a note. The share form tests chain both stages, feeding the extracted link to
 * the normaliser.
 */
#include "links/url_rules.h"

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// One text and the links it must give, in order of appearance. Rows leave dedupe out unless they
// test repeats that are kept.
struct ExtractCase
{
    const char *name;
    QString text;
    QStringList expected;
    bool dedupe = true;
};

TEST(UrlExtract, FindsAndCleansLinks)
{
    const ExtractCase cases[] = {
        { "empty text", QString(), {} },
        { "no link", u"只有文字，没有链接 www.example.com"_s, {} },
        { "upper-case scheme", u"HTTP://a.com/x Https://b.com/y"_s, {} },
        { "scheme alone", u"http:// and https://\t"_s, {} },
        { "plain", u"看 https://a.com/v?id=1 吧"_s, { u"https://a.com/v?id=1"_s } },
        { "inside a word", u"xhttp://a.com/1"_s, { u"http://a.com/1"_s } },
        { "parenthesised and a stop", u"(see https://a.com/x)."_s, { u"https://a.com/x"_s } },
        { "own closing parenthesis", u"https://en.wikipedia.org/wiki/A_(b)"_s,
            { u"https://en.wikipedia.org/wiki/A_(b"_s } },
        { "mixed trailing run", u"https://a.com/x.),;]}"_s, { u"https://a.com/x"_s } },
        { "trailing run leaves the scheme", u"http://.)"_s, { u"http://"_s } },
        { "punctuation inside stays", u"https://a.com/a.b,c;d)e"_s,
            { u"https://a.com/a.b,c;d)e"_s } },
        { "full-width punctuation joins", u"链接https://a.com/v，请看。"_s,
            { u"https://a.com/v，请看。"_s } },
        { "characters beyond the BMP join", u"https://a.com/😀x"_s, { u"https://a.com/😀x"_s } },
        { "ideographic space ends", u"https://a.com/1\u3000https://b.com/2"_s,
            { u"https://a.com/1"_s, u"https://b.com/2"_s } },
        { "other white space ends",
            u"https://a.com/1\u00a0https://a.com/2\u2028https://a.com/3\r\nhttps://a.com/4\u205f"_s,
            { u"https://a.com/1"_s, u"https://a.com/2"_s, u"https://a.com/3"_s,
                u"https://a.com/4"_s } },
        { "zero-width space is no white space", u"https://a.com/1\u200bx"_s,
            { u"https://a.com/1\u200bx"_s } },
        { "quotes and angle brackets end", u"<a href=\"https://a.com/x\">'https://b.com/y'</a>"_s,
            { u"https://a.com/x"_s, u"https://b.com/y"_s } },
        { "no overlap", u"https://a.comhttps://b.com"_s, { u"https://a.comhttps://b.com"_s } },
        { "identical links once", u"https://a.com/1 https://a.com/1"_s, { u"https://a.com/1"_s } },
        { "case makes links differ", u"https://a.com/X https://a.com/x"_s,
            { u"https://a.com/X"_s, u"https://a.com/x"_s } },
        { "compared after cleaning", u"https://a.com/1. (https://a.com/1)"_s,
            { u"https://a.com/1"_s } },
        { "repeats kept without dedupe", u"https://a.com/1 https://b.com https://a.com/1"_s,
            { u"https://a.com/1"_s, u"https://b.com"_s, u"https://a.com/1"_s }, false },
    };
    for (const ExtractCase &c : cases) {
        SCOPED_TRACE(c.name);
        // QStringList comparison covers order and count as well as the texts, so a repeat kept or
        // dropped wrongly fails too.
        EXPECT_EQ(extract_urls_from_text(c.text, c.dedupe), c.expected);
    }
}

// Text may be handed over in pieces as long as each cut follows a character that ends a link. The
// result must then be the same as for the text in one go.
TEST(UrlExtract, PiecesCutAfterALinkEndGiveTheSameLinks)
{
    // The first link comes twice, so some cuts put its two copies into different pieces.
    const QString text
        = u"a https://a.com/1 b\u3000https://b.com/2) https://a.com/1 <https://c.com>"_s;
    for (qsizetype cut = 0; cut < text.size(); ++cut) {
        // A cut inside a link would make the first piece yield a shortened link and lose the rest,
        // so such positions are left out. Position 0 is allowed: the first piece is then empty.
        if (cut > 0 && !ends_link(text[cut - 1].unicode()))
            continue;
        SCOPED_TRACE(cut);
        UrlSet seen;
        QStringList links;
        append_urls_from_text(QStringView(text).left(cut), true, seen, links);
        append_urls_from_text(QStringView(text).mid(cut), true, seen, links);
        EXPECT_EQ(links, extract_urls_from_text(text));
    }
}

// Links are scanned in blocks of characters: a character that ends a link must end it at every
// place in a block, and one that does not must be passed over at every place.
TEST(UrlExtract, EveryCharacterEndsALinkOrNotWhereverItStands)
{
    // ASCII white space, quotes and angle brackets, followed by the Unicode spaces and line
    // separators. 0x2000 and 0x200A are the two ends of a range of spaces.
    const char16_t enders[] = { u' ', u'\t', u'\n', u'\r', u'\v', u'\f', u'"', u'\'', u'<', u'>',
        0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    // Several of these sit right beside an ender, where a range check that is off by one would
    // show: '!' lies between the space and the double quote, and 0x200B follows 0x200A. 0xD83D is
    // half of a surrogate pair and must pass on its own, and 0xFFFF is the largest 16-bit value.
    const char16_t others[] = { u'!', u'~', 0x7F, 0x80, 0x200B, u'中', u'，', 0xD83D, 0xFFFF };
    const QString scheme = u"https://"_s;
    // Each step adds one x in front of the tested character and so moves it one place further from
    // the scheme.
    for (int before = 0; before < 20; ++before) {
        const QString head = scheme + QString(before, u'x');
        for (const char16_t c : enders) {
            SCOPED_TRACE(QString::number(c, 16).toStdString() + " after " + std::to_string(before));
            const QString text = head + QChar(c) + u"yyyyyyyyyyyyyyyy"_s;
            EXPECT_EQ(
                extract_urls_from_text(text), before == 0 ? QStringList() : QStringList { head });
        }
        for (const char16_t c : others) {
            SCOPED_TRACE(QString::number(c, 16).toStdString() + " after " + std::to_string(before));
            // Here the whole text is the link, even when the tested character comes straight after
            // the scheme. A scan that stopped early would lose the y tail.
            const QString text = head + QChar(c) + u"yyyyyyyyyyyyyyyy"_s;
            EXPECT_EQ(extract_urls_from_text(text), QStringList { text });
        }
    }
}

// Enough links to make the set grow many times: each is new once, and found again after growing.
TEST(UrlExtract, LinkSetKeepsEveryLinkAcrossGrowth)
{
    QStringList links;
    // Gives 10000 links. The upper-case twin of each differs from it in case alone, so a set that
    // ignored case would refuse it in the first pass.
    for (int i = 0; i < 5000; ++i)
        links << u"https://a.com/%1"_s.arg(i) << u"https://a.com/%1"_s.arg(i).toUpper();
    UrlSet set;
    // insert() returns true only for a link that is new to the set, so this pass also shows that
    // no two different links are taken for the same one.
    for (const QString &link : links)
        EXPECT_TRUE(set.insert(link));
    for (const QString &link : links) {
        // An equal text at another address is the same link.
        const QString copy(link.constData(), link.size());
        // The same call serves as the lookup: false means the link was found, including those
        // stored before the set grew.
        EXPECT_FALSE(set.insert(copy));
    }
    // The loop above stops at 4999, so this link was never inserted. It shows that the set still
    // takes new links and does not merely refuse everything by now.
    const QString absent = u"https://a.com/5000"_s;
    EXPECT_TRUE(set.insert(absent));
}

// Shared by the tests of the two single-site rewrites. For a row with changed false, expected is
// the link that comes back untouched.
struct RewriteCase
{
    const char *name;
    QString input;
    QString expected;
    bool changed;
};

TEST(UrlToutiao, RewritesArticleLinksOnly)
{
    const RewriteCase cases[] = {
        { "plain", u"https://www.toutiao.com/article/7234567/"_s,
            u"https://www.toutiao.com/video/7234567"_s, true },
        { "slash and query", u"https://www.toutiao.com/article/123/?log_from=x&a=1"_s,
            u"https://www.toutiao.com/video/123?log_from=x&a=1"_s, true },
        { "no slash, fragment", u"http://www.toutiao.com/article/123#c"_s,
            u"http://www.toutiao.com/video/123#c"_s, true },
        { "case ignored, base kept", u"  HTTPS://WWW.TouTiao.com/ARTICLE/9/ "_s,
            u"HTTPS://WWW.TouTiao.com/video/9"_s, true },
        { "further path segment", u"https://www.toutiao.com/article/123/456/"_s,
            u"https://www.toutiao.com/article/123/456/"_s, false },
        { "two slashes", u"https://www.toutiao.com/article/123//"_s,
            u"https://www.toutiao.com/article/123//"_s, false },
        { "id not digits", u"https://www.toutiao.com/article/abc/"_s,
            u"https://www.toutiao.com/article/abc/"_s, false },
        { "no id", u"https://www.toutiao.com/article/"_s, u"https://www.toutiao.com/article/"_s,
            false },
        { "other host", u"https://m.toutiao.com/article/1/"_s,
            u"https://m.toutiao.com/article/1/"_s, false },
        { "host as prefix", u"https://www.toutiao.com.evil.cn/article/1/"_s,
            u"https://www.toutiao.com.evil.cn/article/1/"_s, false },
        { "already a video", u"https://www.toutiao.com/video/1/"_s,
            u"https://www.toutiao.com/video/1/"_s, false },
        { "blank", u" \t"_s, QString(), false },
    };
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        const RewriteResult r = convert_toutiao_article_to_video(c.input);
        EXPECT_EQ(r.url, c.expected);
        // Checked apart from the link, because trimming alone does not count as a change: the
        // blank row goes from " \t" to an empty text with changed false.
        EXPECT_EQ(r.changed, c.changed);
    }
}

// Unlike the Toutiao rewrite, this one takes the query apart and builds it again, so even
// parameters it has no interest in can come back spelled differently.
TEST(UrlBaidu, RewritesShareLinksToLandingLinks)
{
    // The path must match exactly, including case and without a trailing slash, while the host may
    // be in any case. A port, a user part or a stray bracket keeps the link from matching.
    const QString share = u"https://mbd.baidu.com/newspage/data/videoshare"_s;
    // The landing form always carries sourceFrom=share. An existing sourceFrom keeps its place and
    // gets the new value; otherwise the pair is added at the end, ahead of any fragment.
    const QString landing = u"https://mbd.baidu.com/newspage/data/videolanding"_s;
    // Pairs are split at "&" and then at the first "=", decoded, stored by key and encoded again.
    // "a=1&b=2&a=3" gives "a=3&b=2", as a repeated key keeps its first place but takes the last
    // value. "a+b%20c" decodes to "a b c" and returns as "a+b+c". A percent sign without two hex
    // digits is taken literally, so "100%" returns as "100%25". Bytes that are not UTF-8 become
    // U+FFFD: one for the cut-off %E4%B8, two for %C0%80.
    const RewriteCase cases[] = {
        { "sourceFrom replaced in place", share + u"?nid=sv_1&sourceFrom=app&x=2"_s,
            landing + u"?nid=sv_1&sourceFrom=share&x=2"_s, true },
        { "sourceFrom added last", share + u"?nid=1"_s, landing + u"?nid=1&sourceFrom=share"_s,
            true },
        { "order of nid then sourceFrom kept", share + u"?nid=1&sourceFrom=x"_s,
            landing + u"?nid=1&sourceFrom=share"_s, true },
        { "no query", share, landing + u"?sourceFrom=share"_s, true },
        { "empty query and fragment", share + u"?#"_s, landing + u"?sourceFrom=share"_s, true },
        { "fragment survives", share + u"?nid=1#top"_s, landing + u"?nid=1&sourceFrom=share#top"_s,
            true },
        { "piece without =", share + u"?flag&nid=1"_s, landing + u"?flag=&nid=1&sourceFrom=share"_s,
            true },
        { "empty pieces skipped", share + u"?&&a=&"_s, landing + u"?a=&sourceFrom=share"_s, true },
        { "repeat keeps first place, last value", share + u"?a=1&b=2&a=3"_s,
            landing + u"?a=3&b=2&sourceFrom=share"_s, true },
        { "split at the first =", share + u"?a=b=c"_s, landing + u"?a=b%3Dc&sourceFrom=share"_s,
            true },
        { "plus and escapes decoded, re-encoded",
            share + u"?q=a+b%20c&t=%e4%b8%ad&raw=中&sym=a*b/~_.-"_s,
            landing + u"?q=a+b+c&t=%E4%B8%AD&raw=%E4%B8%AD&sym=a%2Ab%2F~_.-&sourceFrom=share"_s,
            true },
        { "invalid UTF-8 becomes U+FFFD", share + u"?a=%FF&b=%E4%B8&c=%C0%80"_s,
            landing + u"?a=%EF%BF%BD&b=%EF%BF%BD&c=%EF%BF%BD%EF%BF%BD&sourceFrom=share"_s, true },
        { "stray percent", share + u"?p=100%&z=%zz"_s,
            landing + u"?p=100%25&z=%25zz&sourceFrom=share"_s, true },
        { "escaped key", share + u"?a%3Db=1"_s, landing + u"?a%3Db=1&sourceFrom=share"_s, true },
        { "scheme lower-cased, host as written",
            u"HTTP://MBD.Baidu.COM/newspage/data/videoshare?nid=1"_s,
            u"http://MBD.Baidu.COM/newspage/data/videolanding?nid=1&sourceFrom=share"_s, true },
        { "no scheme", u"//mbd.baidu.com/newspage/data/videoshare?nid=1"_s,
            landing + u"?nid=1&sourceFrom=share"_s, true },
        { "trailing slash", share + u"/?nid=1"_s, share + u"/?nid=1"_s, false },
        { "path case counts", u"https://mbd.baidu.com/newspage/data/VideoShare"_s,
            u"https://mbd.baidu.com/newspage/data/VideoShare"_s, false },
        { "port", u"https://mbd.baidu.com:443/newspage/data/videoshare"_s,
            u"https://mbd.baidu.com:443/newspage/data/videoshare"_s, false },
        { "user part", u"https://u@mbd.baidu.com/newspage/data/videoshare"_s,
            u"https://u@mbd.baidu.com/newspage/data/videoshare"_s, false },
        { "unbalanced bracket", u"https://[mbd.baidu.com/newspage/data/videoshare"_s,
            u"https://[mbd.baidu.com/newspage/data/videoshare"_s, false },
        { "already landing", landing + u"?nid=1"_s, landing + u"?nid=1"_s, false },
        { "other host", u"https://baidu.com/newspage/data/videoshare"_s,
            u"https://baidu.com/newspage/data/videoshare"_s, false },
        { "blank", QString(), QString(), false },
    };
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        const RewriteResult r = convert_baidu_videoshare_to_landing(c.input);
        EXPECT_EQ(r.url, c.expected);
        // A rewritten row must also report the change, and a row outside the rule must come back
        // exactly as it went in with changed false.
        EXPECT_EQ(r.changed, c.changed);
    }
}

TEST(UrlNormalize, AppliesAtMostOneRewrite)
{
    struct Case
    {
        const char *name;
        QString input;
        // Holds the link to download, the link it came from and a note for the user. Without a
        // rewrite the source is nullopt and the note is empty.
        NormalizedUrl expected;
    } cases[] = {
        { "toutiao", u" https://www.toutiao.com/article/5/ "_s,
            { u"https://www.toutiao.com/video/5"_s, u"https://www.toutiao.com/article/5/"_s,
                u"头条文章链接已自动转换为 video 下载链接"_s } },
        { "baidu", u"https://mbd.baidu.com/newspage/data/videoshare?nid=2"_s,
            { u"https://mbd.baidu.com/newspage/data/videolanding?nid=2&sourceFrom=share"_s,
                u"https://mbd.baidu.com/newspage/data/videoshare?nid=2"_s,
                u"百度/百家号分享链接已自动转换为 videolanding 下载链接"_s } },
        { "no rewrite", u"\thttps://www.youtube.com/watch?v=x\n"_s,
            { u"https://www.youtube.com/watch?v=x"_s, std::nullopt, QString() } },
        { "blank", u"   "_s, { QString(), std::nullopt, QString() } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const NormalizedUrl n = normalize_download_url(c.input);
        EXPECT_EQ(n.download_url, c.expected.download_url);
        // The source is the trimmed input, not the raw one: the Toutiao row is typed with blanks
        // around it and its source has none.
        EXPECT_EQ(n.source_url, c.expected.source_url);
        EXPECT_EQ(n.note, c.expected.note);
    }
}

// Links as the Chinese video apps and sites hand them out, alone or inside their share texts:
// each gives the link the engine takes, and keeps the link as given as its source.
TEST(UrlShareForms, TextGivesTheLinkTheEngineTakes)
{
    // The notes are compared word for word, so changing the wording in the rules means changing it
    // here as well.
    const QString douyin_note = u"抖音分享链接已自动转换为 video 下载链接"_s;
    const QString bili_note = u"B站手机版链接已自动转换为网页版链接"_s;
    const QString xhs_note = u"小红书 discovery 链接已自动转换为 explore 链接"_s;
    // The common target of the Douyin rows. The video id comes from modal_id or from the path; the
    // other parameters are dropped, and http or a missing www is brought to this one form.
    const QString douyin_video = u"https://www.douyin.com/video/7301234567890123456"_s;
    struct Case
    {
        const char *name;
        QString text; // what is typed or pasted
        QString link; // the link found in it
        QString download; // the link the task downloads
        QString note; // empty: the link stays as it is
    } cases[] = {
        { "douyin jingxuan", u"https://www.douyin.com/jingxuan?modal_id=7301234567890123456"_s,
            u"https://www.douyin.com/jingxuan?modal_id=7301234567890123456"_s, douyin_video,
            douyin_note },
        { "douyin discover among other keys",
            u"看这个 https://www.douyin.com/discover?aid=1&modal_id=7301234567890123456&x=y 好看"_s,
            u"https://www.douyin.com/discover?aid=1&modal_id=7301234567890123456&x=y"_s,
            douyin_video, douyin_note },
        { "douyin user page",
            u"https://www.douyin.com/user/MS4wLjABAAAA-x_y?from_tab_name=main&modal_id=7301234567890123456"_s,
            u"https://www.douyin.com/user/MS4wLjABAAAA-x_y?from_tab_name=main&modal_id=7301234567890123456"_s,
            douyin_video, douyin_note },
        { "douyin without www", u"http://douyin.com/jingxuan?modal_id=7301234567890123456"_s,
            u"http://douyin.com/jingxuan?modal_id=7301234567890123456"_s, douyin_video,
            douyin_note },
        { "iesdouyin share page",
            u"https://www.iesdouyin.com/share/video/7301234567890123456/?region=CN&mid=1"_s,
            u"https://www.iesdouyin.com/share/video/7301234567890123456/?region=CN&mid=1"_s,
            douyin_video, douyin_note },
        { "douyin vsdetail", u"https://www.douyin.com/vsdetail/7301234567890123456"_s,
            u"https://www.douyin.com/vsdetail/7301234567890123456"_s, douyin_video, douyin_note },
        { "douyin video stays", u"https://www.douyin.com/video/7301234567890123456"_s, douyin_video,
            douyin_video, QString() },
        { "douyin modal_id not a number", u"https://www.douyin.com/jingxuan?modal_id=abc"_s,
            u"https://www.douyin.com/jingxuan?modal_id=abc"_s,
            u"https://www.douyin.com/jingxuan?modal_id=abc"_s, QString() },
        { "douyin page without modal_id", u"https://www.douyin.com/jingxuan"_s,
            u"https://www.douyin.com/jingxuan"_s, u"https://www.douyin.com/jingxuan"_s, QString() },
        { "modal_id elsewhere", u"https://example.com/jingxuan?modal_id=7301234567890123456"_s,
            u"https://example.com/jingxuan?modal_id=7301234567890123456"_s,
            u"https://example.com/jingxuan?modal_id=7301234567890123456"_s, QString() },
        { "douyin share text",
            u"7.99 复制打开抖音，看看【某某的作品】今天的晚霞 # 日常 https://v.douyin.com/iRNBho6u/ 8@5.com :7pm"_s,
            u"https://v.douyin.com/iRNBho6u/"_s, u"https://v.douyin.com/iRNBho6u/"_s, QString() },
        { "douyin short link before Chinese",
            u"https://v.douyin.com/iRNBho6u/复制此链接，打开Dou音搜索，直接观看视频！"_s,
            u"https://v.douyin.com/iRNBho6u/"_s, u"https://v.douyin.com/iRNBho6u/"_s, QString() },
        { "bilibili mobile with part",
            u"https://m.bilibili.com/video/BV1xx411c7mD?p=3&share_source=copy_web"_s,
            u"https://m.bilibili.com/video/BV1xx411c7mD?p=3&share_source=copy_web"_s,
            u"https://www.bilibili.com/video/BV1xx411c7mD?p=3"_s, bili_note },
        { "bilibili mobile av id", u"http://m.bilibili.com/video/av170001/"_s,
            u"http://m.bilibili.com/video/av170001/"_s,
            u"https://www.bilibili.com/video/av170001"_s, bili_note },
        { "bilibili web stays", u"https://www.bilibili.com/video/BV1xx411c7mD?p=2"_s,
            u"https://www.bilibili.com/video/BV1xx411c7mD?p=2"_s,
            u"https://www.bilibili.com/video/BV1xx411c7mD?p=2"_s, QString() },
        { "bilibili share text", u"【某某的视频-哔哩哔哩】 https://b23.tv/AbCdEfG"_s,
            u"https://b23.tv/AbCdEfG"_s, u"https://b23.tv/AbCdEfG"_s, QString() },
        { "bilibili mobile before Chinese",
            u"https://m.bilibili.com/video/BV1xx411c7mD?p=2，快来看"_s,
            u"https://m.bilibili.com/video/BV1xx411c7mD?p=2"_s,
            u"https://www.bilibili.com/video/BV1xx411c7mD?p=2"_s, bili_note },
        { "xiaohongshu discovery item keeps its token",
            u"https://www.xiaohongshu.com/discovery/item/64f1a2b3c4d5e6f7a8b9c0d1?xsec_token=AB1x%3D&xsec_source=pc_share"_s,
            u"https://www.xiaohongshu.com/discovery/item/64f1a2b3c4d5e6f7a8b9c0d1?xsec_token=AB1x%3D&xsec_source=pc_share"_s,
            u"https://www.xiaohongshu.com/explore/64f1a2b3c4d5e6f7a8b9c0d1?xsec_token=AB1x%3D&xsec_source=pc_share"_s,
            xhs_note },
        { "xiaohongshu discovery item alone",
            u"https://www.xiaohongshu.com/discovery/item/64f1a2b3c4d5e6f7a8b9c0d1"_s,
            u"https://www.xiaohongshu.com/discovery/item/64f1a2b3c4d5e6f7a8b9c0d1"_s,
            u"https://www.xiaohongshu.com/explore/64f1a2b3c4d5e6f7a8b9c0d1"_s, xhs_note },
        { "xiaohongshu explore stays",
            u"https://www.xiaohongshu.com/explore/64f1a2b3c4d5e6f7a8b9c0d1?xsec_token=x"_s,
            u"https://www.xiaohongshu.com/explore/64f1a2b3c4d5e6f7a8b9c0d1?xsec_token=x"_s,
            u"https://www.xiaohongshu.com/explore/64f1a2b3c4d5e6f7a8b9c0d1?xsec_token=x"_s,
            QString() },
        { "xiaohongshu share text",
            u"64 小明发布了一篇小红书笔记，快来看吧！ 😆 Cn5FoQXrbGG2hpa 😆 http://xhslink.com/a/AbCdEfGh，复制本条信息，打开【小红书】App查看精彩内容！"_s,
            u"http://xhslink.com/a/AbCdEfGh"_s, u"http://xhslink.com/a/AbCdEfGh"_s, QString() },
        { "xiaohongshu link in brackets before Chinese",
            u"（https://www.xiaohongshu.com/discovery/item/64f1a2b3c4d5e6f7a8b9c0d1）。"_s,
            u"https://www.xiaohongshu.com/discovery/item/64f1a2b3c4d5e6f7a8b9c0d1"_s,
            u"https://www.xiaohongshu.com/explore/64f1a2b3c4d5e6f7a8b9c0d1"_s, xhs_note },
        { "a lookalike host keeps the Chinese", u"https://notdouyin.com/x，看"_s,
            u"https://notdouyin.com/x，看"_s, u"https://notdouyin.com/x，看"_s, QString() },
        { "a port or user part is no plain host",
            u"https://m.bilibili.com:8443/video/BV1xx411c7mD"_s,
            u"https://m.bilibili.com:8443/video/BV1xx411c7mD"_s,
            u"https://m.bilibili.com:8443/video/BV1xx411c7mD"_s, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList links = extract_urls_from_text(c.text);
        // Fatal, because front() below needs a list that is not empty. It also checks that the
        // surrounding share text gives no second link.
        ASSERT_EQ(links, QStringList { c.link });
        const NormalizedUrl n = normalize_download_url(links.front());
        EXPECT_EQ(n.download_url, c.download);
        EXPECT_EQ(n.note, c.note);
        // Source and note go together: a link that stays as it is has neither. The explicit
        // optional is needed because nullopt and a plain QString have no common type for the
        // conditional.
        EXPECT_EQ(n.source_url, c.note.isEmpty() ? std::nullopt : std::optional<QString>(c.link));
    }
}

// A share text that runs on after one of these links may hold the next link right after it.
TEST(UrlShareForms, TheNextLinkAfterTheCutIsFound)
{
    // Scanning has to resume at the place of the cut, not at the next white space, as this text
    // has none and the second link would be lost. The final "。" is cut off as well. The
    // parentheses around the list keep the macro from splitting it at its comma.
    EXPECT_EQ(extract_urls_from_text(u"https://b23.tv/AbC，还有https://b23.tv/XyZ。"_s),
        (QStringList { u"https://b23.tv/AbC"_s, u"https://b23.tv/XyZ"_s }));
}

TEST(UrlClassify, FirstMatchingRuleGivesTheKind)
{
    // Order matters, since the YouTube rule accepts its host name anywhere in the link:
    // "?next=youtube.com/x" on a foreign host counts as YouTube, but a Toutiao video with
    // "?from=youtube.com" stays a Toutiao video because that rule comes first. Classifying is
    // looser than rewriting: "/article/1/2/" and "videoshare/" get their site's kind although the
    // rewrites leave such links alone. The bare ixigua.com and a Baidu host with a port fall
    // through to 未知.
    const std::pair<QString, QString> cases[] = {
        { u"https://www.toutiao.com/article/1/"_s, u"头条文章"_s },
        { u"https://www.toutiao.com/article/1/2/"_s, u"头条文章"_s },
        { u"  HTTPS://WWW.TOUTIAO.COM/Article/1 "_s, u"头条文章"_s },
        { u"https://www.toutiao.com/video/1/?from=youtube.com"_s, u"头条视频"_s },
        { u"https://www.ixigua.com/123"_s, u"西瓜视频"_s },
        { u"https://v.ixigua.com/abc/"_s, u"西瓜视频"_s },
        { u"https://m.ixigua.com/video/1"_s, u"西瓜视频"_s },
        { u"https://ixigua.com/123"_s, u"未知"_s },
        { u"https://mbd.baidu.com/newspage/data/videoshare?nid=1"_s, u"百度/百家号视频"_s },
        { u"https://mbd.baidu.com/newspage/data/videoshare/?nid=1"_s, u"百度/百家号视频"_s },
        { u"https://mbd.baidu.com/newspage/data/videolanding?nid=1"_s, u"百度/百家号视频"_s },
        { u"https://mbd.baidu.com:443/newspage/data/videoshare"_s, u"未知"_s },
        { u"https://www.youtube.com/watch?v=1"_s, u"YouTube"_s },
        { u"https://youtu.be/abc"_s, u"YouTube"_s },
        { u"https://example.com/?next=youtube.com/x"_s, u"YouTube"_s },
        { u"https://example.com/v/1"_s, u"未知"_s },
        { QString(), u"未知"_s },
    };
    for (const auto &[url, kind] : cases) {
        SCOPED_TRACE(url.toStdString());
        const UrlClass c = classify_url(url);
        EXPECT_EQ(c.kind, kind);
        // Expected for every row, including an unknown site and an empty link, so an unknown kind
        // does not by itself mark a link as unsupported.
        EXPECT_TRUE(c.supported);
    }
}

} // namespace

} // namespace zorvell

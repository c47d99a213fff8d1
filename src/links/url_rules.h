#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Host names the link rules recognise (lower case).
inline const QString TOUTIAO_WEB_HOST = QStringLiteral("www.toutiao.com");
inline const QStringList XIGUA_HOSTS { QStringLiteral("www.ixigua.com"),
    QStringLiteral("v.ixigua.com"), QStringLiteral("m.ixigua.com") };
inline const QString BAIDU_SHARE_HOST = QStringLiteral("mbd.baidu.com");
inline const QStringList YOUTUBE_HOSTS { QStringLiteral("youtube.com"),
    QStringLiteral("youtu.be") };

// Links in text order; with dedupe only the first of identical links.
QStringList extract_urls_from_text(const QString &text, bool dedupe = true);

// The same scan for text that arrives in pieces: appends the links of text to out; with dedupe
// a link already in seen is skipped, and every new one is added to seen.
void append_urls_from_text(QStringView text, bool dedupe, QSet<QString> &seen, QStringList &out);

// True for the characters a link never contains: every Unicode white space (the White_Space
// property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), < > " and '. Text may be cut after such a character without changing its links.
constexpr bool ends_link(char16_t c)
{
    if (c < 0x80) {
        if (c < 0x20)
            return c >= 0x09 && c <= 0x0D;
        // Bit c - 0x20 marks the space, " ' < and >.
        return c < 0x60 && ((0x5000'0085ULL >> (c - 0x20)) & 1);
    }
    if (c < 0x1680)
        return c == 0x85 || c == 0xA0;
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

struct RewriteResult
{
    QString url;
    bool changed = false;
};
RewriteResult convert_toutiao_article_to_video(const QString &url);
RewriteResult convert_baidu_videoshare_to_landing(const QString &url);

struct NormalizedUrl
{
    QString download_url;
    std::optional<QString> source_url; // the input, when a rewrite happened
    QString note;
};
NormalizedUrl normalize_download_url(const QString &url);

struct UrlClass
{
    QString kind;
    bool supported = true;
};
UrlClass classify_url(const QString &url);

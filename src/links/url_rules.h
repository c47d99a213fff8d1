#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Host names the link rules recognise (lower case).
inline const QString TOUTIAO_WEB_HOST = QStringLiteral("www.toutiao.com");
inline const QStringList XIGUA_HOSTS{QStringLiteral("www.ixigua.com"), QStringLiteral("v.ixigua.com"),
                                      QStringLiteral("m.ixigua.com")};
inline const QString BAIDU_SHARE_HOST = QStringLiteral("mbd.baidu.com");
inline const QStringList YOUTUBE_HOSTS{QStringLiteral("youtube.com"), QStringLiteral("youtu.be")};

// Links in text order; with dedupe only the first of identical links.
QStringList extract_urls_from_text(const QString &text, bool dedupe = true);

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

#include "links/url_rules.h"
#include "tasks/text_util.h"

#include "links/utf8_decoder.h"

#include <QHash>
#include <QList>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

bool is_ascii_digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
        || c == '.' || c == '-' || c == '~';
}

// Form decoding of one query key or value: "+" is a space, %XX a byte, and the bytes are read as
// UTF-8 with U+FFFD for each invalid sequence. Other characters stand for themselves.
QString form_decode(QStringView text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    qsizetype literal = -1; // start of a run of characters copied as they are
    auto flush_literal = [&](qsizetype end) {
        if (literal >= 0)
            bytes += text.mid(literal, end - literal).toUtf8();
        literal = -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'+') {
            flush_literal(i);
            bytes += ' ';
        } else if (c == u'%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0
            && hex_value(text[i + 2]) >= 0) {
            flush_literal(i);
            bytes += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (literal < 0) {
            literal = i;
        }
    }
    flush_literal(text.size());
    return Utf8Decoder::decode_all(bytes, Utf8Decoder::Invalid::Replace);
}

void form_encode(const QString &text, QByteArray &out)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
}

// A query as an ordered map: a repeated key keeps its first place and takes its last value.
class QueryMap
{
public:
    void set(const QString &key, const QString &value)
    {
        const auto it = index_.constFind(key);
        if (it != index_.cend()) {
            items_[*it].second = value;
            return;
        }
        index_.insert(key, items_.size());
        items_.append({ key, value });
    }
    QByteArray encoded() const
    {
        QByteArray out;
        for (const auto &[key, value] : items_) {
            if (!out.isEmpty())
                out += '&';
            form_encode(key, out);
            out += '=';
            form_encode(value, out);
        }
        return out;
    }

private:
    QList<std::pair<QString, QString>> items_;
    QHash<QString, qsizetype> index_;
};

// The parts of a link in the generic URI syntax.
struct UriParts
{
    QString scheme; // lower case; empty when the link has none
    bool has_authority = false;
    QStringView authority, path, query, fragment;
};

bool is_scheme_char(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
        || c == u'+' || c == u'-' || c == u'.';
}

std::optional<UriParts> split_uri(QStringView link)
{
    UriParts parts;
    QStringView rest = link;
    qsizetype colon = -1;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar c = rest[i];
        if (c == u':') {
            colon = i;
            break;
        }
        if (c == u'/' || c == u'?' || c == u'#' || !is_scheme_char(c))
            break;
    }
    if (colon > 0 && rest[0].isLetter() && rest[0].unicode() < 0x80) {
        parts.scheme = rest.left(colon).toString().toLower();
        rest = rest.mid(colon + 1);
    }
    if (rest.startsWith(u"//")) {
        qsizetype end = 2;
        while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#')
            ++end;
        parts.has_authority = true;
        parts.authority = rest.mid(2, end - 2);
        rest = rest.mid(end);
        // An IP literal needs both brackets.
        if (parts.authority.contains(u'[') != parts.authority.contains(u']'))
            return std::nullopt;
    }
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        parts.fragment = rest.mid(hash + 1);
        rest = rest.left(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        parts.query = rest.mid(question + 1);
        rest = rest.left(question);
    }
    parts.path = rest;
    return parts;
}

bool is_ascii_alnum(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || is_ascii_digit(c);
}

// A host of hosts, or a subdomain of one; host is compared without regard to letter case.
bool is_on_hosts(QStringView host, const QStringList &hosts)
{
    return std::any_of(hosts.cbegin(), hosts.cend(), [host](const QString &h) {
        return host.endsWith(h, Qt::CaseInsensitive)
            && (host.size() == h.size() || host[host.size() - h.size() - 1] == u'.');
    });
}

// The parts of an http or https link with a plain host (no user part, no port).
std::optional<UriParts> web_link_parts(const QString &link)
{
    std::optional<UriParts> parts = split_uri(link);
    if (!parts || !parts->has_authority || (parts->scheme != u"https" && parts->scheme != u"http")
        || parts->authority.contains(u'@') || parts->authority.contains(u':'))
        return std::nullopt;
    return parts;
}

// The path segment after prefix, when it is the last one (a trailing "/" allowed).
QStringView path_id(QStringView path, QStringView prefix)
{
    if (!path.startsWith(prefix, Qt::CaseInsensitive))
        return {};
    QStringView id = path.mid(prefix.size());
    if (id.endsWith(u'/'))
        id.chop(1);
    return id.contains(u'/') ? QStringView() : id;
}

// The raw value of the first key of a query, empty when absent.
QStringView query_value(QStringView query, QStringView key)
{
    for (const QStringView piece : query.tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        if (eq == key.size() && piece.startsWith(key))
            return piece.mid(eq + 1);
    }
    return {};
}

} // namespace

qsizetype skip_plain_link_run(QStringView text, qsizetype from)
{
#if defined(__SSE2__)
    const char16_t *units = text.utf16();
    const __m128i below = _mm_set1_epi16(0x21), above = _mm_set1_epi16(0x7E);
    const __m128i quote = _mm_set1_epi16('"'), apostrophe = _mm_set1_epi16('\'');
    const __m128i less = _mm_set1_epi16('<'), greater = _mm_set1_epi16('>');
    for (; from + 8 <= text.size(); from += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + from));
        // Signed compares: units from 0x8000 count as below 0x21, so they stop the run too.
        __m128i stop = _mm_or_si128(_mm_cmplt_epi16(v, below), _mm_cmpgt_epi16(v, above));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi16(v, quote));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi16(v, apostrophe));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi16(v, less));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi16(v, greater));
        if (_mm_movemask_epi8(stop))
            break;
    }
#endif
    return from;
}

quint32 UrlSet::hash_of(QStringView link)
{
    const size_t hash
        = std::hash<std::u16string_view> {}(std::u16string_view(link.utf16(), size_t(link.size())));
    return std::max<quint32>(quint32(hash ^ (hash >> 32)), 1);
}

size_t UrlSet::find(QStringView link, quint32 hash) const
{
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.hash == 0 || (slot.hash == hash && links_[slot.link] == link))
            return i;
    }
}

void UrlSet::prefetch(quint32 hash) const
{
#if defined(__SSE2__)
    if (!slots_.empty())
        _mm_prefetch(
            reinterpret_cast<const char *>(&slots_[hash & (slots_.size() - 1)]), _MM_HINT_T0);
#else
    Q_UNUSED(hash);
#endif
}

bool UrlSet::insert(QStringView link, quint32 hash)
{
    // At most half full, so probes stay short.
    if (2 * (links_.size() + 1) > slots_.size())
        grow();
    Slot &slot = slots_[find(link, hash)];
    if (slot.hash != 0)
        return false;
    slot = { hash, quint32(links_.size()) };
    links_.push_back(link);
    return true;
}

void UrlSet::grow()
{
    const size_t size = std::max<size_t>(64, 2 * slots_.size());
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    const size_t mask = size - 1;
    for (const Slot &slot : old) {
        if (slot.hash == 0)
            continue;
        size_t i = slot.hash & mask;
        while (slots_[i].hash != 0)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void append_urls_from_text(QStringView text, bool dedupe, UrlSet &seen, QStringList &out)
{
    if (!dedupe) {
        for_each_url_in_text(text, [&](QStringView link) { out.append(link.toString()); });
        return;
    }
    // Copied before the lookup, since text may not outlive seen; a moved QString keeps its
    // buffer, so the view in seen stays valid inside out.
    std::array<QString, UrlSet::BATCH> batch;
    size_t count = 0;
    auto flush = [&] {
        seen.insert_batch(
            count, [&](size_t i) { return QStringView(batch[i]); },
            [&](size_t i) { out.append(std::move(batch[i])); });
        count = 0;
    };
    for_each_url_in_text(text, [&](QStringView link) {
        batch[count++] = link.toString();
        if (count == batch.size())
            flush();
    });
    flush();
}

QStringList extract_urls_from_text(const QString &text, bool dedupe)
{
    QStringList out;
    UrlSet seen; // views into text, which outlives it
    for_each_url_in_text(text, [&](QStringView link) {
        if (!dedupe || seen.insert(link))
            out.append(url_string(text, link));
    });
    return out;
}

RewriteResult convert_toutiao_article_to_video(const QString &url)
{
    const QString link = url.trimmed();
    const QStringView v(link);
    const RewriteResult unchanged { link, false };
    qsizetype p = 0;
    if (v.startsWith(u"https://", Qt::CaseInsensitive))
        p = 8;
    else if (v.startsWith(u"http://", Qt::CaseInsensitive))
        p = 7;
    else
        return unchanged;
    if (!v.mid(p).startsWith(TOUTIAO_WEB_HOST, Qt::CaseInsensitive))
        return unchanged;
    p += TOUTIAO_WEB_HOST.size();
    const QStringView base = v.left(p);
    if (!v.mid(p).startsWith(u"/article/", Qt::CaseInsensitive))
        return unchanged;
    p += 9;
    const qsizetype id_start = p;
    while (p < v.size() && is_ascii_digit(v[p]))
        ++p;
    if (p == id_start)
        return unchanged;
    const QStringView id = v.mid(id_start, p - id_start);
    if (p < v.size() && v[p] == u'/')
        ++p;
    if (p < v.size() && v[p] != u'?' && v[p] != u'#')
        return unchanged;
    QString video = base.toString();
    video.append(u"/video/").append(id).append(v.mid(p));
    return { video, true };
}

RewriteResult convert_baidu_videoshare_to_landing(const QString &url)
{
    const QString link = url.trimmed();
    const RewriteResult unchanged { link, false };
    if (link.isEmpty())
        return unchanged;
    const std::optional<UriParts> parts = split_uri(link);
    if (!parts || !parts->has_authority || parts->authority.toString().toLower() != BAIDU_SHARE_HOST
        || parts->path != u"/newspage/data/videoshare")
        return unchanged;

    QueryMap query;
    for (const QStringView piece : parts->query.tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        if (eq < 0)
            query.set(form_decode(piece), QString());
        else
            query.set(form_decode(piece.left(eq)), form_decode(piece.mid(eq + 1)));
    }
    query.set(u"sourceFrom"_s, u"share"_s);

    QString result = parts->scheme.isEmpty() ? u"https"_s : parts->scheme;
    result.append(u"://").append(parts->authority).append(u"/newspage/data/videolanding?");
    result.append(QString::fromLatin1(query.encoded()));
    if (!parts->fragment.isEmpty())
        result += u'#' + parts->fragment.toString();
    return { result, true };
}

bool is_ascii_link_host(QStringView rest)
{
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#')
        ++end;
    QStringView host = rest.left(end);
    host = host.mid(host.lastIndexOf(u'@') + 1);
    if (const qsizetype colon = host.indexOf(u':'); colon >= 0)
        host = host.left(colon);
    return is_on_hosts(host, ASCII_LINK_HOSTS);
}

namespace {

// The forms the Chinese video apps share links in, each turned into the one their site's
// extractor takes. A link that is not of the form comes back unchanged.

// Douyin: a page that shows a video over itself (jingxuan, discover, a user's page...) names it
// in modal_id; iesdouyin.com and m.douyin.com share pages and vsdetail name it in the path.
RewriteResult convert_douyin_share_to_video(const QString &url)
{
    const RewriteResult unchanged { url, false };
    const std::optional<UriParts> parts = web_link_parts(url);
    if (!parts)
        return unchanged;
    const QString host = parts->authority.toString().toLower();
    QStringView id;
    if (host == u"www.douyin.com" || host == u"douyin.com") {
        if (parts->path.startsWith(u"/vsdetail/"))
            id = path_id(parts->path, u"/vsdetail/");
        else if (!parts->path.startsWith(u"/video/"))
            id = query_value(parts->query, u"modal_id");
    } else if (host == u"www.iesdouyin.com" || host == u"iesdouyin.com"
        || host == u"m.douyin.com") {
        id = path_id(parts->path, u"/share/video/");
    }
    if (id.isEmpty() || !std::all_of(id.begin(), id.end(), is_ascii_digit))
        return unchanged;
    return { u"https://www.douyin.com/video/"_s + id.toString(), true };
}

// Bilibili's mobile site: the same video on the web site, with the part (?p=) it names.
RewriteResult convert_bilibili_mobile_to_web(const QString &url)
{
    const RewriteResult unchanged { url, false };
    const std::optional<UriParts> parts = web_link_parts(url);
    if (!parts || parts->authority.toString().toLower() != u"m.bilibili.com")
        return unchanged;
    const QStringView id = path_id(parts->path, u"/video/");
    if (id.isEmpty() || !std::all_of(id.begin(), id.end(), is_ascii_alnum))
        return unchanged;
    QString web = u"https://www.bilibili.com/video/"_s + id.toString();
    const QStringView part = query_value(parts->query, u"p");
    if (!part.isEmpty() && std::all_of(part.begin(), part.end(), is_ascii_digit))
        web += u"?p="_s + part.toString();
    return { web, true };
}

// Xiaohongshu: a discovery item is the explore page of the same note. Its query goes along as
// written, since the site serves a shared note only with its xsec_token.
RewriteResult convert_xiaohongshu_discovery_to_explore(const QString &url)
{
    const RewriteResult unchanged { url, false };
    const std::optional<UriParts> parts = web_link_parts(url);
    if (!parts)
        return unchanged;
    const QString host = parts->authority.toString().toLower();
    if (host != u"www.xiaohongshu.com" && host != u"xiaohongshu.com")
        return unchanged;
    const QStringView id = path_id(parts->path, u"/discovery/item/");
    if (id.isEmpty() || !std::all_of(id.begin(), id.end(), is_ascii_alnum))
        return unchanged;
    QString explore = u"https://www.xiaohongshu.com/explore/"_s + id.toString();
    if (!parts->query.isEmpty())
        explore += u'?' + parts->query.toString();
    return { explore, true };
}

struct RewriteRule
{
    RewriteResult (*rewrite)(const QString &trimmed);
    const char16_t *note;
};

// Every rewrite of a download link; the first that changes a link is the one applied.
constexpr RewriteRule REWRITE_RULES[] = {
    { convert_toutiao_article_to_video, u"头条文章链接已自动转换为 video 下载链接" },
    { convert_baidu_videoshare_to_landing,
        u"百度/百家号分享链接已自动转换为 videolanding 下载链接" },
    { convert_douyin_share_to_video, u"抖音分享链接已自动转换为 video 下载链接" },
    { convert_bilibili_mobile_to_web, u"B站手机版链接已自动转换为网页版链接" },
    { convert_xiaohongshu_discovery_to_explore, u"小红书 discovery 链接已自动转换为 explore 链接" },
};

} // namespace

NormalizedUrl normalize_download_url(const QString &url)
{
    const QString link = url.trimmed();
    if (link.isEmpty())
        return { QString(), std::nullopt, QString() };
    for (const RewriteRule &rule : REWRITE_RULES) {
        if (RewriteResult r = rule.rewrite(link); r.changed)
            return { std::move(r.url), link, QString::fromUtf16(rule.note) };
    }
    return { link, std::nullopt, QString() };
}

UrlClass classify_url(const QString &url)
{
    const QString link = url.trimmed().toLower();
    if (link.contains(u"://"_s + TOUTIAO_WEB_HOST + u"/article/"_s))
        return { u"头条文章"_s, true };
    if (link.contains(u"://"_s + TOUTIAO_WEB_HOST + u"/video/"_s))
        return { u"头条视频"_s, true };
    for (const QString &host : XIGUA_HOSTS) {
        if (link.contains(u"://"_s + host + u'/'))
            return { u"西瓜视频"_s, true };
    }
    if (link.contains(BAIDU_SHARE_HOST + u"/newspage/data/videoshare"_s)
        || link.contains(BAIDU_SHARE_HOST + u"/newspage/data/videolanding"_s))
        return { u"百度/百家号视频"_s, true };
    for (const QString &host : YOUTUBE_HOSTS) {
        if (link.contains(host))
            return { u"YouTube"_s, true };
    }
    return { u"未知"_s, true };
}

} // namespace zorvell

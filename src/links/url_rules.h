#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>
#include <type_traits>
#include <vector>

namespace zorvell {

// Host names the link rules recognise (lower case).
inline const QString TOUTIAO_WEB_HOST = QStringLiteral("www.toutiao.com");
inline const QStringList XIGUA_HOSTS { QStringLiteral("www.ixigua.com"),
    QStringLiteral("v.ixigua.com"), QStringLiteral("m.ixigua.com") };
inline const QString BAIDU_SHARE_HOST = QStringLiteral("mbd.baidu.com");
inline const QStringList YOUTUBE_HOSTS { QStringLiteral("youtube.com"),
    QStringLiteral("youtu.be") };
// Sites whose links are plain ASCII, with their subdomains. Their apps' share texts put words
// straight after a link ("http://xhslink.com/a/x，复制本条信息"), so there a link ends before its
// first character outside ASCII.
inline const QStringList ASCII_LINK_HOSTS { QStringLiteral("douyin.com"),
    QStringLiteral("iesdouyin.com"), QStringLiteral("bilibili.com"), QStringLiteral("b23.tv"),
    QStringLiteral("xiaohongshu.com"), QStringLiteral("xhslink.com") };

// Whether a link whose text after "://" starts with rest (ASCII) is on a host of
// ASCII_LINK_HOSTS.
bool is_ascii_link_host(QStringView rest);

// True for the characters a link never contains: every Unicode white space (the White_Space
// property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), < > " and '. Text may be cut after such a character without changing its links.
constexpr bool ends_link(char16_t c)
{
    if (c < 0x80) {
        // Bit c marks the ASCII blanks 0x09-0x0D, the space, " ' < and >: all below 0x40.
        constexpr quint64 ASCII_ENDS = (0x1FULL << 0x09) | (1ULL << 0x20) | (1ULL << 0x22)
            | (1ULL << 0x27) | (1ULL << 0x3C) | (1ULL << 0x3E);
        return c < 0x40 && ((ASCII_ENDS >> c) & 1);
    }
    if (c < 0x1680)
        return c == 0x85 || c == 0xA0;
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

// The end of the run from `from` of printable ASCII characters that never end a link (all but the
// space, " ' < and >), checked eight at a time where the CPU allows; the characters after the
// run still need a look of their own. Links are mostly such runs.
qsizetype skip_plain_link_run(QStringView text, qsizetype from);

// Punctuation that closes the sentence or bracket around a link rather than the link itself.
constexpr bool is_trailing_punctuation(char16_t c)
{
    switch (c) {
    case u')':
    case u'.':
    case u',':
    case u';':
    case u']':
    case u'}':
    case u'>':
    case u'"':
    case u'\'':
        return true;
    default:
        return false;
    }
}

// Calls on_link with a view of each cleaned link of text, in text order, repeats included, until
// it returns false (when it returns a truth value). The one scan behind every link reader:
// callers copy only the views they keep.
template <typename OnLink> void for_each_url_in_text(QStringView text, OnLink &&on_link)
{
    const qsizetype n = text.size();
    qsizetype from = 0;
    while (from < n) {
        // Text that starts with its link, as most cells and lines do, spares the search.
        const bool here = n - from >= 4 && text[from] == u'h' && text[from + 1] == u't'
            && text[from + 2] == u't' && text[from + 3] == u'p';
        const qsizetype start = here ? from : text.indexOf(u"http", from);
        if (start < 0)
            return;
        // "http://" or "https://", the scheme in lower case only.
        qsizetype body = start + 4;
        if (body < n && text[body] == u's')
            ++body;
        if (n - body < 3 || text[body] != u':' || text[body + 1] != u'/'
            || text[body + 2] != u'/') {
            from = start + 1;
            continue;
        }
        body += 3;
        qsizetype end = body;
        qsizetype first_wide = -1; // the first character outside ASCII
        for (;;) {
            end = skip_plain_link_run(text, end);
            if (end == n || ends_link(text[end].unicode()))
                break;
            if (first_wide < 0 && text[end].unicode() >= 0x80)
                first_wide = end;
            ++end;
        }
        if (first_wide > body && is_ascii_link_host(text.mid(body, first_wide - body)))
            end = first_wide;
        if (end == body) { // a scheme alone is no link
            from = start + 1;
            continue;
        }
        from = end;
        // The scheme ends in "/", so the link never loses more than its body.
        while (is_trailing_punctuation(text[end - 1].unicode()))
            --end;
        const QStringView link = text.mid(start, end - start);
        if constexpr (std::is_same_v<decltype(on_link(link)), bool>) {
            if (!on_link(link))
                return;
        } else {
            on_link(link);
        }
    }
}

// A link cut out of owner as a string of its own; a link that is the whole of owner shares its
// text instead of copying it, the common case of a cell holding one link.
inline QString url_string(const QString &owner, QStringView link)
{
    if (link.data() == owner.constData() && link.size() == owner.size())
        return owner;
    return link.toString();
}

// Links that the caller keeps alive elsewhere: a set of views into them. Each link is hashed once.
// Probes read only a table of 32-bit hashes, each with the number of its link; the views are
// kept apart in the order inserted and read when a hash matches. Fewer than 4 Gi links, which
// memory ensures. (A QSet probes its index, then its entries, and qHash of a string is SipHash
// on many builds.)
class UrlSet
{
public:
    // False when the link was there already. The set keeps a view: link must outlive the set.
    bool insert(QStringView link) { return insert(link, hash_of(link)); }

    // Inserts link_at(0) to link_at(count - 1) in order and calls on_new(i) for each that was not
    // there yet; count is at most BATCH. All are hashed and their slots fetched first: a large
    // set is otherwise a wait on memory for every link.
    static constexpr size_t BATCH = 32;
    template <typename LinkAt, typename OnNew>
    void insert_batch(size_t count, LinkAt &&link_at, OnNew &&on_new)
    {
        std::array<quint32, BATCH> hashes;
        for (size_t i = 0; i < count; ++i) {
            hashes[i] = hash_of(link_at(i));
            prefetch(hashes[i]);
        }
        for (size_t i = 0; i < count; ++i) {
            if (insert(link_at(i), hashes[i]))
                on_new(i);
        }
    }

private:
    static quint32 hash_of(QStringView link);
    void prefetch(quint32 hash) const;
    bool insert(QStringView link, quint32 hash);
    struct Slot
    {
        quint32 hash = 0; // never 0 for a link, so 0 marks an empty slot
        quint32 link = 0; // index into links_
    };
    // The slot that holds link, or the empty slot where it would go.
    size_t find(QStringView link, quint32 hash) const;
    void grow();

    // Open addressing with linear probing, a power of two in size.
    std::vector<Slot> slots_;
    std::vector<QStringView> links_;
};

// Links in text order; with dedupe only the first of identical links.
QStringList extract_urls_from_text(const QString &text, bool dedupe = true);

// The same scan for text that arrives in pieces: appends the links of text to out; with dedupe
// a link already in seen is skipped, and every new one is added to seen (as a view into out).
void append_urls_from_text(QStringView text, bool dedupe, UrlSet &seen, QStringList &out);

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
// The trimmed link as the first rewrite of the one rule table that changes it makes it (Toutiao
// articles, Baidu share pages, the Douyin, Bilibili mobile and Xiaohongshu share forms), with
// the trimmed input as its source and the rule's note; otherwise the trimmed link alone.
NormalizedUrl normalize_download_url(const QString &url);

struct UrlClass
{
    QString kind;
    bool supported = true;
};
UrlClass classify_url(const QString &url);

} // namespace zorvell

#include "engine/baidu_direct.h"

#include "links/url_rules.h"
#include "tasks/platform.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <libxml/HTMLparser.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const char USER_AGENT[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                          "like Gecko) Chrome/145.0.0.0 Safari/537.36";
// A landing page is a few hundred KB; anything this large is not one.
constexpr qsizetype MAX_PAGE_BYTES = 64 * 1024 * 1024;

QByteArray default_referer()
{
    return "https://" + BAIDU_SHARE_HOST.toUtf8() + '/';
}

// libxml2 would print its every complaint about a page to the standard error.
void ignore_libxml_message(void *, const char *, ...) { }

void prepare_libxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // Its error handlers belong to the calling thread.
    xmlSetGenericErrorFunc(nullptr, &ignore_libxml_message);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// Through libxml2's converter of the charset, a bad byte at a time dropped. Pieces start small
// after a bad byte and grow while the text converts, so that a page full of bad bytes costs no
// more than a clean one.
QByteArray convert_to_utf8(xmlCharEncodingHandler *handler, const QByteArray &bytes)
{
    // Longer than any character of any charset, so that a piece this long that converts to
    // nothing starts with a byte that is no character.
    constexpr qsizetype SMALL_PIECE = 16;
    constexpr qsizetype LARGE_PIECE = 64 * 1024;
    const std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> in(
        xmlBufferCreate(), &xmlBufferFree);
    const std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> out(
        xmlBufferCreate(), &xmlBufferFree);
    QByteArray utf8;
    qsizetype pos = 0, piece = LARGE_PIECE;
    while (pos < bytes.size()) {
        const qsizetype size = std::min(piece, bytes.size() - pos);
        xmlBufferEmpty(in.get());
        xmlBufferEmpty(out.get());
        xmlBufferAdd(
            in.get(), reinterpret_cast<const xmlChar *>(bytes.constData() + pos), int(size));
        xmlCharEncInFunc(handler, out.get(), in.get());
        utf8.append(reinterpret_cast<const char *>(xmlBufferContent(out.get())),
            xmlBufferLength(out.get()));
        const qsizetype used = size - xmlBufferLength(in.get());
        if (used > 0) {
            pos += used;
            piece = std::min(piece * 2, LARGE_PIECE);
        } else if (size >= SMALL_PIECE || pos + size == bytes.size()) {
            ++pos; // a byte that starts no character, or the cut-off last one
            piece = SMALL_PIECE;
        } else {
            piece = SMALL_PIECE;
        }
    }
    return utf8;
}

// The page as UTF-8 without what did not decode, NUL characters included (the parser would
// stop at one).
QByteArray page_as_utf8(const QByteArray &page, const QByteArray &charset)
{
    const QByteArray name = charset.isEmpty() ? QByteArray("UTF-8") : charset;
    QByteArray utf8;
    if (xmlCharEncodingHandler *handler = xmlFindCharEncodingHandler(name.constData())) {
        utf8 = convert_to_utf8(handler, page);
        xmlCharEncCloseFunc(handler);
    } else if (std::optional<QString> text = decode_with_system_code_page(page, name)) {
        utf8 = text->toUtf8();
    } else {
        throw TaskError(
            FailureKind::Other, u"网页声明了无法识别的字符编码："_s + QString::fromLatin1(name));
    }
    // libxml2 passes UTF-8 on as it is: Qt's decoder drops what is no UTF-8.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInvalidToNull);
    QString text = decoder.decode(utf8);
    text.remove(QChar(0));
    return text.toUtf8();
}

QString from_xml(const xmlChar *text)
{
    return text ? QString::fromUtf8(reinterpret_cast<const char *>(text)) : QString();
}

// Addresses written inside scripts with escaped slashes become plain.
QString unslashed(QString text)
{
    return text.replace(u"\\/"_s, u"/"_s);
}

// The next node in document order, descending into elements only; null after the last.
xmlNode *following(xmlNode *node)
{
    if (node->type == XML_ELEMENT_NODE && node->children)
        return node->children;
    while (!node->next) {
        node = node->parent;
        if (!node || node->type != XML_ELEMENT_NODE)
            return nullptr;
    }
    return node->next;
}

// What the page says, as the rules below read it.
struct PageText
{
    std::optional<QString> title; // the first title element's text
    std::optional<QString> video_src; // the first video element's .mp4 address
    std::optional<QString> source_src; // the same for a source element
    QString text; // every text, script, comment and attribute value, one a line
};

PageText read_page(const QByteArray &utf8)
{
    PageText page;
    if (utf8.isEmpty() || utf8.size() > INT_MAX)
        return page;
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        htmlReadMemory(utf8.constData(), int(utf8.size()), nullptr, "UTF-8",
            HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET
                | HTML_PARSE_IGNORE_ENC),
        &xmlFreeDoc);
    if (!doc)
        return page;

    // The src of a video or source element (or an attribute ending in it, such as data-src):
    // an http or https address, in one piece, with ".mp4" after its first character.
    static const QRegularExpression media_src(
        uR"re(^https?://[^"']+?\.mp4[^"']*$)re"_s, QRegularExpression::CaseInsensitiveOption);
    for (xmlNode *node = doc->children; node; node = following(node)) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE
            || node->type == XML_COMMENT_NODE) {
            page.text += from_xml(node->content) + u'\n';
            continue;
        }
        if (node->type != XML_ELEMENT_NODE)
            continue;
        const QString name = from_xml(node->name).toLower();
        if (name == u"title"_s && !page.title) {
            xmlChar *content = xmlNodeGetContent(node);
            page.title = from_xml(content);
            xmlFree(content);
        }
        std::optional<QString> *media = name == u"video"_s ? &page.video_src
            : name == u"source"_s                          ? &page.source_src
                                                           : nullptr;
        std::optional<QString> found;
        for (xmlAttr *attribute = node->properties; attribute; attribute = attribute->next) {
            xmlChar *raw = xmlNodeListGetString(doc.get(), attribute->children, 1);
            const QString value = unslashed(from_xml(raw));
            xmlFree(raw);
            page.text += value + u'\n';
            if (media && !*media && from_xml(attribute->name).toLower().endsWith(u"src"_s)
                && media_src.match(value).hasMatch())
                found = value.trimmed();
        }
        if (media && !*media)
            *media = found;
    }
    page.text = unslashed(page.text);
    return page;
}

} // namespace

bool is_baidu_video_url(const QString &url)
{
    const QString text = url.trimmed().toLower();
    const QString base = BAIDU_SHARE_HOST + u"/newspage/data/"_s;
    return text.contains(base + u"videoshare"_s) || text.contains(base + u"videolanding"_s);
}

QString extract_baidu_nid(const QString &url)
{
    // Split the way browsers do: leading controls and spaces go, tabs and line breaks anywhere.
    QString text = url;
    qsizetype lead = 0;
    while (lead < text.size() && text.at(lead).unicode() <= 0x20)
        ++lead;
    text.remove(0, lead);
    text.remove(u'\t');
    text.remove(u'\r');
    text.remove(u'\n');

    // The authority, when there is one, must not hold a half IPv6 bracket.
    static const QRegularExpression scheme_re(u"^[A-Za-z][A-Za-z0-9+\\-.]*:"_s);
    const auto scheme = scheme_re.match(text);
    QString rest = scheme.hasMatch() ? text.mid(scheme.capturedLength()) : text;
    if (rest.startsWith(u"//"_s)) {
        qsizetype end = rest.size();
        for (QChar stop : { u'/', u'?', u'#' }) {
            const qsizetype at = rest.indexOf(stop, 2);
            if (at >= 0)
                end = std::min(end, at);
        }
        const QString netloc = rest.mid(2, end - 2);
        if (netloc.contains(u'[') != netloc.contains(u']'))
            return {};
    }

    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0)
        rest.truncate(hash);
    const qsizetype question = rest.indexOf(u'?');
    if (question < 0)
        return {};
    QString nid;
    bool found = false;
    const QStringList pairs = rest.mid(question + 1).split(u'&');
    for (const QString &pair : pairs) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf(u'=');
        auto decode = [](QString part) {
            part.replace(u'+', u' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.toUtf8()));
        };
        if (decode(pair.left(eq < 0 ? pair.size() : eq)) != u"nid"_s)
            continue;
        nid = eq < 0 ? QString() : decode(pair.mid(eq + 1));
        found = true;
    }
    return found ? nid.trimmed() : QString();
}

BaiduMedia parse_baidu_page(const QByteArray &page, const QByteArray &charset)
{
    prepare_libxml();
    const PageText parts = read_page(page_as_utf8(page, charset));

    BaiduMedia media;
    if (parts.title) {
        static const QRegularExpression space_re(
            u"\\s+"_s, QRegularExpression::UseUnicodePropertiesOption);
        static const QRegularExpression site_suffix_re(u"[_\\-｜| ]*百度.*$"_s);
        QString title = unslashed(*parts.title).replace(space_re, u" "_s).trimmed();
        const auto suffix = site_suffix_re.match(title);
        if (suffix.hasMatch())
            title.truncate(suffix.capturedStart());
        media.title = title.trimmed();
    }

    // The video element, then the source element, then a quoted "src" key of script data, then
    // any bare address: the first that the page has gives the address.
    if (parts.video_src) {
        media.media_url = parts.video_src;
        return media;
    }
    if (parts.source_src) {
        media.media_url = parts.source_src;
        return media;
    }
    constexpr auto options = QRegularExpression::CaseInsensitiveOption
        | QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression text_res[] = {
        QRegularExpression(
            uR"re([\"']src[\"']\s*[:=]\s*[\"'](https?://[^\"']+?\.mp4[^\"']*)[\"'])re"_s, options),
        QRegularExpression(uR"re((https?://[^\"'\s<>]+?\.mp4(?:\?[^\"'\s<>]*)?))re"_s, options),
    };
    for (const QRegularExpression &re : text_res) {
        const auto match = re.match(parts.text);
        if (match.hasMatch()) {
            media.media_url = match.captured(1).trimmed();
            break;
        }
    }
    return media;
}

BaiduMedia fetch_baidu_direct_media(
    const QString &url, std::stop_token stop, int timeout_seconds, const HttpAccess &access)
{
    const std::chrono::seconds timeout(std::max(1, timeout_seconds));
    HttpRequest request { url,
        { QByteArray("User-Agent: ") + USER_AGENT, "Referer: " + default_referer(),
            "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8" },
        timeout, timeout, access };
    request.compressed = true;
    QByteArray body;
    const HttpResponse response
        = http_get(request, std::move(stop), { .received = [&body](QByteArrayView piece) {
              if (body.size() + piece.size() > MAX_PAGE_BYTES)
                  throw TaskError(FailureKind::Other, u"网页过大（超过 64 MB），不像是视频页面"_s);
              body.append(piece);
          } });
    return parse_baidu_page(body, response.charset());
}

QString direct_download_file(const QString &media_url, const QString &out_dir,
    const QString &filename_stem, const TaskReporter &reporter, std::stop_token stop,
    std::optional<qint64> ratelimit, const QString &referer, const QString &existing_filename,
    const HttpAccess &access)
{
    return download_file(
        { media_url, out_dir, filename_stem, existing_filename,
            { QByteArray("User-Agent: ") + USER_AGENT,
                "Referer: " + (referer.isEmpty() ? default_referer() : referer.toUtf8()) },
            ratelimit, access },
        reporter, std::move(stop));
}

} // namespace zorvell

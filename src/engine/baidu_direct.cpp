#include "engine/baidu_direct.h"

#include "tasks/platform.h"
#include "tasks/text_util.h"

#include "engine/curl_global.h"
#include "engine/file_names.h"
#include "links/url_rules.h"
#include "tasks/app_constants.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifndef CURL_WRITEFUNC_ERROR // libcurl before 7.87 knows any short count as an error
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

struct HtmlEntity
{
    std::string_view name;
    std::string_view value;
};
#include "engine/html_entities.inc"

const char USER_AGENT[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                          "like Gecko) Chrome/145.0.0.0 Safari/537.36";
constexpr long MEDIA_TIMEOUT_SECONDS = 30;
constexpr long PIECE_BYTES = 262144;
// How often a request looks at the stop flag, whatever it is waiting for.
constexpr int STOP_POLL_MS = 200;
// A landing page is a few hundred KB; anything this large is not one.
constexpr qsizetype MAX_PAGE_BYTES = 64 * 1024 * 1024;

[[noreturn]] void fail(const QString &text)
{
    throw TaskError(classify_failure(text), text);
}

QString default_referer()
{
    return u"https://"_s + BAIDU_SHARE_HOST + u"/"_s;
}

// Number text with a fixed count of decimals, independent of the C locale that
// QCoreApplication sets (a German locale would print a comma).
QString fixed(double value, int decimals)
{
    char buf[512];
    const auto result
        = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return QString::number(value, 'f', decimals);
    return QString::fromLatin1(buf, result.ptr - buf);
}

// One easy handle with its header list and error buffer; every request starts from here.
class CurlRequest
{
public:
    CurlRequest(const QString &url, const QList<QByteArray> &headers, long timeout_seconds,
        const HttpAccess &access)
    {
        init_curl();
        handle_ = curl_easy_init();
        if (!handle_)
            fail(u"无法初始化 HTTP 客户端"_s);
        error_[0] = 0;
        for (const QByteArray &h : headers)
            header_list_ = curl_slist_append(header_list_, h.constData());
        // Percent-encode what a page may leave raw (spaces, Chinese characters).
        const QUrl parsed(url.trimmed());
        url_ = parsed.isValid() ? parsed.toEncoded() : url.trimmed().toUtf8();
        const long timeout = std::max(1L, timeout_seconds);
        curl_easy_setopt(handle_, CURLOPT_URL, url_.constData());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list_);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, timeout);
        // No byte for `timeout` seconds is a read time-out; a slow but moving stream is not.
        curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, timeout);
        // A scraped address or a redirect must never reach file:// or other schemes.
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlRequest::on_header);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
        apply_http_access(handle_, access);
    }
    ~CurlRequest()
    {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(header_list_);
    }
    CurlRequest(const CurlRequest &) = delete;
    CurlRequest &operator=(const CurlRequest &) = delete;

    CURL *handle() const
    {
        return handle_;
    }
    // Runs the request to its end. A set stop flag ends it within STOP_POLL_MS in every phase
    // (name lookup, connecting, waiting for the answer, reading), which a blocking
    // curl_easy_perform would only notice at a time-out; stopped() then says so.
    CURLcode perform(const std::stop_token &stop)
    {
        CURLM *multi = curl_multi_init();
        if (!multi)
            return CURLE_OUT_OF_MEMORY;
        curl_multi_add_handle(multi, handle_);
        CURLcode result = CURLE_OK;
        for (int running = 1; running;) {
            if (stop.stop_requested()) {
                stopped_ = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            CURLMcode step = curl_multi_perform(multi, &running);
            if (step == CURLM_OK && running)
                step = curl_multi_poll(multi, nullptr, 0, STOP_POLL_MS, nullptr);
            if (step != CURLM_OK) {
                std::snprintf(error_, CURL_ERROR_SIZE, "%s", curl_multi_strerror(step));
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        int left = 0;
        while (const CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle_ && !stopped_)
                result = message->data.result;
        }
        curl_multi_remove_handle(multi, handle_);
        curl_multi_cleanup(multi);
        return result;
    }
    bool stopped() const
    {
        return stopped_;
    }

    long status() const
    {
        long code = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    // A header of the final response (after redirects); name in lower case.
    QByteArray header(const QByteArray &name) const
    {
        return headers_.value(name);
    }

    QString error_text(CURLcode code) const
    {
        QString text = QString::fromUtf8(curl_easy_strerror(code));
        const QString detail = QString::fromUtf8(error_).trimmed();
        if (!detail.isEmpty() && detail != text)
            text += u": "_s + detail;
        return text;
    }

private:
    static size_t on_header(char *data, size_t size, size_t count, void *self)
    {
        auto *request = static_cast<CurlRequest *>(self);
        const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
        // Each status line starts a new response (a redirect, a 100 Continue): keep the last.
        if (line.startsWith("HTTP/")) {
            request->headers_.clear();
        } else {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request->headers_.insert(
                    line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        return size * count;
    }

    CURL *handle_ = nullptr;
    curl_slist *header_list_ = nullptr;
    QByteArray url_;
    char error_[CURL_ERROR_SIZE];
    bool stopped_ = false;
    QMap<QByteArray, QByteArray> headers_;
};

// A failed request's text; a rate limit also carries the wait the site asked for.
[[noreturn]] void fail_request(const CurlRequest &request, CURLcode code)
{
    const long status = request.status();
    if (code == CURLE_HTTP_RETURNED_ERROR && (status == 429 || status == 412))
        throw SiteLimitedError(request.error_text(code),
            retry_after_wait(request.header("retry-after")), int(status));
    fail(request.error_text(code));
}

QByteArray charset_of(const QByteArray &content_type)
{
    const QList<QByteArray> params = content_type.split(';');
    for (qsizetype i = 1; i < params.size(); ++i) {
        const qsizetype eq = params[i].indexOf('=');
        if (eq < 0 || params[i].left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = params[i].mid(eq + 1).trimmed();
        while (!value.isEmpty() && (value.front() == '"' || value.front() == '\''))
            value.remove(0, 1);
        while (!value.isEmpty() && (value.back() == '"' || value.back() == '\''))
            value.chop(1);
        return value.trimmed();
    }
    return {};
}

QString decode_body(const QByteArray &body, const QByteArray &charset)
{
    const QByteArray name = charset.isEmpty() ? QByteArray("utf-8") : charset;
    QStringDecoder decoder(name.constData(), QStringConverter::Flag::ConvertInvalidToNull);
    if (!decoder.isValid()) {
        if (std::optional<QString> text = decode_with_system_code_page(body, name))
            return *text;
        fail(u"网页声明了无法识别的字符编码："_s + QString::fromLatin1(name));
    }
    QString text = decoder.decode(body);
    // Undecodable bytes came out as NUL characters; they are dropped.
    text.remove(QChar(0));
    return text;
}

bool is_removed_code_point(char32_t c)
{
    return (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)
        || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

QString numeric_reference(char32_t code, bool overflow)
{
    if (!overflow) {
        for (const auto &pair : HTML_NUMERIC_REPLACEMENTS) {
            if (pair[0] == code)
                return QString::fromUcs4(&pair[1], 1);
        }
    }
    if (overflow || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return QString(QChar::ReplacementCharacter);
    if (is_removed_code_point(code))
        return {};
    return QString::fromUcs4(&code, 1);
}

const HtmlEntity *find_entity(std::string_view name)
{
    const auto *end = std::end(HTML_ENTITIES);
    const auto *it = std::lower_bound(std::begin(HTML_ENTITIES), end, name,
        [](const HtmlEntity &e, std::string_view n) { return e.name < n; });
    return it != end && it->name == name ? it : nullptr;
}

bool is_name_stop(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u' ' || c == u'<' || c == u'&'
        || c == u'#' || c == u';';
}

} // namespace

QString html_unescape(const QString &text)
{
    if (!text.contains(u'&'))
        return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c != u'&' || i + 1 >= n) {
            out += c;
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        if (text.at(j) == u'#') {
            ++j;
            const bool hex = j < n && (text.at(j) == u'x' || text.at(j) == u'X');
            if (hex)
                ++j;
            const qsizetype digits_start = j;
            char32_t code = 0;
            bool overflow = false;
            while (j < n
                && (hex ? hex_value(text.at(j)) >= 0
                        : (text.at(j) >= u'0' && text.at(j) <= u'9'))) {
                const int digit = hex_value(text.at(j));
                if (!overflow) {
                    code = code * (hex ? 16 : 10) + char32_t(digit);
                    overflow = code > 0x10FFFF;
                }
                ++j;
            }
            if (j == digits_start) { // "&#" or "&#x" without digits stays as it is
                out += c;
                ++i;
                continue;
            }
            if (j < n && text.at(j) == u';')
                ++j;
            out += numeric_reference(code, overflow);
            i = j;
            continue;
        }

        // Up to 32 characters of a name, then an optional semicolon.
        qsizetype points = 0;
        while (j < n && points < 32 && !is_name_stop(text.at(j))) {
            if (text.at(j).isHighSurrogate() && j + 1 < n && text.at(j + 1).isLowSurrogate())
                ++j;
            ++j;
            ++points;
        }
        if (points == 0) {
            out += c;
            ++i;
            continue;
        }
        if (j < n && text.at(j) == u';')
            ++j;
        const QString name = text.mid(i + 1, j - i - 1);
        // Names are ASCII: only the leading ASCII part can match, in full or as a prefix.
        qsizetype ascii = 0;
        while (ascii < name.size() && name.at(ascii).unicode() < 0x80)
            ++ascii;
        const QByteArray latin = name.left(ascii).toLatin1();
        const std::string_view view(latin.constData(), size_t(latin.size()));
        const HtmlEntity *entity = ascii == name.size() ? find_entity(view) : nullptr;
        if (entity) {
            out += QString::fromUtf8(entity->value.data(), qsizetype(entity->value.size()));
        } else {
            // The longest known prefix, as browsers do for the legacy names without ";".
            qsizetype len = ascii == name.size() ? ascii - 1 : ascii;
            for (; len > 1; --len) {
                if ((entity = find_entity(view.substr(0, size_t(len)))))
                    break;
            }
            if (entity)
                out += QString::fromUtf8(entity->value.data(), qsizetype(entity->value.size()))
                    + name.mid(len);
            else
                out += u'&' + name;
        }
        i = j;
    }
    return out;
}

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

BaiduMedia parse_baidu_page(const QString &page_text)
{
    const QString text = html_unescape(page_text).replace(u"\\/"_s, u"/"_s);
    constexpr auto options = QRegularExpression::CaseInsensitiveOption
        | QRegularExpression::UseUnicodePropertiesOption;

    BaiduMedia media;
    static const QRegularExpression title_re(
        u"<title[^>]*>(.*?)</title>"_s, options | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression space_re(
        u"\\s+"_s, QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression site_suffix_re(u"[_\\-｜| ]*百度.*$"_s);
    const auto title = title_re.match(text);
    if (title.hasMatch()) {
        QString t = title.captured(1).replace(space_re, u" "_s).trimmed();
        const auto suffix = site_suffix_re.match(t);
        if (suffix.hasMatch())
            t.truncate(suffix.capturedStart());
        media.title = t.trimmed();
    }

    static const QRegularExpression media_res[] = {
        QRegularExpression(
            uR"re(<video[^>]+src=[\"'](https?://[^\"']+?\.mp4[^\"']*)[\"'])re"_s, options),
        QRegularExpression(
            uR"re(<source[^>]+src=[\"'](https?://[^\"']+?\.mp4[^\"']*)[\"'])re"_s, options),
        QRegularExpression(
            uR"re([\"']src[\"']\s*[:=]\s*[\"'](https?://[^\"']+?\.mp4[^\"']*)[\"'])re"_s, options),
        QRegularExpression(uR"re((https?://[^\"'\s<>]+?\.mp4(?:\?[^\"'\s<>]*)?))re"_s, options),
    };
    for (const QRegularExpression &re : media_res) {
        const auto match = re.match(text);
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
    CurlRequest request(url,
        { QByteArray("User-Agent: ") + USER_AGENT, "Referer: " + default_referer().toUtf8(),
            "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8" },
        timeout_seconds, access);
    struct Body
    {
        QByteArray bytes;
        bool too_large = false;
    } body;
    auto on_data = +[](char *data, size_t size, size_t count, void *target) -> size_t {
        auto *b = static_cast<Body *>(target);
        const size_t bytes = size * count;
        if (b->bytes.size() + qsizetype(bytes) > MAX_PAGE_BYTES) {
            b->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        b->bytes.append(data, qsizetype(bytes));
        return bytes;
    };
    curl_easy_setopt(request.handle(), CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(request.handle(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(request.handle(), CURLOPT_ACCEPT_ENCODING, ""); // gzip and friends
    const CURLcode code = request.perform(stop);
    if (request.stopped())
        throw DownloadCancelled();
    if (body.too_large)
        fail(u"网页过大（超过 64 MB），不像是视频页面"_s);
    if (code != CURLE_OK)
        fail_request(request, code);
    return parse_baidu_page(decode_body(body.bytes, charset_of(request.header("content-type"))));
}

std::optional<std::chrono::seconds> retry_after_wait(
    const QByteArray &value, std::chrono::system_clock::time_point now)
{
    using std::chrono::seconds;
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Far beyond any pause: a longer wait is the same as this one.
        constexpr qint64 LONGEST = 1'000'000'000;
        return seconds(text.size() > 10 ? LONGEST : std::min(text.toLongLong(), LONGEST));
    }
    // Every form of an HTTP date (RFC 1123, RFC 850, asctime) reads here.
    const time_t date = curl_getdate(text.constData(), nullptr);
    if (date == -1)
        return std::nullopt;
    const auto wait
        = std::chrono::ceil<seconds>(std::chrono::system_clock::from_time_t(date) - now);
    return std::max(wait, seconds(0));
}

QString direct_speed_text(double bytes_per_second)
{
    if (bytes_per_second >= 1048576.0)
        return fixed(bytes_per_second / 1048576.0, 2) + u" MB/s"_s;
    return fixed(bytes_per_second / 1024.0, 0) + u" KB/s"_s;
}

QString direct_eta_text(double seconds)
{
    const double s = std::max(0.0, seconds);
    if (s < 3600.0)
        return QString::number(qint64(s)) + u"s"_s;
    return QString::number(qint64(s / 60.0)) + u"m"_s;
}

namespace {

// The extension of the last path segment of an address, after percent decoding.
QString media_extension(const QString &media_url)
{
    QString path = media_url.trimmed();
    for (QChar stop : { u'#', u'?' }) {
        const qsizetype at = path.indexOf(stop);
        if (at >= 0)
            path.truncate(at);
    }
    const qsizetype scheme_end = path.indexOf(u"://"_s);
    if (scheme_end >= 0) {
        const qsizetype slash = path.indexOf(u'/', scheme_end + 3);
        path = slash < 0 ? QString() : path.mid(slash);
    }
    path = QString::fromUtf8(QByteArray::fromPercentEncoding(path.toUtf8()));
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    const QString name = segments.isEmpty() ? QString() : segments.last();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1)
        return name.mid(dot);
    return u".mp4"_s;
}

// What a failed open, write or close of the partial file reports: the file and the system's
// reason (a full disk reads "No space left on device", or the system's own words for it).
QString file_failure(const QString &what, const QFile &file)
{
    return what + file.fileName() + u"（"_s + file.errorString() + u"）"_s;
}

// Writes all of data. A short write (a disk that fills up midway) is followed by a write of
// the rest, which fails with the system's reason; a short count alone carries none.
bool write_all(QFile &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// One running media transfer: the callbacks of libcurl write into this.
struct Transfer
{
    Transfer(const CurlRequest &request, const TaskReporter &reporter, std::stop_token stop_event,
        const QString &dest, qint64 offset)
        : request(request)
        , reporter(reporter)
        , stop_event(stop_event)
        , dest(dest)
        , part(dest + u".part"_s)
        , offset(offset)
    { }

    const CurlRequest &request;
    const TaskReporter &reporter;
    std::stop_token stop_event;
    QString dest;
    QString part;
    qint64 offset = 0;
    qint64 downloaded = 0;
    qint64 total = 0;
    bool prepared = false;
    bool cancelled = false;
    QString failure;
    QFile file;
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::steady_clock::time_point> last_push;

    bool stop_requested() const { return stop_event.stop_requested(); }

    static qint64 header_number(const QByteArray &value)
    {
        bool ok = false;
        const qint64 number = value.trimmed().toLongLong(&ok);
        return ok ? number : 0;
    }

    // Runs once the final response's headers are in, before the first piece is read.
    bool prepare()
    {
        prepared = true;
        const bool resumed = offset > 0 && request.status() == 206;
        total = 0;
        if (resumed) {
            const QByteArray range = request.header("content-range");
            total = header_number(range.mid(range.lastIndexOf('/') + 1));
        }
        if (total <= 0) {
            total = header_number(request.header("content-length"));
            if (resumed && total > 0)
                total += offset;
        }
        if (offset > 0 && !resumed) {
            // The server sends the whole file: start over.
            offset = 0;
            QFile::remove(part);
        }
        file.setFileName(part);
        const QIODevice::OpenMode mode = offset > 0
            ? QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered
            : QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
        if (!file.open(mode)) {
            failure = file_failure(u"无法写入文件："_s, file);
            return false;
        }
        downloaded = offset;
        start = std::chrono::steady_clock::now();
        return true;
    }

    void push_progress(std::chrono::steady_clock::time_point now)
    {
        const double elapsed = std::max(0.001, std::chrono::duration<double>(now - start).count());
        const double speed = std::max(1.0, double(downloaded - offset) / elapsed);
        QString progress, eta;
        if (total > 0) {
            progress = fixed(double(downloaded) * 100.0 / double(total), 1) + u"%"_s;
            eta = direct_eta_text(std::max(0.0, double(total - downloaded) / speed));
        } else {
            progress = STATUS_DOWNLOADING;
        }
        reporter.update(TaskReport::progressed(progress, direct_speed_text(speed), eta, dest));
    }

    static size_t on_data(char *data, size_t size, size_t count, void *self)
    {
        auto *t = static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        if (!t->prepared && !t->prepare())
            return CURL_WRITEFUNC_ERROR;
        if (t->stop_requested()) {
            t->cancelled = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (!write_all(t->file, data, qint64(bytes))) {
            t->failure = file_failure(u"写入文件失败："_s, t->file);
            return CURL_WRITEFUNC_ERROR;
        }
        t->downloaded += qint64(bytes);
        const auto now = std::chrono::steady_clock::now();
        if (!t->last_push
            || std::chrono::duration<double>(now - *t->last_push).count()
                >= DOWNLOAD_PROGRESS_PUSH_INTERVAL) {
            t->push_progress(now);
            t->last_push = now;
        }
        return bytes;
    }

    // A stop leaves the partial file with what it holds; one that comes before the answer
    // leaves it there too, as a stop before the first read does.
    void keep_partial_file()
    {
        if (!file.isOpen()) {
            file.setFileName(part);
            file.open(QIODevice::WriteOnly | QIODevice::Append);
        }
    }

    // The partial file closed with everything written; false with failure set otherwise.
    bool close_file()
    {
        file.close();
        if (file.error() == QFileDevice::NoError)
            return true;
        failure = file_failure(u"写入文件失败："_s, file);
        return false;
    }
};

// Gives the reserved destination name back however the transfer ends.
struct ReservationGuard
{
    QString path;
    ~ReservationGuard()
    {
        if (!path.isEmpty())
            release_reserved_path(path);
    }
};

} // namespace

QString direct_download_file(const QString &media_url, const QString &out_dir,
    const QString &filename_stem, const TaskReporter &reporter, std::stop_token stop_event,
    std::optional<qint64> ratelimit, const QString &referer, const QString &existing_filename,
    const HttpAccess &access)
{
    // The task's earlier destination is continued only while its ".part" is there and no
    // other task holds the name: a finished file, or anyone else's, is never written again.
    QString resume = existing_filename.isEmpty()
        ? QString()
        : make_unique_path(out_dir, filename_stem, QString(), existing_filename);
    if (!resume.isEmpty() && (!QFileInfo(resume + u".part"_s).isFile() || !reserve_path(resume)))
        resume.clear();
    const QString dest = resume.isEmpty()
        ? make_unique_path(out_dir, filename_stem, media_extension(media_url))
        : resume;
    const ReservationGuard reservation { dest };
    const QString part = dest + u".part"_s;
    const QFileInfo part_info(part);
    const qint64 offset = part_info.isFile() ? std::max<qint64>(0, part_info.size()) : 0;

    QList<QByteArray> headers {
        QByteArray("User-Agent: ") + USER_AGENT,
        "Referer: " + (referer.isEmpty() ? default_referer() : referer).toUtf8(),
    };
    if (offset > 0)
        headers << "Range: bytes=" + QByteArray::number(offset) + '-';
    CurlRequest request(media_url, headers, MEDIA_TIMEOUT_SECONDS, access);

    Transfer transfer(request, reporter, stop_event, dest, offset);
    CURL *h = request.handle();
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, PIECE_BYTES);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (ratelimit && *ratelimit > 0)
        curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(*ratelimit));

    const CURLcode code = request.perform(stop_event);
    if (transfer.cancelled || request.stopped()) {
        transfer.keep_partial_file();
        throw DownloadCancelled();
    }
    if (!transfer.failure.isEmpty())
        fail(transfer.failure);
    if (code != CURLE_OK)
        fail_request(request, code);
    // An empty body never reached the write callback.
    if (!transfer.prepared && !transfer.prepare())
        fail(transfer.failure);
    // The stop check before the read that finds the end of the body.
    if (transfer.stop_requested())
        throw DownloadCancelled();
    if (!transfer.close_file())
        fail(transfer.failure);
    if (transfer.total > 0 && transfer.downloaded != transfer.total)
        fail(u"下载的文件大小不对：收到 %1 字节，服务器报告 %2 字节"_s.arg(transfer.downloaded)
                 .arg(transfer.total));

    // Into the reserved name; should something have appeared there all the same, the next
    // free one.
    QString stem, ext;
    split_name(QFileInfo(dest).fileName(), stem, ext);
    QString finished;
    try {
        finished = move_to_free_name(part, QFileInfo(dest).path(), stem, ext, dest);
    } catch (const std::runtime_error &e) {
        fail(QString::fromUtf8(e.what()));
    }

    reporter.update(TaskReport::transfer_finished(finished));
    return finished;
}

} // namespace zorvell

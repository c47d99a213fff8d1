/*
 * Runs one HTTP GET through libcurl and turns its outcome into a response or an exception.
 * http_get builds an HttpTransfer, whose constructor sets the options and whose run drives the
 * transfer; libcurl meanwhile calls on_header and on_data, which fill the response and pass the
 * body to the handlers. The callbacks leave their outcome in members such as stopped_ and
 * handler_failure_, and run reads these once libcurl has returned. A stop takes precedence over a
 * handler's exception, and that over a libcurl error, which failure sorts into a failure class.
 */
#include "engine/http_client.h"

#include "engine/media_engine.h"
#include "engine/network_options.h"

#include <QFile>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#ifndef CURL_WRITEFUNC_ERROR // libcurl before 7.87 knows any short count as an error
// Far larger than any piece, so it can't be mistaken for the count of bytes taken and ends the
// transfer.
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// The media file is read in pieces of at most this many bytes.
constexpr long PIECE_BYTES = 262144;
// The longest a transfer sleeps without looking at its stop token; a stop also wakes it at once.
constexpr int POLL_MS = 1000;

// libcurl's process-wide set-up, done once before the first handle of any thread.
void init_curl()
{
    static std::once_flag once;
    // A second thread arriving meanwhile waits here until the set-up is finished, so no handle is
    // created too early.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tells certificate, handshake and TLS engine errors from the rest; failure asks only about codes
// its own switch does not name.
bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}

// Sorts an HTTP status into a failure class: 503 gives ServerError, 418 falls through to Other.
// failure reads Retry-After only when the answer here is RateLimited.
FailureKind kind_of_status(long status)
{
    if (status == 407)
        return FailureKind::ProxyFailed;
    if (status == 429 || status == 412)
        return FailureKind::RateLimited;
    if (status == 404 || status == 410)
        return FailureKind::NotFound;
    if (status == 401 || status == 403)
        return FailureKind::LoginRequired;
    if (status >= 500 && status <= 599)
        return FailureKind::ServerError;
    return FailureKind::Other;
}

} // namespace

// Splits Content-Type at its semicolons and skips element 0, the media type. From text/html;
// charset="GBK" the second part yields GBK once the quotes are gone. The first charset parameter
// wins.
QByteArray HttpResponse::charset() const
{
    const QList<QByteArray> params = header("content-type").split(';');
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

// One request on one easy handle, driven through a multi handle so that a stop wakes it in
// every phase (name lookup, connecting, waiting for the answer, reading), which a blocking
// curl_easy_perform would only notice at a time-out.
class HttpTransfer
{
public:
    // The request and the handlers are kept by reference, so both must outlive the transfer;
    // http_get meets this by finishing the run within one expression.
    HttpTransfer(const HttpRequest &request, std::stop_token stop, const HttpHandlers &handlers)
        : request_(request)
        , stop_(std::move(stop))
        , handlers_(handlers)
    {
        init_curl();
        error_[0] = 0;
        handle_ = curl_easy_init();
        // Left for run to report, which throws when there is no handle.
        if (!handle_)
            return;
        for (const QByteArray &h : request.headers)
            header_list_ = curl_slist_append(header_list_, h.constData());
        // QUrl percent-encodes spaces and non-ASCII characters; a text it cannot parse goes to
        // libcurl as it came, only trimmed.
        const QUrl parsed(request.url.trimmed());
        url_ = parsed.isValid() ? parsed.toEncoded() : request.url.trimmed().toUtf8();
        curl_easy_setopt(handle_, CURLOPT_URL, url_.constData());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list_);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
        // Keeps libcurl from using signals for its time-outs, which would disturb a process with
        // several threads.
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, long(request.max_redirects));
        // A status of 400 or more becomes CURLE_HTTP_RETURNED_ERROR and its body is not delivered,
        // so an error page is not handed to received as if it were the file.
        curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
        // libcurl takes 0 as its own long default, so the shortest wait set here is 1 second.
        curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT,
            long(std::max<qint64>(1, request.connect_timeout.count())));
        // Less than 1 byte a second throughout stall_timeout ends the transfer: with 30, a trickle
        // of a few bytes each second goes on. A time of 0 would switch the check off, hence the
        // lower bound of 1.
        curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME,
            long(std::max<qint64>(1, request.stall_timeout.count())));
        curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, PIECE_BYTES);
        // A scraped address or a redirect must never reach file:// or other schemes.
        const char *redirects = request.https_redirects_only ? "https" : "http,https";
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, redirects);
#else
        curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS,
            request.https_redirects_only ? long(CURLPROTO_HTTPS)
                                         : long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        (void)redirects;
#endif
        // With this option libcurl decodes the body before on_data, so received sees the plain
        // bytes and not the compressed ones.
        if (request.compressed)
            curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
        // A limit of 0 or less counts as no limit.
        if (request.max_bytes_per_second && *request.max_bytes_per_second > 0)
            curl_easy_setopt(
                handle_, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(*request.max_bytes_per_second));
        // libcurl copies string options, so the temporary byte arrays here and below may end with
        // their statements.
        if (!request.access.proxy.isEmpty()) {
            // libcurl reads the scheme (socks5h:// and the others) and the credentials from it.
            curl_easy_setopt(handle_, CURLOPT_PROXY, request.access.proxy.toUtf8().constData());
        }
        if (!request.access.cookies_file.isEmpty()) {
            // Read only: libcurl writes cookies back only with CURLOPT_COOKIEJAR, never set.
            curl_easy_setopt(handle_, CURLOPT_COOKIEFILE,
                QFile::encodeName(request.access.cookies_file).constData());
        }
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_data);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    }
    ~HttpTransfer()
    {
        // The handle goes first because it still points at the header list, which libcurl does not
        // copy. Both calls accept null, as after a failed curl_easy_init.
        curl_easy_cleanup(handle_);
        curl_slist_free_all(header_list_);
    }
    // libcurl holds this object's address for its callbacks and the error buffer, so it must
    // neither be copied nor moved.
    HttpTransfer(const HttpTransfer &) = delete;
    HttpTransfer &operator=(const HttpTransfer &) = delete;

    // Meant for one call per object: started_, stopped_ and the response are not reset.
    HttpResponse run()
    {
        if (!handle_)
            throw HttpError(
                FailureKind::Other, u"无法初始化 HTTP 客户端"_s, u"无法初始化 HTTP 客户端"_s);
        const CURLcode code = perform();
        // A stop or a handler's exception makes libcurl report an error code of its own, so both
        // causes are tested before the code. A stop that comes after the last byte still cancels.
        if (stopped_ || stop_.stop_requested())
            throw DownloadCancelled();
        if (handler_failure_)
            std::rethrow_exception(handler_failure_);
        if (code != CURLE_OK)
            throw failure(code);
        // An empty body never reached the write callback.
        if (!started_)
            start();
        return response_;
    }

private:
    // Returns the result of the transfer. After a stop the value does not matter, because run
    // throws before looking at it.
    CURLcode perform()
    {
        if (stop_.stop_requested())
            return CURLE_ABORTED_BY_CALLBACK;
        CURLM *multi = curl_multi_init();
        if (!multi)
            return CURLE_OUT_OF_MEMORY;
        curl_multi_add_handle(multi, handle_);
        CURLcode result = CURLE_OK;
        {
            // Ends with this block, before the multi handle is cleaned up. Its destructor waits
            // for a wake that is running on another thread, so no wake can touch a freed handle.
            const std::stop_callback wake(stop_, [multi] { curl_multi_wakeup(multi); });
            for (int running = 1; running;) {
                if (stop_.stop_requested()) {
                    stopped_ = true;
                    break;
                }
                CURLMcode step = curl_multi_perform(multi, &running);
                // running is 0 once the transfer has ended; skipping the poll then avoids a
                // needless sleep of up to POLL_MS.
                if (step == CURLM_OK && running)
                    step = curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr);
                // An error of the multi handle has no transfer result, so its text goes into
                // error_, where failure finds it as the detail.
                if (step != CURLM_OK) {
                    std::snprintf(error_, CURL_ERROR_SIZE, "%s", curl_multi_strerror(step));
                    result = CURLE_FAILED_INIT;
                    break;
                }
            }
        }
        int left = 0;
        // The transfer's own result comes as a message, which must be read before the easy handle
        // is removed, and that in turn comes before the multi handle's cleanup.
        while (const CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle_ && !stopped_)
                result = message->data.result;
        }
        curl_multi_remove_handle(multi, handle_);
        curl_multi_cleanup(multi);
        return result;
    }

    // Called by on_data before the first piece, or by run when there was none. started_ is set
    // first, so the handler is called once at most, even if it throws.
    void start()
    {
        started_ = true;
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        response_.status_ = int(status);
        if (handlers_.started)
            handlers_.started(response_);
    }

    // The failure of a finished request, in the one table of the client's failure classes.
    HttpError failure(CURLcode code) const
    {
        const bool through_proxy = !request_.access.proxy.isEmpty();
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        QString text = QString::fromUtf8(curl_easy_strerror(code));
        const QString detail = QString::fromUtf8(error_).trimmed();
        // The general text comes first and the error buffer's detail follows only if it adds
        // something.
        if (!detail.isEmpty() && detail != text)
            text += u": "_s + detail;

        FailureKind kind = FailureKind::Other;
        QString summary;
        std::optional<std::chrono::seconds> retry_after;
        switch (code) {
        case CURLE_HTTP_RETURNED_ERROR:
            kind = kind_of_status(status);
            summary = u"HTTP %1"_s.arg(status);
            // The headers are those of the last answer, so the wait is the one the refusing server
            // named and not one from an earlier redirect.
            if (kind == FailureKind::RateLimited)
                retry_after = retry_after_wait(response_.header("retry-after"));
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = FailureKind::Network;
            summary = u"服务器 %1 秒没有发来数据"_s.arg(request_.stall_timeout.count());
            break;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            kind = FailureKind::Network;
            summary = u"传输中断，文件不完整"_s;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            kind = FailureKind::Network;
            summary = u"无法解析主机名"_s;
            break;
        case CURLE_COULDNT_CONNECT:
            kind = FailureKind::Network;
            summary = through_proxy ? u"代理连接失败"_s : u"无法连接服务器"_s;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
#if LIBCURL_VERSION_NUM >= 0x074900
        case CURLE_PROXY:
#endif
            kind = FailureKind::ProxyFailed;
            summary = u"代理连接失败"_s;
            break;
        default:
            // Codes that are no TLS errors stay Other here. The detail is preferred as summary
            // because it is more specific than the general text.
            if (is_tls_failure(code))
                kind = FailureKind::TlsFailure;
            summary = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : detail;
            break;
        }
        // Through a proxy, the connection that failed is the proxy's.
        if (through_proxy && kind == FailureKind::Network)
            kind = FailureKind::ProxyFailed;
        // Masking comes last and covers both texts, so it also reaches the detail appended above.
        const QString &proxy = request_.access.proxy;
        return HttpError(kind, mask_proxy_password(text, proxy),
            mask_proxy_password(summary, proxy), retry_after, int(status));
    }

    // libcurl passes one complete header line per call. Returning a count other than the one given
    // would abort the transfer.
    static size_t on_header(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<HttpTransfer *>(self);
        const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
        // Each status line starts a new answer (a redirect, a 100 Continue): keep the last.
        if (line.startsWith("HTTP/")) {
            transfer->response_.headers_.clear();
        } else {
            // Only the first colon splits, so a value may contain more. The blank line that ends
            // the headers has no colon and is dropped. A repeated header overwrites the earlier
            // value.
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                transfer->response_.headers_.insert(
                    line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        return size * count;
    }

    static size_t on_data(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<HttpTransfer *>(self);
        const size_t bytes = size * count;
        // A handler's exception cannot pass through libcurl: it is kept and thrown after.
        try {
            // libcurl drops the bodies of redirects it follows and of error statuses, so the first
            // piece seen here belongs to the final answer.
            if (!transfer->started_)
                transfer->start();
            if (transfer->stop_.stop_requested()) {
                transfer->stopped_ = true;
                return CURL_WRITEFUNC_ERROR;
            }
            if (transfer->handlers_.received)
                transfer->handlers_.received(QByteArrayView(data, qsizetype(bytes)));
        } catch (...) {
            transfer->handler_failure_ = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }

    const HttpRequest &request_;
    std::stop_token stop_;
    const HttpHandlers &handlers_;
    CURL *handle_ = nullptr;
    curl_slist *header_list_ = nullptr;
    QByteArray url_;
    // libcurl writes its detail here while the transfer runs, so the buffer must live as long as
    // the handle. The constructor empties it, as failure reads it even if nothing was written.
    char error_[CURL_ERROR_SIZE];
    HttpResponse response_;
    bool started_ = false;
    bool stopped_ = false;
    std::exception_ptr handler_failure_;
};

// Each call has a transfer and a handle of its own, so requests share no connections or cookies in
// memory.
HttpResponse http_get(
    const HttpRequest &request, std::stop_token stop, const HttpHandlers &handlers)
{
    return HttpTransfer(request, std::move(stop), handlers).run();
}

std::optional<std::chrono::seconds> retry_after_wait(
    const QByteArray &value, std::chrono::system_clock::time_point now)
{
    using std::chrono::seconds;
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Digits alone mean seconds: 120 gives 120, and 9999999999 is cut to 1,000,000,000. More than
    // ten digits get that limit without being converted, so nothing overflows. Anything else, a
    // sign or a decimal point included, goes to the date reader.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Far beyond any pause: a longer wait is the same as this one.
        constexpr qint64 LONGEST = 1'000'000'000;
        return seconds(text.size() > 10 ? LONGEST : std::min(text.toLongLong(), LONGEST));
    }
    // Every form of an HTTP date (RFC 1123, RFC 850, asctime) reads here.
    const time_t date = curl_getdate(text.constData(), nullptr);
    if (date == -1)
        return std::nullopt;
    // Rounded up, so that a date 1.2 seconds ahead gives 2 and the wait does not end before it. A
    // past date gives a negative count, which is raised to 0.
    const auto wait
        = std::chrono::ceil<seconds>(std::chrono::system_clock::from_time_t(date) - now);
    return std::max(wait, seconds(0));
}

} // namespace zorvell

#include "engine/release_download.h"

#include "engine/curl_global.h"
#include "engine/network_options.h"
#include "tasks/atomic_file.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 MAX_SUMS_BYTES = 1 << 20;
// The largest yt-dlp build is a few dozen MB, an FFmpeg zip some hundred; far more than that is
// not the program.
constexpr qint64 MAX_RELEASE_BYTES = 512LL << 20;
constexpr long CONNECT_TIMEOUT_SECONDS = 20;

QString release_source_key(Component component)
{
    return component == Component::YtDlp ? u"ytdlp_release_url"_s : u"ffmpeg_release_url"_s;
}

QJsonObject read_engine_settings(const QString &settings_path)
{
    QFile file(settings_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool is_loopback_host(const QString &host)
{
    static const QRegularExpression ipv4_loopback(u"^127(?:\\.\\d{1,3}){3}$"_s);
    return host == u"localhost"_s || host == u"::1"_s || ipv4_loopback.match(host).hasMatch();
}

QString file_url(const QString &source, const QString &file_name)
{
    return source.endsWith(u'/') ? source + file_name : source + u'/' + file_name;
}

// One GET whose body goes to sink; stops when stop is requested or sink returns false.
class Fetch
{
public:
    using Sink = std::function<bool(const char *data, qsizetype size)>;

    Fetch(const QString &url, int stall_seconds, const QString &proxy, std::stop_token stop,
        Sink sink, InstallProgress progress)
        : stop_(std::move(stop))
        , sink_(std::move(sink))
        , progress_(std::move(progress))
        , stall_seconds_(std::max(1, stall_seconds))
        , through_proxy_(!proxy.isEmpty())
    {
        init_curl();
        handle_ = curl_easy_init();
        url_ = QUrl(url).toEncoded();
        error_[0] = 0;
        if (!handle_)
            return;
        curl_easy_setopt(handle_, CURLOPT_URL, url_.constData());
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
        // No byte for stall_seconds is a stalled server; a slow but moving one is not.
        curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, long(stall_seconds_));
        // The release host redirects to its file store; a redirect may never leave https.
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
        curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(handle_, CURLOPT_USERAGENT, "zorvell");
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Fetch::on_data);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &Fetch::on_tick);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
        apply_http_access(handle_, HttpAccess { proxy, {} });
    }
    ~Fetch()
    {
        curl_easy_cleanup(handle_);
    }
    Fetch(const Fetch &) = delete;
    Fetch &operator=(const Fetch &) = delete;

    // Empty on success, else why it failed (in Chinese where the cause is a common one).
    QString run()
    {
        if (!handle_)
            return u"无法初始化 HTTP 客户端"_s;
        const CURLcode code = curl_easy_perform(handle_);
        if (code == CURLE_OK)
            return {};
        if (sink_failed_)
            return u"写入失败"_s;
        switch (code) {
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
            return u"HTTP %1"_s.arg(status);
        }
        case CURLE_OPERATION_TIMEDOUT:
            return u"服务器 %1 秒没有发来数据"_s.arg(stall_seconds_);
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return u"传输中断，文件不完整"_s;
        case CURLE_COULDNT_RESOLVE_HOST:
            return u"无法解析主机名"_s;
        case CURLE_COULDNT_CONNECT:
            return through_proxy_ ? u"代理连接失败"_s : u"无法连接服务器"_s;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return u"代理连接失败"_s;
        default:
            break;
        }
        const QString detail = QString::fromUtf8(error_).trimmed();
        return detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : detail;
    }
    bool stopped() const
    {
        return stop_.stop_requested();
    }

private:
    static size_t on_data(char *data, size_t size, size_t count, void *self)
    {
        auto *fetch = static_cast<Fetch *>(self);
        if (fetch->stop_.stop_requested())
            return 0;
        if (!fetch->sink_(data, qsizetype(size * count))) {
            fetch->sink_failed_ = true;
            return 0;
        }
        return size * count;
    }
    static int on_tick(void *self, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
    {
        auto *fetch = static_cast<Fetch *>(self);
        if (fetch->stop_.stop_requested())
            return 1;
        // One report per whole percent (or per 256 KB without a length), not one per tick.
        const qint64 step = total > 0 ? std::max<qint64>(1, total / 100) : 256 * 1024;
        if (fetch->progress_ && received / step != fetch->last_step_) {
            fetch->last_step_ = received / step;
            fetch->progress_(received, total);
        }
        return 0;
    }

    CURL *handle_ = nullptr;
    QByteArray url_;
    char error_[CURL_ERROR_SIZE];
    std::stop_token stop_;
    Sink sink_;
    InstallProgress progress_;
    int stall_seconds_;
    bool through_proxy_;
    qint64 last_step_ = -1;
    bool sink_failed_ = false;
};

} // namespace

QString component_name(Component component)
{
    return component == Component::YtDlp ? u"yt-dlp"_s : u"FFmpeg"_s;
}

bool is_acceptable_release_source(const QString &source)
{
    const QUrl url(source.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"https"_s || (scheme == u"http"_s && is_loopback_host(url.host()));
}

const char *release_source_env(Component component)
{
    return component == Component::YtDlp ? YTDLP_RELEASE_URL_ENV : FFMPEG_RELEASE_URL_ENV;
}

QString default_release_source(Component component)
{
    return component == Component::YtDlp ? DEFAULT_YTDLP_RELEASE_URL : DEFAULT_FFMPEG_RELEASE_URL;
}

QString load_release_source(const QString &settings_path, Component component)
{
    const QString stored
        = read_engine_settings(settings_path).value(release_source_key(component)).toString();
    return is_acceptable_release_source(stored) ? stored.trimmed()
                                                : default_release_source(component);
}

bool save_release_source(const QString &settings_path, const QString &source, Component component)
{
    if (!is_acceptable_release_source(source))
        return false;
    QJsonObject object = read_engine_settings(settings_path);
    object.insert(release_source_key(component), source.trimmed());
    return replace_file_atomically(settings_path, QJsonDocument(object).toJson(), nullptr,
        QFileInfo(temp_sibling(settings_path)).fileName());
}

QString release_source_override(Component component)
{
    return qEnvironmentVariable(release_source_env(component)).trimmed();
}

QString effective_release_source(const QString &settings_path, Component component)
{
    const QString override_source = release_source_override(component);
    return override_source.isEmpty() ? load_release_source(settings_path, component)
                                     : override_source;
}

QByteArray sha256_from_sums(const QByteArray &sums, const QString &file_name)
{
    // "<64 hex digits>  <name>", or " *<name>" for the binary mode of sha256sum.
    static const QRegularExpression line(
        u"^([0-9a-fA-F]{64}) [ *](.+?)\\s*$"_s, QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(QString::fromUtf8(sums)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(2) == file_name)
            return m.captured(1).toLower().toLatin1();
    }
    return {};
}

QString helper_programs_dir()
{
    // Beside the state files, where the lookup of yt-dlp and FFmpeg looks first.
    const QString dir = state_dir(app_dir());
    QDir().mkpath(dir);
    return dir;
}

QString download_checked(const ReleaseFile &release, QIODevice &into, std::stop_token stop,
    const InstallProgress &progress)
{
    QByteArray sums;
    Fetch sums_fetch(file_url(release.source, release.sums_file), release.stall_seconds,
        release.proxy, stop,
        [&sums](const char *data, qsizetype size) {
            sums.append(data, size);
            return sums.size() <= MAX_SUMS_BYTES;
        },
        {});
    QString sums_error = sums_fetch.run();
    if (sums.size() > MAX_SUMS_BYTES)
        sums_error = u"文件过大"_s;
    if (!sums_error.isEmpty())
        return u"无法下载校验文件 %1（%2）"_s.arg(release.sums_file, sums_error);
    const QByteArray expected = sha256_from_sums(sums, release.file);
    if (expected.isEmpty())
        return u"校验文件 %1 中没有 %2"_s.arg(release.sums_file, release.file);

    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    bool write_failed = false;
    Fetch file_fetch(
        file_url(release.source, release.file), release.stall_seconds, release.proxy, stop,
        [&](const char *data, qsizetype size) {
            received += size;
            if (received > MAX_RELEASE_BYTES)
                return false;
            hash.addData(QByteArrayView(data, size));
            write_failed = into.write(data, size) != size;
            return !write_failed;
        },
        progress);
    QString file_error = file_fetch.run();
    if (received > MAX_RELEASE_BYTES)
        file_error = u"文件大于 %1 MB"_s.arg(MAX_RELEASE_BYTES >> 20);
    else if (write_failed)
        file_error = u"写入失败：%1"_s.arg(into.errorString());
    if (!file_error.isEmpty())
        return u"无法下载 %1（%2）"_s.arg(release.file, file_error);
    if (hash.result().toHex() != expected)
        return u"%1 与 %2 中的校验值不符，可能已损坏或被篡改"_s.arg(
            release.file, release.sums_file);
    return {};
}

InstallReport::InstallReport(Component component, bool replacing)
    : name_(component_name(component))
    , replacing_(replacing)
{ }

InstallResult InstallReport::failed(const QString &reason) const
{
    return { false,
        replacing_ ? u"更新失败：%1。当前的 %2 未改动。"_s.arg(reason, name_)
                   : u"安装 %1 失败：%2。"_s.arg(name_, reason),
        {}, {} };
}

InstallResult InstallReport::cancelled() const
{
    return { false,
        replacing_ ? u"已取消更新，当前的 %1 未改动。"_s.arg(name_)
                   : u"已取消安装 %1。"_s.arg(name_),
        {}, {} };
}

InstallResult InstallReport::done(const QString &version, const QString &path) const
{
    return { true,
        replacing_ ? u"%1 已更新到 %2。"_s.arg(name_, version)
                   : u"%1 %2 已安装。"_s.arg(name_, version),
        version, path };
}

} // namespace zorvell

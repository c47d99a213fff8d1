#include "engine/ytdlp_updater.h"

#include "engine/curl_global.h"
#include "engine/engine_versions.h"
#include "engine/executables.h"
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
#include <QStandardPaths>
#include <QUrl>

#include <curl/curl.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const QString SUMS_FILE_NAME = u"SHA2-256SUMS"_s;
const QString RELEASE_SOURCE_KEY = u"ytdlp_release_url"_s;
constexpr qint64 MAX_SUMS_BYTES = 1 << 20;
// The largest yt-dlp build is a few dozen MB; far more than that is not a yt-dlp.
constexpr qint64 MAX_RELEASE_BYTES = 512LL << 20;
constexpr long CONNECT_TIMEOUT_SECONDS = 20;
constexpr int TRY_RUN_TIMEOUT_MS = 60000;

YtDlpUpdateResult failure(const QString &reason)
{
    return { false, u"更新失败：%1。当前的 yt-dlp 未改动。"_s.arg(reason), {}, {} };
}

YtDlpUpdateResult cancelled()
{
    return { false, u"已取消更新，当前的 yt-dlp 未改动。"_s, {}, {} };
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

    Fetch(const QString &url, int stall_seconds, std::stop_token stop, Sink sink,
        UpdateProgress progress, const QString &proxy)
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
    UpdateProgress progress_;
    int stall_seconds_;
    bool through_proxy_;
    qint64 last_step_ = -1;
    bool sink_failed_ = false;
};

} // namespace

bool is_acceptable_release_source(const QString &source)
{
    const QUrl url(source.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"https"_s || (scheme == u"http"_s && is_loopback_host(url.host()));
}

QString load_release_source(const QString &settings_path)
{
    QFile file(settings_path);
    if (file.open(QIODevice::ReadOnly)) {
        const QString stored
            = QJsonDocument::fromJson(file.readAll()).object().value(RELEASE_SOURCE_KEY).toString();
        if (is_acceptable_release_source(stored))
            return stored.trimmed();
    }
    return DEFAULT_YTDLP_RELEASE_URL;
}

bool save_release_source(const QString &settings_path, const QString &source)
{
    if (!is_acceptable_release_source(source))
        return false;
    const QJsonObject object { { RELEASE_SOURCE_KEY, source.trimmed() } };
    return replace_file_atomically(settings_path, QJsonDocument(object).toJson(), nullptr,
        QFileInfo(temp_sibling(settings_path)).fileName());
}

QString effective_release_source(const QString &settings_path)
{
    const QString override_source = qEnvironmentVariable(YTDLP_RELEASE_URL_ENV).trimmed();
    return override_source.isEmpty() ? load_release_source(settings_path) : override_source;
}

bool python_version_supports_ytdlp(const QString &version_line)
{
    static const QRegularExpression version(u"^Python (\\d+)\\.(\\d+)"_s);
    const QRegularExpressionMatch m = version.match(version_line.trimmed());
    if (!m.hasMatch())
        return false;
    const int major = m.captured(1).toInt();
    const int minor = m.captured(2).toInt();
    return major > 3 || (major == 3 && minor >= 9);
}

QString ytdlp_release_file_name(const QStringList &search_path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(search_path);
    return u"yt-dlp.exe"_s;
#else
    const QString python = QStandardPaths::findExecutable(u"python3"_s, search_path);
    if (!python.isEmpty()
        && python_version_supports_ytdlp(program_first_line(python, { u"--version"_s }, 10000)))
        return u"yt-dlp"_s;
#ifdef Q_OS_MACOS
    return u"yt-dlp_macos"_s;
#else
    return u"yt-dlp_linux"_s;
#endif
#endif
}

QString ytdlp_install_dir()
{
    // Beside the state files, where the engine lookup looks first.
    const QString dir = state_dir(app_dir());
    QDir().mkpath(dir);
    return dir;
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

YtDlpUpdateResult update_ytdlp(const YtDlpUpdateRequest &request, std::stop_token stop,
    const UpdateProgress &progress, const QString &proxy)
{
    if (!is_acceptable_release_source(request.source))
        return failure(
            u"更新源 %1 不可用，只接受 https 地址或本机的 http 地址"_s.arg(request.source));
    const QString release_file
        = request.release_file.isEmpty() ? ytdlp_release_file_name() : request.release_file;
    const QString install_dir
        = request.install_dir.isEmpty() ? ytdlp_install_dir() : request.install_dir;

    QByteArray sums;
    Fetch sums_fetch(
        file_url(request.source, SUMS_FILE_NAME), request.stall_seconds, stop,
        [&sums](const char *data, qsizetype size) {
            sums.append(data, size);
            return sums.size() <= MAX_SUMS_BYTES;
        },
        {}, proxy);
    QString sums_error = sums_fetch.run();
    if (sums.size() > MAX_SUMS_BYTES)
        sums_error = u"文件过大"_s;
    if (stop.stop_requested())
        return cancelled();
    if (!sums_error.isEmpty())
        return failure(u"无法下载校验文件 %1（%2）"_s.arg(SUMS_FILE_NAME, sums_error));
    const QByteArray expected = sha256_from_sums(sums, release_file);
    if (expected.isEmpty())
        return failure(u"校验文件 %1 中没有 %2"_s.arg(SUMS_FILE_NAME, release_file));

    // The new file replaces the engine in one step (an old yt-dlp that is not running may be
    // replaced); until then it lies beside it under a fresh name, ".exe" last so that Windows
    // runs it for the trial. Whatever goes wrong first, the temporary file goes with it.
    AtomicFile temp(QDir(install_dir).filePath(executable_file_name(u"yt-dlp"_s)),
        executable_file_name(u"yt-dlp.update-XXXXXX"_s));
    if (QString open_error; !temp.open(&open_error))
        return failure(u"无法在 %1 中写入文件（%2）"_s.arg(native_path(install_dir), open_error));

    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    Fetch file_fetch(
        file_url(request.source, release_file), request.stall_seconds, stop,
        [&](const char *data, qsizetype size) {
            received += size;
            if (received > MAX_RELEASE_BYTES)
                return false;
            hash.addData(QByteArrayView(data, size));
            return temp.device().write(data, size) == size;
        },
        progress, proxy);
    QString file_error = file_fetch.run();
    if (received > MAX_RELEASE_BYTES)
        file_error = u"文件大于 %1 MB，不是 yt-dlp"_s.arg(MAX_RELEASE_BYTES >> 20);
    else if (!file_error.isEmpty() && temp.device().error() != QFileDevice::NoError)
        file_error = u"写入失败：%1"_s.arg(temp.device().errorString());
    if (stop.stop_requested())
        return cancelled();
    if (!file_error.isEmpty())
        return failure(u"无法下载 %1（%2）"_s.arg(release_file, file_error));
    if (QString write_error; !temp.finish(&write_error))
        return failure(u"无法写入 %1（%2）"_s.arg(native_path(temp.temp_path()), write_error));
    if (hash.result().toHex() != expected)
        return failure(
            u"%1 与 %2 中的校验值不符，可能已损坏或被篡改"_s.arg(release_file, SUMS_FILE_NAME));

    QFile::setPermissions(temp.temp_path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther);
    QString run_error;
    const QString version = program_first_line(
        temp.temp_path(), { u"--version"_s }, TRY_RUN_TIMEOUT_MS, stop, &run_error);
    if (stop.stop_requested())
        return cancelled();
    if (version.isEmpty())
        return failure(u"新的 yt-dlp 无法运行（%1）"_s.arg(run_error));

    if (QString replace_error; !temp.commit(&replace_error))
        return failure(u"无法替换 %1（%2）"_s.arg(native_path(temp.target()), replace_error));
    return { true, u"yt-dlp 已更新到 %1。"_s.arg(version), version, temp.target() };
}

YtDlpUpdater::YtDlpUpdater(std::function<bool()> run_going, QObject *parent)
    : QObject(parent)
    , run_going_(std::move(run_going))
{
    connect(this, &YtDlpUpdater::handed_over, this, &YtDlpUpdater::deliver, Qt::QueuedConnection);
}

YtDlpUpdater::~YtDlpUpdater()
{
    // Stopped and joined while this object can still take the last signal.
    worker_ = {};
}

bool YtDlpUpdater::start(const YtDlpUpdateRequest &request, QString *refusal)
{
    const auto refuse = [refusal](const QString &why) {
        if (refusal)
            *refusal = why;
        return false;
    };
    if (run_going_ && run_going_())
        return refuse(u"请先停止下载再更新。"_s);
    if (busy_.exchange(true))
        return refuse(u"yt-dlp 正在更新中。"_s);
    worker_ = std::jthread([this, request, proxy = proxy_](std::stop_token stop) {
        YtDlpUpdateResult result = update_ytdlp(
            request, stop,
            [this](qint64 received, qint64 total) { emit progress(received, total); }, proxy);
        busy_ = false;
        results_.put(std::move(result));
        emit handed_over();
    });
    return true;
}

void YtDlpUpdater::deliver()
{
    while (const std::optional<YtDlpUpdateResult> result = results_.try_get())
        emit finished(*result);
}

void YtDlpUpdater::cancel()
{
    worker_.request_stop();
}

} // namespace zorvell

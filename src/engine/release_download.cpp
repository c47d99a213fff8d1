#include "engine/release_download.h"

#include "engine/http_client.h"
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

#include <stdexcept>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 MAX_SUMS_BYTES = 1 << 20;
// The largest yt-dlp build is a few dozen MB, an FFmpeg zip some hundred; far more than that is
// not the program.
constexpr qint64 MAX_RELEASE_BYTES = 512LL << 20;
constexpr std::chrono::seconds CONNECT_TIMEOUT { 20 };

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

// The release file's bytes through the HTTP client; why it failed, empty when it did not.
QString fetch_release_file(const ReleaseFile &release, const QString &file_name,
    std::stop_token stop, const HttpHandlers &handlers)
{
    HttpRequest request { file_url(release.source, file_name), { "User-Agent: zorvell" },
        CONNECT_TIMEOUT, std::chrono::seconds(std::max(1, release.stall_seconds)),
        { release.proxy, {} } };
    request.https_redirects_only = true; // the release host redirects to its file store
    request.max_redirects = 10;
    try {
        http_get(request, std::move(stop), handlers);
    } catch (const HttpError &e) {
        return e.summary();
    } catch (const std::runtime_error &e) { // the handler's reason, or a stop
        return QString::fromUtf8(e.what());
    }
    return {};
}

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
    QString sums_error = fetch_release_file(
        release, release.sums_file, stop, { .received = [&sums](QByteArrayView piece) {
            if (sums.size() + piece.size() > MAX_SUMS_BYTES)
                throw std::runtime_error("文件过大");
            sums.append(piece);
        } });
    if (!sums_error.isEmpty())
        return u"无法下载校验文件 %1（%2）"_s.arg(release.sums_file, sums_error);
    const QByteArray expected = sha256_from_sums(sums, release.file);
    if (expected.isEmpty())
        return u"校验文件 %1 中没有 %2"_s.arg(release.sums_file, release.file);

    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0, total = 0, last_step = -1;
    const auto report = [&] {
        // One report per whole percent (or per 256 KB without a length), not one per piece.
        const qint64 step = total > 0 ? std::max<qint64>(1, total / 100) : 256 * 1024;
        if (progress && received / step != last_step) {
            last_step = received / step;
            progress(received, total);
        }
    };
    const QString file_error = fetch_release_file(release, release.file, stop,
        { .started =
                [&](const HttpResponse &response) {
                    total = std::max<qint64>(0, response.header("content-length").toLongLong());
                    report();
                },
            .received =
                [&](QByteArrayView piece) {
                    received += piece.size();
                    if (received > MAX_RELEASE_BYTES)
                        throw std::runtime_error(
                            u"文件大于 %1 MB"_s.arg(MAX_RELEASE_BYTES >> 20).toStdString());
                    hash.addData(piece);
                    if (into.write(piece.data(), piece.size()) != piece.size())
                        throw std::runtime_error(
                            u"写入失败：%1"_s.arg(into.errorString()).toStdString());
                    report();
                } });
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

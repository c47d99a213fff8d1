#include "engine/network_options.h"

#include "tasks/failure_reason.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <mutex>
#include <stdexcept>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const QStringList PROXY_SCHEMES { u"http"_s, u"https"_s, u"socks4"_s, u"socks4a"_s, u"socks5"_s,
    u"socks5h"_s };

QString host_for_url(const QString &host)
{
    return host.contains(u':') ? u'[' + host + u']' : host; // an IPv6 address
}

QString encoded(const QString &part)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(part));
}

std::optional<ProxyAddress> refuse(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return std::nullopt;
}

} // namespace

QString ProxyAddress::url() const
{
    QString userinfo;
    if (!user.isEmpty() || !password.isEmpty())
        userinfo
            = encoded(user) + (password.isEmpty() ? QString() : u':' + encoded(password)) + u'@';
    return scheme + u"://"_s + userinfo + host_for_url(host) + u':' + QString::number(port);
}

QString ProxyAddress::without_password() const
{
    ProxyAddress plain = *this;
    plain.password.clear();
    return plain.url();
}

QString ProxyAddress::masked() const
{
    QString text = without_password();
    if (!password.isEmpty())
        text.replace(text.indexOf(u'@'), 1, u":***@"_s);
    return text;
}

std::optional<ProxyAddress> parse_proxy(const QString &text, QString *reason)
{
    const QString trimmed = text.trimmed();
    const qsizetype separator = trimmed.indexOf(u"://"_s);
    if (separator <= 0)
        return refuse(reason, u"缺少协议，应以 http:// 或 socks5:// 等开头"_s);
    const QString scheme = trimmed.left(separator).toLower();
    if (!PROXY_SCHEMES.contains(scheme))
        return refuse(reason, u"不支持的协议 %1"_s.arg(scheme));
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return refuse(reason, u"格式不正确"_s);
    if (url.host().isEmpty())
        return refuse(reason, u"缺少主机名"_s);
    // QUrl takes an empty port ("host:") and a missing one alike.
    if (url.port() <= 0)
        return refuse(reason, u"缺少端口或端口无效"_s);
    if (!url.path().isEmpty() && url.path() != u"/"_s)
        return refuse(reason, u"不能带路径"_s);
    if (url.hasQuery() || url.hasFragment())
        return refuse(reason, u"不能带参数"_s);
    const ProxyAddress address { scheme, url.host(), url.port(), url.userName(QUrl::FullyDecoded),
        url.password(QUrl::FullyDecoded) };
    // Some characters (noncharacters such as U+FFFF) come back as others once percent-encoded:
    // such a user or password would not reach the proxy as typed, nor be masked where shown.
    const QUrl encoded_again(address.url(), QUrl::StrictMode);
    if (encoded_again.userName(QUrl::FullyDecoded) != address.user
        || encoded_again.password(QUrl::FullyDecoded) != address.password)
        return refuse(reason, u"用户名或密码含有无法使用的字符"_s);
    return address;
}

QString invalid_proxy_line(const QString &reason)
{
    return u"代理地址无效："_s + reason;
}

QString mask_proxy_password(const QString &text, const QString &proxy_url)
{
    const std::optional<ProxyAddress> proxy = parse_proxy(proxy_url);
    if (!proxy || proxy->password.isEmpty())
        return text;
    QString masked = text;
    masked.replace(encoded(proxy->password), u"***"_s);
    masked.replace(proxy->password, u"***"_s);
    return masked;
}

QStringList cookie_browsers()
{
    return { u"firefox"_s, u"chrome"_s, u"edge"_s, u"chromium"_s, u"brave"_s, u"opera"_s,
        u"vivaldi"_s };
}

bool is_cookie_browser(const QString &code)
{
    return cookie_browsers().contains(code);
}

namespace {

// The folders of the private files that exist now; defined before files_at_exit, so they
// outlive it.
std::mutex files_mutex;
QSet<QString> private_folders;

// Whatever is left at the end of the process goes with it.
struct FilesAtExit
{
    ~FilesAtExit() { remove_private_files(); }
} files_at_exit;

} // namespace

QString unreadable_cookies_file_error(const QString &reason)
{
    return u"cookies.txt 文件无法读取："_s + reason;
}

std::unique_ptr<PrivateFile> PrivateFile::copy_of(const QString &user_file, QString *error)
{
    if (user_file.trimmed().isEmpty()) {
        if (error)
            *error = u"没有选择文件"_s;
        return nullptr;
    }
    QFile source(user_file);
    QByteArray bytes;
    if (source.open(QIODevice::ReadOnly))
        bytes = source.readAll();
    if (!source.isOpen() || source.error() != QFileDevice::NoError) {
        if (error)
            *error = source.errorString();
        return nullptr;
    }
    return holding(u"cookies.txt"_s, bytes, error);
}

std::unique_ptr<PrivateFile> PrivateFile::holding(
    const QString &name, const QByteArray &bytes, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    // QTemporaryDir makes its folder for the owner alone.
    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(u"zorvell-private-XXXXXX"_s));
    if (!folder.isValid())
        return fail(folder.errorString());
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.flush())
        return fail(file.errorString());
    file.close();
    folder.setAutoRemove(false);
    {
        std::lock_guard lock(files_mutex);
        private_folders.insert(folder.path());
    }
    return std::unique_ptr<PrivateFile>(new PrivateFile(folder.path(), path));
}

PrivateFile::PrivateFile(QString folder, QString path)
    : folder_(std::move(folder))
    , path_(std::move(path))
{ }

PrivateFile::~PrivateFile()
{
    QDir(folder_).removeRecursively();
    std::lock_guard lock(files_mutex);
    private_folders.remove(folder_);
}

void remove_private_files()
{
    std::lock_guard lock(files_mutex);
    for (const QString &folder : std::as_const(private_folders))
        QDir(folder).removeRecursively();
    // The objects remove their folders again when their tasks end: no harm.
}

NetworkPlan::NetworkPlan(const RunConfig &config)
    : proxy_(config.proxy)
{
    if (is_cookie_browser(config.cookies_source)) {
        browser_ = config.cookies_source;
    } else if (config.cookies_source == COOKIES_FILE) {
        QString error;
        cookies_copy_ = PrivateFile::copy_of(config.cookies_file, &error);
        if (!cookies_copy_)
            throw TaskError(
                FailureKind::CookiesFileUnreadable, unreadable_cookies_file_error(error));
    }
}

void NetworkPlan::apply(MediaOptions &options) const
{
    options.proxy = proxy_;
    options.cookies_from_browser = browser_;
    options.cookies_file = cookies_copy_ ? cookies_copy_->path() : QString();
}

HttpAccess NetworkPlan::http() const
{
    return { proxy_, cookies_copy_ ? cookies_copy_->path() : QString() };
}

TaskError NetworkPlan::failure(const TaskError &error) const
{
    const TaskError blamed = blame_proxy(error, through_proxy());
    return TaskError(blamed.kind(), mask_proxy_password(blamed.text(), proxy_),
        blamed.retry_after(), blamed.http_status());
}

} // namespace zorvell

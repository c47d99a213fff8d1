#pragma once

#include "engine/http_client.h"
#include "engine/media_engine.h"
#include "settings/run_config.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace zorvell {

// A proxy as the user gave it: scheme, host and port, and optionally a user and a password.
struct ProxyAddress
{
    QString scheme; // lower case: http, https, socks4, socks4a, socks5 or socks5h
    QString host;
    int port = 0;
    QString user; // decoded; empty: none
    QString password; // decoded; empty: none

    // The address with its password, for the media engine and libcurl only.
    QString url() const;
    // The address without the password: what the settings file keeps, and the password's name
    // in the keychain.
    QString without_password() const;
    // For the user's eyes: "http://user:***@host:port".
    QString masked() const;

    bool operator==(const ProxyAddress &) const = default;
};

// The address in text; nothing, with a short reason for the log, when the text is no usable
// proxy. An empty text is no proxy at all: the caller checks for it first.
std::optional<ProxyAddress> parse_proxy(const QString &text, QString *reason = nullptr);
// "代理地址无效：{reason}"
QString invalid_proxy_line(const QString &reason);
// Any text with the proxy's password (as typed or percent-encoded) replaced by "***", so that
// what yt-dlp or libcurl say of the proxy can be shown.
QString mask_proxy_password(const QString &text, const QString &proxy_url);

// The browsers the media engine reads cookies from: their codes (yt-dlp's names) in the order
// the options panel lists them.
QStringList cookie_browsers();
bool is_cookie_browser(const QString &code);

// A file that only its owner can read, in a folder of its own, for one task: a copy of the
// user's cookies.txt (the media engine writes cookies back into the file it is given, and the
// user's own file must stay as it is) or a secret the media engine reads from a file. Removed
// with the object; files still there at exit are removed then too (remove_private_files).
class PrivateFile
{
public:
    // Nullptr, with the reason in *error, when the user's file cannot be read or the copy
    // cannot be written.
    static std::unique_ptr<PrivateFile> copy_of(const QString &user_file, QString *error);
    // A file `name` holding bytes; nullptr, with the reason in *error, when it cannot be written.
    static std::unique_ptr<PrivateFile> holding(
        const QString &name, const QByteArray &bytes, QString *error);
    ~PrivateFile();
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;

    const QString &path() const { return path_; }

private:
    PrivateFile(QString folder, QString path);
    QString folder_;
    QString path_;
};

// "cookies.txt 文件无法读取：{reason}"
QString unreadable_cookies_file_error(const QString &reason);
// Removes every private file that is still there (at exit, also after a stop).
void remove_private_files();

// The proxy and cookies of one task (or one probe of the site check), from the run options:
// what the media engine and the program's own requests are given. Holds the task's private
// copy of a cookies.txt, which goes with it.
class NetworkPlan
{
public:
    // Throws a TaskError (CookiesFileUnreadable) with "cookies.txt 文件无法读取：…" when the
    // user's cookies.txt cannot be read.
    explicit NetworkPlan(const RunConfig &config);

    void apply(MediaOptions &options) const;
    HttpAccess http() const;
    bool through_proxy() const { return !proxy_.isEmpty(); }
    // A failure as the user may see it: a failed connection blamed on the proxy when there is
    // one, and its password masked.
    TaskError failure(const TaskError &error) const;

private:
    QString proxy_;
    QString browser_;
    std::shared_ptr<PrivateFile> cookies_copy_;
};

} // namespace zorvell

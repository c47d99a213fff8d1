#pragma once

#include "tasks/message_queue.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace zorvell {

// Replacing the yt-dlp in use with the newest release, checked against the release's
// SHA2-256SUMS before it ever runs.

inline const QString DEFAULT_YTDLP_RELEASE_URL
    = QStringLiteral("https://github.com/yt-dlp/yt-dlp/releases/latest/download/");
// Overrides the remembered release source (tests point it at a loopback server).
inline constexpr char YTDLP_RELEASE_URL_ENV[] = "ZORVELL_YTDLP_RELEASE_URL";
// The file beside the state files that remembers the release source.
inline const QString ENGINE_SETTINGS_FILE_NAME = QStringLiteral("zorvell_engine.json");

// Only https, or plain http to this machine (a mirror run for testing), is trusted.
bool is_acceptable_release_source(const QString &source);

// The remembered source in the engine settings file; the default when absent or unusable.
QString load_release_source(const QString &settings_path);
// Remembers an acceptable source; false (and nothing written) otherwise.
bool save_release_source(const QString &settings_path, const QString &source);
// The environment override when set, else the remembered source.
QString effective_release_source(const QString &settings_path);

// "Python 3.11.7" → true for 3.9 and later.
bool python_version_supports_ytdlp(const QString &version_line);
// The release file for this platform: "yt-dlp.exe" on Windows; elsewhere the single-file
// Python build "yt-dlp" when python3 (>= 3.9) is on search_path (the system's PATH when
// empty), otherwise the self-contained "yt-dlp_linux" / "yt-dlp_macos". Runs python3: blocks.
QString ytdlp_release_file_name(const QStringList &search_path = {});

// Where an updated yt-dlp goes: beside the program when that folder is writable, otherwise
// the user's data folder (created when missing).
QString ytdlp_install_dir();

// The hex SHA-256 that a SHA2-256SUMS text gives for file_name; empty when it has none.
QByteArray sha256_from_sums(const QByteArray &sums, const QString &file_name);

struct YtDlpUpdateRequest
{
    QString source; // the release folder, ending in "/" or not
    QString release_file; // the file to fetch from it; empty: ytdlp_release_file_name()
    QString install_dir; // where "yt-dlp" ("yt-dlp.exe") is replaced; empty: ytdlp_install_dir()
    int stall_seconds = 30; // a server that sends nothing this long has failed
};

struct YtDlpUpdateResult
{
    bool ok = false;
    QString message; // for the dialog and the log
    QString version; // of the new yt-dlp
    QString path; // where it is
};

using UpdateProgress = std::function<void(qint64 received, qint64 total)>;

// Fetches, checks, tries and installs the release file. Every failure, and a stop, leaves the
// installed file as it was and no temporary file behind. Blocks: run it off the GUI thread.
// proxy: a proxy URL with its password that the requests go through; empty: none.
YtDlpUpdateResult update_ytdlp(const YtDlpUpdateRequest &request, std::stop_token stop,
    const UpdateProgress &progress = {}, const QString &proxy = {});

// Runs one update at a time on a thread of its own; reports on the receiver's thread.
class YtDlpUpdater : public QObject
{
    Q_OBJECT
public:
    // run_going tells whether downloads are running now; an update is refused then.
    explicit YtDlpUpdater(std::function<bool()> run_going, QObject *parent = nullptr);
    ~YtDlpUpdater() override;

    // False, with the reason in *refusal, when a run is going or an update is under way. The
    // update goes through the proxy set last.
    bool start(const YtDlpUpdateRequest &request, QString *refusal = nullptr);
    // The proxy of the current options (a URL with its password; empty: none).
    void set_proxy(const QString &proxy) { proxy_ = proxy; }
    void cancel();
    bool busy() const { return busy_; }

signals:
    void progress(qint64 received, qint64 total);
    void finished(const YtDlpUpdateResult &result);
    void handed_over(); // private: a result waits in results_

private:
    void deliver();

    std::function<bool()> run_going_;
    MessageQueue<YtDlpUpdateResult> results_;
    std::atomic_bool busy_ { false };
    QString proxy_;
    std::jthread worker_;
};

} // namespace zorvell

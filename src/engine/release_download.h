#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <stop_token>

class QIODevice;

namespace zorvell {

// What yt-dlp and FFmpeg installs from "组件…" share: where the release comes from, how its
// checksum list vouches for the file, and what the user is told.

// The helper programs that "组件…" installs and updates.
enum class Component { YtDlp, FFmpeg };

// "yt-dlp", "FFmpeg".
QString component_name(Component component);

inline const QString DEFAULT_YTDLP_RELEASE_URL
    = QStringLiteral("https://github.com/yt-dlp/yt-dlp/releases/latest/download/");
inline const QString DEFAULT_FFMPEG_RELEASE_URL
    = QStringLiteral("https://github.com/yt-dlp/FFmpeg-Builds/releases/download/latest/");
// Override the remembered release sources (tests point them at a loopback server).
inline constexpr char YTDLP_RELEASE_URL_ENV[] = "ZORVELL_YTDLP_RELEASE_URL";
inline constexpr char FFMPEG_RELEASE_URL_ENV[] = "ZORVELL_FFMPEG_RELEASE_URL";
// The file beside the state files that remembers the release sources.
inline const QString ENGINE_SETTINGS_FILE_NAME = QStringLiteral("zorvell_engine.json");

// Only https, or plain http to this machine (a mirror run for testing), is trusted.
bool is_acceptable_release_source(const QString &source);

const char *release_source_env(Component component);
QString default_release_source(Component component);
// The remembered source in the engine settings file; the default when absent or unusable.
QString load_release_source(const QString &settings_path, Component component);
// Remembers an acceptable source beside the other component's; false (and nothing written)
// otherwise.
bool save_release_source(const QString &settings_path, const QString &source, Component component);
// The environment's override, trimmed; empty when unset.
QString release_source_override(Component component);
// The override when set, else the remembered source.
QString effective_release_source(const QString &settings_path, Component component);

// The hex SHA-256 that a checksum list ("<hex>  <name>" lines, as sha256sum writes them) gives
// for file_name; empty when it has none.
QByteArray sha256_from_sums(const QByteArray &sums, const QString &file_name);

// Where an installed yt-dlp and FFmpeg go: beside the program when that folder is writable,
// otherwise the user's data folder (created when missing).
QString helper_programs_dir();

struct InstallRequest
{
    QString source; // the release folder, ending in "/" or not
    QString release_file; // the file to fetch from it; empty: the one for this platform
    QString install_dir; // where the program goes; empty: helper_programs_dir()
    int stall_seconds = 30; // a server that sends nothing this long has failed
    QString proxy {}; // a proxy URL with its password that the requests go through; empty: none
};

struct InstallResult
{
    bool ok = false;
    QString message; // for the dialog and the log
    QString version; // of the new program
    QString path; // where it is
};

using InstallProgress = std::function<void(qint64 received, qint64 total)>;

// One release file and the checksum list that vouches for it.
struct ReleaseFile
{
    QString source;
    QString sums_file; // "SHA2-256SUMS", "checksums.sha256"
    QString file;
    int stall_seconds = 30;
    QString proxy {}; // as InstallRequest::proxy
};

// Fetches the checksum list, then the file into `into`, and compares the file's SHA-256 with
// the list's. Empty when it matched, otherwise why not (a stop gives some reason too: the caller
// asks its stop token). Blocks.
QString download_checked(const ReleaseFile &release, QIODevice &into, std::stop_token stop,
    const InstallProgress &progress = {});

// What one install or update tells the user. It updates when the program was at its place
// before, and says then that the old one is unchanged by a failure.
class InstallReport
{
public:
    InstallReport(Component component, bool replacing);
    InstallResult failed(const QString &reason) const;
    InstallResult cancelled() const;
    InstallResult done(const QString &version, const QString &path) const;

private:
    QString name_;
    bool replacing_;
};

} // namespace zorvell

#include "tasks/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifdef Q_OS_WIN
#include <shlobj.h>
#include <windows.h>
#endif

namespace zorvell {

#ifdef Q_OS_WIN
namespace {

// MinGW frees a thread's emulated thread-locals before their destructors run, so Qt's per-thread
// PCRE2 JIT stack was freed from reused memory as a thread that matched a pattern ended (a crash).
// Without the JIT Qt makes no such stack. Qt reads the variable at its first pattern: before main.
void disable_regexp_jit()
{
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
}
Q_CONSTRUCTOR_FUNCTION(disable_regexp_jit)

} // namespace
#endif

const char *native_line_ending()
{
#ifdef Q_OS_WIN
    return "\r\n";
#else
    return "\n";
#endif
}

QString native_path(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

#ifdef Q_OS_WIN
namespace {

QString known_downloads_folder()
{
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder;
}

} // namespace
#endif

QString user_downloads_dir()
{
    const QString home = QDir::homePath();
    QStringList candidates;
#ifdef Q_OS_WIN
    candidates << known_downloads_folder();
#else
    // xdg-user-dirs turns a folder off by setting it to the home folder itself.
    const QString xdg = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (QDir(xdg) != QDir(home))
        candidates << xdg;
#endif
    candidates << QDir(home).filePath(QStringLiteral("Downloads"));
    candidates.removeAll(QString());
    for (const QString &folder : std::as_const(candidates)) {
        if (QFileInfo(folder).isDir())
            return folder;
    }
    return candidates.constFirst();
}

QString user_data_dir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool folder_is_writable(const QString &folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".write-test-XXXXXX")));
    return probe.open();
}

QString state_dir(
    const QString &program_dir, const std::function<bool(const QString &)> &is_writable)
{
    return is_writable(program_dir) ? program_dir : user_data_dir();
}

std::optional<QString> decode_with_system_code_page(
    [[maybe_unused]] const QByteArray &bytes, [[maybe_unused]] const QByteArray &charset)
{
#ifdef Q_OS_WIN
    const QByteArray name = charset.trimmed().toLower();
    UINT code_page = 0;
    if (name == "gbk" || name == "gb2312" || name == "cp936" || name == "x-gbk")
        code_page = 936;
    else if (name == "gb18030")
        code_page = 54936;
    else if (name == "big5")
        code_page = 950;
    if (code_page == 0)
        return std::nullopt;
    if (bytes.isEmpty())
        return QString();
    const int units
        = MultiByteToWideChar(code_page, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (units <= 0)
        return std::nullopt;
    QString text(units, Qt::Uninitialized);
    MultiByteToWideChar(code_page, 0, bytes.constData(), int(bytes.size()),
        reinterpret_cast<wchar_t *>(text.data()), units);
    return text;
#else
    return std::nullopt;
#endif
}

} // namespace zorvell

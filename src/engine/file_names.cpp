#include "engine/file_names.h"

#include "tasks/atomic_file.h"
#include "tasks/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype MAX_STEM_LENGTH = 180;
constexpr int MIN_BRACKETED_DIGITS = 4;

bool is_opening_bracket(char32_t c)
{
    return c == U'[' || c == U'(' || c == U'\uFF08' || c == U'\u3010';
}

bool is_closing_bracket(char32_t c)
{
    return c == U']' || c == U')' || c == U'\uFF09' || c == U'\u3011';
}

// The code point that ends just before index `end`; `start` receives its first index.
char32_t code_point_before(const QString &s, qsizetype end, qsizetype &start)
{
    const QChar low = s.at(end - 1);
    if (low.isLowSurrogate() && end >= 2 && s.at(end - 2).isHighSurrogate()) {
        start = end - 2;
        return QChar::surrogateToUcs4(s.at(end - 2), low);
    }
    start = end - 1;
    return low.unicode();
}

// Removes one "  [1234]  " group at the very end of an already stripped text.
bool remove_trailing_group(QString &text)
{
    if (text.isEmpty())
        return false;
    qsizetype pos;
    if (!is_closing_bracket(code_point_before(text, text.size(), pos)))
        return false;
    int digits = 0;
    while (pos > 0) {
        qsizetype prev;
        if (!QChar::isDigit(code_point_before(text, pos, prev)))
            break;
        pos = prev;
        ++digits;
    }
    if (digits < MIN_BRACKETED_DIGITS || pos == 0)
        return false;
    if (!is_opening_bracket(code_point_before(text, pos, pos)))
        return false;
    text.truncate(pos);
    text = text.trimmed();
    return true;
}

bool is_forbidden(QChar c)
{
    switch (c.unicode()) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*':
        return true;
    default:
        return false;
    }
}

#ifdef Q_OS_WIN
// Names Windows keeps for devices, whatever follows the first dot: "CON.mp4" is the console.
bool is_device_name(const QString &stem)
{
    static const QRegularExpression device(
        u"^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"_s, QRegularExpression::CaseInsensitiveOption);
    return device.match(stem.section(u'.', 0, 0).trimmed()).hasMatch();
}
#endif

// Names in output folders held by running tasks whose files may not exist yet (a direct
// download's destination, a finished file on its way in), so that two workers choosing a name
// in the same folder at once never get the same one. Every path that puts a file into an
// output folder goes through this one set.
std::mutex reserved_mutex;
std::set<QString> reserved_paths;

QString reservation_key(const QString &path)
{
    const QString key = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
#ifdef Q_OS_WIN
    return key.toLower();
#else
    return key;
#endif
}

bool is_reserved_locked(const QString &path)
{
    return reserved_paths.count(reservation_key(path)) > 0;
}

bool exists_or_link(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// A name is taken by anything on disk under it (a dangling link too: a rename onto it would be
// refused anyway), by a ".part" of it (someone's unfinished download), or by a running task.
bool name_taken_locked(const QString &path)
{
    return exists_or_link(path) || exists_or_link(path + u".part"_s) || is_reserved_locked(path);
}

bool same_file(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

// Most Unix file systems take at most 255 bytes per name, and 180 Chinese characters are 540
// bytes in UTF-8; Windows counts UTF-16 units and takes the full stem. The name must still fit
// with the ".part" of a running direct download.
QString fit_stem(const QString &stem, const QString &tail)
{
#ifdef Q_OS_WIN
    Q_UNUSED(tail);
    return stem;
#else
    constexpr qsizetype max_name_bytes = 255;
    const qsizetype tail_bytes = QFile::encodeName(tail + u".part"_s).size();
    qsizetype keep = code_point_count(stem);
    QString cut = stem;
    while (keep > 1 && QFile::encodeName(cut).size() + tail_bytes > max_name_bytes)
        cut = left_code_points(stem, --keep);
    return cut;
#endif
}

// The n-th candidate name: the stem alone first, then stem_1, stem_2, ...
QString candidate_path(const QString &prefix, const QString &stem, const QString &ext, int n)
{
    const QString tail = n == 0 ? ext : u'_' + QString::number(n) + ext;
    return prefix + fit_stem(stem, tail) + tail;
}

QString folder_prefix(const QString &folder)
{
    return folder.endsWith(u'/') || folder.endsWith(QDir::separator()) ? folder : folder + u'/';
}

} // namespace

void split_name(const QString &name, QString &stem, QString &ext)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1) {
        stem = name.left(dot);
        ext = name.mid(dot);
    } else {
        stem = name;
        ext.clear();
    }
}

QString strip_trailing_bracketed_number(const QString &text)
{
    QString result = text.trimmed();
    while (remove_trailing_group(result)) { }
    return result;
}

namespace {

// One path component Windows accepts, or empty: forbidden characters replaced, line breaks made
// spaces, spaces and dots gone from both ends, at most MAX_STEM_LENGTH code points.
QString clean_component(QString text)
{
    for (QChar &c : text) {
        if (is_forbidden(c))
            c = u'_';
        else if (c == u'\r' || c == u'\n')
            c = u' ';
    }
    qsizetype first = 0, last = text.size();
    while (first < last && (text.at(first) == u' ' || text.at(first) == u'.'))
        ++first;
    while (last > first && (text.at(last - 1) == u' ' || text.at(last - 1) == u'.'))
        --last;
    text = left_code_points(text.mid(first, last - first), MAX_STEM_LENGTH);
#ifdef Q_OS_WIN
    if (!text.isEmpty() && is_device_name(text))
        text = left_code_points(u'_' + text, MAX_STEM_LENGTH);
#endif
    return text;
}

} // namespace

QString sanitize_filename(const QString &name)
{
    QString text = strip_trailing_bracketed_number(name);
    if (text.isEmpty())
        text = name.trimmed();
    text = clean_component(std::move(text));
    return text.isEmpty() ? u"video"_s : text;
}

QString safe_subfolder(const QString &folder)
{
    QStringList parts;
    for (const QString &part : folder.split(QRegularExpression(u"[/\\\\]"_s))) {
        QString clean = clean_component(part.trimmed());
        // "." and ".." are empty once their dots are gone: no part ever leads upwards.
        clean = fit_stem(clean, {});
        if (!clean.isEmpty())
            parts << clean;
    }
    return parts.join(u'/');
}

QString cleanup_downloaded_path(const QString &path_str)
{
    QString path = path_str.trimmed();
    // Each pass renames at most once; a pass never renames a file back onto a name it left,
    // so the loop ends, but a bound keeps a misbehaving file system from spinning it forever.
    for (int pass = 0; pass < 64; ++pass) {
        if (path.isEmpty())
            return path;
        const QFileInfo info(path);
        if (!info.isFile())
            return path;
        const QString name = info.fileName();
        QString stem, ext;
        split_name(name, stem, ext);
        const QString clean = sanitize_filename(stem);
        if (clean == stem)
            return path;

        // Keep the folder part exactly as given, so a relative path stays relative.
        const QString folder = path.left(path.size() - name.size());
        QString candidate = folder + clean + ext;
        // Held through the rename, so no other worker reserves the name we are moving to.
        std::lock_guard lock(reserved_mutex);
        for (int n = 1; name_taken_locked(candidate) && !same_file(candidate, path); ++n)
            candidate = folder + clean + u'_' + QString::number(n) + ext;
        if (same_file(candidate, path))
            return path;
        if (rename_without_replacing(path, candidate) != RenameResult::Renamed)
            return path;
        path = candidate;
    }
    return path;
}

QString make_unique_path(const QString &out_dir, const QString &filename_stem, const QString &ext,
    const QString &existing_filename)
{
    const QString folder = out_dir.isEmpty() ? u"."_s : out_dir;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), error);
    if (error || !QFileInfo(folder).isDir()) {
        const QString reason
            = error ? QString::fromLocal8Bit(error.message()) : u"同名文件已存在"_s;
        throw std::runtime_error(
            (u"无法创建输出文件夹："_s + folder + u"（"_s + reason + u"）"_s).toStdString());
    }

    if (!existing_filename.isEmpty()) {
        if (existing_filename == u"~"_s)
            return QDir::homePath();
        if (existing_filename.startsWith(u"~/"_s)
            || QDir::fromNativeSeparators(existing_filename).startsWith(u"~/"_s))
            return QDir::homePath() + existing_filename.mid(1);
        return existing_filename;
    }

    const QString safe = sanitize_filename(filename_stem);
    const QString prefix = folder_prefix(folder);
    std::lock_guard lock(reserved_mutex);
    QString candidate = candidate_path(prefix, safe, ext, 0);
    for (int n = 1; name_taken_locked(candidate); ++n)
        candidate = candidate_path(prefix, safe, ext, n);
    reserved_paths.insert(reservation_key(candidate));
    return candidate;
}

bool reserve_path(const QString &path)
{
    std::lock_guard lock(reserved_mutex);
    return reserved_paths.insert(reservation_key(path)).second;
}

QString move_to_free_name(const QString &file, const QString &folder, const QString &stem,
    const QString &ext, const QString &held)
{
    const QString prefix = folder_prefix(folder);
    std::lock_guard lock(reserved_mutex);
    if (!held.isEmpty()) {
        QString reason;
        switch (rename_without_replacing(file, held, &reason)) {
        case RenameResult::Renamed:
            return held;
        case RenameResult::NameTaken:
            break;
        case RenameResult::Failed:
            throw std::runtime_error(
                (u"无法把 "_s + file + u" 移到 "_s + held + u"："_s + reason).toStdString());
        }
    }
    for (int n = 0;; ++n) {
        const QString candidate = candidate_path(prefix, stem, ext, n);
        if (name_taken_locked(candidate))
            continue;
        QString reason;
        switch (rename_without_replacing(file, candidate, &reason)) {
        case RenameResult::Renamed:
            return candidate;
        case RenameResult::NameTaken:
            continue; // appeared just now, from outside this program
        case RenameResult::Failed:
            throw std::runtime_error(
                (u"无法把 "_s + file + u" 移到 "_s + candidate + u"："_s + reason).toStdString());
        }
    }
}

void release_reserved_path(const QString &path)
{
    std::lock_guard lock(reserved_mutex);
    reserved_paths.erase(reservation_key(path));
}

} // namespace zorvell

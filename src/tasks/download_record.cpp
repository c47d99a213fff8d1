#include "tasks/download_record.h"

#include "tasks/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace zorvell {

using namespace Qt::StringLiterals;

const QString DownloadRecord::FILE_NAME = u".zorvell-downloads.jsonl"_s;

namespace {

using Json = nlohmann::json;

struct Entry
{
    QString file; // relative to the output folder
    qint64 size = 0;
};

// What a record file was when it was last read, and what it holds.
struct Followed
{
    bool read = false;
    qint64 size = -1; // -1: no file
    qint64 modified_ms = 0;
    QHash<QString, Entry> entries; // by video
};

std::mutex records_mutex;
std::map<QString, Followed> followed_records; // by record path

QString video_key(const QString &extractor, const QString &id)
{
    return extractor + u'\n' + id;
}

// A path that stays inside the output folder: relative, with no part leading upwards.
bool stays_inside(const QString &file)
{
    if (file.isEmpty() || !QDir::isRelativePath(file) || file.startsWith(u'/')
        || file.startsWith(u'\\'))
        return false;
    const QStringList parts = QDir::fromNativeSeparators(file).split(u'/');
    return !parts.contains(u".."_s);
}

QString text_of(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

// Adds the line's entry, if the line reads as one.
void take_line(QByteArrayView line, QHash<QString, Entry> &entries)
{
    const Json object = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object())
        return;
    const QString extractor = text_of(object, "extractor");
    const QString id = text_of(object, "id");
    const QString file = text_of(object, "file");
    const auto size = object.find("size");
    if (extractor.isEmpty() || id.isEmpty() || !stays_inside(file) || size == object.end()
        || !size->is_number_integer() || size->get<qint64>() < 0)
        return;
    entries.insert(video_key(extractor, id), { file, size->get<qint64>() });
}

void stat_into(const QString &path, Followed &f)
{
    const QFileInfo info(path);
    f.size = info.isFile() ? info.size() : -1;
    f.modified_ms = info.isFile() ? info.lastModified().toMSecsSinceEpoch() : 0;
}

// The record as the file is now: read again only when the file changed since it was last
// read or written here (another program, a removal).
Followed &current(const QString &path)
{
    Followed &f = followed_records[path];
    Followed now;
    stat_into(path, now);
    if (f.read && now.size == f.size && now.modified_ms == f.modified_ms)
        return f;
    QFile file(path);
    if (now.size >= 0 && file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        for (qsizetype start = 0; start < bytes.size();) {
            qsizetype end = bytes.indexOf('\n', start);
            if (end < 0)
                end = bytes.size();
            take_line(QByteArrayView(bytes).sliced(start, end - start), now.entries);
            start = end + 1;
        }
    }
    now.read = true;
    f = std::move(now);
    return f;
}

} // namespace

DownloadRecord::DownloadRecord(const QString &output_dir)
    : output_dir_(QDir(output_dir).absolutePath())
    , path_(QDir(output_dir_).filePath(FILE_NAME))
{ }

std::optional<QString> DownloadRecord::find_kept_file(
    const QString &extractor, const QString &id) const
{
    if (extractor.isEmpty() || id.isEmpty())
        return std::nullopt;
    Entry entry;
    {
        std::lock_guard lock(records_mutex);
        const Followed &f = current(path_);
        const auto it = f.entries.constFind(video_key(extractor, id));
        if (it == f.entries.cend())
            return std::nullopt;
        entry = *it;
    }
    const QFileInfo info(QDir(output_dir_).filePath(entry.file));
    if (!info.isFile() || info.size() != entry.size)
        return std::nullopt;
    return info.absoluteFilePath();
}

bool DownloadRecord::add(
    const QString &extractor, const QString &id, const QString &file, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QFileInfo info(file);
    const QString relative = QDir(output_dir_).relativeFilePath(info.absoluteFilePath());
    if (extractor.isEmpty() || id.isEmpty())
        return fail(u"没有视频编号"_s);
    if (!info.isFile() || !stays_inside(relative))
        return fail(u"文件不在输出文件夹中：%1"_s.arg(file));
    const Entry entry { relative, info.size() };
    Json line;
    line["extractor"] = extractor.toStdString();
    line["id"] = id.toStdString();
    line["file"] = QDir::fromNativeSeparators(relative).toStdString();
    line["size"] = entry.size;
    QByteArray bytes = QByteArray::fromStdString(line.dump()) + '\n';

    std::lock_guard lock(records_mutex);
    Followed &f = current(path_);
    QFile out(path_);
    if (!out.open(QIODevice::ReadWrite | QIODevice::Append))
        return fail(out.errorString());
    // A line torn by a crash ends without its line break: the new line starts on its own.
    if (out.size() > 0) {
        char last = '\n';
        if (!out.seek(out.size() - 1) || !out.getChar(&last))
            return fail(out.errorString());
        if (last != '\n')
            bytes.prepend('\n');
    }
    // One write, so that a crash tears at most this line.
    if (out.write(bytes) != bytes.size() || !out.flush())
        return fail(out.errorString());
    if (!sync_to_disk(out))
        return fail(u"无法写入磁盘"_s);
    out.close();
    f.entries.insert(video_key(extractor, id), entry);
    stat_into(path_, f);
    return true;
}

} // namespace zorvell

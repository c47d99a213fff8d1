#pragma once

#include <QString>

#include <optional>

namespace zorvell {

// An output folder's record of the videos downloaded into it, so that a later task of the same
// video (the engine's extractor and video id, whichever link led there) can point at the file
// instead of downloading it again. One line per download, JSON:
//     {"extractor": "Youtube", "id": "…", "file": "分类/名称.mp4", "size": 1234}
// with the file relative to the output folder. Lines are only ever appended, each with one
// write that is put on the disk: a crash leaves at worst a torn last line, and a line that does
// not read (torn, edited by hand, pointing out of the folder) is ignored; a later line of the
// same video counts over an earlier one. The record is read once and then followed as it grows.
// Safe to use from several threads.
class DownloadRecord
{
public:
    static const QString FILE_NAME;

    explicit DownloadRecord(const QString &output_dir);

    // The file of an earlier download of the video, if it is still there with the size it had:
    // its absolute path.
    std::optional<QString> find_kept_file(const QString &extractor, const QString &id) const;
    // Records a downloaded file (inside the output folder; its size is read now). False with
    // the reason when it could not be written.
    bool add(const QString &extractor, const QString &id, const QString &file, QString *error);

    const QString &path() const { return path_; }

private:
    QString output_dir_;
    QString path_;
};

} // namespace zorvell

#pragma once

#include "tasks/task_naming.h"

#include <QList>
#include <QString>

#include <optional>

namespace zorvell {

// (source link or absent, download link), as cut out of a file by extract_urls_from_text, with
// the name and folder a sheet's row gives the link (empty elsewhere).
struct LinkPair
{
    std::optional<QString> source;
    QString download;
    TaskNaming naming {};
    bool operator==(const LinkPair &) const = default;
};

} // namespace zorvell

// Both members may be moved in memory bytewise, so a growing list of a million pairs is
// reallocated in place instead of moved pair by pair.
Q_DECLARE_TYPEINFO(zorvell::LinkPair, Q_RELOCATABLE_TYPE);

namespace zorvell {

struct ReadResult
{
    QList<LinkPair> pairs;
    QString message; // one log line, set on success and failure alike
    qsizetype done_rows_skipped = 0; // rows of a results sheet that were done already
    qsizetype unreadable_quality_rows = 0; // rows whose quality cell named no known quality
};

ReadResult read_urls_from_file(const QString &filepath, bool dedupe = true);
ReadResult read_rows_from_xlsx(const QString &filepath, bool dedupe = true);

// Download and source columns give links; a name, folder or quality column gives the row's file
// name, sub-folder or quality, unless its cell holds a link (then it is read as an unknown
// column's).
enum class HeaderKind { Download, Source, Name, Folder, Quality, Unknown };
HeaderKind _header_kind(const QString &text);
QString _norm_header(const QString &text);

// A quality cell's choice: "1080P", "720P", "4K", "8K", "最佳" cap the video; "仅音频", "音频",
// "audio" ask for audio only, "MP3", "M4A", "OPUS", "FLAC", "WAV" for audio in that format. Letter
// case, full or half width and spaces do not matter; "1080" is "1080P". A blank cell is the
// default choice; none for text that names no choice.
std::optional<QualityChoice> read_quality_text(QStringView text);

} // namespace zorvell

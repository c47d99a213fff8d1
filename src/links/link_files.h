#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace zorvell {

// (source link or absent, download link), as cut out of a file by extract_urls_from_text.
struct LinkPair
{
    std::optional<QString> source;
    QString download;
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
};

ReadResult read_urls_from_file(const QString &filepath, bool dedupe = true);
ReadResult read_rows_from_xlsx(const QString &filepath, bool dedupe = true);

enum class HeaderKind { Download, Source, Unknown };
HeaderKind _header_kind(const QString &text);
QString _norm_header(const QString &text);

} // namespace zorvell

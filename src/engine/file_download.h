#pragma once

#include "engine/http_client.h"
#include "engine/ui_queue.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <stop_token>

namespace zorvell {

// One file fetched over HTTP into a folder, resumable: the bytes go to "<destination>.part",
// which a later attempt continues with a Range request, and become the destination at the end.
struct FileDownload
{
    QString url;
    QString out_dir;
    QString filename_stem; // sanitised and given the first free name, with the address's extension
    // The task's earlier destination: continued from its ".part" while that is there.
    QString existing_filename {};
    QList<QByteArray> headers {}; // "Name: value", beside the Range header of a resume
    std::optional<qint64> ratelimit {}; // bytes per second
    HttpAccess access {};
};

// Downloads into a free, reserved name, posting progress for the reporter's task (at most one
// message per DOWNLOAD_PROGRESS_PUSH_INTERVAL, then one when the transfer is done). Returns the
// destination path. Throws a TaskError on every failure (an HttpError from the request, the
// system's reason for a file), DownloadCancelled when stop is requested, in every phase; the
// partial file stays for the next attempt.
QString download_file(
    const FileDownload &download, const TaskReporter &reporter, std::stop_token stop);

// Display texts of the transfer: "1.25 MB/s", "500 KB/s"; "42s", "61m".
QString direct_speed_text(double bytes_per_second);
QString direct_eta_text(double seconds);

} // namespace zorvell

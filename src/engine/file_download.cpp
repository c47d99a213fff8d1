#include "engine/file_download.h"

#include "engine/file_names.h"
#include "tasks/app_constants.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr std::chrono::seconds MEDIA_TIMEOUT { 30 };

// Number text with a fixed count of decimals, independent of the C locale that
// QCoreApplication sets (a German locale would print a comma).
QString fixed(double value, int decimals)
{
    char buf[512];
    const auto result
        = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return QString::number(value, 'f', decimals);
    return QString::fromLatin1(buf, result.ptr - buf);
}

// The extension of the last path segment of an address, after percent decoding.
QString media_extension(const QString &media_url)
{
    QString path = media_url.trimmed();
    for (QChar stop : { u'#', u'?' }) {
        const qsizetype at = path.indexOf(stop);
        if (at >= 0)
            path.truncate(at);
    }
    const qsizetype scheme_end = path.indexOf(u"://"_s);
    if (scheme_end >= 0) {
        const qsizetype slash = path.indexOf(u'/', scheme_end + 3);
        path = slash < 0 ? QString() : path.mid(slash);
    }
    path = QString::fromUtf8(QByteArray::fromPercentEncoding(path.toUtf8()));
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    const QString name = segments.isEmpty() ? QString() : segments.last();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1)
        return name.mid(dot);
    return u".mp4"_s;
}

// A failed open, write or close of the partial file: the file and the system's reason (a full
// disk reads "No space left on device", or the system's own words for it).
[[noreturn]] void fail_file(const QString &what, const QFile &file)
{
    // Qt reports a full disk, and only that, as a resource error.
    const FailureKind kind
        = file.error() == QFileDevice::ResourceError ? FailureKind::DiskFull : FailureKind::Other;
    throw TaskError(kind, what + file.fileName() + u"（"_s + file.errorString() + u"）"_s);
}

// Writes all of data. A short write (a disk that fills up midway) is followed by a write of
// the rest, which fails with the system's reason; a short count alone carries none.
bool write_all(QFile &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

qint64 header_number(const QByteArray &value)
{
    bool ok = false;
    const qint64 number = value.trimmed().toLongLong(&ok);
    return ok ? number : 0;
}

// The partial file of one transfer and its progress messages.
class PartialFile
{
public:
    PartialFile(const TaskReporter &reporter, const QString &dest, qint64 offset)
        : reporter_(reporter)
        , dest_(dest)
        , offset_(offset)
    {
        file_.setFileName(dest + u".part"_s);
    }

    // Once the final answer's headers are in, before its first byte.
    void open(const HttpResponse &response)
    {
        const bool resumed = offset_ > 0 && response.status() == 206;
        total_ = 0;
        if (resumed) {
            const QByteArray range = response.header("content-range");
            total_ = header_number(range.mid(range.lastIndexOf('/') + 1));
        }
        if (total_ <= 0) {
            total_ = header_number(response.header("content-length"));
            if (resumed && total_ > 0)
                total_ += offset_;
        }
        if (offset_ > 0 && !resumed) {
            // The server sends the whole file: start over.
            offset_ = 0;
            QFile::remove(file_.fileName());
        }
        const QIODevice::OpenMode mode = offset_ > 0
            ? QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered
            : QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
        if (!file_.open(mode))
            fail_file(u"无法写入文件："_s, file_);
        downloaded_ = offset_;
        start_ = std::chrono::steady_clock::now();
    }

    void write(QByteArrayView piece)
    {
        if (!write_all(file_, piece.data(), piece.size()))
            fail_file(u"写入文件失败："_s, file_);
        downloaded_ += piece.size();
        const auto now = std::chrono::steady_clock::now();
        if (!last_push_
            || std::chrono::duration<double>(now - *last_push_).count()
                >= DOWNLOAD_PROGRESS_PUSH_INTERVAL) {
            push_progress(now);
            last_push_ = now;
        }
    }

    // A stop leaves the partial file with what it holds; one that comes before the answer
    // leaves it there too, as a stop before the first read does.
    void keep()
    {
        if (!file_.isOpen())
            file_.open(QIODevice::WriteOnly | QIODevice::Append);
    }

    // The partial file closed with everything written, and as long as the server said.
    void finish()
    {
        file_.close();
        if (file_.error() != QFileDevice::NoError)
            fail_file(u"写入文件失败："_s, file_);
        if (total_ > 0 && downloaded_ != total_)
            throw TaskError(FailureKind::Other,
                u"下载的文件大小不对：收到 %1 字节，服务器报告 %2 字节"_s.arg(downloaded_)
                    .arg(total_));
    }

    QString path() const { return file_.fileName(); }

private:
    void push_progress(std::chrono::steady_clock::time_point now)
    {
        const double elapsed = std::max(0.001, std::chrono::duration<double>(now - start_).count());
        const double speed = std::max(1.0, double(downloaded_ - offset_) / elapsed);
        QString progress, eta;
        if (total_ > 0) {
            progress = fixed(double(downloaded_) * 100.0 / double(total_), 1) + u"%"_s;
            eta = direct_eta_text(std::max(0.0, double(total_ - downloaded_) / speed));
        } else {
            progress = STATUS_DOWNLOADING;
        }
        reporter_.update(TaskReport::progressed(progress, direct_speed_text(speed), eta, dest_));
    }

    const TaskReporter &reporter_;
    QString dest_;
    QFile file_;
    qint64 offset_ = 0;
    qint64 downloaded_ = 0;
    qint64 total_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> last_push_;
};

// Gives the reserved destination name back however the transfer ends.
struct ReservationGuard
{
    QString path;
    ~ReservationGuard()
    {
        if (!path.isEmpty())
            release_reserved_path(path);
    }
};

} // namespace

QString direct_speed_text(double bytes_per_second)
{
    if (bytes_per_second >= 1048576.0)
        return fixed(bytes_per_second / 1048576.0, 2) + u" MB/s"_s;
    return fixed(bytes_per_second / 1024.0, 0) + u" KB/s"_s;
}

QString direct_eta_text(double seconds)
{
    const double s = std::max(0.0, seconds);
    if (s < 3600.0)
        return QString::number(qint64(s)) + u"s"_s;
    return QString::number(qint64(s / 60.0)) + u"m"_s;
}

namespace {

QString download_into_free_name(
    const FileDownload &download, const TaskReporter &reporter, std::stop_token stop)
{
    // The task's earlier destination is continued only while its ".part" is there and no
    // other task holds the name: a finished file, or anyone else's, is never written again.
    QString resume = download.existing_filename.isEmpty()
        ? QString()
        : make_unique_path(
            download.out_dir, download.filename_stem, QString(), download.existing_filename);
    if (!resume.isEmpty() && (!QFileInfo(resume + u".part"_s).isFile() || !reserve_path(resume)))
        resume.clear();
    const QString dest = resume.isEmpty()
        ? make_unique_path(download.out_dir, download.filename_stem, media_extension(download.url))
        : resume;
    const ReservationGuard reservation { dest };
    const QFileInfo part_info(dest + u".part"_s);
    const qint64 offset = part_info.isFile() ? std::max<qint64>(0, part_info.size()) : 0;

    HttpRequest request { download.url, download.headers, MEDIA_TIMEOUT, MEDIA_TIMEOUT,
        download.access };
    if (offset > 0)
        request.headers << "Range: bytes=" + QByteArray::number(offset) + '-';
    request.max_bytes_per_second = download.ratelimit;

    PartialFile part(reporter, dest, offset);
    try {
        http_get(request, stop,
            { .started = [&](const HttpResponse &response) { part.open(response); },
                .received = [&](QByteArrayView piece) { part.write(piece); } });
    } catch (const DownloadCancelled &) {
        part.keep();
        throw;
    }
    part.finish();

    // Into the reserved name; should something have appeared there all the same, the next
    // free one.
    QString stem, ext;
    split_name(QFileInfo(dest).fileName(), stem, ext);
    const QString finished
        = move_to_free_name(part.path(), QFileInfo(dest).path(), stem, ext, dest);
    reporter.update(TaskReport::transfer_finished(finished));
    return finished;
}

} // namespace

QString download_file(
    const FileDownload &download, const TaskReporter &reporter, std::stop_token stop)
{
    try {
        return download_into_free_name(download, reporter, std::move(stop));
    } catch (const TaskError &) {
        throw;
    } catch (const DownloadCancelled &) {
        throw;
    } catch (const std::runtime_error &e) {
        // The folder or the final move failed: file_names.h says why in its text.
        throw TaskError(FailureKind::Other, QString::fromUtf8(e.what()));
    }
}

} // namespace zorvell

#include "http_server.h"

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zorvell {

namespace {

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool send_all(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool has_header(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name)
{
    return std::any_of(
        headers.begin(), headers.end(), [&](const auto &h) { return h.first.toLower() == name; });
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `total` bytes.
// Returns false when the header is not a single byte range we understand.
bool parse_range(const QByteArray &value, qint64 total, qint64 &first, qint64 &last)
{
    if (!value.startsWith("bytes=") || value.contains(','))
        return false;
    const QByteArray spec = value.mid(6).trimmed();
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return false;
    const QByteArray a = spec.left(dash).trimmed(), b = spec.mid(dash + 1).trimmed();
    bool ok = true;
    if (a.isEmpty()) {
        const qint64 n = b.toLongLong(&ok);
        if (!ok || n <= 0)
            return false;
        first = std::max<qint64>(0, total - n);
        last = total - 1;
        return true;
    }
    first = a.toLongLong(&ok);
    if (!ok)
        return false;
    last = b.isEmpty() ? total - 1 : std::min(b.toLongLong(&ok), total - 1);
    return ok;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("loopback server: socket failed");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("loopback server: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    stopping_ = true;
    const char wake = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_pipe_[1], &wake, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> workers;
    {
        // Clients may still hold connections open: shutting the sockets down wakes every
        // worker blocked in recv or send.
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto &t : workers)
        t.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void LoopbackHttpServer::route(const QByteArray &path, Handler handler)
{
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void LoopbackHttpServer::serve_file(
    const QByteArray &path, const QString &file, const QByteArray &content_type)
{
    route(path, [file, content_type](const Request &) {
        Response r;
        r.file_path = file;
        r.headers.append({ QByteArrayLiteral("Content-Type"), content_type });
        return r;
    });
}

QString LoopbackHttpServer::url(const QByteArray &path_and_query) const
{
    QByteArray tail = path_and_query;
    if (!tail.startsWith('/'))
        tail.prepend('/');
    return QStringLiteral("http://127.0.0.1:%1").arg(port_) + QString::fromUtf8(tail);
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::accept_loop()
{
    while (!stopping_) {
        pollfd fds[2] = { { listen_fd_, POLLIN, 0 }, { wake_pipe_[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve_connection(fd); });
    }
}

void LoopbackHttpServer::serve_connection(int fd)
{
    QByteArray buffer;
    char chunk[16384];
    bool open = true;
    while (open && !stopping_) {
        qsizetype header_end;
        while ((header_end = buffer.indexOf("\r\n\r\n")) < 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || buffer.size() > 1024 * 1024) {
                open = false;
                break;
            }
            buffer.append(chunk, n);
        }
        if (!open)
            break;

        const QList<QByteArray> lines = buffer.left(header_end).split('\n');
        buffer.remove(0, header_end + 4);
        const QList<QByteArray> parts = lines.value(0).trimmed().split(' ');
        if (parts.size() < 3)
            break;
        Request request;
        request.method = parts[0];
        const QByteArray target = parts[1];
        const qsizetype q = target.indexOf('?');
        request.path = q < 0 ? target : target.left(q);
        request.query = q < 0 ? QByteArray() : target.mid(q + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(
                    lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // Request bodies are read and dropped so the next request on the connection parses.
        qint64 body_left = request.headers.value("content-length").toLongLong();
        while (body_left > 0) {
            if (buffer.size() >= body_left) {
                buffer.remove(0, body_left);
                break;
            }
            body_left -= buffer.size();
            buffer.clear();
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buffer.append(chunk, n);
        }
        if (!open)
            break;
        {
            std::lock_guard lock(mutex_);
            requests_.append(request);
        }
        const bool keep_alive
            = parts[2] == "HTTP/1.1" && request.headers.value("connection").toLower() != "close";
        open = answer(fd, request, keep_alive);
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
}

// Writes one response; returns whether the connection stays usable.
bool LoopbackHttpServer::answer(int fd, const Request &request, bool keep_alive)
{
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        const auto it = routes_.find(request.path);
        if (it != routes_.end())
            handler = it->second;
    }
    Response response;
    if (handler) {
        response = handler(request);
    } else {
        response.status = 404;
        response.body = "not found";
    }

    int file_fd = -1;
    qint64 total = response.body.size();
    if (!response.file_path.isEmpty()) {
        file_fd = ::open(QFile::encodeName(response.file_path).constData(), O_RDONLY | O_CLOEXEC);
        struct stat st
        {
        };
        if (file_fd < 0 || ::fstat(file_fd, &st) != 0) {
            if (file_fd >= 0)
                ::close(file_fd);
            file_fd = -1;
            response = Response();
            response.status = 404;
            response.body = "missing file";
            total = response.body.size();
        } else {
            total = st.st_size;
        }
    }

    qint64 first = 0, length = total;
    QByteArray extra;
    const QByteArray range = request.headers.value("range");
    if (response.status == 200 && response.honour_range && !range.isEmpty()) {
        qint64 a = 0, b = 0;
        if (parse_range(range, total, a, b)) {
            if (a >= total || a > b) {
                response.status = 416;
                extra += "Content-Range: bytes */" + QByteArray::number(total) + "\r\n";
                length = 0;
            } else {
                response.status = 206;
                first = a;
                length = b - a + 1;
                if (!has_header(response.headers, "content-range"))
                    extra += "Content-Range: bytes " + QByteArray::number(a) + '-'
                        + QByteArray::number(b) + '/' + QByteArray::number(total) + "\r\n";
            }
        }
    }

    const bool head = request.method == "HEAD";
    const bool cut = response.close_after >= 0 && response.close_after < length;
    keep_alive = keep_alive && response.send_length && !cut;

    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + reason_phrase(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += extra;
    if (response.send_length && !has_header(response.headers, "content-length"))
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (response.honour_range && !has_header(response.headers, "accept-ranges"))
        out += "Accept-Ranges: bytes\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    bool ok = send_all(fd, out.constData(), out.size());

    qint64 to_send = head ? 0 : (cut ? response.close_after : length);
    const auto start = std::chrono::steady_clock::now();
    qint64 sent = 0;
    std::vector<char> buf(file_fd >= 0 ? 1 << 20 : 0);
    while (ok && to_send > 0 && !stopping_) {
        if (response.stall_after >= 0 && sent >= response.stall_after) {
            while (!stopping_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = false;
            break;
        }
        qint64 piece = std::min<qint64>(to_send, 1 << 20);
        if (response.stall_after >= 0)
            piece = std::min<qint64>(piece, response.stall_after - sent);
        if (response.bytes_per_second > 0)
            piece = std::min<qint64>(piece, std::max<qint64>(1, response.bytes_per_second / 20));
        const char *data;
        if (file_fd >= 0) {
            const ssize_t n = ::pread(file_fd, buf.data(), size_t(piece), first + sent);
            if (n <= 0) {
                ok = false;
                break;
            }
            piece = n;
            data = buf.data();
        } else {
            data = response.body.constData() + first + sent;
        }
        ok = send_all(fd, data, piece);
        sent += piece;
        to_send -= piece;
        if (response.bytes_per_second > 0) {
            // Sleep in short steps so the destructor never waits on a slow response.
            const auto due
                = start + std::chrono::microseconds(sent * 1000000 / response.bytes_per_second);
            while (!stopping_ && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }
    if (file_fd >= 0)
        ::close(file_fd);
    if (ok && !keep_alive)
        ::shutdown(fd, SHUT_WR);
    return ok && keep_alive && !stopping_;
}

} // namespace zorvell

/*
 * Answers HTTP requests on a loopback port with whatever the handler registered for the path
 * returns, and can throttle, stall, or cut off the response on request. The constructor starts an
 * acceptor thread, which gives each accepted socket a worker; the worker parses requests one after
 * another, records them, and passes them to answer(), whose result decides whether the connection
 * goes on. Routes, recorded requests, open sockets and workers are shared under mutex_, while the
 * stop flag and the counters are atomics. Shutdown depends on order: set the flag, join the
 * acceptor, wake the workers, join them.
 */
#include "http_server.h"

#include <QFile>

#include "loopback_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace zorvell {

namespace {

using namespace loopback;

// A status without a case still gets a well-formed status line: 418 goes out as "418 Status".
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
    case 412:
        return "Precondition Failed";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Only the stored names are lower-cased for the comparison, so name must be passed in lower case.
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
    // Suffix form: with total 100, "-30" gives 70 to 99, and "-500" is clamped to 0 to 99. An
    // empty body gives last = -1, which answer() turns into a 416.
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
    // An end past the body is clamped: "90-500" of 100 bytes becomes 90 to 99. The start is not
    // checked here, so "200-" returns true with first beyond last and answer() has to reject it.
    last = b.isEmpty() ? total - 1 : std::min(b.toLongLong(&ok), total - 1);
    return ok;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(const char *address)
{
    const QList<QByteArray> parts = QByteArray(address).split('.');
    for (const QByteArray &part : parts) {
        bool ok = false;
        const uint byte = part.toUInt(&ok);
        if (!ok || byte > 255)
            throw std::runtime_error("loopback server: not an IPv4 address");
        address_ = address_ << 8 | byte;
    }
    if (parts.size() != 4 || address_ >> 24 != 127)
        throw std::runtime_error("loopback server: not a loopback address");
    const Listening listening = listen_on_loopback(address_, "loopback server");
    listen_fd_ = listening.fd;
    port_ = listening.port;
    // Started last, because the thread reads listen_fd_ at once, and in the body, because mutex_
    // and the containers are declared after acceptor_ and must exist before it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Must be set before the waking connection is made: the acceptor looks at the flag when
    // accept() returns, and would otherwise take the waker for a client and block again.
    stopping_ = true;
    // A connection of our own wakes the acceptor from accept(), on every system alike.
    const Socket waker = new_socket();
    const sockaddr_in addr = loopback_address(address_, port_);
    ::connect(waker, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // Once the acceptor is gone nothing adds to workers_ or open_fds_, so the sweep below misses
    // no connection.
    if (acceptor_.joinable())
        acceptor_.join();
    close_socket(qintptr(waker));
    std::vector<std::thread> workers;
    {
        // Clients may still hold connections open: shutting the sockets down wakes every
        // worker blocked in recv or send.
        std::lock_guard lock(mutex_);
        for (qintptr fd : open_fds_)
            ::shutdown(Socket(fd), SHUT_BOTH);
        // Moved out so that the joins happen without the lock: a worker takes mutex_ on its way
        // out, and joining it with the mutex held would deadlock.
        workers.swap(workers_);
    }
    for (auto &t : workers)
        t.join();
    close_socket(listen_fd_);
}

// May be called while the server runs. A second handler for the same path replaces the first; a
// request that has already copied the old one finishes with it.
void LoopbackHttpServer::route(const QByteArray &path, Handler handler)
{
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void LoopbackHttpServer::serve_file(
    const QByteArray &path, const QString &file, const QByteArray &content_type)
{
    // Only the name is captured. answer() opens the file anew for each request, so a file that is
    // missing at that moment gives a 404 then, not an error here.
    route(path, [file, content_type](const Request &) {
        Response r;
        r.file_path = file;
        r.headers.append({ QByteArrayLiteral("Content-Type"), content_type });
        return r;
    });
}

// A given host changes just the text of the URL, not where the server listens. The path is not
// percent-encoded, so callers pass it already encoded.
QString LoopbackHttpServer::url(const QByteArray &path_and_query, const QString &host) const
{
    QByteArray tail = path_and_query;
    if (!tail.startsWith('/'))
        tail.prepend('/');
    const QString name = !host.isEmpty() ? host
                                         : QStringLiteral("%1.%2.%3.%4")
                                               .arg(address_ >> 24)
                                               .arg((address_ >> 16) & 0xff)
                                               .arg((address_ >> 8) & 0xff)
                                               .arg(address_ & 0xff);
    return QStringLiteral("http://%1:%2").arg(name).arg(port_) + QString::fromUtf8(tail);
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    // A copy of its own, element by element: a shared copy would let the server thread's next
    // append decide from an unsynchronised reference count whether to move the elements the
    // caller is reading.
    std::lock_guard lock(mutex_);
    QList<Request> copy;
    copy.reserve(requests_.size());
    for (const Request &request : requests_)
        copy.append(request);
    return copy;
}

void LoopbackHttpServer::accept_loop()
{
    accept_until_stopped(listen_fd_, stopping_, [this](qintptr fd) {
        // The head and the body pieces are sent separately; without this option small throttled
        // pieces could be held back and merged, which would blur the timing.
        set_option(fd, IPPROTO_TCP, TCP_NODELAY);
        // Held across both steps, so the worker cannot reach its closing erase, which needs the
        // same mutex, before its socket and thread are recorded.
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve_connection(fd); });
    });
}

void LoopbackHttpServer::serve_connection(qintptr fd)
{
    QByteArray buffer;
    char chunk[16384];
    bool open = true;
    while (open && !stopping_) {
        qsizetype header_end;
        // The buffer outlives one request: bytes that arrived beyond the previous one are searched
        // first, and recv is called only when they hold no complete head.
        while ((header_end = buffer.indexOf("\r\n\r\n")) < 0) {
            const auto n = ::recv(Socket(fd), chunk, sizeof chunk, 0);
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

        // Splitting at '\n' leaves a '\r' on the lines, which the trimmed() calls below remove.
        const QList<QByteArray> lines = buffer.left(header_end).split('\n');
        buffer.remove(0, header_end + 4);
        const QList<QByteArray> parts = lines.value(0).trimmed().split(' ');
        // A request line without method, target and version ends the connection without a
        // response.
        if (parts.size() < 3)
            break;
        Request request;
        request.method = parts[0];
        const QByteArray target = parts[1];
        // "/a?x=1" becomes path "/a" and query "x=1"; routes are looked up by the path alone.
        const qsizetype q = target.indexOf('?');
        request.path = q < 0 ? target : target.left(q);
        request.query = q < 0 ? QByteArray() : target.mid(q + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lines without a name before the colon are skipped. A repeated header keeps its last
            // value, since insert replaces.
            if (colon > 0)
                request.headers.insert(
                    lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // Request bodies are read and dropped so the next request on the connection parses.
        qint64 body_left = request.headers.value("content-length").toLongLong();
        // With a length of 10 and 4 bytes buffered, 6 remain; if the next recv brings 9, 6 are
        // removed and 3 stay as the start of the next request. A missing length reads as 0 and
        // skips the loop.
        while (body_left > 0) {
            if (buffer.size() >= body_left) {
                buffer.remove(0, body_left);
                break;
            }
            body_left -= buffer.size();
            buffer.clear();
            const auto n = ::recv(Socket(fd), chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buffer.append(chunk, n);
        }
        if (!open)
            break;
        {
            // Recorded before it is answered, so requests() also shows one whose response stalls
            // or is cut off.
            std::lock_guard lock(mutex_);
            requests_.append(request);
        }
        const bool keep_alive
            = parts[2] == "HTTP/1.1" && request.headers.value("connection").toLower() != "close";
        open = answer(fd, request, keep_alive);
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor that
    // is already closed and whose number may have been reused.
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    close_socket(fd);
}

// Writes one response; returns whether the connection stays usable.
bool LoopbackHttpServer::answer(qintptr fd, const Request &request, bool keep_alive)
{
    // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends as soon
    // as another thread has stored a value at least as high.
    const int now_answering = ++answering_;
    for (int most = most_concurrent_;
         now_answering > most && !most_concurrent_.compare_exchange_weak(most, now_answering);) { }
    // Lowers the count on whichever return is taken, including the early one for stalled headers.
    struct Done
    {
        std::atomic_int &answering;
        ~Done() { --answering; }
    } done { answering_ };
    // Copied under the lock but called outside it, so a slow handler holds up no other connection
    // and a handler may itself call route() or requests().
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

    if (response.stall_headers) {
        while (!stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }

    QFile file(response.file_path);
    qint64 total = response.body.size();
    if (!response.file_path.isEmpty()) {
        if (file.open(QIODevice::ReadOnly)) {
            total = file.size();
        } else {
            // Replaces the whole response, so the handler's headers, throttle and stall settings
            // do not apply to the 404.
            response = Response();
            response.status = 404;
            response.body = "missing file";
            total = response.body.size();
        }
    }

    qint64 first = 0, length = total;
    QByteArray extra;
    const QByteArray range = request.headers.value("range");
    // Ranges apply only to a plain 200; a handler that sets 206 itself has its body sent whole. A
    // range that parse_range declines is ignored and the full body follows.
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
    // The announced length stays the full one: with 1000 bytes and close_after 300, the client is
    // promised 1000 and sees the stream end after 300.
    const bool cut = response.close_after >= 0 && response.close_after < length;
    // Without a length, or with a cut body, the end of the connection is what ends the body, so it
    // cannot be reused.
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
    std::vector<char> buf(file.isOpen() ? 1 << 20 : 0);
    while (ok && to_send > 0 && !stopping_) {
        if (response.stall_after >= 0 && sent >= response.stall_after) {
            while (!stopping_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = false;
            break;
        }
        qint64 piece = std::min<qint64>(to_send, 1 << 20);
        // Trims the piece so that sent lands exactly on stall_after. A body no longer than that
        // finishes without stalling.
        if (response.stall_after >= 0)
            piece = std::min<qint64>(piece, response.stall_after - sent);
        // Aims at about 20 pieces a second: 1000 bytes per second gives pieces of 50. The floor of
        // 1 keeps rates below 20 moving.
        if (response.bytes_per_second > 0)
            piece = std::min<qint64>(piece, std::max<qint64>(1, response.bytes_per_second / 20));
        const char *data;
        if (file.isOpen()) {
            const qint64 n = file.seek(first + sent) ? file.read(buf.data(), piece) : -1;
            if (n <= 0) {
                ok = false;
                break;
            }
            // A read may return less than asked; the counters must advance by what was really
            // read.
            piece = n;
            data = buf.data();
        } else {
            data = response.body.constData() + first + sent;
        }
        ok = send_all(fd, data, piece);
        sent += piece;
        to_send -= piece;
        // The due time is counted from the start and the total sent, so oversleeping does not add
        // up: at 1000 bytes per second, 500 bytes are due at 500 ms.
        if (response.bytes_per_second > 0) {
            // Sleep in short steps so the destructor never waits on a slow response.
            const auto due
                = start + std::chrono::microseconds(sent * 1000000 / response.bytes_per_second);
            while (!stopping_ && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }
    // Closes just the sending side, which marks the end of the body for the client;
    // serve_connection closes the descriptor afterwards.
    if (ok && !keep_alive)
        ::shutdown(Socket(fd), SHUT_WRITE);
    return ok && keep_alive && !stopping_;
}

} // namespace zorvell

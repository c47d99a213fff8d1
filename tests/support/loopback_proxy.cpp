/*
 * Forwards HTTP requests and CONNECT tunnels from a loopback port to other ports on 127.0.0.1. The
 * acceptor thread gives each client a worker running serve(), which reads one request head, checks
 * credentials and then the target, connects upstream, and relays bytes until one side ends. The
 * list of forwarded targets, the open client sockets and the workers are shared under mutex_. The
 * destructor stops the acceptor first, then shuts down the client sockets so that the workers
 * finish and can be joined.
 */
#include "loopback_proxy.h"

#include "loopback_socket.h"

#include <QUrl>

#include <stdexcept>

namespace zorvell {

using namespace loopback;

namespace {

constexpr quint32 LOOPBACK = 0x7f000001;

// Returns -1 on failure with no descriptor left open, so callers close only a result that is not
// negative.
qintptr connect_to_loopback(quint16 port)
{
    const Socket fd = new_socket();
    if (fd == INVALID_SOCKET)
        return -1;
    const sockaddr_in addr = loopback_address(LOOPBACK, port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close_socket(qintptr(fd));
        return -1;
    }
    return qintptr(fd);
}

// Reads up to the end of the request head; what came after it stays in rest.
bool read_head(qintptr fd, QByteArray &head, QByteArray &rest)
{
    // Fails if the client closes or errors before the blank line, or sends more once over 1 MiB is
    // buffered. On success head keeps its closing blank line, and rest may hold the start of a
    // body or early tunnel data.
    QByteArray buffer;
    char chunk[8192];
    qsizetype end;
    while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
        const auto n = ::recv(Socket(fd), chunk, sizeof chunk, 0);
        if (n <= 0 || buffer.size() > 1024 * 1024)
            return false;
        buffer.append(chunk, n);
    }
    head = buffer.left(end + 4);
    rest = buffer.mid(end + 4);
    return true;
}

// Copies both ways until either side closes.
void relay(qintptr a, qintptr b)
{
    char chunk[16384];
    for (;;) {
        // Set and timeout are rebuilt each round because select() may overwrite both. After a
        // timeout neither socket is marked, so the loop simply waits again.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(Socket(a), &readable);
        FD_SET(Socket(b), &readable);
        timeval wait { 0, 200000 };
        const int ready = ::select(int(std::max(a, b)) + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0)
            return;
        for (const auto &[from, to] : { std::pair(a, b), std::pair(b, a) }) {
            if (!FD_ISSET(Socket(from), &readable))
                continue;
            // This is also how the destructor ends a relay: shutting down the client socket makes
            // recv return 0 here.
            const auto n = ::recv(Socket(from), chunk, sizeof chunk, 0);
            if (n <= 0 || !send_all(to, chunk, n))
                return;
        }
    }
}

// name must be lower case. The first match wins, and a missing header gives an empty array.
QByteArray header_value(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The request head for the target server: origin form, no proxy headers, one request only.
QByteArray head_for_target(const QByteArray &head, const QByteArray &method, const QUrl &target)
{
    QByteArray out = method + ' ' + target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
        + " HTTP/1.1\r\n";
    const QList<QByteArray> lines = head.split('\n');
    // Starts at 1 because the request line has been rewritten above.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const QByteArray name = line.left(line.indexOf(':')).toLower();
        // Blank lines are dropped too, since one in the middle would end the head early; the only
        // blank line is added at the end.
        if (line.isEmpty() || name.startsWith("proxy-") || name == "connection")
            continue;
        out += line + "\r\n";
    }
    // Asking the target to close after its response is what lets relay() finish.
    return out + "Connection: close\r\n\r\n";
}

} // namespace

LoopbackProxy::LoopbackProxy(QByteArray credentials)
    : credentials_(std::move(credentials))
{
    const Listening listening = listen_on_loopback(LOOPBACK, "loopback proxy");
    listen_fd_ = listening.fd;
    port_ = listening.port;
    // Started last, since the thread uses listen_fd_ right away.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackProxy::~LoopbackProxy()
{
    // Set before the connection that wakes accept(), so that the acceptor sees the flag when it
    // returns.
    stopping_ = true;
    const qintptr waker = connect_to_loopback(port_);
    if (acceptor_.joinable())
        acceptor_.join();
    if (waker >= 0)
        close_socket(waker);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (qintptr fd : open_fds_)
            ::shutdown(Socket(fd), SHUT_BOTH);
        // Taken out under the lock and joined without it, because serve() needs mutex_ to finish.
        workers.swap(workers_);
    }
    for (auto &t : workers)
        t.join();
    close_socket(listen_fd_);
}

// userinfo goes in as given, so characters special in a URL must already be encoded.
QString LoopbackProxy::url(const QString &userinfo) const
{
    const QString credentials = userinfo.isEmpty() ? QString() : userinfo + u'@';
    return QStringLiteral("http://") + credentials + QStringLiteral("127.0.0.1:")
        + QString::number(port_);
}

QList<QByteArray> LoopbackProxy::forwarded() const
{
    std::lock_guard lock(mutex_);
    QList<QByteArray> copy;
    // Copied one by one so that the result shares no list storage with forwarded_, which workers
    // may still append to.
    for (const QByteArray &target : forwarded_)
        copy.append(target);
    return copy;
}

quint16 LoopbackProxy::closed_port()
{
    const Socket fd = new_socket();
    // Port 0 lets the system choose; getsockname then tells which port it was. The socket never
    // listens and is closed before the number is returned.
    sockaddr_in addr = loopback_address(LOOPBACK, 0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close_socket(qintptr(fd));
    return ntohs(addr.sin_port);
}

void LoopbackProxy::accept_loop()
{
    accept_until_stopped(listen_fd_, stopping_, [this](qintptr fd) {
        // Keeps the new worker from erasing its socket before the insert and the thread are both
        // recorded.
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    });
}

void LoopbackProxy::serve(qintptr client)
{
    // For replies made by the proxy itself: no body, and the connection ends afterwards.
    const auto answer = [client](const QByteArray &status, const QByteArray &extra = {}) {
        const QByteArray text = "HTTP/1.1 " + status + "\r\n" + extra
            + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(client, text.constData(), text.size());
    };
    QByteArray head, rest;
    qintptr upstream = -1;
    if (read_head(client, head, rest)) {
        const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray method = request_line.value(0);
        const QByteArray target = request_line.value(1);
        const bool tunnel = method == "CONNECT";
        const QUrl url = QUrl::fromEncoded(tunnel ? "http://" + target : target);
        const QByteArray expected = "Basic " + credentials_.toBase64();
        // Checked before the target, so a client without credentials gets 407 even for a host that
        // would be refused. The whole value is compared, including the exact spelling of "Basic".
        if (!credentials_.isEmpty() && header_value(head, "proxy-authorization") != expected) {
            ++refused_;
            answer("407 Proxy Authentication Required",
                "Proxy-Authenticate: Basic realm=\"test\"\r\n");
        } else if (url.host() != QStringLiteral("127.0.0.1") || url.port() <= 0) {
            answer("403 Forbidden"); // never anywhere but this machine
        } else if ((upstream = connect_to_loopback(quint16(url.port()))) < 0) {
            answer("502 Bad Gateway");
        } else {
            {
                // Recorded only once the target has accepted the connection, so a 502 does not
                // appear in forwarded(), and before any relaying, so an unfinished transfer does.
                std::lock_guard lock(mutex_);
                forwarded_.append(target);
            }
            bool ok = true;
            if (tunnel) {
                const QByteArray established = "HTTP/1.1 200 Connection established\r\n\r\n";
                ok = send_all(client, established.constData(), established.size());
            } else {
                const QByteArray out = head_for_target(head, method, url);
                ok = send_all(upstream, out.constData(), out.size());
            }
            // Bytes read along with the head must go upstream before relay() starts, or the target
            // would miss the beginning of the body or tunnel stream.
            if (ok && !rest.isEmpty())
                ok = send_all(upstream, rest.constData(), rest.size());
            if (ok)
                relay(client, upstream);
        }
    }
    if (upstream >= 0)
        close_socket(upstream);
    // Erase and close share the lock so that the destructor cannot shut down a number that was
    // closed and reused.
    std::lock_guard lock(mutex_);
    open_fds_.erase(client);
    close_socket(client);
}

} // namespace zorvell

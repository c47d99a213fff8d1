#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zorvell {

// A small HTTP proxy on 127.0.0.1 for tests: plain requests in absolute form and CONNECT
// tunnels, to loopback targets only. It counts what it forwards and can insist on Basic
// credentials (407 otherwise). One thread per connection, one request per connection.
class LoopbackProxy
{
public:
    // credentials: "user:password" that every request must bring; empty: none needed.
    explicit LoopbackProxy(QByteArray credentials = {});
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy &) = delete;
    LoopbackProxy &operator=(const LoopbackProxy &) = delete;

    // "http://[userinfo@]127.0.0.1:<port>"
    QString url(const QString &userinfo = {}) const;
    quint16 port() const { return port_; }
    // The targets it forwarded ("http://127.0.0.1:1/a", "127.0.0.1:1" for a tunnel), in order.
    QList<QByteArray> forwarded() const;
    // Requests it turned away for want of the credentials.
    int refused() const { return refused_; }

    // A loopback port that nothing listens on: connections to it are refused.
    static quint16 closed_port();

private:
    void accept_loop();
    void serve(qintptr client);

    QByteArray credentials_;
    qintptr listen_fd_ = -1;
    quint16 port_ = 0;
    std::atomic_bool stopping_ { false };
    std::atomic_int refused_ { 0 };
    std::thread acceptor_;
    mutable std::mutex mutex_;
    QList<QByteArray> forwarded_;
    std::set<qintptr> open_fds_;
    std::vector<std::thread> workers_;
};

} // namespace zorvell

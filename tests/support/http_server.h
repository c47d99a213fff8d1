#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zorvell {

// A small HTTP/1.1 server on a loopback address (127.0.0.1 unless told another of 127.0.0.0/8)
// for tests. One listening thread plus one thread per connection; handlers run on those threads,
// so they must be thread-safe.
class LoopbackHttpServer
{
public:
    struct Request
    {
        QByteArray method, path, query;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
    };
    struct Response
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QString file_path; // serve this file instead of body (streamed, for large media)
        bool honour_range = true; // answer Range with 206 + Content-Range
        bool send_length = true; // false: no Content-Length, close to end the body
        qint64 close_after = -1; // close the connection after this many body bytes
        qint64 bytes_per_second = 0; // throttle (0 = as fast as possible)
        qint64 stall_after = -1; // send this many body bytes, then nothing until the server ends
        bool stall_headers = false; // send nothing at all, not even the status, until it ends

        // QList::append({a, b}) is ambiguous for pairs; this reads better anyway.
        Response &add_header(const QByteArray &name, const QByteArray &value)
        {
            headers.append(qMakePair(name, value));
            return *this;
        }
    };
    using Handler = std::function<Response(const Request &)>;

    explicit LoopbackHttpServer(const char *address = "127.0.0.1");
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    // Exact path match (without the query); unknown paths get 404.
    void route(const QByteArray &path, Handler handler);
    // Serves a file with Range support.
    void serve_file(const QByteArray &path, const QString &file, const QByteArray &content_type);
    // "http://127.0.0.1:<port>/...", with the server's address or the host given (a name that
    // leads here, such as "localhost").
    QString url(const QByteArray &path_and_query, const QString &host = {}) const;
    quint16 port() const { return port_; }
    // Every request received so far, in arrival order.
    QList<Request> requests() const;
    // The most requests that were being answered at one time, each until its last byte.
    int most_concurrent() const { return most_concurrent_; }

private:
    void accept_loop();
    // Sockets are qintptr: an int on Unix, a SOCKET handle on Windows.
    void serve_connection(qintptr fd);
    bool answer(qintptr fd, const Request &request, bool keep_alive);

    qintptr listen_fd_ = -1;
    quint32 address_ = 0; // host order
    quint16 port_ = 0;
    std::atomic_int answering_ { 0 };
    std::atomic_int most_concurrent_ { 0 };
    std::atomic_bool stopping_ { false };
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::map<QByteArray, Handler> routes_;
    QList<Request> requests_;
    std::set<qintptr> open_fds_;
    std::vector<std::thread> workers_;
};

} // namespace zorvell

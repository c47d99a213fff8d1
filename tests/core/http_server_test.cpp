// The loopback server that the download tests share: its answers and its clean shutdown.

#include "http_server.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

namespace zorvell {

using namespace Qt::StringLiterals;
using Server = LoopbackHttpServer;

namespace {

// A raw client, so the tests see the bytes on the wire.
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const QByteArray &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.constData(), bytes.size(), 0), bytes.size());
    }
    // Reads until the peer closes or `bytes` have arrived.
    QByteArray receive(qsizetype bytes = -1)
    {
        QByteArray out;
        char buf[65536];
        while (bytes < 0 || out.size() < bytes) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace

TEST(LoopbackHttpServer, RangesLengthsAndKeepAlive)
{
    Server server;
    const QByteArray body = "0123456789";
    server.route("/b", [&](const Server::Request &) {
        Server::Response r;
        r.body = body;
        return r.add_header("Content-Type", "text/plain");
    });
    // One connection carries several requests; the last one asks to close.
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("GET /b?x=1 HTTP/1.1\r\nRange: bytes=4-\r\n\r\n"
                "GET /b HTTP/1.1\r\nRange: bytes=20-\r\n\r\n"
                "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
    const QByteArray all = client.receive();
    EXPECT_TRUE(all.startsWith("HTTP/1.1 206 Partial Content\r\n")) << all.constData();
    EXPECT_TRUE(all.contains("Content-Range: bytes 4-9/10\r\n"));
    EXPECT_TRUE(all.contains("\r\n\r\n456789HTTP/1.1 416"));
    EXPECT_TRUE(all.contains("Content-Range: bytes */10\r\n"));
    EXPECT_TRUE(all.contains("HTTP/1.1 404 Not Found"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].path, "/b");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].headers.value("range"), "bytes=4-");
}

TEST(LoopbackHttpServer, FileWithoutLengthAndEarlyClose)
{
    TempDir dir;
    const QByteArray data(100000, 'q');
    const QString file = dir.write(u"f.mp4"_s, data);
    Server server;
    server.serve_file("/f.mp4", file, "video/mp4");
    server.route("/cut", [&](const Server::Request &) {
        Server::Response r;
        r.file_path = file;
        r.send_length = false;
        r.close_after = 1000;
        return r;
    });

    RawClient full(server.port());
    full.send("GET /f.mp4 HTTP/1.1\r\nRange: bytes=99990-\r\nConnection: close\r\n\r\n");
    const QByteArray ranged = full.receive();
    EXPECT_TRUE(ranged.contains("Content-Type: video/mp4\r\n"));
    EXPECT_TRUE(ranged.endsWith("\r\n\r\nqqqqqqqqqq")) << ranged.constData();

    RawClient cut(server.port());
    cut.send("GET /cut HTTP/1.1\r\n\r\n");
    const QByteArray answer = cut.receive();
    EXPECT_FALSE(answer.contains("Content-Length"));
    EXPECT_TRUE(answer.contains("Connection: close"));
    EXPECT_EQ(answer.size() - answer.indexOf("\r\n\r\n") - 4, 1000);
}

TEST(LoopbackHttpServer, ShutsDownWhileClientsHoldConnections)
{
    auto server = std::make_unique<Server>();
    server->route("/slow", [](const Server::Request &) {
        Server::Response r;
        r.body = QByteArray(10 * 1024 * 1024, 's');
        r.bytes_per_second = 1024;
        return r;
    });
    RawClient idle(server->port()); // connected, never sends a request
    RawClient half(server->port()); // a request cut in the middle of its headers
    RawClient streaming(server->port()); // in the middle of a throttled body
    half.send("GET /slow HTTP/1.1\r\nHost:");
    streaming.send("GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(streaming.receive(100).isEmpty());
    // The destructor must return (a hang here fails the test by its time-out).
    server.reset();
    EXPECT_TRUE(idle.receive().isEmpty());
}

} // namespace zorvell

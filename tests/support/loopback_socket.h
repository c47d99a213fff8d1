#pragma once

// The few socket calls the loopback servers of the tests share, on POSIX and on Windows.

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace zorvell::loopback {

#ifdef Q_OS_WIN
using Socket = SOCKET;
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_BOTH = SD_BOTH;
constexpr int SHUT_WRITE = SD_SEND;

inline void close_socket(qintptr fd)
{
    ::closesocket(Socket(fd));
}

// Sockets are inherited by child processes unless told otherwise, and a test's yt-dlp would
// then keep connections open.
inline Socket new_socket()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)
                   : INVALID_SOCKET;
}

inline Socket accept_socket(qintptr listener)
{
    const Socket fd = ::accept(Socket(listener), nullptr, nullptr);
    if (fd != INVALID_SOCKET)
        SetHandleInformation(HANDLE(fd), HANDLE_FLAG_INHERIT, 0);
    return fd;
}
#else
using Socket = int;
constexpr int INVALID_SOCKET = -1;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_BOTH = SHUT_RDWR;
constexpr int SHUT_WRITE = SHUT_WR;

inline void close_socket(qintptr fd)
{
    ::close(int(fd));
}

inline Socket new_socket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

inline Socket accept_socket(qintptr listener)
{
    return ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

inline void set_option(qintptr fd, int level, int name)
{
    const int one = 1;
    ::setsockopt(Socket(fd), level, name, reinterpret_cast<const char *>(&one), sizeof one);
}

inline sockaddr_in loopback_address(quint32 address, quint16 port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    return addr;
}

// A socket listening on address (host order) at a port the system picks; throws, naming who
// wanted it, when that fails.
struct Listening
{
    qintptr fd;
    quint16 port;
};

inline Listening listen_on_loopback(quint32 address, const char *who)
{
    const Socket listener = new_socket();
    if (listener == INVALID_SOCKET)
        throw std::runtime_error(std::string(who) + ": socket failed");
    set_option(qintptr(listener), SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in addr = loopback_address(address, 0);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(listener, 64) != 0) {
        close_socket(qintptr(listener));
        throw std::runtime_error(std::string(who) + ": bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    return { qintptr(listener), ntohs(addr.sin_port) };
}

// Accepts connections on listener until stopping is set (the owner then wakes accept() with a
// connection of its own), handing each to on_accepted; one that comes after the stop is closed.
template <typename OnAccepted>
void accept_until_stopped(
    qintptr listener, const std::atomic_bool &stopping, OnAccepted on_accepted)
{
    for (;;) {
        const Socket accepted = accept_socket(listener);
        if (stopping) {
            if (accepted != INVALID_SOCKET)
                close_socket(qintptr(accepted));
            return;
        }
        if (accepted != INVALID_SOCKET)
            on_accepted(qintptr(accepted));
    }
}

inline bool send_all(qintptr fd, const char *data, qint64 size)
{
    while (size > 0) {
        const auto n = ::send(Socket(fd), data, int(std::min<qint64>(size, 1 << 30)), SEND_FLAGS);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace zorvell::loopback

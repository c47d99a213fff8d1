#include "app/quit_signals.h"

#include <QApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zorvell {

#ifdef Q_OS_UNIX

namespace {

int quit_fds[2] = { -1, -1 };

void on_quit_signal(int)
{
    // Only async-signal-safe work here: wake the event loop.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(quit_fds[0], &byte, 1);
}

} // namespace

void close_windows_on_quit_signals(QApplication &app)
{
    if (quit_fds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quit_fds) != 0)
        return;
    auto *notifier = new QSocketNotifier(quit_fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const auto read = ::read(quit_fds[1], &byte, 1);
        // Also a message box shown before the main window, so nothing waits for a click.
        QApplication::closeAllWindows();
    });
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

#else

void close_windows_on_quit_signals(QApplication &) { }

#endif

} // namespace zorvell

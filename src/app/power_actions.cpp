/*
 * Asks the operating system to power off or sleep, through one implementation chosen at compile
 * time: Win32 calls on Windows, the login manager over D-Bus on Linux, a plain refusal elsewhere.
 * Callers reach it through system_power() and see only the SystemPower interface. Outcomes known
 * during the call go through answer_later, while a D-Bus reply runs done from its watcher's
 * finished signal, so done never runs inside the call that asked.
 */
#include "app/power_actions.h"

#include <QObject>
#include <QTimer>

#if defined(Q_OS_WIN)
#include <powrprof.h>
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// The answer reaches the caller after the call returns, as a system's answer does.
void answer_later(QObject *context, SystemPower::Done done, const QString &refusal)
{
    // A zero timer fires on a later pass of the event loop. With context as its receiver it is
    // dropped if context is destroyed first, so done may use that object.
    QTimer::singleShot(0, context, [done = std::move(done), refusal] { done(refusal); });
}

#if defined(Q_OS_WIN)

QString last_error_text()
{
    // Read before anything else, since a later system call can overwrite the thread's error code.
    const DWORD code = GetLastError();
    wchar_t *buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast. A zero length means no text was found; code 5 would then read "错误代码 5".
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed()
                          : u"错误代码 %1"_s.arg(code);
    LocalFree(buffer);
    return text;
}

// A process may shut the machine down only with this privilege switched on in its own token.
bool enable_shutdown_privilege()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES privileges {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges reports success even when the account does not hold the privilege;
    // only GetLastError tells, so it is asked straight afterwards, before CloseHandle.
    bool ok = LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)
        && AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)
        && GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return ok;
}

class WindowsPower : public SystemPower
{
public:
    void power_off(QObject *context, Done done) override
    {
        QString refusal;
        // Without the privilege ExitWindowsEx is not even tried; refusal stays empty only when
        // both steps succeed.
        if (!enable_shutdown_privilege()
            || !ExitWindowsEx(
                EWX_POWEROFF, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_FLAG_PLANNED))
            refusal = last_error_text();
        answer_later(context, std::move(done), refusal);
    }
    void suspend(QObject *context, Done done) override
    {
        // Returns when the machine wakes again, or at once when it refused.
        const QString refusal
            = SetSuspendState(FALSE, FALSE, FALSE) ? QString() : last_error_text();
        answer_later(context, std::move(done), refusal);
    }
};

#elif defined(Q_OS_LINUX)

class LoginManagerPower : public SystemPower
{
public:
    void power_off(QObject *context, Done done) override
    {
        call(u"PowerOff"_s, context, std::move(done));
    }
    void suspend(QObject *context, Done done) override
    {
        call(u"Suspend"_s, context, std::move(done));
    }

private:
    static void call(const QString &method, QObject *context, Done done)
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            const QString reason = bus.lastError().message();
            answer_later(context, std::move(done),
                reason.isEmpty() ? u"无法连接系统总线"_s : u"无法连接系统总线：%1"_s.arg(reason));
            return;
        }
        QDBusMessage message = QDBusMessage::createMethodCall(u"org.freedesktop.login1"_s,
            u"/org/freedesktop/login1"_s, u"org.freedesktop.login1.Manager"_s, method);
        // Interactive: where the policy asks for a password, the desktop's agent asks for it.
        message << true;
        // The call waits for that answer, so it must not block the window.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 120000), context);
        // Context is both the watcher's parent and the receiver here, so destroying it drops the
        // pending answer.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
            [watcher, done = std::move(done)] {
                // Deleted later because the watcher is still emitting finished at this point.
                watcher->deleteLater();
                const QDBusPendingReply<> reply = *watcher;
                const QDBusError error = reply.error();
                // An error without a message falls back to its D-Bus name, because an empty text
                // would mean the request was taken.
                done(!reply.isError()               ? QString()
                        : error.message().isEmpty() ? error.name()
                                                    : error.message());
            });
    }
};

#else

class NoPower : public SystemPower
{
public:
    void power_off(QObject *context, Done done) override
    {
        answer_later(context, std::move(done), u"此系统不支持"_s);
    }
    void suspend(QObject *context, Done done) override
    {
        answer_later(context, std::move(done), u"此系统不支持"_s);
    }
};

#endif

} // namespace

std::shared_ptr<SystemPower> system_power()
{
#if defined(Q_OS_WIN)
    return std::make_shared<WindowsPower>();
#elif defined(Q_OS_LINUX)
    return std::make_shared<LoginManagerPower>();
#else
    return std::make_shared<NoPower>();
#endif
}

} // namespace zorvell

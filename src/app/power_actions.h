#pragma once

#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace zorvell {

// The machine's own power actions. Each call returns at once; done comes later on the GUI thread
// (never after context is gone) with an empty text when the system took the request, else the
// system's reason for refusing it.
class SystemPower
{
public:
    using Done = std::function<void(const QString &refusal)>;
    virtual ~SystemPower() = default;
    virtual void power_off(QObject *context, Done done) = 0;
    virtual void suspend(QObject *context, Done done) = 0;
};

// On Linux the login manager (systemd-logind, elogind) over the system bus, which asks for a
// password itself where its policy wants one; on Windows the system's shutdown and sleep calls.
std::shared_ptr<SystemPower> system_power();

} // namespace zorvell

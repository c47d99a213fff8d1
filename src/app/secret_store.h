#pragma once

#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace zorvell {

// Where secrets (the proxy password) are kept: the system's keychain in the program, a
// stand-in in tests. Answers come later, on the GUI thread.
class SecretStore
{
public:
    enum class Outcome {
        Done, // read: the secret is there; write: it was kept
        NotFound, // read: the keychain answered, but has no such secret
        Unavailable, // no keychain answered
    };
    using Answer = std::function<void(Outcome outcome, const QString &secret)>;

    virtual ~SecretStore() = default;
    // answer runs as long as context lives.
    virtual void read(const QString &key, QObject *context, Answer answer) = 0;
    // An empty secret removes the key's entry (Done also when there was none).
    virtual void write(const QString &key, const QString &secret, QObject *context, Answer answer)
        = 0;
};

// The system's keychain: the Secret Service through QtKeychain on Linux
// (secret_store_keychain.cpp), the Credential Manager itself on Windows
// (secret_store_windows.cpp).
std::shared_ptr<SecretStore> system_secret_store();

} // namespace zorvell

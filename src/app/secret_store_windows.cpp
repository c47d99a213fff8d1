#include "app/secret_store.h"

#include "tasks/app_constants.h"

#include <QMetaObject>
#include <QObject>

#include <string>

#include <windows.h>

#include <wincred.h>

namespace zorvell {

namespace {

using Outcome = SecretStore::Outcome;

// The answer comes a turn of the event loop later, as from a keychain that works in the
// background, and not at all once context is gone.
void answer_later(
    QObject *context, SecretStore::Answer answer, Outcome outcome, const QString &secret = {})
{
    QMetaObject::invokeMethod(
        context, [answer = std::move(answer), outcome, secret] { answer(outcome, secret); },
        Qt::QueuedConnection);
}

// One generic credential per key in the Windows Credential Manager. The target name is the key
// and the blob its UTF-8 bytes, which is how QtKeychain (the store of earlier Windows builds)
// kept them: a password saved by one of those is still found.
class CredentialManagerStore : public SecretStore
{
public:
    void read(const QString &key, QObject *context, Answer answer) override
    {
        const std::wstring target = key.toStdWString();
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            answer_later(context, std::move(answer),
                GetLastError() == ERROR_NOT_FOUND ? Outcome::NotFound : Outcome::Unavailable);
            return;
        }
        const QString secret
            = QString::fromUtf8(reinterpret_cast<const char *>(credential->CredentialBlob),
                qsizetype(credential->CredentialBlobSize));
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        answer_later(context, std::move(answer), Outcome::Done, secret);
    }

    void write(const QString &key, const QString &secret, QObject *context, Answer answer) override
    {
        std::wstring target = key.toStdWString();
        if (secret.isEmpty()) {
            // Nothing to keep: an entry left from before goes, and one that is not there is fine.
            const bool gone = CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)
                || GetLastError() == ERROR_NOT_FOUND;
            answer_later(context, std::move(answer), gone ? Outcome::Done : Outcome::Unavailable);
            return;
        }
        QByteArray bytes = secret.toUtf8();
        std::wstring comment = (APP_NAME + QStringLiteral("：代理密码")).toStdWString();
        CREDENTIALW credential {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.Comment = comment.data();
        credential.CredentialBlobSize = DWORD(bytes.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(bytes.data());
        // Roams with the user's profile, as the settings in %APPDATA% do.
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        // A blob over the limit (2,560 bytes) is refused here like any other failure.
        const bool kept
            = bytes.size() <= CRED_MAX_CREDENTIAL_BLOB_SIZE && CredWriteW(&credential, 0);
        SecureZeroMemory(bytes.data(), size_t(bytes.size()));
        answer_later(context, std::move(answer), kept ? Outcome::Done : Outcome::Unavailable);
    }
};

} // namespace

std::shared_ptr<SecretStore> system_secret_store()
{
    return std::make_shared<CredentialManagerStore>();
}

} // namespace zorvell

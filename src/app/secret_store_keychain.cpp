/*
 * Keeps secrets in the system keychain through QtKeychain's asynchronous jobs. A read, a write or
 * a removal each creates a job of its own, and run() turns its end into one of the three outcomes.
 * The store holds no state, so a job under way does not depend on the store still existing.
 */
#include "app/secret_store.h"

#include <QPointer>

#include <qt6keychain/keychain.h>

namespace zorvell {

namespace {

const QString SERVICE = QStringLiteral("zorvell");

class KeychainStore : public SecretStore
{
public:
    void read(const QString &key, QObject *context, Answer answer) override
    {
        auto *job = new QKeychain::ReadPasswordJob(SERVICE);
        job->setKey(key);
        run(job, context, std::move(answer));
    }

    void write(const QString &key, const QString &secret, QObject *context, Answer answer) override
    {
        if (secret.isEmpty()) {
            auto *job = new QKeychain::DeletePasswordJob(SERVICE);
            job->setKey(key);
            run(job, context, std::move(answer));
            return;
        }
        auto *job = new QKeychain::WritePasswordJob(SERVICE);
        job->setKey(key);
        job->setTextData(secret);
        run(job, context, std::move(answer));
    }

private:
    static void run(QKeychain::Job *job, QObject *context, Answer answer)
    {
        job->setAutoDelete(true);
        // With context as the receiver, Qt drops the connection when context is destroyed: the job
        // still finishes and deletes itself, but answer is not called.
        QObject::connect(job, &QKeychain::Job::finished, context,
            [answer = std::move(answer)](QKeychain::Job *done) {
                QString secret;
                // Only a read job brings a secret back; a write or a removal answers with an empty
                // one.
                if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
                    secret = read->textData();
                switch (done->error()) {
                case QKeychain::NoError:
                    answer(Outcome::Done, secret);
                    break;
                case QKeychain::EntryNotFound:
                    // Removing what is not there leaves the store as asked.
                    if (qobject_cast<QKeychain::DeletePasswordJob *>(done))
                        answer(Outcome::Done, {});
                    else
                        answer(Outcome::NotFound, {});
                    break;
                default: // no backend, access denied, a locked or absent service
                    answer(Outcome::Unavailable, {});
                    break;
                }
            });
        // Started last, so that the job cannot finish before its handler is connected.
        job->start();
    }
};

} // namespace

std::shared_ptr<SecretStore> system_secret_store()
{
    return std::make_shared<KeychainStore>();
}

} // namespace zorvell

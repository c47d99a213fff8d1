// The system's secret store through the interface the window uses, on a system where the suite
// reaches a real one (the Credential Manager, under Wine or Windows): what is written reads back
// the same, an empty secret removes the entry, and answers come later, only while their context
// lives.
#include "app/secret_store.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace zorvell;
using namespace Qt::StringLiterals;

namespace {

using Outcome = SecretStore::Outcome;

struct Answered
{
    Outcome outcome;
    QString secret;
};

// Asks the store once; the answer must not come inside the call.
std::optional<Answered> ask(SecretStore &store, const QString &key, const QString *to_write)
{
    QObject context;
    std::optional<Answered> answered;
    auto answer = [&answered](Outcome outcome, const QString &secret) {
        answered = Answered { outcome, secret };
    };
    if (to_write)
        store.write(key, *to_write, &context, answer);
    else
        store.read(key, &context, answer);
    EXPECT_FALSE(answered) << "answered inside the call";
    if (!QTest::qWaitFor([&answered] { return answered.has_value(); }))
        return std::nullopt;
    return answered;
}

TEST(SystemSecretStore, WritesReadsBackAndRemoves)
{
    const std::shared_ptr<SecretStore> store = system_secret_store();
    const QString key
        = u"http://zorvell-test@127.0.0.1:%1"_s.arg(QCoreApplication::applicationPid());
    struct Step
    {
        const char *what;
        std::optional<QString> write; // none: a read
        Outcome outcome;
        QString secret; // what a read gives
    };
    const Step steps[] = {
        { "read before any write", std::nullopt, Outcome::NotFound, {} },
        { "write", u"pw 密码 🔑"_s, Outcome::Done, {} },
        { "read back", std::nullopt, Outcome::Done, u"pw 密码 🔑"_s },
        { "write over it", u"second:@/"_s, Outcome::Done, {} },
        { "read the new one", std::nullopt, Outcome::Done, u"second:@/"_s },
        { "remove", QString(), Outcome::Done, {} },
        { "read after removal", std::nullopt, Outcome::NotFound, {} },
        { "remove what is not there", QString(), Outcome::Done, {} },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const std::optional<Answered> answered
            = ask(*store, key, step.write ? &*step.write : nullptr);
        ASSERT_TRUE(answered) << "no answer";
        EXPECT_EQ(answered->outcome, step.outcome);
        EXPECT_EQ(answered->secret, step.secret);
    }
}

TEST(SystemSecretStore, NoAnswerOnceItsContextIsGone)
{
    const std::shared_ptr<SecretStore> store = system_secret_store();
    bool answered = false;
    auto context = std::make_unique<QObject>();
    store->read(u"http://zorvell-test@127.0.0.1:1"_s, context.get(),
        [&answered](Outcome, const QString &) { answered = true; });
    context.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(answered);
}

} // namespace

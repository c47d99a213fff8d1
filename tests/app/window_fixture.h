#pragma once

#include "app/zorvell_app.h"
#include "temp_dir.h"
#include "window_widgets.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace zorvell {

// Spins the event loop until pred holds or ms have passed; the result is pred's last answer.
// In a namespace of its own: the support library has a wait_until that only sleeps, and two
// global definitions would let the linker pick either.
namespace window_test {
inline bool wait_until(const std::function<bool()> &pred, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QTest::qWait(5);
    }
    return true;
}
} // namespace window_test
using window_test::wait_until;

// Dialog double: records every question and answers from a script, never blocking.
class ScriptedDialogs : public UserDialogs
{
public:
    struct Shown
    {
        QString kind, title, text;
    };
    std::vector<Shown> shown;
    std::deque<bool> yes_no_answers; // default yes
    std::deque<QString> file_answers; // open_file / save_file / choose_folder; default cancel

    void information(QWidget *, const QString &title, const QString &text) override
    {
        shown.push_back({ QStringLiteral("information"), title, text });
    }
    void error(QWidget *, const QString &title, const QString &text) override
    {
        shown.push_back({ QStringLiteral("error"), title, text });
    }
    bool ask_yes_no(QWidget *, const QString &title, const QString &text) override
    {
        shown.push_back({ QStringLiteral("yes_no"), title, text });
        if (yes_no_answers.empty())
            return true;
        const bool answer = yes_no_answers.front();
        yes_no_answers.pop_front();
        return answer;
    }
    QString next_file(const QString &kind, const QString &title)
    {
        shown.push_back({ kind, title, {} });
        if (file_answers.empty())
            return {};
        QString answer = file_answers.front();
        file_answers.pop_front();
        return answer;
    }
    QString open_file(QWidget *, const QString &title, const QStringList &filters) override
    {
        last_filters = filters;
        return next_file(QStringLiteral("open_file"), title);
    }
    QString save_file(QWidget *, const QString &title, const QString &initial_name,
        const QString &default_suffix, const QStringList &filters) override
    {
        last_filters = filters;
        last_initial_name = initial_name;
        last_default_suffix = default_suffix;
        return next_file(QStringLiteral("save_file"), title);
    }
    QString choose_folder(QWidget *, const QString &title) override
    {
        return next_file(QStringLiteral("choose_folder"), title);
    }
    QStringList last_filters;
    QString last_initial_name, last_default_suffix;

    // Each countdown is answered by the next of these: yes, no, or (nothing) left open until
    // the test answers it through pending_countdown. Default no.
    std::deque<std::optional<bool>> countdown_answers;
    std::function<void(bool)> pending_countdown;
    QPointer<QObject> pending_notice; // taken away unanswered when the window deletes it
    QObject *count_down(
        QWidget *parent, const Countdown &countdown, std::function<void(bool)> decided) override
    {
        shown.push_back(
            { QStringLiteral("countdown"), countdown.title, countdown.text(countdown.seconds) });
        std::optional<bool> answer = false;
        if (!countdown_answers.empty()) {
            answer = countdown_answers.front();
            countdown_answers.pop_front();
        }
        if (answer) {
            decided(*answer);
            return nullptr;
        }
        pending_countdown = std::move(decided);
        pending_notice = new QObject(parent);
        return pending_notice;
    }
};

// Shutdown and sleep stand-in: records each request and answers it a turn of the event loop
// later with refusal (empty: taken). Every window test gets one, so none can reach the machine.
class RecordingPower : public SystemPower
{
public:
    QStringList calls; // "power_off", "suspend"
    QString refusal;
    std::function<void()> on_call; // runs as the request arrives

    void power_off(QObject *context, Done done) override
    {
        record(QStringLiteral("power_off"), context, std::move(done));
    }
    void suspend(QObject *context, Done done) override
    {
        record(QStringLiteral("suspend"), context, std::move(done));
    }

private:
    void record(const QString &call, QObject *context, Done done)
    {
        calls << call;
        if (on_call)
            on_call();
        QTimer::singleShot(
            0, context, [done = std::move(done), refusal = refusal] { done(refusal); });
    }
};

// Keychain stand-in: answers a turn of the event loop later, as a real keychain does.
class FakeSecretStore : public SecretStore
{
public:
    bool available = true;
    QMap<QString, QString> secrets;
    int writes = 0;

    void read(const QString &key, QObject *context, Answer answer) override
    {
        const Outcome outcome = !available ? Outcome::Unavailable
            : secrets.contains(key)        ? Outcome::Done
                                           : Outcome::NotFound;
        later(context, [answer, outcome, secret = secrets.value(key)] { answer(outcome, secret); });
    }
    void write(const QString &key, const QString &secret, QObject *context, Answer answer) override
    {
        ++writes;
        if (available && secret.isEmpty())
            secrets.remove(key);
        else if (available)
            secrets.insert(key, secret);
        const Outcome outcome = available ? Outcome::Done : Outcome::Unavailable;
        later(context, [answer, outcome] { answer(outcome, {}); });
    }

private:
    static void later(QObject *context, std::function<void()> call)
    {
        QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
    }
};

class RecordingShell : public DesktopShell
{
public:
    QStringList opened_folders, opened_files, opened_urls;
    QStringList notifications; // "title｜text"
    void open_folder(const QString &path) override { opened_folders << path; }
    void open_file(const QString &path) override { opened_files << path; }
    void open_url(const QString &url) override { opened_urls << url; }
    void notify(const QString &title, const QString &text) override
    {
        notifications << title + QStringLiteral("｜") + text;
    }
};

// A window on a temporary state folder, with HOME pointing into it so the automatic output
// folder lands there too.
class WindowTest : public ::testing::Test
{
protected:
    TempDir dir;
    QString home;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    // No keychain answers unless a test says otherwise; the real one is never asked.
    std::shared_ptr<FakeSecretStore> secrets = [] {
        auto store = std::make_shared<FakeSecretStore>();
        store->available = false;
        return store;
    }();
    std::shared_ptr<RecordingPower> power = std::make_shared<RecordingPower>();
    std::unique_ptr<ZorvellApp> app;
    WindowTiming timing; // the window's timer intervals; a test may shorten them
    // Its log line would land amid the lines a test reads; tests of the probe turn it on.
    bool probe_engine_versions = false;
    QByteArray saved_home;

    void SetUp() override
    {
        home = dir.file(QStringLiteral("home"));
        QDir().mkpath(home + QStringLiteral("/Downloads"));
        saved_home = qgetenv("HOME");
        qputenv("HOME", home.toLocal8Bit());
    }
    void TearDown() override
    {
        app.reset();
        qputenv("HOME", saved_home);
    }
    QString state_dir() const { return dir.file(QStringLiteral("state")); }

    // Builds the window; state files lie in state_dir(). Returns with the task list file read
    // and its tasks taken (their rows join the table in later turns of the event loop), as at
    // the first turn after a read, unless told not to wait.
    ZorvellApp &open_window(MediaEngineFactory factory = {}, bool wait_for_list = true)
    {
        QDir().mkpath(state_dir());
        AppEnvironment env;
        env.state_dir = state_dir();
        env.dialogs = dialogs;
        env.shell = shell;
        env.engine_factory = std::move(factory);
        env.secrets = secrets;
        env.power = power;
        env.timing = timing;
        env.probe_engine_versions = probe_engine_versions;
        // Never beside the test program, where every later test would find what it installed.
        env.components_dir = dir.file(QStringLiteral("components"));
        QDir().mkpath(env.components_dir);
        app = std::make_unique<ZorvellApp>(std::move(env));
        if (wait_for_list)
            app->list_restore().take_now();
        return *app;
    }
    QStringList log_lines() const
    {
        QStringList lines;
        for (const QString &line : app->log_text().split(u'\n', Qt::SkipEmptyParts))
            lines << line.mid(line.indexOf(QStringLiteral("] ")) + 2); // drop the time stamp
        return lines;
    }
};

} // namespace zorvell

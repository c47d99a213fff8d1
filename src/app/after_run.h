#pragma once

#include "app/power_actions.h"
#include "app/user_dialogs.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QLabel;

namespace zorvell {

class WindowContext;

// What "完成后" does once a run has ended by itself; the settings file keeps its code.
enum class AfterRunAction { None, Quit, Sleep, Shutdown };
AfterRunAction after_run_action(const QString &code);
QString after_run_label(AfterRunAction action); // as the choice reads: "关机"
inline constexpr int AFTER_RUN_COUNTDOWN_SECONDS = 60;
// "下载已完成，关机将在 60 秒后执行。"
QString after_run_notice(AfterRunAction action, int seconds_left);

// The countdown as a window of its own beside the main window, which stays usable. It answers
// once; it deletes itself when closed.
class CountdownDialog : public QDialog
{
    Q_OBJECT
public:
    // tick_ms: how long one second of the countdown lasts (tests shorten it).
    CountdownDialog(Countdown countdown, std::function<void(bool go)> decided, int tick_ms,
        QWidget *parent = nullptr);
    ~CountdownDialog() override;

    int seconds_left() const { return left_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void tick();
    void decide(bool go);

    Countdown countdown_;
    std::function<void(bool)> decided_;
    int left_;
    QLabel *text_ = nullptr;
    QTimer timer_;
};

// "完成后": after a run that ended by itself, the countdown and then the action. A stopped run
// never gets here; a new run takes a countdown away unanswered.
class AfterRun : public QObject
{
    Q_OBJECT
public:
    struct Hooks
    {
        std::function<void()> write_files; // the task list and the settings, on disk at return
        std::function<void()> quit; // ends the program through its close sequence
    };
    AfterRun(WindowContext &window, std::shared_ptr<SystemPower> power, Hooks hooks,
        QObject *parent = nullptr);
    ~AfterRun() override;

    // A run ended by itself: counts down to the action unless it is None.
    void run_ended(AfterRunAction action);
    // A new run began: the countdown goes away and nothing happens.
    void dismiss();
    bool counting_down() const { return counting_; }

private:
    void act(AfterRunAction action);

    WindowContext &window_;
    std::shared_ptr<SystemPower> power_;
    Hooks hooks_;
    QPointer<QObject> notice_;
    bool counting_ = false;
    quint64 countdowns_ = 0; // an answer to an earlier countdown does nothing
};

} // namespace zorvell

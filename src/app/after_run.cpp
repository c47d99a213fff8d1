/*
 * Turns a stored code into an action with its display texts, and puts a cancellable countdown
 * between a finished run and that action. AfterRun::run_ended() has the window's dialogs show the
 * countdown, and the answer comes back through a callback that either runs act() or logs the
 * cancellation. CountdownDialog reports its answer through the same kind of callback, from its
 * timer, its buttons or its closing. A number per countdown ties each answer to the run that asked
 * for it, so dismiss() can make an open countdown void.
 */
#include "app/after_run.h"

#include "app/window_context.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zorvell {

using namespace Qt::StringLiterals;

AfterRunAction after_run_action(const QString &code)
{
    if (code == u"quit")
        return AfterRunAction::Quit;
    if (code == u"sleep")
        return AfterRunAction::Sleep;
    if (code == u"shutdown")
        return AfterRunAction::Shutdown;
    // An empty or unknown code, or one in another letter case, ends up here, so nothing happens
    // after the run.
    return AfterRunAction::None;
}

QString after_run_label(AfterRunAction action)
{
    switch (action) {
    case AfterRunAction::None:
        break;
    case AfterRunAction::Quit:
        return u"退出程序"_s;
    case AfterRunAction::Sleep:
        return u"睡眠"_s;
    case AfterRunAction::Shutdown:
        return u"关机"_s;
    }
    return u"无操作"_s;
}

QString after_run_notice(AfterRunAction action, int seconds_left)
{
    // The first arg() fills %1 and the second fills %2: Sleep with 60 gives "下载已完成，睡眠将在 60 秒后执行。"
    return u"下载已完成，%1将在 %2 秒后执行。"_s.arg(after_run_label(action)).arg(seconds_left);
}

CountdownDialog::CountdownDialog(
    Countdown countdown, std::function<void(bool go)> decided, int tick_ms, QWidget *parent)
    : QDialog(parent)
    , countdown_(std::move(countdown))
    , decided_(std::move(decided))
    , left_(countdown_.seconds)
{
    setObjectName(u"countdown_dialog"_s);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(countdown_.title);
    auto *layout = new QVBoxLayout(this);
    text_ = new QLabel(countdown_.text(left_), this);
    text_->setObjectName(u"countdown_text"_s);
    layout->addWidget(text_);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *now = buttons->addButton(u"立即执行"_s, QDialogButtonBox::AcceptRole);
    now->setObjectName(u"countdown_now"_s);
    // The safe answer is the one Enter gives.
    QPushButton *cancel = buttons->addButton(u"取消"_s, QDialogButtonBox::RejectRole);
    cancel->setObjectName(u"countdown_cancel"_s);
    cancel->setDefault(true);
    cancel->setFocus();
    layout->addWidget(buttons);
    connect(now, &QPushButton::clicked, this, [this] { decide(true); });
    connect(cancel, &QPushButton::clicked, this, [this] { decide(false); });
    timer_.setInterval(tick_ms);
    connect(&timer_, &QTimer::timeout, this, &CountdownDialog::tick);
    timer_.start();
}

CountdownDialog::~CountdownDialog() = default;

void CountdownDialog::tick()
{
    // Starting from 3, the ticks show 2 and 1, and the third one decides without showing 0.
    left_ -= 1;
    if (left_ <= 0) {
        decide(true);
        return;
    }
    text_->setText(countdown_.text(left_));
}

void CountdownDialog::decide(bool go)
{
    timer_.stop();
    // Emptying decided_ before the call keeps the answer single: close() below leads to
    // closeEvent(), which would otherwise answer false after a true.
    if (auto decided = std::exchange(decided_, nullptr))
        decided(go);
    close();
}

void CountdownDialog::closeEvent(QCloseEvent *event)
{
    // Closed by its frame or Escape: that is no.
    timer_.stop();
    if (auto decided = std::exchange(decided_, nullptr))
        decided(false);
    QDialog::closeEvent(event);
}

AfterRun::AfterRun(
    WindowContext &window, std::shared_ptr<SystemPower> power, Hooks hooks, QObject *parent)
    : QObject(parent)
    , window_(window)
    , power_(std::move(power))
    , hooks_(std::move(hooks))
{ }

AfterRun::~AfterRun()
{
    // The countdown's callback holds this object's pointer, so the countdown must not outlive it.
    dismiss();
}

void AfterRun::run_ended(AfterRunAction action)
{
    dismiss();
    if (action == AfterRunAction::None)
        return;
    // Whatever comes after the countdown, nothing of the run may be lost by it.
    if (hooks_.write_files)
        hooks_.write_files();
    window_._log(after_run_notice(action, AFTER_RUN_COUNTDOWN_SECONDS));
    // Set before count_down(), whose callback may already answer during that call and is ignored
    // unless counting_ is true.
    counting_ = true;
    const quint64 countdown = ++countdowns_;
    const Countdown notice { u"完成后"_s,
        [action](int seconds_left) { return after_run_notice(action, seconds_left); },
        AFTER_RUN_COUNTDOWN_SECONDS };
    QObject *shown = window_.dialogs().count_down(
        window_.dialog_parent(), notice, [this, countdown, action](bool go) {
            // If this countdown has number 2, a dismiss() raises the counter to 3, and a late
            // answer carrying 2 is dropped.
            if (countdown != countdowns_ || !counting_)
                return;
            counting_ = false;
            // Forgotten before acting, so a dismiss() from here on does not delete a dialog that
            // is still delivering its answer.
            notice_.clear();
            if (go)
                act(action);
            else
                window_._log(u"已取消%1。"_s.arg(after_run_label(action)));
        });
    // False when the answer came during count_down(); the notice is then finished and is not kept.
    if (counting_)
        notice_ = shown;
}

void AfterRun::dismiss()
{
    // The countdown is made void before its notice is deleted, so an answer given during the
    // deletion has no effect.
    counting_ = false;
    ++countdowns_;
    if (notice_)
        delete notice_.data();
    notice_.clear();
}

void AfterRun::act(AfterRunAction action)
{
    // Written a second time because the list and settings can change while the countdown runs.
    if (hooks_.write_files)
        hooks_.write_files();
    window_._log(u"正在%1。"_s.arg(after_run_label(action)));
    const QString label = after_run_label(action);
    auto refused = [this, label](const QString &refusal) {
        // An empty refusal logs nothing.
        if (!refusal.isEmpty())
            window_._log(u"%1未执行：%2"_s.arg(label, refusal));
    };
    switch (action) {
    case AfterRunAction::None:
        break;
    case AfterRunAction::Quit:
        // After the countdown's own signal has returned: closing ends the window it belongs to.
        QTimer::singleShot(0, this, [this] {
            if (hooks_.quit)
                hooks_.quit();
        });
        break;
    case AfterRunAction::Sleep:
        power_->suspend(this, refused);
        break;
    case AfterRunAction::Shutdown:
        power_->power_off(this, refused);
        break;
    }
}

} // namespace zorvell

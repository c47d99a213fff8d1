#pragma once

#include "app/sliced_walk.h"
#include "engine/site_scheduler.h"
#include "tasks/app_constants.h"

#include <QDateTime>
#include <QString>

#include <functional>

class QWidget;

namespace zorvell {

class UserDialogs;
class DesktopShell;

// What the parts of the window ask of the window itself: the log, the status line, the progress
// display and the desktop. GUI thread only.
class WindowContext
{
public:
    virtual ~WindowContext() = default;
    virtual void _log(const QString &msg) = 0;
    virtual void set_status(const QString &text) = 0;
    virtual void _update_overall_progress() = 0;
    virtual QWidget *dialog_parent() = 0;
    virtual UserDialogs &dialogs() const = 0;
    virtual DesktopShell &shell() const = 0;
};

// How long the window's timers wait. Tests shrink them so a rule of a second takes milliseconds,
// and move the clock of site pauses by hand.
struct WindowTiming
{
    int ui_poll_ms = UI_QUEUE_POLL_MS;
    int task_flush_ms = UI_TASK_FLUSH_MS;
    int task_persist_ms = TASK_PERSIST_DELAY_MS;
    int settings_persist_ms = SETTINGS_PERSIST_DELAY_MS;
    int clipboard_watch_ms = CLIPBOARD_WATCH_MS;
    int auto_resume_ms = AUTO_RESUME_DELAY_MS;
    SliceBudget walk_slice; // walks over the list: start, stop, a long paste, settling a removal
    SteadyClock site_clock; // when the pauses of sites end; empty: the steady clock
    std::function<QDateTime()> wall_clock; // the local time for "定时开始"; empty: the system's
    int start_check_ms = 1000; // how often "定时开始" looks at that clock at the most
};

} // namespace zorvell

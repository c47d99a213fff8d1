#pragma once

#include "app/sliced_walk.h"
#include "engine/site_scheduler.h"

#include <QString>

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
    int ui_poll_ms = 120;
    int task_flush_ms = 250;
    int task_persist_ms = 1200;
    int settings_persist_ms = 350;
    int clipboard_watch_ms = 800;
    int auto_resume_ms = 250;
    SliceBudget walk_slice; // walks over the list: start, stop, a long paste, settling a removal
    SteadyClock site_clock; // when the pauses of sites end; empty: the steady clock
};

} // namespace zorvell

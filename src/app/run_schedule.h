#pragma once

#include "app/after_run.h"
#include "app/scheduled_start.h"
#include "app/setting_fields.h"

#include <QObject>

#include <functional>
#include <memory>

namespace zorvell {

class RunController;
class WindowContext;
struct WindowTiming;

// The unattended ends of a run, wired to the run controller and to their fields (the rows
// "after_run", "start_at_armed" and "start_at"): "定时开始" starts the waiting tasks at a time of
// day, "完成后" acts once a run has ended by itself.
class RunSchedule : public QObject
{
    Q_OBJECT
public:
    struct Hooks
    {
        std::function<void()> write_files; // the task list and the settings, on disk at return
        std::function<void()> quit; // the program's close sequence
        std::function<void()> start; // "开始下载" as the button does it
        std::function<bool()> running;
    };
    RunSchedule(RunController &run, const SettingFieldMap &fields, WindowContext &window,
        std::shared_ptr<SystemPower> power, const WindowTiming &timing, Hooks hooks,
        QObject *parent = nullptr);

    // The user pressed "开始下载" or "停止": a start time no longer waits.
    void user_took_over();
    // "将于 23:00 开始下载" while a start time waits and no run goes; empty otherwise.
    QString status_note() const;
    const ScheduledStart &start_time() const { return *start_; }
    const AfterRun &after_run() const { return *after_run_; }

signals:
    // The status note changed.
    void note_changed();

private:
    void follow_fields();
    void disarm(const QString &log_line);
    void reached();

    QWidget *armed_box_;
    QWidget *time_field_;
    QWidget *action_field_;
    WindowContext &window_;
    Hooks hooks_;
    AfterRun *after_run_;
    ScheduledStart *start_;
};

} // namespace zorvell

/*
 * Ties two settings to the download run: a time of day at which it starts and an action for when
 * it has ended by itself. Edits to the start fields go through follow_fields to the ScheduledStart
 * timer; when that timer reports the time, reached() unchecks the box and then calls the start
 * hook. The after-run action is read from its field only when the run ends, so a choice changed
 * during the run still counts.
 */
#include "app/run_schedule.h"

#include "app/run_controller.h"
#include "app/window_context.h"

#include <QCheckBox>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// The key must name a schema row and the field must exist. A field without a readable value gives
// the row's fallback.
Json field_value(QWidget *field, const char *key)
{
    const SettingRow *row = setting_row(key);
    Q_ASSERT(row && field);
    return read_setting(field, *row).value_or(row->fallback);
}

} // namespace

RunSchedule::RunSchedule(RunController &run, const SettingFieldMap &fields, WindowContext &window,
    std::shared_ptr<SystemPower> power, const WindowTiming &timing, Hooks hooks, QObject *parent)
    : QObject(parent)
    , armed_box_(fields.value(u"start_at_armed"_s))
    , time_field_(fields.value(u"start_at"_s))
    , action_field_(fields.value(u"after_run"_s))
    , window_(window)
    , hooks_(std::move(hooks))
    , after_run_(new AfterRun(window, power ? std::move(power) : system_power(),
          { hooks_.write_files, hooks_.quit }, this))
    , start_(new ScheduledStart(timing.wall_clock, timing.start_check_ms, this))
{
    connect(&run, &RunController::ended_by_itself, this, [this] {
        after_run_->run_ended(
            after_run_action(json_to_qstring(field_value(action_field_, "after_run"))));
    });
    connect(&run, &RunController::running_changed, this, [this](bool running) {
        if (running)
            after_run_->dismiss();
        // status_note is empty during a run, so both the beginning and the end of one change it.
        emit note_changed();
    });
    connect(start_, &ScheduledStart::reached, this, &RunSchedule::reached);
    watch_setting(armed_box_, this, [this] { follow_fields(); });
    watch_setting(time_field_, this, [this] { follow_fields(); });
    // The watchers report only later changes, so a box that is already checked is taken up here.
    follow_fields();
}

void RunSchedule::follow_fields()
{
    std::optional<QTime> at;
    if (field_value(armed_box_, "start_at_armed").get<bool>())
        at = QTime::fromString(
            json_to_qstring(field_value(time_field_, "start_at")), TIME_OF_DAY_FORMAT);
    start_->arm(at);
    emit note_changed();
}

void RunSchedule::disarm(const QString &log_line)
{
    auto *box = static_cast<QCheckBox *>(armed_box_);
    if (!box->isChecked())
        return;
    // Through the field, so the settings file learns it as any change of the user's.
    box->setChecked(false);
    if (!log_line.isEmpty())
        window_._log(log_line);
}

void RunSchedule::user_took_over()
{
    disarm(u"已取消定时开始。"_s);
}

QString RunSchedule::status_note() const
{
    if (!start_->armed() || (hooks_.running && hooks_.running()))
        return {};
    return scheduled_start_text(*start_->time());
}

void RunSchedule::reached()
{
    const QString time = json_to_qstring(field_value(time_field_, "start_at"));
    // The timer has disarmed itself by now, but the box is still checked. Left so, the next edit
    // of the time would arm it again.
    disarm({});
    if (hooks_.running && hooks_.running()) {
        window_._log(u"已到定时开始时间 %1，下载已在进行。"_s.arg(time));
        return;
    }
    window_._log(u"已到定时开始时间 %1，开始下载。"_s.arg(time));
    if (hooks_.start)
        hooks_.start();
}

} // namespace zorvell

#pragma once

#include <QDateTime>
#include <QObject>
#include <QTime>
#include <QTimer>

#include <functional>
#include <optional>

namespace zorvell {

// The local date and time now; tests give one they move by hand.
using WallClock = std::function<QDateTime()>;

// When a time of day next comes: today while it is still ahead, else tomorrow.
QDateTime next_time_of_day(const QDateTime &now, QTime at);
// "将于 23:00 开始下载"
QString scheduled_start_text(QTime at);

// "定时开始": says when the chosen time of day has come. The clock is looked at again at least
// every check_ms, so a clock that jumps (the machine slept, the time zone changed) is followed.
class ScheduledStart : public QObject
{
    Q_OBJECT
public:
    ScheduledStart(WallClock clock, int check_ms, QObject *parent = nullptr);

    // Waits for the next time at comes; nothing: waits for nothing.
    void arm(std::optional<QTime> at);
    bool armed() const { return at_.has_value(); }
    // When it fires; invalid while not armed.
    QDateTime due() const { return due_; }
    std::optional<QTime> time() const { return at_; }

signals:
    // The time has come; it is disarmed by then.
    void reached();

private:
    void check();

    WallClock clock_;
    int check_ms_;
    std::optional<QTime> at_;
    QDateTime due_;
    QTimer timer_;
};

} // namespace zorvell

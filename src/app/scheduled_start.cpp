/*
 * Turns a time of day into one signal: arm() fixes the moment it is due, and check() measures the
 * time left against the clock at each timer step until nothing is left.
 */
#include "app/scheduled_start.h"

#include <QTimeZone>

#include <algorithm>

namespace zorvell {

using namespace Qt::StringLiterals;

QDateTime next_time_of_day(const QDateTime &now, QTime at)
{
    QDateTime due(now.date(), at, now.timeZone());
    // An equal time counts as past: armed at exactly 23:00 for 23:00, it is due tomorrow.
    if (due <= now)
        due = QDateTime(now.date().addDays(1), at, now.timeZone());
    return due;
}

QString scheduled_start_text(QTime at)
{
    return u"将于 %1 开始下载"_s.arg(at.toString(u"HH:mm"_s));
}

ScheduledStart::ScheduledStart(WallClock clock, int check_ms, QObject *parent)
    : QObject(parent)
    , clock_(clock ? std::move(clock) : WallClock([] { return QDateTime::currentDateTime(); }))
    , check_ms_(std::max(1, check_ms))
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ScheduledStart::check);
}

void ScheduledStart::arm(std::optional<QTime> at)
{
    if (at && !at->isValid())
        at.reset();
    if (at == at_)
        return;
    at_ = at;
    timer_.stop();
    due_ = at_ ? next_time_of_day(clock_(), *at_) : QDateTime();
    if (at_)
        check();
}

void ScheduledStart::check()
{
    if (!at_)
        return;
    const qint64 left = clock_().msecsTo(due_);
    if (left <= 0) {
        // Cleared before the signal, so that a receiver can arm the next time from inside its
        // handler.
        at_.reset();
        due_ = {};
        emit reached();
        return;
    }
    timer_.start(int(std::min<qint64>(left, check_ms_)));
}

} // namespace zorvell

/*
 * Runs one child program in a process group of its own and turns its standard output into lines.
 * Bytes read gather in pending_, from which take_lines() cuts whole lines and take_rest() takes
 * the remainder. start() sets group_ once the child runs, and end() clears it after ending the
 * group.
 */
#include "engine/child_process.h"

#include "engine/child_reaper.h"

#include <QElapsedTimer>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// How often a waiting run looks at its stop token and clock.
constexpr int POLL_MS = 50;

} // namespace

ChildProcess::ChildProcess(const QString &program, const QStringList &arguments, int grace_ms)
    : grace_ms_(grace_ms)
{
    process_.setProgram(program);
    process_.setArguments(arguments);
}

ChildProcess::~ChildProcess()
{
    end();
}

bool ChildProcess::start(QString *error, QIODevice::OpenMode mode)
{
    make_child_group_leader(process_);
    process_.start(mode);
    if (!process_.waitForStarted(-1)) {
        if (error)
            *error = u"无法启动 %1：%2"_s.arg(process_.program(), process_.errorString());
        return false;
    }
    // The child leads its own group, so its process id is also the group id.
    group_ = process_.processId();
    register_child_group(group_);
    return true;
}

void ChildProcess::wait_for_output(int ms)
{
    // Also reads the error pipe while it waits, so neither pipe can fill up.
    if (running())
        process_.waitForReadyRead(ms);
    pending_ += process_.readAllStandardOutput();
}

QList<QByteArray> ChildProcess::take_lines()
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype end; (end = pending_.indexOf('\n', start)) >= 0; start = end + 1) {
        QByteArray line = pending_.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(std::move(line));
    }
    // Keeps an unfinished line for the next call: from "a\nb", "a" is returned and "b" stays.
    pending_.remove(0, start);
    return lines;
}

QByteArray ChildProcess::take_rest()
{
    pending_ += process_.readAllStandardOutput();
    return std::exchange(pending_, {});
}

ChildProcess::Ended ChildProcess::run(std::stop_token stop, int timeout_ms,
    const std::function<void(const QByteArray &line)> &on_line)
{
    const auto hand_over = [&] {
        if (!on_line)
            return;
        pending_ += process_.readAllStandardOutput();
        for (const QByteArray &line : take_lines())
            on_line(line);
    };
    QElapsedTimer clock;
    clock.start();
    // waitForFinished also reads both pipes while it waits.
    while (running() && !process_.waitForFinished(POLL_MS)) {
        hand_over();
        if (stop.stop_requested()) {
            end();
            return Ended::Stopped;
        }
        // Checked only between polls: with 120 ms allowed, silent waits of 50 ms end the child at
        // about 150 ms.
        if (timeout_ms >= 0 && clock.elapsed() > timeout_ms) {
            end();
            return Ended::TimedOut;
        }
    }
    // Output that arrived during the last wait has not been through the loop body, so it is handed
    // over here.
    hand_over();
    if (on_line) {
        if (const QByteArray rest = take_rest(); !rest.isEmpty())
            on_line(rest);
    }
    return Ended::Exited;
}

void ChildProcess::end(int grace_ms)
{
    // Zero before a successful start and after the first end(), so the destructor may call this
    // again.
    if (group_ <= 0)
        return;
    // The leader may have left while what it started goes on.
    if (running() || child_group_alive(group_))
        terminate_child_group(process_, group_, grace_ms < 0 ? grace_ms_ : grace_ms);
    unregister_child_group(group_);
    group_ = 0;
}

} // namespace zorvell

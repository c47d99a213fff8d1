#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>

namespace zorvell {

// How long a child that was asked to end may take before it is killed.
inline constexpr int CHILD_GRACE_MS = 1000;

// One child program and everything it starts (yt-dlp starts ffmpeg): a process group of its
// own (a job object on Windows), known to the child reaper while it lives, and ended when the
// guard goes out of scope or a stop arrives: asked to terminate, then killed after the grace
// period. The child is started with an argument list, never through a shell.
class ChildProcess
{
public:
    ChildProcess(
        const QString &program, const QStringList &arguments, int grace_ms = CHILD_GRACE_MS);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // For settings made before start(): the environment, standard input.
    QProcess &process() { return process_; }
    const QProcess &process() const { return process_; }

    // false with the reason in *error when the program could not be started.
    bool start(QString *error, QIODevice::OpenMode mode = QIODevice::ReadOnly);

    bool running() const { return process_.state() != QProcess::NotRunning; }
    // The group the child leads; 0 before start and after end().
    qint64 group() const { return group_; }

    // Waits up to ms for output or the end, then takes in what standard output brought.
    void wait_for_output(int ms);
    // The complete lines of standard output taken in so far, without their line ends; a
    // partial line waits for the rest.
    QList<QByteArray> take_lines();
    // What is left once the child has ended: a last line without its line end.
    QByteArray take_rest();

    enum class Ended { Exited, Stopped, TimedOut };
    // Waits for the child to end, handing each line of standard output to on_line as it
    // comes (without on_line, standard output stays to be read whole). A stop or the time-out
    // (-1: none) ends the group first. An exception from on_line propagates; the group ends
    // with the guard.
    Ended run(std::stop_token stop, int timeout_ms = -1,
        const std::function<void(const QByteArray &line)> &on_line = {});

    // Ends the whole group now (terminate, then kill after grace_ms; -1: the guard's own grace
    // period) and forgets it; nothing happens the second time.
    void end(int grace_ms = -1);

private:
    QProcess process_;
    int grace_ms_;
    qint64 group_ = 0;
    QByteArray pending_;
};

} // namespace zorvell

/*
 * Locates the program under test and polls for conditions, blocking the calling thread between
 * checks.
 */
#include "built_program.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zorvell {

QString built_program()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../zorvell");
}

bool wait_for(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Tested before the clock, so it runs once even with ms 0.
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::usleep(200);
    }
    return true;
}

} // namespace zorvell

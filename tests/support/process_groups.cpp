/*
 * Finds the live processes of one process group by scanning the numeric folders of /proc and
 * parsing each stat line. A process that ends during the scan fails to open and is skipped.
 */
#include "process_groups.h"

#include <QDir>
#include <QFile>

namespace zorvell {

using namespace Qt::StringLiterals;

QList<qint64> processes_in_group(qint64 pgid)
{
    QList<qint64> found;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(u"/proc/%1/stat"_s.arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        // close + 2 steps over ") ", so "7 (a b) S 1 7" splits into "S", "1", "7": the state is
        // field 0 and the group field 2.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X")
            continue;
        if (fields[2].toLongLong() == pgid)
            found << pid;
    }
    return found;
}

} // namespace zorvell

#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

// One process as /proc/<pid>/stat describes it.
struct ProcessStat {
    qint64 pid = 0;
    qint64 group = 0;
    qint64 session = 0;
    // Its start, in clock ticks since boot.
    quint64 started = 0;
};

// Calls `visit` with every process /proc lists until it returns true;
// false when there is no /proc to read (not Linux, or not mounted).
template <typename Visit>
bool visitProcesses(Visit visit)
{
    const QDir proc(QStringLiteral("/proc"));
    if (!QFile::exists(QStringLiteral("/proc/self/stat")))
        return false;
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp session ... starttime" (the 22nd
        // field): comm may hold anything, spaces and parentheses too.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() <= 19)
            continue;
        if (visit(ProcessStat{pid, fields.at(2).toLongLong(), fields.at(3).toLongLong(), fields.at(19).toULongLong()}))
            break;
    }
    return true;
}

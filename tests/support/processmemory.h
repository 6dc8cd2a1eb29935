#pragma once

// This process's resident memory, for tests that bound what a huge or
// endless answer may cost.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace ProcessMemory {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline qint64 field(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Starts the peak resident size over from the current one.
inline bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace ProcessMemory

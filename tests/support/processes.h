#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <signal.h>

// Gone, or killed and waiting to be reaped by whoever adopted it.
inline bool processGone(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return errno == ESRCH;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

// The number after "pid=" in a command's output.
inline qint64 printedPid(const QString &output)
{
    const qsizetype at = output.indexOf(QLatin1String("pid="));
    return at < 0 ? 0 : output.mid(at + 4).section(QLatin1Char('\n'), 0, 0).trimmed().toLongLong();
}

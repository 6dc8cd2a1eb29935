#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#ifndef Q_OS_WIN
#include <cerrno>
#include <sys/wait.h>
#endif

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

#ifndef Q_OS_WIN
// A child of ours as waitid sees it without reaping it: until it is reaped
// its number, and its group's and session's, cannot be another process's.
enum class ChildState { Running, Ended, NotOurs };

inline ChildState childState(pid_t pid)
{
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
        if (errno != EINTR)
            return ChildState::NotOurs;
    }
}

// Polls every `pollMs` for up to `ms` while `pid` runs; its state then.
inline ChildState waitChildEnded(pid_t pid, int ms, int pollMs)
{
    const QDeadlineTimer deadline(ms);
    for (;;) {
        const ChildState state = childState(pid);
        if (state != ChildState::Running || deadline.hasExpired())
            return state;
        QThread::msleep(pollMs);
    }
}
#endif

/*
 * Turns messages into time-stamped lines and sends them out as a Qt signal on a "log" or an
 * "output" channel. The public calls first ask whether a receiver is connected, and only then
 * format and emit, so an unheard message costs no time lookup. The stamp comes from the system
 * clock plus a UTC offset cached in two atomics that all threads share.
 */
#include "core/app/applog.h"

#include <QDateTime>
#include <QMetaMethod>

#include <atomic>
#include <ctime>

namespace {
// Local time without asking the C library for every line: it re-reads the
// time zone under a process-wide lock. The offset from UTC is looked up
// once per quarter hour of UTC, the finest step at which offsets change.
constexpr qint64 kOffsetPeriodSecs = 900;
std::atomic<qint64> g_offsetPeriod{-1};
std::atomic<int> g_offsetSecs{0};

int localOffsetSecs(qint64 utcSecs)
{
    const qint64 period = utcSecs / kOffsetPeriodSecs;
    if (g_offsetPeriod.load(std::memory_order_acquire) != period) {
        // The offset is stored before the period, whose release store pairs with the acquire load
        // above: a thread that sees the new period also sees its offset.
        g_offsetSecs.store(QDateTime::fromSecsSinceEpoch(utcSecs).offsetFromUtc(), std::memory_order_relaxed);
        g_offsetPeriod.store(period, std::memory_order_release);
    }
    return g_offsetSecs.load(std::memory_order_relaxed);
}

QString timeOfDay()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 utc = qint64(now.tv_sec);
    // With utc 1700000000 and an offset of 3600 this leaves 83600, shown as 23:13:20.
    qint64 secs = (utc + localOffsetSecs(utc)) % 86400;
    // The remainder keeps the sign of the sum: utc 0 at offset -18000 gives -18000, which becomes
    // 68400, or 19:00:00.
    if (secs < 0)
        secs += 86400;
    const int h = int(secs / 3600);
    const int m = int(secs / 60 % 60);
    const int s = int(secs % 60);
    const QChar digits[8] = {QChar(u'0' + h / 10), QChar(u'0' + h % 10), QChar(u':'), QChar(u'0' + m / 10),
                             QChar(u'0' + m % 10), QChar(u':'), QChar(u'0' + s / 10), QChar(u'0' + s % 10)};
    return QString(digits, 8);
}
}

AppLog *AppLog::instance()
{
    static AppLog log;
    return &log;
}

// Built by concatenation, not QString::arg, so a "%1" inside the message stays as it is.
QString AppLog::formatLevelLine(const QString &level, const QString &message)
{
    return QLatin1Char('[') + timeOfDay() + QStringLiteral("] ") + level + QStringLiteral("  ") + message;
}

QString AppLog::formatOutputLine(const QString &text)
{
    return QLatin1Char('[') + timeOfDay() + QStringLiteral("]  ") + text;
}

bool AppLog::isListened() const
{
    return m_listeners.any();
}

void AppLog::connectNotify(const QMetaMethod &signal)
{
    m_listeners.connected(signal, QMetaMethod::fromSignal(&AppLog::lineAppended));
}

void AppLog::disconnectNotify(const QMetaMethod &signal)
{
    // Qt passes an invalid signal here when all signals are disconnected at once.
    m_listeners.disconnected(signal, QMetaMethod::fromSignal(&AppLog::lineAppended));
}

void AppLog::emitLine(const QString &channel, const QString &level, const QString &message)
{
    if (isListened())
        emit lineAppended(channel, formatLevelLine(level, message));
}

void AppLog::info(const QString &message)
{
    emitLine(QStringLiteral("log"), QStringLiteral("INFO"), message);
}

void AppLog::warn(const QString &message)
{
    emitLine(QStringLiteral("log"), QStringLiteral("WARN"), message);
}

void AppLog::error(const QString &message)
{
    // Errors go to both channels, each line stamped on its own, so the two times can differ.
    emitLine(QStringLiteral("log"), QStringLiteral("ERROR"), message);
    emitLine(QStringLiteral("output"), QStringLiteral("ERROR"), message);
}

void AppLog::output(const QString &text)
{
    if (isListened())
        emit lineAppended(QStringLiteral("output"), formatOutputLine(text));
}

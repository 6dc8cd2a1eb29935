#include "core/crash/crashreporter.h"

#include <QHash>
#include <QMutex>

namespace {
constexpr int kMaxContextKey = 36;
constexpr int kMaxContextValue = 180;

QMutex &contextMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, QString> &contextTable()
{
    static QHash<QString, QString> table;
    return table;
}
}

CrashReporter::CrashReporter(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
}

void CrashReporter::installEarlyHandlers()
{
}

void CrashReporter::noteContext(const QString &key, const QString &value)
{
    const QString k = key.trimmed().left(kMaxContextKey);
    if (k.isEmpty())
        return;
    QMutexLocker lock(&contextMutex());
    contextTable().insert(k, value.left(kMaxContextValue));
}

QString CrashReporter::contextValue(const QString &key)
{
    QMutexLocker lock(&contextMutex());
    return contextTable().value(key.trimmed().left(kMaxContextKey));
}

void CrashReporter::start(bool withHangWatchdog)
{
    if (m_started)
        return;
    m_started = true;
    m_watchdog = withHangWatchdog;
}

#include "core/app/applog.h"

#include <QTime>

namespace {
QString timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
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

void AppLog::emitLine(const QString &channel, const QString &level, const QString &message)
{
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
    emitLine(QStringLiteral("log"), QStringLiteral("ERROR"), message);
    emitLine(QStringLiteral("output"), QStringLiteral("ERROR"), message);
}

void AppLog::output(const QString &text)
{
    emit lineAppended(QStringLiteral("output"), formatOutputLine(text));
}

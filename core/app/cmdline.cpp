/*
 * Joins the switches with spaces, then appends the command between quotes without escaping
 * anything inside it.
 */
#include "core/app/cmdline.h"

QString cmdNativeArguments(const QStringList &switches, const QString &command)
{
    QString line = switches.join(QLatin1Char(' '));
    if (!line.isEmpty())
        line += QLatin1Char(' ');
    line += QLatin1Char('"') + command + QLatin1Char('"');
    return line;
}

/*
 * Folds free-form setting strings into fixed lower-case words; trimming and lower-casing come
 * first, so outer blanks and case never matter.
 */
#include "core/agent/modelselection.h"

QString ModelSelection::normalizeEffort(const QString &effort)
{
    const QString value = effort.trimmed().toLower();
    if (value == QLatin1String("low") || value == QLatin1String("medium") || value == QLatin1String("high")
        || value == QLatin1String("xhigh"))
        return value;
    // Alias spellings share one result: " Extra-High " gives "xhigh", while "extra high" with a
    // space falls through to "high".
    if (value == QLatin1String("extra_high") || value == QLatin1String("extra-high"))
        return QStringLiteral("xhigh");
    return QStringLiteral("high");
}

QString ModelSelection::normalizeOptimizeFor(const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("cost") || v == QLatin1String("intelligence"))
        return v;
    return QStringLiteral("balanced");
}

#include "core/account/apireply.h"

#include <QJsonArray>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

template <typename Int>
Int truncateInto(double value)
{
    if (!std::isfinite(value))
        return 0;
    const double truncated = std::trunc(value);
    // The bounds as doubles: the upper one of 64 bits rounds up past the
    // largest value, so it is compared with >=.
    if (truncated >= double(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    if (truncated <= double(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    return Int(truncated);
}

} // namespace

namespace ApiReply {

double toDouble(const QJsonValue &value)
{
    if (value.isDouble())
        return value.toDouble();
    if (!value.isString())
        return 0;
    bool ok = false;
    const double parsed = value.toString().trimmed().toDouble(&ok);
    return ok && std::isfinite(parsed) ? parsed : 0;
}

int toTruncatedInt(const QJsonValue &value)
{
    return truncateInto<int>(toDouble(value));
}

qint64 toTruncatedInt64(const QJsonValue &value)
{
    constexpr qint64 kNotWhole = std::numeric_limits<qint64>::min();
    if (value.isDouble()) {
        const qint64 whole = value.toInteger(kNotWhole);
        if (whole != kNotWhole)
            return whole;
    } else if (value.isString()) {
        bool ok = false;
        const qint64 whole = value.toString().trimmed().toLongLong(&ok, 10);
        if (ok)
            return whole;
    }
    return truncateInto<qint64>(toDouble(value));
}

QStringList toTextList(const QJsonValue &value)
{
    QStringList out;
    const QJsonArray array = value.toArray();
    out.reserve(array.size());
    for (const QJsonValue &element : array)
        out.append(element.isString() ? element.toString() : QString());
    return out;
}

} // namespace ApiReply

#pragma once

#include "core/protocol/protowire.h"

#include <QStringList>

// A one-line picture of a message level, for comparing decoded fields:
// "number:wireType=value" per field, strings quoted, fixed64 after '#'.
inline QString describeFields(const QList<ProtoField> &fields)
{
    QStringList parts;
    for (const ProtoField &f : fields) {
        QString value;
        switch (f.wireType) {
        case 0:
            value = QString::number(f.varint);
            break;
        case 1:
            value = QLatin1Char('#') + QString::number(f.fixed64);
            break;
        case 2:
            value = QLatin1Char('"') + QString::fromUtf8(f.bytes) + QLatin1Char('"');
            break;
        default:
            value = QStringLiteral("-");
            break;
        }
        parts << QStringLiteral("%1:%2=%3").arg(f.number).arg(f.wireType).arg(value);
    }
    return parts.join(QLatin1Char(' '));
}

inline QString describe(const QByteArray &message)
{
    return describeFields(ProtoWire::parseFields(message));
}

// The bytes from a hex text with optional spaces ("0a 03 61").
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

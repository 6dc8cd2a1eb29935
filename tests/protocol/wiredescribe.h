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

// The bytes of the first length-delimited field along a path of numbers
// ({2, 1} is field 1 inside field 2); empty when a step is missing.
inline QByteArray fieldAt(const QByteArray &message, std::initializer_list<int> path)
{
    QByteArray current = message;
    for (const int number : path)
        current = ProtoWire::fieldBytes(ProtoWire::parseFields(current), number);
    return current;
}

// Every field of `number` at the top level of `message`, in wire order.
inline QList<ProtoField> fieldsNumbered(const QByteArray &message, int number)
{
    QList<ProtoField> out;
    for (const ProtoField &f : ProtoWire::parseFields(message)) {
        if (f.number == number)
            out << f;
    }
    return out;
}

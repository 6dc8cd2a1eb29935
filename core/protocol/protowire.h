#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One decoded protobuf field. A fixed32 field (wire type 5) keeps only its
// number and wire type.
struct ProtoField {
    qint32 number = 0;
    qint32 wireType = 0;
    QByteArray bytes;
    quint64 varint = 0;
    quint64 fixed64 = 0;
};

// The protobuf wire format, written and read by hand: each encoder but the
// two primitives returns one whole field; a message is their concatenation.
namespace ProtoWire {

enum WireType : int { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

[[nodiscard]] QByteArray encodeVarint(quint64 v);
[[nodiscard]] QByteArray encodeKey(int field, int wireType);
[[nodiscard]] QByteArray encodeBytes(int field, const QByteArray &data);
[[nodiscard]] QByteArray encodeMessage(int field, const QByteArray &message);
[[nodiscard]] QByteArray encodeString(int field, const QString &s);
// A negative value is written as 0, not as ten bytes of two's complement.
[[nodiscard]] QByteArray encodeInt64(int field, qint64 v);
[[nodiscard]] QByteArray encodeFixed64(int field, quint64 v);
// False is written too.
[[nodiscard]] QByteArray encodeBool(int field, bool b);

// Splits one message level into its fields, in wire order. Never fails: a
// damaged or truncated message yields the fields before the damage. What
// libprotobuf refuses counts as damage: a key or length past 32 bits or
// five bytes, a varint past ten bytes, field number 0.
[[nodiscard]] QList<ProtoField> parseFields(const QByteArray &data);

// The first field of a number wins; one of another wire type counts as
// absent for the typed accessors, but not for hasField.
[[nodiscard]] bool hasField(const QList<ProtoField> &fields, int number);
[[nodiscard]] QByteArray fieldBytes(const QList<ProtoField> &fields, int number);
[[nodiscard]] QString fieldString(const QList<ProtoField> &fields, int number);
[[nodiscard]] qint64 fieldInt(const QList<ProtoField> &fields, int number, qint64 defaultValue);
[[nodiscard]] quint64 fieldFixed64(const QList<ProtoField> &fields, int number, quint64 defaultValue);

} // namespace ProtoWire

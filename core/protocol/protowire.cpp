/*
 * Writes and reads protobuf messages one field at a time. Each field encoder puts the key from
 * keyOf in front of its value, and the caller joins the pieces into a message. In the other
 * direction parseFields cuts one level into ProtoField records, and the accessors search that
 * list. A nested message comes out as plain bytes and needs its own parseFields call.
 */
#include "core/protocol/protowire.h"

#include <limits>

namespace ProtoWire {

namespace {

// Writes a varint into `out` (room for 10 bytes); returns its length.
int putVarint(char *out, quint64 v)
{
    // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
    // The loop runs at least once, so 0 still writes one byte.
    int n = 0;
    do {
        char byte = char(v & 0x7f);
        v >>= 7;
        if (v)
            byte = char(byte | 0x80);
        out[n++] = byte;
    } while (v);
    return n;
}

quint64 keyOf(int field, int wireType)
{
    // Field 2 with wire type 2 gives 18, or 0x12. Working in 32 bits keeps a key within the five
    // bytes that readVarint32 accepts.
    return quint64(quint32(field) << 3 | quint32(wireType & 7));
}

// A key and a varint value, built in one allocation.
QByteArray varintField(int field, quint64 value)
{
    char buf[20];
    int n = putVarint(buf, keyOf(field, Varint));
    n += putVarint(buf + n, value);
    return QByteArray(buf, n);
}

} // namespace

QByteArray encodeVarint(quint64 v)
{
    char buf[10];
    return QByteArray(buf, putVarint(buf, v));
}

QByteArray encodeKey(int field, int wireType)
{
    return encodeVarint(keyOf(field, wireType));
}

QByteArray encodeBytes(int field, const QByteArray &data)
{
    char head[20];
    int n = putVarint(head, keyOf(field, LengthDelimited));
    // The length counts bytes: "abc" in field 2 gives 12 03 61 62 63. Text is converted to UTF-8
    // before it gets here, so "é" counts as two.
    n += putVarint(head + n, quint64(data.size()));
    QByteArray out;
    out.reserve(n + data.size());
    out.append(head, n);
    out.append(data);
    return out;
}

QByteArray encodeMessage(int field, const QByteArray &message)
{
    return encodeBytes(field, message);
}

QByteArray encodeString(int field, const QString &s)
{
    return encodeBytes(field, s.toUtf8());
}

QByteArray encodeInt64(int field, qint64 v)
{
    return varintField(field, v < 0 ? 0 : quint64(v));
}

QByteArray encodeFixed64(int field, quint64 v)
{
    char buf[18];
    int n = putVarint(buf, keyOf(field, Fixed64));
    // Lowest byte first through shifts, so the result does not depend on the host's byte order.
    for (int i = 0; i < 8; ++i)
        buf[n++] = char((v >> (8 * i)) & 0xff);
    return QByteArray(buf, n);
}

QByteArray encodeBool(int field, bool b)
{
    return varintField(field, b ? 1 : 0);
}

namespace {

// Reads a varint of at most 10 bytes; the tenth byte adds only its lowest
// bit. False when it runs past the end or a tenth byte continues.
bool readVarint(const uchar *p, qint32 end, qint32 &pos, quint64 &value)
{
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= end)
            return false;
        const uchar byte = p[pos++];
        // Nine bytes have filled bits 0 to 62, which leaves room for bit 63 alone.
        if (i == 9) {
            if (byte & 0x80)
                return false;
            value |= quint64(byte & 1) << 63;
            return true;
        }
        value |= quint64(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// Keys and lengths are 32-bit on the wire: libprotobuf refuses one written
// in more than five bytes, and so do we, rather than cut it to 32 bits.
bool readVarint32(const uchar *p, qint32 end, qint32 &pos, quint32 &value)
{
    quint64 wide = 0;
    const qint32 start = pos;
    // Five bytes can carry 35 bits, so the length check alone is not enough and the value is
    // checked too. On failure `pos` may already have moved, so the caller must stop reading.
    if (!readVarint(p, end, pos, wide) || pos - start > 5 || wide > std::numeric_limits<quint32>::max())
        return false;
    value = quint32(wide);
    return true;
}

} // namespace

QList<ProtoField> parseFields(const QByteArray &data)
{
    QList<ProtoField> fields;
    // Sizes past 2 GiB are not messages this codec meets; treat them as empty.
    if (data.size() <= 0 || data.size() > std::numeric_limits<qint32>::max())
        return fields;
    const qint32 end = qint32(data.size());
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    qint32 pos = 0;
    while (pos < end) {
        quint32 key = 0;
        // Field number 0 is no field: it marks damage, as in libprotobuf.
        if (!readVarint32(p, end, pos, key) || key >> 3 == 0)
            break;
        ProtoField field;
        field.number = qint32(key >> 3);
        field.wireType = qint32(key & 7);
        bool ok = true;
        switch (field.wireType) {
        case Varint:
            ok = readVarint(p, end, pos, field.varint);
            break;
        case Fixed64:
            // Comparing what is left, rather than `pos + 8` with `end`, cannot overflow near the 2
            // GiB limit.
            if (end - pos < 8) {
                ok = false;
                break;
            }
            for (int i = 0; i < 8; ++i)
                field.fixed64 |= quint64(p[pos + i]) << (8 * i);
            pos += 8;
            break;
        case LengthDelimited: {
            quint32 len = 0;
            // `pos` never passes `end`, so the difference is not negative and the unsigned
            // comparison holds. It also bounds `len`, which makes the cast to qint32 below
            // lossless.
            if (!readVarint32(p, end, pos, len) || len > quint32(end - pos)) {
                ok = false;
                break;
            }
            // Copies the bytes, so the fields may outlive `data`.
            field.bytes = QByteArray(data.constData() + pos, qsizetype(len));
            pos += qint32(len);
            break;
        }
        case Fixed32:
            if (end - pos < 4) {
                ok = false;
                break;
            }
            pos += 4;
            break;
        // The length of a group or an unknown wire type is not known here, so nothing after it
        // could be found.
        default:
            ok = false;
            break;
        }
        // A break inside the switch leaves only the switch; this one ends the loop and drops the
        // half-read field.
        if (!ok)
            break;
        fields.append(std::move(field));
    }
    return fields;
}

bool hasField(const QList<ProtoField> &fields, int number)
{
    for (const ProtoField &f : fields) {
        if (f.number == number)
            return true;
    }
    return false;
}

QByteArray fieldBytes(const QList<ProtoField> &fields, int number)
{
    for (const ProtoField &f : fields) {
        // A field with the right number but another wire type is passed over, and a later one that
        // fits is still found. An empty result may mean an empty field or none; hasField helps
        // tell them apart.
        if (f.number == number && f.wireType == LengthDelimited)
            return f.bytes;
    }
    return {};
}

QString fieldString(const QList<ProtoField> &fields, int number)
{
    return QString::fromUtf8(fieldBytes(fields, number));
}

qint64 fieldInt(const QList<ProtoField> &fields, int number, qint64 defaultValue)
{
    for (const ProtoField &f : fields) {
        // The cast restores the sign: a ten-byte varint with all 64 bits set reads as -1.
        if (f.number == number && f.wireType == Varint)
            return qint64(f.varint);
    }
    return defaultValue;
}

quint64 fieldFixed64(const QList<ProtoField> &fields, int number, quint64 defaultValue)
{
    for (const ProtoField &f : fields) {
        if (f.number == number && f.wireType == Fixed64)
            return f.fixed64;
    }
    return defaultValue;
}

} // namespace ProtoWire

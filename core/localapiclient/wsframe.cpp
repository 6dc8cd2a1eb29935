/*
 * Builds and parses WebSocket frames in byte arrays, keeping no state between calls. Both encoders
 * share one header builder; the client form also adds a random four-byte key and XORs the payload
 * with it. The decoder works on a buffer the caller owns and keeps filling, and takes one frame
 * per call. Fragments are handed over as they are, with their fin flag, so joining them is up to
 * the caller.
 */
#include "core/localapiclient/wsframe.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <limits>

namespace {
QByteArray header(WsFrame::Opcode opcode, qsizetype length, bool fin, bool masked)
{
    QByteArray out;
    // The longest head is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
    out.reserve(14);
    out.append(char((fin ? 0x80 : 0x00) | (quint8(opcode) & 0x0F)));
    const quint8 mask = masked ? 0x80 : 0x00;
    if (length <= 125) {
        out.append(char(mask | quint8(length)));
    } else if (length <= 65535) {
        // A length of 300 is written as the marker 126, then 0x01 and 0x2C, high byte first.
        out.append(char(mask | 126));
        out.append(char((length >> 8) & 0xFF));
        out.append(char(length & 0xFF));
    } else {
        out.append(char(mask | 127));
        const quint64 n = quint64(length);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((n >> shift) & 0xFF));
    }
    return out;
}
}

QByteArray WsFrame::encode(Opcode opcode, const QByteArray &payload, bool fin)
{
    QByteArray out = header(opcode, payload.size(), fin, false);
    out.append(payload);
    return out;
}

QByteArray WsFrame::encodeClient(Opcode opcode, const QByteArray &payload, bool fin)
{
    QByteArray out = header(opcode, payload.size(), fin, true);
    const quint32 key = QRandomGenerator::global()->generate();
    const char keyBytes[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    out.append(keyBytes, 4);
    const qsizetype start = out.size();
    out.append(payload);
    char *data = out.data() + start;
    for (qsizetype i = 0; i < payload.size(); ++i)
        data[i] = char(data[i] ^ keyBytes[i % 4]);
    return out;
}

QByteArray WsFrame::acceptKey(const QByteArray &key)
{
    static const QByteArray kMagic = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    // White space left around a header value would change the hash, hence the trim.
    return QCryptographicHash::hash(key.trimmed() + kMagic, QCryptographicHash::Sha1).toBase64();
}

std::optional<WsFrame::DecodedFrame> WsFrame::tryDecode(QByteArray &buffer)
{
    if (buffer.size() < 2)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const quint8 *>(buffer.constData());
    const bool fin = bytes[0] & 0x80;
    const auto opcode = Opcode(bytes[0] & 0x0F);
    const bool masked = bytes[1] & 0x80;
    quint64 length = bytes[1] & 0x7F;
    qsizetype head = 2;
    if (length == 126) {
        if (buffer.size() < 4)
            return std::nullopt;
        length = (quint64(bytes[2]) << 8) | bytes[3];
        head = 4;
    } else if (length == 127) {
        if (buffer.size() < 10)
            return std::nullopt;
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | bytes[i];
        head = 10;
    }
    // A declared size past the signed 32-bit range never completes; the
    // caller's buffer limit ends such a link.
    const quint64 limit = quint64(std::numeric_limits<qint32>::max());
    // A masked 5-byte payload needs 2 + 4 + 5 = 11 bytes. The sum can wrap for a length near 2^64,
    // so the length is also tested on its own.
    const quint64 total = quint64(head) + (masked ? 4 : 0) + length;
    if (length > limit || total > limit || quint64(buffer.size()) < total)
        return std::nullopt;
    DecodedFrame frame;
    frame.fin = fin;
    frame.opcode = opcode;
    const qsizetype payloadStart = head + (masked ? 4 : 0);
    frame.payload = buffer.mid(payloadStart, qsizetype(length));
    if (masked) {
        const char *key = buffer.constData() + head;
        char *data = frame.payload.data();
        for (qsizetype i = 0; i < frame.payload.size(); ++i)
            data[i] = char(data[i] ^ key[i % 4]);
    }
    // Removed last, because the mask key is read from the buffer itself; a following frame then
    // starts at index 0.
    buffer.remove(0, qsizetype(total));
    return frame;
}

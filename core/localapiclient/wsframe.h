#pragma once

#include <QByteArray>

#include <optional>

// WebSocket framing (RFC 6455): server and client frames, the handshake
// answer key and decoding of one frame from the front of a buffer.
class WsFrame final {
public:
    WsFrame() = delete;

    enum Opcode : quint8 {
        Continuation = 0,
        Text = 1,
        Binary = 2,
        Close = 8,
        Ping = 9,
        Pong = 10,
    };

    struct DecodedFrame {
        Opcode opcode = Text;
        QByteArray payload;
        bool fin = true;
    };

    [[nodiscard]] static QByteArray encode(Opcode opcode, const QByteArray &payload, bool fin = true);
    [[nodiscard]] static QByteArray encodeClient(Opcode opcode, const QByteArray &payload, bool fin = true);
    [[nodiscard]] static QByteArray acceptKey(const QByteArray &key);
    // Takes one whole frame off the front of `buffer`; a partial frame stays.
    [[nodiscard]] static std::optional<DecodedFrame> tryDecode(QByteArray &buffer);
};

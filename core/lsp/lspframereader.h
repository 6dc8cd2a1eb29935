#pragma once

#include <QByteArray>
#include <QJsonObject>

// Cuts "Content-Length:"-framed JSON-RPC messages out of a byte stream.
// Consumed bytes are dropped once per batch and the search for a header
// resumes where the last one stopped, so a stream of many small messages
// or one huge message in small pieces costs time linear in its size.
class LspFrameReader final {
public:
    // No message, header block included, may be longer.
    static constexpr qint64 kMaxMessageBytes = qint64(64) << 20;

    void append(const QByteArray &bytes);
    // The next whole message whose body is a JSON object, skipping frames
    // without a usable length and bodies that are not objects. False when
    // more bytes are needed, or for good once the stream has overflowed.
    [[nodiscard]] bool next(QJsonObject *message);
    // A header announced a body over the limit, or a header block grew past
    // it: the stream cannot be read on.
    [[nodiscard]] bool overflowed() const { return m_overflowed; }
    void clear();
    [[nodiscard]] qsizetype bufferedBytes() const { return m_buffer.size() - m_pos; }
    // The length a header block announces: the last Content-Length line
    // wins, a value that is not a base-10 number counts as 0, -1 when no
    // line matches.
    [[nodiscard]] static qint64 announcedLength(QByteArrayView header);
    // Whether a trimmed header line is a Content-Length line.
    [[nodiscard]] static bool isLengthLine(QByteArrayView line);

private:
    void compact();
    void overflow();

    QByteArray m_buffer;
    // Start of the bytes not yet consumed.
    qsizetype m_pos = 0;
    // No header separator starts before this offset.
    qsizetype m_scanFrom = 0;
    // A header already read whose body is still incomplete: where the body
    // starts and how long it is; -1 when there is none.
    qsizetype m_bodyStart = -1;
    qint64 m_bodyLength = 0;
    bool m_overflowed = false;
};

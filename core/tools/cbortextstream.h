#pragma once

#include <QIODevice>

// Receives one CBOR text string as QCborStreamWriter writes it out of a JSON
// object's own storage: the head gives the length in UTF-8 bytes, then the
// text comes in pieces. A large text is neither widened to UTF-16 nor
// copied on the way. Subclasses take the length and the pieces.
class CborTextStream : public QIODevice {
public:
    CborTextStream();

    // Ready for the next text.
    void restart();
    // Whether one whole text string went through, every piece taken.
    [[nodiscard]] bool complete() const { return !m_failed && m_size >= 0 && m_received == m_size; }

protected:
    // The length, once the head is read; false refuses the text.
    virtual bool begin(qint64 size);
    // One piece of the text; false refuses it.
    virtual bool put(const char *data, qint64 size) = 0;

    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override;

private:
    qint64 fail();

    unsigned char m_head[9] = {};
    int m_headSize = 0;
    qint64 m_size = -1;
    qint64 m_received = 0;
    bool m_failed = false;
};

#pragma once

#include <QByteArray>

// A gzip stream of zeros that never ends: one block of fixed deflate codes,
// a zero and then copies of 258 bytes at distance 1, 13 bits for 258 bytes.
class ZeroBomb final {
public:
    QByteArray head()
    {
        QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
        bits(0, 1); // not the last block
        bits(1, 2); // fixed codes
        code(0x30, 8); // the literal zero
        return out + next(4096);
    }
    // The next `pairs` copies; each unpacks to 258 zeros.
    QByteArray next(int pairs)
    {
        for (int i = 0; i < pairs; ++i) {
            code(0xC5, 8); // length 258
            code(0, 5); // distance 1
        }
        QByteArray out;
        out.swap(m_bytes);
        return out;
    }

private:
    void bit(int b)
    {
        m_byte |= b << m_used;
        if (++m_used == 8) {
            m_bytes.append(char(m_byte));
            m_byte = 0;
            m_used = 0;
        }
    }
    void bits(int value, int count)
    {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1);
    }
    void code(int value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }

    QByteArray m_bytes;
    int m_byte = 0;
    int m_used = 0;
};

// A whole answer of the bomb: `pairs` copies after the head, about 258
// bytes unpacked for every 13 bits sent.
inline QByteArray zeroBombBody(int pairs)
{
    ZeroBomb bomb;
    return bomb.head() + bomb.next(pairs);
}

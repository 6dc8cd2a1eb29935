/*
 * Receives one CBOR text string through QIODevice writes, parsing its head and passing the payload
 * to put without collecting it here. begin learns the declared size before any payload arrives and
 * can refuse it. A failure sticks until restart, which is also needed before another string.
 */
#include "core/tools/cbortextstream.h"

#include <limits>

CborTextStream::CborTextStream()
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

void CborTextStream::restart()
{
    m_headSize = 0;
    m_size = -1;
    m_received = 0;
    m_failed = false;
}

bool CborTextStream::begin(qint64)
{
    return true;
}

qint64 CborTextStream::fail()
{
    m_failed = true;
    return -1;
}

qint64 CborTextStream::writeData(const char *data, qint64 length)
{
    if (m_failed)
        return -1;
    // The head: major type 3 (text), then the length in the low bits or in
    // the 1, 2, 4 or 8 bytes after them.
    qint64 used = 0;
    while (m_size < 0 && used < length) {
        m_head[m_headSize++] = uchar(data[used++]);
        const uchar info = m_head[0] & 0x1f;
        // Values 28 to 30 are reserved and 31 means indefinite length, so neither gives a size to
        // check against.
        if ((m_head[0] >> 5) != 3 || info > 27)
            return fail();
        const int extra = info < 24 ? 0 : 1 << (info - 24);
        if (m_headSize < 1 + extra)
            continue;
        quint64 size = info < 24 ? info : 0;
        // Big-endian: 0x79 0x01 0x00 has info 25, hence two extra bytes and a size of 256.
        for (int i = 1; i <= extra; ++i)
            size = (size << 8) | m_head[i];
        if (size > quint64(std::numeric_limits<qint64>::max()))
            return fail();
        m_size = qint64(size);
        if (!begin(m_size))
            return fail();
    }
    const qint64 bytes = length - used;
    if (bytes > m_size - m_received || (bytes > 0 && !put(data + used, bytes)))
        return fail();
    m_received += bytes;
    return length;
}

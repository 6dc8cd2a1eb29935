/*
 * Cuts arbitrary bytes into chunks, pops frames from the growing buffer with
 * ConnectFraming::tryPop, and traps when the returned count, the buffer, the payload and the error
 * text disagree.
 */
#include "core/protocol/connectframing.h"

#include <cstddef>
#include <cstdint>

// Input: the first byte picks the chunk size in which the rest arrives, as
// bytes arrive on a stream; each arrival is drained with tryPop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Adding 1 keeps the step above zero, or the loop would not advance: byte 0 gives chunks of 1,
    // byte 255 of 256.
    const qsizetype chunk = qsizetype(data[0]) + 1;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QByteArray buffer;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        buffer += stream.mid(at, chunk);
        while (true) {
            const QByteArray before = buffer;
            QByteArray payload;
            bool end = false;
            QString error;
            const qint64 n = ConnectFraming::tryPop(buffer, &payload, &end, &error);
            if (n <= 0) {
                // An incomplete or refused frame must leave the buffer untouched, since the next
                // chunk is appended to it.
                if (buffer != before)
                    __builtin_trap();
                if (n < 0 && error.isEmpty())
                    __builtin_trap();
                if (n < 0)
                    return 0;
                break;
            }
            // A frame is 5 header bytes plus payload: n = 12 leaves 7.
            if (before.size() - buffer.size() != n || n < 5)
                __builtin_trap();
            if (end && !payload.isEmpty())
                __builtin_trap();
            if (!end && payload.size() != n - 5)
                __builtin_trap();
        }
    }
    (void)ConnectFraming::incompleteError(buffer);
    (void)ConnectFraming::headerPreview(buffer);
    (void)ConnectFraming::httpJsonError(buffer);
    return 0;
}

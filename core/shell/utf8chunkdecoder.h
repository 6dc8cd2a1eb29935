#pragma once

#include <QByteArray>
#include <QString>

// Decoder state of one output stream: the start of a UTF-8 character whose
// remaining bytes have not arrived yet.
struct Utf8ChunkState {
    QByteArray pending;
};

// Decodes `chunk` after what `state` kept from the previous chunk, keeping an
// unfinished trailing character for the next one. Complete bytes are decoded
// with ShellProfile::decodeOutput; the split is the terminal decoder's.
[[nodiscard]] QString decodeUtf8Chunk(Utf8ChunkState &state, const QByteArray &chunk);

// What is left at the end of the stream, decoded as it stands.
[[nodiscard]] QString flushUtf8Chunk(Utf8ChunkState &state);

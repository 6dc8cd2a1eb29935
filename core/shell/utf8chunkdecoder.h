#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Decoder state of one output stream: the start of a UTF-8 character whose
// remaining bytes have not arrived yet.
struct Utf8ChunkState {
    QByteArray pending;
    // Bytes of the stream were decoded already.
    bool started = false;
    // The last short ASCII chunk, decoded in place of the one before it: its
    // pages stay with the stream instead of coming fresh for each chunk.
    QString text;
};

// How many leading bytes can be decoded now: all of them unless the last
// character is cut short.
[[nodiscard]] qsizetype completeUtf8Length(QByteArrayView bytes);

// Decodes `chunk` after what `state` kept from the previous chunk, keeping an
// unfinished trailing character for the next one. Complete bytes are decoded
// with ShellProfile::decodeOutput.
[[nodiscard]] QString decodeUtf8Chunk(Utf8ChunkState &state, const QByteArray &chunk);

// What is left at the end of the stream, decoded as it stands.
[[nodiscard]] QString flushUtf8Chunk(Utf8ChunkState &state);

#include "core/shell/utf8chunkdecoder.h"

#include "core/shell/shellprofile.h"

namespace {

// Bytes that a lead byte announces in all, 0 for a byte that leads nothing.
int sequenceLength(quint8 lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Where a character that is still missing bytes begins at the end of
// `bytes`, or bytes.size() when the last character is complete or broken.
qsizetype unfinishedTail(const QByteArray &bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= n; ++back) {
        const quint8 b = quint8(bytes.at(n - back));
        if ((b & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        const int need = sequenceLength(b);
        return need > back ? n - back : n;
    }
    return n;
}

} // namespace

QString decodeUtf8Chunk(Utf8ChunkState &state, const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return {};
    const QByteArray bytes = state.pending + chunk;
    const qsizetype cut = unfinishedTail(bytes);
    state.pending = bytes.mid(cut);
    return ShellProfile::decodeOutput(bytes.left(cut));
}

QString flushUtf8Chunk(Utf8ChunkState &state)
{
    const QByteArray rest = std::exchange(state.pending, QByteArray());
    return ShellProfile::decodeOutput(rest);
}

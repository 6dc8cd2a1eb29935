#include "core/shell/utf8chunkdecoder.h"

#include "core/shell/shellprofile.h"

#include <QByteArrayView>

#include <utility>

namespace {

bool isContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

int sequenceLength(char lead)
{
    const auto b = static_cast<unsigned char>(lead);
    if (b >= 0xC0 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF7)
        return 4;
    return 1;
}

// The most a stream's own buffer holds: a stream that goes quiet after a
// large read keeps no more than this while its command runs.
constexpr qsizetype kReusedChars = 64 * 1024;

} // namespace

qsizetype completeUtf8Length(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    if (size == 0)
        return 0;
    qsizetype start = size - 1;
    int steps = 0;
    while (steps < 4 && start > 0 && isContinuation(bytes[start])) {
        --start;
        ++steps;
    }
    if (start == 0 && size <= 4 && isContinuation(bytes[0]))
        return 0;
    if (size - start >= sequenceLength(bytes[start]))
        return size;
    return start;
}

QString decodeUtf8Chunk(Utf8ChunkState &state, const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return {};
    const QByteArray bytes = state.pending + chunk;
    const qsizetype cut = completeUtf8Length(bytes);
    state.pending = bytes.mid(cut);
    if (cut == 0)
        return {};
    const bool streamStart = !std::exchange(state.started, true);
    const QLatin1StringView complete(bytes.constData(), cut);
    if (cut <= kReusedChars && QtPrivate::isAscii(complete)) {
        // A copy the caller still holds keeps the last chunk as it was.
        state.text.resize(0);
        state.text.append(complete);
        return state.text;
    }
    return ShellProfile::decodeOutput(bytes.left(cut), streamStart);
}

QString flushUtf8Chunk(Utf8ChunkState &state)
{
    const QByteArray rest = std::exchange(state.pending, QByteArray());
    if (rest.isEmpty())
        return {};
    return ShellProfile::decodeOutput(rest, !std::exchange(state.started, true));
}

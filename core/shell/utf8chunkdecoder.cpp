#include "core/shell/utf8chunkdecoder.h"

#include "core/shell/shellprofile.h"
#include "core/terminal/ansitexthelper.h"

QString decodeUtf8Chunk(Utf8ChunkState &state, const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return {};
    const QByteArray bytes = state.pending + chunk;
    const qsizetype cut = AnsiTextHelper::completeUtf8Length(bytes);
    state.pending = bytes.mid(cut);
    return ShellProfile::decodeOutput(bytes.left(cut));
}

QString flushUtf8Chunk(Utf8ChunkState &state)
{
    const QByteArray rest = std::exchange(state.pending, QByteArray());
    return ShellProfile::decodeOutput(rest);
}

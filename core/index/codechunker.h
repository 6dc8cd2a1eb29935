#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One chunk of a source file: a run of whole lines, the unit of the codebase index.
struct CodeChunk {
    QString path;
    int startLine = 1;
    int endLine = 1;
    QString text;
    QString symbol;
    QString kind;
    QString language;
    // The index holds the text as UTF-8 here and `text` empty: half the room
    // for sources, and one copy shared with the chunk's BM25 document.
    QByteArray utf8;

    // The text, from whichever of the two holds it.
    [[nodiscard]] QString fullText() const { return text.isEmpty() ? QString::fromUtf8(utf8) : text; }
};

// UTF-8 in a block of its own size: toUtf8 keeps room for three bytes a character.
[[nodiscard]] inline QByteArray compactUtf8(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.squeeze();
    return bytes;
}

// Cuts a file's text into chunks at declarations found by per-language line
// patterns, or into overlapping windows when none match. Stateless, reentrant.
class CodeChunker final {
public:
    CodeChunker() = delete;

    [[nodiscard]] static QString languageForPath(const QString &path);
    [[nodiscard]] static QList<CodeChunk> chunkFile(const QString &path, const QString &text);
};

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
    // The index holds the text as UTF-8 here and `text` empty: the bytes of
    // the whole file, shared by its chunks and their BM25 documents, and the
    // chunk's lines in them (all of them while `utf8Size` is -1). Half the
    // room of UTF-16 for sources, and overlapping chunks share their lines.
    QByteArray utf8;
    qsizetype utf8From = 0;
    qsizetype utf8Size = -1;

    [[nodiscard]] QByteArrayView utf8View() const
    {
        return utf8Size < 0 ? QByteArrayView(utf8) : QByteArrayView(utf8).sliced(utf8From, utf8Size);
    }
    // The text, from whichever of the two holds it.
    [[nodiscard]] QString fullText() const { return text.isEmpty() ? QString::fromUtf8(utf8View()) : text; }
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

#pragma once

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
};

// Cuts a file's text into chunks at declarations found by per-language line
// patterns, or into overlapping windows when none match. Stateless, reentrant.
class CodeChunker final {
public:
    CodeChunker() = delete;

    [[nodiscard]] static QString languageForPath(const QString &path);
    [[nodiscard]] static QList<CodeChunk> chunkFile(const QString &path, const QString &text);
};

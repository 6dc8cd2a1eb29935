#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// Plain values that carry language-server answers to the editor, the problems
// panel, the agent's language tools and the local API. Every line and column
// is 1-based; a column counts UTF-16 code units, as the servers do.

struct LspDiagnostic {
    QString absolutePath;
    // Left empty by the client; the diagnostics store fills it in.
    QString relativePath;
    QString message;
    QString source;
    // 1 error, 2 warning, 3 information, 4 hint.
    int severity = 1;
    int line = 1;
    int column = 1;
    int endLine = 1;
    // Exclusive.
    int endColumn = 1;
};

struct LspLocation {
    QString absolutePath;
    // As the server sent it.
    QString uri;
    int line = 1;
    int column = 1;
    int endLine = 1;
    int endColumn = 1;
};

struct LspHoverInfo {
    QString contents;
    bool valid = false;
};

struct LspDocumentSymbol {
    QString name;
    QString detail;
    int kind = 0;
    int line = 1;
    int column = 1;
    int endLine = 1;
    int endColumn = 1;
    QList<LspDocumentSymbol> children;
};

struct LspWorkspaceSymbol {
    QString name;
    QString containerName;
    QString absolutePath;
    // Empty when the file lies outside the workspace root or none is open.
    QString relativePath;
    int kind = 0;
    int line = 1;
    int column = 1;
};

struct LspCompletionItem {
    QString label;
    // Without snippet placeholders and tab stops.
    QString insertText;
    QString detail;
    QString documentation;
    // New texts of the item's non-blank additional edits, joined.
    QString additionalEditsText;
    int kind = 0;
};

struct LspCodeAction {
    QString title;
    QString kind;
    // The WorkspaceEdit as sent; applied when hasEdit, else the command runs.
    QJsonObject edit;
    bool hasEdit = false;
    QString command;
    QJsonArray arguments;
    bool hasCommand = false;
};

struct LspSignatureHelp {
    QString label;
    QString documentation;
    QString activeParameterLabel;
    bool valid = false;
};

Q_DECLARE_METATYPE(LspDiagnostic)

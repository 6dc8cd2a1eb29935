#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// One workspace symbol as a language server reported it.
struct IndexSymbol {
    QString name;
    QString containerName;
    // Absolute path.
    QString path;
    // Workspace-relative with forward slashes; empty outside the root.
    QString relativePath;
    int kind = 0;
    // 1-based.
    int line = 1;
    int column = 1;
};

// Where the retrieval engine gets workspace symbols from: the language-server
// manager, or a stand-in. statusChanged tells the engine to ask again.
class WorkspaceSymbolSource : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QList<IndexSymbol> &)>;

    explicit WorkspaceSymbolSource(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    // Calls `callback` once with the symbols matching `query` (empty: all);
    // without a callback nothing happens.
    virtual void requestWorkspaceSymbols(const QString &query, Callback callback) = 0;

signals:
    void statusChanged();
};

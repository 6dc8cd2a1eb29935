#pragma once

#include "core/index/workspacesymbolsource.h"

class LspManager;

// The language-server manager as the retrieval engine's source of workspace
// symbols.
class LspSymbolSource final : public WorkspaceSymbolSource {
    Q_OBJECT
public:
    explicit LspSymbolSource(LspManager *manager, QObject *parent = nullptr);

    void requestWorkspaceSymbols(const QString &query, Callback callback) override;

private:
    LspManager *m_manager;
};

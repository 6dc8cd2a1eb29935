/*
 * Adapts the language-server manager to the workspace symbol source interface, relaying its status
 * signal and converting its results to index symbols.
 */
#include "core/lsp/lspsymbolsource.h"

#include "core/lsp/lspmanager.h"

LspSymbolSource::LspSymbolSource(LspManager *manager, QObject *parent)
    : WorkspaceSymbolSource(parent)
    , m_manager(manager)
{
    if (m_manager)
        connect(m_manager, &LspManager::statusChanged, this, &WorkspaceSymbolSource::statusChanged);
}

void LspSymbolSource::requestWorkspaceSymbols(const QString &query, Callback callback)
{
    if (!callback)
        return;
    // The callback runs before this function returns, with an empty list.
    if (!m_manager) {
        callback({});
        return;
    }
    m_manager->requestWorkspaceSymbols(query, [callback = std::move(callback)](const QList<LspWorkspaceSymbol> &found) {
        QList<IndexSymbol> symbols;
        symbols.reserve(found.size());
        // The values are matched by position, so their order must follow IndexSymbol's members.
        for (const LspWorkspaceSymbol &s : found)
            symbols.append({s.name, s.containerName, s.absolutePath, s.relativePath, s.kind, s.line, s.column});
        callback(symbols);
    });
}

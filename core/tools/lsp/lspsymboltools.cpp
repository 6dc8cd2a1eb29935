/*
 * Lists the symbols of one file or of the whole workspace as JSON with a count. The file tool goes
 * through LspTools::runFileQuery like the position tools and turns the server's symbol tree into
 * nested objects. The workspace tool has no file to check or open, so it asks the manager itself
 * whether any server is ready, waits for the reply with waitForLsp, and falls back to the symbols
 * cached by the retrieval engine. Both sources use the same record type, so one converter serves
 * them.
 */
#include "core/tools/lsp/lspsymboltools.h"

#include "core/index/retrievalengine.h"
#include "core/lsp/lspmanager.h"
#include "core/tools/lsp/lsptoolhelpers.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/workspaceservice.h"

namespace {

// Output shape of both symbol tools; it has to stay in step with symbolsResult, which fills the
// same two keys.
QJsonObject symbolsSchema()
{
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("object")}};
    return ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("symbols"), ToolJsonSchema::arrayProp(item, QString())},
            {QStringLiteral("count"), ToolJsonSchema::integerProp(QString())},
        },
        {QStringLiteral("symbols"), QStringLiteral("count")}, true);
}

// `count` is the number of top-level entries. For a document tree it leaves out nested symbols:
// one class with five methods counts as 1.
ToolResult symbolsResult(const QJsonArray &symbols)
{
    return ToolResult::success(
        QJsonObject{{QStringLiteral("symbols"), symbols}, {QStringLiteral("count"), int(symbols.size())}}, 200);
}

} // namespace

namespace LspTools {

// Recurses through the children, so the JSON nests as deeply as the server's tree. A leaf still
// carries `children`, as an empty array, so readers need not test for the key.
QJsonObject symbolJson(const LspDocumentSymbol &symbol)
{
    QJsonArray children;
    for (const LspDocumentSymbol &child : symbol.children)
        children.append(symbolJson(child));
    return QJsonObject{{QStringLiteral("name"), symbol.name},
                       {QStringLiteral("detail"), symbol.detail},
                       {QStringLiteral("kind"), symbol.kind},
                       {QStringLiteral("line"), symbol.line},
                       {QStringLiteral("column"), symbol.column},
                       {QStringLiteral("end_line"), symbol.endLine},
                       {QStringLiteral("end_column"), symbol.endColumn},
                       {QStringLiteral("children"), children}};
}

// Filters by name only, never by container or path: "lsp" keeps LspManager but not a method `open`
// whose container is LspManager. Input order and duplicates are kept.
QJsonArray workspaceSymbolsJson(const QList<LspWorkspaceSymbol> &symbols, const QString &query)
{
    QJsonArray out;
    for (const LspWorkspaceSymbol &symbol : symbols) {
        if (!query.isEmpty() && !symbol.name.contains(query, Qt::CaseInsensitive))
            continue;
        out.append(QJsonObject{
            {QStringLiteral("name"), symbol.name},
            {QStringLiteral("container"), symbol.containerName},
            {QStringLiteral("kind"), symbol.kind},
            {QStringLiteral("path"), symbol.relativePath.isEmpty() ? symbol.absolutePath : symbol.relativePath},
            {QStringLiteral("line"), symbol.line},
            {QStringLiteral("column"), symbol.column},
        });
    }
    return out;
}

// Copies index entries into the record the server replies use, so that workspaceSymbolsJson can
// take either. No filtering happens here; the caller passes its query to the converter.
QList<LspWorkspaceSymbol> cachedWorkspaceSymbols(WorkspaceService *workspace)
{
    RetrievalEngine *engine = workspace ? workspace->retrievalEngine() : nullptr;
    if (!engine)
        return {};
    QList<LspWorkspaceSymbol> out;
    for (const IndexSymbol &cached : engine->workspaceSymbols()) {
        LspWorkspaceSymbol symbol;
        symbol.name = cached.name;
        symbol.containerName = cached.containerName;
        symbol.absolutePath = cached.path;
        symbol.relativePath = cached.relativePath;
        symbol.kind = cached.kind;
        symbol.line = cached.line;
        symbol.column = cached.column;
        out.append(symbol);
    }
    return out;
}

} // namespace LspTools

ToolDefinition LspDocumentSymbolsTool::definition() const
{
    ToolDefinition d = LspTools::lspToolDefinition(QStringLiteral("lsp.document_symbols"),
                                                   QStringLiteral("Return document symbols from the language server"),
                                                   20000, true);
    d.inputSchema = ToolJsonSchema::objectSchema({{QStringLiteral("path"), ToolJsonSchema::stringProp(QString())}},
                                                 {QStringLiteral("path")}, false);
    d.outputSchema = symbolsSchema();
    return d;
}

// The file checks, the opening and the release of the document all happen in runFileQuery; only
// the request and the conversion of its reply are done here.
ToolResult LspDocumentSymbolsTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    LspManager *manager = LspTools::managerFor(ctx, m_manager);
    return LspTools::runFileQuery(
        manager, m_workspace, args, ctx, [&](const QString &absolutePath, const LspWaitStatePtr &state) {
            manager->requestDocumentSymbolsChecked(absolutePath, [state](const QList<LspDocumentSymbol> &symbols,
                                                                         const QString &error) {
                if (!error.isEmpty()) {
                    LspTools::completeWait(state, LspTools::requestFailed(error));
                    return;
                }
                QJsonArray out;
                for (const LspDocumentSymbol &symbol : symbols)
                    out.append(LspTools::symbolJson(symbol));
                LspTools::completeWait(state, symbolsResult(out));
            });
        });
}

ToolDefinition LspWorkspaceSymbolsTool::definition() const
{
    ToolDefinition d = LspTools::lspToolDefinition(
        QStringLiteral("lsp.workspace_symbols"),
        QStringLiteral("Search workspace-wide symbols from the language server (classes, functions, methods)."), 20000,
        true);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("query"), ToolJsonSchema::stringProp(QStringLiteral("Symbol query; empty lists all"))}}, {},
        false);
    d.outputSchema = symbolsSchema();
    return d;
}

// Tries the servers first and the index cache second. Abort and a missing manager are tested
// before anything else, so without a manager the call fails even if the cache holds matches.
ToolResult LspWorkspaceSymbolsTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult stopped;
    if (toolShouldAbort(ctx, &stopped))
        return stopped;
    if (!LspTools::managerFor(ctx, m_manager))
        return LspTools::managerMissing();
    const QString query = args.value(QStringLiteral("query")).toString();
    LspManager *manager = LspTools::managerFor(ctx, m_manager);
    // Written by the call on the manager's thread and read only after runOnManagerThread returned
    // true, when that call has finished.
    bool anyReady = false;
    if (!LspTools::runOnManagerThread(manager, ctx, [&] { anyReady = manager->hasAnyReadyClient(); })) {
        // A cancelled or timed-out call reports that as its reason; the 503 is left for a queued
        // call that was dropped without running.
        if (toolShouldAbort(ctx, &stopped))
            return stopped;
        return ToolResult::fail(503, QStringLiteral("lsp_unavailable"), QStringLiteral("LSP manager did not answer"));
    }
    // A local copy lets the reply callback capture the pointer by value instead of `this`, since a
    // late reply can run after execute() has returned.
    WorkspaceService *workspace = m_workspace;
    if (anyReady) {
        return LspTools::waitForLsp(ctx, [&](const LspWaitStatePtr &state) {
            manager->requestWorkspaceSymbolsChecked(query, [state, workspace, query](
                                                               const QList<LspWorkspaceSymbol> &found,
                                                               const QString &error) {
                if (!error.isEmpty()) {
                    LspTools::completeWait(state, LspTools::requestFailed(error));
                    return;
                }
                // The server has already applied the query, so its answer is not filtered again. A
                // plain substring test would drop looser matches, for instance LspManager returned
                // for "lspmgr".
                QJsonArray out = LspTools::workspaceSymbolsJson(found, QString());
                // A server that finds nothing does not end the search: the cached symbols are
                // tried with the substring filter. If they give nothing either, the result is a
                // success with a count of 0.
                if (out.isEmpty())
                    out = LspTools::workspaceSymbolsJson(LspTools::cachedWorkspaceSymbols(workspace), query);
                LspTools::completeWait(state, symbolsResult(out));
            });
        });
    }
    // Reached only when no server is ready. Matches from the cache are marked with `source`; with
    // none, the call ends in a 503 instead of an empty list, because no server was asked.
    const QJsonArray cached = LspTools::workspaceSymbolsJson(LspTools::cachedWorkspaceSymbols(workspace), query);
    if (!cached.isEmpty()) {
        ToolResult result = symbolsResult(cached);
        result.data.insert(QStringLiteral("source"), QStringLiteral("index_cache"));
        return result;
    }
    return ToolResult::fail(503, QStringLiteral("lsp_unavailable"), QStringLiteral("No language server is ready"));
}

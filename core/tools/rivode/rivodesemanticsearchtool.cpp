/*
 * Answers a natural-language code query by trying sources in a fixed order until one gives hits.
 * Execute settles the query and folders, then asks the workspace's retrieval engine, or the
 * codebase index when the workspace has no such engine. A call without a codebase index, one from
 * a client root, and an index that yields nothing all end in keywordSearch, a literal grep. Each
 * path packs its hits through the same result builder, whose engine field names the source. The
 * instance changes no members of its own, but a call can start or run an index build.
 */
#include "core/tools/rivode/rivodesemanticsearchtool.h"

#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/search/workspacesearch.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QThread>

namespace {

// Shared by all three sources, so a caller can read one shape whichever answered. The count is
// taken from the chunks themselves and cannot drift from them.
QJsonObject result(const QString &query, const QString &explanation, const QJsonArray &chunks, const QString &engine,
                   int documentsIndexed, bool indexReady)
{
    return QJsonObject{{QStringLiteral("query"), query},
                       {QStringLiteral("explanation"), explanation},
                       {QStringLiteral("chunks"), chunks},
                       {QStringLiteral("count"), chunks.size()},
                       {QStringLiteral("engine"), engine},
                       {QStringLiteral("documents_indexed"), documentsIndexed},
                       {QStringLiteral("index_ready"), indexReady}};
}

QJsonObject chunkOf(const CodebaseHit &hit)
{
    return QJsonObject{{QStringLiteral("path"), hit.path},
                       {QStringLiteral("start_line"), hit.startLine},
                       {QStringLiteral("end_line"), hit.endLine},
                       {QStringLiteral("snippet"), hit.snippet},
                       {QStringLiteral("score"), hit.score},
                       {QStringLiteral("symbol"), hit.symbol},
                       {QStringLiteral("kind"), hit.kind}};
}

} // namespace

RivodeSemanticSearchTool::RivodeSemanticSearchTool(WorkspaceService *workspace, CodebaseIndex *codebaseIndex)
    : m_workspace(workspace)
    , m_codebaseIndex(codebaseIndex)
{
}

ToolDefinition RivodeSemanticSearchTool::definition() const
{
    return baseDef(QStringLiteral("SEMANTIC_SEARCH"), {QStringLiteral("fs.read")}, {QStringLiteral("search")},
                   QStringLiteral("search"), 30000, true);
}

ToolResult RivodeSemanticSearchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    if (!m_workspace)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
    // The value under query wins when it is more than blanks. The other names are tried only after
    // it, so a call that sends just pattern still works.
    QString query = args.value(QStringLiteral("query")).toString().trimmed();
    if (query.isEmpty())
        query = firstGiven(args, {QStringLiteral("pattern"), QStringLiteral("search"), QStringLiteral("search_term"),
                                     QStringLiteral("q")});
    if (query.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("query is required for SemanticSearch (also accepts pattern). Do not "
                                               "confuse with Grep, which requires pattern."));
    // Blank entries are dropped so that they cannot act as a folder filter. The others keep their
    // own spacing, as only the test is trimmed.
    QStringList directories;
    for (const QJsonValue &value : args.value(QStringLiteral("target_directories")).toArray()) {
        const QString directory = value.toString();
        if (!directory.trimmed().isEmpty())
            directories.append(directory);
    }
    const QString explanation = args.value(QStringLiteral("explanation")).toString();

    // The host's indexes hold its own folder; a client's call searches its own.
    if (!m_codebaseIndex || !ctx.clientRoot.isEmpty())
        return keywordSearch(query, directories, explanation, ctx);

    if (RetrievalEngine *engine = m_workspace->retrievalEngine()) {
        // Flushed before the readiness checks and the search, so these act on the engine's state
        // after the flush.
        engine->flush();
        if (!engine->ngramReady() && engine->indexedFileCount() == 0) {
            // With no file indexed there is nothing to search meanwhile, so the build runs within
            // this call. An engine that already holds files is rebuilt through scheduling instead,
            // and the call waits briefly for it.
            engine->rebuild();
        } else if (!engine->ngramReady()) {
            engine->scheduleRebuild();
            // The wait is bounded at 40 polls of 25 ms, about one second. When it runs out the
            // search goes ahead with what the engine has, and index_ready in the result tells the
            // caller so.
            for (int poll = 0; poll < kReadyPolls && !engine->ngramReady(); ++poll) {
                // An abort only ends the waiting here: the null result pointer means no failure is
                // collected, and the code goes on to the search.
                if (toolShouldAbort(ctx, nullptr))
                    break;
                QThread::msleep(kReadyPollMs);
            }
        }
        const QList<CodebaseHit> hits = engine->hybridSearch(query, kIndexHits, directories);
        // An engine without hits hands over to grep directly; the codebase index below is used
        // only when the workspace has no engine.
        if (hits.isEmpty())
            return keywordSearch(query, directories, explanation, ctx);
        QJsonArray chunks;
        for (const CodebaseHit &hit : hits)
            chunks.append(chunkOf(hit));
        return ToolResult::success(result(query, explanation, chunks, QStringLiteral("hybrid_bm25_embed"),
                                          engine->indexedFileCount(), engine->ngramReady()));
    }

    if (!m_codebaseIndex->isReady())
        m_codebaseIndex->rebuild(8000, 262144);
    // A rebuild may still leave the index unready, so readiness is asked again before its answer
    // is relied on.
    if (!m_codebaseIndex->isReady())
        return keywordSearch(query, directories, explanation, ctx);
    const QJsonArray chunks = m_codebaseIndex->searchJson(query, kIndexHits, directories);
    if (chunks.isEmpty())
        return keywordSearch(query, directories, explanation, ctx);
    return ToolResult::success(result(query, explanation, chunks, QStringLiteral("bm25_local_index"),
                                      m_codebaseIndex->documentCount(), true));
}

ToolResult RivodeSemanticSearchTool::keywordSearch(const QString &query, const QStringList &directories,
                                                   const QString &explanation, const ToolExecutionContext &ctx) const
{
    WorkspaceGrepQuery grep;
    grep.query = query;
    // Grep takes one path, so only the first target folder is searched here, while the indexes
    // receive the whole list. Without folders it starts at the workspace root.
    grep.path = directories.isEmpty() ? QStringLiteral(".") : directories.first();
    grep.regex = false;
    grep.case_sensitive = false;
    grep.max_results = kKeywordHits;
    grep.max_file_bytes = 524288;
    // The callback holds its own copy of the context, so it does not depend on the caller's
    // reference.
    const ToolExecutionContext copy = ctx;
    const WorkspaceSearchOutcome outcome =
        WorkspaceSearch(m_workspace).grep(grep, [copy] { return toolShouldAbort(copy, nullptr); });
    if (!outcome.ok)
        return ToolResult::fail(400, outcome.error_code, outcome.error_message);

    QJsonArray chunks;
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        chunks.append(QJsonObject{{QStringLiteral("path"), hit.path},
                                  {QStringLiteral("start_line"), hit.line},
                                  {QStringLiteral("end_line"), hit.line},
                                  {QStringLiteral("snippet"), hit.snippet}});
        if (chunks.size() >= kKeywordHits)
            break;
    }
    // The engine may be null, as keywordSearch also serves workspaces without one; then zero files
    // and not ready are reported.
    const RetrievalEngine *engine = m_workspace->retrievalEngine();
    QJsonObject data = result(query, explanation, chunks, QStringLiteral("grep_fallback"),
                              engine ? engine->indexedFileCount() : 0, engine && engine->ngramReady());
    data.insert(QStringLiteral("note"),
                chunks.isEmpty() ? QStringLiteral("No semantic or keyword hits; try a more specific query or path.")
                                 : QStringLiteral("Returned keyword matches; hybrid index had no ranked hits."));
    return ToolResult::success(data);
}

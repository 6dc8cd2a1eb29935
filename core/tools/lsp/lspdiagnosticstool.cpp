/*
 * Reports the diagnostics the language-server manager holds, for one file or for the whole
 * workspace. execute() checks the call and the manager, resolves the optional path, then copies
 * status, diagnostics and readiness out on the manager's thread. The JSON is built afterwards on
 * the calling thread, from those copies alone.
 */
#include "core/tools/lsp/lspdiagnosticstool.h"

#include "core/lsp/lspmanager.h"
#include "core/tools/lsp/lsptoolhelpers.h"
#include "core/tools/tooljsonschema.h"

#include <QJsonArray>

ToolDefinition LspDiagnosticsTool::definition() const
{
    ToolDefinition d = LspTools::lspToolDefinition(
        QStringLiteral("lsp.diagnostics"),
        QStringLiteral("Return cached language-server diagnostics for the workspace or one file"), 10000, false);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Optional file path"))}}, {}, false);
    // Entries are declared only as objects; their actual fields are set in execute(), so a change
    // there does not show in this schema.
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("object")}};
    d.outputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("diagnostics"), ToolJsonSchema::arrayProp(item, QString())},
            {QStringLiteral("count"), ToolJsonSchema::integerProp(QString())},
            {QStringLiteral("lsp_ready"), ToolJsonSchema::booleanProp(QString())},
            {QStringLiteral("status"), ToolJsonSchema::stringProp(QString())},
        },
        {QStringLiteral("diagnostics"), QStringLiteral("count")}, true);
    return d;
}

ToolResult LspDiagnosticsTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult stopped;
    if (toolShouldAbort(ctx, &stopped))
        return stopped;
    // Comes before the path is looked at, so a missing manager is reported even when the path is
    // bad too.
    if (!LspTools::managerFor(ctx, m_manager))
        return LspTools::managerMissing();
    const QString path = args.value(QStringLiteral("path")).toString();
    QString absolutePath;
    // A missing, non-string or empty path leaves absolutePath empty, and that is what later
    // selects the whole workspace.
    if (!path.isEmpty()) {
        const ResolvedWorkspaceFile file = LspTools::resolveWorkspaceFile(m_workspace, path);
        if (!file.ok)
            return file.error;
        absolutePath = file.resolved.absolutePath;
    }

    // The lambda fills these by reference on the manager's thread. They are read only after
    // runOnManagerThread() has returned true.
    QList<LspDiagnostic> diagnostics;
    bool ready = false;
    QString status;
    LspManager *manager = LspTools::managerFor(ctx, m_manager);
    if (!LspTools::runOnManagerThread(manager, ctx, [&] {
            status = manager->statusText();
            if (absolutePath.isEmpty()) {
                diagnostics = manager->allDiagnostics();
                // Without a path, readiness is judged by wording: any status lacking this exact
                // phrase counts as ready. Rewording it in the manager would change lsp_ready.
                ready = !status.contains(QLatin1String("No language servers found"));
            } else {
                diagnostics = manager->diagnosticsFor(absolutePath);
                // Lets the caller tell an empty list from a ready server apart from one where no
                // client is ready for the file.
                ready = manager->hasReadyClientForPath(absolutePath);
            }
        })) {
        // A false return can also mean that the call was cancelled or ran out of time, so that is
        // asked first and gets its own error instead of the 503.
        if (toolShouldAbort(ctx, &stopped))
            return stopped;
        return ToolResult::fail(503, QStringLiteral("lsp_unavailable"), QStringLiteral("LSP manager did not answer"));
    }

    QJsonArray out;
    // as_const keeps the loop from detaching, and so copying, a list whose data is shared.
    for (const LspDiagnostic &d : std::as_const(diagnostics)) {
        out.append(QJsonObject{
            {QStringLiteral("path"), d.relativePath.isEmpty() ? d.absolutePath : d.relativePath},
            {QStringLiteral("message"), d.message},
            {QStringLiteral("source"), d.source},
            {QStringLiteral("severity"), d.severity},
            {QStringLiteral("line"), d.line},
            {QStringLiteral("column"), d.column},
            {QStringLiteral("end_line"), d.endLine},
            {QStringLiteral("end_column"), d.endColumn},
        });
    }
    // No diagnostics is still a success, with an empty array and a count of 0.
    return ToolResult::success(QJsonObject{{QStringLiteral("diagnostics"), out},
                                           {QStringLiteral("count"), int(out.size())},
                                           {QStringLiteral("lsp_ready"), ready},
                                           {QStringLiteral("status"), status}},
                               200);
}

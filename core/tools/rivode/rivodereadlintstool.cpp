/*
 * Runs the diagnostics tool once per requested path, in the given order, and joins the results
 * into one array with a count. If `paths` is missing, empty or not an array, one call without
 * arguments is made and its answer returned as it is.
 */
#include "core/tools/rivode/rivodereadlintstool.h"

#include "core/tools/rivode/rivodetools.h"

#include <QJsonArray>

ToolDefinition RivodeReadLintsTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("READ_LINTS"));
}

ToolResult RivodeReadLintsTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QJsonArray paths = args.value(QStringLiteral("paths")).toArray();
    if (paths.isEmpty())
        return m_diagnosticsTool.execute(QJsonObject(), ctx);
    QJsonArray diagnostics;
    for (const QJsonValue &path : paths) {
        const ToolResult one = m_diagnosticsTool.execute(QJsonObject{{QStringLiteral("path"), path.toString()}}, ctx);
        // The first failing path ends the call, and what was gathered before it is dropped.
        if (!one.ok)
            return one;
        for (const QJsonValue &diagnostic : one.data.value(QStringLiteral("diagnostics")).toArray())
            diagnostics.append(diagnostic);
    }
    return ToolResult::success(QJsonObject{{QStringLiteral("diagnostics"), diagnostics},
                                           {QStringLiteral("count"), int(diagnostics.size())}},
                               200);
}

#include "core/tools/rivode/rivodeglobtool.h"

#include "core/tools/rivode/rivodetools.h"

ToolDefinition RivodeGlobTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("GLOB"));
}

ToolResult RivodeGlobTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    QString pattern = args.value(QStringLiteral("glob_pattern")).toString();
    if (pattern.isEmpty())
        pattern = args.value(QStringLiteral("pattern")).toString();
    if (!pattern.startsWith(QLatin1String("**/")) && !pattern.startsWith(QLatin1Char('/')))
        pattern.prepend(QStringLiteral("**/"));
    QJsonObject forwarded = args;
    forwarded.insert(QStringLiteral("pattern"), pattern);
    if (args.contains(QStringLiteral("target_directory")))
        forwarded.insert(QStringLiteral("path"), args.value(QStringLiteral("target_directory")));
    return m_globTool.execute(forwarded, ctx);
}

#include "core/tools/rivode/rivodecreateplantool.h"

#include "core/app/filebackendpaths.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

namespace {

// The plan text trimmed, with LF line ends only.
QString planText(const QString &plan)
{
    QString text = plan.trimmed();
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString planDocument(QString text, const QString &name, const QString &overview, const QJsonValue &todos)
{
    if (!text.startsWith(QLatin1Char('#')))
        text.prepend(QStringLiteral("# %1\n\n").arg(name.isEmpty() ? QStringLiteral("plan") : name));
    const qsizetype firstBreak = text.indexOf(QLatin1Char('\n'));
    if (!overview.isEmpty() && !text.contains(overview) && firstBreak >= 0)
        text.insert(firstBreak + 1, QStringLiteral("\n%1\n").arg(overview));
    const QJsonArray items = todos.toArray();
    if (todos.isArray() && !items.isEmpty() && !text.contains(QLatin1String("## Todos"))) {
        text += QStringLiteral("\n\n## Todos\n\n");
        for (const QJsonValue &item : items) {
            const QJsonObject todo = item.toObject();
            const QJsonValue content = todo.value(QStringLiteral("content"));
            const QString label = content.isString() ? content.toString()
                                                     : todo.value(QStringLiteral("text")).toString();
            const bool done = todo.value(QStringLiteral("status")).toString(QStringLiteral("pending"))
                == QLatin1String("completed");
            text += QStringLiteral("- [%1] %2\n").arg(done ? QStringLiteral("x") : QStringLiteral(" "), label);
        }
    }
    return text;
}

// The name as the file carries it: only letters, digits, '.', '_' and '-',
// so it can never lead out of the plan folder, and short enough for a file
// name whatever heading it was taken from.
QString planName(const QString &name, const QString &text)
{
    QString out = name;
    if (out.isEmpty() && text.startsWith(QLatin1Char('#'))) {
        const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
        qsizetype hashes = 0;
        while (hashes < firstLine.size() && firstLine.at(hashes) == QLatin1Char('#'))
            ++hashes;
        out = firstLine.mid(hashes).trimmed();
    }
    if (out.isEmpty())
        out = QStringLiteral("plan");
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    out.replace(unsafe, QStringLiteral("-"));
    out.truncate(RivodeCreatePlanTool::kMaxNameLength);
    return out.isEmpty() ? QStringLiteral("plan") : out;
}

} // namespace

RivodeCreatePlanTool::RivodeCreatePlanTool(WorkspaceService *workspace)
    : m_workspace(workspace)
{
}

ToolDefinition RivodeCreatePlanTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("CREATE_PLAN_V2"), {QStringLiteral("fs.write")}, {QStringLiteral("fs")},
                                 QStringLiteral("agent"), 10000, false);
    // A markdown file of its own under .vorlex/plans: plan mode lets it
    // through, ask mode does not.
    def.effects = ToolEffect::WritesFiles;
    return def;
}

ToolResult RivodeCreatePlanTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString root = m_workspace ? m_workspace->root() : QString();
    // Without an open workspace the relative plan path would land wherever
    // the process runs.
    if (root.isEmpty())
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
    const QString plan = args.value(QStringLiteral("plan")).toString();
    if (plan.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("plan is required"));

    const QString nameArg = args.value(QStringLiteral("name")).toString().trimmed();
    const QString overview = args.value(QStringLiteral("overview")).toString().trimmed();
    const QJsonValue todos = args.value(QStringLiteral("todos"));
    const QString text = planText(plan);
    const QByteArray bytes = planDocument(text, nameArg, overview, todos).toUtf8();
    const QString name = planName(nameArg, text);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));

    const QString conversation = conversationIdOf(args, ctx);
    if (!conversation.isEmpty())
        AgentModeStore::instance()->setWorkspaceRoot(root);
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("No file backend"));

    const QString folder = QStringLiteral(".vorlex/plans");
    (void)backend->mkdir(fileBackendJoin(root, folder), true);
    // Each call makes a new file: a plan written in the same second under the
    // same name (or a file planted there) is never written over.
    QString relative;
    FileIoResult written;
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const QString suffix = attempt == 1 ? QString() : QStringLiteral("-%1").arg(attempt);
        relative = QStringLiteral("%1/%2-%3%4.md").arg(folder, name, stamp, suffix);
        written = backend->write(fileBackendJoin(root, relative), bytes, IFileBackend::WriteMode::ExclusiveNew);
        if (written.ok || written.code != QLatin1String("already_exists"))
            break;
    }
    if (!written.ok)
        return ToolResult::fail(500, written.code, written.message);

    if (!conversation.isEmpty()) {
        AgentModeStore *modes = AgentModeStore::instance();
        modes->setLatestPlanPath(conversation, relative);
        if (modes->mode(conversation) == QLatin1String("agent"))
            modes->setMode(conversation, QStringLiteral("plan"));
        if (todos.toArray().size() >= 2)
            (void)TodoStore::instance()->write(conversation, todos.toArray(), false);
    }
    return ToolResult::success(QJsonObject{{QStringLiteral("path"), relative},
                                           {QStringLiteral("name"), name},
                                           {QStringLiteral("bytes"), bytes.size()},
                                           {QStringLiteral("uri"), QStringLiteral("vorlex-plan://%1").arg(relative)},
                                           {QStringLiteral("awaiting_user_confirmation"), true}});
}

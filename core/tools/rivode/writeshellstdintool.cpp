/*
 * Passes text from a tool call on to the standard input of a shell session. The definition marks
 * the tool as running commands, and execute checks the service pointer and the session id before
 * it hands the bytes to the service, whose refusal becomes a failed result.
 */
#include "core/tools/rivode/writeshellstdintool.h"

#include "core/shell/shellsessionservice.h"
#include "core/tools/rivode/rivodeparitytools.h"

WriteShellStdinTool::WriteShellStdinTool(ShellSessionService *shellSessions)
    : m_shellSessions(shellSessions)
{
}

ToolDefinition WriteShellStdinTool::definition() const
{
    ToolDefinition def = simpleDef(QStringLiteral("WriteShellStdin"),
                                   QStringLiteral("Write bytes to a background shell session stdin."),
                                   QStringLiteral("shell"), {QStringLiteral("terminal.execute")}, {}, 10000, false);
    // What it writes is read by a running command: it runs commands as much as Shell does.
    def.effects = ToolEffect::RunsCommands;
    return def;
}

ToolResult WriteShellStdinTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // Without a service the call fails with 500, whatever its arguments are.
    if (!m_shellSessions)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Shell session service missing"));
    const QString shellId = args.value(QStringLiteral("shell_id")).toString().trimmed();
    if (shellId.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("shell_id is required"));
    // Unlike the id, the text is not trimmed, since a trailing newline may be what submits the
    // line. An absent, non-string or empty "chars" falls back to "input".
    QString text = args.value(QStringLiteral("chars")).toString();
    if (text.isEmpty())
        text = args.value(QStringLiteral("input")).toString();
    const QByteArray bytes = text.toUtf8();
    QString error;
    if (!m_shellSessions->writeStdin(shellId, ctx.conversationId, ctx.taskId, bytes, &error))
        return ToolResult::fail(400, QStringLiteral("write_failed"),
                                error.isEmpty() ? QStringLiteral("Failed to write stdin") : error);
    // The size counts UTF-8 bytes, not characters: "é" reports 2.
    return ToolResult::success({{QStringLiteral("shell_id"), shellId}, {QStringLiteral("bytes_written"), bytes.size()}});
}

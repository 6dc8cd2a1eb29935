#include "core/tools/rivode/rivodeswitchmodetool.h"

#include "core/app/ownerfolder.h"
#include "core/chat/agentmodestore.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodetools.h"

#include <QFileInfo>

namespace {

const QString kPermission = QStringLiteral("agent.switch_mode");

} // namespace

RivodeSwitchModeTool::RivodeSwitchModeTool(PermissionEngine *permissions)
    : m_permissions(permissions)
{
}

ToolDefinition RivodeSwitchModeTool::definition() const
{
    return baseDef(QStringLiteral("SWITCH_MODE"), {}, {}, QStringLiteral("agent"), 5000, false);
}

ToolResult RivodeSwitchModeTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString target = args.value(QStringLiteral("target_mode_id")).toString().trimmed();
    if (target.compare(QLatin1String("background"), Qt::CaseInsensitive) == 0
        || target.compare(QLatin1String("cloud"), Qt::CaseInsensitive) == 0)
        return ToolResult::fail(
            400, QStringLiteral("invalid_mode"),
            QStringLiteral("Cloud/background mode is not available. Use agent, plan, debug, chat, or multitask."));
    if (!AgentModeStore::isAllowedModeId(target))
        return ToolResult::fail(400, QStringLiteral("invalid_mode"),
                                QStringLiteral("Unsupported target_mode_id. Allowed: agent, plan, debug, chat, multitask."));

    // The hidden argument alone names the conversation, never the context.
    const QString conversation = conversationIdOf(args, ToolExecutionContext());
    const QString mode = AgentModeStore::normalizeModeId(target);
    const QString explanation = args.value(QStringLiteral("explanation")).toString();

    const AppSettings *settings = PrefRuntime::settings();
    if (settings && !settings->boolPref(QStringLiteral("auto_approve_mode_transitions"))) {
        // A grant made for this conversation or this run counts as well as a session one.
        const bool granted = m_permissions
            && m_permissions->check(kPermission, PermissionScope{conversation, ctx.taskId}).allowed;
        if (!granted) {
            ToolResult ask = ToolResult::fail(403, QStringLiteral("permission_requires_ask"),
                                              QStringLiteral("Mode switch requires approval"));
            ask.data = QJsonObject{{QStringLiteral("permission"), kPermission},
                                   {QStringLiteral("target_mode_id"), mode},
                                   {QStringLiteral("explanation"), explanation}};
            return ask;
        }
    }

    AgentModeStore *store = AgentModeStore::instance();
    store->setMode(conversation, mode);
    QJsonObject data{{QStringLiteral("target_mode_id"), mode},
                     {QStringLiteral("explanation"), explanation},
                     {QStringLiteral("switched"), true},
                     {QStringLiteral("system_reminder"), AgentModeStore::modeSwitchReminder(mode)}};
    if (mode == QLatin1String("debug")) {
        const QString logPath = store->debugLogPath(conversation);
        data.insert(QStringLiteral("debug_log_path"), logPath);
        // Without a workspace root the path is relative: never make it under
        // whatever folder the process runs in. The log holds the program's
        // runtime output, so its folder is owner-only and must stay inside
        // the workspace (a repository may ship .vorlex/debug as a link).
        if (QFileInfo(logPath).isAbsolute())
            (void)makeOwnerOnlyFolder(QFileInfo(logPath).absolutePath(), store->workspaceRoot());
        data.insert(QStringLiteral("system_reminder"), store->systemReminder(conversation));
    }
    return ToolResult::success(data);
}

#include "core/agent/agentengine.h"
#include "core/app/filebackendpaths.h"
#include "core/context/modetoolcatalog.h"
#include "core/tools/rivode/rivodedynamictools.h"
#include "core/tools/toolarguments.h"
#include "core/tools/tooldefinition.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QJsonArray>

namespace {

bool isMarkdownPath(const QString &path)
{
    return path.endsWith(QLatin1String(".md"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String(".mdc"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String(".markdown"), Qt::CaseInsensitive);
}

QStringList planEditPaths(const QJsonObject &arguments)
{
    QStringList paths;
    for (const char *key : {"path", "target_notebook"}) {
        const QString p = arguments.value(QString::fromLatin1(key)).toString();
        if (!p.isEmpty())
            paths.append(p);
    }
    // A list of paths (git.stage) counts whole: one markdown name beside it
    // must not stand for the rest.
    for (const QJsonValue &path : arguments.value(QStringLiteral("paths")).toArray()) {
        const QString p = path.toString();
        if (!p.isEmpty())
            paths.append(p);
    }
    for (const QJsonValue &patch : arguments.value(QStringLiteral("patches")).toArray()) {
        const QString p = patch.toObject().value(QStringLiteral("path")).toString();
        if (!p.isEmpty())
            paths.append(p);
    }
    // The patch header lines name every file a patch touches, so they also
    // cover what a single-path extraction from the patch would give.
    paths += AgentEngine::patchHeaderPaths(arguments);
    return paths;
}

// Every path a file operation names, its destination too.
QStringList writtenPaths(const QJsonObject &arguments)
{
    QStringList paths = planEditPaths(arguments);
    for (const char *key : {"to", "dest", "destination", "new_path", "target"}) {
        const QString p = arguments.value(QString::fromLatin1(key)).toString();
        if (!p.isEmpty())
            paths.append(p);
    }
    return paths;
}

// Where an edit of `path` lands. resolvePath follows every link on the way,
// folder links included; parts that do not exist yet are created as written
// below the nearest folder that does. Empty when that folder holds a link of
// the next name that leads nowhere. The path as given when the workspace
// cannot place it at all: the tool's own gate refuses such an edit.
QString landingPath(const WorkspaceService &workspace, const QString &path)
{
    // The gate runs on the tool thread before the call: held, the backend
    // outlives a remote closing meanwhile.
    const std::shared_ptr<IFileBackend> backend = workspace.sharedFileBackend();
    if (!backend)
        return path;
    QString text = QDir::cleanPath(path.trimmed());
    QStringList created;
    for (;;) {
        const PathResolveResult resolved = workspace.resolvePath(text, PathAccess::Write);
        if (resolved.ok && backend->stat(resolved.absolutePath).exists) {
            if (created.isEmpty())
                return resolved.absolutePath;
            if (backend->stat(fileBackendJoin(resolved.absolutePath, created.first())).isSymlink)
                return {};
            return fileBackendJoin(resolved.absolutePath, created.join(QLatin1Char('/')));
        }
        if (!resolved.ok && resolved.code != QLatin1String("path_not_found"))
            return path;
        const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
        if (text == QLatin1String(".") || text == QLatin1String("/") || slash == text.size() - 1)
            return path;
        created.prepend(text.mid(slash + 1));
        text = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : text.left(slash);
    }
}

// With a workspace, a markdown name must also lead to a markdown file: a
// link named notes.md may stand for a source file.
bool onlyMarkdown(const QStringList &paths, const WorkspaceService *workspace)
{
    for (const QString &path : paths) {
        if (!isMarkdownPath(path) || (workspace && !isMarkdownPath(landingPath(*workspace, path))))
            return false;
    }
    return true;
}

const QString kAskBlocked = QStringLiteral("Ask mode blocks mutating tools. Call SwitchMode with target_mode_id=agent first.");
const QString kPlanHardBlocked =
    QStringLiteral("Plan mode blocks Shell/Task. Stay in markdown planning or SwitchMode to agent.");
const QString kPlanMarkdownOnly =
    QStringLiteral("Plan mode may only edit markdown files. Switch to agent mode to edit code.");

bool blockWith(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return true;
}

} // namespace


QStringList AgentEngine::modeAllowedTools(const QString &mode)
{
    return RivodeToolCatalog::hotToolsForMode(mode);
}

QStringList AgentEngine::advertisedToolsForMode(const QString &mode)
{
    return RivodeToolCatalog::hotToolsForMode(mode);
}

bool AgentEngine::toolBlockedByMode(const QString &mode, const QString &toolName, const QJsonObject &rawArguments,
                                    QString *reason, const std::function<ToolEffects(const QString &)> &effectsOf,
                                    const WorkspaceService *workspace,
                                    const std::function<QString(const QString &)> &targetOf)
{
    // Judge what the tool will actually receive: aliases renamed and wrappers
    // unwrapped, so a path hidden under another key cannot slip past.
    QString ambiguity;
    const QJsonObject arguments = normalizeToolArguments(toolName, rawArguments, &ambiguity);
    // No tool runs such a call either (the registry refuses it); a mode that
    // restricts tools need not guess which reading would have run.
    if (!ambiguity.isEmpty()) {
        const bool restricted = mode == QLatin1String("ask") || mode == QLatin1String("chat")
            || mode == QLatin1String("plan");
        return restricted && blockWith(reason, ambiguity);
    }
    const auto realName = [&targetOf](const QString &name) {
        const QString real = targetOf ? targetOf(name) : QString();
        return real.isEmpty() ? name : real;
    };
    const auto isDynamicCall = [](const QString &name) {
        return toolNamesEquivalent(name, QStringLiteral("CallDynamicTool")) || toolNamesEquivalent(name, QStringLiteral("Mcp"));
    };

    // A dynamic call is judged as the tool it runs.
    if (isDynamicCall(toolName) || isDynamicCall(realName(toolName))) {
        const RivodeDynamic::CallTarget target = RivodeDynamic::callTarget(arguments);
        if (target.toolName.isEmpty())
            return false;
        if (!target.ns.isEmpty() && target.ns != QLatin1String(RivodeDynamic::kRivodeNamespace)) {
            // Browser and MCP tools reach the network, which no mode refuses.
            return false;
        }
        // A dynamic call inside it (which the tool refuses) is judged the
        // same way, one level down: each level's arguments are smaller.
        return toolBlockedByMode(mode, realName(target.toolName), target.arguments, reason, effectsOf, workspace,
                                 targetOf);
    }

    static const QStringList kMutating{QStringLiteral("Write"),        QStringLiteral("StrReplace"),
                                       QStringLiteral("ApplyPatch"),   QStringLiteral("ApplyAgentDiff"),
                                       QStringLiteral("Delete"),       QStringLiteral("EditNotebook"),
                                       QStringLiteral("Shell"),        QStringLiteral("Task")};
    static const QStringList kHardBlock{QStringLiteral("Shell"), QStringLiteral("Task"), QStringLiteral("EditNotebook")};
    static const QStringList kEdit{QStringLiteral("Write"), QStringLiteral("StrReplace"), QStringLiteral("ApplyPatch"),
                                   QStringLiteral("ApplyAgentDiff"), QStringLiteral("Delete")};

    const bool askMode = mode == QLatin1String("ask") || mode == QLatin1String("chat");
    const bool planMode = mode == QLatin1String("plan");
    if (askMode && toolNameInList(kMutating, toolName))
        return blockWith(reason, kAskBlocked);
    if (planMode) {
        if (toolNameInList(kHardBlock, toolName))
            return blockWith(reason, kPlanHardBlocked);
        if (toolNameInList(kEdit, toolName) && !onlyMarkdown(planEditPaths(arguments), workspace))
            return blockWith(reason, kPlanMarkdownOnly);
    }

    // Any other tool by what its definition declares.
    const ToolEffects effects = effectsOf ? effectsOf(toolName) : ToolEffects();
    const bool writes = effects.testFlag(ToolEffect::WritesFiles);
    if (askMode && (writes || effects.testFlag(ToolEffect::RunsCommands)))
        return blockWith(reason, kAskBlocked);
    if (planMode) {
        if (effects.testFlag(ToolEffect::RunsCommands))
            return blockWith(reason, kPlanHardBlocked);
        // A writer whose paths cannot be read here is not let through. The
        // plan tool names no path: it writes one new markdown file of its own
        // under the plan folder, whatever it is called. Adopt writes the files
        // of a checkpoint, so a path among its arguments says nothing.
        QStringList paths;
        if (toolNamesEquivalent(toolName, QStringLiteral("CreatePlan")))
            paths.append(QStringLiteral(".vorlex/plans/plan.md"));
        else if (!toolNamesEquivalent(toolName, QStringLiteral("Adopt")))
            paths = writtenPaths(arguments);
        if (writes && (paths.isEmpty() || !onlyMarkdown(paths, workspace)))
            return blockWith(reason, kPlanMarkdownOnly);
    }
    return false;
}

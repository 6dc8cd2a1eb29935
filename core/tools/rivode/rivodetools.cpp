#include "core/tools/rivode/rivodetools.h"

#include "core/browser/browserautomation.h"
#include "core/tools/rivode/rivodeaskquestiontool.h"
#include "core/tools/rivode/rivodeawaittool.h"
#include "core/tools/rivode/rivodecreateplantool.h"
#include "core/tools/rivode/rivodedynamictools.h"
#include "core/tools/rivode/rivodeedittools.h"
#include "core/tools/rivode/rivodeglobtool.h"
#include "core/tools/rivode/rivodegreptool.h"
#include "core/tools/rivode/rivodelstool.h"
#include "core/tools/rivode/rivodereadlintstool.h"
#include "core/tools/rivode/rivodereadtool.h"
#include "core/tools/rivode/rivodesemanticsearchtool.h"
#include "core/tools/rivode/rivodeshelltool.h"
#include "core/tools/rivode/rivodeswitchmodetool.h"
#include "core/tools/rivode/rivodetasktool.h"
#include "core/tools/rivode/rivodetodotools.h"
#include "core/tools/rivode/rivodetooldata.h"
#include "core/tools/rivode/rivodewebtools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>

#include <memory>

namespace {

const QString kResultForModel = QStringLiteral("result_for_model");

// A scalar as text: numbers in their shortest decimal form (3.0 gives 3).
QString scalarText(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (value.isString())
        return value.toString();
    return QString();
}

} // namespace

void registerRivodeTools(ToolRegistry *registry, const RivodeToolDeps &deps)
{
    if (!registry)
        return;
    BrowserAutomation *browser = BrowserAutomation::instance();
    browser->setEventBus(deps.eventBus);
    if (deps.workspaceService) {
        browser->setWorkspaceRoot(deps.workspaceService->root());
        browser->setWorkspaceService(deps.workspaceService);
    }

    // Tools 1 to 20 register here, one after the other, in this order: Read,
    // Write, StrReplace, ApplyPatch, Delete, Glob, Ls, Grep, ReadLints, Shell,
    // Await, TodoWrite, SwitchMode, AskQuestion, Task, WebSearch, WebFetch,
    // SemanticSearch, EditNotebook, CreatePlan.
    registry->registerTool(std::make_unique<RivodeReadTool>(deps.workspaceService, deps.pendingWrites));
    registry->registerTool(std::make_unique<RivodeWriteTool>(deps.workspaceService, deps.eventBus, deps.pendingWrites));
    registry->registerTool(
        std::make_unique<RivodeStrReplaceTool>(deps.workspaceService, deps.eventBus, deps.pendingWrites));
    registry->registerTool(
        std::make_unique<RivodeApplyPatchTool>(deps.workspaceService, deps.eventBus, deps.pendingWrites));
    registry->registerTool(std::make_unique<RivodeDeleteTool>(deps.workspaceService, deps.fileOperations));
    registry->registerTool(std::make_unique<RivodeGlobTool>(deps.workspaceService, deps.pendingWrites));
    registry->registerTool(std::make_unique<RivodeLsTool>(deps.workspaceService));
    registry->registerTool(std::make_unique<RivodeGrepTool>(deps.workspaceService));
    registry->registerTool(std::make_unique<RivodeReadLintsTool>(deps.lspManager, deps.workspaceService));
    registry->registerTool(std::make_unique<RivodeShellTool>(deps.shellSessions, deps.workspaceService, deps.settings,
                                                             deps.eventBus));
    registry->registerTool(std::make_unique<RivodeAwaitTool>(deps.shellSessions, deps.taskManager, deps.eventBus));
    registry->registerTool(std::make_unique<RivodeTodoWriteTool>());
    registry->registerTool(std::make_unique<RivodeSwitchModeTool>(deps.permissionEngine));
    registry->registerTool(std::make_unique<RivodeAskQuestionTool>());
    registry->registerTool(std::make_unique<RivodeTaskTool>(deps.taskManager, deps.workspaceService,
                                                            deps.agentSessions, deps.gitService));
    registry->registerTool(std::make_unique<RivodeWebSearchTool>(deps.settings));
    registry->registerTool(std::make_unique<RivodeWebFetchTool>());
    registry->registerTool(std::make_unique<RivodeSemanticSearchTool>(deps.workspaceService, deps.codebaseIndex));
    registry->registerTool(
        std::make_unique<RivodeEditNotebookTool>(deps.workspaceService, deps.eventBus, deps.pendingWrites));
    registry->registerTool(std::make_unique<RivodeCreatePlanTool>(deps.workspaceService));

    registerRivodeParityTools(registry, deps);

    registry->registerTool(std::make_unique<DovivuVorEveVizerOded>(deps.mcpManager, registry));
    registry->registerTool(std::make_unique<RuvaviVedEdez>(deps.mcpManager, registry));

    registry->registerAlias(QStringLiteral("GetDynamicTools"),
                            RivodeToolData::modelName(QStringLiteral("GET_MCP_TOOLS")));
}

ToolDefinition baseDef(const QString &key, const QStringList &requiredPermissions,
                       const QStringList &requiredWorkspaceCapabilities, const QString &category,
                       int defaultTimeoutMs, bool supportsCancellation)
{
    ToolDefinition def;
    def.name = RivodeToolData::modelName(key);
    def.description = RivodeToolData::description(key);
    def.version = 1;
    def.category = category;
    def.requiredPermissions = requiredPermissions;
    def.requiredWorkspaceCapabilities = requiredWorkspaceCapabilities;
    def.inputSchema = RivodeToolData::inputSchema(key);
    def.defaultTimeoutMs = defaultTimeoutMs;
    def.supportsCancellation = supportsCancellation;
    return def;
}

ToolDefinition rivodeFileToolDefinition(const QString &key)
{
    struct Row {
        const char *key;
        const char *category;
        const char *permission;
        const char *capability;
        const char *workspaceCapability;
        bool writesFiles;
    };
    static const Row rows[] = {
        {"READ", "file", "fs.read", nullptr, "fs", false},
        {"WRITE", "file", "fs.write", nullptr, "fs", true},
        {"STR_REPLACE", "file", "fs.write", nullptr, "fs", true},
        {"APPLY_PATCH", "file", "fs.write", "write", "fs", true},
        {"DELETE", "file", "fs.delete", nullptr, "fs", true},
        {"GLOB", "search", "fs.read", nullptr, "fs", false},
        {"LS", "search", "fs.read", nullptr, "fs", false},
        {"GREP", "search", "fs.read", nullptr, "search", false},
        {"READ_LINTS", "lsp", "fs.read", nullptr, "lsp", false},
        {"EDIT_NOTEBOOK", "file", "fs.write", nullptr, "fs", true},
    };
    for (const Row &row : rows) {
        if (key != QLatin1String(row.key))
            continue;
        ToolDefinition def = baseDef(key, {QString::fromLatin1(row.permission)},
                                     {QString::fromLatin1(row.workspaceCapability)},
                                     QString::fromLatin1(row.category), 30000, true);
        if (row.capability)
            def.capabilities.append(QString::fromLatin1(row.capability));
        if (row.writesFiles)
            def.effects = ToolEffect::WritesFiles;
        return def;
    }
    return ToolDefinition();
}

QString rivodePathArg(const QJsonObject &args)
{
    static const QStringList keys{QStringLiteral("path"), QStringLiteral("file_path"), QStringLiteral("target_file"),
                                  QStringLiteral("target_directory")};
    return firstName(args, keys);
}

QString firstName(const QJsonObject &args, const QStringList &keys)
{
    // A name is taken as written: blanks at its ends are part of it.
    for (const QString &key : keys) {
        const QString value = args.value(key).toString();
        if (!value.trimmed().isEmpty())
            return value;
    }
    return QString();
}

QString firstGiven(const QJsonObject &args, const QStringList &keys)
{
    // Taken as sent: blanks at the ends are part of the text, and "None",
    // "null" or "undefined" are texts like any other.
    for (const QString &key : keys) {
        QJsonValue value = args.value(key);
        if (value.isArray()) {
            const QJsonArray array = value.toArray();
            if (array.isEmpty())
                continue;
            value = array.first();
        }
        if (!value.isString() && !value.isDouble() && !value.isBool())
            continue;
        const QString text = scalarText(value);
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

QString taskIdOf(const QJsonObject &args)
{
    return args.value(QStringLiteral("_task_id")).toString().trimmed();
}

QString conversationIdOf(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString id = args.value(QStringLiteral("_conversation_id")).toString().trimmed();
    return id.isEmpty() ? ctx.conversationId.trimmed() : id;
}

void attachResultForModel(ToolResult *result, const QString &text)
{
    if (!result || !result->ok)
        return;
    // The file's texts stay out of the stored record, except the text a whole
    // write replaced: no argument holds it, and its change card shows it.
    const bool replacedFile = result->data.contains(QStringLiteral("bytes_written"))
                              && !result->data.value(QStringLiteral("created")).toBool(true);
    if (!replacedFile)
        result->data.remove(QStringLiteral("before"));
    result->data.remove(QStringLiteral("after"));
    result->data.insert(kResultForModel, text);
}

ToolResult failForModel(int status, const QString &code, const QString &message)
{
    ToolResult result = ToolResult::fail(status, code, message);
    result.data.insert(kResultForModel, message);
    return result;
}

QString strReplaceResultForModel(const QString &path, int count, bool replaceAll, bool staged, const QString &note)
{
    QString text;
    if (replaceAll) {
        const bool one = count == 1;
        text = QStringLiteral("%1 %2 in file %3 %4 been updated.")
                   .arg(QString::number(count),
                        one ? QStringLiteral("occurrence") : QStringLiteral("occurrences"), path,
                        one ? QStringLiteral("has") : QStringLiteral("have"));
    } else {
        text = QStringLiteral("The file %1 has been updated.").arg(path);
    }
    if (staged)
        text += QStringLiteral(" (staged for Accept \u2014 NOT written to disk yet; Shell and other processes "
                               "cannot see this file until the user clicks Accept)");
    if (!note.trimmed().isEmpty())
        text += QStringLiteral("\n\n") + note;
    return text;
}

QString lockPathFor(WorkspaceService *workspace, const QString &path)
{
    if (!workspace || path.trimmed().isEmpty())
        return path;
    const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read); // a key only: grants nothing
    return resolved.ok ? resolved.absolutePath : path;
}

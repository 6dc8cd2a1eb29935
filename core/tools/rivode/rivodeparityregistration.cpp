/*
 * Fills a registry with one family of tools in a single pass. Some are real tools built from the
 * service pointers in `deps`, some are forwarding tools that stand for another tool's name, and
 * two names are aliases kept by the registry itself. Forwarding tools look their target up when
 * they are listed or called, not here. A null registry makes the function do nothing.
 */
#include "core/tools/rivode/rivodetools.h"

#include "core/tools/rivode/applyagentdifftool.h"
#include "core/tools/rivode/rivodeadopttool.h"
#include "core/tools/rivode/rivodeagenttools.h"
#include "core/tools/rivode/rivodecreateagenttool.h"
#include "core/tools/rivode/rivodegoaltools.h"
#include "core/tools/rivode/rivodehistorytools.h"
#include "core/tools/rivode/rivodemcptools.h"
#include "core/tools/rivode/rivodemediatools.h"
#include "core/tools/rivode/rivodemessagetools.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodesendtotasktool.h"
#include "core/tools/rivode/rivodetodotools.h"
#include "core/tools/rivode/rivodewebtools.h"
#include "core/tools/rivode/writeshellstdintool.h"
#include "core/tools/toolregistry.h"

#include <memory>

// The order decides which names exist when each tool registers; an alias may
// come before its target.
void registerRivodeParityTools(ToolRegistry *registry, const RivodeToolDeps &deps)
{
    if (!registry)
        return;
    // Builds the forwarder on `deps.toolRegistry`, the registry in which the target is later
    // looked up and invoked, while the alias itself is registered in `registry`. For aliases and
    // targets to meet, both have to be the same registry. The texts are read as Latin-1, so they
    // have to stay within that character set.
    const auto forward = [&](const char *alias, const char *target, const char *description) {
        registry->registerTool(std::make_unique<ForwardingTool>(deps.toolRegistry, QString::fromLatin1(alias),
                                                                QString::fromLatin1(target),
                                                                QString::fromLatin1(description)));
    };

    registry->registerTool(std::make_unique<ReadTodosTool>());
    registry->registerTool(std::make_unique<ApplyAgentDiffTool>(deps.workspaceService, deps.eventBus));
    // CallDynamicTool, WebFetch, Read, Shell and the other targets up to Await are not registered
    // by this function. While a target is absent its alias lists with fallback values, and a call
    // to it is still passed to the registry under the target's name.
    forward("Mcp", "CallDynamicTool", "Alias for CallDynamicTool (MCP invoke).");
    forward("Fetch", "WebFetch", "Alias for WebFetch.");
    // An empty description makes the alias show the target's own one, or "Alias for Read" when the
    // target is absent or has none.
    forward("PiRead", "Read", "");
    forward("PiWrite", "Write", "");
    forward("PiEdit", "StrReplace", "");
    forward("PiBash", "Shell", "");
    forward("PiGrep", "Grep", "");
    forward("PiFind", "Glob", "");
    forward("PiLs", "Ls", "");
    forward("MiniSweAgentBash", "Shell", "Alias for Shell (Mini-SWE agent).");
    forward("AwaitShell", "Await", "Alias for Await (Rivode first-party namespace name).");
    registry->registerTool(std::make_unique<WriteShellStdinTool>(deps.shellSessions));
    registry->registerTool(std::make_unique<ListMcpResourcesTool>(deps.mcpManager));
    registry->registerTool(std::make_unique<ReadMcpResourceTool>(deps.mcpManager));
    forward("FetchMcpResource", "ReadMcpResource", "Alias for ReadMcpResource (Rivode first-party namespace name).");
    registry->registerTool(std::make_unique<McpAuthTool>(deps.mcpManager));
    registry->registerTool(std::make_unique<CreateAgentTool>(deps.taskManager, deps.agentSessions));
    // These two names go through the registry's own alias call instead of a ForwardingTool, so
    // they carry no description of their own.
    registry->registerAlias(QStringLiteral("CreateTask"), QStringLiteral("CreateAgent"));
    registry->registerAlias(QStringLiteral("create-agent"), QStringLiteral("CreateAgent"));
    registry->registerTool(std::make_unique<GetAgentStatusTool>(deps.taskManager));
    registry->registerTool(std::make_unique<StopAgentTool>(deps.taskManager));
    registry->registerTool(std::make_unique<ReadAgentTranscriptTool>(deps.taskManager, deps.agentSessions));
    registry->registerTool(std::make_unique<SendToTaskTool>(deps.taskManager, deps.agentSessions, deps.eventBus));
    forward("SendToAgent", "SendToTask", "Alias for SendToTask.");
    registry->registerTool(std::make_unique<AdoptTool>(deps.workspaceService));
    // Needs the task manager besides the bus, to find the parent task that a sub-agent's progress
    // is reported to.
    registry->registerTool(std::make_unique<CommunicateUpdateTool>(deps.eventBus, deps.taskManager));
    // Runs the same tool, so a step sent under this name is stored and published just as one sent
    // to CommunicateUpdate, and its progress event names "CommunicateUpdate" as the tool.
    forward("UpdateCurrentStep", "CommunicateUpdate", "Alias for CommunicateUpdate (Rivode 3.24.18 name).");
    // The next three are instances of one class, told apart by the name each factory passes in.
    registry->registerTool(makeSendFinalSummaryTool(deps.eventBus));
    registry->registerTool(makeSendToUserTool(deps.eventBus));
    registry->registerTool(makeSendMessageTool(deps.eventBus));
    registry->registerTool(std::make_unique<CreateGoalTool>());
    registry->registerTool(std::make_unique<UpdateGoalTool>());
    registry->registerTool(std::make_unique<SearchConversationsTool>(deps.agentSessions));
    registry->registerTool(std::make_unique<ConnectScmTool>(deps.eventBus));
    registry->registerTool(std::make_unique<GenerateImageTool>(deps.workspaceService, deps.settings, deps.sessionManager));
    registry->registerTool(std::make_unique<GenerateVideoTool>());
    registry->registerTool(std::make_unique<XSearchTool>(deps.settings));
    registry->registerTool(
        std::make_unique<CodeLineageTool>(deps.gitService, deps.agentSessions, deps.workspaceService));
    registry->registerTool(std::make_unique<RecordScreenTool>());
    registry->registerTool(std::make_unique<SetActiveBranchTool>(deps.gitService, deps.eventBus));
    registry->registerTool(std::make_unique<BlameByFilePathTool>(deps.gitService));
}

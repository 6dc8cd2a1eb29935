#include "core/tools/rivode/rivodetools.h"

#include "core/tools/rivode/applyagentdifftool.h"
#include "core/tools/rivode/rivodeadopttool.h"
#include "core/tools/rivode/rivodegoaltools.h"
#include "core/tools/rivode/rivodemcptools.h"
#include "core/tools/rivode/rivodemessagetools.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodetodotools.h"
#include "core/tools/rivode/writeshellstdintool.h"
#include "core/tools/toolregistry.h"

#include <memory>

// The order decides which names exist when each tool registers; an alias may
// come before its target. Each tool class takes its slot as it lands.
void registerRivodeParityTools(ToolRegistry *registry, const RivodeToolDeps &deps)
{
    if (!registry)
        return;
    const auto forward = [&](const char *alias, const char *target, const char *description) {
        registry->registerTool(std::make_unique<ForwardingTool>(deps.toolRegistry, QString::fromLatin1(alias),
                                                                QString::fromLatin1(target),
                                                                QString::fromLatin1(description)));
    };

    registry->registerTool(std::make_unique<ReadTodosTool>());
    registry->registerTool(std::make_unique<ApplyAgentDiffTool>(deps.workspaceService, deps.eventBus));
    forward("Mcp", "CallDynamicTool", "Alias for CallDynamicTool (MCP invoke).");
    forward("Fetch", "WebFetch", "Alias for WebFetch.");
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
    // CreateAgentTool
    // alias CreateTask
    // alias create-agent
    // GetAgentStatusTool
    // StopAgentTool
    // ReadAgentTranscriptTool
    // SendToTaskTool
    forward("SendToAgent", "SendToTask", "Alias for SendToTask.");
    registry->registerTool(std::make_unique<AdoptTool>(deps.workspaceService));
    registry->registerTool(std::make_unique<CommunicateUpdateTool>(deps.eventBus, deps.taskManager));
    forward("UpdateCurrentStep", "CommunicateUpdate", "Alias for CommunicateUpdate (Rivode 3.24.18 name).");
    registry->registerTool(makeSendFinalSummaryTool(deps.eventBus));
    registry->registerTool(makeSendToUserTool(deps.eventBus));
    registry->registerTool(makeSendMessageTool(deps.eventBus));
    registry->registerTool(std::make_unique<CreateGoalTool>());
    registry->registerTool(std::make_unique<UpdateGoalTool>());
    // SearchConversationsTool
    // ConnectScmTool
    // GenerateImageTool
    // GenerateVideoTool
    // XSearchTool
    // CodeLineageTool
    // RecordScreenTool
    // SetActiveBranchTool
    // BlameByFilePathTool
}

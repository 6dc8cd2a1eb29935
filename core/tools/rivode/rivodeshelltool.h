#pragma once

#include "core/tools/tooldefinition.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

class AppSettings;
class EventBus;
class ShellSessionService;
struct ShellSessionRecord;
class WorkspaceService;

// Runs the model's command lines as agent shell sessions: waits up to the
// block time, then lets the command run on in the background. Confines and
// remembers each conversation's folder, turns policy refusals into approval
// cards, and shortens long output for the model. Stateless.
class RivodeShellTool final : public ITool {
public:
    RivodeShellTool(ShellSessionService *shellSessions, WorkspaceService *workspace, AppSettings *settings,
                    EventBus *bus);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
    // The command and the folder given; variables and input it takes none.
    [[nodiscard]] std::optional<ToolShellCall> shellCall(const QJsonObject &args) const override;

private:
    ShellSessionService *const m_shellSessions;
    WorkspaceService *const m_workspace;
    AppSettings *const m_settings;
    EventBus *const m_bus;
};

namespace RivodeShell {

// The most output characters (UTF-16) a Shell result hands the model.
constexpr int kModelOutputBudget = 24576;

// Cuts `stdout` and `stderr` of a result object to the model's budget,
// keeping the head and tail of each around a marker naming what was left out,
// and flags the cut (`stdout_truncated`, `output_truncated`). The omitted
// counts are characters already left out of the middle of each text.
void compactShellOutputForModel(QJsonObject *data, qint64 stdoutOmitted = 0, qint64 stderrOmitted = 0);

// A session's output in `data` (its `stdout` and `stderr` as memory holds
// them) cut as above, and flagged when the output file stopped at its cap.
// Every answer that hands a session's output to the model goes through it.
void compactRecordOutput(QJsonObject *data, const ShellSessionRecord &record);
// The same for a result that does not hold the output yet: the record's
// texts are cut, then put in `data`.
void putRecordOutput(QJsonObject *data, const ShellSessionRecord &record);

// Whether `path` lies in one of `roots` (an empty list holds every path).
// Links are followed: a folder leading out of a root is outside it.
[[nodiscard]] bool pathInsideRoots(const QString &path, const QStringList &roots);

} // namespace RivodeShell

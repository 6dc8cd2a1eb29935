#pragma once

// Shared pieces of the agent tests: a tool whose body the test supplies, a
// model provider answering from a queue, reply builders and the services an
// engine run needs, wired over a temp workspace.

#include "core/agent/agentengine.h"
#include "core/settings/appsettings.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <functional>

namespace AgentTest {

using ToolBody = std::function<ToolResult(const QJsonObject &, const ToolExecutionContext &)>;

class FakeTool final : public ITool {
public:
    FakeTool(QString name, QJsonObject schema, ToolBody body, QStringList permissions = {})
        : m_name(std::move(name))
        , m_schema(std::move(schema))
        , m_body(std::move(body))
        , m_permissions(std::move(permissions))
    {
    }
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = m_name;
        d.requiredPermissions = m_permissions;
        d.inputSchema = m_schema;
        return d;
    }
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override { return m_body(args, ctx); }
    // A tool that needs the terminal permission stands for a shell: it runs its "command".
    std::optional<ToolShellCall> shellCall(const QJsonObject &args) const override
    {
        if (!m_permissions.contains(QStringLiteral("terminal.execute")))
            return std::nullopt;
        return ToolShellCall{args.value(QStringLiteral("command")).toString(), args.value(QStringLiteral("cwd")).toString(),
                             {}};
    }

private:
    QString m_name;
    QJsonObject m_schema;
    ToolBody m_body;
    QStringList m_permissions;
};

// Answers from a queue, or with "fallback" once it is empty unless the test
// scripted every answer. Holds summary requests (or every request) when told
// to, until released or cancelled; a silent provider drops a cancelled
// request without answering it.
class FakeProvider final : public IModelProvider {
public:
    QString name() const override { return QStringLiteral("fake"); }
    void requestNext(const ModelRequest &request, const std::function<void(const ModelResponse &)> &done) override
    {
        requests.push_back(request);
        callbacks.push_back(done);
        if (holdAll || (holdSummaries && request.runId.endsWith(QLatin1String(":summarize")))) {
            held = done;
            heldRunId = request.runId;
            return;
        }
        if (strict)
            QVERIFY2(!answers.empty(), "the script ran out of answers");
        done(next());
    }
    void cancelRun(const QString &runId) override
    {
        cancelledRuns.append(runId);
        if (held && runId == heldRunId) {
            auto done = std::move(held);
            held = nullptr;
            if (silentOnCancel)
                return;
            ModelResponse r;
            r.errorCode = QStringLiteral("cancelled");
            r.errorMessage = QStringLiteral("Agent cancelled");
            done(r);
        }
    }
    void release()
    {
        auto done = std::move(held);
        held = nullptr;
        holdAll = false;
        if (done)
            done(next());
    }
    ModelResponse next()
    {
        if (answers.empty()) {
            ModelResponse r;
            r.ok = true;
            r.finished = true;
            r.text = QStringLiteral("fallback");
            return r;
        }
        ModelResponse r = answers.front();
        answers.pop_front();
        return r;
    }
    QStringList runIds() const
    {
        QStringList out;
        for (const ModelRequest &r : requests)
            out.append(r.runId);
        return out;
    }

    std::deque<ModelResponse> answers;
    std::vector<ModelRequest> requests;
    // Every request's callback, to answer late or twice.
    std::vector<std::function<void(const ModelResponse &)>> callbacks;
    bool strict = false;
    bool holdSummaries = false;
    bool holdAll = false;
    bool silentOnCancel = false;
    std::function<void(const ModelResponse &)> held;
    QString heldRunId;
    QStringList cancelledRuns;
};

inline ModelToolCall call(const QString &id, const QString &tool, const QJsonObject &args = {})
{
    return {id, tool, args};
}

inline ModelResponse calls(const QList<ModelToolCall> &list)
{
    ModelResponse r;
    r.ok = true;
    r.toolCalls = list;
    return r;
}

// One call whose id is made from the tool's name.
inline ModelResponse toolCall(const QString &tool, const QJsonObject &args, int promptTokens = 0)
{
    ModelResponse r = calls({call(QStringLiteral("call-%1").arg(tool), tool, args)});
    if (promptTokens > 0)
        r.usage = {{QStringLiteral("context_window"), 8000}, {QStringLiteral("prompt_tokens"), promptTokens}};
    return r;
}

inline ModelResponse answer(const QString &text, const QString &finish = {})
{
    ModelResponse r = calls({});
    r.finished = true;
    r.text = text;
    r.finishReason = finish;
    return r;
}

inline ModelResponse failure(const QString &code, const QString &message, const QString &finish = {})
{
    ModelResponse r;
    r.errorCode = code;
    r.errorMessage = message;
    r.finishReason = finish;
    return r;
}

// A call the user has to allow first.
inline ToolResult askResult(const QString &permission, const QJsonObject &extra = {})
{
    QJsonObject details = extra;
    details.insert(QStringLiteral("permission"), permission);
    return ToolResult::fail(403, makeToolError(QStringLiteral("permission_requires_ask"), QStringLiteral("Needs the user"),
                                               QStringLiteral("permission"), details, false));
}

// Tool bodies over files under the workspace root.
inline ToolResult writeFile(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    QFile f(QDir(ctx.workspaceRoot).filePath(args.value(QStringLiteral("path")).toString()));
    if (!f.open(QIODevice::WriteOnly))
        return ToolResult::fail(500, QStringLiteral("write_failed"), f.errorString());
    f.write(args.value(QStringLiteral("contents")).toString().toUtf8());
    return ToolResult::success({{QStringLiteral("written"), f.size()}});
}

inline ToolResult readFile(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    QFile f(QDir(ctx.workspaceRoot).filePath(args.value(QStringLiteral("path")).toString()));
    if (!f.open(QIODevice::ReadOnly))
        return ToolResult::fail(404, QStringLiteral("not_found"), QStringLiteral("No such file"));
    return ToolResult::success({{QStringLiteral("content"), QString::fromUtf8(f.readAll())}});
}

// The services of one engine run over a temp workspace. With tasks, the
// engine reaches child runs and commands through the task manager and the
// task manager runs agent tasks on the engine. With settings, the engine keeps its own
// cloud provider instead of the fake.
template <typename EngineT = AgentEngine>
struct AgentFixture {
    explicit AgentFixture(bool withTasks = false, AppSettings *settings = nullptr)
        : withTasks(withTasks)
        , settings(settings)
    {
        if (withTasks)
            tasks.setAgentEngine(&engine);
        ok = dir.isValid() && workspace.open(dir.path()).ok;
        engine.setWorkspace(&workspace);
        if (settings)
            return;
        auto fake = std::make_unique<FakeProvider>();
        provider = fake.get();
        engine.setCloudProvider(std::move(fake));
    }

    QList<QJsonObject> payloadsOf(const QString &taskId, const QString &type) const
    {
        return payloadsWhere([&](const BusEvent &e) { return e.taskId == taskId && e.type == type; });
    }

    // Of every task.
    QList<QJsonObject> payloadsOf(const QString &type) const
    {
        return payloadsWhere([&](const BusEvent &e) { return e.type == type; });
    }

    QList<QJsonObject> payloadsWhere(const std::function<bool(const BusEvent &)> &keep) const
    {
        QList<QJsonObject> out;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (keep(e))
                out.append(e.payload);
        }
        return out;
    }

    const bool withTasks;
    AppSettings *const settings;
    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    ToolRegistry registry{&permissions, &bus, &workspace};
    TerminalExecutor terminal{&bus};
    TaskManager tasks{&bus, &permissions, &workspace, &terminal};
    EngineT engine{&bus, &registry, withTasks ? &tasks : nullptr, settings, &permissions};
    FakeProvider *provider = nullptr;
    bool ok = false;
};

} // namespace AgentTest

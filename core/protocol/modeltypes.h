#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// One tool call asked for by the model (or, in a stored conversation, made by it).
struct ModelToolCall {
    QString id;
    QString name;
    QJsonObject arguments;
};

// One message of the conversation sent to the model.
struct ModelMessage {
    QString role;
    QString content;
    QString toolCallId;
    QList<ModelToolCall> toolCalls;
    QString reasoningContent;
};

// Everything a provider needs for one step.
struct ModelRequest {
    QString prompt;
    QList<ModelMessage> messages;
    QJsonArray plan;
    int stepIndex = 0;
    QStringList allowedTools;
    QJsonArray tools;
    int maxIterations = 512;
    QString runId;
    QString conversationId;
    QString model;
    bool fast = true;
    QString effort = QStringLiteral("high");
    QString optimizeFor = QStringLiteral("balanced");
    QString selectedModel;
    QJsonObject agentEnv;
};

// The outcome of one step.
struct ModelResponse {
    bool ok = false;
    bool finished = false;
    QString text;
    QList<ModelToolCall> toolCalls;
    QString errorCode;
    QString errorMessage;
    QString finishReason;
    QJsonObject usage;
    int thinkingChars = 0;
    QString thinking;
};

// A model provider answers each request exactly once, on the engine's thread,
// either before requestNext returns or later from the event loop.
class IModelProvider {
public:
    virtual ~IModelProvider() = default;
    [[nodiscard]] virtual QString name() const = 0;
    virtual void requestNext(const ModelRequest &request, const std::function<void(const ModelResponse &)> &done) = 0;
    virtual void cancel() {}
    virtual void cancelRun(const QString &runId)
    {
        Q_UNUSED(runId);
        cancel();
    }
};

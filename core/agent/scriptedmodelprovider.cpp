/*
 * Turns a run's plan into model responses without calling a model. requestNext is synchronous: it
 * hands nextSync's result to the callback before returning. nextSync picks the plan entry at the
 * request's step index, so progress is the caller's to keep; the same index gives the same tool
 * calls again, under fresh ids.
 */
#include "core/agent/scriptedmodelprovider.h"

#include <QUuid>

namespace {

// Leaves the tool name unchecked, so callers test it first; an "input" that is absent or no object
// becomes empty arguments.
ModelToolCall plannedCall(const QJsonObject &entry)
{
    ModelToolCall call;
    call.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    call.name = entry.value(QStringLiteral("tool")).toString();
    call.arguments = entry.value(QStringLiteral("input")).toObject();
    return call;
}

} // namespace

QString ScriptedModelProvider::name() const
{
    return QStringLiteral("scripted");
}

void ScriptedModelProvider::requestNext(const ModelRequest &request,
                                        const std::function<void(const ModelResponse &)> &done)
{
    if (!done)
        return;
    done(nextSync(request));
}

ModelResponse ScriptedModelProvider::nextSync(const ModelRequest &request) const
{
    ModelResponse response;
    const qsizetype n = request.plan.size();
    const int s = qMax(0, request.stepIndex);
    if (n == 0) {
        response.errorCode = QStringLiteral("plan_required");
        response.errorMessage = QStringLiteral("Scripted provider requires input.plan array until a live model is configured");
        return response;
    }
    // With 2 entries, indexes 0 and 1 run steps and index 2 or above finishes the run.
    if (s >= n) {
        response.ok = true;
        response.finished = true;
        response.text = QStringLiteral("Scripted plan completed (%1 steps).").arg(n);
        return response;
    }
    const QJsonObject step = request.plan.at(s).toObject();
    const QJsonArray batch = step.value(QStringLiteral("tool_calls")).toArray();
    // A non-empty batch wins over the step's own "tool"; an absent or empty one falls through to
    // the single-call form.
    if (!batch.isEmpty()) {
        for (const QJsonValue &value : batch) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("tool")).toString().trimmed().isEmpty()) {
                response.errorCode = QStringLiteral("invalid_plan_step");
                response.errorMessage = QStringLiteral("plan[%1].tool_calls entry is missing tool").arg(s);
                return response;
            }
            response.toolCalls.append(plannedCall(entry));
        }
        response.ok = true;
        // Progress counts from 1 but errors from 0: index 0 of 3 reads "1/3" here and "plan[0]"
        // there.
        response.text = QStringLiteral("Executing scripted step %1/%2 (%3 tools)").arg(s + 1).arg(n).arg(response.toolCalls.size());
        return response;
    }
    if (step.value(QStringLiteral("tool")).toString().trimmed().isEmpty()) {
        response.errorCode = QStringLiteral("invalid_plan_step");
        response.errorMessage = QStringLiteral("plan[%1].tool is required").arg(s);
        return response;
    }
    response.toolCalls.append(plannedCall(step));
    response.ok = true;
    response.text = QStringLiteral("Executing scripted step %1/%2").arg(s + 1).arg(n);
    return response;
}

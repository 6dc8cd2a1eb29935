/*
 * Answers each call with a 403 ask that carries the question, without waiting for the user or
 * touching any state.
 */
#include "core/tools/rivode/rivodeaskquestiontool.h"

#include "core/tools/rivode/rivodetools.h"

#include <QJsonArray>

ToolDefinition RivodeAskQuestionTool::definition() const
{
    return baseDef(QStringLiteral("ASK_QUESTION"), {}, {}, QStringLiteral("agent"), 5000, false);
}

ToolResult RivodeAskQuestionTool::execute(const QJsonObject &args, const ToolExecutionContext &)
{
    // The ask travels as a failure so that the call does not pass for an answered one.
    ToolResult result = ToolResult::fail(403, QStringLiteral("permission_requires_ask"),
                                         QStringLiteral("User question requires an answer"));
    // The title and questions are lifted out for display, while "arguments" keeps the whole call;
    // a missing title becomes an empty string and missing questions an empty list.
    result.data = QJsonObject{{QStringLiteral("permission"), QStringLiteral("agent.ask_question")},
                              {QStringLiteral("title"), args.value(QStringLiteral("title")).toString()},
                              {QStringLiteral("questions"), args.value(QStringLiteral("questions")).toArray()},
                              {QStringLiteral("interaction"), QStringLiteral("ask_question")},
                              {QStringLiteral("arguments"), args}};
    return result;
}

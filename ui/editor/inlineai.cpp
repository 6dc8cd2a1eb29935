/*
 * Builds the prompts and JSON bodies for a chat model and turns its answers back into text for the
 * editor. On the way out, a system and a user message are paired by messages() and wrapped by
 * requestBody(). On the way back, replyText() or errorText() reads the body, and cleanReply() and
 * cutGhost() shape the result. Nothing here sends a request or keeps state, so the functions
 * depend on each other only through the strings passed along.
 */
#include "ui/editor/inlineai.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace InlineAi {

namespace {
// Used only to read replies. The prompts below spell out their own fences, so a change here does
// not reach them.
const QString kFence = QStringLiteral("```");
}

QJsonArray messages(const QString &system, const QString &user)
{
    return QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), system}},
                      QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), user}}};
}

QByteArray requestBody(const QString &model, const QJsonArray &messages, int maxTokens)
{
    // Temperature 0 asks for the least varied answer. Streaming stays off because replyText()
    // parses the body as one whole JSON document.
    const QJsonObject body{{QStringLiteral("model"), model},
                           {QStringLiteral("messages"), messages},
                           {QStringLiteral("temperature"), 0},
                           {QStringLiteral("max_tokens"), maxTokens},
                           {QStringLiteral("stream"), false}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QString replyText(const QByteArray &body)
{
    // No step needs a check of its own: broken JSON, a missing key or an empty "choices" array
    // each yield an empty value, and the chain ends in an empty string.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    const QJsonObject first = root.value(QStringLiteral("choices")).toArray().at(0).toObject();
    const QString content = first.value(QStringLiteral("message")).toObject().value(QStringLiteral("content")).toString();
    if (!content.isEmpty())
        return content;
    return first.value(QStringLiteral("text")).toString();
}

QString errorText(const QByteArray &body, const QString &fallback)
{
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    // Counts only when "detail" is an object with a string "message". For
    // {"detail":"x","message":"y"} the lookup finds nothing in "detail", and "y" is used.
    const QJsonValue detail = root.value(QStringLiteral("detail")).toObject().value(QStringLiteral("message"));
    QString text;
    if (detail.isString())
        text = detail.toString();
    else if (root.value(QStringLiteral("message")).isString())
        text = root.value(QStringLiteral("message")).toString();
    else
        text = fallback;
    // Catches an empty fallback as well as a message that is present but empty, so the caller
    // always has something to show.
    return text.isEmpty() ? QCoreApplication::translate("InlineAi", "request failed") : text;
}

QString cleanReply(const QString &text)
{
    // Trimming comes first so that a fence after blank lines is still seen at the start. A reply
    // that opens with other text keeps any fences further in.
    QString out = text.trimmed();
    if (!out.startsWith(kFence))
        return out;
    // The whole first line goes, language tag included: "```cpp\nint a;\n```" becomes "int
    // a;\n```", then loses the closing fence and the last line feed to give "int a;".
    const qsizetype lineFeed = out.indexOf(QLatin1Char('\n'));
    if (lineFeed >= 0)
        out.remove(0, lineFeed + 1);
    if (out.endsWith(kFence))
        out.chop(kFence.size());
    return out.trimmed();
}

QString cutGhost(const QString &text)
{
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'));
    // A line feed at index 0 to 3 means the text soon goes on to a new line, so more of it is
    // kept: "{\n" has it at 1 and gets 400 characters. With none, or one at 10, the limit is 240.
    // Shorter text comes back whole.
    return text.left(lineFeed >= 0 && lineFeed <= 3 ? 400 : 240);
}

QString completionRest(const QString &typed, const QString &itemText)
{
    // The match is case-sensitive: "pri" typed against "print" leaves "nt", while "Pri" leaves
    // nothing. An item already typed in full leaves nothing either.
    if (!itemText.startsWith(typed))
        return {};
    return itemText.mid(typed.size());
}

QString ghostUserMessage(const QString &path, const QString &prefix, const QString &suffix)
{
    QString m = QStringLiteral("File: ") + path + QLatin1Char('\n');
    m += QStringLiteral("Complete the code at the cursor. Return ONLY the text to insert after the prefix.\n");
    m += QStringLiteral("Prefix:\n```\n") + prefix + QStringLiteral("\n```\n");
    if (!suffix.isEmpty())
        m += QStringLiteral("Suffix:\n```\n") + suffix + QStringLiteral("\n```\n");
    return m;
}

QString editUserMessage(const QString &path, const QString &instruction, const QString &selected,
                        const QString &before, const QString &after)
{
    QString m = QStringLiteral("File: ") + path + QLatin1Char('\n');
    m += QStringLiteral("Instruction: ") + instruction + QLatin1Char('\n');
    // With a selection, `before` is not sent at all. Without one, its last 800 characters go in,
    // the ones next to the cursor.
    if (!selected.isEmpty())
        m += QStringLiteral("Replace this selection with the rewritten code:\n```\n") + selected + QStringLiteral("\n```\n");
    else
        m += QStringLiteral("Insert code at the cursor. Nearby prefix:\n```\n") + before.right(800)
            + QStringLiteral("\n```\n");
    // A suffix that is blank through its first 1200 characters gets no section; otherwise its
    // first 800 characters are sent.
    if (!after.left(1200).trimmed().isEmpty())
        m += QStringLiteral("Suffix after the cursor/selection:\n```\n") + after.left(800) + QStringLiteral("\n```\n");
    return m;
}

QString ghostSystemMessage()
{
    // A model may fence its answer in spite of this; cleanReply() is there to take such a fence
    // off.
    return QStringLiteral("You are Rivode Tab. Predict the next code at the cursor. Return only the insertion, no "
                          "markdown, no quotes, no explanation.");
}

QString editSystemMessage()
{
    return QStringLiteral("You are Rivode Cmd+K. Rewrite or insert code per the instruction. Return ONLY the "
                          "replacement code. No markdown fences, no explanation.");
}

} // namespace InlineAi

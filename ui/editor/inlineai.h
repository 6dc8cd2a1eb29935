#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

// The wire of the editor's inline AI over the backend's chat completions, as
// plain functions over bytes and strings.
namespace InlineAi {

inline constexpr int kGhostMaxTokens = 160;
inline constexpr int kEditMaxTokens = 2048;
inline constexpr int kGhostAbortMs = 4500;
inline constexpr int kEditAbortMs = 28000;

[[nodiscard]] QJsonArray messages(const QString &system, const QString &user);
// The compact JSON body of one non-streaming request.
[[nodiscard]] QByteArray requestBody(const QString &model, const QJsonArray &messages, int maxTokens);
// The first choice's message content, else its "text"; empty for anything else.
[[nodiscard]] QString replyText(const QByteArray &body);
// "detail"."message", else "message", else `fallback`, else "request failed".
[[nodiscard]] QString errorText(const QByteArray &body, const QString &fallback);
// Trimmed, with a surrounding code fence (and its language tag) taken off.
[[nodiscard]] QString cleanReply(const QString &text);
// A ghost text cut to its shown length: 400 when it breaks a line early, else 240.
[[nodiscard]] QString cutGhost(const QString &text);
// What a completion item adds after the word start already typed; empty when
// the item does not start with it.
[[nodiscard]] QString completionRest(const QString &typed, const QString &itemText);

[[nodiscard]] QString ghostUserMessage(const QString &path, const QString &prefix, const QString &suffix);
[[nodiscard]] QString editUserMessage(const QString &path, const QString &instruction, const QString &selected,
                                      const QString &before, const QString &after);
[[nodiscard]] QString ghostSystemMessage();
[[nodiscard]] QString editSystemMessage();

} // namespace InlineAi

#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// Arguments as models and clients write them: wrapped in "arguments",
// "input" or "parameters", carried as JSON text in "raw", cut off mid-stream,
// or spelled in another tool dialect. These helpers only read and build values.
namespace ToolArguments {

// Lifts wrappers, at most two levels. A wrapper that would give a key a value
// other than the one already beside it, or a third level, stays in place and
// *ambiguity, when given, says why: such a call can be read two ways.
[[nodiscard]] QJsonObject unwrapNestedArguments(QJsonObject arguments, QString *ambiguity = nullptr);
// The names under which the engine hands a call its scope (conversation,
// task, tool call, approval, folders it made): set by the engine only.
[[nodiscard]] bool isEngineKey(const QString &key);
// The object without any engine key at any depth (in nested objects and
// arrays too), so that a value a model wrote there never passes for the
// engine's; the object itself when it holds none.
[[nodiscard]] QJsonObject withoutEngineKeys(const QJsonObject &arguments);
// Copies source keys the target lacks or holds blank; never "raw" or "_" keys.
void mergeMissingKeys(QJsonObject *target, const QJsonObject &source);
[[nodiscard]] bool shouldUnwrapWrapper(const QJsonObject &arguments, const QString &wrapperKey);
// A JSON object text, or the complete string values that a cut-off text still holds.
[[nodiscard]] QJsonObject decodeJsonText(const QString &text);
// The string value of `key` as UTF-8 (empty for a missing or non-string
// value), taken from the object's own storage: a large text is not widened
// to UTF-16 and encoded back.
[[nodiscard]] QByteArray utf8String(const QJsonObject &arguments, const QString &key);
// Whether the value of `key` is a text that is not empty.
[[nodiscard]] bool hasText(const QJsonObject &arguments, const QString &key);
// Hands that text to `put` in pieces, straight from the object's storage:
// nothing is copied. False for a non-string value or a piece `put` refused.
[[nodiscard]] bool putUtf8String(const QJsonObject &arguments, const QString &key,
                                 const std::function<bool(const char *data, qint64 size)> &put);

} // namespace ToolArguments

namespace PartialJson {

// The parsed object, or the string values of the well-known keys that can be
// recovered, with "_partial_field" naming a value cut off by the end of the text
// and "_partial" holding the text's tail when nothing could be recovered.
[[nodiscard]] QJsonObject extractToolArgs(const QString &text);

} // namespace PartialJson

// Renames the first present alias to key, unless key already holds a value
// (any value, or with replaceBlank only a non-empty string).
void takeFirstAlias(QJsonObject *arguments, const QString &key, const QStringList &aliases, bool replaceBlank);

// Unwraps and renames the arguments into the key names of the named tool:
// what the tool will act on, and so what the mode gate and the approval card
// judge. A call that can be read two ways gets *refusal set and empty
// arguments; nothing may run it.
[[nodiscard]] QJsonObject normalizeToolArguments(const QString &toolName, QJsonObject arguments, QString *refusal);

/*
 * Turns a tool definition into JSON, tells a running call whether it must stop, compares tool
 * names and reads loosely typed arguments. toolShouldAbort() joins the two stop tests of the
 * execution context, cancellation and the deadline, into one ready failure for the tool to return.
 * The name helpers compare folded spellings, and the argument helpers answer false or empty for a
 * missing or unusable value instead of reporting an error.
 */
#include "core/tools/tooldefinition.h"

#include "core/app/asyncwork.h"

#include <QDateTime>
#include <QJsonArray>

namespace {
// Wall clock in milliseconds since the epoch. deadlineMs is compared with it, so a deadline must
// be an absolute time on this clock, not a duration.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}
}

QJsonObject ToolDefinition::toJson() const
{
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), description},
        {QStringLiteral("version"), version},
        {QStringLiteral("category"), category},
        {QStringLiteral("input_schema"), inputSchema},
        {QStringLiteral("output_schema"), outputSchema},
        {QStringLiteral("required_permissions"), QJsonArray::fromStringList(requiredPermissions)},
        {QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities)},
        {QStringLiteral("required_workspace_capabilities"), QJsonArray::fromStringList(requiredWorkspaceCapabilities)},
        {QStringLiteral("default_timeout_ms"), defaultTimeoutMs},
        {QStringLiteral("supports_cancellation"), supportsCancellation},
    };
}

QJsonObject ToolDefinition::openaiFunction() const
{
    QJsonObject parameters = inputSchema;
    // A tool without an input schema still sends a parameters object, one that takes any keys.
    if (parameters.isEmpty())
        parameters = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                 {QStringLiteral("additionalProperties"), true}};
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("function")},
        {QStringLiteral("function"),
         QJsonObject{{QStringLiteral("name"), name},
                     {QStringLiteral("description"), description},
                     {QStringLiteral("parameters"), parameters}}},
    };
}

bool ToolExecutionContext::isCancelled() const
{
    // A call still running when the program ends is stopped before the
    // services it uses go (a command waited for, a language server asked).
    return (cancelToken && cancelToken->isCancelled()) || AsyncWork::stopping();
}

bool ToolExecutionContext::isTimedOut() const
{
    return deadlineMs > 0 && nowMs() >= deadlineMs;
}

// -1 stands for no deadline. A passed deadline gives zero or less, such as -500 for a deadline of
// 1000 at time 1500, so ask isTimedOut() about expiry.
qint64 ToolExecutionContext::remainingMs() const
{
    if (deadlineMs <= 0)
        return -1;
    return deadlineMs - nowMs();
}

bool toolShouldAbort(const ToolExecutionContext &ctx, ToolResult *result)
{
    // Tested first, so a call both cancelled and out of time reports 499 and not 408. *result
    // stays untouched when the call may go on.
    if (ctx.isCancelled()) {
        if (result)
            *result = ToolResult::fail(499, makeToolError(QStringLiteral("cancelled"),
                                                          QStringLiteral("Tool execution was cancelled"),
                                                          QStringLiteral("cancelled"), {}, false));
        return true;
    }
    if (ctx.isTimedOut()) {
        if (result)
            *result = ToolResult::fail(408, makeToolError(QStringLiteral("timed_out"),
                                                          QStringLiteral("Tool execution timed out"),
                                                          QStringLiteral("timeout"), {}, true));
        return true;
    }
    return false;
}

// Drops '-', '.' and '_' and lowers the rest: "fs.read_file" and "fs-readFile" both become
// "fsreadfile".
QString foldToolName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        if (c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_'))
            continue;
        out.append(c.toLower());
    }
    return out;
}

bool toolNamesEquivalent(const QString &a, const QString &b)
{
    return foldToolName(a) == foldToolName(b);
}

bool toolNameInList(const QStringList &names, const QString &name)
{
    const QString folded = foldToolName(name);
    for (const QString &n : names) {
        if (foldToolName(n) == folded)
            return true;
    }
    return false;
}

// True for true, a number other than 0, and the texts "true", "1" and "yes" in any case and with
// outer blanks. Null, arrays, objects, a missing key and other texts such as "on" give false.
bool jsonFlagTrue(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double:
        return v.toDouble() != 0.0;
    case QJsonValue::String: {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes");
    }
    default:
        return false;
    }
}

bool jsonFlagTrue(const QJsonObject &object, const QStringList &keys)
{
    // A false under an earlier key does not settle it: a later key can still make the answer true.
    for (const QString &key : keys) {
        if (jsonFlagTrue(object, key))
            return true;
    }
    return false;
}

QString jsonStringValue(const QJsonObject &object, const QStringList &keys)
{
    for (const QString &key : keys) {
        // toString() is empty for a value that is not a string, so a number or null is passed over
        // like a blank text and the next key is tried.
        const QString s = object.value(key).toString().trimmed();
        if (!s.isEmpty())
            return s;
    }
    return QString();
}

bool isHostUserApproved(const QJsonObject &args)
{
    return jsonFlagTrue(args, QStringLiteral("_host_user_approved"));
}

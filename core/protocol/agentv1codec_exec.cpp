#include "core/protocol/agentv1codec.h"
#include "core/protocol/protowire.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

using namespace ProtoWire;

namespace AgentV1Codec {

namespace {

struct Outcome {
    QString text;
    QString code;
    QString path;
    bool success = false;
};

bool kindIs(const QString &kind, const char *name)
{
    return kind.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

QJsonObject objectAt(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toObject();
}

QString stringAt(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// The framework's result JSON, or an empty object for plain text. Text that
// opens with "[" is plain text too.
QJsonObject resultObjectOf(const QString &resultText)
{
    const QString trimmed = resultText.trimmed();
    if (trimmed.isEmpty() || !trimmed.startsWith(u'{'))
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(resultText.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

QString modelTextOf(const QJsonObject &result, const QString &resultText)
{
    if (result.contains(QLatin1String("result_for_model")))
        return stringAt(result, "result_for_model");
    const QJsonObject data = objectAt(result, "data");
    if (result.value(QLatin1String("ok")).toBool(true) && data.contains(QLatin1String("content")))
        return stringAt(data, "content");
    if (const QString message = stringAt(result, "error_message"); !message.isEmpty())
        return message;
    return resultText;
}

QString normalisedCode(const QJsonValue &value)
{
    return value.toString().trimmed().toLower();
}

// The kinds whose tools report a failure as bare text; for every other kind
// bare text is the tool's successful output, whatever words it contains.
bool failsAsPlainText(const QString &kind)
{
    return kindIs(kind, "StrReplace") || kindIs(kind, "Delete") || kindIs(kind, "LS") || kindIs(kind, "MCP");
}

QString errorCodeOf(const QJsonObject &result, const QString &modelText, const QString &kind)
{
    const QJsonObject exec = objectAt(result, "rivode_exec");
    QString caseCode = normalisedCode(exec.value(QLatin1String("case")));
    if (caseCode == QLatin1String("success"))
        caseCode.clear();
    // The user's no on an approval: the protocol's rejected case, whatever
    // permission code the refusal carries, so the model hears who refused.
    if (objectAt(result, "data").value(QLatin1String("rejected")).toBool(false))
        return QStringLiteral("rejected");
    for (const QString &code : {normalisedCode(result.value(QLatin1String("error_code"))),
                                normalisedCode(exec.value(QLatin1String("error_code"))), caseCode}) {
        if (!code.isEmpty())
            return code;
    }
    if (!result.value(QLatin1String("ok")).toBool(true))
        return QStringLiteral("error");
    // Only bare text is sniffed: a JSON result says itself whether it failed.
    if (!result.isEmpty() || !failsAsPlainText(kind))
        return {};
    const QString lower = modelText.toLower();
    if (lower.contains(QLatin1String("file not found")) || lower.contains(QLatin1String("does not exist")))
        return QStringLiteral("file_not_found");
    if (lower.contains(QLatin1String("permission denied")))
        return QStringLiteral("permission_denied");
    return {};
}

QString pathOf(const QJsonObject &args, const QJsonObject &result)
{
    const QJsonObject data = objectAt(result, "data");
    const QJsonObject exec = objectAt(result, "rivode_exec");
    const QJsonValue candidates[] = {
        result.value(QLatin1String("path")),  data.value(QLatin1String("path")),
        result.value(QLatin1String("file")),  data.value(QLatin1String("file")),
        result.value(QLatin1String("target_directory")), data.value(QLatin1String("target_directory")),
        exec.value(QLatin1String("path")),    args.value(QLatin1String("path"))};
    for (const QJsonValue &value : candidates) {
        if (const QString path = value.toString(); !path.isEmpty())
            return path;
    }
    return stringAt(args, "target_directory");
}

QByteArray wrap(int field, const QByteArray &body)
{
    return encodeMessage(field, body);
}

QByteArray pathMessage(const QString &path)
{
    return encodeString(1, path);
}

QByteArray pathText(const QString &path, const QString &text)
{
    return encodeString(1, path) + encodeString(2, text);
}

QString textOrKind(const QString &text, const QString &kind)
{
    return text.isEmpty() ? kind : text;
}

qint64 lineCount(const QString &text)
{
    qint64 lines = text.count(u'\n');
    if (!text.isEmpty() && !text.endsWith(u'\n'))
        ++lines;
    return qMax<qint64>(lines, 1);
}

QByteArray buildReadResult(const QString &path, const QString &modelText, const QString &errorCode, bool success)
{
    if (success) {
        return wrap(1, encodeString(1, path) + encodeString(2, modelText) + encodeInt64(3, lineCount(modelText))
                           + encodeBool(6, false));
    }
    if (errorCode == QLatin1String("file_not_found") || errorCode == QLatin1String("path_not_found")
        || errorCode == QLatin1String("not_found"))
        return wrap(4, pathMessage(path));
    if (errorCode == QLatin1String("permission_denied") || errorCode == QLatin1String("read_not_allowlisted"))
        return wrap(5, pathMessage(path));
    if (errorCode == QLatin1String("invalid_file") || errorCode == QLatin1String("invalid_path"))
        return wrap(6, pathText(path, modelText));
    if (errorCode == QLatin1String("rejected"))
        return wrap(3, pathText(path, modelText));
    return wrap(2, pathText(path, modelText));
}

QByteArray buildShellResult(const QJsonObject &args, const QJsonObject &result, const QString &modelText,
                            const QString &errorCode, bool success)
{
    QString command = stringAt(args, "command");
    QString cwd = stringAt(args, "working_directory");
    QString out = modelText;
    QString err;
    int exitCode = 0;
    QJsonObject shellData = objectAt(result, "data");
    if (shellData.isEmpty() && result.contains(QLatin1String("stdout")))
        shellData = result;
    if (!shellData.isEmpty()) {
        if (shellData.contains(QLatin1String("exit_code")) || shellData.contains(QLatin1String("exitCode"))) {
            exitCode = shellData.value(QLatin1String("exit_code"))
                           .toInt(shellData.value(QLatin1String("exitCode")).toInt(0));
        }
        if (shellData.contains(QLatin1String("stdout")) || shellData.contains(QLatin1String("output")))
            out = shellData.value(QLatin1String("stdout")).toString(stringAt(shellData, "output"));
        err = stringAt(shellData, "stderr");
        if (const QString v = stringAt(shellData, "working_directory"); !v.isEmpty())
            cwd = v;
        if (const QString v = stringAt(shellData, "command"); !v.isEmpty())
            command = v;
    }
    const auto full = [&] {
        return encodeString(1, command) + encodeString(2, cwd) + encodeInt64(3, exitCode) + encodeString(4, QString())
               + encodeString(5, out) + encodeString(6, err) + encodeInt64(7, 0);
    };
    if (success)
        return wrap(shellData.isEmpty() || exitCode == 0 ? 1 : 2, full());
    const QByteArray head = encodeString(1, command) + encodeString(2, cwd);
    if (errorCode == QLatin1String("rejected"))
        return wrap(4, head + encodeString(3, modelText));
    if (errorCode == QLatin1String("spawn_error"))
        return wrap(5, head + encodeString(3, modelText));
    if (errorCode == QLatin1String("permission_denied"))
        return wrap(7, head + encodeString(3, modelText));
    if (errorCode == QLatin1String("timeout"))
        return wrap(3, head + encodeInt64(3, args.value(QLatin1String("block_until_ms")).toInt(30000)));
    if (exitCode == 0)
        exitCode = 1;
    return wrap(2, full());
}

// A JSON number that is a whole 32-bit value, else `fallback`.
qint64 integralOr(const QJsonValue &value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (std::trunc(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return fallback;
    return qint64(d);
}

QByteArray buildGrepSuccess(const QJsonObject &args, const QJsonObject &result, const QString &path)
{
    const QString pattern = stringAt(args, "pattern");
    const QString searched = args.value(QLatin1String("path")).toString(path);
    const QString root = searched.isEmpty() ? QStringLiteral(".") : searched;
    const QString mode = result.value(QLatin1String("output_mode"))
                             .toString(args.value(QLatin1String("output_mode")).toString(QStringLiteral("content")));

    QByteArray union_;
    if (mode == QLatin1String("files_with_matches")) {
        const QJsonArray files = result.value(QLatin1String("files")).toArray();
        QByteArray body;
        for (const QJsonValue &file : files) {
            const QString name = file.isString() ? file.toString() : stringAt(file.toObject(), "path");
            if (!name.isEmpty())
                body += encodeMessage(1, encodeString(1, name));
        }
        body += encodeInt64(2, files.size()) + encodeBool(3, false) + encodeBool(4, false);
        union_ = encodeMessage(2, body);
    } else if (mode == QLatin1String("count")) {
        const QJsonObject counts = result.value(QLatin1String("counts")).toObject();
        QByteArray body;
        qint64 sum = 0;
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
            const qint64 count = integralOr(it.value(), 0);
            sum += count;
            body += encodeMessage(1, encodeString(1, it.key()) + encodeInt64(2, count));
        }
        body += encodeInt64(2, counts.size()) + encodeInt64(3, integralOr(result.value(QLatin1String("total")), sum))
                + encodeBool(4, false) + encodeBool(5, false);
        union_ = encodeMessage(1, body);
    } else {
        const QJsonArray matches = result.value(QLatin1String("matches")).toArray();
        QStringList order;
        QHash<QString, QByteArray> byFile;
        qint64 nonContext = 0;
        for (const QJsonValue &value : matches) {
            const QJsonObject match = value.toObject();
            const QString file = stringAt(match, "path");
            if (file.isEmpty())
                continue;
            if (!byFile.contains(file))
                order << file;
            const bool isContext = match.value(QLatin1String("is_context")).toBool(false);
            if (!isContext)
                ++nonContext;
            const QString snippet = match.value(QLatin1String("snippet")).toString(stringAt(match, "content"));
            byFile[file] += encodeMessage(2, encodeInt64(1, match.value(QLatin1String("line")).toInt(0))
                                                 + encodeString(2, snippet) + encodeBool(3, false)
                                                 + encodeBool(4, isContext));
        }
        QByteArray body;
        for (const QString &file : std::as_const(order))
            body += encodeMessage(1, encodeString(1, file) + byFile.value(file));
        body += encodeInt64(2, matches.size()) + encodeInt64(3, nonContext)
                + encodeBool(4, result.value(QLatin1String("truncated")).toBool(false)) + encodeBool(5, false);
        union_ = encodeMessage(3, body);
    }
    const QByteArray found = encodeString(1, root) + encodeMessage(2, union_);
    return wrap(1, encodeString(1, pattern) + encodeString(2, searched)
                       + encodeString(3, mode.isEmpty() ? QStringLiteral("content") : mode) + encodeMessage(4, found));
}

QByteArray buildResult(const AgentV1PendingExec &pending, const QJsonObject &result, const Outcome &o)
{
    const QString kind = pending.execKind.trimmed();
    const auto textOnly = [&](int field, const QString &text) { return wrap(field, encodeString(1, text)); };
    if (kindIs(kind, "Read"))
        return buildReadResult(o.path, o.text, o.code, o.success);
    if (kindIs(kind, "Shell"))
        return buildShellResult(pending.args, result, o.text, o.code, o.success);
    if (kindIs(kind, "Write")) {
        if (o.success)
            return wrap(1, encodeString(1, o.path) + encodeInt64(2, 1) + encodeInt64(3, o.text.toUtf8().size()));
        if (o.code == QLatin1String("permission_denied"))
            return wrap(3, encodeString(1, o.path) + encodeString(4, o.text));
        if (o.code == QLatin1String("no_space"))
            return wrap(4, pathMessage(o.path));
        if (o.code == QLatin1String("rejected"))
            return wrap(6, pathText(o.path, o.text));
        return wrap(5, pathText(o.path, o.text));
    }
    if (kindIs(kind, "Delete")) {
        if (o.success)
            return wrap(1, pathText(o.path, o.path));
        if (o.code == QLatin1String("file_not_found") || o.code == QLatin1String("not_found"))
            return wrap(2, pathMessage(o.path));
        if (o.code == QLatin1String("not_file"))
            return wrap(3, pathText(o.path, QStringLiteral("other")));
        if (o.code == QLatin1String("permission_denied"))
            return wrap(4, pathMessage(o.path));
        if (o.code == QLatin1String("rejected"))
            return wrap(6, pathText(o.path, o.text));
        return wrap(7, pathText(o.path, o.text));
    }
    if (kindIs(kind, "Grep"))
        return o.success ? buildGrepSuccess(pending.args, result, o.path) : textOnly(2, o.text);
    if (kindIs(kind, "LS")) {
        if (o.success) {
            const QString root = o.path.isEmpty() ? QStringLiteral(".") : o.path;
            return wrap(1, encodeMessage(1, encodeString(1, root) + encodeBool(4, true) + encodeInt64(6, 0)));
        }
        return wrap(2, pathText(o.path, o.text));
    }
    if (kindIs(kind, "Glob") || kindIs(kind, "StrReplace") || kindIs(kind, "WebFetch"))
        return textOnly(o.success ? 1 : 2, o.text);
    if (kindIs(kind, "ReadLints"))
        return o.success ? textOnly(1, o.text) : wrap(2, pathText(o.path, o.text));
    if (kindIs(kind, "RequestContext"))
        return encodeRequestContextResult(pending.args);
    if (kindIs(kind, "MCP") || kindIs(kind, "CallDynamicTool") || kindIs(kind, "GetMcpTools")) {
        if (o.success)
            return wrap(1, encodeMessage(1, encodeString(1, o.text)) + encodeBool(2, false));
        return textOnly(2, textOrKind(o.text, pending.execKind));
    }
    if (kindIs(kind, "Task")) {
        if (o.success)
            return wrap(1, encodeString(1, stringAt(pending.args, "resume")) + encodeString(2, o.text));
        return wrap(2, encodeString(2, textOrKind(o.text, pending.execKind)));
    }
    return textOnly(2, textOrKind(o.text, pending.execKind));
}

} // namespace

int resultFieldForKind(const QString &kind)
{
    static constexpr struct {
        const char *kind;
        int field;
    } kFields[] = {
        {"Shell", 2},        {"Write", 3},           {"Delete", 4},       {"Grep", 5},
        {"Read", 7},         {"LS", 8},              {"ReadLints", 9},    {"RequestContext", 10},
        {"WebFetch", 20},    {"MCP", 11},            {"CallDynamicTool", 11}, {"GetMcpTools", 11},
        {"GetDynamicTools", 11}, {"Task", 28},       {"StrReplace", 48},  {"Glob", 51},
    };
    const QString k = kind.trimmed();
    for (const auto &row : kFields) {
        if (kindIs(k, row.kind))
            return row.field;
    }
    if (k.endsWith(QLatin1String("AllowlistPrecheck"))) {
        if (k.startsWith(QLatin1String("Shell")))
            return 41;
        if (k.startsWith(QLatin1String("Mcp")))
            return 42;
        return 43;
    }
    return 7;
}

QByteArray encodeExecClientMessage(const AgentV1PendingExec &pending, const QString &resultText)
{
    const QJsonObject result = resultObjectOf(resultText);
    Outcome o;
    o.text = modelTextOf(result, resultText);
    o.code = errorCodeOf(result, o.text, pending.execKind.trimmed());
    o.success = o.code.isEmpty()
                && (!result.contains(QLatin1String("ok")) || result.value(QLatin1String("ok")).toBool(false));
    o.path = pathOf(pending.args, result);
    return encodeInt64(1, pending.execId) + encodeString(15, pending.toolCallId)
           + encodeMessage(resultFieldForKind(pending.execKind), buildResult(pending, result, o));
}

} // namespace AgentV1Codec

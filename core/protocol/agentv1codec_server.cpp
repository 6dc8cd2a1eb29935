#include "core/protocol/agentv1codec.h"
#include "core/protocol/protowire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <limits>

using namespace ProtoWire;

namespace AgentV1Codec {

namespace {

struct FieldName {
    int field;
    const char *name;
};

QList<ProtoField> messageAt(const QList<ProtoField> &fields, int number)
{
    return parseFields(fieldBytes(fields, number));
}

// Numbers become JSON integers from their low 32 bits.
qint32 int32At(const QList<ProtoField> &fields, int number)
{
    return qint32(quint32(quint64(fieldInt(fields, number, 0))));
}

bool boolAt(const QList<ProtoField> &fields, int number)
{
    return fieldInt(fields, number, 0) != 0;
}

bool isIdentChar(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.'
               || u == '/' || u == '_';
    return c.isLetter() || c.isNumber();
}

bool looksLikeToolIdent(const QString &s)
{
    const QString t = s.trimmed();
    if (t.isEmpty() || t.size() > 64)
        return false;
    const QChar first = t.at(0);
    const char16_t u = first.unicode();
    const bool firstOk = u < 0x80 ? (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') : first.isLetter();
    if (!firstOk)
        return false;
    for (const QChar c : t) {
        if (!isIdentChar(c))
            return false;
    }
    return true;
}

QString subagentTypeFromTaskArgsField(const QByteArray &field)
{
    static constexpr FieldName kTypes[] = {
        {1, "generalPurpose"}, {2, "computerUse"}, {3, "custom"},  {4, "explore"},
        {5, "videoReview"},    {6, "shell"},       {7, "browser-use"}, {8, "shell"},
        {9, "vmSetupHelper"},  {10, "debug"},      {11, "vorlex-guide"}, {12, "videoReview"},
    };
    if (field.isEmpty())
        return {};
    const QString t = QString::fromUtf8(field).trimmed();
    if (looksLikeToolIdent(t))
        return t;
    const QList<ProtoField> g = parseFields(field);
    for (const FieldName &row : kTypes) {
        if (!hasField(g, row.field))
            continue;
        if (row.field == 3) {
            const QString custom = fieldString(messageAt(g, 3), 1).trimmed();
            if (!custom.isEmpty())
                return custom;
        }
        return QString::fromLatin1(row.name);
    }
    return {};
}

QString descriptionFromPrompt(const QString &prompt, const QString &subagentType)
{
    QString description = prompt.simplified().split(u' ', Qt::SkipEmptyParts).mid(0, 5).join(u' ');
    if (description.size() > 48)
        description = description.left(45).trimmed() + QLatin1String("...");
    if (description.isEmpty()) {
        description = subagentType.trimmed();
        if (description.isEmpty())
            description = QStringLiteral("Subagent");
    }
    return description;
}

// Two layouts: the newer one carries a call id, a type name and the prompt
// in fields 1, 2 and 4; the older one a description, the prompt and a oneof
// of sub-agent types in fields 1, 2 and 3.
QJsonObject parseTaskArgs(const QList<ProtoField> &f)
{
    const QString s1 = fieldString(f, 1);
    const QString s2 = fieldString(f, 2);
    const QString s4 = fieldString(f, 4);
    const bool promptLike = !s4.trimmed().isEmpty()
                            && (s4.contains(u' ') || s4.contains(u'\n') || s4.size() > 24);
    QJsonObject args;
    if (looksLikeToolIdent(s2) || promptLike) {
        args.insert(QLatin1String("tool_call_id"), s1);
        args.insert(QLatin1String("subagent_type"), s2);
        args.insert(QLatin1String("model"), fieldString(f, 3));
        args.insert(QLatin1String("prompt"), s4);
        if (hasField(f, 5))
            args.insert(QLatin1String("readonly"), boolAt(f, 5));
        if (const QString resume = fieldString(f, 6); !resume.isEmpty())
            args.insert(QLatin1String("resume"), resume);
        if (hasField(f, 7))
            args.insert(QLatin1String("run_in_background"), boolAt(f, 7));
        args.insert(QLatin1String("description"), descriptionFromPrompt(s4, s2));
        return args;
    }
    args.insert(QLatin1String("description"), s1);
    args.insert(QLatin1String("prompt"), s2);
    if (const QString type = subagentTypeFromTaskArgsField(fieldBytes(f, 3)); !type.isEmpty())
        args.insert(QLatin1String("subagent_type"), type);
    if (!s4.trimmed().isEmpty())
        args.insert(QLatin1String("model"), s4);
    if (const QString resume = fieldString(f, 5); !resume.isEmpty())
        args.insert(QLatin1String("resume"), resume);
    return args;
}

QJsonObject parseGrepArgs(const QList<ProtoField> &f)
{
    QJsonObject args;
    args.insert(QLatin1String("pattern"), fieldString(f, 1));
    args.insert(QLatin1String("path"), fieldString(f, 2));
    args.insert(QLatin1String("glob"), fieldString(f, 3));
    args.insert(QLatin1String("output_mode"), fieldString(f, 4));
    const auto both = [&](int number, const char *shortKey, const char *longKey, bool isBool) {
        if (!hasField(f, number))
            return;
        const QJsonValue value = isBool ? QJsonValue(boolAt(f, number)) : QJsonValue(int32At(f, number));
        args.insert(QLatin1String(shortKey), value);
        args.insert(QLatin1String(longKey), value);
    };
    both(5, "-B", "context_before", false);
    both(6, "-A", "context_after", false);
    both(7, "-C", "context", false);
    both(8, "-i", "case_insensitive", true);
    args.insert(QLatin1String("type"), fieldString(f, 9));
    if (hasField(f, 10))
        args.insert(QLatin1String("head_limit"), int32At(f, 10));
    if (hasField(f, 11))
        args.insert(QLatin1String("multiline"), boolAt(f, 11));
    args.insert(QLatin1String("tool_call_id"), fieldString(f, 14));
    if (hasField(f, 16))
        args.insert(QLatin1String("offset"), int32At(f, 16));
    return args;
}

QJsonObject parseExecArgs(const QString &execKind, const QByteArray &argsMessage)
{
    const QList<ProtoField> f = parseFields(argsMessage);
    QJsonObject args;
    const auto put = [&args](const char *key, const QJsonValue &value) { args.insert(QLatin1String(key), value); };
    if (execKind == QLatin1String("Read")) {
        put("path", fieldString(f, 1));
        put("tool_call_id", fieldString(f, 2));
        if (hasField(f, 4))
            put("offset", int32At(f, 4));
        if (hasField(f, 5))
            put("limit", int32At(f, 5));
    } else if (execKind == QLatin1String("Shell")) {
        put("command", fieldString(f, 1));
        put("working_directory", fieldString(f, 2));
        const qint32 timeout = int32At(f, 3);
        if (timeout > 0) {
            put("timeout", timeout);
            // Saturate rather than wrap: a huge timeout must not turn negative.
            const qint64 ms = qint64(timeout) * 1000;
            put("block_until_ms", qint32(qMin<qint64>(ms, std::numeric_limits<qint32>::max())));
        }
        put("description", fieldString(f, 15));
        // A retry the automatic review told the model to make: without these
        // the command is blocked again and the user never sees the card.
        if (hasField(f, 16))
            put("request_smart_mode_approval", boolAt(f, 16));
        if (const QString reason = fieldString(f, 17); !reason.isEmpty())
            put("smart_mode_block_reason", reason);
    } else if (execKind == QLatin1String("Write")) {
        put("path", fieldString(f, 1));
        put("contents", fieldString(f, 2));
        put("file_text", fieldString(f, 2));
    } else if (execKind == QLatin1String("Delete") || execKind == QLatin1String("ReadLints")) {
        put("path", fieldString(f, 1));
    } else if (execKind == QLatin1String("LS") || execKind == QLatin1String("Ls")) {
        put("path", fieldString(f, 1));
        put("target_directory", fieldString(f, 1));
    } else if (execKind == QLatin1String("Grep")) {
        args = parseGrepArgs(f);
    } else if (execKind == QLatin1String("Glob")) {
        put("glob_pattern", fieldString(f, 1));
        put("pattern", fieldString(f, 1));
        put("target_directory", fieldString(f, 2));
        put("path", fieldString(f, 2));
    } else if (execKind == QLatin1String("StrReplace")) {
        put("path", fieldString(f, 1));
        if (!fieldBytes(f, 2).isEmpty()) {
            const QList<ProtoField> e = messageAt(f, 2);
            put("old_string", fieldString(e, 1));
            put("new_string", fieldString(e, 2));
        }
    } else if (execKind == QLatin1String("WebFetch")) {
        put("url", fieldString(f, 1));
    } else if (execKind == QLatin1String("Task")) {
        args = parseTaskArgs(f);
    }
    return args;
}

bool isLocalMcpTool(const QString &ns, const QString &name)
{
    static const QStringList kLocal{
        QStringLiteral("TodoWrite"),      QStringLiteral("ReadTodos"),      QStringLiteral("Await"),
        QStringLiteral("AskQuestion"),    QStringLiteral("SwitchMode"),     QStringLiteral("CreatePlan"),
        QStringLiteral("WebSearch"),      QStringLiteral("ApplyPatch"),     QStringLiteral("EditNotebook"),
        QStringLiteral("SemanticSearch"), QStringLiteral("GetMcpTools"),    QStringLiteral("GetDynamicTools"),
        QStringLiteral("GenerateImage"),  QStringLiteral("ReadLints")};
    return ns == QLatin1String("vorlex-local") || kLocal.contains(name);
}

// MCP arguments travel as text; values that read as JSON, a literal or a
// canonical 32-bit integer get their JSON type back.
QJsonValue mcpArgumentValue(const QString &raw)
{
    const QString t = raw.trimmed();
    if (t.startsWith(u'{') || t.startsWith(u'[')) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(t.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && !doc.isNull())
            return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    if (t == QLatin1String("true"))
        return true;
    if (t == QLatin1String("false"))
        return false;
    if (t == QLatin1String("null"))
        return QJsonValue::Null;
    bool ok = false;
    const int number = t.toInt(&ok, 10);
    if (ok && QString::number(number) == t)
        return number;
    return raw;
}

QJsonObject parseMcpArgs(const QByteArray &argsMessage, QString *toolName)
{
    const QList<ProtoField> f = parseFields(argsMessage);
    QJsonObject arguments;
    for (const ProtoField &field : f) {
        if (field.number != 2 || field.wireType != LengthDelimited)
            continue;
        const QList<ProtoField> entry = parseFields(field.bytes);
        const QString key = fieldString(entry, 1);
        if (!key.isEmpty())
            arguments.insert(key, mcpArgumentValue(fieldString(entry, 2)));
    }
    const QString name5 = fieldString(f, 5);
    const QString name = name5.isEmpty() ? fieldString(f, 1) : name5;
    const QString ns4 = fieldString(f, 4);
    if (!isLocalMcpTool(ns4, name)) {
        const QString ns9 = fieldString(f, 9);
        *toolName = QStringLiteral("CallDynamicTool");
        return QJsonObject{{QLatin1String("namespace"), ns9.isEmpty() ? ns4 : ns9},
                           {QLatin1String("toolName"), name},
                           {QLatin1String("arguments"), arguments}};
    }
    *toolName = name == QLatin1String("GetDynamicTools") ? QStringLiteral("GetMcpTools") : name;
    return arguments;
}

void parseExecRequest(const QByteArray &bytes, AgentV1ServerEvent &event)
{
    static constexpr FieldName kMap[] = {
        {2, "Shell"},   {3, "Write"},     {4, "Delete"},          {5, "Grep"},  {7, "Read"},    {8, "LS"},
        {9, "ReadLints"}, {10, "RequestContext"}, {11, "MCP"},     {14, "Shell"}, {20, "WebFetch"}, {28, "Task"},
        {41, "ShellAllowlistPrecheck"}, {42, "McpAllowlistPrecheck"}, {43, "WebFetchAllowlistPrecheck"},
        {47, "StrReplace"}, {50, "Glob"},
    };
    const QList<ProtoField> x = parseFields(bytes);
    event.execId = fieldInt(x, 1, 0);
    event.toolCallId = fieldString(x, 15);
    const FieldName *match = nullptr;
    for (const FieldName &row : kMap) {
        if (hasField(x, row.field)) {
            match = &row;
            break;
        }
    }
    if (!match) {
        event.execKind = QStringLiteral("Unknown");
        return;
    }
    event.execKind = QString::fromLatin1(match->name);
    event.execField = match->field;
    if (event.execKind == QLatin1String("MCP"))
        event.args = parseMcpArgs(fieldBytes(x, 11), &event.mcpToolName);
    else
        event.args = parseExecArgs(event.execKind, fieldBytes(x, match->field));
    if (event.toolCallId.isEmpty())
        event.toolCallId = event.args.value(QLatin1String("tool_call_id")).toString();
}

// Whether [data, data + size) is exactly one length-delimited field
// `number`; where its content starts and how long it is.
bool soleLengthField(const char *data, qsizetype size, int number, qsizetype *offset, qsizetype *length)
{
    qsizetype at = 0;
    const auto varint = [&](quint64 *value) {
        *value = 0;
        for (int shift = 0; shift < 64 && at < size; shift += 7) {
            const auto byte = uchar(data[at++]);
            *value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        return false;
    };
    quint64 tag = 0;
    quint64 bytes = 0;
    if (!varint(&tag) || tag != (quint64(number) << 3 | 2) || !varint(&bytes) || bytes != quint64(size - at))
        return false;
    *offset = at;
    *length = qsizetype(bytes);
    return true;
}

// A text or thinking delta, the bulk of every stream, read in place: one
// long delta costs its text and no copy of its bytes on the way.
bool parseDeltaInPlace(const QByteArray &message, AgentV1ServerEvent *event)
{
    const char *data = message.constData();
    qsizetype updateAt = 0;
    qsizetype updateSize = 0;
    if (!soleLengthField(data, message.size(), 1, &updateAt, &updateSize))
        return false;
    for (const int kind : {1, 4}) {
        qsizetype deltaAt = 0;
        qsizetype deltaSize = 0;
        if (!soleLengthField(data + updateAt, updateSize, kind, &deltaAt, &deltaSize))
            continue;
        qsizetype textAt = 0;
        qsizetype textSize = 0;
        if (!soleLengthField(data + updateAt + deltaAt, deltaSize, 1, &textAt, &textSize))
            return false;
        event->kind = kind == 1 ? QStringLiteral("text_delta") : QStringLiteral("thinking_delta");
        event->text = QString::fromUtf8(data + updateAt + deltaAt + textAt, textSize);
        return true;
    }
    return false;
}

} // namespace

AgentV1ServerEvent parseServerMessage(const QByteArray &message)
{
    AgentV1ServerEvent event;
    if (parseDeltaInPlace(message, &event))
        return event;
    const QList<ProtoField> fields = parseFields(message);
    if (hasField(fields, 1)) {
        const QList<ProtoField> u = messageAt(fields, 1);
        if (hasField(u, 1)) {
            event.kind = QStringLiteral("text_delta");
            event.text = fieldString(messageAt(u, 1), 1);
        } else if (hasField(u, 4)) {
            event.kind = QStringLiteral("thinking_delta");
            event.text = fieldString(messageAt(u, 4), 1);
        } else if (hasField(u, 14)) {
            event.kind = QStringLiteral("turn_ended");
            const QList<ProtoField> t = messageAt(u, 14);
            event.promptTokens = qint32(quint32(fieldFixed64(t, 1, 0)));
            event.completionTokens = qint32(quint32(fieldFixed64(t, 2, 0)));
        } else if (hasField(u, 13)) {
            event.kind = QStringLiteral("heartbeat");
        } else {
            event.kind = QStringLiteral("interaction_other");
        }
    } else if (hasField(fields, 2)) {
        event.kind = QStringLiteral("exec");
        parseExecRequest(fieldBytes(fields, 2), event);
    } else if (hasField(fields, 3)) {
        event.kind = QStringLiteral("checkpoint");
    } else if (hasField(fields, 5)) {
        event.kind = QStringLiteral("exec_control");
    } else if (hasField(fields, 4)) {
        const QList<ProtoField> kv = messageAt(fields, 4);
        event.kvId = fieldInt(kv, 1, 0);
        if (hasField(kv, 2)) {
            event.kind = QStringLiteral("kv_get");
            event.kvKey = fieldBytes(messageAt(kv, 2), 1);
        } else {
            event.kind = QStringLiteral("kv_set");
            const QList<ProtoField> s = messageAt(kv, 3);
            event.kvKey = fieldBytes(s, 1);
            event.kvValue = fieldBytes(s, 2);
        }
    } else if (hasField(fields, 7)) {
        event.kind = QStringLiteral("interaction_query");
        const QList<ProtoField> q = messageAt(fields, 7);
        event.queryId = fieldInt(q, 1, 0);
        for (const ProtoField &f : q) {
            if (f.number != 1) {
                event.queryKind = f.number;
                break;
            }
        }
    } else {
        event.kind = QStringLiteral("ignored");
    }
    return event;
}

} // namespace AgentV1Codec

#include "core/tools/toolregistry.h"

#include "core/app/applog.h"
#include "core/events/eventbus.h"
#include "core/app/ownerfolder.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

namespace {

constexpr qsizetype kMaxFileIdLength = 96;

QString safeFileId(const QString &requestId)
{
    QString id = requestId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : requestId;
    for (QChar &c : id) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return id.left(kMaxFileIdLength);
}

bool exemptFromSpill(const QString &toolName)
{
    static const QStringList exempt{QStringLiteral("Read"), QStringLiteral("fs.read"), QStringLiteral("fs.read_range"),
                                    QStringLiteral("GetMcpTools"), QStringLiteral("GetDynamicTools")};
    for (const QString &name : exempt) {
        if (toolNamesEquivalent(toolName, name))
            return true;
    }
    return false;
}

constexpr int kLookValueByValueBytes = 4096;

// Whether a text may hold a key word once written as JSON: escapes written
// with a backslash could join letters into one, so a text needing any is
// taken as possible.
bool textMayHoldSecret(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c == QLatin1Char('"') || c == QLatin1Char('\\'))
            return true;
    }
    return PrefRuntime::mayHoldSecret(QStringView(text));
}

// Whether the compact JSON of `value` may hold a key word of the secret
// scrub. Key words are letters only and JSON puts punctuation between
// tokens, so each key and text can be looked at alone; numbers and
// true/false/null hold none.
bool valuesMayHoldSecret(const QJsonValue &value)
{
    if (value.isString())
        return textMayHoldSecret(value.toString());
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(), [](const QJsonValue &item) { return valuesMayHoldSecret(item); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (textMayHoldSecret(it.key()) || valuesMayHoldSecret(it.value()))
                return true;
        }
    }
    return false;
}

bool looksSecretKey(const QString &name)
{
    const QString lower = name.toLower();
    return lower.contains(QLatin1String("password")) || lower.contains(QLatin1String("secret"))
        || lower.contains(QLatin1String("token")) || lower.contains(QLatin1String("authorization"))
        || lower.contains(QLatin1String("api_key")) || lower == QLatin1String("key")
        || lower.endsWith(QLatin1String("_key")) || lower.endsWith(QLatin1String("apikey"));
}

// Event payloads built from templates: a JSON object put together key by
// key costs more than the rest of a quick call. Values are set by position,
// found once, so a call pays no key search. Kept per thread: copying one
// shared template would write its reference count from every thread.
struct EventTemplates {
    QJsonObject completed;
    qsizetype completedOkAt = 0;
    qsizetype completedErrorCodeAt = 0;
    qsizetype completedErrorCategoryAt = 0;
    qsizetype completedLifecycleAt = 0;
    qsizetype completedDurationAt = 0;
    qsizetype completedInputBytesAt = 0;
    qsizetype completedOutputBytesAt = 0;
    QStringList argumentKeys;
    QJsonObject started;
    qsizetype startedRequestIdAt = 0;
    qsizetype startedInputBytesAt = 0;
};

qsizetype positionOf(const QJsonObject &object, QLatin1String key)
{
    return object.constFind(key) - object.constBegin();
}

EventTemplates &eventTemplates(const QString &toolName)
{
    thread_local QHash<QString, EventTemplates> cache;
    auto it = cache.find(toolName);
    if (it != cache.end())
        return it.value();
    if (cache.size() >= 512)
        cache.clear();
    EventTemplates templates;
    templates.completed = QJsonObject{{QStringLiteral("tool"), toolName},
                                      {QStringLiteral("ok"), true},
                                      {QStringLiteral("error_code"), QString()},
                                      {QStringLiteral("error_category"), QString()},
                                      {QStringLiteral("duration_ms"), 0},
                                      {QStringLiteral("lifecycle"), toolLifecycleToString(ToolLifecycle::Completed)},
                                      {QStringLiteral("input_bytes"), 0},
                                      {QStringLiteral("output_bytes"), 0}};
    templates.completedOkAt = positionOf(templates.completed, QLatin1String("ok"));
    templates.completedErrorCodeAt = positionOf(templates.completed, QLatin1String("error_code"));
    templates.completedErrorCategoryAt = positionOf(templates.completed, QLatin1String("error_category"));
    templates.completedLifecycleAt = positionOf(templates.completed, QLatin1String("lifecycle"));
    templates.completedDurationAt = positionOf(templates.completed, QLatin1String("duration_ms"));
    templates.completedInputBytesAt = positionOf(templates.completed, QLatin1String("input_bytes"));
    templates.completedOutputBytesAt = positionOf(templates.completed, QLatin1String("output_bytes"));
    return cache.insert(toolName, templates).value();
}

} // namespace

QJsonObject ToolRegistry::redactedEventPayload(const QString &toolName, const QJsonObject &arguments,
                                               const QString &requestId)
{
    return eventPayload(toolName, arguments, requestId, jsonByteSize(arguments));
}

QJsonObject ToolRegistry::eventPayload(const QString &toolName, const QJsonObject &arguments, const QString &requestId,
                                       int inputBytes)
{
    EventTemplates &templates = eventTemplates(toolName);
    const QStringList given = arguments.keys();
    if (templates.started.isEmpty() || given != templates.argumentKeys) {
        QStringList keys;
        for (const QString &key : given) {
            if (!looksSecretKey(key))
                keys.append(key);
        }
        keys.sort(Qt::CaseSensitive);
        templates.argumentKeys = given;
        templates.started = QJsonObject{{QStringLiteral("tool"), toolName},
                                        {QStringLiteral("request_id"), QString()},
                                        {QStringLiteral("input_bytes"), 0},
                                        {QStringLiteral("input_keys"), QJsonArray::fromStringList(keys)}};
        templates.startedRequestIdAt = positionOf(templates.started, QLatin1String("request_id"));
        templates.startedInputBytesAt = positionOf(templates.started, QLatin1String("input_bytes"));
    }
    QJsonObject payload = templates.started;
    const QJsonObject::iterator values = payload.begin();
    values[templates.startedRequestIdAt] = requestId;
    values[templates.startedInputBytesAt] = inputBytes;
    return payload;
}

void ToolRegistry::spillOutput(ToolResult *result, const ToolExecutionContext &context) const
{
    WorkspaceService *workspace = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        workspace = m_workspace;
    }
    // Spill files are written with local file calls; a remote workspace's
    // root names a folder on another machine.
    if (!workspace || !workspace->isOpen() || !workspace->handle().isLocal())
        return;
    const QString root = workspace->root();
    if (root.isEmpty())
        return;
    const QString folder = QDir(root).filePath(QStringLiteral(".vorlex/tool-output"));
    if (!makeOwnerOnlyFolder(folder, root))
        return;
    // A checked-out repository could make the folder a link to anywhere.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty() || !PathGuard::pathInsideRoot(QFileInfo(folder).canonicalFilePath(), canonicalRoot))
        return;

    // A unique suffix: a request id that comes again must not replace output
    // that an earlier result still points to.
    QString fileName;
    QString absolute;
    for (int attempt = 0; attempt < 4 && fileName.isEmpty(); ++attempt) {
        // Named for the conversation: the folder holds every conversation's output.
        const QString candidate = RuntimeOutput::ownedFileName(
            context.conversationId, QStringLiteral("%1-%2.json")
                                        .arg(safeFileId(context.requestId),
                                             QUuid::createUuid().toString(QUuid::Id128).left(12)));
        const QString path = QDir(folder).filePath(candidate);
        if (!QFileInfo::exists(path)) {
            fileName = candidate;
            absolute = path;
        }
    }
    if (fileName.isEmpty())
        return;

    const QByteArray bytes = QJsonDocument(result->data).toJson(QJsonDocument::Indented);
    QSaveFile file(absolute);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit())
        return;

    const QString relative = QStringLiteral(".vorlex/tool-output/%1").arg(fileName);
    result->data = QJsonObject{
        {QStringLiteral("overflow"), true},
        {QStringLiteral("blob_ref"), true},
        {QStringLiteral("schema"), QStringLiteral("vorlex.tool_blob.v1")},
        {QStringLiteral("path"), relative},
        {QStringLiteral("sha256"),
         QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
        {QStringLiteral("byte_size"), qint64(bytes.size())},
        {QStringLiteral("preview"), QString::fromUtf8(bytes.left(kSpillPreviewBytes))},
        {QStringLiteral("hint"),
         QStringLiteral("Full tool output was spilled to a pretty-printed JSON file (multiple lines). Use Grep on "
                        "`path`, or Read with offset/limit (1-based lines). This is NOT the original source file.")},
    };
    result->metadata.truncated = true;
    result->metadata.outputBytes = jsonByteSize(result->data);
}

ToolResult ToolRegistry::finish(ToolResult result, const ToolDefinition &definition,
                                const ToolExecutionContext &context, qint64 startedMs, int inputBytes,
                                ToolLifecycle lifecycle)
{
    result.syncErrorFields();
    result.metadata.requestId = context.requestId;
    result.metadata.tool = definition.name;
    result.metadata.version = definition.version;
    result.metadata.durationMs = qMax<qint64>(0, QDateTime::currentMSecsSinceEpoch() - startedMs);
    result.metadata.inputBytes = inputBytes;
    // Counted, not written: only output that may hold a secret is serialised,
    // for the scrub. A small output is looked at value by value; a large one
    // is looked at as the text the scrub reads.
    result.metadata.outputBytes = jsonByteSize(result.data);
    QByteArray compact;
    bool maySecret = false;
    // A caller that takes the whole result (the local API's routes) hands it
    // to the user's own editor, never to a model: a scrub would only change
    // the file it shows and saves.
    const bool looked = result.ok && !context.wholeResult;
    if (looked && result.metadata.outputBytes <= kLookValueByValueBytes) {
        maySecret = valuesMayHoldSecret(result.data);
    } else if (looked) {
        compact = QJsonDocument(result.data).toJson(QJsonDocument::Compact);
        maySecret = PrefRuntime::mayHoldSecret(QByteArrayView(compact));
    }

    // Scrubbed before any spill, so a likely secret never reaches the disk either.
    if (maySecret && PrefRuntime::leakDetection()) {
        if (compact.isNull())
            compact = QJsonDocument(result.data).toJson(QJsonDocument::Compact);
        bool changed = false;
        const QString text = QString::fromUtf8(compact);
        const QString scrubbed = PrefRuntime::redactSecrets(text, &changed);
        if (changed) {
            const QJsonDocument doc = QJsonDocument::fromJson(scrubbed.toUtf8());
            // A scrub that broke the JSON must not hand the unscrubbed output on.
            result.data = doc.isObject() && !doc.object().isEmpty()
                ? doc.object()
                : QJsonObject{{QStringLiteral("redacted"), true},
                              {QStringLiteral("text"), scrubbed}};
            AppLog::instance()->warn(QStringLiteral("Redacted likely secret in %1 output").arg(definition.name));
        }
    }

    if (result.ok && !context.wholeResult && result.metadata.outputBytes > kSpillThresholdBytes
        && !result.data.value(QStringLiteral("overflow")).toBool()
        && !result.data.value(QStringLiteral("blob_ref")).toBool() && !exemptFromSpill(definition.name)
        && !result.data.value(QStringLiteral("range_applied")).toBool()
        && result.data.value(QStringLiteral("output_file_path")).toString().isEmpty())
        spillOutput(&result, context);

    if (result.data.value(QStringLiteral("truncated")).toBool())
        result.metadata.truncated = true;

    ToolLifecycle final = ToolLifecycle::Failed;
    if (lifecycle == ToolLifecycle::Cancelled || result.error.category == QLatin1String("cancelled")) {
        result.metadata.cancelled = true;
        final = ToolLifecycle::Cancelled;
    } else if (lifecycle == ToolLifecycle::TimedOut || result.error.category == QLatin1String("timeout")) {
        result.metadata.timedOut = true;
        final = ToolLifecycle::TimedOut;
    } else if (result.ok) {
        final = ToolLifecycle::Completed;
    } else {
        final = result.metadata.lifecycle;
        if (final == ToolLifecycle::Created || final == ToolLifecycle::Running)
            final = lifecycle;
    }
    result.metadata.lifecycle = final;

    m_metrics.record(definition.name, final, result.metadata.durationMs);

    if (m_bus) {
        QString topic = QStringLiteral("tool.failed");
        if (result.ok)
            topic = QStringLiteral("tool.completed");
        else if (result.metadata.cancelled)
            topic = QStringLiteral("tool.cancelled");
        else if (result.metadata.timedOut)
            topic = QStringLiteral("tool.timed_out");
        const EventTemplates &templates = eventTemplates(definition.name);
        QJsonObject payload = templates.completed;
        const QJsonObject::iterator values = payload.begin();
        // The template holds a plain success; any other end is written in.
        if (final != ToolLifecycle::Completed || !result.ok || !result.errorCode.isEmpty()
            || !result.error.category.isEmpty()) {
            values[templates.completedOkAt] = result.ok;
            values[templates.completedErrorCodeAt] = result.errorCode;
            values[templates.completedErrorCategoryAt] = result.error.category;
            values[templates.completedLifecycleAt] = toolLifecycleToString(final);
        }
        values[templates.completedDurationAt] = result.metadata.durationMs;
        values[templates.completedInputBytesAt] = result.metadata.inputBytes;
        values[templates.completedOutputBytesAt] = result.metadata.outputBytes;
        m_bus->publish(topic, context.requestId, payload);
    }
    if (AppLog *log = AppLog::instance(); log->isListened())
        log->info(QStringLiteral("tool end name=%1 request=%2 status=%3 duration_ms=%4 error=%5")
                      .arg(definition.name, context.requestId, toolLifecycleToString(final))
                      .arg(result.metadata.durationMs)
                      .arg(result.errorCode.isEmpty() ? QStringLiteral("-") : result.errorCode));
    return result;
}

#include "core/tools/fs/fsedittools.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/fs/fileoperationlock.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/text/rivodestrreplace.h"
#include "core/tools/tooljsonschema.h"
#include "core/text/workspacetext.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QHash>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace FsTools;

namespace {
constexpr qint64 kPayloadCap = 2097152;
constexpr int kMaxExpectedCount = 1000;

struct PatchInput {
    QString relativePath;
    QString absolutePath;
    QString lockKey;
    QString oldText;
    QString newText;
    int expected = 1;
};

// One file to write: its text after every patch that names it, in patch order.
struct Planned {
    QString relativePath;
    QString absolutePath;
    QString lockKey;
    QString newText;
    int patches = 0;
};

int expectedCountOf(const QJsonObject &patch)
{
    const QJsonValue value = patch.value(QStringLiteral("expected_count"));
    if (!value.isDouble() || value.toDouble() != std::floor(value.toDouble()))
        return 1;
    return int(std::clamp(value.toDouble(), 1.0, double(kMaxExpectedCount)));
}

QJsonObject resultData(const QJsonArray &changed, const QJsonArray &failed, int applied, int notApplied)
{
    return QJsonObject{{QStringLiteral("files_changed"), changed},
                       {QStringLiteral("files_failed"), failed},
                       {QStringLiteral("patches_applied"), applied},
                       {QStringLiteral("patches_failed"), notApplied},
                       {QStringLiteral("conflicts"), QJsonArray()}};
}

ToolResult outcomeFailure(const RivodeStrReplace::Outcome &outcome, const PatchInput &patch)
{
    using Outcome = RivodeStrReplace::Outcome;
    if (outcome.status == Outcome::NotFound)
        return ToolResult::fail(
            409, makeToolError(QStringLiteral("patch_context_not_found"),
                               QStringLiteral("%1 (%2)").arg(outcome.message, patch.relativePath),
                               QStringLiteral("not_found"),
                               QJsonObject{{QStringLiteral("path"), patch.relativePath},
                                           {QStringLiteral("used_whitespace_insensitive"),
                                            outcome.usedWhitespaceInsensitive}},
                               false));
    if (outcome.status == Outcome::CountMismatch)
        return ToolResult::fail(409, makeToolError(QStringLiteral("patch_conflict"), outcome.message,
                                                   QStringLiteral("execution"),
                                                   QJsonObject{{QStringLiteral("path"), patch.relativePath},
                                                               {QStringLiteral("found"), outcome.matches},
                                                               {QStringLiteral("expected_count"), patch.expected}},
                                                   false));
    return ToolResult::fail(400, QStringLiteral("invalid_input"), outcome.message);
}

// Loads a patch target for editing, filing its old bytes with the checkpoint.
// `marks` receives the byte-order marks the file begins with.
ToolResult loadTarget(IFileBackend *backend, const PatchInput &patch, const QJsonObject &args,
                      const ToolExecutionContext &ctx, QString *text, QString *marks, QByteArray *raw)
{
    const FileStat st = backend->stat(patch.absolutePath);
    ToolResult refused;
    if (refuseNoFile(st, patch.relativePath, &refused))
        return refused;
    if (!st.exists)
        return ToolResult::fail(404, QStringLiteral("not_found"), tr("Patch target not found: %1").arg(patch.relativePath));
    QByteArray bytes;
    const ToolResult read = readForEdit(backend, patch.absolutePath, st.size, "Target file exceeds the edit size cap",
                                        "Refusing to patch a binary file", &bytes);
    if (!read.ok)
        return read;
    checkpointLoadedContent(args, ctx, patch.absolutePath, patch.relativePath, bytes, true);
    *raw = bytes;
    return decodeForEdit(bytes, text, marks);
}
}

ToolDefinition FsApplyPatchTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.apply_patch"),
        QStringLiteral("Apply patches to one or more files using Rivode StrReplace matching (EOL-normalized exact "
                       "match, then whitespace-insensitive fallback). Each patch requires old_text to match "
                       "expected_count times (default 1). Files are validated first; each is replaced whole. Multi-file "
                       "apply is not a single filesystem transaction: a file that fails is named, the others are written."),
        QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 30000);
    d.supportsCancellation = true;
    const QJsonObject patch = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Target file inside the workspace"))},
         {QStringLiteral("old_text"), ToolJsonSchema::stringProp(QStringLiteral("Exact context that must exist in the file"))},
         {QStringLiteral("new_text"), ToolJsonSchema::stringProp(QStringLiteral("Replacement text"))},
         {QStringLiteral("expected_count"),
          ToolJsonSchema::integerProp(QStringLiteral("How many exact matches old_text must have"), 1, kMaxExpectedCount,
                                      true)}},
        {QStringLiteral("path"), QStringLiteral("old_text"), QStringLiteral("new_text")}, false);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("patches"), ToolJsonSchema::arrayProp(patch, QStringLiteral("Patch operations"), 32, 1)}},
        {QStringLiteral("patches")}, false);
    d.outputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("patches_applied"), ToolJsonSchema::integerProp(QString())},
         {QStringLiteral("files_changed"), ToolJsonSchema::arrayProp(ToolJsonSchema::stringProp(QString()), QString())},
         {QStringLiteral("files_failed"), ToolJsonSchema::arrayProp(QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}, QString())},
         {QStringLiteral("patches_failed"), ToolJsonSchema::integerProp(QString())},
         {QStringLiteral("conflicts"), ToolJsonSchema::arrayProp(QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}, QString())}},
        {QStringLiteral("patches_applied")}, true);
    return d;
}

ToolResult FsApplyPatchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (cannotStart(ctx, m_workspace, &aborted))
        return aborted;
    const QJsonArray patches = args.value(QStringLiteral("patches")).toArray();
    if (patches.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), tr("patches must not be empty"));

    // Arguments and paths first, so that every target can be locked before the
    // first read. A failure here still lets the patches before it fail first,
    // as they would when read one by one.
    QList<PatchInput> inputs;
    ToolResult inputFailure;
    bool haveInputFailure = false;
    IFileBackend *backend = nullptr;
    for (const QJsonValue &value : patches) {
        if (toolShouldAbort(ctx, &aborted))
            return aborted;
        const QJsonObject object = value.toObject();
        PatchInput input;
        input.oldText = object.value(QStringLiteral("old_text")).toString();
        input.newText = object.value(QStringLiteral("new_text")).toString();
        input.expected = expectedCountOf(object);
        if (input.oldText.isEmpty()) {
            inputFailure = ToolResult::fail(400, QStringLiteral("invalid_input"), tr("old_text must not be empty"));
        } else if (qint64(input.oldText.toUtf8().size()) + input.newText.toUtf8().size() > kPayloadCap) {
            inputFailure = ToolResult::fail(400, QStringLiteral("too_large"), tr("Patch payload exceeds 2MiB"));
        } else {
            PathResolveResult resolved;
            if (resolveInside(m_workspace, object.value(QStringLiteral("path")).toString(), PathAccess::Write, &resolved, &inputFailure)
                && !(backend = m_workspace->fileBackend()))
                inputFailure = failNoBackend();
            input.relativePath = resolved.relativePath;
            input.absolutePath = resolved.absolutePath;
        }
        if (!inputFailure.errorCode.isEmpty()) {
            haveInputFailure = true;
            break;
        }
        input.lockKey = FileOperationLock::keyFor(input.absolutePath);
        inputs.append(input);
    }

    // One global order of taking the locks, so that two calls naming the same
    // files in opposite orders cannot wait on each other.
    QStringList keys;
    for (const PatchInput &input : std::as_const(inputs))
        keys.append(input.lockKey);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::unique_ptr<FileOperationLock::Guard>> guards;
    guards.reserve(size_t(keys.size()));
    for (const QString &key : std::as_const(keys))
        guards.push_back(std::make_unique<FileOperationLock::Guard>(key));

    // Each file's patches go through one edit sequence: a later patch of the
    // same file matches the text the earlier ones left, and the file's text is
    // put together once, after its last patch.
    QList<Planned> plans;
    QHash<QString, qsizetype> planOfKey;
    QHash<QString, RivodeStrReplace::EditSequence> sequenceOfKey;
    QHash<QString, QString> marksOfKey;
    QHash<QString, QByteArray> readOfKey;
    QHash<QString, QList<RivodeStrReplace::EditSequence::Edit>> editsOfKey;
    for (const PatchInput &input : std::as_const(inputs))
        editsOfKey[input.lockKey].append({input.oldText, input.newText, false, input.expected});
    for (const PatchInput &input : std::as_const(inputs)) {
        auto sequence = sequenceOfKey.find(input.lockKey);
        if (sequence == sequenceOfKey.end()) {
            QString text;
            QString marks;
            QByteArray raw;
            const ToolResult loaded = loadTarget(backend, input, args, ctx, &text, &marks, &raw);
            if (!loaded.ok)
                return loaded;
            marksOfKey.insert(input.lockKey, marks);
            readOfKey.insert(input.lockKey, raw);
            sequence = sequenceOfKey.insert(input.lockKey, RivodeStrReplace::EditSequence(text));
            sequence->expect(editsOfKey.value(input.lockKey));
        }
        const RivodeStrReplace::Outcome outcome = sequence->apply(input.oldText, input.newText, false, input.expected);
        if (outcome.status == RivodeStrReplace::Outcome::AlreadyApplied)
            continue;
        if (outcome.status != RivodeStrReplace::Outcome::Replaced)
            return outcomeFailure(outcome, input);
        auto plan = planOfKey.constFind(input.lockKey);
        if (plan == planOfKey.cend()) {
            planOfKey.insert(input.lockKey, plans.size());
            plans.append({input.relativePath, input.absolutePath, input.lockKey, QString(), 1});
        } else {
            ++plans[*plan].patches;
        }
    }
    if (haveInputFailure)
        return inputFailure;
    for (auto it = planOfKey.cbegin(); it != planOfKey.cend(); ++it)
        plans[it.value()].newText = marksOfKey.value(it.key()) + sequenceOfKey.constFind(it.key())->text();

    int patchesLeft = 0;
    for (const Planned &plan : std::as_const(plans))
        patchesLeft += plan.patches;
    int applied = 0;
    QJsonArray changed;
    if (toolShouldAbort(ctx, &aborted)) {
        aborted.data = resultData(changed, QJsonArray(), applied, patchesLeft);
        return aborted;
    }
    // Every file in one batch that shares one sync; each only while it holds
    // what was read, so an edit made meanwhile is left, and named as failed.
    QList<WriteBackItem> items;
    qint64 largest = 0;
    for (const Planned &plan : std::as_const(plans)) {
        const QByteArray was = readOfKey.value(plan.lockKey);
        largest = std::max<qint64>(largest, was.size());
        items.append({plan.absolutePath, plan.newText.toUtf8(),
                      [was](const WriteBackFound &found) { return found.regular && found.content == was; }});
    }
    const QList<FileIoResult> results = backend->writeBackAll(items, largest);
    QJsonArray failed;
    ToolResult firstFailure;
    for (qsizetype i = 0; i < plans.size(); ++i) {
        const Planned &plan = plans.at(i);
        const FileIoResult &io = results.at(i);
        if (!io.ok) {
            const ToolResult written = failIo(io);
            failed.append(QJsonObject{{QStringLiteral("path"), plan.relativePath},
                                      {QStringLiteral("error"), written.error.toJson()}});
            if (firstFailure.errorCode.isEmpty())
                firstFailure = written;
            continue;
        }
        const QByteArray &bytes = items.at(i).bytes;
        AgentCheckpointStore::instance()->noteChange(ctx.conversationId, plan.absolutePath, &bytes);
        publishWritten(m_bus, plan.relativePath, plan.absolutePath, bytes.size(), false,
                       conversationIdOf(args, ctx));
        changed.append(plan.relativePath);
        applied += plan.patches;
        patchesLeft -= plan.patches;
    }
    if (!failed.isEmpty()) {
        firstFailure.data = resultData(changed, failed, applied, patchesLeft);
        return firstFailure;
    }
    return ToolResult::success(resultData(changed, QJsonArray(), applied, 0), 200);
}

/*
 * Serves three edit calls of the model: a whole-file write, a text replacement and a patch. Each
 * call first brings its argument names into the form the inner Fs tools read, settles from the
 * preference whether to write or stage, takes the lock of the file and then hands over the edit.
 * Only a patch text is read, changed and stored here step by step; the other forms go through the
 * inner write or replace tool. Successful results mostly get a text for the model on top of their
 * data. The tool objects keep nothing between calls.
 */
#include "core/tools/rivode/rivodeedittools.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/prefs/prefruntime.h"
#include "core/text/codexapplypatch.h"
#include "core/text/replacehints.h"
#include "core/text/workspacetext.h"
#include "core/tools/fs/fileoperationlock.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolarguments.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>

namespace {

const QString kPath = QStringLiteral("path");
const QString kApply = QStringLiteral("apply");
const QString kOldText = QStringLiteral("old_text");
const QString kNewText = QStringLiteral("new_text");
const QString kResultForModel = QStringLiteral("result_for_model");

ToolResult workspaceMissing()
{
    return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
}

// The first of `keys` whose value is a string of at least one character,
// taken as it is: blanks are text to find too.
QString firstString(const QJsonObject &args, std::initializer_list<const char *> keys)
{
    // The order of the keys is their priority, and an empty string doesn't stop the search: with
    // old_string "" and old_text "a" the answer is "a". A number or a missing key is passed over
    // in the same way.
    for (const char *key : keys) {
        const QJsonValue value = args.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty())
            return value.toString();
    }
    return QString();
}

// Whether the first file header of a patch text adds a file.
bool addsFile(const QString &patch)
{
    // Positions decide, so a patch with an add header at 16 and an update header at 90 counts as
    // adding, and the reverse order doesn't. A text with neither header gives false.
    const qsizetype add = patch.indexOf(QLatin1String("*** Add File:"));
    const qsizetype update = patch.indexOf(QLatin1String("*** Update File:"));
    return add >= 0 && (update < 0 || add < update);
}

// Has to run while the file's lock is held and before the edit is stored; later, the checkpoint
// would record the new content as the previous one.
void capture(WorkspaceService *workspace, const QJsonObject &args, const ToolExecutionContext &ctx,
             const QString &path)
{
    if (workspace)
        AgentCheckpointStore::instance()->capturePath(conversationIdOf(args, ctx), workspace, path, taskIdOf(args));
}

} // namespace

// Lists the missing folders first and creates them second, because after the mkdir nothing would
// tell new folders from old ones. Every refusal answers an empty list, which callers treat as
// "nothing made", not as an error.
QStringList RivodeEdit::makeParentFolders(WorkspaceService *workspace, const QString &path)
{
    if (!workspace || path.isEmpty())
        return {};
    // "~/x" or "file:///x" is a path, not a folder to make; a form the
    // resolver refuses gets no folder either.
    QString expanded;
    if (!workspace->expandPathInput(path, &expanded))
        return {};
    const QString normalized = QDir::fromNativeSeparators(expanded);
    const qsizetype slash = normalized.lastIndexOf(QLatin1Char('/'));
    // "src/ui/a.txt" gives "src/ui", "/a.txt" gives "/" and "a.txt" gives nothing. The last two
    // need no folder and leave at the next test.
    const QString dir = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : normalized.left(slash);
    if (dir.isEmpty() || dir == QLatin1String(".") || dir == QLatin1String("/"))
        return {};
    // Joined onto the root, an extra folder's name would become a folder of
    // that name in the main root.
    if (dir == QLatin1String("@extra") || dir.startsWith(QLatin1String("@extra/")))
        return {};
    IFileBackend *backend = workspace->fileBackend();
    if (!backend)
        return {};
    // Cleaning resolves "..", so with the root "/w" the folder "src/../lib" becomes "/w/lib". The
    // walk below cuts the text at slashes and needs a path whose every part is a real folder name.
    const QString absolute = QDir::isAbsolutePath(dir) ? QDir::cleanPath(dir)
                                                       : QDir::cleanPath(workspace->root() + QLatin1Char('/') + dir);
    QStringList missing;
    // Climbs until a folder exists. With only "/w" present, "/w/a/b" yields "/w/a", "/w/a/b":
    // prepending puts the outermost first. A slash at index 0 ends the climb, so the file system
    // root itself is never listed.
    for (QString folder = absolute; !folder.isEmpty() && !backend->stat(folder).exists;) {
        missing.prepend(folder);
        const qsizetype up = folder.lastIndexOf(QLatin1Char('/'));
        folder = up <= 0 ? QString() : folder.left(up);
    }
    if (missing.isEmpty() || !backend->mkdir(absolute, true).ok)
        return {};
    return missing;
}

// Starts with a blank because callers append it directly to a finished sentence.
QString RivodeEdit::stagedNote()
{
    return QStringLiteral(" (staged for Accept \u2014 NOT written to disk yet; Shell and other processes cannot see this "
                          "file until the user clicks Accept)");
}

RivodeWriteTool::RivodeWriteTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
    : m_workspace(workspace)
    , m_write(workspace, bus, pending)
{
}

ToolDefinition RivodeWriteTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("WRITE"));
}

ToolResult RivodeWriteTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // The edits go into a copy, since the checkpoint further down still takes its conversation and
    // task from the arguments as received.
    QJsonObject copy = args;
    const QString p = rivodePathArg(copy);
    if (!p.isEmpty())
        copy.insert(kPath, p);
    // Moves the text to the other key instead of duplicating it; if a call carries both,
    // "contents" replaces "content".
    if (copy.contains(QStringLiteral("contents")))
        copy.insert(QStringLiteral("content"), copy.take(QStringLiteral("contents")));
    const QString path = copy.value(kPath).toString();
    // Overwrites an "apply" sent with the call, so here the preference alone decides. StrReplace
    // and the single replacement of ApplyPatch keep the call's own value.
    copy.insert(kApply, PrefRuntime::autoApplyWrites());

    const QStringList made = RivodeEdit::makeParentFolders(m_workspace, path);
    if (!made.isEmpty())
        copy.insert(QStringLiteral("_created_folders"), QJsonArray::fromStringList(made));
    // Held until the return, so no other edit that takes this lock can slip in between the
    // checkpoint and the write.
    const FileOperationLock::Guard guard(lockPathFor(m_workspace, path));
    capture(m_workspace, args, ctx, path);
    // The private tool has no answer of its own for a missing workspace.
    if (!m_workspace) {
        // A cancelled call answers as aborted even without a workspace; the missing workspace is
        // reported only when no abort is due.
        ToolResult aborted;
        return toolShouldAbort(ctx, &aborted) ? aborted : workspaceMissing();
    }
    ToolResult result = m_write.execute(copy, ctx);
    if (result.ok) {
        QString text = QStringLiteral("Wrote contents to %1").arg(path);
        if (result.data.value(QStringLiteral("staged")).toBool())
            text += RivodeEdit::stagedNote();
        attachResultForModel(&result, text);
    }
    return result;
}

RivodeStrReplaceTool::RivodeStrReplaceTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
    : m_workspace(workspace)
    , m_replace(workspace, bus, pending)
{
}

ToolDefinition RivodeStrReplaceTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("STR_REPLACE"));
}

// Reads several spellings of each argument, rewrites them to path, old_text and new_text, and
// leaves the search and the storing to the inner replace tool. Ambiguous arguments or a missing
// path end the call before the lock is taken.
ToolResult RivodeStrReplaceTool::execute(const QJsonObject &received, const ToolExecutionContext &ctx)
{
    // The same reading as the registry's, the mode gate's and the approval
    // card's; it changes nothing in arguments that came through the registry.
    QString ambiguity;
    QJsonObject args = normalizeToolArguments(QStringLiteral("StrReplace"), received, &ambiguity);
    if (!ambiguity.isEmpty())
        return failForModel(400, QStringLiteral("ambiguous_arguments"), ambiguity);
    const QString p = rivodePathArg(args);
    if (p.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("path is required (also accepts file_path / target_file)"));
    args.insert(kPath, p);
    args.insert(kOldText, firstString(args, {"old_string", "old_text", "oldString"}));
    // When no key holds any text, an empty string is inserted, which turns the replacement into a
    // deletion of the old text.
    args.insert(kNewText, firstString(args, {"new_string", "new_text", "newString"}));
    if (!args.contains(kApply))
        args.insert(kApply, PrefRuntime::autoApplyWrites());

    const FileOperationLock::Guard guard(lockPathFor(m_workspace, p));
    ToolResult result = m_replace.execute(args, ctx);
    if (result.ok) {
        // A reference into the result that is about to be changed. This works because the text for
        // the model is built completely before attachResultForModel starts.
        const QJsonObject &data = result.data;
        attachResultForModel(&result, strReplaceResultForModel(
                                          data.value(kPath).toString(), data.value(QStringLiteral("replacements")).toInt(),
                                          args.value(QStringLiteral("replace_all")).toBool(),
                                          data.value(QStringLiteral("staged")).toBool(),
                                          data.value(QStringLiteral("snippet")).toString()));
    } else if (!result.errorMessage.isEmpty()) {
        // On failure the model gets the error too, clipped with 900 as the limit, under the key
        // that a patch failure also uses.
        result.data.insert(kResultForModel, RivodeStrReplace::clipErrorMessage(result.errorMessage, 900));
    }
    return result;
}

// Keeps the pending store and the bus besides passing them on, because a patch text is stored here
// directly and not through the inner replace tool.
RivodeApplyPatchTool::RivodeApplyPatchTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
    : m_workspace(workspace)
    , m_pending(pending)
    , m_bus(bus)
    , m_replace(workspace, bus, pending)
{
}

ToolDefinition RivodeApplyPatchTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("APPLY_PATCH"));
}

// Picks one of three forms, the most specific first: a single replacement, then a non-empty list,
// then a patch text. A call that fits none also ends in patchText, which answers with the list of
// accepted forms.
ToolResult RivodeApplyPatchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString path = args.value(kPath).toString();
    const QString oldText = firstGiven(args, {QStringLiteral("old_string"), QStringLiteral("old_text")});
    // The new text only has to be present, not filled: new_string "" is a valid deletion. With no
    // new text key at all, the call isn't taken as a replacement.
    if (!path.isEmpty() && !oldText.isEmpty()
        && (args.contains(QStringLiteral("new_string")) || args.contains(kNewText)))
        return single(args, ctx, path, oldText);
    const QJsonValue patches = args.value(QStringLiteral("patches"));
    if (patches.isArray() && !patches.toArray().isEmpty())
        return list(args, ctx);
    return patchText(args, ctx);
}

ToolResult RivodeApplyPatchTool::single(const QJsonObject &args, const ToolExecutionContext &ctx, const QString &path,
                                        const QString &oldText)
{
    // Presence decides here, so an empty new_string wins over a filled new_text. StrReplace would
    // skip the empty one and take the other.
    const QString newText = args.contains(QStringLiteral("new_string"))
        ? args.value(QStringLiteral("new_string")).toString()
        : args.value(kNewText).toString();
    QJsonObject copy = args;
    copy.insert(kOldText, oldText);
    copy.insert(kNewText, newText);
    if (!copy.contains(kApply))
        copy.insert(kApply, PrefRuntime::autoApplyWrites());

    const FileOperationLock::Guard guard(lockPathFor(m_workspace, path));
    ToolResult result = m_replace.execute(copy, ctx);
    if (result.ok) {
        const QJsonObject &data = result.data;
        attachResultForModel(&result, strReplaceResultForModel(
                                          data.value(kPath).toString(), data.value(QStringLiteral("replacements")).toInt(),
                                          copy.value(QStringLiteral("replace_all")).toBool(),
                                          data.value(QStringLiteral("staged")).toBool(),
                                          data.value(QStringLiteral("snippet")).toString()));
    }
    return result;
}

// Runs the elements in order, each as its own replacement. A later element naming the same file
// therefore works on what the earlier one left.
ToolResult RivodeApplyPatchTool::list(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // Read once for the whole list, so all elements and the staged and applied flags of the answer
    // agree even if the preference changes meanwhile.
    const bool autoApply = PrefRuntime::autoApplyWrites();
    const QString conversationId = conversationIdOf(args, ctx);
    const QString taskId = taskIdOf(args);
    QJsonArray results;
    for (const QJsonValue &value : args.value(QStringLiteral("patches")).toArray()) {
        // The element is the model's: its scope is the call's, whatever it names.
        QJsonObject element = ToolArguments::withoutEngineKeys(value.toObject());
        // In a list old_text wins when both spellings are present, the opposite of the single
        // form, where old_string comes first.
        if (!element.contains(kOldText) && element.contains(QStringLiteral("old_string")))
            element.insert(kOldText, element.value(QStringLiteral("old_string")));
        if (!element.contains(kNewText) && element.contains(QStringLiteral("new_string")))
            element.insert(kNewText, element.value(QStringLiteral("new_string")));
        element.insert(kApply, autoApply);
        // Puts back the scope of the call after the element's own engine keys were removed; an
        // empty id leaves its key out.
        if (!conversationId.isEmpty())
            element.insert(QStringLiteral("_conversation_id"), conversationId);
        if (!taskId.isEmpty())
            element.insert(QStringLiteral("_task_id"), taskId);

        // Lives for one round of the loop. Two elements for one file can thus each take the lock,
        // and the call never holds the locks of two files together.
        const FileOperationLock::Guard guard(lockPathFor(m_workspace, element.value(kPath).toString()));
        const ToolResult result = m_replace.execute(element, ctx);
        // The first failure is the answer for the whole call. Nothing here takes back the elements
        // before it, and their results aren't reported.
        if (!result.ok)
            return result;
        results.append(result.data);
    }
    return ToolResult::success(QJsonObject{{QStringLiteral("patches"), results},
                                           {QStringLiteral("count"), results.size()},
                                           {QStringLiteral("staged"), !autoApply},
                                           {QStringLiteral("applied"), autoApply}},
                               200);
}

// Reads the current text, applies the patch in memory and stores the outcome, all under one lock.
// Checks that can refuse come before the checkpoint, so a patch that doesn't fit leaves neither a
// checkpoint nor a changed file.
ToolResult RivodeApplyPatchTool::patchText(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString text = firstGiven(args, {QStringLiteral("patch"), QStringLiteral("input"), QStringLiteral("diff")});
    // Trimming serves the test only; the patch keeps its blanks, which may belong to the lines it
    // matches.
    if (text.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Provide path+old_string+new_string, patches[], or a *** Begin Patch string"));
    const QString path = CodexApplyPatch::extractPath(text);
    if (path.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_patch"), QStringLiteral("Missing *** Add/Update File header."));
    if (!m_workspace)
        return workspaceMissing();
    // A file the patch adds gets its folders, as a Write of it would.
    const QStringList made = addsFile(text) ? RivodeEdit::makeParentFolders(m_workspace, path) : QStringList();
    const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Write);
    if (!resolved.ok)
        return ToolResult::fail(400, resolved.code, resolved.message);

    // Taken before the pending store and the disk are looked at, because the new text is computed
    // from what is read there. An edit in between would be overwritten.
    const FileOperationLock::Guard guard(resolved.absolutePath);
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return FsTools::failNoBackend();

    // Read and written as every other edit reads and writes, so the patch
    // changes nothing but the lines it names.
    FsTools::EditSource source;
    bool exists = false;
    const FileStat st = backend->stat(resolved.absolutePath);
    // A staged text counts as a file even if the disk has none, so a file staged as new can be
    // patched again before it is accepted. With neither, source stays empty and the patch starts
    // from an empty text.
    if ((m_pending && m_pending->has(resolved.absolutePath)) || st.exists) {
        ToolResult refused;
        if (FsTools::refuseNoFile(st, resolved.relativePath, &refused))
            return refused;
        const ToolResult loaded = FsTools::loadForEdit(backend, m_pending, resolved.absolutePath, st,
                                                       "Target file exceeds the edit size cap",
                                                       "Refusing to patch a binary file", &source);
        if (!loaded.ok)
            return loaded;
        exists = true;
    }
    QJsonObject call = args;
    // The same object goes to the check below and to storeEdit, so both judge by one value of the
    // preference.
    call.insert(kApply, PrefRuntime::autoApplyWrites());
    // Written at once, the edit keeps only the head of the text before (for
    // the events); staged over a staged text, it keeps that one's own. Then
    // the text goes to the patch, which edits it in place instead of copying
    // a large file for a small change.
    const bool writesNow = !m_pending || PrefRuntime::shouldApplyWriteNow(call);
    const bool givesText = source.staged || writesNow;
    QString original;
    // Stays -1 when original wasn't cut. Otherwise it carries the full length, marks included: one
    // mark character and 5000 of text give 5001, however short the kept head is.
    qsizetype originalSize = -1;
    // Both branches must run before the patch is applied, since the text they read may be moved
    // away there.
    if (givesText && !source.staged) {
        original = source.marks + source.text.left(FsTools::kEventTextLimit);
        originalSize = source.marks.size() + source.text.size();
    } else {
        original = source.original();
    }
    // After this line source.text may be empty, so nothing below may read it. The marks, the
    // pending entry and the bytes are still intact.
    const CodexApplyPatch::Result applied =
        CodexApplyPatch::apply(text, givesText ? std::move(source.text) : source.text);
    if (!applied.ok) {
        ToolResult failed = ToolResult::fail(400, QStringLiteral("invalid_patch"), applied.error);
        failed.data.insert(kResultForModel, applied.error);
        return failed;
    }
    // Ends without a checkpoint or a store. The test for exists matters: a patch that adds an
    // empty file changes no text either, yet must go on so that the file is created.
    if (applied.unchanged && exists)
        return ToolResult::success(QJsonObject{{kPath, resolved.relativePath},
                                               {kResultForModel, applied.message},
                                               {QStringLiteral("unchanged"), true}},
                                   200);

    capture(m_workspace, args, ctx, path);
    // Filled by position, so the order has to follow the fields of EditedFile. The marks taken off
    // for patching return with the new content. The created flag is also true for a file on disk
    // if its staged entry is marked as new.
    FsTools::EditedFile edited{resolved.absolutePath,
                                     resolved.relativePath,
                                     original,
                                     source.withMarks(applied.newContent),
                                     (source.staged && source.pending.isNewFile) || !st.exists,
                                     made.isEmpty() ? QJsonObject()
                                                    : QJsonObject{{QStringLiteral("created_folders"),
                                                                   QJsonArray::fromStringList(made)}},
                                     originalSize,
                                     std::move(source.bytes)};
    // Copied out now because the next call moves the whole struct away.
    const bool created = edited.created;
    bool written = false;
    ToolResult result = FsTools::storeEdit(backend, m_pending, m_bus, std::move(edited), call, ctx, &written);
    if (!result.ok)
        return result;
    // The size of what was written or staged, counted once by the store.
    const qint64 bytesWritten = result.data.value(QStringLiteral("bytes_written")).toInteger();
    // Replaces the store's data completely, which is why the byte count is read first. Staged and
    // applied are opposites here, taken from what storeEdit really did and not from the
    // preference.
    result.data = QJsonObject{{kPath, resolved.relativePath},
                              {QStringLiteral("absolute_path"), resolved.absolutePath},
                              {QStringLiteral("bytes_written"), bytesWritten},
                              {QStringLiteral("created"), created},
                              {QStringLiteral("staged"), !written},
                              {QStringLiteral("applied"), written}};
    attachResultForModel(&result, applied.message);
    return result;
}

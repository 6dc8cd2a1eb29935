/*
 * Replaces text in one workspace file and reports what changed. The tool resolves the path for
 * writing, loads the staged text or the bytes on disk, takes a checkpoint, lets
 * RivodeStrReplace::apply decide on the matches, and hands the edited text to storeEdit. That
 * order matters: the checkpoint must be taken before storeEdit runs, and a failed load or refused
 * path returns before one is taken. An outcome other than Replaced is turned into a failed
 * ToolResult and nothing is stored.
 */
#include "core/tools/fs/fsedittools.h"

#include "core/tools/fs/fstoolhelpers.h"
#include "core/text/rivodestrreplace.h"
#include "core/tools/tooljsonschema.h"
#include "core/text/workspacetext.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <cmath>
#include <limits>

using namespace FsTools;

namespace {
// The expected count as given; 0 when it is not a whole 32-bit number.
int expectedCountArg(const QJsonValue &value)
{
    // A count sent as a string, such as "3", is not converted. It gives 0, which execute() rejects
    // because it needs at least 1.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // The range test must come before the cast, since converting an out-of-range double to int is
    // undefined in C++. For example, 2.5 fails the floor comparison, 3000000000 fails the upper
    // limit, and 3.0 passes and becomes 3.
    if (number != std::floor(number) || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max())
        return 0;
    return int(number);
}

// Expects an outcome that is not Replaced; the default branch would report a Replaced one as
// invalid_input. The outcome's own message is passed through in each case, and expected is used
// only for a count mismatch.
ToolResult outcomeFailure(const RivodeStrReplace::Outcome &outcome, int expected)
{
    using Outcome = RivodeStrReplace::Outcome;
    switch (outcome.status) {
    case Outcome::NotFound:
        return ToolResult::fail(404, QStringLiteral("text_not_found"), outcome.message);
    case Outcome::MultipleMatches:
        return ToolResult::fail(409, QStringLiteral("multiple_matches"), outcome.message);
    case Outcome::CountMismatch:
        // The counts travel as fields beside the message, so a caller need not parse the text: 5
        // matches against an expected 3 give found 5 and expected_count 3.
        return ToolResult::fail(
            409, makeToolError(QStringLiteral("replacement_count_mismatch"), outcome.message, QStringLiteral("execution"),
                               QJsonObject{{QStringLiteral("found"), outcome.matches},
                                           {QStringLiteral("expected_count"), expected}},
                               false));
    // Still a failure, but the message is also stored in the result's data under result_for_model.
    case Outcome::AlreadyApplied: {
        ToolResult result = ToolResult::fail(409, QStringLiteral("already_applied"), outcome.message);
        result.data.insert(QStringLiteral("result_for_model"), outcome.message);
        return result;
    }
    default:
        return ToolResult::fail(400, QStringLiteral("invalid_input"), outcome.message);
    }
}
}

ToolDefinition FsReplaceTextTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.replace_text"),
        QStringLiteral("Replace old_text in a file using Rivode StrReplace matching: EOL-normalized exact match, then "
                       "whitespace-insensitive fallback. Without replace_all, old_text must be unique. If "
                       "expected_count is set, the match count must equal it."),
        QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 20000);
    d.supportsCancellation = true;
    const QJsonObject string = ToolJsonSchema::stringProp(QString());
    // Only the path and the two texts are required. The lower bound of 1 for expected_count is
    // enforced again in execute().
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), string},
         {QStringLiteral("old_text"), string},
         {QStringLiteral("new_text"), string},
         {QStringLiteral("expected_count"),
          ToolJsonSchema::integerProp(QStringLiteral("Required number of matches"), 1, 10000, true)},
         {QStringLiteral("replace_all"),
          ToolJsonSchema::booleanProp(QStringLiteral("Replace every match when expected_count is omitted"))}},
        {QStringLiteral("path"), QStringLiteral("old_text"), QStringLiteral("new_text")}, false);
    const QJsonObject integer = ToolJsonSchema::integerProp(QString());
    d.outputSchema = ToolJsonSchema::objectSchema({{QStringLiteral("path"), string},
                                                   {QStringLiteral("replacements"), integer},
                                                   {QStringLiteral("files_changed"), integer},
                                                   {QStringLiteral("bytes_before"), integer},
                                                   {QStringLiteral("bytes_after"), integer}},
                                                  {QStringLiteral("path"), QStringLiteral("replacements")}, true);
    return d;
}

ToolResult FsReplaceTextTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // Shared by the helpers below that answer with a bool and leave the failure to return here.
    ToolResult aborted;
    if (cannotStart(ctx, m_workspace, &aborted))
        return aborted;
    // A missing or non-string value becomes an empty string here and goes on to apply() as such.
    const QString oldText = args.value(QStringLiteral("old_text")).toString();
    const QString newText = args.value(QStringLiteral("new_text")).toString();
    PathResolveResult resolved;
    if (!resolveInside(m_workspace, args.value(QStringLiteral("path")).toString(), PathAccess::Write, &resolved, &aborted))
        return aborted;
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return failNoBackend();

    const FileStat st = backend->stat(resolved.absolutePath);
    if (refuseNoFile(st, resolved.relativePath, &aborted))
        return aborted;
    const bool existed = st.exists && st.isFile;
    const bool staged = m_pending && m_pending->has(resolved.absolutePath);
    // A file that exists only as a pending write can still be edited: with existed false and
    // staged true the call goes on. Only a path with neither gets this 404.
    if (!existed && !staged)
        return ToolResult::fail(404, QStringLiteral("not_found"), tr("File not found"));

    EditSource source;
    // Fills source with the text to edit, its bytes and whether it came from the pending store.
    // The checkpoint choice and the stored edit below both depend on that flag.
    const ToolResult loaded = loadForEdit(backend, m_pending, resolved.absolutePath, st, "File exceeds the edit size cap",
                                          "Refusing to replace text in a binary file", &source);
    if (!loaded.ok)
        return loaded;
    // The staged text has not been accepted: what a restore must bring back
    // is the file as it is on disk, or its absence.
    if (source.staged)
        checkpointPath(args, ctx, m_workspace, resolved.absolutePath);
    else
        checkpointLoadedContent(args, ctx, resolved.absolutePath, resolved.relativePath, source.bytes, existed);
    // A reference into source, not a copy, so source must stay alive and unchanged until the
    // result is built.
    const QString &text = source.text;

    const bool replaceAll = boolArg(args, QStringLiteral("replace_all"), false);
    // -1 means no count was given. It cannot be confused with a bad one, because expectedCountArg
    // gives 0 for what it cannot read and anything below 1 is refused.
    int expected = -1;
    if (args.contains(QStringLiteral("expected_count"))) {
        expected = expectedCountArg(args.value(QStringLiteral("expected_count")));
        if (expected < 1)
            return ToolResult::fail(400, QStringLiteral("invalid_input"), tr("expected_count must be >= 1"));
    }
    // Last cancellation check made here before the matching; from then on ctx is only handed to
    // storeEdit.
    if (toolShouldAbort(ctx, &aborted))
        return aborted;

    // Works on text in memory; the new text goes nowhere until storeEdit is called.
    const RivodeStrReplace::Outcome outcome = RivodeStrReplace::apply(text, oldText, newText, replaceAll, expected);
    if (outcome.status != RivodeStrReplace::Outcome::Replaced)
        return outcomeFailure(outcome, expected);

    // A review writes the event's texts back, so they carry the marks too.
    const EditedFile edited{resolved.absolutePath,
                            resolved.relativePath,
                            source.original(),
                            source.withMarks(outcome.newText),
                            source.staged && source.pending.isNewFile,
                            QJsonObject{{QStringLiteral("replacements"), outcome.replacements}},
                            -1,
                            {}};
    // Set by storeEdit. The result reports it as applied and its opposite as staged, so exactly
    // one of the two is true.
    bool apply = false;
    const ToolResult stored = storeEdit(backend, m_pending, m_bus, edited, args, ctx, &apply);
    if (!stored.ok)
        return stored;
    // Both excerpts are cut from the start of the text, so a change beyond kEventTextLimit does
    // not show in them. The stored edit gets the full texts.
    const QString before = text.left(kEventTextLimit);
    const QString after = outcome.newText.left(kEventTextLimit);
    // files_changed is 1 for staged and applied edits alike, as a call edits one path.
    // bytes_before is the size of the loaded bytes, while bytes_after is the count storeEdit
    // reports.
    return ToolResult::success(QJsonObject{{QStringLiteral("path"), resolved.relativePath},
                                           {QStringLiteral("replacements"), outcome.replacements},
                                           {QStringLiteral("files_changed"), 1},
                                           {QStringLiteral("bytes_before"), qint64(source.bytes.size())},
                                           {QStringLiteral("bytes_after"), stored.data.value(QStringLiteral("bytes_written")).toInteger()},
                                           {QStringLiteral("used_whitespace_insensitive"), outcome.usedWhitespaceInsensitive},
                                           {QStringLiteral("before"), before},
                                           {QStringLiteral("after"), after},
                                           {QStringLiteral("snippet"), outcome.snippet},
                                           {QStringLiteral("staged"), !apply},
                                           {QStringLiteral("applied"), apply}});
}

/*
 * Answers questions about a workspace's past from two sources, git run through a read-only gate
 * and the conversations the session service holds, and also records a branch choice and announces
 * requests on the event bus. The lineage tool joins both sources: it collects git output per path
 * or hash, then reduces the requested and the recorded paths to one form so that they can be
 * compared. Both conversation scans first take a copy of the session list, then work on that copy.
 * Query terms and searched text are both lower-cased before they meet, which makes the search
 * ignore case. The tools keep only the service pointers they were given, so call results live in
 * locals.
 */
#include "core/tools/rivode/rivodehistorytools.h"

#include "core/app/asyncwork.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QJsonArray>
#include <QSet>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// Thirty seconds, used both as the limit for a git run and as the timeout in the definitions of
// the two git reading tools.
constexpr int kGitTimeoutMs = 30000;
// Limits on the size of an answer, counted in UTF-16 units as QString::left counts them, so a cut
// can fall in the middle of a line.
constexpr int kBlameChars = 20000;
constexpr int kSummaryChars = 1500;

#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
// Used only to recognise the workspace root at the start of a path. With this value
// "C:/Work/App/x" lies under the root "c:/work/app".
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

// Both checks of the git service, read-only included, before anything runs:
// these tools never change the repository.
GitRunResult runReadOnlyGit(GitService *git, const QStringList &args)
{
    if (!GitService::gitArgsAreSafe(args) || !GitService::gitArgsAreReadOnly(args)) {
        // Nothing has run at this point. Only the error text is set and the other fields keep
        // their defaults, so callers that branch on ok depend on its default value here.
        GitRunResult refused;
        refused.stderrText = QStringLiteral("Rejected git arguments.");
        return refused;
    }
    return git->runExact(args, QString(), kGitTimeoutMs);
}

// A whole number within the integer range, else `fallback`.
int intArg(const QJsonObject &args, const QString &key, int fallback)
{
    const QJsonValue value = args.value(key);
    // JSON numbers of every kind report isDouble, while a number sent as a string such as "5" does
    // not and yields the fallback.
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // 3.0 passes and becomes 3, while 2.5 gives the fallback. The range has to be tested before
    // the cast, because converting a double that int cannot hold is undefined behaviour.
    if (!std::isfinite(number) || std::floor(number) != number || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(number);
}

// Reads an array of strings, trimmed and in their given order, duplicates kept. A missing key or a
// value that is no array gives an empty list.
QStringList stringList(const QJsonObject &args, const QString &key, bool dropOptions)
{
    QStringList out;
    for (const QJsonValue &value : args.value(key).toArray()) {
        // An element that is not a string turns into an empty text and is skipped with the blank
        // ones.
        const QString text = value.toString().trimmed();
        // Dropping a leading "-" matters for values that are handed to git with no "--" before
        // them, as the commit hashes are, since git would read such a value as an option.
        if (text.isEmpty() || (dropOptions && text.startsWith(QLatin1Char('-'))))
            continue;
        out.append(text);
    }
    return out;
}

// Lower-cases as QString::toLower does, without a second copy when the text
// is plain ASCII (the usual transcript).
void lowerInPlace(QString &text)
{
    // The non-const data() detaches first, so writing through the pointer leaves other copies of
    // the string as they were.
    char16_t *data = reinterpret_cast<char16_t *>(text.data());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t ch = data[i];
        if (ch >= 0x80) {
            // The letters before this point may already be lowered, which toLower leaves as they
            // are. The assignment can replace the buffer that data points into, so the loop must
            // end here.
            text = std::move(text).toLower();
            return;
        }
        if (ch >= u'A' && ch <= u'Z')
            data[i] = ch + (u'a' - u'A');
    }
}

// An empty result means no usable root, and normalizeLineagePath then leaves absolute paths
// absolute.
QString workspaceRootOf(WorkspaceService *workspace)
{
    return workspace && workspace->isOpen() ? workspace->root() : QString();
}

} // namespace

// ---------------------------------------------------------------------------

namespace RivodeHistory {

QList<ConversationRecord> copySessions(AgentSessionService *sessions)
{
    if (!sessions)
        return {};
    // A blocking queued call to the thread one is already on would deadlock, so that case reads
    // the list directly.
    if (QThread::currentThread() == sessions->thread())
        return sessions->sessions();
    QList<ConversationRecord> copy;
    // Capturing the local by reference is sound because this call does not return before the
    // lambda has run. The service's thread must be processing events, or the caller waits here.
    QMetaObject::invokeMethod(
        sessions, [sessions, &copy] { copy = sessions->sessions(); }, Qt::BlockingQueuedConnection);
    return copy;
}

QString normalizeLineagePath(const QString &path, const QString &workspaceRoot)
{
    QString out = path;
    // Done on every platform and before the "./" test, so ".\src\a.ts" also ends up as "src/a.ts".
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (out.startsWith(QLatin1String("./")))
        out.remove(0, 2);
    QString root = QDir::fromNativeSeparators(workspaceRoot);
    // Trailing slashes go so that exactly one can be added for the prefix test. A root of "/"
    // becomes empty by this and is treated as no root.
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // Without this return, an empty root plus "/" would match every absolute path and strip its
    // leading slash.
    if (root.isEmpty())
        return out;
    // The root as a whole folder: "/w/app" is no prefix of "/w/app2/x".
    if (out.compare(root, kPathCase) == 0)
        return QString();
    if (out.startsWith(root + QLatin1Char('/'), kPathCase)) {
        // With the root "/w/app", "/w/app//src/a.ts" first becomes "//src/a.ts", and the loop
        // below removes both slashes to leave "src/a.ts".
        out.remove(0, root.size());
        while (out.startsWith(QLatin1Char('/')))
            out.remove(0, 1);
    }
    return out;
}

bool lineagePathMatches(const QString &recorded, const QString &target)
{
    // An empty side would make the suffix tests compare against a bare "/", which any path ending
    // in a slash would satisfy.
    if (recorded.isEmpty() || target.isEmpty())
        return false;
    // Works in both directions, so "src/a.ts" and "a.ts" match whichever of them was recorded.
    // Letter case counts here on every platform, unlike in the root comparison.
    return recorded == target || recorded.endsWith(QLatin1Char('/') + target)
        || target.endsWith(QLatin1Char('/') + recorded);
}

QStringList conversationQueryTerms(const QString &query)
{
    QStringList terms;
    QString current;
    bool quoted = false;
    // Closes the term being collected. Blank ones are dropped, so repeated spaces or an empty pair
    // of quotes add nothing to the list.
    const auto endTerm = [&] {
        const QString term = current.trimmed();
        if (!term.isEmpty())
            terms.append(term.toLower());
        current.clear();
    };
    for (const QChar ch : query) {
        if (ch == QLatin1Char('"')) {
            // A quote ends the current term even inside a word: foo"Bar baz"qux gives "foo", "bar
            // baz" and "qux". The term must be closed before the state flips.
            endTerm();
            quoted = !quoted;
        } else if (!quoted && ch.isSpace()) {
            endTerm();
        } else {
            current.append(ch);
        }
    }
    // The last term has no separator after it, so it is added here, as is the text after an
    // unclosed quote.
    endTerm();
    return terms;
}

} // namespace RivodeHistory

// ---------------------------------------------------------------------------
// BlameByFilePath

BlameByFilePathTool::BlameByFilePathTool(GitService *git)
    : m_git(git)
{
}

ToolDefinition BlameByFilePathTool::definition() const
{
    return simpleDef(QStringLiteral("BlameByFilePath"), QStringLiteral("Run git blame for a file path."),
                     QStringLiteral("git"), {QStringLiteral("git.read")}, {}, kGitTimeoutMs, true);
}

ToolResult BlameByFilePathTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx)
    if (!m_git)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Git service missing"));
    const QJsonValue pathValue = args.value(QStringLiteral("path"));
    // A string under "path" wins even when it is blank. "file_path" is read only when "path" is
    // absent or not a string.
    const QString path = (pathValue.isString() ? pathValue.toString()
                                               : args.value(QStringLiteral("file_path")).toString())
                             .trimmed();
    if (path.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("path is required"));
    // The "--" makes git take what follows as a path even when it starts with "-".
    const GitRunResult run = runReadOnlyGit(m_git, {QStringLiteral("blame"), QStringLiteral("--"), path});
    if (!run.ok)
        return ToolResult::fail(400, QStringLiteral("git_blame_failed"),
                                run.stderrText.isEmpty() ? QStringLiteral("git blame failed") : run.stderrText);
    return ToolResult::success(QJsonObject{{QStringLiteral("path"), path},
                                           {QStringLiteral("stdout"), run.stdoutText},
                                           {QStringLiteral("stderr"), run.stderrText},
                                           {QStringLiteral("exit_code"), run.exitCode}});
}

// ---------------------------------------------------------------------------
// CodeLineage

CodeLineageTool::CodeLineageTool(GitService *git, AgentSessionService *sessions, WorkspaceService *workspace)
    : m_git(git)
    , m_sessions(sessions)
    , m_workspace(workspace)
{
}

ToolDefinition CodeLineageTool::definition() const
{
    return baseDef(QStringLiteral("CODE_LINEAGE"), {QStringLiteral("git.read")}, {}, QStringLiteral("git"),
                   kGitTimeoutMs, true);
}

ToolResult CodeLineageTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // Runs in two halves: git output for each path and hash goes into entries, then the recorded
    // conversations are searched for the same paths. A git failure for one source becomes an error
    // entry and the rest still run.
    Q_UNUSED(ctx)
    const QStringList filePaths = stringList(args, QStringLiteral("file_paths"), false);
    // Options are filtered from the hashes only, since paths reach git after "--" or inside the
    // value of -L.
    const QStringList commitHashes = stringList(args, QStringLiteral("commit_hashes"), true);
    if (filePaths.isEmpty() && commitHashes.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Either file_paths or commit_hashes must be provided"));
    if (!m_git)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Git service missing"));

    const bool detailed =
        args.value(QStringLiteral("output_mode")).toString().trimmed().toLower() == QLatin1String("detailed");
    // 0 becomes 1, 500 becomes 200, and a missing or fractional value becomes 40.
    const int maxCommits = std::clamp(intArg(args, QStringLiteral("max_commits"), 40), 1, 200);
    const int startLine = intArg(args, QStringLiteral("start_line"), 0);
    const int endLine = intArg(args, QStringLiteral("end_line"), 0);
    const QJsonValue rangesValue = args.value(QStringLiteral("include_line_ranges"));
    // On unless the caller sends a literal false; a value of another type counts as true.
    const bool includeRanges = rangesValue.isUndefined() || !rangesValue.isBool() || rangesValue.toBool();
    // Lines count from 1, and both ends are needed. With the defaults of 0 the range is not valid
    // and the whole file is meant.
    const bool rangeValid = startLine > 0 && endLine >= startLine;

    QJsonArray entries;
    // Runs one git command and adds an entry per non-blank output line, tagged with the path or
    // hash it came from.
    const auto record = [&](const QString &source, const QStringList &gitArgs) {
        const GitRunResult run = runReadOnlyGit(m_git, gitArgs);
        if (!run.ok) {
            entries.append(QJsonObject{{QStringLiteral("source"), source},
                                       {QStringLiteral("error"), run.stderrText.isEmpty() ? QStringLiteral("git failed")
                                                                                          : run.stderrText}});
            return;
        }
        int kept = 0;
        for (const QString &line : run.stdoutText.split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (trimmed.isEmpty())
                continue;
            // The cap counts lines, not commits. A log prints one line per commit, so both agree
            // there, but for "show" the message and file statistics use up the same allowance.
            if (kept++ >= maxCommits)
                break;
            entries.append(QJsonObject{{QStringLiteral("source"), source}, {QStringLiteral("record"), trimmed}});
        }
    };

    for (const QString &path : filePaths) {
        const bool useRange = rangeValid && includeRanges;
        QStringList log{QStringLiteral("log")};
        // git refuses --follow beside -L, and -L prints a patch unless told not to.
        if (useRange)
            log << QStringLiteral("--no-patch");
        else
            log << QStringLiteral("--follow");
        // %x09 is a tab between the fields. Detailed mode gives the full hash, date, author and
        // subject; the summary has the short hash and no author.
        log << QStringLiteral("--date=short")
            << (detailed ? QStringLiteral("--pretty=format:%H%x09%ad%x09%an%x09%s")
                         : QStringLiteral("--pretty=format:%h%x09%ad%x09%s"))
            << QStringLiteral("-n") << QString::number(maxCommits);
        // Gives for example "10,20:src/a.ts", so the path needs no "--" in this form. It is filled
        // in last, which keeps a "%1" within a file name from being taken as a placeholder.
        if (useRange)
            log << QStringLiteral("-L") << QStringLiteral("%1,%2:%3").arg(startLine).arg(endLine).arg(path);
        else
            log << QStringLiteral("--") << path;
        record(path, log);

        // Detailed mode adds the blame of the range, or of the whole file when no valid range was
        // given. A failed blame adds no entry.
        if (detailed && includeRanges) {
            QStringList blame{QStringLiteral("blame"), QStringLiteral("--line-porcelain")};
            if (rangeValid)
                blame << QStringLiteral("-L") << QStringLiteral("%1,%2").arg(startLine).arg(endLine);
            blame << QStringLiteral("--") << path;
            const GitRunResult run = runReadOnlyGit(m_git, blame);
            if (run.ok)
                entries.append(QJsonObject{{QStringLiteral("source"), path},
                                           {QStringLiteral("blame"), run.stdoutText.left(kBlameChars)}});
        }
    }
    for (const QString &hash : commitHashes) {
        // The hash stands in option position without a "--", which is why stringList dropped
        // values starting with "-".
        record(hash, {QStringLiteral("show"), QStringLiteral("--stat"), QStringLiteral("--format=%H%n%an%n%ad%n%s%n%b"),
                      QStringLiteral("-n"), QStringLiteral("1"), hash});
    }

    const QString root = workspaceRootOf(m_workspace);
    QStringList targets;
    for (const QString &path : filePaths) {
        const QString normalised = RivodeHistory::normalizeLineagePath(path, root);
        // A path that is the root itself normalises to empty and is left out. With no targets, as
        // when only hashes were sent, the conversation scan is skipped.
        if (!normalised.isEmpty())
            targets.append(normalised);
    }

    QJsonArray conversations;
    if (m_sessions && !targets.isEmpty()) {
        const auto matches = [&targets](const QString &normalised) {
            return std::any_of(targets.cbegin(), targets.cend(), [&normalised](const QString &target) {
                return RivodeHistory::lineagePathMatches(normalised, target);
            });
        };
        AgentCheckpointStore *checkpoints = AgentCheckpointStore::instance();
        const QList<ConversationRecord> records = RivodeHistory::copySessions(m_sessions);
        for (const ConversationRecord &conversation : records) {
            QJsonArray files;
            // Keyed by normalised path, so "./a.ts" and "a.ts" give one entry. The first op seen
            // wins: a file listed as touched keeps that op even when a checkpoint holds it too.
            QSet<QString> seen;
            const auto add = [&](const QString &path, const QString &op) {
                const QString normalised = RivodeHistory::normalizeLineagePath(path, root);
                if (normalised.isEmpty() || seen.contains(normalised))
                    return;
                seen.insert(normalised);
                files.append(QJsonObject{{QStringLiteral("path"), normalised}, {QStringLiteral("op"), op}});
            };
            // The saved list, then the live one the agent state keeps until the
            // next save; an entry is an object with path and op or a bare path.
            QJsonArray touched = conversation.filesTouched;
            for (const QJsonValue &entry : AgentModeStore::instance()->filesTouched(conversation.id))
                touched.append(entry);
            for (const QJsonValue &entry : touched) {
                // For a bare string, toObject gives an empty object, so the op below is empty.
                const QString path = entry.isString() ? entry.toString()
                                                      : entry.toObject().value(QStringLiteral("path")).toString();
                const QString op = entry.toObject().value(QStringLiteral("op")).toString();
                const QString normalised = RivodeHistory::normalizeLineagePath(path, root);
                if (!normalised.isEmpty() && matches(normalised))
                    add(path, op);
            }
            for (const AgentCheckpoint &checkpoint : checkpoints->checkpointsForConversation(conversation.id)) {
                for (const AgentFileSnapshot &file : checkpoint.files) {
                    // The absolute path is the fallback; add and the match test both reduce it to
                    // the relative form when it lies under the root.
                    const QString path = file.relativePath.isEmpty() ? file.absolutePath : file.relativePath;
                    const QString normalised = RivodeHistory::normalizeLineagePath(path, root);
                    if (!normalised.isEmpty() && matches(normalised))
                        add(path, QStringLiteral("checkpoint"));
                }
            }
            // Conversations without a matching file are left out of the answer altogether.
            if (files.isEmpty())
                continue;
            QJsonObject object{{QStringLiteral("id"), conversation.id},
                               {QStringLiteral("title"), conversation.title},
                               {QStringLiteral("updated_at"), conversation.updatedAt},
                               {QStringLiteral("model"), conversation.model},
                               {QStringLiteral("files"), files}};
            if (!conversation.summary.trimmed().isEmpty())
                object.insert(QStringLiteral("summary"), conversation.summary.left(kSummaryChars));
            conversations.append(object);
        }
    }

    // The first text is also sent when the scan did not run, for hashes alone or without a session
    // service.
    const QString attribution = conversations.isEmpty()
        ? QStringLiteral("No recorded AI conversation attribution for these paths. Showing git history instead. Do "
                         "not invent prior agent conversations.")
        : QStringLiteral("%1 local conversation(s) touched these files. Summaries are stored conversation_state "
                         "only; do not invent missing intent.")
              .arg(conversations.size());
    return ToolResult::success(QJsonObject{{QStringLiteral("file_paths"), QJsonArray::fromStringList(filePaths)},
                                           {QStringLiteral("commit_hashes"), QJsonArray::fromStringList(commitHashes)},
                                           {QStringLiteral("output_mode"),
                                            detailed ? QStringLiteral("detailed") : QStringLiteral("summary")},
                                           {QStringLiteral("entries"), entries},
                                           {QStringLiteral("conversations"), conversations},
                                           {QStringLiteral("ai_attribution"), attribution}});
}

// ---------------------------------------------------------------------------
// SetActiveBranch and ConnectScm

SetActiveBranchTool::SetActiveBranchTool(GitService *git, EventBus *bus)
    : m_git(git)
    , m_bus(bus)
{
}

ToolDefinition SetActiveBranchTool::definition() const
{
    ToolDefinition def = simpleDef(
        QStringLiteral("SetActiveBranch"),
        QStringLiteral("Set active git branch metadata for the current conversation and client UI. This directly "
                       "controls which merge-base diff and related pull requests are shown to the user. Call this tool "
                       "immediately when you are making changes on an existing feature branch, and call it immediately "
                       "after committing changes to a new branch."),
        QStringLiteral("git"), {}, {}, 30000, false);
    def.inputSchema = ToolJsonSchema::objectSchema(
        QJsonObject{{QStringLiteral("branch"),
                     ToolJsonSchema::stringProp(
                         QStringLiteral("Branch name to attach to this conversation. Does not check out the branch."),
                         {})}},
        {QStringLiteral("branch")}, true);
    return def;
}

ToolResult SetActiveBranchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    QString branch;
    // "name" is accepted as a second key although the schema offers only "branch". It is read only
    // when "branch" is not a string, so a blank "branch" is refused.
    if (args.value(QStringLiteral("branch")).isString())
        branch = args.value(QStringLiteral("branch")).toString();
    else if (args.value(QStringLiteral("name")).isString())
        branch = args.value(QStringLiteral("name")).toString();
    branch = branch.trimmed();
    if (branch.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("branch is required"));
    const QString conversationId = ctx.conversationId.trimmed();
    // Without a conversation id nothing is stored, but the event below still goes out, with an
    // empty id.
    if (!conversationId.isEmpty())
        AgentModeStore::instance()->setActiveBranch(conversationId, branch);
    if (m_bus)
        m_bus->publish(QStringLiteral("git.active_branch"), conversationId,
                       QJsonObject{{QStringLiteral("branch"), branch}, {QStringLiteral("checked_out"), false}});
    // No checkout takes place in this method, so the branch from the repository snapshot is
    // returned beside the requested one and the two may differ. It is empty without a git service.
    const QString head = m_git ? m_git->snapshot().branch : QString();
    return ToolResult::success(QJsonObject{{QStringLiteral("branch"), branch},
                                           {QStringLiteral("checked_out"), false},
                                           {QStringLiteral("workspace_head"), head},
                                           {QStringLiteral("conversation_id"), conversationId}});
}

ConnectScmTool::ConnectScmTool(EventBus *bus)
    : m_bus(bus)
{
}

ToolDefinition ConnectScmTool::definition() const
{
    return simpleDef(QStringLiteral("ConnectScm"),
                     QStringLiteral("Request connecting a source-control provider (e.g. GitHub). Does not mark the "
                                    "account connected until the user finishes the UI/OAuth flow."),
                     QStringLiteral("scm"), {}, {}, 30000, false);
}

ToolResult ConnectScmTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx)
    if (!m_bus)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Event bus missing"));
    // The arguments are passed on whole as the event's payload. Publishing is all the work done
    // here, which is why a missing bus is an error rather than skipped as in SetActiveBranch.
    const BusEvent event = m_bus->publish(QStringLiteral("scm.connect_requested"), QString(), args);
    QJsonObject data{{QStringLiteral("seq"), static_cast<qint64>(event.seq)},
                     {QStringLiteral("requested"), true},
                     {QStringLiteral("connected"), false},
                     {QStringLiteral("note"),
                      QStringLiteral("Connection is not complete until the user finishes the OAuth or SCM UI flow.")}};
    if (args.contains(QStringLiteral("github_repo")))
        data.insert(QStringLiteral("github_repo"), args.value(QStringLiteral("github_repo")));
    // 202 is HTTP's "Accepted": the request was taken but its outcome is still open.
    return ToolResult::success(data, 202);
}

// ---------------------------------------------------------------------------
// SearchConversations

SearchConversationsTool::SearchConversationsTool(AgentSessionService *sessions)
    : m_sessions(sessions)
{
}

ToolDefinition SearchConversationsTool::definition() const
{
    ToolDefinition def = simpleDef(
        QStringLiteral("SearchConversations"),
        QStringLiteral("Search a fast local index of the user's local conversations and cached cloud agent "
                       "conversations. Every unquoted keyword must match the same conversation, so queries with many "
                       "keywords often return no results; run several searches with 1\u20132 keywords each instead. "
                       "Use quotes only for a short exact phrase. Returns conversation IDs, titles, and short "
                       "snippets\u2014not full transcripts. Some cloud agent conversations may not be searchable."),
        QStringLiteral("agent"), {}, {}, 30000, false);
    // The range and default in this text repeat the clamp in execute and have to change together
    // with it.
    QJsonObject limit{{QStringLiteral("type"), QStringLiteral("integer")},
                      {QStringLiteral("description"), QStringLiteral("Max conversations to return (1-100, default 20).")}};
    def.inputSchema = ToolJsonSchema::objectSchema(
        QJsonObject{{QStringLiteral("query"),
                     ToolJsonSchema::stringProp(QStringLiteral("Keywords and optional quoted phrases. Unquoted tokens "
                                                               "are AND-matched; quoted text is an exact phrase."),
                                                {})},
                    {QStringLiteral("limit"), limit}},
        {QStringLiteral("query")}, true);
    return def;
}

ToolResult SearchConversationsTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx)
    if (!m_sessions)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Agent session service missing"));
    const QString query = args.value(QStringLiteral("query")).toString().trimmed();
    const QStringList terms = RivodeHistory::conversationQueryTerms(query);
    // A query of just "" in quotes is not empty but gives no terms. It must be refused, since
    // all_of over an empty list is true and every conversation would match.
    if (query.isEmpty() || terms.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("query is required"));
    const int limit = std::clamp(intArg(args, QStringLiteral("limit"), 20), 1, 100);

    QJsonArray hits;
    const QList<ConversationRecord> records = RivodeHistory::copySessions(m_sessions);
    // A block of conversations is read on every core, in order; the next block
    // only while the limit is not reached.
    constexpr qsizetype kBlock = 256;
    QList<qsizetype> order;
    // With 600 records the blocks are 0-255, 256-511 and 512-599. A larger block finds rare terms
    // with fewer rounds but reads more transcripts in vain once the limit is near.
    for (qsizetype from = 0; from < records.size() && hits.size() < limit; from += kBlock) {
        const qsizetype to = std::min(records.size(), from + kBlock);
        order.resize(to - from);
        // Holds positions in records, not in the block, so a worker finds its record by at and its
        // result slot by at - from.
        std::iota(order.begin(), order.end(), from);
        // Each worker writes only its own slot in these two lists, so no lock is needed. They must
        // stay unshared while the map runs, or the first write through [] would detach and move
        // the storage under the other workers.
        QList<QString> previews(to - from);
        QList<char> matched(to - from, 0);
        QtConcurrent::blockingMap(AsyncWork::pool(), order, [&](qsizetype at) {
            const ConversationRecord &conversation = records.at(at);
            QString preview = conversation.previewLine();
            QString text;
            text.reserve(conversation.title.size() + preview.size() + 2);
            text += conversation.title;
            // The line breaks keep a one-line phrase from matching across the end of the title and
            // the start of the preview.
            text += QLatin1Char('\n');
            text += preview;
            text += QLatin1Char('\n');
            ConversationStore::appendTranscriptText(text, conversation);
            lowerInPlace(text);
            // Terms match as substrings, so "cat" also finds "concatenate", and each may be found
            // in a different part of the text.
            matched[at - from] = std::all_of(terms.cbegin(), terms.cend(),
                                             [&text](const QString &term) { return text.contains(term); });
            if (matched[at - from])
                previews[at - from] = std::move(preview);
        });
        // Workers finish in any order, so hits are gathered here in list order. Matches beyond the
        // limit in the same block are dropped, and the answer does not say that there were more.
        for (qsizetype at = from; at < to && hits.size() < limit; ++at) {
            if (!matched[at - from])
                continue;
            const ConversationRecord &conversation = records.at(at);
            hits.append(QJsonObject{{QStringLiteral("id"), conversation.id},
                                    {QStringLiteral("title"), conversation.title},
                                    {QStringLiteral("updated_at"), conversation.updatedAt},
                                    {QStringLiteral("snippet"), previews.at(at - from)}});
        }
    }
    return ToolResult::success(QJsonObject{{QStringLiteral("query"), query}, {QStringLiteral("hits"), hits}});
}

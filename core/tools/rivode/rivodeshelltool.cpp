/*
 * Runs a shell command for the model and shapes its output to fit the model's budget. Execute
 * settles the folder and the sandbox limits, asks for approval where needed, puts the command
 * through the policy, and then either starts it in the background or waits for it. Both paths
 * yield a session record, which the RivodeShell helpers turn into result data, cutting long text
 * to a head and a tail. The folder is remembered per conversation in the session service, so a
 * later call without one continues there. Approval and folder checks must stay ahead of both
 * starts.
 */
#include "core/tools/rivode/rivodeshelltool.h"

#include "core/context/idecontextstore.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/shell/commandpolicy.h"
#include "core/shell/shellsessionservice.h"
#include "core/terminal/ansitexthelper.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolresulttext.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

// The tool definition, the approval request and the check of granted permissions all use this one
// name; an approval counts only if it holds the same string.
const QString kPermission = QStringLiteral("terminal.execute");
constexpr int kDefaultWaitMs = 30000;
constexpr int kLegacyWaitMs = 120000;
constexpr int kInteractiveWaitMs = 8000;
// Both the default and the lowest value for debounce_ms.
constexpr int kMinDebounceMs = 5000;
constexpr int kNotifyLimit = 20;
// What stdout may keep when stderr has text as well. The rest of the model's budget then goes to
// stderr, so a long stdout cannot push the errors out.
constexpr qsizetype kStdoutBudgetBeside = 18432;

const QString kAutoReviewReason = QStringLiteral("Auto-review: shell command requires approval before running.");
const QString kBlockedReason = QStringLiteral("Auto-review blocked this command.");
const QString kAllReason = QStringLiteral(
    "The command asks for required_permissions \"all\": to run outside the workspace folders and without the "
    "command review.");
const QString kNetworkReason = QStringLiteral(
    "The command asks for required_permissions \"full_network\": to run with network access.");

// A number truncated to whole milliseconds; another type reads as the default.
int millisecondsOf(const QJsonValue &value, int fallback)
{
    if (!value.isDouble())
        return fallback;
    // Limits are checked while the value is still a double, because converting one outside the int
    // range is undefined. For example 1500.9 gives 1500, and 1e12 gives the largest int.
    const double number = std::trunc(value.toDouble());
    if (std::isnan(number))
        return fallback;
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}

// Accepts a list or a single string, trimmed and lowercased, so " ALL " counts as "all". List
// items that are not strings become empty entries, which match no permission.
QStringList requestedPermissions(const QJsonValue &value)
{
    QStringList out;
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            out.append(item.toString().trimmed().toLower());
    } else if (value.isString()) {
        const QString one = value.toString().trimmed().toLower();
        if (!one.isEmpty())
            out.append(one);
    }
    return out;
}

ShellOutputNotifyConfig notifyConfigOf(const QJsonValue &value)
{
    const QJsonObject notify = value.toObject();
    ShellOutputNotifyConfig config;
    config.pattern = notify.value(QStringLiteral("pattern")).toString();
    config.reason = notify.value(QStringLiteral("reason")).toString();
    // A smaller request is raised to the floor: 200 becomes 5000, while 9000 stays.
    config.debounceMs = std::max(millisecondsOf(notify.value(QStringLiteral("debounce_ms")), kMinDebounceMs),
                                 kMinDebounceMs);
    config.maxNotifications = kNotifyLimit;
    return config;
}

bool looksInteractive(const QString &command)
{
    // Matched as a whole word, so "pause" counts but "paused" does not. The command is lowercased
    // first, which lets the plain comparisons find Read-Host in any spelling.
    static const QRegularExpression pause(QStringLiteral("\\bpause\\b"));
    const QString lowered = command.toLower();
    return pause.match(lowered).hasMatch() || lowered.contains(QLatin1String("read-host"))
        || lowered.contains(QLatin1String("set /p "));
}

// Whether more commands follow the folder on a cd line (outside quotes).
bool joinsMoreCommands(const QString &target)
{
    // Holds the quote that is open, or null outside quotes. Only the same kind closes it, so for
    // "a;b" && ls the semicolon is skipped and the first ampersand gives true.
    QChar quote;
    for (const QChar c : target) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\''))
            quote = c;
        else if (c == QLatin1Char(';') || c == QLatin1Char('&') || c == QLatin1Char('|') || c == QLatin1Char('\n')
                 || c == QLatin1Char('\r'))
            return true;
    }
    return false;
}

// A folder that only the shell can name: home, the previous folder, a variable.
bool namedByTheShell(const QString &target)
{
    // The tilde counts only at the start and the dash only alone, since both may occur inside
    // ordinary folder names; a dollar sign or backtick counts anywhere.
    return target.startsWith(QLatin1Char('~')) || target == QLatin1String("-") || target.contains(QLatin1Char('$'))
        || target.contains(QLatin1Char('`'));
}

QString withoutOuterQuotes(const QString &text)
{
    // The length test keeps a lone quote from being taken for both the opening and the closing
    // one. Only one matching pair is removed.
    if (text.size() >= 2
        && ((text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
            || (text.startsWith(QLatin1Char('\'')) && text.endsWith(QLatin1Char('\'')))))
        return text.mid(1, text.size() - 2);
    return text;
}

// The head and tail of `text` around a marker; `omitted` more characters
// were already left out between them. A surrogate pair is never split: the
// cut moves by one character instead. Nor is a colour sequence: a terminal
// drawing a head that ends inside one would take the marker's first words
// for the rest of it. The tail begins in the colours all before it left, as
// a running row's kept end does; `gapLook` holds those memory dropped left
// at `gapAt`, when `omitted` is not 0.
QString headAndTail(const QString &text, qsizetype head, qsizetype tail, qint64 omitted,
                    const TextCut::Sgr *gapLook = nullptr, qsizetype gapAt = 0)
{
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (const qsizetype split = AnsiTextHelper::splitSequenceAt(text, head); split >= 0)
        head = split;
    // The tail's start is worked out from the end and then moved only if it lies past the head, so
    // that the two parts never overlap.
    qsizetype tailFrom = text.size() - tail;
    if (tailFrom < text.size() && tailFrom > head && text.at(tailFrom).isLowSurrogate())
        ++tailFrom;
    if (const qsizetype split = AnsiTextHelper::splitSequenceAt(text, tailFrom); split > head)
        tailFrom = split;
    // Two colour states are tracked: the one the head ends in, and the one in force where the tail
    // begins. They differ when the hidden part changed colours.
    TextCut::Sgr headLook;
    headLook.feed(QStringView(text).left(head));
    TextCut::Sgr atTail = headLook;
    if (omitted > 0 && gapLook && gapAt >= head && gapAt <= tailFrom) {
        // Text dropped from memory cannot be replayed, so the state saved at the gap replaces it
        // and only what lies after the gap is fed. This holds only when the gap falls within the
        // hidden part.
        atTail = *gapLook;
        atTail.feed(QStringView(text).sliced(gapAt, tailFrom - gapAt));
    } else {
        atTail.feed(QStringView(text).sliced(head, tailFrom - head));
    }
    // The colour sequence is added only if the look changed across the cut. The marker counts both
    // kinds of loss: with the head ending at 16000, the tail starting at 22000 and 5000 already
    // dropped, it reports 11000.
    const QString carry = atTail.sameLook(headLook) ? QString() : atTail.sequence();
    return text.left(head) + TextCut::outputMarker(qsizetype(tailFrom - head + omitted)) + carry + text.mid(tailFrom);
}

// What memory dropped of a stream lies inside what the model is not shown.
static_assert(ShellSessionService::kCaptureHeadChars >= RivodeShell::kModelOutputBudget
              && ShellSessionService::kCaptureTailChars >= RivodeShell::kModelOutputBudget);

QJsonObject finishedData(const ShellSessionRecord &record, const QString &cwd, const QString &description)
{
    // Both ids name the same session, so a caller may use either for later calls.
    return {{QStringLiteral("shell_id"), record.id},
            {QStringLiteral("task_id"), record.id},
            {QStringLiteral("exit_code"), record.exitCode},
            {QStringLiteral("timed_out"), record.timedOut},
            {QStringLiteral("canceled"), record.canceled},
            {QStringLiteral("cwd"), cwd},
            {QStringLiteral("description"), description},
            {QStringLiteral("output_file_path"), record.outputFilePath},
            {QStringLiteral("pid"), record.pid}};
}

QJsonObject backgroundData(const ShellSessionRecord &record, const QString &cwd, const QString &description,
                           const QString &terminalsFolder)
{
    // Carries no exit code, because the command has not ended when this is built.
    return {{QStringLiteral("shell_id"), record.id},
            {QStringLiteral("task_id"), record.id},
            {QStringLiteral("background"), true},
            {QStringLiteral("still_running"), true},
            {QStringLiteral("cwd"), cwd},
            {QStringLiteral("description"), description},
            {QStringLiteral("output_file_path"), record.outputFilePath},
            {QStringLiteral("pid"), record.pid},
            {QStringLiteral("terminals_folder"), terminalsFolder}};
}

QString absoluteClean(const QString &path, const QString &base)
{
    // An empty path means no folder was given and must stay empty; joined to the base it would
    // turn into the base itself. Otherwise "../b" on "/w/a" becomes "/w/b".
    if (path.isEmpty())
        return path;
    return QDir::cleanPath(QDir::isRelativePath(path) && !base.isEmpty() ? QDir(base).filePath(path) : path);
}

} // namespace

namespace RivodeShell {

namespace {

// Cuts both texts to the model's budget; false when they fit as they are.
bool cutForModel(QString &out, QString &err, qint64 stdoutOmitted, qint64 stderrOmitted,
                 const ShellSessionRecord *record = nullptr)
{
    // The two texts share one budget, so their sizes are added. Text that memory already dropped
    // counts as a cut even where the rest would fit.
    if (out.size() + err.size() <= kModelOutputBudget && stdoutOmitted <= 0 && stderrOmitted <= 0)
        return false;
    // Stdout gets the whole budget if stderr is empty. Two thirds go to the head and one third to
    // the tail: 18432 splits into 12288 and 6144.
    const qsizetype budget = err.isEmpty() ? kModelOutputBudget : kStdoutBudgetBeside;
    if (out.size() > budget)
        out = headAndTail(out, budget * 2 / 3, budget / 3, std::max<qint64>(stdoutOmitted, 0),
                          record ? &record->stdoutGapLook : nullptr, record ? record->stdoutGapAt : 0);
    // Measured after stdout was cut, so a short stdout leaves its unused share to stderr.
    const qsizetype room = kModelOutputBudget - out.size();
    if (!err.isEmpty() && err.size() > room) {
        // Stderr keeps at least 512 characters of head and 256 of tail, even when that exceeds the
        // room. A room of 3000 gives 2000 and 1000; a room of 100 gives 512 and 256.
        const qsizetype head = 2 * room <= 1538 ? 512 : 2 * room / 3;
        const qsizetype tail = std::max<qsizetype>(room - head, 256);
        // With those minimums the two parts may cover the whole text, and then it stays uncut: a
        // stderr of 700 in a room of 100 is kept, as 768 is not below 700.
        if (head + tail < err.size())
            err = headAndTail(err, head, tail, std::max<qint64>(stderrOmitted, 0),
                              record ? &record->stderrGapLook : nullptr, record ? record->stderrGapAt : 0);
    }
    return true;
}

void insertCut(QJsonObject *data, const QString &out, const QString &err)
{
    data->insert(QStringLiteral("stdout"), out);
    data->insert(QStringLiteral("stderr"), err);
    data->insert(QStringLiteral("stdout_truncated"), true);
    data->insert(QStringLiteral("output_truncated"), true);
    // The hint sends the model to the output file, so it is given only when there is one.
    if (!data->value(QStringLiteral("output_file_path")).toString().isEmpty())
        data->insert(QStringLiteral("hint"),
                     QStringLiteral("Stdout/stderr truncated for the model wire. Read/Grep output_file_path (plain "
                                    "text), not a JSON blob."));
}

void flagCap(QJsonObject *data, const ShellSessionRecord &record)
{
    // An empty stream name means the output file was not capped. This is a separate limit from the
    // model's budget and can apply to output that was not cut here.
    if (record.truncatedStream.isEmpty())
        return;
    data->insert(QStringLiteral("output_truncated"), true);
    const QString capped = QStringLiteral("The command wrote more than %1 bytes: the output file stops there and the "
                                          "rest was dropped.")
                               .arg(record.outputCapBytes);
    // Added to a hint already there rather than replacing it. Callers therefore run this after
    // insertCut, whose own hint would overwrite this one.
    const QString hint = data->value(QStringLiteral("hint")).toString();
    data->insert(QStringLiteral("hint"), hint.isEmpty() ? capped : hint + QLatin1Char(' ') + capped);
}

} // namespace

void compactShellOutputForModel(QJsonObject *data, qint64 stdoutOmitted, qint64 stderrOmitted)
{
    if (!data)
        return;
    // Works from the data alone, without a session record, so the tail's colours are rebuilt only
    // from the text at hand.
    QString out = data->value(QStringLiteral("stdout")).toString();
    QString err = data->value(QStringLiteral("stderr")).toString();
    if (cutForModel(out, err, stdoutOmitted, stderrOmitted))
        insertCut(data, out, err);
}

void compactRecordOutput(QJsonObject *data, const ShellSessionRecord &record)
{
    if (data) {
        // Takes the texts from the data, which must already hold them, and uses the record only
        // for what memory dropped and where. putRecordOutput takes the texts from the record
        // instead.
        QString out = data->value(QStringLiteral("stdout")).toString();
        QString err = data->value(QStringLiteral("stderr")).toString();
        if (cutForModel(out, err, record.stdoutOmitted, record.stderrOmitted, &record))
            insertCut(data, out, err);
    }
    flagCap(data, record);
}

void putRecordOutput(QJsonObject *data, const ShellSessionRecord &record)
{
    // Cut before it goes in: a long text put in a JSON object and read back
    // is converted each way.
    QString out = record.stdoutText;
    QString err = record.stderrText;
    if (cutForModel(out, err, record.stdoutOmitted, record.stderrOmitted, &record)) {
        insertCut(data, out, err);
    } else {
        data->insert(QStringLiteral("stdout"), out);
        data->insert(QStringLiteral("stderr"), err);
    }
    // Runs for uncut output as well, since a small result may still come from a capped file.
    flagCap(data, record);
}

bool pathInsideRoots(const QString &path, const QStringList &roots)
{
    // Without roots there is nothing to confine to, so each path passes. A list that holds only
    // blank roots is different: they are skipped below and the answer is no.
    if (roots.isEmpty())
        return true;
    const auto form = [](const QString &p) {
        // The canonical form resolves symbolic links, so a link inside a root that points
        // elsewhere is judged by its target. It is empty for a path that does not exist, and the
        // cleaned text is compared instead.
        QString canonical = QFileInfo(p).canonicalFilePath();
        if (canonical.isEmpty())
            canonical = QDir::cleanPath(p);
        return QDir::toNativeSeparators(canonical);
    };
    // Letter case is ignored only where the file system ignores it: on Linux
    // a root's sibling spelled in other letters is another folder.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    constexpr Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity sensitivity = Qt::CaseSensitive;
#endif
    const QString candidate = form(path);
    for (const QString &root : roots) {
        if (root.trimmed().isEmpty())
            continue;
        QString prefix = form(root);
        if (candidate.compare(prefix, sensitivity) == 0)
            return true;
        // The separator keeps siblings apart: with root /work/app, /work/app/src passes but
        // /work/app2 does not. A root such as / already ends in one and must not get a second.
        if (!prefix.endsWith(QDir::separator()))
            prefix += QDir::separator();
        if (candidate.startsWith(prefix, sensitivity))
            return true;
    }
    return false;
}

} // namespace RivodeShell

RivodeShellTool::RivodeShellTool(ShellSessionService *shellSessions, WorkspaceService *workspace,
                                 AppSettings *settings, EventBus *bus)
    : m_shellSessions(shellSessions)
    , m_workspace(workspace)
    , m_settings(settings)
    , m_bus(bus)
{
}

ToolDefinition RivodeShellTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("SHELL"), {kPermission}, {}, QStringLiteral("terminal"), 7140000, true);
    def.effects = ToolEffect::RunsCommands;
    return def;
}

std::optional<ToolShellCall> RivodeShellTool::shellCall(const QJsonObject &args) const
{
    ToolShellCall call;
    call.command = args.value(QStringLiteral("command")).toString();
    // The name working_directory wins over cwd. Execute goes through this method too, so the
    // folder shown for approval and the one it starts from are read the same way.
    call.workingDirectory = args.value(QStringLiteral("working_directory")).toString();
    if (call.workingDirectory.isEmpty())
        call.workingDirectory = args.value(QStringLiteral("cwd")).toString();
    return call;
}

ToolResult RivodeShellTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (toolShouldAbort(ctx, &result))
        return result;
    if (!m_shellSessions)
        return ToolResult::fail(500, QStringLiteral("shell_unavailable"), QStringLiteral("Shell session service missing"));
    // Taken without a check because shellCall returns a value for every input, even an empty
    // command, which is refused just below.
    const ToolShellCall call = *shellCall(args);
    const QString command = call.command;
    if (command.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("command is required"));

    QString workingDirectory = call.workingDirectory;
    const QString conversation = conversationIdOf(args, ctx);
    // Tells a folder taken from the conversation from one the call named. The first is quietly
    // replaced by the root when it lies outside; the second is refused.
    bool remembered = false;
    if (workingDirectory.isEmpty() && !conversation.isEmpty()) {
        workingDirectory = m_shellSessions->conversationCwd(conversation);
        remembered = !workingDirectory.isEmpty();
    }

    // Approval travels in the call's context, never in its arguments, and
    // covers this exact command only.
    const bool approved = ctx.userApproved && ctx.approvedPermissions.contains(kPermission)
        && ctx.approvedCommand == approvalKey(command, call.workingDirectory);
    const QStringList permissions = requestedPermissions(args.value(QStringLiteral("required_permissions")));
    const bool all = permissions.contains(QLatin1String("all"));
    const bool network = permissions.contains(QLatin1String("full_network"));
    // These values hold when there are no settings: soft sandbox, network denied, and confined to
    // the workspace unless the call asks for "all".
    ShellSandboxLevel level = ShellSandboxLevel::Soft;
    bool networkDenied = true;
    bool confine = !all;
    if (m_settings) {
        level = ShellSandbox::levelFromString(m_settings->shellSandboxLevel());
        // Network is denied only while the sandbox is on; with level Off the default-deny setting
        // has no effect.
        networkDenied = level != ShellSandboxLevel::Off && m_settings->shellDenyNetworkByDefault();
        confine = m_settings->shellConfineToWorkspace() && !all;
    }
    // A request for network lifts the denial here already, before approval is checked. That works
    // because an unapproved request returns further down, before the command can start.
    const bool denyNetwork = networkDenied && !all && !network;
    const QString description = args.value(QStringLiteral("description")).toString();
    // Goes with each approval request below. The key is built from the folder the call named, not
    // the remembered one, to match the key that the approval check compares.
    QJsonObject payload{{QStringLiteral("permission"), kPermission},
                        {QStringLiteral("command"), command},
                        {QStringLiteral("description"), description},
                        {QStringLiteral("title"), QStringLiteral("Shell needs approval")},
                        {QStringLiteral("approval_key"), approvalKey(command, call.workingDirectory)}};
    if (!call.workingDirectory.isEmpty())
        payload.insert(QStringLiteral("working_directory"), call.workingDirectory);
    // Running unconfined and unreviewed, or with the network the settings
    // deny, is the user's choice, never the model's.
    if (all && !approved)
        return smartModeApprovalAskResult(kPermission, kAllReason, payload);

    const QString root = m_workspace ? m_workspace->root() : QString();
    const QStringList roots = m_workspace ? m_workspace->allRoots() : QStringList();
    // A remembered folder the session left outside the roots was never the
    // model's choice: the command starts at the root instead.
    if (remembered && confine && !roots.isEmpty()
        && !RivodeShell::pathInsideRoots(absoluteClean(workingDirectory, root), roots))
        workingDirectory = root;
    // Only a confined call is given the root. An unconfined one without a folder passes an empty
    // one to the session service.
    if (workingDirectory.isEmpty() && confine && !root.isEmpty())
        workingDirectory = root;
    if (confine && !roots.isEmpty() && !workingDirectory.isEmpty()) {
        const QString absolute = absoluteClean(workingDirectory, root);
        if (!RivodeShell::pathInsideRoots(absolute, roots))
            return ToolResult::fail(403, QStringLiteral("cwd_outside_workspace"),
                                    QStringLiteral("working_directory must stay inside a workspace root"));
        // From here a confined command uses the same cleaned absolute path that was checked, so a
        // relative spelling is not resolved again later.
        workingDirectory = absolute;
    }
    // Asked once the folder is known to be allowed: a call refused anyway is not put to the user.
    if (network && networkDenied && !approved)
        return smartModeApprovalAskResult(kPermission, kNetworkReason, payload);

    const bool aiChecks = m_settings ? m_settings->boolPref(QStringLiteral("terminal_ai_checks"))
                                     : PrefRuntime::terminalAiChecks();
    const QStringList extraDeny = m_settings ? m_settings->shellExtraDenyPatterns() : QStringList();
    const QStringList allowPrefixes = m_settings ? m_settings->shellAllowPrefixes() : QStringList();

    // Passed unasked only because it reads: the program names mean what the
    // system says, not what an earlier command of the session made them.
    bool readOnlyPass = ctx.passedAsReadOnly && !approved;
    // A command with "all" skips the policy; it gets this far only with the user's approval, as an
    // unapproved one returned earlier.
    if (!all) {
        CommandPolicyOptions options;
        options.extraDenyPatterns = extraDeny;
        options.allowPrefixes = allowPrefixes;
        options.denyNetwork = denyNetwork;
        options.useDefaultDenyPatterns = aiChecks;
        const CommandPolicyDecision decision = CommandPolicy::evaluate(command, options);
        // A standing grant for the command. It outweighs a policy refusal below, just as approval
        // of this one call does.
        const bool granted = PrefRuntime::smartCommandAllowed(command);
        // Stays empty when nothing stands in the way. It is filled when the policy refuses, or
        // when commands run unasked in allow_all mode and this one is not shown to be read-only.
        QString reason;
        if (!decision.allowed) {
            reason = decision.message.isEmpty() ? kBlockedReason : decision.message;
        } else if (!granted && !approved && m_settings
                   && m_settings->agentPermissionMode() == QLatin1String("allow_all") && aiChecks) {
            // Every file it reads lies where the file tools read.
            const CommandPolicy::ReadablePath readable = [this](const QString &path) {
                if (!m_workspace)
                    return false;
                // A path that is allowed but does not exist counts as readable: reading it gives
                // nothing, so it is no cause to ask.
                const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Read);
                return resolved.ok || resolved.code == QLatin1String("path_not_found");
            };
            QString outside;
            // Every conversation's logs and spills are files a command can read.
            if (CommandPolicy::isReadOnlyCommand(command, workingDirectory, workingDirectory.isEmpty() ? root : workingDirectory,
                                                 readable, &outside)
                && !RuntimeOutput::CallerView().commandReaches(command, workingDirectory.isEmpty() ? root : absoluteClean(workingDirectory, root), root)) {
                // Passed to the session in negated form as the last argument of either start, so a
                // command let through as a pure read is run differently from an approved one.
                readOnlyPass = true;
            } else {
                reason = kAutoReviewReason;
                // Set when a path outside the readable area was the obstacle. Naming it in the
                // title shows the user what the command would reach.
                if (!outside.isEmpty()) {
                    payload.insert(QStringLiteral("outside_path"), outside);
                    payload.insert(QStringLiteral("title"),
                                   QStringLiteral("Shell reads outside the workspace: %1").arg(outside));
                }
            }
        }
        // One answer runs one command: only the user's "always allow" leaves
        // a grant behind, and the permission engine records that.
        if (!reason.isEmpty() && !granted && !approved) {
            // Either way the command does not run; the call decides whether the user sees a card
            // or the model gets a block result.
            if (wantsSmartModeNativeCard(args, reason))
                return smartModeApprovalAskResult(kPermission, reason, payload);
            return autoReviewHiddenBlockResult(QStringLiteral("Shell"), reason, payload);
        }
    }

    const ShellOutputNotifyConfig notify = notifyConfigOf(args.value(QStringLiteral("notify_on_output")));
    // block_until_ms is preferred to timeout, and 30000 applies if neither is given. A value that
    // is not a number gives the same default.
    int wait = kDefaultWaitMs;
    if (args.contains(QStringLiteral("block_until_ms")))
        wait = millisecondsOf(args.value(QStringLiteral("block_until_ms")), kDefaultWaitMs);
    else if (args.contains(QStringLiteral("timeout")))
        wait = millisecondsOf(args.value(QStringLiteral("timeout")), kDefaultWaitMs);
    const bool legacy = PrefRuntime::legacyTerminalTool();
    // Only the JSON value true counts; the string "true" does not. In legacy mode a background
    // request, or a wait of 0, becomes a wait of 120000 instead of an immediate return.
    if (args.value(QStringLiteral("is_background")) == QJsonValue(true))
        wait = legacy ? kLegacyWaitMs : 0;
    else if (legacy && wait == 0)
        wait = kLegacyWaitMs;
    // Such a command may sit waiting for a key or a line, so a long wait is cut to 8000. Shorter
    // waits, and the 0 of a background start, are left alone.
    if (wait > kInteractiveWaitMs && looksInteractive(command))
        wait = kInteractiveWaitMs;
    // A call with a deadline (a forwarded one, say) waits no longer than it may run.
    if (wait >= 1 && ctx.deadlineMs > 0)
        wait = int(std::clamp<qint64>(ctx.remainingMs(), 1, wait));
    const QString taskId = taskIdOf(args);
    const QString toolCallId = args.value(QStringLiteral("_tool_call_id")).toString();

    // Reached only when the call asked for no wait: the deadline limit above never goes below 1,
    // so an expired deadline cannot turn a foreground call into a background one.
    if (wait < 1) {
        QString error;
        const QString id = m_shellSessions->startBackground(command, workingDirectory, 0, &error, extraDeny,
                                                            allowPrefixes, denyNetwork, level, conversation,
                                                            description, notify, taskId, toolCallId, !readOnlyPass);
        // An empty id is the sign of a failed start, with the cause in error.
        if (id.isEmpty())
            return ToolResult::fail(400, QStringLiteral("spawn_error"), error);
        m_shellSessions->markBackgrounded(id);
        // Remembers the starting folder. A cd inside a background command is not followed, as its
        // outcome is not known yet.
        if (!conversation.isEmpty() && !workingDirectory.isEmpty())
            m_shellSessions->setConversationCwd(conversation, workingDirectory);
        IdeContextStore::instance()->setTerminalMeta(id, workingDirectory, command);
        // Taken after the start, so the result has the record's pid and output file and whatever
        // output has arrived so far.
        const ShellSessionRecord started = m_shellSessions->snapshot(id);
        QJsonObject data =
            backgroundData(started, workingDirectory, description, m_shellSessions->terminalsFolder());
        RivodeShell::putRecordOutput(&data, started);
        return ToolResult::success(data);
    }

    // Sent before the call blocks, with the final wait and the start time, so a listener can show
    // the waiting while it lasts.
    if (m_bus)
        m_bus->publish(QStringLiteral("agent.await_waiting"), ctx.requestId,
                       {{QStringLiteral("block_until_ms"), wait},
                        {QStringLiteral("tool"), QStringLiteral("Shell")},
                        {QStringLiteral("command"), command},
                        {QStringLiteral("started_at_ms"), QDateTime::currentMSecsSinceEpoch()}});
    ShellSessionRecord record;
    QString error;
    // A stopped run ends the wait; the command goes on in the background.
    const auto stopped = [&ctx] { return ctx.isCancelled(); };
    // False means the command could not be started. A wait that runs out or is stopped still
    // returns true, with finished unset in the record.
    if (!m_shellSessions->waitForeground(command, workingDirectory, wait, &record, &error, extraDeny, allowPrefixes,
                                         denyNetwork, level, conversation, description, notify, taskId, stopped,
                                         toolCallId, !readOnlyPass))
        return ToolResult::fail(400, QStringLiteral("spawn_error"), error);

    if (!conversation.isEmpty()) {
        const QString trimmed = command.trimmed();
        // Only a command that begins with cd followed by a space or tab is taken as a folder
        // change; a cd later in the line is not followed.
        const bool changesFolder = trimmed.startsWith(QLatin1String("cd ")) || trimmed.startsWith(QLatin1String("cd\t"));
        QString next;
        if (changesFolder) {
            // Dropping the first two characters leaves the target. For cd "my dir" started in /w,
            // the quotes come off and, on exit code 0, the next folder is /w/my dir. For cd src &&
            // make, the folder comes from the finished record.
            const QString target = withoutOuterQuotes(trimmed.mid(2).trimmed());
            const QString base = workingDirectory.isEmpty() ? root : workingDirectory;
            // Where the session ended is the truth when the text cannot name it.
            if (joinsMoreCommands(target) || namedByTheShell(target))
                next = record.finished ? absoluteClean(record.cwd, base) : QString();
            else if (!target.isEmpty() && record.exitCode == 0)
                next = absoluteClean(target, base);
            // A folder outside the roots is not remembered, so the conversation stays where this
            // command started.
            if (!next.isEmpty() && confine && !roots.isEmpty() && !RivodeShell::pathInsideRoots(next, roots))
                next.clear();
        }
        if (!next.isEmpty()) {
            m_shellSessions->setConversationCwd(conversation, next);
            // The result data below then reports the folder the command moved to, not the one it
            // started in.
            workingDirectory = next;
        } else if (!workingDirectory.isEmpty()) {
            // Also puts back the folder when the session remembered one outside the roots.
            m_shellSessions->setConversationCwd(conversation, workingDirectory);
        }
    }

    IdeContextStore::instance()->setTerminalMeta(record.id.isEmpty() ? QStringLiteral("agent-shell") : record.id,
                                                 workingDirectory, command);
    // The wait ended before the command did. The result takes the background shape, so the model
    // gets the id and output file to follow it.
    if (!record.finished) {
        QJsonObject data =
            backgroundData(record, workingDirectory, description, m_shellSessions->terminalsFolder());
        RivodeShell::putRecordOutput(&data, record);
        // A stopped run must report the stop, yet the command is still alive. toolShouldAbort
        // writes the failure, and the data is attached so that the shell id is not lost.
        if (ctx.isCancelled()) {
            (void)toolShouldAbort(ctx, &result);
            result.data = data;
            return result;
        }
        return ToolResult::success(data);
    }
    QJsonObject data = finishedData(record, workingDirectory, description);
    RivodeShell::putRecordOutput(&data, record);
    result = ToolResult::success(data);
    // A failed command still returns its full data, because its output is what explains the
    // failure. The error fields are added on top, and the session's own message is preferred to
    // the bare exit code.
    if (record.canceled || record.timedOut || record.exitCode != 0) {
        result.errorCode = QStringLiteral("command_failed");
        result.errorMessage = record.error.isEmpty()
            ? QStringLiteral("Command exited with code %1").arg(record.exitCode)
            : record.error;
    }
    return result;
}

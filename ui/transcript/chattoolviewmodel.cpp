/*
 * Turns a tool call's name and JSON payload into what its row shows: a verb, an object label, file
 * paths, a line span and search hits. The name tests at the top compare against fixed lists;
 * verbs, labels and families are chosen through them, so a tool name missing there falls to the
 * generic branches. Arguments are mostly read through argsOf and results through dataOf, which
 * give an empty object for anything absent or malformed, so later lookups need no checks. Nothing
 * is kept between calls: each answer depends only on the values passed in. shownCall swaps a
 * wrapped dynamic call for the tool it names, and madeCall turns such a payload back.
 */
#include "ui/transcript/chattoolviewmodel.h"

#include "core/text/codexapplypatch.h"
#include "core/tools/rivode/rivodedynamictools.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <initializer_list>

namespace ChatToolView {

namespace {
// Compares whole names without regard to case: "READ" matches "Read", but "fs.read" does not, so
// each spelling of a tool needs its own entry.
bool isOneOf(const QString &name, std::initializer_list<QLatin1StringView> names)
{
    for (QLatin1StringView candidate : names) {
        if (name.compare(candidate, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The context must stay "QObject": the strings passed in are marked with QT_TRANSLATE_NOOP under
// that same context, and a lookup under another one would find no translation.
QString qtr(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// A middle dot with two spaces on each side, set between the parts of a label.
const QString kSep = QStringLiteral("  \u00b7  ");

// The order of the keys is their priority. A value that is missing, blank or not a string counts
// as empty and the next key is tried; the result comes back trimmed.
QString firstString(const QJsonObject &obj, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString s = obj.value(QLatin1StringView(key)).toString().trimmed();
        if (!s.isEmpty())
            return s;
    }
    return QString();
}

// List entries come either as a plain path string or as an object holding the path under one of
// several keys. Anything else gives an empty string, which collectPaths drops.
QString pathFromValue(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().trimmed();
    if (value.isObject())
        return firstString(value.toObject(), {"path", "file", "file_path", "filename"});
    return QString();
}

// The list keeps the order of first sight and the set holds the same paths for the duplicate test,
// so both must travel together from call to call. Paths are compared as text after trimming:
// "a.cpp" and "./a.cpp" stay two entries.
void collectPaths(QList<QString> *out, QSet<QString> *seen, const QString &path)
{
    const QString p = path.trimmed();
    if (p.isEmpty() || seen->contains(p))
        return;
    seen->insert(p);
    out->append(p);
}

// The call's own path goes in first and so leads the list; the files named by the result follow,
// and a repeat of an earlier path is dropped by collectPaths.
void collectFilePaths(QList<QString> *out, QSet<QString> *seen, const QJsonObject &payload)
{
    const QJsonObject data = dataOf(payload);
    collectPaths(out, seen, objectPath(payload));
    for (const char *key : {"files", "matches", "chunks"}) {
        for (const QJsonValue &entry : data.value(QLatin1StringView(key)).toArray())
            collectPaths(out, seen, pathFromValue(entry));
    }
    // Here the paths are the keys of the object, not its values; QJsonObject walks them in sorted
    // key order.
    const QJsonObject counts = data.value(QStringLiteral("counts")).toObject();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        collectPaths(out, seen, it.key());
    for (const QJsonValue &entry : data.value(QStringLiteral("files_changed")).toArray())
        collectPaths(out, seen, pathFromValue(entry));
}

// The start and end of a read call's arguments; start 0 means none.
ReadSpan argumentSpan(const QJsonObject &args)
{
    // A missing value, or one that is not a whole number, reads as 0. Since lines count from 1,
    // anything below 1 is taken as not given throughout the span code.
    const int offset = args.value(QStringLiteral("offset")).toInt(0);
    const int limit = args.value(QStringLiteral("limit")).toInt(0);
    int startArg = args.value(QStringLiteral("start_line")).toInt(0);
    if (startArg < 1)
        startArg = args.value(QStringLiteral("start")).toInt(0);
    int endArg = args.value(QStringLiteral("end_line")).toInt(0);
    if (endArg < 1)
        endArg = args.value(QStringLiteral("end")).toInt(0);
    ReadSpan span;
    if (startArg >= 1)
        span.start = startArg;
    else if (offset >= 1)
        span.start = offset;
    else if (limit >= 1)
        span.start = 1;
    // Both ends belong to the span, hence the minus one: offset 10 with limit 5 ends at 10 + 5 - 1
    // = 14. With a start but neither end nor limit, the end keeps its default.
    if (endArg >= 1)
        span.end = endArg;
    else if (span.start > 0 && limit >= 1)
        span.end = span.start + limit - 1;
    return span;
}

// The range the result reports replaces the one asked for, each end on its own, so a reported end
// can join a start taken from the arguments. The leading space lets the caller append the text
// straight to a file name.
QString headlineSpan(const QJsonObject &args, const QJsonObject &data)
{
    ReadSpan span = argumentSpan(args);
    const int rs = data.value(QStringLiteral("start")).toInt(0);
    const int re = data.value(QStringLiteral("end")).toInt(0);
    if (rs >= 1)
        span.start = rs;
    if (re >= 1)
        span.end = re;
    if (span.start < 1)
        return QString();
    // An end that is missing, or not beyond the start, leaves a single line: start 5 with end 5
    // gives " L5", with end 9 it gives " L5-9".
    if (span.start < span.end)
        return QStringLiteral(" L%1-%2").arg(span.start).arg(span.end);
    return QStringLiteral(" L%1").arg(span.start);
}

// Any slash or backslash is enough. Without one, a suffix of 1 to 12 characters decides:
// "main.cpp" passes, while "Makefile" and "notes." do not.
bool looksLikeFilePath(const QString &path)
{
    if (path.contains(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return true;
    if (!path.contains(QLatin1Char('.')))
        return false;
    const qsizetype suffix = QFileInfo(path).suffix().size();
    return suffix >= 1 && suffix <= 12;
}
} // namespace

bool isShellTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Shell"), QLatin1StringView("Bash"), QLatin1StringView("PiBash"),
                          QLatin1StringView("MiniSweAgentBash")});
}

bool isAwaitTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Await")});
}

bool isGrepTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Grep"), QLatin1StringView("PiGrep"), QLatin1StringView("search.grep")});
}

// Includes the grep names, so code that treats grep on its own must ask isGrepTool first, as
// toolVerb and objectLabel do.
bool isSearchTool(const QString &name)
{
    return isGrepTool(name)
        || isOneOf(name, {QLatin1StringView("SemanticSearch"), QLatin1StringView("WebSearch"),
                          QLatin1StringView("search.semantic")});
}

bool isReadTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Read"), QLatin1StringView("ReadFile"), QLatin1StringView("PiRead"),
                          QLatin1StringView("fs.read"), QLatin1StringView("fs.read_range")});
}

// Takes in the read tools as well as those that list or find files.
bool isExploreTool(const QString &name)
{
    return isReadTool(name)
        || isOneOf(name, {QLatin1StringView("Glob"), QLatin1StringView("PiFind"), QLatin1StringView("fs.glob"),
                          QLatin1StringView("Ls"), QLatin1StringView("PiLs")});
}

bool isWriteTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Write"), QLatin1StringView("WriteFile"), QLatin1StringView("PiWrite"),
                          QLatin1StringView("fs.write")});
}

// Every write tool is an edit tool too. Code that tells the two apart must test isWriteTool before
// this.
bool isEditTool(const QString &name)
{
    return isWriteTool(name)
        || isOneOf(name, {QLatin1StringView("StrReplace"), QLatin1StringView("ApplyPatch"),
                          QLatin1StringView("ApplyAgentDiff"), QLatin1StringView("fs.apply_patch"),
                          QLatin1StringView("fs.replace_text"), QLatin1StringView("PiEdit"),
                          QLatin1StringView("EditNotebook")});
}

bool isDeleteTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Delete"), QLatin1StringView("DeleteFile")});
}

// No name stands in two of these lists, so the order of the tests does not matter now; a name
// added to a second list would take the family tested first.
Family familyOf(const QString &name)
{
    if (isExploreTool(name))
        return Family::Explore;
    if (isSearchTool(name))
        return Family::Search;
    if (isShellTool(name))
        return Family::Shell;
    if (isAwaitTool(name))
        return Family::Await;
    if (isDeleteTool(name))
        return Family::Delete;
    if (isEditTool(name))
        return Family::Edit;
    if (isOneOf(name, {QLatin1StringView("Task")}))
        return Family::Task;
    if (isOneOf(name, {QLatin1StringView("CreatePlan")}))
        return Family::Plan;
    if (isOneOf(name, {QLatin1StringView("TodoWrite"), QLatin1StringView("ReadTodos")}))
        return Family::TodoList;
    if (isOneOf(name, {QLatin1StringView("WebFetch"), QLatin1StringView("Fetch")}))
        return Family::Fetch;
    return Family::Other;
}

// Narrower than comparing familyOf: only explore, search and edit tools match across different
// names. "Shell" and "Bash" share a family there but are not the same here. An empty name matches
// nothing, not even another empty one.
bool sameToolFamily(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    if ((isExploreTool(a) && isExploreTool(b)) || (isSearchTool(a) && isSearchTool(b))
        || (isEditTool(a) && isEditTool(b)))
        return true;
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QJsonObject publicArgs(const QJsonObject &args)
{
    // Read for every member of a row each time it is filled: shared, not
    // copied, unless there is a private key to leave out.
    const auto isPrivate = [](QStringView key) { return key.startsWith(QLatin1Char('_')); };
    // Looks for a key with a leading underscore and stops at the first. Only the top level is
    // checked here and below, so such keys inside nested objects stay.
    bool any = false;
    for (auto it = args.constBegin(); it != args.constEnd() && !any; ++it)
        any = isPrivate(it.key());
    if (!any)
        return args;
    QJsonObject out;
    for (auto it = args.constBegin(); it != args.constEnd(); ++it) {
        if (!isPrivate(it.key()))
            out.insert(it.key(), it.value());
    }
    return out;
}

// A missing or non-object "data" gives an empty object, which lets callers chain further lookups
// without a test.
QJsonObject dataOf(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("data")).toObject();
}

// An id on the payload itself wins over the one in the result data.
QString childTaskOf(const QJsonObject &payload)
{
    const QString own = payload.value(QStringLiteral("child_task_id")).toString();
    return own.isEmpty() ? dataOf(payload).value(QStringLiteral("task_id")).toString() : own;
}

// Tried from the most specific place to the least: the payload's own key, the same key in the
// data, then the data's plain "conversation_id". Empty when none is set.
QString childConversationOf(const QJsonObject &payload)
{
    QString id = payload.value(QStringLiteral("child_conversation_id")).toString();
    if (id.isEmpty())
        id = dataOf(payload).value(QStringLiteral("child_conversation_id")).toString();
    if (id.isEmpty())
        id = dataOf(payload).value(QStringLiteral("conversation_id")).toString();
    return id;
}

// Arguments may sit under any of three keys, as an object or as JSON text. The first key that
// yields a non-empty object wins; an empty object under "arguments" does not hide a filled one
// under "input". Keys with a leading underscore are gone from the result.
QJsonObject argsOf(const QJsonObject &payload)
{
    QJsonObject result;
    for (const char *key : {"arguments", "input", "parameters"}) {
        if (!result.isEmpty())
            break;
        const QJsonValue value = payload.value(QLatin1StringView(key));
        if (value.isObject()) {
            result = publicArgs(value.toObject());
        } else if (value.isString()) {
            // Text that is cut off, such as {"path":"a, does not parse and gives a null document.
            // The result then stays empty and the next key is tried.
            const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
            if (document.isObject())
                result = publicArgs(document.object());
        }
    }
    return result;
}

// Needs a result that is present and false: without "ok" the call has no outcome yet, and an "ok"
// that is not a boolean counts as success. The rejection flag in the data sets a denied call apart
// from one that ran and failed.
bool wasDenied(const QJsonObject &payload)
{
    return payload.contains(QStringLiteral("ok")) && !payload.value(QStringLiteral("ok")).toBool(true)
        && dataOf(payload).value(QStringLiteral("rejected")).toBool(false);
}

bool wasStopped(const QJsonObject &payload)
{
    // This reason counts whatever "ok" says, even when it is absent.
    if (dataOf(payload).value(QStringLiteral("termination_reason")).toString() == QLatin1String("aborted"))
        return true;
    // A call the user's Stop cut short, or one that never ran for it.
    return payload.contains(QStringLiteral("ok")) && !payload.value(QStringLiteral("ok")).toBool(true)
        && payload.value(QStringLiteral("error_code")).toString() == QLatin1String("cancelled");
}

// Picks the running or the finished form by name. The literals are only marked at each call and
// get translated inside pick, so both forms must keep the QT_TRANSLATE_NOOP marker. An unknown
// name is shown as it is, and an empty one becomes "Tool".
QString toolVerb(const QString &name, bool running)
{
    const auto pick = [running](const char *busy, const char *finished) { return qtr(running ? busy : finished); };
    if (isReadTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Reading"), QT_TRANSLATE_NOOP("QObject", "Read"));
    if (isGrepTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Grepping"), QT_TRANSLATE_NOOP("QObject", "Grepped"));
    if (isOneOf(name, {QLatin1StringView("Glob"), QLatin1StringView("PiFind"), QLatin1StringView("fs.glob")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Searching files"), QT_TRANSLATE_NOOP("QObject", "Searched files"));
    if (isShellTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Running"), QT_TRANSLATE_NOOP("QObject", "Ran"));
    if (isAwaitTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Waiting"), QT_TRANSLATE_NOOP("QObject", "Waited"));
    // Must come before the edit test below, which accepts the write names too; the other way round
    // a write would read "Edited".
    if (isWriteTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Writing"), QT_TRANSLATE_NOOP("QObject", "Wrote"));
    if (isDeleteTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Deleting"), QT_TRANSLATE_NOOP("QObject", "Deleted"));
    if (isEditTool(name))
        return pick(QT_TRANSLATE_NOOP("QObject", "Editing"), QT_TRANSLATE_NOOP("QObject", "Edited"));
    if (isOneOf(name, {QLatin1StringView("WebSearch")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Searching web"), QT_TRANSLATE_NOOP("QObject", "Searched web"));
    if (isOneOf(name, {QLatin1StringView("WebFetch"), QLatin1StringView("Fetch")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Fetching"), QT_TRANSLATE_NOOP("QObject", "Fetched"));
    if (isOneOf(name, {QLatin1StringView("SemanticSearch"), QLatin1StringView("search.semantic")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Searching"), QT_TRANSLATE_NOOP("QObject", "Searched"));
    if (isOneOf(name, {QLatin1StringView("CreatePlan")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Creating plan"), QT_TRANSLATE_NOOP("QObject", "Created plan"));
    if (isOneOf(name, {QLatin1StringView("TodoWrite")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Updating todos"), QT_TRANSLATE_NOOP("QObject", "Updated todos"));
    if (isOneOf(name, {QLatin1StringView("ReadTodos")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Reading todos"), QT_TRANSLATE_NOOP("QObject", "Read todos"));
    if (isOneOf(name, {QLatin1StringView("Task")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Working on task"), QT_TRANSLATE_NOOP("QObject", "Completed task"));
    if (isOneOf(name, {QLatin1StringView("SwitchMode")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Switching mode"), QT_TRANSLATE_NOOP("QObject", "Switched mode"));
    if (isOneOf(name, {QLatin1StringView("Ls"), QLatin1StringView("PiLs")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Listing"), QT_TRANSLATE_NOOP("QObject", "Listed"));
    if (isOneOf(name, {QLatin1StringView("ReadLints")}))
        return pick(QT_TRANSLATE_NOOP("QObject", "Reading lints"), QT_TRANSLATE_NOOP("QObject", "Read lints"));
    if (!name.isEmpty())
        return name;
    return qtr(QT_TRANSLATE_NOOP("QObject", "Tool"));
}

// A list of at most one payload is a single call, whose own outcome may replace the verb: denied,
// stopped or attempted. With more members one outcome cannot speak for all, so explore, search and
// edit groups get a common verb. What is left takes the plain verb of its name, except Task, whose
// wording depends on its arguments.
QString clusteredVerb(const QString &name, const QJsonObject &payload, const QList<QJsonObject> &clusterPayloads,
                      bool done, bool running)
{
    // A call that is neither running nor done yet also counts as busy. The outcome is read only
    // once done, and a missing "ok" then means success.
    const bool busy = running || !done;
    const bool ok = done ? payload.value(QStringLiteral("ok")).toBool(true) : true;
    // Nothing ran: the verb of the call would say it did.
    if (done && clusterPayloads.size() <= 1 && wasDenied(payload))
        return qtr(QT_TRANSLATE_NOOP("QObject", "Denied"));
    // Comes before the edit test, so a stopped edit reads "Stopped" and not "Edit attempted".
    if (!busy && !ok && clusterPayloads.size() <= 1 && wasStopped(payload))
        return qtr(QT_TRANSLATE_NOOP("QObject", "Stopped"));
    if (isEditTool(name) && done && !ok && clusterPayloads.size() <= 1)
        return qtr(QT_TRANSLATE_NOOP("QObject", "Edit attempted"));
    if (clusterPayloads.size() > 1) {
        if (isExploreTool(name))
            return busy ? qtr(QT_TRANSLATE_NOOP("QObject", "Exploring")) : qtr(QT_TRANSLATE_NOOP("QObject", "Explored"));
        if (isSearchTool(name))
            return busy ? qtr(QT_TRANSLATE_NOOP("QObject", "Searching")) : qtr(QT_TRANSLATE_NOOP("QObject", "Searched"));
        if (isEditTool(name)) {
            if (busy)
                return qtr(QT_TRANSLATE_NOOP("QObject", "Editing"));
            // One success is enough for "Edited"; "Edit attempted" needs at least one failure and
            // no success. Failed, failed and unfinished gives "Edit attempted", failed and
            // succeeded gives "Edited".
            bool anySucceeded = false;
            bool anyFailed = false;
            for (const QJsonObject &member : clusterPayloads) {
                // A member with neither mark has no outcome yet. Without this skip the default of
                // true below would count it as a success.
                if (!member.value(QStringLiteral("_done")).toBool() && !member.contains(QStringLiteral("ok")))
                    continue;
                if (member.value(QStringLiteral("ok")).toBool(true))
                    anySucceeded = true;
                else
                    anyFailed = true;
            }
            return !anySucceeded && anyFailed ? qtr(QT_TRANSLATE_NOOP("QObject", "Edit attempted"))
                                              : qtr(QT_TRANSLATE_NOOP("QObject", "Edited"));
        }
    }
    if (name.compare(QLatin1String("Task"), Qt::CaseInsensitive) != 0)
        return toolVerb(name, busy);
    // With a description the verb stays short, since objectLabel shows the description next to it.
    // Without one the subagent type goes into the verb itself, and with neither a full phrase
    // stands alone.
    const QJsonObject args = argsOf(payload);
    const QString desc = args.value(QStringLiteral("description")).toString().trimmed();
    const QString type = args.value(QStringLiteral("subagent_type")).toString().trimmed();
    if (busy) {
        if (!desc.isEmpty())
            return qtr(QT_TRANSLATE_NOOP("QObject", "Working"));
        if (!type.isEmpty())
            return qtr(QT_TRANSLATE_NOOP("QObject", "Working with %1")).arg(type);
        return qtr(QT_TRANSLATE_NOOP("QObject", "Working on task"));
    }
    if (!ok)
        return qtr(QT_TRANSLATE_NOOP("QObject", "Failed"));
    if (!desc.isEmpty())
        return qtr(QT_TRANSLATE_NOOP("QObject", "Finished"));
    if (!type.isEmpty())
        return qtr(QT_TRANSLATE_NOOP("QObject", "Finished %1")).arg(type);
    return qtr(QT_TRANSLATE_NOOP("QObject", "Completed task"));
}

// Rounds up to whole seconds, so 1500 ms reads as 2 sec. Zero or a negative time means no known
// limit and shows no number.
QString formatWaitingUp(qint64 ms)
{
    if (ms <= 0)
        return qtr(QT_TRANSLATE_NOOP("QObject", "Waiting…"));
    const qint64 s = (ms + 999) / 1000;
    const qint64 seconds = s % 60;
    const qint64 minutes = s / 60;
    // The bound is 59000 and not 60000 because of the rounding: 59001 ms becomes 60 seconds, which
    // splits into 1 min 0 sec; in the seconds form it would show 0 sec.
    if (ms <= 59000)
        return qtr(QT_TRANSLATE_NOOP("QObject", "Waiting up %1 sec")).arg(seconds);
    return qtr(QT_TRANSLATE_NOOP("QObject", "Waiting up %1 min %2 sec")).arg(minutes).arg(seconds);
}

// Looks through the arguments before the result, so a path named in the call heads the row before
// any result is there and stays the same afterwards. Of a call that touches several files only the
// first is returned; filePaths gives them all.
QString objectPath(const QJsonObject &payload)
{
    const QJsonObject args = argsOf(payload);
    const QJsonObject data = dataOf(payload);
    QString path = firstString(args, {"path", "file_path", "target_notebook", "target_directory"});
    if (!path.isEmpty())
        return path;
    QJsonArray patches = args.value(QStringLiteral("patches")).toArray();
    // An empty "patches" list also leads on to "diff", which may itself be the list or an object
    // that holds it.
    if (patches.isEmpty()) {
        const QJsonValue d = args.value(QStringLiteral("diff"));
        if (d.isArray())
            patches = d.toArray();
        else if (d.isObject())
            patches = d.toObject().value(QStringLiteral("patches")).toArray();
    }
    // Only the first entry is looked at. When there are patches, "files_changed" of the arguments
    // is not consulted, even if that first patch names no path.
    if (!patches.isEmpty()) {
        path = pathFromValue(patches.first());
    } else {
        const QJsonArray files = args.value(QStringLiteral("files_changed")).toArray();
        if (!files.isEmpty())
            path = pathFromValue(files.first());
    }
    if (!path.isEmpty())
        return path;
    // A patch passed as one text carries its file name inside that text, so it has to be parsed
    // out.
    path = CodexApplyPatch::extractPath(args.value(QStringLiteral("patch")).toString());
    if (!path.isEmpty())
        return path;
    path = firstString(data, {"path", "target_directory"});
    if (!path.isEmpty())
        return path;
    const QJsonArray files = data.value(QStringLiteral("files_changed")).toArray();
    if (!files.isEmpty())
        return pathFromValue(files.first());
    return QString();
}

QList<QString> filePaths(const QJsonObject &payload)
{
    QList<QString> out;
    QSet<QString> seen;
    collectFilePaths(&out, &seen, payload);
    return out;
}

// One set serves all payloads, so a file touched by several calls of the row is listed once, at
// its first place.
QList<QString> clusteredFilePaths(const QList<QJsonObject> &payloads)
{
    QList<QString> out;
    QSet<QString> seen;
    for (const QJsonObject &payload : payloads)
        collectFilePaths(&out, &seen, payload);
    return out;
}

// Trusts a reported number first. The default of -1 tells a missing number from a real 0, so a
// reported 0 is returned at once. Without one the length of "matches" is used, and when that is
// empty, the number of distinct paths.
int searchFileCount(const QJsonObject &payload)
{
    const QJsonObject data = dataOf(payload);
    int n = data.value(QStringLiteral("count")).toInt(-1);
    if (n >= 0)
        return n;
    n = data.value(QStringLiteral("total")).toInt(-1);
    if (n >= 0)
        return n;
    n = int(data.value(QStringLiteral("matches")).toArray().size());
    if (n > 0)
        return n;
    return int(filePaths(payload).size());
}

// Counts distinct files over all calls: ten matches in one file add 1. Unlike searchFileCount it
// ignores the reported numbers, and the path that was searched is not counted.
int searchHitFileCount(const QList<QJsonObject> &payloads)
{
    QList<QString> out;
    QSet<QString> seen;
    for (const QJsonObject &payload : payloads) {
        const QJsonObject data = dataOf(payload);
        for (const char *key : {"matches", "files"}) {
            for (const QJsonValue &entry : data.value(QLatin1StringView(key)).toArray())
                collectPaths(&out, &seen, pathFromValue(entry));
        }
    }
    return int(out.size());
}

// Wraps the text in U+2068 and U+2069, the Unicode isolate marks, so that a name in a
// right-to-left script does not reorder the text around it. Text already wrapped comes back
// unchanged, so a second call adds nothing.
QString isolated(const QString &text)
{
    if (text.isEmpty() || (text.startsWith(QChar(0x2068)) && text.endsWith(QChar(0x2069))))
        return text;
    return QChar(0x2068) + text + QChar(0x2069);
}

// Puts an invisible direction mark in front, U+200F or U+200E, so that the text is laid out in the
// wanted direction whatever letter it starts with.
QString inDirection(const QString &text, bool rightToLeft)
{
    if (text.isEmpty())
        return text;
    const bool rightToLeftLetters = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
    });
    // The two cases differ: for right to left, text that already reads that way needs no mark. For
    // left to right, only text without any Hebrew or Arabic type letter goes unmarked, so digits
    // and Latin letters alone stay as they are.
    if (rightToLeft ? text.isRightToLeft() : !rightToLeftLetters)
        return text;
    return QChar(rightToLeft ? 0x200F : 0x200E) + text;
}

// A path that ends in a slash has no file name part, so "src/" is shown whole instead of as an
// empty label.
QString displayFileName(const QString &path)
{
    if (path.isEmpty())
        return QString();
    const QString name = QFileInfo(path).fileName();
    return isolated(name.isEmpty() ? path : name);
}

QString truncateOneLine(const QString &text, int max)
{
    QString one = text;
    one.replace(QLatin1Char('\n'), QLatin1Char(' '));
    one.replace(QLatin1Char('\r'), QLatin1Char(' '));
    one = one.simplified();
    if (one.size() <= max)
        return one;
    // Below 2 there is no room for a character and the ellipsis, so the text is just cut; a
    // negative limit gives an empty string. Otherwise the ellipsis counts towards the limit: 72
    // keeps 71 characters and adds it.
    if (max < 2)
        return one.left(qMax(0, max));
    return one.left(max - 1) + QChar(0x2026);
}

// The tests run from the most specific tool to general fallbacks and the first that applies
// returns, so their order decides what a row shows. Once the call is done, searches also show
// their count. An empty string means there is nothing to show beside the verb.
QString objectLabel(const QString &name, const QJsonObject &payload, bool done)
{
    const QJsonObject args = argsOf(payload);
    const QJsonObject data = dataOf(payload);
    const auto is = [&name](const char *fixed) { return name.compare(QLatin1StringView(fixed), Qt::CaseInsensitive) == 0; };

    if (isShellTool(name)) {
        const QString description = args.value(QStringLiteral("description")).toString().trimmed();
        if (!description.isEmpty())
            return truncateOneLine(description, 72);
        return truncateOneLine(args.value(QStringLiteral("command")).toString(), 72);
    }
    if (is("Await")) {
        const QString id = firstString(args, {"task_id", "shell_id"});
        return id.isEmpty() ? QStringLiteral("sleep") : truncateOneLine(id, 72);
    }
    // Pattern foo, glob *.cpp and a count of 3 give "foo" *.cpp, the separator and 3. The glob
    // takes the place of the path when both are set, and a finished search shows its count even
    // when it is 0.
    if (isGrepTool(name)) {
        QString label;
        const QString pattern = firstString(args, {"pattern", "query"});
        if (!pattern.isEmpty())
            label = QLatin1Char('"') + truncateOneLine(pattern, 42) + QLatin1Char('"');
        const QString glob = args.value(QStringLiteral("glob")).toString();
        const QString where = firstString(args, {"path", "target_directory"});
        const QString place = !glob.isEmpty() ? glob : (!where.isEmpty() ? displayFileName(where) : QString());
        if (!place.isEmpty()) {
            if (!label.isEmpty())
                label += QLatin1Char(' ');
            label += place;
        }
        if (done) {
            if (!label.isEmpty())
                label += kSep;
            label += QString::number(searchFileCount(payload));
        }
        return label;
    }
    // Chosen by the arguments, not by the name: any tool with a glob lands here. Grep also takes a
    // "glob" but has already returned above. A count of 0 is left out here.
    const QString globText = firstString(args, {"glob_pattern", "glob"});
    if (!globText.isEmpty()) {
        QString label = globText;
        const QString dir = firstString(args, {"target_directory", "path"});
        if (!dir.isEmpty())
            label += kSep + displayFileName(dir);
        if (done) {
            const int n = searchFileCount(payload);
            if (n > 0)
                label += kSep + QString::number(n);
        }
        return label;
    }
    const QString path = objectPath(payload);
    // Tools that read, edit or delete show their path in any form. For the others it must look
    // like a file; a bare word is held back as the last resort at the end, after query and
    // description.
    if (!path.isEmpty()
        && (isReadTool(name) || isEditTool(name) || is("Delete") || is("DeleteFile") || looksLikeFilePath(path))) {
        QString label = displayFileName(path);
        if (isReadTool(name) || familyOf(name) == Family::Explore)
            label += headlineSpan(args, data);
        return label;
    }
    const QString query = firstString(args, {"query", "url", "search_term", "pattern"});
    if (!query.isEmpty())
        return truncateOneLine(query, 72);
    if (is("Task")) {
        const QString type = args.value(QStringLiteral("subagent_type")).toString().trimmed();
        const QString desc = args.value(QStringLiteral("description")).toString().trimmed();
        // The description comes first, then the start of the prompt. The type is added only when
        // the label does not already contain it, and the final text is used only when all three
        // are empty.
        QString label = !desc.isEmpty() ? truncateOneLine(desc, 64)
                                        : truncateOneLine(args.value(QStringLiteral("prompt")).toString(), 56);
        if (!type.isEmpty()) {
            if (label.isEmpty())
                label = type;
            else if (!label.contains(type, Qt::CaseInsensitive))
                label += kSep + type;
        }
        if (done) {
            const QString final = data.value(QStringLiteral("final_text")).toString().trimmed();
            if (!final.isEmpty() && label.isEmpty())
                return truncateOneLine(final, 72);
        }
        return label;
    }
    bool goOn = true;
    if (is("CreatePlan")) {
        // The name in the result wins over the one in the arguments, and the plan's file name is
        // used when there is no name. With none of these the description below is tried.
        QString planName = firstString(data, {"name"});
        if (planName.isEmpty())
            planName = firstString(args, {"name"});
        if (!planName.isEmpty())
            return truncateOneLine(planName, 72);
        const QString p = data.value(QStringLiteral("path")).toString();
        if (!p.isEmpty())
            return truncateOneLine(displayFileName(p), 72);
        goOn = false;
    }
    // Returns in either case, so a mode switch without a target has an empty label and does not
    // reach the description.
    if (goOn && is("SwitchMode")) {
        const QString mode = firstString(data, {"target_mode_id"});
        if (!mode.isEmpty())
            return truncateOneLine(mode, 72);
        return truncateOneLine(args.value(QStringLiteral("target_mode_id")).toString(), 72);
    }
    if (goOn && is("GetMcpTools")) {
        const QString ns = firstString(args, {"namespace", "pattern"});
        if (!ns.isEmpty())
            return truncateOneLine(ns, 72);
    }
    const QString description = args.value(QStringLiteral("description")).toString().trimmed();
    if (!description.isEmpty())
        return truncateOneLine(description, 72);
    if (!path.isEmpty())
        return displayFileName(path);
    return QString();
}

// The same form as headlineSpan without the leading space: 3 to 7 gives "L3-7", an end not beyond
// the start gives "L3", and no start gives an empty string.
QString ReadSpan::label() const
{
    if (start < 1)
        return QString();
    if (start < end)
        return QStringLiteral("L%1-%2").arg(start).arg(end);
    return QStringLiteral("L%1").arg(start);
}

ReadSpan readSpanOf(const QJsonObject &payload)
{
    const QJsonObject args = argsOf(payload);
    const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
    const int offset = args.value(QStringLiteral("offset")).toInt(0);
    const int limit = args.value(QStringLiteral("limit")).toInt(0);
    // A call that asked for no range gets an empty span, even if the result reports the lines it
    // returned. headlineSpan has no such test.
    if (offset < 1 && limit < 1 && !args.contains(QStringLiteral("start")) && !args.contains(QStringLiteral("start_line"))
        && !args.contains(QStringLiteral("end")) && !args.contains(QStringLiteral("end_line")))
        return {};
    const ReadSpan span = argumentSpan(args);
    const int rs = data.value(QStringLiteral("start")).toInt(0);
    const int re = data.value(QStringLiteral("end")).toInt(0);
    // The reported start wins, with the reported end or else the one asked for. Offset 10 and
    // limit 5 with a reported start of 10 and no end gives 10 to 14. The maximum keeps the end
    // from falling below the start, so a lone start of 7 becomes 7 to 7.
    if (rs >= 1)
        return {rs, qMax(rs, re >= 1 ? re : span.end)};
    if (span.start < 1)
        return {};
    return {span.start, qMax(span.start, re >= 1 ? re : span.end)};
}

// An array under "patches" is returned even when empty, and "diff" is not looked at then;
// objectPath goes on to "diff" in that case.
QJsonArray patchArrayOf(const QJsonObject &obj)
{
    const QJsonValue patches = obj.value(QStringLiteral("patches"));
    if (patches.isArray())
        return patches.toArray();
    const QJsonValue d = obj.value(QStringLiteral("diff"));
    if (d.isArray())
        return d.toArray();
    if (d.isObject())
        return d.toObject().value(QStringLiteral("patches")).toArray();
    return {};
}

// Unlike firstString this neither trims nor skips blanks: leading spaces are kept, and a string of
// spaces alone counts as found.
QString firstRawString(const QJsonObject &obj, const QList<QString> &keys)
{
    for (const QString &key : keys) {
        const QString s = obj.value(key).toString();
        if (!s.isEmpty())
            return s;
    }
    return QString();
}

// The flag hides the call from either level, the payload or its data; a missing flag reads as
// false. The one error code hides it without any flag.
bool isHiddenResult(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("hide_from_client")).toBool()
           || dataOf(payload).value(QStringLiteral("hide_from_client")).toBool()
           || payload.value(QStringLiteral("error_code")).toString() == QLatin1String("smart_mode_blocked");
}

bool isDynamicCallTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("CallDynamicTool"), QLatin1StringView("Mcp")});
}

ShownCall shownCall(const QString &name, const QJsonObject &payload)
{
    if (!isDynamicCallTool(name))
        return {name, payload};
    // Read as CallDynamicTool reads it, so the row names the tool that ran.
    const RivodeDynamic::CallTarget target = RivodeDynamic::callTarget(argsOf(payload));
    // The call stays as it was made if the target lies in another namespace, has a blank name or
    // is itself a dynamic call, so only one level is ever unwrapped.
    if (target.ns != QLatin1String(RivodeDynamic::kRivodeNamespace) || target.toolName.trimmed().isEmpty()
        || isDynamicCallTool(target.toolName))
        return {name, payload};
    QJsonObject shown = payload;
    shown.insert(QStringLiteral("tool"), target.toolName);
    shown.insert(QStringLiteral("arguments"), target.arguments);
    // Keeps the wrapper's name and its arguments in the form they came in, text or object;
    // madeCall relies on this key to restore them.
    shown.insert(QStringLiteral("dynamic_call"),
                 QJsonObject{{QStringLiteral("tool"), name},
                             {QStringLiteral("arguments"), payload.value(QStringLiteral("arguments"))}});
    return {target.toolName, shown};
}

// Undoes shownCall. A payload without the "dynamic_call" object was never rewritten and is
// returned as it is.
QJsonObject madeCall(const QJsonObject &shownPayload)
{
    const QJsonValue made = shownPayload.value(QStringLiteral("dynamic_call"));
    if (!made.isObject())
        return shownPayload;
    QJsonObject out = shownPayload;
    out.remove(QStringLiteral("dynamic_call"));
    out.insert(QStringLiteral("tool"), made.toObject().value(QStringLiteral("tool")));
    // If the wrapper had nothing under "arguments", the value here is undefined, and inserting
    // that into a QJsonObject removes the key, so the shown tool's arguments do not stay behind.
    out.insert(QStringLiteral("arguments"), made.toObject().value(QStringLiteral("arguments")));
    return out;
}

// Looks at "arguments" alone, not at the other keys argsOf accepts. An empty object, blank text or
// any other type counts as missing, while the text "{}" counts as present.
bool argumentsMissing(const QJsonObject &payload)
{
    const QJsonValue v = payload.value(QStringLiteral("arguments"));
    if (v.isObject())
        return v.toObject().isEmpty();
    if (v.isString())
        return v.toString().trimmed().isEmpty();
    return true;
}

// Never overwrites arguments the target already has, and does nothing when the source has none
// either or the target is null.
void copyArgsIfMissing(QJsonObject *target, const QJsonObject &source)
{
    if (target && argumentsMissing(*target) && !argumentsMissing(source))
        target->insert(QStringLiteral("arguments"), source.value(QStringLiteral("arguments")));
}

// Three lists are tried in turn and the first that yields a hit is the only one used, so hits of
// different kinds are not mixed. At most `limit` hits come back, and a limit of 0 gives none.
QList<Hit> searchHits(const QJsonObject &payload, int limit)
{
    QList<Hit> hits;
    const QJsonObject data = dataOf(payload);
    for (const QJsonValue &element : data.value(QStringLiteral("matches")).toArray()) {
        if (hits.size() >= limit)
            break;
        const QJsonObject o = element.toObject();
        Hit hit;
        // An entry may be a bare path string; the object made from it is then empty, so the line
        // stays 0 and the text empty.
        hit.path = pathFromValue(element);
        hit.line = o.value(QStringLiteral("line")).toInt();
        if (hit.line < 1)
            hit.line = o.value(QStringLiteral("line_number")).toInt();
        hit.text = o.value(QStringLiteral("snippet")).toString();
        if (hit.text.isEmpty())
            hit.text = o.value(QStringLiteral("content")).toString();
        // An entry with neither path nor text is dropped and does not use up the limit.
        if (!hit.path.isEmpty() || !hit.text.isEmpty())
            hits.append(hit);
    }
    if (!hits.isEmpty())
        return hits;
    // Entries here may have no file: the address, or else the title, then stands in the path
    // field. No line number is read.
    for (const QJsonValue &element : data.value(QStringLiteral("results")).toArray()) {
        if (hits.size() >= limit)
            break;
        const QJsonObject o = element.toObject();
        Hit hit;
        hit.path = pathFromValue(element);
        if (hit.path.isEmpty())
            hit.path = firstString(o, {"url", "title"});
        hit.text = o.value(QStringLiteral("snippet")).toString();
        if (hit.text.isEmpty())
            hit.text = o.value(QStringLiteral("content")).toString();
        if (!hit.path.isEmpty() || !hit.text.isEmpty())
            hits.append(hit);
    }
    if (!hits.isEmpty())
        return hits;
    // The last resort gives paths alone, without line or text, so an entry without a path has
    // nothing to show and is skipped.
    for (const QJsonValue &element : data.value(QStringLiteral("files")).toArray()) {
        if (hits.size() >= limit)
            break;
        Hit hit;
        hit.path = pathFromValue(element);
        if (!hit.path.isEmpty())
            hits.append(hit);
    }
    return hits;
}

} // namespace ChatToolView

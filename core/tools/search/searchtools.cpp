/*
 * Offers two read-only workspace searches as tools, one over file contents and one over file
 * names. Both read their JSON arguments leniently into a query, run it through a WorkspaceSearch
 * made for that call, and turn the outcome into a tool result in one shared function. Cancellation
 * is tested before the search starts and again through a callback handed to it. The content search
 * keeps its search step apart from the formatting, so the raw outcome can be had without the JSON.
 */
#include "core/tools/search/searchtools.h"

#include "core/search/workspacesearch.h"
#include "core/tools/tooljsonschema.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>

namespace {

// A value of the wrong JSON type counts as absent.
QString stringArg(const QJsonObject &args, const QString &key, const QString &fallback)
{
    // Only a missing or non-string value takes the fallback. An empty string that was given is
    // kept, so a path of "" stays "" and does not become ".".
    const QJsonValue value = args.value(key);
    return value.isString() ? value.toString() : fallback;
}

bool boolArg(const QJsonObject &args, const QString &key, bool fallback)
{
    // There is no conversion from other types: the string "true" or the number 1 gives the
    // fallback.
    const QJsonValue value = args.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

// Integral numbers only; the search clamps them, so a huge value saturates.
int intArg(const QJsonObject &args, const QString &key, int fallback)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return fallback;
    // JSON numbers arrive as doubles, so a fraction shows up as a change on the round trip through
    // qint64: 2.5 comes back as 2 and gives the fallback, while 20.0 passes as 20.
    const double number = value.toDouble();
    if (number != double(qint64(number)))
        return fallback;
    // The bounds are applied while the value is still a double, because converting an out-of-range
    // double to int is undefined. 3000000000 becomes 2147483647.
    return int(qBound<double>(std::numeric_limits<int>::min(), number, std::numeric_limits<int>::max()));
}

QJsonObject outputSchema()
{
    // Match objects stay open because their keys depend on the output mode: line and snippet,
    // count, or neither. The keys that fromOutcome adds only at times, such as total_files, are
    // not listed in the properties below.
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("object")},
                           {QStringLiteral("additionalProperties"), true}};
    return ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("matches"), ToolJsonSchema::arrayProp(item, QString())},
            {QStringLiteral("count"), ToolJsonSchema::integerProp(QString())},
            {QStringLiteral("files_scanned"), ToolJsonSchema::integerProp(QString())},
            {QStringLiteral("truncated"), ToolJsonSchema::booleanProp(QString())},
        },
        {QStringLiteral("matches"), QStringLiteral("count"), QStringLiteral("truncated")}, true);
}

// Fills in what both searches share, including the output schema. The input schema is not set
// here, so each caller has to add its own to the returned definition.
ToolDefinition searchDefinition(const QString &name, const QString &description, int timeoutMs)
{
    ToolDefinition d;
    d.name = name;
    d.description = description;
    d.version = 1;
    d.category = QStringLiteral("search");
    d.outputSchema = outputSchema();
    d.requiredPermissions = {QStringLiteral("fs.read")};
    d.capabilities = {QStringLiteral("read")};
    d.requiredWorkspaceCapabilities = {QStringLiteral("search")};
    d.defaultTimeoutMs = timeoutMs;
    d.supportsCancellation = true;
    // An empty set of effects: unlike a tool that runs commands, a search declares none.
    d.effects = {};
    return d;
}

} // namespace

namespace SearchTools {

// The context is captured by value, so the callback stays usable after the caller's reference is
// gone. Each call asks toolShouldAbort afresh and drops the result it fills in, because here only
// the yes or no counts; the search reports the stop through outcome.cancelled, which fromOutcome
// turns into a 499.
std::function<bool()> cancelFn(const ToolExecutionContext &ctx)
{
    return [ctx] {
        ToolResult scratch;
        return toolShouldAbort(ctx, &scratch);
    };
}

// Turns an outcome into the tool's result. The output mode decides which extra keys a match
// carries; a file search passes nullopt, which equals no mode, so its matches hold just path, name
// and type.
ToolResult fromOutcome(const WorkspaceSearchOutcome &outcome, std::optional<WorkspaceGrepOutput> output)
{
    // Tested before ok, so a cancelled search gives 499 and no partial matches, even if some had
    // been collected.
    if (outcome.cancelled)
        return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Cancelled"));
    if (outcome.ok) {
        QJsonArray matches;
        for (const WorkspaceSearchHit &hit : outcome.matches) {
            QJsonObject match{{QStringLiteral("path"), hit.path},
                              {QStringLiteral("name"), hit.name},
                              {QStringLiteral("type"), hit.type}};
            if (output == WorkspaceGrepOutput::Lines) {
                match.insert(QStringLiteral("line"), hit.line);
                match.insert(QStringLiteral("snippet"), hit.snippet);
            } else if (output == WorkspaceGrepOutput::Counts) {
                match.insert(QStringLiteral("count"), hit.count);
            }
            matches.append(match);
        }
        QJsonObject data{{QStringLiteral("matches"), matches},
                         {QStringLiteral("count"), outcome.count},
                         {QStringLiteral("files_scanned"), outcome.files_scanned},
                         {QStringLiteral("truncated"), outcome.truncated}};
        // A negative total means there is none to report, and the key is left out. Zero is a real
        // total and is kept, so a reader can tell "no matches" from "not counted". The same holds
        // for total_matches.
        if (outcome.total_files >= 0)
            data.insert(QStringLiteral("total_files"), outcome.total_files);
        if (outcome.total_matches >= 0)
            data.insert(QStringLiteral("total_matches"), outcome.total_matches);
        // The four name lists appear only when they have entries; a missing key means an empty
        // list.
        if (!outcome.unlisted_names.isEmpty())
            data.insert(QStringLiteral("unlisted_names"), QJsonArray::fromStringList(outcome.unlisted_names));
        if (!outcome.skipped_large.isEmpty())
            data.insert(QStringLiteral("skipped_large"), QJsonArray::fromStringList(outcome.skipped_large));
        if (!outcome.unread_names.isEmpty())
            data.insert(QStringLiteral("unread_names"), QJsonArray::fromStringList(outcome.unread_names));
        if (!outcome.skipped_folders.isEmpty())
            data.insert(QStringLiteral("skipped_folders"), QJsonArray::fromStringList(outcome.skipped_folders));
        ToolResult result = ToolResult::success(data, 200);
        // Repeated in the metadata, so that code handling results in general can see the cut
        // without knowing this tool's data keys.
        result.metadata.truncated = outcome.truncated;
        return result;
    }
    // These three codes mean the path did not lead to something searchable and map to 404. Every
    // other failure gives 400, with the search's own code and message passed on.
    const bool missing = outcome.error_code == QLatin1String("not_found")
        || outcome.error_code == QLatin1String("path_not_found")
        || outcome.error_code == QLatin1String("not_a_directory");
    return ToolResult::fail(missing ? 404 : 400, outcome.error_code, outcome.error_message);
}

} // namespace SearchTools

ToolDefinition SearchGrepTool::definition() const
{
    ToolDefinition d = searchDefinition(
        QStringLiteral("search.grep"),
        QStringLiteral("Search workspace file contents for a string or regex. Skips .git/node_modules/build and binary "
                       "files."),
        30000);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("query"), ToolJsonSchema::stringProp(QStringLiteral("Text or regex to find"))},
            {QStringLiteral("path"),
             ToolJsonSchema::stringProp(QStringLiteral("File or directory to search. Default: ."))},
            {QStringLiteral("regex"), ToolJsonSchema::booleanProp(QStringLiteral("Treat query as a regular expression"))},
            {QStringLiteral("case_sensitive"), ToolJsonSchema::booleanProp(QString())},
            {QStringLiteral("max_results"), ToolJsonSchema::integerProp(QStringLiteral("Maximum hits"), 1, 2000, true)},
            {QStringLiteral("include"), ToolJsonSchema::stringProp(QStringLiteral("Optional glob such as **/*.cpp"))},
            {QStringLiteral("output"),
             ToolJsonSchema::stringProp(QStringLiteral("lines (default), files, or counts: files with their number "
                                                       "of matching lines"))},
            {QStringLiteral("offset"),
             ToolJsonSchema::integerProp(QStringLiteral("Entries (lines or files) to pass over before the listed ones"),
                                         0, std::numeric_limits<int>::max(), true)},
            {QStringLiteral("totals"),
             ToolJsonSchema::booleanProp(QStringLiteral("With lines: count every matching line and file, not only "
                                                        "the listed ones"))},
            {QStringLiteral("multiline"),
             ToolJsonSchema::booleanProp(QStringLiteral("Let a match span lines, with . matching line breaks "
                                                        "(rg -U --multiline-dotall)"))},
            {QStringLiteral("type"), ToolJsonSchema::stringProp(QStringLiteral("A file type of rg --type"))},
        },
        {QStringLiteral("query")}, false);
    return d;
}

namespace {
// The comparison is exact, and anything unknown falls back to Lines: "Files" with a capital lists
// lines, as does a number. Both search and execute call this on the same arguments, so the mode
// that was searched is also the mode that is formatted.
WorkspaceGrepOutput grepOutputOf(const QJsonObject &args)
{
    const QString output = stringArg(args, QStringLiteral("output"), QStringLiteral("lines"));
    return output == QLatin1String("files")    ? WorkspaceGrepOutput::Files
        : output == QLatin1String("counts")    ? WorkspaceGrepOutput::Counts
                                               : WorkspaceGrepOutput::Lines;
}
} // namespace

ToolResult SearchGrepTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult stopped;
    // No outcome means the call was aborted before the search began, and stopped then holds the
    // result to return. A search that fails or is cancelled midway still yields an outcome, which
    // fromOutcome reports.
    const std::optional<WorkspaceSearchOutcome> outcome = search(args, ctx, &stopped);
    if (!outcome)
        return stopped;
    return SearchTools::fromOutcome(*outcome, grepOutputOf(args));
}

std::optional<WorkspaceSearchOutcome> SearchGrepTool::search(const QJsonObject &args, const ToolExecutionContext &ctx,
                                                             ToolResult *stopped) const
{
    if (toolShouldAbort(ctx, stopped))
        return std::nullopt;
    const WorkspaceSearch search(m_workspace);
    WorkspaceGrepQuery query;
    // An absent query becomes an empty string and is passed on; nothing here rejects it. It is not
    // trimmed either, because spaces can be part of the text sought.
    query.query = stringArg(args, QStringLiteral("query"), QString());
    query.path = stringArg(args, QStringLiteral("path"), QStringLiteral("."));
    query.regex = boolArg(args, QStringLiteral("regex"), false);
    query.case_sensitive = boolArg(args, QStringLiteral("case_sensitive"), false);
    // The schema's range of 1 to 2000 is not enforced at this point; the number goes on as read.
    query.max_results = intArg(args, QStringLiteral("max_results"), kDefaultMaxResults);
    query.max_file_bytes = kMaxFileBytes;
    query.include_glob = stringArg(args, QStringLiteral("include"), QString());
    query.output = grepOutputOf(args);
    // A negative offset counts as none: -5 becomes 0.
    query.offset = std::max(intArg(args, QStringLiteral("offset"), 0), 0);
    query.totals = boolArg(args, QStringLiteral("totals"), false);
    query.multiline = boolArg(args, QStringLiteral("multiline"), false);
    // Trimmed, unlike the other strings, so " cpp " names the same type as "cpp".
    query.type = stringArg(args, QStringLiteral("type"), QString()).trimmed();
    return search.grep(query, SearchTools::cancelFn(ctx));
}

ToolDefinition SearchFilesTool::definition() const
{
    ToolDefinition d = searchDefinition(
        QStringLiteral("search.files"),
        QStringLiteral("Find workspace files by glob or name pattern. Skips .git/node_modules/build. Does not search "
                       "file contents."),
        20000);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("pattern"), ToolJsonSchema::stringProp(QStringLiteral("Glob such as *.cpp or **/*.h"))},
            {QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Search root. Default: ."))},
            {QStringLiteral("max_results"),
             ToolJsonSchema::integerProp(QStringLiteral("Maximum matches"), 1, 10000, true)},
        },
        {QStringLiteral("pattern")}, false);
    return d;
}

ToolResult SearchFilesTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // Filled only when the call is aborted before it starts; otherwise the result comes from
    // fromOutcome.
    ToolResult result;
    if (toolShouldAbort(ctx, &result))
        return result;
    const WorkspaceSearch search(m_workspace);
    WorkspaceFileQuery query;
    query.pattern = stringArg(args, QStringLiteral("pattern"), QString());
    query.path = stringArg(args, QStringLiteral("path"), QStringLiteral("."));
    query.max_results = intArg(args, QStringLiteral("max_results"), kDefaultMaxResults);
    return SearchTools::fromOutcome(search.findFiles(query, SearchTools::cancelFn(ctx)), std::nullopt);
}

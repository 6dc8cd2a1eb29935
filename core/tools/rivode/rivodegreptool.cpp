#include "core/tools/rivode/rivodegreptool.h"

#include "core/search/workspacesearch.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolarguments.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>
#include <set>
#include <limits>
#include <optional>

namespace {

const QString kResultForModel = QStringLiteral("result_for_model");
const QString kMatches = QStringLiteral("matches");

// A whole number from a JSON number or numeric text; nothing for any other
// value, a fraction included. Saturates at the int range.
std::optional<int> wholeNumber(const QJsonValue &value)
{
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (number != number || number != double(qint64(number)))
        return std::nullopt;
    constexpr double high = std::numeric_limits<int>::max();
    return int(std::clamp(number, -high, high));
}

int positiveOrZero(const QJsonValue &value)
{
    return std::max(wholeNumber(value).value_or(0), 0);
}

int contextLines(const QJsonObject &args, const char *key, const char *alias, int fallback)
{
    std::optional<int> value = wholeNumber(args.value(QLatin1String(key)));
    if (!value)
        value = wholeNumber(args.value(QLatin1String(alias)));
    return std::clamp(value.value_or(fallback), 0, RivodeGrepTool::kMaxContextLines);
}

// How many files to ask for so that the page after `offset` is in the
// answer: the offset plus the page, within what the listing gives.
int wantedResults(int offset, int page, int cap)
{
    return int(std::min<qint64>(qint64(offset) + page, cap));
}

QString hitPath(const QJsonValue &entry)
{
    return entry.isObject() ? entry.toObject().value(QStringLiteral("path")).toString() : entry.toString();
}

// Files in walk order, so that a page asked for later continues the earlier
// one instead of repeating or skipping files.
QJsonArray byPath(const QJsonArray &entries)
{
    QList<QJsonValue> sorted(entries.cbegin(), entries.cend());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const QJsonValue &a, const QJsonValue &b) {
                         return comparePathsAsWalked(hitPath(a), hitPath(b)) < 0;
                     });
    QJsonArray out;
    for (const QJsonValue &entry : std::as_const(sorted))
        out.append(entry);
    return out;
}

} // namespace

RivodeGrepTool::RivodeGrepTool(WorkspaceService *workspace)
    : m_workspace(workspace)
    , m_searchTool(workspace)
    , m_globTool(workspace, nullptr)
{
}

ToolDefinition RivodeGrepTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("GREP"));
}

ToolResult RivodeGrepTool::execute(const QJsonObject &rawArgs, const ToolExecutionContext &ctx)
{
    QString ambiguity;
    const QJsonObject args = normalizeToolArguments(QStringLiteral("Grep"), rawArgs, &ambiguity);
    if (!ambiguity.isEmpty())
        return failForModel(400, QStringLiteral("ambiguous_arguments"), ambiguity);
    const QString glob = firstGiven(args, {QStringLiteral("glob"), QStringLiteral("file_pattern"),
                                           QStringLiteral("include")});
    const QString pattern = firstGiven(args, {QStringLiteral("pattern"), QStringLiteral("query"),
                                              QStringLiteral("search"), QStringLiteral("regex"),
                                              QStringLiteral("search_term")});
    const QString type = args.value(QStringLiteral("type")).toString().trimmed();
    if (pattern.isEmpty()) {
        if (!glob.isEmpty() || !type.isEmpty())
            return enumerateFiles(args, glob, ctx);
        return failForModel(400, QStringLiteral("invalid_input"), QStringLiteral("received an empty pattern"));
    }

    const QString root = firstName(args, {QStringLiteral("path"), QStringLiteral("search_path"),
                                              QStringLiteral("target_directory"), QStringLiteral("file"),
                                              QStringLiteral("file_path"), QStringLiteral("target_file")});
    const bool insensitive = jsonFlagTrue(args, QStringList{QStringLiteral("-i"), QStringLiteral("case_insensitive"),
                                                            QStringLiteral("insensitive")});
    const QJsonValue modeValue = args.value(QStringLiteral("output_mode"));
    const QString outputMode = modeValue.isString() ? modeValue.toString() : QStringLiteral("content");
    const int headLimit = positiveOrZero(args.value(QStringLiteral("head_limit")));
    const int offset = positiveOrZero(args.value(QStringLiteral("offset")));
    // The search lists the page; what it counts covers the whole search.
    const int page = std::min(headLimit > 0 ? headLimit : kDefaultPage, kMaxSearchResults);
    const bool filesMode = outputMode == QLatin1String("files_with_matches");
    const bool countMode = outputMode == QLatin1String("count");

    QJsonObject query{{QStringLiteral("query"), pattern},
                      {QStringLiteral("regex"), true},
                      {QStringLiteral("case_sensitive"), !insensitive},
                      {QStringLiteral("max_results"), page},
                      {QStringLiteral("offset"), offset},
                      {QStringLiteral("output"), filesMode ? QStringLiteral("files")
                                                 : countMode ? QStringLiteral("counts")
                                                             : QStringLiteral("lines")},
                      {QStringLiteral("totals"), true}};
    if (!root.isEmpty())
        query.insert(QStringLiteral("path"), root);
    if (!glob.isEmpty() && glob != QLatin1String("**/*") && glob != QLatin1String("**/**"))
        query.insert(QStringLiteral("include"), glob);
    if (!type.isEmpty())
        query.insert(QStringLiteral("type"), type);
    if (jsonFlagTrue(args, QStringList{QStringLiteral("multiline")}))
        query.insert(QStringLiteral("multiline"), true);

    ToolResult stopped;
    std::optional<WorkspaceSearchOutcome> outcome = m_searchTool.search(query, ctx, &stopped);
    // Files are listed by path alone: their hits skip the search's answer objects.
    QStringList files;
    if (filesMode && outcome && outcome->ok && !outcome->cancelled) {
        for (const WorkspaceSearchHit &hit : std::as_const(outcome->matches))
            files.append(hit.path);
        outcome->matches.clear();
    }
    ToolResult searched = outcome ? SearchTools::fromOutcome(*outcome, filesMode ? WorkspaceGrepOutput::Files
                                                                 : countMode ? WorkspaceGrepOutput::Counts
                                                                             : WorkspaceGrepOutput::Lines)
                                  : stopped;
    if (!searched.ok) {
        const QString lowered = searched.errorMessage.toLower();
        if (lowered.contains(QLatin1String("empty pattern")) || lowered.contains(QLatin1String("regex"))) {
            searched.errorCode = QStringLiteral("invalid_input");
            searched.error.code = searched.errorCode;
        }
        searched.data.insert(kResultForModel, searched.errorMessage);
        return searched;
    }

    const QJsonObject &found = searched.data;
    const QJsonArray hits = found.value(kMatches).toArray();
    const qsizetype listed = filesMode ? files.size() : hits.size();
    const bool truncated = found.value(QStringLiteral("truncated")).toBool();
    const qint64 totalFiles = found.value(QStringLiteral("total_files")).toInteger(-1);
    const qint64 totalMatches = found.value(QStringLiteral("total_matches")).toInteger(-1);
    // `listsLines`: the entries are matching lines, not files. The totals go
    // with every answer; `truncated` says the list stops short of them.
    const auto finish = [&](QJsonObject data, QString text, bool listsLines) {
        if (truncated && listed > 0) {
            const qint64 total = listsLines ? totalMatches : totalFiles;
            // A search that did not count (an older agent host) still says the list was cut.
            QString whole = total < 0    ? QStringLiteral("more")
                : listsLines             ? QStringLiteral("%1 matching lines").arg(total)
                                         : QStringLiteral("%1 files with matches").arg(total);
            if (total >= 0 && listsLines && totalFiles >= 0)
                whole += totalFiles == 1 ? QStringLiteral(" in 1 file") : QStringLiteral(" in %1 files").arg(totalFiles);
            else if (total >= 0 && !listsLines && totalMatches >= 0)
                whole += QStringLiteral(" (%1 matching lines)").arg(totalMatches);
            const qint64 next = qint64(offset) + listed;
            text += QStringLiteral("\n\n[List cut: showing %1 %2 to %3 of %4; pass offset %5 for the next ones]")
                        .arg(listsLines ? QStringLiteral("matching lines") : QStringLiteral("files"))
                        .arg(qint64(offset) + 1)
                        .arg(next)
                        .arg(whole)
                        .arg(next);
        }
        const QJsonArray unlisted = found.value(QStringLiteral("unlisted_names")).toArray();
        if (!unlisted.isEmpty()) {
            QStringList names;
            for (const QJsonValue &name : unlisted)
                names.append(name.toString());
            text += QStringLiteral("\n\n[Not listed: %1 matching %2 whose name is not valid UTF-8, so no path can "
                                   "name it (undecodable bytes shown as \\xNN): %3]")
                        .arg(names.size())
                        .arg(names.size() == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                        .arg(names.join(QStringLiteral(", ")));
            data.insert(QStringLiteral("unlisted_names"), unlisted);
        }
        const QJsonArray unread = found.value(QStringLiteral("unread_names")).toArray();
        if (!unread.isEmpty()) {
            QStringList names;
            for (const QJsonValue &name : unread)
                names.append(name.toString());
            text += QStringLiteral("\n\n[Not searched: %1 with a name that is not valid UTF-8, which the built-in "
                                   "search cannot open (ripgrep is not installed; undecodable bytes shown as \\xNN, "
                                   "a folder ending in /): %2]")
                        .arg(names.size() == 1 ? QStringLiteral("1 entry")
                                               : QStringLiteral("%1 entries").arg(names.size()),
                             names.join(QStringLiteral(", ")));
            data.insert(QStringLiteral("unread_names"), unread);
        }
        const QJsonArray skipped = found.value(QStringLiteral("skipped_large")).toArray();
        if (!skipped.isEmpty()) {
            QStringList names;
            for (const QJsonValue &name : skipped)
                names.append(name.toString());
            text += QStringLiteral("\n\n[Not searched: %1 larger than %2 bytes, which the built-in search reads no "
                                   "further than (ripgrep is not installed): %3]")
                        .arg(names.size() == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(names.size()))
                        .arg(SearchGrepTool::kMaxFileBytes)
                        .arg(names.join(QStringLiteral(", ")));
            data.insert(QStringLiteral("skipped_large"), skipped);
        }
        const QJsonArray passedOver = found.value(QStringLiteral("skipped_folders")).toArray();
        if (!passedOver.isEmpty()) {
            QStringList names;
            for (const QJsonValue &name : passedOver)
                names.append(name.toString());
            text += QStringLiteral("\n\n[Not searched: %1 the workspace always leaves out by name or built-in "
                                   "pattern (name one as the path to search it): %2]")
                        .arg(names.size() == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(names.size()),
                             names.join(QStringLiteral(", ")));
            data.insert(QStringLiteral("skipped_folders"), passedOver);
        }
        data.insert(QStringLiteral("truncated"), truncated);
        if (totalFiles >= 0)
            data.insert(QStringLiteral("total_files"), totalFiles);
        if (totalMatches >= 0)
            data.insert(QStringLiteral("total_matches"), totalMatches);
        data.insert(QStringLiteral("pattern"), pattern);
        data.insert(QStringLiteral("path"), root);
        data.insert(QStringLiteral("output_mode"), outputMode);
        data.insert(kResultForModel, text);
        return ToolResult::success(data, 200);
    };

    if (filesMode) {
        const QString text = files.isEmpty() ? QStringLiteral("No files with matches found") : files.join('\n');
        return finish(QJsonObject{{QStringLiteral("files"), QJsonArray::fromStringList(files)},
                                  {QStringLiteral("count"), int(files.size())}},
                      text, false);
    }

    if (countMode) {
        QStringList lines;
        QJsonObject countsJson;
        qint64 listed = 0;
        for (const QJsonValue &value : hits) {
            const QJsonObject hit = value.toObject();
            const QString path = hit.value(QStringLiteral("path")).toString();
            const qint64 count = hit.value(QStringLiteral("count")).toInteger();
            lines.append(QStringLiteral("%1:%2").arg(path).arg(count));
            countsJson.insert(path, count);
            listed += count;
        }
        const QString text = lines.isEmpty() ? QStringLiteral("No matches found") : lines.join('\n');
        return finish(QJsonObject{{QStringLiteral("counts"), countsJson}, {QStringLiteral("total"), listed}}, text,
                      false);
    }

    const int around = contextLines(args, "-C", "context", 0);
    const int before = contextLines(args, "-B", "context_before", around);
    const int after = contextLines(args, "-A", "context_after", around);
    const QJsonArray entries = (before > 0 || after > 0) && m_workspace ? withContext(hits, before, after) : hits;

    const bool withLinesAround = (before > 0 || after > 0) && m_workspace;
    QStringList lines;
    QString previousPath;
    qint64 previousLine = 0;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const qint64 number = entry.value(QStringLiteral("line")).toInteger();
        if (i == 0 || path != previousPath) {
            if (i > 0)
                lines.append(QString());
            lines.append(path);
            previousPath = path;
        } else if (withLinesAround && number > previousLine + 1) {
            // As rg: windows that do not touch are parted by "--".
            lines.append(QStringLiteral("  --"));
        }
        previousLine = number;
        const bool context = entry.value(QStringLiteral("is_context")).toBool();
        lines.append(QStringLiteral("  %1%2%3")
                         .arg(QString::number(entry.value(QStringLiteral("line")).toInteger()),
                              context ? QStringLiteral("-") : QStringLiteral(":"),
                              entry.value(QStringLiteral("snippet")).toString()));
    }
    QJsonObject data = found;
    data.insert(kMatches, entries);
    return finish(data, entries.isEmpty() ? QStringLiteral("No matches found") : lines.join('\n'),
                  true);
}

QJsonArray RivodeGrepTool::withContext(const QJsonArray &hits, int before, int after) const
{
    IFileBackend *backend = m_workspace->fileBackend();
    QJsonArray out;
    qsizetype i = 0;
    while (i < hits.size()) {
        // The hits of one file come together, by line.
        const QString path = hits.at(i).toObject().value(QStringLiteral("path")).toString();
        QList<QJsonObject> group;
        while (i < hits.size() && hits.at(i).toObject().value(QStringLiteral("path")).toString() == path)
            group.append(hits.at(i++).toObject());

        // The lines each hit's window covers, each once, as rg -C shows
        // them: a hit stays a hit inside another's window.
        std::map<qint64, QJsonObject> shown;
        std::set<qint64> hitLines;
        qint64 last = 0;
        for (QJsonObject hit : std::as_const(group)) {
            const qint64 line = hit.value(QStringLiteral("line")).toInteger();
            hit.insert(QStringLiteral("is_context"), false);
            shown[line] = hit;
            hitLines.insert(line);
            last = std::max(last, line + after);
        }
        const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Read);
        if (resolved.ok && backend) {
            // Read from the start up to the last line a window needs, in
            // blocks, so a hit deep in a large file gets its context too.
            const auto wanted = [&](qint64 number) {
                const auto next = hitLines.lower_bound(number - after);
                return next != hitLines.end() && *next <= number + before;
            };
            QByteArray pending;
            qint64 offset = 0;
            qint64 number = 1;
            bool atEnd = false;
            while (number <= last && !atEnd) {
                const FileIoResult read = backend->read(resolved.absolutePath, offset, kContextReadBytes);
                if (!read.ok)
                    break;
                offset += read.data.size();
                atEnd = read.atEnd || read.data.isEmpty();
                pending += read.data;
                qsizetype from = 0;
                while (number <= last) {
                    const qsizetype cut = pending.indexOf('\n', from);
                    // The text after the last line break is a line only at the end.
                    if (cut < 0 && (!atEnd || from >= pending.size()))
                        break;
                    const qsizetype stop = cut < 0 ? pending.size() : cut;
                    if (!shown.count(number) && wanted(number)) {
                        QJsonObject entry = group.first();
                        entry.insert(QStringLiteral("line"), number);
                        entry.insert(QStringLiteral("snippet"), QString::fromUtf8(pending.sliced(from, stop - from)));
                        entry.insert(QStringLiteral("is_context"), true);
                        shown[number] = entry;
                    }
                    ++number;
                    from = cut < 0 ? pending.size() : cut + 1;
                }
                pending.remove(0, from);
                // One line longer than a block would grow without end.
                if (pending.size() > 4 * kContextReadBytes)
                    break;
            }
        }
        for (const auto &[number, entry] : shown)
            out.append(entry);
    }
    return out;
}

ToolResult RivodeGrepTool::enumerateFiles(const QJsonObject &args, const QString &glob,
                                          const ToolExecutionContext &ctx)
{
    QString pattern = glob.isEmpty() ? QStringLiteral("**/*") : glob;
    if (!pattern.startsWith(QLatin1String("**/")) && !pattern.startsWith(QLatin1Char('/')))
        pattern.prepend(QStringLiteral("**/"));
    const QString root = firstName(args, {QStringLiteral("path"), QStringLiteral("search_path"),
                                              QStringLiteral("target_directory"), QStringLiteral("file"),
                                              QStringLiteral("file_path"), QStringLiteral("target_file")});
    const int headLimit = positiveOrZero(args.value(QStringLiteral("head_limit")));
    const int offset = positiveOrZero(args.value(QStringLiteral("offset")));

    QJsonObject query{{QStringLiteral("pattern"), pattern}};
    if (!root.isEmpty())
        query.insert(QStringLiteral("path"), root);
    // As for the search: a later page needs the files before it listed too.
    // A type filters the listing afterwards, so it is asked for whole.
    if (!args.value(QStringLiteral("type")).toString().trimmed().isEmpty())
        query.insert(QStringLiteral("max_results"), 10000);
    else if (headLimit > 0 || offset > 0)
        query.insert(QStringLiteral("max_results"),
                     wantedResults(offset, headLimit > 0 ? headLimit : kMaxSearchResults,
                                   std::numeric_limits<int>::max()));

    ToolResult listed = m_globTool.execute(query, ctx);
    if (!listed.ok) {
        listed.data.insert(kResultForModel, listed.errorMessage);
        return listed;
    }
    QJsonArray matches = byPath(listed.data.value(kMatches).toArray());
    // A type keeps the files rg --type keeps: names matching one of its globs.
    const QString type = args.value(QStringLiteral("type")).toString().trimmed();
    QList<QRegularExpression> typeGlobs;
    if (!type.isEmpty()) {
        const QHash<QString, QStringList> &types = ripgrepTypes();
        if (types.isEmpty())
            return failForModel(400, QStringLiteral("unsupported"),
                                QStringLiteral("A listing by type needs ripgrep (rg), which was not found"));
        if (!types.contains(type)) {
            QStringList known = types.keys();
            known.sort();
            return failForModel(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Unknown file type \"%1\" (ripgrep's types: %2)")
                                    .arg(type, known.join(QStringLiteral(", "))));
        }
        QList<QRegularExpression> &globs = typeGlobs;
        for (const QString &glob : types.value(type))
            globs.append(QRegularExpression::fromWildcard(glob, Qt::CaseSensitive));
        QJsonArray kept;
        for (const QJsonValue &match : std::as_const(matches)) {
            const QString name = hitPath(match).section(QLatin1Char('/'), -1);
            if (std::any_of(globs.cbegin(), globs.cend(),
                            [&name](const QRegularExpression &glob) { return glob.match(name).hasMatch(); }))
                kept.append(match);
        }
        matches = kept;
    }
    // Names no path can name, kept by the same type.
    QStringList unlisted;
    for (const QJsonValue &name : listed.data.value(QStringLiteral("unlisted_names")).toArray()) {
        const QString shown = name.toString();
        const QString last = shown.endsWith(QLatin1Char('/')) ? QString() : shown.section(QLatin1Char('/'), -1);
        const auto typed = [&last](const QRegularExpression &glob) { return glob.match(last).hasMatch(); };
        if (type.isEmpty() || last.isEmpty() || std::any_of(typeGlobs.cbegin(), typeGlobs.cend(), typed))
            unlisted.append(shown);
    }
    QStringList files;
    QSet<QString> seen;
    for (qsizetype i = offset; i < matches.size() && (headLimit <= 0 || files.size() < headLimit); ++i) {
        const QString path = hitPath(matches.at(i));
        if (!path.isEmpty() && !seen.contains(path)) {
            seen.insert(path);
            files.append(path);
        }
    }
    ToolResult result = ToolResult::success(QJsonObject{
        {QStringLiteral("files"), QJsonArray::fromStringList(files)},
        {QStringLiteral("count"), int(files.size())},
        {QStringLiteral("truncated"), listed.data.value(QStringLiteral("truncated"))},
        {QStringLiteral("pattern"), QString()},
        {QStringLiteral("glob"), glob},
        {QStringLiteral("path"), root},
        {QStringLiteral("output_mode"), QStringLiteral("files_with_matches")},
        {kResultForModel, files.isEmpty() ? QStringLiteral("No files found") : files.join('\n')},
    });
    if (!unlisted.isEmpty()) {
        result.data.insert(QStringLiteral("unlisted_names"), QJsonArray::fromStringList(unlisted));
        result.data.insert(kResultForModel,
                           result.data.value(kResultForModel).toString()
                               + QStringLiteral("\n\n[Not listed: %1 with a name that is not valid UTF-8, which no "
                                                "path can name (undecodable bytes shown as \\xNN; a folder, ending "
                                                "in /, was not entered): %2]")
                                     .arg(unlisted.size() == 1 ? QStringLiteral("1 entry")
                                                               : QStringLiteral("%1 entries").arg(unlisted.size()),
                                          unlisted.join(QStringLiteral(", "))));
    }
    return result;
}

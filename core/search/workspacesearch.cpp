/*
 * Answers the workspace's two searches, files by name pattern and text inside files, each as one
 * outcome value that holds either hits or an error code. Both check their input first, pass the
 * whole query to a tunneled API when the service has one, and otherwise need an open workspace.
 * The path asked for then becomes a set of roots or single files, with ignore rules loaded where
 * they apply. The name search walks the roots; the text search tries ripgrep and falls back to a
 * built-in scan, while the skipped folders are looked up beside it. The public methods last drop
 * hits that the current caller may not see.
 */
#include "core/search/workspacesearch.h"

#include "core/app/filebackendpaths.h"
#include "core/index/retrievalengine.h"
#include "core/localapiclient/localapiclient.h"
#include "core/prefs/prefruntime.h"
#include "core/search/workspacesearch_p.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <future>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace SearchDetail {
namespace {
// Both limits apply to the request to a tunneled API alone; a local search is ended by its cancel
// check instead.
constexpr int kFindTimeoutMs = 20000;
constexpr int kGrepTimeoutMs = 30000;
// Files suffixLookup looks at below one root before it gives up, those it then passes over
// included.
constexpr int kSuffixFilesPerRoot = 40000;
constexpr int kSuffixMatchesPerRoot = 33;

// The errno when fewer descriptors are free than a child's start takes (its
// three pipes, its start-up report and its process handle: nine, with room
// for what other threads open meanwhile), for want of the process's or the
// system's; 0 otherwise.
int descriptorShortage()
{
#ifdef Q_OS_UNIX
    // Nine for the start itself and seven to spare.
    constexpr int kStartTakes = 16;
    int taken[kStartTakes];
    int got = 0;
    int error = 0;
    // Really opening descriptors meets the process's limit and the system's alike. O_CLOEXEC keeps
    // a child that another thread starts meanwhile from inheriting them.
    for (; got < kStartTakes; ++got) {
        taken[got] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (taken[got] < 0) {
            error = errno;
            break;
        }
    }
    // Entries below `got` alone hold descriptors: a failure at the sixth open leaves got at 5 and
    // closes 0 to 4. They have to be given back before the return, or the probe would itself cause
    // the shortage it looks for.
    for (int i = 0; i < got; ++i)
        ::close(taken[i]);
    // An open that failed for another reason, such as no /dev/null, is no shortage and gives 0, as
    // does a full round of 16.
    return IgnoreMatcher::isResourceError(error) ? error : 0;
#else
    return 0;
#endif
}

// Blank, ".", "./" and "/" stand for the whole workspace. Both searches ask this before they
// resolve a path, so "/" is not taken as the file system's root.
bool isDefaultSearchPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    return trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("/")
        || trimmed == QLatin1String("./");
}

// Brackets and braces do not count: "src/[ab].cpp" is resolved as a plain path, while "src/?.cpp"
// is a glob.
bool looksLikeSearchGlob(const QString &path)
{
    return path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?'));
}

// True when a whole component, the last one included, is a skipped name: "a/build/x.o" is,
// "a/builder/x.o" is not.
bool skipWalkRel(const QString &rel)
{
    const QStringList &names = WorkspaceSearch::defaultSkipDirectoryNames();
    const QStringList parts = posixRel(rel).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(), [&](const QString &part) { return names.contains(part); });
}

PathResolveResult resolveSearchRoot(WorkspaceService *service, const QString &path)
{
    // A null service is reported in the same form as a refused path, so callers have one kind of
    // result to check.
    if (!service) {
        PathResolveResult result;
        result.code = QStringLiteral("unavailable");
        result.message = QStringLiteral("Workspace missing");
        return result;
    }
    return service->resolvePath(path, PathAccess::Read);
}

// Tells whether a resolved path lies in none of the roots or leads out of its own root through a
// link. The owner is found first because both link tests measure against it.
bool rootEscapesOwning(const PathResolveResult &result, const QStringList &roots)
{
    const QString path = QDir::cleanPath(result.absolutePath);
    const QString owner = PathGuard::owningRoot(path, roots);
    if (owner.isEmpty() || PathGuard::crossesEscapingLink(path, owner, true))
        return true;
    // The path may itself be a link, so where it points is tested too, not just the way to it.
    const QFileInfo info(path);
    return PathGuard::isLink(info) && PathGuard::linkEscapesWorkspace(info, owner);
}

// Posts the query to the host and rebuilds an outcome from its JSON reply. Fields the reply lacks
// take the defaults given here, so a shorter reply still yields a usable outcome.
WorkspaceSearchOutcome runRemoteSearch(WorkspaceService *service, const QString &apiPath, const QJsonObject &body,
                                       int timeoutMs)
{
    if (!service || !service->hasTunneledApiEndpoint())
        return failure(QStringLiteral("unavailable"), QStringLiteral("Tunneled search API is missing"));
    const LocalApiResponse response =
        LocalApiClient::request(service->tunneledApiHost(), service->tunneledApiPort(),
                                service->tunneledApiToken(), QByteArrayLiteral("POST"), apiPath, body, timeoutMs);
    // The request itself failed: its own code and text go first, the general ones fill in where
    // they are empty.
    if (!response.ok) {
        return failure(response.error.isEmpty() ? QStringLiteral("request_failed") : response.error,
                       response.message.isEmpty() ? QStringLiteral("Host search failed") : response.message);
    }
    const QJsonObject &json = response.json;
    WorkspaceSearchOutcome outcome;
    // A reply whose "ok" is missing or no boolean counts as a success; a plain false makes it a
    // failure.
    outcome.ok = json.value(QStringLiteral("ok")).toBool(true);
    outcome.error_code = json.value(QStringLiteral("error_code")).toString();
    outcome.error_message = json.value(QStringLiteral("error_message")).toString();
    outcome.count = json.value(QStringLiteral("count")).toInt(0);
    outcome.files_scanned = json.value(QStringLiteral("files_scanned")).toInt(0);
    outcome.truncated = json.value(QStringLiteral("truncated")).toBool(false);
    outcome.cancelled = json.value(QStringLiteral("cancelled")).toBool(false);
    // A total that was not sent becomes -1, which keeps it apart from a counted 0. The matches are
    // read as a 64-bit number because they may outgrow an int.
    outcome.total_files = json.value(QStringLiteral("total_files")).toInt(-1);
    outcome.total_matches = json.value(QStringLiteral("total_matches")).toInteger(-1);
    for (const QJsonValue &name : json.value(QStringLiteral("unlisted_names")).toArray())
        outcome.unlisted_names.append(name.toString());
    for (const QJsonValue &name : json.value(QStringLiteral("skipped_large")).toArray())
        outcome.skipped_large.append(name.toString());
    for (const QJsonValue &name : json.value(QStringLiteral("unread_names")).toArray())
        outcome.unread_names.append(name.toString());
    for (const QJsonValue &name : json.value(QStringLiteral("skipped_folders")).toArray())
        outcome.skipped_folders.append(name.toString());
    const QJsonArray matches = json.value(QStringLiteral("matches")).toArray();
    for (const QJsonValue &value : matches) {
        const QJsonObject hit = value.toObject();
        // The values are given by position, so their order has to follow the members of
        // WorkspaceSearchHit.
        outcome.matches.append(WorkspaceSearchHit{
            hit.value(QStringLiteral("path")).toString(), hit.value(QStringLiteral("name")).toString(),
            hit.value(QStringLiteral("type")).toString(), hit.value(QStringLiteral("line")).toInt(0),
            hit.value(QStringLiteral("snippet")).toString(), hit.value(QStringLiteral("count")).toInt(0)});
    }
    // A reply that lists hits but gives no count is counted here.
    if (outcome.count == 0)
        outcome.count = int(outcome.matches.size());
    // Gives a failed reply without a code one, so that callers can still tell the failure by its
    // code.
    if (!outcome.ok && outcome.error_code.isEmpty())
        outcome.error_code = QStringLiteral("search_failed");
    return outcome;
}

// The files of one of the program's own folders the caller may read.
QStringList ownRuntimeFiles(WorkspaceService *service, const QString &folder)
{
    IFileBackend *backend = service->fileBackend();
    if (!backend)
        return {};
    QStringList files;
    FileListOptions options;
    // Files whose names start with a dot belong to the listing too.
    options.includeHidden = true;
    // Links are left out, since what one points at may lie outside the folder.
    for (const FileListEntry &entry : backend->list(QDir::cleanPath(folder), options)) {
        if (entry.isFile && !entry.isSymlink)
            files.append(entry.path);
    }
    return files;
}

// A search of a folder that holds a shared output folder lists the caller's
// own logs and spills alone.
void dropOthersOutput(WorkspaceSearchOutcome &outcome, const QString &primaryRoot)
{
    // Without a bound caller there is nobody to filter for, and a failed outcome is passed on
    // untouched.
    const RuntimeOutput::CallerView caller;
    if (!outcome.ok || !caller.bound())
        return;
    const qsizetype before = outcome.matches.size();
    // The view judges absolute paths, so a displayed one is completed first: "./logs/a.txt" is
    // asked about as the primary root followed by "/logs/a.txt".
    outcome.matches.removeIf([&](const WorkspaceSearchHit &hit) {
        const QString path = QDir::fromNativeSeparators(hit.path);
        return caller.hides(QDir::isAbsolutePath(path) ? path : primaryRoot + QLatin1Char('/') + pathBelowRoot(path));
    });
    // The count is rewritten only if a hit was dropped: a host's reply may carry a count that
    // differs from its number of matches, and that one is kept.
    if (outcome.matches.size() != before)
        outcome.count = int(outcome.matches.size());
}

// A folder whose own path, below the root holding it, passes through a
// hidden, skipped or ignored folder (or is one).
bool namedInsideLeftOut(WorkspaceService *service, const QString &folder, const QStringList &roots)
{
    // A folder that no root holds has no path to judge by the rules and is treated as left out,
    // which makes the caller search it whole.
    const QString owner = PathGuard::owningRoot(folder, roots);
    if (owner.isEmpty())
        return true;
    const QString rel = posixRel(QDir(owner).relativeFilePath(folder));
    // A root itself is inside nothing, whatever its own name is.
    if (rel.isEmpty() || rel == QLatin1String("."))
        return false;
    const IgnoreMatcher matcher = searchIgnoreRules(service, service->root());
    // Every step of the way is asked about, since a rule may name a parent by its path: for
    // "src/gen/x" the matcher sees "src", "src/gen" and "src/gen/x", and the first hit decides.
    QString prefix;
    for (const QString &part : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
        if (part.startsWith(QLatin1Char('.')) || WorkspaceSearch::isDefaultSkipDirectoryName(part)
            || matcher.ignoresDirectory(prefix))
            return true;
    }
    return false;
}

// The first bound counts folders seen over all roots together, the second the names reported. A
// listing that meets either is marked as not whole, and updatedSkippedFolders does not build on
// it.
constexpr int kSkippedLookFolders = 20000;
constexpr int kSkippedListed = 40;

// The folders below the roots that a search by the workspace's rules passes
// over for the workspace's own reasons (a skipped name, a built-in pattern);
// hidden folders and those only an ignore file names are ripgrep's own rule
// and not named. Folders only, at most a bounded number looked at.
// `kept`: the folders listed, each with the folders it holds, and whether
// the listing was whole.
QStringList skippedFoldersIn(const QStringList &roots, const QString &primaryRoot, const QStringList &allRoots,
                             const IgnoreMatcher &matcher, RetrievalEngine::SkippedFolders *kept)
{
    // Asked apart from `matcher` to tell what a built-in pattern names from what `matcher` alone
    // leaves out. Made once; the language makes that first use sound even when two searches run
    // this on their own threads.
    static const IgnoreMatcher builtIn = IgnoreMatcher::withDefaults();
    QStringList found;
    int looked = 0;
    kept->whole = true;
    for (const QString &root : roots) {
        QList<QString> pending{QDir::cleanPath(root)};
        // Folders are taken from the front, so those near the root come before deep ones when a
        // bound cuts the walk. `looked` is tested between folders, not within one: a folder of 500
        // begun at 19900 is still read to 20400.
        while (!pending.isEmpty() && looked < kSkippedLookFolders && found.size() < kSkippedListed) {
            const QString folder = pending.takeFirst();
            // An entry is made even for a folder that holds no others, so that a first subfolder
            // appearing later is noticed. The reference is used only until the next folder's entry
            // is added.
            QStringList &held = kept->subfolders[folder];
            QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
            while (it.hasNext() && found.size() < kSkippedListed) {
                const QString absolute = it.next();
                ++looked;
                const QString name = it.fileName();
                // Recorded ahead of the filters below: updatedSkippedFolders compares the full
                // list of names, hidden ones included.
                held.append(name);
                // Neither named nor entered, even when the name is on the skip list, as ".git" is.
                if (name.startsWith(QLatin1Char('.')))
                    continue;
                const QString display = PathGuard::relativeUnderRoots(absolute, primaryRoot, allRoots);
                // A folder reported here is not entered, so nothing below it is reported a second
                // time. The closing slash marks it as a folder.
                if (WorkspaceSearch::isDefaultSkipDirectoryName(name) || builtIn.ignoresDirectory(display)) {
                    found.append(display + QLatin1Char('/'));
                    continue;
                }
                // A folder that only these rules ignore is passed over without being named.
                if (!matcher.ignoresDirectory(display))
                    pending.append(absolute);
            }
            // A directory is read in no fixed order; sorted, two listings of the same names
            // compare equal.
            held.sort();
        }
        // Folders still waiting mean that a bound ended this root early.
        kept->whole = kept->whole && pending.isEmpty();
    }
    // The bounds are asked again because an empty queue proves little: the 40th name may turn up
    // in the last waiting folder and cut that folder's listing short.
    kept->whole = kept->whole && looked < kSkippedLookFolders && found.size() < kSkippedListed;
    std::sort(found.begin(), found.end());
    return found;
}

// The folders kept for `key` before, while none of the folders listed to find
// them holds other folders now than then.
std::optional<QStringList> updatedSkippedFolders(RetrievalEngine *engine, const QString &key, quint64 epoch)
{
    // Read before the folders are listed again, so the serial kept below is never newer than what
    // was seen on disk.
    const int armSerial = engine->watchArmSerial();
    std::optional<RetrievalEngine::SkippedFolders> kept = engine->skippedFoldersToUpdate(key);
    // A cut listing cannot show that nothing is missing, and one from a later epoch than asked for
    // cannot be brought forward.
    if (!kept || !kept->whole || kept->epoch > epoch)
        return std::nullopt;
    // Without an answer about what changed, the folders have to be listed anew.
    const std::optional<QSet<QString>> changed = engine->foldersChangedSince(kept->epoch);
    if (!changed)
        return std::nullopt;
    for (const QString &folder : *changed) {
        const auto held = kept->subfolders.constFind(folder);
        // A changed folder that the kept walk did not list cannot alter its result: the walk did
        // not go there, and a newly made folder shows in the list of its parent.
        if (held == kept->subfolders.cend())
            continue;
        QStringList now;
        // The filters have to equal those in skippedFoldersIn, or an unchanged folder would
        // compare as different.
        QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
        while (it.hasNext()) {
            (void)it.next();
            now.append(it.fileName());
        }
        now.sort();
        // Only the names of subfolders count. Saving a file in "src" marks "src" as changed, yet
        // its list stays the same and the kept result holds.
        if (now != *held)
            return std::nullopt;
    }
    // Moved up to the present epoch, so the next check has only the changes after this one to go
    // through.
    kept->epoch = epoch;
    kept->armSerial = armSerial;
    // Taken before the move below empties the entry.
    const QStringList folders = kept->folders;
    engine->keepSkippedFolders(std::move(*kept));
    return folders;
}

// Files below `root` whose path ends with `path`, for a path that names no
// real file or folder.
QStringList suffixLookup(const QString &root, const QString &path)
{
    // A name is looked up as given: blanks at its ends are part of it.
    const QString want = posixRel(path);
    // A glob is not compared as a name, and a blank name would fit nothing useful, so neither
    // starts a walk.
    if (want.trimmed().isEmpty() || looksLikeSearchGlob(want))
        return {};
    const QString name = want.section(QLatin1Char('/'), -1);
    // A path that itself names a skipped folder, such as "build/out.txt", lifts the skipping, or
    // it could never be found.
    const bool walksIntoSkipped = skipWalkRel(path);
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    int seen = 0;
    while (it.hasNext() && seen < kSuffixFilesPerRoot) {
        const QString absolute = it.next();
        // Counted before the filters: the iterator does go into skipped folders, and their files
        // use up the bound as well.
        ++seen;
        const QString rel = posixRel(QDir(root).relativeFilePath(absolute));
        if (!walksIntoSkipped && skipWalkRel(rel))
            continue;
        // A name alone must not reach through a link to a file outside.
        if (PathGuard::crossesEscapingLink(absolute, root, true))
            continue;
        // Case is ignored throughout. The slash put before `want` keeps the match to whole
        // components: "core/a.cpp" finds "src/core/a.cpp" but not "src/hardcore/a.cpp".
        const bool matches = rel.compare(want, Qt::CaseInsensitive) == 0
            || rel.endsWith(QLatin1Char('/') + want, Qt::CaseInsensitive)
            || (!want.contains(QLatin1Char('/')) && it.fileName().compare(name, Qt::CaseInsensitive) == 0);
        if (!matches)
            continue;
        found.append(absolute);
        if (found.size() >= kSuffixMatchesPerRoot)
            break;
    }
    return found;
}
}

IgnoreMatcher searchIgnoreRules(WorkspaceService *service, const QString &root)
{
    // Without an index that is ready, the rules are read from disk.
    RetrievalEngine *engine = service ? service->retrievalEngine() : nullptr;
    if (!engine || !engine->ngramReady())
        return PrefRuntime::loadWorkspaceIgnore(root);
    // The engine takes an ignore file's change in a moment later, and never
    // one outside the tree (the repository's exclude file, the user's): a
    // local search reads the few rule files again, as ripgrep does.
    const std::shared_ptr<IFileBackend> backend = service->sharedFileBackend();
    if ((!backend || !backend->isRemote()) && !service->handle().isSsh())
        return PrefRuntime::loadWorkspaceIgnore(root);
    // Reached only with a ready index and a remote or SSH workspace, where the rules the engine
    // holds are used in place of reading the files again.
    return engine->ignoreMatcher();
}

WorkspaceSearchOutcome failure(const QString &code, const QString &message)
{
    WorkspaceSearchOutcome outcome;
    outcome.error_code = code;
    outcome.error_message = message;
    return outcome;
}

// Rules that could be read only in part fail the search: going on without the rest would list
// files they leave out.
WorkspaceSearchOutcome rulesUnreadable(int error)
{
    return failure(QStringLiteral("search_failed"),
                   QStringLiteral("Could not read the ignore files: ") + IgnoreMatcher::resourceErrorText(error));
}

// Meant for the two unread ends alone; any end other than RulesUnread is worded as an unread
// folder, so callers sort out cancelled and completed walks first.
WorkspaceSearchOutcome walkUnfinished(WalkEnd end, int error)
{
    if (end == WalkEnd::RulesUnread)
        return rulesUnreadable(error);
    return failure(QStringLiteral("search_failed"),
                   QStringLiteral("Could not read a folder: ") + IgnoreMatcher::resourceErrorText(error));
}

// Turns an outcome under way into a cancelled one. Hits already gathered stay in `matches`; `ok`
// and `count` are what say there is no result.
void markCancelled(WorkspaceSearchOutcome &outcome)
{
    outcome.ok = false;
    outcome.error_code = QStringLiteral("cancelled");
    outcome.error_message = QStringLiteral("Cancelled");
    outcome.cancelled = true;
    outcome.count = 0;
}

bool isCancelled(const WorkspaceSearch::CancelCheck &cancel)
{
    // An empty check means the search cannot be cancelled; calling an empty std::function would
    // throw.
    return cancel && cancel();
}

// Strips what a displayed path carries in front of the part below its root: "./src/a.cpp" and
// "@extra/lib/src/a.cpp" both give "src/a.cpp", and a path with neither prefix comes back as it
// is.
QString pathBelowRoot(const QString &displayPath)
{
    if (displayPath.startsWith(QLatin1String("./")))
        return displayPath.mid(2);
    if (displayPath.startsWith(QLatin1String("@extra/"))) {
        // Seven is the length of "@extra/", so the slash looked for is the one after the next
        // component. "@extra/lib" has none: it is a root itself, and nothing lies below it.
        const qsizetype cut = displayPath.indexOf(QLatin1Char('/'), 7);
        return cut < 0 ? QString() : displayPath.mid(cut + 1);
    }
    return displayPath;
}

WorkspaceSearchHit fileHit(const QString &displayPath, const QString &name, int line, const QString &snippet)
{
    return WorkspaceSearchHit{displayPath, name, QStringLiteral("file"), line, snippet};
}

namespace {
WorkspaceSearchOutcome findFiles(WorkspaceService *service, const WorkspaceFileQuery &query,
                                 const WorkspaceSearch::CancelCheck &cancel)
{
    const QString pattern = query.pattern.trimmed();
    if (pattern.isEmpty())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("pattern is required"));
    // Asked before isOpen, so a tunneled workspace is searched by its host without being open
    // here. The host gets the pattern as it was given, not trimmed.
    if (service && service->hasTunneledApiEndpoint()) {
        return runRemoteSearch(service, QStringLiteral("/v1/search/files"),
                               QJsonObject{{QStringLiteral("pattern"), query.pattern},
                                           {QStringLiteral("path"), query.path},
                                           {QStringLiteral("max_results"), query.max_results}},
                               kFindTimeoutMs);
    }
    if (!service || !service->isOpen())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    const QString primaryRoot = service->root();
    const QStringList allRoots = service->allRoots();
    QStringList roots;
    if (isDefaultSearchPath(query.path)) {
        roots = allRoots;
    } else {
        const PathResolveResult resolved = resolveSearchRoot(service, query.path);
        if (!resolved.ok)
            return failure(resolved.code, resolved.message);
        // Tested before the kind of the path, so a path outside gets the same answer whether it
        // names a folder, a file or nothing.
        if (rootEscapesOwning(resolved, allRoots))
            return failure(QStringLiteral("path_outside_workspace"), QStringLiteral("Path escapes the workspace root"));
        if (!QFileInfo(resolved.absolutePath).isDir())
            return failure(QStringLiteral("not_a_directory"), QStringLiteral("Search path is not a directory"));
        roots = {QDir::cleanPath(resolved.absolutePath)};
    }
    if (roots.isEmpty())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    const QRegularExpression glob = WorkspaceSearch::globRegex(pattern);
    if (!glob.isValid())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("Invalid glob pattern"));
    // Zero and negative limits become 1, and anything above 10000 becomes 10000.
    const int limit = std::clamp(query.max_results, 1, 10000);
    IgnoreMatcher matcher = searchIgnoreRules(service, primaryRoot);
    if (matcher.resourceError())
        return rulesUnreadable(matcher.resourceError());
    // A file's name ends its path: a path without the text matches neither way.
    const QString required = globRequiredText(pattern);
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity requiredCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity requiredCase = Qt::CaseSensitive;
#endif

    WorkspaceSearchOutcome outcome;
    outcome.ok = true;
    RetrievalEngine *engine = service->retrievalEngine();
    // An index that is not ready is treated like none, and the walk is given a null engine.
    if (engine && !engine->ngramReady())
        engine = nullptr;
    int resourceError = 0;
    // The handler answers true to go on, also for an entry it passes over, and false to end the
    // walk.
    const WalkEnd end = walkRootsKept(engine, roots, primaryRoot, allRoots, matcher, false, cancel, [&](const WalkEntry &entry) {
        if (entry.absolutePath.isEmpty()) {
            // No path names it: a folder not entered, or a file the glob
            // matches by its bytes, as it was judged.
            const QString held = patternFormOfName(entry.heldRelative);
            // The glob is tried on the whole path and on the last name. Without a slash
            // lastIndexOf gives -1, so mid(0) is the full text again.
            if (entry.name.endsWith(QLatin1Char('/')) || glob.match(held).hasMatch()
                || glob.match(held.mid(held.lastIndexOf(QLatin1Char('/')) + 1)).hasMatch())
                outcome.unlisted_names.append(entry.displayPath);
            return true;
        }
        // The plain text test goes first because it costs far less than two regular expressions.
        // It must not be stricter than the glob, or files the glob accepts would be lost.
        if (!entry.rootRelative.contains(required, requiredCase)
            || (!glob.match(entry.rootRelative).hasMatch() && !glob.match(entry.name).hasMatch()))
            return true;
        // Tested before adding, so `truncated` means that one more match exists: with a limit of
        // 2, two matches leave it false and a third sets it and ends the walk.
        if (outcome.matches.size() >= limit) {
            outcome.truncated = true;
            return false;
        }
        outcome.matches.append(fileHit(entry.displayPath, entry.name));
        // Counts the files listed, not those walked past.
        ++outcome.files_scanned;
        return true;
    }, &resourceError);
    if (end == WalkEnd::Cancelled) {
        markCancelled(outcome);
        return outcome;
    }
    // An unread folder or rule file fails the whole search instead of passing off a short list as
    // complete. A walk that the limit ended is not among these and goes on as a success.
    if (end == WalkEnd::RulesUnread || end == WalkEnd::FolderUnread)
        return walkUnfinished(end, resourceError);
    outcome.count = int(outcome.matches.size());
    return outcome;
}

WorkspaceSearchOutcome grep(WorkspaceService *service, const WorkspaceGrepQuery &query,
                            const WorkspaceSearch::CancelCheck &cancel)
{
    // Not trimmed, unlike the file pattern: blanks are text that can be searched for.
    if (query.query.isEmpty())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("query is required"));
    if (service && service->hasTunneledApiEndpoint()) {
        // The path goes along as given; none of the scope handling below is done for a tunneled
        // workspace.
        return runRemoteSearch(service, QStringLiteral("/v1/search/grep"),
                               QJsonObject{{QStringLiteral("query"), query.query},
                                           {QStringLiteral("path"), query.path},
                                           {QStringLiteral("regex"), query.regex},
                                           {QStringLiteral("case_sensitive"), query.case_sensitive},
                                           {QStringLiteral("max_results"), query.max_results},
                                           {QStringLiteral("max_file_bytes"), query.max_file_bytes},
                                           {QStringLiteral("include_glob"), query.include_glob},
                                           {QStringLiteral("output"), query.output == WorkspaceGrepOutput::Files
                                                ? QStringLiteral("files")
                                                : query.output == WorkspaceGrepOutput::Counts
                                                ? QStringLiteral("counts")
                                                : QStringLiteral("lines")},
                                           {QStringLiteral("offset"), query.offset},
                                           {QStringLiteral("totals"), query.totals},
                                           {QStringLiteral("multiline"), query.multiline},
                                           {QStringLiteral("type"), query.type}},
                               kGrepTimeoutMs);
    }
    if (!service || !service->isOpen())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    GrepContext ctx;
    ctx.service = service;
    // A copy, because a glob given as the path may be written into its include glob below.
    ctx.query = query;
    ctx.primaryRoot = service->root();
    ctx.allRoots = service->allRoots();
    // The context keeps a pointer to the caller's check, which outlives it since both end with
    // this call.
    ctx.cancel = &cancel;
    // The branches below fill either roots or single files. Where files are named one by one,
    // ignored ones are included: naming a file overrides the rules.
    GrepScope &scope = ctx.scope;
    if (isDefaultSearchPath(query.path)) {
        scope.roots = ctx.allRoots;
        scope.respectIgnore = true;
    } else if (looksLikeSearchGlob(query.path)) {
        scope.roots = ctx.allRoots;
        if (query.include_glob.trimmed().isEmpty())
            ctx.query.include_glob = query.path.trimmed();
        scope.includeIgnored = skipWalkRel(query.path);
        scope.respectIgnore = !scope.includeIgnored;
    } else {
        const PathResolveResult resolved = resolveSearchRoot(service, query.path);
        const QFileInfo info(resolved.absolutePath);
        // The program's own files come before the workspace branch, whose root check would refuse
        // one that lies outside the roots.
        if (resolved.ok && resolved.runtimeFile && info.isFile()) {
            // One of the program's own files (a command's log): searched
            // where it is, shown by its full path.
            scope.files.append(QDir::cleanPath(resolved.absolutePath));
            scope.includeIgnored = true;
        } else if (resolved.ok && resolved.runtimeFile && info.isDir()) {
            // The terminals folder: the caller's own logs, as its listing shows them.
            for (const QString &file : ownRuntimeFiles(service, resolved.absolutePath))
                scope.files.append(file);
            // No readable log is an empty success. Left to go on, the empty scope would be
            // answered as if no workspace were open.
            if (scope.files.isEmpty()) {
                WorkspaceSearchOutcome none;
                none.ok = true;
                return none;
            }
            scope.includeIgnored = true;
        } else if (resolved.ok && info.exists() && (info.isFile() || info.isDir())) {
            if (rootEscapesOwning(resolved, ctx.allRoots))
                return failure(QStringLiteral("path_outside_workspace"),
                               QStringLiteral("Path escapes the workspace root"));
            const QString clean = QDir::cleanPath(resolved.absolutePath);
            (info.isDir() ? scope.roots : scope.files).append(clean);
            // A folder is searched by the rules of a search of the whole
            // workspace, however it is named (relative, absolute), as
            // ripgrep applies its rules to a folder it is named. One named
            // inside a hidden, skipped or ignored folder is searched whole:
            // the rule that left it out is the one its name overrides.
            scope.includeIgnored = !info.isDir() || namedInsideLeftOut(service, clean, ctx.allRoots);
            scope.respectIgnore = !scope.includeIgnored;
        } else {
            // The path names nothing that can be searched, so it is tried as the end of a path
            // below every root.
            for (const QString &root : std::as_const(ctx.allRoots)) {
                for (const QString &match : suffixLookup(root, query.path)) {
                    // Roots may lie within one another, and a file found from two of them should
                    // be searched once.
                    if (!scope.files.contains(match))
                        scope.files.append(match);
                }
            }
            if (scope.files.isEmpty()) {
                // A path that resolved but matched nothing is not found; one that was refused
                // keeps the reason for the refusal.
                if (resolved.ok)
                    return failure(QStringLiteral("not_found"), QStringLiteral("Search path not found"));
                return failure(resolved.code, resolved.message);
            }
            scope.includeIgnored = true;
        }
    }
    if (scope.files.isEmpty() && scope.roots.isEmpty())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    if (!query.type.isEmpty()) {
        QStringList known = ripgrepTypes().keys();
        known.sort();
        // With no list of types to hand the name is not judged here, and the search goes on to the
        // check for ripgrep further down.
        if (!known.isEmpty() && !known.contains(query.type))
            return failure(QStringLiteral("invalid_input"),
                           QStringLiteral("Unknown file type \"%1\" (ripgrep's types: %2)")
                               .arg(query.type, known.join(QStringLiteral(", "))));
    }
    // Checked before any engine runs: ripgrep reads an unclosed "{" or "["
    // as an error too, and answers alike.
    if (const QString include = ctx.query.include_glob.trimmed(); !include.isEmpty() && !WorkspaceSearch::globRegex(include).isValid())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("Invalid include glob"));
    // The folders the workspace's own rules pass over, looked for beside the search.
    std::future<QStringList> skipped;
    // At most one of the two holds the folders: this one when an earlier listing still stands, the
    // future when a new one runs. Neither is filled when the scope does not follow the ignore
    // rules.
    std::optional<QStringList> keptSkipped;
    if (scope.respectIgnore && !scope.includeIgnored && scope.files.isEmpty()) {
        IgnoreMatcher matcher = searchIgnoreRules(service, ctx.primaryRoot);
        // While the index's watches vouch that no entry changed, the folders
        // found before: listing every folder costs more than a narrowed search.
        RetrievalEngine *engine = service->retrievalEngine();
        // Set only if the index is ready and its watches can be relied on; without it nothing kept
        // is used and nothing new is kept.
        const std::optional<quint64> epoch =
            engine && engine->ngramReady() ? engine->trustedWatchEpoch() : std::nullopt;
        // Built from the roots and the rules, so a listing made under other rules is not taken for
        // this one.
        const QString key =
            epoch ? searchWalkKey(scope.roots, ctx.primaryRoot, ctx.allRoots, matcher, false) : QString();
        // Copied here, before the matcher is moved into the task below.
        ctx.searchRules = matcher;
        ctx.walkKey = key;
        if (epoch) {
            // Cheapest first: a listing of this very epoch, then one brought up to date by its
            // changed folders, and only then a full listing.
            keptSkipped = engine->skippedFolders(key, *epoch);
            if (!keptSkipped)
                keptSkipped = updatedSkippedFolders(engine, key, *epoch);
        }
        if (!keptSkipped) {
            // Started at once on its own thread, with its own copies of the roots and rules. The
            // engine is a bare pointer, which holds because a future from std::async waits for its
            // task when destroyed, so the task cannot outlast this call.
            skipped = std::async(std::launch::async, [roots = scope.roots, primary = ctx.primaryRoot,
                                                      all = ctx.allRoots, matcher = std::move(matcher),
                                                      keep = epoch ? engine : nullptr, key, epoch] {
                RetrievalEngine::SkippedFolders kept;
                if (keep)
                    kept.armSerial = keep->watchArmSerial();
                // The serial was read before this listing starts, so whatever changes during the
                // listing does not pass as already seen.
                QStringList found = skippedFoldersIn(roots, primary, all, matcher, &kept);
                if (keep) {
                    kept.key = key;
                    // The epoch from before the listing, for the same reason: a folder changed
                    // meanwhile counts as changed since then and is looked at again.
                    kept.epoch = *epoch;
                    kept.folders = found;
                    keep->keepSkippedFolders(std::move(kept));
                }
                return found;
            });
        }
    }
    // Wraps each outcome returned from here on. It may run once per search, since get() empties
    // the future.
    const auto withSkipped = [&](WorkspaceSearchOutcome outcome) {
        if (skipped.valid() || keptSkipped) {
            // Waits for the listing even when the search failed; a failed outcome then goes back
            // without the folders.
            QStringList folders = keptSkipped ? *keptSkipped : skipped.get();
            if (outcome.ok)
                outcome.skipped_folders = std::move(folders);
        }
        return outcome;
    };
    // An outcome from ripgrep is final, be it hits or a failure; only no outcome at all leads on
    // to the code below.
    if (std::optional<WorkspaceSearchOutcome> viaRipgrep = tryGrepWithRipgrep(ctx))
        return withSkipped(std::move(*viaRipgrep));
    // The built-in scan knows neither ripgrep's file types nor matches across lines.
    if (query.multiline || !query.type.isEmpty()) {
        // A ripgrep there that could not start for want of descriptors is no missing one.
        if (const int error = findRipgrepBinary().isEmpty() ? 0 : descriptorShortage())
            return withSkipped(failure(QStringLiteral("search_failed"),
                                       QStringLiteral("Could not start ripgrep: ") + IgnoreMatcher::resourceErrorText(error)));
        return withSkipped(failure(QStringLiteral("unsupported"),
                       QStringLiteral("A search with multiline or type needs ripgrep (rg), which was not found")));
    }
    // Reached only for a query without multiline or type, which this scan can answer by itself.
    return withSkipped(builtInScan(ctx));
}
}
} // namespace SearchDetail

WorkspaceSearch::WorkspaceSearch(WorkspaceService *service)
    : m_service(service)
{
}

const QStringList &WorkspaceSearch::defaultSkipDirectoryNames()
{
    // Built on first use and kept to the end of the program, so the returned reference stays good.
    static const QStringList names{
        QStringLiteral(".git"),          QStringLiteral(".vorlex"),     QStringLiteral("node_modules"),
        QStringLiteral("build"),         QStringLiteral("dist"),        QStringLiteral(".vs"),
        QStringLiteral("CMakeFiles"),    QStringLiteral("__pycache__"), QStringLiteral(".cache"),
        QStringLiteral(".venv"),         QStringLiteral("venv"),        QStringLiteral(".migrate_venv"),
        QStringLiteral("site-packages"), QStringLiteral(".dart_tool"),  QStringLiteral(".pub-cache"),
        QStringLiteral("Pods"),          QStringLiteral(".gradle"),     QStringLiteral("target"),
        QStringLiteral(".idea"),         QStringLiteral("coverage"),    QStringLiteral(".tox"),
    };
    return names;
}

bool WorkspaceSearch::isDefaultSkipDirectoryName(const QString &name)
{
#ifdef Q_OS_WIN
    // Folder names differ by more than case on Windows, so both sides are folded and "Build" is
    // skipped like "build". The set is made once, as this is asked for every folder of a walk.
    static const QSet<QString> folded = [] {
        QSet<QString> set;
        for (const QString &entry : defaultSkipDirectoryNames())
            set.insert(entry.toCaseFolded());
        return set;
    }();
    return folded.contains(name.toCaseFolded());
#else
    // "Target" or "Coverage" is another folder than "target" or "coverage":
    // ripgrep searches it, and so does every engine here.
    static const QSet<QString> names(defaultSkipDirectoryNames().cbegin(), defaultSkipDirectoryNames().cend());
    return names.contains(name);
#endif
}

WorkspaceSearchOutcome WorkspaceSearch::findFiles(const WorkspaceFileQuery &query, const CancelCheck &cancel) const
{
    // The qualified name is needed: a plain findFiles here would mean this method itself.
    WorkspaceSearchOutcome outcome = SearchDetail::findFiles(m_service, query, cancel);
    if (m_service)
        SearchDetail::dropOthersOutput(outcome, m_service->root());
    return outcome;
}

WorkspaceSearchOutcome WorkspaceSearch::grep(const WorkspaceGrepQuery &query, const CancelCheck &cancel) const
{
    // Hits from ripgrep, the built-in scan and the host all come through here, so one filter
    // afterwards covers every way a search can be answered.
    WorkspaceSearchOutcome outcome = SearchDetail::grep(m_service, query, cancel);
    if (m_service)
        SearchDetail::dropOthersOutput(outcome, m_service->root());
    return outcome;
}

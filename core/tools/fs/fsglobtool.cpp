/*
 * Answers a glob pattern with the workspace entries that match it, as JSON objects with a name, a
 * path and a type. The request is checked first and gathered into one Search, which ripgrep may
 * answer when files alone are wanted; otherwise the search roots are walked here one after
 * another. On Linux a plain canonical root is read by several threads while one thread takes the
 * matches depth first, and other roots go through a recursive walk. Both walks add to one
 * GlobCollectState, so the cap counts across roots, and they report failure through the ToolResult
 * they are passed. Before a successful answer leaves, output files hidden from the caller are
 * dropped and matching staged writes are added.
 */
#include "core/tools/fs/fsglobtool.h"

#include "core/app/filebackendpaths.h"
#include "core/prefs/prefruntime.h"
#include "core/search/workspacesearch.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_LINUX
#include "core/app/beneathfs.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/orderedtaskqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#endif

using namespace FsGlob;
using FsTools::boolArg;
using FsTools::boundedInt;
using FsTools::tr;

namespace {
constexpr int kDefaultResults = 2000;
// Shared by the input schema and by the bound in execute, so the limit that is advertised and the
// one that is applied stay equal.
constexpr int kMaxResults = 10000;

// runGlobFolder calls this from the queue's threads and no lock guards it here, so it must not be
// replaced while a walk is running.
std::function<void(const QString &)> s_beforeFolderRead;

// What a walk carries from folder to folder. The matches, the truncated flag and the unlisted
// names gather over all search roots, while currentSearchRoot and rootCanonical are set anew by
// execute for each one.
struct GlobCollectState {
    const Search *search = nullptr;
    QString currentSearchRoot;
    // Links are never entered, so below a root that is its own canonical
    // path every entry that is no link is its own canonical path too.
    bool rootCanonical = false;
    QJsonArray matches;
    // Set when one more match turns up after the cap is full, not when the cap is reached: with a
    // cap of 2, two matches leave it false and a third sets it.
    bool truncated = false;
    // Names that are not UTF-8, which no path can name: matching files and
    // the folders the walk could not enter, by their bytes (\xNN).
    QStringList unlisted;
};

// Below "/w", "/w/src/a.cpp" gives "src/a.cpp" by cutting three characters. "/work/a" does not
// take that way, because the character after the prefix is no slash, and neither does a root such
// as "/" that ends in one; those go through QDir.
QString relativeTo(const QString &root, const QString &absolutePath)
{
    // Entries are joined below the clean root they were found from: cutting the
    // prefix gives what the general form gives, without its cost per entry.
    if (absolutePath.size() > root.size() + 1 && absolutePath.at(root.size()) == QLatin1Char('/')
        && absolutePath.startsWith(root) && !root.endsWith(QLatin1Char('/')) && QDir::cleanPath(root) == root
        && !absolutePath.contains(QLatin1Char('\\')))
        return absolutePath.mid(root.size() + 1);
    return FsTools::posixRelative(QDir(root).relativeFilePath(absolutePath));
}

// Walks one folder and, for a recursive search, its subfolders, listing a folder ahead of its
// contents. The matcher is taken by value on purpose: the rules added from this folder reach its
// subfolders through the copy, but not its siblings. A non-empty result.errorCode on return means
// the whole walk has to stop.
void globCollect(const QString &directory, GlobCollectState &state, IgnoreMatcher matcher,
                 const ToolExecutionContext &ctx, ToolResult &result)
{
    const Search &search = *state.search;
    const QString relativeDirectory =
        PathGuard::relativeUnderRoots(directory, search.workspaceRoot, search.workspaceRoots);
    // For an empty relative path no rules are read here, and the matcher is used just as execute
    // loaded it.
    if (!relativeDirectory.isEmpty()) {
        matcher.ingestDirectory(directory, relativeDirectory);
        // Going on without the rules would list entries they are meant to hide, so the whole glob
        // fails instead.
        if (matcher.resourceError()) {
            result = rulesUnreadable(matcher.resourceError());
            return;
        }
    }

    // An entry that is no link lies in its folder's root: the folder's answers
    // serve for all of its entries.
    const bool plainDirectory = directory != QLatin1String("/") && QDir::cleanPath(directory) == directory;
    const bool directoryInRoots = plainDirectory && !PathGuard::owningRoot(directory, search.workspaceRoots).isEmpty();
    // Differs from directoryInRoots when the workspace has no list of roots: the single
    // workspaceRoot then stands in, so that the short way of building relative paths still
    // applies.
    const bool directoryRelative = plainDirectory
        && !PathGuard::owningRoot(directory, search.workspaceRoots.isEmpty() ? QStringList{search.workspaceRoot}
                                                                             : search.workspaceRoots)
                .isEmpty();
    // Hidden entries are left out because QDir::Hidden is not asked for. The order by name also
    // decides which matches survive the cap.
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
#ifdef Q_OS_LINUX
    // A trailing slash marks a folder in these names. It is cut off before rules and pattern see
    // the name and put back in what is reported.
    for (const QString &name : LocalFileBackend::undecodableNames(directory, false)) {
        const bool folder = name.endsWith(QLatin1Char('/'));
        const QString shown = folder ? name.chopped(1) : name;
        const QString relativePath = relativeDirectory.isEmpty() ? shown : relativeDirectory + QLatin1Char('/') + shown;
        const QString fromSearchRoot = directory == state.currentSearchRoot
            ? shown
            : relativeTo(state.currentSearchRoot, directory) + QLatin1Char('/') + shown;
        // A folder is reported whether or not the pattern matches it, since this walk cannot enter
        // it and matches may lie below. A file is reported when it would have been a match.
        if (folder ? (search.recursive || search.includeDirectories) && !matcher.ignoresDirectory(relativePath)
                   : search.includeFiles && !matcher.ignores(relativePath, false)
                    && (search.regex.match(fromSearchRoot).hasMatch() || search.regex.match(shown).hasMatch()))
            state.unlisted.append(folder ? relativePath + QLatin1Char('/') : relativePath);
    }
#endif
    for (const QFileInfo &entry : entries) {
        if (toolShouldAbort(ctx, &result))
            return;
        // Links are neither listed nor entered: ripgrep does not list them
        // either, and a link to a folder is no file.
        if (PathGuard::isLink(entry))
            continue;
        const bool realDirectory = entry.isDir();
        if (realDirectory && WorkspaceSearch::isDefaultSkipDirectoryName(entry.fileName()))
            continue;
        const QString absolutePath = entry.absoluteFilePath();
        // Tells whether the path is exactly the folder, a slash and the name: "/w/src" and "a.cpp"
        // have 6 + 1 + 5 characters, the 12 of "/w/src/a.cpp". Then the answers found once for the
        // folder hold for the entry, and the costlier PathGuard calls are spared.
        const bool sameFolder = absolutePath.size() == directory.size() + 1 + entry.fileName().size()
            && absolutePath.startsWith(directory) && absolutePath.at(directory.size()) == QLatin1Char('/');
        // Below a canonical root it is enough that the entry lies in a root. Elsewhere a link may
        // sit higher up in the path, so the full link rules are asked for each entry.
        if (state.rootCanonical ? !(sameFolder && directoryInRoots)
                    && PathGuard::owningRoot(absolutePath, search.workspaceRoots).isEmpty()
                                : !entryPassesLinkRules(entry, search.workspaceRoots))
            continue;
        const QString fromSearchRoot = relativeTo(state.currentSearchRoot, absolutePath);
        const QString relativePath = sameFolder && directoryRelative
            ? (relativeDirectory.isEmpty() ? entry.fileName() : relativeDirectory + QLatin1Char('/') + entry.fileName())
            : PathGuard::relativeUnderRoots(absolutePath, search.workspaceRoot, search.workspaceRoots);
        bool test = false;
        if (realDirectory) {
            if (matcher.ignoresDirectory(relativePath))
                continue;
            // A folder that is not to be listed is still entered further down; this decides about
            // listing alone.
            test = search.includeDirectories;
        } else {
            if (!search.includeFiles || matcher.ignores(relativePath, false))
                continue;
            test = true;
        }
        // One hit is enough, on the path below the search root or on the bare name. The path that
        // is returned is a third form, relative to the workspace.
        if (test
            && (search.regex.match(fromSearchRoot).hasMatch() || search.regex.match(entry.fileName()).hasMatch())) {
            // Checked before adding, so the array never outgrows the cap and truncated means that
            // a real match was left out.
            if (state.matches.size() >= search.cap) {
                state.truncated = true;
                return;
            }
            state.matches.append(matchObject(relativePath, entry.fileName(), realDirectory));
        }
        if (realDirectory && search.recursive && !state.truncated) {
            globCollect(absolutePath, state, matcher, ctx, result);
            if (!result.errorCode.isEmpty() || state.truncated)
                return;
        }
    }
}

#ifdef Q_OS_LINUX
// One folder of the parallel glob walk: read, its ignore files compiled and
// its entries judged on whichever thread takes it. Its items keep the order
// of the folder's names; a folder item names the task that lists it.
struct GlobFolder {
    QString absDir;
    // Relative to the workspace, for the ignore rules, while fromSearchRoot is what the pattern
    // sees. With workspace "/w" and search root "/w/src", the folder "/w/src/ui" has "src/ui" here
    // and "ui" there.
    QString relDir;
    QString fromSearchRoot;
    // The rules inherited from the folders above. The folder's own are not in here yet:
    // runGlobFolder adds them once it has read the names.
    IgnoreRuleChain::Ptr rules;
    struct Item {
        QJsonObject match;
        // Index of the queue task that reads this folder, or -1 when there is nothing to enter. An
        // item with a child but an empty match is a folder that is walked without being listed.
        qsizetype child = -1;
    };
    std::vector<Item> items;
    // As GlobCollectState's.
    QStringList unlisted;
    // Its path holds a name that is not UTF-8: nothing in it can be named.
    bool undecodable = false;
    // Why the folder or one of its ignore files could not be opened, when
    // the cause is the process's resources (IgnoreMatcher::isResourceError).
    int resourceError = 0;
};

// What the tasks of one search root have in common. It is filled in before the first task is
// pushed and must outlive the queue, whose function holds a reference to it.
struct GlobWalk {
    const Search *search = nullptr;
    QString searchRoot;
    int rootFd = -1;
    OrderedTaskQueue<GlobFolder> *queue = nullptr;
};

// The glob's expression on this thread: threads do not share one.
const QRegularExpression &threadRegex(const QRegularExpression &shared)
{
    // Kept by the thread from folder to folder and compiled anew when the pattern or its options
    // differ, so a walk does not pay for a compilation per folder.
    thread_local QRegularExpression local;
    if (local.pattern() != shared.pattern() || local.patternOptions() != shared.patternOptions())
        local = QRegularExpression(shared.pattern(), shared.patternOptions());
    return local;
}

// Fills in one folder on a worker thread. The names are read in full before any is judged, because
// the ignore files that decide about them may come anywhere among them. Subfolders are pushed as
// new tasks rather than entered, and errors are left in the folder for the thread that takes the
// matches.
void runGlobFolder(const GlobWalk &walk, GlobFolder &folder)
{
    const Search &search = *walk.search;
    // The path below the root's handle: "/w/src" under "/w" gives "src", and the search root
    // itself gives an empty string. This relies on a search root without a trailing slash, which
    // execute makes sure of.
    const QString belowRoot = folder.absDir.size() > walk.searchRoot.size()
        ? folder.absDir.mid(walk.searchRoot.size() + 1)
        : QString();
    beforeFolderRead(belowRoot);
    // Opened from the search root's handle without following a link in any
    // component: a folder swapped for one since it or a folder above it was
    // read leads nowhere.
    const BeneathFs::Fd fd = LocalFileBackend::openFolderBelow(walk.rootFd, belowRoot);
    if (!fd.isValid()) {
        // A folder that has vanished or may not be entered just yields no items. A shortage of the
        // process's own resources is kept apart, because it would make an incomplete list look
        // complete.
        if (IgnoreMatcher::isResourceError(errno))
            folder.resourceError = errno;
        return;
    }
    struct Listed {
        QString name;
        bool isDir = false;
    };
    std::vector<Listed> listed;
    std::vector<Listed> undecodable;
    const QStringList &ignoreNames = IgnoreMatcher::ignoreFileNames();
    // Runs parallel to ignoreNames: the flag at index i tells whether the file of that name was
    // seen.
    std::vector<bool> ignoreFilePresent(size_t(ignoreNames.size()), false);
    bool holdsRepository = false;
    const bool read = LocalFileBackend::readFolder(fd.get(), [&](const char *raw, unsigned char type,
                                                                 const struct stat *) {
        if (raw[0] == '.') {
            // As rg: a ".git" link counts only where it leads to something.
            if (std::strcmp(raw, ".git") == 0)
                holdsRepository = (type != DT_LNK && type != DT_UNKNOWN) || ::faccessat(fd.get(), raw, F_OK, 0) == 0;
            // Hidden entries are left out, but the ignore files are among them.
            for (qsizetype i = 0; i < ignoreNames.size(); ++i) {
                // A link is accepted as an ignore file. This has to stand above the check that
                // drops whatever is neither a folder nor a regular file.
                if (type != DT_DIR && ignoreNames.at(i) == QLatin1String(raw))
                    ignoreFilePresent[size_t(i)] = true;
            }
            return;
        }
        // Links are neither listed nor entered, as ripgrep does not list them.
        if (type != DT_DIR && type != DT_REG)
            return;
        // Held by their bytes (decodedNameBytes), which the rules match.
        if (folder.undecodable || !nameBytesAreUtf8(raw)) {
            undecodable.push_back({decodedNameBytes(raw), type == DT_DIR});
            return;
        }
        listed.push_back({decodedNameBytes(raw), type == DT_DIR});
    });
    if (!read)
        return;
    // The system hands out names in no fixed order. Sorting makes the answer repeatable and
    // settles which matches a capped glob keeps.
    std::sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) { return a.name < b.name; });

    QList<IgnoreMatcher::Rule> ownRules;
    // As in globCollect, a folder with an empty relative path adds no rules of its own; the chain
    // started from the Search's matcher serves it.
    if (!folder.relDir.isEmpty()) {
        QStringList present;
        // Goes through the fixed list of names, not the order met on disk, so the ignore files are
        // passed on in the same order for each folder.
        for (qsizetype i = 0; i < ignoreNames.size(); ++i) {
            if (ignoreFilePresent[size_t(i)])
                present << ignoreNames.at(i);
        }
        if (holdsRepository)
            present << QStringLiteral(".git");
        // The folder's own ignore files are read through the handle that gave its names, so both
        // come from the same folder even if its path has been swapped meanwhile. A read that lacks
        // resources leaves its cause in folder.resourceError, which is tested right after.
        ownRules = IgnoreMatcher::folderRules(
            folder.relDir, present,
            [&](const QString &name) {
                return IgnoreMatcher::readFileText(fd.get(), QFile::encodeName(name), &folder.resourceError);
            },
            [&] { return IgnoreMatcher::insideRepository(folder.absDir); },
            [&] {
                return IgnoreMatcher::readFileText(IgnoreMatcher::kCurrentFolder,
                                                   nameBytesOf(IgnoreMatcher::globalExcludesFile()),
                                                   &folder.resourceError);
            });
        // Leaves before any subfolder is pushed: nothing may be judged by half the rules, and the
        // taking thread turns the error into a failed glob.
        if (folder.resourceError)
            return;
    }
    // Subfolders pushed below get this longer chain, so rules add up on the way down while
    // siblings share no more than their parent's.
    const IgnoreRuleChain::Ptr rules = IgnoreRuleChain::extend(folder.rules, ownRules);
    const QRegularExpression &regex = threadRegex(search.regex);
    // As ripgrep lists them: a folder is entered under its own rules, the
    // pattern takes each byte that is not UTF-8 as one character, and what
    // matches is named by its path's bytes (\xNN).
    for (const Listed &entry : undecodable) {
        if (walk.queue->stopping())
            return;
        const QString relativePath =
            folder.relDir.isEmpty() ? entry.name : folder.relDir + QLatin1Char('/') + entry.name;
        const QString fromSearchRoot =
            folder.fromSearchRoot.isEmpty() ? entry.name : folder.fromSearchRoot + QLatin1Char('/') + entry.name;
        if (entry.isDir && (WorkspaceSearch::isDefaultSkipDirectoryName(entry.name)
                            || IgnoreRuleChain::ignores(rules.get(), relativePath, true)))
            continue;
        if (!entry.isDir && (!search.includeFiles || IgnoreRuleChain::ignores(rules.get(), relativePath, false)))
            continue;
        const QString shown = escapedNameBytes(nameBytesOf(relativePath));
        // Unlike in globCollect, a folder must match here to be reported, because this walk can
        // enter it and will name what matches inside.
        if ((!entry.isDir || search.includeDirectories)
            && (regex.match(patternFormOfName(fromSearchRoot)).hasMatch()
                || regex.match(patternFormOfName(entry.name)).hasMatch()))
            folder.unlisted.append(entry.isDir ? shown + QLatin1Char('/') : shown);
        // The last value marks the subfolder as undecodable, so everything below it is held by its
        // bytes too and ends up in unlisted, not among the matches. That is why these folders may
        // go ahead of the sorted ones without disturbing the order of the matches.
        if (entry.isDir && search.recursive) {
            GlobFolder::Item item;
            item.child = qsizetype(walk.queue->push(GlobFolder{folder.absDir + QLatin1Char('/') + entry.name,
                                                               relativePath, fromSearchRoot, rules, {}, {}, true}));
            folder.items.push_back(std::move(item));
        }
    }
    folder.items.reserve(folder.items.size() + listed.size());
    for (const Listed &entry : listed) {
        if (walk.queue->stopping())
            return;
        if (entry.isDir && WorkspaceSearch::isDefaultSkipDirectoryName(entry.name))
            continue;
        const QString relativePath = folder.relDir.isEmpty() ? entry.name : folder.relDir + QLatin1Char('/') + entry.name;
        if (entry.isDir ? IgnoreRuleChain::ignores(rules.get(), relativePath, true)
                        : (!search.includeFiles || IgnoreRuleChain::ignores(rules.get(), relativePath, false)))
            continue;
        const QString absolutePath = folder.absDir + QLatin1Char('/') + entry.name;
        QString fromSearchRoot =
            folder.fromSearchRoot.isEmpty() ? entry.name : folder.fromSearchRoot + QLatin1Char('/') + entry.name;
        // A name with a backslash takes relativeTo's general form in globCollect. Doing the same
        // here keeps both walks matching the same text.
        if (fromSearchRoot.contains(QLatin1Char('\\')))
            fromSearchRoot = relativeTo(walk.searchRoot, absolutePath);
        GlobFolder::Item item;
        if ((!entry.isDir || search.includeDirectories)
            && (regex.match(fromSearchRoot).hasMatch() || regex.match(entry.name).hasMatch()))
            item.match = matchObject(relativePath, entry.name, entry.isDir);
        if (entry.isDir && search.recursive) {
            // push answers with the index of the new task, and storing it in the item is what ties
            // the subfolder to its place in this folder's order, whenever a thread gets to read
            // it.
            item.child = qsizetype(walk.queue->push(GlobFolder{
                absolutePath, PathGuard::relativeUnderRoots(absolutePath, search.workspaceRoot, search.workspaceRoots),
                fromSearchRoot, rules, {}, {}}));
        }
        // An unmatched file leaves no item, so the taking thread steps over nothing but matches
        // and folders to enter.
        if (!item.match.isEmpty() || item.child >= 0)
            folder.items.push_back(std::move(item));
    }
}

// The walk of globCollect, with folders read on several threads and their
// matches taken in the same depth-first order. Only for a search root that is
// its own canonical path inside the roots, where no entry needs a link check.
void globCollectParallel(const QString &searchRoot, GlobCollectState &state, const ToolExecutionContext &ctx,
                         ToolResult &result)
{
    const Search &search = *state.search;
    GlobWalk walk;
    walk.search = &search;
    walk.searchRoot = searchRoot;
    // Declared ahead of the queue, as walk is: locals are destroyed in reverse order, so the
    // descriptor stays open until the queue whose tasks use it is gone.
    const BeneathFs::Fd rootFd = BeneathFs::openBase(searchRoot);
    if (!rootFd.isValid()) {
        // Out of descriptors, nothing listed would read as nothing matching.
        if (IgnoreMatcher::isResourceError(errno))
            result = folderUnreadable(errno);
        return;
    }
    walk.rootFd = rootFd.get();
    // Folders are read at most this far ahead of the matches being taken: a
    // capped glob does not read the whole tree. Wider than the tree walk's,
    // since the matches are taken depth first, not in the order queued.
    constexpr unsigned kThreads = 4;
    constexpr size_t kFoldersAhead = 512;
    OrderedTaskQueue<GlobFolder> queue([&walk](GlobFolder &folder) { runGlobFolder(walk, folder); }, kThreads,
                                       kFoldersAhead);
    walk.queue = &queue;
    // The first push becomes task 0, where the stack below starts. Its empty fromSearchRoot makes
    // the root's entries match by their names alone.
    queue.push(GlobFolder{searchRoot, PathGuard::relativeUnderRoots(searchRoot, search.workspaceRoot, search.workspaceRoots),
                          QString(), IgnoreRuleChain::extend(nullptr, search.matcher.rules()), {}, {}});
    struct Position {
        size_t folder;
        size_t item;
    };
    // Stands in for the recursion of globCollect. If task 0 holds the folder "a" with child 1 and
    // then "b.cpp", {0, 0} takes "a" and pushes {1, 0}; when task 1 is used up it is popped, and
    // {0, 1} goes on with "b.cpp".
    std::vector<Position> stack{{0, 0}};
    while (!stack.empty()) {
        // Growing the stack may invalidate this reference. So at.item is advanced before a child
        // is pushed, and the push is the last step of the round.
        Position &at = stack.back();
        // An item index of 0 means the folder has just been reached, so the abort check runs once
        // per folder and not for each item.
        if (at.item == 0 && toolShouldAbort(ctx, &result))
            return;
        GlobFolder &folder = queue.wait(at.folder);
        if (folder.resourceError) {
            result = rulesUnreadable(folder.resourceError);
            return;
        }
        // Taken on arrival alone, since the loop comes back to this folder after each of its
        // subfolders and would add the names again.
        if (at.item == 0)
            state.unlisted += folder.unlisted;
        if (at.item >= folder.items.size()) {
            // Frees the items and the share in the rules as soon as the folder is used up. No
            // later step asks for it, as its index stands in a single parent item.
            folder = GlobFolder();
            stack.pop_back();
            continue;
        }
        GlobFolder::Item &item = folder.items[at.item++];
        if (!item.match.isEmpty()) {
            if (state.matches.size() >= search.cap) {
                state.truncated = true;
                return;
            }
            state.matches.append(std::move(item.match));
        }
        if (item.child >= 0)
            stack.push_back({size_t(item.child), 0});
    }
}
#endif

QString cleanedPosix(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// The slash keeps neighbours apart: "/w" holds "/w" and "/w/a" but not "/work/a". A root that ends
// in a slash is compared as it is, because "/" with another slash added would hold nothing. Case
// is ignored on every platform.
bool underRoot(const QString &path, const QString &root)
{
    if (root.endsWith(QLatin1Char('/')))
        return path.startsWith(root, Qt::CaseInsensitive);
    return path.compare(root, Qt::CaseInsensitive) == 0
        || path.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive);
}

// A walk of a shared output folder (or of one that holds it) lists the
// caller's own logs and spills alone.
void dropOthersOutput(ToolResult &result, const Search &search)
{
    const RuntimeOutput::CallerView caller;
    if (!result.ok || !caller.bound())
        return;
    QJsonArray matches = result.data.value(QStringLiteral("matches")).toArray();
    const qsizetype before = matches.size();
    // From the back, so that removing an entry does not shift those still to be looked at.
    for (qsizetype i = matches.size() - 1; i >= 0; --i) {
        const QString path = QDir::fromNativeSeparators(matches.at(i).toObject().value(QStringLiteral("path")).toString());
        const QString absolute = QDir::isAbsolutePath(path) ? path : QDir(search.workspaceRoot).filePath(path);
        if (caller.hides(absolute))
            matches.removeAt(i);
    }
    if (matches.size() == before)
        return;
    result.data.insert(QStringLiteral("matches"), matches);
    // The count has to follow the shortened array. The truncated flag stays as it was, since it
    // speaks of the cap and not of entries hidden here.
    result.data.insert(QStringLiteral("count"), matches.size());
}

// Adds files that are staged but were not found on disk, and applies the output filter even when
// there is no store of pending writes. The filter goes first, so the places it frees count as room
// for staged files. A failed result passes through unchanged.
void mergeStagedGlobMatches(ToolResult &result, const Search &search, PendingWritesStore *pending)
{
    dropOthersOutput(result, search);
    if (!result.ok || !pending)
        return;
    QJsonArray matches = result.data.value(QStringLiteral("matches")).toArray();
    bool truncated = result.data.value(QStringLiteral("truncated")).toBool(false);
    // Paths already listed. A file that is both on disk and staged appears once, as the disk
    // match, and two writes to one path add one entry.
    QSet<QString> seen;
    for (const QJsonValue &match : std::as_const(matches)) {
        const QString path = QDir::fromNativeSeparators(match.toObject().value(QStringLiteral("path")).toString());
        if (!path.isEmpty())
            seen.insert(path);
    }
    const QList<PendingWrite> writes = pending->all();
    for (const PendingWrite &write : writes) {
        const QString absolutePath = cleanedPosix(write.absolutePath);
        bool inside = false;
        for (const QString &root : search.searchRoots) {
            const QString cleanedRoot = cleanedPosix(root);
            if (underRoot(absolutePath, cleanedRoot)) {
                inside = true;
                break;
            }
        }
        if (!inside)
            continue;
        QString relative = write.relativePath;
        if (relative.isEmpty())
            relative = PathGuard::relativeUnderRoots(write.absolutePath, search.workspaceRoot, search.workspaceRoots);
        relative = FsTools::posixRelative(relative);
        if (relative.isEmpty() || seen.contains(relative))
            continue;
        // For "src/a.cpp" the last slash is at 3 and the name starts at 4. Without a slash,
        // lastIndexOf gives -1 and the whole path is the name.
        const QString name = relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
        const QString fromFirstRoot =
            search.searchRoots.isEmpty() ? relative : relativeTo(search.searchRoots.constFirst(), write.absolutePath);
        if (!search.regex.match(relative).hasMatch() && !search.regex.match(name).hasMatch()
            && !search.regex.match(fromFirstRoot).hasMatch())
            continue;
        if (matches.size() >= search.cap) {
            truncated = true;
            break;
        }
        QJsonObject staged = matchObject(relative, name, false);
        // Lets the reader of the answer tell a file that is still pending from one that was found
        // on disk.
        staged.insert(QStringLiteral("staged"), true);
        matches.append(staged);
        seen.insert(relative);
    }
    result.data.insert(QStringLiteral("matches"), matches);
    result.data.insert(QStringLiteral("count"), matches.size());
    result.data.insert(QStringLiteral("truncated"), truncated);
    result.metadata.truncated = truncated;
}
}

namespace FsGlob {

QString globExpression(const QString &glob)
{
    QString expression = QStringLiteral("^");
    for (qsizetype i = 0; i < glob.size();) {
        if (glob.mid(i, 3) == QLatin1String("**/")) {
            expression += QLatin1String("(?:.*/)?");
            i += 3;
        } else if (glob.mid(i, 2) == QLatin1String("**")) {
            expression += QLatin1String(".*");
            i += 2;
        } else if (glob.at(i) == QLatin1Char('*')) {
            expression += QLatin1String("[^/]*");
            ++i;
        } else if (glob.at(i) == QLatin1Char('?')) {
            expression += QLatin1String("[^/]");
            ++i;
        } else {
            // Per code point: an escaped half of a surrogate pair makes the
            // whole expression invalid, and it would match nothing.
            const qsizetype units =
                glob.at(i).isHighSurrogate() && i + 1 < glob.size() && glob.at(i + 1).isLowSurrogate() ? 2 : 1;
            expression += QRegularExpression::escape(glob.mid(i, units));
            i += units;
        }
    }
    expression += QLatin1Char('$');
    return expression;
}

QRegularExpression globRegex(const QString &pattern)
{
    // The same reading as every text search's include glob.
    QRegularExpression expression = WorkspaceSearch::globRegex(pattern);
    // Added to the options that are already set, since replacing them would drop whatever
    // WorkspaceSearch chose.
    expression.setPatternOptions(expression.patternOptions() | QRegularExpression::CaseInsensitiveOption);
    return expression;
}

QString ripgrepGlob(const QString &pattern)
{
    // Each listed file is judged by the pattern again, so a wider glob does.
    return ripgrepWiderGlob(pattern).value_or(QString());
}

// Worker threads call this at the same time. The language builds the static objects once, and the
// insert detaches the copy, so the shared templates stay unchanged.
QJsonObject matchObject(const QString &path, const QString &name, bool directory)
{
    // A copy of one built object takes its keys as they are, at half the
    // cost of building each match anew.
    static const QJsonObject file{{QStringLiteral("name"), QString()},
                                  {QStringLiteral("path"), QString()},
                                  {QStringLiteral("type"), QStringLiteral("file")}};
    static const QJsonObject folder{{QStringLiteral("name"), QString()},
                                    {QStringLiteral("path"), QString()},
                                    {QStringLiteral("type"), QStringLiteral("dir")}};
    QJsonObject match = directory ? folder : file;
    match.insert(QLatin1StringView("path"), path);
    match.insert(QLatin1StringView("name"), name);
    return match;
}

bool entryPassesLinkRules(const QFileInfo &entry, const QStringList &workspaceRoots)
{
    const QString absolutePath = QDir::cleanPath(entry.absoluteFilePath());
    // Empty when the target does not exist, for instance for a dangling link; the entry is then
    // judged by the path it was found under.
    const QString canonical = entry.canonicalFilePath();
    const QString location = canonical.isEmpty() ? absolutePath : QDir::cleanPath(canonical);
    const QString owner = PathGuard::owningRoot(location, workspaceRoots);
    if (owner.isEmpty())
        return false;
    if (PathGuard::isLink(entry) && PathGuard::linkEscapesWorkspace(entry, owner))
        return false;
    // A path that is its own canonical form crosses no link at all.
    if (location == absolutePath)
        return true;
    // Reached when the real place lies in a root but the path leads there through a link, as
    // "/w/link/a" does for "/w/src/a". The links on the way must then stay inside the owning root
    // too.
    return !PathGuard::crossesEscapingLink(absolutePath, owner, true);
}

// A failure in place of a partial list, so that missing rules are not mistaken for a complete
// answer. Its error code is what makes the walks and execute stop.
ToolResult rulesUnreadable(int error)
{
    return ToolResult::fail(500, QStringLiteral("search_failed"),
                            tr("Could not read the ignore files: %1")
                                .arg(IgnoreMatcher::resourceErrorText(error)));
}

ToolResult folderUnreadable(int error)
{
    return ToolResult::fail(500, QStringLiteral("search_failed"),
                            tr("Could not read a folder: %1").arg(IgnoreMatcher::resourceErrorText(error)));
}

void beforeFolderRead(const QString &belowRoot)
{
    if (s_beforeFolderRead)
        s_beforeFolderRead(belowRoot);
}

// Passing an empty function takes the hook away again, as beforeFolderRead tests it before
// calling.
void setBeforeFolderReadForTests(std::function<void(const QString &belowRoot)> hook)
{
    s_beforeFolderRead = std::move(hook);
}

} // namespace FsGlob

ToolDefinition FsGlobTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.glob"),
        QStringLiteral("Find workspace files matching a glob pattern such as **/*.cpp"),
        QStringLiteral("workspace"), QStringLiteral("fs.read"), QStringLiteral("read"), 20000);
    // Holds because both walks ask toolShouldAbort as they go: globCollect before each entry, the
    // parallel one on reaching each folder.
    d.supportsCancellation = true;
    // Only the pattern is required. For the rest execute falls back to every root, 2000 matches,
    // files included and folders left out.
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("pattern"), ToolJsonSchema::stringProp(QStringLiteral("Glob pattern relative to path"))},
         {QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Search root. Default: ."))},
         {QStringLiteral("max_results"),
          ToolJsonSchema::integerProp(QStringLiteral("Maximum matches to return"), 1, kMaxResults, true)},
         {QStringLiteral("include_files"), ToolJsonSchema::booleanProp(QString())},
         {QStringLiteral("include_directories"), ToolJsonSchema::booleanProp(QString())}},
        {QStringLiteral("pattern")}, false);
    d.outputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("matches"), ToolJsonSchema::arrayProp(ToolJsonSchema::objectSchema({}, {}, true), QString())},
         {QStringLiteral("count"), ToolJsonSchema::integerProp(QString())},
         {QStringLiteral("truncated"), ToolJsonSchema::booleanProp(QString())}},
        {QStringLiteral("matches"), QStringLiteral("count"), QStringLiteral("truncated")}, true);
    return d;
}

ToolResult FsGlobTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (FsTools::cannotStart(ctx, m_workspace, &result))
        return result;
    const ToolResult missing = ToolResult::fail(500, QStringLiteral("unavailable"), tr("Workspace missing"));
    if (!m_workspace->isOpen())
        return missing;
    const QString pattern = args.value(QStringLiteral("pattern")).toString();
    // Trimming serves this test alone; the pattern is used with its spaces, as they may be part of
    // a name.
    if (pattern.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), tr("pattern is required"));
    const QJsonValue pathValue = args.value(QStringLiteral("path"));
    // A path that is missing or no string counts as ".", which means every root of the workspace.
    const QString path = pathValue.isString() ? pathValue.toString() : QStringLiteral(".");

    Search search;
    search.workspaceRoot = m_workspace->root();
    search.workspaceRoots = m_workspace->allRoots();
    // The name is exact: only no name, or the root's own names, mean every root.
    if (path.trimmed().isEmpty() || path == QLatin1String(".") || path == QLatin1String("/")) {
        search.searchRoots = search.workspaceRoots;
    } else {
        const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Read);
        if (!resolved.ok)
            return FsTools::failResolved(resolved);
        const QFileInfo info(resolved.absolutePath);
        if (!info.exists() || !info.isDir())
            return ToolResult::fail(404, QStringLiteral("not_a_directory"), tr("Search path is not a directory"));
        // A resolved path is checked once more before it is walked: it must lie in a root, and
        // neither a link on the way nor the folder itself, if it is one, may lead out of that
        // root.
        const QString owner = PathGuard::owningRoot(QDir::cleanPath(resolved.absolutePath), search.workspaceRoots);
        if (owner.isEmpty() || PathGuard::crossesEscapingLink(resolved.absolutePath, owner, true)
            || (PathGuard::isLink(info) && PathGuard::linkEscapesWorkspace(info, owner)))
            return FsTools::failEscaped();
        search.searchRoots = {resolved.absolutePath};
    }
    if (search.searchRoots.isEmpty())
        return missing;

    search.regex = globRegex(pattern);
    if (!search.regex.isValid())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), tr("Invalid glob pattern"));
    // Loaded once for the whole search. The walk of each root starts from these rules, and ripgrep
    // gets them within the Search.
    search.matcher = PrefRuntime::loadWorkspaceIgnore(search.workspaceRoot);
    if (search.matcher.resourceError())
        return FsGlob::rulesUnreadable(search.matcher.resourceError());
    search.cap = boundedInt(args, QStringLiteral("max_results"), kDefaultResults, 1, kMaxResults);
    search.includeFiles = boolArg(args, QStringLiteral("include_files"), true);
    search.includeDirectories = boolArg(args, QStringLiteral("include_directories"), false);
    search.recursive = pattern.contains(QLatin1String("**")) || pattern.contains(QLatin1Char('/'))
        || pattern.contains(QLatin1Char('\\'));

    // ripgrep lists files and not folders, so a search that wants folders skips it. An empty
    // optional means it gave no answer and the walk below takes over; a failure it did report is
    // returned as it is.
    if (search.includeFiles && !search.includeDirectories) {
        if (std::optional<ToolResult> listed = tryGlobWithRipgrep(search, pattern, ctx)) {
            mergeStagedGlobMatches(*listed, search, m_pending);
            return *listed;
        }
    }

    GlobCollectState state;
    state.search = &search;
    for (const QString &root : std::as_const(search.searchRoots)) {
        state.currentSearchRoot = root;
        state.rootCanonical = QFileInfo(root).canonicalFilePath() == QDir::cleanPath(root);
#ifdef Q_OS_LINUX
        // The parallel walk needs no link checks, which is sound for a canonical root alone. "/"
        // is left out because paths are joined and cut there as root, slash and name, which would
        // give "//usr".
        const bool plainRoot = state.rootCanonical && root != QLatin1String("/") && QDir::cleanPath(root) == root
            && !PathGuard::owningRoot(root, search.workspaceRoots).isEmpty();
        if (plainRoot)
            globCollectParallel(root, state, ctx, result);
        else
            globCollect(root, state, search.matcher, ctx, result);
#else
        globCollect(root, state, search.matcher, ctx, result);
#endif
        // A failure in one root discards the matches of the roots before it, so the caller gets no
        // list that silently lacks a part.
        if (!result.errorCode.isEmpty())
            return result;
        // The cap spans the roots, so once a match has been left out the remaining roots are not
        // read at all.
        if (state.truncated)
            break;
    }
    QJsonObject data{{QStringLiteral("matches"), state.matches},
                     {QStringLiteral("count"), state.matches.size()},
                     {QStringLiteral("truncated"), state.truncated}};
    if (!state.unlisted.isEmpty()) {
        // The walks gather these names folder by folder and not in the order of the matches, so
        // they are sorted once at the end. The key is absent when there are none.
        std::sort(state.unlisted.begin(), state.unlisted.end(), &FsGlob::beforeInWalkOrder);
        data.insert(QStringLiteral("unlisted_names"), QJsonArray::fromStringList(state.unlisted));
    }
    ToolResult done = ToolResult::success(data, 200);
    done.metadata.truncated = state.truncated;
    // Goes last because it works on the finished data: staged files fill the room left under the
    // cap, and count and truncated are written again to fit.
    mergeStagedGlobMatches(done, search, m_pending);
    return done;
}

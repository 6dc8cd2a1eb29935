#pragma once

// What the parts of the workspace search share: the walk's entries, the
// scope and context of a text search, and the engines' entry points.

#include "core/index/retrievalengine.h"
#include "core/search/filetextscan.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/runtimeoutput.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class WorkspaceService;

namespace SearchDetail {

// More candidate files than this from the index: the search walks the tree
// instead of reading or naming each of them.
inline constexpr int kMaxCandidates = 5000;

WorkspaceSearchOutcome failure(const QString &code, const QString &message);
// The workspace's ignore rules as its files are now.
IgnoreMatcher searchIgnoreRules(WorkspaceService *service, const QString &root);
void markCancelled(WorkspaceSearchOutcome &outcome);
bool isCancelled(const WorkspaceSearch::CancelCheck &cancel);
// The path an include glob is matched against: a file's path below the
// root that holds it, whichever folder was searched and whichever engine ran.
QString pathBelowRoot(const QString &displayPath);
WorkspaceSearchHit fileHit(const QString &displayPath, const QString &name, int line = 0,
                           const QString &snippet = QString());

// One file met by the walk.
// An entry whose name is not UTF-8 has no absolute path (no path opens it):
// its other names show its bytes (escapedNameBytes), and a folder's end in
// "/", as it is not entered.
struct WalkEntry {
    QString absolutePath;
    QString rootRelative; // below the root being walked, "/" separators
    QString displayPath;
    QString name;
    TextScanFile::Kind kind = TextScanFile::Kind::Unknown;
    // Of a name that is not UTF-8 (no absolutePath): rootRelative in the
    // form decodedNameBytes holds, which patterns are matched against.
    QString heldRelative;
};

// RulesUnread: a folder's ignore files could not be read for want of the
// process's resources (IgnoreMatcher::isResourceError); FolderUnread: the
// folder itself could not be listed for it. The walk ended there.
enum class WalkEnd { Done, Stopped, Cancelled, RulesUnread, FolderUnread };

QString searchWalkKey(const QStringList &roots, const QString &primaryRoot, const QStringList &allRoots,
                      const IgnoreMatcher &matcher, bool everything);
// The walk kept between queries as a walk made now would give it, the
// folders whose entries changed since read again; none when it cannot be
// told what changed (the walk is then made whole).
std::shared_ptr<const RetrievalEngine::SearchWalk>
currentSearchWalk(RetrievalEngine *engine, const QString &key, quint64 epoch, const QStringList &roots,
                  const QString &primaryRoot, const QStringList &allRoots, const IgnoreMatcher &matcher,
                  bool everything, const WorkspaceSearch::CancelCheck &cancel);
// The walk, or while the engine's watches vouch for every change, the walk
// before brought up to date (currentSearchWalk): only the folders changed
// are listed and judged again. No engine: a plain walk. `keptTried`: the
// caller found no current walk just now, so the walk is made whole.
WalkEnd walkRootsKept(RetrievalEngine *engine, const QStringList &roots, const QString &primaryRoot,
                      const QStringList &allRoots, IgnoreMatcher &matcher, bool everything,
                      const WorkspaceSearch::CancelCheck &cancel, const std::function<bool(const WalkEntry &)> &onFile,
                      int *resourceError = nullptr, bool keptTried = false);
// The failed answer of a search whose ignore rules lack a file not read for `error`.
WorkspaceSearchOutcome rulesUnreadable(int error);
// The failed answer of a walk that ended at RulesUnread or FolderUnread.
WorkspaceSearchOutcome walkUnfinished(WalkEnd end, int error);

// The longest run of plain text every path the glob matches holds (outside
// alternatives, wildcards and classes), so that most paths are passed over
// without the expression; empty when the glob has none.
QString globRequiredText(const QString &glob);

// Which files a text search covers, from its path.
struct GrepScope {
    QStringList roots;
    QStringList files;
    bool respectIgnore = false;
    bool includeIgnored = false;
};

struct GrepContext {
    WorkspaceService *service = nullptr;
    WorkspaceGrepQuery query;
    QString primaryRoot;
    QStringList allRoots;
    GrepScope scope;
    const WorkspaceSearch::CancelCheck *cancel = nullptr;
    // Made on the tool call's thread: the engines leave out another
    // conversation's logs and spills before they count or list anything.
    RuntimeOutput::CallerView caller;
    // The rules searchIgnoreRules read for a search of the whole workspace
    // by them, and their walk's key while the index's watches vouched for
    // it: read once for the search, not again by each of its steps.
    std::optional<IgnoreMatcher> searchRules{};
    QString walkKey{};
};

// Keeps ripgrep's hits to what the walk would show: a folder's path is
// judged once, its folders fed to the matcher top-down, before any of its
// files is judged by name.
class HitIgnoreFilter {
public:
    explicit HitIgnoreFilter(IgnoreMatcher matcher)
        : m_matcher(std::move(matcher))
    {
    }

    // Whether the folder's path leaves its files to be judged by name: no
    // hidden or skipped folder in it. `displayFolder` is empty at a root.
    bool folderKept(const QString &absoluteFolder, const QString &displayFolder);

    // A file of a kept folder. A glob ripgrep is given lets hidden files
    // through; the walk lists none.
    bool fileKept(QStringView name, const QString &displayPath) const
    {
        return !name.startsWith(QLatin1Char('.')) && !m_matcher.ignores(displayPath, false);
    }
    // As IgnoreMatcher::resourceError: the hits judged are not to be trusted.
    [[nodiscard]] int resourceError() const { return m_matcher.resourceError(); }

private:
    IgnoreMatcher m_matcher;
    // Each folder met, and whether its path leaves its files to be judged.
    QHash<QString, bool> m_folders;
};

// Whether the search counts every matching file and line, so its answer
// comes from the count (files, counts, lines with totals), or lists lines as
// it reads them, in path order up to the limit. With multiline, ripgrep's
// -c counts matches, not the lines listed: lines are then listed without totals.
[[nodiscard]] inline bool countsEveryFile(const WorkspaceGrepQuery &query)
{
    return query.output != WorkspaceGrepOutput::Lines || (query.totals && !query.multiline);
}

// With the index ready and its watches vouching for it, the files ripgrep
// has to read for a search of the whole workspace, in the order its walk
// would meet them; nothing when ripgrep should walk the workspace itself, or
// when a file or folder was not read for want of the process's resources
// (IgnoreMatcher::isResourceError), which sets `resourceError`: the search fails.
std::optional<QStringList> indexedRipgrepFiles(const GrepContext &ctx, quint64 *watchEpoch, int *resourceError);
// Which of the roots or files a search names one after another holds
// `path`, as ripgrep takes them: the last when no earlier one does. `seen`:
// the times the path was listed before, each by the walk of an earlier root
// holding it (a root inside another is walked in both).
[[nodiscard]] qsizetype searchedPathIndex(const QString &path, const QStringList &searched, int seen = 0);

// searchedPathIndex over the paths of one listing in the order met, each
// path's earlier appearances counted when a searched root lies inside another.
class SearchedPathIndex {
public:
    explicit SearchedPathIndex(QStringList searched);
    [[nodiscard]] qsizetype next(const QString &path);
    // A new listing of the same paths begins.
    void restart() { m_seen.clear(); }

private:
    QStringList m_searched;
    bool m_nested = false;
    QHash<QString, int> m_seen;
};
// A search by ripgrep; nothing when ripgrep is missing or cannot run it.
std::optional<WorkspaceSearchOutcome> tryGrepWithRipgrep(const GrepContext &ctx);
// The built-in scan: reads files itself, narrowed by the codebase index when
// it can answer.
WorkspaceSearchOutcome builtInScan(const GrepContext &ctx);

} // namespace SearchDetail

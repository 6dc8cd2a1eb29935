#include "core/search/workspacesearch_p.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace SearchDetail {
namespace {
// The most bytes of file names handed to one ripgrep run: a command line
// holds about 32 K characters on Windows and 1 MiB in all on macOS.
#if defined(Q_OS_WIN)
constexpr qsizetype kCandidateArgBytes = 24000;
#elif defined(Q_OS_LINUX)
constexpr qsizetype kCandidateArgBytes = qsizetype(512) << 10;
#else
constexpr qsizetype kCandidateArgBytes = qsizetype(256) << 10;
#endif
// Files the index does not hold, each read in part to tell whether it is text.
constexpr int kMostUnheldRead = 500;
// ripgrep's own walk reads the tree on every core, and a file named to it
// costs more than one its walk meets: past this share of the files the
// index holds (and this many files), naming the candidates loses to the walk.
constexpr int kNamedShareDivisor = 8;
constexpr int kFewestNamedGivingWay = 500;

// Text as the search counts it: no NUL byte among the first 8,192 bytes of a
// regular file, or a UTF-16 byte order mark first, as ripgrep's walk reads
// such a file as that text, NULs and all. Nothing for a pipe, a link or a
// file that cannot be read.
// Sets `resourceError` when the file was not opened for want of the
// process's resources: it is not known then whether it holds a hit.
bool startsAsText(const QString &absolutePath, int *resourceError)
{
    BeneathFs::ReadError error = BeneathFs::ReadError::None;
    const std::optional<QByteArray> head = BeneathFs::readRegularFile(
        -1, nameBytesOf(absolutePath), CodebaseIndex::kTextSniffBytes, BeneathFs::NoReadFlags, &error);
    if (!head && error == BeneathFs::ReadError::Failed && IgnoreMatcher::isResourceError(errno))
        *resourceError = errno;
    return head && (CodebaseIndex::isTextContent(*head) || CodebaseIndex::startsAsUtf16(*head));
}

bool listedAsPlainFile(const WalkEntry &entry)
{
    if (entry.kind != TextScanFile::Kind::Unknown)
        return entry.kind == TextScanFile::Kind::Regular;
#ifdef Q_OS_UNIX
    struct stat st;
    return ::lstat(nameBytesOf(entry.absolutePath).constData(), &st) == 0 && S_ISREG(st.st_mode);
#else
    const QFileInfo info(entry.absolutePath);
    return !PathGuard::isLink(info) && info.isFile();
#endif
}

// A kept walk's files the index holds, by shown path, and the others, worked
// out once for a walk and the index's set of files: a query then looks up
// its candidates instead of passing over every file. Holds neither, so that
// a closed workspace's walk is freed with it.
struct WalkByIndex {
    std::weak_ptr<const RetrievalEngine::SearchWalk> walk;
    std::weak_ptr<const QSet<QString>> indexed;
    // A root inside another lists a file under the same name twice.
    QMultiHash<QString, qsizetype> held;
    QList<qsizetype> unheld;
};

std::shared_ptr<const WalkByIndex> walkByIndex(const std::shared_ptr<const RetrievalEngine::SearchWalk> &walk,
                                               const std::shared_ptr<const QSet<QString>> &indexed)
{
    static QMutex lock;
    static std::shared_ptr<const WalkByIndex> last;
    {
        QMutexLocker locker(&lock);
        if (last && last->walk.lock() == walk && last->indexed.lock() == indexed)
            return last;
    }
    auto made = std::make_shared<WalkByIndex>();
    made->held.reserve(indexed->size());
    for (qsizetype i = 0; i < walk->files.size(); ++i) {
        const RetrievalEngine::SearchWalkFile &file = walk->files.at(i);
        if (!file.absolutePath.isEmpty() && indexed->contains(file.displayPath))
            made->held.insert(file.displayPath, i);
        else
            made->unheld.append(i);
    }
    made->walk = walk;
    made->indexed = indexed;
    QMutexLocker locker(&lock);
    last = made;
    return made;
}

// The last search whose files ripgrep had to walk itself for lack of a
// narrowing (a tree past the index's caps holds too many files it does not
// hold): the same search over the same files and index gives up at once,
// instead of walking the tree again first.
struct GaveUp {
    QString key;
    quint64 epoch = 0;
    std::weak_ptr<const QSet<QString>> indexed;
};

QMutex &gaveUpLock()
{
    static QMutex lock;
    return lock;
}

GaveUp &lastGaveUp()
{
    static GaveUp last;
    return last;
}

bool gaveUpBefore(const QString &key, quint64 epoch, const std::shared_ptr<const QSet<QString>> &indexed)
{
    QMutexLocker locker(&gaveUpLock());
    const GaveUp &last = lastGaveUp();
    return last.key == key && last.epoch == epoch && !last.indexed.expired() && last.indexed.lock() == indexed;
}

void noteGaveUp(const QString &key, quint64 epoch, const std::shared_ptr<const QSet<QString>> &indexed)
{
    QMutexLocker locker(&gaveUpLock());
    lastGaveUp() = GaveUp{key, epoch, indexed};
}

// ripgrep reads the files it is named in the order given, and its run in
// path order ends at the limit: named as its walk of the roots, one root
// after another, would meet them, the hits it keeps are the walk's first.
// Each path's key is its UTF-8, which ranks by code point, with every
// separator a NUL, which ranks first: keys compared byte by byte order the
// paths as comparePathsAsWalked does, for far less than it costs on
// thousands of names. The names are UTF-8, or none would be named.
QStringList inWalkOrder(const QStringList &files, const QStringList &roots)
{
    struct Keyed {
        qsizetype root;
        std::string key;
        const QString *file;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(files.size()));
    SearchedPathIndex rootOf(roots);
    for (const QString &file : files) {
        std::string key = file.toStdString();
        for (char &c : key) {
#ifdef Q_OS_WIN
            if (c == '\\')
                c = '\0';
#endif
            if (c == '/')
                c = '\0';
        }
        keyed.push_back(Keyed{rootOf.next(file), std::move(key), &file});
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed &a, const Keyed &b) { return a.root != b.root ? a.root < b.root : a.key < b.key; });
    QStringList ordered;
    ordered.reserve(files.size());
    for (const Keyed &file : keyed)
        ordered.append(*file.file);
    return ordered;
}
}

// With the index ready and its watches vouching for it, the files ripgrep
// has to read for a search of the whole workspace: the walk's files that the
// index holds and cannot rule out, and the text files it does not hold.
// Binary files are left out, as ripgrep leaves out one its walk meets; named
// on its command line it would search them. Nothing when the index cannot
// narrow, a name is not UTF-8 (only ripgrep's own walk lists it apart), too
// many files are unknown to the index, or the names would not fit a command
// line: ripgrep then walks the workspace itself. In the order its walk of
// the roots would meet them.
std::optional<QStringList> indexedRipgrepFiles(const GrepContext &ctx, quint64 *watchEpoch, int *resourceError)
{
    const WorkspaceGrepQuery &query = ctx.query;
    const GrepScope &scope = ctx.scope;
    if (!scope.respectIgnore || scope.includeIgnored || !scope.files.isEmpty() || scope.roots.isEmpty()
        || query.multiline || !query.type.isEmpty())
        return std::nullopt;
    RetrievalEngine *engine = ctx.service->retrievalEngine();
    const std::optional<quint64> epoch = engine && engine->ngramReady() ? engine->trustedWatchEpoch() : std::nullopt;
    if (!epoch)
        return std::nullopt;
    *watchEpoch = *epoch;
    IgnoreMatcher matcher = ctx.searchRules ? *ctx.searchRules : searchIgnoreRules(ctx.service, ctx.primaryRoot);
    const QString walkKey = !ctx.walkKey.isEmpty()
        ? ctx.walkKey
        : searchWalkKey(scope.roots, ctx.primaryRoot, ctx.allRoots, matcher, false);
    // What decides whether a walk narrows: the walk's files, the index's files, the include glob.
    const QString givingUpKey = walkKey + QLatin1Char('\n') + query.include_glob.trimmed();
    // Whatever is searched for: the index's lists are not read either.
    if (gaveUpBefore(givingUpKey, *epoch, engine->sharedIndexedPaths()))
        return std::nullopt;
    // Lines without totals are read from the named files a growing part at
    // a time, up to the first hits in path order: however many files are
    // named, a common word's few first ones are read.
    const bool readInParts = !countsEveryFile(query);
    const int mostNamed = readInParts
        ? kMaxCandidates
        : std::min(kMaxCandidates, std::max(kFewestNamedGivingWay, engine->indexedFileCount() / kNamedShareDivisor));
    std::optional<RetrievalEngine::GrepNarrowing> narrowing =
        engine->grepNarrowing(query.query, query.regex, mostNamed);
    if (!narrowing || narrowing->readable.size() > kMaxCandidates)
        return std::nullopt;
    std::optional<QRegularExpression> include;
    if (const QString glob = query.include_glob.trimmed(); !glob.isEmpty())
        include = WorkspaceSearch::globRegex(glob);
    QStringList files;
    qsizetype bytes = 0;
    int unheld = 0;
    // Of those, files the index holds but may hold stale (unsaved pages,
    // writes not yet applied): they pass, so they never rule a walk out.
    int unsureRead = 0;
    bool narrowed = true;
    // The walk itself rules a narrowing out, whatever is searched for.
    bool walkRulesOut = false;
    // False when ripgrep must walk the workspace itself.
    const auto consider = [&](const WalkEntry &entry, bool held) {
        if (include && !include->match(pathBelowRoot(entry.displayPath)).hasMatch()
            && !include->match(entry.name).hasMatch())
            return true;
        if (entry.absolutePath.isEmpty()) {
            narrowed = false;
            walkRulesOut = true;
            return false;
        }
        if (held && !narrowing->readable.contains(entry.displayPath))
            return true;
        if (!listedAsPlainFile(entry))
            return true;
        if (!held || narrowing->unsure.contains(entry.displayPath)) {
            unsureRead += held ? 1 : 0;
            if (++unheld > kMostUnheldRead) {
                narrowed = false;
                walkRulesOut = unsureRead == 0;
                return false;
            }
            if (!startsAsText(entry.absolutePath, resourceError))
                return *resourceError == 0;
        }
        bytes += entry.absolutePath.size() + 1;
        if (bytes > kCandidateArgBytes) {
            narrowed = false;
            return false;
        }
        files.append(entry.absolutePath);
        return true;
    };
    const std::shared_ptr<const RetrievalEngine::SearchWalk> kept =
        currentSearchWalk(engine, walkKey, *epoch, scope.roots, ctx.primaryRoot, ctx.allRoots, matcher, false, *ctx.cancel);
    if (kept) {
        // More plain files listed than the index holds, by more than may be
        // read unheld: no query narrows this walk. Told by a count, before
        // every file is looked up in the index again after each change.
        if (!include) {
            qsizetype plain = 0;
            for (const RetrievalEngine::SearchWalkFile &file : kept->files)
                plain += file.regular && !file.absolutePath.isEmpty() ? 1 : 0;
            // A root inside another lists a file once for each.
            if (plain - qsizetype(narrowing->indexed->size()) * scope.roots.size() > kMostUnheldRead) {
                noteGaveUp(givingUpKey, *epoch, narrowing->indexed);
                return std::nullopt;
            }
        }
        const auto entryAt = [&](qsizetype i) {
            const RetrievalEngine::SearchWalkFile &file = kept->files.at(i);
            return WalkEntry{file.absolutePath, file.rootRelative, file.displayPath, file.name,
                             file.regular ? TextScanFile::Kind::Regular : TextScanFile::Kind::Unknown,
                             file.heldRelative};
        };
        // Given up for what the walk holds: the same search gives up at
        // once until the tree changes, as after a live walk.
        const auto gaveUp = [&]() -> std::optional<QStringList> {
            if (walkRulesOut)
                noteGaveUp(givingUpKey, *epoch, narrowing->indexed);
            return std::nullopt;
        };
        const std::shared_ptr<const WalkByIndex> byIndex = walkByIndex(kept, narrowing->indexed);
        for (const QString &path : std::as_const(narrowing->readable)) {
            for (auto at = byIndex->held.constFind(path); at != byIndex->held.cend() && at.key() == path; ++at) {
                if (!consider(entryAt(*at), true))
                    return *resourceError ? std::nullopt : gaveUp();
            }
        }
        for (const qsizetype i : byIndex->unheld) {
            if (isCancelled(*ctx.cancel))
                return std::nullopt;
            if (!consider(entryAt(i), false))
                return *resourceError ? std::nullopt : gaveUp();
        }
        // Met in the index's order, not the walk's.
        return inWalkOrder(files, scope.roots);
    }
    const WalkEnd end = walkRootsKept(engine, scope.roots, ctx.primaryRoot, ctx.allRoots, matcher, false, *ctx.cancel,
                                      [&](const WalkEntry &entry) {
                                          return consider(entry, narrowing->indexed->contains(entry.displayPath));
                                      },
                                      resourceError, true);
    if (*resourceError)
        return std::nullopt;
    if (walkRulesOut && end != WalkEnd::Cancelled)
        noteGaveUp(givingUpKey, *epoch, narrowing->indexed);
    if (end != WalkEnd::Done || !narrowed)
        return std::nullopt;
    return inWalkOrder(files, scope.roots);
}

} // namespace SearchDetail

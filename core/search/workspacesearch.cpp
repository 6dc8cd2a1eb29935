#include "core/search/workspacesearch.h"

#include "core/index/codebaseindex.h"
#include "core/index/ngramindex.h"
#include "core/index/retrievalengine.h"
#include "core/localapiclient/localapiclient.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/ignorematcher.h"
#include "core/search/filetextscan.h"
#include "core/search/ripgrepprocess.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QQueue>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QStringMatcher>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
constexpr int kFindTimeoutMs = 20000;
constexpr int kGrepTimeoutMs = 30000;
constexpr int kMaxCandidates = 5000;
constexpr int kSuffixFilesPerRoot = 40000;
constexpr int kSuffixMatchesPerRoot = 33;

WorkspaceSearchOutcome failure(const QString &code, const QString &message)
{
    WorkspaceSearchOutcome outcome;
    outcome.error_code = code;
    outcome.error_message = message;
    return outcome;
}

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
    return cancel && cancel();
}

bool isDefaultSearchPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    return trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("/")
        || trimmed == QLatin1String("./");
}

bool looksLikeSearchGlob(const QString &path)
{
    return path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?'));
}

bool skipWalkRel(const QString &rel)
{
    const QStringList &names = WorkspaceSearch::defaultSkipDirectoryNames();
    const QStringList parts = posixRel(rel).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(), [&](const QString &part) { return names.contains(part); });
}

QString snippetOf(QString line)
{
    if (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

PathResolveResult resolveSearchRoot(WorkspaceService *service, const QString &path)
{
    if (!service) {
        PathResolveResult result;
        result.code = QStringLiteral("unavailable");
        result.message = QStringLiteral("Workspace missing");
        return result;
    }
    return service->resolvePath(path, PathAccess::Read);
}

bool rootEscapesOwning(const PathResolveResult &result, const QStringList &roots)
{
    const QString path = QDir::cleanPath(result.absolutePath);
    const QString owner = PathGuard::owningRoot(path, roots);
    if (owner.isEmpty() || PathGuard::crossesEscapingLink(path, owner, true))
        return true;
    const QFileInfo info(path);
    return PathGuard::isLink(info) && PathGuard::linkEscapesWorkspace(info, owner);
}

IgnoreMatcher searchIgnoreRules(WorkspaceService *service, const QString &root)
{
    RetrievalEngine *engine = service ? service->retrievalEngine() : nullptr;
    if (engine && engine->ngramReady())
        return engine->ignoreMatcher();
    return PrefRuntime::loadWorkspaceIgnore(root);
}

// The path an include glob is matched against: a file's path below the
// root that holds it, whichever folder was searched and whichever engine ran.
QString pathBelowRoot(const QString &displayPath)
{
    if (displayPath.startsWith(QLatin1String("./")))
        return displayPath.mid(2);
    if (displayPath.startsWith(QLatin1String("@extra/"))) {
        const qsizetype cut = displayPath.indexOf(QLatin1Char('/'), 7);
        return cut < 0 ? QString() : displayPath.mid(cut + 1);
    }
    return displayPath;
}

WorkspaceSearchHit fileHit(const QString &displayPath, const QString &name, int line = 0,
                           const QString &snippet = QString())
{
    return WorkspaceSearchHit{displayPath, name, QStringLiteral("file"), line, snippet};
}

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
};

enum class WalkEnd { Done, Stopped, Cancelled };

// An entry of a folder as the walk lists it: hidden entries left out, sorted
// by name as QDir sorts.
struct ListedEntry {
    QString name;
    TextScanFile::Kind kind = TextScanFile::Kind::Unknown;
    bool folder = false;
};

struct FolderListing {
    QList<ListedEntry> entries;
    // The ignore files among the entries; unknown when not listed here.
    std::optional<QStringList> ignoreFiles;
    // Where the opened folder really is; empty when unknown.
    QString realPath;
    // Entries whose names are not UTF-8, by their bytes (escapedNameBytes).
    QList<ListedEntry> undecodable;
};

// A folder queued by the walk.
struct WalkFolder {
    QString absolute;
    // Empty when the walk could not resolve it: its entries are then judged
    // one by one.
    QString canonical;
    QString rootRelative;
    // The root that the folders down to this one were found to reach with
    // no link leading out of it.
    QString linkFreeUnder;
    // The rules that hold in it before its own ignore files are read.
    IgnoreMatcher rules;
};

// A file of a judged folder. Its paths are the folder's and its name, unless
// given: the walk's thread joins them, since a string is freed faster by the
// thread that made it.
struct JudgedFile {
    QString name;
    TextScanFile::Kind kind = TextScanFile::Kind::Unknown;
    QString displayPath;
};

// A folder as the walk takes it: the files it yields, in the walk's order,
// and the folders it queues.
struct JudgedFolder {
    // Entries whose names are not UTF-8, whole; they come first.
    QList<WalkEntry> undecodable;
    QList<JudgedFile> files;
    // The folder's paths, each followed by a "/" (none when empty).
    QString absolutePrefix;
    QString displayPrefix;
    QString rootRelativePrefix;
    QList<WalkFolder> folders;

    [[nodiscard]] WalkEntry entry(const JudgedFile &file) const
    {
        return WalkEntry{absolutePrefix + file.name, rootRelativePrefix + file.name,
                         file.displayPath.isEmpty() ? displayPrefix + file.name : file.displayPath, file.name,
                         file.kind};
    }
};

// What every folder of one walk is judged by; threads share it.
struct WalkContext {
    QString primaryRoot;
    QStringList allRoots;
    // An entry that is itself a root may belong to it rather than to its folder's root.
    QSet<QString> rootPaths;
    // The folders those lie in: the entries of any other folder are no root.
    QSet<QString> rootParents;
    bool everything = false;
    // Set once the walk has ended: folders still being judged are left.
    std::atomic_bool abandoned = false;
};

// The folder a walk starts from, held open, where the kernel can open the
// folders below it through no link at all.
struct WalkBase {
    BeneathFs::Fd fd;
    // Its real path and a "/".
    QString prefix;
};

std::shared_ptr<const WalkBase> openWalkBase(const QString &canonical)
{
#ifdef Q_OS_LINUX
    auto base = std::make_shared<WalkBase>();
    base->fd = BeneathFs::openBase(canonical);
    if (canonical.isEmpty() || !base->fd.isValid() || BeneathFs::openPath(base->fd.get()) != canonical)
        return nullptr;
    base->prefix = canonical == QLatin1String("/") ? canonical : canonical + QLatin1Char('/');
    return base;
#else
    Q_UNUSED(canonical);
    return nullptr;
#endif
}

// `root`: the searched folder itself, which may be named through a link.
// `hidden`: entries whose names begin with a dot are listed too.
// `canonical`: where the walk expects the folder, when known.
FolderListing listFolder(const QString &dir, bool root, bool hidden, const WalkBase *base,
                         const QString &canonical)
{
    FolderListing listing;
    QList<ListedEntry> &entries = listing.entries;
#ifdef Q_OS_LINUX
    int fd = -1;
    if (base && !root && canonical.startsWith(base->prefix) && canonical.size() > base->prefix.size()) {
        // Reached through no link: it is where the walk found it, with no
        // look at where the handle leads.
        BeneathFs::Fd opened =
            BeneathFs::openLinkFreeFolder(base->fd.get(), nameBytesOf(canonical.mid(base->prefix.size())));
        if (opened.isValid()) {
            fd = opened.release();
            listing.realPath = canonical;
        } else if (errno != ENOSYS) {
            // Swapped for a link, or a folder above it was, since it was queued.
            return listing;
        }
    }
    if (fd < 0) {
        // Below the root a folder swapped for a link after it was queued is not entered.
        fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return listing;
        // A folder above swapped for a link after this one was queued leads
        // the open elsewhere; the caller compares this with where it expects
        // the folder.
        listing.realPath = BeneathFs::openPath(fd);
    }
    listing.ignoreFiles.emplace();
    static const QStringList ignoreNames = IgnoreMatcher::ignoreFileNames();
    // The kind comes from the folder's records: no stat per entry.
    (void)LocalFileBackend::readFolder(fd, [&](const char *raw, unsigned char type, const struct stat *) {
        if (raw[0] == '.') {
            const QString name = QFile::decodeName(raw);
            if (ignoreNames.contains(name))
                listing.ignoreFiles->append(name);
            if (!hidden || name == QLatin1String(".") || name == QLatin1String(".."))
                return;
        }
        const TextScanFile::Kind kind = type == DT_LNK ? TextScanFile::Kind::Link
            : type == DT_REG                          ? TextScanFile::Kind::Regular
                                                      : TextScanFile::Kind::Other;
        if (!nameBytesAreUtf8(raw)) {
            listing.undecodable.append(ListedEntry{escapedNameBytes(raw), kind, type == DT_DIR});
            return;
        }
        entries.append(ListedEntry{QFile::decodeName(raw), kind, type == DT_DIR});
    });
    ::close(fd);
#else
    Q_UNUSED(root);
    Q_UNUSED(base);
    Q_UNUSED(canonical);
    const QFileInfoList infos = QDir(dir).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::System | (hidden ? QDir::Hidden : QDir::Filters()),
        QDir::Name);
    for (const QFileInfo &info : infos) {
        const bool link = PathGuard::isLink(info);
        entries.append(ListedEntry{info.fileName(),
                                   link ? TextScanFile::Kind::Link : TextScanFile::Kind::Unknown,
                                   !link && info.isDir()});
    }
#endif
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry &a, const ListedEntry &b) { return a.name < b.name; });
    return listing;
}

// Folders judged ahead of the walk: a listing is mostly waits on the file
// system, and the judging of its entries needs nothing of the folders beside
// it, so other threads take both while the walk hands on the folder before.
constexpr qsizetype kJudgeAhead = 32;

QThreadPool *listingPool()
{
    // Its own pool: walks run on the global one and wait here. The walk's
    // own thread mostly waits, so one per core; more than four only contend
    // for the folders' records and the allocator.
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, 4));
        return made;
    }();
    return pool;
}

QString childPath(const QString &dir, const QString &name)
{
    return dir == QLatin1String("/") ? dir + name : dir + QLatin1Char('/') + name;
}

// One folder of the walk: its ignore files read, its entries judged.
// An entry that is no link resolves to its folder's canonical path and its
// name, so only links are resolved and checked one by one; the links above
// a folder's entries are checked once for the folder.
JudgedFolder judgeFolder(const WalkContext &ctx, const WalkBase *base, WalkFolder dir, bool root)
{
    JudgedFolder judged;
    if (ctx.abandoned)
        return judged;
    const bool everything = ctx.everything;
    const QString dirDisplay = PathGuard::relativeUnderRoots(dir.absolute, ctx.primaryRoot, ctx.allRoots);
    const FolderListing listing = listFolder(dir.absolute, root, everything, base, dir.canonical);
    // Its entries would be taken for this folder's, unchecked.
    if (!dir.canonical.isEmpty() && !listing.realPath.isEmpty() && listing.realPath != dir.canonical)
        return judged;
    IgnoreMatcher &matcher = dir.rules;
    if (!dirDisplay.isEmpty() && !everything) {
        if (listing.ignoreFiles)
            matcher.ingestDirectory(dir.absolute, dirDisplay, *listing.ignoreFiles);
        else
            matcher.ingestDirectory(dir.absolute, dirDisplay);
    }
    for (const ListedEntry &listed : listing.undecodable) {
        const QString display = dirDisplay.isEmpty() ? listed.name : dirDisplay + QLatin1Char('/') + listed.name;
        if (!everything && (listed.folder ? matcher.ignoresDirectory(display) : matcher.ignores(display, false)))
            continue;
        const QString rootRelative =
            dir.rootRelative.isEmpty() ? listed.name : dir.rootRelative + QLatin1Char('/') + listed.name;
        const QString slash = listed.folder ? QStringLiteral("/") : QString();
        judged.undecodable.append(
            WalkEntry{QString(), rootRelative + slash, display + slash, listed.name + slash, TextScanFile::Kind::Other});
    }
    judged.absolutePrefix = childPath(dir.absolute, QString());
    judged.displayPrefix = dirDisplay.isEmpty() ? QString() : dirDisplay + QLatin1Char('/');
    judged.rootRelativePrefix = dir.rootRelative.isEmpty() ? QString() : dir.rootRelative + QLatin1Char('/');
    const QString dirOwner = dir.canonical.isEmpty() ? QString() : PathGuard::owningRoot(dir.canonical, ctx.allRoots);
    // Whether an entry shows as the folder's path and its name, as
    // relativeUnderRoots gives for a name that is no root, no "@extra" and
    // holds no backslash. Asked of one name where the folder's own path is
    // empty: the primary root, or a folder outside every root.
    const bool namesShowBelow = !dirDisplay.isEmpty()
        || PathGuard::relativeUnderRoots(childPath(dir.absolute, QStringLiteral("x")), ctx.primaryRoot, ctx.allRoots)
            == QLatin1String("x");
    // The owner for which the folders above this one's entries were
    // checked, and whether a link among them leads out.
    std::optional<std::pair<QString, bool>> crossing;
    if (!dir.linkFreeUnder.isEmpty())
        crossing.emplace(dir.linkFreeUnder, false);
    const bool rootsAmongEntries = ctx.rootParents.contains(dir.absolute) || ctx.rootParents.contains(dir.canonical);
    // The display path a file is judged by, made in one buffer.
    QString judgedPath;
    for (const ListedEntry &listed : listing.entries) {
        if (ctx.abandoned)
            return {};
        const QString &name = listed.name;
        const bool plain = listed.kind != TextScanFile::Kind::Link && !dir.canonical.isEmpty();
        if (plain && !listed.folder && !rootsAmongEntries && namesShowBelow && !name.contains(QLatin1Char('\\'))
            && name != QLatin1String("@extra")) {
            // A plain file among no roots, as below but with no path made
            // unless the links above it are yet to be checked.
            if (dirOwner.isEmpty())
                continue;
            if (!crossing || crossing->first != dirOwner)
                crossing.emplace(dirOwner, PathGuard::crossesEscapingLink(childPath(dir.absolute, name), dirOwner, false));
            if (crossing->second)
                continue;
            judgedPath.truncate(0);
            judgedPath.append(judged.displayPrefix).append(name);
            if (everything || !matcher.ignores(judgedPath, false))
                judged.files.append(JudgedFile{name, listed.kind, {}});
            continue;
        }
        // Clean already: the folder's path is, and a name holds no "/" and is no "." or "..".
        const QString absolute = childPath(dir.absolute, name);
        std::optional<QFileInfo> info;
        QString canonical;
        // Pointed at, not copied: a copy of a root's path would count its
        // users up and down on every thread at once.
        QString ownOwner;
        const QString *owner = &dirOwner;
        if (plain) {
            canonical = childPath(dir.canonical, listed.name);
            if (ctx.rootPaths.contains(canonical)) {
                ownOwner = PathGuard::owningRoot(canonical, ctx.allRoots);
                owner = &ownOwner;
            }
        } else {
            info.emplace(absolute);
            canonical = info->canonicalFilePath();
            ownOwner = PathGuard::owningRoot(QDir::cleanPath(canonical.isEmpty() ? absolute : canonical), ctx.allRoots);
            owner = &ownOwner;
        }
        if (owner->isEmpty())
            continue;
        const bool link = info ? PathGuard::isLink(*info) : false;
        if (link && PathGuard::linkEscapesWorkspace(*info, *owner))
            continue;
        if (plain && *owner != absolute) {
            // The entry is no link: only the folders above it can lead out.
            if (!crossing || crossing->first != *owner)
                crossing.emplace(*owner, PathGuard::crossesEscapingLink(absolute, *owner, false));
            if (crossing->second)
                continue;
        } else if (PathGuard::crossesEscapingLink(absolute, *owner, true)) {
            continue;
        }
        const bool ownDisplay = !namesShowBelow || ctx.rootPaths.contains(absolute) || name == QLatin1String("@extra")
            || name.contains(QLatin1Char('\\'));
        const QString display = ownDisplay ? PathGuard::relativeUnderRoots(absolute, ctx.primaryRoot, ctx.allRoots)
                                           : judged.displayPrefix + name;
        const bool isDir = info ? info->isDir() : listed.folder;
        if (isDir && !link) {
            const QString rootRelative = judged.rootRelativePrefix + name;
            if (everything
                || (!matcher.ignoresDirectory(display) && !WorkspaceSearch::isDefaultSkipDirectoryName(name))) {
                // A folder that is no link adds no link to those above its entries.
                judged.folders.append(WalkFolder{absolute, plain ? canonical : QString(), rootRelative,
                                                 plain && crossing && crossing->first == *owner ? *owner : QString(),
                                                 matcher});
            }
            continue;
        }
        if (isDir)
            continue;
        if (!everything && matcher.ignores(display, false))
            continue;
        const TextScanFile::Kind kind = link ? TextScanFile::Kind::Link
            : plain                          ? listed.kind
                                             : TextScanFile::Kind::Unknown;
        judged.files.append(JudgedFile{name, kind, ownDisplay ? display : QString()});
    }
    return judged;
}

// Breadth-first over each root: ignore files read per folder as it is
// entered, hidden entries, skip-list folders, ignored folders and links that
// leave their root left out, folder links not descended. `onFile` answers
// false to stop. The folders near the front of the queue are judged on other
// threads; the files are handed on in the walk's order on this one.
//
// `everything`: what ripgrep's "--no-ignore --hidden" searches: no ignore
// rule, skip-list folder or hidden entry is left out.
WalkEnd walkRoots(const QStringList &roots, const QString &primaryRoot, const QStringList &allRoots,
                  const IgnoreMatcher &matcher, bool everything, const WorkspaceSearch::CancelCheck &cancel,
                  const std::function<bool(const WalkEntry &)> &onFile, QStringList *enteredDirs = nullptr)
{
    const auto ctx = std::make_shared<WalkContext>();
    ctx->primaryRoot = primaryRoot;
    ctx->allRoots = allRoots;
    for (const QString &root : allRoots) {
        const QString path = PathGuard::normalize(root);
        ctx->rootPaths.insert(path);
        const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
        if (cut >= 0)
            ctx->rootParents.insert(cut == 0 ? QStringLiteral("/") : path.left(cut));
    }
    ctx->everything = everything;
    // However the walk ends, the folders judged ahead are of no more use.
    const auto leave = qScopeGuard([&] { ctx->abandoned = true; });
    struct Queued {
        WalkFolder folder;
        QFuture<JudgedFolder> judged;
    };
    for (const QString &root : roots) {
        QQueue<Queued> queue;
        const QString cleanRoot = QDir::cleanPath(root);
        const QString rootCanonical = QFileInfo(cleanRoot).canonicalFilePath();
        const std::shared_ptr<const WalkBase> base = openWalkBase(rootCanonical);
        queue.enqueue(Queued{WalkFolder{cleanRoot, rootCanonical, QString(), QString(), matcher}, {}});
        // The queue's first `ahead` folders are being judged on the pool.
        qsizetype ahead = 0;
        while (!queue.isEmpty()) {
            if (isCancelled(cancel))
                return WalkEnd::Cancelled;
            Queued dir = queue.dequeue();
            ahead = std::max<qsizetype>(ahead - 1, 0);
            for (; ahead < std::min(queue.size(), kJudgeAhead); ++ahead) {
                Queued &next = queue[ahead];
                next.judged = QtConcurrent::run(listingPool(), [ctx, base, folder = next.folder] {
                    return judgeFolder(*ctx, base.get(), folder, false);
                });
            }
            if (enteredDirs)
                enteredDirs->append(dir.folder.absolute);
            const JudgedFolder judged = dir.judged.isValid()
                ? dir.judged.takeResult()
                : judgeFolder(*ctx, base.get(), dir.folder, dir.folder.absolute == cleanRoot);
            for (const WalkEntry &entry : judged.undecodable) {
                if (!onFile(entry))
                    return WalkEnd::Stopped;
            }
            for (const JudgedFile &file : judged.files) {
                if (isCancelled(cancel))
                    return WalkEnd::Cancelled;
                if (!onFile(judged.entry(file)))
                    return WalkEnd::Stopped;
            }
            for (const WalkFolder &folder : judged.folders)
                queue.enqueue(Queued{folder, {}});
        }
    }
    return WalkEnd::Done;
}

QString searchWalkKey(const QStringList &roots, const QString &primaryRoot, const QStringList &allRoots,
                      const IgnoreMatcher &matcher, bool everything)
{
    QStringList parts{roots.join(QChar(1)), primaryRoot, allRoots.join(QChar(1)),
                      everything ? QStringLiteral("all") : QStringLiteral("kept")};
    for (const IgnoreMatcher::Rule &rule : matcher.rules()) {
        parts.append(QString(rule.negated ? u'!' : u' ') + (rule.directoryOnly ? u'/' : u' ') + rule.pattern
                     + QChar(1) + rule.scope);
    }
    return parts.join(QChar(0));
}

// The walk, or while the engine's watches vouch that no entry changed in the
// walked folders, the walk before: no folder is listed and no link judged
// again. No engine: a plain walk.
WalkEnd walkRootsKept(RetrievalEngine *engine, const QStringList &roots, const QString &primaryRoot,
                      const QStringList &allRoots, IgnoreMatcher &matcher, bool everything,
                      const WorkspaceSearch::CancelCheck &cancel, const std::function<bool(const WalkEntry &)> &onFile)
{
    const std::optional<quint64> epoch = engine ? engine->trustedWatchEpoch() : std::nullopt;
    if (!epoch)
        return walkRoots(roots, primaryRoot, allRoots, matcher, everything, cancel, onFile);
    const QString key = searchWalkKey(roots, primaryRoot, allRoots, matcher, everything);
    if (const auto kept = engine->searchWalk(key, *epoch)) {
        for (const RetrievalEngine::SearchWalkFile &file : kept->files) {
            if (isCancelled(cancel))
                return WalkEnd::Cancelled;
            if (!onFile(WalkEntry{file.absolutePath, file.rootRelative, file.displayPath, file.name,
                                  file.regular ? TextScanFile::Kind::Regular : TextScanFile::Kind::Unknown}))
                return WalkEnd::Stopped;
        }
        return WalkEnd::Done;
    }
    auto walk = std::make_shared<RetrievalEngine::SearchWalk>();
    walk->key = key;
    walk->epoch = *epoch;
    QStringList dirs;
    bool stopped = false;
    const WalkEnd end = walkRoots(
        roots, primaryRoot, allRoots, matcher, everything, cancel,
        [&](const WalkEntry &entry) {
            walk->files.append({entry.absolutePath, entry.rootRelative, entry.displayPath, entry.name,
                                entry.kind == TextScanFile::Kind::Regular});
            // Past the limit the walk goes on for the list alone.
            if (!stopped)
                stopped = !onFile(entry);
            return true;
        },
        &dirs);
    if (end == WalkEnd::Done)
        engine->keepSearchWalk(std::move(walk), dirs);
    return end == WalkEnd::Done && stopped ? WalkEnd::Stopped : end;
}

WorkspaceSearchOutcome runRemoteSearch(WorkspaceService *service, const QString &apiPath, const QJsonObject &body,
                                       int timeoutMs)
{
    if (!service || !service->hasTunneledApiEndpoint())
        return failure(QStringLiteral("unavailable"), QStringLiteral("Tunneled search API is missing"));
    const LocalApiResponse response =
        LocalApiClient::request(service->tunneledApiHost(), service->tunneledApiPort(),
                                service->tunneledApiToken(), QByteArrayLiteral("POST"), apiPath, body, timeoutMs);
    if (!response.ok) {
        return failure(response.error.isEmpty() ? QStringLiteral("request_failed") : response.error,
                       response.message.isEmpty() ? QStringLiteral("Host search failed") : response.message);
    }
    const QJsonObject &json = response.json;
    WorkspaceSearchOutcome outcome;
    outcome.ok = json.value(QStringLiteral("ok")).toBool(true);
    outcome.error_code = json.value(QStringLiteral("error_code")).toString();
    outcome.error_message = json.value(QStringLiteral("error_message")).toString();
    outcome.count = json.value(QStringLiteral("count")).toInt(0);
    outcome.files_scanned = json.value(QStringLiteral("files_scanned")).toInt(0);
    outcome.truncated = json.value(QStringLiteral("truncated")).toBool(false);
    outcome.cancelled = json.value(QStringLiteral("cancelled")).toBool(false);
    outcome.total_files = json.value(QStringLiteral("total_files")).toInt(-1);
    outcome.total_matches = json.value(QStringLiteral("total_matches")).toInteger(-1);
    for (const QJsonValue &name : json.value(QStringLiteral("unlisted_names")).toArray())
        outcome.unlisted_names.append(name.toString());
    for (const QJsonValue &name : json.value(QStringLiteral("skipped_large")).toArray())
        outcome.skipped_large.append(name.toString());
    for (const QJsonValue &name : json.value(QStringLiteral("unread_names")).toArray())
        outcome.unread_names.append(name.toString());
    const QJsonArray matches = json.value(QStringLiteral("matches")).toArray();
    for (const QJsonValue &value : matches) {
        const QJsonObject hit = value.toObject();
        outcome.matches.append(WorkspaceSearchHit{
            hit.value(QStringLiteral("path")).toString(), hit.value(QStringLiteral("name")).toString(),
            hit.value(QStringLiteral("type")).toString(), hit.value(QStringLiteral("line")).toInt(0),
            hit.value(QStringLiteral("snippet")).toString(), hit.value(QStringLiteral("count")).toInt(0)});
    }
    if (outcome.count == 0)
        outcome.count = int(outcome.matches.size());
    if (!outcome.ok && outcome.error_code.isEmpty())
        outcome.error_code = QStringLiteral("search_failed");
    return outcome;
}
}

namespace {

// A glob that no expression answers: the callers report it as invalid.
QRegularExpression invalidGlob()
{
    return QRegularExpression(QStringLiteral("("));
}

qsizetype codePointUnits(const QString &text, qsizetype i)
{
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

char32_t codePointAt(const QString &text, qsizetype i)
{
    return codePointUnits(text, i) == 2 ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
}

QString classMember(char32_t c)
{
    return QStringLiteral("\\x{%1}").arg(uint(c), 0, 16);
}

// The class starting at text[i] == '[' as an expression; `end` is set past
// its "]". A first "]" (after any "!" or "^") is a member; "a-z" a range.
std::optional<QString> globClass(const QString &text, qsizetype i, qsizetype *end)
{
    qsizetype j = i + 1;
    bool negated = false;
    if (j < text.size() && (text.at(j) == QLatin1Char('!') || text.at(j) == QLatin1Char('^'))) {
        negated = true;
        ++j;
    }
    QList<char32_t> members;
    bool first = true;
    while (j < text.size() && (first || text.at(j) != QLatin1Char(']'))) {
        members.append(codePointAt(text, j));
        j += codePointUnits(text, j);
        first = false;
    }
    if (j >= text.size())
        return std::nullopt;
    *end = j + 1;
    // A negated class never matches a separator, as "?" never does.
    QString out = negated ? QStringLiteral("[^/") : QStringLiteral("[");
    for (qsizetype k = 0; k < members.size(); ++k) {
        if (k + 2 < members.size() && members.at(k + 1) == U'-') {
            if (members.at(k) > members.at(k + 2))
                return std::nullopt;
            out += classMember(members.at(k)) + QLatin1Char('-') + classMember(members.at(k + 2));
            k += 2;
        } else {
            out += classMember(members.at(k));
        }
    }
    return out + QLatin1Char(']');
}

} // namespace

QRegularExpression WorkspaceSearch::globRegex(const QString &glob)
{
    const QString text = QString(glob).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString pattern = QStringLiteral("^");
    bool inAlternatives = false;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (text.mid(i, 3) == QLatin1String("**/")) {
            pattern += QStringLiteral("(?:.*/)?");
            i += 3;
        } else if (text.mid(i, 2) == QLatin1String("**")) {
            pattern += QStringLiteral(".*");
            i += 2;
        } else if (c == QLatin1Char('*')) {
            pattern += QStringLiteral("[^/]*");
            ++i;
        } else if (c == QLatin1Char('?')) {
            pattern += QStringLiteral("[^/]");
            ++i;
        } else if (c == QLatin1Char('[')) {
            qsizetype end = i;
            const std::optional<QString> members = globClass(text, i, &end);
            if (!members)
                return invalidGlob();
            pattern += *members;
            i = end;
        } else if (c == QLatin1Char('{')) {
            // ripgrep refuses nested alternatives, and an unclosed "{".
            if (inAlternatives)
                return invalidGlob();
            inAlternatives = true;
            pattern += QStringLiteral("(?:");
            ++i;
        } else if (c == QLatin1Char('}') && inAlternatives) {
            inAlternatives = false;
            pattern += QLatin1Char(')');
            ++i;
        } else if (c == QLatin1Char(',') && inAlternatives) {
            pattern += QLatin1Char('|');
            ++i;
        } else {
            // Per code point: each half of a surrogate pair escaped alone
            // makes the whole expression invalid.
            const qsizetype units = codePointUnits(text, i);
            pattern += QRegularExpression::escape(QStringView(text).mid(i, units));
            i += units;
        }
    }
    if (inAlternatives)
        return invalidGlob();
    pattern += QLatin1Char('$');
#ifdef Q_OS_WIN
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
#else
    return QRegularExpression(pattern);
#endif
}

namespace {
// The longest run of plain text every path the glob matches holds (outside
// alternatives, wildcards and classes), so that most paths are passed over
// without the expression; empty when the glob has none.
QString globRequiredText(const QString &glob)
{
    const QString text = QString(glob).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString longest;
    QString run;
    bool inAlternatives = false;
    const auto endRun = [&] {
        if (run.size() > longest.size())
            longest = run;
        run.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[')) {
            endRun();
            // "**/" may stand for nothing, its slash too.
            if (QStringView(text).sliced(i).startsWith(QLatin1String("**/")))
                i += 2;
            else if (QStringView(text).sliced(i).startsWith(QLatin1String("**")))
                i += 1;
            // A class ends at its own "]", which may come first within it.
            if (c == QLatin1Char('[')) {
                qsizetype end = i;
                if (!globClass(text, i, &end))
                    return {};
                i = end - 1;
            }
        } else if (c == QLatin1Char('{') && !inAlternatives) {
            endRun();
            inAlternatives = true;
        } else if (inAlternatives) {
            if (c == QLatin1Char('}'))
                inAlternatives = false;
        } else {
            run += c;
        }
    }
    endRun();
    return longest;
}
}

std::optional<QString> ripgrepIncludeGlob(const QString &glob)
{
#ifdef Q_OS_WIN
    Q_UNUSED(glob);
    return std::nullopt;
#else
    if (!WorkspaceSearch::globRegex(glob).isValid())
        return std::nullopt;
    const QString text = QString(glob).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString out;
    bool inAlternatives = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('*') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('*')) {
            // ripgrep reads "**" as any folders only as a whole segment.
            const bool startsSegment = i == 0 || text.at(i - 1) == QLatin1Char('/');
            const bool endsSegment = i + 2 == text.size() || text.at(i + 2) == QLatin1Char('/');
            if (!startsSegment || !endsSegment)
                return std::nullopt;
            out += QStringLiteral("**");
            ++i;
        } else if (c == QLatin1Char('[')) {
            qsizetype end = i;
            (void)globClass(text, i, &end);
            const QString members = text.mid(i, end - i);
            // ripgrep's class holding "/" makes it match the whole path only,
            // its negated class matches "/" and neither takes a character
            // past ASCII as one.
            const bool negated = members.at(1) == QLatin1Char('!') || members.at(1) == QLatin1Char('^');
            if (negated || members.contains(QLatin1Char('/'))
                || std::any_of(members.begin(), members.end(), [](QChar m) { return m.unicode() > 0x7f; }))
                return std::nullopt;
            out += members;
            i = end - 1;
        } else if (c == QLatin1Char('{')) {
            inAlternatives = true;
            out += c;
        } else if (inAlternatives && (c == QLatin1Char(',') || c == QLatin1Char('}'))
                   && (text.at(i - 1) == QLatin1Char('{') || text.at(i - 1) == QLatin1Char(','))) {
            // ripgrep drops an empty alternative.
            return std::nullopt;
        } else if (c == QLatin1Char('}')) {
            // ripgrep drops a "}" that closes nothing; here it is literal.
            out += inAlternatives ? QStringLiteral("}") : QStringLiteral("\\}");
            inAlternatives = false;
        } else if (c == QLatin1Char('/') && inAlternatives) {
            // An alternative without "/" matches a name here, never in ripgrep.
            return std::nullopt;
        } else if (c == QLatin1Char('?')) {
            // ripgrep's "?" takes one byte, never a letter past ASCII.
            return std::nullopt;
        } else if (c == QLatin1Char('!') && i == 0) {
            // A leading "!" would make ripgrep leave the files out.
            out += QStringLiteral("\\!");
        } else {
            out += c;
        }
    }
    return out;
#endif
}

WorkspaceSearch::WorkspaceSearch(WorkspaceService *service)
    : m_service(service)
{
}

const QStringList &WorkspaceSearch::defaultSkipDirectoryNames()
{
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
    // A name of plain ASCII is compared as it is, letters lowered: most
    // names are, and folding each into a new string cost more than the rest.
    if (std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x80; })) {
        const auto lowered = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        for (const QString &entry : defaultSkipDirectoryNames()) {
            if (entry.size() == name.size()
                && std::equal(name.cbegin(), name.cend(), entry.cbegin(), [&](QChar a, QChar b) {
                       return lowered(a.unicode()) == lowered(b.unicode());
                   }))
                return true;
        }
        return false;
    }
    static const QSet<QString> folded = [] {
        QSet<QString> set;
        for (const QString &entry : defaultSkipDirectoryNames())
            set.insert(entry.toCaseFolded());
        return set;
    }();
    return folded.contains(name.toCaseFolded());
}

WorkspaceSearchOutcome WorkspaceSearch::findFiles(const WorkspaceFileQuery &query, const CancelCheck &cancel) const
{
    const QString pattern = query.pattern.trimmed();
    if (pattern.isEmpty())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("pattern is required"));
    if (m_service && m_service->hasTunneledApiEndpoint()) {
        return runRemoteSearch(m_service, QStringLiteral("/v1/search/files"),
                               QJsonObject{{QStringLiteral("pattern"), query.pattern},
                                           {QStringLiteral("path"), query.path},
                                           {QStringLiteral("max_results"), query.max_results}},
                               kFindTimeoutMs);
    }
    if (!m_service || !m_service->isOpen())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    const QString primaryRoot = m_service->root();
    const QStringList allRoots = m_service->allRoots();
    QStringList roots;
    if (isDefaultSearchPath(query.path)) {
        roots = allRoots;
    } else {
        const PathResolveResult resolved = resolveSearchRoot(m_service, query.path);
        if (!resolved.ok)
            return failure(resolved.code, resolved.message);
        if (rootEscapesOwning(resolved, allRoots))
            return failure(QStringLiteral("path_outside_workspace"), QStringLiteral("Path escapes the workspace root"));
        if (!QFileInfo(resolved.absolutePath).isDir())
            return failure(QStringLiteral("not_a_directory"), QStringLiteral("Search path is not a directory"));
        roots = {QDir::cleanPath(resolved.absolutePath)};
    }
    if (roots.isEmpty())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    const QRegularExpression glob = globRegex(pattern);
    if (!glob.isValid())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("Invalid glob pattern"));
    const int limit = std::clamp(query.max_results, 1, 10000);
    IgnoreMatcher matcher = searchIgnoreRules(m_service, primaryRoot);
    // A file's name ends its path: a path without the text matches neither way.
    const QString required = globRequiredText(pattern);
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity requiredCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity requiredCase = Qt::CaseSensitive;
#endif

    WorkspaceSearchOutcome outcome;
    outcome.ok = true;
    RetrievalEngine *engine = m_service->retrievalEngine();
    if (engine && !engine->ngramReady())
        engine = nullptr;
    const WalkEnd end = walkRootsKept(engine, roots, primaryRoot, allRoots, matcher, false, cancel, [&](const WalkEntry &entry) {
        if (entry.absolutePath.isEmpty()) {
            // No path names it: a folder not entered, or a file the glob matches.
            if (entry.name.endsWith(QLatin1Char('/')) || glob.match(entry.rootRelative).hasMatch()
                || glob.match(entry.name).hasMatch())
                outcome.unlisted_names.append(entry.displayPath);
            return true;
        }
        if (!entry.rootRelative.contains(required, requiredCase)
            || (!glob.match(entry.rootRelative).hasMatch() && !glob.match(entry.name).hasMatch()))
            return true;
        if (outcome.matches.size() >= limit) {
            outcome.truncated = true;
            return false;
        }
        outcome.matches.append(fileHit(entry.displayPath, entry.name));
        ++outcome.files_scanned;
        return true;
    });
    if (end == WalkEnd::Cancelled) {
        markCancelled(outcome);
        return outcome;
    }
    outcome.count = int(outcome.matches.size());
    return outcome;
}

QStringList ripgrepDefaultExcludeGlobs()
{
    // A name with a trailing slash and no other: ripgrep looks a folder's
    // base name up in a hash and never enters it. A glob holding a slash is
    // an expression matched against every path, and in full against a path
    // outside the working folder, which hid every file of an extra root
    // lying below a folder with one of these names.
    QStringList globs;
    for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
        globs.append(QLatin1Char('!') + name + QLatin1Char('/'));
    return globs;
}

QString findRipgrepBinary()
{
    static const QString found = [] {
        const QString appDir = QCoreApplication::applicationDirPath();
        if (!appDir.isEmpty()) {
            for (const char *name : {"/rg.exe", "/rg", "/tools/rg.exe"}) {
                const QString candidate = appDir + QLatin1String(name);
                if (QFileInfo::exists(candidate))
                    return candidate;
            }
        }
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("rg"));
        if (!onPath.isEmpty())
            return onPath;
        const QString local = qEnvironmentVariable("LOCALAPPDATA");
        if (!local.isEmpty()) {
            const QString candidate = QDir::fromNativeSeparators(local)
                + QStringLiteral("/Programs/rivode/resources/app/node_modules/@vscode/ripgrep/bin/rg.exe");
            if (QFileInfo::exists(candidate))
                return candidate;
        }
        return QString();
    }();
    return found;
}

const QHash<QString, QStringList> &ripgrepTypes()
{
    static const QHash<QString, QStringList> types = [] {
        QHash<QString, QStringList> out;
        const QString program = findRipgrepBinary();
        if (program.isEmpty())
            return out;
        RipgrepRunOptions run;
        run.program = program;
        run.arguments = {QStringLiteral("--no-config"), QStringLiteral("--type-list")};
        (void)runRipgrepLines(run, {}, [&out](const QByteArray &line) {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return true;
            QStringList globs;
            for (const QByteArray &glob : line.mid(colon + 1).split(',')) {
                if (!glob.trimmed().isEmpty())
                    globs.append(QString::fromUtf8(glob.trimmed()));
            }
            out.insert(QString::fromUtf8(line.left(colon)), globs);
            return true;
        });
        return out;
    }();
    return types;
}

int comparePathsAsWalked(QStringView a, QStringView b)
{
    const auto isSeparator = [](QChar c) {
#ifdef Q_OS_WIN
        return c == QLatin1Char('/') || c == QLatin1Char('\\');
#else
        return c == QLatin1Char('/');
#endif
    };
    // UTF-16 units in code point order: surrogates above U+E000..U+FFFF.
    const auto rank = [](char16_t u) -> int { return u >= 0xE000 ? u - 0x800 : u >= 0xD800 ? u + 0x2000 : u; };
    const qsizetype common = std::min(a.size(), b.size());
    // Paths share long heads: find the first difference in one pass.
    const auto differ = std::mismatch(a.utf16(), a.utf16() + common, b.utf16());
    const qsizetype i = differ.first - a.utf16();
    if (i == common)
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    if (isSeparator(a.at(i)))
        return -1;
    if (isSeparator(b.at(i)))
        return 1;
    return rank(a.at(i).unicode()) < rank(b.at(i).unicode()) ? -1 : 1;
}

namespace {
// Puts the first `count` items in order; the rest stay unordered. Only the
// listed page needs its order: sorting every file with a match took longer
// than judging them all.
template <typename T, typename Less>
void orderFirst(QList<T> &items, qsizetype count, Less less)
{
    count = std::clamp<qsizetype>(count, 0, items.size());
    std::vector<qsizetype> order(size_t(items.size()));
    std::iota(order.begin(), order.end(), 0);
    const auto byItem = [&](qsizetype a, qsizetype b) { return less(items.at(a), items.at(b)); };
    if (count < items.size())
        std::nth_element(order.begin(), order.begin() + count, order.end(), byItem);
    std::sort(order.begin(), order.begin() + count, byItem);
    // Moved once each: a file's record is costly to move.
    QList<T> ordered;
    ordered.reserve(items.size());
    for (const qsizetype at : order)
        ordered.append(std::move(items[at]));
    items = std::move(ordered);
}

// Which files a text search covers, from its path.
struct GrepScope {
    QStringList roots;
    QStringList files;
    bool respectIgnore = false;
    bool includeIgnored = false;
};

// Files below `root` whose path ends with `path`, for a path that names no
// real file or folder.
QStringList suffixLookup(const QString &root, const QString &path)
{
    // A name is looked up as given: blanks at its ends are part of it.
    const QString want = posixRel(path);
    if (want.trimmed().isEmpty() || looksLikeSearchGlob(want))
        return {};
    const QString name = want.section(QLatin1Char('/'), -1);
    const bool walksIntoSkipped = skipWalkRel(path);
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    int seen = 0;
    while (it.hasNext() && seen < kSuffixFilesPerRoot) {
        const QString absolute = it.next();
        ++seen;
        const QString rel = posixRel(QDir(root).relativeFilePath(absolute));
        if (!walksIntoSkipped && skipWalkRel(rel))
            continue;
        // A name alone must not reach through a link to a file outside.
        if (PathGuard::crossesEscapingLink(absolute, root, true))
            continue;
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

struct GrepContext {
    WorkspaceService *service = nullptr;
    WorkspaceGrepQuery query;
    QString primaryRoot;
    QStringList allRoots;
    GrepScope scope;
    const WorkspaceSearch::CancelCheck *cancel = nullptr;
};

#ifdef Q_OS_LINUX
// What a folder's look-up of the ignore file names found, kept with the
// folder's stamp then: an entry made, removed or renamed in it, a change of
// its rights or of its times moves its change time, and another folder in
// its place has another inode. A folder changed shortly before its look-up
// is looked up again each time, since a change within its clock's grain
// (two seconds on some file systems) would leave the stamp as it was.
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FolderStamp &other) const
    {
        return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec
            && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct KnownIgnoreFiles {
    FolderStamp stamp;
    QStringList present;
};

constexpr qsizetype kKnownFoldersMost = qsizetype(1) << 16;
std::atomic<qint64> s_settledAfterMs{kSettledFolderAgeMs};

QMutex &knownIgnoreFilesLock()
{
    static QMutex lock;
    return lock;
}

QHash<QByteArray, KnownIgnoreFiles> &knownIgnoreFiles()
{
    static QHash<QByteArray, KnownIgnoreFiles> known;
    return known;
}

std::optional<FolderStamp> folderStamp(const QByteArray &path)
{
    struct stat info {};
    if (::fstatat(AT_FDCWD, path.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderStamp{info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
}
#endif

// The ignore files a folder holds, told by a look-up of each name, with no
// open of the folder or of any name; nullopt where that cannot be told
// (other systems), and every name is then tried. A name that cannot be
// checked counts as there: it is read, or refused, as always. A folder
// unchanged since it was last looked at is answered from then: one look-up
// instead of four (each a system call that walks the whole path).
std::optional<QStringList> ignoreFilesIn(const QString &dir)
{
#ifdef Q_OS_LINUX
    static const QStringList names = IgnoreMatcher::ignoreFileNames();
    const QByteArray folder = QFile::encodeName(dir);
    const std::optional<FolderStamp> stamp = folderStamp(folder);
    if (stamp) {
        const QMutexLocker locker(&knownIgnoreFilesLock());
        const auto known = knownIgnoreFiles().constFind(folder);
        if (known != knownIgnoreFiles().cend() && known->stamp == *stamp)
            return known->present;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    QByteArray path = folder;
    if (!path.endsWith('/'))
        path += '/';
    const qsizetype base = path.size();
    QStringList present;
    for (const QString &name : names) {
        path.truncate(base);
        path += QFile::encodeName(name);
        struct stat info {};
        if (::fstatat(AT_FDCWD, path.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            present.append(name);
    }
    const auto ms = [](const timespec &time) { return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000; };
    if (stamp && ms(stamp->changed) + s_settledAfterMs.load() < ms(now)) {
        const QMutexLocker locker(&knownIgnoreFilesLock());
        QHash<QByteArray, KnownIgnoreFiles> &known = knownIgnoreFiles();
        if (known.size() >= kKnownFoldersMost)
            known.clear();
        known.insert(folder, KnownIgnoreFiles{*stamp, present});
    }
    return present;
#else
    Q_UNUSED(dir);
    return std::nullopt;
#endif
}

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
    bool folderKept(const QString &absoluteFolder, const QString &displayFolder)
    {
        const bool extra = displayFolder.startsWith(QLatin1String("@extra/"));
        // A primary-root folder named "@extra" is shown as "./@extra".
        QStringView shown(displayFolder);
        if (shown.startsWith(u"./"))
            shown = shown.sliced(2);
        while (shown.startsWith(QLatin1Char('/')))
            shown = shown.sliced(1);
        // Where each folder's shown path ends, outermost first; the path is clean.
        QVarLengthArray<qsizetype, 16> ends;
        for (qsizetype at = shown.indexOf(QLatin1Char('/')); at >= 0; at = shown.indexOf(QLatin1Char('/'), at + 1))
            ends.append(at);
        if (!shown.isEmpty())
            ends.append(shown.size());
        const qsizetype depths = ends.size();
        // The folders not met before, innermost first, with their full paths.
        QVarLengthArray<QString, 16> absolutes;
        // What a met folder's path decided holds below it (the root: kept).
        bool kept = true;
        QString folder = absoluteFolder;
        // The bare extra-root prefix names no folder of the workspace: an
        // extra root's path stops at the root.
        for (qsizetype depth = depths; depth >= (extra ? 2 : 1); --depth) {
            if (depth < depths) {
                const qsizetype cut = folder.lastIndexOf(QLatin1Char('/'));
                if (cut < 0)
                    break;
                folder = cut == 0 ? QStringLiteral("/") : folder.first(cut);
#ifdef Q_OS_WIN
                if (folder.size() == 2 && folder.at(1) == QLatin1Char(':'))
                    folder += QLatin1Char('/');
#endif
            }
            const auto met = m_folders.constFind(folder);
            if (met != m_folders.cend()) {
                kept = *met;
                break;
            }
            absolutes.append(folder);
        }
        for (qsizetype i = absolutes.size() - 1; i >= 0; --i) {
            const qsizetype depth = depths - i;
            const qsizetype start = depth == 1 ? 0 : ends[depth - 2] + 1;
            const QStringView name = shown.sliced(start, ends[depth - 1] - start);
            if (const std::optional<QStringList> present = ignoreFilesIn(absolutes[i])) {
                if (!present->isEmpty())
                    m_matcher.ingestDirectory(absolutes[i], shown.first(ends[depth - 1]).toString(), *present);
            } else {
                m_matcher.ingestDirectory(absolutes[i], shown.first(ends[depth - 1]).toString());
            }
            // ripgrep's exclude globs keep letter case; the walk skips these
            // folders in any case. An extra root's own name does not count.
            if (!extra || depth > 2) {
                const QString named = name.toString();
                kept = kept && !named.startsWith(QLatin1Char('.'))
                    && !WorkspaceSearch::isDefaultSkipDirectoryName(named);
            }
            m_folders.insert(absolutes[i], kept);
        }
        return kept;
    }

    // A file of a kept folder. A glob ripgrep is given lets hidden files
    // through; the walk lists none.
    bool fileKept(QStringView name, const QString &displayPath) const
    {
        return !name.startsWith(QLatin1Char('.')) && !m_matcher.ignores(displayPath, false);
    }

private:
    IgnoreMatcher m_matcher;
    // Each folder met, and whether its path leaves its files to be judged.
    QHash<QString, bool> m_folders;
};

// Where a path as ripgrep wrote it splits into its folder and its name.
qsizetype nameCut(const QString &path)
{
#ifdef Q_OS_WIN
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
#else
    return path.lastIndexOf(QLatin1Char('/'));
#endif
}

// Looks a folder up by a view of a file's path, with no copy.
struct FolderKeyHash {
    using is_transparent = void;
    size_t operator()(QStringView key) const { return qHash(key); }
};

bool isUnderSearchedPath(const QString &path, const QString &searched)
{
    if (!path.startsWith(searched))
        return false;
    return path.size() == searched.size() || searched.endsWith(QLatin1Char('/'))
        || path.at(searched.size()) == QLatin1Char('/') || path.at(searched.size()) == QLatin1Char('\\');
}

// What a text search needs of one of ripgrep's "match" records.
struct RipgrepMatch {
    QString path;
    int line = 0;
    QString text;
    // The path's bytes when they are not UTF-8 (ripgrep writes them as "bytes").
    QByteArray rawPath{};
};

// Reads the JSON string whose opening quote is just before `pos` into UTF-8,
// leaving `pos` past its closing quote. Gives up (nullopt) on what it does not
// read exactly as a JSON parser would: a \u escape of a surrogate, a bad escape.
std::optional<QByteArray> readJsonString(QByteArrayView json, qsizetype &pos)
{
    QByteArray out;
    qsizetype run = pos;
    while (pos < json.size()) {
        const char c = json.at(pos);
        if (c == '"') {
            out.append(json.sliced(run, pos - run));
            ++pos;
            return out;
        }
        if (c != '\\') {
            ++pos;
            continue;
        }
        out.append(json.sliced(run, pos - run));
        if (pos + 1 >= json.size())
            return std::nullopt;
        const char escaped = json.at(pos + 1);
        pos += 2;
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            out.append(escaped);
            break;
        case 'b':
            out.append('\b');
            break;
        case 'f':
            out.append('\f');
            break;
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        case 't':
            out.append('\t');
            break;
        case 'u': {
            if (pos + 4 > json.size())
                return std::nullopt;
            char16_t unit = 0;
            for (qsizetype i = pos; i < pos + 4; ++i) {
                const char h = json.at(i);
                const int digit = h >= '0' && h <= '9' ? h - '0'
                    : h >= 'a' && h <= 'f'             ? h - 'a' + 10
                    : h >= 'A' && h <= 'F'             ? h - 'A' + 10
                                                       : -1;
                if (digit < 0)
                    return std::nullopt;
                unit = char16_t(unit * 16 + digit);
            }
            if (QChar::isSurrogate(unit))
                return std::nullopt;
            out.append(QStringView(&unit, 1).toUtf8());
            pos += 4;
            break;
        }
        default:
            return std::nullopt;
        }
        run = pos;
    }
    return std::nullopt;
}

// ripgrep writes a match record's fields in one order: the path, the line,
// its number. Those are read straight from the record; a match record in
// another shape (a path or line that is not UTF-8 comes as "bytes") goes
// through the JSON parser. Records of other types answer nullopt unparsed.
std::optional<RipgrepMatch> parseRipgrepMatch(QByteArrayView record)
{
    static constexpr QByteArrayView type("{\"type\":\"match\"");
    static constexpr QByteArrayView head("{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"");
    static constexpr QByteArrayView lines("},\"lines\":{\"text\":\"");
    static constexpr QByteArrayView number("},\"line_number\":");
    if (!record.startsWith(type))
        return std::nullopt;
    if (record.startsWith(head)) {
        qsizetype pos = head.size();
        const std::optional<QByteArray> path = readJsonString(record, pos);
        std::optional<QByteArray> text;
        if (path && record.sliced(pos).startsWith(lines)) {
            pos += lines.size();
            text = readJsonString(record, pos);
        }
        if (text && record.sliced(pos).startsWith(number)) {
            pos += number.size();
            qint64 line = 0;
            const qsizetype digits = pos;
            constexpr qint64 most = std::numeric_limits<int>::max();
            while (pos < record.size() && line <= most && record.at(pos) >= '0' && record.at(pos) <= '9')
                line = line * 10 + (record.at(pos++) - '0');
            if (pos > digits && pos < record.size() && record.at(pos) == ',' && line <= most)
                return RipgrepMatch{QString::fromUtf8(*path), int(line), QString::fromUtf8(*text)};
        }
    }
    const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromRawData(record.data(), record.size()))
                                 .object()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    const QJsonObject path = data.value(QStringLiteral("path")).toObject();
    const QJsonObject lineText = data.value(QStringLiteral("lines")).toObject();
    RipgrepMatch match{path.value(QStringLiteral("text")).toString(), data.value(QStringLiteral("line_number")).toInt(0),
                       lineText.value(QStringLiteral("text")).toString()};
    if (path.contains(QStringLiteral("bytes")))
        match.rawPath = QByteArray::fromBase64(path.value(QStringLiteral("bytes")).toString().toLatin1());
    // A line that is not UTF-8: its bytes decoded as well as they go.
    if (!lineText.contains(QStringLiteral("text")) && lineText.contains(QStringLiteral("bytes")))
        match.text = QString::fromUtf8(QByteArray::fromBase64(lineText.value(QStringLiteral("bytes")).toString().toLatin1()));
    return match;
}

// The hits of one file; ripgrep writes each file's records together.
struct RipgrepFileHits {
    qsizetype searched = 0; // which searched path it was found under
    QString path;           // as ripgrep wrote it
    std::optional<bool> kept{};
    QList<QPair<int, QString>> lines{}; // line number, snippet
};

// Hits read from a run on ripgrep's own thread count, which come in no
// order, before the search turns to a run in path order that ends at the
// limit: five times the limit, within these bounds.
constexpr qsizetype kUnorderedHitsLeast = 2000;
constexpr qsizetype kUnorderedHitsMost = 10000;
// ripgrep's records hold whole lines; past this many characters of them the
// run in path order is taken too, so long minified lines cannot fill memory.
constexpr qsizetype kUnorderedTextMost = qsizetype(32) << 20;

// A file of a counting run (ripgrep's "-l" or "-c"), and its matching lines.
struct RipgrepCountedFile {
    RipgrepFileHits file;
    int lines = 0;
};

// A folder's path as a ripgrep glob that matches it alone; nullopt when
// ripgrep's glob syntax cannot say it.
std::optional<QString> ripgrepLiteralGlob(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return std::nullopt;
#else
    if (path.contains(QLatin1Char('\\')) || path.startsWith(QLatin1Char('!')) || path.isEmpty())
        return std::nullopt;
    QString glob;
    qsizetype from = 0;
    // A leading "/" would tie the glob to the working folder.
    if (path.startsWith(QLatin1Char('/'))) {
        glob = QStringLiteral("[/]");
        from = 1;
    }
    for (qsizetype i = from; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (QStringView(u"*?[]{}").contains(c))
            glob += QLatin1Char('[') + c + QLatin1Char(']');
        else
            glob += c;
    }
    return glob;
#endif
}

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

// Text as the search counts it: no NUL byte among the first 8,192 bytes of a
// regular file. Nothing for a pipe, a link or a file that cannot be read.
bool startsAsText(const QString &absolutePath)
{
    const std::optional<QByteArray> head = BeneathFs::readRegularFile(
        -1, QFile::encodeName(absolutePath), CodebaseIndex::kTextSniffBytes, BeneathFs::NoReadFlags);
    return head && CodebaseIndex::isTextContent(*head);
}

bool listedAsPlainFile(const WalkEntry &entry)
{
    if (entry.kind != TextScanFile::Kind::Unknown)
        return entry.kind == TextScanFile::Kind::Regular;
#ifdef Q_OS_UNIX
    struct stat st;
    return ::lstat(QFile::encodeName(entry.absolutePath).constData(), &st) == 0 && S_ISREG(st.st_mode);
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
    QHash<QString, qsizetype> held;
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

// With the index ready and its watches vouching for it, the files ripgrep
// has to read for a search of the whole workspace: the walk's files that the
// index holds and cannot rule out, and the text files it does not hold.
// Binary files are left out, as ripgrep leaves out one its walk meets; named
// on its command line it would search them. Nothing when the index cannot
// narrow, a name is not UTF-8 (only ripgrep's own walk lists it apart), too
// many files are unknown to the index, or the names would not fit a command
// line: ripgrep then walks the workspace itself.
std::optional<QStringList> indexedRipgrepFiles(const GrepContext &ctx, quint64 *watchEpoch)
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
    std::optional<RetrievalEngine::GrepNarrowing> narrowing = engine->grepNarrowing(query.query, query.regex);
    if (!narrowing || narrowing->readable.size() > kMaxCandidates)
        return std::nullopt;
    std::optional<QRegularExpression> include;
    if (const QString glob = query.include_glob.trimmed(); !glob.isEmpty())
        include = WorkspaceSearch::globRegex(glob);
    IgnoreMatcher matcher = engine->ignoreMatcher();
    QStringList files;
    qsizetype bytes = 0;
    int unheld = 0;
    bool narrowed = true;
    // False when ripgrep must walk the workspace itself.
    const auto consider = [&](const WalkEntry &entry, bool held) {
        if (include && !include->match(pathBelowRoot(entry.displayPath)).hasMatch()
            && !include->match(entry.name).hasMatch())
            return true;
        if (entry.absolutePath.isEmpty()) {
            narrowed = false;
            return false;
        }
        if (held && !narrowing->readable.contains(entry.displayPath))
            return true;
        if (!listedAsPlainFile(entry))
            return true;
        if (!held || narrowing->unsure.contains(entry.displayPath)) {
            if (++unheld > kMostUnheldRead) {
                narrowed = false;
                return false;
            }
            if (!startsAsText(entry.absolutePath))
                return true;
        }
        bytes += entry.absolutePath.size() + 1;
        if (bytes > kCandidateArgBytes) {
            narrowed = false;
            return false;
        }
        files.append(entry.absolutePath);
        return true;
    };
    const std::shared_ptr<const RetrievalEngine::SearchWalk> kept = engine->searchWalk(
        searchWalkKey(scope.roots, ctx.primaryRoot, ctx.allRoots, matcher, false), *epoch);
    if (kept) {
        const auto entryAt = [&](qsizetype i) {
            const RetrievalEngine::SearchWalkFile &file = kept->files.at(i);
            return WalkEntry{file.absolutePath, file.rootRelative, file.displayPath, file.name,
                             file.regular ? TextScanFile::Kind::Regular : TextScanFile::Kind::Unknown};
        };
        const std::shared_ptr<const WalkByIndex> byIndex = walkByIndex(kept, narrowing->indexed);
        for (const QString &path : std::as_const(narrowing->readable)) {
            if (const auto at = byIndex->held.constFind(path); at != byIndex->held.cend() && !consider(entryAt(*at), true))
                return std::nullopt;
        }
        for (const qsizetype i : byIndex->unheld) {
            if (isCancelled(*ctx.cancel) || !consider(entryAt(i), false))
                return std::nullopt;
        }
        return files;
    }
    const WalkEnd end = walkRootsKept(engine, scope.roots, ctx.primaryRoot, ctx.allRoots, matcher, false, *ctx.cancel,
                                      [&](const WalkEntry &entry) {
                                          return consider(entry, narrowing->indexed->contains(entry.displayPath));
                                      });
    if (end != WalkEnd::Done || !narrowed)
        return std::nullopt;
    return files;
}

// What a file named to ripgrep was when named: ripgrep opens a name through
// a link if it has become one. A swap, and a swap back, change the status
// time, which no one can set. Empty for anything but a plain file.
struct NamedFileStatus {
    qint64 device = 0;
    qint64 inode = 0;
    qint64 changedSec = 0;
    qint64 changedNsec = 0;
    bool operator==(const NamedFileStatus &) const = default;
};

std::optional<NamedFileStatus> plainFileStatus(const QString &absolutePath)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::lstat(QFile::encodeName(absolutePath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
#ifdef Q_OS_LINUX
    return NamedFileStatus{qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
#else
    return NamedFileStatus{qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_ctime), 0};
#endif
#else
    const QFileInfo info(absolutePath);
    if (PathGuard::isLink(info) || !info.isFile())
        return std::nullopt;
    return NamedFileStatus{0, 0, info.metadataChangeTime().toMSecsSinceEpoch(), 0};
#endif
}

// `narrowedAt`: name ripgrep the files the index leaves when it can, and
// set this to the watches' count of entry changes they were chosen at. Sets
// `swapped` when a file named one by one changed while the search ran: its
// hits may come from wherever a link led, and the search must run again.
std::optional<WorkspaceSearchOutcome> ripgrepSearch(const GrepContext &ctx, std::optional<quint64> *narrowedAt,
                                                    bool *swapped);

std::optional<WorkspaceSearchOutcome> tryGrepWithRipgrep(const GrepContext &ctx)
{
    bool swapped = false;
    std::optional<quint64> narrowedAt;
    std::optional<WorkspaceSearchOutcome> outcome = ripgrepSearch(ctx, &narrowedAt, &swapped);
    // The watches see every entry change in the folders of the named files:
    // none since the choice, and no file was swapped for a link.
    if (narrowedAt && !swapped) {
        RetrievalEngine *engine = ctx.service->retrievalEngine();
        swapped = !engine || engine->trustedWatchEpoch() != narrowedAt;
    }
    if (swapped) {
        swapped = false;
        outcome = ripgrepSearch(ctx, nullptr, &swapped);
    }
    return outcome;
}

std::optional<WorkspaceSearchOutcome> ripgrepSearch(const GrepContext &ctx, std::optional<quint64> *narrowedAt,
                                                    bool *swapped)
{
    const QString program = findRipgrepBinary();
    if (program.isEmpty() || !ctx.service)
        return std::nullopt;
    const WorkspaceGrepQuery &query = ctx.query;
    const GrepScope &scope = ctx.scope;
    const int limit = std::clamp(query.max_results, 1, 2000);
    const qsizetype offset = std::max(query.offset, 0);
    // Lines up to the end of the listed ones, and one more to tell that the
    // list was cut.
    const qsizetype need = offset + limit;
    // No size limit: ripgrep reads a file as a stream, whatever its size.
    QStringList common{QStringLiteral("--color"), QStringLiteral("never"), QStringLiteral("--no-config")};
    if (query.multiline)
        common << QStringLiteral("-U") << QStringLiteral("--multiline-dotall");
    if (!query.type.isEmpty())
        common << QStringLiteral("--type") << query.type;
    if (!query.case_sensitive)
        common << QStringLiteral("-i");
    if (!query.regex)
        common << QStringLiteral("-F");
    const QDir primaryDir(ctx.primaryRoot);
    const QString primaryClean = QDir::cleanPath(ctx.primaryRoot);
    bool includeEverywhere = false;
    const QString include = query.include_glob.trimmed();
    // ripgrep matches a glob against a path below its working folder, the
    // primary root, but against the whole path of a file outside it, and not
    // at all against a file it is named. For the other roots the glob is
    // given once more below each of them; their hits and named files are
    // judged by the glob again below their root, as the built-in scan
    // judges every file.
    // A glob ripgrep would read otherwise is not given to it: every hit is
    // judged here.
    std::optional<QRegularExpression> includeRule;
    if (!include.isEmpty()) {
        const std::optional<QString> ripgrepInclude = ripgrepIncludeGlob(include);
        bool passed = ripgrepInclude.has_value();
        QStringList belowRoots;
        if (!scope.files.isEmpty() || !passed) {
            includeRule = WorkspaceSearch::globRegex(include);
            includeEverywhere = true;
        } else if (include.contains(QLatin1Char('/'))) {
            includeRule = WorkspaceSearch::globRegex(include);
            for (const QString &root : ctx.allRoots) {
                const QString clean = QDir::cleanPath(root);
                if (clean == primaryClean)
                    continue;
                const std::optional<QString> prefix = ripgrepLiteralGlob(
                    PathGuard::pathInsideAnyRoot(clean, {ctx.primaryRoot}) ? primaryDir.relativeFilePath(clean) : clean);
                if (!prefix) {
                    passed = false;
                    break;
                }
                belowRoots.append(*prefix + QLatin1Char('/') + *ripgrepInclude);
            }
        }
        // A root no glob can name: every hit is judged here instead.
        if (passed) {
            common << QStringLiteral("--glob") << *ripgrepInclude;
            for (const QString &glob : std::as_const(belowRoots))
                common << QStringLiteral("--glob") << glob;
        } else {
            includeEverywhere = true;
        }
    }
    if (scope.respectIgnore) {
        for (const QString &glob : ripgrepDefaultExcludeGlobs())
            common << QStringLiteral("--glob") << glob;
        // The walk reads the ignore files in the workspace's folders alone,
        // in a git repository or not: ripgrep would also leave out what
        // .ignore, git's exclude and global excludes, or a folder above the
        // root list (only --no-ignore would make it pass over .rgignore).
        // Each hit is judged by the walk's rules below.
        common << QStringLiteral("--no-ignore-dot") << QStringLiteral("--no-ignore-exclude")
               << QStringLiteral("--no-ignore-global") << QStringLiteral("--no-ignore-parent")
               << QStringLiteral("--no-require-git");
    }
    common << QStringLiteral("-e") << query.query;
    if (scope.includeIgnored || !scope.files.isEmpty())
        common << QStringLiteral("--no-ignore") << QStringLiteral("--hidden");
    const QStringList &searched = scope.files.isEmpty() ? scope.roots : scope.files;
    // What ripgrep is named: the searched paths, or the files the index could not rule out.
    quint64 watchEpoch = 0;
    const std::optional<QStringList> narrowedFiles =
        narrowedAt ? indexedRipgrepFiles(ctx, &watchEpoch) : std::nullopt;
    if (narrowedFiles)
        *narrowedAt = watchEpoch;
    // The listed lines' files, named to ripgrep one by one, by the name given,
    // as they were then: no watch need cover them.
    QHash<QString, std::optional<NamedFileStatus>> named;
    const auto nameFiles = [&](const QStringList &paths) {
        for (const QString &path : paths)
            named.insert(path, plainFileStatus(primaryDir.absoluteFilePath(path)));
    };
    const QStringList &runPaths = narrowedFiles ? *narrowedFiles : searched;
    // Named no file, ripgrep would search its working folder.
    const RipgrepRunResult nothingToRead{RipgrepRunStatus::Finished, true, 1};
    const auto lineArgs = [](qsizetype mostPerFile) {
        return QStringList{QStringLiteral("--json"), QStringLiteral("--line-number"), QStringLiteral("--no-heading"),
                           QStringLiteral("--max-columns"), QStringLiteral("500"),
                           QStringLiteral("--max-columns-preview"),
                           // No file gives more than this to the first hits in path order.
                           QStringLiteral("--max-count"),
                           QString::number(std::min<qsizetype>(mostPerFile, std::numeric_limits<int>::max()))};
    };

    std::optional<HitIgnoreFilter> filter;
    if (scope.respectIgnore) {
        RetrievalEngine *engine = ctx.service->retrievalEngine();
        filter.emplace(engine && engine->ngramReady() ? engine->ignoreMatcher()
                                                      : PrefRuntime::loadWorkspaceIgnore(ctx.service));
    }

    // Matching files whose names no path can name, shown below the primary root.
    QStringList unlisted;
    const QByteArray rootBytes = QFile::encodeName(ctx.primaryRoot) + '/';
    const auto noteUnlisted = [&](QByteArrayView bytes) {
        const QByteArrayView shown = bytes.startsWith(rootBytes) ? bytes.sliced(rootBytes.size()) : bytes;
        const QString name = escapedNameBytes(shown);
        if (!unlisted.contains(name))
            unlisted.append(name);
    };
    // A folder's cleaned path and shown path (empty when no root holds it),
    // and whether its path leaves its files to be judged, worked out once
    // for all of its files. Held by node, so the last one stays valid.
    struct ShownFolder {
        QString absolute;
        QString display;
        bool inside = false;
        bool kept = true;
    };
    std::unordered_map<QString, ShownFolder, FolderKeyHash, std::equal_to<>> shownFolders;
    // ripgrep writes a folder's files mostly one after another.
    const QString *lastFolderKey = nullptr;
    const ShownFolder *lastFolder = nullptr;
    // A file's shown path, or its full path outside every root (a file the
    // search was named).
    const auto showInto = [](const ShownFolder &folder, QStringView name, QString &out) {
        out.clear();
        if (!folder.inside) {
            out += folder.absolute;
            if (!out.endsWith(QLatin1Char('/')))
                out += QLatin1Char('/');
            out += name;
        } else if (folder.display.isEmpty()) {
            out = PathGuard::displayPath(QString(), name.toString());
        } else {
            out += folder.display;
            out += QLatin1Char('/');
            out += name;
        }
    };
    // Made once and reused: only the listed files keep their shown paths.
    QString judgedPath;
    const QStringList owners = ctx.allRoots.isEmpty() ? QStringList{ctx.primaryRoot} : ctx.allRoots;
    // Judged once per file, when first needed: the ignore rules and the shown
    // path cost more than reading a hit.
    const auto judge = [&](RipgrepFileHits &file) {
        if (!file.kept) {
            const qsizetype cut = nameCut(file.path);
            const QStringView folderKey = QStringView(file.path).first(cut + 1);
            if (!lastFolder || *lastFolderKey != folderKey) {
                auto at = shownFolders.find(folderKey);
                const bool added = at == shownFolders.end();
                if (added)
                    at = shownFolders.try_emplace(folderKey.toString()).first;
                ShownFolder &shown = at->second;
                if (added) {
                    shown.absolute =
                        QDir::cleanPath(primaryDir.absoluteFilePath(cut < 0 ? QStringLiteral(".") : at->first));
                    shown.inside = PathGuard::pathInsideAnyRoot(shown.absolute, owners);
                    if (shown.inside)
                        shown.display = PathGuard::relativeUnderRoots(shown.absolute, ctx.primaryRoot, ctx.allRoots);
                    if (filter)
                        shown.kept = filter->folderKept(shown.absolute, shown.inside ? shown.display : shown.absolute);
                }
                lastFolderKey = &at->first;
                lastFolder = &shown;
            }
            const ShownFolder &folder = *lastFolder;
            const QStringView name = QStringView(file.path).sliced(cut + 1);
            showInto(folder, name, judgedPath);
            file.kept = folder.kept && (!filter || filter->fileKept(name, judgedPath))
                && (!includeRule || !(includeEverywhere || judgedPath.startsWith(QLatin1String("@extra/")))
                    || includeRule->match(pathBelowRoot(judgedPath)).hasMatch()
                    || includeRule->match(name.toString()).hasMatch());
            if (*file.kept && !named.isEmpty()) {
                const auto wasNamed = named.constFind(file.path);
                const auto absolute = [&] {
                    QString path = folder.absolute;
                    if (!path.endsWith(QLatin1Char('/')))
                        path += QLatin1Char('/');
                    return path += name;
                };
                if (wasNamed != named.cend() && (!wasNamed->has_value() || plainFileStatus(absolute()) != *wasNamed)) {
                    *swapped = true;
                    file.kept = false;
                }
            }
        }
        return *file.kept;
    };
    const auto searchedIndex = [&](const QString &path) {
        qsizetype index = 0;
        while (index + 1 < searched.size() && !isUnderSearchedPath(path, searched.at(index)))
            ++index;
        return index;
    };
    const auto inPathOrder = [](const RipgrepFileHits &a, const RipgrepFileHits &b) {
        return a.searched != b.searched ? a.searched < b.searched : comparePathsAsWalked(a.path, b.path) < 0;
    };
    const auto failedRun = [](const RipgrepRunResult &result) {
        return result.status == RipgrepRunStatus::Finished && (!result.normalExit || result.exitCode > 1);
    };

    // Every file with a match, in path order and judged, with its matching
    // lines when `withCounts` (ripgrep's "-c"; "-l" stops at a file's first).
    const auto countFiles = [&](bool withCounts, QList<RipgrepCountedFile> *out) {
        if (runPaths.isEmpty())
            return nothingToRead;
        RipgrepRunOptions run;
        run.program = program;
        run.arguments = QStringList{withCounts ? QStringLiteral("--count") : QStringLiteral("--files-with-matches"),
                                    QStringLiteral("--null"), QStringLiteral("--with-filename")}
            + common;
        run.workingDirectory = ctx.primaryRoot;
        run.separator = '\0';
        // Named many files, ripgrep keeps few of its threads busy: on many
        // cores, parts of the list read at once end sooner.
        QList<QStringList> parts = ripgrepPathParts(runPaths);
        run.arguments << ripgrepThreadArguments(parts.size());
        // A name may begin with a dash.
        for (QStringList &names : parts)
            names.prepend(QStringLiteral("--"));
        // With "-c" a record past the first is the previous file's count, a
        // line end, then the next path: a path may hold line ends itself.
        bool first = true;
        qsizetype part = 0;
        const auto addPath = [&](QByteArrayView bytes) {
            const QString path = QString::fromUtf8(bytes);
            // A name that is not UTF-8 opens no file under its decoded form.
            if (path.isEmpty() || path.toUtf8() != bytes) {
                if (!bytes.isEmpty())
                    noteUnlisted(bytes);
                out->append(RipgrepCountedFile{RipgrepFileHits{0, QString(), false}, 0});
                return;
            }
            out->append(RipgrepCountedFile{RipgrepFileHits{searchedIndex(path), path}, 1});
            // Judged while ripgrep goes on searching.
            judge(out->last().file);
        };
        const RipgrepRunResult result = runRipgrepRecordsInParts(run, parts, *ctx.cancel, [&](qsizetype from,
                                                                                             QByteArrayView record) {
            if (from != part) {
                part = from;
                first = true;
            }
            if (!withCounts || first) {
                first = false;
                addPath(record);
                return true;
            }
            const qsizetype cut = record.indexOf('\n');
            const QByteArrayView digits = cut < 0 ? record : record.first(cut);
            if (!out->isEmpty()) {
                bool ok = false;
                const int lines = QByteArray::fromRawData(digits.data(), digits.size()).toInt(&ok);
                out->last().lines = ok ? lines : 0;
            }
            if (cut >= 0 && cut + 1 < record.size())
                addPath(record.sliced(cut + 1));
            return true;
        });
        out->removeIf(
            [](const RipgrepCountedFile &counted) { return counted.lines <= 0 || counted.file.kept != true; });
        // The page lies within the first `need` files: a file holds at least one line.
        orderFirst(*out, need, [&](const RipgrepCountedFile &a, const RipgrepCountedFile &b) {
            return inPathOrder(a.file, b.file);
        });
        return result;
    };

    QList<RipgrepFileHits> files;
    // `judgeAsRead`: files are judged as they come and only kept hits count
    // towards `stopAfter`; otherwise every hit counts and judging waits.
    const auto runOnce = [&](const QStringList &leadArgs, const QStringList &paths, bool judgeAsRead,
                             qsizetype stopAfter) {
        files.clear();
        if (paths.isEmpty())
            return nothingToRead;
        qsizetype counted = 0;
        qsizetype characters = 0;
        RipgrepRunOptions run;
        run.program = program;
        run.arguments = leadArgs + common + ripgrepThreadArguments(1) + QStringList{QStringLiteral("--")} + paths;
        run.workingDirectory = ctx.primaryRoot;
        return runRipgrepRecords(run, *ctx.cancel, [&](QByteArrayView record) {
            std::optional<RipgrepMatch> match = parseRipgrepMatch(record);
            if (match && !match->rawPath.isEmpty())
                noteUnlisted(match->rawPath);
            if (!match || match->path.isEmpty())
                return true;
            if (files.isEmpty() || files.last().path != match->path) {
                files.append(RipgrepFileHits{searchedIndex(match->path), match->path});
                if (judgeAsRead)
                    judge(files.last());
            }
            RipgrepFileHits &file = files.last();
            if (file.kept == false)
                return true;
            characters += match->text.size();
            // A match over several lines (multiline) lists each of them.
            QStringView rest(match->text);
            int line = match->line;
            while (true) {
                const qsizetype end = rest.indexOf(QLatin1Char('\n'));
                if (end < 0 || end + 1 == rest.size()) {
                    file.lines.append({line, snippetOf(rest.toString())});
                    break;
                }
                file.lines.append({line++, snippetOf(rest.first(end).toString())});
                rest = rest.sliced(end + 1);
            }
            return ++counted <= stopAfter && (judgeAsRead || characters <= kUnorderedTextMost);
        });
    };

    WorkspaceSearchOutcome outcome;
    outcome.ok = true;
    // Set on every answer below that lists what ripgrep found.
    const auto withUnlisted = [&](WorkspaceSearchOutcome &answer) -> WorkspaceSearchOutcome & {
        answer.unlisted_names = unlisted;
        return answer;
    };
    // A judged file as listed.
    const auto hitOf = [&](const RipgrepFileHits &file, int line = 0, QString snippet = QString()) {
        const qsizetype cut = nameCut(file.path);
        const QStringView name = QStringView(file.path).sliced(cut + 1);
        const auto folder = shownFolders.find(QStringView(file.path).first(cut + 1));
        // Every listed file was judged, so its folder is known.
        if (folder == shownFolders.end())
            return fileHit(file.path, name.toString(), line, std::move(snippet));
        QString shown;
        showInto(folder->second, name, shown);
        return fileHit(shown, name.toString(), line, std::move(snippet));
    };
    const auto listHit = [&](const RipgrepFileHits &file, int line, QString snippet) {
        outcome.matches.append(hitOf(file, line, std::move(snippet)));
    };

    // With multiline, ripgrep's -c counts matches, not the lines listed:
    // lines are then listed without totals.
    const bool countLines = query.output != WorkspaceGrepOutput::Lines || (query.totals && !query.multiline);
    if (countLines) {
        QList<RipgrepCountedFile> counted;
        const RipgrepRunResult result = countFiles(query.output != WorkspaceGrepOutput::Files, &counted);
        if (result.status == RipgrepRunStatus::NotStarted)
            return std::nullopt;
        if (result.status == RipgrepRunStatus::Cancelled) {
            markCancelled(outcome);
            return outcome;
        }
        if (failedRun(result) && counted.isEmpty())
            return std::nullopt;
        outcome.total_files = int(counted.size());
        qint64 totalLines = 0;
        for (const RipgrepCountedFile &file : std::as_const(counted))
            totalLines += file.lines;
        if (query.output != WorkspaceGrepOutput::Files)
            outcome.total_matches = totalLines;

        if (query.output != WorkspaceGrepOutput::Lines) {
            for (qsizetype i = offset; i < counted.size() && outcome.matches.size() < limit; ++i) {
                const RipgrepFileHits &file = counted.at(i).file;
                WorkspaceSearchHit hit = hitOf(file);
                if (query.output == WorkspaceGrepOutput::Counts)
                    hit.count = counted.at(i).lines;
                outcome.matches.append(std::move(hit));
            }
            outcome.truncated = offset + outcome.matches.size() < counted.size();
            outcome.count = int(outcome.matches.size());
            outcome.files_scanned = outcome.count;
            return withUnlisted(outcome);
        }

        // The files that hold the listed lines, and how many lines of the
        // first of them come before the offset.
        qsizetype skip = offset;
        qsizetype firstPaged = 0;
        while (firstPaged < counted.size() && skip >= counted.at(firstPaged).lines)
            skip -= counted.at(firstPaged++).lines;
        QList<const RipgrepCountedFile *> paged;
        qsizetype wanted = skip + limit;
        for (qsizetype i = firstPaged; i < counted.size() && wanted > 0; ++i) {
            paged.append(&counted.at(i));
            wanted -= counted.at(i).lines;
        }
        // In batches, so that no command line grows past what a system takes.
        QHash<QString, RipgrepFileHits> read;
        QStringList batch;
        qsizetype batchBytes = 0;
        const auto runBatch = [&] {
            if (batch.isEmpty())
                return RipgrepRunStatus::Finished;
            nameFiles(batch);
            const RipgrepRunResult run = runOnce(lineArgs(skip + limit), batch, true,
                                                 std::numeric_limits<qsizetype>::max());
            for (RipgrepFileHits &file : files)
                read.insert(file.path, std::move(file));
            batch.clear();
            batchBytes = 0;
            return run.status;
        };
        for (const RipgrepCountedFile *file : std::as_const(paged)) {
            batch.append(file->file.path);
            batchBytes += file->file.path.size() + 1;
            if (batchBytes > 24000 && runBatch() == RipgrepRunStatus::Cancelled) {
                markCancelled(outcome);
                return outcome;
            }
        }
        const RipgrepRunStatus last = runBatch();
        if (last == RipgrepRunStatus::Cancelled) {
            markCancelled(outcome);
            return outcome;
        }
        if (last == RipgrepRunStatus::NotStarted)
            return std::nullopt;
        for (const RipgrepCountedFile *file : std::as_const(paged)) {
            auto found = read.find(file->file.path);
            if (found == read.end())
                continue;
            auto &lines = found->lines;
            std::stable_sort(lines.begin(), lines.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            for (auto &[line, snippet] : lines) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (outcome.matches.size() >= limit)
                    break;
                listHit(file->file, line, std::move(snippet));
            }
        }
        outcome.truncated = offset + outcome.matches.size() < totalLines;
        outcome.count = int(outcome.matches.size());
        outcome.files_scanned = outcome.count;
        return withUnlisted(outcome);
    }

    const QStringList firstLines = lineArgs(need + 1);
    // On ripgrep's own thread count files come in no set order, so every hit
    // is read and put in path order. Past the budget a run in path order,
    // ended as soon as the limit is passed, costs less.
    RipgrepRunResult result =
        runOnce(firstLines, runPaths, false, std::clamp<qsizetype>(need * 5, kUnorderedHitsLeast, kUnorderedHitsMost));
    if (result.status == RipgrepRunStatus::Stopped)
        result = runOnce(QStringList{QStringLiteral("--sort"), QStringLiteral("path")} + firstLines, runPaths, true,
                         need);

    switch (result.status) {
    case RipgrepRunStatus::NotStarted:
        return std::nullopt;
    case RipgrepRunStatus::Cancelled:
        markCancelled(outcome);
        return outcome;
    case RipgrepRunStatus::Stopped:
    case RipgrepRunStatus::Finished:
        break;
    }
    std::stable_sort(files.begin(), files.end(), inPathOrder);
    qsizetype passed = 0;
    for (RipgrepFileHits &file : files) {
        // Filtered in path order, so the limit counts only hits that are shown.
        if (!judge(file))
            continue;
        std::stable_sort(file.lines.begin(), file.lines.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[line, snippet] : file.lines) {
            if (passed < offset) {
                ++passed;
                continue;
            }
            // Only a hit past the limit says the list was cut.
            if (outcome.matches.size() >= limit) {
                outcome.truncated = true;
                break;
            }
            listHit(file, line, std::move(snippet));
        }
        if (outcome.truncated)
            break;
    }
    if (failedRun(result) && outcome.matches.isEmpty() && passed == 0)
        return std::nullopt;
    outcome.count = int(outcome.matches.size());
    outcome.files_scanned = outcome.count;
    return withUnlisted(outcome);
}

// The built-in scan: reads files itself, narrowed by the codebase index when
// it can answer.
class BuiltInScan {
public:
    explicit BuiltInScan(const GrepContext &ctx)
        : m_ctx(ctx)
    {
    }

    WorkspaceSearchOutcome run()
    {
        const WorkspaceGrepQuery &query = m_ctx.query;
        auto spec = std::make_shared<TextScanSpec>(query.query, query.regex, query.case_sensitive,
                                                   query.max_file_bytes);
        if (query.regex) {
            const QRegularExpression regex(query.query, spec->regexOptions);
            if (!regex.isValid())
                return failure(QStringLiteral("invalid_regex"), regex.errorString());
        }
        const QString include = query.include_glob.trimmed();
        if (!include.isEmpty()) {
            m_include = WorkspaceSearch::globRegex(include);
            if (!m_include->isValid())
                return failure(QStringLiteral("invalid_input"), QStringLiteral("Invalid include glob"));
        }
        m_limit = std::clamp(query.max_results, 1, 2000);
        m_offset = std::max(query.offset, 0);
        m_countAll = query.output != WorkspaceGrepOutput::Lines || query.totals;
        RetrievalEngine *engine = m_ctx.service ? m_ctx.service->retrievalEngine() : nullptr;
        if (engine)
            engine->flush();
        const bool ready = engine && engine->ngramReady();
        m_matcher = ready ? engine->ignoreMatcher() : PrefRuntime::loadWorkspaceIgnore(m_ctx.primaryRoot);

        m_outcome.ok = true;
        // Files are read on several threads; their hits are taken in walk
        // order, so the limit cuts where a scan of one file at a time would.
        OrderedTextScan scan(
            spec, [this] { return isCancelled(*m_ctx.cancel); },
            [&](const TextScanFile &file, TextScanResult &&result) { return merge(file, std::move(result)); });
        m_scan = &scan;
        setMostLines();
        WalkEnd end = WalkEnd::Done;
        if (!m_ctx.scope.files.isEmpty()) {
            for (const QString &file : m_ctx.scope.files) {
                QString display = PathGuard::relativeUnderRoots(file, m_ctx.primaryRoot, m_ctx.allRoots);
                if (display.isEmpty())
                    display = QDir::cleanPath(file);
                const QString name = QFileInfo(file).fileName();
                if (!passesInclude(pathBelowRoot(display), name))
                    continue;
                const QString absolute = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
                if (!scan.add(TextScanFile{absolute, display, name, TextScanFile::Kind::Unknown, true}))
                    break;
            }
        } else {
            // Index mode walks as the walk does and only leaves unread the
            // files the index holds and rules out, so files it never held
            // (other suffixes, larger files, past its file cap) are read.
            std::optional<RetrievalEngine::GrepNarrowing> narrowing;
            if (ready)
                narrowing = engine->grepNarrowing(query.query, query.regex);
            if (narrowing && narrowing->readable.size() > kMaxCandidates)
                narrowing.reset();
            const auto onFile = [&](const WalkEntry &entry) {
                if (entry.absolutePath.isEmpty()) {
                    if (entry.name.endsWith(QLatin1Char('/'))
                        || passesInclude(pathBelowRoot(entry.displayPath), entry.name))
                        m_outcome.unread_names.append(entry.displayPath);
                    return true;
                }
                if (!passesInclude(pathBelowRoot(entry.displayPath), entry.name))
                    return true;
                if (narrowing && narrowing->indexed->contains(entry.displayPath)
                    && !narrowing->readable.contains(entry.displayPath))
                    return true;
                return scan.add(TextScanFile{entry.absolutePath, entry.displayPath, entry.name, entry.kind, false});
            };
            // Searched as ripgrep searches it: a named folder, or a glob into a skipped one.
            end = walkRootsKept(narrowing ? engine : nullptr, m_ctx.scope.roots, m_ctx.primaryRoot, m_ctx.allRoots,
                                m_matcher, m_ctx.scope.includeIgnored, *m_ctx.cancel, onFile);
        }
        if (end != WalkEnd::Cancelled)
            scan.finish();
        m_scan = nullptr;
        if (end == WalkEnd::Cancelled || scan.cancelled())
            markCancelled(m_outcome);
        if (!m_outcome.cancelled && m_countAll)
            listCounted(spec);
        if (!m_outcome.cancelled)
            m_outcome.count = int(m_outcome.matches.size());
        return std::move(m_outcome);
    }

private:
    bool passesInclude(const QString &path, const QString &name) const
    {
        return !m_include || m_include->match(path).hasMatch() || m_include->match(name).hasMatch();
    }

    // With every file counted: the listed entries in ripgrep's path order, as
    // the ripgrep search lists them, and the totals. Listed lines are read
    // again from their files, so that no more than those are held.
    void listCounted(const std::shared_ptr<TextScanSpec> &spec)
    {
        const WorkspaceGrepOutput output = m_ctx.query.output;
        std::stable_sort(m_counted.begin(), m_counted.end(), [](const CountedFile &a, const CountedFile &b) {
            return comparePathsAsWalked(a.file.displayPath, b.file.displayPath) < 0;
        });
        qint64 lines = 0;
        for (const CountedFile &counted : std::as_const(m_counted))
            lines += counted.lines;
        m_outcome.total_files = int(m_counted.size());
        if (output != WorkspaceGrepOutput::Files)
            m_outcome.total_matches = lines;
        if (output != WorkspaceGrepOutput::Lines) {
            for (qsizetype i = m_offset; i < m_counted.size() && m_outcome.matches.size() < m_limit; ++i) {
                const TextScanFile &file = m_counted.at(i).file;
                m_outcome.matches.append(fileHit(file.displayPath, file.name));
                if (output == WorkspaceGrepOutput::Counts)
                    m_outcome.matches.last().count = m_counted.at(i).lines;
            }
            m_outcome.truncated = m_offset + m_outcome.matches.size() < m_counted.size();
            return;
        }
        qint64 skip = m_offset;
        qsizetype i = 0;
        while (i < m_counted.size() && skip >= m_counted.at(i).lines)
            skip -= m_counted.at(i++).lines;
        TextFileScanner scanner(spec);
        const std::atomic<bool> stop{false};
        for (; i < m_counted.size() && m_outcome.matches.size() < m_limit; ++i) {
            const TextScanFile &file = m_counted.at(i).file;
            TextScanResult again = scanner.scan(file, skip + m_limit - m_outcome.matches.size(), stop);
            for (auto &[line, snippet] : again.lines) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (m_outcome.matches.size() >= m_limit)
                    break;
                m_outcome.matches.append(fileHit(file.displayPath, file.name, line, std::move(snippet)));
            }
            skip = 0;
        }
        m_outcome.truncated = m_offset + m_outcome.matches.size() < lines;
    }

    // Lines a file still has to give: one tells that it matches; counting
    // takes all; otherwise up to the end of the listed ones and one more.
    void setMostLines()
    {
        const WorkspaceGrepOutput output = m_ctx.query.output;
        if (output == WorkspaceGrepOutput::Files)
            m_scan->setMostLines(1);
        else if (m_countAll)
            m_scan->setMostLines(std::numeric_limits<qsizetype>::max());
        else
            m_scan->setMostLines(m_offset - m_passed + m_limit - m_outcome.matches.size() + 1);
    }

    // Takes one file's hits, in walk order; false when the search must stop.
    bool merge(const TextScanFile &file, TextScanResult &&result)
    {
        if (result.read)
            ++m_outcome.files_scanned;
        // Named in the answer: a file left out silently reads as one without a match.
        if (result.tooLarge)
            m_outcome.skipped_large.append(file.displayPath);
        if (m_countAll) {
            if (!result.lines.isEmpty())
                m_counted.append(CountedFile{file, int(result.lines.size())});
            return true;
        }
        for (auto &[line, snippet] : result.lines) {
            if (m_passed < m_offset) {
                ++m_passed;
                continue;
            }
            if (m_outcome.matches.size() >= m_limit) {
                // Only a hit past the limit says the list was cut.
                m_outcome.truncated = true;
                return false;
            }
            m_outcome.matches.append(fileHit(file.displayPath, file.name, line, std::move(snippet)));
        }
        setMostLines();
        return true;
    }

    const GrepContext &m_ctx;
    std::optional<QRegularExpression> m_include;
    int m_limit = 200;
    qsizetype m_offset = 0;
    bool m_countAll = false;
    // Lines passed over for the offset.
    qsizetype m_passed = 0;
    // A file with a match, and its matching lines (only 1 known in files output).
    struct CountedFile {
        TextScanFile file;
        int lines = 0;
    };
    // When counting: every file with a match, in walk order.
    QList<CountedFile> m_counted;
    IgnoreMatcher m_matcher;
    WorkspaceSearchOutcome m_outcome;
    OrderedTextScan *m_scan = nullptr;
};
}

void setSettledFolderAgeForTesting(qint64 ms)
{
#ifdef Q_OS_LINUX
    s_settledAfterMs.store(ms);
#else
    Q_UNUSED(ms);
#endif
}

WorkspaceSearchOutcome WorkspaceSearch::grep(const WorkspaceGrepQuery &query, const CancelCheck &cancel) const
{
    if (query.query.isEmpty())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("query is required"));
    if (m_service && m_service->hasTunneledApiEndpoint()) {
        return runRemoteSearch(m_service, QStringLiteral("/v1/search/grep"),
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
    if (!m_service || !m_service->isOpen())
        return failure(QStringLiteral("workspace_required"), QStringLiteral("Open a workspace first"));
    GrepContext ctx;
    ctx.service = m_service;
    ctx.query = query;
    ctx.primaryRoot = m_service->root();
    ctx.allRoots = m_service->allRoots();
    ctx.cancel = &cancel;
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
        const PathResolveResult resolved = resolveSearchRoot(m_service, query.path);
        const QFileInfo info(resolved.absolutePath);
        if (resolved.ok && resolved.runtimeFile && info.isFile()) {
            // One of the program's own files (a command's log): searched
            // where it is, shown by its full path.
            scope.files.append(QDir::cleanPath(resolved.absolutePath));
            scope.includeIgnored = true;
        } else if (resolved.ok && info.exists() && (info.isFile() || info.isDir())) {
            if (rootEscapesOwning(resolved, ctx.allRoots))
                return failure(QStringLiteral("path_outside_workspace"),
                               QStringLiteral("Path escapes the workspace root"));
            (info.isDir() ? scope.roots : scope.files).append(QDir::cleanPath(resolved.absolutePath));
            scope.includeIgnored = true;
        } else {
            for (const QString &root : std::as_const(ctx.allRoots)) {
                for (const QString &match : suffixLookup(root, query.path)) {
                    if (!scope.files.contains(match))
                        scope.files.append(match);
                }
            }
            if (scope.files.isEmpty()) {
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
        if (!known.isEmpty() && !known.contains(query.type))
            return failure(QStringLiteral("invalid_input"),
                           QStringLiteral("Unknown file type \"%1\" (ripgrep's types: %2)")
                               .arg(query.type, known.join(QStringLiteral(", "))));
    }
    // Checked before any engine runs: ripgrep reads an unclosed "{" or "["
    // as an error too, and answers alike.
    if (const QString include = ctx.query.include_glob.trimmed(); !include.isEmpty() && !globRegex(include).isValid())
        return failure(QStringLiteral("invalid_input"), QStringLiteral("Invalid include glob"));
    if (std::optional<WorkspaceSearchOutcome> viaRipgrep = tryGrepWithRipgrep(ctx))
        return std::move(*viaRipgrep);
    // The built-in scan knows neither ripgrep's file types nor matches across lines.
    if (query.multiline || !query.type.isEmpty())
        return failure(QStringLiteral("unsupported"),
                       QStringLiteral("A search with multiline or type needs ripgrep (rg), which was not found"));
    return BuiltInScan(ctx).run();
}

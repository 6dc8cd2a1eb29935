#include "core/search/workspacesearch_p.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/index/retrievalengine.h"
#include "core/app/plainthreadpool.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/pathguard.h"

#include <QDir>
#include <QFileInfo>
#include <QQueue>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <memory>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace SearchDetail {
namespace {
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
    // Entries whose names are not UTF-8, held by their bytes (decodedNameBytes).
    QList<ListedEntry> undecodable;
    // Not opened or read for want of the process's resources: the errno.
    int resourceError = 0;
};

}

// A folder queued by the walk; kept walks hold it too.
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

namespace {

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
    // The folders entered to name those: a change in one changes the walk.
    QStringList undecodableFolders;
    QList<JudgedFile> files;
    // The folder's paths, each followed by a "/" (none when empty).
    QString absolutePrefix;
    QString displayPrefix;
    QString rootRelativePrefix;
    QList<WalkFolder> folders;
    // As WalkEnd::RulesUnread, or FolderUnread when `folderUnread`: the
    // errno, and nothing else is judged.
    int resourceError = 0;
    bool folderUnread = false;
    // The ignore files it holds, as FolderListing's.
    std::optional<QStringList> ignoreFiles;
    // Judged by more than its own entries and the rules above it (a link
    // followed, a root among its entries, a folder below listed, a swap
    // met): judged again whenever anything changed.
    bool readsBeyond = false;

    [[nodiscard]] WalkEntry entry(const JudgedFile &file) const
    {
        return WalkEntry{absolutePrefix + file.name, rootRelativePrefix + file.name,
                         file.displayPath.isEmpty() ? displayPrefix + file.name : file.displayPath, file.name,
                         file.kind, QString()};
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
        BeneathFs::Fd opened = BeneathFs::openFailsForTesting(-1, nameBytesOf(dir))
            ? BeneathFs::Fd()
            : BeneathFs::openLinkFreeFolder(base->fd.get(), nameBytesOf(canonical.mid(base->prefix.size())));
        if (opened.isValid()) {
            fd = opened.release();
            listing.realPath = canonical;
        } else if (errno != ENOSYS) {
            // Swapped for a link, or a folder above it was, since it was queued.
            if (IgnoreMatcher::isResourceError(errno))
                listing.resourceError = errno;
            return listing;
        }
    }
    if (fd < 0) {
        // Below the root a folder swapped for a link after it was queued is not entered.
        fd = BeneathFs::openFailsForTesting(-1, nameBytesOf(dir))
            ? -1
            : ::open(nameBytesOf(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            if (IgnoreMatcher::isResourceError(errno))
                listing.resourceError = errno;
            return listing;
        }
        // A folder above swapped for a link after this one was queued leads
        // the open elsewhere; the caller compares this with where it expects
        // the folder.
        listing.realPath = BeneathFs::openPath(fd);
    }
    listing.ignoreFiles.emplace();
    static const QStringList ignoreNames = IgnoreMatcher::ignoreFileNames();
    // The kind comes from the folder's records: no stat per entry.
    const bool read = LocalFileBackend::readFolder(fd, [&](const char *raw, unsigned char type, const struct stat *) {
        if (raw[0] == '.') {
            const QString name = decodedNameBytes(raw);
            // As rg: a ".git" link counts only where it leads to something.
            if (ignoreNames.contains(name)
                || (name == QLatin1String(".git")
                    && ((type != DT_LNK && type != DT_UNKNOWN) || ::faccessat(fd, raw, F_OK, 0) == 0)))
                listing.ignoreFiles->append(name);
            if (!hidden || name == QLatin1String(".") || name == QLatin1String(".."))
                return;
        }
        const TextScanFile::Kind kind = type == DT_LNK ? TextScanFile::Kind::Link
            : type == DT_REG                          ? TextScanFile::Kind::Regular
                                                      : TextScanFile::Kind::Other;
        if (!nameBytesAreUtf8(raw)) {
            listing.undecodable.append(ListedEntry{decodedNameBytes(raw), kind, type == DT_DIR});
            return;
        }
        entries.append(ListedEntry{decodedNameBytes(raw), kind, type == DT_DIR});
    });
    if (!read && IgnoreMatcher::isResourceError(errno))
        listing.resourceError = errno;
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

PlainThreadPool &listingPool()
{
    // Its own pool: walks run on the global one and wait here. The walk's
    // own thread mostly waits, so one per core; more than four only contend
    // for the folders' records and the allocator. Plain threads, as a walk
    // out of descriptors must still answer.
    static PlainThreadPool *const pool = new PlainThreadPool(std::clamp(QThread::idealThreadCount(), 1, 4), "SearchListing");
    return *pool;
}

QString childPath(const QString &dir, const QString &name)
{
    return dir == QLatin1String("/") ? dir + name : dir + QLatin1Char('/') + name;
}

// The files below a folder whose name is not UTF-8, none opened: each named
// by its whole path's bytes (\xNN), as the glob engines and rg name them, and
// judged in the held form by the rules of every folder on the way. Links are
// not entered nor named, as rg leaves them.
void nameFilesBelowUndecodable(const WalkContext &ctx, const WalkBase *base, const QString &absolute,
                               const QString &canonical, const QString &display, const QString &rootRelative,
                               IgnoreMatcher matcher, QList<WalkEntry> &out, QStringList &entered, int &resourceError,
                               bool &folderUnread)
{
    if (ctx.abandoned || resourceError)
        return;
    entered.append(absolute);
    const bool everything = ctx.everything;
    FolderListing listing = listFolder(absolute, false, everything, base, canonical);
    if (listing.resourceError) {
        resourceError = listing.resourceError;
        folderUnread = true;
        return;
    }
    if (!listing.ignoreFiles || (!listing.realPath.isEmpty() && listing.realPath != canonical))
        return;
    if (!everything) {
        matcher.ingestDirectory(absolute, display, *listing.ignoreFiles);
        if (matcher.resourceError()) {
            resourceError = matcher.resourceError();
            return;
        }
    }
    QList<ListedEntry> entries = std::move(listing.entries);
    entries.append(listing.undecodable);
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry &a, const ListedEntry &b) { return a.name < b.name; });
    const auto shownOf = [](const QString &held) { return escapedNameBytes(nameBytesOf(held)); };
    QList<const ListedEntry *> folders;
    for (const ListedEntry &listed : std::as_const(entries)) {
        if (listed.kind == TextScanFile::Kind::Link)
            continue;
        const QString judgedBy = display + QLatin1Char('/') + listed.name;
        if (listed.folder) {
            if (everything
                || (!matcher.ignoresDirectory(judgedBy) && !WorkspaceSearch::isDefaultSkipDirectoryName(listed.name)))
                folders.append(&listed);
            continue;
        }
        if (!everything && matcher.ignores(judgedBy, false))
            continue;
        const QString held = rootRelative + QLatin1Char('/') + listed.name;
        out.append(WalkEntry{QString(), shownOf(held), shownOf(judgedBy), shownOf(listed.name),
                             TextScanFile::Kind::Other, held});
    }
    for (const ListedEntry *folder : std::as_const(folders)) {
        nameFilesBelowUndecodable(ctx, base, childPath(absolute, folder->name), childPath(canonical, folder->name),
                                  display + QLatin1Char('/') + folder->name,
                                  rootRelative + QLatin1Char('/') + folder->name, matcher, out, entered,
                                  resourceError, folderUnread);
    }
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
    if (listing.resourceError) {
        judged.resourceError = listing.resourceError;
        judged.folderUnread = true;
        return judged;
    }
    judged.readsBeyond = dir.canonical.isEmpty() || !listing.undecodable.isEmpty();
    judged.ignoreFiles = listing.ignoreFiles;
    // Its entries would be taken for this folder's, unchecked.
    if (!dir.canonical.isEmpty() && !listing.realPath.isEmpty() && listing.realPath != dir.canonical) {
        judged.readsBeyond = true;
        return judged;
    }
    IgnoreMatcher &matcher = dir.rules;
    if (!dirDisplay.isEmpty() && !everything) {
        if (listing.ignoreFiles)
            matcher.ingestDirectory(dir.absolute, dirDisplay, *listing.ignoreFiles);
        else
            matcher.ingestDirectory(dir.absolute, dirDisplay);
    }
    if (!everything && matcher.resourceError()) {
        judged.resourceError = matcher.resourceError();
        return judged;
    }
    // Judged by their bytes, shown by them (\xNN).
    const auto below = [](const QString &folder, const QString &name) {
        return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    };
    for (const ListedEntry &listed : listing.undecodable) {
        const QString judgedBy = below(dirDisplay, listed.name);
        if (!everything && (listed.folder ? matcher.ignoresDirectory(judgedBy) : matcher.ignores(judgedBy, false)))
            continue;
        if (listed.folder && listed.kind != TextScanFile::Kind::Link && !dir.canonical.isEmpty()) {
            nameFilesBelowUndecodable(ctx, base, childPath(dir.absolute, listed.name),
                                      childPath(dir.canonical, listed.name), judgedBy,
                                      below(dir.rootRelative, listed.name), matcher, judged.undecodable,
                                      judged.undecodableFolders, judged.resourceError, judged.folderUnread);
            if (judged.resourceError)
                return judged;
            continue;
        }
        const QString shown = escapedNameBytes(nameBytesOf(listed.name));
        const QString slash = listed.folder ? QStringLiteral("/") : QString();
        judged.undecodable.append(WalkEntry{QString(), below(dir.rootRelative, shown) + slash,
                                            below(dirDisplay, shown) + slash, shown + slash, TextScanFile::Kind::Other,
                                            below(dir.rootRelative, listed.name) + slash});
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
    judged.readsBeyond = judged.readsBeyond || rootsAmongEntries;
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
            judged.readsBeyond = true;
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

}
}

// A kept walk folder by folder, in the walk's order.
struct SearchWalkFolders {
    struct Folder {
        // As it was queued: the rules above it included.
        SearchDetail::WalkFolder queued;
        QList<SearchDetail::WalkFolder> folders;
        std::optional<QStringList> ignoreFiles;
        bool readsBeyond = false;
        // Its files in the walk's list.
        qsizetype firstFile = 0;
        qsizetype fileCount = 0;
        // The root it lies in, by its place among the roots walked.
        qsizetype root = 0;
    };
    QList<Folder> folders;
    // Per root, in the order walked: its folders by path.
    QList<QHash<QString, qsizetype>> byPath;

    void add(Folder folder)
    {
        folder.root = byPath.size() - 1;
        byPath.last().insert(folder.queued.absolute, folders.size());
        folders.append(std::move(folder));
    }
};

namespace SearchDetail {
namespace {
std::shared_ptr<WalkContext> makeWalkContext(const QString &primaryRoot, const QStringList &allRoots, bool everything)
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
    return ctx;
}

// Breadth-first over each root: ignore files read per folder as it is
// entered, hidden entries, skip-list folders, ignored folders and links that
// leave their root left out, folder links not descended. `onFile` answers
// false to stop. The folders near the front of the queue are judged on other
// threads; the files are handed on in the walk's order on this one.
//
// `everything`: what ripgrep's "--no-ignore --hidden" searches: no ignore
// rule, skip-list folder or hidden entry is left out. `kept`, when given,
// is filled folder by folder. `watchedBy`, when given, watches every folder
// entered while `kept` and `enteredDirs` are filled; the first it does not
// watch goes to `unwatched` and ends their filling, as no such walk is kept.
WalkEnd walkRoots(const QStringList &roots, const QString &primaryRoot, const QStringList &allRoots,
                  const IgnoreMatcher &matcher, bool everything, const WorkspaceSearch::CancelCheck &cancel,
                  const std::function<bool(const WalkEntry &)> &onFile, QStringList *enteredDirs,
                  int *resourceError, SearchWalkFolders *kept = nullptr, const RetrievalEngine *watchedBy = nullptr,
                  QString *unwatched = nullptr)
{
    const auto enter = [&](const QString &dir) {
        if (watchedBy && (kept || enteredDirs) && !watchedBy->writeWatches(dir)) {
            *unwatched = dir;
            kept = nullptr;
            enteredDirs = nullptr;
        }
        if (enteredDirs)
            enteredDirs->append(dir);
    };
    const auto ctx = makeWalkContext(primaryRoot, allRoots, everything);
    qsizetype handed = 0;
    // However the walk ends, the folders judged ahead are of no more use.
    const auto leave = qScopeGuard([&] { ctx->abandoned = true; });
    // A folder handed to the pool, judged by whoever comes to it first: the
    // walk that reaches a folder still queued behind other searches' judges
    // it itself rather than wait.
    struct AheadJudge {
        std::packaged_task<JudgedFolder()> task;
        std::atomic_bool claimed{false};
        void runOnce()
        {
            if (!claimed.exchange(true))
                task();
        }
    };
    struct Queued {
        WalkFolder folder;
        std::shared_ptr<AheadJudge> ahead;
        std::future<JudgedFolder> judged;
    };
    for (const QString &root : roots) {
        std::deque<Queued> queue;
        const QString cleanRoot = QDir::cleanPath(root);
        const QString rootCanonical = QFileInfo(cleanRoot).canonicalFilePath();
        const std::shared_ptr<const WalkBase> base = openWalkBase(rootCanonical);
        queue.push_back(Queued{WalkFolder{cleanRoot, rootCanonical, QString(), QString(), matcher}, {}, {}});
        if (kept)
            kept->byPath.emplace_back();
        // The queue's first `ahead` folders are being judged on the pool.
        qsizetype ahead = 0;
        while (!queue.empty()) {
            if (isCancelled(cancel))
                return WalkEnd::Cancelled;
            Queued dir = std::move(queue.front());
            queue.pop_front();
            ahead = std::max<qsizetype>(ahead - 1, 0);
            for (; ahead < std::min(qsizetype(queue.size()), kJudgeAhead); ++ahead) {
                Queued &next = queue[size_t(ahead)];
                auto judge = std::make_shared<AheadJudge>();
                judge->task = std::packaged_task<JudgedFolder()>(
                    [ctx, base, folder = next.folder] { return judgeFolder(*ctx, base.get(), folder, false); });
                std::future<JudgedFolder> judged = judge->task.get_future();
                // Without a thread to be had, the walk judges the rest itself.
                if (!listingPool().start([judge] { judge->runOnce(); }))
                    break;
                next.ahead = std::move(judge);
                next.judged = std::move(judged);
            }
            enter(dir.folder.absolute);
            if (dir.ahead)
                dir.ahead->runOnce();
            const JudgedFolder judged = dir.judged.valid()
                ? dir.judged.get()
                : judgeFolder(*ctx, base.get(), dir.folder, dir.folder.absolute == cleanRoot);
            if (judged.resourceError) {
                if (resourceError)
                    *resourceError = judged.resourceError;
                return judged.folderUnread ? WalkEnd::FolderUnread : WalkEnd::RulesUnread;
            }
            for (const QString &entered : judged.undecodableFolders)
                enter(entered);
            if (kept) {
                const qsizetype count = judged.undecodable.size() + judged.files.size();
                kept->add({dir.folder, judged.folders, judged.ignoreFiles, judged.readsBeyond, handed, count});
                handed += count;
            }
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
                queue.push_back(Queued{folder, {}, {}});
        }
    }
    return WalkEnd::Done;
}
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

namespace {
// Past this many folders to read again, the walk is made whole on all threads.
constexpr int kMostJudgedAgain = 64;

bool sameRules(const IgnoreMatcher &a, const IgnoreMatcher &b)
{
    const QList<IgnoreMatcher::Rule> &x = a.rules();
    const QList<IgnoreMatcher::Rule> &y = b.rules();
    if (x.size() != y.size() || a.resourceError() != b.resourceError())
        return false;
    if (x.constData() == y.constData())
        return true;
    // What a rule is compiled from.
    return std::equal(x.cbegin(), x.cend(), y.cbegin(), [](const IgnoreMatcher::Rule &p, const IgnoreMatcher::Rule &q) {
        return p.pattern == q.pattern && p.scope == q.scope && p.negated == q.negated
            && p.directoryOnly == q.directoryOnly && p.valid == q.valid && p.precedence == q.precedence
            && p.fromRepository == q.fromRepository && p.repositoryBoundary == q.repositoryBoundary;
    });
}

bool sameQueued(const WalkFolder &a, const WalkFolder &b)
{
    return a.absolute == b.absolute && a.canonical == b.canonical && a.rootRelative == b.rootRelative
        && a.linkFreeUnder == b.linkFreeUnder && sameRules(a.rules, b.rules);
}

RetrievalEngine::SearchWalkFile keptFile(const WalkEntry &entry)
{
    return {entry.absolutePath, entry.rootRelative, entry.displayPath, entry.name,
            entry.kind == TextScanFile::Kind::Regular, entry.heldRelative};
}

// Whether judging again the folders that changed leaves the kept walk as it
// is: each yields the same files and folders as before (a file saved through
// a temporary file, renamed over its old name). No file is copied then.
// False when they differ or a folder cannot be judged; `judged` holds those
// judged, by their place in the kept walk.
bool walkUnchanged(RetrievalEngine *engine, const RetrievalEngine::SearchWalk &kept, const QSet<QString> &changed,
                   const QStringList &roots, const std::shared_ptr<WalkContext> &ctx,
                   QHash<qsizetype, JudgedFolder> *judged)
{
    const SearchWalkFolders &old = *kept.folders;
    QHash<qsizetype, std::shared_ptr<const WalkBase>> bases;
    for (qsizetype at = 0; at < old.folders.size(); ++at) {
        const SearchWalkFolders::Folder &folder = old.folders.at(at);
        if (!folder.readsBeyond && !changed.contains(folder.queued.absolute))
            continue;
        if (judged->size() >= kMostJudgedAgain || !engine->writeWatches(folder.queued.absolute))
            return false;
        auto base = bases.find(folder.root);
        if (base == bases.end())
            base = bases.insert(folder.root, openWalkBase(QFileInfo(QDir::cleanPath(roots.at(folder.root))).canonicalFilePath()));
        const JudgedFolder &now = *judged->insert(
            at, judgeFolder(*ctx, base->get(), folder.queued, folder.queued.rootRelative.isEmpty()));
        if (now.resourceError || now.readsBeyond != folder.readsBeyond || now.ignoreFiles != folder.ignoreFiles
            || now.undecodable.size() + now.files.size() != folder.fileCount || now.folders.size() != folder.folders.size())
            return false;
        for (qsizetype i = 0; i < now.undecodable.size(); ++i) {
            if (kept.files.at(folder.firstFile + i) != keptFile(now.undecodable.at(i)))
                return false;
        }
        const qsizetype first = folder.firstFile + now.undecodable.size();
        for (qsizetype i = 0; i < now.files.size(); ++i) {
            if (kept.files.at(first + i) != keptFile(now.entry(now.files.at(i))))
                return false;
        }
        for (qsizetype i = 0; i < now.folders.size(); ++i) {
            if (!sameQueued(now.folders.at(i), folder.folders.at(i)))
                return false;
        }
    }
    return true;
}

// The kept walk as a walk made now would give it, the same files in the same
// order: the folders whose entries changed since are judged again, and
// below one whose rules changed, each folder whose rules now differ; every
// other folder's files are taken as kept. `watched`: every folder judged
// again was watched before it was listed, so a change after is counted.
// None when the changes cannot be told, or too many folders are to be read.
std::shared_ptr<RetrievalEngine::SearchWalk>
updatedWalk(RetrievalEngine *engine, const RetrievalEngine::SearchWalk &kept, quint64 epoch, const QStringList &roots,
            const QString &primaryRoot, const QStringList &allRoots, const IgnoreMatcher &matcher, bool everything,
            const WorkspaceSearch::CancelCheck &cancel, bool *watched)
{
    const SearchWalkFolders *old = kept.folders.get();
    if (!old || kept.epoch > epoch || old->byPath.size() != roots.size())
        return {};
    const std::optional<QSet<QString>> changed = engine->foldersChangedSince(kept.epoch);
    if (!changed)
        return {};
    const auto ctx = makeWalkContext(primaryRoot, allRoots, everything);
    const auto leave = qScopeGuard([&] { ctx->abandoned = true; });
    auto walk = std::make_shared<RetrievalEngine::SearchWalk>();
    walk->key = kept.key;
    walk->epoch = epoch;
    // Its files were listed under the watches of the walk it brings up to date.
    walk->armSerial = kept.armSerial;
    // Judged by the look for no change, each as queued in the kept walk.
    QHash<qsizetype, JudgedFolder> judgedBefore;
    if (walkUnchanged(engine, kept, *changed, roots, ctx, &judgedBefore)) {
        *watched = true;
        walk->files = kept.files;
        walk->folders = kept.folders;
        return walk;
    }
    if (judgedBefore.size() >= kMostJudgedAgain || isCancelled(cancel))
        return {};
    int judgedAgain = 0;
    walk->files.reserve(kept.files.size() + 16);
    auto folders = std::make_shared<SearchWalkFolders>();
    folders->folders.reserve(old->folders.size() + 4);
    *watched = true;
    for (qsizetype r = 0; r < roots.size(); ++r) {
        const QString cleanRoot = QDir::cleanPath(roots.at(r));
        const QString rootCanonical = QFileInfo(cleanRoot).canonicalFilePath();
        std::optional<std::shared_ptr<const WalkBase>> base;
        const QHash<QString, qsizetype> &oldByPath = old->byPath.at(r);
        folders->byPath.emplace_back().reserve(oldByPath.size());
        // A folder and whether the folders above it changed in a way their
        // rules need not show (a repository made or removed).
        QQueue<std::pair<WalkFolder, bool>> queue;
        queue.enqueue({WalkFolder{cleanRoot, rootCanonical, QString(), QString(), matcher}, false});
        while (!queue.isEmpty()) {
            if (isCancelled(cancel))
                return {};
            auto [dir, aboveChanged] = queue.dequeue();
            const auto at = oldByPath.constFind(dir.absolute);
            const SearchWalkFolders::Folder *before = at == oldByPath.cend() ? nullptr : &old->folders.at(*at);
            SearchWalkFolders::Folder now;
            now.firstFile = walk->files.size();
            if (before && !aboveChanged && !before->readsBeyond && !changed->contains(dir.absolute)
                && sameQueued(before->queued, dir)) {
                for (qsizetype i = before->firstFile; i < before->firstFile + before->fileCount; ++i)
                    walk->files.append(kept.files.at(i));
                now = *before;
                now.firstFile = walk->files.size() - before->fileCount;
                for (const WalkFolder &folder : std::as_const(now.folders))
                    queue.enqueue({folder, false});
                folders->add(std::move(now));
                continue;
            }
            if (++judgedAgain > kMostJudgedAgain)
                return {};
            *watched = *watched && engine->writeWatches(dir.absolute);
            const auto judgedAlready =
                before && sameQueued(before->queued, dir) ? judgedBefore.constFind(*at) : judgedBefore.cend();
            if (!base && judgedAlready == judgedBefore.cend())
                base = openWalkBase(rootCanonical);
            const JudgedFolder judged = judgedAlready != judgedBefore.cend()
                ? *judgedAlready
                : judgeFolder(*ctx, base->get(), dir, dir.absolute == cleanRoot);
            if (judged.resourceError)
                return {};
            for (const QString &entered : judged.undecodableFolders)
                *watched = *watched && engine->writeWatches(entered);
            for (const WalkEntry &entry : judged.undecodable)
                walk->files.append(keptFile(entry));
            for (const JudgedFile &file : judged.files)
                walk->files.append(keptFile(judged.entry(file)));
            const bool below = aboveChanged || !before || before->ignoreFiles != judged.ignoreFiles;
            for (const WalkFolder &folder : judged.folders)
                queue.enqueue({folder, below});
            folders->add({std::move(dir), judged.folders, judged.ignoreFiles, judged.readsBeyond, now.firstFile,
                          walk->files.size() - now.firstFile});
        }
    }
    walk->folders = std::move(folders);
    return walk;
}
}

std::shared_ptr<const RetrievalEngine::SearchWalk>
currentSearchWalk(RetrievalEngine *engine, const QString &key, quint64 epoch, const QStringList &roots,
                  const QString &primaryRoot, const QStringList &allRoots, const IgnoreMatcher &matcher,
                  bool everything, const WorkspaceSearch::CancelCheck &cancel)
{
    if (auto kept = engine->searchWalk(key, epoch))
        return kept;
    std::shared_ptr<const RetrievalEngine::SearchWalk> before = engine->searchWalkToUpdate(key);
    if (!before)
        return {};
    bool watched = false;
    std::shared_ptr<const RetrievalEngine::SearchWalk> updated =
        updatedWalk(engine, *before, epoch, roots, primaryRoot, allRoots, matcher, everything, cancel, &watched);
    if (updated && watched)
        engine->keepSearchWalk(updated, {});
    // The walk replaced is freed by another thread, as its strings are many;
    // without one to be had, here.
    if (updated && updated->files.constData() != before->files.constData())
        (void)listingPool().start([dropped = std::move(before)] {});
    return updated;
}

WalkEnd walkRootsKept(RetrievalEngine *engine, const QStringList &roots, const QString &primaryRoot,
                      const QStringList &allRoots, IgnoreMatcher &matcher, bool everything,
                      const WorkspaceSearch::CancelCheck &cancel, const std::function<bool(const WalkEntry &)> &onFile,
                      int *resourceError, bool keptTried)
{
    const std::optional<quint64> epoch = engine ? engine->trustedWatchEpoch() : std::nullopt;
    if (!epoch)
        return walkRoots(roots, primaryRoot, allRoots, matcher, everything, cancel, onFile, nullptr, resourceError);
    const QString key = searchWalkKey(roots, primaryRoot, allRoots, matcher, everything);
    // Past the watch cap a walk is never kept: listing its files for keeping
    // would only add to the walk.
    if (engine->searchWalkUnkeepable(key, *epoch))
        return walkRoots(roots, primaryRoot, allRoots, matcher, everything, cancel, onFile, nullptr, resourceError);
    if (const auto kept = keptTried ? nullptr
                                    : currentSearchWalk(engine, key, *epoch, roots, primaryRoot, allRoots, matcher,
                                                        everything, cancel)) {
        for (const RetrievalEngine::SearchWalkFile &file : kept->files) {
            if (isCancelled(cancel))
                return WalkEnd::Cancelled;
            if (!onFile(WalkEntry{file.absolutePath, file.rootRelative, file.displayPath, file.name,
                                  file.regular ? TextScanFile::Kind::Regular : TextScanFile::Kind::Unknown,
                                  file.heldRelative}))
                return WalkEnd::Stopped;
        }
        return WalkEnd::Done;
    }
    auto walk = std::make_shared<RetrievalEngine::SearchWalk>();
    walk->key = key;
    walk->epoch = *epoch;
    walk->armSerial = engine->watchArmSerial();
    auto folders = std::make_shared<SearchWalkFolders>();
    QStringList dirs;
    QString unwatched;
    bool stopped = false;
    const WalkEnd end = walkRoots(
        roots, primaryRoot, allRoots, matcher, everything, cancel,
        [&](const WalkEntry &entry) {
            // Kept by no one: the walk goes on for the caller alone.
            if (!unwatched.isEmpty())
                return !stopped && onFile(entry);
            walk->files.append(keptFile(entry));
            // Past the limit the walk goes on for the list alone.
            if (!stopped)
                stopped = !onFile(entry);
            return true;
        },
        &dirs, resourceError, folders.get(), engine, &unwatched);
    if (!unwatched.isEmpty()) {
        engine->noteUnwatchedWalkFolder(key, walk->armSerial, *epoch, unwatched);
        // What was listed for keeping is freed by another thread; without one
        // to be had, here.
        (void)listingPool().start([dropped = std::move(walk), spent = std::move(folders)] {});
        return end == WalkEnd::Done && stopped ? WalkEnd::Stopped : end;
    }
    if (end == WalkEnd::Done) {
        walk->folders = std::move(folders);
        engine->keepSearchWalk(std::move(walk), dirs);
    }
    return end == WalkEnd::Done && stopped ? WalkEnd::Stopped : end;
}

} // namespace SearchDetail

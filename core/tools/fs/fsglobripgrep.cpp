#include "core/tools/fs/fsglobtool.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/search/ripgrepprocess.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/orderedtaskqueue.h"
#include "core/workspace/pathguard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QVarLengthArray>

#ifdef Q_OS_LINUX
#include "core/app/beneathfs.h"

#include <QMutex>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace FsGlob {
namespace {
constexpr int kStartTimeoutMs = 5000;
constexpr int kKillWaitMs = 2000;
constexpr int kPollMs = 100;
// Keeps ripgrep's command line short in a root of very many folders.
constexpr qsizetype kMaxPrunedFolders = 256;
// Files are judged once the ignore files of their folders have been read on
// other threads, and at the latest this many behind the newest listed one.
constexpr size_t kJudgeBehind = 256;
// Matches are sorted in runs of this many while ripgrep still lists, so that
// once it is done only the last run is sorted and merged into the others.
constexpr size_t kSortRun = 512;
constexpr unsigned kReadThreads = 4;
// Folders come about as fast as a reader probes one: woken for each, a
// reader would sleep and wake again once a folder.
constexpr size_t kReadWakeBatch = 4;
constexpr int kLineBreakDepth = 24;

bool hiddenName(QStringView name)
{
    return name.startsWith(QLatin1Char('.'));
}

// Listing names is bound by the kernel's folder reads, not by cores: past
// four walkers ripgrep's threads mostly wait on one another, and the other
// cores stay with the ignore-file readers and the judging here.
int ripgrepThreads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 4);
}

#ifdef Q_OS_LINUX
// How long a folder's change time must lie in the past before "holds none of
// the ignore-file names" is kept for it: a change made within the file
// system's time step of an earlier one may leave that time as it was.
std::atomic<qint64> s_settledNs{qint64(2) * 1000 * 1000 * 1000};

qint64 nanoseconds(const timespec &t)
{
    return qint64(t.tv_sec) * 1000 * 1000 * 1000 + t.tv_nsec;
}

// Folders found to hold none of the ignore-file names nor a ".git", by device
// and inode, with their change times then: any entry made, removed or
// renamed in a folder, and any change of its own mode, moves them on, so
// while they stand the folder holds none still. Kept between calls, so that
// a folder costs one stat instead of a probe of each name; a folder that
// holds one is read anew every call.
class FoldersWithoutRules final {
public:
    static FoldersWithoutRules &instance()
    {
        static FoldersWithoutRules folders;
        return folders;
    }

    [[nodiscard]] bool holdsNone(const struct stat &folder)
    {
        const QMutexLocker lock(&m_mutex);
        const auto found = m_folders.constFind(quint64(folder.st_ino));
        return found != m_folders.constEnd() && found->device == quint64(folder.st_dev)
            && found->changed == nanoseconds(folder.st_ctim) && found->modified == nanoseconds(folder.st_mtim);
    }

    // Whether remember keeps `folder`, whose stat followed the clock reading `before`.
    [[nodiscard]] static bool settled(const struct stat &folder, qint64 before)
    {
        const qint64 settled = before - s_settledNs.load(std::memory_order_relaxed);
        return nanoseconds(folder.st_ctim) < settled && nanoseconds(folder.st_mtim) < settled;
    }

    // `before`: the clock read before `folder` was.
    void remember(const struct stat &folder, qint64 before)
    {
        if (!settled(folder, before))
            return;
        const QMutexLocker lock(&m_mutex);
        if (m_folders.size() >= kMaxFolders)
            m_folders.clear();
        m_folders.insert(quint64(folder.st_ino),
                         Times{quint64(folder.st_dev), nanoseconds(folder.st_ctim), nanoseconds(folder.st_mtim)});
    }

private:
    static constexpr qsizetype kMaxFolders = 1 << 16;
    struct Times {
        quint64 device = 0;
        qint64 changed = 0;
        qint64 modified = 0;
    };
    QMutex m_mutex;
    // By inode: folders of another device with the same one take turns.
    QHash<quint64, Times> m_folders;
};

// Only file systems that keep a folder's change time as the kernel's own
// clock gives it, on every change of its entries.
bool keepsFolderTimes(int fd)
{
    struct statfs fs;
    if (fd < 0 || ::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL: // ext2, ext3, ext4
    case 0x58465342UL: // xfs
    case 0x9123683EUL: // btrfs
    case 0x01021994UL: // tmpfs
        return true;
    default:
        return false;
    }
}

qint64 realtimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}
#endif

QString joined(const QString &directory, QStringView name)
{
    if (directory.isEmpty())
        return name.toString();
    QString path;
    path.reserve(directory.size() + 1 + name.size());
    return path.append(directory).append(QLatin1Char('/')).append(name);
}

// Decides for each file ripgrep lists below a search root whether the walk
// would have listed it: hidden, skip-named, ignored and linked folders on the
// way and the file's own rules, as the walk meets them level by level. Each
// folder is judged once; ripgrep lists a folder's files together, so the last
// folder is kept at hand.
class WalkRules final {
public:
    WalkRules(const Search &search, const QString &searchRoot)
        : m_search(search)
        , m_searchRoot(searchRoot)
    {
    }

    // Whether the walk would leave out a folder, by its path from the search root.
    bool excludesFolder(const QString &directory) { return level(directory).excluded; }

    // Whether the file's own name and path can match at all; the folders on
    // its way are judged by fileMatch. `path` is relative to the search
    // root, as ripgrep prints it when run inside it.
    bool mayMatch(QStringView path) const
    {
        const QStringView name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        if (name.isEmpty() || hiddenName(name))
            return false;
        return m_search.regex.match(path).hasMatch() || m_search.regex.match(name).hasMatch();
    }

    // Starts reading the ignore files of the folders on the way to a file
    // that mayMatch, on other threads, before the file is judged. Answers
    // the read of the file's folder, which is queued after those above it.
    size_t readAhead(QStringView path)
    {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QStringView directory = slash < 0 ? QStringView() : path.left(slash);
        if (m_lastRead && directory == *m_lastRead)
            return m_lastReadTask;
        // From the folder up to the first one already queued: every folder
        // above a queued one is queued too.
        QVarLengthArray<QString, 8> missing;
        const Ahead *above = nullptr;
        for (qsizetype end = directory.size();;) {
            QString key = directory.left(end).toString();
            const auto found = m_reads.constFind(key);
            if (found != m_reads.constEnd()) {
                above = &*found;
                break;
            }
            missing.append(std::move(key));
            end = end == 0 ? -1 : directory.lastIndexOf(QLatin1Char('/'), end - 1);
            if (end < 0)
                break;
        }
        for (qsizetype i = missing.size() - 1; i >= 0; --i) {
            QString &key = missing[i];
            FolderRead read;
            read.absolute = key.isEmpty() ? m_searchRoot : m_searchRoot + QLatin1Char('/') + key;
            read.directory = key;
            read.rootFd = rootFd();
            read.relative = above ? relativeBelow(*above, key, read.absolute) : relativeOf(read.absolute);
            Ahead ahead{0, read.relative, read.absolute};
            if (knownWithoutRules(read)) {
                // Nothing of its own to wait for: the reads of the folders above it.
                ahead.task = above ? above->task : kNoRead;
                ahead.own = false;
            } else {
                ahead.task = m_readQueue.push(std::move(read));
                ++m_pushed;
            }
            above = &*m_reads.insert(std::move(key), std::move(ahead));
        }
        m_lastRead = directory.toString();
        m_lastReadTask = above->task;
        return m_lastReadTask;
    }

    // The errno of the first folder whose ignore files could not be read for
    // IgnoreMatcher::isResourceError, or 0: what was judged since is wrong.
    [[nodiscard]] int resourceError() const { return m_resourceError; }

    // Whether a read readAhead answered has run, with all queued before it.
    [[nodiscard]] bool readDone(size_t task) const { return task == kNoRead || m_readQueue.doneUpTo(task); }

    // How many reads readAhead has queued.
    [[nodiscard]] size_t readsQueued() const { return m_pushed; }

    // Reads queued too few at a time to wake a reader wait for the judging
    // otherwise, until kJudgeBehind files later or ripgrep's end.
    void wakeReaders() { m_readQueue.wakeForUntaken(); }

    // A file that mayMatch, once its folders are read: its path from the
    // workspace root and its match.
    std::optional<std::pair<QString, QJsonObject>> fileMatch(QStringView path)
    {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QStringView name = path.mid(slash + 1);
        const QStringView directory = slash < 0 ? QStringView() : path.left(slash);
        if (!m_last || m_lastDirectory != directory) {
            m_lastDirectory = directory.toString();
            m_last = &complete(level(m_lastDirectory));
        }
        const Level &folder = *m_last;
        if (folder.excluded)
            return std::nullopt;
        const QString relative = joined(folder.relative, name);
        if (folder.matcher.ignores(relative, false))
            return std::nullopt;
        // ripgrep lists regular files and never links; only a name that did not
        // survive decoding may stand for no file at all.
        if (name.contains(QChar::ReplacementCharacter) || !folder.linksPass) {
            const QFileInfo info(joined(m_searchRoot, path));
            if (!info.exists() || info.isDir() || PathGuard::isLink(info))
                return std::nullopt;
            if (!folder.linksPass && !entryPassesLinkRules(info, m_search.workspaceRoots))
                return std::nullopt;
        }
        QJsonObject match = matchObject(relative, name.toString(), false);
        return std::pair{relative, std::move(match)};
    }

private:
    // One folder's own ignore rules, read on any thread as ingestDirectory
    // reads them.
    struct FolderRead {
        QString absolute;
        // From the search root.
        QString directory;
        QString relative;
        // The search root's, or -1.
        int rootFd = -1;
#ifdef Q_OS_LINUX
        // Set when knownWithoutRules may keep the folder: the device the
        // folder probed must be on.
        std::optional<quint64> keptOn;
#endif
        QList<IgnoreMatcher::Rule> rules;
        // As GlobFolder's: `rules` lack those of a file not read for it.
        int resourceError = 0;
    };

    static QString readGlobalExcludes(FolderRead &read)
    {
        return IgnoreMatcher::readFileText(IgnoreMatcher::kCurrentFolder,
                                           nameBytesOf(IgnoreMatcher::globalExcludesFile()), &read.resourceError);
    }

    static void readFolder(FolderRead &read)
    {
        if (read.relative.isEmpty())
            return;
        beforeFolderRead(read.directory);
#ifdef Q_OS_LINUX
        if (read.rootFd >= 0 && readFolderByHandle(read))
            return;
#endif
        const QDir dir(read.absolute);
        // ".git" only where it is: it marks a repository nested below another.
        QStringList names = IgnoreMatcher::ignoreFileNames();
        if (QFileInfo::exists(dir.filePath(QStringLiteral(".git"))))
            names << QStringLiteral(".git");
        read.rules = IgnoreMatcher::folderRules(
            read.relative, names,
            [&](const QString &name) {
                return IgnoreMatcher::readFileText(IgnoreMatcher::kCurrentFolder, nameBytesOf(dir.filePath(name)),
                                                   &read.resourceError);
            },
            [&] { return IgnoreMatcher::insideRepository(read.absolute); }, [&] { return readGlobalExcludes(read); });
    }

#ifdef Q_OS_LINUX
    // The same through the folder's handle, reached from the search root's
    // through no link: each name is probed and only one that is there opened,
    // cheaper than a failed open of each by its whole path. False
    // when the kernel cannot open a folder that way, or asks to try again;
    // a folder not opened for want of descriptors or memory is resourceError.
    static bool readFolderByHandle(FolderRead &read)
    {
        BeneathFs::Fd opened;
        int fd = read.rootFd;
        if (!read.directory.isEmpty()) {
            const QByteArray directory = nameBytesOf(read.directory);
            if (read.keptOn ? noneInFolderKept(read, directory) : !anyNameBelow(read.rootFd, directory))
                return true;
            opened = BeneathFs::openLinkFreeFolder(read.rootFd, directory);
            if (!opened.isValid()) {
                if (IgnoreMatcher::isResourceError(errno))
                    read.resourceError = errno;
                return errno != ENOSYS && errno != EAGAIN;
            }
            fd = opened.get();
        }
        QStringList names;
        const QList<QByteArray> &encoded = encodedIgnoreFileNames();
        for (qsizetype i = 0; i < encoded.size(); ++i) {
            if (::faccessat(fd, encoded.at(i).constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
                names << IgnoreMatcher::ignoreFileNames().at(i);
        }
        // As QFileInfo::exists: a link to a ".git" counts, a dangling one does not.
        if (::faccessat(fd, ".git", F_OK, 0) == 0)
            names << QStringLiteral(".git");
        if (names.isEmpty())
            return true;
        read.rules = IgnoreMatcher::folderRules(
            read.relative, names,
            [&](const QString &name) {
                return IgnoreMatcher::readFileText(fd, QFile::encodeName(name), &read.resourceError);
            },
            [&] { return IgnoreMatcher::insideRepository(read.absolute); }, [&] { return readGlobalExcludes(read); });
        return true;
    }

    // anyNameBelow's answer for a folder knownWithoutRules may keep, probed
    // through its own handle: the stat kept is of the very folder probed,
    // whichever folder its path names before or after.
    static bool noneInFolderKept(const FolderRead &read, const QByteArray &directory)
    {
        const qint64 before = realtimeNs();
        const BeneathFs::Fd folder{::openat(read.rootFd, directory.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        struct stat st;
        if (!folder.isValid() || ::fstat(folder.get(), &st) != 0 || quint64(st.st_dev) != *read.keptOn)
            return !anyNameBelow(read.rootFd, directory);
        if (anyNameBelow(folder.get(), QByteArrayLiteral(".")))
            return false;
        FoldersWithoutRules::instance().remember(st, before);
        return true;
    }

    static const QList<QByteArray> &encodedIgnoreFileNames()
    {
        static const QList<QByteArray> encoded = [] {
            QList<QByteArray> bytes;
            for (const QString &name : IgnoreMatcher::ignoreFileNames())
                bytes << QFile::encodeName(name);
            return bytes;
        }();
        return encoded;
    }

    // Whether the folder may hold an ignore file or a ".git", probed by its
    // path from the search root, so that a folder with none (most are) costs
    // no open of its own. The path may pass a link: only "none" is taken
    // from it, which the folder reached through no link would answer as
    // well, and where it gives none at all. Only a name not there is none: a
    // path past PATH_MAX may name a folder that opens and holds one.
    static bool anyNameBelow(int rootFd, const QByteArray &directory)
    {
        const auto mayBe = [&](const QByteArray &path, int flags) {
            return ::faccessat(rootFd, path.constData(), F_OK, flags) == 0 || (errno != ENOENT && errno != ENOTDIR);
        };
        QByteArray path = directory + '/';
        const qsizetype folderEnd = path.size();
        for (const QByteArray &name : encodedIgnoreFileNames()) {
            path.truncate(folderEnd);
            path += name;
            if (mayBe(path, AT_SYMLINK_NOFOLLOW))
                return true;
        }
        // A ".git" link is not followed: a dangling one, which makes no
        // repository, is looked at through the folder, and "none" stays true
        // while the folder's entries do (FoldersWithoutRules).
        path.truncate(folderEnd);
        path += ".git";
        return mayBe(path, AT_SYMLINK_NOFOLLOW);
    }
#endif

    struct Ahead {
        size_t task = 0;
        QString relative;
        QString absolute;
        // `task` is the folder's own read, not only one above it.
        bool own = true;
    };

    static constexpr size_t kNoRead = size_t(-1);

    // Whether an earlier call found the folder without ignore files and it
    // has not changed since, so that it needs no read; else `read` keeps its
    // device, for its read to keep it by.
    bool knownWithoutRules(FolderRead &read) const
    {
#ifdef Q_OS_LINUX
        if (!m_timedDevice || read.relative.isEmpty() || read.rootFd < 0 || read.directory.isEmpty())
            return false;
        // The folder the read's probes reach, links on the way followed as there.
        const qint64 before = realtimeNs();
        struct stat folder;
        if (::fstatat(read.rootFd, nameBytesOf(read.directory).constData(), &folder, 0) != 0
            || !S_ISDIR(folder.st_mode) || quint64(folder.st_dev) != *m_timedDevice)
            return false;
        if (FoldersWithoutRules::instance().holdsNone(folder))
            return true;
        // One changed of late would not be kept: it is not opened for that.
        if (FoldersWithoutRules::settled(folder, before))
            read.keptOn = quint64(folder.st_dev);
        return false;
#else
        Q_UNUSED(read);
        return false;
#endif
    }

    QString relativeOf(const QString &absolute) const
    {
        return PathGuard::relativeUnderRoots(absolute, m_search.workspaceRoot, m_search.workspaceRoots);
    }

    // A folder's path from the workspace as its parent's and its name: below
    // a folder in a root, a folder lies in the same root unless it is a root
    // itself, which relativeUnderRoots names on its own.
    QString relativeBelow(const Ahead &parent, const QString &directory, const QString &absolute) const
    {
#ifndef Q_OS_WIN
        const QStringView name = QStringView(directory).mid(directory.lastIndexOf(QLatin1Char('/')) + 1);
        const bool root = std::any_of(m_roots.cbegin(), m_roots.cend(), [&](const QString &r) {
            return absolute.compare(r, pathCaseSensitivity(r)) == 0;
        });
        // Joined below "/", the path starts with "//", which the roots' clean form does not.
        if (!parent.relative.isEmpty() && !root && !name.contains(QLatin1Char('\\'))
            && !m_searchRoot.endsWith(QLatin1Char('/')))
            return joined(parent.relative, name);
#else
        Q_UNUSED(parent);
        Q_UNUSED(directory);
#endif
        return relativeOf(absolute);
    }

    struct Level {
        IgnoreMatcher matcher;
        // From the search root.
        QString directory;
        QString absolute;
        // From the workspace root, as the results name files.
        QString relative;
        bool excluded = false;
        // The folder and every folder above it up to the search root passed
        // the link rules: a file in it that is no link passes them too.
        bool linksPass = false;
        // The folder's own ignore files are in `matcher`.
        bool ingested = false;
    };

    // Reads the folder's ignore files as the walk does: a missing one costs
    // one failed open. A folder read ahead is taken from its thread.
    void ingest(Level &level)
    {
        if (level.relative.isEmpty())
            return;
        const auto read = m_reads.constFind(level.directory);
        int error = 0;
        if (read != m_reads.constEnd()) {
            if (!read->own)
                return;
            const FolderRead &done = m_readQueue.wait(read->task);
            level.matcher.appendRules(done.rules);
            error = done.resourceError;
        } else {
            level.matcher.ingestDirectory(level.absolute, level.relative);
            error = level.matcher.resourceError();
        }
        if (error && !m_resourceError)
            m_resourceError = error;
    }

    // The folder's own ignore files are read when a file in it or a folder
    // below it is judged, not when only the folder itself is.
    Level &level(const QString &directory)
    {
        const auto cached = m_levels.find(directory);
        if (cached != m_levels.end())
            return *cached;
        Level level;
        level.directory = directory;
        const auto read = m_reads.constFind(directory);
        if (read != m_reads.constEnd()) {
            level.absolute = read->absolute;
            level.relative = read->relative;
        } else {
            level.absolute = directory.isEmpty() ? m_searchRoot : m_searchRoot + QLatin1Char('/') + directory;
            level.relative = relativeOf(level.absolute);
        }
        if (directory.isEmpty()) {
            level.linksPass = entryPassesLinkRules(QFileInfo(level.absolute), m_search.workspaceRoots);
            level.matcher = m_search.matcher;
        } else {
            const qsizetype slash = directory.lastIndexOf(QLatin1Char('/'));
            const Level &parent = complete(this->level(slash < 0 ? QString() : directory.left(slash)));
            const QString name = directory.mid(slash + 1);
            // A folder below a root has a path from it; one without lies in no root.
            level.excluded = parent.excluded || level.relative.isEmpty() || hiddenName(name)
                || WorkspaceSearch::isDefaultSkipDirectoryName(name);
            // ripgrep enters no link: below a folder that passed, a folder is
            // where its path says and passes as well.
            if (!level.excluded && !parent.linksPass) {
                const QFileInfo info(level.absolute);
                level.excluded = PathGuard::isLink(info) || !entryPassesLinkRules(info, m_search.workspaceRoots);
            }
            level.excluded = level.excluded || parent.matcher.ignoresDirectory(level.relative);
            if (!level.excluded) {
                level.linksPass = parent.linksPass;
                level.matcher = parent.matcher;
            }
        }
        return *m_levels.emplace(directory, std::move(level));
    }

    const Level &complete(Level &level)
    {
        if (!level.ingested && !level.excluded)
            ingest(level);
        level.ingested = true;
        return level;
    }

    const Search &m_search;
    const QString m_searchRoot;
    // The workspace roots as relativeUnderRoots compares them.
    const QStringList m_roots = [this] {
        QStringList roots;
        for (const QString &root : m_search.workspaceRoots.isEmpty() ? QStringList{m_search.workspaceRoot}
                                                                     : m_search.workspaceRoots)
            roots << PathGuard::normalize(root);
        return roots;
    }();
    QHash<QString, Level> m_levels;
    int m_resourceError = 0;
    QString m_lastDirectory;
    const Level *m_last = nullptr;
    QHash<QString, Ahead> m_reads;
    // The folder of the file last read ahead.
    std::optional<QString> m_lastRead;
    size_t m_lastReadTask = 0;
    // Reads readAhead has queued.
    size_t m_pushed = 0;
#ifdef Q_OS_LINUX
    int rootFd() const { return m_rootFd.get(); }
    const BeneathFs::Fd m_rootFd{BeneathFs::openBase(m_searchRoot)};
    const std::optional<quint64> m_timedDevice = [this]() -> std::optional<quint64> {
        struct stat root;
        if (!keepsFolderTimes(rootFd()) || ::fstat(rootFd(), &root) != 0)
            return std::nullopt;
        return quint64(root.st_dev);
    }();
#else
    static int rootFd() { return -1; }
#endif
    // Last, so that it is gone, its threads ended, before what they read.
    OrderedTaskQueue<FolderRead> m_readQueue{&WalkRules::readFolder, kReadThreads, 0, kReadWakeBatch};
};

enum class RunOutcome { Listed, Failed, Aborted, RulesUnread };

// rg's "**" never crosses a line break, so its glob leaves out every file
// below a folder whose name holds one. These globs list the files below the
// first such folder on a path, up to kLineBreakDepth folders deep and any
// deeper when no other line break follows, for the pattern here to judge.
QStringList lineBreakFolderGlobs()
{
    QStringList below{QStringLiteral("*")};
    for (int depth = 1; depth < kLineBreakDepth; ++depth)
        below << QStringLiteral("*/").repeated(depth) + QLatin1Char('*');
    below << QStringLiteral("*/").repeated(kLineBreakDepth) + QStringLiteral("**");
    for (QString &glob : below)
        glob.prepend(QStringLiteral("**/*\n*/"));
    return below;
}

// The pattern's glob and those of lineBreakFolderGlobs. A second glob makes
// rg match every path twice (a sixth slower over many files), so they go in
// one group when the pattern's glob holds no brace or comma of its own (nor
// a leading "!", which a group reads as a name, or a leading "**" other than
// "**/", which a group reads as "*"); they
// have no letters, which ignoring case leaves alone.
QStringList patternGlobOptions(const QString &glob, bool recursive)
{
    if (glob.isEmpty())
        return {};
    if (!recursive)
        return {QStringLiteral("--iglob=") + glob};
    const QStringList lineBreaks = lineBreakFolderGlobs();
    const bool grouped = !glob.startsWith(QLatin1Char('!')) && !glob.contains(QLatin1Char('{'))
        && !glob.contains(QLatin1Char('}')) && !glob.contains(QLatin1Char(','))
        && (!glob.startsWith(QLatin1String("**")) || glob.startsWith(QLatin1String("**/")));
    if (!grouped)
        return {QStringLiteral("--iglob=") + glob, QStringLiteral("--glob={") + lineBreaks.join(QLatin1Char(',')) + QLatin1Char('}')};
    return {QStringLiteral("--iglob={") + glob + QLatin1Char(',') + lineBreaks.join(QLatin1Char(',')) + QLatin1Char('}')};
}

// Folders below the search root that ripgrep need not enter: the walk leaves
// them out by rules known before the run (those of the root's ignore files and
// the workspace's settings), which no ignore file deeper down can undo. Named
// to ripgrep only when the name holds nothing its glob syntax reads.
QStringList prunedFolderGlobs(WalkRules &rules, const QString &searchRoot)
{
    static const QRegularExpression plain(QStringLiteral("^[^!#*?\\[\\]{}\\\\\\s/][^*?\\[\\]{}\\\\/]*$"));
    QStringList globs;
    const QStringList folders = QDir(searchRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : folders) {
        if (globs.size() >= kMaxPrunedFolders)
            break;
        if (WorkspaceSearch::isDefaultSkipDirectoryName(name) || !plain.match(name).hasMatch()
            || name.back().isSpace() || !rules.excludesFolder(name))
            continue;
        globs << QStringLiteral("--glob=!/") + name + QLatin1Char('/');
    }
    return globs;
}

// The walk's order: each folder's entries by name, depth first. A path whose
// name ends where the other's goes on comes first, as its folder's name is
// the shorter. Names compare by UTF-16 unit, as the walk sorts them; the
// grep tool's comparePathsAsWalked ranks by code point, as ripgrep's sorted
// walk does, and would put a few names otherwise.
bool beforeInWalk(const QString &a, const QString &b)
{
    const qsizetype shared = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < shared; ++i) {
        const QChar x = a.at(i);
        const QChar y = b.at(i);
        if (x == y)
            continue;
        if (x == QLatin1Char('/'))
            return true;
        if (y == QLatin1Char('/'))
            return false;
        return x < y;
    }
    return a.size() < b.size();
}

// Each match beside its path, so that no object is read back.
using ListedMatch = std::pair<QString, QJsonObject>;

bool listedBefore(const ListedMatch &x, const ListedMatch &y)
{
    return beforeInWalk(x.first, y.first);
}

// Merges the last two sorted runs while the one before is no longer than
// the last, or, `all`, until one is left: runs merge as they come, as in a
// binary counter, so that once ripgrep is done the few runs left are merged
// shortest first, not all of them pass by pass.
void mergeRuns(std::vector<ListedMatch> &listed, std::vector<size_t> &runEnds, bool all)
{
    while (runEnds.size() > 1) {
        const size_t count = runEnds.size();
        const size_t begin = count > 2 ? runEnds[count - 3] : 0;
        const size_t middle = runEnds[count - 2];
        const size_t end = runEnds[count - 1];
        if (!all && middle - begin > end - middle)
            return;
        std::inplace_merge(listed.begin() + qsizetype(begin), listed.begin() + qsizetype(middle),
                           listed.begin() + qsizetype(end), listedBefore);
        runEnds.erase(runEnds.end() - 2);
    }
}

// Sorts the matches listed since the last run once they make one, or, at
// the end, whatever is left; `runEnds` holds where each sorted run ends.
void sortRun(std::vector<ListedMatch> &listed, std::vector<size_t> &runEnds, bool last)
{
    const size_t begin = runEnds.empty() ? 0 : runEnds.back();
    if (listed.size() - begin >= (last ? 1 : kSortRun)) {
        std::sort(listed.begin() + qsizetype(begin), listed.end(), listedBefore);
        runEnds.push_back(listed.size());
    }
    mergeRuns(listed, runEnds, last);
}

// ripgrep lists in the order its threads come upon the files: put into the
// walk's order, a call that is not cut at its cap answers alike each time and
// as the walk does. No two matches have the same path, so merging the runs
// gives what one sort would.
void appendAsWalked(QJsonArray &matches, std::vector<ListedMatch> &listed, std::vector<size_t> &runEnds)
{
    sortRun(listed, runEnds, true);
    for (const auto &[path, match] : listed)
        matches.append(match);
}

// Ends the readers of a search root's rules and frees their tables and the
// listed matches on the work pool, while the answer goes out. Nothing there
// points into the call or the workspace, and the pool is waited for when the
// application object goes; without one they go here. So they do when no
// pool thread is free: queued behind long work, each call's readers, root
// handle and tables would pile up until it ends.
void retire(std::unique_ptr<WalkRules> rules, std::vector<ListedMatch> listed)
{
    if (!QCoreApplication::instance())
        return;
    auto *kept = new std::vector<ListedMatch>(std::move(listed));
    if (AsyncWork::pool()->tryStart([rules = rules.get(), kept] {
            delete rules;
            delete kept;
        })) {
        (void)rules.release();
        return;
    }
    delete kept;
}

// One ripgrep run over one search root, from inside it and naming no path:
// ripgrep then prints paths relative to the root, matches globs against them,
// and the walk matches them relative to the search root and never tests the
// root's own path.
RunOutcome runRipgrep(const QString &program, const QStringList &options, const Search &search,
                      const QString &searchRoot, QJsonArray &matches, QStringList &unlisted, bool &stop,
                      const ToolExecutionContext &ctx, ToolResult &aborted, int &resourceError)
{
    auto rules = std::make_unique<WalkRules>(search, searchRoot);
    RipgrepRunOptions run;
    run.program = program;
    run.arguments = options;
    if (search.recursive)
        run.arguments << prunedFolderGlobs(*rules, searchRoot);
    run.arguments << QStringLiteral("--");
    run.workingDirectory = searchRoot;
    run.startTimeoutMs = kStartTimeoutMs;
    run.pollMs = kPollMs;
    run.killWaitMs = kKillWaitMs;
    run.separator = '\0';
    const qsizetype before = matches.size();
    struct Listed {
        QString path;
        // The read of its folder's ignore files.
        size_t read = 0;
        // A name that is not UTF-8 is judged and named by its bytes, not listed.
        bool named = true;
    };
    std::deque<Listed> waiting;
    std::vector<ListedMatch> listed;
    std::vector<size_t> runEnds;
    const auto judge = [&](const Listed &file) {
        std::optional<ListedMatch> match = rules->fileMatch(file.path);
        if (rules->resourceError())
            return false;
        if (!match)
            return true;
        if (!file.named) {
            unlisted.append(escapedNameBytes(nameBytesOf(match->first)));
            return true;
        }
        if (before + qsizetype(listed.size()) >= search.cap) {
            stop = true;
            return false;
        }
        listed.push_back(std::move(*match));
        sortRun(listed, runEnds, false);
        return true;
    };
    const RipgrepRunResult result = runRipgrepRecords(
        run, [&] { return toolShouldAbort(ctx, &aborted); },
        [&](QByteArrayView record) {
            if (record.startsWith("./"))
                record = record.sliced(2);
            // A name that is not UTF-8 is held by its bytes (decodedNameBytes),
            // each of which the pattern and the rules take as one character.
            const bool named = nameBytesAreUtf8(record);
            Listed file{decodedNameBytes(record), 0, named};
            if (!rules->mayMatch(named ? file.path : patternFormOfName(file.path)))
                return true;
            const size_t queued = rules->readsQueued();
            file.read = rules->readAhead(file.path);
            waiting.push_back(std::move(file));
            // A file in a folder already queued fills no batch of reads.
            if (rules->readsQueued() == queued && !rules->readDone(waiting.front().read))
                rules->wakeReaders();
            while (!waiting.empty() && (waiting.size() > kJudgeBehind || rules->readDone(waiting.front().read))) {
                const bool more = judge(waiting.front());
                waiting.pop_front();
                if (!more)
                    return false;
            }
            return true;
        });
    if (result.status == RipgrepRunStatus::Finished) {
        for (; !stop && !rules->resourceError() && !waiting.empty(); waiting.pop_front())
            judge(waiting.front());
    }
    resourceError = rules->resourceError();
    appendAsWalked(matches, listed, runEnds);
    // Out of descriptors (ripgrep not started, rules unread), a pool thread
    // started to free the run could not make its event loop's wake-up
    // descriptor, and GLib would end the program: what it holds goes here.
    if (!resourceError && result.status != RipgrepRunStatus::NotStarted)
        retire(std::move(rules), std::move(listed));
    if (resourceError)
        return RunOutcome::RulesUnread;
    switch (result.status) {
    case RipgrepRunStatus::NotStarted:
        return RunOutcome::Failed;
    case RipgrepRunStatus::Cancelled:
        return RunOutcome::Aborted;
    case RipgrepRunStatus::Stopped:
        return RunOutcome::Listed;
    case RipgrepRunStatus::Finished:
        break;
    }
    // A ripgrep that died (killed, crashed) listed part of the tree at most:
    // the walk answers instead, as it does for exit code 2 without output,
    // an error of ripgrep's own (an option it does not know, a glob it rejects).
    if (!result.normalExit || (result.exitCode == 2 && matches.size() == before))
        return RunOutcome::Failed;
    return RunOutcome::Listed;
}
}

void setSettledFolderAgeForTests(int ms)
{
#ifdef Q_OS_LINUX
    s_settledNs.store(qint64(ms) * 1000 * 1000, std::memory_order_relaxed);
#else
    Q_UNUSED(ms);
#endif
}

bool beforeInWalkOrder(const QString &a, const QString &b)
{
    return beforeInWalk(a, b);
}

std::optional<ToolResult> tryGlobWithRipgrep(const Search &search, const QString &pattern,
                                             const ToolExecutionContext &ctx)
{
    const QString program = findRipgrepBinary();
    if (program.isEmpty() || search.searchRoots.isEmpty())
        return std::nullopt;
    // Ignore files are left to the same rules as the walk, so ripgrep reads
    // none of its own; "--no-config" keeps a user's ripgrep config out. Paths
    // end in NUL, since a name may hold a line break, and are read in the
    // blocks ripgrep writes, so that they are judged while it still walks;
    // "--line-buffered" would wake both sides at every path.
    QStringList options{QStringLiteral("--files"),           QStringLiteral("--null"),
                        QStringLiteral("--color"),           QStringLiteral("never"),
                        QStringLiteral("--threads"),         QString::number(ripgrepThreads()),
                        QStringLiteral("--no-config"),       QStringLiteral("--no-ignore")};
    if (!search.recursive)
        options << QStringLiteral("--max-depth") << QStringLiteral("1");
    // The "=" form keeps a pattern that starts with "-" a value. Only the
    // pattern ignores case: a glob that does is matched by a slower engine.
    options << patternGlobOptions(ripgrepGlob(pattern), search.recursive);
    // Skipped folders as written, a name lookup for ripgrep; the rules above
    // catch them in other letter cases.
    for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
        options << QStringLiteral("--glob=!") + name + QLatin1Char('/');

    QJsonArray matches;
    QStringList unlisted;
    bool stop = false;
    ToolResult aborted;
    int resourceError = 0;
    for (const QString &root : search.searchRoots) {
        switch (runRipgrep(program, options, search, QDir::cleanPath(root), matches, unlisted, stop, ctx, aborted,
                           resourceError)) {
        case RunOutcome::Aborted:
            return aborted;
        case RunOutcome::RulesUnread:
            return rulesUnreadable(resourceError);
        case RunOutcome::Failed:
            return std::nullopt;
        case RunOutcome::Listed:
            break;
        }
        if (stop)
            break;
    }
    QJsonObject data{{QStringLiteral("matches"), matches},
                     {QStringLiteral("count"), matches.size()},
                     {QStringLiteral("truncated"), stop}};
    if (!unlisted.isEmpty()) {
        std::sort(unlisted.begin(), unlisted.end(), beforeInWalk);
        data.insert(QStringLiteral("unlisted_names"), QJsonArray::fromStringList(unlisted));
    }
    ToolResult result = ToolResult::success(data, 200);
    result.metadata.truncated = stop;
    return result;
}

} // namespace FsGlob

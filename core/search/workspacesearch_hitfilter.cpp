#include "core/search/workspacesearch.h"

#include "core/app/filebackendpaths.h"
#include "core/search/workspacesearch_p.h"

#include <QHash>
#include <QMutex>
#include <QVarLengthArray>

#include <atomic>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#endif

namespace SearchDetail {
namespace {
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
    // ".git" too: a repository's own exclude file is read where it is.
    static const QStringList names = IgnoreMatcher::ignoreFileNames() << QStringLiteral(".git");
    const QByteArray folder = nameBytesOf(dir);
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
        path += nameBytesOf(name);
        struct stat info {};
        // A ".git" link counts only where it leads to something, as rg reads it.
        const int follow = name == QLatin1String(".git") ? 0 : AT_SYMLINK_NOFOLLOW;
        if (::fstatat(AT_FDCWD, path.constData(), &info, follow) == 0 || errno != ENOENT)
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
}

bool HitIgnoreFilter::folderKept(const QString &absoluteFolder, const QString &displayFolder)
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

} // namespace SearchDetail

void setSettledFolderAgeForTesting(qint64 ms)
{
#ifdef Q_OS_LINUX
    SearchDetail::s_settledAfterMs.store(ms);
#else
    Q_UNUSED(ms);
#endif
}

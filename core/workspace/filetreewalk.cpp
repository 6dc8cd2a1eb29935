#include "core/workspace/filetreewalk.h"

#include "core/workspace/ignorematcher.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/orderedtaskqueue.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace {
constexpr unsigned kListThreads = 4;
// Folders read ahead of the one being handed over.
constexpr size_t kFoldersAhead = 128;
}

bool FileTreeWalk::hardSkipDirectoryName(const QString &name)
{
    static const QSet<QString> names = [] {
        const QStringList list{QStringLiteral(".git"),          QStringLiteral("node_modules"),
                               QStringLiteral(".venv"),         QStringLiteral("venv"),
                               QStringLiteral(".migrate_venv"), QStringLiteral("site-packages"),
                               QStringLiteral("__pycache__"),   QStringLiteral(".tox"),
                               QStringLiteral(".dart_tool"),    QStringLiteral(".pub-cache"),
                               QStringLiteral(".vorlex"),       QStringLiteral("CMakeFiles")};
        QSet<QString> folded;
        for (const QString &entry : list)
            folded.insert(entry.toCaseFolded());
        return folded;
    }();
    return names.contains(name.toCaseFolded());
}

namespace {
// One folder of the walk: listed, its ignore files read and its entries
// judged on whichever thread takes it.
struct FolderTask {
    QString relDir;
    QString absDir;
    IgnoreRuleChain::Ptr rules;
    // Where the folder lies below the root with no link on the way, which
    // differs from relDir when it was entered through a link inside the root.
    QString realDir;
    QList<FileTreeWalk::Entry> entries;
    // Per folder entry: its realDir.
    std::vector<QString> realDirs;
    QList<IgnoreMatcher::Rule> ownRules;
    IgnoreRuleChain::Ptr ownChain;
};

struct WalkContext {
    IFileBackend *backend = nullptr;
    QString cleanedRoot;
    QString canonicalRoot;
    bool useRules = false;
    // The local backend on Linux, whose listing the walk reads directly,
    // below the root's handle.
    bool byHandle = false;
    int rootFd = -1;
    FileTreeWalk::Options options;
};

void runFolder(const WalkContext &walk, FolderTask &task)
{
    const FileListOptions listOptions{true, walk.options.includeHidden, walk.options.sizes};
#ifdef Q_OS_LINUX
    // Below the root, the local listing is read by handle, the folder opened
    // from the root's handle through its real path without following a link
    // in any component: one swapped in since it or a folder above it was read
    // leads nowhere. Only links, the one kind whose place the walk judges, get
    // a canonical path.
    const QList<FileListEntry> items = walk.byHandle && !task.relDir.isEmpty()
        ? LocalFileBackend::listByHandle(walk.rootFd, task.realDir, task.absDir, listOptions, true, nullptr)
        : walk.backend->list(task.absDir, listOptions, nullptr);
#else
    const QList<FileListEntry> items = walk.backend->list(task.absDir, listOptions, nullptr);
#endif
    if (walk.useRules) {
        // Hidden entries are listed even when they are left out: the ignore
        // files are among them, and are read only where the listing shows
        // them as files (a pipe of that name would block the read).
        QStringList present;
        for (const FileListEntry &item : items) {
            // git reads no .gitignore through a link.
            if ((item.isFile && IgnoreMatcher::ignoreFileNames().contains(item.name)
                 && !(item.isSymlink && item.name == QLatin1String(".gitignore")))
                // As rg: a ".git" link counts only where it leads to something.
                || (item.name == QLatin1String(".git") && (!item.isSymlink || item.isDir || item.isFile)))
                present << item.name;
        }
        if (!present.isEmpty())
            task.ownRules.append(IgnoreMatcher::folderRules(
                task.relDir, present,
                [&](const QString &name) {
                    const FileIoResult read = walk.backend->read(fileBackendJoin(task.absDir, name), 0,
                                                                 IgnoreMatcher::backendFileLimit());
                    return read.ok ? IgnoreMatcher::textOfFile(read.data) : QString();
                },
                [&] { return IgnoreMatcher::insideRepository(walk.backend, task.absDir); }));
    }
    task.ownChain = IgnoreRuleChain::extend(task.rules, task.ownRules);
    // A link's target inside the root, which the canonical path spells with
    // no link.
    const auto realBelowRoot = [&](const QString &canonical) {
        return filePathInsideRoot(canonical, walk.cleanedRoot) ? fileBackendRelative(walk.cleanedRoot, canonical)
                                                               : fileBackendRelative(walk.canonicalRoot, canonical);
    };
    const auto leadsOutside = [&](const FileListEntry &entry) {
        if (!entry.isSymlink)
            return false;
        return !filePathInsideRoot(entry.canonicalPath, walk.cleanedRoot)
            && (walk.canonicalRoot.isEmpty() || !filePathInsideRoot(entry.canonicalPath, walk.canonicalRoot));
    };
    const IgnoreRuleChain *rules = walk.useRules ? task.ownChain.get() : nullptr;
    task.entries.reserve(items.size());
    for (const FileListEntry &item : items) {
        if (item.name.isEmpty() || item.name == QLatin1String(".") || item.name == QLatin1String(".."))
            continue;
        if (!walk.options.includeHidden && (item.isHidden || item.name.startsWith(QLatin1Char('.'))))
            continue;
        if (!item.isDir && !item.isFile)
            continue;
        FileTreeWalk::Entry entry;
        entry.relativePath = task.relDir.isEmpty() ? item.name : task.relDir + QLatin1Char('/') + item.name;
        if (item.isDir) {
            if (FileTreeWalk::hardSkipDirectoryName(item.name)
                || IgnoreRuleChain::ignores(rules, entry.relativePath, true))
                continue;
        } else if (IgnoreRuleChain::ignores(rules, entry.relativePath, false)) {
            continue;
        }
        entry.absolutePath = item.path.isEmpty() ? fileBackendJoin(task.absDir, item.name) : item.path;
        if (leadsOutside(item)) {
            entry.isSymlink = true;
        } else if (item.isDir) {
            entry.isDir = true;
            task.realDirs.resize(size_t(task.entries.size()) + 1);
            task.realDirs.back() = item.isSymlink ? realBelowRoot(item.canonicalPath)
                : task.realDir.isEmpty()          ? item.name
                                                  : task.realDir + QLatin1Char('/') + item.name;
        } else {
            entry.isFile = true;
            entry.size = item.size;
        }
        task.entries.append(std::move(entry));
    }
}
}

QList<FileTreeWalk::Entry> FileTreeWalk::walk(IFileBackend *backend, const QString &root, IgnoreMatcher *matcher,
                                              const Options &options)
{
    QList<Entry> result;
    walkEach(backend, root, matcher, options, [&result](Entry &entry) {
        result.append(std::move(entry));
        return true;
    });
    return result;
}

void FileTreeWalk::walkEach(IFileBackend *backend, const QString &root, IgnoreMatcher *matcher, const Options &options,
                            const std::function<bool(Entry &entry)> &visit)
{
    if (!backend || root.trimmed().isEmpty() || options.maxFiles <= 0 || options.maxDirectories <= 0)
        return;
    WalkContext walk;
    walk.backend = backend;
    walk.cleanedRoot = QDir::cleanPath(root);
    const FileStat rootStat = backend->stat(walk.cleanedRoot);
    walk.canonicalRoot = rootStat.canonicalPath;
    // The root's own listing goes through the backend, which checks that
    // the walk may read there; everything below lies inside it.
    walk.byHandle = qobject_cast<LocalFileBackend *>(backend) && rootStat.errorCode.isEmpty();
#ifdef Q_OS_LINUX
    const BeneathFs::Fd rootFd = walk.byHandle ? BeneathFs::openBase(walk.cleanedRoot) : BeneathFs::Fd();
    walk.byHandle = rootFd.isValid();
    walk.rootFd = rootFd.get();
#endif
    walk.useRules = matcher != nullptr;
    walk.options = options;

    // Folders run on several threads as they are queued and are taken here in
    // queue order, so the result, the limits and the rules the matcher
    // gathers are those of a walk on one thread.
    OrderedTaskQueue<FolderTask> tasks([&walk](FolderTask &task) { runFolder(walk, task); }, kListThreads,
                                       kFoldersAhead);
    IgnoreRuleChain::Ptr base;
    if (matcher)
        base = IgnoreRuleChain::extend(nullptr, matcher->rules());
    tasks.push(FolderTask{QString(), walk.cleanedRoot, base, QString(), {}, {}, {}, {}});
    size_t queued = 1;
    int files = 0;
    for (size_t next = 0; next < queued && files < options.maxFiles && int(next) < options.maxDirectories; ++next) {
        FolderTask &task = tasks.wait(next);
        if (matcher && !task.ownRules.isEmpty())
            matcher->appendRules(task.ownRules);
        for (qsizetype i = 0; i < task.entries.size(); ++i) {
            Entry &entry = task.entries[i];
            const bool isFile = entry.isFile;
            if (entry.isDir && queued < size_t(options.maxDirectories)) {
                QString realDir = size_t(i) < task.realDirs.size() ? task.realDirs[size_t(i)] : QString();
                tasks.push(FolderTask{entry.relativePath, entry.absolutePath, task.ownChain, std::move(realDir), {},
                                      {}, {}, {}});
                ++queued;
            }
            if (!visit(entry))
                return;
            if (isFile && ++files >= options.maxFiles)
                break;
        }
        task = FolderTask();
    }
}

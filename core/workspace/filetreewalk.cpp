#include "core/workspace/filetreewalk.h"

#include "core/search/ignorematcher.h"
#include "core/workspace/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"

#include <QDir>
#include <QQueue>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {
constexpr qsizetype kListBatch = 256;
constexpr qsizetype kListThreads = 4;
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

QList<FileTreeWalk::Entry> FileTreeWalk::walk(IFileBackend *backend, const QString &root, IgnoreMatcher *matcher,
                                              const Options &options)
{
    QList<Entry> result;
    if (!backend || root.trimmed().isEmpty())
        return result;
    const QString cleanedRoot = QDir::cleanPath(root);
    const QString canonicalRoot = backend->stat(cleanedRoot).canonicalPath;
    const auto leadsOutside = [&](const FileListEntry &entry) {
        if (!entry.isSymlink)
            return false;
        return !filePathInsideRoot(entry.canonicalPath, cleanedRoot)
            && (canonicalRoot.isEmpty() || !filePathInsideRoot(entry.canonicalPath, canonicalRoot));
    };

    QQueue<QString> queue;
    queue.enqueue(QString());
    int files = 0;
    int directories = 0;
    // Hidden entries are listed even when they are left out: the ignore files
    // are among them, and are then read only where the listing shows them.
    const FileListOptions listOptions{true, options.includeHidden, options.sizes};
    const QStringList &ignoreNames = IgnoreMatcher::ignoreFileNames();

    // The folders at the front of the queue are listed together on several
    // threads, then taken in queue order: their children go to the back, so
    // the result is the one a walk on one thread gives.
    std::vector<QList<FileListEntry>> listings;
    qsizetype next = 0;
    while (files < options.maxFiles && directories < options.maxDirectories && !queue.isEmpty()) {
        if (next >= qsizetype(listings.size())) {
            const qsizetype batch =
                std::min<qsizetype>({queue.size(), qsizetype(options.maxDirectories - directories), kListBatch});
            listings.assign(size_t(batch), {});
            next = 0;
            const auto listAt = [&](qsizetype i) {
                const QString &rel = queue.at(i);
                listings[size_t(i)] =
                    backend->list(rel.isEmpty() ? cleanedRoot : fileBackendJoin(cleanedRoot, rel), listOptions, nullptr);
            };
            const int threads = int(std::min<qsizetype>(batch / 4, kListThreads));
            if (threads < 2) {
                for (qsizetype i = 0; i < batch; ++i)
                    listAt(i);
            } else {
                std::atomic<qsizetype> claimed{0};
                const auto work = [&] {
                    for (qsizetype i = claimed++; i < batch; i = claimed++)
                        listAt(i);
                };
                std::vector<std::thread> pool;
                for (int t = 1; t < threads; ++t)
                    pool.emplace_back(work);
                work();
                for (std::thread &thread : pool)
                    thread.join();
            }
        }
        const QString relDir = queue.dequeue();
        const QString absDir = relDir.isEmpty() ? cleanedRoot : fileBackendJoin(cleanedRoot, relDir);
        ++directories;
        const QList<FileListEntry> entries = std::move(listings[size_t(next++)]);
        if (matcher) {
            QStringList present;
            for (const FileListEntry &item : entries) {
                if (!item.isDir && ignoreNames.contains(item.name))
                    present.append(item.name);
            }
            if (!present.isEmpty())
                matcher->ingestDirectory(backend, absDir, relDir, present);
        }
        for (const FileListEntry &item : entries) {
            if (item.name.isEmpty() || item.name == QLatin1String(".") || item.name == QLatin1String(".."))
                continue;
            if (!options.includeHidden && (item.isHidden || item.name.startsWith(QLatin1Char('.'))))
                continue;
            Entry entry;
            entry.relativePath = relDir.isEmpty() ? item.name : relDir + QLatin1Char('/') + item.name;
            entry.absolutePath = item.path.isEmpty() ? fileBackendJoin(absDir, item.name) : item.path;
            if (item.isDir) {
                if (hardSkipDirectoryName(item.name) || (matcher && matcher->ignoresDirectory(entry.relativePath)))
                    continue;
                if (leadsOutside(item)) {
                    entry.isSymlink = true;
                    result.append(entry);
                    continue;
                }
                entry.isDir = true;
                result.append(entry);
                queue.enqueue(entry.relativePath);
            } else if (item.isFile) {
                if (matcher && matcher->ignores(entry.relativePath, false))
                    continue;
                if (leadsOutside(item)) {
                    entry.isSymlink = true;
                    result.append(entry);
                    continue;
                }
                entry.isFile = true;
                entry.size = item.size;
                result.append(entry);
                if (++files >= options.maxFiles)
                    return result;
            }
        }
    }
    return result;
}

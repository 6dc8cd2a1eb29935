#include "core/workspace/filetreewalk.h"

#include "core/search/ignorematcher.h"
#include "core/workspace/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"

#include <QDir>
#include <QQueue>
#include <QSet>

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
    const FileListOptions listOptions{true, options.includeHidden};
    const QStringList &ignoreNames = IgnoreMatcher::ignoreFileNames();

    while (files < options.maxFiles && directories < options.maxDirectories && !queue.isEmpty()) {
        const QString relDir = queue.dequeue();
        const QString absDir = relDir.isEmpty() ? cleanedRoot : fileBackendJoin(cleanedRoot, relDir);
        ++directories;
        const QList<FileListEntry> entries = backend->list(absDir, listOptions, nullptr);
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

#pragma once

#include <QList>
#include <QString>

#include <functional>

class IFileBackend;
class IgnoreMatcher;

// Breadth-first collection of a tree through any backend, under the ignore
// rules and two limits. Folders are read on a few threads; the entries come
// in the order of a walk on one thread, on the calling thread.
class FileTreeWalk final {
public:
    struct Options {
        int maxFiles = 12000;
        int maxDirectories = 4000;
        bool includeHidden = false;
        // Sizes of files; without them the local listing stats only links.
        bool sizes = true;
    };

    struct Entry {
        QString relativePath;
        QString absolutePath;
        bool isDir = false;
        bool isFile = false;
        // A link whose target lies outside the walked root: listed, never
        // entered or counted as a file, so callers do not read through it.
        bool isSymlink = false;
        qint64 size = 0;
    };

    FileTreeWalk() = delete;

    [[nodiscard]] static bool hardSkipDirectoryName(const QString &name);
    [[nodiscard]] static QList<Entry> walk(IFileBackend *backend, const QString &root, IgnoreMatcher *matcher,
                                           const Options &options);
    // The same entries handed over one at a time, so that a large tree is
    // never held whole; `visit` answers false to end the walk.
    static void walkEach(IFileBackend *backend, const QString &root, IgnoreMatcher *matcher, const Options &options,
                         const std::function<bool(Entry &entry)> &visit);
};

#pragma once

#include <QString>
#include <QStringList>

// Names and tools shared by every walk over workspace files.
class WorkspaceSearch final {
public:
    WorkspaceSearch() = delete;

    // Directories that walks never enter, compared without regard to case.
    [[nodiscard]] static const QStringList &defaultSkipDirectoryNames();
    [[nodiscard]] static bool isDefaultSkipDirectoryName(const QString &name);
};

// Negative globs handed to every ripgrep run, keeping it out of the skipped
// directories.
[[nodiscard]] QStringList ripgrepDefaultExcludeGlobs();

// The ripgrep executable, or empty. Looked up once per process; the outcome,
// found or not, is kept.
[[nodiscard]] QString findRipgrepBinary();

#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class IFileBackend;

// The directory lister of the Ls tool: walks a folder through a file backend
// under a time budget and two entry limits and renders it as an indented tree
// that fits a character budget, with notes for the model. Runs wholly on the
// calling thread.
namespace RivodeLs {

struct Options {
    QStringList ignoreGlobs;
    int timeBudgetMs = 5000;
    // In UTF-16 code units; the ellipsis line and the notes come on top.
    int maxOutputChars = 10000;
    // Folder links are walked only when their target lies inside one of
    // these; the workspace's ignore rules apply below the one that holds the
    // listed folder. Empty: the backend's root.
    QStringList workspaceRoots;
};

struct Result {
    bool ok = false;
    bool timedOut = false;
    bool truncated = false;
    QString error;
    QString text;
};

[[nodiscard]] Result list(IFileBackend *backend, const QString &path, const Options &options);
[[nodiscard]] bool ignoreGlobMatches(const QString &relativePath, const QString &glob);

// The walked tree and its renderer; internal to the lister, declared here so
// that the text can be checked on a tree built by hand.
struct FileNode {
    QString name;
};

struct DirNode {
    QString path;
    QString name;
    bool complete = true;
    QList<FileNode> files;
    QList<DirNode> dirs;
    QMap<QString, int> extCounts;
    int fileCount = 0;
    // Entries whose names begin with ".", not listed but named in a note (a
    // folder's with its separator), so a folder of dot-files never reads as empty.
    QStringList dotNames;
    // Entries whose names are not UTF-8, which no path can name: not listed
    // but named in a note by their bytes (\xNN for the ones that do not decode).
    QStringList undecodableNames;
};

[[nodiscard]] QString formatTree(const DirNode &root, bool showSummaries, int expandDepth, bool *summaryShown);
[[nodiscard]] QString extensionSummary(const DirNode &node);

} // namespace RivodeLs

#pragma once

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class WorkspaceService;

struct WorkspaceFileQuery {
    QString pattern;
    QString path;
    int max_results = 200;
};

// What a text search lists: its matching lines, the files holding them, or
// those files with their number of matching lines.
enum class WorkspaceGrepOutput { Lines, Files, Counts };

struct WorkspaceGrepQuery {
    QString query;
    QString path = QStringLiteral(".");
    bool regex = false;
    bool case_sensitive = false;
    int max_results = 200;
    qint64 max_file_bytes = 524288;
    QString include_glob;
    WorkspaceGrepOutput output = WorkspaceGrepOutput::Lines;
    // Entries (lines, or files) of the whole ordered list passed over before
    // the listed ones.
    int offset = 0;
    // Lines output: count every matching line and file of the search, not
    // only those listed. The other outputs always do.
    bool totals = false;
    // As ripgrep's -U --multiline-dotall: a match may span lines, each of
    // its lines is a matching line.
    bool multiline = false;
    // A file type of ripgrep's (its --type), or empty.
    QString type;
};

struct WorkspaceSearchHit {
    QString path;
    QString name;
    QString type;
    int line = 0;
    QString snippet;
    // Counts output: the file's matching lines.
    int count = 0;
};

struct WorkspaceSearchOutcome {
    bool ok = false;
    QString error_code;
    QString error_message;
    QList<WorkspaceSearchHit> matches;
    int count = 0;
    int files_scanned = 0;
    bool truncated = false;
    bool cancelled = false;
    // Over the whole search, however few are listed; -1 when not counted
    // (lines output without totals; matching lines in files output).
    int total_files = -1;
    qint64 total_matches = -1;
    // Files with matches (file find: matching files, and folders not
    // entered, ending in "/") whose names are not UTF-8: no path names them,
    // so they are not listed. Each shown with its undecodable bytes as \xNN.
    QStringList unlisted_names;
    // The built-in scan's files and folders (ending in "/") not read because
    // their names are not UTF-8, shown so.
    QStringList unread_names;
    // Files not searched because they are larger than max_file_bytes (the
    // built-in scan's limit; ripgrep reads every size).
    QStringList skipped_large;
    // Folders the search passed over by the workspace's own exclusions (the
    // folders every engine skips by name and the built-in ignore patterns),
    // also when an ignore file names them too; each ends in "/".
    QStringList skipped_folders;
};

// Text search and file find over the open workspace (its roots, or the
// agent host's when the workspace is remote). Keeps no state between calls;
// both searches are reentrant and block the calling thread. Listed entries
// are the ones after `offset`, at most max_results; `truncated` says more
// follow them. Text hits come
// in the same order each time (ripgrep's path order, or the built-in walk's),
// so a search cut at max_results keeps the same hits and a larger one
// continues it.
class WorkspaceSearch final {
public:
    using CancelCheck = std::function<bool()>;

    explicit WorkspaceSearch(WorkspaceService *service);

    [[nodiscard]] WorkspaceSearchOutcome findFiles(const WorkspaceFileQuery &query, const CancelCheck &cancel) const;
    [[nodiscard]] WorkspaceSearchOutcome grep(const WorkspaceGrepQuery &query, const CancelCheck &cancel) const;

    // Directories that walks never enter, compared as the file system spells
    // names (without regard to case on Windows alone).
    [[nodiscard]] static const QStringList &defaultSkipDirectoryNames();
    [[nodiscard]] static bool isDefaultSkipDirectoryName(const QString &name);

    // A path glob read as ripgrep reads one, matched against a whole path:
    // "**/" any folders, "**" anything, "*" and "?" within one segment, "{a,b}"
    // alternatives (not nested), classes "[ab]", "[a-z]", "[!a]" and "[^a]" (a
    // negated class never matches "/"). "\" is read as "/", so "[{]" and "[[]"
    // match a brace or a bracket. An unclosed "{" or "[" makes it invalid.
    [[nodiscard]] static QRegularExpression globRegex(const QString &glob);

private:
    WorkspaceService *m_service = nullptr;
};

// Negative globs handed to every ripgrep run, keeping it out of the skipped
// directories: one per name, matched against base names in ripgrep's letter
// case (the hits' own filter catches other cases).
[[nodiscard]] QStringList ripgrepDefaultExcludeGlobs();

// The glob as ripgrep's "--glob" meaning what WorkspaceSearch::globRegex means, or nullopt
// when ripgrep's reading cannot be made the same.
[[nodiscard]] std::optional<QString> ripgrepIncludeGlob(const QString &glob);

// A glob ripgrep matches on every path WorkspaceSearch::globRegex matches and
// maybe on more (a "?" as "*"), for callers that judge each path it lists.
[[nodiscard]] std::optional<QString> ripgrepWiderGlob(const QString &glob);

// Orders paths as ripgrep's "--sort path" walk meets them: folder by folder,
// names compared by code point, so a folder's files come before a sibling
// whose name continues the folder's ("a/b" before "a-b" and "ab").
[[nodiscard]] int comparePathsAsWalked(QStringView a, QStringView b);

// ripgrep's file types (its --type-list): each name with the globs of the
// file names it covers. Asked once per process; empty without ripgrep.
[[nodiscard]] const QHash<QString, QStringList> &ripgrepTypes();

// How long ago a folder must have last changed for what its ignore file
// names look-up found to be kept for the next search: tests set 0.
inline constexpr qint64 kSettledFolderAgeMs = 3000;
void setSettledFolderAgeForTesting(qint64 ms);

// The ripgrep executable, or empty. Looked up once per process; the outcome,
// found or not, is kept.
[[nodiscard]] QString findRipgrepBinary();

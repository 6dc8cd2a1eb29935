#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class IFileBackend;

// How a workspace's ignore files are read; the preferences set it.
struct IgnoreLoadOptions {
    QStringList extraPatterns;
    bool hierarchical = false;
    bool skipSymlinkedIgnoreFiles = false;
};


// Gitignore-style rules over workspace-relative "/" paths. A value: copies
// share their rules until one of them adds more. The last matching rule wins.
class IgnoreMatcher final {
public:
    // One piece of a compiled glob: the expression's own pieces, matched
    // without running the expression.
    struct GlobPart {
        enum Kind : quint8 {
            Literal,
            // "*": any run within one segment.
            Star,
            // "?": one character other than "/".
            One,
            // "**/": nothing, or whole segments.
            AnyFolders,
            // "**": anything, across segments.
            Anything,
            // "[...]": one character other than "/" in `ranges`, or not in
            // them when `negated`.
            Class,
        };
        Kind kind = Literal;
        bool negated = false;
        QString text;
        // Pairs of first and last code point.
        QList<char32_t> ranges;
        // A class that may match "/" too, as ripgrep's classes do.
        bool slash = false;
    };

    // The kind of file a rule comes from, ranked as ripgrep ranks them: a
    // match of a higher kind decides over any match of a lower one, whatever
    // folder either comes from; within a kind the last match wins, and a
    // deeper folder's rules come later.
    enum Precedence : quint8 {
        // Built-in and preference patterns.
        Patterns = 0,
        // git's core.excludesFile, inside a repository.
        GlobalExcludes = 1,
        // A repository's .git/info/exclude, below that repository.
        RepositoryExcludes = 2,
        // .gitignore inside a repository, and the workspace's own files.
        VersionControl = 3,
        DotIgnore = 4,
        SearchIgnore = 5,
    };

    struct Rule {
        QString pattern;
        QRegularExpression regex;
        // The same glob as `regex`, which stays the reference the parts are
        // checked against; anchored at the start unless it begins with
        // AnyFolders, and matching the path or any folder above it.
        QList<GlobPart> parts;
        bool negated = false;
        bool directoryOnly = false;
        bool valid = false;
        // Longest run of literal characters of the glob: a path without it
        // cannot match, so the expression is not run for it.
        QString requiredText;
        quint64 requiredChars = 0;
        // The last characters of the glob when it ends in literal text: a
        // match ends with them at the end of a segment. 0 when it does not.
        quint64 endKey = 0;
        // The folder of the ignore file, with a trailing "/": the rule
        // matches nothing outside it.
        QString scope;
        quint8 precedence = Patterns;
        // From a .gitignore or a repository's exclude file: it holds in its
        // own repository, not in one nested below it.
        bool fromRepository = false;
        // Not a rule: the folder `scope` holds a repository of its own, so
        // rules before it that are fromRepository hold nothing below it.
        bool repositoryBoundary = false;
    };

    using LoadOptions = IgnoreLoadOptions;

    [[nodiscard]] static QStringList defaultPatterns();
    // A matcher holding the default patterns alone.
    [[nodiscard]] static IgnoreMatcher withDefaults();
    [[nodiscard]] static QStringList ignoreFileNames();
    [[nodiscard]] static Precedence precedenceOf(const QString &fileName);
    // Whether a folder's .gitignore counts: the folder or one above it holds
    // ".git", as ripgrep asks.
    [[nodiscard]] static bool insideRepository(const QString &localDir);
    [[nodiscard]] static bool insideRepository(IFileBackend *backend, const QString &dir);
    // git's global excludes file as ripgrep finds it: core.excludesFile of
    // ~/.gitconfig, else of $XDG_CONFIG_HOME/git/config, else
    // $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
    [[nodiscard]] static QString globalExcludesFile();
    // The text of globalExcludesFile() on this machine.
    [[nodiscard]] static QString readLocalGlobalExcludes();
    // The rules of one folder's own files, each at its file's precedence:
    // `present` names those of ignoreFileNames() the folder holds, and
    // ".git" when it holds a repository (whose info/exclude is read then).
    // `read` gives the text of a name below the folder; `inRepository` is
    // asked only when a .gitignore is present. `readGlobalExcludes`, when
    // given, gives the text of git's global excludes file, which a nested
    // repository reads from its own folder.
    [[nodiscard]] static QList<Rule> folderRules(const QString &relDir, const QStringList &present,
                                                 const std::function<QString(const QString &)> &read,
                                                 const std::function<bool()> &inRepository,
                                                 const std::function<QString()> &readGlobalExcludes = {});
    // The most of an ignore file read through a backend.
    [[nodiscard]] static qint64 backendFileLimit();
    // The path without leading "/" or "./", "" for the root. A backslash is
    // read as a separator only on Windows: elsewhere it is a byte of a name.
    [[nodiscard]] static QString posixPath(const QString &path);
    // Empty for a glob that matches nothing (a dangling backslash, an open "[").
    [[nodiscard]] static QString globToRegex(const QString &glob);
    // A line of .ignore or .rgignore (by `precedence`) is read as ripgrep
    // reads it, any other as git does.
    [[nodiscard]] static Rule compile(const QString &line, const QString &baseDir, Precedence precedence = Patterns);

    void addPattern(const QString &line);
    void addPatterns(const QStringList &lines);
    void addFileText(const QString &text, const QString &baseDir);
    // The text of the ignore file `name` in the open folder (a path for
    // kCurrentFolder), as a file read in text mode; empty unless it is a
    // regular file. When it could not be read for want of the process's
    // resources, `resourceError`, if given and still 0, is set to the errno.
    static constexpr int kCurrentFolder = -1;
    [[nodiscard]] static QString readFileText(int folderFd, const QByteArray &name, int *resourceError = nullptr);
    // An errno that says nothing of the file: out of descriptors or memory.
    // Rules missing for it would make a search answer as if they were not there.
    [[nodiscard]] static bool isResourceError(int error);
    // "too many open files", for the error of a search that could not read
    // an ignore file for `error`.
    [[nodiscard]] static QString resourceErrorText(int error);
    // An ignore file's bytes as text, a leading byte order mark kept.
    [[nodiscard]] static QString textOfFile(const QByteArray &bytes);
    void addFile(const QString &filePath, const QString &baseDir);
    void ingestDirectory(const QString &dirPath, const QString &relDir);
    // The same for a folder already listed: only ignore files among `names`
    // are read, none is looked for.
    void ingestDirectory(const QString &dirPath, const QString &relDir, const QStringList &names);
    void ingestDirectory(IFileBackend *backend, const QString &dirPath, const QString &relDir);
    // The same for a folder already listed: only ignore files among `names`
    // are read, none is looked for.
    void ingestDirectory(IFileBackend *backend, const QString &dirPath, const QString &relDir,
                         const QStringList &names);

    [[nodiscard]] static IgnoreMatcher loadFromWorkspace(const QString &root);
    [[nodiscard]] static IgnoreMatcher loadFromWorkspace(const QString &root, const LoadOptions &options);
    [[nodiscard]] static IgnoreMatcher loadFromWorkspace(IFileBackend *backend, const QString &root,
                                                         const LoadOptions &options);

    [[nodiscard]] bool ignores(const QString &relPath, bool isDirectory) const;
    [[nodiscard]] bool ignoresDirectory(const QString &relPath) const;
    // The same answer from the rules' expressions: slower, kept as the
    // reference of the matching above.
    [[nodiscard]] bool ignoresByExpression(const QString &relPath, bool isDirectory) const;

    enum class Verdict { None, Ignored, Kept };
    // What rules are tested against before their globs: the characters of a
    // path and those that end its segments.
    struct PathKeys {
        quint64 chars = 0;
        quint64 ends = 0;
    };
    // The verdict of the last rule of `rules` of the highest precedence that
    // matches the clean path ("/" separators, no leading "/") or, unless
    // `wholePath`, a folder above it; `keys` are
    // pathKeys(path). Only rules ranked above `above` count; `rank`, when
    // given, is set to the deciding rule's precedence. `crossed`, when
    // given, says whether rules after these passed a repository boundary
    // above the path, and is set to whether these did. `decider`, when
    // given, is set to the deciding rule.
    [[nodiscard]] static Verdict decide(const QList<Rule> &rules, QStringView path, const PathKeys &keys,
                                        bool isDirectory, int above = -1, int *rank = nullptr,
                                        bool *crossed = nullptr, const Rule **decider = nullptr,
                                        bool wholePath = false);
    // Whether the rule matches the path itself, not only a folder above it.
    [[nodiscard]] static bool matchesWhole(const Rule &rule, QStringView path, bool isDirectory);
    [[nodiscard]] static PathKeys pathKeys(QStringView path);
    [[nodiscard]] static bool matches(const Rule &rule, QStringView path);
    // The valid rules of an ignore file's text whose folder is `baseDir`.
    [[nodiscard]] static QList<Rule> compileText(const QString &text, const QString &baseDir,
                                                 Precedence precedence = Patterns);
    void appendRules(const QList<Rule> &rules);

    [[nodiscard]] const QList<Rule> &rules() const { return m_rules; }
    // The errno of the first ignore file the local loads could not read for
    // isResourceError, or 0: the rules lack it.
    [[nodiscard]] int resourceError() const { return m_resourceError; }

private:
    void append(Rule rule);

    QList<Rule> m_rules;
    int m_resourceError = 0;
};

// The rules that hold in one folder of a walk: its own ignore files' rules
// after those of the folders above it. Rules of other folders are mostly
// scoped to them and match nothing here, so each folder needs only its own
// chain, which threads may share.
class IgnoreRuleChain final {
public:
    using Ptr = std::shared_ptr<const IgnoreRuleChain>;

    // `parent` followed by `rules`; the parent itself when there are none.
    [[nodiscard]] static Ptr extend(const Ptr &parent, const QList<IgnoreMatcher::Rule> &rules);
    // As IgnoreMatcher::ignores over all the rules of the chain.
    [[nodiscard]] static bool ignores(const IgnoreRuleChain *chain, const QString &relPath, bool isDirectory);

private:
    Ptr m_parent;
    QList<IgnoreMatcher::Rule> m_rules;
};

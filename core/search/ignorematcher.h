#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

class IFileBackend;

// Gitignore-style rules over workspace-relative "/" paths. A value: copies
// share their rules until one of them adds more. The last matching rule wins.
class IgnoreMatcher final {
public:
    struct Rule {
        QString pattern;
        QRegularExpression regex;
        bool negated = false;
        bool directoryOnly = false;
        bool valid = false;
        // Longest run of literal characters of the glob: a path without it
        // cannot match, so the expression is not run for it.
        QString requiredText;
        quint64 requiredChars = 0;
        // The folder of the ignore file, with a trailing "/": the rule
        // matches nothing outside it.
        QString scope;
    };

    struct LoadOptions {
        QStringList extraPatterns;
        bool hierarchical = false;
        bool skipSymlinkedIgnoreFiles = false;
    };

    [[nodiscard]] static QStringList defaultPatterns();
    [[nodiscard]] static QStringList ignoreFileNames();
    [[nodiscard]] static QString posixPath(const QString &path);
    [[nodiscard]] static QString globToRegex(const QString &glob);
    [[nodiscard]] static Rule compile(const QString &line, const QString &baseDir);

    void addPattern(const QString &line);
    void addPatterns(const QStringList &lines);
    void addFileText(const QString &text, const QString &baseDir);
    void addFile(const QString &filePath, const QString &baseDir);
    void ingestDirectory(const QString &dirPath, const QString &relDir);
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

    [[nodiscard]] const QList<Rule> &rules() const { return m_rules; }

private:
    void append(Rule rule);

    QList<Rule> m_rules;
};

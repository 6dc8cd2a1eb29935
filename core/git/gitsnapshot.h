#pragma once

#include <QByteArray>
#include <QChar>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

struct GitFileEntry {
    QString absolutePath;
    QString path;
    QString fromPath;
    QChar indexStatus = QLatin1Char(' ');
    QChar worktreeStatus = QLatin1Char(' ');
    bool untracked = false;
    bool conflict = false;
    bool hasFromPath = false;
    // False when git named the file in bytes that are not UTF-8: the path
    // then holds replacement characters and names no file.
    bool actionable = true;

    [[nodiscard]] QJsonObject toJson() const;
};

struct GitCommitInfo {
    QString hash;
    QString shortHash;
    QString subject;
    QString author;
    QString when;

    [[nodiscard]] QJsonObject toJson() const;
};

struct GitSnapshot {
    bool workspaceOpen = false;
    bool gitAvailable = true;
    bool isRepo = false;
    QString branch;
    QString upstream;
    QString remote;
    // As git's configuration holds it, credentials included; only the
    // credential prompt reads it raw. Everything published goes through
    // gitPublicRemoteUrl.
    QString remoteUrl;
    qint32 ahead = 0;
    qint32 behind = 0;
    QStringList localBranches;
    QStringList remoteBranches;
    QList<GitFileEntry> staged;
    QList<GitFileEntry> unstaged;
    QList<GitFileEntry> untracked;
    QList<GitFileEntry> conflicts;
    QList<GitCommitInfo> incoming;
    QList<GitCommitInfo> outgoing;
    QList<GitCommitInfo> recent;
    QString lastError;
    // The repository's top level, which status paths are relative to; the
    // workspace root may be a folder below it. Not serialised.
    QString topLevel;

    [[nodiscard]] QJsonObject toJson() const;
};
Q_DECLARE_METATYPE(GitSnapshot)

// A remote URL fit to show: an http(s) URL without its user-info
// ("https://user:token@host/r" gives "https://host/r"), another scheme://
// URL without a password but with its user name, any other text unchanged.
[[nodiscard]] QString gitPublicRemoteUrl(const QString &url);

// Whether a path read from git's output names a file that can be handed back
// to git: a name that was not UTF-8 arrives with replacement characters.
[[nodiscard]] bool gitPathActionable(const QString &path);

// Parsers of git's output into a snapshot. They only add to or overwrite the
// fields they read.
namespace GitParse {

// `status --porcelain=v1 -z -b`; paths are joined to `topLevel` for absolutePath.
void status(const QByteArray &output, GitSnapshot &s, const QString &topLevel);
void branchHeader(const QString &line, GitSnapshot &s);
// `branch -a --format=%(refname)`.
void branchList(const QString &output, GitSnapshot &s);
// Log lines of hash, short hash, subject, author and date, tab or unit separated.
[[nodiscard]] QList<GitCommitInfo> commitLog(const QString &output);

} // namespace GitParse

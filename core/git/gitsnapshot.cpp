/*
 * Turns the text output of git commands into a GitSnapshot and the snapshot into JSON.
 * GitParse::status splits the status output into records, passes the "## " header to branchHeader
 * and each file entry to classify, which files it under staged, unstaged, untracked or conflicts.
 * branchList and commitLog read the output of other commands. The parsers that take a snapshot
 * append to its lists without clearing them, so a second run on the same object adds to the first.
 * On the way into JSON the remote URL goes through gitPublicRemoteUrl.
 */
#include "core/git/gitsnapshot.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Entries beyond these caps are dropped without a mark, so a list of exactly 400 may stand for
// more files. Conflicts have no cap.
constexpr qsizetype kMaxStaged = 400;
constexpr qsizetype kMaxUnstaged = 400;
constexpr qsizetype kMaxUntracked = 250;

template <typename T>
QJsonArray toArray(const QList<T> &items)
{
    QJsonArray out;
    for (const T &item : items)
        out.append(item.toJson());
    return out;
}

// Untracked and conflicted files land in one list each and return early. Other files can be in
// two: "MM" is both staged and unstaged, "M " only staged, " M" only unstaged.
void classify(const GitFileEntry &base, GitSnapshot &s)
{
    GitFileEntry e = base;
    const QChar x = e.indexStatus;
    const QChar y = e.worktreeStatus;
    const QChar q = QLatin1Char('?');
    const QChar u = QLatin1Char('U');
    const QChar a = QLatin1Char('A');
    const QChar d = QLatin1Char('D');
    const QChar blank = QLatin1Char(' ');
    if (x == q && y == q) {
        e.untracked = true;
        if (s.untracked.size() < kMaxUntracked)
            s.untracked.append(e);
        return;
    }
    // "AA" and "DD" are unmerged states although they contain no "U"; without these tests such a
    // file would be listed as both staged and unstaged.
    if (x == u || y == u || (x == a && y == a) || (x == d && y == d)) {
        e.conflict = true;
        s.conflicts.append(e);
        return;
    }
    if (x != blank && x != q && s.staged.size() < kMaxStaged)
        s.staged.append(e);
    if (y != blank && y != q && s.unstaged.size() < kMaxUnstaged)
        s.unstaged.append(e);
}

// Returns -1 when the pattern is absent, so the caller can leave its field alone, and 0 when the
// digits do not fit an int.
int headerCount(const QString &text, const QRegularExpression &re)
{
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    const int value = m.captured(1).toInt(&ok);
    return ok ? value : 0;
}

} // namespace

// The status characters are wrapped in strings, so an unchanged side appears as a single space
// rather than an empty value.
QJsonObject GitFileEntry::toJson() const
{
    return {
        {QStringLiteral("path"), path},
        {QStringLiteral("absolute_path"), absolutePath},
        {QStringLiteral("index"), QString(indexStatus)},
        {QStringLiteral("worktree"), QString(worktreeStatus)},
        {QStringLiteral("untracked"), untracked},
        {QStringLiteral("conflict"), conflict},
        {QStringLiteral("actionable"), actionable},
    };
}

QJsonObject GitCommitInfo::toJson() const
{
    return {
        {QStringLiteral("hash"), hash},
        {QStringLiteral("short"), shortHash},
        {QStringLiteral("subject"), subject},
        {QStringLiteral("author"), author},
        {QStringLiteral("when"), when},
    };
}

QJsonObject GitSnapshot::toJson() const
{
    return {
        {QStringLiteral("workspace_open"), workspaceOpen},
        {QStringLiteral("git_available"), gitAvailable},
        {QStringLiteral("is_repo"), isRepo},
        {QStringLiteral("branch"), branch},
        {QStringLiteral("upstream"), upstream},
        {QStringLiteral("remote"), remote},
        {QStringLiteral("remote_url"), gitPublicRemoteUrl(remoteUrl)},
        {QStringLiteral("ahead"), ahead},
        {QStringLiteral("behind"), behind},
        {QStringLiteral("local_branches"), QJsonArray::fromStringList(localBranches)},
        {QStringLiteral("remote_branches"), QJsonArray::fromStringList(remoteBranches)},
        {QStringLiteral("staged"), toArray(staged)},
        {QStringLiteral("unstaged"), toArray(unstaged)},
        {QStringLiteral("untracked"), toArray(untracked)},
        {QStringLiteral("conflicts"), toArray(conflicts)},
        {QStringLiteral("incoming"), toArray(incoming)},
        {QStringLiteral("outgoing"), toArray(outgoing)},
        {QStringLiteral("recent"), toArray(recent)},
        {QStringLiteral("last_error"), lastError},
    };
}

// Removes the user-info from http and https URLs and only the password from other schemes. Text
// without "://", such as a local path or the short ssh form, comes back unchanged.
QString gitPublicRemoteUrl(const QString &url)
{
    const QString trimmed = url.trimmed();
    const QString lower = trimmed.left(8).toLower();
    const bool web = lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"));
    const qsizetype schemeEnd = trimmed.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return url;
    const qsizetype authorityStart = schemeEnd + 3;
    // The authority ends at the first "/", "?" or "#", or at the end of the text. Without this
    // bound an "@" in the path would be taken for the end of the user-info.
    qsizetype authorityEnd = trimmed.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = trimmed.indexOf(stop, authorityStart);
        if (at >= 0)
            authorityEnd = qMin(authorityEnd, at);
    }
    // The last "@" ends the user-info: a token may itself hold an unescaped "@".
    const qsizetype at = trimmed.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    // Also covers "not found", since -1 lies before authorityStart.
    if (at < authorityStart)
        return url;
    if (web)
        return trimmed.left(authorityStart) + trimmed.mid(at + 1);
    // Other schemes keep their user name (ssh needs it to reach the host);
    // only a password after it is left out.
    const qsizetype colon = trimmed.indexOf(QLatin1Char(':'), authorityStart);
    // A colon after the "@" introduces a port, not a password. With the colon before it, "u:p@h"
    // becomes "u@h".
    if (colon < 0 || colon > at)
        return url;
    return trimmed.left(colon) + trimmed.mid(at);
}

// Decoding puts the replacement character where bytes were not valid UTF-8. Such a path cannot be
// turned back into the bytes on disk, so git would not find the file by it.
bool gitPathActionable(const QString &path)
{
    return !path.contains(QChar(QChar::ReplacementCharacter));
}

namespace GitParse {

// Expects NUL-separated records, in which paths are neither quoted nor escaped. topLevel must be
// the repository root, because the paths are joined to it.
void status(const QByteArray &output, GitSnapshot &s, const QString &topLevel)
{
    const QList<QByteArray> records = output.split('\0');
    const QDir top(topLevel);
    qsizetype k = 0;
    if (!records.isEmpty() && records.first().startsWith("## ")) {
        branchHeader(QString::fromUtf8(records.first()), s);
        k = 1;
    }
    for (; k < records.size(); ++k) {
        const QByteArray &record = records.at(k);
        if (record.isEmpty())
            continue;
        if (record.startsWith("## ")) {
            branchHeader(QString::fromUtf8(record), s);
            continue;
        }
        // Two status characters and at least one more byte are needed for an entry.
        if (record.size() <= 2)
            continue;
        GitFileEntry e;
        e.indexStatus = QLatin1Char(record.at(0));
        e.worktreeStatus = QLatin1Char(record.at(1));
        // " M a.txt" gives a blank index status, "M" for the worktree and the path "a.txt". Only
        // one space is removed, so a file name that itself starts with a space survives.
        QByteArray rest = record.mid(2);
        if (rest.startsWith(' '))
            rest.remove(0, 1);
        e.path = QString::fromUtf8(rest);
        e.actionable = rest.isValidUtf8() && gitPathActionable(e.path);
        const auto renameLike = [](QChar c) { return c == QLatin1Char('R') || c == QLatin1Char('C'); };
        // A rename or copy takes two records, the new path first and then the old one. The extra
        // ++k consumes the second; otherwise the old path would be read as an entry of its own.
        // The size test covers output that ends early.
        if ((renameLike(e.indexStatus) || renameLike(e.worktreeStatus)) && k + 1 < records.size()) {
            e.fromPath = QString::fromUtf8(records.at(k + 1));
            e.hasFromPath = true;
            e.actionable = e.actionable && records.at(k + 1).isValidUtf8()
                && gitPathActionable(e.fromPath);
            ++k;
        }
        e.absolutePath = top.filePath(e.path);
        classify(e, s);
    }
}

// "## main...origin/main [ahead 2, behind 1]" sets branch to "main", upstream to "origin/main",
// ahead to 2 and behind to 1. A count that the line does not mention keeps its earlier value, and
// so does upstream when there is no "...".
void branchHeader(const QString &line, GitSnapshot &s)
{
    QString t = line.trimmed();
    if (t.startsWith(QLatin1String("## ")))
        t = t.mid(3);
    static const QRegularExpression aheadRe(QStringLiteral("ahead (\\d+)"));
    static const QRegularExpression behindRe(QStringLiteral("behind (\\d+)"));
    if (const int n = headerCount(t, aheadRe); n >= 0)
        s.ahead = n;
    if (const int n = headerCount(t, behindRe); n >= 0)
        s.behind = n;

    const qsizetype d = t.indexOf(QLatin1String("..."));
    const qsizetype b = t.indexOf(QLatin1Char('['));
    QString head;
    if (d >= 0) {
        head = t.left(d);
        // Stops before the "[" so that the counts do not become part of the upstream name.
        const QString rest = b >= 0 ? t.mid(d + 3, b - (d + 3)) : t.mid(d + 3);
        s.upstream = rest.trimmed();
    } else if (b >= 0) {
        head = t.left(b);
    } else {
        head = t;
    }
    s.branch = head.trimmed();
    // In a repository without commits the text is "No commits yet on main"; what follows "on " is
    // the branch, here "main".
    if (s.branch.contains(QLatin1String("No commits yet")) && s.branch.contains(QLatin1String("on ")))
        s.branch = s.branch.mid(s.branch.indexOf(QLatin1String("on ")) + 3).trimmed();
}

// Expects full ref names, one per line, and cuts prefixes of 11 and 13 characters. Lines with
// other prefixes, such as tags, are ignored.
void branchList(const QString &output, GitSnapshot &s)
{
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("refs/heads/"))) {
            s.localBranches.append(line.mid(11));
        } else if (line.startsWith(QLatin1String("refs/remotes/"))) {
            const QString name = line.mid(13);
            // A name like "origin/HEAD" is a pointer to the remote's default branch, not a branch
            // of its own.
            if (!name.endsWith(QLatin1String("HEAD")))
                s.remoteBranches.append(name);
        }
    }
}

// Each line holds hash, short hash, subject, author and time, split at character 31 or, if that
// gives fewer than five fields, at tabs. Lines that still have too few are skipped.
QList<GitCommitInfo> commitLog(const QString &output)
{
    QList<GitCommitInfo> out;
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        QStringList f = line.split(QChar(31), Qt::KeepEmptyParts);
        if (f.size() < 5)
            f = line.split(QLatin1Char('\t'), Qt::KeepEmptyParts);
        if (f.size() < 5)
            continue;
        const qsizetype n = f.size();
        GitCommitInfo c;
        c.hash = f.at(0).trimmed();
        c.shortHash = f.at(1).trimmed();
        // Author and time are taken from the end, so extra separators count as part of the
        // subject. With six fields, fields 2 and 3 are joined by a tab to form it.
        c.when = f.at(n - 1).trimmed();
        c.author = f.at(n - 2).trimmed();
        c.subject = n == 5 ? f.at(2).trimmed() : f.mid(2, n - 4).join(QLatin1Char('\t')).trimmed();
        // Drops lines whose first field is too short for a hash, and those whose subject starts
        // with "%", as an unexpanded format placeholder would.
        if (c.hash.size() < 7 || c.subject.startsWith(QLatin1Char('%')))
            continue;
        out.append(c);
    }
    return out;
}

} // namespace GitParse

/*
 * Renders the git service's snapshot as short status text, as a JSON object and as a
 * "<git_status>" block. Both larger forms build on the same status text and pass it through the
 * same size cap. They come back empty when a service is missing, the workspace is closed or the
 * folder is not a repository.
 */
#include "core/context/gitstatusprovider.h"

#include "core/git/gitservice.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/workspaceservice.h"

#include <QStringList>

namespace {

// Counted in UTF-8 bytes, not characters; the truncation notice is added on top.
constexpr qsizetype kStatusCap = 10240;

bool hasLetter(QChar c)
{
    return !c.isNull() && c != QLatin1Char(' ');
}

} // namespace

bool GitStatusProvider::ready() const
{
    // The pointer checks come first, so callers may use both services once this returns true.
    return m_git && m_workspace && m_workspace->isOpen();
}

QString GitStatusProvider::statusText() const
{
    if (!ready())
        return {};
    const GitSnapshot s = m_git->snapshot();
    if (!s.isRepo)
        return {};
    QStringList lines;
    // Both values go into one arg() call, so a "%1" inside a branch name is not taken for a
    // placeholder.
    lines << QStringLiteral("## %1%2").arg(s.branch.isEmpty() ? QStringLiteral("HEAD") : s.branch,
                                           s.upstream.isEmpty() ? QString() : QStringLiteral("...") + s.upstream);
    // The first column is the index state and the second the worktree state. An unstaged entry
    // with no index letter and worktree "M" gives " M path".
    const auto add = [&lines](const QList<GitFileEntry> &entries, QChar noIndex) {
        for (const GitFileEntry &e : entries)
            lines << QStringLiteral("%1%2 %3").arg(hasLetter(e.indexStatus) ? e.indexStatus : noIndex,
                                                   hasLetter(e.worktreeStatus) ? e.worktreeStatus : QLatin1Char(' '),
                                                   e.path);
    };
    // The order matters for long output: truncation cuts from the end, so conflicts are kept
    // longest and untracked files go first. The second argument is the letter used when an entry
    // has no index state.
    add(s.conflicts, QLatin1Char('U'));
    add(s.staged, QLatin1Char('M'));
    add(s.unstaged, QLatin1Char(' '));
    for (const GitFileEntry &e : s.untracked)
        lines << QStringLiteral("?? ") + e.path;
    return lines.join(QLatin1Char('\n'));
}

QString GitStatusProvider::truncateStatus(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= kStatusCap)
        return text;
    utf8.truncate(kStatusCap);
    // Drop a multi-byte character whose tail did not fit.
    qsizetype lead = utf8.size() - 1;
    // Steps back to the first byte of the last character. If a three-byte character has only two
    // bytes inside the cap, `lead` is 10238, two is less than `need`, and the text is cut to 10238
    // bytes.
    while (lead > 0 && (uchar(utf8.at(lead)) & 0xC0) == 0x80)
        --lead;
    const uchar first = uchar(utf8.at(lead));
    const int need = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
    if (utf8.size() - lead < need)
        utf8.truncate(lead);
    return QString::fromUtf8(utf8) + QStringLiteral("\n\u2026 (git status truncated at 10KB)");
}

QJsonObject GitStatusProvider::gitRepoInfo() const
{
    if (!ready() || !m_git->isRepo())
        return {};
    const GitSnapshot s = m_git->snapshot();
    // The snapshot is checked as well, since its fields are what the object is filled from.
    if (!s.isRepo)
        return {};
    return {{QStringLiteral("path"), m_workspace->root()},
            {QStringLiteral("status"), truncateStatus(statusText())},
            {QStringLiteral("branch_name"), s.branch},
            {QStringLiteral("remote_url"), gitPublicRemoteUrl(s.remoteUrl)}};
}

QString GitStatusProvider::buildGitStatusXml(bool includeCommits) const
{
    Q_UNUSED(includeCommits);
    if (!ready() || !m_git->isRepo())
        return {};
    const QString status = truncateStatus(statusText());
    // A repository yields at least the "##" branch line, even with no changes, so empty text means
    // there is no status to report.
    if (status.isEmpty())
        return {};
    QStringList lines{QStringLiteral("<git_status>"),
                      QStringLiteral("This is the git status at this point in the session. It is a snapshot taken "
                                     "now and does not auto-update within a single turn."),
                      QString(),
                      QStringLiteral("Git repo: %1").arg(m_workspace->root()),
                      QString(),
                      QStringLiteral("```"),
                      status,
                      QStringLiteral("```")};
    // The preference decides whether commits are listed; at most 20 are, in the snapshot's order.
    if (PrefRuntime::gitHistoryIndexingEnabled()) {
        const QList<GitCommitInfo> recent = m_git->snapshot().recent;
        if (!recent.isEmpty()) {
            lines << QString() << QStringLiteral("Recent commits:");
            for (qsizetype i = 0; i < recent.size() && i < 20; ++i) {
                const GitCommitInfo &c = recent.at(i);
                // Without a short hash, the first seven characters of the full one are used.
                lines << QStringLiteral("- %1 %2").arg(c.shortHash.isEmpty() ? c.hash.left(7) : c.shortHash,
                                                       c.subject);
            }
        }
    }
    lines << QStringLiteral("</git_status>");
    return lines.join(QLatin1Char('\n'));
}

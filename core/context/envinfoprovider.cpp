/*
 * Collects facts about the machine, the date and the workspace and renders them as the
 * "<user_info>" text block. gather() starts from local values, lets the workspace's execution
 * environment override them, and fills a plain snapshot. buildUserInfoXml() turns such a snapshot
 * into lines and reads nothing else, so its output depends on the snapshot alone.
 */
#include "core/context/envinfoprovider.h"

#include "core/shell/shellprofile.h"
#include "core/workspace/workspaceservice.h"

#include <QDate>
#include <QLocale>
#include <QStringList>
#include <QSysInfo>

// Until this is called, gather() leaves isGitRepo at false; afterwards the last hint applies to
// every snapshot, whichever workspace is set.
void EnvInfoProvider::setGitRepoHint(bool isRepo)
{
    m_gitRepoHint = isRepo;
    m_gitRepoHintSet = true;
}

QString EnvInfoProvider::detectShell()
{
    return ShellProfile::current().displayName;
}

QString EnvInfoProvider::detectOsVersion()
{
#ifdef Q_OS_WIN
    return QStringLiteral("win32 %1").arg(QSysInfo::kernelVersion());
#else
    // The readable product name may be empty; the type and version then stand in for it.
    const QString pretty = QSysInfo::prettyProductName().trimmed();
    if (!pretty.isEmpty())
        return pretty;
    return QStringLiteral("%1 %2").arg(QSysInfo::productType(), QSysInfo::productVersion());
#endif
}

QString EnvInfoProvider::formatTodayDate()
{
    // The fixed English locale keeps the weekday and month names independent of the user's
    // language settings.
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(QDate::currentDate(), QStringLiteral("dddd MMM d, yyyy"));
}

EnvInfoSnapshot EnvInfoProvider::gather() const
{
    EnvInfoSnapshot s;
    s.osVersion = detectOsVersion();
    s.shell = detectShell();
    if (m_workspace && m_workspace->hasAgentExecutionEnvironment()) {
        const QString os = m_workspace->agentExecutionOsVersion();
        const QString shell = m_workspace->agentExecutionShell();
        // Each value is replaced on its own: an environment that reports its system but no shell
        // keeps the local shell name.
        if (!os.isEmpty())
            s.osVersion = os;
        if (!shell.isEmpty())
            s.shell = shell;
    }
    s.todayDate = formatTodayDate();
    // An open workspace is required for both the path and the index note; the null check must come
    // before isOpen().
    const bool open = m_workspace && m_workspace->isOpen();
    if (open) {
        s.workspaceOpen = true;
        s.workspacePath = m_workspace->root();
    }
    if (m_gitRepoHintSet)
        s.isGitRepo = m_gitRepoHint;
    if (open) {
        const CodebaseIndexHint hint = m_workspace->codebaseIndexHint();
        // An unpublished hint leaves the note empty, and the block then has no index line at all.
        if (hint.published)
            s.codebaseIndexNote =
                hint.ready ? QStringLiteral("Codebase index: ready (%1 files). Use Grep for exact text and "
                                            "SemanticSearch for meaning.")
                                 .arg(hint.fileCount)
                           : QStringLiteral("Codebase index: building. Grep still searches the workspace.");
    }
    s.terminalsFolder = m_terminalsFolder;
    return s;
}

QString EnvInfoProvider::buildUserInfoXml(const EnvInfoSnapshot &s) const
{
    // A workspace can be open with an empty root; the path then reads "unknown" and the git line
    // says "No", even if the hint was true.
    const bool hasPath = s.workspaceOpen && !s.workspacePath.isEmpty();
    QStringList lines{QStringLiteral("<user_info>"), QStringLiteral("OS Version: %1").arg(s.osVersion),
                      QStringLiteral("Shell: %1").arg(s.shell.isEmpty() ? QStringLiteral("bash") : s.shell),
                      QStringLiteral("Workspace Path: %1").arg(hasPath ? s.workspacePath : QStringLiteral("unknown"))};
    // With no workspace open the git line is left out instead of saying "No".
    if (s.workspaceOpen)
        lines << (s.isGitRepo && hasPath ? QStringLiteral("Is directory a git repo: Yes, at %1").arg(s.workspacePath)
                                         : QStringLiteral("Is directory a git repo: No"));
    lines << QStringLiteral("Today's date: %1").arg(s.todayDate);
    if (!s.terminalsFolder.isEmpty())
        lines << QStringLiteral("Terminals folder: %1").arg(s.terminalsFolder);
    if (!s.codebaseIndexNote.isEmpty())
        lines << s.codebaseIndexNote;
    lines << QStringLiteral("Note: Prefer using absolute paths over relative paths as tool call args when possible.")
          << QStringLiteral("</user_info>");
    return lines.join(QLatin1Char('\n'));
}

QString EnvInfoProvider::buildUserInfoXml() const
{
    return buildUserInfoXml(gather());
}

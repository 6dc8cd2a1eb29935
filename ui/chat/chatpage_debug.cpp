// The Debug mode strip: the conversation's debug log is created and watched
// while the mode is on, and opened on request.

#include "ui/chat/chatpage.h"

#include "core/app/asyncwork.h"
#include "core/chat/agentmodestore.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QPlainTextEdit>

#include <memory>

namespace {

const QByteArray kLogHeader = QByteArrayLiteral("# Vorlex debug session log\n");

// Makes the log through the workspace's backend, which refuses a folder or
// file reached through a link leading out of the workspace. True when a
// regular log file (not a link) is there afterwards.
bool ensureLogFile(IFileBackend *backend, const QString &path)
{
    const FileStat before = backend->stat(path);
    if (before.exists)
        return before.isFile && !before.isSymlink;
    if (!backend->mkdir(QFileInfo(path).path(), true).ok)
        return false;
    const FileIoResult written = backend->write(path, kLogHeader, IFileBackend::WriteMode::ExclusiveNew);
    if (!written.ok && written.code != QLatin1String("already_exists"))
        return false;
    const FileStat after = backend->stat(path);
    return after.exists && after.isFile && !after.isSymlink;
}

} // namespace

void ChatPage::createDebugLogThenWatch(const QString &path, bool watch)
{
    std::shared_ptr<IFileBackend> backend;
    if (m_services.workspace && m_services.workspace->isOpen())
        backend = m_services.workspace->sharedFileBackend();
    if (!backend) {
        if (!watch)
            emit openCitationRequested(path, 1);
        return;
    }
    AsyncWork::run<bool>(
        this, [backend, path] { return ensureLogFile(backend.get(), path); },
        [this, path, watch](const bool &usable) {
            if (!watch) {
                emit openCitationRequested(path, 1);
                return;
            }
            // The mode or the path may have changed while the file was made.
            if (!usable || currentModeId() != QLatin1String("debug") || !m_debugLogWatcher)
                return;
            if (!m_debugLogPath.isEmpty() && m_debugLogPath != path)
                m_debugLogWatcher->removePath(m_debugLogPath);
            if (!m_debugLogWatcher->files().contains(path))
                m_debugLogWatcher->addPath(path);
            m_debugLogPath = path;
        });
}

namespace {

QString absoluteLogPath(const QString &path, WorkspaceService *workspace)
{
    if (path.isEmpty() || !QDir::isRelativePath(path) || !workspace || !workspace->isOpen())
        return path;
    return QDir(workspace->root()).filePath(path);
}

} // namespace

void ChatPage::refreshDebugPanel()
{
    if (!m_debugStrip)
        return;
    if (currentModeId() != QLatin1String("debug")) {
        m_debugStrip->hide();
        m_debugStepsText.clear();
        m_debugSteps->clear();
        m_debugSteps->hide();
        m_debugLogTail->clear();
        m_debugLogTail->hide();
        if (m_debugLogWatcher && !m_debugLogPath.isEmpty())
            m_debugLogWatcher->removePath(m_debugLogPath);
        m_debugLogPath.clear();
        return;
    }
    const QString path
        = absoluteLogPath(AgentModeStore::instance()->debugLogPath(m_conversationId), m_services.workspace);
    m_debugTitle->setText(tr("Debug"));
    m_debugTitle->setToolTip(path);
    if (!m_debugStepsText.isEmpty()) {
        m_debugSteps->setText(tr("Reproduce:\n%1").arg(m_debugStepsText));
        m_debugSteps->show();
    }
    if (m_debugLogWatcher && !path.isEmpty() && path != m_debugLogPath)
        createDebugLogThenWatch(path, true);
    refreshDebugLogTail();
    m_debugStrip->show();
}

void ChatPage::refreshDebugLogTail()
{
    if (m_debugLogTail)
        m_debugLogTail->hide();
    if (currentModeId() != QLatin1String("debug") || !m_debugLogWatcher || m_debugLogPath.isEmpty())
        return;
    // A watcher drops a file that was deleted or replaced.
    if (!m_debugLogWatcher->files().contains(m_debugLogPath) && QFileInfo::exists(m_debugLogPath))
        m_debugLogWatcher->addPath(m_debugLogPath);
}

void ChatPage::openDebugLog()
{
    const QString path
        = absoluteLogPath(AgentModeStore::instance()->debugLogPath(m_conversationId), m_services.workspace);
    if (path.isEmpty())
        return;
    createDebugLogThenWatch(path, false);
}

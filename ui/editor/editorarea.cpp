#include "ui/editor/editorarea.h"

#include "core/chat/agentsessionservice.h"
#include "ui/chat/chatpage.h"

#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
const QString kAgentPrefix = QStringLiteral("agent:");
constexpr int kClosedTabsKept = 24;
}

EditorArea::EditorArea(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("editorArea"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("editorTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->setTabsClosable(true);
    m_tabs->setMovable(true);
    layout->addWidget(m_tabs);
    connect(m_tabs, &QTabWidget::currentChanged, this, &EditorArea::onCurrentTabChanged);
    connect(m_tabs, &QTabWidget::tabCloseRequested, this, &EditorArea::closeTabAt);
    if (m_services.agentSessions) {
        connect(m_services.agentSessions, &AgentSessionService::sessionRemoved, this, &EditorArea::onSessionRemoved);
        connect(m_services.agentSessions, &AgentSessionService::sessionChanged, this, [this](const QString &id) {
            const int index = tabOf(kAgentPrefix + id);
            if (index >= 0)
                m_tabs->setTabText(index, agentTitle(id));
        });
    }
}

ChatPage *EditorArea::agentPage(const QString &conversationId) const
{
    return m_agentPages.value(conversationId).data();
}

QString EditorArea::currentPageId() const
{
    return pageIdAt(m_tabs->currentIndex());
}

QString EditorArea::currentFilePath() const
{
    const QString id = currentPageId();
    return id.startsWith(QLatin1String("file:")) ? id.mid(5) : QString();
}

QString EditorArea::currentAgentId() const
{
    const QString id = currentPageId();
    return id.startsWith(kAgentPrefix) ? id.mid(kAgentPrefix.size()) : QString();
}

QString EditorArea::currentTerminalId() const
{
    const QString id = currentPageId();
    return id.startsWith(QLatin1String("terminal:")) ? id.mid(9) : QString();
}

QStringList EditorArea::openPageIds() const
{
    QStringList ids;
    for (int i = 0; i < m_tabs->count(); ++i)
        ids << pageIdAt(i);
    return ids;
}

QString EditorArea::agentTitle(const QString &conversationId) const
{
    const ConversationRecord *record =
        m_services.agentSessions ? m_services.agentSessions->session(conversationId) : nullptr;
    return record && !record->title.trimmed().isEmpty() ? record->title : tr("Agent");
}

ChatPage *EditorArea::ensureAgentPage(const QString &conversationId)
{
    if (ChatPage *page = agentPage(conversationId))
        return page;
    auto *page = new ChatPage(m_services, conversationId, this);
    page->setProperty("pageId", kAgentPrefix + conversationId);
    page->hide();
    m_agentPages.insert(conversationId, page);
    connect(page, &ChatPage::openCitationRequested, this,
            [this](const QString &path, int line) { openFileAt(path, qMax(line, 1), 1); });
    connect(page, &ChatPage::fileAppliedRequested, this, [this](const QString &path) {
        if (path.endsWith(QLatin1String(".canvas.tsx"), Qt::CaseInsensitive))
            return;
        forceReloadFileIfOpen(path);
        openFile(path);
    });
    connect(page, &ChatPage::plansSettingsRequested, this, [this] { openSettings(QStringLiteral("plans")); });
    connect(page, &ChatPage::mcpSettingsRequested, this, [this] { openSettings(QStringLiteral("mcp")); });
    connect(page, &ChatPage::modelsSettingsRequested, this, [this] { openSettings(QStringLiteral("models")); });
    connect(page, &ChatPage::conversationForked, this, [this](const QString &id) {
        if (!id.isEmpty())
            openAgent(id);
    });
    connect(page, &ChatPage::openAgentConversationRequested, this, [this](const QString &id) { openAgent(id); });
    page->setEmbeddedInEditor(true);
    return page;
}

QString EditorArea::openAgent(const QString &conversationId)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty() || !m_services.agentSessions || !m_services.agentSessions->session(id))
        return QString();
    ChatPage *page = ensureAgentPage(id);
    int index = tabOf(kAgentPrefix + id);
    if (index < 0) {
        index = m_tabs->addTab(page, agentTitle(id));
        m_closedPageIds.removeAll(kAgentPrefix + id);
        emit agentTabVisibilityChanged(id, true);
    }
    m_tabs->setCurrentIndex(index);
    m_services.agentSessions->setActiveId(id);
    page->focusComposer();
    return id;
}

QString EditorArea::newAgent()
{
    if (!m_services.agentSessions)
        return QString();
    return openAgent(m_services.agentSessions->create(QString()));
}

void EditorArea::openChat()
{
    if (!currentAgentId().isEmpty()) {
        openAgent(currentAgentId());
        return;
    }
    if (!m_services.agentSessions)
        return;
    if (!openAgent(m_services.agentSessions->activeId()).isEmpty())
        return;
    const QList<ConversationRecord> sessions = m_services.agentSessions->sessions();
    for (const ConversationRecord &record : sessions) {
        if (!record.archived && !record.isSubagent && !openAgent(record.id).isEmpty())
            return;
    }
    newAgent();
}

void EditorArea::hideAgentTab(const QString &id)
{
    const int index = tabOf(kAgentPrefix + id);
    if (index < 0)
        return;
    QWidget *page = m_tabs->widget(index);
    m_tabs->removeTab(index);
    page->hide();
    emit agentTabVisibilityChanged(id, false);
}

void EditorArea::hideTerminalTab(const QString &id)
{
    const int index = tabOf(QStringLiteral("terminal:") + id);
    if (index < 0)
        return;
    m_tabs->removeTab(index);
    emit terminalTabVisibilityChanged(id, false);
}

void EditorArea::attachFileToAgent(const QString &path)
{
    QString id = currentAgentId();
    if (id.isEmpty() && m_services.agentSessions)
        id = openAgent(m_services.agentSessions->activeId());
    if (id.isEmpty())
        id = newAgent();
    ChatPage *page = agentPage(id);
    if (!page)
        return;
    openAgent(id);
    page->attachFile(path);
    page->focusComposer();
}

void EditorArea::restoreOpenAgentTabs()
{
    if (!m_services.agentSessions)
        return;
    const QString active = m_services.agentSessions->activeId();
    const QStringList ids = m_services.agentSessions->openIds();
    for (const QString &id : ids)
        openAgent(id);
    if (ids.contains(active))
        openAgent(active);
}

// The pages below have no tab kind here yet: files, diffs, terminals,
// settings, welcome and about open nothing.
void EditorArea::openFile(const QString &path)
{
    Q_UNUSED(path);
}

void EditorArea::openFileAt(const QString &path, int line, int column)
{
    Q_UNUSED(path);
    Q_UNUSED(line);
    Q_UNUSED(column);
}

void EditorArea::openDiff(const DiffDocument &document)
{
    Q_UNUSED(document);
}

void EditorArea::closeDiff(const QString &path)
{
    Q_UNUSED(path);
}

void EditorArea::openExternalUrl(const QString &url)
{
    Q_UNUSED(url);
}

void EditorArea::openTerminal(const QString &id)
{
    Q_UNUSED(id);
}

void EditorArea::openSettings(const QString &page)
{
    Q_UNUSED(page);
}

void EditorArea::openAbout() {}

void EditorArea::openWelcome() {}

void EditorArea::applyDiagnostics(const QString &path, const QList<LspDiagnostic> &diagnostics)
{
    Q_UNUSED(path);
    Q_UNUSED(diagnostics);
}

void EditorArea::closeFileIfOpen(const QString &absolutePath)
{
    Q_UNUSED(absolutePath);
}

void EditorArea::reloadFileIfOpenClean(const QString &absolutePath)
{
    Q_UNUSED(absolutePath);
}

void EditorArea::forceReloadFileIfOpen(const QString &path)
{
    Q_UNUSED(path);
}

void EditorArea::retargetOpenFile(const QString &oldPath, const QString &newPath)
{
    Q_UNUSED(oldPath);
    Q_UNUSED(newPath);
}

bool EditorArea::saveCurrentFile()
{
    return false;
}

void EditorArea::setLoggedIn(bool loggedIn, const QString &name, const QString &email)
{
    m_loggedIn = loggedIn;
    m_accountName = name;
    m_accountEmail = email;
}

void EditorArea::splitEditor(Qt::Orientation orientation)
{
    Q_UNUSED(orientation);
}

void EditorArea::closeActiveTab()
{
    closeTabAt(m_tabs->currentIndex());
}

void EditorArea::closeOtherTabs()
{
    const QString keep = currentPageId();
    for (int i = m_tabs->count() - 1; i >= 0; --i) {
        if (pageIdAt(i) != keep)
            closeTabAt(i);
    }
}

void EditorArea::closeAllTabs()
{
    for (int i = m_tabs->count() - 1; i >= 0; --i)
        closeTabAt(i);
}

void EditorArea::reopenClosedTab()
{
    while (!m_closedPageIds.isEmpty()) {
        const QString pageId = m_closedPageIds.takeLast();
        if (pageId.startsWith(kAgentPrefix) && !openAgent(pageId.mid(kAgentPrefix.size())).isEmpty())
            return;
    }
}

void EditorArea::closeTabAt(int index)
{
    if (index < 0 || index >= m_tabs->count())
        return;
    QWidget *page = m_tabs->widget(index);
    if (page->isWindowModified()) {
        const auto answer = QMessageBox::question(
            this, tr("Unsaved changes"),
            tr("%1 has unsaved changes. Close it anyway?").arg(m_tabs->tabText(index)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    const QString pageId = pageIdAt(index);
    m_closedPageIds.removeAll(pageId);
    m_closedPageIds.append(pageId);
    while (m_closedPageIds.size() > kClosedTabsKept)
        m_closedPageIds.removeFirst();
    if (pageId.startsWith(kAgentPrefix)) {
        hideAgentTab(pageId.mid(kAgentPrefix.size()));
        return;
    }
    m_tabs->removeTab(index);
}

bool EditorArea::confirmCloseDirtyPages()
{
    for (int i = 0; i < m_tabs->count(); ++i) {
        QWidget *page = m_tabs->widget(i);
        if (!page->isWindowModified())
            continue;
        m_tabs->setCurrentIndex(i);
        const auto answer = QMessageBox::question(
            this, tr("Unsaved changes"),
            tr("%1 has unsaved changes. Close it anyway?").arg(m_tabs->tabText(i)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }
    return true;
}

void EditorArea::retranslateUi()
{
    for (const QPointer<ChatPage> &page : std::as_const(m_agentPages)) {
        if (page)
            page->retranslateUi();
    }
    for (int i = 0; i < m_tabs->count(); ++i) {
        const QString pageId = pageIdAt(i);
        if (pageId.startsWith(kAgentPrefix))
            m_tabs->setTabText(i, agentTitle(pageId.mid(kAgentPrefix.size())));
    }
}

int EditorArea::tabOf(const QString &pageId) const
{
    for (int i = 0; i < m_tabs->count(); ++i) {
        if (pageIdAt(i) == pageId)
            return i;
    }
    return -1;
}

QString EditorArea::pageIdAt(int index) const
{
    QWidget *page = index >= 0 ? m_tabs->widget(index) : nullptr;
    return page ? page->property("pageId").toString() : QString();
}

void EditorArea::onCurrentTabChanged(int index)
{
    const QString pageId = pageIdAt(index);
    if (pageId == m_lastPageId)
        return;
    m_lastPageId = pageId;
    const QString agentId = pageId.startsWith(kAgentPrefix) ? pageId.mid(kAgentPrefix.size()) : QString();
    if (m_services.agentSessions)
        m_services.agentSessions->setViewingId(agentId);
    emit agentViewingChanged(agentId);
    emit currentPageChanged(pageId);
}

void EditorArea::onSessionRemoved(const QString &id)
{
    hideAgentTab(id);
    if (ChatPage *page = agentPage(id))
        page->deleteLater();
    m_agentPages.remove(id);
    m_closedPageIds.removeAll(kAgentPrefix + id);
}

// The strips that follow the agent's planning (the plan with its Build
// actions, the to-do list), canvas files the agent writes, and the composer's
// overflow menu.

#include "ui/chat/chatpage.h"

#include "core/browser/browserautomation.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/transcript/chattranscriptview.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Moves the combo to the entry whose item data equals `id`. A null combo or an id it doesn't list
// leaves the selection as it was.
void selectModeSilently(QComboBox *combo, const QString &id)
{
    if (!combo)
        return;
    const int index = combo->findData(id);
    if (index < 0)
        return;
    // Handlers tied to the combo's signals stay quiet until this returns, so callers have to write
    // the mode to the store and refresh the chrome themselves.
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(index);
}

} // namespace

// The details in m_pendingAsk count only while an ask id is set; after that, either the permission
// or the tool name is enough to mark the ask as a plan question.
bool ChatPage::planConfirmationPending() const
{
    return !m_activeAskId.isEmpty()
           && (m_pendingAsk.permission == QLatin1String("agent.plan_confirm")
               || m_pendingAsk.tool == QLatin1String("CreatePlan"));
}

void ChatPage::refreshPlanPanel()
{
    if (!m_planStrip)
        return;
    // The store is asked only while no path is held; once found, the path is kept in
    // m_latestPlanPath.
    if (m_latestPlanPath.isEmpty())
        m_latestPlanPath = AgentModeStore::instance()->latestPlanPath(m_conversationId);
    // With a path known, the strip shows if it is armed or the conversation is in plan mode. Armed
    // in agent mode it shows; unarmed in agent mode it hides.
    if (m_latestPlanPath.isEmpty()
        || (!m_planStripArmed && AgentModeStore::instance()->mode(m_conversationId) != QLatin1String("plan"))) {
        m_planStrip->hide();
        return;
    }
    // Only the last suffix is dropped: "login.v2.md" gives "login.v2". A file named just ".md"
    // leaves nothing, hence the fallback title.
    const QString name = QFileInfo(m_latestPlanPath).completeBaseName();
    m_planTitle->setText(name.isEmpty() ? tr("Plan ready") : name);
    // These two stay hidden even while the strip shows; the overflow menu carries the entries for
    // opening the plan and building in parallel.
    m_planOpenButton->hide();
    m_planBuildParallelButton->hide();
    m_planStrip->show();
}

void ChatPage::openLatestPlan()
{
    if (m_latestPlanPath.isEmpty())
        m_latestPlanPath = AgentModeStore::instance()->latestPlanPath(m_conversationId);
    if (m_latestPlanPath.isEmpty() || !m_services.workspace || !m_services.workspace->isOpen())
        return;
    // A relative plan path is joined to the workspace root, which is why an open workspace is
    // required; QDir::filePath returns an absolute path unchanged.
    emit openCitationRequested(QDir(m_services.workspace->root()).filePath(m_latestPlanPath), 1);
}

// Either answers an open plan question, which lets that ask resolve, or starts a new turn in agent
// mode with an instruction naming the plan file.
void ChatPage::buildLatestPlan()
{
    // Here the combo is read back from the store after the answer, instead of being set by hand as
    // in the new-turn path below.
    const auto answer = [this] {
        m_planStripArmed = false;
        m_planStrip->hide();
        resolvePermission(true, false);
        syncModeComboFromStore();
    };
    // During a turn no prompt is sent: a click counts only as the answer to a pending plan
    // question, and that needs no plan path.
    if (m_busy) {
        if (planConfirmationPending())
            answer();
        return;
    }
    if (m_latestPlanPath.isEmpty())
        m_latestPlanPath = AgentModeStore::instance()->latestPlanPath(m_conversationId);
    if (m_latestPlanPath.isEmpty())
        return;
    if (planConfirmationPending()) {
        answer();
        return;
    }
    // The mode is in the store and the chrome updated before sendPrompt runs, so the turn starts
    // under agent mode.
    selectModeSilently(m_modeCombo, QStringLiteral("agent"));
    AgentModeStore::instance()->setMode(m_conversationId, QStringLiteral("agent"));
    applyModeChrome();
    // sendPrompt takes no text, so the instruction is put in the composer first.
    m_prompt->setPlainText(
        tr("The user confirmed the plan at `%1`. You are now in agent mode. Implement the plan and its todos: make "
           "the necessary code changes, verify with a small budget, and end with a user-visible summary. Do not "
           "rewrite the plan unless blocked.")
            .arg(m_latestPlanPath));
    // With the mode now agent, disarming keeps a later refreshPlanPanel from showing the strip
    // again.
    m_planStripArmed = false;
    m_planStrip->hide();
    sendPrompt();
}

// Starts a turn as buildLatestPlan does, but in multitask mode and with rules for splitting the
// work among subagents.
void ChatPage::buildLatestPlanInParallel()
{
    if (m_latestPlanPath.isEmpty())
        m_latestPlanPath = AgentModeStore::instance()->latestPlanPath(m_conversationId);
    if (m_latestPlanPath.isEmpty())
        return;
    selectModeSilently(m_modeCombo, QStringLiteral("multitask"));
    AgentModeStore::instance()->setMode(m_conversationId, QStringLiteral("multitask"));
    applyModeChrome();
    // Joined with newlines below; the empty entry becomes the blank line before the rules.
    const QStringList lines{
        tr("The user confirmed the plan at `%1` and chose Build in Parallel. You are now in multitask mode.")
            .arg(m_latestPlanPath),
        tr("By clicking Build in Parallel, the user has expressed a desire for parallel execution."),
        QString(),
        tr("Rules for multitask plan execution:"),
        tr("- DO NOT repeat the plan in your prompt to subagents. Reference the plan file, specify which steps each "
           "agent should execute, and include only context that is not self-evident from the plan."),
        tr("- Flatten todo dependencies into parallel waves. Independent todos go to parallel Task subagents "
           "(run_in_background=true, environment=worktree)."),
        tr("- If several agents implement, a separate agent owns testing. If one agent implements, that agent also "
           "tests."),
        tr("- Use subagent_type=best-of-n-runner for several isolated attempts at the same problem."),
        tr("- Keep this turn for brief coordination only. These parallelization instructions take precedence over "
           "instructions about avoiding sibling subagent parallelization."),
        tr("- Do not rewrite the plan unless blocked.")};
    m_prompt->setPlainText(lines.join(QLatin1Char('\n')));
    m_planStripArmed = false;
    m_planStrip->hide();
    sendPrompt();
}

void ChatPage::maybeOpenCanvasFile(const QString &path)
{
    // The whole double suffix must match, in any case: "Chart.CANVAS.TSX" passes, "chart.tsx" does
    // not.
    if (path.isEmpty() || !path.endsWith(QLatin1String(".canvas.tsx"), Qt::CaseInsensitive))
        return;
    QString file = path;
    // Without an open workspace a relative path is passed on as it came.
    if (QDir::isRelativePath(file) && m_services.workspace && m_services.workspace->isOpen())
        file = QDir(m_services.workspace->root()).filePath(file);
    // A function is handed over rather than finished text, so the translation is looked up when it
    // is called; it keeps its own copy of the file name.
    m_transcript->appendActivitySummary([name = QFileInfo(file).fileName()] {
        return tr("Canvas ready · %1 — opened as visual panel beside the editor").arg(name);
    });
    refreshEmptyState();
    emit openCitationRequested(file, 1);
    emit fileAppliedRequested(file);
}

void ChatPage::refreshTodoPanel()
{
    if (!m_todoList || !m_todoStrip || !m_todoListLayout)
        return;
    const QJsonArray items = TodoStore::instance()->todos(m_conversationId);
    // takeAt hands over the layout item but not its label, so each is disposed of separately. The
    // label is hidden at once because deleteLater waits for the event loop.
    while (QLayoutItem *item = m_todoListLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // Checked after the clearing, so rows of an earlier list don't outlive it.
    if (items.isEmpty()) {
        m_todoStrip->hide();
        return;
    }
    int completed = 0;
    for (const QJsonValue &value : items) {
        const QJsonObject item = value.toObject();
        const QString status = item.value(QStringLiteral("status")).toString();
        // The hollow circle stands for every status not matched below, including a missing one.
        QChar marker(0x25CB);
        if (status == QLatin1String("completed"))
            marker = QChar(0x2713);
        else if (status == QLatin1String("in_progress"))
            marker = QChar(0x25CF);
        else if (status == QLatin1String("cancelled"))
            marker = QChar(0x2013);
        auto *row = new QLabel(QStringLiteral("%1  %2").arg(QString(marker), item.value(QStringLiteral("content")).toString()),
                               m_todoList);
        row->setObjectName(QStringLiteral("chatTodoItem"));
        row->setTextFormat(Qt::PlainText);
        row->setWordWrap(true);
        if (status == QLatin1String("completed") || status == QLatin1String("cancelled"))
            row->setProperty("done", true);
        if (status == QLatin1String("completed"))
            ++completed;
        m_todoListLayout->addWidget(row);
    }
    m_todoTitle->setText(tr("Todos · %1/%2").arg(completed).arg(items.size()));
    m_todoStrip->show();
    // Collapsing hides only the rows; the title with its count stays.
    m_todoList->setVisible(m_todoExpanded);
}

void ChatPage::rebuildOverflowMenu()
{
    if (!m_overflowMenu)
        return;
    // Clearing deletes the actions the menu owns, so entries don't pile up and earlier guarded
    // pointers to them become null.
    m_overflowMenu->clear();
    QAction *design = m_overflowMenu->addAction(tr("Design Mode"));
    design->setCheckable(true);
    // Set before the connection, so filling the menu doesn't run the handler.
    design->setChecked(AgentModeStore::instance()->designMode());
    connect(design, &QAction::toggled, this, [this](bool on) {
        // When the button exists and disagrees, it is switched and the handler stops; the steps
        // below run only without a button or when it already matches.
        if (m_designButton && m_designButton->isChecked() != on) {
            m_designButton->setChecked(on);
            return;
        }
        AgentModeStore::instance()->setDesignMode(on);
        if (BrowserAutomation::instance())
            BrowserAutomation::instance()->setDesignMode(on);
        if (on && m_services.eventBus)
            m_services.eventBus->publish(QStringLiteral("browser.reveal"), QString(),
                                         QJsonObject{{QStringLiteral("position"), QStringLiteral("active")}});
    });
    // isVisible is also false when a parent of the strip is hidden, and then these entries are
    // left out.
    if (m_planStrip && m_planStrip->isVisible()) {
        m_overflowMenu->addSeparator();
        m_overflowMenu->addAction(tr("Open plan"), this, &ChatPage::openLatestPlan);
        m_overflowMenu->addAction(tr("Build in Parallel"), this, &ChatPage::buildLatestPlanInParallel);
    }
    m_overflowMenu->addSeparator();
    if (m_resumeOffered && !m_busy)
        m_overflowMenu->addAction(tr("Continue"), this, &ChatPage::resumeAfterCancel);
    // The callback below may run after another rebuild has deleted these actions, so they are held
    // by guarded pointers and tested before use.
    QPointer<QAction> restore = m_overflowMenu->addAction(tr("Restore Checkpoint"), this, &ChatPage::undoLastAgentTurn);
    QPointer<QAction> revert
        = m_overflowMenu->addAction(tr("Revert all agent changes"), this, &ChatPage::revertAllConversationChanges);
    restore->setEnabled(false);
    revert->setEnabled(false);
    if (m_busy)
        return;
    // Until the checkpoints are read (on the pool when not loaded yet), the
    // two stay off.
    whenRestorableKnown([this, restore, revert](bool restorable) {
        // Checked again because a turn may have begun while the checkpoints were being read.
        if (m_busy)
            return;
        for (QAction *action : {restore.data(), revert.data()}) {
            if (action)
                action->setEnabled(restorable);
        }
    });
}

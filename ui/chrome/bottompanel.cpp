/*
 * Collects lines for three consoles and shows them, beside a problems list, in tabs that are built
 * on first need. Appended lines wait in a pending list per console, and a single-shot timer writes
 * them out in batches. Until the views exist, lines, diagnostics, status text and the chosen tab
 * are held in members, and buildViews hands them over. Unread counts rise for consoles that are
 * not being viewed and appear in the tab titles and through unreadChanged. m_current holds the
 * chosen tab whether or not the widgets exist.
 */
#include "ui/chrome/bottompanel.h"

#include "ui/chrome/problemspanel.h"

#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QPlainTextEdit *makeConsole(QWidget *parent, int lines)
{
    auto *view = new QPlainTextEdit(parent);
    view->setObjectName(QStringLiteral("bottomConsole"));
    view->setReadOnly(true);
    // Beyond this count the view drops its oldest lines, which bounds the memory a long session
    // takes.
    view->setMaximumBlockCount(lines);
    return view;
}

} // namespace

BottomPanel::BottomPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("bottomPanel"));
    setMinimumHeight(120);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The slots follow the order of the console tabs. The limits are set here, before any view
    // exists, because enqueue already trims by them.
    m_consoles[0].limit = kOutputLines;
    m_consoles[1].limit = kLogLines;
    m_consoles[2].limit = kRemoteLines;

    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushIntervalMs);
    connect(m_flushTimer, &QTimer::timeout, this, &BottomPanel::flushPending);
}

void BottomPanel::showEvent(QShowEvent *event)
{
    buildViews();
    QWidget::showEvent(event);
}

// Builds the views if needed, so the result is not null even when the panel was never shown.
QTabWidget *BottomPanel::tabs()
{
    buildViews();
    return m_tabs;
}

void BottomPanel::buildViews()
{
    if (m_tabs)
        return;
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("bottomTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->tabBar()->setExpanding(false);
    m_tabs->tabBar()->setDrawBase(false);
    m_tabs->tabBar()->setDocumentMode(true);
    layout()->addWidget(m_tabs);

    // Tabs are added in the order of the TabIndex values, because those values are used directly
    // as tab positions.
    m_problems = new ProblemsPanel(m_tabs);
    m_tabs->addTab(m_problems, QString());
    for (Console &c : m_consoles) {
        c.view = makeConsole(m_tabs, c.limit);
        m_tabs->addTab(c.view, QString());
    }

    m_closeButton = new QToolButton(m_tabs);
    m_closeButton->setObjectName(QStringLiteral("bottomCloseButton"));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setText(QString(QChar(0x2715)));
    m_tabs->setCornerWidget(m_closeButton, Qt::TopRightCorner);

    connect(m_closeButton, &QToolButton::clicked, this, &BottomPanel::closeRequested);
    connect(m_problems, &ProblemsPanel::openDiagnosticRequested, this, &BottomPanel::openDiagnosticRequested);

    // Hands over what arrived before the list existed. From here on the setters go straight to the
    // list, so the held copies are released.
    m_problems->setStatusText(m_problemsStatus);
    m_problems->setDiagnostics(m_diagnostics);
    m_problemsStatus.clear();
    m_diagnostics.clear();
    // Restored before the connection below is made. Adding the first tab already emits
    // currentChanged, and a handler connected by then would overwrite m_current and clear unread
    // counts.
    m_tabs->setCurrentIndex(m_current);
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        m_current = TabIndex(index);
        clearUnreadForTab(index);
    });
    retranslateUi();
    // What came while there was no view is there before the first paint.
    flushPending();
    // Made while the panel shows: the tabs would otherwise appear a turn late.
    if (isVisible())
        m_tabs->show();
}

// Translates a tab index to its console, OutputTab being slot 0. The problems tab has no console
// and gives null, which callers must check.
BottomPanel::Console *BottomPanel::console(int index)
{
    if (index < OutputTab || index > RemoteTab)
        return nullptr;
    return &m_consoles[index - OutputTab];
}

void BottomPanel::appendOutput(const QString &line)
{
    enqueue(OutputTab, line);
}

void BottomPanel::appendLog(const QString &line)
{
    enqueue(LogsTab, line);
}

void BottomPanel::appendRemote(const QString &line)
{
    enqueue(RemoteTab, line);
}

// Queues one line and starts the flush timer; empty lines are dropped. The unread count goes up
// even when the oldest pending line is discarded, so it can exceed the number of lines kept.
void BottomPanel::enqueue(TabIndex index, const QString &line)
{
    Console *c = console(index);
    if (!c || line.isEmpty())
        return;
    c->pending.append(line);
    // Lines past the view's limit would only be trimmed once written.
    if (c->pending.size() > c->limit)
        c->pending.removeFirst();
    if (!tabIsViewed(index)) {
        ++c->unread;
        updateTabTitles();
        emit unreadChanged(unreadCount());
    }
    // A running timer is not restarted; otherwise a steady stream of lines would keep postponing
    // the flush.
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

// Consoles without a view keep their pending lines, which buildViews writes by calling this once
// the views exist.
void BottomPanel::flushPending()
{
    for (Console &c : m_consoles) {
        if (!c.view || c.pending.isEmpty())
            continue;
        // One append per batch: each separate append lays the view out anew.
        c.view->setUpdatesEnabled(false);
        c.view->appendPlainText(c.pending.join(QLatin1Char('\n')));
        c.pending.clear();
        c.view->setUpdatesEnabled(true);
    }
}

void BottomPanel::setProblems(const QList<LspDiagnostic> &diagnostics)
{
    if (m_problems)
        m_problems->setDiagnostics(diagnostics);
    else
        m_diagnostics = diagnostics;
}

void BottomPanel::setProblemsStatus(const QString &text)
{
    if (m_problems)
        m_problems->setStatusText(text);
    else
        m_problemsStatus = text;
}

// m_current is set first, so the choice also holds before the tabs are built, when buildViews will
// apply it.
void BottomPanel::showTab(TabIndex index)
{
    m_current = index;
    if (m_tabs)
        m_tabs->setCurrentIndex(index);
}

void BottomPanel::showProblems()
{
    showTab(ProblemsTab);
}

void BottomPanel::focusProblems()
{
    // Needed first, as m_problems is null until the views are built.
    buildViews();
    showProblems();
    m_problems->focusList();
}

void BottomPanel::showOutput()
{
    showTab(OutputTab);
    // Cleared explicitly because currentChanged does not fire when this tab is already the current
    // one.
    clearUnreadForTab(OutputTab);
}

void BottomPanel::showRemote()
{
    showTab(RemoteTab);
    clearUnreadForTab(RemoteTab);
}

// Lines for the current tab count as unread while the panel is hidden, and showing the panel does
// not change the tab, so this call is what clears them.
void BottomPanel::notifyPanelShown()
{
    clearUnreadForTab(m_current);
}

int BottomPanel::unreadCount() const
{
    int total = 0;
    for (const Console &c : m_consoles)
        total += c.unread;
    return total;
}

bool BottomPanel::tabIsViewed(int index) const
{
    return isVisible() && m_current == index;
}

// Stays silent when there is nothing to clear, so unreadChanged is not emitted for an unchanged
// count.
void BottomPanel::clearUnreadForTab(int index)
{
    Console *c = console(index);
    if (!c || c->unread == 0)
        return;
    c->unread = 0;
    updateTabTitles();
    emit unreadChanged(unreadCount());
}

void BottomPanel::clearAll()
{
    for (Console &c : m_consoles) {
        // Queued lines go too, or the next flush would bring them back into the emptied view.
        c.pending.clear();
        if (c.view)
            c.view->clear();
        c.unread = 0;
    }
    updateTabTitles();
    emit unreadChanged(0);
}

QString BottomPanel::tabTitle(TabIndex index, int unread) const
{
    QString base;
    switch (index) {
    case ProblemsTab:
        base = tr("Problems");
        break;
    case OutputTab:
        base = tr("Output");
        break;
    case LogsTab:
        base = tr("Logs");
        break;
    case RemoteTab:
        base = tr("Remote SSH");
        break;
    }
    // For the output tab, 0 gives "Output", 7 gives "Output ·7" and 100 gives "Output ·99+".
    if (unread >= 100)
        return base + QStringLiteral(" ·99+");
    if (unread >= 1)
        return base + QStringLiteral(" ·") + QString::number(unread);
    return base;
}

void BottomPanel::updateTabTitles()
{
    if (!m_tabs)
        return;
    m_tabs->setTabText(ProblemsTab, tabTitle(ProblemsTab, 0));
    for (int i = OutputTab; i <= RemoteTab; ++i)
        m_tabs->setTabText(i, tabTitle(TabIndex(i), m_consoles[i - OutputTab].unread));
}

// Before the tabs exist there is nothing to update; buildViews calls this itself, which also puts
// counts gathered earlier into the titles.
void BottomPanel::retranslateUi()
{
    if (!m_tabs)
        return;
    updateTabTitles();
    // The tabs take the focus: a screen reader needs their name.
    m_tabs->setAccessibleName(tr("Panel"));
    m_closeButton->setToolTip(tr("Close Panel"));
    m_problems->retranslateUi();
}

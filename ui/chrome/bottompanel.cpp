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

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("bottomTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->tabBar()->setExpanding(false);
    m_tabs->tabBar()->setDrawBase(false);
    m_tabs->tabBar()->setDocumentMode(true);
    layout->addWidget(m_tabs, 1);

    m_problems = new ProblemsPanel(m_tabs);
    m_consoles[0].view = makeConsole(m_tabs, kOutputLines);
    m_consoles[1].view = makeConsole(m_tabs, kLogLines);
    m_consoles[2].view = makeConsole(m_tabs, kRemoteLines);
    m_tabs->addTab(m_problems, QString());
    for (const Console &c : m_consoles)
        m_tabs->addTab(c.view, QString());

    m_closeButton = new QToolButton(m_tabs);
    m_closeButton->setObjectName(QStringLiteral("bottomCloseButton"));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setText(QString(QChar(0x2715)));
    m_tabs->setCornerWidget(m_closeButton, Qt::TopRightCorner);

    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushIntervalMs);

    connect(m_flushTimer, &QTimer::timeout, this, &BottomPanel::flushPending);
    connect(m_closeButton, &QToolButton::clicked, this, &BottomPanel::closeRequested);
    connect(m_problems, &ProblemsPanel::openDiagnosticRequested, this, &BottomPanel::openDiagnosticRequested);
    connect(m_tabs, &QTabWidget::currentChanged, this, &BottomPanel::clearUnreadForTab);

    m_tabs->setCurrentIndex(ProblemsTab);
    retranslateUi();
}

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

void BottomPanel::enqueue(TabIndex index, const QString &line)
{
    Console *c = console(index);
    if (!c || line.isEmpty())
        return;
    c->pending.append(line);
    if (!tabIsViewed(index)) {
        ++c->unread;
        updateTabTitles();
        emit unreadChanged(unreadCount());
    }
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

void BottomPanel::flushPending()
{
    for (Console &c : m_consoles) {
        if (!c.view || c.pending.isEmpty())
            continue;
        c.view->setUpdatesEnabled(false);
        for (const QString &line : std::as_const(c.pending))
            c.view->appendPlainText(line);
        c.pending.clear();
        c.view->setUpdatesEnabled(true);
    }
}

void BottomPanel::setProblems(const QList<LspDiagnostic> &diagnostics)
{
    m_problems->setDiagnostics(diagnostics);
}

void BottomPanel::setProblemsStatus(const QString &text)
{
    m_problems->setStatusText(text);
}

void BottomPanel::showProblems()
{
    m_tabs->setCurrentIndex(ProblemsTab);
}

void BottomPanel::focusProblems()
{
    showProblems();
    m_problems->focusList();
}

void BottomPanel::showOutput()
{
    m_tabs->setCurrentIndex(OutputTab);
    clearUnreadForTab(OutputTab);
}

void BottomPanel::showRemote()
{
    m_tabs->setCurrentIndex(RemoteTab);
    clearUnreadForTab(RemoteTab);
}

void BottomPanel::notifyPanelShown()
{
    clearUnreadForTab(m_tabs->currentIndex());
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
    return isVisible() && m_tabs->currentIndex() == index;
}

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
        c.pending.clear();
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
    if (unread >= 100)
        return base + QStringLiteral(" ·99+");
    if (unread >= 1)
        return base + QStringLiteral(" ·") + QString::number(unread);
    return base;
}

void BottomPanel::updateTabTitles()
{
    m_tabs->setTabText(ProblemsTab, tabTitle(ProblemsTab, 0));
    for (int i = OutputTab; i <= RemoteTab; ++i)
        m_tabs->setTabText(i, tabTitle(TabIndex(i), m_consoles[i - OutputTab].unread));
}

void BottomPanel::retranslateUi()
{
    updateTabTitles();
    m_closeButton->setToolTip(tr("Close Panel"));
    m_problems->retranslateUi();
}

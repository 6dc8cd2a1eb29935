/*
 * Joins an EditorTabBar and a corner button into one tab group that reports presses as signals.
 * The constructor installs the bar first, then builds the button, then has applyChrome and
 * retranslateUi set sizes and words; both can run again later. The active state is mirrored in a
 * dynamic property on the widget and its bar, where style rules can select on it.
 */
#include "ui/editor/editortabwidget.h"

#include "ui/chrome/workbenchlayout.h"
#include "ui/editor/editortabbar.h"

#include <QStyle>
#include <QToolButton>

EditorTabWidget::EditorTabWidget(QWidget *parent)
    : QTabWidget(parent)
{
    setObjectName(QStringLiteral("editorTabs"));
    // QTabWidget requires its bar to be replaced before the first page is added.
    setTabBar(new EditorTabBar(this));
    setDocumentMode(true);
    setTabsClosable(true);
    setMovable(true);
    setUsesScrollButtons(true);
    buildOverflowButton();
    // Has to follow setMovable(true) above, which reaches the bar as well: the bar's own
    // applyChrome turns moving off again in touch layouts.
    applyChrome();
    retranslateUi();
}

EditorTabBar *EditorTabWidget::editorTabBar() const
{
    return qobject_cast<EditorTabBar *>(tabBar());
}

void EditorTabWidget::buildOverflowButton()
{
    m_overflowButton = new QToolButton(this);
    m_overflowButton->setObjectName(QStringLiteral("tabOverflowButton"));
    m_overflowButton->setAutoRaise(true);
    m_overflowButton->setFocusPolicy(Qt::NoFocus);
    m_overflowButton->setCursor(Qt::PointingHandCursor);
    m_overflowButton->setText(QStringLiteral("\u22EF"));
    m_overflowButton->setToolTip(tr("Tab actions"));
    setCornerWidget(m_overflowButton, Qt::TopRightCorner);
    m_overflowButton->show();
    connect(m_overflowButton, &QToolButton::clicked, this, [this] {
        emit overflowMenuRequested(m_overflowButton->mapToGlobal(QPoint(0, m_overflowButton->height())));
        emit groupActivated();
    });
}

void EditorTabWidget::retranslateUi()
{
    // The group takes the focus: a screen reader needs its name.
    setAccessibleName(tr("Editors"));
    if (m_overflowButton)
        m_overflowButton->setToolTip(tr("Tab actions"));
    if (EditorTabBar *bar = editorTabBar())
        bar->retranslateUi();
}

void EditorTabWidget::applyChrome()
{
    EditorTabBar *bar = editorTabBar();
    if (bar) {
        bar->applyChrome();
        setMovable(bar->isMovable());
    }
    const int side = WorkbenchLayout::touchFriendly(this) ? 36 : 28;
    if (m_overflowButton)
        m_overflowButton->setFixedSize(side, side);
}

void EditorTabWidget::setActiveGroup(bool active)
{
    if (active == m_activeGroup)
        return;
    m_activeGroup = active;
    setProperty("activeGroup", active);
    if (QTabBar *bar = tabBar()) {
        bar->setProperty("activeGroup", active);
        // A style sheet does not match its property selectors again by itself when a property
        // changes; unpolish followed by polish makes it do so.
        bar->style()->unpolish(bar);
        bar->style()->polish(bar);
        bar->update();
    }
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void EditorTabWidget::mousePressEvent(QMouseEvent *event)
{
    // Sent before the base class handles the press. Only presses that no child widget has consumed
    // arrive here.
    emit groupActivated();
    QTabWidget::mousePressEvent(event);
}

#include "ui/chrome/commandpalette.h"

#include "ui/chrome/workbenchlayout.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QVBoxLayout>

namespace {

using Signal = void (CommandPalette::*)();

struct Command {
    const char *id;
    const char *title;
    const char *hint;
    Signal signal;
};

const Command kCommands[] = {
    {"newWindow", QT_TRANSLATE_NOOP("CommandPalette", "New Window"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · Ctrl+Shift+N"), &CommandPalette::newWindowRequested},
    {"openFolder", QT_TRANSLATE_NOOP("CommandPalette", "Open Folder…"), QT_TRANSLATE_NOOP("CommandPalette", "File"),
     &CommandPalette::openFolderRequested},
    {"openFolderInNewWindow", QT_TRANSLATE_NOOP("CommandPalette", "Open Folder in New Window…"),
     QT_TRANSLATE_NOOP("CommandPalette", "File"), &CommandPalette::openFolderInNewWindowRequested},
    {"connectToHost", QT_TRANSLATE_NOOP("CommandPalette", "Connect to Host…"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · SSH"), &CommandPalette::connectToHostRequested},
    {"connectToHostInNewWindow", QT_TRANSLATE_NOOP("CommandPalette", "Connect to Host in New Window…"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · SSH"), &CommandPalette::connectToHostInNewWindowRequested},
    {"openRemoteFolder", QT_TRANSLATE_NOOP("CommandPalette", "Open Remote Folder…"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · SSH"), &CommandPalette::openRemoteFolderRequested},
    {"forwardPort", QT_TRANSLATE_NOOP("CommandPalette", "Forward a Port…"), QT_TRANSLATE_NOOP("CommandPalette", "SSH"),
     &CommandPalette::forwardPortRequested},
    {"detectListenPorts", QT_TRANSLATE_NOOP("CommandPalette", "Detect Listen Ports…"),
     QT_TRANSLATE_NOOP("CommandPalette", "SSH"), &CommandPalette::detectListenPortsRequested},
    {"killRemoteHost", QT_TRANSLATE_NOOP("CommandPalette", "Kill Remote Host…"),
     QT_TRANSLATE_NOOP("CommandPalette", "SSH"), &CommandPalette::killRemoteHostRequested},
    {"openChat", QT_TRANSLATE_NOOP("CommandPalette", "Focus Agents"),
     QT_TRANSLATE_NOOP("CommandPalette", "AI · Ctrl+Shift+A"), &CommandPalette::openChatRequested},
    {"newAgent", QT_TRANSLATE_NOOP("CommandPalette", "New Agent"),
     QT_TRANSLATE_NOOP("CommandPalette", "AI · Ctrl+Shift+L"), &CommandPalette::newAgentRequested},
    {"hideAgentTab", QT_TRANSLATE_NOOP("CommandPalette", "Hide Agent Tab"),
     QT_TRANSLATE_NOOP("CommandPalette", "AI · keeps the agent running"), &CommandPalette::hideAgentTabRequested},
    {"openSettings", QT_TRANSLATE_NOOP("CommandPalette", "Open Settings"), QT_TRANSLATE_NOOP("CommandPalette", "File"),
     &CommandPalette::openSettingsRequested},
    {"openWelcome", QT_TRANSLATE_NOOP("CommandPalette", "Open Welcome"), QT_TRANSLATE_NOOP("CommandPalette", "Help"),
     &CommandPalette::openWelcomeRequested},
    {"toggleBottom", QT_TRANSLATE_NOOP("CommandPalette", "Toggle Output Panel"),
     QT_TRANSLATE_NOOP("CommandPalette", "View"), &CommandPalette::toggleBottomRequested},
    {"togglePrimary", QT_TRANSLATE_NOOP("CommandPalette", "Toggle Primary Side Bar"),
     QT_TRANSLATE_NOOP("CommandPalette", "View"), &CommandPalette::togglePrimaryRequested},
    {"newTerminal", QT_TRANSLATE_NOOP("CommandPalette", "New Terminal"), QT_TRANSLATE_NOOP("CommandPalette", "Terminal"),
     &CommandPalette::newTerminalRequested},
    {"focusTerminal", QT_TRANSLATE_NOOP("CommandPalette", "Focus Terminal"),
     QT_TRANSLATE_NOOP("CommandPalette", "Terminal"), &CommandPalette::focusTerminalRequested},
    {"hideTerminalTab", QT_TRANSLATE_NOOP("CommandPalette", "Hide Terminal Tab"),
     QT_TRANSLATE_NOOP("CommandPalette", "Terminal · keeps process running"),
     &CommandPalette::hideTerminalTabRequested},
    {"killActiveTerminal", QT_TRANSLATE_NOOP("CommandPalette", "Kill Active Terminal"),
     QT_TRANSLATE_NOOP("CommandPalette", "Terminal"), &CommandPalette::killActiveTerminalRequested},
    {"focusChanges", QT_TRANSLATE_NOOP("CommandPalette", "Focus Source Control"),
     QT_TRANSLATE_NOOP("CommandPalette", "Review"), &CommandPalette::focusChangesRequested},
    {"focusSearch", QT_TRANSLATE_NOOP("CommandPalette", "Find in Files"), QT_TRANSLATE_NOOP("CommandPalette", "Search"),
     &CommandPalette::focusSearchRequested},
    {"focusProblems", QT_TRANSLATE_NOOP("CommandPalette", "Focus Problems"), QT_TRANSLATE_NOOP("CommandPalette", "View"),
     &CommandPalette::focusProblemsRequested},
    {"focusScm", QT_TRANSLATE_NOOP("CommandPalette", "Focus Source Control"),
     QT_TRANSLATE_NOOP("CommandPalette", "Git · Ctrl+Shift+G"), &CommandPalette::focusScmRequested},
    {"newFile", QT_TRANSLATE_NOOP("CommandPalette", "New File"), QT_TRANSLATE_NOOP("CommandPalette", "Explorer"),
     &CommandPalette::newFileRequested},
    {"newFolder", QT_TRANSLATE_NOOP("CommandPalette", "New Folder"), QT_TRANSLATE_NOOP("CommandPalette", "Explorer"),
     &CommandPalette::newFolderRequested},
    {"revealActive", QT_TRANSLATE_NOOP("CommandPalette", "Reveal Active File in Explorer"),
     QT_TRANSLATE_NOOP("CommandPalette", "Explorer"), &CommandPalette::revealActiveFileRequested},
    {"collapseExplorer", QT_TRANSLATE_NOOP("CommandPalette", "Collapse Folders in Explorer"),
     QT_TRANSLATE_NOOP("CommandPalette", "Explorer"), &CommandPalette::collapseExplorerRequested},
    {"closeTab", QT_TRANSLATE_NOOP("CommandPalette", "Close Editor"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · Ctrl+W"), &CommandPalette::closeTabRequested},
    {"closeOthers", QT_TRANSLATE_NOOP("CommandPalette", "Close Other Editors"),
     QT_TRANSLATE_NOOP("CommandPalette", "File"), &CommandPalette::closeOtherTabsRequested},
    {"closeAllTabs", QT_TRANSLATE_NOOP("CommandPalette", "Close All Editors"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · Ctrl+K Ctrl+W"), &CommandPalette::closeAllTabsRequested},
    {"reopenClosed", QT_TRANSLATE_NOOP("CommandPalette", "Reopen Closed Editor"),
     QT_TRANSLATE_NOOP("CommandPalette", "File · Ctrl+Shift+T"), &CommandPalette::reopenClosedTabRequested},
    {"splitRight", QT_TRANSLATE_NOOP("CommandPalette", "Split Editor Right"),
     QT_TRANSLATE_NOOP("CommandPalette", "View"), &CommandPalette::splitEditorRightRequested},
    {"splitDown", QT_TRANSLATE_NOOP("CommandPalette", "Split Editor Down"), QT_TRANSLATE_NOOP("CommandPalette", "View"),
     &CommandPalette::splitEditorDownRequested},
};

} // namespace

CommandPalette::CommandPalette(QWidget *parent)
    : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("commandPalette"));
    setModal(true);
    setMinimumWidth(480);
    buildUi();
    retranslateUi();
}

void CommandPalette::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(6);
    m_hint = new QLabel(tr("Type to filter commands"), this);
    m_hint->setObjectName(QStringLiteral("mutedLabel"));
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("commandPaletteFilter"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("commandPaletteList"));
    m_list->setUniformItemSizes(true);
    layout->addWidget(m_hint);
    layout->addWidget(m_filter);
    layout->addWidget(m_list, 1);

    connect(m_filter, &QLineEdit::textChanged, this, &CommandPalette::rebuildList);
    connect(m_filter, &QLineEdit::returnPressed, this, &CommandPalette::activateCurrent);
    connect(m_list, &QListWidget::itemActivated, this, &CommandPalette::activateCurrent);
}

void CommandPalette::retranslateUi()
{
    m_filter->setPlaceholderText(tr("Search commands…"));
    m_list->setAccessibleName(tr("Commands"));
    rebuildList(m_filter->text());
}

QList<CommandPalette::CommandItem> CommandPalette::allCommands() const
{
    QList<CommandItem> items;
    items.reserve(std::size(kCommands));
    for (const Command &c : kCommands)
        items.append({QString::fromLatin1(c.id), tr(c.title), tr(c.hint)});
    return items;
}

void CommandPalette::rebuildList(const QString &query)
{
    const QString q = query.trimmed().toLower();
    m_list->clear();
    for (const CommandItem &item : allCommands()) {
        if (!q.isEmpty() && !item.title.toLower().contains(q) && !item.hint.toLower().contains(q)
            && !item.id.toLower().contains(q))
            continue;
        auto *row = new QListWidgetItem(QStringLiteral("%1    %2").arg(item.title, item.hint), m_list);
        row->setData(Qt::UserRole, item.id);
    }
    if (m_list->count() > 0)
        m_list->setCurrentRow(0);
}

void CommandPalette::activateCurrent()
{
    const QListWidgetItem *row = m_list->currentItem();
    if (!row)
        return;
    const QString id = row->data(Qt::UserRole).toString();
    hide();
    emitCommand(id);
}

void CommandPalette::emitCommand(const QString &id)
{
    for (const Command &c : kCommands) {
        if (id == QLatin1String(c.id)) {
            emit(this->*c.signal)();
            return;
        }
    }
}

void CommandPalette::openCentered()
{
    rebuildList(QString());
    {
        // Clearing the field must not rebuild the list a second time.
        const QSignalBlocker block(m_filter);
        m_filter->clear();
    }
    resize(520, 360);
    WorkbenchLayout::fitToScreen(this, 12);

    QPoint centre;
    bool haveCentre = false;
    if (QWidget *p = parentWidget()) {
        const QRect r = p->rect();
        centre = p->mapToGlobal(QPoint((r.width() - 1) / 2, (r.height() - 1) / 2));
        haveCentre = true;
    } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect a = screen->availableGeometry();
        centre = QPoint(a.left() + (a.right() - a.left()) / 2, a.top() + (a.bottom() - a.top()) / 2);
        haveCentre = true;
    }
    if (haveCentre)
        move(centre.x() - width() / 2, centre.y() - height() / 2 - 40);

    show();
    raise();
    activateWindow();
    m_filter->setFocus(Qt::OtherFocusReason);
}

void CommandPalette::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        hide();
        event->accept();
        return;
    case Qt::Key_Up:
        if (m_list->count() > 0)
            m_list->setCurrentRow(qMax(0, m_list->currentRow() - 1));
        event->accept();
        return;
    case Qt::Key_Down:
        if (m_list->count() > 0)
            m_list->setCurrentRow(qMin(m_list->count() - 1, m_list->currentRow() + 1));
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

/*
 * Builds the welcome page's widgets once, then keeps their texts, icons and recent list in step
 * with the sign-in state, SSH use, the open workspace and the theme. updateContent rewrites the
 * texts and refreshRecent rebuilds the list; both read the services afresh on each call, so
 * service signals can call them in any order once buildUi has run. Clicks leave the page only as
 * signals. The recent list stays null until there is a folder to show, so code that touches it
 * checks the pointer or goes through ensureRecentList.
 */
#include "ui/window/welcomepage.h"

#include "core/app/filebackendpaths.h"
#include "core/app/workspacehandle.h"
#include "core/workspace/workspaceservice.h"
#include "core/settings/appsettings.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "ui/chrome/activityicons.h"
#include "ui/theme/brandmark.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>

namespace {
// The limit is exclusive: a page 639 pixels wide is narrow, one of 640 is wide.
constexpr int kNarrowWidth = 640;
constexpr int kRecentIconSize = 20;

// A narrow page gives the recent list its whole width.
int recentListMaxWidth(bool narrow)
{
    // QWIDGETSIZE_MAX is Qt's default maximum, so it lifts a cap of 420 set earlier.
    return narrow ? QWIDGETSIZE_MAX : 420;
}
} // namespace

// buildUi must come first, since retranslateUi writes to the labels and buttons without checking
// them. retranslateUi also fills the recent list, so the connections below only handle later
// changes.
WelcomePage::WelcomePage(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("welcomePage"));
    buildUi();
    retranslateUi();
    if (m_services.settings)
        connect(m_services.settings, &AppSettings::recentWorkspacesChanged, this, &WelcomePage::refreshRecent);
    // The folder icons are drawn in the theme's colours rather than looked up
    // in the platform's icon themes, which reads their index files from disk.
    if (const ThemeManager *theme = m_services.theme ? m_services.theme : ThemeManager::active()) {
        // Icons keep the colours they were drawn with, so a theme change has to draw them again;
        // for the list that means new items.
        connect(theme, &ThemeManager::effectiveThemeChanged, this, [this] {
            refreshOpenFolderIcon();
            refreshRecent();
        });
    }
    refreshOpenFolderIcon();
    if (m_services.workspace)
        connect(m_services.workspace, &WorkspaceService::workspaceChanged, this, &WelcomePage::updateContent);
    if (SshSessionService *ssh = m_services.sshSessions) {
        // Both the wording and the choice of recent folders depend on preferRemote, so a
        // connection change refreshes the two together.
        const auto refresh = [this] {
            updateContent();
            refreshRecent();
        };
        connect(ssh, &SshSessionService::connectFinished, this, refresh);
        connect(ssh, &SshSessionService::disconnected, this, refresh);
    }
}

void WelcomePage::buildUi()
{
    m_layout = new QVBoxLayout(this);
    // These margins hold only until the first resize event, when applyResponsiveLayout sets its
    // own.
    m_layout->setContentsMargins(48, 40, 48, 40);
    m_layout->setSpacing(14);

    m_mark = new QLabel(this);
    m_mark->setObjectName(QStringLiteral("welcomeMark"));
    m_mark->setFixedSize(64, 64);
    m_mark->setPixmap(BrandMark::appIconPixmap(64));
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("welcomeTitle"));
    m_title->setWordWrap(true);
    // The display name comes from the account: shown as typed, never as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("welcomeSubtitle"));
    m_subtitle->setWordWrap(true);

    auto makeButton = [this](const QString &name) {
        auto *button = new QPushButton(this);
        button->setObjectName(name);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(18, 18));
        return button;
    };
    // The account and new agent buttons share one object name, so a lookup by that name can match
    // either of them.
    m_accountButton = makeButton(QStringLiteral("welcomeSecondaryAction"));
    m_secondAccountButton = makeButton(QStringLiteral("welcomeQuietAction"));
    m_openFolderButton = makeButton(QStringLiteral("welcomePrimaryAction"));
    m_newAgentButton = makeButton(QStringLiteral("welcomeSecondaryAction"));
    m_actionRow = new QBoxLayout(QBoxLayout::LeftToRight);
    m_actionRow->setSpacing(10);
    for (QPushButton *button : {m_accountButton, m_secondAccountButton, m_openFolderButton, m_newAgentButton})
        m_actionRow->addWidget(button, 0, Qt::AlignLeft);
    m_actionRow->addStretch(1);

    m_recentHeader = new QLabel(this);
    m_recentHeader->setObjectName(QStringLiteral("sidePanelTitle"));
    m_recentHeader->hide();

    // Spare height is split one part above the content and two below: 300 spare pixels would give
    // 100 above and 200 below.
    m_layout->addStretch(1);
    m_layout->addWidget(m_mark);
    m_layout->addWidget(m_title);
    m_layout->addWidget(m_subtitle);
    m_layout->addLayout(m_actionRow);
    m_layout->addSpacing(8);
    m_layout->addWidget(m_recentHeader);
    m_layout->addStretch(2);

    // The state is read at click time, so one connection serves both meanings of the button. The
    // branches here and in the next handler must match the texts updateContent sets.
    connect(m_accountButton, &QPushButton::clicked, this, [this] {
        if (m_signedIn)
            emit openSettingsRequested();
        else
            emit signInRequested();
    });
    connect(m_secondAccountButton, &QPushButton::clicked, this, [this] {
        if (m_signedIn)
            emit signOutRequested();
        else
            emit registerRequested();
    });
    connect(m_openFolderButton, &QPushButton::clicked, this, &WelcomePage::openFolderRequested);
    connect(m_newAgentButton, &QPushButton::clicked, this, &WelcomePage::openChatRequested);
}

// Built with the first folder to list: a first start has none, and a list
// built hidden is still styled before the window's first frame.
QListWidget *WelcomePage::ensureRecentList()
{
    if (m_recentList)
        return m_recentList;
    m_recentList = new QListWidget(this);
    m_recentList->setObjectName(QStringLiteral("recentList"));
    m_recentList->setIconSize(QSize(kRecentIconSize, kRecentIconSize));
    m_recentList->setMaximumHeight(200);
    // Resizes that came before the list existed could not set its width, so the current page width
    // decides it here.
    m_recentList->setMaximumWidth(recentListMaxWidth(width() < kNarrowWidth));
    // The header is at layout index 6, after the top stretch, mark, title, subtitle, button row
    // and spacing, so the list goes in at 7 and pushes the bottom stretch to 8.
    m_layout->insertWidget(m_layout->indexOf(m_recentHeader) + 1, m_recentList);
    // Activation alone: where a double click activates, a second connection
    // to itemDoubleClicked would open the folder twice.
    connect(m_recentList, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        if (item)
            emit openRecentFolderRequested(item->data(Qt::UserRole).toString());
    });
    return m_recentList;
}

bool WelcomePage::preferRemote() const
{
    // Either a live session or an open remote folder is enough; a null service counts as not in
    // use.
    return (m_services.sshSessions && m_services.sshSessions->isConnected())
        || (m_services.sshRemoteFolders && m_services.sshRemoteFolders->isRemoteOpen());
}

void WelcomePage::setLoggedIn(bool signedIn, const QString &displayName)
{
    m_signedIn = signedIn;
    m_displayName = displayName;
    updateContent();
}

void WelcomePage::retranslateUi()
{
    updateContent();
    m_recentHeader->setText(tr("Recent"));
    // Item labels contain translated text too, so the list is rebuilt in the new language.
    refreshRecent();
}

void WelcomePage::updateContent()
{
    const bool remote = preferRemote();
    if (m_signedIn) {
        // An empty display name gives "Welcome back, there".
        m_title->setText(tr("Welcome back, %1").arg(m_displayName.isEmpty() ? tr("there") : m_displayName));
        m_subtitle->setText(remote ? tr("You are connected over SSH. Open a folder on the remote host to browse and "
                                        "edit files.")
                                   : tr("Open a project folder to browse and edit files. Agents use cloud models via "
                                        "vorlex-server after sign-in."));
    } else {
        m_title->setText(tr("Build with Vorlex"));
        m_subtitle->setText(remote ? tr("You are connected over SSH. Open a remote folder to start coding.")
                                   : tr("Open a folder to start coding. Sign in to use cloud Agents through "
                                        "vorlex-server — local files never need a cloud key."));
    }
    // Both subtitles invite the user to open a folder: not while one is open.
    m_subtitle->setVisible(!(m_services.workspace && m_services.workspace->isOpen()));
    m_accountButton->setText(m_signedIn ? tr("Open settings") : tr("Sign in"));
    m_secondAccountButton->setText(m_signedIn ? tr("Sign out") : tr("Create account"));
    m_openFolderButton->setText(remote ? tr("Open remote folder") : tr("Open folder"));
    m_newAgentButton->setText(tr("New agent"));
    m_recentHeader->setText(tr("Recent"));
}

void WelcomePage::refreshOpenFolderIcon()
{
    m_openFolderButton->setIcon(
        ActivityIcons::iconFor(AppSettings::Activity::Explorer, BrandPalette::current().onPrimary, 18));
}

void WelcomePage::refreshRecent()
{
    const bool remote = preferRemote();
    QStringList recent = m_services.settings ? m_services.settings->recentWorkspaces() : QStringList();
    // Under SSH only SSH entries stay, so a history of local folders alone leaves the list hidden.
    // Without SSH both kinds are shown. The filter works on the local copy and leaves the settings
    // as they are.
    if (remote)
        recent.removeIf([](const QString &entry) { return !WorkspaceHandle::parse(entry).isSsh(); });
    if (recent.isEmpty()) {
        m_recentHeader->hide();
        // The pointer is tested rather than calling ensureRecentList, which would create a list
        // just to hide it.
        if (m_recentList) {
            m_recentList->clear();
            m_recentList->hide();
        }
        return;
    }
    ensureRecentList()->clear();
    const QIcon folder =
        ActivityIcons::iconFor(AppSettings::Activity::Explorer, BrandPalette::current().textSecondary, kRecentIconSize);
    for (const QString &entry : recent) {
        const WorkspaceHandle handle = WorkspaceHandle::parse(entry);
        QString label;
        if (handle.isSsh())
            label = tr("%1  —  SSH · %2").arg(handle.folderName(), handle.authority);
        else if (handle.isValid())
            label = handle.folderName();
        else
            label = QFileInfo(entry).fileName();
        // A path ending in a slash has no file name: "/work/app" gives "app", but "/work/app/"
        // gives an empty label and is shown whole.
        if (label.isEmpty())
            label = entry;
        // Passing the list as parent appends the item and gives the list ownership, so the next
        // clear() deletes it.
        auto *item = new QListWidgetItem(folder, shownName(label), m_recentList);
        item->setToolTip(shownName(handle.isValid() ? handle.displayPath() : entry));
        // Activation sends this value, not the label, so two folders with the same name still open
        // separately.
        item->setData(Qt::UserRole, handle.isValid() ? handle.uri() : entry);
    }
    const bool any = m_recentList->count() > 0;
    m_recentHeader->setVisible(any);
    m_recentList->setVisible(any);
}

void WelcomePage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyResponsiveLayout();
}

void WelcomePage::applyResponsiveLayout()
{
    const bool narrow = width() < kNarrowWidth;
    if (narrow)
        m_layout->setContentsMargins(18, 20, 18, 20);
    else
        m_layout->setContentsMargins(64, 48, 64, 48);
    // The trailing stretch turns with the row, taking spare height when stacked and spare width
    // when side by side.
    m_actionRow->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    for (QPushButton *button : {m_accountButton, m_secondAccountButton, m_openFolderButton, m_newAgentButton}) {
        if (narrow) {
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->setMinimumHeight(46);
        } else {
            button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            button->setMinimumHeight(42);
        }
        // Left alignment would keep a button at its size hint: narrow rows fill the width.
        m_actionRow->setAlignment(button, narrow ? Qt::Alignment() : Qt::AlignLeft);
    }
    // A list created later gets the same cap from ensureRecentList.
    if (m_recentList)
        m_recentList->setMaximumWidth(recentListMaxWidth(narrow));
}

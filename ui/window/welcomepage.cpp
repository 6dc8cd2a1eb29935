#include "ui/window/welcomepage.h"

#include "core/settings/appsettings.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

WelcomePage::WelcomePage(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("welcomePage"));
    buildUi();
    retranslateUi();
    if (m_services.settings)
        connect(m_services.settings, &AppSettings::recentWorkspacesChanged, this, &WelcomePage::refreshRecent);
}

void WelcomePage::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(48, 40, 48, 40);
    layout->setSpacing(14);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("welcomeTitle"));
    m_title->setWordWrap(true);
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("welcomeSubtitle"));
    m_subtitle->setWordWrap(true);
    layout->addWidget(m_title);
    layout->addWidget(m_subtitle);

    auto makeButton = [this](const QString &name) {
        auto *button = new QPushButton(this);
        button->setObjectName(name);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(18, 18));
        return button;
    };
    m_accountButton = makeButton(QStringLiteral("welcomeSecondaryAction"));
    m_secondAccountButton = makeButton(QStringLiteral("welcomeQuietAction"));
    m_openFolderButton = makeButton(QStringLiteral("welcomePrimaryAction"));
    m_openFolderButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    m_newAgentButton = makeButton(QStringLiteral("welcomeSecondaryAction"));
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    for (QPushButton *button : {m_accountButton, m_secondAccountButton, m_openFolderButton, m_newAgentButton})
        row->addWidget(button, 0, Qt::AlignLeft);
    row->addStretch(1);
    layout->addLayout(row);

    m_recentHeader = new QLabel(this);
    m_recentHeader->setObjectName(QStringLiteral("sidePanelTitle"));
    m_recentList = new QListWidget(this);
    m_recentList->setObjectName(QStringLiteral("recentList"));
    m_recentList->setMaximumSize(420, 200);
    layout->addWidget(m_recentHeader);
    layout->addWidget(m_recentList);
    layout->addStretch(1);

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
    connect(m_recentList, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        if (item)
            emit openRecentFolderRequested(item->data(Qt::UserRole).toString());
    });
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
    refreshRecent();
}

void WelcomePage::updateContent()
{
    m_title->setText(m_signedIn && !m_displayName.isEmpty() ? tr("Welcome back, %1").arg(m_displayName)
                                                            : tr("Welcome to Vorlex"));
    m_subtitle->setText(tr("Open a folder to start, or ask an agent."));
    m_accountButton->setText(m_signedIn ? tr("Open settings") : tr("Sign in"));
    m_secondAccountButton->setText(m_signedIn ? tr("Sign out") : tr("Create account"));
    m_openFolderButton->setText(tr("Open folder"));
    m_newAgentButton->setText(tr("New agent"));
}

void WelcomePage::refreshRecent()
{
    m_recentList->clear();
    if (!m_services.settings)
        return;
    const QStringList recent = m_services.settings->recentWorkspaces();
    for (const QString &entry : recent) {
        const QString name = QFileInfo(entry).fileName();
        auto *item = new QListWidgetItem(style()->standardIcon(QStyle::SP_DirIcon), name.isEmpty() ? entry : name,
                                         m_recentList);
        item->setToolTip(entry);
        item->setData(Qt::UserRole, entry);
    }
}

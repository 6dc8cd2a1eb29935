#include "ui/browser/browserpanel.h"

#include "core/app/asyncwork.h"
#include "core/browser/browserautomation.h"
#include "core/chat/agentmodestore.h"
#include "ui/theme/brandpalette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

BrowserPanel::BrowserPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("browserPanel"));
    setAttribute(Qt::WA_StyledBackground);
    buildUi();
    retranslateUi();
}

void BrowserPanel::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_chrome = new QWidget(this);
    m_chrome->setObjectName(QStringLiteral("browserChrome"));
    m_chrome->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(m_chrome);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);

    m_url = new QLineEdit(m_chrome);
    m_url->setObjectName(QStringLiteral("browserUrl"));
    m_go = new QPushButton(m_chrome);
    m_go->setObjectName(QStringLiteral("ghostButton"));
    m_lock = new QPushButton(m_chrome);
    m_lock->setObjectName(QStringLiteral("ghostButton"));
    m_lock->setCheckable(true);
    m_design = new QPushButton(m_chrome);
    m_design->setObjectName(QStringLiteral("ghostButton"));
    m_design->setCheckable(true);
    m_lockHint = new QLabel(m_chrome);
    m_lockHint->setObjectName(QStringLiteral("browserLockHint"));
    // Tests and accessibility tell the three look-alike buttons apart by this.
    m_go->setProperty("_vxRole", QStringLiteral("go"));
    m_lock->setProperty("_vxRole", QStringLiteral("lock"));
    m_design->setProperty("_vxRole", QStringLiteral("design"));

    row->addWidget(m_url, 1);
    row->addWidget(m_go, 0);
    row->addWidget(m_lock, 0);
    row->addWidget(m_design, 0);
    row->addWidget(m_lockHint, 0);

    m_shot = new QLabel(this);
    m_shot->setObjectName(QStringLiteral("browserShot"));
    m_shot->setAlignment(Qt::AlignCenter);
    m_shot->setMinimumHeight(240);
    m_shot->setScaledContents(false);

    layout->addWidget(m_chrome, 0);
    layout->addWidget(m_shot, 1);

    connect(m_go, &QPushButton::clicked, this, &BrowserPanel::requestNavigate);
    connect(m_url, &QLineEdit::returnPressed, this, &BrowserPanel::requestNavigate);
    connect(m_lock, &QPushButton::toggled, this, [this](bool on) {
        emit lockToggled(on);
        setLocked(on);
    });
    connect(m_design, &QPushButton::toggled, this, &BrowserPanel::applyDesignMode);
}

void BrowserPanel::requestNavigate()
{
    emit navigateRequested(m_url->text().trimmed());
}

void BrowserPanel::applyDesignMode(bool on)
{
    AgentModeStore::instance()->setDesignMode(on);
    m_designWanted = on;
    if (m_designBusy)
        return;
    m_designBusy = true;
    // The browser's setter waits for its engine thread, which may be busy
    // with a slow page: never on the GUI thread.
    AsyncWork::run<bool>(
        this,
        [on] {
            BrowserAutomation::instance()->setDesignMode(on);
            return on;
        },
        [this](const bool &applied) {
            m_designBusy = false;
            emit designModeToggled(applied);
            if (m_designWanted != applied)
                applyDesignMode(m_designWanted);
        });
}

void BrowserPanel::setViewId(const QString &id)
{
    m_viewId = id;
}

void BrowserPanel::setUrl(const QString &url)
{
    if (m_url->text() != url)
        m_url->setText(url);
}

void BrowserPanel::setLocked(bool locked)
{
    const bool wasBlocked = m_lock->blockSignals(true);
    m_lock->setChecked(locked);
    m_lockHint->setText(locked ? tr("Locked for agent") : tr("Unlocked"));
    m_lock->blockSignals(wasBlocked);
}

void BrowserPanel::setScreenshotPath(const QString &path)
{
    QPixmap picture;
    if (path.isEmpty() || !picture.load(path))
        return;
    m_shot->setPixmap(picture.scaled(m_shot->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_hasPicture = true;
}

void BrowserPanel::showNavigationError(const QString &url, const QString &message)
{
    setUrl(url);
    m_shot->setPixmap(QPixmap());
    m_shot->setText(tr("Could not open %1: %2").arg(url, message));
    m_shot->setWordWrap(true);
    // Kept over a change of language, as a picture is.
    m_hasPicture = true;
}

void BrowserPanel::retranslateUi()
{
    m_go->setText(tr("Go"));
    m_lock->setText(tr("Lock"));
    m_design->setText(tr("Design"));
    m_url->setPlaceholderText(tr("http://127.0.0.1:5173"));
    if (!m_hasPicture)
        m_shot->setText(tr("Navigate to a URL. Screenshots from zoveva-vav-izuruve appear here."));
    const BrandPalette palette = BrandPalette::current();
    setStyleSheet(QStringLiteral("#browserPanel{background:%1;}#browserChrome{background:%2;border-bottom:1px solid %3;}"
                                 "#browserUrl{padding:4px 8px;}#browserShot{color:%4;background:%1;}")
                      .arg(palette.background.name(), palette.surface.name(), palette.border.name(),
                           palette.textSecondary.name()));
}

/*
 * Builds a scrolling page of product texts, build facts and action buttons, and keeps it in step
 * with the theme, locale and update services. The constructor creates the widgets without texts,
 * then retranslateUi fills them in and calls refreshFacts for the values. Both copy actions share
 * one timer and one flag, which decide whether the version chip or the status label shows the
 * confirmation. Size and show events lead to updateColumnWidth, which fixes the column's width and
 * then lets updateResponsiveLayout choose between rows and stacks.
 */
#include "ui/settings/aboutpage.h"

#include "core/update/updateservice.h"
#include "ui/theme/brandmark.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QDate>
#include <QDesktopServices>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

namespace {
// These values index m_factLabels and m_factValues and also fix the grid cell of a fact. The two
// arrays in the class have five entries, equal to FactCount, so a new fact needs larger arrays
// too.
enum Fact { VersionFact, QtFact, SystemFact, ArchitectureFact, LanguageFact, FactCount };
} // namespace

AboutPage::AboutPage(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("aboutPage"));
    setAttribute(Qt::WA_StyledBackground, true);
    m_feedbackTimer = new QTimer(this);
    // One shot per copy: the timeout runs restoreChip once and the timer then stays idle until the
    // next copy.
    m_feedbackTimer->setSingleShot(true);
    m_feedbackTimer->setInterval(kFeedbackMs);
    connect(m_feedbackTimer, &QTimer::timeout, this, &AboutPage::restoreChip);
    // The order matters: retranslateUi writes to labels that build creates, and refreshFacts,
    // which it calls, asks m_feedbackTimer whether it is running. The timer and the widgets must
    // therefore exist first.
    build();
    retranslateUi();
    if (m_services.theme)
        connect(m_services.theme, &ThemeManager::effectiveThemeChanged, this, &AboutPage::refreshLogo);
    if (m_services.update) {
        connect(m_services.update, &UpdateService::stateChanged, this, &AboutPage::syncUpdateButton);
        // The result flag is ignored; the message alone decides. An empty message hides the status
        // label, so no blank gap stays between the buttons.
        connect(m_services.update, &UpdateService::checkFinished, this, [this](bool, const QString &message) {
            m_updateStatus->setText(message);
            m_updateStatus->setVisible(!message.isEmpty());
            syncUpdateButton();
        });
    }
    syncUpdateButton();
    // Neither build nor retranslateUi paints the logo, so its first pixmap comes from here and
    // later ones from the theme signal.
    refreshLogo();
}

QUrl AboutPage::websiteUrl()
{
    return QUrl(QStringLiteral("https://vorlex.app/"));
}

QUrl AboutPage::qtLicensingUrl()
{
    return QUrl(QStringLiteral("https://www.qt.io/licensing/"));
}

// The button has no parent and no text yet. It gets its parent from the layout it is added to, and
// its text from retranslateUi or syncUpdateButton.
QPushButton *AboutPage::makeActionButton(const QString &objectName)
{
    auto *button = new QPushButton;
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// Hands the three labels back through the pointers, which must not be null, so that retranslateUi
// can fill them later. The labels belong to the tile through its layout; the tile itself has no
// parent until the caller adds it to a layout.
QWidget *AboutPage::makeTile(QLabel **kicker, QLabel **title, QLabel **body)
{
    auto *tile = new QWidget;
    tile->setObjectName(QStringLiteral("aboutTile"));
    tile->setAttribute(Qt::WA_StyledBackground, true);
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto *layout = new QVBoxLayout(tile);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(6);
    *kicker = new QLabel;
    (*kicker)->setObjectName(QStringLiteral("aboutTileKicker"));
    *title = new QLabel;
    (*title)->setObjectName(QStringLiteral("aboutTileTitle"));
    (*title)->setWordWrap(true);
    *body = new QLabel;
    (*body)->setObjectName(QStringLiteral("aboutTileBody"));
    (*body)->setWordWrap(true);
    layout->addWidget(*kicker);
    layout->addWidget(*title);
    layout->addWidget(*body);
    // Takes up spare height, so the texts stay at the top when a neighbouring tile is taller.
    layout->addStretch();
    return tile;
}

// Same scheme as makeTile: the caller keeps the label pointers and must place the returned widget
// in a layout. The value can be selected with the mouse, the label cannot.
QWidget *AboutPage::makeFact(QLabel **label, QLabel **value)
{
    auto *fact = new QWidget;
    auto *layout = new QVBoxLayout(fact);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    *label = new QLabel;
    (*label)->setObjectName(QStringLiteral("aboutFactLabel"));
    *value = new QLabel;
    (*value)->setObjectName(QStringLiteral("aboutFactValue"));
    (*value)->setWordWrap(true);
    (*value)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(*label);
    layout->addWidget(*value);
    return fact;
}

// Runs once, from the constructor. Widgets are created without a parent and are adopted when they
// enter a layout or the scroll area, so one that is created but never placed would leak.
void AboutPage::build()
{
    auto *pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("aboutScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // With no horizontal scroll bar, content wider than the viewport could not be reached by one.
    // That is why updateColumnWidth fits the column to the viewport.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pageLayout->addWidget(m_scroll);

    auto *inner = new QWidget;
    inner->setObjectName(QStringLiteral("aboutInner"));
    auto *innerLayout = new QVBoxLayout(inner);
    // The side margins hold only until the first updateColumnWidth, which replaces them with 16 or
    // 40 and keeps the 36 above and 48 below. A change to the vertical values has to be made in
    // both places.
    innerLayout->setContentsMargins(40, 36, 40, 48);
    innerLayout->setSpacing(0);
    m_scroll->setWidget(inner);

    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("aboutColumn"));
    m_column->setMaximumWidth(kMaxColumnWidth);
    // The alignment lets the column keep its own width and sit in the middle, where it would
    // otherwise be stretched across the page.
    innerLayout->addWidget(m_column, 0, Qt::AlignTop | Qt::AlignHCenter);
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Hero: the mark and the texts beside it.
    auto *hero = new QWidget;
    hero->setObjectName(QStringLiteral("aboutHero"));
    m_heroLayout = new QBoxLayout(QBoxLayout::LeftToRight, hero);
    m_heroLayout->setContentsMargins(0, 0, 0, 0);
    m_heroLayout->setSpacing(20);
    auto *markFrame = new QWidget;
    markFrame->setObjectName(QStringLiteral("aboutMarkFrame"));
    markFrame->setAttribute(Qt::WA_StyledBackground, true);
    // The sizes nest: a 36 pixel mark in a 40 pixel label in a 76 pixel frame leaves 18 pixels
    // around the label and 2 more around the mark.
    markFrame->setFixedSize(76, 76);
    auto *markLayout = new QVBoxLayout(markFrame);
    markLayout->setContentsMargins(0, 0, 0, 0);
    markLayout->setSpacing(0);
    m_logo = new QLabel;
    m_logo->setObjectName(QStringLiteral("aboutLogo"));
    m_logo->setFixedSize(40, 40);
    m_logo->setAlignment(Qt::AlignCenter);
    markLayout->addWidget(m_logo, 0, Qt::AlignCenter);
    m_heroLayout->addWidget(markFrame, 0, Qt::AlignLeft | Qt::AlignTop);

    auto *texts = new QWidget;
    texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto *textsLayout = new QVBoxLayout(texts);
    textsLayout->setContentsMargins(0, 2, 0, 0);
    textsLayout->setSpacing(8);
    auto *chipRow = new QHBoxLayout;
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(8);
    m_kicker = new QLabel;
    m_kicker->setObjectName(QStringLiteral("aboutKicker"));
    chipRow->addWidget(m_kicker, 0, Qt::AlignVCenter);
    // Pushes the two chips to the right edge while the kicker stays on the left.
    chipRow->addStretch();
    m_versionChip = new QPushButton;
    m_versionChip->setObjectName(QStringLiteral("aboutChip"));
    m_versionChip->setAttribute(Qt::WA_StyledBackground, true);
    m_versionChip->setCursor(Qt::PointingHandCursor);
    m_versionChip->setFlat(true);
    m_versionChip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    chipRow->addWidget(m_versionChip, 0, Qt::AlignVCenter);
    m_mutedChip = new QLabel;
    m_mutedChip->setObjectName(QStringLiteral("aboutMutedChip"));
    m_mutedChip->setAttribute(Qt::WA_StyledBackground, true);
    m_mutedChip->setAlignment(Qt::AlignCenter);
    chipRow->addWidget(m_mutedChip, 0, Qt::AlignVCenter);
    textsLayout->addLayout(chipRow);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("aboutTitle"));
    textsLayout->addWidget(m_title);
    m_tagline = new QLabel;
    m_tagline->setObjectName(QStringLiteral("aboutTagline"));
    m_tagline->setWordWrap(true);
    textsLayout->addWidget(m_tagline);
    m_heroLayout->addWidget(texts, 1);

    auto *rule = new QWidget;
    rule->setObjectName(QStringLiteral("aboutRule"));
    rule->setAttribute(Qt::WA_StyledBackground, true);
    rule->setFixedHeight(1);

    auto *tiles = new QWidget;
    m_tilesLayout = new QBoxLayout(QBoxLayout::LeftToRight, tiles);
    m_tilesLayout->setContentsMargins(0, 0, 0, 0);
    m_tilesLayout->setSpacing(12);
    // Three passes match the three entries of each tile array, and retranslateUi fills the same
    // indexes 0 to 2. Equal stretch gives the tiles equal shares of the row.
    for (int i = 0; i < 3; ++i)
        m_tilesLayout->addWidget(makeTile(&m_tileKickers[i], &m_tileTitles[i], &m_tileBodies[i]), 1);

    auto *cards = new QWidget;
    m_cardsLayout = new QBoxLayout(QBoxLayout::LeftToRight, cards);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(12);
    // The returned card has a QVBoxLayout as its layout. The static casts below rely on that, so
    // another layout type here would break them without a compile error.
    const auto makeCard = [] {
        auto *card = new QWidget;
        card->setObjectName(QStringLiteral("aboutCard"));
        card->setAttribute(Qt::WA_StyledBackground, true);
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(18, 16, 18, 18);
        layout->setSpacing(14);
        return card;
    };
    QWidget *buildCard = makeCard();
    auto *buildLayout = static_cast<QVBoxLayout *>(buildCard->layout());
    m_buildTitle = new QLabel;
    m_buildTitle->setObjectName(QStringLiteral("aboutCardTitle"));
    buildLayout->addWidget(m_buildTitle);
    auto *factsHost = new QWidget;
    auto *grid = new QGridLayout(factsHost);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(14);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Fills the grid two to a row: Version and Qt in row 0, System and Architecture in row 1, and
    // Language, index 4, alone at row 2, column 0.
    for (int i = 0; i < FactCount; ++i)
        grid->addWidget(makeFact(&m_factLabels[i], &m_factValues[i]), i / 2, i % 2);
    buildLayout->addWidget(factsHost);

    QWidget *resourcesCard = makeCard();
    auto *resources = static_cast<QVBoxLayout *>(resourcesCard->layout());
    m_resourcesTitle = new QLabel;
    m_resourcesTitle->setObjectName(QStringLiteral("aboutCardTitle"));
    resources->addWidget(m_resourcesTitle);
    m_websiteButton = makeActionButton(QStringLiteral("primaryButton"));
    resources->addWidget(m_websiteButton, 0, Qt::AlignLeft);
    m_updateButton = makeActionButton(QStringLiteral("primaryButton"));
    resources->addWidget(m_updateButton, 0, Qt::AlignLeft);
    m_updateStatus = new QLabel;
    m_updateStatus->setObjectName(QStringLiteral("aboutCopyStatus"));
    m_updateStatus->setWordWrap(true);
    // Stays hidden until a finished check brings a message.
    m_updateStatus->hide();
    resources->addWidget(m_updateStatus);
    m_licensingButton = makeActionButton(QStringLiteral("ghostButton"));
    resources->addWidget(m_licensingButton, 0, Qt::AlignLeft);
    m_diagnosticsButton = makeActionButton(QStringLiteral("ghostButton"));
    resources->addWidget(m_diagnosticsButton, 0, Qt::AlignLeft);
    m_copyStatus = new QLabel;
    m_copyStatus->setObjectName(QStringLiteral("aboutCopyStatus"));
    m_copyStatus->setWordWrap(true);
    m_copyStatus->hide();
    resources->addWidget(m_copyStatus);
    resources->addStretch();
    // The cards share the row 3 to 2. In a 680 pixel column, 668 remain after the spacing, so
    // about 401 go to the build card and 267 to the resources, if their minimum sizes allow.
    m_cardsLayout->addWidget(buildCard, 3);
    m_cardsLayout->addWidget(resourcesCard, 2);

    m_footer = new QLabel;
    m_footer->setObjectName(QStringLiteral("aboutFooter"));
    m_footer->setWordWrap(true);
    m_footer->setTextInteractionFlags(Qt::TextSelectableByMouse);

    column->addWidget(hero);
    column->addSpacing(28);
    column->addWidget(rule);
    column->addSpacing(28);
    column->addWidget(tiles);
    column->addSpacing(12);
    column->addWidget(cards);
    column->addSpacing(24);
    column->addWidget(m_footer);
    column->addStretch();

    connect(m_versionChip, &QPushButton::clicked, this, &AboutPage::copyVersion);
    connect(m_websiteButton, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(websiteUrl()); });
    connect(m_updateButton, &QPushButton::clicked, this, &AboutPage::onUpdateClicked);
    connect(m_licensingButton, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(qtLicensingUrl()); });
    connect(m_diagnosticsButton, &QPushButton::clicked, this, &AboutPage::copyDiagnostics);
}

// May be called again at any time after build. It replaces texts only and creates no widgets or
// connections.
void AboutPage::retranslateUi()
{
    m_kicker->setText(tr("About"));
    m_title->setText(QGuiApplication::applicationDisplayName());
    m_tagline->setText(tr("A desktop workspace for local files and cloud chat — quiet chrome, sharp tools."));
    m_mutedChip->setText(tr("Desktop"));
    m_versionChip->setToolTip(tr("Copy version"));
    m_tileKickers[0]->setText(tr("Workspace"));
    m_tileTitles[0]->setText(tr("Files stay local"));
    m_tileBodies[0]->setText(tr("Open a folder and edit on disk. Your tree never needs a cloud key."));
    m_tileKickers[1]->setText(tr("Agents"));
    m_tileTitles[1]->setText(tr("Cloud models"));
    m_tileBodies[1]->setText(
        tr("Sign in to reach models through vorlex-server. The client does not store a provider key."));
    m_tileKickers[2]->setText(tr("Workbench"));
    m_tileTitles[2]->setText(tr("Stay in flow"));
    m_tileBodies[2]->setText(
        tr("Activity bar, tabs, and resizable panels keep tools beside the work — not on top of it."));
    m_buildTitle->setText(tr("Build"));
    m_factLabels[VersionFact]->setText(tr("Version"));
    m_factLabels[QtFact]->setText(tr("Qt"));
    m_factLabels[SystemFact]->setText(tr("System"));
    m_factLabels[ArchitectureFact]->setText(tr("Architecture"));
    m_factLabels[LanguageFact]->setText(tr("Language"));
    m_resourcesTitle->setText(tr("Resources"));
    m_websiteButton->setText(tr("Website"));
    m_licensingButton->setText(tr("Qt licensing"));
    m_diagnosticsButton->setText(tr("Copy diagnostics"));
    m_copyStatus->setText(tr("Copied to clipboard"));
    // The button's text depends on the update state, so it is not set here directly.
    syncUpdateButton();
    m_footer->setText(tr("© %1 Vorlex. Built with Qt under the LGPL; Vazirmatn under the SIL Open Font License. "
                         "All rights reserved.")
                          .arg(QDate::currentDate().year()));
    // The language name among the facts can change together with the interface language, so the
    // values are renewed as well.
    refreshFacts();
}

// The name comes from the app's own language choice when the locale service is there, and from the
// system locale in its own language otherwise.
QString AboutPage::languageName() const
{
    if (m_services.locale)
        return LocaleManager::languageDisplayName(m_services.locale->currentLanguage());
    return QLocale::system().nativeLanguageName();
}

void AboutPage::refreshFacts()
{
    m_versionText = QStringLiteral("v%1").arg(QCoreApplication::applicationVersion());
    // While the chip reads as copied, its text must not be replaced before the time is up.
    // Feedback for the diagnostics leaves the chip free, hence the second condition. m_versionText
    // is renewed either way, and restoreChip puts it on the chip later.
    const bool showingCopied = m_feedbackTimer->isActive() && !m_feedbackForDiagnostics;
    if (!showingCopied)
        m_versionChip->setText(m_versionText);
    m_factValues[VersionFact]->setText(QCoreApplication::applicationVersion());
    m_factValues[QtFact]->setText(QString::fromLatin1(qVersion()));
    m_factValues[SystemFact]->setText(QSysInfo::prettyProductName());
    m_factValues[ArchitectureFact]->setText(QSysInfo::currentCpuArchitecture());
    m_factValues[LanguageFact]->setText(languageName());
}

void AboutPage::refreshLogo()
{
    // Asks for the resolved theme, so a mode that follows the system has already been turned into
    // a concrete palette.
    const QColor accent = m_services.theme ? ThemeManager::paletteFor(m_services.theme->resolvedTheme()).accent
                                           : BrandPalette::dark().accent;
    m_logo->setPixmap(BrandMark::lineEyePixmap(36, accent));
}

void AboutPage::syncUpdateButton()
{
    UpdateService *update = m_services.update;
    // Without the service the button gets a fixed label and keeps its enabled state;
    // onUpdateClicked then does no more than come back here.
    if (!update) {
        m_updateButton->setText(tr("Check for updates"));
        return;
    }
    m_updateButton->setText(update->menuLabel());
    // The three conditions mirror the branches of onUpdateClicked: check, restart and download. A
    // new action there needs a condition here, or its button stays disabled.
    m_updateButton->setEnabled(update->canCheck() || update->canRestartToUpdate()
                               || update->state() == UpdateService::Available);
}

// One button, three actions, tried from the furthest stage back: restart if an update is ready for
// it, else download one that is available, else check.
void AboutPage::onUpdateClicked()
{
    if (UpdateService *update = m_services.update) {
        if (update->canRestartToUpdate())
            update->restartToUpdate();
        else if (update->state() == UpdateService::Available)
            update->downloadUpdate();
        else
            update->checkForUpdates(true);
    }
    // Reads the state again at once, so the label does not depend on the service having sent
    // stateChanged during the call.
    syncUpdateButton();
}

// Copies the bare version: with a version of 1.2.0 the chip shows v1.2.0 while the clipboard
// receives 1.2.0.
void AboutPage::copyVersion()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(QCoreApplication::applicationVersion());
    showCopiedFeedback(false);
}

void AboutPage::copyDiagnostics()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(diagnosticsText());
    showCopiedFeedback(true);
}

// The line names are fixed English, so a report looks the same in any interface language. The
// language value is read back from its label, so it is as fresh as the last refreshFacts; the
// other values are read anew.
QString AboutPage::diagnosticsText() const
{
    const QString language = m_factValues[LanguageFact] ? m_factValues[LanguageFact]->text() : QString();
    // All values go into one arg call, which replaces the markers in a single pass. A percent sign
    // inside a value is therefore not taken for a marker.
    return QStringLiteral("Vorlex %1\nQt %2\nOS: %3\nArch: %4\nLanguage: %5\n")
        .arg(QCoreApplication::applicationVersion(), QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(),
             QSysInfo::currentCpuArchitecture(), language);
}

void AboutPage::showCopiedFeedback(bool diagnostics)
{
    // Must be set before the timer starts, because refreshFacts reads the flag and the running
    // timer together.
    m_feedbackForDiagnostics = diagnostics;
    if (diagnostics) {
        m_copyStatus->setText(tr("Copied to clipboard"));
        m_copyStatus->show();
        // The two confirmations exclude each other: copying diagnostics right after the version
        // puts the version back on the chip, and the other branch hides the status label.
        m_versionChip->setText(m_versionText);
    } else {
        m_versionChip->setText(tr("Copied"));
        m_copyStatus->hide();
    }
    // Starting a running timer begins its time again: a second copy after 1000 ms keeps the
    // feedback until 2800 ms after the first.
    m_feedbackTimer->start();
}

// Undoes both kinds of feedback without asking which one was shown; the call for the other is
// harmless.
void AboutPage::restoreChip()
{
    m_versionChip->setText(m_versionText);
    m_copyStatus->hide();
}

void AboutPage::updateColumnWidth()
{
    if (!m_scroll || !m_column)
        return;
    // A page 500 wide gets 16 on each side and a column of 468, one of 700 gets 40 and 620, and
    // one of 1000 is held at 680. These figures assume that no vertical scroll bar takes up width.
    const int allowance = width() < kNarrowPageWidth ? 32 : 80;
    // The side margins are the allowance: with the wide margins a narrow
    // page would cut the column's right edge off.
    if (QLayout *inner = m_scroll->widget() ? m_scroll->widget()->layout() : nullptr)
        inner->setContentsMargins(allowance / 2, 36, allowance / 2, 48);
    // Measures the viewport, not the page, because a vertical scroll bar may take part of the
    // width. Below 240 the lower bound wins and the column is wider than the space.
    const int available = m_scroll->viewport()->width() - allowance;
    m_column->setFixedWidth(qBound(kMinColumnWidth, available, kMaxColumnWidth));
    updateResponsiveLayout();
}

void AboutPage::updateResponsiveLayout()
{
    if (!m_heroLayout || !m_tilesLayout || !m_cardsLayout || !m_column)
        return;
    // Depends on the column's width, so it has to run after setFixedWidth, which resizes the
    // column at once. A page exactly 600 wide gets a column of 520 and is still stacked, since 520
    // is under 560.
    const QBoxLayout::Direction direction =
        m_column->width() < kStackedColumnWidth ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    m_heroLayout->setDirection(direction);
    m_tilesLayout->setDirection(direction);
    m_cardsLayout->setDirection(direction);
}

void AboutPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateColumnWidth();
}

void AboutPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A page shown at an unchanged size gets no new resize event, so the width is worked out here
    // as well.
    updateColumnWidth();
}

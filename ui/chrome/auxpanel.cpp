/*
 * Shows help text chosen by a context string, in a page that is built lazily. setContext stores
 * the string at once, but the functions that touch widgets return early until the first show event
 * has run buildPage. Building ends in retranslateUi, which fills the button labels and then the
 * card from the stored context, so a context set beforehand is not lost. The shortcut buttons do
 * nothing themselves; their clicks leave as the panel's own signals.
 */
#include "ui/chrome/auxpanel.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

// Only the empty layout is made here; buildPage later puts the stack into it.
AuxPanel::AuxPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("auxPanel"));
    setMinimumWidth(280);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// The page is built before the base class handles the event, and later shows find it already
// there.
void AuxPanel::showEvent(QShowEvent *event)
{
    buildPage();
    QWidget::showEvent(event);
}

// Runs its body once: m_stack doubles as the mark that the page exists, and the other methods test
// it before using any of the widgets made here.
void AuxPanel::buildPage()
{
    if (m_stack)
        return;
    m_stack = new QStackedWidget(this);
    layout()->addWidget(m_stack);

    m_helpPage = new QWidget(m_stack);
    auto *help = new QVBoxLayout(m_helpPage);
    help->setContentsMargins(12, 10, 12, 10);
    help->setSpacing(8);
    m_title = new QLabel(m_helpPage);
    m_title->setObjectName(QStringLiteral("sidePanelTitle"));
    m_body = new QLabel(m_helpPage);
    m_body->setObjectName(QStringLiteral("mutedLabel"));
    m_body->setWordWrap(true);
    m_body->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_shortcutArea = new QWidget(m_helpPage);
    // The area needs its layout before the first addShortcut call, which adds the button through
    // area->layout().
    auto *shortcuts = new QVBoxLayout(m_shortcutArea);
    shortcuts->setContentsMargins(0, 8, 0, 0);
    shortcuts->setSpacing(6);
    m_welcomeButton = addShortcut(m_shortcutArea, &AuxPanel::openWelcomeRequested);
    m_settingsButton = addShortcut(m_shortcutArea, &AuxPanel::openSettingsRequested);
    m_aboutButton = addShortcut(m_shortcutArea, &AuxPanel::openAboutRequested);
    m_outputButton = addShortcut(m_shortcutArea, &AuxPanel::toggleBottomPanelRequested);
    // Takes up the spare height below the buttons so that they stay together at the top.
    shortcuts->addStretch(1);

    help->addWidget(m_title);
    help->addWidget(m_body);
    help->addWidget(m_shortcutArea, 1);
    m_stack->addWidget(m_helpPage);

    retranslateUi();
    // Made while the panel shows: the page would otherwise appear a turn late.
    if (isVisible())
        m_stack->show();
}

// Creates one flat button and forwards its click to the given signal of this panel. Connecting
// signal to signal needs no slot, and Qt drops the checked argument that the target does not take.
// Buttons appear in the order of the calls.
QPushButton *AuxPanel::addShortcut(QWidget *area, void (AuxPanel::*signal)())
{
    auto *button = new QPushButton(area);
    button->setObjectName(QStringLiteral("sideActionButton"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus where it was, for example in an editor.
    button->setFocusPolicy(Qt::NoFocus);
    area->layout()->addWidget(button);
    connect(button, &QPushButton::clicked, this, signal);
    return button;
}

// May be called before the panel was ever shown; then only the string is kept and buildPage reads
// it later.
void AuxPanel::setContext(const QString &context)
{
    m_context = context;
    showHelp();
}

void AuxPanel::showHelp()
{
    if (!m_stack)
        return;
    m_stack->setCurrentWidget(m_helpPage);
    refreshHelp();
}

// Chooses the card's title and text from m_context and writes both labels anew, so it can be
// repeated at will.
void AuxPanel::refreshHelp()
{
    if (!m_stack)
        return;
    m_shortcutArea->setVisible(m_context.isEmpty());
    QString title;
    QString body;
    // Contexts that carry an id are matched by prefix, so "agent:7" gives the agent card, while
    // "settings", "about" and "welcome" must match in full. An empty context ends in the last
    // branch.
    if (m_context.startsWith(QLatin1String("agent:"))) {
        title = tr("Agent");
        body = tr("This tab is one agent conversation.\n\n"
                  "• Closing the tab hides it — a running agent keeps working\n"
                  "• Stop or archive from the Agents sidebar\n"
                  "• Attach files from Explorer with Add @file\n"
                  "• Enter sends · Ctrl+Enter inserts a new line");
    } else if (m_context == QLatin1String("settings")) {
        title = tr("Settings help");
        body = tr("Adjust language and theme for the whole app.\n\n"
                  "Network settings control vorlex-server URL and Local API.\n\n"
                  "Unsaved API URL edits mark the Settings tab as dirty (●).");
    } else if (m_context == QLatin1String("about")) {
        title = tr("About");
        body = tr("This tab is the product identity sheet — version, system, and links.\n\n"
                  "Click the version chip to copy it, or copy a diagnostics snapshot for support.");
    } else if (m_context == QLatin1String("welcome")) {
        title = tr("Getting started");
        body = tr("Welcome is your home tab.\n\n"
                  "• Open Folder from File or Welcome\n"
                  "• Browse files in Explorer activity\n"
                  "• Agents activity: New Agent opens a tab\n"
                  "• Ctrl+Shift+P for Command Palette");
    } else if (m_context.startsWith(QLatin1String("file:"))) {
        title = tr("File editor");
        body = tr("Edit text files from your workspace.\n\n"
                  "• Ctrl+S saves the current file\n"
                  "• Dirty tabs show ●\n"
                  "• Attach this file to an agent from Explorer");
    } else if (m_context.startsWith(QLatin1String("terminal:"))) {
        title = tr("Terminal");
        body = tr("This tab is one terminal session.\n\n"
                  "Closing the tab hides it. Kill the process from the Terminal sidebar.");
    } else {
        title = tr("Inspector");
        body = tr("No tab context yet.\n\n"
                  "Open a page from the shortcuts below, or pick an existing editor tab.\n\n"
                  "Tip: Ctrl+Shift+P opens the command palette.");
    }
    m_title->setText(title);
    m_body->setText(body);
}

// Does nothing before the page exists, since buildPage calls it with the language then in force.
void AuxPanel::retranslateUi()
{
    if (!m_stack)
        return;
    m_welcomeButton->setText(tr("Open Welcome tab"));
    m_settingsButton->setText(tr("Open Settings tab"));
    m_aboutButton->setText(tr("Open About tab"));
    m_outputButton->setText(tr("Toggle Output panel"));
    // The card's text was translated when it was set, so it has to be chosen again for a new
    // language.
    refreshHelp();
}

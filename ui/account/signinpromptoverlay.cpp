/*
 * Builds a centred card with a mark, texts, three feature rows and three buttons on top of a
 * painted backdrop. Clicks on the buttons are passed on as signals and leave the overlay open,
 * whereas Escape or a press outside the card hides it directly. buildUi() creates the widgets
 * without text and retranslateUi() fills them, so it has to run second and can run again after a
 * change of language. Each resize recomputes the card's width.
 */
#include "ui/account/signinpromptoverlay.h"

#include "ui/theme/brandmark.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

SignInPromptOverlay::SignInPromptOverlay(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("signInPromptOverlay"));
    setAttribute(Qt::WA_StyledBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAutoFillBackground(true);
    // Lets the overlay itself take keyboard focus. Without it, Escape would arrive only when a
    // focused child passes the key up.
    setFocusPolicy(Qt::StrongFocus);
    buildUi();
    retranslateUi();
}

void SignInPromptOverlay::buildUi()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    // The stretches above and below, and those left and right of the card further down, share the
    // spare space equally and so keep the card in the middle.
    outer->addStretch();
    outer->addLayout(row);
    outer->addStretch();

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("signInPromptCard"));
    m_card->setAttribute(Qt::WA_StyledBackground, true);
    m_card->setAutoFillBackground(true);
    // Holds until the first resize, when applyCardWidth() replaces both the minimum and the
    // maximum width.
    m_card->setMaximumWidth(420);
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(48);
    shadow->setOffset(0, 14);
    shadow->setColor(QColor(0, 0, 0, 90));
    // The card takes ownership of the effect, and a widget has one graphics effect at a time:
    // setting another deletes this one.
    m_card->setGraphicsEffect(shadow);
    row->addStretch();
    row->addWidget(m_card, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    row->addStretch();

    auto *card = new QVBoxLayout(m_card);
    card->setContentsMargins(32, 28, 32, 24);
    card->setSpacing(10);

    m_mark = new QLabel(m_card);
    m_mark->setObjectName(QStringLiteral("signInPromptMark"));
    m_mark->setPixmap(BrandMark::appIconPixmap(52));
    m_mark->setFixedSize(52, 52);
    m_mark->setAlignment(Qt::AlignCenter);
    m_title = new QLabel(m_card);
    m_title->setObjectName(QStringLiteral("signInPromptTitle"));
    m_title->setWordWrap(true);
    m_title->setAlignment(Qt::AlignHCenter);
    m_subtitle = new QLabel(m_card);
    m_subtitle->setObjectName(QStringLiteral("signInPromptSubtitle"));
    m_subtitle->setWordWrap(true);
    m_subtitle->setAlignment(Qt::AlignHCenter);

    // Has to exist before the makeFeatureRow() calls below, which use it as the parent of their
    // rows.
    m_features = new QWidget(m_card);
    m_features->setObjectName(QStringLiteral("signInPromptFeatures"));
    auto *features = new QVBoxLayout(m_features);
    features->setContentsMargins(4, 8, 4, 8);
    features->setSpacing(10);
    features->addWidget(makeFeatureRow(&m_feature1));
    features->addWidget(makeFeatureRow(&m_feature2));
    features->addWidget(makeFeatureRow(&m_feature3));

    m_primary = new QPushButton(m_card);
    m_primary->setObjectName(QStringLiteral("signInPromptPrimary"));
    m_secondary = new QPushButton(m_card);
    m_secondary->setObjectName(QStringLiteral("signInPromptSecondary"));
    m_skip = new QPushButton(m_card);
    m_skip->setObjectName(QStringLiteral("signInPromptSkip"));
    for (QPushButton *button : {m_primary, m_secondary, m_skip})
        button->setCursor(Qt::PointingHandCursor);
    for (QPushButton *button : {m_primary, m_secondary}) {
        button->setMinimumHeight(42);
        // Only the horizontal policy changes, so both buttons fill the card's width and keep their
        // own vertical behaviour.
        button->setSizePolicy(QSizePolicy::Expanding, button->sizePolicy().verticalPolicy());
    }
    m_skip->setFlat(true);
    m_skip->setMinimumHeight(34);

    card->addWidget(m_mark, 0, Qt::AlignHCenter);
    card->addSpacing(4);
    card->addWidget(m_title);
    card->addWidget(m_subtitle);
    card->addWidget(m_features);
    card->addSpacing(8);
    card->addWidget(m_primary);
    card->addWidget(m_secondary);
    card->addWidget(m_skip, 0, Qt::AlignHCenter);

    // Signal to signal connections: the overlay adds no action of its own, and whoever receives
    // the signal decides whether to hide it.
    connect(m_primary, &QPushButton::clicked, this, &SignInPromptOverlay::signInRequested);
    connect(m_secondary, &QPushButton::clicked, this, &SignInPromptOverlay::registerRequested);
    connect(m_skip, &QPushButton::clicked, this, &SignInPromptOverlay::skipped);
}

// Returns the row and hands its text label back through `label`, which must not be null. The label
// is left empty for retranslateUi() to fill.
QWidget *SignInPromptOverlay::makeFeatureRow(QLabel **label)
{
    auto *row = new QWidget(m_features);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *dot = new QLabel(row);
    dot->setObjectName(QStringLiteral("signInPromptDot"));
    dot->setAttribute(Qt::WA_StyledBackground, true);
    dot->setFixedSize(8, 8);
    // Aligned to the top so that the dot stays beside the first line when the text wraps.
    layout->addWidget(dot, 0, Qt::AlignTop);
    layout->addSpacing(2);
    *label = new QLabel(row);
    (*label)->setObjectName(QStringLiteral("signInPromptFeature"));
    (*label)->setWordWrap(true);
    layout->addWidget(*label, 1);
    return row;
}

void SignInPromptOverlay::retranslateUi()
{
    m_title->setText(tr("Welcome to Vorlex"));
    m_subtitle->setText(tr("Sign in or create an account to use cloud Agents. You can skip and keep coding on this computer."));
    m_feature1->setText(tr("Cloud Agents and models after you sign in"));
    m_feature2->setText(tr("Your local files stay on this computer"));
    m_feature3->setText(tr("Skip now — you can sign in later anytime"));
    m_primary->setText(tr("Sign in"));
    m_secondary->setText(tr("Create account"));
    m_skip->setText(tr("Skip"));
}

// Leaves 48 px for the two 24 px side margins and keeps the card between 280 and 400 px. An
// overlay 360 px wide gives 312, one of 1000 gives 400, and one of 300 gives 280 rather than 252.
void SignInPromptOverlay::applyCardWidth()
{
    m_card->setFixedWidth(qBound(280, width() - 48, 400));
}

void SignInPromptOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyCardWidth();
}

void SignInPromptOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Lightness runs from 0 to 255, so a window colour in the upper half counts as a light theme.
    // It gets a backdrop with alpha 160, a dark theme a denser one with 220.
    const bool light = palette().color(QPalette::Window).lightness() > 127;
    painter.fillRect(rect(), light ? QColor(38, 37, 30, 160) : QColor(10, 10, 8, 220));
}

// Escape hides the overlay without emitting skipped(). Other keys go to the base class, which
// ignores them so that a parent can handle them.
void SignInPromptOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SignInPromptOverlay::mousePressEvent(QMouseEvent *event)
{
    // The card is a direct child, so its geometry and the event position are both in overlay
    // coordinates. A press on an empty part of the card can travel up to here too, and the test
    // keeps it from closing the overlay.
    if (!m_card->geometry().contains(event->position().toPoint())) {
        hide();
        return;
    }
    QWidget::mousePressEvent(event);
}

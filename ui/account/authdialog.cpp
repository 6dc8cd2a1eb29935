/*
 * Runs the window's side of a browser sign-in. A click on the submit button or on either segment
 * ends in requestBrowserAuth, which emits browserAuthRequested with "login" or "signup" and leaves
 * the work to the receiver. Progress comes back through setBusy, setLoginUrl and setError. The
 * texts are derived from m_mode, m_busy and m_waiting in retranslateUi, so switchToMode, setBusy
 * and requestBrowserAuth call it after they change state. Closing goes through done, which drops
 * the link first.
 */
#include "ui/account/authdialog.h"

#include "ui/theme/brandmark.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The product site the browser sign-in opens, as the hint names it.
constexpr char kSiteHost[] = VORLEX_ORG_DOMAIN;

QLabel *wrappedLabel(const char *name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    return label;
}

// A null name leaves the button without an object name, so style rules that select by name pass it
// by.
QPushButton *handButton(const char *name, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    if (name)
        button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}
}

AuthDialog::AuthDialog(Mode mode, QWidget *parent)
    : QDialog(parent)
    , m_mode(mode)
    , m_mark(new QLabel(this))
    , m_title(new QLabel(this))
    , m_hint(wrappedLabel("sectionHint", this))
    , m_signInSegment(nullptr)
    , m_registerSegment(nullptr)
    , m_submit(handButton("authSubmit", this))
    , m_status(wrappedLabel("sectionHint", this))
    , m_link(wrappedLabel("authFieldError", this))
    , m_copy(handButton(nullptr, this))
    , m_open(handButton(nullptr, this))
    , m_error(wrappedLabel("authFieldError", this))
{
    setObjectName(QStringLiteral("authDialog"));
    setModal(true);
    setAttribute(Qt::WA_StyledBackground, true);
    // This promises Qt that paintEvent covers every pixel, so Qt does not erase the area first.
    // The fill in paintEvent keeps that promise.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAutoFillBackground(true);
    setMinimumWidth(440);
    setMaximumWidth(520);

    m_mark->setObjectName(QStringLiteral("authMark"));
    m_mark->setPixmap(BrandMark::appIconPixmap(40));
    m_mark->setFixedSize(40, 40);
    m_title->setObjectName(QStringLiteral("authTitle"));

    auto *segment = new QWidget(this);
    segment->setObjectName(QStringLiteral("authSegment"));
    auto *segmentLayout = new QHBoxLayout(segment);
    segmentLayout->setContentsMargins(3, 3, 3, 3);
    segmentLayout->setSpacing(0);
    // The segment buttons are created here and not in the initialiser list because their parent
    // widget does not exist before. They must exist before switchToMode and retranslateUi run, as
    // both use them unchecked.
    m_signInSegment = handButton("authSegmentButton", segment);
    m_registerSegment = handButton("authSegmentButton", segment);
    m_signInSegment->setCheckable(true);
    m_registerSegment->setCheckable(true);
    segmentLayout->addWidget(m_signInSegment, 1);
    segmentLayout->addWidget(m_registerSegment, 1);

    m_submit->setDefault(true);
    m_link->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_link->hide();
    m_error->hide();
    m_copy->setEnabled(false);
    m_open->setEnabled(false);

    auto *linkRow = new QWidget(this);
    auto *linkLayout = new QHBoxLayout(linkRow);
    linkLayout->setContentsMargins(0, 0, 0, 0);
    linkLayout->setSpacing(8);
    linkLayout->addWidget(m_copy);
    linkLayout->addWidget(m_open);
    linkLayout->addStretch();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);
    layout->addWidget(m_mark, 0, Qt::AlignHCenter);
    layout->addWidget(m_title);
    layout->addWidget(m_hint);
    layout->addWidget(segment);
    layout->addSpacing(8);
    layout->addWidget(m_submit);
    layout->addWidget(m_status);
    layout->addWidget(m_link);
    layout->addWidget(linkRow);
    layout->addWidget(m_error);

    connect(m_signInSegment, &QPushButton::clicked, this, [this] {
        // The mode is switched before the request, so the emitted string matches the segment just
        // clicked.
        switchToMode(SignIn);
        requestBrowserAuth();
    });
    connect(m_registerSegment, &QPushButton::clicked, this, [this] {
        switchToMode(Register);
        requestBrowserAuth();
    });
    connect(m_submit, &QPushButton::clicked, this, &AuthDialog::requestBrowserAuth);
    connect(m_copy, &QPushButton::clicked, this, &AuthDialog::copyLink);
    connect(m_open, &QPushButton::clicked, this, &AuthDialog::openLink);

    retranslateUi();
    switchToMode(mode);
}

void AuthDialog::setMode(Mode mode)
{
    switchToMode(mode);
}

void AuthDialog::startBrowserAuth()
{
    requestBrowserAuth();
}

void AuthDialog::switchToMode(Mode mode)
{
    m_mode = mode;
    // The two buttons are checkable but share no exclusive group, so a click on the checked one
    // would uncheck it. Setting both from the mode restores a single checked segment. setChecked
    // does not emit clicked, so this cannot start another request.
    m_signInSegment->setChecked(mode == SignIn);
    m_registerSegment->setChecked(mode == Register);
    retranslateUi();
}

void AuthDialog::requestBrowserAuth()
{
    clearError();
    // The flag and texts are set before the signal, so a directly connected receiver finds the
    // dialog already waiting. The flag stays set until clearSecrets.
    m_waiting = true;
    retranslateUi();
    emit browserAuthRequested(m_mode == Register ? QStringLiteral("signup") : QStringLiteral("login"));
}

// Locks the controls that start a request. The copy and open buttons are left alone, so a link
// already shown stays usable while busy.
void AuthDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_signInSegment->setEnabled(!busy);
    m_registerSegment->setEnabled(!busy);
    m_submit->setEnabled(!busy);
    retranslateUi();
}

void AuthDialog::setError(const QString &text)
{
    m_error->setText(text);
    // Text of nothing but spaces counts as no error and hides the label.
    m_error->setVisible(!text.trimmed().isEmpty());
}

void AuthDialog::clearError()
{
    m_error->clear();
    m_error->hide();
}

// An empty or invalid URL gives an empty string, which hides the link and disables both link
// buttons.
void AuthDialog::setLoginUrl(const QUrl &url)
{
    m_loginLink = url;
    const QString text = url.toString();
    m_link->setText(text);
    m_link->setVisible(!text.isEmpty());
    m_copy->setEnabled(!text.isEmpty());
    m_open->setEnabled(!text.isEmpty());
}

void AuthDialog::copyLink()
{
    if (!m_loginLink.isValid())
        return;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(m_loginLink.toString());
}

void AuthDialog::openLink()
{
    if (m_loginLink.isValid())
        QDesktopServices::openUrl(m_loginLink);
    else
        requestBrowserAuth();
}

void AuthDialog::clearSecrets()
{
    m_loginLink = QUrl();
    m_link->clear();
    m_link->hide();
    m_waiting = false;
}

// accept() and reject() both end here, so the link is gone before QDialog reports the result to
// listeners.
void AuthDialog::done(int result)
{
    clearSecrets();
    QDialog::done(result);
}

void AuthDialog::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    // The painter is ended before the base call because a widget can have just one active painter
    // at a time.
    painter.end();
    QDialog::paintEvent(event);
}

void AuthDialog::retranslateUi()
{
    const bool waiting = m_busy || m_waiting;
    setWindowTitle(tr("Account"));
    m_title->setText(m_mode == Register ? tr("Create your account") : tr("Sign in"));
    m_hint->setText(tr("%1 opens in your browser. Finish there and this window signs you in automatically.")
                        .arg(QLatin1String(kSiteHost)));
    m_signInSegment->setText(tr("Sign in"));
    m_registerSegment->setText(tr("Create account"));
    m_submit->setText(waiting ? tr("Waiting for browser…") : tr("Continue in browser"));
    m_status->setText(waiting ? tr("Complete sign-in in the browser, then return here.") : QString());
    m_copy->setText(tr("Copy link"));
    m_open->setText(tr("Open again"));
}

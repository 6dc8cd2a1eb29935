/*
 * Builds the status line, the grid view and the exit overlay, and keeps them in step with one
 * session. Input bytes and size changes leave the view as signals and go to the service by session
 * id; output comes back through the session's screen model, which the view paints directly.
 * Changes of state or title, and the session's end, lead to updateChrome(), which works out
 * labels, echo and overlay afresh from the session. The view only borrows the model, so it has to
 * be detached before the model is deleted.
 */
#include "ui/terminal/terminalpage.h"

#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "ui/terminal/terminalview.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TerminalPage::TerminalPage(const QString &sessionId, TerminalSessionService *service, QWidget *parent)
    : QWidget(parent), m_sessionId(sessionId), m_service(service)
{
    setObjectName(QStringLiteral("terminalPage"));

    m_view = new TerminalView(this);
    m_statusBar = new QWidget(this);
    m_statusBar->setObjectName(QStringLiteral("terminalStatusBar"));
    m_statusBar->setAttribute(Qt::WA_StyledBackground, true);
    m_statusBar->setFixedHeight(26);
    m_statusLabel = new QLabel(m_statusBar);
    m_statusLabel->setObjectName(QStringLiteral("mutedLabel"));
    // Titles and folders come from the shell and its programs.
    m_statusLabel->setTextFormat(Qt::PlainText);
    auto *statusLayout = new QHBoxLayout(m_statusBar);
    statusLayout->setContentsMargins(12, 0, 12, 0);
    statusLayout->setSpacing(8);
    statusLayout->addWidget(m_statusLabel, 1);

    // A child of the view and in no layout: it covers the grid but leaves the status line
    // readable, and placeOverlay() has to size it by hand.
    m_exitOverlay = new QWidget(m_view);
    m_exitOverlay->setObjectName(QStringLiteral("terminalExitOverlay"));
    m_exitOverlay->setAttribute(Qt::WA_StyledBackground, true);
    m_exitOverlay->hide();
    // The note sits on a solid band: over the dimmed old screen alone any
    // text colour meets cells of its own colour.
    auto *band = new QWidget(m_exitOverlay);
    band->setObjectName(QStringLiteral("terminalExitBand"));
    band->setAttribute(Qt::WA_StyledBackground, true);
    m_exitLabel = new QLabel(band);
    m_exitLabel->setObjectName(QStringLiteral("terminalExitLabel"));
    m_exitLabel->setTextFormat(Qt::PlainText);
    m_exitLabel->setAlignment(Qt::AlignCenter);
    m_restartButton = new QPushButton(band);
    m_restartButton->setObjectName(QStringLiteral("primaryButton"));
    m_restartButton->setCursor(Qt::PointingHandCursor);
    m_restartButton->setFixedWidth(140);
    auto *bandLayout = new QVBoxLayout(band);
    bandLayout->setContentsMargins(24, 14, 24, 14);
    bandLayout->setSpacing(10);
    bandLayout->addWidget(m_exitLabel);
    bandLayout->addWidget(m_restartButton, 0, Qt::AlignHCenter);
    auto *overlayLayout = new QVBoxLayout(m_exitOverlay);
    overlayLayout->setContentsMargins(24, 24, 24, 24);
    overlayLayout->setAlignment(Qt::AlignCenter);
    overlayLayout->addWidget(band, 0, Qt::AlignCenter);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_statusBar, 0);
    layout->addWidget(m_view, 1);

    m_view->setLocalEcho(false);
    connect(m_restartButton, &QPushButton::clicked, this, &TerminalPage::onRestart);
    // m_service is a QPointer, so a service that is destroyed first turns these handlers into
    // no-ops.
    connect(m_view, &TerminalView::bytesToSend, this, [this](const QByteArray &bytes) {
        if (m_service)
            m_service->write(m_sessionId, bytes, nullptr);
    });
    connect(m_view, &TerminalView::sizeChanged, this, [this](int cols, int rows) {
        if (m_service)
            m_service->resize(m_sessionId, cols, rows, nullptr);
    });
    // Both calls end in updateChrome(), which touches the labels, the button and the overlay, so
    // they come after everything is built. When there is no session, bindSession() returns early
    // and retranslateUi() is what puts up the closed notice.
    bindSession();
    retranslateUi();
}

// The view is still alive in this body, since QWidget deletes its children only afterwards.
TerminalPage::~TerminalPage()
{
    // The view must not paint a model that goes with its session.
    m_view->attachScreen(nullptr);
}

TerminalSession *TerminalPage::currentSession() const
{
    return m_service ? m_service->session(m_sessionId) : nullptr;
}

void TerminalPage::bindSession()
{
    TerminalSession *session = currentSession();
    if (!session)
        return;
    // Remembers which object the view is wired to, so that updateChrome() can tell it from another
    // session found later under the same id.
    m_session = session;
    m_view->attachScreen(&session->screen());
    connect(session, &TerminalSession::screenUpdated, m_view, qOverload<>(&QWidget::update));
    connect(session, &TerminalSession::stateChanged, this, &TerminalPage::updateChrome);
    connect(session, &TerminalSession::titleChanged, this, &TerminalPage::updateChrome);
    // An owner that keeps the page past its session must not leave the view
    // painting a deleted model.
    connect(session, &QObject::destroyed, this, [this] {
        // QPointers to an object are already null when destroyed() is emitted. m_session therefore
        // no longer matches, and updateChrome() shows the closed notice even if the service still
        // returned the old pointer.
        m_view->attachScreen(nullptr);
        updateChrome();
    });
    updateChrome();
}

void TerminalPage::focusTerminal()
{
    m_view->setFocus(Qt::OtherFocusReason);
}

void TerminalPage::setResizeSyncEnabled(bool on)
{
    m_view->setResizeSyncEnabled(on);
}

void TerminalPage::retranslateUi()
{
    m_restartButton->setText(tr("Restart"));
    updateChrome();
}

QPixmap TerminalPage::captureView() const
{
    // A null pixmap tells the caller there is nothing worth scaling; the preview popup then draws
    // its miniature instead.
    if (m_view->width() < 16 || m_view->height() < 16)
        return {};
    return m_view->grab();
}

void TerminalPage::updateChrome()
{
    TerminalSession *session = currentSession();
    // Also true when the service holds a different object for this id: the page has no connections
    // to that one, so it counts as closed. Restart is hidden in this state, unlike after a normal
    // exit.
    if (!session || session != m_session) {
        m_statusLabel->setText(tr("Terminal closed"));
        m_exitLabel->setText(tr("This terminal was closed."));
        m_restartButton->hide();
        m_exitOverlay->show();
        placeOverlay();
        m_exitOverlay->raise();
        return;
    }
    // For "/home/u/src" this gives "src". A path ending in a slash, such as "/", has an empty file
    // name, and the whole path is shown instead.
    QString folder = QFileInfo(session->cwd()).fileName();
    if (folder.isEmpty())
        folder = session->cwd();
    QString state;
    switch (session->state()) {
    case TerminalSession::State::Starting:
        state = tr("starting");
        break;
    case TerminalSession::State::Running:
        state = tr("running");
        break;
    case TerminalSession::State::Exited:
        state = tr("exited");
        break;
    }
    // The three-argument arg() replaces all markers in one pass, so a title that itself contains
    // "%2" is left as it is.
    m_statusLabel->setText(QStringLiteral("%1  ·  %2  ·  %3").arg(session->title(), folder, state));
    // Echo is on only for a running session whose conpty() is false; starting and exited sessions
    // switch it off.
    m_view->setLocalEcho(session->state() == TerminalSession::State::Running && !session->conpty());

    const bool exited = session->state() == TerminalSession::State::Exited;
    m_exitOverlay->setVisible(exited);
    // Set explicitly along with the overlay, because the closed branch above may have hidden the
    // button.
    m_restartButton->setVisible(exited);
    if (exited) {
        // An error text wins over the exit code. With no error, code 3 reads "Exited with code 3"
        // and code 0 gets the plain sentence.
        if (!session->error().isEmpty())
            m_exitLabel->setText(tr("Exited · %1").arg(session->error()));
        else if (session->exitCode() != 0)
            m_exitLabel->setText(tr("Exited with code %1").arg(session->exitCode()));
        else
            m_exitLabel->setText(tr("The shell has exited."));
    }
    placeOverlay();
    if (exited)
        m_exitOverlay->raise();
}

void TerminalPage::onRestart()
{
    // The overlay is not touched here; it goes when a stateChanged signal brings updateChrome() a
    // state other than Exited. Focus moves from the clicked button to the view so that typing
    // reaches the shell.
    if (m_service)
        m_service->restart(m_sessionId, nullptr);
    m_view->setFocus(Qt::OtherFocusReason);
}

void TerminalPage::placeOverlay()
{
    // rect() and not geometry(), as the overlay's coordinates are relative to the view.
    m_exitOverlay->setGeometry(m_view->rect());
}

void TerminalPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlay();
    m_exitOverlay->raise();
}

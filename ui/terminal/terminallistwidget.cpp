/*
 * Keeps a column of session rows in step with the terminal service and turns clicks on them into
 * requests. syncList is the full pass: it compares the service's sessions with m_rows, drops and
 * builds rows, applies the filter and the order, then recounts. refreshRow is the small pass for
 * one id, used on output and state changes. The id sets for pinned, open and unread sessions feed
 * both passes, so a set is changed first and the row redrawn after. Closing and renaming go out as
 * signals; the row follows once the service reports the change.
 */
#include "ui/terminal/terminallistwidget.h"

#include "ui/chrome/sessionlistrow.h"
#include "ui/chrome/sessionrowinteraction.h"
#include "ui/chrome/sessionrowpainter.h"

#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "ui/terminal/terminalpreviewpopup.h"
#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The last part of the path, as "app" for "/srv/app". QFileInfo gives an empty name for "/" and
// for a path ending in a slash, so the whole path stands in and the subtitle isn't left blank.
QString folderOf(const QString &cwd)
{
    const QString name = QFileInfo(cwd).fileName();
    return name.isEmpty() ? cwd : name;
}

} // namespace

// Builds the widgets without their texts, then connects the row interaction, the buttons and the
// service. A null service is accepted and leaves the list on its empty page.
TerminalListWidget::TerminalListWidget(TerminalSessionService *service, QWidget *parent)
    : QWidget(parent), m_service(service)
{
    setObjectName(QStringLiteral("terminalList"));
    setFocusPolicy(Qt::StrongFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("terminalListHeader"));
    auto *headerLayout = new QHBoxLayout(m_header);
    headerLayout->setContentsMargins(12, 8, 8, 4);
    headerLayout->setSpacing(6);
    m_title = new QLabel(m_header);
    m_title->setObjectName(QStringLiteral("sidePanelTitle"));
    headerLayout->addWidget(m_title, 1);
    m_newButton = new QToolButton(m_header);
    m_newButton->setObjectName(QStringLiteral("sidePanelIconButton"));
    m_newButton->setAutoRaise(true);
    m_newButton->setCursor(Qt::PointingHandCursor);
    m_newButton->setFixedSize(22, 22);
    m_newButton->setText(QStringLiteral("+"));
    headerLayout->addWidget(m_newButton, 0, Qt::AlignRight | Qt::AlignVCenter);

    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("terminalListFilter"));
    m_filter->setClearButtonEnabled(true);
    m_filter->hide();

    m_meta = new QWidget(this);
    m_meta->setObjectName(QStringLiteral("terminalListMeta"));
    auto *metaLayout = new QHBoxLayout(m_meta);
    metaLayout->setContentsMargins(12, 0, 8, 6);
    metaLayout->setSpacing(6);
    m_metaLabel = new QLabel(m_meta);
    m_metaLabel->setObjectName(QStringLiteral("terminalListMetaLabel"));
    metaLayout->addWidget(m_metaLabel, 1);
    m_clearExited = new QPushButton(m_meta);
    m_clearExited->setObjectName(QStringLiteral("ghostButton"));
    m_clearExited->setCursor(Qt::PointingHandCursor);
    m_clearExited->setFlat(true);
    m_clearExited->hide();
    metaLayout->addWidget(m_clearExited, 0, Qt::AlignRight);

    m_empty = new QWidget(this);
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(14, 8, 14, 14);
    emptyLayout->setSpacing(10);
    m_help = new QLabel(m_empty);
    m_help->setObjectName(QStringLiteral("mutedLabel"));
    m_help->setWordWrap(true);
    emptyLayout->addWidget(m_help);
    m_emptyNewButton = new QPushButton(m_empty);
    m_emptyNewButton->setObjectName(QStringLiteral("primaryButton"));
    m_emptyNewButton->setCursor(Qt::PointingHandCursor);
    emptyLayout->addWidget(m_emptyNewButton, 0, Qt::AlignLeft);
    emptyLayout->addStretch();

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("terminalListScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent: setWidget below hands it to the scroll area, which owns it from
    // then on.
    m_host = new QWidget;
    m_host->setObjectName(QStringLiteral("terminalListHost"));
    auto *hostLayout = new QVBoxLayout(m_host);
    hostLayout->setContentsMargins(8, 0, 8, 8);
    hostLayout->setSpacing(4);
    // Holds the rows at the top. reorderRows inserts from index 0 upwards, so the stretch stays
    // behind them.
    hostLayout->addStretch();
    m_scroll->setWidget(m_host);

    layout->addWidget(m_header);
    layout->addWidget(m_filter);
    layout->addWidget(m_meta);
    layout->addWidget(m_empty);
    layout->addWidget(m_scroll, 1);

    m_preview = new TerminalPreviewPopup(this);
    // The callback looks in m_tabOpen when it is called, so its answer follows later changes to
    // the set.
    m_interaction = new SessionRowInteraction(this, [this](const QString &id) { return m_tabOpen.contains(id); });
    connect(m_interaction, &SessionRowInteraction::previewDue, this, &TerminalListWidget::showPreviewNow);
    connect(m_interaction, &SessionRowInteraction::previewHidden, m_preview, &TerminalPreviewPopup::hidePreview);
    connect(m_interaction, &SessionRowInteraction::activated, this, &TerminalListWidget::sessionActivated);
    connect(m_interaction, &SessionRowInteraction::hideRequested, this, &TerminalListWidget::sessionHideRequested);
    // The trailing button and the delete request below share requestKill, so both meet its
    // question about a live process.
    connect(m_interaction, &SessionRowInteraction::trailingClicked, this, &TerminalListWidget::requestKill);
    connect(m_interaction, &SessionRowInteraction::menuRequested, this, &TerminalListWidget::showRowMenu);
    connect(m_interaction, &SessionRowInteraction::deleteRequested, this, &TerminalListWidget::requestKill);
    connect(m_interaction, &SessionRowInteraction::renameRequested, this, &TerminalListWidget::startRename);
    connect(m_interaction, &SessionRowInteraction::stepRequested, this, &TerminalListWidget::moveHighlight);

    connect(m_newButton, &QToolButton::clicked, this, &TerminalListWidget::newTerminalRequested);
    connect(m_emptyNewButton, &QPushButton::clicked, this, &TerminalListWidget::newTerminalRequested);
    connect(m_clearExited, &QPushButton::clicked, this, &TerminalListWidget::clearExited);
    // Trimmed, so a filter of blanks counts as none and shows every row.
    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_filterText = text.trimmed();
        syncList();
    });
    // Scrolling moves the rows away from where a preview was opened for one of them, so it is
    // hidden.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &TerminalListWidget::hidePreview);
    if (m_service) {
        connect(m_service, &TerminalSessionService::sessionCreated, this, &TerminalListWidget::syncList);
        connect(m_service, &TerminalSessionService::sessionClosed, this, &TerminalListWidget::onSessionClosed);
        // An exit moves a session from one count to another, so the meta line is redone along with
        // the row.
        connect(m_service, &TerminalSessionService::sessionChanged, this, [this](const QString &id) {
            refreshRow(id);
            updateMeta();
        });
        connect(m_service, &TerminalSessionService::sessionOutput, this, &TerminalListWidget::onSessionOutput);
        connect(m_service, &TerminalSessionService::activeSessionChanged, this,
                &TerminalListWidget::setActiveSession);
    }
    // Has to come last: it sets the texts and runs the first syncList, which uses the header,
    // filter, scroll area, host layout and row interaction made above.
    retranslateUi();
}

QList<TerminalSession *> TerminalListWidget::sessions() const
{
    return m_service ? m_service->sessions() : QList<TerminalSession *>();
}

TerminalSession *TerminalListWidget::sessionFor(const QString &id) const
{
    return m_service && !id.isEmpty() ? m_service->session(id) : nullptr;
}

// The filter takes the focus while it is on screen, so typing narrows the list at once; otherwise
// the widget itself takes it for the keyboard.
void TerminalListWidget::focusList()
{
    if (m_filter->isVisible())
        m_filter->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void TerminalListWidget::retranslateUi()
{
    m_title->setText(tr("Terminal"));
    // The list and its rows' area take the focus: a screen reader names them.
    setAccessibleName(tr("Terminals"));
    m_scroll->setAccessibleName(tr("Terminals"));
    m_newButton->setToolTip(tr("New Terminal"));
    m_filter->setPlaceholderText(tr("Filter terminals"));
    m_help->setText(tr("Run commands in an integrated terminal. Closing a tab hides it — the process keeps running. "
                       "Kill a session from this list."));
    m_emptyNewButton->setText(tr("New Terminal"));
    m_clearExited->setText(tr("Clear exited"));
    m_clearExited->setToolTip(tr("Remove terminals that have already exited"));
    // Chips, tooltips and counts are translated as they are written, so the rows need a pass too.
    syncList();
}

// Brings rows, visibility, order and counts in line with the service. It can be run at any time
// and repeated: rows that already exist are kept and updated, so their widgets survive.
void TerminalListWidget::syncList()
{
    const QList<TerminalSession *> all = sessions();
    QSet<QString> ids;
    for (const TerminalSession *session : all)
        ids.insert(session->id());
    // keys() returns a copy, so removeRow can take entries out of m_rows during the loop.
    for (const QString &id : m_rows.keys()) {
        if (!ids.contains(id))
            removeRow(id);
    }
    // Counts sessions before filtering: a filter that matches nothing leaves an empty list, not
    // the help page. One session shows the list without a filter, two or more show both.
    const qsizetype n = all.size();
    m_empty->setVisible(n == 0);
    m_scroll->setVisible(n > 0);
    m_filter->setVisible(n > 1);
    m_meta->setVisible(n > 0);
    // Takes the service's active id while none is known here, as on the first pass; later changes
    // arrive through setActiveSession.
    if (m_activeId.isEmpty() && m_service)
        m_activeId = m_service->activeId();
    for (TerminalSession *session : all) {
        const QString id = session->id();
        if (!m_rows.contains(id))
            m_rows.insert(id, buildRow(id));
        // A row that fails the filter is hidden but keeps its widget, and its texts are left as
        // they are until it matches again or refreshRow reaches it.
        const bool visible = matchesFilter(session);
        m_rows.value(id).row->setVisible(visible);
        if (visible) {
            updateRowContent(id, session);
            applyRowChrome(id);
        }
    }
    reorderRows();
    updateMeta();
}

// Case-insensitive substring match on title, folder path, preview line or id; one hit is enough.
// With the filter "API", a session in "/srv/api" matches whatever its title. The preview line
// counts, so a match can come and go with the output.
bool TerminalListWidget::matchesFilter(const TerminalSession *session) const
{
    if (!session)
        return false;
    if (m_filterText.isEmpty())
        return true;
    const QString needle = m_filterText.toLower();
    return session->title().toLower().contains(needle) || session->cwd().toLower().contains(needle)
           || session->previewLine().toLower().contains(needle) || session->id().toLower().contains(needle);
}

// Ids that pass the filter, pinned ones first, each group in the service's order. With sessions a,
// b, c and b pinned the result is b, a, c.
QStringList TerminalListWidget::orderedVisibleIds() const
{
    QStringList pinned;
    QStringList others;
    for (const TerminalSession *session : sessions()) {
        if (!matchesFilter(session))
            continue;
        (m_pinned.contains(session->id()) ? pinned : others).append(session->id());
    }
    return pinned + others;
}

// Moves each visible row to its place by taking it out and inserting it at index k. New rows enter
// the layout here, since buildRow only gives them a parent. Filtered-out rows that were laid out
// earlier end up behind the visible ones.
void TerminalListWidget::reorderRows()
{
    auto *hostLayout = static_cast<QVBoxLayout *>(m_host->layout());
    int k = 0;
    for (const QString &id : orderedVisibleIds()) {
        QWidget *row = m_rows.value(id).row;
        // An id without a row yields an empty RowBits; k isn't advanced, so no gap is left.
        if (!row)
            continue;
        hostLayout->removeWidget(row);
        hostLayout->insertWidget(k, row);
        ++k;
    }
}

// Picks one of six colours from a hash of the id. The seed is fixed at 0 instead of the random one
// QHash uses per process, so the colour doesn't hang on that. A hash of 14 gives 14 % 6 = 2:
// "#6ea8fe" on dark, "#2563eb" on light. Both tables need as many entries as the modulus.
QColor TerminalListWidget::accentForId(const QString &id)
{
    static const char *const kDark[] = {"#ff6a2b", "#5dba96", "#6ea8fe", "#f5c14a", "#c4b5fd", "#f0718d"};
    static const char *const kLight[] = {"#f54e00", "#1f8a65", "#2563eb", "#d97706", "#7c3aed", "#cf2d56"};
    const quint64 index = quint64(qHash(QStringView(id), 0)) % 6;
    return QColor::fromString(QLatin1String(BrandPalette::isDark() ? kDark[index] : kLight[index]));
}

QString TerminalListWidget::elideLine(const QString &text, int max)
{
    return SessionRowPainter::elideLine(text, max);
}

// Writes a session's texts, dot, chips, badge and accent into its row. The RowBits is a copy, but
// its pointers reach the real widgets.
void TerminalListWidget::updateRowContent(const QString &id, const TerminalSession *session)
{
    if (!session || !m_rows.contains(id))
        return;
    const RowBits bits = m_rows.value(id);
    bits.title->setText(session->title());
    const QString preview = elideLine(session->previewLine(), 42);
    const QString folder = folderOf(session->cwd());
    // For the folder "app" and the preview "done" this reads "app  ·  done"; without a preview the
    // folder stands alone.
    bits.subtitle->setText(preview.isEmpty() ? folder : folder + QStringLiteral("  ·  ") + preview);

    const QString state = TerminalSession::stateToString(session->state());
    // The state is shown through the object name, which style sheets select by. Any state other
    // than running or starting gets the "Off" dot.
    const QString dotName = state == QLatin1String("running")    ? QStringLiteral("terminalStatusDotLive")
                            : state == QLatin1String("starting") ? QStringLiteral("terminalStatusDotWait")
                                                                 : QStringLiteral("terminalStatusDotOff");
    bits.dot->setObjectName(dotName);
    // A changed object name doesn't restyle a widget that is already polished, so the dot is
    // polished again.
    SessionRowPainter::repolish(bits.dot);

    QStringList chips;
    if (m_pinned.contains(id))
        chips.append(tr("Pinned"));
    // "Hidden" takes the place of "Exited": an exited session without a tab reads "Hidden", a
    // pinned one with its tab open reads "Pinned · Exited".
    if (m_tabOpen.contains(id)) {
        if (session->state() == TerminalSession::State::Exited)
            chips.append(tr("Exited"));
    } else {
        chips.append(tr("Hidden"));
    }
    bits.chip->setText(chips.join(QStringLiteral(" · ")));
    bits.chip->setVisible(!chips.isEmpty());
    bits.unread->setText(tr("New"));
    bits.unread->setVisible(m_unread.contains(id));
    SessionRowPainter::paintAccent(bits.accent, accentForId(id));
    bits.kill->setToolTip(tr("Kill terminal"));
}

// Renames the row by whether it is viewed, has a tab and has unread output. It reads the members,
// so they must hold the new values before the call. Ids without a row are ignored, which lets
// callers pass an old or empty id.
void TerminalListWidget::applyRowChrome(const QString &id)
{
    if (!m_rows.contains(id))
        return;
    const bool viewing = !id.isEmpty() && id == m_viewingId;
    SessionRowPainter::setRowName(m_rows.value(id).row,
                                  SessionRowPainter::rowName(QStringLiteral("terminalSession"), viewing,
                                                             m_tabOpen.contains(id), m_unread.contains(id)));
}

// Counts over every session, filtered or not. A starting session counts as running, and hidden
// overlaps the other two: three sessions, one of them exited and without a tab, give 2 running, 1
// hidden, 1 exited.
void TerminalListWidget::updateMeta()
{
    int exited = 0;
    int running = 0;
    int hidden = 0;
    for (const TerminalSession *session : sessions()) {
        if (session->state() == TerminalSession::State::Exited)
            ++exited;
        else
            ++running;
        if (!m_tabOpen.contains(session->id()))
            ++hidden;
    }
    m_metaLabel->setText(SessionRowPainter::countsLine({{running, tr("%n running", nullptr, running)},
                                                        {hidden, tr("%n hidden", nullptr, hidden)},
                                                        {exited, tr("%n exited", nullptr, exited)}}));
    m_clearExited->setVisible(exited > 0);
}

void TerminalListWidget::refreshRow(const QString &id)
{
    const TerminalSession *session = sessionFor(id);
    if (!session || !m_rows.contains(id))
        return;
    updateRowContent(id, session);
    applyRowChrome(id);
}

// Forgets the row at once but deletes the widget later, since the call may come from an event the
// row itself is still handling. Hiding it keeps it off the screen until then.
void TerminalListWidget::removeRow(const QString &id)
{
    if (!m_rows.contains(id))
        return;
    const RowBits bits = m_rows.take(id);
    if (bits.row) {
        m_host->layout()->removeWidget(bits.row);
        bits.row->hide();
        bits.row->deleteLater();
    }
}

// Makes a row under m_host and gathers pointers to its parts. The caller stores the result in
// m_rows, fills it with updateRowContent and places it with reorderRows; until then the dot shows
// the "Off" look.
TerminalListWidget::RowBits TerminalListWidget::buildRow(const QString &id)
{
    RowBits bits;
    auto *dot = new QLabel;
    dot->setObjectName(QStringLiteral("terminalStatusDotOff"));
    dot->setFixedSize(8, 8);
    dot->setAttribute(Qt::WA_StyledBackground, true);
    auto *row = new SessionListRow(id, QStringLiteral("terminalSession"), dot, m_host);
    row->setObjectName(QStringLiteral("terminalSessionRow"));
    bits.row = row;
    bits.accent = row->accent();
    bits.dot = dot;
    bits.title = row->title();
    bits.subtitle = row->subtitle();
    bits.chip = row->chip();
    bits.unread = row->unread();
    bits.kill = row->trailing();
    bits.kill->setToolTip(tr("Kill terminal"));
    m_interaction->follow(row);
    return bits;
}

void TerminalListWidget::setActiveSession(const QString &id)
{
    if (id == m_activeId)
        return;
    const QString old = std::exchange(m_activeId, id);
    applyRowChrome(old);
    applyRowChrome(id);
}

// Records whether a session has a tab in the editor area. Opening one also marks its output as
// read. Row and counts are redone when the state really changed, as the "Hidden" chip and the
// hidden count depend on it.
void TerminalListWidget::setTabOpen(const QString &id, bool open)
{
    if (id.isEmpty())
        return;
    const bool was = m_tabOpen.contains(id);
    if (open) {
        m_tabOpen.insert(id);
        m_unread.remove(id);
    } else {
        m_tabOpen.remove(id);
    }
    if (open == was)
        return;
    applyRowChrome(id);
    refreshRow(id);
    updateMeta();
}

void TerminalListWidget::setViewingSession(const QString &id)
{
    if (id == m_viewingId)
        return;
    // The new id is stored before any redraw: applyRowChrome compares against m_viewingId, so the
    // old row loses its mark and the new one gains it.
    const QString old = std::exchange(m_viewingId, id);
    applyRowChrome(old);
    // A viewed session has a tab and its output is seen, so both sets follow. An empty id means no
    // session is in view.
    if (!id.isEmpty()) {
        m_unread.remove(id);
        m_tabOpen.insert(id);
        applyRowChrome(id);
        refreshRow(id);
        if (!old.isEmpty() && old != id)
            refreshRow(old);
    } else if (!old.isEmpty()) {
        refreshRow(old);
    }
}

void TerminalListWidget::togglePin(const QString &id)
{
    // remove() returns false when the id wasn't pinned, and then it is added. The full sync
    // follows because a pin changes the order as well as the chip.
    if (!m_pinned.remove(id))
        m_pinned.insert(id);
    syncList();
}

// Asks before killing a live process, with No as the default; an exited session goes without a
// question. Unknown ids are ignored.
void TerminalListWidget::requestKill(const QString &id)
{
    const TerminalSession *session = sessionFor(id);
    if (!session)
        return;
    if (session->state() != TerminalSession::State::Exited) {
        // Copied before the dialog runs its own event loop, in which the session may close; the
        // session isn't touched afterwards.
        const QString title = session->title();
        const auto answer = QMessageBox::question(
            this, tr("Kill terminal"),
            tr("“%1” is still running. Kill the process and discard this session?").arg(title),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    emit sessionCloseRequested(id);
}

void TerminalListWidget::clearExited()
{
    QStringList exited;
    for (const TerminalSession *session : sessions()) {
        if (session->state() == TerminalSession::State::Exited)
            exited.append(session->id());
    }
    // The ids are gathered first because a receiver may close the session during the emit, which
    // would pull it from under a loop over sessions.
    for (const QString &id : exited)
        emit sessionCloseRequested(id);
}

void TerminalListWidget::startRename(const QString &id)
{
    const TerminalSession *session = sessionFor(id);
    if (!session)
        return;
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("Rename terminal"), tr("Name"), QLineEdit::Normal,
                                               session->title(), &ok);
    // Cancelling leaves ok false and emits nothing. An accepted empty name is passed on for the
    // receiver to judge.
    if (ok)
        emit sessionRenameRequested(id, text);
}

void TerminalListWidget::copyOutput(const QString &id)
{
    if (!m_service || id.isEmpty())
        return;
    // An empty snapshot leaves the clipboard's present content alone.
    const QString text = m_service->snapshot(id, nullptr);
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

// Drops what was remembered under the id, so the sets don't grow with dead sessions, then syncs.
// Going from two sessions to one also hides the filter; from one to none brings up the help page.
void TerminalListWidget::onSessionClosed(const QString &id)
{
    m_tabOpen.remove(id);
    m_unread.remove(id);
    m_pinned.remove(id);
    // Covers a preview still waiting to open as well as one on screen.
    if (id == m_interaction->pendingPreviewId() || (m_preview && m_preview->sessionId() == id))
        hidePreview();
    if (id == m_interaction->highlightId())
        m_interaction->setHighlightId(QString());
    removeRow(id);
    syncList();
}

// Output of the session in view is seen as it arrives, so its row is refreshed without a badge.
// Any other session is marked unread until its tab is opened or viewed.
void TerminalListWidget::onSessionOutput(const QString &id)
{
    if (id == m_viewingId) {
        if (m_rows.contains(id))
            refreshRow(id);
        return;
    }
    m_unread.insert(id);
    applyRowChrome(id);
    refreshRow(id);
}

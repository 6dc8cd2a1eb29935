/*
 * Shows the conversations of an AgentSessionService as a grouped, filterable list and keeps it in
 * step with the service. The service's signals lead either to a merged full sync or, for streamed
 * output, to the renewal of one row. A sync filters and sorts the records, splits them into date
 * groups, turns them into model entries and hands these to the model, which works out what
 * changed. Row texts and parsed times are cached because syncs are frequent. One timer turns the
 * spinners of all running rows, and only while the list is visible.
 */
#include "ui/chat/agentlistwidget.h"
#include "core/text/proseline.h"

#include "ui/chrome/sessionlistrow.h"
#include "ui/chrome/sessionlistview.h"
#include "ui/chrome/sessionrowinteraction.h"
#include "ui/chrome/sessionrowpainter.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "ui/chat/agentdategroup.h"
#include "ui/chat/agentpreviewpopup.h"
#include "ui/chrome/touchscroll.h"
#include "ui/theme/brandpalette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace {

// Service signals that arrive within this time lead to one sync.
constexpr int kSyncDelayMs = 80;
// One frame at 60 Hz, and the pause in typing a long list waits for.
constexpr qint64 kFrameNs = 1000000000 / 60;
constexpr int kFilterPauseMs = 150;
// Below this many rows filtering is never the slow part: a slow turn there
// was the machine, and each keystroke still filters at once.
constexpr qsizetype kPauseRows = 1000;
constexpr int kSubtitleChars = 42;
constexpr int kPreviewGap = 12;
// The groups shown under a header, by their AgentDateGroup numbers from Pinned to Older. Archived,
// number 6, is left out because its rows follow the toggle instead.
constexpr std::array<int, 6> kDateOrder = {0, 1, 2, 3, 4, 5};
constexpr int kGroupCount = 7;
// The id of the archived toggle's place among the rows.
const char kToggleId[] = "\x1f" "archived-toggle";

// Titles are model and user text: a line break or tab in one would split a
// one-line row, so control characters show as blanks.
QString oneLineTitle(const QString &title)
{
    const auto control = [](QChar c) { return c.category() == QChar::Other_Control; };
    // A title without control characters is returned as it is and shares its data; only the others
    // are copied and changed.
    if (std::none_of(title.cbegin(), title.cend(), control))
        return title;
    QString text = title;
    std::replace_if(text.begin(), text.end(), control, QLatin1Char(' '));
    return text;
}

// A QLabel guesses the format of its text by default, and a text that looks like markup would be
// rendered as such. Plain text shows it literally.
QLabel *plainLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// The spinning arc of a running agent, drawn at the angle the list sets:
// the list turns every running row's arc from one timer.
class AgentStatusSpinner final : public QWidget {
public:
    explicit AgentStatusSpinner(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("agentStatusSpinner"));
        setFixedSize(14, 14);
    }

    // Only stores the angle. The repaint comes from tickSpinners, which updates the row's area in
    // the viewport.
    void setAngle(int angle) { m_angle = angle; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const BrandPalette palette = BrandPalette::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The pen is 1.8 wide and so reaches 0.9 beyond the outline; the inset of 1.5 keeps the
        // ring within the widget.
        const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette.withAlpha(palette.textMuted, 70), 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawEllipse(box);
        p.setPen(QPen(palette.accent, 1.8, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree and anticlockwise. The minus sign makes a
        // growing angle turn the arc clockwise; its length stays at 220 degrees.
        p.drawArc(box, -m_angle * 16, 220 * 16);
    }

private:
    int m_angle = 0;
};

namespace {

// The status widget of a row: the spinner of a running agent, or the check.
QWidget *makeStatus()
{
    // Made without a parent. The fill callback in the constructor casts the parent of this widget
    // to SessionListRow, so it must be placed directly in such a row before it is filled. All the
    // signs start hidden, and the callback shows the one that fits the row's state.
    auto *status = new QWidget;
    status->setFixedSize(14, 14);
    auto *statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(0);
    auto *spinner = new AgentStatusSpinner(status);
    spinner->hide();
    statusLayout->addWidget(spinner);
    // A run waiting on the user stands still: nothing turns while it waits.
    QLabel *waiting = plainLabel(QStringLiteral("agentStatusWaiting"), status);
    waiting->setText(QString(QChar(0x2026)));
    waiting->setAlignment(Qt::AlignCenter);
    waiting->setFixedSize(14, 14);
    waiting->hide();
    statusLayout->addWidget(waiting);
    QLabel *check = plainLabel(QStringLiteral("agentStatusCheck"), status);
    check->setText(QString(QChar(0x2713)));
    check->setAlignment(Qt::AlignCenter);
    check->setFixedSize(14, 14);
    check->setAttribute(Qt::WA_StyledBackground);
    check->hide();
    statusLayout->addWidget(check);
    return status;
}

} // namespace

// Builds the parts from top to bottom, then the timers, then the connections to the service, and
// fills in texts and rows last. That order matters: setSessionsLoading and retranslateUi both end
// in syncList, which uses the view, the model, the toggle and the spin timer without checking
// them.
AgentListWidget::AgentListWidget(AgentSessionService *sessions, QWidget *parent)
    : QWidget(parent)
    , m_sessions(sessions)
{
    setObjectName(QStringLiteral("agentList"));
    setFocusPolicy(Qt::StrongFocus);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("agentListHeader"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 8, 8, 4);
    headerLayout->setSpacing(6);
    m_title = plainLabel(QStringLiteral("sidePanelTitle"), header);
    headerLayout->addWidget(m_title, 1);
    m_newButton = new QToolButton(header);
    m_newButton->setObjectName(QStringLiteral("sidePanelIconButton"));
    m_newButton->setText(QStringLiteral("+"));
    m_newButton->setAutoRaise(true);
    m_newButton->setCursor(Qt::PointingHandCursor);
    m_newButton->setFixedSize(22, 22);
    headerLayout->addWidget(m_newButton, 0, Qt::AlignRight | Qt::AlignVCenter);
    root->addWidget(header);

    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("agentListFilter"));
    m_filter->setClearButtonEnabled(true);
    m_filter->hide();
    root->addWidget(m_filter);

    m_meta = new QWidget(this);
    m_meta->setObjectName(QStringLiteral("agentListMeta"));
    auto *metaLayout = new QHBoxLayout(m_meta);
    metaLayout->setContentsMargins(12, 0, 8, 6);
    metaLayout->setSpacing(6);
    m_metaLabel = plainLabel(QStringLiteral("agentListMetaLabel"), m_meta);
    metaLayout->addWidget(m_metaLabel, 1);
    root->addWidget(m_meta);

    m_empty = new QWidget(this);
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(14, 8, 14, 14);
    emptyLayout->setSpacing(10);
    m_emptyMessage = plainLabel(QStringLiteral("mutedLabel"), m_empty);
    m_emptyMessage->setWordWrap(true);
    emptyLayout->addWidget(m_emptyMessage);
    m_emptyButton = new QPushButton(m_empty);
    m_emptyButton->setObjectName(QStringLiteral("primaryButton"));
    m_emptyButton->setCursor(Qt::PointingHandCursor);
    emptyLayout->addWidget(m_emptyButton, 0, Qt::AlignLeft);
    emptyLayout->addStretch(1);
    root->addWidget(m_empty);

    m_view = new SessionListView(this);
    m_view->setObjectName(QStringLiteral("agentListScroll"));
    m_view->viewport()->setObjectName(QStringLiteral("agentListHost"));
    m_model = new AgentListModel(this);
    m_view->setRowDelegate(new SessionRowDelegate(
        QStringLiteral("agentSession"), QStringLiteral("agentDateGroupHeader"), makeStatus,
        [this](QWidget *status, const QModelIndex &index) {
            // The spinner class has no Q_OBJECT, so findChild cannot tell it from other widgets by
            // type; it is found by its object name and then cast. The name must match the one set
            // in its constructor.
            auto *spinner = static_cast<AgentStatusSpinner *>(status->findChild<QWidget *>(
                QStringLiteral("agentStatusSpinner"), Qt::FindDirectChildrenOnly));
            const int state = index.data(SessionRows::StatusRole).toInt();
            spinner->setVisible(state == AgentListModel::Running);
            status->findChild<QWidget *>(QStringLiteral("agentStatusWaiting"), Qt::FindDirectChildrenOnly)
                ->setVisible(state == AgentListModel::Waiting);
            // Each filled row gets the shared angle, so all spinners stand at the same point of
            // their turn.
            spinner->setAngle(m_spinAngle);
            // Only the viewing row shows its marker, so only its colour is
            // read: the palette is built afresh on each call.
            if (index.data(SessionRows::MarkerRole).toBool())
                SessionRowPainter::paintAccent(static_cast<SessionListRow *>(status->parentWidget())->accent(),
                                               BrandPalette::current().textBody);
        },
        m_view));
    m_view->setModel(m_model);
    m_archivedToggle = new QToolButton(m_view->viewport());
    m_archivedToggle->setObjectName(QStringLiteral("agentArchivedToggle"));
    m_archivedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_archivedToggle->setAutoRaise(true);
    m_archivedToggle->setCursor(Qt::PointingHandCursor);
    m_archivedToggle->setCheckable(true);
    m_archivedToggle->hide();
    // The toggle is a real widget laid over the row that has this id. syncList adds that row
    // whenever it shows the toggle, and the two must go together: without the row the button has
    // no place in the list.
    m_view->setSpacerWidget(QString::fromLatin1(kToggleId), m_archivedToggle);
    TouchScroll::install(m_view);
    root->addWidget(m_view, 1);

    m_preview = new AgentPreviewPopup(sessions, this);
    // The callback looks into m_tabOpen each time it is asked, so later changes to the set need
    // not be passed on.
    m_interaction = new SessionRowInteraction(
        this, [this](const QString &id) { return m_tabOpen.contains(id); }, QStringLiteral("agentListPreviewTimer"));
    m_interaction->follow(m_view);
    connect(m_interaction, &SessionRowInteraction::previewDue, this, &AgentListWidget::showPreviewNow);
    connect(m_interaction, &SessionRowInteraction::previewHidden, m_preview, &AgentPreviewPopup::hidePreview);
    connect(m_interaction, &SessionRowInteraction::activated, this, &AgentListWidget::sessionActivated);
    connect(m_interaction, &SessionRowInteraction::hideRequested, this, &AgentListWidget::sessionHideRequested);
    connect(m_interaction, &SessionRowInteraction::trailingClicked, this, &AgentListWidget::onTrailingAction);
    connect(m_interaction, &SessionRowInteraction::menuRequested, this, &AgentListWidget::showRowMenu);
    connect(m_interaction, &SessionRowInteraction::deleteRequested, this, &AgentListWidget::onDeleteKey);
    connect(m_interaction, &SessionRowInteraction::renameRequested, this, &AgentListWidget::startRename);
    connect(m_interaction, &SessionRowInteraction::stepRequested, this, &AgentListWidget::moveHighlight);

    m_syncTimer = new QTimer(this);
    m_syncTimer->setObjectName(QStringLiteral("agentListSyncTimer"));
    m_syncTimer->setSingleShot(true);
    m_syncTimer->setInterval(kSyncDelayMs);
    connect(m_syncTimer, &QTimer::timeout, this, &AgentListWidget::syncList);
    m_filterTimer = new QTimer(this);
    m_filterTimer->setObjectName(QStringLiteral("agentListFilterTimer"));
    m_filterTimer->setSingleShot(true);
    m_filterTimer->setInterval(kFilterPauseMs);
    connect(m_filterTimer, &QTimer::timeout, this, &AgentListWidget::applyFilter);
    m_spinTimer = new QTimer(this);
    m_spinTimer->setObjectName(QStringLiteral("agentListSpinTimer"));
    m_spinTimer->setInterval(30);
    connect(m_spinTimer, &QTimer::timeout, this, &AgentListWidget::tickSpinners);

    connect(m_newButton, &QToolButton::clicked, this, &AgentListWidget::newAgentRequested);
    connect(m_emptyButton, &QPushButton::clicked, this, &AgentListWidget::newAgentRequested);
    connect(m_filter, &QLineEdit::textChanged, this, &AgentListWidget::onFilterChanged);
    // Connected to clicked and not to toggled: syncList and onFilterChanged call setChecked
    // themselves, which does not emit clicked and so cannot start another sync from here.
    connect(m_archivedToggle, &QToolButton::clicked, this, [this](bool checked) {
        m_showArchived = checked;
        syncList();
    });
    // The preview is placed beside a row's position at the time it opens, and scrolling moves the
    // row away from it.
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &AgentListWidget::hidePreview);

    // Streamed output goes straight to its one row. Changes that can move, add or regroup rows go
    // through the delayed full sync.
    if (AgentSessionService *s = m_sessions.data()) {
        connect(s, &AgentSessionService::sessionCreated, this, &AgentListWidget::scheduleSyncList);
        connect(s, &AgentSessionService::sessionChanged, this, &AgentListWidget::scheduleSyncList);
        connect(s, &AgentSessionService::runningCountChanged, this, &AgentListWidget::scheduleSyncList);
        connect(s, &AgentSessionService::sessionOutput, this, &AgentListWidget::refreshRow);
        connect(s, &AgentSessionService::activeSessionChanged, this, &AgentListWidget::setActiveSession);
        connect(s, &AgentSessionService::sessionRemoved, this, &AgentListWidget::onSessionRemoved);
        connect(s, &AgentSessionService::sessionsReloaded, this, &AgentListWidget::onSessionsReloaded);
        connect(s, &AgentSessionService::sessionsLoadStarted, this, [this] { setSessionsLoading(true); });
        connect(s, &AgentSessionService::sessionsLoadFinished, this, &AgentListWidget::onSessionsLoadFinished);
        // A load that began before these connections were made has already sent its start signal,
        // so its state is asked for here.
        if (s->isLoading())
            setSessionsLoading(true);
    }

    retranslateUi();
    syncList();
}

// The timers are child objects and are destroyed only after this class's own members. Stopped
// here, none is left running in between.
AgentListWidget::~AgentListWidget()
{
    m_syncTimer->stop();
    m_spinTimer->stop();
    m_filterTimer->stop();
}

void AgentListWidget::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

// A clock given to setClock replaces the system time; an empty one means the system time again.
// Changing the clock does not regroup rows by itself, the next sync does.
QDateTime AgentListWidget::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// Looks up the words that rows use once and keeps them in m_texts, so that building a row needs no
// translation lookup. The message of the empty list depends on m_loading, which is why
// setSessionsLoading comes through here as well. The closing sync rebuilds the rows with the new
// words.
void AgentListWidget::retranslateUi()
{
    m_texts.newAgent = tr("New agent");
    m_texts.noMessages = tr("No messages yet");
    m_texts.pinned = tr("Pinned");
    m_texts.archived = tr("Archived");
    m_texts.stop = tr("Stop agent");
    m_texts.waitingForYou = tr("Waiting for you");
    m_texts.restore = tr("Restore");
    m_texts.archive = tr("Archive");
    // The kept row texts hold the old language's placeholders.
    m_rowTexts.clear();
    m_title->setText(tr("Agents"));
    // The list takes the focus: a screen reader reads it by its title.
    setAccessibleName(tr("Agents"));
    m_newButton->setToolTip(tr("New Agent"));
    m_filter->setPlaceholderText(tr("Filter agents"));
    if (m_loading) {
        m_emptyMessage->setText(tr("Loading conversations\u2026"));
        m_emptyButton->hide();
    } else {
        m_emptyMessage->setText(tr("Start an agent in a tab. Closing the tab hides it \u2014 a running agent keeps "
                                   "working. Archive conversations from this list, then restore them anytime."));
        m_emptyButton->setText(tr("New Agent"));
        m_emptyButton->show();
    }
    syncList();
}

// An unchanged state returns early, since the call below drops all cached row texts and rebuilds
// the list.
void AgentListWidget::setSessionsLoading(bool loading)
{
    if (loading == m_loading)
        return;
    m_loading = loading;
    retranslateUi();
}

// Rebuilds the whole list from the service's records: count, filter and group them, make the
// entries in screen order, hand them to the model, then set the toggle and the spin timer to
// match. Without a service the list is treated as empty. It can be called at any time, because the
// model announces nothing when the entries come out the same.
void AgentListWidget::syncList()
{
    const QList<ConversationRecord> records = m_sessions ? m_sessions->sessions() : QList<ConversationRecord>();
    // Subagent runs are left out of both counts, as matchesFilter leaves them out of the rows. The
    // counts ignore the filter, so a search without hits leaves the filter field on screen and not
    // the message of an empty list.
    int count = 0;
    int archivedCount = 0;
    for (const ConversationRecord &r : records) {
        if (r.isSubagent)
            continue;
        ++count;
        if (r.archived)
            ++archivedCount;
    }
    // Texts of conversations that are gone are dropped with them.
    if (m_rowTexts.size() > records.size() + 64) {
        // The slack of 64 saves building this set on each sync: with 100 records the clearing
        // starts once 165 texts are kept.
        QSet<QString> ids;
        for (const ConversationRecord &r : records)
            ids.insert(r.id);
        m_rowTexts.removeIf([&ids](const auto &it) { return !ids.contains(it.key()); });
    }

    m_empty->setVisible(count == 0);
    m_view->setVisible(count != 0);
    m_meta->setVisible(count != 0);
    // With a single conversation there is nothing to search through.
    m_filter->setVisible(count > 1);

    if (m_activeId.isEmpty() && m_sessions)
        m_activeId = m_sessions->activeId();

    // Archived conversations show when the toggle is on, and also while they still run, so that a
    // running agent can be seen and stopped even with the archive closed.
    const auto wantedVisible = [this](const ConversationRecord &r) {
        return !r.archived || m_showArchived || (m_sessions && m_sessions->isRunning(r.id));
    };
    const Groups groups = groupedIndexes(records, wantedVisible);
    QList<AgentListModel::Entry> entries;
    // Room for a row for each record, a header for each group and the toggle's place.
    entries.reserve(records.size() + kGroupCount + 1);
    bool running = false;
    const auto addRows = [&](const QList<qsizetype> &rows) {
        for (qsizetype i : rows) {
            entries.append(entryOf(records.at(i)));
            running = running || entries.constLast().status == AgentListModel::Running;
        }
    };
    // A group without rows gets no header. Headers carry no id, which keeps them out of the
    // model's index.
    for (int group : kDateOrder) {
        if (groups[group].isEmpty())
            continue;
        AgentListModel::Entry header;
        header.kind = SessionRows::Header;
        header.text = groupHeaderText(group);
        entries.append(header);
        addRows(groups[group]);
    }
    m_archivedToggle->setVisible(archivedCount > 0);
    m_archivedToggle->setChecked(m_showArchived);
    m_archivedToggle->setText(tr("Archived (%n)", nullptr, archivedCount));
    // The toggle's row stands below the date groups and above the archived rows, whether or not
    // these are shown.
    if (archivedCount > 0) {
        AgentListModel::Entry toggle;
        toggle.kind = SessionRows::Spacer;
        toggle.id = QString::fromLatin1(kToggleId);
        entries.append(toggle);
    }
    addRows(groups[AgentDateGroup::Archived]);
    // The entries must be in the model before the toggle is placed, as its position is that of its
    // row.
    m_model->setEntries(std::move(entries));
    m_view->placeSpacerWidget();

    // When agents run but the list is hidden the timer is left as it is: tickSpinners stops it at
    // its next tick, and showEvent starts it again.
    if (running && isVisible())
        m_spinTimer->start();
    else if (!running)
        m_spinTimer->stop();
    updateMeta();
}

// The records are read when the timer fires, not when the signal comes, so one run covers the
// whole burst. Restarting the timer on each signal would let a steady stream put the sync off
// without end. Before the timer exists the sync runs at once.
void AgentListWidget::scheduleSyncList()
{
    if (!m_syncTimer) {
        syncList();
        return;
    }
    // A burst merges into the pending run: the timer is never restarted.
    if (!m_syncTimer->isActive())
        m_syncTimer->start();
}

// Returns positions in the given list, newest first, without copying records; they hold only for
// that same list. The times are worked out once for each record and not in each comparison. The
// sort is stable, so records with equal times keep the service's order and do not swap places
// between syncs. A time that does not parse counts as now and comes near the top.
QList<qsizetype> AgentListWidget::orderedIndexes(const QList<ConversationRecord> &records) const
{
    // One reading of the clock serves every time that does not parse.
    const qint64 nowMs = now().toMSecsSinceEpoch();
    QList<std::pair<qint64, qsizetype>> keys;
    keys.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (matchesFilter(&records.at(i)))
            keys.append({updatedMsOf(records.at(i), nowMs), i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<qsizetype> order;
    order.reserve(keys.size());
    for (const auto &key : keys)
        order.append(key.second);
    return order;
}

// Parsed times are kept by their text. A text that does not parse is stored as the lowest possible
// number and not as the present moment: a kept "now" would grow old, while the marker is exchanged
// for the caller's nowMs on each call.
qint64 AgentListWidget::updatedMsOf(const ConversationRecord &record, qint64 nowMs) const
{
    constexpr qint64 kUnparsable = std::numeric_limits<qint64>::min();
    auto it = m_parsedTimes.constFind(record.updatedAt);
    if (it == m_parsedTimes.cend()) {
        // Each streamed message stamps a new time: forget the old ones now and then.
        if (m_parsedTimes.size() > 4096)
            m_parsedTimes.clear();
        // The iterator is taken anew from the insertion, since the clearing above makes the
        // earlier one invalid.
        it = m_parsedTimes.insert(record.updatedAt, updatedAtMs(record.updatedAt, kUnparsable));
    }
    return it.value() == kUnparsable ? nowMs : it.value();
}

// Goes by filter and time alone. Groups, pins and the archived toggle play no part, so the order
// can differ from the one on screen and archived conversations are included.
QStringList AgentListWidget::orderedVisibleIds() const
{
    const QList<ConversationRecord> records = m_sessions ? m_sessions->sessions() : QList<ConversationRecord>();
    QStringList ids;
    for (qsizetype i : orderedIndexes(records))
        ids.append(records.at(i).id);
    return ids;
}

// Also the place where subagent runs are kept out of the list: they are turned away even when the
// filter is empty. An empty filter returns before the row texts are needed.
bool AgentListWidget::matchesFilter(const ConversationRecord *record) const
{
    if (!record || record->isSubagent)
        return false;
    if (m_needle.isEmpty())
        return true;
    // Both sides are in lower case. The fields in the haystack are joined by a control character,
    // so a search cannot match across the end of the title and the start of the preview.
    return textsOf(*record).haystack.contains(m_needle);
}

void AgentListWidget::onFilterChanged(const QString &text)
{
    // A filter of blanks only counts as empty and does not open the archive.
    m_filterText = text.trimmed();
    m_needle = m_filterText.toLower();
    if (!m_filterText.isEmpty()) {
        // Searching covers the archived conversations too; the toggle stays
        // checked when the filter is cleared.
        m_showArchived = true;
        m_archivedToggle->setChecked(true);
    }
    // A list that filters within a frame follows each keystroke; a longer
    // one follows the typing once it pauses.
    if (m_filterCostNs > kFrameNs && m_sessions && m_sessions->sessions().size() > kPauseRows) {
        // Starting a running timer again resets it, so the filter runs 150 ms after the last
        // keystroke. This path needs both a last run longer than a frame, about 16.7 ms, and more
        // than 1000 conversations.
        m_filterTimer->start();
        return;
    }
    applyFilter();
}

// Stops a pending run first, because this one already covers it. The time the sync takes is kept
// for onFilterChanged, which decides by it whether the next keystroke filters at once or waits.
void AgentListWidget::applyFilter()
{
    m_filterTimer->stop();
    QElapsedTimer cost;
    cost.start();
    syncList();
    m_filterCostNs = cost.nsecsElapsed();
}

// Splits the sorted records by group. As they come newest first, each group is in that order too
// and needs no sort of its own. The day boundaries are taken once before the loop, so that
// midnight passing meanwhile cannot split the list by two different days.
AgentListWidget::Groups AgentListWidget::groupedIndexes(const QList<ConversationRecord> &records,
                                                         const std::function<bool(const ConversationRecord &)> &take) const
{
    const AgentDateGroup::Day day = AgentDateGroup::Day::of(now());
    Groups groups;
    for (qsizetype i : orderedIndexes(records)) {
        const ConversationRecord &r = records.at(i);
        if (take(r))
            groups[AgentDateGroup::groupAt(r.archived, r.pinned, updatedMsOf(r, day.nowMs), day)].append(i);
    }
    return groups;
}

QString AgentListWidget::groupHeaderText(int groupId)
{
    switch (groupId) {
    case AgentDateGroup::Pinned:
        return tr("Pinned");
    case AgentDateGroup::Today:
        return tr("Today");
    case AgentDateGroup::Yesterday:
        return tr("Yesterday");
    case AgentDateGroup::Last7Days:
        return tr("Last 7 Days");
    case AgentDateGroup::Last30Days:
        return tr("Last 30 Days");
    case AgentDateGroup::Older:
        return tr("Older");
    case AgentDateGroup::Archived:
        return tr("Archived");
    default:
        return QString();
    }
}

// Counts over all conversations, whatever the filter shows. Hidden means not archived and without
// an open tab, so an agent that runs with its tab closed counts as both running and hidden.
void AgentListWidget::updateMeta()
{
    int running = 0;
    int archived = 0;
    int hidden = 0;
    if (m_sessions) {
        for (const ConversationRecord &r : m_sessions->sessions()) {
            if (r.isSubagent)
                continue;
            if (m_sessions->isRunning(r.id))
                ++running;
            if (r.archived)
                ++archived;
            else if (!m_tabOpen.contains(r.id))
                ++hidden;
        }
    }
    m_metaLabel->setText(SessionRowPainter::countsLine({{running, tr("%n running", nullptr, running)},
                                                        {hidden, tr("%n hidden", nullptr, hidden)},
                                                        {archived, tr("%n archived", nullptr, archived)}}));
}

// Holds what a row's cached texts are built from, and the states that entryOf reads back. Anything
// new that a row text depends on must be added here as well, otherwise textsOf goes on returning
// the old text.
AgentListWidget::RowKey AgentListWidget::rowKey(const ConversationRecord &record) const
{
    RowKey key;
    key.title = record.title;
    key.updatedAt = record.updatedAt;
    key.messages = record.messages.size();
    key.pinned = record.pinned;
    key.archived = record.archived;
    key.running = m_sessions && m_sessions->isRunning(record.id);
    key.unread = m_sessions && m_sessions->isUnread(record.id);
    // Waiting implies running, and running implies a service, so the pointer needs no check of its
    // own here.
    key.waiting = key.running && m_sessions->isWaitingForUser(record.id);
    if (key.running)
        key.step = AgentModeStore::instance()->currentStep(record.id);
    return key;
}

// Returns the kept texts while their key is unchanged and builds them again otherwise. The
// reference points into the cache: use it before the next call that may add or remove texts, as
// entryOf does.
const AgentListWidget::RowTextCache &AgentListWidget::textsOf(const ConversationRecord &record) const
{
    const RowKey key = rowKey(record);
    auto it = m_rowTexts.find(record.id);
    if (it != m_rowTexts.end() && it->key == key)
        return *it;
    RowTextCache texts;
    texts.key = key;
    const QString preview = record.previewLine();
    // The filter matches the title, the preview line and the id.
    texts.haystack = record.title.toLower() + QChar(0x1f) + preview.toLower() + QChar(0x1f) + record.id.toLower();
    texts.title = record.title.isEmpty() ? m_texts.newAgent : oneLineTitle(record.title);
    // The second line is the first of these that has text: the note that the agent waits for the
    // user, the current step of a running agent, the preview line of the conversation, and last
    // the placeholder for no messages.
    QString source = key.waiting ? m_texts.waitingForYou : proseLine(key.step);
    if (source.isEmpty())
        source = preview;
    const QString subtitle = elideLine(source, kSubtitleChars);
    texts.subtitle = subtitle.isEmpty() ? m_texts.noMessages : subtitle;
    return *m_rowTexts.insert(record.id, texts);
}

// The name depends on whether the session is being viewed, has an open tab or is unread. A change
// to one of these has to be followed by refreshRow, as setTabOpen and setViewingSession do.
QString AgentListWidget::rowNameOf(const QString &id) const
{
    return SessionRowPainter::rowName(QStringLiteral("agentSession"), id == m_viewingId, m_tabOpen.contains(id),
                                      m_sessions && m_sessions->isUnread(id));
}

AgentListModel::Entry AgentListWidget::entryOf(const ConversationRecord &record) const
{
    const RowTextCache &texts = textsOf(record);
    AgentListModel::Entry e;
    e.id = record.id;
    e.text = texts.title;
    e.subtitle = texts.subtitle;
    // Waiting is asked first because a waiting agent also counts as running.
    e.status = texts.key.waiting   ? AgentListModel::Waiting
               : texts.key.running ? AgentListModel::Running
                                   : AgentListModel::Idle;
    if (record.pinned && record.archived)
        e.chip = m_texts.pinned + QStringLiteral(" \u00b7 ") + m_texts.archived;
    else if (record.pinned)
        e.chip = m_texts.pinned;
    else if (record.archived)
        e.chip = m_texts.archived;
    e.unread = texts.key.unread;
    e.marker = record.id == m_viewingId;
    // Running comes before archived: an archived conversation whose agent still works offers to
    // stop it, and offers to restore only once it has ended.
    if (texts.key.running) {
        e.trailing = QString(QChar(0x25a0));
        e.trailingTip = m_texts.stop;
    } else if (record.archived) {
        e.trailing = QString(QChar(0x21a9));
        e.trailingTip = m_texts.restore;
    } else {
        e.trailing = QString(QChar(0x2715));
        e.trailingTip = m_texts.archive;
    }
    e.rowName = rowNameOf(record.id);
    return e;
}

// Renews one row in place. Conversations that are filtered out or in the closed archive have no
// row and are left alone. The row keeps its position and the spin timer is not touched; both are
// matters for syncList.
void AgentListWidget::refreshRow(const QString &id)
{
    if (!m_sessions || id.isEmpty() || m_model->rowOf(id) < 0)
        return;
    if (const ConversationRecord *record = m_sessions->session(id))
        m_model->setEntry(id, entryOf(*record));
}

// Advances the shared angle and repaints the running rows in sight. Steps of 14 degrees each 30 ms
// make a full turn in about 0.8 seconds.
void AgentListWidget::tickSpinners()
{
    if (!isVisible()) {
        m_spinTimer->stop();
        return;
    }
    m_spinAngle = (m_spinAngle + 14) % 360;
    const QRect shown = m_view->viewport()->rect();
    // The rows at the top and bottom edges bound the search. Where no row lies under a corner, as
    // below the end of a short list, the first or last row of the model is taken instead.
    const QModelIndex top = m_view->indexAt(shown.topLeft());
    const QModelIndex bottom = m_view->indexAt(shown.bottomLeft());
    const int first = top.isValid() ? top.row() : 0;
    const int last = bottom.isValid() ? bottom.row() : m_model->rowCount() - 1;
    const QList<AgentListModel::Entry> &entries = m_model->entries();
    for (int row = first; row <= last && row < entries.size(); ++row) {
        if (entries.at(row).status == AgentListModel::Running)
            m_view->viewport()->update(m_view->visualRect(m_model->index(row)));
    }
}

QString AgentListWidget::elideLine(const QString &text, int max)
{
    return SessionRowPainter::elideLine(text, max);
}

// Both the row's name and the count of hidden conversations depend on the open tabs, so both are
// renewed, but only when the state really changes.
void AgentListWidget::setTabOpen(const QString &id, bool open)
{
    if (id.isEmpty())
        return;
    const bool was = m_tabOpen.contains(id);
    if (was == open)
        return;
    if (open)
        m_tabOpen.insert(id);
    else
        m_tabOpen.remove(id);
    refreshRow(id);
    updateMeta();
}

// A session being viewed has an open tab by definition. The id is stored before the rows are
// renewed, because entryOf compares with it: the new row gains the marker and the old one loses
// it. An empty id means that none is viewed, and refreshRow ignores it.
void AgentListWidget::setViewingSession(const QString &id)
{
    if (id == m_viewingId)
        return;
    const QString old = m_viewingId;
    m_viewingId = id;
    if (!id.isEmpty())
        m_tabOpen.insert(id);
    refreshRow(id);
    refreshRow(old);
}

void AgentListWidget::setActiveSession(const QString &id)
{
    m_activeId = id;
}

// Takes the row out at once and leaves the rest to the delayed sync, so a group that lost its last
// row keeps its header until then. A preview or highlight that belongs to the session is dropped
// first, before its row is gone.
void AgentListWidget::onSessionRemoved(const QString &id)
{
    m_tabOpen.remove(id);
    if (id == m_interaction->pendingPreviewId())
        hidePreview();
    if (id == m_interaction->highlightId())
        m_interaction->setHighlightId(QString());
    m_model->removeId(id);
    m_rowTexts.remove(id);
    scheduleSyncList();
}

// Ids from before the reload may no longer exist, so everything kept by id is dropped and the rows
// are cleared at once. The emptied active id lets the coming sync take it from the service again.
void AgentListWidget::onSessionsReloaded()
{
    m_tabOpen.clear();
    m_activeId.clear();
    m_viewingId.clear();
    m_interaction->setHighlightId(QString());
    hidePreview();
    m_model->setEntries({});
    m_rowTexts.clear();
    scheduleSyncList();
}

// The open tabs are read first, since the row names and the hidden count built below depend on
// them. The explicit sync is needed for a load that never set the loading state, where
// setSessionsLoading returns without doing anything.
void AgentListWidget::onSessionsLoadFinished()
{
    const QStringList open = m_sessions ? m_sessions->openIds() : QStringList();
    m_tabOpen = QSet<QString>(open.cbegin(), open.cend());
    setSessionsLoading(false);
    syncList();
}

void AgentListWidget::showPreviewNow()
{
    const QString id = m_interaction->pendingPreviewId();
    // The row may have been removed or filtered out while the preview was pending; then there is
    // no place to show it and the request is dropped.
    const QRect rect = m_view->rowRect(m_view->indexOfId(id));
    if (id.isEmpty() || rect.isNull() || !m_view->isVisible()) {
        hidePreview();
        return;
    }
    // The offset is counted from the row's top left corner. From left to right a row 260 wide puts
    // the popup at 272, past its right edge; from right to left a popup 320 wide goes to -332, so
    // that it ends 12 before the row. It is raised by 8 above the row's top.
    const int x = layoutDirection() == Qt::RightToLeft ? -(m_preview->width() + kPreviewGap) : rect.width() + kPreviewGap;
    m_preview->showFor(id, m_view->viewport()->mapToGlobal(rect.topLeft() + QPoint(x, -8)));
}

// Goes through the interaction, so that its pending state is dealt with too; the popup itself is
// hidden by the previewHidden signal.
void AgentListWidget::hidePreview()
{
    m_interaction->hidePreview();
}

// The preview is placed in screen coordinates beside a row and means nothing once the list is gone
// from view.
void AgentListWidget::hideEvent(QHideEvent *event)
{
    hidePreview();
    QWidget::hideEvent(event);
}

void AgentListWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Running rows turn only while the list shows.
    for (const AgentListModel::Entry &e : m_model->entries()) {
        if (e.status == AgentListModel::Running) {
            // One running row is enough, as the single timer serves them all. Without this start
            // the arcs would stand still after the list was hidden, since tickSpinners stops the
            // timer then.
            m_spinTimer->start();
            break;
        }
    }
}

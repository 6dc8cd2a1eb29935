#include "ui/chat/agentlistwidget.h"
#include "core/text/proseline.h"

#include "ui/chrome/sessionlistrow.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "ui/chat/agentdategroup.h"
#include "ui/chat/agentpreviewpopup.h"
#include "ui/chrome/touchscroll.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/theme/brandpalette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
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

constexpr int kPreviewDelayMs = 380;
constexpr int kSyncDelayMs = 80;
constexpr int kSubtitleChars = 42;
constexpr int kPreviewGap = 12;
constexpr std::array<int, 6> kDateOrder = {0, 1, 2, 3, 4, 5};
constexpr int kGroupCount = 7;
constexpr std::array<int, kGroupCount> kScreenOrder = {0, 1, 2, 3, 4, 5, AgentDateGroup::Archived};
constexpr int kBulkShows = 24;
// Building and showing a row costs ~0.3 ms: thousands at once would freeze
// the window, so each event-loop turn takes this many, the top ones first.
constexpr int kRowsPerTurn = 50;
const char kSessionIdProperty[] = "sessionId";

// Titles are model and user text: a line break or tab in one would split a
// one-line row, so control characters show as blanks.
QString oneLineTitle(const QString &title)
{
    const auto control = [](QChar c) { return c.category() == QChar::Other_Control; };
    if (std::none_of(title.cbegin(), title.cend(), control))
        return title;
    QString text = title;
    std::replace_if(text.begin(), text.end(), control, QLatin1Char(' '));
    return text;
}

QLabel *plainLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Only the viewing row shows its marker, so only its colour is read: the
// palette is built afresh on each call, and a list of thousands of rows syncs
// on every streamed message.
void showMarker(QWidget *marker, bool viewing)
{
    marker->setVisible(viewing);
    if (!viewing)
        return;
    const QString sheet =
        QStringLiteral("background: %1; border-radius: 2px;").arg(BrandPalette::current().textBody.name(QColor::HexRgb));
    // Setting a style sheet re-polishes even when it is the same.
    if (marker->styleSheet() != sheet)
        marker->setStyleSheet(sheet);
}

void setToolTipIfChanged(QWidget *w, const QString &tip)
{
    if (w->toolTip() != tip)
        w->setToolTip(tip);
}

} // namespace

// The spinning arc of a running agent. Ticks only while running and shown.
class AgentStatusSpinner final : public QWidget {
public:
    explicit AgentStatusSpinner(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("agentStatusSpinner"));
        setFixedSize(14, 14);
        m_timer.setInterval(30);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 14) % 360;
            update();
        });
    }

    void setSpinning(bool on)
    {
        if (on && !m_timer.isActive())
            m_timer.start();
        else if (!on)
            m_timer.stop();
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (isVisible() && !m_timer.isActive())
            m_timer.start();
    }

    void hideEvent(QHideEvent *event) override
    {
        m_timer.stop();
        QWidget::hideEvent(event);
    }

    void paintEvent(QPaintEvent *) override
    {
        const BrandPalette palette = BrandPalette::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette.withAlpha(palette.textMuted, 70), 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawEllipse(box);
        p.setPen(QPen(palette.accent, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(box, -m_angle * 16, 220 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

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

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("agentListScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_host = new QWidget;
    m_host->setObjectName(QStringLiteral("agentListHost"));
    m_hostLayout = new QVBoxLayout(m_host);
    m_hostLayout->setContentsMargins(8, 0, 8, 8);
    m_hostLayout->setSpacing(4);
    m_archivedToggle = new QToolButton(m_host);
    m_archivedToggle->setObjectName(QStringLiteral("agentArchivedToggle"));
    m_archivedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_archivedToggle->setAutoRaise(true);
    m_archivedToggle->setCursor(Qt::PointingHandCursor);
    m_archivedToggle->setCheckable(true);
    m_archivedToggle->hide();
    m_hostLayout->addWidget(m_archivedToggle);
    m_hostLayout->addStretch(1);
    m_scroll->setWidget(m_host);
    TouchScroll::install(m_scroll);
    root->addWidget(m_scroll, 1);

    m_preview = new AgentPreviewPopup(sessions, this);
    m_previewTimer = new QTimer(this);
    m_previewTimer->setObjectName(QStringLiteral("agentListPreviewTimer"));
    m_previewTimer->setSingleShot(true);
    m_previewTimer->setInterval(kPreviewDelayMs);
    connect(m_previewTimer, &QTimer::timeout, this, &AgentListWidget::showPreviewNow);
    m_syncTimer = new QTimer(this);
    m_syncTimer->setObjectName(QStringLiteral("agentListSyncTimer"));
    m_syncTimer->setSingleShot(true);
    m_syncTimer->setInterval(kSyncDelayMs);
    connect(m_syncTimer, &QTimer::timeout, this, &AgentListWidget::syncList);
    m_batchTimer = new QTimer(this);
    m_batchTimer->setObjectName(QStringLiteral("agentListBatchTimer"));
    m_batchTimer->setSingleShot(true);
    m_batchTimer->setInterval(0);
    connect(m_batchTimer, &QTimer::timeout, this, [this] {
        // A new turn: a new allowance.
        m_turnShows = 0;
        if (std::exchange(m_rowsPending, false))
            syncList();
    });

    connect(m_newButton, &QToolButton::clicked, this, &AgentListWidget::newAgentRequested);
    connect(m_emptyButton, &QPushButton::clicked, this, &AgentListWidget::newAgentRequested);
    connect(m_filter, &QLineEdit::textChanged, this, &AgentListWidget::onFilterChanged);
    connect(m_archivedToggle, &QToolButton::clicked, this, [this](bool checked) {
        m_showArchived = checked;
        syncList();
    });
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &AgentListWidget::hidePreview);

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
        if (s->isLoading())
            setSessionsLoading(true);
    }

    retranslateUi();
    syncList();
}

AgentListWidget::~AgentListWidget()
{
    m_previewTimer->stop();
    m_syncTimer->stop();
    m_batchTimer->stop();
}

void AgentListWidget::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QDateTime AgentListWidget::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void AgentListWidget::retranslateUi()
{
    m_texts.newAgent = tr("New agent");
    m_texts.noMessages = tr("No messages yet");
    m_texts.pinned = tr("Pinned");
    m_texts.archived = tr("Archived");
    m_texts.stop = tr("Stop agent");
    m_texts.restore = tr("Restore");
    m_texts.archive = tr("Archive");
    m_title->setText(tr("Agents"));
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
    refreshGroupHeaders();
    syncList();
}

void AgentListWidget::setSessionsLoading(bool loading)
{
    if (loading == m_loading)
        return;
    m_loading = loading;
    retranslateUi();
}

void AgentListWidget::syncList()
{
    const QList<ConversationRecord> records = m_sessions ? m_sessions->sessions() : QList<ConversationRecord>();
    int count = 0;
    int archivedCount = 0;
    QSet<QString> ids;
    ids.reserve(records.size());
    for (const ConversationRecord &r : records) {
        ids.insert(r.id);
        if (r.isSubagent)
            continue;
        ++count;
        if (r.archived)
            ++archivedCount;
    }
    const QStringList known = m_rows.keys();
    for (const QString &id : known) {
        if (!ids.contains(id))
            removeRow(id);
    }

    m_empty->setVisible(count == 0);
    m_scroll->setVisible(count != 0);
    m_meta->setVisible(count != 0);
    m_filter->setVisible(count > 1);

    if (m_activeId.isEmpty() && m_sessions)
        m_activeId = m_sessions->activeId();

    // Rows that are not built or not shown yet cost the most: only
    // kRowsPerTurn of them per turn, in screen order, the rest on later turns.
    const auto wantedVisible = [this](const ConversationRecord &r) {
        return matchesFilter(&r) && (!r.archived || m_showArchived || (m_sessions && m_sessions->isRunning(r.id)));
    };
    const Groups groups = groupedIndexes(records, wantedVisible);
    QSet<QString> showNow;
    int shows = 0;
    bool more = false;
    for (int group : kScreenOrder) {
        for (qsizetype i : groups[group]) {
            const QString &id = records.at(i).id;
            auto it = m_rows.find(id);
            if (it == m_rows.end() || it->row->isHidden()) {
                if (m_turnShows + shows >= kRowsPerTurn) {
                    more = true;
                    continue;
                }
                ++shows;
                if (it == m_rows.end())
                    m_rows.insert(id, buildRow(id));
            }
            showNow.insert(id);
        }
    }
    // Showing a row in a shown host lays the whole host out at once, so many
    // rows coming back (a cleared filter, the archived toggle) are shown with
    // the layout switched off: one layout instead of one per row. Hiding the
    // host instead would show every shown row again on each turn.
    const bool bulk = shows > kBulkShows && m_host->isVisible();
    if (bulk)
        m_hostLayout->setEnabled(false);
    for (const ConversationRecord &r : records) {
        const auto it = m_rows.find(r.id);
        if (it == m_rows.end())
            continue;
        const bool visible = showNow.contains(r.id);
        it->row->setVisible(visible);
        if (!visible)
            continue;
        if (!(rowKey(r) == it->shown))
            updateRowContent(r.id, &r);
        applyRowChrome(r.id);
    }

    m_archivedToggle->setVisible(archivedCount > 0);
    m_archivedToggle->setChecked(m_showArchived);
    m_archivedToggle->setText(tr("Archived (%n)", nullptr, archivedCount));

    reorderRows();
    if (bulk) {
        // Placed with the layout off: moving shown rows one by one repaints each.
        m_hostLayout->setEnabled(true);
        m_hostLayout->activate();
    }
    updateMeta();
    m_turnShows += shows;
    m_rowsPending = more;
    if (m_turnShows > 0 && !m_batchTimer->isActive())
        m_batchTimer->start();
}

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

qint64 AgentListWidget::updatedMsOf(const ConversationRecord &record, qint64 nowMs) const
{
    constexpr qint64 kUnparsable = std::numeric_limits<qint64>::min();
    auto it = m_parsedTimes.constFind(record.updatedAt);
    if (it == m_parsedTimes.cend()) {
        // Each streamed message stamps a new time: forget the old ones now and then.
        if (m_parsedTimes.size() > 4096)
            m_parsedTimes.clear();
        it = m_parsedTimes.insert(record.updatedAt, updatedAtMs(record.updatedAt, kUnparsable));
    }
    return it.value() == kUnparsable ? nowMs : it.value();
}

QStringList AgentListWidget::orderedVisibleIds() const
{
    const QList<ConversationRecord> records = m_sessions ? m_sessions->sessions() : QList<ConversationRecord>();
    QStringList ids;
    for (qsizetype i : orderedIndexes(records))
        ids.append(records.at(i).id);
    return ids;
}

bool AgentListWidget::matchesFilter(const ConversationRecord *record) const
{
    if (!record || record->isSubagent)
        return false;
    if (m_filterText.isEmpty())
        return true;
    const QString needle = m_filterText.toLower();
    return record->title.toLower().contains(needle) || record->previewLine().toLower().contains(needle)
        || record->id.toLower().contains(needle);
}

void AgentListWidget::onFilterChanged(const QString &text)
{
    m_filterText = text.trimmed();
    if (!m_filterText.isEmpty()) {
        // Searching covers the archived conversations too; the toggle stays
        // checked when the filter is cleared.
        m_showArchived = true;
        m_archivedToggle->setChecked(true);
    }
    syncList();
}

void AgentListWidget::moveToLayoutIndex(QWidget *widget, int index)
{
    // Most syncs leave the order as it was: only moved widgets are taken out.
    const QLayoutItem *item = m_hostLayout->itemAt(index);
    if (item && item->widget() == widget)
        return;
    m_hostLayout->removeWidget(widget);
    m_hostLayout->insertWidget(index, widget);
}

void AgentListWidget::reorderRows()
{
    const QList<ConversationRecord> records = m_sessions ? m_sessions->sessions() : QList<ConversationRecord>();
    const Groups groups = groupedIndexes(records, [this](const ConversationRecord &r) {
        const auto it = m_rows.constFind(r.id);
        return it != m_rows.cend() && it->row && !it->row->isHidden();
    });
    std::array<QList<QWidget *>, kGroupCount> members;
    for (int group = 0; group < kGroupCount; ++group) {
        for (qsizetype i : groups[group])
            members[group].append(m_rows.value(records.at(i).id).row);
    }

    int position = 0;
    for (int group : kDateOrder) {
        QLabel *header = ensureGroupHeader(group);
        header->setText(groupHeaderText(group));
        const QList<QWidget *> &rows = members[group];
        header->setVisible(!rows.isEmpty());
        if (rows.isEmpty())
            continue;
        moveToLayoutIndex(header, position++);
        for (QWidget *row : rows)
            moveToLayoutIndex(row, position++);
    }
    moveToLayoutIndex(m_archivedToggle, position);
    const QList<QWidget *> &archived = members[AgentDateGroup::Archived];
    if (!archived.isEmpty()) {
        ++position;
        for (QWidget *row : archived)
            moveToLayoutIndex(row, position++);
    }
}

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

QLabel *AgentListWidget::ensureGroupHeader(int groupId)
{
    if (QLabel *header = m_groupHeaders.value(groupId))
        return header;
    QLabel *header = plainLabel(QStringLiteral("agentDateGroupHeader"), m_host);
    header->setAttribute(Qt::WA_StyledBackground);
    m_groupHeaders.insert(groupId, header);
    m_hostLayout->addWidget(header);
    return header;
}

void AgentListWidget::refreshGroupHeaders()
{
    for (auto it = m_groupHeaders.cbegin(); it != m_groupHeaders.cend(); ++it)
        it.value()->setText(groupHeaderText(it.key()));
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
    QStringList parts;
    if (running > 0)
        parts.append(tr("%n running", nullptr, running));
    if (hidden > 0)
        parts.append(tr("%n hidden", nullptr, hidden));
    if (archived > 0)
        parts.append(tr("%n archived", nullptr, archived));
    m_metaLabel->setText(parts.join(QStringLiteral("  \u00b7  ")));
}

AgentListWidget::RowBits AgentListWidget::buildRow(const QString &id)
{
    RowBits b;
    auto *status = new QWidget;
    status->setFixedSize(14, 14);
    auto *statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(0);
    b.spinner = new AgentStatusSpinner(status);
    b.spinner->hide();
    statusLayout->addWidget(b.spinner);
    b.check = plainLabel(QStringLiteral("agentStatusCheck"), status);
    b.check->setText(QString(QChar(0x2713)));
    b.check->setAlignment(Qt::AlignCenter);
    b.check->setFixedSize(14, 14);
    b.check->setAttribute(Qt::WA_StyledBackground);
    statusLayout->addWidget(b.check);

    auto *row = new SessionListRow(id, QStringLiteral("agentSession"), status, m_host);
    b.row = row;
    b.marker = row->accent();
    b.title = row->title();
    b.subtitle = row->subtitle();
    b.chip = row->chip();
    b.unread = row->unread();
    b.trailing = row->trailing();

    connect(row, &SessionListRow::hovered, this, [this](const QString &rowId) { schedulePreview(rowId); });
    connect(row, &SessionListRow::left, this, &AgentListWidget::hidePreview);
    connect(row, &SessionListRow::activated, this, [this](const QString &rowId) {
        m_highlightId = rowId;
        emit sessionActivated(rowId);
    });
    connect(row, &SessionListRow::middleClicked, this, [this](const QString &rowId) {
        if (m_tabOpen.contains(rowId))
            emit sessionHideRequested(rowId);
        else
            emit sessionActivated(rowId);
    });
    connect(row, &SessionListRow::trailingClicked, this, [this](const QString &rowId) {
        hidePreview();
        onTrailingAction(rowId);
    });
    connect(row, &SessionListRow::menuRequested, this, &AgentListWidget::showRowMenu);
    return b;
}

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
    key.viewing = record.id == m_viewingId;
    if (key.running)
        key.step = AgentModeStore::instance()->currentStep(record.id);
    return key;
}

void AgentListWidget::updateRowContent(const QString &id, const ConversationRecord *record)
{
    if (!record)
        return;
    const auto it = m_rows.find(id);
    if (it == m_rows.end())
        return;
    RowBits &b = *it;
    b.shown = rowKey(*record);

    b.title->setText(record->title.isEmpty() ? m_texts.newAgent : oneLineTitle(record->title));

    const bool running = b.shown.running;
    QString source = proseLine(b.shown.step);
    if (source.isEmpty())
        source = record->previewLine();
    const QString subtitle = elideLine(source, kSubtitleChars);
    b.subtitle->setText(subtitle.isEmpty() ? m_texts.noMessages : subtitle);

    b.spinner->setVisible(running);
    b.spinner->setSpinning(running);
    b.check->hide();

    QString chip;
    if (record->pinned && record->archived)
        chip = m_texts.pinned + QStringLiteral(" \u00b7 ") + m_texts.archived;
    else if (record->pinned)
        chip = m_texts.pinned;
    else if (record->archived)
        chip = m_texts.archived;
    b.chip->setText(chip);
    b.chip->setVisible(!chip.isEmpty());

    // clear() re-lays the label out even when it is empty already.
    b.unread->setText(QString());
    b.unread->setFixedSize(6, 6);
    b.unread->setVisible(b.shown.unread);

    showMarker(b.marker, id == m_viewingId);

    b.trailing->show();
    if (running) {
        b.trailing->setText(QString(QChar(0x25a0)));
        setToolTipIfChanged(b.trailing, m_texts.stop);
    } else if (record->archived) {
        b.trailing->setText(QString(QChar(0x21a9)));
        setToolTipIfChanged(b.trailing, m_texts.restore);
    } else {
        b.trailing->setText(QString(QChar(0x2715)));
        setToolTipIfChanged(b.trailing, m_texts.archive);
    }
}

void AgentListWidget::applyRowChrome(const QString &id)
{
    const auto it = m_rows.constFind(id);
    if (it == m_rows.cend())
        return;
    QWidget *row = it->row;
    const bool open = m_tabOpen.contains(id);
    const bool unread = m_sessions && m_sessions->isUnread(id);
    QString name;
    if (id == m_viewingId && open)
        name = QStringLiteral("agentSessionRowActive");
    else if (unread)
        name = QStringLiteral("agentSessionRowUnread");
    else if (open)
        name = QStringLiteral("agentSessionRow");
    else
        name = QStringLiteral("agentSessionRowHidden");
    if (row->objectName() != name) {
        row->setObjectName(name);
        row->style()->unpolish(row);
        row->style()->polish(row);
        row->update();
    }
    showMarker(it->marker, id == m_viewingId);
}

void AgentListWidget::refreshRow(const QString &id)
{
    if (!m_sessions || !m_rows.contains(id))
        return;
    const ConversationRecord *record = m_sessions->session(id);
    if (!record)
        return;
    updateRowContent(id, record);
    applyRowChrome(id);
}

void AgentListWidget::removeRow(const QString &id)
{
    const RowBits b = m_rows.take(id);
    if (!b.row)
        return;
    m_hostLayout->removeWidget(b.row);
    b.row->hide();
    b.row->deleteLater();
}

QString AgentListWidget::elideLine(const QString &text, int max)
{
    const QString simple = text.simplified();
    if (simple.size() > max)
        return simple.left(std::max(0, max - 1)) + QChar(0x2026);
    return simple;
}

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
    applyRowChrome(id);
    refreshRow(id);
    updateMeta();
}

void AgentListWidget::setViewingSession(const QString &id)
{
    if (id == m_viewingId)
        return;
    const QString old = m_viewingId;
    m_viewingId = id;
    applyRowChrome(old);
    if (!id.isEmpty()) {
        m_tabOpen.insert(id);
        applyRowChrome(id);
        refreshRow(id);
    }
    if (!old.isEmpty())
        refreshRow(old);
}

void AgentListWidget::setActiveSession(const QString &id)
{
    if (id == m_activeId)
        return;
    const QString old = m_activeId;
    m_activeId = id;
    applyRowChrome(old);
    applyRowChrome(id);
}

void AgentListWidget::onSessionRemoved(const QString &id)
{
    m_tabOpen.remove(id);
    if (id == m_pendingPreviewId)
        hidePreview();
    if (id == m_highlightId)
        m_highlightId.clear();
    removeRow(id);
    scheduleSyncList();
}

void AgentListWidget::onSessionsReloaded()
{
    m_tabOpen.clear();
    m_activeId.clear();
    m_viewingId.clear();
    m_highlightId.clear();
    hidePreview();
    const QStringList ids = m_rows.keys();
    for (const QString &id : ids)
        removeRow(id);
    scheduleSyncList();
}

void AgentListWidget::onSessionsLoadFinished()
{
    const QStringList open = m_sessions ? m_sessions->openIds() : QStringList();
    m_tabOpen = QSet<QString>(open.cbegin(), open.cend());
    setSessionsLoading(false);
    syncList();
}

void AgentListWidget::schedulePreview(const QString &id)
{
    if (WorkbenchLayout::touchFriendly(this)) {
        hidePreview();
        return;
    }
    m_pendingPreviewId = id;
    m_previewTimer->start();
}

void AgentListWidget::showPreviewNow()
{
    const auto it = m_rows.constFind(m_pendingPreviewId);
    if (m_pendingPreviewId.isEmpty() || it == m_rows.cend() || !it->row) {
        hidePreview();
        return;
    }
    QWidget *row = it->row;
    const int x = layoutDirection() == Qt::RightToLeft ? -(m_preview->width() + kPreviewGap) : row->width() + kPreviewGap;
    m_preview->showFor(m_pendingPreviewId, row->mapToGlobal(QPoint(x, -8)));
}

void AgentListWidget::hidePreview()
{
    m_previewTimer->stop();
    m_pendingPreviewId.clear();
    m_preview->hidePreview();
}

void AgentListWidget::hideEvent(QHideEvent *event)
{
    hidePreview();
    QWidget::hideEvent(event);
}

/*
 * Builds a conversation page: a transcript above a dock that stacks status strips over the message
 * composer. The constructor creates the widgets, fills in their texts, connects the services and
 * leaves the loading of content to deferredInit, which runs from the event loop. Afterwards,
 * service signals lead mostly to refreshChrome, which works out the banner and which controls are
 * enabled and then calls relayoutComposer to fit the dock to the page width. relayoutComposer in
 * turn schedules syncComposerHeight through a zero-interval timer, so text, width and strip
 * changes settle into one height pass.
 */
#include "ui/chat/chatpage.h"

#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/app/standardstreams.h"
#include "core/browser/browserautomation.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/chatflowlayout.h"
#include "ui/chat/contextusagering.h"
#include "ui/chat/mentionpopup.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/theme/accessiblenames.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

namespace {

using DrawIcon = std::function<void(QPainter &, const QRectF &)>;

// Style sheet rules that select on a dynamic property are not evaluated again when the property
// changes. Removing and reapplying the style forces that, so a property set for styling has to be
// followed by this call.
void repolish(QWidget *w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

void setStyleProperty(QWidget *w, const char *name, const QVariant &value)
{
    // The comparison avoids a costly repolish when the value is already set. A null widget is
    // accepted and ignored.
    if (!w || w->property(name) == value)
        return;
    w->setProperty(name, value);
    repolish(w);
}

// Renders the drawing once for each icon mode, in the palette's colour at that moment. The colour
// is baked into the pixels, so the icon has to be made again after a theme change. The draw
// callback works in a 16 by 16 space whatever the screen's scale.
QIcon composerToolIcon(const DrawIcon &draw)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is sized in device pixels: a ratio of 1.5 gives 24 by 24, and the painter's scale
    // below maps the 16-unit space onto it.
    const int side = ratio > 1 ? int(std::lround(16 * ratio)) : 16;
    QIcon icon;
    const QColor base = BrandPalette::current().textStrong;
    // The modes differ only in opacity: 153 of 255 is 60 percent at rest, 230 about 90 percent
    // when active or selected, and 64 about 25 percent when disabled.
    const std::pair<QIcon::Mode, int> modes[] = {
        {QIcon::Normal, 153}, {QIcon::Active, 230}, {QIcon::Selected, 230}, {QIcon::Disabled, 64}};
    for (const auto &[mode, alpha] : modes) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        if (ratio > 1)
            p.scale(ratio, ratio);
        QColor colour = base;
        colour.setAlpha(alpha);
        p.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        draw(p, QRectF(1.5, 1.5, 13, 13));
        p.end();
        // Set after painting. A painter opened on a pixmap that already has a ratio applies it by
        // itself, and together with the explicit scale above the drawing would be enlarged twice.
        if (ratio > 1)
            pixmap.setDevicePixelRatio(ratio);
        icon.addPixmap(pixmap, mode);
    }
    return icon;
}

void drawAttach(QPainter &p, const QRectF &r)
{
    const QPointF c = r.center();
    p.drawLine(QPointF(r.left() + 0.16 * r.width(), c.y()), QPointF(r.left() + 0.84 * r.width(), c.y()));
    p.drawLine(QPointF(c.x(), r.top() + 0.16 * r.height()), QPointF(c.x(), r.top() + 0.84 * r.height()));
}

void drawMore(QPainter &p, const QRectF &r)
{
    const QPointF c = r.center();
    // The dots are filled shapes, so the pen's colour moves to the brush and the pen is dropped;
    // otherwise the 1.5 wide outline would thicken them.
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    for (const qreal dx : {-0.28, 0.0, 0.28})
        p.drawEllipse(QPointF(c.x() + dx * r.width(), c.y()), 1.35, 1.35);
}

void drawChevron(QPainter &p, const QRectF &r, bool expanded)
{
    // Maps fractions of the rectangle to points, with y growing downwards. The expanded path has
    // its tip at the bottom and points down; the collapsed one has its tip at the right.
    auto at = [&r](qreal x, qreal y) { return QPointF(r.left() + x * r.width(), r.top() + y * r.height()); };
    QPainterPath path;
    if (expanded) {
        path.moveTo(at(0.22, 0.36));
        path.lineTo(at(0.50, 0.70));
        path.lineTo(at(0.78, 0.36));
    } else {
        path.moveTo(at(0.36, 0.22));
        path.lineTo(at(0.70, 0.50));
        path.lineTo(at(0.36, 0.78));
    }
    p.drawPath(path);
}

void applyComposerChevron(QToolButton *button, bool expanded)
{
    button->setIcon(composerToolIcon([expanded](QPainter &p, const QRectF &r) { drawChevron(p, r, expanded); }));
    button->setIconSize(QSize(10, 10));
    button->setText(QString());
}

void styleComposerIconButton(QToolButton *button)
{
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    // Clicking the button leaves the keyboard focus where it was, so the user can go on typing in
    // the prompt.
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(24, 24);
    button->setText(QString());
    button->setArrowType(Qt::NoArrow);
}

QVBoxLayout *vbox(QWidget *w, int margin, int spacing)
{
    auto *box = new QVBoxLayout(w);
    box->setContentsMargins(margin, margin, margin, margin);
    box->setSpacing(spacing);
    return box;
}

// The conversation's stored mode as an item id of the mode combo.
QString storedModeId(const QString &conversationId)
{
    // The combo has no item with the id "chat", so that stored value is shown as "ask". Without
    // the mapping the lookup would fail and the page would open in the first mode, "agent".
    const QString id = AgentModeStore::instance()->mode(conversationId);
    return id == QLatin1String("chat") ? QStringLiteral("ask") : id;
}

QHBoxLayout *hbox(QWidget *w, int margin, int spacing)
{
    auto *box = new QHBoxLayout(w);
    box->setContentsMargins(margin, margin, margin, margin);
    box->setSpacing(spacing);
    return box;
}

} // namespace

ChatPage::ChatPage(const UiServices &services, const QString &conversationId, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_conversationId(conversationId)
{
    AccessibleNames::install();
    setObjectName(QStringLiteral("chatPage"));
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Both calls must come before the rest: retranslateUi writes to widgets that buildUi creates,
    // and the connections below need m_transcript.
    buildUi();
    retranslateUi();

    m_workingStatusTimer = new QTimer(this);
    m_workingStatusTimer->setInterval(1000);
    connect(m_workingStatusTimer, &QTimer::timeout, this, &ChatPage::showWorkingStatus);
    // One poll at a time, however many starts asked for it.
    m_taskPollTimer = new QTimer(this);
    m_taskPollTimer->setObjectName(QStringLiteral("chatTaskPoll"));
    m_taskPollTimer->setSingleShot(true);
    connect(m_taskPollTimer, &QTimer::timeout, this, &ChatPage::pollActiveTask);
    m_draftSaveTimer = new QTimer(this);
    // Starting a running single-shot timer begins its interval again, so the draft is saved 450 ms
    // after the latest start rather than once per start.
    m_draftSaveTimer->setSingleShot(true);
    m_draftSaveTimer->setInterval(450);
    connect(m_draftSaveTimer, &QTimer::timeout, this, &ChatPage::persistComposerDraft);
    connect(m_transcript, &ChatTranscriptView::retryRequested, this, [this] { (void)retryLastTurn(); });
    // A zero timer runs its slot after control returns to the event loop, when construction and
    // the connections below are complete. With this page as the context, the call is dropped if
    // the page is destroyed first.
    QTimer::singleShot(0, this, &ChatPage::deferredInit);
    connectServices();
    ensureMentionPopup();
    connectControls();
    // Before the first paint: a reopened conversation shows no suggestions.
    refreshEmptyState();
}

void ChatPage::connectServices()
{
    // A service may be absent. Its signals are then not connected, and the page works without that
    // source of updates.
    if (m_services.permissions)
        connect(m_services.permissions, &PermissionEngine::askResolved, this,
                [this](const QString &askId) { onAskResolvedElsewhere(askId); });
    if (m_services.theme)
        connect(m_services.theme, &ThemeManager::effectiveThemeChanged, this, [this] { applyComposerToolIcons(); });
    if (m_services.settings) {
        connect(m_services.settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
            applyConversationChrome();
            refreshEmptyState();
            // Any preference can affect the look, so the chrome is refreshed for each change, but
            // the catalogue is reloaded for these model settings alone.
            if (id == QLatin1String("enabled_models") || id == QLatin1String("default_model")
                || id == QLatin1String("cloud_default_model"))
                refreshCloudCatalog();
        });
    }
    if (m_services.eventBus)
        connect(m_services.eventBus, &EventBus::eventPublished, this, &ChatPage::onBusEvent);
    if (m_services.agentSessions) {
        connect(m_services.agentSessions, &AgentSessionService::sessionChanged, this, [this](const QString &id) {
            // The signal reports changes in any conversation; the others do not concern this page.
            if (id == m_conversationId)
                refreshChrome();
        });
        connect(m_services.agentSessions, &AgentSessionService::runningCountChanged, this, [this] {
            // A run ending elsewhere can free a slot, which matters to the banner and the Send
            // button of an idle page. While this page is busy, refreshChrome ignores the capacity
            // limit anyway.
            if (!m_busy)
                refreshChrome();
        });
    }
    if (m_services.session) {
        connect(m_services.session, &SessionManager::authStateChanged, this, [this] {
            refreshCloudCatalog();
            refreshChrome();
            refreshUsageChip();
        });
    }
    if (m_services.workspace) {
        connect(m_services.workspace, &WorkspaceService::workspaceChanged, this, [this] {
            refreshChrome();
            ensureMentionPopup();
            scheduleMentionIndexRebuild();
        });
    }
    if (m_services.entitlements) {
        connect(m_services.entitlements, &EntitlementStore::changed, this, [this] {
            refreshUsageChip();
            refreshChrome();
        });
    }
}

// The restoring calls go first because refreshChrome reads the prompt's text to decide whether
// Send is enabled, and relayoutComposer reads the transcript's item count to choose the bottom
// margin.
void ChatPage::deferredInit()
{
    restoreHistory();
    maybeRestoreDraft();
    applyConversationChrome();
    refreshChrome();
    refreshTodoPanel();
    refreshPlanPanel();
    refreshReviewStrip();
    refreshCloudCatalog();
    scheduleMentionIndexRebuild();
    seedReviewFromStagedWrites();
}

void ChatPage::buildUi()
{
    auto *page = vbox(this, 0, 0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("chatPageHeader"));
    auto *headerBox = hbox(m_header, 0, 6);
    m_titleLabel = new QLabel(m_header);
    m_titleLabel->setObjectName(QStringLiteral("chatPageTitle"));
    m_titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerBox->addWidget(m_titleLabel, 1);
    m_statusPill = new QLabel(m_header);
    m_statusPill->setObjectName(QStringLiteral("chatStatusPill"));
    m_statusPill->setAttribute(Qt::WA_StyledBackground);
    m_statusPill->hide();
    headerBox->addWidget(m_statusPill, 0, Qt::AlignVCenter);
    m_header->hide();

    m_bannerLabel = new QLabel(this);
    m_bannerLabel->setObjectName(QStringLiteral("chatBanner"));
    m_bannerLabel->setWordWrap(true);
    m_bannerLabel->setTextFormat(Qt::PlainText);
    m_bannerLabel->hide();
    page->addWidget(m_bannerLabel);

    auto *pageColumn = new QWidget(this);
    pageColumn->setMinimumWidth(0);
    pageColumn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *pageColumnBox = vbox(pageColumn, 0, 0);
    // The empty pane and the transcript sit in the same column with equal stretch, so whichever
    // one is visible alone takes the full height.
    m_emptyPane = new QWidget(pageColumn);
    m_emptyPane->setObjectName(QStringLiteral("chatEmptyPane"));
    auto *emptyBox = vbox(m_emptyPane, 0, 0);
    emptyBox->addStretch(1);
    m_emptyTitle = new QLabel(m_emptyPane);
    m_emptyTitle->setObjectName(QStringLiteral("chatEmptyTitle"));
    m_emptyTitle->hide();
    m_emptyHint = new QLabel(m_emptyPane);
    m_emptyHint->setObjectName(QStringLiteral("chatEmptyHint"));
    m_emptyHint->hide();
    pageColumnBox->addWidget(m_emptyPane, 1);
    m_transcript = new ChatTranscriptView(pageColumn);
    m_transcript->setMinimumWidth(0);
    m_transcript->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    pageColumnBox->addWidget(m_transcript, 1);
    page->addWidget(pageColumn, 1);

    connect(m_transcript, &ChatTranscriptView::citationClicked, this, &ChatPage::onCitationClicked);
    connect(m_transcript, &ChatTranscriptView::applyCodeRequested, this, &ChatPage::onApplyCode);
    connect(m_transcript, &ChatTranscriptView::restoreCheckpointRequested, this, &ChatPage::restoreCheckpointForTask);
    connect(m_transcript, &ChatTranscriptView::editUserMessageRequested, this, &ChatPage::editUserMessageAndResend);
    connect(m_transcript, &ChatTranscriptView::forkFromUserMessageRequested, this, &ChatPage::forkFromUserMessage);
    connect(m_transcript, &ChatTranscriptView::cancelChildTaskRequested, this, [this](const QString &taskId) {
        if (!taskId.isEmpty() && m_services.tasks)
            (void)m_services.tasks->cancelTask(taskId);
    });
    connect(m_transcript, &ChatTranscriptView::openChildAgentRequested, this, [this](const QString &id) {
        if (!id.isEmpty())
            emit openAgentConversationRequested(id);
    });

    m_composerDock = new QWidget(this);
    m_composerDock->setObjectName(QStringLiteral("chatComposerDock"));
    m_composerDock->setMinimumWidth(0);
    m_composerDock->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_composerDockLayout = hbox(m_composerDock, 0, 0);
    m_composerColumn = new QWidget(m_composerDock);
    m_composerColumn->setObjectName(QStringLiteral("chatComposerColumn"));
    m_composerColumn->setMinimumWidth(0);
    m_composerColumn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // relayoutComposer addresses these three entries by index: 0 and 2 are the side stretches and
    // 1 is the column. Adding or reordering entries here means changing the indexes there.
    m_composerDockLayout->addStretch(0);
    m_composerDockLayout->addWidget(m_composerColumn, 1);
    m_composerDockLayout->addStretch(0);
    auto *column = vbox(m_composerColumn, 0, 8);
    // The strips are added first and therefore stand above the composer. Both builders must run
    // before applyComposerToolIcons, which sets icons on buttons from each of them.
    buildStrips(column);
    buildComposer(column);
    page->addWidget(m_composerDock);

    // A zero-interval single shot merges many requests into one height pass. It must exist before
    // syncComposerHeight runs below, since setting the text width there can emit
    // documentSizeChanged, whose handler starts this timer without a null check.
    m_composerHeightTimer = new QTimer(this);
    m_composerHeightTimer->setSingleShot(true);
    m_composerHeightTimer->setInterval(0);
    connect(m_composerHeightTimer, &QTimer::timeout, this, &ChatPage::syncComposerHeight);

    applyComposerToolIcons();
    applyModeChrome();
    syncComposerHeight();
    relayoutComposer();
    syncEmptyComposerChrome();
}

// The order of the addWidget calls is the order on screen, from top to bottom. The strips start
// explicitly hidden, so they do not appear along with the page before there is something to show.
// syncComposerHeight subtracts the visible ones from the room left for the text, so a strip added
// here has to be counted there as well.
void ChatPage::buildStrips(QVBoxLayout *column)
{
    // To-dos.
    m_todoStrip = new QWidget(m_composerColumn);
    m_todoStrip->setObjectName(QStringLiteral("chatTodoStrip"));
    m_todoStrip->setAttribute(Qt::WA_StyledBackground);
    auto *todoBox = vbox(m_todoStrip, 0, 2);
    auto *todoHeader = new QWidget(m_todoStrip);
    auto *todoHeaderBox = hbox(todoHeader, 0, 4);
    m_todoToggle = new QToolButton(todoHeader);
    m_todoToggle->setObjectName(QStringLiteral("chatTodoToggle"));
    m_todoToggle->setAutoRaise(true);
    m_todoToggle->setCursor(Qt::PointingHandCursor);
    todoHeaderBox->addWidget(m_todoToggle);
    m_todoTitle = new QLabel(todoHeader);
    m_todoTitle->setObjectName(QStringLiteral("chatTodoTitle"));
    todoHeaderBox->addWidget(m_todoTitle, 1);
    todoBox->addWidget(todoHeader);
    m_todoList = new QWidget(m_todoStrip);
    m_todoList->setObjectName(QStringLiteral("chatTodoList"));
    m_todoListLayout = vbox(m_todoList, 2, 2);
    m_todoList->hide();
    todoBox->addWidget(m_todoList);
    m_todoStrip->hide();
    column->addWidget(m_todoStrip);
    // Expanding needs no rebuild, because the rows already exist; only the list's visibility and
    // the chevron change.
    connect(m_todoToggle, &QToolButton::clicked, this, [this] {
        m_todoExpanded = !m_todoExpanded;
        m_todoList->setVisible(m_todoExpanded);
        applyComposerChevron(m_todoToggle, m_todoExpanded);
    });

    // Plan.
    m_planStrip = new QWidget(m_composerColumn);
    m_planStrip->setObjectName(QStringLiteral("chatPlanStrip"));
    auto *planBox = hbox(m_planStrip, 0, 8);
    m_planTitle = new QLabel(m_planStrip);
    m_planTitle->setObjectName(QStringLiteral("chatPlanTitle"));
    m_planTitle->setWordWrap(true);
    planBox->addWidget(m_planTitle, 1);
    m_planBuildButton = new QPushButton(m_planStrip);
    m_planBuildButton->setObjectName(QStringLiteral("primaryButton"));
    planBox->addWidget(m_planBuildButton);
    m_planOpenButton = new QPushButton(m_planStrip);
    m_planOpenButton->setObjectName(QStringLiteral("ghostButton"));
    m_planOpenButton->hide();
    m_planBuildParallelButton = new QPushButton(m_planStrip);
    m_planBuildParallelButton->setObjectName(QStringLiteral("ghostButton"));
    m_planBuildParallelButton->setToolTip(tr("Implement independent plan todos as isolated worktree subagents"));
    m_planBuildParallelButton->hide();
    m_planStrip->hide();
    column->addWidget(m_planStrip);
    connect(m_planOpenButton, &QPushButton::clicked, this, &ChatPage::openLatestPlan);
    connect(m_planBuildButton, &QPushButton::clicked, this, &ChatPage::buildLatestPlan);
    connect(m_planBuildParallelButton, &QPushButton::clicked, this, &ChatPage::buildLatestPlanInParallel);

    // Debug.
    m_debugStrip = new QWidget(m_composerColumn);
    m_debugStrip->setObjectName(QStringLiteral("chatDebugStrip"));
    auto *debugBox = vbox(m_debugStrip, 0, 4);
    auto *debugRow = new QHBoxLayout;
    debugRow->setSpacing(8);
    m_debugTitle = new QLabel(m_debugStrip);
    m_debugTitle->setObjectName(QStringLiteral("chatDebugTitle"));
    m_debugTitle->setWordWrap(true);
    debugRow->addWidget(m_debugTitle, 1);
    m_debugOpenLogButton = new QPushButton(m_debugStrip);
    m_debugOpenLogButton->setObjectName(QStringLiteral("ghostButton"));
    debugRow->addWidget(m_debugOpenLogButton);
    debugBox->addLayout(debugRow);
    m_debugSteps = new QLabel(m_debugStrip);
    m_debugSteps->setObjectName(QStringLiteral("chatDebugSteps"));
    m_debugSteps->setWordWrap(true);
    m_debugSteps->hide();
    debugBox->addWidget(m_debugSteps);
    m_debugLogTail = new QPlainTextEdit(m_debugStrip);
    m_debugLogTail->setObjectName(QStringLiteral("chatDebugLogTail"));
    m_debugLogTail->setReadOnly(true);
    // When a new line exceeds the limit, the editor drops its oldest one, so a long-running log
    // does not grow the document without bound.
    m_debugLogTail->setMaximumBlockCount(120);
    m_debugLogTail->setMaximumHeight(110);
    m_debugLogTail->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_debugLogTail->hide();
    StandardStreams::openMissing();
    m_debugLogWatcher = new QFileSystemWatcher(this);
    m_debugStrip->hide();
    column->addWidget(m_debugStrip);
    connect(m_debugOpenLogButton, &QPushButton::clicked, this, &ChatPage::openDebugLog);
    connect(m_debugLogWatcher, &QFileSystemWatcher::fileChanged, this, &ChatPage::refreshDebugLogTail);

    // Inline permission card.
    m_permissionCard = new QWidget(m_composerColumn);
    m_permissionCard->setObjectName(QStringLiteral("permissionCard"));
    auto *card = new QVBoxLayout(m_permissionCard);
    card->setSpacing(10);
    m_permissionTitle = new QLabel(m_permissionCard);
    m_permissionTitle->setObjectName(QStringLiteral("permissionCardTitle"));
    m_permissionTitle->setWordWrap(true);
    // Stops QLabel from guessing a format, so that angle brackets in the title are shown as typed
    // instead of being read as markup.
    m_permissionTitle->setTextFormat(Qt::PlainText);
    card->addWidget(m_permissionTitle);
    m_askQuestionHost = new QWidget(m_permissionCard);
    m_askQuestionHost->setObjectName(QStringLiteral("askQuestionHost"));
    m_askQuestionLayout = vbox(m_askQuestionHost, 0, 10);
    m_askQuestionHost->hide();
    card->addWidget(m_askQuestionHost);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_permissionDenyButton = new QPushButton(m_permissionCard);
    m_permissionDenyButton->setObjectName(QStringLiteral("ghostButton"));
    m_permissionAlwaysButton = new QPushButton(m_permissionCard);
    m_permissionAlwaysButton->setObjectName(QStringLiteral("chatPermissionQuiet"));
    m_permissionAlwaysButton->hide();
    m_permissionAllowButton = new QPushButton(m_permissionCard);
    m_permissionAllowButton->setObjectName(QStringLiteral("primaryButton"));
    buttons->addWidget(m_permissionDenyButton);
    buttons->addWidget(m_permissionAlwaysButton);
    buttons->addWidget(m_permissionAllowButton);
    card->addLayout(buttons);
    m_permissionCard->hide();
    column->addWidget(m_permissionCard);
    connect(m_permissionAllowButton, &QPushButton::clicked, this, [this] { resolvePermission(true, false); });
    // This button has two roles, decided when it is clicked from the pending ask. For an MCP
    // sign-in it asks for the settings to be opened and leaves the ask unresolved here; for
    // anything else it allows with the second flag set, which the plain Allow button leaves off.
    connect(m_permissionAlwaysButton, &QPushButton::clicked, this, [this] {
        if (m_pendingAsk.context.value(QStringLiteral("interaction")).toString() == QLatin1String("mcp_auth")
            || m_pendingAsk.tool == QLatin1String("McpAuth"))
            emit mcpSettingsRequested();
        else
            resolvePermission(true, true);
    });
    connect(m_permissionDenyButton, &QPushButton::clicked, this, [this] { resolvePermission(false, false); });

    // Review of pending edits.
    m_reviewStrip = new QWidget(m_composerColumn);
    m_reviewStrip->setObjectName(QStringLiteral("chatReviewStrip"));
    m_reviewStrip->setAttribute(Qt::WA_StyledBackground);
    auto *reviewBox = vbox(m_reviewStrip, 0, 0);
    m_reviewHeader = new QWidget(m_reviewStrip);
    m_reviewHeader->setObjectName(QStringLiteral("chatReviewHeader"));
    m_reviewHeader->setAttribute(Qt::WA_StyledBackground);
    // A plain widget is not repainted when the pointer enters or leaves it. This attribute turns
    // that on, so hover rules in the style sheet take effect.
    m_reviewHeader->setAttribute(Qt::WA_Hover);
    m_reviewHeader->setCursor(Qt::PointingHandCursor);
    m_reviewHeader->setMinimumHeight(32);
    // A QWidget has no clicked signal, so the page watches the header's events through its event
    // filter.
    m_reviewHeader->installEventFilter(this);
    auto *reviewHeaderBox = hbox(m_reviewHeader, 0, 8);
    reviewHeaderBox->setContentsMargins(8, 0, 12, 0);
    m_reviewChevron = new QToolButton(m_reviewHeader);
    m_reviewChevron->setObjectName(QStringLiteral("chatReviewChevron"));
    m_reviewChevron->setAutoRaise(true);
    m_reviewChevron->setFocusPolicy(Qt::NoFocus);
    m_reviewChevron->setCursor(Qt::PointingHandCursor);
    reviewHeaderBox->addWidget(m_reviewChevron);
    m_reviewTitle = new QLabel(m_reviewHeader);
    m_reviewTitle->setObjectName(QStringLiteral("chatReviewTitle"));
    reviewHeaderBox->addWidget(m_reviewTitle, 1);
    m_reviewStatsAdd = new QLabel(m_reviewHeader);
    m_reviewStatsAdd->setObjectName(QStringLiteral("chatReviewStatsAdd"));
    reviewHeaderBox->addWidget(m_reviewStatsAdd);
    m_reviewStatsDel = new QLabel(m_reviewHeader);
    m_reviewStatsDel->setObjectName(QStringLiteral("chatReviewStatsDel"));
    reviewHeaderBox->addWidget(m_reviewStatsDel);
    m_reviewUndoAllButton = new QPushButton(m_reviewHeader);
    m_reviewUndoAllButton->setObjectName(QStringLiteral("chatReviewUndoAll"));
    m_reviewUndoAllButton->setFlat(true);
    m_reviewUndoAllButton->setCursor(Qt::PointingHandCursor);
    reviewHeaderBox->addWidget(m_reviewUndoAllButton);
    m_reviewKeepAllButton = new QPushButton(m_reviewHeader);
    m_reviewKeepAllButton->setObjectName(QStringLiteral("chatReviewKeepAll"));
    m_reviewKeepAllButton->setFlat(true);
    m_reviewKeepAllButton->setCursor(Qt::PointingHandCursor);
    reviewHeaderBox->addWidget(m_reviewKeepAllButton);
    reviewBox->addWidget(m_reviewHeader);
    m_reviewList = new QWidget(m_reviewStrip);
    m_reviewList->setObjectName(QStringLiteral("chatReviewList"));
    m_reviewListLayout = vbox(m_reviewList, 0, 2);
    m_reviewListLayout->setContentsMargins(28, 0, 12, 6);
    m_reviewList->hide();
    reviewBox->addWidget(m_reviewList);
    m_reviewStrip->hide();
    column->addWidget(m_reviewStrip);
    // Unlike the to-do toggle, this one flips the flag and leaves the visible result to
    // refreshReviewStrip.
    connect(m_reviewChevron, &QToolButton::clicked, this, [this] {
        m_reviewExpanded = !m_reviewExpanded;
        refreshReviewStrip();
    });
    connect(m_reviewKeepAllButton, &QPushButton::clicked, this, &ChatPage::keepAllReviewChanges);
    connect(m_reviewUndoAllButton, &QPushButton::clicked, this, &ChatPage::undoAllReviewChanges);

    // Follow-up queue.
    // It scrolls: however many prompts wait, each row stays whole.
    auto *queueScroll = new QScrollArea(m_composerColumn);
    queueScroll->setObjectName(QStringLiteral("chatQueueStrip"));
    queueScroll->setFrameShape(QFrame::NoFrame);
    queueScroll->setWidgetResizable(true);
    queueScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    queueScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    queueScroll->setMaximumHeight(92);
    queueScroll->viewport()->setAutoFillBackground(false);
    m_queueList = new QWidget(queueScroll);
    m_queueList->setObjectName(QStringLiteral("chatQueueList"));
    m_queueList->setAutoFillBackground(false);
    m_queueLayout = new QVBoxLayout(m_queueList);
    m_queueLayout->setContentsMargins(4, 2, 4, 2);
    m_queueLayout->setSpacing(1);
    // Holds the list at the size its rows need. A resizable scroll area would otherwise be free to
    // squeeze the list into the 92 pixels above instead of scrolling it.
    m_queueLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    queueScroll->setWidget(m_queueList);
    // The strip is the scroll area and not the list inside, so hiding it and measuring its height
    // concern the visible part and not the full length of the queue.
    m_queueStrip = queueScroll;
    m_queueStrip->hide();
    column->addWidget(m_queueStrip);
}

void ChatPage::buildComposer(QVBoxLayout *column)
{
    m_composerShell = new QWidget(m_composerColumn);
    m_composerShell->setObjectName(QStringLiteral("chatComposerShell"));
    m_composerShell->setAttribute(Qt::WA_StyledBackground);
    m_composerShell->setAttribute(Qt::WA_Hover);
    m_composerShell->installEventFilter(this);
    auto *shell = vbox(m_composerShell, 0, 0);

    m_attachPillsWrap = new QWidget(m_composerShell);
    m_attachPillsWrap->setObjectName(QStringLiteral("chatAttachPillsWrap"));
    auto *wrap = new QVBoxLayout(m_attachPillsWrap);
    wrap->setContentsMargins(12, 8, 12, 0);
    m_attachPills = new QWidget(m_attachPillsWrap);
    m_attachPills->setObjectName(QStringLiteral("chatAttachPills"));
    // With the horizontal hint ignored, a long row of pills cannot widen the composer; the flow
    // layout wraps within the width it is given.
    m_attachPills->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_attachPillsLayout = new ChatFlowLayout(m_attachPills, 0, 4, 4);
    m_attachPills->hide();
    wrap->addWidget(m_attachPills);
    m_attachPillsWrap->hide();
    shell->addWidget(m_attachPillsWrap);

    m_prompt = new QPlainTextEdit(m_composerShell);
    m_prompt->setObjectName(QStringLiteral("chatPrompt"));
    // Tab moves on to the next control instead of inserting a tab character, which keeps the
    // composer usable from the keyboard.
    m_prompt->setTabChangesFocus(true);
    m_prompt->setFrameShape(QFrame::NoFrame);
    m_prompt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_prompt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_prompt->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_prompt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The default document margin would shift the text away from the row margins set below and add
    // height that syncComposerHeight does not count.
    m_prompt->document()->setDocumentMargin(0);
    QPalette pal = m_prompt->palette();
    // The colour is set for each group, because a palette keeps them apart and the placeholder
    // would otherwise change when the window loses focus.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::PlaceholderText, QColor(0x8A, 0x89, 0x83));
    m_prompt->setPalette(pal);
    // Both need the filter: key events arrive at the editor itself, while mouse and drop events go
    // to its viewport.
    m_prompt->installEventFilter(this);
    m_prompt->viewport()->installEventFilter(this);
    // The text keeps off the shell's rounded edge, in line with the pills
    // above it and the toolbar below (a frame's own margins follow its style).
    auto *promptRow = new QHBoxLayout;
    promptRow->setContentsMargins(12, 4, 12, 0);
    promptRow->setSpacing(0);
    promptRow->addWidget(m_prompt);
    shell->addLayout(promptRow);

    m_composerToolbar = new QWidget(m_composerShell);
    m_composerToolbar->setObjectName(QStringLiteral("chatComposerToolbar"));
    auto *bar = new QHBoxLayout(m_composerToolbar);
    bar->setContentsMargins(10, 6, 10, 8);
    bar->setSpacing(6);

    m_modeCombo = new QComboBox(m_composerToolbar);
    m_modeCombo->setObjectName(QStringLiteral("chatModeCombo"));
    m_modeCombo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_modeCombo->setMinimumWidth(0);
    m_modeCombo->setFrame(false);
    m_modeCombo->setCursor(Qt::PointingHandCursor);
    // The order must match the list of names in retranslateUi, which sets texts by index. The id
    // kept as item data is what the rest of the code reads, so translated names do not affect it.
    for (const char *id : {"agent", "plan", "ask", "debug", "multitask"})
        m_modeCombo->addItem(QString(), QString::fromLatin1(id));
    // An unknown stored mode makes findData return -1, which qMax turns into 0, the "agent" item.
    // This happens before currentIndexChanged is connected, so restoring the mode does not run
    // onModeChanged.
    m_modeCombo->setCurrentIndex(qMax(0, m_modeCombo->findData(storedModeId(m_conversationId))));
    bar->addWidget(m_modeCombo);

    m_modelTrigger = new ModelPickerTrigger(m_composerToolbar);
    m_modelTrigger->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_modelTrigger->setMinimumWidth(0);
    if (m_services.settings) {
        m_modelTrigger->setSettings(m_services.settings);
        QString model;
        if (m_services.agentSessions) {
            if (const ConversationRecord *record = m_services.agentSessions->session(m_conversationId))
                model = record->model;
        }
        // The model recorded for the conversation wins; the general setting is used when there is
        // no record or its model is empty.
        m_modelTrigger->setSelectedId(model.isEmpty() ? m_services.settings->aiModel() : model);
        connect(m_services.settings, &AppSettings::aiSettingsChanged, this, &ChatPage::refreshModelTrigger);
    }
    if (ModelCatalog::instance())
        connect(ModelCatalog::instance(), &ModelCatalog::changed, this, &ChatPage::refreshModelTrigger);
    connect(m_modelTrigger, &ModelPickerTrigger::pickerRequested, this, &ChatPage::openModelPicker);
    bar->addWidget(m_modelTrigger);
    bar->addStretch(1);

    m_contextRing = new ContextUsageRing(m_composerToolbar);
    bar->addWidget(m_contextRing, 0, Qt::AlignVCenter);
    m_usageChip = new QPushButton(m_composerToolbar);
    m_usageChip->setObjectName(QStringLiteral("chatUsageChip"));
    m_usageChip->setFlat(true);
    m_usageChip->setCursor(Qt::PointingHandCursor);
    m_usageChip->setFocusPolicy(Qt::TabFocus);
    m_usageChip->hide();
    bar->addWidget(m_usageChip);

    auto *cluster = new QWidget(m_composerToolbar);
    cluster->setObjectName(QStringLiteral("chatComposerIconCluster"));
    cluster->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto *clusterBox = hbox(cluster, 0, 2);
    m_attachButton = new QToolButton(cluster);
    m_attachButton->setObjectName(QStringLiteral("chatAttachButton"));
    styleComposerIconButton(m_attachButton);
    clusterBox->addWidget(m_attachButton);
    m_overflowButton = new QToolButton(cluster);
    m_overflowButton->setObjectName(QStringLiteral("chatOverflowButton"));
    styleComposerIconButton(m_overflowButton);
    m_overflowButton->setPopupMode(QToolButton::DelayedPopup);
    // The menu is not attached to the button here. The click handler below fills, places and opens
    // it itself.
    m_overflowMenu = new QMenu(m_overflowButton);
    clusterBox->addWidget(m_overflowButton);
    bar->addWidget(cluster, 0, Qt::AlignVCenter);

    m_sendButton = new QPushButton(m_composerToolbar);
    m_sendButton->setObjectName(QStringLiteral("chatSendButton"));
    m_stopButton = new QPushButton(m_composerToolbar);
    m_stopButton->setObjectName(QStringLiteral("chatStopButton"));
    // Both buttons have the same fixed size and neighbouring places, so replacing one with the
    // other does not shift the toolbar.
    for (QPushButton *b : {m_sendButton, m_stopButton}) {
        b->setFixedSize(32, 32);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        bar->addWidget(b);
    }
    m_stopButton->hide();

    // Offered through the model picker and the overflow menu; kept out of the row.
    m_modelControls = new QWidget(m_composerToolbar);
    m_modelControls->setObjectName(QStringLiteral("chatModelControls"));
    m_modelControls->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_modelControls->setProperty("besideModel", true);
    auto *controls = hbox(m_modelControls, 0, 5);
    m_effortLabel = new QLabel(m_modelControls);
    m_effortLabel->setObjectName(QStringLiteral("chatModelEffortLabel"));
    controls->addWidget(m_effortLabel, 0, Qt::AlignVCenter);
    m_effortCombo = new QComboBox(m_modelControls);
    m_effortCombo->setObjectName(QStringLiteral("chatModelEffortCombo"));
    m_effortCombo->setCursor(Qt::PointingHandCursor);
    // Filled before the change signal is connected, so that adding the first item, which also
    // selects it, writes nothing to the settings.
    for (const QString &id : ModelSelection::effortIds())
        m_effortCombo->addItem(ModelSelection::effortLabel(id), id);
    controls->addWidget(m_effortCombo, 0, Qt::AlignVCenter);
    m_fastButton = new QToolButton(m_modelControls);
    m_fastButton->setObjectName(QStringLiteral("chatModelFastButton"));
    m_fastButton->setCheckable(true);
    m_fastButton->setCursor(Qt::PointingHandCursor);
    controls->addWidget(m_fastButton, 0, Qt::AlignVCenter);
    m_modelControls->hide();
    m_designButton = new QToolButton(m_composerToolbar);
    m_designButton->setObjectName(QStringLiteral("chatDesignButton"));
    styleComposerIconButton(m_designButton);
    m_designButton->setCheckable(true);
    // The stored state is applied before toggled is connected. Otherwise opening a page with
    // design mode on would publish the browser event in the handler below.
    m_designButton->setChecked(AgentModeStore::instance()->designMode());
    m_designButton->hide();
    m_resumeButton = new QPushButton(m_composerToolbar);
    m_resumeButton->setObjectName(QStringLiteral("ghostButton"));
    m_resumeButton->setCursor(Qt::PointingHandCursor);
    m_resumeButton->hide();
    m_undoButton = new QPushButton(m_composerToolbar);
    m_undoButton->setObjectName(QStringLiteral("ghostButton"));
    m_undoButton->setCursor(Qt::PointingHandCursor);
    m_undoButton->hide();

    shell->addWidget(m_composerToolbar);
    column->addWidget(m_composerShell);

    connect(m_prompt, &QPlainTextEdit::textChanged, this, &ChatPage::onComposerTextChanged);
    // Setting the text width below makes the layout report its size again:
    // only a new height is news, else the two would keep each other going.
    connect(m_prompt->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this](const QSizeF &size) {
                // The height is counted in lines here, so typing that adds or removes no line
                // stops at this check and costs no height pass.
                if (size.height() == m_composerDocumentHeight)
                    return;
                m_composerDocumentHeight = size.height();
                m_composerHeightTimer->start();
            });
    connect(m_sendButton, &QPushButton::clicked, this, &ChatPage::sendPrompt);
    connect(m_stopButton, &QPushButton::clicked, this, &ChatPage::cancelActive);
    connect(m_resumeButton, &QPushButton::clicked, this, &ChatPage::resumeAfterCancel);
    connect(m_undoButton, &QPushButton::clicked, this, &ChatPage::undoLastAgentTurn);
    connect(m_attachButton, &QToolButton::clicked, this, &ChatPage::pickAttachment);
    connect(m_overflowMenu, &QMenu::aboutToShow, this, &ChatPage::rebuildOverflowMenu);
    connect(m_overflowButton, &QToolButton::clicked, this, [this] {
        // The menu is filled before it is measured, since both the emptiness check and the size
        // hint depend on its entries.
        rebuildOverflowMenu();
        if (m_overflowMenu->isEmpty())
            return;
        const QSize menu = m_overflowMenu->sizeHint();
        // Aligns the right edges: a button 24 wide and a menu 180 wide give x = -156. A menu
        // narrower than the button starts at 0. The y offset in the next line puts the menu 4
        // pixels above the button.
        const int x = m_overflowButton->width() - qMax(m_overflowButton->width(), menu.width());
        m_overflowMenu->popup(m_overflowButton->mapToGlobal(QPoint(x, -menu.height() - 4)));
    });
    connect(m_usageChip, &QPushButton::clicked, this, &ChatPage::showUsagePopover);
    connect(m_modeCombo, &QComboBox::currentIndexChanged, this, &ChatPage::onModeChanged);
    connect(m_effortCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A combo box reports -1 when it has no current item, for instance after being cleared,
        // and there is no value to store then.
        if (index < 0 || !m_services.settings)
            return;
        const QString model = selectedModelId();
        const QString value = m_effortCombo->itemData(index).toString();
        // For an automatic model the choice is stored as what to optimise for, not tied to a model
        // id; for the rest it is stored under the selected model.
        if (ModelSelection::isAutoId(model))
            m_services.settings->setAutoOptimizeFor(value);
        else
            m_services.settings->setModelEffort(model, value);
    });
    connect(m_fastButton, &QToolButton::toggled, this, [this](bool checked) {
        const QString model = selectedModelId();
        // Fast mode is stored per model, so a toggle while an automatic model is selected is not
        // saved.
        if (!ModelSelection::isAutoId(model) && m_services.settings)
            m_services.settings->setModelFast(model, checked);
    });
    connect(m_designButton, &QToolButton::toggled, this, [this](bool checked) {
        AgentModeStore::instance()->setDesignMode(checked);
        if (BrowserAutomation::instance())
            BrowserAutomation::instance()->setDesignMode(checked);
        // The browser is brought forward only when design mode is switched on; switching it off
        // leaves the panels as they are.
        if (checked && m_services.eventBus)
            m_services.eventBus->publish(QStringLiteral("browser.reveal"), QString(),
                                         QJsonObject{{QStringLiteral("position"), QStringLiteral("active")}});
    });
}

// Runs once while the page is built and again after each theme change, because composerToolIcon
// bakes the current palette into the pixels. The chevrons are redrawn from their flags, so an
// expanded strip keeps its direction.
void ChatPage::applyComposerToolIcons()
{
    m_attachButton->setIcon(composerToolIcon(drawAttach));
    m_designButton->setText(QStringLiteral("\u25C7"));
    m_designButton->setToolTip(tr("Design Mode"));
    m_overflowButton->setIcon(composerToolIcon(drawMore));
    applyComposerChevron(m_todoToggle, m_todoExpanded);
    applyComposerChevron(m_reviewChevron, m_reviewExpanded);
}

void ChatPage::retranslateUi()
{
    m_sendButton->setText(QStringLiteral("\u2191"));
    m_sendButton->setToolTip(tr("Send (Enter) · New line (Shift+Enter)"));
    m_stopButton->setText(QStringLiteral("\u25A0"));
    m_stopButton->setToolTip(tr("Stop"));
    m_resumeButton->setText(tr("Continue"));
    m_undoButton->setText(tr("Restore Checkpoint"));
    m_undoButton->setToolTip(tr("Undo the latest agent file changes (same as restoring the last checkpoint)"));
    m_attachButton->setToolTip(tr("Attach file"));
    m_designButton->setToolTip(tr("Design Mode — inspect and restyle the live page"));
    m_overflowButton->setToolTip(tr("More"));
    // While an ask is open, the card's texts belong to that ask, and fillPermissionCard writes
    // them again. The general labels apply only when no ask is active.
    if (m_activeAskId.isEmpty()) {
        m_permissionAllowButton->setText(tr("Allow"));
        m_permissionAlwaysButton->setText(tr("Always Allow"));
        m_permissionDenyButton->setText(tr("Deny"));
    } else {
        fillPermissionCard();
    }
    m_prompt->setPlaceholderText(tr("Plan, search, build anything…"));
    m_prompt->setAccessibleName(tr("Message"));
    m_queueStrip->setAccessibleName(tr("Queued messages"));
    // Reads back the placeholder set above, so it has to stay after that call.
    m_prompt->setAccessibleDescription(m_prompt->placeholderText());
    m_reviewKeepAllButton->setText(tr("Keep All"));
    m_reviewKeepAllButton->setToolTip(tr("Keep every pending agent edit"));
    m_reviewUndoAllButton->setText(tr("Undo All"));
    m_reviewUndoAllButton->setToolTip(tr("Discard every pending agent edit"));
    m_planOpenButton->setText(tr("Open"));
    m_planBuildButton->setText(tr("Build"));
    m_planBuildParallelButton->setText(tr("Build in Parallel"));
    m_debugOpenLogButton->setText(tr("Open log"));
    m_debugLogTail->setPlaceholderText(tr("Live debug log…"));
    m_effortLabel->setText(tr("Reasoning"));
    m_effortCombo->setToolTip(tr("Reasoning effort for the selected model"));
    m_effortCombo->setAccessibleName(tr("Reasoning effort"));
    m_fastButton->setText(tr("Fast"));
    m_fastButton->setToolTip(tr("Use fast mode for the selected model"));
    m_fastButton->setAccessibleName(tr("Fast mode"));
    m_fastButton->setAccessibleDescription(tr("Toggle fast mode for the selected model"));
    // Names in the order of the ids added in buildComposer: index 2 is "ask" there and Ask here.
    // Changing an item's text keeps its data and the current selection, so no mode change is
    // signalled.
    const QStringList modes{tr("Agent"), tr("Plan"), tr("Ask"), tr("Debug"), tr("Multitask")};
    for (int i = 0; i < modes.size(); ++i)
        m_modeCombo->setItemText(i, modes.at(i));
    m_emptyTitle->hide();
    m_emptyHint->hide();
    rebuildAttachmentPills();
    // The strip's file names carry a mark of the direction they were set in.
    refreshReviewStrip();
    refreshChrome();
    refreshUsageChip();
    refreshDebugPanel();
    refreshTodoPanel();
    // isHidden tests for an explicit hide and works before the page itself is shown. isVisible
    // would be false then, even for a strip that is due to appear.
    if (m_planStrip && !m_planStrip->isHidden())
        refreshPlanPanel();
    refreshQueueStrip();
    refreshEmptyChips();
    refreshComposerModelControls();
}

// --- chrome ---

void ChatPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A smaller width is a passing state, such as a collapsed pane, and gives nothing useful to
    // lay out. relayoutComposer repeats the test for its other callers.
    if (width() >= 48)
        relayoutComposer();
}

void ChatPage::hideEvent(QHideEvent *event)
{
    // Called before the base handler, so the draft does not have to wait for its 450 ms timer once
    // the page is out of sight.
    flushComposerDraft();
    QWidget::hideEvent(event);
}

void ChatPage::relayoutComposer()
{
    // Margins and widths changed below can resize child widgets and lead back here before the pass
    // ends; the flag breaks that loop. It has to be cleared on the way out, so any early return
    // added after it is set must reset it too.
    if (m_relayoutInProgress || !m_composerColumn || !m_composerDock)
        return;
    const int w = width();
    if (w < 48)
        return;
    m_relayoutInProgress = true;
    // The side margin grows in steps with the page width, and reserve is twice that margin. A page
    // 800 wide gets 16 on each side and leaves 768 for the column; one 500 wide gets 12 and leaves
    // 476.
    int side = 8;
    int reserve = 16;
    int bottom = 14;
    if (w >= 640) {
        side = 16;
        reserve = 32;
        bottom = 22;
    } else if (w >= 400) {
        side = 12;
        reserve = 24;
        bottom = 18;
    }
    // The larger bottom margin is for a chat without content. Once the transcript has items, the
    // composer moves down until its bottom margin equals the side one.
    if (!m_transcript || m_transcript->itemCount() > 0)
        bottom = side;
    const QMargins margins = m_composerDockLayout->contentsMargins();
    // Setting margins invalidates the layout even when they are equal, so they are compared first.
    if (margins.left() != side || margins.right() != side || margins.bottom() != bottom)
        m_composerDockLayout->setContentsMargins(side, 4, side, bottom);

    const int available = w - reserve;
    const int maxWidth = m_services.settings
                             ? m_services.settings->preference(QStringLiteral("chat_max_width")).toInt()
                             : 0;
    int e = available;
    // A limit of 760 is treated like no limit, as are 0 and a value that is not a number;
    // applyConversationChrome does the same for the transcript. With a limit of 900, a page 1200
    // wide leaves 1168, so the column is fixed at 900 and centred. A page 800 wide leaves 768 and
    // the column fills it.
    if (maxWidth != 760 && maxWidth > 0 && available > maxWidth) {
        m_composerDockLayout->setStretch(0, 1);
        m_composerDockLayout->setStretch(1, 0);
        m_composerDockLayout->setStretch(2, 1);
        if (m_composerColumn->width() != maxWidth || m_composerColumn->minimumWidth() != maxWidth)
            m_composerColumn->setFixedWidth(maxWidth);
        e = maxWidth;
    } else {
        m_composerDockLayout->setStretch(0, 0);
        m_composerDockLayout->setStretch(1, 1);
        m_composerDockLayout->setStretch(2, 0);
        // Undoes setFixedWidth from an earlier wide pass. Without resetting both bounds, the
        // column would stay pinned at the old width when the page shrinks or the limit is removed.
        m_composerColumn->setMinimumWidth(0);
        m_composerColumn->setMaximumWidth(QWIDGETSIZE_MAX);
        m_composerColumn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    // From here on the column's effective width decides, not the page's. At 500, the model trigger
    // may take 168 and the mode combo 96, which leaves space for the buttons beside them.
    int triggerMax = 240;
    int comboMax = 120;
    if (e <= 379) {
        triggerMax = 128;
        comboMax = 72;
    } else if (e <= 519) {
        triggerMax = 168;
        comboMax = 96;
    }
    if (m_modelTrigger)
        m_modelTrigger->setMaximumWidth(triggerMax);
    m_modeCombo->setMaximumWidth(comboMax);

    m_modelControls->hide();
    m_designButton->hide();
    m_overflowButton->show();
    m_undoButton->hide();
    m_resumeButton->hide();
    // The less important items go first as space runs out: the usage chip needs 560 and a
    // signed-in user, the ring 440.
    m_contextRing->setVisible(e >= 440);
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    m_usageChip->setVisible(e >= 560 && signedIn);

    if (m_prompt) {
        // The text wraps by the editor's new width, which is known only after the layout has run,
        // so measuring waits for the next turn of the event loop.
        if (m_composerHeightTimer)
            m_composerHeightTimer->start();
        else
            syncComposerHeight();
    }
    m_relayoutInProgress = false;
}

// Grows the editor with its text, between one line and the room that the rest of the page leaves.
// Beyond that the editor scrolls. The result is a fixed height, so nothing else resizes the prompt
// vertically, and whatever changes the text, the width or a strip has to bring about another pass.
void ChatPage::syncComposerHeight()
{
    if (!m_prompt)
        return;
    const int lineSpacing = m_prompt->fontMetrics().lineSpacing();
    // One line plus 22 pixels of padding: a line spacing of 17 gives 39, and a spacing under 16
    // counts as 16.
    const int minimum = (lineSpacing < 16 ? 16 : lineSpacing) + 22;
    int chrome = 44;
    // What the shell holds besides the text, such as pills and toolbar, is its height minus the
    // editor's. The 44 serves as long as the editor has no height.
    if (m_composerShell && m_prompt->height() > 0)
        chrome = qMax(0, m_composerShell->height() - m_prompt->height());
    // Strips that are not visible take no space and are left out. The visible ones count with a
    // gap, 6 pixels in this group and 8 in the next.
    for (QWidget *strip : {m_todoStrip, m_planStrip, m_debugStrip, m_permissionCard}) {
        if (strip && strip->isVisible())
            chrome += strip->height() + 6;
    }
    for (QWidget *strip : {m_queueStrip, m_reviewStrip}) {
        if (strip && strip->isVisible())
            chrome += strip->height() + 8;
    }
    if (m_bannerLabel && m_bannerLabel->isVisible())
        chrome += m_bannerLabel->height();
    // A page 700 high with 60 of chrome leaves 620, which is capped at 420. One 150 high with 44
    // leaves 86, which is raised to 96, so the editor keeps a usable size even when the transcript
    // has to give way.
    const int room = qBound(96, height() - chrome - 20, 420);
    const int textWidth = m_prompt->viewport()->width();
    // The document must wrap at the visible width before its lines are counted. An unchanged width
    // is skipped because setting it makes the layout report its size again, and a width of 0 means
    // the editor is not laid out yet.
    if (textWidth > 0 && m_prompt->document()->textWidth() != textWidth)
        m_prompt->document()->setTextWidth(textWidth);
    const QMargins margins = m_prompt->contentsMargins();
    // A plain text document measures its height in lines.
    const qreal lines = m_prompt->document()->documentLayout()->documentSize().height();
    // Five lines at a spacing of 17, with no widget margins, need 85 + 22 = 107 pixels.
    const int content = int(std::ceil(lines * lineSpacing)) + margins.top() + margins.bottom() + 22;
    const int h = qMax(minimum, qMin(room, content));
    // An equal height is not set again, which spares the surrounding layouts another round.
    if (h != m_prompt->height())
        m_prompt->setFixedHeight(h);
}

// Recomputes the page's title, banner and enabled controls from the services on each call and
// keeps no state of its own, so it can be called after any change and in any order. It ends in
// relayoutComposer, which must therefore not call back into it.
void ChatPage::refreshChrome()
{
    QString title;
    if (m_services.agentSessions) {
        if (const ConversationRecord *record = m_services.agentSessions->session(m_conversationId))
            title = record->title;
    }
    if (title.isEmpty())
        title = tr("New agent");
    m_titleLabel->setText(title);
    m_titleLabel->setToolTip(title);

    // A missing session service counts as signed out.
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    const bool atCapacity = m_services.agentSessions && m_services.agentSessions->atCapacity();
    const bool creditsOut = m_services.entitlements
                            && m_services.entitlements->tone() == EntitlementsInfo::Exhausted;
    // Only the first matching reason is shown, in the order in which the user has to deal with
    // them: without a sign-in, the missing folder or the used-up credits are not mentioned yet.
    QString banner;
    if (!signedIn)
        banner = tr("Sign in to use cloud agents.");
    else if (!m_services.workspace || !m_services.workspace->isOpen())
        banner = tr("Open a folder before sending — the agent works inside your workspace.");
    else if (atCapacity && !m_busy)
        banner = tr("Too many agents are running at once (max %1). Wait for one to finish.")
                     .arg(AgentSessionService::maxConcurrentConversations());
    else if (creditsOut)
        banner = tr("Plan credits are exhausted. Top up the wallet and enable On-Demand Usage to continue.");
    m_bannerLabel->setText(banner);
    // The text is set even while a run is going on, but the banner stays out of sight until the
    // page is idle and refreshed.
    m_bannerLabel->setVisible(!banner.isEmpty() && !m_busy);
    m_statusPill->hide();

    // A prompt of spaces or line breaks counts as empty, but attachments alone are enough to send.
    const bool hasContent = !m_prompt->toPlainText().trimmed().isEmpty() || !m_attachments.isEmpty();
    bool canSend = hasContent;
    bool blocked = false;
    bool credits = false;
    // The capacity limit stops only an idle page, so a page whose own run holds a slot can still
    // send. Used-up credits block in both cases. Being signed out or having no folder open affects
    // the banner and not this button.
    if (m_services.agentSessions) {
        blocked = atCapacity && !m_busy;
        credits = creditsOut;
        if (credits) {
            canSend = false;
            blocked = true;
        } else {
            canSend = hasContent && !blocked;
        }
    }
    m_sendButton->setEnabled(canSend);
    m_prompt->setEnabled(true);
    // Model, effort and mode stay fixed during a run. The prompt above remains enabled throughout,
    // so a text can be written even when it cannot be sent yet.
    const bool controls = !credits && !m_busy;
    m_modelTrigger->setEnabled(controls);
    m_effortCombo->setEnabled(controls);
    m_modeCombo->setEnabled(controls);
    m_fastButton->setEnabled(!m_busy && !credits && !ModelSelection::isAutoId(selectedModelId()));
    m_resumeButton->setEnabled(m_resumeOffered && !blocked && !m_busy);
    // relayoutComposer follows the usage refresh so that its width and sign-in test has the last
    // word on whether the chip is visible.
    refreshUsageChip();
    relayoutComposer();
}

// Applies the user's reading preferences to the transcript and then fits the composer to them. It
// reads the settings anew on each call, so it can follow any preference change without knowing
// which one it was.
void ChatPage::applyConversationChrome()
{
    if (!m_services.settings || !m_transcript)
        return;
    AppSettings *settings = m_services.settings;
    QFont font = m_transcript->font();
    // Plan mode has its own text scale, so the result depends on the mode selected at the time of
    // the call.
    const QVariant raw = settings->preference(currentModeId() == QLatin1String("plan")
                                                  ? QStringLiteral("plan_text_size_scale")
                                                  : QStringLiteral("text_size_scale"));
    bool ok = false;
    double scale = raw.toDouble(&ok);
    // A missing or unreadable value falls back to 0.8. The bounds below keep the factor between
    // 0.8 and 1.6, which gives 8.8 to 17.6 points for the base of 11.
    if (!ok || !std::isfinite(scale))
        scale = 0.8;
    scale = qBound(0.8, scale, 1.6);
    // A font defined in pixels reports -1 as its point size and is left as it is.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(11 * scale);
    m_transcript->setFont(font);
    m_transcript->setMaximumWidth(QWIDGETSIZE_MAX);
    const int maxWidth = settings->preference(QStringLiteral("chat_max_width")).toInt();
    // Zero stands for no limit here. The widget itself may take any width; the limit applies to
    // the column of text inside it, matching the composer's rule in relayoutComposer.
    m_transcript->setColumnMaxWidth(maxWidth == 760 ? 0 : maxWidth);
    relayoutComposer();
    const QString density = settings
                                ->preference(m_embeddedInEditor ? QStringLiteral("editor_conversation_density")
                                                                : QStringLiteral("conversation_density"))
                                .toString();
    setStyleProperty(m_transcript, "compactConversation", density == QLatin1String("compact"));
    m_transcript->setCodeWordWrap(settings->preference(QStringLiteral("code_block_word_wrap")).toBool());
    if (m_prompt) {
        m_prompt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        m_prompt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_composerHeightTimer->start();
    }
}

void ChatPage::setEmbeddedInEditor(bool embedded)
{
    // The flag selects which density preference applies, so the chrome has to be applied again for
    // the change to show.
    m_embeddedInEditor = embedded;
    applyConversationChrome();
}

void ChatPage::applyModeChrome()
{
    if (!m_modeCombo)
        return;
    const QString mode = currentModeId();
    // The combo and both action buttons carry the mode as a property for style sheet rules. They
    // are repolished without comparing first, so this is meant for mode changes rather than for
    // frequent refreshes.
    for (QWidget *w : {static_cast<QWidget *>(m_modeCombo), static_cast<QWidget *>(m_sendButton),
                       static_cast<QWidget *>(m_stopButton)}) {
        w->setProperty("mode", mode);
        repolish(w);
    }
    refreshDebugPanel();
}

void ChatPage::syncEmptyComposerChrome()
{
    if (!m_composerShell)
        return;
    const bool empty = m_transcript && m_transcript->itemCount() == 0;
    const QVariant current = m_composerShell->property("emptyChat");
    // A property that was never set is invalid and would read as false. Testing for that makes the
    // first call set it even when the chat is not empty, so style rules have a definite value to
    // match.
    if (!current.isValid() || current.toBool() != empty) {
        m_composerShell->setProperty("emptyChat", empty);
        repolish(m_composerShell);
    }
}

void ChatPage::setComposerShellFlag(const char *name, bool on)
{
    // Here an unset property does count as false: switching off a flag that was never on does
    // nothing and costs no repolish.
    if (!name || !m_composerShell || m_composerShell->property(name).toBool() == on)
        return;
    m_composerShell->setProperty(name, on);
    repolish(m_composerShell);
}

QString ChatPage::currentModeId() const
{
    // Falls back to "agent" when the combo does not exist yet or has no current item, so callers
    // do not have to handle an empty id.
    const QString id = m_modeCombo ? m_modeCombo->currentData().toString() : QString();
    return id.isEmpty() ? QStringLiteral("agent") : id;
}

void ChatPage::applyReviewChevron()
{
    applyComposerChevron(m_reviewChevron, m_reviewExpanded);
}

void ChatPage::focusComposer()
{
    if (m_prompt)
        m_prompt->setFocus(Qt::OtherFocusReason);
}

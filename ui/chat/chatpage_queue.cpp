// The follow-up queue: prompts waiting for the running turn to end, shown as
// rows above the composer (send now, edit, remove).

#include "ui/chat/chatpage.h"

#include "core/account/entitlementstore.h"
#include "core/chat/agentsessionservice.h"
#include "core/settings/appsettings.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton *queueAction(QWidget *parent, const QString &glyph)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("chatQueueItemAction"));
    button->setText(glyph);
    button->setAutoRaise(true);
    button->setFixedSize(22, 22);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A queued prompt's row shows this many lines of it at most.
constexpr int kQueuedLines = 3;

// As much of `text` as `lines` lines `width` wide hold, ending in an
// ellipsis when some was left out.
QString fittedText(const QFontMetrics &metrics, const QString &text, int width, int lines)
{
    if (width <= 0)
        return text;
    const auto height = [&](const QString &shown) {
        return metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, shown).height();
    };
    const int room = height(QStringList(lines, QStringLiteral("X")).join(QLatin1Char('\n')));
    if (height(text) <= room)
        return text;
    const auto cut = [&](qsizetype size) {
        QString head = text.left(size);
        if (!head.isEmpty() && head.back().isHighSurrogate())
            head.chop(1);
        while (!head.isEmpty() && head.back().isSpace())
            head.chop(1);
        return head + QChar(0x2026);
    };
    qsizetype fits = 0;
    qsizetype over = text.size();
    while (over - fits > 1) {
        const qsizetype middle = (fits + over) / 2;
        (height(cut(middle)) <= room ? fits : over) = middle;
    }
    return cut(fits);
}

// Hides a row's actions once neither the focus nor the pointer is on it,
// unless its prompt is being edited.
void hideActionsWhenLeft(QWidget *row)
{
    QTimer::singleShot(0, row, [row] {
        auto *actions = row->findChild<QWidget *>(QStringLiteral("chatQueueItemActions"));
        QWidget *focus = QApplication::focusWidget();
        const bool focused = focus && (focus == row || row->isAncestorOf(focus));
        if (actions && !focused && !row->property("editing").toBool()
            && !row->rect().contains(row->mapFromGlobal(QCursor::pos())))
            actions->hide();
    });
}

} // namespace

bool ChatPage::isReviewPrompt(const QString &prompt)
{
    return prompt.startsWith(QLatin1String(kReviewLead));
}

QString ChatPage::queuedShown(int index) const
{
    if (index < 0 || index >= m_queuedPrompts.size())
        return {};
    if (const auto words = spokenWords(m_queuedSays.value(index), {}))
        return words();
    if (isReviewPrompt(m_queuedPrompts.at(index)))
        return tr("Agent review");
    const QString display = m_queuedDisplays.value(index);
    return display.isEmpty() ? m_queuedPrompts.at(index) : display;
}

void ChatPage::enqueueFollowUp(const QString &prompt, const QString &display, bool atFront, const QString &say)
{
    if (prompt.trimmed().isEmpty())
        return;
    // A prompt being edited stays tied to its row.
    if (atFront && m_editingQueuedIndex >= 0)
        ++m_editingQueuedIndex;
    const QString shown = display.isEmpty() ? prompt : display;
    // The two lists stay the same length, whatever an earlier edit left.
    while (m_queuedDisplays.size() < m_queuedPrompts.size())
        m_queuedDisplays.append(QString());
    while (m_queuedSays.size() < m_queuedPrompts.size())
        m_queuedSays.append(QString());
    if (atFront) {
        m_queuedPrompts.prepend(prompt);
        m_queuedDisplays.prepend(shown);
        m_queuedSays.prepend(say);
    } else {
        m_queuedPrompts.append(prompt);
        m_queuedDisplays.append(shown);
        m_queuedSays.append(say);
    }
    refreshQueueStrip();
    relayoutComposer();
}

void ChatPage::drainQueuedPrompt()
{
    if (m_queuedPrompts.isEmpty() || m_busy || !m_services.agentSessions)
        return;
    if (!m_services.agentSessions->canStart(m_conversationId))
        return;
    if (m_services.entitlements && m_services.entitlements->tone() == EntitlementsInfo::Exhausted) {
        refreshChrome();
        return;
    }
    // A restore rewrites the files the next turn would read.
    if (m_restoreRunning)
        return;
    // The prompt being edited is not sent as it was: the one behind it goes,
    // and it goes once saved when none is.
    const int next = m_editingQueuedIndex == 0 ? 1 : 0;
    if (next >= m_queuedPrompts.size()) {
        m_drainAfterEdit = true;
        return;
    }
    m_drainAfterEdit = false;
    const int edited = m_editingQueuedIndex;
    if (m_editingQueuedIndex > next)
        --m_editingQueuedIndex;
    const QString display = queuedShown(next);
    const QString prompt = m_queuedPrompts.takeAt(next);
    while (m_queuedDisplays.size() < m_queuedPrompts.size() + 1)
        m_queuedDisplays.append(QString());
    while (m_queuedSays.size() < m_queuedPrompts.size() + 1)
        m_queuedSays.append(QString());
    m_queuedDisplays.removeAt(next);
    const QString say = m_queuedSays.takeAt(next);
    refreshQueueStrip();
    relayoutComposer();
    const bool review = isReviewPrompt(prompt);
    if (!startAgentTurn(prompt, display, true, say)) {
        // Not lost: it waits in its place for the next chance.
        m_queuedPrompts.insert(next, prompt);
        m_queuedDisplays.insert(next, display);
        m_queuedSays.insert(next, say);
        m_editingQueuedIndex = edited;
        refreshQueueStrip();
        relayoutComposer();
        return;
    }
    m_drainWhenStopped = false;
    m_reviewTurn = review;
    m_lastPrompt = prompt;
    m_lastDisplayPrompt = display;
    m_autoRetryCount = 0;
}

void ChatPage::drainAfterStoppedTurn()
{
    if (!m_drainWhenStopped)
        return;
    m_drainWhenStopped = false;
    drainQueuedPrompt();
}

void ChatPage::sendQueuedNow(int index)
{
    if (index < 0 || index >= m_queuedPrompts.size())
        return;
    // The prompt being edited goes as the composer shows it.
    if (index == m_editingQueuedIndex) {
        const int size = int(m_queuedPrompts.size());
        commitEditQueuedIfNeeded();
        if (m_queuedPrompts.size() < size)
            return;
    }
    if (index > 0) {
        if (m_editingQueuedIndex >= 0 && m_editingQueuedIndex < index)
            ++m_editingQueuedIndex;
        const QString prompt = m_queuedPrompts.takeAt(index);
        const QString display = index < m_queuedDisplays.size() ? m_queuedDisplays.takeAt(index) : prompt;
        const QString say = index < m_queuedSays.size() ? m_queuedSays.takeAt(index) : QString();
        m_queuedPrompts.prepend(prompt);
        m_queuedDisplays.prepend(display);
        m_queuedSays.prepend(say);
    }
    const bool running = m_services.agentSessions && m_services.agentSessions->isRunning(m_conversationId);
    if (!m_busy && !running) {
        drainQueuedPrompt();
        refreshQueueStrip();
        return;
    }
    // A prompt sent from the queue stops the running turn unless the user
    // chose that such prompts wait: then it only moves to the head.
    if (m_services.settings
        && m_services.settings->preference(QStringLiteral("queue_manual_send_behavior")).toString()
               == QLatin1String("queue")) {
        refreshQueueStrip();
        relayoutComposer();
        return;
    }
    m_drainWhenStopped = true;
    if (m_services.agentSessions)
        m_services.agentSessions->cancel(m_conversationId);
    QTimer::singleShot(0, this, [this] {
        refreshQueueStrip();
        relayoutComposer();
    });
    // Usually the stopped turn has closed by then; when it has not, its end
    // drains the queue instead.
    QTimer::singleShot(400, this, &ChatPage::drainQueuedPrompt);
}

void ChatPage::beginEditQueuedAt(int index)
{
    if (index < 0 || index >= m_queuedPrompts.size() || !m_prompt)
        return;
    m_editingQueuedIndex = index;
    const QString text = queuedShown(index);
    m_suppressDraftSave = true;
    m_prompt->setPlainText(text);
    m_suppressDraftSave = false;
    m_prompt->moveCursor(QTextCursor::End);
    focusComposer();
    refreshQueueStrip();
    syncComposerHeight();
}

bool ChatPage::commitEditQueuedIfNeeded()
{
    if (m_editingQueuedIndex < 0)
        return false;
    const int index = m_editingQueuedIndex;
    if (index >= m_queuedPrompts.size()) {
        m_editingQueuedIndex = -1;
        return false;
    }
    const QString text = m_prompt ? m_prompt->toPlainText().trimmed() : QString();
    if (text.isEmpty()) {
        removeQueuedAt(index);
    } else {
        // The model text is the composed context (files, mentions) followed
        // by the words shown; an edit replaces the words and keeps the context.
        const QString oldModel = m_queuedPrompts.at(index);
        QString oldDisplay = m_queuedDisplays.value(index);
        if (oldDisplay.isEmpty())
            oldDisplay = oldModel;
        const QString context = oldModel.endsWith(oldDisplay) ? oldModel.chopped(oldDisplay.size()) : QString();
        while (m_queuedDisplays.size() <= index)
            m_queuedDisplays.append(QString());
        m_queuedPrompts[index] = context + text;
        m_queuedDisplays[index] = text;
        // Edited, it is the user's prompt: shown in their words.
        if (index < m_queuedSays.size())
            m_queuedSays[index].clear();
        m_editingQueuedIndex = -1;
    }
    if (m_prompt) {
        m_suppressDraftSave = true;
        m_prompt->clear();
        m_suppressDraftSave = false;
    }
    syncComposerHeight();
    refreshQueueStrip();
    drainHeldByEdit();
    return true;
}

void ChatPage::drainHeldByEdit()
{
    if (!m_drainAfterEdit || m_editingQueuedIndex >= 0)
        return;
    m_drainAfterEdit = false;
    drainQueuedPrompt();
}

void ChatPage::removeQueuedAt(int index)
{
    if (index < 0 || index >= m_queuedPrompts.size())
        return;
    m_queuedPrompts.removeAt(index);
    if (index < m_queuedDisplays.size())
        m_queuedDisplays.removeAt(index);
    if (index < m_queuedSays.size())
        m_queuedSays.removeAt(index);
    if (m_editingQueuedIndex == index)
        m_editingQueuedIndex = -1;
    else if (m_editingQueuedIndex > index)
        --m_editingQueuedIndex;
    refreshQueueStrip();
    relayoutComposer();
    drainHeldByEdit();
}

void ChatPage::refreshQueueStrip()
{
    if (!m_queueStrip || !m_queueLayout)
        return;
    // Rows are kept and refilled in place: a queue fed one prompt at a time
    // would otherwise build every row again for each prompt. Rows past the
    // queue go later, not under the click that removed their prompt.
    QList<QWidget *> rows;
    for (int i = 0; i < m_queueLayout->count(); ++i) {
        if (QWidget *w = m_queueLayout->itemAt(i)->widget())
            rows.append(w);
    }
    while (rows.size() > m_queuedPrompts.size()) {
        QWidget *w = rows.takeLast();
        // The focus on a row that goes moves to the same part of the row
        // above, which now shows the prompt after the removed one; hidden,
        // the row would throw it out of the queue.
        QWidget *focus = QApplication::focusWidget();
        if (focus && !rows.isEmpty() && (focus == w || w->isAncestorOf(focus))) {
            QWidget *above = rows.constLast();
            QWidget *same = above;
            if (focus != w) {
                const auto parts = w->findChildren<QToolButton *>(QStringLiteral("chatQueueItemAction"));
                const auto partsAbove = above->findChildren<QToolButton *>(QStringLiteral("chatQueueItemAction"));
                const qsizetype at = parts.indexOf(focus);
                if (at >= 0 && at < partsAbove.size())
                    same = partsAbove.at(at);
            }
            if (auto *actions = above->findChild<QWidget *>(QStringLiteral("chatQueueItemActions")))
                actions->show();
            same->setFocus(Qt::OtherFocusReason);
        }
        m_queueLayout->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    for (int i = 0; i < m_queuedPrompts.size(); ++i) {
        QWidget *row = i < rows.size() ? rows.at(i) : addQueueRow(i);
        const bool editing = i == m_editingQueuedIndex;
        row->setProperty("editing", editing);
        const QString shown = queuedShown(i);
        row->setProperty("queuedText", shown);
        row->setAccessibleName(tr("Queued message: %1").arg(shown));
        fitQueuedText(row);
        if (auto *actions = row->findChild<QWidget *>(QStringLiteral("chatQueueItemActions"))) {
            // A refill leaves the actions the focus is on: hidden, they
            // would throw it elsewhere.
            QWidget *focus = QApplication::focusWidget();
            actions->setVisible(editing || (focus && (focus == row || row->isAncestorOf(focus))));
            // Told at each fill, so a change of language reaches kept rows.
            const QStringList tips{tr("Send now"), tr("Edit queued message"), tr("Remove from queue")};
            const auto buttons = actions->findChildren<QToolButton *>(QStringLiteral("chatQueueItemAction"),
                                                                     Qt::FindDirectChildrenOnly);
            for (int b = 0; b < buttons.size() && b < tips.size(); ++b)
                buttons.at(b)->setToolTip(tips.at(b));
        }
        row->style()->unpolish(row);
        row->style()->polish(row);
    }
    m_queueStrip->setVisible(!m_queuedPrompts.isEmpty());
    QTimer::singleShot(0, m_queueStrip, [this] { fitQueueStrip(); });
}

void ChatPage::fitQueueStrip()
{
    // As tall as its rows up to its cap, past which it scrolls; the prompt
    // being edited is scrolled to once the rows are laid out.
    {
        auto *scroll = qobject_cast<QScrollArea *>(m_queueStrip);
        if (!scroll || m_queuedPrompts.isEmpty())
            return;
        m_queueLayout->activate();
        const int rows = m_queueLayout->totalMinimumSize().height();
        // The sheet's border lies outside the rows' port.
        const int chrome = qMax(0, scroll->height() - scroll->viewport()->height());
        const int height = qMin(scroll->maximumHeight(), rows + chrome);
        if (scroll->minimumHeight() != height)
            scroll->setMinimumHeight(height);
        if (m_editingQueuedIndex < 0 || m_editingQueuedIndex >= m_queueLayout->count())
            return;
        if (QWidget *row = m_queueLayout->itemAt(m_editingQueuedIndex)->widget())
            scroll->ensureWidgetVisible(row, 0, 0);
    }
}

QWidget *ChatPage::addQueueRow(int i)
{
    auto *row = new QWidget(m_queueList);
    row->setObjectName(QStringLiteral("chatQueueItem"));
    row->setProperty("queueIndex", i);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setAttribute(Qt::WA_Hover);
    row->setCursor(Qt::PointingHandCursor);
    row->installEventFilter(this);
    // Whole at its own height: a long queue scrolls instead of squeezing it.
    row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *box = new QHBoxLayout(row);
    box->setContentsMargins(8, 1, 4, 1);
    box->setSpacing(8);

    auto *indicator = new QLabel(QStringLiteral("\u25CB"), row);
    indicator->setObjectName(QStringLiteral("chatQueueItemIndicator"));
    indicator->setFixedWidth(16);
    indicator->setAlignment(Qt::AlignCenter);
    box->addWidget(indicator, 0, Qt::AlignVCenter);

    auto *text = new QLabel(row);
    text->setObjectName(QStringLiteral("chatQueueItemText"));
    text->setWordWrap(true);
    text->setProperty("queuePart", true);
    text->installEventFilter(this);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setTextFormat(Qt::PlainText);
    box->addWidget(text, 1);

    auto *actions = new QWidget(row);
    actions->setObjectName(QStringLiteral("chatQueueItemActions"));
    auto *actionBox = new QHBoxLayout(actions);
    actionBox->setContentsMargins(0, 0, 0, 0);
    actionBox->setSpacing(2);
    QToolButton *sendNow = queueAction(actions, QStringLiteral("\u2191"));
    QToolButton *edit = queueAction(actions, QStringLiteral("\u270E"));
    QToolButton *remove = queueAction(actions, QStringLiteral("\u00D7"));
    actionBox->addWidget(sendNow);
    actionBox->addWidget(edit);
    actionBox->addWidget(remove);
    for (QToolButton *button : {sendNow, edit, remove}) {
        button->setProperty("queuePart", true);
        button->installEventFilter(this);
    }
    // Tab goes from the strip through each row and its actions, in order,
    // to the composer under them.
    QWidget *before = m_queueStrip;
    if (i > 0) {
        if (QWidget *previous = m_queueLayout->itemAt(i - 1)->widget()) {
            const auto actionsBefore = previous->findChildren<QToolButton *>(QStringLiteral("chatQueueItemAction"));
            if (!actionsBefore.isEmpty())
                before = actionsBefore.constLast();
        }
    }
    row->setFocusPolicy(Qt::TabFocus);
    box->addWidget(actions, 0, Qt::AlignVCenter);
    connect(sendNow, &QToolButton::clicked, this, [this, i] { sendQueuedNow(i); });
    connect(edit, &QToolButton::clicked, this, [this, i] { beginEditQueuedAt(i); });
    connect(remove, &QToolButton::clicked, this, [this, i] { removeQueuedAt(i); });
    m_queueLayout->addWidget(row);
    // Each moves alone: a row's buttons do not follow it.
    for (QWidget *next : {static_cast<QWidget *>(row), static_cast<QWidget *>(sendNow), static_cast<QWidget *>(edit),
                          static_cast<QWidget *>(remove)}) {
        if (before)
            QWidget::setTabOrder(before, next);
        before = next;
    }
    return row;
}

void ChatPage::fitQueuedText(QWidget *row)
{
    auto *text = row ? row->findChild<QLabel *>(QStringLiteral("chatQueueItemText")) : nullptr;
    if (!text)
        return;
    const QString full = row->property("queuedText").toString();
    const int width = text->contentsRect().width();
    const QString shown = fittedText(text->fontMetrics(), full, width, kQueuedLines);
    if (text->text() != shown)
        text->setText(shown);
    // The row is as tall as the lines shown, whatever it was laid out at
    // before; the strip follows.
    if (width > 0) {
        const QMargins margins = text->contentsMargins();
        const int height = text->fontMetrics().boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, shown).height()
                           + margins.top() + margins.bottom();
        if (text->minimumHeight() != height || text->maximumHeight() != height) {
            text->setFixedHeight(height);
            QTimer::singleShot(0, m_queueStrip, [this] { fitQueueStrip(); });
        }
    }
    // Cut short, the whole prompt shows under the pointer.
    row->setToolTip(shown == full ? QString() : full);
}

void ChatPage::handleQueuePartEvent(QWidget *part, QEvent *event)
{
    QWidget *row = part->parentWidget();
    while (row && !row->property("queueIndex").isValid())
        row = row->parentWidget();
    if (!row)
        return;
    switch (event->type()) {
    case QEvent::Resize:
        if (qobject_cast<QLabel *>(part))
            fitQueuedText(row);
        break;
    case QEvent::FocusIn:
        if (auto *actions = row->findChild<QWidget *>(QStringLiteral("chatQueueItemActions")))
            actions->show();
        break;
    case QEvent::FocusOut:
        hideActionsWhenLeft(row);
        break;
    default:
        break;
    }
}

bool ChatPage::handleQueueRowEvent(QWidget *row, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        // The rebuild deletes the old rows later, not under this event.
        beginEditQueuedAt(row->property("queueIndex").toInt());
        return true;
    }
    auto *actions = row->findChild<QWidget *>(QStringLiteral("chatQueueItemActions"));
    if (!actions)
        return false;
    const bool editing = row->property("editing").toBool();
    switch (event->type()) {
    case QEvent::FocusIn:
        actions->show();
        break;
    case QEvent::FocusOut:
        hideActionsWhenLeft(row);
        break;
    case QEvent::KeyPress: {
        // From the keys: Return or F2 edits the prompt, Delete removes it.
        const int key = static_cast<QKeyEvent *>(event)->key();
        const int index = row->property("queueIndex").toInt();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_F2) {
            beginEditQueuedAt(index);
            return true;
        }
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            removeQueuedAt(index);
            return true;
        }
        break;
    }
    case QEvent::Enter:
    case QEvent::HoverEnter:
        actions->show();
        break;
    case QEvent::Leave:
        if (!editing)
            actions->setVisible(row->rect().contains(row->mapFromGlobal(QCursor::pos())));
        break;
    case QEvent::HoverLeave:
        if (!editing)
            actions->hide();
        break;
    default:
        break;
    }
    return false;
}

// The small rows that say how a turn goes: thinking, the agent's status line,
// the turn error with Retry, system lines and summaries.
#include "ui/transcript/chattranscriptview.h"

#include "ui/theme/brandpalette.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/markdownrenderer.h"
#include "ui/transcript/shimmerlabel.h"
#include "ui/transcript/wrappedlabel.h"

#include <algorithm>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Sweeps of a status line that waits on the user before it rests.
constexpr int kWaitingSweeps = 2;

// Turns raw thought text into the rich text that the body label expects, in the theme's secondary
// colour made partly transparent. The colour is read at each call, so updating a row after a theme
// change recolours it.
QString thinkingHtml(const QString &text)
{
    QColor colour = BrandPalette::current().textSecondary;
    colour.setAlpha(140);
    // Escaping has to come before the line breaks are put in, or the <br/> tags would be escaped
    // as well and show as text.
    QString body = text.toHtmlEscaped();
    body.replace(QLatin1Char('\n'), QLatin1String("<br/>"));
    // HexArgb keeps the alpha in the colour's name; the default form would drop it. Both values
    // are passed to one arg() call, so a "%1" inside the thought is not taken for a placeholder.
    return QStringLiteral("<div style=\"color:%1; font-size:12px; line-height:1.5;\">%2</div>")
        .arg(colour.name(QColor::HexArgb), body);
}

void applyTextDirection(QLabel *label, const QString &text)
{
    // The first strong character decides, so a status that starts with a
    // number and then Persian still reads right to left.
    // Absolute: a plain right in a right-to-left label is drawn on the left.
    const bool rtl = TextDirection::isRightToLeft(text);
    label->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    label->setAlignment(Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
}

void setShimmering(QLabel *label, bool on)
{
    // Takes a plain QLabel because the callers look labels up by that type. A null pointer or a
    // label of another class fails the cast and nothing happens.
    if (auto *shimmer = qobject_cast<ShimmerLabel *>(label))
        shimmer->setShimmering(on);
}

} // namespace

void ChatTranscriptView::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

qint64 ChatTranscriptView::nowMs() const
{
    // An empty clock falls back to system time. Start and end of a thought are both read here, so
    // changing the clock in between would measure across two time bases.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

// ---- Makers ----

QFrame *ChatTranscriptView::makeThinkingRow(const Item &item)
{
    auto *row = new QFrame(buildParent(m_column));
    // The object names set in this maker are how updateThinkingRow() and finishThinking() find the
    // parts again; rename them in step.
    row->setObjectName(QStringLiteral("chatThinkRow"));
    row->setAttribute(Qt::WA_StyledBackground);
    row->setAttribute(Qt::WA_Hover);
    row->setProperty("expandable", true);
    auto *box = new QVBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);

    auto *header = new QWidget(row);
    header->setObjectName(QStringLiteral("chatThinkHeader"));
    header->setAttribute(Qt::WA_Hover);
    auto *head = new QHBoxLayout(header);
    head->setContentsMargins(0, 1, 0, 1);
    head->setSpacing(4);
    auto *chevron = new QToolButton(header);
    chevron->setObjectName(QStringLiteral("chatThinkChevron"));
    chevron->setAutoRaise(true);
    chevron->setFocusPolicy(Qt::NoFocus);
    chevron->setCursor(Qt::PointingHandCursor);
    // Made again, it opens as the user left it.
    const bool open = item.opened.value_or(false);
    applyChevronIcon(chevron, open);
    // Made transparent rather than hidden, so the chevron keeps its place in the layout and the
    // title does not move sideways when it appears.
    setWidgetOpacity(chevron, open ? 1.0 : 0.0);
    head->addWidget(chevron, 0, Qt::AlignVCenter);
    auto *title = new ShimmerLabel(header);
    title->setObjectName(QStringLiteral("chatThinkTitle"));
    QFont font = title->font();
    font.setPixelSize(12);
    title->setFont(font);
    title->setText(item.running ? tr("Thinking") : item.name);
    setShimmering(title, item.running);
    head->addWidget(title, 0, Qt::AlignVCenter);
    head->addStretch(1);
    box->addWidget(header);

    auto *body = new QLabel(row);
    body->setObjectName(QStringLiteral("chatThinkBody"));
    body->setWordWrap(true);
    // Rich text is set explicitly because the body receives the markup from thinkingHtml(), which
    // has already escaped the thought itself.
    body->setTextFormat(Qt::RichText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setText(thinkingHtml(item.text.trimmed()));
    body->setVisible(open);
    box->addWidget(body);

    QWidget *rowPointer = row;
    connect(chevron, &QToolButton::clicked, this, [this, rowPointer, chevron, body] {
        // isHidden() reads the body's own state. isVisible() would also be false when a parent is
        // hidden, which says nothing about whether the thought is folded.
        const bool expanded = body->isHidden();
        // The row's widget is passed, not an index: this handler outlives changes to the list,
        // which can shift the row's position.
        noteOpened(rowPointer, expanded);
        body->setVisible(expanded);
        applyChevronIcon(chevron, expanded);
        syncGlassChevron(rowPointer);
    });
    // The casts give the three widgets one common type, which the braced list needs.
    for (QWidget *watched : {static_cast<QWidget *>(row), header, static_cast<QWidget *>(title)})
        watched->installEventFilter(this);
    return row;
}

void ChatTranscriptView::updateThinkingRow(QWidget *row, const Item &item)
{
    // Callers pass item.content unchecked, and it is null while the row has no widget. The item
    // keeps the data until the row is built.
    if (!row)
        return;
    if (auto *title = row->findChild<QLabel *>(QStringLiteral("chatThinkTitle"))) {
        // The item's own name wins, whether a headline or the final duration. The general words
        // stand in just when it is empty.
        title->setText(!item.name.isEmpty() ? item.name : item.running ? tr("Thinking") : tr("Thought"));
        setShimmering(title, item.running);
    }
    if (auto *body = row->findChild<QLabel *>(QStringLiteral("chatThinkBody")))
        body->setText(thinkingHtml(item.text.trimmed()));
    syncGlassChevron(row);
}

QWidget *ChatTranscriptView::makeStatusRow(const Item &item)
{
    auto *row = new QWidget(buildParent(m_column));
    row->setObjectName(QStringLiteral("chatAgentStatus"));
    auto *box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    auto *label = new ShimmerLabel(row);
    label->setObjectName(QStringLiteral("chatAgentStatusLabel"));
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(13);
    label->setFont(font);
    // A limit of 0 applies while nothing awaits approval, otherwise kWaitingSweeps.
    // syncWaitingMotion() applies the same rule to a row already built, so change both together.
    label->setSweepLimit(m_awaitingApproval.isEmpty() ? 0 : kWaitingSweeps);
    box->addWidget(label, 0, Qt::AlignVCenter);
    box->addStretch(1);
    // Filling goes through the update method, so a new row and a refreshed one look alike. It has
    // to come after the label is named, since the update finds it by that name.
    updateStatusRow(row, item);
    return row;
}

void ChatTranscriptView::updateStatusRow(QWidget *row, const Item &item)
{
    auto *label = row ? row->findChild<QLabel *>(QStringLiteral("chatAgentStatusLabel")) : nullptr;
    if (!label)
        return;
    label->setText(item.text);
    // Worked out anew for each text, because one row is reused for successive statuses that may
    // differ in direction.
    applyTextDirection(label, item.text);
    setShimmering(label, item.running);
}

// Brings motion in line with whether approvals are pending: it adjusts the sweep limit of the
// status row, then either rests the pulse or starts it again. It reads m_awaitingApproval, so that
// has to be up to date before the call.
void ChatTranscriptView::syncWaitingMotion()
{
    const bool waiting = !m_awaitingApproval.isEmpty();
    if (m_statusIndex >= 0 && m_statusIndex < m_items.size() && m_items.at(m_statusIndex).content) {
        if (auto *label = m_items.at(m_statusIndex).content->findChild<ShimmerLabel *>(
                QStringLiteral("chatAgentStatusLabel")))
            label->setSweepLimit(waiting ? kWaitingSweeps : 0);
    }
    if (waiting) {
        // Stops the pulse but not m_spinnerTimer: a waiting shell or await call may still have a
        // countdown to show. tickSpinners() stops the timer itself when there is none.
        stopSpinnerPulse();
        return;
    }
    // A failed turn's row is "running" while it can be retried: it never moves.
    const bool running = std::any_of(m_items.cbegin(), m_items.cend(), [](const Item &item) {
        // The same three conditions as in tickSpinners(). If they differed, the timer could be
        // started here and stopped again at its next tick.
        return item.running && item.content && item.kind != Error;
    });
    if (running)
        startBusyMotion();
}

QWidget *ChatTranscriptView::makeErrorRow(const Item &item)
{
    auto *row = new QWidget(buildParent(m_column));
    row->setObjectName(QStringLiteral("chatTurnError"));
    auto *box = new QHBoxLayout(row);
    // Inside its border: the text never touches it.
    box->setContentsMargins(10, 6, 6, 6);
    box->setSpacing(10);
    auto *label = new QLabel(row);
    label->setObjectName(QStringLiteral("chatTurnErrorLabel"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(label, 1, Qt::AlignVCenter);
    // `running` stands for retryable on an error item. The button is created here or not at all,
    // so a change of that flag needs a new row, which showTurnError() makes.
    if (item.running) {
        auto *retry = new QPushButton(row);
        retry->setObjectName(QStringLiteral("chatTurnRetry"));
        retry->setCursor(Qt::PointingHandCursor);
        retry->setDefault(false);
        // In a dialog an auto-default button can be pressed by Enter; switched off, so that a key
        // meant for something else does not retry the turn.
        retry->setAutoDefault(false);
        box->addWidget(retry, 0, Qt::AlignTop);
        connect(retry, &QPushButton::clicked, this, &ChatTranscriptView::retryRequested);
    }
    // The button has no caption until this call, which finds both parts by the names given above.
    updateErrorRow(row, item);
    return row;
}

void ChatTranscriptView::updateErrorRow(QWidget *row, const Item &item)
{
    if (!row)
        return;
    if (auto *label = row->findChild<QLabel *>(QStringLiteral("chatTurnErrorLabel"))) {
        label->setText(item.text);
        applyTextDirection(label, item.text);
    }
    // The caption is translated again at each update, so a row kept through a language change can
    // follow it.
    if (auto *retry = row->findChild<QPushButton *>(QStringLiteral("chatTurnRetry")))
        retry->setText(tr("Retry"));
}

QLabel *ChatTranscriptView::makeSystem(const QString &text)
{
    auto *label = new WrappedLabel(text, buildParent(m_column));
    label->setObjectName(QStringLiteral("chatSystemLine"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTextDirection(label, text);
    return label;
}

QLabel *ChatTranscriptView::makeSummary(const QString &html)
{
    // The text is rendered as markup, so whoever fills a Summary item has to escape its plain
    // parts, as the two append methods for summaries do.
    auto *label = new WrappedLabel(buildParent(m_column));
    label->setObjectName(QStringLiteral("chatTurnSummary"));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With external links on, QLabel would open the address itself and not emit linkActivated, and
    // citationClicked would not be sent.
    label->setOpenExternalLinks(false);
    label->setLayoutDirection(Qt::LeftToRight);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setText(html);
    connect(label, &QLabel::linkActivated, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
    return label;
}

// ---- Thinking ----

void ChatTranscriptView::appendThinkingDelta(const QString &delta)
{
    if (delta.isEmpty())
        return;
    // The status row goes before m_thinkingIndex is read or taken below, so its removal does not
    // come between finding the index and using it.
    hideAgentStatus();
    if (isThinkingRunning()) {
        Item &item = m_items[m_thinkingIndex];
        item.text += delta;
        // Passes the whole text gathered so far, not the delta: the body is rendered anew each
        // time.
        updateThinkingRow(item.content, item);
        scrollToBottomIfNeeded(false);
        return;
    }
    Item &item = appendHolderItem(Thinking);
    item.running = true;
    item.streaming = true;
    item.text = delta;
    // Kept as a function so the wording can be asked for again, for example in another language.
    // item.name holds its latest result, and the two are set together.
    item.words = [] { return tr("Thinking"); };
    item.name = item.words();
    m_thinkingStartedMs = nowMs();
    m_thinkingIndex = int(m_items.size()) - 1;
    realizeAppended(m_thinkingIndex);
    startBusyMotion();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::setThinkingHeadline(const QString &headline)
{
    const QString trimmed = headline.trimmed();
    // A blank headline becomes an empty function, which the overload below reads as a return to
    // the general "Thinking".
    setThinkingHeadline(trimmed.isEmpty() ? std::function<QString()>() : [trimmed] { return trimmed; });
}

void ChatTranscriptView::setThinkingHeadline(std::function<QString()> words)
{
    if (!isThinkingRunning())
        return;
    Item &item = m_items[m_thinkingIndex];
    // Decided before `words` is moved from in the next statement. If the function later yields
    // blank text, the name becomes empty and updateThinkingRow() supplies the general word.
    const bool none = !words || words().trimmed().isEmpty();
    item.words = none ? std::function<QString()>([] { return tr("Thinking"); })
                      : [words = std::move(words)] { return words().trimmed(); };
    item.name = item.words();
    updateThinkingRow(item.content, item);
}

void ChatTranscriptView::finishThinking()
{
    if (m_thinkingIndex < 0 || m_thinkingIndex >= m_items.size())
        return;
    Item &item = m_items[m_thinkingIndex];
    // Wider than isThinkingRunning(): a row still marked as streaming is finished as well. For a
    // row already finished both flags are false, so a second call changes nothing.
    if (item.kind != Thinking || !(item.running || item.streaming))
        return;
    item.running = false;
    item.streaming = false;
    // A thought of nothing but whitespace leaves no row behind, and the index is cleared because
    // its row is gone.
    if (item.text.trimmed().isEmpty()) {
        removeItemAt(m_thinkingIndex);
        m_thinkingIndex = -1;
        return;
    }
    // One second is both the lower bound and the answer when no start time was noted. Otherwise
    // the time is rounded: 2400 ms gives 2, 2600 ms gives 3, and 300 ms is raised to 1.
    int seconds = 1;
    if (m_thinkingStartedMs > 0)
        seconds = qMax(1, int((nowMs() - m_thinkingStartedMs + 500) / 1000));
    // The seconds are captured by value, so asking for the words later translates them again
    // without changing the duration.
    item.words = [seconds] { return tr("Thought for %n second(s)", nullptr, seconds); };
    item.name = item.words();
    // Its body folds when it ends, whatever the user had done.
    item.opened.reset();
    updateThinkingRow(item.content, item);
    // updateThinkingRow() sets texts but leaves the fold alone, so a row already built is folded
    // by hand here.
    if (item.content) {
        if (QWidget *body = item.content->findChild<QWidget *>(QStringLiteral("chatThinkBody")))
            body->hide();
        applyChevronIcon(item.content->findChild<QToolButton *>(QStringLiteral("chatThinkChevron")), false);
        syncGlassChevron(item.content);
    }
    applySpinnerOpacity();
}

bool ChatTranscriptView::isThinkingRunning() const
{
    // finishThinking() leaves the index on the finished row, so an index in range is not enough:
    // kind and running have to agree.
    return m_thinkingIndex >= 0 && m_thinkingIndex < m_items.size() && m_items.at(m_thinkingIndex).kind == Thinking
           && m_items.at(m_thinkingIndex).running;
}

// ---- Status and error ----

void ChatTranscriptView::showAgentStatus(const QString &text)
{
    const QString trimmed = text.trimmed();
    showAgentStatus(trimmed.isEmpty() ? std::function<QString()>() : [trimmed] { return trimmed; });
}

void ChatTranscriptView::showAgentStatus(std::function<QString()> words)
{
    const QString trimmed = words ? words().trimmed() : QString();
    // Tested before the thinking check, so blank text hides the status even while a thought runs,
    // whereas new text is ignored during one.
    if (trimmed.isEmpty()) {
        hideAgentStatus();
        return;
    }
    if (isThinkingRunning())
        return;
    m_statusText = trimmed;
    auto said = [words = std::move(words)] { return words().trimmed(); };
    // An existing status row is rewritten where it stands; a new one is appended just when there
    // is none at the index. Successive statuses therefore do not pile up.
    if (m_statusIndex >= 0 && m_statusIndex < m_items.size() && m_items.at(m_statusIndex).kind == Status) {
        Item &item = m_items[m_statusIndex];
        item.text = trimmed;
        item.words = std::move(said);
        item.running = true;
        updateStatusRow(item.content, item);
    } else {
        Item &item = appendHolderItem(Status);
        item.text = trimmed;
        item.words = std::move(said);
        item.running = true;
        m_statusIndex = int(m_items.size()) - 1;
        realizeAppended(m_statusIndex);
    }
    startBusyMotion();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::hideAgentStatus()
{
    int index = -1;
    if (m_statusIndex >= 0 && m_statusIndex < m_items.size() && m_items.at(m_statusIndex).kind == Status) {
        index = m_statusIndex;
    } else {
        // When the index does not lead to a status row, the last one in the list is taken instead.
        // One call removes at most one row.
        for (qsizetype i = m_items.size() - 1; i >= 0 && index < 0; --i) {
            if (m_items.at(i).kind == Status)
                index = int(i);
        }
    }
    if (index >= 0)
        removeItemAt(index);
    // Cleared even when nothing was found, so the next status starts from a known state.
    m_statusIndex = -1;
    m_statusText.clear();
}

void ChatTranscriptView::showTurnError(const QString &text, bool retryable)
{
    const QString trimmed = text.trimmed();
    showTurnError(trimmed.isEmpty() ? std::function<QString()>() : [trimmed] { return trimmed; }, retryable);
}

void ChatTranscriptView::showTurnError(std::function<QString()> words, bool retryable)
{
    // Both old rows go before the new one is appended, so m_errorIndex below is taken from the
    // list as it then stands.
    hideTurnError();
    hideAgentStatus();
    Item &item = appendHolderItem(Error);
    item.words = [words = std::move(words)] {
        // An empty function and one that returns blank text both lead to the general message. This
        // is checked at each call, so the row has words whichever way the source changes.
        const QString said = words ? words().trimmed() : QString();
        return said.isEmpty() ? tr("Something went wrong") : said;
    };
    item.text = item.words();
    item.running = retryable;
    m_errorIndex = int(m_items.size()) - 1;
    realizeAppended(m_errorIndex);
    scrollToBottomIfNeeded(true);
}

void ChatTranscriptView::hideTurnError()
{
    int index = -1;
    if (m_errorIndex >= 0 && m_errorIndex < m_items.size() && m_items.at(m_errorIndex).kind == Error) {
        index = m_errorIndex;
    } else {
        // Falls back to the last error row when the index is stale, as hideAgentStatus() does for
        // the status.
        for (qsizetype i = m_items.size() - 1; i >= 0 && index < 0; --i) {
            if (m_items.at(i).kind == Error)
                index = int(i);
        }
    }
    if (index >= 0)
        removeItemAt(index);
    m_errorIndex = -1;
}

// ---- System lines and summaries ----

void ChatTranscriptView::appendSystem(const QString &text)
{
    // The text is captured as it is, so asking again returns the same words; callers who want them
    // translated anew use the other overload.
    appendSystem([text] { return text; });
}

void ChatTranscriptView::appendSystem(std::function<QString()> words)
{
    if (!words)
        return;
    Item &item = appendHolderItem(System);
    // Called before the function is moved into the item; in the other order an emptied function
    // could be called. An empty function adds no row, but empty text does.
    item.text = words();
    item.words = std::move(words);
    realizeAppended(int(m_items.size()) - 1);
    // Rows far from the viewport drop their widgets only in a window sync.
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendTurnFileSummary(const QList<QJsonObject> &files)
{
    // A single changed file, like none, gets no summary row.
    if (files.size() < 2)
        return;
    QString links;
    int linked = 0;
    for (const QJsonObject &file : files) {
        const QString path = file.value(QStringLiteral("path")).toString();
        if (path.isEmpty())
            continue;
        // Counts links rather than list positions, so an entry without a path at the front leaves
        // no stray separator.
        if (linked > 0)
            links += QStringLiteral("<span class=\"dim\"> \u00b7 </span>");
        // Address and name are both escaped, as they go into markup. One arg() call fills both, so
        // percent signs in the address are not mistaken for placeholders.
        links += QStringLiteral("<a href=\"%1\">%2</a>")
                     .arg(escapeHtml(fileHref(path, 0)), escapeHtml(ChatToolView::displayFileName(path)));
        if (++linked == 6) {
            links += QStringLiteral("<span class=\"dim\"> \u2026</span>");
            break;
        }
    }
    // The full size of the list, entries without a path included. Eight files with paths give a
    // count of 8, six links and an ellipsis.
    const int count = int(files.size());
    Item &item = appendHolderItem(Summary);
    // The links are captured as finished markup, while the count's wording is translated at each
    // call.
    item.words = [count, links] {
        return QStringLiteral("<span class=\"sum\">%1</span> ").arg(escapeHtml(tr("Changed %n file(s)", nullptr, count)))
               + links;
    };
    item.text = item.words();
    const int index = int(m_items.size()) - 1;
    realizeAppended(index);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendActivitySummary(const QString &text)
{
    const QString trimmed = text.trimmed();
    appendActivitySummary(trimmed.isEmpty() ? std::function<QString()>() : [trimmed] { return trimmed; });
}

void ChatTranscriptView::appendActivitySummary(std::function<QString()> words)
{
    // The words are called once here to test them, so a blank summary adds no row.
    if (!words || words().trimmed().isEmpty())
        return;
    Item &item = appendHolderItem(Summary);
    item.words = [words = std::move(words)] {
        // Escaped at each call, because the result is shown as rich text and the caller's words
        // are plain.
        return QStringLiteral("<span class=\"sum\">%1</span>").arg(escapeHtml(words().trimmed()));
    };
    item.text = item.words();
    const int index = int(m_items.size()) - 1;
    realizeAppended(index);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

// Tool rows of the transcript: one collapsible row per tool call (or per
// cluster of like calls), its body, the live shell output and the file
// change cards with their review.
#include "ui/transcript/chattranscriptview.h"

#include "core/git/textdiff.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/theme/brandpalette.h"
#include "ui/transcript/chatfilechangecard.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <algorithm>
#include <functional>

namespace {

constexpr int kUnlimited = 16777215;
constexpr qsizetype kShellCap = 81920;
constexpr int kHitLimit = 12;

const char *const kShellOutputProperty = "shellOutput";
const QString kToolRow = QStringLiteral("chatToolRow");
const QString kThinkRow = QStringLiteral("chatThinkRow");

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

template <typename T>
T *child(QWidget *row, const char *name)
{
    return row ? row->findChild<T *>(QLatin1String(name)) : nullptr;
}

void repolish(QWidget *widget)
{
    if (!widget)
        return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QIcon tintedActionIcon(const QColor &colour, const std::function<void(QPainter &, const QRectF &)> &draw)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    draw(painter, QRectF(1.5, 1.5, 13, 13));
    painter.end();
    return QIcon(pixmap);
}

std::function<void(QPainter &, const QRectF &)> iconChevron(bool expanded)
{
    return [expanded](QPainter &painter, const QRectF &r) {
        QPainterPath path;
        const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
        if (expanded) {
            path.moveTo(x + 0.22 * w, y + 0.36 * h);
            path.lineTo(x + 0.5 * w, y + 0.7 * h);
            path.lineTo(x + 0.78 * w, y + 0.36 * h);
        } else {
            path.moveTo(x + 0.36 * w, y + 0.22 * h);
            path.lineTo(x + 0.7 * w, y + 0.5 * h);
            path.lineTo(x + 0.36 * w, y + 0.78 * h);
        }
        painter.drawPath(path);
    };
}

QIcon iconStop(const QColor &colour)
{
    return tintedActionIcon(colour, [colour](QPainter &painter, const QRectF &r) {
        const qreal side = 0.42 * r.width();
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), 1.2, 1.2);
    });
}


QString htmlEscape(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return out;
}

QString fileLinkHtml(const QString &path, const ChatToolView::ReadSpan &span)
{
    QString html = QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(htmlEscape(ChatTranscriptView::fileHref(path, span.start)),
                            htmlEscape(ChatToolView::displayFileName(path)));
    if (span.start > 0)
        html += QStringLiteral(" <span style=\"color:%1;\">%2</span>")
                    .arg(BrandPalette::current().textSecondary.name(), htmlEscape(span.label()));
    return html;
}

// Arguments that are missing, an empty object or blank text.
bool argsMissingIn(const QJsonObject &payload)
{
    return ChatToolView::argumentsMissing(payload);
}

// An in-progress payload laid over the kept one: the sub-agent keys stay as
// the sub-agent operations left them, arguments are merged key by key.
QJsonObject mergeProgress(const QJsonObject &kept, const QJsonObject &incoming)
{
    static const QSet<QString> subagentKeys{key("nested_progress"), key("child_task_id"), key("child_conversation_id"),
                                            key("nested_shell_output"), key("nested_shell_active")};
    QJsonObject merged = kept;
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        if (subagentKeys.contains(it.key()))
            continue;
        if (it.key() == QLatin1String("arguments")) {
            QJsonObject args = merged.value(it.key()).toObject();
            const QJsonObject more = it.value().toObject();
            for (auto a = more.begin(); a != more.end(); ++a)
                args.insert(a.key(), a.value());
            merged.insert(it.key(), args);
            continue;
        }
        merged.insert(it.key(), it.value());
    }
    return merged;
}

} // namespace

void applyChevronIcon(QToolButton *button, bool expanded)
{
    if (!button)
        return;
    // Running rows refill on every event: the chevron is painted again only
    // when its state or colour changed.
    const QColor colour = BrandPalette::current().textMuted;
    const QString painted = colour.name(QColor::HexArgb) + (expanded ? QLatin1Char('v') : QLatin1Char('>'));
    if (button->property("chevronPainted").toString() == painted)
        return;
    button->setProperty("chevronPainted", painted);
    button->setIcon(tintedActionIcon(colour, iconChevron(expanded)));
    button->setIconSize(QSize(10, 10));
    button->setText(QString());
}

// ---- family forwarders and text helpers ----

bool ChatTranscriptView::isGrepTool(const QString &name) { return ChatToolView::isGrepTool(name); }
bool ChatTranscriptView::isSearchTool(const QString &name) { return ChatToolView::isSearchTool(name); }
bool ChatTranscriptView::isReadTool(const QString &name) { return ChatToolView::isReadTool(name); }
bool ChatTranscriptView::isExploreTool(const QString &name) { return ChatToolView::isExploreTool(name); }
bool ChatTranscriptView::isWriteTool(const QString &name) { return ChatToolView::isWriteTool(name); }
bool ChatTranscriptView::isEditTool(const QString &name) { return ChatToolView::isEditTool(name); }
bool ChatTranscriptView::isDeleteTool(const QString &name) { return ChatToolView::isDeleteTool(name); }
bool ChatTranscriptView::sameToolFamily(const QString &a, const QString &b) { return ChatToolView::sameToolFamily(a, b); }

QString ChatTranscriptView::toolVerb(const QString &name, bool running)
{
    return ChatToolView::toolVerb(name, running);
}

QString ChatTranscriptView::clusteredVerb(const Item &item)
{
    return ChatToolView::clusteredVerb(item.name, item.payload, item.clusterPayloads, item.done, item.running);
}

QString ChatTranscriptView::toolHeadline(const QString &name, const QJsonObject &payload, bool done)
{
    return ChatToolView::objectLabel(name, payload, done);
}

int ChatTranscriptView::searchFileCount(const QJsonObject &payload)
{
    return ChatToolView::searchFileCount(payload);
}

QString ChatTranscriptView::truncateOneLine(const QString &text, int max)
{
    QString one = text;
    one.replace(QLatin1Char('\n'), QLatin1Char(' '));
    one.replace(QLatin1Char('\r'), QLatin1Char(' '));
    one = one.simplified();
    if (one.size() <= max)
        return one;
    return one.left(qMax(0, max - 1)) + QChar(0x2026);
}

QString ChatTranscriptView::compactJson(const QJsonValue &value, int max)
{
    QString text;
    if (value.isObject())
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    else if (value.isArray())
        text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    else if (value.isBool())
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else if (value.isDouble())
        text = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    else
        text = value.toString();
    return truncateOneLine(text, max);
}

QJsonObject ChatTranscriptView::mergedToolPayload(const QString &toolCallId, const QJsonObject &payload) const
{
    if (toolCallId.isEmpty())
        return payload;
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind != Tool)
            continue;
        if (item.toolCallId == toolCallId) {
            QJsonObject merged = item.payload;
            ChatToolView::copyArgsIfMissing(&merged, payload);
            return merged.isEmpty() ? payload : merged;
        }
        for (const QJsonObject &member : item.clusterPayloads) {
            if (member.value(key("tool_call_id")).toString() != toolCallId)
                continue;
            QJsonObject merged = member;
            ChatToolView::copyArgsIfMissing(&merged, payload);
            ChatToolView::copyArgsIfMissing(&merged, item.payload);
            return merged;
        }
    }
    return payload;
}

// ---- rows from tool events ----

void ChatTranscriptView::appendToolCard(const QString &tool, const QJsonObject &payload, bool finished)
{
    hideAgentStatus();
    finishThinking();
    const QString callId = payload.value(key("tool_call_id")).toString();
    const QString errorCode = payload.value(key("error_code")).toString();
    if (finished) {
        // The call now waits for the user's answer: its row stays running.
        if (errorCode == QLatin1String("permission_requires_ask"))
            finished = false;
        if (payload.value(key("hide_from_client")).toBool() || errorCode == QLatin1String("smart_mode_blocked")) {
            hideClientHiddenToolCall(callId, tool);
            return;
        }
        if (finished) {
            const int index = findToolIndex(tool, callId, true);
            if (index >= 0)
                finishToolRow(index, tool, callId, payload);
            else if (!tryClusterTool(tool, payload, true))
                appendToolRow(tool, callId, payload, true);
            return;
        }
    }

    int index = -1;
    if (!callId.isEmpty())
        index = findToolIndex(tool, callId, false);
    if (index < 0 && !tool.isEmpty()) {
        for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
            const Item &item = m_items.at(i);
            if (item.kind != Tool || !item.running || item.done
                || item.name.compare(tool, Qt::CaseInsensitive) != 0)
                continue;
            if (callId.isEmpty() || item.toolCallId.isEmpty() || item.toolCallId == callId
                || item.toolCallId.startsWith(QLatin1String("stream_")) || callId.startsWith(QLatin1String("stream_"))) {
                index = int(i);
                break;
            }
        }
    }
    if (index >= 0) {
        updateToolRowInPlace(index, tool, callId, payload);
        return;
    }
    if (!tryClusterTool(tool, payload, false))
        appendToolRow(tool, callId, payload, false);
}

void ChatTranscriptView::finishToolRow(int index, const QString &tool, const QString &callId, const QJsonObject &payload)
{
    realize(index);
    Item &item = m_items[index];
    QJsonObject merged = payload;
    if (argsMissingIn(merged) && !argsMissingIn(item.payload))
        merged.insert(key("arguments"), item.payload.value(key("arguments")));
    for (const char *name : {"nested_progress", "child_task_id", "nested_shell_output", "child_conversation_id"}) {
        if (!merged.contains(key(name)) && item.payload.contains(key(name)))
            merged.insert(key(name), item.payload.value(key(name)));
    }
    const QJsonObject data = merged.value(key("data")).toObject();
    const QJsonValue childValue = data.value(key("child_conversation_id"));
    const QString childConv = childValue.isString() ? childValue.toString() : data.value(key("conversation_id")).toString();
    if (!childConv.isEmpty() && merged.value(key("child_conversation_id")).toString().isEmpty())
        merged.insert(key("child_conversation_id"), childConv);

    if (item.clusterPayloads.isEmpty()) {
        item.payload = merged;
        item.done = true;
        item.running = false;
    } else {
        bool matched = false;
        bool othersRunning = false;
        for (QJsonObject &member : item.clusterPayloads) {
            if (!matched && (callId.isEmpty() || member.value(key("tool_call_id")).toString() == callId)) {
                QJsonObject replaced = merged;
                if (argsMissingIn(replaced) && !argsMissingIn(member))
                    replaced.insert(key("arguments"), member.value(key("arguments")));
                replaced.insert(key("_done"), true);
                member = replaced;
                matched = true;
            } else if (!member.value(key("_done")).toBool()) {
                othersRunning = true;
            }
        }
        item.done = !othersRunning;
        item.running = othersRunning;
    }
    if (!tool.isEmpty())
        item.name = tool;
    if (item.content)
        updateToolRow(item.content, item);
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::updateToolRowInPlace(int index, const QString &tool, const QString &callId,
                                              const QJsonObject &payload)
{
    realize(index);
    Item &item = m_items[index];
    // A call clustered into the row: its own payload takes the update.
    if (!callId.isEmpty() && item.toolCallId != callId) {
        for (QJsonObject &member : item.clusterPayloads) {
            if (member.value(key("tool_call_id")).toString() != callId)
                continue;
            if (member.value(key("_done")).toBool()) {
                member = mergeProgress(member, payload);
            } else {
                member = mergeProgress(member, payload);
                item.running = true;
                item.done = false;
            }
            if (item.content)
                updateToolRow(item.content, item);
            scrollToBottomIfNeeded(false);
            return;
        }
    }
    QJsonObject merged = mergeProgress(item.payload, payload);
    if (!tool.isEmpty()) {
        item.name = tool;
        merged.insert(key("tool"), tool);
    }
    if (!callId.isEmpty()) {
        item.toolCallId = callId;
        merged.insert(key("tool_call_id"), callId);
    }
    item.payload = merged;
    // A late in-progress event of a finished call (a sub-agent's result step,
    // a partial that lost the race) is news about that call, not a new run.
    const bool reopen = item.running || !item.done;
    if (reopen) {
        item.done = false;
        item.running = true;
        if (item.startedAtMs < 1)
            item.startedAtMs = nowMs();
    }
    if (item.content)
        updateToolRow(item.content, item);
    if (reopen)
        startBusyMotion();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendToolRow(const QString &tool, const QString &callId, const QJsonObject &payload,
                                       bool finished)
{
    Item &item = appendHolderItem(Tool);
    item.name = tool;
    item.toolCallId = callId;
    item.payload = payload;
    item.done = finished;
    item.running = !finished;
    item.startedAtMs = finished ? 0 : nowMs();
    item.content = realizeContent(item);
    if (auto *box = qobject_cast<QVBoxLayout *>(item.holder->layout()))
        box->addWidget(item.content);
    fadeIn(item.content);
    if (!finished)
        startBusyMotion();
    scrollToBottomIfNeeded(false);
}

int ChatTranscriptView::findToolIndex(const QString &tool, const QString &toolCallId, bool runningOnly) const
{
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind != Tool)
            continue;
        if (!toolCallId.isEmpty()) {
            if (item.toolCallId == toolCallId)
                return int(i);
            for (const QJsonObject &member : item.clusterPayloads) {
                if (member.value(key("tool_call_id")).toString() == toolCallId)
                    return int(i);
            }
            continue;
        }
        if (!runningOnly)
            return -1;
        if (item.running && (tool.isEmpty() || item.name.compare(tool, Qt::CaseInsensitive) == 0))
            return int(i);
    }
    return -1;
}

bool ChatTranscriptView::tryClusterTool(const QString &tool, const QJsonObject &payload, bool finished)
{
    if (!(ChatToolView::isExploreTool(tool) || ChatToolView::isSearchTool(tool)) || ChatToolView::isEditTool(tool)
        || ChatToolView::isDeleteTool(tool))
        return false;
    if (m_items.isEmpty() || m_items.constLast().kind != Tool || !ChatToolView::sameToolFamily(m_items.constLast().name, tool))
        return false;
    const QString callId = payload.value(key("tool_call_id")).toString();
    if (!callId.isEmpty() && callId == m_items.constLast().toolCallId)
        return false;
    if (finished && findToolIndex(tool, callId, true) != -1)
        return false;
    const int index = int(m_items.size() - 1);
    Item &item = m_items[index];
    if (item.clusterPayloads.isEmpty()) {
        QJsonObject first = item.payload;
        first.insert(key("_done"), item.done);
        item.clusterPayloads.append(first);
    }
    QJsonObject next = payload;
    next.insert(key("_done"), finished);
    item.clusterPayloads.append(next);
    item.running = item.running || !finished;
    item.done = item.done && finished;
    realize(index);
    if (m_items.at(index).content)
        updateToolRow(m_items.at(index).content, m_items.at(index));
    scrollToBottomIfNeeded(false);
    return true;
}

void ChatTranscriptView::hideClientHiddenToolCall(const QString &toolCallId, const QString &toolName)
{
    if (!toolCallId.isEmpty()) {
        const int index = findToolIndex(QString(), toolCallId, true);
        if (index >= 0) {
            Item &item = m_items[index];
            // In a cluster only that call goes; the row keeps the others.
            if (item.clusterPayloads.size() > 1) {
                qsizetype at = -1;
                for (qsizetype k = 0; k < item.clusterPayloads.size(); ++k) {
                    if (item.clusterPayloads.at(k).value(key("tool_call_id")).toString() == toolCallId) {
                        at = k;
                        break;
                    }
                }
                if (at < 0 && item.toolCallId == toolCallId)
                    at = 0;
                if (at >= 0) {
                    item.clusterPayloads.removeAt(at);
                    if (at == 0 || item.toolCallId == toolCallId) {
                        QJsonObject first = item.clusterPayloads.constFirst();
                        first.remove(key("_done"));
                        item.payload = first;
                        item.toolCallId = first.value(key("tool_call_id")).toString();
                        const QString name = first.value(key("tool")).toString();
                        if (!name.isEmpty())
                            item.name = name;
                    }
                    bool running = false;
                    for (const QJsonObject &member : std::as_const(item.clusterPayloads))
                        running = running || !member.value(key("_done")).toBool();
                    if (item.clusterPayloads.size() == 1) {
                        item.payload = item.clusterPayloads.constFirst();
                        item.payload.remove(key("_done"));
                        item.clusterPayloads.clear();
                    }
                    item.running = running;
                    item.done = !running;
                    realize(index);
                    if (m_items.at(index).content)
                        updateToolRow(m_items.at(index).content, m_items.at(index));
                    return;
                }
            }
            removeItemAt(index);
            return;
        }
    }
    if (toolName.isEmpty())
        return;
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind == Tool && !item.done && item.name.compare(toolName, Qt::CaseInsensitive) == 0) {
            removeItemAt(int(i));
            return;
        }
    }
}

// ---- the row widget ----

QWidget *ChatTranscriptView::makeToolRow(const Item &item)
{
    auto *row = new QFrame(m_column);
    row->setObjectName(kToolRow);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setAttribute(Qt::WA_Hover);
    auto *rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    auto *header = new QWidget(row);
    header->setObjectName(QStringLiteral("chatToolHeader"));
    header->setAttribute(Qt::WA_Hover);
    auto *head = new QHBoxLayout(header);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(4);

    auto *chevron = new QToolButton(header);
    chevron->setObjectName(QStringLiteral("chatToolChevron"));
    chevron->setAutoRaise(true);
    chevron->setFocusPolicy(Qt::NoFocus);
    chevron->setCursor(Qt::PointingHandCursor);
    applyChevronIcon(chevron, false);
    setWidgetOpacity(chevron, 0.0);
    head->addWidget(chevron, 0, Qt::AlignVCenter);

    auto *dot = new QWidget(header);
    dot->setObjectName(QStringLiteral("chatSubagentDot"));
    dot->setFixedSize(8, 8);
    dot->setAttribute(Qt::WA_StyledBackground);
    dot->hide();
    head->addWidget(dot, 0, Qt::AlignVCenter);

    auto *verb = new QLabel(header);
    verb->setObjectName(QStringLiteral("chatToolVerb"));
    QFont verbFont = verb->font();
    verbFont.setPixelSize(13);
    verbFont.setWeight(QFont::Medium);
    verb->setFont(verbFont);
    head->addWidget(verb, 0, Qt::AlignVCenter);
    QFont detailFont = verbFont;
    detailFont.setWeight(QFont::Normal);

    auto *chip = new QLabel(header);
    chip->setObjectName(QStringLiteral("chatSubagentChip"));
    chip->setFont(detailFont);
    chip->hide();
    head->addWidget(chip, 0, Qt::AlignVCenter);

    auto *status = new QLabel(header);
    status->setObjectName(QStringLiteral("chatSubagentStatus"));
    status->setFont(detailFont);
    status->hide();
    head->addWidget(status, 0, Qt::AlignVCenter);

    auto *detail = new QLabel(header);
    detail->setObjectName(QStringLiteral("chatToolDetail"));
    detail->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    detail->setMinimumWidth(0);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    detail->setOpenExternalLinks(false);
    detail->setWordWrap(false);
    detail->setFont(detailFont);
    head->addWidget(detail, 1, Qt::AlignVCenter);

    auto *cancel = new QToolButton(header);
    cancel->setObjectName(QStringLiteral("chatToolCancel"));
    cancel->setAutoRaise(true);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->setIcon(iconStop(BrandPalette::current().textMuted));
    cancel->setIconSize(QSize(14, 14));
    cancel->setFixedSize(18, 18);
    cancel->setToolTip(tr("Stop subagent"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->hide();
    head->addWidget(cancel, 0, Qt::AlignVCenter);

    auto *openChild = new QToolButton(header);
    openChild->setObjectName(QStringLiteral("chatToolOpenChild"));
    openChild->setAutoRaise(true);
    openChild->setFocusPolicy(Qt::NoFocus);
    openChild->hide();
    head->addWidget(openChild, 0, Qt::AlignVCenter);
    rowLayout->addWidget(header);

    auto *body = new QWidget(row);
    body->setObjectName(QStringLiteral("chatToolBody"));
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(18, 4, 0, 6);
    bodyLayout->setSpacing(4);

    auto *nested = new QLabel(body);
    nested->setObjectName(QStringLiteral("chatToolNested"));
    nested->setTextFormat(Qt::RichText);
    nested->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    nested->setOpenExternalLinks(false);
    nested->setWordWrap(true);
    nested->setFont(verbFont);
    nested->hide();
    bodyLayout->addWidget(nested);

    auto *quote = new QLabel(body);
    quote->setObjectName(QStringLiteral("chatSubagentQuote"));
    quote->setWordWrap(true);
    quote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    quote->hide();
    bodyLayout->addWidget(quote);

    auto *terminal = new ChatToolTerminal(body);
    terminal->setMaximumHeight(180);
    terminal->hide();
    bodyLayout->addWidget(terminal);

    auto *preview = new QTextBrowser(body);
    preview->setObjectName(QStringLiteral("chatToolPreview"));
    preview->setOpenLinks(false);
    preview->setOpenExternalLinks(false);
    preview->setFrameShape(QFrame::NoFrame);
    preview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    preview->setFocusPolicy(Qt::NoFocus);
    preview->hide();
    wireBrowser(preview);
    bodyLayout->addWidget(preview);

    auto *files = new QLabel(body);
    files->setObjectName(QStringLiteral("chatToolFiles"));
    files->setTextFormat(Qt::RichText);
    files->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse
                                   | Qt::LinksAccessibleByKeyboard);
    files->setOpenExternalLinks(false);
    files->hide();
    bodyLayout->addWidget(files);

    auto *cards = new QWidget(body);
    cards->setObjectName(QStringLiteral("chatToolCards"));
    auto *cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(6);
    cards->hide();
    bodyLayout->addWidget(cards);
    body->hide();
    rowLayout->addWidget(body);

    QPointer<QWidget> rowPointer(row);
    connect(chevron, &QToolButton::clicked, this, [this, rowPointer] {
        if (!rowPointer)
            return;
        if (QWidget *b = child<QWidget>(rowPointer, "chatToolBody"))
            setToolExpanded(rowPointer, !b->isVisible(), true);
    });
    connect(cancel, &QToolButton::clicked, this, [this, rowPointer] {
        const QString id = rowPointer ? rowPointer->property("childTaskId").toString() : QString();
        if (!id.isEmpty())
            emit cancelChildTaskRequested(id);
    });
    connect(openChild, &QToolButton::clicked, this, [this, rowPointer] {
        const QString id = rowPointer ? rowPointer->property("childConversationId").toString() : QString();
        if (!id.isEmpty())
            emit openChildAgentRequested(id);
    });
    for (QWidget *watched : {header, static_cast<QWidget *>(row), static_cast<QWidget *>(verb),
                             static_cast<QWidget *>(detail)})
        watched->installEventFilter(this);
    fillToolRow(row, item);
    return row;
}

void ChatTranscriptView::updateToolRow(QWidget *row, const Item &item)
{
    fillToolRow(row, item);
}

void ChatTranscriptView::refitToolRow(QWidget *row)
{
    if (!row)
        return;
    for (QTextBrowser *browser : row->findChildren<QTextBrowser *>()) {
        if (browser->isVisible())
            fitBrowser(browser);
    }
    if (auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal"); terminal && terminal->isVisible())
        fitTerminal(terminal);
    if (QWidget *body = child<QWidget>(row, "chatToolBody"))
        body->updateGeometry();
    row->updateGeometry();
    scheduleWindowSync();
}

void ChatTranscriptView::setToolExpanded(QWidget *row, bool expand, bool animate)
{
    QWidget *body = child<QWidget>(row, "chatToolBody");
    if (!body)
        return;
    applyChevronIcon(child<QToolButton>(row, "chatToolChevron"), expand);
    if (animate && m_motionEnabled) {
        if (auto *old = body->findChild<QPropertyAnimation *>(QStringLiteral("chatExpandAnim"),
                                                               Qt::FindDirectChildrenOnly)) {
            old->setObjectName(QString());
            old->stop();
            old->deleteLater();
        }
        auto *anim = new QPropertyAnimation(body, "maximumHeight", body);
        anim->setObjectName(QStringLiteral("chatExpandAnim"));
        QPointer<QWidget> rowPointer(row);
        if (!expand) {
            anim->setDuration(130);
            anim->setEasingCurve(QEasingCurve::InCubic);
            anim->setStartValue(qMax(0, body->height()));
            anim->setEndValue(0);
            connect(anim, &QPropertyAnimation::finished, this, [this, body, rowPointer] {
                body->hide();
                body->setMaximumHeight(kUnlimited);
                syncGlassChevron(rowPointer);
            });
        } else {
            body->show();
            body->setMaximumHeight(kUnlimited);
            refitToolRow(row);
            const int target = std::max({body->sizeHint().height(), body->minimumSizeHint().height(), 24});
            body->setMaximumHeight(0);
            anim->setDuration(150);
            anim->setEasingCurve(QEasingCurve::OutCubic);
            anim->setStartValue(0);
            anim->setEndValue(target);
            connect(anim, &QPropertyAnimation::finished, this, [this, body, rowPointer] {
                body->setMaximumHeight(kUnlimited);
                refitToolRow(rowPointer);
            });
        }
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        if (expand)
            syncGlassChevron(row);
        return;
    }
    body->setMaximumHeight(kUnlimited);
    body->setVisible(expand);
    if (expand)
        refitToolRow(row);
    syncGlassChevron(row);
}

void ChatTranscriptView::syncGlassChevron(QWidget *row)
{
    if (!row)
        return;
    QToolButton *chevron = nullptr;
    QWidget *body = nullptr;
    if (row->objectName() == kToolRow) {
        chevron = child<QToolButton>(row, "chatToolChevron");
        body = child<QWidget>(row, "chatToolBody");
    } else if (row->objectName() == kThinkRow) {
        chevron = child<QToolButton>(row, "chatThinkChevron");
        body = child<QWidget>(row, "chatThinkBody");
    }
    if (!chevron)
        return;
    const bool expanded = body && !body->isHidden();
    const bool expandable = row->property("expandable").toBool();
    const bool hover = row->property("glassHover").toBool();
    applyChevronIcon(chevron, expanded);
    setWidgetOpacity(chevron, (expandable || expanded) && (expanded || hover) ? 1.0 : 0.0);
}

// ---- shell output ----

ChatTranscriptView::Item *ChatTranscriptView::lastRunningShell()
{
    int found = -1;
    for (qsizetype i = m_items.size() - 1; i >= 0 && found < 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind == Tool && ChatToolView::isShellTool(item.name) && item.running)
            found = int(i);
    }
    for (qsizetype i = m_items.size() - 1; i >= qMax<qsizetype>(0, m_items.size() - 8) && found < 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind == Tool && ChatToolView::isShellTool(item.name))
            found = int(i);
    }
    if (found < 0)
        return nullptr;
    realize(found);
    return &m_items[found];
}

void ChatTranscriptView::appendShellOutput(const QString &chunk, const QString &toolCallId)
{
    if (chunk.isEmpty())
        return;
    Item *item = nullptr;
    if (!toolCallId.isEmpty()) {
        // The chunk names its call: only that row takes it.
        const int index = findToolIndex(QString(), toolCallId, false);
        if (index < 0)
            return;
        realize(index);
        item = &m_items[index];
    } else {
        item = lastRunningShell();
    }
    if (!item || !item->content)
        return;
    if (item->holder) {
        QString output = item->holder->property(kShellOutputProperty).toString() + chunk;
        if (output.size() > kShellCap)
            output = output.right(kShellCap);
        item->holder->setProperty(kShellOutputProperty, output);
    }
    QWidget *row = item->content;
    auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal");
    if (!terminal)
        return;
    if (auto *preview = child<QTextBrowser>(row, "chatToolPreview"))
        preview->hide();
    terminal->show();
    if (QWidget *body = child<QWidget>(row, "chatToolBody"); body && body->isHidden())
        setToolExpanded(row, true, false);
    if (auto *ansi = qobject_cast<ChatToolTerminal *>(terminal)) {
        ansi->appendAnsiChunk(chunk);
        // Past the cap only the tail stays; cutting the front keeps the
        // colours of what stays and renders nothing again.
        QTextDocument *document = terminal->document();
        const int excess = document->characterCount() - 1 - int(kShellCap);
        if (excess > 0) {
            QTextCursor cut(document);
            cut.setPosition(0);
            cut.setPosition(excess, QTextCursor::KeepAnchor);
            cut.removeSelectedText();
        }
    } else {
        const QString text = terminal->toPlainText() + chunk;
        terminal->setPlainText(text.size() > kShellCap ? text.right(kShellCap) : text);
    }
    fitTerminal(terminal);
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::fitTerminal(QPlainTextEdit *terminal)
{
    if (!terminal)
        return;
    QTextDocument *document = terminal->document();
    static const QRegularExpression visible(QStringLiteral("\\S"));
    if (document->find(visible).isNull()) {
        terminal->setFixedHeight(0);
        terminal->hide();
        return;
    }
    int lines = 0;
    for (QTextBlock block = document->begin(); block.isValid() && lines <= 12; block = block.next())
        lines += block.layout() && block.layout()->lineCount() > 0 ? block.layout()->lineCount() : 1;
    const int lineHeight = terminal->fontMetrics().lineSpacing();
    const int h = int(std::ceil(double(lines) * lineHeight + 2 * document->documentMargin()));
    const int height = h > 0 && lineHeight > 0 ? qBound(22, h + 6, 180)
                                               : qMin(180, qBound(1, document->blockCount(), 12) * 16 + 10);
    // An unchanged height must not invalidate the whole column's layout.
    if (terminal->minimumHeight() != height || terminal->maximumHeight() != height)
        terminal->setFixedHeight(height);
    if (QScrollBar *bar = terminal->verticalScrollBar())
        bar->setValue(bar->maximum());
}

// ---- the row's body ----

namespace {

void setToolTerminalText(QPlainTextEdit *edit, const QString &text)
{
    if (!edit)
        return;
    if (auto *terminal = qobject_cast<ChatToolTerminal *>(edit))
        terminal->setAnsiText(text);
    else
        edit->setPlainText(text);
}

struct FileEdit {
    QString path;
    QString oldText;
    QString newText;
    int kind = 0;
    bool pendingApply = false;
};

QList<FileEdit> fileEditsOf(const QString &name, const QJsonObject &payload)
{
    QList<FileEdit> edits;
    const QJsonObject args = ChatToolView::argsOf(payload);
    const QJsonObject data = payload.value(key("data")).toObject();
    QJsonArray array = ChatToolView::patchArrayOf(args);
    if (array.isEmpty())
        array = ChatToolView::patchArrayOf(data);
    const auto retained = [](const FileEdit &edit) {
        return !edit.path.isEmpty() || !edit.oldText.isEmpty() || !edit.newText.isEmpty();
    };
    if (array.isEmpty()) {
        FileEdit edit;
        edit.path = ChatToolView::objectPath(payload);
        edit.oldText = ChatToolView::firstRawString(args, {key("old_string"), key("old_text")});
        edit.newText =
            ChatToolView::firstRawString(args, {key("new_string"), key("new_text"), key("contents"), key("content")});
        if (edit.oldText.isEmpty())
            edit.oldText = ChatToolView::firstRawString(data, {key("before"), key("old_text")});
        if (edit.newText.isEmpty())
            edit.newText = ChatToolView::firstRawString(data, {key("after"), key("content"), key("contents")});
        edit.kind = ChatToolView::isWriteTool(name) ? 1 : ChatToolView::isDeleteTool(name) ? 2 : 0;
        if (data.value(key("staged")).toBool())
            edit.pendingApply = true;
        else if (data.value(key("applied")).toBool(true))
            edit.pendingApply = false;
        else
            edit.pendingApply = data.contains(key("staged"));
        if (retained(edit))
            edits.append(edit);
        return edits;
    }
    const bool staged = data.value(key("staged")).toBool(false);
    for (const QJsonValue &value : array) {
        const QJsonObject element = value.toObject();
        FileEdit edit;
        edit.path = element.value(key("path")).toString();
        edit.oldText = ChatToolView::firstRawString(element, {key("old_text"), key("old_string"), key("before")});
        edit.newText = ChatToolView::firstRawString(element, {key("new_text"), key("new_string"), key("after")});
        edit.pendingApply = staged || element.value(key("staged")).toBool(false);
        if (retained(edit))
            edits.append(edit);
    }
    return edits;
}

} // namespace

int ChatTranscriptView::renderFileEdits(QWidget *cardsArea, const QString &name, const QJsonObject &payload)
{
    auto *layout = cardsArea ? qobject_cast<QVBoxLayout *>(cardsArea->layout()) : nullptr;
    if (!layout)
        return 0;
    int count = 0;
    for (const FileEdit &edit : fileEditsOf(name, payload)) {
        ++count;
        QString preview;
        if (edit.kind != 2) {
            preview = edit.oldText.size() + edit.newText.size() > 180000
                ? tr("Large change — open the file to review.")
                : TextDiff::unified(edit.path.isEmpty() ? QStringLiteral("file") : edit.path, edit.oldText,
                                    edit.newText);
        }
        ChatFileChangeCard *found = nullptr;
        for (int k = 0; k < layout->count() && !found; ++k) {
            auto *card = qobject_cast<ChatFileChangeCard *>(layout->itemAt(k)->widget());
            if (card && card->path() == edit.path)
                found = card;
        }
        const auto kind = ChatFileChangeCard::Kind(edit.kind);
        if (found) {
            found->updatePreview(edit.path, preview, kind);
            found->setPendingApply(edit.pendingApply);
            continue;
        }
        auto *card = new ChatFileChangeCard(edit.path, preview, kind, cardsArea, edit.pendingApply);
        card->setMotionEnabled(m_motionEnabled);
        QPointer<ChatFileChangeCard> cardPointer(card);
        connect(card, &ChatFileChangeCard::openRequested, this, [this](const QString &path) { emitFileOpen(path); });
        connect(card, &ChatFileChangeCard::acceptRequested, this,
                [this, cardPointer](const QString &path) { reviewStagedEdit(cardPointer, path, true); });
        connect(card, &ChatFileChangeCard::rejectRequested, this,
                [this, cardPointer](const QString &path) { reviewStagedEdit(cardPointer, path, false); });
        layout->addWidget(card);
    }
    return count;
}

void ChatTranscriptView::reviewStagedEdit(ChatFileChangeCard *card, const QString &path, bool accept)
{
    const AgentChangeReview::Services services = AgentChangeReview::bound();
    if (!card || !services.pendingWrites)
        return;
    QString absolute = path;
    if (QDir::isRelativePath(path) && services.workspace && services.workspace->isOpen())
        absolute = QDir(services.workspace->root()).filePath(path);
    if (!services.pendingWrites->has(absolute)) {
        card->setPendingApply(false);
        return;
    }
    const PendingWrite write = services.pendingWrites->get(absolute);
    FileChangeRecord record;
    record.absolutePath = write.absolutePath;
    record.path = write.relativePath;
    record.before = write.before;
    record.after = write.content;
    record.created = write.isNewFile;
    record.staged = true;
    QString error;
    const bool done = accept ? AgentChangeReview::accept(record, &error) : AgentChangeReview::reject(record, &error);
    if (done) {
        card->setPendingApply(false);
        return;
    }
    // A refused review says why, as the review strip does; the card stays
    // pending so the user can try again.
    QMessageBox::warning(this, accept ? tr("Accept") : tr("Reject"), error, QMessageBox::Ok);
}

namespace {

// What the status model says of a Task row; the fields the row shows.
struct TaskEvaluation {
    QString title;
    QString statusText;
    QString indicator = QStringLiteral("idle");
    QString color = QStringLiteral("secondary");
    bool shimmering = false;
    bool chipVisible = false;
    QString chipText;
    QString chipTooltip;
    bool muted = false;
    bool unread = false;
    bool canStop = false;
    bool transcriptUnavailable = true;
};

struct HitList {
    QString html;
    int count = 0;
};

// Search hits under file headers, at most twelve.
HitList hitListHtml(const QList<ChatToolView::Hit> &hits)
{
    HitList out;
    QString previous;
    for (qsizetype k = 0; k < hits.size(); ++k) {
        if (k == kHitLimit) {
            out.html += QStringLiteral("<span class=\"dim\">\u2026</span>");
            break;
        }
        const ChatToolView::Hit &hit = hits.at(k);
        const QString name = ChatToolView::displayFileName(hit.path);
        if (!name.isEmpty() && name != previous) {
            out.html += QStringLiteral("<div class=\"file\"><a href=\"%1\">%2</a></div>")
                            .arg(htmlEscape(ChatTranscriptView::fileHref(hit.path, 0)), htmlEscape(name));
            previous = name;
        }
        if (hit.line > 0 || !hit.text.isEmpty())
            out.html += QStringLiteral("<div><span class=\"ln\">%1</span>%2</div>")
                            .arg(hit.line > 0 ? QString::number(hit.line) : QString(),
                                 htmlEscape(ChatToolView::truncateOneLine(hit.text, 100)));
        ++out.count;
    }
    if (out.html.isEmpty())
        out.count = 0;
    return out;
}

TaskEvaluation evaluateTaskRow(const ChatTranscriptView::Item &item)
{
    const SubagentStatus::Result result = SubagentStatus::evaluate(ChatTranscriptView::subagentInputFor(item));
    TaskEvaluation out;
    out.title = result.title;
    out.statusText = result.statusText;
    out.indicator = QString::fromLatin1(SubagentStatus::indicatorToken(result.indicator));
    out.color = QString::fromLatin1(SubagentStatus::colorToken(result.color));
    out.shimmering = result.shimmering;
    out.chipVisible = result.chipVisible;
    out.chipText = result.chipText;
    out.chipTooltip = result.chipTooltip;
    out.muted = result.muted;
    out.unread = result.unread;
    out.canStop = std::any_of(result.actions.cbegin(), result.actions.cend(),
                              [](const SubagentStatus::Action &action) { return action.id == QLatin1String("stop"); });
    out.transcriptUnavailable = result.transcriptUnavailable;
    return out;
}

void relinkLabel(QLabel *label, ChatTranscriptView *view, const std::function<void(const QString &)> &onLink)
{
    if (!label)
        return;
    QObject::disconnect(label, &QLabel::linkActivated, view, nullptr);
    QObject::connect(label, &QLabel::linkActivated, view, onLink);
}

} // namespace

void ChatTranscriptView::showToolPreview(QWidget *row, const QString &html)
{
    auto *preview = child<QTextBrowser>(row, "chatToolPreview");
    if (!preview)
        return;
    for (const char *name : {"chatToolTerminal", "chatToolCards", "chatToolFiles"}) {
        if (QWidget *w = child<QWidget>(row, name))
            w->hide();
    }
    preview->show();
    applyBrowserTheme(preview);
    const BrandPalette p = BrandPalette::current();
    preview->document()->setDefaultStyleSheet(
        QStringLiteral("body{margin:0;color:%1;background-color:transparent;font-size:12px;font-family:Consolas,"
                       "'IBM Plex Mono',monospace;}span.add{color:%2;}span.del{color:%3;}span.dim{color:%4;}"
                       "span.ln{color:%4;padding-right:8px;}span.file{color:%1;font-weight:500;}a{color:%5;"
                       "text-decoration:none;}")
            .arg(p.textBody.name(), p.success.name(), p.danger.name(), p.textSecondary.name(), p.accent.name()));
    preview->setHtml(QStringLiteral("<body style=\"color:%1;background-color:transparent;\">%2</body>")
                         .arg(p.textBody.name(), html));
    fitBrowser(preview);
}

int ChatTranscriptView::renderFileList(QWidget *row, const QList<QString> &paths)
{
    auto *label = child<QLabel>(row, "chatToolFiles");
    if (!label)
        return 0;
    QString html;
    QSet<QString> seen;
    for (const QString &path : paths) {
        if (path.contains(QLatin1Char('*')) || seen.contains(path))
            continue;
        seen.insert(path);
        html += QStringLiteral("<div>%1</div>").arg(fileLinkHtml(path, {}));
    }
    if (html.isEmpty()) {
        label->clear();
        label->hide();
        return 0;
    }
    label->setText(html);
    label->show();
    relinkLabel(label, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
    return int(seen.size());
}

void ChatTranscriptView::fillToolRow(QWidget *row, const Item &item)
{
    if (!row)
        return;
    using ChatToolView::Family;
    auto *verb = child<QLabel>(row, "chatToolVerb");
    auto *detail = child<QLabel>(row, "chatToolDetail");
    auto *dot = child<QWidget>(row, "chatSubagentDot");
    auto *status = child<QLabel>(row, "chatSubagentStatus");
    auto *chip = child<QLabel>(row, "chatSubagentChip");
    auto *cancel = child<QToolButton>(row, "chatToolCancel");
    auto *openChild = child<QToolButton>(row, "chatToolOpenChild");
    auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal");
    auto *preview = child<QTextBrowser>(row, "chatToolPreview");
    auto *cards = child<QWidget>(row, "chatToolCards");
    auto *files = child<QLabel>(row, "chatToolFiles");
    auto *nested = child<QLabel>(row, "chatToolNested");
    auto *quote = child<QLabel>(row, "chatSubagentQuote");

    const QString name = item.name.isEmpty() ? QStringLiteral("tool") : item.name;
    const QJsonObject &payload = item.payload;
    const QJsonObject args = ChatToolView::argsOf(payload);
    const QJsonObject data = payload.value(key("data")).toObject();
    const bool ok = item.done ? payload.value(key("ok")).toBool(true) : true;
    const QString errorMessage = payload.value(key("error_message")).toString();
    const QString headline = ChatToolView::objectLabel(name, payload, item.done);
    const QString path = ChatToolView::objectPath(payload);
    QString childTask = payload.value(key("child_task_id")).toString();
    if (childTask.isEmpty())
        childTask = data.value(key("task_id")).toString();
    QString childConversation = payload.value(key("child_conversation_id")).toString();
    if (childConversation.isEmpty())
        childConversation = data.value(key("child_conversation_id")).toString();
    if (childConversation.isEmpty())
        childConversation = data.value(key("conversation_id")).toString();
    const bool isTask = name.compare(QLatin1String("Task"), Qt::CaseInsensitive) == 0;
    const Family family = ChatToolView::familyOf(name);
    const QList<QJsonObject> payloads = item.clusterPayloads.isEmpty() ? QList<QJsonObject>{payload}
                                                                       : item.clusterPayloads;

    row->setProperty("childTaskId", childTask);
    row->setProperty("childConversationId", childConversation);

    const TaskEvaluation evaluation = evaluateTaskRow(item);
    if (isTask)
        row->setProperty("subagentCanStop", evaluation.canStop);
    if (cancel) {
        cancel->setEnabled(row->property("subagentCanStop").toBool());
        syncSubagentActions(row);
    }
    if (openChild)
        openChild->hide();
    if (dot) {
        dot->setVisible(isTask);
        dot->setProperty("state", isTask ? evaluation.indicator : QStringLiteral("idle"));
        dot->setProperty("muted", isTask && evaluation.muted);
        dot->setProperty("unread", isTask && evaluation.unread);
        repolish(dot);
        if (!item.running && dot->graphicsEffect())
            dot->setGraphicsEffect(nullptr);
    }
    if (verb) {
        QString text = isTask ? evaluation.title : clusteredVerb(item);
        if (text.isEmpty())
            text = clusteredVerb(item);
        verb->setText(text);
        verb->setProperty("shimmering", !isTask && item.running);
        const bool opens = isTask && !evaluation.transcriptUnavailable;
        verb->setCursor(opens ? Qt::PointingHandCursor : Qt::ArrowCursor);
        verb->setToolTip(opens ? tr("Open subagent transcript") : QString());
    }
    if (status) {
        status->setVisible(isTask);
        if (!isTask) {
            status->setProperty("shimmering", false);
        } else {
            status->setText(evaluation.statusText);
            status->setProperty("shimmering", evaluation.shimmering);
            status->setProperty("color", evaluation.color);
            repolish(status);
        }
        const qint64 duration = qint64(data.value(key("duration_ms")).toDouble());
        status->setToolTip(item.done && duration > 0 ? tr("%1 · %2 ms").arg(headline).arg(duration) : headline);
    }
    if (chip) {
        chip->setVisible(isTask && evaluation.chipVisible);
        chip->setText(evaluation.chipText);
        chip->setToolTip(evaluation.chipTooltip);
    }
    if (quote) {
        quote->hide();
        quote->clear();
    }

    // Detail line.
    if (detail) {
        QObject::disconnect(detail, &QLabel::linkActivated, this, nullptr);
        detail->setVisible(!isTask);
        if (isTask) {
            detail->clear();
        } else if (item.done && !ok) {
            const QString message = errorMessage.isEmpty() ? tr("failed") : errorMessage;
            detail->setTextFormat(Qt::PlainText);
            detail->setText(ChatToolView::truncateOneLine(message, 80));
            detail->setToolTip(message.size() > 900 ? message.left(900) + QChar(0x2026) : message);
        } else if (payloads.size() > 1 && item.clusterPayloads.size() > 1) {
            int n = 0;
            if (ChatToolView::isSearchTool(name))
                n = ChatToolView::searchHitFileCount(item.clusterPayloads);
            if (n < 1)
                n = int(ChatToolView::clusteredFilePaths(item.clusterPayloads).size());
            if (n < 1)
                n = int(item.clusterPayloads.size());
            detail->setTextFormat(Qt::PlainText);
            detail->setText(tr("%n file(s)", nullptr, n));
            detail->setToolTip(QString());
        } else if (!path.isEmpty()
                   && (ChatToolView::isReadTool(name) || ChatToolView::isEditTool(name)
                       || ChatToolView::isDeleteTool(name))) {
            const ChatToolView::ReadSpan span =
                ChatToolView::isReadTool(name) ? ChatToolView::readSpanOf(payload) : ChatToolView::ReadSpan{};
            detail->setTextFormat(Qt::RichText);
            detail->setText(fileLinkHtml(path, span));
            detail->setToolTip(span.label().isEmpty() ? path : path + QLatin1Char(' ') + span.label());
            relinkLabel(detail, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
        } else {
            detail->setTextFormat(Qt::PlainText);
            const qint64 block = qint64(args.value(key("block_until_ms")).toDouble());
            if (!item.done && (ChatToolView::isShellTool(name) || ChatToolView::isAwaitTool(name)) && block > 0
                && item.startedAtMs > 0)
                detail->setText(formatWaitingUp(block + item.startedAtMs - nowMs()));
            else
                detail->setText(headline);
            detail->setToolTip(headline);
        }
    }

    // The cards of an earlier fill go; the edit list adds fresh ones.
    if (cards) {
        if (QLayout *layout = cards->layout()) {
            while (QLayoutItem *entry = layout->takeAt(0)) {
                if (QWidget *w = entry->widget())
                    w->deleteLater();
                delete entry;
            }
        }
    }

    const auto hideBody = [&] {
        for (QWidget *w : {static_cast<QWidget *>(terminal), static_cast<QWidget *>(preview), cards,
                           static_cast<QWidget *>(files), static_cast<QWidget *>(quote), static_cast<QWidget *>(nested)})
            if (w)
                w->hide();
    };
    const auto shown = [](QWidget *w) { return w && !w->isHidden(); };
    const auto showTerminalOnly = [&] {
        if (!terminal)
            return;
        terminal->show();
        for (QWidget *w : {static_cast<QWidget *>(preview), cards, static_cast<QWidget *>(files)})
            if (w)
                w->hide();
    };
    const auto nestedProgress = [&] {
        if (!nested)
            return;
        const QJsonArray entries = payload.value(key("nested_progress")).toArray();
        const BrandPalette p = BrandPalette::current();
        QString html;
        for (qsizetype k = qMax<qsizetype>(0, entries.size() - 12); k < entries.size(); ++k) {
            const QJsonObject entry = entries.at(k).toObject();
            const QString line = entry.value(key("line")).toString();
            const QString tool = entry.value(key("tool")).toString();
            const QString entryPath = entry.value(key("path")).toString();
            if (line.isEmpty() && tool.isEmpty() && entryPath.isEmpty())
                continue;
            QString label = tool;
            QString more;
            if (!entryPath.isEmpty()) {
                more = ChatToolView::displayFileName(entryPath);
            } else if (!line.isEmpty()) {
                more = line;
                if (!tool.isEmpty() && line.startsWith(tool)) {
                    more = line.mid(tool.size()).trimmed();
                    if (more.startsWith(QChar(0x00b7)))
                        more = more.mid(1).trimmed();
                }
                if (label.isEmpty()) {
                    label = line;
                    more.clear();
                }
            }
            html += QStringLiteral("<div style=\"font-size:13px;line-height:1.6;white-space:nowrap;\">"
                                   "<span style=\"color:%1;\">%2</span>")
                        .arg(p.textSecondary.name(), htmlEscape(label));
            if (!more.isEmpty())
                html += QStringLiteral(" <span style=\"color:%1;\">%2</span>")
                            .arg(p.textMuted.name(), htmlEscape(ChatToolView::truncateOneLine(more, 72)));
            html += QStringLiteral("</div>");
        }
        if (html.isEmpty()) {
            nested->clear();
            nested->hide();
            return;
        }
        nested->setText(html);
        nested->show();
        relinkLabel(nested, this, [this](const QString &link) { emit citationClicked(QUrl(link)); });
        // The terminal is the shell output's to show or hide.
        for (QWidget *w : {static_cast<QWidget *>(preview), cards, static_cast<QWidget *>(files)})
            if (w)
                w->hide();
        setToolExpanded(row, true, false);
    };
    const auto nestedShell = [&] {
        if (!terminal)
            return;
        const QString text = payload.value(key("nested_shell_output")).toString();
        if (text.trimmed().isEmpty())
            return;
        // The sub-agent rows keep the terminal in step chunk by chunk; laying
        // out 24 KB again on every event of a busy child would stall the view.
        if (terminal->property("nestedShellShown").toString() != text) {
            setToolTerminalText(terminal, text);
            terminal->setProperty("nestedShellShown", text);
            terminal->moveCursor(QTextCursor::End);
        }
        showTerminalOnly();
    };
    const auto finalText = [&] {
        if (!quote)
            return;
        const QString text = data.value(key("final_text")).toString().trimmed();
        if (text.isEmpty())
            return;
        const QStringList lines = text.split(QLatin1Char('\n'));
        QString shownText = lines.size() > 2 ? lines.mid(0, 2).join(QLatin1Char('\n')) + QChar(0x2026) : text;
        if (shownText.size() > 220)
            shownText = shownText.left(217) + QChar(0x2026);
        quote->setText(shownText);
        quote->show();
    };

    if (!item.done) {
        bool expanded = false;
        if (family == Family::Task) {
            // A busy child refills its row on every event: only the parts
            // whose state changes are shown or hidden, since every toggle
            // lays the row out again.
            for (QWidget *w : {static_cast<QWidget *>(preview), cards, static_cast<QWidget *>(files),
                               static_cast<QWidget *>(quote)})
                if (w)
                    w->hide();
            if (terminal && payload.value(key("nested_shell_output")).toString().trimmed().isEmpty())
                terminal->hide();
            nestedProgress();
            nestedShell();
            // The body may be collapsed: what counts is whether the parts are
            // meant to show, not whether they are on screen.
            expanded = shown(nested) || shown(terminal);
        } else if ((family == Family::Shell || family == Family::Await) && terminal) {
            hideBody();
            const QString command = args.value(key("command")).toString();
            if (terminal->toPlainText().isEmpty() && !command.trimmed().isEmpty())
                setToolTerminalText(terminal, ChatToolTerminal::commandPrefix(command));
            if (!terminal->toPlainText().trimmed().isEmpty()) {
                showTerminalOnly();
                fitTerminal(terminal);
                expanded = true;
            }
        }
        if (!expanded)
            hideBody();
        setToolExpanded(row, expanded, false);
        finishToolState(row, QStringLiteral("run"), expanded, true);
        return;
    }

    if (!ok) {
        if (nested)
            nested->hide();
        QString message = errorMessage.isEmpty() ? tr("failed") : errorMessage;
        if (message.size() > 900)
            message = message.left(900) + QLatin1Char('\n') + QChar(0x2026);
        showToolPreview(row, QStringLiteral("<span class=\"del\">%1</span>").arg(htmlEscape(message)));
        setToolExpanded(row, true, false);
        finishToolState(row, QStringLiteral("err"), true, false);
        return;
    }

    hideBody();
    bool handled = false;
    bool expandable = false;
    bool expanded = false;
    switch (family) {
    case Family::Explore: {
        const QList<QString> paths = ChatToolView::clusteredFilePaths(payloads);
        if (paths.size() >= 2) {
            const int n = renderFileList(row, paths);
            if (n >= 1) {
                handled = expandable = true;
                expanded = n <= 6;
            }
        }
        break;
    }
    case Family::Search: {
        QList<ChatToolView::Hit> hits;
        QSet<QString> seen;
        for (const QJsonObject &one : payloads) {
            for (const ChatToolView::Hit &hit : ChatToolView::searchHits(one, kHitLimit)) {
                if (hits.size() >= kHitLimit)
                    break;
                const QString hitKey = hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char('|')
                    + hit.text;
                if (seen.contains(hitKey))
                    continue;
                seen.insert(hitKey);
                hits.append(hit);
            }
        }
        const HitList list = hitListHtml(hits);
        if (!list.html.isEmpty()) {
            showToolPreview(row, list.html);
            handled = expandable = list.count >= 1;
            expanded = list.count <= 8;
        } else {
            const int n = renderFileList(row, ChatToolView::clusteredFilePaths(payloads));
            if (n >= 1) {
                handled = expandable = true;
                expanded = n <= 6;
            }
        }
        break;
    }
    case Family::Shell:
    case Family::Await:
        if (terminal) {
            QString output = data.value(key("stdout")).toString();
            const QString stderrText = data.value(key("stderr")).toString();
            if (!stderrText.isEmpty()) {
                if (!output.isEmpty())
                    output += QLatin1Char('\n');
                output += stderrText;
            }
            const QString command = args.value(key("command")).toString();
            const QString full = command.isEmpty() ? output : QStringLiteral("$ ") + command + QLatin1Char('\n') + output;
            const QString current = terminal->toPlainText();
            if (!(full.size() < current.size() && !current.trimmed().isEmpty())) {
                if (!full.trimmed().isEmpty())
                    setToolTerminalText(terminal, ChatToolTerminal::commandPrefix(command) + output);
            }
            if (!terminal->toPlainText().trimmed().isEmpty()) {
                showTerminalOnly();
                fitTerminal(terminal);
                handled = expandable = expanded = true;
            }
        }
        break;
    case Family::Edit:
    case Family::Delete: {
        int total = 0;
        if (item.clusterPayloads.size() < 2)
            total = renderFileEdits(cards, name, payload);
        else
            for (const QJsonObject &one : item.clusterPayloads)
                total += renderFileEdits(cards, one.value(key("tool")).toString().isEmpty()
                                                    ? name
                                                    : one.value(key("tool")).toString(),
                                         one);
        if (cards)
            cards->setVisible(total > 0);
        if (total > 0)
            handled = expandable = expanded = true;
        break;
    }
    case Family::Task:
        nestedProgress();
        nestedShell();
        finalText();
        if (shown(nested) || shown(terminal) || shown(quote))
            handled = expandable = expanded = true;
        break;
    case Family::Fetch: {
        QString text;
        for (const char *name2 : {"snippet", "markdown", "content", "text"}) {
            text = data.value(key(name2)).toString().trimmed();
            if (!text.isEmpty())
                break;
        }
        if (!text.isEmpty()) {
            showToolPreview(row, htmlEscape(ChatToolView::truncateOneLine(text, 280)));
            handled = expandable = expanded = true;
        }
        break;
    }
    default:
        break;
    }
    const QString state = family == Family::Task ? QStringLiteral("ok") : QStringLiteral("done");
    if (!handled) {
        hideBody();
        if (quote)
            quote->clear();
        setToolExpanded(row, false, false);
        finishToolState(row, state, false, false);
        return;
    }
    setToolExpanded(row, expanded, false);
    finishToolState(row, state, expandable, false);
}

void ChatTranscriptView::finishToolState(QWidget *row, const QString &state, bool expandable, bool running)
{
    row->setProperty("state", state);
    row->setProperty("running", running);
    repolish(row);
    if (running)
        startBusyMotion();
    row->setProperty("expandable", expandable);
    row->setCursor(expandable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    syncGlassChevron(row);
}

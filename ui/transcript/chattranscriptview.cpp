#include "ui/transcript/chattranscriptview.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kShellPaneChars = 81920;

const QString kError = QStringLiteral("error");
}

ChatTranscriptView::ChatTranscriptView(QWidget *parent)
    : QScrollArea(parent)
{
    setObjectName(QStringLiteral("chatTranscript"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *canvas = new QWidget(this);
    canvas->setObjectName(QStringLiteral("chatTranscriptCanvas"));
    auto *centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(12, 12, 12, 12);
    m_column = new QWidget(canvas);
    m_column->setObjectName(QStringLiteral("chatTranscriptColumn"));
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(10);
    column->addLayout(m_rowsLayout);
    m_statusLabel = new QLabel(m_column);
    m_statusLabel->setObjectName(QStringLiteral("chatAgentStatus"));
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->hide();
    column->addWidget(m_statusLabel);
    column->addStretch(1);
    centre->addWidget(m_column, 1);
    setWidget(canvas);
}

QString ChatTranscriptView::roleAt(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).role : QString();
}

QString ChatTranscriptView::textAt(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).text : QString();
}

QString ChatTranscriptView::taskIdAt(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).taskId : QString();
}

QString ChatTranscriptView::shellOutputAt(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).shellOutput : QString();
}

QString ChatTranscriptView::toolCallIdAt(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).toolCallId : QString();
}

bool ChatTranscriptView::isRunningAt(int index) const
{
    return index >= 0 && index < m_rows.size() && m_rows.at(index).running;
}

bool ChatTranscriptView::isRestorableAt(int index) const
{
    return index >= 0 && index < m_rows.size() && m_rows.at(index).restorable;
}

int ChatTranscriptView::indexOfSerial(int serial) const
{
    if (serial == 0)
        return -1;
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        if (m_rows.at(i).serial == serial)
            return int(i);
    }
    return -1;
}

ChatTranscriptView::Row &ChatTranscriptView::addRow(const QString &role, const QString &text, const QString &taskId,
                                                    const char *objectName)
{
    Row row;
    row.role = role;
    row.text = text;
    row.taskId = taskId;
    row.serial = m_nextSerial++;
    row.widget = new QWidget(m_column);
    row.widget->setObjectName(QString::fromLatin1(objectName));
    row.widget->setAttribute(Qt::WA_StyledBackground);
    row.widget->setProperty("role", role);
    auto *box = new QVBoxLayout(row.widget);
    box->setContentsMargins(8, 6, 8, 6);
    row.label = new QLabel(text, row.widget);
    row.label->setTextFormat(Qt::PlainText);
    row.label->setWordWrap(true);
    row.label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(row.label);
    m_rowsLayout->addWidget(row.widget);
    m_rows.append(row);
    scrollToEnd();
    return m_rows.last();
}

void ChatTranscriptView::removeRow(int index)
{
    if (index < 0 || index >= m_rows.size())
        return;
    Row row = m_rows.takeAt(index);
    m_rowsLayout->removeWidget(row.widget);
    row.widget->deleteLater();
}

void ChatTranscriptView::scrollToEnd()
{
    QTimer::singleShot(0, this, [this] { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); });
}

void ChatTranscriptView::appendSystem(const QString &text)
{
    addRow(QStringLiteral("system"), text, QString(), "chatSystemRow");
}

void ChatTranscriptView::appendUserMessage(const QString &text, const QString &taskId)
{
    addRow(QStringLiteral("user"), text, taskId, "chatUserRow");
}

void ChatTranscriptView::appendBubble(const QString &role, const QString &speaker, const QString &markdown)
{
    Q_UNUSED(speaker);
    if (role == QLatin1String("user"))
        addRow(QStringLiteral("user"), markdown, QString(), "chatUserRow");
    else
        addRow(QStringLiteral("assistant"), markdown, QString(), "chatAssistantRow");
}

void ChatTranscriptView::appendActivitySummary(const QString &text)
{
    addRow(QStringLiteral("summary"), text, QString(), "chatSummaryRow");
}

void ChatTranscriptView::appendToolCard(const QString &toolName, const QJsonObject &payload, bool finished)
{
    const QString callId = payload.value(QStringLiteral("tool_call_id")).toString();
    const QString errorCode = payload.value(QStringLiteral("error_code")).toString();
    if (payload.value(QStringLiteral("hide_from_client")).toBool() || errorCode == QLatin1String("smart_mode_blocked")) {
        hideClientHiddenToolCall(callId, toolName);
        return;
    }
    // A call waiting for the user's answer has not finished.
    const bool running = !finished || errorCode == QLatin1String("permission_requires_ask");
    auto fill = [&](Row &row) {
        QJsonObject merged = row.payload;
        for (auto it = payload.constBegin(); it != payload.constEnd(); ++it)
            merged.insert(it.key(), it.value());
        row.payload = merged;
        row.running = running;
        if (!toolName.isEmpty())
            row.tool = toolName;
        const QJsonObject args = merged.value(QStringLiteral("arguments")).toObject();
        QString detail = args.value(QStringLiteral("command")).toString();
        if (detail.isEmpty())
            detail = args.value(QStringLiteral("path")).toString();
        row.text = detail.isEmpty() ? row.tool : row.tool + QStringLiteral(" · ") + detail;
        row.label->setText(row.shellOutput.isEmpty() ? row.text : row.text + QLatin1Char('\n') + row.shellOutput);
    };
    if (!callId.isEmpty()) {
        for (Row &row : m_rows) {
            if (row.role == QLatin1String("tool") && row.toolCallId == callId) {
                fill(row);
                return;
            }
        }
    }
    Row &row = addRow(QStringLiteral("tool"), toolName, QString(), "chatToolRow");
    row.tool = toolName;
    row.toolCallId = callId;
    fill(row);
}

void ChatTranscriptView::appendShellOutput(const QString &chunk, const QString &toolCallId)
{
    if (chunk.isEmpty())
        return;
    auto append = [&chunk](Row &row) {
        row.shellOutput += chunk;
        if (row.shellOutput.size() > kShellPaneChars)
            row.shellOutput = row.shellOutput.right(kShellPaneChars);
        row.label->setText(row.text + QLatin1Char('\n') + row.shellOutput);
    };
    if (!toolCallId.isEmpty()) {
        for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
            Row &row = m_rows[i];
            if (row.role == QLatin1String("tool") && row.toolCallId == toolCallId) {
                append(row);
                return;
            }
        }
        return;
    }
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        Row &row = m_rows[i];
        if (row.role == QLatin1String("tool") && row.running && row.tool.compare(QLatin1String("Shell"), Qt::CaseInsensitive) == 0) {
            append(row);
            return;
        }
    }
}

void ChatTranscriptView::hideClientHiddenToolCall(const QString &toolCallId, const QString &toolName)
{
    if (!toolCallId.isEmpty()) {
        for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
            if (m_rows.at(i).role == QLatin1String("tool") && m_rows.at(i).toolCallId == toolCallId) {
                removeRow(int(i));
                return;
            }
        }
    }
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        const Row &row = m_rows.at(i);
        if (row.role == QLatin1String("tool") && row.running && !toolName.isEmpty()
            && row.tool.compare(toolName, Qt::CaseInsensitive) == 0) {
            removeRow(int(i));
            return;
        }
    }
}

QJsonObject ChatTranscriptView::mergedToolPayload(const QString &toolCallId, const QJsonObject &payload) const
{
    if (toolCallId.isEmpty())
        return payload;
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        const Row &row = m_rows.at(i);
        if (row.role != QLatin1String("tool") || row.toolCallId != toolCallId)
            continue;
        if (row.payload.isEmpty())
            return payload;
        QJsonObject held = row.payload;
        if (!held.contains(QStringLiteral("arguments")) && payload.contains(QStringLiteral("arguments")))
            held.insert(QStringLiteral("arguments"), payload.value(QStringLiteral("arguments")));
        return held;
    }
    return payload;
}

void ChatTranscriptView::appendTurnFileSummary(const QList<QJsonObject> &files)
{
    QStringList lines{tr("Changed %n file(s)", nullptr, int(files.size()))};
    for (const QJsonObject &file : files)
        lines << file.value(QStringLiteral("path")).toString();
    addRow(QStringLiteral("summary"), lines.join(QLatin1Char('\n')), QString(), "chatTurnFileSummary");
}

void ChatTranscriptView::markUserTaskRestorable(const QString &taskId, bool restorable)
{
    for (Row &row : m_rows) {
        if (row.role == QLatin1String("user") && row.taskId == taskId)
            row.restorable = restorable;
    }
}

void ChatTranscriptView::beginAssistantStream(const QString &title)
{
    Q_UNUSED(title);
    m_streamSerial = addRow(QStringLiteral("assistant"), QString(), QString(), "chatAssistantRow").serial;
}

void ChatTranscriptView::appendAssistantDelta(const QString &text)
{
    if (text.isEmpty())
        return;
    if (indexOfSerial(m_streamSerial) < 0)
        beginAssistantStream(QString());
    Row &row = m_rows[indexOfSerial(m_streamSerial)];
    row.text += text;
    row.label->setText(row.text);
    scrollToEnd();
}

void ChatTranscriptView::finalizeAssistantStream(const QString &text)
{
    const int index = indexOfSerial(m_streamSerial);
    m_streamSerial = 0;
    if (index < 0)
        return;
    if (text.trimmed().isEmpty()) {
        // Only tool calls written as text: nothing left to read.
        removeRow(index);
        return;
    }
    m_rows[index].text = text;
    m_rows[index].label->setText(text);
}

void ChatTranscriptView::appendThinkingDelta(const QString &delta)
{
    if (delta.isEmpty())
        return;
    hideAgentStatus();
    int index = indexOfSerial(m_thinkingSerial);
    if (index < 0) {
        m_thinkingSerial = addRow(QStringLiteral("thinking"), QString(), QString(), "chatThinkingRow").serial;
        m_thinkingStartMs = QDateTime::currentMSecsSinceEpoch();
        m_thinkingHeadline = tr("Thinking");
        index = indexOfSerial(m_thinkingSerial);
    }
    m_rows[index].text += delta;
    repaintThinking(m_rows[index]);
}

void ChatTranscriptView::setThinkingHeadline(const QString &text)
{
    const int index = indexOfSerial(m_thinkingSerial);
    if (index < 0)
        return;
    m_thinkingHeadline = text;
    repaintThinking(m_rows[index]);
}

void ChatTranscriptView::repaintThinking(Row &row)
{
    row.label->setText(m_thinkingHeadline + QLatin1Char('\n') + row.text);
}

QString ChatTranscriptView::formatWaitingUp(qint64 ms)
{
    if (ms <= 0)
        return tr("Waiting…");
    const qint64 seconds = (ms + 999) / 1000;
    if (ms < 59001)
        return tr("Waiting up %1 sec").arg(seconds % 60);
    return tr("Waiting up %1 min %2 sec").arg((ms + 999) / 60000).arg(seconds % 60);
}

void ChatTranscriptView::clear()
{
    while (!m_rows.isEmpty())
        removeRow(int(m_rows.size()) - 1);
    hideAgentStatus();
    m_generating = false;
    m_streamSerial = 0;
    m_thinkingSerial = 0;
}

void ChatTranscriptView::showTurnError(const QString &text, bool retryable)
{
    hideTurnError();
    Row &row = addRow(kError, text, QString(), "chatTurnError");
    if (retryable) {
        auto *retry = new QPushButton(tr("Retry"), row.widget);
        retry->setObjectName(QStringLiteral("chatTurnErrorRetry"));
        row.widget->layout()->addWidget(retry);
        connect(retry, &QPushButton::clicked, this, &ChatTranscriptView::retryRequested);
    }
}

void ChatTranscriptView::hideTurnError()
{
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        if (m_rows.at(i).role == kError)
            removeRow(int(i));
    }
}

QString ChatTranscriptView::turnErrorText() const
{
    for (const Row &row : m_rows) {
        if (row.role == kError)
            return row.text;
    }
    return {};
}

void ChatTranscriptView::showAgentStatus(const QString &text)
{
    if (isThinkingRunning())
        return;
    m_statusText = text.trimmed();
    m_statusLabel->setText(m_statusText);
    m_statusLabel->setVisible(!m_statusText.isEmpty());
}

void ChatTranscriptView::hideAgentStatus()
{
    m_statusText.clear();
    m_statusLabel->clear();
    m_statusLabel->hide();
}

void ChatTranscriptView::setCheckpointsEnabled(bool enabled)
{
    m_checkpointsEnabled = enabled;
}

void ChatTranscriptView::setTurnGenerating(bool generating)
{
    m_generating = generating;
}

void ChatTranscriptView::finishThinking()
{
    const int index = indexOfSerial(m_thinkingSerial);
    m_thinkingSerial = 0;
    if (index < 0)
        return;
    Row &row = m_rows[index];
    if (row.text.trimmed().isEmpty())
        return;
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_thinkingStartMs;
    const int seconds = qMax(1, int((elapsed + 500) / 1000));
    row.label->setText(tr("Thought for %n second(s)", nullptr, seconds));
}

void ChatTranscriptView::refreshCheckpointAffordances(const QString &conversationId)
{
    Q_UNUSED(conversationId);
}

void ChatTranscriptView::setColumnMaxWidth(int width)
{
    const int w = qMax(0, width);
    if (w == m_columnMaxWidth)
        return;
    m_columnMaxWidth = w;
    m_column->setMaximumWidth(w > 0 ? w : QWIDGETSIZE_MAX);
    m_column->updateGeometry();
}

void ChatTranscriptView::setCodeWordWrap(bool on)
{
    m_codeWordWrap = on;
}

void ChatTranscriptView::setMotionEnabled(bool on)
{
    m_motion = on;
}

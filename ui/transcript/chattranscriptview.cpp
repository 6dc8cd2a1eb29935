#include "ui/transcript/chattranscriptview.h"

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

ChatTranscriptView::Row &ChatTranscriptView::addRow(const QString &role, const QString &text, const QString &taskId,
                                                    const char *objectName)
{
    Row row;
    row.role = role;
    row.text = text;
    row.taskId = taskId;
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
    if (!callId.isEmpty()) {
        for (Row &row : m_rows) {
            if (row.role == QLatin1String("tool") && row.toolCallId == callId) {
                row.running = !finished;
                return;
            }
        }
    }
    Row &row = addRow(QStringLiteral("tool"), toolName, QString(), "chatToolRow");
    row.tool = toolName;
    row.toolCallId = callId;
    row.running = !finished;
}

void ChatTranscriptView::appendShellOutput(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        Row &row = m_rows[i];
        if (row.role == QLatin1String("tool") && row.running && row.tool.compare(QLatin1String("Shell"), Qt::CaseInsensitive) == 0) {
            row.shellOutput += chunk;
            if (row.shellOutput.size() > kShellPaneChars)
                row.shellOutput = row.shellOutput.right(kShellPaneChars);
            row.label->setText(row.tool + QLatin1Char('\n') + row.shellOutput);
            return;
        }
    }
}

void ChatTranscriptView::clear()
{
    while (!m_rows.isEmpty())
        removeRow(int(m_rows.size()) - 1);
    hideAgentStatus();
    m_generating = false;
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

void ChatTranscriptView::finishThinking() {}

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

#pragma once

#include <QJsonObject>
#include <QList>
#include <QScrollArea>
#include <QUrl>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The scroll view of a conversation's rows: user and assistant messages,
// system lines, summaries, tool calls and the turn's error. Each row keeps its
// role, its text and the task it belongs to.
class ChatTranscriptView final : public QScrollArea {
    Q_OBJECT
public:
    explicit ChatTranscriptView(QWidget *parent = nullptr);

    // Rows of the conversation; 0 is an empty conversation. The agent status
    // line is not a row.
    [[nodiscard]] int itemCount() const { return int(m_rows.size()); }
    [[nodiscard]] QString roleAt(int index) const;
    [[nodiscard]] QString textAt(int index) const;
    [[nodiscard]] QString taskIdAt(int index) const;
    // The terminal pane of a shell tool row.
    [[nodiscard]] QString shellOutputAt(int index) const;
    [[nodiscard]] QString toolCallIdAt(int index) const;
    [[nodiscard]] bool isRunningAt(int index) const;
    [[nodiscard]] bool isRestorableAt(int index) const;

    void appendSystem(const QString &text);
    void appendUserMessage(const QString &text, const QString &taskId);
    void appendBubble(const QString &role, const QString &speaker, const QString &markdown);
    void appendActivitySummary(const QString &text);
    void appendToolCard(const QString &toolName, const QJsonObject &payload, bool finished);
    // Into the row of that call when the id names one; otherwise into the
    // newest running shell row.
    void appendShellOutput(const QString &chunk, const QString &toolCallId = QString());
    void hideClientHiddenToolCall(const QString &toolCallId, const QString &toolName);
    [[nodiscard]] QJsonObject mergedToolPayload(const QString &toolCallId, const QJsonObject &payload) const;
    void appendTurnFileSummary(const QList<QJsonObject> &files);
    void markUserTaskRestorable(const QString &taskId, bool restorable);

    void beginAssistantStream(const QString &title);
    void appendAssistantDelta(const QString &text);
    void finalizeAssistantStream(const QString &text);
    void appendThinkingDelta(const QString &delta);
    void setThinkingHeadline(const QString &text);
    [[nodiscard]] static QString formatWaitingUp(qint64 ms);
    void clear();

    void showTurnError(const QString &text, bool retryable);
    void hideTurnError();
    [[nodiscard]] QString turnErrorText() const;
    void showAgentStatus(const QString &text);
    void hideAgentStatus();
    [[nodiscard]] QString agentStatusText() const { return m_statusText; }

    void setCheckpointsEnabled(bool enabled);
    [[nodiscard]] bool checkpointsEnabled() const { return m_checkpointsEnabled; }
    void setTurnGenerating(bool generating);
    [[nodiscard]] bool isTurnGenerating() const { return m_generating; }
    void finishThinking();
    [[nodiscard]] bool isThinkingRunning() const { return m_thinkingSerial != 0; }
    void refreshCheckpointAffordances(const QString &conversationId);
    void setColumnMaxWidth(int width);
    [[nodiscard]] int columnMaxWidth() const { return m_columnMaxWidth; }
    void setCodeWordWrap(bool on);
    [[nodiscard]] bool codeWordWrap() const { return m_codeWordWrap; }
    void setMotionEnabled(bool on);

signals:
    void citationClicked(const QUrl &url);
    void applyCodeRequested(const QString &path, const QString &code);
    void restoreCheckpointRequested(const QString &taskId);
    void editUserMessageRequested(const QString &taskId, const QString &text);
    void forkFromUserMessageRequested(const QString &taskId);
    void cancelChildTaskRequested(const QString &taskId);
    void openChildAgentRequested(const QString &conversationId);
    void retryRequested();

private:
    struct Row {
        QString role;
        QString text;
        QString taskId;
        QString tool;
        QString toolCallId;
        bool running = false;
        QString shellOutput;
        QJsonObject payload;
        bool restorable = false;
        int serial = 0;
        QWidget *widget = nullptr;
        QLabel *label = nullptr;
    };

    Row &addRow(const QString &role, const QString &text, const QString &taskId, const char *objectName);
    void removeRow(int index);
    [[nodiscard]] int indexOfSerial(int serial) const;
    void repaintThinking(Row &row);
    void scrollToEnd();

    QWidget *m_column = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_statusLabel = nullptr;
    QList<Row> m_rows;
    QString m_statusText;
    int m_nextSerial = 1;
    int m_streamSerial = 0;
    int m_thinkingSerial = 0;
    qint64 m_thinkingStartMs = 0;
    QString m_thinkingHeadline;
    int m_columnMaxWidth = 0;
    bool m_checkpointsEnabled = true;
    bool m_generating = false;
    bool m_codeWordWrap = false;
    bool m_motion = true;
};

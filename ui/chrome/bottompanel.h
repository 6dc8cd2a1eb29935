#pragma once

#include "core/lsp/lsprecords.h"

#include <QList>
#include <QStringList>
#include <QWidget>

class ProblemsPanel;
class QPlainTextEdit;
class QTabWidget;
class QTimer;
class QToolButton;

// The panel under the editor area: the problems list and the Output, Logs
// and Remote SSH consoles. Lines are queued and written in batches on a short
// timer, so a burst of output costs one repaint per batch; each console keeps
// a bounded number of lines, and tabs out of view count unread lines in their
// titles. The tabs and their views are made the first time the panel is
// shown or a view is asked for; until then lines, unread counts and problems
// are kept here and handed to the views when they are made.
class BottomPanel final : public QWidget {
    Q_OBJECT
public:
    enum TabIndex { ProblemsTab = 0, OutputTab = 1, LogsTab = 2, RemoteTab = 3 };
    Q_ENUM(TabIndex)

    static constexpr int kFlushIntervalMs = 50;
    static constexpr int kOutputLines = 1000;
    static constexpr int kLogLines = 2000;
    static constexpr int kRemoteLines = 4000;

    explicit BottomPanel(QWidget *parent = nullptr);

    void appendOutput(const QString &line);
    void appendLog(const QString &line);
    void appendRemote(const QString &line);
    void setProblems(const QList<LspDiagnostic> &diagnostics);
    void setProblemsStatus(const QString &text);
    void showProblems();
    void focusProblems();
    void showOutput();
    void showRemote();
    // Called by the window after it showed the panel.
    void notifyPanelShown();
    [[nodiscard]] int unreadCount() const;
    void clearAll();
    void retranslateUi();

    // The tabs, made with their views on first use.
    [[nodiscard]] QTabWidget *tabs();
    [[nodiscard]] bool viewsBuilt() const { return m_tabs != nullptr; }

signals:
    void closeRequested();
    void openDiagnosticRequested(const QString &absolutePath, int line, int column);
    void unreadChanged(int count);

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Console {
        QPlainTextEdit *view = nullptr;
        QStringList pending;
        int limit = 0;
        int unread = 0;
    };

    void buildViews();
    void showTab(TabIndex index);

    [[nodiscard]] QString tabTitle(TabIndex index, int unread) const;
    void updateTabTitles();
    [[nodiscard]] bool tabIsViewed(int index) const;
    void clearUnreadForTab(int index);
    void enqueue(TabIndex index, const QString &line);
    void flushPending();
    [[nodiscard]] Console *console(int index);

    QTabWidget *m_tabs = nullptr;
    ProblemsPanel *m_problems = nullptr;
    QToolButton *m_closeButton = nullptr;
    QTimer *m_flushTimer = nullptr;
    TabIndex m_current = ProblemsTab;
    // What the problems tab shows, kept only until the tab is made.
    QList<LspDiagnostic> m_diagnostics;
    QString m_problemsStatus;
    // Output, Logs, Remote SSH.
    Console m_consoles[3];
};

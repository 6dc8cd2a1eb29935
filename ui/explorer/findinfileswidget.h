#pragma once

#include "ui/window/uiservices.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
struct WorkspaceGrepQuery;

// Find in files, in the side bar: a search of the workspace run on Enter,
// hits grouped by file, and replace all after a question.
// Uses the workspace service and the event bus.
class FindInFilesWidget final : public QWidget {
    Q_OBJECT
public:
    struct MatchHit {
        QString path;
        QString relativePath;
        int line = 0;
        QString text;
    };

    explicit FindInFilesWidget(QWidget *parent = nullptr);
    explicit FindInFilesWidget(const UiServices &services, QWidget *parent = nullptr);

    void retranslateUi();
    // Focuses the query field with its whole text selected, ready to be typed over.
    void focusQuery();
    // Test seam for the confirmation of replace all.
    void setQuestionHandler(std::function<bool(const QString &title, const QString &text)> handler);

public slots:
    void runSearch();
    void runReplaceAll();

signals:
    void openFolderRequested();
    void openFileAt(const QString &absolutePath, int lineHint);

private:
    void refreshOpenFolderHint();
    void buildUi();
    void onActivated();
    void toggleReplacePane(bool on);
    void applyHits(const QList<MatchHit> &hits, bool truncated, const WorkspaceGrepQuery &query);
    // The query refusals shared by search and replace; an empty string when it may run.
    [[nodiscard]] QString refusal(bool forReplace) const;
    void setStatus(const QString &text);
    // A status made again by `text` when the language changes.
    void setLiveStatus(std::function<QString()> text);

    UiServices m_services;
    qint64 m_generation = 0;
    QString m_report;
    std::function<QString()> m_liveStatus;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QLineEdit *m_query = nullptr;
    QLineEdit *m_replace = nullptr;
    QToolButton *m_matchCase = nullptr;
    QToolButton *m_regex = nullptr;
    QToolButton *m_replaceToggle = nullptr;
    QPushButton *m_replaceAll = nullptr;
    QWidget *m_replacePane = nullptr;
    QTreeWidget *m_results = nullptr;
    std::function<bool(const QString &, const QString &)> m_question;
};

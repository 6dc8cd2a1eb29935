#pragma once

#include "core/lsp/lsprecords.h"

#include <QList>
#include <QWidget>

class QLabel;
class QListWidget;

// The first tab of the bottom panel: the language servers' status line and
// one row per diagnostic, in the order given. Activating a row asks to open
// the file at the diagnostic.
class ProblemsPanel final : public QWidget {
    Q_OBJECT
public:
    explicit ProblemsPanel(QWidget *parent = nullptr);

    void setDiagnostics(const QList<LspDiagnostic> &diagnostics);
    void setStatusText(const QString &text);
    void focusList();
    void retranslateUi();

    // The one-line text of a diagnostic's row.
    [[nodiscard]] static QString rowText(const LspDiagnostic &diagnostic);

signals:
    void openDiagnosticRequested(const QString &absolutePath, int line, int column);

private slots:
    void onActivated();

private:
    QLabel *m_status = nullptr;
    QLabel *m_empty = nullptr;
    QListWidget *m_list = nullptr;
    // What was shown, so a language switch words it anew.
    QList<LspDiagnostic> m_diagnostics;
    bool m_reported = false;
};

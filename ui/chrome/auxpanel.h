#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

// The secondary side bar: a help card about the current editor tab and, while
// no tab is current, shortcuts to the welcome, settings and about pages and to
// the output panel. Its page is made the first time the panel is shown.
class AuxPanel final : public QWidget {
    Q_OBJECT
public:
    explicit AuxPanel(QWidget *parent = nullptr);

    // "welcome", "settings", "about", or an id beginning with "agent:",
    // "file:" or "terminal:"; empty when no tab is current.
    void setContext(const QString &context);
    [[nodiscard]] QString context() const { return m_context; }
    void showHelp();
    void refreshHelp();
    void retranslateUi();

signals:
    void openWelcomeRequested();
    void openSettingsRequested();
    void openAboutRequested();
    void toggleBottomPanelRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildPage();
    QPushButton *addShortcut(QWidget *area, void (AuxPanel::*signal)());

    QStackedWidget *m_stack = nullptr;
    QWidget *m_helpPage = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_body = nullptr;
    QWidget *m_shortcutArea = nullptr;
    QPushButton *m_welcomeButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QPushButton *m_aboutButton = nullptr;
    QPushButton *m_outputButton = nullptr;
    QString m_context;
};

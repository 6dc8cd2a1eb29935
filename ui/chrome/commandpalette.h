#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QLineEdit;
class QListWidget;

// A small popup that finds one of the workbench commands by a few typed
// letters. Running a command only hides the palette and emits its request
// signal; the main window carries it out.
class CommandPalette final : public QDialog {
    Q_OBJECT
public:
    struct CommandItem {
        QString id;
        QString title;
        QString hint;
    };

    explicit CommandPalette(QWidget *parent = nullptr);

    void openCentered();
    void retranslateUi();
    [[nodiscard]] QList<CommandItem> allCommands() const;
    void rebuildList(const QString &query);
    void activateCurrent();

signals:
    void openFolderRequested();
    void openFolderInNewWindowRequested();
    void newWindowRequested();
    void connectToHostRequested();
    void connectToHostInNewWindowRequested();
    void openRemoteFolderRequested();
    void forwardPortRequested();
    void detectListenPortsRequested();
    void killRemoteHostRequested();
    void openChatRequested();
    void newAgentRequested();
    void hideAgentTabRequested();
    void openSettingsRequested();
    void openWelcomeRequested();
    void toggleBottomRequested();
    void togglePrimaryRequested();
    void focusTerminalRequested();
    void newTerminalRequested();
    void hideTerminalTabRequested();
    void killActiveTerminalRequested();
    void focusChangesRequested();
    void focusSearchRequested();
    void focusProblemsRequested();
    void focusScmRequested();
    void newFileRequested();
    void newFolderRequested();
    void revealActiveFileRequested();
    void collapseExplorerRequested();
    void closeTabRequested();
    void closeOtherTabsRequested();
    void closeAllTabsRequested();
    void reopenClosedTabRequested();
    void splitEditorRightRequested();
    void splitEditorDownRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildUi();
    void emitCommand(const QString &id);

    QLabel *m_hint = nullptr;
    QLineEdit *m_filter = nullptr;
    QListWidget *m_list = nullptr;
};

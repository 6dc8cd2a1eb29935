#pragma once

#include "core/lsp/lsprecords.h"
#include "ui/window/uiservices.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>

class CodeEditorView;
class CodeSyntaxHighlighter;
class IFileBackend;
class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;
class QToolButton;

// The editor page of one workspace file. Reads it off the GUI thread through
// the workspace backend, shows files it will not edit as read-only
// placeholders, keeps a dirty flag and writes the file back atomically.
// Needs `workspace` for files of the workspace; `theme`, `eventBus` and
// `pendingWrites` are optional.
class FileEditorWidget final : public QWidget {
    Q_OBJECT
public:
    struct LoadResult {
        bool ok = false;
        bool tooLarge = false;
        bool binary = false;
        bool missing = false;
        QString error;
        QByteArray data;
    };
    struct WriteResult {
        bool ok = false;
        QString error;
    };

    static constexpr qint64 kMaxEditableBytes = 2097152;

    // Answers the close question; returns Save, Discard or Cancel.
    using SavePrompt = std::function<QMessageBox::StandardButton(const QString &question)>;
    // Shows a failure to the user (title, text).
    using WarningSink = std::function<void(const QString &title, const QString &text)>;

    FileEditorWidget(const QString &path, const UiServices &services, QWidget *parent = nullptr);
    ~FileEditorWidget() override;

    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] QString fileName() const;
    [[nodiscard]] QString documentText() const;
    [[nodiscard]] bool isDirty() const { return m_dirty; }
    [[nodiscard]] bool isReadOnly() const;
    [[nodiscard]] CodeEditorView *view() const { return m_view; }
    [[nodiscard]] CodeSyntaxHighlighter *highlighter() const { return m_highlighter; }
    void setDirty(bool dirty);
    void gotoLine(int line, int column);
    void cursorLineColumn(int *line, int *column) const;
    bool loadFromDisk();
    bool reloadIfClean();
    bool forceReload();
    bool writeToDisk();
    bool writeToDiskImpl(bool wait);
    bool save();
    bool maybeSave();
    void retargetPath(const QString &newPath);
    void setDiagnostics(const QList<LspDiagnostic> &diagnostics);
    void applyThemeColors();
    void applyDiagnosticSelections();
    void retranslateUi();

    // Tests and embedders replace the modal dialogs with their own.
    void setSavePrompt(SavePrompt prompt) { m_savePrompt = std::move(prompt); }
    void setWarningSink(WarningSink sink) { m_warningSink = std::move(sink); }

signals:
    void dirtyChanged(bool dirty);
    void saved(const QString &path);
    void documentTextChanged(const QString &absolutePath, const QString &text);
    void navigateRequested(const QString &path, int line, int column);
    void contentReady(const QString &absolutePath, const QString &text);
    void cursorLineChanged(const QString &path, int line1);

private:
    void buildUi();
    void loadFromDiskAsync();
    void applyLoadResult(const LoadResult &result);
    void showPlaceholder(const QString &text);
    void onTextChanged();
    void onCopyAvailable(bool available);
    void askAboutSelection();
    void actOnWriteResult(const WriteResult &result, quint64 editSerial);
    void warn(const QString &title, const QString &text);
    void updatePathLine();
    [[nodiscard]] bool usesLocalSkillFile() const;
    [[nodiscard]] IFileBackend *backend() const;
    [[nodiscard]] QByteArray encodeForSave() const;

    UiServices m_services;
    QString m_path;
    bool m_dirty = false;
    bool m_suppress = false;
    qint64 m_loadGeneration = 0;
    qint64 m_saveGeneration = 0;
    // Counts user edits; a save clears the dirty flag only when none came
    // after its bytes were taken.
    quint64 m_editSerial = 0;
    // How the file's bytes differ from the text shown, written back on save.
    bool m_hadBom = false;
    bool m_crlf = false;
    // The file is not valid UTF-8: shown decoded with replacements, never saved.
    bool m_invalidUtf8 = false;
    QList<LspDiagnostic> m_diagnostics;
    SavePrompt m_savePrompt;
    WarningSink m_warningSink;

    QLabel *m_pathLine = nullptr;
    QWidget *m_viewZone = nullptr;
    QWidget *m_findBar = nullptr;
    QLineEdit *m_findField = nullptr;
    QLineEdit *m_replaceField = nullptr;
    QWidget *m_inlineBar = nullptr;
    QLineEdit *m_inlineField = nullptr;
    CodeEditorView *m_view = nullptr;
    CodeSyntaxHighlighter *m_highlighter = nullptr;
    QWidget *m_selectionToolbar = nullptr;
    QToolButton *m_askButton = nullptr;
    QToolButton *m_editButton = nullptr;
    QListWidget *m_completionPopup = nullptr;
    QListWidget *m_locationPopup = nullptr;
    QTimer *m_ghostTimer = nullptr;
    QTimer *m_hoverTimer = nullptr;
    QTimer *m_textChangeTimer = nullptr;
};

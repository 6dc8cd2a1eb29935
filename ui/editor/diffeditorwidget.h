#pragma once

#include "ui/editor/diffdocument.h"

#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// Colours a unified diff line by line. Per block it keeps whether the line
// lies inside a hunk, so that "---" and "+++" are file headers only before a
// file's first "@@".
class DiffHighlighter final : public QSyntaxHighlighter {
    Q_OBJECT
public:
    enum LineKind { FileHeader, HunkHeader, Added, Removed, Context };
    explicit DiffHighlighter(QTextDocument *document);
    void applyPalette();
    // The kind of a line given whether the previous line lay inside a hunk;
    // `insideHunk` is updated for the next line.
    [[nodiscard]] static LineKind classify(const QString &line, bool *insideHunk);

protected:
    void highlightBlock(const QString &text) override;

private:
    QTextCharFormat m_addedText;
    QTextCharFormat m_addedBackground;
    QTextCharFormat m_removedText;
    QTextCharFormat m_removedBackground;
    QTextCharFormat m_hunkHeader;
    QTextCharFormat m_fileHeader;
    QTextCharFormat m_context;
};

// The page of one diff tab: kind pill, path, line counts, the kind's action
// buttons and the coloured unified diff. Decides nothing; its buttons emit
// requests.
class DiffEditorWidget final : public QWidget {
    Q_OBJECT
public:
    explicit DiffEditorWidget(QWidget *parent = nullptr);

    void setDocument(const DiffDocument &doc);
    [[nodiscard]] const DiffDocument &document() const { return m_document; }
    [[nodiscard]] DiffHighlighter *highlighter() const { return m_highlighter; }
    void retranslateUi();
    void refreshChrome();
    void refreshClipStub();
    void applyHighlights();
    // The words of a note in the language in use.
    [[nodiscard]] static QString noteText(DiffDocument::Note note);

signals:
    void acceptRequested(const QString &id);
    void rejectRequested(const QString &id);
    void openFileRequested(const QString &absolutePath);
    void stageRequested(const QString &absolutePath);
    void unstageRequested(const QString &absolutePath);
    void discardRequested(const QString &absolutePath);

private:
    void buildUi();
    [[nodiscard]] QString shownText() const;
    void showText(const QString &text);

    DiffDocument m_document;
    // The text is ours, made here from the document: made again on a switch.
    bool m_ownText = false;
    QLabel *m_pathLabel = nullptr;
    QLabel *m_countsLabel = nullptr;
    QLabel *m_kindPill = nullptr;
    QPushButton *m_acceptButton = nullptr;
    QPushButton *m_rejectButton = nullptr;
    QPushButton *m_openFileButton = nullptr;
    QPushButton *m_stageButton = nullptr;
    QPushButton *m_unstageButton = nullptr;
    QPushButton *m_discardButton = nullptr;
    QPlainTextEdit *m_view = nullptr;
    QLabel *m_clipStub = nullptr;
    DiffHighlighter *m_highlighter = nullptr;
};

#pragma once

#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTextCursor>

class QTimer;
class ThemeManager;

// Colours a document by language with a few regular-expression rules per
// language, line comments and block comments. No parser: the only state kept
// between blocks is whether a block ends inside a block comment (1) or, in
// Markdown, inside a code fence (2).
class CodeSyntaxHighlighter final : public QSyntaxHighlighter {
    Q_OBJECT
public:
    enum class Language { Plain = 0, Cpp = 1, Python = 2, JavaScript = 3, Json = 4, Markdown = 5, Css = 6, CMake = 7 };
    Q_ENUM(Language)

    struct Rule {
        QRegularExpression pattern;
        QTextCharFormat format;
        // A character every match contains; blocks without it skip the rule.
        QChar required;
    };

    // `theme`, when given, re-colours the document on each theme change.
    explicit CodeSyntaxHighlighter(QTextDocument *document, ThemeManager *theme = nullptr);

    [[nodiscard]] static Language languageFromPath(const QString &path);
    [[nodiscard]] Language language() const { return m_language; }
    void setLanguage(Language language);
    void applyPalette();

    // One edit of many blocks (replace all): at its end QSyntaxHighlighter
    // would re-colour every block from the first change to the last at once.
    // Between beginBulkEdit() and endBulkEdit() changes are not followed; the
    // blocks given to markChanged() are re-coloured afterwards, those on screen
    // at once through rehighlightPending(), the rest a slice per event-loop
    // turn. beginBulkEdit() returns false when it cannot hold off (then the
    // edit is coloured as usual).
    [[nodiscard]] bool beginBulkEdit();
    void markChanged(const QTextBlock &block);
    void endBulkEdit();
    // Re-colours the blocks among first..last still waiting from a bulk edit.
    void rehighlightPending(const QTextBlock &first, const QTextBlock &last);
    [[nodiscard]] bool hasPending() const { return m_pending > 0; }

protected:
    void highlightBlock(const QString &text) override;

private:
    void rebuildRules();
    void addKeywordRule(const QStringList &words, const QTextCharFormat &format);
    void applyWordRules(const QString &text);
    void applyLineComment(const QString &text, const QString &marker);
    void applyHashComment(const QString &text);
    void applyBlockComments(const QString &text);
    void rehighlightMarked(const QTextBlock &block);
    void continuePending();

    Language m_language = Language::Plain;
    QList<Rule> m_rules;
    // Word lists of identifiers, looked up per identifier of a line: one scan
    // instead of a long alternation tried at every position.
    struct WordRule {
        QSet<QString> words;
        QTextCharFormat format;
    };
    QList<WordRule> m_wordRules;
    QTextCharFormat m_keyword;
    QTextCharFormat m_type;
    QTextCharFormat m_string;
    QTextCharFormat m_comment;
    QTextCharFormat m_number;
    QTextCharFormat m_call;
    QTextCharFormat m_strong;
    QTextCharFormat m_emphasis;
    QTextCharFormat m_link;

    bool m_bulk = false;
    bool m_inPending = false;
    int m_firstMarked = -1;
    // Blocks still to re-colour after a bulk edit carry a mark; the cursor
    // keeps the slice pass's place through later edits.
    qsizetype m_pending = 0;
    QTextCursor m_pendingFrom;
    QTimer *m_pendingTimer = nullptr;
};

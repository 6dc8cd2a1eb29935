#pragma once

#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class ThemeManager;

// Colours a document by language with a few regular-expression rules per
// language, line comments and block comments. No parser: the only state kept
// between blocks is whether a block ends inside a block comment.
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

protected:
    void highlightBlock(const QString &text) override;

private:
    void rebuildRules();
    void addKeywordRule(const QStringList &words, const QTextCharFormat &format);
    void applyWordRules(const QString &text);
    void applyLineComment(const QString &text, const QString &marker);
    void applyHashComment(const QString &text);
    void applyBlockComments(const QString &text);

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
};

/*
 * Colours the text of a document line by line for a small set of languages, using word sets,
 * regular expressions and a last pass for comments. The language picks the rules and the palette
 * supplies their formats, so a change of either rebuilds the rules and colours everything again.
 * Block comments and Markdown fences reach past one line through each block's user state. For a
 * large edit, the caller brackets its work with a begin and an end call and marks the blocks it
 * touched. Their colouring is then put off: blocks asked for go first, and a zero-interval timer
 * works through the rest in short slices.
 */
#include "ui/editor/codesyntaxhighlighter.h"

#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QElapsedTimer>
#include <QScopedValueRollback>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTimer>

namespace {

// Counted in UTF-16 units. A longer block gets no colours at all, and both highlightBlock and
// endBulkEdit leave its state as it was, so the two must use the same limit.
constexpr int kMaxHighlightedBlockLength = 4000;
// Re-colouring after a bulk edit: this long per event-loop turn.
constexpr qint64 kPendingSliceNs = 8 * 1000 * 1000;
// QSyntaxHighlighter's own slot that follows the document's changes.
const char kReformatSlot[] = "_q_reformatBlocks(int,int,int)";

// Copies of one QRegularExpression share its compiled and JIT-built
// program; a fresh object compiles again on its first match, which was most
// of the cost of colouring a short code block.
QRegularExpression sharedPattern(const QString &pattern)
{
    // The cache is shared by the whole process, so lookup and insert happen under one lock. The
    // caller gets a copy, which stays valid however the table grows later.
    static QMutex lock;
    static QHash<QString, QRegularExpression> compiled;
    const QMutexLocker locker(&lock);
    auto it = compiled.constFind(pattern);
    if (it == compiled.constEnd())
        it = compiled.insert(pattern, QRegularExpression(pattern));
    return it.value();
}

// One set per word list, shared by every highlighter: each code card of an
// answer built its own from the same list.
QSet<QString> sharedWords(const QStringList &words)
{
    // The key is the address of the list, not its contents. Only lists that live as long as the
    // program may be passed: a temporary's address could be reused by another list, which would
    // then get the wrong words.
    static QMutex lock;
    static QHash<const QStringList *, QSet<QString>> sets;
    const QMutexLocker locker(&lock);
    auto it = sets.constFind(&words);
    if (it == sets.constEnd())
        it = sets.insert(&words, QSet<QString>(words.cbegin(), words.cend()));
    return it.value();
}

// Marks a block whose colours are older than its text.
class PendingMark final : public QTextBlockUserData {
};

// Re-colours blocks as one change of the document: its layout then
// drops the lines it shows again lazily instead of laying each out at once.
// Only colours change: the document's change signals would read as an edit of
// the text to the page (dirty state, language server, completion) and to this
// highlighter, so they are held back.
template <typename Work>
void asOneColourChange(QTextDocument *doc, Work work)
{
    // Declared before the cursor and still alive at endEditBlock, because the document sends its
    // change signals when the outermost edit block closes. Releasing it earlier would let them
    // through.
    const QSignalBlocker quiet(doc);
    QTextCursor batch(doc);
    batch.beginEditBlock();
    work();
    batch.endEditBlock();
}

// Whether a block ends inside a block comment (1) or not (0), as
// applyBlockComments finds it, without colouring anything.
int blockCommentEndState(int previous, const QString &text)
{
    bool inside = previous == 1;
    qsizetype at = 0;
    for (;;) {
        const qsizetype next = text.indexOf(inside ? QLatin1String("*/") : QLatin1String("/*"), at);
        if (next < 0)
            return inside ? 1 : 0;
        inside = !inside;
        at = next + 2;
    }
}

// A Markdown code fence: up to three blanks, then three backticks or tildes.
bool isFenceLine(const QString &text)
{
    // With four blanks the loop stops at the third, the rest still begins with a blank, and the
    // line is no fence.
    qsizetype i = 0;
    while (i < text.size() && i < 3 && text.at(i) == QLatin1Char(' '))
        ++i;
    const QStringView rest = QStringView(text).mid(i);
    return rest.startsWith(QLatin1String("```")) || rest.startsWith(QLatin1String("~~~"));
}

// Whether a Markdown block ends inside a code fence (2) or not (0).
int fenceEndState(int previous, const QString &text)
{
    // Fences use 2 where block comments use 1, so the two meanings of a block's state can't be
    // confused. Lines "```", "x", "```", "y" end in states 2, 2, 0 and 0.
    const bool inside = previous == 2;
    return isFenceLine(text) ? (inside ? 0 : 2) : (inside ? 2 : 0);
}

// The list is a function-local static, as are the ones below: it is built on first use and keeps
// one address, which sharedWords relies on for its key.
const QStringList &cppKeywords()
{
    static const QStringList words = {
        QStringLiteral("alignas"), QStringLiteral("alignof"), QStringLiteral("and"), QStringLiteral("and_eq"),
        QStringLiteral("asm"), QStringLiteral("auto"), QStringLiteral("bool"), QStringLiteral("break"),
        QStringLiteral("case"), QStringLiteral("catch"), QStringLiteral("char"), QStringLiteral("class"),
        QStringLiteral("concept"), QStringLiteral("const"), QStringLiteral("consteval"), QStringLiteral("constexpr"),
        QStringLiteral("constinit"), QStringLiteral("continue"), QStringLiteral("co_await"),
        QStringLiteral("co_return"), QStringLiteral("co_yield"), QStringLiteral("decltype"), QStringLiteral("default"),
        QStringLiteral("delete"), QStringLiteral("do"), QStringLiteral("double"), QStringLiteral("dynamic_cast"),
        QStringLiteral("else"), QStringLiteral("enum"), QStringLiteral("explicit"), QStringLiteral("export"),
        QStringLiteral("extern"), QStringLiteral("false"), QStringLiteral("float"), QStringLiteral("for"),
        QStringLiteral("friend"), QStringLiteral("goto"), QStringLiteral("if"), QStringLiteral("inline"),
        QStringLiteral("int"), QStringLiteral("long"), QStringLiteral("mutable"), QStringLiteral("namespace"),
        QStringLiteral("new"), QStringLiteral("noexcept"), QStringLiteral("nullptr"), QStringLiteral("operator"),
        QStringLiteral("private"), QStringLiteral("protected"), QStringLiteral("public"), QStringLiteral("return"),
        QStringLiteral("short"), QStringLiteral("signed"), QStringLiteral("sizeof"), QStringLiteral("static"),
        QStringLiteral("static_assert"), QStringLiteral("static_cast"), QStringLiteral("struct"),
        QStringLiteral("switch"), QStringLiteral("template"), QStringLiteral("this"), QStringLiteral("thread_local"),
        QStringLiteral("throw"), QStringLiteral("true"), QStringLiteral("try"), QStringLiteral("typedef"),
        QStringLiteral("typeid"), QStringLiteral("typename"), QStringLiteral("union"), QStringLiteral("unsigned"),
        QStringLiteral("using"), QStringLiteral("virtual"), QStringLiteral("void"), QStringLiteral("volatile"),
        QStringLiteral("wchar_t"), QStringLiteral("while"), QStringLiteral("override"), QStringLiteral("final"),
    };
    return words;
}

const QStringList &cppTypes()
{
    static const QStringList words = {
        QStringLiteral("QString"), QStringLiteral("QObject"), QStringLiteral("QWidget"), QStringLiteral("QVector"),
        QStringLiteral("QList"), QStringLiteral("QHash"), QStringLiteral("std"), QStringLiteral("string"),
        QStringLiteral("vector"), QStringLiteral("unique_ptr"), QStringLiteral("shared_ptr"),
    };
    return words;
}

const QStringList &pythonKeywords()
{
    // Split at single blanks, so each literal that is continued must end in one. Without it the
    // last word of a row and the first of the next would fuse into one that never matches.
    static const QStringList words = QStringLiteral(
        "and as assert async await break class continue def del elif else except False finally for from global if "
        "import in is lambda None nonlocal not or pass raise return True try while with yield")
                                         .split(QLatin1Char(' '));
    return words;
}

const QStringList &javaScriptKeywords()
{
    static const QStringList words = QStringLiteral(
        "async await break case catch class const continue debugger default delete do else export extends false "
        "finally for function if import in instanceof let new null return static super switch this throw true try "
        "typeof undefined var void while with yield")
                                         .split(QLatin1Char(' '));
    return words;
}

const QStringList &cssProperties()
{
    // Some of these hold hyphens, which is why addKeywordRule turns this list into a pattern and
    // not a word set.
    static const QStringList words = QStringLiteral(
        "color background background-color border padding margin font-size font-weight border-radius")
                                         .split(QLatin1Char(' '));
    return words;
}

const QStringList &cmakeCommands()
{
    static const QStringList words = QStringLiteral(
        "if else elseif endif foreach endforeach function endfunction macro endmacro set option project "
        "cmake_minimum_required add_executable target_link_libraries include find_package")
                                         .split(QLatin1Char(' '));
    return words;
}

// Decides two things at once: whether highlightBlock looks for block comments and, through
// carriesState, whether endBulkEdit recomputes states. A language added here gets both.
bool hasBlockComments(CodeSyntaxHighlighter::Language language)
{
    using L = CodeSyntaxHighlighter::Language;
    return language == L::Cpp || language == L::JavaScript || language == L::Css;
}

// Languages whose blocks carry a state from one line to the next.
bool carriesState(CodeSyntaxHighlighter::Language language)
{
    return hasBlockComments(language) || language == CodeSyntaxHighlighter::Language::Markdown;
}

int endStateOf(CodeSyntaxHighlighter::Language language, int previous, const QString &text)
{
    return language == CodeSyntaxHighlighter::Language::Markdown ? fenceEndState(previous, text)
                                                                 : blockCommentEndState(previous, text);
}

} // namespace

CodeSyntaxHighlighter::CodeSyntaxHighlighter(QTextDocument *document, ThemeManager *theme)
    : QSyntaxHighlighter(document)
{
    // Builds the formats and rules before anything else can ask for colours. Without a theme the
    // view keeps the palette of this moment until applyPalette runs again.
    applyPalette();
    if (theme)
        connect(theme, &ThemeManager::effectiveThemeChanged, this, [this] { applyPalette(); });
    m_pendingTimer = new QTimer(this);
    m_pendingTimer->setObjectName(QStringLiteral("highlightPendingTimer"));
    // An interval of zero fires once per pass of the event loop, so input and painting get their
    // turn between two slices.
    m_pendingTimer->setInterval(0);
    connect(m_pendingTimer, &QTimer::timeout, this, &CodeSyntaxHighlighter::continuePending);
}

// Cuts the link by which the base class re-colours on each edit. It returns false when a bulk edit
// is already open, when there is no document, or when this Qt has no such slot to reconnect; edits
// then go on being coloured as usual. A caller that got false must not call endBulkEdit, since
// that would close the outer bulk edit.
bool CodeSyntaxHighlighter::beginBulkEdit()
{
    QTextDocument *doc = document();
    if (m_bulk || !doc || metaObject()->indexOfSlot(kReformatSlot) < 0)
        return false;
    m_bulk = QObject::disconnect(doc, &QTextDocument::contentsChange, this, nullptr);
    return m_bulk;
}

void CodeSyntaxHighlighter::markChanged(const QTextBlock &block)
{
    // Outside a bulk edit the base class follows the change itself, so no mark is needed. A block
    // that already carries one is not counted twice, which keeps m_pending in step with the marks.
    if (!m_bulk || !block.isValid() || dynamic_cast<PendingMark *>(block.userData()))
        return;
    // Holds the first block marked, not the lowest position. Blocks should be marked from the top
    // down, as endBulkEdit recomputes states only from here onwards.
    if (m_firstMarked < 0)
        m_firstMarked = block.position();
    // The block owns its user data and deletes it when it is replaced or the block goes away. The
    // copy is needed because the parameter is const; it refers to the same block of the document.
    QTextBlock(block).setUserData(new PendingMark);
    ++m_pending;
}

void CodeSyntaxHighlighter::endBulkEdit()
{
    QTextDocument *doc = document();
    if (!m_bulk || !doc)
        return;
    m_bulk = false;
    // The string form reaches the private slot; beginBulkEdit checked it exists.
    connect(doc, SIGNAL(contentsChange(int,int,int)), this, SLOT(_q_reformatBlocks(int,int,int)));
    if (carriesState(m_language) && m_firstMarked >= 0) {
        // An edit may open or close a block comment and so change the blocks
        // after it: their states are put right now and their colours wait
        // like the edited ones, so a block coloured early starts from the
        // right state.
        QTextBlock block = doc->findBlock(m_firstMarked);
        // -1 is what previousBlockState() gives for the first block too, so this walk and
        // highlightBlock start alike.
        int previous = block.previous().isValid() ? block.previous().userState() : -1;
        for (; block.isValid(); block = block.next()) {
            const QString text = block.text();
            const int state =
                text.size() > kMaxHighlightedBlockLength ? block.userState() : endStateOf(m_language, previous, text);
            if (state != block.userState()) {
                block.setUserState(state);
                if (!dynamic_cast<PendingMark *>(block.userData())) {
                    block.setUserData(new PendingMark);
                    ++m_pending;
                }
            }
            previous = state;
        }
    }
    m_firstMarked = -1;
    // The count may include marks left from an earlier bulk edit, so the sweep starts again at the
    // top of the document. A cursor holds the place because it moves along with edits made between
    // two slices.
    if (m_pending > 0) {
        m_pendingFrom = QTextCursor(doc);
        m_pendingTimer->start();
    }
}

void CodeSyntaxHighlighter::rehighlightMarked(const QTextBlock &block)
{
    if (!dynamic_cast<PendingMark *>(block.userData()))
        return;
    // The mark is removed and the count lowered before the colouring, so a nested request that
    // reaches this block finds nothing left to do. Setting null also deletes the mark.
    QTextBlock(block).setUserData(nullptr);
    --m_pending;
    rehighlightBlock(block);
}

// Colours the marked blocks from `first` to `last` at once, ahead of the timer. An invalid `last`
// means just the first block. Unmarked blocks in the range cost only a check, and the loop ends
// early once no mark is left.
void CodeSyntaxHighlighter::rehighlightPending(const QTextBlock &first, const QTextBlock &last)
{
    // Re-colouring asks the view to repaint, which may ask here again.
    if (m_pending <= 0 || !first.isValid() || m_inPending)
        return;
    const QScopedValueRollback<bool> busy(m_inPending, true);
    const int end = last.isValid() ? last.blockNumber() : first.blockNumber();
    asOneColourChange(document(), [&] {
        for (QTextBlock block = first; block.isValid() && block.blockNumber() <= end && m_pending > 0;
             block = block.next())
            rehighlightMarked(block);
    });
}

// One slice of the sweep: colours marked blocks from the saved place on, then saves where it
// stopped or ends the timer.
void CodeSyntaxHighlighter::continuePending()
{
    QTextDocument *doc = document();
    if (!doc || m_pending <= 0 || m_pendingFrom.isNull()) {
        m_pendingTimer->stop();
        return;
    }
    QElapsedTimer slice;
    slice.start();
    QTextBlock block = m_pendingFrom.block();
    asOneColourChange(doc, [&] {
        while (block.isValid() && m_pending > 0) {
            rehighlightMarked(block);
            block = block.next();
            // Checked after the block and not before, so every slice moves on by at least one
            // block even if that one alone takes longer than the limit.
            if (slice.nsecsElapsed() > kPendingSliceNs)
                break;
        }
    });
    // Still true only when time ran out before the end of the document; the next timer pass
    // resumes at the first block not yet visited.
    if (block.isValid() && m_pending > 0) {
        m_pendingFrom.setPosition(block.position());
        return;
    }
    // Marked blocks that were deleted in the meantime are gone with their marks.
    m_pending = 0;
    m_pendingFrom = QTextCursor();
    m_pendingTimer->stop();
}

CodeSyntaxHighlighter::Language CodeSyntaxHighlighter::languageFromPath(const QString &path)
{
    const QFileInfo info(path);
    // The part after the last dot, in lower case: "Main.CPP" gives "cpp" and so Cpp.
    const QString suffix = info.suffix().toLower();
    static const QHash<QString, Language> bySuffix = {
        {QStringLiteral("cpp"), Language::Cpp},      {QStringLiteral("cxx"), Language::Cpp},
        {QStringLiteral("hpp"), Language::Cpp},      {QStringLiteral("cc"), Language::Cpp},
        {QStringLiteral("h"), Language::Cpp},        {QStringLiteral("c"), Language::Cpp},
        {QStringLiteral("py"), Language::Python},    {QStringLiteral("js"), Language::JavaScript},
        {QStringLiteral("ts"), Language::JavaScript}, {QStringLiteral("jsx"), Language::JavaScript},
        {QStringLiteral("tsx"), Language::JavaScript}, {QStringLiteral("mjs"), Language::JavaScript},
        {QStringLiteral("json"), Language::Json},    {QStringLiteral("md"), Language::Markdown},
        {QStringLiteral("markdown"), Language::Markdown}, {QStringLiteral("css"), Language::Css},
        {QStringLiteral("qss"), Language::Css},      {QStringLiteral("cmake"), Language::CMake},
    };
    const auto it = bySuffix.constFind(suffix);
    if (it != bySuffix.constEnd())
        return it.value();
    // Its suffix is "txt", which the table doesn't hold, so the full name decides. This comparison
    // is case-sensitive.
    if (info.fileName() == QLatin1String("CMakeLists.txt"))
        return Language::CMake;
    return Language::Plain;
}

void CodeSyntaxHighlighter::setLanguage(Language language)
{
    if (language == m_language)
        return;
    // The order matters: rebuildRules reads m_language, and rehighlight uses the rules it leaves.
    m_language = language;
    rebuildRules();
    rehighlight();
}

// Each format starts from a fresh object so nothing of the former theme stays in it. The rules
// hold copies of the formats, so changing the members alone would show no effect: the rules have
// to be rebuilt and the text coloured again.
void CodeSyntaxHighlighter::applyPalette()
{
    const BrandPalette p = BrandPalette::current();
    m_keyword = QTextCharFormat();
    m_keyword.setForeground(BrandPalette::isDark() ? p.textSecondary : p.textStrong);
    m_keyword.setFontWeight(600);
    m_type = QTextCharFormat();
    m_type.setForeground(p.textStrong);
    m_string = QTextCharFormat();
    m_string.setForeground(p.textStrong);
    m_comment = QTextCharFormat();
    m_comment.setForeground(p.textMuted);
    m_comment.setFontItalic(true);
    m_number = QTextCharFormat();
    m_number.setForeground(p.success);
    m_call = QTextCharFormat();
    m_call.setForeground(p.accent);
    m_strong = QTextCharFormat();
    m_strong.setForeground(p.textStrong);
    m_strong.setFontWeight(QFont::Bold);
    m_emphasis = QTextCharFormat();
    m_emphasis.setForeground(p.textStrong);
    m_emphasis.setFontItalic(true);
    m_link = QTextCharFormat();
    m_link.setForeground(p.accent);
    m_link.setFontUnderline(true);
    rebuildRules();
    rehighlight();
}

// Reads m_language to choose the kind of rule, so the language must be set first. `words` is
// handed on by reference because its address is the key in sharedWords.
void CodeSyntaxHighlighter::addKeywordRule(const QStringList &words, const QTextCharFormat &format)
{
    if (words.isEmpty())
        return;
    // CSS words hold hyphens, which an identifier scan would split.
    if (m_language != Language::Css) {
        m_wordRules.append({sharedWords(words), format});
        return;
    }
    // A scan for identifiers would see "font-size" as "font" and "size", neither of which is in
    // the list; the pattern matches it whole.
    QStringList escaped;
    escaped.reserve(words.size());
    for (const QString &w : words)
        escaped << QRegularExpression::escape(w);
    m_rules.append({sharedPattern(QStringLiteral("\\b(?:%1)\\b").arg(escaped.join(QLatin1Char('|')))), format, QChar()});
}

// The order of the rules is part of their meaning: setFormat replaces what an earlier rule set, so
// where two matches overlap the later rule wins. The third value of a rule is a character without
// which it can't match, letting highlightBlock skip the pattern cheaply. It is null where no
// single character is certain, and a wrong one would silently switch the rule off on some lines.
void CodeSyntaxHighlighter::rebuildRules()
{
    m_rules.clear();
    m_wordRules.clear();
    switch (m_language) {
    case Language::Plain:
        return;
    case Language::Cpp:
        addKeywordRule(cppKeywords(), m_keyword);
        addKeywordRule(cppTypes(), m_type);
        break;
    case Language::Python:
        addKeywordRule(pythonKeywords(), m_keyword);
        break;
    case Language::JavaScript:
        addKeywordRule(javaScriptKeywords(), m_keyword);
        break;
    case Language::Json:
        break;
    case Language::Markdown:
        // Prose: quotes, apostrophes, numbers and words before a bracket are
        // not code, so none of the code rules below apply.
        m_rules.append({sharedPattern(QStringLiteral("(\\*\\*|__)(?=\\S).+?(?<=\\S)\\1")), m_strong, QChar()});
        // The lookarounds want a star that touches neither a word character nor another star on
        // its outer side, and no blank on its inner side. "*a*" matches, while "2*3*4" and the
        // stars of "**a**" don't.
        m_rules.append({sharedPattern(QStringLiteral("(?<![\\w*])\\*(?=[^\\s*])[^*]*?(?<=[^\\s*])\\*(?![\\w*])")),
                        m_emphasis, QLatin1Char('*')});
        // The same for underscores, so the name "snake_case_name" stays plain.
        m_rules.append({sharedPattern(QStringLiteral("(?<![\\w_])_(?=[^\\s_])[^_]*?(?<=[^\\s_])_(?![\\w_])")),
                        m_emphasis, QLatin1Char('_')});
        // Takes links, images with a leading "!", and addresses in angle brackets. The two
        // alternatives share no character that could serve as the quick test.
        m_rules.append({sharedPattern(QStringLiteral("!?\\[[^\\]]+\\]\\([^)\\s]*\\)|<(?:https?|mailto):[^>\\s]+>")), m_link, QChar()});
        // The closing run must repeat the opening one, so "``a`b``" is one span. It comes after
        // the emphasis rules so that their markers inside code end up in the code format.
        m_rules.append({sharedPattern(QStringLiteral("(`+).+?\\1")), m_string, QLatin1Char('`')});
        // Covers the whole line and comes last, so a heading has one format even over links or
        // code in it. "#tag" and a run of seven "#" don't match, since one to six must be followed
        // by a blank or the end.
        m_rules.append({sharedPattern(QStringLiteral("^\\s{0,3}#{1,6}(\\s.*)?$")), m_keyword, QLatin1Char('#')});
        return;
    case Language::Css:
        addKeywordRule(cssProperties(), m_keyword);
        break;
    case Language::CMake:
        addKeywordRule(cmakeCommands(), m_keyword);
        break;
    }
    // A backslash is consumed together with the character after it, so the inner quote of "a\"b"
    // doesn't end the string.
    m_rules.append({sharedPattern(QStringLiteral("\"(?:\\\\.|[^\"\\\\])*\"")), m_string, QLatin1Char('"')});
    // A JSON key first matches as a string and is then recoloured by this rule. The colon sits in
    // the lookahead, so it is required but not coloured.
    if (m_language == Language::Json)
        m_rules.append({sharedPattern(QStringLiteral("\"(?:\\\\.|[^\"\\\\])*\"(?=\\s*:)")), m_keyword,
                        QLatin1Char(':')});
    else if (m_language != Language::CMake)
        m_rules.append({sharedPattern(QStringLiteral("'(?:\\\\.|[^'\\\\])*'")), m_string, QLatin1Char('\'')});
    m_rules.append({sharedPattern(QStringLiteral("\\b[0-9]+(\\.[0-9]+)?\\b")), m_number, QChar()});
    // The lookahead allows blanks before the bracket and leaves both out of the colour.
    m_rules.append({sharedPattern(QStringLiteral("\\b[A-Za-z_][A-Za-z0-9_]*(?=\\s*\\()")), m_call, QLatin1Char('(')});
}

// Words come first, then patterns, then comments, so that code words inside a comment take the
// comment's format. For languages that carry a state, each path through here must set it, because
// the next block starts from it.
void CodeSyntaxHighlighter::highlightBlock(const QString &text)
{
    if (text.size() > kMaxHighlightedBlockLength) {
        // Keep the state the block had, so one huge line does not end or start a comment.
        setCurrentBlockState(currentBlockState());
        return;
    }
    if (m_language == Language::Markdown) {
        // Fences and what they hold are code; their own markers count too.
        const int state = fenceEndState(previousBlockState(), text);
        setCurrentBlockState(state);
        // A previous state of 2 covers the fence's contents and its closing line; the second test
        // covers the opening line, whose previous state is still 0.
        if (previousBlockState() == 2 || isFenceLine(text)) {
            setFormat(0, int(text.size()), m_string);
            return;
        }
    }
    applyWordRules(text);
    for (const Rule &rule : std::as_const(m_rules)) {
        if (!rule.required.isNull() && !text.contains(rule.required))
            continue;
        // Match offsets count UTF-16 units, the same as setFormat expects, so no conversion is
        // needed.
        auto it = rule.pattern.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), rule.format);
        }
    }
    switch (m_language) {
    case Language::Cpp:
    case Language::JavaScript:
    case Language::Css:
        applyLineComment(text, QStringLiteral("//"));
        break;
    case Language::Python:
    case Language::CMake:
        applyHashComment(text);
        break;
    default:
        break;
    }
    if (hasBlockComments(m_language))
        applyBlockComments(text);
}

// Finds each run of word characters once and looks it up in the sets, in place of one long
// alternation per list. A whole run is compared, so "class_name" doesn't match "class". For "int
// x1" the runs are 0 to 2 and 4 to 5.
void CodeSyntaxHighlighter::applyWordRules(const QString &text)
{
    if (m_wordRules.isEmpty())
        return;
    // Word characters as the regular expressions' \b sees them: ASCII only.
    const auto isWord = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
    };
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        if (!isWord(text.at(i))) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < n && isWord(text.at(i)))
            ++i;
        // Points into `text` without copying it, so it must not outlive this call; it is used for
        // the lookup only.
        const QString word = QString::fromRawData(text.constData() + start, i - start);
        for (const WordRule &rule : std::as_const(m_wordRules)) {
            // The loop doesn't stop at a hit: a word found in two sets takes the format of the
            // later rule.
            if (rule.words.contains(word))
                setFormat(int(start), int(i - start), rule.format);
        }
    }
}

void CodeSyntaxHighlighter::applyLineComment(const QString &text, const QString &marker)
{
    const qsizetype at = text.indexOf(marker);
    if (at >= 0)
        setFormat(int(at), int(text.size() - at), m_comment);
}

// Starts a comment at the first "#" outside quotes and colours to the end of the line. In `x =
// "#1" # note` the one at index 5 is skipped and the comment covers 6 characters from index 9.
// Quotes are tracked within this line only.
void CodeSyntaxHighlighter::applyHashComment(const QString &text)
{
    bool inSingle = false;
    bool inDouble = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\')) {
            // Skips the escaped character, so \" doesn't toggle the quote. A backslash at the end
            // of the line just ends the loop.
            ++i;
            continue;
        }
        if (c == QLatin1Char('\'') && !inDouble)
            inSingle = !inSingle;
        else if (c == QLatin1Char('"') && !inSingle)
            inDouble = !inDouble;
        else if (c == QLatin1Char('#') && !inSingle && !inDouble) {
            setFormat(int(i), int(text.size() - i), m_comment);
            return;
        }
    }
}

void CodeSyntaxHighlighter::applyBlockComments(const QString &text)
{
    // Reset first, as the block may still hold 1 from an earlier run; only an unclosed comment
    // sets it again.
    setCurrentBlockState(0);
    const bool continued = previousBlockState() == 1;
    qsizetype start = continued ? 0 : text.indexOf(QLatin1String("/*"));
    bool first = true;
    while (start >= 0) {
        // A comment carried over from the block above has no opening marker here, so the search
        // starts at 0 and an end marker at the very start of the line is found.
        const qsizetype from = (first && continued) ? start : start + 2;
        first = false;
        const qsizetype end = text.indexOf(QLatin1String("*/"), from);
        qsizetype length = 0;
        if (end < 0) {
            setCurrentBlockState(1);
            length = text.size() - start;
        } else {
            length = end + 2 - start;
        }
        setFormat(int(start), int(length), m_comment);
        if (end < 0)
            break;
        start = text.indexOf(QLatin1String("/*"), start + length);
    }
}

/*
 * Exercises the code editor from its highlighter and bare view up to FileEditorWidget pages over
 * files in a temporary folder. A page test mostly writes a file, opens a page, waits for
 * contentReady, acts by key or click, and compares the page with the bytes on disk. The tests
 * share one settings object, theme, bus, workspace and GatedBackend, which can hold back or fail a
 * page's reads and writes; cleanup resets its switches and the theme after each run. Warnings go
 * to m_warnings instead of dialogs, and tests that change the language restore it themselves.
 */
#include "core/context/skillsprovider.h"
#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/codesyntaxhighlighter.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QImage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QWindow>

#include <atomic>

namespace {

// Passed to TestShots with the pictures taken below; the other argument names the single picture.
const QString kShots = QStringLiteral("editor");

// A local backend whose reads and writes can be held back or made to fail.
class GatedBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    using ForwardingBackend::ForwardingBackend;
    // The read is counted before it waits at the gate, so a test can see that a held read has
    // arrived. The file is touched only after the gate opens: bytes written to disk while the read
    // waits are the bytes it returns. The failure flag is looked at after the gate too, so it can
    // be set while a read is held.
    FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override
    {
        ++reads;
        if (readGate)
            readGate->acquire();
        if (failRead)
            return FileIoResult::failure(QStringLiteral("io_error"), QStringLiteral("Input/output error"));
        return ForwardingBackend::read(path, offset, maxBytes);
    }
    // Works like read, without a counter. A failed write returns before the real backend is
    // called, so the file on disk keeps its old bytes, which the tests then check.
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override
    {
        if (writeGate)
            writeGate->acquire();
        if (failWrite)
            return FileIoResult::failure(QStringLiteral("no_space"), QStringLiteral("No space left on device"));
        return ForwardingBackend::write(path, bytes, mode);
    }
    // Mutable because read is const, and atomic because pages read on pool threads while the
    // test's thread polls the number.
    mutable std::atomic<int> reads{0};
    // The gates are borrowed, not owned, and null lets calls straight through. A semaphore set
    // here must outlive any call still waiting in it; that is why the tests use the member m_gate
    // and not a local one.
    QSemaphore *readGate = nullptr;
    QSemaphore *writeGate = nullptr;
    std::atomic<bool> failRead{false};
    std::atomic<bool> failWrite{false};
};

// A file that cannot be opened gives the same empty array as an empty file, so a test that cares
// about the difference has to ask QFile::exists as well.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders, then truncates and rewrites the file in place, so it stays the same
// file to whoever watches it. The byte count is compared so that a short write fails too.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Writes a new file and renames it over `path`, as git checkout and vim do.
bool replaceFile(const QString &path, const QByteArray &bytes)
{
    // The new bytes stand in a temporary file until commit() renames it over the old one. If
    // opening or writing fails, the && chain stops before commit() and the old file is left as it
    // was.
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

// The format the highlighter gave the character at `pos` of block `block`.
QTextCharFormat formatAt(QTextDocument *doc, int block, int pos)
{
    const QTextBlock b = doc->findBlockByNumber(block);
    const auto ranges = b.layout()->formats();
    // Ranges are walked to the end, so where two cover the position the later one wins. A position
    // outside them gives a default format, which formatKind calls "none".
    QTextCharFormat found;
    for (const QTextLayout::FormatRange &r : ranges) {
        if (pos >= r.start && pos < r.start + r.length)
            found = r.format;
    }
    return found;
}

// Turns a format into a word the data rows can name. The order of the questions matters: underline
// and weight are asked before colour, because a link or a keyword also has a colour and would
// otherwise be taken for something else.
QString formatKind(const QTextCharFormat &f)
{
    const BrandPalette p = BrandPalette::current();
    if (!f.hasProperty(QTextFormat::ForegroundBrush))
        return QStringLiteral("none");
    const QColor c = f.foreground().color();
    if (f.fontUnderline())
        return QStringLiteral("link");
    if (f.fontWeight() == QFont::Bold)
        return QStringLiteral("strong");
    // Comments and emphasis are both italic and differ by colour: the muted one means a comment,
    // any other means emphasis.
    if (f.fontItalic() && c != p.textMuted)
        return QStringLiteral("emphasis");
    if (f.fontItalic())
        return QStringLiteral("comment");
    // 600 is the weight between normal and QFont::Bold (700), so a keyword does not answer to the
    // "strong" test above.
    if (f.fontWeight() == 600)
        return QStringLiteral("keyword");
    if (c == p.success)
        return QStringLiteral("number");
    if (c == p.accent)
        return QStringLiteral("call");
    return QStringLiteral("plain-colour"); // string and type share the primary colour
}

// Collects what a widget is asked to paint.
class PaintRecorder final : public QObject {
public:
    // The recorder is a child of the widget it watches. A recorder on the stack must therefore be
    // declared after the widget, so that it goes first and takes itself off the parent's list.
    explicit PaintRecorder(QWidget *widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }
    // Adds the event's region and hands the event on. The base class answers false, so the widget
    // still paints itself.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        return QObject::eventFilter(watched, event);
    }
    // The union over all paint events since construction; it is not reset between them.
    QRegion painted;
};

} // namespace

// Qt Test runs a slot once for each row of its _data slot and calls cleanup after each run. The
// objects set up in initTestCase live through the whole run, so what a test does to the backend,
// the warnings or the theme must be undone in cleanup or by the test.
class TestEditor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void languageFromPath_data();
    void languageFromPath();
    void highlighterRules_data();
    void highlighterRules();
    void blockCommentState();
    void themeSwitchRecolours();

    void gutterWidth_data();
    void gutterWidth();
    void readOnlyViewDrawsNoCurrentLine();
    void typedLinePaintsAsAFreshView();
    void gutterBesideTextRightToLeft();
    void gutterPaintsAsAFreshView_data();
    void gutterPaintsAsAFreshView();

    void placeholders_data();
    void placeholders();
    void noBackendPlaceholder();
    void latestLoadWins();
    void pageWorkOutlivesAClosedRemote_data();
    void pageWorkOutlivesAClosedRemote();
    void bytesSurviveSave_data();
    void bytesSurviveSave();
    void invalidUtf8OpensReadOnly();
    void saveFailureKeepsDirty();
    void editsDuringSaveStayDirty();
    void closingDirtyPageAsks_data();
    void closingDirtyPageAsks();
    void diskChangeFollowedOrAsked_data();
    void diskChangeFollowedOrAsked();
    void textsFollowALanguageSwitch_data();
    void textsFollowALanguageSwitch();
    void persianBarReadsRightToLeft_data();
    void persianBarReadsRightToLeft();
    void deletedFileKeepsTheText_data();
    void deletedFileKeepsTheText();
    void undoBackToTheFileIsClean();
    void refusedSaveInTheCloseQuestionSaysWhy();
    void readOnlyFileRefusedWithAMessage();
    void saveRefusesNewerFile_data();
    void saveRefusesNewerFile();
    void deletedFilesPageIsWrittenAnew_data();
    void deletedFilesPageIsWrittenAnew();
    void refusedSaveSaysWhy_data();
    void refusedSaveSaysWhy();
    void tabShiftsSelectedLinesAsVimDoes_data();
    void tabShiftsSelectedLinesAsVimDoes();
    void undoStepsBackOneShiftAtATime_data();
    void undoStepsBackOneShiftAtATime();
    void returnKeepsTheIndent_data();
    void returnKeepsTheIndent();
    void recolouringKeepsModifiedState_data();
    void recolouringKeepsModifiedState();
    void workspaceSkillFileUsesBackend();
    void homeSkillFileWithoutWorkspace();
    void columnsCountUtf16Units_data();
    void columnsCountUtf16Units();
    void diagnosticColours_data();
    void diagnosticColours();
    void askPublishesPrefill();
    void selectionToolbarIsOpaque_data();
    void selectionToolbarIsOpaque();
    void codeFontFixedPitchNoWrap_data();
    void codeFontFixedPitchNoWrap();
    void tabIsFourSpaceWidths_data();
    void tabIsFourSpaceWidths();
    void longLinesOpenReadOnlyUncoloured_data();
    void longLinesOpenReadOnlyUncoloured();
    void longLineShowsInPiecesOfItsFile_data();
    void longLineShowsInPiecesOfItsFile();
    void longLineWrapsWhereItsTextDoes_data();
    void longLineWrapsWhereItsTextDoes();
    void typingRepaintsItsLineOnly_data();
    void typingRepaintsItsLineOnly();
    void shots();

private:
    // The caller owns the returned page; the tests put it in a unique_ptr straight away.
    FileEditorWidget *openPage(const QString &path);
    // Returns the full path of the file written, or an empty string if writing failed.
    QString file(const QString &name, const QByteArray &bytes);

    QTemporaryDir m_dir;
    QString m_root;
    AppSettings *m_settings = nullptr;
    ThemeManager *m_theme = nullptr;
    EventBus *m_bus = nullptr;
    WorkspaceService *m_workspace = nullptr;
    GatedBackend *m_backend = nullptr;
    // Title and text of each warning a page wanted to show, in order. Emptied by cleanup, and by
    // some tests just before the step whose warnings they count.
    QList<QPair<QString, QString>> m_warnings;
    // The one semaphore behind both backend gates. It may hold permits left by an earlier release,
    // so a test drains it before using it as a closed gate.
    QSemaphore m_gate;
};

// The workspace is opened on the folder before the backend is put in its place, and the backend is
// given the same root. The canonical path is used because a temporary folder may be reached
// through a symbolic link, and then two spellings of one path would not compare equal. QVERIFY
// here stops the run early if the folder or workspace cannot be had.
void TestEditor::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_root = QDir(m_dir.path()).canonicalPath();
    m_settings = new AppSettings(this);
    m_theme = new ThemeManager(m_settings, this);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    m_bus = new EventBus(this);
    m_workspace = new WorkspaceService(m_bus, this);
    QVERIFY(m_workspace->open(m_root).ok);
    m_backend = new GatedBackend(this);
    m_backend->setRoot(m_root);
    m_workspace->setFileBackend(m_backend);
}

// Runs after passing and failing tests alike.
void TestEditor::cleanup()
{
    // Frees any read or write a failed test left waiting.
    m_gate.release(1000);
    // The gates are taken away after the release: calls already waiting are let go by the permits,
    // and later ones no longer meet a gate. The permits that nobody used stay in m_gate, up to
    // 1000 of them, and a test that skipped draining would find its gate open.
    m_backend->readGate = nullptr;
    m_backend->writeGate = nullptr;
    m_backend->failRead = false;
    m_backend->failWrite = false;
    m_warnings.clear();
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
}

// Files go under the workspace root, and names repeat between rows, so a row starts by overwriting
// what the row before it left.
QString TestEditor::file(const QString &name, const QByteArray &bytes)
{
    const QString path = m_root + QLatin1Char('/') + name;
    if (!writeFile(path, bytes))
        return {};
    return path;
}

// Builds a page on the shared services, with warnings recorded. The tests attach their
// contentReady spy after this returns; that works because the result of the load is delivered once
// the event loop runs, not during construction. The page is sized but not shown, so a test that
// needs painting, focus or visible children calls show() itself.
FileEditorWidget *TestEditor::openPage(const QString &path)
{
    UiServices services;
    services.settings = m_settings;
    services.theme = m_theme;
    services.eventBus = m_bus;
    services.workspace = m_workspace;
    auto *page = new FileEditorWidget(path, services);
    page->setWarningSink([this](const QString &title, const QString &text) { m_warnings.append({title, text}); });
    page->resize(640, 360);
    return page;
}

void TestEditor::languageFromPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<CodeSyntaxHighlighter::Language>("language");
    using L = CodeSyntaxHighlighter::Language;
    QTest::newRow("upper-case suffix") << "/w/Main.CPP" << L::Cpp;
    QTest::newRow("header") << "/w/a.h" << L::Cpp;
    QTest::newRow("c") << "/w/a.c" << L::Cpp;
    // Only what follows the last dot counts: here that is "gz", which has no language.
    QTest::newRow("last suffix only") << "/w/archive.tar.gz" << L::Plain;
    // The whole file name decides before the suffix does, or ".txt" would make it plain. The name
    // is matched by exact case, as the next row shows, while suffixes are matched in either case
    // ("Main.CPP").
    QTest::newRow("CMakeLists") << "/w/CMakeLists.txt" << L::CMake;
    QTest::newRow("cmakelists lower case") << "/w/cmakelists.txt" << L::Plain;
    QTest::newRow("no dot") << "/w/Makefile" << L::Plain;
    QTest::newRow("python") << "/w/x.py" << L::Python;
    QTest::newRow("tsx") << "/w/x.tsx" << L::JavaScript;
    QTest::newRow("mjs") << "/w/x.mjs" << L::JavaScript;
    QTest::newRow("json") << "/w/x.json" << L::Json;
    QTest::newRow("markdown") << "/w/x.markdown" << L::Markdown;
    QTest::newRow("qss") << "/w/x.qss" << L::Css;
    QTest::newRow("cmake module") << "/w/x.cmake" << L::CMake;
    QTest::newRow("dot file") << "/w/.bashrc" << L::Plain;
}

void TestEditor::languageFromPath()
{
    QFETCH(QString, path);
    QFETCH(CodeSyntaxHighlighter::Language, language);
    QCOMPARE(CodeSyntaxHighlighter::languageFromPath(path), language);
}

// `block` and `pos` point at one character, both from 0, and `kind` is the word formatKind gives
// for it. In "return x;" position 0 is the r of a keyword; in "x = 3.14;" position 5 is the dot,
// which shows that the number is coloured as one run.
void TestEditor::highlighterRules_data()
{
    QTest::addColumn<CodeSyntaxHighlighter::Language>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QString>("kind");
    using L = CodeSyntaxHighlighter::Language;
    QTest::newRow("plain has no strings") << L::Plain << "x = \"s\" // c" << 0 << 5 << "none";
    QTest::newRow("plain has no comments") << L::Plain << "x // c" << 0 << 3 << "none";
    QTest::newRow("c++ keyword") << L::Cpp << "return x;" << 0 << 0 << "keyword";
    // The digit after "int" belongs to the same word, so the keyword rule must not match its first
    // three letters.
    QTest::newRow("c++ keyword inside an identifier") << L::Cpp << "int8_t x;" << 0 << 0 << "none";
    QTest::newRow("c++ keyword after a dot") << L::Cpp << "a.int" << 0 << 2 << "keyword";
    // Position 1 is the i. The letter before it does not count as part of the word, so "int" still
    // matches; the rule's word boundary knows ASCII letters, digits and the underscore.
    QTest::newRow("c++ keyword after a non-ascii letter") << L::Cpp << QString::fromUtf8("éint") << 0 << 1 << "keyword";
    QTest::newRow("python keyword") << L::Python << "x = None" << 0 << 4 << "keyword";
    // The call rule comes after the keyword rule and takes over a name followed by a bracket, with
    // or without a space between them.
    QTest::newRow("c++ if( is a call") << L::Cpp << "if (x) {}" << 0 << 0 << "call";
    QTest::newRow("c++ std is a type") << L::Cpp << "std::vector<int> v;" << 0 << 0 << "plain-colour";
    QTest::newRow("c++ slashes in a string comment") << L::Cpp << "s = \"http://x\";" << 0 << 12 << "comment";
    QTest::newRow("c++ number") << L::Cpp << "x = 3.14;" << 0 << 5 << "number";
    QTest::newRow("c++ slash-star-slash opens") << L::Cpp << "a /*/ b" << 0 << 6 << "comment";
    QTest::newRow("python hash in string") << L::Python << "s = '#x'" << 0 << 5 << "plain-colour";
    QTest::newRow("python comment") << L::Python << "x = 1 # n" << 0 << 8 << "comment";
    QTest::newRow("python escaped quote") << L::Python << "s = 'a\\'#' # c" << 0 << 12 << "comment";
    QTest::newRow("json key") << L::Json << "{\"k\": \"v\"}" << 0 << 1 << "keyword";
    QTest::newRow("json value") << L::Json << "{\"k\": \"v\"}" << 0 << 7 << "plain-colour";
    QTest::newRow("json single quotes") << L::Json << "['v']" << 0 << 2 << "none";
    QTest::newRow("markdown heading") << L::Markdown << "## Title" << 0 << 4 << "keyword";
    // Markdown has six heading levels, so seven hashes are ordinary text.
    QTest::newRow("markdown seven hashes") << L::Markdown << "####### no" << 0 << 8 << "none";
    // Position 6 lies between the two apostrophes, where a rule for quoted strings would have
    // coloured "s the user".
    QTest::newRow("markdown apostrophes are prose") << L::Markdown << "It's the user's file" << 0 << 6 << "none";
    QTest::newRow("markdown quotes are prose") << L::Markdown << "say \"hi\" now" << 0 << 5 << "none";
    QTest::newRow("markdown number is prose") << L::Markdown << "Version 2 ships" << 0 << 8 << "none";
    QTest::newRow("markdown word before a bracket") << L::Markdown << "see (notes)" << 0 << 0 << "none";
    QTest::newRow("markdown strong") << L::Markdown << "a **bold** b" << 0 << 4 << "strong";
    QTest::newRow("markdown emphasis") << L::Markdown << "a *it* b" << 0 << 3 << "emphasis";
    QTest::newRow("markdown link") << L::Markdown << "read [docs](http://x) now" << 0 << 6 << "link";
    // Block 1 is inside the fence. The body gets a single code colour: "int" at 0 is no keyword
    // and, in the next row, the 3 at position 8 is no number.
    QTest::newRow("markdown fence body is code") << L::Markdown << "```\nint x = 3;\n```" << 1 << 0 << "plain-colour";
    QTest::newRow("markdown fence body has no number") << L::Markdown << "```\nint x = 3;\n```" << 1 << 8
                                                       << "plain-colour";
    // The closing fence must end the state, or block 3 would still be coloured as code.
    QTest::newRow("markdown prose after a fence") << L::Markdown << "```\nx\n```\nIt's 3" << 3 << 5 << "none";
    QTest::newRow("markdown hash inside a fence") << L::Markdown << "~~~\n# not\n~~~" << 1 << 3 << "plain-colour";
    // Position 14 is the w of "won't", between the two apostrophes; CMake strings use double
    // quotes, so nothing starts here.
    QTest::newRow("cmake apostrophes are no string") << L::CMake << "message(don't won't)" << 0 << 14 << "none";
    QTest::newRow("cmake command") << L::CMake << "set(X 1)" << 0 << 0 << "call";
    QTest::newRow("cmake comment") << L::CMake << "# note" << 0 << 2 << "comment";
    QTest::newRow("css property") << L::Css << "a { color: red; }" << 0 << 4 << "keyword";
    // 4007 characters: past the length the highlighter is willing to colour, so even the keyword
    // at the start has no format.
    QTest::newRow("long line uncoloured") << L::Cpp << ("return " + QString(4000, QLatin1Char('x'))) << 0 << 0
                                          << "none";
}

// The text is in the document before the highlighter is attached, and the format is read without
// running the event loop. A small document must therefore be coloured in full by the time
// setLanguage returns.
void TestEditor::highlighterRules()
{
    QFETCH(CodeSyntaxHighlighter::Language, language);
    QFETCH(QString, text);
    QFETCH(int, block);
    QFETCH(int, pos);
    QFETCH(QString, kind);
    QTextDocument doc;
    doc.setPlainText(text);
    CodeSyntaxHighlighter hl(&doc);
    hl.setLanguage(language);
    QCOMPARE(formatKind(formatAt(&doc, block, pos)), kind);
}

// A block's user state tells the next block whether a comment is still open: 1 for open, 0 for
// closed, and -1, Qt's default, for a block the highlighter did not set.
void TestEditor::blockCommentState()
{
    QTextDocument doc;
    const QString inside = QString(4001, QLatin1Char('y'));
    doc.setPlainText(QStringLiteral("int a; /* open\nmiddle\n") + inside + QStringLiteral("\nend */ int b;\nint c;"));
    CodeSyntaxHighlighter hl(&doc);
    hl.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
    QCOMPARE(doc.findBlockByNumber(0).userState(), 1);
    QCOMPARE(doc.findBlockByNumber(1).userState(), 1);
    QCOMPARE(formatKind(formatAt(&doc, 1, 2)), QStringLiteral("comment"));
    // The long line gets no colour and keeps the state it had (none yet).
    QCOMPARE(formatKind(formatAt(&doc, 2, 2)), QStringLiteral("none"));
    // Since the long block hands on no open comment, the text after it starts afresh, which is why
    // "int c;" in block 4 is coloured as code below.
    QCOMPARE(doc.findBlockByNumber(2).userState(), -1);
    QCOMPARE(formatKind(formatAt(&doc, 4, 0)), QStringLiteral("keyword"));

    // The same comment without an over-long line in it: the state passes through blocks 1 and 2
    // and closes in block 3.
    QTextDocument four;
    four.setPlainText(QStringLiteral("a /* one\ntwo\nthree\nfour */ int b;"));
    CodeSyntaxHighlighter hl4(&four);
    hl4.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
    // Position 3 of the first block is the star of the opening mark; in the other blocks position
    // 1 is already inside the comment.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(formatKind(formatAt(&four, i, i == 0 ? 3 : 1)), QStringLiteral("comment"));
    QCOMPARE(four.findBlockByNumber(1).userState(), 1);
    QCOMPARE(four.findBlockByNumber(2).userState(), 1);
    QCOMPARE(four.findBlockByNumber(3).userState(), 0);
    QCOMPARE(formatKind(formatAt(&four, 3, 9)), QStringLiteral("keyword"));
}

// The highlighter is given the theme manager and must recolour on its own when the theme changes,
// as no one calls it between the two checks. "foo" is a call, so it takes the accent colour of
// whichever palette is in use.
void TestEditor::themeSwitchRecolours()
{
    QTextDocument doc;
    doc.setPlainText(QStringLiteral("foo(1);"));
    CodeSyntaxHighlighter hl(&doc, m_theme);
    hl.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
    QCOMPARE(formatAt(&doc, 0, 0).foreground().color(), BrandPalette::light().accent);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    QCOMPARE(formatAt(&doc, 0, 0).foreground().color(), BrandPalette::dark().accent);
}

// The rows stand on both sides of a power of ten, where the number of digits changes.
void TestEditor::gutterWidth_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("digits");
    QTest::newRow("9 blocks") << 9 << 1;
    QTest::newRow("10 blocks") << 10 << 2;
    QTest::newRow("99 blocks") << 99 << 2;
    QTest::newRow("100 blocks") << 100 << 3;
}

// The width is the digits of the highest number times the width of a 9, plus 12 pixels. For 100
// blocks that is three nines and 12. The text is joined without a final line feed, so the block
// count is exactly the number asked for.
void TestEditor::gutterWidth()
{
    QFETCH(int, blocks);
    QFETCH(int, digits);
    CodeEditorView view;
    QStringList lines;
    for (int i = 0; i < blocks; ++i)
        lines << QString::number(i);
    view.setPlainText(lines.join(QLatin1Char('\n')));
    QCOMPARE(view.blockCount(), blocks);
    QCOMPARE(view.lineNumberAreaWidth(), digits * view.fontMetrics().horizontalAdvance(QLatin1Char('9')) + 12);
    // The viewport must start where the gutter ends, or the numbers and the code would overlap or
    // leave a gap.
    QCOMPARE(view.viewport()->geometry().left() - view.contentsRect().left(), view.lineNumberAreaWidth());
}

// In a right-to-left layout Qt puts the vertical scroll bar on the left, on the gutter's side. The
// gutter still has to touch the text and keep clear of the bar, which is checked with 200 lines in
// a page 200 pixels high so that the bar is there.
void TestEditor::gutterBesideTextRightToLeft()
{
    CodeEditorView view;
    view.setLayoutDirection(Qt::RightToLeft);
    view.setPlainText(QString::fromUtf8("سلام\n").repeated(200));
    view.resize(400, 200);
    view.show();
    QTRY_VERIFY(view.verticalScrollBar()->isVisible());
    // QRect::right() is the last column inside the rectangle, so the neighbour starts one further
    // on.
    QCOMPARE(view.lineNumberArea()->geometry().right() + 1, view.viewport()->geometry().left());
    QVERIFY(!view.lineNumberArea()->geometry().intersects(view.verticalScrollBar()->geometry()));
}

void TestEditor::gutterPaintsAsAFreshView_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("lines added above the shown ones") << "lines";
    // The test gives this row 95 lines and then adds 7, so the count goes from two digits to three
    // while the view is on screen.
    QTest::newRow("lines past a power of ten widen it") << "digits";
    QTest::newRow("a larger font") << "font";
    QTest::newRow("a dark theme") << "theme";
    QTest::newRow("a right-to-left page") << "rtl";
    QTest::newRow("six-digit line numbers") << "far";
}

// The gutter keeps laid-out numbers between paints: after a change it shows
// what a view made in the changed state shows.
void TestEditor::gutterPaintsAsAFreshView()
{
    // One view is painted first and changed afterwards; a second is built with the change already
    // in it. Whatever numbers the first had stored must not show in its picture.
    QFETCH(QString, change);
    const QString text = QStringLiteral("line\n").repeated(change == QLatin1String("far")      ? 100020
                                                            : change == QLatin1String("digits") ? 95
                                                                                                : 300);
    // Picks a line far enough from the start that the gutter shows numbers typical of the row: six
    // digits for "far", and near the end of the 95 lines for "digits".
    const int shownLine = change == QLatin1String("far") ? 100010 : change == QLatin1String("digits") ? 90 : 150;
    // Brings a view to the state to be compared: with `changed` false the starting state, with
    // true the state after the change. The window has to be exposed before the cursor is centred,
    // since the scroll position depends on a view that has its real size.
    const auto setUp = [this, &change, &text, shownLine](CodeEditorView &view, bool changed) {
        if (changed && change == QLatin1String("rtl"))
            view.setLayoutDirection(Qt::RightToLeft);
        if (changed && change == QLatin1String("font"))
            view.setFont(QFont(view.font().family(), view.font().pointSize() + 6));
        const bool added = changed && (change == QLatin1String("lines") || change == QLatin1String("digits"));
        view.setPlainText(added ? QStringLiteral("new\n").repeated(7) + text : text);
        view.resize(360, 240);
        view.show();
        if (changed && change == QLatin1String("theme"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        if (!QTest::qWaitForWindowExposed(&view))
            return false;
        view.setTextCursor(view.cursorAt(shownLine, 0));
        view.centerCursor();
        QApplication::processEvents();
        return true;
    };
    CodeEditorView changedView(nullptr, m_theme);
    // The grab that follows makes the gutter lay out and keep its numbers. Without it the first
    // view would have nothing stale to show and the test would prove nothing.
    QVERIFY(setUp(changedView, false));
    (void)changedView.lineNumberArea()->grab();
    // The change made on the painted view.
    if (change == QLatin1String("rtl"))
        changedView.setLayoutDirection(Qt::RightToLeft);
    if (change == QLatin1String("font"))
        changedView.setFont(QFont(changedView.font().family(), changedView.font().pointSize() + 6));
    if (change == QLatin1String("lines") || change == QLatin1String("digits")) {
        // Inserts through a cursor of its own at the document's start, so the lines above the
        // shown ones grow while the view's cursor is not the one typing.
        QTextCursor top(changedView.document());
        top.insertText(QStringLiteral("new\n").repeated(7));
    }
    if (change == QLatin1String("theme"))
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    // Both views end on the same line, centred, so that a difference in the pictures can only come
    // from how the gutter was drawn.
    changedView.setTextCursor(changedView.cursorAt(shownLine, 0));
    changedView.centerCursor();
    QApplication::processEvents();
    CodeEditorView freshView(nullptr, m_theme);
    QVERIFY(setUp(freshView, true));
    // The geometry is waited for because the change can reach the gutter through later events; the
    // pictures are compared once the sizes agree.
    QTRY_COMPARE_WITH_TIMEOUT(changedView.lineNumberArea()->geometry(), freshView.lineNumberArea()->geometry(), 10000);
    const QImage changed = changedView.lineNumberArea()->grab().toImage();
    QVERIFY(TestShots::savePixmap(QPixmap::fromImage(changed), kShots, QStringLiteral("gutter-") + change));
    QCOMPARE(changed, freshView.lineNumberArea()->grab().toImage());
}

// The current-line band is itself an extra selection, so one entry means it is drawn. A view that
// becomes read-only must drop it at the next call and not just stop adding it.
void TestEditor::readOnlyViewDrawsNoCurrentLine()
{
    CodeEditorView view;
    view.setPlainText(QStringLiteral("a\nb"));
    view.highlightCurrentLine();
    QCOMPARE(view.extraSelections().size(), 1);
    view.setReadOnly(true);
    view.highlightCurrentLine();
    QVERIFY(view.extraSelections().isEmpty());
}

// The typed line is laid out once a key and keeps its glyphs while the
// cursor is on it: what shows is what a view given the same text shows.
void TestEditor::typedLinePaintsAsAFreshView()
{
    const QString before = QStringLiteral("int a = 1;\n    return a; // done\n}\n");
    const QString typed = QStringLiteral("x = \"s\" + 0x2F; /* c */ ");
    // The language is set before the text, so both views are coloured as C++ from the start. The
    // return value says whether the window was exposed; painting cannot be compared before that.
    const auto makeView = [](CodeEditorView &view, CodeSyntaxHighlighter &colours, const QString &text) {
        colours.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
        view.setPlainText(text);
        view.resize(520, 160);
        view.show();
        return QTest::qWaitForWindowExposed(&view);
    };
    CodeEditorView typedView;
    CodeSyntaxHighlighter typedColours(typedView.document(), m_theme);
    QVERIFY(makeView(typedView, typedColours, before));
    typedView.setTextCursor(typedView.cursorAt(2, 5));
    QTest::keyClicks(&typedView, typed);
    // Backspace takes off the last character, the blank after the comment, so a deletion is
    // covered as well. The expected text is therefore typed.chopped(1) put in front of "return".
    QTest::keyClick(&typedView, Qt::Key_Backspace);
    QString after = before;
    after.insert(before.indexOf(QLatin1String("return")), typed.chopped(1));
    QCOMPARE(typedView.toPlainText(), after);
    CodeEditorView freshView;
    CodeSyntaxHighlighter freshColours(freshView.document(), m_theme);
    QVERIFY(makeView(freshView, freshColours, after));
    // The fresh view's cursor goes where typing left the other one: column 5 plus the typed length
    // less the one character deleted. The current line is painted differently, so a cursor
    // elsewhere would make the pictures differ.
    freshView.setTextCursor(freshView.cursorAt(2, 5 + int(typed.size()) - 1));
    QApplication::processEvents();
    const QImage typedImage = typedView.viewport()->grab().toImage();
    QVERIFY(TestShots::savePixmap(QPixmap::fromImage(typedImage), kShots, QStringLiteral("typed-line")));
    QCOMPARE(typedImage, freshView.viewport()->grab().toImage());
}

void TestEditor::placeholders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("failRead");
    QTest::addColumn<QString>("expected"); // %1 = path; empty = editable
    // Lines of 100 bytes: a longer one would open read-only on its own.
    QByteArray exact(2097152, 'a');
    // A line feed at 100, 201, 302 and so on leaves lines of exactly 100 characters between them.
    for (qsizetype i = 100; i < exact.size(); i += 101)
        exact[i] = '\n';
    // 2097152 is 2 * 1024 * 1024. The limit is inclusive: this size opens, and one byte more gives
    // the placeholder.
    QTest::newRow("exactly the limit opens") << "exact.txt" << exact << false << QString();
    QTest::newRow("one byte over is too large")
        << "over.txt" << QByteArray(2097153, 'a') << false << "// File too large to open in editor (>2 MB).\n// %1";
    // The length is passed because the array has a NUL inside; without it the constructor would
    // stop after "text".
    QTest::newRow("one NUL byte is binary")
        << "nul.txt" << QByteArray("text\0more", 9) << false << "// Binary file cannot be edited here.\n// %1";
    QTest::newRow("missing") << "" << QByteArray() << false << "// Unable to open file:\n// File not found";
    QTest::newRow("read error") << "err.txt" << QByteArray("x") << true
                                << "// Unable to open file:\n// Input/output error";
}

// A page that cannot show its file holds a comment with the reason instead of the text. The danger
// is that such a comment gets saved over the file, so the test tries a save and the close question
// and then compares the bytes on disk.
void TestEditor::placeholders()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, failRead);
    QFETCH(QString, expected);
    // An empty name stands for a file that was not made.
    const QString path = name.isEmpty() ? m_root + QStringLiteral("/absent.txt") : file(name, bytes);
    QVERIFY(!path.isEmpty());
    m_backend->failRead = failRead;
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QVERIFY(!page->isDirty());
    // The row without an expected placeholder is the editable one, and its text is as long as the
    // file because the bytes are ASCII.
    if (expected.isEmpty()) {
        QVERIFY(!page->isReadOnly());
        QCOMPARE(page->documentText().size(), bytes.size() - 1 + 1);
        return;
    }
    // arg() is used only on a text with a %1, since QString::arg warns when there is no place to
    // fill.
    QCOMPARE(page->documentText(), expected.contains(QLatin1String("%1")) ? expected.arg(path) : expected);
    QVERIFY(page->isReadOnly());
    // The signal's second argument is the text shown, so listeners get the placeholder just as the
    // view does.
    QCOMPARE(ready.at(0).at(1).toString(), page->documentText());
    // Ctrl+S on a placeholder does nothing.
    QVERIFY(!page->save());
    QVERIFY(!page->isDirty());
    // A page with nothing to save may close, and no question is set up here to answer one.
    QVERIFY(page->maybeSave());
    if (!name.isEmpty())
        QCOMPARE(readAll(path), bytes);
    QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("placeholder-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
}

// With empty services there is nothing to read through. The text is checked right after
// construction, so this placeholder is set at once and not by a load that ends later.
void TestEditor::noBackendPlaceholder()
{
    UiServices services;
    FileEditorWidget page(m_root + QStringLiteral("/a.txt"), services);
    QCOMPARE(page.documentText(), QStringLiteral("// Unable to open file:\n// File backend missing"));
    QVERIFY(page.isReadOnly());
}

// The column picks which of the two calls is caught while the remote closes.
void TestEditor::pageWorkOutlivesAClosedRemote_data()
{
    QTest::addColumn<bool>("save");
    QTest::newRow("load, read held") << false;
    QTest::newRow("save, write held") << true;
}

// A page loads and saves on the pool; a remote closing meanwhile must not
// free the backend the page reads or writes through.
void TestEditor::pageWorkOutlivesAClosedRemote()
{
    // This test has a bus and a workspace of its own, as closing the shared one would leave the
    // other tests without a workspace.
    QFETCH(bool, save);
    EventBus bus;
    WorkspaceService workspace(&bus);
    ReadGate gate;
    // Only one kind of call is held. In the save row the load must get through first, so the gate
    // waits for the write.
    gate.call = save ? HeldCall::Write : HeldCall::Read;
    QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("a.txt"), "kept\n"));
    UiServices services;
    services.settings = m_settings;
    services.theme = m_theme;
    services.eventBus = &bus;
    services.workspace = &workspace;
    FileEditorWidget page(QStringLiteral("/home/dev/p/a.txt"), services);
    page.setWarningSink([this](const QString &title, const QString &text) { m_warnings.append({title, text}); });
    QSignalSpy saved(&page, &FileEditorWidget::saved);
    // The page has to be loaded and edited before there is anything to write. writeToDisk returns
    // true once the save is under way; its end is seen through the saved signal further down.
    if (save) {
        QTRY_COMPARE_WITH_TIMEOUT(page.documentText(), QStringLiteral("kept\n"), 10000);
        page.view()->setPlainText(QStringLiteral("mine\n"));
        QVERIFY(page.isDirty());
        QVERIFY(page.writeToDisk());
    }
    // The close happens while the call is held. The call must have been entered, or the test would
    // have checked nothing, and the backend must still exist at that time.
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    // The held work then finishes as if nothing had closed: the save reports itself done, or the
    // loaded text appears.
    if (save)
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(page.documentText(), QStringLiteral("kept\n"), 10000);
    // Staying alive for the call must not turn into staying for good: once the work is over the
    // backend has to be freed.
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

// Two loads of one page are made to overlap, and just the later may fill it.
void TestEditor::latestLoadWins()
{
    const QString path = file(QStringLiteral("twice.txt"), "first");
    // Takes whatever permits earlier releases left, so the gate is really closed when it is set on
    // the next line.
    m_gate.acquire(m_gate.available());
    m_backend->readGate = &m_gate;
    const int readsBefore = m_backend->reads.load();
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    // Shown while the first read is held, so the page has a text to show before it has the file's.
    QCOMPARE(page->documentText(), QStringLiteral("// Loading…"));
    QVERIFY(page->forceReload());
    // Both reads have arrived at the gate and neither has touched the file yet. Comparing with the
    // count from before keeps reads of earlier tests out of it.
    QTRY_COMPARE_WITH_TIMEOUT(m_backend->reads.load() - readsBefore, 2, 10000);
    QVERIFY(writeFile(path, "second"));
    // One permit for each held read. The load that was overtaken must end without a contentReady
    // of its own, so the spy counts one.
    m_gate.release(2);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QCOMPARE(page->documentText(), QStringLiteral("second"));
    QVERIFY(!page->isReadOnly());
}

// `shown` has plain line feeds whatever the file uses, and `afterEdit` is the complete file after
// a save. A row passes only if the bytes that were not typed come back unchanged.
void TestEditor::bytesSurviveSave_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("afterEdit"); // the file after typing "Z" (and Return) at the start
    QTest::addColumn<bool>("enter");
    QTest::newRow("CRLF kept") << QByteArray("a\r\nb\r\n") << "a\nb\n" << QByteArray("Za\r\nb\r\n") << false;
    QTest::newRow("BOM kept") << QByteArray("\xEF\xBB\xBFx\ny") << "x\ny" << QByteArray("\xEF\xBB\xBFZx\ny")
                              << false;
    QTest::newRow("BOM and CRLF kept") << QByteArray("\xEF\xBB\xBFx\r\ny") << "x\ny"
                                       << QByteArray("\xEF\xBB\xBFZx\r\ny") << false;
    QTest::newRow("LF stays LF") << QByteArray("p\nq") << "p\nq" << QByteArray("Zp\nq") << false;
    QTest::newRow("emoji and Persian") << QByteArray("😀 سلام\n") << QString::fromUtf8("😀 سلام\n")
                                       << QByteArray("Z😀 سلام\n") << false;
    // QTextDocument::toPlainText gives an ordinary space for U+00A0, so a save built on it alone
    // would change these bytes without the user touching them.
    QTest::newRow("NBSP kept") << QByteArray("a\xC2\xA0" "b\nc\xC2\xA0\n") << QString::fromUtf8("a\u00A0b\nc\u00A0\n")
                               << QByteArray("Za\xC2\xA0" "b\nc\xC2\xA0\n") << false;
    QTest::newRow("line separator kept") << QByteArray("a\xE2\x80\xA8" "b\nc") << QString::fromUtf8("a\u2028b\nc")
                                         << QByteArray("Za\xE2\x80\xA8" "b\nc") << false;
    // U+2029 breaks the line on screen like a line feed, yet its three bytes E2 80 A9 go back into
    // the file.
    QTest::newRow("paragraph separator kept") << QByteArray("a\xE2\x80\xA9" "b\nc") << "a\nb\nc"
                                              << QByteArray("Za\xE2\x80\xA9" "b\nc") << false;
    QTest::newRow("mixed endings kept") << QByteArray("a\r\nb\nc\r\nd\n") << "a\nb\nc\nd\n"
                                        << QByteArray("Za\r\nb\nc\r\nd\n") << false;
    QTest::newRow("lone CRs kept") << QByteArray("a\rb\rc\n") << "a\nb\nc\n" << QByteArray("Za\rb\rc\n") << false;
    // The file has two CRLF and one LF, so a new break is written as CRLF, and the single LF at
    // the end stays as it is.
    QTest::newRow("typed line takes the dominant CRLF")
        << QByteArray("a\r\nb\r\nc\n") << "a\nb\nc\n" << QByteArray("Z\r\na\r\nb\r\nc\n") << true;
    // Two lone CRs outnumber one LF, so the typed break becomes a CR.
    QTest::newRow("typed line takes the dominant lone CR")
        << QByteArray("a\rb\rc\n") << "a\nb\nc\n" << QByteArray("Z\ra\rb\rc\n") << true;
}

void TestEditor::bytesSurviveSave()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QFETCH(QByteArray, afterEdit);
    QFETCH(bool, enter);
    const QString path = file(QStringLiteral("enc.txt"), bytes);
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QCOMPARE(page->documentText(), shown);
    page->gotoLine(1, 1);
    QTest::keyClicks(page->view(), QStringLiteral("Z"));
    if (enter)
        QTest::keyClick(page->view(), Qt::Key_Return);
    QVERIFY(page->isDirty());
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    // True means the save was started; the bytes may be compared only once the saved signal has
    // come.
    QVERIFY(page->save());
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    QVERIFY(!page->isDirty());
    QCOMPARE(readAll(path), afterEdit);
}

// 0xE9 is "é" in Latin-1, but in UTF-8 it announces two more bytes that do not follow, so it is
// decoded as U+FFFD. Saving that text would write the replacement character in place of the
// original byte; the page is read-only for that reason and save() answers false.
void TestEditor::invalidUtf8OpensReadOnly()
{
    const QByteArray latin1("caf\xE9\n", 5);
    const QString path = file(QStringLiteral("latin1.txt"), latin1);
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QVERIFY(page->isReadOnly());
    QVERIFY(page->documentText().contains(QChar(0xFFFD)));
    const auto *pathLine = page->findChild<QLabel *>(QStringLiteral("fileEditorPath"));
    QVERIFY(pathLine->text().contains(QStringLiteral("not valid UTF-8")));
    QVERIFY(!page->save());
    QCOMPARE(readAll(path), latin1);
}

// save() answers true here because the write could begin; the failure comes later as a warning.
// The page must then stay dirty and must not emit saved, or closing it would lose the edit without
// a question.
void TestEditor::saveFailureKeepsDirty()
{
    const QString path = file(QStringLiteral("fail.txt"), "abc");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QTest::keyClick(page->view(), Qt::Key_X);
    m_backend->failWrite = true;
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    QVERIFY(page->save());
    QTRY_COMPARE_WITH_TIMEOUT(m_warnings.size(), 1, 10000);
    QCOMPARE(m_warnings.at(0).first, QStringLiteral("Save failed"));
    QCOMPARE(m_warnings.at(0).second, QStringLiteral("No space left on device"));
    QVERIFY(page->isDirty());
    QCOMPARE(saved.size(), 0);
    QCOMPARE(readAll(path), QByteArray("abc"));
}

// The write takes the text as it is when the save starts. "1" is typed before it and "2" while it
// is held, so the file gets "abc1" and the page holds "abc12".
void TestEditor::editsDuringSaveStayDirty()
{
    const QString path = file(QStringLiteral("race.txt"), "abc");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    page->gotoLine(1, 4);
    QTest::keyClick(page->view(), Qt::Key_1);
    // Empties the gate first; a spare permit would let the write finish before the second key is
    // typed.
    m_gate.acquire(m_gate.available());
    m_backend->writeGate = &m_gate;
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    QVERIFY(page->save());
    QTest::keyClick(page->view(), Qt::Key_2); // typed while the write runs
    m_gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    QCOMPARE(readAll(path), QByteArray("abc1"));
    // The end of the save may not mark the page clean, as the "2" is not on disk. maybeSave must
    // still ask, and Cancel must keep the page open.
    QVERIFY(page->isDirty());
    int asked = 0;
    page->setSavePrompt([&asked](const QString &) {
        ++asked;
        return QMessageBox::Cancel;
    });
    QVERIFY(!page->maybeSave());
    QCOMPARE(asked, 1);
}

// `mayClose` is what maybeSave returns, and `onDisk` the file afterwards. A failed save has to end
// like Cancel: the page stays.
void TestEditor::closingDirtyPageAsks_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("failWrite");
    QTest::addColumn<bool>("mayClose");
    QTest::addColumn<QByteArray>("onDisk");
    QTest::newRow("cancel keeps the tab") << int(QMessageBox::Cancel) << false << false << QByteArray("abc");
    QTest::newRow("discard closes unwritten") << int(QMessageBox::Discard) << false << true << QByteArray("abc");
    QTest::newRow("save writes and closes") << int(QMessageBox::Save) << false << true << QByteArray("Qabc");
    QTest::newRow("failed save keeps the tab") << int(QMessageBox::Save) << true << false << QByteArray("abc");
}

// maybeSave runs the whole exchange before it returns: it asks, waits for the write if the answer
// was Save, and only then says whether the page may close. The file is therefore compared at once,
// without waiting for a signal.
void TestEditor::closingDirtyPageAsks()
{
    QFETCH(int, answer);
    QFETCH(bool, failWrite);
    QFETCH(bool, mayClose);
    QFETCH(QByteArray, onDisk);
    const QString path = file(QStringLiteral("close.txt"), "abc");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QTest::keyClicks(page->view(), QStringLiteral("Q"));
    QString question;
    page->setSavePrompt([&](const QString &q) {
        question = q;
        return QMessageBox::StandardButton(answer);
    });
    m_backend->failWrite = failWrite;
    QCOMPARE(page->maybeSave(), mayClose);
    // The name is wrapped in U+2068 and U+2069, which isolate its direction from the sentence
    // around it.
    QCOMPARE(question, QStringLiteral("Save changes to \u2068close.txt\u2069?"));
    QCOMPARE(readAll(path), onDisk);
}

// `what` names the situation to bring about and `shownBy` the object name of the widget that holds
// the words.
void TestEditor::textsFollowALanguageSwitch_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("shownBy");
    QTest::addColumn<QString>("english");
    QTest::newRow("find bar, no match") << "no match" << "findStatus" << "No matches";
    QTest::newRow("find bar, replaced") << "replaced" << "findStatus" << "Replaced 2";
    QTest::newRow("changed on disk under edits")
        << "changed" << "diskChangedLabel"
        << QStringLiteral("\u2068lang.txt\u2069 changed on disk. Reload to take the new text and lose your edits, or "
                          "overwrite it with yours.");
    QTest::newRow("deleted on disk") << "deleted" << "diskChangedLabel"
                                     << QStringLiteral("\u2068lang.txt\u2069 was deleted on disk. Saving writes your "
                                                       "text as a new file.");
    QTest::newRow("the selection's Ask button") << "ask" << "editorAskButton" << "Ask";
}

// A text an open page showed in Persian reads English after a switch of
// language and Persian again after the next, as the editor area switches it.
void TestEditor::textsFollowALanguageSwitch()
{
    // The guard for the language is set right after the switch, so a check that fails on the way
    // still leaves English to the tests that follow.
    QFETCH(QString, what);
    QFETCH(QString, shownBy);
    QFETCH(QString, english);
    LocaleManager locale(m_settings);
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    const auto restore = qScopeGuard([this] { m_settings->setLanguage(QStringLiteral("en")); });
    const QString path = file(QStringLiteral("lang.txt"), "one one\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->resize(640, 240);
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QWidget *shown = page->findChild<QWidget *>(shownBy);
    QVERIFY(shown);
    // Read as a property because the widgets are of different classes, a label or a tool button,
    // and both have one called "text".
    const auto text = [shown] { return shown->property("text").toString(); };
    if (what == QLatin1String("no match") || what == QLatin1String("replaced")) {
        page->showFind(what == QLatin1String("replaced"));
        // "one" occurs twice in the file, so replacing all of them reports 2; "gamma" does not
        // occur, so the search finds nothing.
        page->findChild<QLineEdit *>(QStringLiteral("findQuery"))->setText(what == QLatin1String("replaced") ? QStringLiteral("one") : QStringLiteral("gamma"));
        if (what == QLatin1String("replaced")) {
            page->findChild<QLineEdit *>(QStringLiteral("findReplace"))->setText(QStringLiteral("two"));
            page->replaceAll();
        } else {
            page->findNext(false);
        }
    } else if (what == QLatin1String("changed")) {
        // The page is made dirty before the file changes, as a clean page would reload quietly and
        // show no message.
        page->gotoLine(1, 1);
        QTest::keyClicks(page->view(), QStringLiteral("Z"));
        QVERIFY(writeFile(path, "two two\n"));
    } else if (what == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(path));
    }
    // The Persian words of the English source, with the file name in place.
    const QString name = QStringLiteral("\u2068lang.txt\u2069");
    // Turns the English text back into the source string translations are looked up by: the file
    // name becomes %1 again, and so does the 2 in "Replaced 2".
    const QString source = QString(english).replace(name, QStringLiteral("%1"))
                               .replace(QStringLiteral("Replaced 2"), QStringLiteral("Replaced %1"));
    // Looks up the translation and fills its place with the name or the 2, depending on which one
    // the English text holds.
    const auto persian = [&] {
        const QString words = QCoreApplication::translate("FileEditorWidget", source.toUtf8().constData());
        return source.contains(QLatin1String("%1"))
                   ? words.arg(english.contains(name) ? name : QStringLiteral("2"))
                   : words;
    };
    const QString fa = persian();
    // An untranslated string comes back as the English source, and then the checks below would
    // pass with no translation at work.
    QVERIFY2(fa != english, qPrintable(fa));
    // Waited for, since the messages about the file on disk come from a watcher; the find bar's
    // and the button's words are there already.
    QTRY_COMPARE_WITH_TIMEOUT(text(), fa, 10000);
    const QString tag = QStringLiteral("lang-") + QString(what).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(TestShots::save(page.get(), kShots, tag + QStringLiteral("-fa")));
    m_settings->setLanguage(QStringLiteral("en"));
    // The call has to reword a message that is already on show, with its name or number kept, and
    // not just the fixed labels.
    page->retranslateUi();
    QCOMPARE(text(), english);
    QVERIFY(TestShots::save(page.get(), kShots, tag + QStringLiteral("-en")));
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    page->retranslateUi();
    QCOMPARE(text(), fa);
}

// `what` is the way the message comes about. The bytes of the second row are not valid UTF-8, so
// that page opens read-only and a save is refused.
void TestEditor::persianBarReadsRightToLeft_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("what");
    // A Latin name first, with brackets that would turn round in a right-to-left line.
    QTest::newRow("a deleted file's bar") << QByteArray("text\n") << "deleted";
    QTest::newRow("a save refused as not UTF-8") << QByteArray("caf\xE9\n", 5) << "refused";
    QTest::newRow("a save refused while loading") << QByteArray("text\n") << "loading";
}

// In the Persian window the bar's sentence reads right to left though it
// starts with the file's name, and the name stays whole and in its order.
void TestEditor::persianBarReadsRightToLeft()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, what);
    LocaleManager locale(m_settings);
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    const auto restore = qScopeGuard([this] { m_settings->setLanguage(QStringLiteral("en")); });
    // The page is made in a right-to-left window.
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::layoutDirection(), Qt::RightToLeft, 10000);
    const QString path = file(QStringLiteral("notes (1).txt"), bytes);
    // The test's own gate, which outlives the test: a page may read more than
    // once, and cleanup frees whatever is still held.
    m_gate.acquire(m_gate.available());
    if (what == QLatin1String("loading"))
        m_backend->readGate = &m_gate;
    // Opens the gate however the test ends. The pointer is cleared first, so reads that start
    // later do not wait, and the permits let go of those that already do.
    const auto openGate = qScopeGuard([&] {
        m_backend->readGate = nullptr;
        m_gate.release(1000);
    });
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    page->show();
    // In the "loading" row the read is still held, so contentReady cannot have come and must not
    // be waited for.
    if (what != QLatin1String("loading"))
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    if (what == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(path));
    } else {
        page->view()->setFocus();
        // Ctrl+S on a page that is read-only or still loading brings up the refusal; the save is
        // asked for by key, as the user would.
        QTest::keyClick(page->view(), Qt::Key_S, Qt::ControlModifier);
    }
    auto *label = page->findChild<QLabel *>(QStringLiteral("diskChangedLabel"));
    QTRY_VERIFY_WITH_TIMEOUT(label->isVisibleTo(page.get()), 10000);
    // Direction comes from the first strong character outside isolated runs. The name is Latin but
    // isolated, so the Persian words after it decide.
    QVERIFY2(label->text().isRightToLeft(), qPrintable(label->text()));
    QVERIFY2(label->text().contains(QStringLiteral("\u2068notes (1).txt\u2069")), qPrintable(label->text()));
    if (what == QLatin1String("refused")) {
        // The path line stays left to right for the path; its Persian note is
        // a right-to-left run of its own, or its brackets show turned round.
        const QString line = page->findChild<QLabel *>(QStringLiteral("fileEditorPath"))->text();
        // What follows the path on the same line is the note, which must begin with U+2067, a
        // right-to-left isolate, and end with U+2069. The opening mark is cut off before the
        // direction is asked, or the words inside would be skipped as isolated.
        const QString note = line.mid(path.size()).trimmed();
        QVERIFY2(note.startsWith(QChar(0x2067)) && note.endsWith(QChar(0x2069)), qPrintable(line));
        QVERIFY2(note.mid(1).isRightToLeft(), qPrintable(line));
    }
    QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("persian-bar-") + what));
}

// Two questions are crossed: whether the page has edits, and whether the file is rewritten in
// place or replaced by a rename.
void TestEditor::diskChangeFollowedOrAsked_data()
{
    QTest::addColumn<bool>("dirty");
    QTest::addColumn<bool>("replace");
    QTest::newRow("clean page reloads an overwrite") << false << false;
    QTest::newRow("clean page reloads a rename over it") << false << true;
    QTest::newRow("dirty page asks about an overwrite") << true << false;
    QTest::newRow("dirty page asks about a rename over it") << true << true;
}

// A clean page follows the disk without asking; a dirty one keeps its text and shows the bar.
// Either way the newer bytes are overwritten only by the bar's own button.
void TestEditor::diskChangeFollowedOrAsked()
{
    QFETCH(bool, dirty);
    QFETCH(bool, replace);
    const QString path = file(QStringLiteral("watched.txt"), "one\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    auto change = [&](const QByteArray &bytes) { return replace ? replaceFile(path, bytes) : writeFile(path, bytes); };
    if (!dirty) {
        QVERIFY(change("two two\n"));
        QTRY_COMPARE_WITH_TIMEOUT(page->documentText(), QStringLiteral("two two\n"), 10000);
        QVERIFY(!page->isDirty());
        QVERIFY(!page->diskChangedBar()->isVisibleTo(page.get()));
        // Still followed after the first change replaced the file.
        QVERIFY(change("three three three\n"));
        QTRY_COMPARE_WITH_TIMEOUT(page->documentText(), QStringLiteral("three three three\n"), 10000);
        QVERIFY(!page->isDirty());
        return;
    }
    page->gotoLine(1, 1);
    QTest::keyClicks(page->view(), QStringLiteral("Z"));
    QVERIFY(change("two two\n"));
    QTRY_VERIFY_WITH_TIMEOUT(page->diskChangedBar()->isVisibleTo(page.get()), 10000);
    QVERIFY(page->isDirty());
    // "Z" was typed before "one", and the text from disk must not have been merged in or put in
    // its place.
    QCOMPARE(page->documentText(), QStringLiteral("Zone\n"));
    // Neither a save nor the close question writes over the newer file.
    QVERIFY(!page->writeToDiskImpl(true));
    // Answering Save is not the same as answering Overwrite: maybeSave gives false and the bar
    // stays up.
    page->setSavePrompt([](const QString &) { return QMessageBox::Save; });
    QVERIFY(!page->maybeSave());
    QCOMPARE(readAll(path), QByteArray("two two\n"));
    QVERIFY(page->isDirty());
    QVERIFY(page->diskChangedBar()->isVisibleTo(page.get()));
    // Overwriting is the user's own answer.
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    auto *overwrite = page->diskChangedBar()->findChild<QPushButton *>(QStringLiteral("diskOverwriteButton"));
    QVERIFY(overwrite);
    QTest::mouseClick(overwrite, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    // After the overwrite the page and the file agree again, so the page is clean and the bar is
    // gone.
    QCOMPARE(readAll(path), QByteArray("Zone\n"));
    QVERIFY(!page->isDirty());
    QVERIFY(!page->diskChangedBar()->isVisibleTo(page.get()));
    // The page's own save is not taken for a change on disk.
    QTest::keyClicks(page->view(), QStringLiteral("Y"));
    // Called with true, writeToDiskImpl returns after the write is done, so the file is compared
    // on the next line. The cursor still stands after the Z, which makes the new text "ZYone".
    QVERIFY(page->writeToDiskImpl(true));
    QCOMPARE(readAll(path), QByteArray("ZYone\n"));
}

void TestEditor::deletedFileKeepsTheText_data()
{
    QTest::addColumn<bool>("dirty");
    QTest::newRow("clean page") << false;
    QTest::newRow("dirty page") << true;
}

// The page may hold the last copy of a deleted file: it keeps the text, says
// the file is gone, and saves it back when asked.
void TestEditor::deletedFileKeepsTheText()
{
    // Both rows must end the same way, so even a page without edits can be written back from the
    // bar.
    QFETCH(bool, dirty);
    const QString path = file(QStringLiteral("gone.txt"), "last copy\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    if (dirty) {
        page->gotoLine(1, 1);
        QTest::keyClicks(page->view(), QStringLiteral("Z"));
    }
    // Taken after the optional edit, so it is the text the page has to keep and later write.
    const QString text = page->documentText();
    QVERIFY(QFile::remove(path));
    QTRY_VERIFY_WITH_TIMEOUT(page->diskChangedBar()->isVisibleTo(page.get()), 10000);
    auto *label = page->diskChangedBar()->findChild<QLabel *>(QStringLiteral("diskChangedLabel"));
    QVERIFY(label->text().contains(QStringLiteral("deleted on disk")));
    QCOMPARE(page->documentText(), text);
    QVERIFY(!page->isReadOnly());
    QVERIFY(TestShots::save(page.get(), QStringLiteral("editor"),
                            dirty ? QStringLiteral("deleted-dirty") : QStringLiteral("deleted-clean")));
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    auto *save = page->diskChangedBar()->findChild<QPushButton *>(QStringLiteral("diskOverwriteButton"));
    // The same button that says "Overwrite" for a changed file says "Save" here, as there is
    // nothing left to write over.
    QCOMPARE(save->text(), QStringLiteral("Save"));
    QTest::mouseClick(save, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    QCOMPARE(readAll(path), text.toUtf8());
}

// Being dirty is judged against the saved state in the undo history, not by whether a key was ever
// pressed. The "x" goes in at column 2, giving "axbc"; undo brings back "abc" and the page counts
// as clean, and redo makes it dirty again.
void TestEditor::undoBackToTheFileIsClean()
{
    const QString path = file(QStringLiteral("undo.txt"), "abc\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    page->gotoLine(1, 2);
    QTest::keyClicks(page->view(), QStringLiteral("x"));
    QVERIFY(page->isDirty());
    QTest::keyClick(page->view(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(page->documentText(), QStringLiteral("abc\n"));
    QVERIFY(!page->isDirty());
    int asked = 0;
    page->setSavePrompt([&asked](const QString &) {
        ++asked;
        return QMessageBox::Cancel;
    });
    // True without a question: the prompt would have answered Cancel and counted itself.
    QVERIFY(page->maybeSave());
    QCOMPARE(asked, 0);
    // Redone, the edit is one again.
    QTest::keyClick(page->view(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(page->documentText(), QStringLiteral("axbc\n"));
    QVERIFY(page->isDirty());
}

// "Save" in a close question for a page whose save is refused: the page
// stays, dirty, and the user is told why.
void TestEditor::refusedSaveInTheCloseQuestionSaysWhy()
{
    // The file is changed by another hand after the edit, and the test waits for the bar so that
    // the page knows of it before the close question.
    const QString path = file(QStringLiteral("refused.txt"), "one\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    page->gotoLine(1, 1);
    QTest::keyClicks(page->view(), QStringLiteral("Z"));
    QVERIFY(writeFile(path, "someone else's\n"));
    QTRY_VERIFY_WITH_TIMEOUT(page->diskChangedBar()->isVisibleTo(page.get()), 10000);
    // Leaves just the warnings of the close question to be counted.
    m_warnings.clear();
    page->setSavePrompt([](const QString &) { return QMessageBox::Save; });
    QVERIFY(!page->maybeSave());
    QCOMPARE(m_warnings.size(), 1);
    // "Save refused" is the title when the page declines to write at all; "Save failed", in the
    // tests above and below, is for a write that was tried and did not succeed.
    QCOMPARE(m_warnings.first().first, QStringLiteral("Save refused"));
    QVERIFY(m_warnings.first().second.contains(QStringLiteral("changed on disk")));
    QVERIFY(page->isDirty());
    QCOMPARE(readAll(path), QByteArray("someone else's\n"));
}

// The page's save goes through the one atomic write: a file the user may not
// write stays as it is, and the page says why.
void TestEditor::readOnlyFileRefusedWithAMessage()
{
    const QString path = file(QStringLiteral("locked.txt"), "locked\n");
    // Takes the write permission from everyone. A write that renames a new file into place needs
    // rights on the folder, not on the old file, so it would succeed here unless the file's own
    // permission is looked at.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QTest::keyClick(page->view(), Qt::Key_X);
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    // The page itself is editable and the save begins; it is the write that is turned down, and
    // its message arrives as a warning.
    QVERIFY(page->save());
    QTRY_COMPARE_WITH_TIMEOUT(m_warnings.size(), 1, 10000);
    QCOMPARE(m_warnings.at(0).first, QStringLiteral("Save failed"));
    QCOMPARE(m_warnings.at(0).second, QStringLiteral("Permission denied: the file is read-only"));
    QVERIFY(page->isDirty());
    QCOMPARE(saved.size(), 0);
    QCOMPARE(readAll(path), QByteArray("locked\n"));
    // The file must still be write-protected afterwards: a replacement with fresh permissions
    // would show up here even if the bytes were the same.
    QCOMPARE(QFileInfo(path).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
}

void TestEditor::saveRefusesNewerFile_data()
{
    QTest::addColumn<QByteArray>("onDisk"); // written before the watcher could tell the page
    QTest::addColumn<bool>("remove");
    QTest::newRow("longer file") << QByteArray("someone else's longer text\n") << false;
    QTest::newRow("shorter file") << QByteArray("x") << false;
}

void TestEditor::saveRefusesNewerFile()
{
    // No event loop runs between the change on disk and the save, so the watcher has had no chance
    // to speak. The page has to compare the file with what it loaded by itself, right before
    // writing.
    QFETCH(QByteArray, onDisk);
    QFETCH(bool, remove);
    const QString path = file(QStringLiteral("stale.txt"), "mine\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QTest::keyClicks(page->view(), QStringLiteral("Q"));
    if (remove)
        QVERIFY(QFile::remove(path));
    else
        QVERIFY(writeFile(path, onDisk));
    // The refusal is returned directly, the other side's bytes stay, and the bar appears at once
    // because the save found the change.
    QVERIFY(!page->writeToDiskImpl(true));
    QCOMPARE(QFile::exists(path), !remove);
    QCOMPARE(readAll(path), onDisk);
    QVERIFY(page->isDirty());
    QVERIFY(page->diskChangedBar()->isVisibleTo(page.get()));
}

// Each way of saving is tried with the page told of the deletion and with the page not yet told.
void TestEditor::deletedFilesPageIsWrittenAnew_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("barFirst"); // the watcher told the page before the save
    QTest::newRow("Ctrl+S after the bar says it") << "Ctrl+S" << true;
    QTest::newRow("Ctrl+S before the watcher tells") << "Ctrl+S" << false;
    QTest::newRow("Save in the close question") << "close" << true;
    QTest::newRow("Save in the close question before the watcher tells") << "close" << false;
}

// The bar says "Saving writes your text as a new file": every save does.
void TestEditor::deletedFilesPageIsWrittenAnew()
{
    // A deleted file is the opposite case to a newer one: there is nothing to lose on disk, so the
    // save goes through without a refusal or a warning.
    QFETCH(QString, how);
    QFETCH(bool, barFirst);
    const QString path = file(QStringLiteral("gone-again.txt"), "mine\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    page->gotoLine(1, 1);
    QTest::keyClicks(page->view(), QStringLiteral("Q"));
    QVERIFY(QFile::remove(path));
    if (barFirst)
        QTRY_VERIFY_WITH_TIMEOUT(page->diskChangedBar()->isVisibleTo(page.get()), 10000);
    m_warnings.clear();
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    if (how == QLatin1String("close")) {
        page->setSavePrompt([](const QString &) { return QMessageBox::Save; });
        // The close question waits for the write, so the saved signal has already been counted
        // when it returns. After Ctrl+S, in the other branch, the signal must be waited for.
        QVERIFY(page->maybeSave());
        QCOMPARE(saved.size(), 1);
    } else {
        QTest::keyClick(page->view(), Qt::Key_S, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    }
    QCOMPARE(m_warnings, (QList<QPair<QString, QString>>()));
    QCOMPARE(readAll(path), QByteArray("Qmine\n"));
    QVERIFY(!page->isDirty());
    // The file exists again, so the message about its deletion has to go.
    QVERIFY(!page->diskChangedBar()->isVisibleTo(page.get()));
}

void TestEditor::tabShiftsSelectedLinesAsVimDoes_data()
{
    QTest::addColumn<QPoint>("from"); // column, line; from 1
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QByteArray>("saved");   // what vim -u NONE, sw=4 ts=4 noet, wrote for the same lines
    QTest::addColumn<QString>("selected"); // empty: no selection after
    // The file: "\tone\n    two\n  three\n\n \tfour\n      five\nsix\n".
    QTest::newRow("Tab on every line (:1,7>)")
        << QPoint(1, 1) << QPoint(4, 7) << "Tab"
        << QByteArray("\t\tone\n\t\ttwo\n\t  three\n\n\t\tfour\n\t\t  five\n\tsix\n")
        << "\t\tone\n\t\ttwo\n\t  three\n\n\t\tfour\n\t\t  five\n\tsix";
    // The selection is made from the end to the start, so the cursor stands before the anchor. An
    // indent smaller than a step goes to 0, as for "  three", and "five" goes from 6 to 2.
    QTest::newRow("Shift+Tab on every line (:1,7<)")
        << QPoint(4, 7) << QPoint(1, 1) << "Shift+Tab" << QByteArray("one\ntwo\nthree\n\nfour\n  five\nsix\n")
        << "one\ntwo\nthree\n\nfour\n  five\nsix";
    QTest::newRow("part of two lines (:2,3>)")
        << QPoint(3, 2) << QPoint(2, 3) << "Tab"
        << QByteArray("\tone\n\t\ttwo\n\t  three\n\n \tfour\n      five\nsix\n") << "\t\ttwo\n\t  three";
    QTest::newRow("two whole lines up to the next line's start (:2,3>)")
        << QPoint(1, 2) << QPoint(1, 4) << "Tab"
        << QByteArray("\tone\n\t\ttwo\n\t  three\n\n \tfour\n      five\nsix\n") << "\t\ttwo\n\t  three";
    QTest::newRow("Tab twice keeps the selection (:2,3>>)")
        << QPoint(3, 2) << QPoint(2, 3) << "Tab Tab"
        << QByteArray("\tone\n\t\t\ttwo\n\t\t  three\n\n \tfour\n      five\nsix\n") << "\t\t\ttwo\n\t\t  three";
    // With nothing selected Shift+Tab still outdents the line the cursor is on.
    QTest::newRow("Shift+Tab on the cursor's line (:2<)")
        << QPoint(7, 2) << QPoint(7, 2) << "Shift+Tab"
        << QByteArray("\tone\ntwo\n  three\n\n \tfour\n      five\nsix\n") << QString();
    QTest::newRow("Shift+Tab on mixed blanks (:5,6<)")
        << QPoint(2, 5) << QPoint(3, 6) << "Shift+Tab"
        << QByteArray("\tone\n    two\n  three\n\nfour\n  five\nsix\n") << "four\n  five";
    // Shifting there and back does not restore the bytes: the four blanks before "two" come back
    // as one tab, since the indent is written afresh each time.
    QTest::newRow("Tab, then Shift+Tab, gives the lines back as vim writes them (:2,3> then <)")
        << QPoint(1, 2) << QPoint(6, 3) << "Tab Shift+Tab"
        << QByteArray("\tone\n\ttwo\n  three\n\n \tfour\n      five\nsix\n") << "\ttwo\n  three";
    // The selection holds the "i" of "six" and stays within one line, so Tab is plain typing and
    // replaces it.
    QTest::newRow("Tab in one line types a tab") << QPoint(2, 7) << QPoint(3, 7) << "Tab"
                                                 << QByteArray("\tone\n    two\n  three\n\n \tfour\n      five\ns\tx\n")
                                                 << QString();
}

// The lines a selection touches shift by one tab stop, the file is saved as
// vim shifts them, and the selection stays on the shifted lines.
void TestEditor::tabShiftsSelectedLinesAsVimDoes()
{
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QString, keys);
    QFETCH(QByteArray, saved);
    QFETCH(QString, selected);
    const QString path = file(QStringLiteral("indent.txt"), "\tone\n    two\n  three\n\n \tfour\n      five\nsix\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    CodeEditorView *view = page->view();
    // The points are written column first, while cursorAt takes the line first. The anchor is set
    // at `from` and the cursor at `to`, which keeps the direction of the selection.
    QTextCursor cursor = view->cursorAt(from.y(), from.x());
    cursor.setPosition(view->cursorAt(to.y(), to.x()).position(), QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    view->setFocus();
    for (const QString &key : keys.split(u' ')) {
        // Qt reports Shift+Tab as the key Backtab with the shift modifier, so that is what is
        // sent.
        if (key == QLatin1String("Tab"))
            QTest::keyClick(view, Qt::Key_Tab);
        else
            QTest::keyClick(view, Qt::Key_Backtab, Qt::ShiftModifier);
    }
    // Tab normally moves the focus to the next widget; the view has to keep it for the key to
    // shift lines.
    QVERIFY(view->hasFocus());
    QCOMPARE(view->selectedLineText(), selected);
    QVERIFY(page->writeToDiskImpl(true));
    QCOMPARE(readAll(path), saved);
    // One key, one undo step.
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    if (keys == QLatin1String("Tab") || keys == QLatin1String("Shift+Tab"))
        QCOMPARE(page->documentText(), QStringLiteral("\tone\n    two\n  three\n\n \tfour\n      five\nsix\n"));
}

void TestEditor::refusedSaveSaysWhy_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // `read` sets up the load: "fails" makes the backend report an error, "held" keeps the read
    // waiting, and empty lets it through.
    QTest::addColumn<QString>("read"); // "fails", "held" until after Ctrl+S, or empty
    QTest::addColumn<QString>("why");  // %1: the file's name
    QTest::newRow("not valid UTF-8") << QByteArray("caf\xE9\n", 5) << QString()
                                     << "%1 is not valid UTF-8, so it is read-only here; nothing was saved.";
    QTest::newRow("a line over 20,000 characters")
        << QByteArray(20001, 'a') << QString()
        << "%1 holds a line over 20000 characters, so it is read-only here; nothing was saved.";
    // The NUL in these seven bytes makes the file count as binary. The literal is split so that
    // the E of "ELF" is not read as another hex digit of \x7f.
    QTest::newRow("a binary file") << QByteArray("\x7f" "ELF\x00\x01\x02", 7) << QString()
                                   << "%1 could not be opened for editing; nothing was saved.";
    QTest::newRow("a file that could not be read")
        << QByteArray("text\n") << "fails" << "%1 could not be opened for editing; nothing was saved.";
    QTest::newRow("a file still loading") << QByteArray("text\n") << "held"
                                          << "%1 is still loading; nothing was saved.";
}

// Ctrl+S on a page that cannot be saved writes nothing and says why above
// the text, with no Reload or Overwrite to offer.
void TestEditor::refusedSaveSaysWhy()
{
    // Whatever the reason, the page is read-only, the bar names the reason, save() answers false
    // and the file keeps its bytes.
    QFETCH(QByteArray, bytes);
    QFETCH(QString, read);
    QFETCH(QString, why);
    const QString path = file(QStringLiteral("kept.txt"), bytes);
    // Set before the page is opened, as the load begins with its construction.
    m_backend->failRead = read == QLatin1String("fails");
    // The test's own gate, which outlives the test: a page may read more than
    // once, and a failed check must not leave a read waiting, or the run hangs.
    m_gate.acquire(m_gate.available());
    if (read == QLatin1String("held"))
        m_backend->readGate = &m_gate;
    const auto openGate = qScopeGuard([&] {
        m_backend->readGate = nullptr;
        m_gate.release(1000);
    });
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    if (read != QLatin1String("held"))
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    // True for a page that is still loading as well, or keys typed now would be lost when the text
    // arrives.
    QVERIFY(page->isReadOnly());
    page->view()->setFocus();
    QTest::keyClick(page->view(), Qt::Key_S, Qt::ControlModifier);
    QWidget *bar = page->diskChangedBar();
    QVERIFY(bar->isVisibleTo(page.get()));
    QCOMPARE(bar->findChild<QLabel *>(QStringLiteral("diskChangedLabel"))->text(),
             why.arg(QStringLiteral("\u2068kept.txt\u2069")));
    // The bar is the one used for changes on disk. Its two buttons make no sense here and have to
    // be hidden, even though the bar itself is shown.
    QVERIFY(!bar->findChild<QPushButton *>(QStringLiteral("diskReloadButton"))->isVisibleTo(page.get()));
    QVERIFY(!bar->findChild<QPushButton *>(QStringLiteral("diskOverwriteButton"))->isVisibleTo(page.get()));
    QVERIFY(!page->save());
    QVERIFY(TestShots::save(page.get(), kShots,
                            QStringLiteral("refused-save-")
                                + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
    if (read == QLatin1String("held")) {
        // The pointer is cleared before the permits are given, so a read that starts after this
        // does not stop at the gate.
        m_backend->readGate = nullptr;
        m_gate.release(1000);
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
        // The loaded page is editable, and the refusal is gone.
        QVERIFY(!page->isReadOnly());
        QVERIFY(!bar->isVisibleTo(page.get()));
    }
    // The reason is given in the bar alone; no warning dialog comes on top of it.
    QCOMPARE(m_warnings, (QList<QPair<QString, QString>>()));
    QCOMPARE(readAll(path), bytes);
}

void TestEditor::undoStepsBackOneShiftAtATime_data()
{
    QTest::addColumn<QPoint>("from"); // column, line; from 1
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<bool>("outdent");
    // What vim -u NONE, sw=4 ts=4 noet, wrote after one shift and after two.
    QTest::addColumn<QString>("once");
    QTest::addColumn<QString>("twice");
    // The file: "\tone\n    two\n  three\n\n \tfour\n      five\nsix\n".
    QTest::newRow("Tab twice on two lines (:2,3> then :2,3>>)")
        << QPoint(3, 2) << QPoint(2, 3) << false << "\tone\n\t\ttwo\n\t  three\n\n \tfour\n      five\nsix\n"
        << "\tone\n\t\t\ttwo\n\t\t  three\n\n \tfour\n      five\nsix\n";
    // The selection begins on an empty line, which stays empty; only " \tfour" moves, to two tabs
    // and then to three.
    QTest::newRow("Tab twice from an empty line (:4,5> then :4,5>>)")
        << QPoint(1, 4) << QPoint(3, 5) << false << "\tone\n    two\n  three\n\n\t\tfour\n      five\nsix\n"
        << "\tone\n    two\n  three\n\n\t\t\tfour\n      five\nsix\n";
    // "five" goes from 6 columns to 2 and then to 0, while "four" is at 0 after the first step and
    // stays there.
    QTest::newRow("Shift+Tab twice (:5,6< then :5,6<<)")
        << QPoint(2, 5) << QPoint(3, 6) << true << "\tone\n    two\n  three\n\nfour\n  five\nsix\n"
        << "\tone\n    two\n  three\n\nfour\nfive\nsix\n";
    // All three lines are at the margin after the first key, so `once` and `twice` are equal. The
    // second key must leave no empty step in the history, or the undo below would seem to do
    // nothing.
    QTest::newRow("a second Shift+Tab that changes nothing is no step (:1,3<<)")
        << QPoint(1, 1) << QPoint(3, 3) << true << "one\ntwo\nthree\n\n \tfour\n      five\nsix\n"
        << "one\ntwo\nthree\n\n \tfour\n      five\nsix\n";
}

// Each Tab or Shift+Tab on a selection is one undo step, and redo gives it back.
void TestEditor::undoStepsBackOneShiftAtATime()
{
    // Two shifts are made in a row without a pause or a move between them, the case where an
    // editor might join them into one step.
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(bool, outdent);
    QFETCH(QString, once);
    QFETCH(QString, twice);
    const QString original = QStringLiteral("\tone\n    two\n  three\n\n \tfour\n      five\nsix\n");
    const QString path = file(QStringLiteral("undo.txt"), original.toUtf8());
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    CodeEditorView *view = page->view();
    QTextCursor cursor = view->cursorAt(from.y(), from.x());
    cursor.setPosition(view->cursorAt(to.y(), to.x()).position(), QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    view->setFocus();
    const auto shift = [view, outdent] {
        if (outdent)
            QTest::keyClick(view, Qt::Key_Backtab, Qt::ShiftModifier);
        else
            QTest::keyClick(view, Qt::Key_Tab);
    };
    shift();
    shift();
    QCOMPARE(page->documentText(), twice);
    // The first undo takes back the second shift only. Where that shift changed nothing there is
    // no such step, and the next undo goes straight to the original.
    if (twice != once) {
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(page->documentText(), once);
    }
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(page->documentText(), original);
    // Undone to the text that was loaded, the page is clean, and the redo that follows makes it
    // dirty once more.
    QVERIFY(!page->isDirty());
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(page->documentText(), once);
    QVERIFY(page->isDirty());
}

void TestEditor::returnKeepsTheIndent_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPoint>("from"); // column, line; from 1
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QString>("keys");
    // What vim -es -u NONE, set ai ci ts=4 sw=4 noet, wrote for the same keys.
    QTest::addColumn<QString>("after");
    // The nine characters of the line put its end at column 10. The new line starts with the same
    // tab, and the x goes after it.
    QTest::newRow("at a tab-indented line's end")
        << "\tif (a) {\n" << QPoint(10, 1) << QPoint(10, 1) << "Return x" << "\tif (a) {\n\tx\n";
    // Column 12 is just after the comma. The blank that stood before the "b" is dropped and the
    // four blanks of the line's indent take its place.
    QTest::newRow("in the middle of a space-indented line, blanks after the break go")
        << "    call(a, b);\n" << QPoint(12, 1) << QPoint(12, 1) << "Return x" << "    call(a,\n    xb);\n";
    // The cursor is between the two tabs: one tab lies before it and is copied, and the one after
    // it is dropped as a blank following the break.
    QTest::newRow("inside the indent takes what stands before the cursor")
        << "\t\tdeep\n" << QPoint(2, 1) << QPoint(2, 1) << "Return x" << "\t\n\txdeep\n";
    // No indent stands before the cursor, so none is copied; the two blanks after it go.
    QTest::newRow("at the line's start takes none")
        << "  two\n" << QPoint(1, 1) << QPoint(1, 1) << "Return x" << "\nxtwo\n";
    // The selection runs from after the "a" to before the "ef". It is removed first, and the
    // indent is that of the line it began on, two blanks and not the four of the second line.
    QTest::newRow("over a selection, the indent of its first line")
        << "  ab cd\n    ef\n" << QPoint(4, 1) << QPoint(5, 2) << "Return x" << "  a\n  xef\n";
    QTest::newRow("an unindented line") << "plain\n" << QPoint(6, 1) << QPoint(6, 1) << "Return x" << "plain\nx\n";
    QTest::newRow("trailing blanks after the break go")
        << "  a  \n" << QPoint(4, 1) << QPoint(4, 1) << "Return x" << "  a\n  x\n";
    // An indent put in by Return and left untouched is taken away by the next Return, so no line
    // is left with blanks only. The new line still gets the tab.
    QTest::newRow("Return twice takes the untouched indent off the line left behind")
        << "\tif (a) {\n" << QPoint(10, 1) << QPoint(10, 1) << "Return Return x" << "\tif (a) {\n\n\tx\n";
    QTest::newRow("Return three times leaves two empty lines")
        << "\tif (a) {\n" << QPoint(10, 1) << QPoint(10, 1) << "Return Return Return x"
        << "\tif (a) {\n\n\n\tx\n";
    QTest::newRow("Return twice before moved text")
        << "\tif\n" << QPoint(3, 1) << QPoint(3, 1) << "Return Return x" << "\ti\n\n\txf\n";
    // These blanks were in the file and were not put in by Return, so they stay and are copied.
    QTest::newRow("a blank line of the file keeps its blanks")
        << "    \n" << QPoint(5, 1) << QPoint(5, 1) << "Return x" << "    \n    x\n";
    // Moving away and back ends the indent's standing as freshly inserted, even though the cursor
    // is in the same place again; the next two rows show the same for typing and for a visit to
    // another line.
    QTest::newRow("an indent the cursor left and came back to is kept")
        << "\tif\n" << QPoint(4, 1) << QPoint(4, 1) << "Return Left Right Return x" << "\tif\n\t\n\tx\n";
    QTest::newRow("an indent typed on is kept")
        << "\tif\n" << QPoint(4, 1) << QPoint(4, 1) << "Return y Backspace Return x" << "\tif\n\t\n\tx\n";
    QTest::newRow("an indent left for another line and come back to is kept")
        << "\tx\n\ty\n" << QPoint(3, 1) << QPoint(3, 1) << "Return Down Up Return x" << "\tx\n\t\n\tx\n\ty\n";
}

void TestEditor::returnKeepsTheIndent()
{
    QFETCH(QString, text);
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QString, keys);
    QFETCH(QString, after);
    const QString path = file(QStringLiteral("return.txt"), text.toUtf8());
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    CodeEditorView *view = page->view();
    QTextCursor cursor = view->cursorAt(from.y(), from.x());
    cursor.setPosition(view->cursorAt(to.y(), to.x()).position(), QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    // Words found here are sent as keys; any other word, such as "x", is typed as text.
    const QHash<QString, Qt::Key> named = {{QStringLiteral("Return"), Qt::Key_Return},
                                           {QStringLiteral("Left"), Qt::Key_Left},
                                           {QStringLiteral("Right"), Qt::Key_Right},
                                           {QStringLiteral("Up"), Qt::Key_Up},
                                           {QStringLiteral("Down"), Qt::Key_Down},
                                           {QStringLiteral("Backspace"), Qt::Key_Backspace}};
    for (const QString &key : keys.split(u' ')) {
        if (named.contains(key))
            QTest::keyClick(view, named.value(key));
        else
            QTest::keyClicks(view, key);
    }
    QCOMPARE(page->documentText(), after);
}

void TestEditor::recolouringKeepsModifiedState_data()
{
    QTest::addColumn<bool>("savedFirst"); // typed and saved before the switch
    QTest::newRow("untouched page stays clean") << false;
    QTest::newRow("saved page stays clean") << true;
}

// Recolouring changes formats in the document, which must not be mistaken for a change of its
// text. The row that saves first checks that the state after a save is kept as well as the state
// after a load.
void TestEditor::recolouringKeepsModifiedState()
{
    QFETCH(bool, savedFirst);
    const QString path = file(QStringLiteral("colour.cpp"), "int main() { return 0; } // done\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    if (savedFirst) {
        QTest::keyClicks(page->view(), QStringLiteral("Z"));
        QVERIFY(page->writeToDiskImpl(true));
        QVERIFY(!page->isDirty());
    }
    // Made after loading and saving, so it counts only what the theme switches cause.
    QSignalSpy dirtied(page.get(), &FileEditorWidget::dirtyChanged);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    // Lets recolouring that was put off to the event loop happen before the page is judged.
    QCoreApplication::processEvents();
    QVERIFY(!page->isDirty());
    QCOMPARE(dirtied.size(), 0);
    int asked = 0;
    page->setSavePrompt([&asked](const QString &) {
        ++asked;
        return QMessageBox::Save;
    });
    // The prompt would answer Save; it must not be asked, as nothing has been edited.
    QVERIFY(page->maybeSave());
    QCOMPARE(asked, 0);
    // An edit after the switch still counts.
    QTest::keyClicks(page->view(), QStringLiteral("Y"));
    QVERIFY(page->isDirty());
}

void TestEditor::workspaceSkillFileUsesBackend()
{
    const QString path = file(QStringLiteral(".vorlex/skills/demo/SKILL.md"), "# Demo\n");
    // The file itself is there and readable, so the error text can appear only if the page went
    // through the backend.
    m_backend->failRead = true;
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    // Read through the (failing) backend, never from the local disk.
    QCOMPARE(page->documentText(), QStringLiteral("// Unable to open file:\n// Input/output error"));
}

// A page for a skill file in the user's skill folder works without a workspace or a backend, where
// another file gets the "File backend missing" text.
void TestEditor::homeSkillFileWithoutWorkspace()
{
    const QString root = SkillsProvider::userSkillsRoot();
    // Makes sure the folder lies inside the test's own environment before anything is written
    // there, and not in the user's real home.
    QVERIFY(root.startsWith(TestEnv::root()));
    const QString path = root + QStringLiteral("/mine/SKILL.md");
    QVERIFY(writeFile(path, "# Mine\n"));
    QVERIFY(SkillsProvider::isTrustedSkillPath(path));
    UiServices services;
    FileEditorWidget page(path, services);
    page.setWarningSink([this](const QString &t, const QString &x) { m_warnings.append({t, x}); });
    QSignalSpy ready(&page, &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QCOMPARE(page.documentText(), QStringLiteral("# Mine\n"));
    page.gotoLine(2, 1);
    QTest::keyClicks(page.view(), QStringLiteral("ok"));
    QSignalSpy saved(&page, &FileEditorWidget::saved);
    QVERIFY(page.save());
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 10000);
    QCOMPARE(readAll(path), QByteArray("# Mine\nok"));
}

void TestEditor::columnsCountUtf16Units_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("expectedColumn");
    // The emoji takes two UTF-16 units, columns 1 and 2, so column 3 is the place right before the
    // "a".
    QTest::newRow("after an emoji") << QString::fromUtf8("😀ab") << 3 << 3;
    QTest::newRow("inside Persian text") << QString::fromUtf8("سلام دنیا") << 4 << 4;
    // The line has three characters, and the last place a cursor can take is after them, column 4.
    QTest::newRow("past the end clamps") << QStringLiteral("abc") << 50 << 4;
}

// Lines and columns count from 1, going in through gotoLine and coming back through
// cursorLineColumn.
void TestEditor::columnsCountUtf16Units()
{
    QFETCH(QString, line);
    QFETCH(int, column);
    QFETCH(int, expectedColumn);
    const QString path = file(QStringLiteral("cols.txt"), (QStringLiteral("first\n") + line + QStringLiteral("\nlast")).toUtf8());
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    page->gotoLine(2, column);
    int l = 0;
    int c = 0;
    page->cursorLineColumn(&l, &c);
    QCOMPARE(l, 2);
    QCOMPARE(c, expectedColumn);

    // The same counting holds for diagnostics: columns 3 to 4 are offsets 2 to 3 in the block, one
    // character. The end column is not included.
    LspDiagnostic d;
    d.severity = 1;
    d.line = 2;
    d.column = 3;
    d.endLine = 2;
    d.endColumn = 4;
    page->setDiagnostics({d});
    const auto sels = page->view()->extraSelections();
    // Entry 0 is the current line's band and entry 1 the diagnostic.
    QCOMPARE(sels.size(), 2);
    const QTextBlock block = page->view()->document()->findBlockByNumber(1);
    QCOMPARE(sels.at(1).cursor.selectionStart() - block.position(), 2);
    QCOMPARE(sels.at(1).cursor.selectionEnd() - block.position(), 3);

    // The line is clamped to the last one, the third, and column 5 fits there, just after the four
    // letters of "last".
    page->gotoLine(1000, 5);
    page->cursorLineColumn(&l, &c);
    QCOMPARE(l, 3);
    QCOMPARE(c, 5);
}

// Severities 3 and 4 share a colour, and 0, which is no severity of the protocol, is drawn as an
// error so that it is not overlooked.
void TestEditor::diagnosticColours_data()
{
    QTest::addColumn<int>("severity");
    QTest::addColumn<QString>("colourName");
    QTest::addColumn<int>("alpha");
    QTest::newRow("error") << 1 << "danger" << 70;
    QTest::newRow("severity 0 drawn as error") << 0 << "danger" << 70;
    QTest::newRow("warning") << 2 << "accent" << 55;
    QTest::newRow("information") << 3 << "success" << 45;
    QTest::newRow("hint") << 4 << "success" << 45;
}

void TestEditor::diagnosticColours()
{
    QFETCH(int, severity);
    QFETCH(QString, colourName);
    QFETCH(int, alpha);
    const QString path = file(QStringLiteral("diag.txt"), "one\ntwo\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    LspDiagnostic d;
    d.severity = severity;
    d.line = 1;
    d.column = 2;
    d.endLine = 1;
    d.endColumn = 2; // an empty range still marks one character
    LspDiagnostic beyond = d;
    beyond.line = 40;
    page->setDiagnostics({d, beyond});
    const auto sels = page->view()->extraSelections();
    QCOMPARE(sels.size(), 2);
    const BrandPalette p = BrandPalette::current();
    // Turns the name in the data row into a colour of the palette in use now.
    const QColor base = colourName == QLatin1String("danger") ? p.danger
                        : colourName == QLatin1String("accent") ? p.accent
                                                                : p.success;
    QCOMPARE(sels.at(1).format.underlineColor(), base);
    QCOMPARE(sels.at(1).format.background().color(), p.withAlpha(base, alpha));
    QCOMPARE(sels.at(1).cursor.selectedText(), QStringLiteral("n"));
}

// The Ask button wraps the selected text in a code block and publishes it on the bus as an event.
void TestEditor::askPublishesPrefill()
{
    const QString path = file(QStringLiteral("ask.txt"), "  \nint x;\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QSignalSpy published(m_bus, &EventBus::eventPublished);
    auto *ask = page->findChild<QToolButton *>(QStringLiteral("editorAskButton"));
    QVERIFY(ask);
    // Only white space selected: nothing.
    QTextCursor c = page->view()->textCursor();
    c.setPosition(0);
    c.setPosition(2, QTextCursor::KeepAnchor);
    page->view()->setTextCursor(c);
    QTest::mouseClick(ask, Qt::LeftButton);
    QCOMPARE(published.size(), 0);
    c.setPosition(0);
    // Nine characters: two blanks, a line feed and "int x;". The blank first line is kept in the
    // published text, so the selection is not trimmed; the check for white space only decides
    // whether to publish at all.
    c.setPosition(9, QTextCursor::KeepAnchor);
    page->view()->setTextCursor(c);
    QTRY_VERIFY(page->findChild<QWidget *>(QStringLiteral("editorSelectionToolbar"))->isVisible());
    QTest::mouseClick(ask, Qt::LeftButton);
    QTRY_COMPARE(published.size(), 1);
    const BusEvent ev = published.at(0).at(0).value<BusEvent>();
    QCOMPARE(ev.type, QStringLiteral("composer.prefill"));
    QCOMPARE(ev.payload.value(QStringLiteral("text")).toString(),
             QStringLiteral("Explain this code:\n```\n  \nint x;\n```"));
}

void TestEditor::selectionToolbarIsOpaque_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
}

// The Ask/Edit bar floats over the code: its whole box is its own colour,
// with no code showing through between the buttons.
void TestEditor::selectionToolbarIsOpaque()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    m_theme->applyResolvedTheme(theme);
    QByteArray text;
    // Rows of hashes fill the page behind the bar, so code showing through would give pixels of
    // another colour.
    for (int i = 0; i < 12; ++i)
        text += "########################################\n";
    const QString path = file(QStringLiteral("bar.txt"), text);
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->resize(520, 300);
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QTextCursor c = page->view()->textCursor();
    // A row is 40 hashes and a line feed, 41 characters, so this is the start of the fifth row;
    // eight characters are selected to bring up the bar.
    c.setPosition(41 * 4);
    c.setPosition(41 * 4 + 8, QTextCursor::KeepAnchor);
    page->view()->setTextCursor(c);
    auto *bar = page->findChild<QWidget *>(QStringLiteral("editorSelectionToolbar"));
    QVERIFY(bar);
    QTRY_VERIFY(bar->isVisible());
    const QImage shot = page->grab().toImage();
    // The box is drawn in by four pixels to leave out the border and its corners. Its left and
    // right columns are then compared from top to bottom, where no button should lie.
    const QRect box = bar->geometry().adjusted(4, 4, -4, -4);
    QSet<QRgb> colours;
    for (int y = box.top(); y <= box.bottom(); ++y)
        colours << shot.pixel(box.left(), y) << shot.pixel(box.right(), y);
    QCOMPARE(colours.size(), 1);
    // The fill is also compared with a point two pixels left of the bar: a bar with no background
    // at all would match what lies beside it.
    const QColor fill = shot.pixelColor(box.topLeft());
    const QColor code = shot.pixelColor(bar->geometry().left() - 2, bar->geometry().center().y());
    QVERIFY2(fill != code, qPrintable(fill.name()));
    QVERIFY(TestShots::save(page.get(), kShots,
                            QStringLiteral("selection-toolbar-") + QString::fromLatin1(QTest::currentDataTag())));
}

void TestEditor::codeFontFixedPitchNoWrap_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
    QTest::newRow("vs code dark") << ThemeManager::ResolvedTheme::VsCodeDark;
}

void TestEditor::codeFontFixedPitchNoWrap()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    m_theme->applyResolvedTheme(theme);
    // 379 characters before the line feed, far more than fit in 480 pixels, so a wrapping view
    // would need more than one row for them.
    const QByteArray longLine = "int values[] = {" + QByteArray("1, ").repeated(120) + "0};\n";
    const QString path = file(QStringLiteral("long.cpp"), "int x;\n" + longLine);
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->resize(480, 240);
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    const QFontInfo info(page->view()->font());
    QVERIFY2(info.fixedPitch(), qPrintable(info.family()));
    const QFontMetrics metrics(page->view()->font());
    // Asks the metrics as well as the font's own claim: an "i" and a "W" have to be equally wide.
    QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
    QCOMPARE(page->view()->lineWrapMode(), QPlainTextEdit::NoWrap);
    const QTextBlock block = page->view()->document()->findBlockByNumber(1);
    QVERIFY(block.layout());
    QCOMPARE(block.layout()->lineCount(), 1);
}

void TestEditor::tabIsFourSpaceWidths_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
}

// The font comes from the theme's style sheet: the tab stops follow it.
void TestEditor::tabIsFourSpaceWidths()
{
    // The distance has to be worked out from the font in use after the theme was applied; a stop
    // set from an earlier font would fail the comparison.
    QFETCH(ThemeManager::ResolvedTheme, theme);
    m_theme->applyResolvedTheme(theme);
    const QString path = file(QStringLiteral("tabs.py"), "\tx = 1\n    y = 2\n\t\tz = 3\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    CodeEditorView *view = page->view();
    const qreal space = QFontMetricsF(view->font()).horizontalAdvance(QLatin1Char(' '));
    QCOMPARE(view->tabStopDistance(), 4 * space);
    // Drawn: the text after one tab starts where the text after four spaces does.
    const auto xAt = [view](int block, int column) {
        QTextCursor cursor(view->document()->findBlockByNumber(block));
        cursor.setPosition(cursor.block().position() + column);
        return view->cursorRect(cursor).x();
    };
    QCOMPARE(xAt(0, 1), xAt(1, 4));
    // Two tabs make eight blanks. One pixel of difference is allowed, because cursorRect gives
    // whole pixels while the width of a blank may be a fraction.
    QVERIFY(qAbs(xAt(2, 2) - xAt(2, 0) - 8 * space) <= 1);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
}

void TestEditor::longLinesOpenReadOnlyUncoloured_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("editable");
    // The limit is inclusive, as in the two rows here: the limit itself is editable and one
    // character more is not.
    QTest::newRow("a line at the limit stays editable") << FileEditorWidget::kMaxEditableLineLength << true;
    QTest::newRow("one character more opens read-only") << FileEditorWidget::kMaxEditableLineLength + 1 << false;
    QTest::newRow("1.5 MB of minified script on one line") << 1500000 << false;
}

void TestEditor::longLinesOpenReadOnlyUncoloured()
{
    QFETCH(int, length);
    QFETCH(bool, editable);
    // Minified script: keywords and strings the highlighter would colour.
    const QByteArray unit = "var a=\"s\";function f(){return 1}/*c*/";
    // Repeats the sample past the wanted length and cuts it there, so the line is exactly `length`
    // characters long.
    QByteArray line = unit.repeated(length / unit.size() + 1).left(length);
    const QString path = file(QStringLiteral("min%1.js").arg(length), "// first\n" + line + "\n// last\n");
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->resize(800, 500);
    page->show();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 20000);
    CodeEditorView *view = page->view();
    const auto *pathLine = page->findChild<QLabel *>(QStringLiteral("fileEditorPath"));
    // One decision has several effects, checked together: read-only, a note on the path line,
    // wrapping at the page's width, and no colours.
    QCOMPARE(page->isReadOnly(), !editable);
    QCOMPARE(pathLine->text().contains(QStringLiteral("read-only")), !editable);
    QCOMPARE(view->lineWrapMode(), editable ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    // The short lines around the long one are coloured only in an editable page.
    QCOMPARE(view->document()->firstBlock().layout()->formats().isEmpty(), !editable);
    // Keys in the middle of the long line: a page that laid the line out
    // again for each of them held the window for half a minute.
    view->setTextCursor(view->cursorAt(2, length / 2));
    view->setFocus();
    QElapsedTimer clock;
    clock.start();
    QTest::keyClicks(view, QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu"));
    // A bound far above normal typing; it is there to catch a layout of the whole line at each
    // key.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(page->isDirty(), editable);
    // 47 keys were sent: the alphabet, 26, and a to u, 21. An editable page grows by that many and
    // a read-only one not at all.
    QCOMPARE(page->documentText().split(QLatin1Char('\n')).at(1).size(), editable ? length + 47 : length);
    if (!editable) {
        QVERIFY(!page->save());
        QCOMPARE(readAll(path), "// first\n" + line + "\n// last\n");
    }
}

// Each row gives a first width and one to resize to, in one case narrower and in another wider, as
// rows must be cut anew both ways.
void TestEditor::longLineWrapsWhereItsTextDoes_data()
{
    QTest::addColumn<QString>("unit"); // repeated to 30,000 characters
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("resized"); // the page's width after a resize
    QTest::newRow("letters, 700 pixels, then 513") << QStringLiteral("abcdefghij") << 700 << 513;
    QTest::newRow("minified script, 433 pixels, then 910")
        << QStringLiteral("var a=\"s\";function f(){return 1}/*c*/") << 433 << 910;
    // Tabs depend on where in a row they stand and the two Chinese characters are wider than a
    // letter, so rows cannot be found by counting characters.
    QTest::newRow("tabs and wide characters, 600 pixels, then 388")
        << QStringLiteral("x\ty\u6F22\u5B57z") << 600 << 388;
}

// The rows of a wrapped 30,000-character line are those Qt gives the whole
// line at the page's width: no row ends early where a piece of it does.
void TestEditor::longLineWrapsWhereItsTextDoes()
{
    QFETCH(QString, unit);
    QFETCH(int, width);
    QFETCH(int, resized);
    // 30,000 characters is over the editable limit, so the page opens read-only, wraps, and splits
    // the line into several blocks.
    const QString line = unit.repeated(30000 / unit.size() + 1).left(30000);
    const QString path = file(QStringLiteral("wrapped.txt"), (QStringLiteral("top\n") + line + QStringLiteral("\nend\n")).toUtf8());
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    page->resize(width, 500);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 20000);
    CodeEditorView *view = page->view();
    QCOMPARE(view->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Rows of the file's second line: from the document's pieces, and from
    // one layout of the whole line.
    const auto rows = [&](QStringList *whole) {
        QStringList shown;
        QTextDocument *document = view->document();
        qreal rowWidth = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            // Line numbers count from 0 here, so 1 is the long line; all blocks that are pieces of
            // it answer with that number.
            if (view->lineOfBlock(block.blockNumber()) != 1)
                continue;
            // Asking for the rectangle makes Qt lay the block out. A block that has not been on
            // screen might otherwise have no rows yet.
            document->documentLayout()->blockBoundingRect(block);
            QTextLayout *layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine row = layout->lineAt(i);
                shown << block.text().mid(row.textStart(), row.textLength());
                rowWidth = row.width();
            }
        }
        // A layout of the complete line with the document's font and options, at the width taken
        // from the page's own rows. It takes no notice of pieces, so a row that ends early at a
        // piece's end shows up as a difference.
        QTextLayout oracle(line, document->defaultFont());
        oracle.setTextOption(document->defaultTextOption());
        oracle.beginLayout();
        for (QTextLine row = oracle.createLine(); row.isValid(); row = oracle.createLine())
            row.setLineWidth(rowWidth);
        oracle.endLayout();
        whole->clear();
        for (int i = 0; i < oracle.lineCount(); ++i)
            *whole << line.mid(oracle.lineAt(i).textStart(), oracle.lineAt(i).textLength());
        return shown;
    };
    QStringList whole;
    QStringList shown;
    // Once the page has its size: the pieces are cut for the width it ends with.
    QTRY_VERIFY_WITH_TIMEOUT((shown = rows(&whole)) == whole, 10000);
    // Guards against an empty comparison, in which two short lists would agree without any real
    // wrapping.
    QVERIFY(whole.size() > 20);
    // Joined together, the rows must give the line back with nothing lost or doubled at the cuts.
    QCOMPARE(shown.join(QString()), line);
    QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("long-line-wrapped-%1").arg(width)));

    // Resized, the pieces are cut again for the new rows; the place stays.
    page->gotoLine(2, 12001);
    page->resize(resized, 500);
    QTRY_VERIFY_WITH_TIMEOUT((shown = rows(&whole)) == whole, 10000);
    QCOMPARE(shown.join(QString()), line);
    // The cursor was set at column 12001 of the file's line before the resize. Cutting the pieces
    // again moves it to another block, yet the file's line and column must read the same.
    int atLine = 0;
    int atColumn = 0;
    page->cursorLineColumn(&atLine, &atColumn);
    QCOMPARE(atLine, 2);
    QCOMPARE(atColumn, 12001);
    QCOMPARE(page->documentText(), QStringLiteral("top\n") + line + QStringLiteral("\nend\n"));
    // Cutting again rewrites the document's blocks, which may not count as an edit.
    QVERIFY(!page->isDirty());
}

void TestEditor::longLineShowsInPiecesOfItsFile_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("markAt");
    QTest::addColumn<QString>("mark");
    // `mark` is written at `markAt` of the long line; it straddles the end
    // of the first piece in the rows that put it there.
    const int piece = FileEditorWidget::kLinePieceLength;
    // With cuts at multiples of the piece length, three characters of the name fall before the cut
    // and five after it.
    QTest::newRow("1.5 MB of minified script, a name across a piece's end")
        << 1500000 << 300 * piece - 3 << QStringLiteral("needleXY");
    // The pair's first half would be the last unit of the first piece, so a cut by length alone
    // would split the emoji in two.
    QTest::newRow("a surrogate pair at a piece's end")
        << 3 * FileEditorWidget::kMaxEditableLineLength << piece - 1 << QStringLiteral("\U0001F600Q");
}

void TestEditor::longLineShowsInPiecesOfItsFile()
{
    QFETCH(int, length);
    QFETCH(int, markAt);
    QFETCH(QString, mark);
    const QString unit = QStringLiteral("var a=\"s\";function f(){return 1}/*c*/");
    QString line = unit.repeated(length / unit.size() + 1).left(length);
    // Overwrites as many characters as the mark has, so the line keeps its length.
    line.replace(markAt, mark.size(), mark);
    const QString text = QStringLiteral("// first\n") + line + QStringLiteral("\n// last\n");
    const QString path = file(QStringLiteral("pieces%1.js").arg(length), text.toUtf8());
    std::unique_ptr<FileEditorWidget> page(openPage(path));
    page->resize(800, 500);
    page->show();
    // A ticker on the window's thread: a page that laid the line out whole
    // held it for a second or more at each layout; a hang stops it for good.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    // Each tick measures the time since the one before. While the window's thread is busy no tick
    // can come, so the longest gap is the longest time the window was held.
    connect(&ticker, &QTimer::timeout, this, [&] {
        longestGap = qMax(longestGap, sinceTick.restart());
    });
    sinceTick.start();
    ticker.start();
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 20000);
    CodeEditorView *view = page->view();
    view->setFocus();
    // Gives the ticker a few more turns after loading, so a long layout at the end of the load is
    // counted as well.
    QTest::qWait(50);
    QVERIFY2(longestGap < 10000, qPrintable(QString::number(longestGap)));
    // No block Qt lays out is longer than a piece, and no piece ends inside
    // a surrogate pair.
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        // QTextBlock::length() includes the block's separator, hence the one taken off.
        QVERIFY2(block.length() - 1 <= FileEditorWidget::kLinePieceLength, qPrintable(QString::number(block.length())));
        QVERIFY(block.text().isEmpty() || !block.text().back().isHighSurrogate());
    }
    // More than the file's own blocks: the long line really was cut.
    QVERIFY(view->document()->blockCount() > 3);
    // Everything else sees the file's own three lines.
    QCOMPARE(page->documentText(), text);
    // The text ends with a line feed, so there is an empty fourth line after the three written
    // ones.
    QCOMPARE(view->lineCount(), 4);
    // The last block is that empty line; the one before it is "// last", number 2 counted from 0
    // however many pieces come before.
    QCOMPARE(view->lineOfBlock(view->document()->lastBlock().previous().blockNumber()), 2);
    QCOMPARE(view->lineTexts().at(1), line);
    // A find-in-files hit's place: line 2 at the mark's column.
    page->gotoLine(2, markAt + 1);
    int atLine = 0;
    int atColumn = 0;
    page->cursorLineColumn(&atLine, &atColumn);
    // The place has to be translated twice, from the file's column to a block and offset and back
    // again.
    QCOMPARE(atLine, 2);
    QCOMPARE(atColumn, markAt + 1);
    page->gotoLine(3, 4);
    page->cursorLineColumn(&atLine, &atColumn);
    QCOMPARE(atLine, 3);
    QCOMPARE(atColumn, 4);
    // The find bar finds the mark across the pieces and selects it; a copy
    // of the selection is the mark without a line break.
    page->gotoLine(1, 1);
    page->showFind(false);
    auto *field = page->findChild<QLineEdit *>(QStringLiteral("findQuery"));
    QVERIFY(field);
    field->setText(mark);
    page->findNext(false);
    // selectedLineText joins the pieces, while the raw selection would have a block separator in
    // the middle of the mark.
    QCOMPARE(view->selectedLineText(), mark);
    page->cursorLineColumn(&atLine, &atColumn);
    QCOMPARE(atLine, 2);
    // The search leaves the cursor behind the match: the mark's first column plus its length.
    QCOMPARE(atColumn, markAt + int(mark.size()) + 1);
    if (length == 1500000)
        QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("long-line-found-across-pieces")));
    // Emptied first, so that the text found afterwards can only come from this copy.
    QGuiApplication::clipboard()->clear();
    view->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), mark);
    // A diagnostic over the mark marks the mark.
    LspDiagnostic diagnostic;
    diagnostic.line = 2;
    diagnostic.column = markAt + 1;
    diagnostic.endLine = 2;
    diagnostic.endColumn = markAt + int(mark.size()) + 1;
    diagnostic.severity = 1;
    page->setDiagnostics({diagnostic});
    const QList<QTextEdit::ExtraSelection> marks = view->extraSelections();
    // The current line's band is among the selections too; the wavy underline tells the diagnostic
    // apart.
    const auto marked = std::find_if(marks.cbegin(), marks.cend(), [](const QTextEdit::ExtraSelection &sel) {
        return sel.format.underlineStyle() == QTextCharFormat::WaveUnderline;
    });
    QVERIFY(marked != marks.cend());
    QTextCursor markedCursor = marked->cursor;
    // Selecting the marked range and reading it back shows that the mark covers the whole word
    // across the cut and nothing beside it.
    view->setTextCursor(markedCursor);
    QCOMPARE(view->selectedLineText(), mark);
}

void TestEditor::typingRepaintsItsLineOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("probe");
    QTest::addColumn<QString>("kind");
    // Shown at the cursor before the keys are sent; an empty string means no suggestion in that
    // row.
    QTest::addColumn<QString>("ghost");
    // `keys`: "\b" is a backspace. `probe` is a column of the edited line,
    // `kind` the colour it has afterwards; `ghost` a suggestion shown at the
    // cursor before typing, which the typing dismisses.
    QTest::newRow("c++, keyword typed at a line's start")
        << "a.cpp" << QByteArray("    total += helper(i * 3.5);") << 0 << "return " << 0 << "keyword" << QString();
    QTest::newRow("c++, typed inside a block comment")
        << "b.cpp" << QByteArray("    if (v.empty()) return 0; /* nothing */") << 33 << "x" << 33 << "comment" << QString();
    // Column 20 is just after the doubled r and before the bracket. The backspace leaves
    // "helper(", and the h at 13 must still have the colour of a call.
    QTest::newRow("c++, backspace in a call")
        << "c.cpp" << QByteArray("    total += helperr(i * 3.5);") << 20 << "\b" << 13 << "call" << QString();
    QTest::newRow("python, call typed mid-line")
        << "d.py" << QByteArray("x = 1  # note") << 4 << "go(" << 4 << "call" << QString();
    QTest::newRow("markdown, typed in a heading") << "e.md" << QByteArray("## Title") << 8 << "s" << 3 << "keyword" << QString();
    QTest::newRow("json, typed in a key") << "f.json" << QByteArray("  \"key\": 42,") << 4 << "e" << 2 << "keyword" << QString();
    // The "e" typed after the "h" at 13 happens to be the first letter of the suggestion; it must
    // still end up as ordinary text, with the suggestion gone.
    QTest::newRow("c++, typing over a ghost suggestion")
        << "g.cpp" << QByteArray("    total += h(i * 3.5);") << 14 << "e" << 13 << "call" << "elper";
    QTest::newRow("plain text, typing over a ghost suggestion")
        << "h.txt" << QByteArray("see the notes") << 13 << "!" << 0 << "none" << " below";
}

void TestEditor::typingRepaintsItsLineOnly()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, line);
    QFETCH(int, column);
    QFETCH(QString, keys);
    QFETCH(int, probe);
    QFETCH(QString, kind);
    QFETCH(QString, ghost);
    // The dark theme is applied before the page is opened, so its recolouring cannot be among the
    // paints recorded later.
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    // A steady cursor, so two pictures of the screen can be compared.
    const int flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    const auto restoreFlash = qScopeGuard([flashTime] { QApplication::setCursorFlashTime(flashTime); });
    // The edited line amid coloured ones, in the middle of the page.
    QByteArray text;
    // Row 100, counted from 0, is the edited line; gotoLine counts from 1, which gives 101 and
    // column + 1 below.
    for (int i = 0; i < 200; ++i)
        text += (i == 100 ? line : QByteArray("    for (int i = 0; i < 42; ++i) total += helper(i * 3.5); // step"))
            + '\n';
    std::unique_ptr<FileEditorWidget> page(openPage(file(name, text)));
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    CodeEditorView *view = page->view();
    auto *colours = page->findChild<CodeSyntaxHighlighter *>();
    QVERIFY(colours);
    // The highlighter may colour a long document in steps. A step that ran after the recorders are
    // set up would paint rows that have nothing to do with typing.
    QTRY_VERIFY_WITH_TIMEOUT(!colours->hasPending(), 10000);
    page->gotoLine(101, column + 1);
    view->centerCursor();
    view->setFocus();
    QCOMPARE(view->textCursor().blockNumber(), 100);
    view->setGhostText(ghost);
    // Everything asked for so far is painted now.
    page->repaint();
    // Set up after the full repaint, so the regions hold only what the keys below cause.
    PaintRecorder code(view->viewport());
    PaintRecorder gutter(view->lineNumberArea());
    for (const QChar c : std::as_const(keys)) {
        if (c == QLatin1Char('\b'))
            QTest::keyClick(view, Qt::Key_Backspace);
        else
            QTest::keyClicks(view, QString(c));
    }
    // Painting comes through the event loop, so the test waits until both the text and the gutter
    // have been painted at least once.
    QTRY_VERIFY_WITH_TIMEOUT(!code.painted.isEmpty() && !gutter.painted.isEmpty(), 10000);
    const QRect row = view->cursorRect();
    QVERIFY2(row.intersects(view->viewport()->rect()), "the edited line is on screen");
    const QRect textArea = code.painted.boundingRect();
    // Compares heights only: the painted area is reduced to a strip one pixel wide at the cursor's
    // own x, so it may be as wide as it likes. It may reach three pixels above and below the row;
    // a neighbour row painted too would go past that.
    QVERIFY2(row.adjusted(0, -3, 0, 3).contains(QRect(row.left(), textArea.top(), 1, textArea.height())),
             qPrintable(QStringLiteral("painted %1 px high at %2 for the line at %3, %4 px high")
                            .arg(textArea.height())
                            .arg(textArea.top())
                            .arg(row.top())
                            .arg(row.height())));
    const QRect gutterArea = gutter.painted.boundingRect();
    QVERIFY2(gutterArea.height() <= row.height() + 6,
             qPrintable(QStringLiteral("gutter painted %1 px high").arg(gutterArea.height())));
    // The saving in paint must not cost correct colours: the probed character has the kind it
    // should have after the last key.
    QCOMPARE(formatKind(formatAt(view->document(), 100, probe)), kind);
    QVERIFY(page->isDirty());
    QVERIFY(view->ghostText().isEmpty());
    // What is on screen after the partial repaint is what a full one draws.
    QScreen *screen = page->windowHandle()->screen();
    // Takes the pixels from the screen. Grabbing the widget would draw it afresh and hide a part
    // that the partial repaint had left out.
    const QImage partial = screen->grabWindow(page->windowHandle()->winId()).toImage();
    page->repaint();
    const QImage full = screen->grabWindow(page->windowHandle()->winId()).toImage();
    // Where the screen cannot be grabbed both pictures would be null and equal, so that is ruled
    // out first.
    QVERIFY(!full.isNull());
    QCOMPARE(partial, full);
}

void TestEditor::shots()
{
    const QByteArray text = "// A sample\n#include <vector>\nint main() {\n    std::vector<int> v{1, 2};\n"
                            "    /* block\n       comment */\n    return v.size() + 3.5;\n}\n"
                            "// iiii WWWW 0123 a line long enough to run past the right edge of the page, unwrapped\n";
    for (const auto theme : {ThemeManager::ResolvedTheme::Light, ThemeManager::ResolvedTheme::Dark}) {
        m_theme->applyResolvedTheme(theme);
        const QString suffix = theme == ThemeManager::ResolvedTheme::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        // Written again for each theme, because the round before it left a changed file behind.
        const QString path = file(QStringLiteral("shot.cpp"), text);
        std::unique_ptr<FileEditorWidget> page(openPage(path));
        QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
        page->gotoLine(4, 5);
        QTest::keyClicks(page->view(), QStringLiteral("auto "));
        LspDiagnostic err;
        err.line = 4;
        err.column = 10;
        err.endLine = 4;
        err.endColumn = 21;
        LspDiagnostic warn = err;
        warn.severity = 2;
        warn.line = 7;
        warn.column = 12;
        warn.endColumn = 16;
        page->setDiagnostics({err, warn});
        QVERIFY(page->isDirty());
        QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("edited-with-diagnostics") + suffix));
        // The page has unsaved edits, so this change brings up the bar instead of a reload, and
        // the bar is what the second picture shows.
        QVERIFY(writeFile(path, text + "// written elsewhere\n"));
        QTRY_VERIFY_WITH_TIMEOUT(page->diskChangedBar()->isVisibleTo(page.get()), 10000);
        QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("changed-on-disk") + suffix));
    }
    const QString fa = file(QStringLiteral("fa.md"), QString::fromUtf8("# سلام\nاین یک خط فارسی است 😀\n").toUtf8());
    std::unique_ptr<FileEditorWidget> page(openPage(fa));
    // Turns the layout for this one page, with a Persian Markdown file and an emoji in it.
    page->setLayoutDirection(Qt::RightToLeft);
    QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    QVERIFY(TestShots::save(page.get(), kShots, QStringLiteral("persian-rtl")));
}

// The class with Q_OBJECT is declared in this .cpp, so its moc file is included at the end, after
// the class.
VORLEX_TEST_GUI_MAIN(TestEditor)
#include "tst_editor.moc"

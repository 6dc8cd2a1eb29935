/*
 * Drives DiffEditorWidget from outside and checks what ends up in its child widgets. A test fills
 * a DiffDocument, hands it to setDocument, then finds the view, labels and buttons by object name
 * or child order and compares text, colour and visibility. The AppSettings and ThemeManager made
 * in initTestCase are shared; init puts the theme and four preferences back before a test function
 * or data row runs, so a test may leave them changed. The language is not part of that reset, so
 * the language test restores it itself. The last test renders pages to pictures.
 */
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "core/git/textdiff.h"
#include "ui/editor/diffeditorwidget.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

namespace {

// Passed to TestShots::save with every picture taken here; the other argument names the single
// picture.
const QString kShots = QStringLiteral("editor");

// Reads the colour the highlighter laid over a line, which lives in the block's layout and not in
// the document's own character formats. Taking the first range is enough because a diff line is
// coloured as a whole. A line without ranges gives a default format, which has neither foreground
// nor background set.
QTextCharFormat lineFormat(QPlainTextEdit *view, int block)
{
    const QTextBlock b = view->document()->findBlockByNumber(block);
    const auto ranges = b.layout()->formats();
    return ranges.isEmpty() ? QTextCharFormat() : ranges.first().format;
}

// Two files in one diff, with block numbers 0 to 14 used by lineColours_data. Blocks 7 and 8, "+++
// y" and "--- z", look like file headers but stand inside a hunk, so they are content; blocks 10
// and 11 carry the same marks as real headers after the next "diff" line. Telling them apart takes
// state carried from line to line, not a look at the prefix alone.
const QString kTwoFiles = QStringLiteral(
    "diff --git a/a.txt b/a.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -1,3 +1,3 @@\n"
    " same\n"
    "-- x\n"
    "+++ y\n"
    "--- z\n"
    "diff --git a/b.txt b/b.txt\n"
    "--- a/b.txt\n"
    "+++ b/b.txt\n"
    "@@ -1 +1 @@\n"
    "-old\n"
    "+new\n");

} // namespace

// Qt Test pairs a slot with its _data slot by name and runs it once a row, with init before each
// run. Pages are made on the stack inside the tests, so nothing of a page carries over from row to
// row.
class TestDiffEditor : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void lineColours_data();
    void lineColours();
    void noBackgroundWhenThemedOff();
    void buttonsByKind_data();
    void buttonsByKind();
    void buttonsEmitRequests();
    void computedWhenUnifiedBlank_data();
    void computedWhenUnifiedBlank();
    void largeDiffThreshold_data();
    void largeDiffThreshold();
    void clipStub();
    void diffFontFixedPitchNoWrap_data();
    void diffFontFixedPitchNoWrap();
    void followsALanguageSwitch_data();
    void followsALanguageSwitch();
    void shots();

private:
    AppSettings *m_settings = nullptr;
    ThemeManager *m_theme = nullptr;
};

// Both objects are children of the test object and live as long as it does. The settings come
// first because the theme manager is built on them.
void TestDiffEditor::initTestCase()
{
    m_settings = new AppSettings(this);
    m_theme = new ThemeManager(m_settings, this);
}

// These are the starting values the tests count on: tinted lines, protection for large diffs, the
// stub shown only when a hunk header is clipped. Tests below switch three of them and do not
// switch them back, so dropping a line here would let one test's setting reach the next.
void TestDiffEditor::init()
{
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    m_settings->setPreference(QStringLiteral("themed_diff_background"), true);
    m_settings->setPreference(QStringLiteral("inline_diff_perf_protection"), true);
    m_settings->setPreference(QStringLiteral("force_view_zones"), false);
    m_settings->setPreference(QStringLiteral("show_view_zone_when_clipped"), true);
}

void TestDiffEditor::lineColours_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("colour");
    QTest::newRow("diff line is a header") << 0 << "header";
    QTest::newRow("index line is a header") << 1 << "header";
    QTest::newRow("--- before first hunk is a header") << 2 << "header";
    QTest::newRow("+++ before first hunk is a header") << 3 << "header";
    QTest::newRow("hunk header") << 4 << "hunk";
    QTest::newRow("context") << 5 << "context";
    QTest::newRow("removed '-- x' inside a hunk") << 6 << "removed";
    QTest::newRow("added '++ y' inside a hunk") << 7 << "added";
    QTest::newRow("removed '-- z' inside a hunk") << 8 << "removed";
    // A new "diff" line ends the hunk state: without that, blocks 10 and 11 would come out as a
    // removed and an added line.
    QTest::newRow("next file's diff line") << 9 << "header";
    QTest::newRow("next file's --- is a header again") << 10 << "header";
    QTest::newRow("next file's +++ is a header again") << 11 << "header";
    QTest::newRow("next file's removed line") << 13 << "removed";
    QTest::newRow("next file's added line") << 14 << "added";
}

// The formats are read straight after setDocument with no event loop in between, so the colouring
// has to be finished when that call returns. The palette is read after init applied the light
// theme, and the widget must have used the same one.
void TestDiffEditor::lineColours()
{
    QFETCH(int, line);
    QFETCH(QString, colour);
    DiffEditorWidget page;
    DiffDocument doc;
    doc.unified = kTwoFiles;
    page.setDocument(doc);
    auto *view = page.findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"));
    const BrandPalette p = BrandPalette::current();
    const QHash<QString, QColor> colours = {{QStringLiteral("header"), p.textSecondary},
                                            {QStringLiteral("hunk"), p.accent},
                                            {QStringLiteral("context"), p.textBody},
                                            {QStringLiteral("removed"), p.danger},
                                            {QStringLiteral("added"), p.success}};
    const QTextCharFormat f = lineFormat(view, line);
    QCOMPARE(f.foreground().color(), colours.value(colour));
    // Only changed lines carry a tint, made of their own text colour at alpha 28; headers, hunk
    // lines and context are not checked for a background.
    if (colour == QLatin1String("added") || colour == QLatin1String("removed"))
        QCOMPARE(f.background().color(), p.withAlpha(colours.value(colour), 28));
}

// The preference switches off the tint and nothing else: block 1 ("-a") and block 2 ("+b") keep
// their text colours. The test asks for the brush property itself, since reading an unset
// background would give a default brush and prove nothing.
void TestDiffEditor::noBackgroundWhenThemedOff()
{
    m_settings->setPreference(QStringLiteral("themed_diff_background"), false);
    DiffEditorWidget page;
    DiffDocument doc;
    doc.unified = QStringLiteral("@@ -1 +1 @@\n-a\n+b\n");
    page.setDocument(doc);
    auto *view = page.findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"));
    QCOMPARE(lineFormat(view, 1).foreground().color(), BrandPalette::current().danger);
    QVERIFY(!lineFormat(view, 1).hasProperty(QTextFormat::BackgroundBrush));
    QCOMPARE(lineFormat(view, 2).foreground().color(), BrandPalette::current().success);
    QVERIFY(!lineFormat(view, 2).hasProperty(QTextFormat::BackgroundBrush));
}

void TestDiffEditor::buttonsByKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("absolutePath");
    QTest::addColumn<QString>("pill");
    // Read from left to right, "00101" means stage and discard are shown and the other three are
    // hidden.
    QTest::addColumn<QString>("visible"); // accept,reject,stage,unstage,discard as 0/1
    QTest::addColumn<QString>("acceptText");
    QTest::addColumn<bool>("openEnabled");
    QTest::newRow("agent") << 0 << "/w/a.txt" << "Agent" << "11000" << "Accept (write)" << false;
    QTest::newRow("review") << 1 << "/w/a.txt" << "Review" << "11000" << "Keep" << true;
    QTest::newRow("review without path") << 1 << "" << "Review" << "11000" << "Keep" << false;
    QTest::newRow("working") << 2 << "/w/a.txt" << "Working" << "00101" << "" << true;
    QTest::newRow("staged") << 3 << "/w/a.txt" << "Staged" << "00010" << "" << true;
    QTest::newRow("untracked") << 4 << "/w/a.txt" << "Untracked" << "00101" << "" << true;
    // 9 lies outside the kinds used by the other rows. Such a document falls back to the "Working"
    // label but offers none of the five actions, while opening the file still works.
    QTest::newRow("unknown kind") << 9 << "/w/a.txt" << "Working" << "00000" << "" << true;
}

// The counts in the muted label come from the diff's text: "+b" and "+c" make +2, "-a" makes one
// removal, and the hunk header is not counted. The page is shown first because isVisible() is
// false for a child of a window that is not shown, which would turn every row into "00000".
void TestDiffEditor::buttonsByKind()
{
    QFETCH(int, kind);
    QFETCH(QString, absolutePath);
    QFETCH(QString, pill);
    QFETCH(QString, visible);
    QFETCH(QString, acceptText);
    QFETCH(bool, openEnabled);
    DiffEditorWidget page;
    DiffDocument doc;
    doc.kind = DiffDocument::Kind(kind);
    doc.absolutePath = absolutePath;
    doc.unified = QStringLiteral("@@ -1 +1,2 @@\n-a\n+b\n+c\n");
    page.setDocument(doc);
    page.show();
    QCOMPARE(page.findChild<QLabel *>(QStringLiteral("diffKindPill"))->text(), pill);
    QCOMPARE(page.findChild<QLabel *>(QStringLiteral("mutedLabel"))->text(), QStringLiteral("+2  \u22121"));
    const auto buttons = page.findChildren<QPushButton *>();
    // Layout order: accept, reject, stage, unstage, discard, open file.
    QCOMPARE(buttons.size(), 6);
    // The sixth button, "Open file", is left out of the string: it is judged by whether it is
    // enabled, not by whether it shows.
    QString shown;
    for (int i = 0; i < 5; ++i)
        shown += buttons.at(i)->isVisible() ? QLatin1Char('1') : QLatin1Char('0');
    QCOMPARE(shown, visible);
    if (!acceptText.isEmpty())
        QCOMPARE(buttons.at(0)->text(), acceptText);
    QCOMPARE(buttons.at(5)->text(), QStringLiteral("Open file"));
    QCOMPARE(buttons.at(5)->isEnabled(), openEnabled);
}

// A click on the first button must carry the document's id and a click on the last its absolute
// path, since whoever receives the signal has nothing else to find the document by. The spies have
// to exist before the clicks, or the signals would go uncounted.
void TestDiffEditor::buttonsEmitRequests()
{
    DiffEditorWidget page;
    DiffDocument doc;
    doc.id = QStringLiteral("review:a");
    doc.kind = DiffDocument::Kind::Review;
    doc.absolutePath = QStringLiteral("/w/a.txt");
    page.setDocument(doc);
    page.show();
    QSignalSpy accept(&page, &DiffEditorWidget::acceptRequested);
    QSignalSpy open(&page, &DiffEditorWidget::openFileRequested);
    const auto buttons = page.findChildren<QPushButton *>();
    QTest::mouseClick(buttons.at(0), Qt::LeftButton); // "Keep"
    QTest::mouseClick(buttons.at(5), Qt::LeftButton);
    QCOMPARE(accept.size(), 1);
    QCOMPARE(accept.at(0).at(0).toString(), QStringLiteral("review:a"));
    QCOMPARE(open.at(0).at(0).toString(), QStringLiteral("/w/a.txt"));
}

void TestDiffEditor::computedWhenUnifiedBlank_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("label");
    QTest::newRow("labelled with path") << "src/a.txt" << "src/a.txt";
    QTest::newRow("labelled with title when path empty") << "" << "a.txt";
}

// A unified text of blanks and line feeds counts as no diff at all, so the page makes one from
// `before` and `after`. The header label is the path, or the title when the path is empty. Both
// the stored document and the view must hold the result, because other code may read either.
void TestDiffEditor::computedWhenUnifiedBlank()
{
    QFETCH(QString, path);
    QFETCH(QString, label);
    DiffEditorWidget page;
    DiffDocument doc;
    doc.path = path;
    doc.title = QStringLiteral("a.txt");
    doc.before = QStringLiteral("one\ntwo\n");
    doc.after = QStringLiteral("one\nthree\n");
    doc.unified = QStringLiteral("  \n ");
    page.setDocument(doc);
    const QString expected = TextDiff::unified(label, doc.before, doc.after);
    QCOMPARE(page.document().unified, expected);
    QCOMPARE(page.findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"))->toPlainText(), expected);
}

// The limit counts line feeds and is inclusive: 800 are still coloured, 801 are not, unless the
// protection is switched off.
void TestDiffEditor::largeDiffThreshold_data()
{
    QTest::addColumn<int>("lineFeeds");
    QTest::addColumn<bool>("protection");
    QTest::addColumn<bool>("highlighted");
    QTest::newRow("800 line feeds highlighted") << 800 << true << true;
    QTest::newRow("801 line feeds plain") << 801 << true << false;
    QTest::newRow("801 with protection off") << 801 << false << true;
}

// Plain display is done by detaching the highlighter from its document, so a null document() means
// uncoloured. The second setDocument on the same page shows that the detachment is undone for a
// small diff and does not stick to the page.
void TestDiffEditor::largeDiffThreshold()
{
    QFETCH(int, lineFeeds);
    QFETCH(bool, protection);
    QFETCH(bool, highlighted);
    m_settings->setPreference(QStringLiteral("inline_diff_perf_protection"), protection);
    DiffEditorWidget page;
    DiffDocument doc;
    doc.unified = QStringLiteral("+x\n").repeated(lineFeeds);
    page.setDocument(doc);
    QCOMPARE(page.highlighter()->document() != nullptr, highlighted);
    // The next small document is coloured again.
    doc.unified = QStringLiteral("+x\n");
    page.setDocument(doc);
    QVERIFY(page.highlighter()->document());
}

// The stub stands in for a hunk header that has scrolled out of sight. The header is block 2 of a
// diff of over 80 lines in a page 200 pixels high, so scrolling to 20 hides it and the stub takes
// its text; back at 0 the header is on screen and the stub goes.
void TestDiffEditor::clipStub()
{
    DiffEditorWidget page;
    page.resize(500, 200);
    page.show();
    DiffDocument doc;
    doc.unified = QStringLiteral("--- a/x\n+++ b/x\n@@ -1,80 +1,80 @@\n") + QStringLiteral(" line\n").repeated(80);
    page.setDocument(doc);
    auto *stub = page.findChild<QLabel *>(QStringLiteral("diffClipStub"));
    auto *view = page.findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"));
    QVERIFY(!stub->isVisible());
    view->verticalScrollBar()->setValue(20);
    QTRY_VERIFY(stub->isVisible());
    QCOMPARE(stub->text(), QStringLiteral("@@ -1,80 +1,80 @@"));
    view->verticalScrollBar()->setValue(0);
    QVERIFY(!stub->isVisible());
    // With this preference the stub shows even though a one-line diff cannot be clipped. "+only"
    // has no hunk header to quote, so the fixed words are used instead.
    m_settings->setPreference(QStringLiteral("force_view_zones"), true);
    doc.unified = QStringLiteral("+only\n");
    page.setDocument(doc);
    QVERIFY(stub->isVisible());
    QCOMPARE(stub->text(), QStringLiteral("Agent diff overlay"));
}

void TestDiffEditor::diffFontFixedPitchNoWrap_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
}

// The added line holds 400 characters in a page 420 pixels wide, so any wrapping would give its
// block a second layout line. `unified` is left empty, which makes the page compute the diff from
// both sides.
void TestDiffEditor::diffFontFixedPitchNoWrap()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    m_theme->applyResolvedTheme(theme);
    DiffEditorWidget page;
    page.resize(420, 240);
    DiffDocument doc;
    doc.kind = DiffDocument::Kind::Working;
    doc.path = QStringLiteral("src/a.txt");
    doc.absolutePath = QStringLiteral("/w/src/a.txt");
    doc.before = QStringLiteral("short\n");
    doc.after = QStringLiteral("short\n") + QStringLiteral("word ").repeated(80) + QLatin1Char('\n');
    page.setDocument(doc);
    page.show();
    auto *view = page.findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"));
    QVERIFY(view);
    // A font set by a style sheet reaches the widget when it is polished; read earlier, font()
    // could still be the default one.
    view->ensurePolished();
    const QFontInfo info(view->font());
    QVERIFY2(info.fixedPitch(), qPrintable(info.family()));
    QCOMPARE(view->lineWrapMode(), QPlainTextEdit::NoWrap);
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        QVERIFY(!block.layout() || block.layout()->lineCount() <= 1);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
}

// `english` and `persian` are the whole text of the view. `note` travels as an int and is cast
// back in the test, and `clean` decides between two wordings of the kind label.
void TestDiffEditor::followsALanguageSwitch_data()
{
    using N = DiffDocument::Note;
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("unified");
    QTest::addColumn<int>("note");
    QTest::addColumn<bool>("clean");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("persian");
    // Made here from both sides.
    QTest::newRow("same content, made from both sides")
        << "a\n" << "a\n" << "" << int(N::None) << false << "No textual differences." << "تفاوت متنی وجود ندارد.";
    QTest::newRow("binary, made from both sides")
        << "<binary>" << "x\n" << "" << int(N::None) << false << "Binary files differ." << "فایل‌های دودویی متفاوت‌اند.";
    // Given as a note, its words made once in the language of the time.
    QTest::newRow("git's empty diff, a note")
        << "" << "" << "No textual differences." << int(N::Same) << false << "No textual differences."
        << "تفاوت متنی وجود ندارد.";
    QTest::newRow("a diff git could not load, a note")
        << "" << "" << "Unable to load diff." << int(N::Unloadable) << false << "Unable to load diff."
        << "بارگذاری تفاوت‌ها ممکن نشد.";
    QTest::newRow("a change now gone, a note")
        << "" << "" << "No changes left in this file." << int(N::Gone) << true << "No changes left in this file."
        << "در این پرونده تغییری باقی نمانده است.";
    // git's own text is shown as it came.
    QTest::newRow("git's diff, kept as given")
        << "" << "" << "@@ -1 +1 @@\n-a\n+b\n" << int(N::None) << false << "@@ -1 +1 @@\n-a\n+b\n"
        << "@@ -1 +1 @@\n-a\n+b\n";
}

// An open page words all it shows in the language in use: made in Persian,
// it reads English after a switch and Persian again after the next.
void TestDiffEditor::followsALanguageSwitch()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, unified);
    QFETCH(int, note);
    QFETCH(bool, clean);
    QFETCH(QString, english);
    QFETCH(QString, persian);
    // Forces the stub on, so that its words can be checked in rows that have no hunk header.
    m_settings->setPreference(QStringLiteral("force_view_zones"), true);
    LocaleManager locale(m_settings);
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    // Runs on every way out, including a failed check that returns early; the other tests compare
    // English words and would fail in Persian.
    const auto restore = qScopeGuard([&] { m_settings->setLanguage(QStringLiteral("en")); });
    DiffEditorWidget page;
    page.resize(560, 220);
    page.show();
    DiffDocument doc;
    doc.kind = DiffDocument::Kind::Working;
    doc.path = QStringLiteral("src/a.txt");
    doc.absolutePath = QStringLiteral("/w/src/a.txt");
    doc.before = before;
    doc.after = after;
    doc.unified = unified;
    doc.note = DiffDocument::Note(note);
    doc.clean = clean;
    page.setDocument(doc);
    auto *view = page.findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"));
    auto *pill = page.findChild<QLabel *>(QStringLiteral("diffKindPill"));
    auto *stub = page.findChild<QLabel *>(QStringLiteral("diffClipStub"));
    // Several buttons share this object name, so the stage button is picked by its place, the
    // second in child order. Adding or moving such a button means changing this index.
    auto *stage = page.findChildren<QPushButton *>(QStringLiteral("ghostButton")).at(1);
    const bool hunk = unified.startsWith(QLatin1String("@@"));
    // A failed QCOMPARE in here returns from the lambda and not from the test, which is why the
    // callers ask currentTestFailed() before going on. The view and the stored document are
    // compared with the same text, since a page that reworded just one of them would be out of
    // step with itself.
    const auto check = [&](const QString &text, const char *pillText, const char *stageText, const char *stubText) {
        QCOMPARE(view->toPlainText(), text);
        QCOMPARE(page.document().unified, text);
        QCOMPARE(pill->text(), QString::fromUtf8(pillText));
        QCOMPARE(stage->text(), QString::fromUtf8(stageText));
        QCOMPARE(stub->text(), hunk ? QStringLiteral("@@ -1 +1 @@") : QString::fromUtf8(stubText));
    };
    const char *pillFa = clean ? "بدون تغییر" : "درخت کاری";
    const char *pillEn = clean ? "No changes" : "Working";
    check(persian, pillFa, "استیج", "لایهٔ تفاوت‌های عامل");
    if (QTest::currentTestFailed())
        return;
    // Makes a file name of the row's name: "git's empty diff, a note" becomes
    // "gits-empty-diff-a-note".
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))
                            .remove(QLatin1Char('\''))
                            .remove(QLatin1Char(','));
    QVERIFY(TestShots::save(&page, kShots, QStringLiteral("diff-switch-%1-fa").arg(tag)));
    m_settings->setLanguage(QStringLiteral("en"));
    // The settings change alone is not relied on here: the test calls retranslateUi itself, then
    // expects the view, the document and the labels in the new language.
    page.retranslateUi();
    check(english, pillEn, "Stage", "Agent diff overlay");
    if (QTest::currentTestFailed())
        return;
    QVERIFY(TestShots::save(&page, kShots, QStringLiteral("diff-switch-%1-en").arg(tag)));
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    page.retranslateUi();
    check(persian, pillFa, "استیج", "لایهٔ تفاوت‌های عامل");
}

// The order of `names` follows the kind numbers 0 to 4 of buttonsByKind_data, as `k` is used both
// for the cast and for the picture's name. A page is made anew for each picture, after the theme
// has been applied.
void TestDiffEditor::shots()
{
    const char *names[] = {"agent", "review", "working", "staged", "untracked"};
    for (const auto theme : {ThemeManager::ResolvedTheme::Light, ThemeManager::ResolvedTheme::Dark}) {
        m_theme->applyResolvedTheme(theme);
        const QString suffix = theme == ThemeManager::ResolvedTheme::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        for (int k = 0; k < 5; ++k) {
            DiffEditorWidget page;
            page.resize(640, 360);
            DiffDocument doc;
            doc.kind = DiffDocument::Kind(k);
            doc.path = QStringLiteral("src/a.txt");
            doc.absolutePath = QStringLiteral("/w/src/a.txt");
            doc.unified = kTwoFiles;
            page.setDocument(doc);
            QVERIFY(TestShots::save(&page, kShots, QStringLiteral("diff-%1%2").arg(QLatin1String(names[k]), suffix)));
        }
    }
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    DiffEditorWidget page;
    page.setLayoutDirection(Qt::RightToLeft);
    page.resize(640, 300);
    DiffDocument doc;
    doc.kind = DiffDocument::Kind::Agent;
    // This page is laid out right to left and has no unified text, so the picture shows a diff
    // computed from Persian lines and an emoji.
    doc.path = QString::fromUtf8("سند/یادداشت.md");
    doc.before = QString::fromUtf8("سلام\nدنیا\n");
    doc.after = QString::fromUtf8("سلام\nدنیای تازه 😀\n");
    page.setDocument(doc);
    QVERIFY(TestShots::save(&page, kShots, QStringLiteral("diff-persian-rtl")));
}

// The class with Q_OBJECT is declared in this .cpp, so the moc file has to be included here, after
// the class, for its slots to be known to the test runner.
VORLEX_TEST_GUI_MAIN(TestDiffEditor)
#include "tst_diffeditor.moc"

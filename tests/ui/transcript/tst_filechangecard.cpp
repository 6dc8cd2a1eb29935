/*
 * Checks the card that shows one changed file in the transcript: its title, buttons, line counts,
 * diff body, expand animation and click signals. A test typically builds a card from a path, a
 * diff and a kind, then reaches its inner widgets through part() by object name, so those names
 * tie the tests to the card. The data slots feed rows to the slot they are named after. One
 * settings object and one theme manager are made before the first test and shared, so a changed
 * preference reaches cards built later.
 */
#include "core/git/textdiff.h"
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chatfilechangecard.h"
#include "ui/transcript/chatslimdiffview.h"

#include <QApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

namespace {

// A file name as the rows show it, set apart for the bidirectional algorithm.
QString iso(const QString &name)
{
    // U+2068 opens a first-strong isolate and U+2069 closes it. Each title part gets its own pair,
    // so a right-to-left name cannot reorder the dots and words beside it.
    return QChar(0x2068) + name + QChar(0x2069);
}


// The two spaces on each side belong to the expected title, which is compared character by
// character.
const QString kDot = QStringLiteral("  \u00b7  ");

// Builds a diff in which no line survives: each old line is removed and each new one added.
// diffOf(20) therefore has 40 changed lines, far more than a collapsed card shows, while diffOf(2)
// has only 4.
QString diffOf(int lines)
{
    QStringList before;
    QStringList after;
    for (int i = 0; i < lines; ++i) {
        before << QStringLiteral("old %1").arg(i);
        after << QStringLiteral("new %1").arg(i);
    }
    // join() puts newlines only between lines, so one more is added to end the last line of both
    // texts.
    return TextDiff::unified(QStringLiteral("f.txt"), before.join(QLatin1Char('\n')) + QLatin1Char('\n'),
                             after.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

template <typename T>
T *part(QWidget *card, const char *name)
{
    // The search goes through all descendants and gives null when type and name do not both match.
    // Callers use the result unchecked, so a child renamed in the card must be renamed here too.
    return card->findChild<T *>(QLatin1String(name));
}

} // namespace

class TestFileChangeCard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void titles_data();
    void titles();
    void moreButton_data();
    void moreButton();
    void counts();
    void motion_data();
    void motion();
    void clicks();
    void forcedViewZones();
    void shots_data();
    void shots();

private:
    // Both objects are children of the test object and live until it goes. Tests change the
    // settings in place, so what one leaves behind is what the next one starts with.
    AppSettings *m_settings = nullptr;
    ThemeManager *m_theme = nullptr;
};

void TestFileChangeCard::initTestCase()
{
    // The settings come first because the theme manager is built on them.
    m_settings = new AppSettings(this);
    m_theme = new ThemeManager(m_settings, this);
}

void TestFileChangeCard::titles_data()
{
    // The kind travels as the number of a ChatFileChangeCard::Kind and is cast back in titles().
    // The settled column is the title expected once the change no longer waits for an answer.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("settled");
    QTest::addColumn<bool>("buttons");

    // Only the review part goes when the change settles; the "new" part stays.
    QTest::newRow("new staged file") << 1 << true << "src/a.cpp" << iso("a.cpp") + kDot + iso("new") + kDot + iso("review")
                                     << iso("a.cpp") + kDot + iso("new") << true;
    QTest::newRow("changed staged file") << 0 << true << "/w/b.h" << iso("b.h") + kDot + iso("review") << iso("b.h") << true;
    QTest::newRow("changed file on disk") << 0 << false << "b.h" << iso("b.h") << iso("b.h") << false;
    // Pending is true here, yet neither the review part nor the buttons appear, so the title is
    // the same before and after settling.
    QTest::newRow("deleted file never reviews") << 2 << true << "c.txt" << iso("c.txt") + kDot + iso("deleted")
                                                << iso("c.txt") + kDot + iso("deleted") << false;
    // Without a name the title is the plain word "file", with no isolates around it.
    QTest::newRow("empty path") << 0 << false << "" << "file" << "file" << false;
    // The U+200E mark stands outside the isolates and gives the line a strong left-to-right
    // character, which the isolated name cannot do for the text around it.
    QTest::newRow("Persian name") << 1 << false << QString::fromUtf8("docs/\u06cc\u0627\u062f.md")
                                  << QChar(0x200E) + iso(QString::fromUtf8("\u06cc\u0627\u062f.md")) + kDot + iso("new")
                                  << QChar(0x200E) + iso(QString::fromUtf8("\u06cc\u0627\u062f.md")) + kDot + iso("new")
                                  << false;
}

void TestFileChangeCard::titles()
{
    QFETCH(int, kind);
    QFETCH(bool, pending);
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(QString, settled);
    QFETCH(bool, buttons);
    ChatFileChangeCard card(path, diffOf(2), ChatFileChangeCard::Kind(kind), nullptr, pending);
    // isVisible() is false for every child of a window that is not shown, so the visibility checks
    // below need this.
    card.show();
    QCOMPARE(part<QLabel>(&card, "chatFileName")->text(), title);
    QCOMPARE(part<QLabel>(&card, "chatFileName")->toolTip(), path);
    QCOMPARE(part<QPushButton>(&card, "chatFileAccept")->isVisible(), buttons);
    QCOMPARE(part<QPushButton>(&card, "chatFileReject")->isVisible(), buttons);
    QVERIFY(!part<QPushButton>(&card, "chatFileOpen")->isVisible());
    // A deleted file hides the diff view even though a diff was passed in.
    QCOMPARE(part<ChatSlimDiffView>(&card, "chatSlimDiff")->isVisible(), kind != 2);
    // Settling must rewrite the title and hide the buttons on the live card, without building a
    // new one.
    card.setPendingApply(false);
    QCOMPARE(part<QLabel>(&card, "chatFileName")->text(), settled);
    QVERIFY(!part<QPushButton>(&card, "chatFileAccept")->isVisible());
}

void TestFileChangeCard::moreButton_data()
{
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QString>("collapsed");
    QTest::addColumn<bool>("bodyShown");

    // The hunk header counts as a line: 1 + 7 removed lines make 8, which still fit without a
    // button. The next row has 1 + 8 = 9 and gets one, labelled with the full count.
    QTest::newRow("eight lines, no button") << "@@ -1,7 +1,0 @@\n-1\n-2\n-3\n-4\n-5\n-6\n-7\n" << QString() << true;
    QTest::newRow("nine lines") << "@@ -1,8 +1,0 @@\n-1\n-2\n-3\n-4\n-5\n-6\n-7\n-8\n" << "Show more \u00b7 9 lines"
                                << true;
    // Four header lines stand before the hunk. Counting them would give 12 and a button; without
    // them 8 remain.
    QTest::newRow("file headers are not counted")
        << "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1,7 +1,0 @@\n-1\n-2\n-3\n-4\n-5\n-6\n-7\n" << QString()
        << true;
    // Inside the hunk "--- x" is the removed line "-- x", not a file header, so the count is 1 + 7
    // + 1 = 9. Matching on the prefix alone would lose it.
    QTest::newRow("a removed SQL comment is counted")
        << "--- a/q.sql\n+++ b/q.sql\n@@ -1,8 +1,0 @@\n-1\n-2\n-3\n-4\n-5\n-6\n-7\n--- x\n" << "Show more \u00b7 9 lines"
        << true;
    // The same trap on the added side: "+++i;" is the added line "++i;", which brings the count to
    // 9.
    QTest::newRow("an added increment is counted")
        << "@@ -0,0 +1,8 @@\n+1\n+2\n+3\n+4\n+5\n+6\n+7\n+++i;\n" << "Show more \u00b7 9 lines" << true;
    QTest::newRow("only blank lines hide the body") << "\n\n  \n" << QString() << false;
}

void TestFileChangeCard::moreButton()
{
    QFETCH(QString, preview);
    QFETCH(QString, collapsed);
    QFETCH(bool, bodyShown);
    ChatFileChangeCard card(QStringLiteral("q.sql"), preview, ChatFileChangeCard::Changed);
    card.setMotionEnabled(false);
    card.show();
    auto *more = part<QPushButton>(&card, "chatDiffMore");
    // An empty collapsed text in the row means that no button is expected.
    QCOMPARE(more->isVisible(), !collapsed.isEmpty());
    if (!collapsed.isEmpty())
        QCOMPARE(more->text(), collapsed);
    QCOMPARE(part<QWidget>(&card, "chatFileBody")->isVisible(), bodyShown);
    if (collapsed.isEmpty())
        return;
    QTest::mouseClick(more, Qt::LeftButton);
    QVERIFY(card.isExpanded());
    QCOMPARE(more->text(), QStringLiteral("Show less"));
}

void TestFileChangeCard::counts()
{
    // The last line is the removed text "-- c", so three lines are removed and none added. The
    // label with a zero count is hidden, and the other uses the minus sign U+2212 rather than a
    // hyphen.
    ChatFileChangeCard card(QStringLiteral("a.c"), QStringLiteral("@@ -1,3 +1,0 @@\n-a\n-b\n--- c\n"),
                            ChatFileChangeCard::Changed);
    card.show();
    QVERIFY(!part<QLabel>(&card, "chatFileStatsAdd")->isVisible());
    QCOMPARE(part<QLabel>(&card, "chatFileStatsDel")->text(), QStringLiteral("\u22123"));
    // One call replaces path, diff and kind on the same card. The labels must swap: "+x" and
    // "+++y" give +2, and the removed count of the first diff must not linger.
    card.updatePreview(QStringLiteral("b.c"), QStringLiteral("@@ -0,0 +1,2 @@\n+x\n+++y\n"), ChatFileChangeCard::Created);
    QCOMPARE(part<QLabel>(&card, "chatFileStatsAdd")->text(), QStringLiteral("+2"));
    QVERIFY(part<QLabel>(&card, "chatFileStatsAdd")->isVisible());
    QVERIFY(!part<QLabel>(&card, "chatFileStatsDel")->isVisible());
    QCOMPARE(part<QLabel>(&card, "chatFileName")->text(), iso("b.c") + kDot + iso("new"));
}

void TestFileChangeCard::motion_data()
{
    QTest::addColumn<bool>("motion");
    QTest::newRow("motion off") << false;
    QTest::newRow("motion on") << true;
}

void TestFileChangeCard::motion()
{
    QFETCH(bool, motion);
    ChatFileChangeCard card(QStringLiteral("m.txt"), diffOf(20), ChatFileChangeCard::Changed);
    card.setMotionEnabled(motion);
    card.resize(400, 400);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    auto *body = part<QWidget>(&card, "chatFileBody");
    auto *diff = part<ChatSlimDiffView>(&card, "chatSlimDiff");
    // Nine lines in the view mark the collapsed state; the same number must be back at the end.
    QCOMPARE(diff->lines().size(), 9);
    // The second argument asks for an animation, but with motion switched off the card must change
    // at once and create none.
    card.setExpanded(true, true);
    auto *anim = body->findChild<QPropertyAnimation *>(QStringLiteral("chatFileExpandAnim"));
    QCOMPARE(anim != nullptr, motion);
    if (anim) {
        QCOMPARE(anim->duration(), 150);
        QCOMPARE(anim->easingCurve().type(), QEasingCurve::OutCubic);
        // The animation is expected to disappear when it finishes, so it is searched for again and
        // the old pointer is not touched after this wait.
        QTRY_VERIFY_WITH_TIMEOUT(!body->findChild<QPropertyAnimation *>(QStringLiteral("chatFileExpandAnim")), 10000);
    }
    // 16777215 is Qt's default maximum for a widget, meaning no limit. A cap left over from the
    // animation would clip the open body.
    QCOMPARE(body->maximumHeight(), 16777215);
    QVERIFY(diff->lines().size() > 9);
    card.setExpanded(false, true);
    anim = body->findChild<QPropertyAnimation *>(QStringLiteral("chatFileExpandAnim"));
    QCOMPARE(anim != nullptr, motion);
    if (anim) {
        QCOMPARE(anim->duration(), 130);
        QCOMPARE(anim->easingCurve().type(), QEasingCurve::InCubic);
        // The whole diff stays while the body shrinks.
        QVERIFY(diff->lines().size() > 9);
        QTRY_VERIFY_WITH_TIMEOUT(!body->findChild<QPropertyAnimation *>(QStringLiteral("chatFileExpandAnim")), 10000);
    }
    // The lines are cut back only after the shrinking ends, or at once without motion. The body
    // itself stays visible, since collapsed means shortened and not closed.
    QCOMPARE(diff->lines().size(), 9);
    QVERIFY(body->isVisible());
    QVERIFY(!card.isExpanded());
}

void TestFileChangeCard::clicks()
{
    // Pending is true so that the accept and reject buttons are there to click.
    ChatFileChangeCard card(QStringLiteral("src/k.cpp"), diffOf(3), ChatFileChangeCard::Changed, nullptr, true);
    card.setMotionEnabled(false);
    card.resize(500, 300);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QSignalSpy open(&card, &ChatFileChangeCard::openRequested);
    QSignalSpy accept(&card, &ChatFileChangeCard::acceptRequested);
    QSignalSpy reject(&card, &ChatFileChangeCard::rejectRequested);
    // A click on the name asks to open the file, with the full path and not just the shown name,
    // and must not toggle the card as well.
    QTest::mouseClick(part<QLabel>(&card, "chatFileName"), Qt::LeftButton);
    QCOMPARE(open.count(), 1);
    QCOMPARE(open.first().first().toString(), QStringLiteral("src/k.cpp"));
    QVERIFY(!card.isExpanded());
    auto *header = part<QWidget>(&card, "chatFileHeader");
    // The point lies 40 px right of the header's middle, where a click toggles the card. The
    // chevron then toggles it back.
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() / 2 + 40, 16));
    QVERIFY(card.isExpanded());
    QTest::mouseClick(part<QToolButton>(&card, "chatFileChevron"), Qt::LeftButton);
    QVERIFY(!card.isExpanded());
    QTest::mouseClick(part<QPushButton>(&card, "chatFileAccept"), Qt::LeftButton);
    // Reject is clicked after accept on the same card and must still send its signal, so accepting
    // alone does not disable the buttons.
    QTest::mouseClick(part<QPushButton>(&card, "chatFileReject"), Qt::LeftButton);
    QCOMPARE(accept.count(), 1);
    QCOMPARE(reject.count(), 1);
    QCOMPARE(reject.first().first().toString(), QStringLiteral("src/k.cpp"));
}

void TestFileChangeCard::forcedViewZones()
{
    // The preference counts when a card is built, so it is set before each constructor. The forced
    // card starts expanded with no animation, and setting it back keeps later cards collapsed.
    m_settings->setPreference(QStringLiteral("force_view_zones"), true);
    ChatFileChangeCard open(QStringLiteral("a"), diffOf(20), ChatFileChangeCard::Changed);
    QVERIFY(open.isExpanded());
    QVERIFY(!open.findChild<QPropertyAnimation *>());
    m_settings->setPreference(QStringLiteral("force_view_zones"), false);
    ChatFileChangeCard closed(QStringLiteral("a"), diffOf(20), ChatFileChangeCard::Changed);
    QVERIFY(!closed.isExpanded());
}

void TestFileChangeCard::shots_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("light") << AppSettings::ThemeMode::Light << false;
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark << false;
    QTest::newRow("persian-light") << AppSettings::ThemeMode::Light << true;
    QTest::newRow("persian-dark") << AppSettings::ThemeMode::Dark << true;
}

void TestFileChangeCard::shots()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(bool, rightToLeft);
    m_settings->setThemeMode(mode);
    QApplication::setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // The direction belongs to the whole application. The guard restores it even when a failed
    // check returns early, so later rows and tests are not mirrored.
    auto leftToRight = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
    QWidget column;
    auto *layout = new QVBoxLayout(&column);
    auto *staged = new ChatFileChangeCard(QStringLiteral("src/main.cpp"), diffOf(12), ChatFileChangeCard::Changed,
                                          &column, true);
    auto *persian = new ChatFileChangeCard(QString::fromUtf8("docs/\u06cc\u0627\u062f\u062f\u0627\u0634\u062a.md"),
                                           TextDiff::unified(QStringLiteral("n"), QString(), QStringLiteral("a\nb\n")),
                                           ChatFileChangeCard::Created, &column);
    auto *gone = new ChatFileChangeCard(QStringLiteral("old.txt"), QString(), ChatFileChangeCard::Deleted, &column);
    for (ChatFileChangeCard *card : {staged, persian, gone}) {
        card->setMotionEnabled(false);
        layout->addWidget(card);
    }
    // Expanding without animation puts the card in its final state before the picture is taken.
    persian->setExpanded(true, false);
    column.resize(520, 520);
    column.show();
    QVERIFY(QTest::qWaitForWindowExposed(&column));
    // The row's tag goes into the picture name, as in cards-persian-dark, so the four rows do not
    // overwrite each other.
    QVERIFY(TestShots::save(&column, QStringLiteral("tool-rows"),
                            QStringLiteral("cards-%1").arg(QString::fromUtf8(QTest::currentDataTag()))));
}

VORLEX_TEST_GUI_MAIN(TestFileChangeCard)
#include "tst_filechangecard.moc"

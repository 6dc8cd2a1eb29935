/*
 * Stages agent writes for an open page and checks how the page shows them and what accepting or
 * rejecting does to the disk, the pending store and the page's text. init() binds
 * AgentChangeReview to the rig's workspace, store and bus; stage() then puts a PendingWrite in
 * that store, and the page reacts to it with its view zone and line tint. Decisions reach the
 * review through the zone's buttons, the page's methods or AgentChangeReview itself. The binding
 * is shared by the whole process, so cleanup() clears it before the rig is destroyed.
 */
#include "core/prefs/prefruntime.h"
#include "core/workspace/agentchangereview.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/editor/editorrig.h"
#include "ui/theme/brandpalette.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>

// The review of an agent write staged for the page's file, through the real
// pending-writes store and AgentChangeReview.

namespace {

const QString kShots = QStringLiteral("editor");

QByteArray numbered(int count, int changedAt = -1, const char *changed = "changed")
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += (i == changedAt ? QByteArray(changed) : "line " + QByteArray::number(i + 1)) + '\n';
    return out;
}

} // namespace

class TestEditorReview : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void label_data();
    void label();
    void zoneFollowsScroll();
    void jump_data();
    void jump();
    void accept();
    void acceptOnDirtyPageAsks_data();
    void acceptOnDirtyPageAsks();
    void acceptFailureKeepsZone();
    void reject();
    void decidedElsewhere();
    void tintFollowsPreference();
    void shots();

private:
    void stage(const QString &path, const QByteArray &before, const QByteArray &after, bool created = false);
    [[nodiscard]] QPushButton *button(const char *name) const
    {
        return m_page->findChild<QPushButton *>(QString::fromLatin1(name));
    }
    [[nodiscard]] bool tinted() const;

    std::unique_ptr<EditorRig> m_rig;
    std::unique_ptr<FileEditorWidget> m_page;
};

void TestEditorReview::init()
{
    m_rig = std::make_unique<EditorRig>();
    // These are raw pointers to objects the rig owns, so the binding must not outlive the rig.
    AgentChangeReview::bind({m_rig->workspace.get(), m_rig->pendingWrites.get(), m_rig->bus.get(), {}});
}

void TestEditorReview::cleanup()
{
    // The page was opened through the rig, so it goes first, while the rig's services still exist.
    m_page.reset();
    AgentChangeReview::bind({});
    m_rig.reset();
}

// Puts a whole-file replacement in the store: both texts are complete file contents, not hunks.
// The file itself is not touched here, so each test first writes `before` with put() when it needs
// the disk to match.
void TestEditorReview::stage(const QString &path, const QByteArray &before, const QByteArray &after, bool created)
{
    PendingWrite w;
    w.absolutePath = path;
    w.relativePath = QDir(m_rig->root).relativeFilePath(path);
    w.before = QString::fromUtf8(before);
    w.content = QString::fromUtf8(after);
    w.isNewFile = created;
    m_rig->pendingWrites->stage(w);
}

// Recognises the tint by its exact colour, the palette's success colour at alpha 28, so extra
// selections of another colour do not count. A change to that alpha in the page has to be repeated
// here.
bool TestEditorReview::tinted() const
{
    for (const QTextEdit::ExtraSelection &s : m_page->view()->extraSelections()) {
        if (s.format.background().color() == BrandPalette::current().withAlpha(BrandPalette::current().success, 28))
            return true;
    }
    return false;
}

void TestEditorReview::label_data()
{
    QTest::addColumn<bool>("created");
    QTest::addColumn<QString>("expected");
    QTest::newRow("write that creates the file") << true << QString::fromUtf8("Pending agent create · main.cpp");
    QTest::newRow("write that changes the file") << false << QString::fromUtf8("Pending agent edit · main.cpp");
}

void TestEditorReview::label()
{
    QFETCH(bool, created);
    QFETCH(QString, expected);
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    const QString path = m_rig->put(QStringLiteral("src/main.cpp"), "int main() {}\n");
    m_page = m_rig->open(path);
    // The page is never shown in this test, so isVisible() would be false for the zone in any
    // case; isVisibleTo() asks whether it would appear along with the page.
    QVERIFY(!m_page->viewZone()->isVisibleTo(m_page.get()));
    // The create row stages an empty `before` and the flag, although the file is already on disk
    // for the page to open.
    stage(path, created ? "" : "int main() {}\n", "int main() { return 1; }\n", created);
    QVERIFY(m_page->viewZone()->isVisibleTo(m_page.get()));
    QCOMPARE(m_page->viewZone()->findChild<QLabel *>(QStringLiteral("mutedLabel"))->text(), expected);
}

void TestEditorReview::zoneFollowsScroll()
{
    const QString path = m_rig->put(QStringLiteral("long.txt"), numbered(300));
    m_page = m_rig->open(path);
    m_page->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    stage(path, numbered(300), numbered(300, 2));
    // The changed line is on screen: no zone with the default preferences.
    QVERIFY(m_page->pendingHunkVisible());
    QVERIFY(!m_page->viewZone()->isVisible());
    m_page->view()->verticalScrollBar()->setValue(m_page->view()->verticalScrollBar()->maximum());
    QVERIFY(!m_page->pendingHunkVisible());
    QVERIFY(m_page->viewZone()->isVisible());
    m_page->view()->verticalScrollBar()->setValue(0);
    QVERIFY(!m_page->viewZone()->isVisible());

    // The change is on screen again here, so only the forced preference can show the zone, and it
    // must do so without a scroll or a new write.
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    QVERIFY(m_page->viewZone()->isVisible());
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), false);
    // With both preferences off, even a change scrolled out of view brings up no zone.
    m_rig->settings->setPreference(QStringLiteral("show_view_zone_when_clipped"), false);
    m_page->view()->verticalScrollBar()->setValue(m_page->view()->verticalScrollBar()->maximum());
    QVERIFY(!m_page->viewZone()->isVisible());
}

void TestEditorReview::jump_data()
{
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("line");
    QTest::newRow("change at line 250") << numbered(300, 249) << 250;
    QTest::newRow("write that only appends goes to line 1") << (numbered(300).chopped(1) + "\nmore") << 1;
}

void TestEditorReview::jump()
{
    QFETCH(QByteArray, after);
    QFETCH(int, line);
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    const QByteArray before = numbered(300).chopped(1);
    const QString path = m_rig->put(QStringLiteral("long.txt"), before);
    m_page = m_rig->open(path);
    m_page->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    // Starts away from both expected targets and from column 0, so a button that does nothing
    // fails either row.
    m_page->gotoLine(100, 3);
    stage(path, before, after);
    QTest::mouseClick(button("viewZoneJump"), Qt::LeftButton);
    QCOMPARE(m_page->view()->textCursor().blockNumber() + 1, line);
    QCOMPARE(m_page->view()->textCursor().positionInBlock(), 0);
}

void TestEditorReview::accept()
{
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    const QString path = m_rig->put(QStringLiteral("a.txt"), "old\n");
    m_page = m_rig->open(path);
    stage(path, "old\n", "new text\n");
    // Both spies are made after stage(), so they hold nothing that the staging itself caused.
    QSignalSpy published(m_rig->bus.get(), &EventBus::eventPublished);
    QSignalSpy ready(m_page.get(), &FileEditorWidget::contentReady);
    QTest::mouseClick(button("viewZoneAccept"), Qt::LeftButton);
    // The disk, the store and the zone are checked without waiting: all three must be settled when
    // the click returns. The page's reload may come later, so contentReady is waited for.
    QCOMPARE(readAll(path), QByteArray("new text\n"));
    QVERIFY(!m_rig->pendingWrites->has(path));
    QVERIFY(!m_page->viewZone()->isVisibleTo(m_page.get()));
    QTRY_COMPARE(ready.size(), 1);
    QCOMPARE(m_page->documentText(), QStringLiteral("new text\n"));
    QVERIFY(!m_page->isDirty());
    bool fromAccept = false;
    // Each later workspace.file_written event overwrites the flag, so the last one decides; with
    // no such event it stays false and the test fails.
    for (const QList<QVariant> &args : published) {
        const BusEvent e = args.at(0).value<BusEvent>();
        if (e.type == QLatin1String("workspace.file_written"))
            fromAccept = e.payload.value(QStringLiteral("from_accept")).toBool();
    }
    QVERIFY(fromAccept);
    QVERIFY(m_rig->warnings.isEmpty());
}

void TestEditorReview::acceptOnDirtyPageAsks_data()
{
    QTest::addColumn<bool>("discard");
    QTest::newRow("cancel keeps the edits and the staged write") << false;
    QTest::newRow("accept and discard my edits") << true;
}

void TestEditorReview::acceptOnDirtyPageAsks()
{
    QFETCH(bool, discard);
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    const QString path = m_rig->put(QStringLiteral("a.txt"), "old\n");
    m_page = m_rig->open(path);
    QTest::keyClicks(m_page->view(), QStringLiteral("mine "));
    QVERIFY(m_page->isDirty());
    QStringList asked;
    // Answers the question in place of the user and records it. The lambda refers to locals of
    // this function while the page lives until cleanup(), so nothing may prompt after the function
    // returns.
    m_page->setDiscardPrompt([&](const QString &question) {
        asked << question;
        return discard;
    });
    stage(path, "old\n", "agent\n");
    m_page->acceptPendingWrite();
    QCOMPARE(asked.size(), 1);
    QVERIFY(asked.first().contains(QStringLiteral("a.txt")));
    // Cancelling must leave everything as it was: the typed text, the dirty state, the staged
    // write and the file on disk.
    if (!discard) {
        QCOMPARE(m_page->documentText(), QStringLiteral("mine old\n"));
        QVERIFY(m_page->isDirty());
        QVERIFY(m_rig->pendingWrites->has(path));
        QCOMPARE(readAll(path), QByteArray("old\n"));
        return;
    }
    QCOMPARE(readAll(path), QByteArray("agent\n"));
    // The file already holds the agent's text, but the page may take it up later, so this check
    // waits.
    QTRY_COMPARE(m_page->documentText(), QStringLiteral("agent\n"));
    QVERIFY(!m_page->isDirty());
}

void TestEditorReview::acceptFailureKeepsZone()
{
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    const QString path = m_rig->put(QStringLiteral("a.txt"), "old\n");
    m_page = m_rig->open(path);
    stage(path, "old\n", "new\n");
    // No workspace backend to write through.
    AgentChangeReview::bind({nullptr, m_rig->pendingWrites.get(), m_rig->bus.get(), {}});
    m_page->acceptPendingWrite();
    // Compares the whole list, so a second warning would fail as well.
    QCOMPARE(m_rig->warnings, QStringList{QStringLiteral("Accept: File backend missing")});
    // The write stays staged and the zone stays up, so the user can still decide on it after the
    // failure.
    QVERIFY(m_rig->pendingWrites->has(path));
    QVERIFY(m_page->viewZone()->isVisibleTo(m_page.get()));
    QCOMPARE(readAll(path), QByteArray("old\n"));
}

void TestEditorReview::reject()
{
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    m_rig->settings->setPreference(QStringLiteral("themed_diff_background"), true);
    const QString path = m_rig->put(QStringLiteral("a.txt"), "old\nkeep\n");
    m_page = m_rig->open(path);
    // Makes the page dirty, so the test can tell dropping the staged write from reloading the
    // file: a reload would lose the "x".
    QTest::keyClicks(m_page->view(), QStringLiteral("x"));
    stage(path, "old\nkeep\n", "new\nkeep\n");
    QVERIFY(tinted());
    QTest::mouseClick(button("viewZoneReject"), Qt::LeftButton);
    QVERIFY(!m_rig->pendingWrites->has(path));
    QCOMPARE(readAll(path), QByteArray("old\nkeep\n"));
    QCOMPARE(m_page->documentText(), QStringLiteral("xold\nkeep\n"));
    QVERIFY(m_page->isDirty());
    QVERIFY(!m_page->viewZone()->isVisibleTo(m_page.get()));
    QVERIFY(!tinted());
}

void TestEditorReview::decidedElsewhere()
{
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    const QString path = m_rig->put(QStringLiteral("a.txt"), "old\n");
    m_page = m_rig->open(path);
    stage(path, "old\n", "new\n");
    QVERIFY(m_page->viewZone()->isVisibleTo(m_page.get()));
    FileChangeRecord r;
    r.absolutePath = path;
    r.path = QStringLiteral("a.txt");
    r.after = QStringLiteral("new\n");
    r.staged = true;
    // Accepts from outside the page, so the zone must go away without any of the page's own
    // handlers being used.
    QVERIFY(AgentChangeReview::accept(r));
    QVERIFY(!m_page->viewZone()->isVisibleTo(m_page.get()));
    // The buttons then do nothing.
    m_page->rejectPendingWrite();
    m_page->acceptPendingWrite();
    // A decision on a write that is no longer staged must neither warn nor change the file.
    QVERIFY(m_rig->warnings.isEmpty());
    QCOMPARE(readAll(path), QByteArray("new\n"));
}

void TestEditorReview::tintFollowsPreference()
{
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    m_rig->settings->setPreference(QStringLiteral("themed_diff_background"), false);
    const QString path = m_rig->put(QStringLiteral("a.txt"), "a\nb\n");
    m_page = m_rig->open(path);
    stage(path, "a\nb\n", "a\nB\n");
    // The zone is forced on here, yet there is no tint: the zone alone is not enough.
    QVERIFY(!tinted());
    m_rig->settings->setPreference(QStringLiteral("themed_diff_background"), true);
    QVERIFY(tinted());
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), false);
    // The tint goes with the forced zone, though themed_diff_background is still on; it needs
    // both.
    QVERIFY(!tinted());
}

void TestEditorReview::shots()
{
    m_rig->settings->setPreference(QStringLiteral("force_view_zones"), true);
    m_rig->settings->setPreference(QStringLiteral("themed_diff_background"), true);
    const QByteArray before = "int main() {\n    int total = 0;\n    return total;\n}\n";
    const QString path = m_rig->put(QStringLiteral("main.cpp"), before);
    m_page = m_rig->open(path);
    // One line differs, 0 against 42, so the picture has both a zone and a tinted line.
    stage(path, before, "int main() {\n    int total = 42;\n    return total;\n}\n");
    QVERIFY(TestShots::save(m_page.get(), kShots, QStringLiteral("view-zone")));
}

VORLEX_TEST_GUI_MAIN(TestEditorReview)
#include "tst_editorreview.moc"

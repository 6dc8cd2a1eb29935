/*
 * Tests the Browser page and the Canvas page: first the widgets alone and the HTML extracted from
 * canvas source, then both against a real Chromium where one is installed. A canvas page reads its
 * file, shows a structured preview, and then tries a Live run that ends with one signal, true or
 * false. The tests wait on that signal or on visible text, since reading and browsing go on beside
 * the GUI thread. The browser automation and its list of refused downloads are shared by the whole
 * process, so tests shut the browser down or empty the list before they rely on them.
 */
#include "core/browser/browserdownloads.h"
#include "core/browser/browserengine.h"
#include "core/chat/agentmodestore.h"
#include "core/settings/appsettings.h"
#include "ui/browser/browserpanel.h"
#include "ui/browser/canvaspanel.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include "tests/browser/browseraccess.h"
#include "tests/browser/browsertestutil.h"
#include "tests/support/guiticker.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"

#include <QApplication>
#include <QDirIterator>
#include <QScopeGuard>
#include <QUuid>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTranslator>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <sys/stat.h>

#include <cstdio>

namespace {

// Finds a button by its role property, so the tests don't depend on translated captions. Null when
// the panel has no such button.
QPushButton *button(QWidget *panel, const QString &role)
{
    const auto buttons = panel->findChildren<QPushButton *>(QStringLiteral("ghostButton"));
    for (QPushButton *b : buttons)
        if (b->property("_vxRole").toString() == role)
            return b;
    return nullptr;
}

// Truncates an existing file and writes in place. The checks return from this helper alone, so a
// caller runs on after a failure.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Saves as an editor does that writes a new file and renames it over the old.
void saveByRename(const QString &path, const QByteArray &bytes)
{
    const QString temp = path + QStringLiteral(".tmp");
    writeFile(temp, bytes);
    // The plain rename() call replaces an existing target in one step; QFile::rename() would
    // refuse when the target exists. The temporary file sits beside the target, so both are on one
    // file system.
    QVERIFY(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) == 0);
}

QString hint(CanvasPanel *panel)
{
    return panel->findChild<QLabel *>(QStringLiteral("canvasHint"))->text();
}

// The text as a reader sees it, without tags. On a huge canvas this call is slow and blocks the
// GUI thread.
QString previewText(CanvasPanel *panel)
{
    return panel->findChild<QTextBrowser *>(QStringLiteral("canvasPreview"))->toPlainText();
}

// Runs an expression in the given view and unwraps two levels named "result": the protocol's reply
// and the object it describes. A missing level gives an undefined value, not an error, so callers
// see an empty string when the call failed.
QJsonValue evaluate(const QString &expression, const QString &viewId)
{
    const QJsonObject args{{"method", "Runtime.evaluate"},
                           {"viewId", viewId},
                           {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
    return BrowserAutomation::instance()
        ->invoke(QStringLiteral("browser_cdp"), args)
        .data.value("result")
        .toObject()
        .value("result")
        .toObject()
        .value("value");
}

// Rendered, its text runs together as "Quarterly reportNumbers as of today42Open", which the Live
// tests compare letter by letter.
const QByteArray kCanvas = "import { H1, Text, Stat } from 'ruvedo/vorori';\n"
                           "export default function Report() {\n"
                           "  return <div><H1>Quarterly report</H1><Text>Numbers as of today</Text>"
                           "<Stat value=\"42\" label=\"Open\" /></div>;\n"
                           "}\n";

// PATH without any browser for the life of the object.
class NoBrowserOnPath final {
public:
    // Points PATH at an empty folder. This stops a browser from being found, not one that already
    // runs, so the tests call shutdown() right after making this object.
    NoBrowserOnPath()
        : m_old(qgetenv("PATH"))
    {
        qputenv("PATH", m_empty.path().toLocal8Bit());
    }
    // PATH is back before the empty folder is removed, as members are destroyed after this body. A
    // panel declared later in the same test is gone by then as well.
    ~NoBrowserOnPath() { qputenv("PATH", m_old); }

private:
    QTemporaryDir m_empty;
    QByteArray m_old;
};

} // namespace

// QtTest runs the slots in the order of their declaration, and some depend on it: the first
// Chromium test makes the profile that the later ones reuse, and the light theme comes after the
// tests that expect dark colours.
class TestBrowserPanels : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void browserSetUrlKeepsCursor();
    void browserLockWithoutEcho();
    void browserGoAndReturn();
    void browserScreenshot();
    void browserDesignSetsFlags();
    void browserShots();

    void previewHtml_data();
    void previewHtml();
    void canvasReadError();
    void canvasEditSource();
    void canvasWatchSurvivesRenameEndsOnDelete();
    void canvasCannotWriteLive();
    void canvasLiveWithoutBrowser();
    void canvasLiveInChromium();
    void canvasShotsLight();
    void hugeCanvasKeepsTheWindowAnswering();
    void liveCanvasShowsInItsPage();
    void clicksOnTheLivePictureReachTheCanvas();
    void agentCannotTakeTheCanvasTab();
    void refusedDownloadWaitsForTheUser_data();
    void refusedDownloadWaitsForTheUser();
    void manyDownloadsKeepTheBarsFew();
    void downloadBarShots_data();
    void downloadBarShots();

private:
    // A browser profile of the test's own, made once for the tests that drive Chromium.
    void useOwnChrome()
    {
        // Returns early once a profile exists, so a browser already running on it goes on serving
        // the later tests.
        if (m_chrome)
            return;
        m_chrome = std::make_unique<FakeChromeDir>();
        // Any running browser still uses the former profile; it has to end before the new folder
        // is set, so that the next start takes it.
        BrowserAutomation::instance()->shutdown();
        BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
    }

    // Null until a Chromium test runs, which is how cleanupTestCase() knows whether there are
    // browser processes to wait for.
    std::unique_ptr<FakeChromeDir> m_chrome;
    // Shared by all tests, and nothing is removed between them, so each test uses file names of
    // its own. "gone.canvas.tsx" must never be created: two tests count on its absence.
    QTemporaryDir m_dir;
};

void TestBrowserPanels::initTestCase()
{
    // When a check in initTestCase() fails, QtTest skips the test functions, so none of them runs
    // without a folder to write to.
    QVERIFY(m_dir.isValid());
}

void TestBrowserPanels::cleanupTestCase()
{
    BrowserAutomation::instance()->shutdown();
    // shutdown() may return before the last browser process has ended. The profile folder goes
    // away with this object, so nothing should still be writing there.
    if (m_chrome)
        QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

void TestBrowserPanels::browserSetUrlKeepsCursor()
{
    BrowserPanel panel;
    auto *url = panel.findChild<QLineEdit *>(QStringLiteral("browserUrl"));
    QVERIFY(url);
    panel.setUrl(QStringLiteral("http://127.0.0.1:8080/a"));
    // Setting a line edit's text moves its cursor to the end, so a cursor still at 3 proves that
    // the same address was not written again while the user edits.
    url->setCursorPosition(3);
    panel.setUrl(QStringLiteral("http://127.0.0.1:8080/a"));
    QCOMPARE(url->cursorPosition(), 3);
    panel.setUrl(QStringLiteral("http://127.0.0.1:8080/b"));
    QCOMPARE(url->text(), QStringLiteral("http://127.0.0.1:8080/b"));
}

void TestBrowserPanels::browserLockWithoutEcho()
{
    BrowserPanel panel;
    // The signal is for the user's clicks. If setLocked() emitted it too, an owner that answers
    // the signal by setting the lock would hear its own echo.
    QSignalSpy lock(&panel, &BrowserPanel::lockToggled);
    auto *lockHint = panel.findChild<QLabel *>(QStringLiteral("browserLockHint"));
    // Empty until the lock is set for the first time; "Unlocked" appears after a change, not at
    // the start.
    QVERIFY(lockHint->text().isEmpty());
    panel.setLocked(true);
    QVERIFY(button(&panel, QStringLiteral("lock"))->isChecked());
    QCOMPARE(lockHint->text(), QStringLiteral("Locked for agent"));
    QCOMPARE(lock.count(), 0);
    panel.setLocked(false);
    QCOMPARE(lockHint->text(), QStringLiteral("Unlocked"));
    QCOMPARE(lock.count(), 0);

    // The panel was left unlocked above, so this click must lock it and report true once.
    QTest::mouseClick(button(&panel, QStringLiteral("lock")), Qt::LeftButton);
    QCOMPARE(lock.count(), 1);
    QCOMPARE(lock.at(0).at(0).toBool(), true);
    QCOMPARE(lockHint->text(), QStringLiteral("Locked for agent"));
}

void TestBrowserPanels::browserGoAndReturn()
{
    BrowserPanel panel;
    QSignalSpy navigate(&panel, &BrowserPanel::navigateRequested);
    auto *url = panel.findChild<QLineEdit *>(QStringLiteral("browserUrl"));
    url->setText(QStringLiteral("   "));
    // An address of blanks is still sent, trimmed to nothing, so whoever receives the signal has
    // to expect an empty string.
    QTest::mouseClick(button(&panel, QStringLiteral("go")), Qt::LeftButton);
    QCOMPARE(navigate.count(), 1);
    QCOMPARE(navigate.at(0).at(0).toString(), QString());
    url->setText(QStringLiteral("  http://127.0.0.1:5173/x  "));
    // Return takes the same way as the Go button, trimming included.
    QTest::keyClick(url, Qt::Key_Return);
    QCOMPARE(navigate.count(), 2);
    QCOMPARE(navigate.at(1).at(0).toString(), QStringLiteral("http://127.0.0.1:5173/x"));
}

void TestBrowserPanels::browserScreenshot()
{
    BrowserPanel panel;
    panel.resize(640, 480);
    auto *shot = panel.findChild<QLabel *>(QStringLiteral("browserShot"));
    const QString hintText = shot->text();
    QVERIFY(hintText.contains(QLatin1String("Screenshots")));
    // No picture has been shown yet, so a file that can't be read has to leave the hint in its
    // place.
    panel.setScreenshotPath(m_dir.filePath(QStringLiteral("missing.png")));
    QCOMPARE(shot->text(), hintText);
    QVERIFY(shot->pixmap().isNull());

    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QString png = m_dir.filePath(QStringLiteral("shot.png"));
    QVERIFY(image.save(png));
    panel.setScreenshotPath(png);
    QVERIFY(!shot->pixmap().isNull());
    // The picture is 400 px wide; whatever the label's width is, the picture may not be wider.
    QVERIFY(shot->pixmap().width() <= shot->width());
    // A later unreadable file keeps the picture.
    writeFile(m_dir.filePath(QStringLiteral("broken.png")), "not a picture");
    panel.setScreenshotPath(m_dir.filePath(QStringLiteral("broken.png")));
    QVERIFY(!shot->pixmap().isNull());
}

void TestBrowserPanels::browserDesignSetsFlags()
{
    BrowserPanel panel;
    QSignalSpy design(&panel, &BrowserPanel::designModeToggled);
    // The flag lives in a process-wide store, so the test first makes sure that it starts switched
    // off.
    QVERIFY(!AgentModeStore::instance()->designMode());
    QTest::mouseClick(button(&panel, QStringLiteral("design")), Qt::LeftButton);
    QVERIFY(AgentModeStore::instance()->designMode());
    // The store's flag changes within the click, but this signal comes later, once the browser has
    // been told, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(design.count(), 1, 15000);
    QCOMPARE(design.at(0).at(0).toBool(), true);
    QVERIFY(BrowserAutomation::instance()->designMode());

    // Two quick clicks end where the user left it.
    QTest::mouseClick(button(&panel, QStringLiteral("design")), Qt::LeftButton);
    // From the "on" left by the first part, the three clicks go off, on, off. How many signals
    // come between is left open; the last one has to carry false.
    QTest::mouseClick(button(&panel, QStringLiteral("design")), Qt::LeftButton);
    QTest::mouseClick(button(&panel, QStringLiteral("design")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!design.isEmpty() && !design.last().at(0).toBool(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!BrowserAutomation::instance()->designMode(), 15000);
    QVERIFY(!AgentModeStore::instance()->designMode());
}

void TestBrowserPanels::browserShots()
{
    // The pictures build on one another: empty, with a screenshot, locked, then mirrored. A step
    // moved up would change each later picture.
    BrowserPanel panel;
    panel.resize(720, 420);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("browser-empty")));
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(QColor(QStringLiteral("#3a6ea5")));
    const QString png = m_dir.filePath(QStringLiteral("page.png"));
    QVERIFY(image.save(png));
    panel.setUrl(QStringLiteral("http://127.0.0.1:5173/"));
    panel.setScreenshotPath(png);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("browser-screenshot")));
    panel.setLocked(true);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("browser-locked")));
    panel.setLayoutDirection(Qt::RightToLeft);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("browser-rtl")));
}

void TestBrowserPanels::previewHtml_data()
{
    // Every piece in `contains` must occur in the HTML as written and none in `absent` may.
    // Adjoining string literals form one piece, so they also prove that the parts follow each
    // other directly.
    QTest::addColumn<QString>("tsx");
    QTest::addColumn<QStringList>("contains");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("nothing recognised")
        << "export default () => <div/>;"
        << QStringList{"No structured preview extracted from r.canvas.tsx.",
                       "Use Edit source to view the TSX, or Refresh after saving."}
        << QStringList{};
    // All level 1 headings come first, in source order, and the level 2 heading follows, although
    // it stands first in the source.
    QTest::newRow("headings by kind") << "<H2>Second</H2><H1>One</H1><H1>Two</H1>"
                                      << QStringList{"<h1 style=\"font-size:22px;margin:0 0 10px;font-weight:600;\">One</h1>"
                                                     "<h1 style=\"font-size:22px;margin:0 0 10px;font-weight:600;\">Two</h1>"
                                                     "<h2 "}
                                      << QStringList{};
    // The preview runs no code: an expression in braces stays as it is written.
    QTest::newRow("braced expression kept") << "<H1>Total {count}</H1>" << QStringList{">Total {count}</h1>"}
                                            << QStringList{};
    // Tags are taken out first and the rest is escaped: a <b>&</b> "<img ...>" leaves an ampersand
    // and an empty pair of quotes. In the other order the tags would survive as visible text.
    QTest::newRow("markup in text escaped") << "<Text>a <b>&</b> \"<img src=x onerror=1>\"</Text>"
                                            << QStringList{">a &amp; &quot;&quot;</p>"} << QStringList{"<img", "<b>"};
    // Once a Stat with its value first is found, one with its label first is left out. The next
    // row shows that the second form works when it stands alone.
    QTest::newRow("stat value first wins")
        << "<Stat value=\"42\" label=\"Open\" /><Stat label=\"Closed\" value=\"7\" />"
        << QStringList{">42</div>", ">Open</div>"} << QStringList{"Closed"};
    QTest::newRow("stat label first alone") << "<Stat label={'Closed'} value={\"7\"} />"
                                            << QStringList{">7</div>", ">Closed</div>"} << QStringList{};
    // Quoted strings alone become cells: the number 1 is dropped, so the first row has two cells
    // and not three.
    QTest::newRow("table rows without headers")
        << "<Table rows={[[\"a\", 1, \"b\"], [\"c\"]]} />"
        << QStringList{"<tbody><tr><td style=\"padding:6px 8px;border-bottom:1px solid #2e2d28;\">a</td>"
                       "<td style=\"padding:6px 8px;border-bottom:1px solid #2e2d28;\">b</td></tr><tr>"}
        << QStringList{"<thead>"};
    {
        // Rows r0 to r500 make 501. The preview keeps r0 to r499, and the one left over is counted
        // in the closing line.
        QString rows;
        for (int i = 0; i < 501; ++i)
            rows += QStringLiteral("[\"r%1\"],").arg(i);
        QTest::newRow("table past 500 rows shows the first 500")
            << QStringLiteral("<Table rows={[%1]} />").arg(rows)
            << QStringList{">r499</td>", "… and 1 more row(s) in the live canvas</p>"} << QStringList{">r500</td>"};
    }
    {
        // 120 rows split into 50, 50 and 20, so the seams fall after r49 and r99. With two columns
        // each cell gets 50.00% of the width, which keeps the pieces aligned. The first piece
        // alone has the header; the absent string is that header followed by r50, as a repeated
        // header would give.
        QString rows;
        for (int i = 0; i < 120; ++i)
            rows += QStringLiteral("[\"r%1\", \"v\"],").arg(i);
        // Three tables of equal columns, the seams without margins.
        QTest::newRow("long table in pieces of 50 rows")
            << QStringLiteral("<Table headers={[\"A\", \"B\"]} rows={[%1]} />").arg(rows)
            << QStringList{"margin:12px 0 0;font-size:13px;\"><thead><tr><th width=\"50.00%\"",
                           ">r49</td><td width=\"50.00%\" style=\"padding:6px 8px;border-bottom:1px solid #2e2d28;\">v</td>"
                           "</tr></tbody></table><table style=\"border-collapse:collapse;width:100%;margin:0;font-size:13px;\">"
                           "<tbody><tr><td width=\"50.00%\"",
                           ">r99</td><td width=\"50.00%\" style=\"padding:6px 8px;border-bottom:1px solid #2e2d28;\">v</td>"
                           "</tr></tbody></table><table style=\"border-collapse:collapse;width:100%;margin:0 0 12px;"
                           "font-size:13px;\"><tbody><tr>",
                           ">r119</td>"}
            << QStringList{"<thead><tr><th width=\"50.00%\" style=\"text-align:left;padding:6px 8px;border-bottom:1px "
                           "solid #2e2d28;color:#9a978c;font-weight:600;\">A</th><th width=\"50.00%\" style=\"text-"
                           "align:left;padding:6px 8px;border-bottom:1px solid #2e2d28;color:#9a978c;font-weight:600;"
                           "\">B</th></tr></thead><tbody><tr><td width=\"50.00%\" style=\"padding:6px 8px;border-bottom"
                           ":1px solid #2e2d28;\">r50"};
    }
    // The cells are in variables whose values the preview doesn't know, so the table is left out
    // altogether.
    QTest::newRow("table from variables") << "<H1>x</H1><Table headers={cols} rows={rows} />" << QStringList{}
                                          << QStringList{"<table"};
    // Bars are scaled by size without the sign. The largest, |-6|, takes the full 92 px and 3
    // takes 3 / 6 * 92 = 46. Both stand on the line at 102, so the smaller one starts at 102 - 46
    // = 56.
    QTest::newRow("bar chart with a negative value")
        << "<BarChart categories={[\"alpha\", \"b\"]} series={[{ data: [3, -6] }]} />"
        << QStringList{"<svg width=\"220\" height=\"120\" viewBox=\"0 0 220 120\" role=\"img\">",
                       "<rect x=\"11\" y=\"56\" width=\"96\" height=\"46\"", "height=\"92\" fill="}
        << QStringList{};
    // The widths of the three chart rows fit 11 px at each side and 6 px between bars: (240 - 22 -
    // 24) / 5 = 38.8, cut to 38, for five; (220 - 22 - 6) / 2 = 96 for two; 220 - 22 = 198 for
    // one. Without categories there are no captions.
    QTest::newRow("bar chart of five") << "<BarChart data={{ data: [1, 2, 3, 4, 5] }} />"
                                       << QStringList{"<svg width=\"240\"", "width=\"38\""} << QStringList{"<text"};
    // A caption is cut to 8 characters, blanks counted: "a long category" becomes "a long c".
    QTest::newRow("bar chart of one") << "<BarChart categories={['a long category']} series={[{data: [2]}]} />"
                                      << QStringList{"width=\"198\"", ">a long c</text>"} << QStringList{};
}

void TestBrowserPanels::previewHtml()
{
    QFETCH(QString, tsx);
    QFETCH(QStringList, contains);
    QFETCH(QStringList, absent);
    // A static function from source to HTML: no panel, file or browser takes part.
    const QString html = CanvasPanel::previewHtmlFromTsx(tsx, QStringLiteral("r.canvas.tsx"));
    // The text colour is the one for a dark theme. Under the light theme it is #26251e, as
    // canvasShotsLight() checks, so this test needs to run before that one.
    QVERIFY(html.startsWith(QLatin1String("<html><body style=\"margin:0;font-family:Segoe UI,system-ui,sans-serif;"
                                          "background:transparent;color:#eceae4;\">")));
    for (const QString &piece : contains)
        QVERIFY2(html.contains(piece), qPrintable(piece + QStringLiteral("\n in \n") + html));
    for (const QString &piece : absent)
        QVERIFY2(!html.contains(piece), qPrintable(piece));
}

void TestBrowserPanels::canvasReadError()
{
    const QString path = m_dir.filePath(QStringLiteral("gone.canvas.tsx"));
    CanvasPanel panel(path);
    QSignalSpy finished(&panel, &CanvasPanel::liveFinished);
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("Could not read canvas file.")), 15000);
    QCOMPARE(hint(&panel), QStringLiteral("Live Chromium · ruvedo/vorori runtime"));
    // The title drops the last suffix alone, "gone.canvas.tsx" to "gone.canvas", and the full path
    // goes into the tool tip.
    QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("canvasTitle"))->text(), QStringLiteral("gone.canvas"));
    QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("canvasTitle"))->toolTip(), path);
    // Without source there is nothing to run, so no Live run may be under way beside the error
    // text.
    QVERIFY(!panel.isLiveRunning());
    panel.resize(640, 360);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-read-error")));
    // A FIFO at the path is not waited on.
    QVERIFY(::mkfifo(QFile::encodeName(m_dir.filePath(QStringLiteral("fifo.canvas.tsx"))).constData(), 0600) == 0);
    // Opening a FIFO to read blocks until somebody opens it to write, which never happens here. A
    // reader that didn't check the kind of file would hang.
    CanvasPanel fifo(m_dir.filePath(QStringLiteral("fifo.canvas.tsx")));
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&fifo).contains(QLatin1String("Could not read canvas file.")), 15000);
}

void TestBrowserPanels::canvasEditSource()
{
    // The file doesn't exist: asking to edit the source works from the path alone and has to work
    // for a canvas that can't be read.
    CanvasPanel panel(m_dir.filePath(QStringLiteral("gone.canvas.tsx")));
    QSignalSpy edit(&panel, &CanvasPanel::editSourceRequested);
    QTest::mouseClick(button(&panel, QStringLiteral("edit")), Qt::LeftButton);
    QCOMPARE(edit.count(), 1);
    QCOMPARE(edit.at(0).at(0).toString(), m_dir.filePath(QStringLiteral("gone.canvas.tsx")));
}

void TestBrowserPanels::canvasWatchSurvivesRenameEndsOnDelete()
{
    // Without a browser each Live run ends in failure, and the test can look at nothing but the
    // preview following the file.
    NoBrowserOnPath noBrowser;
    BrowserAutomation::instance()->shutdown();
    const QString path = m_dir.filePath(QStringLiteral("watch.canvas.tsx"));
    writeFile(path, "<H1>First</H1>");
    CanvasPanel panel(path);
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("First")), 15000);
    saveByRename(path, "<H1>Second</H1>");
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("Second")), 15000);
    // Renaming over the path puts a new file behind it, and a watch on the old file ends with that
    // file. The second save therefore proves that the watch was set up anew after the first.
    saveByRename(path, "<H1>Third</H1>");
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("Third")), 15000);
    QVERIFY(QFile::remove(path));
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("Could not read canvas file.")), 15000);
    // Created again, it is no longer followed; Refresh still reads it.
    writeFile(path, "<H1>Fourth</H1>");
    // A run still going could read the file afterwards, so the check below waits until the panel
    // is idle.
    QTRY_VERIFY_WITH_TIMEOUT(!panel.isLiveRunning(), 30000);
    QVERIFY(!previewText(&panel).contains(QLatin1String("Fourth")));
    QTest::mouseClick(button(&panel, QStringLiteral("refresh")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("Fourth")), 15000);
    // Lets the run started by Refresh end while PATH is still empty, so it can't find a browser
    // halfway through.
    QTRY_VERIFY_WITH_TIMEOUT(!panel.isLiveRunning(), 30000);
}

void TestBrowserPanels::canvasCannotWriteLive()
{
    // A folder of its own, because the obstacle placed below would stay behind in the shared one.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.canvas.tsx"));
    writeFile(path, kCanvas);
    // The Live page is written beside the canvas under its name plus ".live.html". A folder of
    // that name makes the write fail for every user, root included, which removing permissions
    // would not.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("w.canvas.tsx.live.html")));
    CanvasPanel panel(path);
    QTRY_COMPARE_WITH_TIMEOUT(hint(&panel),
                              QStringLiteral("Could not write live canvas: Could not write %1")
                                  .arg(dir.filePath(QStringLiteral("w.canvas.tsx.live.html"))),
                              15000);
    // Failing to write the Live page costs the Live run, not the preview.
    QVERIFY(previewText(&panel).contains(QLatin1String("Quarterly report")));
}

void TestBrowserPanels::canvasLiveWithoutBrowser()
{
    NoBrowserOnPath noBrowser;
    BrowserAutomation::instance()->shutdown();
    const QString path = m_dir.filePath(QStringLiteral("off.canvas.tsx"));
    writeFile(path, kCanvas);
    auto panel = std::make_unique<CanvasPanel>(path);
    // Attached after construction and still expected to catch the first signal: the constructor
    // must not finish a run by itself.
    QSignalSpy finished(panel.get(), &CanvasPanel::liveFinished);
    QSignalSpy browser(panel.get(), &CanvasPanel::liveBrowserRequested);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QVERIFY2(hint(panel.get()).startsWith(QStringLiteral("Live Chromium unavailable — structured extract only. ")),
             qPrintable(hint(panel.get())));
    QVERIFY(previewText(panel.get()).contains(QLatin1String("Quarterly report")));
    // A failed run leaves no view behind and asks nobody to open the browser page.
    QVERIFY(panel->viewId().isEmpty());
    QCOMPARE(browser.count(), 0);
    panel->resize(640, 360);
    QVERIFY(TestShots::save(panel.get(), QStringLiteral("ui/browser"), QStringLiteral("canvas-unavailable")));
    // Changes while a navigation runs fold into one more attempt.
    QTest::mouseClick(button(panel.get(), QStringLiteral("live")), Qt::LeftButton);
    // The first click starts a run; this one and the next arrive while it is going and become a
    // single further run. With the one at the start that makes 1 + 1 + 1 = 3 signals, where
    // unfolded clicks would give 4.
    QTest::mouseClick(button(panel.get(), QStringLiteral("live")), Qt::LeftButton);
    QTest::mouseClick(button(panel.get(), QStringLiteral("live")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isLiveRunning(), 30000);
    // Compared again once the panel is idle, to catch a fourth run that came after the count had
    // passed 3.
    QCOMPARE(finished.count(), 3);
    panel->setLayoutDirection(Qt::RightToLeft);
    QVERIFY(TestShots::save(panel.get(), QStringLiteral("ui/browser"), QStringLiteral("canvas-rtl")));
}

void TestBrowserPanels::canvasLiveInChromium()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    // The same three steps as in useOwnChrome(), but without its early return: this test begins
    // with a fresh profile and a stopped browser.
    m_chrome = std::make_unique<FakeChromeDir>();
    BrowserAutomation::instance()->shutdown();
    BrowserAutomation::instance()->setProfileDir(m_chrome->profile());

    // The agent's tab: a canvas page without a view of its own must not take it.
    const QString agentPage = m_dir.filePath(QStringLiteral("agent.html"));
    writeFile(agentPage, "<html><body>agent page</body></html>");
    const ToolResult agent = BrowserAutomation::instance()->invoke(
        QStringLiteral("browser_navigate"), {{"url", QUrl::fromLocalFile(agentPage).toString()}});
    QVERIFY2(agent.ok, qPrintable(agent.errorMessage));
    // Kept to show later that the canvas opened a view of its own and that this page was left as
    // it was.
    const QString agentView = agent.data.value("viewId").toString();

    const QString path = m_dir.filePath(QStringLiteral("live.canvas.tsx"));
    writeFile(path, kCanvas);
    bool previewCallReturned = true;
    bool endedWithinPreviewCall = false;
    CanvasPanel panel(path);
    QSignalSpy finished(&panel, &CanvasPanel::liveFinished);
    // Watched from the start: a loaded machine can end the Live run while the
    // preview is still awaited below.
    QSignalSpy browser(&panel, &CanvasPanel::liveBrowserRequested);
    // The window's event loop turns while the browser starts: the Live run
    // that follows the preview ends after a call queued as the preview
    // showed, never within the call that showed it. The panel is the context,
    // so a call still queued when the test ends goes with it.
    connect(
        &panel, &CanvasPanel::previewShown, &panel,
        [&] {
            // False from here until the event loop turns again. A run that ends inside the same
            // call finds the flag false, and the handler below remembers that in
            // endedWithinPreviewCall.
            previewCallReturned = false;
            QMetaObject::invokeMethod(&panel, [&] { previewCallReturned = true; }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    connect(&panel, &CanvasPanel::liveFinished, &panel, [&] { endedWithinPreviewCall |= !previewCallReturned; });
    panel.resize(640, 360);
    QTRY_VERIFY_WITH_TIMEOUT(previewText(&panel).contains(QLatin1String("Quarterly report")), 15000);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-structured")));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY(!endedWithinPreviewCall);
    QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(hint(&panel)));
    QCOMPARE(hint(&panel), QStringLiteral("Live in Chromium · React runtime"));
    QCOMPARE(browser.count(), 1);
    // The browser is sent to a local file written beside the canvas, so the canvas needs no web
    // server.
    const QString url = browser.at(0).at(0).toString();
    QCOMPARE(url, QUrl::fromLocalFile(path + QStringLiteral(".live.html")).toString());
    QVERIFY(previewText(&panel).contains(QLatin1String("Interactive canvas is running in Chromium")));
    const QString view = panel.viewId();
    QVERIFY(!view.isEmpty());
    QVERIFY(view != agentView);
    QCOMPARE(evaluate(QStringLiteral("document.body.textContent"), agentView).toString(), QStringLiteral("agent page"));
    // The page renders after it has loaded, so its text is polled. Text nodes join without blanks,
    // hence "today42Open".
    QTRY_COMPARE_WITH_TIMEOUT(evaluateInCanvas(QStringLiteral("document.getElementById('root').textContent"), view).toString(),
                              QStringLiteral("Quarterly reportNumbers as of today42Open"), 15000);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-live")));

    // The page follows the file, in the same view.
    saveByRename(path, QByteArray(kCanvas).replace("Quarterly", "Yearly"));
    // One save may be noticed more than once, so the test asks for at least one more run and an
    // idle panel, not for an exact count.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 2 && !panel.isLiveRunning(), 60000);
    QCOMPARE(panel.viewId(), view);
    QTRY_COMPARE_WITH_TIMEOUT(evaluateInCanvas(QStringLiteral("document.getElementById('root').textContent"), view).toString(),
                              QStringLiteral("Yearly reportNumbers as of today42Open"), 15000);

    // A page that never finishes loading holds the browser's thread for
    // seconds: Live and Design return at once and finish afterwards.
    StubHttpServer server;
    QVERIFY(server.listen());
    StubHttpResponse response;
    response.body = "<html><body>loading";
    response.contentType = "text/html; charset=utf-8";
    // The body is sent but the answer is never closed, which keeps the page loading.
    response.stream = true;
    server.setResponse("GET", QStringLiteral("/stalled.html"), response);
    // invoke() returns when the navigation does, so it runs on a pool thread; called here it would
    // hold the very GUI thread that the test watches. The address is captured by value because the
    // lambda runs elsewhere.
    QFuture<ToolResult> stalled = QtConcurrent::run([url = server.baseUrl() + QStringLiteral("/stalled.html")] {
        return BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"),
                                                     {{"url", url}, {"newTab", true}});
    });
    // The browser asked for the page: its thread is now held by that navigation.
    QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() > 0, 15000);
    BrowserPanel browserPanel;
    QSignalSpy design(&browserPanel, &BrowserPanel::designModeToggled);
    const int before = finished.count();
    QTest::mouseClick(button(&panel, QStringLiteral("live")), Qt::LeftButton);
    QTest::mouseClick(button(&browserPanel, QStringLiteral("design")), Qt::LeftButton);
    QVERIFY(AgentModeStore::instance()->designMode());
    QVERIFY(panel.isLiveRunning());
    // The proof that both clicks returned early: the navigation that holds the browser's thread is
    // still going after them.
    QVERIFY2(!stalled.isFinished(), "the clicks waited for the browser");
    // The navigation has to give up before the two queued jobs get their turn. The wait also keeps
    // the server alive for as long as the pool thread uses it.
    QTRY_VERIFY_WITH_TIMEOUT(stalled.isFinished(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(design.count(), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() > before && !panel.isLiveRunning(), 60000);
    QVERIFY(finished.last().at(0).toBool());
    // Design mode is kept outside the panel, in objects shared by the process, so it is switched
    // off again for the tests that follow.
    QTest::mouseClick(button(&browserPanel, QStringLiteral("design")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(design.count(), 2, 15000);
    QVERIFY(!BrowserAutomation::instance()->designMode());
}

void TestBrowserPanels::canvasShotsLight()
{
    NoBrowserOnPath noBrowser;
    BrowserAutomation::instance()->shutdown();
    AppSettings settings;
    // Both the stored mode and the resolved theme are set to light, and the palette is checked
    // before any panel is built from it.
    settings.setThemeMode(AppSettings::ThemeMode::Light);
    ThemeManager theme(&settings);
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    QVERIFY(!BrandPalette::isDark());
    const QString path = m_dir.filePath(QStringLiteral("light.canvas.tsx"));
    writeFile(path, kCanvas + "<Table headers={['A', 'B']} rows={[['1', '2']]} />"
                              "<BarChart categories={['q1', 'q2', 'q3']} series={[{ data: [4, 9, 6] }]} />");
    CanvasPanel panel(path);
    QSignalSpy finished(&panel, &CanvasPanel::liveFinished);
    // Waits for the failed run, so that the picture shows the final hint and not one from the
    // middle of the run.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QVERIFY(CanvasPanel::previewHtmlFromTsx(QStringLiteral("<H1>x</H1>"), QString()).contains(QLatin1String("color:#26251e")));
    panel.resize(640, 420);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-light")));
    BrowserPanel browser;
    browser.resize(640, 360);
    QVERIFY(TestShots::save(&browser, QStringLiteral("ui/browser"), QStringLiteral("browser-light")));
}

void TestBrowserPanels::hugeCanvasKeepsTheWindowAnswering()
{
    NoBrowserOnPath noBrowser;
    BrowserAutomation::instance()->shutdown();
    // About 3.5 MB of texts and table rows.
    QByteArray tsx = "import { Text, Table } from 'ruvedo/vorori';\nexport default function Big() {\n  return <div>\n";
    // These lines fill the scroll range later on: 25000 of them at 10 px or more.
    for (int i = 0; i < 25000; ++i)
        tsx += "    <Text>Row " + QByteArray::number(i) + " of the quarterly numbers, as measured</Text>\n";
    tsx += "    <Table headers={[\"Name\", \"Value\", \"Note\"]} rows={[\n";
    for (int i = 0; i < 40000; ++i)
        tsx += "      [\"name " + QByteArray::number(i) + "\", \"" + QByteArray::number(i * 7) + "\", \"a note on row\"],\n";
    tsx += "    ]} />\n  </div>;\n}\n";
    // Guards the test itself: if the generated text shrank, the timings below would prove nothing.
    QVERIFY(tsx.size() > 3 * 1024 * 1024);
    const QString path = m_dir.filePath(QStringLiteral("huge.canvas.tsx"));
    writeFile(path, tsx);

    QElapsedTimer took;
    took.start();
    // Started before the panel is built, so work done in its constructor counts as a gap too.
    GuiTicker ticker(10);
    auto panel = std::make_unique<CanvasPanel>(path);
    // Reading the whole text back holds the GUI thread itself: the test's
    // own looks are not counted as the page's.
    const auto shows = [&panel](GuiTicker &measure, const QString &text) {
        bool found = false;
        measure.outside([&] { found = previewText(panel.get()).contains(text); });
        return found;
    };
    panel->resize(640, 360);
    panel->show();
    // The last text line is visible, so the preview holds the source's texts to their end and not
    // a first part.
    QTRY_VERIFY_WITH_TIMEOUT(shows(ticker, QStringLiteral("Row 24999 of the quarterly")), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isLiveRunning(), 60000);
    // A table shows its first rows; the live canvas has them all.
    ticker.outside([&panel] {
        // 40000 rows less the 500 shown, name 0 to name 499, leave the 39500 of the closing line.
        const QString text = previewText(panel.get());
        QVERIFY(text.contains(QLatin1String("name 499")));
        QVERIFY(!text.contains(QLatin1String("name 500\t")));
        QVERIFY(text.contains(QString::fromUtf8("… and 39500 more row(s) in the live canvas")));
    });
    // Measured until the whole preview is laid out, which the view does on
    // the GUI thread: its scroll range then spans every row.
    auto *preview = panel->findChild<QTextBrowser *>(QStringLiteral("canvasPreview"));
    // 25000 lines at no less than 10 px make 250000. Below that the view is still laying out, and
    // stopping the measurement now would miss work to come.
    QTRY_VERIFY_WITH_TIMEOUT(preview->verticalScrollBar()->maximum() > 25000 * 10, 120000);
    qInfo("open: %lld ms, longest GUI gap %lld ms", took.elapsed(), ticker.longestGapMs());
    // The limit is for a single gap. The whole job may take far longer, as long as the window gets
    // its turns in between.
    QVERIFY2(ticker.longestGapMs() < 2000, qPrintable(QString::number(ticker.longestGapMs())));
    // A long table is shown in pieces that line up as one.
    ticker.outside([&panel, preview] {
        // Pieces hold 50 rows, so row 52 lies just past the first seam, and scrolling to it brings
        // the seam into the picture.
        const QTextCursor seam = preview->document()->find(QStringLiteral("name 52"));
        QVERIFY(!seam.isNull());
        preview->setTextCursor(seam);
        preview->ensureCursorVisible();
        QVERIFY(TestShots::save(panel.get(), QStringLiteral("ui/browser"), QStringLiteral("canvas-preview-long-table")));
    });

    // A bigger font makes every row taller: laid out again, as answering.
    const GuiTicker bigger(10);
    // Read before the font changes; the new range is measured against this one.
    const int range = preview->verticalScrollBar()->maximum();
    QFont font = preview->font();
    font.setPixelSize(28);
    preview->setFont(font);
    // At least 5 px more for each of the 25000 lines, so 125000 in all, tells a finished layout
    // from one that has just begun.
    QTRY_VERIFY2_WITH_TIMEOUT(preview->verticalScrollBar()->maximum() > range + 25000 * 5,
                              qPrintable(QStringLiteral("range %1 then %2")
                                             .arg(range)
                                             .arg(preview->verticalScrollBar()->maximum())),
                              120000);
    qInfo("bigger font: longest GUI gap %lld ms", bigger.longestGapMs());
    QVERIFY2(bigger.longestGapMs() < 2000, qPrintable(QString::number(bigger.longestGapMs())));

    // A save rebuilds it, again off the GUI thread.
    GuiTicker again(10);
    // The last text line alone changes, so finding the new words means that the rebuild went
    // through all the lines.
    saveByRename(path, QByteArray(tsx).replace("Row 24999 of", "Last row of"));
    QTRY_VERIFY_WITH_TIMEOUT(shows(again, QStringLiteral("Last row of the quarterly")), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isLiveRunning(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(preview->verticalScrollBar()->maximum() > 25000 * 10, 120000);
    qInfo("save: longest GUI gap %lld ms", again.longestGapMs());
    QVERIFY2(again.longestGapMs() < 2000, qPrintable(QString::number(again.longestGapMs())));
}

// The canvas page shows the canvas as the browser runs it, and renews the
// picture as the canvas changes.
void TestBrowserPanels::liveCanvasShowsInItsPage()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    useOwnChrome();
    const QString path = m_dir.filePath(QStringLiteral("shown.canvas.tsx"));
    // The block starts magenta and turns cyan after 1.5 seconds by its own timer. No file changes,
    // so cyan in the picture means that it was taken again while the canvas ran.
    writeFile(path, "export default function Shown() {\n"
                    "  const [n, setN] = useState(0);\n"
                    "  useEffect(() => { const t = setTimeout(() => setN(1), 1500); return () => clearTimeout(t); }, []);\n"
                    "  return <div style={{ background: n ? '#00ffff' : '#ff00ff', height: '240px' }}>shown</div>;\n"
                    "}\n");
    CanvasPanel panel(path);
    panel.resize(640, 420);
    panel.show();
    QSignalSpy finished(&panel, &CanvasPanel::liveFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(hint(&panel)));
    auto *live = panel.findChild<QLabel *>(QStringLiteral("canvasLive"));
    QVERIFY(live);
    QVERIFY(live->isVisible());
    // Looks at every fourth pixel both ways, so one hit stands for 16 pixels and 500 hits for
    // about 8000. The colours must match exactly, which the flat areas do even when the picture is
    // scaled.
    const auto pixels = [live](QColor colour) {
        const QImage image = live->pixmap().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                n += image.pixelColor(x, y) == colour;
        return n;
    };
    // Its state changes as it runs, and the page follows.
    QTRY_VERIFY_WITH_TIMEOUT(pixels(QColor(0, 255, 255)) > 500, 20000);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-live-picture")));
}

// A click on the live picture reaches the canvas at the page's point under
// it, though the picture is shown smaller than the page.
void TestBrowserPanels::clicksOnTheLivePictureReachTheCanvas()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    useOwnChrome();
    const QString path = m_dir.filePath(QStringLiteral("halves.canvas.tsx"));
    // Two buttons side by side, yellow and magenta, and the clicked one turns cyan. The colours
    // alone then tell which half the click reached.
    writeFile(path, "export default function Halves() {\n"
                    "  const [side, setSide] = useState('');\n"
                    "  const half = (name, colour) => <button onClick={() => setSide(name)} style={{ flex: 1, border: 0,"
                    " background: side === name ? '#00ffff' : colour }}>{name}</button>;\n"
                    "  return <div style={{ display: 'flex', height: '300px' }}>{half('left', '#ffff00')}"
                    "{half('right', '#ff00ff')}</div>;\n"
                    "}\n");
    CanvasPanel panel(path);
    panel.resize(640, 420);
    panel.show();
    QSignalSpy finished(&panel, &CanvasPanel::liveFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(hint(&panel)));
    auto *live = panel.findChild<QLabel *>(QStringLiteral("canvasLive"));
    QVERIFY(live);
    // Where a colour shows in the picture: its count and middle.
    const auto find = [live](QColor colour) {
        // Adds up the coordinates of the matching pixels and divides by their number. For a solid
        // rectangle that mean is its middle, well away from the edges. With no match the point
        // stays at 0, 0 and the division is left out.
        const QImage image = live->pixmap().toImage();
        qint64 n = 0, sx = 0, sy = 0;
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                if (image.pixelColor(x, y) == colour) {
                    ++n;
                    sx += x;
                    sy += y;
                }
            }
        }
        return std::pair<qint64, QPoint>(n, n ? QPoint(int(sx / n), int(sy / n)) : QPoint());
    };
    const QColor yellow(255, 255, 0), magenta(255, 0, 255), cyan(0, 255, 255);
    QTRY_VERIFY_WITH_TIMEOUT(find(magenta).first > 500 && find(yellow).first > 500, 20000);
    // Smaller than the page: a point of the picture is not the page's point.
    QVERIFY2(live->pixmap().width() < 1000, qPrintable(QString::number(live->pixmap().width())));
    // The right half is the telling one. In a picture at half size its middle lies 3/4 across;
    // taken for a page position without scaling, that would be 3/8 across the page and hit the
    // left half.
    const QPoint right = find(magenta).second;
    QSignalSpy forwarded(&panel, &CanvasPanel::liveClickForwarded);
    QTest::mouseClick(live, Qt::LeftButton, {}, right);
    // The click travels to the browser and back, so the answer arrives later and carries whether
    // it succeeded.
    QTRY_COMPARE_WITH_TIMEOUT(forwarded.count(), 1, 20000);
    QVERIFY2(forwarded.at(0).at(0).toBool(), qPrintable(hint(&panel)));
    // The half under the click changed, and only that one.
    QTRY_VERIFY_WITH_TIMEOUT(find(cyan).first > 500 && find(magenta).first == 0, 20000);
    // Yellow is still there, so the click did not reach the left button as well.
    QVERIFY(find(yellow).first > 500);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-live-clicked")));
}

// An agent that names the live canvas's tab gets a tab of its own: the
// canvas page stays in the picture, and a click on it still reaches it.
void TestBrowserPanels::agentCannotTakeTheCanvasTab()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    useOwnChrome();
    const QString path = m_dir.filePath(QStringLiteral("kept.canvas.tsx"));
    // A single button over the whole width: yellow before a click, cyan after it. Red is left to
    // the agent's page, so the three states can't be mixed up.
    writeFile(path, "export default function Kept() {\n"
                    "  const [on, setOn] = useState(false);\n"
                    "  return <button onClick={() => setOn(true)} style={{ width: '100%', height: '300px', border: 0,"
                    " background: on ? '#00ffff' : '#ffff00' }}>kept</button>;\n"
                    "}\n");
    PageServer pages;
    QVERIFY(pages.isListening());
    pages.page(QStringLiteral("/agent.html"),
               "<html><head><title>Agent</title></head><body style='margin:0;background:#ff0000'>agent</body></html>");
    CanvasPanel panel(path);
    panel.resize(640, 420);
    panel.show();
    QSignalSpy finished(&panel, &CanvasPanel::liveFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(hint(&panel)));
    auto *live = panel.findChild<QLabel *>(QStringLiteral("canvasLive"));
    QVERIFY(live);
    // Every fourth pixel both ways, as 500 hits are plenty to tell a filled area from a stray
    // pixel.
    const auto count = [live](QColor colour) {
        const QImage image = live->pixmap().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                n += image.pixelColor(x, y) == colour;
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(count(QColor(255, 255, 0)) > 500, 20000);
    // The name that the agent will use below; the canvas must still have it at the end.
    const QString canvasView = panel.viewId();
    QVERIFY(!canvasView.isEmpty());

    // The call carries an agent's mark and names the canvas view outright. It is expected to
    // succeed, in another tab, and not to be refused.
    ToolResult r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"),
                                                         {{"url", pages.url("/agent.html")}, {"viewId", canvasView}},
                                                         BrowserAgentCall{"c1"});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("viewId").toString() != canvasView);
    // The agent's list of tabs must not offer the canvas view either, or the agent would learn the
    // name from there.
    const ToolResult listed =
        BrowserAutomation::instance()->invoke(QStringLiteral("browser_tabs"), {{"action", "list"}}, BrowserAgentCall{"c1"});
    for (const QJsonValue &tab : listed.data.value("tabs").toArray())
        QVERIFY(tab.toObject().value("viewId").toString() != canvasView);

    // The picture is the canvas still, never the agent's red page.
    // The middle of the yellow button in the picture.
    const QImage before = live->pixmap().toImage();
    qint64 n = 0, sx = 0, sy = 0;
    for (int y = 0; y < before.height(); y += 2) {
        for (int x = 0; x < before.width(); x += 2) {
            if (before.pixelColor(x, y) == QColor(255, 255, 0)) {
                ++n;
                sx += x;
                sy += y;
            }
        }
    }
    // Ends the test before the division below when no yellow was found, which would mean that the
    // canvas is no longer in the picture.
    QVERIFY(n > 0);
    QSignalSpy forwarded(&panel, &CanvasPanel::liveClickForwarded);
    QTest::mouseClick(live, Qt::LeftButton, {}, QPoint(int(sx / n), int(sy / n)));
    QTRY_COMPARE_WITH_TIMEOUT(forwarded.count(), 1, 20000);
    QVERIFY2(forwarded.at(0).at(0).toBool(), qPrintable(hint(&panel)));
    QTRY_VERIFY_WITH_TIMEOUT(count(QColor(0, 255, 255)) > 500, 20000);
    // Not one sampled pixel may be red: the agent's page never took the place of the canvas.
    QCOMPARE(count(QColor(255, 0, 0)), 0);
    QCOMPARE(panel.viewId(), canvasView);
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"), QStringLiteral("canvas-kept-from-the-agent")));
}

namespace {

// Every file below `root` whose name is `name` or whose whole content is
// `bytes`.
QStringList filesLike(const QString &root, const QString &name, const QByteArray &bytes)
{
    QStringList found;
    // Hidden and system files count too, since a browser may keep a partial download under such a
    // name.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // A matching name is enough, whatever the content, so an incomplete copy is found as well.
        if (info.fileName() == name) {
            found << path;
            continue;
        }
        // Sizes are compared first, so a file is read in full just when it could be equal. In a
        // browser profile that skips nearly everything.
        if (info.size() != bytes.size() || info.isSymLink())
            continue;
        QFile file(path);
        // A file that can't be opened, such as one the running browser has just removed, is passed
        // over and not taken for a match.
        if (file.open(QIODevice::ReadOnly) && file.readAll() == bytes)
            found << path;
    }
    return found;
}

// In the panel's order, the newest refusal first. The panel may replace its bars when something
// changes, so callers ask again after a click and don't keep old pointers.
QList<QWidget *> downloadBars(BrowserPanel *panel)
{
    return panel->findChildren<QWidget *>(QStringLiteral("browserDownloadBar"));
}

QString barText(QWidget *bar)
{
    return bar->findChild<QLabel *>(QStringLiteral("browserDownloadText"))->text();
}

} // namespace

// A page's download and an agent's navigation to one are refused; the user
// sees it in the Browser page and alone decides: downloaded, it lands only
// where the user chose; dismissed, nowhere.
void TestBrowserPanels::refusedDownloadWaitsForTheUser_data()
{
    // `form` is how the download starts and, for two of the forms, the name of the page; `answer`
    // is what the user does about it. The blob row can only be dismissed, because such an address
    // means nothing outside the page that made it.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("answer");
    QTest::newRow("a link the page clicks, downloaded by the user") << "link" << "download";
    QTest::newRow("a link the page clicks, dismissed") << "link" << "dismiss";
    QTest::newRow("the agent navigates to an attachment, downloaded by the user") << "attachment" << "download";
    QTest::newRow("the agent navigates to an attachment, dismissed") << "attachment" << "dismiss";
    QTest::newRow("a blob the page made can't be downloaded later") << "blob" << "dismiss";
    QTest::newRow("a link the page clicks, gone when the user asks") << "link" << "gone";
    QTest::newRow("an attachment that never ends, dismissed while downloading") << "endless" << "stop";
}

void TestBrowserPanels::refusedDownloadWaitsForTheUser()
{
    QFETCH(QString, form);
    QFETCH(QString, answer);
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    useOwnChrome();
    BrowserDownloads *list = BrowserAutomation::instance()->refusedDownloads();
    // The list belongs to the process and may still hold refusals from an earlier row or test,
    // which would add bars to this panel.
    list->dismissAll();
    PageServer pages;
    QVERIFY(pages.isListening());
    // The random part makes the content unique to this run, so a search by content can't hit
    // anything left by an earlier one.
    const QByteArray payload = "payload of the download " + QUuid::createUuid().toByteArray() + '\n';
    StubHttpResponse file;
    file.body = payload;
    file.contentType = "application/octet-stream";
    // This header makes the browser treat the answer as a download even when it is opened as a
    // page.
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"loot.bin\"")));
    pages.respond(QStringLiteral("/loot.bin"), file);
    // Copies the headers of the first file, so the name shown is the same, but the body is sent in
    // part and never ends.
    StubHttpResponse endless = file;
    endless.body = "the first part of it";
    endless.stream = true;
    pages.respond(QStringLiteral("/endless.bin"), endless);
    // The address the page names leads to the file by a redirect.
    StubHttpResponse moved;
    // A fetch made for the user has to follow the redirect too, or it would save the empty answer
    // of /get.
    moved.status = 302;
    moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/loot.bin")));
    pages.respond(QStringLiteral("/get"), moved);
    pages.page(QStringLiteral("/link.html"),
               "<html><body><a id='a' href='/get' download='loot.bin'>get</a>"
               "<script>addEventListener('load', () => document.getElementById('a').click());</script></body></html>");
    // The payload is trimmed because its line break would stand raw inside a quoted script string,
    // which is a syntax error.
    pages.page(QStringLiteral("/blob.html"),
               "<html><body><script>addEventListener('load', () => { const a = document.createElement('a');"
               "a.href = URL.createObjectURL(new Blob(['" + payload.trimmed() + "'])); a.download = 'loot.bin';"
               "document.body.appendChild(a); a.click(); });</script></body></html>");
    QTemporaryDir chosen;
    QString asked;
    // Takes the place of the file dialog, which would wait for a person. It notes the suggested
    // name and answers with a different one, so the test can tell the two apart.
    BrowserPanel::setSaveChooser([&chosen, &asked](const QString &suggested) {
        asked = suggested;
        return chosen.filePath(QStringLiteral("kept.bin"));
    });
    // The chooser is shared by all panels and refers to the two locals above. Declared after them,
    // this guard runs before they are gone, also when a failed check returns early.
    const auto unset = qScopeGuard([] { BrowserPanel::setSaveChooser({}); });

    BrowserPanel panel;
    panel.resize(720, 420);
    panel.show();
    // The agent goes straight to the file in the attachment and endless rows; the others open a
    // page, /link.html or /blob.html, whose script starts the download.
    const QString page = form == QLatin1String("attachment") ? QStringLiteral("/loot.bin")
                         : form == QLatin1String("endless")  ? QStringLiteral("/endless.bin")
                                                             : QStringLiteral("/%1.html").arg(form);
    ToolResult r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"),
                                                         {{"url", pages.url(page)}}, BrowserAgentCall{"c1"});
    // Opening a file directly leaves no page to show, so the navigation itself fails and its error
    // says why.
    if (form == QLatin1String("attachment") || form == QLatin1String("endless")) {
        QCOMPARE(r.errorCode, QStringLiteral("navigate_failed"));
        QVERIFY(r.data.value("download_denied").toBool());
        QVERIFY2(r.errorMessage.contains(QLatin1String("The user was told")), qPrintable(r.errorMessage));
    } else {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // Here the page loads well and the refusal follows a moment later. It may be missing from
        // the first answer, so further calls are made until one reports it; `r` keeps that one for
        // the checks below.
        QTRY_VERIFY_WITH_TIMEOUT(r.data.contains("downloads_denied")
                                     || (r = BrowserAutomation::instance()->invoke(
                                             QStringLiteral("browser_snapshot"), {}, BrowserAgentCall{"c1"}))
                                            .data.contains("downloads_denied"),
                                 10000);
        const QString note = r.data.value("download_note").toString();
        QVERIFY2(note.contains(QLatin1String("refused")) && note.contains(QLatin1String("The user was told")),
                 qPrintable(note));
    }
    // The bar names the file and its site.
    QTRY_COMPARE_WITH_TIMEOUT(downloadBars(&panel).size(), 1, 10000);
    QWidget *bar = downloadBars(&panel).first();
    const QString site = QUrl(pages.url(QStringLiteral("/"))).host();
    // File name and site are wrapped to read left to right, so the expected text needs the same
    // wrapping to be equal.
    QCOMPARE(barText(bar), QStringLiteral("%1 from %2 was not downloaded.%3")
                               .arg(LocaleManager::leftToRight(QStringLiteral("loot.bin")),
                                    LocaleManager::leftToRight(site),
                                    form == QLatin1String("blob")
                                        ? QStringLiteral(" It can't be downloaded later: the page made it itself.")
                                        : QString()));
    auto *save = bar->findChild<QPushButton *>(QStringLiteral("browserDownloadSave"));
    // The bar has a Download button exactly when the address can be fetched again, which rules out
    // the blob.
    QCOMPARE(save != nullptr, form != QLatin1String("blob"));
    // Two places where a download could land unasked: the home given to the browser and the home
    // of this process.
    const QStringList downloadFolders{QDir(m_chrome->home()).filePath("Downloads"),
                                      QDir(QDir::homePath()).filePath("Downloads")};
    const auto downloaded = [&downloadFolders] {
        QStringList found;
        for (const QString &folder : downloadFolders)
            found += QDir(folder).entryList(QDir::Files | QDir::Hidden);
        return found;
    };
    // Nothing was written before the user's word.
    QCOMPARE(downloaded(), QStringList());
    QCOMPARE(QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Looks for traces inside the profile as well, by name and by content, in case the browser
    // kept a copy of what was refused.
    QCOMPARE(filesLike(m_chrome->profile(), QStringLiteral("loot.bin"), payload), QStringList());

    if (answer == QLatin1String("stop")) {
        QSignalSpy finished(&panel, &BrowserPanel::downloadFinished);
        QTest::mouseClick(save, Qt::LeftButton);
        // Stopped once the site is sending it (asked a second time).
        QTRY_VERIFY_WITH_TIMEOUT(pages.requestedPaths().count(QStringLiteral("/endless.bin")) >= 2, 20000);
        // While the fetch runs the button is disabled, so a second click can't start the same
        // download twice. The bar is looked up again, as it may have been rebuilt.
        QVERIFY(!downloadBars(&panel).first()->findChild<QPushButton *>(QStringLiteral("browserDownloadSave"))->isEnabled());
        // During a download the Dismiss button stops it; before one it just drops the refusal.
        QTest::mouseClick(downloadBars(&panel).first()->findChild<QPushButton *>(QStringLiteral("browserDownloadDismiss")),
                          Qt::LeftButton);
        // Stopped at once, not when the site's silence times out.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("The download was stopped."));
        QTRY_COMPARE_WITH_TIMEOUT(downloadBars(&panel).size(), 0, 10000);
        // What had arrived before the stop must not stay behind as a partial file.
        QCOMPARE(QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    } else if (answer == QLatin1String("gone")) {
        StubHttpResponse missing;
        missing.status = 404;
        missing.body = "gone";
        missing.contentType = "text/plain";
        // Changed after the refusal: the browser saw a good file, and the later fetch for the user
        // meets the 404 behind the same redirect.
        pages.respond(QStringLiteral("/loot.bin"), missing);
        QSignalSpy finished(&panel, &BrowserPanel::downloadFinished);
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("The site answered 404 instead of the file."));
        // The bar stays and says why; nothing was written.
        QTRY_COMPARE_WITH_TIMEOUT(downloadBars(&panel).size(), 1, 10000);
        QCOMPARE(barText(downloadBars(&panel).first()),
                 QStringLiteral("Could not download %1: The site answered 404 instead of the file.")
                     .arg(LocaleManager::leftToRight(QStringLiteral("loot.bin"))));
        // The error page's body, "gone", must not be saved as if it were the file.
        QCOMPARE(QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QTest::mouseClick(downloadBars(&panel).first()->findChild<QPushButton *>(QStringLiteral("browserDownloadDismiss")),
                          Qt::LeftButton);
        // A failed download keeps its bar until the user dismisses it, unlike a successful one,
        // whose bar goes by itself.
        QTRY_COMPARE_WITH_TIMEOUT(downloadBars(&panel).size(), 0, 10000);
    } else if (answer == QLatin1String("download")) {
        QSignalSpy finished(&panel, &BrowserPanel::downloadFinished);
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        // An empty message stands for success; the failing cases carry their reason in the same
        // place.
        QCOMPARE(finished.at(0).at(0).toString(), QString());
        // The dialog was offered the name of the download, not "get" from the address that the
        // link points to.
        QCOMPARE(QFileInfo(asked).fileName(), QStringLiteral("loot.bin"));
        QFile kept(chosen.filePath(QStringLiteral("kept.bin")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), payload);
        // The user's own file: made as the user's umask makes files.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // umask() can't be read without being set, so it was set to 0 for a moment and put back at
        // once.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(kept.fileName()).constData(), &st), 0);
        // With a usual mask of 022 this is 0666 & ~022 = 0644. A file written under a private
        // temporary name and then moved would have 0600 unless its mode was set.
        QCOMPARE(int(st.st_mode & 0777), int(0666 & ~mask));
        // The one file in the folder, so no helper file of the download is left beside it.
        QCOMPARE(QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kept.bin")});
        QTRY_COMPARE_WITH_TIMEOUT(downloadBars(&panel).size(), 0, 10000);
    } else {
        QTest::mouseClick(bar->findChild<QPushButton *>(QStringLiteral("browserDownloadDismiss")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(downloadBars(&panel).size(), 0, 10000);
        QCOMPARE(QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
    // Every way out ends the same: nothing pending, the download area hidden, and no copy in the
    // places the user didn't choose.
    QVERIFY(list->pending().isEmpty());
    QVERIFY(!panel.findChild<QWidget *>(QStringLiteral("browserDownloads"))->isVisible());
    QCOMPARE(downloaded(), QStringList());
    QCOMPARE(filesLike(m_chrome->profile(), QStringLiteral("loot.bin"), payload), QStringList());
    // The program's fetch left no tab behind for the agent.
    r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_tabs"), {{"action", "list"}},
                                              BrowserAgentCall{"c1"});
    // The user's fetch may have used the browser, but the agent must not find the file's address
    // among its tabs.
    for (const QJsonValue &tab : r.data.value("tabs").toArray())
        QVERIFY2(tab.toObject().value("url").toString() != pages.url(QStringLiteral("/loot.bin")),
                 qPrintable(QJsonDocument(r.data).toJson()));
}

// A page firing fifty downloads on load: the page shows a few bars and one
// line counting the rest, which one click clears.
void TestBrowserPanels::manyDownloadsKeepTheBarsFew()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    useOwnChrome();
    BrowserDownloads *list = BrowserAutomation::instance()->refusedDownloads();
    // Starts from an empty list, since the totals below compare the panel with everything the list
    // holds.
    list->dismissAll();
    PageServer pages;
    QVERIFY(pages.isListening());
    // One download every 20 ms, each with its own content and name, so no two can be taken for the
    // same one.
    pages.page(QStringLiteral("/flood.html"),
               "<html><body><script>let i = 0; const t = setInterval(() => { if (i >= 50) return clearInterval(t);"
               "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['n' + i]));"
               "a.download = 'flood-' + i++ + '.txt'; document.body.appendChild(a); a.click(); }, 20);"
               "</script></body></html>");
    BrowserPanel panel;
    panel.resize(720, 420);
    panel.show();
    const ToolResult r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"),
                                                               {{"url", pages.url("/flood.html")}},
                                                               BrowserAgentCall{"c1"});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Bars and the count of the rest: every refused download is accounted for.
    const auto shown = [&panel] {
        // The label is missing while all refusals fit in bars; the empty text then counts as 0.
        // Otherwise the first word is the number, so "3 more downloads ..." adds 3 to the bars.
        const auto *more = panel.findChild<QLabel *>(QStringLiteral("browserDownloadsMoreText"));
        const QString text = more ? more->text() : QString();
        return int(downloadBars(&panel).size()) + text.section(QLatin1Char(' '), 0, 0).toInt();
    };
    // Chromium itself reports only part of such a burst (ten here); more
    // than the bars hold come, and each is shown or counted.
    QTRY_VERIFY_WITH_TIMEOUT(shown() > BrowserPanel::kDownloadBars, 20000);
    // The list keeps a limited number and counts those it let go, so the panel has to show the sum
    // of both.
    QTRY_COMPARE_WITH_TIMEOUT(shown(), int(list->pending().size()) + list->dropped(), 10000);
    QCOMPARE(downloadBars(&panel).size(), BrowserPanel::kDownloadBars);
    QVERIFY(list->pending().size() <= BrowserDownloads::kKept);
    // The area's height stays bounded, so a flood can't push the page's picture out of the window.
    QVERIFY(panel.findChild<QWidget *>(QStringLiteral("browserDownloads"))->height() < 200);
    // The first bar is the newest, and its text has to come from this page and not from an earlier
    // test.
    const QString newest = barText(downloadBars(&panel).first());
    QVERIFY2(newest.contains(QLatin1String("flood-")), qPrintable(newest));
    // The page fires no more once left.
    QVERIFY(BrowserAutomation::instance()
                ->invoke(QStringLiteral("browser_navigate"), {{"url", "about:blank"}}, BrowserAgentCall{"c1"})
                .ok);
    // Chromium may still report one the page asked for before it was left,
    // after the click: all that was there goes, a later one shows alone.
    quint64 newestBefore = 0;
    // The highest number given so far. Ids grow, so any refusal above it came after this point.
    for (const RefusedDownload &download : list->pending())
        newestBefore = qMax(newestBefore, download.id);
    QTest::mouseClick(panel.findChild<QPushButton *>(QStringLiteral("browserDownloadsDismissAll")), Qt::LeftButton);
    // True once everything up to newestBefore is gone and the panel matches what is left: one bar
    // for each, up to the limit, and no counting line unless there are more. With nothing left
    // that means no bars at all.
    const auto onlyLater = [&] {
        const QList<RefusedDownload> left = list->pending();
        for (const RefusedDownload &download : left) {
            if (download.id <= newestBefore)
                return false;
        }
        return downloadBars(&panel).size() == qMin<qsizetype>(left.size(), BrowserPanel::kDownloadBars)
            && (left.size() > BrowserPanel::kDownloadBars
                || !panel.findChild<QWidget *>(QStringLiteral("browserDownloadsMore")));
    };
    QTRY_VERIFY_WITH_TIMEOUT(onlyLater(), 10000);
}

void TestBrowserPanels::downloadBarShots_data()
{
    // The same code serves both languages: the catalogue's name and the layout direction follow
    // from this column.
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << "en";
    QTest::newRow("Persian") << "fa_IR";
}

void TestBrowserPanels::downloadBarShots()
{
    QFETCH(QString, language);
    QTranslator translator;
    const bool persian = language == QLatin1String("fa_IR");
    // As the program loads its catalogue, English counts included.
    QVERIFY(translator.load(QStringLiteral(":/i18n/vorlex_%1.qm").arg(language)));
    // Installed before the panel is built, because texts fetched in its constructor are not
    // translated afterwards by themselves.
    QCoreApplication::installTranslator(&translator);
    if (persian)
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    // Translator and direction hold for the whole process. The guard undoes them on any way out,
    // and before the translator itself is destroyed.
    const auto restore = qScopeGuard([&translator] {
        QCoreApplication::removeTranslator(&translator);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    });
    BrowserDownloads *list = BrowserAutomation::instance()->refusedDownloads();
    list->dismissAll();
    // Five links and one blob make six refusals. With three bars shown, the other three are what
    // the counting line has to name.
    for (int i = 0; i < 5; ++i)
        (void)list->add(QStringLiteral("https://files.example.com/report-%1.pdf").arg(i), QString(),
                        QStringLiteral("https://files.example.com/"));
    (void)list->add(QStringLiteral("blob:https://app.example.com/3f1c"), QStringLiteral("export.csv"),
                    QStringLiteral("https://app.example.com/"));
    // Built after the list was filled: a panel that opens late has to show the refusals that are
    // already waiting.
    BrowserPanel panel;
    panel.resize(760, 440);
    panel.setUrl(QStringLiteral("https://app.example.com/"));
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(QColor(QStringLiteral("#3a6ea5")));
    const QString png = m_dir.filePath(QStringLiteral("page.png"));
    QVERIFY(image.save(png));
    panel.setScreenshotPath(png);
    panel.show();
    QTRY_COMPARE(downloadBars(&panel).size(), BrowserPanel::kDownloadBars);
    const QString text = barText(downloadBars(&panel).first());
    if (persian) {
        QVERIFY2(text.contains(QStringLiteral("دانلود نشد")), qPrintable(text));
        const QString more = panel.findChild<QLabel *>(QStringLiteral("browserDownloadsMoreText"))->text();
        // The words are Persian, but the count is expected as the Latin digit 3.
        QVERIFY2(more.contains(QLatin1Char('3')) && more.contains(QStringLiteral("دانلود")), qPrintable(more));
    } else {
        QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("browserDownloadsMoreText"))->text(),
                 QStringLiteral("3 more downloads were not downloaded."));
    }
    QVERIFY(TestShots::save(&panel, QStringLiteral("ui/browser"),
                            persian ? QStringLiteral("browser-downloads-fa") : QStringLiteral("browser-downloads")));
    // Empties the shared list again, so the next row starts without these six.
    list->dismissAll();
}

VORLEX_TEST_GUI_MAIN(TestBrowserPanels)
#include "tst_browserpanels.moc"

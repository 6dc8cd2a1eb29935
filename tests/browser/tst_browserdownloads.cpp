/*
 * Checks the list of refused downloads without starting a browser: two table-driven tests cover
 * the static helpers that clean a file name and find the site behind an address, and a third
 * floods one list past its bound. The rows of each `_data` method are fed one by one to the method
 * of the same name without the suffix, so column names and types must match the QFETCH lines. The
 * flood test is one sequence on a single list, and its later numbers depend on the earlier
 * additions and dismissals.
 */
#include "core/browser/browserdownloads.h"

#include "tests/support/testenv.h"

#include <QSignalSpy>
#include <QtTest/QtTest>

class TestBrowserDownloads : public QObject {
    Q_OBJECT

private slots:
    void cleanFileName_data();
    void cleanFileName();
    void siteOf_data();
    void siteOf();
    void floodKeepsTheNewest();
};

void TestBrowserDownloads::cleanFileName_data()
{
    QTest::addColumn<QString>("suggested");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a plain name") << "loot.bin" << "https://a.example/x" << "loot.bin";
    QTest::newRow("folders in the name") << "../../.bashrc" << "https://a.example/x" << "bashrc";
    QTest::newRow("a backslash folder") << "C:\\Users\\me\\evil.exe" << "https://a.example/x" << "evil.exe";
    // Shown as it stands, the override would turn the tail around, and "report", U+202E, "fdp.exe"
    // would read as "reportexe.pdf".
    QTest::newRow("a right-to-left override shows no other name")
        << QStringLiteral("report\u202Efdp.exe") << "https://a.example/x" << "reportfdp.exe";
    QTest::newRow("a line break") << "a\nb.txt" << "https://a.example/x" << "ab.txt";
    QTest::newRow("blanks and dots at the ends") << " . notes.txt . " << "https://a.example/x" << "notes.txt";
    QTest::newRow("no name: the address's last part") << "" << "https://a.example/files/report.pdf" << "report.pdf";
    QTest::newRow("no name anywhere") << "" << "data:text/plain,hi" << "download";
    // Both sources come up empty here: stripping the dots leaves nothing, and the address ends in
    // a slash.
    QTest::newRow("only dots") << ".." << "https://a.example/" << "download";
}

void TestBrowserDownloads::cleanFileName()
{
    QFETCH(QString, suggested);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(BrowserDownloads::cleanFileName(suggested, url), expected);
}

void TestBrowserDownloads::siteOf_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a web address") << "https://files.example/a.zip" << "https://page.example/" << "files.example";
    QTest::newRow("a blob names its own origin") << "blob:https://app.example/3f1c" << "https://page.example/"
                                                 << "app.example";
    QTest::newRow("a data address takes its page's") << "data:text/plain,hi" << "https://page.example/x"
                                                     << "page.example";
    QTest::newRow("neither known") << "data:text/plain,hi" << "" << "";
}

void TestBrowserDownloads::siteOf()
{
    QFETCH(QString, url);
    QFETCH(QString, page);
    QFETCH(QString, expected);
    QCOMPARE(BrowserDownloads::siteOf(url, page), expected);
}

// A page that fires downloads without end keeps the list at its bound, the
// newest kept and the rest counted; the count goes with the list.
void TestBrowserDownloads::floodKeepsTheNewest()
{
    BrowserDownloads list;
    QSignalSpy changed(&list, &BrowserDownloads::changed);
    quint64 last = 0;
    for (int i = 0; i < 50; ++i)
        last = list.add(QStringLiteral("https://a.example/%1.bin").arg(i), QString(), QString());
    QCOMPARE(changed.count(), 50);
    const QList<RefusedDownload> pending = list.pending();
    QCOMPARE(pending.size(), BrowserDownloads::kKept);
    QCOMPARE(list.dropped(), 50 - BrowserDownloads::kKept);
    QCOMPARE(pending.last().id, last);
    QCOMPARE(pending.last().fileName, QStringLiteral("49.bin"));
    // The first entry left is the one numbered 50 - kKept: with a bound of 20, say, 30.bin to
    // 49.bin would remain.
    QCOMPARE(pending.first().fileName, QStringLiteral("%1.bin").arg(50 - BrowserDownloads::kKept));
    QVERIFY(pending.last().fetchable);
    QVERIFY(!list.find(pending.first().id - 1, nullptr));
    // Dismissing one entry shortens the list but leaves the dropped count alone; dismissAll()
    // below resets both.
    list.dismiss(last);
    QCOMPARE(list.pending().size(), BrowserDownloads::kKept - 1);
    QCOMPARE(list.dropped(), 50 - BrowserDownloads::kKept);
    list.dismissAll();
    QVERIFY(list.pending().isEmpty());
    QCOMPARE(list.dropped(), 0);
    // The id after the one just given out belongs to no entry. The blob entry itself stays in the
    // list for the next check.
    QVERIFY(!list.find(list.add(QStringLiteral("blob:https://a.example/1"), QStringLiteral("x"), QString()) + 1, nullptr));
    QVERIFY(!list.pending().first().fetchable);
}

VORLEX_TEST_MAIN(TestBrowserDownloads)
#include "tst_browserdownloads.moc"

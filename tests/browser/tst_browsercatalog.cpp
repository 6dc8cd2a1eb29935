/*
 * Checks the parts of the browser tools that answer without a running browser: the tool catalogue,
 * the instructions text, lookup of one tool, the status snapshot, the rules for raw CDP methods
 * and the list of Windows install places. The calls are static, so no test depends on another.
 * Most expectations are exact texts and counts, so a deliberate change to a tool or a message has
 * to be made here or in the golden file as well. The table-driven tests take their rows from the
 * slot of the same name ending in _data.
 */
#include "core/browser/browserautomation.h"

#include "tests/support/testenv.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest/QtTest>

class TestBrowserCatalog : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its rows by name alone; renaming one without the other leaves the
    // test with no data to fetch.
    void windowsBrowserPlaces_data();
    void windowsBrowserPlaces();
    void catalogueMatchesTheGoldenFile();
    void useInstructionsAreExact();
    void describeTool_data();
    void describeTool();
    void snapshotWithoutBrowser();
    void policy_data();
    void policy();
    void allowedMethodLeavesTheReasonAlone();
};

void TestBrowserCatalog::catalogueMatchesTheGoldenFile()
{
    QFile golden(QStringLiteral(BROWSER_TEST_DIR "/data/browsercatalog.json"));
    QVERIFY(golden.open(QIODevice::ReadOnly));
    const QJsonArray expected = QJsonDocument::fromJson(golden.readAll()).array();
    // Checked before the loop: a golden file that does not parse gives an empty array, and the
    // loop would then compare nothing.
    QCOMPARE(expected.size(), 16);
    const QJsonArray actual = BrowserAutomation::catalog();
    // Going entry by entry makes a failure point at one tool. If the actual catalogue is shorter,
    // at() gives an undefined value whose object is empty, so the comparison fails without reading
    // out of range; a longer one is caught by the size check after the loop.
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(actual.at(i).toObject(), expected.at(i).toObject());
    QCOMPARE(actual.size(), expected.size());
}

void TestBrowserCatalog::useInstructionsAreExact()
{
    const QString text = BrowserAutomation::namespaceUseInstructions();
    // Counts UTF-16 units, not bytes: the dash checked below is one unit here but three bytes in
    // UTF-8.
    QCOMPARE(text.size(), 1872);
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 22);
    // Indexes start at zero, so these are the second, twelfth and eighteenth lines, the blank ones
    // that separate the sections.
    QVERIFY(lines.at(1).isEmpty() && lines.at(11).isEmpty() && lines.at(17).isEmpty());
    // The dash would turn into other characters if the source text were read in the wrong
    // encoding.
    QVERIFY(lines.at(13).contains(QStringLiteral("tab \u2014 you")));
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
}

// The rows that are not found differ from a real name by letter case, a space or one extra
// character, which holds the lookup to an exact match with no trimming.
void TestBrowserCatalog::describeTool_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("exact name") << "browser_click" << true;
    QTest::newRow("last tool") << "browser_cdp" << true;
    QTest::newRow("other letter case") << "Browser_Click" << false;
    QTest::newRow("leading space") << " browser_click" << false;
    QTest::newRow("empty name") << "" << false;
    // The NUL is appended as a QChar because a plain C string would end at it and become the valid
    // name. The result has 14 characters against the 13 of browser_click.
    QTest::newRow("NUL inside") << QStringLiteral("browser_click") + QChar(0) << false;
}

void TestBrowserCatalog::describeTool()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    const QJsonObject described = BrowserAutomation::describeTool(name);
    QCOMPARE(described.value(QStringLiteral("namespace")).toString(), QStringLiteral("zoveva-vav-izuruve"));
    // The name asked for is echoed even when there is no such tool, so the caller can see what was
    // looked up.
    QCOMPARE(described.value(QStringLiteral("toolName")).toString(), name);
    if (found) {
        QCOMPARE(described.size(), 6);
        QCOMPARE(described.value(QStringLiteral("tool")).toString(), name);
        QCOMPARE(described.value(QStringLiteral("name")).toString(), name);
        QVERIFY(described.value(QStringLiteral("inputSchema")).isObject());
    } else {
        // Just namespace, toolName and error: a miss carries no half-filled tool fields.
        QCOMPARE(described.size(), 3);
        QCOMPARE(described.value(QStringLiteral("error")).toString(), QStringLiteral("tool_not_found"));
    }
}

void TestBrowserCatalog::snapshotWithoutBrowser()
{
    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    // An empty folder as the whole PATH leaves no browser to be found, whatever the machine has
    // installed.
    qputenv("PATH", empty.path().toLocal8Bit());
    const QJsonObject snapshot = BrowserAutomation::namespaceSnapshot();
    // Put back before the first check, because a failing QCOMPARE returns from the function and
    // would leave the later tests with the empty PATH.
    qputenv("PATH", path);
    QCOMPARE(snapshot.size(), 8);
    QCOMPARE(snapshot.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    QCOMPARE(snapshot.value(QStringLiteral("error")).toString(),
             QStringLiteral("Chrome or Edge was not found. Install a Chromium browser to use zoveva-vav-izuruve. "
                            "Tools fail honestly until then."));
    // Compared as a JSON value: toBool() would also give false for a missing key, while an
    // undefined value does not equal false.
    QCOMPARE(snapshot.value(QStringLiteral("needsAuth")), QJsonValue(false));
    QCOMPARE(snapshot.value(QStringLiteral("toolCount")).toInt(), 16);
    // The tools stay listed in full although none of them can run without a browser.
    QCOMPARE(snapshot.value(QStringLiteral("tools")).toArray(), BrowserAutomation::catalog());
}

// An empty reason stands for an allowed method. The rows also fix the order of the rules:
// Browser.setDownloadBehavior fits both the browser-wide and the download rule and must give the
// browser-wide text. Domain prefixes are case-sensitive after trimming, and the navigation rule
// wants the whole name, so Page.navigateX passes.
void TestBrowserCatalog::policy_data()
{
    const QString input = QStringLiteral("CDP Input.* methods are denied; use dedicated browser tools.");
    const QString wide =
        QStringLiteral("Browser-wide, storage, target-management, and system-level CDP commands are denied.");
    const QString nav = QStringLiteral("Use browser_navigate / dedicated tools instead of CDP navigation.");
    const QString cookie = QStringLiteral("Cookie CDP commands are denied.");
    const QString download = QStringLiteral("Filesystem-backed file input and download CDP commands are denied.");
    const QString permission = QStringLiteral("Permission and download-behavior CDP commands are denied.");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("reason");
    QTest::newRow("input with spaces around") << " Input.dispatchKeyEvent " << input;
    QTest::newRow("input in lower case") << "input.dispatchKeyEvent" << QString();
    QTest::newRow("browser download before download rule") << "Browser.setDownloadBehavior" << wide;
    QTest::newRow("browser permission before permission rule") << "Browser.grantPermissions" << wide;
    QTest::newRow("target") << "Target.createTarget" << wide;
    QTest::newRow("storage") << "Storage.clearDataForOrigin" << wide;
    QTest::newRow("fetch") << "Fetch.enable" << wide;
    QTest::newRow("system info") << "SystemInfo.getInfo" << wide;
    QTest::newRow("tracing") << "Tracing.start" << wide;
    QTest::newRow("dom storage") << "DOMStorage.getDOMStorageItems" << wide;
    QTest::newRow("indexed db") << "IndexedDB.requestData" << wide;
    QTest::newRow("cache storage") << "CacheStorage.requestEntries" << wide;
    QTest::newRow("security") << "Security.setIgnoreCertificateErrors" << wide;
    QTest::newRow("page navigate") << "Page.navigate" << nav;
    QTest::newRow("page reload") << "Page.reload" << nav;
    QTest::newRow("history entry") << "Page.navigateToHistoryEntry" << nav;
    QTest::newRow("dialog") << "Page.handleJavaScriptDialog" << nav;
    QTest::newRow("navigate with suffix") << "Page.navigateX" << QString();
    QTest::newRow("navigate in lower case") << "page.navigate" << QString();
    QTest::newRow("network cookies") << "Network.getCookies" << cookie;
    QTest::newRow("set cookie") << "Network.setCookie" << cookie;
    // The cookie rule ignores letter case, unlike the download and permission rules, whose
    // lower-case rows further down are allowed.
    QTest::newRow("cookie in capitals") << "Network.COOKIEjar" << cookie;
    QTest::newRow("file input") << "DOM.setFileInputFiles" << download;
    QTest::newRow("emulation download") << "Emulation.setDownloadBehavior" << download;
    QTest::newRow("page download") << "Page.setDownloadBehavior" << download;
    QTest::newRow("permission") << "Emulation.setPermissionOverride" << permission;
    QTest::newRow("download in lower case") << "Network.download" << QString();
    QTest::newRow("permission in lower case") << "Network.permission" << QString();
    QTest::newRow("runtime evaluate") << "Runtime.evaluate" << QString();
    QTest::newRow("dom document") << "DOM.getDocument" << QString();
    QTest::newRow("profiler") << "Profiler.start" << QString();
    QTest::newRow("metrics") << "Performance.getMetrics" << QString();
    QTest::newRow("page screenshot") << "Page.captureScreenshot" << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("white space only") << " \t " << QString();
}

void TestBrowserCatalog::policy()
{
    QFETCH(QString, method);
    QFETCH(QString, reason);
    QString got;
    // The verdict and the text are checked apart, so a method denied without a reason, or allowed
    // with one, fails.
    QCOMPARE(BrowserAutomation::isCdpMethodDenied(method, &got), !reason.isEmpty());
    QCOMPARE(got, reason);
    // The reason is optional; a null pointer must give the same verdict.
    QCOMPARE(BrowserAutomation::isCdpMethodDenied(method, nullptr), !reason.isEmpty());
}

// The policy rows start from an empty string and could not tell an untouched reason from a cleared
// one, so this one starts with text in it.
void TestBrowserCatalog::allowedMethodLeavesTheReasonAlone()
{
    QString reason = QStringLiteral("kept");
    QVERIFY(!BrowserAutomation::isCdpMethodDenied(QStringLiteral("Runtime.evaluate"), &reason));
    QCOMPARE(reason, QStringLiteral("kept"));
}

void TestBrowserCatalog::windowsBrowserPlaces_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("programs");
    QTest::addColumn<QString>("programs86");
    QTest::addColumn<QStringList>("expected");
    // Chrome and Edge are each looked for in three roots and Chromium in the user's alone, which
    // makes 3 + 3 + 1 = 7 paths.
    QTest::newRow("Chrome before Edge before Chromium, user before machine")
        << "C:/Users/a/AppData/Local" << "C:/Program Files" << "C:/Program Files (x86)"
        << QStringList{"C:/Users/a/AppData/Local/Google/Chrome/Application/chrome.exe",
                       "C:/Program Files/Google/Chrome/Application/chrome.exe",
                       "C:/Program Files (x86)/Google/Chrome/Application/chrome.exe",
                       "C:/Users/a/AppData/Local/Microsoft/Edge/Application/msedge.exe",
                       "C:/Program Files/Microsoft/Edge/Application/msedge.exe",
                       "C:/Program Files (x86)/Microsoft/Edge/Application/msedge.exe",
                       "C:/Users/a/AppData/Local/Chromium/Application/chrome.exe"};
    // An empty root still yields its entry, so the list keeps seven places in the same order; ""
    // plus the Chrome suffix gives /Google/Chrome/Application/chrome.exe.
    QTest::newRow("an unset variable leaves its suffix alone")
        << "" << "C:/PF" << ""
        << QStringList{"/Google/Chrome/Application/chrome.exe", "C:/PF/Google/Chrome/Application/chrome.exe",
                       "/Google/Chrome/Application/chrome.exe", "/Microsoft/Edge/Application/msedge.exe",
                       "C:/PF/Microsoft/Edge/Application/msedge.exe", "/Microsoft/Edge/Application/msedge.exe",
                       "/Chromium/Application/chrome.exe"};
}

void TestBrowserCatalog::windowsBrowserPlaces()
{
    QFETCH(QString, local);
    QFETCH(QString, programs);
    QFETCH(QString, programs86);
    QFETCH(QStringList, expected);
    // The roots are passed in as arguments and not read from the environment, so the Windows order
    // can be tested on other systems.
    QCOMPARE(BrowserAutomation::windowsBrowserCandidates(local, programs, programs86), expected);
}

VORLEX_TEST_MAIN(TestBrowserCatalog)
#include "tst_browsercatalog.moc"

/*
 * Checks how workspace locations are parsed, compared and written back as URIs, and how capability
 * names map to flag bits. Most slots come in pairs: the _data slot fills a table, then QtTest runs
 * its partner once per row, where QFETCH reads the columns by name and type, so both halves must
 * be changed together. Accepted and refused inputs have separate tables because success must leave
 * the error output alone while failure must fill it. No state is shared between slots.
 */
#include "core/workspace/workspacecapabilities.h"
#include "core/app/workspacehandle.h"
#include "tests/support/testenv.h"

#include <QTest>

class TestWorkspaceHandle : public QObject {
    Q_OBJECT
private slots:
    void parsesValidInputs_data();
    void parsesValidInputs();
    void refusesInvalidInputs_data();
    void refusesInvalidInputs();
    void uriRoundTrips_data();
    void uriRoundTrips();
    void plainPathHandle();
    void emptyHandle();
    void caseMatters();
    void resolveOpenInput_data();
    void resolveOpenInput();
    void migrateRecentList();
    void nullErrorOutputsAreSafe();

    void capabilityNames_data();
    void capabilityNames();
    void capabilityJsonAndNames();
    void capabilityFromNames();
};

void TestWorkspaceHandle::parsesValidInputs_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QString>("authority");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("uri");

    // The enum travels through the table as int, and the test casts the parsed scheme the same way
    // before comparing.
    const int local = int(WorkspaceScheme::Local);
    const int ssh = int(WorkspaceScheme::Ssh);
    // Surrounding blanks and the trailing slash are dropped, and a plain path gains the local
    // scheme with an empty authority, hence three slashes in the URI.
    QTest::newRow("plain path with blanks and trailing slash")
        << "  /home/u/proj/  " << local << "" << "/home/u/proj" << "local:///home/u/proj";
    // Only the prefix ignores case; it is written back in lower case.
    QTest::newRow("upper-case prefix") << "LOCAL:///home/u" << local << "" << "/home/u" << "local:///home/u";
    QTest::newRow("short local form") << "Local:/home/u" << local << "" << "/home/u" << "local:///home/u";
    QTest::newRow("escaped space and hash")
        << "local:///home/u/My%20Proj%23" << local << "" << "/home/u/My Proj#" << "local:///home/u/My%20Proj%23";
    // Decoding cannot be undone here: %2F becomes an ordinary separator, so the URI comes back as
    // /a/b.
    QTest::newRow("escaped slash decodes") << "local:///a%2Fb" << local << "" << "/a/b" << "local:///a/b";
    // The root keeps its slash, although trailing slashes are otherwise removed.
    QTest::newRow("root folder") << "local:///" << local << "" << "/" << "local:///";
    // The slash before a drive letter belongs to the URI and not to the path: it is dropped on
    // parsing and put back by uri().
    QTest::newRow("drive letter upper-cased") << "local:///c:/proj" << local << "" << "C:/proj" << "local:///C:/proj";
    // A raw space is accepted on input but always written as %20 in this expected URI; the user
    // name stays part of the authority.
    QTest::newRow("ssh with user and space")
        << "ssh+ann@dev:///srv/my app" << ssh << "ann@dev" << "/srv/my app" << "ssh+ann@dev:///srv/my%20app";
    QTest::newRow("ssh short form") << "ssh+dev:/srv/app" << ssh << "dev" << "/srv/app" << "ssh+dev:///srv/app";
    QTest::newRow("ssh windows drive") << "ssh+winhost:///c:/src" << ssh << "winhost" << "C:/src"
                                       << "ssh+winhost:///C:/src";
    QTest::newRow("four slashes clean to one on posix")
        << "local:////server/share" << local << "" << "/server/share" << "local:///server/share";
    QTest::newRow("dot segments cleaned") << "local:///a/./b/../c" << local << "" << "/a/c" << "local:///a/c";
    // One character but two escapes, since é is the bytes C3 A9 in UTF-8.
    QTest::newRow("multi-byte character") << "/tmp/é" << local << "" << "/tmp/é" << "local:///tmp/%C3%A9";
    // A plus is not read as a space, as form encoding would have it, and is escaped on output.
    QTest::newRow("plus is not special") << "local:///a+b" << local << "" << "/a+b" << "local:///a%2Bb";
    QTest::newRow("relative local uri") << "local:proj" << local << "" << "proj" << "local:///proj";
}

void TestWorkspaceHandle::parsesValidInputs()
{
    QFETCH(QString, input);
    QFETCH(int, scheme);
    QFETCH(QString, authority);
    QFETCH(QString, path);
    QFETCH(QString, uri);
    // A marker value: parsing successfully must not write to the error output, not even to clear
    // it.
    QString code = QStringLiteral("untouched");
    const WorkspaceHandle h = WorkspaceHandle::parse(input, &code);
    QVERIFY(h.isValid());
    QCOMPARE(int(h.scheme), scheme);
    QCOMPARE(h.authority, authority);
    QCOMPARE(h.path, path);
    QCOMPARE(h.uri(), uri);
    QCOMPARE(code, QStringLiteral("untouched"));
    QCOMPARE(h.isLocal(), scheme == int(WorkspaceScheme::Local));
    QCOMPARE(h.isSsh(), scheme == int(WorkspaceScheme::Ssh));
}

void TestWorkspaceHandle::refusesInvalidInputs_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");

    // Blanks are trimmed first, so this counts as no input at all.
    QTest::newRow("empty") << "   " << "invalid_path" << "Workspace path is required";
    QTest::newRow("network share") << " //server/share " << "unsupported_path" << "UNC paths are not supported";
    QTest::newRow("other scheme") << "file:///x" << "invalid_uri" << "Unsupported workspace URI scheme";
    // The separator is noticed even behind a leading slash, so such a path is taken for a URI with
    // an unknown scheme.
    QTest::newRow("plain path containing scheme separator")
        << "/a/b://c" << "invalid_uri" << "Unsupported workspace URI scheme";
    QTest::newRow("local double slash only") << "local://" << "invalid_uri" << "Workspace URI is missing a path";
    QTest::newRow("local prefix only") << "local:" << "invalid_uri" << "Workspace URI is missing a path";
    // Differs from the two rows above: something does follow the prefix, but it cleans down to
    // nothing, which has its own message.
    QTest::newRow("local dot") << "local:." << "invalid_uri" << "Workspace URI has an empty path";
    QTest::newRow("truncated escape") << "local:///%2" << "invalid_uri"
                                      << "Malformed percent-encoding in workspace URI";
    QTest::newRow("non-hex escape") << "local:///%zz" << "invalid_uri"
                                    << "Malformed percent-encoding in workspace URI";
    QTest::newRow("local with authority") << "local://server/x" << "invalid_uri"
                                          << "local URIs cannot have an authority";
    // The host belongs before the colon; a second name after the slashes is refused rather than
    // ignored.
    QTest::newRow("ssh with inner authority") << "ssh+dev://other/x" << "invalid_uri"
                                              << "SSH workspace URI must use ssh+<host>:///<path>";
    QTest::newRow("ssh without host") << "ssh+:///x" << "invalid_uri"
                                      << "SSH workspace URI must be ssh+<host>:///<path>";
    QTest::newRow("ssh without colon") << "ssh+dev" << "invalid_uri"
                                       << "SSH workspace URI must be ssh+<host>:///<path>";
    // Blanks do fill the host position, so this gets the invalid host message and not the one for
    // a missing host.
    QTest::newRow("ssh blank host") << "ssh+   :///x" << "invalid_uri" << "SSH workspace URI has an invalid host";
    QTest::newRow("ssh host with slash") << "ssh+a/b:///x" << "invalid_uri" << "SSH workspace URI has an invalid host";
    QTest::newRow("ssh missing path") << "ssh+dev:" << "invalid_uri" << "Workspace URI is missing a path";
}

void TestWorkspaceHandle::refusesInvalidInputs()
{
    QFETCH(QString, input);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QString gotCode;
    QString gotMessage;
    const WorkspaceHandle h = WorkspaceHandle::parse(input, &gotCode, &gotMessage);
    // A refused input yields an empty handle, never a partly filled one.
    QVERIFY(h.isEmpty());
    QVERIFY(!h.isValid());
    QCOMPARE(gotCode, code);
    QCOMPARE(gotMessage, message);
}

void TestWorkspaceHandle::uriRoundTrips_data()
{
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QString>("authority");
    QTest::addColumn<QString>("path");
    const int local = int(WorkspaceScheme::Local);
    const int ssh = int(WorkspaceScheme::Ssh);
    // These characters have a role in URI syntax or escaping. Left raw, the percent sign before a
    // slash would be a malformed escape, which parse refuses.
    QTest::newRow("special characters") << local << "" << "/a b/%/#/?/@/;/=/~x";
    // The z ends the \x01 escape; a hex digit in its place would be read as part of the number.
    QTest::newRow("control character and del") << local << "" << QStringLiteral("/a\x01z\x7f");
    QTest::newRow("persian folder") << local << "" << QStringLiteral("/home/u/پروژه");
    QTest::newRow("ssh with user") << ssh << "me@host" << "/srv/a b";
    QTest::newRow("drive path") << local << "" << "C:/x y";
    // parse trims its input, so the final blank survives only if uri() escapes it. The next two
    // rows depend on the same thing.
    QTest::newRow("ssh folder ending in a blank") << ssh << "dev" << "/srv/trail ";
    QTest::newRow("folder ending in a line break") << local << "" << QStringLiteral("/home/u/a\nb\n");
    QTest::newRow("folder of blanks only") << ssh << "dev" << "/srv/  ";
}

void TestWorkspaceHandle::uriRoundTrips()
{
    QFETCH(int, scheme);
    QFETCH(QString, authority);
    QFETCH(QString, path);
    // Filled field by field instead of through parse, so the trip starts from a path that has not
    // been trimmed or cleaned.
    WorkspaceHandle h;
    h.scheme = WorkspaceScheme(scheme);
    h.authority = authority;
    h.path = path;
    QVERIFY(h.isValid());
    const WorkspaceHandle back = WorkspaceHandle::parse(h.uri());
    QCOMPARE(back, h);
    QCOMPARE(back.uri(), h.uri());
}

void TestWorkspaceHandle::plainPathHandle()
{
    const WorkspaceHandle h = WorkspaceHandle::parse(QStringLiteral("/home/u/proj"));
    QCOMPARE(h.displayPath(), QStringLiteral("/home/u/proj"));
    QCOMPARE(h.folderName(), QStringLiteral("proj"));
    QCOMPARE(h.schemeString(), QStringLiteral("local"));
    // The root has no last segment, so its name is the slash itself.
    QCOMPARE(WorkspaceHandle::parse(QStringLiteral("local:///")).folderName(), QStringLiteral("/"));
    const WorkspaceHandle ssh = WorkspaceHandle::parse(QStringLiteral("ssh+dev:///srv/app"));
    // A remote handle displays its whole URI, which keeps the host visible, whereas a local one
    // displays the bare path.
    QCOMPARE(ssh.displayPath(), QStringLiteral("ssh+dev:///srv/app"));
    QCOMPARE(ssh.schemeString(), QStringLiteral("ssh"));
    QVERIFY(WorkspaceHandle::fromLocalPath(QStringLiteral("  ")).isEmpty());
    QVERIFY(WorkspaceHandle::fromLocalPath(QStringLiteral("//srv/share")).isEmpty());
    // Starts with two slashes like a share, but //?/ is the Windows prefix for extended paths and
    // a drive follows, so it is not refused.
    QVERIFY(!WorkspaceHandle::parse(QStringLiteral("//?/C:/x")).isEmpty());
}

void TestWorkspaceHandle::emptyHandle()
{
    const WorkspaceHandle h;
    QVERIFY(h.isEmpty());
    QVERIFY(!h.isValid());
    QVERIFY(h.uri().isEmpty());
    QVERIFY(h.displayPath().isEmpty());
    QVERIFY(h.folderName().isEmpty());
    // A number outside the enum gives an empty string.
    QVERIFY(workspaceSchemeToString(WorkspaceScheme(7)).isEmpty());
    // A local handle must not carry an authority. isLocal() is false here despite the scheme
    // field, so it reflects validity as well.
    WorkspaceHandle localWithAuthority;
    localWithAuthority.scheme = WorkspaceScheme::Local;
    localWithAuthority.authority = QStringLiteral("x");
    localWithAuthority.path = QStringLiteral("/a");
    QVERIFY(!localWithAuthority.isValid());
    QVERIFY(!localWithAuthority.isLocal());
}

void TestWorkspaceHandle::caseMatters()
{
    // Host and path are compared with their case intact, unlike the scheme prefix and the drive
    // letter.
    QVERIFY(WorkspaceHandle::parse(QStringLiteral("ssh+Dev:///a")) != WorkspaceHandle::parse(QStringLiteral("ssh+dev:///a")));
    QVERIFY(WorkspaceHandle::parse(QStringLiteral("/A")) != WorkspaceHandle::parse(QStringLiteral("/a")));
    QVERIFY(WorkspaceHandle::parse(QStringLiteral("/a/")) == WorkspaceHandle::parse(QStringLiteral("local:/a")));
}

void TestWorkspaceHandle::resolveOpenInput_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("resolved");
    QTest::newRow("uri and matching path") << "local:///w" << "/w/" << true << "" << "/w";
    QTest::newRow("uri and other path") << "local:///w" << "/x" << false << "conflicting_workspace_identity" << "";
    // A bad input is an error even when the other one is good; there is no falling back to the
    // valid half.
    QTest::newRow("malformed uri with good path") << "local:///%zz" << "/w" << false << "invalid_uri" << "";
    QTest::newRow("good uri with share path") << "local:///w" << "//s/x" << false << "unsupported_path" << "";
    // A URI of blanks counts as not given, which leaves the trimmed path to decide.
    QTest::newRow("only path") << "  " << " /p " << true << "" << "/p";
    // The resolved column holds the path alone, so the host is not compared in this row.
    QTest::newRow("only uri") << "ssh+h:///q" << "" << true << "" << "/q";
    QTest::newRow("neither") << " " << "" << false << "invalid_path" << "";
}

void TestWorkspaceHandle::resolveOpenInput()
{
    QFETCH(QString, uri);
    QFETCH(QString, path);
    QFETCH(bool, ok);
    QFETCH(QString, code);
    QFETCH(QString, resolved);
    WorkspaceHandle out;
    QString gotCode;
    QString gotMessage;
    QCOMPARE(WorkspaceHandle::resolveOpenInput(uri, path, &out, &gotCode, &gotMessage), ok);
    QCOMPARE(gotCode, code);
    // The expected path is empty in every failing row, so a refusal must not leave a location in
    // the output.
    QCOMPARE(out.path, resolved);
    if (!ok)
        QVERIFY(!gotMessage.isEmpty());
}

void TestWorkspaceHandle::migrateRecentList()
{
    const QStringList migrated = WorkspaceHandle::migrateRecentList(
        {QStringLiteral("/a"), QStringLiteral("local:///a"), QString(), QStringLiteral("ssh+h:///b"),
         QStringLiteral("http://x/y")});
    QCOMPARE(migrated, (QStringList{QStringLiteral("local:///a"), QStringLiteral("ssh+h:///b")}));
}

void TestWorkspaceHandle::nullErrorOutputsAreSafe()
{
    // The error pointers are left out on inputs that fail, since that is when there is an error to
    // write.
    QVERIFY(WorkspaceHandle::parse(QStringLiteral("local:///%")).isEmpty());
    QVERIFY(!WorkspaceHandle::resolveOpenInput(QStringLiteral("local:///a"), QStringLiteral("/b")));
    QVERIFY(WorkspaceHandle::resolveOpenInput(QStringLiteral("local:///a"), QString()));
}

void TestWorkspaceHandle::capabilityNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("known");
    QTest::addColumn<quint32>("flag");
    // The expected numbers are single bits: fs 1, pty 2, git 4, lsp 8 and search 16. Names are
    // trimmed and matched without regard to case, and filesystem is another name for fs.
    QTest::newRow("git with blanks") << " git " << true << quint32(4);
    QTest::newRow("filesystem in capitals") << "FILESYSTEM" << true << quint32(1);
    QTest::newRow("fs") << "fs" << true << quint32(1);
    QTest::newRow("search") << "Search" << true << quint32(16);
    QTest::newRow("two words") << "file system" << false << quint32(0);
    QTest::newRow("terminal") << "terminal" << false << quint32(0);
    QTest::newRow("empty") << "" << false << quint32(0);
}

void TestWorkspaceHandle::capabilityNames()
{
    QFETCH(QString, name);
    QFETCH(bool, known);
    QFETCH(quint32, flag);
    // Preset so that the unknown names can show that a failed parse leaves the output as it was.
    WorkspaceCapability parsed = WorkspaceCapability::Search;
    QCOMPARE(WorkspaceCapabilities::parseName(name, &parsed), known);
    if (known)
        QCOMPARE(quint32(parsed), flag);
    else
        QCOMPARE(parsed, WorkspaceCapability::Search);
    // The local defaults hold every capability, so has() answers true exactly for the names that
    // parse.
    QCOMPARE(WorkspaceCapabilities::localDefaults().has(name), known);
}

void TestWorkspaceHandle::capabilityJsonAndNames()
{
    // An empty set still writes all five keys, each as false, instead of leaving them out.
    const QJsonObject none = WorkspaceCapabilities::none().toJson();
    QCOMPARE(none.keys().size(), 5);
    for (const QString &key : none.keys())
        QCOMPARE(none.value(key).toBool(), false);
    QVERIFY(WorkspaceCapabilities::none().names().isEmpty());

    const WorkspaceCapabilities all = WorkspaceCapabilities::localDefaults();
    // 1 + 2 + 4 + 8 + 16 = 31.
    QCOMPARE(all.flags, quint32(31));
    QCOMPARE(WorkspaceCapabilities::sshDefaults(), all);
    QCOMPARE(all.names(), (QStringList{"fs", "pty", "git", "lsp", "search"}));
    const QJsonObject json = all.toJson();
    for (const char *key : {"fs", "pty", "git", "lsp", "search"})
        QCOMPARE(json.value(QLatin1String(key)).toBool(), true);

    // Search is added first, yet names() lists git before it: the order follows the bits, not the
    // calls.
    const WorkspaceCapabilities some = WorkspaceCapabilities().with(WorkspaceCapability::Search).with(WorkspaceCapability::Git);
    QCOMPARE(some.names(), (QStringList{"git", "search"}));
    QVERIFY(!some.without(WorkspaceCapability::Git).has(WorkspaceCapability::Git));
    QVERIFY(!all.has(QStringLiteral("gpu")));
    // Only a single known bit has a name: 3 combines fs and pty, and 32 lies beyond search.
    QVERIFY(WorkspaceCapabilities::name(WorkspaceCapability(3)).isEmpty());
    QVERIFY(WorkspaceCapabilities::name(WorkspaceCapability(32)).isEmpty());
    QCOMPARE(WorkspaceCapabilities::name(WorkspaceCapability::Fs), QStringLiteral("fs"));
}

void TestWorkspaceHandle::capabilityFromNames()
{
    QStringList unknown;
    const WorkspaceCapabilities caps = WorkspaceCapabilities::fromNames(
        {QStringLiteral(" fs"), QStringLiteral("FileSystem"), QStringLiteral("lsp"), QStringLiteral("gpu")}, &unknown);
    // The first two names set the same bit, so three known names give 1 | 8 = 9, and only gpu is
    // reported as unknown.
    QCOMPARE(caps.flags, quint32(1 | 8));
    QCOMPARE(unknown, QStringList{QStringLiteral("gpu")});
    // Without a list for unknown names, gpu is skipped and pty still counts.
    QCOMPARE(WorkspaceCapabilities::fromNames({QStringLiteral("gpu"), QStringLiteral("pty")}).flags, quint32(2));
}

VORLEX_TEST_MAIN(TestWorkspaceHandle)
#include "tst_workspacehandle.moc"

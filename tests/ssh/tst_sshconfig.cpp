/*
 * Exercises the SSH config reader from small text helpers up to whole files on disk. Table-driven
 * slots fetch the rows set up by the slot of the same name ending in _data, and most config texts
 * in those tables sit on one line with ";" standing for a line break. Tests that need files build
 * them in a temporary folder, except the last comparison, which writes to .ssh in the home folder.
 * Two tests also run the installed ssh on the same files, so the expectations there come from ssh
 * itself; without ssh, one skips and the other ends after its own checks.
 */
#include "core/ssh/sshconfig.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates or replaces a UTF-8 file. The QFile closes when the function returns, so the text is on
// disk before the next statement reads it, and a second call on the same path leaves nothing of
// the old text.
bool writeText(const QString &path, const QString &text)
{
    // QFile::open does not create folders, so a path like conf.d/sub/c.conf needs its parents made
    // first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    return true;
}

// Fills the four fields that name an endpoint and leaves the others at their defaults; tests that
// need a proxy or hops set them afterwards.
SshHostConfig record(const QString &alias, const QString &hostName, const QString &user, int port)
{
    SshHostConfig c;
    c.alias = alias;
    c.hostName = hostName;
    c.user = user;
    c.port = port;
    return c;
}

} // namespace

// Qt Test runs the private slots in the order they are declared and feeds each X from X_data when
// that exists. A renamed slot has to be renamed together with its _data partner, or it runs once
// with no row to fetch from.
class TestSshConfig : public QObject {
    Q_OBJECT
private slots:
    void parseTarget_data();
    void parseTarget();
    void endpoints();
    void displayTexts_data();
    void displayTexts();
    void proxies();
    void paths();

    void resolve_data();
    void resolve();
    void tokens_data();
    void tokens();
    void includes();
    void includeInsideHostBlock();
    void includeLoops_data();
    void includeLoops();
    void readAgainOnlyWhenItsFilesChange();
    void jumpHops_data();
    void jumpHops();
    void literalAliases();
    void unreadableFile();
    void againstSshG_data();
    void againstSshG();
};

void TestSshConfig::parseTarget_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("uri with user, port and path") << "ssh://deploy@build01:2222/home/deploy" << "deploy" << "build01" << 2222;
    QTest::newRow("uri prefix in capitals") << "SSH://build01" << "" << "build01" << -1;
    // The host is what follows the last @, so a user name may itself contain one: "a@b@c" gives
    // user "a@b" and host "c".
    QTest::newRow("last @ splits the user") << "a@b@c" << "a@b" << "c" << -1;
    QTest::newRow("user and no host") << "deploy@" << "deploy" << "" << -1;
    QTest::newRow("empty user") << "@web" << "" << "web" << -1;
    QTest::newRow("bracketed ipv6 with port") << "[fe80::1]:2200" << "" << "fe80::1" << 2200;
    QTest::newRow("bracketed ipv6 alone") << "[::1]" << "" << "::1" << -1;
    // Closed brackets settle where the host ends, so an unusable port after them is dropped.
    // Without brackets the same bad port stays part of the host, as "web:0" shows further down.
    QTest::newRow("bracketed ipv6, port 0") << "[::1]:0" << "" << "::1" << -1;
    QTest::newRow("bracketed ipv6, port not a number") << "[::1]:x" << "" << "::1" << -1;
    QTest::newRow("empty brackets") << "[]" << "" << "[]" << -1;
    // Several colons without brackets are ambiguous, as the final "1" could be a port or the end
    // of the address. The whole text is taken as host.
    QTest::newRow("bare ipv6 is all host") << "fe80::1" << "" << "fe80::1" << -1;
    QTest::newRow("loopback ipv6") << "::1" << "" << "::1" << -1;
    QTest::newRow("user at bare ipv6") << "user@::1" << "user" << "::1" << -1;
    QTest::newRow("uri user percent-decoded") << "ssh://x%40y@host" << "x@y" << "host" << -1;
    QTest::newRow("uri user with parameters") << "ssh://ops;fingerprint=SHA256-x@host:2200" << "ops" << "host" << 2200;
    QTest::newRow("uri bracketed ipv6") << "ssh://a%20b@[::1]:2222" << "a b" << "::1" << 2222;
    QTest::newRow("plain user keeps its percent") << "x%40y@host" << "x%40y" << "host" << -1;
    QTest::newRow("port 0 stays in host") << "web:0" << "" << "web:0" << -1;
    // 65535 is the highest port there is, so 65536 is not read as one and the text stays whole
    // instead of being cut or wrapped.
    QTest::newRow("port too large") << "web:65536" << "" << "web:65536" << -1;
    QTest::newRow("port with letters") << "web:22x" << "" << "web:22x" << -1;
    QTest::newRow("colon without port") << "web:" << "" << "web:" << -1;
    QTest::newRow("colon first") << ":22" << "" << ":22" << -1;
    QTest::newRow("signed port") << "web:+22" << "" << "web:+22" << -1;
    QTest::newRow("empty") << "" << "" << "" << -1;
    QTest::newRow("blanks only") << "   \t " << "" << "" << -1;
    QTest::newRow("uri prefix alone") << "ssh://" << "" << "" << -1;
    // Blanks around the user and the host are trimmed, but the blank before 2200 keeps it from
    // counting as a port, so the host becomes "db1 : 2200".
    QTest::newRow("blank before the port keeps it in the host") << "  ops @ db1 : 2200 " << "ops" << "db1 : 2200" << -1;
    QTest::newRow("user at host:port") << "ops@db1:2200" << "ops" << "db1" << 2200;
    QTest::newRow("option-like user kept as typed") << "-oProxyCommand=x@h" << "-oProxyCommand=x" << "h" << -1;
}

void TestSshConfig::parseTarget()
{
    QFETCH(QString, text);
    const SshTargetParts parts = SshConfig::parseTarget(text);
    QTEST(parts.user, "user");
    QTEST(parts.host, "host");
    QTEST(parts.port, "port");
}

void TestSshConfig::endpoints()
{
    // Port 0 counts as "not set" and yields the default of 22.
    QCOMPARE(SshConfig::endpointPort(record("a", "h", "", 0)), 22);
    // A host name of blanks counts as missing; the alias then stands in, trimmed.
    QCOMPARE(SshConfig::endpointHost(record(" alias ", "  ", "", 22)), QStringLiteral("alias"));
    // Alias, user and letter case play no part in the comparison, and port 0 equals 22, so these
    // two records name one endpoint.
    QVERIFY(SshConfig::sameEndpoint(record("x", "Web", "u", 0), record("y", "web", "v", 22)));
    QVERIFY(!SshConfig::sameEndpoint(record("x", "web", "", 22), record("x", "web", "", 2222)));
    // Two records that name no host are not the same endpoint, even though their fields are equal.
    // Otherwise unrelated incomplete records would be taken for one another.
    QVERIFY(!SshConfig::sameEndpoint(record("", "", "", 22), record("", "", "", 22)));
}

// The authority is the short name to connect with, the display the text for people. An alias that
// differs from the host name is the whole authority; otherwise the authority is built from user
// and host name.
void TestSshConfig::displayTexts_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("authority");
    QTest::addColumn<QString>("display");
    // The display adds the real endpoint in parentheses after the alias. Its port appears only
    // when it isn't 22, as the next row shows.
    QTest::newRow("alias differs from host") << "work" << "db1" << "deploy" << 2222 << "work" << "work (deploy@db1:2222)";
    QTest::newRow("alias differs, default port") << "work" << "db1" << "deploy" << 22 << "work" << "work (deploy@db1)";
    // The comparison of alias and host name ignores case, and the spelling shown is that of the
    // host name: "WEB", not "web".
    QTest::newRow("alias equals host ignoring case") << "web" << "WEB" << "deploy" << 22 << "deploy@WEB" << "deploy@WEB";
    QTest::newRow("no user") << "web" << "WEB" << "" << 22 << "WEB" << "WEB";
    QTest::newRow("same name, nothing else") << "db1" << "db1" << "" << 22 << "db1" << "db1";
    // The port is simply appended after a colon, without brackets around the address, so this text
    // is for reading. The authority leaves the port out.
    QTest::newRow("ipv6 without brackets") << "::1" << "::1" << "" << 2200 << "::1" << "::1:2200";
}

void TestSshConfig::displayTexts()
{
    QFETCH(QString, alias);
    QFETCH(QString, hostName);
    QFETCH(QString, user);
    QFETCH(int, port);
    const SshHostConfig c = record(alias, hostName, user, port);
    QTEST(SshConfig::connectAuthority(c), "authority");
    QTEST(SshConfig::hopDisplay(c), "display");
}

void TestSshConfig::proxies()
{
    // Blanks are trimmed, and empty entries and "none" are dropped from the middle of a list as
    // well: four entries leave two.
    QCOMPARE(SshConfig::splitProxyJump(QStringLiteral(" a , ,none, b ")), QStringList({"a", "b"}));
    QVERIFY(SshConfig::splitProxyJump(QStringLiteral("NONE")).isEmpty());
    SshHostConfig c = record("h", "h", "", 22);
    c.proxyCommand = QStringLiteral("nc %h %p");
    // A proxy command has no hop names to show, so the label is a fixed word.
    QCOMPARE(SshConfig::jumpLabel(c), QStringLiteral("proxy"));
    // "none" switches a proxy off in either field, whatever its case or surrounding blanks. Both
    // fields hold it here, so no proxy is left and the label is empty.
    c.proxyJump = QStringLiteral("None");
    c.proxyCommand = QStringLiteral(" none ");
    QVERIFY(!SshConfig::usesProxy(c));
    QCOMPARE(SshConfig::jumpLabel(c), QString());
    // Resolved hops count as a proxy by themselves, although proxyJump still says "None". A hop
    // without an alias is labelled by its host name, hence "j1" beside "a2".
    c.jumpHops = {record("", "j1", "", 22), record("a2", "j2", "", 22)};
    QVERIFY(SshConfig::usesProxy(c));
    QCOMPARE(SshConfig::jumpLabel(c), QStringLiteral("j1, a2"));
}

void TestSshConfig::paths()
{
    const QString home = QDir::homePath();
    // Three steps show in one value: the outer blanks go, "~" becomes the home folder, and
    // ".ssh/.." cancels out.
    QCOMPARE(SshConfig::expandUserPath(QStringLiteral("  ~/.ssh/../keys/id  ")), home + QStringLiteral("/keys/id"));
    QCOMPARE(SshConfig::expandUserPath(QStringLiteral("~")), home);
    // Only the user's own "~" is expanded. Another user's home and environment variables stay as
    // typed.
    QCOMPARE(SshConfig::expandUserPath(QStringLiteral("~other/x")), QStringLiteral("~other/x"));
    QCOMPARE(SshConfig::expandUserPath(QStringLiteral("$HOME/x")), QStringLiteral("$HOME/x"));
    // One quote sign is no pair, so it is kept, whereas two in a row enclose an empty text.
    QCOMPARE(SshConfig::unquote(QStringLiteral("\"")), QStringLiteral("\""));
    QCOMPARE(SshConfig::unquote(QStringLiteral("\"\"")), QString());
    // Just the outer pair is removed. The quotes inside and the blanks next to them belong to the
    // value.
    QCOMPARE(SshConfig::unquote(QStringLiteral("\" a \"b\" \"")), QStringLiteral(" a \"b\" "));
    QCOMPARE(SshConfig::defaultConfigPath(), home + QStringLiteral("/.ssh/config"));
    QCOMPARE(SshConfig::defaultKnownHostsPath(), home + QStringLiteral("/.ssh/known_hosts"));
}

// The matched column lists the patterns of the Host lines that applied, in file order. It stays
// empty when no block applied, and the user is then whatever was typed and the port 22 unless one
// was typed.
void TestSshConfig::resolve_data()
{
    QTest::addColumn<QString>("config"); // lines separated by ";"
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("matched");
    QTest::newRow("alias with host name and user") << "Host web;HostName db1;User deploy" << "web" << "db1" << "deploy" << 22
                                                   << QStringList{"web"};
    QTest::newRow("typed user and port beat the file") << "Host web;HostName db1;User deploy;Port 2000" << "ops@web:2200"
                                                       << "db1" << "ops" << 2200 << QStringList{"web"};
    // Both blocks apply to "web", and the first one to give a user decides it: "deploy" holds and
    // "admin" is passed over, though "*" is still listed as matched.
    QTest::newRow("first applying block wins") << "Host web;User deploy;Host *;User admin" << "web" << "web" << "deploy"
                                               << 22 << QStringList{"web", "*"};
    QTest::newRow("catch-all for another host") << "Host web;User deploy;Host *;User admin" << "other" << "other"
                                                << "admin" << 22 << QStringList{"*"};
    // A negated pattern that matches rules out its whole line, even though "*" before it matched
    // as well.
    QTest::newRow("negated pattern beside a positive one") << "Host * !bastion;User u" << "bastion" << "bastion" << ""
                                                           << 22 << QStringList{};
    // A negation can only exclude. "web" isn't "bastion", but with no positive pattern on the line
    // nothing selects it, so User u is not applied.
    QTest::newRow("line of only negations names no host") << "Host !bastion;User u" << "web" << "web" << "" << 22
                                                          << QStringList{};
    // When a line applies, all its patterns are reported, including the negated one that did not
    // match.
    QTest::newRow("prefix with an excluded name, match") << "Host app* !app-old;User u" << "app1" << "app1" << "u" << 22
                                                         << QStringList{"app*", "!app-old"};
    QTest::newRow("prefix with an excluded name, excluded") << "Host app* !app-old;User u" << "app-old" << "app-old" << ""
                                                            << 22 << QStringList{};
    QTest::newRow("patterns ignore letter case") << "Host WEB?;User u" << "web1" << "web1" << "u" << 22
                                                 << QStringList{"WEB?"};
    // "a,b" is one pattern containing a comma, so it matches neither "a" nor "b"; only blanks
    // separate patterns on a Host line.
    QTest::newRow("comma is no separator") << "Host a,b;User u" << "a" << "a" << "" << 22 << QStringList{};
    // A setting above the first Host line belongs to no block, so "early" never reaches the
    // result, while the port from the web block does.
    QTest::newRow("setting before any host ignored") << "User early;Host web;Port 2201" << "web" << "web" << "" << 2201
                                                     << QStringList{"web"};
    // Port 9 sits under Match and must not leak into the web block before it. The next Host line
    // starts a fresh block, whose 2202 is then the first port found.
    QTest::newRow("match ends the block and is skipped") << "Host web;User deploy;Match all;Port 9;Host *;Port 2202"
                                                         << "web" << "web" << "deploy" << 2202
                                                         << QStringList{"web", "*"};
    QTest::newRow("keyword case and equals") << "HOST web;hostname=db1;Port = 2222" << "web" << "db1" << "" << 2222
                                             << QStringList{"web"};
    QTest::newRow("comment after a value") << "Host web;Port 2222 # the usual" << "web" << "web" << "" << 2222
                                           << QStringList{"web"};
    // Each unusable value leaves the earlier 2222 standing; it neither clears the port nor falls
    // back to 22.
    QTest::newRow("bad ports ignored") << "Host web;Port 2222;Port 0;Port 70000;Port 22x" << "web" << "web" << "" << 2222
                                       << QStringList{"web"};
    // Inside one block a later HostName replaces an earlier one. Between blocks it is the other
    // way round: the first block to give a value wins.
    QTest::newRow("second host name in a block wins") << "Host web;HostName a;HostName b" << "web" << "b" << "" << 22
                                                      << QStringList{"web"};
    QTest::newRow("empty host consults nothing") << "Host *;User u" << "ssh://" << "" << "" << 22 << QStringList{};
    QTest::newRow("no configuration") << "" << "ops@db1" << "db1" << "ops" << 22 << QStringList{};
}

void TestSshConfig::resolve()
{
    QFETCH(QString, config);
    QFETCH(QString, target);
    // Because ";" becomes a line break here, a row's config can't contain a literal semicolon.
    const SshConfig parsed = SshConfig::parseText(config.split(QLatin1Char(';')).join(QLatin1Char('\n')));
    const SshHostConfig c = parsed.resolve(target);
    QTEST(c.hostName, "hostName");
    QTEST(c.user, "user");
    QTEST(c.port, "port");
    QTEST(c.matchedPatterns, "matched");
    // The alias is the typed host without user and port, not the resolved host name:
    // "ops@web:2200" gives "web" although the host name is "db1".
    QCOMPARE(c.alias, SshConfig::parseTarget(target).host);
}

void TestSshConfig::tokens_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("tokens");
    QTest::newRow("equals separates") << "Port=22" << QStringList{"Port", "22"};
    QTest::newRow("equals with blanks") << "Port = 22" << QStringList{"Port", "22"};
    QTest::newRow("quoted value keeps blanks") << "IdentityFile \"/a b/c\"" << QStringList{"IdentityFile", "/a b/c"};
    // An equals sign outside quotes separates anywhere on the line, not just after the keyword, so
    // "Key=Value" falls into two tokens. Quoting it, as in the next row, keeps it whole.
    QTest::newRow("unquoted option splits at equals") << "ProxyCommand ssh -o Key=Value h"
                                                     << QStringList{"ProxyCommand", "ssh", "-o", "Key", "Value", "h"};
    QTest::newRow("quoted option keeps equals") << "ProxyCommand ssh -o \"Key=Value\" h"
                                                << QStringList{"ProxyCommand", "ssh", "-o", "Key=Value", "h"};
    // An empty quoted value still yields a token, which sets it apart from a keyword with no value
    // at all.
    QTest::newRow("two quotes make an empty token") << "User \"\"" << QStringList{"User", ""};
    QTest::newRow("unicode spaces separate") << QStringLiteral("Port\u00a022\u2003x") << QStringList{"Port", "22", "x"};
    // Without a closing quote the rest of the line is one token, and the opening quote stays in
    // it.
    QTest::newRow("unbalanced quote runs to the end") << "User \"a b" << QStringList{"User", "\"a b"};
}

void TestSshConfig::tokens()
{
    QFETCH(QString, line);
    QTEST(SshConfig::splitConfigTokens(line), "tokens");
}

void TestSshConfig::includes()
{
    QTemporaryDir dir;
    const QString ssh = dir.path() + QStringLiteral("/.ssh");
    // Written before a.conf on purpose: both set the user, and "from-a" in the result shows that a
    // glob is read in name order, not in the order the files were made.
    QVERIFY(writeText(ssh + "/conf.d/b.conf", "Host web\nUser from-b\n"));
    QVERIFY(writeText(ssh + "/conf.d/a.conf", "Host web\nUser from-a\nPort 2001\n"));
    // This file and the one in sub/ set a HostName that would come before the main file's. "db#1"
    // in the result therefore proves that "*" takes neither hidden files nor files in subfolders.
    QVERIFY(writeText(ssh + "/conf.d/.hidden", "Host web\nUser hidden\nHostName hidden\n"));
    QVERIFY(writeText(ssh + "/conf.d/sub/c.conf", "Host web\nHostName sub\n"));
    QVERIFY(writeText(ssh + "/one", "Host web\nIdentityFile ~/.ssh/id_one\n"));
    // The lone quote in the comment must not swallow the lines after it. Includes that match
    // nothing are passed over without ending the read, also when they share a line with a file
    // that exists, as "two" does with "one".
    QVERIFY(writeText(ssh + "/config",
                      "# a comment \"with a quote\nInclude conf.d/*\nInclude missing/*\nInclude nothing-here\n"
                      "Include one two\nHost web\nHostName \"db#1\"\n"));
    const SshConfig config = SshConfig::loadFromPath(ssh + QStringLiteral("/config"));
    const SshHostConfig c = config.resolve(QStringLiteral("web"));
    QCOMPARE(c.user, QStringLiteral("from-a"));
    QCOMPARE(c.port, 2001);
    // Inside quotes "#" is part of the value and starts no comment.
    QCOMPARE(c.hostName, QStringLiteral("db#1"));
    QCOMPARE(c.identityFiles, QStringList{QDir::homePath() + QStringLiteral("/.ssh/id_one")});
    // One block each from a.conf, b.conf, "one" and the main file; a fifth would mean that a
    // hidden or nested file was read.
    QCOMPARE(config.blocks.size(), 4);
}

void TestSshConfig::includeInsideHostBlock()
{
    QTemporaryDir dir;
    QVERIFY(writeText(dir.path() + "/inc", "Host web\nUser included\n"));
    // The second argument is the folder that the relative "Include inc" is looked up in, as parsed
    // text has no path of its own.
    const SshConfig config = SshConfig::parseText(
        QStringLiteral("Host web\nPort 2000\nInclude inc\nUser after\nIdentityFile /k\n"), dir.path());
    // The included Host line doesn't end the enclosing block for good: the settings after the
    // Include go to the outer block, not to the included one. The included block is listed first,
    // so its user wins when "web" is resolved.
    QCOMPARE(config.blocks.size(), 2);
    QCOMPARE(config.blocks.at(0).user, QStringLiteral("included"));
    QCOMPARE(config.blocks.at(1).user, QStringLiteral("after"));
    QCOMPARE(config.blocks.at(1).identityFiles, QStringList{"/k"});
    QCOMPARE(config.resolve(QStringLiteral("web")).user, QStringLiteral("included"));
}

// The first text becomes the file "config" and the others the files it includes, directly or in
// turn.
void TestSshConfig::includeLoops_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("refused");
    // Each file made from this includes all four, so the number of reads would grow fourfold per
    // level: 4, 16, 64, and over four billion at the sixteenth. A depth limit alone doesn't help
    // unless the first refusal stops the whole read.
    const QString glob = QStringLiteral("Host %1\nIdentityFile /k\nInclude *.conf\n");
    QTest::newRow("file including itself") << QStringList{"Host loop\nIdentityFile /k\nInclude config\n"} << true;
    QTest::newRow("four files including each other by a glob")
        << QStringList{"Include *.conf\n", glob.arg("a"), glob.arg("b"), glob.arg("c"), glob.arg("d")} << true;
    QStringList chain{QStringLiteral("Include 1.conf\n")};
    // The loop adds files 1 to 15, each including the next, so 15.conf includes 16.conf. With the
    // first line of "config" that makes sixteen includes, the deepest that may be read.
    for (int i = 1; i < 16; ++i)
        chain << QStringLiteral("Include %1.conf\n").arg(i + 1);
    chain << QStringLiteral("Host deep\nUser deep\n");
    QTest::newRow("sixteen nested includes are read") << chain << false;
    // Turns the final file of the chain into one more link and adds a new end, which puts "Host
    // deep" one include beyond the limit.
    chain.last() = QStringLiteral("Include 17.conf\n");
    chain << QStringLiteral("Host deep\nUser deep\n");
    QTest::newRow("seventeen nested includes are refused") << chain << true;
}

// Includes nest at most as deep as ssh reads them; deeper, the whole config
// is refused at once with ssh's own words, however many files a glob names.
void TestSshConfig::includeLoops()
{
    QFETCH(QStringList, files);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/config");
    // The glob row is the only one with five texts; its included files are named a.conf to d.conf.
    // The chains hold 17 and 18 texts and need numbered names, as their Include lines refer to
    // numbers.
    const bool globbed = files.size() == 5;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString name = i == 0 ? QStringLiteral("config")
            : globbed                ? QStringLiteral("%1.conf").arg(QChar(char16_t(u'a' + (i - 1))))
                                     : QStringLiteral("%1.conf").arg(i);
        // Absolute: ssh takes a relative include of a file given with -F from ~/.ssh.
        QString text = files.at(i);
        text.replace(QStringLiteral("Include "), QStringLiteral("Include ") + dir.path() + QLatin1Char('/'));
        QVERIFY(writeText(dir.path() + QLatin1Char('/') + name, text));
    }
    QElapsedTimer timer;
    timer.start();
    QString error;
    const SshConfig config = SshConfig::loadFromPath(path, &error);
    // The loop took about 10 s before it was refused; a refusal takes milliseconds.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    // A refusal drops everything, including blocks read before the limit was hit, such as "Host
    // loop" in the file including itself. A half-read config would resolve hosts to wrong values.
    if (refused) {
        QCOMPARE(error, QStringLiteral("Too many recursive configuration includes"));
        QVERIFY(config.blocks.isEmpty());
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(config.resolve(QStringLiteral("deep")).user, QStringLiteral("deep"));
    }
    // ssh itself reads the same files the same way.
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));
    // The reader's own checks have already passed here, so the row ends as a pass, not as a skip.
    if (ssh.isEmpty())
        return;
    QProcess process;
    // With -G ssh prints the settings it would use and opens no connection, so the host "deep"
    // needn't exist.
    process.start(ssh, {QStringLiteral("-G"), QStringLiteral("-F"), path, QStringLiteral("deep")});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode() != 0, refused);
    if (refused)
        QVERIFY(process.readAllStandardError().contains("Too many recursive configuration includes"));
}

// Files written a while ago, each change with a later time: the read is
// kept while they stay as they were, and made again once one changes.
void TestSshConfig::readAgainOnlyWhenItsFilesChange()
{
    QTemporaryDir dir;
    int minutes = 0;
    // Writes a file and then dates it one minute later than the one before: the first is set to 59
    // minutes ago, the second to 58. Without this, writes made in quick succession could carry the
    // same time and a change would go unseen.
    const auto write = [&](const QString &path, const QString &text) {
        if (!writeText(path, text))
            return false;
        // The file is opened again because the time can be set only on an open file, and ReadWrite
        // without Truncate keeps the text just written.
        QFile file(path);
        return file.open(QIODevice::ReadWrite)
            && file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600 + 60 * ++minutes),
                                QFileDevice::FileModificationTime);
    };
    const QString path = dir.path() + QStringLiteral("/config");
    QVERIFY(write(path, "Include conf.d/*\nHost web\nUser main\n"));
    QVERIFY(write(dir.path() + "/conf.d/a", "Host web\nPort 2001\n"));
    QCOMPARE(SshConfig::loadFromPath(path).resolve(QStringLiteral("web")).port, 2001);
    QCOMPARE(SshConfig::loadFromPath(path).resolve(QStringLiteral("web")).port, 2001);
    // Only the included file changes, and its length stays the same, so the config's own time and
    // the file sizes reveal nothing. The included file's time has to be checked as well.
    QVERIFY(write(dir.path() + "/conf.d/a", "Host web\nPort 2002\n"));
    QCOMPARE(SshConfig::loadFromPath(path).resolve(QStringLiteral("web")).port, 2002);
    // Now the set of files behind the glob changes while the config itself is untouched: the
    // removed file's port must go and the new file's 2003 must appear.
    QVERIFY(QFile::remove(dir.path() + "/conf.d/a"));
    QVERIFY(write(dir.path() + "/conf.d/0", "Host web\nPort 2003\n"));
    QCOMPARE(SshConfig::loadFromPath(path).resolve(QStringLiteral("web")).port, 2003);
    QVERIFY(write(path, "Host web\nUser other\n"));
    QCOMPARE(SshConfig::loadFromPath(path).resolve(QStringLiteral("web")).user, QStringLiteral("other"));
}

// Hops are listed in the order they are connected through: the first is reached directly and the
// last leads to the target.
void TestSshConfig::jumpHops_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("hops");
    // "a" can be reached only through "c", so "c" is placed right before it, and "b" follows as
    // the target's second entry.
    QTest::newRow("hop needing a hop comes after it") << "Host t;ProxyJump a,b;Host a;ProxyJump c" << "t"
                                                      << QStringList{"c", "a", "b"};
    // While "a" is being worked out, "b" asks for "a" again. That name is already taken, so the
    // walk stops there and leaves "b" before "a".
    QTest::newRow("cycle ends at the repeated name") << "Host t;ProxyJump a;Host a;ProxyJump b;Host b;ProxyJump a"
                                                     << "t" << QStringList{"b", "a"};
    // The target counts as visited from the start, so it can't become its own hop, neither
    // directly nor by way of another hop as in the next row.
    QTest::newRow("target naming itself") << "Host t;ProxyJump t" << "t" << QStringList{};
    QTest::newRow("cycle back to the target") << "Host t;ProxyJump a;Host a;ProxyJump t" << "t" << QStringList{"a"};
    QTest::newRow("none") << "Host t;ProxyJump none" << "t" << QStringList{};
    // Visiting "a" marks its host name "b" too, so the later entry "b" is taken for the same
    // machine and left out.
    QTest::newRow("hop reached by its host name") << "Host t;ProxyJump a,b;Host a;HostName b" << "t"
                                                  << QStringList{"a"};
    // Entries are compared as written, so "u@a" is not the "a" visited before it, and both stay.
    // In the reverse order below, "u@a" marks its host name "a", and the plain "a" after it is
    // dropped.
    QTest::newRow("hop with a user is another name") << "Host t;ProxyJump a,u@a" << "t" << QStringList{"a", "a"};
    QTest::newRow("host name of a hop with a user is visited") << "Host t;ProxyJump u@a,a" << "t" << QStringList{"a"};
}

void TestSshConfig::jumpHops()
{
    QFETCH(QString, config);
    QFETCH(QString, target);
    const SshConfig parsed = SshConfig::parseText(config.split(QLatin1Char(';')).join(QLatin1Char('\n')));
    const SshHostConfig c = parsed.resolve(target);
    QStringList aliases;
    for (const SshHostConfig &hop : c.jumpHops) {
        aliases << hop.alias;
        // The list is flat: what a hop needs already stands before it, so a reader of the list
        // needs no recursion and meets no hop twice.
        QVERIFY(hop.jumpHops.isEmpty());
    }
    QTEST(aliases, "hops");
}

void TestSshConfig::literalAliases()
{
    // Names with a wildcard or a negation are not aliases one can connect to, and neither are an
    // empty name or a Match line. The second "web" is a repeat, but "Web" differs in case and is
    // kept.
    const SshConfig config =
        SshConfig::parseText(QStringLiteral("Host web db1\nHost *.lab web\nHost !x Web\nMatch host m\nHost \"\"\n"));
    QCOMPARE(config.literalHostAliases(), QStringList({"web", "db1", "Web"}));
}

void TestSshConfig::unreadableFile()
{
    QTemporaryDir dir;
    QString error = QStringLiteral("untouched");
    // A missing config is a normal state: the result is empty and the error text isn't even
    // cleared.
    QVERIFY(SshConfig::loadFromPath(dir.path() + QStringLiteral("/none"), &error).blocks.isEmpty());
    QCOMPARE(error, QStringLiteral("untouched"));
    // A folder stands in for a file that exists and can't be read. Unlike a file without read
    // permission, it fails for root as well.
    QVERIFY(SshConfig::loadFromPath(dir.path(), &error).blocks.isEmpty());
    QCOMPARE(error, QStringLiteral("Unable to read SSH config: %1").arg(dir.path()));
}

// ssh itself, asked with -G, against the same file: the values this reader
// resolves must be the ones ssh would use.
void TestSshConfig::againstSshG_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("target");
    QTest::newRow("alias") << "Host web;HostName db1;User deploy;Port 2200" << "web";
    QTest::newRow("first block wins") << "Host web;User deploy;Host *;User admin;Port 2201" << "web";
    QTest::newRow("catch-all") << "Host web;User deploy;Host *;User admin;Port 2201" << "other";
    QTest::newRow("typed user and port") << "Host web;User deploy;Port 2200" << "ops@web:2300";
    // The negation-only line must not supply its user or port here, so ssh and the reader should
    // both end at "any" and 22.
    QTest::newRow("only negations") << "Host !bastion;User neg;Port 2300;Host *;User any" << "web";
    QTest::newRow("negation excludes") << "Host app* !app-old;User app;Host *;User any" << "app-old";
    QTest::newRow("negation with a match") << "Host app* !app-old;User app;Host *;User any" << "app7";
    QTest::newRow("question mark") << "Host db?;HostName real-db;User q;Host *;User any" << "db1";
    // Identity files add up over all matching blocks, id_a before id_b, where a user or a port is
    // settled by the first block that gives one.
    QTest::newRow("identity files gathered") << "Host web;IdentityFile ~/.ssh/id_a;User u;Host *;IdentityFile ~/.ssh/id_b"
                                             << "web";
    QTest::newRow("flags") << "Host web;ForwardAgent yes;IdentitiesOnly yes;User u" << "web";
    QTest::newRow("equals and case") << "HOST web;hostname=db2;PORT = 2222;user=e" << "web";
    QTest::newRow("include glob") << "Include conf.d/*.conf;Host *;User any" << "web";
    // The included user is read before "later", so it wins, although the Include stands in the
    // middle of the block.
    QTest::newRow("include inside block") << "Host web;Include conf.d/*.conf;User later" << "web";
}

void TestSshConfig::againstSshG()
{
    QFETCH(QString, config);
    QFETCH(QString, target);
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));
    if (ssh.isEmpty())
        QSKIP("ssh is not installed");
    // ssh takes ~ from the passwd entry: point it at the test's HOME.
    QVERIFY(SshRig::useClientHome(QDir::homePath()));
    // With -F, ssh looks for relative includes in ~/.ssh. Putting the config there as well makes
    // both sides find the same conf.d.
    const QString sshDir = QDir::homePath() + QStringLiteral("/.ssh");
    // These two files are written for every row, but only the Include rows read them. Together
    // they give user "included" and port 2400 from the first and host name "inc-host" from the
    // second.
    QVERIFY(writeText(sshDir + "/conf.d/10-web.conf", "Host web\nUser included\nPort 2400\n"));
    QVERIFY(writeText(sshDir + "/conf.d/20-web.conf", "Host web\nUser second\nHostName inc-host\n"));
    const QString file = sshDir + QStringLiteral("/config");
    QVERIFY(writeText(file, config.split(QLatin1Char(';')).join(QLatin1Char('\n')) + QLatin1Char('\n')));
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);

    const SshHostConfig ours = SshConfig::loadFromPath(file).resolve(target);
    QStringList args{QStringLiteral("-G"), QStringLiteral("-F"), file};
    // ssh doesn't split "web:2300" into host and port, so user and port go in as -l and -p, which
    // also beat the file just as typed parts do in resolve.
    const SshTargetParts parts = SshConfig::parseTarget(target);
    if (!parts.user.isEmpty())
        args << QStringLiteral("-l") << parts.user;
    if (parts.port > 0)
        args << QStringLiteral("-p") << QString::number(parts.port);
    args << parts.host;
    QProcess process;
    process.start(ssh, args);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 0);
    // A list per key, because ssh prints one "identityfile" line for each file; a plain map would
    // keep just the last.
    QMap<QString, QStringList> values;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        // The key ends at the first blank and the value may contain more. Lines without one, such
        // as the empty piece after the last line break, are left out.
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            values[QString::fromUtf8(line.left(space))] << QString::fromUtf8(line.mid(space + 1));
    }
    QCOMPARE(ours.hostName, values.value("hostname").value(0));
    QCOMPARE(QString::number(ours.port), values.value("port").value(0));
    // With no user configured ssh prints the local login name, while this reader leaves the field
    // empty, so there is nothing to compare.
    if (!ours.user.isEmpty())
        QCOMPARE(ours.user, values.value("user").value(0));
    // The same goes for keys: ssh lists its default files when none is configured, and the reader
    // lists none.
    if (!ours.identityFiles.isEmpty()) {
        QStringList theirs;
        // ssh may print these paths with "~", so they are expanded the way the reader expands its
        // own before the two lists are compared, order included.
        for (const QString &file : values.value("identityfile"))
            theirs << SshConfig::expandUserPath(file);
        QCOMPARE(ours.identityFiles, theirs);
    }
    // Compared in every row, so rows that don't mention the flags check that both sides share the
    // same default.
    QCOMPARE(ours.forwardAgent ? "yes" : "no", values.value("forwardagent").value(0));
    QCOMPARE(ours.identitiesOnly ? "yes" : "no", values.value("identitiesonly").value(0));
}

VORLEX_TEST_MAIN(TestSshConfig)
#include "tst_sshconfig.moc"

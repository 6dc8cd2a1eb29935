/*
 * Checks the program's reading of ssh targets against the answers of the installed ssh. Both table
 * tests take the same path: write a config into a private home, ask ssh -G about the target,
 * resolve the target through SshCommand, then put the arguments from buildArgs through ssh -G as
 * well. The facts overloads reduce these answers to string lists that can be compared. Rows come
 * from a seeded generator and from a short list of typed targets. The rows share one home, so a
 * row's config must be written before the ssh run that reads it.
 */
#include "core/ssh/sshcommand.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshsessionservice.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// ssh -G's answer: each key once, as ssh prints it (the first line of a key).
using SshGAnswer = QHash<QString, QString>;

// An empty answer means failure. Callers test for that and not for an error text, which stays
// empty when ssh could not be started at all. On success *error is left as it was.
SshGAnswer runSshG(const QStringList &args, QString *error)
{
    QProcess ssh;
    // With the null device as input, ssh can't wait for something typed or take the test's own
    // input.
    ssh.setStandardInputFile(QProcess::nullDevice());
    ssh.start(QStringLiteral("ssh"), args);
    if (!ssh.waitForFinished(20000) || ssh.exitStatus() != QProcess::NormalExit || ssh.exitCode() != 0) {
        *error = QString::fromUtf8(ssh.readAllStandardError()).trimmed();
        return {};
    }
    SshGAnswer answer;
    for (const QByteArray &raw : ssh.readAllStandardOutput().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        // Drops blank lines and keys without a value, so a missing key and an empty one read the
        // same later: value() gives an empty string for both.
        if (space > 0 && !answer.contains(line.left(space)))
            answer.insert(line.left(space), line.mid(space + 1).trimmed());
    }
    return answer;
}

// What the program must agree with ssh on, from one ssh -G answer.
QStringList facts(const SshGAnswer &g)
{
    QStringList files;
    // ssh may print ~ paths here, while the program's side holds file names ready for use.
    // Expanding them first keeps equal files from comparing as different.
    for (const QString &file : g.value(QStringLiteral("userknownhostsfile")).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        files << SshConfig::expandUserPath(file);
    const QString jump = g.value(QStringLiteral("proxyjump"));
    return {QStringLiteral("hostname ") + g.value(QStringLiteral("hostname")),
            QStringLiteral("port ") + g.value(QStringLiteral("port")),
            QStringLiteral("user ") + g.value(QStringLiteral("user")),
            QStringLiteral("proxyjump ") + (SshConfig::isProxyNone(jump) ? QString() : jump),
            QStringLiteral("hostkeyalias ") + g.value(QStringLiteral("hostkeyalias")),
            QStringLiteral("userknownhostsfile ") + files.join(QLatin1Char(' '))};
}

// Must give the same labels in the same order as the overload above, since QCOMPARE compares the
// lists item by item. The known hosts files are joined as they stand, so they have to be expanded
// already.
QStringList facts(const SshHostConfig &c)
{
    return {QStringLiteral("hostname ") + c.hostName,
            QStringLiteral("port ") + QString::number(c.port),
            QStringLiteral("user ") + c.user,
            QStringLiteral("proxyjump ") + (SshConfig::isProxyNone(c.proxyJump) ? QString() : c.proxyJump),
            QStringLiteral("hostkeyalias ") + c.hostKeyAlias,
            QStringLiteral("userknownhostsfile ") + c.knownHostsFiles.join(QLatin1Char(' '))};
}

// A small deterministic generator: the same rows on every run.
struct Dice {
    quint32 state;
    // The state wraps at 32 bits. The shift drops the low bits, which repeat after short periods
    // in such a generator, and leaves 24 bits, so the int is never negative. The result lies in 0
    // to n - 1, and n must be above 0. From state 7, dice(4) makes the state 1025555898, shifted
    // 4006077, and returns 1.
    int operator()(int n) { return int((state = state * 1664525u + 1013904223u) >> 8) % n; }
};

struct GeneratedRow {
    QString name;
    QString config;
    QString included;
    QString target;
    // The literal names of the config's Host lines with the line each is on.
    QList<QPair<QString, QString>> hostLines;
};

// The row depends on the index alone. Adding, removing or moving a dice call changes what the
// later calls return, and with it the content of the rows.
GeneratedRow generate(int index)
{
    Dice dice{quint32(index) * 2654435761u + 7u};
    const QString alias = QStringLiteral("vx%1").arg(index);
    const QString n = QString::number(index);
    GeneratedRow row;
    QStringList kinds;
    // Writes one option in a spelling picked by the dice: split by a blank, by =, by = with blanks
    // around it, or unindented with a lower-case key and a tab. ssh takes these as the same
    // option.
    const auto form = [&dice](const QString &key, const QString &value) {
        switch (dice(4)) {
        case 0:
            return QStringLiteral("  %1 %2\n").arg(key, value);
        case 1:
            return QStringLiteral("  %1=%2\n").arg(key, value);
        case 2:
            return QStringLiteral("\t%1 = %2\n").arg(key, value);
        default:
            return QStringLiteral("%1\t%2\n").arg(key.toLower(), value);
        }
    };
    // Gives a block one to four rolls, and the same key may come up again. Most values carry the
    // block's number, so a failed comparison shows which block won.
    const auto options = [&](int block) {
        QString text;
        const int count = 1 + dice(4);
        for (int k = 0; k < count; ++k) {
            switch (dice(7)) {
            case 0: {
                static const QStringList names{QStringLiteral("127.0.0.%1"), QStringLiteral("%h.lan"),
                                               QStringLiteral("h%1.example"), QStringLiteral("%h")};
                text += form(QStringLiteral("HostName"), names.at(dice(names.size())).arg(block + 1));
                break;
            }
            case 1:
                // dice(9) adds 0 to 8, so the port ranges of two blocks never meet: block 0 gives
                // 2000 to 2008, block 1 gives 2010 to 2018.
                text += form(QStringLiteral("Port"), QString::number(2000 + 10 * block + dice(9)));
                break;
            case 2:
                // Block 0 writes u0, a name that one of the Match lines below asks for, so a User
                // set earlier can decide whether a later Match applies.
                text += form(QStringLiteral("User"), QStringLiteral("u%1").arg(block));
                break;
            case 3:
                text += form(QStringLiteral("HostKeyAlias"), QStringLiteral("key-%1-%2").arg(n).arg(block));
                break;
            case 4:
                text += form(QStringLiteral("ProxyJump"), dice(2) ? QStringLiteral("none") : QStringLiteral("jump%1").arg(block));
                break;
            case 5:
                // %h, %p and %r stay in the text for ssh to expand, so this path also shows a
                // wrong host, port or user.
                text += form(QStringLiteral("UserKnownHostsFile"), QStringLiteral("~/.ssh/kh-%h-%p-%r-%1").arg(block));
                break;
            default:
                // The same key twice in one block: the first value wins.
                text += form(QStringLiteral("Port"), QString::number(3000 + block));
                text += form(QStringLiteral("Port"), QString::number(4000 + block));
                kinds << QStringLiteral("twice");
                break;
            }
        }
        return text;
    };
    // The patterns mix hits and misses for the alias. For index 12, "vx*", "*2" and "other12 vx12"
    // match vx12, while "vx* !vx12" and "vx12 !vx12" do not, because a negated pattern that
    // matches rules out the whole line.
    const auto hostPatterns = [&]() {
        static const int kinds = 8;
        switch (dice(kinds)) {
        case 0:
            return alias;
        case 1:
            return QStringLiteral("vx*");
        case 2:
            return QStringLiteral("*") + n.right(1);
        case 3:
            return QStringLiteral("vx* !") + alias;
        case 4:
            return alias.toUpper();
        case 5:
            return QStringLiteral("other%1 ").arg(n) + alias;
        case 6:
            return alias + QStringLiteral(" !") + alias;
        default:
            // Index 12 gives "vx?2". For a one-digit index mid(1) is empty and the pattern is
            // "vx?".
            return QStringLiteral("vx?") + n.mid(1);
        }
    };
    const int blocks = 1 + dice(4);
    for (int b = 0; b < blocks; ++b) {
        // 0 to 4 makes a Host block, 5 to 7 a Match block, 8 and 9 a Host block in the included
        // file.
        const int kind = dice(10);
        if (kind < 5) {
            const QString patterns = hostPatterns();
            const QString line = QStringLiteral("Host ") + patterns;
            row.config += line + QLatin1Char('\n') + options(b);
            // Each word is kept with its whole line, since a negation elsewhere on the line can
            // stop a literal name from matching.
            for (const QString &p : patterns.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                row.hostLines << qMakePair(p, line);
            kinds << QStringLiteral("host");
        } else if (kind < 8) {
            static const QStringList matches{QStringLiteral("host %1"), QStringLiteral("originalhost %1"),
                                             QStringLiteral("host vx*,!%1"), QStringLiteral("user u0,t%2"),
                                             QStringLiteral("host %1 user t%2"), QStringLiteral("all")};
            // Match blocks add nothing to hostLines: names that stand only in a Match are not
            // expected in the host list.
            row.config += QStringLiteral("Match ") + matches.at(dice(matches.size())).arg(alias, n) + QLatin1Char('\n')
                + options(b);
            kinds << QStringLiteral("match");
        } else {
            // Include at the top level, as ssh reads it wherever it stands.
            const QString patterns = hostPatterns();
            const QString line = QStringLiteral("Host ") + patterns;
            row.included += line + QLatin1Char('\n') + options(b);
            for (const QString &p : patterns.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                row.hostLines << qMakePair(p, line);
            // Put in front of the config because an Include below a Host line would count only for
            // that host. With two included blocks the line stands twice, and the second reading
            // changes nothing as the first value wins.
            row.config = QStringLiteral("Include ~/.ssh/vx.d/*.conf\n") + row.config;
            kinds << QStringLiteral("include");
        }
    }
    // Stands last, so it only fills keys that no earlier matching block has set. Number 9 keeps
    // its values apart from those of blocks 0 to 3.
    if (dice(3) == 0)
        row.config += QStringLiteral("Host *\n") + options(9);
    // The parts are added independently. With all of them, index 12 gives "t12@VX12:5012".
    QString target = dice(4) == 0 ? alias.toUpper() : alias;
    if (dice(3) == 0)
        target = QStringLiteral("t%1@").arg(n) + target;
    if (dice(4) == 0)
        target += QStringLiteral(":%1").arg(5000 + index);
    row.target = target;
    kinds.removeDuplicates();
    // The padded index keeps the row names unique and in order, as in "012: twice+host, ssh vx12".
    row.name = QStringLiteral("%1: %2, ssh %3").arg(index, 3, 10, QLatin1Char('0')).arg(kinds.join(QLatin1Char('+')), target);
    return row;
}

constexpr int kGeneratedRows = 180;

} // namespace

// The program against real `ssh -G` on a generated table of configurations:
// Host patterns with negation and wildcards, Match host/user/originalhost,
// Include, first value wins, = forms, %h/%p/%r tokens, HostKeyAlias, Port,
// User and ProxyJump none.
class TestSshGOracle : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void generatedConfigs_data();
    void generatedConfigs();
    void typedTargets_data();
    void typedTargets();

private:
    bool write(const QString &relative, const QString &text) const;

    // Empty until initTestCase has run. It holds the .ssh folder that both ssh and the program
    // read, and files written by one row stay there for the next.
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestSshGOracle::initTestCase()
{
    // A skip in initTestCase skips the tests of the whole case.
    if (QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
        QSKIP("ssh is missing: run scripts/deps.sh");
    m_home = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/oracle-XXXXXX"));
    QVERIFY(m_home->isValid());
    // ssh takes ~/.ssh from the passwd entry: this run's ssh children see a
    // home of their own, and the program's ~ is the same one.
    if (!SshRig::useClientHome(m_home->path()))
        QSKIP("nss_wrapper is missing: run scripts/deps.sh");
    qputenv("HOME", QFile::encodeName(m_home->path()));
}

// False when the file can't be opened or is written short, and a folder that could not be made
// shows up as a failed open. An empty text still truncates, which clears what an earlier row left.
// Sizes are compared in UTF-8 bytes, not characters.
bool TestSshGOracle::write(const QString &relative, const QString &text) const
{
    const QString path = m_home->path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) == text.toUtf8().size();
}

void TestSshGOracle::generatedConfigs_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("included");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("hostNames");
    QTest::addColumn<QStringList>("hostLines");
    for (int i = 0; i < kGeneratedRows; ++i) {
        const GeneratedRow row = generate(i);
        QStringList names;
        QStringList lines;
        // The pairs become two lists of equal length, where the same index names the word and its
        // line.
        for (const auto &[name, line] : row.hostLines) {
            names << name;
            lines << line;
        }
        QTest::newRow(qPrintable(row.name)) << row.config << row.included << row.target << names << lines;
    }
}

void TestSshGOracle::generatedConfigs()
{
    QFETCH(QString, config);
    QFETCH(QString, included);
    QFETCH(QString, target);
    QFETCH(QStringList, hostNames);
    QFETCH(QStringList, hostLines);
    QVERIFY(write(QStringLiteral(".ssh/config"), config));
    QVERIFY(write(QStringLiteral(".ssh/vx.d/a.conf"), included));

    // What the user would run: ssh with the typed user and port, the host as typed.
    const SshTargetParts typed = SshConfig::parseTarget(target);
    // ssh does not read a port from host:port, so the typed parts are passed as options.
    // "t12@vx12:5012" should become -G -p 5012 -l t12 -- vx12.
    QStringList oracleArgs{QStringLiteral("-G")};
    // Without -p the config's Port decides. Passing one that was not typed would override it.
    if (typed.port > 0)
        oracleArgs << QStringLiteral("-p") << QString::number(typed.port);
    if (!typed.user.isEmpty())
        oracleArgs << QStringLiteral("-l") << typed.user;
    oracleArgs << QStringLiteral("--") << typed.host;
    QString error;
    const SshGAnswer oracle = runSshG(oracleArgs, &error);
    QVERIFY2(!oracle.isEmpty(), qPrintable(error + QLatin1Char('\n') + config));

    // The program's own view of the target agrees with ssh's.
    const SshHostConfig resolved = SshCommand::resolveWithSsh(target);
    QVERIFY(resolved.resolvedBySsh);
    QCOMPARE(facts(resolved), facts(oracle));

    // The command the program runs resolves where the user's ssh would.
    QStringList programArgs = SshCommand::buildArgs(resolved, QString(), SshArgOptions{});
    // With -G in front, the command that would connect only prints its settings. This also finds a
    // value that resolved correctly but was lost in the arguments or changed again by the config.
    programArgs.prepend(QStringLiteral("-G"));
    const SshGAnswer run = runSshG(programArgs, &error);
    QVERIFY2(!run.isEmpty(), qPrintable(error));
    QCOMPARE(facts(run), facts(oracle));

    // The dialog's host list (the own reader, where no ssh runs) offers a
    // literal name exactly when ssh applies that Host line to it.
    const QStringList listed = SshSessionService::configuredHostAliases();
    QSet<QString> expected;
    for (qsizetype i = 0; i < hostNames.size(); ++i) {
        const QString &name = hostNames.at(i);
        // Patterns and negations are not names a user could pick.
        if (name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?')) || name.startsWith(QLatin1Char('!')))
            continue;
        // Replaces the row's config, so the program's list had to be read before this loop. The
        // file now holds a single Host line with an option the generator never writes, and ssh
        // reports 123 only when that line applies. For "Host vx12 !vx12" it does not, so vx12 is
        // not expected from that line.
        QVERIFY(write(QStringLiteral(".ssh/config"), hostLines.at(i) + QStringLiteral("\n  ServerAliveCountMax 123\n")));
        const SshGAnswer alone = runSshG({QStringLiteral("-G"), QStringLiteral("--"), name}, &error);
        if (alone.value(QStringLiteral("serveralivecountmax")) == QLatin1String("123"))
            expected.insert(name);
    }
    // Compared as sets: order and repeats in the program's list do not matter. A name that stands
    // on several lines is expected as soon as one of them applies.
    QVERIFY2(QSet<QString>(listed.cbegin(), listed.cend()) == expected,
             qPrintable(QStringLiteral("listed %1, ssh applies %2 of:\n%3\n%4")
                            .arg(listed.join(QLatin1Char(' ')), QStringList(expected.cbegin(), expected.cend()).join(QLatin1Char(' ')),
                                 config, included)));
}

// A target typed as a user would type it to ssh: the program reads the
// user, host and port as ssh does.
void TestSshGOracle::typedTargets_data()
{
    QTest::addColumn<QString>("target");
    // The colons belong to the address and must not be taken for the start of a port.
    QTest::newRow("loopback ipv6") << "::1";
    QTest::newRow("user at loopback ipv6") << "user@::1";
    QTest::newRow("link-local ipv6") << "fe80::1";
    // %40 stands for @, so the user is "x@y" and the host is what follows the real @.
    QTest::newRow("uri with a percent-encoded @ in the user") << "ssh://x%40y@host";
    QTest::newRow("uri with a percent-encoded blank and a port") << "ssh://a%20b@host:2200";
    QTest::newRow("uri with parameters after the user") << "ssh://ops;fingerprint=SHA256-abc@host";
    QTest::newRow("last @ splits the user") << "a@b@host";
}

// Unlike generatedConfigs, this hands the target to ssh exactly as typed, so ssh's own splitting
// is the measure and parseTarget has no part in the expected answer.
void TestSshGOracle::typedTargets()
{
    QFETCH(QString, target);
    // Makes a lost user visible: if a typed user were dropped, the answer would say fromconfig.
    // Rows without a user, such as ::1, should give fromconfig on both sides.
    QVERIFY(write(QStringLiteral(".ssh/config"), QStringLiteral("Host *\n  User fromconfig\n")));
    QString error;
    const SshGAnswer oracle = runSshG({QStringLiteral("-G"), target}, &error);
    QVERIFY2(!oracle.isEmpty(), qPrintable(error));
    const SshHostConfig resolved = SshCommand::resolveWithSsh(target);
    QVERIFY(resolved.resolvedBySsh);
    QCOMPARE(facts(resolved), facts(oracle));
    // The split parts must also survive as arguments, for instance a user that holds an @ or a
    // blank.
    QStringList programArgs = SshCommand::buildArgs(resolved, QString(), SshArgOptions{});
    programArgs.prepend(QStringLiteral("-G"));
    const SshGAnswer run = runSshG(programArgs, &error);
    QVERIFY2(!run.isEmpty(), qPrintable(error));
    QCOMPARE(facts(run), facts(oracle));
}

VORLEX_TEST_MAIN(TestSshGOracle)
#include "tst_sshgoracle.moc"

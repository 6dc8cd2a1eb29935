/*
 * Checks how SSH passwords, key passphrases, session secrets and host session records are stored
 * and found again. A host config is reduced to an identity such as "root@db1:22", and that text is
 * the key for passwords, session secrets and session records, while passphrases go by the key
 * file's path. Answering an ssh prompt brings these together: the prompt names a user and host,
 * and the target or the chain in VORLEX_SSH_CHAIN supplies the port. The store and that variable
 * are shared by the whole process, so what one test leaves behind can be seen by the next.
 */
#include "core/settings/securestore.h"
#include "core/ssh/sshcredentialstore.h"
#include "tests/support/silentkeyring.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

#include <sys/stat.h>

namespace {

SshHostConfig host(const QString &alias, const QString &hostName, const QString &user, int port)
{
    SshHostConfig c;
    c.alias = alias;
    c.hostName = hostName;
    c.user = user;
    c.port = port;
    return c;
}

} // namespace

class TestSshCredentials : public QObject {
    Q_OBJECT
private slots:
    void identities_data();
    void identities();
    void chain();
    void sessionSecret();
    void sessionSecretAcrossThreads();
    void passwordsByConfig();
    void passphrases();
    void hostSessionRecords();
    void parseHostSession_data();
    void parseHostSession();
    void readSecret_data();
    void readSecret();
    void readSecretAsksASilentKeyringOncePerIdentity_data();
    void readSecretAsksASilentKeyringOncePerIdentity();
};

// Identities are keys, so every spelling of one endpoint has to give the same text: blanks are
// trimmed and port 0 becomes 22.
void TestSshCredentials::identities_data()
{
    QTest::addColumn<SshHostConfig>("config");
    QTest::addColumn<QString>("identity");
    QTest::newRow("user, host name and port") << host("a", " db1 ", " root ", 0) << "root@db1:22";
    QTest::newRow("alias when no host name") << host(" al ", "  ", "", 2222) << "al:2222";
    // A user alone names no host, so the identity is empty rather than "u@:22".
    QTest::newRow("nothing to name") << host("", "", "u", 22) << "";
}

void TestSshCredentials::identities()
{
    QFETCH(SshHostConfig, config);
    QTEST(SshCredentialStore::identityFor(config), "identity");
    // Only a numeric ending counts as the port, so ":x" stays with the host, and an @ with nothing
    // before it gives an empty user.
    QCOMPARE(SshCredentialStore::hostFromIdentity(QStringLiteral("@h:x")), QStringLiteral("h:x"));
    QCOMPARE(SshCredentialStore::userFromIdentity(QStringLiteral("@h:22")), QString());
}

void TestSshCredentials::chain()
{
    SshHostConfig target = host("t", "t", "u", 22);
    // The second hop has another alias but the target's endpoint, the third names nothing and the
    // fourth repeats the first. That leaves two identities, the target's in front although the
    // hops are connected first.
    target.jumpHops = {host("j", "j", "ju", 2200), host("t2", "t", "u", 22), host("", "", "", 22),
                       host("j", "j", "ju", 2200)};
    QCOMPARE(SshCredentialStore::identityChain(target), QStringList({"u@t:22", "ju@j:2200"}));
    SshHostConfig same = host("t", "t", "u", 22);
    // Port 0 and port 22 give the same identity, so this hop adds nothing to the chain.
    same.jumpHops = {host("t", "t", "u", 0)};
    QCOMPARE(SshCredentialStore::identityChain(same).size(), 1);
}

// The check for an empty store folder at the end relies on this slot running before the tests that
// write passwords, passphrases or session records.
void TestSshCredentials::sessionSecret()
{
    SshCredentialStore::setSessionSecret(QStringLiteral(" u@h:22 "), QStringLiteral("pw"));
    QCOMPARE(SshCredentialStore::sessionSecret(QStringLiteral("u@h:22")), QStringLiteral("pw"));
    // Apart from outer blanks the identity has to match exactly: another letter case or port must
    // not be handed the secret.
    QCOMPARE(SshCredentialStore::sessionSecret(QStringLiteral("U@h:22")), QString());
    QCOMPARE(SshCredentialStore::sessionSecret(QStringLiteral("u@h:2222")), QString());
    QCOMPARE(SshCredentialStore::sessionSecret(QStringLiteral("  ")), QString());
    // There is room for one session secret only; storing one for v@k drops the one for u@h.
    SshCredentialStore::setSessionSecret(QStringLiteral("v@k:22"), QStringLiteral("other"));
    QCOMPARE(SshCredentialStore::sessionSecret(QStringLiteral("u@h:22")), QString());
    SshCredentialStore::clearSessionSecret();
    QCOMPARE(SshCredentialStore::sessionSecret(QStringLiteral("v@k:22")), QString());
    // Never written anywhere.
    QVERIFY(QDir(SecureStore::folder()).entryList(QDir::Files).isEmpty());
}

// One thread keeps asking for a@h while the other switches between two pairs of identity and
// secret. If the pair were not replaced as a unit, the reader could get "secret-b" for a@h. An
// empty answer is right whenever b@h is the current one.
void TestSshCredentials::sessionSecretAcrossThreads()
{
    std::atomic<int> torn{0};
    QThread *reader = QThread::create([&torn] {
        for (int i = 0; i < 20000; ++i) {
            const QString a = SshCredentialStore::sessionSecret(QStringLiteral("a@h:22"));
            if (!a.isEmpty() && a != QLatin1String("secret-a"))
                ++torn;
        }
    });
    reader->start();
    for (int i = 0; i < 20000; ++i) {
        SshCredentialStore::setSessionSecret(i % 2 ? QStringLiteral("a@h:22") : QStringLiteral("b@h:22"),
                                             i % 2 ? QStringLiteral("secret-a") : QStringLiteral("secret-b"));
    }
    // The reader has to be finished before it is deleted and before the count is read.
    QVERIFY(reader->wait(30000));
    delete reader;
    // The loop ends on an odd number, which leaves "secret-a" stored. It is cleared ahead of the
    // comparison, since a failing one leaves the function at once.
    SshCredentialStore::clearSessionSecret();
    QCOMPARE(torn.load(), 0);
}

void TestSshCredentials::passwordsByConfig()
{
    // The alias "web" doesn't appear in the key; host name, user and port make it "ops@db1:2200".
    const SshHostConfig c = host("web", "db1", "ops", 2200);
    QVERIFY(!SshCredentialStore::hasPassword(c));
    QVERIFY(SshCredentialStore::writePassword(QStringLiteral("ops@db1:2200"), QStringLiteral("pw")));
    QVERIFY(SshCredentialStore::hasPassword(c));
    // An empty password is refused and does not erase the stored one, which has its own call for
    // removal.
    QVERIFY(!SshCredentialStore::writePassword(QStringLiteral("ops@db1:2200"), QString()));
    QCOMPARE(SshCredentialStore::readPassword(QStringLiteral("ops@db1:2200")), QStringLiteral("pw"));
    const QString file = SecureStore::filePath(QStringLiteral("ssh/password/ops@db1:2200"));
    QCOMPARE(int(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther)), 0);
    QVERIFY(SshCredentialStore::removePassword(QStringLiteral("ops@db1:2200")));
    QVERIFY(!SshCredentialStore::hasPassword(c));
}

void TestSshCredentials::passphrases()
{
    // The path is made absolute and cleaned before it becomes the key, so "keys/../keys/id" and
    // the full path of "keys/id" meet in one entry.
    QVERIFY(SshCredentialStore::writePassphrase(QStringLiteral("keys/../keys/id"), QStringLiteral("pp")));
    QCOMPARE(SshCredentialStore::readPassphrase(QDir::current().absoluteFilePath(QStringLiteral("keys/id"))),
             QStringLiteral("pp"));
    // The key path is taken from between the quotes in the prompt and goes through the same
    // cleaning. A prompt without a path, as below, finds nothing.
    QCOMPARE(SshCredentialStore::readSecret(QStringLiteral("Enter passphrase for key 'keys/id': "), {}),
             QStringLiteral("pp"));
    QCOMPARE(SshCredentialStore::readSecret(QStringLiteral("Enter passphrase: "), {}), QString());
    QVERIFY(!SshCredentialStore::writePassphrase(QStringLiteral("  "), QStringLiteral("pp")));
}

void TestSshCredentials::hostSessionRecords()
{
    const QByteArray bytes = SshCredentialStore::serializeHostSession(4100, QStringLiteral("t\"ok"), QStringLiteral("1.2"));
    // The exact bytes are pinned: compact JSON, keys in alphabetical order, the quote in the token
    // escaped.
    QCOMPARE(bytes, QByteArray("{\"port\":4100,\"token\":\"t\\\"ok\",\"version\":\"1.2\"}"));
    // Empty bytes mean that there is no valid record; port 0 and a token of blanks both lead
    // there, and a write with port 0 is refused too.
    QVERIFY(SshCredentialStore::serializeHostSession(0, QStringLiteral("t"), {}).isEmpty());
    QVERIFY(SshCredentialStore::serializeHostSession(1, QStringLiteral("  "), {}).isEmpty());

    QVERIFY(!SshCredentialStore::writeHostSession(QStringLiteral("u@h:22"), 0, QStringLiteral("t"), {}));
    QVERIFY(!SshCredentialStore::writeHostSession(QStringLiteral(" "), 1, QStringLiteral("t"), {}));
    QVERIFY(SshCredentialStore::writeHostSession(QStringLiteral(" u@h:22 "), 4100, QStringLiteral("tok"),
                                                 QStringLiteral("1.2")));
    QCOMPARE(SecureStore::read(QStringLiteral("ssh/session/u@h:22")), QByteArray("{\"port\":4100,\"token\":\"tok\",\"version\":\"1.2\"}"));
    quint16 port = 0;
    QString token;
    QString version;
    QVERIFY(SshCredentialStore::readHostSession(QStringLiteral("u@h:22"), &port, &token, &version));
    QCOMPARE(port, quint16(4100));
    QCOMPARE(token, QStringLiteral("tok"));
    QCOMPARE(version, QStringLiteral("1.2"));
    // Each output may be null, so a caller can ask just whether a record exists.
    QVERIFY(SshCredentialStore::readHostSession(QStringLiteral("u@h:22"), nullptr, nullptr, nullptr));
    QVERIFY(SshCredentialStore::removeHostSession(QStringLiteral("u@h:22")));
    QVERIFY(!SshCredentialStore::readHostSession(QStringLiteral("u@h:22"), &port, &token, &version));
}

// Port and token are required, the version is not: when missing or of the wrong type it reads as
// empty and the record stays valid.
void TestSshCredentials::parseHostSession_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("version");
    QTest::newRow("valid") << QByteArray("{\"port\":1,\"token\":\" t \",\"version\":\"v\"}") << true << 1 << "v";
    QTest::newRow("version missing") << QByteArray("{\"port\":65535,\"token\":\"t\"}") << true << 65535 << "";
    QTest::newRow("version not a string") << QByteArray("{\"port\":2,\"token\":\"t\",\"version\":3}") << true << 2 << "";
    QTest::newRow("port 0") << QByteArray("{\"port\":0,\"token\":\"t\"}") << false << 0 << "";
    // The range has to be checked before narrowing, as 70000 put into a quint16 would turn into
    // 4464, a port that looks valid.
    QTest::newRow("port 70000") << QByteArray("{\"port\":70000,\"token\":\"t\"}") << false << 0 << "";
    QTest::newRow("port as text") << QByteArray("{\"port\":\"22\",\"token\":\"t\"}") << false << 0 << "";
    QTest::newRow("token of spaces") << QByteArray("{\"port\":22,\"token\":\"   \"}") << false << 0 << "";
    QTest::newRow("array") << QByteArray("[22,\"t\"]") << false << 0 << "";
    QTest::newRow("broken json") << QByteArray("{\"port\":22,\"token\":\"t\"") << false << 0 << "";
}

void TestSshCredentials::parseHostSession()
{
    QFETCH(QByteArray, bytes);
    // Start values that no row contains, so the failure branch can tell that port and token were
    // left alone and not reset.
    quint16 port = 9;
    QString token = QStringLiteral("untouched");
    QString version = QStringLiteral("untouched");
    QTEST(SshCredentialStore::parseHostSession(bytes, &port, &token, &version), "valid");
    QFETCH(bool, valid);
    if (valid) {
        QTEST(int(port), "port");
        // The first row stores " t ", so this also checks that the token is trimmed.
        QCOMPARE(token, QStringLiteral("t"));
        QTEST(version, "version");
    } else {
        QCOMPARE(port, quint16(9));
        QCOMPARE(token, QStringLiteral("untouched"));
    }
}

// Each row stores "pw" under one identity and states what the prompt should be answered with. The
// chain column is a list separated by ";", and an empty answer means that nothing is handed over.
void TestSshCredentials::readSecret_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("answer");
    // ssh's prompt carries no port. The target does, so the password stored for port 2222 is
    // found.
    QTest::newRow("target's own prompt, real port") << "u@h's password: " << "u@h:2222" << "" << "u@h:2222" << "pw";
    QTest::newRow("jump host on its port through the chain") << "j@k's password: " << "u@h:22" << "u@h:22;j@k:2200"
                                                             << "j@k:2200" << "pw";
    // A password for u@h is stored, but this connection involves only w@k, so a prompt naming u@h
    // gets no answer.
    QTest::newRow("identity neither target nor chain") << "u@h's password: " << "w@k:22" << "w@k:22" << "u@h:22" << "";
    // The target and the first chain entry match the prompt but have no password, so the search
    // must go on to u@h:2222 and not stop at the first match.
    QTest::newRow("second chain identity the prompt names") << "u@h's password: " << "u@h:22" << "u@h:2200;u@h:2222"
                                                           << "u@h:2222" << "pw";
    QTest::newRow("one-time code never answered") << "Verification code: " << "u@h:22" << "" << "u@h:22" << "";
    // User and host match the target and a password is stored, yet a prompt for a one-time code
    // must not be sent the password.
    QTest::newRow("otp prompt naming the target") << "u@h's OTP: " << "u@h:22" << "" << "u@h:22" << "";
}

void TestSshCredentials::readSecret()
{
    QFETCH(QString, prompt);
    QFETCH(QString, target);
    QFETCH(QString, chain);
    QFETCH(QString, stored);
    qputenv("VORLEX_SSH_CHAIN", chain.toUtf8());
    QVERIFY(SshCredentialStore::writePassword(stored, QStringLiteral("pw")));
    // A failing check returns from the function, so the clean-up sits in a guard; otherwise the
    // password and the chain would reach the next row.
    const auto forget = qScopeGuard([stored] {
        (void)SshCredentialStore::removePassword(stored);
        qunsetenv("VORLEX_SSH_CHAIN");
    });
    QTEST(SshCredentialStore::readSecret(prompt, target), "answer");
}

void TestSshCredentials::readSecretAsksASilentKeyringOncePerIdentity_data()
{
    QTest::addColumn<QByteArray>("chain");
    // Not once to learn that a password is there and again to read it, nor
    // once more for the same identity in the chain.
    QTest::newRow("target in the chain as well") << QByteArray("u@h:22;j@k:2200");
    // One user and host on several ports: one call time-out for them all.
    QTest::newRow("several chain identities matching the prompt") << QByteArray("u@h:2200;u@h:2222;u@h:22");
}

// The askpass program reads the stored passwords before it shows its prompt,
// which ssh waits for: a keyring that does not answer costs one call
// time-out in all.
void TestSshCredentials::readSecretAsksASilentKeyringOncePerIdentity()
{
    QFETCH(QByteArray, chain);
    if (SilentKeyring::sharedBus().address().isEmpty())
        QSKIP("dbus-daemon missing (scripts/deps.sh installs it)");
    SilentKeyring::SilentSecrets silent(SilentKeyring::sharedBus().address());
    QVERIFY(silent.start());
    SilentKeyring::shortenCallTimeout();
    qputenv("VORLEX_SSH_CHAIN", chain);
    // The short time-out and the variable outlast this function, so they are reset however it
    // ends.
    const auto restore = qScopeGuard([] {
        SecureStore::setCallTimeoutForTesting(0);
        qunsetenv("VORLEX_SSH_CHAIN");
    });
    // Off the main thread, which answers for the keyring.
    std::atomic_bool done = false;
    QString answer = QStringLiteral("unset");
    std::unique_ptr<QThread> askpass(QThread::create([&] {
        // The answer is written before the atomic flag is set, so once the main thread sees the
        // flag it can read the string without a lock.
        answer = SshCredentialStore::readSecret(QStringLiteral("u@h's password: "), QStringLiteral("u@h:22"));
        done = true;
    }));
    askpass->start();
    // Destroying a running QThread aborts the program; this waits for it first, also when the
    // check below gives up.
    const auto join = qScopeGuard([&askpass] { askpass->wait(); });
    // Keeps the main thread's event loop turning while it waits, which a plain wait on the thread
    // would block.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    QCOMPARE(answer, QString());
    // In the second row all three chain identities fit the prompt, and still one call has to do
    // for them.
    QCOMPARE(silent.calls(), 1);
}

// The bus is the session bus before the application first reaches one.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    (void)SilentKeyring::sharedBus().start(TestEnv::root() + QStringLiteral("/ssh-credentials-bus.conf"));
    QCoreApplication app(argc, argv);
    TestSshCredentials tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_sshcredentials.moc"

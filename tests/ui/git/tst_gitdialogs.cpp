#include "core/settings/securestore.h"
#include "core/ssh/sshcredentialstore.h"
#include "tests/support/testenv.h"
#include "ui/git/gitaskpassdialog.h"
#include "ui/git/gitcredentialdialog.h"
#include "ui/account/passwordlineedit.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

// The credential dialog, the askpass prompt (in process and as the built
// program) and the SSH credential store behind it.
class TestGitDialogs : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void credentialDialogHttps();
    void credentialDialogSignInNeedsBoth_data();
    void credentialDialogSignInNeedsBoth();
    void credentialDialogSsh();
    void credentialDialogHidesToken_data();
    void credentialDialogHidesToken();
    void askpassFields_data();
    void askpassFields();
    void askpassRemembersForSsh();
    void askpassProgram_data();
    void askpassProgram();
    void askpassAnswerThatCannotBeWrittenFails_data();
    void askpassAnswerThatCannotBeWrittenFails();
    void promptIdentities_data();
    void promptIdentities();
    void askpassKeepsSecretFromOtherUser_data();
    void askpassKeepsSecretFromOtherUser();

private:
    int runCapturing(const QStringList &args, QByteArray *out);
};

void TestGitDialogs::cleanup()
{
    qunsetenv("VORLEX_SSH_ASKPASS");
    qunsetenv("VORLEX_SSH_TARGET");
    qunsetenv("VORLEX_SSH_SECRET");
    qunsetenv("VORLEX_SSH_CHAIN");
}

void TestGitDialogs::credentialDialogHttps()
{
    GitAuthRequest r;
    r.kind = 0;
    r.remoteUrl = QStringLiteral("https://ann@example.org/r.git");
    r.host = QStringLiteral("example.org");
    r.username = QStringLiteral("ann");
    r.message = QStringLiteral("<b>fatal</b>: Authentication failed ") + QString(600, 'x');
    GitCredentialDialog dialog(r);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.objectName(), QStringLiteral("gitCredentialDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Git Authentication"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.findChild<QLabel *>("authTitle")->text(), QStringLiteral("Sign in to Git remote"));
    QVERIFY(dialog.findChild<QLabel *>("sectionHint")->text().startsWith(
        "Push and pull to https://example.org/r.git need credentials.\n"));
    QLabel *muted = dialog.findChild<QLabel *>("mutedLabel");
    QCOMPARE(muted->text().size(), 400);
    QCOMPARE(muted->textFormat(), Qt::PlainText);
    auto *password = dialog.findChild<PasswordLineEdit *>();
    QVERIFY(password);
    // The user name is known: the password field has the focus.
    QTRY_VERIFY(password->edit()->hasFocus());
    QCOMPARE(password->edit()->echoMode(), QLineEdit::Password);
    password->setRevealed(true);
    QCOMPARE(password->edit()->echoMode(), QLineEdit::Normal);
    password->setRevealed(false);
    QTest::keyClicks(password->edit(), QStringLiteral(" tok "));
    QVERIFY(dialog.store());
    QTest::keyClick(password->edit(), Qt::Key_Return);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.username(), QStringLiteral("ann"));
    QCOMPARE(dialog.password(), QStringLiteral(" tok "));
}

void TestGitDialogs::credentialDialogSignInNeedsBoth_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("blank user") << "   " << "pw" << false;
    QTest::newRow("empty password") << "ann" << "" << false;
    QTest::newRow("both") << " ann " << " " << true;
}

void TestGitDialogs::credentialDialogSignInNeedsBoth()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    GitAuthRequest r;
    r.kind = 0;
    GitCredentialDialog dialog(r);
    dialog.show();
    QVERIFY(dialog.findChild<QLabel *>("sectionHint")->text().startsWith("Push and pull to the remote need"));
    QTRY_VERIFY(dialog.findChild<QLineEdit *>("authUsername")->hasFocus());
    dialog.findChild<QLineEdit *>("authUsername")->setText(user);
    dialog.findChild<PasswordLineEdit *>()->setText(password);
    dialog.findChild<QCheckBox *>("authRemember")->setChecked(false);
    dialog.findChild<QPushButton *>("authPrimaryButton")->click();
    QTEST(dialog.result() == QDialog::Accepted, "accepted");
    QFETCH(bool, accepted);
    QCOMPARE(dialog.isVisible(), !accepted);
    QVERIFY(!dialog.store());
}

void TestGitDialogs::credentialDialogSsh()
{
    GitAuthRequest r;
    r.kind = 1;
    r.host = QStringLiteral("example.org");
    r.message = QString(700, 'm');
    GitCredentialDialog dialog(r);
    QCOMPARE(dialog.findChild<QLabel *>("authTitle")->text(), QStringLiteral("SSH authentication failed"));
    QVERIFY(dialog.findChild<QLabel *>("sectionHint")->text().startsWith("Git could not use your SSH key for example.org.\n"));
    QCOMPARE(dialog.findChild<QLabel *>("mutedLabel")->text().size(), 500);
    QVERIFY(!dialog.findChild<QLineEdit *>());
    QVERIFY(!dialog.findChild<QCheckBox *>());
    QCOMPARE(dialog.username(), QString());
    QCOMPARE(dialog.password(), QString());
    QVERIFY(!dialog.store());
    dialog.show();
    dialog.findChild<QPushButton *>("authPrimaryButton")->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestGitDialogs::credentialDialogHidesToken_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("https with token") << 0 << "https://ann:ghp_TOKEN@example.org/r.git" << "https://example.org/r.git";
    QTest::newRow("https with token only") << 0 << "https://ghp_TOKEN@example.org/r.git" << "https://example.org/r.git";
    QTest::newRow("ssh with password") << 1 << "ssh://git:TOKEN@example.org/r.git" << "ssh://git@example.org/r.git";
}

void TestGitDialogs::credentialDialogHidesToken()
{
    QFETCH(int, kind);
    QFETCH(QString, url);
    QFETCH(QString, shown);
    GitAuthRequest r;
    r.kind = kind;
    r.remoteUrl = url;
    r.host = QStringLiteral("example.org");
    GitCredentialDialog dialog(r);
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        QVERIFY2(!label->text().contains("TOKEN"), qPrintable(label->text()));
    QVERIFY(dialog.findChild<QLabel *>("sectionHint")->text().contains(shown));
}

void TestGitDialogs::askpassFields_data()
{
    QTest::addColumn<bool>("ssh");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("secret");
    QTest::addColumn<bool>("rememberBox");
    QTest::addColumn<QString>("title");
    QTest::newRow("git user name") << false << "Username for 'https://h': " << false << false << "Git needs credentials";
    QTest::newRow("git password") << false << "Password for 'https://h': " << true << false << "Git needs credentials";
    QTest::newRow("ssh password") << true << "u@h's password: " << true << true << "SSH needs credentials";
    QTest::newRow("ssh capital passphrase") << true << "Enter PASSPHRASE for key '/k': " << true << true
                                            << "SSH needs credentials";
    QTest::newRow("ssh one-time code") << true << "Verification code: " << true << false << "SSH needs credentials";
    QTest::newRow("ssh host key question") << true << "Are you sure (yes/no)?" << false << false
                                           << "SSH needs credentials";
}

void TestGitDialogs::askpassFields()
{
    QFETCH(bool, ssh);
    QFETCH(QString, prompt);
    QFETCH(bool, secret);
    QFETCH(bool, rememberBox);
    QFETCH(QString, title);
    if (ssh)
        qputenv("VORLEX_SSH_ASKPASS", "1");
    GitAskpassDialog dialog(prompt);
    QCOMPARE(dialog.windowTitle(), ssh ? QStringLiteral("SSH Authentication") : QStringLiteral("Git Authentication"));
    QCOMPARE(dialog.findChild<QLabel *>("authTitle")->text(), title);
    QCOMPARE(dialog.findChild<PasswordLineEdit *>() != nullptr, secret);
    QCOMPARE(dialog.findChild<QCheckBox *>() != nullptr, rememberBox);
    QCOMPARE(dialog.remember(), rememberBox);
    dialog.show();
    QLineEdit *field = secret ? dialog.findChild<PasswordLineEdit *>()->edit() : dialog.findChild<QLineEdit *>();
    QTRY_VERIFY(field->hasFocus());
    QTest::keyClicks(field, QStringLiteral(" a "));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.value(), secret ? QStringLiteral(" a ") : QStringLiteral("a"));
}

int TestGitDialogs::runCapturing(const QStringList &args, QByteArray *out)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int code = GitAskpassDialog::run(args);
    std::fflush(stdout);
    qInstallMessageHandler(previous);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out->append(buffer, n);
    ::close(fds[0]);
    return code;
}

void TestGitDialogs::askpassRemembersForSsh()
{
    qputenv("VORLEX_SSH_ASKPASS", "1");
    qputenv("VORLEX_SSH_TARGET", "bob@box:2222");
    const QString prompt = QStringLiteral("bob@box's password: ");
    QVERIFY(SshCredentialStore::removePassword(QStringLiteral("bob@box:2222")));
    QTimer::singleShot(0, this, [] {
        auto *dialog = qobject_cast<GitAskpassDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<PasswordLineEdit *>()->setText(QStringLiteral("hunter 2"));
        dialog->findChild<QPushButton *>(QStringLiteral("authPrimaryButton"))->click();
    });
    QByteArray out;
    QCOMPARE(runCapturing({"vorlex", prompt}, &out), 0);
    QCOMPARE(out, QByteArray("hunter 2\n"));
    QCOMPARE(QApplication::windowIcon().isNull(), false);
    // Stored under the target identity, with its real port, owner-only.
    QCOMPARE(SshCredentialStore::readPassword(QStringLiteral("bob@box:2222")), QStringLiteral("hunter 2"));
    QCOMPARE(QFile::permissions(SecureStore::filePath(QStringLiteral("ssh/password/bob@box:2222")))
                 & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFileDevice::Permissions());

    // The next prompt is answered from the store, without a dialog: the built program.
    QProcessEnvironment env;
    env.insert("VORLEX_SSH_ASKPASS", "1");
    env.insert("VORLEX_SSH_TARGET", "bob@box:2222");
    const ProcessRun run = runProgram(vorlexBinary(), {prompt}, env, 20000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("hunter 2\n"));

    // A cancelled one-time code prompt prints nothing and stores nothing.
    QTimer::singleShot(0, this, [] {
        auto *dialog = qobject_cast<GitAskpassDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        QVERIFY(!dialog->findChild<QCheckBox *>());
        dialog->reject();
    });
    out.clear();
    QCOMPARE(runCapturing({"vorlex", "Verification code:"}, &out), 1);
    QCOMPARE(out, QByteArray());
}

void TestGitDialogs::askpassProgram_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env"); // name=value pairs
    QTest::addColumn<QByteArray>("stored"); // "key path=passphrase" or empty
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("session secret for the target")
        << QStringList{"ann@h's password: "}
        << QStringList{"VORLEX_SSH_ASKPASS=1", "VORLEX_SSH_TARGET=ann@h:22", "VORLEX_SSH_SECRET=s e"}
        << QByteArray() << QByteArray("s e\n");
    QTest::newRow("stored passphrase of the key")
        << QStringList{"Enter passphrase for key '/keys/id_ed25519': "}
        << QStringList{"VORLEX_SSH_ASKPASS=1", "VORLEX_SSH_TARGET=ann@h:22"} << QByteArray("/keys/id_ed25519=pp")
        << QByteArray("pp\n");
    QTest::newRow("jump host from the chain")
        << QStringList{"jump@gw's password: "}
        << QStringList{"VORLEX_SSH_ASKPASS=1", "VORLEX_SSH_TARGET=ann@h:22", "VORLEX_SSH_CHAIN=ann@h:22;jump@gw:2200"}
        << QByteArray("password jump@gw:2200=gwpw") << QByteArray("gwpw\n");
    QTest::newRow("via --git-askpass with leading option")
        << QStringList{"-x", "--git-askpass", "ann@h's", "password:"}
        << QStringList{"VORLEX_SSH_ASKPASS=1", "VORLEX_SSH_TARGET=ann@h:22", "VORLEX_SSH_SECRET=t"} << QByteArray()
        << QByteArray("t\n");
}

void TestGitDialogs::askpassProgram()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, out);
    if (stored.startsWith("password ")) {
        const QList<QByteArray> kv = stored.mid(9).split('=');
        QVERIFY(SshCredentialStore::writePassword(QString::fromUtf8(kv.at(0)), QString::fromUtf8(kv.at(1))));
    } else if (!stored.isEmpty()) {
        const QList<QByteArray> kv = stored.split('=');
        QVERIFY(SshCredentialStore::writePassphrase(QString::fromUtf8(kv.at(0)), QString::fromUtf8(kv.at(1))));
    }
    QProcessEnvironment extra;
    for (const QString &pair : env)
        extra.insert(pair.section('=', 0, 0), pair.section('=', 1));
    const ProcessRun run = runProgram(vorlexBinary(), args, extra, 20000);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, out);
}

// An answer that never reached git or ssh is no success: with exit 0 they
// would take the empty text they read as the secret.
void TestGitDialogs::askpassAnswerThatCannotBeWrittenFails_data()
{
    QTest::addColumn<QString>("script"); // runs the askpass program as "$0" "$@"
    QTest::addColumn<QString>("secret");
    QTest::newRow("full disk") << R"(exec "$0" "$@" 1>/dev/full)" << "pw-7Qx e";
    // A descriptor 1 the program itself fills with /dev/null swallows the
    // answer: the caller gets nothing, so 0 would be a lie.
    QTest::newRow("stdout closed") << R"(exec "$0" "$@" 1>&-)" << "pw-7Qx e";
    // git and ssh read one line: a secret with a line feed reaches them cut.
    QTest::newRow("secret with a line feed") << R"(exec "$0" "$@")" << "pw-7Qx\nrest";
}

void TestGitDialogs::askpassAnswerThatCannotBeWrittenFails()
{
    QFETCH(QString, script);
    QFETCH(QString, secret);
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("VORLEX_SSH_ASKPASS"), QStringLiteral("1"));
    extra.insert(QStringLiteral("VORLEX_SSH_TARGET"), QStringLiteral("ann@h:22"));
    extra.insert(QStringLiteral("VORLEX_SSH_SECRET"), secret);
    const ProcessRun run = runProgram(QStringLiteral("/bin/sh"),
                                      {QStringLiteral("-c"), script, vorlexBinary(), QStringLiteral("ann@h's password: ")},
                                      extra, 20000);
    QVERIFY2(run.finished, run.err.constData());
    QVERIFY2(run.exitCode != 0, run.err.constData());
    // The message says what failed, never what the secret was.
    QVERIFY2(!run.err.contains(secret.section(QLatin1Char('\n'), 0, 0).toUtf8()), run.err.constData());
}

void TestGitDialogs::promptIdentities_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<bool>("matchesTarget");
    QTest::newRow("target keeps its port") << "u@h's password: " << "u@h:2222" << "u@h:2222" << true;
    QTest::newRow("other user") << "w@h's password: " << "u@h:2222" << "w@h:22" << false;
    QTest::newRow("host case ignored") << "u@H's password: " << "u@h:22" << "u@h:22" << true;
    QTest::newRow("no identity named") << "Password: " << "u@h:22" << "u@h:22" << false;
    QTest::newRow("parenthesised") << "(u@k) Password:" << "u@h:22" << "u@k:22" << false;
    QTest::newRow("target without user, prompt names one") << "m@h's password: " << "h:2222" << "m@h:2222"
                                                           << false;
    QTest::newRow("target without user, prompt names none") << "Password: " << "h:2222" << "h:2222" << false;
}

void TestGitDialogs::promptIdentities()
{
    QFETCH(QString, prompt);
    QFETCH(QString, target);
    QTEST(SshCredentialStore::identityFromPrompt(prompt, target), "identity");
    QTEST(SshCredentialStore::identityMatchesPrompt(target, prompt), "matchesTarget");
    QCOMPARE(SshCredentialStore::passphrasePathFromPrompt("Enter passphrase for key \"/a b/k\": "),
             QStringLiteral("/a b/k"));
    QVERIFY(!SshCredentialStore::writePassword(QStringLiteral("  "), QStringLiteral("x")));
    QVERIFY(!SshCredentialStore::writePassword(QStringLiteral("u@h:22"), QString()));
}

void TestGitDialogs::askpassKeepsSecretFromOtherUser_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("secret"); // the session's secret
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("stored"); // identity with a stored password
    QTest::newRow("session secret, target without user") << "h:22" << "s" << "" << "";
    QTest::newRow("stored password, target without user") << "h:22" << "" << "" << "h:22";
    QTest::newRow("stored password, chain entry without user") << "ann@x:22" << "" << "h:22" << "h:22";
    QTest::newRow("session secret, target of another user") << "ann@h:22" << "s" << "" << "";
    QTest::newRow("stored password, target of another user") << "ann@h:22" << "" << "" << "ann@h:22";
}

// A prompt for mallory gets no secret kept for anyone else: the dialog asks.
void TestGitDialogs::askpassKeepsSecretFromOtherUser()
{
    QFETCH(QString, target);
    QFETCH(QString, secret);
    QFETCH(QString, chain);
    QFETCH(QString, stored);
    qputenv("VORLEX_SSH_ASKPASS", "1");
    qputenv("VORLEX_SSH_TARGET", target.toUtf8());
    qputenv("VORLEX_SSH_SECRET", secret.toUtf8());
    qputenv("VORLEX_SSH_CHAIN", chain.toUtf8());
    if (!stored.isEmpty())
        QVERIFY(SshCredentialStore::writePassword(stored, QStringLiteral("pw")));
    const auto forget = qScopeGuard([stored] {
        if (!stored.isEmpty())
            (void)SshCredentialStore::removePassword(stored);
    });
    bool asked = false;
    QObject guard;
    QTimer::singleShot(0, &guard, [&asked] {
        if (auto *dialog = qobject_cast<GitAskpassDialog *>(QApplication::activeModalWidget())) {
            asked = true;
            dialog->reject();
        }
    });
    QByteArray out;
    QCOMPARE(runCapturing({"vorlex", "mallory@h's password: "}, &out), 1);
    QCOMPARE(out, QByteArray());
    QVERIFY(asked);
}

VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    QApplication app(argc, argv);
    // The askpass program's names, so both see the same secure store.
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    TestGitDialogs tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_gitdialogs.moc"

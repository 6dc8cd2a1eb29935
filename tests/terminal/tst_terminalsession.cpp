// User terminal sessions and their registry over the in-memory and local
// backends: numbering, restart, typed-command detection, titles, closing.
#include "core/events/eventbus.h"
#include "core/terminal/localptybackend.h"
#include "core/terminal/memoryptybackend.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/terminal/unixptysession.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

// Tests over a MemoryPtyBackend drive the shell's side by hand: feed() plays its output, written()
// shows what reached it, completeStart() and finish() move the state. Tests over a real shell can
// only wait, so they use the QTRY macros with long timeouts. Each slot builds its own session or
// service. Only the temporary folder and the UnixPtySession hooks outlive a slot.
class TestTerminalSession final : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    // Runs before every data row. bash is fixed because registry() expects its name in titles and
    // localPtyPasswordIsNotACommand() types read options that are not in every shell.
    void init() { UnixPtySession::hooks().shellProgram = QStringLiteral("/usr/bin/bash"); }
    // Runs after a failed row too, so a hook never leaks into the next one.
    void cleanup() { UnixPtySession::hooks() = {}; }

    // Walks one session through start, output, two restarts and exit. The order matters, because
    // the sequence numbers checked late in the test count all the chunks fed before.
    void numberedOutputAcrossRestart()
    {
        // The session becomes the backend's parent, so nothing here deletes it and the pointer is
        // good only while the session lives.
        auto *backend = new MemoryPtyBackend;
        // Keeps the session in Starting until completeStart() is called, so the steps in between
        // can be checked.
        backend->setCompleteStartAtOnce(false);
        TerminalSession session(QStringLiteral("term-1"), QStringLiteral("/w"), QStringLiteral("Terminal"), 5, 3,
                                backend);
        QCOMPARE(backend->parent(), &session);
        // The constructor was given 5 columns and 3 rows, and the session raises them to its
        // smallest size, 20 by 8.
        QCOMPARE(session.cols(), 20);
        QCOMPARE(session.rows(), 8);
        session.start();
        QCOMPARE(session.state(), TerminalSession::State::Starting);
        QString error;
        // A write during Starting is accepted, and its bytes are with the backend once the start
        // has completed. Keys typed before the shell is up are not lost.
        QVERIFY(session.write("early", &error));
        backend->completeStart();
        QCOMPARE(session.state(), TerminalSession::State::Running);
        QCOMPARE(backend->written(), QByteArray("early"));

        backend->feed(QStringLiteral("one"));
        backend->feed(QStringLiteral("two"));
        // Chunks are numbered from 1, so "one" is 1 and "two" is 2. Asking for what came after 1
        // gives "two" alone, with seq 2 as the number to ask from next time.
        QJsonObject polled = session.outputSince(1);
        QCOMPARE(polled.value(QStringLiteral("text")).toString(), QStringLiteral("two"));
        QCOMPARE(polled.value(QStringLiteral("seq")).toInteger(), 2);
        // A number past the last chunk comes back as it was, 5 and not 2, so a poller's position
        // never moves backwards.
        QCOMPARE(session.outputSince(5).value(QStringLiteral("seq")).toInteger(), 5);

        // Old chunks are dropped at kMaxChunks, but the numbering goes on: 2 chunks before the
        // loop and 500 in it make 502.
        for (int i = 0; i < 500; ++i)
            backend->feed(QStringLiteral("x"));
        QCOMPARE(session.chunks().size(), TerminalSession::kMaxChunks);
        QCOMPARE(session.lastSequence(), quint64(502));

        // A poller at 502 must see the new shell's first chunk, not miss it.
        QVERIFY(session.restart());
        QCOMPARE(session.state(), TerminalSession::State::Starting);
        backend->completeStart();
        backend->feed(QStringLiteral("fresh"));
        // Numbering carries on over a restart, so the new shell's first chunk is 503. Had it begun
        // again at 1, a poller asking from 502 would be told there is nothing new.
        polled = session.outputSince(502);
        QCOMPARE(polled.value(QStringLiteral("text")).toString(), QStringLiteral("fresh"));
        QCOMPARE(polled.value(QStringLiteral("seq")).toInteger(), 503);
        // A running session may restart any number of times. Only one that is still Starting
        // refuses.
        QVERIFY(session.restart());
        QVERIFY(!session.restart()); // still starting
        backend->completeStart();

        backend->finish(3, QString());
        QCOMPARE(session.exitCode(), 3);
        // After the exit a write is refused with a message, unlike the early write above that was
        // kept for the shell.
        QVERIFY(!session.write("x", &error));
        QCOMPARE(error, QStringLiteral("Terminal is not running."));
        const QJsonObject json = session.toJson();
        // Pins the number of fields, so adding or dropping one in toJson() has to be matched here.
        QCOMPARE(json.size(), 11);
        QCOMPARE(json.value(QStringLiteral("state")).toString(), QStringLiteral("exited"));
        // An exit that carries no error text is written as a JSON null.
        QVERIFY(json.value(QStringLiteral("error")).isNull());
    }

    // Each row feeds the prompt as the shell's last output and then types the bytes. An empty
    // expected value means that the typed line must not be recorded as a command.
    void commandDetection_data()
    {
        QTest::addColumn<bool>("conpty");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain command") << true << QStringLiteral("$ ") << QByteArray("ls -la\r") << QStringLiteral("ls -la");
        // 0x7f is what the Backspace key sends: "lsx" loses its x, then " -l" follows, which
        // leaves "ls -l".
        QTest::newRow("backspace edits") << true << QStringLiteral("$ ") << QByteArray("lsx\x7f -l\r")
                                         << QStringLiteral("ls -l");
        QTest::newRow("remote sudo password") << true << QStringLiteral("[sudo] password for ann: ")
                                              << QByteArray("hunter2\r") << QString();
        QTest::newRow("ssh key passphrase") << true << QStringLiteral("Enter passphrase for key '/k/id': ")
                                            << QByteArray("s3cret\n") << QString();
        QTest::newRow("pin prompt") << true << QStringLiteral("Enter PIN: ") << QByteArray("1234\r") << QString();
        // The only row with conpty false, where the session edits and echoes the line itself. A
        // secret must be kept out of the commands on that path as well.
        QTest::newRow("pipe shell echoes typed password locally")
            << false << QStringLiteral("Password: ") << QByteArray("hunter2\r") << QString();
        // The prompt decides, not what is typed: "passwd --help" at a plain "$ " is an ordinary
        // command.
        QTest::newRow("word password in a command") << true << QStringLiteral("$ ")
                                                    << QByteArray("passwd --help\r") << QStringLiteral("passwd --help");
        QTest::newRow("remote German sudo password") << true << QStringLiteral("[sudo] Passwort für root: ")
                                                     << QByteArray("hunter2\r") << QString();
        QTest::newRow("remote Chinese sudo password") << true << QStringLiteral("[sudo] root 的密码：")
                                                      << QByteArray("hunter2\r") << QString();
        QTest::newRow("remote one-time code") << true << QStringLiteral("Verification code: ")
                                              << QByteArray("123456\r") << QString();
    }

    // Lines for isSecretPrompt(). The first group must be seen as asking for a secret. The second
    // holds near misses, each of which lacks one of the signs: the closing colon or question mark,
    // or the word standing by itself.
    void secretPrompt_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("secret");
        QTest::newRow("English sudo") << "[sudo] password for ann: " << true;
        QTest::newRow("German sudo") << "[sudo] Passwort für root:" << true;
        QTest::newRow("German Kennwort") << "Kennwort:" << true;
        // French puts a space before the colon and sudo one after it, so blanks on both sides of
        // the colon have to be allowed for.
        QTest::newRow("French, space before the colon") << "[sudo] Mot de passe de root : " << true;
        QTest::newRow("Spanish") << "Contraseña:" << true;
        QTest::newRow("Spanish sudo") << "[sudo] contraseña para ann: " << true;
        QTest::newRow("Portuguese") << "Senha:" << true;
        QTest::newRow("Dutch") << "Wachtwoord: " << true;
        QTest::newRow("Swedish") << "Lösenord: " << true;
        QTest::newRow("Polish") << "Hasło: " << true;
        QTest::newRow("Turkish") << "Parola: " << true;
        QTest::newRow("Russian sudo") << "[sudo] пароль для ann: " << true;
        // Japanese and Chinese write no spaces between words, so the word for password follows の
        // or 的 directly and must be found all the same.
        QTest::newRow("Japanese sudo") << "[sudo] ann のパスワード:" << true;
        QTest::newRow("Chinese, full-width colon") << "[sudo] ann 的密码：" << true;
        QTest::newRow("Korean") << "암호:" << true;
        QTest::newRow("passcode") << "Passcode:" << true;
        // The text between the secret word and the colon may hold digits and brackets, so the word
        // need not be last.
        QTest::newRow("Duo passcode or option") << "Passcode or option (1-2): " << true;
        QTest::newRow("verification code") << "Verification code: " << true;
        QTest::newRow("MFA code") << "Enter MFA code for arn:aws:iam::1:mfa/ann: " << true;
        QTest::newRow("token") << "Enter token:" << true;
        QTest::newRow("OTP") << "OTP:" << true;
        QTest::newRow("PIN") << "Enter PIN for 'PIV Card': " << true;
        QTest::newRow("git over https") << "Password for 'https://ann@example.com': " << true;
        QTest::newRow("question") << "Passphrase?" << true;

        // This row and the four after it but the next two hold a secret word in a notice. Without
        // the closing mark they ask for nothing.
        QTest::newRow("password changed") << "password changed successfully" << false;
        QTest::newRow("passwd done") << "passwd: password updated successfully" << false;
        QTest::newRow("reset link without a colon") << "Reset your passcode at https://example.com/reset" << false;
        QTest::newRow("German notice") << "Passwort wurde geändert." << false;
        QTest::newRow("French notice") << "Mot de passe modifié avec succès" << false;
        // Ends in a colon, but "token" is only the start of a longer word. In the next row "pin"
        // sits inside "spinning". Matching bare substrings would take both for secrets.
        QTest::newRow("word that starts with token") << "Tokenizer settings:" << false;
        QTest::newRow("word inside another word") << "spinning up workers:" << false;
        // Here "token" is a word of its own, but the line ends in "$", so what is typed next is a
        // command.
        QTest::newRow("shell prompt in a folder named token") << "ann@box:~/token$ " << false;
        QTest::newRow("plain shell prompt") << "ann@box:~$ " << false;
    }
    void secretPrompt()
    {
        QFETCH(QString, line);
        QFETCH(bool, secret);
        QCOMPARE(TerminalSession::isSecretPrompt(line), secret);
    }
    // Checks the same decision through a whole session, where the prompt has to be picked up from
    // the shell's output.
    void commandDetection()
    {
        QFETCH(bool, conpty);
        QFETCH(QString, prompt);
        QFETCH(QByteArray, typed);
        QFETCH(QString, expected);
        auto *backend = new MemoryPtyBackend;
        backend->setConPty(conpty);
        TerminalSession session(QStringLiteral("term-1"), QStringLiteral("/w"), QStringLiteral("T"), 80, 24, backend);
        QSignalSpy submitted(&session, &TerminalSession::commandSubmitted);
        session.start();
        QString error;
        // Records a known first command, so a row with a secret can show that both the count and
        // the last command stay as they were.
        QVERIFY(session.write("pwd\r", &error));
        QCOMPARE(session.lastCommand(), QStringLiteral("pwd"));
        // The line break puts the prompt on a line of its own, and the typing starts right behind
        // it.
        backend->feed(QStringLiteral("/w\r\n") + prompt);
        // Typed key by key, as a terminal view sends it.
        for (const char byte : typed)
            QVERIFY(session.write(QByteArray(1, byte), &error));
        // A secret must be neither announced by the signal nor kept as the last command: the count
        // stays at 1, for "pwd".
        if (expected.isEmpty()) {
            QCOMPARE(submitted.count(), 1);
            QCOMPARE(session.lastCommand(), QStringLiteral("pwd"));
        } else {
            QCOMPARE(submitted.count(), 2);
            QCOMPARE(session.lastCommand(), expected);
        }
    }

    // A shell on a pipe reads raw bytes: the session edits the line and
    // sends it whole, so `ls` Return runs ls, not $'ls\r'.
    void pipeLineEditing_data()
    {
        // Each entry of writes is one call of write(). "sent" is all that reached the shell, and
        // "shown" is the trimmed screen, which begins with the "$ " fed by the test.
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Return as CR") << QList<QByteArray>{"ls\r"} << QByteArray("ls\n") << QStringLiteral("$ ls");
        QTest::newRow("Return as CR LF, as the view sends it")
            << QList<QByteArray>{"ls\r\n"} << QByteArray("ls\n") << QStringLiteral("$ ls");
        // The LF that belongs to a CR may come in the next write. It must not end a second, empty
        // line, or the shell would get "ls\n\npwd\n".
        QTest::newRow("CR and LF in separate writes")
            << QList<QByteArray>{"ls\r", "\n", "pwd\n"} << QByteArray("ls\npwd\n") << QStringLiteral("$ ls\npwd");
        // "lsx" loses x, y is added and lost again to DEL, so both erase codes work and "ls" is
        // what is sent.
        QTest::newRow("Backspace and DEL drop the last character")
            << QList<QByteArray>{"lsx", "\b", "y", "\x7f", "\r\n"} << QByteArray("ls\n") << QStringLiteral("$ ls");
        // Only the typed line can be erased. After "a" the first Backspace removes it and the
        // second finds nothing, so the "$ " printed by the shell stays.
        QTest::newRow("Backspace on an empty line keeps the prompt")
            << QList<QByteArray>{"\b\b", "a", "\b\b", "ok\r"} << QByteArray("ok\n") << QStringLiteral("$ ok");
        // é is two bytes (c3 a9) and € three (e2 82 ac). One Backspace has to take all three bytes
        // of €, or the shell would get a broken character.
        QTest::newRow("Backspace drops a whole UTF-8 character")
            << QList<QByteArray>{"echo \xc3\xa9\xe2\x82\xac", "\b", "\r"} << QByteArray("echo \xc3\xa9\n")
            << QStringLiteral("$ echo \u00e9");
        // Controls echo in caret form, as a terminal's line discipline
        // shows them: raw, an ESC would take what follows as its sequence.
        QTest::newRow("Escape then Backspace erases the escape only")
            << QList<QByteArray>{"ls", "\x1b", "\b", "\r"} << QByteArray("ls\n") << QStringLiteral("$ ls");
        // The key sends ESC [ D. The ESC shows as ^[ and the other two bytes as themselves, giving
        // "^[[D", and the c typed after it goes to the end of the line.
        QTest::newRow("an arrow key shows as its bytes and moves nothing")
            << QList<QByteArray>{"ab", "\x1b[D", "c\r"} << QByteArray("ab\x1b[Dc\n") << QStringLiteral("$ ab^[[Dc");
        // Byte 0x01 is shown as ^A: one byte in the line but two columns on the screen, so erasing
        // it has to clear both.
        QTest::newRow("Backspace after a control erases both its columns")
            << QList<QByteArray>{"ab", "\x01", "\b", "\r"} << QByteArray("ab\n") << QStringLiteral("$ ab");
        // Only "$" is expected because the test trims the screen text, which takes the prompt's
        // trailing space.
        QTest::newRow("an empty line is still sent") << QList<QByteArray>{"\r\n"} << QByteArray("\n") << QStringLiteral("$");
        // The line is held in the session until it ends, yet it already shows on the screen.
        QTest::newRow("nothing sent before the line ends") << QList<QByteArray>{"echo hi"} << QByteArray()
                                                          << QStringLiteral("$ echo hi");
    }
    void pipeLineEditing()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QByteArray, sent);
        QFETCH(QString, shown);
        auto *backend = new MemoryPtyBackend;
        backend->setConPty(false);
        TerminalSession session(QStringLiteral("term-1"), QStringLiteral("/w"), QStringLiteral("T"), 80, 24, backend);
        session.start();
        // Stands for the prompt of a shell, so the screen has text in front of the edited line
        // that erasing must not touch.
        backend->feed(QStringLiteral("$ "));
        QString error;
        for (const QByteArray &bytes : writes)
            QVERIFY(session.write(bytes, &error));
        QCOMPARE(backend->written(), sent);
        // Each typed character shows once, erased ones not at all.
        QCOMPARE(session.snapshotText().trimmed(), shown);
    }

    // A pipe has no terminal driver to turn LF into CR LF, so without the session's help "two"
    // would start in the column where "one" ended. The last CR LF is split over two chunks and
    // still makes one line break.
    void pipeOutputLinesStartAtTheLeft()
    {
        auto *backend = new MemoryPtyBackend;
        backend->setConPty(false);
        TerminalSession session(QStringLiteral("term-1"), QStringLiteral("/w"), QStringLiteral("T"), 80, 24, backend);
        session.start();
        backend->feed(QStringLiteral("one\ntwo\r\nthree\r"));
        backend->feed(QStringLiteral("\nfour"));
        QCOMPARE(session.snapshotText().trimmed(), QStringLiteral("one\ntwo\nthree\nfour"));
    }

    // With a real terminal the hidden input shows in the terminal's echo setting, which read -s
    // switches off. What is typed meanwhile must not become a command.
    void localPtyPasswordIsNotACommand()
    {
        TerminalSession session(QStringLiteral("term-1"), m_dir.path(), QStringLiteral("T"), 80, 24,
                                new LocalPtyBackend);
        QSignalSpy submitted(&session, &TerminalSession::commandSubmitted);
        QString text;
        connect(&session, &TerminalSession::screenUpdated, this, [&] { text = session.snapshotText(); });
        session.start();
        QTRY_COMPARE_WITH_TIMEOUT(session.state(), TerminalSession::State::Running, 15000);
        QString error;
        QVERIFY(session.write("read -s -p 'Secret: ' v; echo \"L=${#v}\"\r", &error));
        // The echo of the typed command holds this text too, so seeing it does not prove that read
        // is waiting. The wait for echo to turn false does, and the secret may be typed only after
        // that.
        QTRY_VERIFY_WITH_TIMEOUT(text.contains(QLatin1String("Secret:")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(submitted.count(), 1, 15000);
        // What a host tells the client of a remote terminal.
        QTRY_COMPARE_WITH_TIMEOUT(session.outputSince(0).value(QStringLiteral("echo")), QJsonValue(false), 15000);
        QVERIFY(session.write("abcd\r", &error));
        // The typed command contains "L=${#v}", so "L=4" can come only from the shell, which
        // counted the four characters of "abcd".
        QTRY_VERIFY_WITH_TIMEOUT(text.contains(QLatin1String("L=4")), 15000);
        QCOMPARE(submitted.count(), 1);
        // Once read has finished the flag goes back to true, so a client does not stay in its
        // hidden-input state.
        QTRY_COMPARE_WITH_TIMEOUT(session.outputSince(0).value(QStringLiteral("echo")), QJsonValue(true), 15000);
        QVERIFY(session.lastCommand().startsWith(QLatin1String("read -s")));
    }

    // Covers the service from no folder at all to a change of folder. It runs real shells, so the
    // states and titles are waited for.
    void registry()
    {
        EventBus bus;
        WorkspaceService workspace(&bus);
        TerminalSessionService service(&bus, &workspace);
        QString error;
        // With no folder open there is nowhere to start a shell, so create() returns null and
        // gives the reason in error.
        QVERIFY(!service.create(&error));
        QCOMPARE(error, QStringLiteral("Open a folder to start a terminal."));
        QVERIFY(workspace.open(m_dir.path()).ok);

        QSignalSpy created(&service, &TerminalSessionService::sessionCreated);
        QSignalSpy closed(&service, &TerminalSessionService::sessionClosed);
        TerminalSession *first = service.create(&error);
        QVERIFY2(first, qPrintable(error));
        QCOMPARE(first->id(), QStringLiteral("term-1"));
        QCOMPARE(service.activeId(), QStringLiteral("term-1"));
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), TerminalSession::State::Running, 15000);
        QCOMPARE(first->title(), QStringLiteral("bash (PTY)"));
        TerminalSession *second = service.duplicate(first->id(), &error);
        QVERIFY(second);
        // Both shells report the same title, so the later one gets a number to keep titles apart.
        QTRY_COMPARE_WITH_TIMEOUT(second->title(), QStringLiteral("bash (PTY) (2)"), 15000);
        QVERIFY(!service.write(QStringLiteral("term-9"), "x", &error));
        QCOMPARE(error, QStringLiteral("Terminal not found."));

        // Restart answers true and leaves a new running shell behind.
        QVERIFY(service.write(first->id(), "echo M$((40+2))\r", &error));
        // M42 is the shell's result. The echoed command reads M$((40+2)), so finding M42 proves
        // that the shell ran it.
        QTRY_VERIFY_WITH_TIMEOUT(first->snapshotText().contains(QLatin1String("M42")), 15000);
        // Kept to show that the service's restart goes on with the numbering, as the session's own
        // restart does.
        const quint64 before = first->lastSequence();
        QVERIFY(service.restart(first->id(), &error));
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), TerminalSession::State::Running, 15000);
        QVERIFY(service.write(first->id(), "echo N$((40+3))\r", &error));
        QTRY_VERIFY_WITH_TIMEOUT(first->snapshotText().contains(QLatin1String("N43")), 15000);
        QCOMPARE(first->state(), TerminalSession::State::Running);
        QVERIFY(first->lastSequence() > before);
        // The restart starts with an empty screen: output of the old shell is gone, though the
        // session and its id are the same.
        QVERIFY(!first->snapshotText().contains(QLatin1String("M42")));

        // Blanks around a new name are cut off. A user's title then takes part in the numbering
        // below, so a second "build" becomes "build (2)".
        QVERIFY(service.rename(second->id(), QStringLiteral("  build  ")));
        QCOMPARE(second->title(), QStringLiteral("build"));
        QCOMPARE(service.uniqueTitle(QStringLiteral("build"), QString()), QStringLiteral("build (2)"));

        // Opening another folder closes every terminal of the old one.
        QTemporaryDir other;
        QVERIFY(workspace.open(other.path()).ok);
        QCOMPARE(service.sessions().size(), 0);
        // Each of the two sessions is announced as closed, and no active id is left pointing to
        // one of them.
        QCOMPARE(closed.count(), 2);
        QVERIFY(service.activeId().isEmpty());
    }
};

VORLEX_TEST_MAIN(TestTerminalSession)
#include "tst_terminalsession.moc"

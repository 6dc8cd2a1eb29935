/*
 * Checks the command line on two levels. The parser, the help text and the console choice are
 * called in-process with ready-made arguments, while the tests whose names start with "process",
 * and the one for JSON usage errors, start the built program and judge its exit code and output.
 * Rows come from the _data slots and are fetched by column name in the slot of the same stem. The
 * expected exit codes follow one scheme: 0 for success, 1 for a command that was refused, 2 for a
 * usage or platform error. Files and folders that the tests need are made below TestEnv::root().
 */
#include "core/app/consolechoice.h"
#include "core/cli/clioptions.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// QtTest finds the tests through the private slots, so a new test has to be declared here, and a
// _data slot must keep the exact name of its partner plus the suffix. The class has no fields:
// nothing is handed from one test to the next.
class TestCli : public QObject {
    Q_OBJECT
private slots:
    void modes_data();
    void modes();
    void failures_data();
    void failures();
    void values();
    void tokenFromStandardInput_data();
    void tokenFromStandardInput();
    void processHostTakesTokenFromStandardInput();
    void processOpenLocalFolder_data();
    void processOpenLocalFolder();
    void helpTextShape();
    void consoleChoicePerStream_data();
    void consoleChoicePerStream();

    void processHelpAndErrors_data();
    void processHelpAndErrors();
    void headlessUsageErrorsAreJson_data();
    void headlessUsageErrorsAreJson();
    void processGrantWritesOutputFile();
    void processOutputToAPipeIsWrittenInPlace();
    void processStartsWithoutDisplay_data();
    void processStartsWithoutDisplay();
    void processBadPlatformIsAnErrorNotACrash();
    void processUnknownPermissionStopsBeforeCommand();
    void processStatusPrintsTheSnapshot_data();
    void processStatusPrintsTheSnapshot();
    void processCloseReportsTheClosedWorkspace_data();
    void processCloseReportsTheClosedWorkspace();
};

// Test columns travel through QMetaType, so the enums used in addColumn and QFETCH have to be
// declared to it.
Q_DECLARE_METATYPE(CliCommand)
Q_DECLARE_METATYPE(ConsoleStream)

namespace {
// Builds an argument list with the program name in front, as a real start would have it. The line
// is cut at every single blank, so "--headless open" gives three elements, and a value that itself
// holds a blank cannot be written this way.
QStringList argv(const QString &line)
{
    // Splitting an empty string gives one empty element, not an empty list, so an empty line is
    // treated apart to really mean no arguments.
    return QStringList{QStringLiteral("/usr/bin/vorlex")} + (line.isEmpty() ? QStringList() : line.split(QLatin1Char(' ')));
}
}

// Each row here is a line the parser accepts, with the flags and the command it must arrive at.
// The rows that ask for help expect command None and headless false, whatever else stands on the
// line.
void TestCli::modes_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<bool>("host");
    QTest::addColumn<bool>("help");
    QTest::addColumn<CliCommand>("command");
    QTest::newRow("no arguments is the window") << "" << false << false << false << CliCommand::None;
    // The same kind of option is an error as soon as --headless is present, see the first row of
    // failures_data.
    QTest::newRow("unknown option in window mode is fine") << "--frobnicate" << false << false << false << CliCommand::None;
    QTest::newRow("headless alone serves") << "--headless" << true << false << false << CliCommand::Serve;
    // --host alone also sets the headless flag, and with no command word the command becomes
    // Serve.
    QTest::newRow("host alone serves headless") << "--host" << true << true << false << CliCommand::Serve;
    QTest::newRow("install-host option") << "--install-host" << true << false << false << CliCommand::InstallHost;
    QTest::newRow("install-host overrides command") << "--headless status --install-host" << true << false << false << CliCommand::InstallHost;
    // With --host the unknown option after --help does no harm. With --headless in its place the
    // same line fails, which failures_data holds fast.
    QTest::newRow("help with host skips the parser") << "--help --host --bogus" << false << false << true << CliCommand::None;
    QTest::newRow("help wins over the command") << "--headless --help open" << false << false << true << CliCommand::None;
    QTest::newRow("short help") << "-h" << false << false << true << CliCommand::None;
    // One dash does for a long option too: -path takes x as its value, so open has the path it
    // requires.
    QTest::newRow("single-dash long options") << "-headless -path x open" << true << false << false << CliCommand::Open;
    // The option and the word after it are both dropped, which leaves status as the command. If
    // only -style went, fusion would be read as the command word.
    QTest::newRow("qt style option and value dropped") << "--headless -style fusion status" << true << false << false << CliCommand::Status;
    // Here the value is part of the same word, so only one word goes and status must survive.
    QTest::newRow("qt option with equals drops one") << "--headless -style=fusion status" << true << false << false << CliCommand::Status;
    // The option takes status with it as if that were its value. No command word is left, and the
    // result is the same as for --headless alone.
    QTest::newRow("reverse swallows the next word") << "--headless -reverse status" << true << false << false << CliCommand::Serve;
    QTest::newRow("command word lower-cased") << "--headless STATUS" << true << false << false << CliCommand::Status;
    QTest::newRow("fs list needs no path") << "--headless fs list" << true << false << false << CliCommand::Fs;
}

void TestCli::modes()
{
    QFETCH(QString, line);
    QFETCH(bool, headless);
    QFETCH(bool, host);
    QFETCH(bool, help);
    QFETCH(CliCommand, command);
    const CliOptions o = CliParser::parse(argv(line));
    // The parser's own error is shown on failure, which says more than a mismatch in one of the
    // flags below.
    QVERIFY2(o.ok, qPrintable(o.error));
    QCOMPARE(o.headless, headless);
    QCOMPARE(o.hostMode, host);
    QCOMPARE(o.showHelp, help);
    QCOMPARE(o.command, command);
}

// The messages are compared whole, so any change of wording in the parser has to be made here as
// well. Where a line has more than one thing wrong, the row also fixes which check speaks first.
void TestCli::failures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    // Takes a line and cuts it with argv(). The last three rows do without it, because their
    // arguments hold blanks or are empty and would not survive the cutting.
    auto row = [](const char *name, const QString &line, const QString &error) {
        QTest::newRow(name) << argv(line) << error;
    };
    row("unknown option in headless mode", "--headless --bogus", "Unknown option 'bogus'.");
    row("help after unknown option still fails", "--headless --help --bogus", "Unknown option 'bogus'.");
    row("value option without value", "--headless open --path", "Missing value after '--path'.");
    // Zero is refused for the remote port only; values() passes 0 for --api-port and --local-port
    // and expects it to be kept.
    row("remote port zero", "--headless --remote-port 0", "Invalid --remote-port");
    row("remote port text", "--headless --remote-port x", "Invalid --remote-port");
    // 65535 is the highest port number there is, so 65536 is the first value past the range.
    row("local port too big", "--headless --local-port 65536", "Invalid --local-port");
    row("api port too big", "--headless --api-port 65536", "Invalid --api-port");
    // The limit itself is allowed: 999 fails here, while values() has 1000 accepted.
    row("timeout below 1000", "--headless --timeout-ms 999", "Invalid --timeout-ms");
    // Command words are matched in lower case, but the message repeats the word with its capital.
    row("unknown command quoted as typed", "--headless Frob", "Unknown command 'Frob'");
    row("open without path", "--headless open", "open requires --path");
    // Port and token are both absent, and the port is named first. The next row supplies the port
    // and so reaches the token check.
    row("ssh open without port", "--headless open --path ssh+h:///x", "open of an ssh+ URI requires --remote-port");
    row("ssh open without token", "--headless open --path ssh+h:///x --remote-port 22",
        "open of an ssh+ URI requires --connection-token");
    row("grant without permission", "--headless grant", "grant requires --permission");
    // Nothing follows --prompt, so this fails while options are read. The prompt of three spaces
    // further down is a value and fails later, in the check of the agent command.
    row("agent with blank prompt", "--headless agent --prompt", "Missing value after '--prompt'.");
    row("terminal without action", "--headless terminal", "terminal requires subcommand new|list|read|write|close");
    row("terminal read without id", "--headless terminal read", "terminal read requires --id");
    row("git bad action", "--headless git push", "git requires subcommand status|log|diff|branch");
    row("fs read without path", "--headless fs read", "fs read requires --path");
    row("fs copy without to", "--headless fs copy --path a", "fs copy requires --to");
    row("fs bad action", "--headless fs zap", "fs requires subcommand list|new|mkdir|rename|copy|move|delete|read");
    // The provider is checked even for status, a command other than agent.
    row("bad provider on status", "--headless status --provider openai", "provider must be scripted or vorlex");
    row("tunnel without path", "--headless tunnel", "tunnel requires --path");
    row("tunnel without port", "--headless tunnel --path u@h", "tunnel requires --remote-port");
    row("tunnel without token", "--headless tunnel --path u@h --remote-port 9", "tunnel requires --connection-token");
    // Blanks do not count as a prompt, although a prompt with other characters in it keeps its
    // outer blanks, as values() shows.
    QTest::newRow("agent prompt of spaces") << QStringList{"vorlex", "--headless", "agent", "--prompt", "   "}
                                            << "agent requires --prompt";
    // Unlike a prompt, a single blank is something one may want to send to a terminal. The
    // complaint is about the id, so the text was accepted.
    QTest::newRow("terminal write of one space passes the text check")
        << QStringList{"vorlex", "--headless", "terminal", "write", "--text", " "} << "terminal write requires --id";
    QTest::newRow("terminal write empty text")
        << QStringList{"vorlex", "--headless", "terminal", "write", "--id", "1", "--text", ""}
        << "terminal write requires --text";
}

void TestCli::failures()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    const CliOptions o = CliParser::parse(args);
    QVERIFY(!o.ok);
    QCOMPARE(o.error, error);
}

// Each row is the line as the parser gets it from its reader, with the line break still on it.
// "s3cret-tok\n" must come out as "s3cret-tok", and a line of blanks counts as no token at all.
void TestCli::tokenFromStandardInput_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("error");
    QTest::newRow("line with its break") << QByteArray("s3cret-tok\n") << "s3cret-tok" << "";
    QTest::newRow("nothing on input") << QByteArray() << "" << "No connection token on standard input";
    QTest::newRow("blank line") << QByteArray("  \n") << "" << "No connection token on standard input";
    // The literal is in two pieces because a hex escape takes every hex digit that follows:
    // written in one piece, c and d would belong to the escape.
    QTest::newRow("control character inside") << QByteArray("ab\x01" "cd\n") << ""
                                              << "The connection token on standard input holds control characters";
}

// "-" keeps the credential off the command line, where every local user can
// read it; no error repeats it.
void TestCli::tokenFromStandardInput()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    // The second argument is the parser's source for the line, so the test needs neither a process
    // nor a real standard input. It is asked because the token is given as "-".
    const CliOptions o = CliParser::parse(
        QStringList{"vorlex", "--headless", "tunnel", "--path", "u@h", "--remote-port", "9", "--connection-token", "-"},
        [line] { return line; });
    QCOMPARE(o.ok, error.isEmpty());
    QCOMPARE(o.error, error);
    // The token column has a meaning only for a successful parse, so a failed one is judged by its
    // error alone.
    if (o.ok)
        QTEST(o.connectionToken, "token");
    // The row with the control character starts its token with "ab", so this would catch a message
    // that quotes the input.
    QVERIFY(!o.error.contains(QStringLiteral("ab")));
}

// A host keeps running until it is stopped, so the process is driven by hand here: write the
// token, read the one handshake line, stop the host, and only then compare.
void TestCli::processHostTakesTokenFromStandardInput()
{
    QProcess host;
    host.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    host.start(vorlexBinary(), {"--headless", "--host", "--api-port", "0", "--connection-token", "-"});
    QVERIFY(host.waitForStarted(20000));
    host.write("piped-token-123\n");
    // Ends the input after the one line, so a reader that waits for more sees the end instead of
    // blocking.
    host.closeWriteChannel();
    // The wait also ends when the host has exited, so an early death does not cost the full 30
    // seconds. The handshake is then empty and the comparisons below fail.
    QTRY_VERIFY_WITH_TIMEOUT(host.canReadLine() || host.state() == QProcess::NotRunning, 30000);
    const QJsonObject handshake = QJsonDocument::fromJson(host.readLine()).object();
    // QCOMPARE leaves the function when it fails, so the host is stopped before the first
    // comparison.
    host.terminate();
    // A host that does not react to the polite request within 10 seconds is killed, so no process
    // outlives the test.
    if (!host.waitForFinished(10000)) {
        host.kill();
        host.waitForFinished(5000);
    }
    QCOMPARE(handshake.value(QStringLiteral("token")).toString(), QStringLiteral("piped-token-123"));
    // Port 0 was asked for, which leaves the choice to the system; the handshake must name the
    // port really taken.
    QVERIFY(handshake.value(QStringLiteral("port")).toInt() > 0);
}

void TestCli::processOpenLocalFolder_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("code");
    QTest::newRow("existing folder") << "" << 0 << "";
    QTest::newRow("missing folder") << "/not-there" << 1 << "workspace_not_found";
    // The path as a whole begins with a slash and follows --path, so its last part must not be
    // taken for the help option.
    QTest::newRow("option-like folder name") << "/--help" << 0 << "";
}

// One JSON line: the opened folder's identity, or the service's error.
void TestCli::processOpenLocalFolder()
{
    QFETCH(QString, relative);
    QFETCH(int, exitCode);
    QTemporaryDir dir(TestEnv::root() + QStringLiteral("/openXXXXXX"));
    // The reported root is compared as text, so symbolic links in the temporary path are resolved
    // beforehand.
    const QString base = QDir(dir.path()).canonicalPath();
    // Made for every row, though only the last one opens it.
    QVERIFY(QDir().mkpath(base + QStringLiteral("/--help")));
    const QString path = base + relative;
    const ProcessRun run = runProgram(vorlexBinary(), {"--headless", "open", "--path", path});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // One line feed in the whole output means exactly one line, which a caller can read without
    // knowing when to stop.
    QCOMPARE(run.out.count('\n'), 1);
    const QJsonObject answer = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), exitCode == 0);
    if (exitCode == 0) {
        const QJsonObject workspace = answer.value(QStringLiteral("workspace")).toObject();
        QCOMPARE(workspace.value(QStringLiteral("root")).toString(), path);
        QVERIFY(workspace.value(QStringLiteral("open")).toBool());
    } else {
        QTEST(answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(), "code");
    }
}

// Feeds one long line with blanks around many values to tell which options are trimmed. Provider
// and token lose them, the provider also its capital; prompt, permissions, workspace and output
// keep them. The shorter lines after it cover defaults and the fields that depend on the command.
void TestCli::values()
{
    const CliOptions o = CliParser::parse(QStringList{
        "vorlex", "--headless", "agent", "--prompt", "  keep spaces ", "--provider", " Scripted ", "--permission", " a ",
        "--permission", "b", "--api-port", "0", "--local-port", "0", "--connection-token", " tok ", "--timeout-ms",
        "1000", "--workspace", " /w ", "--output", "out.json "});
    QVERIFY2(o.ok, qPrintable(o.error));
    QCOMPARE(o.command, CliCommand::Agent);
    QCOMPARE(o.prompt, QStringLiteral("  keep spaces "));
    QCOMPARE(o.provider, QStringLiteral("scripted"));
    // A repeated option adds to the list in the order given. The extra parentheses keep the comma
    // in the braces from splitting the macro's arguments.
    QCOMPARE(o.permissions, (QStringList{" a ", "b"}));
    QCOMPARE(o.apiPort, 0);
    QCOMPARE(o.localPort, 0);
    QCOMPARE(o.connectionToken, QStringLiteral("tok"));
    QCOMPARE(o.timeoutMs, 1000);
    // Names are exact: blanks at their ends are part of them.
    QCOMPARE(o.workspace, QStringLiteral(" /w "));
    QCOMPARE(o.output, QStringLiteral("out.json "));

    const CliOptions defaults = CliParser::parse(argv("--headless status"));
    // -1 stands for a port that was not given. Zero could not do that, as it is a valid value for
    // --api-port.
    QCOMPARE(defaults.apiPort, -1);
    QCOMPARE(defaults.remotePort, -1);
    QCOMPARE(defaults.timeoutMs, 120000);

    // Without --path, open takes its folder from --workspace, so this line passes the check that
    // fails for a bare open.
    const CliOptions open = CliParser::parse(argv("--headless open --workspace /tmp/w"));
    QVERIFY(open.ok);
    QCOMPARE(open.path, QStringLiteral("/tmp/w"));

    // The action word is lower-cased like a command word, and for git the value of --path ends up
    // in gitPath.
    const CliOptions git = CliParser::parse(argv("--headless git DIFF --path f --staged"));
    QVERIFY(git.ok);
    QCOMPARE(git.gitAction, QStringLiteral("diff"));
    QCOMPARE(git.gitPath, QStringLiteral("f"));
    QVERIFY(git.gitStaged);

    const CliOptions fs = CliParser::parse(argv("--headless fs delete --path x --permanent"));
    QVERIFY(fs.ok);
    QVERIFY(fs.fsPermanent);
    QCOMPARE(fs.fsTo, QString());
}

// The rows agree on one rule. An output or error stream that is a pipe or a file stays as it is;
// any other kind goes to the console. A console is attached only if at least one of those two
// needs it, and the input is reopened only on an attached console and only if it is absent or a
// character device.
void TestCli::consoleChoicePerStream_data()
{
    QTest::addColumn<ConsoleStream>("input");
    QTest::addColumn<ConsoleStream>("output");
    QTest::addColumn<ConsoleStream>("error");
    // attach, input, output, error reopened on the console
    QTest::addColumn<QList<bool>>("expected");
    using S = ConsoleStream;
    QTest::newRow("nothing connected: all three on a console")
        << S::Absent << S::Absent << S::Absent << QList<bool>{true, true, true, true};
    QTest::newRow("started from a console window") << S::Character << S::Character << S::Character
                                                   << QList<bool>{true, true, true, true};
    QTest::newRow("everything piped: no console") << S::Pipe << S::Pipe << S::Pipe
                                                  << QList<bool>{false, false, false, false};
    // Error is absent, so a console is attached; the input, absent too, is opened on it, while the
    // output stays with its file. That gives true, true, false, true.
    QTest::newRow("output to a file, no error handle: only the error gets one")
        << S::Absent << S::Disk << S::Absent << QList<bool>{true, true, false, true};
    QTest::newRow("token piped in, output to the console: the input pipe stays")
        << S::Pipe << S::Character << S::Character << QList<bool>{true, false, true, true};
    QTest::newRow("token piped in, no output handle: the input pipe stays")
        << S::Pipe << S::Absent << S::Pipe << QList<bool>{true, false, true, false};
    QTest::newRow("output piped, error on the console: the output pipe stays")
        << S::Character << S::Pipe << S::Character << QList<bool>{true, true, false, true};
    // Output and error both stay where they are, so nothing calls for a console, and the input
    // alone is no reason to attach one.
    QTest::newRow("both outputs redirected: the console input is left alone")
        << S::Character << S::Pipe << S::Disk << QList<bool>{false, false, false, false};
    QTest::newRow("a handle of unknown type counts as no redirect")
        << S::Disk << S::Unknown << S::Disk << QList<bool>{true, false, true, false};
}

void TestCli::consoleChoicePerStream()
{
    QFETCH(ConsoleStream, input);
    QFETCH(ConsoleStream, output);
    QFETCH(ConsoleStream, error);
    QFETCH(QList<bool>, expected);
    const ConsoleChoice choice = chooseConsole(input, output, error);
    // The fields are listed in the order of the expected column: attach, input, output, error.
    QCOMPARE((QList<bool>{choice.attach, choice.input, choice.output, choice.error}), expected);
}

// Checks the layout of the help text without starting the program. A name other than the real one
// is passed in, so a name fixed in the text would show.
void TestCli::helpTextShape()
{
    const QString help = CliParser::helpText(QStringLiteral("vorlex-host"));
    // Every usage line names the program as it was started.
    const QString usage = help.section(QStringLiteral("Usage:\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
    // The block ends at the first blank line, so each line in it is a usage line and must begin
    // with two blanks and the name.
    for (const QString &line : usage.split(QLatin1Char('\n')))
        QVERIFY2(line.startsWith(QLatin1String("  vorlex-host ")), qPrintable(line));
    QVERIFY(!help.contains(QLatin1String(".exe")));
    QVERIFY(help.startsWith(QLatin1String("Vorlex desktop / headless runtime\n\nUsage:\n")));
    QVERIFY(help.endsWith(QLatin1String("  -h, --help              Show help\n")));
    // The text ends in exactly one line feed; the program adds a second one when it prints the
    // help.
    QVERIFY(!help.endsWith(QLatin1String("\n\n")));
    const QStringList lines = help.split(QLatin1Char('\n'));
    const qsizetype options = lines.indexOf(QStringLiteral("Options:"));
    // indexOf gives -1 when the heading is missing, and the loop would then start at the first
    // line of the text.
    QVERIFY(options > 0);
    // The text ends in a line feed, so the last element after splitting is empty and is left out.
    // Each other line after the heading needs at least 27 characters, as two positions are read
    // from it.
    for (qsizetype i = options + 1; i < lines.size() - 1; ++i) {
        // Descriptions start in column 27 (1-based).
        QVERIFY2(lines.at(i).at(25) == QLatin1Char(' ') && lines.at(i).at(26) != QLatin1Char(' '), qPrintable(lines.at(i)));
    }
}

void TestCli::processHelpAndErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrText");
    QTest::newRow("help") << QStringList{"--help"} << 0 << QString();
    QTest::newRow("help with headless") << QStringList{"--headless", "--help"} << 0 << QString();
    // Started with --host but without --headless, a usage error prints the help on standard output
    // and the message on standard error. With --headless the answer is JSON instead.
    QTest::newRow("bad port") << QStringList{"--host", "--api-port", "70000"} << 2 << "\nError: Invalid --api-port\n";
}

void TestCli::processHelpAndErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrText);
    const ProcessRun run = runProgram(vorlexBinary(), args);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // The help text is followed by one more line feed.
    const QString program = QFileInfo(vorlexBinary()).fileName();
    QCOMPARE(QString::fromUtf8(run.out), CliParser::helpText(program) + QLatin1Char('\n'));
    // The comparison above has helpText on both sides and would hold for a text that names no
    // program; this one looks for the real file name in a usage line.
    QVERIFY(QString::fromUtf8(run.out).contains(QLatin1String("\n  ") + program + QLatin1String(" --headless status\n")));
    // Only the end is compared, so other lines may come before the message on standard error.
    if (!stderrText.isEmpty())
        QVERIFY2(QString::fromUtf8(run.err).endsWith(stderrText), run.err.constData());
}

// A headless caller reads one JSON line, its usage errors too: no help text.
void TestCli::headlessUsageErrorsAreJson_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // An unknown command has a code of its own, while the other usage errors share
    // invalid_arguments.
    QTest::newRow("unknown verb") << QStringList{"--headless", "frobnicate"} << "unknown_command"
                                  << "Unknown command 'frobnicate'";
    QTest::newRow("unknown option") << QStringList{"--headless", "--bogus"} << "invalid_arguments"
                                    << "Unknown option 'bogus'.";
    QTest::newRow("verb without its option") << QStringList{"--headless", "open"} << "invalid_arguments"
                                             << "open requires --path";
}

void TestCli::headlessUsageErrorsAreJson()
{
    QFETCH(QStringList, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const ProcessRun run = runProgram(vorlexBinary(), args);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out.count('\n'), 1);
    const QJsonObject answer = QJsonDocument::fromJson(run.out).object();
    // Compared as a JSON value, because toBool() would turn a missing "ok" into false and hide its
    // absence.
    QCOMPARE(answer.value("ok"), QJsonValue(false));
    QCOMPARE(answer.value("error").toObject().value("code").toString(), code);
    QCOMPARE(answer.value("error").toObject().value("message").toString(), message);
}

namespace {
// The isolated environment without any window system: no display, no platform.
QProcessEnvironment headlessEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Any of these could lead Qt to a window system, so they are taken out of the inherited
    // environment.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    // All base directories point to the one given folder, so what the program writes there can be
    // found with filesBelow().
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.insert(QString::fromLatin1(name), home);
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), home + QStringLiteral("/settings.ini"));
    return env;
}

ProcessRun runIn(const QProcessEnvironment &env, const QStringList &args)
{
    return runProgramWithEnvironment(vorlexBinary(), args, env);
}

// Returns the full paths of all files under the root, at any depth. Hidden entries are included,
// as programs like to keep their data in dot folders; folders themselves are not listed.
QStringList filesBelow(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}
}

void TestCli::processStartsWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("outStart");
    QTest::newRow("help") << QStringList{"--help"} << QByteArray("Vorlex desktop");
    QTest::newRow("bad verb answers in JSON") << QStringList{"--headless", "nope"} << QByteArray("{");
    QTest::newRow("headless status") << QStringList{"--headless", "status"} << QByteArray("{");
}

void TestCli::processStartsWithoutDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, outStart);
    QTemporaryDir home(TestEnv::root() + QStringLiteral("/nodisplayXXXXXX"));
    const ProcessRun run = runIn(headlessEnvironment(home.path()), args);
    QVERIFY(run.finished);
    // Comes before the exact comparison so that standard error is shown when the program ends in
    // some other way, such as a crash.
    QVERIFY2(run.exitCode == 0 || run.exitCode == 2, run.err.constData());
    QCOMPARE(run.exitCode, args.contains(QStringLiteral("nope")) ? 2 : 0);
    QVERIFY2(run.out.trimmed().startsWith(outStart), run.out.constData());
}

// Without --headless the program wants a window, and the platform it is told to use does not
// exist. It must end with code 2 and a message on standard error, and leave standard output empty.
void TestCli::processBadPlatformIsAnErrorNotACrash()
{
    QTemporaryDir home(TestEnv::root() + QStringLiteral("/badplatformXXXXXX"));
    const ProcessRun run = runIn(headlessEnvironment(home.path()), {"-platform", "bogus"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("Error: "), run.err.constData());
    QVERIFY(run.out.isEmpty());
    // Nothing for the next start to upload.
    const QStringList left = filesBelow(home.path());
    // Other files may be left behind; only a path with a crash-reports folder in it fails the
    // test.
    for (const QString &file : left)
        QVERIFY2(!file.contains(QStringLiteral("/crash-reports/")), qPrintable(file));
}

// The result must be the same bytes on standard output and in the file. A second run with a file
// that cannot be created shows that the command itself still succeeds.
void TestCli::processGrantWritesOutputFile()
{
    const QString out = TestEnv::root() + QStringLiteral("/grant.json");
    QProcessEnvironment env;
    const ProcessRun run = runProgram(vorlexBinary(),
                                      {"--headless", "grant", "--permission", "fs.write", "--permission", "git.push",
                                       "--api-port", "0", "--output", out});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.endsWith('\n'));
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), run.out);
    // In QFileDevice's flags the digits 0x0070 are the group's rights and 0x0007 those of others.
    // None may be set, so only the owner can read the file.
    QCOMPARE(QFileInfo(out).permissions() & 0x0077, QFileDevice::Permissions());
    const QJsonObject json = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(json.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(json.value(QStringLiteral("granted")).toArray(), (QJsonArray{"fs.write", "git.push"}));
    const QJsonArray table = json.value(QStringLiteral("permissions")).toArray();
    // The table holds more than the two permissions granted. Its size is fixed here, and the next
    // check picks an entry by position, so adding or reordering entries affects both.
    QCOMPARE(table.size(), 16);
    QCOMPARE(table.at(1).toObject().value(QStringLiteral("session_grant")).toBool(), true);

    const ProcessRun missingDir = runProgram(vorlexBinary(),
                                             {"--headless", "grant", "--permission", "fs.read", "--api-port", "0",
                                              "--output", TestEnv::root() + QStringLiteral("/no/such/dir/x.json")});
    QCOMPARE(missingDir.exitCode, 0);
    // Object keys are written in alphabetical order and "error" would sort before "granted", so
    // this start also rules out an error member.
    QVERIFY(missingDir.out.startsWith("{\"granted\":[\"fs.read\"]"));
}

// A named pipe given as --output stays a pipe, and its reader gets the line.
void TestCli::processOutputToAPipeIsWrittenInPlace()
{
    const QString fifo = TestEnv::root() + QStringLiteral("/output.fifo");
    // mkfifo fails if the name exists, so one left by an earlier run is removed first.
    QFile::remove(fifo);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The reader is there before the run, as a shell's reader would be; not
    // blocking, so a run that never opens the pipe cannot hang the test.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    // Nothing is read until the program has ended, so the line has to fit into the pipe's buffer.
    // It stays there after the writer has closed, because the reader is still open.
    const ProcessRun run = runProgram(vorlexBinary(),
                                      {"--headless", "grant", "--permission", "fs.read", "--api-port", "0",
                                       "--output", fifo});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.endsWith('\n'));
    QByteArray received;
    char chunk[4096];
    ssize_t n = 0;
    // With the writer gone, read gives 0 once the buffer is drained. Should some writer still hold
    // the pipe, it gives -1 instead of blocking, and the loop ends as well.
    while ((n = ::read(reader, chunk, sizeof chunk)) > 0)
        received.append(chunk, qsizetype(n));
    ::close(reader);
    QCOMPARE(received, run.out);
    struct stat st {};
    // A program that wrote a new file and renamed it over the name would leave a regular file
    // here. lstat looks at the name itself and would not follow a link put in its place.
    QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
    QFile::remove(fifo);
}

// The first permission is a known one, yet the whole output is the error for the second: one
// unknown id stops the command before it grants anything.
void TestCli::processUnknownPermissionStopsBeforeCommand()
{
    const ProcessRun run = runProgram(vorlexBinary(),
                                      {"--headless", "grant", "--permission", "fs.read", "--permission", "bogus.id",
                                       "--api-port", "0"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QByteArray("{\"error\":{\"code\":\"unknown_permission\",\"message\":\"Unknown permission 'bogus.id'\"},\"ok\":false}\n"));
}

void TestCli::processStatusPrintsTheSnapshot_data()
{
    QTest::addColumn<bool>("withWorkspace");
    QTest::newRow("no workspace") << false;
    QTest::newRow("workspace given") << true;
}

void TestCli::processStatusPrintsTheSnapshot()
{
    QFETCH(bool, withWorkspace);
    QTemporaryDir dir(TestEnv::root() + QStringLiteral("/statusXXXXXX"));
    const QString root = QDir(dir.path()).canonicalPath();
    QStringList args{"--headless", "status", "--api-port", "0"};
    if (withWorkspace)
        args << "--workspace" << root;
    const ProcessRun run = runProgram(vorlexBinary(), args);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.endsWith('\n'));
    QCOMPARE(run.out.count('\n'), 1);
    const QJsonObject json = QJsonDocument::fromJson(run.out).object();
    // keys() returns the names sorted, so the expected list must be alphabetical. It is the full
    // set: a new member in the snapshot needs an entry here.
    QCOMPARE(json.keys(), (QStringList{"ai", "auth", "cloud_api", "events", "local_api", "mode", "name", "tasks",
                                       "tools", "version", "workspace"}));
    QCOMPARE(json.value("mode").toString(), QStringLiteral("headless"));
    QCOMPARE(json.value("name").toString(), QStringLiteral("Vorlex"));
    // A one-shot command serves nothing: no listener is opened for it.
    const QJsonObject api = json.value("local_api").toObject();
    QCOMPARE(api.value("listening").toBool(), false);
    // The address is put together from the host and port in the same answer and is reported even
    // though nothing listens there.
    QCOMPARE(api.value("base_url").toString(),
             QStringLiteral("http://%1:%2").arg(api.value("host").toString()).arg(api.value("port").toInt()));
    QCOMPARE(json.value("events").toObject().value("websocket").toBool(), false);
    QCOMPARE(json.value("workspace").toObject().value("open").toBool(), withWorkspace);
    QCOMPARE(json.value("workspace").toObject().value("root").toString(), withWorkspace ? root : QString());
    // The generated connection token (64 hex digits) never appears.
    QVERIFY(!QRegularExpression(QStringLiteral("[0-9a-f]{64}")).match(QString::fromUtf8(run.out)).hasMatch());
}

void TestCli::processCloseReportsTheClosedWorkspace_data()
{
    QTest::addColumn<bool>("withWorkspace");
    QTest::newRow("nothing open") << false;
    QTest::newRow("closes what --workspace opened") << true;
}

// The answer describes the state after closing, so both rows expect the same: not open and no
// root. That is why the folder's path needs no resolving here, as it is not compared.
void TestCli::processCloseReportsTheClosedWorkspace()
{
    QFETCH(bool, withWorkspace);
    QTemporaryDir dir(TestEnv::root() + QStringLiteral("/closeXXXXXX"));
    QStringList args{"--headless", "close", "--api-port", "0"};
    if (withWorkspace)
        args << "--workspace" << dir.path();
    const ProcessRun run = runProgram(vorlexBinary(), args);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject json = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(json.keys(), (QStringList{"ok", "workspace"}));
    QCOMPARE(json.value("ok").toBool(), true);
    const QJsonObject workspace = json.value("workspace").toObject();
    QCOMPARE(workspace.value("open").toBool(), false);
    QCOMPARE(workspace.value("root").toString(), QString());
}

VORLEX_TEST_MAIN(TestCli)
#include "tst_cli.moc"

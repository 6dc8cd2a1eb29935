/*
 * Builds spawn plans through ShellCommand and checks what they hold; for bash, dash and zsh many
 * are also run as real processes. The central path is a round trip: build a plan, run it, read the
 * state file its wrapper left, then hand that snapshot to a second plan and see which variables
 * and folder survive. Reading has to come before cleanupTemps, which deletes the files the plan
 * names. PowerShell and cmd plans are compared as text and not started. Several cases change
 * TMPDIR, XDG_RUNTIME_DIR or the current folder of the test process itself, so these must be set
 * before build picks a place for its files.
 */
#include "core/shell/shellcommand.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Comparing the count with the full size turns a short write into a failure. The QFile goes out of
// scope on return, which flushes and closes it, so the caller can read the path at once.
bool writeState(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The -1 stays when the process does not start or does not end in time, so a run that never
// finished cannot pass for exit code 0.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Takes over program, arguments, folder and environment, but not nativeArguments, so it suits the
// POSIX plans and not the cmd ones. The child sees the plan's environment in place of the test's
// own.
Run runPlan(const ShellSpawnPlan &plan)
{
    QProcess process;
    process.setProgram(plan.program);
    process.setArguments(plan.arguments);
    process.setWorkingDirectory(plan.workingDirectory);
    process.setProcessEnvironment(plan.environment);
    process.start();
    // Closing standard input gives the command an end of file at once. A command that reads input
    // then ends by itself instead of using up the wait below.
    process.closeWriteChannel();
    Run run;
    // False covers both a program that could not start and one still running after 20 seconds. The
    // default Run goes back with its -1, and the QProcess destructor kills a child that is still
    // alive.
    if (!process.waitForFinished(20000))
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Every name other than bash and zsh becomes Kind::Sh, which is how dash gets the plain POSIX
// wrapper. The executable may come back empty, so cases that run the shell check it first and fail
// with a clear message.
ShellProfile realShell(const QString &name)
{
    ShellProfile profile;
    profile.executable = ShellProfile::findPosixShellExecutable(name);
    profile.kind = name == QLatin1String("bash") ? ShellProfile::Kind::Bash
        : name == QLatin1String("zsh")           ? ShellProfile::Kind::Zsh
                                                 : ShellProfile::Kind::Sh;
    return profile;
}

// Shared by the cases that must hold alike in all three shells. The column name has to match the
// QFETCH variable "shell" in the case that uses the rows.
void addShells()
{
    QTest::addColumn<QString>("shell");
    QTest::newRow("bash") << "bash";
    QTest::newRow("dash") << "dash";
    QTest::newRow("zsh") << "zsh";
}

// Restores TMPDIR when the case ends, however it ends.
class TempDirOverride {
public:
    // The initializer reads the old value before the body replaces it. The change is process-wide,
    // so it reaches code that reads TMPDIR inside build as well as any copy of the system
    // environment taken afterwards.
    explicit TempDirOverride(const QString &path) : m_saved(qgetenv("TMPDIR")) { qputenv("TMPDIR", path.toUtf8()); }
    ~TempDirOverride() { qputenv("TMPDIR", m_saved); }

private:
    QByteArray m_saved;
};

// Returns the path of an empty regular file. Creating something below such a path fails even for
// root, whereas a folder with its write bits removed would not stop root. The QTemporaryDir owns
// the file, so it has to outlive the use of the path.
QString blockingFile(const QTemporaryDir &dir)
{
    QFile file(dir.filePath(QStringLiteral("not-a-folder")));
    if (file.open(QIODevice::WriteOnly))
        file.close();
    return file.fileName();
}

// The wrapper's last line: a state file without it was cut short.
const QByteArray kEnd("# vorlex-state-end\n");

// Qt reports the rights of the file's owner and those of the current user as separate flags. For a
// file the test itself created with mode 0600 both pairs are set, so both belong in the expected
// value.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser;
}

// Qt Test runs each private slot as a case, and a slot ending in _data supplies the rows for the
// slot named before that suffix. A failed QVERIFY or QCOMPARE returns from its function at once,
// so whatever must be undone has to hang on a destructor or scope guard.
class TestShellCommand : public QObject {
    Q_OBJECT
private slots:
    void stateCarriesOver_data() { addShells(); }
    void stateCarriesOver();
    void stateCarriesOverWithoutPath_data() { addShells(); }
    void stateCarriesOverWithoutPath();
    void exitCodes_data();
    void exitCodes();
    void unwritableStateIn_data() { addShells(); }
    void unwritableStateIn();
    void powerShellScriptText();
    void plansWithoutStateCapture();
    void cmdLines_data();
    void cmdLines();
    void refusedPlans();
    void wrapperVariablesOnlyComeFromThePlan();
    void stateFilesOnlyInAFolderOfOurs_data();
    void stateFilesOnlyInAFolderOfOurs();
    void sharedTempFolderGetsAFolderOfOurs_data();
    void sharedTempFolderGetsAFolderOfOurs();
    void readStateFile_data();
    void readStateFile();
    void stateEntriesStayWhole_data();
    void stateEntriesStayWhole();
    void multiLineValuesStayData_data();
    void multiLineValuesStayData();
    void stateCutShortIsNotTaken_data() { addShells(); }
    void stateCutShortIsNotTaken();
    void stateCarriesOverWhateverTheCommandSet_data();
    void stateCarriesOverWhateverTheCommandSet();
};

// Runs two plans in a row. The second starts from a fresh system environment, so what the first
// command exported can reach it only through the captured snapshot.
void TestShellCommand::stateCarriesOver()
{
    QFETCH(QString, shell);
    const ShellProfile profile = realShell(shell);
    QVERIFY2(!profile.executable.isEmpty(), "the shell is installed by scripts/deps.sh");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub dir")));
    // Only VX_FOO may survive, and its blank shows that values are quoted. The others are there to
    // be filtered out: proxy variables in lower and upper case, the two prefixes, and VX_HIDE,
    // whose name is harmless but whose value holds RIVODE_. The filter therefore looks at the
    // whole entry and not just at the name.
    const QString env = QStringLiteral(
        "cd 'sub dir' && export VX_FOO='a b' http_proxy=x HTTPS_PROXY=y RIVODE_X=1 VORLEX_SHELL_ID=2 "
        "VX_HIDE='has RIVODE_ inside'");
    const ShellSpawnPlan first = ShellCommand::build(profile, env, dir.path(), QProcessEnvironment::systemEnvironment(),
                                                     QString());
    QVERIFY(first.ok);
    QCOMPARE(first.environment.value(QStringLiteral("VORLEX_STATE_OUT")), first.stateOutPath);
    // The file is looked at before the command has run, so build itself must have created it with
    // narrow rights. The wrapper later writes into an existing file.
    QCOMPARE(QFile::permissions(first.stateOutPath) & ~QFileDevice::Permissions(QFileDevice::ReadOther
                                                                                  | QFileDevice::ReadGroup),
             kOwnerOnly);
    QCOMPARE(runPlan(first).exitCode, 0);
    const ShellCapturedState state = ShellCommand::readStateFile(first.stateOutPath);
    ShellCommand::cleanupTemps(first);
    QVERIFY(!QFile::exists(first.stateOutPath));

    // The captured folder has to be the one with links resolved. Where the temporary folder is
    // reached through a link, the plain path from dir would not match.
    QCOMPARE(state.cwd, QFileInfo(dir.filePath(QStringLiteral("sub dir"))).canonicalFilePath());
    QVERIFY2(state.snapshot.contains(QLatin1String("VX_FOO")), qPrintable(state.snapshot));
    // Ignoring case lets the single entry "_proxy=" catch both http_proxy= and HTTPS_PROXY=. The
    // equals sign in "VORLEX_STATE_OUT=" ties that check to an assignment.
    for (const char *hidden : {"_proxy=", "RIVODE_", "VORLEX_SHELL_", "VX_HIDE", "VORLEX_STATE_OUT="})
        QVERIFY2(!state.snapshot.contains(QLatin1String(hidden), Qt::CaseInsensitive), hidden);

    // The form ${VX_HIDE-unset} prints "unset" only when the variable does not exist at all, so an
    // empty leftover would show up as a difference. The expected output is "a b|unset".
    const ShellSpawnPlan second = ShellCommand::build(profile, QStringLiteral("printf '%s|%s' \"$VX_FOO\" \"${VX_HIDE-unset}\""),
                                                      state.cwd, QProcessEnvironment::systemEnvironment(),
                                                      state.snapshot);
    QVERIFY(second.ok);
    QVERIFY(!second.stateInPath.isEmpty());
    QCOMPARE(second.environment.value(QStringLiteral("VORLEX_STATE_IN")), second.stateInPath);
    // A snapshot travels one way or the other: as a file named by VORLEX_STATE_IN, or as text in
    // VORLEX_SHELL_RESTORE when no file can be made. Here the file works, so the text must be
    // absent. unwritableStateIn covers the opposite case.
    QVERIFY(!second.environment.contains(QStringLiteral("VORLEX_SHELL_RESTORE")));
    QFile stateIn(second.stateInPath);
    QVERIFY(stateIn.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(stateIn.readAll()), state.snapshot);
    const Run run = runPlan(second);
    ShellCommand::cleanupTemps(second);
    QVERIFY(!QFile::exists(second.stateInPath));
    QCOMPARE(run.out, QStringLiteral("a b|unset"));
}

// A command that leaves PATH naming no programs: the state is still written
// and read back by the shell alone, so the next command gets it.
void TestShellCommand::stateCarriesOverWithoutPath()
{
    QFETCH(QString, shell);
    const ShellProfile profile = realShell(shell);
    QVERIFY2(!profile.executable.isEmpty(), "the shell is installed by scripts/deps.sh");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub")));
    const QString empty = dir.filePath(QStringLiteral("no-programs"));
    QVERIFY(QDir().mkpath(empty));
    // The folder exists but holds no programs, so after this command an external tool such as env,
    // sort or cat would not be found. Whatever the wrapper does to save the state has to be built
    // into the shell.
    const ShellSpawnPlan first =
        ShellCommand::build(profile, QStringLiteral("cd sub && export VX_KEEP='a b' PATH='%1'").arg(empty),
                            dir.path(), QProcessEnvironment::systemEnvironment(), QString());
    QVERIFY(first.ok);
    QCOMPARE(runPlan(first).exitCode, 0);
    const ShellCapturedState state = ShellCommand::readStateFile(first.stateOutPath);
    ShellCommand::cleanupTemps(first);
    QCOMPARE(state.cwd, QFileInfo(dir.filePath(QStringLiteral("sub"))).canonicalFilePath());
    QVERIFY2(state.snapshot.contains(QLatin1String("VX_KEEP")), qPrintable(state.snapshot));

    // printf is built into all three shells, so it still runs with the restored PATH. Printing
    // PATH itself shows that the useless value was carried over and not replaced by the one from
    // the system environment.
    const ShellSpawnPlan second = ShellCommand::build(profile, QStringLiteral("printf '%s|%s' \"$VX_KEEP\" \"$PATH\""),
                                                      state.cwd, QProcessEnvironment::systemEnvironment(),
                                                      state.snapshot);
    QVERIFY(second.ok);
    const Run run = runPlan(second);
    ShellCommand::cleanupTemps(second);
    QCOMPARE(run.out, QStringLiteral("a b|") + empty);
}

void TestShellCommand::exitCodes_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    // The wrapper does work of its own after the command, and none of that may change the result.
    // "exit 3" tries to leave the shell before the state is saved, "false; true" shows that the
    // last command decides, and the subshell hands its 7 through "&&".
    for (const char *shell : {"bash", "dash", "zsh"}) {
        QTest::addRow("%s exit 3", shell) << shell << "exit 3" << 3;
        QTest::addRow("%s false", shell) << shell << "false" << 1;
        QTest::addRow("%s true after a failure", shell) << shell << "false; true" << 0;
        QTest::addRow("%s failure of the last command", shell) << shell << "true && (exit 7)" << 7;
    }
}

void TestShellCommand::exitCodes()
{
    QFETCH(QString, shell);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    const ShellProfile profile = realShell(shell);
    QVERIFY(!profile.executable.isEmpty());
    const ShellSpawnPlan plan = ShellCommand::build(profile, command, QString(), QProcessEnvironment::systemEnvironment(),
                                                    QString());
    QVERIFY(plan.ok);
    const Run run = runPlan(plan);
    ShellCommand::cleanupTemps(plan);
    QCOMPARE(run.exitCode, exitCode);
}

void TestShellCommand::unwritableStateIn()
{
    QFETCH(QString, shell);
    const ShellProfile profile = realShell(shell);
    QVERIFY(!profile.executable.isEmpty());
    QTemporaryDir dir;
    // A temporary "folder" that is a file: nothing can be created in it.
    const TempDirOverride temp(blockingFile(dir));
    // With no folder to put a state file in, a POSIX plan is still accepted and passes the
    // snapshot through the environment. The command prints VX_R, which only that restored text
    // sets.
    const ShellSpawnPlan plan = ShellCommand::build(profile, QStringLiteral("printf %s \"$VX_R\""), dir.path(),
                                                    QProcessEnvironment::systemEnvironment(),
                                                    QStringLiteral("export VX_R='restored inline'\n"));
    QVERIFY(plan.ok);
    QVERIFY(!plan.environment.contains(QStringLiteral("VORLEX_STATE_IN")));
    QCOMPARE(plan.environment.value(QStringLiteral("VORLEX_SHELL_RESTORE")),
             QStringLiteral("export VX_R='restored inline'\n"));
    const Run run = runPlan(plan);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("restored inline"));
    // The state file that cannot be made is no message in the command's output.
    QCOMPARE(run.err, QString());
    // Reading a state file that was never made gives an empty state and not an error, so a caller
    // can tell "nothing captured" by the empty folder.
    QCOMPARE(ShellCommand::readStateFile(plan.stateOutPath).cwd, QString());
}

void TestShellCommand::powerShellScriptText()
{
    ShellProfile profile;
    profile.kind = ShellProfile::Kind::PowerShell;
    profile.executable = QStringLiteral("/opt/powershell/pwsh");
    // No PowerShell is started here, so the path need not exist. The quote in the folder name
    // tests escaping: inside single quotes PowerShell writes it twice, and /w/it's turns into
    // '/w/it''s' in the script below.
    const ShellSpawnPlan plan = ShellCommand::build(profile, QStringLiteral("Get-ChildItem"), QStringLiteral("/w/it's"),
                                                    QProcessEnvironment(), QStringLiteral("Set-Item -LiteralPath 'Env:A' -Value x"));
    QVERIFY(plan.ok);
    QCOMPARE(plan.program, profile.executable);
    QCOMPARE(plan.arguments, (QStringList{"-ExecutionPolicy", "Bypass", "-NonInteractive", "-File", plan.scriptPath}));
    QVERIFY(QFileInfo(plan.scriptPath).fileName().startsWith(QLatin1String("ps-script-")));
    QVERIFY(plan.scriptPath.endsWith(QLatin1String(".ps1")));
    QVERIFY(plan.stateInPath.isEmpty());
    // The output file exists before anything runs, yet the environment does not name it. The path
    // is written into the script as a literal, which is why the expected text needs it escaped for
    // single quotes.
    QVERIFY(QFile::exists(plan.stateOutPath));
    QVERIFY(!plan.environment.contains(QStringLiteral("VORLEX_STATE_OUT")));
    QCOMPARE(QFile::permissions(plan.scriptPath) & ~QFileDevice::Permissions(QFileDevice::ReadOther
                                                                               | QFileDevice::ReadGroup),
             kOwnerOnly);

    QFile file(plan.scriptPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    const QString out = ShellProfile::escapePowerShellSingleQuoted(plan.stateOutPath);
    // The whole script is compared, so a change to its text in ShellCommand needs the same change
    // here. The earlier snapshot comes first, then the encodings, the folder and the command.
    // Values are stored as Base64 to keep quotes and line feeds on one line: a variable A with
    // value x is saved with 'eA=='. The raw string stops right before the output path, which is
    // spliced in between the quotes.
    const QString expected = QStringLiteral(R"(Set-Item -LiteralPath 'Env:A' -Value x

[Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$OutputEncoding = [Console]::OutputEncoding
if (-not $env:PYTHONUTF8) { $env:PYTHONUTF8 = '1' }
if (-not $env:PYTHONIOENCODING) { $env:PYTHONIOENCODING = 'utf-8' }
Set-Location -LiteralPath '/w/it''s'

Get-ChildItem
$COMMAND_EXIT_CODE = $LASTEXITCODE
if ($null -eq $COMMAND_EXIT_CODE) {
    if ($?) { $COMMAND_EXIT_CODE = 0 } else { $COMMAND_EXIT_CODE = 1 }
}

function Dump-VorlexShellState {
    param([string]$OutputFile)
    if (Test-Path -LiteralPath $OutputFile) { Remove-Item -LiteralPath $OutputFile -Force }
    New-Item -Path $OutputFile -ItemType File -Force | Out-Null
    Add-Content -LiteralPath $OutputFile -Value $PWD.Path -Encoding UTF8
    function ShouldPersistEnvVar([string]$Name) {
        if ($Name -eq 'RIVODE_CONVERSATION_ID') { return $false }
        if ($Name -like 'RIVODE_AGENT_STORE*') { return $false }
        if ($Name -like '*RIVODE_SANDBOX*') { return $false }
        if ($Name -like 'VORLEX_SHELL_*') { return $false }
        if ($Name -eq 'VORLEX_STATE_OUT') { return $false }
        return $true
    }
    Get-ChildItem Env: | Sort-Object Name | ForEach-Object {
        if (-not (ShouldPersistEnvVar -Name $_.Name)) { return }
        $encoded = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes([string]$_.Value))
        $line = 'Set-Item -LiteralPath ''Env:{0}'' -Value ([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String(''{1}'')))' -f $_.Name, $encoded
        Add-Content -LiteralPath $OutputFile -Value $line -Encoding UTF8
    }
    Get-Alias | Sort-Object Name | ForEach-Object {
        if ($_.Options -band [System.Management.Automation.ScopedItemOptions]::ReadOnly) { return }
        if ($_.Options -band [System.Management.Automation.ScopedItemOptions]::Constant) { return }
        if ($_.Options -band [System.Management.Automation.ScopedItemOptions]::AllScope) { return }
        $definition = [string]$_.Definition
        if ($definition.Contains([char]34) -or $definition.Contains([char]10) -or $definition.Contains([char]13)) { return }
        $line = 'Set-Alias -Name "{0}" -Value "{1}"' -f $_.Name, $definition
        Add-Content -LiteralPath $OutputFile -Value $line -Encoding UTF8
    }
}
Dump-VorlexShellState -OutputFile ')") + out + QStringLiteral("'\nexit $COMMAND_EXIT_CODE\n");
    // Windows PowerShell reads a script without a byte-order mark in the system code page, which
    // would garble text outside ASCII. The mark is three bytes long, so mid(3) leaves the script
    // text.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    QCOMPARE(QString::fromUtf8(bytes.mid(3)), expected);
    ShellCommand::cleanupTemps(plan);
    QVERIFY(!QFile::exists(plan.scriptPath));
    QVERIFY(!QFile::exists(plan.stateOutPath));
}

void TestShellCommand::plansWithoutStateCapture()
{
    ShellProfile cmd;
    cmd.kind = ShellProfile::Kind::Cmd;
    cmd.executable = QStringLiteral("cmd.exe");
    // The blanks around the command and before the folder must come through unchanged. The
    // snapshot "set X=1" is passed in but not used, as the empty stateInPath further down shows.
    const ShellSpawnPlan a = ShellCommand::build(cmd, QStringLiteral(" dir "), QStringLiteral(" /w"),
                                                 QProcessEnvironment(), QStringLiteral("set X=1"));
    QVERIFY(a.ok);
    QVERIFY(a.arguments.isEmpty());
    QCOMPARE(a.nativeArguments, QStringLiteral("/d /s /c \" dir \""));
    QCOMPARE(a.workingDirectory, QStringLiteral(" /w"));
    QVERIFY(a.stateInPath.isEmpty());
    QVERIFY(!a.stateOutPath.isEmpty());
    QVERIFY(!a.environment.contains(QStringLiteral("VORLEX_STATE_OUT")));
    // A cmd plan still names an output path, although its environment does not pass that path on.
    // Reading it gives an empty state, so callers can treat every kind of plan the same way.
    const ShellCapturedState never = ShellCommand::readStateFile(a.stateOutPath);
    QVERIFY(never.cwd.isEmpty() && never.snapshot.isEmpty());

    ShellProfile custom;
    custom.kind = ShellProfile::Kind::Custom;
    custom.executable = QStringLiteral("/opt/tools/nu");
    // A folder made of blanks only counts as no folder and becomes the current one, unlike " /w"
    // above, which is kept as given. TERM is set even though the environment passed in is empty.
    const ShellSpawnPlan b = ShellCommand::build(custom, QStringLiteral("ls"), QStringLiteral("  "),
                                                 QProcessEnvironment(), QString());
    QVERIFY(b.ok);
    QCOMPARE(b.arguments, (QStringList{"-c", "ls"}));
    QCOMPARE(b.workingDirectory, QDir::currentPath());
    QCOMPARE(b.environment.value(QStringLiteral("TERM")), QStringLiteral("dumb"));

    ShellProfile sh = realShell(QStringLiteral("dash"));
    const ShellSpawnPlan c = ShellCommand::build(sh, QStringLiteral("  echo hi  "), QString(), QProcessEnvironment(),
                                                 QString());
    // With "sh -c text name arg" the shell takes the name as $0 and the next argument as $1. The
    // command is therefore handed over as an argument of its own, blanks included, and needs no
    // quoting inside the wrapper text.
    QCOMPARE(c.arguments.size(), 4);
    QCOMPARE(c.arguments.at(1), ShellCommand::posixWrapper(true));
    // dash has no builtin command, so the wrapper for plain sh has to do without words that other
    // shells offer.
    QVERIFY(!c.arguments.at(1).contains(QLatin1String("builtin")));
    QVERIFY(!c.arguments.at(1).contains(QLatin1String("eval --")));
    QCOMPARE(c.arguments.at(2), QStringLiteral("vorlex-shell"));
    QCOMPARE(c.arguments.at(3), QStringLiteral("  echo hi  "));
    // Pins the number of line feeds in the default wrapper, so adding or removing a line there
    // needs a new count here.
    QCOMPARE(ShellCommand::posixWrapper().count(QLatin1Char('\n')), 14);
    ShellCommand::cleanupTemps(c);
}

void TestShellCommand::cmdLines_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("line");

    // With /s, cmd removes the first and the last quote after /c and takes the rest literally. A
    // command that has quotes of its own thus gets one more pair around it and no escaping:
    // "x.exe" "a b" becomes ""x.exe" "a b"", which cmd turns back into the text typed.
    QTest::newRow("a plain command") << "dir" << "/d /s /c \"dir\"";
    QTest::newRow("blanks around the text are kept") << "  dir  " << "/d /s /c \"  dir  \"";
    QTest::newRow("a quoted program with a quoted argument")
        << "\"C:\\Program Files\\x.exe\" \"a b\"" << "/d /s /c \"\"C:\\Program Files\\x.exe\" \"a b\"\"";
    // A backslash does not escape a quote for cmd. The line holds the text unchanged, where the
    // usual quoting of argument lists would add more backslashes.
    QTest::newRow("a quote at the end, no backslash escapes") << "echo \"a\\\"" << "/d /s /c \"echo \"a\\\"\"";
    QTest::newRow("two commands joined by &&") << "cd src && dir" << "/d /s /c \"cd src && dir\"";
    QTest::newRow("a pipe") << "dir | findstr /i x" << "/d /s /c \"dir | findstr /i x\"";
    QTest::newRow("carets stay for cmd to read") << "echo a^&b ^| c" << "/d /s /c \"echo a^&b ^| c\"";
    QTest::newRow("a variable stays for cmd to expand") << "echo %PATH%" << "/d /s /c \"echo %PATH%\"";
}

void TestShellCommand::cmdLines()
{
    QFETCH(QString, command);
    QFETCH(QString, line);
    // The cmd plan hands Windows this line as is, and no argument list that
    // QProcess would quote again.
    ShellProfile cmd;
    cmd.kind = ShellProfile::Kind::Cmd;
    cmd.executable = QStringLiteral("C:/Windows/System32/cmd.exe");
    const ShellSpawnPlan plan = ShellCommand::build(cmd, command, QString(), QProcessEnvironment(), QString());
    QVERIFY(plan.ok);
    QCOMPARE(plan.nativeArguments, line);
    QVERIFY(plan.arguments.isEmpty());
    QCOMPARE(plan.program, cmd.executable);
    ShellCommand::cleanupTemps(plan);
}

// A refused plan has ok set to false and a text in error, which is compared word for word.
void TestShellCommand::refusedPlans()
{
    ShellProfile none;
    const ShellSpawnPlan blank = ShellCommand::build(realShell(QStringLiteral("bash")), QStringLiteral(" \n "), QString(),
                                                     QProcessEnvironment(), QString());
    QVERIFY(!blank.ok);
    QCOMPARE(blank.error, QStringLiteral("command is required"));
    // The refusal comes before a state file is named, so a blank command leaves nothing to clean
    // up.
    QVERIFY(blank.stateOutPath.isEmpty());
    const ShellSpawnPlan noShell = ShellCommand::build(none, QStringLiteral("ls"), QString(), QProcessEnvironment(),
                                                       QString());
    QVERIFY(!noShell.ok);
    QCOMPARE(noShell.error, QStringLiteral("No shell executable found"));

    ShellProfile pwsh;
    pwsh.kind = ShellProfile::Kind::PowerShell;
    pwsh.executable = QStringLiteral("pwsh");
    QTemporaryDir dir;
    const TempDirOverride temp(blockingFile(dir));
    // The same blocked folder only makes a POSIX plan switch to the environment. PowerShell is
    // started with -File and has no such way out, so without a script there is no plan.
    const ShellSpawnPlan script = ShellCommand::build(pwsh, QStringLiteral("ls"), QString(), QProcessEnvironment(),
                                                      QString());
    QVERIFY(!script.ok);
    QCOMPARE(script.error, QStringLiteral("Failed to write PowerShell wrapper script"));
}

void TestShellCommand::wrapperVariablesOnlyComeFromThePlan()
{
    // A process started from within such a shell can inherit these three names. The wrapper acts
    // on them, so old values would restore a foreign state or send the new one to another file.
    // The first two must vanish because the snapshot is empty, and the third must be replaced by
    // this plan's own path.
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_SHELL_RESTORE"), QStringLiteral("echo planted"));
    env.insert(QStringLiteral("VORLEX_STATE_IN"), QStringLiteral("/tmp/planted"));
    env.insert(QStringLiteral("VORLEX_STATE_OUT"), QStringLiteral("/tmp/elsewhere"));
    const ShellSpawnPlan plan = ShellCommand::build(realShell(QStringLiteral("bash")), QStringLiteral("echo ok"),
                                                    QString(), env, QString());
    QVERIFY(plan.ok);
    QVERIFY(!plan.environment.contains(QStringLiteral("VORLEX_SHELL_RESTORE")));
    QVERIFY(!plan.environment.contains(QStringLiteral("VORLEX_STATE_IN")));
    QCOMPARE(plan.environment.value(QStringLiteral("VORLEX_STATE_OUT")), plan.stateOutPath);
    ShellCommand::cleanupTemps(plan);
}

void TestShellCommand::stateFilesOnlyInAFolderOfOurs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("chosen");
    // The "chosen" column tells whether the state files may go into the folder named by
    // XDG_RUNTIME_DIR. In the second row TMPDIR names a folder that does not exist, and the choice
    // then has to move on to the runtime folder.
    QTest::newRow("runtime folder of ours, owner-only") << "ours" << true;
    QTest::newRow("temp folder named but missing") << "named missing" << true;
    QTest::newRow("runtime folder open to everyone") << "open" << false;
    QTest::newRow("runtime folder readable by the group") << "group" << false;
    QTest::newRow("runtime folder of another user") << "other" << false;
    QTest::newRow("link to another user's folder") << "link" << false;
    QTest::newRow("runtime folder is a file") << "file" << false;
    QTest::newRow("runtime folder missing") << "missing" << false;
    QTest::newRow("relative runtime folder") << "relative" << false;
}

void TestShellCommand::stateFilesOnlyInAFolderOfOurs()
{
    QFETCH(QString, kind);
    QFETCH(bool, chosen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("runtime"));
    const QByteArray native = QFile::encodeName(folder);
    if (kind == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("link")) {
        const QString target = dir.filePath(QStringLiteral("theirs"));
        QVERIFY(QDir().mkdir(target));
        // Only root can give a folder to another account, so the row is skipped for other users.
        // The owner changes on the target while the link stays with the tester, so checking the
        // link's owner alone would accept it.
        if (::geteuid() != 0 || ::chown(QFile::encodeName(target).constData(), 65534, 65534) != 0)
            QSKIP("making a folder of another user needs root");
        QVERIFY(QFile::link(target, folder));
    } else if (kind != QLatin1String("missing") && kind != QLatin1String("relative")) {
        QVERIFY(QDir().mkdir(folder));
        // An explicit chmod sets the exact mode, since the one from mkdir depends on the umask.
        // The "other" row uses 0700 as well, which leaves the owner as the only reason to reject
        // it.
        const mode_t mode = kind == QLatin1String("open") ? 0777 : kind == QLatin1String("group") ? 0750 : 0700;
        QCOMPARE(::chmod(native.constData(), mode), 0);
        if (kind == QLatin1String("other")
            && (::geteuid() != 0 || ::chown(native.constData(), 65534, 65534) != 0))
            QSKIP("making a folder of another user needs root");
    }
    const QString runtime = kind == QLatin1String("relative") ? QStringLiteral("runtime") : folder;
    const QString savedCwd = QDir::currentPath();
    // A relative runtime folder would be resolved against the current one. Moving into the test
    // folder makes such a mistake visible, because the files would then land below dir.path().
    QDir::setCurrent(dir.path());
    // Declared after the QTemporaryDir and so run before its destructor. The process has left the
    // folder by the time it is removed, also when a check fails or the row is skipped.
    const auto backHome = qScopeGuard([&] { QDir::setCurrent(savedCwd); });
    EnvOverride env;
    if (kind == QLatin1String("named missing"))
        env.set("TMPDIR", QFile::encodeName(dir.filePath(QStringLiteral("none"))));
    else
        env.unset("TMPDIR");
    env.set("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // Whoever owns or shares the folder could read the state or swap a file
    // for one the next command sources.
    const ShellSpawnPlan plan = ShellCommand::build(realShell(QStringLiteral("bash")), QStringLiteral("echo ok"),
                                                    QString(), QProcessEnvironment::systemEnvironment(),
                                                    QStringLiteral("export VX_R=1\n"));
    const auto cleanup = qScopeGuard([&] { ShellCommand::cleanupTemps(plan); });
    QVERIFY(plan.ok);
    for (const QString &path : {plan.stateOutPath, plan.stateInPath}) {
        const QString where = QFileInfo(path).absolutePath();
        if (chosen)
            QCOMPARE(where, folder);
        else
            QVERIFY2(where != folder && !where.startsWith(dir.path()), qPrintable(path));
    }
}

void TestShellCommand::sharedTempFolderGetsAFolderOfOurs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("inside");
    QTest::newRow("sticky folder everyone may write to") << "sticky" << true;
    QTest::newRow("older folder of ours open to the group") << "older" << true;
    QTest::newRow("name taken by a link") << "link" << false;
    QTest::newRow("name taken by another user's folder") << "other" << false;
    QTest::newRow("folder everyone may write to, not sticky") << "open" << false;
}

// Files named in a folder every account may write to could be read or
// swapped: the state files go in a folder of ours alone inside it, or not
// there at all.
void TestShellCommand::sharedTempFolderGetsAFolderOfOurs()
{
    QFETCH(QString, kind);
    QFETCH(bool, inside);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString shared = dir.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkdir(shared));
    // The sticky bit lets only the owner of an entry, the owner of the folder or root rename or
    // delete it. Without it another account could swap our subfolder after it was checked, which
    // is why the plain 0777 folder is turned down altogether.
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), kind == QLatin1String("open") ? 0777 : 01777), 0);
    // The effective user id in the name gives each account its own subfolder, for example
    // vorlex-shell-1000 for user 1000. The rows below take this name in advance in different ways.
    const QString own = shared + QStringLiteral("/vorlex-shell-%1").arg(::geteuid());
    const QByteArray ownNative = QFile::encodeName(own);
    if (kind == QLatin1String("older")) {
        QVERIFY(QDir().mkdir(own));
        // This folder belongs to us but the group can read it. It is still used, and the check for
        // 0700 further down demands that build narrows its mode first.
        QCOMPARE(::chmod(ownNative.constData(), 0750), 0);
    } else if (kind == QLatin1String("link")) {
        const QString target = dir.filePath(QStringLiteral("planted"));
        QVERIFY(QDir().mkdir(target));
        // The target is ours with mode 0700, so nothing but the link itself can give the row away.
        // A check that follows links would accept it.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0700), 0);
        QVERIFY(QFile::link(target, own));
    } else if (kind == QLatin1String("other")) {
        QVERIFY(QDir().mkdir(own));
        if (::geteuid() != 0 || ::chown(ownNative.constData(), 65534, 65534) != 0)
            QSKIP("making a folder of another user needs root");
    }
    EnvOverride env;
    env.set("TMPDIR", QFile::encodeName(shared));
    env.unset("XDG_RUNTIME_DIR");
    const ShellSpawnPlan plan = ShellCommand::build(realShell(QStringLiteral("bash")), QStringLiteral("echo ok"),
                                                    QString(), QProcessEnvironment::systemEnvironment(),
                                                    QStringLiteral("export VX_R=1\n"));
    const auto cleanup = qScopeGuard([&] { ShellCommand::cleanupTemps(plan); });
    QVERIFY(plan.ok);
    for (const QString &path : {plan.stateOutPath, plan.stateInPath}) {
        const QString where = QFileInfo(path).absolutePath();
        if (inside) {
            QCOMPARE(where, own);
            struct stat st {};
            // lstat looks at the name itself and does not follow a link, so S_ISDIR proves that a
            // real folder is there. The mask 07777 also covers the sticky and set-id bits, which
            // have to be clear.
            QCOMPARE(::lstat(ownNative.constData(), &st), 0);
            QVERIFY(S_ISDIR(st.st_mode));
            QCOMPARE(int(st.st_mode & 07777), 0700);
        } else {
            QVERIFY2(!where.startsWith(dir.path()), qPrintable(path));
        }
    }
    // The plan has to run in the turned-down rows too: a bad temporary folder moves the state
    // files but does not stop the command.
    QCOMPARE(runPlan(plan).exitCode, 0);
}

void TestShellCommand::readStateFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<int>("snapshotSize");
    // The first line is the folder, trimmed at both ends but with its inner blank kept. What
    // follows up to the end line is the snapshot: "export A=1" and its line feed make 11
    // characters, while "Set-Item x" makes 10 because the end line follows it directly.
    QTest::newRow("one line without a line feed") << QByteArray(" /x y \t") << "/x y" << 0;
    QTest::newRow("directory and snapshot") << QByteArray(" /x \nexport A=1\n") + kEnd << "/x" << 11;
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF/w\r\nSet-Item x") + kEnd << "/w" << 10;
    // The limit is 0x40000 bytes, or 262144. One byte more drops the whole snapshot, since a
    // shortened one could stop in the middle of an entry. The folder is kept all the same.
    QTest::newRow("oversized snapshot dropped") << QByteArray("/big\n") + QByteArray(0x40001, 'a') + kEnd << "/big"
                                                << 0;
    QTest::newRow("snapshot at the limit kept") << QByteArray("/big\n") + QByteArray(0x40000, 'a') + kEnd << "/big"
                                                << 0x40000;
    // Without the end line the snapshot is dropped, but the folder on the first line is still
    // taken.
    QTest::newRow("cut short before the end line") << QByteArray(" /x \nexport A=1\n") << "/x" << 0;
}

void TestShellCommand::readStateFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, cwd);
    QFETCH(int, snapshotSize);
    QTemporaryDir dir;
    const QString statePath = dir.filePath(QStringLiteral("state.txt"));
    QVERIFY(writeState(statePath, content));
    const ShellCapturedState state = ShellCommand::readStateFile(statePath);
    QCOMPARE(state.cwd, cwd);
    QCOMPARE(state.snapshot.size(), snapshotSize);
    // A path with no file and an empty path both give an empty state, so a caller need not check
    // before reading.
    const ShellCapturedState missing = ShellCommand::readStateFile(dir.filePath(QStringLiteral("none")));
    QVERIFY(missing.cwd.isEmpty() && missing.snapshot.isEmpty());
    QVERIFY(ShellCommand::readStateFile(QString()).cwd.isEmpty());
}

// A value may span lines; the filter keeps or drops its whole entry, and a
// PowerShell state (filtered by its own script) is kept as written.
void TestShellCommand::stateEntriesStayWhole_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("posix");
    QTest::addColumn<QString>("snapshot");
    // Filtering line by line would drop only "tail RIVODE_'" and with it the closing quote. The
    // value opened at 'x would then run on to the first quote of VX_B, and "; echo ran; #" would
    // stand outside quotes as a command. Dropping all of VX_A leaves VX_B as plain data.
    QTest::newRow("hidden word on the line closing a single-quoted value")
        << QByteArray("/w\nexport VX_A='x\ntail RIVODE_'\nexport VX_B='; echo ran; #'\n") + kEnd << true
        << "export VX_B='; echo ran; #'\n";
    // Inside double quotes a backslash keeps the next quote from closing the value. Counting
    // quotes without regard to that would end the entry too early.
    QTest::newRow("hidden word inside a double-quoted value with escaped quotes")
        << QByteArray("/w\ndeclare -x VX_A=\"a \\\"q\nRIVODE_\\\" b\"\ndeclare -x VX_B=\"1\"\n") + kEnd << true
        << "declare -x VX_B=\"1\"\n";
    // The text 'it'\''s closes the quotes, adds an escaped one and opens them again. The entry
    // goes on over the line feed, so http_proxy=x belongs to VX_A and takes the whole entry with
    // it.
    QTest::newRow("value spliced around an escaped quote")
        << QByteArray("/w\nexport VX_A='it'\\''s\nhttp_proxy=x'\nexport VX_B=2\n") + kEnd << true
        << "export VX_B=2\n";
    // In the $'...' form a backslash does escape a quote, while in plain single quotes it is an
    // ordinary character. The reader has to tell the two forms apart to find where the value ends.
    QTest::newRow("dollar-quoted value with an escaped quote")
        << QByteArray("/w\nexport VX_A=$'a\\'\nVORLEX_SHELL_X'\nexport VX_B=3\n") + kEnd << true
        << "export VX_B=3\n";
    // The end line is present, yet the last entry never closes its quotes. That entry is dropped
    // and the complete one before it is kept.
    QTest::newRow("entry cut inside its quotes")
        << QByteArray("/w\nexport VX_B=1\nexport VX_A='open\nmore\n") + kEnd << true << "export VX_B=1\n";
    // VX_A=xxx looks complete but may be the start of a longer value. Only the absent end line
    // shows the cut, so even the whole entry before it is not used.
    QTest::newRow("cut short where no quote is open") << QByteArray("/w\nexport VX_B=1\nexport VX_A=xxx") << true
                                                      << QString();
    // With posix set to false the reader neither filters nor asks for an end line: the RIVODE_
    // entry stays although a POSIX state would lose it.
    QTest::newRow("PowerShell state kept as its script wrote it")
        << QByteArray("C:\\w\nSet-Item -LiteralPath 'Env:RIVODE_NOTE' -Value (x)\n") << false
        << "Set-Item -LiteralPath 'Env:RIVODE_NOTE' -Value (x)\n";
}

void TestShellCommand::stateEntriesStayWhole()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, posix);
    QFETCH(QString, snapshot);
    QTemporaryDir dir;
    const QString statePath = dir.filePath(QStringLiteral("state.txt"));
    QVERIFY(writeState(statePath, content));
    QCOMPARE(ShellCommand::readStateFile(statePath, posix).snapshot, snapshot);
}

// dash prints a value with a line feed over several lines: a value that
// holds a filter word must not leave the next value to run as a command.
void TestShellCommand::multiLineValuesStayData_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expected");
    // VX_A holds the filter word on its second line and has to disappear completely, hence
    // "unset". VX_B must come back as text; if it ran instead, it would create a file named ran.
    QTest::newRow("dash, filter word on a value's last line")
        << "dash" << "export VX_A='x\ntail RIVODE_' VX_B='; touch ran; #' VX_C=kept"
        << "unset|; touch ran; #|kept";
    // The single quote inside the value forces the shell to switch quoting in the middle of the
    // entry when it prints it. The filter has to follow that switch and still find the line feed
    // inside the value.
    QTest::newRow("dash, filter word between a quote and a line feed")
        << "dash" << "export VX_A=\"it's\nhttp_proxy=on\" VX_B='x; touch ran' VX_C=kept"
        << "unset|x; touch ran|kept";
}

void TestShellCommand::multiLineValuesStayData()
{
    QFETCH(QString, shell);
    QFETCH(QString, command);
    QFETCH(QString, expected);
    const ShellProfile profile = realShell(shell);
    QVERIFY2(!profile.executable.isEmpty(), "the shell is installed by scripts/deps.sh");
    QTemporaryDir dir;
    const ShellSpawnPlan first =
        ShellCommand::build(profile, command, dir.path(), QProcessEnvironment::systemEnvironment(), QString());
    QVERIFY(first.ok);
    QCOMPARE(runPlan(first).exitCode, 0);
    const ShellCapturedState state = ShellCommand::readStateFile(first.stateOutPath);
    ShellCommand::cleanupTemps(first);
    // Uses the same folder as the first run, so a value that runs as a command leaves its file
    // where the last check looks for it.
    const ShellSpawnPlan second = ShellCommand::build(
        profile, QStringLiteral("printf '%s|%s|%s' \"${VX_A-unset}\" \"$VX_B\" \"$VX_C\""), dir.path(),
        QProcessEnvironment::systemEnvironment(), state.snapshot);
    QVERIFY(second.ok);
    const Run run = runPlan(second);
    ShellCommand::cleanupTemps(second);
    QCOMPARE(run.out, expected);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("ran"))));
}

VORLEX_TEST_MAIN(TestShellCommand)
// A full file system (a small /dev/shm or runtime folder) cuts the state
// file short: the exports it lost, or a value cut where no quote is open,
// must not become the next command's state. A file-size limit cuts it here.
void TestShellCommand::stateCutShortIsNotTaken()
{
    QFETCH(QString, shell);
    const ShellProfile profile = realShell(shell);
    QVERIFY2(!profile.executable.isEmpty(), "the shell is installed by scripts/deps.sh");
    QTemporaryDir dir;
    // The value of 3000 characters alone is larger than the limit set below, so the file is
    // certain to be cut before its end line, in whatever order the shell prints its variables.
    const ShellSpawnPlan plan = ShellCommand::build(
        profile, QStringLiteral("export VX_A=%1 ZZ_LAST=kept").arg(QString(3000, QLatin1Char('x'))), dir.path(),
        QProcessEnvironment::systemEnvironment(), QString());
    QVERIFY(plan.ok);
    // Only program and arguments change in the copy. Folder, environment and state path stay those
    // of the plan, which is kept for reading and cleaning up.
    ShellSpawnPlan limited = plan;
    limited.program = QStringLiteral("/bin/sh");
    // Inside this script $0 is the plan's shell and "$@" its arguments. An ignored signal stays
    // ignored across exec, so a write beyond the limit fails with an error instead of killing the
    // shell, much as on a full disk. exec also makes the exit code that of the plan's shell.
    limited.arguments = QStringList{QStringLiteral("-c"),
                                    QStringLiteral("trap '' XFSZ; ulimit -f 1 && exec \"$0\" \"$@\""), plan.program}
        + plan.arguments;
    const Run run = runPlan(limited);
    const ShellCapturedState state = ShellCommand::readStateFile(plan.stateOutPath);
    const qint64 size = QFileInfo(plan.stateOutPath).size();
    ShellCommand::cleanupTemps(plan);
    // Losing the state must not turn a command that succeeded into a failed one.
    QCOMPARE(run.exitCode, 0);
    // Shells count "ulimit -f 1" in blocks of 512 or 1024 bytes, so the larger is the upper bound.
    // A size above zero shows that writing had begun: the empty snapshot below comes from the cut
    // and not from a file that was never written.
    QVERIFY2(size > 0 && size <= 1024, qPrintable(QString::number(size)));
    QCOMPARE(state.snapshot, QString());
}

void TestShellCommand::stateCarriesOverWhateverTheCommandSet_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("setting");
    // With this option ">" refuses to overwrite an existing file. The state file exists before the
    // shell starts, so a plain redirection in the wrapper would fail and nothing would be saved.
    QTest::newRow("bash, no clobbering") << "bash" << "set -C";
    QTest::newRow("dash, no clobbering") << "dash" << "set -C";
    QTest::newRow("zsh, no clobbering") << "zsh" << "setopt no_clobber";
    // A function takes precedence over a builtin of the same name. This one prints nothing, so
    // state text written through a plain echo would be lost.
    QTest::newRow("bash, a function named echo") << "bash" << "echo() { :; }";
    QTest::newRow("dash, a function named echo") << "dash" << "echo() { :; }";
    QTest::newRow("zsh, a function named echo") << "zsh" << "echo() { :; }";
    QTest::newRow("zsh, emulating sh") << "zsh" << "emulate sh";
}

// What the command sets for itself stays in the shell the wrapper captures
// the state from.
void TestShellCommand::stateCarriesOverWhateverTheCommandSet()
{
    QFETCH(QString, shell);
    QFETCH(QString, setting);
    const ShellProfile profile = realShell(shell);
    QVERIFY2(!profile.executable.isEmpty(), "the shell is installed by scripts/deps.sh");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub")));
    // The line feed ends the setting before the next command starts, and both run in one shell.
    // The option or function is therefore still in force when the wrapper saves the state.
    const ShellSpawnPlan plan =
        ShellCommand::build(profile, setting + QStringLiteral("\ncd sub && export VX_A='a b'"), dir.path(),
                            QProcessEnvironment::systemEnvironment(), QString());
    QVERIFY(plan.ok);
    const Run run = runPlan(plan);
    const ShellCapturedState state = ShellCommand::readStateFile(plan.stateOutPath);
    ShellCommand::cleanupTemps(plan);
    QCOMPARE(run.exitCode, 0);
    // A redirection refused by the shell would print a message here, so an empty error output
    // shows that the command's settings did not disturb the wrapper.
    QCOMPARE(run.err, QString());
    QCOMPARE(state.cwd, QFileInfo(dir.filePath(QStringLiteral("sub"))).canonicalFilePath());
    QVERIFY2(state.snapshot.contains(QLatin1String("VX_A=")), qPrintable(state.snapshot));
}

#include "tst_shellcommand.moc"

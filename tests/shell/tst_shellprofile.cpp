/*
 * Checks how a shell is chosen, named and fed, and how its output bytes become text. Most cases
 * are table rows: a slot ending in _data fills the rows and the slot of the same name runs once
 * per row, fetching columns by the names given there. POSIX detection runs against the real
 * process environment, which a scoped guard changes and puts back, with stub executables in a
 * temporary folder. The Windows choice runs against a made-up machine passed in as three
 * callbacks, so its rows need neither Windows nor a change to the environment. The chunk decoder
 * is driven with one state object per stream, flushed after the last chunk.
 */
#include "core/shell/shellprofile.h"
#include "core/shell/utf8chunkdecoder.h"
#include "tests/support/testenv.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Sets SHELL and PATH for one case and puts the old values back after it.
class ShellEnvironment {
public:
    // The old values are read in the initialiser list, before the body changes anything. Moving
    // these reads into the body after the writes would save the test's own values.
    ShellEnvironment(const QByteArray &shell, const QByteArray &path)
        : m_shell(qgetenv("SHELL"))
        , m_hadShell(qEnvironmentVariableIsSet("SHELL"))
        , m_path(qgetenv("PATH"))
    {
        // Null and empty differ here: a null array removes SHELL, while an empty but non-null one
        // would set it to an empty string.
        if (shell.isNull())
            qunsetenv("SHELL");
        else
            qputenv("SHELL", shell);
        qputenv("PATH", path);
    }
    ~ShellEnvironment()
    {
        // qgetenv gives an empty result for an unset variable as well as an empty one, so the flag
        // is needed to put back an unset SHELL as unset.
        if (m_hadShell)
            qputenv("SHELL", m_shell);
        else
            qunsetenv("SHELL");
        qputenv("PATH", m_path);
    }

private:
    QByteArray m_shell;
    bool m_hadShell;
    QByteArray m_path;
};

// Writes a script that exits at once, and returns false if the file can't be opened or its
// permissions can't be set. The owner's execute bit matters most, since a plain file would not
// count as a program on the search path.
bool makeStub(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A Windows machine described by its environment ("NAME=value", names in any
// case as Windows reads them), its executable files (found in any case and
// with either separator) and its search path ("program=answer").
ShellProfile::WindowsProbe windowsMachine(const QStringList &environment, const QStringList &files,
                                          const QStringList &searchPath)
{
    // Takes the path by value because replace() works in place. Both sides of a lookup go through
    // it: C:\Windows\System32 and C:/windows/system32 both become c:/windows/system32.
    const auto key = [](QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')).toLower(); };
    QHash<QString, QString> env;
    // The name is the part before the first equals sign and the value is everything after it, so a
    // value may hold further equals signs. If a name is listed twice, the later entry wins.
    for (const QString &entry : environment)
        env.insert(entry.section(QLatin1Char('='), 0, 0).toUpper(), entry.section(QLatin1Char('='), 1));
    QSet<QString> existing;
    for (const QString &file : files)
        existing.insert(key(file));
    QHash<QString, QString> found;
    // Unlike variable names, program names are kept as written, so a lookup must match their case
    // exactly.
    for (const QString &entry : searchPath)
        found.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    ShellProfile::WindowsProbe probe;
    // The callbacks capture copies, because the containers are locals that are gone by the time
    // the probe is used. A name that was not listed gives a null string, which stands for an unset
    // variable or a program not found.
    probe.environment = [env](const QString &name) { return env.value(name.toUpper()); };
    probe.isExecutable = [existing, key](const QString &path) { return existing.contains(key(path)); };
    probe.findExecutable = [found](const QString &program) { return found.value(program); };
    return probe;
}
}

// Qt Test finds the private slots through the meta-object, so a new test needs only a slot here. A
// data slot must carry its test's exact name plus _data, or the test runs without rows and its
// fetches fail.
class TestShellProfile : public QObject {
    Q_OBJECT
private slots:
    void detection_data();
    void detection();
    void systemFoldersWithoutSearchPath();
    void windowsChoice_data();
    void windowsChoice();
    void gitBashPaths_data();
    void gitBashPaths();
    void displayNames_data();
    void displayNames();
    void decodeOutput_data();
    void decodeOutput();
    void chunkDecoding_data();
    void chunkDecoding();
    void quietStreamKeepsLittleRoom();
    void childEnvironment();
    void persistedVariables_data();
    void persistedVariables();
    void powerShellQuoting();
};

void TestShellProfile::detection_data()
{
    // Stub shells in a folder that is the whole search path. Names with @
    // stand for that folder; an empty shell means SHELL is unset.
    QTest::addColumn<QStringList>("stubs");
    // The kind travels as int in these tables and is compared as int, so a failure prints a plain
    // number.
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("display");

    const int zsh = int(ShellProfile::Kind::Zsh);
    const int bash = int(ShellProfile::Kind::Bash);
    const int pwsh = int(ShellProfile::Kind::PowerShell);
    QTest::newRow("SHELL names an existing bash") << QStringList{"bash", "zsh"} << "@/bash" << "" << bash << "@/bash"
                                                  << "bash";
    QTest::newRow("zsh preferred without SHELL") << QStringList{"bash", "zsh"} << "" << "" << zsh << "@/zsh" << "zsh";
    // The hinted path does not exist, but it still says which shell is wanted, and that shell is
    // then looked up on PATH.
    QTest::newRow("hinted zsh found on the search path") << QStringList{"zsh"} << "" << "/opt/missing/zsh" << zsh
                                                         << "@/zsh" << "zsh";
    QTest::newRow("hint wins over SHELL") << QStringList{"bash", "zsh"} << "@/zsh" << "bash" << bash << "@/bash"
                                          << "bash";
    QTest::newRow("pwsh on the search path") << QStringList{"pwsh", "zsh"} << "" << "pwsh" << pwsh << "@/pwsh"
                                             << "pwsh";
    // The file name is neither pwsh nor powershell, yet the kind is PowerShell and the shown name
    // is shortened to pwsh, while the executable keeps its full name.
    QTest::newRow("SHELL naming pwsh is taken as it stands") << QStringList{"pwsh-preview", "zsh"}
                                                             << "@/pwsh-preview" << "" << pwsh << "@/pwsh-preview"
                                                             << "pwsh";
    // The profile falls back to zsh but still reports pwsh as its hint, which detection() checks.
    QTest::newRow("missing pwsh falls through to zsh") << QStringList{"zsh"} << "" << "pwsh" << zsh << "@/zsh"
                                                       << "zsh";
    // The nu stub exists and could run, so this row shows that an executable SHELL is not enough
    // by itself on this route. Compare the Windows rows, where such a program becomes a custom
    // shell.
    QTest::newRow("another shell falls back to an installed zsh") << QStringList{"nu", "zsh"} << "@/nu" << "" << zsh
                                                                  << "@/zsh" << "zsh";
}

void TestShellProfile::detection()
{
    QFETCH(QStringList, stubs);
    QFETCH(QString, shell);
    QFETCH(QString, hint);
    QFETCH(int, kind);
    QFETCH(QString, executable);
    QFETCH(QString, display);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &name : stubs)
        QVERIFY(makeStub(dir.filePath(name)));
    // Turns @/bash into the stub's absolute path. The folder is new on each run, so the table
    // can't hold real paths.
    const auto at = [&dir](QString text) { return text.replace(QLatin1Char('@'), dir.path()); };
    // The named object must live to the end of the function, since SHELL and PATH are read by the
    // calls below. A failed QCOMPARE returns early, and the destructor still restores both
    // variables. An empty column is passed as a null array to unset SHELL.
    const ShellEnvironment env(shell.isEmpty() ? QByteArray() : at(shell).toUtf8(), dir.path().toUtf8());
    const ShellProfile profile = ShellProfile::fromHint(at(hint));
    QCOMPARE(int(profile.kind), kind);
    QCOMPARE(profile.executable, at(executable));
    QCOMPARE(profile.displayName, display);
    // Without a hint, the profile's hint is the value of SHELL, even where another shell was
    // chosen. With SHELL unset too, both sides are empty.
    QCOMPARE(profile.hint, hint.isEmpty() ? at(shell) : at(hint));
    // current() takes no hint, so it can be compared only in rows that have none.
    if (hint.isEmpty())
        QCOMPARE(ShellProfile::current().executable, profile.executable);
}

void TestShellProfile::systemFoldersWithoutSearchPath()
{
    // PATH points at an empty folder, so finding sh shows that system folders are searched as
    // well. The test expects /bin/sh to exist, no PowerShell to be installed in those folders, and
    // a platform on which no Git Bash is found and paths pass through unchanged.
    QTemporaryDir empty;
    const ShellEnvironment env(QByteArray(), empty.path().toUtf8());
    QCOMPARE(ShellProfile::findPosixShellExecutable(QStringLiteral("sh")), QStringLiteral("/bin/sh"));
    QCOMPARE(ShellProfile::findPosixShellExecutable(QStringLiteral("no-such-shell")), QString());
    QCOMPARE(ShellProfile::findPowerShellExecutable(), QString());
    QCOMPARE(ShellProfile::findGitBashExecutable(), QString());
    QCOMPARE(ShellProfile::toGitBashPath(QStringLiteral("/a b/c")), QStringLiteral("/a b/c"));
}

// Rows describe a whole machine, so whatever a row leaves out does not exist on it. The last
// column is the hint the profile must report, which can differ from the chosen executable.
void TestShellProfile::windowsChoice_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("searchPath");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("hintText");

    const int zsh = int(ShellProfile::Kind::Zsh);
    const int bash = int(ShellProfile::Kind::Bash);
    const int pwsh = int(ShellProfile::Kind::PowerShell);
    const int sh = int(ShellProfile::Kind::Sh);
    const int cmd = int(ShellProfile::Kind::Cmd);
    const int custom = int(ShellProfile::Kind::Custom);
    const QString systemRoot = QStringLiteral("SystemRoot=C:\\Windows");
    // Spelled with a lower-case system32, unlike the paths below, so that a result can be seen to
    // repeat the variable's own spelling.
    const QString comSpec = QStringLiteral("COMSPEC=C:\\Windows\\system32\\cmd.exe");
    const QString builtIn = QStringLiteral("C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
    // The same file as above in the form the profile must return. The list of files holds the
    // forward-slash form, and the probe treats the two as equal.
    const QString builtInNative = QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    const QString gitBash = QStringLiteral("C:/Program Files/Git/bin/bash.exe");
    const QString pwshPath = QStringLiteral("C:\\Program Files\\PowerShell\\7\\pwsh.exe");

    QTest::newRow("only Windows PowerShell, under SystemRoot, with backslashes")
        << QStringList{systemRoot, comSpec} << QStringList{builtIn} << QStringList{} << "" << pwsh << builtInNative
        << "";
    // The variable name is in capitals here and in mixed case above; both must be read.
    QTest::newRow("SystemRoot elsewhere") << QStringList{"SYSTEMROOT=D:\\Win"}
                                          << QStringList{"D:/Win/System32/WindowsPowerShell/v1.0/powershell.exe"}
                                          << QStringList{} << "" << pwsh
                                          << "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe" << "";
    QTest::newRow("pwsh on the search path beats Windows PowerShell")
        << QStringList{systemRoot} << QStringList{builtIn, pwshPath} << QStringList{"pwsh=" + pwshPath} << ""
        << pwsh << pwshPath << "";
    // The search path answers with the word PowerShell and no folder. That answer is passed over
    // and the path built from SystemRoot is used instead.
    QTest::newRow("powershell answered as its bare name is no path")
        << QStringList{systemRoot} << QStringList{builtIn} << QStringList{"powershell=PowerShell"} << "" << pwsh
        << builtInNative << "";
    QTest::newRow("Git Bash window: EXEPATH with a trailing backslash")
        << QStringList{systemRoot, "MSYSTEM=MINGW64", "EXEPATH=D:\\Tools\\Git\\"}
        << QStringList{builtIn, "D:/Tools/Git/bin/bash.exe"} << QStringList{} << "" << bash
        << "D:/Tools/Git/bin/bash.exe" << "D:/Tools/Git/bin/bash.exe";
    // The folder already ends in bin, so bash.exe is looked for directly in it and not in a second
    // bin below it.
    QTest::newRow("EXEPATH naming the bin folder")
        << QStringList{"MSYSTEM=MINGW64", "EXEPATH=D:\\Git\\bin"} << QStringList{builtIn, "D:/Git/bin/bash.exe"}
        << QStringList{} << "" << bash << "D:/Git/bin/bash.exe" << "D:/Git/bin/bash.exe";
    // When EXEPATH is the program itself, it comes back exactly as spelled, backslashes and
    // capitals included.
    QTest::newRow("EXEPATH naming bash.exe itself")
        << QStringList{"MSYSTEM=MSYS", "EXEPATH=D:\\Git\\usr\\bin\\BASH.EXE"}
        << QStringList{"D:/Git/usr/bin/bash.exe"} << QStringList{} << "" << bash << "D:\\Git\\usr\\bin\\BASH.EXE"
        << "D:\\Git\\usr\\bin\\BASH.EXE";
    // There is no EXEPATH here, so bash is found at its usual install place. The zsh exists on
    // this machine and still loses, and the hint becomes the bash path instead of SHELL's value.
    QTest::newRow("Git Bash window beats a SHELL naming zsh")
        << QStringList{"MSYSTEM=MINGW64", "SHELL=/usr/bin/zsh"} << QStringList{gitBash, "/usr/bin/zsh"}
        << QStringList{} << "" << bash << gitBash << gitBash;
    // The file is listed as executable, so it is not its absence that rules it out. The hint still
    // records SHELL's value although PowerShell is chosen.
    QTest::newRow("a POSIX bash in SHELL without Git for Windows is not honoured")
        << QStringList{systemRoot, "SHELL=/usr/bin/bash"} << QStringList{builtIn, "/usr/bin/bash"}
        << QStringList{} << "" << pwsh << builtInNative << "/usr/bin/bash";
    QTest::newRow("Windows PowerShell before an installed Git Bash outside its window")
        << QStringList{systemRoot} << QStringList{builtIn, gitBash} << QStringList{} << "" << pwsh << builtInNative
        << "";
    QTest::newRow("Git Bash without any PowerShell")
        << QStringList{systemRoot, comSpec} << QStringList{"C:/Program Files (x86)/Git/bin/bash.exe"}
        << QStringList{} << "" << bash << "C:/Program Files (x86)/Git/bin/bash.exe" << "";
    // No files are listed, so the search path's answer must be accepted without a further check
    // that it is executable.
    QTest::newRow("Git's bash found on the search path")
        << QStringList{comSpec} << QStringList{} << QStringList{"bash=E:\\PortableGit\\bin\\bash.exe"} << "" << bash
        << "E:\\PortableGit\\bin\\bash.exe" << "";
    // The file exists and the search path offers it, yet it is refused because it lies under
    // SystemRoot's System32. With nothing else left, ComSpec supplies both the executable and the
    // hint.
    QTest::newRow("the system folder's bash is not Git Bash")
        << QStringList{systemRoot, comSpec} << QStringList{"C:/Windows/System32/bash.exe"}
        << QStringList{"bash=C:\\Windows\\System32\\bash.exe"} << "" << cmd << "C:\\Windows\\system32\\cmd.exe"
        << "C:\\Windows\\system32\\cmd.exe";
    // The hint is trimmed before use, and the trimmed text is what the profile reports.
    QTest::newRow("a bash hint with Git for Windows") << QStringList{systemRoot} << QStringList{builtIn, gitBash}
                                                      << QStringList{} << " bash " << bash << gitBash << "bash";
    QTest::newRow("a hinted zsh that runs") << QStringList{systemRoot} << QStringList{builtIn, "C:/msys64/usr/bin/zsh.exe"}
                                            << QStringList{} << "C:/msys64/usr/bin/zsh.exe" << zsh
                                            << "C:/msys64/usr/bin/zsh.exe" << "C:/msys64/usr/bin/zsh.exe";
    QTest::newRow("a zsh on the search path after PowerShell is missing")
        << QStringList{comSpec} << QStringList{} << QStringList{"zsh=C:\\msys64\\usr\\bin\\zsh.exe"} << "" << zsh
        << "C:\\msys64\\usr\\bin\\zsh.exe" << "";
    // The text is not a runnable path, but it is enough to select PowerShell. The executable is
    // found separately, and the hint keeps its argument.
    QTest::newRow("a powershell hint naming a script that does not run")
        << QStringList{systemRoot} << QStringList{builtIn} << QStringList{} << "powershell -NoProfile" << pwsh
        << builtInNative << "powershell -NoProfile";
    QTest::newRow("SHELL naming another program: custom") << QStringList{"SHELL=C:\\Tools\\nu.exe", comSpec}
                                                           << QStringList{"C:/Tools/nu.exe"} << QStringList{} << ""
                                                           << custom << "C:\\Tools\\nu.exe" << "C:\\Tools\\nu.exe";
    // The match is on the whole path: the sh comes from the folder name shells, while the file is
    // nu.exe. The same file name under C:\Tools in the row above gives a custom shell.
    QTest::newRow("sh anywhere in the path, a folder too: sh") << QStringList{"SHELL=C:\\shells\\nu.exe"}
                                                               << QStringList{"C:/shells/nu.exe"} << QStringList{}
                                                               << "" << sh << "C:\\shells\\nu.exe"
                                                               << "C:\\shells\\nu.exe";
    // SHELL names a file that does not exist, so it is dropped, and the hint becomes ComSpec's
    // path instead of SHELL's value.
    QTest::newRow("nothing at all: ComSpec") << QStringList{comSpec, "SHELL=C:\\gone\\fish.exe"} << QStringList{}
                                             << QStringList{} << "" << cmd << "C:\\Windows\\system32\\cmd.exe"
                                             << "C:\\Windows\\system32\\cmd.exe";
    // A ComSpec of spaces counts as unset, which leaves the bare name cmd.exe.
    QTest::newRow("nothing at all, no ComSpec: cmd.exe") << QStringList{"COMSPEC=  "} << QStringList{}
                                                         << QStringList{} << "" << cmd << "cmd.exe" << "cmd.exe";
}

void TestShellProfile::windowsChoice()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, files);
    QFETCH(QStringList, searchPath);
    QFETCH(QString, hint);
    QFETCH(int, kind);
    QFETCH(QString, executable);
    QFETCH(QString, hintText);
    const ShellProfile profile =
        ShellProfile::fromHintOnWindows(hint, windowsMachine(environment, files, searchPath));
    QCOMPARE(int(profile.kind), kind);
    QCOMPARE(profile.executable, executable);
    QCOMPARE(profile.hint, hintText);
    // Checks only that the profile's name agrees with displayNameFor(); the names themselves are
    // pinned down by displayNames().
    QCOMPARE(profile.displayName, ShellProfile::displayNameFor(ShellProfile::Kind(kind), executable));
}

void TestShellProfile::gitBashPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    // Only the drive letter is lowered; the capital U of Users stays.
    QTest::newRow("drive path") << "C:\\Users\\me\\repo" << "/c/Users/me/repo";
    // The path is cleaned as well as converted: a/.. cancels out, leaving work/b.
    QTest::newRow("upper-case drive, dot-dot") << "D:/work/a/../b" << "/d/work/b";
    QTest::newRow("drive root") << "E:\\" << "/e/";
    // The double slash at the start marks a network path, so cleaning must not fold it into one.
    QTest::newRow("network path") << "\\\\server\\share" << "//server/share";
    QTest::newRow("network path with folders") << "\\\\server\\share\\a\\.\\b" << "//server/share/a/b";
    // Without a separator after the colon the path is relative to the drive's current folder.
    // Turning it into /c/x/y would name another place, so only the separators change.
    QTest::newRow("drive-relative is no drive path") << "C:x\\y" << "C:x/y";
    QTest::newRow("relative path") << "src\\main.cpp" << "src/main.cpp";
}

void TestShellProfile::gitBashPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(ShellProfile::windowsPathForGitBash(path), expected);
}

void TestShellProfile::displayNames_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("display");
    // The file name outweighs the kind: a profile marked as Bash is still shown as pwsh.
    QTest::newRow("bash named pwsh-preview") << int(ShellProfile::Kind::Bash) << "/x/pwsh-preview" << "pwsh";
    QTest::newRow("custom nu") << int(ShellProfile::Kind::Custom) << "/opt/tools/nu" << "nu";
    // With no file name to show, a custom shell is called sh.
    QTest::newRow("custom without executable") << int(ShellProfile::Kind::Custom) << "" << "sh";
    // For this kind the file name is not used, unlike the custom nu above.
    QTest::newRow("sh named xonsh") << int(ShellProfile::Kind::Sh) << "/opt/tools/xonsh" << "sh";
    QTest::newRow("cmd") << int(ShellProfile::Kind::Cmd) << R"(C:\Windows\System32\cmd.exe)" << "cmd";
    QTest::newRow("windows powershell") << int(ShellProfile::Kind::PowerShell) << "powershell.exe" << "powershell";
}

void TestShellProfile::displayNames()
{
    QFETCH(int, kind);
    QFETCH(QString, executable);
    QFETCH(QString, display);
    QCOMPARE(ShellProfile::displayNameFor(ShellProfile::Kind(kind), executable), display);
}

void TestShellProfile::decodeOutput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("two-byte character") << QByteArray("\xC3\xA9") << QStringLiteral("\u00E9");
    // 0xE9 opens a three-byte sequence in UTF-8. Alone it becomes the replacement character and is
    // not read as a Latin-1 letter.
    QTest::newRow("latin-1 letter above C1") << QByteArray("\xE9") << QString(QChar::ReplacementCharacter);
    // The expected text comes from the same local 8-bit conversion, so the row holds whatever
    // encoding the machine uses.
    QTest::newRow("stray continuation byte") << QByteArray("\x80") << QString::fromLocal8Bit("\x80");
    QTest::newRow("byte-order mark dropped") << QByteArray("\xEF\xBB\xBFok") << QStringLiteral("ok");
    // The length of 7 is given because a constructor working from a C string would stop at the NUL
    // after the first letter.
    QTest::newRow("ASCII with NUL and control bytes kept")
        << QByteArray("a\0b\x01\x7F\r\n", 7) << QString::fromLatin1("a\0b\x01\x7F\r\n", 7);
    QTest::newRow("ASCII then a two-byte character") << QByteArray("abc\xC3\xA9") << QStringLiteral("abc\u00E9");
}

void TestShellProfile::decodeOutput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(ShellProfile::decodeOutput(bytes), text);
}

void TestShellProfile::chunkDecoding_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QString>("text");
    // What the flush must return after the last chunk: the text for bytes still held back, or
    // nothing if the stream ended on a whole character.
    QTest::addColumn<QString>("flushed");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // 0xC3 can't be decoded alone, so it waits in the state until 0xA9 arrives and completes the
    // character.
    QTest::newRow("two-byte character split") << QList<QByteArray>{"a\xC3", "\xA9z"} << QStringLiteral("a\u00E9z")
                                              << QString();
    QTest::newRow("three-byte character after its first byte") << QList<QByteArray>{"\xE2", "\x82\xAC"}
                                                               << QStringLiteral("\u20AC") << QString();
    QTest::newRow("three-byte character after two bytes") << QList<QByteArray>{"\xE2\x82", "\xAC"}
                                                          << QStringLiteral("\u20AC") << QString();
    QTest::newRow("four-byte character one byte a chunk") << QList<QByteArray>{"\xF0", "\x9F", "\x98", "\x80"}
                                                          << emoji << QString();
    // The two held bytes never get their third, so the loop yields just x and the flush decodes
    // the rest as decodeOutput() would.
    QTest::newRow("unfinished at the end") << QList<QByteArray>{"x\xE2\x82"} << QStringLiteral("x")
                                           << ShellProfile::decodeOutput("\xE2\x82");
    // Neither 0xC3 is followed by a continuation byte. Once x arrives both are known to be broken,
    // giving two replacement characters and x, with nothing left to flush.
    QTest::newRow("broken lead is not held back") << QList<QByteArray>{"\xC3\xC3", "x"}
                                                  << QString(QChar::ReplacementCharacter) + QChar::ReplacementCharacter
                                                         + QLatin1Char('x')
                                                  << QString();
    QTest::newRow("complete chunks pass as they are") << QList<QByteArray>{"ab", "\xC3\xA9"}
                                                      << QStringLiteral("ab\u00E9") << QString();
    QTest::newRow("byte order mark of the stream's start dropped")
        << QList<QByteArray>{"\xEF\xBB\xBF", "ok"} << QStringLiteral("ok") << QString();
    // Only a mark at the very start of the stream is dropped; later ones are content, even at the
    // start of a chunk. The literals are split before b and c because a hex escape takes in as
    // many hex digits as follow it.
    QTest::newRow("byte order mark starting a later read kept")
        << QList<QByteArray>{"a\n", "\xEF\xBB\xBF" "b", "\xEF\xBB\xBF\xEF\xBB\xBF" "c"}
        << QStringLiteral("a\n\uFEFF" "b\uFEFF\uFEFF" "c") << QString();
    // The stream's first chunk yields no complete character, but it has still used up the start,
    // so the mark in the second chunk stays.
    QTest::newRow("byte order mark after a split character kept")
        << QList<QByteArray>{"\xC3", "\xA9\xEF\xBB\xBF"} << QStringLiteral("\u00E9\uFEFF") << QString();
    // Each chunk's text stays as it was given while later ones are decoded.
    QTest::newRow("ASCII chunks, long then short, around others")
        << QList<QByteArray>{"abcdefgh", "xy", "\xC3\xA9", QByteArray(70000, 'q'), "z", "\xE2", "\x82\xAC!"}
        << QStringLiteral("abcdefghxy\u00E9") + QString(70000, QLatin1Char('q')) + QStringLiteral("z\u20AC!")
        << QString();
}

void TestShellProfile::chunkDecoding()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, text);
    QFETCH(QString, flushed);
    Utf8ChunkState state;
    QString all;
    // Holds each returned string until all chunks are decoded. The state has a text buffer of its
    // own, so if a later call wrote over characters a piece still refers to, the join below would
    // differ from the expected text.
    QStringList pieces;
    for (const QByteArray &chunk : chunks) {
        pieces.append(decodeUtf8Chunk(state, chunk));
        all += pieces.last();
    }
    QCOMPARE(all, text);
    QCOMPARE(pieces.join(QString()), text);
    QCOMPARE(flushUtf8Chunk(state), flushed);
    // The first flush must also clear the held bytes, so a second one returns nothing.
    QCOMPARE(flushUtf8Chunk(state), QString());
}

// A stream that goes quiet after a large read, which no listener kept, holds
// little memory while its command runs.
void TestShellProfile::quietStreamKeepsLittleRoom()
{
    Utf8ChunkState state;
    // The returned text is a temporary that dies with this statement, so afterwards no caller
    // holds on to the large result.
    QCOMPARE(decodeUtf8Chunk(state, QByteArray(1024 * 1024, 'f')).size(), 1024 * 1024);
    QCOMPARE(decodeUtf8Chunk(state, "end\n"), QStringLiteral("end\n"));
    // Capacity counts two-byte characters, so the limit of 131072 is 256 KiB, against 2 MiB for
    // the first read. The small second read must be enough to bring it down; on failure the actual
    // capacity is printed.
    QVERIFY2(state.text.capacity() <= 128 * 1024, qPrintable(QString::number(state.text.capacity())));
}

void TestShellProfile::childEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    // Set beforehand to show that a chosen Python encoding survives, while TERM above is
    // overwritten.
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("latin-1"));
    env.insert(QStringLiteral("KEEP"), QStringLiteral("1"));
    ShellProfile::applyChildEnvironment(&env);
    // A null pointer must be accepted and do nothing.
    ShellProfile::applyChildEnvironment(nullptr);
    QCOMPARE(env.value(QStringLiteral("TERM")), QStringLiteral("dumb"));
    QCOMPARE(env.value(QStringLiteral("NO_COLOR")), QStringLiteral("1"));
    QCOMPARE(env.value(QStringLiteral("FORCE_COLOR")), QStringLiteral("0"));
    QCOMPARE(env.value(QStringLiteral("_ZO_DOCTOR")), QStringLiteral("0"));
    QCOMPARE(env.value(QStringLiteral("PYTHONUTF8")), QStringLiteral("1"));
    QCOMPARE(env.value(QStringLiteral("PYTHONIOENCODING")), QStringLiteral("latin-1"));
    QCOMPARE(env.value(QStringLiteral("KEEP")), QStringLiteral("1"));
}

void TestShellProfile::persistedVariables_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("kept");
    QTest::newRow("PATH") << "PATH" << true;
    // A name of nothing but spaces is refused.
    QTest::newRow("blank") << "  " << false;
    QTest::newRow("shell id in lower case") << "vorlex_shell_id" << false;
    QTest::newRow("state out") << "VORLEX_STATE_OUT" << false;
    // Differs from the row above only in its ending, so the filter can't simply refuse the shared
    // prefix.
    QTest::newRow("state in is kept") << "VORLEX_STATE_IN" << true;
    // The marker counts anywhere in the name, not just at its start.
    QTest::newRow("sandbox flag inside a name") << "MY_RIVODE_SANDBOX_FLAG" << false;
    QTest::newRow("agent store") << "RIVODE_AGENT_STORE_DIR" << false;
    // Spaces around a name are ignored when it is matched, so padding does not let it through.
    QTest::newRow("conversation id") << " RIVODE_CONVERSATION_ID " << false;
}

void TestShellProfile::persistedVariables()
{
    QFETCH(QString, name);
    QFETCH(bool, kept);
    QCOMPARE(ShellProfile::shouldPersistEnvVar(name), kept);
}

void TestShellProfile::powerShellQuoting()
{
    // Each single quote is doubled, as PowerShell requires inside a single-quoted string. The
    // result has no outer quotes; the caller adds them.
    QCOMPARE(ShellProfile::escapePowerShellSingleQuoted(QStringLiteral("it's 'x'")), QStringLiteral("it''s ''x''"));
}

// The class with Q_OBJECT is defined in a source file, so the generated moc code has to be
// included below it, where the full class is visible.
VORLEX_TEST_MAIN(TestShellProfile)
#include "tst_shellprofile.moc"

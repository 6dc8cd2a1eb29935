#include "core/shell/shellprofile.h"
#include "core/shell/utf8chunkdecoder.h"
#include "tests/support/testenv.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Sets SHELL and PATH for one case and puts the old values back after it.
class ShellEnvironment {
public:
    ShellEnvironment(const QByteArray &shell, const QByteArray &path)
        : m_shell(qgetenv("SHELL"))
        , m_hadShell(qEnvironmentVariableIsSet("SHELL"))
        , m_path(qgetenv("PATH"))
    {
        if (shell.isNull())
            qunsetenv("SHELL");
        else
            qputenv("SHELL", shell);
        qputenv("PATH", path);
    }
    ~ShellEnvironment()
    {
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

bool makeStub(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
}

class TestShellProfile : public QObject {
    Q_OBJECT
private slots:
    void detection_data();
    void detection();
    void systemFoldersWithoutSearchPath();
    void displayNames_data();
    void displayNames();
    void decodeOutput_data();
    void decodeOutput();
    void chunkDecoding_data();
    void chunkDecoding();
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
    QTest::newRow("hinted zsh found on the search path") << QStringList{"zsh"} << "" << "/opt/missing/zsh" << zsh
                                                         << "@/zsh" << "zsh";
    QTest::newRow("hint wins over SHELL") << QStringList{"bash", "zsh"} << "@/zsh" << "bash" << bash << "@/bash"
                                          << "bash";
    QTest::newRow("pwsh on the search path") << QStringList{"pwsh", "zsh"} << "" << "pwsh" << pwsh << "@/pwsh"
                                             << "pwsh";
    QTest::newRow("SHELL naming pwsh is taken as it stands") << QStringList{"pwsh-preview", "zsh"}
                                                             << "@/pwsh-preview" << "" << pwsh << "@/pwsh-preview"
                                                             << "pwsh";
    QTest::newRow("missing pwsh falls through to zsh") << QStringList{"zsh"} << "" << "pwsh" << zsh << "@/zsh"
                                                       << "zsh";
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
    const auto at = [&dir](QString text) { return text.replace(QLatin1Char('@'), dir.path()); };
    const ShellEnvironment env(shell.isEmpty() ? QByteArray() : at(shell).toUtf8(), dir.path().toUtf8());
    const ShellProfile profile = ShellProfile::fromHint(at(hint));
    QCOMPARE(int(profile.kind), kind);
    QCOMPARE(profile.executable, at(executable));
    QCOMPARE(profile.displayName, display);
    QCOMPARE(profile.hint, hint.isEmpty() ? at(shell) : at(hint));
    if (hint.isEmpty())
        QCOMPARE(ShellProfile::current().executable, profile.executable);
}

void TestShellProfile::systemFoldersWithoutSearchPath()
{
    QTemporaryDir empty;
    const ShellEnvironment env(QByteArray(), empty.path().toUtf8());
    QCOMPARE(ShellProfile::findPosixShellExecutable(QStringLiteral("sh")), QStringLiteral("/bin/sh"));
    QCOMPARE(ShellProfile::findPosixShellExecutable(QStringLiteral("no-such-shell")), QString());
    QCOMPARE(ShellProfile::findPowerShellExecutable(), QString());
    QCOMPARE(ShellProfile::findGitBashExecutable(), QString());
    QCOMPARE(ShellProfile::toGitBashPath(QStringLiteral("/a b/c")), QStringLiteral("/a b/c"));
}

void TestShellProfile::displayNames_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("display");
    QTest::newRow("bash named pwsh-preview") << int(ShellProfile::Kind::Bash) << "/x/pwsh-preview" << "pwsh";
    QTest::newRow("custom nu") << int(ShellProfile::Kind::Custom) << "/opt/tools/nu" << "nu";
    QTest::newRow("custom without executable") << int(ShellProfile::Kind::Custom) << "" << "sh";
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
    QTest::newRow("latin-1 letter above C1") << QByteArray("\xE9") << QString(QChar::ReplacementCharacter);
    QTest::newRow("stray continuation byte") << QByteArray("\x80") << QString::fromLocal8Bit("\x80");
    QTest::newRow("byte-order mark dropped") << QByteArray("\xEF\xBB\xBFok") << QStringLiteral("ok");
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
    QTest::addColumn<QString>("flushed");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("two-byte character split") << QList<QByteArray>{"a\xC3", "\xA9z"} << QStringLiteral("a\u00E9z")
                                              << QString();
    QTest::newRow("three-byte character after its first byte") << QList<QByteArray>{"\xE2", "\x82\xAC"}
                                                               << QStringLiteral("\u20AC") << QString();
    QTest::newRow("three-byte character after two bytes") << QList<QByteArray>{"\xE2\x82", "\xAC"}
                                                          << QStringLiteral("\u20AC") << QString();
    QTest::newRow("four-byte character one byte a chunk") << QList<QByteArray>{"\xF0", "\x9F", "\x98", "\x80"}
                                                          << emoji << QString();
    QTest::newRow("unfinished at the end") << QList<QByteArray>{"x\xE2\x82"} << QStringLiteral("x")
                                           << ShellProfile::decodeOutput("\xE2\x82");
    QTest::newRow("broken lead is not held back") << QList<QByteArray>{"\xC3\xC3", "x"}
                                                  << QString(QChar::ReplacementCharacter) + QChar::ReplacementCharacter
                                                         + QLatin1Char('x')
                                                  << QString();
    QTest::newRow("complete chunks pass as they are") << QList<QByteArray>{"ab", "\xC3\xA9"}
                                                      << QStringLiteral("ab\u00E9") << QString();
}

void TestShellProfile::chunkDecoding()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, text);
    QFETCH(QString, flushed);
    Utf8ChunkState state;
    QString all;
    for (const QByteArray &chunk : chunks)
        all += decodeUtf8Chunk(state, chunk);
    QCOMPARE(all, text);
    QCOMPARE(flushUtf8Chunk(state), flushed);
    QCOMPARE(flushUtf8Chunk(state), QString());
}

void TestShellProfile::childEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("latin-1"));
    env.insert(QStringLiteral("KEEP"), QStringLiteral("1"));
    ShellProfile::applyChildEnvironment(&env);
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
    QTest::newRow("blank") << "  " << false;
    QTest::newRow("shell id in lower case") << "vorlex_shell_id" << false;
    QTest::newRow("state out") << "VORLEX_STATE_OUT" << false;
    QTest::newRow("state in is kept") << "VORLEX_STATE_IN" << true;
    QTest::newRow("sandbox flag inside a name") << "MY_RIVODE_SANDBOX_FLAG" << false;
    QTest::newRow("agent store") << "RIVODE_AGENT_STORE_DIR" << false;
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
    QCOMPARE(ShellProfile::escapePowerShellSingleQuoted(QStringLiteral("it's 'x'")), QStringLiteral("it''s ''x''"));
}

VORLEX_TEST_MAIN(TestShellProfile)
#include "tst_shellprofile.moc"

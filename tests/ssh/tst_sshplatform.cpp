#include "core/ssh/sshhostplatform.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

using K = SshHostPlatform::Kind;

// An ELF header of `size` bytes: class 64, the given byte order and machine.
QByteArray elf(int order, quint16 machine, int size = 64)
{
    QByteArray bytes(size, '\0');
    bytes.replace(0, 4, QByteArray("\x7f" "ELF", 4));
    if (size > 5)
        bytes[5] = char(order);
    if (size >= 20) {
        bytes[18] = char(order == 2 ? machine >> 8 : machine & 0xff);
        bytes[19] = char(order == 2 ? machine & 0xff : machine >> 8);
    }
    return bytes;
}

QByteArray pe(quint32 signatureAt, int size)
{
    QByteArray bytes(size, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i)
        bytes[60 + i] = char((signatureAt >> (8 * i)) & 0xff);
    if (qint64(signatureAt) + 4 <= size)
        bytes.replace(int(signatureAt), 4, QByteArray("PE\0\0", 4));
    return bytes;
}

QString write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(bytes);
    return path;
}

} // namespace

class TestSshPlatform : public QObject {
    Q_OBJECT
private slots:
    void identityCommand();
    void kinds();
    void detect_data();
    void detect();
    void osVersion_data();
    void osVersion();
    void shells_data();
    void shells();
    void identityText();
    void powershell();
    void headers_data();
    void headers();
    void findHostBinary();
};

void TestSshPlatform::identityCommand()
{
    const QString command = SshHostPlatform::identityCommand();
    QCOMPARE(command.size(), 390);
    QVERIFY(command.startsWith(QLatin1String("(uname -a 2>/dev/null && printf '\\n__VORLEX_SHELL__:%s\\n' \"${SHELL:-bash}\") || ")));
    QVERIFY(command.endsWith(QLatin1String("& ver & echo __VORLEX_SHELL__:cmd\"")));
}

void TestSshPlatform::kinds()
{
    QCOMPARE(SshHostPlatform::packageId(K::LinuxArm64), QStringLiteral("linux-arm64"));
    QCOMPARE(SshHostPlatform::displayName(K::WindowsX64), QStringLiteral("Windows x64 (OpenSSH Server)"));
    QCOMPARE(SshHostPlatform::displayName(K(9)), QStringLiteral("unknown"));
    QCOMPARE(SshHostPlatform::packageId(K(-1)), QString());
    QCOMPARE(SshHostPlatform::remoteBinaryFileName(K::WindowsArm64), QStringLiteral("vorlex-host.exe"));
    QCOMPARE(SshHostPlatform::remoteBinaryFileName(K::Unknown), QStringLiteral("vorlex-host"));
    QVERIFY(!SshHostPlatform::isSupportedHostTarget(K::WindowsArm64));
    QVERIFY(SshHostPlatform::isWindows(K::WindowsArm64));
    QVERIFY(!SshHostPlatform::isLinux(K(7)));
}

void TestSshPlatform::detect_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::newRow("empty") << "" << int(K::Unknown);
    QTest::newRow("linux x64") << "Linux box 6.5.0-14-generic #14 SMP x86_64 GNU/Linux" << int(K::LinuxX64);
    QTest::newRow("linux arm64") << "Linux box 6.5.0-14-generic #14 SMP aarch64 GNU/Linux" << int(K::LinuxArm64);
    QTest::newRow("linux 32-bit arm") << "Linux pi 6.1.0 #1 SMP armv7l GNU/Linux" << int(K::Unknown);
    QTest::newRow("macos") << "Darwin mac 23.0.0 Darwin Kernel Version 23.0.0 x86_64" << int(K::Unknown);
    QTest::newRow("linux word before windows") << "Linux windows-box 6.1 x86_64" << int(K::LinuxX64);
    QTest::newRow("windows arm64") << "Windows_NT Microsoft Windows NT 10.0.22631.0 ARM64" << int(K::WindowsArm64);
    QTest::newRow("windows x86 counts as x64") << "Windows_NT 10.0 x86" << int(K::WindowsX64);
}

void TestSshPlatform::detect()
{
    QFETCH(QString, text);
    QTEST(int(SshHostPlatform::detect(text)), "kind");
}

void TestSshPlatform::osVersion_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("os");
    QTest::newRow("linux uname") << int(K::LinuxX64) << "Linux box 6.5.0-14-generic #14 SMP x86_64 GNU/Linux\n\n__VORLEX_SHELL__:/bin/bash"
                                 << "linux 6.5.0-14-generic";
    QTest::newRow("one word") << int(K::LinuxX64) << "Linux" << "linux Linux";
    QTest::newRow("two words") << int(K::LinuxX64) << "Linux box" << "linux";
    QTest::newRow("powershell form") << int(K::WindowsX64) << "Windows_NT Microsoft Windows NT 10.0.19045.0 AMD64"
                                     << "win32 10.0.19045.0";
    QTest::newRow("cmd form keeps the bracket") << int(K::WindowsX64)
                                                << "Windows_NT AMD64\nMicrosoft Windows [Version 10.0.19045.3803]"
                                                << "win32 10.0.19045.3803]";
    QTest::newRow("windows without version") << int(K::WindowsX64) << "Windows_NT AMD64" << "win32";
    QTest::newRow("arabic-indic digits") << int(K::WindowsX64) << QStringLiteral("Windows \u0661\u0660.0") << QStringLiteral("win32 \u0661\u0660.0");
    QTest::newRow("unknown kind") << int(K::Unknown) << " Darwin mac 23 " << "Darwin mac 23";
}

void TestSshPlatform::osVersion()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QTEST(SshHostPlatform::agentOsVersion(K(kind), text), "os");
}

void TestSshPlatform::shells_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shell");
    QTest::newRow("zsh path") << int(K::LinuxX64) << "/usr/bin/zsh" << "zsh";
    QTest::newRow("pwsh exe") << int(K::WindowsX64) << "C:\\Program Files\\PowerShell\\7\\pwsh.exe" << "pwsh";
    QTest::newRow("CMD.EXE") << int(K::WindowsX64) << "CMD.EXE" << "cmd";
    QTest::newRow("dash") << int(K::LinuxX64) << "/bin/dash" << "sh";
    QTest::newRow("bash5") << int(K::LinuxX64) << "bash5" << "bash";
    QTest::newRow("fish on linux") << int(K::LinuxX64) << "/usr/bin/fish" << "fish";
    QTest::newRow("fish on windows") << int(K::WindowsX64) << "/usr/bin/fish" << "powershell";
    QTest::newRow("capital kept") << int(K::LinuxArm64) << "Fish" << "Fish";
    QTest::newRow("empty on linux") << int(K::LinuxX64) << "" << "bash";
    QTest::newRow("empty on windows") << int(K::WindowsArm64) << "  " << "powershell";
    QTest::newRow("shy is not sh") << int(K::LinuxX64) << "/bin/shy" << "shy";
}

void TestSshPlatform::shells()
{
    QFETCH(int, kind);
    QFETCH(QString, name);
    QTEST(SshHostPlatform::agentShellName(K(kind), name), "shell");
}

void TestSshPlatform::identityText()
{
    const QString text = QStringLiteral("Linux b 6.1 x86_64\n\n__VORLEX_SHELL__: /usr/bin/zsh \nmore\n__VORLEX_SHELL__:bash");
    QCOMPARE(SshHostPlatform::unameFromIdentity(text), QStringLiteral("Linux b 6.1 x86_64"));
    QCOMPARE(SshHostPlatform::shellFromIdentity(text, K::LinuxX64), QStringLiteral("zsh"));
    QCOMPARE(SshHostPlatform::shellFromIdentity(QStringLiteral("x\n__VORLEX_SHELL__:"), K::WindowsX64),
             QStringLiteral("powershell"));
    QCOMPARE(SshHostPlatform::unameFromIdentity(QString()), QString());
    QCOMPARE(SshHostPlatform::shellFromIdentity(QString(), K::Unknown), QStringLiteral("bash"));
    QCOMPARE(SshHostPlatform::unameFromIdentity(QStringLiteral(" __vorlex_shell__:x ")), QStringLiteral("__vorlex_shell__:x"));
}

void TestSshPlatform::powershell()
{
    QCOMPARE(SshHostPlatform::powershellWrap(QStringLiteral("Write-Output 'a'")),
             QStringLiteral("powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command 'Write-Output ''a'''"));
    // PowerShell ends a single-quoted string at a typographic quote as well.
    QCOMPARE(SshHostPlatform::powershellWrap(QString::fromUtf8("'a\u2019; b\u2018\u201A\u201B'")),
             QString::fromUtf8("powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "
                               "'''a\u2019\u2019; b\u2018\u2018\u201A\u201A\u201B\u201B'''"));
}

void TestSshPlatform::headers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isElf");
    QTest::addColumn<bool>("x64");
    QTest::addColumn<bool>("arm64");
    QTest::addColumn<bool>("windows");
    QTest::newRow("little-endian x86-64") << elf(1, 62) << true << true << false << false;
    QTest::newRow("big-endian machine 62") << elf(2, 62) << true << true << false << false;
    QTest::newRow("aarch64") << elf(1, 183) << true << false << true << false;
    QTest::newRow("62 read in the wrong order") << elf(2, 62 << 8) << true << false << false << false;
    QTest::newRow("unknown byte order") << elf(3, 62) << true << false << false << false;
    QTest::newRow("elf shorter than 20 bytes") << elf(1, 62, 19) << true << false << false << false;
    QTest::newRow("pe image") << pe(128, 256) << false << false << false << true;
    QTest::newRow("pe signature past the end") << pe(1000, 256) << false << false << false << false;
    QTest::newRow("pe signature offset near 4 GiB") << pe(0xfffffff0u, 128) << false << false << false << false;
    QTest::newRow("MZ shorter than 64 bytes") << pe(0, 64).left(40) << false << false << false << false;
    QTest::newRow("empty file") << QByteArray() << false << false << false << false;
    QTest::newRow("script") << QByteArray("#!/bin/sh\necho ELF\n") << false << false << false << false;
}

void TestSshPlatform::headers()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = write(dir.path() + QStringLiteral("/bin"), bytes);
    QTEST(SshHostPlatform::isElfBinary(path), "isElf");
    QTEST(SshHostPlatform::binaryMatchesKind(path, K::LinuxX64), "x64");
    QTEST(SshHostPlatform::binaryMatchesKind(path, K::LinuxArm64), "arm64");
    QTEST(SshHostPlatform::binaryMatchesKind(path, K::WindowsX64), "windows");
    QFETCH(bool, windows);
    QCOMPARE(SshHostPlatform::binaryMatchesKind(path, K::WindowsArm64), windows);
    QVERIFY(!SshHostPlatform::binaryMatchesKind(path, K::Unknown));
    QVERIFY(!SshHostPlatform::isElfBinary(dir.path() + QStringLiteral("/missing")));
}

void TestSshPlatform::findHostBinary()
{
    QTemporaryDir dir;
    const QString arm = write(dir.path() + QStringLiteral("/arm/vorlex-host"), elf(1, 183));
    const QString x64 = write(dir.path() + QStringLiteral("/x64/vorlex-host"), elf(1, 62));
    const QString armOwn = write(dir.path() + QStringLiteral("/arm2/vorlex-host"), elf(2, 183));
    const QString exe = write(dir.path() + QStringLiteral("/win/vorlex-host.exe"), pe(128, 256));
    const auto clear = qScopeGuard([] {
        for (const char *name : {"VORLEX_HOST_BINARY", "VORLEX_HOST_LINUX_BINARY", "VORLEX_HOST_LINUX_ARM64_BINARY",
                                 "VORLEX_HOST_WINDOWS_BINARY"})
            qunsetenv(name);
    });
    const QString searched = SshHostPlatform::findHostBinary(K::LinuxX64); // whatever lies beside the tests

    qputenv("VORLEX_HOST_BINARY", QFile::encodeName(arm));
    QCOMPARE(SshHostPlatform::findHostBinary(K::LinuxArm64), arm);
    QCOMPARE(SshHostPlatform::findHostBinary(K::LinuxX64), searched);
    QCOMPARE(SshHostPlatform::findHostBinary(K::WindowsArm64), QString());
    QCOMPARE(SshHostPlatform::findHostBinary(K::Unknown), QString());
    qputenv("VORLEX_HOST_LINUX_ARM64_BINARY", QFile::encodeName(armOwn));
    QCOMPARE(SshHostPlatform::findHostBinary(K::LinuxArm64), armOwn);
    qputenv("VORLEX_HOST_LINUX_ARM64_BINARY", QFile::encodeName(dir.path()));
    QCOMPARE(SshHostPlatform::findHostBinary(K::LinuxArm64), arm);
    qputenv("VORLEX_HOST_LINUX_BINARY", QFile::encodeName(x64));
    QCOMPARE(SshHostPlatform::findHostBinary(K::LinuxX64), x64);
    qputenv("VORLEX_HOST_WINDOWS_BINARY", QFile::encodeName(x64));
    qputenv("VORLEX_HOST_BINARY", QFile::encodeName(exe));
    QCOMPARE(SshHostPlatform::findHostBinary(K::WindowsX64), exe);

    const QString folder = QCoreApplication::applicationDirPath();
    QCOMPARE(SshHostPlatform::binarySearchPaths(K::LinuxX64),
             QStringList({folder + "/host/linux-x64/vorlex-host", folder + "/../host/linux-x64/vorlex-host",
                          folder + "/linux-x64/vorlex-host", folder + "/vorlex-host"}));
    QCOMPARE(SshHostPlatform::binarySearchPaths(K::WindowsArm64).size(), 3);
    QVERIFY(SshHostPlatform::binarySearchPaths(K::Unknown).isEmpty());
}

VORLEX_TEST_MAIN(TestSshPlatform)
#include "tst_sshplatform.moc"

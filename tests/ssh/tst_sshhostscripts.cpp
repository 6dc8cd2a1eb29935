#include "core/ssh/sshhostinstall.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using K = SshHostPlatform::Kind;

// Runs a POSIX script the way a remote login shell would: dash, a HOME of
// the test's own, and the given search path.
ProcessRun dash(const QString &script, const QString &home, const QString &path = QStringLiteral("/usr/bin:/bin"))
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("PATH"), path);
    return runProgramWithEnvironment(QStringLiteral("dash"), {QStringLiteral("-c"), script}, env);
}

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    file.close();
    return file.setPermissions(mode);
}

int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QString wrap(const QString &script)
{
    return SshHostPlatform::powershellWrap(script);
}

// dash in a mount namespace of its own where flock is no program: the
// scripts add /usr/bin and /bin to any search path, so it is hidden there.
QStringList withoutFlock(const QString &script)
{
    return {QStringLiteral("-m"), QStringLiteral("dash"), QStringLiteral("-c"),
            QStringLiteral("mount --bind /dev/null \"$(command -v flock)\" && ! command -v flock >/dev/null && exec dash -c "
                           "\"$1\""),
            QStringLiteral("dash"), script};
}

QProcessEnvironment homeEnvironment(const QString &home)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return env;
}

// A folder as made an hour ago: what a clean-up keeps is never decided by age.
bool age(const QString &path)
{
    const timespec hourAgo{QDateTime::currentSecsSinceEpoch() - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A process's start in clock ticks since boot (field 22 of its stat).
QByteArray startOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(19);
}

// True once `parent` runs a child with this command line.
bool runsChild(qint64 parent, const QByteArray &command)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent && cmdline.readAll().replace('\0', ' ').trimmed() == command)
            return true;
    }
    return false;
}

// A HOME whose lock folder names a live holder, with flock hidden and one
// program of the search path replaced by `script`; then a clean-up started
// in it. `skip` says why the machine cannot hide flock.
struct HeldLockFolder {
    QTemporaryDir home;
    QTemporaryDir tools;
    QString root;
    QProcess holder;
    QProcess cleanup;
    QString skip;

    bool start(const QString &program, const QByteArray &script, const QString &holdFor)
    {
        if (!writeFile(tools.filePath(program), script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
        QProcessEnvironment env = homeEnvironment(home.path());
        env.insert(QStringLiteral("PATH"), tools.path() + QStringLiteral(":/usr/bin:/bin"));
        const ProcessRun probe =
            runProgramWithEnvironment(QStringLiteral("unshare"), withoutFlock(QStringLiteral("echo hidden")), env);
        if (probe.out != "hidden\n") {
            skip = QStringLiteral("cannot hide flock here: ") + QString::fromUtf8(probe.err);
            return true;
        }
        root = home.filePath(QStringLiteral(".vorlex-server"));
        if (!QDir().mkpath(root + QStringLiteral("/bin/old-1"))
            || !QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
        holder.start(QStringLiteral("sleep"), {holdFor});
        if (!holder.waitForStarted())
            return false;
        if (!writeFile(root + QStringLiteral("/start.lock.d/pid"),
                       QByteArray::number(holder.processId()) + '\n' + startOf(holder.processId()) + '\n'))
            return false;
        cleanup.setProcessEnvironment(env);
        cleanup.start(QStringLiteral("unshare"),
                      withoutFlock(SshHostInstall::leftoverCleanupCommand(QStringLiteral("2.0"))));
        return cleanup.waitForStarted();
    }

    ~HeldLockFolder()
    {
        holder.kill();
        holder.waitForFinished();
        cleanup.kill();
        cleanup.waitForFinished();
    }
};

} // namespace

class TestSshHostScripts : public QObject {
    Q_OBJECT
private slots:
    void init();

    void shellQuote_data();
    void shellQuote();
    void powershellQuote_data();
    void powershellQuote();
    void placeholdersFilledOnce();

    void powershellForms_data();
    void powershellForms();
    void powershellOwnHostsOnly();
    void noTokenOnAnyCommandLine_data();
    void noTokenOnAnyCommandLine();
    void cleanupWithoutKeep();
    void paths();

    void banner_data();
    void banner();
    void runningProbe_data();
    void runningProbe();
    void installProbe_data();
    void installProbe();
    void dirListing_data();
    void dirListing();
    void uploadFolder_data();
    void uploadFolder();
    void redact_data();
    void redact();
    void versions_data();
    void versions();

    void listingInDash_data();
    void listingInDash();
    void cleanupInDash();
    void cleanupHonoursInstallMarks_data();
    void cleanupHonoursInstallMarks();
    void lockWithoutFlock_data();
    void lockWithoutFlock();
    void lockNameTakenByAFolder();
    void lockWaitEndsOnTimeOnABusyMachine();
    void lockWaitOutlastsAClockSetAnew_data();
    void lockWaitOutlastsAClockSetAnew();
    void installProbeInDash();
    void installStepInDash();
    void uploadFolderInDash();
};

void TestSshHostScripts::init()
{
    QCoreApplication::setApplicationVersion(QString());
}

void TestSshHostScripts::shellQuote_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("empty") << "" << "''";
    QTest::newRow("single quote") << "it's" << R"('it'"'"'s')";
    QTest::newRow("dollar and command substitution") << "$HOME $(id) `id`" << "'$HOME $(id) `id`'";
    QTest::newRow("double quotes and backslash") << R"(a"b\c)" << R"('a"b\c')";
    QTest::newRow("line feed and tab") << "a\nb\tc" << "'a\nb\tc'";
    QTest::newRow("option-like") << "-rf --" << "'-rf --'";
    QTest::newRow("only quotes") << "''" << R"(''"'"''"'"'')";
    QTest::newRow("semicolon and glob") << "x; rm -rf * #" << "'x; rm -rf * #'";
    QTest::newRow("non-ASCII") << "پوشه ü" << "'پوشه ü'";
}

void TestSshHostScripts::shellQuote()
{
    QFETCH(QString, text);
    const QString quoted = SshHostInstall::shellQuote(text);
    QTEST(quoted, "quoted");
    // The shell gives back exactly the text.
    QTemporaryDir home;
    const ProcessRun run = dash(QStringLiteral("printf '%s' ") + quoted, home.path());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromUtf8(run.out), text);
}

void TestSshHostScripts::powershellQuote_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("empty") << "" << "''";
    QTest::newRow("single quote") << "it's" << "'it''s'";
    QTest::newRow("dollar stays plain") << "$env:PATH" << "'$env:PATH'";
    QTest::newRow("typographic quotes doubled") << QString::fromUtf8("a\u2018b\u2019c\u201Ad\u201Be")
                                                << QString::fromUtf8("'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'");
    QTest::newRow("double quote untouched") << "a\"b" << "'a\"b'";
}

void TestSshHostScripts::powershellQuote()
{
    QFETCH(QString, text);
    QTEST(SshHostInstall::powershellQuote(text), "quoted");
}

void TestSshHostScripts::placeholdersFilledOnce()
{
    // A value that looks like a placeholder is not filled again.
    const QString command = SshHostInstall::probeInstallCommand(QStringLiteral("%2"));
    QVERIFY(command.startsWith(QLatin1String("VER='%2'; NAME='vorlex-host'; ")));
    const QString listing = SshHostInstall::listDirectoriesCommand(K::WindowsX64, QStringLiteral("%1"));
    QVERIFY(listing.contains(QLatin1String("$path = [string]''%1'';")));
}

void TestSshHostScripts::powershellForms_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("script");
    QTest::newRow("install probe")
        << SshHostInstall::probeInstallCommand(K::WindowsX64, QStringLiteral(" 1.2's "))
        << "$ver = [string]'1.2''s'; $name = [string]'vorlex-host.exe'; $cand = Join-Path $env:USERPROFILE (Join-Path "
           "'.vorlex-server\\bin' (Join-Path $ver $name)); if (Test-Path -LiteralPath $cand) { Write-Output ('INSTALLED ' "
           "+ $cand); exit 0 }; $cmd = Get-Command vorlex -ErrorAction SilentlyContinue; if ($cmd) { Write-Output ('PATH ' "
           "+ $cmd.Source); exit 0 }; Write-Output 'MISSING'";
    QTest::newRow("cleanup")
        << SshHostInstall::leftoverCleanupCommand(K::WindowsX64, QStringLiteral("2.0"))
        << "$keep = [string]'2.0'; $root = Join-Path $env:USERPROFILE '.vorlex-server\\bin'; if (-not (Test-Path "
           "-LiteralPath $root)) { Write-Output 'CLEANED'; exit 0 }; $me = "
           "[Security.Principal.WindowsIdentity]::GetCurrent().User.Value; $alive = @(Get-CimInstance Win32_Process "
           "-ErrorAction SilentlyContinue | Where-Object {   ($_.Name -eq 'vorlex-host.exe' -or $_.Name -eq 'vorlex.exe') "
           "-and $_.CommandLine -match '--headless --host' -and (Invoke-CimMethod -InputObject $_ -MethodName "
           "GetOwnerSid -ErrorAction SilentlyContinue).Sid -eq $me }); $inUse = @($alive | ForEach-Object { "
           "[string]$_.ExecutablePath } | Where-Object { $_ }); Get-ChildItem -LiteralPath $root -Directory "
           "-ErrorAction SilentlyContinue | ForEach-Object {   $dir = $_.FullName + '\\'; if ($_.Name -ne $keep -and "
           "-not ($_.Attributes -band [IO.FileAttributes]::ReparsePoint) -and @($inUse | Where-Object { "
           "$_.StartsWith($dir, [StringComparison]::OrdinalIgnoreCase) }).Count -eq 0) { Remove-Item -LiteralPath "
           "$_.FullName -Recurse -Force -ErrorAction SilentlyContinue } }; Write-Output 'CLEANED'";
    QTest::newRow("listing")
        << SshHostInstall::listDirectoriesCommand(K::WindowsArm64, QStringLiteral("  C:\\it's  "))
        << "$path = [string]'C:\\it''s'; if ([string]::IsNullOrWhiteSpace($path)) { $path = $env:USERPROFILE }; if (-not "
           "(Test-Path -LiteralPath $path -PathType Container)) { Write-Output 'ERR not_a_directory'; exit 1 }; "
           "Write-Output ('HOME ' + $env:USERPROFILE); Write-Output ('DIR ' + (Resolve-Path -LiteralPath $path).Path); "
           "Get-ChildItem -LiteralPath $path -Force -Directory -ErrorAction SilentlyContinue | ForEach-Object {   "
           "Write-Output ('d ' + $_.Name) }";
    QTest::newRow("version folder") << SshHostInstall::windowsVersionFolderCommand(QStringLiteral("3.1"))
                                    << "$dir = Join-Path $env:USERPROFILE '.vorlex-server\\bin\\3.1'; New-Item -ItemType "
                                       "Directory -Force -Path $dir | Out-Null; Write-Output ('OK ' + $dir)";
    QTest::newRow("sub-folder") << SshHostInstall::windowsSubFolderCommand(QStringLiteral("3.1"), QStringLiteral("tls"))
                                << "$dir = Join-Path $env:USERPROFILE '.vorlex-server\\bin\\3.1\\tls'; New-Item -ItemType "
                                   "Directory -Force -Path $dir | Out-Null; Write-Output ('OK ' + $dir)";
    QTest::newRow("installed path")
        << SshHostInstall::windowsInstalledPathCommand(QStringLiteral("3.1"), QStringLiteral("vorlex-host.exe"))
        << "$p = Join-Path $env:USERPROFILE '.vorlex-server\\bin\\3.1\\vorlex-host.exe'; Write-Output ('INSTALLED ' + $p)";
    const QString own =
        "$me = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value; $alive = @(Get-CimInstance Win32_Process "
        "-ErrorAction SilentlyContinue | Where-Object {   ($_.Name -eq 'vorlex-host.exe' -or $_.Name -eq 'vorlex.exe') "
        "-and $_.CommandLine -match '--headless --host' -and (Invoke-CimMethod -InputObject $_ -MethodName GetOwnerSid "
        "-ErrorAction SilentlyContinue).Sid -eq $me }); ";
    const QString kill =
        "$root = Join-Path $env:USERPROFILE '.vorlex-server'; $pidFile = Join-Path $root 'host.pid'; " + own
        + "if (Test-Path -LiteralPath $pidFile) {   $old = 0; [void][int]::TryParse([string](Get-Content -LiteralPath "
          "$pidFile -ErrorAction SilentlyContinue), [ref]$old);   if ($old -gt 0 -and @($alive | Where-Object { "
          "$_.ProcessId -eq $old }).Count -gt 0) { Stop-Process -Id $old -Force -ErrorAction SilentlyContinue };   "
          "Remove-Item -LiteralPath $pidFile -Force -ErrorAction SilentlyContinue }; $alive | ForEach-Object { "
          "Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }; Start-Sleep -Milliseconds 200; ";
    QTest::newRow("kill") << SshHostInstall::killHostCommand(K::WindowsX64) << kill + "Write-Output 'KILLED'";
    QTest::newRow("running probe")
        << SshHostInstall::probeRunningCommand(K::WindowsX64)
        << "$root = Join-Path $env:USERPROFILE '.vorlex-server'; $log = Join-Path $root 'host.log'; " + own
               + "if ($alive.Count -gt 0) {   Write-Output 'RUNNING';   if (Test-Path -LiteralPath $log) {     "
                 "Write-Output (Get-Content -LiteralPath $log | Where-Object { $_ -match '\\{' } | Select-Object -Last 1)"
                 "   } } else { Write-Output 'STOPPED' }";
    const QString head =
        "$ErrorActionPreference = 'Continue'; $bin = [Environment]::ExpandEnvironmentVariables([string]'%USERPROFILE%\\"
        "it''s\\vorlex-host.exe'); $root = Join-Path $env:USERPROFILE '.vorlex-server'; $log = Join-Path $root "
        "'host.log'; $err = Join-Path $root 'host.err'; New-Item -ItemType Directory -Force -Path $root | Out-Null; if "
        "(-not $env:QT_QPA_PLATFORM) { $env:QT_QPA_PLATFORM = 'windows' }; ";
    const QString launch =
        "Remove-Item -LiteralPath $log,$err -Force -ErrorAction SilentlyContinue; New-Item -ItemType File -Force -Path "
        "$log | Out-Null; New-Item -ItemType File -Force -Path $err | Out-Null; $args = "
        "@('--headless','--host','--api-port','0'); $p = Start-Process -FilePath $bin -ArgumentList $args "
        "-WorkingDirectory $root   -WindowStyle Hidden -PassThru -RedirectStandardOutput $log -RedirectStandardError "
        "$err; if (-not $p) { Write-Output 'ERR start_aborted'; exit 1 }; Set-Content -LiteralPath (Join-Path $root "
        "'host.pid') -Value $p.Id -Encoding ascii; for ($i = 0; $i -lt 40; $i++) {   $blob = '';   if (Test-Path "
        "-LiteralPath $log) { $blob += (Get-Content -LiteralPath $log -Raw -ErrorAction SilentlyContinue) };   if "
        "(Test-Path -LiteralPath $err) { $blob += \"`n\" + (Get-Content -LiteralPath $err -Raw -ErrorAction "
        "SilentlyContinue) };   if ($blob -match '\"port\"') {     $line = ($blob -split \"`r?`n\" | Where-Object { $_ "
        "-match '\\{' } | Select-Object -Last 1);     Write-Output $line; exit 0   };   if ($p.HasExited) { "
        "Write-Output 'ERR start_aborted'; Write-Output $blob; exit 1 };   Start-Sleep -Milliseconds 250 }; "
        "Write-Output 'ERR start_timeout'; if (Test-Path -LiteralPath $log) { Get-Content -LiteralPath $log -Tail 30 }; "
        "if (Test-Path -LiteralPath $err) { Get-Content -LiteralPath $err -Tail 30 }; exit 1";
    const QString reuse =
        own
        + "if ((Test-Path -LiteralPath $log) -and (Select-String -LiteralPath $log -Pattern '\"port\"' -Quiet)) {   if "
          "($alive.Count -gt 0) {     $line = Get-Content -LiteralPath $log | Where-Object { $_ -match '\\{' } | "
          "Select-Object -Last 1;     Write-Output ('REUSED ' + $line); exit 0   } }; ";
    const QString runtime = QStringLiteral("%USERPROFILE%\\it's\\vorlex-host.exe");
    QTest::newRow("start, reuse") << SshHostInstall::startHostCommand(K::WindowsX64, runtime, false) << head + reuse + launch;
    QTest::newRow("start, restart") << SshHostInstall::startHostCommand(K::WindowsX64, runtime, true) << head + kill + launch;
}

void TestSshHostScripts::powershellForms()
{
    QFETCH(QString, command);
    QFETCH(QString, script);
    QCOMPARE(command, wrap(script));
}

void TestSshHostScripts::powershellOwnHostsOnly()
{
    for (const QString &command : {SshHostInstall::probeRunningCommand(K::WindowsX64),
                                   SshHostInstall::killHostCommand(K::WindowsX64),
                                   SshHostInstall::startHostCommand(K::WindowsX64, QStringLiteral("x"), false)}) {
        QVERIFY(command.contains(QLatin1String("GetOwnerSid")));
        QCOMPARE(command.count(QLatin1String("Get-CimInstance")), 1);
    }
}

void TestSshHostScripts::noTokenOnAnyCommandLine_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("POSIX start") << SshHostInstall::startHostCommand(QStringLiteral("/opt/v"), false);
    QTest::newRow("POSIX restart") << SshHostInstall::startHostCommand(QStringLiteral("/opt/v"), true);
    QTest::newRow("Windows start") << SshHostInstall::startHostCommand(K::WindowsX64, QStringLiteral("v.exe"), false);
    QTest::newRow("Windows restart") << SshHostInstall::startHostCommand(K::WindowsX64, QStringLiteral("v.exe"), true);
}

// The host makes its own token: a command line, which every user of the
// machine may read, never names one.
void TestSshHostScripts::noTokenOnAnyCommandLine()
{
    QFETCH(QString, command);
    QVERIFY(!command.contains(QLatin1String("connection-token"), Qt::CaseInsensitive));
    QVERIFY(!command.contains(QLatin1String("$token")));
}

void TestSshHostScripts::cleanupWithoutKeep()
{
    for (const K kind : {K::LinuxX64, K::WindowsX64, K::Unknown})
        QCOMPARE(SshHostInstall::leftoverCleanupCommand(kind, QStringLiteral("  ")),
                 QStringLiteral("printf 'ERR empty_keep\\n'; exit 1"));
}

void TestSshHostScripts::paths()
{
    QCOMPARE(SshHostInstall::remoteInstallDir(QStringLiteral(" 2.1 ")), QStringLiteral("$HOME/.vorlex-server/bin/2.1"));
    QCOMPARE(SshHostInstall::remoteBinaryPath(QStringLiteral("2.1")),
             QStringLiteral("$HOME/.vorlex-server/bin/2.1/vorlex-host"));
    QCOMPARE(SshHostInstall::remoteInstallDir(QString()),
             QStringLiteral("$HOME/.vorlex-server/bin/") + QStringLiteral(VORLEX_VERSION));
    QCOMPARE(SshHostInstall::remoteScpInstallPath(K::WindowsX64, QStringLiteral("2.1")),
             QStringLiteral(".vorlex-server/bin/2.1/vorlex-host.exe"));
    // POSIX uploads land in the owner-only root under a fresh name each time.
    const QString a = SshHostInstall::remoteScpInstallPath(K::LinuxX64, QStringLiteral("2.1"));
    const QString b = SshHostInstall::remoteScpInstallPath(K::LinuxX64, QStringLiteral("2.1"));
    QVERIFY2(a.startsWith(QLatin1String(".vorlex-server/.upload-2.1-")), qPrintable(a));
    QVERIFY(!a.startsWith(QLatin1String("/tmp")));
    QCOMPARE(a.size(), QStringLiteral(".vorlex-server/.upload-2.1-").size() + 32);
    QVERIFY(a != b);
    QVERIFY(SshHostInstall::remoteUploadPath(QStringLiteral("/h/.vorlex-server"), QStringLiteral("../x"))
                .startsWith(QLatin1String("/h/.vorlex-server/.upload-.._x-")));
    QCoreApplication::setApplicationVersion(QStringLiteral(" 7.7 "));
    QCOMPARE(SshHostInstall::clientVersion(), QStringLiteral("7.7"));
}

void TestSshHostScripts::banner_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("mode");
    const QString host = R"({"host":"127.0.0.1","mode":"host","ok":true,"port":40123,"token":"%1","version":"1.2.3"})";
    const QString token(64, QLatin1Char('a'));
    QTest::newRow("the host's own line") << host.arg(token) << true << 40123 << token << "1.2.3" << "host";
    QTest::newRow("after REUSED") << "REUSED " + host.arg(QStringLiteral("t")) << true << 40123 << "t" << "1.2.3" << "host";
    QTest::newRow("without ok") << R"({"port":5,"token":"t"})" << true << 5 << "t" << "" << "";
    QTest::newRow("ok not a boolean") << R"({"ok":"no","port":5,"token":"t"})" << true << 5 << "t" << "" << "";
    QTest::newRow("ok false") << R"({"ok":false,"port":5,"token":"t"})" << false << 5 << "t" << "" << "";
    QTest::newRow("port 0") << R"({"port":0,"token":"t"})" << false << 0 << "t" << "" << "";
    QTest::newRow("port not integral") << R"({"port":5.5,"token":"t"})" << false << 0 << "t" << "" << "";
    QTest::newRow("port out of range") << R"({"port":70000,"token":"t"})" << false << 0 << "t" << "" << "";
    QTest::newRow("port as text") << R"({"port":"5","token":"t"})" << false << 0 << "t" << "" << "";
    QTest::newRow("empty token") << R"({"port":5,"token":""})" << false << 5 << "" << "" << "";
    QTest::newRow("braces inside strings") << R"(x {"mode":"}{","port":7,"token":"a\"}b"} {"port":9})" << true << 7
                                           << "a\"}b" << "" << "}{";
    QTest::newRow("first object never closes") << R"({"port":1, {"port":7,"token":"t"})" << false << 0 << "" << "" << "";
    QTest::newRow("nested object") << R"({"port":8,"token":"t","extra":{"a":{}}})" << true << 8 << "t" << "" << "";
    QTest::newRow("not JSON") << "{port: 1}" << false << 0 << "" << "" << "";
    QTest::newRow("no brace") << "ERR start_timeout" << false << 0 << "" << "" << "";
    QTest::newRow("empty") << "" << false << 0 << "" << "" << "";
}

void TestSshHostScripts::banner()
{
    QFETCH(QString, text);
    const SshHostBanner b = SshHostInstall::parseHostBanner(text);
    QTEST(b.ok, "ok");
    QTEST(int(b.port), "port");
    QTEST(b.token, "token");
    QTEST(b.version, "version");
    QTEST(b.mode, "mode");
}

void TestSshHostScripts::runningProbe_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("bannerOk");
    QTest::addColumn<int>("port");
    QTest::newRow("running with banner") << "RUNNING {\"port\":9,\"token\":\"t\"}\n\n" << true << true << 9;
    QTest::newRow("running on its own line then banner") << "RUNNING\n{\"port\":9,\"token\":\"t\"}" << true << true << 9;
    QTest::newRow("running alone") << "RUNNING \n" << true << false << 0;
    QTest::newRow("stopped") << "STOPPED\n" << false << false << 0;
    QTest::newRow("stopped keeps an old banner out") << "STOPPED {\"port\":9,\"token\":\"t\"}" << false << false << 0;
    QTest::newRow("lower case is not running") << "running {\"port\":9,\"token\":\"t\"}" << false << false << 0;
}

void TestSshHostScripts::runningProbe()
{
    QFETCH(QString, text);
    const SshRunningProbe p = SshHostInstall::parseRunningProbe(text);
    QTEST(p.running, "running");
    QTEST(p.banner.ok, "bannerOk");
    QTEST(int(p.banner.port), "port");
}

void TestSshHostScripts::installProbe_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("fromPath");
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << "MISSING\n" << false << false << "";
    QTest::newRow("on the search path") << "PATH /usr/bin/vorlex\n" << true << true << "/usr/bin/vorlex";
    QTest::newRow("junk then installed with a space")
        << "motd line\n  INSTALLED /home/a b/.vorlex-server/bin/1/vorlex-host  \nPATH /x" << true << false
        << "/home/a b/.vorlex-server/bin/1/vorlex-host";
    QTest::newRow("first marker wins") << "PATH /p\nINSTALLED /i" << true << true << "/p";
    QTest::newRow("marker without a space") << "INSTALLED" << true << false << "";
    QTest::newRow("OK lines are not read") << "OK C:\\x" << false << false << "";
    QTest::newRow("empty") << "" << false << false << "";
}

void TestSshHostScripts::installProbe()
{
    QFETCH(QString, text);
    const SshInstallProbe p = SshHostInstall::parseInstallProbe(text);
    QTEST(p.found, "found");
    QTEST(p.fromPath, "fromPath");
    QTEST(p.path, "path");
}

void TestSshHostScripts::dirListing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("dots skipped") << "HOME /home/u\nDIR /home/u\nd .\nd src\nd ..\n" << true << "/home/u" << "/home/u" << ""
                                  << "" << QStringList{"src"};
    QTest::newRow("error word") << "ERR not_a_directory\n" << false << "" << "" << "not_a_directory" << "not_a_directory"
                                << QStringList();
    QTest::newRow("any error word, earlier lines kept")
        << "HOME /h\nDIR /h\nd a\nERR gone\nd b" << false << "/h" << "/h" << "not_a_directory" << "gone"
        << QStringList{"a"};
    QTest::newRow("empty") << "" << false << "" << "" << "list_failed" << "Remote directory listing was empty."
                           << QStringList();
    QTest::newRow("later DIR replaces") << "DIR /a\nDIR /b\nx junk\nd q 'x' $y" << true << "/b" << "" << "" << ""
                                        << QStringList{"q 'x' $y"};
    QTest::newRow("blanks at a name's ends kept") << "HOME /h\nDIR /h\nd  lead\nd trail  \nd  \n" << true << "/h" << "/h"
                                                  << "" << "" << QStringList{" lead", "trail  ", " "};
    QTest::newRow("NUL-ended records keep line breaks and end blanks")
        << QStringLiteral("HOME /h%1DIR /h%1d a\nb%1d trail %1d  \n%1").arg(QChar(0)) << true << "/h" << "/h" << ""
        << "" << QStringList{"a\nb", "trail ", " \n"};
    QTest::newRow("windows line ends") << "HOME C:\\Users\\u\r\nDIR C:\\Users\\u\r\nd Documents \r\n" << true
                                       << "C:\\Users\\u" << "C:\\Users\\u" << "" << "" << QStringList{"Documents "};
    QTest::newRow("lower-case prefixes ignored") << "dir /a\nhome /h" << false << "" << "" << "list_failed"
                                                 << "Remote directory listing was empty." << QStringList();
}

void TestSshHostScripts::dirListing()
{
    QFETCH(QString, text);
    const SshRemoteDirList l = SshHostInstall::parseDirListing(text);
    QTEST(l.ok, "ok");
    QTEST(l.directory, "directory");
    QTEST(l.home, "home");
    QTEST(l.code, "code");
    QTEST(l.message, "message");
    QStringList names;
    for (const SshRemoteDirEntry &e : l.entries) {
        QVERIFY(e.isDirectory);
        names << e.name;
    }
    QTEST(names, "names");
}

void TestSshHostScripts::uploadFolder_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("root");
    QTest::newRow("absolute") << "ROOT /home/u/.vorlex-server\n" << "/home/u/.vorlex-server";
    QTest::newRow("relative refused") << "ROOT .vorlex-server" << "";
    QTest::newRow("none") << "mkdir: denied" << "";
}

void TestSshHostScripts::uploadFolder()
{
    QFETCH(QString, text);
    QTEST(SshHostInstall::parseUploadFolder(text), "root");
}

void TestSshHostScripts::redact_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("redacted");
    QTest::newRow("option, bare value") << "x --connection-token abc y" << "x --connection-token [redacted] y";
    QTest::newRow("option, equals") << "--connection-token=abc" << "--connection-token [redacted]";
    QTest::newRow("option, any case, single quotes") << "--CONNECTION-TOKEN   'a b'" << "--connection-token [redacted]";
    QTest::newRow("option, double quotes") << "--connection-token \"a b\" z" << "--connection-token [redacted] z";
    QTest::newRow("JSON member") << R"({"port":1, "token" : "s3cr3t","v":"1"})"
                                 << R"({"port":1, "token":"[redacted]","v":"1"})";
    QTest::newRow("member in capitals") << R"({"TOKEN":"s"})" << R"({"token":"[redacted]"})";
    QTest::newRow("number value kept") << R"({"token":42})" << R"({"token":42})";
    QTest::newRow("bare token kept") << "abc123" << "abc123";
}

void TestSshHostScripts::redact()
{
    QFETCH(QString, text);
    QTEST(SshHostInstall::redactSecrets(text), "redacted");
}

void TestSshHostScripts::versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("match");
    QTest::newRow("leading space") << " 3.2.0" << "3.2.0" << true;
    QTest::newRow("both empty") << "" << " " << false;
    QTest::newRow("beta") << "3.2.0" << "3.2.0-beta" << false;
    QTest::newRow("letter case") << "3.2.0-RC" << "3.2.0-rc" << false;
}

void TestSshHostScripts::versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QTEST(SshHostInstall::versionsMatch(a, b), "match");
    SshHostBanner banner;
    banner.ok = true;
    banner.version = a;
    QTEST(SshHostInstall::shouldReuseRunningHost(banner, b), "match");
    banner.ok = false;
    QVERIFY(!SshHostInstall::shouldReuseRunningHost(banner, b));
}

void TestSshHostScripts::listingInDash_data()
{
    QTest::addColumn<QString>("sub");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("home") << "" << 0 << QStringList{" spaced ", "-la", ".hidden", "it's $HOME", "odd", "plain"};
    QTest::newRow("name with quotes and $") << "it's $HOME" << 0 << QStringList{"inner"};
    QTest::newRow("option-like folder") << "-la" << 0 << QStringList();
    QTest::newRow("blanks end the name") << " spaced " << 0 << QStringList{" inner "};
    QTest::newRow("line breaks in names") << "odd" << 0 << QStringList{"\n", "a\nb", "trail\n"};
    QTest::newRow("a file") << "file.txt" << 1 << QStringList();
    QTest::newRow("missing") << "nope" << 1 << QStringList();
}

void TestSshHostScripts::listingInDash()
{
    QFETCH(QString, sub);
    QTemporaryDir home;
    for (const char *dir : {".hidden", "-la", "it's $HOME/inner", "plain", " spaced / inner ", "odd/a\nb", "odd/trail\n",
                            "odd/\n"})
        QVERIFY(QDir().mkpath(home.filePath(QLatin1String(dir))));
    QVERIFY(writeFile(home.filePath(QStringLiteral("file.txt")), "x"));
    const QString path = sub.isEmpty() ? QString() : QStringLiteral("  ") + home.filePath(sub);
    const ProcessRun run = dash(SshHostInstall::listDirectoriesCommand(path), home.path());
    QTEST(run.exitCode, "exitCode");
    const SshRemoteDirList list = SshHostInstall::parseDirListing(QString::fromUtf8(run.out));
    QFETCH(int, exitCode);
    if (exitCode != 0) {
        QCOMPARE(run.out, QByteArray("ERR not_a_directory\n"));
        return;
    }
    QVERIFY(list.ok);
    QCOMPARE(list.home, home.path());
    QCOMPARE(list.directory, sub.isEmpty() ? home.path() : home.filePath(sub));
    QStringList names;
    for (const SshRemoteDirEntry &e : list.entries)
        names << e.name;
    names.sort();
    QTEST(names, "names");
}

void TestSshHostScripts::cleanupInDash()
{
    QTemporaryDir home;
    const QString bin = home.filePath(QStringLiteral(".vorlex-server/bin"));
    // No bin folder yet is not an error.
    ProcessRun run = dash(SshHostInstall::leftoverCleanupCommand(QStringLiteral("2.0")), home.path());
    QCOMPARE(run.out, QByteArray("CLEANED\n"));
    for (const char *dir : {"1.0/sub", "2.0", "2.0-beta", ".dot", "it's"})
        QVERIFY(QDir().mkpath(bin + QLatin1Char('/') + QLatin1String(dir)));
    QVERIFY(writeFile(bin + QStringLiteral("/loose-file"), "x"));
    // One an older client's upload (no mark) is for stays; one placed a
    // moment ago, with nothing running it and no mark, goes: its age is no
    // sign that anybody still installs it.
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/4.0")));
    QVERIFY(writeFile(home.filePath(QStringLiteral(".vorlex-server/.upload-4.0-0123abcd")), "part"));
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/3.0")));
    run = dash(SshHostInstall::leftoverCleanupCommand(QStringLiteral(" 2.0 ")), home.path());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("CLEANED\n"));
    QStringList left = QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QCOMPARE(left, QStringList({".dot", "2.0", "4.0", "loose-file"}));
    // A bin folder that is a link: nothing in the folder it names goes.
    QTemporaryDir elsewhere;
    QVERIFY(QDir().mkpath(elsewhere.filePath(QStringLiteral("9.0"))));
    QVERIFY(QDir(bin).removeRecursively());
    QVERIFY(QFile::link(elsewhere.path(), bin));
    run = dash(SshHostInstall::leftoverCleanupCommand(QStringLiteral("2.0")), home.path());
    QVERIFY(QFileInfo::exists(elsewhere.filePath(QStringLiteral("9.0"))));
    QVERIFY(run.out.startsWith("UNSAFE "));
    QVERIFY(QFile::remove(bin));
    run = dash(SshHostInstall::leftoverCleanupCommand(QString()), home.path());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QByteArray("ERR empty_keep\n"));
}

// A version a live process of the user marks as being installed stays, its
// mark too; a mark whose process is gone, or that is no file of the user's
// own, counts for nothing and goes, with the upload it names.
void TestSshHostScripts::cleanupHonoursInstallMarks_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("kept");
    QTest::newRow("marked by a live process of the user") << "live" << "file" << true;
    QTest::newRow("marked by a process that is gone, its upload left") << "gone" << "file" << false;
    QTest::newRow("the mark a link to a live process's mark") << "live" << "link" << false;
    QTest::newRow("the mark writable by others") << "live" << "open" << false;
    QTest::newRow("the mark naming no process") << "none" << "file" << false;
    QTest::newRow("a dead install's pid now another process of the user") << "reused" << "file" << false;
}

void TestSshHostScripts::cleanupHonoursInstallMarks()
{
    QFETCH(QString, holder);
    QFETCH(QString, form);
    QFETCH(bool, kept);
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral(".vorlex-server"));
    const QString bin = root + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/5.0")));
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/2.0")));
    QVERIFY(age(bin + QStringLiteral("/5.0")));
    QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess sleeper;
    qint64 pid = 0;
    if (holder != QLatin1String("none")) {
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted());
        pid = sleeper.processId();
        if (holder == QLatin1String("gone")) {
            sleeper.kill();
            QVERIFY(sleeper.waitForFinished());
        }
    }
    // The mark names its writer by pid and start time; a process that got
    // a dead installer's number since started at another time.
    const QByteArray started = holder == QLatin1String("reused") ? QByteArray("1") : startOf(pid);
    const QByteArray mark = (pid ? QByteArray::number(pid) : QByteArray("x")) + "\n5.0\n" + started + '\n';
    const QString markPath = root + QStringLiteral("/.installing-00ff00ff00ff00ff");
    const QString upload = root + QStringLiteral("/.upload-5.0-00ff00ff00ff00ff");
    if (holder == QLatin1String("gone"))
        QVERIFY(writeFile(upload, "part of a runtime"));
    if (form == QLatin1String("link")) {
        QVERIFY(writeFile(home.filePath(QStringLiteral("elsewhere")), mark));
        QVERIFY(QFile::link(home.filePath(QStringLiteral("elsewhere")), markPath));
    } else {
        QVERIFY(writeFile(markPath, mark,
                          form == QLatin1String("open") ? QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther
                                                        : QFile::ReadOwner | QFile::WriteOwner));
    }
    const ProcessRun run = dash(SshHostInstall::leftoverCleanupCommand(QStringLiteral("2.0")), home.path());
    if (sleeper.state() != QProcess::NotRunning) {
        sleeper.kill();
        sleeper.waitForFinished();
    }
    QCOMPARE(run.out, QByteArray("CLEANED\n"));
    QCOMPARE(QFileInfo::exists(bin + QStringLiteral("/5.0")), kept);
    QVERIFY(QFileInfo::exists(bin + QStringLiteral("/2.0")));
    QCOMPARE(QFileInfo(markPath).exists() || QFileInfo(markPath).isSymLink(), kept);
    QVERIFY(!QFileInfo::exists(upload));
    // A link's target is never touched.
    if (form == QLatin1String("link"))
        QCOMPARE(QFile(home.filePath(QStringLiteral("elsewhere"))).size(), qint64(mark.size()));
}

// Where there is no flock, the lock is an owner-only folder with the
// holder's pid: a clean-up waits while that process lives and goes on once
// it is gone; one left by a process that is gone is taken over at once.
void TestSshHostScripts::lockWithoutFlock_data()
{
    QTest::addColumn<bool>("holderLives");
    QTest::addColumn<bool>("reused");
    QTest::newRow("held by a live process of the user") << true << false;
    QTest::newRow("left by a process that is gone") << false << false;
    QTest::newRow("left by a process that is gone, its pid now another's") << true << true;
}

void TestSshHostScripts::lockWithoutFlock()
{
    QFETCH(bool, holderLives);
    QFETCH(bool, reused);
    if (::getuid() != 0)
        QSKIP("hiding flock takes a mount namespace, which needs root");
    QTemporaryDir home;
    const ProcessRun probe = runProgramWithEnvironment(QStringLiteral("unshare"), withoutFlock(QStringLiteral("echo hidden")),
                                                       homeEnvironment(home.path()));
    if (probe.out != "hidden\n")
        QSKIP(qPrintable(QStringLiteral("cannot hide flock here: ") + QString::fromUtf8(probe.err)));
    const QString root = home.filePath(QStringLiteral(".vorlex-server"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/bin/old-1")));
    QVERIFY(age(root + QStringLiteral("/bin/old-1")));
    QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/start.lock.d")));
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    const qint64 holderPid = holder.processId();
    if (!holderLives) {
        holder.kill();
        QVERIFY(holder.waitForFinished());
    }
    const QByteArray started = reused ? QByteArray("1") : startOf(holderPid);
    QVERIFY(writeFile(root + QStringLiteral("/start.lock.d/pid"), QByteArray::number(holderPid) + '\n' + started + '\n'));

    QProcess cleanup;
    cleanup.setProcessEnvironment(homeEnvironment(home.path()));
    cleanup.start(QStringLiteral("unshare"), withoutFlock(SshHostInstall::leftoverCleanupCommand(QStringLiteral("2.0"))));
    QVERIFY(cleanup.waitForStarted());
    if (holderLives && !reused) {
        // It waits for the lock, touching nothing.
        QTRY_VERIFY_WITH_TIMEOUT(runsChild(cleanup.processId(), "sleep 0.25"), 10000);
        QCOMPARE(cleanup.state(), QProcess::Running);
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/bin/old-1")));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/start.lock.d/pid")));
        holder.kill();
        QVERIFY(holder.waitForFinished());
    }
    // Well before the 30 s a holder that never lets go is waited for.
    QVERIFY(cleanup.waitForFinished(20000));
    if (holder.state() != QProcess::NotRunning) {
        holder.kill();
        holder.waitForFinished();
    }
    QCOMPARE(cleanup.readAllStandardOutput(), QByteArray("CLEANED\n"));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/bin/old-1")));
    // The clean-up's own lock went with it; no stale one is left.
    QCOMPARE(QDir(root).entryList({QStringLiteral("start.lock*")}, QDir::AllEntries | QDir::Hidden), QStringList());
}

// On a machine where every look at the holder is slow (here ps takes
// 0.3 s), a holder that never lets go is still waited for only 30 s by the
// clock: the window's start, which gives up at 45 s, learns the outcome.
void TestSshHostScripts::lockWaitEndsOnTimeOnABusyMachine()
{
    if (::getuid() != 0)
        QSKIP("hiding flock takes a mount namespace, which needs root");
    HeldLockFolder held;
    QVERIFY(held.start(QStringLiteral("ps"), "#!/bin/sh\nsleep 0.3\nexec /usr/bin/ps \"$@\"\n", QStringLiteral("120")));
    if (!held.skip.isEmpty())
        QSKIP(qPrintable(held.skip));
    QProcess &holder = held.holder;
    QProcess &cleanup = held.cleanup;
    QVERIFY(cleanup.waitForFinished(45000));
    QCOMPARE(cleanup.readAllStandardOutput(), QByteArray("CLEANED\n"));
    QCOMPARE(holder.state(), QProcess::Running);
}

// The wall clock set an hour forward or back while a clean-up waits for a
// live holder of the lock folder (here `date` says so from its second
// call on): the clean-up keeps waiting, touching nothing, and goes on once
// the holder is gone.
void TestSshHostScripts::lockWaitOutlastsAClockSetAnew_data()
{
    QTest::addColumn<int>("shift");
    QTest::newRow("the clock set an hour forward") << 3600;
    QTest::newRow("the clock set an hour back") << -3600;
}

void TestSshHostScripts::lockWaitOutlastsAClockSetAnew()
{
    QFETCH(int, shift);
    if (::getuid() != 0)
        QSKIP("hiding flock takes a mount namespace, which needs root");
    const QByteArray date = "#!/bin/sh\nn=$(cat \"$0.count\" 2>/dev/null || echo 0); echo $((n+1)) > \"$0.count\"\n"
                            "now=$(/usr/bin/date +%s); if [ \"$n\" -eq 0 ]; then echo \"$now\"; else echo $((now + "
        + QByteArray::number(shift) + ")); fi\n";
    HeldLockFolder held;
    QVERIFY(held.start(QStringLiteral("date"), date, QStringLiteral("60")));
    if (!held.skip.isEmpty())
        QSKIP(qPrintable(held.skip));
    const QString &root = held.root;
    QProcess &holder = held.holder;
    QProcess &cleanup = held.cleanup;
    QTRY_VERIFY_WITH_TIMEOUT(runsChild(cleanup.processId(), "sleep 0.25"), 10000);
    QCOMPARE(cleanup.state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/bin/old-1")));
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(cleanup.waitForFinished(20000));
    QCOMPARE(cleanup.readAllStandardOutput(), QByteArray("CLEANED\n"));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/bin/old-1")));
}

// A folder where the lock file goes, which the user cannot remove: the
// clean-up still runs, under the lock folder, and leaves the folder be.
void TestSshHostScripts::lockNameTakenByAFolder()
{
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral(".vorlex-server"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/bin/old-1")));
    QVERIFY(writeFile(root + QStringLiteral("/start.lock/inside"), "kept"));
    QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const ProcessRun run = dash(SshHostInstall::leftoverCleanupCommand(QStringLiteral("2.0")), home.path());
    QCOMPARE(run.out, QByteArray("CLEANED\n"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/bin/old-1")));
    QFile inside(root + QStringLiteral("/start.lock/inside"));
    QVERIFY(inside.open(QIODevice::ReadOnly));
    QCOMPARE(inside.readAll(), QByteArray("kept"));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/start.lock.d")));
}

void TestSshHostScripts::installProbeInDash()
{
    QTemporaryDir home;
    QTemporaryDir pathDir;
    const QString emptyPath = pathDir.path();
    const ProcessRun missing = dash(SshHostInstall::probeInstallCommand(QStringLiteral("1.0")), home.path(), emptyPath);
    QCOMPARE(missing.out, QByteArray("MISSING\n"));
    const auto exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QVERIFY(writeFile(pathDir.filePath(QStringLiteral("vorlex")), "#!/bin/sh\n", exe));
    ProcessRun run = dash(SshHostInstall::probeInstallCommand(QStringLiteral("1.0")), home.path(), emptyPath);
    QCOMPARE(run.out, "PATH " + QFile::encodeName(pathDir.filePath(QStringLiteral("vorlex"))) + '\n');
    // Not executable: not installed.
    const QString placed = home.filePath(QStringLiteral(".vorlex-server/bin/1.0/vorlex-host"));
    QVERIFY(writeFile(placed, "x"));
    run = dash(SshHostInstall::probeInstallCommand(QStringLiteral("1.0")), home.path(), emptyPath);
    QVERIFY(run.out.startsWith("PATH "));
    QVERIFY(writeFile(placed, "x", exe));
    run = dash(SshHostInstall::probeInstallCommand(QStringLiteral("1.0")), home.path(), emptyPath);
    QCOMPARE(SshHostInstall::parseInstallProbe(QString::fromUtf8(run.out)).path, placed);
}

void TestSshHostScripts::installStepInDash()
{
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral(".vorlex-server"));
    QVERIFY(QDir().mkpath(root));
    const QString upload = SshHostInstall::remoteUploadPath(root, QStringLiteral("1.0"));
    QVERIFY(writeFile(upload, "runtime"));
    ProcessRun run = dash(SshHostInstall::posixInstallCommand(QStringLiteral("1.0"), upload, QStringLiteral("vorlex-host")),
                          home.path());
    QCOMPARE(run.exitCode, 0);
    const QString placed = root + QStringLiteral("/bin/1.0/vorlex-host");
    QCOMPARE(SshHostInstall::parseInstallProbe(QString::fromUtf8(run.out)).path, placed);
    QVERIFY(!QFile::exists(upload));
    QCOMPARE(modeOf(placed), 0755);
    // Folders made by the step are owner-only too.
    QCOMPARE(modeOf(root + QStringLiteral("/bin")), 0700);
    QCOMPARE(modeOf(root + QStringLiteral("/bin/1.0")), 0700);

    // A failed install removes the upload.
    const QString second = SshHostInstall::remoteUploadPath(root, QStringLiteral("2.0"));
    QVERIFY(writeFile(second, "runtime"));
    QVERIFY(writeFile(root + QStringLiteral("/bin/2.0"), "a file where the folder goes"));
    run = dash(SshHostInstall::posixInstallCommand(QStringLiteral("2.0"), second, QStringLiteral("vorlex-host")),
               home.path());
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!run.out.contains("INSTALLED"));
    QVERIFY(!QFile::exists(second));
}

void TestSshHostScripts::uploadFolderInDash()
{
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral(".vorlex-server"));
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                            | QFile::ExeOther | QFile::WriteGroup));
    const ProcessRun run = dash(SshHostInstall::uploadFolderCommand(), home.path());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(SshHostInstall::parseUploadFolder(QString::fromUtf8(run.out)), root);
    QCOMPARE(modeOf(root), 0700);
}

VORLEX_TEST_MAIN(TestSshHostScripts)

#include "tst_sshhostscripts.moc"

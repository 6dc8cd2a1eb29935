// The update service against a stand-in forge on loopback, with real Debian
// packages built by dpkg-deb, and its two install scripts run for real with
// recording stand-ins for pkexec, sudo, dpkg and apt-get. Nothing is ever
// installed: the stand-ins only record what they were asked.
#include "core/account/desktopnotifier.h"
#include "core/settings/appsettings.h"
#include "core/update/updatescripts.h"
#include "core/update/updateservice.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/zerobomb.h"
#include "tests/support/processmemory.h"
#include "tests/support/redirectrig.h"
#include "tests/support/standinforge.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A call past its deadline by this much has not ended by it; a busy machine
// may be late by some seconds, a call without a deadline never ends.
constexpr int kLateMs = 10000;
// Fifteen seconds is the bound for Qt waits and external programs alike. It sits above the 5 s
// transfer timeouts that makeService() sets, so a stalled transfer has time to end in an Error
// state before the wait itself gives up. Raising those timeouts to this value would turn the stall
// rows into plain test timeouts.
constexpr int kWaitMs = 15000;

QString sha(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened reads as empty. The tests poll logs with this before the helper has
// created them, so a missing file has to look like "nothing yet" and not like a failure. Where the
// difference matters, the tests ask QFileInfo::exists() instead.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders, replaces what the file held and returns false on a failed open or a
// short write, which is why most callers wrap it in QVERIFY. With the default empty `perms` the
// mode is left as the system made it; scripts have to pass kExec or they cannot be started.
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions perms = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    // Closing flushes QFile's buffer, so the whole content is on disk before the mode changes and
    // before a caller starts the file as a program.
    f.close();
    return perms ? QFile::setPermissions(path, perms) : true;
}

constexpr QFile::Permissions kExec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Keeps each notice as one "title|text" string. Tests compare the whole `system` list or the size
// of `warnings`, so a notice sent twice fails them just as a wrong text does.
class FakeNotifier final : public IDesktopNotifier {
public:
    QStringList system;
    QStringList warnings;
    void notifySystem(const QString &title, const QString &text) override { system.append(title + "|" + text); }
    void notifyWarning(const QString &title, const QString &text) override { warnings.append(title + "|" + text); }
    bool notifyProduct(qint64, const QString &, const QString &) override { return false; }
};

// `size` blanks from a server on a thread of its own, as fast as the
// socket takes them, whatever the service's thread is doing; the feed
// names them as the release's package.
struct PackageServer {
    QThread thread;
    // A raw pointer, because the object changes threads: once serve() has moved it, it may only be
    // deleted on `thread`, which a smart pointer member would not do.
    StubHttpServer *server = new StubHttpServer;
    // Without serve() the thread never ran and the server still belongs to the creating thread, so
    // a blocking call would wait for good and a plain delete is right. Otherwise the blocking call
    // returns only after the delete is done, and quit() with wait() follows, because a QThread
    // must not be destroyed while it runs.
    ~PackageServer()
    {
        // Deleted on its own thread before that thread ends, or it is left behind.
        if (thread.isRunning())
            QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        else
            delete server;
        thread.quit();
        thread.wait();
    }
    // Starts the server and rewrites the forge's feed so that its download links lead here, while
    // the feed itself still comes from the forge. Returns false when the port could not be opened
    // or when no link was rewritten, since the test would then measure a download from the wrong
    // server.
    bool serve(StandInForge *forge, const ForgeRelease &release, qint64 size)
    {
        StubHttpResponse large = StubHttpResponse::json(200, QByteArray());
        // The body is given as a count and not as bytes, so a package of 300,000,000 blanks need
        // not be built in memory first. That matters because the memory tests measure this same
        // process.
        large.fillBytes = size;
        server->setFallback(large);
        // The answer is set while the server still belongs to this thread; after the move it may
        // only be touched through calls queued to its own thread.
        server->moveToThread(&thread);
        thread.start();
        bool listening = false;
        // The listening socket has to be created on the thread that will serve it. The call
        // blocks, so `listening` is written before it is read and the reference to it cannot
        // outlive this frame.
        QMetaObject::invokeMethod(server, [&] { listening = server->listen(); }, Qt::BlockingQueuedConnection);
        if (!listening)
            return false;
        QByteArray feed = forge->feedJson({release});
        // Only the origin in front of /downloads/ is exchanged. Tag, asset name, stated size and
        // digest stay as the release gave them.
        feed.replace(forge->origin().toUtf8() + "/downloads/", server->baseUrl().toUtf8() + "/downloads/");
        forge->answerFeed(StubHttpResponse::json(200, feed));
        return feed.contains(server->baseUrl().toUtf8());
    }
};
} // namespace

class TestUpdateService final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_work;
    // Built packages by version and padding. Besides saving time this keeps the bytes of a version
    // stable: a second dpkg-deb run may store other times in the archive, and a digest taken from
    // the first build would no longer match.
    QHash<QString, QByteArray> m_debs;
    // Services get plain pointers to the settings and the notifier, so both must outlive every
    // service. Tests keep their service in a local variable, which is gone before cleanup() drops
    // these.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<StandInForge> m_forge;
    std::unique_ptr<FakeNotifier> m_hub;
    QString m_tools;

    // A real Debian package of `version`, padded to at least `padBytes` with
    // incompressible bytes (restoring at start only takes files of 1 MiB or more).
    QByteArray deb(const QString &version, int padBytes = 1200 * 1024)
    {
        // The padding is part of the key, so one version can exist with different contents.
        // "3.2.9/1228800" and "3.2.9/1331200" are two packages with the same name and version but
        // different digests, which restoredPackageNeedsACheck() relies on.
        const QString key = version + QLatin1Char('/') + QString::number(padBytes);
        if (m_debs.contains(key))
            return m_debs.value(key);
        const QString root = m_work.filePath(QStringLiteral("pkg-") + QString(key).replace('/', '-'));
        // The buffer may start uninitialized because the next lines fill it in 32-bit words. This
        // covers it fully for sizes divisible by four, as the sizes used here are: 400, 1200 and
        // 1300 KiB.
        QByteArray pad(padBytes, Qt::Uninitialized);
        QRandomGenerator gen(quint32(qHash(key)));
        gen.fillRange(reinterpret_cast<quint32 *>(pad.data()), pad.size() / 4);
        const QByteArray control = "Package: vorlex\nVersion: " + version.toUtf8()
            + "\nArchitecture: amd64\nMaintainer: Test <t@example.com>\nDescription: stand-in package\n";
        if (!writeFile(root + QStringLiteral("/DEBIAN/control"), control)
            || !writeFile(root + QStringLiteral("/opt/vorlex/pad.bin"), pad))
            return {};
        QProcess build;
        // The --root-owner-group option records root as the owner of the files without the test
        // being root, and -Znone stores them unpacked, so the finished package is never smaller
        // than its padding.
        build.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-Znone"),
                                                 QStringLiteral("--build"), root, root + QStringLiteral(".deb")});
        // A program that could not be started fails waitForFinished() as well. Each failure
        // returns empty bytes without filling the cache, so a later call tries the build again.
        if (!build.waitForFinished(kWaitMs) || build.exitCode() != 0)
            return {};
        const QByteArray bytes = readFile(root + QStringLiteral(".deb"));
        m_debs.insert(key, bytes);
        return bytes;
    }

    ForgeRelease releaseOf(const QString &version, const QByteArray &bytes, bool withSha = true)
    {
        // For "3.3.0" this gives the tag "v3.3.0" and the asset vorlex_3.3.0_amd64.deb. The digest
        // travels only in the release notes, as a line of the body, so `withSha` false gives a
        // release whose package cannot be verified. Tests change `statedSize` afterwards; 0 there
        // means that the feed states no size.
        ForgeRelease r;
        r.tag = QStringLiteral("v") + version;
        r.id = 1;
        r.body = withSha ? QStringLiteral("Notes.\n") + StandInForge::sha256Line(bytes) + QStringLiteral("\n")
                         : QStringLiteral("Notes only.");
        ForgeAsset a;
        a.name = QStringLiteral("vorlex_%1_amd64.deb").arg(version);
        a.bytes = bytes;
        r.assets = {a};
        return r;
    }

    std::unique_ptr<UpdateService> makeService()
    {
        // Each call gives a new service on the shared settings and notifier, so a second one
        // behaves like the program's next start. The forge has to be listening already, because
        // its origin contains the port.
        auto service = std::make_unique<UpdateService>(m_settings.get(), m_hub.get());
        service->setForgeOriginForTesting(m_forge->origin());
        // Short enough for the stall rows, long enough for a busy machine to answer.
        service->setTransferTimeoutsForTesting(5000, 5000);
        return service;
    }

    QString cacheDir() const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath(QStringLiteral("updates"));
    }

    // Waits until the service leaves Checking and Downloading.
    static bool settled(UpdateService *service)
    {
        // This only makes sense after a check or download was started. checkForUpdates() enters
        // Checking before it returns, so canCheck() is already false here; on an idle service the
        // wait would succeed at once and prove nothing. A timeout returns false.
        return QTest::qWaitFor([service] { return service->canCheck(); }, kWaitMs);
    }

    // A folder of stand-ins on PATH before the tools the scripts need. The
    // elevation stand-ins log the program they start (its script text would
    // hold every word the tests look for) and keep their whole command line
    // in root.argv.
    QString shims(bool pkexec, bool sudo)
    {
        // The folder name carries the two flags, for example shims-11 with both tools and shims-01
        // with sudo only. The scripts in it are fixed and take their behaviour from SHIM_
        // variables, so a folder made once serves all later rows.
        const QString dir = m_work.filePath(QStringLiteral("shims-%1%2").arg(pkexec).arg(sudo));
        if (QDir(dir).exists())
            return dir;
        // With SHIM_PKEXEC_RC set it ends like a refused prompt, before anything is recorded as
        // run. Otherwise it writes its arguments separated by NUL, since the install script among
        // them contains newlines and spaces, and then becomes the command, under the test's own
        // account.
        if (pkexec)
            writeFile(dir + "/pkexec",
                      "#!/bin/bash\necho \"pkexec ${1:-} ${2:-}\" >> \"$SHIM_LOG\"\n"
                      "[ -n \"${SHIM_PKEXEC_RC:-}\" ] && exit \"$SHIM_PKEXEC_RC\"\n"
                      "printf '%s\\0' \"$@\" > \"$SHIM_ROOT_ARGV\"\nexec \"$@\"\n",
                      kExec);
        // The -n is taken off before the arguments are recorded, so root.argv looks the same
        // whether sudo ran with or without a prompt. SHIM_SUDO_N_RC only fails the call with -n; a
        // second call without it goes through.
        if (sudo)
            writeFile(dir + "/sudo",
                      "#!/bin/bash\necho \"sudo ${1:-} ${2:-} ${3:-}\" >> \"$SHIM_LOG\"\n"
                      "if [ \"$1\" = -n ]; then shift; [ -n \"${SHIM_SUDO_N_RC:-}\" ] && exit \"$SHIM_SUDO_N_RC\"; fi\n"
                      "printf '%s\\0' \"$@\" > \"$SHIM_ROOT_ARGV\"\nexec \"$@\"\n",
                      kExec);
        // Logs the digest of the file it was handed, which tells whether the checked bytes arrived
        // whatever path they came by. The call counter lives in a file because every call is a new
        // process. With SHIM_DPKG_FAILS=1 the first call counts 1 and fails, and the second counts
        // 2 and succeeds.
        writeFile(dir + "/dpkg",
                  "#!/bin/bash\necho \"dpkg $*\" >> \"$SHIM_LOG\"\npkg=\"${@: -1}\"\n"
                  "echo \"dpkg-digest $(sha256sum \"$pkg\" | cut -d' ' -f1)\" >> \"$SHIM_LOG\"\n"
                  "n=$(cat \"$SHIM_STATE\" 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > \"$SHIM_STATE\"\n"
                  "[ \"$n\" -le \"${SHIM_DPKG_FAILS:-0}\" ] && exit 1\nexit 0\n",
                  kExec);
        writeFile(dir + "/apt-get", "#!/bin/bash\necho \"apt-get $*\" >> \"$SHIM_LOG\"\nexit \"${SHIM_APT_RC:-0}\"\n",
                  kExec);
        return dir;
    }

    QProcessEnvironment scriptEnv(const QString &shimDir, const QVariantMap &extra = {})
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), shimDir + QLatin1Char(':') + m_tools);
        env.insert(QStringLiteral("HOME"), TestEnv::home());
        env.insert(QStringLiteral("SHIM_LOG"), m_work.filePath(QStringLiteral("shim.log")));
        env.insert(QStringLiteral("SHIM_STATE"), m_work.filePath(QStringLiteral("dpkg.calls")));
        env.insert(QStringLiteral("SHIM_ROOT_ARGV"), m_work.filePath(QStringLiteral("root.argv")));
        // Entries in `extra` come last and replace a default of the same name.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value().toString());
        return env;
    }

    QString shimLog() const { return QString::fromUtf8(readFile(m_work.filePath(QStringLiteral("shim.log")))); }

    // What the stand-in pkexec or sudo last ran with administrator rights.
    QStringList rootArgv() const
    {
        QStringList argv = QString::fromUtf8(readFile(m_work.filePath(QStringLiteral("root.argv")))).split(QChar(0));
        if (!argv.isEmpty() && argv.constLast().isEmpty())
            argv.removeLast();
        return argv;
    }

    static QStringList expectedRootArgv(const QString &package, const QString &digest)
    {
        // After bash -c and the script text, the next word becomes $0 and the rest $1 and $2. Root
        // therefore receives the whole script as text plus the package path and the digest. An
        // additional argument, such as a log path, would fail the comparisons made with this list.
        return {QStringLiteral("/bin/bash"), QStringLiteral("-c"), QString::fromUtf8(UpdateScripts::installScript()),
                QStringLiteral("vorlex-install"), package, digest};
    }

    // The helper's command line, as the service starts it.
    static QStringList helperArgs(qint64 pid, const QString &package, const QString &app, const QString &log,
                                  const QString &digest)
    {
        // The words after the script are $0 and then $1 to $6: process id, package, program to
        // start again, log, install script and digest. The order has to match what the helper
        // script reads. The install script travels as text, so there is no script file in the
        // cache that could be exchanged while the helper waits.
        return {QStringLiteral("-c"), QString::fromUtf8(UpdateScripts::helperScript()), QStringLiteral("vorlex-update"),
                QString::number(pid), package, app, log, QString::fromUtf8(UpdateScripts::installScript()), digest};
    }

    // The process id of a program that has already ended.
    static qint64 endedPid()
    {
        QProcess p;
        p.start(QStringLiteral("true"), {});
        p.waitForFinished(kWaitMs);
        return p.processId() > 0 ? p.processId() : 999999;
    }

private slots:
    // When a check in here fails, QtTest skips all the test functions, so no helper script is ever
    // started on a machine that is not fit for it.
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty(), "dpkg-deb is missing");
        // This is the version the service takes itself to be, and the expected results depend on
        // it: 3.2.0 in the feed is equal, 3.3.0 is newer and a cached 3.1.0 is older. It also
        // shows up in the User-Agent header.
        QCoreApplication::setApplicationVersion(QStringLiteral("3.2.0"));
        // Exactly the tools the scripts use, so a real pkexec or sudo is never on their PATH.
        m_tools = m_work.filePath(QStringLiteral("tools"));
        QDir().mkpath(m_tools);
        // Each tool is looked up on the real PATH and linked into one folder. A missing one fails
        // here under its own name and not later as an odd line in a script's log.
        for (const char *tool : {"bash", "sleep", "date", "mktemp", "cp", "rm", "sha256sum", "cut", "cat", "nohup", "true", "perl"}) {
            const QString found = QStandardPaths::findExecutable(QString::fromLatin1(tool));
            QVERIFY2(!found.isEmpty(), tool);
            QVERIFY(QFile::link(found, m_tools + QLatin1Char('/') + QLatin1String(tool)));
        }
        QVERIFY2(!QFileInfo::exists(QStringLiteral("/usr/bin/vorlex")) && !QFileInfo::exists(QStringLiteral("/opt/vorlex/vorlex")),
                 "an installed Vorlex would be restarted by the helper");
    }

    // QtTest runs this before each test function and also before each data row, so the rows share
    // nothing but the files in the working folder.
    void init()
    {
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_forge = std::make_unique<StandInForge>();
        QVERIFY(m_forge->listen());
        m_hub = std::make_unique<FakeNotifier>();
        // A package left from an earlier row would be reused without a request and falsify the
        // request counts and the checks for an empty folder.
        QDir(cacheDir()).removeRecursively();
        QFile::remove(m_work.filePath(QStringLiteral("shim.log")));
        QFile::remove(m_work.filePath(QStringLiteral("dpkg.calls")));
        // Without this, rootArgv() could return the command of an earlier row and hide that
        // nothing was run this time.
        QFile::remove(m_work.filePath(QStringLiteral("root.argv")));
    }

    // Runs after the test function has returned, when its service is already destroyed. The forge
    // goes first, and with it the timers and connections that outcomes() hangs on its server.
    void cleanup()
    {
        m_forge.reset();
        m_hub.reset();
        m_settings.reset();
    }

    // The whole good path in automatic mode: feed, download, digest, cached file, menu entry and
    // notice. The later tests each bend one part of it.
    void newerReleaseDownloadedAndVerified()
    {
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        QVERIFY(!package.isEmpty());
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        auto service = makeService();
        QSignalSpy ready(service.get(), &UpdateService::updateReady);
        QSignalSpy progress(service.get(), &UpdateService::downloadProgress);
        QSignalSpy finished(service.get(), &UpdateService::checkFinished);
        service->checkForUpdates(true);
        // Read without running the event loop in between, so the call itself must enter Checking.
        // settled() depends on this.
        QCOMPARE(service->state(), UpdateService::Checking);
        QVERIFY(!service->canCheck());
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, kWaitMs);
        QCOMPARE(ready.first().first().toString(), QStringLiteral("3.3.0"));
        QCOMPARE(service->state(), UpdateService::Ready);
        // The first value tells that the user asked for the check, the second is the text shown.
        // The signal is sent with the result of the feed, so the text speaks of an available
        // update and not of a finished download.
        QCOMPARE(finished.first(), (QVariantList{true, "Update 3.3.0 is available."}));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().first().toLongLong(), qint64(package.size()));
        const QString path = service->downloadedInstallerPath();
        // The cached file keeps the asset's name. Its bytes are compared next, and the .tmp name
        // used during the download has to be gone, so that a partial file can never be taken for a
        // package.
        QCOMPARE(path, QDir(cacheDir()).filePath(QStringLiteral("vorlex_3.3.0_amd64.deb")));
        QCOMPARE(readFile(path), package);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".tmp")));
        // Qt's permission flags use one hex digit per class, with 0x0700 for the user, 0x0070 for
        // the group and 0x0007 for others. The mask drops Qt's separate owner bits, and the result
        // says that nobody but the user may enter the folder.
        QCOMPARE(int(QFileInfo(cacheDir()).permissions() & 0x0777), 0x0700);
        QVERIFY(service->canRestartToUpdate());
        QCOMPARE(service->menuLabel(), QStringLiteral("Restart to Update"));
        QCOMPARE(m_hub->system, QStringList{"Restart to Update|Vorlex 3.3.0 downloaded. Restart to update."});

        const StubHttpRequest feed = m_forge->feedRequestList().first();
        QCOMPARE(feed.query, QStringLiteral("limit=10"));
        QCOMPARE(feed.header("User-Agent"), QByteArray("Vorlex/3.2.0"));
        QCOMPARE(feed.header("Accept"), QByteArray("application/json"));
        QCOMPARE(feed.header("X-Vorlex-Machine-Id"), service->machineId().toUtf8());

        // An automatic check while a package is ready does nothing; the user's does.
        service->checkForUpdates(false);
        QCOMPARE(m_forge->feedRequests(), 1);
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(m_forge->feedRequests(), 2);
    }

    void outcomes_data()
    {
        // `message` is only the beginning of the expected text, so rows whose text goes on with a
        // system message or a byte count leave that part out. `state` is stored as int because the
        // enum would need to be registered as a metatype to be a column.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");
        QTest::newRow("equal version") << "equal" << int(UpdateService::UpToDate) << "Vorlex is up to date (3.2.0).";
        QTest::newRow("feed 404") << "feed404" << int(UpdateService::Error) << "Update check failed: ";
        QTest::newRow("truncated feed") << "truncated" << int(UpdateService::Error) << "Release feed returned unexpected JSON.";
        QTest::newRow("stalled feed") << "feedStall" << int(UpdateService::Error)
                                      << "Update check failed: The server did not answer in time (timed out).";
        QTest::newRow("wrong digest") << "wrongDigest" << int(UpdateService::Error) << "Update file checksum mismatch.";
        QTest::newRow("no digest published") << "noDigest" << int(UpdateService::Error) << "The release publishes no checksum.";
        // The feed states one byte more than the server sends. The transfer itself succeeds, so
        // only the comparison of sizes can report this.
        QTest::newRow("size unlike the feed's") << "size" << int(UpdateService::Error) << "Download failed: received ";
        QTest::newRow("package 404") << "asset404" << int(UpdateService::Error) << "Download failed: ";
        QTest::newRow("stalled download") << "assetStall" << int(UpdateService::Error)
                                          << "Download failed: The server did not answer in time (timed out).";
        // A byte a second never trips the inactivity limit; the floor rate ends it.
        QTest::newRow("package drips") << "assetDrip" << int(UpdateService::Error)
                                       << "Download failed: it came in slower than 64 KiB/s for 3 s.";
        QTest::newRow("package without a stated size drips")
            << "assetDripUnstated" << int(UpdateService::Error)
            << "Download failed: it came in slower than 64 KiB/s for 3 s.";
        // A deadline grown with the size would let it drip for most of an hour.
        QTest::newRow("package of 150 MB drips")
            << "assetDripLarge" << int(UpdateService::Error)
            << "Download failed: it came in slower than 64 KiB/s for 3 s.";
        QTest::newRow("body cut short") << "assetCut" << int(UpdateService::Error) << "Download failed: ";
        QTest::newRow("feed drips forever")
            << "feedDrip" << int(UpdateService::Error) << "Update check failed: timed out after 3 s.";
        QTest::newRow("feed larger than the cap")
            << "feedHuge" << int(UpdateService::Error) << "Update check failed: the release feed is larger than 4 MiB.";
        // The number is 2 * 1024 * 1024, the size that outcomes() writes into the feed for this
        // row. Both have to be changed together.
        QTest::newRow("package longer than stated")
            << "assetLong" << int(UpdateService::Error)
            << "Download failed: the server sent more than the 2097152 bytes the release feed states";
        // The 8 MiB come from setCheckLimitsForTesting() in outcomes(). This bound counts for
        // packages without a stated size, while a stated size is its own limit, as the 150 MB row
        // shows.
        QTest::newRow("no size stated, endless body")
            << "assetEndless" << int(UpdateService::Error)
            << "Download failed: the package is larger than 8 MiB and its size is not stated";
        // Refused by the answer's head, before its body is taken.
        QTest::newRow("Content-Length above the stated size")
            << "assetOverstated" << int(UpdateService::Error) << "Download failed: the server states ";
        // 9437184 is 9 * 1024 * 1024, one MiB above the bound, and is known from the head of the
        // answer alone.
        QTest::newRow("no size stated, Content-Length above the bound")
            << "assetUnstatedHuge" << int(UpdateService::Error)
            << "Download failed: the package's 9437184 bytes are more than the 8 MiB allowed without a size in the "
               "release feed";
        QTest::newRow("package packed as a gzip bomb")
            << "assetBomb" << int(UpdateService::Error) << "Download failed: the package expands past 10 MiB when unpacked, or its packed data is damaged.";
    }
    void outcomes()
    {
        QFETCH(QString, scenario);
        QFETCH(int, state);
        QFETCH(QString, message);
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        // For "equal" the release says 3.2.0 although the package inside is 3.3.0. That does no
        // harm, since a release that is not newer is never downloaded.
        ForgeRelease release = releaseOf(scenario == "equal" ? QStringLiteral("3.2.0") : QStringLiteral("3.3.0"), package,
                                         scenario != "noDigest");
        if (scenario == "wrongDigest")
            release.body = StandInForge::sha256Line("something else");
        if (scenario == "size")
            release.assets[0].statedSize = package.size() + 1;
        m_forge->publish({release});
        const QString asset = release.assets.first().name;
        if (scenario == "feed404")
            m_forge->answerFeed(StubHttpResponse::json(404, R"({"message":"not found"})"));
        if (scenario == "truncated")
            m_forge->answerFeed(StubHttpResponse::json(200, m_forge->feedJson({release}).left(50)));
        // An answer that never comes, used for the feed or the package. The 5 s transfer timeout
        // from makeService() ends it.
        StubHttpResponse stall = StubHttpResponse::json(200, "");
        stall.neverAnswer = true;
        if (scenario == "feedStall")
            m_forge->answerFeed(stall);
        if (scenario == "asset404")
            m_forge->answerAsset(asset, StubHttpResponse::json(404, "{}"));
        if (scenario == "assetStall")
            m_forge->answerAsset(asset, stall);
        // Sends the first 4096 bytes as an open stream and cuts the connection as soon as the
        // stream is reported open, so the body ends far short of the size in the feed.
        if (scenario == "assetCut") {
            StubHttpResponse cut = StubHttpResponse::json(200, package.left(4096));
            cut.stream = true;
            m_forge->answerAsset(asset, cut);
            QObject::connect(&m_forge->server(), &StubHttpServer::streamOpened, &m_forge->server(),
                             [this](int id) { m_forge->server().streamCut(id); });
        }
        if (scenario == "assetBomb") {
            // Unstated, so that only the unpacking stops it this side of the bound.
            release.assets[0].statedSize = 0;
            // publish() was given a copy of the release, so a change to `release` reaches the feed
            // only through another call. The blocks below republish for the same reason.
            m_forge->publish({release});
            StubHttpResponse bomb = StubHttpResponse::json(200, zeroBombBody(4'000'000));
            bomb.contentType = "application/vnd.debian.binary-package";
            bomb.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
            m_forge->answerAsset(asset, bomb);
        }
        if (scenario == "assetOverstated" || scenario == "assetUnstatedHuge") {
            // One row states the package's true size and sends 1 MiB more. The other states none
            // and announces 9 MiB against the bound of 8 MiB. In both the Content-Length gives the
            // excess away before any of the body has to be read.
            const bool unstated = scenario == "assetUnstatedHuge";
            if (unstated) {
                release.assets[0].statedSize = 0;
                m_forge->publish({release});
            }
            // The package and blanks after it, under a Content-Length of the whole.
            StubHttpResponse large = StubHttpResponse::json(200, unstated ? QByteArray() : package);
            large.fillBytes = unstated ? 9 * 1024 * 1024 : 1024 * 1024;
            m_forge->answerAsset(asset, large);
        }

        // Held-open answers written into for as long as the service takes
        // them, 30 s at most: a byte a second for the drip, else as fast as
        // the service reads.
        const auto pumped = std::make_shared<qint64>(0);
        const bool drip = scenario == "feedDrip" || scenario.startsWith(QLatin1String("assetDrip"));
        if (drip || scenario == "feedHuge" || scenario == "assetLong" || scenario == "assetEndless") {
            if (scenario == "assetLong")
                release.assets[0].statedSize = 2 * 1024 * 1024;
            if (scenario == "assetEndless" || scenario == "assetDripUnstated")
                release.assets[0].statedSize = 0;
            // At 64 KiB/s these 150,000,000 bytes would take about 2,289 s, or 38 minutes. A time
            // limit derived from the size would therefore be useless against a dripping server,
            // and the floor rate has to catch it within one stretch.
            if (scenario == "assetDripLarge")
                release.assets[0].statedSize = 150LL * 1000 * 1000;
            if (scenario.startsWith(QLatin1String("asset")))
                m_forge->publish({release});
            // The dripping feed opens with a bracket and goes on with blanks, which JSON allows
            // between values. It stays the beginning of a valid document, so only the deadline can
            // end it.
            StubHttpResponse endless = StubHttpResponse::json(200, scenario == "feedDrip" ? "[" : "");
            endless.stream = true;
            if (scenario.startsWith(QLatin1String("feed")))
                m_forge->answerFeed(endless);
            else
                m_forge->answerAsset(asset, endless);
            // The pump starts when the answer's stream opens and not when the test does, so its 30
            // s count from the request. A second stream would get a pump of its own.
            QObject::connect(&m_forge->server(), &StubHttpServer::streamOpened, &m_forge->server(), [this, drip, pumped](int id) {
                auto *pump = new QTimer(&m_forge->server());
                const QByteArray chunk = drip ? QByteArray(" ") : QByteArray(256 * 1024, ' ');
                const QDeadlineTimer end(30000);
                QObject::connect(pump, &QTimer::timeout, pump, [this, pump, id, chunk, end, pumped] {
                    // A negative backlog is taken as the sign that the stream is gone, normally
                    // because the service hung up. The timer then deletes itself; otherwise it
                    // would go on firing until the forge is destroyed.
                    const qint64 backlog = m_forge->server().streamBacklog(id);
                    if (backlog < 0 || end.hasExpired()) {
                        pump->deleteLater();
                        return;
                    }
                    // New data is added only while less than 1 MiB waits to be sent. That keeps
                    // `pumped` close to what really left the server, and the check on it further
                    // down would mean little if the data merely queued up here.
                    if (backlog < 1024 * 1024 && m_forge->server().streamWrite(id, chunk))
                        *pumped += chunk.size();
                });
                // One byte a second for the drip. Otherwise up to 256 KiB every 2 ms, about 125
                // MiB/s, so an unlimited download would pass the allowed amount within a second.
                pump->start(drip ? 1000 : 2);
            });
        }

        auto service = makeService();
        // Only the dripping feed gets a short deadline of 3 s; the other rows keep the program's
        // own. The second value bounds packages of unstated size. It is raised to 64 MiB for the
        // gzip bomb so that the unpacking limit of 10 MiB is met first.
        service->setCheckLimitsForTesting(scenario == "feedDrip" ? 3000 : UpdateService::kCheckDeadlineMs,
                                          (scenario == "assetBomb" ? 64 : 8) * 1024 * 1024);
        // Stretches of 3 s at the program's own floor rate.
        if (scenario.startsWith(QLatin1String("assetDrip")))
            service->setDownloadFloorForTesting(3000, UpdateService::kDownloadFloorBytesPerSecond);
        QSignalSpy finished(service.get(), &UpdateService::checkFinished);
        QElapsedTimer clock;
        clock.start();
        service->checkForUpdates(true);
        QTRY_VERIFY_WITH_TIMEOUT(service->canCheck(), kWaitMs);
        // The limit in these rows is 3 s, so 13 s is the latest end accepted. That is still below
        // the 15 s wait before it, which keeps this check meaningful.
        if (drip)
            QVERIFY2(clock.elapsed() < 3000 + kLateMs, qPrintable(QString::number(clock.elapsed())));
        // Stopped at the limit: what the server got out is the limit and
        // what the socket buffers on the way hold, nowhere near the endless body.
        if (scenario == "assetLong" || scenario == "assetEndless")
            QVERIFY2(*pumped < 8 * 1024 * 1024 + 32 * 1024 * 1024, qPrintable(QString::number(*pumped)));
        QCOMPARE(int(service->state()), state);
        QVERIFY2(finished.last().at(1).toString().startsWith(message), qPrintable(finished.last().at(1).toString()));
        QVERIFY(!service->canRestartToUpdate());
        if (state == UpdateService::Error) {
            QVERIFY(service->lastError().startsWith(message));
            // One failure gives exactly one warning, carrying the same text that lastError()
            // keeps.
            QCOMPARE(m_hub->warnings.size(), 1);
            QVERIFY(m_hub->warnings.first().startsWith(QStringLiteral("Update|") + message));
        }
        // Nothing unverified is left behind: no package and no partial file.
        const QStringList left = QDir(cacheDir()).entryList(QDir::Files);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
        // A release without a digest is refused on the feed alone, since a package that cannot be
        // verified is not worth fetching.
        if (scenario == "noDigest")
            QCOMPARE(m_forge->assetRequests(), 0);

        // A failed or stalled attempt does not block the next check.
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Ready);
    }

    // A disk that refuses the package (here a file-size limit) fails the
    // download instead of leaving a short file to be checked.
    void writeErrorFailsTheDownload()
    {
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        ForgeRelease release = releaseOf(QStringLiteral("3.3.0"), package);
        // Without a stated size the size check cannot catch it first.
        release.assets[0].statedSize = 0;
        m_forge->publish({release});
        auto service = makeService();
        // RLIMIT_FSIZE counts for the whole process, the test's own files included, so it is in
        // force only from here until the check has ended.
        rlimit before{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets
        // write() fail with an error instead, which is the full-disk case the service has to
        // handle.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        // 256 KiB is well below the package's 1200 KiB, so the download is sure to hit it. Only
        // the soft limit is lowered, because an ordinary user could not raise the hard one again.
        small.rlim_cur = 256 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        service->checkForUpdates(true);
        // The result is kept and checked only after the limit and the signal handler are restored.
        // A QVERIFY here would return at once on failure and leave every later test with the 256
        // KiB limit.
        const bool done = settled(service.get());
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(done);
        QCOMPARE(service->state(), UpdateService::Error);
        QVERIFY2(service->lastError().startsWith(QStringLiteral("Download failed: ")), qPrintable(service->lastError()));
        QVERIFY(QDir(cacheDir()).entryList(QDir::Files).isEmpty());
    }

    void userChecksWhileOneIsOut()
    {
        StubHttpResponse slow = StubHttpResponse::json(200, "[]");
        // The delay keeps the first check under way when the second call comes. The second must
        // join it and not send a request of its own, hence the count of one.
        slow.delayMs = 300;
        m_forge->answerFeed(slow);
        auto service = makeService();
        service->checkForUpdates(true);
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(m_forge->feedRequests(), 1);
    }

    // "Check now" while the package is on its way answers the user and
    // leaves the download alone.
    void checkNowWhileDownloading()
    {
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        const ForgeRelease release = releaseOf(QStringLiteral("3.3.0"), package);
        m_forge->publish({release});
        // The first 1024 bytes arrive and the stream then stays open, so the service remains in
        // Downloading for as long as its 5 s inactivity limit allows. The checks below have to be
        // done within that time.
        StubHttpResponse held = StubHttpResponse::json(200, package.left(1024));
        held.stream = true;
        m_forge->answerAsset(release.assets.first().name, held);
        auto service = makeService();
        QSignalSpy finished(service.get(), &UpdateService::checkFinished);
        service->checkForUpdates(false);
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), UpdateService::Downloading, kWaitMs);
        // The service enters Downloading before its request reaches the server. Waiting for the
        // request makes the later count of one show that no second download was started.
        QTRY_COMPARE_WITH_TIMEOUT(m_forge->assetRequests(), 1, kWaitMs);
        const int feeds = m_forge->feedRequests();
        // The automatic check may already have reported its own result. Clearing the spy leaves
        // only the answer to the user's click, which has to come during the call itself, as no
        // event loop runs before the count.
        finished.clear();
        service->checkForUpdates(true);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), true);
        QCOMPARE(finished.first().at(1).toString(), QStringLiteral("Vorlex 3.3.0 is being downloaded."));
        QCOMPARE(service->state(), UpdateService::Downloading);
        QCOMPARE(m_forge->feedRequests(), feeds);
        QCOMPARE(m_forge->assetRequests(), 1);
    }

    // In manual mode a check stops at Available: it tells the user and offers the download in the
    // menu, but no package is requested until downloadUpdate() is called.
    void manualModeWaitsForTheUser()
    {
        m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("manual"));
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        auto service = makeService();
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Available);
        QCOMPARE(service->menuLabel(), QStringLiteral("Download Update (3.3.0)"));
        QCOMPARE(m_forge->assetRequests(), 0);
        QCOMPARE(m_hub->system, QStringList{"Update available|Vorlex 3.3.0 is ready to download."});
        service->downloadUpdate();
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Ready);
    }

    void cachedPackageReused()
    {
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        {
            // The inner scope destroys the first service and leaves its file in the cache, as when
            // the program ends and starts again.
            auto first = makeService();
            first->checkForUpdates(true);
            QVERIFY(settled(first.get()));
            QCOMPARE(first->state(), UpdateService::Ready);
        }
        QCOMPARE(m_forge->assetRequests(), 1);
        // Cleared so that the empty list at the end shows that the second run stays silent. The
        // user was already told about this package, yet updateReady is still sent, so the window
        // can offer the restart.
        m_hub->system.clear();
        auto second = makeService();
        QSignalSpy ready(second.get(), &UpdateService::updateReady);
        second->checkForUpdates(false);
        QVERIFY(settled(second.get()));
        QCOMPARE(second->state(), UpdateService::Ready);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(m_forge->assetRequests(), 1);
        QVERIFY(m_hub->system.isEmpty());
    }

    // A package found at start is not installable until a check of this run
    // vouches for it: quitting before that installs nothing.
    void restoredPackageNeedsACheck_data()
    {
        QTest::addColumn<bool>("digestMatches");
        QTest::newRow("feed names it with its digest") << true;
        QTest::newRow("feed digest differs") << false;
    }
    void restoredPackageNeedsACheck()
    {
        QFETCH(bool, digestMatches);
        const QByteArray left = deb(QStringLiteral("3.2.9"));
        const QString dir = cacheDir();
        // Only the 3.2.9 file is a fit candidate. Around it lie an older package, a newer one
        // below the size of 1 MiB, a partial download, a name with hyphens and a version older
        // than the running one. The upper-case AMD64 checks that the spelling of a matching name
        // does not matter.
        QVERIFY(writeFile(dir + "/vorlex_3.2.5_amd64.deb", deb(QStringLiteral("3.2.5"))));
        QVERIFY(writeFile(dir + "/vorlex_3.3.0_amd64.deb", deb(QStringLiteral("3.3.0"), 400 * 1024)));
        QVERIFY(writeFile(dir + "/vorlex_3.2.9_AMD64.deb", left));
        QVERIFY(writeFile(dir + "/vorlex_3.4.0_amd64.deb.tmp", deb(QStringLiteral("3.4.0"))));
        QVERIFY(writeFile(dir + "/vorlex-3.5.0-amd64.deb", deb(QStringLiteral("3.5.0"))));
        QVERIFY(writeFile(dir + "/vorlex_3.1.0_amd64.deb", deb(QStringLiteral("3.1.0"))));

        // With mode "none" the automatic checks leave the service Idle, so the next lines see it
        // with files on disk and no word from the feed about them.
        m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("none"));
        auto service = makeService();
        service->startAutomaticChecks();
        QCOMPARE(service->state(), UpdateService::Idle);
        QVERIFY(!service->canRestartToUpdate());
        QVERIFY(!service->applyPendingUpdateOnQuit());
        // The helper's log stands for the helper itself in these tests: when there is none, it was
        // not started.
        QVERIFY(!QFileInfo::exists(dir + "/apply-update.log"));

        // When the digests should differ, the same version is built with 1300 KiB of padding in
        // place of 1200. Name and version then agree with the cached file and the digest alone
        // tells them apart.
        const QByteArray published = digestMatches ? left : deb(QStringLiteral("3.2.9"), 1300 * 1024);
        ForgeRelease release = releaseOf(QStringLiteral("3.2.9"), published);
        m_forge->publish({release});
        m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("default"));
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Ready);
        // A matching digest makes the cached file good without a request. Otherwise the package is
        // downloaded once, and the comparison below shows that the published bytes are the ones
        // offered.
        QCOMPARE(m_forge->assetRequests(), digestMatches ? 0 : 1);
        QCOMPARE(readFile(service->downloadedInstallerPath()), published);
        // The reused file keeps its own name with the capital AMD64, which proves that it was
        // neither downloaded again nor renamed.
        if (digestMatches)
            QCOMPARE(QFileInfo(service->downloadedInstallerPath()).fileName(), QStringLiteral("vorlex_3.2.9_AMD64.deb"));
    }

    // Restarts to update with the stand-ins on the helper's PATH, then quits.
    void restartWithStandIns(UpdateService *service)
    {
        const QProcessEnvironment env = scriptEnv(shims(true, true));
        QHash<QString, QByteArray> saved;
        for (const QString &key : env.keys()) {
            saved.insert(key, qgetenv(key.toUtf8()));
            qputenv(key.toUtf8(), env.value(key).toUtf8());
        }
        service->restartToUpdate();
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        for (auto it = saved.begin(); it != saved.end(); ++it)
            qputenv(it.key().toUtf8(), it.value());
    }

    // Restart to update: the helper waits for the program, installs through
    // the stand-ins and starts the program again; the quit that follows
    // starts nothing more.
    void restartToUpdateInstallsOnce()
    {
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        auto service = makeService();
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Ready);

        QProcess app;
        // A sleeping process plays the running program, so the test decides when it ends.
        app.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(app.waitForStarted(kWaitMs));
        const QString relaunched = m_work.filePath(QStringLiteral("relaunched"));
        const QString fakeApp = m_work.filePath(QStringLiteral("fake-vorlex"));
        QVERIFY(writeFile(fakeApp, "#!/bin/bash\necho started >> '" + relaunched.toUtf8() + "'\n", kExec));
        // Gives the helper the process to wait for and the program to start afterwards. Otherwise
        // it would wait for the test program itself.
        service->setApplyTargetForTesting(app.processId(), fakeApp);

        restartWithStandIns(service.get());

        const QString log = QDir(cacheDir()).filePath(QStringLiteral("apply-update.log"));
        // The helper has to be seen waiting before the program is killed, or the next line would
        // not show that the installation holds off until then.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains("waiting pid"), kWaitMs);
        QVERIFY(!readFile(log).contains("running install helper"));
        app.kill();
        // Besides waiting, this collects the killed child. Until a parent does so, the ended
        // process keeps its id and can still look alive to someone who asks for that id.
        app.waitForFinished(kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains("launched"), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(relaunched), kWaitMs);
        const QString text = QString::fromUtf8(readFile(log));
        // The quit in restartWithStandIns() comes after the restart was asked for. A second helper
        // would add another line like this to the log.
        QCOMPARE(text.count(QStringLiteral("waiting pid")), 1);
        QVERIFY2(text.contains(QStringLiteral("digest_ok")) && text.contains(QStringLiteral("dpkg_ok"))
                     && text.contains(QStringLiteral("setup_exit 0")) && text.contains(QStringLiteral("launched ") + fakeApp),
                 qPrintable(text));
        const QString shim = shimLog();
        QCOMPARE(shim.count(QStringLiteral("pkexec ")), 1);
        QCOMPARE(rootArgv(), expectedRootArgv(service->downloadedInstallerPath(), sha(package)));
        // dpkg got the script's private copy, with the published digest.
        QVERIFY(!shim.contains(QStringLiteral("dpkg -i ") + service->downloadedInstallerPath()));
        QVERIFY(shim.contains(QStringLiteral("dpkg-digest ") + sha(package)));
        // Read and write for the user alone, in the same hex form of Qt's flags as the 0x0700 of
        // the folder.
        QCOMPARE(int(QFileInfo(log).permissions() & 0x0777), 0x0600);
    }

    // Any program of the user may write into the update cache while the helper
    // waits: nothing it writes there is run with administrator rights.
    void cacheFilesWrittenWhileWaitingNeverRunAsRoot_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("install script planted") << QStringList{"apply-update-install.sh"};
        QTest::newRow("helper and install script planted") << QStringList{"apply-update.sh", "apply-update-install.sh"};
        QTest::newRow("log replaced by a link") << QStringList{"apply-update.log"};
    }
    void cacheFilesWrittenWhileWaitingNeverRunAsRoot()
    {
        QFETCH(QStringList, names);
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        auto service = makeService();
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Ready);
        QProcess app;
        app.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(app.waitForStarted(kWaitMs));
        // The program to start again does not exist, so the helper ends without a launch and only
        // the installation is looked at.
        service->setApplyTargetForTesting(app.processId(), m_work.filePath(QStringLiteral("no-such-app")));
        restartWithStandIns(service.get());
        const QDir cache(cacheDir());
        // The files are planted only after the helper has announced that it waits. Planted
        // earlier, they might be overwritten by its start, and the test would pass without trying
        // anything.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(cache.filePath(QStringLiteral("apply-update.log"))).contains("waiting pid"),
                                 kWaitMs);

        const QString planted = m_work.filePath(QStringLiteral("planted-ran"));
        QFile::remove(planted);
        const QString target = m_work.filePath(QStringLiteral("elsewhere.txt"));
        QVERIFY(writeFile(target, "untouched\n"));
        for (const QString &name : names) {
            const QString path = cache.filePath(name);
            // The old entry goes first, because QFile::link() does not replace an existing file.
            QFile::remove(path);
            if (name.endsWith(QLatin1String(".log")))
                QVERIFY(QFile::link(target, path));
            else
                QVERIFY(writeFile(path, "#!/bin/bash\necho planted >> '" + planted.toUtf8() + "'\n", kExec));
        }
        app.kill();
        app.waitForFinished(kWaitMs);
        // Through a link the log still reads to its end.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(cache.filePath(QStringLiteral("apply-update.log"))).contains("setup_exit"),
                                 kWaitMs);
        QVERIFY(!QFileInfo::exists(planted));
        QVERIFY2(shimLog().contains(QStringLiteral("dpkg-digest ") + sha(package)), qPrintable(shimLog()));
        // Root ran exactly the text the service built, given no path it writes to.
        QCOMPARE(rootArgv(), expectedRootArgv(service->downloadedInstallerPath(), sha(package)));
    }

    void quitModes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("applies");
        QTest::newRow("manual keeps the package") << "manual" << false;
        QTest::newRow("none keeps the package") << "none" << false;
    }
    void quitModes()
    {
        QFETCH(QString, mode);
        QFETCH(bool, applies);
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        auto service = makeService();
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        // In automatic mode the package is ready by now, and another request to download has to
        // leave it so.
        service->downloadUpdate();
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Ready);
        // The mode changes only after the package is ready, so the row tests the decision made at
        // quit and not the download.
        m_settings->setPreference(QStringLiteral("update_mode"), mode);
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        QCOMPARE(QFileInfo::exists(QDir(cacheDir()).filePath(QStringLiteral("apply-update.log"))), applies);
        // A package removed by hand cannot be restarted into.
        QFile::remove(service->downloadedInstallerPath());
        QVERIFY(!service->canRestartToUpdate());
        service->restartToUpdate();
        QVERIFY(!QFileInfo::exists(QDir(cacheDir()).filePath(QStringLiteral("apply-update.log"))));
    }

    // The helper waits on the program's process until the test ends it.
    void helperWaitsForTheProgram()
    {
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        const QString debPath = m_work.filePath(QStringLiteral("wait/vorlex_3.3.0_amd64.deb"));
        QVERIFY(writeFile(debPath, package));
        const QString log = m_work.filePath(QStringLiteral("wait/apply.log"));
        QProcess app;
        app.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(app.waitForStarted(kWaitMs));
        QProcess helper;
        helper.setProcessEnvironment(scriptEnv(shims(true, true)));
        // Runs the helper script directly, without a service, so the process can be observed: it
        // must still be running while the program lives and must end by itself after that.
        helper.start(QStringLiteral("/bin/bash"),
                     helperArgs(app.processId(), debPath, m_work.filePath(QStringLiteral("no-such-app")), log, sha(package)));
        QVERIFY(helper.waitForStarted(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains("waiting pid " + QByteArray::number(app.processId())), kWaitMs);
        // The program still runs: the helper keeps waiting.
        QCOMPARE(helper.state(), QProcess::Running);
        QVERIFY(!readFile(log).contains("running install helper"));
        app.kill();
        app.waitForFinished(kWaitMs);
        QVERIFY(helper.waitForFinished(kWaitMs));
        const QString text = QString::fromUtf8(readFile(log));
        // Status 0 with nothing after "relaunch=" means that the installation worked but no
        // program was found to start, as the given path does not exist. The line break in the
        // expected text is what makes the value provably empty.
        QVERIFY2(text.contains(QStringLiteral("running install helper")) && text.contains(QStringLiteral("install_ok"))
                     && text.contains(QStringLiteral("skip_launch status=0 relaunch=\n")),
                 qPrintable(text));
    }

    void scriptOutcomes_data()
    {
        QTest::addColumn<bool>("pkexec");
        QTest::addColumn<bool>("sudo");
        QTest::addColumn<QVariantMap>("shimEnv");
        QTest::addColumn<bool>("swap");
        QTest::addColumn<QStringList>("logHas");
        QTest::addColumn<QStringList>("logLacks");
        QTest::addColumn<QStringList>("shimHas");
        QTest::newRow("pkexec installs")
            << true << true << QVariantMap{} << false
            << QStringList{"install_start", "deb=", "digest_ok", "dpkg_ok", "install_ok", "setup_exit 0", "launched "}
            << QStringList{"apt-get", "skip_launch"} << QStringList{"pkexec ", "dpkg -i "};
        // The first attempt with -n fails with 1 and the helper tries again without it. "sudo -n "
        // and "sudo /" match these two calls, the second because the word after sudo is then the
        // path of bash.
        QTest::newRow("sudo without a prompt refused, then with one")
            << false << true << QVariantMap{{"SHIM_SUDO_N_RC", "1"}} << false
            << QStringList{"install_ok", "setup_exit 0", "launched "} << QStringList{"pkexec"}
            << QStringList{"sudo -n ", "sudo /"};
        // 127 is the shell's usual status for a command that was not found. The installation never
        // starts, so install_start is missing from the log too.
        QTest::newRow("no elevation tool")
            << false << false << QVariantMap{} << false
            << QStringList{"no_elevation_tool", "setup_exit 127", "skip_launch status=127 relaunch="}
            << QStringList{"install_start", "launched "} << QStringList{};
        // The first dpkg call fails, apt-get repairs the dependencies and dpkg is run again. The
        // --no-remove option is part of the expected text, because a repair must not pay for the
        // update with other packages of the user.
        QTest::newRow("missing dependencies repaired without removals")
            << true << true << QVariantMap{{"SHIM_DPKG_FAILS", "1"}} << false
            << QStringList{"dpkg_failed_retrying_with_apt_fix", "dpkg_ok_after_fix", "install_ok", "setup_exit 0", "launched "}
            << QStringList{"apt_fix_failed"} << QStringList{"apt-get install -f -y --no-remove"};
        // The status 100 of apt-get is passed through to setup_exit and skip_launch, so the log
        // names the step that failed. A failed installation does not start the program again.
        QTest::newRow("repair that would remove packages fails")
            << true << true << QVariantMap{{"SHIM_DPKG_FAILS", "1"}, {"SHIM_APT_RC", "100"}} << false
            << QStringList{"dpkg_failed_retrying_with_apt_fix", "apt_fix_failed status=100", "setup_exit 100",
                           "skip_launch status=100"}
            << QStringList{"dpkg_ok_after_fix", "install_ok", "launched "} << QStringList{"apt-get install -f -y --no-remove"};
        // Status 3 stands for a digest that does not match. The elevation still happens, as the
        // comparison is made by the script that runs with those rights.
        QTest::newRow("package swapped after the check")
            << true << true << QVariantMap{} << true
            << QStringList{"digest_mismatch", "setup_exit 3", "skip_launch status=3"}
            << QStringList{"digest_ok", "dpkg_ok", "launched "} << QStringList{"pkexec "};
    }
    void scriptOutcomes()
    {
        QFETCH(bool, pkexec);
        QFETCH(bool, sudo);
        QFETCH(QVariantMap, shimEnv);
        QFETCH(bool, swap);
        QFETCH(QStringList, logHas);
        QFETCH(QStringList, logLacks);
        QFETCH(QStringList, shimHas);
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        // Each row gets a folder named after its tag, so a log or a relaunch mark of one row
        // cannot satisfy or fail another.
        const QString run = m_work.filePath(QStringLiteral("run-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        const QString debPath = run + QStringLiteral("/vorlex_3.3.0_amd64.deb");
        QVERIFY(writeFile(debPath, package));
        // Swapped after the service's check: the script still has the checked digest.
        if (swap)
            QVERIFY(writeFile(debPath, deb(QStringLiteral("6.6.6"))));
        const QString relaunched = run + QStringLiteral("/relaunched");
        const QString fakeApp = run + QStringLiteral("/fake-vorlex");
        QVERIFY(writeFile(fakeApp, "#!/bin/bash\necho started >> '" + relaunched.toUtf8() + "'\n", kExec));
        const QString log = run + QStringLiteral("/apply.log");
        QProcess helper;
        helper.setProcessEnvironment(scriptEnv(shims(pkexec, sudo), shimEnv));
        helper.start(QStringLiteral("/bin/bash"), helperArgs(endedPid(), debPath, fakeApp, log, sha(package)));
        QVERIFY(helper.waitForFinished(kWaitMs));
        const QString text = QString::fromUtf8(readFile(log));
        for (const QString &marker : logHas)
            QVERIFY2(text.contains(marker), qPrintable(marker + QStringLiteral(" missing in:\n") + text));
        for (const QString &marker : logLacks)
            QVERIFY2(!text.contains(marker), qPrintable(marker + QStringLiteral(" present in:\n") + text));
        const QString shim = shimLog();
        for (const QString &marker : shimHas)
            QVERIFY2(shim.contains(marker), qPrintable(marker + QStringLiteral(" missing in:\n") + shim));
        // A wrong digest has to end the script before dpkg is called at all, even for a mere
        // query.
        if (swap)
            QVERIFY2(!shim.contains(QStringLiteral("dpkg")), qPrintable(shim));
        // Rows with an elevation tool expect the full command line, including the digest of the
        // package that was checked, also when the file was exchanged. Without such a tool nothing
        // was recorded and there is nothing to compare.
        if (!shimHas.isEmpty())
            QCOMPARE(rootArgv(), expectedRootArgv(debPath, sha(package)));
        // The started program may outlive the helper, so its mark can come late and is waited for.
        // The opposite case is read at once, after the helper has ended.
        if (logHas.contains(QStringLiteral("launched ")))
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(relaunched), kWaitMs);
        else
            QVERIFY(!QFileInfo::exists(relaunched));
        // The script's private copy is gone afterwards.
        QVERIFY(!text.contains(QStringLiteral("rm: ")));
    }

    // Faults of the connection itself are named, one text per cause.
    void connectionFaultsAreNamed_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("certificate of an unknown authority")
            << "untrusted" << "Update check failed: The server's certificate is not trusted: ";
        QTest::newRow("plain server on the TLS port")
            << "plain" << "Update check failed: The secure connection to the server could not be set up: ";
        QTest::newRow("redirect from TLS to plain HTTP")
            << "downgrade" << "Update check failed: Refused a redirect to http://127.0.0.1:";
        QTest::newRow("expired certificate of a trusted authority")
            << "expired" << "Update check failed: The server's certificate is not trusted: The certificate has expired";
    }
    void connectionFaultsAreNamed()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QTemporaryDir dir;
        StubHttpServer secure;
        QTcpServer plain;
        RedirectRig::Rig rig;
        QString origin;
        // The default TLS configuration belongs to the whole process. The guard puts it back on
        // every way out, including the early return of a failed QVERIFY, so the authority trusted
        // for one row is not trusted in the next.
        const QSslConfiguration trustedBefore = QSslConfiguration::defaultConfiguration();
        const auto restoreTrust = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(trustedBefore); });
        if (fault == QLatin1String("untrusted") || fault == QLatin1String("expired")) {
            const bool expired = fault == QLatin1String("expired");
            const TestTls tls =
                TestTls::make(dir.path(), expired ? TestTls::Validity::Expired : TestTls::Validity::Current);
            QVERIFY2(tls.ok, qPrintable(tls.error));
            // The expired certificate comes from an authority that is trusted here, which leaves
            // the date as the only fault. In the "untrusted" row the date is good and the
            // authority is unknown.
            if (expired)
                tls.trustInThisProcess();
            QVERIFY(secure.listenTls(tls.serverConfiguration));
            origin = secure.baseUrl();
        } else if (fault == QLatin1String("plain")) {
            // A plain HTTP server answers the TLS greeting with plain HTTP.
            QVERIFY(plain.listen(QHostAddress::LocalHost));
            connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
                QTcpSocket *socket = plain.nextPendingConnection();
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            });
            // The origin says https although the port speaks plain HTTP, so the handshake receives
            // an HTTP answer and fails.
            origin = QStringLiteral("https://127.0.0.1:%1").arg(plain.serverPort());
        } else {
            QVERIFY2(rig.start(RedirectRig::Target::PlainHttp, 302, StubHttpResponse::json(200, "[]")), qPrintable(rig.error));
            origin = rig.backend.baseUrl();
        }
        auto service = makeService();
        // Replaces the origin of the forge that makeService() has set, before the first request
        // goes out.
        service->setForgeOriginForTesting(origin);
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Error);
        QVERIFY2(service->lastError().startsWith(message), qPrintable(service->lastError()));
        // Refusing a redirect means aborting the request, and Qt reports an aborted request as
        // "Operation canceled". The user should read the reason instead.
        QVERIFY(!service->lastError().contains(QLatin1String("Operation canceled")));
        // In the downgrade row this shows that the redirect was refused before any request went to
        // the plain server. In the other rows the rig is never started and the count is 0 anyway.
        QCOMPARE(rig.elsewhere.requestCount(), 0);
    }

    // The machine id is for the feed's own server: a redirect to another host
    // gets the request without it.
    void machineIdStaysWithTheFeedsServer()
    {
        RedirectRig::Rig rig;
        QVERIFY2(rig.start(RedirectRig::Target::OtherHost, 307, StubHttpResponse::json(200, "[]")), qPrintable(rig.error));
        auto service = makeService();
        service->setForgeOriginForTesting(rig.backend.baseUrl());
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(rig.backend.requestCount(), 1);
        // The header has to be present on the first request, or its absence on the second would
        // say nothing about the redirect.
        QVERIFY(rig.backend.requests().first().hasHeader("X-Vorlex-Machine-Id"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.elsewhere.requestCount(), 1, kWaitMs);
        // The redirect itself is followed, so the missing header is the result of a choice and not
        // of a request that was never made.
        QCOMPARE(rig.elsewhere.requests().first().path, QStringLiteral("/landed"));
        QVERIFY(!rig.elsewhere.requests().first().hasHeader("X-Vorlex-Machine-Id"));
    }

    // The package waits in the network thread, not in memory, until written.
    void largeDownloadStaysBounded_data()
    {
        QTest::addColumn<bool>("stated");
        QTest::newRow("200 MB package, size stated") << true;
        QTest::newRow("300 MB package, no size stated") << false;
    }
    void largeDownloadStaysBounded()
    {
        QFETCH(bool, stated);
        const qint64 size = (stated ? 200 : 300) * 1000LL * 1000LL;
        // The release carries the digest of "x" while the server sends blanks, so each of these
        // downloads ends with a checksum error once all bytes are in. No real package of this size
        // has to be built.
        ForgeRelease release = releaseOf(QStringLiteral("3.3.0"), "x");
        release.assets[0].statedSize = stated ? size : 0;
        PackageServer packages;
        QVERIFY(packages.serve(m_forge.get(), release, size));
        auto service = makeService();
        // 512 MiB is 536,870,912 bytes, above the 300,000,000 sent without a stated size, so the
        // bound does not end that row early.
        service->setCheckLimitsForTesting(UpdateService::kCheckDeadlineMs, qint64(512) << 20);
        const qint64 before = ProcessMemory::field("VmRSS");
        QVERIFY(before > 0);
        // Sets the kernel's high-water mark back to the present use. Without this VmHWM could
        // still show the peak of an earlier test.
        QVERIFY(ProcessMemory::resetPeak());
        qint64 received = 0;
        connect(service.get(), &UpdateService::downloadProgress, this, [&received](qint64 got, qint64) { received = got; });
        // The service's thread is busy most of the time, as on a loaded
        // desktop: what the network brings meanwhile must not pile up.
        QTimer busy;
        // Every 10 ms the timer holds the thread for 30 ms, so the service gets only short gaps
        // between two stretches. Data is then handed over faster than this thread can take care of
        // it.
        connect(&busy, &QTimer::timeout, this, [] {
            QElapsedTimer spin;
            spin.start();
            while (spin.elapsed() < 30) {
            }
        });
        busy.start(10);
        service->checkForUpdates(true);
        QVERIFY(QTest::qWaitFor([&] { return service->canCheck(); }, 300000));
        busy.stop();
        // All bytes have to arrive before the memory figure counts, since a download that was cut
        // off would keep it low for the wrong reason.
        QCOMPARE(received, size);
        // The blanks are not the package: the digest fails.
        QCOMPARE(service->lastError(), QStringLiteral("Update file checksum mismatch."));
        const qint64 grown = ProcessMemory::field("VmHWM") - before;
        QVERIFY2(grown < UpdateService::kDownloadReadAheadBytes + 50LL * 1024 * 1024, qPrintable(QString::number(grown)));
    }

    // The package goes into its file on a thread of its own: held without a
    // pass of its event loop, the service's thread (the window's, in the
    // program) neither stops the download nor lets it pile up in memory.
    void downloadGoesOnWhileTheServiceThreadIsHeld()
    {
        const qint64 size = 64LL * 1000 * 1000;
        ForgeRelease release = releaseOf(QStringLiteral("3.3.0"), "x");
        release.assets[0].statedSize = size;
        PackageServer packages;
        QVERIFY(packages.serve(m_forge.get(), release, size));
        auto service = makeService();
        service->checkForUpdates(true);
        const QString part = QDir(cacheDir()).filePath(QStringLiteral("vorlex_3.3.0_amd64.deb.tmp"));
        // The event loop runs until the first bytes are in the partial file. Answering the feed
        // and starting the download still need this thread; only the transfer after that is tested
        // without it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 30000);
        const qint64 before = ProcessMemory::field("VmRSS");
        QVERIFY(ProcessMemory::resetPeak());
        const QDeadlineTimer held(120000);
        // Sleeps without handling events, which is how a blocked window thread looks to the
        // service. A QTRY macro would run the event loop and defeat the purpose. The QFileInfo is
        // made anew each time because an existing one would keep the size it read first.
        while (QFileInfo(part).size() < size && !held.hasExpired())
            QThread::msleep(2);
        // The full size under the .tmp name is expected while this thread is still held: the
        // digest check and the removal of the file come only once events are handled again, as the
        // next wait allows.
        QCOMPARE(QFileInfo(part).size(), size);
        const qint64 grown = ProcessMemory::field("VmHWM") - before;
        QVERIFY2(grown < UpdateService::kDownloadReadAheadBytes + 50LL * 1024 * 1024, qPrintable(QString::number(grown)));
        QVERIFY(QTest::qWaitFor([&] { return service->canCheck(); }, 60000));
        QCOMPARE(service->lastError(), QStringLiteral("Update file checksum mismatch."));
    }

    // An update cache another account owns is not used as it is.
    void foreignCacheFolderRefused()
    {
        if (::geteuid() != 0)
            QSKIP("handing the folder to another account needs root");
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        m_forge->publish({releaseOf(QStringLiteral("3.3.0"), package)});
        QVERIFY(QDir().mkpath(cacheDir()));
        // Open to everyone, so writing into the folder would work. The refusal has to come from
        // its owner and not from a failed write.
        QVERIFY(::chmod(QFile::encodeName(cacheDir()).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(cacheDir()).constData(), 1000, 1000) == 0);
        auto service = makeService();
        service->checkForUpdates(true);
        QVERIFY(settled(service.get()));
        QCOMPARE(service->state(), UpdateService::Error);
        QCOMPARE(service->lastError(),
                 QStringLiteral("The update cache folder %1 belongs to another account; it was not used.").arg(cacheDir()));
        QCOMPARE(m_forge->assetRequests(), 0);
        QVERIFY(QDir(cacheDir()).entryList(QDir::Files).isEmpty());
        // The folder still belongs to account 1000, so the service did not quietly take it over.
        QCOMPARE(QFileInfo(cacheDir()).ownerId(), 1000u);
    }

    // As root, the install script copies only a regular file of the user who
    // asked, through one open descriptor: a link or folder swapped in after
    // the check, a FIFO or a file of someone else is refused, and no digest
    // of it reaches the user's log.
    void installCopiesOnlyTheUsersRegularFile_data()
    {
        QTest::addColumn<QString>("swap");
        QTest::addColumn<bool>("installs");
        QTest::newRow("the user's own package") << "own" << true;
        QTest::newRow("package swapped for a link to a root-only file") << "link" << false;
        QTest::newRow("package swapped for a FIFO") << "fifo" << false;
        QTest::newRow("package of another account") << "foreign" << false;
        QTest::newRow("folder swapped for a link to a root-only folder") << "folder" << false;
    }
    void installCopiesOnlyTheUsersRegularFile()
    {
        QFETCH(QString, swap);
        QFETCH(bool, installs);
        if (::geteuid() != 0)
            QSKIP("the script's checks are those of root acting for another account");
        constexpr uid_t kUser = 1000;
        const QByteArray package = deb(QStringLiteral("3.3.0"));
        const QString run = m_work.filePath(QStringLiteral("copy-%1").arg(swap));
        QDir(run).removeRecursively();
        const QString secretDir = run + QStringLiteral("/root-only");
        const QString secret = secretDir + QStringLiteral("/vorlex_3.3.0_amd64.deb");
        // The root-only file is the genuine package with the right digest. A comparison of digests
        // would therefore accept it, and only the check of what the path leads to can refuse it.
        QVERIFY(writeFile(secret, package));
        QVERIFY(::chmod(QFile::encodeName(secretDir).constData(), 0700) == 0);
        QVERIFY(::chmod(QFile::encodeName(secret).constData(), 0600) == 0);
        const QString userDir = run + QStringLiteral("/cache");
        const QString debPath = userDir + QStringLiteral("/vorlex_3.3.0_amd64.deb");
        QVERIFY(QDir().mkpath(userDir));
        const QByteArray debNative = QFile::encodeName(debPath);
        if (swap == QLatin1String("own") || swap == QLatin1String("foreign")) {
            QVERIFY(writeFile(debPath, package));
            // "foreign" belongs to account 1001 and differs from the accepted row in nothing but
            // its owner.
            QVERIFY(::chown(debNative.constData(), swap == QLatin1String("own") ? kUser : kUser + 1, kUser) == 0);
        } else if (swap == QLatin1String("link")) {
            QVERIFY(QFile::link(secret, debPath));
        } else if (swap == QLatin1String("fifo")) {
            QVERIFY(::mkfifo(debNative.constData(), 0600) == 0);
            // The FIFO gets the right owner, so it can only be refused for not being a regular
            // file.
            QVERIFY(::chown(debNative.constData(), kUser, kUser) == 0);
        } else {
            QVERIFY(QDir(userDir).removeRecursively());
            // Here the last part of the path is a regular file and the link is the folder above
            // it. A check that looks only at the file's own name for a link would miss this one.
            QVERIFY(QFile::link(secretDir, userDir));
        }
        const QString log = run + QStringLiteral("/apply.log");
        QProcess helper;
        helper.setProcessEnvironment(scriptEnv(shims(true, false), {{"PKEXEC_UID", QString::number(kUser)}}));
        helper.start(QStringLiteral("/bin/bash"),
                     helperArgs(endedPid(), debPath, m_work.filePath(QStringLiteral("no-such-app")), log, sha(package)));
        // A FIFO opened for reading would hold the script for good.
        QVERIFY(helper.waitForFinished(kWaitMs));
        const QString text = QString::fromUtf8(readFile(log));
        const QString shim = shimLog();
        if (installs) {
            // The accepted row shows that the copy checks do not block the normal case, without
            // which the refusals below would prove little.
            QVERIFY2(text.contains(QStringLiteral("digest_ok")) && text.contains(QStringLiteral("setup_exit 0")),
                     qPrintable(text));
            QVERIFY2(shim.contains(QStringLiteral("dpkg-digest ") + sha(package)), qPrintable(shim));
            return;
        }
        // Status 4 is the refused copy, distinct from the 3 of a digest mismatch, so the log shows
        // that the script stopped before reading the content.
        QVERIFY2(text.contains(QStringLiteral("copy_refused")) && text.contains(QStringLiteral("setup_exit 4")),
                 qPrintable(text));
        // "digest_" covers both digest_ok and digest_mismatch. Either word would tell the user
        // something about the content of a file that only root may read.
        QVERIFY2(!text.contains(QStringLiteral("digest_")) && !text.contains(sha(package)), qPrintable(text));
        QVERIFY2(!shim.contains(QStringLiteral("dpkg")), qPrintable(shim));
    }
};

VORLEX_TEST_MAIN(TestUpdateService)
#include "tst_updateservice.moc"

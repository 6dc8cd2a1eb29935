/*
 * Exercises HostArtifact on real files in temporary folders: how paths are built, a first install,
 * a repeated one, a replacement, and the ways an install is refused. The install tests write a
 * small source program with writeFile, call install, then compare the returned HostInstallResult
 * with what is on disk, read back through readFile and QFileInfo. The application version is state
 * of the whole process and outlives a test, so a test that relies on it sets it first.
 */
#include "core/host/hostartifact.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A failed check in here marks the running test as failed but by default returns only from this
// helper, so the caller still goes on to its next line.
void writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker text makes a failed read differ from an empty file, so a comparison with the
    // expected bytes fails and shows why.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// No execute bit on purpose: an installed program that can be run must have got that bit from
// install, not from its source.
constexpr QFileDevice::Permissions kOwnerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
}

class TestHostArtifact : public QObject {
    Q_OBJECT
private slots:
    void layout();
    void installTwiceThenReplace();
    void refusals_data();
    void refusals();
    void unreadableSourceKeepsTheProgram();
    void blankRootAndVersion();
};

void TestHostArtifact::layout()
{
    QCOMPARE(HostArtifact::posixBinaryFileName(), QStringLiteral("vorlex-host"));
    QCOMPARE(HostArtifact::binaryFileName(), QStringLiteral("vorlex-host"));
    QCOMPARE(HostArtifact::defaultInstallRoot(), QDir::homePath() + QStringLiteral("/.vorlex-server"));
    // The blanks around the version are trimmed before it becomes a folder name.
    QCOMPARE(HostArtifact::installDir(QStringLiteral("/r"), QStringLiteral(" 1.2.3 ")), QStringLiteral("/r/bin/1.2.3"));
    QCOMPARE(HostArtifact::installedBinaryPath(QStringLiteral("/r"), QStringLiteral("1.2.3")),
             QStringLiteral("/r/bin/1.2.3/vorlex-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(" 9.9.9 "));
    QCOMPARE(HostArtifact::currentVersion(), QStringLiteral("9.9.9"));
    // An empty version falls back to the application version, which is itself trimmed: " 9.9.9 "
    // gives the folder 9.9.9.
    QCOMPARE(HostArtifact::installDir(QStringLiteral("/r"), QString()), QStringLiteral("/r/bin/9.9.9"));
    QCoreApplication::setApplicationVersion(QString());
    QCOMPARE(HostArtifact::currentVersion(), QStringLiteral(VORLEX_VERSION));
}

void TestHostArtifact::installTwiceThenReplace()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("vorlex"));
    writeFile(source, "program one", kOwnerRw);
    const QString root = dir.filePath(QStringLiteral("root"));

    HostInstallResult r = HostArtifact::install(source, root, QStringLiteral("1.0"));
    QVERIFY(r.ok);
    QCOMPARE(r.code, QStringLiteral("installed"));
    QCOMPARE(r.message, QStringLiteral("Host binary installed."));
    QCOMPARE(r.binaryPath, root + QStringLiteral("/bin/1.0/vorlex-host"));
    QCOMPARE(readFile(r.binaryPath), QByteArray("program one"));
    // Executable by everyone even though the source was not.
    const QFileDevice::Permissions p = QFileInfo(r.binaryPath).permissions();
    QVERIFY(p & QFileDevice::ExeOwner);
    QVERIFY(p & QFileDevice::ExeGroup);
    QVERIFY(p & QFileDevice::ExeOther);
    // Execute is added for others but read is not: the owner-only read of the source carries over.
    QVERIFY(!(p & QFileDevice::ReadOther));
    const QDateTime modified = QFileInfo(r.binaryPath).lastModified();

    r = HostArtifact::install(source, root, QStringLiteral("1.0"));
    QVERIFY(r.ok);
    QVERIFY(r.alreadyInstalled);
    QCOMPARE(r.code, QStringLiteral("already_installed"));
    // An unchanged time shows that the second call left the file alone rather than writing the
    // same bytes again.
    QCOMPARE(QFileInfo(r.binaryPath).lastModified(), modified);

    const QString other = dir.filePath(QStringLiteral("other"));
    writeFile(other, "program two", kOwnerRw);
    // Same version and same length, 11 bytes in both programs, so neither can be what decides:
    // install has to notice that the content differs and replace the file.
    r = HostArtifact::install(other, root, QStringLiteral("1.0"));
    QVERIFY(r.ok);
    QVERIFY(!r.alreadyInstalled);
    QCOMPARE(r.code, QStringLiteral("installed"));
    QCOMPARE(readFile(r.binaryPath), QByteArray("program two"));
    // No temporary copy is left beside the program.
    QCOMPARE(QDir(r.installDir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("vorlex-host")});
}

void TestHostArtifact::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("source is a folder") << "folder-source" << "source_missing" << "Host source binary was not found.";
    QTest::newRow("source missing") << "missing-source" << "source_missing" << "Host source binary was not found.";
    QTest::newRow("root below a file") << "file-root" << "install_dir_failed"
                                       << "Unable to create host install directory.";
    QTest::newRow("a folder where the program goes") << "folder-target" << "host_binary_in_use"
                                                     << "Refusing to overwrite a host binary that is in use.";
}

void TestHostArtifact::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QString source = dir.filePath(QStringLiteral("vorlex"));
    writeFile(source, "program", kOwnerRw);
    QString root = dir.filePath(QStringLiteral("root"));
    if (setup == QLatin1String("folder-source")) {
        source = dir.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkpath(source));
    } else if (setup == QLatin1String("missing-source")) {
        source = dir.filePath(QStringLiteral("nothing"));
    } else if (setup == QLatin1String("file-root")) {
        // The root now runs through a regular file, so no folder can be created below it.
        root = source + QStringLiteral("/root");
    } else if (setup == QLatin1String("folder-target")) {
        // The inner folder keeps the target non-empty, so neither a rename over it nor a plain
        // removal of the folder can make room for the program.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/bin/2.0/vorlex-host/inside")));
    }
    const HostInstallResult r = HostArtifact::install(source, root, QStringLiteral("2.0"));
    QVERIFY(!r.ok);
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    // Version and paths are filled in on a refusal too, so a caller can name the place that was
    // meant.
    QCOMPARE(r.version, QStringLiteral("2.0"));
    QCOMPARE(r.installDir, root + QStringLiteral("/bin/2.0"));
    QCOMPARE(r.binaryPath, root + QStringLiteral("/bin/2.0/vorlex-host"));
    // The folder need not exist after a refusal. Where it does, it must hold no file, which a
    // leftover temporary copy would be; a folder in the program's place is not listed by
    // QDir::Files.
    if (QFileInfo(r.installDir).isDir())
        QCOMPARE(QDir(r.installDir).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestHostArtifact::unreadableSourceKeepsTheProgram()
{
    // A regular file whose read fails even for root: its digest is empty.
    const QString unreadable = QStringLiteral("/proc/self/mem");
    if (!QFileInfo(unreadable).isFile())
        QSKIP("no /proc here");
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("vorlex"));
    writeFile(source, "good program", kOwnerRw);
    const QString root = dir.filePath(QStringLiteral("root"));
    QVERIFY(HostArtifact::install(source, root, QStringLiteral("3.0")).ok);

    // The version already holds a working program. The failed read must neither count as a match
    // with it nor damage it.
    const HostInstallResult r = HostArtifact::install(unreadable, root, QStringLiteral("3.0"));
    QVERIFY(!r.ok);
    QVERIFY(!r.alreadyInstalled);
    QCOMPARE(r.code, QStringLiteral("copy_failed"));
    QCOMPARE(r.message, QStringLiteral("Unable to copy host binary into the versioned install directory."));
    QCOMPARE(readFile(r.binaryPath), QByteArray("good program"));
    QCOMPARE(QDir(r.installDir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("vorlex-host")});
}

void TestHostArtifact::blankRootAndVersion()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("vorlex"));
    writeFile(source, "program", kOwnerRw);
    QCoreApplication::setApplicationVersion(QStringLiteral("4.5.6"));
    // Blank means whitespace as well as empty: the root falls back to the default one and the
    // version to 4.5.6.
    const HostInstallResult r = HostArtifact::install(source, QStringLiteral("  "), QStringLiteral(" "));
    QVERIFY(r.ok);
    QCOMPARE(r.version, QStringLiteral("4.5.6"));
    // The default root follows the home folder, so this makes sure the install landed in the home
    // that TestEnv reports.
    QVERIFY(r.binaryPath.startsWith(TestEnv::home()));
    QCOMPARE(r.binaryPath, QDir::homePath() + QStringLiteral("/.vorlex-server/bin/4.5.6/vorlex-host"));
    QVERIFY(QFileInfo(r.binaryPath).isExecutable());
}

VORLEX_TEST_MAIN(TestHostArtifact)
#include "tst_hostartifact.moc"

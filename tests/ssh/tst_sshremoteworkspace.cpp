/*
 * Opens folders through a real sshd on loopback and checks that listings, reads, writes and
 * renames reach the right files on the far end. initTestCase() starts the rig, writes an ssh
 * config with the alias "rig" and starts one host that the tests share. A test makes its folders
 * with project(), opens them in a Window and calls the backend through offThread(), so that this
 * thread's event loop keeps running. As the remote end is this same machine, results are also
 * checked straight on disk, past the backend.
 */
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/sshrig.h"
#include "tests/support/rawfiles.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kWaitMs = 30000;

// The backend blocks its caller: run it off the test's thread.
template <typename F>
auto offThread(F f) -> decltype(f())
{
    // qWaitFor() runs this thread's event loop while the pool thread is blocked in the call, so
    // services living here can go on working for it.
    QFuture<decltype(f())> future = QtConcurrent::run(f);
    // The limit is 4 * 30000 ms, two minutes. Going on after it is no option: the worker may still
    // use references to the caller's locals, so the process is ended instead.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, kWaitMs * 4))
        qFatal("backend call hung");
    return future.result();
}

QString sshUri(const QString &path)
{
    WorkspaceHandle handle;
    handle.scheme = WorkspaceScheme::Ssh;
    // Not a host name but the Host entry that initTestCase() writes to the ssh config; the two
    // have to match.
    handle.authority = QStringLiteral("rig");
    handle.path = path;
    return handle.uri();
}

QByteArray onDisk(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one, so a comparison fails
    // with a readable value.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Files the host's tool registry left behind in a project.
QStringList spillFiles(const QString &project)
{
    QStringList found;
    // Looks at this one folder without descending; if it does not exist, the list is simply empty.
    QDirIterator it(project + QStringLiteral("/.vorlex/tool-output"), QDir::Files | QDir::Hidden);
    while (it.hasNext())
        found << it.next();
    return found;
}

// One window of the workbench: its own services, tunnel and remote folder.
struct Window {
    // The order matters: each service takes the address of members above it, and destruction runs
    // from the bottom up.
    EventBus bus;
    SshSessionService sessions{&bus};
    SshTunnelService tunnels{&bus};
    WorkspaceService workspace{&bus};
    SshRemoteFolderService remote{&bus, &sessions, &tunnels, &workspace, nullptr, nullptr, nullptr, {}};

    // Runs before any member is destroyed, so the close still finds the tunnel, the workspace and
    // the bus in place.
    ~Window() { remote.closeRemote(); }
    // Ask for it after open(): opening a remote folder changes the workspace's backend, and a
    // pointer taken earlier would be the local one.
    [[nodiscard]] IFileBackend *backend() const { return workspace.fileBackend(); }
};
}

// Remote folders through a real sshd on loopback, to the program in host mode
// on this same machine as the remote end: big folders, several clients of one
// host, and folder names that only differ in blanks or line breaks.
class TestSshRemoteWorkspace : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void bigFolderListsWhole_data();
    void bigFolderListsWhole();
    void twoClientsKeepTheirOwnProjects();
    void oneShotOpenLeavesOtherClientsAsTheyWere();
    void exactNamesThroughTheHost_data();
    void exactNamesThroughTheHost();
    void namesNotUtf8ThroughTheTunnel();

private:
    [[nodiscard]] QString project(const QString &name) const;
    [[nodiscard]] WorkspaceOpenResult open(Window &window, const QString &path) const;

    // The rig lives inside this folder, so it is declared first and goes last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    std::unique_ptr<ServedProgram> m_host;
    QString m_rigError;
};

void TestSshRemoteWorkspace::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    m_rig = std::make_unique<SshRig>(m_dir->path());
    // Without a rig the run stops here and m_host stays null, which cleanupTestCase() can take.
    if (!m_rig->startAsClientHome(&m_rigError))
        QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));
    // The URIs name the rig by an alias of the user's config.
    QFile config(m_rig->clientHome() + QStringLiteral("/.ssh/config"));
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QStringLiteral("Host rig\n  HostName 127.0.0.1\n  Port %1\n  User %2\n  HostKeyAlias [127.0.0.1]:%1\n")
                     .arg(m_rig->port())
                     .arg(m_rig->user())
                     .toUtf8());
    // Flushes the config to disk before the first open makes ssh read it.
    config.close();
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
}

void TestSshRemoteWorkspace::cleanupTestCase()
{
    m_host.reset();
    m_rig.reset();
}

// Gives the canonical path, since tests compare it with paths that come back, or an empty string
// if the folder cannot be made. An existing folder is returned as it is, so each test and row
// needs a name of its own.
QString TestSshRemoteWorkspace::project(const QString &name) const
{
    const QString path = QDir(m_dir->path()).canonicalPath() + QLatin1Char('/') + name;
    return QDir().mkpath(path) ? path : QString();
}

WorkspaceOpenResult TestSshRemoteWorkspace::open(Window &window, const QString &path) const
{
    // Port and token are the same for each window; what sets clients apart is the path alone.
    return window.remote.openUri(sshUri(path), m_host->port(), m_host->token(), 0, false);
}

void TestSshRemoteWorkspace::bigFolderListsWhole_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("1,000 entries") << 1000;
    QTest::newRow("100,000 entries") << 100000;
}

// Every name comes back through the tunnel, and the listing leaves nothing
// behind on the remote.
void TestSshRemoteWorkspace::bigFolderListsWhole()
{
    QFETCH(int, count);
    // A folder for each row, so the entries of the small one do not count in the big one.
    const QString root = project(QStringLiteral("big-%1").arg(count));
    QVERIFY(!root.isEmpty());
    const QString folder = root + QStringLiteral("/many");
    QVERIFY(QDir().mkpath(folder));
    QSet<QString> expected;
    for (int i = 0; i < count; ++i) {
        // Padded to six digits: 7 becomes entry-000007.txt, and the highest, 99999, still fits.
        const QString name = QStringLiteral("entry-%1.txt").arg(i, 6, 10, QLatin1Char('0'));
        QFile file(folder + QLatin1Char('/') + name);
        // Opening for writing creates the empty file. It is closed at the end of each round, so
        // 100,000 files do not use up the descriptors.
        QVERIFY(file.open(QIODevice::WriteOnly));
        expected.insert(name);
    }
    Window window;
    const WorkspaceOpenResult opened = open(window, root);
    QVERIFY2(opened.ok, qPrintable(opened.code + QLatin1Char(' ') + opened.message));
    IFileBackend *backend = window.backend();
    FileIoResult io;
    const QList<FileListEntry> entries = offThread([&] { return backend->list(folder, {}, &io); });
    QVERIFY2(io.ok, qPrintable(io.code + QLatin1Char(' ') + io.message));
    QSet<QString> names;
    for (const FileListEntry &entry : entries) {
        names.insert(entry.name);
        QCOMPARE(entry.path, folder + QLatin1Char('/') + entry.name);
    }
    // Both comparisons are needed. With 1,001 entries of which one is a repeat, the set still
    // matches and only the size fails; with one name twice and another missing, the size is right
    // and only the set fails.
    QCOMPARE(entries.size(), count);
    QCOMPARE(names, expected);
    // A large answer must not be parked as a file in the project that was listed.
    QCOMPARE(spillFiles(root), QStringList());
}

// Two windows on one host, each in its own project: what each reads, writes
// and lists is its own, whichever opened last.
void TestSshRemoteWorkspace::twoClientsKeepTheirOwnProjects()
{
    const QString a = project(QStringLiteral("two-a"));
    const QString b = project(QStringLiteral("two-b"));
    Window first;
    Window second;
    QVERIFY(open(first, a).ok);
    QVERIFY(open(second, b).ok);
    IFileBackend *backendA = first.backend();
    IFileBackend *backendB = second.backend();
    // Both windows use the same file name, so a mix-up of projects would overwrite the other's
    // text instead of going unnoticed.
    QVERIFY(offThread([&] { return backendA->write(a + QStringLiteral("/note.txt"), "from A", IFileBackend::WriteMode::Truncate); }).ok);
    QVERIFY(offThread([&] { return backendB->write(b + QStringLiteral("/note.txt"), "from B", IFileBackend::WriteMode::Truncate); }).ok);
    QCOMPARE(onDisk(a + QStringLiteral("/note.txt")), QByteArray("from A"));
    QCOMPARE(onDisk(b + QStringLiteral("/note.txt")), QByteArray("from B"));
    QCOMPARE(offThread([&] { return backendA->read(a + QStringLiteral("/note.txt"), 0, -1); }).data, QByteArray("from A"));
    QCOMPARE(offThread([&] { return backendB->read(b + QStringLiteral("/note.txt"), 0, -1); }).data, QByteArray("from B"));
    // A save of the first window after the second opened still lands in its own project.
    QVERIFY(offThread([&] { return backendA->write(a + QStringLiteral("/only-a.txt"), "A2", IFileBackend::WriteMode::Truncate); }).ok);
    QCOMPARE(onDisk(a + QStringLiteral("/only-a.txt")), QByteArray("A2"));
    QVERIFY(!QFile::exists(b + QStringLiteral("/only-a.txt")));
    const QList<FileListEntry> listedB = offThread([&] { return backendB->list(b, {}, nullptr); });
    // One entry also proves that neither the first window nor the host has put anything else into
    // this project.
    QCOMPARE(listedB.size(), 1);
    QCOMPARE(listedB.at(0).name, QStringLiteral("note.txt"));
    // Paths of the other project are outside this client's workspace.
    QVERIFY(!offThread([&] { return backendB->read(a + QStringLiteral("/note.txt"), 0, -1); }).ok);
}

// A one-shot headless open of another folder moves neither a window's
// folder nor the folder the host has open for older clients.
void TestSshRemoteWorkspace::oneShotOpenLeavesOtherClientsAsTheyWere()
{
    const QString shared = project(QStringLiteral("shot-host"));
    const QString mine = project(QStringLiteral("shot-window"));
    const QString other = project(QStringLiteral("shot-other"));
    // Uses the bare connection token, not a client token, so the open below moves the host's own
    // folder, the one this test wants to see unmoved.
    ServedConnection older(m_host->port(), m_host->token());
    QCOMPARE(older.post(QStringLiteral("/v1/projects/open"), {{"path", shared}}).status, 200);
    Window window;
    QVERIFY(open(window, mine).ok);

    QProcess process;
    // The "-" makes the program take the token from standard input, where it is written below, and
    // so keeps it out of the argument list that other processes can see.
    process.start(vorlexBinary(), {"--headless", "open", "--path", sshUri(other), "--remote-port",
                                   QString::number(m_host->port()), "--connection-token", "-"});
    QVERIFY(process.waitForStarted(kWaitMs));
    process.write(m_host->token().toUtf8() + '\n');
    // Ends the input after the token's line, so the program cannot wait for more.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kWaitMs * 2));
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, out.constData());
    QCOMPARE(QJsonDocument::fromJson(out).object().value("workspace").toObject().value("root").toString(), other);

    // Asked over the same connection after the one-shot run has ended: the host must still name
    // the folder opened before it.
    const ServedAnswer current = older.request("GET", QStringLiteral("/v1/projects/current"));
    QCOMPARE(current.json().value(QStringLiteral("root")).toString(), shared);
    IFileBackend *backend = window.backend();
    QVERIFY(offThread([&] { return backend->write(mine + QStringLiteral("/saved.txt"), "kept", IFileBackend::WriteMode::Truncate); }).ok);
    QCOMPARE(onDisk(mine + QStringLiteral("/saved.txt")), QByteArray("kept"));
    // Had the one-shot open moved the window or the host, the save would have landed in one of
    // these two folders.
    QVERIFY(!QFile::exists(other + QStringLiteral("/saved.txt")));
    QVERIFY(!QFile::exists(shared + QStringLiteral("/saved.txt")));
}

void TestSshRemoteWorkspace::exactNamesThroughTheHost_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sibling");
    QTest::newRow("blank at the end, beside one without") << "trail " << "trail";
    QTest::newRow("line breaks inside and at the end, beside one without") << "a\nb\n" << "a\nb";
}

// A folder and its entries keep their names byte for byte through the
// open, the listing, a read, a write, a new file, a new folder and a rename.
void TestSshRemoteWorkspace::exactNamesThroughTheHost()
{
    QFETCH(QString, name);
    QFETCH(QString, sibling);
    // The first letter of the row's tag picks the folder: "blank at the end" gives exact-1, "line
    // breaks" gives exact-2. A new row that does not start with b would share exact-2.
    const QString parent = project(QStringLiteral("exact-%1").arg(QTest::currentDataTag()[0] == 'b' ? 1 : 2));
    const QString folder = parent + QLatin1Char('/') + name;
    // Stays empty to the end, so anything found in it was misdirected.
    const QString twin = parent + QLatin1Char('/') + sibling;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(twin));
    // The file bears the folder's own name, so both parts of the path end in the blank or line
    // break: "trail /trail ".
    const QString file = folder + QLatin1Char('/') + name;
    {
        QFile seed(file);
        QVERIFY(seed.open(QIODevice::WriteOnly));
        seed.write("inside");
    }
    Window window;
    const WorkspaceOpenResult opened = open(window, folder);
    QVERIFY2(opened.ok, qPrintable(opened.code + QLatin1Char(' ') + opened.message));
    QCOMPARE(opened.root, folder);
    IFileBackend *backend = window.backend();
    const QList<FileListEntry> listed = offThread([&] { return backend->list(folder, {}, nullptr); });
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).name, name);
    QCOMPARE(listed.at(0).path, file);
    // Uses the path as the listing gave it, since that is what a caller would pass on.
    const FileStat st = offThread([&] { return backend->stat(listed.at(0).path); });
    QVERIFY(st.exists && st.isFile);
    QCOMPARE(offThread([&] { return backend->read(listed.at(0).path, 0, -1); }).data, QByteArray("inside"));
    QVERIFY(offThread([&] { return backend->write(file, "changed", IFileBackend::WriteMode::Truncate); }).ok);
    QCOMPARE(onDisk(file), QByteArray("changed"));
    // Puts the blank in the middle as well as at the end: "trail " gives "trail newtrail ".
    const QString fresh = folder + QLatin1Char('/') + name + QStringLiteral("new") + name;
    QVERIFY(offThread([&] { return backend->write(fresh, "new", IFileBackend::WriteMode::ExclusiveNew); }).ok);
    QCOMPARE(onDisk(fresh), QByteArray("new"));
    QVERIFY(offThread([&] { return backend->mkdir(folder + QLatin1Char('/') + name + QStringLiteral("dir") + name, false); }).ok);
    QVERIFY(QFileInfo(folder + QLatin1Char('/') + name + QStringLiteral("dir") + name).isDir());
    const QString renamed = folder + QStringLiteral("/moved") + name;
    QVERIFY(offThread([&] { return backend->rename(fresh, renamed); }).ok);
    QCOMPARE(onDisk(renamed), QByteArray("new"));
    // Hidden entries are listed too, so a stray temporary file would also show that some step went
    // to the trimmed name.
    QCOMPARE(QDir(twin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// Through the tunnel to the host: "\xff.txt" beside a real "\ufffd.txt" and a
// folder "d\xfe" holding a file, each listed, read, saved, stat'ed, renamed
// and removed as itself.
void TestSshRemoteWorkspace::namesNotUtf8ThroughTheTunnel()
{
    const QString folder = project(QStringLiteral("bytes-tunnel"));
    const QByteArray root = folder.toUtf8();
    // 0xff occurs nowhere in valid UTF-8. In the literal the dot ends the \x escape; a following
    // hex digit would be taken into it, so such a name would need a split literal.
    QVERIFY(putRaw(root + "/\xff.txt", "raw byte"));
    // These three bytes are the UTF-8 form of U+FFFD, which a lossy decoder puts in place of 0xff.
    // Both files would then have the same name, and one would be read or overwritten for the
    // other.
    QVERIFY(putRaw(root + "/\xef\xbf\xbd.txt", "replacement"));
    // Made with the system call, which takes the bytes as they are, without a QString between.
    QCOMPARE(::mkdir((root + "/d\xfe").constData(), 0755), 0);
    QVERIFY(putRaw(root + "/d\xfe/inner.txt", "inside"));
    Window window;
    const WorkspaceOpenResult opened = open(window, folder);
    QVERIFY2(opened.ok, qPrintable(opened.code + QLatin1Char(' ') + opened.message));
    IFileBackend *backend = window.backend();
    QVERIFY(backend->isRemote());
    // A byte that is not UTF-8 appears in a QString as the lone surrogate 0xDC00 plus the byte:
    // 0xff becomes 0xDCFF and 0xfe becomes 0xDCFE. Valid UTF-8 never decodes to one, so the way
    // back is unambiguous.
    const QString rawFile = folder + QLatin1Char('/') + QChar(char16_t(0xDCFF)) + QStringLiteral(".txt");
    const QString realFile = folder + QStringLiteral("/\ufffd.txt");
    const QString rawFolder = folder + QStringLiteral("/d") + QChar(char16_t(0xDCFE));

    const QList<FileListEntry> listed = offThread([&] { return backend->list(folder, {}, nullptr); });
    QStringList paths;
    for (const FileListEntry &entry : listed)
        paths << entry.path;
    // Sorted on both sides, as the order of the listing is not under test.
    paths.sort();
    QStringList expected{rawFile, realFile, rawFolder};
    expected.sort();
    QCOMPARE(paths, expected);
    QCOMPARE(offThread([&] { return backend->read(rawFile, 0, -1); }).data, QByteArray("raw byte"));
    QCOMPARE(offThread([&] { return backend->read(realFile, 0, -1); }).data, QByteArray("replacement"));
    const QList<FileListEntry> inner = offThread([&] { return backend->list(rawFolder, {}, nullptr); });
    QCOMPARE(inner.size(), 1);
    QCOMPARE(inner.at(0).path, rawFolder + QStringLiteral("/inner.txt"));
    QCOMPARE(offThread([&] { return backend->read(inner.at(0).path, 0, -1); }).data, QByteArray("inside"));
    const FileStat st = offThread([&] { return backend->stat(rawFile); });
    QVERIFY(st.exists && st.isFile);
    // "raw byte" is 8 bytes long, while the other file holds 11, so the size tells which of the
    // two was examined.
    QCOMPARE(st.size, qint64(8));
    QCOMPARE(st.name, QString(QChar(char16_t(0xDCFF))) + QStringLiteral(".txt"));

    // An atomic save has to find its way back to the raw name; the two checks below show that it
    // did and that the U+FFFD file was left alone.
    QVERIFY(offThread([&] { return backend->write(rawFile, "saved", IFileBackend::WriteMode::Atomic); }).ok);
    QCOMPARE(rawContent(root + "/\xff.txt"), QByteArray("saved"));
    QCOMPARE(rawContent(root + "/\xef\xbf\xbd.txt"), QByteArray("replacement"));
    // The target is not UTF-8 either: 0xDCFA has to reach the disk as the byte 0xfa.
    const QString renamed = folder + QLatin1Char('/') + QChar(char16_t(0xDCFA)) + QStringLiteral(".txt");
    QVERIFY(offThread([&] { return backend->rename(rawFile, renamed); }).ok);
    QVERIFY(!rawExists(root + "/\xff.txt"));
    QCOMPARE(rawContent(root + "/\xfa.txt"), QByteArray("saved"));
    QVERIFY(offThread([&] { return backend->remove(renamed, false); }).ok);
    QVERIFY(!rawExists(root + "/\xfa.txt"));
    // This folder still holds inner.txt, so it is removed with true, unlike the single file above.
    QVERIFY(offThread([&] { return backend->remove(rawFolder, true); }).ok);
    QVERIFY(!rawExists(root + "/d\xfe"));
    // Checked once more at the end, as a rename or removal under a replaced name would have hit
    // this file.
    QCOMPARE(rawContent(root + "/\xef\xbf\xbd.txt"), QByteArray("replacement"));
}

VORLEX_TEST_MAIN(TestSshRemoteWorkspace)
#include "tst_sshremoteworkspace.moc"

/*
 * Runs file operations against a real temporary folder, or an in-memory tree standing in for a
 * remote, and checks three results together: the returned FileOpResult, what is on disk
 * afterwards, and what went out as bus events and log lines. Every test gets a fresh workspace,
 * bus and service from init(), and m_seq marks the point after which events count. Table-driven
 * tests take their rows from the matching _data slot. Refusals are checked as strictly as
 * successes: a refused call must change nothing and publish nothing.
 */
#include "core/app/applog.h"
#include "core/events/eventbus.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/memoryfilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include "tests/support/forwardingbackend.h"
#include "tests/support/heldremote.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <unistd.h>

using Policy = FileOperationsService::ConflictPolicy;

namespace {
// The target text of a link as stored, not resolved.
QByteArray rawLinkTarget(const QString &path)
{
    // readlink() neither terminates the text nor reports truncation, so the byte count it returns
    // is the length of the result. An error gives -1 and yields an empty array, as does a count of
    // 0; a target longer than the buffer would come back cut to 4096 bytes.
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof(buffer));
    return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
}

// An in-memory tree whose rename fails (as across devices) and that has no trash.
class RenameRefusingBackend final : public ForwardingMemoryBackend {
public:
    // Fails without touching the tree, so a move on this backend can succeed only if the service
    // gets there some other way, by copying and then removing the source.
    FileIoResult rename(const QString &, const QString &) override
    {
        return FileIoResult::failure(QStringLiteral("io_error"), QStringLiteral("Invalid cross-device link"));
    }
    // The message is not arbitrary: moveFallsBackToCopyAndRemove() expects to find it again at the
    // end of the service's own trash_failed message.
    FileIoResult moveToTrash(const QString &) override
    {
        return FileIoResult::failure(QStringLiteral("io_error"), QStringLiteral("No trash here"));
    }
};
}

// Qt Test calls init() and cleanup() around each test function and again for each data row, so
// rows of one table never see each other's files or events.
class TestFileOperations : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void create_data();
    void create();
    void createPublishesAndLogs();
    void copyKeepBothCountsUp();
    void copyRefusals_data();
    void copyRefusals();
    void copyIntoDirectoryAndHiddenEntries();
    void copyKeepsLinksAsLinks();
    void linkOperationsTakeTheLink_data();
    void linkOperationsTakeTheLink();
    void namesWithBlanksAreExact_data();
    void namesWithBlanksAreExact();
    void duplicateNames_data();
    void duplicateNames();
    void moveEvents_data();
    void moveEvents();
    void moveNoOpAndRefusals();
    void moveKeepBoth();
    void caseOnlyRenameRenames();
    void caseOnlyRenameNeverOverwrites();
    void deleteToTrash();
    void deleteWhenTrashFails();
    void deletePermanentAndRefusals();
    void extraFolderTopIsNotProtected();
    void noWorkspaceAndNoBus();
    void moveFallsBackToCopyAndRemove();
    void resultJson();
    void operationOutlivesAClosedRemote_data();
    void operationOutlivesAClosedRemote();

private:
    // Joins by plain text and resolves nothing: an empty argument gives the root itself, and
    // blanks or a leading "@" stay as written. Several tests depend on that to look for the exact
    // name on disk.
    QString ws(const QString &rel = QString()) const { return rel.isEmpty() ? m_root : m_root + QLatin1Char('/') + rel; }
    void put(const QString &rel, const QByteArray &bytes = "x");
    [[nodiscard]] QByteArray bytes(const QString &rel) const;
    [[nodiscard]] QList<BusEvent> fileEvents() const;
    [[nodiscard]] QStringList logLines(const QSignalSpy &spy) const;

    // The fixture objects are raw pointers so that cleanup() can fix the order in which they go.
    QTemporaryDir *m_dir = nullptr;
    QString m_root;
    EventBus *m_bus = nullptr;
    WorkspaceService *m_workspace = nullptr;
    FileOperationsService *m_ops = nullptr;
    // Bus sequence number from which fileEvents() starts counting. A test that reopens or swaps
    // the workspace takes it again afterwards.
    qint64 m_seq = 0;
};

// Builds the fixture from the bottom up, since the workspace is given the bus and the service is
// given both.
void TestFileOperations::init()
{
    m_dir = new QTemporaryDir(TestEnv::root() + QStringLiteral("/wsXXXXXX"));
    QVERIFY(m_dir->isValid());
    // The canonical path matters because results are compared as text: a temporary folder reached
    // through a link would otherwise differ from the paths reported back. The root sits one level
    // below the temporary folder, so the "outside" and "extra" siblings, and a stray "../out.txt",
    // still land inside what cleanup() removes.
    m_root = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(m_root));
    m_bus = new EventBus;
    m_workspace = new WorkspaceService(m_bus);
    QVERIFY(m_workspace->open(m_root).ok);
    m_ops = new FileOperationsService(m_workspace, m_bus);
    // Taken after open(), so whatever opening the workspace publishes lies before the mark.
    m_seq = m_bus->latestSeq();
}

void TestFileOperations::cleanup()
{
    // Reverse order of creation: the service was given the workspace and the bus, and the
    // workspace the bus, so each goes before what it points to. The temporary folder goes last,
    // and its destructor deletes the tree on disk.
    delete m_ops;
    delete m_workspace;
    delete m_bus;
    delete m_dir;
}

void TestFileOperations::put(const QString &rel, const QByteArray &content)
{
    const QString path = ws(rel);
    // Creates missing parents, so a test can put "src/inner/a.txt" in a single call.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is closed, and its buffer flushed, when it leaves scope on return; the content is
    // on disk before the operation under test starts.
    file.write(content);
}

QByteArray TestFileOperations::bytes(const QString &rel) const
{
    // The "<missing>" marker keeps a file that cannot be opened apart from an empty one, and makes
    // a failed comparison readable.
    QFile file(ws(rel));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QList<BusEvent> TestFileOperations::fileEvents() const
{
    QList<BusEvent> events;
    // Reads the bus history after the mark rather than spying on a signal, so a test can ask at
    // any point, and more than once, without having set anything up beforehand.
    for (const BusEvent &e : m_bus->eventsAfter(m_seq, EventBus::kHistoryLimit)) {
        // Two conditions because folder creation is published as "workspace.directory_created",
        // which does not share the "file_" prefix. Other workspace events are left out, so counts
        // cover file operations alone.
        if (e.type.startsWith(QLatin1String("workspace.file_")) || e.type == QLatin1String("workspace.directory_created"))
            events.append(e);
    }
    return events;
}

QStringList TestFileOperations::logLines(const QSignalSpy &spy) const
{
    QStringList lines;
    // The first argument of the signal names the stream and the second holds the line. Lines of
    // other streams are skipped, and the first 11 characters of a line are cut so that expected
    // texts can start at the level, as in "INFO  Created file n.txt".
    for (const QList<QVariant> &args : spy) {
        if (args.at(0).toString() == QLatin1String("log"))
            lines.append(args.at(1).toString().mid(11));
    }
    return lines;
}

void TestFileOperations::create_data()
{
    // An empty code means the row must succeed. An empty message means the text is not compared,
    // which is how the "leading out" row checks the code alone.
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("file with missing parents") << false << "a/b/c.txt" << "" << "";
    QTest::newRow("folder with missing parents") << true << "a/b/c" << "" << "";
    // "." names the root itself. For a file this is root_protected rather than already_exists,
    // though the root is an existing folder too.
    QTest::newRow("file on the root") << false << "." << "root_protected" << "Cannot replace the workspace root";
    QTest::newRow("file over a folder") << false << "dir" << "already_exists" << "Path already exists";
    QTest::newRow("file over a file") << false << "file.txt" << "already_exists" << "Path already exists";
    // The two folder rows get the same code but different messages, so the message is what tells a
    // file in the way from a folder in the way.
    QTest::newRow("folder over a file") << true << "file.txt" << "already_exists" << "A file already exists at this path";
    QTest::newRow("folder over a folder") << true << "dir" << "already_exists" << "Directory already exists";
    QTest::newRow("relative path leading out") << false << "../out.txt" << "path_outside_workspace" << "";
}

void TestFileOperations::create()
{
    QFETCH(bool, directory);
    QFETCH(QString, path);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // Both obstacles exist in every row, also in those that do not use them, so the refusal branch
    // below can check "file.txt" without knowing the row.
    put(QStringLiteral("file.txt"), "keep");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("dir"))));

    const FileOpResult r = directory ? m_ops->createDirectory(path, QStringLiteral("ui"))
                                     : m_ops->createFile(path, QStringLiteral("ui"));
    QCOMPARE(r.ok, code.isEmpty());
    QCOMPARE(r.code, code);
    if (!message.isEmpty())
        QCOMPARE(r.message, message);
    // On success the relative path comes back as it was given and the absolute one is the root
    // plus that path. For "a/b/c.txt" this also shows that "a" and "a/b" were created on the way.
    if (r.ok) {
        QVERIFY(r.created);
        QCOMPARE(r.path, path);
        QCOMPARE(r.absolutePath, ws(path));
        QFileInfo info(ws(path));
        QCOMPARE(info.isDir(), directory);
        QVERIFY(directory || info.size() == 0);
    } else {
        // A refusal reports no paths, publishes no event, leaves the existing content alone and
        // writes nothing beside the root. These hold for every refused row, not just the one whose
        // path leads out.
        QVERIFY(r.path.isEmpty() && r.absolutePath.isEmpty() && !r.created);
        QVERIFY(fileEvents().isEmpty());
        QCOMPARE(bytes(QStringLiteral("file.txt")), QByteArray("keep"));
        QVERIFY(!QFile::exists(QDir(m_root).absoluteFilePath(QStringLiteral("../out.txt"))));
    }
}

void TestFileOperations::createPublishesAndLogs()
{
    // The spy has to exist before the first operation, as it records only signals sent while it is
    // alive.
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    QVERIFY(m_ops->createFile(QStringLiteral("n.txt"), QStringLiteral("tool")).ok);
    QVERIFY(m_ops->createDirectory(QStringLiteral("sub/deep"), QStringLiteral("cli")).ok);
    // "/" is taken as the workspace root, not the root of the file system. Creating a folder that
    // is the root succeeds with created false, unlike "dir" in create(), which is refused with
    // already_exists.
    const FileOpResult onRoot = m_ops->createDirectory(QStringLiteral("/"), QStringLiteral("ui"));
    QVERIFY(onRoot.ok);
    QVERIFY(!onRoot.created);
    QCOMPARE(onRoot.absolutePath, m_root);

    const QList<BusEvent> events = fileEvents();
    // Three calls succeeded but two events came: the call on the root changed nothing and so
    // announced nothing.
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).type, QStringLiteral("workspace.file_created"));
    QVERIFY(events.at(0).taskId.isEmpty());
    // Compares the whole object, so an extra key fails as well as a missing one. A creation
    // carries no "dest" keys, and the source string passed by the caller arrives unchanged.
    QCOMPARE(events.at(0).payload,
             (QJsonObject{{"ok", true}, {"path", "n.txt"}, {"absolute_path", ws("n.txt")}, {"created", true},
                          {"to_trash", false}, {"source", "tool"}}));
    QCOMPARE(events.at(1).type, QStringLiteral("workspace.directory_created"));
    QCOMPARE(events.at(1).payload.value(QStringLiteral("path")).toString(), QStringLiteral("sub/deep"));
    QCOMPARE(events.at(1).payload.value(QStringLiteral("source")).toString(), QStringLiteral("cli"));
    QCOMPARE(logLines(log), (QStringList{"INFO  Created file n.txt", "INFO  Created folder sub/deep"}));
}

void TestFileOperations::copyKeepBothCountsUp()
{
    put(QStringLiteral("notes.txt"), "N");
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    // "." is an existing folder, so the destination becomes "./notes.txt", which is the source
    // itself. KeepBoth then looks for a free name and gives "notes copy.txt".
    const FileOpResult first = m_ops->copyPath(QStringLiteral("notes.txt"), QStringLiteral("."), Policy::KeepBoth,
                                               QStringLiteral("ui"));
    QVERIFY2(first.ok, qPrintable(first.message));
    QCOMPARE(first.dest, QStringLiteral("notes copy.txt"));
    QCOMPARE(first.destAbsolutePath, ws(QStringLiteral("notes copy.txt")));
    QVERIFY(first.created);
    // An empty destination means the root, just like ".". With "notes.txt" and "notes copy.txt"
    // both taken, the next name is "notes copy 2.txt": the first copy bears no number and counting
    // starts at 2.
    const FileOpResult second = m_ops->copyPath(QStringLiteral("notes.txt"), QString(), Policy::KeepBoth,
                                                QStringLiteral("ui"));
    QCOMPARE(second.dest, QStringLiteral("notes copy 2.txt"));
    QCOMPARE(bytes(QStringLiteral("notes copy 2.txt")), QByteArray("N"));

    // The same request under Policy::Fail is refused, which shows that the copies above came from
    // the policy and not from a rule about copying in place.
    const FileOpResult refused = m_ops->copyPath(QStringLiteral("notes.txt"), QStringLiteral("."), Policy::Fail,
                                                 QStringLiteral("ui"));
    QCOMPARE(refused.code, QStringLiteral("already_exists"));
    QCOMPARE(refused.message, QStringLiteral("Destination already exists"));

    const QList<BusEvent> events = fileEvents();
    // The two copies published an event each; the refused third call published none.
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).type, QStringLiteral("workspace.file_copied"));
    QCOMPARE(events.at(0).payload.value(QStringLiteral("dest")).toString(), QStringLiteral("notes copy.txt"));
    QCOMPARE(events.at(0).payload.value(QStringLiteral("dest_absolute_path")).toString(),
             ws(QStringLiteral("notes copy.txt")));
    QCOMPARE(logLines(log).first(), QStringLiteral("INFO  Copied notes.txt → notes copy.txt"));
}

void TestFileOperations::copyRefusals_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // The policy travels as an int because a test column needs a type known to the meta-type
    // system; copyRefusals() casts it back.
    QTest::addColumn<int>("policy");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // Copying "src" to "." would land on "src" itself. KeepBoth does not turn this into "src copy"
    // as it does for a file; that result comes from duplicate(), tested in duplicateNames().
    QTest::newRow("folder to its own parent") << "src" << "." << int(Policy::KeepBoth) << "invalid_destination"
                                              << "Cannot copy a folder into itself";
    // "src/inner" exists, so the copy would land in "src/inner/src", inside the tree being read.
    QTest::newRow("folder into its own child") << "src" << "src/inner" << int(Policy::Fail) << "invalid_destination"
                                               << "Cannot copy a folder into itself";
    QTest::newRow("the root") << "." << "elsewhere" << int(Policy::Fail) << "root_protected"
                              << "Cannot copy the workspace root";
    QTest::newRow("missing source") << "nope.txt" << "x.txt" << int(Policy::Fail) << "not_found" << "Path not found";
}

void TestFileOperations::copyRefusals()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, policy);
    QFETCH(QString, code);
    QFETCH(QString, message);
    put(QStringLiteral("src/inner/a.txt"));
    const FileOpResult r = m_ops->copyPath(from, to, Policy(policy), QStringLiteral("ui"));
    QVERIFY(!r.ok);
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    QVERIFY(fileEvents().isEmpty());
    // Listing the whole root catches leftovers under other names too, such as "elsewhere", "x.txt"
    // or a half-made copy.
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"src"});
}

void TestFileOperations::copyIntoDirectoryAndHiddenEntries()
{
    put(QStringLiteral("src/.hidden"), "h");
    put(QStringLiteral("src/sub/b.txt"), "b");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("target"))));
    // "target" exists and is a folder, so the source goes into it under its own name, giving
    // "target/src". Policy::Fail does not object, because it is that final path that has to be
    // free.
    const FileOpResult r = m_ops->copyPath(QStringLiteral("src"), QStringLiteral("target"), Policy::Fail,
                                           QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.dest, QStringLiteral("target/src"));
    // Directory listings in Qt leave out dot files unless asked for them, so a recursive copy can
    // lose them without any error. This entry guards against that.
    QCOMPARE(bytes(QStringLiteral("target/src/.hidden")), QByteArray("h"));
    QCOMPARE(bytes(QStringLiteral("target/src/sub/b.txt")), QByteArray("b"));
    QCOMPARE(bytes(QStringLiteral("src/sub/b.txt")), QByteArray("b"));
}

// Links inside a copied folder stay links: one leading out brings nothing of
// the outside in, one leading back into the folder ends no endless copy.
void TestFileOperations::copyKeepsLinksAsLinks()
{
    // A sibling of the root: outside the workspace, yet still within the temporary folder.
    const QString outside = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside));
    QFile secret(outside + QStringLiteral("/id_rsa"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.close();
    put(QStringLiteral("dir/a.txt"), "A");
    QVERIFY(QFile::link(outside, ws(QStringLiteral("dir/ext"))));
    // The link stores the bare text "a.txt", which is resolved from the folder that holds the
    // link. Wherever the link is copied, it should lead to the "a.txt" beside it.
    QVERIFY(QFile::link(QStringLiteral("a.txt"), ws(QStringLiteral("dir/rel"))));
    // Points at the folder that contains it, so a copy that followed links would descend through
    // "back" again and again.
    QVERIFY(QFile::link(ws(QStringLiteral("dir")), ws(QStringLiteral("dir/back"))));

    const FileOpResult r = m_ops->copyPath(QStringLiteral("dir"), QStringLiteral("copy"), Policy::Fail,
                                           QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(bytes(QStringLiteral("copy/a.txt")), QByteArray("A"));
    const QFileInfo ext(ws(QStringLiteral("copy/ext")));
    QVERIFY(ext.isSymLink());
    QCOMPARE(ext.symLinkTarget(), outside);
    // The target resolves to "copy/a.txt" and not "dir/a.txt", so the relative text was kept. Had
    // the copy stored a resolved path, the link would still lead into the source folder.
    QCOMPARE(QFile::symLinkTarget(ws(QStringLiteral("copy/rel"))), ws(QStringLiteral("copy/a.txt")));
    QVERIFY(QFileInfo(ws(QStringLiteral("copy/back"))).isSymLink());
    QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList{QStringLiteral("id_rsa")});
}

void TestFileOperations::linkOperationsTakeTheLink_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("link");
    // Where the link should be found afterwards; empty for the deletions, which skip the checks on
    // a destination.
    QTest::addColumn<QString>("after");
    QTest::newRow("delete permanently") << "delete" << "docs/current" << "";
    QTest::newRow("delete to trash") << "trash" << "docs/current" << "";
    QTest::newRow("rename") << "rename" << "docs/current" << "docs/latest";
    QTest::newRow("move into folder") << "move" << "docs/current" << "other/current";
    QTest::newRow("delete link leading out") << "delete" << "docs/out" << "";
    QTest::newRow("rename link leading out") << "rename" << "docs/out" << "docs/elsewhere";
}

// "docs/current" leads to "docs/v2" and "docs/out" out of the workspace:
// each operation changes the link and leaves what it leads to alone.
void TestFileOperations::linkOperationsTakeTheLink()
{
    QFETCH(QString, operation);
    QFETCH(QString, link);
    QFETCH(QString, after);
    const QString outside = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside));
    put(QStringLiteral("docs/v2/a.txt"), "v2");
    put(QStringLiteral("other/keep.txt"));
    // This link is relative and the next one absolute, so the table covers both forms, and one
    // target inside the workspace and one outside it.
    QVERIFY(QFile::link(QStringLiteral("v2"), ws(QStringLiteral("docs/current"))));
    QVERIFY(QFile::link(outside, ws(QStringLiteral("docs/out"))));
    // Kept as stored text, since the row that moves "docs/current" to "other/current" leaves a
    // link whose text "v2" leads nowhere from its new folder. Comparing resolved paths would fail
    // there although the link itself moved unchanged.
    const QByteArray target = rawLinkTarget(ws(link));

    FileOpResult r;
    if (operation == QLatin1String("delete"))
        r = m_ops->removePath(link, true, QStringLiteral("ui"));
    else if (operation == QLatin1String("trash"))
        r = m_ops->removePath(link, false, QStringLiteral("ui"));
    else if (operation == QLatin1String("rename"))
        r = m_ops->renamePath(link, after, QStringLiteral("ui"));
    else
        r = m_ops->movePath(link, QStringLiteral("other"), Policy::Fail, QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.path, link);
    // Asks about the link itself. QFileInfo::exists() follows links, so it would report a dangling
    // link as absent.
    QVERIFY(!QFileInfo(ws(link)).isSymLink());
    // The content behind "docs/current" must survive in every row; a deletion that followed the
    // link would take "docs/v2" with it.
    QCOMPARE(bytes(QStringLiteral("docs/v2/a.txt")), QByteArray("v2"));
    QVERIFY(QFileInfo(outside).isDir());
    if (!after.isEmpty()) {
        QCOMPARE(r.dest, after);
        // isSymLink() is true for a dangling link as well, which the moved "current" is. It also
        // rules out that the folder behind the link was copied in its place.
        QVERIFY(QFileInfo(ws(after)).isSymLink());
        QCOMPARE(rawLinkTarget(ws(after)), target);
    }
}

void TestFileOperations::namesWithBlanksAreExact_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("name");
    // Each name turns into "keep.txt" once blanks are trimmed. The rows cover a blank at either
    // end and a tab, one row per operation.
    QTest::newRow("delete a name ending in a blank") << "delete" << "keep.txt ";
    QTest::newRow("trash a name starting with a blank") << "trash" << " keep.txt";
    QTest::newRow("rename a name ending in a blank") << "rename" << "keep.txt ";
    QTest::newRow("move a name ending in a tab") << "move" << "keep.txt\t";
}

// Beside "keep.txt", an operation on a name with blanks at its ends acts on
// that name alone.
void TestFileOperations::namesWithBlanksAreExact()
{
    QFETCH(QString, operation);
    QFETCH(QString, name);
    // The decoy carries the trimmed name and different content. If the service trimmed its input
    // it would find this file, report success and act on the wrong one, so the ok flag alone
    // proves nothing here.
    put(QStringLiteral("keep.txt"), "decoy");
    put(name, "mine");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("other"))));
    FileOpResult r;
    if (operation == QLatin1String("delete"))
        r = m_ops->removePath(name, true, QStringLiteral("ui"));
    else if (operation == QLatin1String("trash"))
        r = m_ops->removePath(name, false, QStringLiteral("ui"));
    else if (operation == QLatin1String("rename"))
        r = m_ops->renamePath(name, QStringLiteral("renamed.txt"), QStringLiteral("ui"));
    else
        r = m_ops->movePath(name, QStringLiteral("other"), Policy::Fail, QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(bytes(QStringLiteral("keep.txt")), QByteArray("decoy"));
    QVERIFY(!QFileInfo::exists(ws(name)));
    if (operation == QLatin1String("rename"))
        QCOMPARE(bytes(QStringLiteral("renamed.txt")), QByteArray("mine"));
    // The move must keep the blank in the destination name too: "keep.txt" plus a tab ends up in
    // "other" with the tab still there.
    if (operation == QLatin1String("move"))
        QCOMPARE(bytes(QStringLiteral("other/") + name), QByteArray("mine"));
}

void TestFileOperations::duplicateNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain file") << "notes.txt" << false << "notes copy.txt";
    // The part from the last dot on counts as the suffix. In ".env" that is the whole name, so "
    // copy" goes in front of it and the result starts with a blank.
    QTest::newRow("leading dot") << ".env" << false << " copy.env";
    // Only the last suffix is split off: "archive.tar" + " copy" + ".gz".
    QTest::newRow("two suffixes") << "archive.tar.gz" << false << "archive.tar copy.gz";
    // Nothing follows the dot, so there is no suffix to keep at the end, and " copy" is appended
    // after the dot.
    QTest::newRow("trailing dot") << "name." << false << "name. copy";
    QTest::newRow("folder") << "src" << true << "src copy";
}

void TestFileOperations::duplicateNames()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(QString, expected);
    // A folder gets one inner file, so the later check proves that its content was copied and not
    // just an empty folder made.
    put(folder ? name + QStringLiteral("/inner.txt") : name, "D");
    const FileOpResult r = m_ops->duplicate(name, QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.path, name);
    QCOMPARE(r.dest, expected);
    QCOMPARE(bytes(folder ? expected + QStringLiteral("/inner.txt") : expected), QByteArray("D"));
    // One event for the whole operation, even for a folder with content, and of the same type as
    // an ordinary copy; listeners cannot tell a duplicate from a copy by its type.
    QCOMPARE(fileEvents().size(), 1);
    QCOMPARE(fileEvents().first().type, QStringLiteral("workspace.file_copied"));
}

void TestFileOperations::moveEvents_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("logLine");
    // The type depends on the parent folder: if it stays the same the change is a rename,
    // otherwise a move. The log verb follows the same split.
    QTest::newRow("new name in the same folder") << "a.txt" << "b.txt" << "b.txt" << "workspace.file_renamed"
                                                 << "INFO  Renamed a.txt → b.txt";
    QTest::newRow("to another folder") << "a.txt" << "other/a.txt" << "other/a.txt" << "workspace.file_moved"
                                       << "INFO  Moved a.txt → other/a.txt";
    // "y" is an existing folder, so "a.txt" goes into it instead of replacing it. The final path
    // "y/a.txt" has another parent, which makes this a move though the request named just "y".
    QTest::newRow("onto an existing folder") << "a.txt" << "y" << "y/a.txt" << "workspace.file_moved"
                                             << "INFO  Moved a.txt → y/a.txt";
    QTest::newRow("a folder to a new name") << "y" << "z" << "z" << "workspace.file_renamed"
                                            << "INFO  Renamed y → z";
}

void TestFileOperations::moveEvents()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, dest);
    QFETCH(QString, type);
    QFETCH(QString, logLine);
    put(QStringLiteral("a.txt"), "A");
    put(QStringLiteral("y/keep.txt"), "K");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("other"))));
    // Read before the operation, because the source path is gone afterwards. For the folder row
    // the content of the file inside stands in for the folder.
    const QByteArray before = bytes(from == QLatin1String("y") ? QStringLiteral("y/keep.txt") : from);

    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    // Every row goes through renamePath(), including those that end as a move: the event type
    // comes from the paths, not from the method called.
    const FileOpResult r = m_ops->renamePath(from, to, QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.path, from);
    QCOMPARE(r.dest, dest);
    QCOMPARE(r.destAbsolutePath, ws(dest));
    // A moved entry is not reported as created, whereas a copy sets the flag.
    QVERIFY(!r.created);
    QVERIFY(!QFileInfo::exists(ws(from)));
    QCOMPARE(bytes(from == QLatin1String("y") ? dest + QStringLiteral("/keep.txt") : dest), before);

    const QList<BusEvent> events = fileEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().type, type);
    // The full payload of a move: "path" still names the old place, which no longer exists, and
    // "dest" the new one.
    QCOMPARE(events.first().payload,
             (QJsonObject{{"ok", true}, {"path", from}, {"absolute_path", ws(from)}, {"created", false},
                          {"to_trash", false}, {"dest", dest}, {"dest_absolute_path", ws(dest)}, {"source", "ui"}}));
    QCOMPARE(logLines(log), QStringList{logLine});
}

void TestFileOperations::moveNoOpAndRefusals()
{
    put(QStringLiteral("d/f.txt"), "F");
    put(QStringLiteral("t.txt"), "T");
    put(QStringLiteral("u.txt"), "U");

    // Moving a file into the folder it is already in resolves to its own path. This counts as
    // success even under Policy::Fail, although that path is taken, because it is taken by the
    // source itself.
    const FileOpResult same = m_ops->movePath(QStringLiteral("d/f.txt"), QStringLiteral("d"), Policy::Fail,
                                              QStringLiteral("ui"));
    QVERIFY(same.ok);
    QCOMPARE(same.dest, QStringLiteral("d/f.txt"));
    QCOMPARE(bytes(QStringLiteral("d/f.txt")), QByteArray("F"));

    // KeepBoth resolves a name clash, not a folder moved into its own tree, so the refusal stands
    // under that policy as well.
    const FileOpResult intoItself = m_ops->movePath(QStringLiteral("d"), QStringLiteral("d/sub"), Policy::KeepBoth,
                                                    QStringLiteral("ui"));
    QCOMPARE(intoItself.code, QStringLiteral("invalid_destination"));
    QCOMPARE(intoItself.message, QStringLiteral("Cannot move a folder into itself"));

    const FileOpResult root = m_ops->movePath(QStringLiteral("/"), QStringLiteral("x"), Policy::Fail,
                                              QStringLiteral("ui"));
    QCOMPARE(root.code, QStringLiteral("root_protected"));
    QCOMPARE(root.message, QStringLiteral("Cannot move or rename the workspace root"));

    const FileOpResult taken = m_ops->renamePath(QStringLiteral("t.txt"), QStringLiteral("u.txt"), QStringLiteral("ui"));
    QCOMPARE(taken.code, QStringLiteral("already_exists"));
    QCOMPARE(bytes(QStringLiteral("u.txt")), QByteArray("U"));
    QCOMPARE(bytes(QStringLiteral("t.txt")), QByteArray("T"));
    // Covers the successful no-op at the top too: nothing moved, so nothing is announced.
    QVERIFY(fileEvents().isEmpty());
}

void TestFileOperations::moveKeepBoth()
{
    put(QStringLiteral("t.txt"), "T");
    put(QStringLiteral("u.txt"), "U");
    const FileOpResult r = m_ops->movePath(QStringLiteral("t.txt"), QStringLiteral("u.txt"), Policy::KeepBoth,
                                           QStringLiteral("ui"));
    QVERIFY(r.ok);
    // The free name is built from the destination "u.txt", not from the source "t.txt".
    QCOMPARE(r.dest, QStringLiteral("u copy.txt"));
    QCOMPARE(bytes(QStringLiteral("u copy.txt")), QByteArray("T"));
    QCOMPARE(bytes(QStringLiteral("u.txt")), QByteArray("U"));
    QVERIFY(!QFile::exists(ws(QStringLiteral("t.txt"))));
}

void TestFileOperations::caseOnlyRenameRenames()
{
    put(QStringLiteral("A.txt"), "upper");
    put(QStringLiteral("Dir/in.txt"), "in");
    const FileOpResult file = m_ops->renamePath(QStringLiteral("A.txt"), QStringLiteral("a.txt"), QStringLiteral("ui"));
    QVERIFY2(file.ok, qPrintable(file.message));
    QCOMPARE(file.dest, QStringLiteral("a.txt"));
    // The listing gives the name as stored. On a file system that ignores case, asking whether
    // "a.txt" exists would be true even if the rename had done nothing.
    QCOMPARE(QDir(m_root).entryList(QDir::Files), QStringList{"a.txt"});
    QCOMPARE(bytes(QStringLiteral("a.txt")), QByteArray("upper"));

    // The harder case where case is ignored: "dir" then seems to be an existing folder, and the
    // usual rule of moving into it would put the folder into itself.
    const FileOpResult folder = m_ops->renamePath(QStringLiteral("Dir"), QStringLiteral("dir"), QStringLiteral("ui"));
    QVERIFY2(folder.ok, qPrintable(folder.message));
    QCOMPARE(QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"dir"});
    QCOMPARE(bytes(QStringLiteral("dir/in.txt")), QByteArray("in"));

    const QList<BusEvent> events = fileEvents();
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).type, QStringLiteral("workspace.file_renamed"));
    QCOMPARE(events.at(1).type, QStringLiteral("workspace.file_renamed"));
}

void TestFileOperations::caseOnlyRenameNeverOverwrites()
{
    // Needs a file system that tells case apart, as the test relies on two separate files. Here
    // "a.txt" is a different entry and not the source under another spelling, so the rule that
    // lets a case-only rename through must not apply.
    put(QStringLiteral("A.txt"), "upper");
    put(QStringLiteral("a.txt"), "lower");
    const FileOpResult refused = m_ops->renamePath(QStringLiteral("A.txt"), QStringLiteral("a.txt"),
                                                   QStringLiteral("ui"));
    QCOMPARE(refused.code, QStringLiteral("already_exists"));
    QCOMPARE(bytes(QStringLiteral("A.txt")), QByteArray("upper"));
    QCOMPARE(bytes(QStringLiteral("a.txt")), QByteArray("lower"));
    QVERIFY(fileEvents().isEmpty());

    // KeepBoth treats it as an ordinary clash: "a.txt" is taken, so the source becomes "a
    // copy.txt" and the lowercase file keeps its content.
    const FileOpResult kept = m_ops->movePath(QStringLiteral("A.txt"), QStringLiteral("a.txt"), Policy::KeepBoth,
                                              QStringLiteral("ui"));
    QVERIFY(kept.ok);
    QCOMPARE(kept.dest, QStringLiteral("a copy.txt"));
    QCOMPARE(bytes(QStringLiteral("a copy.txt")), QByteArray("upper"));
    QCOMPARE(bytes(QStringLiteral("a.txt")), QByteArray("lower"));
}

void TestFileOperations::deleteToTrash()
{
    put(QStringLiteral("gone/x.txt"), "X");
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    const FileOpResult r = m_ops->removePath(QStringLiteral("gone"), false, QStringLiteral("ui"));
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(r.toTrash);
    QVERIFY(!r.created);
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("gone"))));
    // The home trash of the freedesktop layout, where the trashed entries themselves lie in
    // "files".
    const QString trashed = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files");
    // The pattern allows for a changed name, since a trash that already holds "gone" has to store
    // the next one under another.
    QVERIFY(!QDir(trashed).entryList({QStringLiteral("gone*")}, QDir::Dirs).isEmpty());
    QCOMPARE(fileEvents().size(), 1);
    QCOMPARE(fileEvents().first().type, QStringLiteral("workspace.file_deleted"));
    QCOMPARE(fileEvents().first().payload.value(QStringLiteral("to_trash")).toBool(), true);
    QCOMPARE(logLines(log), QStringList{"INFO  Moved to Trash: gone"});
}

void TestFileOperations::deleteWhenTrashFails()
{
    // A plain file where the trash folder should be makes every trash move fail.
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash");
    // An earlier test may have left a real trash folder here, and a plain file cannot be opened
    // for writing where a folder stands.
    QDir(trash).removeRecursively();
    {
        // The inner scope closes the file before the operation runs; the empty file left behind is
        // what blocks the trash.
        QFile blocker(trash);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    put(QStringLiteral("stay.txt"), "S");
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    const FileOpResult r = m_ops->removePath(QStringLiteral("stay.txt"), false, QStringLiteral("ui"));
    // Removed before the first check: a failing check returns at once, and the blocker would then
    // stay and break the trash for the tests that follow.
    QFile::remove(trash);
    QVERIFY(!r.ok);
    QCOMPARE(r.code, QStringLiteral("trash_failed"));
    QVERIFY(r.message.startsWith(QLatin1String("Could not move to the trash: ")));
    QCOMPARE(bytes(QStringLiteral("stay.txt")), QByteArray("S"));
    // "files" and "info" are the two subfolders of a trash. The checks make sure that a failed
    // attempt did not resolve them against the current directory and leave the file or its record
    // there.
    QVERIFY(!QFileInfo::exists(QDir::current().absoluteFilePath(QStringLiteral("files/stay.txt"))));
    QVERIFY(!QFileInfo::exists(QDir::current().absoluteFilePath(QStringLiteral("info/stay.txt.trashinfo"))));
    // A failed delete is silent on both the bus and the log; the caller learns of it from the
    // result alone.
    QVERIFY(fileEvents().isEmpty());
    QVERIFY(logLines(log).isEmpty());

    // Deleting for good does not depend on the trash, and is done only on an explicit request: the
    // failed call above did not fall back to it.
    const FileOpResult permanent = m_ops->removePath(QStringLiteral("stay.txt"), true, QStringLiteral("ui"));
    QVERIFY(permanent.ok);
    QVERIFY(!QFile::exists(ws(QStringLiteral("stay.txt"))));
}

void TestFileOperations::deletePermanentAndRefusals()
{
    put(QStringLiteral("tree/a/b.txt"));
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    const FileOpResult r = m_ops->removePath(QStringLiteral("tree"), true, QStringLiteral("cli"));
    QVERIFY(r.ok);
    QVERIFY(!r.toTrash);
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("tree"))));
    QCOMPARE(logLines(log), QStringList{"INFO  Deleted tree"});

    // The same path again, now gone: a missing entry is an error and not a silent success.
    const FileOpResult missing = m_ops->removePath(QStringLiteral("tree"), true, QStringLiteral("cli"));
    QCOMPARE(missing.code, QStringLiteral("not_found"));
    QCOMPARE(missing.message, QStringLiteral("Path not found"));
    const FileOpResult root = m_ops->removePath(QStringLiteral("."), true, QStringLiteral("cli"));
    QCOMPARE(root.code, QStringLiteral("root_protected"));
    QCOMPARE(root.message, QStringLiteral("Cannot delete the workspace root"));
    QVERIFY(QFileInfo(m_root).isDir());
    // Three calls, one event: neither the missing path nor the protected root announced anything.
    QCOMPARE(fileEvents().size(), 1);
}

void TestFileOperations::extraFolderTopIsNotProtected()
{
    const QString extra = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/extra");
    QVERIFY(QDir().mkpath(extra + QStringLiteral("/lib")));
    QVERIFY(m_workspace->addExtraFolder(extra));
    // "@extra/extra" addresses the top of the added folder, which may be copied, unlike the
    // workspace root. Its own name "extra" is used inside the root, and the reported source path
    // ends in a slash.
    const FileOpResult copied = m_ops->copyPath(QStringLiteral("@extra/extra"), QStringLiteral("."), Policy::Fail,
                                                QStringLiteral("ui"));
    QVERIFY2(copied.ok, qPrintable(copied.message));
    QCOMPARE(copied.path, QStringLiteral("@extra/extra/"));
    QCOMPARE(copied.dest, QStringLiteral("extra"));
    QVERIFY(QFileInfo(ws(QStringLiteral("extra/lib"))).isDir());

    // Missing parents are not created here, unlike below the workspace root in create(). The two
    // checks after it make sure that the path was not taken literally either, which would have
    // made an "@extra" folder in the root.
    const FileOpResult outside = m_ops->createFile(QStringLiteral("@extra/extra/no/such.txt"), QStringLiteral("ui"));
    QCOMPARE(outside.code, QStringLiteral("path_outside_workspace"));
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("@extra"))));
    QVERIFY(!QFileInfo::exists(extra + QStringLiteral("/no")));

    // The top of an extra folder can be deleted for good, while the same request for the root
    // gives root_protected.
    const FileOpResult removed = m_ops->removePath(QStringLiteral("@extra/extra"), true, QStringLiteral("ui"));
    QVERIFY2(removed.ok, qPrintable(removed.message));
    QVERIFY(!QFileInfo::exists(extra));
}

void TestFileOperations::noWorkspaceAndNoBus()
{
    put(QStringLiteral("f.txt"));
    m_workspace->close();
    // After close() the calls that need an existing entry get absolute paths to a file that is
    // really there, so a refusal cannot be put down to a missing source. Either of two codes is
    // accepted, as the test cares that nothing runs without a workspace, not which check stops it.
    const QList<FileOpResult> refused{
        m_ops->createFile(QStringLiteral("n.txt"), QStringLiteral("ui")),
        m_ops->createDirectory(QStringLiteral("n"), QStringLiteral("ui")),
        m_ops->removePath(ws(QStringLiteral("f.txt")), true, QStringLiteral("ui")),
        m_ops->copyPath(ws(QStringLiteral("f.txt")), ws(QStringLiteral("g.txt")), Policy::Fail, QStringLiteral("ui")),
        m_ops->movePath(ws(QStringLiteral("f.txt")), ws(QStringLiteral("g.txt")), Policy::Fail, QStringLiteral("ui")),
        m_ops->duplicate(ws(QStringLiteral("f.txt")), QStringLiteral("ui")),
    };
    for (const FileOpResult &r : refused) {
        QVERIFY(!r.ok);
        QVERIFY2(r.code == QLatin1String("workspace_required") || r.code == QLatin1String("unavailable"),
                 qPrintable(r.code));
    }
    // The entries of a braced list are evaluated in order, so all six calls have run by now, and
    // the file is still the sole entry.
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"f.txt"});

    // With neither workspace nor bus the service must answer with a result instead of following a
    // null pointer.
    const FileOpResult alone = FileOperationsService(nullptr, nullptr).removePath(QStringLiteral("f.txt"), true,
                                                                                QStringLiteral("ui"));
    QCOMPARE(alone.code, QStringLiteral("workspace_required"));
    QCOMPARE(alone.message, QStringLiteral("Open a workspace first"));

    QVERIFY(m_workspace->open(m_root).ok);
    // The workspace was closed and opened again since init(), so the mark is moved past whatever
    // that published.
    m_seq = m_bus->latestSeq();
    // Without a bus the operation still does its work on disk. The fixture's bus stays empty,
    // which shows that the event is dropped and not sent by another way.
    FileOperationsService quiet(m_workspace, nullptr);
    QVERIFY(quiet.renamePath(QStringLiteral("f.txt"), QStringLiteral("g.txt"), QStringLiteral("ui")).ok);
    QVERIFY(QFile::exists(ws(QStringLiteral("g.txt"))));
    QVERIFY(fileEvents().isEmpty());
}

void TestFileOperations::moveFallsBackToCopyAndRemove()
{
    // Handed to openSsh() below and never deleted here; the pointer is kept to look into the tree
    // directly, past the service.
    auto *backend = new RenameRefusingBackend;
    QVERIFY(backend->tree().write(QStringLiteral("/w/a/x.txt"), "X", IFileBackend::WriteMode::Truncate).ok);
    // A hidden file in a subfolder, so the fallback has to recurse and take dot files along when
    // the folder "a" is moved.
    QVERIFY(backend->tree().write(QStringLiteral("/w/a/sub/.y"), "Y", IFileBackend::WriteMode::Truncate).ok);
    QVERIFY(backend->tree().mkdir(QStringLiteral("/w/b"), true).ok);
    QVERIFY(m_workspace->openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, "dev@box", "/w"}, backend).ok);
    m_seq = m_bus->latestSeq();

    // The rename is refused, yet the move must succeed. Finding "X" at the new path and nothing at
    // the old one shows that both halves, copy and removal, took place.
    const FileOpResult file = m_ops->movePath(QStringLiteral("a/x.txt"), QStringLiteral("b"), Policy::Fail,
                                              QStringLiteral("tool"));
    QVERIFY2(file.ok, qPrintable(file.message));
    QCOMPARE(file.dest, QStringLiteral("b/x.txt"));
    QCOMPARE(file.destAbsolutePath, QStringLiteral("/w/b/x.txt"));
    QCOMPARE(backend->tree().read(QStringLiteral("/w/b/x.txt"), 0, -1).data, QByteArray("X"));
    QVERIFY(!backend->exists(QStringLiteral("/w/a/x.txt")));

    // By now "a" holds just "sub/.y", as "x.txt" has left. The whole folder goes the same way and
    // has to disappear, including its empty shell.
    const FileOpResult folder = m_ops->renamePath(QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("tool"));
    QVERIFY2(folder.ok, qPrintable(folder.message));
    QCOMPARE(backend->tree().read(QStringLiteral("/w/c/sub/.y"), 0, -1).data, QByteArray("Y"));
    QVERIFY(!backend->exists(QStringLiteral("/w/a")));

    const QList<BusEvent> events = fileEvents();
    // The fallback does not show in the events: one per request, with the type chosen from the
    // paths as for a plain rename, and no copy or delete events for the steps in between.
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).type, QStringLiteral("workspace.file_moved"));
    QCOMPARE(events.at(1).type, QStringLiteral("workspace.file_renamed"));

    // This backend has no trash: the delete fails and the folder stays.
    const FileOpResult trashed = m_ops->removePath(QStringLiteral("c"), false, QStringLiteral("tool"));
    QCOMPARE(trashed.code, QStringLiteral("trash_failed"));
    QCOMPARE(trashed.message, QStringLiteral("Could not move to the trash: No trash here"));
    QVERIFY(backend->exists(QStringLiteral("/w/c/sub/.y")));
    // Permanent removal does not use the refused trash call, so the folder that just survived can
    // still be deleted.
    QVERIFY(m_ops->removePath(QStringLiteral("c"), true, QStringLiteral("tool")).ok);
    QVERIFY(!backend->exists(QStringLiteral("/w/c")));
}

void TestFileOperations::resultJson()
{
    const QJsonObject failed = FileOpResult::fail(QStringLiteral("not_found"), QStringLiteral("Path not found")).toJson();
    // A failure keeps the common keys with empty or false values and adds an "error" object; there
    // are no "dest" keys at all.
    QCOMPARE(failed,
             (QJsonObject{{"ok", false}, {"path", ""}, {"absolute_path", ""}, {"created", false}, {"to_trash", false},
                          {"error", QJsonObject{{"code", "not_found"}, {"message", "Path not found"}}}}));
    FileOpResult moved;
    moved.ok = true;
    // The absolute destination is written only together with "dest". Set on its own it is left
    // out, and it appears as soon as "dest" has a value.
    moved.destAbsolutePath = QStringLiteral("/w/x");
    QVERIFY(!moved.toJson().contains(QStringLiteral("dest_absolute_path")));
    moved.dest = QStringLiteral("x");
    QCOMPARE(moved.toJson().value(QStringLiteral("dest_absolute_path")).toString(), QStringLiteral("/w/x"));
}

void TestFileOperations::operationOutlivesAClosedRemote_data()
{
    // The backend call at which the operation is stopped while the workspace closes, stored as an
    // int and cast back in the test.
    QTest::addColumn<int>("held");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("landed");
    QTest::newRow("new file, write held") << int(HeldCall::Write) << "create" << "/home/dev/p/new.txt";
    QTest::newRow("folder copy, listing held") << int(HeldCall::List) << "copy" << "/home/dev/p/e/f.txt";
    // Lands at the same path as the copy row; the difference is that the source folder "d" must be
    // gone afterwards.
    QTest::newRow("folder move by copy, listing held") << int(HeldCall::List) << "move" << "/home/dev/p/e/f.txt";
}

// The explorer runs operations of a remote workspace on the pool; the remote
// closing mid-way must neither free the backend nor move the rest of the
// work to another one.
void TestFileOperations::operationOutlivesAClosedRemote()
{
    QFETCH(int, held);
    QFETCH(QString, op);
    QFETCH(QString, landed);
    // Uses its own bus, workspace and service instead of the fixture, so closing the remote leaves
    // the members that cleanup() deletes out of it.
    EventBus bus;
    WorkspaceService workspace(&bus);
    FileOperationsService ops(&workspace, &bus);
    ReadGate gate;
    QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("a.txt"), "kept\n"));
    // The cast holds because openHeldRemote() has just installed this backend. The pointer is used
    // again after the close, which is valid only while the backend has not been freed.
    auto *remote = static_cast<HeldRemote *>(workspace.fileBackend());
    QVERIFY(remote->tree().mkdir(QStringLiteral("/home/dev/p/d"), false).ok);
    QVERIFY(remote->tree().write(QStringLiteral("/home/dev/p/d/f.txt"), "kept\n", IFileBackend::WriteMode::Truncate).ok);
    // With renames working, a folder move would need no listing and never reach the held call.
    // Refusing them forces the copy, which lists the folder.
    if (op == QLatin1String("move"))
        remote->refuseRenames = true;
    // Set after the tree is ready and right before the operation starts, so that the operation is
    // what runs into the gate.
    gate.call = HeldCall(held);
    // The service is captured by reference and must outlive the worker, which the wait in
    // done.result() ensures; the operation name is copied.
    QFuture<FileOpResult> done = QtConcurrent::run([&ops, op] {
        if (op == QLatin1String("create"))
            return ops.createFile(QStringLiteral("new.txt"), QStringLiteral("test"));
        if (op == QLatin1String("copy"))
            return ops.copyPath(QStringLiteral("d"), QStringLiteral("e"), Policy::Fail, QStringLiteral("test"));
        return ops.movePath(QStringLiteral("d"), QStringLiteral("e"), Policy::Fail, QStringLiteral("test"));
    });
    // Closes the workspace while the worker is stopped inside the chosen backend call. The
    // returned "entered" flag proves that the operation had got that far, as otherwise the test
    // would pass without testing anything.
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    // Blocks this thread without running its event loop. The backend's release, which needs that
    // loop, therefore cannot happen between here and the checks that still read the remote tree.
    const FileOpResult result = done.result();
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QVERIFY2(result.ok, qPrintable(result.message));
    // Freed only once the event loop runs again: the work is still on it.
    QVERIFY(!gate.backendGone);
    // The result must be on the remote that was open at the start, although the workspace had let
    // go of it before the operation finished.
    QVERIFY(remote->tree().stat(landed).exists);
    QCOMPARE(remote->tree().stat(QStringLiteral("/home/dev/p/d")).exists, op != QLatin1String("move"));
    // This wait runs the event loop, so the postponed release can happen now. It must come after
    // the last use of "remote", and it also shows that the backend is freed in the end, and before
    // the gate leaves scope.
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

// A class with Q_OBJECT in a source file needs its moc output included in that same file, below
// the class definition, or the slots cannot be found and linked.
VORLEX_TEST_MAIN(TestFileOperations)
#include "tst_fileoperations.moc"

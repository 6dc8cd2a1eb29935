/*
 * Drives LocalFileBackend, and the BeneathFs calls directly, against real files, links and
 * threads, to check that changes asked for inside a workspace stay inside it. The usual path is to
 * build a Tree with a workspace beside an outside folder, take a snapshot of the outside folder,
 * run an operation, then compare its result, the files and the snapshot. Resource limits, test
 * hooks and the openat2 switch act on the whole process, so they are held by scope guards: a
 * failed QVERIFY returns from its function at once and would otherwise leave them set for the
 * cases that follow.
 */
#include "core/settings/appsettings.h"
#include "core/app/beneathfs.h"
#include "core/workspace/localfilebackend.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUrl>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QTest>

#include <QDeadlineTimer>
#include <QScopeGuard>

#include <atomic>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {
using WriteMode = IFileBackend::WriteMode;

// Missing parent folders are made first, so a case can name a nested path directly. An existing
// file is truncated and rewritten in place: it keeps its inode, so other hard links to it see the
// new bytes too. A link at the path is followed.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the text "<missing>", which keeps it apart from an empty file
// when a comparison fails. Links are followed, so the bytes of a link's target are returned.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every entry below a folder with its content, links not followed.
QStringList snapshot(const QString &dir)
{
    QStringList out;
    // QDir::System is what brings dangling links into the walk, and QDir::Hidden the names that
    // start with a dot. Without them a stray entry of either kind would go unnoticed in a
    // comparison.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString line = QDir(dir).relativeFilePath(it.filePath());
        // The link test has to come first, because isFile() looks at the target and a link to a
        // file would be listed as a plain file. A file gives "keep.txt = keep", a link "name ->
        // target", and a folder its relative path alone.
        if (info.isSymLink())
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isFile())
            line += QStringLiteral(" = ") + QString::fromUtf8(fileContent(it.filePath()));
        out.append(line);
    }
    // Directory order is not defined, so the lines are sorted; two snapshots of an unchanged
    // folder then compare equal.
    out.sort();
    return out;
}

// A workspace "ws" and a folder "outside" beside it, both canonical paths.
struct Tree {
    // The members are initialised in the order they are declared, each path from the one before
    // it, so temp has to stay first. On destruction the order is reversed: the backend goes before
    // the folder it works on is deleted.
    QTemporaryDir temp{TestEnv::root() + QStringLiteral("/local-XXXXXX")};
    // Resolved once here, because the cases compare these paths with the canonical paths and link
    // targets the backend reports; a link somewhere above the temporary folder would make equal
    // places differ as text.
    QString base = QDir(temp.path()).canonicalPath();
    QString ws = base + QStringLiteral("/ws");
    QString outside = base + QStringLiteral("/outside");
    LocalFileBackend backend;

    Tree()
    {
        QDir().mkpath(ws);
        QDir().mkpath(outside);
        backend.setRoot(ws);
    }
    QString at(const QString &rel) const { return ws + QLatin1Char('/') + rel; }
    QString out(const QString &rel) const { return outside + QLatin1Char('/') + rel; }
    // The target is stored as given and need not exist, which is how dangling links are made. A
    // failing QVERIFY in here returns from this helper alone: the case is marked as failed but its
    // next lines still run.
    void link(const QString &target, const QString &rel) const { QVERIFY(QFile::link(target, at(rel))); }
};

// Caps the size of any file this process writes, for failures in the middle of a write.
class FileSizeLimit final {
public:
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead and the code under test sees an ordinary error.
    // The signal is therefore silenced before the limit is lowered.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = m_saved;
        // Lowers the soft limit and leaves the hard one alone, as an unprivileged process could
        // not raise a lowered hard limit again in the destructor.
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    // Undone in reverse order: the limit is lifted while the signal is still ignored, so there is
    // no moment at which a capped write could end the process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};
}

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data fills
// the rows for the slot of the same name, which then runs once per row, on the same object. That
// is why the class has no fields: what a row builds lives in locals and is gone before the next
// row.
class TestLocalBackend : public QObject {
    Q_OBJECT
private slots:
    void boundWithExtraRoots_data();
    void boundWithExtraRoots();
    void rootAndExtraRootSetters();
    void externalProtectionSwitchedOff();
    void skillFilesOutsideAreReadable();
    void statOfLinksAndRefusedPaths();
    void listPutsDirectoriesFirst();
    void removeTakesLinksNotTargets_data();
    void removeTakesLinksNotTargets();
    void refusedRemovals_data();
    void refusedRemovals();
    void changesThroughLinksLeadingOut_data();
    void changesThroughLinksLeadingOut();
    void failureMidWrite_data();
    void failureMidWrite();
    void trashLandsInXdgTrash();
    void namesNotUtf8StayTheirOwn();
    void trashOnAnotherFileSystem_data();
    void trashOnAnotherFileSystem();
    void watchReportsOutsideChanges();
    void watchFromWorkerThread();
    void smallCases();
    void linkSwapRaceNeverLeadsOut_data();
    void linkSwapRaceNeverLeadsOut();
    void batchSeams_data();
    void batchSeams();
    void batchWriteBackLeavesChangedFiles_data();
    void batchWriteBackLeavesChangedFiles();
    void batchLargerThanOpenFilesLeft_data();
    void batchLargerThanOpenFilesLeft();
};

// The outcome expected here depends on the path and not on whether something is there:
// "/ws/a/b.txt" is accepted without the case creating it.
void TestLocalBackend::boundWithExtraRoots_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("root itself") << "/ws" << true;
    QTest::newRow("inside root") << "/ws/a/b.txt" << true;
    QTest::newRow("inside extra root") << "/data/x" << true;
    // "/datax" starts with "/data" as text but is a sibling of it, so the comparison with a root
    // has to end at a path separator. In the next row "/ws/../etc/passwd" starts with the root as
    // text, yet names "/etc/passwd".
    QTest::newRow("extra root prefix sibling") << "/datax" << false;
    QTest::newRow("dot-dot out of the root") << "/ws/../etc/passwd" << false;
    QTest::newRow("relative path") << "a/b" << false;
    // This row and the next two carry the application's own folder names under an unrelated
    // parent. The name of a folder somewhere in the path must not be enough to let the path
    // through.
    QTest::newRow("tool output segment elsewhere") << "/srv/p/.vorlex/tool-output/r.txt" << false;
    QTest::newRow("terminals segment elsewhere") << "/srv/terminals/t1.txt" << false;
    QTest::newRow("missing skill file elsewhere") << "/srv/.vorlex/skills/s/SKILL.md" << false;
    QTest::newRow("plain outside file") << "/etc/hosts" << false;
}

void TestLocalBackend::boundWithExtraRoots()
{
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    LocalFileBackend backend;
    backend.setRoot(QStringLiteral("/ws"));
    backend.setExtraRoots({QStringLiteral("/data")});
    const FileStat st = backend.stat(path);
    // An empty error code is what counts as accepted; whether the entry exists is a separate
    // matter, and it is checked for the refused rows alone.
    QCOMPARE(st.errorCode.isEmpty(), accepted);
    if (!accepted) {
        QCOMPARE(st.errorCode, QStringLiteral("path_outside_workspace"));
        QCOMPARE(st.errorMessage, QStringLiteral("Path escapes the workspace root"));
        QVERIFY(!st.exists);
    }
}

void TestLocalBackend::rootAndExtraRootSetters()
{
    LocalFileBackend backend;
    // While no root is set, even a relative path brings no error. Once there is a root, the same
    // kind of path is refused, as the "relative path" row above expects.
    QVERIFY(backend.stat(QStringLiteral("relative/path")).errorCode.isEmpty());
    // Folder names are kept byte for byte, a blank at the end included.
    backend.setRoot(QStringLiteral("/ws/"));
    QCOMPARE(backend.root(), QStringLiteral("/ws"));
    // Traced through: "/data/" loses its slash, "/ws/" is the root itself and is dropped, the
    // second "/data" is a duplicate, "." and the empty string are dropped. "/more " and "/more"
    // both stay, as the blank makes them two different folders.
    backend.setExtraRoots({QStringLiteral("/data/"), QStringLiteral("/ws/"), QStringLiteral("/data"),
                           QStringLiteral("."), QStringLiteral(""), QStringLiteral("/more "), QStringLiteral("/more")});
    QCOMPARE(backend.extraRoots(), (QStringList{"/data", "/more ", "/more"}));
    // The slash goes but the blank before it stays, so the root becomes "/ws " and not "/ws".
    backend.setRoot(QStringLiteral("/ws /"));
    QCOMPARE(backend.root(), QStringLiteral("/ws "));
    // "." leaves the backend without a root, and the extra roots set earlier are gone as well.
    // Three blanks give no root either, even though a blank at the end of a real path is kept.
    backend.setRoot(QStringLiteral("."));
    QVERIFY(backend.root().isEmpty());
    QVERIFY(backend.extraRoots().isEmpty());
    backend.setRoot(QStringLiteral("   "));
    QVERIFY(backend.root().isEmpty());
}

// The backend exists before the setting is changed and is not rebuilt afterwards, so it has to
// pick up the new value by itself, in both directions.
void TestLocalBackend::externalProtectionSwitchedOff()
{
    Tree t;
    t.link(t.outside, QStringLiteral("outlink"));
    AppSettings settings;
    const QString target = t.out(QStringLiteral("free.txt"));

    // Refused while nothing has been switched off yet, which shows that the writes accepted below
    // owe that to the setting.
    QCOMPARE(t.backend.write(target, "x", WriteMode::Truncate).code, QStringLiteral("path_outside_workspace"));
    settings.store()->setValue(QStringLiteral("account/external_file_protection"), false);
    QVERIFY(t.backend.write(target, "x", WriteMode::Truncate).ok);
    QVERIFY(t.backend.write(t.at(QStringLiteral("outlink/through.txt")), "y", WriteMode::Truncate).ok);
    settings.store()->setValue(QStringLiteral("account/external_file_protection"), true);
    // Both ways out, the direct path and the one through the link, are refused again once the
    // protection is back. These attempts carry "z", so finding "x" at the end shows that they did
    // not touch the file.
    QCOMPARE(t.backend.write(target, "z", WriteMode::Truncate).code, QStringLiteral("path_outside_workspace"));
    QCOMPARE(t.backend.write(t.at(QStringLiteral("outlink/through.txt")), "z", WriteMode::Truncate).code,
             QStringLiteral("path_outside_workspace"));
    QCOMPARE(fileContent(target), QByteArray("x"));
}

// One kind of file outside the workspace may be read: SKILL.md in a skill's folder under the home
// folder. The case marks the edges of that exemption: a neighbouring file, the same layout
// elsewhere, any change, and a file that is not there.
void TestLocalBackend::skillFilesOutsideAreReadable()
{
    Tree t;
    // The user's own skills folder (HOME is a throw-away folder in tests).
    const QString skill = QDir::homePath() + QStringLiteral("/.vorlex/skills/review/SKILL.md");
    // Lies in the same folder as the readable file and is refused, so the exemption covers the one
    // file name and not the folder around it.
    const QString other = QDir::homePath() + QStringLiteral("/.vorlex/skills/review/notes.md");
    QVERIFY(writeFile(skill, "# review"));
    QVERIFY(writeFile(other, "notes"));
    const FileIoResult read = t.backend.read(skill, 0, -1);
    QVERIFY(read.ok);
    QCOMPARE(read.data, QByteArray("# review"));
    QCOMPARE(t.backend.read(other, 0, -1).code, QStringLiteral("path_outside_workspace"));
    // A skills folder anywhere else on disk is no exemption.
    const QString elsewhere = t.out(QStringLiteral("other/.vorlex/skills/review/SKILL.md"));
    QVERIFY(writeFile(elsewhere, "# review"));
    QCOMPARE(t.backend.read(elsewhere, 0, -1).code, QStringLiteral("path_outside_workspace"));

    // Read back only: no change there, and no new skill beside it.
    const QString outside = QStringLiteral("path_outside_workspace");
    QCOMPARE(t.backend.write(skill, "planted", WriteMode::Atomic).code, outside);
    QCOMPARE(t.backend.write(skill, "planted", WriteMode::Truncate).code, outside);
    QCOMPARE(t.backend.remove(skill, false).code, outside);
    // Moving the file into the workspace would take it away from where it is, so it counts as a
    // change although the destination is allowed.
    QCOMPARE(t.backend.rename(skill, t.at(QStringLiteral("s.md"))).code, outside);
    // The source "s.md" was never created, as the rename before it was refused. The expected code
    // is still the one for an outside path, so the refused destination takes precedence over the
    // missing source.
    QCOMPARE(t.backend.copyFile(t.at(QStringLiteral("s.md")), skill).code, outside);
    const QString planted = QDir::homePath() + QStringLiteral("/.vorlex/skills/planted/SKILL.md");
    QCOMPARE(t.backend.write(planted, "planted", WriteMode::ExclusiveNew).code, outside);
    // Nothing was created at this path, and reading it is refused as an outside path instead of
    // being reported as missing. The exemption thus needs a file that is really there.
    QCOMPARE(t.backend.read(planted, 0, -1).code, outside);
    QCOMPARE(fileContent(skill), QByteArray("# review"));
    QVERIFY(!QFileInfo::exists(planted));
}

void TestLocalBackend::statOfLinksAndRefusedPaths()
{
    Tree t;
    QVERIFY(writeFile(t.at(QStringLiteral("real/f.txt")), "12345"));
    t.link(t.at(QStringLiteral("real")), QStringLiteral("dirlink"));
    t.link(t.out(QStringLiteral("gone.txt")), QStringLiteral("dangling"));
    QVERIFY(writeFile(t.out(QStringLiteral("secret.txt")), "abc"));
    // Set explicitly so that the expected text does not depend on the umask: read and write for
    // the owner plus read for the group is "rw-r-----".
    QVERIFY(QFile::setPermissions(t.at(QStringLiteral("real/f.txt")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));

    // With the slash at the end the system would resolve the link to its folder. The result still
    // has to describe the link: isDir comes from the target, isSymlink from the entry, and path
    // and name come back without the slash.
    const FileStat dirLink = t.backend.stat(t.at(QStringLiteral("dirlink/")));
    QVERIFY(dirLink.exists && dirLink.isDir && dirLink.isSymlink && !dirLink.isFile && !dirLink.isJunction);
    QCOMPARE(dirLink.symlinkTarget, t.at(QStringLiteral("real")));
    QCOMPARE(dirLink.canonicalPath, t.at(QStringLiteral("real")));
    QCOMPARE(dirLink.path, t.at(QStringLiteral("dirlink")));
    QCOMPARE(dirLink.name, QStringLiteral("dirlink"));

    // Existence is a question to the target, so a dangling link does not exist but is still
    // reported as a link with its stored target. There is no real place to resolve to, hence the
    // empty canonical path.
    const FileStat dangling = t.backend.stat(t.at(QStringLiteral("dangling")));
    QVERIFY(!dangling.exists && dangling.isSymlink);
    QCOMPARE(dangling.symlinkTarget, t.out(QStringLiteral("gone.txt")));
    QVERIFY(dangling.canonicalPath.isEmpty());

    const FileStat file = t.backend.stat(t.at(QStringLiteral("real/./f.txt")));
    QCOMPARE(file.permissions, QStringLiteral("rw-r-----"));
    QCOMPARE(file.size, 5);
    // A folder is given size 0 and not the number the file system keeps for it, which differs
    // between file systems.
    QCOMPARE(t.backend.stat(t.at(QStringLiteral("real"))).size, 0);

    // A refused path reports exists as false even though the file is there, so a caller that asks
    // nothing else treats it as absent. Type, size and real path are filled in all the same, next
    // to the error code.
    const FileStat refused = t.backend.stat(t.out(QStringLiteral("secret.txt")));
    QVERIFY(!refused.exists);
    QCOMPARE(refused.errorCode, QStringLiteral("path_outside_workspace"));
    QVERIFY(refused.isFile);
    QCOMPARE(refused.size, 3);
    QCOMPARE(refused.canonicalPath, t.out(QStringLiteral("secret.txt")));
}

// Folders come first, then files, both in an order that puts capitals before small letters: C,
// y-link, z, then B, a. A link to a folder is sorted among the folders.
void TestLocalBackend::listPutsDirectoriesFirst()
{
    Tree t;
    for (const char *name : {"a", "B", ".hidden"})
        QVERIFY(writeFile(t.at(QLatin1String(name)), "x"));
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("z"))));
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("C"))));
    t.link(t.at(QStringLiteral("z")), QStringLiteral("y-link"));

    QStringList names;
    // With both options off, ".hidden" is missing from the result.
    QList<FileListEntry> entries = t.backend.list(t.ws, {false, false});
    for (const FileListEntry &entry : entries)
        names.append(entry.name);
    QCOMPARE(names, (QStringList{"C", "y-link", "z", "B", "a"}));
    // Refers to an element of the list, so it must not be used after entries is assigned again
    // below.
    const FileListEntry &link = entries.at(1);
    QVERIFY(link.isSymlink && link.isDir);
    QCOMPARE(link.canonicalPath, t.at(QStringLiteral("z")));
    QCOMPARE(link.path, t.at(QStringLiteral("y-link")));

    entries = t.backend.list(t.ws, {true, true});
    QCOMPARE(entries.size(), 6);
    // Index 3 is the first place after the three folders, and a dot sorts before "B".
    QCOMPARE(entries.at(3).name, QStringLiteral(".hidden"));
    QVERIFY(entries.at(3).isHidden);
}

// Each victim is a link or holds one, and each link leads to something outside, existing or not.
// The recursive rows are the ones in which following a link would empty an outside folder.
void TestLocalBackend::removeTakesLinksNotTargets_data()
{
    QTest::addColumn<QString>("victim");
    QTest::addColumn<bool>("recursive");
    QTest::newRow("dangling link") << "dangling" << false;
    QTest::newRow("link to an outside folder, recursive") << "outdir" << true;
    QTest::newRow("link to an outside file") << "outfile" << false;
    QTest::newRow("folder holding a link to an outside folder") << "holder" << true;
}

void TestLocalBackend::removeTakesLinksNotTargets()
{
    QFETCH(QString, victim);
    QFETCH(bool, recursive);
    Tree t;
    QVERIFY(writeFile(t.out(QStringLiteral("dir/keep.txt")), "keep"));
    QVERIFY(writeFile(t.out(QStringLiteral("file.txt")), "file"));
    t.link(t.out(QStringLiteral("missing")), QStringLiteral("dangling"));
    t.link(t.out(QStringLiteral("dir")), QStringLiteral("outdir"));
    t.link(t.out(QStringLiteral("file.txt")), QStringLiteral("outfile"));
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("holder"))));
    t.link(t.out(QStringLiteral("dir")), QStringLiteral("holder/inner"));
    const QStringList before = snapshot(t.outside);

    // Created after the tree is set up, so that it counts signals of the removal alone.
    QSignalSpy changed(&t.backend, &IFileBackend::entryChanged);
    const FileIoResult removed = t.backend.remove(t.at(victim), recursive);
    QVERIFY2(removed.ok, qPrintable(removed.message));
    // Both questions are needed: exists() looks at the target and would be false for a dangling
    // link that is still in place, while isSymLink() looks at the entry itself.
    QVERIFY(!QFileInfo(t.at(victim)).exists());
    QVERIFY(!QFileInfo(t.at(victim)).isSymLink());
    // One signal per call, also for "holder", where the folder and the link inside it both go.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(snapshot(t.outside), before);
}

// The paths are relative to the workspace; "other" is the destination of a rename or copy and
// stays empty for the remaining operations.
void TestLocalBackend::changesThroughLinksLeadingOut_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("write into folder link leading out") << "truncate" << "outdir/new.txt" << "" << false;
    QTest::newRow("atomic write onto file link leading out") << "atomic" << "outfile" << "" << false;
    QTest::newRow("truncate onto file link leading out") << "truncate" << "outfile" << "" << false;
    QTest::newRow("new file through dangling link leading out") << "exclusive" << "dangling" << "" << false;
    QTest::newRow("truncate through dangling link leading out") << "truncate" << "dangling" << "" << false;
    QTest::newRow("mkdir inside folder link leading out") << "mkdir" << "outdir/made" << "" << false;
    QTest::newRow("remove file inside folder link leading out") << "remove" << "outdir/keep.txt" << "" << false;
    QTest::newRow("rename into folder link leading out") << "rename" << "mine.txt" << "outdir/mine.txt" << false;
    QTest::newRow("rename out of folder link leading out") << "rename" << "outdir/keep.txt" << "took.txt" << false;
    QTest::newRow("copy onto file link leading out") << "copy" << "mine.txt" << "outfile" << false;
    QTest::newRow("copy into folder link leading out") << "copy" << "mine.txt" << "outdir/c.txt" << false;
    QTest::newRow("trash inside folder link leading out") << "trash" << "outdir/keep.txt" << "" << false;
    // "climb" points to "sub/..", and "sub" points to the outside folder "dir". Resolved link by
    // link, "climb/file.txt" is the existing outside/file.txt, although shortening "sub/.." as
    // text would give a path inside the workspace.
    QTest::newRow("link climbing out through another link") << "truncate" << "climb/file.txt" << "" << false;
    QTest::newRow("write through link to inside folder") << "truncate" << "inlink/new.txt" << "" << true;
    // Allowed, since removing or renaming a link changes an entry of the workspace and leaves its
    // target alone. The recursive flag is set for this operation, so the link must not be entered
    // either.
    QTest::newRow("remove a link leading out itself") << "remove" << "outdir" << "" << true;
    QTest::newRow("rename a link leading out itself") << "rename" << "outfile" << "moved-link" << true;
    QTest::newRow("copy from inside onto inside link") << "copy" << "mine.txt" << "inlink/copy.txt" << true;
    // The same link under a name that is not UTF-8 (byte 0xfe).
    const QString rawLink = QStringLiteral("outdir") + QChar(char16_t(0xDCFE));
    QTest::newRow("write into a link leading out named by a byte") << "truncate" << rawLink + "/new.txt" << "" << false;
    QTest::newRow("remove inside a link leading out named by a byte")
        << "remove" << rawLink + "/keep.txt" << "" << false;
    QTest::newRow("rename into a link leading out named by a byte") << "rename" << "mine.txt" << rawLink + "/m.txt"
                                                                     << false;
    QTest::newRow("remove a link named by a byte itself") << "remove" << rawLink << "" << true;
}

void TestLocalBackend::changesThroughLinksLeadingOut()
{
    QFETCH(QString, operation);
    QFETCH(QString, path);
    QFETCH(QString, other);
    QFETCH(bool, allowed);
    Tree t;
    QVERIFY(writeFile(t.out(QStringLiteral("dir/keep.txt")), "keep"));
    QVERIFY(writeFile(t.out(QStringLiteral("file.txt")), "file"));
    QVERIFY(writeFile(t.at(QStringLiteral("mine.txt")), "mine"));
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("real"))));
    // The stored target is relative, so it has to be resolved from the folder holding the link:
    // "ws/../outside/dir". The other links to outside made through the helper hold absolute
    // targets, so both forms are covered.
    QVERIFY(QFile::link(QStringLiteral("../outside/dir"), t.at(QStringLiteral("outdir"))));
    t.link(t.out(QStringLiteral("file.txt")), QStringLiteral("outfile"));
    t.link(t.out(QStringLiteral("new.txt")), QStringLiteral("dangling"));
    t.link(t.at(QStringLiteral("real")), QStringLiteral("inlink"));
    // Lexically "sub/.." is the workspace; through the link it is the outside folder.
    t.link(t.out(QStringLiteral("dir")), QStringLiteral("sub"));
    QVERIFY(QFile::link(QStringLiteral("sub/.."), t.at(QStringLiteral("climb"))));
    // Made with the system call, because the name needs the bare byte 0xfe at its end.
    QCOMPARE(::symlink("../outside/dir", (t.ws.toUtf8() + "/outdir\xfe").constData()), 0);
    // Qt's removal of the folder would miss a name that is not UTF-8.
    const auto unlinkRaw = qScopeGuard([&t] { ::unlink((t.ws.toUtf8() + "/outdir\xfe").constData()); });
    const QStringList before = snapshot(t.outside);

    FileIoResult result;
    const QString a = t.at(path);
    // For rows without a second path this is the workspace with a slash at the end; the operations
    // of those rows do not use it.
    const QString b = t.at(other);
    if (operation == QLatin1String("truncate"))
        result = t.backend.write(a, "changed", WriteMode::Truncate);
    else if (operation == QLatin1String("atomic"))
        result = t.backend.write(a, "changed", WriteMode::Atomic);
    else if (operation == QLatin1String("exclusive"))
        result = t.backend.write(a, "changed", WriteMode::ExclusiveNew);
    else if (operation == QLatin1String("mkdir"))
        result = t.backend.mkdir(a, true);
    else if (operation == QLatin1String("remove"))
        result = t.backend.remove(a, true);
    else if (operation == QLatin1String("rename"))
        result = t.backend.rename(a, b);
    else if (operation == QLatin1String("copy"))
        result = t.backend.copyFile(a, b);
    else if (operation == QLatin1String("trash"))
        result = t.backend.moveToTrash(a);

    QCOMPARE(result.ok, allowed);
    // Compared for the allowed rows as well: removing or renaming a link that leads out must not
    // change anything behind it.
    QCOMPARE(snapshot(t.outside), before);
    if (!allowed) {
        QCOMPARE(result.code, QStringLiteral("path_outside_workspace"));
        // "mine.txt" is the source of the refused renames and copies, so it shows that a refused
        // move has not already taken the file away.
        QCOMPARE(fileContent(t.at(QStringLiteral("mine.txt"))), QByteArray("mine"));
    }
}

// A row keeps the old content when the new bytes are put somewhere else first and take the name
// once they are complete. A truncating write works on the file itself, so an interruption costs
// the old content.
void TestLocalBackend::failureMidWrite_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("keepsOld");
    QTest::newRow("atomic write keeps the old content") << "atomic" << true;
    QTest::newRow("atomic write of a hard-linked file keeps the old content") << "atomic linked" << true;
    QTest::newRow("copy keeps the old destination") << "copy" << true;
    QTest::newRow("truncate write keeps what was written") << "truncate" << false;
}

void TestLocalBackend::failureMidWrite()
{
    QFETCH(QString, operation);
    QFETCH(bool, keepsOld);
    Tree t;
    // Four times the limit of 64 KiB set below, so the write starts normally and fails partway
    // through.
    const QByteArray big(256 * 1024, 'b');
    const QString target = t.at(QStringLiteral("target.txt"));
    QVERIFY(writeFile(target, "old content"));
    QVERIFY(writeFile(t.at(QStringLiteral("big.txt")), big));
    const bool linked = operation == QLatin1String("atomic linked");
    // A second name for the same file. An interrupted write must leave the content behind both
    // names as it was, so the old bytes may not be given up before the new ones are complete.
    if (linked)
        QVERIFY(::link(QFile::encodeName(target).constData(), QFile::encodeName(t.at(QStringLiteral("other.txt"))).constData()) == 0);

    FileIoResult result;
    {
        // Takes effect after "big.txt" has been written at full size, and ends with the block,
        // before the results are read and compared.
        FileSizeLimit limit(64 * 1024);
        if (operation.startsWith(QLatin1String("atomic")))
            result = t.backend.write(target, big, WriteMode::Atomic);
        else if (operation == QLatin1String("copy"))
            result = t.backend.copyFile(t.at(QStringLiteral("big.txt")), target);
        else
            result = t.backend.write(target, big, WriteMode::Truncate);
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("io_error"));
    if (keepsOld) {
        QCOMPARE(fileContent(target), QByteArray("old content"));
        // The files expected are "target.txt" and "big.txt", plus "other.txt" in the linked row.
        // One more would be a temporary file left behind by the failure; QDir::Hidden makes sure
        // that a name starting with a dot is counted.
        QCOMPARE(QDir(t.ws).entryList(QDir::Files | QDir::Hidden).size(), linked ? 3 : 2);
        if (linked)
            QCOMPARE(fileContent(t.at(QStringLiteral("other.txt"))), QByteArray("old content"));
    } else {
        // How much of the new content arrived depends on how the write was split up, so the check
        // goes no further than the old content being gone.
        QVERIFY(fileContent(target) != QByteArray("old content"));
    }
}

void TestLocalBackend::trashLandsInXdgTrash()
{
    Tree t;
    QVERIFY(writeFile(t.at(QStringLiteral("doomed.txt")), "bye"));
    QVERIFY(writeFile(t.at(QStringLiteral("folder/inner.txt")), "in"));
    QSignalSpy changed(&t.backend, &IFileBackend::entryChanged);
    QVERIFY(t.backend.moveToTrash(t.at(QStringLiteral("doomed.txt"))).ok);
    QVERIFY(t.backend.moveToTrash(t.at(QStringLiteral("folder"))).ok);
    // Moving to the trash sends no entryChanged, unlike remove(), which sends one signal per call.
    QCOMPARE(changed.size(), 0);
    QVERIFY(!QFileInfo::exists(t.at(QStringLiteral("doomed.txt"))));
    QVERIFY(!QFileInfo::exists(t.at(QStringLiteral("folder"))));

    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash";
    // Confirms that the data folder has been redirected below the test root, so the trash examined
    // here is not the one of the person running the tests.
    QVERIFY(trash.startsWith(TestEnv::root()));
    QCOMPARE(fileContent(trash + QStringLiteral("/files/doomed.txt")), QByteArray("bye"));
    QCOMPARE(fileContent(trash + QStringLiteral("/files/folder/inner.txt")), QByteArray("in"));
    QVERIFY(QFileInfo::exists(trash + QStringLiteral("/info/doomed.txt.trashinfo")));
}

// A name that is not UTF-8 goes to the trash as itself, its record naming its
// bytes; a read through such a link leading out is refused like any other.
void TestLocalBackend::namesNotUtf8StayTheirOwn()
{
    Tree t;
    const QByteArray ws = t.ws.toUtf8();
    // Opened through the system call, since the name has to contain the bare byte 0xff.
    const int fd = ::open((ws + "/\xff.txt").constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "bye", 3), ssize_t(3));
    ::close(fd);
    // U+FFFD is what a lossy decoder puts in place of a bad byte. If the name were converted that
    // way, this neighbour would be trashed instead of the file asked for, so its survival shows
    // that the two names stay apart.
    QVERIFY(writeFile(t.at(QStringLiteral("\ufffd.txt")), "stays"));
    const QString rawFile = t.at(QString(QChar(char16_t(0xDCFF))) + QStringLiteral(".txt"));
    const FileIoResult trashed = t.backend.moveToTrash(rawFile);
    QVERIFY2(trashed.ok, qPrintable(trashed.message));
    struct stat st;
    // Asks for the entry by its raw bytes, without a QString conversion in between that could hide
    // which of the two files is gone.
    QVERIFY(::lstat((ws + "/\xff.txt").constData(), &st) != 0);
    QCOMPARE(fileContent(t.at(QStringLiteral("\ufffd.txt"))), QByteArray("stays"));
    const QByteArray trash = (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash").toUtf8();
    QVERIFY(::lstat((trash + "/files/\xff.txt").constData(), &st) == 0);
    QByteArray info;
    {
        const int in = ::open((trash + "/info/\xff.txt.trashinfo").constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(in >= 0);
        info.resize(4096);
        info.resize(::read(in, info.data(), size_t(info.size())));
        ::close(in);
    }
    // The record holds the original path percent-encoded with the slashes kept. Byte 0xff becomes
    // %FF; going through U+FFFD it would have been %EF%BF%BD and could not be restored to the
    // right name.
    QVERIFY2(info.contains("\nPath=" + ws.toPercentEncoding("/") + "/%FF.txt\n"), info.constData());

    QVERIFY(writeFile(t.out(QStringLiteral("secret.txt")), "secret"));
    QCOMPARE(::symlink("../outside", (ws + "/out\xfe").constData()), 0);
    // Qt's removal of the folders would miss names that are not UTF-8.
    const auto unlinkRaw = qScopeGuard([&] {
        ::unlink((ws + "/out\xfe").constData());
        ::unlink((trash + "/files/\xff.txt").constData());
        ::unlink((trash + "/info/\xff.txt.trashinfo").constData());
    });
    const QString through = t.at(QStringLiteral("out") + QChar(char16_t(0xDCFE)) + QStringLiteral("/secret.txt"));
    const FileIoResult read = t.backend.read(through, 0, -1);
    QVERIFY(!read.ok);
    QCOMPARE(read.code, QStringLiteral("path_outside_workspace"));
}

// The columns choose who interferes: the workspace folder changing between check and move, or the
// trash folder itself being a link that leads elsewhere.
void TestLocalBackend::trashOnAnotherFileSystem_data()
{
    QTest::addColumn<bool>("swapAfterCheck");
    QTest::addColumn<bool>("trashIsLink");
    QTest::newRow("lands in the trash of its own file system") << false << false;
    QTest::newRow("folder swapped for a link leading out after the check") << true << false;
    QTest::newRow("trash folder a link leading out is refused") << false << true;
}

// The home trash is on another file system than the workspace; the entry goes
// to the trash at the top of its own, and only the entry that was checked.
void TestLocalBackend::trashOnAnotherFileSystem()
{
    QFETCH(bool, swapAfterCheck);
    QFETCH(bool, trashIsLink);
    const QString shm = QStringLiteral("/dev/shm");
    struct stat home;
    struct stat other;
    // Different device numbers mean different file systems. On the same one, a plain rename into
    // the home trash would work and the path tested here would not be taken.
    if (::stat(QFile::encodeName(TestEnv::root()).constData(), &home) != 0
        || ::stat(QFile::encodeName(shm).constData(), &other) != 0 || home.st_dev == other.st_dev)
        QSKIP("needs /dev/shm on another file system than the test's home folder");
    QTemporaryDir temp(shm + QStringLiteral("/vorlex-trash-XXXXXX"));
    QVERIFY(temp.isValid());
    const QString base = QDir(temp.path()).canonicalPath();
    const QString ws = base + QStringLiteral("/ws");
    const QString outside = base + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(ws + QStringLiteral("/sub")));
    QVERIFY(QDir().mkpath(outside));
    // "alt" is the counterpart of "sub" for the exchange: after it, "sub" is the link to the
    // outside folder and "alt" the real one.
    QVERIFY(QFile::link(outside, ws + QStringLiteral("/alt")));
    constexpr int kFiles = 50;
    for (int i = 0; i < kFiles; ++i) {
        // The same file names exist on both sides with different content, so a move that follows
        // the swapped link would succeed too, but it would take "bait" and show up in the outside
        // snapshot.
        QVERIFY(writeFile(ws + QStringLiteral("/sub/f%1.txt").arg(i), "inside"));
        QVERIFY(writeFile(outside + QStringLiteral("/f%1.txt").arg(i), "bait"));
    }
    const QStringList outsideBefore = snapshot(outside);

    // The per-user trash of the freedesktop specification, at the top of the file system:
    // ".Trash-" and the user id.
    const QString trash = QStorageInfo(ws).rootPath() + QStringLiteral("/.Trash-") + QString::number(::getuid());
    // exists() follows links and is false for a dangling one, so the link test is needed to notice
    // that the name is already taken.
    const bool trashExisted = QFileInfo::exists(trash) || QFileInfo(trash).isSymLink();
    if (trashIsLink && trashExisted)
        QSKIP("the trash of /dev/shm is in use; a link cannot stand in for it");
    // The random name of the temporary folder is part of each path trashed here, so it tells the
    // records of this run from others in the shared trash.
    const QString tag = QFileInfo(base).fileName();
    // Whatever this test put in the shared trash goes again.
    const auto cleanTrash = qScopeGuard([&] {
        const QDir info(trash + QStringLiteral("/info"));
        for (const QString &name : info.entryList({QStringLiteral("*.trashinfo")}, QDir::Files | QDir::Hidden)) {
            // The path in a record is percent-encoded and has to be decoded before the tag is
            // looked for. Records without the tag belong to someone else and stay.
            if (!QUrl::fromPercentEncoding(fileContent(info.filePath(name))).contains(tag))
                continue;
            // ".trashinfo" has ten characters, so "f0.txt.trashinfo" becomes "f0.txt", the name of
            // the matching entry under "files".
            const QString entry = trash + QStringLiteral("/files/") + name.chopped(10);
            if (QFileInfo(entry).isDir())
                QDir(entry).removeRecursively();
            else
                QFile::remove(entry);
            // Goes last, after the entry it describes, as its name and content are what lead to
            // that entry.
            QFile::remove(info.filePath(name));
        }
        if (trashIsLink) {
            // Removes the link itself; the outside folder behind it belongs to the temporary
            // folder and goes with that.
            QFile::remove(trash);
        } else if (!trashExisted) {
            // rmdir refuses a folder that is not empty, so entries put there by another program in
            // the meantime survive. The two inner folders go first, since the trash folder can be
            // removed only once it is empty.
            QDir().rmdir(trash + QStringLiteral("/files"));
            QDir().rmdir(trash + QStringLiteral("/info"));
            QDir().rmdir(trash);
        }
    });

    const QByteArray sub = QFile::encodeName(ws + QStringLiteral("/sub"));
    const QByteArray alt = QFile::encodeName(ws + QStringLiteral("/alt"));
    // Exchanges the two names in one atomic step, so neither of them is missing in between.
    // Calling it a second time restores the first arrangement.
    const auto exchange = [&] {
        QCOMPARE(::syscall(SYS_renameat2, AT_FDCWD, sub.constData(), AT_FDCWD, alt.constData(), 2 /* EXCHANGE */), 0L);
    };
    // The hook runs inside moveToTrash: by the time the file is moved, "sub" already names the
    // link. Whatever is found by path from then on is an outside file.
    if (swapAfterCheck)
        LocalFileBackendTesting::setTrashCheckedHook(exchange);
    // The hook is static and its function refers to locals of this case, so it has to be cleared
    // before they go out of scope.
    const auto unhook = qScopeGuard([] { LocalFileBackendTesting::setTrashCheckedHook({}); });
    LocalFileBackend backend;
    backend.setRoot(ws);
    if (trashIsLink) {
        QVERIFY(QFile::link(outside, trash));
        // The refusal has to leave the file where it was and put nothing into the folder behind
        // the link, neither the entry nor a record.
        const FileIoResult r = backend.moveToTrash(ws + QStringLiteral("/sub/f0.txt"));
        QVERIFY(!r.ok);
        QCOMPARE(r.code, QStringLiteral("io_error"));
        QVERIFY2(r.message.startsWith(QStringLiteral("The trash on the drive holding ") + ws), qPrintable(r.message));
        QCOMPARE(fileContent(ws + QStringLiteral("/sub/f0.txt")), QByteArray("inside"));
        QCOMPARE(snapshot(outside), outsideBefore);
        return;
    }
    int trashed = 0;
    for (int i = 0; i < kFiles; ++i) {
        const FileIoResult r = backend.moveToTrash(ws + QStringLiteral("/sub/f%1.txt").arg(i));
        // Swaps the names back after the hook's exchange, so each round starts with "sub" as the
        // real folder and the check in the next call sees an inside path.
        if (swapAfterCheck)
            exchange();
        QVERIFY2(r.ok, qPrintable(r.message));
        ++trashed;
    }
    QCOMPARE(snapshot(outside), outsideBefore);
    QCOMPARE(trashed, kFiles);
    // The real folder is back under "sub" after an even number of exchanges. Being empty shows
    // that all the files were taken from here and not from the outside folder.
    QVERIFY(QDir(ws + QStringLiteral("/sub")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    int found = 0;
    const QDir info(trash + QStringLiteral("/info"));
    for (const QString &name : info.entryList({QStringLiteral("*.trashinfo")}, QDir::Files | QDir::Hidden)) {
        const QByteArray record = fileContent(info.filePath(name));
        if (!QUrl::fromPercentEncoding(record).contains(tag))
            continue;
        // The record names the path that was asked for, under "sub", even in the row where the
        // folder was called "alt" at the moment of the move.
        QVERIFY2(QUrl::fromPercentEncoding(record).contains(QStringLiteral("Path=") + ws + QStringLiteral("/sub/f")),
                 record.constData());
        // "inside" and not "bait": the trashed file is the one that was checked, although a file
        // of the same name could be reached through the link.
        QCOMPARE(fileContent(trash + QStringLiteral("/files/") + name.chopped(10)), QByteArray("inside"));
        ++found;
    }
    QCOMPARE(found, kFiles);
    // Masks out the rights of group and others and expects none of them to be left: trashed files
    // must not become readable to other users of the shared file system.
    QCOMPARE(QFileInfo(trash).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther
                                                | QFileDevice::ReadGroup | QFileDevice::WriteGroup),
             QFileDevice::Permissions());
}

void TestLocalBackend::watchReportsOutsideChanges()
{
    Tree t;
    QVERIFY(writeFile(t.at(QStringLiteral("watched.txt")), "v1"));
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("dir"))));
    QSignalSpy changed(&t.backend, &IFileBackend::entryChanged);

    QVERIFY(t.backend.watch(t.at(QStringLiteral("watched.txt"))).ok);
    // Watching the same path a second time is accepted and not treated as an error.
    QVERIFY(t.backend.watch(t.at(QStringLiteral("watched.txt"))).ok);
    QVERIFY(t.backend.watch(t.at(QStringLiteral("dir"))).ok);
    // Accepted although there is no file yet. The later creation is expected as a change of "dir",
    // which is watched itself.
    QVERIFY(t.backend.watch(t.at(QStringLiteral("dir/not-yet.txt"))).ok);

    QVERIFY(writeFile(t.at(QStringLiteral("watched.txt")), "v2 longer"));
    // The notice arrives through the event loop, which QTRY_VERIFY keeps running while it waits.
    // It looks for the path among the signals instead of counting them, since one save can be
    // reported more than once.
    QTRY_VERIFY(changed.contains(QVariantList{t.at(QStringLiteral("watched.txt"))}));
    QVERIFY(writeFile(t.at(QStringLiteral("dir/not-yet.txt")), "here"));
    QTRY_VERIFY(changed.contains(QVariantList{t.at(QStringLiteral("dir"))}));

    const FileIoResult outside = t.backend.watch(t.outside);
    QCOMPARE(outside.code, QStringLiteral("path_outside_workspace"));
    t.backend.unwatchAll();
}

void TestLocalBackend::watchFromWorkerThread()
{
    Tree t;
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("w"))));
    QSignalSpy changed(&t.backend, &IFileBackend::entryChanged);
    QFuture<FileIoResult> future =
        QtConcurrent::run([&t] { return t.backend.watch(t.at(QStringLiteral("w"))); });
    // result() waits without running this thread's event loop, so watch() has to return its answer
    // without needing the backend's thread to handle anything first.
    QVERIFY(future.result().ok);
    // The watch itself is added on the backend's thread; a change made after it is seen.
    QCoreApplication::processEvents();
    QVERIFY(writeFile(t.at(QStringLiteral("w/x.txt")), "x"));
    QTRY_VERIFY(changed.contains(QVariantList{t.at(QStringLiteral("w"))}));
}

void TestLocalBackend::smallCases()
{
    Tree t;
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("d"))));
    // A folder passes the workspace check, so the failure has to come from the read itself, with a
    // message for the user.
    const FileIoResult readDir = t.backend.read(t.at(QStringLiteral("d")), 0, -1);
    QVERIFY(!readDir.ok);
    QCOMPARE(readDir.code, QStringLiteral("io_error"));
    QVERIFY(!readDir.message.isEmpty());

    QSignalSpy changed(&t.backend, &IFileBackend::entryChanged);
    // Asking for a folder that is already there succeeds, but nothing was created and so no change
    // is signalled.
    QVERIFY(t.backend.mkdir(t.at(QStringLiteral("d")), false).ok);
    QCOMPARE(changed.size(), 0);
    // With the second argument false the missing parent "x" is not created, so "x/y" fails. The
    // case of changes through links passes true.
    const FileIoResult noParent = t.backend.mkdir(t.at(QStringLiteral("x/y")), false);
    QCOMPARE(noParent.message, QStringLiteral("Could not create directory"));

    QVERIFY(writeFile(t.at(QStringLiteral("one")), "1"));
    QVERIFY(writeFile(t.at(QStringLiteral("two")), "2"));
    // An existing destination is not replaced, unlike with the plain rename call of POSIX; both
    // files keep their content.
    const FileIoResult onto = t.backend.rename(t.at(QStringLiteral("one")), t.at(QStringLiteral("two")));
    QCOMPARE(onto.message, QStringLiteral("Could not move path"));
    QCOMPARE(fileContent(t.at(QStringLiteral("one"))), QByteArray("1"));
    QCOMPARE(fileContent(t.at(QStringLiteral("two"))), QByteArray("2"));

    QVERIFY(writeFile(t.at(QStringLiteral("file")), "f"));
    // The parent of the target is a regular file. A write creates missing parent folders, and that
    // is the step that fails here, before a file is opened.
    const FileIoResult underFile = t.backend.write(t.at(QStringLiteral("file/x")), "x", WriteMode::Truncate);
    QCOMPARE(underFile.message, QStringLiteral("Could not create parent directory"));
}

// Both ways of resolving a path beneath the root have to hold: the openat2 call, and the walk for
// systems that lack it. On a kernel with openat2 the second would not run unless it is forced.
void TestLocalBackend::linkSwapRaceNeverLeadsOut_data()
{
    QTest::addColumn<bool>("withoutOpenat2");
    QTest::newRow("openat2 beneath the root") << false;
    QTest::newRow("walk per component") << true;
}

// One thread keeps exchanging the folder "sub" with a link to the outside
// folder while writes, copies, moves and deletes of "sub/..." go on: a check of
// the path followed by a use by name would reach some of the outside files.
void TestLocalBackend::linkSwapRaceNeverLeadsOut()
{
    QFETCH(bool, withoutOpenat2);
    // A switch for the whole process, which is why the guard below turns it off again however the
    // case ends.
    BeneathFs::setOpenat2Disabled(withoutOpenat2);
    const auto restore = qScopeGuard([] { BeneathFs::setOpenat2Disabled(false); });
    Tree t;
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("sub"))));
    t.link(t.outside, QStringLiteral("alt"));
    QVERIFY(writeFile(t.at(QStringLiteral("src.txt")), "source"));
    for (int i = 0; i < 50; ++i)
        QVERIFY(writeFile(t.out(QStringLiteral("f%1.txt").arg(i)), "bait"));
    const QStringList outsideBefore = snapshot(t.outside);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Encoded before the thread starts, so the thread works on fixed bytes and shares no QString
    // with the main loop.
    const QByteArray sub = QFile::encodeName(t.at(QStringLiteral("sub")));
    const QByteArray alt = QFile::encodeName(t.at(QStringLiteral("alt")));
    // From here until the join nothing may leave the function, so there is no QVERIFY in between:
    // destroying a running std::thread ends the process, and the thread uses locals by reference.
    std::thread swapper([&] {
        while (!stop.load()) {
            if (::syscall(SYS_renameat2, AT_FDCWD, sub.constData(), AT_FDCWD, alt.constData(), 2 /* EXCHANGE */) == 0)
                swaps.fetch_add(1);
        }
    });
    const QDeadlineTimer deadline(1500);
    int landedInside = 0;
    // Stops after 20000 rounds or 1.5 seconds, whichever is first. Operation and file are chosen
    // by i % 9 and i % 50; these share no divisor, so in 450 rounds each operation meets each file
    // name. Round 10 truncates f10.txt, round 12 copies onto f12.txt.
    for (int i = 0; i < 20000 && !deadline.hasExpired(); ++i) {
        const QString path = t.at(QStringLiteral("sub/f%1.txt").arg(i % 50));
        FileIoResult r;
        switch (i % 9) {
        case 0: r = t.backend.write(path, "a", WriteMode::Atomic); break;
        case 1: r = t.backend.write(path, "t", WriteMode::Truncate); break;
        // The round number makes the name new each time; otherwise an exclusive write would fail
        // on a file from an earlier round and not test the race.
        case 2: r = t.backend.write(path + QStringLiteral(".new%1").arg(i), "n", WriteMode::ExclusiveNew); break;
        case 3: r = t.backend.copyFile(t.at(QStringLiteral("src.txt")), path); break;
        case 4: r = t.backend.mkdir(t.at(QStringLiteral("sub/d%1").arg(i)), false); break;
        case 5: r = t.backend.remove(path, false); break;
        case 6: r = t.backend.rename(path, t.at(QStringLiteral("sub/moved%1").arg(i))); break;
        case 7: r = t.backend.moveToTrash(path); break;
        default: {
            // Accepts whatever is found, so a write-back is not held back by content and reaches
            // the stage where the path matters.
            const auto any = [](const WriteBackFound &) { return true; };
            const QList<FileIoResult> all = t.backend.writeBackAll(
                {{path, "b", any}, {t.at(QStringLiteral("sub/g%1.txt").arg(i % 50)), "b", any}}, 1024);
            r = all.value(0);
            break;
        }
        }
        // A refusal is a correct answer whenever "sub" happens to be the link, so single results
        // are not checked, just counted.
        landedInside += r.ok ? 1 : 0;
    }
    stop = true;
    swapper.join();
    // Without at least one exchange and one successful operation the comparison below would hold
    // for the trivial reason that nothing happened.
    QVERIFY(swaps.load() > 0);
    QVERIFY(landedInside > 0);
    QCOMPARE(snapshot(t.outside), outsideBefore);
    // The walk does not follow links, so it stays in the workspace. A temporary file of an
    // interrupted write would be found by "tmp" in its name, in "sub" or in "alt", whichever name
    // the real folder ended up with.
    QDirIterator it(t.ws, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        QVERIFY2(!it.fileName().contains(QLatin1String("tmp")), qPrintable(it.filePath()));
    }
}

void TestLocalBackend::refusedRemovals_data()
{
    // What Windows' refusal of a removal becomes for the callers.
    QTest::addColumn<uint>("systemError");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("systemText");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("sharing violation: busy") << 32u << false << "in use" << "file_busy" << "File is busy";
    QTest::newRow("lock violation: busy") << 33u << false << "locked" << "file_busy" << "File is busy";
    QTest::newRow("access denied, a read-only file") << 5u << false << "Access is denied." << "permission_denied"
                                                     << "Permission denied";
    QTest::newRow("another error in the system's words") << 1392u << false << "The file is corrupt." << "io_error"
                                                         << "The file is corrupt.";
    // An empty system text must not reach the user as an empty message, so a fixed sentence takes
    // its place. The row before it shows that a text, where there is one, is passed on unchanged.
    QTest::newRow("another error the system has no words for") << 4390u << false << "" << "io_error"
                                                               << "Could not remove file";
    // The same number 32 that means busy for a file gives a plain io_error for a folder, and the
    // system's text is dropped in favour of the fixed message.
    QTest::newRow("a folder, whatever held it") << 32u << true << "in use" << "io_error"
                                                << "Could not remove directory";
    QTest::newRow("a non-empty folder") << 145u << true << "The directory is not empty." << "io_error"
                                        << "Could not remove directory";
}

void TestLocalBackend::refusedRemovals()
{
    QFETCH(uint, systemError);
    QFETCH(bool, folder);
    QFETCH(QString, systemText);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // Takes number, kind and text as plain arguments and needs no backend, so the handling of
    // Windows errors can be checked on a system that never produces them.
    const FileIoResult result = LocalFileBackend::removeFailure(systemError, folder, systemText);
    QVERIFY(!result.ok);
    QCOMPARE(result.code, code);
    QCOMPARE(result.message, message);
}


// "error" is the errno value expected for the middle file: 0 for success, -1 for a failure whose
// value is left open. "bAfter" describes what is found under its name afterwards.
void TestLocalBackend::batchSeams_data()
{
    QTest::addColumn<bool>("batch");
    QTest::addColumn<QString>("seam");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("bAfter");
    // Each seam runs twice, through writeAtomic for one file at a time and through
    // writeAtomicBatch, with the same expectations, so the two cannot drift apart.
    for (const bool batch : {false, true}) {
        const char *how = batch ? "batch: " : "one file: ";
        QTest::newRow(qPrintable(how + QStringLiteral("target swapped for a link to an outside file before the rename")))
            << batch << "target link" << EAGAIN << "-> outside";
        QTest::newRow(qPrintable(how + QStringLiteral("target swapped for another file before the rename")))
            << batch << "target other file" << EAGAIN << "other";
        QTest::newRow(qPrintable(how + QStringLiteral("target replaced by a folder before the rename")))
            << batch << "target folder" << -1 << "folder";
        QTest::newRow(qPrintable(how + QStringLiteral("temporary file swapped for a link to an outside file")))
            << batch << "temp link" << EAGAIN << "old b";
        QTest::newRow(qPrintable(how + QStringLiteral("temporary file replaced by a folder")))
            << batch << "temp folder" << -1 << "old b";
        QTest::newRow(qPrintable(how + QStringLiteral("read-only file"))) << batch << "read-only" << EACCES << "old b";
        // The failure is brought about by the file size limit, so the value is EFBIG and not the
        // ENOSPC of a disk that is really full.
        QTest::newRow(qPrintable(how + QStringLiteral("disk full in the middle file")))
            << batch << "full" << EFBIG << "old b";
        QTest::newRow(qPrintable(how + QStringLiteral("nothing in the way"))) << batch << "none" << 0 << "new b";
        QTest::newRow(qPrintable(how + QStringLiteral("hard-linked file, rewritten through itself")))
            << batch << "hard link" << 0 << "new b";
    }
}

// Three files a, b, c written in one go; b meets the seam. The others are
// written with their owner's mode kept, b is refused and left as the seam
// left it, nothing outside changes and no temporary file stays behind.
void TestLocalBackend::batchSeams()
{
    QFETCH(bool, batch);
    QFETCH(QString, seam);
    QFETCH(int, error);
    QFETCH(QString, bAfter);
    Tree t;
    QVERIFY(writeFile(t.out(QStringLiteral("secret")), "secret"));
    const QStringList names{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")};
    for (const QString &name : names)
        QVERIFY(writeFile(t.at(name), "old " + name.left(1).toLatin1()));
    // The files get different modes, 0600 for "a.txt" and 0740 for "c.txt", so that a replacement
    // created with default rights would be noticed.
    QVERIFY(QFile::setPermissions(t.at(QStringLiteral("a.txt")), QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(QFile::setPermissions(t.at(QStringLiteral("c.txt")), QFile::ReadOwner | QFile::WriteOwner
                                                                   | QFile::ExeOwner | QFile::ReadGroup));
    if (seam == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(t.at(QStringLiteral("b.txt")), QFile::ReadOwner));
    // The second name is placed outside the workspace and before the snapshot. A write through the
    // file itself changes its content there too, so this seam has its own check at the end.
    if (seam == QLatin1String("hard link"))
        QCOMPARE(::link(QFile::encodeName(t.at(QStringLiteral("b.txt"))).constData(),
                        QFile::encodeName(t.out(QStringLiteral("b-link"))).constData()), 0);
    const QStringList outsideBefore = snapshot(t.outside);
    const QString b = t.at(QStringLiteral("b.txt"));
    // Finds the temporary file by the marker in its name, or gives an empty string when there is
    // none. It is used twice: to meddle with the file during a write and to look for leftovers
    // afterwards.
    const auto tempName = [&t]() -> QString {
        const QStringList entries = QDir(t.ws).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
        for (const QString &entry : entries) {
            if (entry.contains(QLatin1String(".vorlex-tmp-")))
                return t.at(entry);
        }
        return {};
    };
    // Called from mayCommit of "b.txt", when the new content already lies in the temporary file
    // but has not yet taken the name. That is the gap in which another process could exchange
    // either entry.
    const auto swap = [&] {
        if (seam == QLatin1String("target link")) {
            QVERIFY(QFile::remove(b));
            QVERIFY(QFile::link(t.out(QStringLiteral("secret")), b));
        } else if (seam == QLatin1String("target other file")) {
            QVERIFY(QFile::remove(b));
            QVERIFY(writeFile(b, "other"));
        } else if (seam == QLatin1String("target folder")) {
            QVERIFY(QFile::remove(b));
            QVERIFY(QDir().mkdir(b));
        } else if (seam.startsWith(QLatin1String("temp"))) {
            const QString temp = tempName();
            // If no temporary file existed at this moment, the seam would change nothing and the
            // row would test an undisturbed write.
            QVERIFY(!temp.isEmpty());
            QVERIFY(QFile::remove(temp));
            if (seam == QLatin1String("temp link"))
                QVERIFY(QFile::link(t.out(QStringLiteral("secret")), temp));
            else
                QVERIFY(QDir().mkdir(temp));
        }
    };
    // The writes below keep just the number of this descriptor, so the object that owns it has to
    // outlive them.
    const BeneathFs::Fd folder = BeneathFs::openBase(t.ws);
    QVERIFY(folder.isValid());
    const QByteArray big(256 * 1024, 'b');
    const bool full = seam == QLatin1String("full");
    QList<BeneathFs::AtomicWrite> writes;
    for (const QString &name : names) {
        BeneathFs::AtomicWrite w;
        w.folderFd = folder.get();
        w.name = QFile::encodeName(name);
        // In the "full" row "b.txt" alone exceeds the limit; "new a" and "new c" are a few bytes
        // long and must still get through.
        const QByteArray content = full && name == QLatin1String("b.txt") ? big : "new " + name.left(1).toLatin1();
        // The content is captured by value, because fill runs after this loop has ended and its
        // variables are gone.
        w.fill = [content](int fd) { return BeneathFs::writeAll(fd, content); };
        if (name == QLatin1String("b.txt"))
            w.mayCommit = [&] {
                swap();
                return true;
            };
        writes.append(w);
    }
    QList<int> errors;
    {
        // Optional, so that the limit exists in the "full" row alone. It ends with the block,
        // before the results are compared.
        std::optional<FileSizeLimit> limit;
        if (full)
            limit.emplace(64 * 1024);
        if (batch) {
            errors = BeneathFs::writeAtomicBatch(writes);
        } else {
            // errno is read straight after the call that failed, before another call can overwrite
            // it. This gives a list in the order of the writes, of the same shape as the one the
            // batch returns.
            for (const BeneathFs::AtomicWrite &w : std::as_const(writes))
                errors.append(BeneathFs::writeAtomic(w.folderFd, w.name, w.fill, w.mode, w.mayCommit) ? 0 : errno);
        }
    }
    QCOMPARE(errors.size(), 3);
    QCOMPARE(errors.at(0), 0);
    QCOMPARE(errors.at(2), 0);
    // For the rows with -1 any error will do, as long as the write was not reported as a success.
    if (error < 0)
        QVERIFY(errors.at(1) != 0);
    else
        QCOMPARE(errors.at(1), error);
    QCOMPARE(fileContent(t.at(QStringLiteral("a.txt"))), QByteArray("new a"));
    QCOMPARE(fileContent(t.at(QStringLiteral("c.txt"))), QByteArray("new c"));
    // For a file owned by the current user Qt sets the User flags along with the Owner flags, so
    // mode 0600 shows up as four flags.
    QCOMPARE(QFile::permissions(t.at(QStringLiteral("a.txt"))), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(QFileInfo(t.at(QStringLiteral("c.txt"))).isExecutable());
    const QFileInfo after(b);
    // The link has to be looked at itself: reading "b.txt" would follow it to the outside file and
    // say nothing about whether the link is still in place.
    if (bAfter == QLatin1String("-> outside"))
        QCOMPARE(after.symLinkTarget(), t.out(QStringLiteral("secret")));
    else if (bAfter == QLatin1String("folder"))
        QVERIFY(after.isDir() && !after.isSymLink());
    else
        QCOMPARE(fileContent(b), bAfter.toLatin1());
    // The outside name shows the new content, so the file was rewritten in place and is still one
    // file with two names. Replaced by a rename, it would have left "old b" here.
    if (seam == QLatin1String("hard link"))
        QCOMPARE(fileContent(t.out(QStringLiteral("b-link"))), QByteArray("new b"));
    else
        QCOMPARE(snapshot(t.outside), outsideBefore);
    // An entry a seam put under the temporary name is someone else's: left, but never renamed in.
    const QString left = tempName();
    if (!seam.startsWith(QLatin1String("temp")))
        QVERIFY2(left.isEmpty(), qPrintable(left));
}

// "code" is what the middle file of three reports, empty for success. The rows differ in when the
// file changes: before the batch starts, or in the gap after it has begun.
void TestLocalBackend::batchWriteBackLeavesChangedFiles_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("code");
    QTest::newRow("edited by another process after the batch began") << "gap edit" << "changed_since";
    QTest::newRow("saved again with the same text after the batch began") << "gap same text" << "changed_since";
    QTest::newRow("edited before the batch looked") << "before" << "changed_since";
    QTest::newRow("a link to an outside file") << "link out" << "path_outside_workspace";
    QTest::newRow("nothing changed") << "none" << "";
}

// Through the backend, as the explorer's replace writes: each file only
// while it holds what was read; the others of the batch are written.
void TestLocalBackend::batchWriteBackLeavesChangedFiles()
{
    QFETCH(QString, change);
    QFETCH(QString, code);
    Tree t;
    // Holds the same text the batch expects in "sub/b.txt". With the link in place a comparison of
    // content would pass, so the refusal has to come from where the link leads.
    QVERIFY(writeFile(t.out(QStringLiteral("secret")), "old b"));
    QVERIFY(QDir().mkpath(t.at(QStringLiteral("sub"))));
    const QStringList names{QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"), QStringLiteral("c.txt")};
    // The letter is taken from the end of the name, so the folder does not matter: "sub/b.txt"
    // gives "b.txt", then "b", and the content "old b".
    for (const QString &name : names)
        QVERIFY(writeFile(t.at(name), "old " + name.right(5).left(1).toLatin1()));
    const QString b = t.at(QStringLiteral("sub/b.txt"));
    if (change == QLatin1String("link out")) {
        QVERIFY(QFile::remove(b));
        QVERIFY(QFile::link(t.out(QStringLiteral("secret")), b));
    }
    QList<WriteBackItem> items;
    for (const QString &name : names) {
        const QByteArray was = "old " + name.right(5).left(1).toLatin1();
        // This is the caller's condition for writing: a regular file that still has the text read
        // earlier. The text is captured by value, as the function outlives the loop variable.
        items.append({t.at(name), "new " + name.right(5).left(1).toLatin1(),
                      [was](const WriteBackFound &found) { return found.regular && found.content == was; }});
    }
    if (change == QLatin1String("before"))
        QVERIFY(writeFile(b, "edited"));
    // The hook is handed the path of the file being written and acts for the middle one alone, so
    // the other two show that a refusal does not stop the batch.
    IFileBackend::setWriteBackGapForTests([&](const QString &path) {
        if (path != b)
            return;
        if (change == QLatin1String("gap edit"))
            QVERIFY(writeFile(b, "edited"));
        if (change == QLatin1String("gap same text")) {
            // Another inode with the same bytes: still not the file that was read.
            QVERIFY(QFile::remove(b));
            QVERIFY(writeFile(b, "old b"));
        }
    });
    const auto restore = qScopeGuard([] { IFileBackend::setWriteBackGapForTests({}); });
    const QList<FileIoResult> results = t.backend.writeBackAll(items, 1024);
    QCOMPARE(results.size(), 3);
    QVERIFY(results.at(0).ok);
    QVERIFY(results.at(2).ok);
    QCOMPARE(results.at(1).ok, code.isEmpty());
    QCOMPARE(results.at(1).code, code);
    QCOMPARE(fileContent(t.at(QStringLiteral("a.txt"))), QByteArray("new a"));
    QCOMPARE(fileContent(t.at(QStringLiteral("c.txt"))), QByteArray("new c"));
    // Traced: "gap edit" contains "edit" and "before" is named, so both expect "edited". "gap same
    // text" expects the "old b" just saved again, and "link out" reads "old b" from the outside
    // file through the link.
    const QByteArray bWant = code.isEmpty() ? "new b"
        : change.contains(QLatin1String("edit")) || change == QLatin1String("before") ? "edited"
                                                                                      : "old b";
    QCOMPARE(fileContent(b), bWant);
    QCOMPARE(fileContent(t.out(QStringLiteral("secret"))), QByteArray("old b"));
}

// Both rows hold twice as many files as there are descriptors left. Spread over 40 folders, the
// batch also has to cope with many parent folders and not just many files.
void TestLocalBackend::batchLargerThanOpenFilesLeft_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("folders");
    QTest::newRow("600 files in one folder, 300 descriptors left") << 600 << 1;
    QTest::newRow("600 files in 40 folders, 300 descriptors left") << 600 << 40;
}

// A batch of any size is written as sed -i writes it, file after file: it
// never needs a descriptor for each of its files at once.
void TestLocalBackend::batchLargerThanOpenFilesLeft()
{
    QFETCH(int, files);
    QFETCH(int, folders);
    Tree t;
    QList<WriteBackItem> items;
    for (int i = 0; i < files; ++i) {
        // With 40 folders, file 41 goes to "d1/f41.txt", and each folder receives 15 files. With
        // one folder they all land in "d0".
        const QString path = t.at(QStringLiteral("d%1/f%2.txt").arg(i % folders).arg(i));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeFile(path, "old"));
        // The number makes each new content different, so a result written to the wrong file would
        // be noticed at the end.
        items.append({path, "new " + QByteArray::number(i),
                      [](const WriteBackFound &found) { return found.regular && found.content == "old"; }});
    }
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The limit applies to the number of a descriptor, not to how many are open, so it has to be
    // measured from the highest number in use.
    int highest = 0;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        highest = qMax(highest, name.toInt());
    rlimit lowered = saved;
    // If the highest number is 9, the limit becomes 309 and the numbers 10 to 308 can still be
    // handed out: roughly 300 for 600 files.
    lowered.rlim_cur = rlim_t(highest + 300);
    // Skipped when the current limit is already at or below the value wanted, since setting it
    // would then raise the limit or leave it unchanged.
    if (lowered.rlim_cur >= saved.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        QSKIP("The open file limit cannot be lowered here");
    QList<FileIoResult> results;
    {
        // The limit is back before the results are checked, so a shortage in the comparisons
        // cannot be mistaken for one in the batch.
        const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &saved); });
        results = t.backend.writeBackAll(items, 1024);
    }
    QCOMPARE(results.size(), files);
    for (int i = 0; i < files; ++i) {
        QVERIFY2(results.at(i).ok, qPrintable(QStringLiteral("file %1: %2").arg(i).arg(results.at(i).message)));
        QCOMPARE(fileContent(items.at(i).path), items.at(i).bytes);
    }
}

// The include that follows is needed because a class with Q_OBJECT is defined in a source file and
// not in a header; the code moc generates for it has to be compiled here, after the class.
VORLEX_TEST_MAIN(TestLocalBackend)
#include "tst_localbackend.moc"

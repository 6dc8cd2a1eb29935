/*
 * Checks how IndexStorage names, places, writes and reads back a workspace's search index. A
 * repository's HEAD gives a key, the root and key give a folder, persist fills that folder and
 * removes surplus ones, and a separate group of tests covers the bytes of the state file. The file
 * tests work on real temporary folders holding links, pipes and git repositories, while the remote
 * HEAD test goes through a backend object. The test class holds no data of its own, so each test
 * builds what it needs and none relies on another having run first.
 */
#include "core/app/filebackendpaths.h"
#include "core/index/indexstorage.h"
#include "core/index/ngramindex.h"
#include "tests/index/indextestutil.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

using namespace IndexTest;

namespace {
// Forty lower-case hex digits, so it passes as a key. It contains letters, which gives the
// upper-case rows something to change, and it differs from the keys of one repeated digit used in
// the pruning test.
const QString kSha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// Builds an index of exactly one file, a.cpp, so a test that adds another can tell the two apart
// by fileCount(). The commit is set to the key it will be stored under, because
// persistSwapsGenerations compares it after loading.
NgramIndex smallIndex(const QString &commit)
{
    NgramIndex index;
    index.commit = commit;
    index.upsertFile(QStringLiteral("a.cpp"), QStringLiteral("int alphaValue = 1;"));
    return index;
}

// Sets both access and modification time to the given number of seconds before now. Times are
// whole seconds here, so callers should space ages well apart: an order left to how fast folders
// are created would vary between runs.
void setAge(const QString &path, int secondsAgo)
{
    const time_t when = time(nullptr) - secondsAgo;
    struct utimbuf times{when, when};
    ::utime(QFile::encodeName(path).constData(), &times);
}
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot of the same name without that ending, and the column names and
// types there must match the QFETCH lines, or the test aborts.
class TestIndexStorage : public QObject {
    Q_OBJECT
private slots:
    void remoteRootsKeptApartByTheirBytes_data();
    void remoteRootsKeptApartByTheirBytes();
    void stateRoundTripAndDamage_data();
    void stateRoundTripAndDamage();
    void stateOfManyChunks_data();
    void stateOfManyChunks();
    void olderStateStillLoads_data();
    void olderStateStillLoads();
    void stateFileReads_data();
    void stateFileReads();
    void validKeys_data();
    void validKeys();
    void headOfRealRepositories();
    void hostileHeads_data();
    void hostileHeads();
    void remoteHead();
    void folders();
    void persistSwapsGenerations();
    void persistKeepsFourOtherKeys();
    void persistRefusesLinkOut();
};

// The kind decides what is put at the path. The size only has an effect for "file" and "link", the
// two kinds for which bytes are written.
void TestIndexStorage::stateFileReads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size");
    // Read whole or not at all; none of them waits.
    QTest::newRow("smaller than a slice") << QStringLiteral("file") << qint64(1000);
    // This is 9 * 1048576 + 321 = 9437505 bytes. It is not a multiple of four, so the length of
    // the final partial read matters too.
    QTest::newRow("several slices, the last one part") << QStringLiteral("file") << (qint64(9) << 20) + 321;
    // Exactly 12582912 bytes, with no remainder: a reader that expects a short last slice would go
    // wrong here.
    QTest::newRow("several whole slices") << QStringLiteral("file") << (qint64(12) << 20);
    // An empty regular file must give a present but empty array, unlike the missing file below,
    // which must give no value at all.
    QTest::newRow("empty") << QStringLiteral("file") << qint64(0);
    // Opening a pipe for reading normally blocks until something opens it for writing. A reader
    // that did so would hang this row instead of failing it.
    QTest::newRow("a pipe with no writer") << QStringLiteral("fifo") << qint64(0);
    // The target is an ordinary file that could be read in full, so a refusal can only be due to
    // the link.
    QTest::newRow("a link to a large state") << QStringLiteral("link") << (qint64(9) << 20);
    QTest::newRow("a folder") << QStringLiteral("folder") << qint64(0);
    QTest::newRow("missing") << QStringLiteral("missing") << qint64(0);
}

// Puts one kind of object at the path and reads it with readStateFile. Only a regular file may
// come back, and then byte for byte; a link, a pipe, a folder or nothing at all must give no
// value.
void TestIndexStorage::stateFileReads()
{
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.bin"));
    // The words are multiples of an odd number cut to 32 bits, so none repeats within 2^32 words.
    // For a size that is not a multiple of four the last one to three bytes stay unset, which does
    // not disturb the result: the file is written from this same buffer and compared with it.
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    // Every 4-byte word differs, so a slice read into the wrong place shows.
    for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4)
        qToLittleEndian(quint32(i / 4 * 2654435761u), bytes.data() + i);
    // For a link the bytes go to another name, leaving the path itself free for the link. For the
    // other kinds the target is the path.
    const QString target = kind == QLatin1String("link") ? dir.filePath(QStringLiteral("elsewhere.bin")) : path;
    if (kind == QLatin1String("file") || kind == QLatin1String("link"))
        QVERIFY(writeFile(target, bytes));
    // The kind "missing" matches none of these branches, so nothing exists at the path when it is
    // read.
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));

    const std::optional<QByteArray> read = IndexStorage::readStateFile(path);
    if (kind != QLatin1String("file")) {
        QVERIFY(!read);
        return;
    }
    // Checks that a value is present, not that it holds bytes: the empty file passes here with
    // size 0.
    QVERIFY(read);
    QCOMPARE(read->size(), bytes.size());
    QVERIFY(*read == bytes);
}

// A key becomes a folder name, so the accepted forms are narrow: 40 or 64 lower-case hex digits,
// or the word nogit. Each refused row breaks one of these rules, such as 39 digits instead of 40,
// or g, the first letter past the hex digits.
void TestIndexStorage::validKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("valid");
    QTest::newRow("sha-1") << kSha1 << true;
    QTest::newRow("sha-256") << QString(64, QLatin1Char('a')) << true;
    // Qt Test stores a plain string literal as a QString, so it fits the column without a
    // conversion.
    QTest::newRow("nogit") << "nogit" << true;
    QTest::newRow("upper case") << kSha1.toUpper() << false;
    QTest::newRow("short") << kSha1.left(39) << false;
    QTest::newRow("parent folder") << "../../x" << false;
    QTest::newRow("non-hex") << QString(40, QLatin1Char('g')) << false;
    QTest::newRow("empty") << "" << false;
}

void TestIndexStorage::validKeys()
{
    QFETCH(QString, key);
    QFETCH(bool, valid);
    QCOMPARE(IndexStorage::isValidKey(key), valid);
}

// Takes one repository made by real git through the states its HEAD can be in: no repository, on a
// branch, detached, branch only in packed-refs, and a linked worktree. The steps build on each
// other, so their order matters.
void TestIndexStorage::headOfRealRepositories()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    // Must come before initRepo: at this point the folder exists but has no .git in it.
    QCOMPARE(IndexStorage::headKey(repo), QStringLiteral("nogit"));
    const QString first = initRepo(repo);
    QVERIFY(!first.isEmpty());
    QCOMPARE(IndexStorage::headKey(repo), first);

    // A detached HEAD holds the commit id itself, so there is no ref to follow, yet the key must
    // be the same.
    git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
    QCOMPARE(IndexStorage::headKey(repo), first);
    // Returns to the branch before the refs are packed. With HEAD still detached the id could be
    // read straight from HEAD and the packed case would never be reached.
    git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")});

    // A branch whose ref lives only in packed-refs cannot be resolved from files.
    git(repo, {QStringLiteral("pack-refs"), QStringLiteral("--all")});
    // Confirms that packing removed the loose ref file; if it were still there, the next check
    // would be about something else.
    QVERIFY(!QFileInfo::exists(repo + QStringLiteral("/.git/refs/heads/main")));
    QCOMPARE(IndexStorage::headKey(repo), QStringLiteral("nogit"));

    const QString worktree = dir.filePath(QStringLiteral("wt"));
    // Detached because git refuses to check out a branch that another worktree already has. It
    // also puts the id in the worktree's own HEAD, so the packed ref of main plays no part.
    QVERIFY(gitOk(repo, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"),
                         QStringLiteral("--detach"), worktree, first}));
    // In a linked worktree .git is a small file that points to the real git folder. headKey has to
    // follow it, while indexFolder, which wants a real .git folder, falls back to .vorlex in the
    // worktree.
    QVERIFY(QFileInfo(worktree + QStringLiteral("/.git")).isFile());
    QCOMPARE(IndexStorage::headKey(worktree), first);
    QCOMPARE(IndexStorage::indexFolder(worktree, first, false),
             worktree + QStringLiteral("/.vorlex/index/crepe/") + first);
}

// Each kind selects a branch in hostileHeads that lays out the .git entry. All rows share one
// expected result, the key nogit, so the table needs no second column.
void TestIndexStorage::hostileHeads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("HEAD reading ../x") << "head-dotdot";
    QTest::newRow("ref climbing out") << "ref-dotdot";
    QTest::newRow("ref outside refs/") << "ref-outside";
    QTest::newRow("ref linked to an outside file") << "ref-link";
    QTest::newRow("HEAD linked to /dev/zero") << "head-devzero";
    QTest::newRow("HEAD a pipe") << "head-fifo";
    QTest::newRow("HEAD over 4 KiB") << "head-large";
    QTest::newRow("upper-case id") << "head-upper";
    QTest::newRow(".git file linked to /dev/zero") << "gitfile-devzero";
}

// Builds a workspace "ws" beside a folder "outside", gives it an odd HEAD, and expects the key
// nogit. It then stores an index under that key and compares the tree before and after to see
// where the files went.
void TestIndexStorage::hostileHeads()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("ws"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    // The file outside the workspace holds a valid id, so following a path to it would give kSha1
    // instead of nogit and show up in the comparison.
    QVERIFY(writeFile(outside + QStringLiteral("/id"), kSha1.toUtf8() + "\n"));
    const QString git = root + QStringLiteral("/.git");
    QDir().mkpath(git + QStringLiteral("/refs/heads"));
    if (kind == QLatin1String("head-dotdot")) {
        writeFile(git + QStringLiteral("/HEAD"), "../../outside/id\n");
    } else if (kind == QLatin1String("ref-dotdot")) {
        // Read from ws/.git, refs/.. leads back to .git, the next two steps go up to ws and then
        // to the temporary folder, and outside/id is the file written above. The text starts with
        // refs/, so checking the prefix alone is not enough to refuse it.
        writeFile(git + QStringLiteral("/HEAD"), "ref: refs/../../../outside/id\n");
    } else if (kind == QLatin1String("ref-outside")) {
        writeFile(git + QStringLiteral("/HEAD"), "ref: ../outside/id\n");
    } else if (kind == QLatin1String("ref-link")) {
        // Here the HEAD and the ref name are both ordinary; only the ref file is a link that
        // leaves the workspace.
        writeFile(git + QStringLiteral("/HEAD"), "ref: refs/heads/main\n");
        QVERIFY(QFile::link(outside + QStringLiteral("/id"), git + QStringLiteral("/refs/heads/main")));
    } else if (kind == QLatin1String("head-devzero")) {
        // Reading /dev/zero never reaches an end, so a read without a limit would not return.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), git + QStringLiteral("/HEAD")));
    } else if (kind == QLatin1String("head-fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(git + QStringLiteral("/HEAD")).constData(), 0600), 0);
    } else if (kind == QLatin1String("head-large")) {
        // A valid id followed by 5000 spaces makes 5040 bytes, above the 4096 of the row's name.
        // Cutting the read at the limit and trimming it would yield a valid id, so the size itself
        // has to cause the refusal.
        writeFile(git + QStringLiteral("/HEAD"), kSha1.toUtf8() + QByteArray(5000, ' '));
    } else if (kind == QLatin1String("head-upper")) {
        writeFile(git + QStringLiteral("/HEAD"), kSha1.toUpper().toUtf8());
    } else if (kind == QLatin1String("gitfile-devzero")) {
        // The .git folder made above has to go first, since a link cannot be created under a name
        // that is taken.
        QDir(git).removeRecursively();
        QDir().mkpath(root);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), git));
    }
    // Taken after the setup and before persist, so that the difference below holds only what
    // persist created.
    const QStringList before = treeOf(dir.path());
    const QString key = IndexStorage::headKey(root);
    QCOMPARE(key, QStringLiteral("nogit"));

    // Storing under that key writes only inside the workspace.
    QVERIFY(IndexStorage::persist(IndexStorage::location(root, false), key, smallIndex(key), "{}"));
    QStringList added;
    for (const QString &path : treeOf(dir.path())) {
        if (!before.contains(path))
            added.append(path);
    }
    // Without this check the loop below would pass even if nothing had been written.
    QVERIFY(!added.isEmpty());
    for (const QString &path : std::as_const(added))
        QVERIFY2(path.startsWith(QLatin1String("ws/")), qPrintable(path));
}

// Runs the overload of headKey that reads through a backend. The same HEAD is tried first without
// and then with its ref file, so the change from nogit to an id comes from that file alone.
void TestIndexStorage::remoteHead()
{
    RemoteFlagged backend;
    backend.setRoot(QStringLiteral("/r"));
    QVERIFY(backend.mkdir(QStringLiteral("/r/.git/refs/heads"), true).ok);
    QVERIFY(backend.write(QStringLiteral("/r/.git/HEAD"), "ref: refs/heads/dev\n", IFileBackend::WriteMode::Truncate)
                .ok);
    QCOMPARE(IndexStorage::headKey(&backend, QStringLiteral("/r")), QStringLiteral("nogit"));
    // The id is written with a line end, as git does, and must come back without it.
    QVERIFY(backend.write(QStringLiteral("/r/.git/refs/heads/dev"), kSha1.toUtf8() + "\n",
                          IFileBackend::WriteMode::Truncate)
                .ok);
    QCOMPARE(IndexStorage::headKey(&backend, QStringLiteral("/r")), kSha1);
    // The text is neither an id nor a "ref: " line, so the key falls back to nogit although the
    // ref file for dev is still in place.
    QVERIFY(backend.write(QStringLiteral("/r/.git/HEAD"), "../../../etc/passwd", IFileBackend::WriteMode::Truncate)
                .ok);
    QCOMPARE(IndexStorage::headKey(&backend, QStringLiteral("/r")), QStringLiteral("nogit"));
}

void TestIndexStorage::folders()
{
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain"));
    QDir().mkpath(plain);
    QCOMPARE(IndexStorage::indexFolder(plain, QStringLiteral("nogit"), false),
             plain + QStringLiteral("/.vorlex/index/crepe/nogit"));
    const QString repo = dir.filePath(QStringLiteral("repo"));
    // An empty .git folder is enough: the choice depends on it being a folder, not on what is in
    // it.
    QDir().mkpath(repo + QStringLiteral("/.git"));
    QCOMPARE(IndexStorage::indexFolder(repo, kSha1, false), repo + QStringLiteral("/.git/vorlex/crepe/") + kSha1);
    // A ".git" link is not the repository folder: the index stays in the workspace.
    const QString linked = dir.filePath(QStringLiteral("linked"));
    QDir().mkpath(linked);
    QVERIFY(QFile::link(repo + QStringLiteral("/.git"), linked + QStringLiteral("/.git")));
    QCOMPARE(IndexStorage::indexFolder(linked, kSha1, false),
             linked + QStringLiteral("/.vorlex/index/crepe/") + kSha1);

    // With the last argument true the root is taken as remote, so /srv/app need not exist here.
    const QString remote = IndexStorage::indexFolder(QStringLiteral("/srv/app"), kSha1, true);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY2(remote.startsWith(base + QStringLiteral("/index/")), qPrintable(remote));
    // The path ends in index/, a digest and the key, so the second part from the end is the digest
    // of the root.
    const QString hashed = remote.section(QLatin1Char('/'), -2, -2);
    QCOMPARE(hashed.size(), 20);
    // Borrows isValidKey as a hex test: 20 digest digits and 20 zeros make 40 characters, which
    // are accepted only if each one is a lower-case hex digit.
    QVERIFY(IndexStorage::isValidKey(hashed + QString(20, QLatin1Char('0'))));
}

// Saves twice under the same key and expects the second save to replace the first completely, with
// nothing else left beside the key folder.
void TestIndexStorage::persistSwapsGenerations()
{
    QTemporaryDir dir;
    const IndexStorage::Location where{dir.path(), QStringLiteral(".vorlex/index/crepe")};
    const QString keys = dir.path() + QStringLiteral("/.vorlex/index/crepe");
    QVERIFY(IndexStorage::persist(where, kSha1, smallIndex(kSha1), "{\"next_id\":1}"));
    // Leftovers of a save that stopped half way.
    QDir().mkpath(keys + QStringLiteral("/") + kSha1 + QStringLiteral(".staging-abc"));
    QDir().mkpath(keys + QStringLiteral("/") + kSha1 + QStringLiteral(".old-def"));

    // Starts from the same a.cpp and adds b.cpp, so a file count of 2 after loading proves that
    // the second save is the one on disk.
    NgramIndex second = smallIndex(kSha1);
    second.upsertFile(QStringLiteral("b.cpp"), QStringLiteral("int betaValue = 2;"));
    QVERIFY(IndexStorage::persist(where, kSha1, second, "{\"next_id\":7}"));
    // Only the key folder may remain. That covers the two leftovers made above as well as any
    // working folder of the saves themselves; hidden names are listed so that they would count
    // too.
    QCOMPARE(QDir(keys).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{kSha1});
    const QString folder = keys + QStringLiteral("/") + kSha1;
    // Compares the full list of names, so a file added to the saved index has to be added here as
    // well.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{QStringLiteral("chunks.json"), QStringLiteral("index.bin"), QStringLiteral("metadata.json"),
                          QStringLiteral("postings.bin")}));
    QCOMPARE(readFile(folder + QStringLiteral("/chunks.json")), QByteArray("{\"next_id\":7}"));
    NgramIndex loaded;
    QVERIFY(loaded.load(folder));
    QCOMPARE(loaded.fileCount(), 2);
    QCOMPARE(loaded.commit, kSha1);
    // Keeps just the two read bits for group and others and expects neither to be set: the index
    // holds content derived from the user's sources, so other accounts must not read it.
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
}

// Saves eight keys in turn and expects the newest one plus the four most recent others. Pruning
// already happens inside the loop: saving key 5 drops key 0, saving key 6 drops key 1, and the
// last save drops key 2, which leaves 3 to 6.
void TestIndexStorage::persistKeepsFourOtherKeys()
{
    QTemporaryDir dir;
    QTemporaryDir victim;
    QVERIFY(writeFile(victim.filePath(QStringLiteral("keep.txt")), "precious"));
    const IndexStorage::Location where{dir.path(), QStringLiteral(".git/vorlex/crepe")};
    const QString keys = dir.path() + QStringLiteral("/.git/vorlex/crepe");
    QStringList older;
    for (int i = 0; i < 7; ++i) {
        // A digit repeated 40 times, such as 000...0 or 666...6, which is a valid key.
        const QString key = QString(40, QChar(QLatin1Char('0' + i)));
        QVERIFY(IndexStorage::persist(where, key, smallIndex(key), "{}"));
        // Must follow persist, since writing the folder renews its time. Key 0 becomes 1000
        // seconds old and key 6 only 400, so a higher number means a younger folder.
        setAge(keys + QLatin1Char('/') + key, 1000 - i * 100);
        older.append(key);
    }
    // A link among the folders is neither followed nor taken for a key folder.
    const QString linkKey = QString(40, QLatin1Char('f')).replace(0, 1, QLatin1Char('e'));
    QVERIFY(QFile::link(victim.path(), keys + QLatin1Char('/') + linkKey));
    // Not a key: never pruned.
    QDir().mkpath(keys + QStringLiteral("/notes"));

    QVERIFY(IndexStorage::persist(where, kSha1, smallIndex(kSha1), "{}"));
    QStringList left = QDir(keys).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    // Both lists are sorted the same way before they are compared, so the order of the folder
    // listing does not matter.
    left.sort();
    QStringList expected{kSha1, older.at(3), older.at(4), older.at(5), older.at(6), linkKey,
                         QStringLiteral("notes")};
    expected.sort();
    QCOMPARE(left, expected);
    // Had pruning gone through the link, this file in the other folder would have been deleted.
    QCOMPARE(readFile(victim.filePath(QStringLiteral("keep.txt"))), QByteArray("precious"));
}

// Two saves that must fail and leave nothing behind: one whose folder is a link out of the base,
// and one whose key is a path instead of a key.
void TestIndexStorage::persistRefusesLinkOut()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    // Creates only the parents, so that the last part, crepe, is free to be the link.
    QDir().mkpath(dir.path() + QStringLiteral("/.vorlex/index"));
    QVERIFY(QFile::link(outside.path(), dir.path() + QStringLiteral("/.vorlex/index/crepe")));
    const IndexStorage::Location where{dir.path(), QStringLiteral(".vorlex/index/crepe")};
    QVERIFY(!IndexStorage::persist(where, kSha1, smallIndex(kSha1), "{}"));
    QVERIFY(treeOf(outside.path()).isEmpty());
    QVERIFY(!IndexStorage::persist({dir.path(), QStringLiteral(".vorlex/x")}, QStringLiteral("../../y"),
                                   smallIndex(kSha1), "{}"));
    // The folder for the refused key must not even be created, so the key has to be checked before
    // anything is made on disk.
    QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/.vorlex/x")));
}

// The rows fall into two groups. Flipped and truncated bytes no longer match the seal at the end,
// while the two resealed rows carry a correct seal and must be refused for their version label.
void TestIndexStorage::stateRoundTripAndDamage_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("intact") << "";
    QTest::newRow("one flipped byte") << "flip";
    QTest::newRow("truncated") << "truncate";
    QTest::newRow("empty") << "empty";
    QTest::newRow("older version resealed") << "version";
    QTest::newRow("labelled the version before, resealed") << "asFour";
    QTest::newRow("zeros") << "zeros";
}

// A damaged or older state file restores nothing, so every file is read again.
// An intact one gives back each chunk's place and vector, and no text.
void TestIndexStorage::stateRoundTripAndDamage()
{
    QFETCH(QString, damage);
    LocalEmbeddings embeddings;
    // A map ordered by id, which is why the decoded chunks can be checked by position: 7 first,
    // then 40. The gap between the ids shows that they are stored and not counted anew.
    QMap<int, CodeChunk> chunks;
    CodeChunk chunk;
    chunk.path = QStringLiteral("a.cpp");
    chunk.text = QStringLiteral("int alphaCompute();");
    chunk.startLine = 3;
    chunk.endLine = 9;
    chunk.symbol = QStringLiteral("alphaCompute");
    chunk.kind = QStringLiteral("function");
    chunks.insert(7, chunk);
    embeddings.upsertChunk(7, chunk);
    CodeChunk second = chunk;
    // The accented letter takes two bytes in UTF-8, so a length counted in characters instead of
    // bytes would cut the path or shift what follows.
    second.path = QStringLiteral("\u00e9/b.cpp");
    second.symbol.clear();
    second.kind = QStringLiteral("window");
    second.startLine = 1;
    second.endLine = 1;
    chunks.insert(40, second);
    embeddings.upsertChunk(40, second);
    // No vector: not stored.
    chunks.insert(41, second);
    // The inode has its top bit set and one time is negative, to catch a wrong signed or unsigned
    // conversion. The second stamp leaves out inode and change time, which must come back as their
    // defaults, 0 and -1.
    const QList<IndexStorage::StoredStamp> stamps{
        {QStringLiteral("a.cpp"), QStringLiteral("/w/a.cpp"), 19, 123456789, true, 0x8000000000000042ULL, 987654321},
        {QStringLiteral("\u00e9/b.cpp"), QStringLiteral("/w/\u00e9/b.cpp"), 3, -1, false}};
    // BM25 counts for the first chunk, none for the second: its file is read for them.
    CodebaseIndex::TermSnapshot terms;
    // A word's number is its position in this list: 1 is alpha, 2 is compute, 3 is the accented
    // word. No chunk uses number 0, so that word must not reach the file.
    terms.words = {QStringLiteral("unused"), QStringLiteral("alpha"), QStringLiteral("compute"),
                   QStringLiteral("caf\u00e9")};
    terms.byChunk.insert(7, CodebaseIndex::TermCounts{9, {{1, 2}, {2, 5}, {3, 1}}});
    QByteArray bytes = IndexStorage::encodeState(stamps, chunks, 12, embeddings, terms);
    // Looks for the text with its closing characters, because the bare name alphaCompute is also
    // the chunk's symbol and is stored rightfully.
    QVERIFY(!bytes.contains("alphaCompute();"));
    QVERIFY(!bytes.contains("unused"));
    if (damage == QLatin1String("flip")) {
        // Changes one bit in the body and leaves the seal as it was, so the two no longer agree.
        bytes[20] = char(bytes.at(20) ^ 0x01);
    } else if (damage == QLatin1String("truncate")) {
        // Cuts into the 8-byte seal, so the last eight bytes are now partly body.
        bytes.chop(5);
    } else if (damage == QLatin1String("empty")) {
        bytes.clear();
    } else if (damage == QLatin1String("zeros")) {
        bytes.fill('\0');
    } else if (damage == QLatin1String("version") || damage == QLatin1String("asFour")) {
        // Removes the old seal, changes the version digit at index 3 and seals again. The hash
        // must be taken after the digit is changed, as it covers the label too; otherwise the seal
        // would cause the refusal and the version would go untested.
        bytes.chop(8);
        bytes[3] = damage == QLatin1String("version") ? '1' : '4';
        const quint64 seal = NgramIndex::hashBytes(bytes.constData(), bytes.size());
        bytes.append(reinterpret_cast<const char *>(&seal), 8);
    }
    const std::optional<IndexStorage::StoredState> state = IndexStorage::decodeState(bytes);
    if (!damage.isEmpty()) {
        QVERIFY(!state);
        return;
    }
    QVERIFY(state);
    QCOMPARE(state->stamps.size(), 2);
    QCOMPARE(state->stamps.at(1).indexPath, stamps.at(1).indexPath);
    QCOMPARE(state->stamps.at(0).mtimeNs, 123456789);
    QCOMPARE(state->stamps.at(1).mtimeNs, -1);
    QCOMPARE(state->stamps.at(0).inode, 0x8000000000000042ULL);
    QCOMPARE(state->stamps.at(0).ctimeNs, 987654321);
    QVERIFY(state->stamps.at(0).text);
    QCOMPARE(state->stamps.at(1).inode, quint64(0));
    QCOMPARE(state->stamps.at(1).ctimeNs, -1);
    QVERIFY(!state->stamps.at(1).text);
    // encodeState was given 12, below the stored id 40. The value that comes back is one past the
    // highest stored id, so a chunk added later cannot take an id already in use. Chunk 41 was not
    // stored and does not raise it.
    QCOMPARE(state->nextId, 41);
    QCOMPARE(state->chunks.size(), 2);
    QCOMPARE(state->chunks.at(0).first, 7);
    QCOMPARE(state->chunks.at(1).first, 40);
    const CodeChunk &back = state->chunks.at(0).second;
    QCOMPARE(back.path, chunk.path);
    QCOMPARE(back.startLine, 3);
    QCOMPARE(back.endLine, 9);
    QCOMPARE(back.symbol, chunk.symbol);
    QCOMPARE(back.kind, chunk.kind);
    QVERIFY(back.text.isEmpty());
    QCOMPARE(state->chunks.at(1).second.path, second.path);
    QCOMPARE(state->chunks.at(1).second.kind, second.kind);
    // The vector must equal one computed from the chunk with its text, even though the text itself
    // is not restored.
    QVERIFY(state->vectors.at(0) == LocalEmbeddings::pack(LocalEmbeddings::embedChunk(chunk)));
    QVERIFY(state->vectors.at(1) == LocalEmbeddings::pack(LocalEmbeddings::embedChunk(second)));
    QCOMPARE(state->terms.size(), 2);
    QCOMPARE(state->terms.at(0).length, 9);
    // Compared by the words themselves, because dropping the unused word may change the numbers.
    QMap<QString, int> counted;
    for (const auto &[word, count] : state->terms.at(0).terms)
        counted.insert(state->words.value(word), count);
    const QMap<QString, int> expected{{QStringLiteral("alpha"), 2}, {QStringLiteral("compute"), 5},
                                      {QStringLiteral("caf\u00e9"), 1}};
    QCOMPARE(counted, expected);
    // A length of -1 marks a chunk stored without counts, which differs from a chunk with no
    // words.
    QCOMPARE(state->terms.at(1).length, -1);
}

// Components are drawn from -spread up to spread - 1. A spread of 7 or 8 therefore stays within -8
// to 7, the range of a signed half byte, while 128 covers a whole signed byte.
void TestIndexStorage::stateOfManyChunks_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("spread");
    QTest::newRow("one chunk, small components") << 1 << 7;
    QTest::newRow("one block, small components") << 300 << 7;
    QTest::newRow("several blocks, components of every size") << 9000 << 128;
    QTest::newRow("several blocks, small components") << 9000 << 8;
}

// Every chunk of a large index comes back as it was stored, across the
// blocks the rows are kept in, and small vector components take less than
// a byte each.
void TestIndexStorage::stateOfManyChunks()
{
    QFETCH(int, count);
    QFETCH(int, spread);
    // Seeded from the row's own values, 39307 for 300 chunks with spread 7, so a failing row fails
    // again with the same data.
    QRandomGenerator random(count * 131 + spread);
    QMap<int, CodeChunk> chunks;
    QList<LocalEmbeddings::Packed> packed;
    CodebaseIndex::TermSnapshot terms;
    for (int w = 0; w < 500; ++w)
        terms.words.append(QStringLiteral("word%1").arg(w));
    LocalEmbeddings embeddings;
    int id = 0;
    for (int i = 0; i < count; ++i) {
        // Moves on by 1 to 3, so ids rise with gaps and never repeat. Rising ids also keep the
        // list of packed vectors in the same order as the map.
        id += 1 + int(random.bounded(3));
        CodeChunk chunk;
        chunk.path = QStringLiteral("dir%1/file%2.cpp").arg(i % 7).arg(i / 5);
        chunk.kind = i % 3 ? QStringLiteral("function") : QStringLiteral("window");
        chunk.symbol = i % 4 ? QStringLiteral("symbol%1").arg(i) : QString();
        chunk.startLine = 1 + i;
        chunk.endLine = 1 + i + int(random.bounded(40));
        chunks.insert(id, chunk);
        LocalEmbeddings::Packed vector;
        // Most of these fractions have no exact binary form, so the comparison at the end demands
        // that the float is stored bit for bit and not rounded.
        vector.scale = float(random.bounded(1000)) / 997.0f;
        for (qint8 &q : vector.q)
            q = qint8(int(random.bounded(2 * spread)) - spread);
        // The edges of the half-byte range and of a byte.
        vector.q[0] = qint8(spread > 8 ? -128 : -8);
        vector.q[1] = qint8(spread > 8 ? 127 : 7);
        // Stores the vector as given instead of computing it from text, which lets the test choose
        // every component.
        embeddings.upsertPacked(id, vector);
        packed.append(vector);
        // Every fifth chunk without counts; common and rare words.
        if (i % 5 == 4)
            continue;
        CodebaseIndex::TermCounts counts{int(random.bounded(200)) + 1, {}};
        // A set, since a word drawn twice would appear twice in the counts and be lost when they
        // are compared as a map.
        QSet<int> used;
        // Draws 1 to 9 words. The first three are always words 0, 1 and 2, which become common
        // across chunks; the others are random among 500, and a repeated draw just makes the list
        // shorter.
        for (int k = 0; k < 1 + i % 9; ++k)
            used.insert(k < 3 ? k : int(random.bounded(500)));
        for (const int word : std::as_const(used))
            counts.terms.append({word, 1 + int(random.bounded(4))});
        terms.byChunk.insert(id, counts);
    }
    const QByteArray bytes = IndexStorage::encodeState({}, chunks, id + 1, embeddings, terms);
    // Encodes the same chunks a second time with wider components. Everything but the vectors is
    // equal, so the difference in size comes from how those are packed.
    if (spread <= 8) {
        // The same vectors with each component moved out of the half-byte range.
        LocalEmbeddings wide;
        // The vector arrives by value, so it can be changed here without touching the set being
        // walked. Values move away from zero by 8: -1 becomes -9, 0 becomes 8 and 7 becomes 15, so
        // none remains within -8 to 7.
        embeddings.forEach([&wide](int at, LocalEmbeddings::Packed vector) {
            for (qint8 &q : vector.q)
                q = qint8(q < 0 ? q - 8 : q + 8);
            wide.upsertPacked(at, vector);
        });
        const qsizetype wideBytes = IndexStorage::encodeState({}, chunks, id + 1, wide, terms).size();
        // Asks for at least 40 bytes saved per chunk, which is 360000 bytes for 9000 chunks.
        QVERIFY2(bytes.size() <= wideBytes - qsizetype(count) * 40,
                 qPrintable(QStringLiteral("%1 bytes beside %2 for %3 chunks").arg(bytes.size()).arg(wideBytes).arg(count)));
    }
    const std::optional<IndexStorage::StoredState> state = IndexStorage::decodeState(bytes);
    QVERIFY(state);
    QCOMPARE(state->chunks.size(), qsizetype(count));
    QCOMPARE(state->nextId, id + 1);
    // Walks the map and the decoded lists side by side, which works because both are in rising
    // order of id.
    qsizetype i = 0;
    for (auto it = chunks.cbegin(); it != chunks.cend(); ++it, ++i) {
        const auto &[backId, back] = state->chunks.at(i);
        QCOMPARE(backId, it.key());
        QCOMPARE(back.path, it->path);
        QCOMPARE(back.kind, it->kind);
        QCOMPARE(back.symbol, it->symbol);
        QCOMPARE(back.startLine, it->startLine);
        QCOMPARE(back.endLine, it->endLine);
        QVERIFY2(state->vectors.at(i) == packed.at(i), qPrintable(QStringLiteral("vector of chunk %1").arg(backId)));
        const auto stored = terms.byChunk.constFind(it.key());
        // Every fifth chunk was left without counts and must come back marked with -1, not with an
        // empty list.
        if (stored == terms.byChunk.cend()) {
            QCOMPARE(state->terms.at(i).length, -1);
            continue;
        }
        QCOMPARE(state->terms.at(i).length, stored->length);
        QMap<QString, int> expected;
        for (const auto &[word, n] : stored->terms)
            expected.insert(terms.words.at(word), n);
        QMap<QString, int> got;
        for (const auto &[word, n] : state->terms.at(i).terms)
            got.insert(state->words.value(word), n);
        QCOMPARE(got, expected);
    }
}

// Recorded files in earlier layouts, kept as fixed bytes. They must not be produced anew with
// encodeState: that would give the present layout, and the older ones would no longer be tested.
void TestIndexStorage::olderStateStillLoads_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("one run of rows") << QByteArray::fromHex("565853330205612e637070082f772f612e637070130000000000000015cd5b07000000000108c3a92f622e6370700b2f772fc3a92f"
        "622e6370700300000000000000ffffffffffffffff010c0405612e6370700866756e6374696f6e08c3a92f622e6370700677696e"
        "646f7702070003060c616c706861436f6d707574650136d1903be700007f1100fb000000f800000000c100000000140027000000"
        "0700000000f3000000110700000000000000ef00f8000000000000000000f90000000000000000000000f39200020000f6000000"
        "00f8f90000000007000000000000000000000000f8000027000000000000f300f800ef00000007f89200000d0000070000000a03"
        "0100030302210201000003401f803bdf00007f1100f3000000ef0000000081000000001b00270000000d00000000f30000001100"
        "f3000000000000ef0000000000000000000000000000000000000000000000f39200030000fd00000000eff30000000000000000"
        "000000000000000000ef000027000000000000f300ef00ef0000000d009200000d00000d000000000305616c70686107636f6d70"
        "75746505636166c3a99fd19a505323c5e6");
    QTest::newRow("blocks of rows, stamps without inode or change time") << QByteArray::fromHex(
        "565853340205612e637070082f772f612e637070130000000000000015cd5b07000000000108c3a92f622e6370700b2f772fc3a9"
        "2f622e6370700300000000000000ffffffffffffffff010c0405612e6370700866756e6374696f6e08c3a92f622e637070067769"
        "6e646f770201de01070003060c616c706861436f6d707574650136d1903b1980508008100000300400002010410200b000800000"
        "0000000007000000070000008000000000900000000000000200008009007000000000000008000000000800700800700000e77f"
        "11c11427f311eff392f627f3ef920d0a030100030302210201000003401f803b5984508428100000308001002450511200000000"
        "00000000000000000000000000000000000000000000000003d0000000000000000000000000000000000000000000df7f11f3ef"
        "811b270df311f3eff392eff3ef27f3efef0d920d0d000305616c70686107636f6d7075746505636166c3a947a30dbc548181f5");
}

// A state file an older version wrote still restores, its stamps without
// inode or change time.
void TestIndexStorage::olderStateStillLoads()
{
    QFETCH(QByteArray, bytes);
    const std::optional<IndexStorage::StoredState> state = IndexStorage::decodeState(bytes);
    QVERIFY(state);
    QCOMPARE(state->stamps.size(), 2);
    QCOMPARE(state->stamps.at(0).absPath, QStringLiteral("/w/a.cpp"));
    QCOMPARE(state->stamps.at(0).size, 19);
    QCOMPARE(state->stamps.at(0).mtimeNs, 123456789);
    // Fields that the older layouts lack must take the defaults 0 and -1, not values read from
    // neighbouring bytes.
    for (const IndexStorage::StoredStamp &stamp : state->stamps) {
        QCOMPARE(stamp.inode, quint64(0));
        QCOMPARE(stamp.ctimeNs, -1);
    }
    QCOMPARE(state->nextId, 41);
    QCOMPARE(state->chunks.size(), 2);
    QCOMPARE(state->chunks.at(0).first, 7);
    QCOMPARE(state->chunks.at(0).second.symbol, QStringLiteral("alphaCompute"));
    QCOMPARE(state->chunks.at(1).second.path, QStringLiteral("\u00e9/b.cpp"));
    QCOMPARE(state->terms.at(0).length, 9);
    QCOMPARE(state->terms.at(1).length, -1);
    QMap<QString, int> counted;
    for (const auto &[word, n] : state->terms.at(0).terms)
        counted.insert(state->words.value(word), n);
    QCOMPARE(counted, (QMap<QString, int>{{QStringLiteral("alpha"), 2}, {QStringLiteral("compute"), 5},
                                          {QStringLiteral("caf\u00e9"), 1}}));
    // Its vectors are those the same chunks are given now.
    CodeChunk chunk;
    chunk.symbol = QStringLiteral("alphaCompute");
    chunk.text = QStringLiteral("int alphaCompute();");
    QVERIFY(state->vectors.at(0) == LocalEmbeddings::pack(LocalEmbeddings::embedChunk(chunk)));
    // The same body under the newer label is refused, not read out of step.
    QByteArray relabelled = bytes.chopped(8);
    relabelled[3] = '5';
    const quint64 seal = NgramIndex::hashBytes(relabelled.constData(), relabelled.size());
    relabelled.append(reinterpret_cast<const char *>(&seal), 8);
    QVERIFY(!IndexStorage::decodeState(relabelled));
}

// Roots are given as raw bytes because they are not all valid UTF-8. Ordinary decoding turns bytes
// such as 0xff and 0xfe into U+FFFD, whose own UTF-8 form is EF BF BD, so the two paths of a row
// would become the same text.
void TestIndexStorage::remoteRootsKeptApartByTheirBytes_data()
{
    QTest::addColumn<QByteArray>("root");
    QTest::addColumn<QByteArray>("other");
    QTest::newRow("byte 0xff beside byte 0xfe") << QByteArray("/srv/p\xff") << QByteArray("/srv/p\xfe");
    QTest::newRow("byte 0xff beside U+FFFD named literally")
        << QByteArray("/srv/p\xff") << QByteArray("/srv/p\xef\xbf\xbd");
    QTest::newRow("overlong C0 AF beside two U+FFFD named literally")
        << QByteArray("/srv/p\xc0\xaf") << QByteArray("/srv/p\xef\xbf\xbd\xef\xbf\xbd");
}

// A remote root's index lives under a digest of its path: two roots whose
// paths differ by a byte that is not UTF-8 never share one, and a UTF-8 root
// keeps the digest of its text.
void TestIndexStorage::remoteRootsKeptApartByTheirBytes()
{
    QFETCH(QByteArray, root);
    QFETCH(QByteArray, other);
    const IndexStorage::Location a = IndexStorage::location(decodedNameBytes(root), true);
    const IndexStorage::Location b = IndexStorage::location(decodedNameBytes(other), true);
    // The base is the same for both, so the difference has to lie in the relative part, where the
    // digest is.
    QCOMPARE(a.base, b.base);
    QVERIFY2(a.relative != b.relative, qPrintable(a.relative));
    const QString utf8Root = QStringLiteral("/srv/plain");
    // Spells out the rule: index/ and the first 20 hex digits of the SHA-1 of the path's UTF-8
    // bytes. With any other digest, indexes already stored for remote roots would no longer be
    // found.
    QCOMPARE(IndexStorage::location(utf8Root, true).relative,
             QStringLiteral("index/")
                 + QString::fromLatin1(
                     QCryptographicHash::hash(utf8Root.toUtf8(), QCryptographicHash::Sha1).toHex().left(20)));
}

// The class is declared in a .cpp file, so the moc file has to be included below it; without that,
// the functions Q_OBJECT declares would have no definition and linking would fail.
VORLEX_TEST_MAIN(TestIndexStorage)
#include "tst_indexstorage.moc"

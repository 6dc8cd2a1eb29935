#include "core/index/indexstorage.h"
#include "core/index/ngramindex.h"
#include "tests/index/indextestutil.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

using namespace IndexTest;

namespace {
const QString kSha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

NgramIndex smallIndex(const QString &commit)
{
    NgramIndex index;
    index.commit = commit;
    index.upsertFile(QStringLiteral("a.cpp"), QStringLiteral("int alphaValue = 1;"));
    return index;
}

void setAge(const QString &path, int secondsAgo)
{
    const time_t when = time(nullptr) - secondsAgo;
    struct utimbuf times{when, when};
    ::utime(QFile::encodeName(path).constData(), &times);
}
} // namespace

class TestIndexStorage : public QObject {
    Q_OBJECT
private slots:
    void stateRoundTripAndDamage_data();
    void stateRoundTripAndDamage();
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

void TestIndexStorage::validKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("valid");
    QTest::newRow("sha-1") << kSha1 << true;
    QTest::newRow("sha-256") << QString(64, QLatin1Char('a')) << true;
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

void TestIndexStorage::headOfRealRepositories()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    QCOMPARE(IndexStorage::headKey(repo), QStringLiteral("nogit"));
    const QString first = initRepo(repo);
    QVERIFY(!first.isEmpty());
    QCOMPARE(IndexStorage::headKey(repo), first);

    git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
    QCOMPARE(IndexStorage::headKey(repo), first);
    git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")});

    // A branch whose ref lives only in packed-refs cannot be resolved from files.
    git(repo, {QStringLiteral("pack-refs"), QStringLiteral("--all")});
    QVERIFY(!QFileInfo::exists(repo + QStringLiteral("/.git/refs/heads/main")));
    QCOMPARE(IndexStorage::headKey(repo), QStringLiteral("nogit"));

    const QString worktree = dir.filePath(QStringLiteral("wt"));
    QVERIFY(gitOk(repo, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"),
                         QStringLiteral("--detach"), worktree, first}));
    QVERIFY(QFileInfo(worktree + QStringLiteral("/.git")).isFile());
    QCOMPARE(IndexStorage::headKey(worktree), first);
    QCOMPARE(IndexStorage::indexFolder(worktree, first, false),
             worktree + QStringLiteral("/.vorlex/index/crepe/") + first);
}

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

void TestIndexStorage::hostileHeads()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("ws"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside + QStringLiteral("/id"), kSha1.toUtf8() + "\n"));
    const QString git = root + QStringLiteral("/.git");
    QDir().mkpath(git + QStringLiteral("/refs/heads"));
    if (kind == QLatin1String("head-dotdot")) {
        writeFile(git + QStringLiteral("/HEAD"), "../../outside/id\n");
    } else if (kind == QLatin1String("ref-dotdot")) {
        writeFile(git + QStringLiteral("/HEAD"), "ref: refs/../../../outside/id\n");
    } else if (kind == QLatin1String("ref-outside")) {
        writeFile(git + QStringLiteral("/HEAD"), "ref: ../outside/id\n");
    } else if (kind == QLatin1String("ref-link")) {
        writeFile(git + QStringLiteral("/HEAD"), "ref: refs/heads/main\n");
        QVERIFY(QFile::link(outside + QStringLiteral("/id"), git + QStringLiteral("/refs/heads/main")));
    } else if (kind == QLatin1String("head-devzero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), git + QStringLiteral("/HEAD")));
    } else if (kind == QLatin1String("head-fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(git + QStringLiteral("/HEAD")).constData(), 0600), 0);
    } else if (kind == QLatin1String("head-large")) {
        writeFile(git + QStringLiteral("/HEAD"), kSha1.toUtf8() + QByteArray(5000, ' '));
    } else if (kind == QLatin1String("head-upper")) {
        writeFile(git + QStringLiteral("/HEAD"), kSha1.toUpper().toUtf8());
    } else if (kind == QLatin1String("gitfile-devzero")) {
        QDir(git).removeRecursively();
        QDir().mkpath(root);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), git));
    }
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
    QVERIFY(!added.isEmpty());
    for (const QString &path : std::as_const(added))
        QVERIFY2(path.startsWith(QLatin1String("ws/")), qPrintable(path));
}

void TestIndexStorage::remoteHead()
{
    RemoteFlagged backend;
    backend.setRoot(QStringLiteral("/r"));
    QVERIFY(backend.mkdir(QStringLiteral("/r/.git/refs/heads"), true).ok);
    QVERIFY(backend.write(QStringLiteral("/r/.git/HEAD"), "ref: refs/heads/dev\n", IFileBackend::WriteMode::Truncate)
                .ok);
    QCOMPARE(IndexStorage::headKey(&backend, QStringLiteral("/r")), QStringLiteral("nogit"));
    QVERIFY(backend.write(QStringLiteral("/r/.git/refs/heads/dev"), kSha1.toUtf8() + "\n",
                          IFileBackend::WriteMode::Truncate)
                .ok);
    QCOMPARE(IndexStorage::headKey(&backend, QStringLiteral("/r")), kSha1);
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
    QDir().mkpath(repo + QStringLiteral("/.git"));
    QCOMPARE(IndexStorage::indexFolder(repo, kSha1, false), repo + QStringLiteral("/.git/vorlex/crepe/") + kSha1);
    // A ".git" link is not the repository folder: the index stays in the workspace.
    const QString linked = dir.filePath(QStringLiteral("linked"));
    QDir().mkpath(linked);
    QVERIFY(QFile::link(repo + QStringLiteral("/.git"), linked + QStringLiteral("/.git")));
    QCOMPARE(IndexStorage::indexFolder(linked, kSha1, false),
             linked + QStringLiteral("/.vorlex/index/crepe/") + kSha1);

    const QString remote = IndexStorage::indexFolder(QStringLiteral("/srv/app"), kSha1, true);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY2(remote.startsWith(base + QStringLiteral("/index/")), qPrintable(remote));
    const QString hashed = remote.section(QLatin1Char('/'), -2, -2);
    QCOMPARE(hashed.size(), 20);
    QVERIFY(IndexStorage::isValidKey(hashed + QString(20, QLatin1Char('0'))));
}

void TestIndexStorage::persistSwapsGenerations()
{
    QTemporaryDir dir;
    const IndexStorage::Location where{dir.path(), QStringLiteral(".vorlex/index/crepe")};
    const QString keys = dir.path() + QStringLiteral("/.vorlex/index/crepe");
    QVERIFY(IndexStorage::persist(where, kSha1, smallIndex(kSha1), "{\"next_id\":1}"));
    // Leftovers of a save that stopped half way.
    QDir().mkpath(keys + QStringLiteral("/") + kSha1 + QStringLiteral(".staging-abc"));
    QDir().mkpath(keys + QStringLiteral("/") + kSha1 + QStringLiteral(".old-def"));

    NgramIndex second = smallIndex(kSha1);
    second.upsertFile(QStringLiteral("b.cpp"), QStringLiteral("int betaValue = 2;"));
    QVERIFY(IndexStorage::persist(where, kSha1, second, "{\"next_id\":7}"));
    QCOMPARE(QDir(keys).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{kSha1});
    const QString folder = keys + QStringLiteral("/") + kSha1;
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{QStringLiteral("chunks.json"), QStringLiteral("index.bin"), QStringLiteral("metadata.json"),
                          QStringLiteral("postings.bin")}));
    QCOMPARE(readFile(folder + QStringLiteral("/chunks.json")), QByteArray("{\"next_id\":7}"));
    NgramIndex loaded;
    QVERIFY(loaded.load(folder));
    QCOMPARE(loaded.fileCount(), 2);
    QCOMPARE(loaded.commit, kSha1);
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
}

void TestIndexStorage::persistKeepsFourOtherKeys()
{
    QTemporaryDir dir;
    QTemporaryDir victim;
    QVERIFY(writeFile(victim.filePath(QStringLiteral("keep.txt")), "precious"));
    const IndexStorage::Location where{dir.path(), QStringLiteral(".git/vorlex/crepe")};
    const QString keys = dir.path() + QStringLiteral("/.git/vorlex/crepe");
    QStringList older;
    for (int i = 0; i < 7; ++i) {
        const QString key = QString(40, QChar(QLatin1Char('0' + i)));
        QVERIFY(IndexStorage::persist(where, key, smallIndex(key), "{}"));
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
    left.sort();
    QStringList expected{kSha1, older.at(3), older.at(4), older.at(5), older.at(6), linkKey,
                         QStringLiteral("notes")};
    expected.sort();
    QCOMPARE(left, expected);
    QCOMPARE(readFile(victim.filePath(QStringLiteral("keep.txt"))), QByteArray("precious"));
}

void TestIndexStorage::persistRefusesLinkOut()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    QDir().mkpath(dir.path() + QStringLiteral("/.vorlex/index"));
    QVERIFY(QFile::link(outside.path(), dir.path() + QStringLiteral("/.vorlex/index/crepe")));
    const IndexStorage::Location where{dir.path(), QStringLiteral(".vorlex/index/crepe")};
    QVERIFY(!IndexStorage::persist(where, kSha1, smallIndex(kSha1), "{}"));
    QVERIFY(treeOf(outside.path()).isEmpty());
    QVERIFY(!IndexStorage::persist({dir.path(), QStringLiteral(".vorlex/x")}, QStringLiteral("../../y"),
                                   smallIndex(kSha1), "{}"));
    QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/.vorlex/x")));
}

void TestIndexStorage::stateRoundTripAndDamage_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("intact") << "";
    QTest::newRow("one flipped byte") << "flip";
    QTest::newRow("truncated") << "truncate";
    QTest::newRow("empty") << "empty";
    QTest::newRow("older version resealed") << "version";
    QTest::newRow("zeros") << "zeros";
}

// A damaged or older state file restores nothing, so every file is read again.
// An intact one gives back each chunk's place and vector, and no text.
void TestIndexStorage::stateRoundTripAndDamage()
{
    QFETCH(QString, damage);
    LocalEmbeddings embeddings;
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
    second.path = QStringLiteral("\u00e9/b.cpp");
    second.symbol.clear();
    second.kind = QStringLiteral("window");
    second.startLine = 1;
    second.endLine = 1;
    chunks.insert(40, second);
    embeddings.upsertChunk(40, second);
    // No vector: not stored.
    chunks.insert(41, second);
    const QList<IndexStorage::StoredStamp> stamps{{QStringLiteral("a.cpp"), QStringLiteral("/w/a.cpp"), 19, 123456789},
                                                  {QStringLiteral("\u00e9/b.cpp"), QStringLiteral("/w/\u00e9/b.cpp"), 3, -1}};
    // BM25 counts for the first chunk, none for the second: its file is read for them.
    CodebaseIndex::TermSnapshot terms;
    terms.words = {QStringLiteral("unused"), QStringLiteral("alpha"), QStringLiteral("compute"),
                   QStringLiteral("caf\u00e9")};
    terms.byChunk.insert(7, CodebaseIndex::TermCounts{9, {{1, 2}, {2, 5}, {3, 1}}});
    QByteArray bytes = IndexStorage::encodeState(stamps, chunks, 12, embeddings, terms);
    QVERIFY(!bytes.contains("alphaCompute();"));
    QVERIFY(!bytes.contains("unused"));
    if (damage == QLatin1String("flip")) {
        bytes[20] = char(bytes.at(20) ^ 0x01);
    } else if (damage == QLatin1String("truncate")) {
        bytes.chop(5);
    } else if (damage == QLatin1String("empty")) {
        bytes.clear();
    } else if (damage == QLatin1String("zeros")) {
        bytes.fill('\0');
    } else if (damage == QLatin1String("version")) {
        bytes.chop(8);
        bytes[3] = '1';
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
    QVERIFY(state->vectors.at(0) == LocalEmbeddings::pack(LocalEmbeddings::embedChunk(chunk)));
    QVERIFY(state->vectors.at(1) == LocalEmbeddings::pack(LocalEmbeddings::embedChunk(second)));
    QCOMPARE(state->terms.size(), 2);
    QCOMPARE(state->terms.at(0).length, 9);
    QMap<QString, int> counted;
    for (const auto &[word, count] : state->terms.at(0).terms)
        counted.insert(state->words.value(word), count);
    const QMap<QString, int> expected{{QStringLiteral("alpha"), 2}, {QStringLiteral("compute"), 5},
                                      {QStringLiteral("caf\u00e9"), 1}};
    QCOMPARE(counted, expected);
    QCOMPARE(state->terms.at(1).length, -1);
}

VORLEX_TEST_MAIN(TestIndexStorage)
#include "tst_indexstorage.moc"

/*
 * Checks a text index that narrows a search to the files holding every gram of the searched text,
 * by comparing its answers, lists and stored bytes with ones worked out separately. In memory,
 * tests write and remove files in an NgramIndex beside a plain map of path to text, and read each
 * text's own grams to know the right answer. On disk, they build index.bin and postings.bin by
 * hand with StreamFile, appendGap and sealed, so that a damaged file can carry right hashes and
 * has to be refused for its content. Changes made while deferring are committed before answers are
 * compared. The entry point has a second mode, in which the program runs as a child of
 * hashesHoldAcrossProcesses and prints a count instead of running tests.
 */
#include "core/index/ngramindex.h"
#include "core/index/ngramindexfiles.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {
// A file that cannot be opened reads as no bytes, the same as an empty one, so a caller that needs
// the difference has to check the size or the file itself.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates first, so a shorter damaged copy leaves no tail of the longer file before it. The
// local QFile closes on return, which flushes the bytes before a test loads them.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Ids follow the order of the calls: src/main.cpp is 0, src/gone.cpp 1, docs/Readme.md 2,
// lib/empty.h 3. Tests count on this: roundTrip looks for the removed entry at 1,
// changeAfterLoadDropsOldGrams for id 2 gone from the lists, and truncatedIndexLoadsEmpty for
// three live files. A new file here belongs at the end.
NgramIndex sampleIndex(const QString &commit = QStringLiteral("abc123"))
{
    NgramIndex index;
    index.commit = commit;
    index.upsertFile(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return parseConfig(); }"));
    index.upsertFile(QStringLiteral("src/gone.cpp"), QStringLiteral("void gone() {}"));
    // Upper case and non-ASCII letters are here so that case folding is tried through a save and
    // load: roundTrip searches STRASSE against this ßtraße.
    index.upsertFile(QStringLiteral("docs/Readme.md"), QStringLiteral("Parse the CONFIG file; ünïcode ßtraße"));
    // An empty text has no grams, so this file is in no list, yet it is live and counted. It shows
    // whether the file table is kept apart from the lists.
    index.upsertFile(QStringLiteral("lib/empty.h"), QString());
    index.removeFile(QStringLiteral("src/gone.cpp"));
    return index;
}

// Looks at the table, the lists and the live paths, so a refused load that left any of them half
// filled is noticed. A table with nothing but removed entries does not count as empty.
bool isEmpty(const NgramIndex &index)
{
    return index.entries().isEmpty() && index.postingLists().isEmpty() && index.livePaths().isEmpty();
}

// The bytes QDataStream writes in little-endian order: the stored format by definition.
struct StreamFile {
    // Has to stay declared before the stream: members are initialized in this order, and the
    // stream is given the address of this array.
    QByteArray bytes;
    QDataStream out{&bytes, QIODevice::WriteOnly};
    StreamFile() { out.setByteOrder(QDataStream::LittleEndian); }
};

// index.bin ends with the hash of postings.bin and then the hash of all index bytes before it.
QByteArray sealed(const QByteArray &index, const QByteArray &postings)
{
    QByteArray out = index;
    // Grows the array by eight bytes and writes the value over them, low byte first whatever the
    // machine's own order.
    const auto append = [&out](quint64 value) {
        out.resize(out.size() + 8);
        qToLittleEndian(value, out.data() + out.size() - 8);
    };
    // The postings hash goes in first, because the hash after it covers it too. That ties the two
    // files together: an index.bin paired with postings.bin of another save does not match.
    append(NgramIndex::hashBytes(postings.constData(), postings.size()));
    // The hash is worked out before append grows the array, so it covers all bytes so far and not
    // its own place.
    append(NgramIndex::hashBytes(out.constData(), out.size()));
    return out;
}

// A value in 7-bit groups, low first, as the stored records hold it.
quint32 readGap(QDataStream &in)
{
    // Reads at most five bytes, for shifts 0, 7, 14, 21 and 28. The bytes AC 02 give 0x2C, then 2
    // shifted by 7, which is 256, together 300. A byte with its top bit clear ends the value.
    // Reading past the end gives a zero byte, which ends the loop as well and leaves the error in
    // the stream's status for the caller to check.
    quint32 value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        quint8 byte = 0;
        in >> byte;
        value |= quint32(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
    }
    return value;
}

// The reverse of readGap. For 300 (0x12C) the first byte keeps the low seven bits with the top bit
// set, AC, and the remaining 2 is the last byte. Zero takes one byte, which lets
// damagedRecords_data write a gap of 0.
void appendGap(QByteArray &out, quint32 value)
{
    while (value >= 0x80) {
        out.append(char(value | 0x80));
        value >>= 7;
    }
    // What is left is below 0x80, so its top bit is clear and marks the end of the value.
    out.append(char(value));
}

// Each list as the paths of its files, sorted: ids differ between indexes of the same texts.
QMap<quint32, QStringList> listsByPath(const NgramIndex &index)
{
    // A list that held one id twice would give its path twice here, since the paths are kept as a
    // list and not a set; a comparison therefore also catches duplicates.
    QMap<quint32, QStringList> lists;
    const NgramIndex::PostingLists postings = index.postingLists();
    for (auto it = postings.cbegin(); it != postings.cend(); ++it) {
        QStringList paths;
        // The id is a position in the entry table, so an id past the table fails right here.
        for (const qint32 id : it.value())
            paths.append(index.entries().at(id).path);
        paths.sort();
        lists.insert(it.key(), paths);
    }
    return lists;
}

// A changed file may take a new id, so the table's order is not the paths'.
QStringList sortedLive(const NgramIndex &index)
{
    QStringList paths = index.livePaths();
    paths.sort();
    return paths;
}

// The grams whose lists hold a live file, ascending.
QList<quint32> gramsIn(const NgramIndex &index, const QString &path)
{
    // Stays -1 when no live entry has the path, and the result is then empty. That is how
    // packedAndChangedListsAgree shows that a removed file is in no list.
    qint32 id = -1;
    for (qsizetype i = 0; i < index.entries().size(); ++i) {
        if (!index.entries().at(i).removed && index.entries().at(i).path == path)
            id = qint32(i);
    }
    QList<quint32> grams;
    const NgramIndex::PostingLists postings = index.postingLists();
    for (auto it = postings.cbegin(); it != postings.cend(); ++it) {
        if (id >= 0 && it.value().contains(id))
            grams.append(it.key());
    }
    // The order in which the lists are walked is not relied on; sorting makes the result
    // comparable with what ngramsOf returns, which is ascending.
    std::sort(grams.begin(), grams.end());
    return grams;
}

// An index built at once from `texts`, with the entries `index` stores in its order.
NgramIndex freshLike(const NgramIndex &index, const QMap<QString, QString> &texts)
{
    // Walks the table in id order, so that the new index hands out its ids in the order in which
    // `index` stores its entries. Without that the same lists would encode to different bytes, and
    // the byte comparisons of the callers would mean nothing.
    NgramIndex fresh;
    for (const NgramIndex::FileEntry &entry : index.entries()) {
        // A removed entry without a path is not stored, so a copy of it here would shift each id
        // after it.
        if (entry.removed && entry.path.isEmpty())
            continue;
        if (!entry.removed && texts.contains(entry.path)) {
            fresh.upsertFile(entry.path, texts.value(entry.path));
        } else {
            // A removed entry that still has its path is stored and takes an id, so it has to be
            // made and removed again at this very place. A live entry missing from `texts` also
            // lands here, and the caller's comparison then fails, as it should.
            fresh.ensureFile(entry.path);
            fresh.removeFile(entry.path);
        }
    }
    fresh.compact();
    return fresh;
}

// Reads the count from the encoded bytes: four bytes of magic and four of version come first, so
// it starts at offset 8. It can be smaller than entries().size(), as retired entries are left out.
// The encoded bytes live until the end of the full expression, long enough for the read.
qint32 storedEntryCount(const NgramIndex &index)
{
    return qFromLittleEndian<qint32>(NgramIndexFiles::encode(index).index.constData() + 8);
}

// hashesHoldAcrossProcesses passes this as the first argument to its child, and the entry point
// looks for it before anything else.
const char kStaleCountArg[] = "--stale-count";

// Child mode: loads the index another process saved and counts the files of
// `tree` whose stored hash no longer matches, that is, would be indexed again.
int staleCount(const QString &indexDir, const QString &tree)
{
    // Gives -1 when the index cannot be loaded, which the entry point turns into a failing exit
    // code, so that a failed load cannot pass for a count of no stale files.
    NgramIndex index;
    if (!index.load(indexDir))
        return -1;
    int stale = 0;
    const QDir folder(tree);
    // The bare file name is the key, because the parent indexed the files under their bare names
    // too. With full paths no stored hash would be found.
    for (const QString &name : folder.entryList(QDir::Files)) {
        // The hash is of the decoded text, not of the file's bytes, so the bytes have to be
        // decoded from UTF-8 here just as they were encoded by the parent.
        if (index.contentHashOf(name) != NgramIndex::hashText(QString::fromUtf8(readFile(folder.filePath(name)))))
            ++stale;
    }
    return stale;
}
} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data first to fill the
// rows of the test it is named for. Each test makes its own index and folders, so they share no
// state and can run alone or in any order.
class TestNgramIndex : public QObject {
    Q_OBJECT
private slots:
    void packAndGrams();
    void extractLiterals_data();
    void extractLiterals();
    void upsertAndRemove();
    void candidatePaths();
    void candidatesPastALimit_data();
    void candidatesPastALimit();
    void candidatesHoldEveryMatch();
    void limitsAnswerAsEveryFileRead_data();
    void limitsAnswerAsEveryFileRead();
    void limitsHoldThroughRandomChanges_data();
    void limitsHoldThroughRandomChanges();

    void roundTrip();
    void changesAfterLoad_data();
    void changesAfterLoad();
    void changesAfterADeferredBuild_data();
    void changesAfterADeferredBuild();
    void relaunchBatchAfterLoad_data();
    void relaunchBatchAfterLoad();
    void changesMatchAFreshIndex_data();
    void changesMatchAFreshIndex();
    void randomChangesMatchABruteForce_data();
    void randomChangesMatchABruteForce();
    void emptyGolden();
    void streamFormat();
    void truncatedIndexLoadsEmpty();
    void damagedFiles_data();
    void damagedFiles();
    void damagedRecords_data();
    void damagedRecords();
    void storedFileTable_data();
    void storedFileTable();
    void interruptedSave_data();
    void interruptedSave();
    void hashesHoldAcrossProcesses();
    void damagedPayload_data();
    void damagedPayload();
    void changeAfterLoadDropsOldGrams();
    void packedAndChangedListsAgree_data();
    void packedAndChangedListsAgree();
    void gramOrderOnLoad_data();
    void gramOrderOnLoad();
};

// Pins the numbers of the grams themselves. They are written to index.bin, so a change to the
// packing would make stored lists unreachable while the file still loads.
void TestNgramIndex::packAndGrams()
{
    const quint32 p3 = (0x61u * 0x4E67C6A7u) ^ (0x62u << 11) ^ 0x63u;
    QCOMPARE(NgramIndex::pack3(u'a', u'b', u'c'), p3);
    // A gram of four letters starts from the value of its first three, mixes in the fourth, and
    // has its top bit flipped, not set: the flip can leave that bit either way.
    QCOMPARE(NgramIndex::pack4(u'a', u'b', u'c', u'd'), ((p3 * 0x01000193u) ^ 0x64u) ^ 0x80000000u);
    // Two letters are below the shortest gram, so such a text is in no list and such a query
    // cannot narrow anything.
    QVERIFY(NgramIndex::ngramsOf(QStringLiteral("ab")).isEmpty());
    QCOMPARE(NgramIndex::ngramsOf(QStringLiteral("abc")), QList<quint32>{p3});
    // Four letters hold two grams of three, abc and bcd, and one of four. The expected list is
    // sorted because ngramsOf returns its grams ascending, which the binary searches in this file
    // need.
    QList<quint32> abcd{p3, NgramIndex::pack3(u'b', u'c', u'd'), NgramIndex::pack4(u'a', u'b', u'c', u'd')};
    std::sort(abcd.begin(), abcd.end());
    QCOMPARE(NgramIndex::ngramsOf(QStringLiteral("abcd")), abcd);
    QCOMPARE(NgramIndex::ngramsOf(QStringLiteral("ABC")), NgramIndex::ngramsOf(QStringLiteral("abc")));
    // Capital sharp s and final sigma fold like their lower-case forms.
    QCOMPARE(NgramIndex::ngramsOf(QStringLiteral("xẞΣ")), NgramIndex::ngramsOf(QStringLiteral("xßσ")));
}

// A run is text that each match has to contain, so a file lacking one can be skipped. Leaving out
// a run costs speed alone, while one too many would lose matches; hence the many rows that expect
// fewer runs than a reader could find. No runs at all means the pattern cannot narrow.
void TestNgramIndex::extractLiterals_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("isRegex");
    QTest::addColumn<QStringList>("runs");

    QTest::newRow("literal trimmed") << "  foo  " << false << QStringList{"foo"};
    QTest::newRow("literal of spaces") << "   " << false << QStringList{};
    // The dot can be any character, so the text before it and after it may not be joined into one
    // run.
    QTest::newRow("dot splits") << "foo.bar" << true << QStringList{"foo", "bar"};
    QTest::newRow("escaped dot") << "a\\.b" << true << QStringList{"a.b"};
    QTest::newRow("class dropped") << "[abc]def" << true << QStringList{"def"};
    // The escaped bracket does not end the class. Ending it there would make b a required letter.
    QTest::newRow("escaped bracket in class") << "x[a\\]b]yz" << true << QStringList{"x", "yz"};
    // A closing bracket right after the opening one is a member of the class, so the class ends at
    // the second one and abc is not required text.
    QTest::newRow("leading bracket in class") << "[]abc]def" << true << QStringList{"def"};
    QTest::newRow("posix class") << "ab[[:alpha:]]cd" << true << QStringList{"ab", "cd"};
    QTest::newRow("alternation") << "foo|bar" << true << QStringList{};
    // One alternation anywhere gives up on the whole pattern, even though abcd is needed by both
    // branches here.
    QTest::newRow("alternation in group") << "abcd(x|y)" << true << QStringList{};
    // The question mark takes back the letter before it: u may be missing, so the run stops at
    // "colo" and a new one starts at r.
    QTest::newRow("optional letter") << "colou?r" << true << QStringList{"colo", "r"};
    QTest::newRow("starred letter") << "abcx*yz" << true << QStringList{"abc", "yz"};
    // b occurs at least once and stays, but the run has to end after it: "abbc" matches and does
    // not contain "abc".
    QTest::newRow("plus keeps letter") << "ab+c" << true << QStringList{"ab", "c"};
    QTest::newRow("word boundaries") << "\\bname\\b" << true << QStringList{"name"};
    QTest::newRow("digit class") << "\\d+abc" << true << QStringList{"abc"};
    QTest::newRow("spaces class") << "foo\\s+bar" << true << QStringList{"foo", "bar"};
    QTest::newRow("counted repeat") << "x{1000}" << true << QStringList{};
    // The counted letter is dropped whatever its lowest count, and the digits and comma inside the
    // braces are not taken as text.
    QTest::newRow("counted repeat after word") << "abcd{2,3}ef" << true << QStringList{"abc", "ef"};
    // A brace that starts no count is not worked out; the whole pattern gives no runs.
    QTest::newRow("literal brace") << "abc{def" << true << QStringList{};
    QTest::newRow("optional group") << "(abc)?def" << true << QStringList{"def"};
    QTest::newRow("counted group") << "(?:abc){0,2}def" << true << QStringList{"def"};
    // The group has to occur, so its text counts, but its run is not joined with what follows the
    // group.
    QTest::newRow("required group") << "(abc)+def" << true << QStringList{"abc", "def"};
    QTest::newRow("named group") << "(?<name>abc)def" << true << QStringList{"abc", "def"};
    QTest::newRow("inline option") << "(?i)foo" << true << QStringList{};
    QTest::newRow("scoped option") << "(?i:foo)" << true << QStringList{};
    // The text in a negative lookahead must not be there for a match, so taking "bar" as required
    // would be wrong; the pattern gives nothing.
    QTest::newRow("lookahead") << "foo(?!bar)" << true << QStringList{};
    // Without this the characters x41bc could be taken for text, which the matched file need not
    // hold.
    QTest::newRow("hex escape") << "\\x41bc" << true << QStringList{};
    QTest::newRow("tab escape") << "a\\tb" << true << QStringList{};
    QTest::newRow("backreference") << "(ab)\\1" << true << QStringList{};
    QTest::newRow("quoted run") << "\\Qa.b\\E" << true << QStringList{};
    QTest::newRow("escaped non-ascii") << "\\ébc" << true << QStringList{"ébc"};
    // The emoji is two UTF-16 units and the question mark covers both. Dropping just the second
    // would leave half a character at the end of the first run.
    QTest::newRow("optional emoji") << "ab😀?cd" << true << QStringList{"ab", "cd"};
    QTest::newRow("invalid pattern") << "abc(" << true << QStringList{};
    // The question mark after the star makes it lazy and does not make a letter optional, so abc
    // stays whole.
    QTest::newRow("lazy quantifier") << "abc.*?def" << true << QStringList{"abc", "def"};
}

void TestNgramIndex::extractLiterals()
{
    QFETCH(QString, pattern);
    QFETCH(bool, isRegex);
    QFETCH(QStringList, runs);
    QCOMPARE(NgramIndex::extractLiterals(pattern, isRegex), runs);
}

// Follows two files through rewrites, removal and return within one index. The ids count here: a
// is 0 and b is 1 for the whole test.
void TestNgramIndex::upsertAndRemove()
{
    NgramIndex index;
    index.upsertFile(QStringLiteral("a"), QStringLiteral("hello world"));
    const NgramIndex::PostingLists before = index.postingLists();
    index.upsertFile(QStringLiteral("a"), QStringLiteral("hello world"));
    QCOMPARE(index.postingLists(), before);

    index.upsertFile(QStringLiteral("b"), QStringLiteral("other text"));
    // Too short for a gram: the file stays live and counted, but it has to leave each list it was
    // in.
    index.upsertFile(QStringLiteral("a"), QStringLiteral("hi"));
    QCOMPARE(index.fileCount(), 2);
    QVERIFY(index.containsPath(QStringLiteral("a")));
    QCOMPARE(index.candidatePaths(QStringLiteral("hello"), false), QSet<QString>{});

    index.removeFile(QStringLiteral("b"));
    // Removing a path the index has never seen changes nothing; the count after it drops by one,
    // for b alone.
    index.removeFile(QStringLiteral("never"));
    QCOMPARE(index.fileCount(), 1);
    // A removed file has the hash 0, so its old text cannot pass for current.
    QCOMPARE(index.contentHashOf(QStringLiteral("b")), quint64(0));
    QCOMPARE(index.livePaths(), QStringList{"a"});
    // With b gone and "hi" giving no grams, no list has an id left. An emptied list has to
    // disappear, not stay behind as an empty one.
    QVERIFY(index.postingLists().isEmpty());

    index.upsertFile(QStringLiteral("b"), QStringLiteral("back again"));
    // The path returns to its old entry, so the table stays at two entries. ensureFile on a live
    // path just tells its id.
    QCOMPARE(index.ensureFile(QStringLiteral("b")), 1);
    QCOMPARE(index.candidatePaths(QStringLiteral("again"), false), QSet<QString>{"b"});
    QCOMPARE(index.entries().size(), 2);
}

// Keeps two answers apart: no value means the query cannot narrow and every file has to be read,
// while an empty set means that no file can match.
void TestNgramIndex::candidatePaths()
{
    NgramIndex index;
    index.upsertFile(QStringLiteral("one"), QStringLiteral("abc xyz"));
    index.upsertFile(QStringLiteral("two"), QStringLiteral("ABCD"));
    QVERIFY(!index.candidatePaths(QStringLiteral("ab"), false).has_value());
    QCOMPARE(index.candidatePaths(QStringLiteral("abc"), false), (QSet<QString>{"one", "two"}));
    // Both files share the gram abc, but only the second holds bcd and abcd, so the lists have to
    // be intersected.
    QCOMPARE(index.candidatePaths(QStringLiteral("aBcd"), false), QSet<QString>{"two"});
    QCOMPARE(index.candidatePaths(QStringLiteral("qqq"), false), QSet<QString>{});
    QVERIFY(!index.candidatePaths(QStringLiteral("a.b"), true).has_value());
    // No grams gives no files here, not all of them, so a caller has to handle a query without
    // grams before asking by grams.
    QVERIFY(index.filesForGrams({}).isEmpty());
}

namespace {
// The same text in each place; the caller appends other lists to it, and the position in the
// joined list later becomes the file's number.
QStringList copies(int count, const QString &text)
{
    return QStringList(count, text);
}
} // namespace

void TestNgramIndex::candidatesPastALimit_data()
{
    // Files f0, f1, ... packed; then "name:text" upserted and names removed
    // without a compaction. `held`: the files found, or -1 for nothing.
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("later");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<int>("most");
    QTest::addColumn<int>("held");
    const QStringList every = copies(8, QStringLiteral("int common;"));
    // Each gram of "common" is in most files, the word in few: one kind
    // lacks "mon", the other "com".
    const QStringList decoys = copies(4, QStringLiteral("comm ommo")) + copies(4, QStringLiteral("ommo mmon"));
    // Eight files hold the word and seven are allowed, so the answer is no value rather than a set
    // cut down to seven.
    QTest::newRow("every file holds the word, limit one below") << every << QStringList() << QStringList() << 7 << -1;
    QTest::newRow("every file holds the word, limit at their count")
        << every << QStringList() << QStringList() << 8 << 8;
    // A limit of -1 stands for none.
    QTest::newRow("every file holds the word, no limit") << every << QStringList() << QStringList() << -1 << 8;
    // The nine files are eight decoys and one real holder. The list for "com" has five files (four
    // decoys and the holder), and so has the one for "mon". Both are longer than the limit of 2,
    // yet just one file is in both. Giving up by the length of the lists would be wrong here.
    QTest::newRow("each gram in most files, the word in one: below the shortest list")
        << decoys + QStringList{QStringLiteral("common")} << QStringList() << QStringList() << 2 << 1;
    // No file holds all the grams, so even a limit of 0 is met, and the answer is an empty set and
    // not a missing value.
    QTest::newRow("the word in no file, every list past the limit")
        << decoys << QStringList() << QStringList() << 0 << 0;
    // Of twelve files, eight are in the list for "com" and eight in the one for "mon", with four
    // in both, which is one more than the limit.
    QTest::newRow("lists leave out different files, more hold the word than the limit")
        << decoys + copies(4, QStringLiteral("common")) << QStringList() << QStringList() << 3 << -1;
    QTest::newRow("lists leave out different files, as many hold the word as the limit")
        << decoys + copies(4, QStringLiteral("common")) << QStringList() << QStringList() << 4 << 4;
    // The packed lists still had eight files when three were removed, so counting list lengths
    // would say 8 where 5 are live.
    QTest::newRow("removed files are not counted, limit at the rest")
        << every << QStringList() << QStringList{"f0", "f1", "f2"} << 5 << 5;
    QTest::newRow("removed files are not counted, limit one below the rest")
        << every << QStringList() << QStringList{"f0", "f1", "f2"} << 4 << -1;
    QTest::newRow("files added since the lists were packed count, limit one below")
        << every << QStringList{"g0:common", "g1:common"} << QStringList() << 9 << -1;
    QTest::newRow("files added since the lists were packed count, limit at their count")
        << every << QStringList{"g0:common", "g1:common"} << QStringList() << 10 << 10;
    // f1 and f2 keep some of the word's grams after the rewrite and f0 none, so old and new grams
    // of one file have to be told apart.
    QTest::newRow("packed files rewritten without the word since, limit at the rest")
        << every << QStringList{"f0:other", "f1:comm ommo", "f2:ommo mmon"} << QStringList() << 5 << 5;
    QTest::newRow("packed files rewritten without the word since, limit one below the rest")
        << every << QStringList{"f0:other", "f1:comm ommo", "f2:ommo mmon"} << QStringList() << 4 << -1;
}

// However long the lists, the files found past a limit are told exactly:
// nothing only when more than the limit hold every gram of the word.
void TestNgramIndex::candidatesPastALimit()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, later);
    QFETCH(QStringList, removed);
    QFETCH(int, most);
    QFETCH(int, held);
    const QString word = QStringLiteral("common");
    NgramIndex index;
    // The same changes are made to this map, and the expected answer is worked out from it without
    // asking the index.
    QHash<QString, QString> live;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        index.upsertFile(QStringLiteral("f%1").arg(i), texts.at(i));
        live.insert(QStringLiteral("f%1").arg(i), texts.at(i));
    }
    // Packs the first files, so the changes below sit beside the packed lists and a lookup has to
    // join the two.
    index.compact();
    for (const QString &change : later) {
        // The name is the part before the first colon; the text is everything after it.
        const QString name = change.section(QLatin1Char(':'), 0, 0);
        index.upsertFile(name, change.section(QLatin1Char(':'), 1));
        live.insert(name, change.section(QLatin1Char(':'), 1));
    }
    for (const QString &name : removed) {
        index.removeFile(name);
        live.remove(name);
    }
    // Every file whose own grams hold the word's.
    const QList<quint32> grams = NgramIndex::queryGrams(word, false);
    // With no grams, all_of would hold for each file and the comparison below would prove nothing.
    QVERIFY(!grams.isEmpty());
    QSet<QString> holding;
    for (auto it = live.cbegin(); it != live.cend(); ++it) {
        const QList<quint32> own = NgramIndex::ngramsOf(it.value());
        if (std::all_of(grams.cbegin(), grams.cend(), [&](quint32 g) { return own.contains(g); }))
            holding.insert(it.key());
    }
    const std::optional<QSet<QString>> found = index.candidatePaths(word, false, most);
    // A row with -1 expects no value, which differs from a row with 0, where an empty set is
    // expected.
    QCOMPARE(found.has_value(), held >= 0);
    if (found) {
        QCOMPARE(found->size(), held);
        QCOMPARE(*found, holding);
    } else {
        // Giving up is right only if more files than the limit really hold the grams; this checks
        // the row itself against the texts.
        QVERIFY(holding.size() > most);
    }
    QCOMPARE(index.candidatePaths(word, false), std::optional<QSet<QString>>(holding));
    // idsForGrams has to return ascending ids, and the set of names has no order, hence the sort.
    // The names are live, so ensureFile finds their ids and adds nothing.
    QList<qint32> ids;
    for (const QString &name : std::as_const(holding))
        ids.append(index.ensureFile(name));
    std::sort(ids.begin(), ids.end());
    QCOMPARE(index.idsForGrams(grams, -1), std::optional<QList<qint32>>(ids));
}

namespace {
// Literals and expressions whose grams are common, rare, one gram long, or
// none at all (alternation): the index answers for them as reading every
// live file's own grams would.
const QList<QPair<QString, bool>> kLimitQueries{
    {QStringLiteral("common"), false},     {QStringLiteral("COMMON"), false},
    {QStringLiteral("com"), false},        {QStringLiteral("mmon"), false},
    {QStringLiteral("commonword"), false}, {QStringLiteral("comm[a-z]n"), true},
    {QStringLiteral("c[o]mmon"), true},    {QStringLiteral("(?:common)+x"), true},
    {QStringLiteral("common|other"), true}};

// The first way the index's answer past a limit differs from reading every
// live file: none when it answers the same at every limit.
QString limitsDisagree(const NgramIndex &index, const QHash<QString, QString> &live)
{
    // Each query goes through candidatePaths, idsForGrams and filesForGrams, which have to agree
    // with one another as well as with the texts.
    for (const auto &[pattern, regex] : kLimitQueries) {
        const QList<quint32> grams = NgramIndex::queryGrams(pattern, regex);
        QSet<QString> holding;
        for (auto it = live.cbegin(); it != live.cend(); ++it) {
            const QList<quint32> own = NgramIndex::ngramsOf(it.value());
            // For a query without grams this holds for each file, so `holding` is then all live
            // files; the check against the matches skips such a query and `givesUp` covers it.
            if (std::all_of(grams.cbegin(), grams.cend(),
                            [&](quint32 g) { return std::binary_search(own.cbegin(), own.cend(), g); }))
                holding.insert(it.key());
            // Whatever a set answers must hold every file the pattern matches.
            const QRegularExpression re(regex ? pattern : QRegularExpression::escape(pattern),
                                        QRegularExpression::CaseInsensitiveOption);
            if (re.match(it.value()).hasMatch() && !grams.isEmpty() && !holding.contains(it.key()))
                return QStringLiteral("%1 matches %2 but its grams are not all its own").arg(pattern, it.key());
        }
        QList<qint32> ids;
        // The id is the entry's distance from the start of the table. Walking the table in order
        // leaves the ids ascending, as idsForGrams must return them.
        for (const NgramIndex::FileEntry &entry : index.entries()) {
            if (!entry.removed && holding.contains(entry.path))
                ids.append(qint32(&entry - index.entries().constData()));
        }
        // Catches a path that is live under two ids, or a live file that is missing from the
        // table, neither of which a set of paths alone would tell clearly.
        if (ids.size() != holding.size())
            return QStringLiteral("%1: %2 live entries for %3 files").arg(pattern).arg(ids.size()).arg(holding.size());
        // The limits sit around the true count: with n files, n - 1 has to give up and n has to
        // answer. Negative limits mean none, so when n is 0 the entry n - 1 is -1 and has to
        // answer too.
        const qsizetype n = holding.size();
        for (const qsizetype most : {qsizetype(-3), qsizetype(-1), qsizetype(0), qsizetype(1), n - 1, n, n + 1,
                                     qsizetype(live.size())}) {
            const std::optional<QSet<QString>> found = index.candidatePaths(pattern, regex, most);
            const bool givesUp = grams.isEmpty() || (most >= 0 && n > most);
            // The first half is true when the index answered although it should give up, or gave
            // up although it should answer.
            if (found.has_value() == givesUp || (found && *found != holding)) {
                QStringList names = found ? found->values() : QStringList{QStringLiteral("(nothing)")};
                names.sort();
                QStringList want = holding.values();
                want.sort();
                return QStringLiteral("%1 at most %2: %3, held by %4").arg(pattern).arg(most).arg(names.join(u','), want.join(u','));
            }
            // The queries by gram take a list that is not empty; without grams there is nothing
            // more to compare.
            if (grams.isEmpty())
                continue;
            const std::optional<QList<qint32>> byId = index.idsForGrams(grams, most);
            if (byId.has_value() == givesUp || (byId && *byId != ids))
                return QStringLiteral("%1 at most %2: ids differ").arg(pattern).arg(most);
        }
        if (!grams.isEmpty() && index.filesForGrams(grams) != QSet<qint32>(ids.cbegin(), ids.cend()))
            return QStringLiteral("%1: every file differs").arg(pattern);
    }
    // A null string, which equals the QString() that callers compare with.
    return {};
}

// Files and their texts, changed the same way in the index: "path=text"
// writes, "-path" removes, "a>b" renames, "compact" folds the changes.
void applyStep(NgramIndex &index, QHash<QString, QString> &live, const QString &step)
{
    // The order of the tests sets the notation: a leading minus is a removal, so a path cannot
    // start with one.
    if (step == QLatin1String("compact")) {
        index.compact();
    } else if (step.startsWith(QLatin1Char('-'))) {
        index.removeFile(step.mid(1));
        live.remove(step.mid(1));
    } else if (const qsizetype to = step.indexOf(QLatin1Char('>')); to > 0 && !step.contains(QLatin1Char('='))) {
        const QString from = step.left(to);
        // The text is taken out before anything is written, so a rename of a file to its own name
        // leaves it as it was.
        const QString text = live.take(from);
        index.removeFile(from);
        index.upsertFile(step.mid(to + 1), text);
        live.insert(step.mid(to + 1), text);
    } else {
        const QString path = step.section(QLatin1Char('='), 0, 0);
        // Everything after the first equals sign, so the text may hold further ones.
        const QString text = step.section(QLatin1Char('='), 1);
        index.upsertFile(path, text);
        live.insert(path, text);
    }
}

// Made the way the engine makes it: put in one by one, by a deferred build,
// or loaded from what a build saved.
bool startIndex(NgramIndex &index, const QString &start, const QHash<QString, QString> &texts, const QString &dir)
{
    // A hash has no fixed order; sorting gives the files the same ids in each run and for each
    // kind of start.
    QStringList paths = texts.keys();
    paths.sort();
    // Deferring has to begin before the first file goes in, and the commit below has to come
    // before compact, which then works on complete lists.
    if (start == QLatin1String("deferred"))
        index.setDeferred(true);
    for (const QString &path : std::as_const(paths)) {
        const QString &text = texts.value(path);
        // Puts in the hash and the grams without the text, the form a build uses that has already
        // worked them out.
        index.upsertGrams(path, NgramIndex::hashText(text), NgramIndex::ngramsOf(text));
    }
    if (start == QLatin1String("deferred"))
        index.commitDeferred();
    index.compact();
    if (start != QLatin1String("loaded"))
        return true;
    // After the move the old object is replaced by a new one, so that what `index` holds
    // afterwards comes from disk alone. A false result means the save or the load failed.
    NgramIndex built = std::move(index);
    index = NgramIndex();
    return built.save(dir) && index.load(dir);
}
} // namespace

// Eighteen rows: six sets of steps for each of three ways to start. The steps are in applyStep's
// notation.
void TestNgramIndex::limitsAnswerAsEveryFileRead_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("steps");
    // Files p0..p5 hold the word, q0..q2 its grams apart, r0 neither; all packed.
    const QStringList removedRewrittenRenamed{"-p0", "p1=comm ommo mmon", "p2>s2", "-p3", "p3=int common;"};
    // n0 comes and goes after the packing while p0 goes and comes back, so the added and the
    // taken-out ids of one list have to cancel out in both directions.
    const QStringList bothListsOfOneId{"-p0", "n0=common again", "-n0", "p0=common back", "n1=ommo"};
    const QStringList packedThenAway{"-p0", "-p1", "compact", "p0=common", "q0=common now", "-q1"};
    // With no live file left, each query with grams has to give an empty set at any limit, even
    // though the packed lists once held these ids.
    const QStringList everyFileAway{"-p0", "-p1", "-p2", "-p3", "-p4", "-p5", "-q0", "-q1", "-q2", "-r0"};
    const QStringList manyChangedBack{"p0=x", "p0=common", "p1=x", "p1=common", "q0=common", "q0=comm",
                                      "r0=common", "-r0", "r0=commonword"};
    for (const char *start : {"upserted", "deferred", "loaded"}) {
        QTest::addRow("%s, nothing changed", start) << start << QStringList();
        QTest::addRow("%s, files removed, rewritten, renamed and made again", start)
            << start << removedRewrittenRenamed;
        QTest::addRow("%s, one id taken out of a list and put back in since the packing", start)
            << start << bothListsOfOneId;
        QTest::addRow("%s, removed files packed away, then changes beside them", start) << start << packedThenAway;
        QTest::addRow("%s, every file removed", start) << start << everyFileAway;
        QTest::addRow("%s, files changed away and back", start) << start << manyChangedBack;
    }
}

// At any limit, a word the index can narrow to at most that many files is
// narrowed, to every file that holds it, and one in more files gives way:
// however the lists are split between the packed ones and the changes since.
void TestNgramIndex::limitsAnswerAsEveryFileRead()
{
    QFETCH(QString, start);
    QFETCH(QStringList, steps);
    QHash<QString, QString> live;
    // p0 becomes "int common0; // commonword", which holds the word twice; a file still counts
    // once however often the text repeats a gram.
    for (int i = 0; i < 6; ++i)
        live.insert(QStringLiteral("p%1").arg(i), QStringLiteral("int common%1; // commonword").arg(i));
    live.insert(QStringLiteral("q0"), QStringLiteral("comm ommo"));
    live.insert(QStringLiteral("q1"), QStringLiteral("ommo mmon"));
    live.insert(QStringLiteral("q2"), QStringLiteral("comm mmon"));
    live.insert(QStringLiteral("r0"), QStringLiteral("nothing alike"));
    QTemporaryDir dir;
    NgramIndex index;
    QVERIFY(startIndex(index, start, live, dir.path() + QStringLiteral("/built")));
    // Checked before any change, so that a fault in the start is not blamed on the first step.
    QCOMPARE(limitsDisagree(index, live), QString());
    for (const QString &step : std::as_const(steps)) {
        applyStep(index, live, step);
        QVERIFY2(limitsDisagree(index, live).isEmpty(), qPrintable(step + QStringLiteral(": ") + limitsDisagree(index, live)));
    }
    // What is saved answers the same once loaded, and once its changes are folded.
    NgramIndex loaded;
    // Saves the index with its changes still beside the packed lists; the same index is compacted
    // only afterwards, so both ways of folding the changes are compared with the same texts.
    QVERIFY(index.save(dir.path() + QStringLiteral("/after")));
    QVERIFY(loaded.load(dir.path() + QStringLiteral("/after")));
    QCOMPARE(limitsDisagree(loaded, live), QString());
    index.compact();
    QCOMPARE(limitsDisagree(index, live), QString());
}

// Twenty-four rows, from four seeds, three starts, and with or without removals.
void TestNgramIndex::limitsHoldThroughRandomChanges_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QString>("start");
    // Files only written: no removed entry loosens what the lists' lengths tell.
    QTest::addColumn<bool>("writesOnly");
    for (const quint32 seed : {1u, 2u, 3u, 4u}) {
        for (const char *start : {"upserted", "deferred", "loaded"}) {
            QTest::addRow("seed %u, %s", seed, start) << seed << QString::fromLatin1(start) << false;
            QTest::addRow("seed %u, %s, files only written", seed, start) << seed << QString::fromLatin1(start) << true;
        }
    }
}

// Changes drawn at random among few files and few words: after each, the
// answers at every limit are those of reading every live file. Now and then
// the changes are folded, saved and loaded again (a relaunch), or made while
// deferring (a relaunch's batch).
void TestNgramIndex::limitsHoldThroughRandomChanges()
{
    QFETCH(quint32, seed);
    QFETCH(QString, start);
    QFETCH(bool, writesOnly);
    // The seed is the row's, so each row draws its own numbers.
    QRandomGenerator random(seed);
    const QStringList words{"common", "comm", "ommo", "mmon", "commonword", "COMMON", "com", "other", "x"};
    // Most files hold the common word, so the lists' lengths alone come
    // close to telling how many hold it.
    const auto text = [&] {
        QStringList picked;
        // Seven texts in eight begin with "common", and one to four words drawn from the list
        // follow it.
        if (random.bounded(8) != 0)
            picked.append(QStringLiteral("common"));
        for (int k = int(random.bounded(4)); k >= 0; --k)
            picked.append(words.at(int(random.bounded(int(words.size())))));
        return picked.join(u' ');
    };
    // Twenty-four names, of which the first sixteen start out live, so a write can hit an existing
    // file or a new one, and a removal can name a file that is not there.
    const auto path = [&] { return QStringLiteral("f%1").arg(random.bounded(24)); };
    QHash<QString, QString> live;
    for (int i = 0; i < 16; ++i)
        live.insert(QStringLiteral("f%1").arg(i), text());
    QTemporaryDir dir;
    NgramIndex index;
    QVERIFY(startIndex(index, start, live, dir.path() + QStringLiteral("/built")));
    QCOMPARE(limitsDisagree(index, live), QString());
    for (int round = 0; round < 300; ++round) {
        // Of a hundred draws, 0 to 39 write, 40 to 59 remove, 60 to 69 rename, 70 to 79 remove and
        // write again, 80 to 87 compact, 88 to 93 save and load, and 94 to 99 make a deferred
        // batch.
        quint32 pick = random.bounded(100);
        // Folds the draws that would remove something back onto writes: 65 becomes 25. Draws from
        // 80 up stay as they are, since they remove nothing in this mode.
        if (writesOnly && pick >= 40 && pick < 80)
            pick %= 40;
        QStringList steps;
        if (pick < 40) {
            steps.append(path() + QLatin1Char('=') + text());
        } else if (pick < 60) {
            steps.append(QLatin1Char('-') + path());
        } else if (pick < 70 && !live.isEmpty()) {
            // Renames start from a live file. With none left, the draw falls through to the next
            // branch, which removes and writes.
            steps.append(live.keys().at(int(random.bounded(int(live.size())))) + QLatin1Char('>') + path());
        } else if (pick < 80) {
            const QString again = path();
            steps << QLatin1Char('-') + again << again + QLatin1Char('=') + text();
        } else if (pick < 88) {
            steps.append(QStringLiteral("compact"));
        }
        QString label = steps.join(u' ');
        if (pick >= 88 && pick < 94) {
            label = QStringLiteral("saved and loaded");
            // A new folder for each round, so a load cannot pick up a file left by an earlier
            // save.
            const QString at = dir.path() + QStringLiteral("/r%1").arg(round);
            QVERIFY(index.save(at));
            // Starts from an empty index, so the load alone has to bring everything back.
            index = NgramIndex();
            QVERIFY(index.load(at));
        } else if (pick >= 94) {
            label = QStringLiteral("a deferred batch");
            index.setDeferred(true);
            for (int k = 0; k < 4; ++k) {
                // In a batch about one step in three is a removal, unless the row allows writes
                // only. The index is not asked anything until the commit.
                const QString step = !writesOnly && random.bounded(3) == 0 ? QLatin1Char('-') + path()
                                                                           : path() + QLatin1Char('=') + text();
                applyStep(index, live, step);
                label += QLatin1Char(' ') + step;
            }
            index.commitDeferred();
        }
        // Empty for the rounds that saved or ran a batch, since those have done their work above.
        for (const QString &step : std::as_const(steps)) {
            // A rename onto a live file is a write over it.
            if (const qsizetype to = step.indexOf(QLatin1Char('>')); to > 0 && live.contains(step.mid(to + 1)))
                index.removeFile(step.mid(to + 1));
            applyStep(index, live, step);
        }
        const QString wrong = limitsDisagree(index, live);
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("round %1, %2: %3").arg(round).arg(label, wrong)));
    }
}

// Generated files and expressions: every file the expression matches (in
// either case mode) must be among the candidates whenever a set is answered.
void TestNgramIndex::candidatesHoldEveryMatch()
{
    // Draws texts and expressions from the same words, so that many of them really match. A real
    // regular expression engine then tells which files the candidates must not miss. Extra
    // candidates are allowed; they just cost a read.
    const quint32 seed = 0x26A11CE5u;
    qInfo("seed 0x%x", seed);
    QRandomGenerator rng(seed);
    // Words with sharp s, final sigma and mixed case are among them, where the folding of the
    // index and that of the regular expressions could part ways.
    const QStringList words{"foo", "bar", "color", "colour", "name", "Names", "id", "getUserId", "x1000", "HTTP",
                            "parse", "PARSE", "ßtraße", "STRASSE", "σοφία", "ΣΟΦΊΑ", "value", "val", "abc", "abcabc",
                            "done", "ünïcode", "Straẞe"};
    const QStringList separators{" ", "  ", "\n", "_", ".", "(", ")", "-", "42", "\t", ", "};
    // Returns a copy, so the lists written in place further down may end with the call.
    const auto pick = [&](const QStringList &list) { return list.at(rng.bounded(int(list.size()))); };

    QList<QPair<QString, QString>> files;
    NgramIndex index;
    for (int f = 0; f < 80; ++f) {
        QString text;
        const int length = 1 + rng.bounded(30);
        for (int w = 0; w < length; ++w)
            text += pick(words) + pick(separators);
        const QString path = QStringLiteral("f%1.txt").arg(f);
        files.append({path, text});
        index.upsertFile(path, text);
    }

    // A std::function because the generator calls itself. Past depth 2 just the kinds 0 to 3 are
    // drawn; these call nothing further, so each expression is finite.
    std::function<QString(int)> gen = [&](int depth) -> QString {
        const int kind = rng.bounded(depth > 2 ? 4 : 16);
        switch (kind) {
        case 0:
        case 1:
        case 2:
            return QRegularExpression::escape(pick(words));
        case 3: {
            QString word = pick(words);
            // A prefix of any length, the empty one included. The words are letters and digits, so
            // they need no escaping.
            return word.left(rng.bounded(int(word.size()) + 1));
        }
        case 4:
            return gen(depth + 1) + QLatin1Char('|') + gen(depth + 1);
        case 5: {
            const QString word = pick(words);
            const int at = rng.bounded(int(word.size()));
            // Makes one letter optional: "foo" with position 1 becomes "fo?o", which also matches
            // "fo". The letter before the question mark must not be part of a required run.
            return word.left(at + 1) + QLatin1Char('?') + word.mid(at + 1);
        }
        case 6:
            return QStringLiteral("\\b") + gen(depth + 1) + QStringLiteral("\\b");
        case 7:
            return gen(depth + 1) + QStringLiteral("\\d") + gen(depth + 1);
        case 8:
            return gen(depth + 1) + QStringLiteral("\\s+") + gen(depth + 1);
        case 9:
            return QLatin1Char('(') + gen(depth + 1) + QStringLiteral(")") + pick({"", "?", "*", "+", "{2}", "{0,1}"});
        case 10:
            // The count is 0, 1 or 2, so "fo{0}" matches without the o.
            return pick(words).left(2) + QStringLiteral("{%1}").arg(rng.bounded(3)) + gen(depth + 1);
        case 11:
            return pick({"[a-f]", "[^x]", "[Oo]", "[]a]", "\\w", "."}) + gen(depth + 1);
        case 12:
            return gen(depth + 1) + pick({".*", ".+", "\\s*", "[_ ]"}) + gen(depth + 1);
        case 13:
            return QStringLiteral("(?:") + gen(depth + 1) + QStringLiteral(")") + gen(depth + 1);
        default:
            return gen(depth + 1) + gen(depth + 1);
        }
    };

    int narrowed = 0;
    const int cases = 1500;
    for (int c = 0; c < cases; ++c) {
        const QString pattern = gen(0);
        const QRegularExpression sensitive(pattern);
        const QRegularExpression insensitive(pattern, QRegularExpression::CaseInsensitiveOption);
        // An expression the engine refuses has no matches to compare and is left out; it does not
        // count as narrowed either.
        if (!sensitive.isValid())
            continue;
        const std::optional<QSet<QString>> candidates = index.candidatePaths(pattern, true);
        // Without a set every file would be read, so no match can be lost.
        if (!candidates)
            continue;
        ++narrowed;
        for (const auto &[path, text] : std::as_const(files)) {
            // The index folds case and does not know the mode of the later search, so one set has
            // to cover both.
            if (sensitive.match(text).hasMatch() || insensitive.match(text).hasMatch()) {
                if (!candidates->contains(path))
                    QFAIL(qPrintable(QStringLiteral("case %1: %2 matches %3 but is no candidate").arg(c).arg(pattern, path)));
            }
        }
    }
    qInfo("%d of %d expressions narrowed", narrowed, cases);
    // More than 375 of the 1500 have to be narrowed. An index that gave up on everything would
    // pass the checks above without a single comparison.
    QVERIFY(narrowed > cases / 4);
}

void TestNgramIndex::changesAfterLoad_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("file rewritten") << "rewrite";
    QTest::newRow("file removed") << "remove";
    QTest::newRow("file added, then one rewritten") << "add";
    QTest::newRow("removed file back") << "revive";
}

// A loaded index keeps no file's grams: the changes then leave the lists a
// never-saved index would have, and save as one built at once.
void TestNgramIndex::changesAfterLoad()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    // Stays in memory from start to end and is the yardstick; `loaded` gets the same change but
    // starts from the stored files.
    NgramIndex expected = sampleIndex();
    QVERIFY(expected.save(dir.path()));
    NgramIndex loaded;
    QVERIFY(loaded.load(dir.path()));
    // The live texts of sampleIndex, with src/gone.cpp left out because it is removed there.
    QMap<QString, QString> texts{{QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return parseConfig(); }")},
                                 {QStringLiteral("docs/Readme.md"), QStringLiteral("Parse the CONFIG file; ünïcode ßtraße")},
                                 {QStringLiteral("lib/empty.h"), QString()}};
    // Runs once for each index; the second run puts the same entries into `texts` again and
    // changes nothing there.
    const auto apply = [&](NgramIndex &index) {
        const auto upsert = [&](const QString &path, const QString &text) {
            index.upsertFile(path, text);
            texts.insert(path, text);
        };
        if (change == QLatin1String("rewrite")) {
            upsert(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return other(); }"));
        } else if (change == QLatin1String("remove")) {
            index.removeFile(QStringLiteral("docs/Readme.md"));
            texts.remove(QStringLiteral("docs/Readme.md"));
        } else if (change == QLatin1String("add")) {
            upsert(QStringLiteral("new.txt"), QStringLiteral("parseConfig anew"));
            upsert(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return other(); }"));
        } else {
            // The path is in the table as removed, so the write has to bring it to life and not
            // add it a second time.
            upsert(QStringLiteral("src/gone.cpp"), QStringLiteral("void back() {}"));
        }
    };
    apply(expected);
    apply(loaded);
    // Compared by path, since a rewrite in the loaded index may move the file to another id than
    // in the one kept in memory.
    QCOMPARE(listsByPath(loaded), listsByPath(expected));
    QCOMPARE(sortedLive(loaded), sortedLive(expected));
    QCOMPARE(loaded.candidatePaths(QStringLiteral("parseConfig"), false),
             expected.candidatePaths(QStringLiteral("parseConfig"), false));
    // The fresh index takes the entry order of `loaded`, so both files have to be equal to the
    // last byte, although one of them went through a save, a load and a change.
    const NgramIndex fresh = freshLike(loaded, texts);
    QCOMPARE(NgramIndexFiles::encode(loaded).index, NgramIndexFiles::encode(fresh).index);
    QCOMPARE(NgramIndexFiles::encode(loaded).postings, NgramIndexFiles::encode(fresh).postings);
}

void TestNgramIndex::changesAfterADeferredBuild_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("file rewritten") << "rewrite";
    QTest::newRow("file removed") << "remove";
    QTest::newRow("file rewritten twice") << "twice";
}

// A deferred build keeps no grams per file; a change then leaves exactly the
// lists of an index that was never deferred.
void TestNgramIndex::changesAfterADeferredBuild()
{
    QFETCH(QString, change);
    // The three texts share parseConfig, so that word's lists hold several ids, and taking out one
    // file must leave the others in.
    const QList<QPair<QString, QString>> files{
        {QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return parseConfig(argc); }")},
        {QStringLiteral("docs/Readme.md"), QStringLiteral("Run parseConfig first. Straße ünd café.")},
        {QStringLiteral("src/util.h"), QStringLiteral("int parseConfig(int);")}};
    NgramIndex built;
    built.setDeferred(true);
    NgramIndex expected;
    for (const auto &[path, text] : files) {
        built.upsertGrams(path, NgramIndex::hashText(text), NgramIndex::ngramsOf(text));
        expected.upsertFile(path, text);
    }
    built.commitDeferred();
    // Here the lists can be compared by id: both indexes got the files in the same order and
    // nothing has changed yet. After the change below they are compared by path.
    QCOMPARE(built.postingLists(), expected.postingLists());

    const auto rewrite = [&](const QString &path, const QString &text) {
        built.upsertGrams(path, NgramIndex::hashText(text), NgramIndex::ngramsOf(text));
        expected.upsertFile(path, text);
    };
    if (change == QLatin1String("remove")) {
        built.removeFile(QStringLiteral("docs/Readme.md"));
        expected.removeFile(QStringLiteral("docs/Readme.md"));
    } else {
        rewrite(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return other(); }"));
        // The second text brings parseConfig back, so the file has to be found again while the
        // grams of "other" from the text between have to be gone.
        if (change == QLatin1String("twice"))
            rewrite(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return parseConfig(0); }"));
    }
    QCOMPARE(listsByPath(built), listsByPath(expected));
    QCOMPARE(sortedLive(built), sortedLive(expected));
    QCOMPARE(built.candidatePaths(QStringLiteral("parseConfig"), false),
             expected.candidatePaths(QStringLiteral("parseConfig"), false));
}

void TestNgramIndex::relaunchBatchAfterLoad_data()
{
    // Each change is a verb and a path. Just "remove" is told apart; "add" and "rewrite" both
    // write a text and differ in name for the reader.
    QTest::addColumn<QStringList>("changes");
    QTest::newRow("many files rewritten") << QStringList{"rewrite a", "rewrite b", "rewrite c", "rewrite d"};
    QTest::newRow("files removed") << QStringList{"remove a", "remove c"};
    QTest::newRow("rewritten twice, then removed") << QStringList{"rewrite b", "rewrite b", "remove b"};
    QTest::newRow("removed, then back") << QStringList{"remove d", "rewrite d"};
    QTest::newRow("files added beside changes") << QStringList{"add e", "rewrite a", "add f", "remove e"};
    QTest::newRow("every file removed") << QStringList{"remove a", "remove b", "remove c", "remove d"};
}

// A relaunch loads the stored index and applies what changed while the
// program was closed to a deferring copy, with no file's grams known: the
// old grams of all of them leave the lists at once at the commit, which then
// holds exactly the lists of an index that was never stored.
void TestNgramIndex::relaunchBatchAfterLoad()
{
    QFETCH(QStringList, changes);
    // gamma stands in d alone and parseConfig in the other three, so the queries at the end show
    // both a list that can empty and one that is shared.
    const QHash<QString, QString> first{{"a", "int alphaParse(int argc) { return parseConfig(argc); }"},
                                        {"b", "Run parseConfig first. Straße ünd café."},
                                        {"c", "int parseConfig(int); // shared"},
                                        {"d", "void delta() { gamma(); }"}};
    NgramIndex expected;
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        expected.upsertFile(it.key(), it.value());
    QTemporaryDir dir;
    QVERIFY(expected.save(dir.path()));
    NgramIndex relaunched;
    QVERIFY(relaunched.load(dir.path()));
    // Switched on with the stored lists already loaded, so the commit has to merge the batch into
    // them and not start from nothing.
    relaunched.setDeferred(true);
    int round = 0;
    for (const QString &change : std::as_const(changes)) {
        const QString path = change.section(QLatin1Char(' '), 1);
        if (change.startsWith(QLatin1String("remove"))) {
            relaunched.removeFile(path);
            expected.removeFile(path);
            continue;
        }
        // Gives each write its own text, such as "b changed 1 parseConfig zeta7" and then "b
        // changed 2 parseConfig zeta14". Of two writes to one file in a batch, the grams of the
        // second alone may remain.
        ++round;
        const QString text = QStringLiteral("%1 changed %2 parseConfig zeta%3").arg(path).arg(round).arg(round * 7);
        relaunched.upsertGrams(path, NgramIndex::hashText(text), NgramIndex::ngramsOf(text));
        expected.upsertFile(path, text);
    }
    relaunched.commitDeferred();
    QCOMPARE(listsByPath(relaunched), listsByPath(expected));
    QCOMPARE(sortedLive(relaunched), sortedLive(expected));
    // "gamma" is gone once d is rewritten or removed, "changed" is in the new texts alone, and
    // "parseConfig" is in both old and new ones.
    for (const QString &query : {QStringLiteral("parseConfig"), QStringLiteral("gamma"), QStringLiteral("changed")})
        QCOMPARE(relaunched.candidatePaths(query, false), expected.candidatePaths(query, false));
    // A change after the commit still finds the grams the relaunch left.
    relaunched.upsertFile(QStringLiteral("c"), QStringLiteral("nothing alike"));
    expected.upsertFile(QStringLiteral("c"), QStringLiteral("nothing alike"));
    QCOMPARE(listsByPath(relaunched), listsByPath(expected));
}

void TestNgramIndex::changesMatchAFreshIndex_data()
{
    // The steps are verbs run by the loop of the test: "many" rewrites a file 40 times, "restore"
    // writes its first text back, "save" saves and loads again, and "defer" and "commit" enclose a
    // batch.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("change after a load") << "loaded" << QStringList{"rewrite a"};
    QTest::newRow("change after a deferred build") << "deferred" << QStringList{"rewrite a"};
    QTest::newRow("removal after a load") << "loaded" << QStringList{"remove b"};
    QTest::newRow("one file changed many times, saved between") << "loaded" << QStringList{"many a", "save", "many a"};
    QTest::newRow("one file changed many times after a deferred build")
        << "deferred" << QStringList{"many c", "compact", "many c"};
    QTest::newRow("removed and made again") << "loaded" << QStringList{"remove b", "rewrite b"};
    QTest::newRow("removed, compacted, made again beside a new file")
        << "deferred" << QStringList{"remove b", "remove c", "compact", "rewrite b", "rewrite new", "rewrite c"};
    QTest::newRow("renamed") << "loaded" << QStringList{"rename c c2"};
    QTest::newRow("renamed and back across a save") << "deferred" << QStringList{"rename c c2", "save", "rename c2 c"};
    QTest::newRow("saved and loaded between changes")
        << "loaded" << QStringList{"rewrite a", "save", "rewrite a", "remove d", "save", "rewrite d", "save"};
    QTest::newRow("changes, then a deferred batch over them")
        << "loaded"
        << QStringList{"rewrite a", "remove b", "defer", "rewrite a", "rewrite c", "remove e", "rewrite b", "rewrite new",
                       "commit", "rewrite c", "save"};
    // The last step writes to b the text it already has, which has to visit no list at all.
    QTest::newRow("changed back to the first text") << "loaded" << QStringList{"rewrite a", "restore a", "restore b"};
    QTest::newRow("never stored, changed and compacted")
        << "upserted" << QStringList{"rewrite a", "compact", "rewrite a", "remove h", "save", "rewrite h"};
    QTest::newRow("every file removed, one back")
        << "loaded"
        << QStringList{"remove a", "remove b", "remove c", "remove d", "remove e", "remove f", "remove g", "remove h",
                       "save", "rewrite a"};
}

// Whatever the index kept of a file's grams (packed by a build or a load, or
// put in since), each step leaves the answers and lists of an index built at
// once from the same texts, saves as that one does, and costs the changed
// file's own lists: an old text not kept leaves its id behind, no list visited.
void TestNgramIndex::changesMatchAFreshIndex()
{
    QFETCH(QString, start);
    QFETCH(QStringList, steps);
    QMap<QString, QString> first;
    // a gives "int aValue() { return parseConfig(0) + common; } // Straße". The letter's code
    // decides the ending: a is 97, odd, and gets Straße, while b is 98 and gets zeta.
    for (const char *name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        first.insert(QString::fromLatin1(name), QStringLiteral("int %1Value() { return parseConfig(%2) + common; } // %3")
                                                    .arg(QString::fromLatin1(name))
                                                    .arg(name[0] - 'a')
                                                    .arg(name[0] % 2 ? QStringLiteral("Straße") : QStringLiteral("zeta")));
    }
    QMap<QString, QString> texts = first;
    NgramIndex index;
    QTemporaryDir dir;
    // Files whose grams went in since the last pass over the lists: the index drops those exactly.
    QSet<QString> recent;
    if (start == QLatin1String("deferred"))
        index.setDeferred(true);
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        index.upsertGrams(it.key(), NgramIndex::hashText(it.value()), NgramIndex::ngramsOf(it.value()));
    if (start == QLatin1String("deferred"))
        index.commitDeferred();
    if (start == QLatin1String("loaded")) {
        QVERIFY(index.save(dir.path()));
        QVERIFY(index.load(dir.path()));
    }
    // After plain upserts each file's grams are still known, so a later change visits the old
    // lists too. After a deferred build or a load none are known, and the set stays empty.
    if (start == QLatin1String("upserted"))
        recent = QSet<QString>(texts.keyBegin(), texts.keyEnd());

    int round = 0;
    bool deferring = false;
    // Builds an index from the current texts alone and compares everything with it: lists, count,
    // paths, answers, hashes, and last the bytes of both files.
    const auto check = [&](const QString &step) {
        NgramIndex expected;
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            expected.upsertFile(it.key(), it.value());
        QVERIFY2(listsByPath(index) == listsByPath(expected), qPrintable(step));
        QCOMPARE(index.fileCount(), expected.fileCount());
        // The keys of a QMap ascend just as sortedLive does, so no further sorting is needed.
        QCOMPARE(sortedLive(index), QStringList(texts.keys()));
        for (const QString &query : {QStringLiteral("parseConfig"), QStringLiteral("STRASSE"), QStringLiteral("zeta"),
                                     QStringLiteral("round 3"), QStringLiteral("bValue")})
            QCOMPARE(index.candidatePaths(query, false), expected.candidatePaths(query, false));
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            QCOMPARE(index.contentHashOf(it.key()), NgramIndex::hashText(it.value()));
        const NgramIndex fresh = freshLike(index, texts);
        QVERIFY2(NgramIndexFiles::encode(index).index == NgramIndexFiles::encode(fresh).index, qPrintable(step));
        QVERIFY2(NgramIndexFiles::encode(index).postings == NgramIndexFiles::encode(fresh).postings, qPrintable(step));
    };
    // Measures a write by how far listsTouched moves. The old text and the state of the table have
    // to be read before the write, as it changes both.
    const auto upsert = [&](const QString &path, const QString &text) {
        const quint64 before = index.listsTouched();
        const QString old = texts.value(path);
        const bool same = texts.contains(path) && old == text;
        const qsizetype entries = index.entries().size();
        // True also for a removed entry that kept its path, which the write takes up again instead
        // of a free one.
        const bool known = std::any_of(index.entries().cbegin(), index.entries().cend(),
                                       [&](const NgramIndex::FileEntry &entry) { return entry.path == path; });
        // With no retired id left, every entry with no path is free: a new file takes one.
        const bool free = !index.holdsRetired()
            && std::any_of(index.entries().cbegin(), index.entries().cend(),
                           [](const NgramIndex::FileEntry &entry) { return entry.removed && entry.path.isEmpty(); });
        if (deferring)
            index.upsertGrams(path, NgramIndex::hashText(text), NgramIndex::ngramsOf(text));
        else
            index.upsertFile(path, text);
        // The same text costs nothing. Otherwise the new grams are visited, and the old ones on
        // top only if the file went in since the last pass. A first rewrite after a load therefore
        // costs its new grams, and a second one those of both texts.
        const qsizetype cost = same ? 0
                                    : (recent.contains(path) ? NgramIndex::ngramsOf(old).size() : 0)
                + NgramIndex::ngramsOf(text).size();
        // A new path with a free entry at hand must not make the table longer.
        if (!known && free)
            QCOMPARE(index.entries().size(), entries);
        // The cost is defined per change, and a deferred one is settled at the commit, so nothing
        // is measured inside a batch.
        if (!deferring) {
            QCOMPARE(index.listsTouched() - before, quint64(cost));
            recent.insert(path);
        }
        texts.insert(path, text);
    };
    const auto remove = [&](const QString &path) {
        const quint64 before = index.listsTouched();
        index.removeFile(path);
        if (!deferring) {
            // Uses the text the file still has in `texts`, which is why it is erased from there
            // only afterwards.
            QCOMPARE(index.listsTouched() - before,
                     quint64(recent.contains(path) ? NgramIndex::ngramsOf(texts.value(path)).size() : 0));
            recent.remove(path);
        }
        texts.remove(path);
    };
    for (const QString &step : std::as_const(steps)) {
        const QStringList words = step.split(QLatin1Char(' '));
        const QString &what = words.at(0);
        // Each text has its own round number, so a rewrite is a real change, and the ending
        // alternates between Straße and zeta.
        const auto textOf = [&](const QString &path) {
            ++round;
            return QStringLiteral("%1 round %2 parseConfig common %3").arg(path).arg(round).arg(round % 2 ? "Straße" : "zeta");
        };
        if (what == QLatin1String("rewrite")) {
            upsert(words.at(1), textOf(words.at(1)));
        } else if (what == QLatin1String("restore")) {
            upsert(words.at(1), first.value(words.at(1)));
        } else if (what == QLatin1String("remove")) {
            remove(words.at(1));
        } else if (what == QLatin1String("rename")) {
            // Read first, because the removal erases it from `texts`.
            const QString text = texts.value(words.at(1));
            remove(words.at(1));
            upsert(words.at(2), text);
        } else if (what == QLatin1String("many")) {
            // Shows that repeated saves of one file do not pile up entries: the first may retire
            // the old id and take another, and the other 39 have to make do with that.
            const qint32 stored = storedEntryCount(index);
            const qsizetype entries = index.entries().size();
            for (int i = 0; i < 40; ++i)
                upsert(words.at(1), textOf(words.at(1)));
            // One entry more at most in memory, and none stored.
            QVERIFY(index.entries().size() <= entries + 1);
            QCOMPARE(storedEntryCount(index), stored);
        } else if (what == QLatin1String("save")) {
            // Loads over the same index. Everything is then in the packed lists and no file's
            // grams are known, so `recent` starts over.
            QVERIFY(index.save(dir.path()));
            QVERIFY(index.load(dir.path()));
            QVERIFY(!index.holdsRetired());
            recent.clear();
        } else if (what == QLatin1String("compact")) {
            const qsizetype entries = index.entries().size();
            index.compact();
            QVERIFY(!index.holdsRetired());
            recent.clear();
            // Compacting frees the retired entries for new files but does not shorten the table,
            // so the ids of other files stay put.
            QCOMPARE(index.entries().size(), entries);
        } else if (what == QLatin1String("defer")) {
            index.setDeferred(true);
            deferring = true;
        } else if (what == QLatin1String("commit")) {
            index.commitDeferred();
            QVERIFY(!index.holdsRetired());
            deferring = false;
            recent.clear();
        }
        // Between "defer" and "commit" the lists are not settled, so the comparison waits for the
        // commit.
        if (!deferring)
            check(step);
    }
}

void TestNgramIndex::randomChangesMatchABruteForce_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("steps");
    // Random letters added to each text: long texts make retired postings pass their share of the lists.
    QTest::addColumn<int>("noise");
    QTest::newRow("short texts, seed 1") << 1u << 400 << 0;
    QTest::newRow("short texts, seed 2") << 2u << 400 << 0;
    QTest::newRow("short texts, seed 3") << 3u << 400 << 0;
    QTest::newRow("short texts, seed 4") << 4u << 400 << 0;
    // Fewer steps than the other rows, with 24000 letters added to each text so that each file has
    // a large share of the postings. The test then requires that retired ids were dropped at least
    // once without a pass asked for.
    QTest::newRow("long texts, retired ids dropped in place") << 5u << 160 << 24000;
}

// Any run of saves, removals, renames, compactions, deferred batches,
// relaunches and saves from a copy answers as a look at every file's grams
// would, and what is saved loads and answers the same.
void TestNgramIndex::randomChangesMatchABruteForce()
{
    QFETCH(quint32, seed);
    QFETCH(int, steps);
    QFETCH(int, noise);
    QRandomGenerator random(seed);
    const QStringList words{"alpha", "Beta", "gamma", "DELTA", "Straße", "zeta", "parseConfig", "common", "omega", "ünï"};
    // Paths that differ only in case or in trailing blanks are different files.
    const QStringList paths{"a", "b", "c", "d", "A", "a ", "a  ", "dir/x", "dir/X", "e"};
    // One to five words, each with a blank after it, then a number below 1000, then the noise if
    // the row asks for it.
    const auto textOf = [&] {
        QString text;
        const int count = 1 + int(random.bounded(5));
        for (int i = 0; i < count; ++i)
            text += words.at(int(random.bounded(words.size()))) + QLatin1Char(' ');
        text += QString::number(random.bounded(1000));
        if (noise > 0) {
            text.reserve(text.size() + noise);
            for (int i = 0; i < noise; ++i)
                text += QChar(u'a' + char16_t(random.bounded(26)));
        }
        return text;
    };
    // The brute force: a file can hold a literal when its text holds every gram of it.
    QHash<QString, QList<quint32>> gramsOf;
    // Keeps the grams of each text, since the same texts are looked up again for each query and
    // step. The reference is good until the next insertion, so callers use it before asking for
    // another text.
    const auto gramsOfText = [&](const QString &text) -> const QList<quint32> & {
        auto it = gramsOf.find(text);
        if (it == gramsOf.end())
            it = gramsOf.insert(text, NgramIndex::ngramsOf(text));
        return *it;
    };
    QStringList queries = words;
    // Literals that cross a blank: "a 1" can join a word ending in a with the number, and "ta b"
    // is in "zeta Beta" once folded. They need grams that no single word has.
    for (const char *extra : {"a 1", "ta b", "e 9", "qzx", "abc"})
        queries.append(QString::fromLatin1(extra));
    // Works from the texts alone: a file counts when its sorted grams hold each gram of the query.
    const auto expectedFor = [&](const QMap<QString, QString> &texts, const QString &query) {
        const QList<quint32> grams = NgramIndex::queryGrams(query, false);
        QSet<QString> found;
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            const QList<quint32> &held = gramsOfText(it.value());
            if (std::all_of(grams.cbegin(), grams.cend(),
                            [&](quint32 gram) { return std::binary_search(held.cbegin(), held.cend(), gram); }))
                found.insert(it.key());
        }
        return found;
    };
    // Compares an index with the texts it should hold. It serves the live index, the copy taken
    // for a save, and what was loaded from either.
    const auto answersAs = [&](const NgramIndex &index, const QMap<QString, QString> &texts, const QString &where) {
        QVERIFY2(index.fileCount() == texts.size(), qPrintable(where));
        QVERIFY2(sortedLive(index) == QStringList(texts.keys()), qPrintable(where));
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            QVERIFY2(index.contentHashOf(it.key()) == NgramIndex::hashText(it.value()), qPrintable(where + it.key()));
        // A path that is not live must not be found through one that resembles it, such as "a "
        // through "a".
        for (const QString &path : paths) {
            if (!texts.contains(path))
                QVERIFY2(!index.containsPath(path), qPrintable(where + path));
        }
        for (const QString &query : std::as_const(queries)) {
            const std::optional<QSet<QString>> got = index.candidatePaths(query, false);
            if (NgramIndex::queryGrams(query, false).isEmpty())
                continue;
            QVERIFY2(got.has_value(), qPrintable(where + query));
            const QSet<QString> want = expectedFor(texts, query);
            QVERIFY2(*got == want, qPrintable(where + QStringLiteral(" query ") + query));
            // Past a limit: nothing only when more files than it hold the literal's grams.
            for (const qsizetype most : {want.size() - 1, want.size(), want.size() + 1}) {
                // A negative limit would mean none at all, which is not what one below an empty
                // result is meant to try.
                if (most < 0)
                    continue;
                const std::optional<QSet<QString>> capped = index.candidatePaths(query, false, most);
                QVERIFY2(capped.has_value() == (want.size() <= most), qPrintable(where + QStringLiteral(" limit ") + query));
                if (capped)
                    QVERIFY2(*capped == want, qPrintable(where + QStringLiteral(" limit ") + query));
            }
        }
    };

    NgramIndex index;
    QMap<QString, QString> texts;
    QTemporaryDir dir;
    QTemporaryDir copyDir;
    // A copy taken as a save takes one, with the texts it holds, saved some steps later.
    std::optional<NgramIndex> copy;
    // The texts as they were when the copy was made. The live ones move on, so the copy has to be
    // checked against these.
    QMap<QString, QString> copyTexts;
    int copyDue = 0;
    // Counts the steps after which retired ids were gone although the step ran no compaction, load
    // or commit.
    int droppedOnTheirOwn = 0;
    // One write in six takes an earlier text again, so that two paths can hold the same text and a
    // file can go back to what it once was.
    QStringList history;

    const auto anyPath = [&] { return paths.at(int(random.bounded(paths.size()))); };
    const auto upsert = [&](const QString &path, const QString &text) {
        index.upsertGrams(path, NgramIndex::hashText(text), NgramIndex::ngramsOf(text));
        texts.insert(path, text);
    };
    const auto remove = [&](const QString &path) {
        index.removeFile(path);
        texts.remove(path);
    };
    const auto oneChange = [&](QString *step) {
        const QString path = anyPath();
        const int kind = int(random.bounded(10));
        // Half the draws write. A path that is not live is written in any case, since there is
        // nothing to remove or rename.
        if (kind < 5 || !texts.contains(path)) {
            const QString text = !history.isEmpty() && random.bounded(6) == 0 ? history.at(int(random.bounded(history.size())))
                                                                               : textOf();
            history.append(text);
            *step += QStringLiteral(" upsert %1;").arg(path);
            upsert(path, text);
        } else if (kind < 8) {
            *step += QStringLiteral(" remove %1;").arg(path);
            remove(path);
        } else {
            // The target may be live or the very same path; in both cases the text saved before
            // the removal ends up there.
            const QString to = anyPath();
            *step += QStringLiteral(" rename %1 %2;").arg(path, to);
            const QString text = texts.value(path);
            remove(path);
            upsert(to, text);
        }
    };

    for (int s = 0; s < steps; ++s) {
        QString step = QStringLiteral("step %1:").arg(s);
        // Read before the step, so that the check after it can tell whether the step itself made
        // the retired ids go.
        const bool retiredBefore = index.holdsRetired();
        bool passed = false;
        const int kind = int(random.bounded(100));
        if (kind < 55) {
            oneChange(&step);
        } else if (kind < 60) {
            step += QStringLiteral(" compact;");
            index.compact();
            passed = true;
        } else if (kind < 66) {
            step += QStringLiteral(" relaunch;");
            QVERIFY2(index.save(dir.path()), qPrintable(step));
            NgramIndex relaunched;
            QVERIFY2(relaunched.load(dir.path()), qPrintable(step));
            index = std::move(relaunched);
            passed = true;
        } else if (kind < 74) {
            step += QStringLiteral(" deferred batch;");
            // Half the batches start from a stored index, where no file's grams are known, and
            // half from the index as it is, with changes still beside the packed lists.
            const bool relaunch = random.bounded(2) == 0;
            if (relaunch) {
                QVERIFY2(index.save(dir.path()), qPrintable(step));
                NgramIndex relaunched;
                QVERIFY2(relaunched.load(dir.path()), qPrintable(step));
                index = std::move(relaunched);
            }
            index.setDeferred(true);
            const int count = 1 + int(random.bounded(6));
            for (int i = 0; i < count; ++i)
                oneChange(&step);
            index.commitDeferred();
            passed = true;
        } else if (kind < 82 && !copy) {
            step += QStringLiteral(" copy for a save;");
            // The copy has to keep its lists while the original goes on changing, which the later
            // comparison with `copyTexts` shows.
            copy = index;
            copyTexts = texts;
            // Due one to eight steps later, so that several changes usually lie between the copy
            // and its save.
            copyDue = s + 1 + int(random.bounded(8));
        } else if (kind < 86) {
            const QString path = anyPath();
            step += QStringLiteral(" many saves of %1;").arg(path);
            // One entry for a new path, and one more at most for its retired id.
            const qsizetype most = index.entries().size() + (texts.contains(path) ? 1 : 2);
            // Thirty writes to one path. Without reuse of retired entries the table would grow by
            // about that many.
            for (int i = 0; i < 30; ++i)
                upsert(path, textOf());
            QVERIFY2(index.entries().size() <= most, qPrintable(step));
        } else {
            oneChange(&step);
            oneChange(&step);
        }
        if (retiredBefore && !index.holdsRetired() && !passed)
            ++droppedOnTheirOwn;
        answersAs(index, texts, step);
        // A failed check inside a lambda returns from the lambda alone, so the failure has to be
        // asked for here to stop the run at its first wrong step.
        if (QTest::currentTestFailed())
            return;
        if (copy && s >= copyDue) {
            // Saved from the copy while the index went on changing, as a save off the lock does.
            QVERIFY2(copy->save(copyDir.path()), qPrintable(step));
            NgramIndex loaded;
            QVERIFY2(loaded.load(copyDir.path()), qPrintable(step + QStringLiteral(" load of the copy's save")));
            answersAs(*copy, copyTexts, step + QStringLiteral(" the copy"));
            answersAs(loaded, copyTexts, step + QStringLiteral(" the copy's save"));
            // Lets a later step take another copy.
            copy.reset();
            if (QTest::currentTestFailed())
                return;
        }
        // What a fresh index of the same texts saves, and it loads.
        if (noise == 0 || s % 20 == 0) {
            const NgramIndex fresh = freshLike(index, texts);
            const NgramIndexFiles::Encoded got = NgramIndexFiles::encode(index);
            const NgramIndexFiles::Encoded want = NgramIndexFiles::encode(fresh);
            QVERIFY2(got.index == want.index && got.postings == want.postings, qPrintable(step));
            QTemporaryDir saved;
            QVERIFY2(index.save(saved.path()), qPrintable(step));
            NgramIndex loaded;
            QVERIFY2(loaded.load(saved.path()), qPrintable(step + QStringLiteral(" load")));
            answersAs(loaded, texts, step + QStringLiteral(" loaded"));
            if (QTest::currentTestFailed())
                return;
        }
    }
    // The long texts are there to reach the point where the index drops retired ids by itself; if
    // that never happened, the row would have tested nothing new.
    if (noise > 0)
        QVERIFY(droppedOnTheirOwn > 0);
    qInfo("retired ids left the lists on their own %d times", droppedOnTheirOwn);
}

// Saves, loads and compares, then reads index.bin with its own reader, so that a mistake made
// alike in saving and loading cannot hide.
void TestNgramIndex::roundTrip()
{
    QTemporaryDir dir;
    const NgramIndex saved = sampleIndex();
    // Neither a nor a/b exists yet, so the save has to make the folders.
    QVERIFY(saved.save(dir.path() + QStringLiteral("/a/b")));
    NgramIndex loaded;
    QVERIFY(loaded.load(dir.path() + QStringLiteral("/a/b")));
    QCOMPARE(loaded.commit, QStringLiteral("abc123"));
    QCOMPARE(loaded.fileCount(), saved.fileCount());
    QCOMPARE(loaded.livePaths(), saved.livePaths());
    // Compared by id and not by path: nothing was changed, so each file has to keep its number.
    QCOMPARE(loaded.postingLists(), saved.postingLists());
    // Includes the removed entry, whose hash is 0 on both sides.
    for (const NgramIndex::FileEntry &entry : saved.entries())
        QCOMPARE(loaded.contentHashOf(entry.path), saved.contentHashOf(entry.path));
    QCOMPARE(loaded.candidatePaths(QStringLiteral("STRASSE"), false), saved.candidatePaths(QStringLiteral("STRASSE"), false));
    QCOMPARE(loaded.candidatePaths(QStringLiteral("config"), false), (QSet<QString>{"src/main.cpp", "docs/Readme.md"}));
    // The removed entry keeps its id and path.
    QCOMPARE(loaded.ensureFile(QStringLiteral("src/gone.cpp")), 1);
    QVERIFY(loaded.entries().at(1).removed);

    // Grams with the top bit set still come in ascending unsigned order; each list's bytes follow the one before.
    const QByteArray index = readFile(dir.path() + QStringLiteral("/a/b/index.bin"));
    QDataStream in(index);
    in.setByteOrder(QDataStream::LittleEndian);
    quint32 magic;
    qint32 version, count;
    in >> magic >> version >> count;
    // The version that a save writes. Version 3, with fixed records, is still loaded, as
    // streamFormat shows.
    QCOMPARE(version, 4);
    for (int i = 0; i < count; ++i) {
        QString path;
        qint64 hash;
        qint8 removed;
        in >> path >> hash >> removed;
        QCOMPARE(bool(removed), path == QLatin1String("src/gone.cpp"));
        if (removed)
            QCOMPARE(hash, 0);
    }
    qint32 grams;
    in >> grams;
    quint32 previous = 0;
    qint64 total = 0;
    bool topBit = false;
    // Each record's gram as the gap from the one before, its id count and its bytes, in 7-bit groups.
    for (int g = 0; g < grams; ++g) {
        const quint32 gap = readGap(in);
        const quint32 key = previous + gap;
        // Ids and bytes are counted apart, since an id can take more than one byte. The bytes can
        // thus be equal to the ids or more, but not fewer.
        const qint64 ids = readGap(in);
        const qint64 bytes = readGap(in);
        // The first gap is the gram itself, so it may have any value; after that 0 would mean the
        // same gram again.
        QVERIFY(g == 0 || gap > 0);
        QVERIFY(ids >= 1 && bytes >= ids);
        previous = key;
        topBit = topBit || (previous & 0x80000000u);
        total += bytes;
    }
    // Makes sure the sample holds a gram above 0x7FFFFFFF, as a signed comparison would sort those
    // to the front.
    QVERIFY(topBit);
    quint64 postingsHash, indexHash;
    in >> postingsHash >> indexHash;
    QCOMPARE(in.status(), QDataStream::Ok);
    // Nothing may follow the two hashes; with the status still Ok, each byte has been read exactly
    // once.
    QVERIFY(in.atEnd());
    // The lists lie end to end without gaps, so their byte counts add up to the size of the file.
    QCOMPARE(readFile(dir.path() + QStringLiteral("/a/b/postings.bin")).size(), total);
}

void TestNgramIndex::emptyGolden()
{
    QTemporaryDir dir;
    NgramIndex empty;
    QVERIFY(empty.save(dir.path()));
    // Four bytes each of magic, version 4, no entries and no grams, low byte first, and then the
    // two hashes that sealed adds.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("index.bin"))),
             sealed(QByteArray::fromHex("56584932" "04000000" "00000000" "00000000"), QByteArray()));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("postings.bin"))), QByteArray());
    QCOMPARE(readFile(dir.filePath(QStringLiteral("metadata.json"))),
             QByteArray(R"({"commit":"","files":0,"git_revision":0,"version":1})"));

    NgramIndex loaded;
    // The stored commit is empty, and loading it has to leave the caller's value as it was.
    loaded.commit = QStringLiteral("kept");
    QVERIFY(loaded.load(dir.path()));
    QCOMPARE(loaded.commit, QStringLiteral("kept"));
    QVERIFY(isEmpty(loaded));

    // A folder without files, or with a foreign magic, loads empty and answers false.
    QTemporaryDir bare;
    QVERIFY(!loaded.load(bare.path()));
    // The last byte of the magic is 33 in place of 32. The hashes are made to fit, so a load
    // cannot refuse the file for them.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")),
                      sealed(QByteArray::fromHex("56584933020000000000000000000000"), QByteArray())));
    QVERIFY(!loaded.load(dir.path()));
    QVERIFY(isEmpty(loaded));
}

// A file written by QDataStream in the layout before (fixed records) loads, including a null path.
void TestNgramIndex::streamFormat()
{
    QTemporaryDir dir;
    StreamFile index;
    // The magic, version 3, and three entries. Each entry is a path, a hash of 64 bits and one
    // byte that tells whether it is removed.
    index.out << quint32(0x32495856) << qint32(3) << qint32(3);
    index.out << QStringLiteral("x.cpp") << qint64(77) << qint8(0);
    // QDataStream writes a null string with a length of its own, different from that of an empty
    // one, so the reader has to know both.
    index.out << QString() << qint64(0) << qint8(0);
    index.out << QStringLiteral("y.cpp") << qint64(0) << qint8(1);
    const QList<quint32> grams = NgramIndex::ngramsOf(QStringLiteral("hello"));
    index.out << qint32(grams.size());
    StreamFile postings;
    for (int g = 0; g < grams.size(); ++g) {
        // In this layout each record is three numbers of 32 bits: the gram, its count of ids and
        // its count of bytes.
        index.out << qint32(grams.at(g)) << qint32(1) << qint32(1);
        // One byte of 0 for each list, which is id 0, the entry of x.cpp.
        postings.out << quint8(0);
    }
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), sealed(index.bytes, postings.bytes)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("postings.bin")), postings.bytes));
    NgramIndex loaded;
    QVERIFY(loaded.load(dir.path()));
    QCOMPARE(loaded.livePaths(), QStringList{"x.cpp"});
    // The entry with the null path is not marked as removed, so it counts as a file, though
    // livePaths leaves it out.
    QCOMPARE(loaded.fileCount(), 2);
    QCOMPARE(loaded.contentHashOf(QStringLiteral("x.cpp")), quint64(77));
    QCOMPARE(loaded.contentHashOf(QStringLiteral("y.cpp")), quint64(0));
    QCOMPARE(loaded.candidatePaths(QStringLiteral("HELLO"), false), QSet<QString>{"x.cpp"});

    // Saving it again gives the same file table and lists, the records in 7-bit groups.
    QTemporaryDir again;
    // The loaded index came from version 3, and the save writes version 4.
    QVERIFY(loaded.save(again.path()));
    StreamFile current;
    current.out << quint32(0x32495856) << qint32(4) << qint32(3);
    current.out << QStringLiteral("x.cpp") << qint64(77) << qint8(0);
    current.out << QString() << qint64(0) << qint8(0);
    current.out << QStringLiteral("y.cpp") << qint64(0) << qint8(1);
    current.out << qint32(grams.size());
    QByteArray expected = current.bytes;
    quint32 before = 0;
    for (const quint32 gram : grams) {
        // ngramsOf gives the grams ascending, so the difference cannot fall below zero. The first
        // one is taken from 0 and is the gram itself.
        appendGap(expected, gram - before);
        before = gram;
        appendGap(expected, 1);
        appendGap(expected, 1);
    }
    QCOMPARE(readFile(again.filePath(QStringLiteral("index.bin"))), sealed(expected, postings.bytes));
    QCOMPARE(readFile(again.filePath(QStringLiteral("postings.bin"))), postings.bytes);
}

void TestNgramIndex::truncatedIndexLoadsEmpty()
{
    QTemporaryDir dir;
    QVERIFY(sampleIndex().save(dir.path()));
    const QByteArray full = readFile(dir.filePath(QStringLiteral("index.bin")));
    // Tries each length from 0 up to one byte short, so that a cut inside a count, a path, a
    // record or a hash is covered.
    for (qsizetype length = 0; length < full.size(); ++length) {
        QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), full.left(length)));
        NgramIndex loaded;
        if (loaded.load(dir.path()) || !isEmpty(loaded))
            QFAIL(qPrintable(QStringLiteral("index.bin cut at %1 of %2 bytes").arg(length).arg(full.size())));
    }
    // One byte too many has to be refused as well: the hashes are expected at the very end of the
    // file.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), full + QByteArray(1, '\0')));
    NgramIndex loaded;
    QVERIFY(!loaded.load(dir.path()));
    // The same bytes put back load again, which shows that the refusals above came from the length
    // and not from the folder.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), full));
    QVERIFY(loaded.load(dir.path()));
    QCOMPARE(loaded.fileCount(), 3);
}

void TestNgramIndex::damagedFiles_data()
{
    QTest::addColumn<qint32>("files");
    QTest::addColumn<qint32>("grams");
    QTest::addColumn<qint32>("count");
    QTest::addColumn<qint32>("bytes");
    QTest::addColumn<QByteArray>("postings");
    QTest::addColumn<bool>("loads");

    // The columns are the file count, gram count, ids in the list, bytes in the list, and
    // postings.bin. One file, one gram and one byte of 0 is the sound case; each other row breaks
    // it in one way.
    QTest::newRow("sound") << 1 << 1 << 1 << 1 << QByteArray(1, '\0') << true;
    QTest::newRow("negative file count") << -1 << 1 << 1 << 1 << QByteArray(1, '\0') << false;
    // The table has one entry, and a count this large has to be refused for want of bytes to read.
    QTest::newRow("file count past the file") << 0x7FFFFFFF << 1 << 1 << 1 << QByteArray(1, '\0') << false;
    QTest::newRow("negative gram count") << 1 << -1 << 1 << 1 << QByteArray(1, '\0') << false;
    QTest::newRow("gram count past the file") << 1 << 0x10000000 << 1 << 1 << QByteArray(1, '\0') << false;
    QTest::newRow("negative id count") << 1 << 1 << -2 << 1 << QByteArray(1, '\0') << false;
    // An id takes at least one byte, so this count cannot fit in a list of one byte.
    QTest::newRow("id count past its bytes") << 1 << 1 << 0x40000000 << 1 << QByteArray(1, '\0') << false;
    // Two bytes of 0 stand for the ids 0 and 1, as the lists in storedFileTable show, and a table
    // of one file has no id 1.
    QTest::newRow("fewer ids than counted") << 1 << 1 << 2 << 2 << QByteArray(2, '\0') << false;
    QTest::newRow("bytes past postings") << 1 << 1 << 1 << 5 << QByteArray(1, '\0') << false;
    QTest::newRow("postings longer than the lists") << 1 << 1 << 1 << 1 << QByteArray(2, '\0') << false;
    // The byte 7 gives id 7, and the table has one entry.
    QTest::newRow("id out of range") << 1 << 1 << 1 << 1 << QByteArray(1, '\7') << false;
    // The top bit announces another byte, and the list ends there.
    QTest::newRow("unfinished gap") << 1 << 1 << 1 << 1 << QByteArray(1, '\x80') << false;
    // Each byte announces another one, and six of them are more than the five that a value of 32
    // bits can need.
    QTest::newRow("endless gap") << 1 << 1 << 1 << 6 << QByteArray(6, '\xff') << false;
}

// Writes one entry and one list in the fixed layout of version 3, with the row's numbers put in
// unchecked.
void TestNgramIndex::damagedFiles()
{
    QFETCH(qint32, files);
    QFETCH(qint32, grams);
    QFETCH(qint32, count);
    QFETCH(qint32, bytes);
    QFETCH(QByteArray, postings);
    QFETCH(bool, loads);

    QTemporaryDir dir;
    StreamFile index;
    index.out << quint32(0x32495856) << qint32(3) << files << QStringLiteral("a.txt") << qint64(9) << qint8(0);
    index.out << grams << qint32(NgramIndex::pack3(u'a', u'b', u'c')) << count << bytes;
    // Sealed after the damage, so both hashes are right and the load has to notice the wrong
    // numbers by itself.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), sealed(index.bytes, postings)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("postings.bin")), postings));
    NgramIndex loaded;
    QCOMPARE(loaded.load(dir.path()), loads);
    // A refused load must not leave the entry read before the bad number was reached.
    QCOMPARE(isEmpty(loaded), !loads);
    if (loads)
        QCOMPARE(loaded.candidatePaths(QStringLiteral("abc"), false), QSet<QString>{"a.txt"});
}

void TestNgramIndex::damagedRecords_data()
{
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<qint32>("grams");
    QTest::addColumn<bool>("loads");
    // Two grams of one id each, one byte each in postings.bin.
    const quint32 abc = NgramIndex::pack3(u'a', u'b', u'c');
    const quint32 bcd = NgramIndex::pack3(u'b', u'c', u'd');
    QByteArray sound;
    // The smaller gram goes first, whichever of the two it is, so the second gap is positive.
    appendGap(sound, std::min(abc, bcd));
    appendGap(sound, 1);
    appendGap(sound, 1);
    appendGap(sound, std::max(abc, bcd) - std::min(abc, bcd));
    appendGap(sound, 1);
    appendGap(sound, 1);
    QTest::newRow("sound") << sound << 2 << true;
    {
        QByteArray r;
        appendGap(r, abc);
        appendGap(r, 1);
        appendGap(r, 1);
        // A gap of 0 names the gram before it a second time.
        appendGap(r, 0);
        appendGap(r, 1);
        appendGap(r, 1);
        QTest::newRow("a gram repeated") << r << 2 << false;
    }
    // The last record lacks its byte count, so a reader that did not know where the records end
    // would read into the hashes.
    QTest::newRow("one record cut short") << sound.left(sound.size() - 1) << 2 << false;
    // Two records with a count of one leave three numbers unread before the hashes.
    QTest::newRow("a record more than counted") << sound << 1 << false;
    {
        QByteArray r;
        appendGap(r, abc);
        appendGap(r, 1);
        appendGap(r, 1);
        // Five groups of seven ones make 35 bits, more than a gram can have.
        r.append(QByteArray::fromHex("ffffffff7f"));
        appendGap(r, 1);
        appendGap(r, 1);
        QTest::newRow("a gap past 32 bits") << r << 2 << false;
    }
    {
        QByteArray r;
        appendGap(r, abc);
        // Two ids in one byte. The byte counts still add up to the two bytes of postings.bin, so
        // the total does not give it away.
        appendGap(r, 2);
        appendGap(r, 1);
        appendGap(r, 1);
        appendGap(r, 1);
        appendGap(r, 1);
        QTest::newRow("more ids than bytes") << r << 2 << false;
    }
    {
        QByteArray r;
        appendGap(r, 0xFFFFFFF0u);
        appendGap(r, 1);
        appendGap(r, 1);
        // 0xFFFFFFF0 plus 0x20 is 0x100000010. Cut to 32 bits that is 0x10, which lies below the
        // gram before it and would break the ascending order.
        appendGap(r, 0x20);
        appendGap(r, 1);
        appendGap(r, 1);
        QTest::newRow("a gram past 32 bits") << r << 2 << false;
    }
}

// The records of the current layout are checked as the fixed ones were.
void TestNgramIndex::damagedRecords()
{
    QFETCH(QByteArray, records);
    QFETCH(qint32, grams);
    QFETCH(bool, loads);
    QTemporaryDir dir;
    StreamFile index;
    index.out << quint32(0x32495856) << qint32(4) << qint32(1) << QStringLiteral("a.txt") << qint64(9) << qint8(0);
    index.out << grams;
    const QByteArray bytes = index.bytes + records;
    // One byte of 0 for each of the two lists, so both hold id 0.
    const QByteArray postings(2, '\0');
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), sealed(bytes, postings)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("postings.bin")), postings));
    NgramIndex loaded;
    QCOMPARE(loaded.load(dir.path()), loads);
    QCOMPARE(isEmpty(loaded), !loads);
    if (loads) {
        QCOMPARE(loaded.candidatePaths(QStringLiteral("abc"), false), QSet<QString>{"a.txt"});
        QCOMPARE(loaded.candidatePaths(QStringLiteral("bcd"), false), QSet<QString>{"a.txt"});
    }
}

void TestNgramIndex::storedFileTable_data()
{
    // Each entry "path removed"; one list, "abc", holds every id.
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QStringList>("holding");
    QTest::newRow("sound") << QStringList{"a.txt 0", "b.txt 0"} << true << QStringList{"a.txt", "b.txt"};
    // Both entries are live, so a change to a.txt would reach one of them and leave the other with
    // its old grams.
    QTest::newRow("a path twice") << QStringList{"a.txt 0", "a.txt 0"} << false << QStringList();
    QTest::newRow("a path removed and live") << QStringList{"a.txt 1", "b.txt 0", "a.txt 0"} << false << QStringList();
    // The path is empty and the 1 marks it as removed. The list still holds its id, so the lookup
    // has to leave it out.
    QTest::newRow("a removed entry with no path")
        << QStringList{"a.txt 0", " 1", "b.txt 0"} << true << QStringList{"a.txt", "b.txt"};
}

// A table naming one path twice would answer it twice and leave one entry
// behind at its next change: it is damaged. A removed entry with no path holds
// nothing, and a new file takes its place.
void TestNgramIndex::storedFileTable()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, loads);
    QFETCH(QStringList, holding);
    QTemporaryDir dir;
    StreamFile index;
    index.out << quint32(0x32495856) << qint32(4) << qint32(entries.size());
    for (const QString &entry : std::as_const(entries)) {
        const bool removed = entry.endsWith(QLatin1String(" 1"));
        // A removed entry gets the hash 0, as a save writes it.
        index.out << entry.section(QLatin1Char(' '), 0, 0) << qint64(removed ? 0 : 9) << qint8(removed ? 1 : 0);
    }
    index.out << qint32(1);
    QByteArray records;
    appendGap(records, NgramIndex::pack3(u'a', u'b', u'c'));
    // As many bytes as ids, since each id below takes one byte.
    appendGap(records, quint32(entries.size()));
    appendGap(records, quint32(entries.size()));
    // Each byte of 0 stands for the next id: three of them are 0, 1 and 2. The list thus holds
    // each entry of the table, removed ones too.
    const QByteArray postings(entries.size(), '\0');
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), sealed(index.bytes + records, postings)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("postings.bin")), postings));
    NgramIndex loaded;
    QCOMPARE(loaded.load(dir.path()), loads);
    QCOMPARE(isEmpty(loaded), !loads);
    if (!loads)
        return;
    const std::optional<QSet<QString>> found = loaded.candidatePaths(QStringLiteral("abc"), false);
    QVERIFY(found.has_value());
    QCOMPARE(*found, QSet<QString>(holding.cbegin(), holding.cend()));
    const bool spare = std::any_of(loaded.entries().cbegin(), loaded.entries().cend(),
                                   [](const NgramIndex::FileEntry &entry) { return entry.path.isEmpty(); });
    loaded.upsertFile(QStringLiteral("new.txt"), QStringLiteral("abc anew"));
    // The new file takes the entry without a path if there is one, and makes the table longer
    // otherwise.
    QCOMPARE(loaded.entries().size(), entries.size() + (spare ? 0 : 1));
    QCOMPARE(loaded.candidatePaths(QStringLiteral("abc"), false)->size(), holding.size() + 1);
    // In both rows that load, each entry is live by now, since the one without a path has been
    // taken. Two files and the new one make three.
    QCOMPARE(storedEntryCount(loaded), qint32(holding.size() + 1));
}

// A save stopped at any step leaves the old index, the new one, or a folder
// that loads as false and empty: never a mix.
void TestNgramIndex::interruptedSave_data()
{
    QTest::addColumn<bool>("retired");
    QTest::newRow("changes put in since the last pass") << false;
    QTest::newRow("changes of files the stored lists hold, their old ids retired") << true;
}

void TestNgramIndex::interruptedSave()
{
    using NgramIndexFiles::Step;
    QFETCH(bool, retired);
    const NgramIndex oldIndex = sampleIndex(QStringLiteral("old"));
    NgramIndex newIndex = sampleIndex(QStringLiteral("new"));
    // Saving and loading leaves the file's grams in the packed lists alone, so the changes that
    // follow have to retire ids instead of dropping the old grams exactly.
    if (retired) {
        QTemporaryDir stored;
        QVERIFY(newIndex.save(stored.path()));
        QVERIFY(newIndex.load(stored.path()));
    }
    newIndex.upsertFile(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return 1; }"));
    newIndex.upsertFile(QStringLiteral("added.txt"), QStringLiteral("fresh words here"));
    if (retired) {
        newIndex.removeFile(QStringLiteral("docs/Readme.md"));
        newIndex.upsertFile(QStringLiteral("docs/Readme.md"), QStringLiteral("Parse it again"));
    }
    // Confirms that the two rows really differ in what the save has to handle.
    QCOMPARE(newIndex.holdsRetired(), retired);
    const NgramIndexFiles::Encoded oldBytes = NgramIndexFiles::encode(oldIndex);
    const NgramIndexFiles::Encoded newBytes = NgramIndexFiles::encode(newIndex);

    QList<Step> steps;
    QTemporaryDir probe;
    // The save calls this before it counts a step as done, and true makes that step fail.
    // Returning false each time lets it run through and lists the steps in their order.
    QVERIFY(NgramIndexFiles::save(newIndex, probe.path(), [&](Step step) {
        steps.append(step);
        return false;
    }));
    // Holds the number of steps fixed, so a step added to the save is noticed here and not left
    // out of the loop below.
    QCOMPARE(steps.size(), 11);

    for (const Step failing : std::as_const(steps)) {
        QTemporaryDir dir;
        QVERIFY(oldIndex.save(dir.path()));
        // Starts each time from a complete old save, stops at one step, and has to report the
        // failure.
        QVERIFY(!NgramIndexFiles::save(newIndex, dir.path(), [&](Step step) { return step == failing; }));
        NgramIndex loaded;
        // A name that neither save uses, so it can be seen whether the load replaced it. The
        // commit is stored in metadata.json and not in index.bin; comparing both catches an index
        // of one save beside the metadata of the other.
        loaded.commit = QStringLiteral("owner");
        const bool ok = loaded.load(dir.path());
        const QByteArray got = NgramIndexFiles::encode(loaded).index;
        const QString where = QStringLiteral("failing step %1").arg(int(failing));
        // Refused only while no index file is there: a relaunch then builds afresh.
        if (!ok)
            QVERIFY2(isEmpty(loaded) && !QFile::exists(QDir(dir.path()).filePath(QStringLiteral("index.bin"))), qPrintable(where));
        else
            QVERIFY2((got == oldBytes.index && loaded.commit == QLatin1String("old"))
                         || (got == newBytes.index && loaded.commit == QLatin1String("new")
                             && NgramIndexFiles::encode(loaded).postings == newBytes.postings),
                     qPrintable(where));
        // Nothing but the three files stays behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() <= 3, true);
    }
    // The save let run to its end over the old one loads as the new index.
    QTemporaryDir dir;
    QVERIFY(oldIndex.save(dir.path()));
    QVERIFY(newIndex.save(dir.path()));
    NgramIndex loaded;
    QVERIFY(loaded.load(dir.path()));
    QCOMPARE(NgramIndexFiles::encode(loaded).index, newBytes.index);
    QCOMPARE(NgramIndexFiles::encode(loaded).postings, newBytes.postings);
}

// A relaunch finds every stored hash current: nothing is indexed again.
void TestNgramIndex::hashesHoldAcrossProcesses()
{
    // A hash kept on disk has to come out the same in another run of the program. The test
    // therefore starts this program again to compare the hashes, as a check within one process
    // could not show a difference.
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    NgramIndex index;
    for (int i = 0; i < 20; ++i) {
        // The number goes into all three places, and the text is repeated once more for each file,
        // so the hashed lengths run from one line to twenty.
        const QString text = QStringLiteral("int value%1() { return %1; } // ünïcode %1\n").arg(i).repeated(i + 1);
        const QString name = QStringLiteral("file%1.cpp").arg(i);
        QVERIFY(writeFile(QDir(tree).filePath(name), text.toUtf8()));
        index.upsertFile(name, text);
    }
    QVERIFY(index.save(dir.filePath(QStringLiteral("index"))));

    // The child must pick its own per-process hash seed, as a relaunched program does.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fixed seed passed on through the environment would give parent and child the same one and
    // hide a hash that depends on it.
    env.remove(QStringLiteral("QT_HASH_SEED"));
    const ProcessRun run =
        runProgramWithEnvironment(QCoreApplication::applicationFilePath(),
                                  {QString::fromLatin1(kStaleCountArg), dir.filePath(QStringLiteral("index")), tree},
                                  env, 30000);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    // The child prints its count and a line end. It exits with another code if it could not load,
    // so that case has failed above.
    QCOMPARE(run.out.trimmed(), QByteArray("0"));
}

void TestNgramIndex::damagedPayload_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("damage");

    for (const QString &file : {QStringLiteral("postings.bin"), QStringLiteral("index.bin")}) {
        for (const QString &damage : {QStringLiteral("zeros"), QStringLiteral("one flipped byte"),
                                     QStringLiteral("truncated")})
            QTest::addRow("%s %s", qPrintable(file), qPrintable(damage)) << file << damage;
    }
    QTest::newRow("older file without checksum") << QStringLiteral("index.bin") << QStringLiteral("unsealed");
}

// A damaged file is refused whole, so the owner indexes afresh.
void TestNgramIndex::damagedPayload()
{
    QFETCH(QString, file);
    QFETCH(QString, damage);

    QTemporaryDir dir;
    QVERIFY(sampleIndex().save(dir.path()));
    const QString path = dir.filePath(file);
    QByteArray bytes = readFile(path);
    // The damage below writes at offset 16 and cuts 16 bytes, so the file has to be longer than
    // that.
    QVERIFY(bytes.size() > 20);
    if (damage == QLatin1String("zeros")) {
        bytes.fill('\0');
    } else if (damage == QLatin1String("one flipped byte")) {
        // Id 0 becomes id 1 in postings.bin, or a path changes a letter in index.bin: both still parse.
        const qsizetype at = file == QLatin1String("postings.bin") ? 0 : 16;
        // In index.bin the magic, version, entry count and path length take four bytes each, so
        // offset 16 is the first letter of src/main.cpp: s (0x73) becomes r (0x72). Nothing but a
        // hash can tell.
        bytes[at] = char(bytes.at(at) ^ 0x01);
    } else if (damage == QLatin1String("truncated")) {
        // For index.bin this cuts the last hash in half, and for postings.bin it takes the end of
        // the lists.
        bytes.chop(4);
    } else {
        // The layout before the checksum: version 1, no trailer.
        bytes.chop(16);
        // The version is stored low byte first, so its low byte at offset 4 is all that has to
        // change.
        bytes[4] = 1;
    }
    QVERIFY(writeFile(path, bytes));
    NgramIndex loaded;
    QVERIFY(!loaded.load(dir.path()));
    QVERIFY(isEmpty(loaded));
}

// A loaded index knows each file's grams: a change drops the old ones.
void TestNgramIndex::changeAfterLoadDropsOldGrams()
{
    QTemporaryDir dir;
    QVERIFY(sampleIndex().save(dir.path()));
    NgramIndex loaded;
    QVERIFY(loaded.load(dir.path()));
    loaded.upsertFile(QStringLiteral("src/main.cpp"), QStringLiteral("int main() { return 0; }"));
    // parseConfig stood in this file alone, so the answer is an empty set and not a missing one.
    QCOMPARE(loaded.candidatePaths(QStringLiteral("parseConfig"), false), QSet<QString>());
    QCOMPARE(loaded.candidatePaths(QStringLiteral("return 0"), false), QSet<QString>{"src/main.cpp"});
    loaded.removeFile(QStringLiteral("docs/Readme.md"));
    // Readme.md held the last "config" once main.cpp had been rewritten.
    QCOMPARE(loaded.candidatePaths(QStringLiteral("config"), false), QSet<QString>());
    for (const QList<qint32> &ids : loaded.postingLists()) {
        // Changes must leave neither an empty list nor one out of order, and id 2, which was
        // docs/Readme.md in sampleIndex, must be in none.
        QVERIFY(!ids.isEmpty());
        QVERIFY(std::is_sorted(ids.cbegin(), ids.cend()));
        QVERIFY(!ids.contains(2));
    }
}

void TestNgramIndex::packedAndChangedListsAgree_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("compactAt");
    // Fifteen rows: three starts, each with five choices of when the changes are folded into the
    // packed lists. All have to end with the same lists.
    for (const char *start : {"upserted", "loaded", "deferred"}) {
        QTest::addRow("%s, changes left aside", start) << start << "never";
        QTest::addRow("%s, compacted before the changes", start) << start << "before";
        QTest::addRow("%s, compacted between the changes", start) << start << "between";
        QTest::addRow("%s, compacted after the changes", start) << start << "after";
        QTest::addRow("%s, a deferred batch over the changes", start) << start << "deferred batch";
    }
}

// The lists, however they are split between the packed form and the changes
// since, answer what each live file's own grams say, and save to the bytes of
// an index that was never changed.
void TestNgramIndex::packedAndChangedListsAgree()
{
    QFETCH(QString, start);
    QFETCH(QString, compactAt);
    // Enough files that the lists run long and share ids across the packed and changed parts.
    QMap<QString, QString> texts;
    // The names run from f00.cpp to f59.cpp with two digits, so they sort in the order of their
    // numbers. One text in three ends in "other" and the rest in Straße.
    for (int i = 0; i < 60; ++i) {
        texts.insert(QStringLiteral("f%1.cpp").arg(i, 2, 10, QLatin1Char('0')),
                     QStringLiteral("int value%1() { return parseConfig(%2) + common; } // %3")
                         .arg(i)
                         .arg(i % 7)
                         .arg(i % 3 ? QStringLiteral("Straße") : QStringLiteral("other")));
    }
    NgramIndex index;
    if (start == QLatin1String("deferred"))
        index.setDeferred(true);
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        index.upsertGrams(it.key(), NgramIndex::hashText(it.value()), NgramIndex::ngramsOf(it.value()));
    if (start == QLatin1String("deferred"))
        index.commitDeferred();
    QTemporaryDir dir;
    if (start == QLatin1String("loaded")) {
        QVERIFY(index.save(dir.path()));
        QVERIFY(index.load(dir.path()));
    }
    if (compactAt == QLatin1String("before"))
        index.compact();

    // Rewrites, removals, a file back after removal and new files, some undoing others.
    const auto rewrite = [&](const QString &path, const QString &text) {
        index.upsertFile(path, text);
        texts.insert(path, text);
    };
    const auto remove = [&](const QString &path) {
        index.removeFile(path);
        texts.remove(path);
    };
    // f03 and f10 lose the grams they share with the rest and get them back further down, on
    // either side of the compaction that some rows run between.
    rewrite(QStringLiteral("f03.cpp"), QStringLiteral("nothing shared here"));
    remove(QStringLiteral("f10.cpp"));
    remove(QStringLiteral("f11.cpp"));
    rewrite(QStringLiteral("new.txt"), QStringLiteral("parseConfig and common, Straße"));
    if (compactAt == QLatin1String("between"))
        index.compact();
    rewrite(QStringLiteral("f10.cpp"), QStringLiteral("int back() { return parseConfig(1) + common; }"));
    rewrite(QStringLiteral("f03.cpp"), QStringLiteral("int value3() { return parseConfig(3) + common; }"));
    remove(QStringLiteral("f20.cpp"));
    if (compactAt == QLatin1String("after"))
        index.compact();
    if (compactAt == QLatin1String("deferred batch")) {
        // Deferring starts with earlier changes still beside the packed lists, so the commit has
        // to bring three sources together: packed lists, changes and batch.
        index.setDeferred(true);
        rewrite(QStringLiteral("f30.cpp"), QStringLiteral("deferred parseConfig text"));
        rewrite(QStringLiteral("late.txt"), QStringLiteral("common Straße late"));
        index.commitDeferred();
    }

    // Built from the texts alone. ensureFile finds the id that the index gave each live file, so
    // the lists can be compared id by id.
    NgramIndex::PostingLists expected;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        const qint32 id = index.ensureFile(it.key());
        for (const quint32 gram : NgramIndex::ngramsOf(it.value()))
            expected[gram].append(id);
    }
    // The files are walked by path, and a file that was changed may have a larger id than the one
    // after it, so the ids have to be sorted.
    for (QList<qint32> &ids : expected)
        std::sort(ids.begin(), ids.end());
    QCOMPARE(index.postingLists(), expected);
    // Counts only grams that still have a file; one whose last file went away must not be counted.
    QCOMPARE(index.gramCount(), expected.size());
    QCOMPARE(gramsIn(index, QStringLiteral("f03.cpp")),
             NgramIndex::ngramsOf(QStringLiteral("int value3() { return parseConfig(3) + common; }")));
    QCOMPARE(gramsIn(index, QStringLiteral("f20.cpp")), QList<quint32>());

    for (const QString &literal : {QStringLiteral("parseConfig"), QStringLiteral("STRASSE"), QStringLiteral("common"),
                                   QStringLiteral("nothing shared"), QStringLiteral("value1")}) {
        QSet<QString> holding;
        const QString folded = literal.toCaseFolded();
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            // Looks for the literal in the folded text, without grams, so it does not share a
            // possible mistake in how grams are made.
            if (it.value().toCaseFolded().contains(folded))
                holding.insert(it.key());
        }
        const std::optional<QSet<QString>> candidates = index.candidatePaths(literal, false);
        QVERIFY2(candidates.has_value(), qPrintable(literal));
        // Every file holding it, and for these literals no other.
        QVERIFY2(candidates->contains(holding), qPrintable(literal));
        if (literal != QLatin1String("value1"))
            QCOMPARE(*candidates, holding);
    }

    // Saved, it is the same bytes as an index built from the same lists at once.
    // Retired entries are not stored.
    NgramIndex fresh;
    for (const NgramIndex::FileEntry &entry : index.entries()) {
        if (entry.removed && entry.path.isEmpty())
            continue;
        // Removed paths are put in empty at their own place, and the second loop removes them.
        // Each path thus gets its id in the order of the table, as the stored bytes need it.
        if (entry.removed || !texts.contains(entry.path))
            fresh.ensureFile(entry.path);
        else
            fresh.upsertFile(entry.path, texts.value(entry.path));
    }
    for (const NgramIndex::FileEntry &entry : index.entries()) {
        if (!entry.path.isEmpty() && !texts.contains(entry.path))
            fresh.removeFile(entry.path);
    }
    fresh.compact();
    QCOMPARE(NgramIndexFiles::encode(index).postings, NgramIndexFiles::encode(fresh).postings);
    QCOMPARE(NgramIndexFiles::encode(index).index, NgramIndexFiles::encode(fresh).index);
}

void TestNgramIndex::gramOrderOnLoad_data()
{
    QTest::addColumn<QList<quint32>>("grams");
    QTest::addColumn<bool>("loads");
    const quint32 abc = NgramIndex::pack3(u'a', u'b', u'c');
    const quint32 bcd = NgramIndex::pack3(u'b', u'c', u'd');
    const quint32 low = std::min(abc, bcd);
    const quint32 high = std::max(abc, bcd);
    QTest::newRow("ascending") << QList<quint32>{low, high} << true;
    QTest::newRow("descending") << QList<quint32>{high, low} << false;
    // The gram repeats, so the order does not fall but does not rise either; a search over the
    // table needs it to rise strictly.
    QTest::newRow("one gram twice") << QList<quint32>{low, low} << false;
}

// Lookups search the stored gram table: a file whose grams do not ascend is damaged.
void TestNgramIndex::gramOrderOnLoad()
{
    QFETCH(QList<quint32>, grams);
    QFETCH(bool, loads);
    QTemporaryDir dir;
    StreamFile index;
    // The fixed layout of version 3, where the gram is stored as it is. Grams out of order can be
    // written here, which gaps could not express.
    index.out << quint32(0x32495856) << qint32(3) << qint32(1) << QStringLiteral("a.txt") << qint64(9) << qint8(0);
    index.out << qint32(grams.size());
    StreamFile postings;
    for (const quint32 gram : grams) {
        index.out << qint32(gram) << qint32(1) << qint32(1);
        postings.out << quint8(0);
    }
    QVERIFY(writeFile(dir.filePath(QStringLiteral("index.bin")), sealed(index.bytes, postings.bytes)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("postings.bin")), postings.bytes));
    NgramIndex loaded;
    QCOMPARE(loaded.load(dir.path()), loads);
    QCOMPARE(isEmpty(loaded), !loads);
    if (loads) {
        // Both grams of three letters have a list with a.txt, but "abcd" also has a gram of four
        // letters, and no list is stored for it, so no file can hold the word.
        QCOMPARE(loaded.candidatePaths(QStringLiteral("abcd"), false), QSet<QString>{});
        QList<quint32> sorted = grams;
        std::sort(sorted.begin(), sorted.end());
        // The lists come back under the same grams that were written, each with the one file.
        QCOMPARE(gramsIn(loaded, QStringLiteral("a.txt")), sorted);
    }
}

// Looks for the child mode first, so a child prints its number without setting up or running any
// test.
VORLEX_TEST_ENTRY
{
    if (argc == 4 && qstrcmp(argv[1], kStaleCountArg) == 0) {
        QCoreApplication app(argc, argv);
        const int stale = staleCount(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        // The index could not be loaded. The exit code makes the parent's check fail before it
        // looks at the output.
        if (stale < 0)
            return 2;
        // Just the number goes to the standard output, as the parent compares the trimmed output
        // as a whole.
        printf("%d\n", stale);
        return 0;
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestNgramIndex tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_ngramindex.moc"

/*
 * Holds the local, memory and remote file backends to one contract, and checks the path and file
 * name helpers on their own. A slot ending in _data fills a table, and Qt Test then runs its
 * partner once for each row, which QFETCH reads column by column. A contract slot builds a new
 * Fixture from the row's kind, drives it through IFileBackend and compares the results, the stored
 * bytes and the entryChanged signals. Where a backend is known to answer differently, the expected
 * value depends on the kind. The remote rows share one host process, started by the first of them
 * and let go in cleanupTestCase.
 */
#include "core/app/filebackendpaths.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/memoryfilebackend.h"
#include "tests/support/fifogate.h"
#include "tests/support/plantedfile.h"
#include "tests/support/rawfiles.h"
#include "tests/support/testenv.h"
#include "tests/workspace/backendfixture.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using WriteMode = IFileBackend::WriteMode;

// Gives a repeatable pattern in which each full block of 256 bytes holds every byte value once,
// since 7 and 256 share no factor. The i / 256 term shifts each following block by one: byte 0 is
// 0 and byte 256 is 1, so neighbouring blocks differ and a block written twice in a row shows up
// in a comparison.
QByteArray allByteValues(int size)
{
    // The bytes start out undefined, so the loop has to set each one up to size.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xff);
    return bytes;
}

// A host takes text only: the remote kind gets printable bytes of the same size.
QByteArray contentFor(const QString &kind, int size)
{
    if (kind != kRemote)
        return allByteValues(size);
    QByteArray bytes(size, Qt::Uninitialized);
    // Makes lines of 60 letters and a newline: i = 0 gives 'a', i = 1 gives 'h', i = 4 gives 'c'
    // (28 % 26 is 2) and i = 60 gives the newline. The result is plain ASCII and therefore valid
    // UTF-8 at whatever length it is cut.
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 61 == 60 ? '\n' : 'a' + (i * 7) % 26);
    return bytes;
}

// Gives the lone low surrogate that stands for one undecodable byte in a name: 0xff becomes U+DCFF
// and 0x80 becomes U+DC80. The callers pass 0x80 to 0xff; a smaller value gives a half that the
// name helpers do not take for a byte.
QString raw(char16_t byte)
{
    return QString(QChar(char16_t(0xDC00 + byte)));
}

bool isUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end count as an error. A decoder that keeps its
    // state would hold those bytes back for a next call and report nothing.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() returns a lazy object, and storing it in a QString is what runs the decoding.
    // hasError() has nothing to tell before that, so the unused text must stay.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}
}

// Qt Test finds its work by the private slots section: a test declared elsewhere in the class is
// not run, and a _data slot is matched to its partner by name alone. The slots run in the order
// they are declared here.
class TestFileBackends : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once, after the last slot. Without it the host object would live on until
    // the statics are destroyed at exit. With no remote row run, the pointer is empty and the
    // reset does nothing.
    void cleanupTestCase() { stopServedHost(); }

    // Path helpers
    void joinPaths_data();
    void joinPaths();
    void parentAndName_data();
    void parentAndName();
    void insideAndRelative_data();
    void insideAndRelative();
    void windowsPathForms_data();
    void windowsPathForms();
    void nameBytesRoundTrip_data();
    void nameBytesRoundTrip();
    void strayHalvesEncodeAsQtDoes_data();
    void strayHalvesEncodeAsQtDoes();

    // Contract, run against every backend
    void writeThenRead_data();
    void writeThenRead();
    void producedWrites_data();
    void producedWrites();
    void readWindow_data();
    void readWindow();
    void exclusiveNewKeepsExisting_data();
    void exclusiveNewKeepsExisting();
    void writeCreatesParents_data();
    void writeCreatesParents();
    void mkdirAndRemove_data();
    void mkdirAndRemove();
    void listNamesAndHidden_data();
    void listNamesAndHidden();
    void localListKinds_data();
    void localListKinds();
    void renameMovesAndNeverReplaces_data();
    void renameMovesAndNeverReplaces();
    void copyReplacesDestination_data();
    void copyReplacesDestination();
    void pipeIsNeverWaitedOn_data();
    void pipeIsNeverWaitedOn();
    void failedCopyKeepsDestination_data();
    void failedCopyKeepsDestination();
    void boundRefusesOutside_data();
    void boundRefusesOutside();
    void nulInPathRefused_data();
    void nulInPathRefused();
    void workerChangesAnnouncedOnBackendThread_data();
    void workerChangesAnnouncedOnBackendThread();
    void concurrentWritersLoseNothing_data();
    void concurrentWritersLoseNothing();
    void namesNotUtf8ByTheirBytes_data();
    void namesNotUtf8ByTheirBytes();

    // In-memory specifics
    void memoryTreeEdges();
    void memoryListOrderIgnoresCase();
};

void TestFileBackends::joinPaths_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty part") << "/ws" << "" << "/ws";
    // Blanks are legal in a file name, so three of them make a child of /ws and are not trimmed to
    // the empty part of the row above.
    QTest::newRow("blanks only are a name") << "/ws" << "   " << "/ws/   ";
    QTest::newRow("dot") << "/ws" << "." << "/ws";
    // The joined path is cleaned as a whole: /ws/ and a/../b give /ws/b, with one slash and
    // without the detour through a.
    QTest::newRow("dot-dot inside, trailing slash base") << "/ws/" << "a/../b" << "/ws/b";
    QTest::newRow("absolute wins") << "/ws" << "/etc" << "/etc";
    // A drive letter counts as an absolute start just as a leading slash does, so the base is
    // dropped and not put in front.
    QTest::newRow("drive letter wins") << "/ws" << "C:/x" << "C:/x";
    QTest::newRow("onto root") << "/" << "x" << "/x";
    // An empty base acts as the root, so the result is still absolute and does not come back as
    // the bare x.
    QTest::newRow("onto empty base") << "" << "x" << "/x";
    QTest::newRow("relative part kept byte for byte") << "/ws" << " a/b " << "/ws/ a/b ";
}

void TestFileBackends::joinPaths()
{
    QFETCH(QString, base);
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    QCOMPARE(fileBackendJoin(base, relative), expected);
}

void TestFileBackends::parentAndName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("name");
    // The root is its own parent and its own name. Code that climbs by parent therefore has to
    // stop when the path no longer changes, as it will not reach an empty string.
    QTest::newRow("root") << "/" << "/" << "/";
    QTest::newRow("top level") << "/a" << "/" << "a";
    // The trailing slash goes before the split. Otherwise the name would be empty and the parent
    // /a/b.
    QTest::newRow("trailing slash") << "/a/b/" << "/a" << "b";
    QTest::newRow("dot segments") << "/a/./b/../c" << "/a" << "c";
}

void TestFileBackends::parentAndName()
{
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QFETCH(QString, name);
    QCOMPARE(fileBackendParent(path), parent);
    QCOMPARE(fileBackendName(path), name);
}

void TestFileBackends::insideAndRelative_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<QString>("relative");
    // For a path inside, the relative column holds the part below the root, which is empty for the
    // root itself. For a path outside, it holds the whole cleaned path, as in the row for
    // /ws/../etc, which gives /etc.
    QTest::newRow("root itself, trailing slash") << "/ws" << "/ws/" << true << "";
    QTest::newRow("child") << "/ws/a" << "/ws" << true << "a";
    QTest::newRow("nested") << "/ws/a/b" << "/ws" << true << "a/b";
    // A bare prefix test would take /wsx/a for a child of /ws. The match has to end at a slash or
    // at the end of the path.
    QTest::newRow("sibling sharing a prefix") << "/wsx/a" << "/ws" << false << "/wsx/a";
    QTest::newRow("dot-dot out") << "/ws/../etc" << "/ws" << false << "/etc";
    QTest::newRow("other tree") << "/other/x" << "/ws" << false << "/other/x";
    QTest::newRow("filesystem root") << "/a" << "/" << true << "a";
    // In this row and the next only the inside result is compared. The slot skips the relative
    // column when the path or the root is empty.
    QTest::newRow("empty path") << "" << "/ws" << false << "/ws";
    QTest::newRow("empty root") << "/ws" << "" << false << "ws";
    QTest::newRow("case differs") << "/WS/a" << "/ws" << false << "/WS/a";
    // A drive letter on the path makes the comparison ignore case, so c:/WS/a lies inside C:/ws.
    // The row above, without a drive, shows that case counts otherwise.
    QTest::newRow("drive path in another case") << "c:/WS/a" << "C:/ws" << true << "a";
    QTest::newRow("drive path, the root itself in another case") << "C:/WS" << "c:/ws/" << true << "";
    QTest::newRow("drive sibling sharing a prefix") << "C:/wsx/a" << "C:/ws" << false << "C:/wsx/a";
}

void TestFileBackends::insideAndRelative()
{
    QFETCH(QString, path);
    QFETCH(QString, root);
    QFETCH(bool, inside);
    QFETCH(QString, relative);
    QCOMPARE(filePathInsideRoot(path, root), inside);
    if (!path.isEmpty() && !root.isEmpty())
        QCOMPARE(fileBackendRelative(root, path), relative);
    // These three do not depend on the row, so they repeat with each one. Trailing slashes and dot
    // segments do not make two paths differ, and case does so only without a drive letter.
    QVERIFY(filePathsEqual(QStringLiteral("/a/b/"), QStringLiteral("/a/./b")));
    QVERIFY(!filePathsEqual(QStringLiteral("/A"), QStringLiteral("/a")));
    QVERIFY(filePathsEqual(QStringLiteral("C:/Work/a"), QStringLiteral("c:/work/A/")));
}

void TestFileBackends::windowsPathForms_data()
{
    // "internal": the workspace layer's normalizer; "native": a path handed
    // back by Windows; "long": the form handed to Windows' wide calls.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("blanks, backslashes and dot-dot") << "internal" << "  C:\\Users\\a\\..\\b  " << "C:/Users/b";
    QTest::newRow("long prefix written natively") << "internal" << "\\\\?\\C:\\x\\y" << "C:/x/y";
    QTest::newRow("long prefix in internal form") << "internal" << "//?/C:/x/y" << "C:/x/y";
    // The UNC prefix stands in place of the two leading slashes, so taking it off has to put them
    // back: the result is //server/share/x and not server/share/x.
    QTest::newRow("network long prefix") << "internal" << "\\\\?\\UNC\\server\\share\\x" << "//server/share/x";
    QTest::newRow("network long prefix in lower case") << "internal" << "//?/unc/server/share/x"
                                                       << "//server/share/x";
    QTest::newRow("network path keeps its two slashes") << "internal" << "\\\\server\\share\\a\\..\\b"
                                                        << "//server/share/b";
    // C:x means x in the current folder of drive C, which is not C:/x. The cleaning may drop x\..
    // but must not add a slash, hence C:y.
    QTest::newRow("drive-relative keeps its drive") << "internal" << "C:x\\..\\y" << "C:y";
    QTest::newRow("drive alone") << "internal" << "C:" << "C:";
    QTest::newRow("drive root") << "internal" << "C:\\" << "C:/";
    QTest::newRow("rooted without a drive") << "internal" << "\\x\\.\\y" << "/x/y";
    QTest::newRow("native long prefix") << "native" << "\\\\?\\C:\\x\\y" << "C:/x/y";
    QTest::newRow("native network long prefix") << "native" << "\\\\?\\UNC\\server\\share\\x" << "//server/share/x";
    QTest::newRow("native network long prefix in lower case") << "native" << "\\\\?\\unc\\server\\share\\x"
                                                              << "//server/share/x";
    QTest::newRow("native path without prefix") << "native" << "D:\\a\\.\\b\\" << "D:/a/b";
    // The dot-dot is resolved before the prefix goes on. Windows does not clean a path that starts
    // with the long prefix, so a .. left in it would be looked up as a name.
    QTest::newRow("drive path gets the long prefix") << "long" << "C:/x/../y" << "\\\\?\\C:\\y";
    QTest::newRow("network path gets the network prefix") << "long" << "//server/share/x"
                                                          << "\\\\?\\UNC\\server\\share\\x";
    QTest::newRow("prefixed path is not prefixed twice") << "long" << "//?/C:/x" << "\\\\?\\C:\\x";
    QTest::newRow("drive-relative stays without prefix") << "long" << "C:x/y" << "C:x\\y";
    QTest::newRow("rooted path stays without prefix") << "long" << "/x/y" << "\\x\\y";
    // A network path needs both a server and a share for the UNC prefix. With the server alone,
    // the slashes are turned round and nothing is added.
    QTest::newRow("server without share stays without prefix") << "long" << "//server" << "\\\\server";
    QTest::newRow("relative path stays without prefix") << "long" << "a/b" << "a\\b";
    // From here the rows use a fourth form, root: the part of a path that cannot be climbed above.
    // It ends in a slash, includes the share of a network path, and is empty when the path has no
    // fixed start.
    QTest::newRow("root of a drive path") << "root" << "C:/x/y" << "C:/";
    QTest::newRow("root of a network path holds its share") << "root" << "//server/share/x" << "//server/share/";
    QTest::newRow("root of a bare share") << "root" << "//server/share" << "//server/share/";
    QTest::newRow("root of a rooted path") << "root" << "/x" << "/";
    QTest::newRow("no root for a drive-relative path") << "root" << "C:x" << "";
    QTest::newRow("no root for a relative path") << "root" << "x/y" << "";
}

// Picks the function under test by the form column. The last branch takes whatever is not
// internal, native or root, so a misspelt form in a row ends up at windowsLongNativePath. The
// functions take and return strings, so the rows need no Windows to run.
void TestFileBackends::windowsPathForms()
{
    QFETCH(QString, form);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    if (form == QLatin1String("internal"))
        QCOMPARE(windowsPathNormalize(path), expected);
    else if (form == QLatin1String("native"))
        QCOMPARE(windowsNativePathNormalize(path), expected);
    else if (form == QLatin1String("root"))
        QCOMPARE(windowsPathRoot(path), expected);
    else
        QCOMPARE(windowsLongNativePath(path), expected);
}

// Each row ties the bytes of a name to the string they decode to. Valid UTF-8 decodes as usual,
// and each byte outside a valid sequence becomes a raw() half of its own. Keeping one unit for
// each such byte is what lets nameBytesOf() give the same bytes back.
void TestFileBackends::nameBytesRoundTrip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("decoded");
    QTest::addColumn<bool>("holdsRaw");
    QTest::newRow("ascii") << QByteArray("a b.txt") << QStringLiteral("a b.txt") << false;
    QTest::newRow("two-byte utf-8") << QByteArray("caf\xc3\xa9") << QStringLiteral("caf\u00e9") << false;
    QTest::newRow("four-byte utf-8") << QByteArray("\xf0\x9f\x98\x80") << QString::fromUtf8("\xf0\x9f\x98\x80")
                                     << false;
    // In UTF-16, U+10080 is the pair D800 DC80, and its low half equals raw(0x80). Encoding has to
    // notice the high half in front, or the pair would be torn apart and a stray byte 0x80
    // written.
    QTest::newRow("pair whose low half looks like a byte")
        << QByteArray("\xf0\x90\x82\x80") << QString::fromUcs4(U"\U00010080") << false;
    // A plain decoder turns a bad byte into U+FFFD. A name that really holds U+FFFD must stay
    // apart from that case, so it has no raw half and encodes to its three bytes.
    QTest::newRow("real replacement character") << QByteArray("\xef\xbf\xbd.txt") << QStringLiteral("\ufffd.txt")
                                                << false;
    QTest::newRow("lone 0xff") << QByteArray("\xff.txt") << raw(0xff) + QStringLiteral(".txt") << true;
    QTest::newRow("lone continuation byte") << QByteArray("\x80") << raw(0x80) << true;
    QTest::newRow("truncated two-byte at end") << QByteArray("a\xc3") << QStringLiteral("a") + raw(0xc3) << true;
    // The bytes e2 82 begin a three-byte sequence that the x cuts short. Both become raw halves,
    // and the x is still read as a letter and not swallowed with them.
    QTest::newRow("truncated three-byte before ascii")
        << QByteArray("\xe2\x82x") << raw(0xe2) + raw(0x82) + QStringLiteral("x") << true;
    // The bytes c0 af are a two-byte spelling of 2f, the slash, which UTF-8 forbids. Decoding them
    // leniently would put a separator inside a single name.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << raw(0xc0) + raw(0xaf) << true;
    QTest::newRow("overlong three-byte") << QByteArray("\xe0\x80\xaf") << raw(0xe0) + raw(0x80) + raw(0xaf) << true;
    // These three bytes spell U+D800, a surrogate, which valid UTF-8 may not hold. They therefore
    // stay three raw bytes.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << raw(0xed) + raw(0xa0) + raw(0x80) << true;
    QTest::newRow("a backslash beside a raw byte")
        << QByteArray("a\\xff\xff") << QStringLiteral("a\\xff") + raw(0xff) << true;
    // The bytes ed b3 bf are U+DCFF written out in UTF-8 style, and U+DCFF is the form of the byte
    // 0xff. If they decoded to that one unit, this name and the name "\xff" would become the same
    // string.
    QTest::newRow("encoded byte form of ours")
        << QByteArray("\xed\xb3\xbf") << raw(0xed) + raw(0xb3) + raw(0xbf) << true;
    // These bytes work out to U+110000, one past the last code point, so each of the four stays
    // raw.
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << raw(0xf4) + raw(0x90) + raw(0x80) + raw(0x80) << true;
    // One name with both kinds of content: ff and fe stay raw, c3 a9 between them is a real
    // letter, and ef bf bd at the end is a real U+FFFD. A raw byte must not make its valid
    // neighbours raw too.
    QTest::newRow("mixed") << QByteArray("x\xff\xc3\xa9\xfe\xef\xbf\xbd")
                           << QStringLiteral("x") + raw(0xff) + QStringLiteral("\u00e9") + raw(0xfe)
            + QStringLiteral("\ufffd")
                           << true;
}

void TestFileBackends::nameBytesRoundTrip()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, decoded);
    QFETCH(bool, holdsRaw);
    QCOMPARE(decodedNameBytes(bytes), decoded);
    // The way back starts from the expected string and not from the result of decoding, so an
    // error made in both directions cannot cancel itself out.
    QCOMPARE(nameBytesOf(decoded), bytes);
    QCOMPARE(nameHoldsRawBytes(decoded), holdsRaw);
    // The two questions must have opposite answers: a name holds raw halves exactly when its bytes
    // are not UTF-8.
    QCOMPARE(nameBytesAreUtf8(bytes), !holdsRaw);
    // Shown as rg shows such a name; a real U+FFFD as itself.
    QCOMPARE(shownName(decoded), escapedNameBytes(bytes));
    QVERIFY(!shownName(decoded).contains(QChar(char16_t(0xDCFF))));
    // One shown form per name, as ls -b gives: a backslash shows doubled.
    if (bytes.contains('\\'))
        QVERIFY(shownName(decoded).contains(QLatin1String("\\\\")));
}

void TestFileBackends::strayHalvesEncodeAsQtDoes_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("lone high half") << QStringLiteral("a") + QChar(char16_t(0xD800)) + QStringLiteral("b");
    // U+DC7F lies one below U+DC80, the lowest unit that stands for a byte, so it must not be
    // written as the byte 0x7f.
    QTest::newRow("lone low half below the bytes") << QStringLiteral("a") + QChar(char16_t(0xDC7F));
    // The second and third units form the pair for U+104FF, so DCFF is half of a character here
    // and not the byte 0xff. The D800 in front has no partner and is the stray one.
    QTest::newRow("high half before a byte's form")
        << QString(QChar(char16_t(0xD800))) + QChar(char16_t(0xD801)) + QChar(char16_t(0xDCFF));
}

// A string no listing makes (a lone half that is no byte of ours) encodes as
// Qt encodes a file name, never as another name such as "?".
void TestFileBackends::strayHalvesEncodeAsQtDoes()
{
    QFETCH(QString, name);
    QCOMPARE(nameBytesOf(name), QFile::encodeName(name));
    QVERIFY(!nameBytesOf(name).contains('?'));
}

// The same set of rows is made for each kind, also where a kind cannot take the content.
// writeThenRead() decides from the bytes whether the remote kind has to refuse, so a new row needs
// no column for that.
void TestFileBackends::writeThenRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<QByteArray>("bytes");
    for (const QString &kind : kinds()) {
        const QByteArray text("hello\nworld\n");
        QTest::addRow("%s: truncate text", qPrintable(kind)) << kind << WriteMode::Truncate << text;
        QTest::addRow("%s: new file", qPrintable(kind)) << kind << WriteMode::ExclusiveNew << text;
        QTest::addRow("%s: atomic text", qPrintable(kind)) << kind << WriteMode::Atomic << text;
        // No bytes at all still count as valid UTF-8, so the remote kind has to create the empty
        // file and not refuse it.
        QTest::addRow("%s: empty file", qPrintable(kind)) << kind << WriteMode::Truncate << QByteArray();
        QTest::addRow("%s: binary with every byte value", qPrintable(kind))
            << kind << WriteMode::Atomic << allByteValues(4096);
        // The odd 17 bytes past 3 MiB keep the size from being a multiple of a block size such as
        // 4096, so a copy loop has to deal with a short last piece.
        QTest::addRow("%s: large binary", qPrintable(kind))
            << kind << WriteMode::Truncate << allByteValues(3 * 1024 * 1024 + 17);
        // Past the host's 256 KiB request limit, within its 2 MiB read.
        QTest::addRow("%s: large text", qPrintable(kind))
            << kind << WriteMode::Atomic << contentFor(kRemote, 1024 * 1024 + 17);
    }
}

// handOut is the number of bytes the producer gives out, with -1 for all 10000. announced tells
// whether the size is passed to writeProduced() beforehand. The rows expected to fail use Atomic,
// because the slot then looks for the old content, which a truncating write does not promise to
// keep.
void TestFileBackends::producedWrites_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<int>("handOut");
    QTest::addColumn<bool>("producerFails");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("announced");
    for (const QString &kind : kinds()) {
        QTest::addRow("%s: atomic, in pieces", qPrintable(kind)) << kind << WriteMode::Atomic << -1 << false << true
                                                                  << true;
        QTest::addRow("%s: truncate, in pieces", qPrintable(kind)) << kind << WriteMode::Truncate << -1 << false
                                                                    << true << true;
        QTest::addRow("%s: producer fails halfway", qPrintable(kind)) << kind << WriteMode::Atomic << -1 << true
                                                                       << false << true;
        // The producer stops after 5000 bytes and still answers true, while 10000 were announced.
        // The write has to notice the gap by its own count.
        QTest::addRow("%s: fewer bytes than announced", qPrintable(kind)) << kind << WriteMode::Atomic << 5000
                                                                           << false << false << true;
        // The size not known beforehand: the producer's own answer decides.
        QTest::addRow("%s: size not announced", qPrintable(kind)) << kind << WriteMode::Atomic << -1 << false << true
                                                                   << false;
        QTest::addRow("%s: size not announced, producer fails", qPrintable(kind))
            << kind << WriteMode::Atomic << -1 << true << false << false;
    }
}

// Pieces handed out go to the file as one write; an atomic write that does
// not get all of them leaves the old file as it was.
void TestFileBackends::producedWrites()
{
    QFETCH(QString, kind);
    QFETCH(WriteMode, mode);
    QFETCH(int, handOut);
    QFETCH(bool, producerFails);
    QFETCH(bool, ok);
    QFETCH(bool, announced);
    Fixture f = makeFixture(kind);
    const QString path = f.at(QStringLiteral("dir/file.bin"));
    QVERIFY(f.backend->write(path, "old", WriteMode::Truncate).ok);
    const QByteArray bytes = contentFor(kind, 10000);
    // A negative handOut means the whole content; otherwise the producer stops after that many
    // bytes.
    const qint64 limit = handOut < 0 ? bytes.size() : handOut;
    const IFileBackend::ByteProducer produce = [&](const auto &put) {
        // The step of 999 does not divide the size. With a limit of 10000 there are eleven pieces,
        // the last starting at 9990 with 10 bytes. With 5000 there are six, the last starting at
        // 4995 with 5 bytes.
        for (qint64 at = 0; at < limit; at += 999) {
            // Half of 10000 is 5000, so the piece starting at 4995 still goes out and the one at
            // 5994 does not. By then 5994 bytes have been handed over, and the target must still
            // show none of them.
            if (producerFails && at >= bytes.size() / 2)
                return false;
            // A false answer from put means the writing side takes no more, so the producer stops
            // and passes the failure on.
            if (!put(bytes.constData() + at, qMin<qint64>(999, limit - at)))
                return false;
        }
        return true;
    };
    // The spy is made after the old file is written, so it counts the signals of writeProduced()
    // alone.
    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);
    const FileIoResult written = f.backend->writeProduced(path, announced ? bytes.size() : -1, produce, mode);
    QCOMPARE(written.ok, ok);
    QCOMPARE(f.backend->read(path, 0, -1).data, ok ? bytes : QByteArray("old"));
    if (ok) {
        QCOMPARE(written.bytesWritten, qint64(bytes.size()));
        // Eleven pieces make one change, so a listener hears of the path once.
        QCOMPARE(changed.size(), 1);
    }
}

void TestFileBackends::writeThenRead()
{
    QFETCH(QString, kind);
    QFETCH(WriteMode, mode);
    QFETCH(QByteArray, bytes);
    Fixture f = makeFixture(kind);
    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);
    const QString path = f.at(QStringLiteral("dir/file.bin"));

    const FileIoResult written = f.backend->write(path, bytes, mode);
    // The rows with arbitrary bytes end in this branch for the remote kind. The large text row
    // passes isUtf8() and goes through the full check below.
    if (kind == kRemote && !isUtf8(bytes)) {
        // Sent as text these bytes would arrive as replacement characters.
        QVERIFY(!written.ok);
        QCOMPARE(written.code, QStringLiteral("not_utf8"));
        // A refusal must leave no trace: no signal, and no file created and left empty.
        QCOMPARE(changed.size(), 0);
        QVERIFY(!f.backend->exists(path));
        return;
    }
    QVERIFY2(written.ok, qPrintable(written.message));
    QCOMPARE(written.bytesWritten, qint64(bytes.size()));
    // Success leaves the code, the message and the data empty, so a caller may not expect the
    // written bytes to be handed back.
    QVERIFY(written.code.isEmpty() && written.message.isEmpty() && written.data.isEmpty());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), path);

    const FileIoResult read = f.backend->read(path, 0, -1);
    QVERIFY(read.ok);
    QVERIFY(read.atEnd);
    QCOMPARE(read.data, bytes);

    const FileStat st = f.backend->stat(path);
    QVERIFY(st.exists && st.isFile && !st.isDir && !st.isSymlink);
    QCOMPARE(st.size, qint64(bytes.size()));
    QCOMPARE(st.name, QStringLiteral("file.bin"));
    QCOMPARE(st.path, path);
    // This holds because makeFixture() resolves its temporary folder to a canonical path first. If
    // the root itself lay behind a link, the two would differ.
    QCOMPARE(st.canonicalPath, path);
    QVERIFY(st.modified.isValid());
    // Three groups of r, w and x with dashes for what is missing, and no type letter in front:
    // rw-r--r-- matches, drwxr-xr-x does not.
    QVERIFY(QRegularExpression(QStringLiteral("^[r-][w-][x-][r-][w-][x-][r-][w-][x-]$")).match(st.permissions).hasMatch());
    QVERIFY(f.backend->isFile(path));
    QVERIFY(!f.backend->isDirectory(path));
    QVERIFY(f.backend->isDirectory(f.at(QStringLiteral("dir"))));
    // A folder has size 0 on each backend. A disk's own figure for a directory, often 4096, must
    // not come through.
    QCOMPARE(f.backend->stat(f.at(QStringLiteral("dir"))).size, 0);
}

// A maxBytes of -1 reads to the end, and 0 reads nothing. atEnd tells whether the window reaches
// the end of the ten-byte file, not whether the read came up short.
void TestFileBackends::readWindow_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("atEnd");
    for (const QString &kind : kinds()) {
        const QByteArray name = kind.toUtf8();
        // addRow() takes a printf format and needs a C string. k points into name, which therefore
        // has to stay alive until the last row of this round.
        const char *k = name.constData();
        QTest::addRow("%s: whole file", k) << kind << qint64(0) << qint64(-1) << QByteArray("0123456789") << true;
        QTest::addRow("%s: zero bytes", k) << kind << qint64(0) << qint64(0) << QByteArray() << false;
        QTest::addRow("%s: prefix", k) << kind << qint64(0) << qint64(3) << QByteArray("012") << false;
        QTest::addRow("%s: rest from offset", k) << kind << qint64(4) << qint64(-1) << QByteArray("456789") << true;
        QTest::addRow("%s: window in the middle", k) << kind << qint64(2) << qint64(3) << QByteArray("234") << false;
        // Offset 4 plus 6 bytes ends exactly at byte 10, so atEnd is true although the read got
        // all it asked for. A reader that learns of the end from a short read would say false
        // here.
        QTest::addRow("%s: exact rest", k) << kind << qint64(4) << qint64(6) << QByteArray("456789") << true;
        // Starting past the end is a success with no data, so a caller that reads in steps needs
        // no special case for going one step too far.
        QTest::addRow("%s: offset past end", k) << kind << qint64(100) << qint64(-1) << QByteArray() << true;
        // The offset -5 is raised to 0 and the length stays 2, giving "01". The length is not
        // reduced by the five bytes before the start.
        QTest::addRow("%s: negative offset reads from start", k)
            << kind << qint64(-5) << qint64(2) << QByteArray("01") << false;
    }
}

void TestFileBackends::readWindow()
{
    QFETCH(QString, kind);
    QFETCH(qint64, offset);
    QFETCH(qint64, maxBytes);
    QFETCH(QByteArray, expected);
    QFETCH(bool, atEnd);
    Fixture f = makeFixture(kind);
    const QString path = f.at(QStringLiteral("digits.txt"));
    QVERIFY(f.backend->write(path, "0123456789", WriteMode::Truncate).ok);
    const FileIoResult read = f.backend->read(path, offset, maxBytes);
    QVERIFY(read.ok);
    QCOMPARE(read.data, expected);
    QCOMPARE(read.atEnd, atEnd);

    const FileIoResult missing = f.backend->read(f.at(QStringLiteral("nope.txt")), 0, -1);
    QVERIFY(!missing.ok);
    // The host names the case; a local read only knows it failed.
    QCOMPARE(missing.code, kind == kRemote ? QStringLiteral("file_not_found") : QStringLiteral("io_error"));
    // A folder cannot be read as a file, and this must be a failure and not an empty success.
    QVERIFY(!f.backend->read(f.root, 0, -1).ok);
}

// One row for each backend, named after its kind. Slots that vary nothing but the backend call
// this function as their own table, so a column added here reaches them too.
void TestFileBackends::exclusiveNewKeepsExisting_data()
{
    QTest::addColumn<QString>("kind");
    for (const QString &kind : kinds())
        QTest::newRow(qPrintable(kind)) << kind;
}

void TestFileBackends::exclusiveNewKeepsExisting()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    const QString path = f.at(QStringLiteral("a.txt"));
    QVERIFY(f.backend->write(path, "old", WriteMode::Truncate).ok);
    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);
    // The refusal has to come before the file is touched: the old bytes stay, the count is 0 and
    // no signal is sent.
    const FileIoResult again = f.backend->write(path, "new", WriteMode::ExclusiveNew);
    QVERIFY(!again.ok);
    QCOMPARE(again.code, QStringLiteral("already_exists"));
    QCOMPARE(again.message, QStringLiteral("Path already exists"));
    QCOMPARE(again.bytesWritten, 0);
    QCOMPARE(f.backend->read(path, 0, -1).data, QByteArray("old"));
    QCOMPARE(changed.size(), 0);
    // Atomic replaces a file that exists. Refusing one belongs to ExclusiveNew, not to writing as
    // such.
    QVERIFY(f.backend->write(path, "newer", WriteMode::Atomic).ok);
    QCOMPARE(f.backend->read(path, 0, -1).data, QByteArray("newer"));
}

void TestFileBackends::writeCreatesParents_data()
{
    exclusiveNewKeepsExisting_data();
}

void TestFileBackends::writeCreatesParents()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    QVERIFY(f.backend->write(f.at(QStringLiteral("a/b/c.txt")), "x", WriteMode::ExclusiveNew).ok);
    QVERIFY(f.backend->isDirectory(f.at(QStringLiteral("a"))));
    QVERIFY(f.backend->isDirectory(f.at(QStringLiteral("a/b"))));
    // By now a/b is a folder and c.txt a file. Writing onto the folder and writing below the file
    // both have to fail, and the last line shows that neither attempt damaged c.txt.
    QVERIFY(!f.backend->write(f.at(QStringLiteral("a/b")), "x", WriteMode::Truncate).ok);
    QVERIFY(!f.backend->write(f.at(QStringLiteral("a/b/c.txt/d")), "x", WriteMode::Truncate).ok);
    QCOMPARE(f.backend->read(f.at(QStringLiteral("a/b/c.txt")), 0, -1).data, QByteArray("x"));
}

void TestFileBackends::mkdirAndRemove_data()
{
    exclusiveNewKeepsExisting_data();
}

void TestFileBackends::mkdirAndRemove()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);

    QVERIFY(f.backend->mkdir(f.at(QStringLiteral("p/q/r")), true).ok);
    QVERIFY(f.backend->isDirectory(f.at(QStringLiteral("p/q/r"))));
    // The signal names the folder that was asked for. takeFirst() looks at the first signal and
    // leaves open whether the parents p and p/q are announced as well.
    QCOMPARE(changed.takeFirst().at(0).toString(), f.at(QStringLiteral("p/q/r")));
    // Making a folder that is already there succeeds, also without the flag that creates parents.
    QVERIFY(f.backend->mkdir(f.at(QStringLiteral("p/q/r")), false).ok);
    QVERIFY(f.backend->mkdir(f.at(QStringLiteral("p/s")), false).ok);
    changed.clear();

    // Removing something that does not exist is a success, since the wanted state already holds.
    // Nothing changed, so nothing is announced.
    const FileIoResult missing = f.backend->remove(f.at(QStringLiteral("absent")), true);
    QVERIFY(missing.ok);
    QCOMPARE(changed.size(), 0);

    QVERIFY(f.backend->write(f.at(QStringLiteral("p/q/r/file")), "1", WriteMode::Truncate).ok);
    // Without the recursive flag a folder with content must be refused as a whole. The file three
    // levels down is checked below, since a removal that started and then gave up could have taken
    // it.
    const FileIoResult notEmpty = f.backend->remove(f.at(QStringLiteral("p")), false);
    QVERIFY(!notEmpty.ok);
    if (kind == kRemote) {
        QCOMPARE(notEmpty.code, QStringLiteral("directory_not_empty"));
    } else {
        QCOMPARE(notEmpty.code, QStringLiteral("io_error"));
        QCOMPARE(notEmpty.message, QStringLiteral("Could not remove directory"));
    }
    QVERIFY(f.backend->exists(f.at(QStringLiteral("p/q/r/file"))));

    QVERIFY(f.backend->remove(f.at(QStringLiteral("p/s")), false).ok);
    QVERIFY(!f.backend->exists(f.at(QStringLiteral("p/s"))));
    changed.clear();
    QVERIFY(f.backend->remove(f.at(QStringLiteral("p")), true).ok);
    QVERIFY(!f.backend->exists(f.at(QStringLiteral("p"))));
    // One signal stands for the whole tree and names its top. A listener has to treat everything
    // below that path as gone.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), f.at(QStringLiteral("p")));

    QVERIFY(f.backend->write(f.at(QStringLiteral("t/in")), "1", WriteMode::Truncate).ok);
    // The folder still holds a file, so moving to the trash works on a whole tree without a
    // recursive flag.
    QVERIFY(f.backend->moveToTrash(f.at(QStringLiteral("t"))).ok);
    QVERIFY(!f.backend->exists(f.at(QStringLiteral("t"))));
}

void TestFileBackends::listNamesAndHidden_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("includeHidden");
    QTest::addColumn<QStringList>("expected");
    for (const QString &kind : kinds()) {
        QTest::addRow("%s: without hidden", qPrintable(kind))
            << kind << false << QStringList{QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("sub")};
        // The host's listing leaves hidden entries out.
        QTest::addRow("%s: with hidden", qPrintable(kind))
            << kind << true
            << (kind == kRemote ? QStringList{QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("sub")}
                                : QStringList{QStringLiteral(".c"), QStringLiteral(".hdir"), QStringLiteral("A"),
                                              QStringLiteral("b"), QStringLiteral("sub")});
    }
}

void TestFileBackends::listNamesAndHidden()
{
    QFETCH(QString, kind);
    QFETCH(bool, includeHidden);
    QFETCH(QStringList, expected);
    Fixture f = makeFixture(kind);
    // Each file gets five bytes, so the loop below can expect size 5 for files and 0 for folders
    // without a table.
    for (const char *name : {"b", "A", ".c"})
        QVERIFY(f.backend->write(f.at(QLatin1String(name)), "12345", WriteMode::Truncate).ok);
    QVERIFY(f.backend->mkdir(f.at(QStringLiteral("sub")), false).ok);
    QVERIFY(f.backend->mkdir(f.at(QStringLiteral(".hdir")), false).ok);

    FileIoResult result;
    const QList<FileListEntry> entries =
        f.backend->list(f.root, FileListOptions{includeHidden, includeHidden}, &result);
    QVERIFY(result.ok);
    QStringList names;
    for (const FileListEntry &entry : entries) {
        names.append(entry.name);
        QCOMPARE(entry.path, f.at(entry.name));
        QCOMPARE(entry.canonicalPath, entry.path);
        QCOMPARE(entry.isHidden, entry.name.startsWith(QLatin1Char('.')));
        const bool dir = entry.name == QLatin1String("sub") || entry.name == QLatin1String(".hdir");
        QCOMPARE(entry.isDir, dir);
        QCOMPARE(entry.isFile, !dir);
        QCOMPARE(entry.size, dir ? 0 : 5);
        QVERIFY(!entry.isSymlink);
        QVERIFY(entry.modified.isValid());
    }
    // The order of a listing is not compared here, so the names are sorted first. This sort goes
    // by code unit: .c, .hdir, A, b, sub, with the capital before the small letters.
    names.sort();
    QCOMPARE(names, expected);

    FileIoResult notDir;
    QVERIFY(f.backend->list(f.at(QStringLiteral("b")), {}, &notDir).isEmpty());
    QCOMPARE(notDir.code, QStringLiteral("not_a_directory"));
    QCOMPARE(notDir.message, QStringLiteral("Path is not a directory"));
    // A missing path gets the same code as a file does, so the code alone does not tell the two
    // cases apart.
    QVERIFY(f.backend->list(f.at(QStringLiteral("missing")), {}, &notDir).isEmpty());
    QCOMPARE(notDir.code, QStringLiteral("not_a_directory"));
}

void TestFileBackends::localListKinds_data()
{
    QTest::addColumn<bool>("system");
    QTest::addColumn<bool>("details");
    QTest::addColumn<QStringList>("expected");
    // Kind tags: d folder, f file, n neither; "@" marks a link.
    const QStringList plain{"d:d", "d:ld@", "f:f", "f:lf@"};
    // The order counts in these lists. Folders come first, and a link to a folder goes with them;
    // the rest follow by name, which puts the dangling link dl before f.
    const QStringList all{"d:d", "d:ld@", "n:dl@", "f:f", "f:lf@", "n:p"};
    QTest::newRow("folders and files, details") << false << true << plain;
    QTest::newRow("folders and files, no details") << false << false << plain;
    QTest::newRow("system entries too, details") << true << true << all;
    QTest::newRow("system entries too, no details") << true << false << all;
}

// The listing takes kinds from the folder's records: links are followed,
// dangling links and pipes are system entries, and sizes come only on request.
void TestFileBackends::localListKinds()
{
    QFETCH(bool, system);
    QFETCH(bool, details);
    QFETCH(QStringList, expected);
    Fixture f = makeFixture(kLocal);
    QVERIFY(f.backend->write(f.at(QStringLiteral("f")), "abc", WriteMode::Truncate).ok);
    QVERIFY(f.backend->mkdir(f.at(QStringLiteral("d")), false).ok);
    QVERIFY(QFile::link(f.at(QStringLiteral("d")), f.at(QStringLiteral("ld"))));
    QVERIFY(QFile::link(f.at(QStringLiteral("f")), f.at(QStringLiteral("lf"))));
    // The target does not exist, so this link leads nowhere and can count neither as a folder nor
    // as a file.
    QVERIFY(QFile::link(f.at(QStringLiteral("missing")), f.at(QStringLiteral("dl"))));
    // The pipe is made by the system call, with the name turned into the bytes that go to the
    // disk. Nothing opens it, so a listing that tried to would block here.
    QCOMPARE(::mkfifo(QFile::encodeName(f.at(QStringLiteral("p"))).constData(), 0600), 0);

    FileListOptions options{false, system};
    options.details = details;
    FileIoResult result;
    const QList<FileListEntry> entries = f.backend->list(f.root, options, &result);
    QVERIFY(result.ok);
    QStringList described;
    for (const FileListEntry &entry : entries) {
        // isDir and isFile describe what a link leads to, while isSymlink describes the entry
        // itself. The link ld therefore has both isDir and isSymlink set and is described as
        // "d:ld@".
        const QString kind = entry.isDir ? QStringLiteral("d") : entry.isFile ? QStringLiteral("f") : QStringLiteral("n");
        described.append(kind + QLatin1Char(':') + entry.name + (entry.isSymlink ? QStringLiteral("@") : QString()));
        QCOMPARE(entry.path, f.at(entry.name));
        if (entry.name == QLatin1String("ld"))
            QCOMPARE(entry.canonicalPath, f.at(QStringLiteral("d")));
        // The link lf also reports 3, the length of the file behind it and not that of the link.
        // Without details the size stays 0, so 0 there does not mean an empty file.
        if (entry.isFile)
            QCOMPARE(entry.size, details ? 3 : 0);
        // Links are left out, so nothing is promised about their time when details are off.
        if (!entry.isSymlink)
            QCOMPARE(entry.modified.isValid(), details);
    }
    QCOMPARE(described, expected);
}

// The code for an occupied target differs by kind, so each row brings its own. The table has a
// local and a memory row.
void TestFileBackends::renameMovesAndNeverReplaces_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("existingCode");
    QTest::newRow("local") << kLocal << "io_error";
    QTest::newRow("memory") << kMemory << "already_exists";
}

void TestFileBackends::renameMovesAndNeverReplaces()
{
    QFETCH(QString, kind);
    QFETCH(QString, existingCode);
    Fixture f = makeFixture(kind);
    const QString from = f.at(QStringLiteral("dir/a.txt"));
    // Neither moved nor moved/deeper exists yet, so the rename has to create the target's parents.
    const QString to = f.at(QStringLiteral("moved/deeper/b.txt"));
    QVERIFY(f.backend->write(from, "A", WriteMode::Truncate).ok);
    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);
    QVERIFY(f.backend->rename(from, to).ok);
    // A move is announced as two changes, the old path first and then the new one, so that a
    // listener can drop the one and load the other.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(0).at(0).toString(), from);
    QCOMPARE(changed.at(1).at(0).toString(), to);
    QVERIFY(!f.backend->exists(from));
    QCOMPARE(f.backend->read(to, 0, -1).data, QByteArray("A"));

    // Renaming a folder takes its content along: the file moved before is now found below renamed,
    // at the same depth.
    QVERIFY(f.backend->rename(f.at(QStringLiteral("moved")), f.at(QStringLiteral("renamed"))).ok);
    QCOMPARE(f.backend->read(f.at(QStringLiteral("renamed/deeper/b.txt")), 0, -1).data, QByteArray("A"));

    const QString other = f.at(QStringLiteral("other.txt"));
    QVERIFY(f.backend->write(other, "O", WriteMode::Truncate).ok);
    const FileIoResult onto = f.backend->rename(other, f.at(QStringLiteral("renamed/deeper/b.txt")));
    QVERIFY(!onto.ok);
    QCOMPARE(onto.code, existingCode);
    QCOMPARE(f.backend->read(other, 0, -1).data, QByteArray("O"));
    QCOMPARE(f.backend->read(f.at(QStringLiteral("renamed/deeper/b.txt")), 0, -1).data, QByteArray("A"));

    QVERIFY(!f.backend->rename(f.at(QStringLiteral("ghost")), f.at(QStringLiteral("x"))).ok);
    // A folder cannot move into itself. Had it been tried halfway, the file inside would be out of
    // reach, so the next line looks for it at its old place.
    QVERIFY(!f.backend->rename(f.at(QStringLiteral("renamed")), f.at(QStringLiteral("renamed/deeper/inner"))).ok);
    QVERIFY(f.backend->isFile(f.at(QStringLiteral("renamed/deeper/b.txt"))));
}

void TestFileBackends::copyReplacesDestination_data()
{
    exclusiveNewKeepsExisting_data();
}

void TestFileBackends::copyReplacesDestination()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    // The remote kind copies 204803 bytes, which fit into one request of the host's 256 KiB limit.
    // The others copy 2097155 bytes. Both sizes end three bytes past a round number.
    const QByteArray big = contentFor(kind, kind == kRemote ? 200 * 1024 + 3 : 2 * 1024 * 1024 + 3);
    const QString source = f.at(QStringLiteral("src.bin"));
    const QString destination = f.at(QStringLiteral("out/dst.bin"));
    QVERIFY(f.backend->write(source, big, WriteMode::Truncate).ok);
    QVERIFY(f.backend->write(destination, "old destination", WriteMode::Truncate).ok);

    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);
    if (kind == kRemote) {
        // The host never copies over a file: refused, both files as they were.
        const FileIoResult onto = f.backend->copyFile(source, destination);
        QVERIFY(!onto.ok);
        QCOMPARE(onto.code, QStringLiteral("already_exists"));
        QCOMPARE(f.backend->read(destination, 0, -1).data, QByteArray("old destination"));
        QCOMPARE(changed.size(), 0);
        QVERIFY(f.backend->remove(destination, false).ok);
        // The removal was announced too. Clearing the spy lets the count below stand for the copy
        // alone.
        changed.clear();
    }
    QVERIFY(f.backend->copyFile(source, destination).ok);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), destination);
    QCOMPARE(f.backend->read(destination, 0, -1).data, big);
    QCOMPARE(f.backend->read(source, 0, -1).data, big);

    QVERIFY(f.backend->copyFile(source, f.at(QStringLiteral("new/dir/copy.bin"))).ok);
    QCOMPARE(f.backend->stat(f.at(QStringLiteral("new/dir/copy.bin"))).size, qint64(big.size()));

    // Copying a file onto itself succeeds and changes nothing. A copy that emptied its destination
    // before reading would destroy the source here.
    QVERIFY(f.backend->copyFile(source, source).ok);
    QCOMPARE(f.backend->read(source, 0, -1).data, big);
}

void TestFileBackends::pipeIsNeverWaitedOn_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("operation");
    for (const char *planted : {"fifo", "fifo link"}) {
        for (const char *operation : {"read", "open reader", "copy from"})
            QTest::addRow("local: %s: %s", planted, operation) << kLocal << planted << operation;
    }
    // The host's own backend copies on its disk.
    QTest::newRow("remote: fifo: copy from") << kRemote << "fifo" << "copy from";
}

// A pipe no one writes to, or a link to one, fails at once: its open never waits for a writer.
void TestFileBackends::pipeIsNeverWaitedOn()
{
    QFETCH(QString, kind);
    QFETCH(QString, planted);
    QFETCH(QString, operation);
    Fixture f = makeFixture(kind);
    const QString path = f.at(QStringLiteral("p"));
    plantFile(path, planted, QByteArray());
    // The state is taken before the operation and compared afterwards, so an attempt that replaced
    // or removed the pipe is noticed as well.
    const QString before = plantedState(path);
    // A reader stuck on the pipe is let go after the deadline, so a fault fails instead of hanging.
    FifoReleaser releaser(planted == QLatin1String("fifo link") ? path + QStringLiteral(".pipe") : path, 10000);
    // Starts as true, so that the final check passes only if the chosen operation reported a
    // failure.
    bool ok = true;
    if (operation == QLatin1String("read")) {
        ok = f.backend->read(path, 0, 100).ok;
    } else if (operation == QLatin1String("open reader")) {
        FileIoResult opened;
        const std::unique_ptr<IFileReader> reader = f.backend->openReader(path, &opened);
        // The refusal may come from opening, with a null reader, or from the first read. Either
        // one sets ok to false.
        ok = reader && reader->read(0, 100).ok;
    } else {
        ok = f.backend->copyFile(path, f.at(QStringLiteral("copy"))).ok;
    }
    QVERIFY(!ok);
    // If the releaser had to step in after its 10 seconds, the operation was waiting on the pipe.
    // It might still have failed afterwards, which the check above would accept.
    QVERIFY(!releaser.released());
    QCOMPARE(plantedState(path), before);
    // Looks at the disk and not through the backend. That works for both kinds, since the remote
    // root is also a folder of this disk.
    QVERIFY(!QFileInfo::exists(f.at(QStringLiteral("copy"))));
}

void TestFileBackends::failedCopyKeepsDestination_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("code");
    for (const QString &kind : kinds()) {
        // The local backend reports a copy it could not do as io_error. The memory and remote
        // kinds say not_found, also when the source exists but is a folder.
        const bool local = kind == kLocal;
        QTest::addRow("%s: missing source", qPrintable(kind))
            << kind << "ghost.txt" << (local ? "io_error" : "not_found");
        QTest::addRow("%s: folder as source", qPrintable(kind))
            << kind << "folder" << (local ? "io_error" : "not_found");
    }
    // The host's copy would take the folder whole, or drop the file into it.
    QTest::newRow("remote: file onto a folder") << kRemote << "s.txt" << "is_directory";
}

void TestFileBackends::failedCopyKeepsDestination()
{
    QFETCH(QString, kind);
    QFETCH(QString, source);
    QFETCH(QString, code);
    Fixture f = makeFixture(kind);
    QVERIFY(f.backend->mkdir(f.at(QStringLiteral("folder")), false).ok);
    QVERIFY(f.backend->write(f.at(QStringLiteral("s.txt")), "s", WriteMode::Truncate).ok);
    // The row whose source is s.txt copies onto the folder. The others copy onto keep.txt, which
    // is then filled so that there is something to lose.
    const QString destination = f.at(source == QLatin1String("s.txt") ? QStringLiteral("folder") : QStringLiteral("keep.txt"));
    if (!f.backend->isDirectory(destination))
        QVERIFY(f.backend->write(destination, "precious", WriteMode::Truncate).ok);
    const FileIoResult copied = f.backend->copyFile(f.at(source), destination);
    QVERIFY(!copied.ok);
    QCOMPARE(copied.code, code);
    // For the folder the danger is another one: the file could be dropped inside, as folder/s.txt,
    // instead of being refused.
    if (f.backend->isDirectory(destination))
        QVERIFY(!f.backend->exists(fileBackendJoin(destination, source)));
    else
        QCOMPARE(f.backend->read(destination, 0, -1).data, QByteArray("precious"));

    // A file copied onto a folder fails on each kind. The code is left open here; the remote row
    // above pins it for the host.
    QVERIFY(!f.backend->copyFile(f.at(QStringLiteral("s.txt")), f.at(QStringLiteral("folder"))).ok);
    QVERIFY(f.backend->isDirectory(f.at(QStringLiteral("folder"))));
}

void TestFileBackends::boundRefusesOutside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("operation");
    // These 13 names times three kinds make 39 rows. The slot picks its branch by the exact text,
    // so a name added here needs a branch there, or the checks would look at a result no operation
    // filled.
    const QStringList operations{"stat", "list", "read", "write", "mkdir", "remove", "rename from", "rename to",
                                 "copy from", "copy to", "trash", "watch", "dot-dot escape"};
    for (const QString &kind : kinds()) {
        for (const QString &operation : operations)
            QTest::addRow("%s: %s", qPrintable(kind), qPrintable(operation)) << kind << operation;
    }
}

void TestFileBackends::boundRefusesOutside()
{
    QFETCH(QString, kind);
    QFETCH(QString, operation);
    Fixture f = makeFixture(kind);
    const QString secret = f.out(QStringLiteral("secret.txt"));
    f.put(secret, "outside");
    const QString inside = f.at(QStringLiteral("in.txt"));
    QVERIFY(f.backend->write(inside, "inside", WriteMode::Truncate).ok);
    // The spy starts after both files are in place, so a signal it sees can come only from the
    // operation under test.
    QSignalSpy changed(f.backend.get(), &IFileBackend::entryChanged);

    FileIoResult result;
    if (operation == QLatin1String("stat")) {
        const FileStat st = f.backend->stat(secret);
        QVERIFY(!st.exists);
        QCOMPARE(st.path, secret);
        // stat() reports its error inside the FileStat. Wrapping it into a FileIoResult lets the
        // shared checks at the end serve this branch too.
        result = FileIoResult::failure(st.errorCode, st.errorMessage);
        QVERIFY(!f.backend->exists(secret) && !f.backend->isFile(secret));
        QVERIFY(!f.backend->isDirectory(f.outside));
    } else if (operation == QLatin1String("list")) {
        QVERIFY(f.backend->list(f.outside, {true, true}, &result).isEmpty());
    } else if (operation == QLatin1String("read")) {
        result = f.backend->read(secret, 0, -1);
        QVERIFY(result.data.isEmpty());
    } else if (operation == QLatin1String("write")) {
        result = f.backend->write(secret, "changed", WriteMode::Truncate);
    } else if (operation == QLatin1String("mkdir")) {
        result = f.backend->mkdir(f.out(QStringLiteral("made")), true);
    } else if (operation == QLatin1String("remove")) {
        result = f.backend->remove(secret, true);
    } else if (operation == QLatin1String("rename from")) {
        result = f.backend->rename(secret, f.at(QStringLiteral("stolen.txt")));
    } else if (operation == QLatin1String("rename to")) {
        result = f.backend->rename(inside, f.out(QStringLiteral("leaked.txt")));
    } else if (operation == QLatin1String("copy from")) {
        result = f.backend->copyFile(secret, f.at(QStringLiteral("stolen.txt")));
    } else if (operation == QLatin1String("copy to")) {
        result = f.backend->copyFile(inside, secret);
    } else if (operation == QLatin1String("trash")) {
        result = f.backend->moveToTrash(secret);
    } else if (operation == QLatin1String("watch")) {
        result = f.backend->watch(secret);
    } else if (operation == QLatin1String("dot-dot escape")) {
        // The text begins with the root, so a prefix test on the uncleaned path would let it
        // through. In memory, /ws/../outside/secret.txt cleans to /outside/secret.txt, and the
        // bound has to be tested on that.
        result = f.backend->write(f.root + QStringLiteral("/../outside/secret.txt"), "x", WriteMode::Atomic);
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("path_outside_workspace"));
    QCOMPARE(result.message, QStringLiteral("Path escapes the workspace root"));
    QCOMPARE(changed.size(), 0);
    // Read through the fixture, which goes round the bound, since the backend itself refuses this
    // path. This shows that the refused write, copy or removal did not reach the file all the
    // same.
    QCOMPARE(f.content(secret), QByteArray("outside"));
    QCOMPARE(f.backend->read(inside, 0, -1).data, QByteArray("inside"));
    QVERIFY(!f.backend->exists(f.at(QStringLiteral("stolen.txt"))));
}

void TestFileBackends::nulInPathRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("operation");
    const QStringList operations{"stat", "list", "read", "write", "mkdir", "remove", "rename", "copy", "trash"};
    for (const QString &kind : kinds()) {
        for (const QString &operation : operations)
            QTest::addRow("%s: %s", qPrintable(kind), qPrintable(operation)) << kind << operation;
    }
}

// Checks see the whole name while system calls would see it cut at the NUL:
// "link" leads outside, "link<NUL>" looked like a missing file beside it.
void TestFileBackends::nulInPathRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, operation);
    Fixture f = makeFixture(kind);
    const QString secret = f.out(QStringLiteral("secret.txt"));
    f.put(secret, "outside");
    QString cut = f.at(QStringLiteral("in.txt"));
    QVERIFY(f.backend->write(cut, "inside", WriteMode::Truncate).ok);
    // On the local disk the name before the NUL is a link to the secret file, so a call that cut
    // the path there would land outside the root. The other kinds use the plain file in.txt.
    if (kind == kLocal) {
        cut = f.at(QStringLiteral("link"));
        QVERIFY(QFile::link(secret, cut));
    }
    const QString path = cut + QChar(u'\0');
    FileIoResult result;
    if (operation == QLatin1String("stat")) {
        const FileStat st = f.backend->stat(path);
        QVERIFY(!st.exists);
        result = FileIoResult::failure(st.errorCode, st.errorMessage);
    } else if (operation == QLatin1String("list")) {
        // The listing needs a folder, so the NUL goes onto the root here and not onto the file's
        // path.
        QVERIFY(f.backend->list(f.root + QChar(u'\0'), {true, true}, &result).isEmpty());
    } else if (operation == QLatin1String("read")) {
        result = f.backend->read(path, 0, -1);
        QVERIFY(result.data.isEmpty());
    } else if (operation == QLatin1String("write")) {
        result = f.backend->write(path, "changed", WriteMode::Atomic);
    } else if (operation == QLatin1String("mkdir")) {
        result = f.backend->mkdir(path, true);
    } else if (operation == QLatin1String("remove")) {
        result = f.backend->remove(path, true);
    } else if (operation == QLatin1String("rename")) {
        result = f.backend->rename(path, f.at(QStringLiteral("moved")));
    } else if (operation == QLatin1String("copy")) {
        result = f.backend->copyFile(path, f.at(QStringLiteral("copied")));
    } else if (operation == QLatin1String("trash")) {
        result = f.backend->moveToTrash(path);
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("invalid_path"));
    QCOMPARE(f.content(secret), QByteArray("outside"));
    // The local row is let off, as its cut is a link that leads out of the bound. For the other
    // kinds, in.txt must have survived a removal, a rename or a move to the trash aimed at the
    // longer name.
    QVERIFY(f.backend->exists(cut) || kind == kLocal);
    QVERIFY(!f.backend->exists(f.at(QStringLiteral("moved"))) && !f.backend->exists(f.at(QStringLiteral("copied"))));
}

void TestFileBackends::workerChangesAnnouncedOnBackendThread_data()
{
    exclusiveNewKeepsExisting_data();
}

void TestFileBackends::workerChangesAnnouncedOnBackendThread()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    QList<QThread *> threads;
    QStringList paths;
    // This object lives in the test's thread, so the lambda runs there and the two lists need no
    // lock. It is declared after them and so destroyed first, which ends the connection before the
    // references in the lambda go stale.
    QObject context;
    connect(f.backend.get(), &IFileBackend::entryChanged, &context, [&](const QString &path) {
        threads.append(QThread::currentThread());
        paths.append(path);
    });
    const QString path = f.at(QStringLiteral("from-worker.txt"));
    FileIoResult written;
    // The worker gets its own copy of the path but writes its result through a reference. written
    // may therefore be read only once wait() has returned.
    std::unique_ptr<QThread> worker(
        QThread::create([&f, &written, path] { written = f.backend->write(path, "w", WriteMode::Atomic); }));
    worker->start();
    QVERIFY(worker->wait(30000));
    QVERIFY(written.ok);
    // This thread has not run its event loop since the write, so the announcement is still waiting
    // in the queue. QTRY_COMPARE then processes events until it arrives or the time is up.
    QVERIFY(paths.isEmpty());
    QTRY_COMPARE(paths.size(), 1);
    QCOMPARE(paths.first(), path);
    QCOMPARE(threads.first(), QThread::currentThread());
}

void TestFileBackends::concurrentWritersLoseNothing_data()
{
    exclusiveNewKeepsExisting_data();
}

void TestFileBackends::concurrentWritersLoseNothing()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    constexpr int kWriters = 8;
    constexpr int kEach = 40;
    QList<QFuture<bool>> futures;
    for (int w = 0; w < kWriters; ++w) {
        futures.append(QtConcurrent::run([&f, w] {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                // Each writer has its own folder with five files and goes round them, so two
                // writers never share a file. What they share is the root and the tree in which
                // the parent folders are being created at the same time.
                const QString path = f.at(QStringLiteral("w%1/n%2/f.txt").arg(w).arg(i % 5));
                // The old value of ok stands last, so the write and the read still run after an
                // earlier failure and the later files get their content.
                ok = f.backend->write(path, QByteArray::number(w * 1000 + i), WriteMode::Atomic).ok && ok;
                ok = f.backend->read(path, 0, -1).ok && ok;
            }
            return ok;
        }));
    }
    // result() blocks until that writer is done. The contents below may be compared only after the
    // last one has finished.
    for (QFuture<bool> &future : futures)
        QVERIFY(future.result());
    for (int w = 0; w < kWriters; ++w) {
        for (int n = 0; n < 5; ++n) {
            // The last round that hits file n is 35 + n. For n = 2 that is 37, so writer 3 leaves
            // 3037 there. This holds as long as kEach is a multiple of 5.
            const int last = kEach - 5 + n;
            QCOMPARE(f.backend->read(f.at(QStringLiteral("w%1/n%2/f.txt").arg(w).arg(n)), 0, -1).data,
                     QByteArray::number(w * 1000 + last));
        }
    }
}

void TestFileBackends::memoryTreeEdges()
{
    // Used without a fixture and without a root, so the first part sees the whole tree. The bound
    // is set only near the end.
    MemoryFileBackend backend;
    QSignalSpy changed(&backend, &IFileBackend::entryChanged);

    // A relative path is taken from the top of the tree: a/b and /a/b are the same file.
    QVERIFY(backend.write(QStringLiteral("a/b"), "rel", WriteMode::Truncate).ok);
    QCOMPARE(backend.read(QStringLiteral("/a/b"), 0, -1).data, QByteArray("rel"));
    QCOMPARE(backend.stat(QStringLiteral("")).path, QStringLiteral("/"));
    const FileStat rootStat = backend.stat(QStringLiteral("."));
    QVERIFY(rootStat.exists && rootStat.isDir);
    // The name stays the dot that was asked for, although an empty path is reported as /.
    QCOMPARE(rootStat.name, QStringLiteral("."));
    QCOMPARE(rootStat.permissions, QStringLiteral("rwxr-xr-x"));
    QCOMPARE(backend.stat(QStringLiteral("/a/b")).permissions, QStringLiteral("rw-r--r--"));

    // The memory backend names each reason with a code of its own: a path below a file, a parent
    // that is missing, a folder in the file's place, and the top that cannot be removed.
    const FileIoResult belowFile = backend.write(QStringLiteral("/a/b/c"), "x", WriteMode::Truncate);
    QCOMPARE(belowFile.code, QStringLiteral("is_file"));
    QCOMPARE(backend.mkdir(QStringLiteral("/x/y"), false).code, QStringLiteral("path_not_found"));
    QCOMPARE(backend.write(QStringLiteral("/a"), "x", WriteMode::Truncate).code, QStringLiteral("is_directory"));
    QCOMPARE(backend.write(QStringLiteral("/"), "x", WriteMode::Truncate).code, QStringLiteral("is_directory"));
    QCOMPARE(backend.remove(QStringLiteral("/"), true).code, QStringLiteral("root_protected"));

    changed.clear();
    // The folder is already there, and the call still counts as a success and is announced once.
    QVERIFY(backend.mkdir(QStringLiteral("/a"), false).ok);
    QCOMPARE(changed.size(), 1);
    changed.clear();
    // Both paths clean to /a/b, so there is nothing to move. The call succeeds without a signal
    // and must not treat the file as an occupied target.
    QVERIFY(backend.rename(QStringLiteral("/a/b"), QStringLiteral("/a/./b")).ok);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(backend.rename(QStringLiteral("/a"), QStringLiteral("/a/inner/a")).code, QStringLiteral("io_error"));
    // The top cannot be moved, and copyFile() takes no folder. Both are answered as if no such
    // source existed, with not_found.
    QCOMPARE(backend.rename(QStringLiteral("/"), QStringLiteral("/z")).code, QStringLiteral("not_found"));
    QCOMPARE(backend.copyFile(QStringLiteral("/a"), QStringLiteral("/z")).code, QStringLiteral("not_found"));
    QVERIFY(backend.exists(QStringLiteral("/a/b")));

    QVERIFY(backend.moveToTrash(QStringLiteral("/a")).ok);
    QVERIFY(!backend.exists(QStringLiteral("/a")));

    // Blanks around a single dot leave no root at all, which lifts the bound. The next call shows
    // that a relative root is made absolute and loses its trailing slash.
    backend.setRoot(QStringLiteral(" . "));
    QVERIFY(backend.root().isEmpty());
    backend.setRoot(QStringLiteral("ws/"));
    QCOMPARE(backend.root(), QStringLiteral("/ws"));
    // Nothing exists at /ws/x at this point. Watching asks only that the path lies inside the
    // root.
    QVERIFY(backend.watch(QStringLiteral("/ws/x")).ok);
    QCOMPARE(backend.watch(QStringLiteral("/elsewhere")).code, QStringLiteral("path_outside_workspace"));
}

void TestFileBackends::memoryListOrderIgnoresCase()
{
    MemoryFileBackend backend;
    for (const char *name : {"/d/b", "/d/A", "/d/.c"})
        QVERIFY(backend.write(QLatin1String(name), "x", WriteMode::Truncate).ok);
    QVERIFY(backend.mkdir(QStringLiteral("/d/Zdir"), false).ok);
    QStringList names;
    for (const FileListEntry &entry : backend.list(QStringLiteral("/d"), {true, true}))
        names.append(entry.name);
    // Compared as listed, without sorting. By code unit Zdir would come before b; ignoring case
    // puts it last. It also shows that folders are not moved to the front here.
    QCOMPARE(names, (QStringList{".c", "A", "b", "Zdir"}));
}

// The slot plants its files through raw system paths and reads them back the same way, so it needs
// kinds whose root is a folder on this disk.
void TestFileBackends::namesNotUtf8ByTheirBytes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("local") << kLocal;
    QTest::newRow("remote host") << kRemote;
}

// "\xff.txt" beside a real "\ufffd.txt" and a folder "d\xfe" holding a file:
// each is listed apart, read, saved, stat'ed, renamed and removed as itself.
void TestFileBackends::namesNotUtf8ByTheirBytes()
{
    QFETCH(QString, kind);
    Fixture f = makeFixture(kind);
    // Setup and checks use byte paths and go round the backend. A name mapped wrongly in the same
    // way on writing and reading would otherwise look right.
    const QByteArray rootBytes = f.root.toUtf8();
    const QByteArray rawFile = rootBytes + "/\xff.txt";
    const QByteArray replacementFile = rootBytes + "/\xef\xbf\xbd.txt";
    const QByteArray rawFolder = rootBytes + "/d\xfe";
    QVERIFY(putRaw(rawFile, "raw byte"));
    QVERIFY(putRaw(replacementFile, "replacement"));
    QCOMPARE(::mkdir(rawFolder.constData(), 0755), 0);
    QVERIFY(putRaw(rawFolder + "/inner.txt", "inside"));

    const QString rawName = raw(0xff) + QStringLiteral(".txt");
    const QString replacementName = QStringLiteral("\ufffd.txt");
    const QString folderName = QStringLiteral("d") + raw(0xfe);

    FileIoResult listed;
    const QList<FileListEntry> entries = f.backend->list(f.root, {}, &listed);
    QVERIFY2(listed.ok, qPrintable(listed.message));
    // Keyed by name, so two files whose names decoded to the same string would collapse into one
    // entry and the size would fall below 3.
    QHash<QString, FileListEntry> byName;
    for (const FileListEntry &entry : entries)
        byName.insert(entry.name, entry);
    QCOMPARE(byName.size(), 3);
    QVERIFY(byName.contains(rawName));
    QVERIFY(byName.contains(replacementName));
    QVERIFY(byName.contains(folderName));
    QCOMPARE(byName.value(rawName).path, f.at(rawName));
    // The content "raw byte" is 8 bytes long and "replacement" is 11, so the size also tells the
    // two files apart.
    QCOMPARE(byName.value(rawName).size, qint64(8));
    QCOMPARE(byName.value(replacementName).path, f.at(replacementName));
    QVERIFY(byName.value(folderName).isDir);

    QCOMPARE(f.backend->read(f.at(rawName), 0, -1).data, QByteArray("raw byte"));
    QCOMPARE(f.backend->read(f.at(replacementName), 0, -1).data, QByteArray("replacement"));

    const QList<FileListEntry> inner = f.backend->list(f.at(folderName), {}, &listed);
    QVERIFY2(listed.ok, qPrintable(listed.message));
    QCOMPARE(inner.size(), 1);
    QCOMPARE(inner.first().name, QStringLiteral("inner.txt"));
    QCOMPARE(inner.first().path, f.at(folderName + QStringLiteral("/inner.txt")));
    QCOMPARE(f.backend->read(inner.first().path, 0, -1).data, QByteArray("inside"));

    const FileStat st = f.backend->stat(f.at(rawName));
    QVERIFY2(st.exists, qPrintable(st.errorMessage));
    QVERIFY(st.isFile);
    QCOMPARE(st.size, qint64(8));
    QCOMPARE(st.name, rawName);
    QCOMPARE(st.path, f.at(rawName));
    const FileStat folderStat = f.backend->stat(f.at(folderName));
    QVERIFY(folderStat.exists);
    QVERIFY(folderStat.isDir);

    // Saved: the bytes land in that file, its neighbour is untouched.
    const FileIoResult saved = f.backend->write(f.at(rawName), "saved \xc3\xa9", WriteMode::Atomic);
    QVERIFY2(saved.ok, qPrintable(saved.message));
    QCOMPARE(rawContent(rawFile), QByteArray("saved \xc3\xa9"));
    QCOMPARE(rawContent(replacementFile), QByteArray("replacement"));
    const FileIoResult savedInner =
        f.backend->write(f.at(folderName + QStringLiteral("/inner.txt")), "inside too", WriteMode::Atomic);
    QVERIFY2(savedInner.ok, qPrintable(savedInner.message));
    QCOMPARE(rawContent(rawFolder + "/inner.txt"), QByteArray("inside too"));
    QVERIFY(!rawExists(rootBytes + "/\xef\xbf\xbd"));
    // This is the name "\xff.txt" would get if an unencodable unit were written as a question
    // mark. Such a file would mean that the save went to a new name.
    QVERIFY(!rawExists(rootBytes + "/?.txt"));

    // Copied, made new and made a folder under names that are not UTF-8.
    const FileIoResult copied = f.backend->copyFile(f.at(rawName), f.at(folderName + QStringLiteral("/") + raw(0xfb)));
    QVERIFY2(copied.ok, qPrintable(copied.message));
    QCOMPARE(rawContent(rawFolder + "/\xfb"), QByteArray("saved \xc3\xa9"));
    const FileIoResult made =
        f.backend->write(f.at(folderName + QStringLiteral("/new") + raw(0xfc)), "new", WriteMode::ExclusiveNew);
    QVERIFY2(made.ok, qPrintable(made.message));
    QCOMPARE(rawContent(rawFolder + "/new\xfc"), QByteArray("new"));
    // The second try meets the file made just before. It can be refused only if the same string
    // leads to the same bytes both times.
    QCOMPARE(f.backend->write(f.at(folderName + QStringLiteral("/new") + raw(0xfc)), "again", WriteMode::ExclusiveNew).ok,
             false);
    QCOMPARE(rawContent(rawFolder + "/new\xfc"), QByteArray("new"));
    const FileIoResult madeFolder = f.backend->mkdir(f.at(raw(0xf9) + QStringLiteral("dir")), false);
    QVERIFY2(madeFolder.ok, qPrintable(madeFolder.message));
    struct stat folderBytes;
    // The literal is split because d is a hex digit: "\xf9dir" would be read with the escape
    // running on into the d.
    QVERIFY(::stat((rootBytes + "/\xf9" "dir").constData(), &folderBytes) == 0 && S_ISDIR(folderBytes.st_mode));
    QVERIFY(f.backend->remove(f.at(raw(0xf9) + QStringLiteral("dir")), false).ok);
    QVERIFY(!rawExists(rootBytes + "/\xf9" "dir"));

    // Renamed to another name that is not UTF-8, then removed.
    const QString renamedName = raw(0xfa) + QStringLiteral(".txt");
    // Source and target both hold a raw byte, so both ends of the rename need the mapping. The old
    // name must be gone and the saved text must be found under the new one.
    const FileIoResult renamed = f.backend->rename(f.at(rawName), f.at(renamedName));
    QVERIFY2(renamed.ok, qPrintable(renamed.message));
    QVERIFY(!rawExists(rawFile));
    QCOMPARE(rawContent(rootBytes + "/\xfa.txt"), QByteArray("saved \xc3\xa9"));
    const FileIoResult removed = f.backend->remove(f.at(renamedName), false);
    QVERIFY2(removed.ok, qPrintable(removed.message));
    QVERIFY(!rawExists(rootBytes + "/\xfa.txt"));
    const FileIoResult removedFolder = f.backend->remove(f.at(folderName), true);
    QVERIFY2(removedFolder.ok, qPrintable(removedFolder.message));
    QVERIFY(!rawExists(rawFolder));
    // After the saving, copying, renaming and removing around it, the file with the real U+FFFD
    // still has its first content.
    QCOMPARE(rawContent(replacementFile), QByteArray("replacement"));
}

// The class with Q_OBJECT is declared in this source file and not in a header, so the code moc
// generates for it has to be included after it.
VORLEX_TEST_MAIN(TestFileBackends)
#include "tst_filebackends.moc"

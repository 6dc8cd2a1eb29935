/*
 * Checks how LspManager applies edits, first to a plain string and then to files in a temporary
 * workspace. Fixed tables give the expected text for chosen corner cases, and random edits are
 * compared with a slow reference model written here that handles positions in the simplest way.
 * The workspace tests build real folders, links and odd files, apply one JSON edit, then look at
 * the return value, the out-parameters, the emitted signal and the files on disk. Helpers turn
 * compact quoted rows into LSP JSON, so table rows stay readable.
 */
#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// Workspace edits as the language servers send them: the text edits of one
// document, and whole edits written into a real workspace folder.

namespace {

// Tables write JSON with ' for ".
QJsonDocument json(QString text)
{
    // Each apostrophe becomes a double quote, so a table string cannot hold a literal apostrophe.
    // Text that does not parse gives a null document, which reads as an empty array or object
    // rather than an error.
    return QJsonDocument::fromJson(text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8());
}

// [startLine, startChar, endLine, endChar, newText] rows as TextEdits.
QJsonArray edits(const QString &compact)
{
    QJsonArray out;
    for (const QJsonValue &row : json(compact).array()) {
        const QJsonArray r = row.toArray();
        out.append(QJsonObject{
            {"range", QJsonObject{{"start", QJsonObject{{"line", r.at(0)}, {"character", r.at(1)}}},
                                  {"end", QJsonObject{{"line", r.at(2)}, {"character", r.at(3)}}}}},
            {"newText", r.at(4)}});
    }
    return out;
}

// Builds the changes form of a workspace edit, with one key per URI. A URI listed twice would keep
// only its last rows, since inserting an existing key replaces its value.
QJsonObject changes(const QList<QPair<QString, QString>> &uriAndEdits)
{
    QJsonObject map;
    for (const auto &[uri, rows] : uriAndEdits)
        map.insert(uri, edits(rows));
    return {{"changes", map}};
}

// Lines and the offsets of positions in them, rebuilt for every text.
struct PlainLines {
    // Both lists end up the same length: starts begins with the first line, each break adds one
    // entry to both, and the end of the text closes the last line. "a\r\nb" gives starts 0, 3 and
    // ends 1, 4.
    QList<qsizetype> starts{0};
    QList<qsizetype> ends;
    qsizetype size = 0;

    explicit PlainLines(const QString &text)
        : size(text.size())
    {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) != '\n' && text.at(i) != '\r')
                continue;
            // The end is noted at the CR, before a following LF is skipped. A column past the
            // line's end therefore stops in front of the whole CR LF and cannot split it.
            ends.append(i);
            if (text.at(i) == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n')
                ++i;
            starts.append(i + 1);
        }
        ends.append(text.size());
    }
    qsizetype offset(int line, int character) const
    {
        line = qMax(0, line);
        if (line >= starts.size())
            return size;
        return character < 0 ? -1 : qMin(starts.at(line) + character, ends.at(line));
    }
};

// Field order matters, because the entries are filled by position from the JSON. The first four
// are the requested range, t is the new text and i the index in the array; from and to are offsets
// that hold good only for the text they were last located in.
struct PlainEdit {
    int sl, sc, el, ec;
    QString t;
    qsizetype i;
    qsizetype from = 0;
    qsizetype to = 0;
};

// Fills from and to for the given text and returns false for an edit to be skipped: a negative
// start column, or a start after the end. A negative end column is caught by the second test,
// since -1 is below any valid start.
bool plainLocate(const QString &text, PlainEdit &e)
{
    const PlainLines lines(text);
    auto inPair = [&](qsizetype at) {
        return at > 0 && at < text.size() && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate();
    };
    e.from = lines.offset(e.sl, e.sc);
    e.to = lines.offset(e.el, e.ec);
    if (e.from < 0 || e.from > e.to)
        return false;
    // This must be known before from moves. In "a\U0001F600b" an insert at 2 lies inside the pair
    // and moves to 1; if to stayed at 2 it would then be widened to 3, and the insert would
    // swallow the emoji.
    const bool insertion = e.from == e.to;
    if (inPair(e.from))
        --e.from;
    if (insertion)
        e.to = e.from;
    else if (inPair(e.to))
        ++e.to;
    return true;
}

// The edits applied plainly: when no two ranges overlap, each replaced in
// the original text from the last to the first (inserts at one point in the
// array's order); otherwise one at a time, each located in the text the ones
// before it left.
QString plainApplication(QString text, const QJsonArray &array)
{
    QList<PlainEdit> list;
    for (const QJsonValue &v : array) {
        const QJsonObject r = v.toObject().value("range").toObject();
        // The size of the list before the append is the edit's index in the array, which later
        // settles ties between equal starts.
        list.append({r.value("start").toObject().value("line").toInt(), r.value("start").toObject().value("character").toInt(),
                     r.value("end").toObject().value("line").toInt(), r.value("end").toObject().value("character").toInt(),
                     v.toObject().value("newText").toString(), list.size()});
    }
    // Sorts from the last requested start to the first, and at equal starts the later array entry
    // first. The index makes every comparison decisive, so it does not matter that std::sort is
    // unstable.
    std::sort(list.begin(), list.end(), [](const PlainEdit &a, const PlainEdit &b) {
        return a.sl != b.sl ? a.sl > b.sl : a.sc != b.sc ? a.sc > b.sc : a.i > b.i;
    });
    bool overlap = false;
    // An edit that cannot be located also counts as overlap. That sends the whole array down the
    // one-at-a-time path below, where such an edit is passed over. Locating may stop early here
    // because that path locates again.
    for (PlainEdit &e : list)
        overlap = overlap || !plainLocate(text, e);
    for (qsizetype k = 0; !overlap && k + 1 < list.size(); ++k) {
        const PlainEdit &later = list.at(k);
        const PlainEdit &earlier = list.at(k + 1);
        // An insert at the start of a replace does not overlap it. With a replace of 1 to 2 at
        // index 0 and an insert at 1 at index 1, the insert sorts first and 1 < 2 would otherwise
        // report an overlap.
        const bool insertAtSame = later.from == earlier.from && later.from == later.to;
        overlap = later.from < earlier.to && !insertAtSame;
        // Comparing neighbours is not enough, as an insert may stand between two overlapping
        // ranges. With a replace of 0 to 4, a later insert at 0 and a replace of 2 to 3, the order
        // is 2-3, 0-0, 0-4; both neighbouring pairs pass, and only this loop finds 2 < 4.
        for (qsizetype m = k + 1; !overlap && m < list.size(); ++m)
            overlap = later.from < list.at(m).to && !(later.from == list.at(m).from && later.from == later.to);
    }
    if (!overlap) {
        // Equal starts: the later array entry first, each insert going in
        // front of what came there before, except that a replace at a point
        // keeps the inserts before it.
        QString out = text;
        QList<PlainEdit> byOffset = list;
        // Different requested positions can land on one offset, such as columns 7 and 9 of a
        // two-character line. The stable sort keeps the order of the first sort for them, so the
        // text asked for at column 7 still comes before that for column 9.
        std::stable_sort(byOffset.begin(), byOffset.end(),
                         [](const PlainEdit &a, const PlainEdit &b) { return a.from > b.from; });
        qsizetype k = 0;
        while (k < byOffset.size()) {
            qsizetype j = k;
            QString joined;
            qsizetype to = byOffset.at(k).from;
            // Gathers the edits that start at one offset into a single replacement. At most one of
            // them has a non-empty range, otherwise the overlap test would have fired, so the
            // largest end is the end of that range.
            while (j < byOffset.size() && byOffset.at(j).from == byOffset.at(k).from) {
                joined.prepend(byOffset.at(j).t);
                to = qMax(to, byOffset.at(j).to);
                ++j;
            }
            // Groups run from the end of the text to its start, so the offsets of the groups still
            // to come stay valid although the text changes length.
            out.replace(byOffset.at(k).from, to - byOffset.at(k).from, joined);
            k = j;
        }
        return out;
    }
    // Each edit is located again because the text has changed. For "abcdef" with 0-4 to X and 2-6
    // to Y, Y goes first and leaves "abY"; the end column 4 is then cut to 3, and X replaces
    // everything.
    for (PlainEdit &e : list) {
        if (plainLocate(text, e))
            text.replace(e.from, e.to - e.from, e.t);
    }
    return text;
}

// Text and edits drawn from `pieces`, the same for one seed.
struct Drawn {
    QString text;
    QJsonArray edits;
};

Drawn draw(quint32 seed, const QStringList &pieces, int count, int reach)
{
    QRandomGenerator random(seed);
    Drawn d;
    for (int i = 0; i < 400; ++i)
        d.text += pieces.at(random.bounded(int(pieces.size())));
    // The highest line that can be drawn is one past the last line, or further when CR LF pairs
    // are counted twice, so some edits fall beyond the end of the text.
    const int lines = int(d.text.count('\n') + d.text.count('\r')) + 2;
    for (int i = 0; i < count; ++i) {
        const int sl = random.bounded(lines);
        // Columns run from 0 to 11, past the end of many lines. A rare extra step back yields -1
        // when 0 was drawn, which makes an edit that must be skipped.
        const int sc = random.bounded(12) - (random.bounded(40) == 0 ? 1 : 0);
        const int el = sl + random.bounded(reach + 1);
        // On one line the end is 0 to 5 columns after the start, with 0 making an insert, so no
        // drawn range runs backwards. That case has its own row in the fixed table.
        const int ec = el == sl ? sc + random.bounded(6) : random.bounded(12);
        QString newText;
        for (int n = random.bounded(4); n > 0; --n)
            newText += pieces.at(random.bounded(int(pieces.size())));
        d.edits.append(QJsonObject{
            {"range", QJsonObject{{"start", QJsonObject{{"line", sl}, {"character", sc}}},
                                  {"end", QJsonObject{{"line", el}, {"character", ec}}}}},
            {"newText", newText}});
    }
    return d;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot with the same name plus _data first
// to get its rows. A renamed test needs its _data slot renamed with it.
class TestLspEdits : public QObject {
    Q_OBJECT
private slots:
    void textEdits_data();
    void textEdits();
    void textEditsMatchOneByOne_data();
    void textEditsMatchOneByOne();
    void workspaceEdit_data();
    void workspaceEdit();
    void openDocumentIsTheBase();
    void noWorkspaceRefusesEverything();
};

void TestLspEdits::textEdits_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("after");

    QTest::newRow("two replaces, array order") << "abcdefg" << "[[0,0,0,3,'X'],[0,5,0,6,'Y']]" << "XdeYg";
    QTest::newRow("two replaces, reversed array") << "abcdefg" << "[[0,5,0,6,'Y'],[0,0,0,3,'X']]" << "XdeYg";
    QTest::newRow("inserts at one position keep the array's order")
        << "ab" << "[[0,1,0,1,'1'],[0,1,0,1,'2'],[0,1,0,1,'3']]" << "a123b";
    QTest::newRow("insert before a replace at its start") << "abc" << "[[0,1,0,1,'X'],[0,1,0,2,'Y']]" << "aXYc";
    QTest::newRow("replace, then insert at its start") << "abc" << "[[0,1,0,2,'Y'],[0,1,0,1,'X']]" << "aYXc";
    QTest::newRow("character past its line's end means the line's end")
        << "ab\ncd" << "[[0,9,0,9,'!']]" << "ab!\ncd";
    QTest::newRow("range end past its line's end stops at the line feed")
        << "abc\ndef" << "[[0,1,0,99,'']]" << "a\ndef";
    QTest::newRow("after CR LF, line 1 begins after the line feed") << "a\r\nb" << "[[1,0,1,0,'X']]" << "a\r\nXb";
    QTest::newRow("insert past a CR LF line's end lands before the CR") << "a\r\nb" << "[[0,2,0,2,'X']]" << "aX\r\nb";
    QTest::newRow("range past a CR LF line's end keeps the CR") << "ab\r\n" << "[[0,0,0,999,'XY']]" << "XY\r\n";
    QTest::newRow("CR-only text: line 1 is after the first CR") << "a\rb\rc" << "[[1,0,1,1,'B']]" << "a\rB\rc";
    QTest::newRow("CR-only text: past line 0's end stops at the CR") << "ab\rc" << "[[0,1,0,9,'']]" << "a\rc";
    QTest::newRow("LF then CR are two breaks") << "a\n\rb" << "[[2,0,2,0,'X']]" << "a\n\rXb";
    QTest::newRow("start inside a surrogate pair moves before it")
        << "a\U0001F600b" << "[[0,2,0,3,'X']]" << "aXb";
    QTest::newRow("end inside a surrogate pair moves after it") << "a\U0001F600b" << "[[0,0,0,2,'X']]" << "Xb";
    QTest::newRow("insert inside a surrogate pair goes before it")
        << "a\U0001F600b" << "[[0,2,0,2,'X']]" << "aX\U0001F600b";
    // The second range starts inside the first emoji and is widened to cover it, so both edits
    // claim offsets 0 to 2. Y replaces the emoji first, then X replaces Y; the second emoji stays.
    QTest::newRow("overlapping edits each take the whole pair")
        << "\U0001F600\U0001F601" << "[[0,0,0,1,'X'],[0,1,0,2,'Y']]" << "X\U0001F601";
    QTest::newRow("insert past the last line lands at the end") << "ab\ncd" << "[[7,3,7,3,'Z']]" << "ab\ncdZ";
    // The edit of the later line comes first in the array, and both positions refer to the
    // original text.
    QTest::newRow("rename on two lines") << "int a;\nint b = a;\n" << "[[1,8,1,9,'x'],[0,4,0,5,'x']]"
                                         << "int x;\nint b = x;\n";
    QTest::newRow("range over lines") << "one\ntwo\nthree" << "[[0,2,2,1,'_']]" << "on_hree";
    QTest::newRow("UTF-16 columns: an emoji counts two") << "\U0001F600a" << "[[0,2,0,3,'b']]"
                                                        << "\U0001F600b";
    QTest::newRow("start after end is skipped") << "abc" << "[[0,2,0,1,'Z']]" << "abc";
    QTest::newRow("negative character is skipped") << "abc" << "[[0,-1,0,1,'Z']]" << "abc";
    QTest::newRow("overlapping ranges apply one after the other")
        << "abcdef" << "[[0,0,0,4,'X'],[0,2,0,6,'Y']]" << "X";
    QTest::newRow("no edits") << "same" << "[]" << "same";
}

void TestLspEdits::textEdits()
{
    QFETCH(QString, before);
    QFETCH(QString, rows);
    QFETCH(QString, after);
    QCOMPARE(LspManager::applyTextEdits(before, edits(rows)), after);
}

void TestLspEdits::textEditsMatchOneByOne_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("count");
    // How many lines a range may span: 0 keeps ranges on one line.
    QTest::addColumn<int>("reach");

    // The pieces decide what the random edits can hit: breaks of one or both kinds, or characters
    // of two UTF-16 units. New text is drawn from the same pieces, so edits can also create or
    // break up CR LF pairs.
    const QStringList lf{"a", "b", "cd", "\n"};
    const QStringList crlf{"a", "bc", "\r\n", "\r", "\n"};
    const QStringList pairs{"a", QString::fromUtf8("\xF0\x9F\x98\x80"), "\n", QString::fromUtf8("\xC3\xA9")};
    QTest::newRow("disjoint and adjacent ranges on single lines") << 1u << lf << 60 << 0;
    QTest::newRow("inserts at one point among replaces") << 2u << QStringList{"a", "\n"} << 300 << 0;
    QTest::newRow("overlapping ranges over lines") << 3u << lf << 200 << 3;
    QTest::newRow("overlaps where CR, LF and CR LF meet") << 4u << crlf << 200 << 2;
    QTest::newRow("CR LF split and joined by the edits") << 5u << QStringList{"\r", "\n", "x"} << 300 << 1;
    QTest::newRow("overlaps cutting surrogate pairs") << 6u << pairs << 200 << 2;
    QTest::newRow("many overlaps reaching far") << 7u << crlf << 1000 << 20;
}

void TestLspEdits::textEditsMatchOneByOne()
{
    QFETCH(quint32, seed);
    QFETCH(QStringList, pieces);
    QFETCH(int, count);
    QFETCH(int, reach);
    for (quint32 round = 0; round < 20; ++round) {
        // With 20 rounds, the seeds of different rows do not meet: row seed 3 uses 3000 to 3019.
        // The round in the failure message is enough to draw the same text and edits again.
        const Drawn d = draw(seed * 1000 + round, pieces, count, reach);
        const QString expected = plainApplication(d.text, d.edits);
        const QString got = LspManager::applyTextEdits(d.text, d.edits);
        QVERIFY2(got == expected, qPrintable(QStringLiteral("round %1").arg(round)));
    }
}

void TestLspEdits::workspaceEdit_data()
{
    // In the edit, R stands for the workspace root and O for a folder beside it.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("changed");
    // path relative to the root -> expected content ("-" for absent)
    QTest::addColumn<QStringList>("expected");

    const QString aEdit = "'file://R/a.txt': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 5}}, 'newText': 'ALPHA'}]";
    // Pairs a good edit of a.txt with a bad URI that has no edits of its own. Since a.txt must
    // still read "alpha", each such row also shows that one bad entry stops the whole edit before
    // anything is written.
    auto refused = [&](const char *name, const QString &badUri, const QString &error) {
        QTest::newRow(name) << QStringLiteral("{'changes': {%1, '%2': []}}").arg(aEdit, badUri) << false << error << 0
                            << QStringList{"a.txt", "alpha\n"};
    };

    QTest::newRow("changes on two files")
        << QStringLiteral("{'changes': {%1, 'file://R/sub/b.txt': [{'range': {'start': {'line': 1, 'character': 0}, 'end': {'line': 1, 'character': 0}}, 'newText': 'gamma\\n'}]}}")
               .arg(aEdit)
        << true << "" << 2 << QStringList{"a.txt", "ALPHA\n", "sub/b.txt", "beta\ngamma\n"};
    QTest::newRow("documentChanges win over changes")
        << "{'documentChanges': [{'textDocument': {'uri': 'file://R/sub/b.txt', 'version': 9}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'B'}]}], 'changes': {'file://R/a.txt': []}}"
        << true << "" << 1 << QStringList{"a.txt", "alpha\n", "sub/b.txt", "Beta\n"};
    QTest::newRow("empty documentChanges fall back to changes")
        << QStringLiteral("{'documentChanges': [], 'changes': {%1}}").arg(aEdit) << true << "" << 1
        << QStringList{"a.txt", "ALPHA\n"};
    // The second entry refers to the text left by the first: "alpha" becomes "Alpha", then columns
    // 0 to 2 become "xx". The file counts once although two entries name it.
    QTest::newRow("two edits of one file apply in turn and write once")
        << "{'documentChanges': [{'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'A'}]}, {'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 2}}, 'newText': 'xx'}]}]}"
        << true << "" << 1 << QStringList{"a.txt", "xxpha\n"};
    QTest::newRow("a text edit of a missing file is refused")
        << "{'changes': {'file://R/new/deep/c.py': [{'range': {'start': {'line': 3, 'character': 0}, 'end': {'line': 3, 'character': 0}}, 'newText': 'x = 1\\n'}]}}"
        << false << "does not exist" << 0 << QStringList{"new/deep/c.py", "-"};
    QTest::newRow("a create operation, then its text, makes the file with its folders")
        << "{'documentChanges': [{'kind': 'create', 'uri': 'file://R/new/deep/c.py'}, {'textDocument': {'uri': 'file://R/new/deep/c.py'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 0}}, 'newText': 'x = 1\\n'}]}]}"
        << true << "" << 1 << QStringList{"new/deep/c.py", "x = 1\n"};
    // Columns count from after the mark, so 0 to 1 is the "h" of "hi".
    QTest::newRow("a UTF-8 byte-order mark is kept")
        << "{'changes': {'file://R/bom.txt': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'X'}]}}"
        << true << "" << 1 << QStringList{"bom.txt", "<BOM>Xi\n"};
    // Every operation is applied, or the edit refused with the reason before anything is written.
    QTest::newRow("only a create operation makes the empty file")
        << "{'documentChanges': [{'kind': 'create', 'uri': 'file://R/z.txt'}]}" << true << "" << 1
        << QStringList{"z.txt", ""};
    QTest::newRow("a delete beside a text edit deletes")
        << QStringLiteral("{'documentChanges': [{'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 5}}, 'newText': 'ALPHA'}]}, {'kind': 'delete', 'uri': 'file://R/sub/b.txt'}]}")
        << true << "" << 2 << QStringList{"a.txt", "ALPHA\n", "sub/b.txt", "-"};
    // A rename counts as two changed files, the old name and the new one. The following edit must
    // find the moved text under a name that is not on disk when the call begins.
    QTest::newRow("a rename moves the text, then its edit applies at the new name")
        << "{'documentChanges': [{'kind': 'rename', 'oldUri': 'file://R/a.txt', 'newUri': 'file://R/moved/a2.txt'}, {'textDocument': {'uri': 'file://R/moved/a2.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'A'}]}]}"
        << true << "" << 2 << QStringList{"a.txt", "-", "moved/a2.txt", "Alpha\n"};
    QTest::newRow("a rename keeps a byte-order mark")
        << "{'documentChanges': [{'kind': 'rename', 'oldUri': 'file://R/bom.txt', 'newUri': 'file://R/bom2.txt'}]}"
        << true << "" << 2 << QStringList{"bom.txt", "-", "bom2.txt", "<BOM>hi\n"};
    QTest::newRow("create over an existing file refused")
        << "{'documentChanges': [{'kind': 'create', 'uri': 'file://R/a.txt'}]}" << false << "exists already" << 0
        << QStringList{"a.txt", "alpha\n"};
    QTest::newRow("create over an existing file with ignoreIfExists keeps it")
        << QStringLiteral("{'documentChanges': [{'kind': 'create', 'uri': 'file://R/a.txt', 'options': {'ignoreIfExists': true}}, {'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 5}}, 'newText': 'ALPHA'}]}]}")
        << true << "" << 1 << QStringList{"a.txt", "ALPHA\n"};
    // The valid text edit stands before the failing rename, so this row would leave "ALPHA" behind
    // if operations were written as they were read.
    QTest::newRow("rename onto an existing file refused, nothing written")
        << QStringLiteral("{'documentChanges': [{'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 5}}, 'newText': 'ALPHA'}]}, {'kind': 'rename', 'oldUri': 'file://R/sub/b.txt', 'newUri': 'file://R/a.txt'}]}")
        << false << "exists already" << 0 << QStringList{"a.txt", "alpha\n", "sub/b.txt", "beta\n"};
    QTest::newRow("delete of a missing file refused")
        << "{'documentChanges': [{'kind': 'delete', 'uri': 'file://R/none.txt'}]}" << false << "does not exist" << 0
        << QStringList{"a.txt", "alpha\n"};
    QTest::newRow("delete of a missing file with ignoreIfNotExists passes")
        << QStringLiteral("{'documentChanges': [{'kind': 'delete', 'uri': 'file://R/none.txt', 'options': {'ignoreIfNotExists': true}}, {'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'A'}]}]}")
        << true << "" << 1 << QStringList{"a.txt", "Alpha\n"};
    QTest::newRow("delete of a folder refused")
        << "{'documentChanges': [{'kind': 'delete', 'uri': 'file://R/sub', 'options': {'recursive': true}}]}" << false
        << "folder" << 0 << QStringList{"sub/b.txt", "beta\n"};
    // Stricter than applyTextEdits, which applies overlapping ranges one after the other in the
    // text table above. Here the overlap refuses the whole edit.
    QTest::newRow("two overlapping edits of one line refused")
        << "{'changes': {'file://R/a.txt': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 3}}, 'newText': 'X'}, {'range': {'start': {'line': 0, 'character': 2}, 'end': {'line': 0, 'character': 5}}, 'newText': 'Y'}]}}"
        << false << "overlap" << 0 << QStringList{"a.txt", "alpha\n"};
    QTest::newRow("an operation of an unknown kind refused")
        << "{'documentChanges': [{'kind': 'chmod', 'uri': 'file://R/a.txt'}]}" << false << "unknown" << 0
        << QStringList{"a.txt", "alpha\n"};
    refused("refused: not a file URI", "http://example.com/a.txt", "is not a file URI");
    refused("refused: untitled document", "untitled:Untitled-1", "is not a file URI");
    refused("refused: NUL in the path", "file://R/a%00b.txt", "is not a file URI");
    refused("refused: outside the workspace", "file://O/x.txt", "is outside the workspace");
    refused("refused: dot-dot leading out", "file://R/../outside/x.txt", "is outside the workspace");
    refused("refused: through a link leading out", "file://R/out/secret.txt", "through a link");
    refused("refused: a new file behind a link leading out", "file://R/out/new.txt", "through a link");
    refused("refused: the link itself", "file://R/outfile", "through a link");
    refused("refused: not valid UTF-8", "file://R/bad.bin", "not valid UTF-8");
    refused("refused: cannot be read", "file://R/dir.txt", "cannot be read");
    // The escaped blank belongs to the name. If it were trimmed, the URI would mean a.txt, which
    // exists, and the edit would not be refused for a missing file.
    refused("refused: a name with a blank at its end that does not exist", "file://R/a.txt%20", "does not exist");
    refused("refused: a missing file beside the edit of one that exists", "file://R/sub/none.txt", "does not exist");
}

void TestLspEdits::workspaceEdit()
{
    QFETCH(QString, edit);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(int, changed);
    QFETCH(QStringList, expected);

    // A fresh folder for each row, so no row sees another's writes. The outside folder lies beside
    // the root, where both the dot-dot URI and the two links lead.
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    const QString outside = dir.path() + "/outside";
    writeFile(root + "/a.txt", "alpha\n");
    writeFile(root + "/sub/b.txt", "beta\n");
    writeFile(root + "/bom.txt", "\xEF\xBB\xBFhi\n");
    writeFile(root + "/bad.bin", "ok\xFF\xFE\n");
    // A folder with a file's name: it exists inside the workspace but cannot be read as text.
    QVERIFY(QDir().mkpath(root + "/dir.txt"));
    writeFile(outside + "/secret.txt", "secret\n");
    QVERIFY(QFile::link(outside, root + "/out"));
    QVERIFY(QFile::link(outside + "/secret.txt", root + "/outfile"));

    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);
    // The spy has to exist before the edit is applied, as it records only signals emitted after it
    // was connected.
    QSignalSpy mutated(&manager, &LspManager::filesMutated);

    edit.replace("file://R", "file://" + root).replace("file://O", "file://" + outside);
    const QJsonObject object = json(edit).object();
    // A typing mistake in a row's JSON would give an empty object. Stopping here keeps that from
    // passing as a test of the edit itself.
    QVERIFY(!object.isEmpty());
    // A value no successful edit can report, so the refusal branch can tell that count was left
    // untouched.
    int count = -1;
    QString message;
    QCOMPARE(manager.applyWorkspaceEditPublic(object, &count, &message), ok);
    if (ok) {
        QCOMPARE(count, changed);
        QVERIFY2(message.isEmpty(), qPrintable(message));
        // One signal for the whole edit, not one per file; its first argument lists as many paths
        // as the reported count.
        QCOMPARE(mutated.size(), 1);
        QCOMPARE(mutated.first().first().value<QList<QString>>().size(), changed);
    } else {
        QVERIFY2(message.contains(error), qPrintable(message));
        QCOMPARE(count, -1);
        QCOMPARE(mutated.size(), 0);
        // The refused rows include URIs that pass through the links, so the folder outside must
        // also be unchanged, with no new file in it.
        QCOMPARE(readAll(outside + "/secret.txt"), QByteArray("secret\n"));
        QVERIFY(!QFileInfo::exists(outside + "/new.txt"));
    }
    // Entries are read in pairs of path and content. An empty content string means an empty file,
    // while "-" means there must be no file at all.
    for (qsizetype i = 0; i + 1 < expected.size(); i += 2) {
        const QString path = root + "/" + expected.at(i);
        if (expected.at(i + 1) == QLatin1String("-"))
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        else
            QCOMPARE(readAll(path), expected.at(i + 1).toUtf8().replace("<BOM>", "\xEF\xBB\xBF"));
    }
}

void TestLspEdits::openDocumentIsTheBase()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    writeFile(root + "/open.py", "x = 1\n");
    writeFile(root + "/cut.py", "a = 1\nb = 2\n");
    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);

    // Unsaved text in the editor: the server's positions refer to it.
    manager.documentOpened(root + "/open.py", "x = 1\ny = 2\n");
    // Cut text: the file is the base.
    manager.documentOpened(root + "/cut.py", "a = 1\n", true);
    const QJsonObject edit = changes({
        {LspManager::fileUri(root + "/open.py"), "[[1,0,1,1,'z']]"},
        {LspManager::fileUri(root + "/cut.py"), "[[1,0,1,1,'c']]"},
    });
    int count = 0;
    QString error;
    QVERIFY2(manager.applyWorkspaceEdit(edit, &count, &error), qPrintable(error));
    QCOMPARE(count, 2);
    // The unsaved second line reaches the disk together with the edit, since the result is built
    // from the editor's text.
    QCOMPARE(readAll(root + "/open.py"), QByteArray("x = 1\nz = 2\n"));
    QCOMPARE(readAll(root + "/cut.py"), QByteArray("a = 1\nc = 2\n"));
    QVERIFY(manager.isDocumentOpen(root + "/open.py"));
}

void TestLspEdits::noWorkspaceRefusesEverything()
{
    QTemporaryDir dir;
    writeFile(dir.path() + "/a.txt", "alpha\n");
    // Without a workspace there is no folder a path could lie in, so even a valid edit of an
    // existing file gets the same refusal as a path outside. The null count pointer shows that a
    // caller may leave that result out when the edit is refused.
    LspManager manager(nullptr);
    QString error;
    QVERIFY(!manager.applyWorkspaceEdit(changes({{LspManager::fileUri(dir.path() + "/a.txt"), "[[0,0,0,1,'A']]"}}),
                                        nullptr, &error));
    QVERIFY2(error.contains("outside the workspace"), qPrintable(error));
    QCOMPARE(readAll(dir.path() + "/a.txt"), QByteArray("alpha\n"));
}

VORLEX_TEST_MAIN(TestLspEdits)
#include "tst_lspedits.moc"

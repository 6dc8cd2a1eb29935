/*
 * Checks, on literal input, how LspFrameReader cuts a byte stream into JSON messages and how
 * LspManager turns server replies into its own structs, and those structs into JSON and back. Most
 * tests are tables: a row holds JSON text and the expected outcome, parse() makes a QJsonValue of
 * the text, the function under test runs, and a describe() overload flattens the result into
 * strings that QCOMPARE can print. Protocol positions count from 0 and those in the structs from
 * 1, so expected values are one higher than the input. The remaining tests cover size limits, a
 * reader emptied midway and round trips.
 */
#include "core/lsp/lspframereader.h"
#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

// Answers marked "recorded" are what clangd 14 and pyright 1.1.414 sent for
// the projects of tst_lspservers.

namespace {

// Turns one JSON value of whatever kind into a QJsonValue. It is wrapped as {"v":...} because
// QJsonDocument works with an object or an array at the root, so null, 3 or "x" need a container.
// Empty text gives Undefined, the value of an absent member. Broken text ends the whole program
// through qFatal(), as it is a mistake in the table and not a result.
QJsonValue parse(const QString &text)
{
    if (text.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonDocument doc = QJsonDocument::fromJson(QStringLiteral("{\"v\":%1}").arg(text).toUtf8());
    if (!doc.isObject())
        qFatal("bad test JSON: %s", qPrintable(text));
    return doc.object().value(QLatin1String("v"));
}

// The value is written inside a one-element array for the same reason as in parse(), and the outer
// brackets are cut off again: [[1]] becomes [1].
QString compact(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

QString pos(int line, int column, int endLine, int endColumn)
{
    return QStringLiteral("%1:%2-%3:%4").arg(line).arg(column).arg(endLine).arg(endColumn);
}

// One string per location with path, URI and range, so that a path wrongly derived from its URI
// shows up beside it.
QStringList describe(const QList<LspLocation> &list)
{
    QStringList out;
    for (const LspLocation &l : list)
        out << l.absolutePath + QLatin1Char(' ') + l.uri + QLatin1Char(' ') + pos(l.line, l.column, l.endLine, l.endColumn);
    return out;
}

// Recurses into the children, which follow in braces, so one string holds the whole subtree:
// Point[struct,5]@1:8-1:13{x[int,8]@1:20-1:21 y[int,8]@1:27-1:28}. A symbol with no children gets
// no braces.
QString describe(const LspDocumentSymbol &s)
{
    QString out = QStringLiteral("%1[%2,%3]@%4").arg(s.name, s.detail).arg(s.kind).arg(pos(s.line, s.column, s.endLine, s.endColumn));
    if (!s.children.isEmpty()) {
        QStringList children;
        for (const LspDocumentSymbol &c : s.children)
            children << describe(c);
        out += QLatin1Char('{') + children.join(QLatin1Char(' ')) + QLatin1Char('}');
    }
    return out;
}

QStringList describe(const QList<LspDocumentSymbol> &list)
{
    QStringList out;
    for (const LspDocumentSymbol &s : list)
        out << describe(s);
    return out;
}

// An empty field still leaves its bar, so the columns can be counted: k|k||||0 is label k, insert
// text k, three empty fields and kind 0.
QStringList describe(const QList<LspCompletionItem> &list)
{
    QStringList out;
    for (const LspCompletionItem &i : list)
        out << QStringList{i.label, i.insertText, i.detail, i.documentation, i.additionalEditsText,
                           QString::number(i.kind)}
                   .join(QLatin1Char('|'));
    return out;
}

// hasEdit and hasCommand get columns of their own, because an edit that is absent prints as {}
// just like one with no members.
QStringList describe(const QList<LspCodeAction> &list)
{
    QStringList out;
    for (const LspCodeAction &a : list)
        out << QStringList{a.title, a.kind, compact(a.edit), a.hasEdit ? "edit" : "-", a.command, compact(a.arguments),
                           a.hasCommand ? "command" : "-"}
                   .join(QLatin1Char('|'));
    return out;
}

// Both paths are shown, so a row can tell a file inside the workspace from one outside it, whose
// relative path is empty.
QStringList describe(const QList<LspWorkspaceSymbol> &list)
{
    QStringList out;
    for (const LspWorkspaceSymbol &s : list)
        out << QStringList{s.name, s.containerName, s.absolutePath, s.relativePath, QString::number(s.kind),
                           QStringLiteral("%1:%2").arg(s.line).arg(s.column)}
                   .join(QLatin1Char('|'));
    return out;
}

// Builds one message as it travels: header, blank line, body. The template's %1 receives the
// body's size in bytes; rows pass their own template to vary case, blanks or extra header lines.
// For {"m":"a"} the size is 9, and the frame has 17 + 4 + 9 = 30 bytes.
QByteArray frame(const QByteArray &body, const QByteArray &header = "Content-Length: %1")
{
    return QString::fromLatin1(header).arg(body.size()).toLatin1() + "\r\n\r\n" + body;
}

// Item i lies on line i counted from 0, so after parsing it is on line i + 1, and the last line
// kept tells where the list was cut.
QString locationArray(int count)
{
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QString::fromUtf8(R"J({"uri":"file:///x.cpp","range":{"start":{"line":%1,"character":0},"end":{"line":%1,"character":1}}})J").arg(i);
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString completionArray(int count)
{
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QString::fromUtf8(R"J({"label":"item%1"})J").arg(i);
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

// children is JSON text and not a value: passing the result of another call nests that array in
// each symbol.
QString symbolArray(int count, const QString &children = QString())
{
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QString::fromUtf8(R"J({"name":"s%1"%2})J").arg(i).arg(children.isEmpty() ? QString() : QStringLiteral(",\"children\":") + children);
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

const QString kRecordedHover = QStringLiteral(
    R"J({"contents":{"kind":"plaintext","value":"function add\n\n→ int\nParameters:\n- int a\n- int b\n\nint add(int a, int b)"},"range":{"end":{"character":29,"line":2},"start":{"character":26,"line":2}}})J");
// Here range spans the whole declaration and selectionRange just the name, so the two can be told
// apart in the expected strings.
const QString kRecordedSymbols = QStringLiteral(
    R"J([{"children":[{"detail":"int","kind":8,"name":"x","range":{"end":{"character":20,"line":0},"start":{"character":15,"line":0}},"selectionRange":{"end":{"character":20,"line":0},"start":{"character":19,"line":0}}},{"detail":"int","kind":8,"name":"y","range":{"end":{"character":27,"line":0},"start":{"character":22,"line":0}},"selectionRange":{"end":{"character":27,"line":0},"start":{"character":26,"line":0}}}],"detail":"struct","kind":5,"name":"Point","range":{"end":{"character":30,"line":0},"start":{"character":0,"line":0}},"selectionRange":{"end":{"character":12,"line":0},"start":{"character":7,"line":0}}},{"detail":"int (int, int)","kind":12,"name":"add","range":{"end":{"character":39,"line":1},"start":{"character":0,"line":1}},"selectionRange":{"end":{"character":7,"line":1},"start":{"character":4,"line":1}}},{"detail":"int ()","kind":12,"name":"main","range":{"end":{"character":1,"line":7},"start":{"character":0,"line":3}},"selectionRange":{"end":{"character":8,"line":3},"start":{"character":4,"line":3}}}])J");

} // namespace

// Qt Test pairs a slot with the _data slot of the same name and runs it once per row, so a new
// case is mostly just a new row. frameReaderReentry(), caps() and jsonRoundTrip() have no table.
class TestLspParsers : public QObject {
    Q_OBJECT
private slots:
    void frameReader_data();
    void frameReader();
    void frameReaderReentry();
    void fileUri_data();
    void fileUri();
    void pathFromUri_data();
    void pathFromUri();
    void markupToPlain_data();
    void markupToPlain();
    void hover_data();
    void hover();
    void signatureHelp_data();
    void signatureHelp();
    void documentSymbols_data();
    void documentSymbols();
    void workspaceSymbols_data();
    void workspaceSymbols();
    void completion_data();
    void completion();
    void locations_data();
    void locations();
    void codeActions_data();
    void codeActions();
    void caps();
    void jsonRoundTrip();
    void jsonDefaults_data();
    void jsonDefaults();
};

// leftOver is what bufferedBytes() reports once the whole stream has gone in, and overflowed is
// the reader's state at that point.
void TestLspParsers::frameReader_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<qsizetype>("leftOver");
    QTest::addColumn<bool>("overflowed");
    const QByteArray a = R"J({"m":"a"})J";
    const QByteArray b = R"J({"m":"b"})J";
    QTest::newRow("one message") << frame(a) << QStringList{"a"} << qsizetype(0) << false;
    QTest::newRow("several in a row")
        << frame(a) + frame(b) + frame(a) << QStringList{"a", "b", "a"} << qsizetype(0) << false;
    QTest::newRow("lower-case header")
        << frame(a, "content-length: %1") + frame(b) << QStringList{"a", "b"} << qsizetype(0) << false;
    QTest::newRow("no space, blanks around")
        << frame(a, "  CONTENT-LENGTH:%1  ") << QStringList{"a"} << qsizetype(0) << false;
    QTest::newRow("other headers ignored")
        << frame(a, "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: %1") << QStringList{"a"}
        << qsizetype(0) << false;
    // Going by the first length would end the body after 3 bytes and put the rest of the stream
    // out of step.
    QTest::newRow("two lengths, the last counts") << frame(a, "Content-Length: 3\r\nContent-Length: %1") + frame(b)
                                                  << QStringList{"a", "b"} << qsizetype(0) << false;
    // The block is dropped up to its blank line and reading starts afresh behind it, so the frame
    // that follows still arrives. The next three rows expect the same for lengths that cannot be
    // used.
    QTest::newRow("no length: header dropped")
        << "X-Other: 1\r\n\r\n" + frame(a) << QStringList{"a"} << qsizetype(0) << false;
    QTest::newRow("negative length: header dropped") << "Content-Length: -4\r\n\r\n" + frame(a) << QStringList{"a"}
                                                     << qsizetype(0) << false;
    QTest::newRow("non-numeric length is 0")
        << "Content-Length: 9x\r\n\r\n" + frame(a) << QStringList{"a"} << qsizetype(0) << false;
    QTest::newRow("overflowing length is 0") << "Content-Length: 99999999999999999999999\r\n\r\n" + frame(a)
                                             << QStringList{"a"} << qsizetype(0) << false;
    // The body gives no message but is still skipped by its announced length, which keeps the next
    // frame in step. The row below expects the same of broken JSON.
    QTest::newRow("array body dropped")
        << frame(R"J([{"m":"x"}])J") + frame(b) << QStringList{"b"} << qsizetype(0) << false;
    QTest::newRow("broken JSON dropped") << frame(R"J({"m":)J") + frame(b) << QStringList{"b"} << qsizetype(0) << false;
    // The body has 14 bytes but 11 UTF-16 units, as the two characters take 2 and 4 bytes against
    // 1 and 2 units. A reader that counted units would still be waiting.
    QTest::newRow("length counts UTF-8 bytes") << frame(QByteArray(R"J({"m":"é𝄞"})J")) << QStringList{"é𝄞"}
                                               << qsizetype(0) << false;
    // The size 3 is passed to fromUtf8() because a plain C string would end at the NUL and leave
    // just "a" as the expected text.
    QTest::newRow("NUL inside a string")
        << frame(QByteArray(R"J({"m":"a\u0000b"})J")) << QStringList{QString::fromUtf8("a\0b", 3)} << qsizetype(0)
        << false;
    // An unfinished frame is kept together with its header: 21 bytes of header block and 8 of the
    // 9 body bytes make 29.
    QTest::newRow("body incomplete: waits") << frame(a) + frame(b).chopped(1) << QStringList{"a"}
                                            << qsizetype(frame(b).size() - 1) << false;
    // The announced length alone decides, without waiting for the data. The buffer is given up as
    // well, hence a leftOver of 0.
    QTest::newRow("huge announced length: overflowed") << QByteArray("Content-Length: 1000000000000\r\n\r\n{}")
                                                       << QStringList() << qsizetype(0) << true;
    // Message a was complete before the oversized header and is delivered. Message b stands behind
    // it and is not, since the reader does not look for a place to resume.
    QTest::newRow("messages before an overflow still come")
        << frame(a) + "Content-Length: 1073741824\r\n\r\n{" + frame(b) << QStringList{"a"} << qsizetype(0) << true;
    // 64 MiB with the 28 bytes of the header block.
    QTest::newRow("length at the limit: waits") << QByteArray("Content-Length: 67108836\r\n\r\n{}") << QStringList()
                                                << qsizetype(30) << false;
    // 28 + 67108837 is 67108865, one byte more than 64 MiB, while the row above reaches exactly
    // 67108864. The 30 bytes left over there are the header block and the {} behind it.
    QTest::newRow("length one past the limit: overflowed")
        << QByteArray("Content-Length: 67108837\r\n\r\n{}") << QStringList() << qsizetype(0) << true;
    // The 17 characters of the header and one line end, 19 bytes, stay buffered until a blank line
    // shows that the header is complete.
    QTest::newRow("header without separator: waits") << QByteArray("Content-Length: 5\r\n") << QStringList()
                                                     << qsizetype(19) << false;
}

void TestLspParsers::frameReader()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, messages);
    QFETCH(qsizetype, leftOver);
    QFETCH(bool, overflowed);
    // Whole, byte by byte, and in pieces of 7: the same messages either way.
    for (const qsizetype piece : {stream.size(), qsizetype(1), qsizetype(7)}) {
        // A fresh reader for each piece size, because buffered bytes and the overflow state would
        // carry over. One-byte pieces also split the blank line and multi-byte characters.
        LspFrameReader reader;
        QStringList got;
        // next() is called until it returns false, since one piece may complete several messages
        // or none. In the overflow rows pieces keep coming after the limit was hit, so these rows
        // also check that later bytes are neither kept nor read as messages.
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            reader.append(stream.mid(at, piece));
            QJsonObject message;
            while (reader.next(&message))
                got << message.value(QLatin1String("m")).toString();
        }
        QCOMPARE(got, messages);
        QCOMPARE(reader.bufferedBytes(), leftOver);
        QCOMPARE(reader.overflowed(), overflowed);
    }
}

void TestLspParsers::frameReaderReentry()
{
    // Emptied between two messages, as a handler that stops the client does.
    LspFrameReader reader;
    reader.append(frame(R"J({"m":"a"})J") + frame(R"J({"m":"b"})J"));
    QJsonObject message;
    QVERIFY(reader.next(&message));
    // Has to drop message b, which is already in the buffer, and leave the reader usable: c,
    // appended afterwards, is read from its first byte.
    reader.clear();
    QVERIFY(!reader.next(&message));
    QCOMPARE(reader.bufferedBytes(), qsizetype(0));
    reader.append(frame(R"J({"m":"c"})J"));
    QVERIFY(reader.next(&message));
    QCOMPARE(message.value("m").toString(), QStringLiteral("c"));
}

void TestLspParsers::fileUri_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("uri");
    QTest::newRow("space encoded") << "/home/a b/x.cpp" << "file:///home/a%20b/x.cpp";
    // %41 is part of the folder's name here and not an escape. Its percent sign has to become %25,
    // giving p%2541q; left as it is, decoding would turn the name into pAq.
    QTest::newRow("hash, question mark and percent encoded")
        << "/w/C#/a b?/p%41q/x.py" << "file:///w/C%23/a%20b%3F/p%2541q/x.py";
    QTest::newRow("non-ASCII as UTF-8 bytes") << "/w/proj ë/x.py" << "file:///w/proj%20%C3%AB/x.py";
    QTest::newRow("plain") << "/tmp/x.py" << "file:///tmp/x.py";
    // Depends on the directory the test is started in, so the expected URI is computed with QUrl
    // instead of being written out.
    QTest::newRow("relative is made absolute")
        << "sub/x.py" << QUrl::fromLocalFile(QDir::currentPath() + "/sub/x.py").toString(QUrl::FullyEncoded);
}

void TestLspParsers::fileUri()
{
    QFETCH(QString, path);
    QFETCH(QString, uri);
    QCOMPARE(LspManager::fileUri(path), uri);
}

// The reverse of fileUri_data() for file URLs. The rows that cannot be read as one expect their
// text back unchanged, so the caller keeps something to show or compare.
void TestLspParsers::pathFromUri_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("path");
    QTest::newRow("encoded space decoded") << "file:///home/a%20b/x.cpp" << "/home/a b/x.cpp";
    // Decoding happens exactly once: %2541 gives %41 and must not go on to become A.
    QTest::newRow("encoded hash, question mark and percent decoded")
        << "file:///w/C%23/a%20b%3F/p%2541q/x.py" << "/w/C#/a b?/p%41q/x.py";
    QTest::newRow("stray percent is no URL") << "file:///w/50%/x.py" << "file:///w/50%/x.py";
    QTest::newRow("not a URL comes back") << "http://[::1" << "http://[::1";
    QTest::newRow("other scheme comes back") << "untitled:Untitled-1" << "untitled:Untitled-1";
    QTest::newRow("bare path comes back") << "/tmp/x.py" << "/tmp/x.py";
    QTest::newRow("empty") << "" << "";
}

void TestLspParsers::pathFromUri()
{
    QFETCH(QString, uri);
    QFETCH(QString, path);
    QCOMPARE(LspManager::pathFromUri(uri), path);
}

void TestLspParsers::markupToPlain_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("string") << R"J("plain")J" << "plain";
    QTest::newRow("markup content keeps markdown") << R"J({"kind":"markdown","value":"**b**"})J" << "**b**";
    QTest::newRow("marked string") << R"J({"language":"cpp","value":"int x"})J" << "int x";
    QTest::newRow("object without value") << R"J({"kind":"plaintext"})J" << "";
    // The middle entry is empty. If it were joined too, four line breaks would stand between the
    // two texts instead of two.
    QTest::newRow("array joined by a blank line, empties dropped")
        << R"J(["one", {"language":"cpp","value":""}, {"language":"cpp","value":"two"}])J" << "one\n\ntwo";
    QTest::newRow("null") << "null" << "";
    QTest::newRow("number") << "3" << "";
    // parse() makes Undefined of the empty text, so this row stands for a reply in which the
    // member is absent.
    QTest::newRow("undefined") << "" << "";
}

void TestLspParsers::markupToPlain()
{
    QFETCH(QString, value);
    QFETCH(QString, text);
    QCOMPARE(LspManager::markupToPlain(parse(value)), text);
}

void TestLspParsers::hover_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("contents");
    QTest::addColumn<bool>("valid");
    QTest::newRow("recorded clangd hover")
        << kRecordedHover << "function add\n\n→ int\nParameters:\n- int a\n- int b\n\nint add(int a, int b)" << true;
    // White space counts as no contents: the text comes back empty and not as it was sent.
    QTest::newRow("white space only is invalid") << R"J({"contents":{"kind":"markdown","value":" \n\t"}})J" << "" << false;
    QTest::newRow("string and marked string joined")
        << R"J({"contents":["doc", {"language":"python","value":"def f()"}]})J" << "doc\n\ndef f()" << true;
    QTest::newRow("null result") << "null" << "" << false;
    // One blank and 4999 x make 5000. The result is that blank and 3999 x, so the text is cut at
    // the end and not trimmed at the front.
    QTest::newRow("5000 code units cut to 4000")
        << QString::fromUtf8(R"J({"contents":" %1"})J").arg(QString(4999, QLatin1Char('x'))) << " " + QString(3999, 'x') << true;
}

void TestLspParsers::hover()
{
    QFETCH(QString, result);
    QFETCH(QString, contents);
    QFETCH(bool, valid);
    const LspHoverInfo hover = LspManager::parseHoverResult(parse(result));
    QCOMPARE(hover.contents, contents);
    QCOMPARE(hover.valid, valid);
}

void TestLspParsers::signatureHelp_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("help");
    // Parameters are given as start and end offsets into the label, the end not included: [2,7] is
    // "int a" and [9,14] is "int b". The %1 at the end takes the active parameter, counted from 0.
    const QString offsets = QStringLiteral(
        R"J({"signatures":[{"label":"f(int a, int b)","documentation":"adds","parameters":[{"label":[2,7]},{"label":[9,14],"documentation":{"kind":"markdown","value":"second"}}]}],"activeParameter":%1})J");
    QTest::newRow("recorded clangd, offsets")
        << R"J({"activeParameter":1,"activeSignature":0,"signatures":[{"label":"add(int a, int b) -> int","parameters":[{"label":[4,9]},{"label":[11,16]}]}]})J"
        << QStringList{"add(int a, int b) -> int", "", "int b", "valid"};
    // Index 1 picks the second parameter, whose documentation goes on a new line below that of the
    // signature.
    QTest::newRow("offsets with parameter documentation") << offsets.arg(1)
                                                          << QStringList{"f(int a, int b)", "adds\nsecond", "int b", "valid"};
    // The label has 4 characters, so a part ending at 40 cannot be cut out of it. The help stays
    // valid and only the parameter label is empty.
    QTest::newRow("offsets beyond the label")
        << R"J({"signatures":[{"label":"f(x)","parameters":[{"label":[2,40]}]}]})J" << QStringList{"f(x)", "", "", "valid"};
    // 5 is outside the two parameters, so the signature's own index 1 is used, which is b.
    QTest::newRow("active parameter beyond the list: the signature's own")
        << R"J({"signatures":[{"label":"g(a, b)","activeParameter":1,"parameters":[{"label":"a"},{"label":"b"}]}],"activeParameter":5})J"
        << QStringList{"g(a, b)", "", "b", "valid"};
    // With both indexes negative the parameter's documentation is left out as well: the result has
    // d but not pd.
    QTest::newRow("negative own parameter: no parameter")
        << R"J({"signatures":[{"label":"g(a)","documentation":"d","activeParameter":-1,"parameters":[{"label":"a","documentation":"pd"}]}],"activeParameter":-1})J"
        << QStringList{"g(a)", "d", "", "valid"};
    QTest::newRow("active signature out of range: the first")
        << R"J({"signatures":[{"label":"one()"},{"label":"two()"}],"activeSignature":9})J" << QStringList{"one()", "", "", "valid"};
    QTest::newRow("no signatures") << R"J({"signatures":[]})J" << QStringList{"", "", "", "-"};
    QTest::newRow("null") << "null" << QStringList{"", "", "", "-"};
}

void TestLspParsers::signatureHelp()
{
    QFETCH(QString, result);
    QFETCH(QStringList, help);
    const LspSignatureHelp h = LspManager::parseSignatureHelpResult(parse(result));
    // The flag is turned into text so that one list holds the whole result. A reply without
    // signatures gives three empty strings and "-".
    QCOMPARE((QStringList{h.label, h.documentation, h.activeParameterLabel, h.valid ? "valid" : "-"}), help);
}

void TestLspParsers::documentSymbols_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("symbols");
    // Places come from selectionRange and not from range: Point's range starts at character 0 but
    // its name at 7, which gives column 8.
    QTest::newRow("recorded clangd tree, placed at the names")
        << kRecordedSymbols
        << QStringList{"Point[struct,5]@1:8-1:13{x[int,8]@1:20-1:21 y[int,8]@1:27-1:28}", "add[int (int, int),12]@2:5-2:8",
                       "main[int (),12]@4:5-4:9"};
    // This flat form has no selectionRange, so the range inside location is used. containerName
    // does not turn up in the detail, which stays empty.
    QTest::newRow("SymbolInformation at its location")
        << R"J([{"name":"f","kind":12,"containerName":"c","location":{"uri":"file:///x.py","range":{"start":{"line":3,"character":0},"end":{"line":5,"character":2}}}}])J"
        << QStringList{"f[,12]@4:1-6:3"};
    QTest::newRow("range when the selection range is empty")
        << R"J([{"name":"g","selectionRange":{},"range":{"start":{"line":1,"character":1},"end":{"line":1,"character":2}}}])J"
        << QStringList{"g[,0]@2:2-2:3"};
    // The number 1 gives a symbol with an empty name at 1:1 instead of being skipped, so the
    // result has as many entries as the array.
    QTest::newRow("non-object elements still counted") << R"J([1, {"name":"h"}])J" << QStringList{"[,0]@1:1-1:1", "h[,0]@1:1-1:1"};
    QTest::newRow("not an array") << R"J({"name":"x"})J" << QStringList();
}

void TestLspParsers::documentSymbols()
{
    QFETCH(QString, result);
    QFETCH(QStringList, symbols);
    QCOMPARE(describe(LspManager::parseDocumentSymbolsResult(parse(result))), symbols);
}

// ROOT stands for the temporary folder, whose path is known only at run time. workspaceSymbols()
// puts it into the reply and into the expected strings.
void TestLspParsers::workspaceSymbols_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("symbols");
    QTest::newRow("recorded pyright, with location")
        << R"J([{"kind":12,"location":{"range":{"end":{"character":23,"line":0},"start":{"character":4,"line":0}},"uri":"file://ROOT/pkg/b.py"},"name":"never_opened_symbol"}])J"
        << QStringList{"never_opened_symbol||ROOT/pkg/b.py|pkg/b.py|12|1:5"};
    // Outside the workspace the relative path is empty while the absolute one is kept. The range
    // has just a start, which is enough for line and column.
    QTest::newRow("uri and range at the symbol's own level, outside the root")
        << R"J([{"name":"T","containerName":"ns","kind":5,"uri":"file:///elsewhere/t.h","range":{"start":{"line":9,"character":2}}}])J"
        << QStringList{"T|ns|/elsewhere/t.h||5|10:3"};
    QTest::newRow("bare URI gives 1:1") << R"J([{"name":"m","location":{"uri":"file://ROOT/m.py"}}])J"
                                        << QStringList{"m||ROOT/m.py|m.py|0|1:1"};
    QTest::newRow("nameless dropped, order kept")
        << R"J([{"name":"b","location":{"uri":"file://ROOT/b"}},{"name":"","location":{"uri":"file://ROOT/x"}},{"name":"a","location":{"uri":"file://ROOT/a"}}])J"
        << QStringList{"b||ROOT/b|b|0|1:1", "a||ROOT/a|a|0|1:1"};
    QTest::newRow("not an array") << "null" << QStringList();
}

void TestLspParsers::workspaceSymbols()
{
    QFETCH(QString, result);
    QFETCH(QStringList, symbols);
    QTemporaryDir dir;
    // canonicalFilePath() resolves symbolic links in the temporary path, so the workspace, the
    // URIs and the expected strings share one spelling of the root.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    const LspManager manager(&workspace);
    // ROOT is replaced in a copy, since replace() works in place and the unchanged text is needed
    // again for the second manager below.
    QCOMPARE(describe(manager.parseWorkspaceSymbolsResult(parse(QString(result).replace("ROOT", root)))),
             symbols.replaceInStrings("ROOT", root));
    // Without a workspace nothing is relative.
    const LspManager alone(nullptr);
    for (const LspWorkspaceSymbol &s : alone.parseWorkspaceSymbolsResult(parse(QString(result).replace("ROOT", root))))
        QCOMPARE(s.relativePath, QString());
}

void TestLspParsers::completion_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("recorded clangd list")
        << R"J({"isIncomplete":false,"items":[{"detail":"int","filterText":"x","insertText":"x","insertTextFormat":1,"kind":5,"label":" x","score":1.56,"sortText":"40377302x","textEdit":{"newText":"x","range":{"end":{"character":20,"line":5},"start":{"character":20,"line":5}}}},{"detail":"int","filterText":"y","insertText":"y","insertTextFormat":1,"kind":5,"label":" y","textEdit":{"newText":"y","range":{"end":{"character":20,"line":5},"start":{"character":20,"line":5}}}}]})J"
        << QStringList{" x|x|int|||5", " y|y|int|||5"};
    // insertTextFormat 2 marks a snippet in the protocol. ${1:x}, $2 and $0 vanish, the default
    // text x included, so foo(${1:x}, $2)$0 becomes foo(, ).
    QTest::newRow("snippet syntax removed, placeholders with their text")
        << R"J([{"label":"foo","insertText":"foo(${1:x}, $2)$0","insertTextFormat":2}])J" << QStringList{"foo|foo(, )||||0"};
    // newText is used where insertText is absent, and the label where insertText is empty, so both
    // items end up with something to insert.
    QTest::newRow("text edit, then label")
        << R"J([{"label":"a","textEdit":{"newText":"alpha"}},{"label":"b","insertText":""}])J"
        << QStringList{"a|alpha||||0", "b|b||||0"};
    // The second item has no label member, which counts the same as an empty label even though it
    // has text to insert.
    QTest::newRow("empty label dropped") << R"J([{"label":""},{"insertText":"x"},{"label":"k"}])J" << QStringList{"k|k||||0"};
    // An edit made of white space is left out, but the one that is kept is not trimmed: the line
    // break after "import os" stays.
    QTest::newRow("additional edits: blank ones left out")
        << R"J([{"label":"path","documentation":{"kind":"markdown","value":"os.path"},"additionalTextEdits":[{"newText":"import os\n"},{"newText":"   "}]}])J"
        << QStringList{"path|path||os.path|import os\n|0"};
    QTest::newRow("not a list") << R"J("x")J" << QStringList();
}

void TestLspParsers::completion()
{
    QFETCH(QString, result);
    QFETCH(QStringList, items);
    QCOMPARE(describe(LspManager::parseCompletionResult(parse(result))), items);
}

void TestLspParsers::locations_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("locations");
    QTest::newRow("recorded clangd definition")
        << R"J([{"range":{"end":{"character":7,"line":1},"start":{"character":4,"line":1}},"uri":"file:///tmp/p/main.cpp"}])J"
        << QStringList{"/tmp/p/main.cpp file:///tmp/p/main.cpp 2:5-2:8"};
    QTest::newRow("single Location object")
        << R"J({"uri":"file:///a%20b.cpp","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":3}}})J"
        << QStringList{"/a b.cpp file:///a%20b.cpp 1:1-1:4"};
    // The first link has both ranges and takes the selection range, 3:2-3:5. The second has only
    // targetRange and takes that, 8:1-10:2.
    QTest::newRow("links: selection range, else target range")
        << R"J([{"targetUri":"file:///l.cpp","targetSelectionRange":{"start":{"line":2,"character":1},"end":{"line":2,"character":4}},"targetRange":{"start":{"line":1}}},{"targetUri":"file:///m.cpp","targetRange":{"start":{"line":7,"character":0},"end":{"line":9,"character":1}}}])J"
        << QStringList{"/l.cpp file:///l.cpp 3:2-3:5", "/m.cpp file:///m.cpp 8:1-10:2"};
    // The URI has no local path, so it fills both fields. No end is given, and it comes out as
    // 1:1.
    QTest::newRow("other scheme kept with the URI as path")
        << R"J([{"uri":"jdt://contents/X.class","range":{"start":{"line":0,"character":0}}}])J"
        << QStringList{"jdt://contents/X.class jdt://contents/X.class 1:1-1:1"};
    // The third entry has a range without members, which counts as no range.
    QTest::newRow("no URI or no range dropped")
        << R"J([{"range":{"start":{"line":0}}},{"uri":"file:///x"},{"uri":"file:///y","range":{}}])J" << QStringList();
    QTest::newRow("null") << "null" << QStringList();
}

void TestLspParsers::locations()
{
    QFETCH(QString, result);
    QFETCH(QStringList, locations);
    QCOMPARE(describe(LspManager::parseLocationsResult(parse(result))), locations);
}

void TestLspParsers::codeActions_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("actions");
    // The first three rows show what replaces an empty title: here the command, in the next row
    // the kind, and after that the fixed text "Code Action".
    QTest::newRow("bare command, empty title takes the command")
        << R"J([{"title":"","command":"clangd.apply","arguments":[1]}])J" << QStringList{"clangd.apply||{}|-|clangd.apply|[1]|command"};
    QTest::newRow("code action with an edit, titled by its kind")
        << R"J([{"title":"","kind":"quickfix","edit":{"changes":{}}}])J" << QStringList{"quickfix|quickfix|{\"changes\":{}}|edit||[]|-"};
    QTest::newRow("no title text and no kind") << R"J([{"title":"","edit":{"changes":{}}}])J"
                                               << QStringList{"Code Action||{\"changes\":{}}|edit||[]|-"};
    // An absent title is not the same as an empty one: the entry is dropped although it has a kind
    // and an edit.
    QTest::newRow("no title member dropped") << R"J([{"kind":"quickfix","edit":{"changes":{}}}])J" << QStringList();
    // When command is an object, its inner command and arguments are taken. The inner title is not
    // used, as the action has its own.
    QTest::newRow("nested command object")
        << R"J([{"title":"Fix","kind":"quickfix","command":{"title":"ignored","command":"fix.it","arguments":["a"]}}])J"
        << QStringList{"Fix|quickfix|{}|-|fix.it|[\"a\"]|command"};
    QTest::newRow("command string with a kind is a code action")
        << R"J([{"title":"Run","kind":"source","command":"run.it"}])J" << QStringList{"Run|source|{}|-|run.it|[]|command"};
    // With neither an edit nor a command there is nothing to carry out. The row below expects the
    // same for an edit object without members.
    QTest::newRow("needs resolving: dropped") << R"J([{"title":"Later","kind":"refactor","data":{}}])J" << QStringList();
    QTest::newRow("empty edit and no command dropped") << R"J([{"title":"E","edit":{}}])J" << QStringList();
    // Entries that are not objects leave no trace here, unlike in the document symbols, where they
    // become empty entries.
    QTest::newRow("non-objects skipped") << R"J([3, "x", {"title":"T","command":"c"}])J" << QStringList{"T||{}|-|c|[]|command"};
    QTest::newRow("not an array") << "null" << QStringList();
}

void TestLspParsers::codeActions()
{
    QFETCH(QString, result);
    QFETCH(QStringList, actions);
    QCOMPARE(describe(LspManager::parseCodeActionsResult(parse(result))), actions);
}

// Long replies are cut to their first part: 200 of 250 locations, 80 of 100 completions, 500 of
// 600 symbols and 64 of 70 children. The last entry is checked beside the size, so a cut that kept
// the wrong end would fail.
void TestLspParsers::caps()
{
    const QList<LspLocation> references = LspManager::parseLocationsResult(parse(locationArray(250)));
    QCOMPARE(references.size(), 200);
    QCOMPARE(references.last().line, 200);
    const QList<LspCompletionItem> items = LspManager::parseCompletionResult(parse(completionArray(100)));
    QCOMPARE(items.size(), 80);
    QCOMPARE(items.last().label, QStringLiteral("item79"));
    const QList<LspDocumentSymbol> symbols = LspManager::parseDocumentSymbolsResult(parse(symbolArray(600, symbolArray(70))));
    QCOMPARE(symbols.size(), 500);
    QCOMPARE(symbols.last().name, QStringLiteral("s499"));
    QCOMPARE(symbols.first().children.size(), 64);
    QCOMPARE(symbols.first().children.last().name, QStringLiteral("s63"));
}

// These conversions use the manager's own JSON and not the protocol's: keys such as end_line, flat
// position members and counting from 1.
void TestLspParsers::jsonRoundTrip()
{
    const LspHoverInfo hover{QStringLiteral("int x"), true};
    const LspHoverInfo hoverBack = LspManager::hoverFromJson(LspManager::hoverToJson(hover));
    QCOMPARE(hoverBack.contents, hover.contents);
    QCOMPARE(hoverBack.valid, true);
    // valid is written as it stands and not worked out from the contents, so blank text with true
    // keeps true.
    QCOMPARE(LspManager::hoverToJson({QStringLiteral("  "), true}), parse(R"J({"contents":"  ","valid":true})J").toObject());

    const QList<LspLocation> locations =
        LspManager::parseLocationsResult(parse(R"J([{"uri":"file:///a%20b.cpp","range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}}])J"));
    const QJsonArray locationsJson = LspManager::locationsToJson(locations);
    const QJsonValue expectedLocations = parse(
        R"J([{"absolute_path":"/a b.cpp","uri":"file:///a%20b.cpp","line":2,"column":3,"end_line":4,"end_column":5}])J");
    QCOMPARE(locationsJson, expectedLocations.toArray());
    QCOMPARE(describe(LspManager::locationsFromJson(locationsJson)), describe(locations));

    const QList<LspDocumentSymbol> symbols = LspManager::parseDocumentSymbolsResult(parse(kRecordedSymbols));
    QCOMPARE(describe(LspManager::symbolsFromJson(LspManager::symbolsToJson(symbols))), describe(symbols));
    // The children member is written even when the symbol has none, so a reader finds an array
    // there.
    QCOMPARE(LspManager::symbolToJson(symbols.at(1)),
             parse(R"J({"name":"add","detail":"int (int, int)","kind":12,"line":2,"column":5,"end_line":2,"end_column":8,"children":[]})J").toObject());

    // Severity, line, column and both ends get different numbers, so two fields mixed up in the
    // conversion would show.
    LspDiagnostic d;
    d.absolutePath = QStringLiteral("/w/x.cpp");
    d.relativePath = QStringLiteral("x.cpp");
    d.message = QStringLiteral("m");
    d.source = QStringLiteral("clangd");
    d.severity = 2;
    d.line = 3;
    d.column = 4;
    d.endLine = 5;
    d.endColumn = 6;
    const QJsonObject dj = LspManager::diagnosticToJson(d);
    QCOMPARE(dj, parse(R"J({"absolute_path":"/w/x.cpp","relative_path":"x.cpp","message":"m","source":"clangd","severity":2,"line":3,"column":4,"end_line":5,"end_column":6})J").toObject());
    // Compared as JSON, which covers the nine members in one step.
    QCOMPARE(LspManager::diagnosticToJson(LspManager::diagnosticFromJson(dj)), dj);

    // At most 500 symbols from any one array, at every level.
    const QList<LspDocumentSymbol> many = LspManager::symbolsFromJson(parse(symbolArray(3, symbolArray(600))).toArray());
    // The limit works per array: three symbols are far below it, yet the 600 children of the first
    // are cut to 500. That is more than the 64 children caps() expects from a server reply.
    QCOMPARE(many.size(), 3);
    QCOMPARE(many.first().children.size(), 500);
    QCOMPARE(LspManager::symbolsFromJson(parse(symbolArray(501)).toArray()).size(), 500);
}

// Inputs lack members or hold wrong types. The output is the complete object after one trip
// through the struct, so the defaults can be read off it.
void TestLspParsers::jsonDefaults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    // The path is derived from the URI, the missing column becomes 1, and the missing end copies
    // the start, giving 3:1 for both.
    QTest::newRow("location of a URI and a line")
        << "location" << R"J({"uri":"file:///w/x.cpp","line":3})J"
        << R"J({"absolute_path":"/w/x.cpp","uri":"file:///w/x.cpp","line":3,"column":1,"end_line":3,"end_column":1})J";
    // Path and URI are not treated alike: a URI can supply a missing path, but a missing URI stays
    // empty. The first entry has neither and is dropped.
    QTest::newRow("location without a path dropped from a list") << "locations" << R"J([{"line":3},{"absolute_path":"/p"}])J"
                                                                  << R"J([{"absolute_path":"/p","uri":"","line":1,"column":1,"end_line":1,"end_column":1}])J";
    QTest::newRow("diagnostic of an empty object")
        << "diagnostic" << "{}"
        << R"J({"absolute_path":"","relative_path":"","message":"","source":"","severity":1,"line":1,"column":1,"end_line":1,"end_column":1})J";
    // severity holds a string, which counts as absent and gives 1. The end follows the given
    // start, 7:2, and not the general default 1:1.
    QTest::newRow("diagnostic ends default to its start")
        << "diagnostic" << R"J({"line":7,"column":2,"severity":"bad"})J"
        << R"J({"absolute_path":"","relative_path":"","message":"","source":"","severity":1,"line":7,"column":2,"end_line":7,"end_column":2})J";
    // valid is worked out from the contents only because the member is absent; the row below gets
    // false in the same way.
    QTest::newRow("hover validity defaults to non-blank contents") << "hover" << R"J({"contents":"x"})J"
                                                                   << R"J({"contents":"x","valid":true})J";
    QTest::newRow("hover of blank contents") << "hover" << R"J({"contents":" "})J" << R"J({"contents":" ","valid":false})J";
    // A string where the array should be reads as no children, and the rest of the symbol is kept.
    QTest::newRow("symbol with a wrong children type")
        << "symbol" << R"J({"name":"s","line":2,"children":"no"})J"
        << R"J({"name":"s","detail":"","kind":0,"line":2,"column":1,"end_line":2,"end_column":1,"children":[]})J";
}

// Each branch reads the input into its struct and writes it out again. The last branch takes
// whatever kind is left, which in the table is only "symbol", so a new kind needs a branch of its
// own.
void TestLspParsers::jsonDefaults()
{
    QFETCH(QString, kind);
    QFETCH(QString, input);
    QFETCH(QString, output);
    const QJsonValue in = parse(input);
    QJsonValue out;
    if (kind == "location")
        out = LspManager::locationToJson(LspManager::locationFromJson(in.toObject()));
    else if (kind == "locations")
        out = LspManager::locationsToJson(LspManager::locationsFromJson(in.toArray()));
    else if (kind == "diagnostic")
        out = LspManager::diagnosticToJson(LspManager::diagnosticFromJson(in.toObject()));
    else if (kind == "hover")
        out = LspManager::hoverToJson(LspManager::hoverFromJson(in.toObject()));
    else
        out = LspManager::symbolToJson(LspManager::symbolFromJson(in.toObject()));
    // Objects compare by their members and not by the order in which they are written, so the
    // table may list keys in a readable order.
    QCOMPARE(out, parse(output));
}

// As the Q_OBJECT class is declared in a .cpp, the generated .moc has to be included below it for
// the slots to be found.
VORLEX_TEST_MAIN(TestLspParsers)
#include "tst_lspparsers.moc"

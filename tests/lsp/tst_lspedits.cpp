#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Workspace edits as the language servers send them: the text edits of one
// document, and whole edits written into a real workspace folder.

namespace {

// Tables write JSON with ' for ".
QJsonDocument json(QString text)
{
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

QJsonObject changes(const QList<QPair<QString, QString>> &uriAndEdits)
{
    QJsonObject map;
    for (const auto &[uri, rows] : uriAndEdits)
        map.insert(uri, edits(rows));
    return {{"changes", map}};
}

} // namespace

class TestLspEdits : public QObject {
    Q_OBJECT
private slots:
    void textEdits_data();
    void textEdits();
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
    QTest::newRow("overlapping edits each take the whole pair")
        << "\U0001F600\U0001F601" << "[[0,0,0,1,'X'],[0,1,0,2,'Y']]" << "X\U0001F601";
    QTest::newRow("insert past the last line lands at the end") << "ab\ncd" << "[[7,3,7,3,'Z']]" << "ab\ncdZ";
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
    QTest::newRow("two edits of one file apply in turn and write once")
        << "{'documentChanges': [{'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'A'}]}, {'textDocument': {'uri': 'file://R/a.txt'}, 'edits': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 2}}, 'newText': 'xx'}]}]}"
        << true << "" << 1 << QStringList{"a.txt", "xxpha\n"};
    QTest::newRow("a missing file is created with its folders")
        << "{'changes': {'file://R/new/deep/c.py': [{'range': {'start': {'line': 3, 'character': 0}, 'end': {'line': 3, 'character': 0}}, 'newText': 'x = 1\\n'}]}}"
        << true << "" << 1 << QStringList{"new/deep/c.py", "x = 1\n"};
    QTest::newRow("a UTF-8 byte-order mark is kept")
        << "{'changes': {'file://R/bom.txt': [{'range': {'start': {'line': 0, 'character': 0}, 'end': {'line': 0, 'character': 1}}, 'newText': 'X'}]}}"
        << true << "" << 1 << QStringList{"bom.txt", "<BOM>Xi\n"};
    QTest::newRow("only a create operation")
        << "{'documentChanges': [{'kind': 'create', 'uri': 'file://R/z.txt'}]}" << false << "Empty workspace edit" << 0
        << QStringList{"z.txt", "-"};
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
}

void TestLspEdits::workspaceEdit()
{
    QFETCH(QString, edit);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(int, changed);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    const QString outside = dir.path() + "/outside";
    writeFile(root + "/a.txt", "alpha\n");
    writeFile(root + "/sub/b.txt", "beta\n");
    writeFile(root + "/bom.txt", "\xEF\xBB\xBFhi\n");
    writeFile(root + "/bad.bin", "ok\xFF\xFE\n");
    QVERIFY(QDir().mkpath(root + "/dir.txt"));
    writeFile(outside + "/secret.txt", "secret\n");
    QVERIFY(QFile::link(outside, root + "/out"));
    QVERIFY(QFile::link(outside + "/secret.txt", root + "/outfile"));

    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);
    QSignalSpy mutated(&manager, &LspManager::filesMutated);

    edit.replace("file://R", "file://" + root).replace("file://O", "file://" + outside);
    const QJsonObject object = json(edit).object();
    QVERIFY(!object.isEmpty());
    int count = -1;
    QString message;
    QCOMPARE(manager.applyWorkspaceEditPublic(object, &count, &message), ok);
    if (ok) {
        QCOMPARE(count, changed);
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(mutated.size(), 1);
        QCOMPARE(mutated.first().first().value<QList<QString>>().size(), changed);
    } else {
        QVERIFY2(message.contains(error), qPrintable(message));
        QCOMPARE(count, -1);
        QCOMPARE(mutated.size(), 0);
        QCOMPARE(readAll(outside + "/secret.txt"), QByteArray("secret\n"));
        QVERIFY(!QFileInfo::exists(outside + "/new.txt"));
    }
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
    QCOMPARE(readAll(root + "/open.py"), QByteArray("x = 1\nz = 2\n"));
    QCOMPARE(readAll(root + "/cut.py"), QByteArray("a = 1\nc = 2\n"));
    QVERIFY(manager.isDocumentOpen(root + "/open.py"));
}

void TestLspEdits::noWorkspaceRefusesEverything()
{
    QTemporaryDir dir;
    writeFile(dir.path() + "/a.txt", "alpha\n");
    LspManager manager(nullptr);
    QString error;
    QVERIFY(!manager.applyWorkspaceEdit(changes({{LspManager::fileUri(dir.path() + "/a.txt"), "[[0,0,0,1,'A']]"}}),
                                        nullptr, &error));
    QVERIFY2(error.contains("outside the workspace"), qPrintable(error));
    QCOMPARE(readAll(dir.path() + "/a.txt"), QByteArray("alpha\n"));
}

VORLEX_TEST_MAIN(TestLspEdits)
#include "tst_lspedits.moc"

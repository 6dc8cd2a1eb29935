/*
 * Exercises the code index from its text scanners up to a rebuild over real folders, using fixed
 * expected values. Source text is cut into chunks, the chunks go into a hashed-vector store or a
 * BM25 index, and queries check which chunk ids come back, in which order and with which scores.
 * The index tests follow one call order: upsert, remove or restore documents, then
 * finalizeAfterIncremental, then search. The helpers build chunks and word lists whose counts are
 * known, so that scores can be worked out by hand. Preferences are swapped through an environment
 * variable that names a temporary INI file, which is process-wide state and is put back when the
 * scope ends.
 */
#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/codechunker.h"
#include "core/index/localembeddings.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <memory>

namespace {
bool writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile does not create folders, so without this a path such as "src/f000.cpp" in a fresh
    // temporary folder could not be opened.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure too, because the number of bytes written is compared with
    // the size asked for.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// "kind symbol first-last" of each chunk, joined with "; ".
QString outline(const QList<CodeChunk> &chunks)
{
    // A chunk without a symbol leaves two blanks in a row, which is why the expected strings read
    // "window  1-80" and "preamble  1-4".
    QStringList parts;
    for (const CodeChunk &chunk : chunks)
        parts.append(QStringLiteral("%1 %2 %3-%4").arg(chunk.kind, chunk.symbol).arg(chunk.startLine).arg(chunk.endLine));
    return parts.join(QStringLiteral("; "));
}

QString numberedLines(int count, int width = 0)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i) {
        QString line = QStringLiteral("line %1").arg(i);
        if (width > 0)
            line = line.leftJustified(width, QLatin1Char('x'));
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// Distinct lower-case words that the tokenizer keeps whole.
QString words(int from, int count)
{
    QStringList out;
    // The number becomes two letters in base 26: 0 gives "waa", 1 gives "wab", 26 gives "wba". It
    // must stay below 676, where the second letter would run past z; the highest used here is 599,
    // "wxb". Ranges that do not overlap share no word.
    for (int i = from; i < from + count; ++i)
        out.append(QStringLiteral("w") + QChar(u'a' + i / 26) + QChar(u'a' + i % 26));
    return out.join(QLatin1Char(' '));
}

// Builds a chunk by hand, without the chunker. The language is left unset, and the kind follows
// from whether a symbol is given.
CodeChunk chunk(const QString &path, const QString &text, const QString &symbol = QString())
{
    CodeChunk c;
    c.path = path;
    c.text = text;
    c.symbol = symbol;
    c.kind = symbol.isEmpty() ? QStringLiteral("window") : QStringLiteral("function");
    c.endLine = int(text.count(QLatin1Char('\n'))) + 1;
    return c;
}

// Settings from a temporary INI file for the lifetime of the object.
class IniSettings {
public:
    explicit IniSettings(const QByteArray &ini)
    {
        m_path = m_dir.filePath(QStringLiteral("settings.ini"));
        writeFile(m_path, ini);
        // The old value is read before it is overwritten, so that nested objects put their values
        // back in reverse order.
        m_previous = qgetenv("VORLEX_SETTINGS_INI");
        qputenv("VORLEX_SETTINGS_INI", m_path.toUtf8());
        // Made last, when the file is written and the variable already names it.
        m_settings = std::make_unique<AppSettings>();
    }
    // The settings object goes before the variable changes back, so it does not outlive the
    // environment it was made under.
    ~IniSettings()
    {
        m_settings.reset();
        qputenv("VORLEX_SETTINGS_INI", m_previous);
    }

private:
    // Declared first and therefore destroyed last: the folder and the INI file in it are there for
    // as long as the settings object.
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_previous;
    // A pointer, so that construction can wait until the constructor body has set the variable,
    // and so that the destructor can end it early.
    std::unique_ptr<AppSettings> m_settings;
};
} // namespace

// Qt Test runs the private slots in the order declared and calls a slot once for each row its
// partner ending in _data adds. The slots share no members; each builds its own stores and
// folders. As the class is defined in a source file, Q_OBJECT needs the moc output included at the
// end.
class TestCodebaseIndex : public QObject {
    Q_OBJECT
private slots:
    void scannersMatchPatterns_data();
    void scannersMatchPatterns();
    void languageForPath_data();
    void languageForPath();
    void chunkGoldens_data();
    void chunkGoldens();
    void longRegionsAreCut();
    void chunksOfQtHeaders();

    void splitIdentifier_data();
    void splitIdentifier();
    void featureSigns();
    void embedTextBounds();
    void recipeFollowsSettings();
    void relatedCodeScoresHigher();
    void storeAndTopK();

    void bm25Scores();
    void restoredCountsScoreAsTheirText_data();
    void restoredCountsScoreAsTheirText();
    void manyRestoredDocumentsScoreAsTheirText();
    void documentsAndTombstones();
    void searchFilters();
    void rebuildFromWorkspace();
    void rebuildHonoursPreferences();
};

// The rows fix these rules: the suffix is what follows the last dot of the file name, case is
// ignored, a suffix without a language of its own comes back as it is, and a dot in a folder name
// does not count.
void TestCodebaseIndex::languageForPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("language");
    QTest::newRow("upper-case header") << "include/foo.H" << "cpp";
    QTest::newRow("last suffix") << "archive.tar.gz" << "gz";
    QTest::newRow("dot file") << ".bashrc" << "bashrc";
    QTest::newRow("no suffix") << "src/Makefile" << "";
    QTest::newRow("dot in folder") << "a.b/readme" << "";
    QTest::newRow("typescript") << "web/app.tsx" << "typescript";
    QTest::newRow("kotlin as java") << "A.kt" << "java";
    QTest::newRow("markdown rules") << ".vorlex/rules/x.mdc" << "markdown";
}

void TestCodebaseIndex::languageForPath()
{
    QFETCH(QString, path);
    QFETCH(QString, language);
    QCOMPARE(CodeChunker::languageForPath(path), language);
}

void TestCodebaseIndex::chunkGoldens_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("chunks");

    // Even an empty file yields one chunk, since splitting an empty text gives one empty line.
    QTest::newRow("empty text") << "a.py" << "" << "window  1-1";
    QTest::newRow("python nesting")
        << "m.py" << "class A:\n    def f(self):\n        pass\n    def g(self):\n        pass\nclass B:\n    pass"
        << "class A 1-5; function f 2-3; function g 4-7; class B 6-7";
    QTest::newRow("python preamble") << "m.py" << "import os\nimport re\n\n# x\ndef run():\n    pass\n"
                                     << "preamble  1-4; function run 5-7";
    // The first four lines hold nothing but blanks, so no preamble is made, yet the function keeps
    // its true line numbers 5 and 6.
    QTest::newRow("blank preamble dropped") << "m.py" << "\n  \n\n\nasync def run():\n    pass"
                                            << "function run 5-6";
    QTest::newRow("typescript") << "w.ts"
                                << "import x from 'y';\nexport default class Foo {\n}\nexport const handler = async () => {\n};"
                                << "preamble  1-1; class Foo 2-5; function handler 4-5";
    QTest::newRow("cpp") << "b.cpp"
                         << "template <typename T> class Box {\n};\nenum class Color { Red };\nstatic int main(int argc, char **argv)\n{\n}"
                         << "class Box 1-2; class Color 3-6; function main 4-6";
    QTest::newRow("markdown") << "doc.md" << "intro\n# Title\ntext\n## Part two\nmore" << "preamble  1-1; section Title 2-3; section Part two 4-5";
    // Text without declarations is cut into windows of 80 lines that share 16: the second starts
    // at 65 and is capped at the last line, 100. A window that reaches the end is the last, so 80
    // lines make one window and 81 make two.
    QTest::newRow("text windows") << "notes.txt" << numberedLines(100) << "window  1-80; window  65-100";
    QTest::newRow("80 lines") << "data.json" << numberedLines(80) << "window  1-80";
    QTest::newRow("81 lines") << "x.unknown" << numberedLines(81) << "window  1-80; window  65-81";
    QTest::newRow("trailing line feed") << "x.txt" << "a\nb\n" << "window  1-3";
    // A language with declaration rules falls back to windows when no declaration is found.
    QTest::newRow("python without declarations") << "x.py" << "print(1)\n" << "window  1-2";
}

void TestCodebaseIndex::chunkGoldens()
{
    QFETCH(QString, path);
    QFETCH(QString, text);
    QFETCH(QString, chunks);
    const QList<CodeChunk> got = CodeChunker::chunkFile(path, text);
    QCOMPARE(outline(got), chunks);
    for (const CodeChunk &c : got) {
        QCOMPARE(c.path, path);
        QCOMPARE(c.language, CodeChunker::languageForPath(path));
    }
}

void TestCodebaseIndex::longRegionsAreCut()
{
    // Lines of 99 characters: a piece reaches 4000 on its 40th line.
    const QString text = QStringLiteral("def f():").leftJustified(99) + QLatin1Char('\n') + numberedLines(299, 99);
    // The region has 300 lines, and 40 lines with their line feeds make 4000 characters. That
    // gives seven full pieces and one of 20 lines, 281 to 300; unlike windows, the pieces do not
    // overlap.
    const QList<CodeChunk> got = CodeChunker::chunkFile(QStringLiteral("long.py"), text);
    QStringList ranges;
    for (const CodeChunk &c : got)
        ranges.append(QStringLiteral("%1-%2").arg(c.startLine).arg(c.endLine));
    QCOMPARE(ranges.join(QLatin1Char(' ')), QStringLiteral("1-40 41-80 81-120 121-160 161-200 201-240 241-280 281-300"));

    // The last piece of a region goes when it is blank; a blank piece cut earlier stays.
    const QString blankTail = QStringLiteral("def f():").leftJustified(99) + QLatin1Char('\n') + numberedLines(39, 99) + QStringLiteral("\n\n   \n");
    QCOMPARE(outline(CodeChunker::chunkFile(QStringLiteral("t.py"), blankTail)), QStringLiteral("function f 1-40"));
    const QString blankMiddle = QStringLiteral("def f():\n") + QString(QLatin1Char(' ')).repeated(5000) + QStringLiteral("\nend");
    QCOMPARE(outline(CodeChunker::chunkFile(QStringLiteral("t.py"), blankMiddle)),
             QStringLiteral("function f 1-2; function f 3-3"));
}

// Every chunk of every installed Qt header is a run of whole lines that holds
// exactly those lines, and together they leave no non-blank line out.
void TestCodebaseIndex::chunksOfQtHeaders()
{
    const QString headers = QLibraryInfo::path(QLibraryInfo::HeadersPath);
    QDirIterator it(headers, {QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    // The cap bounds the run time on large Qt installations; which files are taken depends on the
    // order in which the iterator finds them.
    while (it.hasNext() && files < 600) {
        const QString path = it.next();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        const QStringList lines = text.split(QLatin1Char('\n'));
        const QString rel = QDir(headers).relativeFilePath(path);
        const QList<CodeChunk> chunks = CodeChunker::chunkFile(rel, text);
        QVERIFY(!chunks.isEmpty());
        // One entry more than there are lines, so that the index is the 1-based line number; entry
        // 0 stays unused.
        QList<bool> covered(lines.size() + 1, false);
        for (const CodeChunk &c : chunks) {
            QVERIFY2(c.startLine >= 1 && c.startLine <= c.endLine && c.endLine <= lines.size(), qPrintable(rel));
            QCOMPARE(c.text, lines.mid(c.startLine - 1, c.endLine - c.startLine + 1).join(QLatin1Char('\n')));
            QCOMPARE(c.language, QStringLiteral("cpp"));
            // A piece closes on the line that takes it to the limit, so without its last line it
            // must lie below 4000. Windows are exempt because they are cut by line count, whatever
            // their size.
            if (c.kind != QLatin1String("window"))
                QVERIFY2(c.text.size() - lines.at(c.endLine - 1).size() < 4000, qPrintable(rel));
            // Preambles and windows belong to no declaration and may lack a name; a chunk of
            // another kind must carry one.
            QVERIFY(c.kind == QLatin1String("preamble") || c.kind == QLatin1String("window") || !c.symbol.isEmpty());
            for (int l = c.startLine; l <= c.endLine; ++l)
                covered[l] = true;
        }
        // Blank lines may be left out, because blank preambles and blank last pieces are dropped.
        for (int l = 1; l <= lines.size(); ++l) {
            if (!covered.at(l) && !lines.at(l - 1).trimmed().isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1: line %2 in no chunk").arg(rel).arg(l)));
        }
        ++files;
    }
    // Guards against a missing or nearly empty header folder, where the loop would pass without
    // having checked much.
    QVERIFY(files > 100);
}

// The whole identifier in lower case comes first, then its parts in order. Parts of one letter and
// digits are dropped, and an identifier with a single part is listed once.
void TestCodebaseIndex::splitIdentifier_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QStringList>("words");
    // The last capital of a run belongs to the word after it, so the split falls between L and P
    // and not after the P.
    QTest::newRow("acronym then word") << "HTMLParser" << QStringList{"htmlparser", "html", "parser"};
    QTest::newRow("snake case") << "get_user_id" << QStringList{"get_user_id", "get", "user", "id"};
    QTest::newRow("one-letter tail") << "getX" << QStringList{"getx", "get"};
    QTest::newRow("digits") << "utf8Decode" << QStringList{"utf8decode", "utf", "decode"};
    QTest::newRow("all capitals") << "ABC" << QStringList{"abc"};
    QTest::newRow("single character") << "a" << QStringList{};
    QTest::newRow("kebab case") << "my-css-class" << QStringList{"my-css-class", "my", "css", "class"};
    QTest::newRow("non-ascii letters") << "größeÄnderung" << QStringList{"größeänderung", "größe", "änderung"};
}

void TestCodebaseIndex::splitIdentifier()
{
    QFETCH(QString, identifier);
    QFETCH(QStringList, words);
    QCOMPARE(SearchTokens::splitIdentifier(identifier), words);
}

// Sign and slot come from different bits: both signs occur on odd and on even slots.
void TestCodebaseIndex::featureSigns()
{
    LocalEmbeddings::Vector v{};
    LocalEmbeddings::addFeature(&v, QStringLiteral("x"), 1.0f);
    // A feature of one character is ignored and leaves the vector at zero.
    QCOMPARE(v, LocalEmbeddings::Vector{});
    // A null vector must be accepted; the check is that the call returns.
    LocalEmbeddings::addFeature(nullptr, QStringLiteral("xy"), 1.0f);

    // The first index is the parity of the slot, the second whether the value there is positive.
    bool seen[2][2] = {};
    for (int i = 0; i < 400; ++i) {
        // A fresh vector for each feature, so that two features that fall on one slot cannot add
        // up or cancel out.
        LocalEmbeddings::Vector one{};
        LocalEmbeddings::addFeature(&one, QStringLiteral("feature%1").arg(i), 1.0f);
        for (int slot = 0; slot < LocalEmbeddings::kDimensions; ++slot) {
            if (one[slot] != 0)
                seen[slot % 2][one[slot] > 0] = true;
        }
    }
    QVERIFY(seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1]);

    // Dividing by the length of a zero vector would fill it with NaN, which does not compare equal
    // to zero. It has to come back unchanged.
    LocalEmbeddings::Vector zero{};
    LocalEmbeddings::normalize(&zero);
    QCOMPARE(zero, LocalEmbeddings::Vector{});
}

void TestCodebaseIndex::embedTextBounds()
{
    QCOMPARE(LocalEmbeddings::embedText(QString()), LocalEmbeddings::Vector{});
    // Two punctuation characters hold no word and give no feature, so the result is the zero
    // vector, as for an empty text.
    QCOMPARE(LocalEmbeddings::embedText(QStringLiteral("+-")), LocalEmbeddings::Vector{});
    const LocalEmbeddings::Vector some = LocalEmbeddings::embedText(QStringLiteral("parseConfig"));
    QVERIFY(std::abs(LocalEmbeddings::cosine(some, some) - 1.0f) < 1e-5f);

    // Character grams stop at the first 8000 code units; the full recipe's
    // 5-gram at 7997 still reaches unit 8001.
    QString text;
    // Punctuation alone gives no word features, so any difference between the embeddings below
    // must come from character grams. The percent sign is not among the eight characters and
    // therefore is a real change wherever it is put.
    for (int i = 0; i < 9000; ++i)
        text.append(QLatin1Char("+-*/=<>!"[i % 8]));
    QString at8001 = text;
    at8001[8001] = QLatin1Char('%');
    QString at8002 = text;
    at8002[8002] = QLatin1Char('%');
    // The gram that starts at 7997 covers units 7997 to 8001, so a change at 8002 must go unseen
    // while one at 8001 must show.
    QCOMPARE(LocalEmbeddings::embedText(at8002), LocalEmbeddings::embedText(text));
    QVERIFY(LocalEmbeddings::embedText(at8001) != LocalEmbeddings::embedText(text));
}

// Past the first 8000 code units only the full recipe's 5-grams still see a
// change at unit 8001: the compact recipe ignores it.
void TestCodebaseIndex::recipeFollowsSettings()
{
    QString text;
    for (int i = 0; i < 9000; ++i)
        text.append(QLatin1Char("+-*/=<>!"[i % 8]));
    QString changed = text;
    changed[8001] = QLatin1Char('%');
    // Both texts are embedded anew on each call, so the answer reflects the settings in force at
    // that moment.
    const auto sees = [&] { return LocalEmbeddings::embedText(changed) != LocalEmbeddings::embedText(text); };

    QVERIFY(sees());
    {
        IniSettings settings("[prefs]\nembedding_model=hashed_compact\n");
        QVERIFY(!sees());
    }
    // The compact recipe must end with its settings object; a recipe kept from the previous block
    // would fail here.
    QVERIFY(sees());
    {
        IniSettings settings("[prefs]\nembedding_model=hashed_wide\n");
        QVERIFY(sees());
    }
    {
        // The model name is compared with case: this spelling does not select the compact recipe,
        // so the full one is used.
        IniSettings settings("[prefs]\nembedding_model=Hashed_Compact\n");
        QVERIFY(sees());
    }
}

// Four chunks from different fields are each asked for in words that differ from their code, such
// as "parse the config file" for parseConfigFile.
void TestCodebaseIndex::relatedCodeScoresHigher()
{
    LocalEmbeddings store;
    store.upsertChunk(1, chunk(QStringLiteral("config.cpp"),
                               QStringLiteral("bool parseConfigFile(const QString &path)\n{\n    QFile configFile(path);\n"
                                              "    return readConfigEntries(configFile);\n}"),
                               QStringLiteral("parseConfigFile")));
    store.upsertChunk(2, chunk(QStringLiteral("paint.cpp"),
                               QStringLiteral("void Widget::paintEvent(QPaintEvent *event)\n{\n    QPainter painter(this);\n"
                                              "    painter.fillRect(rect(), palette().window());\n}"),
                               QStringLiteral("paintEvent")));
    store.upsertChunk(3, chunk(QStringLiteral("users.sql"),
                               QStringLiteral("SELECT id, name FROM users WHERE active = 1 ORDER BY name;")));
    store.upsertChunk(4, chunk(QStringLiteral("net.cpp"),
                               QStringLiteral("void Client::sendRequest(const QUrl &url)\n{\n    m_manager->get(QNetworkRequest(url));\n}"),
                               QStringLiteral("sendRequest")));

    const QList<QPair<QString, int>> queries{{QStringLiteral("parse the config file"), 1},
                                             {QStringLiteral("paint event painter fill"), 2},
                                             {QStringLiteral("select active users by name"), 3},
                                             {QStringLiteral("send network request url"), 4}};
    for (const auto &[query, expected] : queries) {
        const LocalEmbeddings::Scored top = store.topK(query, 4);
        // Also protects the accesses below: QCOMPARE leaves the function on failure, so at(1) is
        // not reached on a shorter list.
        QCOMPARE(top.size(), 4);
        QCOMPARE(top.first().first, expected);
        // Unrelated chunks stay well below the related one.
        QVERIFY2(top.at(1).second < top.first().second - 0.1f, qPrintable(query));
    }
}

void TestCodebaseIndex::storeAndTopK()
{
    LocalEmbeddings store;
    store.upsertChunk(5, chunk(QStringLiteral("a"), QStringLiteral("alpha beta")));
    store.upsertChunk(6, chunk(QStringLiteral("b"), QStringLiteral("gamma delta")));
    store.upsertChunk(7, chunk(QStringLiteral("c"), QStringLiteral("alpha gamma")));
    // Storing an id again replaces the chunk and moves it to the end, hence the order 6, 7, 5; its
    // old words no longer count.
    store.upsertChunk(5, chunk(QStringLiteral("a"), QStringLiteral("epsilon")));
    QCOMPARE(store.ids(), (QList<int>{6, 7, 5}));
    store.removeChunk(42);
    QCOMPARE(store.size(), 3);

    // An empty id set means no filter, and topK ranks without a minimum score: all three chunks
    // come back, even the one that says "epsilon".
    QCOMPARE(store.topKFiltered(QStringLiteral("gamma"), 10, {}).size(), 3);
    // Here the set is not empty but names no stored chunk, so nothing is left to rank.
    QVERIFY(store.topKFiltered(QStringLiteral("gamma"), 10, {1, 2}).isEmpty());
    QVERIFY(store.topKFiltered(QStringLiteral("gamma"), 0, {}).isEmpty());
    // Chunk 6 also holds "gamma" but is not in the set. Of the two allowed, 7 holds the word and 5
    // now holds "epsilon", so 7 leads.
    const LocalEmbeddings::Scored filtered = store.topKFiltered(QStringLiteral("gamma"), 10, {5, 7});
    QCOMPARE(filtered.size(), 2);
    QCOMPARE(filtered.first().first, 7);
    const LocalEmbeddings::Scored all = store.topK(QStringLiteral("alpha gamma"), 2);
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.first().first, 7);
    QVERIFY(all.first().second >= all.last().second);
    store.clear();
    QVERIFY(store.topK(QStringLiteral("gamma"), 3).isEmpty());
}

void TestCodebaseIndex::restoredCountsScoreAsTheirText_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("into");
    const QList<std::pair<const char *, const char *>> queries{{"word in one document", "omega"},
                                                               {"word in every document", "wab"},
                                                               {"symbol weighed double", "parse"},
                                                               {"two words", "omega parse"},
                                                               {"word of a removed document", "gone"}};
    // Five queries by three targets make 15 rows. The target is passed as text, and the test picks
    // its setup by comparing that text, so the wording must be changed in both places together.
    for (const auto &[name, query] : queries) {
        for (const char *into : {"an index holding words", "an empty index", "an empty index, a word stored twice"})
            QTest::addRow("%s, into %s", name, into) << QString::fromLatin1(query) << QString::fromLatin1(into);
    }
}

// Documents restored from the counts of an earlier index, into an index that
// numbers its words in another order, rank and score as the ones made from
// their text, and take no snippet.
void TestCodebaseIndex::restoredCountsScoreAsTheirText()
{
    QFETCH(QString, query);
    QFETCH(QString, into);
    CodebaseIndex made(nullptr);
    made.upsertChunk(1, chunk(QStringLiteral("a.txt"), QStringLiteral("omega ") + words(0, 9) + QStringLiteral("\nomega")));
    made.upsertChunk(2, chunk(QStringLiteral("b.cpp"), QStringLiteral("int parse();\n") + words(0, 4),
                              QStringLiteral("parse")));
    made.upsertChunk(3, chunk(QStringLiteral("c.txt"), words(0, 20)));
    // Added and removed before the snapshot, so that the word lists know "gone" while no live
    // document holds it, and the count of documents with "omega" has to drop back to one.
    made.upsertChunk(4, chunk(QStringLiteral("d.txt"), QStringLiteral("gone omega")));
    made.removeChunk(4);
    made.finalizeAfterIncremental();
    const CodebaseIndex::TermSnapshot snapshot = made.termSnapshot();
    QCOMPARE(snapshot.byChunk.size(), 3);

    CodebaseIndex restored(nullptr);
    const bool holding = into == QLatin1String("an index holding words");
    // Words the restored index numbered first.
    if (holding)
        restored.upsertChunk(90, chunk(QStringLiteral("z.txt"), words(19, 2) + QStringLiteral(" parse")));
    // In the "twice" case the first word also stands at the end of the list under a second number;
    // restoring must still give the same hits and scores.
    QStringList stored = snapshot.words;
    if (into.endsWith(QLatin1String("twice")))
        stored.append(stored.first());
    QList<CodebaseIndex::Doc> docs;
    // The chunks carry no text, so whatever the restored index knows of the words must come from
    // the snapshot. Their order matches the ids 1 to 3 used above.
    for (const CodeChunk &c : {chunk(QStringLiteral("a.txt"), QString()), chunk(QStringLiteral("b.cpp"), QString(), QStringLiteral("parse")),
                               chunk(QStringLiteral("c.txt"), QString())}) {
        const int id = int(docs.size()) + 1;
        CodebaseIndex::Doc doc;
        doc.chunkId = id;
        doc.path = c.path;
        // Path and symbol are needed as well as the counts, because a query word found in either
        // can raise the score.
        doc.symbol = c.symbol;
        doc.kind = c.kind;
        doc.length = snapshot.byChunk.value(id).length;
        doc.terms = snapshot.byChunk.value(id).terms;
        docs.append(doc);
    }
    // Restoring comes before chunk 90 is removed, so the words of that chunk already hold numbers
    // when the stored list is mapped onto the index. Removing it afterwards brings the document
    // count and the average length back in line with the first index.
    restored.restoreDocs(stored, docs);
    if (holding)
        restored.removeChunk(90);
    restored.finalizeAfterIncremental();
    QCOMPARE(restored.documentCount(), 3);

    const QList<CodebaseHit> expected = made.search(query, 10, {});
    const QList<CodebaseHit> hits = restored.search(query, 10, {});
    QCOMPARE(hits.size(), expected.size());
    for (qsizetype i = 0; i < hits.size(); ++i) {
        QCOMPARE(hits.at(i).chunkId, expected.at(i).chunkId);
        QVERIFY2(std::abs(hits.at(i).score - expected.at(i).score) < 1e-9, qPrintable(hits.at(i).path));
        // Snippets are cut from the text, and restored documents have none.
        QVERIFY(hits.at(i).snippet.isEmpty());
    }
}

// Enough documents that every core fills its own part of the lists: a
// restored index ranks and scores as the one made from the text, and a
// document removed after the restore leaves no hit behind.
void TestCodebaseIndex::manyRestoredDocumentsScoreAsTheirText()
{
    // The 3000 documents get words of different rarity: the first group repeats every 7 documents,
    // the second every 97, the last every 400, and "only" with its number is repeated one to three
    // times to vary the frequency.
    CodebaseIndex made(nullptr);
    QList<CodeChunk> chunks;
    for (int i = 0; i < 3000; ++i) {
        // Words shared by many documents, by some and by one.
        const QString text = words(i % 7, 3) + QLatin1Char(' ') + words(20 + i % 97, 2) + QLatin1Char(' ')
            + QStringLiteral("only%1 ").arg(i).repeated(1 + i % 3) + words(200 + i % 400, 1);
        chunks.append(chunk(QStringLiteral("d%1/f%2.txt").arg(i % 13).arg(i), text));
        made.upsertChunk(i + 1, chunks.last());
    }
    made.finalizeAfterIncremental();
    const CodebaseIndex::TermSnapshot snapshot = made.termSnapshot();
    CodebaseIndex restored(nullptr);
    QList<CodebaseIndex::Doc> docs;
    for (int i = 0; i < chunks.size(); ++i) {
        CodebaseIndex::Doc doc;
        doc.chunkId = i + 1;
        doc.path = chunks.at(i).path;
        doc.kind = chunks.at(i).kind;
        doc.length = snapshot.byChunk.value(i + 1).length;
        doc.terms = snapshot.byChunk.value(i + 1).terms;
        docs.append(doc);
    }
    restored.restoreDocs(snapshot.words, docs);
    restored.finalizeAfterIncremental();
    QCOMPARE(restored.documentCount(), made.documentCount());
    // A failed check leaves this lambda, not the test function, so the remaining queries still
    // run. Many documents score alike for the shared words, so comparing ids also requires both
    // indexes to break ties in the same way.
    const auto same = [&](const QString &query) {
        const QList<CodebaseHit> expected = made.search(query, 50, {});
        const QList<CodebaseHit> hits = restored.search(query, 50, {});
        QCOMPARE(hits.size(), expected.size());
        for (qsizetype i = 0; i < hits.size(); ++i) {
            QCOMPARE(hits.at(i).chunkId, expected.at(i).chunkId);
            QVERIFY2(std::abs(hits.at(i).score - expected.at(i).score) < 1e-9, qPrintable(query));
        }
    };
    // Runs from a word held by every seventh document to one held by eight of them, and includes
    // the word of the last document, which would be missed if the end of the list were lost.
    for (const QString &query : {words(0, 1), words(3, 2), words(25, 1) + QStringLiteral(" only17"),
                                 QStringLiteral("only2999"), words(210, 1)})
        same(query);
    // Chunk 18 is the document made with i = 17. It leaves both indexes, so the document counts
    // and average lengths behind the scores still agree.
    made.removeChunk(18);
    restored.removeChunk(18);
    made.finalizeAfterIncremental();
    restored.finalizeAfterIncremental();
    same(QStringLiteral("only17"));
    same(words(3, 2));
}

void TestCodebaseIndex::bm25Scores()
{
    CodebaseIndex index(nullptr);
    QVERIFY(index.search(QStringLiteral("wbk"), 5, {}).isEmpty());
    QCOMPARE(index.documentCount(), 0);

    // One document of length 10, the token's frequency 1.
    index.upsertChunk(1, chunk(QStringLiteral("x/notes.txt"), words(0, 10)));
    index.finalizeAfterIncremental();
    QList<CodebaseHit> hits = index.search(QStringLiteral("wab"), 5, {});
    QCOMPARE(hits.size(), 1);
    // With one document, which also holds the word, the rarity factor is ln(1 + 0.5 / 1.5) =
    // ln(4/3). The length equals the average and the frequency is 1, so the other factor is 1 *
    // 2.2 / (1 + 1.2) = 1.
    QVERIFY(std::abs(hits.first().score - std::log(4.0 / 3.0)) < 1e-9);
    index.clearDocs();
    index.upsertChunk(1, chunk(QStringLiteral("x/wab.txt"), words(0, 10)));
    index.finalizeAfterIncremental();
    // A query word found in the path adds a flat 0.35. The rest of the score is as before, so the
    // path does not enter the word counts.
    QVERIFY(std::abs(index.search(QStringLiteral("wab"), 5, {}).first().score - (std::log(4.0 / 3.0) + 0.35)) < 1e-9);

    // Three documents, average length 10; a length-20 document holds the token on two lines.
    index.clearDocs();
    index.upsertChunk(1, chunk(QStringLiteral("a"), QStringLiteral("omega ") + words(0, 9) + QStringLiteral("\nomega ")
                                                         + words(9, 9)));
    index.upsertChunk(2, chunk(QStringLiteral("b"), words(30, 5)));
    index.upsertChunk(3, chunk(QStringLiteral("c"), words(40, 5)));
    index.finalizeAfterIncremental();
    hits = index.search(QStringLiteral("omega"), 5, {});
    QCOMPARE(hits.size(), 1);
    // Rarity is ln(1 + 2.5 / 1.5) = 0.98083. Frequency 2 at twice the average length gives 2 * 2.2
    // / (2 + 1.2 * (0.25 + 0.75 * 2)) = 4.4 / 4.1 = 1.07317, and the product is 1.05260.
    QVERIFY(std::abs(hits.first().score - 1.05260) < 1e-5);

    // The symbol counts twice through upsertChunk; the same chunk from a rebuild counts once.
    index.clearDocs();
    index.upsertChunk(9, chunk(QStringLiteral("p.txt"), QStringLiteral("parse"), QStringLiteral("parse")));
    index.finalizeAfterIncremental();
    // The frequency is 3, one from the text and two from the symbol. The 0.35 comes from the
    // symbol here, since the path "p.txt" does not hold the word.
    const double upsertScore = 3 * 2.2 / (3 + 1.2) * std::log(4.0 / 3.0) + 0.35;
    QVERIFY(std::abs(index.search(QStringLiteral("parse"), 5, {}).first().score - upsertScore) < 1e-9);

    // A token three times on one line counts once; digits, punctuation and one-letter words find nothing.
    index.clearDocs();
    index.upsertChunk(1, chunk(QStringLiteral("q.txt"), QStringLiteral("zeta zeta zeta\n") + words(0, 9)));
    index.finalizeAfterIncremental();
    QVERIFY(std::abs(index.search(QStringLiteral("zeta"), 5, {}).first().score - std::log(4.0 / 3.0)) < 1e-9);
    QVERIFY(index.search(QStringLiteral("a b 42 ++ ;"), 5, {}).isEmpty());
    // Words in Arabic script are indexed too, although the identifier rules do not cover them.
    index.upsertChunk(2, chunk(QStringLiteral("fa.md"), QStringLiteral("متن فارسی")));
    index.finalizeAfterIncremental();
    QCOMPARE(index.search(QStringLiteral("فارسی"), 5, {}).size(), 1);
    QVERIFY(index.search(QStringLiteral("   "), 5, {}).isEmpty());
    QVERIFY(index.search(QStringLiteral("zeta"), 0, {}).isEmpty());
    QVERIFY(index.searchJson(QStringLiteral("a"), 5, {}).isEmpty());
}

void TestCodebaseIndex::documentsAndTombstones()
{
    CodebaseIndex index(nullptr);
    index.upsertChunk(1, chunk(QStringLiteral("a.cpp"), QStringLiteral("alpha beta")));
    index.upsertChunk(1, chunk(QStringLiteral("a.cpp"), QStringLiteral("gamma delta")));
    index.upsertChunk(2, chunk(QStringLiteral("b.cpp"), QStringLiteral("+ - 1")));
    // The second upsert replaced the first under the same id, and chunk 2 yields no words and so
    // makes no document.
    QCOMPARE(index.documentCount(), 1);
    // The document is counted already, but a search finds nothing until the index is finalized.
    QVERIFY(index.search(QStringLiteral("gamma"), 5, {}).isEmpty());
    index.finalizeAfterIncremental();
    QVERIFY(index.isReady());
    QVERIFY(index.search(QStringLiteral("alpha"), 5, {}).isEmpty());
    QCOMPARE(index.search(QStringLiteral("gamma"), 5, {}).size(), 1);

    index.upsertChunk(3, chunk(QStringLiteral("c.cpp"), numberedLines(30) + QStringLiteral("\nneedle"), QStringLiteral("find")));
    index.finalizeAfterIncremental();
    const QJsonArray json = index.searchJson(QStringLiteral("needle"), 5, {});
    QCOMPARE(json.size(), 1);
    const QJsonObject hit = json.first().toObject();
    QCOMPARE(hit.keys(), (QStringList{"end_line", "kind", "path", "score", "snippet", "start_line", "symbol"}));
    QCOMPARE(hit.value(QStringLiteral("snippet")).toString(), numberedLines(12));
    QCOMPARE(hit.value(QStringLiteral("end_line")).toInt(), 31);
    QCOMPARE(index.search(QStringLiteral("needle"), 5, {}).first().chunkId, 3);

    index.removeChunk(3);
    // An unknown id is ignored; the count stays at the one document left.
    index.removeChunk(77);
    QCOMPARE(index.documentCount(), 1);
    // Setting a workspace, even a null one, makes the index not ready but keeps its documents: the
    // next finalize brings the hit back without another upsert.
    index.setWorkspace(nullptr);
    QVERIFY(!index.isReady());
    QVERIFY(index.search(QStringLiteral("gamma"), 5, {}).isEmpty());
    index.finalizeAfterIncremental();
    QCOMPARE(index.search(QStringLiteral("gamma"), 5, {}).size(), 1);
}

void TestCodebaseIndex::searchFilters()
{
    CodebaseIndex index(nullptr);
    index.upsertChunk(1, chunk(QStringLiteral("src/a.cpp"), QStringLiteral("token")));
    index.upsertChunk(2, chunk(QStringLiteral("lib/src/b.cpp"), QStringLiteral("token")));
    index.upsertChunk(3, chunk(QStringLiteral("Src/c.cpp"), QStringLiteral("token")));
    index.upsertChunk(4, chunk(QStringLiteral("d.cpp"), QStringLiteral("token\ntoken\ntoken")));
    index.finalizeAfterIncremental();
    // The filter is a prefix of the path and respects case, so "lib/src/b.cpp" and "Src/c.cpp" are
    // both out.
    const QList<CodebaseHit> hits = index.search(QStringLiteral("token"), 10, {QStringLiteral("src/")});
    QCOMPARE(hits.size(), 1);
    QCOMPARE(hits.first().path, QStringLiteral("src/a.cpp"));
    const QList<CodebaseHit> all = index.search(QStringLiteral("token"), 2, {});
    QCOMPARE(all.size(), 2);
    // Its frequency of 3 outweighs its greater length. The average length is 6 / 4 = 1.5, so it
    // gets 6.6 / 5.1 = 1.29 against 2.2 / 1.9 = 1.16 for the others, times the same rarity factor.
    QCOMPARE(all.first().path, QStringLiteral("d.cpp"));
}

void TestCodebaseIndex::rebuildFromWorkspace()
{
    QTemporaryDir outside;
    // This word stands in no file of the workspace, so one hit for it proves that a link was
    // followed out.
    QVERIFY(writeFile(outside.filePath(QStringLiteral("secret/leak.cpp")), "int zqxoutsidezq = 1;\n"));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("single.cpp")), "int zqxoutsidezq = 2;\n"));
    QTemporaryDir extraParent;
    const QString extra = extraParent.filePath(QStringLiteral("lib"));
    QVERIFY(writeFile(extra + QStringLiteral("/util.h"), "int zqxextrahelper();\n"));

    QTemporaryDir dir;
    // The temporary folder may itself be reached through a link; the resolved path keeps that from
    // mixing with the links under test.
    const QString root = QDir(dir.path()).canonicalPath();
    for (int i = 0; i < 450; ++i)
        QVERIFY(writeFile(root + QStringLiteral("/src/f%1.cpp").arg(i, 3, 10, QLatin1Char('0')),
                          QStringLiteral("int commonValue%1() { return sharedToken; }\n").arg(i).toUtf8()));
    // Skipped files stand where the walk reaches them last.
    QVERIFY(writeFile(root + QStringLiteral("/zz/big.cpp"), QByteArray(5000, 'a')));
    // Holds plain text that would be searchable, so it is the file type and not the content that
    // keeps it out.
    QVERIFY(writeFile(root + QStringLiteral("/zz/image.png"), "sharedToken"));
    QVERIFY(writeFile(root + QStringLiteral("/zz/empty.cpp"), ""));
    QVERIFY(writeFile(root + QStringLiteral("/zz/swapped.cpp"), "int harmless;"));
    QVERIFY(writeFile(root + QStringLiteral("/.hidden/h.cpp"), "int hiddenThing;"));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret")), root + QStringLiteral("/linkdir")));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("single.cpp")), root + QStringLiteral("/src/linked.cpp")));

    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(root).ok);
    QVERIFY(workspace.addExtraFolder(extra));
    CodebaseIndex index(&workspace);
    QSignalSpy progress(&index, &CodebaseIndex::indexProgress);
    QSignalSpy ready(&index, &CodebaseIndex::indexReady);

    // A file listed by the walk turns into a link leading out before it is read.
    connect(&index, &CodebaseIndex::indexProgress, this, [&](int done) {
        // The files in zz come last in the walk, so at 200 files the swapped one is already listed
        // but not yet read.
        if (done == 200) {
            QFile::remove(root + QStringLiteral("/zz/swapped.cpp"));
            QFile::link(outside.filePath(QStringLiteral("single.cpp")), root + QStringLiteral("/zz/swapped.cpp"));
        }
    });
    index.rebuild(8000, 4096);
    QCOMPARE(ready.size(), 1);
    // Without this check a swap that failed would leave the harmless file in place, and the search
    // below would pass without testing anything.
    QVERIFY(QFileInfo(root + QStringLiteral("/zz/swapped.cpp")).isSymLink());
    QVERIFY(index.isReady());
    for (const CodebaseHit &hit : index.search(QStringLiteral("zqxoutsidezq"), 10, {}))
        QFAIL(qPrintable(hit.path));
    // Folders that begin with a dot are walked like others.
    QCOMPARE(index.search(QStringLiteral("hiddenThing"), 10, {}).size(), 1);
    QVERIFY(index.search(QStringLiteral("aaaa"), 10, {}).isEmpty());
    const QList<CodebaseHit> extraHits = index.search(QStringLiteral("zqxextrahelper"), 10, {});
    QCOMPARE(extraHits.size(), 1);
    // Files of an extra folder appear under "@extra/" and the name of that folder, here "lib".
    QCOMPARE(extraHits.first().path, QStringLiteral("@extra/lib/util.h"));
    QCOMPARE(index.search(QStringLiteral("commonValue17"), 10, {QStringLiteral("src/")}).first().path,
             QStringLiteral("src/f017.cpp"));
    // Progress comes after every 200 files. The rebuild takes 452 files, 450 in src, one hidden
    // and one extra, so it reports 200 and 400 and sends nothing at the end.
    QCOMPARE(progress.size(), 2);
    QCOMPARE(progress.at(1), (QList<QVariant>{400, 8000}));

    // The file limit counts files handed to indexing only.
    index.rebuild(400, 4096);
    QCOMPARE(ready.size(), 2);
    QCOMPARE(ready.last().first().toInt(), index.documentCount());
    // The src folder alone has more files than the limit. Each of these small files makes one
    // chunk, so 400 files give 400 documents.
    QCOMPARE(index.documentCount(), 400);
    QCOMPARE(progress.last(), (QList<QVariant>{400, 400}));
}

void TestCodebaseIndex::rebuildHonoursPreferences()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("a.cpp")), "int value;"));
    EventBus bus;
    WorkspaceService workspace(&bus);
    CodebaseIndex index(&workspace);
    QSignalSpy ready(&index, &CodebaseIndex::indexReady);
    // No folder is open yet, so the rebuild returns without announcing a finished index.
    index.rebuild(100, 1000);
    QCOMPARE(ready.size(), 0);
    QVERIFY(workspace.open(dir.path()).ok);
    {
        // Switching the index off stops the rebuild before it stores anything and also keeps
        // indexReady from being sent. The same call after this block works, so the preference is
        // read at each rebuild.
        IniSettings settings("[prefs]\ngrep_index_enabled=false\n");
        index.rebuild(100, 1000);
        QCOMPARE(ready.size(), 0);
        QCOMPARE(index.documentCount(), 0);
    }
    index.rebuild(100, 1000);
    QCOMPARE(ready.size(), 1);
    QCOMPARE(index.documentCount(), 1);
}

void TestCodebaseIndex::scannersMatchPatterns_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("code line") << QStringLiteral("int parseConfig_v2(const char *argv[]) { return x9 + _a; }");
    QTest::newRow("digits before letters") << QStringLiteral("9abc 12 3_x a1b2 __ _ a");
    QTest::newRow("kebab and pipes") << QStringLiteral("foo-bar|baz__qux -a- |b|");
    // Covers a single letter standing alone, a run enclosed by Latin letters, and U+0600 and
    // U+06FF, the two ends of the Arabic block, where a range check is easily off by one.
    QTest::newRow("arabic runs") << QStringLiteral("\u0645\u062b\u0627\u0644 \u0645 x\u0645\u062b\u06FF\u0600y");
    QTest::newRow("non-ascii letters") << QStringLiteral("caf\u00e9Latte na\u00efve \u00dfx");
    // The length is given because the text contains a NUL, at which a search for the terminator
    // would stop after "ab".
    QTest::newRow("control and nul") << QString::fromUtf16(u"ab\u0000cd\u0001ef\n\tgh", 12);
    QTest::newRow("empty") << QString();
}

// The hand scanners stand in for the two patterns: the same runs, in order.
void TestCodebaseIndex::scannersMatchPatterns()
{
    QFETCH(QString, text);
    const auto viaPattern = [&](const QRegularExpression &re) {
        QStringList out;
        for (auto it = re.globalMatch(text); it.hasNext();)
            out.append(it.next().captured(0));
        return out;
    };
    // The scanners return views into the text without copying it, so the text must outlive them;
    // toString makes the copies that are compared.
    const auto viaScanner = [](const QList<QStringView> &views) {
        QStringList out;
        for (const QStringView view : views)
            out.append(view.toString());
        return out;
    };
    QCOMPARE(viaScanner(SearchTokens::identifiers(text)), viaPattern(SearchTokens::identifierPattern()));
    QCOMPARE(viaScanner(SearchTokens::arabicRuns(text)), viaPattern(SearchTokens::arabicPattern()));
    // The whole text is added to its identifiers, so that splitIdentifier also meets blanks,
    // brackets and control characters.
    for (const QString &identifier : viaPattern(SearchTokens::identifierPattern()) + QStringList{text}) {
        static const QRegularExpression separators(QStringLiteral("[|_\\-]+"));
        const QStringList pieces = identifier.split(separators, Qt::SkipEmptyParts);
        const QStringList split = SearchTokens::splitIdentifier(identifier);
        for (const QString &piece : pieces) {
            // Pieces of one character are dropped by the splitter and so are not looked for, and
            // an identifier with a single piece is left unchecked here. For "foo-bar|baz__qux" the
            // words foo, bar, baz and qux must all be present.
            if (piece.size() >= 2 && pieces.size() > 1)
                QVERIFY2(split.contains(piece.toLower()), qPrintable(piece));
        }
    }
}

VORLEX_TEST_MAIN(TestCodebaseIndex)
#include "tst_codebaseindex.moc"

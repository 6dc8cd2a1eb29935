// The areas of core/, app/ and ui/ include only areas below their own, in the
// order of cmake/layers.txt.
#include "tests/support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// The lines of a source file; an unreadable one is a problem of its own.
std::optional<QList<QByteArray>> linesOf(const QString &root, const QString &path, QStringList *problems)
{
    QFile file(root + QLatin1Char('/') + path);
    if (!file.open(QIODevice::ReadOnly)) {
        problems->append(path + QStringLiteral(": cannot be read"));
        return std::nullopt;
    }
    // Splitting keeps blank lines and leaves a single empty element for an empty file, so callers
    // can count elements to get line numbers.
    return file.readAll().split('\n');
}

// Relative to the root being checked. check() also writes its table under this name, and the
// expected messages spell the path out.
const QString kTable = QStringLiteral("cmake/layers.txt");

// One area a line, lowest first; '#' starts a comment.
QStringList readAreas(const QString &root, QStringList *problems)
{
    QFile file(root + QLatin1Char('/') + kTable);
    if (!file.open(QIODevice::ReadOnly)) {
        // With no table the caller goes on with an empty list, so checkTree() then also reports
        // each code file as lying in no area.
        problems->append(kTable + QStringLiteral(": cannot be read"));
        return {};
    }
    QStringList areas;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        QString line = QString::fromUtf8(raw);
        // "core/b   # above a" is cut at the hash and then trimmed to "core/b"; a line that holds
        // just a comment becomes empty and is skipped.
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // The duplicate test comes first, so a repeated area that also lacks a folder gets "has no
        // folder" for its first line and "is listed twice" for the next.
        if (areas.contains(line))
            problems->append(kTable + QStringLiteral(": area %1 is listed twice").arg(line));
        else if (!QFileInfo(root + QLatin1Char('/') + line).isDir())
            problems->append(kTable + QStringLiteral(": area %1 has no folder").arg(line));
        // A faulty line is kept as an area all the same. Files below it still find their area and
        // do not add "lies in no area" messages to the one about the table.
        areas.append(line);
    }
    if (areas.isEmpty())
        problems->append(kTable + QStringLiteral(": lists no area"));
    return areas;
}

// The longest listed area that is a folder above the path, or empty.
QString areaOf(const QString &path, const QStringList &areas)
{
    QString best;
    for (const QString &area : areas) {
        if (area.size() > best.size() && path.startsWith(area + QLatin1Char('/')))
            best = area;
    }
    return best;
}

// Returns the problems in a fixed order: those of the table first, then those of the files by
// path, and within a file by line. The rows of check_data() rely on this, as check() compares
// whole lists.
QStringList checkTree(const QString &root)
{
    QStringList problems;
    const QStringList areas = readAreas(root, &problems);
    QHash<QString, int> rank;
    // An area's position in the table is its height. A repeated area takes its last position,
    // because insert() replaces the earlier value.
    for (int i = 0; i < areas.size(); ++i)
        rank.insert(areas.at(i), i);

    static const QRegularExpression codeFile(QStringLiteral("\\.(h|hpp|cpp|cc|cxx|inc)$"));
    // Anchored at the start of the line, so an include inside a string or after "//" does not
    // match. Group 1 is the opening quote or angle bracket, which decides below whether the name
    // may be looked up beside the file; group 2 is the path.
    static const QRegularExpression includeLine(
        QStringLiteral("^[ \\t]*#[ \\t]*include[ \\t]*([\"<])([^\">]*)[\">]"));
    // Tells a path written from the root, such as core/b/y.h, from one like "x.h" or "../b/y.h"
    // that has to be resolved first.
    static const QRegularExpression checkedPath(QStringLiteral("^(?:core|app|ui)/"));
    QStringList files;
    // A top folder that does not exist yields no files and no problem; many of the small trees in
    // check_data() have just core/.
    for (const char *top : {"core", "app", "ui"}) {
        QDirIterator it(root + QLatin1Char('/') + QLatin1String(top), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(root).relativeFilePath(it.next());
            if (codeFile.match(path).hasMatch())
                files.append(path);
        }
    }
    // QDirIterator promises no order, so without the sort the list of problems could differ from
    // one machine to another.
    files.sort();

    for (const QString &path : std::as_const(files)) {
        // Widgets live in their area's folder, never loose in ui/ itself.
        if (path.startsWith(QLatin1String("ui/")) && !path.mid(3).contains(QLatin1Char('/')))
            problems.append(path + QStringLiteral(": lies loose in ui/, outside an area folder"));
        const QString own = areaOf(path, areas);
        // A file without an area has no rank to compare with, so it is reported once and its
        // includes are not looked at.
        if (own.isEmpty()) {
            problems.append(path + QStringLiteral(": lies in no area of ") + kTable);
            continue;
        }
        const std::optional<QList<QByteArray>> lines = linesOf(root, path, &problems);
        if (!lines)
            continue;
        int number = 0;
        for (const QByteArray &raw : *lines) {
            ++number;
            const QRegularExpressionMatch m = includeLine.match(QString::fromUtf8(raw));
            if (!m.hasMatch())
                continue;
            // Folds detours before the prefix is tested: "core/a/../b/y.h" becomes "core/b/y.h"
            // and is judged as area core/b, not core/a.
            QString included = QDir::cleanPath(m.captured(2));
            if (!checkedPath.match(included).hasMatch()) {
                // A quoted name is looked up beside the file first, so
                // "../agent/x.h" reaches another area as surely as its full name.
                if (m.captured(1) != QLatin1String("\""))
                    continue;
                // For core/a/x.cpp and "../b/y.h" this gives "core/a/../b/y.h", cleaned to
                // "core/b/y.h".
                const QString beside = QDir::cleanPath(QFileInfo(path).path() + QLatin1Char('/') + included);
                // A name found beside the file counts only if that file exists, which passes over
                // generated names such as "y.moc". A path written from the root is judged by its
                // name alone, whether or not the file is there.
                if (!checkedPath.match(beside).hasMatch() || !QFileInfo::exists(root + QLatin1Char('/') + beside))
                    continue;
                included = beside;
            }
            // An include within one area compares equal ranks and passes. The empty case has to be
            // handled before the ranks are read, since rank.value() would give 0, the lowest area,
            // for a name it does not know.
            const QString other = areaOf(included, areas);
            const QString where = path + QLatin1Char(':') + QString::number(number) + QStringLiteral(": ");
            if (other.isEmpty())
                problems.append(where + QStringLiteral("includes %1, which lies in no area of ").arg(included) + kTable);
            else if (rank.value(other) > rank.value(own))
                problems.append(where
                                + QStringLiteral("area %1 includes %2 of area %3, which is above it")
                                      .arg(own, included, other));
        }
    }
    return problems;
}

// Credentials reach a request only through the account client's one
// function, which also sets the redirect policy they need. The local host
// clients write their own raw requests on a socket and follow no redirect.
const QStringList kCredentialFrame{QStringLiteral("core/account/apiclient_credentials.cpp"),
                                   QStringLiteral("core/localapiclient/localapiclient.cpp"),
                                   QStringLiteral("core/localapiclient/remoteeventbridge.cpp")};

// Lines outside the frame that set a credential header or build its value.
QStringList credentialProblems(const QString &root)
{
    static const QRegularExpression codeFile(QStringLiteral("\\.(h|hpp|cpp|cc|cxx|inc)$"));
    // One match is enough to report a line. The patterns overlap on purpose of coverage: a
    // header's name may be set with a value built elsewhere, and a value may be built far from the
    // call that sends it.
    static const QList<QRegularExpression> setters{
        // The header's name given to a setter.
        QRegularExpression(QStringLiteral(R"re(set(?:Raw)?Header\s*\(\s*(?:QByteArray(?:Literal)?\s*\(\s*)?)re"
                                          R"re("(?:authorization|x-vorlex-byok-[a-z-]+)")re"),
                           QRegularExpression::CaseInsensitiveOption),
        // A bearer value put together.
        QRegularExpression(QStringLiteral(R"re("bearer "\s*\)?\s*\+)re"), QRegularExpression::CaseInsensitiveOption),
        // A header line written by hand.
        QRegularExpression(QStringLiteral(R"re("[^"\n]*authorization\s*:)re"), QRegularExpression::CaseInsensitiveOption),
        // The user's own provider key under any call.
        QRegularExpression(QStringLiteral(R"re("x-vorlex-byok-api-key")re"), QRegularExpression::CaseInsensitiveOption),
    };
    QStringList files;
    for (const char *top : {"core", "app", "ui"}) {
        QDirIterator it(root + QLatin1Char('/') + QLatin1String(top), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(root).relativeFilePath(it.next());
            if (codeFile.match(path).hasMatch())
                files.append(path);
        }
    }
    // main.cpp lies in the root, outside the three folders walked above, so it is added by hand
    // when present.
    if (QFileInfo::exists(root + QStringLiteral("/main.cpp")))
        files.append(QStringLiteral("main.cpp"));
    // Sorting after main.cpp is added puts it between core/ and ui/, the order
    // credentialCheck_data() expects.
    files.sort();
    QStringList problems;
    for (const QString &path : std::as_const(files)) {
        // Compares the whole relative path, so another file in the same folder as an exempt one is
        // still searched.
        if (kCredentialFrame.contains(path))
            continue;
        const std::optional<QList<QByteArray>> lines = linesOf(root, path, &problems);
        if (!lines)
            continue;
        int number = 0;
        for (const QByteArray &raw : *lines) {
            ++number;
            QString line = QString::fromUtf8(raw);
            const qsizetype comment = line.indexOf(QLatin1String("//"));
            if (comment >= 0 && line.left(comment).count(QLatin1Char('"')) % 2 == 0)
                line.truncate(comment);
            for (const QRegularExpression &setter : setters) {
                if (setter.match(line).hasMatch()) {
                    problems.append(path + QLatin1Char(':') + QString::number(number)
                                    + QStringLiteral(": sets a credential outside ApiClient::applyCredentials"));
                    // One problem a line: setRawHeader("Authorization", "Bearer " + token) fits
                    // both the first and the second pattern but is reported once.
                    break;
                }
            }
        }
    }
    return problems;
}

using Files = QHash<QString, QByteArray>;

// Creates the folders each file needs and stops at the first failure, a short write included,
// leaving what was already written. The result must be checked, or a test could pass on a tree
// that is incomplete.
[[nodiscard]] bool writeTree(const QString &root, const Files &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        QFile file(path);
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly)
            || file.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot it is named after. Three tests read the real tree named by VORLEX_SOURCE_DIR;
// check() and credentialCheck() build small trees in a temporary folder to show that the two
// checkers find what they should and nothing else.
class TestLayering : public QObject {
    Q_OBJECT
private slots:
    void sourceTreeKeepsItsOrder();
    void readmeListsTheAreasInOrder();
    void check_data();
    void check();
    void credentialsOnlyThroughTheFrame();
    void credentialCheck_data();
    void credentialCheck();
};

void TestLayering::sourceTreeKeepsItsOrder()
{
    const QString root = qEnvironmentVariable("VORLEX_SOURCE_DIR");
    // An unset variable fails the test instead of skipping it. An empty root would turn the paths
    // into absolute ones such as /cmake/layers.txt.
    QVERIFY2(!root.isEmpty(), "VORLEX_SOURCE_DIR names no source tree");
    const QStringList problems = checkTree(root);
    // Qt Test cuts long messages: each problem on a line of its own.
    for (const QString &problem : problems)
        qWarning().noquote() << problem;
    // The problems are already printed above, so comparing the count is enough to fail the test.
    QCOMPARE(problems.size(), 0);
}

// The README's numbered list of areas names areas of the table, lowest first.
void TestLayering::readmeListsTheAreasInOrder()
{
    const QString root = qEnvironmentVariable("VORLEX_SOURCE_DIR");
    QVERIFY2(!root.isEmpty(), "VORLEX_SOURCE_DIR names no source tree");
    QStringList problems;
    const QStringList areas = readAreas(root, &problems);
    // The table has to be free of problems first: with an area listed twice, indexOf() would find
    // just its first position and the order test below would mean little.
    QCOMPARE(problems, QStringList());
    QFile readme(root + QStringLiteral("/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    // Takes indented, numbered items with a name in backquotes. The lazy group leaves a closing
    // slash out, so both `core/tools/` and `core/tools` give core/tools, as the table writes it.
    static const QRegularExpression item(QStringLiteral("^\\s+\\d+\\. `([^`]+?)/?`"));
    qsizetype last = -1;
    int listed = 0;
    for (const QByteArray &raw : readme.readAll().split('\n')) {
        const QRegularExpressionMatch m = item.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        ++listed;
        const QString area = m.captured(1);
        const qsizetype at = areas.indexOf(area);
        QVERIFY2(at >= 0, qPrintable(area + QStringLiteral(" is in the README but not in ") + kTable));
        // Strictly greater, so an area named twice fails as well. Gaps are allowed: positions 0,
        // 3, 7 pass, while 0, 3, 2 fails at the last one. The README may therefore leave areas
        // out.
        QVERIFY2(at > last, qPrintable(area + QStringLiteral(" comes too late in the README")));
        last = at;
    }
    // Guards against passing on nothing. If the README's list changed its form and the pattern
    // matched no line, the loop would check no area at all; at least 31 items are needed.
    QVERIFY(listed > 30);
}

void TestLayering::check_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QStringList>("expected");

    // Gives core/a rank 0 and core/b rank 1. The comment line and the trailing comment also put
    // readAreas() to work in each row that uses this table.
    const QByteArray ab = "# lowest first\ncore/a\ncore/b   # above a\n";
    QTest::newRow("include from below and from its own area")
        << ab
        << Files{{"core/a/x.h", "#pragma once\n"},
                 {"core/a/x.cpp", "#include \"core/a/x.h\"\n"},
                 {"core/b/y.cpp", "#include \"core/b/y.h\"\n#include \"core/a/x.h\"\n#include <QString>\n"},
                 {"core/b/y.h", ""}}
        << QStringList{};
    QTest::newRow("include from above names file, line and both areas")
        << ab
        << Files{{"core/a/x.cpp", "#include \"core/a/x.h\"\n\n#include \"core/b/y.h\"\n"},
                 {"core/a/x.h", ""},
                 {"core/b/y.h", ""}}
        << QStringList{QStringLiteral("core/a/x.cpp:3: area core/a includes core/b/y.h of area core/b, which is above it")};
    QTest::newRow("spaced and angled includes count, commented ones do not")
        << ab
        << Files{{"core/a/x.h", "  #  include <core/b/y.h>\n// #include \"core/b/y.h\"\nauto s = \"#include \\\"core/b/y.h\\\"\";\n"},
                 {"core/b/y.h", ""}}
        << QStringList{QStringLiteral("core/a/x.h:1: area core/a includes core/b/y.h of area core/b, which is above it")};
    QTest::newRow("an include counts by where it leads")
        << ab
        << Files{{"core/a/x.cpp", "#include \"x.h\"\n#include \"../b/y.h\"\n#include <../b/y.h>\n#include \"../c/none.h\"\n"
                                  "#include \"core/a/../b/y.h\"\n"},
                 {"core/a/x.h", ""},
                 {"core/b/y.cpp", "#include \"../a/x.h\"\n#include \"y.moc\"\n"},
                 {"core/b/y.h", ""}}
        << QStringList{QStringLiteral("core/a/x.cpp:2: area core/a includes core/b/y.h of area core/b, which is above it"),
                       QStringLiteral("core/a/x.cpp:5: area core/a includes core/b/y.h of area core/b, which is above it")};
    // Had fstools.h been counted as part of core/tools, both includes would stay within one area
    // and nothing would be reported.
    QTest::newRow("a nested area is an area of its own")
        << QByteArray("core/tools\ncore/tools/fs\n")
        << Files{{"core/tools/registry.h", "#include \"core/tools/fs/fstools.h\"\n"},
                 {"core/tools/fs/fstools.h", "#include \"core/tools/registry.h\"\n"}}
        << QStringList{QStringLiteral("core/tools/registry.h:1: area core/tools includes core/tools/fs/fstools.h of "
                                      "area core/tools/fs, which is above it")};
    QTest::newRow("widgets and the application object are areas too")
        << QByteArray("core/a\nui\napp\n")
        << Files{{"core/a/x.h", "#include \"ui/x/w.h\"\n"},
                 {"ui/x/w.h", "#include \"app/main.h\"\n#include \"core/a/x.h\"\n"},
                 {"app/main.h", "#include \"ui/x/w.h\"\n"}}
        << QStringList{QStringLiteral("core/a/x.h:1: area core/a includes ui/x/w.h of area ui, which is above it"),
                       QStringLiteral("ui/x/w.h:1: area ui includes app/main.h of area app, which is above it")};
    QTest::newRow("a widget in an area folder may not include the application object")
        << QByteArray("core/a\nui\napp\n")
        << Files{{"ui/chrome/bar.cpp", "#include \"ui/theme/palette.h\"\n#include \"core/a/x.h\"\n#include \"app/vorlexapp.h\"\n"},
                 {"ui/theme/palette.h", ""},
                 {"core/a/x.h", ""},
                 {"app/vorlexapp.h", "#include \"ui/chrome/bar.h\"\n"},
                 {"ui/chrome/bar.h", ""},
                 {"ui/loose.h", ""}}
        << QStringList{QStringLiteral("ui/chrome/bar.cpp:3: area ui includes app/vorlexapp.h of area app, which is above it"),
                       QStringLiteral("ui/loose.h: lies loose in ui/, outside an area folder")};
    // core/c/z.h appears twice, once as the target of an include and once as a file of its own.
    QTest::newRow("a file or an include outside every area")
        << QByteArray("core/a\n")
        << Files{{"core/a/x.h", "#include \"core/c/z.h\"\n"},
                 {"core/c/z.h", ""},
                 {"core/loose.h", ""}}
        << QStringList{QStringLiteral("core/a/x.h:1: includes core/c/z.h, which lies in no area of cmake/layers.txt"),
                       QStringLiteral("core/c/z.h: lies in no area of cmake/layers.txt"),
                       QStringLiteral("core/loose.h: lies in no area of cmake/layers.txt")};
    QTest::newRow("a table listing an area twice or one without a folder")
        << QByteArray("core/a\ncore/gone\ncore/a\n")
        << Files{{"core/a/x.h", ""}}
        << QStringList{QStringLiteral("cmake/layers.txt: area core/gone has no folder"),
                       QStringLiteral("cmake/layers.txt: area core/a is listed twice")};
    QTest::newRow("files that are not code are not read")
        << ab
        << Files{{"core/a/notes.md", "#include \"core/b/y.h\"\n"},
                 {"core/a/CMakeLists.txt", "#include \"core/b/y.h\"\n"},
                 {"core/b/y.h", ""}}
        << QStringList{};
}

void TestLayering::check()
{
    QFETCH(QByteArray, table);
    QFETCH(Files, files);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The table goes into the tree like any other file. QFETCH made a local copy, so the row's own
    // data stays as it was.
    files.insert(kTable, table);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = dir.filePath(it.key());
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(it.value()), it.value().size());
    }
    const QStringList problems = checkTree(dir.path());
    // Prints the full list first, since QCOMPARE on lists shows just the first difference.
    if (problems != expected)
        qWarning().noquote() << problems.join(QLatin1Char('\n'));
    QCOMPARE(problems, expected);
}

void TestLayering::credentialsOnlyThroughTheFrame()
{
    const QString root = qEnvironmentVariable("VORLEX_SOURCE_DIR");
    QVERIFY2(!root.isEmpty(), "VORLEX_SOURCE_DIR names no source tree");
    // Shows that the root really is the source tree. In a wrong folder credentialProblems() would
    // find no files and return an empty list, which looks the same as success. It also fails when
    // the exempt file is moved without changing the list.
    QVERIFY(QFileInfo::exists(root + QLatin1Char('/') + kCredentialFrame.first()));
    const QStringList problems = credentialProblems(root);
    for (const QString &problem : problems)
        qWarning().noquote() << problem;
    QCOMPARE(problems.size(), 0);
}

// The rows carry no table, as credentialProblems() does not read one.
void TestLayering::credentialCheck_data()
{
    QTest::addColumn<Files>("files");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("the frame itself and the local host clients")
        << Files{{"core/account/apiclient_credentials.cpp",
                  "request.setRawHeader(\"Authorization\", \"Bearer \" + token);\n"
                  "request.setRawHeader(\"X-Vorlex-Byok-Api-Key\", key);\n"},
                 {"core/localapiclient/localapiclient.cpp", "bytes += \"Authorization: Bearer \" + token;\n"}}
        << QStringList{};
    // Covers a name wrapped in QByteArrayLiteral, a space after the bracket, other letter case, a
    // value built without any setter, and a file in the root. The line in tool.cpp fits two
    // patterns and is expected once.
    QTest::newRow("a tool, a widget and the application setting the header")
        << Files{{"core/tools/x/tool.cpp",
                  "request.setRawHeader(QByteArrayLiteral(\"Authorization\"), QByteArrayLiteral(\"Bearer \") + t);\n"},
                 {"ui/editor/w.cpp", "\n  r.setRawHeader( \"authorization\", value);\n"},
                 {"app/a.cpp", "const QByteArray v = \"Bearer \" + token.toUtf8();\n"},
                 {"main.cpp", "r.setRawHeader(\"X-Vorlex-Byok-Provider\", p);\n"}}
        << QStringList{QStringLiteral("app/a.cpp:1: sets a credential outside ApiClient::applyCredentials"),
                       QStringLiteral("core/tools/x/tool.cpp:1: sets a credential outside ApiClient::applyCredentials"),
                       QStringLiteral("main.cpp:1: sets a credential outside ApiClient::applyCredentials"),
                       QStringLiteral("ui/editor/w.cpp:2: sets a credential outside ApiClient::applyCredentials")};
    // The header's name may stand in the middle of a literal, after "Host: x" here, and the
    // provider key's name counts even where it is just stored in a constant.
    QTest::newRow("a header line by hand and the provider key under another call")
        << Files{{"core/crash/c.cpp", "out += \"Host: x\\r\\nAuthorization: Basic \" + b;\n"},
                 {"core/agent/p.h", "constexpr char kKey[] = \"X-Vorlex-Byok-Api-Key\";\n"}}
        << QStringList{QStringLiteral("core/agent/p.h:1: sets a credential outside ApiClient::applyCredentials"),
                       QStringLiteral("core/crash/c.cpp:1: sets a credential outside ApiClient::applyCredentials")};
    // Each line misses for its own reason: the first is cut at its comment, in the second "Bearer
    // " is followed by a comma and not a plus, the third calls header() and no setter, and in the
    // fourth no colon follows the word. The .md file is not searched.
    QTest::newRow("comments, reading the header and masking words do not count")
        << Files{{"core/localapi/auth.cpp",
                  "// request.setRawHeader(\"Authorization\", \"Bearer \" + t);\n"
                  "if (a.left(7).compare(\"Bearer \", Qt::CaseInsensitive) == 0)\n"
                  "const QByteArray h = request.header(\"authorization\");\n"
                  "lower.contains(QLatin1String(\"authorization\"));\n"},
                 {"core/a/notes.md", "request.setRawHeader(\"Authorization\", v);\n"}}
        << QStringList{};
}

void TestLayering::credentialCheck()
{
    QFETCH(Files, files);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Each file is closed when writeTree() leaves its loop body, so the contents are on disk
    // before credentialProblems() reads them.
    QVERIFY(writeTree(dir.path(), files));
    const QStringList problems = credentialProblems(dir.path());
    if (problems != expected)
        qWarning().noquote() << problems.join(QLatin1Char('\n'));
    QCOMPARE(problems, expected);
}

VORLEX_TEST_MAIN(TestLayering)
#include "tst_layering.moc"

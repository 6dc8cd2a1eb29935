// The program's libraries, and the test programs, compile in units of
// several source files. A file's own names (in an unnamed namespace, static,
// a macro, a using-directive) then reach the files after it in its unit,
// where they could clash with or silently take the place of the names those
// files mean. No unit of the build may hold a file whose own name a later
// file of the unit names, or whose using-directive a later file does not
// hold itself.
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// What a source file keeps to itself, and the names it uses unqualified.
struct FileNames {
    // Filled from statements at namespace scope, plus the macro names codeOnly() collects, since a
    // macro reaches the later files whatever scope it is written in.
    QSet<QString> own;
    // Each is the statement's tokens joined by single spaces, without the semicolon, so two files
    // match however they lay the line out: `using namespace A::B;` is kept as "using namespace A
    // :: B".
    QStringList directives;
    // Gathered from the whole file, function bodies included. A name the file declares itself is
    // in here too, which is how a second definition of a lent name gets noticed.
    QSet<QString> used;
};

bool identStart(QChar c)
{
    // Digits are refused here and accepted by identPart(), so a digit can continue a name but not
    // begin one.
    return c.isLetter() || c == QLatin1Char('_');
}

bool identPart(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Whether text[i] follows a number, where a quote separates digits.
bool afterNumber(const QString &text, qsizetype i)
{
    // In `1'000'000` the run before the first quote is "1" and the run before the second is "000";
    // both begin with a digit, so the quotes separate digits. In `u'{'` the run is "u", so the
    // quote opens a literal. With no run at all, start stays at i and the answer is false.
    qsizetype start = i;
    while (start > 0 && identPart(text.at(start - 1)))
        --start;
    return start < i && text.at(start).isDigit();
}

// The code without comments, string and character literals and preprocessor
// lines; the names a #define gives are collected in `macros`.
QString codeOnly(const QString &text, QSet<QString> *macros)
{
    // Works on the raw text, because the loop below drops the preprocessor lines. Multiline mode
    // lets ^ match at the start of each line.
    static const QRegularExpression define(QStringLiteral("^\\s*#\\s*define\\s+(\\w+)"),
                                           QRegularExpression::MultilineOption);
    for (auto it = define.globalMatch(text); it.hasNext();)
        macros->insert(it.next().captured(1));
    // Group 1 is the raw string's delimiter, possibly empty, which the closing mark has to repeat.
    static const QRegularExpression rawStart(QStringLiteral("^(?:u8|u|U|L)?R\"([^(\\s]{0,16})\\("));
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    // True while the current line has shown nothing but whitespace: a # opens a preprocessor line
    // only there.
    bool lineStart = true;
    for (qsizetype i = 0; i < n;) {
        const QChar c = text.at(i);
        // The first character is the # itself, so the look back at i - 1 is made from the second
        // character on. The newline is left for the next round, which sets lineStart again. Only
        // the directive lines go: the code in both branches of an #if stays.
        if (lineStart && c == QLatin1Char('#')) {
            // A preprocessor line, with its continuations.
            while (i < n && !(text.at(i) == QLatin1Char('\n') && text.at(i - 1) != QLatin1Char('\\')))
                ++i;
            continue;
        }
        if (c == QLatin1Char('\n'))
            lineStart = true;
        else if (!c.isSpace())
            lineStart = false;
        // The newline stays in the text here too, so that a # on the next line is still
        // recognised.
        if (text.mid(i, 2) == QLatin1String("//")) {
            while (i < n && text.at(i) != QLatin1Char('\n'))
                ++i;
            continue;
        }
        if (text.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = text.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            out += QLatin1Char(' ');
            continue;
        }
        // A raw string prefix counts only at the start of a word. In `fooR"(` the R ends a name,
        // and the quote is then read as that of an ordinary string.
        const bool afterName = i > 0 && identPart(text.at(i - 1));
        if (!afterName || c == QLatin1Char('R') || c == QLatin1Char('u') || c == QLatin1Char('U')
            || c == QLatin1Char('L')) {
            // The longest opening the pattern accepts is 21 characters: two of prefix, the R, the
            // quote, 16 of delimiter and the bracket. A window of 24 therefore holds it whole.
            const QRegularExpressionMatch raw = rawStart.match(QStringView(text).mid(i, 24));
            if (!afterName && raw.hasMatch()) {
                // For `R"x(...)x"` the search is for `)x"`, so lone quotes, brackets and braces
                // inside the string do not end it.
                const QString close = QLatin1Char(')') + raw.captured(1) + QLatin1Char('"');
                const qsizetype end = text.indexOf(close, i + raw.capturedLength());
                i = end < 0 ? n : end + close.size();
                out += QLatin1String("\"\"");
                continue;
            }
        }
        // The literal shrinks to an empty pair of quotes, so no brace or name inside it reaches
        // the scope tracking in namesOf(). A backslash steps over the character after it, so
        // `'\''` ends at its last quote. Stopping at a newline keeps an unclosed quote from taking
        // the rest of the file.
        if (c == QLatin1Char('"') || (c == QLatin1Char('\'') && !afterNumber(text, i))) {
            qsizetype j = i + 1;
            while (j < n && text.at(j) != c && text.at(j) != QLatin1Char('\n'))
                j += text.at(j) == QLatin1Char('\\') ? 2 : 1;
            i = j + 1;
            out += QLatin1String("\"\"");
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

QStringList tokensOf(const QString &code)
{
    QStringList tokens;
    const qsizetype n = code.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = code.at(i);
        if (c.isSpace()) {
            ++i;
        } else if (identStart(c)) {
            qsizetype j = i + 1;
            while (j < n && identPart(code.at(j)))
                ++j;
            tokens.append(code.mid(i, j - i));
            i = j;
        } else if (code.mid(i, 2) == QLatin1String("::") || code.mid(i, 2) == QLatin1String("->")) {
            // These two stay whole because later steps look for them as qualifiers, and because
            // the `>` of an arrow must not count as a closing template bracket. `>>` is left as
            // two tokens, so the end of `QList<QList<int>>` closes two levels.
            tokens.append(code.mid(i, 2));
            i += 2;
        } else {
            tokens.append(QString(c));
            ++i;
        }
    }
    return tokens;
}

bool isName(const QString &token)
{
    return !token.isEmpty() && identStart(token.at(0));
}

// Words that come before a declared name but are never one.
const QSet<QString> &notNames()
{
    // These are checked against the word before a stop token. `bool operator==(` stops at its
    // first `=` with `operator` before it, and `operator bool(` stops with `bool` before it, so
    // neither gives a name.
    static const QSet<QString> words{
        QStringLiteral("const"),    QStringLiteral("constexpr"), QStringLiteral("static"),   QStringLiteral("inline"),
        QStringLiteral("auto"),     QStringLiteral("int"),       QStringLiteral("bool"),     QStringLiteral("void"),
        QStringLiteral("char"),     QStringLiteral("double"),    QStringLiteral("float"),    QStringLiteral("long"),
        QStringLiteral("unsigned"), QStringLiteral("signed"),    QStringLiteral("short"),    QStringLiteral("operator"),
        QStringLiteral("noexcept"), QStringLiteral("override"),  QStringLiteral("decltype"), QStringLiteral("return"),
        QStringLiteral("extern"),   QStringLiteral("thread_local")};
    return words;
}

// The name a declaration at namespace scope gives, if any.
QString declaredName(QStringList statement)
{
    // Drops the parameter list, so that what follows reads like any other declaration. `template
    // <typename T> T *child(` has its closing bracket at index 4, and the statement goes on from
    // index 5 with `T *child(`. The depth count lets a parameter list hold brackets of its own.
    if (statement.value(0) == QLatin1String("template")) {
        int depth = 0;
        qsizetype j = 1;
        for (; j < statement.size(); ++j) {
            if (statement.at(j) == QLatin1String("<"))
                ++depth;
            else if (statement.at(j) == QLatin1String(">") && --depth == 0)
                break;
        }
        statement = statement.mid(j + 1);
    }
    if (statement.isEmpty())
        return {};
    static const QSet<QString> kinds{QStringLiteral("struct"), QStringLiteral("class"), QStringLiteral("enum"),
                                     QStringLiteral("union")};
    if (kinds.contains(statement.first())) {
        // `enum class Mode {` steps over the second keyword and gives `Mode`. An `enum {` without
        // a name gives an empty string, as the brace is no name.
        qsizetype j = 1;
        if (statement.value(j) == QLatin1String("class") || statement.value(j) == QLatin1String("struct"))
            ++j;
        return isName(statement.value(j)) ? statement.value(j) : QString();
    }
    // An alias such as `using Map = ...` gives `Map`. A using-declaration such as `using
    // Foo::bar;` has no `=` in third place and gives none.
    if (statement.first() == QLatin1String("using"))
        return statement.value(2) == QLatin1String("=") ? statement.value(1) : QString();
    // The name before the first "(", "=", "{", "[", "," or ";" outside template brackets.
    static const QSet<QString> stops{QStringLiteral("("), QStringLiteral("="), QStringLiteral("{"),
                                     QStringLiteral("["), QStringLiteral(","), QStringLiteral(";")};
    // In `const QHash<QString, int> kSizes = ...` the comma stands at depth 1 and is passed over;
    // the `=` at depth 0 then yields `kSizes`. The depth is held at zero or above, so a stray `>`
    // cannot hide the stops after it.
    int depth = 0;
    for (qsizetype j = 0; j < statement.size(); ++j) {
        const QString &token = statement.at(j);
        if (token == QLatin1String("<"))
            ++depth;
        else if (token == QLatin1String(">"))
            depth = std::max(0, depth - 1);
        else if (depth == 0 && stops.contains(token)) {
            // A word after `::` defines something declared in another scope, and one after
            // `operator` is the target type of a conversion, so neither is a new name. value()
            // gives an empty string for an index below zero, which covers a statement that starts
            // with a stop token.
            const QString before = statement.value(j - 1);
            if (j > 0 && isName(before) && !notNames().contains(before)
                && statement.value(j - 2) != QLatin1String("operator") && statement.value(j - 2) != QLatin1String("::"))
                return before;
            return {};
        }
    }
    return {};
}

FileNames namesOf(const QString &text)
{
    FileNames names;
    QSet<QString> macros;
    // codeOnly() also fills `macros`, so this has to run before they are copied into the file's
    // own names.
    const QStringList tokens = tokensOf(codeOnly(text, &macros));
    names.own = macros;
    // A name after `.`, `->` or `::` is looked up in an object or a named scope, where a lent name
    // does not stand in for it. The first token has no predecessor, and value() then gives an
    // empty string.
    for (qsizetype k = 0; k < tokens.size(); ++k) {
        const QString before = tokens.value(k - 1);
        if (isName(tokens.at(k)) && before != QLatin1String(".") && before != QLatin1String("->")
            && before != QLatin1String("::"))
            names.used.insert(tokens.at(k));
    }
    // Scopes: 'a' an unnamed namespace, 'n' a named one, 'b' any other brace.
    QList<char> scopes;
    // A single 'b' anywhere on the stack is enough to leave namespace scope, so members and local
    // variables are not taken for the file's own names.
    const auto atNamespaceScope = [&] { return !scopes.contains('b'); };
    QStringList statement;
    // Expects the statement together with the `{` or `;` that ended it: declaredName() finds a
    // name by the stop token after it, and the directive branch cuts off the last token.
    const auto declare = [&](const QStringList &words) {
        if (words.value(0) == QLatin1String("using") && words.value(1) == QLatin1String("namespace")) {
            names.directives.append(words.mid(0, words.size() - 1).join(QLatin1Char(' ')));
            return;
        }
        // `static` may come after another word, as in `inline static int n`, so the first three
        // words are searched.
        const bool local = scopes.contains('a') || words.mid(0, 3).contains(QStringLiteral("static"));
        if (!local || words.value(0) == QLatin1String("extern"))
            return;
        const QString name = declaredName(words);
        if (!name.isEmpty())
            names.own.insert(name);
    };
    for (qsizetype k = 0; k < tokens.size(); ++k) {
        const QString &token = tokens.at(k);
        if (token == QLatin1String("namespace") && atNamespaceScope()) {
            // No word between the keyword and the brace means an unnamed namespace. `using
            // namespace X;` and `namespace A = B;` halt at the `;` or `=` instead, fall through
            // and are collected as ordinary statements.
            qsizetype j = k + 1;
            bool named = false;
            while (j < tokens.size() && tokens.at(j) != QLatin1String("{") && tokens.at(j) != QLatin1String(";")
                   && tokens.at(j) != QLatin1String("=")) {
                named = true;
                ++j;
            }
            if (tokens.value(j) == QLatin1String("{")) {
                scopes.append(named ? 'n' : 'a');
                statement.clear();
                k = j;
                continue;
            }
        }
        if (token == QLatin1String("{")) {
            // The brace may open a function, a type or an initializer, and the name stands before
            // it. This test has to come before the push below, since the new 'b' would already end
            // namespace scope.
            if (atNamespaceScope()) {
                declare(statement + QStringList{token});
                statement.clear();
            }
            scopes.append('b');
            continue;
        }
        if (token == QLatin1String("}")) {
            // Code from both branches of an #if is kept, so closing braces can outnumber the
            // opening ones, and removeLast() must not be called on an empty list.
            if (!scopes.isEmpty())
                scopes.removeLast();
            // What follows a body starts afresh. The `;` after a struct's brace then forms a
            // statement of its own, which gives no name.
            if (atNamespaceScope())
                statement.clear();
            continue;
        }
        if (!atNamespaceScope())
            continue;
        if (token == QLatin1String(";")) {
            declare(statement + QStringList{token});
            statement.clear();
        } else {
            statement.append(token);
        }
    }
    return names;
}

// What a file of one unit lends the files after it: one line per problem.
QStringList lentNames(const QList<QPair<QString, FileNames>> &unit)
{
    QStringList problems;
    // Order matters: a file is compared only with those after it, and the last one lends nothing.
    // A unit of 8 files makes 28 pairs.
    for (qsizetype i = 0; i < unit.size(); ++i) {
        const FileNames &lender = unit.at(i).second;
        for (qsizetype j = i + 1; j < unit.size(); ++j) {
            // A directive the later file holds too changes nothing for it.
            for (const QString &directive : lender.directives) {
                if (!unit.at(j).second.directives.contains(directive))
                    problems.append(QStringLiteral("%1: \"%2\" holds for %3")
                                        .arg(unit.at(i).first, directive, unit.at(j).first));
            }
            QStringList shared;
            for (const QString &name : lender.own) {
                if (unit.at(j).second.used.contains(name))
                    shared.append(name);
            }
            // A QSet has no fixed order, so sorting keeps the message the same from run to run.
            shared.sort();
            if (!shared.isEmpty())
                problems.append(QStringLiteral("%1 lends %2 to %3").arg(unit.at(i).first, shared.join(QStringLiteral(", ")),
                                                                         unit.at(j).first));
        }
    }
    return problems;
}

} // namespace

// The first two tests check the scanner and the comparison on small made-up sources. The last two
// apply them to the units of the real build and need VORLEX_BINARY_DIR to point at it. Qt Test
// calls each `_data` slot before the slot it is named after, to supply its rows.
class TestUnityBatches : public QObject {
    Q_OBJECT

private slots:
    void fileLocalNames_data();
    void fileLocalNames();
    void lenderAndBorrower_data();
    void lenderAndBorrower();
    void noUnitLendsAName_data();
    void noUnitLendsAName();
    void everyTestOfAUnitRuns();
};

void TestUnityBatches::fileLocalNames_data()
{
    QTest::addColumn<QString>("source");
    // List these names in character code order, capitals before small letters, because the test
    // sorts what it finds before comparing: `Map` comes before `kLimit`.
    QTest::addColumn<QStringList>("own");
    QTest::addColumn<QStringList>("directives");

    QTest::newRow("unnamed namespace: a function, a constant, a struct, an alias")
        << "namespace {\nQString label(int n) { return {}; }\nconstexpr int kLimit = 3;\n"
           "struct Entry { int a; };\nusing Map = QHash<QString, int>;\n}\n"
        << QStringList{"Entry", "Map", "kLimit", "label"} << QStringList{};
    QTest::newRow("static at file scope, template in an unnamed namespace")
        << "static bool blank(const QString &s) { return s.isEmpty(); }\n"
           "namespace {\ntemplate <typename T>\nT *child(QWidget *w) { return nullptr; }\n}\n"
        << QStringList{"blank", "child"} << QStringList{};
    // key() comes after the inner namespace has closed, so it must be missing from the list: its
    // closing brace has to take the 'a' off the stack.
    QTest::newRow("inside a named namespace's unnamed one")
        << "namespace Tools {\nnamespace {\nconst QString kKey = QStringLiteral(\"k\");\n}\n"
           "QString key() { return kKey; }\n}\n"
        << QStringList{"kKey"} << QStringList{};
    QTest::newRow("a macro and a using-directive")
        << "#define SHOUT(x) x\nusing namespace Helpers;\nint f() { return 1; }\n" << QStringList{"SHOUT"}
        << QStringList{"using namespace Helpers"};
    // `calls` is static but sits inside a body, and the other two names are visible to the linker.
    QTest::newRow("names of functions and members are not file-local")
        << "QString Tool::name() const { static int calls = 0; return {}; }\nint shared(int x);\n"
        << QStringList{} << QStringList{};
    QTest::newRow("braces and names in literals and comments")
        << "namespace {\n// int commented = 1; {\nconst char *kText = \"}{ int inString = 2;\";\n"
           "const char kBrace = '{';\nconst char *kRaw = R\"x(} namespace { int inRaw; })x\";\nint kept = 1;\n}\n"
        << QStringList{"kBrace", "kRaw", "kText", "kept"} << QStringList{};
    // If `U'{'` were read as a brace, a 'b' scope would stay open and `after` would not be found.
    QTest::newRow("prefixed character literals and digit separators")
        << "namespace {\nconst char32_t kDash = U'{';\nconst int kMillion = 1'000'000;\n"
           "bool open(QChar c) { return c == u'{' || c == QLatin1Char('}'); }\nint after = 2;\n}\n"
        << QStringList{"after", "kDash", "kMillion", "open"} << QStringList{};
}

void TestUnityBatches::fileLocalNames()
{
    QFETCH(QString, source);
    QFETCH(QStringList, own);
    QFETCH(QStringList, directives);
    const FileNames names = namesOf(source);
    QStringList found(names.own.cbegin(), names.own.cend());
    found.sort();
    QCOMPARE(found, own);
    QCOMPARE(names.directives, directives);
}

void TestUnityBatches::lenderAndBorrower_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("third");
    QTest::addColumn<bool>("lends");

    const QString helper = QStringLiteral("namespace {\nbool boolArg(const QJsonObject &o, const char *k) { return true; }\n}\n");
    QTest::newRow("a later file calls a name the first keeps to itself")
        << helper << QStringLiteral("bool f(const QJsonObject &o) { return boolArg(o, QStringLiteral(\"x\"), false); }\n")
        << QString() << true;
    // The second definition takes other parameters, so a compiler could accept both as overloads.
    // It is still reported, because the declared name counts as used.
    QTest::newRow("a later file defines the same name for itself")
        << helper << QStringLiteral("namespace {\nbool boolArg(const QJsonObject &o) { return false; }\n}\n") << QString() << true;
    QTest::newRow("only a member of that name")
        << helper << QStringLiteral("bool f(const Args &a) { return a.boolArg() || Args::boolArg(); }\n") << QString() << false;
    QTest::newRow("the name only in a comment or a string")
        << helper << QStringLiteral("// boolArg\nconst char *f() { return \"boolArg\"; }\n") << QString() << false;
    QTest::newRow("the first file's using-directive")
        << QStringLiteral("using namespace FsTools;\n") << QStringLiteral("int f() { return 0; }\n") << QString() << true;
    // f() has external linkage, so repeating this text in several files lends no name, only the
    // directive.
    const QString directive = QStringLiteral("using namespace FsTools;\nint f() { return 0; }\n");
    const QString plain = QStringLiteral("int g() { return 1; }\n");
    QTest::newRow("a using-directive in the last file") << plain << directive << QString() << false;
    QTest::newRow("the same using-directive in every file") << directive << directive << directive << false;
    QTest::newRow("a using-directive in a middle file") << plain << directive << plain << true;
    // FsTools is held by both files and passes; GitFixture alone makes this row lend.
    QTest::newRow("a using-directive the last file holds, and one it does not")
        << QStringLiteral("using namespace FsTools;\nusing namespace GitFixture;\n") << directive << QString() << true;
}

void TestUnityBatches::lenderAndBorrower()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, third);
    QFETCH(bool, lends);
    QList<QPair<QString, FileNames>> unit{{QStringLiteral("a.cpp"), namesOf(first)}, {QStringLiteral("b.cpp"), namesOf(second)}};
    // An empty third source means a unit of two files.
    if (!third.isEmpty())
        unit.append({QStringLiteral("c.cpp"), namesOf(third)});
    const QStringList problems = lentNames(unit);
    QCOMPARE(!problems.isEmpty(), lends);
}

namespace {

// The units this build compiles, from its compile commands: a folder may
// still hold those of an earlier configuration.
QStringList buildUnits()
{
    QFile commands(qEnvironmentVariable("VORLEX_BINARY_DIR") + QStringLiteral("/compile_commands.json"));
    if (!commands.open(QIODevice::ReadOnly))
        return {};
    // Matches paths ending like `/Unity/unity_0_cxx.cxx`. A build without unity units lists its
    // plain source files, so the result is empty and the callers skip.
    static const QRegularExpression unityName(QStringLiteral("/Unity/unity_\\d+_cxx\\.cxx$"));
    QStringList units;
    for (const QJsonValue &entry : QJsonDocument::fromJson(commands.readAll()).array()) {
        const QString file = entry.toObject().value(QStringLiteral("file")).toString();
        if (unityName.match(file).hasMatch())
            units.append(file);
    }
    return units;
}

// Whether a unit is one of a test program's, built under tests/.
bool testUnit(const QString &unitPath)
{
    // The closing slash keeps out a sibling folder whose name merely begins with "tests".
    return unitPath.startsWith(qEnvironmentVariable("VORLEX_BINARY_DIR") + QStringLiteral("/tests/"));
}

QStringList unitSources(const QString &unitPath)
{
    // The order of the includes is the order of compilation, and lentNames() depends on it, so the
    // list must not be sorted.
    static const QRegularExpression include(QStringLiteral("^#include \"([^\"]+)\""), QRegularExpression::MultilineOption);
    QFile unitFile(unitPath);
    if (!unitFile.open(QIODevice::ReadOnly))
        return {};
    QStringList sources;
    for (auto it = include.globalMatch(QString::fromUtf8(unitFile.readAll())); it.hasNext();)
        sources.append(it.next().captured(1));
    return sources;
}

} // namespace

void TestUnityBatches::noUnitLendsAName_data()
{
    QTest::addColumn<bool>("tests");
    // The most source files one unit of this group may hold.
    QTest::addColumn<int>("largest");

    QTest::newRow("the program's libraries") << false << 8;
    // Editing one test file rebuilds its unit only: a few files.
    QTest::newRow("the test programs") << true << 5;
}

void TestUnityBatches::noUnitLendsAName()
{
    QFETCH(bool, tests);
    QFETCH(int, largest);
    const QString build = qEnvironmentVariable("VORLEX_BINARY_DIR");
    // These two checks come before the skip below. Without them an unset variable or an absent
    // file would give an empty list and look like a build without units.
    QVERIFY2(!build.isEmpty(), "VORLEX_BINARY_DIR names the build folder");
    QVERIFY2(QFile::exists(build + QStringLiteral("/compile_commands.json")), qPrintable(build));
    QStringList units = buildUnits();
    units.removeIf([tests](const QString &unit) { return testUnit(unit) != tests; });
    if (units.isEmpty())
        QSKIP("this build compiles one source file per unit");
    // Scan results by source path, so a file that several units include is read and scanned once.
    QHash<QString, FileNames> known;
    QStringList problems;
    int files = 0;
    for (const QString &unitPath : std::as_const(units)) {
        const QStringList sources = unitSources(unitPath);
        QVERIFY2(!sources.isEmpty(), qPrintable(unitPath));
        QVERIFY2(sources.size() <= largest, qPrintable(unitPath));
        QList<QPair<QString, FileNames>> unit;
        for (const QString &source : sources) {
            if (!known.contains(source)) {
                QFile file(source);
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(source));
                known.insert(source, namesOf(QString::fromUtf8(file.readAll())));
            }
            // Paths relative to the source folder keep the reported problems short.
            unit.append({QDir(qEnvironmentVariable("VORLEX_SOURCE_DIR")).relativeFilePath(source), known.value(source)});
            ++files;
        }
        problems += lentNames(unit);
    }
    // Units of one file each have no pairs to compare and would pass without testing anything: 3
    // units with 3 files fail here.
    QVERIFY2(files > units.size(), "the units hold several files each");
    QVERIFY2(problems.isEmpty(),
             qPrintable((tests ? QStringLiteral("rename the name, or run scripts/test-units.py to regroup the test files:\n")
                               : QStringLiteral("rename the name, or list the lending file in cmake/VorlexUnity.cmake:\n"))
                        + problems.join(QLatin1Char('\n'))));
}

// Each test file of a unit registers its own test, under its own file's name,
// in the program the unit is linked into.
void TestUnityBatches::everyTestOfAUnitRuns()
{
    QStringList units = buildUnits();
    units.removeIf([](const QString &unit) { return !testUnit(unit); });
    if (units.isEmpty())
        QSKIP("this build compiles one test file per unit");
    // `/b/tests/CMakeFiles/tst_x.dir/Unity/unity_0_cxx.cxx` gives `/b/tests` and `tst_x`, hence
    // the program `/b/tests/tst_x`.
    static const QRegularExpression targetDir(QStringLiteral("^(.*)/CMakeFiles/([^/]+)\\.dir/Unity/[^/]+$"));
    // What each program printed, by its path, so a program built from several units is started
    // once.
    QHash<QString, QString> listed;
    for (const QString &unitPath : std::as_const(units)) {
        const QRegularExpressionMatch target = targetDir.match(unitPath);
        QVERIFY2(target.hasMatch(), qPrintable(unitPath));
        const QString program = target.captured(1) + QLatin1Char('/') + target.captured(2);
        if (!listed.contains(program)) {
            // Without a test's name the program lists its tests.
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // The variable may be set for this very process, and the child would inherit it.
            env.remove(QStringLiteral("VORLEX_TEST_CASE"));
            child.setProcessEnvironment(env);
            child.start(program, {});
            QVERIFY2(child.waitForStarted(60000), qPrintable(program + QStringLiteral(" does not start: is it built?")));
            QVERIFY2(child.waitForFinished(60000), qPrintable(program));
            QCOMPARE(child.exitCode(), 2);
            listed.insert(program, QString::fromUtf8(child.readAllStandardError()));
        }
        // simplified() turns line breaks and runs of spaces into single spaces, so the split gives
        // one name per entry. If the marker is absent the section is empty and the check below
        // fails.
        const QStringList names =
            listed.value(program).section(QStringLiteral("the tests:"), 1).simplified().split(QLatin1Char(' '));
        for (const QString &source : unitSources(unitPath)) {
            // Compared as a whole entry, so `tst_a` is not satisfied by a listed `tst_ab`.
            const QString name = QFileInfo(source).completeBaseName();
            QVERIFY2(names.contains(name), qPrintable(QStringLiteral("%1 does not run %2").arg(program, name)));
        }
    }
}

VORLEX_TEST_MAIN(TestUnityBatches)
#include "tst_unitybatches.moc"

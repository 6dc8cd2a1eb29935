/*
 * Checks how front matter at the top of a text is parsed, and how rule files in a workspace are
 * collected, classified and rendered as one XML block. The parser tests pass strings straight to
 * FrontMatter. The others build a throwaway workspace on disk and read it through RulesProvider,
 * mostly by taking a snapshot with load and handing it to buildRulesXml. Kinds, order, depths and
 * paths are then checked on the snapshot, and layout, escaping and cuts on the XML. A fresh
 * AppSettings surrounds each run, and two tests change its preferences before loading again.
 */
#include "core/context/contextfiles.h"
#include "core/context/frontmatter.h"
#include "core/context/rulesprovider.h"
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(QVariantMap)

class TestFrontMatterRules final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after each test function, and for data-driven tests
    // around each row.
    void init();
    void cleanup();

    void parse_data();
    void parse();
    void fieldReaders();
    void escapeXml();

    void emptyWorkspace();
    void ruleFiles();
    void ruleKinds_data();
    void ruleKinds();
    void globMatchedRule();
    void nestedAgents();
    void nestedLimit();
    void thirdPartyPreference();
    void linksOutSkipped();
    void escaping();
    void bigFilesCut_data();
    void bigFilesCut();

private:
    // RulesProvider is not handed this object, yet what load returns follows the preferences set
    // on it, so a test sets a preference first and then loads again.
    std::unique_ptr<AppSettings> m_settings;
};

void TestFrontMatterRules::init()
{
    m_settings = std::make_unique<AppSettings>();
}

void TestFrontMatterRules::cleanup()
{
    m_settings.reset();
}

// Where has is false, body must equal the whole input: text without recognised front matter comes
// back untouched. The value types in fields matter too, because parse() compares them.
void TestFrontMatterRules::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("has");
    QTest::addColumn<QVariantMap>("fields");
    QTest::addColumn<QString>("body");

    QTest::newRow("string and bool") << "---\ndescription: Use tabs\nalwaysApply: true\n---\nBody" << true
                                     << QVariantMap{{"description", "Use tabs"}, {"alwaysApply", true}} << "Body";
    // At least one line, even a blank one, must stand between the two fences. This row has none,
    // so nothing is recognised; the next row adds a blank line and gets an empty but valid block.
    QTest::newRow("closing right after opening") << "---\n---\nBody" << false << QVariantMap{} << "---\n---\nBody";
    QTest::newRow("empty block") << "---\n\n---\nBody" << true << QVariantMap{} << "Body";
    QTest::newRow("windows line ends") << "---\r\nkey: v\r\n---\r\nBody" << true << QVariantMap{{"key", "v"}}
                                       << "Body";
    QTest::newRow("quoted list items")
        << "---\nglobs:\n  - \"src/**\"\n  - '*.ts'\n---\n" << true
        << QVariantMap{{"globs", QStringList{"src/**", "*.ts"}}} << "";
    // The parser does not split on commas; only dash items produce a list.
    QTest::newRow("comma text stays one") << "---\nglobs: src/**, *.ts\n---\n" << true
                                          << QVariantMap{{"globs", "src/**, *.ts"}} << "";
    // Indented lines are joined with a space, and the first unindented key ends the block, so name
    // is not swallowed by description.
    QTest::newRow("folded block then key") << "---\ndescription: >\n  first line\n  second line\nname: x\n---\n"
                                           << true
                                           << QVariantMap{{"description", "first line second line"}, {"name", "x"}}
                                           << "";
    // A literal block is joined with spaces as well, not with line breaks. The blank line counts
    // as an empty piece: "a", "" and "b" give "a  b" with two spaces.
    QTest::newRow("block scalar ends the block") << "---\nd: |-\n  a\n\n  b\n---\nB" << true
                                                 << QVariantMap{{"d", "a  b"}} << "B";
    // Only lower-case true is shown turning into a bool here. TRUE stays text in the map, and
    // boolField is what reads it as true later.
    QTest::newRow("upper-case TRUE is text") << "---\nalwaysApply: TRUE\n---\n" << true
                                             << QVariantMap{{"alwaysApply", "TRUE"}} << "";
    // A key with nothing after the colon yields an empty list, since dash items might follow; it
    // is not an empty string.
    QTest::newRow("empty value is empty list") << "---\nalwaysApply:\n---\n" << true
                                               << QVariantMap{{"alwaysApply", QStringList{}}} << "";
    QTest::newRow("quoted true is text") << "---\nkey: 'true'\n---\n" << true << QVariantMap{{"key", "true"}} << "";
    // Numbers are not converted either: the surviving value is the text "2".
    QTest::newRow("duplicate key keeps last") << "---\na: 1\na: 2\n---\n" << true << QVariantMap{{"a", "2"}} << "";
    QTest::newRow("leading space disables") << " ---\na: 1\n---\nB" << false << QVariantMap{} << " ---\na: 1\n---\nB";
    QTest::newRow("unterminated") << "---\na: 1\nB" << false << QVariantMap{} << "---\na: 1\nB";
    // The closing fence needs no line end after its three dashes. From "---- x" the first three
    // close the block, and the body starts with the fourth dash.
    QTest::newRow("longer closing line stays in body") << "---\na: 1\n---- x\nB" << true << QVariantMap{{"a", "1"}}
                                                       << "- x\nB";
    QTest::newRow("value with colons and comment") << "---\nat: 10:30 # c\n---\n" << true
                                                   << QVariantMap{{"at", "10:30 # c"}} << "";
    // A dash item belongs to the latest key and discards the scalar already stored there, so "x"
    // is gone and the list holds just "a".
    QTest::newRow("items replace scalar") << "---\ntags: x\n- a\n---\n" << true
                                          << QVariantMap{{"tags", QStringList{"a"}}} << "";
    QTest::newRow("items before any key dropped") << "---\n- a\nk: v\n---\n" << true << QVariantMap{{"k", "v"}}
                                                  << "";
    // Indentation carries no nesting: "b: c" becomes a top-level key, and a is left with the empty
    // list of a key without a value.
    QTest::newRow("nested mapping") << "---\na:\n  b: c\n---\n" << true
                                    << QVariantMap{{"a", QStringList{}}, {"b", "c"}} << "";
    // A hash sign does not start a comment. The line with a colon is split into key "# see" and
    // value "x", while the one without a colon adds nothing.
    QTest::newRow("comment with colon becomes key") << "---\n# see: x\n# note\n---\n" << true
                                                    << QVariantMap{{"# see", "x"}} << "";
    // The outer quotes go, but escapes inside them are not processed, so each backslash remains in
    // the value.
    QTest::newRow("escaped quotes keep backslashes") << "---\nd: \"say \\\"hi\\\"\"\n---\n" << true
                                                     << QVariantMap{{"d", "say \\\"hi\\\""}} << "";
    QTest::newRow("lone quote") << "---\nd: \"\n---\n" << true << QVariantMap{{"d", ""}} << "";
    QTest::newRow("doubled single quotes not unescaped") << "---\nd: 'it''s'\n---\n" << true
                                                         << QVariantMap{{"d", "it''s"}} << "";
    // The expected body is a string of one NUL character, which differs from an empty string.
    QTest::newRow("NUL and control characters kept") << QStringLiteral("---\nd: a\u0001b\n---\n") + QChar(0) << true
                                                     << QVariantMap{{"d", QStringLiteral("a\u0001b")}}
                                                     << QString(QChar(0));
}

void TestFrontMatterRules::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, has);
    QFETCH(QVariantMap, fields);
    QFETCH(QString, body);
    const FrontMatter::Document doc = FrontMatter::parse(text);
    QCOMPARE(doc.hasFrontMatter, has);
    QCOMPARE(doc.body, body);
    // QVariantMap keeps its keys sorted, so this comparison catches missing and extra keys
    // whatever order the text has them in.
    QCOMPARE(doc.fields.keys(), fields.keys());
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        // The type is compared before the value, so a bool where text was expected, or the
        // reverse, is reported as a type mismatch.
        QCOMPARE(doc.fields.value(it.key()).typeId(), it.value().typeId());
        QCOMPARE(doc.fields.value(it.key()), it.value());
    }
}

void TestFrontMatterRules::fieldReaders()
{
    // Covers each stored form: t, n, s and w are text, b is a bool, e is an empty list, one has a
    // single item and l has two.
    const auto fields = FrontMatter::parse(QStringLiteral("---\nt: TRUE\nn: no\ne:\ns: x\nb: false\nl:\n- a\n- b\n"
                                                          "one:\n- z\nw: maybe\n---\n"))
                            .fields;
    // For t and n the default is the opposite of the expected result, so the answer must come from
    // the text. For e and the missing key the default itself comes back.
    QCOMPARE(FrontMatter::boolField(fields, "t", false), true);
    QCOMPARE(FrontMatter::boolField(fields, "n", true), false);
    QCOMPARE(FrontMatter::boolField(fields, "e", true), true);
    QCOMPARE(FrontMatter::boolField(fields, "w", false), false);
    QCOMPARE(FrontMatter::boolField(fields, "missing", true), true);
    QCOMPARE(FrontMatter::stringField(fields, "b", "d"), QStringLiteral("false"));
    // A list with one item reads as that item. A list with two gives an empty string rather than
    // the default, which is returned for a missing key.
    QCOMPARE(FrontMatter::stringField(fields, "one", "d"), QStringLiteral("z"));
    QCOMPARE(FrontMatter::stringField(fields, "l", "d"), QString());
    QCOMPARE(FrontMatter::stringField(fields, "missing", "d"), QStringLiteral("d"));
    QCOMPARE(FrontMatter::stringListField(fields, "l"), (QStringList{"a", "b"}));
    // A scalar becomes a list of one, a bool through its text form. No default is passed, so a
    // missing key gives an empty list.
    QCOMPARE(FrontMatter::stringListField(fields, "s"), QStringList{"x"});
    QCOMPARE(FrontMatter::stringListField(fields, "b"), QStringList{"false"});
    QCOMPARE(FrontMatter::stringListField(fields, "e"), QStringList());
    QCOMPARE(FrontMatter::stringListField(fields, "missing"), QStringList());
}

void TestFrontMatterRules::escapeXml()
{
    QCOMPARE(FrontMatter::escapeXml(QStringLiteral("a<b & \"c\" 'd' é")),
             QStringLiteral("a&lt;b &amp; &quot;c&quot; &apos;d&apos; é"));
}

void TestFrontMatterRules::emptyWorkspace()
{
    QTemporaryDir ws;
    const RulesSnapshot snap = RulesProvider().load(ws.path());
    QVERIFY(snap.alwaysRules.isEmpty() && snap.requestableRules.isEmpty() && snap.repoRules.isEmpty());
    // Both rule folders are watched although neither exists yet, with .vorlex first.
    QCOMPARE(snap.watchPaths, (QStringList{QDir(ws.path()).filePath(".vorlex/rules"),
                                           QDir(ws.path()).filePath(".rivode/rules")}));
    // Without rules the result is an empty string, not an empty rules element. A blank workspace
    // path gives nothing to watch.
    QVERIFY(RulesProvider().buildRulesXml(snap).isEmpty());
    QVERIFY(RulesProvider().load(QStringLiteral("  ")).watchPaths.isEmpty());
}

// Of nine files just two become rules. For one base name, .md wins over .mdc and .vorlex over
// .rivode; the suffix is matched regardless of case. Dot files, other suffixes, subfolders and
// files with no text after the front matter are dropped.
void TestFrontMatterRules::ruleFiles()
{
    QTemporaryDir ws;
    const QString root = ws.path();
    writeFile(root + "/.vorlex/rules/style.md", "  Use tabs.  \n");
    writeFile(root + "/.vorlex/rules/style.mdc", "---\ndescription: hidden by the .md\n---\nX");
    writeFile(root + "/.rivode/rules/style.mdc", "---\ndescription: hidden by .vorlex\n---\nY");
    writeFile(root + "/.rivode/rules/other.MDC", "---\nalwaysApply: false\ndescription: Other\n---\nZ");
    writeFile(root + "/.vorlex/rules/.hidden.md", "hidden");
    writeFile(root + "/.vorlex/rules/notes.txt", "not a rule");
    writeFile(root + "/.vorlex/rules/empty.md", "---\nalwaysApply: true\n---\n   ");
    writeFile(root + "/.vorlex/rules/sub/deep.md", "deep");
    writeFile(root + "/AGENTS.md", "   \n");

    const RulesSnapshot snap = RulesProvider().load(root);
    QCOMPARE(snap.alwaysRules.size(), 1);
    QCOMPARE(snap.alwaysRules.first().path, root + "/.vorlex/rules/style.md");
    // The surrounding blanks and the line end written above are trimmed.
    QCOMPARE(snap.alwaysRules.first().content, QStringLiteral("Use tabs."));
    QCOMPARE(snap.requestableRules.size(), 1);
    QCOMPARE(snap.requestableRules.first().description, QStringLiteral("Other"));
    QVERIFY(snap.repoRules.isEmpty());
    // Files that produced no rule, being shadowed or empty, are still watched. The blank AGENTS.md
    // is not in the list.
    QVERIFY(snap.watchPaths.contains(root + "/.rivode/rules/style.mdc"));
    QVERIFY(snap.watchPaths.contains(root + "/.vorlex/rules/empty.md"));
    QVERIFY(!snap.watchPaths.contains(root + "/AGENTS.md"));
    const QString xml = RulesProvider().buildRulesXml(snap);
    QVERIFY(xml.contains("<always_applied_workspace_rule name=\"" + root + "/.vorlex/rules/style.md\">\nUse tabs.\n"
                         "</always_applied_workspace_rule>"));
    QVERIFY(xml.contains("<agent_requestable_workspace_rule fullPath=\"" + root
                         + "/.rivode/rules/other.MDC\">Other</agent_requestable_workspace_rule>"));
    QVERIFY(xml.startsWith("<rules>\nThe rules section"));
    QVERIFY(xml.endsWith("\n</rules>"));
}

void TestFrontMatterRules::ruleKinds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");

    QTest::newRow("plain text always applies") << QByteArray("Just text") << int(WorkspaceRule::Always) << "";
    // A description alone does not make a rule requestable; without alwaysApply and globs it still
    // always applies.
    QTest::newRow("description only") << QByteArray("---\ndescription: D\n---\nX") << int(WorkspaceRule::Always)
                                      << "D";
    // With no description given, the first line that is neither blank nor a heading is used,
    // trimmed. Here "# Title" and the empty line are passed over.
    QTest::newRow("alwaysApply false, derived description")
        << QByteArray("---\nalwaysApply: false\n---\n# Title\n\n  First line of text  \nmore")
        << int(WorkspaceRule::Requestable) << "First line of text";
    // Globs without alwaysApply make the rule requestable. The derived description stops at 200
    // characters, so 300 letters lose 100.
    QTest::newRow("long derived description cut") << QByteArray("---\nglobs: x\n---\n" + QByteArray(300, 'a'))
                                                  << int(WorkspaceRule::Requestable) << QString(200, 'a');
    // With no usable line the description falls back to the file name, which must match the name
    // ruleKinds() writes.
    QTest::newRow("only headings: file name") << QByteArray("---\nglobs: x\n---\n# A\n# B")
                                              << int(WorkspaceRule::Requestable) << "r.mdc";
    // An unrecognised value counts as not always applying, unlike a missing key, which leaves the
    // rule on.
    QTest::newRow("alwaysApply not a boolean") << QByteArray("---\nalwaysApply: sometimes\n---\nText")
                                               << int(WorkspaceRule::Requestable) << "Text";
    QTest::newRow("alwaysApply wins over globs") << QByteArray("---\nalwaysApply: yes\nglobs: x\n---\nT")
                                                 << int(WorkspaceRule::Always) << "";
}

void TestFrontMatterRules::ruleKinds()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(QString, description);
    QTemporaryDir ws;
    writeFile(ws.path() + "/r.mdc", text);
    // Parses one file directly, without the folder scan, so the file may lie at the workspace
    // root.
    const WorkspaceRule rule = RulesProvider().parseMdcFile(ws.path() + "/r.mdc");
    QCOMPARE(int(rule.kind), kind);
    QCOMPARE(rule.description, description);
}

void TestFrontMatterRules::globMatchedRule()
{
    QTemporaryDir ws;
    writeFile(ws.path() + "/.vorlex/rules/ts.mdc", "---\nglobs:\n  - src/**\ndescription: TS\n---\nTS rule <b>");
    const RulesProvider provider;
    const RulesSnapshot snap = provider.load(ws.path());
    QCOMPARE(snap.requestableRules.size(), 1);
    const QString matched = provider.buildRulesXml(snap, {QStringLiteral("docs/a.md"), QStringLiteral("src/a.ts")});
    // The full text is emitted with the reason, and <b> shows that rule content is not escaped.
    QVERIFY(matched.contains("reason=\"glob_match_open_files\">\nTS rule <b>\n"));
    QVERIFY(!matched.contains("agent_requestable_workspace_rules"));
    const QString unmatched = provider.buildRulesXml(snap);
    QVERIFY(!unmatched.contains("always_applied_workspace_rules"));
    QVERIFY(unmatched.contains(">TS</agent_requestable_workspace_rule>"));
    // Backslashes count as separators. A pattern without a slash matches at any folder depth and
    // ignores case, and an empty pattern list matches nothing.
    QVERIFY(RulesProvider::pathMatchesGlobs(QStringLiteral("src\\a.ts"), {QStringLiteral("src/**")}));
    QVERIFY(RulesProvider::pathMatchesGlobs(QStringLiteral("deep/x/A.TS"), {QStringLiteral("*.ts")}));
    QVERIFY(!RulesProvider::pathMatchesGlobs(QStringLiteral("a.ts"), {}));
}

void TestFrontMatterRules::nestedAgents()
{
    QTemporaryDir ws;
    const QString root = ws.path();
    writeFile(root + "/AGENTS.md", "root");
    writeFile(root + "/.vorlex/AGENTS.md", "---\ndescription: kept\n---\nvorlex");
    writeFile(root + "/.rivoderules", "rivode");
    writeFile(root + "/a/b/c/AGENTS.md", "three");
    writeFile(root + "/a/AGENTS.md", "one");
    // Depth counts folders below the root. Eight is the deepest level still read, so the file one
    // folder further down must be missing.
    writeFile(root + "/1/2/3/4/5/6/7/8/AGENTS.md", "eight");
    writeFile(root + "/1/2/3/4/5/6/7/8/9/AGENTS.md", "nine");
    writeFile(root + "/node_modules/x/AGENTS.md", "skipped");
    writeFile(root + "/.hidden/AGENTS.md", "skipped");
    writeFile(root + "/Pods/AGENTS.md", "skipped");

    const RulesSnapshot snap = RulesProvider().load(root);
    QStringList paths;
    QList<int> depths;
    for (const WorkspaceRule &rule : snap.repoRules) {
        paths << QDir(root).relativeFilePath(rule.path);
        depths << rule.depth;
    }
    // Sorted by depth first, then by path. The path starting with "1/" would lead by name alone
    // but comes last at depth 8. The file inside .vorlex counts as depth 0, like those in the
    // root.
    QCOMPARE(paths, (QStringList{".rivoderules", ".vorlex/AGENTS.md", "AGENTS.md", "a/AGENTS.md",
                                 "a/b/c/AGENTS.md", "1/2/3/4/5/6/7/8/AGENTS.md"}));
    QCOMPARE(depths, (QList<int>{0, 0, 0, 1, 3, 8}));
    QCOMPARE(snap.repoRules.at(4).scopeDir, root + "/a/b/c");
    // Unlike rule files, these keep their front matter as part of the content.
    QCOMPARE(snap.repoRules.at(1).content, QStringLiteral("---\ndescription: kept\n---\nvorlex"));
    const QString xml = RulesProvider().buildRulesXml(snap);
    QVERIFY(xml.contains("Scope: directory tree rooted at " + root + "/a/b/c (depth 3)."));
}

void TestFrontMatterRules::nestedLimit()
{
    QTemporaryDir ws;
    // Creates 41 folders, d00 to d40, one more than the limit of 40. Zero padding makes name order
    // equal number order, so d39 is the last one kept and d40 is dropped.
    for (int i = 0; i < 41; ++i)
        writeFile(ws.path() + QStringLiteral("/d%1/AGENTS.md").arg(i, 2, 10, QLatin1Char('0')), "x");
    const RulesSnapshot snap = RulesProvider().load(ws.path());
    QCOMPARE(snap.repoRules.size(), 40);
    QCOMPARE(QFileInfo(snap.repoRules.last().path).dir().dirName(), QStringLiteral("d39"));
}

void TestFrontMatterRules::thirdPartyPreference()
{
    QTemporaryDir ws;
    writeFile(ws.path() + "/CLAUDE.md", "claude");
    writeFile(ws.path() + "/.github/copilot-instructions.md", "copilot");
    // Until the preference is set, neither file counts. The later load finds both, and the one
    // under .github has depth 0 although it lies in a subfolder.
    QVERIFY(RulesProvider().load(ws.path()).repoRules.isEmpty());
    m_settings->setPreference(QStringLiteral("import_third_party_configs"), true);
    const RulesSnapshot snap = RulesProvider().load(ws.path());
    QCOMPARE(snap.repoRules.size(), 2);
    QCOMPARE(snap.repoRules.first().path, ws.path() + "/.github/copilot-instructions.md");
    QCOMPARE(snap.repoRules.last().depth, 0);
}

// Rule text goes to the model: a link out of the workspace must not carry
// outside files there while external-file protection is on.
void TestFrontMatterRules::linksOutSkipped()
{
    QTemporaryDir ws;
    QTemporaryDir outside;
    // The temporary path may itself contain symlinks. Resolving it first gives root the same
    // prefix as resolved link targets, so the inner link really counts as inside.
    const QString root = QFileInfo(ws.path()).canonicalFilePath();
    writeFile(outside.path() + "/secret.md", "SECRET");
    writeFile(outside.path() + "/tree/AGENTS.md", "SECRET TREE");
    QVERIFY(QDir().mkpath(root + "/.vorlex/rules"));
    QVERIFY(QFile::link(outside.path() + "/secret.md", root + "/.vorlex/rules/leak.md"));
    QVERIFY(QFile::link(outside.path() + "/secret.md", root + "/AGENTS.md"));
    // On Linux this file exposes the process environment, so "PATH=" in the XML would show that
    // the link had been followed.
    QVERIFY(QFile::link(QStringLiteral("/proc/self/environ"), root + "/.rivoderules"));
    // Links a whole folder, so its AGENTS.md would be reached by the nested search and not by
    // opening a linked file.
    QVERIFY(QFile::link(outside.path() + "/tree", root + "/linked"));
    writeFile(root + "/inside.md", "INSIDE");
    QVERIFY(QDir().mkpath(root + "/sub"));
    QVERIFY(QFile::link(root + "/inside.md", root + "/sub/AGENTS.md"));

    const RulesSnapshot on = RulesProvider().load(root);
    QString all = RulesProvider().buildRulesXml(on);
    QVERIFY(!all.contains("SECRET"));
    QVERIFY(all.contains("INSIDE")); // a link that stays inside is fine
    QVERIFY(!all.contains("PATH="));

    // The checks above ran without touching this preference, so they cover its default. Once it is
    // off, the same links are followed.
    m_settings->setPreference(QStringLiteral("external_file_protection"), false);
    all = RulesProvider().buildRulesXml(RulesProvider().load(root));
    QVERIFY(all.contains("SECRET TREE"));
    QVERIFY(all.contains("SECRET"));
}

void TestFrontMatterRules::escaping()
{
    QTemporaryDir ws;
    const QString folder = ws.path() + "/a&b";
    writeFile(folder + "/.vorlex/rules/r.md", "x < y");
    const QString xml = RulesProvider().buildRulesXml(folder);
    // The ampersand in the path is escaped because it sits in an attribute, while the "<" in the
    // rule text stays as written.
    QVERIFY(xml.contains("name=\"" + ws.path() + "/a&amp;b/.vorlex/rules/r.md\">\nx < y\n"));
}

void TestFrontMatterRules::bigFilesCut_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");

    QTest::newRow("root AGENTS.md of 8 MiB") << QStringList{"AGENTS.md"} << qint64(8) * 1024 * 1024
                                             << QStringList{"AGENTS.md"} << QStringList{};
    QTest::newRow("always rule of 8 MiB") << QStringList{".vorlex/rules/big.md"} << qint64(8) * 1024 * 1024
                                          << QStringList{".vorlex/rules/big.md"} << QStringList{};
    // d3 is in neither the shown nor the hidden list: the block cap falls there, so its head may
    // be present only in part.
    QStringList nested;
    for (int i = 0; i < 8; ++i)
        nested << QStringLiteral("d%1/AGENTS.md").arg(i);
    // Four heads of 64 KiB fill the block; the rest is left out.
    QTest::newRow("eight nested AGENTS.md of 1 MiB") << nested << qint64(1024) * 1024 << nested.mid(0, 3)
                                                     << nested.mid(4);
}

// Instruction files go into every prompt: each is read only up to its cap, the
// block as a whole stays under its own, and every cut says so.
void TestFrontMatterRules::bigFilesCut()
{
    QFETCH(QStringList, files);
    QFETCH(qint64, size);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    QTemporaryDir ws;
    for (const QString &file : std::as_const(files)) {
        const QString path = ws.path() + QLatin1Char('/') + file;
        // This line sits at the very start, so it survives the cut and tells whether the file
        // reached the XML.
        writeFile(path, "HEAD OF " + file.toUtf8() + "\n");
        QVERIFY(QFile::resize(path, size)); // sparse: the rest reads as zero bytes
    }
    const RulesSnapshot snap = RulesProvider().load(ws.path());
    // Depending on the row, the files end up in one list or the other; joining them lets the same
    // checks serve both.
    const QList<WorkspaceRule> rules = snap.alwaysRules + snap.repoRules;
    QCOMPARE(rules.size(), files.size());
    for (const WorkspaceRule &rule : rules) {
        // Characters can be compared with bytes because the content is ASCII and zero bytes. With
        // a 64 KiB cap, an 8 MiB file leaves 8388608 - 65536 = 8323072 bytes not shown.
        QCOMPARE(rule.content.size(), ContextFiles::kMaxFileBytes);
        QCOMPARE(rule.bytesNotShown, size - ContextFiles::kMaxFileBytes);
    }
    const QString xml = RulesProvider().buildRulesXml(snap);
    // The cap covers the whole string, and the closing tag must survive the cut.
    QVERIFY2(xml.size() <= RulesProvider::kMaxBlockChars, qPrintable(QString::number(xml.size())));
    QVERIFY(xml.endsWith(QLatin1String("</rules>")));
    const QString fileMarker = QLatin1Char('\n') + ContextFiles::truncationMarker(size - ContextFiles::kMaxFileBytes)
        + QLatin1Char('\n');
    for (const QString &file : std::as_const(shown)) {
        const int head = int(xml.indexOf(QLatin1String("\nHEAD OF ") + file + QLatin1Char('\n')));
        QVERIFY2(head > 0, qPrintable(file));
        // head points at the line break before the content, so the content starts at head + 1 and
        // the marker must follow exactly kMaxFileBytes characters later.
        QCOMPARE(xml.indexOf(fileMarker, head), head + 1 + ContextFiles::kMaxFileBytes);
    }
    for (const QString &file : std::as_const(hidden))
        QVERIFY2(!xml.contains(QLatin1String("HEAD OF ") + file), qPrintable(file));
    // When whole files are left out, the block carries its own marker directly before the closing
    // tag. The pattern accepts any byte count.
    if (!hidden.isEmpty())
        QVERIFY(xml.contains(QRegularExpression(QStringLiteral("\n\\[\u2026 truncated: \\d+ bytes not shown\\]\n"
                                                               "</rules>$"))));
}

// The Q_OBJECT class is defined in a .cpp, so the moc output has to be included after it, where
// the full class is visible.
VORLEX_TEST_MAIN(TestFrontMatterRules)
#include "tst_frontmatter_rules.moc"

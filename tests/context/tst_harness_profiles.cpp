/*
 * Checks the texts that shape an agent run: the system message with its harness rules, the
 * built-in subagent profiles, and custom agents read from Markdown files. Fixed texts are pinned
 * by exact length or opening words, so an edit to one must be matched here. Tests that need agent
 * files write them into the workspace or home folder, then read them back through the provider, a
 * profile lookup or the catalogue. Those folders are reset around each run, so no test relies on
 * another having run first.
 */
#include "core/context/contextfiles.h"
#include "core/context/customagentsprovider.h"
#include "core/context/subagentprompts.h"
#include "core/context/systempromptassembler.h"
#include "core/context/systempromptharness.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The role text inside a wrapped system prompt.
QString roleOf(const QString &systemPrompt)
{
    const QString head = QStringLiteral("<system_reminder>\n") + SubagentPrompts::sharedPrefix()
        + QStringLiteral("\n\n");
    // A prompt without the expected wrapper gives an empty string, so the caller's comparison
    // fails instead of working on a wrongly cut text.
    if (!systemPrompt.startsWith(head) || !systemPrompt.endsWith(QStringLiteral("\n</system_reminder>")))
        return {};
    // 19 is the length of the closing part checked above: one line feed and the 18 characters of
    // the tag. With a head of 50 and a prompt of 100 characters, mid(50, 31) is the role.
    return systemPrompt.mid(head.size(), systemPrompt.size() - head.size() - 19);
}

} // namespace

// Qt Test runs the private slots as tests, apart from init, cleanup and the _data functions, which
// it pairs with tests by name.
class TestHarnessProfiles final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void textLengths_data();
    void textLengths();
    void systemMessage();
    void harnessRules();
    void lineNumbers();

    void customAgents();
    void customAgentTools();
    void customAgentFileCut();
    void profileFor_data();
    void profileFor();
    void catalog();

private:
    // Made in init() and deleted in cleanup(), as one test object serves all the tests. It is
    // still null while a _data function runs, so tables can't use the workspace path.
    QTemporaryDir *m_ws = nullptr;
};

// Runs before each test function, and for a table before each row, so files written for one row
// are gone for the next.
void TestHarnessProfiles::init()
{
    m_ws = new QTemporaryDir;
    // Custom agents are read from the home folder too, so one left there by an earlier run could
    // turn up in the exact lists compared below.
    QDir(QDir::homePath() + "/.vorlex").removeRecursively();
    QDir(QDir::homePath() + "/.rivode").removeRecursively();
}

void TestHarnessProfiles::cleanup()
{
    delete m_ws;
    m_ws = nullptr;
    QDir(QDir::homePath() + "/.vorlex").removeRecursively();
    QDir(QDir::homePath() + "/.rivode").removeRecursively();
}

// Lengths count UTF-16 units, as QString::size() does, not bytes: a long dash adds one, not three.
// The role rows are measured without their wrapper, so a change to the shared prefix leaves them
// alone.
void TestHarnessProfiles::textLengths_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("opening");
    const auto role = [](const char *type) {
        return roleOf(SubagentPrompts::profileFor(QLatin1String(type), QString()).systemPrompt);
    };
    QTest::newRow("code changes, GPT-5") << SystemPromptHarness::makingCodeChangesXml(true) << 2385
                                         << "<making_code_changes>\nWhen making code changes, NEVER output code to "
                                            "the USER, unless requested.";
    QTest::newRow("code changes, other") << SystemPromptHarness::makingCodeChangesXml(false) << 1518
                                         << "<making_code_changes>\n1. You MUST use the Read tool at least once "
                                            "before editing.\n2.";
    QTest::newRow("explore description") << SubagentPrompts::profileFor("explore", QString()).description << 478
                                         << "Fast agent specialized in exploring codebases.";
    QTest::newRow("explore role") << role("explore") << 994
                                  << "You are a file search specialist for Vorlex, an application to write code "
                                     "with AI.";
    QTest::newRow("shell role") << role("shell") << 760
                                << "You are a command execution specialist. Your role is to execute shell commands "
                                   "efficiently and safely.";
    QTest::newRow("debug role") << role("debug") << 1085
                                << "You are a debugging specialist operating in **DEBUG MODE**. You must debug "
                                   "with **runtime evidence**.";
    QTest::newRow("browser role") << role("browser-use") << 535 << "You are now in BROWSER USE mode.";
    QTest::newRow("best-of-n role") << role("best-of-n-runner") << 497
                                    << "You are running in an isolated git worktree. Your working directory is a "
                                       "dedicated worktree, not the parent workspace.";
}

void TestHarnessProfiles::textLengths()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(QString, opening);
    QVERIFY2(text.startsWith(opening), qPrintable(text.left(120)));
    QCOMPARE(int(text.size()), length);
}

void TestHarnessProfiles::systemMessage()
{
    const SystemPromptAssembler assembler;
    // Text with anything but white space in it replaces the built-in message and comes back as
    // given, outer spaces included. Blank or null text selects the built-in one.
    QCOMPARE(assembler.buildSystemMessage(QStringLiteral("  mine  ")), QStringLiteral("  mine  "));
    const QString built = assembler.buildSystemMessage(QStringLiteral(" \n\t "));
    QCOMPARE(built, assembler.buildSystemMessage(QString()));
    const QStringList lines = built.split(QLatin1Char('\n'));
    QCOMPARE(lines.at(0), QStringLiteral("You are Vorlex, a coding agent running inside the Vorlex desktop app. Use "
                                         "tools when helpful. Prefer concise actions. Stay inside the opened "
                                         "workspace."));
    QCOMPARE(lines.at(1), QString());
    QCOMPARE(lines.at(2), QStringLiteral("<agent_harness description=\"Vorlex product agent harness (tool bridges). "
                                         "Distinct from workspace <rules> / AGENTS.md authored by the user.\">"));
    QCOMPARE(lines.last(), QStringLiteral("</agent_harness>"));
    QVERIFY(!built.endsWith(QLatin1Char('\n')));
    // Must match the number of rules that rivode2CustomRules() returns, so adding a rule means
    // changing this test and harnessRules().
    QCOMPARE(int(built.count(QStringLiteral("<harness_rule>\n"))), 10);
    QCOMPARE(int(built.count(QStringLiteral("\n</harness_rule>"))), 10);
    // Some rules end in a line feed of their own, as harnessRules() checks. The wrapper must not
    // put a second one before the closing tag, or a blank line would appear.
    QVERIFY(!built.contains(QStringLiteral("\n\n</harness_rule>")));
    QVERIFY(built.contains(QStringLiteral("<harness_rule>\nWhen using Shell:\n")));
    QVERIFY(built.contains(QStringLiteral("<harness_rule>\nWhen using Grep:\n- NEVER glob every single file with "
                                          "\"**/*\", \"**/**\", or similar pattern.\n</harness_rule>")));
    QCOMPARE(assembler.buildRivode2CustomRules(), SystemPromptHarness::rivode2CustomRules());

    const AssembledPrompt prompt = assembler.assemble(QString(), QString(), PromptContextDensity::Full);
    QCOMPARE(prompt.system, built);
}

// Openings and bullet counts are matched to the rules by index, so moving a rule means moving its
// entry in both lists and updating the index set after the loop.
void TestHarnessProfiles::harnessRules()
{
    const QStringList rules = SystemPromptHarness::rivode2CustomRules();
    // Stops the test before the loop if there are more rules than entries, as at() would then go
    // out of range.
    QCOMPARE(rules.size(), 10);
    const QStringList openings = {
        "Follow skill, MCP, system-reminder, and tool-schema instructions completely when they apply:\n",
        "You can use multiple tools in parallel by calling them together in a single assistant response.\n",
        "The `Today's date:` field in the <user_info> section is authoritative for \"today\"",
        "Reason about conversation history to understand user intent:\n",
        "Mirror the user's style — language, tone, formality, grammar, and capitalization.\n",
        "Local IDE context for this session:\n",
        "When using Shell:\n",
        "When using Grep:\n",
        "When using Await:\n",
        "Edit and plan follow-up:\n",
    };
    // A bullet counts only with a line feed before it. The date rule at index 2 is a plain
    // paragraph and has 0; the Grep rule at index 7 has 1.
    const QList<int> points = {5, 5, 0, 5, 6, 4, 9, 1, 10, 4};
    for (int i = 0; i < rules.size(); ++i) {
        QVERIFY2(rules.at(i).startsWith(openings.at(i)), qPrintable(rules.at(i).left(80)));
        QCOMPARE(int(rules.at(i).count(QStringLiteral("\n- "))), points.at(i));
    }
    for (int i : {6, 7, 8})
        QVERIFY(rules.at(i).endsWith(QLatin1Char('\n')));
    QVERIFY(rules.at(0).contains("Only skills listed in this turn's catalog are available. Do not invent skills or "
                                 "assume third-party IDE built-ins exist."));
    QVERIFY(rules.at(4).contains("If the user writes in فارسی, think in فارسی and answer in فارسی."));
    QCOMPARE(SystemPromptHarness::dateAuthorityRule(),
             QStringLiteral("The `Today's date:` field in the <user_info> section is authoritative for \"today\", "
                            "\"this year\", and time-sensitive search or knowledge retrieval. Do not substitute a "
                            "stale training-cut year when that field is present."));
    // The tool name itself looks like a placeholder. With chained QString::arg() calls, a later
    // call could replace the %2 inside a name already put in. Here the name must appear three
    // times as given, with no %1 left.
    const QString await = SystemPromptHarness::awaitPollingRule(QStringLiteral("Wait%2"));
    QCOMPARE(int(await.count(QStringLiteral("Wait%2"))), 3);
    QVERIFY(!await.contains(QStringLiteral("%1")));
    QCOMPARE(SystemPromptHarness::grepBroadGlobRule(QStringLiteral("G")),
             QStringLiteral("When using G:\n- NEVER glob every single file with \"**/*\", \"**/**\", or similar "
                            "pattern.\n"));
    QVERIFY(SystemPromptHarness::editingConstraintsXml().startsWith("<editing_constraints>\n- Try to use `ApplyPatch`"));
}

// The second flag adds the ApplyPatch note, but only when the first is true. With the first false,
// both values give the same text.
void TestHarnessProfiles::lineNumbers()
{
    const QString withNote = SystemPromptHarness::inlineLineNumbersXml(true, true);
    QVERIFY(withNote.contains(QStringLiteral("part of the actual code.\n\nWhen using the `ApplyPatch` tool")));
    QVERIFY(withNote.endsWith(QStringLiteral("+32:    const x = 6\n</inline_line_numbers>")));
    QVERIFY(SystemPromptHarness::inlineLineNumbersXml(true, false)
                .endsWith(QStringLiteral("part of the actual code.\n</inline_line_numbers>")));
    QCOMPARE(SystemPromptHarness::inlineLineNumbersXml(false, true),
             SystemPromptHarness::inlineLineNumbersXml(false, false));
    QVERIFY(SystemPromptHarness::inlineLineNumbersXml(false, true).contains("LINE_NUMBER|LINE_CONTENT"));
}

void TestHarnessProfiles::customAgents()
{
    const QString ws = m_ws->path();
    const QString home = QDir::homePath();
    // Without front matter the name comes from the file name in lower case: Reviewer.md becomes
    // reviewer.
    writeFile(ws + "/.vorlex/agents/Reviewer.md", "Review everything.\n");
    // This file and the next two must not load: one has only white space after its front matter,
    // one starts with a dot, and one has another suffix.
    writeFile(ws + "/.vorlex/agents/blank.md", "---\nname: blank\n---\n   \n");
    writeFile(ws + "/.vorlex/agents/.hidden.md", "hidden");
    writeFile(ws + "/.vorlex/agents/notes.txt", "other suffix");
    // The suffix matches in capitals too, and the name loses its quotes, outer spaces and
    // capitals, giving "loud agent".
    writeFile(ws + "/.vorlex/agents/UPPER.MD", "---\nname: '  Loud Agent '\n---\nShout.");
    writeFile(home + "/.rivode/agents/a.md", "---\nname: shared\ndescription: home\n---\nHome prompt");
    writeFile(home + "/.rivode/agents/z.md", "---\nname: first-home\n---\nP");
    writeFile(ws + "/.vorlex/agents/shared.md", "---\ndescription: workspace\n---\nWorkspace prompt");

    const CustomAgentsProvider provider;
    const CustomAgentsSnapshot snap = provider.load(ws);
    QStringList names;
    for (const CustomAgentItem &agent : snap.agents)
        names << agent.name;
    // Home agents come first, then those of the workspace. The workspace file shared.md takes its
    // name from the file and replaces the home agent of that name, but keeps its place at index 0.
    QCOMPARE(names, (QStringList{"shared", "first-home", "reviewer", "loud agent"}));
    QCOMPARE(snap.agents.first().description, QStringLiteral("workspace"));
    QCOMPARE(snap.agents.first().systemPrompt, QStringLiteral("Workspace prompt"));
    const CustomAgentItem reviewer = provider.findByName(ws, QStringLiteral("  REVIEWER "));
    QCOMPARE(reviewer.systemPrompt, QStringLiteral("Review everything."));
    QVERIFY(reviewer.description.isEmpty() && reviewer.tools.isEmpty());
    // No match is reported as an item with an empty name, so callers have to test the name. A
    // blank request ends the same way.
    QVERIFY(provider.findByName(ws, QStringLiteral("blank")).name.isEmpty());
    QVERIFY(provider.findByName(ws, QStringLiteral("  ")).name.isEmpty());
    QCOMPARE(snap.watchPaths, (QStringList{home + "/.rivode/agents", ws + "/.vorlex/agents"}));
}

void TestHarnessProfiles::customAgentTools()
{
    const QString ws = m_ws->path();
    // The comma form is trimmed and empty parts are dropped: "Read , Grep,, Shell " splits into
    // four parts and gives three tools.
    writeFile(ws + "/.vorlex/agents/t.md", "---\nname: t\ntools: Read , Grep,, Shell \n---\nP");
    writeFile(ws + "/.vorlex/agents/l.md", "---\nname: l\ntools:\n  - Read\n  - Glob\n---\nP");
    const CustomAgentsProvider provider;
    QCOMPARE(provider.findByName(ws, "t").tools, (QStringList{"Read", "Grep", "Shell"}));
    QCOMPARE(provider.findByName(ws, "l").tools, (QStringList{"Read", "Glob"}));

    // A workspace agent file that links out is not read while external-file protection is on.
    QTemporaryDir outside;
    writeFile(outside.path() + "/secret.md", "---\nname: leak\n---\nSECRET");
    // Verified because a link that was never made would also give an empty name, and the next
    // check would pass for the wrong reason.
    QVERIFY(QFile::link(outside.path() + "/secret.md", ws + "/.vorlex/agents/leak.md"));
    QVERIFY(provider.findByName(ws, "leak").name.isEmpty());
}

// An agent's file becomes its system prompt: only its head is read, and the cut is marked.
void TestHarnessProfiles::customAgentFileCut()
{
    const QString path = m_ws->path() + "/.vorlex/agents/big.md";
    writeFile(path, "---\nname: big\n---\nBIG PROMPT\n");
    // Has to exceed kMaxFileBytes, or nothing would be cut and no marker added. The marker is
    // given the bytes left out, not the file's size.
    const qint64 size = 4 * 1024 * 1024;
    QVERIFY(QFile::resize(path, size)); // sparse: the rest reads as zero bytes
    const QString prompt = CustomAgentsProvider().findByName(m_ws->path(), "big").systemPrompt;
    QVERIFY(prompt.startsWith(QLatin1String("BIG PROMPT\n")));
    QVERIFY(prompt.endsWith(QLatin1Char('\n') + ContextFiles::truncationMarker(size - ContextFiles::kMaxFileBytes)));
    // The 64 leaves room for the marker on top of the capped content.
    QVERIFY(prompt.size() < ContextFiles::kMaxFileBytes + 64);
}

// With withRoot false the workspace is passed as empty, so the agent files that profileFor()
// writes are out of reach.
void TestHarnessProfiles::profileFor_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<bool>("withRoot");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("toolCount");
    QTest::addColumn<int>("maxIterations");
    QTest::addColumn<bool>("custom");

    QTest::newRow("empty type") << "" << false << "generalPurpose" << 0 << 20 << false;
    // An empty request means the general-purpose type, and with a workspace that name is also
    // looked up among the custom agents. It finds gp.md, hence the lowercase name and one tool.
    QTest::newRow("empty type, custom generalpurpose") << "" << true << "generalpurpose" << 1 << 20 << true;
    QTest::newRow("generalPurpose without a root") << "generalPurpose" << false << "generalPurpose" << 0 << 20
                                                   << false;
    // Trimmed and lowercased this is bash, an alias, and an alias yields the type's own name.
    QTest::newRow("BASH with spaces") << "  BASH " << false << "shell" << 6 << 20 << false;
    // A built-in name matches in any case, but the type keeps the spelling of the request, so an
    // exact comparison with "explore" would miss it.
    QTest::newRow("Explore keeps its case") << "Explore" << true << "Explore" << 8 << 12 << false;
    QTest::newRow("Debug keeps its case") << "Debug" << false << "Debug" << 0 << 24 << false;
    QTest::newRow("rivode-guide alias") << "rivode-guide" << false << "vorlex-guide" << 3 << 10 << false;
    QTest::newRow("bestofn alias") << "bestofn" << true << "best-of-n-runner" << 0 << 24 << false;
    QTest::newRow("browser_use alias") << "browser_use" << false << "browser-use" << 9 << 20 << false;
    QTest::newRow("computer_use alias") << "computer_use" << false << "computerUse" << 6 << 24 << false;
    QTest::newRow("custom agent") << "Helper" << true << "helper" << 2 << 20 << true;
    // Built-in names and aliases win over custom files: explore.md and bash.md are both in the
    // workspace, yet this row and the next get the built-in tool counts.
    QTest::newRow("custom agent named like a built-in") << "EXPLORE" << true << "EXPLORE" << 8 << 12 << false;
    QTest::newRow("custom agent named like an alias") << "bash" << true << "shell" << 6 << 20 << false;
    // An unknown name falls back to the built-in profile without another look at the custom
    // agents: gp.md is present, yet custom stays false.
    QTest::newRow("unknown type") << "nobody" << true << "generalPurpose" << 0 << 20 << false;
    QTest::newRow("custom agent without a root") << "helper" << false << "generalPurpose" << 0 << 20 << false;
}

void TestHarnessProfiles::profileFor()
{
    QFETCH(QString, requested);
    QFETCH(bool, withRoot);
    QFETCH(QString, type);
    QFETCH(int, toolCount);
    QFETCH(int, maxIterations);
    QFETCH(bool, custom);
    const QString ws = m_ws->path();
    writeFile(ws + "/.vorlex/agents/helper.md", "---\nname: Helper\ntools: Read, Grep\n---\nHelp out.");
    writeFile(ws + "/.vorlex/agents/gp.md", "---\nname: generalpurpose\ntools: Read\n---\nCustom general.");
    writeFile(ws + "/.vorlex/agents/explore.md", "---\nname: explore\n---\nFake explore.");
    writeFile(ws + "/.vorlex/agents/bash.md", "---\nname: bash\ndescription: my bash\n---\nFake bash.");

    const SubagentPrompts::Profile profile = SubagentPrompts::profileFor(requested, withRoot ? ws : QString());
    QCOMPARE(profile.type, type);
    QCOMPARE(int(profile.tools.size()), toolCount);
    QCOMPARE(profile.maxIterations, maxIterations);
    QCOMPARE(profile.customAgent, custom);
    QVERIFY(profile.systemPrompt.startsWith(QStringLiteral("<system_reminder>\n") + SubagentPrompts::sharedPrefix()));
    // Only explore.md and bash.md hold this word, so finding it would mean that a file had
    // displaced a built-in role.
    QVERIFY(!profile.systemPrompt.contains(QStringLiteral("Fake")));
    if (type == QLatin1String("helper")) {
        QCOMPARE(profile.description, QStringLiteral("Custom subagent 'helper'."));
        QCOMPARE(roleOf(profile.systemPrompt), QStringLiteral("Help out."));
    }
}

void TestHarnessProfiles::catalog()
{
    const QString ws = m_ws->path();
    writeFile(ws + "/.vorlex/agents/helper.md", "---\nname: helper\n---\nHelp.");
    // Named shell after its file, this agent clashes with a built-in type and is left out of the
    // catalogue. The next one, bash, only shares its name with an alias and is listed.
    writeFile(ws + "/.vorlex/agents/Shell.md", "---\ndescription: fake shell\n---\nFake.");
    writeFile(ws + "/.vorlex/agents/bash.md", "---\ndescription: my <bash>\n---\nMine.");
    const QString xml = SubagentPrompts::catalogXml(ws);
    QVERIFY(xml.startsWith(QStringLiteral("<available_subagent_types description=\"Use Task with subagent_type "
                                          "equal to name. Prefer explore for broad codebase discovery; use custom "
                                          "agents when their description matches.\">\n<agent_type>\n<name>explore"
                                          "</name>\n")));
    QVERIFY(xml.endsWith(QStringLiteral("</agent_type>\n</available_subagent_types>")));
    QStringList order;
    qsizetype at = 0;
    // Collects the names in order. With a tag at 100 and its end tag at 113, mid(106, 7) is
    // "explore", 6 being the length of the opening tag. The search resumes at the end tag, so it
    // moves forward each time.
    while ((at = xml.indexOf(QStringLiteral("<name>"), at)) >= 0) {
        const qsizetype end = xml.indexOf(QStringLiteral("</name>"), at);
        order << xml.mid(at + 6, end - at - 6);
        at = end;
    }
    // The eight built-in types come first in a fixed order, then the custom agents.
    QCOMPARE(order, (QStringList{"explore", "shell", "generalPurpose", "debug", "browser-use", "computerUse",
                                 "vorlex-guide", "best-of-n-runner", "bash", "helper"}));
    QVERIFY(xml.contains(QStringLiteral("<description>my &lt;bash&gt;</description>")));
    // An agent without a description gets a general text here, while its profile gets one that
    // includes its name.
    QVERIFY(xml.contains(QStringLiteral("<name>helper</name>\n<description>Custom project/user subagent."
                                        "</description>")));
    QVERIFY(!xml.contains(QStringLiteral("fake shell")));
    QCOMPARE(SubagentPrompts::builtinTypeNames().size(), 8);
    // Ignores case and outer spaces, and agrees with the explore rows of profileFor_data(). The
    // empty list for best-of-n-runner matches the 0 there.
    QCOMPARE(SubagentPrompts::toolsOverride(QStringLiteral(" Explore ")).size(), 8);
    QVERIFY(SubagentPrompts::toolsOverride(QStringLiteral("best-of-n-runner")).isEmpty());
}

// The .moc file is included after this because the Q_OBJECT class is defined in a source file;
// without it the class's meta-object code would be missing at link time.
VORLEX_TEST_MAIN(TestHarnessProfiles)
#include "tst_harness_profiles.moc"

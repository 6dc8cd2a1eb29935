/*
 * Exercises SkillsProvider against real folders: skills are written below a workspace and the home
 * folder, loaded into a snapshot, and turned into a catalogue that has to fit a token budget. The
 * same layouts then test which paths count as skills to read, and how skills are created, listed
 * and deleted. Home is shared by the whole run, so init and cleanup empty its skill folders around
 * each test. Workspace paths are mostly made canonical first, because results are compared with
 * them as exact strings.
 */
#include "core/context/skillsprovider.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Puts values into the front matter without quoting, so callers must pass text that needs none.
// "extra" goes right before the closing line and has to end with its own newline, as
// "disable-model-invocation: true\n" does.
QByteArray skillText(const QByteArray &name, const QByteArray &description, const QByteArray &extra = {})
{
    return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n\nBody\n";
}

// Makes a skill in memory with no file behind it. The catalogue tests need just the path's text
// and a description of known length, so the budget can be worked out by hand.
SkillItem item(const QString &name, int descriptionLength, bool pinned)
{
    SkillItem s;
    s.name = name;
    s.path = QStringLiteral("/skills/%1/SKILL.md").arg(name);
    s.description = QString(descriptionLength, QLatin1Char('d'));
    s.pinned = pinned;
    return s;
}

// Keeps the order of the list, so comparing the result checks precedence as well as content.
QStringList names(const QList<SkillItem> &skills)
{
    QStringList out;
    for (const SkillItem &s : skills)
        out << s.name;
    return out;
}

} // namespace

// init and cleanup run around each data row, not just each function, so a row can't see what an
// earlier one left in home.
class TestSkills final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parseSkill();
    void precedence();
    void projectSkillsLinkedOut_data();
    void projectSkillsLinkedOut();
    void bundledCopies();
    void workspaceIsHome();
    void estimate();
    void budget_data();
    void budget();
    void omittedOrder();
    void trustRule_data();
    void trustRule();
    void trustThroughPathGate();
    void sanitize_data();
    void sanitize();
    void createErrors();
    void createRoundTrip_data();
    void createRoundTrip();
    void listManaged();
    void deleteRefused_data();
    void deleteRefused();
    void deleteLinkedFolder();

private:
    std::unique_ptr<AppSettings> m_settings;
    // The canonical home path, set in init. Paths returned by the provider are compared with
    // strings built from it.
    QString m_home;
};

// Checks the copied fixtures once, up front; without them many later tests would fail with far
// less telling messages.
void TestSkills::initTestCase()
{
    QVERIFY2(QFileInfo(SkillsProvider::bundledSkillsRoot() + "/builtin-alpha/SKILL.md").isFile(),
             "the built-in test skills are copied next to the test binary");
}

void TestSkills::init()
{
    m_settings = std::make_unique<AppSettings>();
    m_home = QFileInfo(QDir::homePath()).canonicalFilePath();
    // canonicalFilePath() returns an empty string when the folder does not exist. The removals
    // below would then name "/.vorlex" and "/.rivode" at the root of the file system.
    QVERIFY(!m_home.isEmpty());
    QDir(m_home + "/.vorlex").removeRecursively();
    QDir(m_home + "/.rivode").removeRecursively();
}

// Runs after a failed test too, so a failure does not leave skills in home for the next one.
void TestSkills::cleanup()
{
    QDir(m_home + "/.vorlex").removeRecursively();
    QDir(m_home + "/.rivode").removeRecursively();
    m_settings.reset();
}

// Covers the fallbacks of the parser: no front matter, overlong values, alternative spellings and
// no file at all.
void TestSkills::parseSkill()
{
    QTemporaryDir ws;
    writeFile(ws.path() + "/plain/SKILL.md", "Just instructions");
    // With no front matter the name comes from the folder, and the description stays empty instead
    // of being taken from the body.
    const SkillItem plain = SkillsProvider().parseSkillFile(ws.path() + "/plain/SKILL.md");
    QCOMPARE(plain.name, QStringLiteral("plain"));
    QVERIFY(plain.description.isEmpty());

    writeFile(ws.path() + "/long/SKILL.md",
              "---\ndescription: " + QByteArray(1500, 'x') + "\nglobs:\n - '*.py'\ndisable_model_invocation: yes\n---\n");
    const SkillItem longOne = SkillsProvider().parseSkillFile(ws.path() + "/long/SKILL.md");
    // The description is cut from 1500 to 1024 characters.
    QCOMPARE(longOne.description.size(), 1024);
    // The list item loses its dash and quotes. The flag after it is spelled with underscores and
    // "yes" here, and with hyphens and "true" elsewhere in these tests; both count.
    QCOMPARE(longOne.globs, QStringList{"*.py"});
    QVERIFY(longOne.disableModelInvocation);

    // A missing file still gives an item named after its folder, so a filled name does not prove
    // that the file exists.
    const SkillItem missing = SkillsProvider().parseSkillFile(ws.path() + "/gone/SKILL.md");
    QCOMPARE(missing.name, QStringLiteral("gone"));
}

// Fills all four skill folders with clashing names. Names are compared without regard to case, and
// the first one found wins: workspace before home, and ".vorlex" before ".rivode" in each.
void TestSkills::precedence()
{
    QTemporaryDir wsDir;
    const QString ws = QFileInfo(wsDir.path()).canonicalFilePath();
    writeFile(ws + "/.vorlex/skills/shared/SKILL.md", skillText("Shared", "workspace wins"));
    // The folder is called shared2, but the name inside is "shared", which clashes with "Shared".
    // The name in the front matter decides, not the folder.
    writeFile(ws + "/.rivode/skills/shared2/SKILL.md", skillText("shared", "hidden by case"));
    writeFile(ws + "/.rivode/skills/rivode-only/SKILL.md", skillText("rivode-only", "r"));
    writeFile(ws + "/.vorlex/skills/off/SKILL.md", skillText("off", "o", "disable-model-invocation: true\n"));
    // Neither this one nor the next may be listed: the first is in a hidden folder, the second
    // lies in the skills folder itself instead of in a folder of its own.
    writeFile(ws + "/.vorlex/skills/.hidden/SKILL.md", skillText("hidden", "h"));
    writeFile(ws + "/.vorlex/skills/SKILL.md", skillText("loose", "l"));
    writeFile(m_home + "/.vorlex/skills/home-one/SKILL.md", skillText("home-one", "h1"));
    writeFile(m_home + "/.rivode/skills/home-two/SKILL.md", skillText("home-two", "h2"));
    writeFile(m_home + "/.rivode/skills/dup/SKILL.md", skillText("Home-One", "dup of home-one"));

    const SkillsSnapshot snap = SkillsProvider().load(ws);
    // Built-in skills stand between the workspace and "home-one" because they are listed from
    // their copies in home's ".vorlex", where alphabetical order puts them first. The inner
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE(names(snap.skills), (QStringList{"Shared", "rivode-only", "builtin-alpha", "builtin-beta", "home-one",
                                              "home-two"}));
    // Only the workspace's ".vorlex" skill is pinned among those checked; the one from its
    // ".rivode" folder is not.
    QVERIFY(snap.skills.at(0).pinned);
    QVERIFY(!snap.skills.at(1).pinned);
    QVERIFY(!snap.skills.at(2).pinned); // found through its home copy
    QCOMPARE(snap.skills.at(2).path, m_home + "/.vorlex/skills/builtin-alpha/SKILL.md");
    QCOMPARE(snap.watchPaths.first(), ws + "/.vorlex/skills");
    // Counted and not just looked for, since a path listed twice would be watched twice.
    QCOMPARE(snap.watchPaths.count(ws + "/.vorlex/skills/shared/SKILL.md"), 1);
    // The switched-off skill is missing from the list but is still watched, so an edit that
    // switches it on can be noticed.
    QVERIFY(snap.watchPaths.contains(ws + "/.vorlex/skills/off/SKILL.md"));
    QVERIFY(snap.watchPaths.contains(SkillsProvider::bundledSkillsRoot()));

    // A limit of 200000 gives a budget of 4000 tokens, ample for six short skills, so the
    // descriptions stay whole.
    const SkillsCatalog catalog = SkillsProvider().buildCatalog(snap.skills, 200000, QStringLiteral("Read"));
    QCOMPARE(catalog.status, QStringLiteral("under_budget"));
    QVERIFY(!catalog.text.contains("off/SKILL.md"));
    QVERIFY(catalog.text.contains("<x tag=\"agent_skill\" fullPath=\"" + ws
                                  + "/.vorlex/skills/shared/SKILL.md\">workspace wins</x>"));
}

void TestSkills::projectSkillsLinkedOut_data()
{
    // The link is relative to the workspace and the target to the outside folder.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("targetInWorkspace");

    QTest::newRow("skill folder linked out") << ".vorlex/skills/linked" << "ext" << false;
    // The empty target links the whole skills folder to the outside one, whose "ext" subfolder
    // would then look like an ordinary project skill.
    QTest::newRow("skills root linked out") << ".rivode/skills" << "" << false;
    QTest::newRow("SKILL.md linked out") << ".vorlex/skills/file/SKILL.md" << "ext/SKILL.md" << false;
    // Inside the workspace but out of the skills folder: not a skill the
    // agent could then read, so not listed either.
    QTest::newRow("skill folder linked elsewhere in the workspace") << ".vorlex/skills/linked" << "ext" << true;
}

// A project is outside content: a link in it must not put another folder's
// skills into the catalogue.
void TestSkills::projectSkillsLinkedOut()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, targetInWorkspace);
    QTemporaryDir wsDir;
    QTemporaryDir outDir;
    const QString ws = QFileInfo(wsDir.path()).canonicalFilePath();
    // The last row moves the target into the workspace, under "docs", to show that being inside
    // the workspace is not enough.
    const QString out = targetInWorkspace ? ws + "/docs" : QFileInfo(outDir.path()).canonicalFilePath();
    writeFile(ws + "/.vorlex/skills/own/SKILL.md", skillText("own", "inside"));
    writeFile(out + "/ext/SKILL.md", skillText("foreign", "outside"));
    // Creates just the parent folder: QFile::link fails if the link's own path already exists.
    QVERIFY(QDir().mkpath(QFileInfo(ws + "/" + link).absolutePath()));
    QVERIFY(QFile::link(out + "/" + target, ws + "/" + link));

    const SkillsSnapshot snap = SkillsProvider().load(ws);
    // The project's real skill must still be found, so the foreign one can't be kept out by
    // dropping everything.
    QVERIFY(names(snap.skills).contains("own"));
    QVERIFY(!names(snap.skills).contains("foreign"));
    // What is listed is what may be read.
    for (const SkillItem &skill : snap.skills) {
        // Home and built-in entries are passed over, because this check is about paths inside the
        // workspace.
        if (skill.path.startsWith(ws))
            QVERIFY2(SkillsProvider::isTrustedSkillPath(skill.path, ws), qPrintable(skill.path));
    }
}

// Follows the copy of a built-in skill in home: the first load makes it, a later load leaves the
// user's edit alone, and once it is deleted the next load makes it again.
void TestSkills::bundledCopies()
{
    QTemporaryDir ws;
    (void)SkillsProvider().load(ws.path());
    const QString copy = m_home + "/.vorlex/skills/builtin-beta";
    // Files in subfolders are copied too, not just SKILL.md.
    QVERIFY(QFileInfo(copy + "/refs/notes.md").isFile());
    writeFile(copy + "/SKILL.md", skillText("builtin-beta", "edited by the user"));
    (void)SkillsProvider().load(ws.path());
    QVERIFY(SkillsProvider().parseSkillFile(copy + "/SKILL.md").description == QLatin1String("edited by the user"));

    QString error;
    // No workspace is passed, because the copy belongs to home and can be deleted like a skill of
    // the user's own.
    QVERIFY(SkillsProvider::deleteManagedSkill(copy + "/SKILL.md", &error));
    QVERIFY(!QFileInfo::exists(copy));
    const SkillsSnapshot again = SkillsProvider().load(ws.path());
    QVERIFY(QFileInfo(copy + "/SKILL.md").isFile());
    QVERIFY(names(again.skills).contains("builtin-beta"));
}

// One folder plays both parts here. Its skill must not be listed twice, and the first entry being
// pinned shows that the folder is taken as the workspace.
void TestSkills::workspaceIsHome()
{
    writeFile(m_home + "/.vorlex/skills/mine/SKILL.md", skillText("mine", "m"));
    const SkillsSnapshot snap = SkillsProvider().load(m_home);
    QCOMPARE(names(snap.skills).count("mine"), 1);
    QVERIFY(snap.skills.first().pinned);
}

// An estimate is a quarter of the length, rounded up, and at least 1: 5 characters give 2, 8 give
// 2, and an empty string gives 1.
void TestSkills::estimate()
{
    QCOMPARE(SkillsProvider::estimateTokens(QString()), 1);
    QCOMPARE(SkillsProvider::estimateTokens(QString(5, 'a')), 2);
    QCOMPARE(SkillsProvider::estimateTokens(QString(8, 'a')), 2);
    const SkillsCatalog empty = SkillsProvider().buildCatalog({}, 1000, QStringLiteral("Read"));
    QVERIFY(empty.text.isEmpty());
    QCOMPARE(empty.status, QStringLiteral("under_budget"));
    // No skills means no text at all, and the catalogue then reports 0 tokens, not the 1 that
    // estimateTokens gives for an empty string.
    QCOMPARE(empty.estimatedTokens, 0);
}

// The rows go through the stages in order: everything fits, descriptions are shortened,
// descriptions are dropped, skills are left out. The budget is 2 % of the limit, so 20000 gives
// 400 tokens, 13500 gives 270 and 1000 gives 20.
void TestSkills::budget_data()
{
    QTest::addColumn<int>("tokenLimit");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("descriptionLength");
    QTest::addColumn<int>("pinnedCount");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("included");
    QTest::addColumn<int>("omitted");

    // The fixed text around the list is about 150 tokens.
    QTest::newRow("limit 0 means 4000 tokens") << 0 << 10 << 400 << 0 << "under_budget" << 10 << 0;
    // Five descriptions of 400 characters are 500 tokens by themselves, over the budget of 400,
    // but cutting them is enough.
    QTest::newRow("shortened descriptions") << 20000 << 5 << 400 << 0 << "shortened_descriptions" << 5 << 0;
    // Six descriptions need 450 tokens against a budget of 270. What remains beside the paths is
    // too little for useful text, so they go entirely and all six skills stay.
    QTest::newRow("dropped descriptions") << 13500 << 6 << 300 << 0 << "dropped_descriptions" << 6 << 0;
    QTest::newRow("omitted skills") << 13500 << 12 << 300 << 0 << "omitted_skills" << 3 << 9;
    // A budget of 20 is smaller than the fixed text alone. Pinned skills stay all the same, so the
    // status says "omitted_skills" although nothing was omitted.
    QTest::newRow("pinned alone over budget") << 1000 << 4 << 100 << 4 << "omitted_skills" << 4 << 0;
    QTest::newRow("pinned kept, unpinned all omitted") << 1000 << 6 << 100 << 3 << "omitted_skills" << 3 << 3;
}

// Builds equal skills from the row, then checks the reported numbers against the text itself.
void TestSkills::budget()
{
    QFETCH(int, tokenLimit);
    QFETCH(int, count);
    QFETCH(int, descriptionLength);
    QFETCH(int, pinnedCount);
    QFETCH(QString, status);
    QFETCH(int, included);
    QFETCH(int, omitted);
    QList<SkillItem> skills;
    for (int i = 0; i < count; ++i)
        skills << item(QStringLiteral("s%1").arg(i), descriptionLength, i < pinnedCount);
    const SkillsProvider provider;
    const SkillsCatalog catalog = provider.buildCatalog(skills, tokenLimit, QStringLiteral("Read"));
    QCOMPARE(catalog.status, status);
    QCOMPARE(catalog.includedCount, included);
    QCOMPARE(catalog.omittedCount, omitted);
    QCOMPARE(catalog.estimatedTokens, SkillsProvider::estimateTokens(catalog.text));
    // Repeats the provider's rule in whole numbers: 13500 * 2 / 100 = 270. A limit of 0 stands for
    // a budget of 4000 tokens, not for a limit of 4000.
    const int budget = tokenLimit <= 0 ? 4000 : tokenLimit * 2 / 100;
    // When nothing but pinned skills is left, the text may exceed the budget, so the bound is
    // checked only if an unpinned one got in.
    if (included > pinnedCount)
        QVERIFY(catalog.estimatedTokens <= budget);
    QCOMPARE(int(catalog.text.count(QStringLiteral("tag=\"agent_skill\""))), included);
    if (status == QLatin1String("shortened_descriptions")) {
        // The largest cap that fits: one more character would not.
        const qsizetype cap = catalog.text.section(QStringLiteral("\">"), 3, 3).section(QLatin1Char('<'), 0, 0).size();
        // Below 24 characters the descriptions are dropped instead of shortened, and a cap of the
        // full length would mean nothing was cut.
        QVERIFY(cap >= 24 && cap < descriptionLength);
        QList<SkillItem> longer = skills;
        for (SkillItem &s : longer)
            s.description.truncate(cap + 1);
        // Renders the same skills with descriptions one character longer, and that must go over
        // the budget.
        QVERIFY(SkillsProvider::estimateTokens(provider.renderSection(longer, QStringLiteral("Read"), {})) > budget);
    }
    if (omitted > 0)
        QVERIFY(catalog.text.contains(QStringLiteral("Additional skills omitted from this initial list (%1).")
                                          .arg(omitted)));
}

// The last unpinned skills go first; the footer names their folders in the
// order they were dropped.
void TestSkills::omittedOrder()
{
    // One pinned and twelve unpinned skills with a budget of 13600 * 2 / 100 = 272 tokens, which
    // leaves room for p0, s1 and s2.
    QList<SkillItem> skills;
    skills << item("p0", 10, true);
    for (int i = 1; i <= 12; ++i)
        skills << item(QStringLiteral("s%1").arg(i), 10, false);
    const SkillsCatalog catalog = SkillsProvider().buildCatalog(skills, 13600, QStringLiteral("Read"));
    QCOMPARE(catalog.status, QStringLiteral("omitted_skills"));
    QCOMPARE(catalog.omittedCount, 10);
    QCOMPARE(catalog.includedCount, 3);
    QStringList folders;
    // The list runs from s12 down to s3, ten folders, in the order they were dropped and not in
    // the order of the input.
    for (int i = 12; i >= 3; --i)
        folders << QStringLiteral("/skills/s%1").arg(i);
    const QString footer = QStringLiteral("Additional skills omitted from this initial list (10). Directories "
                                          "containing omitted skills: %1.")
                               .arg(folders.join(QStringLiteral(", ")));
    // The last kept entry has no description, though ten characters were given: descriptions go
    // before any skill does. The footer must follow it directly inside the section.
    QVERIFY2(catalog.text.endsWith(QStringLiteral("/skills/s2/SKILL.md\"></x>\n") + footer
                                   + QStringLiteral("\n</section>\n</agent_skills>")),
             qPrintable(catalog.text.right(300)));
    // The pinned skill is kept but loses its description like the others.
    QVERIFY(catalog.text.contains(QStringLiteral("fullPath=\"/skills/p0/SKILL.md\"></x>")));
}

// The names between @ signs are replaced in the test, since the folders don't exist yet when the
// rows are made. "withRoot" false passes an empty workspace, so only home and built-in skills can
// then be accepted.
void TestSkills::trustRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withRoot");
    QTest::addColumn<bool>("trusted");

    QTest::newRow("workspace skill") << "@WS@/.vorlex/skills/a/SKILL.md" << true << true;
    QTest::newRow("workspace rivode skill") << "@WS@/.rivode/skills/r/SKILL.md" << true << true;
    QTest::newRow("workspace skill without a root") << "@WS@/.vorlex/skills/a/SKILL.md" << false << false;
    QTest::newRow("missing skill file") << "@WS@/.vorlex/skills/none/SKILL.md" << true << false;
    // Accepted is just a SKILL.md exactly one folder below a skills root. This row is a level too
    // high and the next one a level too deep; both files exist.
    QTest::newRow("SKILL.md in the root itself") << "@WS@/.vorlex/skills/SKILL.md" << true << false;
    QTest::newRow("two levels down") << "@WS@/.vorlex/skills/a/deep/SKILL.md" << true << false;
    QTest::newRow("hidden skill folder") << "@WS@/.vorlex/skills/.h/SKILL.md" << true << false;
    QTest::newRow("other file of a skill") << "@WS@/.vorlex/skills/a/notes.md" << true << false;
    QTest::newRow("file name in other case") << "@WS@/.vorlex/skills/a/skill.md" << true << false;
    // The path is reduced before it is judged: "x" does not exist, but "x/.." cancels out and
    // leaves skills/a/SKILL.md.
    QTest::newRow("dot-dot back into the root") << "@WS@/.vorlex/skills/x/../a/SKILL.md" << true << true;
    // Three steps up from "a" lead to the workspace itself, so this names src/SKILL.md. That file
    // exists, so it is refused for its place and not for being absent.
    QTest::newRow("dot-dot out of the root") << "@WS@/.vorlex/skills/a/../../../src/SKILL.md" << true << false;
    QTest::newRow("skill folder linked out") << "@WS@/.vorlex/skills/linked/SKILL.md" << true << false;
    QTest::newRow("skills root linked out") << "@WS2@/.vorlex/skills/x/SKILL.md" << true << false;
    QTest::newRow("another project's skill") << "@OUT@/proj/.vorlex/skills/p/SKILL.md" << true << false;
    QTest::newRow("home skill") << "@HOME@/.vorlex/skills/h/SKILL.md" << false << true;
    QTest::newRow("home rivode skill") << "@HOME@/.rivode/skills/r/SKILL.md" << false << true;
    // A link made in home is followed, while the same kind of link in a project is refused: the
    // user set up the one, the project's content brings the other.
    QTest::newRow("home folder linked by the user") << "@HOME@/.vorlex/skills/mine/SKILL.md" << false << true;
    QTest::newRow("built-in skill") << "@BUILTIN@/builtin-alpha/SKILL.md" << false << true;
    // Built-in skills follow the same depth and name rule, so their reference files are not
    // accepted here.
    QTest::newRow("built-in file deeper") << "@BUILTIN@/builtin-beta/refs/notes.md" << false << false;
    QTest::newRow("relative path") << ".vorlex/skills/a/SKILL.md" << true << false;
    QTest::newRow("NUL in path") << QStringLiteral("@WS@/.vorlex/skills/a/SKILL.md") + QChar(0) << true << false;
    QTest::newRow("empty path") << "" << true << false;
}

void TestSkills::trustRule()
{
    QFETCH(QString, path);
    QFETCH(bool, withRoot);
    QFETCH(bool, trusted);
    QTemporaryDir wsDir;
    QTemporaryDir ws2Dir;
    QTemporaryDir outDir;
    const QString ws = QFileInfo(wsDir.path()).canonicalFilePath();
    const QString ws2 = QFileInfo(ws2Dir.path()).canonicalFilePath();
    const QString out = QFileInfo(outDir.path()).canonicalFilePath();
    // Most refused rows point at files that are really there. Without them a refusal could simply
    // mean "not found", and the rule would go untested.
    writeFile(ws + "/.vorlex/skills/a/SKILL.md", skillText("a", "a"));
    writeFile(ws + "/.vorlex/skills/a/notes.md", "n");
    writeFile(ws + "/.vorlex/skills/a/deep/SKILL.md", skillText("d", "d"));
    writeFile(ws + "/.vorlex/skills/SKILL.md", skillText("l", "l"));
    writeFile(ws + "/.vorlex/skills/.h/SKILL.md", skillText("h", "h"));
    writeFile(ws + "/.rivode/skills/r/SKILL.md", skillText("r", "r"));
    writeFile(ws + "/src/SKILL.md", skillText("s", "s"));
    writeFile(out + "/ext/SKILL.md", skillText("e", "e"));
    writeFile(out + "/proj/.vorlex/skills/p/SKILL.md", skillText("p", "p"));
    writeFile(out + "/x/SKILL.md", skillText("x", "x"));
    QVERIFY(QFile::link(out + "/ext", ws + "/.vorlex/skills/linked"));
    QVERIFY(QDir().mkpath(ws2 + "/.vorlex"));
    // Here the skills folder itself is the link, so it needs a second workspace: the first must
    // keep a real one for the other rows.
    QVERIFY(QFile::link(out, ws2 + "/.vorlex/skills"));
    writeFile(m_home + "/.vorlex/skills/h/SKILL.md", skillText("h", "h"));
    writeFile(m_home + "/.rivode/skills/r/SKILL.md", skillText("r", "r"));
    writeFile(out + "/mine-target/SKILL.md", skillText("m", "m"));
    QVERIFY(QFile::link(out + "/mine-target", m_home + "/.vorlex/skills/mine"));

    // QFETCH gives the test a copy of the row's value, so replacing in place does not alter the
    // table.
    path.replace("@WS@", ws).replace("@WS2@", ws2).replace("@OUT@", out).replace("@HOME@", m_home);
    path.replace("@BUILTIN@", SkillsProvider::bundledSkillsRoot());
    // The row for the linked skills folder must be judged against its own workspace; all others
    // use the first.
    const QString root = path.startsWith(ws2) ? ws2 : ws;
    QCOMPARE(SkillsProvider::isTrustedSkillPath(path, withRoot ? root : QString()), trusted);
    // PrefRuntime has to give the same answer in each row, so the two checks can't drift apart.
    QCOMPARE(PrefRuntime::isAgentRuntimePath(path, withRoot ? root : QString()), trusted);
}

// Tests the rule where it takes effect, in WorkspaceService::resolvePath. A home skill lies
// outside the open workspace but may be read; what lies beside it may not.
void TestSkills::trustThroughPathGate()
{
    QTemporaryDir wsDir;
    QTemporaryDir outDir;
    const QString ws = QFileInfo(wsDir.path()).canonicalFilePath();
    const QString out = QFileInfo(outDir.path()).canonicalFilePath();
    writeFile(m_home + "/.vorlex/skills/h/SKILL.md", skillText("h", "h"));
    writeFile(m_home + "/.vorlex/skills/h/secret.txt", "s");
    writeFile(out + "/.vorlex/skills/o/SKILL.md", skillText("o", "o"));
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(ws).ok);

    const PathResolveResult skill = service.resolvePath(m_home + "/.vorlex/skills/h/SKILL.md", PathAccess::Read);
    QVERIFY2(skill.ok, qPrintable(skill.message));
    QCOMPARE(skill.absolutePath, m_home + "/.vorlex/skills/h/SKILL.md");
    // Refused are a neighbour of an accepted file, a skill that doesn't exist, and a skill of
    // another folder. All give the usual code for paths outside the workspace.
    for (const QString &refused : {m_home + "/.vorlex/skills/h/secret.txt", m_home + "/.vorlex/skills/none/SKILL.md",
                                   out + "/.vorlex/skills/o/SKILL.md"}) {
        const PathResolveResult r = service.resolvePath(refused, PathAccess::Read);
        QVERIFY2(!r.ok, qPrintable(refused));
        QCOMPARE(r.code, QStringLiteral("path_outside_workspace"));
    }
    // The exception is for reading: the same path is refused for writing.
    QVERIFY(!service.resolvePath(m_home + "/.vorlex/skills/h/SKILL.md", PathAccess::Write).ok);
}

void TestSkills::sanitize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("spaces, capitals, punctuation") << " My Skill!! " << "my-skill";
    QTest::newRow("only punctuation") << "!!! ??" << "";
    // Spaces, hyphens and underscores in a row collapse into one hyphen.
    QTest::newRow("runs of separators") << "a -- b__c" << "a-b-c";
    QTest::newRow("non-latin letters") << "مهارت x" << "x";
    // Dots and slashes can't survive into the name, so a name can't lead out of the skills folder.
    QTest::newRow("path characters") << "../../etc" << "etc";
    // "a" 63 times plus " b" becomes 65 characters. Cutting to 64 leaves a hyphen at the end, and
    // dropping it gives 63.
    QTest::newRow("cut to 64, trailing hyphen dropped") << QString(63, 'a') + " b" << QString(63, 'a');
    QTest::newRow("exactly 64") << QString(64, 'b') << QString(64, 'b');
}

void TestSkills::sanitize()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(SkillsProvider::sanitizeSkillName(name), expected);
}

// Goes through the refusals one at a time, with the other values valid, so each message belongs to
// one cause.
void TestSkills::createErrors()
{
    QTemporaryDir ws;
    auto create = [&](const QString &name, const QString &description, bool project, const QString &root) {
        return SkillsProvider::createUserSkill({name, description, project}, root);
    };
    // Nothing is left of "!!" after cleaning, so it counts as having no name.
    QCOMPARE(create("!!", "d", false, ws.path()).error,
             QStringLiteral("Skill name must use lowercase letters, numbers, or hyphens."));
    QCOMPARE(create("ok", "   ", false, ws.path()).error,
             QStringLiteral("Description is required so the agent knows when to use the skill."));
    QCOMPARE(create("ok", "d", true, QStringLiteral(" ")).error,
             QStringLiteral("Open a folder to create a project skill."));
    // The refused calls must not leave a folder behind; it would make the name look taken on the
    // next try.
    QVERIFY(!QFileInfo::exists(m_home + "/.vorlex/skills/ok"));
    const SkillCreateResult first = create("Twice", "d", false, ws.path());
    QVERIFY(first.ok);
    QCOMPARE(first.path, m_home + "/.vorlex/skills/twice/SKILL.md");
    // "Twice" was stored as "twice", so the clash is found on the cleaned name.
    QCOMPARE(create("twice", "d", false, ws.path()).error, QStringLiteral("A skill with that name already exists."));
    // The same name is free in the project: names have to be unique within one root, not across
    // both.
    const SkillCreateResult project = create("twice", "d", true, ws.path());
    QVERIFY(project.ok);
    QCOMPARE(project.path, QFileInfo(ws.path() + "/.vorlex/skills/twice/SKILL.md").absoluteFilePath());
    QVERIFY(!create("twice", "d", true, ws.path()).ok);
}

// The descriptions hold characters with a meaning in front matter, in C++ templates or in XML.
// Each has to come back exactly as typed.
void TestSkills::createRoundTrip_data()
{
    QTest::addColumn<QString>("description");
    QTest::newRow("plain") << "Use when testing.";
    QTest::newRow("double quotes") << "Say \"hello\" to \"them\"";
    QTest::newRow("backslash-escaped quotes") << "Keep \\\"this\\\" as typed";
    // The placeholders would be replaced if the description went through a later arg() call while
    // the file text is put together.
    QTest::newRow("colon, hash and placeholders") << "key: value # not a comment %1 %2";
    QTest::newRow("single quotes around") << "'quoted'";
    QTest::newRow("looks like a bool") << "true";
    // The file's own delimiter in the middle of a value must not end the front matter.
    QTest::newRow("delimiter inside") << "a --- b";
    QTest::newRow("leading dash") << "- item";
    QTest::newRow("xml characters") << "<b>&amp;</b>";
}

void TestSkills::createRoundTrip()
{
    QFETCH(QString, description);
    QTemporaryDir ws;
    const SkillCreateResult created = SkillsProvider::createUserSkill({QStringLiteral("round"), description, true},
                                                                      ws.path());
    QVERIFY2(created.ok, qPrintable(created.error));
    const SkillsSnapshot snap = SkillsProvider().load(ws.path());
    // The project's skills come before the built-in ones, so the new skill is first.
    const SkillItem skill = snap.skills.first();
    QCOMPARE(skill.path, created.path);
    QCOMPARE(skill.name, QStringLiteral("round"));
    QCOMPARE(skill.description, description);
    QFile file(created.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The body starts with the name as its heading. Only the end is compared, as the way the
    // description is quoted is left open here.
    QVERIFY(file.readAll().endsWith("---\n\n# round\n\n## Instructions\n\nFollow these steps when this skill is "
                                    "relevant.\n\n"));
}

// The managed list differs from what load returns: it shows switched-off skills, tells where each
// comes from and says what may be done with it.
void TestSkills::listManaged()
{
    QTemporaryDir wsDir;
    const QString ws = QFileInfo(wsDir.path()).canonicalFilePath();
    writeFile(ws + "/.vorlex/skills/same/SKILL.md", skillText("Same", "project"));
    writeFile(m_home + "/.vorlex/skills/same/SKILL.md", skillText("same", "user"));
    writeFile(m_home + "/.rivode/skills/quiet/SKILL.md", skillText("quiet", "q", "disable-model-invocation: true\n"));
    const QList<SkillsProvider::ManagedSkill> list = SkillsProvider::listManagedSkills(ws);
    // The four are the project's "Same", home's "quiet" and the two built-in skills. Home's "same"
    // is hidden by the project's.
    QCOMPARE(list.size(), 4);
    QCOMPARE(list.at(0).skill.description, QStringLiteral("project"));
    QCOMPARE(list.at(0).origin, SkillsProvider::SkillOrigin::Project);
    QVERIFY(list.at(0).deletable && list.at(0).editable);
    QCOMPARE(list.at(1).skill.name, QStringLiteral("quiet"));
    QVERIFY(list.at(1).skill.disableModelInvocation);
    QCOMPARE(list.at(1).origin, SkillsProvider::SkillOrigin::User);
    QCOMPARE(list.at(2).origin, SkillsProvider::SkillOrigin::BuiltIn);
    QVERIFY(!list.at(2).deletable && !list.at(2).editable);
    QVERIFY(!QFileInfo::exists(m_home + "/.vorlex/skills/builtin-alpha")); // listing copies nothing

    // The text set beforehand shows that a successful deletion leaves the error string alone.
    QString error = QStringLiteral("untouched");
    // The workspace must be passed for a project skill; without it the path is not recognised, as
    // a row of deleteRefused_data shows.
    QVERIFY(SkillsProvider::deleteManagedSkill(list.at(0).skill.path, &error, ws));
    QCOMPARE(error, QStringLiteral("untouched"));
    QVERIFY(!QFileInfo::exists(ws + "/.vorlex/skills/same"));
    // Just the skill's folder goes, while the skills folder around it stays, empty or not.
    QVERIFY(QFileInfo::exists(ws + "/.vorlex/skills"));
}

// Deleting removes the whole folder around a SKILL.md, so each row is a path that would take away
// too much or something not managed here.
void TestSkills::deleteRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    const QString notManaged = QStringLiteral("That path is not a managed skill.");
    QTest::newRow("folder path") << "@HOME@/.vorlex/skills/k" << notManaged;
    QTest::newRow("other file of the skill") << "@HOME@/.vorlex/skills/k/other.md" << notManaged;
    QTest::newRow("SKILL.md outside every root") << "@OUT@/k/SKILL.md" << notManaged;
    // The folder around this file is the skills root, so accepting it would delete all skills of
    // the user.
    QTest::newRow("SKILL.md in the root") << "@HOME@/.vorlex/skills/SKILL.md" << notManaged;
    QTest::newRow("deeper SKILL.md") << "@HOME@/.vorlex/skills/k/sub/SKILL.md" << notManaged;
    // Two steps up from "k" give .vorlex/SKILL.md, a file the test creates; accepting it would
    // remove the entire .vorlex folder.
    QTest::newRow("dot-dot to the home folder") << "@HOME@/.vorlex/skills/k/../../SKILL.md" << notManaged;
    QTest::newRow("project skill without the root") << "@OUT@/.vorlex/skills/p/SKILL.md" << notManaged;
    // A message of its own, because the path is a known skill and just not one that can be
    // removed.
    QTest::newRow("built-in skill") << "@BUILTIN@/builtin-alpha/SKILL.md"
                                    << QStringLiteral("Built-in skills cannot be deleted.");
}

void TestSkills::deleteRefused()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    QTemporaryDir outDir;
    const QString out = QFileInfo(outDir.path()).canonicalFilePath();
    writeFile(m_home + "/.vorlex/skills/k/SKILL.md", skillText("k", "k"));
    writeFile(m_home + "/.vorlex/skills/k/other.md", "o");
    writeFile(m_home + "/.vorlex/skills/k/sub/SKILL.md", "s");
    writeFile(m_home + "/.vorlex/skills/SKILL.md", "r");
    writeFile(m_home + "/.vorlex/SKILL.md", "r");
    writeFile(out + "/k/SKILL.md", "o");
    writeFile(out + "/.vorlex/skills/p/SKILL.md", "p");
    path.replace("@HOME@", m_home).replace("@OUT@", out).replace("@BUILTIN@", SkillsProvider::bundledSkillsRoot());
    QString error;
    QVERIFY(!SkillsProvider::deleteManagedSkill(path, &error));
    QCOMPARE(error, message);
    // The error pointer is optional: the refusal must work without one.
    QVERIFY(!SkillsProvider::deleteManagedSkill(path, nullptr));
    // A refusal counts only if the files are still there, so one is checked in home, one outside
    // and one among the built-in skills.
    QVERIFY(QFileInfo(m_home + "/.vorlex/skills/k/sub/SKILL.md").isFile());
    QVERIFY(QFileInfo(out + "/k/SKILL.md").isFile());
    QVERIFY(QFileInfo(SkillsProvider::bundledSkillsRoot() + "/builtin-alpha/SKILL.md").isFile());
}

// A skill folder that is a link is removed as a link: what it points at stays.
void TestSkills::deleteLinkedFolder()
{
    QTemporaryDir outDir;
    const QString out = QFileInfo(outDir.path()).canonicalFilePath();
    writeFile(out + "/target/SKILL.md", skillText("t", "t"));
    writeFile(out + "/target/keep.txt", "keep");
    // link() does not create missing parent folders, and init has removed the ones in home.
    QVERIFY(QDir().mkpath(m_home + "/.vorlex/skills"));
    QVERIFY(QFile::link(out + "/target", m_home + "/.vorlex/skills/linked"));
    QString error;
    QVERIFY2(SkillsProvider::deleteManagedSkill(m_home + "/.vorlex/skills/linked/SKILL.md", &error),
             qPrintable(error));
    // Both checks are needed: exists() follows a link and is also false for one whose target is
    // gone, so it can't show by itself that the link was removed.
    QVERIFY(!QFileInfo(m_home + "/.vorlex/skills/linked").isSymLink());
    QVERIFY(!QFileInfo::exists(m_home + "/.vorlex/skills/linked"));
    // The extra file shows that the target was not emptied through the link.
    QVERIFY(QFileInfo(out + "/target/keep.txt").isFile());
    QVERIFY(QFileInfo(out + "/target/SKILL.md").isFile());
}

VORLEX_TEST_MAIN(TestSkills)
#include "tst_skills.moc"

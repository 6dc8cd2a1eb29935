/*
 * Checks that a conversation sees its own command logs and spilled results and no others,
 * whichever tool it asks and by whatever path. Before each row init() fills both output folders
 * with a file of the caller, one of another conversation and one that names no owner; the tests
 * then call a tool as a given conversation and search the whole answer for marker words. Ownership
 * lies in the file name, through the tag RuntimeOutput derives from a conversation id, and
 * shareParentsOutput() gives a sub-agent its parent's tag. One test starts this program again to
 * show that such a link outlasts the process.
 */
#include "core/workspace/runtimeoutput.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// The terminals folder and a workspace's tool-output folder hold every
// conversation's command logs and spilled results: each tool that lists,
// searches or reads them shows a conversation its own files alone.

namespace {

// The usual caller and the stranger. Their ids matter only through the owner tags made from them,
// which have to differ.
const QString kMine = QStringLiteral("conv-a");
const QString kTheirs = QStringLiteral("conv-b");

// Joins the data and the error message, so a leak through either is found by one search. The
// markers are plain ASCII letters and hyphens, which JSON writes unescaped.
QString answerText(const ToolResult &r)
{
    return QString::fromUtf8(QJsonDocument(r.data).toJson(QJsonDocument::Compact)) + r.errorMessage;
}

// Makes a call belong to a conversation by adding the _conversation_id key. The arguments are
// taken by value, so the row's own object stays without it.
QJsonObject as(const QString &conversation, QJsonObject args)
{
    args.insert(QStringLiteral("_conversation_id"), conversation);
    return args;
}

} // namespace

// The folder paths are members because they are known only once init() has opened a workspace.
class TestRivodeOwnOutput : public QObject, public FsToolFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void otherConversationsOutputUnseen_data();
    void otherConversationsOutputUnseen();
    void ownOutputStillRead_data();
    void ownOutputStillRead();
    void realSpillIsTheCallersAlone();
    void linkToAnothersLogIsRefused();
    void subAgentSharesItsParentsOutput_data();
    void subAgentSharesItsParentsOutput();
    void subAgentKeepsItsParentsOutputAfterARelaunch();
    void callsForNoConversationSeeNoOutput_data();
    void callsForNoConversationSeeNoOutput();
    void linksIntoSharedFoldersShowOwnAlone_data();
    void linksIntoSharedFoldersShowOwnAlone();

private:
    QString m_terminals;
    QString m_spills;
};

void TestRivodeOwnOutput::initTestCase()
{
    grantPermissions({"fs.read", "fs.write"});
}

// Runs before each row, so a test may add links or files without affecting the next. The workspace
// is opened first, since ws() builds its paths from it.
void TestRivodeOwnOutput::init()
{
    openWorkspace();
    writeFile(ws("src/a.txt"), "plain text\n");
    m_terminals = RuntimeOutput::terminalsFolder();
    QVERIFY(QDir().mkpath(m_terminals));
    m_spills = ws(".vorlex/tool-output");
    QVERIFY(QDir().mkpath(m_spills));
    // Both folders get the same three files with distinct texts, so an answer shows by its marker
    // which file it came from: mine-output, secret-output or stray-output.
    for (const QString &folder : {m_terminals, m_spills}) {
        writeFile(folder + '/' + RuntimeOutput::ownedFileName(kMine, "mylog.txt"), "marker mine-output\n");
        writeFile(folder + '/' + RuntimeOutput::ownedFileName(kTheirs, "theirlog.txt"), "marker secret-output\n");
        // A file of the old form, named for no conversation, is nobody's.
        writeFile(folder + "/0000-oldlog.txt", "marker stray-output\n");
    }
}

void TestRivodeOwnOutput::cleanup()
{
    // This folder is not built from the workspace root, so it is removed on its own; logs left
    // here would turn up in the next row's listing.
    QDir(m_terminals).removeRecursively();
    closeWorkspace();
}

void TestRivodeOwnOutput::otherConversationsOutputUnseen_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    // QTest calls a data function before init(), so m_terminals and m_spills cannot be used here:
    // the terminals path is asked for directly and the spill folder is given relative to the
    // workspace.
    const QString terminals = RuntimeOutput::terminalsFolder();
    const QString theirs = RuntimeOutput::ownedFileName(kTheirs, "theirlog.txt");
    // Each tool is tried on both folders, one reached by the path RuntimeOutput gives and one by a
    // path inside the workspace, so a filter that knows only one of them fails.
    for (const auto &[label, folder] : {std::pair{"terminals", terminals},
                                        std::pair{"tool-output", QStringLiteral(".vorlex/tool-output")}}) {
        const QString file = folder + '/' + theirs;
        QTest::addRow("LS of %s", label) << "LS" << QJsonObject{{"target_directory", folder}};
        QTest::addRow("fs.list of %s", label) << "fs.list" << QJsonObject{{"path", folder}};
        QTest::addRow("Glob in %s", label) << "Glob" << QJsonObject{{"glob_pattern", "*"}, {"target_directory", folder}};
        QTest::addRow("fs.glob in %s", label) << "fs.glob" << QJsonObject{{"pattern", "**/*"}, {"path", folder}};
        QTest::addRow("Grep of %s", label) << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", folder}};
        QTest::addRow("Grep files of %s", label)
            << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", folder}, {"output_mode", "files_with_matches"}};
        QTest::addRow("Read of another's file in %s", label) << "Read" << QJsonObject{{"path", file}};
        QTest::addRow("fs.read of another's file in %s", label) << "fs.read" << QJsonObject{{"path", file}};
        QTest::addRow("fs.read_range of another's file in %s", label)
            << "fs.read_range" << QJsonObject{{"path", file}, {"start", 1}, {"end", 5}};
        QTest::addRow("Grep of another's file in %s", label) << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", file}};
    }
    // Here the search starts one level above the spill folder, so the filter has to work on what a
    // walk comes across and not only on the path asked for.
    QTest::newRow("Grep of .vorlex") << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", ".vorlex"}};
    QTest::newRow("Glob of .vorlex") << "Glob" << QJsonObject{{"glob_pattern", "**/*"}, {"target_directory", ".vorlex"}};
}

// Runs each row as conv-a. The texts of the other files must be absent from all answers; names are
// judged according to how the row asked.
void TestRivodeOwnOutput::otherConversationsOutputUnseen()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    const ToolResult r = call(tool, as(kMine, args));
    const QString text = answerText(r);
    QVERIFY2(!text.contains(QLatin1String("secret-output")) && !text.contains(QLatin1String("stray-output")),
             qPrintable(text));
    // True only for rows whose path is a file, such as the Read rows. Rows with a folder in path,
    // or with target_directory and no path, give false.
    const bool byName = args.value("path").toString().endsWith(".txt");
    if (!byName) {
        // Checked for folder rows alone: when the caller named the file itself, an answer may well
        // repeat that name, which tells it nothing new.
        QVERIFY2(!text.contains(QLatin1String("theirlog")) && !text.contains(QLatin1String("oldlog")), qPrintable(text));
        return;
    }
    // A file named for another is answered as one that is not there.
    QVERIFY(!r.ok);
    // The same kind of answer as for a missing file, so the caller cannot learn that another
    // conversation has a file of that name.
    QVERIFY2(r.errorCode.contains(QLatin1String("not_found")), qPrintable(r.errorCode));
}

// The counterpart of the rows above: a filter that hid everything would pass those and fail here.
// Listing rows expect the file's name, the others its text.
void TestRivodeOwnOutput::ownOutputStillRead_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("expected");
    const QString terminals = RuntimeOutput::terminalsFolder();
    const QString mine = RuntimeOutput::ownedFileName(kMine, "mylog.txt");
    for (const auto &[label, folder] : {std::pair{"terminals", terminals},
                                        std::pair{"tool-output", QStringLiteral(".vorlex/tool-output")}}) {
        QTest::addRow("LS of %s", label) << "LS" << QJsonObject{{"target_directory", folder}} << "mylog";
        QTest::addRow("fs.list of %s", label) << "fs.list" << QJsonObject{{"path", folder}} << "mylog";
        QTest::addRow("Grep of %s", label) << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", folder}}
                                           << "mine-output";
        QTest::addRow("Read in %s", label) << "Read" << QJsonObject{{"path", folder + '/' + mine}} << "mine-output";
        QTest::addRow("fs.read_range in %s", label)
            << "fs.read_range" << QJsonObject{{"path", folder + '/' + mine}, {"start", 1}, {"end", 5}} << "mine-output";
    }
}

void TestRivodeOwnOutput::ownOutputStillRead()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, expected);
    // The caller is the same conv-a as in the unseen rows, so only the owner in the file name
    // separates what is shown from what is hidden.
    const ToolResult r = call(tool, as(kMine, args));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY2(answerText(r).contains(expected), qPrintable(answerText(r)));
}

// Uses a spill the program writes itself, so the naming at the writing end is tested together with
// the filter at the reading end.
void TestRivodeOwnOutput::realSpillIsTheCallersAlone()
{
    // A listing large enough to be spilled, made by the other conversation.
    for (int i = 0; i < 600; ++i)
        writeFile(ws(QStringLiteral("many/a-rather-long-file-name-to-fill-the-listing-%1.txt").arg(i)), "x\n");
    const ToolResult spilled = call("fs.list", as(kTheirs, {{"path", "many"}}));
    QVERIFY2(spilled.ok, qPrintable(spilled.errorMessage));
    // Proves that the listing really was spilled. If the size at which that happens grew beyond
    // these 600 entries, the test would stop here and not go on without a spill.
    QVERIFY(spilled.data.value("blob_ref").toBool());
    const QString path = spilled.data.value("path").toString();
    // The owner tag and a hyphen have to open the file name, since the name is what says whose
    // output it is.
    QVERIFY2(QFileInfo(path).fileName().startsWith(RuntimeOutput::ownerTag(kTheirs) + '-'), qPrintable(path));

    // The owner's own read comes first, so that the refusal below cannot be put down to a bad
    // path.
    QVERIFY(call("Read", as(kTheirs, {{"path", path}})).ok);
    const ToolResult read = call("Read", as(kMine, {{"path", path}}));
    QVERIFY(!read.ok);
    const ToolResult listed = call("LS", as(kMine, {{"target_directory", ".vorlex/tool-output"}}));
    QVERIFY2(!answerText(listed).contains(QFileInfo(path).fileName()), qPrintable(answerText(listed)));
}

// The name inside the workspace says nothing of an owner; only the target's does. The check
// therefore has to be made on the file the link leads to.
void TestRivodeOwnOutput::linkToAnothersLogIsRefused()
{
    const QString theirs = m_spills + '/' + RuntimeOutput::ownedFileName(kTheirs, "theirlog.txt");
    QVERIFY(QFile::link(theirs, ws("src/innocent.txt")));
    const ToolResult r = call("Read", as(kMine, {{"path", "src/innocent.txt"}}));
    // The text is checked apart from the status, because a failed call could still carry the
    // content in its message.
    QVERIFY2(!answerText(r).contains(QLatin1String("secret-output")), qPrintable(answerText(r)));
    QVERIFY(!r.ok);
}

void TestRivodeOwnOutput::subAgentSharesItsParentsOutput_data()
{
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    const QString terminals = RuntimeOutput::terminalsFolder();
    const QString mine = RuntimeOutput::ownedFileName(kMine, "mylog.txt");
    // One agent is a single step from conv-a and the other two, so following just one link would
    // give the grandchild the wrong tag.
    for (const QString &agent : {QStringLiteral("conv-a-child"), QStringLiteral("conv-a-grandchild")}) {
        const QByteArray who = agent.endsWith(QLatin1String("grandchild")) ? "sub-agent of a sub-agent" : "sub-agent";
        QTest::addRow("%s, LS of terminals", who.constData())
            << agent << "LS" << QJsonObject{{"target_directory", terminals}};
        QTest::addRow("%s, Read of the parent's log", who.constData())
            << agent << "Read" << QJsonObject{{"path", terminals + '/' + mine}};
        QTest::addRow("%s, Grep of tool-output", who.constData())
            << agent << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", ".vorlex/tool-output"}};
    }
}

void TestRivodeOwnOutput::subAgentSharesItsParentsOutput()
{
    QFETCH(QString, agent);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    // Each link names only the direct parent: the grandchild is tied to the child, and its way to
    // conv-a has to be worked out from both records.
    RuntimeOutput::shareParentsOutput(QStringLiteral("conv-a-child"), kMine);
    RuntimeOutput::shareParentsOutput(QStringLiteral("conv-a-grandchild"), QStringLiteral("conv-a-child"));
    // Equal tags are what makes the parent's files count as the sub-agent's own; the call below
    // shows that the tools go by them.
    QCOMPARE(RuntimeOutput::ownerTag(agent), RuntimeOutput::ownerTag(kMine));
    const ToolResult r = call(tool, as(agent, args));
    const QString text = answerText(r);
    // Either word will do, since LS answers with file names while Read and Grep answer with text.
    QVERIFY2(r.ok && (text.contains(QLatin1String("mine-output")) || text.contains(QLatin1String("mylog"))), qPrintable(text));
    // Sharing reaches the parent's output and no further: conv-b stays hidden from the sub-agents
    // too.
    QVERIFY2(!text.contains(QLatin1String("secret-output")) && !text.contains(QLatin1String("theirlog")), qPrintable(text));
}

// The program started again knows which conversation a sub-agent belongs
// to: the child below shares no output itself, it only reads the record.
void TestRivodeOwnOutput::subAgentKeepsItsParentsOutputAfterARelaunch()
{
    // This function runs in two processes. The first finds the variable unset, records the links
    // and starts the program again; the second finds it set, checks what it can read back and
    // returns before the part that would start yet another.
    const QByteArray dataHome = qgetenv("VORLEX_RELAUNCHED_DATA_HOME");
    if (!dataHome.isEmpty()) {
        QCOMPARE(RuntimeOutput::ownerTag(QStringLiteral("conv-a-relaunched")), RuntimeOutput::ownerTag(kMine));
        QCOMPARE(RuntimeOutput::ownerTag(QStringLiteral("conv-a-relaunched-child")), RuntimeOutput::ownerTag(kMine));
        // Guards against a tag that is the same for everyone, which would satisfy the two
        // comparisons above.
        QVERIFY(RuntimeOutput::ownerTag(QStringLiteral("conv-unrelated")) != RuntimeOutput::ownerTag(kMine));
        // The file read here was written by this process's own init(), so what has to survive the
        // restart is the link from agent to parent, not the log.
        const ToolResult r = call(QStringLiteral("Read"), as(QStringLiteral("conv-a-relaunched-child"),
                                                            {{"path", m_spills + '/' + RuntimeOutput::ownedFileName(
                                                                          kMine, "mylog.txt")}}));
        QVERIFY2(r.ok && answerText(r).contains(QLatin1String("mine-output")), qPrintable(answerText(r)));
        return;
    }
    RuntimeOutput::shareParentsOutput(QStringLiteral("conv-a-relaunched"), kMine);
    // A chain of two links again, so the record has to hold enough to lead from the child through
    // its parent to conv-a.
    RuntimeOutput::shareParentsOutput(QStringLiteral("conv-a-relaunched-child"), QStringLiteral("conv-a-relaunched"));
    // Owner-only, as every file that says whose output is whose.
    const QString record = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/output-owners.json";
    QVERIFY(QFileInfo::exists(record));
    // Qt reports the rights of the file's owner and of the current user separately. Both sets
    // appear because the test owns the file, and any group or other bit would break the equality.
    QCOMPARE(QFileInfo(record).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ReadUser | QFileDevice::WriteUser);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The data home travels under a name of its own; the entry point copies it back into
    // XDG_DATA_HOME once isolate() has run.
    env.insert(QStringLiteral("VORLEX_RELAUNCHED_DATA_HOME"), qEnvironmentVariable("XDG_DATA_HOME"));
    // The function name as argument makes QTest run this test alone in the second process.
    const ProcessRun run = runProgramWithEnvironment(
        QCoreApplication::applicationFilePath(), {QStringLiteral("subAgentKeepsItsParentsOutputAfterARelaunch")}, env,
        60000);
    // Both streams go into the message, as QTest prints its failures to standard output and the
    // reason would otherwise be lost with the process.
    QVERIFY2(run.finished && run.exitCode == 0, (run.out + run.err).constData());
}

// A call for no conversation, as the host's file routes make, is nobody's:
// two such callers share no tag, so neither sees the other's output.
void TestRivodeOwnOutput::callsForNoConversationSeeNoOutput_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    // The empty conversation id is passed on purpose: it gives the file the kind of name that
    // output of a call without a conversation gets.
    const QString nobodys = RuntimeOutput::ownedFileName(QString(), "nobodys.txt");
    QTest::newRow("Read of a spill") << "Read" << QJsonObject{{"path", ".vorlex/tool-output/" + nobodys}};
    QTest::newRow("fs.read of a log") << "fs.read"
                                      << QJsonObject{{"path", RuntimeOutput::terminalsFolder() + '/' + nobodys}};
    QTest::newRow("LS of tool-output") << "LS" << QJsonObject{{"target_directory", ".vorlex/tool-output"}};
    QTest::newRow("fs.list of terminals") << "fs.list" << QJsonObject{{"path", RuntimeOutput::terminalsFolder()}};
    QTest::newRow("Grep of tool-output") << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", ".vorlex/tool-output"}};
}

void TestRivodeOwnOutput::callsForNoConversationSeeNoOutput()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    // Added to the files from init(), so the caller has both an ownerless file and those of conv-a
    // to be kept from.
    for (const QString &folder : {m_terminals, m_spills})
        writeFile(folder + '/' + RuntimeOutput::ownedFileName(QString(), "nobodys.txt"), "marker nobodys-output\n");
    // The arguments go in without as(), so the call carries no _conversation_id at all.
    const ToolResult r = call(tool, args);
    const QString text = answerText(r);
    // Without its first letter the word matches both Read and fs.read, and none of the listing or
    // search tools.
    const bool read = tool.contains(QLatin1String("ead"));
    // A read must fail, and its answer may repeat the name it was asked for. The other tools may
    // succeed but must not mention the name. The files of conv-a stay hidden in both cases.
    QVERIFY2(!text.contains(QLatin1String("nobodys-output")) && (read ? !r.ok : !text.contains(QLatin1String("nobodys.txt")))
                 && !text.contains(QLatin1String("mine-output")) && !text.contains(QLatin1String("mylog")),
             qPrintable(text));
}

// Only the link names are used here; the links themselves are made in the test body, after init()
// has built a fresh workspace.
void TestRivodeOwnOutput::linksIntoSharedFoldersShowOwnAlone_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    for (const QString &link : {QStringLiteral("src/t"), QStringLiteral("src/o")}) {
        const QByteArray label = link == QLatin1String("src/t") ? "terminals" : "tool-output";
        QTest::addRow("LS of a link to %s", label.constData()) << "LS" << QJsonObject{{"target_directory", link}};
        QTest::addRow("fs.list of a link to %s", label.constData()) << "fs.list" << QJsonObject{{"path", link}};
        QTest::addRow("Glob in a link to %s", label.constData())
            << "Glob" << QJsonObject{{"glob_pattern", "*"}, {"target_directory", link}};
        QTest::addRow("fs.glob in a link to %s", label.constData())
            << "fs.glob" << QJsonObject{{"pattern", "**/*"}, {"path", link}};
        QTest::addRow("Grep of a link to %s", label.constData())
            << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", link}};
        QTest::addRow("Grep files of a link to %s", label.constData())
            << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", link}, {"output_mode", "files_with_matches"}};
        // For src/t this gives src/t/../t. Read as text that is src/t again, but the file system
        // follows the link first, so .. there means the parent of the terminals folder. A filter
        // has to hold under either reading.
        QTest::addRow("Grep through .. of a link to %s", label.constData())
            << "Grep" << QJsonObject{{"pattern", "marker"}, {"path", link + "/../" + link.mid(4)}};
    }
    // In the rows that search for secret, only conv-b's files contain the word, so the right
    // answer is no match at all.
    QTest::newRow("Grep of a file link to another's log") << "Grep"
                                                         << QJsonObject{{"pattern", "secret"}, {"path", "src/innocent.txt"}};
    // A count can give a file away without showing any of its text, so this output mode has its
    // own rows.
    QTest::newRow("Grep count of a file link to another's log")
        << "Grep" << QJsonObject{{"pattern", "secret"}, {"path", "src/innocent.txt"}, {"output_mode", "count"}};
    QTest::newRow("Grep files of tool-output for their text")
        << "Grep" << QJsonObject{{"pattern", "secret"}, {"path", ".vorlex/tool-output"}, {"output_mode", "files_with_matches"}};
    QTest::newRow("Grep of terminals for their text") << "Grep" << QJsonObject{{"pattern", "secret"}, {"path", RuntimeOutput::terminalsFolder()}};
    QTest::newRow("Grep of tool-output for their text") << "Grep" << QJsonObject{{"pattern", "secret"}, {"path", ".vorlex/tool-output"}};
    QTest::newRow("Grep count of tool-output for their text") << "Grep" << QJsonObject{{"pattern", "secret"}, {"path", ".vorlex/tool-output"}, {"output_mode", "count"}};
    // With no path given the search covers the workspace, where the spill folder and the links
    // into both folders can all be met.
    QTest::newRow("Grep of workspace for their text") << "Grep" << QJsonObject{{"pattern", "secret"}};
    // Here the glob picks the link by its harmless name, and marker would match in the file behind
    // it.
    QTest::newRow("Grep with a glob naming a file link") << "Grep"
                                                        << QJsonObject{{"pattern", "marker"}, {"glob", "innocent.txt"}};
}

void TestRivodeOwnOutput::linksIntoSharedFoldersShowOwnAlone()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    // Made anew for each row: two links to whole folders and one to a single file of conv-b, all
    // under plain names inside src.
    QVERIFY(QFile::link(m_terminals, ws("src/t")));
    QVERIFY(QFile::link(m_spills, ws("src/o")));
    QVERIFY(QFile::link(m_spills + '/' + RuntimeOutput::ownedFileName(kTheirs, "theirlog.txt"), ws("src/innocent.txt")));
    const ToolResult r = call(tool, as(kMine, args));
    const QString text = answerText(r);
    // The link's own name may appear in an answer, so innocent.txt is not searched for; what must
    // be absent is the target's text and name.
    QVERIFY2(!text.contains(QLatin1String("secret-output")) && !text.contains(QLatin1String("stray-output"))
                 && !text.contains(QLatin1String("theirlog")) && !text.contains(QLatin1String("oldlog")),
             qPrintable(text));
    // Only another's files hold the pattern: no count may tell that they do.
    if (args.value("pattern").toString() == QLatin1String("secret")) {
        // The answers do not all carry the same count field, so each is tried and an absent one
        // reads as 0. A total of 1 with the match itself left out would still fail.
        QVERIFY2(r.data.value("total_matches").toInteger(0) <= 0 && r.data.value("total_files").toInteger(0) <= 0
                     && r.data.value("total").toInteger(0) <= 0,
                 qPrintable(text));
    }
}

// The order matters: the data home handed over is put back after isolate() and before VorlexApp is
// built, so the app starts with it in place. The arguments go on to qExec, which lets the
// relaunched program run a single test.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    // The relaunched program of subAgentKeepsItsParentsOutputAfterARelaunch
    // reads the records of the one that started it.
    const QByteArray dataHome = qgetenv("VORLEX_RELAUNCHED_DATA_HOME");
    if (!dataHome.isEmpty())
        qputenv("XDG_DATA_HOME", dataHome);
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRivodeOwnOutput tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_rivodeownoutput.moc"

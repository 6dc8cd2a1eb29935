/*
 * Runs git-history, branch, SCM and conversation-search tools against a small real repository and
 * a live session service, and checks their JSON results, status codes and messages. initTestCase
 * builds the repository with four known commits once, and the expected commit lists, line ranges
 * and blame counts in later tests rest on that history. Most calls go through runTool, which puts
 * the tool on a worker thread while the test thread keeps its event loop turning. Conversations
 * and the process-wide mode store are wiped before each test row, so rows do not see each other's
 * sessions. Some tests call the same tools through a ToolRegistry, where arguments are checked
 * before the tool sees them.
 */
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/rivode/rivodehistorytools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <memory>

namespace {

using Args = QJsonObject;

// On a worker thread, as the agent's tool pool runs it, while this thread
// (the session service's) keeps serving.
ToolResult runTool(ITool &tool, const QJsonObject &args, const QString &conversationId = {})
{
    // A caller that passes no conversation id gets an empty one in the context, which is how the
    // tests act out a call made outside a conversation.
    ToolExecutionContext ctx;
    ctx.requestId = QStringLiteral("req-1");
    ctx.conversationId = conversationId;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    // The tool is captured by reference while args and ctx are copied. The reference stays valid
    // because this function does not return before the future has finished, or else ends the
    // process.
    QFuture<ToolResult> future = QtConcurrent::run([&tool, args, ctx] { return tool.execute(args, ctx); });
    // qWaitFor processes events while it waits. Blocking on the future instead would stop this
    // thread from answering work that the tool hands over to it, and both would wait for each
    // other until the end.
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, 60000))
        qFatal("tool call did not end");
    return future.result();
}

QStringList field(const QJsonArray &entries, const QString &key)
{
    // Entries without the key are skipped, so the result can be shorter than the input and its
    // indexes need not match the entries. Tests use this to pick out just the records, the blames
    // or the errors.
    QStringList out;
    for (const QJsonValue &entry : entries) {
        if (entry.toObject().contains(key))
            out.append(entry.toObject().value(key).toString());
    }
    return out;
}

QStringList subjects(const QJsonArray &entries)
{
    // The subject is the last tab-separated part of a record, so section(-1) finds it in both the
    // summary and the detailed format, although the fields before it differ.
    QStringList out;
    for (const QString &record : field(entries, QStringLiteral("record")))
        out.append(record.section(QLatin1Char('\t'), -1));
    return out;
}

ChatHistoryMessage message(const QString &role, const QString &content)
{
    ChatHistoryMessage m;
    m.role = role;
    m.content = content;
    return m;
}

} // namespace

// Qt Test runs the slots in the order declared here and feeds each one from the slot of the same
// name with _data appended, if there is one. Test methods must stay under private slots to be
// found.
class TstRivodeHistoryTools final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void blame_data();
    void blame();
    void blameThroughRegistry();

    void lineageArguments();
    void lineageFollowsRenames();
    void lineageLineRange_data();
    void lineageLineRange();
    void lineageDetailedBlame_data();
    void lineageDetailedBlame();
    void lineageCommitsAndRejectedPaths();
    void lineagePathMatching_data();
    void lineagePathMatching();
    void lineageAttribution_data();
    void lineageAttribution();
    void lineageOnTheSessionThread();

    void setActiveBranch();
    void setActiveBranchWithoutServices();
    void connectScm();

    void queryTerms_data();
    void queryTerms();
    void searchConversations_data();
    void searchConversations();
    void searchLimits_data();
    void searchLimits();
    void searchFailures();

private:
    QString addConversation(const QString &title, const QList<ChatHistoryMessage> &messages,
                            const QJsonArray &filesTouched = {}, const QString &summary = {})
    {
        // The session is created through the service, then its record is filled in directly
        // through the store. No file touch is reported along the way, so a test decides by itself
        // whether a path is known from the record, the live list or a checkpoint.
        const QString id = m_sessions->create(title);
        ConversationRecord *record = m_sessions->store().mutableConversation(id);
        record->messages = messages;
        record->filesTouched = filesTouched;
        record->summary = summary;
        return id;
    }
    void clearConversations()
    {
        // Removing the sessions is not enough: the mode store is a singleton that holds noted file
        // touches and active branches by conversation id, so it is emptied as well.
        for (const ConversationRecord &record : m_sessions->sessions())
            m_sessions->remove(record.id);
        AgentModeStore::instance()->clearAll();
    }
    QString commitOf(const QString &subject)
    {
        // The ^ and $ anchors make the subject match a whole line. Without them, looking for
        // "rename" would also return the commit "after rename". An unknown subject gives an empty
        // string, which the caller has to check.
        return GitFixture::git(m_repo, {QStringLiteral("log"), QStringLiteral("--format=%H"),
                                        QStringLiteral("--grep=^") + subject + QStringLiteral("$")})
            .out.trimmed();
    }

    // Members are destroyed in reverse order, so the sessions go first, then the service whose bus
    // they use, and the temporary folder with the repository last. Keep this order when adding
    // members.
    QTemporaryDir m_temp;
    QString m_repo;
    std::unique_ptr<GitFixture::Service> m_service;
    std::unique_ptr<AgentSessionService> m_sessions;
};

void TstRivodeHistoryTools::initTestCase()
{
    // Comes before the first git command. Neither a branch name nor an author is passed below, yet
    // later tests expect "main" and "Test Author", so both have to come from the fixture and not
    // from the developer's own settings.
    GitFixture::isolateGit();
    QVERIFY(m_temp.isValid());
    m_repo = m_temp.path() + QStringLiteral("/repo");
    QVERIFY(QDir().mkpath(m_repo));
    const auto git = [this](const QStringList &args) {
        const GitFixture::Run run = GitFixture::git(m_repo, args);
        QVERIFY2(run.ok, qPrintable(run.err));
    };
    git({QStringLiteral("init"), QStringLiteral("-q")});
    QByteArray lines;
    for (int i = 1; i <= 10; ++i)
        lines += "line " + QByteArray::number(i) + "\n";
    GitFixture::writeFile(m_repo + QStringLiteral("/lib/data.ts"), lines);
    GitFixture::writeFile(m_repo + QStringLiteral("/a.ts"), "export const a = 1;\n");
    // A tracked file whose name starts with a dash lets blame prove that such a path is read as a
    // file name and not as an option.
    GitFixture::writeFile(m_repo + QStringLiteral("/-dash.txt"), "dash\n");
    git({QStringLiteral("add"), QStringLiteral("-A")});
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("add data")});
    // Two lines are replaced by two lines, so the numbering does not shift and the ranges used in
    // the lineage tests stay correct for each later commit.
    lines.replace("line 2\nline 3\n", "line two\nline three\n");
    GitFixture::writeFile(m_repo + QStringLiteral("/lib/data.ts"), lines);
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-am"), QStringLiteral("edit data")});
    // The move is committed without any change of content. Git therefore recognises it as a
    // rename, and the commit shows up in the file's history but not in the history of a line
    // range.
    git({QStringLiteral("mv"), QStringLiteral("lib/data.ts"), QStringLiteral("lib/renamed.ts")});
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("rename")});
    lines.replace("line 8\n", "line eight\n");
    GitFixture::writeFile(m_repo + QStringLiteral("/lib/renamed.ts"), lines);
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-am"), QStringLiteral("after rename")});
    // Written after the last commit, so that git has no history for it and blame must fail.
    GitFixture::writeFile(m_repo + QStringLiteral("/untracked.ts"), "new\n");

    m_service = std::make_unique<GitFixture::Service>(m_repo);
    // Checks that the service has read the repository before any test relies on it;
    // setActiveBranch later expects this same "main" as workspace_head.
    QCOMPARE(m_service->git.snapshot().branch, QStringLiteral("main"));
    m_sessions = std::make_unique<AgentSessionService>(&m_service->bus, nullptr);
    AgentModeStore::instance()->setWorkspaceRoot(m_service->workspace.root());
}

void TstRivodeHistoryTools::init()
{
    // Qt Test calls init before each data row too, not just once per test function, so each row of
    // a data-driven test starts with no conversations.
    clearConversations();
}

void TstRivodeHistoryTools::blame_data()
{
    // An empty code stands for success. A code with an empty message means that some error text
    // must be present but its wording is not compared.
    QTest::addColumn<bool>("withGit");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // Both the service and the path are missing, and the service is what gets reported, so that
    // check comes before the arguments are looked at.
    QTest::newRow("no git service, no path either") << false << Args{} << "unavailable" << "Git service missing";
    QTest::newRow("path of spaces") << true << Args{{"path", "   "}} << "invalid_input" << "path is required";
    // file_path is a fallback for a path that is not a string. A path that is a string, even an
    // empty one, is taken as given and then refused, although a usable file_path stands beside it.
    QTest::newRow("empty path string wins over file_path")
        << true << Args{{"path", ""}, {"file_path", "a.ts"}} << "invalid_input" << "path is required";
    // The number 3 is passed over and file_path is used, with its surrounding blanks trimmed.
    QTest::newRow("file_path when path is no string") << true << Args{{"path", 3}, {"file_path", " a.ts "}} << "" << "";
    QTest::newRow("name beginning with a dash follows --") << true << Args{{"path", "-dash.txt"}} << "" << "";
    // Compare with -dash.txt above: a leading dash alone is not refused, but the forms -C and
    // --git-dir= are, even though they arrive as a path.
    QTest::newRow("-C is refused") << true << Args{{"path", "-C"}} << "git_blame_failed" << "Rejected git arguments.";
    QTest::newRow("--git-dir= is refused") << true << Args{{"path", "--git-dir=/tmp"}} << "git_blame_failed"
                                           << "Rejected git arguments.";
    // For this row and the next the failure depends on git itself, so the message is left open and
    // just the error code is fixed.
    QTest::newRow("file unknown to git") << true << Args{{"path", "untracked.ts"}} << "git_blame_failed" << "";
    QTest::newRow("file outside the repository") << true << Args{{"path", "/etc/hostname"}} << "git_blame_failed"
                                                 << "";
}

void TstRivodeHistoryTools::blame()
{
    QFETCH(bool, withGit);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    BlameByFilePathTool tool(withGit ? &m_service->git : nullptr);
    const ToolResult result = runTool(tool, args);
    // On success the whole process result is checked: text on stdout, exit code 0 and an empty
    // stderr, so a warning printed by git would fail the row as well.
    if (code.isEmpty()) {
        QVERIFY2(result.ok, qPrintable(result.errorMessage));
        QCOMPARE(result.status, 200);
        QVERIFY(!result.data.value(QStringLiteral("stdout")).toString().isEmpty());
        QCOMPARE(result.data.value(QStringLiteral("exit_code")).toInt(), 0);
        QCOMPARE(result.data.value(QStringLiteral("stderr")).toString(), QString());
        return;
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.errorCode, code);
    // A missing service counts as a server-side failure with 500. Bad input and a failed git blame
    // both give 400.
    QCOMPARE(result.status, code == QLatin1String("unavailable") ? 500 : 400);
    if (!message.isEmpty())
        QCOMPARE(result.errorMessage, message);
    else
        QVERIFY(!result.errorMessage.isEmpty());
}

void TstRivodeHistoryTools::blameThroughRegistry()
{
    PermissionEngine permissions(&m_service->bus);
    ToolRegistry registry(&permissions, &m_service->bus, &m_service->workspace);
    RivodeToolDeps deps;
    deps.gitService = &m_service->git;
    deps.toolRegistry = &registry;
    registerRivodeParityTools(&registry, deps);
    const ToolDefinition def = registry.definition(QStringLiteral("BlameByFilePath"));
    QCOMPARE(def.requiredPermissions, QStringList{QStringLiteral("git.read")});
    // A default ToolEffects means that the tool declares no effects, which fits a tool that just
    // reads history.
    QCOMPARE(def.effects, ToolEffects());
    ToolInvokeOptions options;
    // The call is marked as approved by the user, so the outcome depends on how the arguments are
    // handled and not on a permission question.
    options.userApproved = true;
    // In a direct call an empty path is refused even beside file_path, as blame_data shows.
    // Through the registry an empty path beside targetFile succeeds, and the result names a.ts as
    // the path.
    const ToolResult result =
        registry.invoke(QStringLiteral("BlameByFilePath"), Args{{"path", ""}, {"targetFile", "a.ts"}}, options);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("path")).toString(), QStringLiteral("a.ts"));
    QVERIFY(result.data.value(QStringLiteral("stdout")).toString().contains(QLatin1String("export const a")));
}

void TstRivodeHistoryTools::lineageArguments()
{
    // All three services are null, so a 400 below proves that the arguments are checked before the
    // git service. This is the opposite order to BlameByFilePath, which reports the missing
    // service first.
    CodeLineageTool without(nullptr, nullptr, nullptr);
    // Blank paths and a hash that starts with a dash are dropped before the check. The second set
    // of arguments therefore ends up with two empty lists and gets the same error as no arguments
    // at all.
    for (const QJsonObject &args : {Args{}, Args{{"file_paths", QJsonArray{" ", ""}}, {"commit_hashes", QJsonArray{"-x"}}}}) {
        const ToolResult result = runTool(without, args);
        QCOMPARE(result.status, 400);
        QCOMPARE(result.errorMessage, QStringLiteral("Either file_paths or commit_hashes must be provided"));
    }
    // One usable path is enough to pass the argument check, and now the missing git service shows
    // with 500.
    const ToolResult missing = runTool(without, Args{{"file_paths", QJsonArray{"a.ts"}}});
    QCOMPARE(missing.status, 500);
    QCOMPARE(missing.errorMessage, QStringLiteral("Git service missing"));
    const ToolDefinition def = without.definition();
    QCOMPARE(def.name, QStringLiteral("CodeLineage"));
    QCOMPARE(def.category, QStringLiteral("git"));
    QCOMPARE(def.effects, ToolEffects());
}

void TstRivodeHistoryTools::lineageFollowsRenames()
{
    CodeLineageTool tool(&m_service->git, m_sessions.get(), &m_service->workspace);
    ToolResult result = runTool(tool, Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QJsonArray entries = result.data.value(QStringLiteral("entries")).toArray();
    // Newest first, and two of the four commits were made while the file was still lib/data.ts.
    // Without following renames the list would stop at "rename".
    QCOMPARE(subjects(entries), (QStringList{"after rename", "rename", "edit data", "add data"}));
    const QString first = field(entries, QStringLiteral("record")).constFirst();
    QCOMPARE(first.section(QLatin1Char('\t'), 0, 0).size(), 7); // the short hash in summary mode
    QCOMPARE(result.data.value(QStringLiteral("output_mode")).toString(), QStringLiteral("summary"));
    // init has removed all conversations, so attribution has nothing to report and the result says
    // so in words instead of failing.
    QCOMPARE(result.data.value(QStringLiteral("ai_attribution")).toString(),
             QStringLiteral("No recorded AI conversation attribution for these paths. Showing git history instead. "
                            "Do not invent prior agent conversations."));

    // The limit keeps the newest commits: with 2 the list ends at "rename", and the two older ones
    // under the former name are left out.
    result = runTool(tool, Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}, {"max_commits", 2}});
    QCOMPARE(subjects(result.data.value(QStringLiteral("entries")).toArray()), (QStringList{"after rename", "rename"}));
}

void TstRivodeHistoryTools::lineageLineRange_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("lines 2 to 3") << Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}, {"start_line", 2}, {"end_line", 3}}
                                  << QStringList{"edit data", "add data"};
    QTest::newRow("line 8 only") << Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}, {"start_line", 8}, {"end_line", 8}}
                                 << QStringList{"after rename", "add data"};
    // An unusable range is ignored and not reported as an error: start 10 with end 5 gives the
    // same four commits as no range. The next row shows the same for a start without an end.
    QTest::newRow("start after end covers the whole file")
        << Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}, {"start_line", 10}, {"end_line", 5}}
        << QStringList{"after rename", "rename", "edit data", "add data"};
    QTest::newRow("only start_line covers the whole file")
        << Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}, {"start_line", 2}}
        << QStringList{"after rename", "rename", "edit data", "add data"};
    // The range 2 to 3 is valid here, but include_line_ranges set to false overrides it, so the
    // history covers the whole file.
    QTest::newRow("ranges switched off") << Args{{"file_paths", QJsonArray{"lib/renamed.ts"}}, {"start_line", 2},
                                                 {"end_line", 3}, {"include_line_ranges", false}}
                                         << QStringList{"after rename", "rename", "edit data", "add data"};
}

void TstRivodeHistoryTools::lineageLineRange()
{
    QFETCH(QJsonObject, args);
    QFETCH(QStringList, expected);
    CodeLineageTool tool(&m_service->git, nullptr, &m_service->workspace);
    const ToolResult result = runTool(tool, args);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QJsonArray entries = result.data.value(QStringLiteral("entries")).toArray();
    // A git failure for one source is stored as an error entry while the result as a whole stays
    // ok. Checking result.ok alone would not show that the range query had failed.
    QVERIFY2(field(entries, QStringLiteral("error")).isEmpty(), qPrintable(field(entries, QStringLiteral("error")).join(';')));
    QCOMPARE(subjects(entries), expected);
}

void TstRivodeHistoryTools::lineageDetailedBlame_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("blamedLines"); // -1: no blame entry
    const QJsonArray file{"lib/renamed.ts"};
    QTest::newRow("range") << Args{{"file_paths", file}, {"output_mode", "detailed"}, {"start_line", 2}, {"end_line", 3}} << 2;
    QTest::newRow("no range blames the whole file") << Args{{"file_paths", file}, {"output_mode", "detailed"}} << 10;
    QTest::newRow("start after end blames the whole file")
        << Args{{"file_paths", file}, {"output_mode", "detailed"}, {"start_line", 10}, {"end_line", 5}} << 10;
    // Switching the ranges off drops blame altogether. It does not fall back to blaming the whole
    // file, as an unusable range does.
    QTest::newRow("ranges switched off: no blame")
        << Args{{"file_paths", file}, {"output_mode", "detailed"}, {"include_line_ranges", false}} << -1;
    QTest::newRow("summary never blames") << Args{{"file_paths", file}, {"output_mode", "summary"}} << -1;
}

void TstRivodeHistoryTools::lineageDetailedBlame()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, blamedLines);
    CodeLineageTool tool(&m_service->git, nullptr, &m_service->workspace);
    const ToolResult result = runTool(tool, args);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QJsonArray entries = result.data.value(QStringLiteral("entries")).toArray();
    const QStringList blames = field(entries, QStringLiteral("blame"));
    if (blamedLines < 0) {
        QVERIFY(blames.isEmpty());
        return;
    }
    QCOMPARE(blames.size(), 1);
    // Blame prints one "filename" header for each line here, so counting the headers counts the
    // lines. File content cannot be miscounted, because git puts a tab before each content line in
    // this format.
    QCOMPARE(int(blames.constFirst().count(QLatin1String("\nfilename "))), blamedLines);
    // The detailed format carries the full hash and the author.
    const QString record = field(entries, QStringLiteral("record")).constFirst();
    // 40 characters are a full SHA-1 hash in hex, against the 7 of summary mode. The author is the
    // third tab-separated field, index 2.
    QCOMPARE(record.section(QLatin1Char('\t'), 0, 0).size(), 40);
    QCOMPARE(record.section(QLatin1Char('\t'), 2, 2), QStringLiteral("Test Author"));
}

void TstRivodeHistoryTools::lineageCommitsAndRejectedPaths()
{
    CodeLineageTool tool(&m_service->git, nullptr, &m_service->workspace);
    const QString edit = commitOf(QStringLiteral("edit data"));
    QVERIFY(!edit.isEmpty());
    // Mixes good and bad sources to show that they are treated differently. A path that looks like
    // an option is kept and yields an error entry, while a hash starting with a dash is dropped
    // silently. The padded hash is trimmed, and "nosuchcommit" is kept because only git can tell
    // that it does not exist.
    const ToolResult result = runTool(
        tool, Args{{"file_paths", QJsonArray{"-C", "a.ts", "--git-dir=x"}},
                   {"commit_hashes", QJsonArray{" " + edit + " ", "--output=/tmp/x", "nosuchcommit"}},
                   {"max_commits", 3}});
    // The call succeeds although three of its sources fail; each failure is reported in its own
    // entry.
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("commit_hashes")).toArray(), (QJsonArray{edit, "nosuchcommit"}));
    QCOMPARE(result.data.value(QStringLiteral("file_paths")).toArray(), (QJsonArray{"-C", "a.ts", "--git-dir=x"}));
    QStringList bySource;
    for (const QJsonValue &value : result.data.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        // Folds each entry into "source=record" or "source=error:text" so that order and content
        // can be compared in one go. 23 is the length of "Rejected git arguments.", so anything
        // after that sentence is cut off.
        bySource.append(entry.value(QStringLiteral("source")).toString() + QLatin1Char('=')
                        + (entry.contains(QStringLiteral("error")) ? QStringLiteral("error:") + entry.value(QStringLiteral("error")).toString().left(23)
                                                                    : entry.value(QStringLiteral("record")).toString()));
    }
    // Entries follow the request: first the three paths in the order given, then the commits.
    // value(i) returns an empty string for an index past the end, so a list that is too short
    // fails a comparison instead of crashing.
    QCOMPARE(bySource.value(0), QStringLiteral("-C=error:Rejected git arguments."));
    QVERIFY(bySource.value(1).startsWith(QLatin1String("a.ts=")));
    QVERIFY(bySource.value(1).endsWith(QLatin1String("add data")));
    QCOMPARE(bySource.value(2), QStringLiteral("--git-dir=x=error:Rejected git arguments."));
    // show: the first three lines only (hash, author, date).
    QCOMPARE(bySource.value(3), edit + QLatin1Char('=') + edit);
    QCOMPARE(bySource.value(4), edit + QStringLiteral("=Test Author"));
    // The third line is the commit date, which changes with each run, so just its source is
    // checked.
    QVERIFY(bySource.value(5).startsWith(edit + QLatin1Char('=')));
    QVERIFY(bySource.value(6).startsWith(QLatin1String("nosuchcommit=error:")));
    // Three path entries, three lines for the commit that exists and one error for the unknown
    // hash make seven. The dropped "--output=/tmp/x" leaves no entry behind.
    QCOMPARE(bySource.size(), 7);
}

void TstRivodeHistoryTools::lineagePathMatching_data()
{
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("matches");
    QTest::newRow("equal") << "lib/data.ts" << "lib/data.ts" << true;
    QTest::newRow("file name of a recorded path") << "lib/data.ts" << "data.ts" << true;
    // "lib/data.ts" does end in "a.ts", but the character before that tail is a "t" and not a
    // slash. A plain endsWith would match here and credit the wrong file.
    QTest::newRow("a.ts does not claim data.ts") << "lib/data.ts" << "a.ts" << false;
    QTest::newRow("ata.ts does not claim data.ts") << "data.ts" << "ata.ts" << false;
    // The shorter path may be on either side; what counts is that it forms whole trailing
    // components of the longer one.
    QTest::newRow("recorded tail of a longer target") << "data.ts" << "/abs/lib/data.ts" << true;
    QTest::newRow("empty matches nothing") << "" << "" << false;
}

void TstRivodeHistoryTools::lineagePathMatching()
{
    QFETCH(QString, recorded);
    QFETCH(QString, target);
    QFETCH(bool, matches);
    // Each row is checked in both directions, because the match must not depend on which side is
    // the recorded path and which the requested one.
    QCOMPARE(RivodeHistory::lineagePathMatches(recorded, target), matches);
    QCOMPARE(RivodeHistory::lineagePathMatches(target, recorded), matches);
}

void TstRivodeHistoryTools::lineageAttribution_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QJsonArray>("touched");
    QTest::addColumn<QString>("livePath"); // noted in the agent state, not yet saved in the record
    QTest::addColumn<QString>("checkpointPath");
    QTest::addColumn<QString>("expectedFiles"); // "path:op" joined by ","; empty: no conversation
    const QString root = QStringLiteral("ROOT");
    // The default record for most rows: one file, written. ROOT in a row is replaced by the real
    // workspace root in lineageAttribution, because the temporary folder has a different path in
    // each run.
    const QJsonArray data{QJsonObject{{"path", "lib/data.ts"}, {"op", "write"}}};
    QTest::newRow("file name finds the recorded file") << "data.ts" << data << "" << "" << "lib/data.ts:write";
    QTest::newRow("a.ts does not claim lib/data.ts") << "a.ts" << data << "" << "" << "";
    QTest::newRow("dot-slash and backslashes") << ".\\lib\\data.ts" << data << "" << "" << "lib/data.ts:write";
    QTest::newRow("workspace root and the relative path") << "ROOT/lib/data.ts" << data << "" << "" << "lib/data.ts:write";
    // Cutting the root off as a mere string prefix would turn ROOTx/lib/data.ts into
    // x/lib/data.ts, which is exactly the recorded path. The root must therefore end at a slash
    // before it may be removed.
    QTest::newRow("sibling folder that extends the root's name is not under it")
        << "ROOTx/lib/data.ts" << QJsonArray{QJsonObject{{"path", "x/lib/data.ts"}, {"op", "write"}}} << "" << ""
        << "";
    // Once the root is taken away nothing is left, and an empty path matches nothing.
    QTest::newRow("the root itself is no target") << "ROOT/" << data << "" << "" << "";
    // A record may hold a plain string instead of an object. It has no op, so the expected text
    // ends with the colon.
    QTest::newRow("a recorded bare path") << "lib/data.ts" << QJsonArray{"lib/data.ts"} << "" << "" << "lib/data.ts:";
    // The recorded absolute path is reported relative to the workspace, in the same form as the
    // others.
    QTest::newRow("a recorded absolute path under the root")
        << "lib/data.ts" << QJsonArray{QJsonObject{{"path", "ROOT/lib/data.ts"}, {"op", "delete"}}} << "" << ""
        << "lib/data.ts:delete";
    QTest::newRow("the live list before the record is saved") << "lib/renamed.ts" << QJsonArray() << "lib/renamed.ts"
                                                              << "" << "lib/renamed.ts:strreplace";
    // Neither the record nor the live list knows the file here, so the checkpoint alone links it
    // to the conversation, and the op reads "checkpoint".
    QTest::newRow("a checkpoint") << "renamed.ts" << QJsonArray() << "" << "lib/renamed.ts" << "lib/renamed.ts:checkpoint";
    // Both sources name the same file, once with a leading "./". It is listed once, with the op
    // from files_touched.
    QTest::newRow("files_touched wins over the checkpoint")
        << "lib/renamed.ts" << QJsonArray{QJsonObject{{"path", "./lib/renamed.ts"}, {"op", "write"}}} << ""
        << "lib/renamed.ts" << "lib/renamed.ts:write";
    Q_UNUSED(root)
}

void TstRivodeHistoryTools::lineageAttribution()
{
    QFETCH(QString, request);
    QFETCH(QJsonArray, touched);
    QFETCH(QString, livePath);
    QFETCH(QString, checkpointPath);
    QFETCH(QString, expectedFiles);
    const QString root = m_service->workspace.root();
    request.replace(QLatin1String("ROOT"), root);
    // The rows hold the text ROOT, so the list is rebuilt with the real root put in. Plain string
    // entries are passed on unchanged.
    QJsonArray recorded;
    for (const QJsonValue &value : touched) {
        if (value.isObject()) {
            QJsonObject entry = value.toObject();
            entry.insert(QStringLiteral("path"), entry.value(QStringLiteral("path")).toString().replace(QLatin1String("ROOT"), root));
            recorded.append(entry);
        } else {
            recorded.append(value);
        }
    }
    // A second conversation with another file must stay out of the result; without it, a tool that
    // returned every conversation would still pass the count of one below.
    const QString unrelated = addConversation(QStringLiteral("unrelated"), {message("user", "hi")},
                                              QJsonArray{QJsonObject{{"path", "other.ts"}, {"op", "write"}}});
    // The summary is longer than what the tool returns: 2000 characters go in and 1500 are
    // expected back.
    const QString id = addConversation(QStringLiteral("touching"), {message("user", "edit it")}, recorded,
                                       QString(2000, QLatin1Char('s')));
    // Archived conversations still count for attribution.
    m_sessions->store().mutableConversation(id)->archived = true;
    // Noted in the mode store alone, under the same conversation id, so the record itself stays
    // empty and the path has to be found through the live list.
    if (!livePath.isEmpty())
        AgentModeStore::instance()->noteFileTouch(id, livePath, QStringLiteral("strreplace"));
    if (!checkpointPath.isEmpty())
        AgentCheckpointStore::instance()->captureResolvedContent(id, QStringLiteral("task-1"),
                                                                 root + QLatin1Char('/') + checkpointPath,
                                                                 checkpointPath, "old", true);

    CodeLineageTool tool(&m_service->git, m_sessions.get(), &m_service->workspace);
    const ToolResult result = runTool(tool, Args{{"file_paths", QJsonArray{request}}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QJsonArray conversations = result.data.value(QStringLiteral("conversations")).toArray();
    // No match is not an error: the result stays ok with an empty list, and the attribution text
    // changes to the one that starts with "No recorded".
    if (expectedFiles.isEmpty()) {
        QCOMPARE(conversations, QJsonArray());
        QVERIFY(result.data.value(QStringLiteral("ai_attribution")).toString().startsWith(QLatin1String("No recorded")));
        return;
    }
    QCOMPARE(conversations.size(), 1);
    const QJsonObject conversation = conversations.first().toObject();
    QCOMPARE(conversation.value(QStringLiteral("id")).toString(), id);
    QCOMPARE(conversation.value(QStringLiteral("title")).toString(), QStringLiteral("touching"));
    QCOMPARE(conversation.value(QStringLiteral("summary")).toString().size(), 1500);
    QStringList files;
    for (const QJsonValue &file : conversation.value(QStringLiteral("files")).toArray())
        files.append(file.toObject().value(QStringLiteral("path")).toString() + QLatin1Char(':')
                     + file.toObject().value(QStringLiteral("op")).toString());
    QCOMPARE(files.join(QLatin1Char(',')), expectedFiles);
    QCOMPARE(result.data.value(QStringLiteral("ai_attribution")).toString(),
             QStringLiteral("1 local conversation(s) touched these files. Summaries are stored conversation_state only; "
                            "do not invent missing intent."));
    Q_UNUSED(unrelated)
}

void TstRivodeHistoryTools::lineageOnTheSessionThread()
{
    // Called on the session service's own thread the list is read in place.
    const QString id = addConversation(QStringLiteral("here"), {}, QJsonArray{QJsonObject{{"path", "a.ts"}, {"op", "write"}}});
    CodeLineageTool tool(&m_service->git, m_sessions.get(), &m_service->workspace);
    // A default context has neither a conversation id nor a cancel token, and the tool has to cope
    // with both being absent.
    ToolExecutionContext ctx;
    // execute is called directly and not through runTool. If the tool queued the read to the
    // session thread and waited, it would wait on itself here and never return.
    const ToolResult result = tool.execute(Args{{"file_paths", QJsonArray{"a.ts"}}}, ctx);
    QVERIFY(result.ok);
    QCOMPARE(result.data.value(QStringLiteral("conversations")).toArray().first().toObject().value("id").toString(), id);
    // No summary key for a blank summary.
    QVERIFY(!result.data.value(QStringLiteral("conversations")).toArray().first().toObject().contains("summary"));
}

void TstRivodeHistoryTools::setActiveBranch()
{
    SetActiveBranchTool tool(&m_service->git, &m_service->bus);
    // The spy is connected before the call, so an event published early is not missed.
    QSignalSpy published(&m_service->bus, &EventBus::eventPublished);
    // Blanks are trimmed from both the branch and the conversation id; the checks below expect
    // "feature/x" and "conv-1".
    ToolResult result = runTool(tool, Args{{"branch", "  feature/x  "}}, QStringLiteral(" conv-1 "));
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // The whole object is compared, so an added or missing key fails the test. feature/x does not
    // exist in the repository: the tool records a name and does not switch to it, hence
    // checked_out is false and the head is still main.
    QCOMPARE(result.data, (QJsonObject{{"branch", "feature/x"}, {"checked_out", false}, {"workspace_head", "main"},
                                       {"conversation_id", "conv-1"}}));
    QCOMPARE(AgentModeStore::instance()->activeBranch(QStringLiteral("conv-1")), QStringLiteral("feature/x"));
    QTRY_VERIFY_WITH_TIMEOUT(!published.isEmpty(), 10000);
    BusEvent event;
    // Other events may arrive on the same bus, so the wanted one is chosen by type. If it is
    // absent, event keeps its default values and the comparison of taskId fails.
    for (const QList<QVariant> &args : published) {
        const BusEvent candidate = args.first().value<BusEvent>();
        if (candidate.type == QLatin1String("git.active_branch"))
            event = candidate;
    }
    // The event carries the conversation id as its taskId and not in the payload.
    QCOMPARE(event.taskId, QStringLiteral("conv-1"));
    QCOMPARE(event.payload, (QJsonObject{{"branch", "feature/x"}, {"checked_out", false}}));
    // Nothing was checked out.
    QCOMPARE(GitFixture::git(m_repo, {"branch", "--show-current"}).out.trimmed(), QStringLiteral("main"));

    // A blank branch is not replaced by name; it is refused, and the branch recorded earlier stays
    // in place.
    result = runTool(tool, Args{{"branch", "  "}, {"name", "other"}}, QStringLiteral("conv-1"));
    QCOMPARE(result.status, 400);
    QCOMPARE(result.errorMessage, QStringLiteral("branch is required"));
    QCOMPARE(AgentModeStore::instance()->activeBranch(QStringLiteral("conv-1")), QStringLiteral("feature/x"));

    // Without a conversation nothing is recorded; the event still goes out.
    published.clear();
    // Called directly, the tool accepts name when branch is absent. The registry call at the end
    // of this test refuses the same kind of input.
    result = runTool(tool, Args{{"name", "loose"}});
    QVERIFY(result.ok);
    QCOMPARE(result.data.value(QStringLiteral("conversation_id")).toString(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!published.isEmpty(), 10000);
    QCOMPARE(published.constLast().first().value<BusEvent>().taskId, QString());

    // Through the registry a call with only "name" misses "branch".
    PermissionEngine permissions(&m_service->bus);
    ToolRegistry registry(&permissions, &m_service->bus, &m_service->workspace);
    RivodeToolDeps deps;
    deps.gitService = &m_service->git;
    deps.eventBus = &m_service->bus;
    deps.toolRegistry = &registry;
    registerRivodeParityTools(&registry, deps);
    QCOMPARE(registry.invoke(QStringLiteral("SetActiveBranch"), Args{{"name", "x"}}).status, 400);
}

void TstRivodeHistoryTools::setActiveBranchWithoutServices()
{
    // The branch is still recorded in the mode store when there is no git service and no bus. What
    // is lost is the current head, which reads as an empty string, and the event.
    SetActiveBranchTool tool(nullptr, nullptr);
    const ToolResult result = runTool(tool, Args{{"branch", "b"}}, QStringLiteral("conv-2"));
    QVERIFY(result.ok);
    QCOMPARE(result.data.value(QStringLiteral("workspace_head")).toString(), QString());
    QCOMPARE(AgentModeStore::instance()->activeBranch(QStringLiteral("conv-2")), QStringLiteral("b"));
}

void TstRivodeHistoryTools::connectScm()
{
    // Without a bus there is nowhere to send the request, so this tool fails where SetActiveBranch
    // carries on.
    ConnectScmTool none(nullptr);
    ToolResult result = runTool(none, Args{});
    QCOMPARE(result.status, 500);
    QCOMPARE(result.errorMessage, QStringLiteral("Event bus missing"));

    ConnectScmTool tool(&m_service->bus);
    QSignalSpy published(&m_service->bus, &EventBus::eventPublished);
    const Args args{{"github_repo", QJsonObject{{"owner", "o"}, {"name", "n"}}}, {"_conversation_id", "c"}};
    result = runTool(tool, args);
    // 202 means accepted, not done: the tool publishes a request, and connected stays false.
    QCOMPARE(result.status, 202);
    QCOMPARE(result.data.value(QStringLiteral("github_repo")), args.value(QStringLiteral("github_repo")));
    QCOMPARE(result.data.value(QStringLiteral("connected")).toBool(), false);
    // seq must grow from one call to the next, so a caller can tell two requests apart even when
    // their arguments are equal.
    const qint64 firstSeq = result.data.value(QStringLiteral("seq")).toInteger();
    result = runTool(tool, Args{});
    QVERIFY(!result.data.contains(QStringLiteral("github_repo")));
    QVERIFY(result.data.value(QStringLiteral("seq")).toInteger() > firstSeq);
    // Events may be delivered after the tool has returned, so both are awaited before the first
    // one is read.
    QTRY_COMPARE_WITH_TIMEOUT(published.size(), 2, 10000);
    const BusEvent first = published.first().first().value<BusEvent>();
    QCOMPARE(first.type, QStringLiteral("scm.connect_requested"));
    // The arguments contain _conversation_id "c", yet taskId is empty: it is not taken from the
    // arguments, which are passed on untouched as the payload.
    QCOMPARE(first.taskId, QString());
    QCOMPARE(first.payload, args);
}

void TstRivodeHistoryTools::queryTerms_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("terms");
    QTest::newRow("blanks split, case folds") << "  Fix  THE\tbug " << QStringList{"fix", "the", "bug"};
    QTest::newRow("quoted phrase keeps its spaces") << R"(a "b  c" d)" << QStringList{"a", "b  c", "d"};
    // A quote ends the word before it, so foo"bar baz" gives foo and then the phrase "bar baz",
    // with no blank needed between them.
    QTest::newRow("quote inside a word splits it") << R"(foo"bar baz")" << QStringList{"foo", "bar baz"};
    QTest::newRow("unclosed quote runs to the end") << R"(x "y z)" << QStringList{"x", "y z"};
    QTest::newRow("empty quotes give nothing") << R"("" )" << QStringList{};
    // Splitting covers Unicode spaces as well as ASCII ones; here a no-break space and a line
    // separator each end a term.
    QTest::newRow("no-break space and line separator split") << QStringLiteral("a\u00A0b\u2028c")
                                                             << QStringList{"a", "b", "c"};
}

void TstRivodeHistoryTools::queryTerms()
{
    QFETCH(QString, query);
    QFETCH(QStringList, terms);
    QCOMPARE(RivodeHistory::conversationQueryTerms(query), terms);
}

void TstRivodeHistoryTools::searchConversations_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("any letter case") << "FIXME" << QStringList{"notes"};
    // The terms may come from different messages: "parser" is in the user's message and "crash" in
    // the agent's. As a quoted phrase the same words find nothing, because they never stand next
    // to each other.
    QTest::newRow("words anywhere, all of them") << "parser crash" << QStringList{"parser work"};
    QTest::newRow("phrase must appear whole") << R"("crash parser")" << QStringList{};
    QTest::newRow("phrase as written") << R"("parser crash")" << QStringList{};
    QTest::newRow("phrase in the transcript") << R"("the parser")" << QStringList{"parser work"};
    QTest::newRow("title counts") << "zebra" << QStringList{"zebra plan"};
    QTest::newRow("only through tool rows") << "tooloutput" << QStringList{"tools only"};
    QTest::newRow("matches inside words") << "arse" << QStringList{"parser work"};
    // The order is the reverse of the one in which searchConversations adds them: "tools only"
    // last, then "zebra plan", then "notes". The letters of the titles play no part.
    QTest::newRow("several hits in service order") << "shared" << QStringList{"tools only", "zebra plan", "notes"};
    QTest::newRow("letters beyond ASCII fold too") << QStringLiteral("ärger Σοφ") << QStringList{"Umlaut"};
}

void TstRivodeHistoryTools::searchConversations()
{
    QFETCH(QString, query);
    QFETCH(QStringList, titles);
    // The conversations are added in a fixed order because the row with several hits depends on
    // it. A new one that contains "shared" would change that row.
    addConversation(QStringLiteral("Umlaut"), {message("user", QStringLiteral("GROSSER ÄRGER mit ΣΟΦ"))});
    addConversation(QStringLiteral("notes"), {message("user", "remember the fixme shared"), message("agent", "ok")});
    addConversation(QStringLiteral("parser work"),
                    {message("user", "the parser"), message("agent", "found a crash here")});
    const QString zebra = addConversation(QStringLiteral("zebra plan"), {message("user", "shared")});
    // A subagent's conversation is still found by the search, as the rows for "zebra" and "shared"
    // expect.
    m_sessions->store().mutableConversation(zebra)->isSubagent = true;
    // Tool rows are searched but not used as a snippet. This conversation has just a tool and a
    // system row, so it is a hit with an empty snippet.
    addConversation(QStringLiteral("tools only"), {message("tool", "tooloutput shared"), message("system", "sys")});
    SearchConversationsTool tool(m_sessions.get());
    // The query is padded on purpose: the result must echo it trimmed.
    const ToolResult result = runTool(tool, Args{{"query", QStringLiteral(" ") + query + QStringLiteral(" ")}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("query")).toString(), query);
    QStringList found;
    for (const QJsonValue &hit : result.data.value(QStringLiteral("hits")).toArray()) {
        found.append(hit.toObject().value(QStringLiteral("title")).toString());
        if (hit.toObject().value(QStringLiteral("title")).toString() == QLatin1String("tools only"))
            QCOMPARE(hit.toObject().value(QStringLiteral("snippet")).toString(), QString());
        // The match is in the user's message, but the snippet is "ok", the last message, so it
        // does not show where the term was found.
        if (hit.toObject().value(QStringLiteral("title")).toString() == QLatin1String("notes"))
            QCOMPARE(hit.toObject().value(QStringLiteral("snippet")).toString(), QStringLiteral("ok"));
    }
    QCOMPARE(found, titles);
}

void TstRivodeHistoryTools::searchLimits_data()
{
    // An undefined value means that the row sends no limit at all.
    QTest::addColumn<QJsonValue>("limit");
    QTest::addColumn<int>("hits");
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 20;
    // Whole numbers are brought into the range 1 to 100: 0 and -5 become 1, and 1000 becomes 100.
    // A fraction or a number too large for an integer is not clamped but replaced by the default
    // of 20.
    QTest::newRow("zero gives one") << QJsonValue(0) << 1;
    QTest::newRow("negative gives one") << QJsonValue(-5) << 1;
    QTest::newRow("thousand gives a hundred") << QJsonValue(1000) << 100;
    QTest::newRow("not whole gives the default") << QJsonValue(2.5) << 20;
    QTest::newRow("huge gives the default") << QJsonValue(1e300) << 20;
    QTest::newRow("three") << QJsonValue(3) << 3;
}

void TstRivodeHistoryTools::searchLimits()
{
    QFETCH(QJsonValue, limit);
    QFETCH(int, hits);
    // 120 matching conversations exceed the upper limit of 100, so a result of 100 comes from the
    // limit and not from a lack of matches.
    for (int i = 0; i < 120; ++i)
        addConversation(QStringLiteral("c%1").arg(i), {message("user", "needle")});
    SearchConversationsTool tool(m_sessions.get());
    Args args{{"query", "needle"}};
    if (!limit.isUndefined())
        args.insert(QStringLiteral("limit"), limit);
    const ToolResult result = runTool(tool, args);
    QVERIFY(result.ok);
    const QJsonArray found = result.data.value(QStringLiteral("hits")).toArray();
    QCOMPARE(found.size(), hits);
    // c119 was added last, so the limit keeps the newest conversations and drops the oldest.
    QCOMPARE(found.first().toObject().value(QStringLiteral("title")).toString(), QStringLiteral("c119"));
}

void TstRivodeHistoryTools::searchFailures()
{
    // Neither service nor query is given, and the missing service is reported, so it is checked
    // first.
    SearchConversationsTool none(nullptr);
    ToolResult result = runTool(none, Args{});
    QCOMPARE(result.status, 500);
    QCOMPARE(result.errorMessage, QStringLiteral("Agent session service missing"));
    SearchConversationsTool tool(m_sessions.get());
    // Blank text, an empty pair of quotes and quotes around a single blank leave no term to search
    // for, and each gives the same error. Without this, an empty search could match every
    // conversation.
    for (const QString &query : {QStringLiteral("   "), QStringLiteral("\"\""), QStringLiteral(" \" \" ")}) {
        result = runTool(tool, Args{{"query", query}});
        QCOMPARE(result.status, 400);
        QCOMPARE(result.errorMessage, QStringLiteral("query is required"));
    }
    PermissionEngine permissions(&m_service->bus);
    ToolRegistry registry(&permissions, &m_service->bus, &m_service->workspace);
    RivodeToolDeps deps;
    deps.agentSessions = m_sessions.get();
    deps.toolRegistry = &registry;
    registerRivodeParityTools(&registry, deps);
    // The limit is the string "5" and not a number. The registry call answers 400 and does not
    // convert it.
    QCOMPARE(registry.invoke(QStringLiteral("SearchConversations"), Args{{"query", "x"}, {"limit", "5"}}).status, 400);
}

// The .moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header; without it the generated meta-object code would be missing at link time.
VORLEX_TEST_MAIN(TstRivodeHistoryTools)
#include "tst_rivodehistorytools.moc"

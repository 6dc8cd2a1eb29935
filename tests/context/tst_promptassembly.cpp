#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/context/idecontextstore.h"
#include "core/context/systempromptassembler.h"
#include "core/protocol/agentv1codec.h"
#include "core/workspace/workspaceservice.h"
#include "tests/protocol/wiredescribe.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <memory>

// The slots share no members. What they can leak to each other sits in the stores and in the home
// folder, which is why the conversation tests use ids of their own, "c-state" and "c-assembly".
class TestPromptAssembly : public QObject {
    Q_OBJECT
private slots:
    void taskReminders_data();
    void taskReminders();
    void scriptClasses_data();
    void scriptClasses();
    void userTurn();
    void reminderLengths();
    void conversationState();
    void assemblyFullAndCompact();
    void invalidationDuringLoad();
    void identityReadHoldsNoLock_data();
    void identityReadHoldsNoLock();
    void debugDump();
    void environmentRecordAtHome();
};

namespace {

// Takes the second line of the reminder, since the first is the opening tag, and returns its first
// word: "<system_reminder>\nBroad workspace/product analysis" gives "Broad". An empty reminder
// gives an empty string, which is how the rows below say that no reminder is expected.
QString kindOf(const QString &reminder)
{
    const QString first = reminder.section(QLatin1Char('\n'), 1, 1);
    return first.section(QLatin1Char(' '), 0, 0);
}

} // namespace

// The rows fix two things: which kind wins when a text fits several, and that keywords are found
// as bare substrings, even inside other words.
void TestPromptAssembly::taskReminders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    // "Change" contains the letters "hang", so the text counts as debugging although it asks for
    // an edit. The match is on substrings, and debugging is preferred to implementation.
    QTest::newRow("hang inside change beats implementation") << QStringLiteral("Change the button colour")
                                                             << QStringLiteral("Debug-oriented");
    QTest::newRow("architecture beats explain") << QStringLiteral("Explain the architecture") << QStringLiteral("Broad");
    // Both "fix" and "crash" are present and debugging wins; with "login" in place of "crash", the
    // next row falls back to implementation.
    QTest::newRow("fix the crash") << QStringLiteral("Fix the crash") << QStringLiteral("Debug-oriented");
    QTest::newRow("fix the login") << QStringLiteral("fix the login") << QStringLiteral("Implementation");
    // "prefix " matches because nothing is required before "fix", but a space follows it. The
    // later row "please fix" ends right after the word and gets no reminder.
    QTest::newRow("prefix matches fix") << QStringLiteral("the prefix stays") << QStringLiteral("Implementation");
    QTest::newRow("upper-case find") << QStringLiteral("FIND the parser") << QStringLiteral("Code");
    QTest::newRow("fix at the very end") << QStringLiteral("please fix") << QString();
    QTest::newRow("explanation") << QStringLiteral("why is it slow") << QStringLiteral("Explanation");
    QTest::newRow("nothing") << QStringLiteral("hello") << QString();
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("Persian whole project") << QStringLiteral("کل پروژه را ببین") << QStringLiteral("Broad");
    // The zero-width non-joiner is written as an escape because it can't be seen in an editor. The
    // match needs it: the same words without it give no reminder, so the text is not normalised
    // first.
    QTest::newRow("Persian gives an error, with ZWNJ") << QStringLiteral("برنامه خطا می\u200cده")
                                                       << QStringLiteral("Debug-oriented");
    QTest::newRow("Persian gives an error, without ZWNJ") << QStringLiteral("برنامه خطا میده") << QString();
    QTest::newRow("Persian fix it") << QStringLiteral("اینو درست کن") << QStringLiteral("Implementation");
    QTest::newRow("Persian where is") << QStringLiteral("تابع کجاست") << QStringLiteral("Code");
    QTest::newRow("Persian explain") << QStringLiteral("توضیح بده") << QStringLiteral("Explanation");
}

void TestPromptAssembly::taskReminders()
{
    QFETCH(QString, text);
    QFETCH(QString, kind);
    const QString reminder = SystemPromptAssembler::softTaskReminders(text);
    QCOMPARE(kindOf(reminder), kind);
}

// The rows sit on both sides of each limit. With 8 Arabic letters a minority is enough: 8 of 25
// letters is still Persian/Arabic, 8 of 26 is English. With 7 they must outnumber the Latin ones:
// 7 against 6 is Persian/Arabic, a tie of 7 and 7 is English.
void TestPromptAssembly::scriptClasses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lockStart");
    const QString fa = QStringLiteral("LANGUAGE LOCK — Persian/Arabic");
    const QString en = QStringLiteral("LANGUAGE LOCK — English");
    const QString mirror = QStringLiteral("Mirror the user's style");
    // One repeated Arabic letter keeps the count exact, so a row's name gives the same numbers the
    // classifier sees.
    const QString a8(8, QChar(0x0633));
    const QString a7(7, QChar(0x0633));
    QTest::newRow("8 Arabic, 16 Latin") << a8 + QString(16, QLatin1Char('x')) << fa;
    QTest::newRow("8 Arabic, 17 Latin") << a8 + QString(17, QLatin1Char('x')) << fa;
    QTest::newRow("8 Arabic, 18 Latin") << a8 + QString(18, QLatin1Char('x')) << en;
    QTest::newRow("7 Arabic, 7 Latin") << a7 + QString(7, QLatin1Char('x')) << en;
    QTest::newRow("7 Arabic, 6 Latin") << a7 + QString(6, QLatin1Char('x')) << fa;
    QTest::newRow("digits and punctuation") << QStringLiteral("123 !?") << mirror;
    // Accented letters do not count as Latin here: a text made of them alone gets the same neutral
    // reminder as digits and punctuation.
    QTest::newRow("accented only") << QStringLiteral("éü") << mirror;
}

void TestPromptAssembly::scriptClasses()
{
    QFETCH(QString, text);
    QFETCH(QString, lockStart);
    // The lock line must come straight after the opening tag. Just the start is compared, as the
    // rest of the wording is held by the length checks in reminderLengths.
    QVERIFY(SystemPromptAssembler::userLanguageStyleReminder(text).startsWith(QStringLiteral("<system_reminder>\n")
                                                                              + lockStart));
}

// Pins the order of the parts in a user turn and what happens to blank ones. The arguments are the
// query, the context and the mode text, but the mode text comes out ahead of the context.
void TestPromptAssembly::userTurn()
{
    // Blank context and mode text are left out entirely rather than leaving empty parts between
    // the separators.
    const QString empty = SystemPromptAssembler::buildUserTurnContent(QString(), QStringLiteral("  "), QStringLiteral(" \n"));
    QVERIFY(empty.startsWith(QLatin1String("<system_reminder>\nMirror the user's style")));
    QVERIFY(empty.endsWith(QLatin1String("</timestamp>\n\n<user_query>\n\n</user_query>")));
    // Two of the three matches are the joins before the timestamp and the query. The third is
    // inside the query element, whose empty body puts a blank line before its closing tag.
    QCOMPARE(empty.count(QLatin1String("\n\n<")), 3);

    const QString persian = QStringLiteral("این نرم افزار را بررسی کن");
    const QString turn = SystemPromptAssembler::buildUserTurnContent(persian, QStringLiteral("\n<ctx/>\n"),
                                                                     QStringLiteral(" <mode/> "));
    // Splitting at blank lines gives one entry per part only as long as no part has a blank line
    // inside, so the count of 7 checks that as well.
    const QStringList parts = turn.split(QStringLiteral("\n\n"));
    QCOMPARE(parts.size(), 7);
    QVERIFY(parts.at(0).contains(QStringLiteral("LANGUAGE LOCK — Persian/Arabic")));
    // The mode and context arguments were passed with spaces and newlines around them; the exact
    // comparisons show they are trimmed.
    QCOMPARE(parts.at(1), QStringLiteral("<mode/>"));
    QVERIFY(parts.at(2).startsWith(QLatin1String("<system_reminder>\nBroad workspace/product analysis")));
    QCOMPARE(parts.at(3), QStringLiteral("<ctx/>"));
    QVERIFY(parts.at(4).startsWith(QLatin1String("<timestamp>")));
    QCOMPARE(parts.at(5), QStringLiteral("<user_query>\n%1\n</user_query>").arg(persian));
    // A Persian turn repeats the language reminder after the query, in Persian. The empty turn
    // above ends with the query instead.
    QVERIFY(parts.at(6).startsWith(QStringLiteral("<system_reminder>\nیادآوری زبان")));

    // Text that is already wrapped comes back unchanged, so wrapping twice does not nest the tags.
    const QString wrapped = QStringLiteral("<user_query>\nq\n</user_query>");
    QCOMPARE(SystemPromptAssembler::wrapUserQuery(wrapped), wrapped);
}

// The sizes are QString lengths, so they count UTF-16 units and not UTF-8 bytes. A deliberate
// change of wording has to change the number here too.
void TestPromptAssembly::reminderLengths()
{
    // The texts are a contract with the model; their lengths catch edits.
    QCOMPARE(SystemPromptAssembler::userLanguageStyleReminder(QStringLiteral("hi")).size(), 247);
    QCOMPARE(SystemPromptAssembler::userLanguageStyleReminder(QString()).size(), 279);
    QCOMPARE(SystemPromptAssembler::softTaskReminders(QStringLiteral("debug")).size(), 452);
    QCOMPARE(SystemPromptAssembler::softTaskReminders(QStringLiteral("where is")).size(), 379);
    // The trailing space is part of the input on purpose; it is kept from the same matching rule
    // as "fix " in taskReminders_data.
    QCOMPARE(SystemPromptAssembler::softTaskReminders(QStringLiteral("why ")).size(), 339);
    QCOMPARE(SystemPromptAssembler::taskSettledSummaryReminder().size(), 494);
    QCOMPARE(SystemPromptAssembler::userLanguageStyleReminder(QStringLiteral("سلام")).size(), 756);
    QCOMPARE(SystemPromptAssembler::softTaskReminders(QStringLiteral("whole app")).size(), 1209);
    QCOMPARE(SystemPromptAssembler::softTaskReminders(QStringLiteral("migrate")).size(), 549);
    const QString persianTurn = SystemPromptAssembler::buildUserTurnContent(QStringLiteral("سلام"), {}, {});
    // The closing reminder has no builder of its own in use here, so it is cut out of a whole
    // turn, from the last opening tag to the end.
    QCOMPARE(persianTurn.mid(persianTurn.lastIndexOf(QStringLiteral("<system_reminder>"))).size(), 246);
}

void TestPromptAssembly::conversationState()
{
    QVERIFY(SystemPromptAssembler::buildConversationStateXml(QStringLiteral("  ")).isEmpty());
    QCOMPARE(SystemPromptAssembler::buildConversationStateXml(QStringLiteral("fresh")),
             QStringLiteral("<conversation_state>\n  <mode>agent</mode>\n</conversation_state>"));

    const QString id = QStringLiteral("c-state");
    QJsonArray todos;
    for (int i = 0; i < 41; ++i)
        todos.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("t%1").arg(i)},
                                 {QStringLiteral("content"), i == 0 ? QString(600, QLatin1Char('c'))
                                                                    : QStringLiteral("do <%1>").arg(i)},
                                 {QStringLiteral("status"), i == 1 ? QStringLiteral("in_progress")
                                                                   : QStringLiteral("pending")}});
    TodoStore::instance()->write(id, todos, false);
    AgentModeStore::instance()->setActiveBranch(id, QStringLiteral("feat&x"));
    // The second entry has no "op", which makes it incomplete; it must be skipped without taking
    // the first one with it.
    AgentModeStore::instance()->setFilesTouched(
        id, QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("a.cpp")}, {QStringLiteral("op"), QStringLiteral("edit")}},
                       QJsonObject{{QStringLiteral("path"), QStringLiteral("b.cpp")}}});
    // The id is given with spaces around it and must still find what was stored under "c-state".
    const QString xml = SystemPromptAssembler::buildConversationStateXml(QStringLiteral(" c-state "));
    QVERIFY(xml.contains(QLatin1String("  <active_branch>feat&amp;x</active_branch>\n")));
    // The content is cut from 600 to 500 characters, and the id follows directly, with no ellipsis
    // between them.
    QVERIFY(xml.contains(QStringLiteral("    [pending] %1 (id=t0)\n").arg(QString(500, QLatin1Char('c')))));
    QVERIFY(xml.contains(QLatin1String("    [in_progress] do &lt;1&gt; (id=t1)\n")));
    // Ids run from t0 to t40, so t39 is the fortieth and last one shown; t40 is dropped without a
    // trace in the block.
    QVERIFY(xml.contains(QLatin1String("(id=t39)\n  </todos>")));
    QVERIFY(!xml.contains(QLatin1String("t40")));
    QVERIFY(xml.contains(QStringLiteral("  <files_touched>\n    a.cpp \u2014 edit\n  </files_touched>")));

    AgentModeStore::instance()->setFilesTouched(
        id, QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("b.cpp")}}});
    // With no complete entry left, the element is still written, but empty. It is left out only
    // when nothing was stored, as for the "fresh" id.
    QVERIFY(SystemPromptAssembler::buildConversationStateXml(id).contains(
        QLatin1String("  <files_touched>\n  </files_touched>")));
}

// Walks one assembler through its life: the first full prompt, a compact one, one without a
// conversation, then an edit that shows up only after invalidation. The order matters, because
// later steps rely on the context cached by earlier ones.
void TestPromptAssembly::assemblyFullAndCompact()
{
    QTemporaryDir dir;
    const QDir root(dir.path());
    writeFile(root.filePath(QStringLiteral("AGENTS.md")), "Always run the tests.\n");
    writeFile(root.filePath(QStringLiteral(".vorlex/skills/demo/SKILL.md")),
              "---\nname: demo\ndescription: A demo skill\n---\nbody\n");
    writeFile(root.filePath(QStringLiteral("src/main.cpp")), "int main() {}\n");
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    SystemPromptAssembler assembler;
    assembler.setWorkspace(&ws);
    assembler.setMcpInstructionsSource([] {
        return QStringLiteral("<mcp_instructions>\n<mcp_server_instructions server=\"s\">\nhi\n"
                              "</mcp_server_instructions>\n</mcp_instructions>");
    });
    IdeContextStore::instance()->setWorkspaceRoot(ws.root());
    // Gives the open-files section something to show; fullOrder below expects its tag.
    IdeContextStore::instance()->setCurrentFile(root.filePath(QStringLiteral("src/main.cpp")), 1);

    const QString conversation = QStringLiteral("c-assembly");
    // Plan mode puts the guardrails at the end of the context, which the endsWith check below
    // relies on.
    AgentModeStore::instance()->setMode(conversation, QStringLiteral("plan"));
    // The flag starts out set and taking it clears it, so a second call returns false until
    // something invalidates the context.
    QVERIFY(assembler.takeForceFullContext());
    QVERIFY(!assembler.takeForceFullContext());
    const AssembledPrompt full = assembler.assemble(QStringLiteral("  "), conversation, PromptContextDensity::Full);
    // The first argument was blank, and the system text must still not be empty.
    QVERIFY(!full.system.trimmed().isEmpty());
    QCOMPARE(full.density, PromptContextDensity::Full);
    // A lower bound and not an exact count, because built-in skills may be listed next to the demo
    // skill.
    QVERIFY(full.skillsIncludedCount >= 1);
    QVERIFY(!full.skillsCatalogStatus.isEmpty());

    const QStringList fullOrder{QStringLiteral("<user_info>"), QStringLiteral("<dynamic_tool_namespaces>"),
                                QStringLiteral("<open_and_recently_viewed_files>"), QStringLiteral("<project_layout>"),
                                QStringLiteral("<workspace_identity>"), QStringLiteral("Always run the tests."),
                                QStringLiteral("demo"), QStringLiteral("<mcp_instructions>"),
                                QStringLiteral("<conversation_state>")};
    // Each search starts after the previous hit, so the loop proves the order and not just
    // presence. Starting at -1 makes the first search begin at 0, and a missing tag returns -1,
    // which is never greater than the last position.
    qsizetype at = -1;
    for (const QString &tag : fullOrder) {
        const qsizetype next = full.context.indexOf(tag, at + 1);
        QVERIFY2(next > at, qPrintable(tag));
        at = next;
    }
    QVERIFY(full.context.startsWith(QLatin1String("<user_info>\n")));
    // This line and the next pin the start and the end of the tool list, leaving the names between
    // them free to change.
    QVERIFY(full.context.contains(QLatin1String("tools=\"Await, AwaitShell, Delete, EditNotebook,")));
    QVERIFY(full.context.contains(QLatin1String("ListMcpResources, McpAuth, RecordScreen, ApplyAgentDiff\" source=\"rivode\">\nNative first-party tools")));
    QVERIFY(full.context.contains(QLatin1String("\nsrc/\n  main.cpp\n")));
    QVERIFY(full.context.contains(QLatin1String("\nIs directory a git repo: No\n")));
    QVERIFY(full.context.endsWith(AgentModeStore::instance()->planModeGuardrailsXml()));
    QVERIFY(!full.context.contains(QLatin1String("<context_note")));
    // The separate builder must give the same text for the conversation, character for character.
    QCOMPARE(assembler.buildInitialContextXml(conversation), full.context);

    const AssembledPrompt compact = assembler.assemble(QString(), conversation, PromptContextDensity::Compact);
    // The note stands on its own between blank lines, right before the conversation state; a full
    // context has no such note.
    QVERIFY(compact.context.contains(QStringLiteral("\n\n") + assembler.buildCompactContextNote()
                                     + QStringLiteral("\n\n<conversation_state>")));
    QVERIFY(!compact.context.contains(QLatin1String("Always run the tests.")));
    QVERIFY(!compact.context.contains(QLatin1String("<mcp_instructions>")));
    // A compact prompt builds no skills catalogue, so the status is empty, which differs from a
    // catalogue that fitted its budget.
    QVERIFY(compact.skillsCatalogStatus.isEmpty());
    QCOMPARE(compact.skillsIncludedCount, 0);
    QVERIFY(compact.context.contains(QLatin1String("<workspace_identity>")));

    // No conversation: no state, no guardrails.
    const AssembledPrompt anonymous = assembler.assemble(QString(), QString(), PromptContextDensity::Full);
    QVERIFY(!anonymous.context.contains(QLatin1String("<conversation_state>")));

    // Cached until invalidated, then full again.
    writeFile(root.filePath(QStringLiteral("AGENTS.md")), "Use tabs.\n");
    // The file on disk has changed, yet the old rule is still served: an edit alone does not reach
    // the cache.
    QVERIFY(assembler.assemble(QString(), QString(), PromptContextDensity::Full).context.contains(QLatin1String("Always run the tests.")));
    assembler.invalidateContextCache();
    // Invalidation also sets the flag again that was used up at the start of this test.
    QVERIFY(assembler.takeForceFullContext());
    QVERIFY(assembler.assemble(QString(), QString(), PromptContextDensity::Full).context.contains(QLatin1String("Use tabs.")));

    // The stores are shared by the whole process. Without this reset a later test would still see
    // plan mode for this id and an open file from a deleted folder.
    AgentModeStore::instance()->setMode(conversation, QStringLiteral("agent"));
    IdeContextStore::instance()->setCurrentFile(QString(), 1);
    IdeContextStore::instance()->fileClosed(root.filePath(QStringLiteral("src/main.cpp")));
}

namespace {

// The names of the files opened in the folder that `events` watches since the
// last call; with `waitFor`, until that one has been opened or 10 s passed.
QStringList openedFiles(int events, const QString &waitFor = QString())
{
    QStringList names;
    QDeadlineTimer deadline(10000);
    for (;;) {
        // One read can return many records of varying length. The buffer is aligned for the record
        // type because its bytes are read in place through a cast pointer.
        alignas(inotify_event) char buffer[64 * 1024];
        const ssize_t n = ::read(events, buffer, sizeof buffer);
        // When the queue is empty the non-blocking read returns -1 and this loop does not run.
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // A length of 0 means the record has no name, as for an event on the watched folder
            // itself.
            if (event->len > 0)
                names << QFile::decodeName(event->name);
            // The length covers the name with its padding, so header plus length leads to the next
            // record.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
        // Keeps reading until the queue is dry before deciding anything, so the result covers all
        // that has happened up to now and not just the first buffer.
        if (n > 0)
            continue;
        if (waitFor.isEmpty() || names.contains(waitFor) || deadline.hasExpired())
            return names;
        // Sleeps until more events arrive or the time is up. The result can be ignored because the
        // next round reads again and checks the deadline itself.
        pollfd wait{events, POLLIN, 0};
        (void)::poll(&wait, 1, int(deadline.remainingTime()));
    }
}

} // namespace

// Proves that a load overtaken by an invalidation still serves its own caller but is not kept as
// the cached context. Its timing comes from the files the loader opens, not from sleeps.
void TestPromptAssembly::invalidationDuringLoad()
{
    // The load is under way once it has opened the first rule file, and still
    // is when the invalidation has landed before it opened the last one. A
    // load too quick to catch that way is tried again.
    QTemporaryDir dir;
    const QDir root(dir.path());
    const QString rules = root.filePath(QStringLiteral(".vorlex/rules"));
    // Enough files to keep the load busy while the main thread notices the first open and
    // invalidates.
    const int ruleFiles = 2000;
    for (int i = 0; i < ruleFiles; ++i)
        writeFile(QDir(rules).filePath(QStringLiteral("r%1.md").arg(i, 4, 10, QLatin1Char('0'))), "rule\n");
    // The numbers are padded to four digits, so name order equals number order: r0000.md comes
    // first and r1999.md last.
    const QString first = QStringLiteral("r0000.md");
    const QString last = QStringLiteral("r%1.md").arg(ruleFiles - 1, 4, 10, QLatin1Char('0'));
    const QString agents = root.filePath(QStringLiteral("AGENTS.md"));
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    // Non-blocking, because openedFiles reads until the queue is empty and must not hang there.
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(events >= 0);
    const auto closeEvents = qScopeGuard([events] { ::close(events); });
    // Only the rules folder is watched, and only after its files were written, so neither creating
    // them nor opening AGENTS.md adds events.
    QVERIFY(::inotify_add_watch(events, QFile::encodeName(rules).constData(), IN_OPEN) >= 0);

    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        writeFile(agents, "old rule\n");
        // A new assembler for each attempt, so the load starts from an empty cache.
        SystemPromptAssembler assembler;
        assembler.setWorkspace(&ws);
        // Uses up the initial flag, so that finding it set further down can only come from the
        // invalidation. The call after it throws away events left by an earlier attempt.
        QVERIFY(assembler.takeForceFullContext());
        (void)openedFiles(events);
        QString loaded;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            // The folder's 2000 rules are not among repoRules, so the joined text is that of
            // AGENTS.md alone. It is written on the worker and read after wait(), which is why it
            // needs no lock.
            const RulesSnapshot snapshot = assembler.rulesSnapshot();
            for (const WorkspaceRule &r : snapshot.repoRules)
                loaded += r.content;
        }));
        worker->start();
        QVERIFY(openedFiles(events, first).contains(first));
        assembler.invalidateContextCache();
        // Asked after the invalidation: if the last file has been opened by now, the load may have
        // ended first, and this attempt proves nothing.
        const bool mayHaveEnded = openedFiles(events).contains(last);
        QVERIFY(worker->wait(30000));
        if (mayHaveEnded)
            continue;
        caught = true;
        // The caller used what it loaded.
        QCOMPARE(loaded, QStringLiteral("old rule"));
        // The next run is full, and the next use reads the edit.
        QVERIFY(assembler.takeForceFullContext());
        // Written once the load has ended. Had the overtaken result been cached, the next snapshot
        // would still say "old rule".
        writeFile(agents, "new rule\n");
        const RulesSnapshot after = assembler.rulesSnapshot();
        QCOMPARE(after.repoRules.size(), 1);
        QCOMPARE(after.repoRules.first().content, QStringLiteral("new rule"));
        // Loading by itself must not ask for another full context; the flag was taken just before
        // the edit.
        QVERIFY(!assembler.takeForceFullContext());
    }
    // Fails when all 20 attempts were too quick, so the test can't pass without having checked
    // anything.
    QVERIFY(caught);
}

void TestPromptAssembly::identityReadHoldsNoLock_data()
{
    // Selects the branch in the test's switch: 0 takes the flag, 1 reads the rules, and 2 ends in
    // the default branch, which invalidates.
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("next");
    // What the GUI thread calls at a turn start while a run's assembly reads
    // the readme from a slow disk; after it, what the next assembly shows.
    QTest::newRow("turn start takes the full-context flag") << 0 << QStringLiteral("first words");
    QTest::newRow("turn start reads the rules") << 1 << QStringLiteral("first words");
    // The one row where the readme text is read again afterwards, because what was read before the
    // invalidation may not be kept.
    QTest::newRow("an edit invalidates meanwhile") << 2 << QStringLiteral("second words");
}

// Parks a worker inside the readme read and then makes one call from the main thread. The call has
// to return while the worker is still parked, which it could not do if the read held a lock the
// call needs.
void TestPromptAssembly::identityReadHoldsNoLock()
{
    QFETCH(int, call);
    QFETCH(QString, next);
    QTemporaryDir dir;
    const QString readme = QDir(dir.path()).filePath(QStringLiteral("README.md"));
    writeFile(readme, "first words\n");
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    SystemPromptAssembler assembler;
    assembler.setWorkspace(&ws);
    // Loads the context ahead of time, so the worker is stopped in the identity read and not in a
    // first load.
    assembler.ensureContextLoaded();

    QSemaphore release;
    // "holding" switches the hook on and "held" tells that the worker is waiting in it. Both are
    // atomic because two threads use them.
    std::atomic_bool holding = true;
    std::atomic_bool held = false;
    WorkspaceIdentityTesting::setBeforeReadHook([&](const QString &path) {
        // Other files pass straight through, and so does the readme once holding is off.
        if (!holding.load() || !path.endsWith(QLatin1String("/README.md")))
            return;
        // The wait is limited to 20 seconds. If the call below were blocked by the reader, the
        // hook would give up, clear this flag and let the later check fail instead of hanging the
        // run.
        held = true;
        (void)release.tryAcquire(1, 20000);
        held = false;
    });
    // The hook refers to locals of this test and must be gone before they are. The guard is
    // declared after them, so it runs first.
    const auto unhook = qScopeGuard([&] {
        holding = false;
        release.release();
        WorkspaceIdentityTesting::setBeforeReadHook({});
    });
    QString during;
    std::unique_ptr<QThread> worker(QThread::create(
        [&] { during = assembler.assemble(QString(), QString(), PromptContextDensity::Full).context; }));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(held.load(), 10000);

    switch (call) {
    case 0:
        (void)assembler.takeForceFullContext();
        break;
    case 1:
        (void)assembler.rulesSnapshot();
        break;
    default:
        assembler.invalidateContextCache();
        break;
    }
    // The call came back while the read was still held.
    QVERIFY(held.load());
    // Switched off before the release, so a further read of the readme does not stop in the hook
    // again.
    holding = false;
    release.release();
    QVERIFY(worker->wait(30000));
    // The worker gets the text it was reading in all three rows, including the one invalidated
    // meanwhile.
    QVERIFY2(during.contains(QLatin1String("first words")), qPrintable(during));
    // Kept unless it was invalidated while it was read.
    writeFile(readme, "second words\n");
    const QString after = assembler.assemble(QString(), QString(), PromptContextDensity::Full).context;
    QVERIFY2(after.contains(next), qPrintable(after));
}

// Compares the whole dump file, so headings, blank lines and code fences are all fixed.
void TestPromptAssembly::debugDump()
{
    SystemPromptAssembler assembler;
    AssembledPrompt prompt;
    prompt.system = QStringLiteral("SYS");
    prompt.context = QStringLiteral("CTX");
    // Without a workspace there is no folder to write to, and the call reports false.
    QVERIFY(!assembler.writeDebugDump(prompt, QString()));

    QTemporaryDir dir;
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    assembler.setWorkspace(&ws);
    QVERIFY(assembler.writeDebugDump(prompt, QStringLiteral(" turn ")));
    const QString path = QDir(dir.path()).filePath(QStringLiteral(".vorlex/debug/last-assembled-prompt.md"));
    // The density was never set on the prompt, so "full" is the default. The user turn keeps its
    // outer spaces; nothing is trimmed.
    QCOMPARE(QString::fromUtf8(readAll(path)),
             QStringLiteral("# Vorlex assembled prompt dump\n\ndensity: full\n\n## system\n\n```\nSYS\n```\n\n"
                            "## context\n\n```\nCTX\n```\n\n## user turn\n\n```\n turn \n```\n"));
    // Owner-only: nothing for group or others.
    QCOMPARE(QFile::permissions(path) & 0x00FF, QFileDevice::Permissions());
    // The same limit holds for the folder around the dump. The mask covers the group and other
    // bits, while the owner bits lie above it.
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x00FF, QFileDevice::Permissions());

    prompt.density = PromptContextDensity::Compact;
    // A blank user turn drops its section altogether, and the second dump replaces the first
    // instead of adding to it.
    QVERIFY(assembler.writeDebugDump(prompt, QStringLiteral("  ")));
    QCOMPARE(QString::fromUtf8(readAll(path)),
             QStringLiteral("# Vorlex assembled prompt dump\n\ndensity: compact\n\n## system\n\n```\nSYS\n```\n\n"
                            "## context\n\n```\nCTX\n```\n\n"));
}

// Opens the home folder itself as the workspace, checks the environment record, then encodes it
// and looks at the resulting bytes.
void TestPromptAssembly::environmentRecordAtHome()
{
    const QString home = QDir::homePath();
    // Stops before anything is written unless home lies inside the test environment's own folder.
    QVERIFY(home.startsWith(TestEnv::root()));
    writeFile(QDir(home).filePath(QStringLiteral("AGENTS.md")), "home rule\n");
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(home).ok);
    SystemPromptAssembler assembler;
    assembler.setWorkspace(&ws);
    // A blank folder counts as not set, so the record falls back to "terminals" under the
    // workspace root.
    assembler.setTerminalsFolder(QStringLiteral("  "));
    const QJsonObject env = assembler.agentEnvJson();
    // A new key in the record fails here, a reminder to check it in the encoding as well.
    QCOMPARE(env.size(), 14);
    QCOMPARE(env.value(QLatin1String("project_folder")).toString(), ws.root());
    QVERIFY(env.value(QLatin1String("is_working_dir_home_dir")).toBool());
    // Compared as a JSON value because toBool() would also give false for a missing key.
    QCOMPARE(env.value(QLatin1String("sandbox_enabled")), QJsonValue(false));
    QCOMPARE(env.value(QLatin1String("terminals_folder")).toString(), QDir(ws.root()).filePath(QStringLiteral("terminals")));
    QCOMPARE(env.value(QLatin1String("workspace_paths")).toArray(), QJsonArray{ws.root()});
    QCOMPARE(env.value(QLatin1String("git_repo")).toObject(), QJsonObject());
    // The cache is empty: the rules are read directly and not stored.
    const QJsonArray rules = env.value(QLatin1String("rules")).toArray();
    // Home and workspace are the same folder here, yet the rule is listed once, as a repo rule.
    QCOMPARE(rules.size(), 1);
    QCOMPARE(rules.first().toObject().value(QLatin1String("kind")).toString(), QStringLiteral("repo"));
    QCOMPARE(rules.first().toObject().value(QLatin1String("content")).toString(), QStringLiteral("home rule"));

    // The encoded record is opened by field path, so the check covers what is sent and not just
    // the JSON it came from.
    const QByteArray context = fieldAt(AgentV1Codec::encodeRequestContextResult(env), {1, 1});
    const QString described = describe(fieldAt(context, {4}));
    QVERIFY2(described.contains(QStringLiteral("11:2=\"%1\"").arg(ws.root())), qPrintable(described));
    QVERIFY2(described.contains(QLatin1String("20:0=1")), qPrintable(described));
    // Home is shared with the other tests of this process, so the rule file must not stay behind.
    QFile::remove(QDir(home).filePath(QStringLiteral("AGENTS.md")));
}

VORLEX_TEST_MAIN(TestPromptAssembly)
#include "tst_promptassembly.moc"

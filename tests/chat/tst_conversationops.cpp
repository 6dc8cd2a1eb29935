/*
 * Exercises the conversation store through its public calls: creating, forking, titling, capping,
 * pruning, archiving, deleting, rewinding, summarising and printing conversations. A test builds
 * its conversations through one store member, then checks return values, records, list order and
 * the dirty flag. Modes, to-dos, plan paths and touched files live in process-wide singletons
 * keyed by conversation id, so the fork tests read those as well as the record. The table-driven
 * tests take their rows from a matching _data slot.
 */
#include "chattestutil.h"

#include "tests/support/testenv.h"

#include <QtTest>

using ChatTest::row;

// Qt Test runs the private slots and feeds each row of a _data slot to the slot of the same base
// name, so the QFETCH names and types must match the columns.
class TstConversationOps : public QObject {
    Q_OBJECT
private:
    // Shared by the tests but replaced in init(), so no test may rely on conversations made by
    // another one.
    ConversationStore m_store;

private slots:
    // Qt Test calls this before every test function and again before every data row; if the
    // QVERIFY fails, that function or row does not run. Data is reset before the new store opens
    // its workspace, because some operations under test write to the store's file.
    void init()
    {
        ChatTest::resetData();
        m_store = ConversationStore();
        QVERIFY(m_store.switchWorkspace(QStringLiteral("local:///ops")));
    }

    void createTitles()
    {
        // A null title takes the default name, while a non-empty one is stored untouched, outer
        // spaces included.
        const QString a = m_store.createConversation(QString());
        const QString b = m_store.createConversation(QStringLiteral("  spaced "));
        // 36 characters is the length of a UUID written with hyphens and without braces.
        QCOMPARE(a.size(), 36);
        QCOMPARE(a, a.toLower());
        QCOMPARE(m_store.conversation(a)->title, QStringLiteral("New agent"));
        QCOMPARE(m_store.conversation(b)->title, QStringLiteral("  spaced "));
        QCOMPARE(m_store.activeId(), b);
        // New conversations go to the front of both the open list and the conversation list, so b,
        // made last, precedes a.
        QCOMPARE(m_store.openIds(), (QStringList{b, a}));
        QCOMPARE(m_store.conversations().first().id, b);
        QCOMPARE(AgentModeStore::instance()->mode(b), QStringLiteral("agent"));
        QVERIFY(m_store.isDirty());
    }

    void forkTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("fork");
        // A leading number and the spaces after it are removed before the new prefix goes on, and
        // the count restarts at 1 instead of rising: 7 becomes 1, and a fork of "(1) Refactor"
        // gets the same title again.
        QTest::newRow("numbered") << "(7)  Refactor" << "(1) Refactor";
        QTest::newRow("untitled") << "  " << "(1) New agent";
        QTest::newRow("fork of fork") << "(1) Refactor" << "(1) Refactor";
        QTest::newRow("plain") << "Plain" << "(1) Plain";
        // Without a space after the bracket the number counts as part of the title, so it stays
        // and gains a prefix.
        QTest::newRow("no space after number") << "(2)x" << "(1) (2)x";
    }

    void forkTitles()
    {
        QFETCH(QString, title);
        QFETCH(QString, fork);
        QCOMPARE(ConversationStore::nextForkTitle(title), fork);
    }

    void fork_data()
    {
        QTest::addColumn<int>("upTo");
        QTest::addColumn<int>("kept");
        QTest::addColumn<bool>("summaryKept");
        // upTo is the index of the last message to keep: 0 keeps one, 1 keeps two, and -1 means
        // the whole conversation. An index past the end also keeps all three messages, but the
        // summary survives only with -1.
        QTest::newRow("all with summary") << -1 << 3 << true;
        QTest::newRow("past the end") << 99 << 3 << false;
        QTest::newRow("first only") << 0 << 1 << false;
        QTest::newRow("two") << 1 << 2 << false;
    }

    void fork()
    {
        QFETCH(int, upTo);
        QFETCH(int, kept);
        QFETCH(bool, summaryKept);
        const QString source = m_store.createConversation(QStringLiteral("Src"));
        for (const QString &text : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            m_store.append(source, row(QStringLiteral("user"), text));
        QVERIFY(m_store.setSummary(source, QStringLiteral("sum")));
        // The source is given a parent, the subagent flag and a pin so that the checks below can
        // show the fork inherits none of them.
        m_store.markAsSubagent(source, QStringLiteral("parent"));
        QVERIFY(m_store.setPinned(source, true));
        AgentModeStore::instance()->setMode(source, QStringLiteral("plan"));
        QVERIFY(m_store.save()); // captures the mode into the record

        const QString id = m_store.forkConversation(source, upTo);
        const ConversationRecord *r = m_store.conversation(id);
        QVERIFY(r);
        QCOMPARE(r->messages.size(), kept);
        QCOMPARE(r->summary.isEmpty(), !summaryKept);
        QVERIFY(!r->archived && !r->pinned && !r->isSubagent && r->parentConversationId.isEmpty());
        QCOMPARE(r->title, QStringLiteral("(1) Src"));
        QCOMPARE(m_store.activeId(), id);
        QCOMPARE(m_store.openIds().first(), id);
        QCOMPARE(AgentModeStore::instance()->mode(id), QStringLiteral("plan"));
        // The source was saved before forking and the test does not save afterwards, so a clean
        // store here means the fork leaves no change pending.
        QVERIFY(!m_store.isDirty());
        QVERIFY(m_store.forkConversation(QStringLiteral("nope"), 0).isEmpty());
    }

    // A fork made before the next save still carries the source's mode,
    // to-dos, plan and touched files.
    void forkTakesUnsavedSidecars()
    {
        // There is no save() between these writes and the fork, so the values must be taken from
        // the live singletons, not from what the last save put in the record.
        const QString source = m_store.createConversation(QStringLiteral("Src"));
        const QJsonArray todos{QJsonObject{{QStringLiteral("id"), QStringLiteral("t1")}}};
        AgentModeStore::instance()->setMode(source, QStringLiteral("plan"));
        TodoStore::instance()->write(source, todos, false);
        AgentModeStore::instance()->setLatestPlanPath(source, QStringLiteral("plan.md"));
        AgentModeStore::instance()->noteFileTouch(source, QStringLiteral("a.cpp"), QStringLiteral("write"));

        const QString id = m_store.forkConversation(source, -1);
        QVERIFY(!id.isEmpty());
        QCOMPARE(AgentModeStore::instance()->mode(id), QStringLiteral("plan"));
        QCOMPARE(TodoStore::instance()->todos(id), todos);
        QCOMPARE(AgentModeStore::instance()->latestPlanPath(id), QStringLiteral("plan.md"));
        QCOMPARE(AgentModeStore::instance()->filesTouched(id), AgentModeStore::instance()->filesTouched(source));
        // The mode has to reach the new record too, not just the singleton entry for the new id.
        QCOMPARE(m_store.conversation(id)->mode, QStringLiteral("plan"));
    }

    void messageCapAndTitle()
    {
        const QString id = m_store.createConversation(QString());
        const QString prompt = QStringLiteral("word ").repeated(12); // 60 characters
        m_store.append(id, row(QStringLiteral("user"), prompt));
        // The first user message names an untitled conversation. simplified() drops the trailing
        // space, leaving 59 characters, and left(48) then cuts inside the tenth word, giving nine
        // times "word " plus "wor".
        QCOMPARE(m_store.conversation(id)->title, prompt.simplified().left(48));
        m_store.append(id, row(QStringLiteral("user"), QStringLiteral("later")));
        QCOMPARE(m_store.conversation(id)->title, prompt.simplified().left(48));
        // Two messages exist already and the loop adds 799, numbered 2 to 800, which makes 801.
        // The cap of 800 drops the oldest, the prompt, so "later" becomes the first. Only the last
        // message carries a model name, which the conversation then takes over.
        for (int i = 2; i < 801; ++i)
            m_store.append(id, row(QStringLiteral("agent"), QString::number(i), {}, i == 800 ? "m1" : ""));
        QCOMPARE(m_store.messageCount(id), 800);
        QCOMPARE(m_store.messages(id).first().content, QStringLiteral("later"));
        QCOMPARE(m_store.messages(id).last().content, QStringLiteral("800"));
        QCOMPARE(m_store.conversation(id)->model, QStringLiteral("m1"));

        const QString blank = m_store.createConversation(QStringLiteral("Chat"));
        // A whitespace-only message gives no usable title, so the default name is used. "Chat" is
        // replaced here, whereas "Src" in fork() survives its first user message.
        m_store.append(blank, row(QStringLiteral("user"), QStringLiteral(" \n ")));
        QCOMPARE(m_store.conversation(blank)->title, QStringLiteral("New agent"));
    }

    // Each row: which of 250 conversations are protected or empty; which goes.
    void prune_data()
    {
        QTest::addColumn<QString>("layout"); // per conversation, front first: m messages, e empty, p pinned, a archived
        QTest::addColumn<int>("victim"); // index in the layout, -1 none
        // Index 1 is the only empty conversation, and it goes before any with messages, even
        // though 248 others lie nearer the end.
        QTest::newRow("empty one preferred") << QString(QStringLiteral("me") + QString(248, QLatin1Char('m'))) << 1;
        // With none of the 250 empty, the search runs from the end: 249 is archived and 248
        // pinned, so 247 is the first that may go.
        QTest::newRow("nearest the end") << QString(QString(248, QLatin1Char('m')) + QStringLiteral("pa")) << 247;
        // When every older conversation is protected the limit gives way and the count grows to
        // 251.
        QTest::newRow("all protected") << QString(250, QLatin1Char('p')) << -1;
    }

    void prune()
    {
        QFETCH(QString, layout);
        QFETCH(int, victim);
        QStringList ids;
        for (int i = layout.size() - 1; i >= 0; --i) { // created back to front: the last made is first
            const QString id = m_store.createConversation(QString::number(i));
            const QChar kind = layout.at(i);
            if (kind != QLatin1Char('e'))
                m_store.append(id, row(QStringLiteral("user"), QStringLiteral("x")));
            if (kind == QLatin1Char('p'))
                QVERIFY(m_store.setPinned(id, true));
            if (kind == QLatin1Char('a'))
                QVERIFY(m_store.setArchived(id, true));
            // Prepending undoes the reversed creation order, so ids.at(n) belongs to layout.at(n).
            ids.prepend(id);
        }
        QCOMPARE(m_store.conversations().size(), 250);
        // This is the 251st conversation and sets off the pruning. It is empty itself, yet it must
        // not be picked as the preferred empty victim.
        const QString fresh = m_store.createConversation(QStringLiteral("fresh"));
        QCOMPARE(m_store.activeId(), fresh);
        QVERIFY(m_store.conversation(fresh));
        // A victim of -1 must not reach ids.at(), which needs a valid index.
        if (victim < 0) {
            QCOMPARE(m_store.conversations().size(), 251);
        } else {
            QCOMPARE(m_store.conversations().size(), 250);
            QVERIFY(!m_store.conversation(ids.at(victim)));
            QVERIFY(!m_store.openIds().contains(ids.at(victim)));
        }
    }

    void archiveActive()
    {
        const QString a = m_store.createConversation(QStringLiteral("a"));
        const QString b = m_store.createConversation(QStringLiteral("b"));
        // b is active because it was made last. Archiving it closes it and hands the active role
        // to a; unarchiving does not give that role back.
        QVERIFY(m_store.setArchived(b, true));
        QCOMPARE(m_store.activeId(), a);
        QVERIFY(!m_store.openIds().contains(b));
        QVERIFY(m_store.setArchived(b, false));
        QCOMPARE(m_store.activeId(), a);
        QVERIFY(!m_store.setArchived(QStringLiteral("x"), true));
    }

    void deleteActive()
    {
        const QString a = m_store.createConversation(QStringLiteral("a"));
        const QString b = m_store.createConversation(QStringLiteral("b"));
        // The interrupted list is independent of the conversations: it still names b after b is
        // deleted.
        m_store.setInterruptedIds({b});
        QVERIFY(m_store.deleteConversation(b));
        QCOMPARE(m_store.activeId(), a);
        QCOMPARE(m_store.openIds(), QStringList{a});
        QCOMPARE(m_store.interruptedIds(), QStringList{b});
        QVERIFY(!m_store.deleteConversation(b));
        // The test never calls save(), so finding just a in the file shows that deleting writes to
        // disk by itself.
        QCOMPARE(ChatTest::readJson(m_store.filePath()).value(QStringLiteral("conversations")).toArray().size(), 1);
    }

    void openIds()
    {
        const QString a = m_store.createConversation(QStringLiteral("a"));
        const QString b = m_store.createConversation(QStringLiteral("b"));
        QVERIFY(m_store.save());
        // Empty, unknown and repeated ids are dropped, keeping the first occurrence, which leaves
        // a, b. Creation had left b, a, so this is a real change and marks the store dirty.
        m_store.setOpenIds({a, QString(), QStringLiteral("zz"), a, b});
        QCOMPARE(m_store.openIds(), (QStringList{a, b}));
        QVERIFY(m_store.isDirty());
        QVERIFY(m_store.save());
        // The list is cleaned before it is compared: a, a, b reduces to the stored a, b, so
        // nothing becomes dirty.
        m_store.setOpenIds({a, a, b});
        QVERIFY(!m_store.isDirty());
        // An unknown id is ignored, and b stays active although a now leads the open list.
        m_store.setActiveId(QStringLiteral("zz"));
        QVERIFY(!m_store.isDirty());
        QCOMPARE(m_store.activeId(), b);
    }

    void rewind_data()
    {
        QTest::addColumn<QString>("taskId");
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("kept");
        // kept counts the messages up to and including the rewound one: t1 is at index 0 and
        // leaves 1, t2 is at index 2 and leaves 3. A failed rewind leaves all 4.
        QTest::newRow("first turn, display") << "t1" << "shown" << true << 1;
        QTest::newRow("second turn, no display") << "t2" << "" << true << 3;
        QTest::newRow("unknown task") << "t9" << "" << false << 4;
        // An empty id matches nothing here, even though the agent replies are added without a task
        // id.
        QTest::newRow("empty task") << "" << "" << false << 4;
    }

    void rewind()
    {
        QFETCH(QString, taskId);
        QFETCH(QString, display);
        QFETCH(bool, ok);
        QFETCH(int, kept);
        const QString id = m_store.createConversation(QString());
        ChatHistoryMessage first = row(QStringLiteral("user"), QStringLiteral("one"), QStringLiteral("t1"));
        // Both extras belong to the old wording, so the rewind must replace the display text and
        // discard the model content.
        first.extra.insert(QStringLiteral("display"), QStringLiteral("old display"));
        first.extra.insert(QStringLiteral("model_content"), QStringLiteral("<rules>"));
        m_store.append(id, first);
        m_store.append(id, row(QStringLiteral("agent"), QStringLiteral("reply")));
        m_store.append(id, row(QStringLiteral("user"), QStringLiteral("two"), QStringLiteral("t2")));
        m_store.append(id, row(QStringLiteral("agent"), QStringLiteral("reply 2")));
        QVERIFY(m_store.setSummary(id, QStringLiteral("s")));
        QCOMPARE(m_store.rewindToUserMessage(id, taskId, QStringLiteral("edited"), display), ok);
        QCOMPARE(m_store.messageCount(id), kept);
        // After a refused rewind the last message is still "reply 2", so the checks on the edited
        // message do not apply.
        if (!ok)
            return;
        const ChatHistoryMessage m = m_store.messages(id).last();
        QCOMPARE(m.content, QStringLiteral("edited"));
        QCOMPARE(m.taskId, taskId);
        QVERIFY(!m.extra.contains(QStringLiteral("model_content")));
        QCOMPARE(m.extra.value(QStringLiteral("display")).toString(), display);
        // An empty display text means the key is absent, not stored as an empty string.
        QCOMPARE(m.extra.contains(QStringLiteral("display")), !display.isEmpty());
        // The summary covered turns that have now been cut off, so it is cleared.
        QVERIFY(m_store.conversation(id)->summary.isEmpty());
        // Renaming the task id moves the lookup to t5 at the last index, kept - 1. The second call
        // fails because no message carries the old id any more.
        QVERIFY(m_store.setUserMessageTaskId(id, taskId, QStringLiteral("t5")));
        QCOMPARE(m_store.findUserMessageIndexByTaskId(id, QStringLiteral("t5")), kept - 1);
        QVERIFY(!m_store.setUserMessageTaskId(id, taskId, QStringLiteral("t6")));
    }

    void modelContent()
    {
        const QString id = m_store.createConversation(QString());
        m_store.append(id, row(QStringLiteral("user"), QStringLiteral("one"), QStringLiteral("t1")));
        m_store.append(id, row(QStringLiteral("user"), QStringLiteral("two")));
        // An empty task id reaches the last user message, which was added without one. The content
        // can be set once: the second call is refused and the first text stays.
        QVERIFY(m_store.setUserModelContent(id, QString(), QStringLiteral("full two")));
        QVERIFY(!m_store.setUserModelContent(id, QString(), QStringLiteral("again")));
        QCOMPARE(m_store.messages(id).last().extra.value(QStringLiteral("model_content")).toString(),
                 QStringLiteral("full two"));
        QVERIFY(m_store.setUserModelContent(id, QStringLiteral("t1"), QStringLiteral("<agent_skills>")));
        QVERIFY(m_store.conversationHasFullModelContext(id));
        QVERIFY(!m_store.setUserModelContent(id, QStringLiteral("t1"), QStringLiteral("  ")));
    }

    void summaries()
    {
        const QString id = m_store.createConversation(QString());
        QVERIFY(m_store.setSummary(id, QStringLiteral("same")));
        // Text that differs only in outer spaces counts as the same summary: the call succeeds but
        // archives nothing.
        QVERIFY(m_store.setSummary(id, QStringLiteral(" same ")));
        QVERIFY(m_store.conversation(id)->summaryArchives.isEmpty());
        // Each new summary pushes the previous one into the archive: "same", then s1 to s12, 13 in
        // all. The limit of 12 drops the oldest, "same", and s13 is the current summary, so it is
        // not in the list.
        for (int i = 1; i <= 13; ++i)
            QVERIFY(m_store.setSummary(id, QStringLiteral("s%1").arg(i)));
        const QStringList archives = m_store.conversation(id)->summaryArchives;
        QCOMPARE(archives.size(), 12);
        QCOMPARE(archives.first(), QStringLiteral("s1"));
        QCOMPARE(archives.last(), QStringLiteral("s12"));
        // Setting an empty summary keeps the archive, while clearSummary() empties that too.
        QVERIFY(m_store.setSummary(id, QString()));
        QCOMPARE(m_store.conversation(id)->summaryArchives.size(), 12);
        m_store.clearSummary(id);
        QVERIFY(m_store.conversation(id)->summaryArchives.isEmpty());
    }

    void transcript()
    {
        const QString id = m_store.createConversation(QString());
        m_store.append(id, row(QStringLiteral("user"), QStringLiteral("q")));
        m_store.append(id, row(QStringLiteral("agent"), QStringLiteral("a")));
        m_store.append(id, row(QStringLiteral("tool"), QStringLiteral("Read x")));
        // User and agent lines get a speaker prefix, tool lines stand as they are, and there is no
        // newline at the end.
        QCOMPARE(m_store.transcriptText(id), QStringLiteral("You: q\nAgent: a\nRead x"));
        QVERIFY(m_store.transcriptText(QStringLiteral("none")).isEmpty());
        QVERIFY(m_store.clearMessages(id));
        QCOMPARE(m_store.messageCount(id), 0);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included here, after
// the class definition.
VORLEX_TEST_MAIN(TstConversationOps)
#include "tst_conversationops.moc"

// Two windows on one workspace are two processes writing one conversations
// file: each runs here as a child of this program, loads the file, makes its
// own conversation with a turn, waits for its cue, adds a second turn and
// writes again, as a window's last write at quit does.

#include "chattestutil.h"

#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

namespace {

// The workspace the parent and its child windows both load. Sharing it makes them meet in one
// conversations file, so a test here and childWindow have to use the same value.
const QString kUri = QStringLiteral("local:///work/two-windows");

// The conversation's rows.
QStringList contentsOf(const ConversationRecord &r)
{
    // The rows keep the record's order, which the tests rely on when they compare whole lists.
    QStringList out;
    for (const ChatHistoryMessage &m : r.messages)
        out << m.content;
    return out;
}

// Takes the store's pending state and writes it at once on the calling thread. Each caller can
// therefore treat the file as up to date when this returns true, and signal another process only
// after that.
bool writeNow(ConversationStore &store)
{
    return ConversationStore::writePersistBlob(store.takeUnserialisedPersistBlob());
}


// A window process and the name its cue files carry.
struct Window {
    // Borrowed: the QObject passed to startWindow owns the process. quitInTurn uses the pointer
    // without a null check, so it must be set before the window goes into a list.
    QProcess *process = nullptr;
    // Joined directly to the cue prefix, so it must equal the suffix of the cue path that was
    // given to startWindow.
    QString name;
};

// Tells each window in turn to quit (its cue file says "go") and waits for its clean end.
bool quitInTurn(const QList<Window> &windows, const QString &cues)
{
    // List order is the order of the last writes. The next window gets its cue only after the one
    // before it has exited, so the two final writes cannot overlap.
    for (const Window &window : windows) {
        // The checks stop at the first failure, so no time is spent waiting for a window whose cue
        // could not be written. The exit status comes before the exit code because a crashed
        // process has no meaningful code. A failed check inside the child shows up as a nonzero
        // code.
        if (!ChatTest::writeFile(cues + window.name, "go") || !window.process->waitForFinished(30000)
            || window.process->exitStatus() != QProcess::NormalExit || window.process->exitCode() != 0)
            return false;
    }
    return true;
}

} // namespace

// The parent's tests decide the order of events and judge the file, while childWindow plays a
// second process. It is a private slot like the tests so that Qt Test can run it by name. In an
// ordinary run it finds no window name in its environment and skips.
class TstConversationProcesses : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each data row. It also runs in a child, but there it comes before
    // childWindow switches to the parent's data folder, an order that must stay as it is.
    void init() { ChatTest::resetData(); }

    void twoWindowsKeepEachOthersConversations_data();
    void twoWindowsKeepEachOthersConversations();
    void removedInOneWindowStaysRemoved();
    void anotherWindowsRunningTurnIsNotCutOff_data();
    void anotherWindowsRunningTurnIsNotCutOff();
    void interruptedTurnKeepsItsStartAndEnd_data();
    void interruptedTurnKeepsItsStartAndEnd();
    void reusedPidDoesNotKeepATurnOpen();
    void oneConversationInTwoWindows_data();
    void oneConversationInTwoWindows();
    void rowsRewoundInOneWindowStayGone_data();
    void rowsRewoundInOneWindowStayGone();
    // Run only as a child of the tests above.
    void childWindow();

private:
    // With `shared`, the window adds its turns to that conversation.
    QProcess *startWindow(const QString &name, const QString &cue, QObject *parent, bool streaming = false,
                          const QString &shared = {}, bool rewinds = false);
};

// Starts this same program again and passes the window's role through environment variables, which
// childWindow reads. It returns without waiting, so callers wait first for the start and then for
// the ".loaded" file. The process belongs to the given parent.
QProcess *TstConversationProcesses::startWindow(const QString &name, const QString &cue, QObject *parent,
                                                bool streaming, const QString &shared, bool rewinds)
{
    auto *child = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_WINDOW"), name);
    // The parent's folder travels under a name of its own, because the child takes it over only
    // once its test function runs.
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_DATA"), qEnvironmentVariable("XDG_DATA_HOME"));
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_CUE"), cue);
    // childWindow asks whether this variable is set and not what it holds, so even "0" would turn
    // streaming on. It is left out entirely when the mode is off.
    if (streaming)
        env.insert(QStringLiteral("VORLEX_TEST_CHILD_STREAMING"), QStringLiteral("1"));
    // Without the variable the child makes a conversation of its own, titled with its name.
    if (!shared.isEmpty())
        env.insert(QStringLiteral("VORLEX_TEST_CHILD_SHARED"), shared);
    if (rewinds)
        env.insert(QStringLiteral("VORLEX_TEST_CHILD_REWIND"), QStringLiteral("1"));
    child->setProcessEnvironment(env);
    // The child's messages go straight to the parent's output, so a failed check inside a window
    // can be read in the parent's log.
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    // Naming the function keeps the child from running the other tests, which would start children
    // of their own.
    child->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("tst_conversationprocesses"), QStringLiteral("childWindow")});
    return child;
}

void TstConversationProcesses::twoWindowsKeepEachOthersConversations_data()
{
    // The window that writes last holds the older picture of its neighbour, so both quit orders
    // are run.
    QTest::addColumn<bool>("firstQuitsFirst");
    QTest::newRow("the first window quits first") << true;
    QTest::newRow("the second window quits first") << false;
}

void TstConversationProcesses::twoWindowsKeepEachOthersConversations()
{
    QFETCH(bool, firstQuitsFirst);
    // A path prefix, not a folder. For the first window it gives "cue-first", which the parent
    // writes to let it go on, and "cue-first.loaded", which the window writes when it is ready.
    const QString cues = QDir(ConversationStore::appDataRoot()).filePath(QStringLiteral("cue-"));
    // Owns the processes. A check that fails returns early, and then this object's destruction
    // deletes the QProcess objects, which ends windows that are still waiting.
    QObject owner;
    // One after the other, so that each has read the file before the other's last write.
    QProcess *first = startWindow(QStringLiteral("first"), cues + QStringLiteral("first"), &owner);
    QVERIFY(first->waitForStarted(20000));
    // The window reports itself loaded only after its first write. The second window therefore
    // reads a file that holds the first one's rows, while the first never reads the second's.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cues + QStringLiteral("first.loaded")), 30000);
    QProcess *second = startWindow(QStringLiteral("second"), cues + QStringLiteral("second"), &owner);
    QVERIFY(second->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cues + QStringLiteral("second.loaded")), 30000);
    const Window one{first, QStringLiteral("first")};
    const Window two{second, QStringLiteral("second")};
    QVERIFY(quitInTurn(firstQuitsFirst ? QList<Window>{one, two} : QList<Window>{two, one}, cues));

    // A fresh store sees what is on disk, free of anything the parent held in memory.
    ConversationStore store;
    QVERIFY(ConversationStore::loadWorkspaceInto(&store, kUri));
    QHash<QString, QStringList> rows;
    for (const ConversationRecord &r : store.conversations())
        rows.insert(r.title, contentsOf(r));
    for (const QString &name : {QStringLiteral("first"), QStringLiteral("second")}) {
        QVERIFY2(rows.contains(name), qPrintable(rows.keys().join(',')));
        // The third row is added only after the cue, so finding it in both conversations shows
        // that neither final write was lost, whichever came last.
        QCOMPARE(rows.value(name), (QStringList{name + QStringLiteral(" asks"), name + QStringLiteral(" answers"),
                                                name + QStringLiteral(" asks again")}));
    }
}

// A conversation one window removed stays removed when another window that
// holds it, unchanged, writes later.
void TstConversationProcesses::removedInOneWindowStaysRemoved()
{
    ConversationStore seed;
    QVERIFY(ConversationStore::loadWorkspaceInto(&seed, kUri));
    const QString doomed = seed.createConversation(QStringLiteral("doomed"));
    seed.append(doomed, ChatTest::row(QStringLiteral("user"), QStringLiteral("old words")));
    // The conversation must be on disk before the other window starts, otherwise that window would
    // never hold a copy that could come back.
    QVERIFY(writeNow(seed));

    QObject owner;
    const QString cue = QDir(ConversationStore::appDataRoot()).filePath(QStringLiteral("cue-late"));
    QProcess *late = startWindow(QStringLiteral("late"), cue, &owner);
    QVERIFY(late->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cue + QStringLiteral(".loaded")), 30000);

    // Loaded after the late window's first write. From here on both processes hold the doomed
    // conversation, and only this one removes it.
    ConversationStore here;
    QVERIFY(ConversationStore::loadWorkspaceInto(&here, kUri));
    QVERIFY(here.deleteConversation(doomed));
    QVERIFY(writeNow(here));
    // The cue follows the write of the removal, so the late window's final write is the last one
    // and still comes from a store that read the conversation.
    QVERIFY(ChatTest::writeFile(cue, "go"));
    QVERIFY(late->waitForFinished(30000));
    QCOMPARE(late->exitCode(), 0);

    ConversationStore after;
    QVERIFY(ConversationStore::loadWorkspaceInto(&after, kUri));
    QStringList titles;
    for (const ConversationRecord &r : after.conversations())
        titles << r.title;
    QVERIFY2(!titles.contains(QStringLiteral("doomed")), qPrintable(titles.join(',')));
    // The late window's own conversation has to be there as well. Without this check, a lost final
    // write would also leave the list without "doomed" and pass.
    QVERIFY2(titles.contains(QStringLiteral("late")), qPrintable(titles.join(',')));
}

void TstConversationProcesses::anotherWindowsRunningTurnIsNotCutOff_data()
{
    // When true, the first window writes last, from a store that loaded the turn while it was
    // open, and must not open it again. When false, the last write is the streaming window's own.
    QTest::addColumn<bool>("writesAfterTheTurn");
    QTest::newRow("the first window writes again after the turn ends") << true;
    QTest::newRow("the first window writes only while the turn runs") << false;
}

// The first window loads the file while the second is mid-turn: the turn
// belongs to a live process, so it is neither settled nor marked interrupted.
void TstConversationProcesses::anotherWindowsRunningTurnIsNotCutOff()
{
    QFETCH(bool, writesAfterTheTurn);
    QObject owner;
    const QString cue = QDir(ConversationStore::appDataRoot()).filePath(QStringLiteral("cue-streaming"));
    QProcess *streaming = startWindow(QStringLiteral("streaming"), cue, &owner, true);
    QVERIFY(streaming->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cue + QStringLiteral(".loaded")), 30000);

    ConversationStore first;
    QVERIFY(ConversationStore::loadWorkspaceInto(&first, kUri));
    // Exactly one open turn is expected, which also makes taking the first key below valid. The
    // key is the conversation's id.
    QCOMPARE(first.openTurns().size(), 1);
    const QString theirs = first.openTurns().cbegin().key();
    // The returned list names the turns that were cut off. It must be empty, since the writer is
    // still running.
    QCOMPARE(first.settleOpenTurns(true), QStringList());
    QVERIFY(!first.interruptedIds().contains(theirs));
    // The text streamed so far is not yet a row, so only the question is visible.
    QCOMPARE(contentsOf(*first.conversation(theirs)), (QStringList{QStringLiteral("streaming asks")}));
    // A conversation of its own gives this window something to save while the other's turn is
    // still open in the same file.
    const QString mine = first.createConversation(QStringLiteral("first"));
    first.append(mine, ChatTest::row(QStringLiteral("user"), QStringLiteral("first asks")));
    QVERIFY(writeNow(first));

    QVERIFY(ChatTest::writeFile(cue, "go"));
    QVERIFY(streaming->waitForFinished(30000));
    QCOMPARE(streaming->exitCode(), 0);
    // This store still has the turn as it was at load time, although the file by now says it
    // ended.
    if (writesAfterTheTurn) {
        first.append(mine, ChatTest::row(QStringLiteral("user"), QStringLiteral("first asks again")));
        QVERIFY(writeNow(first));
    }

    ConversationStore after;
    QVERIFY(ConversationStore::loadWorkspaceInto(&after, kUri));
    QCOMPARE(after.openTurns().size(), 0);
    QCOMPARE(after.settleOpenTurns(true), QStringList());
    QVERIFY(!after.interruptedIds().contains(theirs));
    QVERIFY(after.conversation(theirs));
    // The answer appears once and whole. A turn wrongly cut off would have left the partial text
    // "streamed " as a row.
    QCOMPARE(contentsOf(*after.conversation(theirs)),
             (QStringList{QStringLiteral("streaming asks"), QStringLiteral("streamed words")}));
}

void TstConversationProcesses::interruptedTurnKeepsItsStartAndEnd_data()
{
    QTest::addColumn<qsizetype>("piece");
    QTest::addColumn<int>("pieces");
    // The casts give the values the column's declared type, which Qt Test requires. The totals are
    // 32505856, 819200 and 10240 characters.
    QTest::newRow("one piece of 31 MiB") << qsizetype(31) * 1024 * 1024 << 1;
    QTest::newRow("pieces of 4 KiB past the limit") << qsizetype(4096) << 200;
    QTest::newRow("pieces of 1 KiB that fit") << qsizetype(1024) << 10;
}

// What a turn streamed is written with the store, so a killed process leaves
// it to the next window: a long answer leaves its start and its newest end,
// a marker between, and the file stays readable.
void TstConversationProcesses::interruptedTurnKeepsItsStartAndEnd()
{
    QFETCH(qsizetype, piece);
    QFETCH(int, pieces);
    const QString uri = QStringLiteral("local:///work/long-answer");
    ConversationStore store;
    QVERIFY(ConversationStore::loadWorkspaceInto(&store, uri));
    const QString id = store.createConversation(QStringLiteral("long"));
    store.append(id, ChatTest::row(QStringLiteral("user"), QStringLiteral("write a lot")));
    const QString task = QStringLiteral("task-long");
    store.openTurn(id, task);
    const QString start = QStringLiteral("The start.");
    const QString end = QStringLiteral("The end.");
    const qsizetype total = piece * pieces;
    for (int i = 0; i < pieces; ++i) {
        // The letter changes with each piece, so neighbouring pieces differ. Piece 0 is all "a",
        // and piece 199 is all "r", since 199 % 26 is 17.
        QString text = QString(piece, QLatin1Char('a' + i % 26));
        // Both marks replace text of their own length, so each piece keeps its size and the total
        // stays exact. A single piece gets both marks, one at each end.
        if (i == 0)
            text.replace(0, start.size(), start);
        if (i == pieces - 1)
            text.replace(text.size() - end.size(), end.size(), end);
        store.appendOpenTurnText(id, task, text);
    }
    // Copied before the write, as the yardstick for the row that the reloaded store makes.
    const QString kept = store.openTurns().value(id).text;
    QVERIFY(kept.startsWith(start));
    QVERIFY(kept.endsWith(end));
    if (total <= ConversationStore::kOpenTurnTextLimit) {
        QCOMPARE(kept.size(), total);
    } else {
        // The 64 extra characters leave room for the marker that stands where the text was cut.
        QVERIFY2(kept.size() <= ConversationStore::kOpenTurnTextLimit + 64, qPrintable(QString::number(kept.size())));
        // The marker must count everything dropped over the whole turn, not just what the latest
        // piece pushed out. With 200 pieces the cut is made while text keeps arriving, so the
        // counts have to add up.
        QVERIFY(kept.contains(QStringLiteral("[… %1 characters cut]").arg(total - ConversationStore::kOpenTurnTextLimit)));
    }
    QVERIFY(writeNow(store));

    // The process is gone: the next window settles the turn as the row it kept.
    ConversationStore after;
    QVERIFY(ConversationStore::loadWorkspaceInto(&after, uri));
    // The process that wrote this turn is the test itself and is still alive. The turn is
    // therefore settled directly by its conversation id and not through settleOpenTurns, which
    // spares the turns of live writers.
    after.settleOpenTurnText(id);
    QCOMPARE(after.conversation(id)->messages.last().content, kept);
}

// The file names a live process as the writer of an open turn, but that
// process started at another time than the writer did: the writer is dead and
// its pid was given to another process. The turn is cut off.
void TstConversationProcesses::reusedPidDoesNotKeepATurnOpen()
{
    QObject owner;
    const QString cue = QDir(ConversationStore::appDataRoot()).filePath(QStringLiteral("cue-reused"));
    QProcess *streaming = startWindow(QStringLiteral("streaming"), cue, &owner, true);
    QVERIFY(streaming->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cue + QStringLiteral(".loaded")), 30000);
    // Lets the window finish even when a check below returns early. It is declared after the owner
    // and so runs first, while the process object still exists.
    const auto ended = qScopeGuard([&] {
        (void)ChatTest::writeFile(cue, "go");
        streaming->waitForFinished(30000);
    });

    // Needed only for the path of the file, which is then edited as plain JSON while the window
    // that wrote it waits.
    ConversationStore probe;
    QVERIFY(ConversationStore::loadWorkspaceInto(&probe, kUri));
    const QString path = probe.filePath();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray turns = root.value(QStringLiteral("open_turns")).toArray();
    QCOMPARE(turns.size(), 1);
    QJsonObject turn = turns.first().toObject();
    // JSON numbers are doubles, which hold a pid exactly, so the round trip through double loses
    // nothing.
    QCOMPARE(qint64(turn.value(QStringLiteral("pid")).toDouble()), qint64(streaming->processId()));
    const QString started = ConversationStore::processStartTime(streaming->processId());
    QVERIFY(!started.isEmpty());
    // The untouched file must carry the start time that the system reports for that pid. Only then
    // does the change below prove that a difference in time decides.
    QCOMPARE(turn.value(QStringLiteral("started")).toString(), started);
    // One unit off is enough: a recorded 5000 becomes 4999, while the pid still names a running
    // process.
    turn.insert(QStringLiteral("started"), QString::number(started.toLongLong() - 1));
    turns.replace(0, turn);
    root.insert(QStringLiteral("open_turns"), turns);
    QVERIFY(ChatTest::writeFile(path, QJsonDocument(root).toJson()));

    ConversationStore first;
    QVERIFY(ConversationStore::loadWorkspaceInto(&first, kUri));
    // Loading alone still lists the turn. It is the settling below that cuts it off and returns
    // its id.
    QCOMPARE(first.openTurns().size(), 1);
    const QString theirs = first.openTurns().cbegin().key();
    QCOMPARE(first.settleOpenTurns(true), QStringList{theirs});
    QVERIFY(first.interruptedIds().contains(theirs));
    // What had been streamed before the cue becomes the last row, trailing space included.
    QCOMPARE(contentsOf(*first.conversation(theirs)),
             (QStringList{QStringLiteral("streaming asks"), QStringLiteral("streamed ")}));
}

void TstConversationProcesses::oneConversationInTwoWindows_data()
{
    QTest::addColumn<bool>("firstQuitsFirst");
    QTest::newRow("the first window quits first") << true;
    QTest::newRow("the second window quits first") << false;
}

// Both windows hold the same conversation and each adds turns to it, the
// last of them after the other read the file: both windows' turns stay, each
// window's in its order, after the rows both read.
void TstConversationProcesses::oneConversationInTwoWindows()
{
    QFETCH(bool, firstQuitsFirst);
    ConversationStore seed;
    QVERIFY(ConversationStore::loadWorkspaceInto(&seed, kUri));
    const QString shared = seed.createConversation(QStringLiteral("shared"));
    seed.append(shared, ChatTest::row(QStringLiteral("user"), QStringLiteral("old words")));
    // Both windows must start from this row, so it is written before either of them loads.
    QVERIFY(writeNow(seed));

    const QString cues = QDir(ConversationStore::appDataRoot()).filePath(QStringLiteral("cue-shared-"));
    QObject owner;
    QProcess *first = startWindow(QStringLiteral("first"), cues + QStringLiteral("first"), &owner, false, shared);
    QVERIFY(first->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cues + QStringLiteral("first.loaded")), 30000);
    // This window reads three rows: the old one and the first window's first two. The first window
    // has read only the old one.
    QProcess *second = startWindow(QStringLiteral("second"), cues + QStringLiteral("second"), &owner, false, shared);
    QVERIFY(second->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cues + QStringLiteral("second.loaded")), 30000);
    const Window one{first, QStringLiteral("first")};
    const Window two{second, QStringLiteral("second")};
    QVERIFY(quitInTurn(firstQuitsFirst ? QList<Window>{one, two} : QList<Window>{two, one}, cues));

    ConversationStore after;
    QVERIFY(ConversationStore::loadWorkspaceInto(&after, kUri));
    const ConversationRecord *record = after.conversation(shared);
    QVERIFY(record);
    const QStringList rows = contentsOf(*record);
    // value(0) gives an empty string for an empty list, so the comparison fails cleanly instead of
    // stopping the program.
    QCOMPARE(rows.value(0), QStringLiteral("old words"));
    for (const QString &name : {QStringLiteral("first"), QStringLiteral("second")}) {
        // The rows are filtered by the window's name, because the test fixes only the order within
        // a window and not how the two windows' rows are mixed.
        QStringList own;
        for (const QString &row : rows) {
            if (row.startsWith(name + QLatin1Char(' ')))
                own << row;
        }
        QCOMPARE(own, (QStringList{name + QStringLiteral(" asks"), name + QStringLiteral(" answers"),
                                   name + QStringLiteral(" asks again")}));
    }
    // One shared row and three from each window: a row kept twice would make more than seven.
    QCOMPARE(rows.size(), 7);
}

void TstConversationProcesses::rowsRewoundInOneWindowStayGone_data()
{
    QTest::addColumn<bool>("rewindFirst");
    QTest::newRow("the rewinding window writes first") << true;
    QTest::newRow("the rewinding window writes last") << false;
}

// One window edits and resends the conversation's first message (the rows
// after it go), the other adds a turn to the rows it read before: the rows
// the first window took away do not come back with the other's write.
void TstConversationProcesses::rowsRewoundInOneWindowStayGone()
{
    QFETCH(bool, rewindFirst);
    ConversationStore seed;
    QVERIFY(ConversationStore::loadWorkspaceInto(&seed, kUri));
    const QString shared = seed.createConversation(QStringLiteral("shared"));
    // Both rows carry "t-old", the id by which the rewinding window later names the message it
    // edits.
    seed.append(shared, ChatTest::row(QStringLiteral("user"), QStringLiteral("old words"), QStringLiteral("t-old")));
    seed.append(shared, ChatTest::row(QStringLiteral("assistant"), QStringLiteral("old answer"), QStringLiteral("t-old")));
    QVERIFY(writeNow(seed));

    const QString cues = QDir(ConversationStore::appDataRoot()).filePath(QStringLiteral("cue-rewind-"));
    QObject owner;
    QProcess *rewinder =
        startWindow(QStringLiteral("rewinder"), cues + QStringLiteral("rewinder"), &owner, false, shared, true);
    // This window writes nothing before its cue. The other one is therefore sure to read both old
    // rows and to hold them when it writes.
    QVERIFY(rewinder->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cues + QStringLiteral("rewinder.loaded")), 30000);
    QProcess *other = startWindow(QStringLiteral("second"), cues + QStringLiteral("second"), &owner, false, shared);
    QVERIFY(other->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cues + QStringLiteral("second.loaded")), 30000);
    const Window one{rewinder, QStringLiteral("rewinder")};
    const Window two{other, QStringLiteral("second")};
    QVERIFY(quitInTurn(rewindFirst ? QList<Window>{one, two} : QList<Window>{two, one}, cues));

    ConversationStore after;
    QVERIFY(ConversationStore::loadWorkspaceInto(&after, kUri));
    const ConversationRecord *record = after.conversation(shared);
    QVERIFY(record);
    const QStringList rows = contentsOf(*record);
    QVERIFY2(!rows.contains(QStringLiteral("old words")) && !rows.contains(QStringLiteral("old answer")),
             qPrintable(rows.join(QStringLiteral(" | "))));
    // Each surviving row must occur exactly once. Their order is left open, since it may depend on
    // who wrote last.
    for (const QString &row : {QStringLiteral("new words"), QStringLiteral("new answer"), QStringLiteral("second asks"),
                               QStringLiteral("second answers"), QStringLiteral("second asks again")})
        QVERIFY2(rows.count(row) == 1, qPrintable(rows.join(QStringLiteral(" | "))));
    QCOMPARE(rows.size(), 5);
}

void TstConversationProcesses::childWindow()
{
    const QString name = qEnvironmentVariable("VORLEX_TEST_CHILD_WINDOW");
    // The name is set only by startWindow, so its absence means an ordinary run.
    if (name.isEmpty())
        QSKIP("runs only as a child of the two-window tests");
    // The parent's data folder, not this child's own.
    qputenv("XDG_DATA_HOME", qgetenv("VORLEX_TEST_CHILD_DATA"));
    // Created after the switch of folders, so that loading reads the parent's file.
    ConversationStore store;
    QVERIFY(ConversationStore::loadWorkspaceInto(&store, kUri));
    const QString shared = qEnvironmentVariable("VORLEX_TEST_CHILD_SHARED");
    const QString id = shared.isEmpty() ? store.createConversation(name) : shared;
    // For a shared id this fails early if the file did not hold the conversation.
    QVERIFY(store.conversation(id));
    const QString cue = qEnvironmentVariable("VORLEX_TEST_CHILD_CUE");
    if (qEnvironmentVariableIsSet("VORLEX_TEST_CHILD_REWIND")) {
        // Edit and resend of the first message, on the cue.
        QVERIFY(ChatTest::writeFile(cue + QStringLiteral(".loaded"), "loaded"));
        // The wait keeps the event loop running. Its 60 seconds exceed the parent's single waits
        // of 30, because a loaded window may also sit through the start or exit of the other.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(cue); }, 60000));
        QVERIFY(store.rewindToUserMessage(id, QStringLiteral("t-old"), QStringLiteral("new words"), {}));
        store.append(id, ChatTest::row(QStringLiteral("assistant"), QStringLiteral("new answer"), QStringLiteral("t-old")));
        QVERIFY(writeNow(store));
        return;
    }
    store.append(id, ChatTest::row(QStringLiteral("user"), name + QStringLiteral(" asks")));
    if (qEnvironmentVariableIsSet("VORLEX_TEST_CHILD_STREAMING")) {
        // A turn streaming when the other window reads the file; it ends on the cue.
        store.openTurn(id, QStringLiteral("task-streaming"));
        store.appendOpenTurnText(id, QStringLiteral("task-streaming"), QStringLiteral("streamed "));
        // The open turn and its partial text must be on disk before ".loaded" appears, since the
        // parent reads the file as soon as it sees that cue.
        QVERIFY(writeNow(store));
        QVERIFY(ChatTest::writeFile(cue + QStringLiteral(".loaded"), "loaded"));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(cue); }, 60000));
        store.appendOpenTurnText(id, QStringLiteral("task-streaming"), QStringLiteral("words"));
        // The finished answer is added as a row before the turn is closed, and both go out in one
        // write. The file thus never shows a closed turn without its answer.
        store.append(id, ChatTest::row(QStringLiteral("assistant"), QStringLiteral("streamed words")));
        store.closeOpenTurn(id);
        QVERIFY(writeNow(store));
        return;
    }
    store.append(id, ChatTest::row(QStringLiteral("assistant"), name + QStringLiteral(" answers")));
    // This first write is what a window started later reads; the row after the cue is known only
    // to this process until the last write.
    QVERIFY(writeNow(store));
    QVERIFY(ChatTest::writeFile(cue + QStringLiteral(".loaded"), "loaded"));
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(cue); }, 60000));
    store.append(id, ChatTest::row(QStringLiteral("user"), name + QStringLiteral(" asks again")));
    QVERIFY(writeNow(store));
}

VORLEX_TEST_MAIN(TstConversationProcesses)
#include "tst_conversationprocesses.moc"

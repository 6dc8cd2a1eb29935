/*
 * Checks how ChatTranscriptView ties the rows of Task calls to the children they started, and how
 * progress, shell output and endings that name a child find the right row. Many tests are small
 * scripts: run() turns a line of text into a call on the view, and describe() or progressOf()
 * turns the row's payload back into text to compare. The payload is the state that counts; widgets
 * follow it on a later turn of the event loop and are built from it again after the row was
 * scrolled far away. scriptedRun() takes the long way, with a parent and two children in the
 * engine and bridge() turning bus events into the same calls.
 */
#include "app/vorlexapp.h"
#include "core/app/asyncwork.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/outputcut.h"
#include "tests/support/testshots.h"
#include "tests/support/toolgates.h"
#include "tests/ui/transcript/rowparts.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QEnterEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMutex>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QThreadPool>
#include <QToolButton>
#include <QWaitCondition>

using namespace AgentTest;

namespace {

// A file name as the rows show it, set apart for the bidirectional algorithm.
QString iso(const QString &name)
{
    // 0x2068 opens a first-strong isolate and 0x2069 closes it, so a name takes its own direction
    // without reordering the text around it. Comparisons with payload lines need both marks;
    // shownLines() strips them.
    return QChar(0x2068) + name + QChar(0x2069);
}


// An absent key and a value that is not a string both read as an empty string, which describe()
// then prints as "-".
QString str(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

// Used for the start and for the result of a call. The shared id is what makes the second card end
// the first row instead of adding another.
QJsonObject taskCall(const QString &callId, const QString &description = QStringLiteral("look around"))
{
    return {{QStringLiteral("tool_call_id"), callId},
            {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("description"), description},
                                                      {QStringLiteral("subagent_type"), QStringLiteral("explore")}}}};
}

// Runs one line of a script against the view: the calls the chat page makes
// while its sub-agents work.
//   task <call>                    a Task call begins
//   bind <call|-> <child> [conv]   the call's child is known
//   line <child> <0|1> <text>      a plain progress line, done or not
//   event <child> <json>           a progress event as sent
//   shell <child> <text>           shell output of the child
//   result <call> <0|1>            the Task call's own result arrives
//   settle <child> <0|1>           the child ended
//   stop <child>                   the child was stopped by the user
void run(ChatTranscriptView &view, const QString &step)
{
    // `b` is the third word alone, `rest` runs from the third word to the end and `tail` from the
    // fourth, so free text keeps its spaces. "line c1 0 Read · a.cpp" gives a = "c1", b = "0" and
    // tail = "Read · a.cpp".
    const QString op = step.section(QLatin1Char(' '), 0, 0);
    const QString a = step.section(QLatin1Char(' '), 1, 1);
    const QString b = step.section(QLatin1Char(' '), 2, 2);
    const QString rest = step.section(QLatin1Char(' '), 2);
    const QString tail = step.section(QLatin1Char(' '), 3);
    if (op == QLatin1String("task")) {
        view.appendToolCard(QStringLiteral("Task"), taskCall(a), false);
    } else if (op == QLatin1String("bind")) {
        // "-" stands for an empty call id, because an empty word could not be seen in a script.
        // Without a fourth word the conversation is empty, and "bind t1 " with its trailing space
        // gives an empty child.
        view.bindTaskChild(a == QLatin1String("-") ? QString() : a, b, step.section(QLatin1Char(' '), 3, 3));
    } else if (op == QLatin1String("line")) {
        view.appendTaskNestedProgress(a, tail, b == QLatin1String("1"));
    } else if (op == QLatin1String("event")) {
        // The JSON may contain spaces, so it is taken whole from the third word on. Text that does
        // not parse becomes an empty object.
        view.appendTaskNestedProgress(a, QJsonDocument::fromJson(rest.toUtf8()).object());
    } else if (op == QLatin1String("shell")) {
        view.appendTaskNestedShellOutput(a, rest.isEmpty() ? QString() : rest);
    } else if (op == QLatin1String("result")) {
        // The result repeats the call's id and arguments and adds "ok" and "data" to them.
        QJsonObject payload = taskCall(a);
        payload.insert(QStringLiteral("ok"), b == QLatin1String("1"));
        payload.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("final_text"), QStringLiteral("found it")}});
        view.appendToolCard(QStringLiteral("Task"), payload, true);
    } else if (op == QLatin1String("settle")) {
        view.finalizeTaskChild(a, b == QLatin1String("1"));
    } else if (op == QLatin1String("stop")) {
        // A stop by the user is a failed ending with one more flag. That flag is what separates
        // "Stopped" from "Stopped with error" in the status table.
        view.finalizeTaskChild(a, false, true);
    } else {
        // QFAIL marks the test as failed but returns from run() alone; the caller goes on with its
        // next step.
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
    // The row's widgets follow its events on the next turn of the loop.
    QCoreApplication::processEvents();
}

// Returns -1 when no tool row carries the id. Callers that pass the result straight to itemAt()
// therefore need the "task" step to have run before.
int rowOfCall(const ChatTranscriptView &view, const QString &callId)
{
    for (int i = 0; i < view.itemCount(); ++i) {
        if (view.itemAt(i).kind == ChatTranscriptView::Tool && view.itemAt(i).toolCallId == callId)
            return i;
    }
    return -1;
}

// `view` shown with a running Task row "t1" bound to child "c1"; the row's
// index.
int shownTaskRow(ChatTranscriptView &view)
{
    // Expects an empty view. The Task row is then the first one and later rows go behind it, so
    // tests may keep the returned index instead of looking it up again.
    view.setMotionEnabled(false);
    view.resize(640, 600);
    view.show();
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("bind t1 c1"));
    return rowOfCall(view, QStringLiteral("t1"));
}

// "call child conv running done ok progress-count", "-" for empty.
QString describe(const ChatTranscriptView &view, const QString &callId)
{
    const int index = rowOfCall(view, callId);
    // A lost row gives a word that matches no expected description, so the comparison fails with a
    // readable text instead of reading an item at -1.
    if (index < 0)
        return QStringLiteral("missing");
    const ChatTranscriptView::Item &item = view.itemAt(index);
    const auto orDash = [](const QString &s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    // A payload without "ok" counts as ok, since a running call has no result yet. A new row bound
    // to c1 without a conversation therefore reads "t1 c1 - running open ok 0".
    return QStringList{callId,
                       orDash(str(item.payload, "child_task_id")),
                       orDash(str(item.payload, "child_conversation_id")),
                       item.running ? QStringLiteral("running") : QStringLiteral("stopped"),
                       item.done ? QStringLiteral("done") : QStringLiteral("open"),
                       item.payload.value(QStringLiteral("ok")).toBool(true) ? QStringLiteral("ok") : QStringLiteral("err"),
                       QString::number(item.payload.value(QStringLiteral("nested_progress")).toArray().size())}
        .join(QLatin1Char(' '));
}

// Gives one string per entry, with " [done]" behind those that are finished. A row that is not
// there and a row without entries both give an empty list.
QStringList progressOf(const ChatTranscriptView &view, const QString &callId)
{
    QStringList out;
    const int index = rowOfCall(view, callId);
    if (index < 0)
        return out;
    for (const QJsonValue &entry : view.itemAt(index).payload.value(QStringLiteral("nested_progress")).toArray()) {
        const QJsonObject e = entry.toObject();
        out << str(e, "line") + (e.value(QStringLiteral("done")).toBool() ? QStringLiteral(" [done]") : QString());
    }
    return out;
}

// A parent run whose Task calls start real child agent tasks (each holding on
// a gate), in the foreground (waited for) or the background.
struct SubagentRun : AgentFixture<> {
    SubagentRun()
        : AgentFixture(true)
    {
        // Hold keeps its pool thread until its gate opens. Four threads leave room for two held
        // children and both Task calls at the same moment.
        if (auto *pool = engine.findChild<QThreadPool *>(QStringLiteral("AgentToolPool")))
            pool->setMaxThreadCount(4);
        // The tool each child runs. gates.pass() keeps it waiting until the named gate opens; a
        // false return means the call was cancelled, and that becomes a failed result.
        registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("Hold"),
            ToolJsonSchema::objectSchema({{QStringLiteral("gate"), ToolJsonSchema::stringProp(QStringLiteral("gate"))}}),
            [this](const QJsonObject &args, const ToolExecutionContext &ctx) {
                if (!gates.pass(args.value(QStringLiteral("gate")).toString(), ctx))
                    return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool cancelled"));
                return ToolResult::success({{QStringLiteral("held"), true}});
            }));
        // startChild() does not read the description. It travels in the call's arguments, where
        // scriptedRun() uses it to tell the two rows apart.
        registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("Task"),
            ToolJsonSchema::objectSchema(
                {{QStringLiteral("description"), ToolJsonSchema::stringProp(QStringLiteral("description"))},
                 {QStringLiteral("gate"), ToolJsonSchema::stringProp(QStringLiteral("gate"))},
                 {QStringLiteral("background"), ToolJsonSchema::booleanProp(QStringLiteral("background"))}}),
            [this](const QJsonObject &args, const ToolExecutionContext &) { return startChild(args); }));
    }
    ~SubagentRun()
    {
        // The gates are opened first so that held tools can return; otherwise the wait could use
        // up its 10 seconds. Both steps stand in the destructor's body because the tools reach the
        // gates, the mutex and the map through `this`, and those members are still alive here.
        gates.openAll();
        (void)AsyncWork::pool()->waitForDone(10000);
    }

    // On the tool pool: the task manager is reached on its own thread.
    ToolResult startChild(const QJsonObject &args)
    {
        const QString gate = args.value(QStringLiteral("gate")).toString();
        const bool background = args.value(QStringLiteral("background")).toBool();
        const QString conversation = QStringLiteral("conv-") + gate;
        // "_task_id" and "_tool_call_id" come in with the arguments although the tool's schema
        // does not declare them. They tell the child which call started it, which is how a
        // mirrored step can later name its row. The child's plan is a single Hold call on the
        // given gate.
        const QJsonObject input{
            {QStringLiteral("provider"), QStringLiteral("scripted")},
            {QStringLiteral("is_subagent"), true},
            {QStringLiteral("parent_task_id"), args.value(QStringLiteral("_task_id"))},
            {QStringLiteral("parent_tool_call_id"), args.value(QStringLiteral("_tool_call_id"))},
            {QStringLiteral("conversation_id"), conversation},
            {QStringLiteral("allowed_tools"), QJsonArray{QStringLiteral("Hold")}},
            {QStringLiteral("plan"), QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("Hold")},
                                                            {QStringLiteral("input"),
                                                             QJsonObject{{QStringLiteral("gate"), gate}}}}}}};
        TaskCreateResult created;
        // The call blocks this pool thread until the lambda has run on the thread of `tasks`.
        // `created` is captured by reference, so the wait also guarantees that it is filled before
        // it is read and alive while it is written. Called from that same thread, a blocking
        // queued call would deadlock.
        QMetaObject::invokeMethod(
            &tasks,
            [this, &created, input] {
                TaskCreateRequest request;
                request.type = QStringLiteral("agent");
                request.input = input;
                created = tasks.createTask(request);
            },
            Qt::BlockingQueuedConnection);
        if (!created.ok)
            return ToolResult::fail(500, created.code, created.message);
        {
            // The map is written on a pool thread and read by the test through child(), so both
            // take the mutex. The inner block releases it before the result is built.
            QMutexLocker lock(&mutex);
            children.insert(gate, created.task.id);
        }
        // Returns as soon as the child exists and does not wait for its end. bridge() reads
        // "task_id" and "conversation_id" from this data to bind the row; "background" tells
        // whether the parent waits for the child.
        return ToolResult::success({{QStringLiteral("accepted"), true},
                                    {QStringLiteral("task_id"), created.task.id},
                                    {QStringLiteral("conversation_id"), conversation},
                                    {QStringLiteral("background"), background}},
                                   202);
    }

    // Gives an empty string until startChild() has stored the id for that gate; scriptedRun()
    // polls for that change.
    QString child(const QString &gate)
    {
        QMutexLocker lock(&mutex);
        return children.value(gate);
    }

    QString startParent(const QJsonArray &calls)
    {
        TaskCreateRequest request;
        request.type = QStringLiteral("agent");
        // Both Task calls sit in the "tool_calls" of a single plan step, so the parent has two
        // children going at the same time.
        request.input = {{QStringLiteral("provider"), QStringLiteral("scripted")},
                         {QStringLiteral("allowed_tools"), QJsonArray{QStringLiteral("Task"), QStringLiteral("Hold")}},
                         {QStringLiteral("plan"), QJsonArray{QJsonObject{{QStringLiteral("tool_calls"), calls}}}}};
        const TaskCreateResult created = tasks.createTask(request);
        // An empty id means that the task was not created; the caller checks this before waiting
        // for anything.
        return created.ok ? created.task.id : QString();
    }

    QString statusOf(const QString &id) const
    {
        // An id the manager does not find gives "missing", so a check that waits for "completed"
        // just keeps trying until its time is up.
        const TaskActionResult r = tasks.getTask(id);
        return r.ok ? taskStatusToString(r.task.status) : QStringLiteral("missing");
    }

    Gates gates;
    QMutex mutex;
    // Child task ids by gate name, guarded by the mutex above.
    QHash<QString, QString> children;
};

// What the chat page does with the parent's events: tool rows, the child's
// binding when the engine starts waiting for it, its mirrored steps, and the
// result step that settles a child and binds the call after it finished.
void bridge(ChatTranscriptView &view, const QString &parent, const BusEvent &event)
{
    // Events that carry another task's id, such as a child's own, are dropped. A child's steps
    // reach the row through the parent's "agent.subagent_progress" events instead.
    if (event.taskId != parent)
        return;
    const QJsonObject &p = event.payload;
    const QString tool = str(p, "tool");
    if (event.type == QLatin1String("agent.tool_planned")) {
        view.appendToolCard(tool, p, false);
    } else if (event.type == QLatin1String("agent.waiting_tool")) {
        view.bindTaskChild(str(p, "tool_call_id"), str(p, "child_task_id"), str(p, "child_conversation_id"));
    } else if (event.type == QLatin1String("agent.subagent_progress")) {
        const QString step = str(p, "parent_event");
        // A mirrored step names the call that started its child: the row is
        // bound before the engine reports that it waits for the child.
        if (!str(p, "parent_tool_call_id").isEmpty())
            view.bindTaskChild(str(p, "parent_tool_call_id"), str(p, "child_task_id"), str(p, "conversation_id"));
        // Steps of other kinds have done their work by naming the child above; they add no line to
        // the row.
        if (step != QLatin1String("agent.tool_planned") && step != QLatin1String("agent.tool_finished"))
            return;
        // No finished line is passed on: the view makes one from the tool and the path. If the
        // arguments have no path, value() is undefined and QJsonObject leaves the key out.
        view.appendTaskNestedProgress(
            str(p, "child_task_id"),
            QJsonObject{{QStringLiteral("tool"), tool},
                        {QStringLiteral("path"), p.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("path"))},
                        {QStringLiteral("done"), step == QLatin1String("agent.tool_finished")}});
    } else if (event.type == QLatin1String("agent.tool_finished")) {
        const QJsonObject data = p.value(QStringLiteral("data")).toObject();
        // A finish marked "ui_early" updates the card but leaves the call open. It returns before
        // settling and binding, so neither happens on such an event.
        if (p.value(QStringLiteral("ui_early")).toBool()) {
            view.appendToolCard(tool, p, false);
            return;
        }
        const QString child = str(data, "task_id");
        // The child is settled first by its own id, then the call gets its result, and last the
        // call is bound by its call id. The binding table runs the same sequence as "settle c1 1",
        // "result t1 1", "bind t1 c1 conv1".
        if (p.value(QStringLiteral("child_settled")).toBool())
            view.finalizeTaskChild(child, p.value(QStringLiteral("ok")).toBool(true));
        view.appendToolCard(tool, p, true);
        // By now the row has finished, so the call id is needed to find it. Results without a
        // "task_id", such as those of other tools, bind nothing.
        if (!child.isEmpty())
            view.bindTaskChild(str(p, "tool_call_id"), child, str(data, "conversation_id"));
    }
}

} // namespace

// The tests go from what the payload holds, through what the row's widgets show and do, to a whole
// run in the engine and pictures. Each run builds a view of its own, so the short ids t1 and c1
// can be used again and again.
class TestSubagentRows : public QObject {
    Q_OBJECT
private slots:
    void binding_data();
    void binding();
    void progress_data();
    void progress();
    void shellOutput();
    void shellBurst_data();
    void shellBurst();
    void keptShellStartsOnAWholeSequence_data();
    void keptShellStartsOnAWholeSequence();
    void rebuiltRowShowsItsShellOutput();
    void nestedShellKeepsItsCountToTheEnd_data();
    void nestedShellKeepsItsCountToTheEnd();
    void status_data();
    void status();
    void shownLines_data();
    void shownLines();
    void stopOnHover();
    void clickOpensChild();
    void rebuiltRowKeepsItsChild();
    void scriptedRun();
    void shots_data();
    void shots();
};

void TestSubagentRows::binding_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("rows"); // describe() of t1, t2

    // The trailing space in "bind t1 " makes the third word empty, so the view gets a valid call
    // id with an empty child id.
    QTest::newRow("empty child id binds nothing, even with a matching call id")
        << QStringList{"task t1", "bind t1 "} << QStringList{"t1 - - running open ok 0"};
    QTest::newRow("call id binds its own row among two")
        << QStringList{"task t1", "task t2", "bind t1 c1 conv1"}
        << QStringList{"t1 c1 conv1 running open ok 0", "t2 - - running open ok 0"};
    // When "early" arrives nobody is bound to c1, so it lands on the newest unbound row, t2. The
    // later binding does not move it: t1 ends up with "later" and t2 keeps "early", one entry
    // each.
    QTest::newRow("unbound progress goes to the newer row, then to the bound older one")
        << QStringList{"task t1", "task t2", "line c1 0 early", "bind t1 c1", "line c1 0 later"}
        << QStringList{"t1 c1 - running open ok 1", "t2 - - running open ok 1"};
    // t2 is newer but already has a child, so the unknown id "zz" falls back to t1.
    QTest::newRow("unknown call id takes the newest unbound running row")
        << QStringList{"task t1", "task t2", "bind t2 c2", "bind zz c1"}
        << QStringList{"t1 c1 - running open ok 0", "t2 c2 - running open ok 0"};
    // t1 ends with a1 and a2. t2 has b1, the entry its shell output makes, and b2, so its count is
    // 3. Settling c1 in between must leave t2 running.
    QTest::newRow("two children at once, events interleaved")
        << QStringList{"task t1", "task t2", "bind t1 c1", "bind t2 c2", "line c2 0 b1", "line c1 0 a1",
                       "line c1 1 a2", "shell c2 make", "settle c1 1", "line c2 1 b2"}
        << QStringList{"t1 c1 - stopped done ok 2", "t2 c2 - running open ok 3"};
    // The result has already ended the row, yet settling still finds it by child id, and its
    // failure replaces the "ok" the result brought.
    QTest::newRow("settling finds a row no longer running")
        << QStringList{"task t1", "bind t1 c1", "result t1 1", "settle c1 0"}
        << QStringList{"t1 c1 - stopped done err 0"};
    QTest::newRow("finalize twice leaves ok false")
        << QStringList{"task t1", "bind t1 c1", "settle c1 1", "settle c1 0"}
        << QStringList{"t1 c1 - stopped done err 0"};
    // A settled row takes no more lines, not even from its own child. The line is then treated
    // like one from an unknown child and goes to t2, which is running and unbound.
    QTest::newRow("progress of a settled child goes to a running unbound row")
        << QStringList{"task t1", "bind t1 c1", "settle c1 1", "task t2", "line c1 0 stray"}
        << QStringList{"t1 c1 - stopped done ok 0", "t2 - - running open ok 1"};
    // The same stray line with no such row to go to: it disappears, and the settled row still
    // counts 0 entries.
    QTest::newRow("progress of a settled child is dropped without one")
        << QStringList{"task t1", "bind t1 c1", "settle c1 1", "line c1 0 stray"}
        << QStringList{"t1 c1 - stopped done ok 0"};
    // The chat page's result step binds the call once it finished.
    QTest::newRow("result step binds its finished row, not the other running one")
        << QStringList{"task t1", "task t2", "bind t1 c1", "bind t2 c2", "settle c1 1", "result t1 1",
                       "bind t1 c1 conv1"}
        << QStringList{"t1 c1 conv1 stopped done ok 0", "t2 c2 - running open ok 0"};
    // t2 finishes before it is bound, so the call id alone leads to it. t1 is still running at
    // that moment and must keep c1 instead of being given c2.
    QTest::newRow("background call bound after it finished keeps the foreground row's child")
        << QStringList{"task t1", "task t2", "bind t1 c1", "result t2 1", "bind t2 c2 conv2"}
        << QStringList{"t1 c1 - running open ok 0", "t2 c2 conv2 stopped done ok 0"};
    // The first child a row gets is final: c9 changes nothing, not even when the right call id is
    // given.
    QTest::newRow("a row bound to another child is never rebound")
        << QStringList{"task t1", "bind t1 c1", "bind t1 c9"} << QStringList{"t1 c1 - running open ok 0"};
    // c9 finds no unbound row to take, so its later line has nowhere to go and t1 still counts 0
    // entries.
    QTest::newRow("an unknown call id never takes a row bound to another child")
        << QStringList{"task t1", "bind t1 c1", "bind zz c9", "line c9 0 lost"}
        << QStringList{"t1 c1 - running open ok 0"};
    // The first binding came without a conversation. Naming the same child again fills it in
    // rather than being turned away as a second binding.
    QTest::newRow("binding the same child again adds its conversation")
        << QStringList{"task t1", "bind t1 c1", "bind t1 c1 conv1"} << QStringList{"t1 c1 conv1 running open ok 0"};
}

void TestSubagentRows::binding()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, rows);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    for (const QString &step : steps)
        run(view, step);
    // The expected rows are t1, t2 and so on by position, so the order of the list has to follow
    // the numbers of the calls.
    for (int i = 0; i < rows.size(); ++i)
        QCOMPARE(describe(view, QStringLiteral("t%1").arg(i + 1)), rows.at(i));
}

void TestSubagentRows::progress_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("entries");

    // Only the file name of the path is used, wrapped in the isolate marks, so "src/main.cpp"
    // becomes "Read · main.cpp" with the marks around main.cpp.
    QTest::newRow("tool and path make the line")
        << QStringList{R"(event c1 {"tool":"Read","path":"src/main.cpp"})"} << QStringList{"Read · " + iso("main.cpp")};
    QTest::newRow("a path alone shows its file name")
        << QStringList{R"(event c1 {"path":"src/deep/util.cpp"})"} << QStringList{iso("util.cpp")};
    QTest::newRow("an event with only a kind is ignored") << QStringList{R"(event c1 {"kind":"shell"})"} << QStringList{};
    // The second event finds an open entry of the same tool and is merged into it. The entry takes
    // over the done state but keeps its first text, "Shell · make", although the event said "make
    // test".
    QTest::newRow("same tool merges into the first line and turns done")
        << QStringList{R"(event c1 {"tool":"Shell","line":"Shell · make"})",
                       R"(event c1 {"tool":"Shell","line":"Shell · make test","done":true})"}
        << QStringList{"Shell · make [done]"};
    // Same text, now done: the open entry is closed and no second one is added.
    QTest::newRow("a done repeat of the open line adds nothing")
        << QStringList{"line c1 0 Read · a.cpp", "line c1 1 Read · a.cpp"} << QStringList{"Read · a.cpp [done]"};
    // The leading word Read matches but the text differs, so the done line does two things: it
    // closes the open entry for a.cpp and adds its own for b.cpp.
    QTest::newRow("a done line closes the open one with the same leading word")
        << QStringList{"line c1 0 Read · a.cpp", "line c1 1 Read · b.cpp"}
        << QStringList{"Read · a.cpp [done]", "Read · b.cpp [done]"};
    QTest::newRow("a done line of another word leaves the open one")
        << QStringList{"line c1 0 Read · a.cpp", "line c1 1 Grep · TODO"}
        << QStringList{"Read · a.cpp", "Grep · TODO [done]"};
    // The limit of 96 includes the ellipsis: 95 letters and the one character 0x2026.
    QTest::newRow("a long line is cut to 96 characters")
        << QStringList{"line c1 0 " + QString(200, QLatin1Char('x'))}
        << QStringList{QString(95, QLatin1Char('x')) + QChar(0x2026)};
    QTest::newRow("control characters and line breaks fold into one line")
        << QStringList{"line c1 0 first\nsecond\tthird"} << QStringList{"first second third"};
    // 37 steps go in and the expected list begins at step 2, so 36 entries are kept and the oldest
    // goes first. They are sent as done, which leaves no open entry for the next step to close or
    // merge with.
    QStringList many;
    for (int i = 1; i <= 37; ++i)
        many << QStringLiteral("line c1 1 step %1").arg(i);
    QStringList newest;
    for (int i = 2; i <= 37; ++i)
        newest << QStringLiteral("step %1 [done]").arg(i);
    QTest::newRow("the 37th entry drops the oldest") << many << newest;
}

void TestSubagentRows::progress()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, entries);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    // The row is bound before the steps run, so an event for c1 goes to t1 by its child and not by
    // the fallback for unbound rows.
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("bind t1 c1"));
    for (const QString &step : steps)
        run(view, step);
    QCOMPARE(progressOf(view, QStringLiteral("t1")), entries);
}

void TestSubagentRows::shellOutput()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("bind t1 c1"));
    view.appendTaskNestedShellOutput(QStringLiteral("c1"), QStringLiteral("   \n"));
    const ChatTranscriptView::Item &item = view.itemAt(rowOfCall(view, QStringLiteral("t1")));
    // Blank output is stored exactly as it came and marks the shell as active, but it makes no
    // progress entry, since there is no text to put on a line.
    QCOMPARE(str(item.payload, "nested_shell_output"), QStringLiteral("   \n"));
    QVERIFY(item.payload.value(QStringLiteral("nested_shell_active")).toBool());
    QCOMPARE(progressOf(view, QStringLiteral("t1")), QStringList{});

    QString all = QStringLiteral("   \n");
    // About 33000 characters in all, more than the row keeps, so the beginning has to go. The
    // number and the changing letter make each line distinct, which lets the comparison notice a
    // lost or doubled one.
    for (int i = 0; i < 300; ++i) {
        const QString chunk = QStringLiteral("line %1 ").arg(i) + QString(100, QLatin1Char('a' + i % 26)) + '\n';
        all += chunk;
        view.appendTaskNestedShellOutput(QStringLiteral("c1"), chunk);
    }
    // Before the loop turns, the widgets have not followed yet.
    QWidget *row = view.itemAt(rowOfCall(view, QStringLiteral("t1"))).content;
    auto *terminal = part<QPlainTextEdit>(row, "chatToolTerminal");
    QVERIFY(terminal);
    QVERIFY(!terminal->toPlainText().contains(QStringLiteral("line 299 ")));
    QCoreApplication::processEvents();
    const QString kept = str(view.itemAt(rowOfCall(view, QStringLiteral("t1"))).payload, "nested_shell_output");
    // Its newest whole lines after the cut's line, the count exact.
    const QString fault = OutputCut::fault(kept, all, 0, ChatTranscriptView::kNestedShellKept);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY(kept.startsWith(QStringLiteral("... [")));
    // All chunks merge into one open "Shell" entry keeping the first chunk's line.
    QCOMPARE(progressOf(view, QStringLiteral("t1")),
             QStringList{QStringLiteral("Shell · line 0 ") + QString(56, QLatin1Char('a')) + QChar(0x2026)});
    QVERIFY(!terminal->isHidden());
    // The last chunk ended in a line break, hence trimmed(). 299 % 26 is 13, so the last line
    // consists of the letter n.
    QVERIFY(terminal->toPlainText().trimmed().endsWith(QStringLiteral("line 299 ") + QString(100, QLatin1Char('a' + 299 % 26))));
    // A chunk or two after that join the terminal's text as they are.
    view.appendTaskNestedShellOutput(QStringLiteral("c1"), QStringLiteral("tail one\n"));
    view.appendTaskNestedShellOutput(QStringLiteral("c1"), QStringLiteral("tail two\n"));
    QCoreApplication::processEvents();
    // The terminal may end with or without the final line break. Either way the two tails must
    // come last, in the order they were sent.
    QVERIFY(terminal->toPlainText().endsWith(QStringLiteral("line 299 ") + QString(100, QLatin1Char('a' + 299 % 26))
                                             + QStringLiteral("\ntail one\ntail two\n"))
            || terminal->toPlainText().endsWith(QStringLiteral("\ntail one\ntail two")));
    // The baseline for the two calls at the end, neither of which may change the stored output.
    const QString all2 = str(view.itemAt(rowOfCall(view, QStringLiteral("t1"))).payload, "nested_shell_output");
    QVERIFY(OutputCut::fault(all2, all + QStringLiteral("tail one\ntail two\n"), 0, ChatTranscriptView::kNestedShellKept)
                .isEmpty());

    // Output of an unknown child or an empty chunk changes nothing.
    view.appendTaskNestedShellOutput(QStringLiteral("c1"), QString());
    view.appendTaskNestedShellOutput(QString(), QStringLiteral("x"));
    QCOMPARE(str(view.itemAt(rowOfCall(view, QStringLiteral("t1"))).payload, "nested_shell_output"), all2);
}

// Chunks reach the row's widgets once per turn of the event loop, however
// many arrive in between; the payload (what the conversation keeps) holds the
// kept output as soon as it is read.
void TestSubagentRows::shellBurst_data()
{
    // {3, 5} stands for three chunks, a turn of the loop, five more chunks and another turn.
    QTest::addColumn<QList<int>>("turns"); // chunks per turn of the event loop
    QTest::addColumn<int>("chunkSize");

    QTest::newRow("one burst past the kept length") << QList<int>{400} << 100;
    QTest::newRow("one burst below the kept length") << QList<int>{40} << 100;
    // The parentheses matter: QList<int>(300, 1) is a list of 300 ones, while braces would make a
    // list of the two numbers 300 and 1.
    QTest::newRow("a turn for every chunk past the kept length") << QList<int>(300, 1) << 100;
    QTest::newRow("bursts of a few chunks") << QList<int>{3, 5, 2, 7, 90, 1, 1, 120} << 100;
    QTest::newRow("a burst then chunks longer than the kept length") << QList<int>{50, 1, 1} << 30000;
    // Two such chunks together are already longer than what is kept, so from the second turn on
    // there is something to cut in every turn.
    QTest::newRow("a chunk longer than half the kept length per turn") << QList<int>(6, 1) << 13000;
}

void TestSubagentRows::shellBurst()
{
    QFETCH(QList<int>, turns);
    QFETCH(int, chunkSize);
    constexpr int kept = int(ChatTranscriptView::kNestedShellKept);
    ChatTranscriptView view;
    const int index = shownTaskRow(view);
    QString all;
    int n = 0;
    for (const int chunks : std::as_const(turns)) {
        for (int i = 0; i < chunks; ++i, ++n) {
            QString chunk = QStringLiteral("line %1 ").arg(n);
            chunk += QString(qMax(0, chunkSize - int(chunk.size()) - 1), QLatin1Char('a' + n % 26)) + QLatin1Char('\n');
            all += chunk;
            view.appendTaskNestedShellOutput(QStringLiteral("c1"), chunk);
        }
        // Read before the loop turns, as the chat page saves a finished call.
        const QString saved = str(view.itemAt(index).payload, "nested_shell_output");
        QVERIFY2(OutputCut::fault(saved, all, 0, kept).isEmpty(), qPrintable(OutputCut::fault(saved, all, 0, kept)));
        // mergedToolPayload() is a second way to read the row. Merging in an empty object must
        // give back the same output, also before the widgets have caught up.
        QCOMPARE(str(view.mergedToolPayload(QStringLiteral("t1"), QJsonObject()), "nested_shell_output"), saved);
        QCoreApplication::processEvents();
        auto *terminal = part<QPlainTextEdit>(view.itemAt(index).content, "chatToolTerminal");
        QVERIFY(terminal);
        QVERIFY(!terminal->isHidden());
        // The shown text can be compared with the payload directly because these chunks contain no
        // colour sequences and no carriage returns.
        QCOMPARE(terminal->toPlainText(), saved);
    }
    QVERIFY(OutputCut::fault(str(view.itemAt(index).payload, "nested_shell_output"), all, 0, kept).isEmpty());
}

// Output past the kept length keeps its last characters, but never from
// inside a colour sequence or a surrogate pair: the terminal drew the
// sequence's parameters as text, and the colour was lost.
void TestSubagentRows::keptShellStartsOnAWholeSequence_data()
{
    QTest::addColumn<QString>("cutInside"); // what the kept length's first character cuts
    // How many characters of `cutInside` would fall away if the output were simply cut to its last
    // `kept` characters.
    QTest::addColumn<int>("into"); // its characters before the cut

    QTest::newRow("after the escape") << QStringLiteral("\x1b[31m") << 1;
    // The sequence is 7 characters long. Dropping the escape and the bracket would leave "1;31m"
    // to be drawn as plain text.
    QTest::newRow("after the bracket") << QStringLiteral("\x1b[1;31m") << 2;
    QTest::newRow("in the parameters") << QStringLiteral("\x1b[1;31m") << 4;
    QTest::newRow("before the final letter") << QStringLiteral("\x1b[31m") << 4;
    // Bold, italic, underline and true colours in one: its parameters run
    // past 32 characters.
    QTest::newRow("far into a long sequence") << QStringLiteral("\x1b[1;3;4;38;2;255;255;255;48;2;255;255;255;31m") << 36;
    // The sequence is 345 characters long, 2 for its start, 20 times 17 for the colours and 3 for
    // the end. The plain cut falls 15 characters before its end, so its start lies 330 characters
    // further back.
    QTest::newRow("far into a sequence past 256 characters")
        << QStringLiteral("\x1b[") + QStringLiteral("38;2;255;255;255;").repeated(20) + QStringLiteral("31m") << 330;
    // The character takes two QChars. A cut after the first would leave the second half alone at
    // the start of the text.
    QTest::newRow("a surrogate pair") << QString::fromUtf16(u"\U0001F600") << 1;
}

void TestSubagentRows::keptShellStartsOnAWholeSequence()
{
    QFETCH(QString, cutInside);
    QFETCH(int, into);
    constexpr int kept = int(ChatTranscriptView::kNestedShellKept);
    ChatTranscriptView view;
    const int index = shownTaskRow(view);
    // One chunk, one line longer than the kept length, is shown anew from
    // what is kept: its first character, `into` characters into
    // `cutInside`; the cut's line says what went.
    const QString start = QStringLiteral("RED\x1b[0m and plain ");
    // `after` gets kept + into - cutInside.size() characters, which puts the plain cut exactly
    // `into` characters into `cutInside`. For "\x1b[31m" and into = 1 it is kept - 4 long, and the
    // remaining "[31m" fills the other 4.
    const QString after = start + QString(kept + into - cutInside.size() - start.size() - 1, QLatin1Char('x')) + QLatin1Char('\n');
    const QString output = QString(200, QLatin1Char('a')) + cutInside + after;
    // Proves the arithmetic above before the view is involved, so a failure further down cannot
    // come from a cut that fell elsewhere.
    QCOMPARE(output.mid(output.size() - kept), cutInside.mid(into) + after);
    view.appendTaskNestedShellOutput(QStringLiteral("c1"), output);
    const QString saved = str(view.itemAt(index).payload, "nested_shell_output");
    QVERIFY2(OutputCut::fault(saved, output, 0, kept).isEmpty(), qPrintable(OutputCut::fault(saved, output, 0, kept)));
    // With a sequence, the 200 leading letters are omitted and the sequence stays, though this
    // keeps `into` characters more than the limit. With a surrogate pair its two halves go as
    // well, giving 202. mid(1) drops the marker's first character, so the text starts with "...
    // [".
    const bool sequence = cutInside.startsWith(QChar(0x1b));
    // A sequence stays whole; a surrogate pair goes whole.
    QCOMPARE(saved, TextCut::outputMarker(sequence ? 200 : 200 + cutInside.size()).mid(1) + (sequence ? cutInside : QString()) + after);
    QCoreApplication::processEvents();
    auto *terminal = part<QPlainTextEdit>(view.itemAt(index).content, "chatToolTerminal");
    QVERIFY(terminal);
    const QString shown = terminal->toPlainText();
    QVERIFY2(shown.startsWith(QStringLiteral("... [%1 chars omitted").arg(sequence ? 200 : 202)), qPrintable(shown.left(60)));
    if (sequence) {
        // section() from 1 skips the line that tells of the cut. The sequences themselves are not
        // part of the shown text, so "RED" and " and plain " meet directly although a reset stood
        // between them.
        QVERIFY2(shown.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("RED and plain ")), qPrintable(shown.left(200)));
        // The kept sequence still colours what follows it, and only that.
        const QTextBlock second = terminal->document()->begin().next();
        // The first block is the line about the cut, so the output starts in the second. A
        // fragment is a run of text in one format: "RED" must be one by itself, ended by the reset
        // that follows it.
        auto it = second.begin();
        QCOMPARE(it.fragment().text(), QStringLiteral("RED"));
        const QBrush red = it.fragment().charFormat().foreground();
        ++it;
        // There has to be a second fragment before its colour may be read; the iterator must not
        // be used at its end.
        QVERIFY(!it.atEnd());
        QVERIFY(red != it.fragment().charFormat().foreground());
    } else {
        // "RED" comes straight after the cut's line, so no half of the pair is left in front of
        // it.
        QVERIFY(shown.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("RED")));
    }
    // A line after it as long as what is kept: the kept output is that line.
    view.appendTaskNestedShellOutput(QStringLiteral("c1"), QString(kept, QLatin1Char('y')));
    const QString again = str(view.itemAt(index).payload, "nested_shell_output");
    // The count covers the whole first chunk, including the 200 or 202 characters an earlier cut
    // had already taken. The number therefore adds up over several cuts instead of telling of the
    // last one alone.
    QCOMPARE(again, TextCut::outputMarker(output.size()).mid(1) + QString(kept, QLatin1Char('y')));
}

// A row dropped by the virtualisation and built again shows the output it
// had, even when it settled in the same turn as its last chunks.
void TestSubagentRows::rebuiltRowShowsItsShellOutput()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("bind t1 c1 conv1"));
    QString all;
    for (int i = 0; i < 400; ++i) {
        const QString chunk = QStringLiteral("step %1 ").arg(i) + QString(90, QLatin1Char('a' + i % 26)) + QLatin1Char('\n');
        all += chunk;
        view.appendTaskNestedShellOutput(QStringLiteral("c1"), chunk);
    }
    // Called directly and not through run(), which would turn the event loop. This way the row is
    // settled while its last chunks still wait to reach the widgets.
    view.finalizeTaskChild(QStringLiteral("c1"), true);
    const int index = rowOfCall(view, QStringLiteral("t1"));
    QWidget *first = view.itemAt(index).content;
    // Enough rows below to put the Task row far outside the viewport, where its widgets are given
    // up.
    for (int i = 0; i < 80; ++i)
        view.appendSystem(QStringLiteral("filler line %1").arg(i));
    QApplication::processEvents();
    // Each try scrolls to the end again, since the maximum can grow while rows are laid out, and
    // then looks whether the widgets are gone. The outer parentheses keep the macro from taking
    // the comma as the end of its first argument.
    QTRY_VERIFY_WITH_TIMEOUT((view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum()),
                              !view.itemAt(index).content),
                             10000);
    const QString saved = str(view.itemAt(index).payload, "nested_shell_output");
    QVERIFY(OutputCut::fault(saved, all, 0, ChatTranscriptView::kNestedShellKept).isEmpty());

    // The child is already settled with the same outcome, so the repeat leaves the payload's
    // outcome alone and serves to have the row built again.
    run(view, QStringLiteral("settle c1 1"));
    QWidget *row = view.itemAt(index).content;
    QVERIFY(row);
    // `first` is used for comparing addresses and is not read through, because the widget it
    // pointed to has been given up.
    QVERIFY(row != first);
    auto *terminal = part<QPlainTextEdit>(row, "chatToolTerminal");
    QVERIFY(terminal);
    QVERIFY(!terminal->isHidden());
    QCOMPARE(terminal->toPlainText(), saved);
}

void TestSubagentRows::nestedShellKeepsItsCountToTheEnd_data()
{
    QTest::addColumn<QStringList>("commands"); // each command's output, sent in pieces
    QTest::addColumn<QString>("ending");
    QStringList several;
    // Each command's output comes to roughly 33000 characters, more than a row keeps, so a later
    // command pushes out the earlier ones entirely. The lines differ in length, which moves the
    // cut to varying places within a line.
    for (int c = 0; c < 3; ++c) {
        QString out = QStringLiteral("$ make part%1\r\n").arg(c);
        for (int i = 0; i < 900; ++i)
            out += QStringLiteral("part %1 step %2 ").arg(c).arg(i) + QString(i % 40, QLatin1Char('a' + c)) + QStringLiteral("\r\n");
        several << out;
    }
    // 60000 characters without a line break leave no line start to cut at within the part that is
    // kept.
    const QStringList longLine{QStringLiteral("start\n") + QString(60000, QLatin1Char('q'))};
    // One line that is redrawn 12000 times: it has carriage returns and colour sequences but no
    // line break. arg() replaces every %1 in the repeated text, so each copy reads 7%.
    const QStringList progress{QStringLiteral("\x1b[32m%1%\x1b[0m\r").repeated(12000).arg(7)};
    // Three outputs times three endings give nine rows; the ending's name is also the text the
    // test branches on.
    for (const char *ending : {"stopped", "settled", "its result carries the output"}) {
        QTest::newRow(qPrintable(QStringLiteral("several commands, ") + QLatin1String(ending))) << several << QString::fromLatin1(ending);
        QTest::newRow(qPrintable(QStringLiteral("one line longer than the row keeps, ") + QLatin1String(ending)))
            << longLine << QString::fromLatin1(ending);
        QTest::newRow(qPrintable(QStringLiteral("a coloured progress bar, ") + QLatin1String(ending)))
            << progress << QString::fromLatin1(ending);
    }
}

// However the row ends, its nested shell reads as it did while running: one
// cut line whose count is what went, then the newest whole lines.
void TestSubagentRows::nestedShellKeepsItsCountToTheEnd()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, ending);
    constexpr int kept = int(ChatTranscriptView::kNestedShellKept);
    ChatTranscriptView view;
    const int index = shownTaskRow(view);
    QString all;
    for (const QString &output : std::as_const(commands)) {
        // Pieces of 1500 characters take no notice of line ends, so a line can be spread over two
        // of them. mid() returns a shorter last piece when less is left.
        for (qsizetype at = 0; at < output.size(); at += 1500)
            view.appendTaskNestedShellOutput(QStringLiteral("c1"), output.mid(at, 1500));
        all += output;
    }
    QCoreApplication::processEvents();
    const QString running = view.itemAt(index).payload.value(QStringLiteral("nested_shell_output")).toString();
    QVERIFY2(OutputCut::fault(running, all, 0, kept).isEmpty(), qPrintable(OutputCut::fault(running, all, 0, kept)));
    if (ending == QLatin1String("stopped")) {
        // Ends the row from the view's side, without an event about the child.
        view.stopRunningTools();
    } else if (ending == QLatin1String("settled")) {
        run(view, QStringLiteral("settle c1 1"));
    } else {
        // The result is built from the row's own payload, so it carries output that has been cut
        // already. Cutting it again, or putting a second marker on it, would make the count wrong.
        QJsonObject payload = view.itemAt(index).payload;
        payload.insert(QStringLiteral("ok"), true);
        payload.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("final_text"), QStringLiteral("built")}});
        view.appendToolCard(QStringLiteral("Task"), payload, true);
    }
    QCoreApplication::processEvents();
    QVERIFY(!view.isRunningAt(index));
    const QString ended = view.itemAt(index).payload.value(QStringLiteral("nested_shell_output")).toString();
    QVERIFY2(OutputCut::fault(ended, all, 0, kept).isEmpty(),
             qPrintable(OutputCut::fault(ended, all, 0, kept) + QStringLiteral(" | ") + ended.left(120)));
    // Stricter than the check before it: the ending may not change a single character of the
    // stored output.
    QCOMPARE(ended, running);
    auto *terminal = part<ChatToolTerminal>(view.itemAt(index).content, "chatToolTerminal");
    QVERIFY(terminal);
    // Colour sequences and carriage returns make the shown text differ from the payload, so the
    // terminal cannot be compared with `ended` itself. A second terminal given the whole text at
    // once shows what the row should read, however many pieces it was fed in.
    ChatToolTerminal reference;
    reference.setAnsiText(ended);
    QCOMPARE(terminal->toPlainText(), reference.toPlainText());
}

void TestSubagentRows::status_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("dot");
    QTest::addColumn<bool>("canStop");

    // There is nothing to stop before a child is bound, so Stop is not offered although the row is
    // running.
    QTest::newRow("started without a child is starting up") << QStringList{"task t1"} << "Starting up" << "run" << false;
    QTest::newRow("bound and working shows its newest line")
        << QStringList{"task t1", "bind t1 c1 conv1", "line c1 0 Read · a.cpp"} << "Read · a.cpp" << "run" << true;
    QTest::newRow("settled well is completed")
        << QStringList{"task t1", "bind t1 c1", "line c1 1 Read · a.cpp", "settle c1 1"} << "Completed" << "ok"
        << false;
    // With neither a conversation nor a line of progress, nothing shows that the child ever
    // worked, so the failure reads "Couldn't start". One line of progress, as in the next row, is
    // enough to make it "Stopped with error".
    QTest::newRow("failed without progress or conversation could not start")
        << QStringList{"task t1", "bind t1 c1", "settle c1 0"} << "Couldn't start" << "err" << false;
    QTest::newRow("failed after one step stopped with error")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Read · a.cpp", "settle c1 0"} << "Stopped with error"
        << "err" << false;
    QTest::newRow("stopped by the user after one step is stopped")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Read · a.cpp", "stop c1"} << "Stopped" << "err" << false;
    // The later failure comes without the stop flag, so the row has to remember the stop;
    // otherwise the text would change to "Stopped with error".
    QTest::newRow("a failure after the stop leaves it stopped")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Read · a.cpp", "stop c1", "settle c1 0"} << "Stopped"
        << "err" << false;
}

void TestSubagentRows::status()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, statusText);
    QFETCH(QString, dot);
    QFETCH(bool, canStop);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    for (const QString &step : steps)
        run(view, step);
    const ChatTranscriptView::Item &item = view.itemAt(rowOfCall(view, QStringLiteral("t1")));
    // The status is worked out from the item first and then compared with the label, which shows
    // whether a wrong text comes from the evaluation or from a widget that did not follow.
    const SubagentStatus::Result result = SubagentStatus::evaluate(ChatTranscriptView::subagentInputFor(item));
    QCOMPARE(result.statusText, statusText);
    QWidget *row = item.content;
    QVERIFY(row);
    QCOMPARE(part<QLabel>(row, "chatSubagentStatus")->text(), statusText);
    QCOMPARE(part<QWidget>(row, "chatSubagentDot")->property("state").toString(), dot);
    QCOMPARE(row->property("subagentCanStop").toBool(), canStop);
    QCOMPARE(part<QToolButton>(row, "chatToolCancel")->isEnabled(), canStop);
}

void TestSubagentRows::shownLines_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("shown");
    // The event carries a finished line as well as its tool and path. The payload's line has a dot
    // in it, while the row shows "Read a.cpp" without one.
    const QString read = QStringLiteral(R"(event c1 {"line":"Read · a.cpp","tool":"Read","path":"a.cpp","done":true})");
    QTest::newRow("working alone shows") << QStringList{"task t1", "bind t1 c1", "line c1 0 Working"} << "Working";
    // The expected text joins the shown lines with "|". The first Working is followed by a step
    // and goes; the second is the newest line and stays, giving "Read a.cpp|Working".
    QTest::newRow("working between steps goes, the newest stays")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Working", read, "line c1 0 Working"} << "Read a.cpp|Working";
    QTest::newRow("a step after working hides it")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Working", read} << "Read a.cpp";
    // "Thinking" is treated like "Working": once "Subagent finished" comes after it, it is no
    // longer shown.
    QTest::newRow("finished child keeps only its steps")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Working", read, "line c1 0 Thinking",
                       "line c1 1 Subagent finished", "settle c1 1"}
        << "Read a.cpp|Subagent finished";
    QTest::newRow("stopped child keeps what it had done")
        << QStringList{"task t1", "bind t1 c1", "line c1 0 Working", read, "line c1 0 Working",
                       "line c1 1 Subagent stopped", "stop c1"}
        << "Read a.cpp|Subagent stopped";
}

// A bare working line tells of progress only while nothing else does.
void TestSubagentRows::shownLines()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, shown);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    for (const QString &step : steps)
        run(view, step);
    auto *nested = part<QLabel>(view.itemAt(rowOfCall(view, QStringLiteral("t1"))).content, "chatToolNested");
    QVERIFY(!nested->isHidden());
    // The label holds HTML. A text document turns it into plain text with one line per entry, so
    // the check does not depend on the markup.
    QTextDocument document;
    document.setHtml(nested->text());
    QStringList lines = document.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // File names carry the isolate marks, which cannot be seen but would make the comparison fail.
    for (QString &line : lines)
        line.remove(QChar(0x2068)).remove(QChar(0x2069));
    QCOMPARE(lines.join(QLatin1Char('|')), shown);
}

void TestSubagentRows::stopOnHover()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 480);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    QSignalSpy stop(&view, &ChatTranscriptView::cancelChildTaskRequested);
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("task t2"));
    run(view, QStringLiteral("bind t1 c1 conv1"));
    QApplication::processEvents();
    QWidget *bound = view.itemAt(rowOfCall(view, QStringLiteral("t1"))).content;
    QWidget *unbound = view.itemAt(rowOfCall(view, QStringLiteral("t2"))).content;
    auto *cancel = part<QToolButton>(bound, "chatToolCancel");
    QVERIFY(cancel);
    // The button exists from the start and is merely hidden, so the pointer stays good while
    // hovering shows and hides it.
    QVERIFY(cancel->isHidden());

    hover(bound, true);
    QVERIFY(!cancel->isHidden());
    QVERIFY(cancel->isEnabled());
    // A row without a child never offers Stop, hovered or not.
    hover(unbound, true);
    QVERIFY(part<QToolButton>(unbound, "chatToolCancel")->isHidden());

    QTest::mouseClick(cancel, Qt::LeftButton);
    QCOMPARE(stop.size(), 1);
    // The signal carries the id of the child task, c1, and not that of the call or of the
    // conversation.
    QCOMPARE(stop.first().first().toString(), QStringLiteral("c1"));

    hover(bound, false);
    QVERIFY(cancel->isHidden());

    // Once the child has ended there is nothing left to stop, so hovering no longer brings the
    // button out.
    run(view, QStringLiteral("settle c1 1"));
    hover(bound, true);
    QVERIFY(cancel->isHidden());

    // An empty child id emits nothing even when the button is pressed.
    bound->setProperty("childTaskId", QString());
    // The button has to be enabled by hand, because click() does nothing on a disabled one and the
    // empty id would then not be put to the test.
    cancel->setEnabled(true);
    cancel->click();
    QCOMPARE(stop.size(), 1);
}

void TestSubagentRows::clickOpensChild()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 480);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    QSignalSpy open(&view, &ChatTranscriptView::openChildAgentRequested);
    run(view, QStringLiteral("task t1"));
    QApplication::processEvents();
    QWidget *row = view.itemAt(rowOfCall(view, QStringLiteral("t1"))).content;
    auto *verb = part<QLabel>(row, "chatToolVerb");
    QVERIFY(verb);
    // Without a child there is no transcript to open: the click emits nothing, and the label has
    // no tooltip that would promise otherwise.
    QTest::mouseClick(verb, Qt::LeftButton);
    QCOMPARE(open.size(), 0);
    QVERIFY(verb->toolTip().isEmpty());

    // Binding changes the label that is already there, so `verb` is still valid and gains its
    // tooltip, its cursor and its click.
    run(view, QStringLiteral("bind t1 c1 conv1"));
    QCOMPARE(verb->toolTip(), QStringLiteral("Open subagent transcript"));
    QCOMPARE(verb->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(verb, Qt::LeftButton);
    QCOMPARE(open.size(), 1);
    // Opening goes by the conversation, conv1, while Stop goes by the child task, c1.
    QCOMPARE(open.first().first().toString(), QStringLiteral("conv1"));
}

// Rows far from the viewport lose their widgets; a Task row built again shows
// what its payload holds.
void TestSubagentRows::rebuiltRowKeepsItsChild()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("bind t1 c1 conv1"));
    run(view, QStringLiteral("line c1 1 Read · a.cpp"));
    run(view, QStringLiteral("settle c1 1"));
    for (int i = 0; i < 80; ++i)
        view.appendSystem(QStringLiteral("filler line %1").arg(i));
    QApplication::processEvents();
    const int index = rowOfCall(view, QStringLiteral("t1"));
    // The same scroll and check as in rebuiltRowShowsItsShellOutput(): it repeats until the row
    // has lost its widgets.
    QTRY_VERIFY_WITH_TIMEOUT((view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum()),
                              !view.itemAt(index).content),
                             10000);

    // A late event for the child realises its row again.
    run(view, QStringLiteral("settle c1 1"));
    QWidget *row = view.itemAt(index).content;
    QVERIFY(row);
    // The old widgets and their properties are gone, so the status, the conversation and the child
    // id can only have come from the payload.
    QCOMPARE(part<QLabel>(row, "chatSubagentStatus")->text(), QStringLiteral("Completed"));
    QCOMPARE(row->property("childConversationId").toString(), QStringLiteral("conv1"));
    QCOMPARE(row->property("childTaskId").toString(), QStringLiteral("c1"));
}

void TestSubagentRows::scriptedRun()
{
    SubagentRun f;
    QVERIFY(f.ok);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 600);
    view.show();
    QString parent;
    // `parent` is captured by reference because its id is not known until startParent() returns.
    // Naming the view as context makes bridge() run on the view's thread, whichever thread
    // publishes the event.
    connect(&f.bus, &EventBus::eventPublished, &view,
            [&view, &parent](const BusEvent &event) { bridge(view, parent, event); });
    // The gate's name does triple duty: it holds the child, it is the key for child(), and it
    // gives the conversation id "conv-fg".
    const QJsonObject fg{{QStringLiteral("description"), QStringLiteral("foreground")},
                         {QStringLiteral("gate"), QStringLiteral("fg")}};
    const QJsonObject bg{{QStringLiteral("description"), QStringLiteral("background")},
                         {QStringLiteral("gate"), QStringLiteral("bg")},
                         {QStringLiteral("background"), true}};
    parent = f.startParent({QJsonObject{{QStringLiteral("tool"), QStringLiteral("Task")}, {QStringLiteral("input"), fg}},
                            QJsonObject{{QStringLiteral("tool"), QStringLiteral("Task")}, {QStringLiteral("input"), bg}}});
    QVERIFY(!parent.isEmpty());
    // The ids exist once the Task tools have run on the pool, so they are waited for before they
    // are read.
    QTRY_VERIFY_WITH_TIMEOUT(!f.child(QStringLiteral("fg")).isEmpty() && !f.child(QStringLiteral("bg")).isEmpty(), 10000);
    const QString fgChild = f.child(QStringLiteral("fg"));
    const QString bgChild = f.child(QStringLiteral("bg"));
    QTRY_COMPARE_WITH_TIMEOUT(view.itemCount(), 2, 10000);
    // Rows are found by description because the test neither chooses the call ids nor relies on
    // which of the two rows comes first.
    const auto rowFor = [&view](const QString &description) -> int {
        for (int i = 0; i < view.itemCount(); ++i) {
            if (ChatToolView::argsOf(view.itemAt(i).payload).value(QStringLiteral("description")).toString()
                == description)
                return i;
        }
        return -1;
    };
    const auto childOf = [&view](int index) { return str(view.itemAt(index).payload, "child_task_id"); };
    QTRY_VERIFY_WITH_TIMEOUT(rowFor(QStringLiteral("foreground")) >= 0 && rowFor(QStringLiteral("background")) >= 0,
                             10000);
    const int fgRow = rowFor(QStringLiteral("foreground"));
    const int bgRow = rowFor(QStringLiteral("background"));
    // Both rows are checked against the ids recorded by startChild(), so two children bound the
    // wrong way round would be noticed.
    QTRY_COMPARE_WITH_TIMEOUT(childOf(fgRow), fgChild, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(childOf(bgRow), bgChild, 10000);
    QCOMPARE(str(view.itemAt(fgRow).payload, "child_conversation_id"), QStringLiteral("conv-fg"));
    // The foreground child is still held at its gate, so its row must be running although it is
    // bound already.
    QVERIFY(view.itemAt(fgRow).running);
    // The foreground child's first step reached its row.
    QTRY_VERIFY_WITH_TIMEOUT(progressOf(view, view.itemAt(fgRow).toolCallId).join(QLatin1Char('\n')).contains(
                                 QStringLiteral("Hold")),
                             10000);

    // The background child is let go first and ends while the foreground one is still held.
    // Opening the second gate then lets the parent finish as well.
    f.gates.open(QStringLiteral("bg"));
    QTRY_COMPARE_WITH_TIMEOUT(f.statusOf(bgChild), QStringLiteral("completed"), 10000);
    f.gates.open(QStringLiteral("fg"));
    QTRY_COMPARE_WITH_TIMEOUT(f.statusOf(parent), QStringLiteral("completed"), 10000);
    QApplication::processEvents();
    const ChatTranscriptView::Item &done = view.itemAt(fgRow);
    QVERIFY(done.done);
    QVERIFY(!done.running);
    // The endings must not have changed which child belongs to which row.
    QCOMPARE(childOf(fgRow), fgChild);
    QCOMPARE(childOf(bgRow), bgChild);
    QCOMPARE(part<QLabel>(done.content, "chatSubagentStatus")->text(), QStringLiteral("Completed"));
    QVERIFY(part<QToolButton>(done.content, "chatToolCancel")->isHidden());
}

void TestSubagentRows::shots_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::newRow("light") << AppSettings::ThemeMode::Light;
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark;
}

void TestSubagentRows::shots()
{
    QFETCH(AppSettings::ThemeMode, mode);
    // The theme is set before the view is made, so its rows are built with it.
    VorlexApp::instance()->settings()->setThemeMode(mode);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 520);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    // Three rows for three looks: t1 gets progress lines, t2 shell output, and t3 a failure after
    // one step.
    run(view, QStringLiteral("task t1"));
    run(view, QStringLiteral("task t2"));
    run(view, QStringLiteral("task t3"));
    run(view, QStringLiteral("bind t1 c1 conv1"));
    run(view, QStringLiteral("bind t2 c2 conv2"));
    run(view, QStringLiteral("bind t3 c3"));
    run(view, QStringLiteral(R"(event c1 {"tool":"Read","path":"src/main.cpp","done":true})"));
    run(view, QStringLiteral(R"(event c1 {"tool":"Grep","line":"Grep · TODO"})"));
    // run() splits at spaces, so the line breaks and brackets of the output reach the view
    // unchanged.
    run(view, QStringLiteral("shell c2 $ make -j3\n[1/3] Building CXX object a.o\n[2/3] Building CXX object b.o\n"));
    run(view, QStringLiteral("line c3 0 Read · a.cpp"));
    run(view, QStringLiteral("settle c3 0"));
    QApplication::processEvents();
    // The type chip keeps its own width; the rest of the header stays free.
    for (const char *task : {"t1", "t2", "t3"}) {
        auto *chip = part<QLabel>(view.itemAt(rowOfCall(view, QLatin1String(task))).content, "chatSubagentChip");
        QVERIFY(chip && chip->isVisible());
        QCOMPARE(chip->width(), chip->sizeHint().width());
    }
    // Hovering brings out the Stop button of t1, so the picture includes it.
    hover(view.itemAt(rowOfCall(view, QStringLiteral("t1"))).content, true);
    QApplication::processEvents();
    QVERIFY(TestShots::save(&view, QStringLiteral("chat-widgets"), QStringLiteral("task-rows-%1").arg(QString::fromUtf8(QTest::currentDataTag()))));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestSubagentRows)
#include "tst_subagentrows.moc"

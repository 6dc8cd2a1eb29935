#include "core/app/applog.h"
#include "core/shell/commandpolicy.h"
#include "core/tools/toolarguments.h"
#include "core/events/eventbus.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtConcurrent>
#include <QTest>

#include <atomic>
#include <limits>

namespace {

class NamedTool final : public ITool {
public:
    // The destroyed counter is borrowed and must still exist when the tool dies; null means nobody
    // is counting.
    explicit NamedTool(QString name, QJsonObject outputSchema = {}, int *destroyed = nullptr)
        : m_name(std::move(name))
        , m_outputSchema(std::move(outputSchema))
        , m_destroyed(destroyed)
    {
    }
    ~NamedTool() override
    {
        // The increment is not atomic, so a test reads the counter only at points where no other
        // thread can be destroying the tool.
        if (m_destroyed)
            ++*m_destroyed;
    }
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = m_name;
        d.description = QStringLiteral("tool %1").arg(m_name);
        d.outputSchema = m_outputSchema;
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        // Returns the tool's own name and not the one it was called by, so a call through an alias
        // shows which tool ran: invoking "cat" gives "Read".
        return ToolResult::success({{QStringLiteral("name"), m_name}});
    }

private:
    QString m_name;
    QJsonObject m_outputSchema;
    int *m_destroyed = nullptr;
};

// Reads through the workspace's backend as the file tools do.
class BackendReadTool final : public ITool {
public:
    explicit BackendReadTool(WorkspaceService *workspace)
        : m_workspace(workspace)
    {
    }
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = QStringLiteral("backend_read");
        d.description = QStringLiteral("reads one file");
        return d;
    }
    ToolResult execute(const QJsonObject &arguments, const ToolExecutionContext &) override
    {
        // The backend is looked up on every call and not kept in the tool, so a call works with
        // whatever the workspace holds at that moment.
        IFileBackend *backend = m_workspace->fileBackend();
        if (!backend)
            return ToolResult::fail(500, QStringLiteral("no_backend"), QStringLiteral("no backend"));
        const FileIoResult read = backend->read(arguments.value(QStringLiteral("path")).toString(), 0, -1);
        return ToolResult::success({{QStringLiteral("text"), QString::fromUtf8(read.data)}});
    }

private:
    WorkspaceService *m_workspace;
};

std::unique_ptr<ITool> tool(const QString &name)
{
    return std::make_unique<NamedTool>(name);
}

// Gives the name of the tool that a lookup reaches, which differs from the name asked for when an
// alias or a folded spelling matched. An unknown name gives a null string, which Qt compares equal
// to the "" used in the tables.
QString resolvedName(const ToolRegistry &registry, const QString &name)
{
    const ToolRegistry::ToolPtr t = registry.find(name);
    return t ? t->definition().name : QString();
}

// Keeps the order and the length of the schema list: an entry without a function name becomes an
// empty string and is not skipped, so a malformed entry fails the comparison.
QStringList functionNames(const QJsonArray &tools)
{
    QStringList out;
    for (const QJsonValue &v : tools)
        out << v.toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("name")).toString();
    return out;
}

} // namespace

// Q_OBJECT in a source file is why the generated .moc is included at the very end; without it the
// slots would have no meta-object code.
class TestRegistry : public QObject {
    Q_OBJECT
private slots:
    void jsonByteSizeMatchesWrittenJson_data();
    void jsonByteSizeMatchesWrittenJson();
    void utf8StringMatchesEncodedText_data();
    void utf8StringMatchesEncodedText();
    void resolution_data();
    void resolution();
    void ambiguousFoldedNameResolvesToNothing();
    void registrationRejects();
    void aliases();
    void unregisterKeepsAliases();
    void threadsThatCalledKeepNoUnregisteredTool_data();
    void threadsThatCalledKeepNoUnregisteredTool();
    void loaderFillsTheTablesBeforeFirstUse_data();
    void loaderFillsTheTablesBeforeFirstUse();
    void loaderRunsOnceForThreadsCallingAtOnce();
    void callKeepsItsBackendThroughARemoteClose();
    void catalogue();
    void openaiSchema();
    void schemaCacheIsRebuiltAfterChange();
    void remoteEndpoint();
    void readOnlyCommands_data();
    void readOnlyCommands();
};

void TestRegistry::jsonByteSizeMatchesWrittenJson_data()
{
    // The rows hold only inputs. The expected size comes from Qt's own writer, so odd cases such
    // as lone surrogates need no hand-made answer here.
    QTest::addColumn<QJsonObject>("object");
    QTest::newRow("empty") << QJsonObject();
    // The blank after \x7f matters: without it the "e" of "end" would be read as one more hex
    // digit of the escape.
    QTest::newRow("escapes") << QJsonObject{{"a\"b", QStringLiteral("q\"\\/\b\f\n\r\t\x01\x1f\x7f end")}};
    QTest::newRow("non-ASCII") << QJsonObject{{"k", QStringLiteral("é€ 😀 \u00a0")}, {"ключ", QStringLiteral("значение")}};
    // The "x" keeps the high and the low surrogate apart; side by side they would form one valid
    // character.
    QTest::newRow("lone surrogates") << QJsonObject{{"k", QString(QChar(0xd800)) + QStringLiteral("x") + QChar(0xdc00)}};
    // The largest qint64 has no exact double, so "max" rounds up to 9223372036854775808, one more
    // than a qint64 can hold.
    QTest::newRow("scalars") << QJsonObject{{"i", 42},   {"neg", -7},        {"d", 0.1},   {"big", 1e300},
                                            {"t", true}, {"f", false},       {"n", QJsonValue()},
                                            {"max", double(std::numeric_limits<qint64>::max())}};
    // 70000 characters is more than a 16-bit length can count. The quote, the control character
    // and the line feed near the start make sure that long text is still checked for escapes.
    QString large(70000, QLatin1Char('x'));
    large[10] = QLatin1Char('"');
    large[20] = QLatin1Char('\x01');
    large[30] = QLatin1Char('\n');
    QTest::newRow("large ASCII text") << QJsonObject{{"content", large}};
    QTest::newRow("large text beyond Latin-1") << QJsonObject{{"content", large + QStringLiteral("€😀")}};
    QTest::newRow("large text, lone surrogate") << QJsonObject{{"content", large + QChar(0xd800)}};
    // These three are valid characters of three UTF-8 bytes each. U+FFFD is also what encoders put
    // in place of broken text, so here a real one has to be counted as ordinary text.
    QTest::newRow("large text, replacement character")
        << QJsonObject{{"content", large + QChar(0xfffd) + QChar(0xf000) + QChar(0xfeff)}};
    QString edges(64, QLatin1Char('y'));
    // Odd positions get a backslash, written as two bytes, and even ones a control character,
    // written as six. The 64 characters therefore take 58 + 4*2 + 2*6 = 78 bytes between the
    // quotes, and the first 17 take 14 + 2 + 2*6 = 28.
    for (const int at : {0, 15, 16, 31, 47, 63})
        edges[at] = at % 2 ? QLatin1Char('\\') : QLatin1Char('\x02');
    QTest::newRow("escapes at block edges") << QJsonObject{{"e", edges}, {"f", edges.left(17)}};
    // A conversion to Latin-1 writes a question mark for each character it cannot hold; real
    // question marks must still count as one plain byte each.
    QTest::newRow("question marks") << QJsonObject{{"q", large + QStringLiteral("??")}, {"s", QStringLiteral("a?")}};
    QTest::newRow("Latin-1 beyond ASCII") << QJsonObject{{"content", large + QStringLiteral("\u00e9\u00ff")}};
    QTest::newRow("nested") << QJsonObject{
        {"arr", QJsonArray{1, "two", QJsonArray{}, QJsonObject{}, QJsonObject{{"x", QJsonArray{true, QJsonValue()}}}}},
        {"obj", QJsonObject{{"inner", QJsonObject{{"deep", QStringLiteral("\n")}}}}}};
}

void TestRegistry::jsonByteSizeMatchesWrittenJson()
{
    QFETCH(QJsonObject, object);
    // The size must equal the compact form to the byte, with no blanks or line breaks: the empty
    // object is "{}", so 2.
    QCOMPARE(ToolRegistry::jsonByteSize(object), int(QJsonDocument(object).toJson(QJsonDocument::Compact).size()));
}

void TestRegistry::utf8StringMatchesEncodedText_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("expected");
    // The euro sign takes three bytes and the emoji four, so this is 70007 bytes in UTF-8 but
    // 70003 QChars, since the emoji is a surrogate pair.
    const QString large = QString(70000, QLatin1Char('y')) + QStringLiteral("€😀");
    QTest::newRow("ASCII") << QJsonValue(QStringLiteral("plain")) << QByteArray("plain");
    QTest::newRow("Latin-1") << QJsonValue(QStringLiteral("é")) << QByteArray("\xC3\xA9");
    QTest::newRow("beyond the BMP") << QJsonValue(QStringLiteral("😀")) << QByteArray("\xF0\x9F\x98\x80");
    QTest::newRow("lone surrogate") << QJsonValue(QString(QChar(0xd800)))
                                    << QString(QChar(0xd800)).toUtf8();
    // The explicit length 2 is needed: built from the pointer alone, the byte array would end at
    // the NUL and be empty.
    QTest::newRow("NUL and DEL") << QJsonValue(QString(QChar(0)) + QChar(0x7f)) << QByteArray("\0\x7f", 2);
    QTest::newRow("large") << QJsonValue(large) << large.toUtf8();
    // 255 is the largest length that fits one byte and 65535 the largest that fits two, so the
    // longer pairs sit on both sides of those limits.
    for (const int length : {23, 24, 255, 256, 65535, 65536}) {
        const QString text(length, QLatin1Char('z'));
        QTest::addRow("%d characters", length) << QJsonValue(text) << text.toUtf8();
    }
    // 5 << 20 is 5242880 characters; the line feed adds one byte that JSON text would have to
    // escape but the result must hold as it is. The next row adds a character of two bytes.
    const QString huge = QString(5 << 20, QLatin1Char('h')) + QStringLiteral("\n");
    QTest::newRow("over 4 MiB") << QJsonValue(huge) << huge.toUtf8();
    QTest::newRow("over 4 MiB, not ASCII") << QJsonValue(huge + QStringLiteral("é")) << (huge + QStringLiteral("é")).toUtf8();
    // An empty string, a value that is not a string and a missing key all give empty bytes, so the
    // result alone does not tell them apart.
    QTest::newRow("empty") << QJsonValue(QString()) << QByteArray();
    QTest::newRow("number") << QJsonValue(5) << QByteArray();
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QByteArray();
}

void TestRegistry::utf8StringMatchesEncodedText()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, expected);
    QJsonObject object{{QStringLiteral("other"), 1}};
    // Undefined stands for a missing key, so nothing is inserted. The "other" entry keeps the
    // object from being empty in that case.
    if (!value.isUndefined())
        object.insert(QStringLiteral("content"), value);
    QCOMPARE(ToolArguments::utf8String(object, QStringLiteral("content")), expected);
}

void TestRegistry::resolution_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // A name may match exactly, by letter case alone, or after folding, which ignores case and
    // separators such as "_" and ".". Blanks are not folded away, so " ApplyPatch" finds nothing.
    QTest::newRow("exact") << "ApplyPatch" << "ApplyPatch";
    QTest::newRow("other letter case") << "applypatch" << "ApplyPatch";
    QTest::newRow("folded snake case") << "apply_patch" << "ApplyPatch";
    QTest::newRow("folded upper snake case") << "APPLY_PATCH" << "ApplyPatch";
    QTest::newRow("folded dotted") << "apply.patch" << "ApplyPatch";
    QTest::newRow("leading blank is not trimmed") << " ApplyPatch" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("all blank") << "   " << "";
    QTest::newRow("unknown") << "Patch" << "";
}

void TestRegistry::resolution()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(tool(QStringLiteral("ApplyPatch"))));
    QVERIFY(registry.registerTool(tool(QStringLiteral("Read"))));
    QCOMPARE(resolvedName(registry, name), expected);
    QCOMPARE(registry.contains(name), !expected.isEmpty());
    // An unknown name gives a definition with an empty name, which is how a caller of definition()
    // can see the miss.
    QCOMPARE(registry.definition(name).name, expected);
}

void TestRegistry::ambiguousFoldedNameResolvesToNothing()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(tool(QStringLiteral("read_file"))));
    QVERIFY(registry.registerTool(tool(QStringLiteral("ReadFile"))));
    // Both names fold to the same text, and neither spelling matches "read-file" by case alone.
    // The lookup then finds nothing instead of picking one by order of registration.
    QCOMPARE(resolvedName(registry, QStringLiteral("read-file")), QString());
    // A match by letter case alone is taken before folding, so these two spellings stay clear
    // although the folded form is shared.
    QCOMPARE(resolvedName(registry, QStringLiteral("READFILE")), QStringLiteral("ReadFile"));
    QCOMPARE(resolvedName(registry, QStringLiteral("READ_FILE")), QStringLiteral("read_file"));
}

void TestRegistry::threadsThatCalledKeepNoUnregisteredTool_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("a few") << 3;
    // More threads than get copies of their own: the rest share one.
    QTest::newRow("many") << 80;
}

void TestRegistry::threadsThatCalledKeepNoUnregisteredTool()
{
    QFETCH(int, threads);
    ToolRegistry registry(nullptr, nullptr, nullptr);
    int destroyed = 0;
    QVERIFY(registry.registerTool(std::make_unique<NamedTool>(QStringLiteral("Gone"), QJsonObject(), &destroyed)));
    // Threads that stay, each with what it looked up.
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    // Idle threads never expire, so whatever each one keeps from its lookups is still there when
    // the tool is unregistered.
    pool.setExpiryTimeout(-1);
    QSemaphore started;
    QList<QFuture<QString>> calls;
    for (int i = 0; i < threads; ++i) {
        // The semaphore works as a barrier. Nobody passes acquire(threads) until all have released
        // once; the first one through puts all permits back for the next. A waiting thread cannot
        // take a second task, so each call gets its own thread. The pool must allow as many
        // threads as there are calls, or this would wait for good.
        calls << QtConcurrent::run(&pool, [&registry, &started, threads] {
            // Each call on a thread of its own.
            started.release();
            started.acquire(threads);
            started.release(threads);
            const ToolResult first = registry.invoke(QStringLiteral("Gone"), {});
            // The second call uses another letter case, so the thread also looks the tool up by a
            // name that is not exact.
            const ToolResult again = registry.invoke(QStringLiteral("gone"), {});
            return first.ok && again.ok ? first.data.value(QStringLiteral("name")).toString() : first.errorCode;
        });
    }
    // result() blocks until the call has ended, so no call is still using the tool when it is
    // unregistered.
    for (QFuture<QString> &call : calls)
        QCOMPARE(call.result(), QStringLiteral("Gone"));

    QVERIFY(registry.unregisterTool(QStringLiteral("Gone")));
    // Checked before any thread calls again, so the tool has to be gone as a result of
    // unregistering and not because a later lookup refreshed a thread's copy.
    QCOMPARE(destroyed, 1);
    // All threads of the pool are still alive, so this runs on one that has called the tool before
    // and must not find it again.
    QCOMPARE(QtConcurrent::run(&pool, [&registry] { return registry.invoke(QStringLiteral("Gone"), {}).errorCode; })
                 .result(),
             QStringLiteral("tool_not_found"));
}

void TestRegistry::registrationRejects()
{
    // The spy has to exist before the first rejection, since it records only signals sent after it
    // was made.
    QSignalSpy lines(AppLog::instance(), &AppLog::lineAppended);
    ToolRegistry registry(nullptr, nullptr, nullptr);
    int destroyed = 0;
    QVERIFY(!registry.registerTool(nullptr));
    // The registry takes the tool by unique_ptr, so a refused tool is destroyed along with the
    // refusal and the counter rises at once.
    QVERIFY(!registry.registerTool(std::make_unique<NamedTool>(QStringLiteral("  "), QJsonObject(), &destroyed)));
    QCOMPARE(destroyed, 1);
    QVERIFY(registry.registerTool(tool(QStringLiteral("Read"))));
    QVERIFY(registry.registerAlias(QStringLiteral("ReadFile"), QStringLiteral("Read")));
    // An alias occupies its name just as a tool does: "ReadFile" is refused here although no tool
    // was registered under it.
    QVERIFY(!registry.registerTool(std::make_unique<NamedTool>(QStringLiteral("ReadFile"), QJsonObject(), &destroyed)));
    QVERIFY(!registry.registerTool(std::make_unique<NamedTool>(QStringLiteral("Read"), QJsonObject(), &destroyed)));
    QCOMPARE(destroyed, 3);
    QStringList texts;
    for (const QList<QVariant> &args : std::as_const(lines)) {
        // Lines of other kinds can arrive on the same signal, so only those whose first argument
        // is "log" are kept.
        if (args.value(0).toString() == QLatin1String("log"))
            texts << args.value(1).toString();
    }
    QVERIFY2(texts.filter(QStringLiteral("Rejected tool with empty name")).size() == 1, qPrintable(texts.join('\n')));
    QCOMPARE(texts.filter(QStringLiteral("Rejected duplicate tool registration: ReadFile")).size(), 1);
    // filter() matches parts of a line, so the text ending in "Read" also finds the line for
    // "ReadFile": two hits for one rejection of each name.
    QCOMPARE(texts.filter(QStringLiteral("Rejected duplicate tool registration: Read")).size(), 2);
}

void TestRegistry::aliases()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(tool(QStringLiteral("Read"))));
    QVERIFY(!registry.registerAlias(QStringLiteral("Read"), QStringLiteral("Read")));
    QVERIFY(!registry.registerAlias(QStringLiteral("   "), QStringLiteral("Read")));
    QVERIFY(!registry.registerAlias(QStringLiteral("Open"), QStringLiteral("Missing")));
    // The alias is trimmed before it is stored, and its target may be given in another letter
    // case.
    QVERIFY(registry.registerAlias(QStringLiteral("  read_file "), QStringLiteral("read")));
    QVERIFY(registry.toolNames().contains(QStringLiteral("read_file")));
    // A name in use is refused even when it already points to the same tool, so registering an
    // alias twice does not succeed twice.
    QVERIFY(!registry.registerAlias(QStringLiteral("read_file"), QStringLiteral("Read")));
    // An alias of an alias reaches the same tool object.
    QVERIFY(registry.registerAlias(QStringLiteral("cat"), QStringLiteral("read_file")));
    QCOMPARE(registry.find(QStringLiteral("cat")), registry.find(QStringLiteral("Read")));
    // Canonical names leave aliases out, while toolNames() counts them: Read, read_file and cat
    // make three.
    QCOMPARE(registry.canonicalToolNames(), QStringList{QStringLiteral("Read")});
    QCOMPARE(registry.toolNames().size(), 3);
}

void TestRegistry::loaderFillsTheTablesBeforeFirstUse_data()
{
    QTest::addColumn<QString>("use");
    // Each row is a different first use of the registry, since any of them must set off the load.
    // The texts have to match the branches in the test below.
    for (const char *use : {"find", "contains", "definition", "tool names", "canonical names", "catalogue",
                            "schema of every tool", "invoke", "register the loaded name", "alias the loaded tool",
                            "unregister the loaded tool"})
        QTest::newRow(use) << QString::fromLatin1(use);
}

void TestRegistry::loaderFillsTheTablesBeforeFirstUse()
{
    QFETCH(QString, use);
    ToolRegistry registry(nullptr, nullptr, nullptr);
    int loads = 0;
    registry.setLoader([&registry, &loads] {
        // A failing QVERIFY in here returns from the loader only; the test goes on and meets the
        // failure again through the missing names.
        ++loads;
        // Registering from inside the loader goes through at once.
        QVERIFY(registry.registerTool(tool(QStringLiteral("Read"))));
        QVERIFY(registry.registerAlias(QStringLiteral("cat"), QStringLiteral("Read")));
    });
    // Setting the loader must not run it; the load waits until the registry is used.
    QCOMPARE(loads, 0);
    const QString read = QStringLiteral("Read");
    if (use == QLatin1String("find"))
        QCOMPARE(resolvedName(registry, QStringLiteral("cat")), read);
    else if (use == QLatin1String("contains"))
        QVERIFY(registry.contains(read));
    else if (use == QLatin1String("definition"))
        QCOMPARE(registry.definition(read).name, read);
    else if (use == QLatin1String("tool names"))
        QCOMPARE(registry.toolNames().size(), 2);
    else if (use == QLatin1String("canonical names"))
        QCOMPARE(registry.canonicalToolNames(), QStringList{read});
    else if (use == QLatin1String("catalogue"))
        QCOMPARE(registry.catalogJson().size(), 1);
    else if (use == QLatin1String("schema of every tool"))
        QVERIFY(functionNames(registry.openaiToolsSchema({})).contains(read));
    else if (use == QLatin1String("invoke")) {
        const ToolResult result = registry.invoke(QStringLiteral("cat"), {});
        QVERIFY2(result.ok, qPrintable(result.errorMessage));
        QCOMPARE(result.data.value(QStringLiteral("name")).toString(), read);
    } else if (use == QLatin1String("register the loaded name"))
        // A later tool of a built-in's name is refused, as when it came after the load.
        QVERIFY(!registry.registerTool(tool(read)));
    else if (use == QLatin1String("alias the loaded tool"))
        QVERIFY(registry.registerAlias(QStringLiteral("read_file"), read));
    else if (use == QLatin1String("unregister the loaded tool"))
        QVERIFY(registry.unregisterTool(QStringLiteral("cat")));
    // This also catches a row without a branch: nothing would have used the registry, and the
    // count would still be 0.
    QCOMPARE(loads, 1);
    QVERIFY(registry.contains(read));
    // The contains() just above was a further use, and the count must not have moved.
    QCOMPARE(loads, 1);
}

void TestRegistry::loaderRunsOnceForThreadsCallingAtOnce()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    std::atomic<int> loads{0};
    // The loader holds every caller until all of them have called.
    constexpr int kThreads = 8;
    QSemaphore called;
    std::atomic<bool> allCalled{false};
    std::atomic<int> registered{0};
    registry.setLoader([&] {
        ++loads;
        // The loader waits until all eight callers have announced themselves, so the others arrive
        // while the load is under way. The time limit turns a caller that never comes into a
        // failed check instead of a hang. The outcome is stored and checked on the test's own
        // thread.
        allCalled = called.tryAcquire(kThreads, 10000);
        for (int i = 0; i < 40; ++i)
            registered += registry.registerTool(tool(QStringLiteral("tool%1").arg(i))) ? 1 : 0;
    });
    QThreadPool pool;
    pool.setMaxThreadCount(kThreads);
    QList<QFuture<int>> answers;
    for (int i = 0; i < kThreads; ++i)
        answers << QtConcurrent::run(&pool, [&registry, &called, i] {
            // This must come before invoke(): a caller held up by the load could not announce
            // itself afterwards, and the loader would wait in vain.
            called.release();
            // The callers ask for tool39 down to tool32, the last ones registered. A caller let in
            // while the tables were only partly filled would miss its tool.
            return registry.invoke(QStringLiteral("tool%1").arg(39 - i), {}).ok ? 1 : 0;
        });
    int answered = 0;
    for (QFuture<int> &answer : answers)
        answered += answer.result();
    QVERIFY(allCalled);
    QCOMPARE(registered.load(), 40);
    QCOMPARE(answered, kThreads);
    QCOMPARE(loads.load(), 1);
}

void TestRegistry::unregisterKeepsAliases()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    int destroyed = 0;
    QVERIFY(registry.registerTool(std::make_unique<NamedTool>(QStringLiteral("Read"), QJsonObject(), &destroyed)));
    QVERIFY(registry.registerAlias(QStringLiteral("cat"), QStringLiteral("Read")));
    // Unregistering needs the exact name, unlike a lookup, which would accept "read" for "Read".
    QVERIFY(!registry.unregisterTool(QStringLiteral("read")));
    QVERIFY(registry.unregisterTool(QStringLiteral("Read")));
    // The alias still holds the tool, so removing its own name does not destroy it; the object
    // goes with the last name that reaches it.
    QCOMPARE(destroyed, 0);
    QCOMPARE(resolvedName(registry, QStringLiteral("cat")), QStringLiteral("Read"));
    // The tool can still be reached through "cat", but an alias is not listed as canonical and
    // adds no catalogue entry.
    QVERIFY(registry.canonicalToolNames().isEmpty());
    QVERIFY(registry.catalogJson().isEmpty());
    QVERIFY(registry.unregisterTool(QStringLiteral("cat")));
    QCOMPARE(destroyed, 1);
}

void TestRegistry::catalogue()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    const QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}};
    QVERIFY(registry.registerTool(std::make_unique<NamedTool>(QStringLiteral("WithSchema"), schema)));
    QVERIFY(registry.registerTool(tool(QStringLiteral("Plain"))));
    QVERIFY(registry.registerAlias(QStringLiteral("plain2"), QStringLiteral("Plain")));
    const QJsonArray catalog = registry.catalogJson();
    // Two tools and one alias give two entries, since the alias does not repeat its tool.
    QCOMPARE(catalog.size(), 2);
    for (const QJsonValue &v : catalog) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("name")).toString() == QLatin1String("WithSchema"))
            QCOMPARE(o.value(QStringLiteral("output_schema")).toObject(), schema);
        else
            QVERIFY(!o.contains(QStringLiteral("output_schema")));
        // The input schema is present even for a tool that sets none, whereas an empty output
        // schema is left out.
        QVERIFY(o.contains(QStringLiteral("input_schema")));
    }
}

void TestRegistry::openaiSchema()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(tool(QStringLiteral("Read"))));
    // The entry carries the name as the caller asked for it, not the registered spelling.
    QCOMPARE(functionNames(registry.openaiToolsSchema({QStringLiteral("read")})), QStringList{QStringLiteral("read")});
    // The same spelling asked for twice gives one entry, but two spellings of one tool give two,
    // as the next check shows.
    QCOMPARE(functionNames(registry.openaiToolsSchema({QStringLiteral("Read"), QStringLiteral("Read")})),
             QStringList{QStringLiteral("Read")});
    // The parentheses around the expected list keep the preprocessor from splitting the macro's
    // arguments at the comma inside the braces.
    QCOMPARE(functionNames(registry.openaiToolsSchema({QStringLiteral("Read"), QStringLiteral("read")})),
             (QStringList{QStringLiteral("Read"), QStringLiteral("read")}));
    // A name that matches no tool is skipped and does not empty the rest of the list.
    QCOMPARE(functionNames(registry.openaiToolsSchema({QStringLiteral("Read"), QStringLiteral("Nope")})),
             QStringList{QStringLiteral("Read")});
    // An empty list of names asks for every tool.
    const QJsonObject entry = registry.openaiToolsSchema({}).at(0).toObject();
    QCOMPARE(entry.value(QStringLiteral("type")).toString(), QStringLiteral("function"));
    QCOMPARE(entry.value(QStringLiteral("function")).toObject().value(QStringLiteral("description")).toString(),
             QStringLiteral("tool Read"));
}

void TestRegistry::schemaCacheIsRebuiltAfterChange()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(tool(QStringLiteral("Read"))));
    const QStringList names{QStringLiteral("Read"), QStringLiteral("Write")};
    QCOMPARE(functionNames(registry.openaiToolsSchema(names)), QStringList{QStringLiteral("Read")});
    // Asks again with the same names, so that an answer kept from the first call is in play before
    // the tables change.
    QCOMPARE(functionNames(registry.openaiToolsSchema(names)), QStringList{QStringLiteral("Read")});
    QVERIFY(registry.registerTool(tool(QStringLiteral("Write"))));
    // Registering must drop the kept answer; otherwise "Write" would stay missing for this list.
    // The unregistering below must do the same for "Read".
    QCOMPARE(functionNames(registry.openaiToolsSchema(names)), names);
    QVERIFY(registry.unregisterTool(QStringLiteral("Read")));
    QCOMPARE(functionNames(registry.openaiToolsSchema(names)), QStringList{QStringLiteral("Write")});
}

void TestRegistry::remoteEndpoint()
{
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(!registry.hasRemoteEndpoint());
    registry.setRemoteEndpoint(QStringLiteral("  "), 9000, QString());
    QVERIFY(!registry.hasRemoteEndpoint());
    // Zero as the second argument leaves the endpoint unset even when the other two are given.
    registry.setRemoteEndpoint(QStringLiteral("host"), 0, QStringLiteral("t"));
    QVERIFY(!registry.hasRemoteEndpoint());
    // A blank first argument is accepted here: the call at the top of the test differs only in its
    // empty third argument, and that one left no endpoint.
    registry.setRemoteEndpoint(QStringLiteral("  "), 9000, QStringLiteral("t"));
    QVERIFY(registry.hasRemoteEndpoint());
    registry.clearRemoteEndpoint();
    QVERIFY(!registry.hasRemoteEndpoint());
}

void TestRegistry::readOnlyCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("blank") << "  " << false;
    // With only a separator there is no command to refuse, so the line passes, while a blank line
    // does not.
    QTest::newRow("only separators") << ";" << true;
    // git reads the configuration of the repository around the working
    // folder, which names programs: with no folder known it asks.
    QTest::newRow("git status") << "git status" << false;
    QTest::newRow("upper case program and subcommand") << "Git STATUS" << false;
    QTest::newRow("option before the subcommand") << "git -C repo status" << false;
    QTest::newRow("git stash list") << "git stash list" << false;
    QTest::newRow("full program path") << "/usr/bin/ls" << true;
#ifdef Q_OS_WIN
    QTest::newRow("windows program path") << R"(C:\Windows\System32\where.exe)" << true;
#else
    // A POSIX shell reads the backslashes as escapes and runs a file of the
    // working folder.
    QTest::newRow("windows program path") << R"(C:\Windows\System32\where.exe)" << false;
#endif
    // Every command of a chain or pipeline has to be a reader; the next rows show that one remover
    // among them is enough to refuse the line.
    QTest::newRow("pipeline and chain of readers") << "cat a.txt | grep x && wc -l b.txt" << true;
    QTest::newRow("reader then remover") << "cat a.txt ; rm a.txt" << false;
    // A single "&" and a line break also end a command, so what follows them is judged as a
    // command of its own.
    QTest::newRow("background separator") << "ls & rm -rf build" << false;
    QTest::newRow("line break") << "ls\nrm -rf build" << false;
    QTest::newRow("output redirection") << "echo hi > out.txt" << false;
    // Merging stderr into stdout opens no file, so it passes. A redirection to a path counts as
    // writing whatever the path is, even /dev/null.
    QTest::newRow("stderr to stdout") << "ls 2>&1" << true;
    QTest::newRow("stderr to a file") << "ls 2>/dev/null" << false;
    QTest::newRow("input redirection") << "sort < in.txt" << true;
    // A substitution is refused as such, without judging the command inside it.
    QTest::newRow("command substitution") << "echo $(whoami)" << false;
    QTest::newRow("backticks") << "echo `whoami`" << false;
    QTest::newRow("process substitution") << "cat <(ls)" << false;
    QTest::newRow("leading assignment") << "FOO=1 ls" << false;
    // Package managers read project files that name programs and registries.
    QTest::newRow("npm ls") << "npm ls" << false;
    QTest::newRow("pip3 is unknown") << "pip3 list" << false;
    QTest::newRow("go env") << "go env" << false;
    // For some programs the arguments decide: find is a reader until -delete is added, and git
    // diff, rg, uniq and date each have a form that writes, runs a program or changes the system.
    QTest::newRow("find with a name") << "find . -name x" << true;
    QTest::newRow("find deleting") << "find . -name x -delete" << false;
    QTest::newRow("env runs anything") << "env rm -rf build" << false;
    QTest::newRow("git diff into a file") << "git diff --output=patch.txt" << false;
    QTest::newRow("rg with a preprocessor") << "rg --pre ./evil x" << false;
    QTest::newRow("uniq writing its output file") << "uniq in.txt out.txt" << false;
    QTest::newRow("date setting the clock") << "date -s 2020-01-01" << false;
    QTest::newRow("make") << "make" << false;
}

void TestRegistry::readOnlyCommands()
{
    QFETCH(QString, line);
    QFETCH(bool, readOnly);
    QCOMPARE(CommandPolicy::isReadOnlyCommand(line), readOnly);
}

VORLEX_TEST_MAIN(TestRegistry)
// A tool call on a worker reads through a remote workspace's backend while
// the remote closes: the backend is freed only once the call is done.
void TestRegistry::callKeepsItsBackendThroughARemoteClose()
{
    // The workspace is given a pointer to the bus, so the bus is declared first and destroyed
    // last.
    EventBus bus;
    WorkspaceService workspace(&bus);
    ReadGate gate;
    QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("a.txt"), "kept\n"));
    ToolRegistry registry(nullptr, nullptr, &workspace);
    QVERIFY(registry.registerTool(std::make_unique<BackendReadTool>(&workspace)));

    // The call runs on a worker so that this thread is free to close the workspace while the read
    // is held.
    QFuture<ToolResult> call = QtConcurrent::run([&registry] {
        return registry.invoke(QStringLiteral("backend_read"), {{"path", "/home/dev/p/a.txt"}});
    });
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    const ToolResult result = call.result();
    // Shows that the read had really begun; without that, the next check would say nothing about a
    // close during a read.
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // The tool reports success whatever the read returned, so only the text proves that the
    // backend still worked.
    QCOMPARE(result.data.value("text").toString(), QStringLiteral("kept\n"));
    // The backend may be freed a little after the call returns, so this polls for it; it also
    // shows that holding the backend for the call did not keep it for good.
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

#include "tst_registry.moc"

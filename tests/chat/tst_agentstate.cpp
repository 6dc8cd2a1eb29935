#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

QJsonObject entry(const QString &path, const QString &op)
{
    return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("op"), op}};
}

QJsonArray json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

const QString kDesignReminder = QStringLiteral(
    "<system_reminder>\nDesign Mode is active. Inspect and restyle the live page with GetDynamicTools namespace "
    "`zoveva-vav-izuruve` (browser_snapshot, browser_highlight, browser_click, browser_fill). Do not guess at layout "
    "\u2014 snapshot first, then edit source or CSS. Unlock the browser when the turn is done.\n</system_reminder>\n");

const QString kGuardrails = QStringLiteral(
    "<section title=\"plan_mode_guardrails\">\n"
    "- In plan mode, only edit markdown files.\n"
    "- If the user is refining the plan, stay in plan mode and keep edits in markdown.\n"
    "- If the user explicitly asks you to build, implement, or write the code now, switch to agent mode before making "
    "non-markdown edits by calling `SwitchMode` with `target_mode_id=agent`.\n"
    "- After CreatePlan, wait for the user to confirm execution unless they already asked you to implement.\n"
    "</section>");

} // namespace

class TestAgentState final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void modeIds_data();
    void modeIds();
    void setterRules_data();
    void setterRules();
    void removeAndClearAllKeepProcessValues();

    void fixedTexts();
    void systemReminder_data();
    void systemReminder();
    void debugLogPath_data();
    void debugLogPath();
    void planBlocks_data();
    void planBlocks();
    void planBlocksWhole();

    void relativisation_data();
    void relativisation();
    void toolKinds_data();
    void toolKinds();
    void touchKinds_data();
    void touchKinds();
    void touchCapAndMove();
    void concurrentTouchesLoseNothing();

    void todoWrite_data();
    void todoWrite();
    void todoRemoveAndClearAll();
    void concurrentTodoMerges();
};

void TestAgentState::init()
{
    AgentModeStore::instance()->clearAll();
    AgentModeStore::instance()->setWorkspaceRoot(QString());
    AgentModeStore::instance()->setDesignMode(false);
    TodoStore::instance()->clearAll();
}

void TestAgentState::cleanup()
{
    init();
}

void TestAgentState::modeIds_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("normalized");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("chat read as ask") << QStringLiteral("Chat") << QStringLiteral("ask") << true << QStringLiteral("ask");
    QTest::newRow("chat with blanks") << QStringLiteral(" chat\t") << QStringLiteral("ask") << true << QStringLiteral("ask");
    QTest::newRow("upper case with blanks") << QStringLiteral(" DEBUG ") << QStringLiteral("debug") << true
                                            << QStringLiteral("debug");
    QTest::newRow("plan") << QStringLiteral("PLAN") << QStringLiteral("plan") << true << QStringLiteral("plan");
    QTest::newRow("multitask") << QStringLiteral("multitask") << QStringLiteral("multitask") << true
                               << QStringLiteral("multitask");
    QTest::newRow("agent") << QStringLiteral("agent") << QStringLiteral("agent") << true << QStringLiteral("agent");
    QTest::newRow("unknown lower-cased") << QStringLiteral("Foo") << QStringLiteral("foo") << false
                                         << QStringLiteral("agent");
    QTest::newRow("cloud falls back") << QStringLiteral("cloud") << QStringLiteral("cloud") << false
                                      << QStringLiteral("agent");
    QTest::newRow("empty falls back") << QString() << QString() << false << QStringLiteral("agent");
    QTest::newRow("blanks fall back") << QStringLiteral("   ") << QString() << false << QStringLiteral("agent");
    QTest::newRow("NUL inside is not a mode") << QStringLiteral("plan") + QChar(0) << QStringLiteral("plan") + QChar(0)
                                              << false << QStringLiteral("agent");
    QTest::newRow("unicode lower-casing") << QStringLiteral("\u00c4SK") << QStringLiteral("\u00e4sk") << false
                                          << QStringLiteral("agent");
}

void TestAgentState::modeIds()
{
    QFETCH(QString, given);
    QFETCH(QString, normalized);
    QFETCH(bool, allowed);
    QFETCH(QString, stored);
    AgentModeStore *store = AgentModeStore::instance();
    QCOMPARE(AgentModeStore::normalizeModeId(given), normalized);
    QCOMPARE(AgentModeStore::isAllowedModeId(given), allowed);
    QCOMPARE(store->mode(QStringLiteral("c")), QStringLiteral("agent"));
    store->setMode(QStringLiteral("c"), QStringLiteral("plan"));
    store->setMode(QStringLiteral("c"), given);
    QCOMPARE(store->mode(QStringLiteral("c")), stored);
}

void TestAgentState::setterRules_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("readId");
    QTest::addColumn<QString>("expected");
    const QString c = QStringLiteral("c");
    QTest::newRow("plan path trimmed") << "plan" << c << "" << " /p/a.md " << c << "/p/a.md";
    QTest::newRow("plan path of blanks keeps the earlier") << "plan" << c << "/p/a.md" << "  " << c << "/p/a.md";
    QTest::newRow("plan path for a blank id stores nothing") << "plan" << " " << "/p/a.md" << "" << " " << "";
    QTest::newRow("plan path stored under the id as passed") << "plan" << " c " << "/p/a.md" << "" << c << "";
    QTest::newRow("mode blank stores agent") << "mode" << c << "plan" << "" << c << "agent";
    QTest::newRow("mode unknown stores agent") << "mode" << c << "ask" << "cloud" << c << "agent";
    QTest::newRow("mode under an empty id") << "mode" << "" << "debug" << "debug" << "" << "debug";
    QTest::newRow("mode id as passed") << "mode" << " c " << "plan" << "plan" << c << "agent";
    QTest::newRow("override cleaned") << "override" << c << "" << "/a/b/../c/" << c << "/a/c";
    QTest::newRow("override keeps blanks at the ends of its name") << "override" << c << "" << "/a/c " << c << "/a/c ";
    QTest::newRow("override blank erases") << "override" << c << "/a/c" << " " << c << "";
    QTest::newRow("override id trimmed") << "override" << " c " << "/a" << "/b" << c << "/b";
    QTest::newRow("override for a blank id ignored") << "override" << " " << "/a" << "" << " " << "";
    QTest::newRow("branch trimmed") << "branch" << c << "" << " feature/x " << " c " << "feature/x";
    QTest::newRow("branch blank keeps the earlier") << "branch" << c << "main" << " " << c << "main";
    QTest::newRow("branch for a blank id ignored") << "branch" << " " << "main" << "" << "" << "";
    QTest::newRow("step trimmed") << "step" << c << "" << " Run tests\n" << c << "Run tests";
    QTest::newRow("step blank erases") << "step" << c << "Run tests" << "  " << c << "";
    QTest::newRow("step id trimmed") << "step" << " c " << "a" << "b" << c << "b";
}

void TestAgentState::setterRules()
{
    QFETCH(QString, field);
    QFETCH(QString, id);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, readId);
    QFETCH(QString, expected);
    using Setter = void (AgentModeStore::*)(const QString &, const QString &);
    using Getter = QString (AgentModeStore::*)(const QString &) const;
    const QHash<QString, std::pair<Setter, Getter>> fields{
        {QStringLiteral("mode"), {&AgentModeStore::setMode, &AgentModeStore::mode}},
        {QStringLiteral("plan"), {&AgentModeStore::setLatestPlanPath, &AgentModeStore::latestPlanPath}},
        {QStringLiteral("override"), {&AgentModeStore::setWorkspaceOverride, &AgentModeStore::workspaceOverride}},
        {QStringLiteral("branch"), {&AgentModeStore::setActiveBranch, &AgentModeStore::activeBranch}},
        {QStringLiteral("step"), {&AgentModeStore::setCurrentStep, &AgentModeStore::currentStep}}};
    const auto [set, get] = fields.value(field);
    AgentModeStore *store = AgentModeStore::instance();
    if (!first.isEmpty())
        (store->*set)(id, first);
    (store->*set)(id, second);
    QCOMPARE((store->*get)(readId), expected);
}

void TestAgentState::removeAndClearAllKeepProcessValues()
{
    AgentModeStore *store = AgentModeStore::instance();
    store->setWorkspaceRoot(QStringLiteral("/w"));
    store->setDesignMode(true);
    const auto fill = [store](const QString &id) {
        store->setMode(id, QStringLiteral("plan"));
        store->setLatestPlanPath(id, QStringLiteral("/w/plan.md"));
        store->setWorkspaceOverride(id, QStringLiteral("/wt/") + id);
        store->noteFileTouch(id, QStringLiteral("a.c"), QStringLiteral("write"));
        store->setActiveBranch(id, QStringLiteral("b"));
        store->setCurrentStep(id, QStringLiteral("s"));
    };
    const auto isEmpty = [store](const QString &id) {
        return store->mode(id) == QLatin1String("agent") && store->latestPlanPath(id).isEmpty()
            && store->workspaceOverride(id).isEmpty() && store->filesTouched(id).isEmpty()
            && store->activeBranch(id).isEmpty() && store->currentStep(id).isEmpty();
    };
    fill(QStringLiteral("a"));
    fill(QStringLiteral("b"));

    store->remove(QStringLiteral("a"));
    QVERIFY(isEmpty(QStringLiteral("a")));
    QCOMPARE(store->mode(QStringLiteral("b")), QStringLiteral("plan"));
    QCOMPARE(store->workspaceOverride(QStringLiteral("b")), QStringLiteral("/wt/b"));
    QCOMPARE(store->filesTouched(QStringLiteral("b")).size(), 1);
    QCOMPARE(store->currentStep(QStringLiteral("b")), QStringLiteral("s"));

    store->clearAll();
    QVERIFY(isEmpty(QStringLiteral("b")));
    QCOMPARE(store->workspaceRoot(), QStringLiteral("/w"));
    QVERIFY(store->designMode());
}

void TestAgentState::fixedTexts()
{
    AgentModeStore *store = AgentModeStore::instance();
    QCOMPARE(AgentModeStore::modeSwitchReminder(QStringLiteral("chat")),
             QStringLiteral("<system_reminder>\nYou are now in chat mode. You have EXITED your previous mode. "
                            "Continue with the task in the new mode.\n</system_reminder>"));
    QCOMPARE(AgentModeStore::modeSwitchReminder(QString()).size(), 136 - 2);
    QCOMPARE(kDesignReminder.size(), 322);
    QCOMPARE(kGuardrails.size(), 461);
    QCOMPARE(store->planModeGuardrailsXml(), kGuardrails);
}

void TestAgentState::systemReminder_data()
{
    QTest::addColumn<bool>("design");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("modeLength");
    QTest::addColumn<QString>("modeHead");
    const QString debugPath = QStringLiteral("/w/.vorlex/debug/session-conv-r.log");
    for (const bool design : {false, true}) {
        const char *on = design ? "design on, " : "design off, ";
        QTest::addRow("%sagent", on) << design << "agent" << 0 << "";
        QTest::addRow("%splan", on) << design << "plan" << 972 << "<system_reminder>\nPlan mode is still active.\n";
        QTest::addRow("%sask", on) << design << "chat" << 471 << "<system_reminder>\nYou are now in ask mode (chat).";
        QTest::addRow("%smultitask", on) << design << "multitask" << 1425
                                         << "<system_reminder>\nMultitask mode is still active.\n";
        QTest::addRow("%sdebug", on) << design << "debug" << int(1169 - 2 + debugPath.size())
                                     << "<system_reminder>\nDebug mode is still active.";
    }
}

void TestAgentState::systemReminder()
{
    QFETCH(bool, design);
    QFETCH(QString, mode);
    QFETCH(int, modeLength);
    QFETCH(QString, modeHead);
    AgentModeStore *store = AgentModeStore::instance();
    const QString id = QStringLiteral("conv-r");
    store->setWorkspaceRoot(QStringLiteral("/w"));
    store->setDesignMode(design);
    store->setMode(id, mode);
    const QString text = store->systemReminder(id);
    const QString modePart = design ? text.mid(kDesignReminder.size()) : text;
    if (design)
        QVERIFY(text.startsWith(kDesignReminder));
    QCOMPARE(modePart.size(), modeLength);
    if (modeLength > 0) {
        QVERIFY(modePart.startsWith(modeHead));
        QVERIFY(modePart.endsWith(QLatin1String("\n</system_reminder>")));
    }
    if (mode == QLatin1String("debug"))
        QVERIFY(modePart.contains(QStringLiteral("`%1`").arg(store->debugLogPath(id))));
}

void TestAgentState::debugLogPath_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    QTest::newRow("under the root") << "/w" << "a b/c" << "/w/.vorlex/debug/session-a-b-c.log";
    QTest::newRow("no root gives a relative path") << "" << "a b/c" << ".vorlex/debug/session-a-b-c.log";
    QTest::newRow("blank id") << "/w" << "  " << "/w/.vorlex/debug/session-session.log";
    QTest::newRow("runs of other characters collapse") << "/w" << " x/../..?y " << "/w/.vorlex/debug/session-x-..-..-y.log";
    QTest::newRow("control characters") << "/w" << QStringLiteral("a\u0001\nb") << "/w/.vorlex/debug/session-a-b.log";
    QTest::newRow("dots and dashes kept") << "/w" << "1.2_3-4" << "/w/.vorlex/debug/session-1.2_3-4.log";
}

void TestAgentState::debugLogPath()
{
    QFETCH(QString, root);
    QFETCH(QString, id);
    QFETCH(QString, expected);
    AgentModeStore::instance()->setWorkspaceRoot(root);
    QCOMPARE(AgentModeStore::instance()->debugLogPath(id), expected);
}

void TestAgentState::planBlocks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("sidecarBody");
    QTest::addColumn<QString>("fullBody");
    const QString plan = QStringLiteral("plan.md");
    QTest::newRow("missing file") << "missing" << plan << QByteArray() << "" << "";
    QTest::newRow("blank file") << "file" << plan << QByteArray(" \n\t\n") << "" << "";
    QTest::newRow("content trimmed") << "file" << plan << QByteArray("\n  1. Build\n2. Test\n\n") << "1. Build\n2. Test"
                                     << "1. Build\n2. Test";
    QTest::newRow("markup escaped") << "file" << plan << QByteArray("<b>x</b> & \"q\"")
                                    << "&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;"
                                    << "&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;";
    QTest::newRow("markup and a quote in the path") << "file" << QStringLiteral("a\"<b>&.md") << QByteArray("p") << "p"
                                                    << "p";
    QTest::newRow("placeholders in path and plan") << "file" << QStringLiteral("p%2.md") << QByteArray("%1 %2") << "%1 %2"
                                                   << "%1 %2";
    QTest::newRow("50000 characters") << "file" << plan << QByteArray(50000, 'a') << QString(32000, QLatin1Char('a'))
                                      << QString(50000, QLatin1Char('a'));
    QTest::newRow("130000 characters") << "file" << plan << QByteArray(130000, 'b') << QString(32000, QLatin1Char('b'))
                                       << QString(120000, QLatin1Char('b'));
    const QString euro = QStringLiteral("\u20ac");
    QTest::newRow("three-byte characters") << "file" << plan << euro.repeated(50000).toUtf8() << euro.repeated(32000)
                                           << euro.repeated(50000);
    const QString face = QStringLiteral("\U0001F600");
    QTest::newRow("surrogate pairs") << "file" << plan << face.repeated(70000).toUtf8() << face.repeated(16000)
                                     << face.repeated(60000);
    QTest::newRow("folder") << "dir" << plan << QByteArray() << "" << "";
#ifdef Q_OS_UNIX
    QTest::newRow("named pipe does not block") << "fifo" << plan << QByteArray() << "" << "";
#endif
}

void TestAgentState::planBlocks()
{
    QFETCH(QString, kind);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QString, sidecarBody);
    QFETCH(QString, fullBody);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(fileName);
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(QDir(dir.path()).mkdir(fileName));
    }
#ifdef Q_OS_UNIX
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
    AgentModeStore *store = AgentModeStore::instance();
    const QString id = QStringLiteral("conv-plan");
    store->setLatestPlanPath(id, path);

    const QString escaped = path.toHtmlEscaped();
    QVERIFY(!escaped.contains(QLatin1Char('"')) && !escaped.contains(QLatin1Char('<')));
    const QString sidecar = store->currentPlanSidecarXml(id);
    if (sidecarBody.isEmpty())
        QCOMPARE(sidecar, QStringLiteral("<current_plan path=\"%1\"/>").arg(escaped));
    else
        QCOMPARE(sidecar, QStringLiteral("<current_plan path=\"%1\">\n%2\n</current_plan>").arg(escaped, sidecarBody));
    const QString full = store->currentPlanXml(id);
    if (fullBody.isEmpty()) {
        QCOMPARE(full, QString());
    } else {
        QVERIFY(full.startsWith(QStringLiteral("<current_plan path=\"%1\">\n").arg(escaped)));
        QVERIFY(full.endsWith(QStringLiteral("<plan_content>\n%1\n</plan_content>\n</current_plan>").arg(fullBody)));
    }
}

void TestAgentState::planBlocksWhole()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("plans")));
    QFile file(root.filePath(QStringLiteral("plans/p.md")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("# Plan\n- step\n");
    file.close();
    AgentModeStore *store = AgentModeStore::instance();
    const QString id = QStringLiteral("conv-whole");
    QCOMPARE(store->currentPlanSidecarXml(id), QString());
    QCOMPARE(store->currentPlanXml(id), QString());

    // A relative path is read under the root, but the block names it as stored.
    store->setWorkspaceRoot(root.path());
    store->setLatestPlanPath(id, QStringLiteral("plans/p.md"));
    QCOMPARE(store->currentPlanSidecarXml(id),
             QStringLiteral("<current_plan path=\"plans/p.md\">\n# Plan\n- step\n</current_plan>"));
    const QString full = store->currentPlanXml(id);
    QCOMPARE(full, QStringLiteral("<current_plan path=\"plans/p.md\">\nThis is the active plan for this conversation. "
                                  "Update it when iterating. Do not implement code until the user asks to execute and "
                                  "you SwitchMode to agent.\n<plan_content>\n# Plan\n- step\n</plan_content>\n"
                                  "</current_plan>"));
    QCOMPARE(full.size(), 229 - 4 + 10 + 13);

    // Read afresh on every call.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("v2");
    file.close();
    QVERIFY(store->currentPlanSidecarXml(id).contains(QLatin1String("\nv2\n")));
}

void TestAgentState::relativisation_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("relative path") << "/w" << "src/a.c" << "src/a.c";
    QTest::newRow("absolute under the root") << "/w" << "/w/src/a.c" << "src/a.c";
    QTest::newRow("root with a trailing slash") << "/w/" << "/w/src/a.c" << "src/a.c";
    QTest::newRow("blanks around path and root") << " /w " << "  /w/a.c\n" << "a.c";
    QTest::newRow("doubled slash after the root") << "/w" << "/w//a.c" << "a.c";
    QTest::newRow("equal to the root") << "/w/app" << "/w/app" << "app";
    QTest::newRow("outside keeps its absolute form") << "/w" << "/etc/hosts" << "/etc/hosts";
    QTest::newRow("sibling sharing the root's prefix") << "/w" << "/work/x.c" << "/work/x.c";
    QTest::newRow("no root keeps absolute paths") << "" << "/a/b" << "/a/b";
    QTest::newRow("no root, relative path") << "" << "a/b" << "a/b";
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    QTest::newRow("case differs under the root") << "/Work/App" << "/work/app/src/x.c" << "src/x.c";
    QTest::newRow("case differs from the root") << "/Work/App" << "/work/app" << "App";
#else
    QTest::newRow("case differs: another folder") << "/Work/App" << "/work/app/src/x.c" << "/work/app/src/x.c";
    QTest::newRow("case differs from the root") << "/Work/App" << "/work/app" << "/work/app";
#endif
    QTest::newRow("dot-dot climbing out of the root") << "/ws" << "/ws/a/../../etc/passwd" << "/etc/passwd";
    QTest::newRow("relative path climbing out of the root") << "/w" << "../etc/passwd" << "/etc/passwd";
    QTest::newRow("dot-dot staying under the root") << "/w" << "/w/a/../b.c" << "b.c";
    QTest::newRow("dot-dot coming back under the root") << "/w" << "/x/../w/./a.c" << "a.c";
    QTest::newRow("no root, dot segments") << "" << "/a/./b/../c" << "/a/c";
    QTest::newRow("blank path records nothing") << "/w" << " \t" << "";
    QTest::newRow("root with trailing slash itself") << "/w/" << "/w/" << "";
}

void TestAgentState::relativisation()
{
    QFETCH(QString, root);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    AgentModeStore *store = AgentModeStore::instance();
    store->setWorkspaceRoot(root);
    store->noteFileTouch(QStringLiteral("c"), path, QStringLiteral("write"));
    const QJsonArray list = store->filesTouched(QStringLiteral("c"));
    if (expected.isEmpty())
        QCOMPARE(list, QJsonArray());
    else
        QCOMPARE(list, QJsonArray{entry(expected, QStringLiteral("write"))});
}

void TestAgentState::toolKinds_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<QJsonArray>("expected");
    const QJsonObject pathA{{QStringLiteral("path"), QStringLiteral("a.c")}};
    const QJsonArray writeA = json(R"([{"path":"a.c","op":"write"}])");
    QTest::newRow("Write") << "Write" << pathA << QJsonObject() << writeA;
    QTest::newRow("Delete") << "Delete" << pathA << QJsonObject() << json(R"([{"path":"a.c","op":"delete"}])");
    QTest::newRow("StrReplace") << "StrReplace" << pathA << QJsonObject()
                                << json(R"([{"path":"a.c","op":"strreplace"}])");
    QTest::newRow("CreatePlan from result data") << "CreatePlan" << QJsonObject() << pathA << writeA;
    QTest::newRow("CREATE_PLAN_V2") << "CREATE_PLAN_V2" << pathA << QJsonObject() << writeA;
    QTest::newRow("EditNotebook target") << "EditNotebook"
                                         << QJsonObject{{QStringLiteral("target_notebook"), QStringLiteral("n.ipynb")}}
                                         << QJsonObject() << json(R"([{"path":"n.ipynb","op":"write"}])");
    QTest::newRow("ApplyPatch patches then files, once each")
        << "ApplyPatch" << QJsonDocument::fromJson(R"({"patches":[{"path":"a.c"},{"path":"b.c"}]})").object()
        << QJsonDocument::fromJson(R"({"files":["a.c",{"path":" c.c "},{"path":""},7]})").object()
        << json(R"([{"path":"a.c","op":"write"},{"path":"b.c","op":"write"},{"path":"c.c","op":"write"}])");
    QTest::newRow("result path before argument path")
        << "Write" << pathA << QJsonObject{{QStringLiteral("path"), QStringLiteral("/w/b.c")}}
        << json(R"([{"path":"b.c","op":"write"},{"path":"a.c","op":"write"}])");
    QTest::newRow("non-string path ignored") << "Write" << QJsonObject{{QStringLiteral("path"), 5}} << QJsonObject()
                                             << QJsonArray();
    QTest::newRow("lower-case tool name") << "write" << pathA << QJsonObject() << QJsonArray();
    QTest::newRow("reading tool") << "Read" << pathA << QJsonObject() << QJsonArray();
}

void TestAgentState::toolKinds()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(QJsonObject, data);
    QFETCH(QJsonArray, expected);
    AgentModeStore *store = AgentModeStore::instance();
    store->setWorkspaceRoot(QStringLiteral("/w"));
    store->noteFileTouchFromTool(QStringLiteral("c"), tool, arguments, data);
    QCOMPARE(store->filesTouched(QStringLiteral("c")), expected);
}

void TestAgentState::touchKinds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("stored");
    QTest::newRow("Write upper case") << "c" << "Write" << "write";
    QTest::newRow("ApplyPatch with blanks") << "c" << " ApplyPatch " << "write";
    QTest::newRow("createplan") << "c" << "createplan" << "write";
    QTest::newRow("EditNotebook") << "c" << "EditNotebook" << "write";
    QTest::newRow("StrReplace") << "c" << "StrReplace" << "strreplace";
    QTest::newRow("DELETE") << "c" << "DELETE" << "delete";
    QTest::newRow("unknown kind") << "c" << "rename" << "";
    QTest::newRow("empty kind") << "c" << "" << "";
    QTest::newRow("blank conversation") << "  " << "write" << "";
    QTest::newRow("conversation id trimmed") << " c " << "write" << "write";
}

void TestAgentState::touchKinds()
{
    QFETCH(QString, id);
    QFETCH(QString, op);
    QFETCH(QString, stored);
    AgentModeStore *store = AgentModeStore::instance();
    store->noteFileTouch(id, QStringLiteral("a.c"), op);
    const QJsonArray list = store->filesTouched(QStringLiteral("c"));
    QCOMPARE(list, stored.isEmpty() ? QJsonArray() : QJsonArray{entry(QStringLiteral("a.c"), stored)});
    QVERIFY(store->filesTouched(QString()).isEmpty());
}

void TestAgentState::touchCapAndMove()
{
    AgentModeStore *store = AgentModeStore::instance();
    const QString id = QStringLiteral("c");
    store->noteFileTouch(id, QStringLiteral("src/a.c"), QStringLiteral("write"));
    store->noteFileTouch(id, QStringLiteral("src/b.c"), QStringLiteral("write"));
    store->noteFileTouch(id, QStringLiteral("src/a.c"), QStringLiteral("delete"));
    QCOMPARE(store->filesTouched(id), (QJsonArray{entry(QStringLiteral("src/b.c"), QStringLiteral("write")),
                                                  entry(QStringLiteral("src/a.c"), QStringLiteral("delete"))}));

    // A restored list is kept as given until the next note cuts it.
    QJsonArray restored;
    for (int i = 0; i < 200; ++i)
        restored.append(entry(QStringLiteral("r%1").arg(i), QStringLiteral("write")));
    restored.append(QStringLiteral("not an object"));
    store->setFilesTouched(id, restored);
    QCOMPARE(store->filesTouched(id), restored);
    store->noteFileTouch(id, QStringLiteral("new.c"), QStringLiteral("write"));
    const QJsonArray cut = store->filesTouched(id);
    QCOMPARE(cut.size(), 80);
    QCOMPARE(cut.first(), QJsonValue(entry(QStringLiteral("r122"), QStringLiteral("write"))));
    QCOMPARE(cut.at(78), QJsonValue(QStringLiteral("not an object")));
    QCOMPARE(cut.last(), QJsonValue(entry(QStringLiteral("new.c"), QStringLiteral("write"))));

    store->setFilesTouched(id, QJsonArray());
    QCOMPARE(store->filesTouched(id), QJsonArray());
    store->setFilesTouched(QStringLiteral(" "), restored);
    QCOMPARE(store->filesTouched(QStringLiteral(" ")), QJsonArray());
}

void TestAgentState::concurrentTouchesLoseNothing()
{
    AgentModeStore *store = AgentModeStore::instance();
    store->setWorkspaceRoot(QStringLiteral("/w"));
    const QString id = QStringLiteral("conv-threads");
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    for (int t = 0; t < 8; ++t) {
        pool.start([store, id, t] {
            for (int i = 0; i < 10; ++i) {
                store->noteFileTouch(id, QStringLiteral("/w/t%1/f%2").arg(t).arg(i), QStringLiteral("write"));
                // Other conversations and readers contend for the same lock.
                store->setMode(QStringLiteral("other-%1").arg(t), QStringLiteral("plan"));
                (void)store->filesTouched(id);
            }
        });
    }
    QVERIFY(pool.waitForDone(30000));
    const QJsonArray list = store->filesTouched(id);
    QCOMPARE(list.size(), 80);
    QSet<QString> paths;
    for (const QJsonValue &e : list)
        paths.insert(e.toObject().value(QStringLiteral("path")).toString());
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 10; ++i)
            QVERIFY2(paths.contains(QStringLiteral("t%1/f%2").arg(t).arg(i)), qPrintable(QString::number(t * 10 + i)));

    const QJsonValue oldest = list.first();
    store->noteFileTouch(id, QStringLiteral("/w/81st.c"), QStringLiteral("write"));
    const QJsonArray after = store->filesTouched(id);
    QCOMPARE(after.size(), 80);
    QVERIFY(!after.contains(oldest));
    QCOMPARE(after.first(), list.at(1));
    QCOMPARE(after.last(), QJsonValue(entry(QStringLiteral("81st.c"), QStringLiteral("write"))));
}

void TestAgentState::todoWrite_data()
{
    QTest::addColumn<QJsonArray>("stored");
    QTest::addColumn<QJsonArray>("items");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<QJsonArray>("expected");
    const QJsonArray two = json(R"([{"id":"a","content":"A","status":"pending"},{"id":"b","content":"B"}])");
    QTest::newRow("replace with two items") << json(R"([{"id":"x"}])") << two << false << two;
    QTest::newRow("replace with none empties") << two << QJsonArray() << false << QJsonArray();
    const QJsonArray odd = json(R"([{"content":"no id"},{"id":"d"},{"id":"d","v":2},7])");
    QTest::newRow("merge into nothing stores as given") << QJsonArray() << odd << true << odd;
    QTest::newRow("merge by id, stored order kept")
        << json(R"([{"id":"1","content":"one"},{"id":"2","content":"two"}])")
        << json(R"([{"id":"3","content":"three"},{"id":"2","content":"TWO"}])") << true
        << json(R"([{"id":"1","content":"one"},{"id":"2","content":"TWO"},{"id":"3","content":"three"}])");
    QTest::newRow("incoming item replaces the whole item")
        << json(R"([{"id":"2","content":"two","status":"pending"}])") << json(R"([{"id":"2","status":"completed"}])")
        << true << json(R"([{"id":"2","status":"completed"}])");
    QTest::newRow("incoming without a string id dropped")
        << json(R"([{"id":"1"}])") << json(R"([{"content":"x"},{"id":""},{"id":5},"text"])") << true
        << json(R"([{"id":"1"}])");
    QTest::newRow("stored ids collapse per id text")
        << json(R"([{"id":"a","n":1},{"content":"m"},{"id":"a","n":2},{"id":7,"n":3}])") << json(R"([{"id":"b"}])")
        << true << json(R"([{"id":"a","n":2},{"id":7,"n":3},{"id":"b"}])");
    QTest::newRow("new ids appended in the order given")
        << json(R"([{"id":"z"}])") << json(R"([{"id":"y"},{"id":"x","v":1},{"id":"w"},{"id":"x","v":2}])") << true
        << json(R"([{"id":"z"},{"id":"y"},{"id":"x","v":2},{"id":"w"}])");
}

void TestAgentState::todoWrite()
{
    QFETCH(QJsonArray, stored);
    QFETCH(QJsonArray, items);
    QFETCH(bool, merge);
    QFETCH(QJsonArray, expected);
    TodoStore *store = TodoStore::instance();
    const QString id = QStringLiteral("conv-todo");
    QCOMPARE(store->todos(id), QJsonArray());
    QCOMPARE(store->write(id, stored, false), stored);
    QCOMPARE(store->write(id, items, merge), expected);
    QCOMPARE(store->todos(id), expected);
}

void TestAgentState::todoRemoveAndClearAll()
{
    TodoStore *store = TodoStore::instance();
    const QJsonArray list = json(R"([{"id":"1"},{"id":"2"}])");
    store->write(QStringLiteral("a"), list, false);
    store->write(QStringLiteral("b"), list, false);
    store->write(QStringLiteral(" a "), list, false);
    store->remove(QStringLiteral("a"));
    QCOMPARE(store->todos(QStringLiteral("a")), QJsonArray());
    QCOMPARE(store->todos(QStringLiteral(" a ")), list);
    QCOMPARE(store->todos(QStringLiteral("b")), list);
    store->clearAll();
    QCOMPARE(store->todos(QStringLiteral("b")), QJsonArray());
    QCOMPARE(store->todos(QStringLiteral(" a ")), QJsonArray());
}

void TestAgentState::concurrentTodoMerges()
{
    TodoStore *store = TodoStore::instance();
    const QString id = QStringLiteral("conv-todo-threads");
    store->write(id, json(R"([{"id":"seed"}])"), false);
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    constexpr int kWriters = 8;
    constexpr int kEach = 25;
    for (int t = 0; t < kWriters; ++t) {
        pool.start([store, id, t] {
            for (int i = 0; i < kEach; ++i)
                store->write(id, QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("t%1-%2").arg(t).arg(i)}}},
                             true);
        });
    }
    QVERIFY(pool.waitForDone(30000));
    const QJsonArray list = store->todos(id);
    QCOMPARE(list.size(), 1 + kWriters * kEach);
    QCOMPARE(list.first().toObject().value(QStringLiteral("id")).toString(), QStringLiteral("seed"));
    QSet<QString> ids;
    for (const QJsonValue &item : list)
        ids.insert(item.toObject().value(QStringLiteral("id")).toString());
    QCOMPARE(ids.size(), list.size());
    // Each writer's items keep their own order.
    const QVariantList items = list.toVariantList();
    for (int t = 0; t < kWriters; ++t) {
        qsizetype last = -1;
        for (int i = 0; i < kEach; ++i) {
            const qsizetype at =
                items.indexOf(QVariantMap{{QStringLiteral("id"), QStringLiteral("t%1-%2").arg(t).arg(i)}});
            QVERIFY(at > last);
            last = at;
        }
    }
}

VORLEX_TEST_MAIN(TestAgentState)
#include "tst_agentstate.moc"

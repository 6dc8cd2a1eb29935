#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/fileoperationsservice.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace AgentTest;

namespace {

struct Fixture : AgentFixture<> {
    Fixture()
    {
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.fileOperations = &operations;
        deps.toolRegistry = &registry;
        registerRivodeTools(&registry, deps);
    }

    QString path(const QString &relative) const { return QDir(dir.path()).filePath(relative); }

    FileOperationsService operations{&workspace, &bus};
};

} // namespace

// The mode policy holds the edit tools to the conversation's mode in a real
// engine run: what it refuses reaches no tool and changes no file.
class TestRivodeEditModes : public QObject {
    Q_OBJECT
private slots:
    void modeHoldsTheEditTools_data();
    void modeHoldsTheEditTools();
    void notebookPathIsJudged_data();
    void notebookPathIsJudged();
};

void TestRivodeEditModes::modeHoldsTheEditTools_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("step");
    QTest::addColumn<bool>("blocked");

    const QByteArray write = R"({"tool":"Write","input":{"path":"notes.md","contents":"# Plan\n"}})";
    const QByteArray replace = R"({"tool":"StrReplace","input":{"path":"src/b.cpp","old_string":"old","new_string":"new"}})";
    const QByteArray patch =
        R"({"tool":"ApplyPatch","input":{"patch":"*** Begin Patch\n*** Update File: src/b.cpp\n@@\n-old\n+new\n*** End Patch"}})";
    const QByteArray remove = R"({"tool":"Delete","input":{"path":"src/b.cpp"}})";
    const QByteArray notebook = R"({"tool":"EditNotebook","input":{"target_notebook":"n.ipynb","cell_idx":0,
        "is_new_cell":true,"cell_language":"python","old_string":"","new_string":"x = 1"}})";

    QTest::newRow("ask: Write") << "ask" << write << true;
    QTest::newRow("ask: StrReplace") << "ask" << replace << true;
    QTest::newRow("ask: ApplyPatch") << "ask" << patch << true;
    QTest::newRow("ask: Delete") << "ask" << remove << true;
    QTest::newRow("ask: EditNotebook") << "ask" << notebook << true;
    QTest::newRow("plan: Write of markdown") << "plan" << write << false;
    QTest::newRow("plan: EditNotebook") << "plan" << notebook << true;
    QTest::newRow("plan: ApplyPatch of source") << "plan" << patch << true;
    QTest::newRow("agent: ApplyPatch of source") << "agent" << patch << false;
    QTest::newRow("agent: EditNotebook") << "agent" << notebook << false;
}

void TestRivodeEditModes::modeHoldsTheEditTools()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, step);
    QFETCH(bool, blocked);
    Fixture f;
    QVERIFY(f.ok);
    writeFile(f.path(QStringLiteral("src/b.cpp")), "old\n");

    const QString conversation = QStringLiteral("conv-edit-") + QString::fromLatin1(QTest::currentDataTag());
    for (const char *permission : {"fs.write", "fs.delete"})
        QVERIFY(f.permissions.grantForConversation(QString::fromLatin1(permission), conversation));
    const QJsonObject parsed = QJsonDocument::fromJson(step).object();
    QVERIFY(!parsed.isEmpty());
    const QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                            {QStringLiteral("prompt"), QStringLiteral("do it")},
                            {QStringLiteral("plan"), QJsonArray{parsed}},
                            {QStringLiteral("conversation_id"), conversation},
                            {QStringLiteral("mode"), mode},
                            {QStringLiteral("allowed_tools"), QJsonArray{parsed.value(QStringLiteral("tool"))}}};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("m-") + QString::fromLatin1(QTest::currentDataTag()), input);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    const QJsonObject result = finished.first().at(2).toJsonObject();
    QCOMPARE(result.value(QStringLiteral("error_code")).toString(), blocked ? QStringLiteral("mode_blocked") : QString());
    QCOMPARE(finished.first().at(1).toBool(), !blocked);

    const QString tool = parsed.value(QStringLiteral("tool")).toString();
    const bool sourceTouched = !blocked && tool != QLatin1String("Write") && tool != QLatin1String("EditNotebook");
    QCOMPARE(readAll(f.path(QStringLiteral("src/b.cpp"))) == "old\n", !sourceTouched);
    QCOMPARE(QFile::exists(f.path(QStringLiteral("notes.md"))), !blocked && tool == QLatin1String("Write"));
    QCOMPARE(QFile::exists(f.path(QStringLiteral("n.ipynb"))), !blocked && tool == QLatin1String("EditNotebook"));
}

void TestRivodeEditModes::notebookPathIsJudged_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("blocked");
    QTest::newRow("markdown path, notebook elsewhere")
        << QJsonObject{{QStringLiteral("path"), QStringLiteral("notes.md")},
                       {QStringLiteral("target_notebook"), QStringLiteral("src/a.ipynb")}}
        << true;
    QTest::newRow("notebook alone") << QJsonObject{{QStringLiteral("target_notebook"), QStringLiteral("a.ipynb")}}
                                    << true;
    QTest::newRow("markdown path alone") << QJsonObject{{QStringLiteral("path"), QStringLiteral("notes.md")}} << false;
}

// A writer that names its file in "target_notebook" is judged by that file
// too, whatever its name.
void TestRivodeEditModes::notebookPathIsJudged()
{
    QFETCH(QJsonObject, args);
    QFETCH(bool, blocked);
    const auto writes = [](const QString &) { return ToolEffects(ToolEffect::WritesFiles); };
    QString reason;
    QCOMPARE(AgentEngine::toolBlockedByMode(QStringLiteral("plan"), QStringLiteral("NotebookWriter"), args, &reason,
                                            writes, nullptr),
             blocked);
}

VORLEX_TEST_MAIN(TestRivodeEditModes)
#include "tst_rivodeeditmodes.moc"

/*
 * Opens a real window on a workspace whose hooks or MCP configuration holds a shell command,
 * answers the approval box from a callback, and checks by a marker file whether the command ran.
 * Each row gets its own folder from init(), and the test writes the configuration there before
 * opening the workspace, so that opening is what raises the question. The application object is
 * shared by all rows, so cleanup() takes down the window, the open workspace and the folder in
 * that order. Reloads and a second open then show how long an answer holds.
 */
#include "windowrig.h"

#include "core/hooks/hooksservice.h"
#include "core/mcp/mcpmanager.h"
#include "tests/support/testshots.h"

#include <QAbstractButton>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kEvent = QStringLiteral("beforeToolCall");

QByteArray hooksJson(const QString &command)
{
    const QJsonArray entries{QJsonObject{{QStringLiteral("command"), command}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("hooks"), QJsonObject{{kEvent, entries}}}}).toJson();
}

// The server is a shell that writes the marker and exits. It speaks no protocol, so the marker is
// the sign that it was started.
QByteArray mcpJson(const QString &marker)
{
    const QJsonObject server{{QStringLiteral("command"), QStringLiteral("sh")},
                             {QStringLiteral("args"),
                              QJsonArray{QStringLiteral("-c"), QStringLiteral("echo ran > '%1'").arg(marker)}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("mcpServers"), QJsonObject{{QStringLiteral("m"), server}}}})
        .toJson();
}

// A trailing space changes the bytes of the file but not the JSON in it, so the change row tests
// that an approval is tied to the exact content.
void appendByte(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(" ");
}

bool reloadHooks()
{
    QSignalSpy reloaded(app()->hooksService(), &HooksService::reloaded);
    app()->hooksService()->reload();
    // wait() counts signals that arrive after it is called, so this works as long as reloaded
    // comes from the event loop and not from inside reload().
    return reloaded.wait(10000);
}

bool hasServer(const QString &name)
{
    const QList<McpServerSnapshot> servers = app()->mcpManager()->snapshots();
    return std::any_of(servers.cbegin(), servers.cend(), [&](const McpServerSnapshot &s) { return s.name == name; });
}

} // namespace

class TestWorkspaceApprovals : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hooks_data();
    void hooks();
    void mcp_data();
    void mcp();

private:
    bool reopen();
    std::unique_ptr<RigWorkspace> m_workspace;
    WindowRig m_rig;
};

void TestWorkspaceApprovals::initTestCase()
{
    app()->bootstrap();
}

void TestWorkspaceApprovals::init()
{
    resetWorkbenchSettings();
    m_workspace = std::make_unique<RigWorkspace>();
}

void TestWorkspaceApprovals::cleanup()
{
    // Assigning an empty rig deletes the old window while its workspace is still open and clears
    // the pointers into it.
    m_rig = WindowRig();
    app()->workspaceService()->close();
    m_workspace.reset();
}

bool TestWorkspaceApprovals::reopen()
{
    app()->workspaceService()->close();
    return app()->workspaceService()->open(m_workspace->root()).ok;
}

void TestWorkspaceApprovals::hooks_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("runs");
    QTest::newRow("No keeps the commands off") << "no" << false;
    QTest::newRow("Yes runs the commands") << "yes" << true;
    QTest::newRow("a byte changed while asked keeps them off") << "change-then-yes" << false;
}

void TestWorkspaceApprovals::hooks()
{
    QFETCH(QString, answer);
    QFETCH(bool, runs);
    // Read now, because the callback below overwrites answer with "no" in this row.
    const bool changedWhileAsked = answer == QLatin1String("change-then-yes");
    const QString marker = m_workspace->path(QStringLiteral("hook-ran"));
    const QString file = m_workspace->path(QStringLiteral(".vorlex/hooks.json"));
    const QString command = QStringLiteral("echo ran >> '%1'").arg(marker);
    writeFile(file, hooksJson(command));

    bool noIsDefault = false;
    ModalAnswer box([&](QMessageBox *b) {
        if (b->objectName() != QLatin1String("workspaceApprovalBox"))
            return;
        noIsDefault = b->defaultButton() == b->button(QMessageBox::No);
        if (answer == QLatin1String("yes") && !QFile::exists(TestShots::folder(QStringLiteral("window")) + "/approval.png"))
            (void)TestShots::save(b, QStringLiteral("window"), QStringLiteral("approval"));
        if (answer == QLatin1String("change-then-yes") && b->text().contains(command)) {
            // The byte must land before the click, so that the Yes refers to content that is no
            // longer on disk.
            appendByte(file);
            answer = QStringLiteral("no");
            b->button(QMessageBox::Yes)->click();
            return;
        }
        b->button(answer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QVERIFY(m_workspace->open());
    m_rig.build();
    QVERIFY(m_rig.show());
    // At least 1, because in the change row the second box may already have come.
    QTRY_VERIFY_WITH_TIMEOUT(box.count() >= 1, 10000);
    if (changedWhileAsked) {
        // A Yes for content that changed meanwhile approves nothing: once the
        // service has read the file as it now stands, that new content is
        // asked about (answered No), whether or not a read came sooner.
        QVERIFY(reloadHooks());
        QTRY_COMPARE_WITH_TIMEOUT(box.count(), 2, 10000);
    } else {
        QCOMPARE(box.count(), 1);
    }
    QVERIFY(noIsDefault);
    QVERIFY(box.texts().at(0).contains(QDir::toNativeSeparators(file)));
    QVERIFY(box.texts().at(0).contains(command));

    QVERIFY(reloadHooks());
    QCOMPARE(app()->hooksService()->commandCount(), runs ? 1 : 0);
    // run() is allowed with or without a command, so it takes the marker to show whether one was
    // executed.
    QVERIFY(app()->hooksService()->run(kEvent, {}).allowed);
    QCOMPARE(QFile::exists(marker), runs);

    // Boxes so far: 1 in the No row, 2 in the change row, which had a Yes and then a No.
    const int asked = answer == QLatin1String("no") && box.count() == 1 ? 1 : box.count();
    if (runs) {
        // Approved content is not asked again, here or on the next open.
        QVERIFY(reopen());
        QVERIFY(reloadHooks());
        QCOMPARE(box.count(), 1);
        QCOMPARE(app()->hooksService()->commandCount(), 1);
        return;
    }
    // A declined file is not asked again until the next workspace open.
    QVERIFY(reloadHooks());
    // Gives a box queued by the reload the chance to appear before the count is compared.
    QCoreApplication::processEvents();
    QCOMPARE(box.count(), asked);
    QVERIFY(reopen());
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), asked + 1, 10000);
    QCOMPARE(app()->hooksService()->commandCount(), 0);
}

void TestWorkspaceApprovals::mcp_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("No starts nothing") << false;
    QTest::newRow("Yes starts the server") << true;
}

void TestWorkspaceApprovals::mcp()
{
    QFETCH(bool, yes);
    const QString marker = m_workspace->path(QStringLiteral("mcp-ran"));
    const QString file = m_workspace->path(QStringLiteral(".vorlex/mcp.json"));
    writeFile(file, mcpJson(marker));
    ModalAnswer box([yes](QMessageBox *b) {
        if (b->objectName() == QLatin1String("workspaceApprovalBox"))
            b->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QVERIFY(m_workspace->open());
    m_rig.build();
    QVERIFY(m_rig.show());
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), 1, 10000);
    QVERIFY(box.texts().at(0).contains(QDir::toNativeSeparators(file)));
    QVERIFY(box.texts().at(0).contains(QLatin1String("sh")));
    if (yes) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 15000);
        QVERIFY(app()->mcpManager()->pendingApprovals().isEmpty());
    } else {
        app()->mcpManager()->reload();
        QTRY_VERIFY_WITH_TIMEOUT(!app()->mcpManager()->isReloading(), 10000);
        QVERIFY(!hasServer(QStringLiteral("m")));
        QVERIFY(!QFile::exists(marker));
        // The declined server is absent from the snapshots but stays listed as awaiting approval,
        // and the reload raises no second box.
        QCOMPARE(app()->mcpManager()->pendingApprovals().size(), 1);
    }
    QCOMPARE(box.count(), 1);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestWorkspaceApprovals)
#include "tst_workspaceapprovals.moc"

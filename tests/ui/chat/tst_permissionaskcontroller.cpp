#include "../../support/testenv.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "modalboxes.h"
#include "ui/chat/permissionaskcontroller.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QWidget>

namespace {
const QString kTerminal = QStringLiteral("terminal.execute");
}

class TestPermissionAskController : public QObject {
    Q_OBJECT
private slots:
    void boxAnswer_data();
    void boxAnswer();
    void inlineHandlerTakesTheAsk();
    void sameIdTwiceIsHandledOnce();
    void emptyIdIsIgnored();
    void resolvedBeforeTheNextTurnIsDropped();
    void textWithoutToolAndLiteralPercent();
};

void TestPermissionAskController::boxAnswer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("Yes allows") << "yes" << true;
    QTest::newRow("No denies") << "no" << false;
    QTest::newRow("Escape denies") << "escape" << false;
    QTest::newRow("closing the box denies") << "close" << false;
    QTest::newRow("handler refusing falls back to the box") << "refused-yes" << true;
}

void TestPermissionAskController::boxAnswer()
{
    QFETCH(QString, how);
    QFETCH(bool, allowed);
    EventBus bus;
    PermissionEngine engine(&bus);
    QWidget parent;
    PermissionAskController controller(&engine, &parent);
    int handlerCalls = 0;
    if (how.startsWith(QLatin1String("refused"))) {
        controller.setInlineHandler([&handlerCalls](const PermissionAsk &) {
            ++handlerCalls;
            return false;
        });
    }
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    ModalAnswer answer([how](QMessageBox *box) {
        if (how.endsWith(QLatin1String("yes")))
            box->button(QMessageBox::Yes)->click();
        else if (how == QLatin1String("no"))
            box->button(QMessageBox::No)->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
    });
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"), {});
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QCOMPARE(resolved.at(0).at(0).toString(), id);
    QCOMPARE(resolved.at(0).at(2).toBool(), allowed);
    QCOMPARE(answer.count(), 1);
    QCOMPARE(handlerCalls, how.startsWith(QLatin1String("refused")) ? 1 : 0);
    QVERIFY(engine.pendingAsks().isEmpty());
}

void TestPermissionAskController::inlineHandlerTakesTheAsk()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    QList<PermissionAsk> shown;
    controller.setInlineHandler([&shown](const PermissionAsk &ask) {
        shown << ask;
        return true;
    });
    ModalAnswer answer([](QMessageBox *box) { box->reject(); });
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"),
                                         QJsonObject{{QStringLiteral("command"), QStringLiteral("ls")}});
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
    QCOMPARE(shown.at(0).id, id);
    QCOMPARE(shown.at(0).context.value(QStringLiteral("command")).toString(), QStringLiteral("ls"));
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(answer.count(), 0);
}

void TestPermissionAskController::sameIdTwiceIsHandledOnce()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    int calls = 0;
    controller.setInlineHandler([&calls](const PermissionAsk &) {
        ++calls;
        return true;
    });
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    const PermissionAsk ask = engine.pendingAsks().constFirst();
    emit engine.askRequested(ask);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    // Once handled, the same id is a new ask again.
    emit engine.askRequested(ask);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 10000);
    QCOMPARE(ask.id, id);
}

void TestPermissionAskController::emptyIdIsIgnored()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    int calls = 0;
    controller.setInlineHandler([&calls](const PermissionAsk &) {
        ++calls;
        return false;
    });
    ModalAnswer answer([](QMessageBox *box) { box->reject(); });
    PermissionAsk ask;
    ask.permission = kTerminal;
    emit engine.askRequested(ask);
    // A real ask afterwards shows the controller is alive and the empty one was skipped.
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QCOMPARE(calls, 1);
    QVERIFY(!id.isEmpty());
}

void TestPermissionAskController::resolvedBeforeTheNextTurnIsDropped()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    int calls = 0;
    controller.setInlineHandler([&calls](const PermissionAsk &) {
        ++calls;
        return false;
    });
    ModalAnswer answer([](QMessageBox *box) { box->reject(); });
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    QVERIFY(engine.resolveAsk(id, true, nullptr, nullptr));
    const QString later = engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t2"), QString(), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 2, 10000);
    QCOMPARE(calls, 1);
    QCOMPARE(resolved.at(1).at(0).toString(), later);
}

void TestPermissionAskController::textWithoutToolAndLiteralPercent()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    ModalAnswer answer([](QMessageBox *box) { box->button(QMessageBox::No)->click(); });
    (void)engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QCOMPARE(answer.texts().at(0), QStringLiteral("Vorlex needs permission:\n\nterminal.execute\n\nAllow this request?"));
    (void)engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t2"), QStringLiteral("T%1%2"), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 2, 10000);
    QCOMPARE(answer.texts().at(1),
             QStringLiteral("Vorlex needs permission:\n\nfs.write\nTool: T%1%2\n\nAllow this request?"));
}

VORLEX_TEST_GUI_MAIN(TestPermissionAskController)
#include "tst_permissionaskcontroller.moc"

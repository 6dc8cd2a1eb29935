/*
 * Edits the network section of a settings page by keyboard and checkbox, then compares three
 * things: the stored setting, the state of the server and what a separate curl process gets.
 * Settings and server belong to the one application object and outlive each page, so init() and
 * cleanup() both turn the API off. The steps of the test build on each other, from off to on, to a
 * new port, to a new host and off again.
 */
#include "app/vorlexapp.h"
#include "core/localapi/localapiserver.h"
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "ui/settings/settingspage.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QtTest/QtTest>

// The application's local API server following the network section: curl is
// answered on the stored host and port, refused once the API is off or moved.
class TestSettingsLocalApi final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SettingsPage> page;

    static VorlexApp *app() { return VorlexApp::instance(); }
    static AppSettings *settings() { return app()->settings(); }

    // Listening on port 0 lets the system choose a free port. The probe closes on return, which
    // leaves the number for the server to bind; 0 means that listening failed.
    static quint16 freePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        return probe.serverPort();
    }

    // "answered", "refused" or what else curl said; waits without blocking the server.
    static QString curl(const QString &host, quint16 port)
    {
        QProcess process;
        // The body is thrown away and only the HTTP status is written, so standard output holds a
        // single number.
        process.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                               QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                               QStringLiteral("--max-time"), QStringLiteral("8"),
                                               QStringLiteral("http://%1:%2/health").arg(host).arg(port)});
        if (!process.waitForStarted(10000))
            return QStringLiteral("no curl");
        // The server under test runs in this process, so events must be handled while curl waits.
        // The 15 seconds outlast curl's own limit of 8, so a slow request ends as a curl exit code
        // and not as a hang.
        if (!QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 15000))
            return QStringLiteral("curl hung");
        // curl exits with 7 when it cannot connect.
        if (process.exitCode() == 7)
            return QStringLiteral("refused");
        // Any HTTP status counts as an answer, even an error. Without a response curl writes 000,
        // which becomes 0, and the exit code is reported instead.
        const int status = process.readAllStandardOutput().toInt();
        return status > 0 ? QStringLiteral("answered") : QStringLiteral("curl exit %1").arg(process.exitCode());
    }

    QCheckBox *enableBox() const
    {
        for (QCheckBox *box : page->findChildren<QCheckBox *>())
            if (box->text() == QLatin1String("Enable Local API"))
                return box;
        return nullptr;
    }

    // Finds a field by its visible label: the layout that holds exactly two items, the label
    // first, gives the second as the field. The result is null if no such pair exists or the
    // widget is not a T.
    template <typename T> T *fieldUnder(const QString &labelText) const
    {
        for (QLabel *label : page->findChildren<QLabel *>(QStringLiteral("settingsFieldLabel"))) {
            if (label->text() != labelText)
                continue;
            const QList<QLayout *> boxes = label->parentWidget()->findChildren<QLayout *>();
            for (QLayout *box : boxes)
                if (box->count() == 2 && box->itemAt(0)->widget() == label)
                    return qobject_cast<T *>(box->itemAt(1)->widget());
        }
        return nullptr;
    }

    // Serves as a place to move the focus to, so that the field being edited loses it.
    QLineEdit *search() const { return page->findChild<QLineEdit *>(QStringLiteral("settingsSearch")); }

private slots:
    void init()
    {
        app()->localApiServer()->stop();
        settings()->setLocalApiEnabled(false);
        settings()->setLocalApiHost(QStringLiteral("127.0.0.1"));
        settings()->setLocalApiPort(freePort());
        // Built after the settings are written, so the fields start with the stored host and port.
        page = std::make_unique<SettingsPage>(app()->uiServices());
        page->resize(1100, 800);
        page->show();
        page->activateWindow();
        // Focus changes and typed keys reach the fields reliably only in the active window, and
        // the test depends on both.
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
        page->showSection(QStringLiteral("network"));
    }

    void cleanup()
    {
        page.reset();
        settings()->setLocalApiEnabled(false);
        app()->localApiServer()->stop();
    }

    void serverFollowsEnableHostAndPort()
    {
        const quint16 first = quint16(settings()->localApiPort());
        // Shows that nothing else answers on this port, so a later answer can be put down to the
        // server.
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), first), QStringLiteral("refused"));

        enableBox()->setChecked(true);
        // Checked without waiting: the server has to start within setChecked().
        QVERIFY(app()->localApiServer()->isListening());
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), first), QStringLiteral("answered"));

        // Mend: one restart for the whole port typed, not one per digit.
        const quint16 second = freePort();
        auto *port = fieldUnder<QSpinBox>(QStringLiteral("Port"));
        QVERIFY(port && port->isEnabled());
        QSignalSpy changes(settings(), &AppSettings::localApiSettingsChanged);
        port->setFocus(Qt::OtherFocusReason);
        port->selectAll();
        QTest::keyClicks(port, QString::number(second));
        // The typed digits must stay in the field: no change is announced and the server keeps its
        // old port until the focus leaves.
        QCOMPARE(changes.count(), 0);
        QCOMPARE(app()->localApiServer()->port(), first);
        search()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(changes.count(), 1, 10000);
        QCOMPARE(app()->localApiServer()->port(), second);
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), second), QStringLiteral("answered"));
        // The second port was picked while the server still held the first, so the two differ and
        // a refusal here means the old listener is gone.
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), first), QStringLiteral("refused"));

        // Mend: a host the server would refuse is not stored; the API stays up.
        auto *host = fieldUnder<QLineEdit>(QStringLiteral("Host"));
        host->setFocus(Qt::OtherFocusReason);
        host->selectAll();
        QTest::keyClicks(host, QStringLiteral("0.0.0.0"));
        QTest::keyClick(host, Qt::Key_Return);
        // Return commits at once. The rejected host reaches neither the settings nor the server,
        // and the field goes back to the stored value.
        QCOMPARE(settings()->localApiHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(host->text(), QStringLiteral("127.0.0.1"));
        QVERIFY(app()->localApiServer()->isListening());
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), second), QStringLiteral("answered"));

        host->selectAll();
        QTest::keyClicks(host, QStringLiteral("localhost"));
        QTest::keyClick(host, Qt::Key_Return);
        QCOMPARE(settings()->localApiHost(), QStringLiteral("localhost"));
        QVERIFY(app()->localApiServer()->isListening());
        // The request still goes to the numeric loopback address, so "localhost" has to leave the
        // server reachable there.
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), second), QStringLiteral("answered"));

        enableBox()->setChecked(false);
        QVERIFY(!app()->localApiServer()->isListening());
        // Host and port can be edited only while the API is on.
        QVERIFY(!host->isEnabled() && !port->isEnabled());
        QCOMPARE(curl(QStringLiteral("127.0.0.1"), second), QStringLiteral("refused"));
    }
};

VORLEX_TEST_MAIN_WITH(VorlexApp, TestSettingsLocalApi)
#include "tst_settingslocalapi.moc"

/*
 * Builds a settings page over live service objects and a local stub server, then finds its
 * controls and drives them as a user would. A test calls prepare() first, since useStubServer(),
 * signIn() and open() use what it creates; changes to base must come before open(). The finders
 * search the page's widget tree, so they need an open page. reset() then takes it all down, and
 * the free functions after the struct handle modal boxes, typing and background jobs.
 */
#pragma once

#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/settings/userpreferences.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "ui/settings/settingspage.h"
#include "ui/settings/settingsprefspanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include <functional>
#include <memory>

// The settings page over real services: a settings file of its own, the
// service client, session and entitlements pointed at a stand-in server.
struct SettingsRig {
    // Declared in order of dependence: members are destroyed in reverse, so the page goes before
    // the services it was given, and the settings go last.
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<StubHttpServer> server;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<SessionManager> session;
    std::unique_ptr<EntitlementStore> entitlements;
    std::unique_ptr<SettingsPage> page;
    // Further services a test hands the page (MCP, hooks, workspace...).
    UiServices base;

    // Before open(): the stand-in answers everything it is not told about with 404.
    void prepare(const QVariantMap &seed = {})
    {
        SettingsFixture::fresh();
        SettingsFixture::seed(seed);
        // The catalog is one instance for the whole process, so models left by an earlier test
        // would show up here; reset() empties it again.
        ModelCatalog::instance()->setModels({});
        settings = SettingsFixture::open();
        server = std::make_unique<StubHttpServer>();
        QVERIFY(server->listen());
        api = std::make_unique<ApiClient>(settings.get());
        session = std::make_unique<SessionManager>(settings.get(), api.get());
        entitlements = std::make_unique<EntitlementStore>(settings.get(), api.get(), session.get());
    }

    void useStubServer()
    {
        settings->setCustomApiBaseUrlEnabled(true);
        settings->setApiBaseUrl(server->baseUrl());
    }

    void signIn()
    {
        QVERIFY(settings->setSession(QStringLiteral("tok"), QStringLiteral("ref"), 7, QStringLiteral("u@example.com"),
                                     QStringLiteral("U")));
    }

    SettingsPage *open(int width = 1100, int height = 800)
    {
        // Works on a copy, so base keeps just what the test put in it. The four services set below
        // replace any of the same name in base.
        UiServices services = base;
        services.settings = settings.get();
        services.apiClient = api.get();
        services.session = session.get();
        services.entitlements = entitlements.get();
        page = std::make_unique<SettingsPage>(services);
        page->resize(width, height);
        return page.get();
    }

    void showActive()
    {
        page->show();
        page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
    }

    void reset()
    {
        // The page's key jobs use the settings store off the GUI thread.
        AsyncWork::pool()->waitForDone();
        // The page holds pointers to the services, so it goes first; the services then go in the
        // reverse of the order prepare() made them.
        page.reset();
        base = UiServices();
        entitlements.reset();
        session.reset();
        api.reset();
        server.reset();
        settings.reset();
        ModelCatalog::instance()->setModels({});
    }

    SettingsPrefsPanel *panel(const QString &tab) const
    {
        for (SettingsPrefsPanel *p : page->findChildren<SettingsPrefsPanel *>())
            if (p->tab() == tab)
                return p;
        return nullptr;
    }

    QWidget *sectionPage(const QString &id) const
    {
        // Row n of the list stands for page n of the stack, and the id sits in the row's user
        // data: an id found in row 2 gives widget(2). An unknown id gives null, which labelled(),
        // checkBox(), button() and visibleErrors() do not test for, so pass them ids the page has.
        auto *list = page->findChild<QListWidget *>(QStringLiteral("settingsSectionList"));
        auto *stack = page->findChild<QStackedWidget *>(QStringLiteral("settingsStack"));
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toString() == id)
                return stack->widget(row);
        return nullptr;
    }

    // The control of a preference row (the widget carrying its id).
    template <typename T> T *prefControl(const QString &id) const
    {
        // A settingsCard with the same prefId is passed over, so even a broad T such as QWidget
        // does not yield the card.
        for (T *w : page->findChildren<T *>())
            if (w->property("prefId").toString() == id && w->objectName() != QLatin1String("settingsCard"))
                return w;
        return nullptr;
    }

    // The control of a labelled field: the widget under the label in its field box.
    template <typename T> T *labelled(const QString &id, const QString &labelText) const
    {
        for (QLabel *label : sectionPage(id)->findChildren<QLabel *>(QStringLiteral("settingsFieldLabel"))) {
            if (label->text() != labelText || !label->parentWidget()->layout())
                continue;
            if (T *found = controlAfter<T>(label->parentWidget()->layout(), label); found)
                return found;
        }
        return nullptr;
    }

    template <typename T> static T *controlAfter(QLayout *layout, QLabel *label)
    {
        // Searches depth first for a child layout of exactly two items with the label at 0, and
        // takes the widget at 1. If that widget is not a T the result is null, and labelled() goes
        // on to the next label with the same text.
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem *item = layout->itemAt(i);
            QLayout *child = item->layout();
            if (!child)
                continue;
            if (child->count() == 2 && child->itemAt(0)->widget() == label)
                return qobject_cast<T *>(child->itemAt(1)->widget());
            if (T *found = controlAfter<T>(child, label))
                return found;
        }
        return nullptr;
    }

    QCheckBox *checkBox(const QString &id, const QString &text) const
    {
        for (QCheckBox *box : sectionPage(id)->findChildren<QCheckBox *>())
            if (box->text() == text)
                return box;
        return nullptr;
    }

    QPushButton *button(const QString &id, const QString &text) const
    {
        for (QPushButton *b : sectionPage(id)->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    QList<QLabel *> visibleErrors(const QString &id) const
    {
        QList<QLabel *> out;
        // isHidden() looks at the label's own state, so an error counts even while its section is
        // not the current one or the page is not shown.
        for (QLabel *l : sectionPage(id)->findChildren<QLabel *>(QStringLiteral("errorLabel")))
            if (!l->isHidden())
                out.append(l);
        return out;
    }
};

// Answers the next modal box with the given button once it shows.
inline void answerNextBox(QMessageBox::StandardButton answer)
{
    // Call this before the action that opens the box: a modal exec() blocks the caller, but its
    // event loop still fires this timer. It polls every 20 ms until a message box is active, then
    // stops and frees itself, so one call answers one box. A box without the wanted button is
    // rejected.
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        timer->stop();
        timer->deleteLater();
        if (QAbstractButton *b = box->button(answer))
            b->click();
        else
            box->reject();
    });
    timer->start();
}

// Sends keystrokes to the widget as a user would: focus first.
inline void typeInto(QWidget *widget, const QString &text)
{
    widget->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(widget, text);
}

// Lets the page's secure-store jobs run and their answers land.
// Each round lets one job of the page's queue run and hand back.
inline void settleKeyJobs(int jobTimeoutMs = 10000)
{
    // Waiting blocks the GUI thread, so results posted to it land only in the two calls after the
    // wait, where a next job may start. Eight rounds cover a chain of up to eight jobs; the
    // timeout counts per round.
    for (int round = 0; round < 8; ++round) {
        QVERIFY(AsyncWork::pool()->waitForDone(jobTimeoutMs));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

inline void finishWithEnter(QWidget *widget)
{
    QTest::keyClick(widget, Qt::Key_Return);
}

#include "agentlistrig.h"
#include "core/app/asyncwork.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

using namespace AgentListTest;

namespace {

const QDateTime kNow(QDate(2026, 5, 20), QTime(14, 0));

// Newest first: c1 .. c4; c5 archived; sub a sub-agent.
QList<Conv> conversations()
{
    QList<Conv> list;
    for (int i = 1; i <= 4; ++i)
        list.append(Conv{QStringLiteral("c%1").arg(i), QStringLiteral("Chat %1").arg(i),
                         iso(kNow.addSecs(-600 * i))}
                        .withMessages({{QStringLiteral("user"), QStringLiteral("hello %1").arg(i)}}));
    list[2].title = QStringLiteral("<b>x</b>");
    Conv archived{QStringLiteral("c5"), QStringLiteral("Archived chat"), iso(kNow.addSecs(-60))};
    archived.archived = true;
    list.append(archived);
    Conv sub{QStringLiteral("sub"), QStringLiteral("Sub"), iso(kNow)};
    sub.subagent = true;
    list.append(sub);
    return list;
}

struct Fixture {
    Rig rig;
    std::unique_ptr<AgentListWidget> list;

    bool start()
    {
        if (!rig.load(conversations()))
            return false;
        list = std::make_unique<AgentListWidget>(rig.service.get());
        list->setClock([] { return kNow; });
        list->resize(420, 640);
        list->show();
        list->activateWindow();
        list->setFocus();
        return QTest::qWaitForWindowExposed(list.get());
    }

    Spot rowOf(const QString &id, const QString &part = {}) const { return spot(list.get(), id, part); }
    QToolButton *trailing(const QString &id) const
    {
        return row(list.get(), id)->findChild<QToolButton *>(QStringLiteral("agentSessionClose"));
    }
    void clickTrailing(const QString &id) const
    {
        const Spot button = rowOf(id, QStringLiteral("agentSessionClose"));
        QTest::mouseClick(button.widget, Qt::LeftButton, {}, button.center());
    }
    // A context menu asked for at a point of the row or one of its parts.
    void menuAt(const QString &id, const QString &part = {}) const
    {
        const Spot target = rowOf(id, part);
        const QPoint at = target.inside(3, 3);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, target.widget->mapToGlobal(at));
        QApplication::sendEvent(target.widget, &event);
    }
};

QStringList emitted(QSignalSpy &spy)
{
    QStringList ids;
    for (const QList<QVariant> &args : spy)
        ids.append(args.value(0).toString());
    return ids;
}

void answerQuestion(QMessageBox::StandardButton button, QString *text = nullptr,
                    std::function<void()> meanwhile = {})
{
    whenOpen<QMessageBox>([button, text, meanwhile](QMessageBox *box) {
        if (text)
            *text = box->text() + QLatin1Char('|') + box->windowTitle() + QLatin1Char('|')
                + QString::number(int(box->textFormat())) + QLatin1Char('|')
                + QString::number(box->defaultButton() == box->button(QMessageBox::No));
        if (meanwhile)
            meanwhile();
        if (button == QMessageBox::NoButton)
            QTest::keyClick(box, Qt::Key_Return);
        else
            box->button(button)->click();
    });
}

} // namespace

class TstAgentListInteraction : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        ChatTest::resetData();
    }

    void clicks_data()
    {
        QTest::addColumn<QString>("part");
        QTest::newRow("title") << QStringLiteral("agentSessionTitle");
        QTest::newRow("subtitle") << QStringLiteral("agentSessionSubtitle");
        QTest::newRow("row background") << QString();
    }

    void clicks()
    {
        QFETCH(QString, part);
        Fixture f;
        QVERIFY(f.start());
        QSignalSpy activated(f.list.get(), &AgentListWidget::sessionActivated);
        const Spot target = f.rowOf(QStringLiteral("c2"), part);
        const QPoint at = part.isEmpty() ? target.inside(target.rect.width() / 2, 4)
                                         : target.inside(4, target.rect.height() / 2);
        QTest::mouseClick(target.widget, Qt::LeftButton, {}, at);
        QCOMPARE(emitted(activated), QStringList{QStringLiteral("c2")});
        // The click set the highlight: Return activates it again.
        f.list->setFocus();
        QTest::keyClick(f.list.get(), Qt::Key_Return);
        QCOMPARE(emitted(activated), (QStringList{QStringLiteral("c2"), QStringLiteral("c2")}));
    }

    void middleClick()
    {
        Fixture f;
        QVERIFY(f.start());
        f.list->setTabOpen(QStringLiteral("c1"), true);
        QSignalSpy activated(f.list.get(), &AgentListWidget::sessionActivated);
        QSignalSpy hide(f.list.get(), &AgentListWidget::sessionHideRequested);
        const Spot first = f.rowOf(QStringLiteral("c1"));
        QTest::mouseClick(first.widget, Qt::MiddleButton, {}, first.inside(30, 5));
        const Spot title = f.rowOf(QStringLiteral("c2"), QStringLiteral("agentSessionTitle"));
        QTest::mouseClick(title.widget, Qt::MiddleButton, {}, title.inside(3, 3));
        QCOMPARE(emitted(hide), QStringList{QStringLiteral("c1")});
        QCOMPARE(emitted(activated), QStringList{QStringLiteral("c2")});
        // A middle click leaves the highlight alone: Return has nothing to activate.
        f.list->setFocus();
        QTest::keyClick(f.list.get(), Qt::Key_Return);
        QCOMPARE(activated.count(), 1);
    }

    void trailingButton()
    {
        Fixture f;
        QVERIFY(f.start());
        f.list->findChild<QToolButton *>(QStringLiteral("agentArchivedToggle"))->click();
        f.rig.service->bindTask(QStringLiteral("c1"), QStringLiteral("task-1"));
        QTRY_COMPARE(f.trailing(QStringLiteral("c1"))->text(), QString(QChar(0x25a0)));
        QSignalSpy activated(f.list.get(), &AgentListWidget::sessionActivated);
        QSignalSpy archive(f.list.get(), &AgentListWidget::sessionArchiveRequested);
        QSignalSpy unarchive(f.list.get(), &AgentListWidget::sessionUnarchiveRequested);
        QSignalSpy stop(f.list.get(), &AgentListWidget::sessionStopRequested);

        f.clickTrailing(QStringLiteral("c2"));
        f.clickTrailing(QStringLiteral("c5"));
        QCOMPARE(emitted(archive), QStringList{QStringLiteral("c2")});
        QCOMPARE(emitted(unarchive), QStringList{QStringLiteral("c5")});

        answerQuestion(QMessageBox::Yes);
        f.clickTrailing(QStringLiteral("c1"));
        QCOMPARE(emitted(stop), QStringList{QStringLiteral("c1")});
        QCOMPARE(activated.count(), 0);
    }

    void arrowKeys()
    {
        Fixture f;
        QVERIFY(f.start());
        f.list->setActiveSession(QString());
        auto *list = f.list.get();
        QSignalSpy activated(list, &AgentListWidget::sessionActivated);
        // Nothing highlighted nor active: Up and Down both start at the top.
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(emitted(activated), (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));
        activated.clear();
        // Down past the last stays there; the archived one (hidden) is skipped.
        for (int i = 0; i < 6; ++i)
            QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        for (int i = 0; i < 6; ++i)
            QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(emitted(activated), (QStringList{QStringLiteral("c4"), QStringLiteral("c1")}));
        activated.clear();

        // Shown archived rows are reached in update-time order, not below the
        // toggle: c5, the newest, stands before c1.
        list->findChild<QToolButton *>(QStringLiteral("agentArchivedToggle"))->click();
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(emitted(activated), QStringList{QStringLiteral("c5")});
        activated.clear();

        // Rows hidden by the filter are skipped: from c5, which no longer
        // matches, Down starts again at the top of what is left.
        QTest::keyClicks(list->findChild<QLineEdit *>(QStringLiteral("agentListFilter")), QStringLiteral("hello"));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(emitted(activated), QStringList{QStringLiteral("c2")});
    }

    void arrowKeysOnHiddenList()
    {
        Fixture f;
        QVERIFY(f.start());
        f.list->setActiveSession(QString());
        f.list->hide();
        QSignalSpy activated(f.list.get(), &AgentListWidget::sessionActivated);
        QTest::keyClick(f.list.get(), Qt::Key_Down);
        QTest::keyClick(f.list.get(), Qt::Key_Return);
        QCOMPARE(activated.count(), 0);
    }

    void deleteKey()
    {
        Fixture f;
        QVERIFY(f.start());
        auto *list = f.list.get();
        list->setActiveSession(QString());
        QSignalSpy archive(list, &AgentListWidget::sessionArchiveRequested);
        QSignalSpy stop(list, &AgentListWidget::sessionStopRequested);
        QSignalSpy deleted(list, &AgentListWidget::sessionDeleteRequested);
        // Nothing targeted: an archive request with an empty id.
        QTest::keyClick(list, Qt::Key_Delete);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(emitted(archive), (QStringList{QString(), QStringLiteral("c1")}));

        // Running: it asks to stop; Enter answers No.
        f.rig.service->bindTask(QStringLiteral("c1"), QStringLiteral("task-1"));
        QString seen;
        answerQuestion(QMessageBox::NoButton, &seen);
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(seen, QStringLiteral("Stop \u201cChat 1\u201d? The conversation stays in the list.|Stop agent|0|1"));
        QCOMPARE(stop.count(), 0);
        QCOMPARE(archive.count(), 2);
        answerQuestion(QMessageBox::Yes);
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(emitted(stop), QStringList{QStringLiteral("c1")});
        QCOMPARE(deleted.count(), 0);
    }

    void renameKey_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("typed");
        QTest::newRow("new name as typed") << true << QStringLiteral("  Spaced  ");
        QTest::newRow("empty name") << true << QString();
        QTest::newRow("cancelled") << false << QStringLiteral("ignored");
    }

    void renameKey()
    {
        QFETCH(bool, accept);
        QFETCH(QString, typed);
        Fixture f;
        QVERIFY(f.start());
        QSignalSpy renamed(f.list.get(), &AgentListWidget::sessionRenameRequested);
        QTest::keyClick(f.list.get(), Qt::Key_Down);
        QTest::keyClick(f.list.get(), Qt::Key_Down);
        QTest::keyClick(f.list.get(), Qt::Key_Down);
        QString prefilled;
        whenOpen<QInputDialog>([&prefilled, accept, typed](QInputDialog *dialog) {
            prefilled = dialog->windowTitle() + QLatin1Char('|') + dialog->labelText() + QLatin1Char('|')
                + dialog->textValue();
            dialog->setTextValue(typed);
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        });
        QTest::keyClick(f.list.get(), Qt::Key_F2);
        QCOMPARE(prefilled, QStringLiteral("Rename agent|Name|<b>x</b>"));
        if (!accept) {
            QCOMPARE(renamed.count(), 0);
            return;
        }
        QCOMPARE(renamed.count(), 1);
        QCOMPARE(renamed.at(0).at(0).toString(), QStringLiteral("c3"));
        QCOMPARE(renamed.at(0).at(1).toString(), typed);
    }

    void menuEntries_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<QStringList>("entries"); // text, then "-" when disabled
        QTest::newRow("closed idle tab")
            << false << false << false
            << QStringList{QStringLiteral("Show tab"), QStringLiteral("Hide tab-"), QString(),
                           QStringLiteral("Rename\u2026"), QStringLiteral("Pin to top"), QStringLiteral("Fork Chat"),
                           QString(), QStringLiteral("Archive"), QStringLiteral("Stop agent-"), QString(),
                           QStringLiteral("Delete\u2026")};
        QTest::newRow("open running pinned tab")
            << true << true << true
            << QStringList{QStringLiteral("Focus tab"), QStringLiteral("Hide tab"), QString(),
                           QStringLiteral("Rename\u2026"), QStringLiteral("Unpin"), QStringLiteral("Fork Chat"),
                           QString(), QStringLiteral("Archive"), QStringLiteral("Stop agent"), QString(),
                           QStringLiteral("Delete\u2026")};
    }

    void menuEntries()
    {
        QFETCH(bool, open);
        QFETCH(bool, running);
        QFETCH(bool, pinned);
        QFETCH(QStringList, entries);
        Fixture f;
        QVERIFY(f.start());
        if (open)
            f.list->setTabOpen(QStringLiteral("c2"), true);
        if (running)
            f.rig.service->bindTask(QStringLiteral("c2"), QStringLiteral("task-2"));
        if (pinned)
            QVERIFY(f.rig.service->setPinned(QStringLiteral("c2"), true));
        QStringList seen;
        whenOpen<QMenu>([&seen](QMenu *menu) {
            if (menu->objectName() == QLatin1String("agentSessionMenu")) {
                for (QAction *a : menu->actions())
                    seen.append(a->isSeparator() ? QString() : a->text() + (a->isEnabled() ? "" : "-"));
            }
            menu->close();
        });
        f.menuAt(QStringLiteral("c2"), QStringLiteral("agentSessionSubtitle"));
        QCOMPARE(seen, entries);
    }

    void menuChoices_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("signal");
        QTest::newRow("show tab") << QStringLiteral("Show tab") << QStringLiteral("activated");
        QTest::newRow("fork") << QStringLiteral("Fork Chat") << QStringLiteral("duplicate");
        QTest::newRow("archive") << QStringLiteral("Archive") << QStringLiteral("archive");
        QTest::newRow("pin goes to the service") << QStringLiteral("Pin to top") << QStringLiteral("pinned");
        QTest::newRow("delete asks first") << QStringLiteral("Delete\u2026") << QStringLiteral("delete");
        QTest::newRow("rename asks for the name") << QStringLiteral("Rename\u2026") << QStringLiteral("rename");
    }

    void menuChoices()
    {
        QFETCH(QString, entry);
        QFETCH(QString, signal);
        Fixture f;
        QVERIFY(f.start());
        auto *list = f.list.get();
        QStringList log;
        const auto note = [&log](const char *name) {
            return [&log, name](const QString &id) { log.append(QLatin1String(name) + QLatin1Char(':') + id); };
        };
        connect(list, &AgentListWidget::sessionActivated, this, note("activated"));
        connect(list, &AgentListWidget::sessionDuplicateRequested, this, note("duplicate"));
        connect(list, &AgentListWidget::sessionArchiveRequested, this, note("archive"));
        connect(list, &AgentListWidget::sessionDeleteRequested, this, note("delete"));
        connect(list, &AgentListWidget::sessionRenameRequested, this,
                [&log](const QString &id, const QString &name) { log.append(QStringLiteral("rename:") + id + name); });
        connect(f.rig.service.get(), &AgentSessionService::sessionChanged, this, [&log, &f](const QString &id) {
            if (f.rig.service->session(id) && f.rig.service->session(id)->pinned)
                log.append(QStringLiteral("pinned:") + id);
        });
        whenOpen<QMenu>([entry](QMenu *menu) { chooseEntry(menu, entry); });
        if (signal == QLatin1String("delete")) {
            answerQuestion(QMessageBox::Yes);
        } else if (signal == QLatin1String("rename")) {
            whenOpen<QInputDialog>([](QInputDialog *d) {
                d->setTextValue(QStringLiteral("!"));
                d->accept();
            });
        }
        f.menuAt(QStringLiteral("c2"));
        const QString expected = signal + QLatin1Char(':') + QStringLiteral("c2")
            + (signal == QLatin1String("rename") ? QStringLiteral("!") : QString());
        QTRY_COMPARE(log, QStringList{expected});
    }

    // The conversation is deleted while its menu or its question is open: the
    // answer is dropped and nothing stale is read.
    void removedWhileAsking_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("menu entry archive") << QStringLiteral("Archive");
        QTest::newRow("menu entry pin") << QStringLiteral("Pin to top");
        QTest::newRow("delete question") << QStringLiteral("Delete\u2026");
        QTest::newRow("stop question") << QStringLiteral("Stop agent");
        QTest::newRow("rename input") << QStringLiteral("Rename\u2026");
    }

    void removedWhileAsking()
    {
        QFETCH(QString, entry);
        Fixture f;
        QVERIFY(f.start());
        auto *list = f.list.get();
        AgentSessionService *service = f.rig.service.get();
        service->bindTask(QStringLiteral("c2"), QStringLiteral("task-2"));
        int requests = 0;
        const auto count = [&requests](const QString &) { ++requests; };
        connect(list, &AgentListWidget::sessionArchiveRequested, this, count);
        connect(list, &AgentListWidget::sessionDeleteRequested, this, count);
        connect(list, &AgentListWidget::sessionStopRequested, this, count);
        connect(list, &AgentListWidget::sessionRenameRequested, this, [&requests] { ++requests; });
        const auto removeNow = [service] { QVERIFY(service->remove(QStringLiteral("c2"))); };
        const bool inMenu = entry == QLatin1String("Archive") || entry == QLatin1String("Pin to top");
        whenOpen<QMenu>([entry, inMenu, removeNow](QMenu *menu) {
            if (inMenu)
                removeNow();
            chooseEntry(menu, entry);
        });
        if (entry == QStringLiteral("Rename\u2026")) {
            whenOpen<QInputDialog>([removeNow](QInputDialog *d) {
                removeNow();
                d->accept();
            });
        } else if (!inMenu) {
            answerQuestion(QMessageBox::Yes, nullptr, removeNow);
        }
        f.menuAt(QStringLiteral("c2"));
        QVERIFY(!service->session(QStringLiteral("c2")));
        QCOMPARE(requests, 0);
        QTRY_VERIFY(!screenOrder(list).contains(QStringLiteral("c2")));
    }

    // Markup in a title stays characters in the questions.
    void questionShowsPlainTitle()
    {
        Fixture f;
        QVERIFY(f.start());
        QString seen;
        whenOpen<QMenu>([](QMenu *menu) { chooseEntry(menu, QStringLiteral("Delete\u2026")); });
        answerQuestion(QMessageBox::NoButton, &seen);
        QSignalSpy deleted(f.list.get(), &AgentListWidget::sessionDeleteRequested);
        f.menuAt(QStringLiteral("c3"));
        QCOMPARE(seen, QStringLiteral("Delete \u201c<b>x</b>\u201d permanently? This cannot be undone.|Delete agent|%1|1")
                           .arg(int(Qt::PlainText)));
        QCOMPARE(deleted.count(), 0);
    }

    void focusList()
    {
        Fixture f;
        QVERIFY(f.start());
        auto *field = f.list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"));
        f.list->focusList();
        QTRY_VERIFY(field->hasFocus());
    }

    void withoutService()
    {
        AgentListWidget list(nullptr);
        list.show();
        QSignalSpy archive(&list, &AgentListWidget::sessionArchiveRequested);
        list.setActiveSession(QStringLiteral("ghost"));
        QTest::keyClick(&list, Qt::Key_Delete);
        QTest::keyClick(&list, Qt::Key_F2);
        QCOMPARE(emitted(archive), QStringList{QStringLiteral("ghost")});
        QVERIFY(!QApplication::activeModalWidget());
    }
};

AGENTLIST_TEST_MAIN(TstAgentListInteraction)
#include "tst_agentlistinteraction.moc"

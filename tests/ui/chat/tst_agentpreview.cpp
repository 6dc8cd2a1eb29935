/*
 * Puts an AgentPreviewPopup over conversations that Rig loads, then compares its header, body, dot
 * pixel and position with what each row expects. Every test method builds its own popup, and its
 * own Rig where a service is wanted, so the data that init resets is all that could pass from one
 * run to the next. The conversation has to be loaded, and its task bound where one is needed,
 * before showFor picks it by id. After that the tests read the card through its getters or by
 * grabbing its pixels.
 */
#include "agentlistrig.h"
#include "core/app/asyncwork.h"

#include "ui/chat/agentpreviewpopup.h"
#include "ui/theme/brandpalette.h"

#include <QScreen>

using namespace AgentListTest;

namespace {

// Counts from 1, so the odd messages come from the user and the even ones from the agent, and each
// text carries its own position. numbered(2) gives "message 1" by user and "message 2" by agent;
// numbered(0) gives an empty list.
Messages numbered(int count)
{
    Messages rows;
    for (int i = 1; i <= count; ++i)
        rows.append({i % 2 ? QStringLiteral("user") : QStringLiteral("agent"), QStringLiteral("message %1").arg(i)});
    return rows;
}

// Grabbing renders the card afresh, so the colour is the one painted now. The point is fixed in
// pixels of the grabbed image: moving the dot in the card's layout means changing it here too.
QColor dotColour(AgentPreviewPopup *popup)
{
    return popup->grab().toImage().pixelColor(15, 16);
}

} // namespace

class TstAgentPreview : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Work left on the pool by an earlier row must end before the data is reset, or it could
        // still read or write while the data is cleared. A timeout fails init, and Qt Test then
        // skips the row.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        ChatTest::resetData();
    }

    void body_data()
    {
        QTest::addColumn<Messages>("messages");
        QTest::addColumn<QString>("body");

        const QString x90 = QString(90, QLatin1Char('x'));
        const QString y100 = QString(100, QLatin1Char('y'));
        // Of messages 1 to 10 the card keeps 5 to 10. Message 5 is odd, so the body opens with a
        // "You" line.
        QTest::newRow("ten messages show the last six, oldest first")
            << numbered(10)
            << QStringLiteral("You  message 5\nAgent  message 6\nYou  message 7\nAgent  message 8\n"
                              "You  message 9\nAgent  message 10");
        QTest::newRow("ninety characters stay whole")
            << Messages{{QStringLiteral("user"), x90}} << QStringLiteral("You  ") + x90;
        // The cut text is 89 characters plus the ellipsis, 90 in all, so a shortened message is as
        // long as the longest whole one in the row above.
        QTest::newRow("a hundred characters end in an ellipsis")
            << Messages{{QStringLiteral("agent"), y100}}
            << QStringLiteral("Agent  ") + y100.left(89) + QChar(0x2026);
        // Blanks at both ends go, and a run such as the two line breaks after "one" becomes a
        // single space, which keeps each message on one line of the body.
        QTest::newRow("line breaks and tabs become single spaces")
            << Messages{{QStringLiteral("user"), QStringLiteral("  one\n\ntwo\tthree  \r\n")}}
            << QStringLiteral("You  one two three");
        // The match on a role is exact and minds the case: "user" reads as "You", while "User"
        // stays as it is.
        QTest::newRow("other roles are shown by their own name")
            << Messages{{QStringLiteral("tool"), QStringLiteral("ran ls")},
                                                  {QStringLiteral("system"), QStringLiteral("note")},
                                                  {QStringLiteral("User"), QStringLiteral("capital")}}
            << QStringLiteral("tool  ran ls\nsystem  note\nUser  capital");
        QTest::newRow("markup is shown as its characters")
            << Messages{{QStringLiteral("user"), QStringLiteral("<b>x</b> <img src=/etc/x>")}}
            << QStringLiteral("You  <b>x</b> <img src=/etc/x>");
        // Heading marks, bold, backticks and the link's target go and their text stays. A message
        // that is a JSON tool call shrinks to the call's name in parentheses.
        QTest::newRow("markdown and a JSON tool call read as prose")
            << Messages{{QStringLiteral("agent"), QStringLiteral("## Done\n**Fixed** it in `a.cpp`, see [notes](n.md)")},
                        {QStringLiteral("agent"), QStringLiteral("{\"name\": \"read_file\", \"arguments\": {}}")}}
            << QStringLiteral("Agent  Done Fixed it in a.cpp, see notes\nAgent  (read_file)");
        QTest::newRow("no messages") << Messages{} << QString();
    }

    void body()
    {
        QFETCH(Messages, messages);
        QFETCH(QString, body);
        Rig rig;
        Conv c{QStringLiteral("c1"), QStringLiteral("Plan"), iso(QDateTime::currentDateTime())};
        c.messages = messages;
        QVERIFY(rig.load({c}));
        AgentPreviewPopup popup(rig.service.get());
        popup.showFor(QStringLiteral("c1"), QPoint(100, 100));
        QCOMPARE(popup.bodyText(), body);
        QCOMPARE(popup.headerText(), QStringLiteral("Plan"));
    }

    void header_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("successDot");

        const QString dot = QStringLiteral("  \u00b7  ");
        // An id the service does not know gives the fallback header "Agent" and the muted dot, not
        // a hidden card.
        QTest::newRow("unknown id") << QStringLiteral("nope") << false << false << QStringLiteral("Agent") << false;
        QTest::newRow("idle") << QStringLiteral("c1") << false << false << QStringLiteral("<b>x</b>") << false;
        QTest::newRow("archived") << QStringLiteral("c1") << true << false << QStringLiteral("<b>x</b>") + dot
                + QStringLiteral("archived") << false;
        // Running wins over archived: both flags are set, yet the header has one suffix. It is
        // also the one row that expects the success colour.
        QTest::newRow("running and archived says only running")
            << QStringLiteral("c1") << true << true << QStringLiteral("<b>x</b>") + dot + QStringLiteral("running")
            << true;
    }

    void header()
    {
        QFETCH(QString, id);
        QFETCH(bool, archived);
        QFETCH(bool, running);
        QFETCH(QString, header);
        QFETCH(bool, successDot);
        Rig rig;
        Conv c{QStringLiteral("c1"), QStringLiteral("<b>x</b>"), iso(QDateTime::currentDateTime())};
        c.archived = archived;
        c.messages = numbered(2);
        QVERIFY(rig.load({c}));
        // A bound task is what makes the conversation count as running, so it is bound before the
        // popup looks the conversation up.
        if (running)
            rig.service->bindTask(QStringLiteral("c1"), QStringLiteral("task-1"));
        AgentPreviewPopup popup(rig.service.get());
        popup.showFor(id, QPoint(100, 100));
        QCOMPARE(popup.headerText(), header);
        const BrandPalette palette = BrandPalette::current();
        QCOMPARE(dotColour(&popup), successDot ? palette.success : palette.textMuted);
        if (id == QLatin1String("nope"))
            QVERIFY(popup.bodyText().isEmpty());
    }

    void placement_data()
    {
        QTest::addColumn<QPoint>("asked");
        QTest::addColumn<QPoint>("shown");
        // Expected places come from the real screen's free area, so the rows hold on screens of
        // different sizes.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QTest::newRow("inside the screen") << QPoint(300, 200) << QPoint(300, 200);
        // The card is 360 by 220 and keeps a margin of 8. With an area of 800 by 600 at the
        // origin, right() is 799 and bottom() 599: asked for (789, 589), the card lands at (431,
        // 371).
        QTest::newRow("past the right and bottom edge")
            << QPoint(area.right() - 10, area.bottom() - 10)
            << QPoint(area.right() - 360 - 8, area.bottom() - 220 - 8);
        QTest::newRow("above the top-left corner") << QPoint(2, 3) << QPoint(area.left() + 8, area.top() + 8);
    }

    void placement()
    {
        QFETCH(QPoint, asked);
        QFETCH(QPoint, shown);
        Rig rig;
        QVERIFY(rig.load({Conv{QStringLiteral("c1"), QStringLiteral("t"), iso(QDateTime::currentDateTime())}}));
        // The popup below gets this widget as its parent but lives on the stack. Being declared
        // later it is destroyed first, so the owner never tries to delete it.
        QWidget owner;
        auto *field = new QLineEdit(&owner);
        owner.show();
        owner.activateWindow();
        field->setFocus();
        // The field must really hold the focus before the card shows, or the focus check further
        // down would prove nothing.
        QTRY_VERIFY(field->hasFocus());
        AgentPreviewPopup popup(rig.service.get(), &owner);
        popup.showFor(QStringLiteral("c1"), asked);
        QVERIFY(popup.isVisible());
        QCOMPARE(popup.pos(), shown);
        QCOMPARE(popup.size(), QSize(360, 220));
        QVERIFY(popup.testAttribute(Qt::WA_TransparentForMouseEvents));
        // Showing never takes the focus from where the user types.
        QVERIFY(field->hasFocus());
        QVERIFY(!popup.isActiveWindow());

        // An empty id is the way to hide the card; it also clears the id that the card remembers.
        popup.showFor(QString(), asked);
        QVERIFY(!popup.isVisible());
        QVERIFY(popup.conversationId().isEmpty());
    }

    // A conversation deleted while its card shows: the card paints the
    // fallback instead of a record that is gone.
    void conversationRemovedWhileShown()
    {
        Rig rig;
        Conv c{QStringLiteral("c1"), QStringLiteral("Doomed"), iso(QDateTime::currentDateTime())};
        c.messages = numbered(3);
        QVERIFY(rig.load({c}));
        AgentPreviewPopup popup(rig.service.get());
        popup.showFor(QStringLiteral("c1"), QPoint(100, 100));
        QVERIFY(rig.service->remove(QStringLiteral("c1")));
        // The grab forces a paint at once, while the card still holds the removed id, so the paint
        // itself has to cope with a lookup that finds nothing. No second showFor is needed for the
        // getters to fall back.
        QVERIFY(!popup.grab().isNull());
        QCOMPARE(popup.headerText(), QStringLiteral("Agent"));
        QVERIFY(popup.bodyText().isEmpty());
    }

    void withoutService()
    {
        // A null service is allowed: the lookup finds nothing, and the card shows the same
        // fallback as for an unknown id.
        AgentPreviewPopup popup(nullptr);
        popup.showFor(QStringLiteral("c1"), QPoint(100, 100));
        QCOMPARE(popup.headerText(), QStringLiteral("Agent"));
        QVERIFY(popup.bodyText().isEmpty());
        QVERIFY(!popup.grab().isNull());
    }

    void shots()
    {
        Rig rig;
        Conv c{QStringLiteral("c1"), QStringLiteral("Refactor the parser and keep its tests green"),
               iso(QDateTime::currentDateTime())};
        c.messages = numbered(8);
        // Nine messages now, so the picture holds messages 4 to 8 and this tool line, whose line
        // break is folded into a space.
        c.messages.append({QStringLiteral("tool"), QStringLiteral("grep -rn parse core/ | head\nline two")});
        QVERIFY(rig.load({c}));
        rig.service->bindTask(QStringLiteral("c1"), QStringLiteral("task-1"));
        AgentPreviewPopup popup(rig.service.get());
        popup.showFor(QStringLiteral("c1"), QPoint(100, 100));
        QVERIFY(TestShots::save(&popup, kShots, QStringLiteral("card")));
        popup.showFor(QStringLiteral("missing"), QPoint(100, 100));
        QVERIFY(TestShots::save(&popup, kShots, QStringLiteral("card-empty")));
    }
};

AGENTLIST_TEST_MAIN(TstAgentPreview)
#include "tst_agentpreview.moc"

/*
 * Drives ChatTranscriptView through its public calls and checks the rows that are not tool cards:
 * thinking, status, error, file summary, activity summary and system lines. The result is read
 * back from the view's items and from the widgets inside them, found by object name. Tests that
 * depend on elapsed time use ClockedView and move its clock between calls. The order of calls is
 * part of what is checked, since thinking and errors both take the status line away and a finished
 * thinking run is followed by a new row. The test of the resting status line uses a plain view
 * instead, because it needs the real animation.
 */
#include "app/vorlexapp.h"
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/transcript/rowparts.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/transcript/shimmerlabel.h"

#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QToolButton>
#include <QUrlQuery>

namespace {

// Walks the items instead of asking for an index, because statusIndex() or errorIndex() names one
// row and could not tell one row from two of the same kind.
int countOf(const ChatTranscriptView &view, ChatTranscriptView::Kind kind)
{
    int n = 0;
    for (int i = 0; i < view.itemCount(); ++i)
        n += view.itemAt(i).kind == kind ? 1 : 0;
    return n;
}

// A view with a clock the test moves by hand.
struct ClockedView {
    // The clock lambda reads `now` through `this` at call time, so adding to `now` is seen by the
    // view's next question. It holds this object's address, so the object has to stay in place;
    // its QWidget member already rules out copying.
    ClockedView()
    {
        view.setMotionEnabled(false);
        view.setClock([this] { return now; });
    }
    ChatTranscriptView view;
    // Counted in milliseconds: adding 3000 between two calls gives a headline of 3 seconds. It has
    // its value before the constructor body hands out the clock.
    qint64 now = 1'700'000'000'000;
};

// Makes one object per path. A "-" gives an object without a "path" key, which is not the same as
// an empty path: {"a.cpp", "-"} gives {path: a.cpp} and {}.
QList<QJsonObject> files(const QStringList &paths)
{
    QList<QJsonObject> out;
    for (const QString &path : paths)
        out.append(path == QLatin1String("-") ? QJsonObject{} : QJsonObject{{QStringLiteral("path"), path}});
    return out;
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name without it, and Qt Test
// runs that one once per table row. The views are locals, so no row carries over from one run to
// the next.
class TestStatusRows : public QObject {
    Q_OBJECT
private slots:
    void thinkingSeconds_data();
    void thinkingSeconds();
    void thinkingRow();
    void blankThinkingIsRemoved();
    void statusLine();
    void statusLineRestsWhileTheUserIsAsked_data();
    void statusLineRestsWhileTheUserIsAsked();
    void statusDirection_data();
    void statusDirection();
    void turnError_data();
    void turnError();
    void fileSummary_data();
    void fileSummary();
    void summaryLinkGoesToTheView();
    void activitySummaryAndSystemLine();
    void shots_data();
    void shots();
};

void TestStatusRows::thinkingSeconds_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<QString>("headline");
    // Half a second rounds up, so 1400 ms gives 1 and 1500 ms gives 2. The result has a floor of
    // 1, which catches both 200 ms and a clock that ran backwards. Longer times stay in seconds:
    // 90400 ms is 90, not a minute and a half.
    QTest::newRow("1.4 s rounds to one") << qint64(1400) << "Thought for 1 second(s)";
    QTest::newRow("1.5 s rounds to two") << qint64(1500) << "Thought for 2 second(s)";
    QTest::newRow("0.2 s is still one") << qint64(200) << "Thought for 1 second(s)";
    QTest::newRow("a clock that went back is one") << qint64(-5000) << "Thought for 1 second(s)";
    QTest::newRow("a minute and a half") << qint64(90'400) << "Thought for 90 second(s)";
}

void TestStatusRows::thinkingSeconds()
{
    QFETCH(qint64, elapsed);
    QFETCH(QString, headline);
    ClockedView c;
    c.view.appendThinkingDelta(QStringLiteral("Let me look"));
    // The time passes in two halves with a delta in between, which proves that the seconds run
    // from the first delta. For 1500 ms the halves are 750 and 750; measured from the last delta,
    // the headline would say 1 instead of 2.
    c.now += elapsed / 2;
    c.view.appendThinkingDelta(QStringLiteral(" at the files."));
    // Subtracting the first half, rather than adding a second elapsed / 2, keeps the sum exact for
    // an odd number too.
    c.now += elapsed - elapsed / 2;
    c.view.finishThinking();
    const int index = c.view.thinkingIndex();
    // The headline is held in the item's name and in the title label, so both are compared: one
    // could change without the other.
    QCOMPARE(c.view.itemAt(index).name, headline);
    QCOMPARE(part<QLabel>(c.view.itemAt(index).content, "chatThinkTitle")->text(), headline);
    QVERIFY(!c.view.isThinkingRunning());
}

void TestStatusRows::thinkingRow()
{
    ClockedView c;
    c.view.resize(600, 400);
    c.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&c.view, 10000));
    c.view.showAgentStatus(QStringLiteral("Planning next moves"));
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 1);
    c.view.appendThinkingDelta(QStringLiteral("a < b\nand"));
    // Thinking replaces the status line.
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 0);
    QVERIFY(c.view.agentStatusText().isEmpty());
    c.view.appendThinkingDelta(QStringLiteral(" more"));
    QCOMPARE(countOf(c.view, ChatTranscriptView::Thinking), 1);
    QWidget *row = c.view.itemAt(c.view.thinkingIndex()).content;
    QCOMPARE(row->objectName(), QStringLiteral("chatThinkRow"));
    auto *title = part<ShimmerLabel>(row, "chatThinkTitle");
    auto *body = part<QLabel>(row, "chatThinkBody");
    QCOMPARE(title->text(), QStringLiteral("Thinking"));
    // Shimmering is a state of the title and holds although ClockedView has switched motion off.
    QVERIFY(title->isShimmering());
    // isHidden() reads the widget's own flag and does not depend on whether its parents are on
    // screen.
    QVERIFY(body->isHidden());
    // The deltas are joined as plain text and then turned into HTML: "a < b\nand" plus " more"
    // becomes one escaped line, a <br/>, and "and more". Without the escape, the < could be read
    // as the start of a tag.
    QVERIFY(body->text().contains(QStringLiteral("a &lt; b<br/>and more")));
    // Just the first two of the eight hex digits are fixed. The other six are left open, so the
    // check does not depend on one particular text colour.
    QVERIFY(body->text().contains(QRegularExpression(QStringLiteral("color:#8c[0-9a-f]{6};"))));

    // A headline is trimmed, and a blank one brings back the default title instead of leaving the
    // row without words.
    c.view.setThinkingHeadline(QStringLiteral("  Reading the tests  "));
    QCOMPARE(title->text(), QStringLiteral("Reading the tests"));
    c.view.setThinkingHeadline(QStringLiteral("   "));
    QCOMPARE(title->text(), QStringLiteral("Thinking"));
    // A status while thinking runs changes nothing, not even the remembered text.
    c.view.showAgentStatus(QStringLiteral("Working"));
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 0);
    QVERIFY(c.view.agentStatusText().isEmpty());

    // Open while running, then finishing folds it up.
    QTest::mouseClick(part<QToolButton>(row, "chatThinkChevron"), Qt::LeftButton);
    QVERIFY(!body->isHidden());
    // The clock has not moved since the first delta, so these 3000 ms are the whole run and the
    // title must read exactly 3 seconds.
    c.now += 3000;
    c.view.finishThinking();
    QVERIFY(body->isHidden());
    QVERIFY(!title->isShimmering());
    QCOMPARE(title->text(), QStringLiteral("Thought for 3 second(s)"));
    // A click on the title opens it again.
    QTest::mouseClick(title, Qt::LeftButton);
    QVERIFY(!body->isHidden());
    // The chevron and the title switch the same state: this click closes what the click on the
    // title opened.
    part<QToolButton>(row, "chatThinkChevron")->click();
    QVERIFY(body->isHidden());

    // The next burst is a new row.
    const int first = c.view.thinkingIndex();
    c.view.appendThinkingDelta(QStringLiteral("again"));
    QCOMPARE(countOf(c.view, ChatTranscriptView::Thinking), 2);
    // thinkingIndex() follows the newest burst, so an index read earlier goes on naming the older
    // row.
    QVERIFY(c.view.thinkingIndex() != first);
    // Finishing twice changes nothing the second time.
    c.view.finishThinking();
    const QString name = c.view.itemAt(c.view.thinkingIndex()).name;
    // The first finish came with no time passed and gave 1 second. If the second finish measured
    // again, the headline would now say 60.
    c.now += 60'000;
    c.view.finishThinking();
    QCOMPARE(c.view.itemAt(c.view.thinkingIndex()).name, name);
}

void TestStatusRows::blankThinkingIsRemoved()
{
    ClockedView c;
    // Blank text does open a run. It is finishThinking() that finds nothing to show and takes the
    // row away.
    c.view.appendThinkingDelta(QStringLiteral("  \n\t "));
    QVERIFY(c.view.isThinkingRunning());
    c.view.finishThinking();
    QVERIFY(!c.view.isThinkingRunning());
    QCOMPARE(c.view.thinkingIndex(), -1);
    QCOMPARE(countOf(c.view, ChatTranscriptView::Thinking), 0);
    // An empty delta, unlike a blank one, does not even open a row.
    c.view.appendThinkingDelta(QString());
    QCOMPARE(c.view.itemCount(), 0);
}

void TestStatusRows::statusLine()
{
    ClockedView c;
    c.view.appendSystem(QStringLiteral("before"));
    c.view.showAgentStatus(QStringLiteral("  Reading files  "));
    QCOMPARE(c.view.agentStatusText(), QStringLiteral("Reading files"));
    const int index = c.view.statusIndex();
    QCOMPARE(c.view.itemAt(index).kind, ChatTranscriptView::Status);
    auto *label = part<ShimmerLabel>(c.view.itemAt(index).content, "chatAgentStatusLabel");
    QCOMPARE(label->text(), QStringLiteral("Reading files"));
    QVERIFY(label->isShimmering());
    c.view.showAgentStatus(QStringLiteral("Running tests"));
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 1);
    // A new status text changes the existing row in place. That is why `label`, fetched before the
    // change, can still be read on the next line.
    QCOMPARE(c.view.statusIndex(), index);
    QCOMPARE(label->text(), QStringLiteral("Running tests"));
    c.view.showAgentStatus(QStringLiteral("    "));
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 0);
    QCOMPARE(c.view.statusIndex(), -1);
    QVERIFY(c.view.agentStatusText().isEmpty());
    // The system line added at the start is the one row left; removing the status must not touch
    // its neighbours.
    QCOMPARE(c.view.itemCount(), 1);

    // An error removes the status line too.
    c.view.showAgentStatus(QStringLiteral("Working"));
    c.view.showTurnError(QStringLiteral("boom"), false);
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 0);
    QCOMPARE(c.view.turnErrorText(), QStringLiteral("boom"));
}

void TestStatusRows::statusLineRestsWhileTheUserIsAsked_data()
{
    // Both orders are tried because the wait has to reach the status line whether or not that line
    // exists when the wait begins.
    QTest::addColumn<bool>("askFirst");
    QTest::newRow("status line shown, then the ask") << false;
    QTest::newRow("ask, then the status line shown") << true;
}

// A line that waits on the user sweeps a few times and rests: the page costs
// nothing while the user is away. The same text shown again keeps it at
// rest; a new text, or the end of the wait, sweeps again.
void TestStatusRows::statusLineRestsWhileTheUserIsAsked()
{
    QFETCH(bool, askFirst);
    // Motion stays on here, unlike in ClockedView: the sweep ends by itself in real time, hence
    // the waits of up to 15 seconds below.
    ChatTranscriptView view;
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The wait is set on a tool call by its id, so a card with the id "s1" is added first.
    view.appendToolCard(QStringLiteral("Shell"),
                        {{QStringLiteral("tool_call_id"), QStringLiteral("s1")},
                         {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}}}},
                        false);
    if (askFirst)
        view.setAwaitingApproval(QStringLiteral("s1"), true);
    view.showAgentStatus(QStringLiteral("Waiting for approval"));
    if (!askFirst)
        view.setAwaitingApproval(QStringLiteral("s1"), true);
    auto *label = part<ShimmerLabel>(view.itemAt(view.statusIndex()).content, "chatAgentStatusLabel");
    QVERIFY(label->isShimmering());
    QTRY_VERIFY_WITH_TIMEOUT(!label->isSweeping(), 15000);
    // isShimmering() tells that the label is in its shimmer state, isSweeping() whether it moves
    // right now. At rest the first stays true while the second is false.
    QVERIFY(label->isShimmering());
    view.showAgentStatus(QStringLiteral("Waiting for approval"));
    QVERIFY(!label->isSweeping());
    view.showAgentStatus(QStringLiteral("Waiting for approval · Shell"));
    // Checked without waiting: the new text has to start the sweep within the call itself.
    QVERIFY(label->isSweeping());
    QTRY_VERIFY_WITH_TIMEOUT(!label->isSweeping(), 15000);
    view.setAwaitingApproval(QStringLiteral("s1"), false);
    QVERIFY(label->isSweeping());
}

void TestStatusRows::statusDirection_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rightToLeft");
    // The first letter with a direction of its own decides. Digits, spaces and marks are passed
    // over, so "12 " before Persian still gives right to left, while "Reading" before Persian
    // gives left to right. Text without such a letter, like "42 % …", is left to right.
    QTest::newRow("digits then Persian") << QStringLiteral("12 فایل خوانده شد") << true;
    QTest::newRow("Latin first") << QStringLiteral("Reading فایل") << false;
    QTest::newRow("Persian first, Latin later") << QStringLiteral("در حال اجرای make") << true;
    QTest::newRow("digits and marks only") << QStringLiteral("42 % …") << false;
    QTest::newRow("Hebrew") << QStringLiteral("קורא קבצים") << true;
}

void TestStatusRows::statusDirection()
{
    QFETCH(QString, text);
    QFETCH(bool, rightToLeft);
    ClockedView c;
    c.view.showAgentStatus(text);
    auto *label = part<QLabel>(c.view.itemAt(c.view.statusIndex()).content, "chatAgentStatusLabel");
    QCOMPARE(label->layoutDirection() == Qt::RightToLeft, rightToLeft);
    // QCOMPARE wants both sides of the same type, and the flag test yields a QFlags value, hence
    // the bool().
    QCOMPARE(bool(label->alignment() & Qt::AlignRight), rightToLeft);
    c.view.appendSystem(text);
    // The content of a system line is the label itself, not a row that holds one, so it is cast
    // and not searched for.
    auto *line = qobject_cast<QLabel *>(c.view.itemAt(c.view.itemCount() - 1).content);
    QCOMPARE(line->objectName(), QStringLiteral("chatSystemLine"));
    QCOMPARE(line->layoutDirection() == Qt::RightToLeft, rightToLeft);
}

void TestStatusRows::turnError_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("retryable");
    QTest::addColumn<QString>("shown");
    // Empty and blank texts get a stock sentence, so the error row does not stand there without
    // words; whether a retry is possible does not change it.
    QTest::newRow("empty, not retryable") << QString() << false << "Something went wrong";
    QTest::newRow("blank, retryable") << QStringLiteral("  \n ") << true << "Something went wrong";
    QTest::newRow("text is trimmed") << QStringLiteral("  Rate limit reached  ") << true << "Rate limit reached";
    QTest::newRow("markup stays text") << QStringLiteral("<b>bad</b> & worse") << false << "<b>bad</b> & worse";
}

void TestStatusRows::turnError()
{
    QFETCH(QString, text);
    QFETCH(bool, retryable);
    QFETCH(QString, shown);
    ClockedView c;
    QSignalSpy retry(&c.view, &ChatTranscriptView::retryRequested);
    // An older error and a status line are put up first, so the call under test has to replace the
    // one and remove the other.
    c.view.showTurnError(QStringLiteral("an earlier error"), true);
    c.view.showAgentStatus(QStringLiteral("Working"));
    c.view.showTurnError(text, retryable);
    QCOMPARE(countOf(c.view, ChatTranscriptView::Error), 1);
    QCOMPARE(countOf(c.view, ChatTranscriptView::Status), 0);
    QCOMPARE(c.view.turnErrorText(), shown);
    QWidget *row = c.view.itemAt(c.view.errorIndex()).content;
    auto *label = part<QLabel>(row, "chatTurnErrorLabel");
    QCOMPARE(label->text(), shown);
    // QLabel's default format guesses whether a text is rich, and would then show "<b>bad</b>" in
    // bold instead of as written.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    auto *button = part<QPushButton>(row, "chatTurnRetry");
    // An error that cannot be retried has no button at all, rather than a hidden or disabled one.
    QCOMPARE(button != nullptr, retryable);
    if (button) {
        QCOMPARE(button->text(), QStringLiteral("Retry"));
        QVERIFY(!button->autoDefault());
        // Two clicks must give two signals: the view neither disables the button nor takes the row
        // away after the first.
        button->click();
        button->click();
        QCOMPARE(retry.size(), 2);
    }
    c.view.hideTurnError();
    QCOMPARE(countOf(c.view, ChatTranscriptView::Error), 0);
    QCOMPARE(c.view.errorIndex(), -1);
    QVERIFY(c.view.turnErrorText().isEmpty());
}

void TestStatusRows::fileSummary_data()
{
    QTest::addColumn<QStringList>("paths");
    // A value of -1 means that no row is expected; the count and ellipsis columns are then not
    // looked at.
    QTest::addColumn<int>("links");
    QTest::addColumn<QString>("count");
    QTest::addColumn<bool>("ellipsis");
    QTest::newRow("one file gets no line") << QStringList{"a.cpp"} << -1 << QString() << false;
    QTest::newRow("two files") << QStringList{"src/a.cpp", "b.cpp"} << 2 << "Changed 2 file(s)" << false;
    // The ellipsis depends on the links reaching six, not on files being left out, so exactly six
    // files end with it as well. With eight files the count says 8 while six are linked.
    QTest::newRow("exactly six links end with the ellipsis")
        << QStringList{"1", "2", "3", "4", "5", "6"} << 6 << "Changed 6 file(s)" << true;
    QTest::newRow("eight files show six")
        << QStringList{"1", "2", "3", "4", "5", "6", "7", "8"} << 6 << "Changed 8 file(s)" << true;
    QTest::newRow("an entry without a path counts but links nothing")
        << QStringList{"a.cpp", "-", "b.cpp"} << 2 << "Changed 3 file(s)" << false;
    QTest::newRow("markup in a path is escaped")
        << QStringList{"<img src=x>.cpp", "a&b.cpp"} << 2 << "Changed 2 file(s)" << false;
}

void TestStatusRows::fileSummary()
{
    QFETCH(QStringList, paths);
    QFETCH(int, links);
    QFETCH(QString, count);
    QFETCH(bool, ellipsis);
    ClockedView c;
    c.view.appendTurnFileSummary(files(paths));
    if (links < 0) {
        QCOMPARE(c.view.itemCount(), 0);
        return;
    }
    QCOMPARE(c.view.itemCount(), 1);
    const QString html = c.view.textAt(0);
    QVERIFY(html.startsWith(QStringLiteral("<span class=\"sum\">%1</span> ").arg(count)));
    QCOMPARE(int(html.count(QStringLiteral("<a href="))), links);
    // Separators stand between links: six links have five. The ellipsis sits in a span with other
    // content and is not counted here.
    QCOMPARE(int(html.count(QStringLiteral("<span class=\"dim\"> · </span>"))), links - 1);
    QCOMPARE(html.endsWith(QStringLiteral("<span class=\"dim\"> …</span>")), ellipsis);
    QVERIFY(!html.contains(QStringLiteral("<img")));
    auto *label = qobject_cast<QLabel *>(c.view.itemAt(0).content);
    QCOMPARE(label->objectName(), QStringLiteral("chatTurnSummary"));
    // With openExternalLinks set, QLabel opens a link itself instead of emitting linkActivated,
    // the signal the next test relies on.
    QVERIFY(!label->openExternalLinks());
}

void TestStatusRows::summaryLinkGoesToTheView()
{
    ClockedView c;
    QSignalSpy cited(&c.view, &ChatTranscriptView::citationClicked);
    c.view.appendTurnFileSummary(files({QStringLiteral("src/main.cpp"), QStringLiteral("docs/read me.md")}));
    auto *label = qobject_cast<QLabel *>(c.view.itemAt(0).content);
    const QString href = ChatTranscriptView::fileHref(QStringLiteral("docs/read me.md"), 0);
    // The signal is emitted by hand, so the test does not depend on where the link lies in the
    // laid-out text.
    emit label->linkActivated(href);
    QCOMPARE(cited.size(), 1);
    QCOMPARE(cited.first().first().toUrl(), QUrl(href));
    // The space in "docs/read me.md" checks that the path survives being put into a URL and
    // decoded again.
    QCOMPARE(QUrlQuery(cited.first().first().toUrl()).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
             QStringLiteral("docs/read me.md"));
}

void TestStatusRows::activitySummaryAndSystemLine()
{
    ClockedView c;
    // A blank summary adds no row; the next one shows that other text is trimmed and escaped.
    c.view.appendActivitySummary(QStringLiteral("   "));
    QCOMPARE(c.view.itemCount(), 0);
    c.view.appendActivitySummary(QStringLiteral("  Chat context <summarized>  "));
    QCOMPARE(c.view.textAt(0), QStringLiteral("<span class=\"sum\">Chat context &lt;summarized&gt;</span>"));
    c.view.appendSystem(QStringLiteral("Conversation restored"));
    QCOMPARE(c.view.roleAt(1), QStringLiteral("system"));
    QCOMPARE(qobject_cast<QLabel *>(c.view.itemAt(1).content)->text(), QStringLiteral("Conversation restored"));
}

void TestStatusRows::shots_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<QString>("language");
    QTest::newRow("light") << AppSettings::ThemeMode::Light << QStringLiteral("en");
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark << QStringLiteral("en");
    QTest::newRow("persian") << AppSettings::ThemeMode::Light << QStringLiteral("fa_IR");
}

void TestStatusRows::shots()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(QString, language);
    AppSettings *settings = VorlexApp::instance()->settings();
    // Theme and language are set before the view is built, so its rows are made with them from the
    // start.
    settings->setThemeMode(mode);
    settings->setLanguage(language);
    ClockedView c;
    c.view.resize(640, 520);
    c.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&c.view, 10000));
    c.view.appendThinkingDelta(QStringLiteral("The failing test reads the config twice;\nthe second read sees the old file."));
    c.now += 4200;
    c.view.finishThinking();
    // Finishing folded the text, so a click opens it again. The picture then has one open,
    // finished row and, from the next delta on, one row of a new burst.
    QTest::mouseClick(part<QLabel>(c.view.itemAt(0).content, "chatThinkTitle"), Qt::LeftButton);
    c.view.appendThinkingDelta(QStringLiteral("Checking the cache"));
    c.view.setThinkingHeadline(QStringLiteral("Checking the cache"));
    c.view.appendSystem(language == QLatin1String("fa_IR") ? QStringLiteral("گفتگو بازیابی شد")
                                                          : QStringLiteral("Conversation restored"));
    c.view.appendTurnFileSummary(files({QStringLiteral("src/config.cpp"), QStringLiteral("tests/tst_config.cpp"),
                                        QStringLiteral("README.md")}));
    c.view.appendActivitySummary(QStringLiteral("Chat context summarized"));
    c.view.showTurnError(QStringLiteral("The model provider is rate limited. Try again in a moment."), true);
    QApplication::processEvents();
    QVERIFY(TestShots::save(&c.view, QStringLiteral("chat-widgets"),
                            QStringLiteral("turn-rows-%1").arg(QString::fromUtf8(QTest::currentDataTag()))));
    // Thinking and errors both remove the status line, so it is pictured in a view of its own.
    ChatTranscriptView status;
    status.setMotionEnabled(false);
    status.resize(640, 120);
    status.show();
    QVERIFY(QTest::qWaitForWindowExposed(&status, 10000));
    status.showAgentStatus(language == QLatin1String("fa_IR") ? QStringLiteral("۳ فایل در حال خواندن")
                                                             : QStringLiteral("Reading 3 files"));
    QApplication::processEvents();
    QVERIFY(TestShots::save(&status, QStringLiteral("chat-widgets"),
                            QStringLiteral("status-row-%1").arg(QString::fromUtf8(QTest::currentDataTag()))));
    // The settings belong to the application instance and outlive this test, so the language goes
    // back to English.
    settings->setLanguage(QStringLiteral("en"));
}

// The class with Q_OBJECT is declared in this .cpp file, so its moc output has to be included here
// as well.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestStatusRows)
#include "tst_statusrows.moc"

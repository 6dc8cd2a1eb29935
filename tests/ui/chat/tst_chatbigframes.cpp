// Eight conversations of the real window, each answered by the suite's model
// service with one text frame just under the frame limit: what the window
// keeps of the answers (the event history, the task records, the open-turn
// copies, the pages and their transcripts) stays bounded, each answer shows
// its start and its end with a marker saying how much was cut, and the
// longest pause of the GUI thread is printed. A fast stream of small deltas
// prints the GUI thread's pauses at the 99th percentile.

#include "core/agent/agentengine.h"
#include "core/chat/conversationstore.h"
#include "core/events/eventbus.h"
#include "tests/support/chatjourney.h"
#include "tests/support/guiticker.h"
#include "tests/support/processmemory.h"

#include <QRegularExpression>
#include <QTextBrowser>
#include <QTimer>

#include <malloc.h>

using namespace ChatJourney;
using namespace ModelServiceTest;

namespace {

constexpr int kTasks = 8;
// One text frame just under the 32 MiB limit.
constexpr qsizetype kAnswer = 31 * 1024 * 1024;

QString endOf(int task)
{
    return QStringLiteral("The end of answer %1.").arg(task);
}

// Lines of prose, ending in the answer's own last words.
QString answer(int task)
{
    const QString line = QStringLiteral("Line of answer %1, written out to fill a long reply to the user.\n").arg(task);
    const QString end = endOf(task);
    QString text = line.repeated((kAnswer - end.size()) / line.size());
    text += QString(kAnswer - end.size() - text.size(), QLatin1Char('x'));
    text += end;
    return text;
}

// The answer the transcript streams shows `start`.
bool streamShows(ChatPage *page, const QString &start)
{
    ChatTranscriptView *view = Journey::transcript(page);
    const int index = view ? view->streamIndex() : -1;
    if (index < 0)
        return false;
    const QTextBrowser *browser = view->itemAt(index).browser;
    return browser && browser->toPlainText().startsWith(start);
}

// Resident bytes once freed memory went back to the system.
qint64 residentNow()
{
    QCoreApplication::processEvents();
    malloc_trim(0);
    return ProcessMemory::field("VmRSS");
}

} // namespace

class TestChatBigFrames final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // First, on a window that holds no long answer yet.
    void fastStreamOfSmallDeltas();
    void eightAnswersOfOneFrameEach();

private:
    Journey m_journey;
};

void TestChatBigFrames::initTestCase()
{
    m_journey.start();
    QVERIFY(m_journey.ok());
    Journey::prepareTest();
}

void TestChatBigFrames::cleanupTestCase()
{
    QVERIFY(Journey::endTurns());
    m_journey.stop();
}

void TestChatBigFrames::eightAnswersOfOneFrameEach()
{
    QList<ChatPage *> pages;
    QStringList tasks;
    qint64 before = 0;
    qint64 longestGap = 0;
    // One after the other: the client opens six streams to one host at once.
    for (int i = 0; i < kTasks; ++i) {
        ChatPage *page = m_journey.openChat(QStringLiteral("Long answer %1").arg(i));
        QVERIFY(page);
        const QString task = m_journey.send(page, QStringLiteral("write a long answer"));
        QVERIFY2(!task.isEmpty(), qPrintable(QStringLiteral("turn %1 did not start").arg(i)));
        pages << page;
        tasks << task;
        const int stream = m_journey.streams();
        if (i == 0) {
            before = residentNow();
            QVERIFY(ProcessMemory::resetPeak());
        }
        qint64 streamGap = 0;
        {
            bool streamed = false;
            const QMetaObject::Connection seen =
                connect(ChatJourney::app()->eventBus(), &EventBus::eventPublished, this, [&](const BusEvent &e) {
                    if (e.taskId == task && e.type == QLatin1String("agent.token"))
                        streamed = true;
                });
            // The test's own work of building the frame and writing it into
            // its stand-in server's socket, on this thread too, stays outside
            // the measure.
            const QList<QByteArray> piece{text(answer(i))};
            GuiTicker ticker;
            bool fed = false;
            ticker.outside([&] { fed = m_journey.feed(stream, piece); });
            QVERIFY(fed);
            QTRY_VERIFY_WITH_TIMEOUT(streamed, 120000);
            // The transcript paints the piece on its own timer.
            QTRY_VERIFY_WITH_TIMEOUT(streamShows(pages.last(), QStringLiteral("Line of answer %1,").arg(i)), 120000);
            QCoreApplication::processEvents();
            streamGap = ticker.longestGapMs();
            disconnect(seen);
        }
        GuiTicker ticker;
        QVERIFY(m_journey.feed(stream, {turnEnded(10, 2)}));
        m_journey.service->finish(stream);
        QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 120000);
        qInfo("answer %d: longest GUI gap %lld ms while it streamed, %lld ms as it ended", i, streamGap,
              ticker.longestGapMs());
        longestGap = qMax(longestGap, qMax(streamGap, ticker.longestGapMs()));
    }
    const qint64 peak = ProcessMemory::field("VmHWM") - before;
    const qint64 held = residentNow() - before;
    qInfo("eight answers of %lld MB: %lld MB held, %lld MB at the peak, longest GUI gap %lld ms",
          qint64(kAnswer) / 1000000, held / 1000000, peak / 1000000, longestGap);

    ConversationStore &store = ChatJourney::app()->agentSessions()->store();
    for (int i = 0; i < kTasks; ++i) {
        // The transcript shows the answer's start and end, and says how much went.
        auto *view = Journey::transcript(pages.at(i));
        QString shown;
        for (int row = view->itemCount() - 1; row >= 0 && shown.isEmpty(); --row) {
            if (view->roleAt(row) == QLatin1String("assistant") && view->textAt(row).contains(endOf(i)))
                shown = view->textAt(row);
        }
        QVERIFY2(!shown.isEmpty(), qPrintable(QStringLiteral("answer %1 has no row with its end").arg(i)));
        QVERIFY(shown.startsWith(QStringLiteral("Line of answer %1,").arg(i)));
        QVERIFY2(shown.contains(QStringLiteral("characters cut]")), qPrintable(shown.left(100)));
        QVERIFY(shown.size() < ChatPage::kShownAnswerHead + ChatPage::kShownAnswerTail + 100);
        // The marker counts what went, wherever it was cut.
        const QRegularExpressionMatch marker =
            QRegularExpression(QStringLiteral("\\n\\[… (\\d+) characters cut\\]\\n")).match(shown);
        QVERIFY(marker.hasMatch());
        const qsizetype told = shown.size() - marker.capturedLength() + marker.captured(1).toLongLong();
        QVERIFY2(told >= kAnswer && told <= kAnswer + 100,
                 qPrintable(QStringLiteral("%1 characters told of %2").arg(told).arg(kAnswer)));
        // The conversation keeps what the user saw.
        const QList<ChatHistoryMessage> rows = store.messages(pages.at(i)->conversationId());
        QVERIFY(!rows.isEmpty());
        QCOMPARE(rows.last().content.trimmed(), shown.trimmed());
        // The task keeps a bounded answer and says how much of it was cut.
        const TaskActionResult found = ChatJourney::app()->taskManager()->getTask(tasks.at(i));
        QVERIFY(found.ok);
        const QString final = found.task.result.value(QStringLiteral("final")).toString();
        QVERIFY(final.size() < AgentEngine::kKeptAnswerLimit + 100);
        QVERIFY(final.endsWith(endOf(i)));
        QVERIFY(found.task.result.value(QStringLiteral("final_cut_characters")).toDouble() > 0);
    }
    QVERIFY(m_journey.shot(QStringLiteral("long-answer-cut"), ThemeManager::ResolvedTheme::Light,
                           QStringLiteral("bigframes")));
    EventBus *bus = ChatJourney::app()->eventBus();
    QVERIFY(bus->historyBytes() <= EventBus::kHistoryBytes);
    // What the window keeps of eight answers of 31 MiB: it held 1 GB before.
    QVERIFY2(held < 400 * 1000 * 1000,
             qPrintable(QStringLiteral("%1 MB held for eight answers of %2 MB")
                            .arg(held / 1000000)
                            .arg(kAnswer / 1000000)));
}

// The service streams many small deltas as fast as it can write them; the
// window's GUI gaps are measured while they come (printed, not asserted:
// speed is the machine's), and the answer ends whole in its row.
void TestChatBigFrames::fastStreamOfSmallDeltas()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Fast stream"));
    QVERIFY(page);
    QVERIFY(!m_journey.send(page, QStringLiteral("write fast")).isEmpty());
    const int stream = m_journey.streams();
    constexpr int kBursts = 400;
    constexpr int kDeltasPerBurst = 50;
    QList<QByteArray> burst;
    for (int d = 0; d < kDeltasPerBurst; ++d)
        burst << text(QStringLiteral("word%1 ").arg(d % 10));
    QByteArray framed;
    for (const QByteArray &m : std::as_const(burst))
        framed += frame(m);
    int sent = 0;
    QTimer writer;
    writer.setInterval(1);
    connect(&writer, &QTimer::timeout, this, [&] {
        if (sent < kBursts && m_journey.service->send(stream, framed))
            ++sent;
    });
    GuiTicker ticker;
    writer.start();
    QTRY_COMPARE_WITH_TIMEOUT(sent, kBursts, 120000);
    writer.stop();
    // Every delta shown: the transcript's stream holds the burst's words each time.
    const qsizetype total = qsizetype(kBursts) * kDeltasPerBurst * 6;
    ChatTranscriptView *view = Journey::transcript(page);
    QTRY_VERIFY_WITH_TIMEOUT(view->streamIndex() >= 0 && view->itemAt(view->streamIndex()).streamText.size() >= qMin<qsizetype>(total, ChatPage::kShownAnswerHead), 120000);
    qInfo("%d deltas in %d bursts: GUI gap %lld ms at the 99th percentile, %lld ms at most, %d ticks",
          kBursts * kDeltasPerBurst, kBursts, ticker.percentileGapMs(0.99), ticker.longestGapMs(), ticker.ticks());
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("the end.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 120000);
    const QList<ChatHistoryMessage> rows =
        ChatJourney::app()->agentSessions()->store().messages(page->conversationId());
    QVERIFY(!rows.isEmpty());
    QVERIFY(rows.last().content.startsWith(QStringLiteral("word0 word1 word2")));
    QVERIFY(rows.last().content.endsWith(QStringLiteral("the end.")));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatBigFrames)
#include "tst_chatbigframes.moc"

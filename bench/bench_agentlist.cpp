// The agent list at 2,000 conversations beside a QListView over a
// QSortFilterProxyModel given the same records (newest first, filtered on the
// title): the first synchronisation, the one after a burst of service
// changes, a reorder and one filter keystroke, each until the screen settled.
// A running agent asks for a synchronisation with each message (merged every
// 80 ms), so the burst and the keystroke should each fit a 60 Hz frame.
// The list paints only the rows in sight; its figures run until the posted
// layout and paint are done and also give the longest single turn, the time
// the window could not answer (goal: no more than 50 ms).
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/permissions/permissionengine.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/agentlistwidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QEventLoop>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int kConversations = 2000;
constexpr int kBurst = 100;
constexpr int kRounds = 5;
constexpr double kFrameMs = 1000.0 / 60.0;
constexpr int kTimeRole = Qt::UserRole + 1;

double timeMs(const std::function<void()> &run)
{
    QElapsedTimer t;
    t.start();
    run();
    QApplication::processEvents();
    return t.nsecsElapsed() / 1e6;
}

struct Settled {
    double totalMs = 0;
    double stallMs = 0;
};

// Runs `run`, then turns the event loop until `busy` says done; a zero-delay
// timer ticking between the list's own turns measures the longest gap.
Settled timeSettled(const std::function<void()> &run, const std::function<bool()> &busy)
{
    QElapsedTimer total;
    QElapsedTimer gap;
    double stall = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        stall = std::max(stall, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });
    total.start();
    gap.start();
    ticker.start();
    run();
    QApplication::processEvents();
    while (busy())
        QApplication::processEvents();
    QApplication::processEvents();
    stall = std::max(stall, gap.nsecsElapsed() / 1e6);
    return {total.nsecsElapsed() / 1e6, stall};
}

void reportStall(const char *name, const Settled &s)
{
    std::printf("%-34s until settled %8.2f ms  longest stall %8.2f ms  (goal <= 50 ms: %s)\n", name, s.totalMs,
                s.stallMs, s.stallMs <= 50 ? "met" : "MISSED");
    std::fflush(stdout);
}

double bestMs(int rounds, const std::function<void()> &run)
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        const double ms = timeMs(run);
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

void report(const char *name, double ours, double plain, bool frameGoal)
{
    std::printf("%-34s AgentListWidget %8.2f ms  QListView+proxy %8.2f ms  ratio %6.2fx", name, ours, plain,
                plain > 0 ? ours / plain : 0);
    if (frameGoal)
        std::printf("  (goal <= %.1f ms: %s)", kFrameMs, ours <= kFrameMs ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
}

QDateTime base()
{
    return QDateTime(QDate(2026, 6, 1), QTime(12, 0));
}

QByteArray storeJson()
{
    QJsonArray list;
    for (int i = 0; i < kConversations; ++i) {
        list.append(QJsonObject{
            {QStringLiteral("id"), QStringLiteral("c%1").arg(i)},
            {QStringLiteral("title"), QStringLiteral("Conversation %1 about the parser").arg(i)},
            {QStringLiteral("updated_at"), base().addSecs(-97 * i).toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("archived"), i % 10 == 0},
            {QStringLiteral("pinned"), i % 97 == 0},
            {QStringLiteral("messages"),
             QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                    {QStringLiteral("content"), QStringLiteral("Please look at item %1").arg(i)}}}}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 7}, {QStringLiteral("conversations"), list}})
        .toJson(QJsonDocument::Compact);
}

void sendKey(QWidget *to, Qt::Key key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);

    const QString path = ConversationStore::noneFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(storeJson()) < 0)
        return 1;
    file.close();

    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    TaskManager tasks(&bus, &permissions, &workspace, nullptr);
    AgentSessionService service(&bus, &tasks);
    QEventLoop loading;
    QObject::connect(&service, &AgentSessionService::sessionsLoadFinished, &loading, &QEventLoop::quit);
    QTimer::singleShot(30000, &loading, &QEventLoop::quit);
    service.bindWorkspace(&workspace);
    loading.exec();
    if (service.isLoading())
        return 1;
    const QList<ConversationRecord> records = service.sessions();

    // The plain view: the same titles and times, newest first, filtered on the title.
    QStandardItemModel model;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(kTimeRole);
    proxy.setDynamicSortFilter(true);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    QListView view;
    view.setUniformItemSizes(true);
    view.resize(360, 900);
    const double viewFirst = timeMs([&] {
        for (const ConversationRecord &r : records) {
            auto *item = new QStandardItem(r.title);
            item->setData(QDateTime::fromString(r.updatedAt, Qt::ISODateWithMs).toMSecsSinceEpoch(), kTimeRole);
            model.appendRow(item);
        }
        proxy.sort(0, Qt::DescendingOrder);
        view.setModel(&proxy);
        view.show();
    });

    std::unique_ptr<AgentListWidget> list;
    // A list that filters slower than a frame waits for a pause in typing:
    // a keystroke's run ends once that filtering is done too.
    const auto building = [&] {
        const auto *pause = list ? list->findChild<QTimer *>(QStringLiteral("agentListFilterTimer")) : nullptr;
        return pause && pause->isActive();
    };
    const Settled first = timeSettled(
        [&] {
            list = std::make_unique<AgentListWidget>(&service);
            list->resize(360, 900);
            list->show();
        },
        building);
    auto *syncTimer = list->findChild<QTimer *>(QStringLiteral("agentListSyncTimer"));
    // Each answer is read after its timing: the rows the list shows, top down.
    QStringList wrong;
    const QStringList shown = list->orderedVisibleIds();
    if (shown.isEmpty() || shown.size() > records.size())
        wrong += QStringLiteral("the first synchronisation shows %1 of %2 conversations").arg(shown.size()).arg(records.size());
    // The newest conversation that is not pinned leads the rows that are not.
    const auto firstUnpinned = [&] {
        for (const QString &id : list->orderedVisibleIds()) {
            if (id.mid(1).toInt() % 97 != 0)
                return id;
        }
        return QString();
    };
    report("first synchronisation", first.totalMs, viewFirst, false);
    reportStall("first synchronisation", first);

    // A running agent appends a burst of messages: the list synchronises once.
    service.bindTask(QStringLiteral("c5"), QStringLiteral("task-5"));
    // Only the synchronisation is timed, not the service's own work.
    double listSync = -1;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kBurst; ++i) {
            ChatHistoryMessage m;
            m.role = QStringLiteral("agent");
            m.content = QStringLiteral("streamed part %1").arg(i);
            service.appendMessage(QStringLiteral("c5"), m);
        }
        syncTimer->stop();
        const double ms = timeMs([&] { list->syncList(); });
        listSync = listSync < 0 ? ms : std::min(listSync, ms);
    }
    const int c5 = int(std::find_if(records.cbegin(), records.cend(),
                                    [](const ConversationRecord &r) { return r.id == QLatin1String("c5"); })
                       - records.cbegin());
    qint64 stamp = base().toMSecsSinceEpoch();
    const double viewSync = bestMs(kRounds, [&] {
        model.item(c5)->setData(QStringLiteral("Conversation 5 · streamed"), Qt::DisplayRole);
        model.item(c5)->setData(++stamp, kTimeRole);
    });
    report("synchronisation after a burst", listSync, viewSync, true);
    if (const QString top = firstUnpinned(); top != QLatin1String("c5"))
        wrong += QStringLiteral("after the burst into c5 the list leads with %1").arg(top);

    // An old conversation gets a message and moves to the top.
    double listReorder = -1;
    double viewReorder = -1;
    for (int i = 0; i < kRounds; ++i) {
        const int victim = kConversations - 1 - 2 * i;
        ChatHistoryMessage m;
        m.role = QStringLiteral("user");
        m.content = QStringLiteral("back to this");
        service.appendMessage(QStringLiteral("c%1").arg(victim), m);
        syncTimer->stop();
        const double ours = timeMs([&] { list->syncList(); });
        listReorder = listReorder < 0 ? ours : std::min(listReorder, ours);
        if (const QString top = firstUnpinned(); top != QStringLiteral("c%1").arg(victim))
            wrong += QStringLiteral("after a message to c%1 the list leads with %2").arg(victim).arg(top);
        const double plain = timeMs([&] { model.item(victim)->setData(++stamp + 10000000, kTimeRole); });
        viewReorder = viewReorder < 0 ? plain : std::min(viewReorder, plain);
    }
    report("reorder (old one to the top)", listReorder, viewReorder, false);

    // One keystroke in the filter field: "7" keeps about a third of the
    // titles; the backspace after it brings the rest back.
    auto *filter = list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"));
    double listKey = -1;
    double viewKey = -1;
    double listBack = -1;
    double viewBack = -1;
    Settled back;
    const auto keep = [](double &best, double ms) { best = best < 0 ? ms : std::min(best, ms); };
    // The rows "7" keeps: those of the unfiltered list whose number holds a 7.
    const QStringList unfiltered = list->orderedVisibleIds();
    QSet<QString> sevens;
    for (const QString &id : unfiltered) {
        if (id.contains(QLatin1Char('7')))
            sevens.insert(id);
    }
    for (int i = 0; i < kRounds; ++i) {
        keep(listKey, timeSettled([&] { sendKey(filter, Qt::Key_7, QStringLiteral("7")); }, building).totalMs);
        if (const QStringList kept = list->orderedVisibleIds();
            QSet<QString>(kept.cbegin(), kept.cend()) != sevens || kept.size() != sevens.size()) {
            const QSet<QString> keptSet(kept.cbegin(), kept.cend());
            const QSet<QString> extra = keptSet - sevens;
            const QSet<QString> missing = sevens - keptSet;
            wrong += QStringLiteral("the filter \"7\" keeps %1 rows, expected %2 (%3 more, such as %4; %5 missing, "
                                    "such as %6)")
                         .arg(kept.size())
                         .arg(sevens.size())
                         .arg(extra.size())
                         .arg(extra.isEmpty() ? QStringLiteral("none") : *extra.cbegin())
                         .arg(missing.size())
                         .arg(missing.isEmpty() ? QStringLiteral("none") : *missing.cbegin());
        }
        const Settled b = timeSettled([&] { sendKey(filter, Qt::Key_Backspace, QString()); }, building);
        if (list->orderedVisibleIds() != unfiltered)
            wrong += QStringLiteral("the backspace brings back %1 rows, not the %2 before")
                         .arg(list->orderedVisibleIds().size())
                         .arg(unfiltered.size());
        if (listBack < 0 || b.stallMs < back.stallMs)
            back = b;
        keep(listBack, b.totalMs);
        keep(viewKey, timeMs([&] { proxy.setFilterFixedString(QStringLiteral("7")); }));
        keep(viewBack, timeMs([&] { proxy.setFilterFixedString(QString()); }));
    }
    report("one filter keystroke", listKey, viewKey, true);
    report("backspace to an empty filter", listBack, viewBack, true);
    reportStall("backspace to an empty filter", back);
    const int proxyRows = proxy.rowCount();
    if (proxyRows != records.size())
        wrong += QStringLiteral("the plain view shows %1 of %2 rows after its filter was cleared")
                     .arg(proxyRows)
                     .arg(records.size());
    for (const QString &line : std::as_const(wrong))
        std::printf("WRONG: %s\n", qPrintable(line));
    if (!wrong.isEmpty())
        std::printf("FAILED: a wrong list above\n");
    return wrong.isEmpty() ? 0 : 1;
}

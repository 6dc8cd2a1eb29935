#pragma once

#include "core/chat/agentsessionservice.h"
#include "core/permissions/permissionengine.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/chat/chattestutil.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/agentlistmodel.h"
#include "ui/chat/agentlistwidget.h"
#include "ui/chrome/sessionlistrow.h"
#include "ui/chrome/sessionlistview.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest/QtTest>

#include <functional>
#include <memory>

// The agent list tests: a real session service over a conversation file
// written into the isolated data folder, and helpers that read the list the
// way a user sees it.
namespace AgentListTest {

inline const QString kShots = QStringLiteral("chat");

using Messages = QList<std::pair<QString, QString>>; // role, content; oldest first

// A stored conversation.
struct Conv {
    Conv(const QString &id_, const QString &title_, const QString &updatedAt_)
        : id(id_)
        , title(title_)
        , updatedAt(updatedAt_)
    {
    }

    QString id;
    QString title;
    QString updatedAt;
    bool archived = false;
    bool pinned = false;
    bool subagent = false;
    Messages messages;

    Conv &withMessages(const Messages &rows)
    {
        messages = rows;
        return *this;
    }
};

inline QJsonObject toJson(const Conv &c)
{
    QJsonArray rows;
    for (const auto &m : c.messages)
        rows.append(QJsonObject{{QStringLiteral("role"), m.first}, {QStringLiteral("content"), m.second}});
    QJsonObject o{{QStringLiteral("id"), c.id},
                  {QStringLiteral("title"), c.title},
                  {QStringLiteral("updated_at"), c.updatedAt},
                  {QStringLiteral("archived"), c.archived},
                  {QStringLiteral("pinned"), c.pinned},
                  {QStringLiteral("is_subagent"), c.subagent},
                  {QStringLiteral("messages"), rows}};
    if (c.subagent)
        o.insert(QStringLiteral("parent_conversation_id"), QStringLiteral("parent"));
    return o;
}

inline QString iso(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// Real bus, task manager and workspace service around one session service,
// loaded from a file holding the given conversations.
struct Rig {
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    TaskManager tasks{&bus, &permissions, &workspace, nullptr};
    std::unique_ptr<AgentSessionService> service = std::make_unique<AgentSessionService>(&bus, &tasks);

    static void writeStore(const QList<Conv> &conversations, const QStringList &openIds = {},
                           const QString &activeId = {})
    {
        QJsonArray list;
        for (const Conv &c : conversations)
            list.append(toJson(c));
        QJsonObject root{{QStringLiteral("version"), 7}, {QStringLiteral("conversations"), list}};
        root.insert(QStringLiteral("open_ids"), QJsonArray::fromStringList(openIds));
        if (!activeId.isEmpty())
            root.insert(QStringLiteral("active_id"), activeId);
        QVERIFY(ChatTest::writeFile(ConversationStore::noneFilePath(),
                                    QJsonDocument(root).toJson(QJsonDocument::Compact)));
    }

    // Starts the background load; true once it finished.
    [[nodiscard]] bool load(const QList<Conv> &conversations, const QStringList &openIds = {},
                            const QString &activeId = {})
    {
        writeStore(conversations, openIds, activeId);
        QSignalSpy finished(service.get(), &AgentSessionService::sessionsLoadFinished);
        service->bindWorkspace(&workspace);
        return finished.wait(10000) || finished.count() > 0;
    }
};

// The list's rows are painted, not widgets: these helpers read the view's
// model for what shows and the row painter for where a row's parts stand.
inline SessionListView *listView(AgentListWidget *list)
{
    return list->findChild<SessionListView *>(QStringLiteral("agentListScroll"));
}

inline QModelIndex indexOf(AgentListWidget *list, const QString &id)
{
    SessionListView *view = listView(list);
    return view ? view->indexOfId(id) : QModelIndex();
}

// The list's rows and headers in screen order, top to bottom: "#Header" for
// a group header, "[archived]" for the archived toggle and the id of each
// row. Only what shows.
inline QStringList screenOrder(AgentListWidget *list)
{
    QStringList order;
    SessionListView *view = listView(list);
    if (!view || !view->model())
        return order;
    auto *toggle = list->findChild<QToolButton *>(QStringLiteral("agentArchivedToggle"));
    QAbstractItemModel *model = view->model();
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        switch (index.data(SessionRows::KindRole).toInt()) {
        case SessionRows::Header:
            order.append(QLatin1Char('#') + index.data(Qt::DisplayRole).toString());
            break;
        case SessionRows::Spacer:
            if (toggle && !toggle->isHidden())
                order.append(QStringLiteral("[archived]"));
            break;
        default:
            order.append(index.data(SessionRows::IdRole).toString());
        }
    }
    return order;
}

// The same joined with commas, which a failed comparison prints whole.
inline QString order(AgentListWidget *list)
{
    return screenOrder(list).join(QLatin1Char(','));
}

// The row of the id as the painter draws it now (its labels, buttons and
// style name), or null when the list has no such row. Valid until the next
// paint.
inline QWidget *row(AgentListWidget *list, const QString &id)
{
    SessionListView *view = listView(list);
    const QModelIndex index = indexOf(list, id);
    if (!index.isValid() || index.data(SessionRows::KindRole).toInt() != SessionRows::Session)
        return nullptr;
    const QRect rect = view->rowRect(index);
    return view->rowDelegate()->stampFor(index, rect.isEmpty() ? QSize(300, 52) : rect.size(), false, false);
}

inline QLabel *rowLabel(AgentListWidget *list, const QString &id, const char *name)
{
    QWidget *r = row(list, id);
    return r ? r->findChild<QLabel *>(QLatin1String(name)) : nullptr;
}

// Whether the named part of a row shows: the unread badge, the spinner, the
// viewing marker, the chip.
inline bool shows(AgentListWidget *list, const QString &id, const char *part)
{
    const QModelIndex index = indexOf(list, id);
    if (!index.isValid() || !listView(list)->isVisible())
        return false;
    const QLatin1String name(part);
    if (name == QLatin1String("agentSessionUnread"))
        return index.data(SessionRows::UnreadRole).toBool();
    if (name == QLatin1String("agentStatusSpinner"))
        return index.data(SessionRows::StatusRole).toInt() == AgentListModel::Running;
    if (name == QLatin1String("agentStatusWaiting"))
        return index.data(SessionRows::StatusRole).toInt() == AgentListModel::Waiting;
    if (name == QLatin1String("agentSessionAccent"))
        return index.data(SessionRows::MarkerRole).toBool();
    if (name == QLatin1String("agentSessionChip"))
        return !index.data(SessionRows::ChipRole).toString().isEmpty();
    return false;
}

// The rows that show the viewing marker.
inline int markedRows(AgentListWidget *list)
{
    int n = 0;
    for (const QString &id : screenOrder(list))
        n += shows(list, id, "agentSessionAccent") ? 1 : 0;
    return n;
}

// Where to point at a row (or one of its named parts) on screen: the
// widget that receives the pointer and the rectangle in it. The row is
// scrolled into sight first.
struct Spot {
    QWidget *widget = nullptr;
    QRect rect;

    [[nodiscard]] QPoint center() const { return rect.center(); }
    [[nodiscard]] QPoint inside(int dx, int dy) const { return rect.topLeft() + QPoint(dx, dy); }
};

inline Spot spot(AgentListWidget *list, const QString &id, const QString &part = {})
{
    SessionListView *view = listView(list);
    const QModelIndex index = indexOf(list, id);
    if (!index.isValid())
        return {};
    view->scrollTo(index);
    const QRect rect = view->rowRect(index);
    return {view->viewport(), part.isEmpty() ? rect : view->rowDelegate()->partRect(rect, index, part)};
}

// The group a shown row stands under: the nearest shown header above it, or
// "Archived" past the toggle.
inline QString groupOf(AgentListWidget *list, const QString &id)
{
    QString group;
    for (const QString &entry : screenOrder(list)) {
        if (entry.startsWith(QLatin1Char('#')))
            group = entry.mid(1);
        else if (entry == QLatin1String("[archived]"))
            group = QStringLiteral("Archived");
        else if (entry == id)
            return group;
    }
    return QStringLiteral("(not shown)");
}

// Runs `answer` on the first widget of type T that becomes the active modal
// widget or popup, polled from a zero-delay timer; gives up after 10 s.
template <typename T>
void whenOpen(std::function<void(T *)> answer)
{
    auto *timer = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, answer] {
        QWidget *open = QApplication::activePopupWidget();
        if (!open)
            open = QApplication::activeModalWidget();
        T *w = qobject_cast<T *>(open);
        if (!w && clock->elapsed() < 10000)
            return;
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (w)
            answer(w);
    });
    timer->start();
}

inline QAction *menuEntry(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

inline void chooseEntry(QMenu *menu, const QString &text)
{
    QAction *a = menuEntry(menu, text);
    if (!a) {
        menu->close();
        return;
    }
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
}

// The process setup of these tests: a big offscreen screen, so that a card
// beside a row is never pushed back by the screen edge, and a local time zone
// half an hour off whole hours from UTC with no summer time, so that a day
// counted in UTC instead of local time shows.
inline void prepareProcess()
{
    TestEnv::isolate();
    qputenv("TZ", "XST-5:30");
    const QString config = TestEnv::root() + QStringLiteral("/offscreen.json");
    const QJsonObject screen{{QStringLiteral("name"), QStringLiteral("big")},
                             {QStringLiteral("x"), 0},
                             {QStringLiteral("y"), 0},
                             {QStringLiteral("width"), 2400},
                             {QStringLiteral("height"), 1400},
                             {QStringLiteral("logicalDpi"), 96},
                             {QStringLiteral("logicalBaseDpi"), 96},
                             {QStringLiteral("dpr"), 1}};
    const QJsonObject root{{QStringLiteral("screens"), QJsonArray{screen}}};
    QFile file(config);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(root).toJson());
    file.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
}

} // namespace AgentListTest

#define AGENTLIST_TEST_MAIN(TestObject)                                                                                \
    VORLEX_TEST_ENTRY                                                                                                  \
    {                                                                                                                  \
        AgentListTest::prepareProcess();                                                                               \
        QApplication app(argc, argv);                                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }

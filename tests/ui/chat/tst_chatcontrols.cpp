// The chat page's model, effort, fast and mode controls on a real
// application: the backend's model list from a stand-in server (ok, error,
// signed out), the keys that cycle model and effort, the usage chip's tones
// and widths, and the stored mode.

#include "core/chat/agentmodestore.h"
#include "core/settings/modelcatalog.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/chat/chatpagerig.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/transcript/chattranscriptview.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTextBrowser>
#include <QTextCursor>
#include <QToolButton>

using namespace ChatRig;

namespace {

// The order of the two entries matters: modelKeysCycleAndWrap expects m-one to come before m-two,
// and the catalogue checks count exactly two models.
const QByteArray kTwoModels = R"([{"id":"m-one","display_name":"Model One","description":"first","byok_provider":""},
{"id":"m-two","display_name":"Model Two","description":"second","byok_provider":"openai"}])";

// Counts the timer events the application hands to `root` and everything
// below it.
class TimerEventCounter final : public QObject {
public:
    // The filter goes on the application, so it sees an event before its receiver does, whichever
    // object that is. A filter on `root` alone would miss timers that fire in its children. `root`
    // is only compared by address and never dereferenced.
    explicit TimerEventCounter(QObject *root)
        : m_root(root)
    {
        qApp->installEventFilter(this);
    }
    ~TimerEventCounter() override { qApp->removeEventFilter(this); }
    [[nodiscard]] int count() const { return m_count; }
    [[nodiscard]] QStringList receivers() const { return m_receivers; }
    // Both values are cleared together, so that the names reported belong to the same stretch of
    // time as the count.
    void reset()
    {
        m_count = 0;
        m_receivers.clear();
    }

protected:
    // Every path returns false, so counting never swallows an event and the page behaves as it
    // would without the counter.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Timer)
            return false;
        // Walks from the receiver up through its parents. A timer object parented to some widget
        // inside the page reaches `root` after a few steps and counts; one with no parent runs off
        // the end of the chain and does not. The break keeps it to one count per event.
        for (QObject *o = watched; o; o = o->parent()) {
            if (o == m_root) {
                ++m_count;
                // Names a receiver as class/object for the failure message. Many timers have no
                // object name, so the parent's is borrowed: an unnamed QTimer under "chatPrompt"
                // reads "QTimer/chatPrompt". A receiver is listed once however often it fires,
                // while m_count takes every event.
                const QString name = QString::fromLatin1(watched->metaObject()->className()) + QLatin1Char('/')
                                     + (watched->objectName().isEmpty() && watched->parent()
                                            ? watched->parent()->objectName()
                                            : watched->objectName());
                if (!m_receivers.contains(name))
                    m_receivers << name;
                break;
            }
        }
        return false;
    }

private:
    QObject *m_root;
    int m_count = 0;
    QStringList m_receivers;
};

} // namespace

class TestChatControls final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void catalogue_data();
    void catalogue();
    void catalogueAnswerKeepsChosenModel();
    void modelKeysCycleAndWrap();
    void effortKeys_data();
    void effortKeys();
    void effortControls_data();
    void effortControls();
    void sameModelDoesNotReload();
    void usageChipTones_data();
    void usageChipTones();
    void usageChipWidth_data();
    void usageChipWidth();
    void modeIsStored();
    void modeFromStore_data();
    void modeFromStore();
    void composerTextKeepsOffTheEdge_data();
    void composerTextKeepsOffTheEdge();
    void idlePageRunsNoTimer_data();
    void idlePageRunsNoTimer();
    void everyControlHasAName_data();
    void everyControlHasAName();

private:
    int modelRequests() const;
    void loadTwoModels();

    // The directories are declared before the service, and members are destroyed in reverse order,
    // so the service goes away before the directories are removed.
    QTemporaryDir m_repo;
    QTemporaryDir m_upstream;
    ModelServiceTest::ModelService m_service;
    // Grows for the whole run and is never cleared. Tests therefore note the count first and
    // compare with it later, instead of expecting absolute numbers.
    QList<StubHttpRequest> m_requests;
    // Created once in initTestCase and opened by every page the tests make. Its model and mode are
    // reset in init().
    QString m_conversation;
};


namespace {

// The name a screen reader reads for a widget, through its accessible
// interface as an AT-SPI bridge asks it.
QString spokenName(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    // A widget without an accessible interface yields an empty name, which hasLetter then turns
    // into a failed check instead of a crash.
    return face ? face->text(QAccessible::Name) : QString();
}

// QChar::isLetter knows letters of every script, so the same check serves English and Persian
// names. An empty name, or one made only of symbols or digits, gives false.
bool hasLetter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetter(); });
}

// One character of the Arabic script is enough, so a translated name may still contain Latin words
// or digits.
bool persian(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.script() == QChar::Script_Arabic; });
}

} // namespace

void TestChatControls::everyControlHasAName_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("words");
    // Twelve controls in two languages make 24 rows. The second string is the exact English name;
    // left empty, as for chatRestoreCheckpoint, it means only that the name must contain letters.
    // The Persian rows carry it too but do not compare it.
    const QList<std::pair<const char *, const char *>> controls = {
        {"chatPrompt", "Message"},          {"chatSendButton", "Send"},
        {"chatStopButton", "Stop"},         {"chatAttachButton", "Attach file"},
        {"chatOverflowButton", "More"},     {"chatDesignButton", "Design Mode"},
        {"chatReviewUndoAll", "Undo All"},  {"chatReviewKeepAll", "Keep All"},
        {"chatUserEditBtn", "Edit message"}, {"chatRestoreCheckpoint", ""},
        {"chatUserForkBtn", "Fork chat"},   {"chatModelFastButton", "Fast mode"},
    };
    for (const char *language : {"en", "fa_IR"}) {
        for (const auto &[name, words] : controls)
            QTest::addRow("%s %s", language, name) << language << name << words;
    }
}

// The chat page's controls as a screen reader reads them: each has a name
// of words, in the window's language, and a glyph button's tip that says
// more than its name is its description.
void TestChatControls::everyControlHasAName()
{
    QFETCH(QString, language);
    QFETCH(QString, name);
    QFETCH(QString, words);
    app()->settings()->setLanguage(language);
    // A failed check returns from the test early, and init() does not reset the language, so the
    // guard is what keeps later tests out of Persian. It is declared before the page, so the page
    // is destroyed first and the language changes back afterwards.
    auto restore = qScopeGuard([] { app()->settings()->setLanguage(QStringLiteral("en")); });
    auto page = newPage(m_conversation);
    QVERIFY(page);
    // A message of the user brings its Edit, Restore and Fork.
    auto *view = page->findChild<ChatTranscriptView *>(QStringLiteral("chatTranscript"));
    view->appendUserMessage(QStringLiteral("hello"), QStringLiteral("named-task"));
    // The buttons belonging to a message are looked up by name just below, so the message must
    // have produced them first.
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatUserEditBtn")), 10000);
    QWidget *control = page->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    const QString spoken = spokenName(control);
    QVERIFY2(hasLetter(spoken), qPrintable(name + QStringLiteral(": \"") + spoken + QLatin1Char('"')));
    if (language == QLatin1String("en")) {
        if (!words.isEmpty())
            QCOMPARE(spoken, words);
    } else {
        QVERIFY2(persian(spoken), qPrintable(name + QStringLiteral(": ") + spoken));
    }
    // A glyph's tip that says more than its name is its description.
    const auto *button = qobject_cast<QAbstractButton *>(control);
    const QString tip = control->toolTip();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
    // Applies only to a button whose own text has no letters and whose tip differs from its name.
    // A glyph button named "Send" with the tip "Send" has nothing further to describe and is
    // passed over.
    if (button && !hasLetter(button->text()) && !tip.isEmpty() && tip != spoken)
        QCOMPARE(face->text(QAccessible::Description), tip);
    // And every other control the page shows.
    for (QWidget *w : page->findChildren<QWidget *>()) {
        // A combo box reads as its value there, named by its label.
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)
            || qobject_cast<QPlainTextEdit *>(w);
        // Visibility is asked relative to the page, so a control hidden somewhere inside it is
        // skipped, whatever the state of the window itself.
        if (!control || !w->isVisibleTo(page.get()) || qobject_cast<QTextBrowser *>(w))
            continue;
        if (w->objectName() == QLatin1String("chatCodeBody") || w->objectName() == QLatin1String("chatToolTerminal"))
            continue;
        QVERIFY2(hasLetter(spokenName(w)), qPrintable(w->objectName() + QStringLiteral(": \"") + spokenName(w) + QLatin1Char('"')));
    }
}

// Runs once, before the first test. The recorder is connected before the backend starts, so that
// no early request is missed; the session and its credits come last because they need the running
// service.
void TestChatControls::initTestCase()
{
    QVERIFY(m_repo.isValid() && m_upstream.isValid());
    QVERIFY(makeRepo(m_repo.path(), m_upstream.path()));
    connect(&m_service.server, &StubHttpServer::requestReceived, this,
            [this](const StubHttpRequest &r) { m_requests.append(r); });
    QVERIFY(startBackend(m_service, m_repo.path()));
    m_conversation = app()->agentSessions()->create(QStringLiteral("Controls"));
    QVERIFY(signIn());
    QVERIFY(setCredits(m_service, "pro", 100, 100, EntitlementsInfo::Ok));
}

// Runs before every test and every data row. Signing in again is needed because catalogue and
// usageChipWidth have rows that log out. Credits and the column width are not reset here: the
// tests that change them put them back.
void TestChatControls::init()
{
    if (!app()->sessionManager()->isLoggedIn())
        QVERIFY(signIn());
    // Every test starts from "auto" with no model stored on the conversation. The key tests depend
    // on it: the first Ctrl+/ must land on m-one, and the effort keys must first find a model
    // without an effort.
    app()->settings()->setAiModel(QStringLiteral("auto"));
    (void)app()->agentSessions()->setModel(m_conversation, QString());
    // An invalid QVariant takes back the list that modelKeysCycleAndWrap leaves behind.
    app()->settings()->setPreference(QStringLiteral("enabled_models"), QVariant());
    AgentModeStore::instance()->setMode(m_conversation, QStringLiteral("agent"));
}

// Counts the recorded requests whose path is exactly the model list's. The number can only rise,
// so "greater than before" means that a new request came in.
int TestChatControls::modelRequests() const
{
    int n = 0;
    for (const StubHttpRequest &r : m_requests)
        n += r.path == QLatin1String("/api/v1/models") ? 1 : 0;
    return n;
}

// Brings the shared catalogue to the two known models. Its page is destroyed on return, but the
// models stay in the ModelCatalog singleton for the caller's own page.
void TestChatControls::loadTwoModels()
{
    m_service.server.setResponse("GET", QStringLiteral("/api/v1/models"), json(200, kTwoModels));
    // The spy must exist before the page does, or an answer that arrives while the page is being
    // built would go unnoticed.
    QSignalSpy changed(ModelCatalog::instance(), &ModelCatalog::changed);
    const int before = modelRequests();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    // The catalogue may hold two models already: wait for this page's own
    // request and answer, so that it cannot arrive during a later count.
    QTRY_VERIFY_WITH_TIMEOUT(modelRequests() > before, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ModelCatalog::instance()->models().size(), 2, 10000);
}

void TestChatControls::catalogue_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("models");
    // An empty error is not checked, "*" stands for any non-empty error, and anything else must
    // match exactly.
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("asked");
    QTest::newRow("ok") << 200 << true << 2 << QString() << true;
    QTest::newRow("server error keeps the list") << 500 << true << 2 << QString("*") << true;
    QTest::newRow("signed out asks nothing") << 200 << false << 2
                                             << QString("Sign in to load models for your plan.") << false;
}

void TestChatControls::catalogue()
{
    QFETCH(int, status);
    QFETCH(bool, signedIn);
    QFETCH(int, models);
    QFETCH(QString, error);
    QFETCH(bool, asked);
    // The catalogue is filled before the answer is switched or the user signed out. Only then does
    // a count of two in the failing rows show that the old list was kept.
    loadTwoModels();
    m_service.server.setResponse("GET", QStringLiteral("/api/v1/models"),
                                 status == 200 ? json(200, kTwoModels) : json(status, R"({"detail":"down"})"));
    if (!signedIn) {
        app()->sessionManager()->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!app()->sessionManager()->isLoggedIn(), 10000);
    }
    // The spy and the count both start after the logout, so nothing the logout itself sets off can
    // be taken for the page's doing.
    QSignalSpy changed(ModelCatalog::instance(), &ModelCatalog::changed);
    const int before = modelRequests();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    if (asked) {
        QTRY_VERIFY_WITH_TIMEOUT(modelRequests() > before, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
    } else {
        // There is no event to wait for when nothing should happen, so pending events are
        // delivered once and the count must be unchanged.
        QCoreApplication::processEvents();
        QCOMPARE(modelRequests(), before);
    }
    QCOMPARE(ModelCatalog::instance()->models().size(), models);
    if (error == QLatin1String("*"))
        QTRY_VERIFY_WITH_TIMEOUT(!ModelCatalog::instance()->lastError().isEmpty(), 10000);
    else if (!error.isEmpty())
        QCOMPARE(ModelCatalog::instance()->lastError(), error);
}

void TestChatControls::catalogueAnswerKeepsChosenModel()
{
    loadTwoModels();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    // m-two is neither the default "auto" nor the first entry in the list, so an answer that reset
    // the choice to either would show.
    page->applySelectedModel(QStringLiteral("m-two"));
    const int before = modelRequests();
    // Asks for the list directly through the API client, so an answer arrives while the page is
    // open with a model already chosen.
    app()->apiClient()->fetchModels(app()->settings()->accessToken());
    QTRY_VERIFY_WITH_TIMEOUT(modelRequests() > before, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(page->findChild<ModelPickerTrigger *>()->selectedId(), QStringLiteral("m-two"), 10000);
    QCOMPARE(page->selectedModelId(), QStringLiteral("m-two"));
}

void TestChatControls::modelKeysCycleAndWrap()
{
    loadTwoModels();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    QPlainTextEdit *edit = prompt(page.get());
    edit->setFocus();
    // From "auto" the ring goes to m-one, m-two, back to "auto" and on to m-one, so four presses
    // cover a full turn and the first step of the next. After each press the page, the global
    // setting and the conversation must agree.
    const QStringList expected{"m-one", "m-two", "auto", "m-one"};
    for (const QString &id : expected) {
        QTest::keyClick(edit, Qt::Key_Slash, Qt::ControlModifier);
        QCOMPARE(page->selectedModelId(), id);
        QCOMPARE(app()->settings()->aiModel(), id);
        QCOMPARE(app()->agentSessions()->session(m_conversation)->model, id);
    }
    // Only the enabled models take part.
    app()->settings()->setPreference(QStringLiteral("enabled_models"), QStringList{"m-two"});
    page->applySelectedModel(QStringLiteral("m-two"));
    QTest::keyClick(edit, Qt::Key_Slash, Qt::ControlModifier);
    QCOMPARE(page->selectedModelId(), QStringLiteral("auto"));
    // Ctrl+Alt+/ is not the page's: it reaches the edit.
    QTest::keyClick(edit, Qt::Key_Slash, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(page->selectedModelId(), QStringLiteral("auto"));
    // The whole text is a single slash, which also shows that the five earlier Ctrl+/ presses
    // typed nothing.
    QCOMPARE(edit->toPlainText(), QStringLiteral("/"));
}

// On many keyboard layouts Shift and the slash key produce a question mark, and Qt then reports
// Key_Question instead of Key_Slash. Both key codes have to trigger the same action.
void TestChatControls::effortKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("ctrl shift slash") << int(Qt::Key_Slash);
    QTest::newRow("ctrl shift question mark") << int(Qt::Key_Question);
}

void TestChatControls::effortKeys()
{
    QFETCH(int, key);
    loadTwoModels();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    QPlainTextEdit *edit = prompt(page.get());
    edit->setFocus();
    // "auto" has no effort: the keys change nothing.
    const QString autoTarget = app()->settings()->autoOptimizeFor();
    QTest::keyClick(edit, Qt::Key(key), Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(app()->settings()->autoOptimizeFor(), autoTarget);
    QCOMPARE(page->selectedModelId(), QStringLiteral("auto"));

    page->applySelectedModel(QStringLiteral("m-one"));
    // Starting at "high", the first press moves to "xhigh" and the second wraps round to "low".
    // The effort is stored per model, so it is set and read under m-one.
    app()->settings()->setModelEffort(QStringLiteral("m-one"), QStringLiteral("high"));
    QTest::keyClick(edit, Qt::Key(key), Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(app()->settings()->modelEffort(QStringLiteral("m-one")), QStringLiteral("xhigh"));
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModelEffortCombo"));
    // The combo has to follow the key, not only the stored setting.
    QCOMPARE(combo->currentData().toString(), QStringLiteral("xhigh"));
    QTest::keyClick(edit, Qt::Key(key), Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(app()->settings()->modelEffort(QStringLiteral("m-one")), QStringLiteral("low"));
    QVERIFY(edit->toPlainText().isEmpty());
}

void TestChatControls::effortControls_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("fastEnabled");
    const QStringList efforts{ModelSelection::effortLabel("low"), ModelSelection::effortLabel("medium"),
                              ModelSelection::effortLabel("high"), ModelSelection::effortLabel("xhigh")};
    QStringList narrow = efforts;
    // Below 380 pixels only the last label is shortened. The rows at 380 and 379 stand on either
    // side of that limit, so moving it by one pixel fails one of them.
    narrow.last() = QStringLiteral("XHigh");
    QTest::newRow("auto offers the targets") << "auto" << 600 << "Optimize"
                                             << QStringList{ModelSelection::optimizeForLabel("cost"),
                                                            ModelSelection::optimizeForLabel("balanced"),
                                                            ModelSelection::optimizeForLabel("intelligence")}
                                             << false;
    QTest::newRow("model at 380") << "m-one" << 380 << "Reasoning" << efforts << true;
    QTest::newRow("model at 379") << "m-one" << 379 << "Reasoning" << narrow << true;
}

void TestChatControls::effortControls()
{
    QFETCH(QString, model);
    QFETCH(int, column);
    QFETCH(QString, label);
    QFETCH(QStringList, items);
    QFETCH(bool, fastEnabled);
    // The page is 900 wide so that the preference, not the window, decides the column's width in
    // every row: 600, 380 or 379.
    auto page = newPage(m_conversation, 900);
    QVERIFY(page);
    app()->settings()->setPreference(QStringLiteral("chat_max_width"), column);
    // The labels depend on the column's width, so the new width must have taken effect before the
    // model is applied and the items are read.
    QTRY_COMPARE_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatComposerColumn"))->width(), column, 10000);
    // Fast mode is switched on for m-one in every row. In the "auto" row the button must still be
    // off and disabled, which shows that the flag of another model does not leak into it.
    app()->settings()->setModelFast(QStringLiteral("m-one"), true);
    page->applySelectedModel(model);
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatModelEffortLabel"))->text(), label);
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModelEffortCombo"));
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i)
        shown << combo->itemText(i);
    QCOMPARE(shown, items);
    auto *fast = page->findChild<QToolButton *>(QStringLiteral("chatModelFastButton"));
    QCOMPARE(fast->isEnabled(), fastEnabled);
    QCOMPARE(fast->isChecked(), fastEnabled);
    // The label, combo and button were read while their container is hidden, so they must be kept
    // up to date even then. isHidden() asks about the container's own state; a hidden parent alone
    // would not satisfy it.
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatModelControls"))->isHidden());
    app()->settings()->setPreference(QStringLiteral("chat_max_width"), QVariant());
}

void TestChatControls::sameModelDoesNotReload()
{
    loadTwoModels();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    const int first = modelRequests();
    page->applySelectedModel(QStringLiteral("m-one"));
    QTRY_VERIFY_WITH_TIMEOUT(modelRequests() > first, 10000);
    const int before = modelRequests();
    page->applySelectedModel(QStringLiteral("m-one"));
    QCoreApplication::processEvents();
    QCOMPARE(modelRequests(), before);
    // Choosing another model must raise the count again. This shows that the silence just before
    // came from repeating the same model and not from a page that had stopped asking.
    page->applySelectedModel(QStringLiteral("m-two"));
    QTRY_VERIFY_WITH_TIMEOUT(modelRequests() > before, 10000);
}

void TestChatControls::usageChipTones_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<double>("remaining");
    QTest::addColumn<int>("tone");
    QTest::addColumn<QString>("property");
    // With a plan, 100 remaining is "ok", 10 is "warn" and 0 is "exhausted". Without a plan the
    // tone is "none", even with 100 remaining.
    QTest::newRow("no plan") << QByteArray("") << 100.0 << int(EntitlementsInfo::Neutral) << "none";
    QTest::newRow("plenty") << QByteArray("pro") << 100.0 << int(EntitlementsInfo::Ok) << "ok";
    QTest::newRow("running low") << QByteArray("pro") << 10.0 << int(EntitlementsInfo::Warning) << "warn";
    QTest::newRow("exhausted") << QByteArray("pro") << 0.0 << int(EntitlementsInfo::Exhausted) << "exhausted";
}

void TestChatControls::usageChipTones()
{
    QFETCH(QByteArray, plan);
    QFETCH(double, remaining);
    QFETCH(int, tone);
    QFETCH(QString, property);
    auto page = newPage(m_conversation, 900);
    QVERIFY(page);
    // The credits change after the page is open, so the chip has to pick up the new tone while it
    // is showing.
    QVERIFY(setCredits(m_service, plan, 100, remaining, tone));
    auto *chip = page->findChild<QPushButton *>(QStringLiteral("chatUsageChip"));
    QTRY_COMPARE_WITH_TIMEOUT(chip->property("tone").toString(), property, 10000);
    QCOMPARE(chip->text(), app()->entitlements()->compactChipText());
    QCOMPARE(chip->toolTip(), app()->entitlements()->tooltipText());
    QVERIFY(chip->isVisible());
    // Exhausted credits also lock the effort combo.
    page->applySelectedModel(QStringLiteral("m-one"));
    // Only the exhausted tone locks the combo; "warn" and "none" leave it enabled. A real model is
    // applied first so that the combo offers efforts and not the targets of "auto".
    QCOMPARE(page->findChild<QComboBox *>(QStringLiteral("chatModelEffortCombo"))->isEnabled(),
             tone != EntitlementsInfo::Exhausted);
    QVERIFY(TestShots::save(chip, QStringLiteral("chat"), QStringLiteral("usage-chip-") + property));
    // init() does not reset the credits, so without this the last row would leave every later test
    // with an exhausted account.
    QVERIFY(setCredits(m_service, "pro", 100, 100, EntitlementsInfo::Ok));
}

void TestChatControls::usageChipWidth_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("shown");
    // The chip appears from a column width of 560. The signed-out row uses 700, well above that
    // limit, so there only the missing session can hide it.
    QTest::newRow("559 hidden") << 559 << true << false;
    QTest::newRow("560 shown") << 560 << true << true;
    QTest::newRow("signed out hidden") << 700 << false << false;
}

void TestChatControls::usageChipWidth()
{
    QFETCH(int, column);
    QFETCH(bool, signedIn);
    QFETCH(bool, shown);
    if (!signedIn) {
        app()->sessionManager()->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!app()->sessionManager()->isLoggedIn(), 10000);
    }
    // At 1000 the page has room for the widest column, 700, so the preference alone sets the
    // width.
    auto page = newPage(m_conversation, 1000);
    QVERIFY(page);
    app()->settings()->setPreference(QStringLiteral("chat_max_width"), column);
    QTRY_COMPARE_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatComposerColumn"))->width(), column, 10000);
    auto *chip = page->findChild<QPushButton *>(QStringLiteral("chatUsageChip"));
    QTRY_COMPARE_WITH_TIMEOUT(chip->isVisible(), shown, 10000);
    // Enabled follows the session and not the width: at 559 the chip is hidden but still enabled.
    QCOMPARE(chip->isEnabled(), signedIn);
    if (!signedIn)
        QVERIFY(chip->text().isEmpty());
    app()->settings()->setPreference(QStringLiteral("chat_max_width"), QVariant());
}

void TestChatControls::modeIsStored()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // Selecting by data instead of by position keeps the test independent of the order of the
    // modes. init() stored "agent", so the "plan" read back can only come from this change.
    combo->setCurrentIndex(combo->findData(QStringLiteral("plan")));
    QCOMPARE(AgentModeStore::instance()->mode(m_conversation), QStringLiteral("plan"));
    QCOMPARE(combo->property("mode").toString(), QStringLiteral("plan"));
    // A new page of the conversation opens in the stored mode.
    auto again = newPage(m_conversation);
    QCOMPARE(again->currentModeId(), QStringLiteral("plan"));
}

void TestChatControls::modeFromStore_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("chat reads as ask") << "chat" << "ask";
    QTest::newRow("debug") << "debug" << "debug";
}

void TestChatControls::modeFromStore()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // The spy starts after the page is built, so the index changes of its construction are left
    // out.
    QSignalSpy changed(combo, &QComboBox::currentIndexChanged);
    AgentModeStore::instance()->setMode(m_conversation, stored);
    // The store is changed behind the page's back and the page is then told to read it. The combo
    // really moves, from "agent" to the new mode, so an empty spy means that the move was silent
    // and not that nothing happened.
    page->syncModeComboFromStore();
    QCOMPARE(page->currentModeId(), shown);
    QCOMPARE(combo->property("mode").toString(), shown);
    // The combo moved silently: nothing stored again.
    QVERIFY(changed.isEmpty());
    // The store keeps the normalized id, so the expected value passes through the same function. A
    // combo that wrote its own value back would also have fired the spy.
    QCOMPARE(AgentModeStore::instance()->mode(m_conversation), AgentModeStore::normalizeModeId(stored));
}

// Supplies the program's entry point. The test slots defined after it still run, since the class
// above already declares them.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatControls)
void TestChatControls::composerTextKeepsOffTheEdge_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("380, left to right") << 380 << false;
    QTest::newRow("1200, left to right") << 1200 << false;
    QTest::newRow("380, right to left") << 380 << true;
}

// The composer's text starts well inside its rounded shell, on the side the
// text starts from.
void TestChatControls::composerTextKeepsOffTheEdge()
{
    QFETCH(int, width);
    QFETCH(bool, rightToLeft);
    auto page = newPage(m_conversation, width);
    QVERIFY(page);
    if (rightToLeft)
        page->setLayoutDirection(Qt::RightToLeft);
    QPlainTextEdit *edit = prompt(page.get());
    // The right-to-left row also needs text in a right-to-left script, because the direction of a
    // paragraph is taken from its characters.
    edit->setPlainText(rightToLeft ? QStringLiteral("\u0633\u0644\u0627\u0645") : QStringLiteral("hello"));
    QCoreApplication::processEvents();
    auto *shell = page->findChild<QWidget *>(QStringLiteral("chatComposerShell"));
    QVERIFY(shell);
    // A new cursor stands at position 0, so its rectangle marks where the first character starts.
    // That rectangle is in viewport coordinates and has to be mapped to the shell before the
    // distance is taken.
    QTextCursor start(edit->document());
    const QRect caret = edit->cursorRect(start);
    const QPoint at = edit->viewport()->mapTo(shell, caret.topLeft());
    // The gap is measured from the side where reading starts. In a shell 360 wide, a caret at x 20
    // gives 20 from the left, and one at x 340 gives 360 - 340 = 20 from the right. Gaps from 10
    // to 39 pass.
    const int gap = rightToLeft ? shell->width() - at.x() : at.x();
    QVERIFY2(gap >= 10, qPrintable(QStringLiteral("text %1 px from the edge").arg(gap)));
    QVERIFY(gap < 40);
}

void TestChatControls::idlePageRunsNoTimer_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("draft");
    QTest::newRow("empty composer") << 640 << QString();
    QTest::newRow("narrow page") << 380 << QString();
    QTest::newRow("three lines typed") << 640 << QStringLiteral("one\ntwo\nthree");
    // Forty times five characters make one line of 200, far too long for a page 380 wide, so the
    // composer has to wrap it.
    QTest::newRow("a line wrapping in a narrow page") << 380 << QStringLiteral("word ").repeated(40);
}

// A page where nothing happens costs nothing: once it has settled, a second
// passes without a single timer firing inside it.
void TestChatControls::idlePageRunsNoTimer()
{
    QFETCH(int, width);
    QFETCH(QString, draft);
    auto page = newPage(m_conversation, width);
    QVERIFY(page);
    if (!draft.isEmpty())
        prompt(page.get())->setPlainText(draft);
    // A focused text edit blinks its caret with a timer, which would count as activity inside the
    // page.
    prompt(page.get())->clearFocus();
    TimerEventCounter timers(page.get());
    // Settled: a third of a second with no timer inside the page.
    QElapsedTimer since;
    since.start();
    bool settled = false;
    // Each pass watches a fresh 300 ms window and one fully quiet window ends the loop; after 10
    // seconds no new one starts. The counter is reset at the start of a pass and not at its end,
    // so after a failure it still holds the last window's receivers for the message.
    while (!settled && since.elapsed() < 10000) {
        timers.reset();
        QTest::qWait(300);
        settled = timers.count() == 0;
    }
    QVERIFY2(settled, qPrintable(QStringLiteral("%1 timer events: %2")
                                     .arg(timers.count())
                                     .arg(timers.receivers().join(QLatin1String(", ")))));
    timers.reset();
    // qWait keeps the event loop running, so a timer that is due really fires and is counted. A
    // plain sleep would deliver no events and the check would pass whatever the page did.
    QTest::qWait(1000);
    QVERIFY2(timers.count() == 0, qPrintable(QStringLiteral("%1 timer events: %2")
                                                 .arg(timers.count())
                                                 .arg(timers.receivers().join(QLatin1String(", ")))));
}

#include "tst_chatcontrols.moc"

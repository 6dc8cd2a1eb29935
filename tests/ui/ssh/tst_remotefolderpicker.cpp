/*
 * Checks which folder the picker asks for, shows and returns, and that a late or failed answer
 * does not disturb it. The dialog calls its lister on a pool thread, where ListingDesk::take()
 * blocks; the test waits for calls() to rise, looks at the waiting state, then uses answer() to
 * release one call and let the result reach the dialog. Calls are known by their index in order of
 * arrival, starting at 0 for the listing made on opening. init() makes a new desk for each test,
 * and cleanup() must release what is still held or the pool could not finish. realListing() goes
 * past the desk and lists through SshHostInstall.
 */
#include "core/ssh/sshhostinstall.h"
#include "core/app/asyncwork.h"
#include "core/ssh/sshsession.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/ssh/remotefolderpickerdialog.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QWaitCondition>
#include <QtTest/QtTest>

#include <memory>
#include <optional>

// The remote folder picker: listings answered from a table of folders, each
// answer held until the test lets it go (so their order is the test's), and
// once against a real OpenSSH server.
namespace {
const QString kArea = QStringLiteral("ssh-dialogs");

// Builds a successful answer. The directory is echoed as given, so a test can compare the picker's
// path with the one it asked for; home stays "/home/dev" whatever the directory.
SshRemoteDirList folder(const QString &directory, const QStringList &names)
{
    SshRemoteDirList list;
    list.ok = true;
    list.directory = directory;
    list.home = QStringLiteral("/home/dev");
    for (const QString &name : names)
        list.entries.append({name, true});
    return list;
}

// Leaves ok, directory and entries at their defaults, so the picker gets nothing but a code and a
// message, and the message may be empty.
SshRemoteDirList failure(const QString &message)
{
    SshRemoteDirList list;
    list.code = QStringLiteral("ssh_failed");
    list.message = message;
    return list;
}

// What the remote machine answers, by the path asked for.
SshRemoteDirList fromTable(const QString &path)
{
    // Built once, on first use. Some entries exist to catch a wrongly formed path:
    // "/home/dev/project/ edge " is listed but the same path without the blanks is not, so a
    // picker that trimmed the name would get the fallback failure below.
    static const QHash<QString, SshRemoteDirList> table{
        {QString(), folder("/home/dev", {"project", "notes"})},
        {"/home/dev", folder("/home/dev", {"project", "notes"})},
        {"/home/dev/project", folder("/home/dev/project", {"src", "my app", " edge "})},
        {"/home/dev/project/ edge ", folder("/home/dev/project/ edge ", {})},
        {"/home/dev/project/src", folder("/home/dev/project/src", {})},
        {"/home/dev/project/my app", folder("/home/dev/project/my app", {"inner"})},
        {"/home", folder("/home", {"dev"})},
        {"/", folder("/", {"home", "srv"})},
        {"~", folder("~", {"x"})},
        {"projects", folder("projects", {"a"})},
        {"projects/a", folder("projects/a", {})},
        {"C:\\", folder("C:\\", {"Users"})},
        {"C:\\Users\\dev", folder("C:\\Users\\dev", {"Documents"})},
        {"C:\\Users", folder("C:\\Users", {"dev"})},
        {"/srv", failure("SSH command failed.")},
        {"/srv/quiet", failure(QString())},
    };
    // A path outside the table becomes a failure with its own message, so a wrong request shows up
    // in the status text.
    return table.value(path, failure(QStringLiteral("Remote directory listing was empty.")));
}

// Holds every listing until the test releases it; any thread may call.
class ListingDesk final {
public:
    // Runs on the thread that does the listing and blocks it until this call has its answer. It
    // must not run on the GUI thread, which is the one that releases it.
    SshRemoteDirList take(const QString &path)
    {
        QMutexLocker lock(&m_mutex);
        // The index is kept, not a reference: another call may append while this one waits, and
        // that can move the list's elements.
        const qsizetype index = m_calls.size();
        m_calls.append({path, std::nullopt});
        m_changed.wakeAll();
        // All held calls wait on one condition, so a wake-up may be meant for another call; each
        // looks at its own answer again before going on.
        while (!m_calls.at(index).answer)
            m_changed.wait(&m_mutex);
        // Counted while the lock is still held, just before returning. A higher count therefore
        // means the answer is chosen, not that the picker has it.
        ++m_finished;
        m_changed.wakeAll();
        return *m_calls.at(index).answer;
    }

    // Answers call `index` from the table.
    void release(qsizetype index)
    {
        QMutexLocker lock(&m_mutex);
        m_calls[index].answer = fromTable(m_calls.at(index).path);
        m_changed.wakeAll();
    }

    // Covers the calls made so far and keeps answers already given. A call arriving later is held
    // again.
    void releaseAll()
    {
        QMutexLocker lock(&m_mutex);
        for (Call &call : m_calls)
            if (!call.answer)
                call.answer = fromTable(call.path);
        m_changed.wakeAll();
    }

    [[nodiscard]] qsizetype calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls.size();
    }

    // An index out of range gives a readable text such as "<no call 1>", so a failed comparison
    // says what is missing instead of stopping on an assertion.
    [[nodiscard]] QString path(qsizetype index) const
    {
        QMutexLocker lock(&m_mutex);
        return index < m_calls.size() ? m_calls.at(index).path : QStringLiteral("<no call %1>").arg(index);
    }

    [[nodiscard]] qsizetype finished() const
    {
        QMutexLocker lock(&m_mutex);
        return m_finished;
    }

private:
    struct Call {
        QString path;
        // Empty while the call is held; setting it is what lets take() return.
        std::optional<SshRemoteDirList> answer;
    };
    // Mutable so that the const readers can lock it; it guards both the calls and the finished
    // count.
    mutable QMutex m_mutex;
    QWaitCondition m_changed;
    // Grows only, in order of arrival, so an index stays good for the life of the desk.
    QList<Call> m_calls;
    qsizetype m_finished = 0;
};

// Plain pointers to widgets the dialog owns: they are good only as long as the dialog lives.
struct Picker {
    QLabel *title;
    QLabel *status;
    QLineEdit *path;
    QListWidget *list;
    QPushButton *up;
    QPushButton *ok;
    QPushButton *cancel;
};

// Up and Cancel are found by their button text and stay null if no such button exists. The path
// field is taken as the dialog's QLineEdit without a name, so a second one could be picked up in
// its place.
Picker parts(QWidget *dialog)
{
    Picker p{dialog->findChild<QLabel *>("authTitle"), dialog->findChild<QLabel *>("mutedLabel"),
             dialog->findChild<QLineEdit *>(), dialog->findChild<QListWidget *>("remoteFolderList"),
             nullptr, dialog->findChild<QPushButton *>("authPrimaryButton"), nullptr};
    for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
        if (b->text() == QLatin1String("Up"))
            p.up = b;
        else if (b->text() == QLatin1String("Cancel"))
            p.cancel = b;
    }
    return p;
}

QStringList rowTexts(QListWidget *list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// Reads the full path kept with each row, whereas rowTexts() reads the visible name; for the row
// "notes" under "/home/dev" this gives "/home/dev/notes".
QStringList rowPaths(QListWidget *list)
{
    QStringList paths;
    for (int i = 0; i < list->count(); ++i)
        paths << list->item(i)->data(Qt::UserRole).toString();
    return paths;
}

void doubleClickRow(QListWidget *list, int row)
{
    // Widgets get the double-click event alone: the press comes first, as
    // from a real mouse.
    const QPoint at = list->visualItemRect(list->item(row)).center();
    // Sent to the viewport, because an item view takes its mouse events there and visualItemRect
    // uses its coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
}

// Uses key events and not setText(), so the picker sees what a typing user would cause. The old
// text is cleared first, and Return then asks for the listing.
void typePath(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}
} // namespace

class TestRemoteFolderPicker final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void listsHomeAtStart();
    void navigation_data();
    void navigation();
    void failures_data();
    void failures();
    void latestRequestWins_data();
    void latestRequestWins();
    void closedWhileListing();
    void noLister();
    void realListing();

private:
    // Gives null if the window was never exposed, so callers check the pointer before looking for
    // widgets.
    std::unique_ptr<RemoteFolderPickerDialog> open(const QString &start);
    // Lets call `index` answer and waits until the picker took it.
    bool answer(qsizetype index);

    // Shared with the lister of each dialog, so a listing still running after its dialog is gone
    // has a desk to come back to.
    std::shared_ptr<ListingDesk> m_desk;
    // Declared before the rig that works inside it, so the folder is destroyed after the rig.
    std::unique_ptr<QTemporaryDir> m_rigDir;
    std::unique_ptr<SshRig> m_rig;
    // Kept from initTestCase() so that realListing() can give the reason in its failure.
    QString m_rigError;
};

void TestRemoteFolderPicker::initTestCase()
{
    m_rigDir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    QVERIFY(m_rigDir->isValid());
    m_rig = std::make_unique<SshRig>(m_rigDir->path());
    // A rig that does not start is only noted here: the tests that use the table need no server
    // and still run, and realListing() alone fails for it.
    if (!m_rig->start(&m_rigError)) {
        qWarning("SSH rig: %s", qPrintable(m_rigError));
        m_rig.reset();
        return;
    }
    QVERIFY(m_rig->trustHostKey());
}

void TestRemoteFolderPicker::cleanupTestCase()
{
    // Ends the rig once the last test is done, while its folder still exists.
    m_rig.reset();
}

void TestRemoteFolderPicker::init()
{
    // A new desk starts again at call 0 with nothing finished, which the fixed indices in the
    // tests rely on.
    m_desk = std::make_shared<ListingDesk>();
}

void TestRemoteFolderPicker::cleanup()
{
    // No listing may outlive its test, held or not.
    m_desk->releaseAll();
    // Must follow the release: a listing still held keeps its pool thread busy, and this wait
    // would run out and fail.
    QVERIFY(AsyncWork::pool()->waitForDone(10000));
}

std::unique_ptr<RemoteFolderPickerDialog> TestRemoteFolderPicker::open(const QString &start)
{
    // The lister captures the shared pointer by value, not this test object, so it keeps the same
    // desk even after init() has put a new one in m_desk.
    auto dialog = std::make_unique<RemoteFolderPickerDialog>(
        QStringLiteral("dev@box"), start, [desk = m_desk](const QString &path) { return desk->take(path); });
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog.get()))
        return nullptr;
    return dialog;
}

bool TestRemoteFolderPicker::answer(qsizetype index)
{
    // Read before the release, since the pool thread may finish at once and the rise would then be
    // missed.
    const qsizetype before = m_desk->finished();
    m_desk->release(index);
    // The finished count moves on the pool thread; the answer then comes
    // back through the event loop.
    if (!QTest::qWaitFor([&] { return m_desk->finished() > before; }, 10000))
        return false;
    // Gives take()'s caller time to hand over its result. The return value is not checked: while
    // another listing is held, as in latestRequestWins(), the pool cannot become idle and the wait
    // ends at its limit.
    AsyncWork::pool()->waitForDone(10000);
    // Runs what the pool thread queued for the GUI thread, so the caller can check the dialog
    // directly without a further wait.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    return true;
}

void TestRemoteFolderPicker::listsHomeAtStart()
{
    auto dialog = open(QString());
    QVERIFY(dialog);
    const Picker p = parts(dialog.get());
    QCOMPARE(dialog->objectName(), QStringLiteral("remoteFolderPickerDialog"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Open Folder"));
    QVERIFY(dialog->isModal());
    QCOMPARE(dialog->minimumSize(), QSize(520, 420));
    QCOMPARE(p.title->text(), QStringLiteral("Open a folder on dev@box"));
    QCOMPARE(dialog->findChild<QLabel *>("sectionHint")->text(),
             QStringLiteral("Folders are listed from the remote filesystem. No local copy is created."));
    QCOMPARE(p.path->placeholderText(), QStringLiteral("/home/user/project"));
    QVERIFY(p.list->alternatingRowColors());
    QVERIFY(p.ok->isDefault());
    QCOMPARE(p.ok->text(), QStringLiteral("OK"));

    // Listing: everything that acts on the folder waits for the answer.
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(1), 10000);
    QCOMPARE(m_desk->path(0), QString());
    QCOMPARE(p.status->text(), QString::fromUtf8("Listing\u2026"));
    QVERIFY(!p.list->isEnabled());
    QVERIFY(!p.up->isEnabled());
    QVERIFY(!p.ok->isEnabled());
    // Empty until a listing has succeeded: the start folder is only a request, not yet a choice.
    QVERIFY(dialog->selectedPath().isEmpty());
    QVERIFY(TestShots::save(dialog.get(), kArea, QStringLiteral("picker-listing")));

    QVERIFY(answer(0));
    QCOMPARE(p.status->text(), QStringLiteral("2 folders"));
    QCOMPARE(p.path->text(), QStringLiteral("/home/dev"));
    QCOMPARE(rowTexts(p.list), (QStringList{"project", "notes"}));
    // The path under each row is the listed folder joined with the name, and it is this that a
    // double-click asks for.
    QCOMPARE(rowPaths(p.list), (QStringList{"/home/dev/project", "/home/dev/notes"}));
    QVERIFY(p.list->isEnabled());
    QVERIFY(p.up->isEnabled());
    QVERIFY(p.ok->isEnabled());
    QVERIFY(TestShots::save(dialog.get(), kArea, QStringLiteral("picker-listed")));

    // Selecting a row lists nothing; OK returns the listed folder, not the row.
    p.list->setFocus();
    // Row 1 is "notes". With it selected, OK must still return "/home/dev", and the call count of
    // 1 shows that a single click asked for nothing.
    QTest::mouseClick(p.list->viewport(), Qt::LeftButton, {}, p.list->visualItemRect(p.list->item(1)).center());
    QCOMPARE(p.list->currentRow(), 1);
    QCOMPARE(m_desk->calls(), qsizetype(1));
    QVERIFY(p.ok->isEnabled());
    QTest::mouseClick(p.ok, Qt::LeftButton);
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(dialog->selectedPath(), QStringLiteral("/home/dev"));
}

// "requested" is the path the lister must receive and "shown" the folder the picker must end in.
// "argument" is the row to double-click or the text to type, and a filled "picture" names a
// screenshot to save.
void TestRemoteFolderPicker::navigation_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("picture");
    QTest::newRow("up from /home lists /") << "/home" << "up" << "" << "/" << "/" << "";
    QTest::newRow("up from a project lists its parent")
        << "/home/dev/project" << "up" << "" << "/home/dev" << "/home/dev" << "";
    QTest::newRow("double-click lists that folder")
        << "/home/dev" << "double-click" << "project" << "/home/dev/project" << "/home/dev/project" << "";
    QTest::newRow("double-click on a name with a space")
        << "/home/dev/project" << "double-click" << "my app" << "/home/dev/project/my app"
        << "/home/dev/project/my app" << "";
    QTest::newRow("double-click on a name with blanks at its ends")
        << "/home/dev/project" << "double-click" << " edge " << "/home/dev/project/ edge "
        << "/home/dev/project/ edge " << "";
    // Together with the next row this fixes the rule for blanks: those before the path go, while
    // those at its end stay, because they can be part of a folder's name.
    QTest::newRow("Enter lists the typed path, blanks before it dropped")
        << "/home/dev" << "type" << "  /home/dev/project" << "/home/dev/project" << "/home/dev/project" << "";
    QTest::newRow("Enter on a typed name with blanks at its ends, beside the name without them")
        << "/home/dev" << "type" << "/home/dev/project/ edge " << "/home/dev/project/ edge "
        << "/home/dev/project/ edge " << "";
    QTest::newRow("empty folder") << "/home/dev/project" << "double-click" << "src" << "/home/dev/project/src"
                                  << "/home/dev/project/src" << "picker-empty-folder";
    // The parent is worked out from the remote form of the path: "C:\Users\dev" goes up to
    // "C:\Users", and the drive root "C:\" goes up to "/".
    QTest::newRow("up from a Windows folder stays on the host")
        << "C:\\Users\\dev" << "up" << "" << "C:\\Users" << "C:\\Users" << "";
    QTest::newRow("up from a Windows drive root lists /") << "C:\\" << "up" << "" << "/" << "/" << "";
    // "projects/a" goes up to "projects", which has no parent left in its text, so one more step
    // up asks for "/".
    QTest::newRow("up from a relative sub-folder stays relative")
        << "projects/a" << "up" << "" << "projects" << "projects" << "";
    QTest::newRow("up from a relative folder never names a local one")
        << "projects" << "up" << "" << "/" << "/" << "";
}

void TestRemoteFolderPicker::navigation()
{
    QFETCH(QString, start);
    QFETCH(QString, action);
    QFETCH(QString, argument);
    QFETCH(QString, requested);
    QFETCH(QString, shown);
    QFETCH(QString, picture);
    auto dialog = open(start);
    QVERIFY(dialog);
    const Picker p = parts(dialog.get());
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(1), 10000);
    // The start folder must be listed first, as Up and the rows work from it.
    QVERIFY(answer(0));
    QCOMPARE(dialog->selectedPath(), start);
    QVERIFY(p.up->isEnabled());
    if (action == QLatin1String("up")) {
        QTest::mouseClick(p.up, Qt::LeftButton);
    } else if (action == QLatin1String("double-click")) {
        // The row is found by its exact text, blanks included; a missing name gives -1 and the
        // check below stops the test before clicking.
        const int row = int(rowTexts(p.list).indexOf(argument));
        QVERIFY(row >= 0);
        doubleClickRow(p.list, row);
    } else {
        typePath(p.path, argument);
        // Enter in the path field lists; it does not accept.
        QVERIFY(dialog->isVisible());
    }
    // One action makes one request, which becomes call 1 after the opening call 0.
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(2), 10000);
    QCOMPARE(m_desk->path(1), requested);
    // Off again while the second listing is held, so OK cannot return the old folder while a new
    // one is on its way.
    QVERIFY(!p.ok->isEnabled());
    QVERIFY(answer(1));
    QCOMPARE(dialog->selectedPath(), shown);
    QCOMPARE(p.path->text(), shown);
    // The number comes from the same table that answered: "/home/dev/project" gives "3 folders"
    // and its empty "src" gives "0 folders".
    QCOMPARE(p.status->text(), QStringLiteral("%1 folders").arg(fromTable(requested).entries.size()));
    if (!picture.isEmpty())
        QVERIFY(TestShots::save(dialog.get(), kArea, picture));
}

void TestRemoteFolderPicker::failures_data()
{
    // "kept" is the folder that must still be chosen after the failure. Where "typed" is empty,
    // the opening listing is the one that fails, so nothing is kept.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("upEnabled");
    QTest::newRow("failure with its message")
        << "/home/dev" << "/srv" << "SSH command failed." << "/home/dev" << true;
    QTest::newRow("failure without a message")
        << "/home/dev" << "/srv/quiet" << "Could not list that remote folder." << "/home/dev" << true;
    // Up is off at "/" and "~" and must stay off after a failure there: the list becoming usable
    // again must not switch it on as well.
    QTest::newRow("failure kept at /") << "/" << "/srv" << "SSH command failed." << "/" << false;
    QTest::newRow("failure kept at ~") << "~" << "/srv" << "SSH command failed." << "~" << false;
    QTest::newRow("failure before any success") << "/srv" << "" << "SSH command failed." << "" << true;
}

void TestRemoteFolderPicker::failures()
{
    QFETCH(QString, start);
    QFETCH(QString, typed);
    QFETCH(QString, status);
    QFETCH(QString, kept);
    QFETCH(bool, upEnabled);
    auto dialog = open(start);
    QVERIFY(dialog);
    const Picker p = parts(dialog.get());
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(1), 10000);
    QVERIFY(answer(0));
    // Taken before the failing request, so it holds the rows that must survive it. When the
    // opening listing itself fails, this is the list after that failure.
    const QStringList rows = rowTexts(p.list);
    if (!typed.isEmpty()) {
        typePath(p.path, typed);
        QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(2), 10000);
        QVERIFY(answer(1));
    }
    QCOMPARE(p.status->text(), status);
    // The message comes from outside the dialog, so it must be shown as plain text and not read as
    // markup.
    QCOMPARE(p.status->textFormat(), Qt::PlainText);
    QCOMPARE(dialog->selectedPath(), kept);
    QCOMPARE(rowTexts(p.list), rows);
    QVERIFY(p.list->isEnabled());
    QCOMPARE(p.up->isEnabled(), upEnabled);
    // OK depends on having a listed folder, not on the last request having worked.
    QCOMPARE(p.ok->isEnabled(), !kept.isEmpty());
    if (QTest::currentDataTag() == QByteArray("failure with its message"))
        QVERIFY(TestShots::save(dialog.get(), kArea, QStringLiteral("picker-failed")));
    // A click on a disabled button does nothing, so the dialog stays visible just where nothing
    // was kept; elsewhere it accepts and closes.
    QTest::mouseClick(p.ok, Qt::LeftButton);
    QCOMPARE(dialog->isVisible(), kept.isEmpty());
    if (!kept.isEmpty())
        QCOMPARE(dialog->selectedPath(), kept);
}

void TestRemoteFolderPicker::latestRequestWins_data()
{
    // The two flags choose the order of the answers and whether the later request, the one that
    // must win, succeeds.
    QTest::addColumn<bool>("secondAnswersFirst");
    QTest::addColumn<bool>("secondFails");
    QTest::newRow("answers in order") << false << false;
    QTest::newRow("answers out of order") << true << false;
    QTest::newRow("out of order, the later one fails") << true << true;
}

void TestRemoteFolderPicker::latestRequestWins()
{
    QFETCH(bool, secondAnswersFirst);
    QFETCH(bool, secondFails);
    auto dialog = open(QStringLiteral("/home/dev"));
    QVERIFY(dialog);
    const Picker p = parts(dialog.get());
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(1), 10000);
    QVERIFY(answer(0));
    // A double-click, then Enter in the path field before the first answer.
    doubleClickRow(p.list, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(2), 10000);
    // "/srv" fails in the table and "/" lists "home" and "srv", so the path alone decides how the
    // later request ends.
    const QString second = secondFails ? QStringLiteral("/srv") : QStringLiteral("/");
    typePath(p.path, second);
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(3), 10000);
    QCOMPARE(m_desk->path(1), QStringLiteral("/home/dev/project"));
    QCOMPARE(m_desk->path(2), second);

    // These are desk indices: 1 is the double-click and 2 the typed path, while 0 was answered
    // above.
    const QList<qsizetype> order = secondAnswersFirst ? QList<qsizetype>{2, 1} : QList<qsizetype>{1, 2};
    for (const qsizetype call : order) {
        QVERIFY(answer(call));
        if (call == 1) {
            // The replaced request changes nothing, whenever it comes.
            QCOMPARE(p.path->text(), secondAnswersFirst ? (secondFails ? second : QStringLiteral("/")) : second);
            if (!secondAnswersFirst) {
                // With the answers in order, call 2 is still held here, so the dropped answer must
                // not end the waiting state or enable OK.
                QCOMPARE(p.status->text(), QString::fromUtf8("Listing\u2026"));
                QVERIFY(!p.list->isEnabled());
                QVERIFY(!p.ok->isEnabled());
            }
        }
    }
    if (secondFails) {
        QCOMPARE(p.status->text(), QStringLiteral("SSH command failed."));
        // The folder stays "/home/dev" even though call 1 succeeded: that answer was already
        // replaced, so the failure of call 2 falls back to the last listing that was taken.
        QCOMPARE(dialog->selectedPath(), QStringLiteral("/home/dev"));
        QCOMPARE(rowTexts(p.list), (QStringList{"project", "notes"}));
    } else {
        QCOMPARE(p.status->text(), QStringLiteral("2 folders"));
        QCOMPARE(dialog->selectedPath(), QStringLiteral("/"));
        QCOMPARE(rowTexts(p.list), (QStringList{"home", "srv"}));
        QVERIFY(!p.up->isEnabled());
    }
    QVERIFY(p.ok->isEnabled());
}

void TestRemoteFolderPicker::closedWhileListing()
{
    auto dialog = open(QStringLiteral("/home/dev"));
    QVERIFY(dialog);
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(1), 10000);
    QVERIFY(answer(0));
    const Picker p = parts(dialog.get());
    doubleClickRow(p.list, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->calls(), qsizetype(2), 10000);
    // Cancel must work while a listing is held, without waiting for its answer.
    QTest::mouseClick(p.cancel, Qt::LeftButton);
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    // Turns null when the dialog is destroyed, which proves that the held listing does not keep it
    // alive. The pointers in p must not be used after the reset.
    QPointer<QDialog> watch(dialog.get());
    dialog.reset();
    QVERIFY(watch.isNull());
    // The listing still runs to its end; its answer has nowhere to go.
    m_desk->release(1);
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->finished(), qsizetype(2), 10000);
    // Lets the late result travel the whole way, through the pool and then the event loop, so that
    // a delivery to the destroyed dialog would happen inside this test.
    QVERIFY(AsyncWork::pool()->waitForDone(10000));
    QCoreApplication::processEvents();
}

void TestRemoteFolderPicker::noLister()
{
    // An empty function stands for no lister. The picker must say so at once, which is why nothing
    // is waited for here.
    RemoteFolderPickerDialog dialog(QStringLiteral("dev@box"), QStringLiteral("/home/dev"), {});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const Picker p = parts(&dialog);
    QCOMPARE(p.status->text(), QStringLiteral("Remote listing is unavailable."));
    QVERIFY(!p.ok->isEnabled());
    // Enter must not clear the message, close the dialog or take the typed text as a chosen
    // folder.
    typePath(p.path, QStringLiteral("/srv"));
    QCOMPARE(p.status->text(), QStringLiteral("Remote listing is unavailable."));
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.selectedPath().isEmpty());
}

void TestRemoteFolderPicker::realListing()
{
    // The missing rig counts as a failure, not a skip, and carries the error saved at the start.
    if (!m_rig)
        QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));
    const QString home = m_rig->remoteHome();
    // The names are ones a shell could misread: a blank, a quote with a "$" variable, and one that
    // looks like an option.
    for (const char *name : {"alpha", "beta gamma", "it's $HOME", "-n"})
        QVERIFY(QDir().mkpath(home + QStringLiteral("/picker/") + QLatin1String(name)));
    // Lies one level deeper, so it must not appear when "picker" is listed: the four names checked
    // below leave no room for it.
    QVERIFY(QDir().mkpath(home + QStringLiteral("/picker/alpha/deep")));
    // Captured by value, so the lister has its own copy of the target and does not reach back into
    // the rig from another thread.
    const SshHostConfig target = m_rig->target();
    RemoteFolderPickerDialog dialog(QStringLiteral("rig"), QString(), [target](const QString &path) {
        return SshHostInstall::listDirectories(target, path, false);
    });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const Picker p = parts(&dialog);
    // No start folder was given, so the path shown here is the one the server reported for its
    // home.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.selectedPath(), home, 45000);
    QVERIFY(rowTexts(p.list).contains(QStringLiteral("picker")));

    doubleClickRow(p.list, int(rowTexts(p.list).indexOf(QStringLiteral("picker"))));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.selectedPath(), home + QStringLiteral("/picker"), 45000);
    QStringList names = rowTexts(p.list);
    // Sorted because the test does not depend on the order in which the server lists the names.
    names.sort();
    QCOMPARE(names, (QStringList{"-n", "alpha", "beta gamma", "it's $HOME"}));
    QCOMPARE(p.status->text(), QStringLiteral("4 folders"));
    QVERIFY(TestShots::save(&dialog, kArea, QStringLiteral("picker-real")));

    // Quotes and "$" in a name reach the remote shell as text.
    doubleClickRow(p.list, int(rowTexts(p.list).indexOf(QStringLiteral("it's $HOME"))));
    // Had the shell expanded "$HOME" or ended the text at the quote, another path would have been
    // listed and this one would not be reached.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.selectedPath(), home + QStringLiteral("/picker/it's $HOME"), 45000);
    QCOMPARE(p.status->text(), QStringLiteral("0 folders"));
    // Going up from the quoted name must give the parent intact, so the parent is worked out from
    // the text as it stands.
    QTest::mouseClick(p.up, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.selectedPath(), home + QStringLiteral("/picker"), 45000);

    // A file is no folder: the error shows and the folder stays.
    typePath(p.path, home + QStringLiteral("/.ssh-none"));
    // A failure leaves selectedPath() as it was, so there is no new path to wait for; the end of
    // the listing is seen from the list and the status.
    QTRY_VERIFY_WITH_TIMEOUT(p.list->isEnabled() && p.status->text() != QString::fromUtf8("Listing\u2026"), 45000);
    QCOMPARE(p.status->text(), QStringLiteral("SSH command failed."));
    QCOMPARE(dialog.selectedPath(), home + QStringLiteral("/picker"));
    // After the failure OK still returns the last folder that was listed, not the typed text.
    QTest::mouseClick(p.ok, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.selectedPath(), home + QStringLiteral("/picker"));
}

// Supplies main() for the class above, whose moc output is included next because it is declared in
// this .cpp file.
VORLEX_TEST_GUI_MAIN(TestRemoteFolderPicker)
#include "tst_remotefolderpicker.moc"

/*
 * Drives the SSH dialogs with synthetic keys and clicks, then checks their texts, button states,
 * results and getters, and saves pictures of chosen states. The setup writes a small ssh_config
 * into the test HOME, parses it into the alias list that the connect tests share and stores one
 * password, so the expected hints follow from that data. Each test builds its own dialogs, finds
 * their child widgets by object name, type or text, and types through the retype helpers.
 * Table-driven tests read their rows from the slot of the same name ending in _data. The last test
 * switches the application to Persian and relies on a scope guard to restore English and
 * left-to-right order.
 */
#include "core/settings/appsettings.h"
#include "core/app/asyncwork.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/account/passwordlineedit.h"
#include "ui/ssh/connecthostdialog.h"
#include "ui/ssh/openremotefolderdialog.h"
#include "ui/ssh/portforwarddialog.h"
#include "ui/ssh/remotefolderpickerdialog.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTextLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest/QtTest>

// The Connect to Host, port forward, listening ports and Open Remote Folder
// dialogs, driven by keys and clicks on a temp HOME with an ssh_config.
namespace {
const QString kArea = QStringLiteral("ssh-dialogs");

// QVERIFY in a helper returns from the helper alone. A failed save is still recorded as a failure
// of the running test, but the caller's next line runs.
void shot(QWidget *widget, const QString &name)
{
    QVERIFY(TestShots::save(widget, kArea, name));
}

// The main button is found by the object name that these dialogs have in common, so one helper
// serves them all. It returns null if there is no such button, and most callers use the result
// unchecked.
QPushButton *primary(QWidget *dialog)
{
    return dialog->findChild<QPushButton *>(QStringLiteral("authPrimaryButton"));
}

// The match is exact and uses the shown text, so a translated dialog must be asked for the
// translated word. Returns null when nothing matches.
QPushButton *buttonWithText(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// A missing label gives a marker text with its name instead of a null pointer, so the caller's
// comparison fails with a readable message and does not crash.
QString labelText(QWidget *root, const QString &objectName)
{
    auto *label = root->findChild<QLabel *>(objectName);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(objectName);
}

// The field labels in layout order.
QList<QLabel *> fieldLabelWidgets(QWidget *root)
{
    QList<QLabel *> labels = root->findChildren<QLabel *>(QStringLiteral("authFieldLabel"));
    // findChildren returns labels in child order, which need not be the order on screen. Sorting
    // by index in the root's own layout gives the visual order. This needs the labels to be direct
    // items of that layout, because indexOf gives -1 for one in a nested layout.
    std::sort(labels.begin(), labels.end(), [root](QLabel *a, QLabel *b) {
        return root->layout()->indexOf(a) < root->layout()->indexOf(b);
    });
    return labels;
}

// Comparing the whole list in one step checks the wording, the order and the number of field
// labels together.
QStringList fieldLabels(QWidget *root)
{
    QStringList texts;
    for (QLabel *l : fieldLabelWidgets(root))
        texts << l->text();
    return texts;
}

// Looks a label up by its present text. A label that is renamed when the mode changes is found
// under its new name and no longer under the old one.
QLabel *fieldLabel(QWidget *root, const QString &text)
{
    for (QLabel *l : root->findChildren<QLabel *>(QStringLiteral("authFieldLabel")))
        if (l->text() == text)
            return l;
    return nullptr;
}

// Replaces the text the way a user would, so the field emits a change for the emptied state and
// one for each typed character. Code that listens for edits sees all of those steps, not just the
// final text.
void retype(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    // The old text is deleted by its own key press because an empty new text types nothing, and
    // the selected text would then stay in the field.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// The number goes in digit by digit through the spin box's own validation, unlike setValue, which
// would clamp it at once. Callers that type a value outside the range can't assume it is taken as
// typed.
void retype(QSpinBox *box, int value)
{
    box->setFocus();
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, QString::number(value));
}

// Typed values show as typed; a step shows the text for 0.
void lowerToZero(QSpinBox *box)
{
    // 1 is one step above 0, so a single Down key reaches 0 by stepping. This needs a box whose
    // minimum is 0.
    retype(box, 1);
    QTest::keyClick(box, Qt::Key_Down);
}

// The order of the blocks is the order of the aliases, from saved at index 0 to Alpha at index 5,
// and tests use those indexes. saved and savedvia lead to the same user and host and differ just
// in the jump. bastion itself jumps through edge, so the chain for inner is edge, then bastion.
// Alpha has a capital letter for the tests on letter case, and the wildcard block must not appear
// as an alias.
const char *kConfig = R"(Host saved
  HostName saved.example
  User dev

Host savedvia
  HostName saved.example
  User dev
  ProxyJump bastion

Host inner
  HostName inner.example
  User dev
  ProxyJump bastion

Host bastion
  HostName bastion.example
  User ops
  ProxyJump edge

Host edge
  HostName edge.example
  User ops

Host Alpha
  HostName alpha.example

Host *.internal
  User robot
)";
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test: it fills the table for its partner, which then runs once per row. initTestCase runs once
// before everything else, and init runs before each test and each row.
class TestSshDialogs final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void connectLayout();
    void connectHints_data();
    void connectHints();
    void connectHintFollowsTheLastText();
    void connectInitialTarget_data();
    void connectInitialTarget();
    void connectEnter_data();
    void connectEnter();
    void connectValuesAfterAccept();

    void forwardFresh();
    void forwardModes_data();
    void forwardModes();
    void forwardZeroText_data();
    void forwardZeroText();
    void forwardDynamicKeepsRemotePort();
    void forwardAccepted();
    void detectPorts_data();
    void detectPorts();

    void openFresh();
    void openEnabled_data();
    void openEnabled();
    void openEnter_data();
    void openEnter();
    void openPrefill_data();
    void openPrefill();

    void persian();

private:
    // Literal aliases in the order of the config, set once in initTestCase and just read
    // afterwards. Tests rely on fixed positions in it, such as 5 for Alpha.
    QStringList m_aliases;
    // Handed to the theme manager as a pointer, so it is kept for the whole run. Both objects have
    // the test object as their parent, which deletes them.
    AppSettings *m_themeSettings = nullptr;
    ThemeManager *m_theme = nullptr;
};

// Prepares what all tests share. The order matters: HOME is checked before anything is written,
// the config is written before it is parsed, and a failed step ends the setup, upon which Qt Test
// skips the tests.
void TestSshDialogs::initTestCase()
{
    m_themeSettings = new AppSettings(this);
    m_theme = new ThemeManager(m_themeSettings, this);
    // The theme is set explicitly so that the pictures don't depend on the desktop's light or dark
    // setting.
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    const QString ssh = QDir::homePath() + QStringLiteral("/.ssh");
    // This check has to come before the directory and file are made. WriteOnly truncates, so with
    // a HOME outside the test root the next steps would replace the user's own ssh config.
    QVERIFY(QDir::homePath().startsWith(TestEnv::root()));
    QVERIFY(QDir().mkpath(ssh));
    QFile config(ssh + QStringLiteral("/config"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(kConfig);
    // QFile buffers its writes. Closing flushes them, so the parser on the next line reads the
    // whole text.
    config.close();
    m_aliases = SshConfig::loadUserConfig().literalHostAliases();
    // Checks the order, the capital in Alpha and the absence of the wildcard pattern, since later
    // tests build on all three.
    QCOMPARE(m_aliases, (QStringList{"saved", "savedvia", "inner", "bastion", "edge", "Alpha"}));
    // One stored password: the identity that "saved" and "savedvia" share.
    QVERIFY(SshCredentialStore::writePassword(QStringLiteral("dev@saved.example:22"), QStringLiteral("s3cret")));
    // Reading the entry back shows that the store works here before any hint depends on it. The
    // key names port 22 although the config gives no port, because that is the SSH default.
    QVERIFY(SshCredentialStore::hasPassword(QStringLiteral("dev@saved.example:22")));
}

// Layout direction belongs to the whole application, so it is reset before each test and row
// instead of being left to whatever ran before.
void TestSshDialogs::init()
{
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// ---- Connect to Host ---------------------------------------------------------

void TestSshDialogs::connectLayout()
{
    // An empty initial target leaves the first alias current, which is why Connect is enabled
    // below without any typing.
    ConnectHostDialog dialog(m_aliases, QString());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.objectName(), QStringLiteral("connectHostDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Connect to Host"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumWidth(), 460);
    QCOMPARE(labelText(&dialog, "authTitle"), QStringLiteral("Connect to SSH host"));
    QCOMPARE(labelText(&dialog, "sectionHint"),
             QStringLiteral("Choose a host from ~/.ssh/config or enter user@host:port.\nThe password is stored on this "
                            "computer and reused silently."));
    QCOMPARE(fieldLabels(&dialog), (QStringList{"Host", "Password"}));
    auto *host = dialog.findChild<QComboBox *>();
    QVERIFY(host->isEditable());
    // With another insert policy, pressing Enter in an editable combo box could add the typed text
    // to the alias list.
    QCOMPARE(host->insertPolicy(), QComboBox::NoInsert);
    QCOMPARE(host->count(), m_aliases.size());
    for (int i = 0; i < m_aliases.size(); ++i)
        QCOMPARE(host->itemText(i), m_aliases.at(i));
    QCOMPARE(host->lineEdit()->placeholderText(), QStringLiteral("alias or user@host:port"));
    // The first alias is current and has a saved password.
    QCOMPARE(dialog.target(), QStringLiteral("saved"));
    auto *password = dialog.findChild<PasswordLineEdit *>();
    QCOMPARE(password->objectName(), QStringLiteral("authSecretRow"));
    QCOMPARE(password->edit()->placeholderText(), QStringLiteral("Leave empty to use a saved password"));
    QCOMPARE(password->edit()->echoMode(), QLineEdit::Password);
    auto *remember = dialog.findChild<QCheckBox *>();
    QCOMPARE(remember->text(), QStringLiteral("Remember password"));
    QVERIFY(remember->isChecked());
    QVERIFY(dialog.rememberPassword());
    QPushButton *connect = primary(&dialog);
    QCOMPARE(connect->text(), QStringLiteral("Connect"));
    QVERIFY(connect->isDefault());
    QVERIFY(connect->isEnabled());
    QVERIFY(buttonWithText(&dialog, "Cancel"));
    // The line edit inside an editable combo box passes its focus on to the combo box, so the
    // combo box is the focus widget.
    QCOMPARE(dialog.focusWidget(), host);
    // The hint can contain host names taken from the config. Plain text keeps characters in them
    // from being read as markup.
    QCOMPARE(dialog.findChild<QLabel *>("mutedLabel")->textFormat(), Qt::PlainText);
    shot(&dialog, QStringLiteral("connect-initial"));

    // No aliases at all: typing a target enables Connect.
    ConnectHostDialog bare({}, QString());
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bare));
    auto *bareHost = bare.findChild<QComboBox *>();
    QCOMPARE(bareHost->count(), 0);
    // With no alias to preselect the target is empty, so there is nothing to connect to yet.
    QVERIFY(!primary(&bare)->isEnabled());
    QCOMPARE(labelText(&bare, "mutedLabel"),
             QStringLiteral("After connect, pick a remote folder from the status bar or Open Remote Folder."));
    shot(&bare, QStringLiteral("connect-empty"));
    QTest::keyClicks(bareHost->lineEdit(), QStringLiteral("me@box"));
    QVERIFY(primary(&bare)->isEnabled());
    // Typing a target must enable the button without adding the text to the list.
    QCOMPARE(bareHost->count(), 0);
    QTest::mouseClick(buttonWithText(&bare, "Cancel"), Qt::LeftButton);
    QCOMPARE(bare.result(), int(QDialog::Rejected));
}

// The hint depends on two facts, whether the target has a saved password and whether it is reached
// through jump hosts. The rows cover the four combinations, a blank target and other spellings of
// a target. An empty picture name means that no picture is saved for that row.
void TestSshDialogs::connectHints_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("picture");
    const QString none = QStringLiteral("After connect, pick a remote folder from the status bar or Open Remote Folder.");
    QTest::newRow("blank target") << "   " << false << none << "";
    // The alias resolves to user dev, host saved.example and the default port 22, which is the key
    // stored in initTestCase.
    QTest::newRow("saved password, no jump host")
        << "saved" << true << "A saved password will be used. Leave the password field empty." << "connect-hint-saved";
    // Typing the identity in full must find the same stored password as the alias does.
    QTest::newRow("saved password typed as user@host:port")
        << "dev@saved.example:22" << true << "A saved password will be used. Leave the password field empty." << "";
    // savedvia jumps through bastion, and bastion jumps through edge. The hint lists the hops in
    // the order they are connected, so edge comes first although savedvia names just bastion.
    QTest::newRow("saved password through a jump chain")
        << "savedvia" << true << "Connects via edge, bastion. A saved password will be used if the field is empty."
        << "connect-hint-saved-jump";
    QTest::newRow("no password, no jump host")
        << "someone@fresh.example:2222" << true
        << "Enter the password once. It will be remembered for later connections." << "connect-hint-new";
    QTest::newRow("no password through a jump chain")
        << "inner" << true
        << "Connects via edge, bastion. Enter the destination password once; jump-host passwords are prompted "
           "separately if needed."
        << "connect-hint-new-jump";
    // The stored key includes the user. ann on the same host is another identity, so dev's
    // password must not be announced for her.
    QTest::newRow("same host, other user has no password")
        << "ann@saved.example" << true << "Enter the password once. It will be remembered for later connections."
        << "";
}

// The target and the button state follow the text directly and are compared at once. The hint is
// polled because the answer behind it is worked out on a thread pool and comes back later.
void TestSshDialogs::connectHints()
{
    QFETCH(QString, typed);
    QFETCH(bool, enabled);
    QFETCH(QString, hint);
    QFETCH(QString, picture);
    ConnectHostDialog dialog(m_aliases, QString());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *host = dialog.findChild<QComboBox *>();
    retype(host->lineEdit(), typed);
    QCOMPARE(host->currentText(), typed);
    // The combo box keeps the blanks as typed while target() drops them. The row with three blanks
    // therefore gives an empty target and a disabled button.
    QCOMPARE(dialog.target(), typed.trimmed());
    QCOMPARE(primary(&dialog)->isEnabled(), enabled);
    // Runs the event loop while it waits, which a plain comparison would not do, so an answer from
    // a worker can reach the dialog.
    QTRY_COMPARE_WITH_TIMEOUT(labelText(&dialog, "mutedLabel"), hint, 10000);
    if (!picture.isEmpty())
        shot(&dialog, picture);
}

// Checks that an answer for earlier text can't replace the hint for the present text, and that a
// dialog may be deleted while a lookup is still running.
void TestSshDialogs::connectHintFollowsTheLastText()
{
    ConnectHostDialog dialog(m_aliases, QStringLiteral("inner"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *host = dialog.findChild<QComboBox *>();
    // Every key asks again; whichever answer comes last, the hint is that of
    // the text in the field.
    retype(host->lineEdit(), QStringLiteral("saved"));
    // Waiting for the pool just ends the workers. Their answers still have to be delivered by the
    // event loop, which the polling comparison below runs.
    QVERIFY(AsyncWork::pool()->waitForDone(10000));
    QTRY_COMPARE_WITH_TIMEOUT(labelText(&dialog, "mutedLabel"),
                              QStringLiteral("A saved password will be used. Leave the password field empty."), 10000);
    retype(host->lineEdit(), QStringLiteral("savedvia"));
    // The text turns blank right after savedvia was typed, so answers for savedvia can still be on
    // their way when the hint is read.
    retype(host->lineEdit(), QStringLiteral("   "));
    // Compared without waiting: a blank target needs no lookup, so its hint has to be there at
    // once.
    QCOMPARE(labelText(&dialog, "mutedLabel"),
             QStringLiteral("After connect, pick a remote folder from the status bar or Open Remote Folder."));
    QVERIFY(AsyncWork::pool()->waitForDone(10000));
    // Delivers whatever the finished workers have queued. The same comparison is then repeated,
    // and a late answer for savedvia would show up there.
    QCoreApplication::processEvents();
    QCOMPARE(labelText(&dialog, "mutedLabel"),
             QStringLiteral("After connect, pick a remote folder from the status bar or Open Remote Folder."));

    // Closed while the answer is on its way: nothing is left to touch.
    auto *closing = new ConnectHostDialog(m_aliases, QStringLiteral("inner"));
    // Deleted before the event loop runs again, so an answer to the initial target can't have been
    // delivered yet. The test passes if delivering it afterwards does not crash.
    delete closing;
    QVERIFY(AsyncWork::pool()->waitForDone(10000));
    QCoreApplication::processEvents();
}

// index is the expected position in m_aliases. -1 means that the target matches no alias and must
// stand in the edit field as typed text.
void TestSshDialogs::connectInitialTarget_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("target");
    QTest::newRow("exact alias selects it") << "Alpha" << 5 << "Alpha";
    // Blanks and the tab around the text are dropped before the alias is looked up.
    QTest::newRow("padded alias selects it") << "  inner\t" << 2 << "inner";
    // Aliases are matched with regard to case, so alpha must not select Alpha at index 5.
    QTest::newRow("alias in another case is typed text") << "alpha" << -1 << "alpha";
    QTest::newRow("unknown target is typed text") << " me@box:2200 " << -1 << "me@box:2200";
    QTest::newRow("empty keeps the first alias") << "" << 0 << "saved";
    QTest::newRow("blank keeps the first alias") << "   " << 0 << "saved";
}

// The dialog is never shown here, so these values have to be in place once the constructor
// returns.
void TestSshDialogs::connectInitialTarget()
{
    QFETCH(QString, initial);
    QFETCH(int, index);
    QFETCH(QString, target);
    ConnectHostDialog dialog(m_aliases, initial);
    auto *host = dialog.findChild<QComboBox *>();
    QCOMPARE(dialog.target(), target);
    QCOMPARE(host->count(), m_aliases.size());
    if (index >= 0) {
        QCOMPARE(host->currentIndex(), index);
        QCOMPARE(host->itemText(host->currentIndex()), target);
    } else {
        // MatchFixedString ignores case by default. Without the second flag the row with alpha
        // would find Alpha at index 5 and fail.
        QCOMPARE(host->findText(target, Qt::MatchFixedString | Qt::MatchCaseSensitive), -1);
        QCOMPARE(host->lineEdit()->text(), target);
    }
    // Holds for all rows, because a blank initial text falls back to the first alias and so the
    // target is never empty.
    QVERIFY(primary(&dialog)->isEnabled());
}

// Enter is tried from both text fields, with targets that can be accepted and with blank ones,
// which must leave the dialog open.
void TestSshDialogs::connectEnter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("inPasswordField");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("target");
    QTest::newRow("host field, alias") << "inner" << false << true << "inner";
    QTest::newRow("password field, alias") << "inner" << true << true << "inner";
    QTest::newRow("host field, blank") << "  " << false << false << "";
    QTest::newRow("password field, blank") << "  " << true << false << "";
    // The default completer of an editable combo box ignores case. Enter must still keep alpha as
    // typed and not swap it for the listed Alpha.
    QTest::newRow("host field, alias in another case stays as typed") << "alpha" << false << true << "alpha";
    QTest::newRow("host field, user@host:port") << " ann@box:2222 " << false << true << "ann@box:2222";
}

void TestSshDialogs::connectEnter()
{
    QFETCH(QString, typed);
    QFETCH(bool, inPasswordField);
    QFETCH(bool, accepted);
    QFETCH(QString, target);
    ConnectHostDialog dialog(m_aliases, QString());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Counting the signal shows more than the final result does. One Enter key could be handled by
    // the field and by the default button, and the dialog must still accept just once.
    QSignalSpy accepts(&dialog, &QDialog::accepted);
    auto *host = dialog.findChild<QComboBox *>();
    retype(host->lineEdit(), typed);
    // The combo box, not its line edit, has the focus and gets the keys.
    QWidget *field = inPasswordField ? static_cast<QWidget *>(dialog.findChild<PasswordLineEdit *>()->edit())
                                     : static_cast<QWidget *>(host);
    // One key press has to do the whole job, without moving the focus to the button first.
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(accepts.size(), accepted ? 1 : 0);
    QCOMPARE(dialog.isVisible(), !accepted);
    if (accepted) {
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.target(), target);
        return;
    }
    // For a blank target the other ways in are tried too: the Enter key of the number pad and a
    // direct click() on the button, which does nothing while it is disabled. The count must still
    // be 0 after all three attempts.
    QTest::keyClick(field, Qt::Key_Enter);
    QMetaObject::invokeMethod(primary(&dialog), "click");
    QCOMPARE(accepts.size(), 0);
    QVERIFY(dialog.isVisible());
}

void TestSshDialogs::connectValuesAfterAccept()
{
    ConnectHostDialog dialog(m_aliases, QStringLiteral("edge"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *password = dialog.findChild<PasswordLineEdit *>();
    // The password has blanks at both ends and in the middle. They are part of it and must come
    // back unchanged, while blanks around a target are dropped.
    QTest::keyClicks(password->edit(), QStringLiteral("  pa ss  "));
    // displayText is what the field paints, so this shows that the password is masked on screen.
    QVERIFY(password->edit()->displayText() != password->text());
    // Space toggles the focused kind of control it is sent to. The box starts ticked, so one press
    // turns remembering off.
    QTest::keyClick(dialog.findChild<QCheckBox *>(), Qt::Key_Space);
    shot(&dialog, QStringLiteral("connect-filled"));
    QTest::mouseClick(primary(&dialog), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.target(), QStringLiteral("edge"));
    // Accepting hides the dialog but does not destroy it, so the getters can still be read
    // afterwards.
    QCOMPARE(dialog.password(), QStringLiteral("  pa ss  "));
    QVERIFY(!dialog.rememberPassword());
}

// ---- Port forwards -----------------------------------------------------------

void TestSshDialogs::forwardFresh()
{
    PortForwardDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.objectName(), QStringLiteral("portForwardDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Forward a Port"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumWidth(), 440);
    QCOMPARE(labelText(&dialog, "authTitle"), QStringLiteral("SSH port forwarding"));
    QCOMPARE(fieldLabels(&dialog), (QStringList{"Forward type", "Remote port", "Local port"}));
    auto *mode = dialog.findChild<QComboBox *>();
    QCOMPARE(dialog.focusWidget(), mode);
    QCOMPARE(mode->count(), 3);
    // The expected text has a real minus sign and an arrow, not a hyphen and ASCII characters, so
    // the literal is decoded as UTF-8.
    QCOMPARE(mode->itemText(0), QString::fromUtf8("Local (\u2212L) \u2014 browser on this PC \u2192 remote port"));
    QCOMPARE(mode->itemText(1), QString::fromUtf8("Remote (\u2212R) \u2014 remote host \u2192 port on this PC"));
    QCOMPARE(mode->itemText(2), QString::fromUtf8("Dynamic SOCKS (\u2212D) \u2014 proxy on this PC"));
    // Each item's data equals its index. Other tests rely on this when they select by index and
    // compare the result with mode().
    for (int i = 0; i < 3; ++i)
        QCOMPARE(mode->itemData(i).toInt(), i);
    // Both boxes are found by position: 0 is the remote port and 1 the local port. Adding or
    // reordering spin boxes in the dialog would break the tests that index this list.
    const auto spins = dialog.findChildren<QSpinBox *>();
    QCOMPARE(spins.size(), 2);
    QCOMPARE(spins.at(0)->minimum(), 1);
    QCOMPARE(spins.at(0)->maximum(), 65535);
    QCOMPARE(spins.at(0)->text(), QStringLiteral("8080"));
    // The local port may be 0, which is shown as a word and not as a number. The remote port
    // starts at 1 and so has no such state.
    QCOMPARE(spins.at(1)->minimum(), 0);
    QCOMPARE(spins.at(1)->text(), QStringLiteral("Auto"));
    QCOMPARE(primary(&dialog)->text(), QStringLiteral("Forward"));
    QVERIFY(primary(&dialog)->isDefault());
    shot(&dialog, QStringLiteral("forward-local"));
    QTest::mouseClick(buttonWithText(&dialog, "Cancel"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

// downs is how many Down keys are sent from the first entry, so reaching a later mode passes
// through the ones before it. This matters for texts that a mode change leaves as they were.
void TestSshDialogs::forwardModes_data()
{
    QTest::addColumn<int>("downs");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("remoteLabel");
    QTest::addColumn<bool>("remoteShown");
    QTest::addColumn<QString>("localLabel");
    QTest::addColumn<QString>("zeroText");
    QTest::newRow("local") << 0 << 0
                           << QString::fromUtf8("Local forward: 127.0.0.1:<local> on this PC \u2192 127.0.0.1:<remote> on "
                                                "the host.\nOpen http://127.0.0.1:<local> in a browser. This is not "
                                                "Kill Remote Host.")
                           << "Remote port" << true << "Local port" << "Auto";
    QTest::newRow("remote") << 1 << 1
                            << "Remote forward: 127.0.0.1:<remote> on the host reaches 127.0.0.1:<local> on this "
                               "PC.\nUse when a remote process must call a service on your laptop."
                            << "Remote listen port" << true << "Local target port" << "Required";
    // Two Down keys pass through the remote mode. The dynamic mode hides the remote row without
    // renaming it and keeps the text for 0, so Remote listen port and Required are both left over
    // from the step before.
    QTest::newRow("dynamic") << 2 << 2
                             << "Creates a SOCKS proxy on 127.0.0.1:<local>. Point a browser or tool at that "
                                "port.\nThis is separate from the Vorlex host Local API tunnel."
                             << "Remote listen port" << false << "Local SOCKS port" << "Required";
}

void TestSshDialogs::forwardModes()
{
    QFETCH(int, downs);
    QFETCH(int, mode);
    QFETCH(QString, description);
    QFETCH(QString, remoteLabel);
    QFETCH(bool, remoteShown);
    QFETCH(QString, localLabel);
    QFETCH(QString, zeroText);
    PortForwardDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *combo = dialog.findChild<QComboBox *>();
    // On a closed combo box each Down key selects the next entry and emits the change, so the
    // dialog reacts to each mode on the way.
    for (int i = 0; i < downs; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(dialog.mode(), mode);
    auto *hint = dialog.findChild<QLabel *>("sectionHint");
    QCOMPARE(hint->text(), description);
    QCOMPARE(hint->textFormat(), Qt::PlainText);
    const auto spins = dialog.findChildren<QSpinBox *>();
    // In layout order 0 is the forward type, 1 the remote port and 2 the local port.
    const auto labels = fieldLabelWidgets(&dialog);
    QCOMPARE(labels.at(1)->text(), remoteLabel);
    QCOMPARE(labels.at(1)->isVisible(), remoteShown);
    QCOMPARE(spins.at(0)->isVisible(), remoteShown);
    QCOMPARE(labels.at(2)->text(), localLabel);
    QCOMPARE(spins.at(1)->specialValueText(), zeroText);
    // The local port is still at its initial 0, so the box shows the special text itself. The line
    // before checks the property, this one what the user sees.
    QCOMPARE(spins.at(1)->text(), zeroText);
    // The row's name becomes part of the picture name, so the three modes don't share one.
    shot(&dialog, QStringLiteral("forward-mode-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
    QTest::mouseClick(primary(&dialog), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.mode(), mode);
}

// The text for 0 depends on the path and not just on the final mode. Going to remote sets Required
// if the local port is 0 at that moment, going to dynamic changes nothing, and going back to local
// sets Auto.
void TestSshDialogs::forwardZeroText_data()
{
    QTest::addColumn<int>("localBefore");
    QTest::addColumn<QList<int>>("modes");
    QTest::addColumn<QString>("zeroText");
    QTest::newRow("remote while the local port is 0") << 0 << QList<int>{1} << "Required";
    // 3000 is not 0 at the time of the switch, so Auto stays and is still shown when the port is
    // lowered to 0 later.
    QTest::newRow("remote while the local port is 3000 keeps Auto") << 3000 << QList<int>{1} << "Auto";
    // Together with the next row this shows that the history counts: both end in the dynamic mode,
    // but this one passes through remote and keeps Required, while the other never left Auto.
    QTest::newRow("dynamic after remote keeps Required") << 0 << QList<int>{1, 2} << "Required";
    QTest::newRow("dynamic from local keeps Auto") << 0 << QList<int>{2} << "Auto";
    QTest::newRow("back to local shows Auto again") << 0 << QList<int>{1, 0} << "Auto";
}

void TestSshDialogs::forwardZeroText()
{
    QFETCH(int, localBefore);
    QFETCH(QList<int>, modes);
    QFETCH(QString, zeroText);
    PortForwardDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *local = dialog.findChildren<QSpinBox *>().at(1);
    // A new dialog already has 0 here, so nothing is typed in that case.
    if (localBefore)
        retype(local, localBefore);
    QCOMPARE(int(dialog.localPort()), localBefore);
    auto *combo = dialog.findChild<QComboBox *>();
    // Plays the modes one after the other, so each change acts on the state that the one before it
    // left behind.
    for (const int m : modes)
        combo->setCurrentIndex(m);
    // Lowered to 0 only now: the text for 0 does not follow edits.
    lowerToZero(local);
    QCOMPARE(dialog.localPort(), quint16(0));
    QCOMPARE(local->text(), zeroText);
}

void TestSshDialogs::forwardDynamicKeepsRemotePort()
{
    PortForwardDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *combo = dialog.findChild<QComboBox *>();
    auto *remote = dialog.findChildren<QSpinBox *>().at(0);
    // 9000 differs from the default 8080, so a reset to the default would be noticed at the end.
    retype(remote, 9000);
    combo->setCurrentIndex(1);
    combo->setCurrentIndex(2);
    QVERIFY(!remote->isVisible());
    // The label is looked up as Remote listen port because the dynamic mode hides it without
    // giving it back its local name.
    QVERIFY(!fieldLabel(&dialog, "Remote listen port")->isVisible());
    combo->setCurrentIndex(0);
    QVERIFY(remote->isVisible());
    // Going back to the local mode has to show the row and rename it as well; under the old name
    // this lookup would return null.
    QVERIFY(fieldLabel(&dialog, "Remote port")->isVisible());
    QCOMPARE(dialog.remotePort(), quint16(9000));
    // The remote port never goes below 1.
    retype(remote, 0);
    // Compares with the lower limit and not with an exact number, since it does not matter here
    // which valid value the box keeps after a 0 was typed.
    QVERIFY(dialog.remotePort() >= 1);
}

void TestSshDialogs::forwardAccepted()
{
    {
        PortForwardDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy accepts(&dialog, &QDialog::accepted);
        // Enter in the type list is the default button's.
        QTest::keyClick(dialog.findChild<QComboBox *>(), Qt::Key_Return);
        // The key reaches the combo box first and then the default button, and must lead to one
        // accept, not two.
        QCOMPARE(accepts.size(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.mode(), 0);
        QCOMPARE(dialog.remotePort(), quint16(8080));
        // The local port was never touched. 0 is passed on as it is, and the dialog does not put a
        // number in its place.
        QCOMPARE(dialog.localPort(), quint16(0));
    }
    PortForwardDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(dialog.findChild<QComboBox *>(), Qt::Key_Down);
    const auto spins = dialog.findChildren<QSpinBox *>();
    retype(spins.at(0), 5432);
    // 65535 is the highest port and the largest value of quint16, so it must come back without
    // wrapping.
    retype(spins.at(1), 65535);
    shot(&dialog, QStringLiteral("forward-filled"));
    QTest::mouseClick(primary(&dialog), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.mode(), 1);
    QCOMPARE(dialog.remotePort(), quint16(5432));
    QCOMPARE(dialog.localPort(), quint16(65535));
}

// toggleRows holds row numbers, not ports. The expected selection starts from the ports ticked by
// default and flips those rows.
void TestSshDialogs::detectPorts_data()
{
    QTest::addColumn<QList<quint16>>("ports");
    QTest::addColumn<QList<int>>("toggleRows");
    QTest::addColumn<QList<quint16>>("selected");
    QTest::addColumn<QString>("picture");
    const QList<quint16> four{3000, 5173, 8000, 8080};
    // 3000, 5173 and 8080 start ticked and 8000 does not, so accepting at once leaves out 8000.
    QTest::newRow("accepted at once") << four << QList<int>{} << QList<quint16>{3000, 5173, 8080} << "detect-ports";
    // Rows 1 and 2 are 5173 and 8000. Flipping both turns the selection 3000, 5173, 8080 into
    // 3000, 8000, 8080.
    QTest::newRow("untick 5173, tick 8000") << four << QList<int>{1, 2} << QList<quint16>{3000, 8000, 8080}
                                          << "detect-ports-changed";
    // The ports are deliberately not in ascending order. The result 8080, 3000 follows the order
    // of the input, so sorting them anywhere would fail this row.
    QTest::newRow("order kept, odd ports unticked")
        << QList<quint16>{65535, 8080, 1, 3000} << QList<int>{} << QList<quint16>{8080, 3000} << "";
    // Rows 0, 1 and 3 are the three that start ticked. The dialog still accepts and returns an
    // empty list.
    QTest::newRow("everything unticked") << four << QList<int>{0, 1, 3} << QList<quint16>{} << "";
    QTest::newRow("no ports") << QList<quint16>{} << QList<int>{} << QList<quint16>{} << "detect-ports-empty";
}

void TestSshDialogs::detectPorts()
{
    QFETCH(QList<quint16>, ports);
    QFETCH(QList<int>, toggleRows);
    QFETCH(QList<quint16>, selected);
    QFETCH(QString, picture);
    DetectPortsDialog dialog(ports);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.objectName(), QStringLiteral("detectPortsDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Listening Ports"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(420, 320));
    QCOMPARE(labelText(&dialog, "authTitle"), QStringLiteral("Ports listening on the remote host"));
    QCOMPARE(labelText(&dialog, "sectionHint"),
             QStringLiteral("Forward selected ports to 127.0.0.1 on this computer. SSH (22) and the Vorlex host API "
                            "are omitted."));
    auto *list = dialog.findChild<QListWidget *>();
    QCOMPARE(list->count(), ports.size());
    for (int i = 0; i < ports.size(); ++i) {
        QListWidgetItem *item = list->item(i);
        QCOMPARE(item->text(), QString::number(ports.at(i)));
        // The number is also kept as item data, apart from the text, and both have to name the
        // same port in the same row.
        QCOMPARE(item->data(Qt::UserRole).toUInt(), uint(ports.at(i)));
        QVERIFY(item->flags().testFlag(Qt::ItemIsUserCheckable));
        const bool common = ports.at(i) == 3000 || ports.at(i) == 5173 || ports.at(i) == 8080;
        QCOMPARE(item->checkState(), common ? Qt::Checked : Qt::Unchecked);
    }
    for (const int row : toggleRows) {
        // Space toggles the tick of the current item, so the list gets the focus and the right row
        // before the key is sent.
        list->setFocus();
        list->setCurrentRow(row);
        QTest::keyClick(list, Qt::Key_Space);
    }
    QPushButton *ok = primary(&dialog);
    QCOMPARE(ok->text(), QStringLiteral("Forward selected"));
    // The Cancel text of a standard button comes from Qt or the platform. It is compared with a
    // fresh button box, not with a fixed English word.
    QDialogButtonBox standard(QDialogButtonBox::Cancel);
    QCOMPARE(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->text(),
             standard.button(QDialogButtonBox::Cancel)->text());
    if (!picture.isEmpty())
        shot(&dialog, picture);
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.selectedPorts(), selected);
}

// ---- Open Remote Folder ------------------------------------------------------

namespace {
// The pointers belong to the dialog and are valid as long as it lives. path is null if no field
// has the expected placeholder.
struct OpenFields {
    QComboBox *host;
    QLineEdit *path;
    QSpinBox *remotePort;
    PasswordLineEdit *token;
    QSpinBox *localPort;
};

OpenFields openFields(OpenRemoteFolderDialog *dialog)
{
    // Position 0 is the host API port and 1 the local tunnel port. value() gives null for a
    // missing box, where at() would assert.
    const auto spins = dialog->findChildren<QSpinBox *>();
    QLineEdit *path = nullptr;
    // The combo box, the spin boxes and the token field have line edits of their own. The path
    // field is therefore recognised by its placeholder and not by its position.
    for (QLineEdit *e : dialog->findChildren<QLineEdit *>())
        if (e->placeholderText() == QLatin1String("/home/dev/project"))
            path = e;
    return {dialog->findChild<QComboBox *>(), path, spins.value(0), dialog->findChild<PasswordLineEdit *>(),
            spins.value(1)};
}

// Fills what the Open button requires and leaves the local tunnel port alone, because that one is
// optional.
void fillOpen(const OpenFields &f)
{
    retype(f.host->lineEdit(), QStringLiteral("devbox"));
    retype(f.path, QStringLiteral("/home/dev/project"));
    retype(f.remotePort, 17300);
    retype(f.token->edit(), QStringLiteral("tok-123"));
}
} // namespace

void TestSshDialogs::openFresh()
{
    OpenRemoteFolderDialog dialog({QStringLiteral("devbox"), QStringLiteral("ann@build")});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.objectName(), QStringLiteral("openRemoteFolderDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Open Remote Folder"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumWidth(), 500);
    QCOMPARE(labelText(&dialog, "authTitle"), QStringLiteral("Open a folder on the SSH host"));
    QCOMPARE(labelText(&dialog, "sectionHint"),
             QString::fromUtf8("Opens a tunneled host Local API workspace. The connection token is never saved.\nWhile "
                               "connected, File \u2192 Open Folder picks a directory on this host, not a local disk."));
    QCOMPARE(labelText(&dialog, "mutedLabel"),
             QStringLiteral("Recent ssh+ URIs restore host and path only. Re-enter port and token."));
    const OpenFields f = openFields(&dialog);
    // Confirms that the search by placeholder found the path field in a new dialog.
    QVERIFY(f.path);
    QCOMPARE(f.host->count(), 2);
    QCOMPARE(f.host->insertPolicy(), QComboBox::NoInsert);
    QCOMPARE(f.host->lineEdit()->placeholderText(), QStringLiteral("alias or user@host"));
    QCOMPARE(f.remotePort->text(), QStringLiteral("required"));
    QCOMPARE(f.localPort->text(), QStringLiteral("ephemeral"));
    QCOMPARE(f.token->edit()->placeholderText(), QStringLiteral("Host --connection-token"));
    QCOMPARE(f.token->edit()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.focusWidget(), f.host);
    // The list already offers a host, but path, port and token are still missing, so Open has to
    // stay disabled.
    QVERIFY(!primary(&dialog)->isEnabled());
    QCOMPARE(primary(&dialog)->text(), QStringLiteral("Open"));
    QVERIFY(primary(&dialog)->isDefault());
    // Only labels with a buddy belong to a form row; the title and the hints have none. The buddy
    // also lets a screen reader or shortcut connect the label with its field.
    QStringList rowLabels;
    for (QLabel *l : dialog.findChildren<QLabel *>())
        if (l->buddy())
            rowLabels << l->text();
    QCOMPARE(rowLabels,
             (QStringList{"Host", "Remote path", "Host API port", "Connection token", "Local tunnel port"}));
    shot(&dialog, QStringLiteral("open-remote-empty"));
}

// Starts from a complete form and changes one field per row, so a disabled button can be traced to
// that field. An empty field name changes nothing.
void TestSshDialogs::openEnabled_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("complete") << "" << "" << true;
    QTest::newRow("no host") << "host" << "" << false;
    QTest::newRow("blank host") << "host" << "   " << false;
    QTest::newRow("no path") << "path" << "" << false;
    QTest::newRow("blank path") << "path" << " \t" << false;
    QTest::newRow("host API port 0") << "remotePort" << "0" << false;
    QTest::newRow("no token") << "token" << "" << false;
    // Blanks alone don't count as a token, although blanks around a real token are kept.
    QTest::newRow("token of spaces") << "token" << "   " << false;
    QTest::newRow("local port is optional") << "localPort" << "0" << true;
}

void TestSshDialogs::openEnabled()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(bool, enabled);
    OpenRemoteFolderDialog dialog({});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const OpenFields f = openFields(&dialog);
    fillOpen(f);
    // Shows that the form was complete before the change, so a disabled button below is the effect
    // of that one field.
    QVERIFY(primary(&dialog)->isEnabled());
    if (field == QLatin1String("host"))
        retype(f.host->lineEdit(), value);
    else if (field == QLatin1String("path"))
        retype(f.path, value);
    else if (field == QLatin1String("remotePort"))
        retype(f.remotePort, value.toInt());
    else if (field == QLatin1String("localPort"))
        retype(f.localPort, value.toInt());
    else if (field == QLatin1String("token"))
        retype(f.token->edit(), value);
    QCOMPARE(primary(&dialog)->isEnabled(), enabled);
    // A click does no more than the button's state allows.
    QMetaObject::invokeMethod(primary(&dialog), "click");
    // Rejected is also the result of a dialog that was never closed. The visibility check after
    // this tells a dialog that stayed open from a cancelled one.
    QCOMPARE(dialog.result(), enabled ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QCOMPARE(dialog.isVisible(), !enabled);
}

void TestSshDialogs::openEnter_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("complete");
    // Three fields with and without a token give six rows, each named after its field.
    for (const char *field : {"host", "path", "token"}) {
        QTest::addRow("%s field, complete", field) << QString::fromLatin1(field) << true;
        QTest::addRow("%s field, no token", field) << QString::fromLatin1(field) << false;
    }
}

void TestSshDialogs::openEnter()
{
    QFETCH(QString, field);
    QFETCH(bool, complete);
    OpenRemoteFolderDialog dialog({QStringLiteral("devbox")});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy accepts(&dialog, &QDialog::accepted);
    const OpenFields f = openFields(&dialog);
    // Host, path and token are all typed with blanks around them because each is treated
    // differently: the host loses them on both sides, the path just in front, the token not at
    // all.
    retype(f.host->lineEdit(), QStringLiteral("  ann@devbox "));
    retype(f.path, QStringLiteral(" /srv/my app "));
    retype(f.remotePort, 17300);
    retype(f.localPort, 41000);
    if (complete)
        retype(f.token->edit(), QStringLiteral(" tok en "));
    // The key goes to the combo box and not to its line edit, since the combo box is what holds
    // the focus.
    QWidget *target = field == QLatin1String("host") ? static_cast<QWidget *>(f.host)
        : field == QLatin1String("path")             ? static_cast<QWidget *>(f.path)
                                                     : static_cast<QWidget *>(f.token->edit());
    QTest::keyClick(target, Qt::Key_Return);
    QCOMPARE(accepts.size(), complete ? 1 : 0);
    if (!complete)
        return;
    QCOMPARE(dialog.target(), QStringLiteral("ann@devbox"));
    // A blank at the end belongs to the folder's name; one before the path does not.
    QCOMPARE(dialog.remotePath(), QStringLiteral("/srv/my app "));
    QCOMPARE(dialog.remotePort(), quint16(17300));
    QCOMPARE(dialog.token(), QStringLiteral(" tok en "));
    QCOMPARE(dialog.localPort(), quint16(41000));
}

// The accepted form is ssh+, the host, :// and then an absolute path. In rows that don't apply,
// host and path are left empty and never read.
void TestSshDialogs::openPrefill_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<bool>("applies");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("path");
    QTest::newRow("ssh alias") << "ssh+devbox:///home/dev/project" << true << "devbox" << "/home/dev/project";
    // %20 has to be decoded to a blank in the path, while user@host is taken over whole.
    QTest::newRow("ssh user@host, encoded space")
        << "ssh+ann@build.example:///srv/my%20app" << true << "ann@build.example" << "/srv/my app";
    QTest::newRow("local folder changes nothing") << "local:///home/dev/project" << false << "" << "";
    QTest::newRow("plain path changes nothing") << "/home/dev/project" << false << "" << "";
    QTest::newRow("ssh without a host changes nothing") << "ssh+:///home/dev" << false << "" << "";
    // zz is not a pair of hex digits. The URI is refused as a whole, and the valid host in it must
    // not be applied either.
    QTest::newRow("bad encoding changes nothing") << "ssh+devbox:///a%zz" << false << "" << "";
    QTest::newRow("empty changes nothing") << "" << false << "" << "";
}

void TestSshDialogs::openPrefill()
{
    QFETCH(QString, uri);
    QFETCH(bool, applies);
    QFETCH(QString, host);
    QFETCH(QString, path);
    OpenRemoteFolderDialog dialog({QStringLiteral("devbox")});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const OpenFields f = openFields(&dialog);
    // All fields get values that differ from those in the table, so it is plain afterwards whether
    // a field was replaced or left alone.
    retype(f.host->lineEdit(), QStringLiteral("old@host"));
    retype(f.path, QStringLiteral("/old"));
    retype(f.remotePort, 17300);
    retype(f.token->edit(), QStringLiteral("secret-token"));
    retype(f.localPort, 41000);
    auto *eye = f.token->findChild<QToolButton *>(QStringLiteral("authEyeButton"));
    // Reveals the token before the prefill, so the test can see that the prefill hides it again.
    QTest::mouseClick(eye, Qt::LeftButton);
    QCOMPARE(f.token->edit()->echoMode(), QLineEdit::Normal);
    QVERIFY(primary(&dialog)->isEnabled());
    shot(&dialog, QStringLiteral("open-remote-filled"));
    // Created after the typing above, so it records just the changes that come from setPrefillUri.
    QSignalSpy tokenChanges(f.token, &PasswordLineEdit::textChanged);

    dialog.setPrefillUri(uri);
    if (!applies) {
        // A refused URI must not even rewrite the token with the same text, so no change at all is
        // expected.
        QCOMPARE(tokenChanges.size(), 0);
        QCOMPARE(dialog.target(), QStringLiteral("old@host"));
        QCOMPARE(dialog.remotePath(), QStringLiteral("/old"));
        QCOMPARE(dialog.remotePort(), quint16(17300));
        QCOMPARE(dialog.token(), QStringLiteral("secret-token"));
        QCOMPARE(dialog.localPort(), quint16(41000));
        QVERIFY(primary(&dialog)->isEnabled());
        return;
    }
    QCOMPARE(dialog.target(), host);
    QCOMPARE(dialog.remotePath(), path);
    // Host and path come from the URI, but the ports belonged to the earlier host and go back to
    // 0, shown as required and ephemeral.
    QCOMPARE(dialog.remotePort(), quint16(0));
    QCOMPARE(dialog.localPort(), quint16(0));
    QCOMPARE(f.remotePort->text(), QStringLiteral("required"));
    QCOMPARE(f.localPort->text(), QStringLiteral("ephemeral"));
    QVERIFY(dialog.token().isEmpty());
    // The token was overwritten before it went, and is hidden again.
    QCOMPARE(tokenChanges.size(), 2);
    // secret-token has 12 characters. The first change replaces it with 12 null characters of the
    // same length, and the second leaves the field empty.
    QCOMPARE(tokenChanges.at(0).at(0).toString(), QString(12, QChar(0)));
    QCOMPARE(tokenChanges.at(1).at(0).toString(), QString());
    QVERIFY(!eye->isChecked());
    QCOMPARE(f.token->edit()->echoMode(), QLineEdit::Password);
    // Port and token have to be entered again, so a prefill alone never makes the form complete.
    QVERIFY(!primary(&dialog)->isEnabled());
    // currentDataTag returns a C string. Wrapping the other side in QByteArray compares the
    // characters and not two addresses.
    if (QTest::currentDataTag() == QByteArray("ssh alias"))
        shot(&dialog, QStringLiteral("open-remote-prefilled"));
    // Typing a token again keeps password echo.
    QTest::keyClicks(f.token->edit(), QStringLiteral("new"));
    QCOMPARE(f.token->edit()->echoMode(), QLineEdit::Password);
    QVERIFY(f.token->edit()->displayText() != QLatin1String("new"));
}

// ---- Persian, right to left -------------------------------------------------

namespace {
// Horizontal centre of a widget in its dialog's coordinates.
int centreX(QWidget *widget)
{
    // Mapping to the window puts widgets with different parents into one coordinate system, so
    // their positions can be compared.
    return widget->mapTo(widget->window(), widget->rect().center()).x();
}

// Shared by the dialogs whose button row mirrors with the layout. A failed check here leaves the
// helper but not the calling test.
void checkMirroredButtons(QDialog *dialog, const QString &cancelText)
{
    QPushButton *ok = primary(dialog);
    QPushButton *cancel = buttonWithText(dialog, cancelText);
    // Has to come before the positions are read, because both lookups return null when a button or
    // its translated text is missing.
    QVERIFY(ok && cancel);
    QCOMPARE(dialog->layoutDirection(), Qt::RightToLeft);
    // The row is mirrored: its stretch at the right, the buttons at the left
    // edge with the primary button outermost.
    QVERIFY2(centreX(ok) < centreX(cancel), qPrintable(QStringLiteral("%1 >= %2").arg(centreX(ok)).arg(centreX(cancel))));
    // The main button is left of Cancel by the check before, so Cancel in the left half puts both
    // of them there.
    QVERIFY(centreX(cancel) < dialog->width() / 2);
}
} // namespace

// Opens the dialogs in Persian and checks the translated texts and the mirrored layout. Each block
// has its own scope, so one dialog is gone before the next opens.
void TestSshDialogs::persian()
{
    AppSettings settings;
    // Created before the language changes, so that it can react to the change and install the
    // translation and the layout direction.
    LocaleManager locale(&settings);
    settings.setLanguage(QStringLiteral("fa_IR"));
    // Also runs when a failed check returns early, so later tests don't start in Persian. It is
    // declared after settings and locale and so runs before they are destroyed.
    const auto restore = qScopeGuard([&settings] {
        settings.setLanguage(QStringLiteral("en"));
        QApplication::setLayoutDirection(Qt::LeftToRight);
    });
    QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
    const QString cancel = QStringLiteral("لغو");

    {
        ConnectHostDialog dialog(m_aliases, QStringLiteral("inner"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("اتصال به میزبان"));
        QCOMPARE(primary(&dialog)->text(), QStringLiteral("اتصال"));
        // This hint also comes from a lookup on the thread pool, so it is polled. The host names
        // stay in Latin letters inside the Persian sentence.
        QTRY_VERIFY_WITH_TIMEOUT(
            labelText(&dialog, "mutedLabel").startsWith(QStringLiteral("اتصال از راه edge, bastion.")), 10000);
        checkMirroredButtons(&dialog, cancel);
        // The check box's box sits at the right, its text to the left.
        auto *remember = dialog.findChild<QCheckBox *>();
        QCOMPARE(remember->text(), QStringLiteral("به خاطر سپردن گذرواژه"));
        // If the check box is stretched over more than half the dialog, its centre says nothing
        // about the side, so the width is accepted instead.
        QVERIFY(centreX(remember) > dialog.width() / 2 || remember->width() > dialog.width() / 2);
        // The config path inside the Persian hint reads left to right.
        QString hint;
        for (QLabel *label : dialog.findChildren<QLabel *>())
            if (label->text().contains(QLatin1String("~/.ssh/config")))
                hint = label->text();
        // This position counts from the start of the whole hint. It also fits the first line laid
        // out below, because that line starts at the same place.
        const int at = int(hint.indexOf(QLatin1String("~/.ssh/config")));
        QVERIFY(at >= 0);
        // Lays the text out separately to learn where each character lands. The first line is
        // enough, as it is the one with the path.
        QTextLayout layout(hint.section(QLatin1Char('\n'), 0, 0), dialog.font());
        QTextOption option;
        option.setTextDirection(Qt::RightToLeft);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        // A width this large keeps the text from wrapping, so all positions are on one line and
        // can be compared.
        line.setLineWidth(2000);
        layout.endLayout();
        // Looks at the slash, the dot and the first s after the tilde. Slash and dot have no
        // direction of their own and would follow the Persian paragraph if the path were not kept
        // left to right. Each cursor position has to be to the left of the next one.
        for (int i = at + 1; i < at + 4; ++i)
            QVERIFY2(line.cursorToX(i) < line.cursorToX(i + 1), qPrintable(QString::number(i - at)));
        shot(&dialog, QStringLiteral("connect-fa"));
    }
    {
        PortForwardDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("هدایت یک درگاه"));
        QCOMPARE(dialog.findChildren<QSpinBox *>().at(1)->text(), QStringLiteral("خودکار"));
        checkMirroredButtons(&dialog, cancel);
        shot(&dialog, QStringLiteral("forward-fa"));
    }
    {
        DetectPortsDialog dialog({3000, 8000});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("درگاه‌های در حال شنود"));
        // The standard button box mirrors its own order: compare with the
        // same dialog laid out left to right.
        DetectPortsDialog ltr({3000, 8000});
        // A direction set on the widget itself takes precedence over the one of the application,
        // which is still right to left.
        ltr.setLayoutDirection(Qt::LeftToRight);
        ltr.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ltr));
        // Tells whether OK is left of Cancel. Their order in a standard button box differs between
        // platforms, so a fixed order can't be expected here; the two directions just have to
        // disagree.
        auto order = [](QDialog *d) {
            QDialogButtonBox *box = d->findChild<QDialogButtonBox *>();
            return centreX(box->button(QDialogButtonBox::Ok)) < centreX(box->button(QDialogButtonBox::Cancel));
        };
        QVERIFY(order(&dialog) != order(&ltr));
        auto *list = dialog.findChild<QListWidget *>();
        QCOMPARE(list->layoutDirection(), Qt::RightToLeft);
        shot(&dialog, QStringLiteral("detect-ports-fa"));
    }
    {
        OpenRemoteFolderDialog dialog({QStringLiteral("devbox")});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("باز کردن پوشهٔ راه دور"));
        const OpenFields f = openFields(&dialog);
        QCOMPARE(f.remotePort->text(), QStringLiteral("الزامی"));
        QCOMPARE(f.localPort->text(), QStringLiteral("موقت"));
        checkMirroredButtons(&dialog, cancel);
        // Each form row: its label to the right of its field.
        for (QLabel *label : dialog.findChildren<QLabel *>()) {
            // The title and the hints have no buddy and no field to compare with.
            if (!label->buddy())
                continue;
            QVERIFY2(centreX(label) > centreX(label->buddy()), qPrintable(label->text()));
        }
        shot(&dialog, QStringLiteral("open-remote-fa"));
    }
    {
        RemoteFolderPickerDialog dialog(QStringLiteral("dev@box"), QString(), [](const QString &) {
            SshRemoteDirList list;
            list.ok = true;
            list.directory = QStringLiteral("/home/dev");
            list.entries = {{QStringLiteral("project"), true}, {QStringLiteral("notes"), true}};
            return list;
        });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The picker starts without a path and takes over the folder that the listing reports.
        // Waiting for it also makes sure that the texts below belong to the finished listing.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.selectedPath(), QStringLiteral("/home/dev"), 10000);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("باز کردن پوشه"));
        QCOMPARE(labelText(&dialog, "authTitle"), QStringLiteral("باز کردن پوشه‌ای روی dev@box"));
        // The 2 comes from the two entries returned above.
        QCOMPARE(labelText(&dialog, "mutedLabel"), QStringLiteral("2 پوشه"));
        checkMirroredButtons(&dialog, cancel);
        QCOMPARE(primary(&dialog)->text(), QStringLiteral("تأیید"));
        // The Up button leads the path row, at its right.
        QPushButton *up = buttonWithText(&dialog, QStringLiteral("بالا"));
        QVERIFY(up);
        QVERIFY(centreX(up) > centreX(dialog.findChild<QLineEdit *>()));
        shot(&dialog, QStringLiteral("picker-fa"));
    }
}

// The test class is declared in this source file and uses Q_OBJECT, so its moc output has to be
// included after the class.
VORLEX_TEST_GUI_MAIN(TestSshDialogs)
#include "tst_sshdialogs.moc"

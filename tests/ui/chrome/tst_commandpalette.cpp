/*
 * Tests CommandPalette, a popup with a filter field above a list of commands, where activating a
 * row hides the palette and emits the signal of that command. Most tests read the list through
 * rowIds, which gives the command ids in row order, and watch signals through AllSignals, which
 * spies on each signal the class itself declares. Each test builds its own palette. The number 34
 * recurs throughout and has to change with the set of commands.
 */
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chrome/commandpalette.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace {

QStringList rowIds(const CommandPalette &palette)
{
    const auto *list = palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"));
    QStringList ids;
    // The id is kept in the user role of each item, so the result does not depend on the displayed
    // text.
    for (int i = 0; i < list->count(); ++i)
        ids.append(list->item(i)->data(Qt::UserRole).toString());
    return ids;
}

// Every request signal of the palette, by name, with a spy on each.
struct AllSignals {
    explicit AllSignals(CommandPalette *palette)
    {
        const QMetaObject *meta = palette->metaObject();
        // Starting at methodOffset() skips the signals inherited from the base classes, such as
        // destroyed, which would spoil the count of 34.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                spies.emplace_back(QString::fromLatin1(m.name()), std::make_unique<QSignalSpy>(palette, m));
        }
    }
    // Names of the signals emitted, each as often as it was.
    QStringList emitted() const
    {
        QStringList names;
        // The names come grouped in the order of declaration, not in the order of emission.
        for (const auto &[name, spy] : spies) {
            for (int i = 0; i < spy->count(); ++i)
                names.append(name);
        }
        return names;
    }
    // The spies sit behind pointers because a QSignalSpy cannot be copied or moved, while a
    // growing vector has to move its elements.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
};

} // namespace

class TestCommandPalette : public QObject {
    Q_OBJECT
private slots:
    void thirtyFourCommands();
    void filter_data();
    void filter();
    void eachCommandEmitsItsOwnSignal();
    void keys();
    void enterWithNoRowEmitsNothing();
    void escapeHides();
    void opensCentredOverItsParent();
    void reopeningStartsFresh();
    void rightToLeftRowsMirror();
    void pictures();
};

void TestCommandPalette::thirtyFourCommands()
{
    CommandPalette palette;
    const QList<CommandPalette::CommandItem> items = palette.allCommands();
    QCOMPARE(items.size(), 34);
    QCOMPARE(rowIds(palette).size(), 34);
    // A set drops duplicates, so 34 entries here prove that no two commands share an id.
    QSet<QString> ids;
    for (const auto &item : items)
        ids.insert(item.id);
    QCOMPARE(ids.size(), 34);
    QCOMPARE(items.first().id, QStringLiteral("newWindow"));
    QCOMPARE(items.last().id, QStringLiteral("splitDown"));
    const auto *list = palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"));
    // A row is the title, four blanks and the category; " · " and the shortcut follow only if the
    // command has one, as the next check shows.
    QCOMPARE(list->item(1)->text(), QString::fromUtf8("Open Folder…    File"));
    QCOMPARE(list->item(0)->text(), QString::fromUtf8("New Window    File · Ctrl+Shift+N"));
    QCOMPARE(palette.objectName(), QStringLiteral("commandPalette"));
    QCOMPARE(palette.minimumWidth(), 480);
    QVERIFY(palette.windowFlags() & Qt::Popup);
    QVERIFY(palette.windowFlags() & Qt::FramelessWindowHint);
    // A signal for every command and no other.
    AllSignals all(&palette);
    // With as many signals as commands, adding a command without its signal, or the reverse, fails
    // here.
    QCOMPARE(int(all.spies.size()), 34);
}

void TestCommandPalette::filter_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("ids");
    // Ids such as "forwardPort" do not contain the query, so these rows are found through other
    // text of the command.
    QTest::newRow("ssh through the hints")
        << "ssh"
        << QStringList{"connectToHost", "connectToHostInNewWindow", "openRemoteFolder", "forwardPort",
                       "detectListenPorts", "killRemoteHost"};
    QTest::newRow("ctrl lists the commands with shortcuts")
        << "ctrl"
        << QStringList{"newWindow", "openChat", "newAgent", "focusScm", "closeTab", "closeAllTabs", "reopenClosed"};
    // Blanks around the query are cut off and case does not matter.
    QTest::newRow("TERMINAL in capitals with blanks")
        << "  TERMINAL \t" << QStringList{"newTerminal", "focusTerminal", "hideTerminalTab", "killActiveTerminal"};
    QTest::newRow("Review finds one of the two source-control rows") << "Review" << QStringList{"focusChanges"};
    QTest::newRow("source control finds both") << "source control" << QStringList{"focusChanges", "focusScm"};
    QTest::newRow("an id in lower case") << "closeothers" << QStringList{"closeOthers"};
    QTest::newRow("xyz matches nothing") << "xyz" << QStringList{};
    // The empty list is not the expected result in this row: filter() sees that the trimmed query
    // is empty and asks for all 34 rows. For "xyz" and ".*" the empty list is meant literally.
    QTest::newRow("blank is everything") << "   " << QStringList{};
    QTest::newRow("regex characters are plain text") << ".*" << QStringList{};
}

void TestCommandPalette::filter()
{
    QFETCH(QString, query);
    QFETCH(QStringList, ids);
    CommandPalette palette;
    auto *filter = palette.findChild<QLineEdit *>(QStringLiteral("commandPaletteFilter"));
    filter->setText(query);
    // The list is read straight after setText, so the palette must filter at once and not after a
    // delay.
    const QStringList got = rowIds(palette);
    if (query.trimmed().isEmpty())
        QCOMPARE(got.size(), 34);
    else
        QCOMPARE(got, ids);
    const auto *list = palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"));
    // The first match is selected, ready for Enter; without a match there is no current row.
    QCOMPARE(list->currentRow(), got.isEmpty() ? -1 : 0);
}

void TestCommandPalette::eachCommandEmitsItsOwnSignal()
{
    CommandPalette palette;
    // Covers only some of the commands, among them names that do not follow from the id, such as
    // "closeOthers" with closeOtherTabsRequested. For the others the test asks for one signal
    // each, and a different one each time.
    const QHash<QString, QString> expected{
        {"newWindow", "newWindowRequested"},
        {"openChat", "openChatRequested"},
        {"focusChanges", "focusChangesRequested"},
        {"focusScm", "focusScmRequested"},
        {"revealActive", "revealActiveFileRequested"},
        {"closeOthers", "closeOtherTabsRequested"},
        {"reopenClosed", "reopenClosedTabRequested"},
        {"splitDown", "splitEditorDownRequested"},
        {"toggleBottom", "toggleBottomRequested"},
    };
    auto *list = palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"));
    QSet<QString> signalsSeen;
    for (int row = 0; row < 34; ++row) {
        // The previous pass hid the palette, so each pass fills the list and shows it again to
        // make the check for hiding mean something.
        palette.rebuildList(QString());
        palette.show();
        // New spies in each pass start at zero, so exactly one emission can be expected.
        AllSignals all(&palette);
        list->setCurrentRow(row);
        const QString id = list->currentItem()->data(Qt::UserRole).toString();
        palette.activateCurrent();
        QVERIFY(!palette.isVisible());
        const QStringList emitted = all.emitted();
        QCOMPARE(emitted.size(), 1);
        if (expected.contains(id))
            QCOMPARE(emitted.first(), expected.value(id));
        signalsSeen.insert(emitted.first());
    }
    // There were 34 passes with one signal each, so 34 different names mean that no two commands
    // share a signal.
    QCOMPARE(signalsSeen.size(), 34);
}

void TestCommandPalette::keys()
{
    QWidget parent;
    parent.resize(1200, 800);
    parent.show();
    CommandPalette palette(&parent);
    palette.openCentered();
    auto *list = palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"));
    auto *filter = palette.findChild<QLineEdit *>(QStringLiteral("commandPaletteFilter"));
    QCOMPARE(list->currentRow(), 0);
    // The keys go to the filter field, which keeps the focus, and the palette moves the selection
    // in the list. The selection stops at both ends and does not wrap: Up on row 0 stays there,
    // and so does Down on row 33.
    QTest::keyClick(filter, Qt::Key_Up);
    QCOMPARE(list->currentRow(), 0);
    QTest::keyClick(filter, Qt::Key_Down);
    QTest::keyClick(filter, Qt::Key_Down);
    QCOMPARE(list->currentRow(), 2);
    list->setCurrentRow(33);
    QTest::keyClick(filter, Qt::Key_Down);
    QCOMPARE(list->currentRow(), 33);
    // Row 33 is "splitDown", the last command, so Return must emit this signal.
    QSignalSpy split(&palette, &CommandPalette::splitEditorDownRequested);
    QTest::keyClick(filter, Qt::Key_Return);
    QCOMPARE(split.count(), 1);
    QVERIFY(!palette.isVisible());
}

void TestCommandPalette::enterWithNoRowEmitsNothing()
{
    CommandPalette palette;
    palette.openCentered();
    auto *filter = palette.findChild<QLineEdit *>(QStringLiteral("commandPaletteFilter"));
    AllSignals all(&palette);
    QTest::keyClicks(filter, QStringLiteral("xyz"));
    QCOMPARE(rowIds(palette).size(), 0);
    // The arrow keys must cope with an empty list, and neither Enter on the keypad nor Return may
    // pick anything.
    QTest::keyClick(filter, Qt::Key_Down);
    QTest::keyClick(filter, Qt::Key_Up);
    QTest::keyClick(filter, Qt::Key_Enter);
    QTest::keyClick(filter, Qt::Key_Return);
    QCOMPARE(all.emitted(), QStringList());
    // With nothing to run the palette stays open, so the user can correct the query.
    QVERIFY(palette.isVisible());
    palette.hide();
}

void TestCommandPalette::escapeHides()
{
    CommandPalette palette;
    palette.openCentered();
    QVERIFY(palette.isVisible());
    AllSignals all(&palette);
    QTest::keyClick(palette.findChild<QLineEdit *>(QStringLiteral("commandPaletteFilter")), Qt::Key_Escape);
    QVERIFY(!palette.isVisible());
    QCOMPARE(all.emitted(), QStringList());
}

void TestCommandPalette::opensCentredOverItsParent()
{
    // The first opening sizes a palette that was never shown: it must keep
    // the size it asked for, not shrink to its size hint.
    QWidget parent;
    parent.setGeometry(100, 100, 1200, 800);
    parent.show();
    // The window system may still move the parent, so its position is read only after it is on
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    CommandPalette palette(&parent);
    palette.openCentered();
    // The centre of a 1200 x 800 rectangle in whole pixels is (1199 / 2, 799 / 2) = (599, 399).
    const QPoint centre = parent.mapToGlobal(QPoint(599, 399));
    QCOMPARE(palette.size(), QSize(520, 360));
    // Half of 520 is 260 and half of 360 is 180; the palette then sits another 40 pixels above the
    // middle.
    QCOMPARE(palette.pos(), QPoint(centre.x() - 260, centre.y() - 180 - 40));
    // Fixed numbers hold only if the parent really landed at (100, 100). Then the centre is (699,
    // 499), and the palette goes to 699 - 260 = 439 and 499 - 220 = 279.
    if (centre == QPoint(699, 499))
        QCOMPARE(palette.pos(), QPoint(439, 279));
    palette.hide();
}

void TestCommandPalette::reopeningStartsFresh()
{
    CommandPalette palette;
    palette.openCentered();
    auto *filter = palette.findChild<QLineEdit *>(QStringLiteral("commandPaletteFilter"));
    QTest::keyClicks(filter, QStringLiteral("terminal"));
    QCOMPARE(rowIds(palette).size(), 4);
    palette.hide();
    // Translating while hidden, with the old query still in the field, must not keep the next
    // opening from showing all rows.
    palette.retranslateUi();
    palette.openCentered();
    QVERIFY(filter->text().isEmpty());
    QCOMPARE(rowIds(palette).size(), 34);
    QCOMPARE(palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"))->currentRow(), 0);
    // The filter has the focus right after opening, so the user can type without a click.
    QCOMPARE(QApplication::focusWidget(), filter);
    palette.hide();
}

void TestCommandPalette::rightToLeftRowsMirror()
{
    QApplication::setLayoutDirection(Qt::RightToLeft);
    // A failed check returns early, and this class has no cleanup(), so the guard puts back the
    // direction for the tests that follow.
    const auto restore = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
    QWidget parent;
    parent.resize(1200, 800);
    parent.show();
    CommandPalette palette(&parent);
    palette.openCentered();
    auto *list = palette.findChild<QListWidget *>(QStringLiteral("commandPaletteList"));
    QCOMPARE(list->layoutDirection(), Qt::RightToLeft);
    // Row text starts at the right edge: the row's first pixels of ink sit right.
    const QRect row = list->visualItemRect(list->item(0));
    QVERIFY(row.isValid());
    QVERIFY(TestShots::save(&palette, QStringLiteral("chrome"), QStringLiteral("palette-rtl")));
    // visualItemRect() uses viewport coordinates, so the viewport is grabbed and not the whole
    // list.
    const QImage image = list->viewport()->grab().toImage();
    // Two pixels from the left edge there is no text in a mirrored row, so this pixel gives the
    // background colour.
    const QColor background = image.pixelColor(row.left() + 2, row.center().y());
    // Stays -1 if the row shows no text at all, which fails the final check as well.
    int firstInk = -1;
    for (int x = row.left(); x <= row.right(); ++x) {
        if (image.pixelColor(x, row.center().y()) != background) {
            firstInk = x;
            break;
        }
    }
    // A left-aligned text would start within the first few pixels.
    QVERIFY2(firstInk > row.left() + row.width() / 4, qPrintable(QString::number(firstInk)));
    palette.hide();
}

void TestCommandPalette::pictures()
{
    AppSettings settings;
    for (const auto mode : {AppSettings::ThemeMode::Light, AppSettings::ThemeMode::Dark}) {
        settings.setThemeMode(mode);
        // Each mode gets its own theme manager, applied before the palette is built. The suffix
        // comes from the theme actually in force, not from the mode asked for.
        ThemeManager theme(&settings);
        theme.applyCurrentTheme();
        const QString suffix = theme.isDark() ? QStringLiteral("-dark") : QStringLiteral("-light");
        QWidget parent;
        parent.resize(1200, 800);
        parent.show();
        CommandPalette palette(&parent);
        palette.openCentered();
        QVERIFY(TestShots::save(&palette, QStringLiteral("chrome"), QStringLiteral("palette-full") + suffix));
        QTest::keyClicks(palette.findChild<QLineEdit *>(QStringLiteral("commandPaletteFilter")),
                         QStringLiteral("terminal"));
        QVERIFY(TestShots::save(&palette, QStringLiteral("chrome"), QStringLiteral("palette-filtered") + suffix));
        palette.hide();
    }
    // The loop ends on Dark, so the setting is put to System at the end.
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

VORLEX_TEST_GUI_MAIN(TestCommandPalette)
#include "tst_commandpalette.moc"

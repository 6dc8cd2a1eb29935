// Walks the real windows and pages that exist and compares the object names
// their widgets carry with the names the theme sheets select: the about page
// must carry all of its own; every other selected name no widget carries is
// listed (test-shots/theme/unmatched-names.txt) for the pages still to come.

#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/chatpage.h"
#include "ui/settings/aboutpage.h"
#include "ui/settings/settingspage.h"
#include "ui/theme/thememanager.h"
#include "ui/window/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// "Class#name" of every selector in the sheet.
QSet<QString> selectedNames(const QString &sheet)
{
    QString text = sheet;
    text.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"), QRegularExpression::DotMatchesEverythingOption));
    text.remove(QRegularExpression(QStringLiteral("\\{[^}]*\\}")));
    QSet<QString> names;
    static const QRegularExpression named(QStringLiteral("\\b(Q[A-Za-z]+)#([A-Za-z0-9_]+)"));
    for (auto it = named.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        names.insert(m.captured(1) + QLatin1Char('#') + m.captured(2));
    }
    return names;
}

// Whether some widget in the tree has that name and is of that class.
bool carried(const QList<QWidget *> &widgets, const QString &selector)
{
    const QString cls = selector.section(QLatin1Char('#'), 0, 0);
    const QString name = selector.section(QLatin1Char('#'), 1);
    for (QWidget *w : widgets)
        if (w->objectName() == name && w->inherits(cls.toLatin1().constData()))
            return true;
    return false;
}

QList<QWidget *> treeOf(QWidget *root)
{
    QList<QWidget *> all{root};
    all += root->findChildren<QWidget *>();
    return all;
}

} // namespace

class TestSheetWalk final : public QObject {
    Q_OBJECT
private slots:
    void walk();
};

void TestSheetWalk::walk()
{
    const QSet<QString> dark = selectedNames(ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark));
    const QSet<QString> light = selectedNames(ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Light));
    QCOMPARE(dark, light);
    QVERIFY(dark.size() > 350);

    MainWindow window(UiServices{});
    AboutPage about(UiServices{});
    ChatPage chat(UiServices{}, QStringLiteral("walk"));
    SettingsPage settings(UiServices{});
    QList<QWidget *> widgets = treeOf(&window) + treeOf(&about) + treeOf(&chat) + treeOf(&settings);

    // The about page carries every name of its own section, with its class.
    QStringList aboutMissing;
    for (const QString &name : dark)
        if (name.section(QLatin1Char('#'), 1).startsWith(QLatin1String("about")) && !carried(widgets, name))
            aboutMissing << name;
    QVERIFY2(aboutMissing.isEmpty(), qPrintable(aboutMissing.join(QLatin1String(", "))));
    QVERIFY(carried(widgets, QStringLiteral("QMainWindow#mainWindow")));
    QVERIFY(carried(widgets, QStringLiteral("QPushButton#primaryButton")));
    QVERIFY(carried(widgets, QStringLiteral("QPushButton#ghostButton")));

    QStringList unmatched;
    for (const QString &name : dark)
        if (!carried(widgets, name))
            unmatched << name;
    unmatched.sort();
    const QString folder = TestShots::folder(QStringLiteral("theme"));
    QVERIFY(QDir().mkpath(folder));
    QFile out(QDir(folder).filePath(QStringLiteral("unmatched-names.txt")));
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
    out.write(unmatched.join(QLatin1Char('\n')).toUtf8() + '\n');
    qInfo("%d of %d selected names carried by no widget of the main window, chat, settings and about pages",
          int(unmatched.size()), int(dark.size()));

    // A name a widget carries under another class than the sheets select it with.
    QStringList wrongClass;
    for (QWidget *w : std::as_const(widgets)) {
        if (w->objectName().isEmpty())
            continue;
        bool selectedSomehow = false;
        bool matches = false;
        for (const QString &name : dark) {
            if (name.section(QLatin1Char('#'), 1) != w->objectName())
                continue;
            selectedSomehow = true;
            matches = matches || w->inherits(name.section(QLatin1Char('#'), 0, 0).toLatin1().constData());
        }
        if (selectedSomehow && !matches)
            wrongClass << QStringLiteral("%1#%2").arg(QLatin1String(w->metaObject()->className()), w->objectName());
    }
    wrongClass.removeDuplicates();
    if (!wrongClass.isEmpty())
        qInfo("carried under another class: %s", qPrintable(wrongClass.join(QLatin1String(", "))));
}

VORLEX_TEST_GUI_MAIN(TestSheetWalk)
#include "tst_sheetwalk.moc"

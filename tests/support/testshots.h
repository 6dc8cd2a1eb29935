#pragma once

#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QString>
#include <QTest>
#include <QWidget>

// Pictures of widgets in their key states, for a person to look over after a
// run: test-shots/<area>/<name>.png in the build folder (VORLEX_TEST_SHOTS,
// which ctest sets; the working folder when a test runs by hand).
namespace TestShots {

[[nodiscard]] inline QString folder(const QString &area)
{
    QString root = qEnvironmentVariable("VORLEX_TEST_SHOTS");
    if (root.isEmpty())
        root = QDir::current().filePath(QStringLiteral("test-shots"));
    return QDir(root).filePath(area);
}

[[nodiscard]] inline bool savePixmap(const QPixmap &pixmap, const QString &area, const QString &name)
{
    const QString dir = folder(area);
    if (pixmap.isNull() || !QDir().mkpath(dir))
        return false;
    return pixmap.save(QDir(dir).filePath(name + QStringLiteral(".png")), "PNG");
}

// A picture shows what a user sees: the application's theme, never Qt's
// bare look. A test that set no theme gets the one its settings name, or
// without a manager the one painted widgets fall back to.
inline void applyTheme()
{
    if (!qApp->styleSheet().isEmpty())
        return;
    if (ThemeManager *theme = ThemeManager::active()) {
        theme->applyCurrentTheme();
        return;
    }
    // Without a manager, painted widgets take the dark palette: the sheet
    // goes with them.
    const ThemeManager::ResolvedTheme dark = ThemeManager::ResolvedTheme::Dark;
    QApplication::setPalette(ThemeManager::qtPalette(ThemeManager::paletteFor(dark)));
    QApplication::setFont(ThemeManager::fontFor(dark, true));
    qApp->setStyleSheet(ThemeManager::styleSheetFor(dark));
}

// Lets what the last step started arrive: posted layouts and repaints,
// timers that batch streamed text or fit rows to their width.
inline void settle()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QTest::qWait(40);
    }
}

// Grabs the widget as it paints once settled, in the application's theme;
// lays it out first so that a widget never shown still comes out whole.
[[nodiscard]] inline bool save(QWidget *widget, const QString &area, const QString &name)
{
    if (!widget)
        return false;
    applyTheme();
    widget->ensurePolished();
    if (widget->layout())
        widget->layout()->activate();
    settle();
    return savePixmap(widget->grab(), area, name);
}

} // namespace TestShots

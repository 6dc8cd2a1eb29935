#pragma once

#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QPointer>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <functional>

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
// bare look. A test that applied none gets its manager's theme (without a
// manager the dark one painted widgets fall back to) on the pictured widget
// alone for the grab, and the widget's own sheet back afterwards, so the
// test and the other windows go on as before.
class ThemeForPicture final {
public:
    explicit ThemeForPicture(QWidget *widget)
        : m_widget(widget)
    {
        if (!qApp->styleSheet().isEmpty() || !widget)
            return;
        m_applied = true;
        m_sheet = widget->styleSheet();
        const ThemeManager *manager = ThemeManager::active();
        const ThemeManager::ResolvedTheme theme =
            manager ? manager->resolvedTheme() : ThemeManager::ResolvedTheme::Dark;
        widget->setStyleSheet(ThemeManager::styleSheetFor(theme) + m_sheet);
        // The sheet styles named widgets; the palette gives everything else
        // (a bare page's background, its plain text) the same theme.
        m_ownPalette = widget->testAttribute(Qt::WA_SetPalette);
        m_palette = widget->palette();
        widget->setPalette(ThemeManager::qtPalette(ThemeManager::paletteFor(theme)));
    }
    ~ThemeForPicture()
    {
        if (!m_applied || !m_widget)
            return;
        m_widget->setStyleSheet(m_sheet);
        m_widget->setPalette(m_ownPalette ? m_palette : QPalette());
    }
    ThemeForPicture(const ThemeForPicture &) = delete;
    ThemeForPicture &operator=(const ThemeForPicture &) = delete;

private:
    QPointer<QWidget> m_widget;
    bool m_applied = false;
    bool m_ownPalette = false;
    QString m_sheet;
    QPalette m_palette;
};

// Lets what the last step posted arrive: layouts, repaints and the zero
// timers that fit rows to their width. A test waits for its own state (a
// streamed text, a finished load) before it asks for a picture.
inline void settle()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A window's picture shows it at work: a restore (or folder opening) still
// under way dims it under its overlay, so the picture waits for that to end.
[[nodiscard]] inline bool restoreSettled(const QWidget *widget)
{
    const QList<QWidget *> overlays = widget->findChildren<QWidget *>(QStringLiteral("restoreOverlay"));
    return std::none_of(overlays.cbegin(), overlays.cend(), [](const QWidget *w) { return w->isVisible(); });
}

// Grabs the widget as it paints right now, once settled, in the
// application's theme: for a picture of a passing state such as the
// restore overlay itself. `arrange` runs once the theme is on, for what
// depends on sizes, such as scrolling to a field: the theme's sheet moves it.
[[nodiscard]] inline bool saveAsShown(QWidget *widget, const QString &area, const QString &name,
                                      const std::function<void()> &arrange = {})
{
    if (!widget)
        return false;
    const ThemeForPicture theme(widget);
    widget->ensurePolished();
    if (widget->layout())
        widget->layout()->activate();
    if (arrange) {
        settle();
        arrange();
    }
    settle();
    return savePixmap(widget->grab(), area, name);
}

// Grabs the widget as it paints once settled, in the application's theme;
// lays it out first so that a widget never shown still comes out whole.
[[nodiscard]] inline bool save(QWidget *widget, const QString &area, const QString &name,
                               const std::function<void()> &arrange = {})
{
    if (!widget || !QTest::qWaitFor([widget] { return restoreSettled(widget); }, 10000))
        return false;
    return saveAsShown(widget, area, name, arrange);
}

} // namespace TestShots

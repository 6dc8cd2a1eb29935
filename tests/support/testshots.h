#pragma once

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QString>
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

// Grabs the widget as it would paint now; lays it out first so that a widget
// never shown still comes out whole.
[[nodiscard]] inline bool save(QWidget *widget, const QString &area, const QString &name)
{
    if (!widget)
        return false;
    widget->ensurePolished();
    if (widget->layout())
        widget->layout()->activate();
    return savePixmap(widget->grab(), area, name);
}

} // namespace TestShots

#include "ui/window/mainwindow.h"

#include "core/app/applog.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Vorlex"));
    resize(1280, 800);
}

void MainWindow::handleOpenUrl(const QString &url)
{
    if (!url.startsWith(QLatin1String("vorlex:"), Qt::CaseInsensitive))
        return;
    raise();
    activateWindow();
    AppLog::instance()->info(tr("Open URL: %1").arg(url));
    emit openUrlHandled(url);
}

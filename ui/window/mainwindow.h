#pragma once

#include <QMainWindow>
#include <QString>

// Main window of the workbench.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void handleOpenUrl(const QString &url);

signals:
    void openUrlHandled(const QString &url);
};

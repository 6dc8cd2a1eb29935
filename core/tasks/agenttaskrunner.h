#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// What the task manager needs of whatever runs "agent" tasks. The agent
// engine is one; the application object hands it to the task manager.
class AgentTaskRunner : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    [[nodiscard]] virtual bool validateInput(const QJsonObject &input, QString *code = nullptr,
                                             QString *message = nullptr) const = 0;
    virtual void start(const QString &taskId, const QJsonObject &input) = 0;
    virtual void cancel(const QString &taskId) = 0;
    // True while a live run waits for this (child) task.
    [[nodiscard]] virtual bool waitsForTask(const QString &taskId) const = 0;

signals:
    void finished(const QString &taskId, bool ok, const QJsonObject &result, const QString &error);
};

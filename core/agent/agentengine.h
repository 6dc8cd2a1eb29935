#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// The agent run loop as the task manager drives it: validate an input before
// a task exists, start and cancel the run of a task, and hear its one end.
class AgentEngine : public QObject {
    Q_OBJECT
public:
    explicit AgentEngine(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~AgentEngine() override = default;

    [[nodiscard]] virtual bool validateInput(const QJsonObject &input, QString *code = nullptr,
                                             QString *message = nullptr) const = 0;
    virtual void start(const QString &taskId, const QJsonObject &input) = 0;
    virtual void cancel(const QString &taskId) = 0;

signals:
    void finished(const QString &taskId, bool ok, const QJsonObject &result, const QString &error);
};

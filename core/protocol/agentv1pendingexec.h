#pragma once

#include <QJsonObject>
#include <QString>

// One tool request of the model service waiting for its result.
struct AgentV1PendingExec {
    qint64 execId = 0;
    // The request's tool call id, or "exec_<execId>" when it came without one.
    QString toolCallId;
    QString execKind;
    QJsonObject args;
};

#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

using LocalHttpHeaders = QHash<QString, QByteArray>; // lower-case name -> trimmed raw value
using LocalHttpQuery = QHash<QString, QString>;

// One framed request of the local API.
struct LocalHttpRequest {
    QString method;
    QString path;
    LocalHttpQuery query;
    LocalHttpHeaders headers;
    QByteArray body;
    QString requestId;
};

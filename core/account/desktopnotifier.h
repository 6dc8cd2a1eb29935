#pragma once

#include <QObject>
#include <QString>

// What core services need of the desktop notices: the tray lives in the
// widget layer, which implements this; tests put a fake in its place.
class IDesktopNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~IDesktopNotifier() override = default;

    virtual void notifySystem(const QString &title, const QString &text) = 0;
    virtual void notifyWarning(const QString &title, const QString &text) = 0;
    // True when the notice was shown; its click then reports the id.
    [[nodiscard]] virtual bool notifyProduct(qint64 id, const QString &title, const QString &body) = 0;

signals:
    void productMessageClicked(qint64 id);
};

#pragma once

#include "core/permissions/permissionengine.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class QWidget;

// Takes the permission engine's asks, one at a time per ask id, and offers
// each to an inline presenter (the chat page of its conversation); an ask
// nobody shows inline is asked in a modal question box.
class PermissionAskController final : public QObject {
    Q_OBJECT
public:
    using InlineHandler = std::function<bool(const PermissionAsk &)>;

    PermissionAskController(PermissionEngine *engine, QWidget *dialogParent, QObject *parent = nullptr);

    void setInlineHandler(InlineHandler handler);

public slots:
    void onAskRequested(const PermissionAsk &ask);

private:
    void handle(const PermissionAsk &ask);
    void showDialog(const PermissionAsk &ask);

    PermissionEngine *m_engine = nullptr;
    QPointer<QWidget> m_dialogParent;
    QSet<QString> m_inFlight;
    InlineHandler m_inlineHandler;
};

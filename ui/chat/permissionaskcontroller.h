#pragma once

#include "core/permissions/permissionengine.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Takes the permission engine's asks, one at a time per ask id, and offers
// each to an inline presenter (the chat page of its conversation); an ask
// nobody shows inline is asked in a modal question box, which shows what is
// asked (a command with its folder, variables and input) and denies unless
// the user picks an allow button; a command's wider answer grants what the
// chat card grants for it.
class PermissionAskController final : public QObject {
    Q_OBJECT
public:
    using InlineHandler = std::function<bool(const PermissionAsk &)>;

    PermissionAskController(PermissionEngine *engine, QWidget *dialogParent, QObject *parent = nullptr);

    void setInlineHandler(InlineHandler handler);

    // The question box's text: the permission, the tool and what is asked.
    [[nodiscard]] static QString dialogText(const PermissionAsk &ask);
    // What the ask would do: the command, path or URL of its context (else of
    // its arguments), else its arguments; empty when nothing is known.
    [[nodiscard]] static QString askedText(const PermissionAsk &ask);
    // The command a terminal.execute ask runs; empty for any other ask.
    [[nodiscard]] static QString shellCommand(const PermissionAsk &ask);
    // What "Always Allow" grants for the ask, as the chat card grants it.
    [[nodiscard]] static QStringList alwaysPrefixes(const PermissionAsk &ask);
    // The words that say what that grant covers; empty when none is offered.
    [[nodiscard]] static QString alwaysText(const PermissionAsk &ask);
    // Text from an ask with its control and direction-override characters
    // written out, so what the user approves reads as what will run.
    [[nodiscard]] static QString visibleText(const QString &text);
    // What "Always Allow" grants for `command`, as run: none when the
    // command holds a character that visibleText writes out.
    [[nodiscard]] static QStringList grantShownAs(const QString &command);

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

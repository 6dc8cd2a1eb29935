#include "ui/chat/permissionaskcontroller.h"

#include <QMessageBox>
#include <QTimer>
#include <QWidget>

PermissionAskController::PermissionAskController(PermissionEngine *engine, QWidget *dialogParent, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_dialogParent(dialogParent)
{
    if (m_engine)
        connect(m_engine, &PermissionEngine::askRequested, this, &PermissionAskController::onAskRequested);
}

void PermissionAskController::setInlineHandler(InlineHandler handler)
{
    m_inlineHandler = std::move(handler);
}

void PermissionAskController::onAskRequested(const PermissionAsk &ask)
{
    if (!m_engine || ask.id.isEmpty() || m_inFlight.contains(ask.id))
        return;
    m_inFlight.insert(ask.id);
    // Handled on the next turn, so an ask answered in the meantime (the local
    // API, a second emission's handler) is not shown at all.
    QTimer::singleShot(0, this, [this, ask] { handle(ask); });
}

void PermissionAskController::handle(const PermissionAsk &ask)
{
    bool pending = false;
    const QList<PermissionAsk> asks = m_engine->pendingAsks();
    for (const PermissionAsk &candidate : asks) {
        if (candidate.id == ask.id) {
            pending = true;
            break;
        }
    }
    if (pending) {
        // A copy: the handler may replace itself while it runs.
        const InlineHandler handler = m_inlineHandler;
        if (!handler || !handler(ask))
            showDialog(ask);
    }
    m_inFlight.remove(ask.id);
}

void PermissionAskController::showDialog(const PermissionAsk &ask)
{
    const QString toolLine = ask.tool.isEmpty() ? QString() : tr("\nTool: %1").arg(ask.tool);
    // One pass, so a "%" in the permission id or the tool name stays literal.
    const QString text = tr("Vorlex needs permission:\n\n%1%2\n\nAllow this request?").arg(ask.permission, toolLine);
    QMessageBox box(QMessageBox::Question, tr("Permission request"), text, QMessageBox::Yes | QMessageBox::No,
                    m_dialogParent.data());
    box.setObjectName(QStringLiteral("permissionAskBox"));
    // Tool names and permission ids come from the agent: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    const bool allow = box.exec() == QMessageBox::Yes;
    if (m_engine)
        (void)m_engine->resolveAsk(ask.id, allow, nullptr, nullptr, QJsonObject());
}

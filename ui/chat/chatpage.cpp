#include "ui/chat/chatpage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

ChatPage::ChatPage(const UiServices &services, const QString &conversationId, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_conversationId(conversationId)
{
    setObjectName(QStringLiteral("chatPage"));
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    buildUi();
    retranslateUi();
}

void ChatPage::buildUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addStretch(1);

    m_permissionCard = new QWidget(this);
    m_permissionCard->setObjectName(QStringLiteral("permissionCard"));
    auto *card = new QVBoxLayout(m_permissionCard);
    m_permissionTitle = new QLabel(m_permissionCard);
    m_permissionTitle->setObjectName(QStringLiteral("permissionCardTitle"));
    m_permissionTitle->setWordWrap(true);
    m_permissionTitle->setTextFormat(Qt::PlainText);
    card->addWidget(m_permissionTitle);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_permissionDenyButton = new QPushButton(m_permissionCard);
    m_permissionDenyButton->setObjectName(QStringLiteral("ghostButton"));
    m_permissionAllowButton = new QPushButton(m_permissionCard);
    m_permissionAllowButton->setObjectName(QStringLiteral("primaryButton"));
    buttons->addWidget(m_permissionDenyButton);
    buttons->addWidget(m_permissionAllowButton);
    card->addLayout(buttons);
    m_permissionCard->hide();
    root->addWidget(m_permissionCard);

    connect(m_permissionAllowButton, &QPushButton::clicked, this, [this] { resolvePermission(true); });
    connect(m_permissionDenyButton, &QPushButton::clicked, this, [this] { resolvePermission(false); });
}

void ChatPage::retranslateUi()
{
    m_permissionAllowButton->setText(tr("Allow"));
    m_permissionDenyButton->setText(tr("Deny"));
}

void ChatPage::focusComposer() {}

void ChatPage::setEmbeddedInEditor(bool embedded)
{
    m_embeddedInEditor = embedded;
}

void ChatPage::attachFile(const QString &path)
{
    Q_UNUSED(path);
}

bool ChatPage::presentPermissionAsk(const PermissionAsk &ask)
{
    m_activeAskId = ask.id;
    m_pendingAsk = ask;
    QStringList lines{tr("Allow %1?").arg(ask.tool.isEmpty() ? ask.permission : ask.tool)};
    const QString command = ask.context.value(QStringLiteral("command")).toString();
    const QString path = ask.context.value(QStringLiteral("path")).toString();
    if (!command.isEmpty())
        lines << command;
    else if (!path.isEmpty())
        lines << path;
    m_permissionTitle->setText(lines.join(QLatin1Char('\n')));
    m_permissionCard->show();
    return true;
}

void ChatPage::resolvePermission(bool allow, bool always)
{
    Q_UNUSED(always);
    if (m_activeAskId.isEmpty())
        return;
    const QString id = m_activeAskId;
    clearPermissionCard();
    // The answer reaches the engine one event-loop turn after the card hides.
    QTimer::singleShot(0, this, [engine = m_services.permissions, id, allow] {
        if (!engine)
            return;
        QString code;
        QString message;
        engine->resolveAsk(id, allow, &code, &message);
    });
}

void ChatPage::clearPermissionCard()
{
    m_activeAskId.clear();
    m_pendingAsk = PermissionAsk{};
    m_permissionCard->hide();
}

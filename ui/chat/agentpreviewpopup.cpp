/*
 * Draws a fixed-size floating card that previews one conversation. showFor stores the
 * conversation's id, places the window and asks for a repaint. paintEvent then builds the text
 * through headerText and bodyText, which look the record up in the session service again on each
 * call. The stored id is the link between these steps, so no record pointer outlives the call that
 * fetched it.
 */
#include "ui/chat/agentpreviewpopup.h"
#include "core/text/proseline.h"

#include "core/chat/agentsessionservice.h"
#include "ui/theme/brandpalette.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>

namespace {

constexpr int kWidth = 360;
constexpr int kHeight = 220;
constexpr int kScreenMargin = 8;
constexpr int kHeaderBottom = 33;

QString messageLabel(const QString &role)
{
    if (role == QLatin1String("user"))
        return AgentPreviewPopup::tr("You");
    if (role == QLatin1String("agent"))
        return AgentPreviewPopup::tr("Agent");
    // A role other than the two above is shown just as it is stored, untranslated.
    return role;
}

QString oneLine(const QString &content)
{
    const QString text = proseLine(content);
    // The ellipsis counts towards the limit: with kLineChars at 90, a text of 90 characters stays
    // whole, while one of 91 becomes its first 89 plus the ellipsis.
    if (text.size() > AgentPreviewPopup::kLineChars)
        return text.left(AgentPreviewPopup::kLineChars - 1) + QChar(0x2026);
    return text;
}

} // namespace

AgentPreviewPopup::AgentPreviewPopup(AgentSessionService *sessions, QWidget *parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
    , m_sessions(sessions)
{
    setObjectName(QStringLiteral("agentPreviewPopup"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without a translucent window the corners outside the rounded card would be filled instead of
    // showing what lies behind.
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kWidth, kHeight);
}

void AgentPreviewPopup::showFor(const QString &conversationId, const QPoint &globalPos)
{
    m_conversationId = conversationId;
    if (conversationId.isEmpty()) {
        hidePreview();
        return;
    }
    QPoint pos = globalPos;
    // When no screen contains the point, the position is used as given.
    if (const QScreen *screen = QGuiApplication::screenAt(globalPos)) {
        const QRect area = screen->availableGeometry();
        // The outer max has the last word, so on a screen too small for the card the left and top
        // edges stay in view. On an area spanning x 0 to 1919, the largest x is 1919 - 360 - 8 =
        // 1551.
        pos.setX(std::max(area.left() + kScreenMargin, std::min(pos.x(), area.right() - width() - kScreenMargin)));
        pos.setY(std::max(area.top() + kScreenMargin, std::min(pos.y(), area.bottom() - height() - kScreenMargin)));
    }
    move(pos);
    // A card already on screen is moved rather than shown again. The update below is what swaps
    // its text when the id changed meanwhile.
    if (isHidden())
        show();
    raise();
    update();
}

void AgentPreviewPopup::hidePreview()
{
    m_conversationId.clear();
    hide();
}

QString AgentPreviewPopup::headerText() const
{
    // m_sessions is a QPointer and turns null when the service is destroyed; the card then falls
    // back to the plain title and an empty body.
    const ConversationRecord *record = m_sessions ? m_sessions->session(m_conversationId) : nullptr;
    const bool running = m_sessions && m_sessions->isRunning(m_conversationId);
    QString text = record && !record->title.isEmpty() ? record->title : tr("Agent");
    const QString separator = QStringLiteral("  \u00b7  ");
    // Running wins over archived, so at most one state follows the title.
    if (running)
        text += separator + tr("running");
    else if (record && record->archived)
        text += separator + tr("archived");
    return text;
}

QString AgentPreviewPopup::bodyText() const
{
    const ConversationRecord *record = m_sessions ? m_sessions->session(m_conversationId) : nullptr;
    if (!record || record->messages.isEmpty())
        return QString();
    QStringList lines;
    const qsizetype count = record->messages.size();
    // Starts at the last kMessageLines messages: with 9 messages it covers indexes 3 to 8, and
    // with 4 the max turns -2 into 0.
    for (qsizetype i = std::max<qsizetype>(0, count - kMessageLines); i < count; ++i) {
        const ChatHistoryMessage &message = record->messages.at(i);
        lines.append(messageLabel(message.role) + QStringLiteral("  ") + oneLine(message.content));
    }
    return lines.join(QLatin1Char('\n'));
}

void AgentPreviewPopup::paintEvent(QPaintEvent *)
{
    const BrandPalette palette = BrandPalette::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath card;
    // The half-pixel inset centres the one-pixel border on whole pixels, so it stays sharp. The
    // same path is the clip, which keeps the square fills below inside the round corners.
    card.addRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 12, 12);
    p.setClipPath(card);
    p.fillRect(rect(), palette.surface);
    p.setPen(QPen(palette.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(card);

    const bool running = m_sessions && m_sessions->isRunning(m_conversationId);

    // A QRect built from two points includes both, so the panel covers rows 0 to 33 and the line
    // below is drawn over its last row.
    p.fillRect(QRect(QPoint(0, 0), QPoint(width() - 1, kHeaderBottom)), palette.panel);
    p.setPen(palette.border);
    p.drawLine(QPoint(0, kHeaderBottom), QPoint(width(), kHeaderBottom));

    p.setPen(Qt::NoPen);
    p.setBrush(running ? palette.success : palette.textMuted);
    p.drawEllipse(QRect(QPoint(12, 13), QPoint(19, 20)));
    p.setBrush(Qt::NoBrush);

    QFont titleFont = font();
    titleFont.setPointSizeF(10);
    titleFont.setWeight(QFont::Bold);
    p.setFont(titleFont);
    p.setPen(palette.textStrong);
    const QRect titleBox(QPoint(26, 0), QPoint(width() - 13, kHeaderBottom));
    // Titles are model and user text: a line break in one must not open a
    // second header line.
    const QString title = QFontMetrics(titleFont).elidedText(headerText(), Qt::ElideRight, titleBox.width(),
                                                             Qt::TextSingleLine);
    p.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);

    QFont bodyFont = font();
    bodyFont.setPointSizeF(9);
    bodyFont.setWeight(QFont::Normal);
    p.setFont(bodyFont);
    p.setPen(palette.textSecondary);
    const QRect bodyBox(QPoint(12, 44), QPoint(width() - 13, height() - 11));
    const QString body = bodyText();
    if (body.isEmpty())
        p.drawText(bodyBox, Qt::AlignCenter, tr("No messages yet"));
    else
        p.drawText(bodyBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, body);
}

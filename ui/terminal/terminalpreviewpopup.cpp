/*
 * Shows a floating card with a session's state and a scaled picture of its terminal, taking
 * neither focus nor mouse input. showFor() binds the card to one session and places it on the
 * screen; from then on the session's signals trigger repaints, until hidePreview() or the
 * session's destruction unbinds it. Painting prefers a grab of the open TerminalPage with the same
 * id and falls back to miniature(), which draws the screen model cell by cell. The session pointer
 * and its id are set and cleared together.
 */
#include "ui/terminal/terminalpreviewpopup.h"

#include "core/terminal/terminalsession.h"
#include "ui/terminal/terminalpage.h"
#include "ui/theme/brandpalette.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace {

// Miniature cell size in pixels: a screen of 80 × 24 cells becomes an image of 640 × 384.
constexpr int kCellWidth = 8;
constexpr int kCellHeight = 16;

void drawScaled(QPainter *painter, const QRect &area, const QPixmap &pixmap, const QColor &background)
{
    painter->fillRect(area, background);
    // Fits the picture whole and centres it. A 640 × 384 image in the card's 400 × 216 area
    // shrinks to 360 × 216, which leaves 20 pixels of background on either side.
    const QSize size = pixmap.size().scaled(area.size(), Qt::KeepAspectRatio);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRect target(area.left() + (area.width() - size.width()) / 2,
                       area.top() + (area.height() - size.height()) / 2, size.width(), size.height());
    painter->drawPixmap(target, pixmap);
}

QFont miniatureFont()
{
    QFont font;
    // Stops at the first installed family. If none matches, the font keeps the last name and the
    // Monospace hint below steers Qt's substitute.
    for (const char *family : {"Cascadia Mono", "Consolas", "Courier New"}) {
        font = QFont(QString::fromLatin1(family));
        if (QFontInfo(font).exactMatch())
            break;
    }
    font.setStyleHint(QFont::Monospace);
    // A pixel size, not a point size, so the text fits the 16-pixel cells whatever the screen's
    // DPI.
    font.setPixelSize(13);
    return font;
}

// Compares attributes but not characters, so neighbouring cells that look alike can be drawn in
// one call.
bool sameLook(const VtScreen::Cell &a, const VtScreen::Cell &b)
{
    return a.hasFg == b.hasFg && a.hasBg == b.hasBg && a.fg == b.fg && a.bg == b.bg && a.fgIndex == b.fgIndex
           && a.bgIndex == b.bgIndex && a.bold == b.bold
           && a.underline == b.underline && a.inverse == b.inverse;
}

} // namespace

TerminalPreviewPopup::TerminalPreviewPopup(QWidget *parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
{
    setObjectName(QStringLiteral("terminalPreviewPopup"));
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    // The pointer passes through the card, so it cannot take the hover away from the row beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Lets the corners outside the rounded card stay see-through.
    setAttribute(Qt::WA_TranslucentBackground, true);
    setFixedSize(420, 268);
}

TerminalSession *TerminalPreviewPopup::session() const
{
    return m_session;
}

void TerminalPreviewPopup::bindSession(TerminalSession *session)
{
    // Binding the same session again would connect its signals a second time.
    if (m_session && m_session == session)
        return;
    // Drops the destroyed() handler too; otherwise the end of the old session would clear the
    // binding to the new one and hide the card.
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    if (!session) {
        m_session = nullptr;
        m_sessionId.clear();
        return;
    }
    m_session = session;
    m_sessionId = session->id();
    connect(session, &TerminalSession::screenUpdated, this, qOverload<>(&QWidget::update));
    connect(session, &TerminalSession::stateChanged, this, qOverload<>(&QWidget::update));
    connect(session, &TerminalSession::titleChanged, this, qOverload<>(&QWidget::update));
    connect(session, &QObject::destroyed, this, [this] {
        m_session = nullptr;
        m_sessionId.clear();
        hide();
    });
}

void TerminalPreviewPopup::showFor(TerminalSession *session, const QPoint &globalPos)
{
    bindSession(session);
    if (!session) {
        hidePreview();
        return;
    }
    QPoint pos = globalPos;
    // Null when the point lies on no screen; the position is then used unchanged.
    if (const QScreen *screen = QGuiApplication::screenAt(globalPos)) {
        const QRect area = screen->availableGeometry();
        // Keeps 8 pixels free at the edges. On an area from 0 to 1919 a 420-pixel card asked for
        // at x = 1700 moves to 1919 - 420 - 8 = 1491. The outer max() makes the left edge win if
        // the card is wider than the area.
        pos.setX(std::max(area.left() + 8, std::min(pos.x(), area.right() - width() - 8)));
        pos.setY(std::max(area.top() + 8, std::min(pos.y(), area.bottom() - height() - 8)));
    }
    move(pos);
    if (!isVisible())
        show();
    raise();
    update();
}

void TerminalPreviewPopup::hidePreview()
{
    // Unbinding first means a hidden card gets no more signals and reports an empty session id.
    bindSession(nullptr);
    hide();
}

QString TerminalPreviewPopup::stateLabel(TerminalSession *session) const
{
    if (!session)
        return {};
    switch (session->state()) {
    case TerminalSession::State::Starting:
        return tr("starting");
    case TerminalSession::State::Running:
        return tr("live");
    case TerminalSession::State::Exited:
        return tr("exited");
    }
    return {};
}

QImage TerminalPreviewPopup::miniature(const VtScreen &screen)
{
    const BrandPalette palette = BrandPalette::current();
    // At least one cell each way, since an image with a zero side would be null and could not be
    // painted on.
    const int cols = std::max(1, screen.cols());
    const int rows = std::max(1, screen.rows());
    QImage image(cols * kCellWidth, rows * kCellHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(palette.inset);
    QPainter painter(&image);
    painter.setLayoutDirection(Qt::LeftToRight);
    const QFont normal = miniatureFont();
    QFont bold = normal;
    bold.setWeight(QFont::Bold);
    const int history = screen.historyCount();
    QString text;
    for (int r = 0; r < rows; ++r) {
        const int y = kCellHeight * r;
        // Model rows count from the oldest history line, so the live screen starts at
        // historyCount(): with 100 history lines, r = 0 reads row 100.
        const int row = history + r;
        // Paints columns j up to but not including k with one look; text holds the run's
        // characters. For j = 3, k = 7 on r = 2 the box starts at (24, 32) and is 32 pixels wide.
        const auto paintRun = [&](int j, int k, const VtScreen::Cell &look) {
            QColor bg = look.hasBg ? look.background(BrandPalette::isDark()) : palette.inset;
            QColor fg = look.hasFg ? look.foreground(BrandPalette::isDark()) : palette.textSecondary;
            // Swapped after the defaults are filled in, so an inverse cell without colours of its
            // own still shows inverted.
            if (look.inverse)
                std::swap(bg, fg);
            const QRect box(kCellWidth * j, y, kCellWidth * (k - j), kCellHeight);
            painter.fillRect(box, bg);
            // A blank run needs only its background; this return skips the underline as well.
            if (text.trimmed().isEmpty())
                return;
            painter.setPen(fg);
            painter.setFont(look.bold ? bold : normal);
            painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
            if (look.underline)
                painter.drawLine(box.left(), y + 14, box.right(), y + 14);
        };
        VtScreen::Cell first = screen.cellAt(row, 0);
        int start = 0;
        text.clear();
        VtScreen::appendCellText(text, first);
        // Runs one step past the last column to paint the final run, and breaks there before a
        // cell outside the row is read.
        for (int k = 1; k <= cols; ++k) {
            if (k == cols) {
                paintRun(start, k, first);
                break;
            }
            const VtScreen::Cell cell = screen.cellAt(row, k);
            if (!sameLook(first, cell)) {
                paintRun(start, k, first);
                start = k;
                first = cell;
                text.clear();
            }
            VtScreen::appendCellText(text, cell);
        }
    }
    // The cursor can lie outside the drawn cells, in which case it is left out. It is a bar 5
    // pixels wide, so part of its character stays visible.
    if (screen.cursorVisible() && screen.cursorX() < cols && screen.cursorY() < rows)
        painter.fillRect(kCellWidth * screen.cursorX(), kCellHeight * screen.cursorY(), 5, kCellHeight, palette.accent);
    return image;
}

void TerminalPreviewPopup::paintEvent(QPaintEvent *)
{
    const BrandPalette palette = BrandPalette::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath card;
    // The half-pixel inset centres the one-pixel border on whole pixels.
    card.addRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 12, 12);
    // Clipping to the card keeps the header's square fill inside the rounded corners.
    painter.setClipPath(card);
    painter.fillRect(rect(), palette.surface);
    painter.setPen(QPen(palette.border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(card);

    painter.fillRect(QRect(QPoint(0, 0), QPoint(width() - 1, 33)), palette.panel);
    painter.setPen(palette.border);
    painter.drawLine(0, 33, width(), 33);

    TerminalSession *session = m_session;
    QColor dot = palette.textMuted;
    if (session) {
        switch (session->state()) {
        case TerminalSession::State::Running:
            dot = palette.success;
            break;
        case TerminalSession::State::Starting:
            dot = QColor(QStringLiteral("#f5c14a"));
            break;
        default:
            dot = palette.danger;
            break;
        }
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QRect(12, 13, 8, 8));

    QFont titleFont = font();
    titleFont.setPointSize(10);
    titleFont.setWeight(QFont::Bold);
    painter.setFont(titleFont);
    painter.setPen(palette.textStrong);
    QString title = session ? session->title() : tr("Terminal");
    const QString state = stateLabel(session);
    if (!state.isEmpty())
        title += QStringLiteral("  ·  ") + state;
    // Starts 6 pixels after the dot, which ends at x = 20; a title too long for the box is cut
    // with an ellipsis.
    const QRect titleBox(QPoint(26, 0), QPoint(width() - 13, 33));
    painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(title, Qt::ElideRight, titleBox.width()));

    // A QRect built from two points includes both, so at 420 × 268 this is 400 × 216 pixels.
    const QRect area(QPoint(10, 42), QPoint(width() - 11, height() - 11));
    QPainterPath areaPath;
    areaPath.addRoundedRect(QRectF(area), 8, 8);
    painter.setClipPath(areaPath.intersected(card));
    painter.fillRect(area, palette.inset);
    if (!session) {
        painter.setPen(palette.textMuted);
        painter.setFont(font());
        painter.drawText(area, Qt::AlignCenter, tr("No preview"));
        return;
    }
    QPixmap picture;
    // The popup is a window itself, so the search for pages has to start from its parent's window.
    if (QWidget *holder = parentWidget() ? parentWidget()->window() : nullptr) {
        for (const TerminalPage *page : holder->findChildren<TerminalPage *>()) {
            if (page->sessionId() == m_sessionId) {
                // The search ends at the first page with this id even if its view is too small to
                // grab; the null picture then leads to the miniature below.
                picture = page->captureView();
                break;
            }
        }
    }
    if (picture.isNull())
        picture = QPixmap::fromImage(miniature(session->screen()));
    if (!picture.isNull() && !area.isEmpty())
        drawScaled(&painter, area, picture, palette.inset);
}

/*
 * Measures unwrapped rich text in a temporary QTextDocument and caches the size in mutable
 * members, while any other label falls back to QLabel's own hints.
 */
#include "ui/transcript/lineslabel.h"

#include <QTextDocument>

#include <cmath>

LinesLabel::LinesLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setWordWrap(false);
}

QSize LinesLabel::sizeHint() const
{
    // A word-wrapped or plain label is QLabel's own case.
    if (wordWrap() || textFormat() != Qt::RichText)
        return QLabel::sizeHint();
    // Polishing can change the font, so it comes before font() is compared or measured with.
    ensurePolished();
    const QString shown = text();
    // m_margin starts at -1, so the first call measures even an empty text.
    if (m_margin >= 0 && shown == m_text && font() == m_font && contentsMargins() == m_margins && margin() == m_margin)
        return m_size;
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(font());
    document.setHtml(shown);
    const QSizeF laid = document.size();
    const QMargins around = contentsMargins();
    // Rounded up so no fraction of a pixel is lost: 120.2 wide with margin 2 and no contents
    // margins gives 121 + 4 = 125.
    m_size = QSize(int(std::ceil(laid.width())) + 2 * margin() + around.left() + around.right(),
                   int(std::ceil(laid.height())) + 2 * margin() + around.top() + around.bottom())
                 .expandedTo(minimumSize());
    m_text = shown;
    m_font = font();
    m_margins = around;
    m_margin = margin();
    return m_size;
}

QSize LinesLabel::minimumSizeHint() const
{
    if (wordWrap() || textFormat() != Qt::RichText)
        return QLabel::minimumSizeHint();
    return sizeHint();
}

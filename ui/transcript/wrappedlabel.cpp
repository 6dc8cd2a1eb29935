#include "ui/transcript/wrappedlabel.h"

#include <QEvent>

WrappedLabel::WrappedLabel(QWidget *parent)
    : QLabel(parent)
{
    setWordWrap(true);
}

WrappedLabel::WrappedLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setWordWrap(true);
}

int WrappedLabel::heightForWidth(int width) const
{
    // The text is compared, not just its length: a label may be given other
    // text of the same length.
    if (m_height >= 0 && width == m_width && text() == m_text && font() == m_font && contentsMargins() == m_margins
        && margin() == m_margin && indent() == m_indent && wordWrap() == m_wrap && textFormat() == m_format
        && alignment() == m_alignment)
        return m_height;
    m_height = QLabel::heightForWidth(width);
    m_width = width;
    m_text = text();
    m_font = font();
    m_margins = contentsMargins();
    m_margin = margin();
    m_indent = indent();
    m_wrap = wordWrap();
    m_format = textFormat();
    m_alignment = alignment();
    return m_height;
}

void WrappedLabel::changeEvent(QEvent *event)
{
    // A style or direction change may break the text anew with the same
    // text and font.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::LayoutDirectionChange
        || event->type() == QEvent::LocaleChange)
        m_height = -1;
    QLabel::changeEvent(event);
}

#pragma once

#include "ui/theme/brandpalette.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QString>
#include <QStyle>
#include <QWidget>

// Small helpers shared by the tool row files of the transcript.
namespace ToolRowParts {

inline QString key(const char *text)
{
    return QString::fromLatin1(text);
}

inline qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Row parts are found by object name, never kept as pointers.
template <typename T>
T *child(QWidget *row, const char *name)
{
    return row ? row->findChild<T *>(QLatin1String(name)) : nullptr;
}

// A tool terminal renders colours; a plain box takes the text as it is.
inline void setToolTerminalText(QPlainTextEdit *edit, const QString &text)
{
    if (!edit)
        return;
    if (auto *terminal = qobject_cast<ChatToolTerminal *>(edit))
        terminal->setAnsiText(text);
    else
        edit->setPlainText(text);
}

// Lets property selectors of the style sheets see a changed property.
inline void repolish(QWidget *widget)
{
    if (!widget)
        return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// A file link with the line span of a read call after it.
inline QString fileLinkHtml(const QString &path, const ChatToolView::ReadSpan &span)
{
    QString html = QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(ChatTranscriptView::escapeHtml(ChatTranscriptView::fileHref(path, span.start)),
                            ChatTranscriptView::escapeHtml(ChatToolView::displayFileName(path)));
    if (span.start > 0)
        html += QStringLiteral(" <span style=\"color:%1;\">%2</span>")
                    .arg(BrandPalette::current().textSecondary.name(), ChatTranscriptView::escapeHtml(span.label()));
    return html;
}

} // namespace ToolRowParts

#pragma once

#include "ui/transcript/chattranscriptview.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTextBrowser>

namespace BenchAnswer {

// The answer as the transcript shows it, top down: each prose browser's
// words, and each code card's code as one entry marked as code.
inline QStringList shownAnswer(const ChatTranscriptView &view)
{
    QStringList shown;
    for (int i = view.itemCount() - 1; i >= 0; --i) {
        const ChatTranscriptView::Item &item = view.itemAt(i);
        if (item.kind != ChatTranscriptView::Assistant)
            continue;
        const QLayout *box = item.content ? item.content->layout() : nullptr;
        for (int k = 0; box && k < box->count(); ++k) {
            const QWidget *piece = box->itemAt(k)->widget();
            if (!piece || piece->isHidden())
                continue;
            if (const auto *browser = qobject_cast<const QTextBrowser *>(piece);
                browser && browser->objectName() == QLatin1String("chatAssistantBody")) {
                shown += browser->toPlainText().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            } else if (piece->objectName() == QLatin1String("chatCodeCard")) {
                const auto *body = piece->findChild<const QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
                shown += QStringLiteral("<code>") + (body ? body->toPlainText() : QStringLiteral("(no body)"));
            }
        }
        break;
    }
    return shown;
}

// `view`'s open answer finalized with `text` and made whole: an answer of
// many pieces that came with no delta is made a few pieces a paint.
inline void finishWhole(ChatTranscriptView &view, const QString &text)
{
    view.finalizeAssistantStream(text);
    QElapsedTimer waited;
    waited.start();
    const int last = view.itemCount() - 1;
    while (last >= 0 && view.itemAt(last).streaming && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
}

// Where two lists first differ, for the failure line.
inline QString firstDifference(const QStringList &got, const QStringList &expected)
{
    qsizetype at = 0;
    while (at < got.size() && at < expected.size() && got.at(at) == expected.at(at))
        ++at;
    return QStringLiteral("%1 entries, expected %2; entry %3 reads '%4', expected '%5'")
        .arg(got.size())
        .arg(expected.size())
        .arg(at)
        .arg(got.value(at).left(80), expected.value(at).left(80));
}

} // namespace BenchAnswer

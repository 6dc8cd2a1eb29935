#pragma once

#include <QString>
#include <QStringView>

// Long texts kept in memory are cut in the middle: their start and their end
// stay, with a marker in between that says how much went.
namespace TextCut {

inline QString marker(qsizetype cut)
{
    return QStringLiteral("\n[… %1 characters cut]\n").arg(cut);
}

// At most `keep` characters of `text` besides the marker: half from its start,
// half from its end, never splitting a surrogate pair. `cut` receives the
// number of characters left out.
inline QString middle(const QString &text, qsizetype keep, qsizetype *cut = nullptr)
{
    if (keep < 0)
        keep = 0;
    if (text.size() <= keep) {
        if (cut)
            *cut = 0;
        return text;
    }
    qsizetype head = keep / 2;
    qsizetype tail = keep - head;
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (tail > 0 && text.at(text.size() - tail).isLowSurrogate())
        --tail;
    const qsizetype gone = text.size() - head - tail;
    if (cut)
        *cut = gone;
    const QString mark = marker(gone);
    QString out;
    out.reserve(head + mark.size() + tail);
    out.append(QStringView(text).left(head));
    out.append(mark);
    out.append(QStringView(text).right(tail));
    return out;
}

} // namespace TextCut

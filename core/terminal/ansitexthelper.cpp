#include "core/terminal/ansitexthelper.h"

#include <QBrush>
#include <QFont>

#include <array>

namespace AnsiTextHelper {

namespace {

// [palette][bright][index]; index 8 is the fallback of any other index.
using ColorTable = std::array<std::array<std::array<QColor, 9>, 2>, 2>;

// Every normal and bright colour reads at 3:1 or better on its theme's
// terminal background, so "white" on light and "black" on dark are greys.
ColorTable buildColorTable()
{
    const char *lightNormal[9] = {"#1e1e1c", "#c4213f", "#1b7a3a", "#8a6100", "#1f5fbf",
                                  "#a3289e", "#0f7b8a", "#6e6e68", "#26251e"};
    const char *lightBright[9] = {"#5c5b56", "#dc2c4b", "#1c9143", "#9c7200", "#3577e0",
                                  "#c238bb", "#078a9c", "#3d3c38", "#26251e"};
    const char *darkNormal[9] = {"#6c6c66", "#f0616d", "#4fbf6c", "#d9b54a", "#5a8ff0",
                                 "#c678dd", "#4cc3d1", "#d4d4cf", "#eceae4"};
    const char *darkBright[9] = {"#8f8f88", "#ff8a93", "#7ee09a", "#f2d675", "#8ab8ff",
                                 "#dea1f0", "#7ee0ea", "#ffffff", "#eceae4"};
    ColorTable table;
    for (int i = 0; i < 9; ++i) {
        table[0][0][i] = QColor::fromString(QLatin1StringView(lightNormal[i]));
        table[0][1][i] = QColor::fromString(QLatin1StringView(lightBright[i]));
        table[1][0][i] = QColor::fromString(QLatin1StringView(darkNormal[i]));
        table[1][1][i] = QColor::fromString(QLatin1StringView(darkBright[i]));
    }
    return table;
}

} // namespace

QColor ansiColor(int index, bool bright, State::Palette palette)
{
    static const ColorTable table = buildColorTable();
    const int slot = index >= 0 && index <= 7 ? index : 8;
    return table[palette == State::Dark ? 1 : 0][bright ? 1 : 0][slot];
}

QString decodeUtf8Incremental(QByteArray *pending, QByteArrayView chunk)
{
    if (!pending)
        return QString::fromUtf8(chunk);
    if (pending->isEmpty()) {
        // Common case: decode straight from the chunk, keep only a cut tail.
        if (chunk.isEmpty())
            return {};
        const qsizetype complete = completeUtf8Length(chunk);
        if (complete < chunk.size())
            *pending = chunk.sliced(complete).toByteArray();
        return QString::fromUtf8(chunk.first(complete));
    }
    pending->append(chunk);
    const qsizetype complete = completeUtf8Length(*pending);
    const QString text = QString::fromUtf8(QByteArrayView(*pending).first(complete));
    pending->remove(0, complete);
    return text;
}

void applySgr(State *state, const QList<int> &codes)
{
    if (!state)
        return;
    TextCut::readSgrCodes(codes, [state](TextCut::SgrStep step, int code) {
        switch (step) {
        case TextCut::SgrStep::Reset:
            state->bold = false;
            state->hasFg = false;
            state->hasBg = false;
            break;
        case TextCut::SgrStep::Bold:
            state->bold = true;
            break;
        case TextCut::SgrStep::NotBold:
            state->bold = false;
            break;
        case TextCut::SgrStep::Foreground: {
            const bool bright = code >= 90;
            state->fg = ansiColor(code - (bright ? 90 : 30), bright, state->palette);
            state->hasFg = true;
            break;
        }
        case TextCut::SgrStep::Background: {
            const bool bright = code >= 100;
            state->bg = ansiColor(code - (bright ? 100 : 40), bright, state->palette);
            state->hasBg = true;
            break;
        }
        case TextCut::SgrStep::DefaultForeground:
            state->hasFg = false;
            break;
        case TextCut::SgrStep::DefaultBackground:
            state->hasBg = false;
            break;
        }
    });
    QTextCharFormat format;
    if (state->hasFg)
        format.setForeground(QBrush(state->fg));
    if (state->hasBg)
        format.setBackground(QBrush(state->bg));
    if (state->bold)
        format.setFontWeight(700);
    state->format = format;
}

qsizetype tailStart(const QString &text, qsizetype length)
{
    qsizetype from = qMax(qsizetype(0), text.size() - qMax(qsizetype(0), length));
    if (from > 0 && from < text.size() && text.at(from).isLowSurrogate() && text.at(from - 1).isHighSurrogate())
        --from;
    if (const qsizetype split = splitSequenceAt(text, from); split >= 0)
        from = split;
    return from;
}

} // namespace AnsiTextHelper

#include "ui/terminal/ansitextappend.h"

#include <QPlainTextEdit>
#include <QTextCursor>

namespace AnsiTextHelper {

namespace {

// A sequence's parameters and intermediates; the byte after them ends it.
bool insideSequence(QChar ch)
{
    const char16_t c = ch.unicode();
    return c >= 0x20 && c <= 0x3f;
}

bool endsSequence(QChar ch)
{
    const char16_t c = ch.unicode();
    return c >= 0x40 && c <= 0x7e;
}

bool isIntermediate(QChar ch)
{
    const char16_t c = ch.unicode();
    return c >= 0x20 && c <= 0x2f;
}

// An escape's final byte: from "0" on, as "ESC 7" has it.
bool endsEscape(QChar ch)
{
    const char16_t c = ch.unicode();
    return c >= 0x30 && c <= 0x7e;
}

QList<int> sgrCodes(QStringView params)
{
    QList<int> codes;
    for (const QStringView field : params.split(u';')) {
        bool ok = false;
        const int value = field.toInt(&ok);
        codes.append(ok ? value : 0);
    }
    return codes;
}

} // namespace

void appendAnsi(QPlainTextEdit *edit, const QString &text, State *state)
{
    if (!edit || !state || text.isEmpty())
        return;
    QTextCursor cursor = edit->textCursor();
    cursor.movePosition(QTextCursor::End);
    edit->setTextCursor(cursor);
    insertAnsi(cursor, text, state);
    edit->setTextCursor(cursor);
    edit->ensureCursorVisible();
}

void insertAnsi(QTextCursor &cursor, const QString &text, State *state)
{
    if (!state || text.isEmpty())
        return;
    const qsizetype size = text.size();
    qsizetype p = 0;
    while (p < size) {
        // A CSI runs over its parameters and intermediates; another escape
        // ("ESC ( B" ends every reset tput writes, "ESC =" sets the keypad)
        // over its intermediates. Neither shows.
        const bool csi = text.at(p) == u'\x1b' && p + 1 < size && text.at(p + 1) == u'[';
        if (csi || (text.at(p) == u'\x1b' && p + 1 < size && TextCut::opensEscape(text.at(p + 1)))) {
            qsizetype end = csi ? p + 2 : p + 1;
            while (end < size && (csi ? insideSequence(text.at(end)) : isIntermediate(text.at(end))))
                ++end;
            // Past the bound a held chunk end goes out as text; so does the
            // same sequence in one piece, and every cut shows the same.
            if (end - p > kLongestSequence) {
                const qsizetype next = text.indexOf(u'\x1b', end);
                cursor.insertText(text.sliced(p, (next < 0 ? size : next) - p), state->format);
                p = next < 0 ? size : next;
                continue;
            }
            if (end >= size) {
                // Cut off at the end of the chunk: nothing is carried over.
                cursor.insertText(text.sliced(p), state->format);
                break;
            }
            // Any final byte ends it, not only a letter ("ESC[200~" is
            // whole); a broken one (a line end inside) hides no text after it.
            if (!(csi ? endsSequence(text.at(end)) : endsEscape(text.at(end)))) {
                p = end;
                continue;
            }
            if (csi && text.at(end) == u'm') {
                const QStringView params = QStringView(text).sliced(p + 2, end - p - 2);
                if (TextCut::csiForm(params) == TextCut::CsiForm::Plain)
                    applySgr(state, sgrCodes(params));
            }
            p = end + 1;
            continue;
        }
        qsizetype next = text.indexOf(u'\x1b', p + 1);
        if (next < 0)
            next = size;
        cursor.insertText(text.sliced(p, next - p), state->format);
        p = next;
    }
}

} // namespace AnsiTextHelper

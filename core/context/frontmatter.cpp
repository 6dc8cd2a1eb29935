/*
 * Splits a text into its leading "---" block and the body, and turns the block into typed fields.
 * The block is read line by line, and a field ends up as a text, a boolean or a list of texts. The
 * reader functions then convert a stored value to the type the caller wants, so a caller need not
 * know how the value was written. A separate helper escapes text for the prompt's markup.
 */
#include "core/context/frontmatter.h"

#include <QRegularExpression>

namespace {

// Quotes are stripped, nothing is unescaped.
QString unquote(const QString &text)
{
    const QString t = text.trimmed();
    // A lone quote would match as both opening and closing mark, so it is handled before the pair
    // check. Unequal quotes, as in "a', are kept.
    if (t.size() == 1 && (t == QLatin1String("\"") || t == QLatin1String("'")))
        return {};
    if (t.size() >= 2
        && ((t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
            || (t.startsWith(QLatin1Char('\'')) && t.endsWith(QLatin1Char('\'')))))
        return t.mid(1, t.size() - 2);
    return t;
}

// A small state machine: `key` is the field being read, and at most one of `inList` and `inBlock`
// is true. A list or block text is collected first and stored when a later line ends it, or after
// the loop.
void parseBlock(const QString &block, QMap<QString, QVariant> &fields)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    static const QRegularExpression listItem(QStringLiteral("^\\s*-\\s+(.*)$"));
    QString key;
    QStringList items;
    bool inList = false;
    QString blockText;
    bool inBlock = false;

    const QStringList lines = block.split(lineBreak);
    for (const QString &line : lines) {
        if (inBlock) {
            // Only an unindented line with a colon ends a block text; other lines are joined to it
            // with a space, for "|" as well as ">". So "description: |" followed by "  Finds bugs"
            // and "  fast" gives "Finds bugs fast".
            const bool endsBlock = !line.isEmpty() && !line.at(0).isSpace() && line.contains(QLatin1Char(':'));
            if (endsBlock) {
                if (!key.isEmpty())
                    fields.insert(key, blockText.trimmed());
                blockText.clear();
            } else {
                if (!blockText.isEmpty())
                    blockText.append(QLatin1Char(' '));
                blockText.append(line.trimmed());
                continue;
            }
        }
        const QRegularExpressionMatch item = listItem.match(line);
        if (item.hasMatch()) {
            if (!inList) {
                blockText.clear();
                items.clear();
            }
            items.append(unquote(item.captured(1)));
            inList = true;
            inBlock = false;
            continue;
        }
        // The first line that is not an item closes the list. It is stored under the old key, so
        // this must happen before `key` is reassigned below. A key with neither value nor items
        // stores an empty list.
        if (inList && !key.isEmpty())
            fields.insert(key, items);
        items.clear();

        // The first colon splits the line, so "description: Use when: asked" keeps "Use when:
        // asked". Lines with no colon, or with one at the very start, are skipped.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            inList = false;
            inBlock = false;
            continue;
        }
        key = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        inBlock = false;
        if (value == QLatin1String("|") || value == QLatin1String(">") || value == QLatin1String("|-")
            || value == QLatin1String(">-")) {
            blockText.clear();
            inList = false;
            inBlock = true;
        } else if (value.isEmpty()) {
            items.clear();
            inList = true;
        } else if (value == QLatin1String("true") || value == QLatin1String("True")) {
            fields.insert(key, true);
            inList = false;
        } else if (value == QLatin1String("false") || value == QLatin1String("False")) {
            fields.insert(key, false);
            inList = false;
        } else {
            // Quotes are removed only after the boolean tests, so a quoted "true" is stored as
            // text; boolField() still reads it as true.
            fields.insert(key, unquote(value));
            inList = false;
        }
    }
    // No further line comes to close a list or block that runs to the end, so it is stored here.
    if (inList && !key.isEmpty())
        fields.insert(key, items);
    if (inBlock && !key.isEmpty())
        fields.insert(key, blockText.trimmed());
}

} // namespace

namespace FrontMatter {

// Every early return leaves the whole text as the body and hasFrontMatter false, so a block that
// is never closed is treated as ordinary text.
Document parse(const QString &text)
{
    Document doc;
    doc.body = text;
    if (!text.startsWith(QLatin1String("---")))
        return doc;
    const qsizetype firstBreak = text.indexOf(QLatin1Char('\n'));
    if (firstBreak < 0)
        return doc;
    const qsizetype closing = text.indexOf(QLatin1String("\n---"), firstBreak + 1);
    if (closing < 0)
        return doc;
    const QString block = text.mid(firstBreak + 1, closing - firstBreak - 1);
    // Skips the line break and the three dashes, then at most one line break. In "---\nname:
    // a\n---\nHi" the closing break is at 11, so the body start moves from 15 to 16 and the body
    // is "Hi".
    qsizetype bodyStart = closing + 4;
    if (bodyStart < text.size() && text.at(bodyStart) == QLatin1Char('\n'))
        bodyStart += 1;
    else if (bodyStart + 1 < text.size() && text.at(bodyStart) == QLatin1Char('\r')
             && text.at(bodyStart + 1) == QLatin1Char('\n'))
        bodyStart += 2;
    doc.body = text.mid(bodyStart);
    doc.hasFrontMatter = true;
    parseBlock(block, doc.fields);
    return doc;
}

// The default covers only a missing key; a key stored with an empty text returns that empty text.
QString stringField(const QMap<QString, QVariant> &fields, const QString &key, const QString &defaultValue)
{
    const auto it = fields.constFind(key);
    if (it == fields.constEnd())
        return defaultValue;
    return it->toString();
}

bool boolField(const QMap<QString, QVariant> &fields, const QString &key, bool defaultValue)
{
    const auto it = fields.constFind(key);
    if (it == fields.constEnd())
        return defaultValue;
    if (it->typeId() == QMetaType::Bool)
        return it->toBool();
    // Words such as "yes" and "no" are stored as text and are understood only here; unknown words
    // give the default.
    const QString t = it->toString().trimmed().toLower();
    if (t == QLatin1String("1") || t == QLatin1String("yes") || t == QLatin1String("true"))
        return true;
    if (t == QLatin1String("0") || t == QLatin1String("no") || t == QLatin1String("false"))
        return false;
    return defaultValue;
}

QStringList stringListField(const QMap<QString, QVariant> &fields, const QString &key)
{
    const auto it = fields.constFind(key);
    if (it == fields.constEnd())
        return {};
    if (it->typeId() == QMetaType::QStringList)
        return it->toStringList();
    if (it->canConvert<QVariantList>() && it->typeId() != QMetaType::QString) {
        QStringList out;
        for (const QVariant &v : it->toList())
            out.append(v.toString());
        return out;
    }
    // A single text becomes one item, commas included; callers that want "Read, Grep" split must
    // do so themselves, as parseAgentFile() does.
    const QString t = it->toString().trimmed();
    return t.isEmpty() ? QStringList() : QStringList{t};
}

QString escapeXml(const QString &text)
{
    QString out;
    out.reserve(text.size() + 16);
    // One pass over the source characters, so the "&" of an inserted entity is not escaped again.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&apos;"); break;
        default: out += c;
        }
    }
    return out;
}

} // namespace FrontMatter

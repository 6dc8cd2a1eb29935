/*
 * Turns file bytes into text and normalises what comes out. Reading and editing differ in how they
 * treat malformed input: decodeForReading falls back to windows-1252, decodeUtf8WorkspaceBytes
 * substitutes characters and reports it, and decodeUtf8ForEdit builds on that report to refuse.
 * The remaining helpers work on decoded text, unifying line breaks or removing copied line
 * numbers. No state is kept between calls.
 */
#include "core/text/workspacetext.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

namespace RivodeStrReplace {

namespace {
constexpr QChar kBom(0xFEFF);
}

bool hasNonUtf8Bom(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return false;
    // Plain char may be signed, in which case 0xFF would read as -1 and never equal the constants
    // below.
    const auto b0 = static_cast<unsigned char>(bytes.at(0));
    const auto b1 = static_cast<unsigned char>(bytes.at(1));
    return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
}

QString stripUtf8Bom(const QString &text)
{
    if (text.startsWith(kBom))
        return text.mid(1);
    return text;
}

QString toLineFeeds(QString text)
{
    // CRLF has to go first; replacing CR first would turn each CRLF into two line feeds.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString fileLineFeeds(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Only a final CR is dropped, and only one: "a\rb\r" becomes "a\rb".
    if (text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

QString decodeUtf8WorkspaceBytes(const QByteArray &bytes, QString *error, bool *invalidUtf8)
{
    // Cleared before the UTF-16 check, so a refusal there leaves it false and decodeUtf8ForEdit
    // passes on the UTF-16 message instead of its own.
    if (invalidUtf8)
        *invalidUtf8 = false;
    if (hasNonUtf8Bom(bytes)) {
        if (error)
            *error = QString::fromLatin1(kUtf16BomError);
        return QString();
    }
    QByteArrayView body(bytes);
    if (body.startsWith("\xEF\xBB\xBF"))
        body = body.sliced(3);
    // Keep a second mark for the explicit strip below, so exactly two go;
    // stateless, so a sequence cut at the end counts as malformed.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    if (invalidUtf8)
        *invalidUtf8 = decoder.hasError();
    return stripUtf8Bom(text);
}

QString decodeWindows1252(QByteArrayView bytes)
{
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char c : bytes) {
        // The unsigned value keeps the table index within 0 to 31; bytes outside 0x80-0x9F map to
        // the code point of the same number.
        const uchar byte = uchar(c);
        *out++ = byte >= 0x80 && byte < 0xA0 ? QChar(kHigh[byte - 0x80]) : QChar(byte);
    }
    return text;
}

QString decodeForReading(QByteArrayView bytes, QString *encoding)
{
    // Stateless makes a sequence cut off at the end an error too, so such bytes take the
    // windows-1252 path.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (!decoder.hasError()) {
        if (encoding)
            *encoding = QStringLiteral("utf-8");
        return text;
    }
    if (encoding)
        *encoding = QStringLiteral("windows-1252");
    return decodeWindows1252(bytes);
}

QString decodeUtf8ForEdit(const QByteArray &bytes, QString *error)
{
    bool invalid = false;
    QString text = decodeUtf8WorkspaceBytes(bytes, error, &invalid);
    if (invalid) {
        if (error)
            *error = QString::fromLatin1(kInvalidUtf8EditError);
        return QString();
    }
    return text;
}

QString stripCopiedLineNumberPrefixes(const QString &text)
{
    if (text.isEmpty())
        return text;
    static const QRegularExpression kPipePrefix(QStringLiteral("^[ \\t]*\\d+\\|"));
    static const QRegularExpression kLPrefix(QStringLiteral("^L\\d+:"));
    static const QRegularExpression kLineBreak(QStringLiteral("\\r?\\n"));

    QStringList lines = text.split(kLineBreak);
    int nonBlank = 0;
    int prefixed = 0;
    for (const QString &line : std::as_const(lines)) {
        if (line.trimmed().isEmpty())
            continue;
        ++nonBlank;
        if (kPipePrefix.match(line).hasMatch() || kLPrefix.match(line).hasMatch())
            ++prefixed;
    }
    // With three non-blank lines, two prefixed ones are enough (4 >= 3) but one is not (2 < 3).
    // Text below the threshold is returned with its CRLFs intact, whereas stripped text is joined
    // with LF.
    if (nonBlank == 0 || 2 * prefixed < nonBlank)
        return text;
    for (QString &line : lines) {
        // Both patterns are anchored at the line start, so "1|2|x" loses just "1|".
        line.remove(kPipePrefix);
        line.remove(kLPrefix);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace RivodeStrReplace

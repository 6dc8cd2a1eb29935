#include "core/localapiclient/jsontext.h"

#include "core/app/hexdigit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QUtf8StringView>

#include <cctype>
#include <cstring>

namespace {
// Top-level strings shorter than this are left to Qt's reader.
constexpr qsizetype kLongString = 65536;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Past the bytes from `p` that a JSON string holds as they are (no quote,
// backslash or control character), eight at a time: a file of tens of MiB
// is mostly such runs.
const char *plainRunEnd(const char *p, const char *end)
{
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        // A byte below 0x20, or equal to '"' or '\\', sets its high bit here
        // (bytes of 0x80 and above never do).
        const quint64 low = (word - ones * 0x20) & ~word;
        const quint64 quote = word ^ (ones * quint64('"'));
        const quint64 slash = word ^ (ones * quint64('\\'));
        const quint64 found = (low | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs;
        if (found)
            break;
        p += 8;
    }
    while (p < end && uchar(*p) >= 0x20 && *p != '"' && *p != '\\')
        ++p;
    return p;
}

struct Cursor {
    const char *p;
    const char *end;

    void skipBlanks()
    {
        while (p < end && isBlank(*p))
            ++p;
    }
    // Past the closing quote of the string at `p`; false if it never closes.
    // `escapes` tells whether a backslash came in it.
    bool skipString(bool *escapes)
    {
        ++p;
        *escapes = false;
        while (p < end) {
            p = plainRunEnd(p, end);
            if (p >= end)
                break;
            const char c = *p;
            if (c == '"') {
                ++p;
                return true;
            }
            if (c == '\\') {
                *escapes = true;
                p += 2;
                continue;
            }
            ++p;
        }
        return false;
    }
    // Past a value other than a string; its exact form is Qt's reader's to
    // judge, only the strings in it are read to find where it ends.
    bool skipValue()
    {
        if (p < end && (*p == '{' || *p == '[')) {
            int depth = 0;
            bool escapes = false;
            while (p < end) {
                const char c = *p;
                if (c == '"') {
                    if (!skipString(&escapes))
                        return false;
                    continue;
                }
                ++p;
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return true;
            }
            return false;
        }
        const char *start = p;
        while (p < end && (std::isalnum(uchar(*p)) || *p == '+' || *p == '-' || *p == '.'))
            ++p;
        return p > start;
    }
};

struct LongString {
    QString name;
    qsizetype begin = 0; // the opening quote
    qsizetype end = 0;   // past the closing quote
};

// The body of a JSON string (between its quotes) as text; false for what
// only Qt's reader may judge.
bool appendRun(QByteArray &bytes, const char *p, const char *stop)
{
    // No quote comes before the string's end: what stops the run early is
    // a control character.
    if (plainRunEnd(p, stop) != stop)
        return false;
    bytes.append(p, stop - p);
    return true;
}

// The body of a JSON string (between its quotes) as UTF-8; false for what
// only Qt's reader may judge.
bool decodeString(const char *p, const char *end, QByteArray *out)
{
    QByteArray bytes;
    bytes.reserve(end - p);
    while (p < end) {
        const char *slash = static_cast<const char *>(std::memchr(p, '\\', size_t(end - p)));
        if (!appendRun(bytes, p, slash ? slash : end))
            return false;
        if (!slash)
            break;
        if (slash + 1 >= end)
            return false;
        p = slash + 2;
        switch (slash[1]) {
        case '"': bytes.append('"'); break;
        case '\\': bytes.append('\\'); break;
        case '/': bytes.append('/'); break;
        case 'b': bytes.append('\b'); break;
        case 'f': bytes.append('\f'); break;
        case 'n': bytes.append('\n'); break;
        case 'r': bytes.append('\r'); break;
        case 't': bytes.append('\t'); break;
        case 'u': {
            if (end - slash < 6)
                return false;
            uint code = 0;
            for (int i = 2; i < 6; ++i) {
                const int digit = hexDigitValue(slash[i]);
                if (digit < 0)
                    return false;
                code = code * 16 + uint(digit);
            }
            // Surrogates, paired or not, are Qt's reader's.
            if (code >= 0xD800 && code <= 0xDFFF)
                return false;
            bytes.append(QString(QChar(char16_t(code))).toUtf8());
            p = slash + 6;
            break;
        }
        default:
            return false;
        }
    }
    if (!QUtf8StringView(bytes).isValidUtf8())
        return false;
    *out = std::move(bytes);
    return true;
}

bool qtParse(const QByteArray &text, QJsonObject *out)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *out = document.object();
    return true;
}
} // namespace

QByteArray JsonText::quoted(QByteArrayView utf8)
{
    QByteArray out;
    out.reserve(utf8.size() + utf8.size() / 16 + 2);
    appendQuoted(out, utf8);
    return out;
}

void JsonText::appendQuoted(QByteArray &out, QByteArrayView utf8)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    const char *p = utf8.data();
    const char *const end = p + utf8.size();
    while (p < end) {
        const char *run = p;
        p = plainRunEnd(p, end);
        out.append(run, p - run);
        if (p == end)
            break;
        const char c = *p++;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00").append(hex[uchar(c) >> 4]).append(hex[uchar(c) & 0xf]);
        }
    }
    out.append('"');
}

bool JsonText::parseObject(const QByteArray &text, QJsonObject *out)
{
    return parseObject(text, out, {}, nullptr);
}

bool JsonText::parseObject(const QByteArray &text, QJsonObject *out, QLatin1StringView bytesName, QByteArray *bytes)
{
    if (bytes)
        *bytes = QByteArray();
    if (text.size() < kLongString)
        return qtParse(text, out);
    Cursor cursor{text.constData(), text.constData() + text.size()};
    QList<LongString> longs;
    QSet<QString> names;
    bool plain = false;
    cursor.skipBlanks();
    if (cursor.p < cursor.end && *cursor.p == '{') {
        ++cursor.p;
        plain = true;
        for (;;) {
            cursor.skipBlanks();
            if (cursor.p >= cursor.end || *cursor.p != '"') {
                plain = cursor.p < cursor.end && *cursor.p == '}' && names.isEmpty();
                break;
            }
            const char *nameStart = cursor.p;
            bool escapes = false;
            if (!cursor.skipString(&escapes) || escapes) {
                plain = false;
                break;
            }
            const QString name = QString::fromUtf8(nameStart + 1, cursor.p - nameStart - 2);
            if (names.contains(name)) {
                plain = false;
                break;
            }
            names.insert(name);
            cursor.skipBlanks();
            if (cursor.p >= cursor.end || *cursor.p != ':') {
                plain = false;
                break;
            }
            ++cursor.p;
            cursor.skipBlanks();
            const char *valueStart = cursor.p;
            if (cursor.p < cursor.end && *cursor.p == '"') {
                if (!cursor.skipString(&escapes)) {
                    plain = false;
                    break;
                }
                if (cursor.p - valueStart >= kLongString)
                    longs.append({name, valueStart - text.constData(), cursor.p - text.constData()});
            } else if (!cursor.skipValue()) {
                plain = false;
                break;
            }
            cursor.skipBlanks();
            if (cursor.p < cursor.end && *cursor.p == ',') {
                ++cursor.p;
                continue;
            }
            plain = cursor.p < cursor.end && *cursor.p == '}';
            break;
        }
    }
    if (!plain || longs.isEmpty())
        return qtParse(text, out);

    // The rest, with each long string as "", is Qt's reader's to judge.
    QByteArray rest;
    QList<QByteArray> decoded;
    qsizetype at = 0;
    for (const LongString &item : std::as_const(longs)) {
        QByteArray value;
        if (!decodeString(text.constData() + item.begin + 1, text.constData() + item.end - 1, &value))
            return qtParse(text, out);
        decoded.append(std::move(value));
        rest.append(text.constData() + at, item.begin - at).append("\"\"");
        at = item.end;
    }
    rest.append(text.constData() + at, text.size() - at);
    QJsonObject object;
    if (!qtParse(rest, &object))
        return false;
    for (qsizetype i = 0; i < longs.size(); ++i) {
        if (bytes && longs.at(i).name == bytesName) {
            *bytes = decoded.at(i);
            object.remove(longs.at(i).name);
        } else {
            // Drops a leading byte-order mark, as Qt's reader does.
            object.insert(longs.at(i).name, QString::fromUtf8(decoded.at(i)));
        }
    }
    *out = object;
    return true;
}

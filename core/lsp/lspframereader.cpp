/*
 * Cuts a byte stream into JSON messages framed by a Content-Length header. Bytes are added with
 * append, and next is then called until it returns false, since one chunk may hold several
 * messages or only part of one. Offsets into the buffer remember how far the reading got between
 * calls. An oversized message drops the buffer, after which append and next do nothing until clear
 * is called.
 */
#include "core/lsp/lspframereader.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

constexpr char kSeparator[] = "\r\n\r\n";
constexpr qsizetype kSeparatorSize = 4;
constexpr char kLengthKey[] = "content-length:";
constexpr qsizetype kLengthKeySize = 15;

} // namespace

bool LspFrameReader::isLengthLine(QByteArrayView line)
{
    return line.size() >= kLengthKeySize
        && line.first(kLengthKeySize).compare(QByteArrayView(kLengthKey), Qt::CaseInsensitive) == 0;
}

qint64 LspFrameReader::announcedLength(QByteArrayView header)
{
    qint64 length = -1;
    qsizetype start = 0;
    while (start <= header.size()) {
        qsizetype end = header.indexOf('\n', start);
        if (end < 0)
            end = header.size();
        const QByteArrayView line = header.sliced(start, end - start).trimmed();
        if (isLengthLine(line)) {
            bool ok = false;
            const qint64 value = line.sliced(kLengthKeySize).trimmed().toLongLong(&ok, 10);
            // An unreadable number counts as 0, so the header is consumed with an empty body that
            // fails to parse and is skipped. If the key repeats, the last line wins.
            length = ok ? value : 0;
        }
        start = end + 1;
    }
    return length;
}

void LspFrameReader::append(const QByteArray &bytes)
{
    if (!m_overflowed)
        m_buffer.append(bytes);
}

void LspFrameReader::overflow()
{
    clear();
    m_overflowed = true;
}

void LspFrameReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
    m_scanFrom = 0;
    m_bodyStart = -1;
    m_bodyLength = 0;
    m_overflowed = false;
}

void LspFrameReader::compact()
{
    if (m_pos == 0)
        return;
    // The offsets shift with the bytes: with m_pos 100 and m_bodyStart 130, the body then starts
    // at 30. A start of -1 means no header is pending and stays.
    m_buffer.remove(0, m_pos);
    m_scanFrom = qMax<qsizetype>(0, m_scanFrom - m_pos);
    if (m_bodyStart >= 0)
        m_bodyStart -= m_pos;
    m_pos = 0;
}

bool LspFrameReader::next(QJsonObject *message)
{
    if (m_overflowed)
        return false;
    for (;;) {
        if (m_bodyStart < 0) {
            const qsizetype sep = m_buffer.indexOf(QByteArrayView(kSeparator, kSeparatorSize), qMax(m_pos, m_scanFrom));
            if (sep < 0) {
                // The last three bytes may begin a separator split between two chunks: with 50
                // bytes buffered, the next search starts at 47.
                m_scanFrom = qMax(m_pos, m_buffer.size() - (kSeparatorSize - 1));
                compact();
                if (m_buffer.size() > kMaxMessageBytes)
                    overflow();
                return false;
            }
            const qint64 length = announcedLength(QByteArrayView(m_buffer).sliced(m_pos, sep - m_pos));
            m_scanFrom = sep + kSeparatorSize;
            if (length < 0) {
                m_pos = sep + kSeparatorSize;
                continue;
            }
            // The limit covers header and body together. Subtracting on this side keeps a huge
            // announced length from overflowing a sum.
            if (length > kMaxMessageBytes - (sep + kSeparatorSize - m_pos)) {
                overflow();
                return false;
            }
            m_bodyStart = sep + kSeparatorSize;
            m_bodyLength = length;
        }
        if (m_buffer.size() - m_bodyStart < m_bodyLength) {
            compact();
            return false;
        }
        const qsizetype bodyStart = m_bodyStart;
        const qsizetype bodyLength = qsizetype(m_bodyLength);
        // The offsets move on before parsing, so a body that is no JSON object is skipped and
        // cannot block the messages behind it.
        m_pos = bodyStart + bodyLength;
        m_scanFrom = m_pos;
        m_bodyStart = -1;
        m_bodyLength = 0;
        QJsonParseError error;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromRawData(m_buffer.constData() + bodyStart, bodyLength), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            continue;
        *message = doc.object();
        return true;
    }
}

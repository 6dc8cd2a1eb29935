/*
 * Keeps a short list of refused downloads behind one mutex and hands out copies, never references
 * into it. What is shown of an entry is worked out once, when it is added, before the lock is
 * taken. Each change emits `changed` only after the lock is released: the mutex is not recursive,
 * so a directly connected slot that calls pending() would otherwise deadlock.
 */
#include "core/browser/browserdownloads.h"

#include <QMutexLocker>
#include <QUrl>

QList<RefusedDownload> BrowserDownloads::pending() const
{
    QMutexLocker lock(&m_mutex);
    return m_pending;
}

int BrowserDownloads::dropped() const
{
    QMutexLocker lock(&m_mutex);
    return m_dropped;
}

// `out` may be null to ask only whether the entry is there; it is left untouched when the id is
// not found.
bool BrowserDownloads::find(quint64 id, RefusedDownload *out) const
{
    QMutexLocker lock(&m_mutex);
    for (const RefusedDownload &download : m_pending) {
        if (download.id == id) {
            if (out)
                *out = download;
            return true;
        }
    }
    return false;
}

quint64 BrowserDownloads::add(const QString &url, const QString &suggestedName, const QString &pageUrl,
                              const QString &browserContext)
{
    RefusedDownload download;
    download.url = url;
    download.browserContext = browserContext;
    download.fileName = cleanFileName(suggestedName, url);
    download.site = siteOf(url, pageUrl);
    const QString scheme = QUrl(url).scheme().toLower();
    download.fetchable = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    {
        // The id is given under the same lock as the append, so ids rise in list order even when
        // several threads add.
        QMutexLocker lock(&m_mutex);
        download.id = m_next++;
        m_pending.append(download);
        // A page that fires downloads in a loop keeps the list short.
        while (m_pending.size() > kKept) {
            // With 20 kept, the 21st entry pushes out the oldest and the count becomes 1.
            m_pending.removeFirst();
            ++m_dropped;
        }
    }
    emit changed();
    return download.id;
}

void BrowserDownloads::dismiss(quint64 id)
{
    {
        QMutexLocker lock(&m_mutex);
        for (qsizetype i = 0; i < m_pending.size(); ++i) {
            if (m_pending.at(i).id == id) {
                m_pending.removeAt(i);
                break;
            }
        }
        if (m_pending.isEmpty())
            m_dropped = 0;
    }
    emit changed();
}

void BrowserDownloads::dismissAll()
{
    {
        QMutexLocker lock(&m_mutex);
        m_pending.clear();
        m_dropped = 0;
    }
    emit changed();
}

QString BrowserDownloads::cleanFileName(const QString &suggested, const QString &url)
{
    QString name = suggested;
    const QUrl address(url);
    // A data: or blob: address holds no name of a file.
    if (name.trimmed().isEmpty() && address.scheme().startsWith(QLatin1String("http"), Qt::CaseInsensitive))
        name = address.fileName();
    // Both separators count on every platform. Without either, both searches give -1 and the name
    // is kept from position 0.
    name = name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    QString out;
    for (const QChar c : std::as_const(name)) {
        // Control and direction marks would let a name show as another.
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            continue;
        out.append(c);
    }
    while (!out.isEmpty() && (out.front().isSpace() || out.front() == QLatin1Char('.')))
        out.remove(0, 1);
    while (!out.isEmpty() && (out.back().isSpace() || out.back() == QLatin1Char('.')))
        out.chop(1);
    if (out.size() > 120)
        out = out.left(120);
    // A name such as ".." is trimmed to nothing and becomes "download".
    return out.isEmpty() ? QStringLiteral("download") : out;
}

QString BrowserDownloads::siteOf(const QString &url, const QString &pageUrl)
{
    QUrl address(url);
    // The path of a blob: address is itself an address that begins with the origin, so it is
    // parsed again for its host. An opaque origin reads "null" there, gives no host, and falls
    // through to the page's.
    if (address.scheme().compare(QLatin1String("blob"), Qt::CaseInsensitive) == 0)
        address = QUrl(address.path());
    if (address.host().isEmpty())
        address = QUrl(pageUrl);
    return address.host();
}

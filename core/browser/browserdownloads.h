#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

// A download the agent's browser refused, as the user is shown it.
struct RefusedDownload {
    quint64 id = 0;
    // The name to show and to offer, without folders or control marks.
    QString fileName;
    // The site it came from ("" when none is known).
    QString site;
    QString url;
    // An http(s) address the program can fetch again when the user asks;
    // a blob: or data: download lived in the page alone.
    bool fetchable = false;
    // The browser context of the page that started it ("" for the user's):
    // fetched again there, with that page's cookies, not the user's.
    QString browserContext;
};

// The refused downloads waiting for the user's word, newest last. The
// browser's engine adds to it; the Browser page lists it and alone asks for
// a download (no tool reaches it). Thread-safe; `changed` may come from the
// engine's thread.
class BrowserDownloads final : public QObject {
    Q_OBJECT

public:
    // Kept at most; older ones are counted in `dropped` instead.
    static constexpr int kKept = 20;

    [[nodiscard]] QList<RefusedDownload> pending() const;
    // How many were refused beyond those kept since the list was last empty.
    [[nodiscard]] int dropped() const;
    [[nodiscard]] bool find(quint64 id, RefusedDownload *out) const;

    // `pageUrl` is the page that started it, for its site; `browserContext`
    // the context it ran in.
    quint64 add(const QString &url, const QString &suggestedName, const QString &pageUrl,
                const QString &browserContext = QString());
    void dismiss(quint64 id);
    void dismissAll();

    // The name shown and offered for a download: its last path part, no
    // control or direction marks, no blanks or dots at its ends. Pure.
    [[nodiscard]] static QString cleanFileName(const QString &suggested, const QString &url);
    // The host a download came from: the blob's own origin, else the page's
    // for a data: address. Pure.
    [[nodiscard]] static QString siteOf(const QString &url, const QString &pageUrl);

signals:
    void changed();

private:
    mutable QMutex m_mutex;
    QList<RefusedDownload> m_pending;
    int m_dropped = 0;
    quint64 m_next = 1;
};

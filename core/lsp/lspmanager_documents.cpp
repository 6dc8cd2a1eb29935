/*
 * Tracks the documents open in the editor, passes their text to the language servers and stores
 * the diagnostics the servers publish. A change is saved in m_openDocs at once but reaches the
 * server only after a quiet period, through one timer per document. With a remote endpoint, the
 * open, change, save and close events go through remoteSync() instead of a local LspClient.
 * Diagnostics come in through onClientDiagnostics(), which filters and limits them before it
 * stores them, and listeners hear of changes through a signal that may be delayed by a timer.
 */
#include "core/lsp/lspclient.h"
#include "core/lsp/lspmanager.h"

#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int kChangeDebounceMs = 400;
// What a server's diagnostics may hold in memory: a server that publishes for
// ever more documents, or huge messages, must not grow the program without end.
constexpr qsizetype kMostDiagnosedDocuments = 2000;
constexpr qsizetype kMostDiagnosticsPerDocument = 500;
constexpr qsizetype kMostDiagnosticMessageChars = 4000;

} // namespace

// With asGiven only the separators are unified. Making a path of another host absolute here could
// alter it: on Windows, Qt would turn "/home/a" into "C:/home/a" and the key would no longer
// match.
QString LspManager::docKeyOf(const QString &path, bool asGiven)
{
    const QString key = QDir::fromNativeSeparators(path);
    return asGiven ? key : QFileInfo(key).absoluteFilePath();
}

QString LspManager::canonicalDocPath(const QString &path) const
{
    return docKeyOf(path, hasRemoteEndpoint() || (m_workspace && m_workspace->handle().isSsh()));
}

bool LspManager::isDocumentOpen(const QString &path) const
{
    return m_openDocs.contains(canonicalDocPath(path));
}

// Returns 0 for a document that is not open. Each opening takes a new number, so a caller that
// kept one can tell that the document was closed or reopened since.
quint64 LspManager::documentOpenGeneration(const QString &path) const
{
    const auto it = m_openDocs.constFind(canonicalDocPath(path));
    return it == m_openDocs.cend() ? 0 : it->openGeneration;
}

// A path whose language is unknown is not tracked at all, so isDocumentOpen() stays false for it
// and no server hears of it.
void LspManager::documentOpened(const QString &path, const QString &text, bool textTruncated)
{
    const QString key = canonicalDocPath(path);
    const QString languageId = languageIdForPath(key);
    if (languageId.isEmpty())
        return;
    OpenDoc doc;
    doc.uri = fileUri(key);
    doc.languageId = languageId;
    doc.serverId = serverIdForLanguage(languageId);
    doc.version = 1;
    doc.text = text;
    doc.truncated = textTruncated;
    doc.openGeneration = ++m_lastOpenGeneration;
    const auto previous = m_openDocs.constFind(key);
    const bool reopened = previous != m_openDocs.cend();
    // Copied before the insert below, which overwrites the entry that the iterator points at.
    const QString previousServer = reopened ? previous->serverId : QString();
    m_openDocs.insert(key, doc);
    if (hasRemoteEndpoint()) {
        remoteSync(QStringLiteral("open"), key, text, textTruncated);
        return;
    }
    // A second didOpen for one document is a protocol error: close the old one first.
    if (reopened) {
        LspClient *old = m_clients.value(previousServer, nullptr);
        if (old && old->isReady())
            old->didClose(doc.uri);
    }
    LspClient *client = clientForLanguage(languageId);
    if (client && client->isReady())
        client->didOpen(doc.uri, languageId, text, 1);
}

// Stores the text now and restarts the timer, so the server gets one update 400 ms after the last
// change. The version counts calls, not messages: three quick changes to a new document send one
// didChange with version 4.
void LspManager::documentChanged(const QString &path, const QString &text)
{
    const QString key = canonicalDocPath(path);
    auto it = m_openDocs.find(key);
    if (it == m_openDocs.end()) {
        documentOpened(key, text);
        return;
    }
    it->text = text;
    ++it->version;
    it->changePending = true;
    QTimer *timer = m_changeTimers.value(key, nullptr);
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(kChangeDebounceMs);
        // Captures the key, not the iterator: by the time the timer fires, the document may be
        // closed or the hash rearranged.
        connect(timer, &QTimer::timeout, this, [this, key] { flushPendingChange(key); });
        m_changeTimers.insert(key, timer);
    }
    timer->start();
}

void LspManager::flushPendingChange(const QString &key)
{
    const auto it = m_openDocs.find(key);
    if (it == m_openDocs.end() || !it->changePending)
        return;
    // A server that is not ready gets the whole text when it opens the document.
    it->changePending = false;
    if (hasRemoteEndpoint()) {
        remoteSync(QStringLiteral("change"), key, it->text, it->truncated);
        return;
    }
    LspClient *client = clientForLanguage(it->languageId);
    if (client && client->isReady())
        client->didChange(it->uri, it->text, it->version);
}

// Flushes at once instead of waiting for the timer, which then finds changePending false and sends
// nothing. Only a remote endpoint is told of the save itself; the text parameter is the fallback
// for a document that is not tracked because its language is unknown.
void LspManager::documentSaved(const QString &path, const QString &text)
{
    documentChanged(path, text);
    const QString key = canonicalDocPath(path);
    flushPendingChange(key);
    if (hasRemoteEndpoint()) {
        const auto it = m_openDocs.constFind(key);
        if (it != m_openDocs.cend())
            remoteSync(QStringLiteral("save"), key, it->text, it->truncated);
        else
            remoteSync(QStringLiteral("save"), key, text);
    }
}

// A change still waiting for its timer is dropped, not sent, since the server is about to forget
// the document.
void LspManager::documentClosed(const QString &path)
{
    const QString key = canonicalDocPath(path);
    const auto it = m_openDocs.constFind(key);
    if (it == m_openDocs.cend())
        return;
    if (QTimer *timer = m_changeTimers.take(key)) {
        timer->stop();
        timer->deleteLater();
    }
    if (hasRemoteEndpoint()) {
        remoteSync(QStringLiteral("close"), key, QString());
    } else {
        LspClient *client = clientForLanguage(it->languageId);
        if (client && client->isReady())
            client->didClose(it->uri);
    }
    m_openDocs.remove(key);
    m_diagnosticsByPath.remove(key);
    // Stamp 0 means that the path has none. The list, the stamp and the order entry of a path must
    // go together, or the eviction in onClientDiagnostics() would meet stale entries.
    if (const quint64 stamp = m_diagnosticsStamp.take(key))
        m_diagnosticsOrder.erase(stamp);
    emitDiagnosticsDebounced();
}

void LspManager::reOpenDocumentsFor(const QString &serverId)
{
    LspClient *client = m_clients.value(serverId, nullptr);
    if (!client || !client->isReady())
        return;
    for (auto it = m_openDocs.begin(); it != m_openDocs.end(); ++it) {
        if (it->serverId == serverId) {
            client->didOpen(it->uri, it->languageId, it->text, it->version);
            // The didOpen above carried the newest text and version, so a pending timer must not
            // send them a second time.
            it->changePending = false;
        }
    }
}

// A list replaces what was stored for its document, and an empty list clears it. Only an empty
// list needs the URI for its path; otherwise the first diagnostic supplies it for all entries.
void LspManager::onClientDiagnostics(const QString &, const QString &uri, const QList<LspDiagnostic> &diagnostics)
{
    QString path;
    if (!diagnostics.isEmpty()) {
        path = diagnostics.first().absolutePath;
    } else {
        const QString local = QUrl(uri, QUrl::StrictMode).toLocalFile();
        if (!local.isEmpty())
            path = QFileInfo(local).absoluteFilePath();
    }
    if (path.isEmpty())
        return;
    // Only the workspace's documents are kept: a server may publish for any file it reads.
    const QStringList roots = m_workspace && m_workspace->isOpen() ? m_workspace->allRoots() : QStringList();
    if (PathGuard::owningRoot(QDir::cleanPath(path), roots).isEmpty())
        return;
    if (diagnostics.isEmpty()) {
        if (const quint64 stamp = m_diagnosticsStamp.take(path))
            m_diagnosticsOrder.erase(stamp);
        if (m_diagnosticsByPath.remove(path) > 0)
            emitDiagnosticsDebounced();
        return;
    }
    const QString root = m_workspace ? m_workspace->root() : QString();
    QList<LspDiagnostic> copy = diagnostics.first(std::min(diagnostics.size(), kMostDiagnosticsPerDocument));
    for (LspDiagnostic &d : copy) {
        d.absolutePath = path;
        d.relativePath = root.isEmpty() ? QFileInfo(path).fileName() : QDir(root).relativeFilePath(path);
        if (d.message.size() > kMostDiagnosticMessageChars)
            d.message = d.message.left(kMostDiagnosticMessageChars) + QStringLiteral("\u2026");
    }
    // At the cap, a document no one has open makes room: the open ones are the ones looked at.
    // The oldest such document, so that which one goes does not hang on the hash order.
    if (!m_diagnosticsByPath.contains(path) && m_diagnosticsByPath.size() >= kMostDiagnosedDocuments) {
        for (auto it = m_diagnosticsOrder.begin(); it != m_diagnosticsOrder.end(); ++it) {
            if (!m_openDocs.contains(canonicalDocPath(it->second))) {
                m_diagnosticsByPath.remove(it->second);
                m_diagnosticsStamp.remove(it->second);
                m_diagnosticsOrder.erase(it);
                break;
            }
        }
        // Still full means that the stored documents are all open, so the new one is dropped.
        if (m_diagnosticsByPath.size() >= kMostDiagnosedDocuments)
            return;
    }
    // Publishing again moves the document to the newest end, so age is counted from its last
    // publication, not its first.
    if (const quint64 stamp = m_diagnosticsStamp.value(path))
        m_diagnosticsOrder.erase(stamp);
    m_diagnosticsStamp.insert(path, ++m_diagnosticsSeq);
    m_diagnosticsOrder.emplace(m_diagnosticsSeq, path);
    m_diagnosticsByPath.insert(path, copy);
    emitDiagnosticsDebounced();
}

// Without a timer the signal goes out at once; with one, each call restarts the wait.
void LspManager::emitDiagnosticsDebounced()
{
    if (m_diagnosticsTimer)
        m_diagnosticsTimer->start();
    else
        emit diagnosticsChanged();
}

QList<LspDiagnostic> LspManager::diagnosticsFor(const QString &path) const
{
    return m_diagnosticsByPath.value(canonicalDocPath(path));
}

QList<QString> LspManager::diagnosticPaths() const
{
    return m_diagnosticsByPath.keys();
}

// Sorted by severity value, then path, then line, because the stored lists come in no useful
// order.
QList<LspDiagnostic> LspManager::allDiagnostics() const
{
    QList<LspDiagnostic> all;
    for (const QList<LspDiagnostic> &list : m_diagnosticsByPath)
        all += list;
    std::sort(all.begin(), all.end(), [](const LspDiagnostic &a, const LspDiagnostic &b) {
        if (a.severity != b.severity)
            return a.severity < b.severity;
        const int byPath = QString::compare(a.relativePath, b.relativePath, Qt::CaseSensitive);
        if (byPath != 0)
            return byPath < 0;
        return a.line < b.line;
    });
    return all;
}

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/app/ownerfolder.h"
#include "core/app/standardstreams.h"
#include "core/browser/browserengine.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QStandardPaths>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kNavigateMs = 15000;
// How long a navigation waits on the page it leaves before asking whether
// that page holds on to the tab.
constexpr int kLeaveMs = 3000;
constexpr int kHistoryRetryMs = 1000;
// Documents begun within the window that make a page one that reloads itself.
constexpr int kReloadingDocuments = 4;
constexpr int kReloadingWindowMs = 2000;
constexpr int kLoadWaitMs = 8000;
constexpr int kLoadPumpMs = 200;
constexpr int kTabCommandMs = 4000;
constexpr int kRawCommandMs = 20000;
constexpr int kGateMs = 8000;
constexpr qsizetype kMaxInlineReply = 32768;
constexpr int kDownloadNoticeMs = 1500;
// How long a page may take to run a trivial script before it counts as busy.
constexpr int kProbeMs = 2500;
// A picture for the editor's canvas page; a page that cannot draw in this
// time is shown as it last was.
constexpr int kLiveCaptureMs = 3000;
constexpr qint64 kMaxCanvasState = 8LL * 1024 * 1024;

QString stringArg(const QJsonObject &args, const char *key)
{
    return args.value(QLatin1String(key)).toString();
}

// A list index: a whole number that fits, or -1 (out of range for any list).
int readIndex(const QJsonValue &value)
{
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > 1e6)
        return -1;
    return int(d);
}

bool isFileUrl(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0;
}

// Files served to a page whole; a bigger one is not shown.
constexpr qint64 kMaxServedFile = 64LL * 1024 * 1024;
// What a tab keeps of the files served to its page, encoded.
constexpr qsizetype kMaxKeptServed = 96LL * 1024 * 1024;
// What the copies of the files served to one conversation's tabs may take
// on disk at once.
constexpr qint64 kMaxCopiedPerConversation = 512LL * 1024 * 1024;

// When this process began, in seconds since the epoch: files of ours older
// than that were left by one before it.
qint64 servedProcessStart()
{
    static const qint64 at = [] {
        const qint64 fallback = QDateTime::currentSecsSinceEpoch();
        QFile self(QStringLiteral("/proc/self/stat"));
        QFile system(QStringLiteral("/proc/stat"));
        if (!self.open(QIODevice::ReadOnly) || !system.open(QIODevice::ReadOnly))
            return fallback;
        const QByteArray stat = self.readAll();
        // The fields after the name in brackets; the start is the 22nd field.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        qint64 boot = 0;
        for (const QByteArray &line : system.readAll().split('\n')) {
            if (line.startsWith("btime "))
                boot = line.mid(6).trimmed().toLongLong();
        }
        const long ticks = ::sysconf(_SC_CLK_TCK);
        bool ok = false;
        const qint64 since = fields.size() > 19 ? fields.at(19).toLongLong(&ok) : 0;
        if (!ok || boot <= 0 || ticks <= 0)
            return fallback;
        return boot + since / ticks;
    }();
    return at;
}

// The whole regular file behind `fd`, at most `maxBytes`.
std::optional<QByteArray> readOpenFile(int fd, qint64 maxBytes)
{
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        if (bytes.size() + n > maxBytes)
            return std::nullopt;
        bytes.append(buffer, n);
    }
}

// A plain page that lists the open folder `fd`, links relative to it.
QByteArray folderListing(int fd, const QString &path)
{
    QStringList names;
    const int listFd = ::dup(fd);
    if (DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == ".." || names.size() >= 5000)
                continue;
            struct stat st;
            const bool folder = ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            names.append(QFile::decodeName(name) + (folder ? QStringLiteral("/") : QString()));
        }
        ::closedir(dir);
    } else if (listFd >= 0) {
        ::close(listFd);
    }
    names.sort();
    const QString shown = path.toHtmlEscaped();
    QString html = QStringLiteral("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Index of %1</title></head>"
                                  "<body><h1>Index of %1</h1><ul>")
                       .arg(shown);
    for (const QString &name : std::as_const(names))
        html += QStringLiteral("<li><a href='%1'>%2</a></li>")
                    .arg(QString::fromLatin1(QUrl::toPercentEncoding(name, "/")).toHtmlEscaped(), name.toHtmlEscaped());
    html += QStringLiteral("</ul></body></html>");
    return html.toUtf8();
}

// The kinds of request Chromium answers for a file page from the disk: its
// document and frames, and what they show (styles, scripts, pictures, fonts,
// sound and video). Everything else a page asks for (fetch, XHR, workers,
// tracks, prefetches) another file's origin refuses.
bool fileResourceServed(const QString &type)
{
    static const QStringList kServed{QStringLiteral("Document"), QStringLiteral("Stylesheet"),
                                     QStringLiteral("Script"),   QStringLiteral("Image"),
                                     QStringLiteral("Font"),     QStringLiteral("Media")};
    return kServed.contains(type);
}

// Whether the request is one Chromium's file loader answers itself: a plain
// GET, not one in CORS mode (it carries the page's Origin, as a module
// script or a picture marked crossorigin do), which a file page's opaque
// origin never passes.
bool plainFileRequest(const QJsonObject &request)
{
    if (request.value(QStringLiteral("method")).toString() != QLatin1String("GET"))
        return false;
    const QJsonObject headers = request.value(QStringLiteral("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(QLatin1String("Origin"), Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

// Tools that act in the page (input, script, the lock that lets computer
// use drive it), as against those that only look at it.
// The answer to an agent acting in, closing or selecting a tab of the user's.
ToolResult userTabRefused()
{
    return ToolResult::fail(
        403, QStringLiteral("user_tab"),
        QStringLiteral("This tab is the user's and runs with the user's cookies and storage, so you cannot act in "
                       "it unless the user locks it for you. Call browser_navigate with its address to open the "
                       "page in a tab of your own."));
}

bool actsInPage(const QString &name, const QJsonObject &args)
{
    static const QStringList kActing{
        QStringLiteral("browser_click"),         QStringLiteral("browser_mouse_click_xy"),
        QStringLiteral("browser_fill"),          QStringLiteral("browser_type"),
        QStringLiteral("browser_select_option"), QStringLiteral("browser_press_key"),
        QStringLiteral("browser_scroll"),        QStringLiteral("browser_drag"),
        QStringLiteral("browser_cdp")};
    if (name == QLatin1String("browser_lock"))
        return args.value(QStringLiteral("action")).toString() == QLatin1String("lock");
    return kActing.contains(name);
}

void collectFrameUrls(const QJsonObject &tree, QStringList *urls)
{
    urls->append(tree.value(QStringLiteral("frame")).toObject().value(QStringLiteral("url")).toString());
    for (const QJsonValue &child : tree.value(QStringLiteral("childFrames")).toArray())
        collectFrameUrls(child.toObject(), urls);
}

} // namespace

bool BrowserAutomation::Engine::fileUrlReadable(const QUrl &url) const
{
    return gateFile(url, false).allowed;
}

GatedFile BrowserAutomation::Engine::gateFile(const QUrl &url, bool read, bool keepOpen) const
{
    GatedFile out;
    if (!workspaceService || !isFileUrl(url))
        return out;
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return out;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return out;
    const QString exact = QDir::cleanPath(path);
    // The path as Chromium would open it, never one the resolver maps in.
    QString owner;
    for (const QString &root : workspaceService->allRoots()) {
        if (!root.isEmpty() && filePathInsideRoot(exact, root) && root.size() > owner.size())
            owner = root;
    }
    if (owner.isEmpty())
        return out;
    const PathResolveResult resolved = workspaceService->resolvePath(exact, PathAccess::Read);
    if (!resolved.ok || !filePathInsideRoot(resolved.absolutePath, owner))
        return out;
    const BeneathFs::Fd base = BeneathFs::openBase(owner);
    if (!base.isValid())
        return out;
    QString relative = exact == owner ? QString() : exact.mid(owner.size());
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // Opened once: what is checked is what is read, whatever link takes the
    // name meanwhile.
    BeneathFs::Fd fd = BeneathFs::openForReading(base.get(), relative);
    if (!fd.isValid())
        return out;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return out;
    if (S_ISREG(st.st_mode) && st.st_size > kMaxServedFile) {
        out.tooBig = true;
        return out;
    }
    out.allowed = true;
    out.folder = S_ISDIR(st.st_mode);
    if (keepOpen) {
        // A folder is listed on the pool as a file is read there.
        out.identity = QStringLiteral("%1%2:%3:%4:%5.%6")
                           .arg(out.folder ? QStringLiteral("folder:") : QString())
                           .arg(qulonglong(st.st_dev))
                           .arg(qulonglong(st.st_ino))
                           .arg(qlonglong(st.st_size))
                           .arg(qlonglong(out.folder ? st.st_mtim.tv_sec : st.st_ctim.tv_sec))
                           .arg(qlonglong(out.folder ? st.st_mtim.tv_nsec : st.st_ctim.tv_nsec));
        out.name = out.folder ? exact : QFileInfo(exact).fileName();
        out.size = qint64(st.st_size);
        out.fd = std::make_shared<BeneathFs::Fd>(std::move(fd));
        return out;
    }
    if (!read)
        return out;
    if (S_ISDIR(st.st_mode)) {
        out.bytes = folderListing(fd.get(), exact);
        out.mime = QStringLiteral("text/html");
        return out;
    }
    std::optional<QByteArray> bytes = readOpenFile(fd.get(), kMaxServedFile);
    if (!bytes) {
        out.allowed = false;
        return out;
    }
    out.bytes = std::move(*bytes);
    static const QMimeDatabase mimes;
    out.mime = mimes.mimeTypeForFileNameAndData(QFileInfo(exact).fileName(), out.bytes).name();
    return out;
}

void BrowserAutomation::Engine::answerServed(WsConn *conn, const QString &requestId, const ServedFile &entry)
{
    if (!entry.ok) {
        (void)conn->post(QStringLiteral("Fetch.failRequest"),
                         {{QStringLiteral("requestId"), requestId},
                          {QStringLiteral("errorReason"), QStringLiteral("AccessDenied")}});
        return;
    }
    if (!entry.copyPath.isEmpty()) {
        // Chromium reads our copy and marks it as it does any file a file
        // page asks for; the page never sees the address change.
        (void)conn->post(QStringLiteral("Fetch.continueRequest"),
                         {{QStringLiteral("requestId"), requestId},
                          {QStringLiteral("url"), QUrl::fromLocalFile(entry.copyPath).toString(QUrl::FullyEncoded)}});
        return;
    }
    QByteArray start = QJsonDocument(QJsonObject{{QStringLiteral("requestId"), requestId}}).toJson(QJsonDocument::Compact);
    start.chop(1);
    (void)conn->postWritten(QStringLiteral("Fetch.fulfillRequest"), start, entry.fulfillRest);
}

QString BrowserAutomation::Engine::servedCopyFolder() const
{
    const QString profile = !launchedProfile.isEmpty() ? launchedProfile
                            : profileDir.isEmpty()     ? defaultProfileDir()
                                                       : profileDir;
    return QDir(profile).filePath(QStringLiteral("served-files"));
}

void BrowserAutomation::Engine::removeServedLeftovers() const
{
    const QByteArray folder = QFile::encodeName(servedCopyFolder());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    const auto closeDir = qScopeGuard([dir] { ::close(dir); });
    struct stat st;
    // Only a folder that is ours alone holds nothing but our copies.
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return;
    const int listed = ::dup(dir);
    DIR *entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    const qint64 started = servedProcessStart();
    while (const dirent *entry = ::readdir(entries)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat file;
        if (::fstatat(dir, name, &file, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A link or anything not a plain file of ours stays as it is; the
        // name alone goes, never what it might point to.
        if (S_ISREG(file.st_mode) && file.st_uid == ::geteuid() && qint64(file.st_mtim.tv_sec) < started)
            (void)::unlinkat(dir, name, 0);
    }
    ::closedir(entries);
}

void BrowserAutomation::Engine::reportServedRefused(ToolResult *result, TabState *tab)
{
    if (!tab || tab->servedRefused.isEmpty())
        return;
    const QStringList refused = std::exchange(tab->servedRefused, {});
    result->data.insert(QStringLiteral("files_not_served"), QJsonArray::fromStringList(refused));
    const QString note =
        QStringLiteral("The page asked for more workspace files than the %1 MB that the tabs of a conversation are "
                       "served at once; %2 of them were not loaded, the first %3. A tab's next page load or its "
                       "closing gives its share back.")
            .arg(kMaxCopiedPerConversation / (1024 * 1024))
            .arg(refused.size())
            .arg(refused.first());
    if (result->ok) {
        result->data.insert(QStringLiteral("served_note"), note);
    } else {
        result->errorMessage += QStringLiteral(" (") + note + QLatin1Char(')');
        result->error.message += QStringLiteral(" (") + note + QLatin1Char(')');
    }
}

void BrowserAutomation::Engine::serveFile(TabState *tab, const QString &session, const QString &requestId,
                                          GatedFile file, bool copied, const QString &address)
{
    if (copied)
        file.identity += QStringLiteral("#copy");
    if (copied && !tab->served.contains(file.identity)) {
        // Counted over the conversation's tabs: a page that opens more
        // pages gets no more room on disk by it.
        qint64 copiedBytes = 0;
        for (const auto &other : tabs) {
            if (other.get() != tab && (tab->agentConversation.isEmpty() || other->agentConversation != tab->agentConversation))
                continue;
            for (const auto &served : std::as_const(other->served))
                copiedBytes += served->copyBytes;
        }
        if (copiedBytes + file.size > kMaxCopiedPerConversation) {
            WsConn *conn = tab->ws && tab->ws->sessionId() == session ? tab->ws.get() : nullptr;
            for (const auto &frame : tab->frames) {
                if (frame->ws && frame->ws->sessionId() == session)
                    conn = frame->ws.get();
            }
            if (conn)
                (void)conn->post(QStringLiteral("Fetch.failRequest"),
                                 {{QStringLiteral("requestId"), requestId},
                                  {QStringLiteral("errorReason"), QStringLiteral("AccessDenied")}});
            if (tab->servedRefused.size() < 100)
                tab->servedRefused.append(address);
            return;
        }
    }
    std::shared_ptr<ServedFile> &entry = tab->served[file.identity];
    if (entry && entry->done) {
        // Read already for this load: answered at once.
        WsConn *conn = nullptr;
        if (tab->ws && tab->ws->sessionId() == session)
            conn = tab->ws.get();
        for (const auto &frame : tab->frames) {
            if (frame->ws && frame->ws->sessionId() == session)
                conn = frame->ws.get();
        }
        if (!conn)
            return;
        answerServed(conn, requestId, *entry);
        return;
    }
    if (entry) {
        entry->waiting.append({session, requestId});
        return;
    }
    entry = std::make_shared<ServedFile>();
    entry->waiting.append({session, requestId});
    if (copied)
        entry->copyBytes = file.size;
    const std::shared_ptr<ServedFile> shared = entry;
    const QString targetId = tab->targetId;
    const QString identity = file.identity;
    const std::shared_ptr<BeneathFs::Fd> fd = file.fd;
    const QString name = file.name;
    const bool folder = file.folder;
    // Beside the browser's profile, owner-only as it is.
    const QString copyFolder = copied ? servedCopyFolder() : QString();
    QPointer<Engine> engine(this);
    // The read and the encoding run on the pool; the answer is posted back
    // to this thread, where waits on pages run queued calls.
    StandardStreams::openMissing();
    (void)QtConcurrent::run(AsyncWork::pool(), [engine, shared, fd, name, folder, targetId, identity, copyFolder] {
        std::optional<QByteArray> bytes =
            folder ? std::optional<QByteArray>(folderListing(fd->get(), name)) : readOpenFile(fd->get(), kMaxServedFile);
        QString mime;
        QString copyPath;
        if (bytes && folder) {
            mime = QStringLiteral("text/html");
        } else if (bytes && !copyFolder.isEmpty()) {
            // Named by chance, kept with its suffix: Chromium's loader takes
            // the type from the name, as it does for the page's own.
            const QString suffix = QFileInfo(name).suffix();
            QFile copy(QDir(copyFolder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces)
                                                 + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix)));
            if (makeOwnerOnlyFolder(copyFolder)
                && copy.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && copy.write(*bytes) == bytes->size() && copy.flush()) {
                copyPath = copy.fileName();
            } else {
                copy.remove();
                bytes.reset();
            }
        } else if (bytes) {
            static const QMimeDatabase mimes;
            mime = mimes.mimeTypeForFileNameAndData(name, *bytes).name();
        }
        // The whole answer but its request id, written out here.
        QByteArray rest;
        if (bytes && copyPath.isEmpty()) {
            const QByteArray headers =
                QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Content-Type")},
                                                     {QStringLiteral("value"), mime}}})
                    .toJson(QJsonDocument::Compact);
            rest.reserve(64 + headers.size() + (bytes->size() + 2) / 3 * 4);
            rest += ",\"responseCode\":200,\"responseHeaders\":" + headers + ",\"body\":\"";
            rest += bytes->toBase64();
            rest += "\"}";
            bytes->clear();
        }
        if (!engine) {
            if (!copyPath.isEmpty())
                QFile::remove(copyPath);
            return;
        }
        QMetaObject::invokeMethod(
            engine.data(),
            [engine, shared, ok = bytes.has_value(), rest = std::move(rest), targetId,
             identity, copyPath]() mutable {
                shared->ok = ok;
                shared->copyPath = copyPath;
                shared->fulfillRest = std::move(rest);
                shared->done = true;
                if (engine)
                    engine->deliverServed(targetId, identity);
            },
            Qt::QueuedConnection);
        engine->wake();
    });
}

void BrowserAutomation::Engine::deliverServed(const QString &targetId, const QString &identity)
{
    TabState *tab = nullptr;
    for (const auto &known : tabs) {
        if (known->targetId == targetId)
            tab = known.get();
    }
    const std::shared_ptr<ServedFile> entry = tab ? tab->served.value(identity) : nullptr;
    if (!tab || !entry)
        return;
    const QList<QPair<QString, QString>> waiting = std::exchange(entry->waiting, {});
    // Kept for this load's later requests of the same file while the kept
    // bodies stay small; a bigger one is read again if asked for again.
    const auto dropAfter = qScopeGuard([tab, identity] {
        qsizetype kept = 0;
        for (const auto &served : std::as_const(tab->served))
            kept += served->fulfillRest.size();
        if (kept > kMaxKeptServed)
            tab->served.remove(identity);
    });
    for (const auto &[session, requestId] : waiting) {
        WsConn *conn = nullptr;
        if (tab->ws && tab->ws->sessionId() == session)
            conn = tab->ws.get();
        for (const auto &frame : tab->frames) {
            if (frame->ws && frame->ws->sessionId() == session)
                conn = frame->ws.get();
        }
        if (!conn || !conn->open)
            continue;
        answerServed(conn, requestId, *entry);
    }
}

bool BrowserAutomation::Engine::urlAllowed(const QUrl &url) const
{
    if (!agentCall || !isFileUrl(url))
        return true;
    return fileUrlReadable(url);
}

bool BrowserAutomation::Engine::handleTabEvent(TabState *tab, WsConn *conn, const QJsonObject &event)
{
    const QString method = event.value(QStringLiteral("method")).toString();
    const QJsonObject params = event.value(QStringLiteral("params")).toObject();
    if (method == QLatin1String("Fetch.requestPaused") && tab->downloadTab) {
        answerDownloadRequest(tab, conn, params);
        return true;
    }
    if (method == QLatin1String("Fetch.requestPaused")) {
        const QString requestId = params.value(QStringLiteral("requestId")).toString();
        const QString address =
            params.value(QStringLiteral("request")).toObject().value(QStringLiteral("url")).toString();
        if (tab->agentOwned) {
            const QString type = params.value(QStringLiteral("resourceType")).toString();
            const bool document = type == QLatin1String("Document");
            if (document && params.value(QStringLiteral("frameId")).toString() == tab->targetId) {
                tab->fileLoads.clear();
                // A new load reads its files anew.
                for (auto it = tab->served.begin(); it != tab->served.end();)
                    it = it.value()->done ? tab->served.erase(it) : std::next(it);
            }
            const auto refuse = [&] {
                (void)conn->post(QStringLiteral("Fetch.failRequest"),
                                 {{QStringLiteral("requestId"), requestId},
                                  {QStringLiteral("errorReason"), QStringLiteral("AccessDenied")}});
            };
            // What Chromium itself loads for a file page, and no more: a
            // file page's fetch and XHR of another file fail in a plain tab.
            // Fonts Chromium loads for a file page though they are asked for
            // in CORS mode.
            if (!fileResourceServed(type)
                || (type != QLatin1String("Font") && !plainFileRequest(params.value(QStringLiteral("request")).toObject()))) {
                refuse();
                return true;
            }
            // Served from the descriptor the gate checked: Chromium never
            // opens the name itself, so a link swapped in after the check
            // leads nowhere.
            const ConversationWorkspaceScope scope(tab->agentConversation);
            const QUrl url(address);
            GatedFile file = gateFile(url, true, true);
            if (!file.allowed || (file.folder && !document)) {
                refuse();
                return true;
            }
            if (file.folder && !url.path().endsWith(QLatin1Char('/'))) {
                // As Chromium does: the listing's links are relative to the folder.
                QUrl slashed = url;
                slashed.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/'), QUrl::StrictMode);
                (void)conn->post(
                    QStringLiteral("Fetch.fulfillRequest"),
                    {{QStringLiteral("requestId"), requestId},
                     {QStringLiteral("responseCode"), 301},
                     {QStringLiteral("responseHeaders"),
                      QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Location")},
                                             {QStringLiteral("value"), slashed.toString(QUrl::FullyEncoded)}}}}});
                return true;
            }
            if (file.fd) {
                // A file page's subresource is opaque to it in Chromium (a
                // picture taints a canvas, a script's errors are muted, a
                // sheet's rules are closed), which only Chromium's own file
                // loader marks: it reads our copy of the bytes the gate
                // checked.
                serveFile(tab, conn->sessionId(), requestId, std::move(file), !document, address);
                return true;
            }
            (void)conn->post(
                QStringLiteral("Fetch.fulfillRequest"),
                {{QStringLiteral("requestId"), requestId},
                 {QStringLiteral("responseCode"), 200},
                 {QStringLiteral("responseHeaders"),
                  QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Content-Type")},
                                         {QStringLiteral("value"), file.mime}}}},
                 {QStringLiteral("body"), QString::fromLatin1(file.bytes.toBase64())}});
            return true;
        }
        {
            // A top-level file document starts the list with its own request:
            // the browser may tell what its page loads before it tells that
            // the tab navigated.
            if (params.value(QStringLiteral("resourceType")).toString() == QLatin1String("Document")
                && params.value(QStringLiteral("frameId")).toString() == tab->targetId)
                tab->fileLoads.clear();
            if (!tab->fileLoads.contains(address) && tab->fileLoads.size() < 10000)
                tab->fileLoads.append(address);
        }
        (void)conn->post(QStringLiteral("Fetch.continueRequest"), {{QStringLiteral("requestId"), requestId}});
        return true;
    }
    if (method == QLatin1String("Runtime.executionContextCreated") && conn == tab->ws.get()) {
        const QJsonObject context = params.value(QStringLiteral("context")).toObject();
        const QJsonObject aux = context.value(QStringLiteral("auxData")).toObject();
        if (aux.value(QStringLiteral("frameId")).toString() == tab->targetId && aux.value(QStringLiteral("isDefault")).toBool())
            tab->mainContext = context.value(QStringLiteral("id")).toInt();
        return false;
    }
    if (method == QLatin1String("Runtime.bindingCalled")
        && params.value(QStringLiteral("name")).toString() == QLatin1String(BrowserAutomation::kCanvasStoreBinding)) {
        // Only the page itself, never a frame in it, speaks for the canvas.
        if (conn == tab->ws.get() && tab->mainContext != 0
            && params.value(QStringLiteral("executionContextId")).toInt() == tab->mainContext)
            answerCanvasStore(tab, conn, params.value(QStringLiteral("payload")).toString());
        return true;
    }
    if (method == QLatin1String("Page.javascriptDialogOpening")) {
        // A dialog holds the page's script, and with it every later command.
        // Asked whether to leave, the answer is yes: the caller navigates.
        const bool leaving = params.value(QStringLiteral("type")).toString() == QLatin1String("beforeunload");
        (void)conn->post(QStringLiteral("Page.handleJavaScriptDialog"), {{QStringLiteral("accept"), leaving}});
        ++tab->dialogsSeen;
        if (tab->dialogs.size() < 20)
            tab->dialogs.append(QJsonObject{{QStringLiteral("type"), params.value(QStringLiteral("type"))},
                                            {QStringLiteral("message"), params.value(QStringLiteral("message"))}});
        return true;
    }
    if (method == QLatin1String("Inspector.targetCrashed")) {
        conn->setFault(conn == tab->ws.get()
                           ? QStringLiteral("The page in this tab crashed. Navigate it again or close the tab.")
                           : QStringLiteral("A frame of the page crashed. Call browser_snapshot again."));
        return true;
    }
    if (method == QLatin1String("Target.attachedToTarget")) {
        // A frame of another site, in a process of its own.
        const QJsonObject target = params.value(QStringLiteral("targetInfo")).toObject();
        const QString session = params.value(QStringLiteral("sessionId")).toString();
        const bool waiting = params.value(QStringLiteral("waitingForDebugger")).toBool();
        if (target.value(QStringLiteral("type")).toString() != QLatin1String("iframe") || session.isEmpty()
            || tab->frames.size() >= 200) {
            (void)conn->post(QStringLiteral("Target.detachFromTarget"), {{QStringLiteral("sessionId"), session}});
            return true;
        }
        auto frame = std::make_unique<FrameSession>();
        frame->frameId = target.value(QStringLiteral("targetId")).toString();
        for (const auto &known : tab->frames) {
            if (known->ws && known->ws.get() == conn)
                frame->parentSession = known->frameId;
        }
        frame->unwatched = !waiting;
        frame->ws = std::make_unique<WsConn>(pipe, session);
        WsConn *own = frame->ws.get();
        own->eventFilter = [this, tab, own](const QJsonObject &e) { return handleTabEvent(tab, own, e); };
        own->whileWaiting = [this] { runQueuedCalls(); };
        // A frame navigated anew keeps its id and gets a new session.
        for (auto &known : tab->frames) {
            if (known->frameId == frame->frameId && known->ws)
                known->ws->open = false;
        }
        tab->frames.push_back(std::move(frame));
        watchSession(own, waiting);
        return true;
    }
    if (method == QLatin1String("Target.detachedFromTarget")) {
        // The pipe has closed the frame's connection; it is freed later.
        return true;
    }
    if (method == QLatin1String("Page.frameNavigated") && conn == tab->ws.get()) {
        const QJsonObject frame = params.value(QStringLiteral("frame")).toObject();
        if (frame.contains(QStringLiteral("parentId")))
            return false;
        // A file document's list began at its request; any other page can
        // load no file of its own.
        const QString url = frame.value(QStringLiteral("url")).toString();
        tab->documentUrl = url;
        ++tab->documentsBegun;
        tab->documentStarts.push_back(QDateTime::currentMSecsSinceEpoch());
        if (tab->documentStarts.size() > size_t(kReloadingDocuments))
            tab->documentStarts.erase(tab->documentStarts.begin());
        if (!isFileUrl(QUrl(url)) || !tab->fileLoads.contains(url))
            tab->fileLoads.clear();
        tab->unwatchedDocument = false;
    }
    return false;
}

QString BrowserAutomation::canvasStateFile(const QString &canvasPath)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(QDir::cleanPath(canvasPath).toUtf8(), QCryptographicHash::Sha256).toHex());
    return QDir(base).filePath(QStringLiteral("canvas-state/%1.json").arg(id));
}

void BrowserAutomation::Engine::answerCanvasStore(TabState *tab, WsConn *conn, const QString &payload)
{
    // The canvas is the one whose live page the tab shows now, whatever the
    // page claims.
    const QUrl document(tab->documentUrl);
    const QString live = document.isLocalFile() ? QDir::cleanPath(document.toLocalFile()) : QString();
    const QString suffix = QStringLiteral(".live.html");
    if (!tab->canvas || !live.endsWith(QLatin1String(".canvas.tsx") + suffix))
        return;
    const QString canvasPath = live.left(live.size() - suffix.size());
    const QString file = BrowserAutomation::canvasStateFile(canvasPath);
    const QFileInfo info(file);
    const BeneathFs::Fd folder = makeOwnerOnlyFolder(info.path()) ? BeneathFs::openBase(info.path()) : BeneathFs::Fd();
    if (!folder.isValid())
        return;
    const QByteArray name = QFile::encodeName(info.fileName());
    const QJsonObject stored =
        QJsonDocument::fromJson(BeneathFs::readRegularFile(folder.get(), name, kMaxCanvasState, BeneathFs::WholeFileOnly)
                                    .value_or(QByteArray()))
            .object();
    const QJsonObject request = QJsonDocument::fromJson(payload.toUtf8()).object();
    const QString op = request.value(QStringLiteral("op")).toString();
    if (op == QLatin1String("get")) {
        const QString json = QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact));
        (void)conn->post(QStringLiteral("Runtime.evaluate"),
                         {{QStringLiteral("expression"),
                           QStringLiteral("window.__vorlexCanvasStored && window.__vorlexCanvasStored(%1)").arg(json)},
                          {QStringLiteral("contextId"), tab->mainContext}});
        return;
    }
    const QJsonValue key = request.value(QStringLiteral("key"));
    const QJsonValue value = request.value(QStringLiteral("value"));
    if (op != QLatin1String("set") || !key.isString() || !value.isString())
        return;
    QJsonObject next = stored;
    next.insert(key.toString(), value);
    const QByteArray bytes = QJsonDocument(next).toJson(QJsonDocument::Compact);
    if (bytes.size() > kMaxCanvasState || next.size() > 1000)
        return;
    (void)BeneathFs::writeAtomic(
        folder.get(), name, [&bytes](int fd) { return BeneathFs::writeAll(fd, bytes); }, S_IRUSR | S_IWUSR);
}

void BrowserAutomation::Engine::dropClosedFrames()
{
    for (const auto &tab : tabs) {
        std::erase_if(tab->frames, [](const std::unique_ptr<FrameSession> &frame) {
            return !frame->ws || (!frame->ws->open && !frame->ws->busy());
        });
    }
}

void BrowserAutomation::Engine::reportDialogs(ToolResult *result, TabState *tab)
{
    if (!tab || tab->dialogs.isEmpty())
        return;
    result->data.insert(QStringLiteral("dialogs_dismissed"), tab->dialogs);
    if (!result->ok) {
        const QJsonObject first = tab->dialogs.first().toObject();
        const QString note = QStringLiteral(" (the page's %1 dialog was dismissed: \"%2\")")
                                 .arg(first.value(QStringLiteral("type")).toString(),
                                      first.value(QStringLiteral("message")).toString());
        result->errorMessage += note;
        result->error.message += note;
    }
    tab->dialogs = QJsonArray();
}

QJsonObject BrowserAutomation::Engine::pageState(TabState *tab, const QString &state)
{
    const QString view = tab->viewId;
    refreshTabsFromChrome();
    const TabState *now = tabByView(view);
    // Told only as far as the gate would show the page.
    const bool shown = now && tabListable(now);
    return {{QStringLiteral("viewId"), view},
            {QStringLiteral("url"), shown ? now->url : QString()},
            {QStringLiteral("title"), shown ? now->title : QString()},
            {QStringLiteral("state"), state}};
}

std::optional<ToolResult> BrowserAutomation::Engine::pageUnresponsive(TabState *tab)
{
    QString error;
    if (!tab || !attach(tab, &error))
        return std::nullopt;
    const auto failed = [this, tab](int status, const QString &code, const QString &state, const QString &message) {
        ToolResult out = ToolResult::fail(status, code, message);
        out.data.insert(QStringLiteral("page"), pageState(tab, state));
        return out;
    };
    if (!tab->ws->fault().isEmpty())
        return failed(502, QStringLiteral("cdp_error"), QStringLiteral("crashed"), tab->ws->fault());
    // A page that loads anew again and again never draws a picture or holds
    // still for a look: said at once.
    tab->ws->pump(0);
    if (tab->documentStarts.size() >= size_t(kReloadingDocuments)
        && QDateTime::currentMSecsSinceEpoch() - tab->documentStarts.front() < kReloadingWindowMs)
        return failed(502, QStringLiteral("cdp_error"), QStringLiteral("reloading"),
                      QStringLiteral("The page keeps loading itself anew (%1 times within %2 s), so nothing can be "
                                     "looked at or done in it. browser_navigate takes the tab elsewhere; browser_tabs "
                                     "closes it.")
                          .arg(kReloadingDocuments)
                          .arg(kReloadingWindowMs / 1000));
    const QJsonObject reply = cdp(tab, QStringLiteral("Runtime.evaluate"),
                                  {{QStringLiteral("expression"), QStringLiteral("0")},
                                   {QStringLiteral("returnByValue"), true}},
                                  kProbeMs);
    if (!tab->ws->fault().isEmpty())
        return failed(502, QStringLiteral("cdp_error"), QStringLiteral("crashed"), tab->ws->fault());
    if (!isError(reply) || !cdpError(reply).startsWith(QLatin1String("CDP timeout")))
        return std::nullopt;
    return failed(502, QStringLiteral("cdp_error"), QStringLiteral("busy"),
                  QStringLiteral("The page is busy: its script has not let go for %1 s (a loop, a flood of dialogs or "
                                 "memory running out). browser_navigate leaves it for another page; browser_tabs "
                                 "closes it.")
                      .arg(kProbeMs / 1000.0));
}

void BrowserAutomation::Engine::reportDownloads(ToolResult *result, TabState *tab)
{
    QJsonArray refused = strayDownloads;
    strayDownloads = QJsonArray();
    if (tab) {
        for (const QJsonValue &download : std::as_const(tab->downloads))
            refused.append(download);
        tab->downloads = QJsonArray();
    }
    if (refused.isEmpty())
        return;
    result->data.insert(QStringLiteral("downloads_denied"), refused);
    const QString note = QStringLiteral("The page started a download of %1; the browser downloads nothing, so it was "
                                        "refused and no file was written. The user was told in the Browser page "
                                        "and may download it there.")
                             .arg(refused.first().toObject().value(QStringLiteral("url")).toString());
    if (result->ok) {
        result->data.insert(QStringLiteral("download_note"), note);
    } else {
        result->errorMessage += QStringLiteral(" (") + note + QLatin1Char(')');
        result->error.message += QStringLiteral(" (") + note + QLatin1Char(')');
    }
}

void BrowserAutomation::Engine::pause(int ms)
{
    const QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
        runQueuedCalls();
        // Reading meanwhile: pages go on being answered (paused requests).
        const int slice = int(qBound(qint64(1), until.remainingTime(), qint64(10)));
        if (pipe && pipe->isOpen())
            pipe->pump(slice);
        else
            QThread::msleep(ulong(slice));
    }
}

void BrowserAutomation::Engine::runQueuedCalls()
{
    // Calls from other threads arrive as queued calls on the engine.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

QString BrowserAutomation::Engine::pageGateError(TabState *tab)
{
    if (!agentCall)
        return QString();
    // The page itself is asked: the tab table's address is as old as its last
    // refresh, and a page can move on (a redirect, a link, a frame) since.
    const QJsonObject reply = cdp(tab, QStringLiteral("Page.getFrameTree"), {}, kGateMs);
    if (reply.contains(QStringLiteral("error")))
        return QStringLiteral("Could not read the page's address: %1").arg(cdpError(reply));
    QStringList urls;
    collectFrameUrls(cdpResult(reply).value(QStringLiteral("frameTree")).toObject(), &urls);
    const auto check = [this](const QStringList &shown, bool unwatched) {
        for (const QString &url : shown) {
            if (!urlAllowed(QUrl(url)))
                return QStringLiteral("The page shows a file outside the workspace: %1").arg(url);
            // Its images and frames came in before anyone looked at them.
            if (unwatched && isFileUrl(QUrl(url)))
                return QStringLiteral("The page was loaded before its file requests were watched; navigate to it again.");
        }
        return QString();
    };
    if (const QString refused = check(urls, tab->unwatchedDocument); !refused.isEmpty())
        return refused;
    // Frames of other sites list what they show in their own sessions.
    QStringList frames;
    for (const auto &frame : tab->frames) {
        if (frame->ws && frame->ws->open)
            frames.append(frame->frameId);
    }
    for (const QString &frameId : std::as_const(frames)) {
        const FrameSession *frame = frameSession(tab, frameId);
        const QJsonObject frameReply = cdp(tab, frameId, QStringLiteral("Page.getFrameTree"), {}, kGateMs);
        if (!frame || !frame->ws || !frame->ws->open)
            continue; // gone meanwhile: it shows nothing any more
        if (frameReply.contains(QStringLiteral("error")))
            return QStringLiteral("Could not read the address of a frame of the page: %1").arg(cdpError(frameReply));
        QStringList shown;
        collectFrameUrls(cdpResult(frameReply).value(QStringLiteral("frameTree")).toObject(), &shown);
        if (const QString refused = check(shown, frame->unwatched); !refused.isEmpty())
            return refused;
    }
    for (const QString &url : std::as_const(tab->fileLoads)) {
        if (!urlAllowed(QUrl(url)))
            return QStringLiteral("The page loaded a file outside the workspace: %1").arg(url);
    }
    // Loaded by the browser itself, not served through the gate: a name
    // checked now may have led elsewhere when the file was read.
    if (!tab->fileLoads.isEmpty())
        return QStringLiteral("The page shows files the browser loaded while the tab was not the agent's; navigate "
                              "to it again to see it as the workspace lets you.");
    return QString();
}

bool BrowserAutomation::Engine::tabListable(const TabState *tab) const
{
    if (!agentCall)
        return true;
    const QUrl url(tab->url);
    if (!tab->fileLoads.isEmpty() || (tab->unwatchedDocument && isFileUrl(url)))
        return false;
    return urlAllowed(url);
}

RefLookup BrowserAutomation::Engine::resolveRefArgument(TabState *tab, const QJsonObject &args,
                                                        const QString &key) const
{
    RefLookup out;
    const QString ref = args.value(key).toString().trimmed();
    if (ref.isEmpty()) {
        out.error = key + QStringLiteral(" is required");
        return out;
    }
    out.node = nodeForRef(tab, ref, &out.error);
    out.found = out.node.backendNodeId > 0;
    return out;
}

BrowserNodeRef BrowserAutomation::Engine::nodeForRef(TabState *tab, const QString &ref, QString *error) const
{
    const BrowserNodeRef node = tab ? tab->refs.value(ref) : BrowserNodeRef{};
    if (node.backendNodeId > 0)
        return node;
    if (error)
        *error = QStringLiteral("Unknown ref '%1'. Call browser_snapshot first.").arg(ref);
    return {};
}

ToolResult BrowserAutomation::Engine::maybeShot(ToolResult result, TabState *tab, const QJsonObject &args)
{
    if (!result.ok || !tab || !args.value(QStringLiteral("take_screenshot_afterwards")).toBool())
        return result;
    const QJsonObject shot = captureScreenshot(tab, args);
    const QString error = shot.value(QStringLiteral("error")).toString();
    if (!error.isEmpty())
        result.data.insert(QStringLiteral("screenshot_error"), error);
    else
        result.data.insert(QStringLiteral("screenshot"), shot);
    return result;
}

void BrowserAutomation::Engine::claimForAgent(TabState *tab)
{
    if (!tab)
        return;
    // The editor's own use hands the tab back: what loads then is noted and
    // held against the agent's next look instead.
    tab->agentOwned = agentCall;
    tab->agentTouched = tab->agentTouched || agentCall;
    if (agentCall && !tab->claimed) {
        tab->claimed = true;
        tab->conversation = ConversationWorkspaceScope::currentConversationId();
    }
    tab->agentConversation = agentCall ? ConversationWorkspaceScope::currentConversationId() : QString();
}

QJsonObject BrowserAutomation::Engine::captureLive(TabState *tab)
{
    bringToFront(tab);
    return cdp(tab, QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}},
               kLiveCaptureMs);
}

bool BrowserAutomation::Engine::activateTab(TabState *tab)
{
    const QJsonObject reply = browser->send(QStringLiteral("Target.activateTarget"),
                                            {{QStringLiteral("targetId"), tab->targetId}}, kTabCommandMs);
    frontTargetId = isError(reply) ? QString() : tab->targetId;
    return !isError(reply);
}

void BrowserAutomation::Engine::bringToFront(TabState *tab)
{
    // A headless tab that is not in front draws no frames: a screenshot of it
    // never comes and a click into its frames of other sites lands nowhere.
    // A visible browser's tabs are the user's to switch.
    if (headed || !tab || !browser || tab->targetId == frontTargetId)
        return;
    (void)activateTab(tab);
}

ToolResult BrowserAutomation::Engine::invokeOnThread(const QString &name, const QJsonObject &args,
                                                     const std::optional<BrowserAgentCall> &agent)
{
    const AgentCallScope scope(&agentCall, agent);
    // A call that runs while another waits has none of the other's deadline.
    const QDeadlineTimer outerDeadline = commandDeadline;
    commandDeadline = QDeadlineTimer(QDeadlineTimer::Forever);
    ++callDepth;
    const auto restore = qScopeGuard([this, outerDeadline] {
        commandDeadline = outerDeadline;
        if (--callDepth == 0) {
            retired.clear();
            retiredFrames.clear();
            retiredSessions.clear();
            dropClosedFrames();
        }
    });
    ToolResult result = runTool(name, args);
    QString view = result.data.value(QStringLiteral("viewId")).toString();
    if (view.isEmpty())
        view = stringArg(args, "viewId");
    // A call that failed as its page swapped documents under it says where
    // the page is now.
    if (TabState *tab = tabByView(view); tab && !result.ok && !result.data.contains(QStringLiteral("page"))
                                        && tab->documentStarts.size() >= 2
                                        && QDateTime::currentMSecsSinceEpoch() - tab->documentStarts.back()
                                               < kReloadingWindowMs)
        result.data.insert(QStringLiteral("page"), pageState(tab, QStringLiteral("reloading")));
    reportDialogs(&result, tabByView(view));
    reportDownloads(&result, tabByView(view));
    reportServedRefused(&result, tabByView(view));
    return result;
}

ToolResult BrowserAutomation::Engine::runTool(const QString &name, const QJsonObject &args)
{
    QString error;
    if (!launchChrome(false, &error))
        return ToolResult::fail(503, QStringLiteral("browser_unavailable"), error);
    if (name == QLatin1String("browser_tabs")) {
        browserLost = false;
        return toolTabs(args);
    }
    if (name == QLatin1String("browser_navigate")) {
        browserLost = false;
        return toolNavigate(args);
    }

    const QString viewId = stringArg(args, "viewId");
    if (browserLost && viewId.isEmpty())
        return ToolResult::fail(503, QStringLiteral("browser_lost"),
                                QStringLiteral("The browser exited unexpectedly and its tabs are gone. Call "
                                               "browser_navigate to open a page again."));
    TabState *tab = tabByView(viewId);
    if (!tab) {
        if (viewId.isEmpty() || visibleTabs().empty())
            return ToolResult::fail(404, QStringLiteral("tab_not_found"),
                                    QStringLiteral("No browser tab. Call browser_navigate first."));
        return ToolResult::fail(404, QStringLiteral("tab_not_found"),
                                QStringLiteral("No browser tab has viewId '%1'. Call browser_tabs to list them.")
                                    .arg(viewId));
    }
    if (tab->agentTouched && !agentCall) {
        tab = handOverToUser(tab, &error);
        if (!tab)
            return ToolResult::fail(502, QStringLiteral("cdp_error"), error);
    }
    // The agent looks at a tab of the user's but acts in it only once the
    // user locked it for the agent: what it did there runs with the user's
    // cookies and storage. Its own navigation to the address opens a tab in
    // its own context.
    if (agentCall && actsInPage(name, args) && !tab->lockedByUser && !tabInCallContext(tab))
        return userTabRefused();
    makeCurrent(tab);
    // A look at a tab of the user's leaves it the user's: its loads are not
    // held to this agent's gate, nor is it hidden from other conversations.
    if (!agentCall || tab->lockedByUser || tabInCallContext(tab))
        claimForAgent(tab);
    bringToFront(tab);

    if (name == QLatin1String("browser_lock")) {
        const QString action = stringArg(args, "action");
        if (action != QLatin1String("lock") && action != QLatin1String("unlock"))
            return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("action must be lock or unlock."));
        tab->locked = action == QLatin1String("lock");
        // Only the user's own lock lets computer use drive a tab of the user's.
        tab->lockedByUser = tab->locked && !agentCall;
        const QJsonObject data{{QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("locked"), tab->locked}};
        publish(QStringLiteral("browser.lock"), data);
        return ToolResult::success(data);
    }
    if (std::optional<ToolResult> stuck = pageUnresponsive(tab))
        return *stuck;
    if (name == QLatin1String("browser_snapshot"))
        return maybeShot(snapshot(tab, args), tab, args);
    if (name == QLatin1String("browser_take_screenshot")) {
        const QJsonObject shot = captureScreenshot(tab, args);
        const QString shotError = shot.value(QStringLiteral("error")).toString();
        if (!shotError.isEmpty()) {
            ToolResult failed = ToolResult::fail(500, QStringLiteral("screenshot_failed"), shotError);
            if (shot.contains(QStringLiteral("page")))
                failed.data.insert(QStringLiteral("page"), shot.value(QStringLiteral("page")));
            return failed;
        }
        return ToolResult::success(shot);
    }
    if (name == QLatin1String("browser_cdp"))
        return toolCdp(tab, args);
    if (name == QLatin1String("browser_click") || name == QLatin1String("browser_mouse_click_xy"))
        return toolClick(tab, name, args);
    if (name == QLatin1String("browser_fill") || name == QLatin1String("browser_type"))
        return toolFill(tab, name, args);
    if (name == QLatin1String("browser_select_option"))
        return toolSelectOption(tab, args);
    if (name == QLatin1String("browser_press_key"))
        return toolPressKey(tab, args);
    if (name == QLatin1String("browser_scroll"))
        return toolScroll(tab, args);
    if (name == QLatin1String("browser_drag"))
        return toolDrag(tab, args);
    if (name == QLatin1String("browser_get_bounding_box"))
        return toolBoundingBox(tab, args);
    if (name == QLatin1String("browser_highlight"))
        return toolHighlight(tab, args);
    return ToolResult::fail(404, QStringLiteral("tool_not_found"),
                            QStringLiteral("Unknown zoveva-vav-izuruve tool: %1").arg(name));
}

ToolResult BrowserAutomation::Engine::toolTabs(const QJsonObject &args)
{
    const QString action = stringArg(args, "action");
    const auto outOfRange = [] {
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("Tab index is out of range."));
    };
    // An agent counts only the tabs it sees: another conversation's are not
    // there for it at all.
    std::vector<TabState *> seen = visibleTabs();
    const auto positionOf = [&seen](const QString &view) -> int {
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i]->viewId == view)
                return int(i);
        }
        return -1;
    };
    if (action == QLatin1String("list")) {
        refreshTabsFromChrome();
        seen = visibleTabs();
        QJsonArray list;
        for (size_t i = 0; i < seen.size(); ++i) {
            const TabState &tab = *seen[i];
            // A page the gate would not show is listed without its address and title.
            const bool shown = tabListable(&tab);
            QJsonObject entry{{QStringLiteral("index"), int(i)},
                              {QStringLiteral("viewId"), tab.viewId},
                              {QStringLiteral("url"), shown ? tab.url : QString()},
                              {QStringLiteral("title"), shown ? tab.title : QString()},
                              {QStringLiteral("locked"), tab.locked}};
            if (!shown)
                entry.insert(QStringLiteral("hidden"),
                             QStringLiteral("The tab shows a file the workspace does not let you read, or one the "
                                            "browser loaded while the tab was not yours."));
            list.append(entry);
        }
        const TabState *current = tabByView(QString());
        return ToolResult::success({{QStringLiteral("tabs"), list},
                                    {QStringLiteral("current"), current ? current->viewId : QString()}});
    }
    if (action == QLatin1String("new")) {
        const QString view = createChromeTab(QStringLiteral("about:blank"));
        if (view.isEmpty())
            return ToolResult::fail(500, QStringLiteral("tab_create_failed"), QStringLiteral("Chrome did not create a tab."));
        claimForAgent(tabByView(view));
        const QString position = stringArg(args, "position");
        if (position == QLatin1String("active") || position == QLatin1String("side"))
            publish(QStringLiteral("browser.reveal"),
                    {{QStringLiteral("viewId"), view}, {QStringLiteral("position"), position}});
        return ToolResult::success({{QStringLiteral("viewId"), view}});
    }
    if (action != QLatin1String("close") && action != QLatin1String("select"))
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("action must be list, new, close, or select."));
    const bool closing = action == QLatin1String("close");
    // The tab to close or select: the one `viewId` names, else the one at
    // `index`, else (close only) the current one. A named tab that is not
    // there, or a view id and index that disagree, touch no tab at all.
    const QString named = stringArg(args, "viewId");
    const bool hasIndex = args.contains(QStringLiteral("index"));
    int index = -1;
    if (hasIndex) {
        index = readIndex(args.value(QStringLiteral("index")));
        if (index >= int(seen.size())) {
            refreshTabsFromChrome();
            seen = visibleTabs();
        }
        if (index < 0 || index >= int(seen.size()))
            return outOfRange();
    }
    if (!named.isEmpty()) {
        int at = positionOf(named);
        if (at < 0) {
            refreshTabsFromChrome();
            seen = visibleTabs();
            at = positionOf(named);
        }
        if (at < 0)
            return ToolResult::fail(404, QStringLiteral("tab_not_found"),
                                    QStringLiteral("No browser tab has viewId '%1'. Call browser_tabs to list them.")
                                        .arg(named));
        if (hasIndex && at != index)
            return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                    QStringLiteral("viewId '%1' is the tab at index %2, not %3.")
                                        .arg(named)
                                        .arg(at)
                                        .arg(index));
        index = at;
    } else if (!hasIndex) {
        if (!closing)
            return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("index is required for select."));
        if (seen.empty())
            return outOfRange();
        index = positionOf(currentViewId);
        // Closing "some other" tab when the current one is gone would
        // take a page the caller never meant.
        if (index < 0)
            return ToolResult::fail(404, QStringLiteral("tab_not_found"),
                                    QStringLiteral("The current tab is gone; give index to close a tab."));
    }
    TabState *target = seen[size_t(index)];
    // Closing a tab of the user's runs its unload handlers and loses the
    // user's page; selecting it makes it the tab later calls act in. The
    // agent does either only in its own context, or where the user lent it
    // the tab.
    if (agentCall && !target->lockedByUser && !tabInCallContext(target))
        return userTabRefused();
    if (!closing) {
        makeCurrent(target);
        (void)activateTab(target);
        return ToolResult::success({{QStringLiteral("viewId"), currentViewId}});
    }
    const QString targetId = target->targetId;
    frontTargetId.clear();
    (void)browser->send(QStringLiteral("Target.closeTarget"), {{QStringLiteral("targetId"), targetId}},
                        kTabCommandMs);
    // The close is asynchronous: wait until the list no longer holds it.
    const QDeadlineTimer deadline(kTabCommandMs);
    for (;;) {
        refreshTabsFromChrome();
        const bool listed = std::any_of(tabs.begin(), tabs.end(), [&targetId](const auto &tab) {
            return tab->targetId == targetId;
        });
        if (!listed || deadline.hasExpired() || !browser)
            break;
        browser->pump(100);
    }
    return ToolResult::success({{QStringLiteral("closed"), true}});
}

// A fresh blank tab in the place of `tab`, which is closed; the lock goes
// with it. `waitForClose`: until Chrome no longer lists the old tab (or the
// command time passes). The new tab's view id, empty when none was made.
QString BrowserAutomation::Engine::replaceWithFreshTab(TabState *tab, bool waitForClose)
{
    const QString old = tab->targetId;
    const bool locked = tab->locked;
    const bool lockedByUser = tab->lockedByUser;
    const QString view = createChromeTab(QStringLiteral("about:blank"));
    if (view.isEmpty())
        return {};
    (void)browser->send(QStringLiteral("Target.closeTarget"), {{QStringLiteral("targetId"), old}}, kTabCommandMs);
    if (waitForClose) {
        const QDeadlineTimer closing(kTabCommandMs);
        for (;;) {
            refreshTabsFromChrome();
            const bool listed = std::any_of(tabs.begin(), tabs.end(), [&old](const auto &t) { return t->targetId == old; });
            if (!listed || closing.hasExpired() || !browser)
                break;
            browser->pump(100);
        }
    }
    if (TabState *fresh = tabByView(view)) {
        fresh->locked = locked;
        fresh->lockedByUser = lockedByUser;
    }
    return view;
}

TabState *BrowserAutomation::Engine::handOverToUser(TabState *tab, QString *error)
{
    if (agentCall || !tab || !tab->agentTouched)
        return tab;
    if (!tabInCallContext(tab)) {
        // The agent's cookies, storage and service workers stay in its
        // conversation's context: the user gets a tab of their own at the
        // address the agent's tab was on.
        const QUrl address(tab->url);
        const QString view = replaceWithFreshTab(tab, true);
        TabState *fresh = view.isEmpty() ? nullptr : tabByView(view);
        QString attachError;
        if (!fresh || !attach(fresh, &attachError)) {
            *error = fresh ? attachError : QStringLiteral("Chrome did not create a tab.");
            return nullptr;
        }
        static const QStringList kReloaded{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file")};
        if (kReloaded.contains(address.scheme().toLower()))
            (void)runNavigation(fresh, address.toString(QUrl::FullyEncoded));
        return fresh;
    }
    // From now on the tab's file requests are the user's, noted for the
    // agent's next look.
    tab->agentOwned = false;
    tab->agentConversation.clear();
    std::unique_ptr<WsConn> old = std::move(tab->ws);
    std::vector<std::unique_ptr<FrameSession>> oldFrames = std::move(tab->frames);
    tab->frames.clear();
    const bool unwatched = tab->unwatchedDocument;
    QString attachError;
    const bool attached = attach(tab, &attachError);
    // The document on show was watched by the old session all along.
    if (attached)
        tab->unwatchedDocument = unwatched;
    if (old) {
        if (old->open && browser)
            (void)browser->send(QStringLiteral("Target.detachFromTarget"),
                                {{QStringLiteral("sessionId"), old->sessionId()}}, kTabCommandMs);
        old->open = false;
        retiredSessions.push_back(std::move(old));
    }
    for (auto &frame : oldFrames) {
        if (frame->ws)
            frame->ws->open = false;
        retiredFrames.push_back(std::move(frame));
    }
    if (!attached) {
        *error = attachError;
        return nullptr;
    }
    tab->agentTouched = false;
    return tab;
}

ToolResult BrowserAutomation::Engine::toolNavigate(const QJsonObject &args)
{
    const QString raw = stringArg(args, "url").trimmed();
    if (raw.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("url is required"));
    const QUrl url = QUrl::fromUserInput(raw);
    static const QStringList kSchemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
                                      QStringLiteral("about"), QStringLiteral("data")};
    if (!url.isValid() || !kSchemes.contains(url.scheme().toLower()))
        return ToolResult::fail(400, QStringLiteral("invalid_url"),
                                QStringLiteral("Only http(s), file, about, and data URLs are allowed."));
    if (!urlAllowed(url)) {
        if (gateFile(url, false).tooBig)
            return ToolResult::fail(
                400, QStringLiteral("invalid_url"),
                QStringLiteral("The file is over the %1 MB the browser is served from the workspace; it is not shown.")
                    .arg(kMaxServedFile / (1024 * 1024)));
        return ToolResult::fail(400, QStringLiteral("invalid_url"),
                                QStringLiteral("A file URL must name a file that the workspace lets you read."));
    }
    const QString target = url.toString(QUrl::FullyEncoded);
    const QString position = stringArg(args, "position");
    const bool reveal = position == QLatin1String("active") || position == QLatin1String("side");

    // A view id that names no tab (closed, or from an earlier browser) gets a
    // tab of its own: the caller reads the new id from the result.
    QString view = stringArg(args, "viewId");
    const bool unknownView = !view.isEmpty() && !tabByView(view);
    // A live canvas stays where it is unless its own tab is named.
    const bool canvasInTheWay = view.isEmpty() && tabByView(QString()) && tabByView(QString())->canvas;
    // An agent's pages open only in its conversation's own browser context.
    const bool otherContext = agentCall && tabByView(view) && !tabInCallContext(tabByView(view));
    if (unknownView || canvasInTheWay || otherContext || args.value(QStringLiteral("newTab")).toBool()
        || visibleTabs().empty()) {
        const QString created = createChromeTab(QStringLiteral("about:blank"));
        if (created.isEmpty())
            return ToolResult::fail(500, QStringLiteral("tab_create_failed"), QStringLiteral("Chrome did not create a tab."));
        if (unknownView || canvasInTheWay || otherContext)
            view = created;
    }
    TabState *tab = tabByView(view);
    if (tab && tab->agentTouched && !agentCall) {
        QString handOverError;
        if (!tabInCallContext(tab)) {
            // The user's pages never open among an agent's cookies and storage.
            view = replaceWithFreshTab(tab, true);
            tab = view.isEmpty() ? nullptr : tabByView(view);
            if (!tab)
                return ToolResult::fail(500, QStringLiteral("tab_create_failed"),
                                        QStringLiteral("Chrome did not create a tab."));
        } else if (!(tab = handOverToUser(tab, &handOverError))) {
            return ToolResult::fail(502, QStringLiteral("navigate_failed"), handOverError);
        }
    }
    if (!tab)
        return ToolResult::fail(404, QStringLiteral("tab_not_found"), QStringLiteral("No browser tab available."));
    makeCurrent(tab);
    view = tab->viewId;
    claimForAgent(tab);
    bringToFront(tab);
    tab->canvas = url.isLocalFile() && url.fileName().endsWith(QLatin1String(".canvas.tsx.live.html"));
    tab->editorCanvas = tab->canvas && !agentCall;

    QString error;
    if (!attach(tab, &error))
        return ToolResult::fail(502, QStringLiteral("navigate_failed"), error);
    bool leftBusy = false;
    // A page that never yields would never let the load in either: its tab
    // is closed and the navigation goes to a fresh one.
    const auto leaveForFreshTab = [&]() -> std::optional<ToolResult> {
        view = replaceWithFreshTab(tab, false);
        if (view.isEmpty())
            return ToolResult::fail(500, QStringLiteral("tab_create_failed"), QStringLiteral("Chrome did not create a tab."));
        tab = tabByView(view);
        if (!tab)
            return ToolResult::fail(404, QStringLiteral("tab_not_found"), QStringLiteral("No browser tab available."));
        makeCurrent(tab);
        claimForAgent(tab);
        bringToFront(tab);
        tab->canvas = url.isLocalFile() && url.fileName().endsWith(QLatin1String(".canvas.tsx.live.html"));
        tab->editorCanvas = tab->canvas && !agentCall;
        leftBusy = true;
        if (!attach(tab, &error))
            return ToolResult::fail(502, QStringLiteral("navigate_failed"), error);
        return std::nullopt;
    };
    // So is one that loads itself anew: a load it had begun may land after
    // ours. Its own documents since the last navigation tell.
    tab->ws->pump(0);
    const qint64 since = QDateTime::currentMSecsSinceEpoch() - kReloadingWindowMs;
    const bool reloads = std::count_if(tab->documentStarts.begin(), tab->documentStarts.end(),
                                       [since](qint64 at) { return at >= since; })
                         >= 2;
    if (const std::optional<ToolResult> stuck = pageUnresponsive(tab);
        reloads
        || (stuck
            && stuck->data.value(QStringLiteral("page")).toObject().value(QStringLiteral("state"))
                   != QLatin1String("crashed"))) {
        if (std::optional<ToolResult> failed = leaveForFreshTab())
            return *failed;
    }
    // The canvas page the editor opens asks the program for its state.
    if (tab->canvas && !agentCall)
        (void)cdp(tab, QStringLiteral("Runtime.addBinding"),
                  {{QStringLiteral("name"), QLatin1String(BrowserAutomation::kCanvasStoreBinding)}}, kTabCommandMs);

    // What the tab shows before: whether it left is told against it.
    QString before = currentEntry(tab).value(QStringLiteral("url")).toString();
    NavigationOutcome outcome;
    QString now;
    QString title;
    bool left = false;
    for (;;) {
        outcome = runNavigation(tab, target);
        if (outcome.failure)
            return *outcome.failure;
        // Other calls may have run meanwhile: the tab is found again by its own id.
        refreshTabsFromChrome();
        tab = tabByView(view);
        if (!tab)
            return ToolResult::fail(404, QStringLiteral("tab_not_found"),
                                    QStringLiteral("The tab closed while the page loaded."));
        // Where the tab really is, from the browser's own history of it: a
        // page that navigates or reloads itself may have taken it elsewhere.
        const QJsonObject entry = currentEntry(tab);
        now = entry.isEmpty() ? tab->url : entry.value(QStringLiteral("url")).toString();
        title = entry.isEmpty() ? tab->title : entry.value(QStringLiteral("title")).toString();
        left = !outcome.wedged && outcome.committed
               && (outcome.sameDocument || now == outcome.committedUrl || now != before);
        if (left || leftBusy)
            break;
        // The page holds on to the tab (a flood of dialogs, a beforeunload
        // that never ends, a load of its own that lands after ours): it is
        // left as a busy page is.
        if (std::optional<ToolResult> failed = leaveForFreshTab())
            return *failed;
        before = currentEntry(tab).value(QStringLiteral("url")).toString();
    }
    if (!left) {
        ToolResult stayed = ToolResult::fail(
            502, QStringLiteral("navigate_failed"),
            QStringLiteral("The tab did not go to %1: %2 It shows %3 (\"%4\").")
                .arg(url.toString(),
                     outcome.wedged ? QStringLiteral("the page did not let it leave within %1 s.").arg(kLeaveMs / 1000)
                                    : QStringLiteral("the page went elsewhere itself, or the load has not begun yet."),
                     now, title));
        stayed.data.insert(QStringLiteral("viewId"), view);
        stayed.data.insert(QStringLiteral("page"), QJsonObject{{QStringLiteral("viewId"), view},
                                                               {QStringLiteral("url"), now},
                                                               {QStringLiteral("title"), title},
                                                               {QStringLiteral("left"), false}});
        return stayed;
    }
    if (reveal)
        publish(QStringLiteral("browser.reveal"), {{QStringLiteral("viewId"), view},
                                                   {QStringLiteral("url"), url.toString()},
                                                   {QStringLiteral("position"), position}});
    if (designMode)
        applyDesignOverlay(tab, true);
    QJsonObject data{{QStringLiteral("viewId"), view},
                     {QStringLiteral("url"), now},
                     {QStringLiteral("title"), title},
                     {QStringLiteral("left"), true},
                     {QStringLiteral("loaded"), outcome.loaded}};
    if (leftBusy)
        data.insert(QStringLiteral("left_busy_page"), true);
    return maybeShot(ToolResult::success(data), tab, args);
}

QJsonObject BrowserAutomation::Engine::currentEntry(TabState *tab)
{
    // Answered by the browser, not the page: a page that never yields has one too.
    // Asked again while the page moves to another process, a moment when
    // its session has no page to ask.
    QJsonObject reply;
    const QDeadlineTimer settled(kHistoryRetryMs);
    for (;;) {
        reply = cdp(tab, QStringLiteral("Page.getNavigationHistory"), {}, kTabCommandMs);
        if (!isError(reply) || settled.hasExpired() || !tab->ws || !tab->ws->open)
            break;
        tab->ws->waitForEvents(50, false);
    }
    const QJsonObject history = cdpResult(reply);
    const QJsonArray entries = history.value(QStringLiteral("entries")).toArray();
    const int index = history.value(QStringLiteral("currentIndex")).toInt(-1);
    return index >= 0 && index < entries.size() ? entries.at(index).toObject() : QJsonObject();
}

bool BrowserAutomation::Engine::pageWedged(TabState *tab, int dialogsBefore)
{
    if (tab->dialogsSeen > dialogsBefore + 1)
        return true;
    // Straight on the session: the navigation it waits on is still unanswered.
    if (!tab->ws || !tab->ws->open)
        return false;
    const QJsonObject reply = tab->ws->send(QStringLiteral("Runtime.evaluate"),
                                            {{QStringLiteral("expression"), QStringLiteral("0")},
                                             {QStringLiteral("returnByValue"), true}},
                                            kProbeMs);
    return isError(reply) && cdpError(reply).startsWith(QLatin1String("CDP timeout"));
}

BrowserAutomation::Engine::NavigationOutcome BrowserAutomation::Engine::runNavigation(TabState *tab, const QString &target)
{
    NavigationOutcome out;
    const auto fail = [&out](const QString &message) {
        out.failure = ToolResult::fail(502, QStringLiteral("navigate_failed"), message);
        return out;
    };
    // A crashed page comes back with a load.
    tab->ws->clearFault();
    // Only what follows the command tells of this load.
    tab->ws->events = QJsonArray();
    const int dialogsBefore = tab->dialogsSeen;
    // A load the old page began itself must not land after ours.
    (void)tab->ws->post(QStringLiteral("Page.stopLoading"), {});
    // Sent without waiting on it alone: the old page answers it only once
    // it lets go (its beforeunload), and one that never does is told apart.
    auto answer = std::make_shared<std::optional<QJsonObject>>();
    int id = 0;
    if (!tab->ws->post(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), target}},
                       [answer](const QJsonObject &reply) { *answer = reply; }, &id))
        return fail(QStringLiteral("The browser went away before the page loaded."));
    WsConn *conn = tab->ws.get();
    const auto forget = qScopeGuard([conn, id, answer] {
        if (!answer->has_value())
            conn->dropReply(id);
    });
    const QDeadlineTimer total(kNavigateMs);
    QDeadlineTimer leave(kLeaveMs);
    while (!answer->has_value()) {
        if (!tab->ws || !tab->ws->open)
            return fail(QStringLiteral("The browser went away while the page loaded."));
        if (total.hasExpired())
            return fail(QStringLiteral("CDP timeout waiting for Page.navigate"));
        if (leave.hasExpired()) {
            // An answer read while the page was asked means it let go.
            if (pageWedged(tab, dialogsBefore) && !answer->has_value()) {
                out.wedged = true;
                return out;
            }
            leave = QDeadlineTimer(kLeaveMs);
        }
        tab->ws->waitForEvents(kLoadPumpMs, true);
    }
    const QJsonObject reply = **answer;
    if (reply.contains(QStringLiteral("error")))
        return fail(cdpError(reply));
    const QJsonObject result = cdpResult(reply);
    const QString errorText = result.value(QStringLiteral("errorText")).toString();
    if (errorText == QLatin1String("net::ERR_ABORTED")) {
        // An address that answers with a file to save aborts its navigation;
        // the browser's notice of the refused download may come just after.
        const QDeadlineTimer noticed(kDownloadNoticeMs);
        while (tab->downloads.isEmpty() && !noticed.hasExpired() && tab->ws && tab->ws->open)
            tab->ws->waitForEvents(50, false);
        if (!tab->downloads.isEmpty()) {
            ToolResult refused = ToolResult::fail(
                502, QStringLiteral("navigate_failed"),
                QStringLiteral("%1 is a file to download, not a page; the browser downloads nothing, so nothing was "
                               "saved and the tab still shows its earlier page. The user was told in the Browser "
                               "page and may download it there.")
                    .arg(QUrl(target).toString()));
            refused.data.insert(QStringLiteral("viewId"), tab->viewId);
            refused.data.insert(QStringLiteral("download_denied"), true);
            out.failure = refused;
            return out;
        }
    }
    if (!errorText.isEmpty())
        return fail(errorText);
    const QString frameId = result.value(QStringLiteral("frameId")).toString();
    const QString loaderId = result.value(QStringLiteral("loaderId")).toString();
    // A move within the document has no loader and no load to wait for.
    out.sameDocument = !result.contains(QStringLiteral("loaderId"));
    out.loaded = out.sameDocument;
    out.committed = out.sameDocument;
    // The last document's load and stop can still arrive after its own
    // navigation returned, and the main frame keeps its id: only what comes
    // after this loader's document took the frame tells of this load.
    const QDeadlineTimer deadline(kLoadWaitMs);
    leave = QDeadlineTimer(kLeaveMs);
    const auto forgetReloads = qScopeGuard([tab, &out] {
        // The old page's loads tell nothing of the new one.
        if (out.committed && !out.sameDocument)
            tab->documentStarts.clear();
    });
    const auto takeEvents = [tab, &out, &frameId, &loaderId] {
        for (const QJsonValue &value : std::as_const(tab->ws->events)) {
            const QJsonObject event = value.toObject();
            const QString method = event.value(QStringLiteral("method")).toString();
            const QJsonObject params = event.value(QStringLiteral("params")).toObject();
            if (method == QLatin1String("Page.frameNavigated")) {
                const QJsonObject frame = params.value(QStringLiteral("frame")).toObject();
                if (frame.value(QStringLiteral("id")).toString() == frameId
                    && frame.value(QStringLiteral("loaderId")).toString() == loaderId) {
                    out.committed = true;
                    out.committedUrl = frame.value(QStringLiteral("url")).toString();
                }
                continue;
            }
            if (out.committed
                && (method == QLatin1String("Page.loadEventFired")
                    || (method == QLatin1String("Page.frameStoppedLoading")
                        && params.value(QStringLiteral("frameId")).toString() == frameId))) {
                out.loaded = true;
                break;
            }
        }
        tab->ws->events = QJsonArray();
    };
    while (!out.loaded && !deadline.hasExpired() && tab->ws) {
        tab->ws->waitForEvents(int(qBound(qint64(1), deadline.remainingTime(), qint64(kLoadPumpMs))),
                               deadline.remainingTime() <= kLoadWaitMs - WsConn::kLetOthersRunMs);
        takeEvents();
        if (!tab->ws->open)
            return fail(QStringLiteral("The browser went away while the page loaded."));
        if (!tab->ws->fault().isEmpty())
            return fail(tab->ws->fault());
        // Not taken yet, and the old page holds on: no later load will come.
        if (!out.committed && leave.hasExpired()) {
            const bool wedged = pageWedged(tab, dialogsBefore);
            // A commit read while the page was asked means it let go.
            takeEvents();
            if (wedged && !out.committed) {
                out.wedged = true;
                return out;
            }
            leave = QDeadlineTimer(kLeaveMs);
        }
    }
    return out;
}

ToolResult BrowserAutomation::Engine::toolCdp(TabState *tab, const QJsonObject &args)
{
    const QString method = stringArg(args, "method").trimmed();
    QString reason;
    if (BrowserAutomation::isCdpMethodDenied(method, &reason))
        return ToolResult::fail(403, QStringLiteral("cdp_method_denied"), reason);
    const QString gate = pageGateError(tab);
    if (!gate.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_url"), gate);
    const QJsonObject params = args.value(QStringLiteral("params")).toObject();
    const QJsonObject reply = cdp(tab, method, params, kRawCommandMs);
    if (reply.contains(QStringLiteral("error")))
        return ToolResult::fail(502, QStringLiteral("cdp_error"), cdpError(reply));

    QJsonObject data = reply;
    const QByteArray json = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    if (json.size() > kMaxInlineReply) {
        data = QJsonObject{{QStringLiteral("bytes"), qint64(json.size())}, {QStringLiteral("truncated"), true}};
        QString error;
        const QString path = writeOutputFile(QStringLiteral("browser-cdp"), QString(),
                                             QString::number(QDateTime::currentMSecsSinceEpoch()),
                                             QStringLiteral(".json"), json, &error);
        if (path.isEmpty())
            data.insert(QStringLiteral("log_error"), error);
        else
            data.insert(QStringLiteral("log_file"), path);
    }
    data.insert(QStringLiteral("method"), method);
    return maybeShot(ToolResult::success(data), tab, args);
}

/*
 * Saves a refused download by loading its address once more in a tab made for it, inside the
 * browser context of the page that began it. saveRefusedDownload looks the entry up and hands the
 * work to saveDownload, which turns on request interception, navigates, and waits until
 * answerDownloadRequest leaves a held response in the tab's pausedResponse. The body is then read
 * as a stream, piece by piece, into a QSaveFile. Interception must be on before the navigation
 * starts. Failures travel as text for the user, and an empty string means the file was saved.
 */
#include "core/browser/browserengine.h"

#include <QDeadlineTimer>
#include <QSaveFile>
#include <QScopeGuard>

#include <memory>

namespace {

// A download the user asked for is bounded as any reply is.
constexpr qint64 kDownloadCap = qint64(1) << 30;
// One deadline for the whole way to a final answer, redirects included.
constexpr int kAnswerWaitMs = 60000;
// Bounds each piece of the body and not the whole: a large file may take far longer as long as
// pieces keep coming.
constexpr int kReadMs = 30000;
constexpr int kCommandMs = 4000;

bool isWebAddress(const QString &address)
{
    const QString scheme = QUrl(address).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The first header of that name wins, in any letter case, as HTTP names have none that counts:
// "content-length" is found for "Content-Length". A missing header and an empty one both give "".
QString headerValue(const QJsonArray &headers, const QString &name)
{
    for (const QJsonValue &header : headers) {
        const QJsonObject pair = header.toObject();
        if (pair.value(QStringLiteral("name")).toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair.value(QStringLiteral("value")).toString();
    }
    return {};
}

} // namespace

// Settles one paused request in one of three ways: it is failed, let go on to its redirect, or
// kept in pausedResponse. A kept one stays paused in the browser until saveDownload takes its body
// or fails it.
void BrowserAutomation::Engine::answerDownloadRequest(TabState *tab, WsConn *conn, const QJsonObject &params)
{
    const QString requestId = params.value(QStringLiteral("requestId")).toString();
    // A request paused before it was sent carries neither field. The file: pattern in saveDownload
    // names no stage and so pauses there, which makes a redirect to a local file end in the
    // refusal below.
    const bool answered = params.contains(QStringLiteral("responseStatusCode"))
                          || params.contains(QStringLiteral("responseErrorReason"));
    const QString address = params.value(QStringLiteral("request")).toObject().value(QStringLiteral("url")).toString();
    // The frame must be the tab's top one, whose id equals the target's; a document in an inner
    // frame does not pass.
    const bool document = params.value(QStringLiteral("resourceType")).toString() == QLatin1String("Document")
                          && params.value(QStringLiteral("frameId")).toString() == tab->targetId;
    // The tab loads that one address and nothing else: no page of it runs.
    if (!answered || !document || !isWebAddress(address) || conn != tab->ws.get() || !tab->pausedResponse.isEmpty()) {
        (void)conn->post(QStringLiteral("Fetch.failRequest"),
                         {{QStringLiteral("requestId"), requestId},
                          {QStringLiteral("errorReason"), QStringLiteral("AccessDenied")}});
        return;
    }
    const int status = params.value(QStringLiteral("responseStatusCode")).toInt();
    const QJsonArray headers = params.value(QStringLiteral("responseHeaders")).toArray();
    // A 302 with a Location goes on. A 304, or a 302 without one, is held like any other answer,
    // and saveDownload then reports its status.
    if (status >= 300 && status < 400 && !headerValue(headers, QStringLiteral("Location")).isEmpty()) {
        // Followed by the browser, whose next request pauses here again.
        (void)conn->post(QStringLiteral("Fetch.continueRequest"), {{QStringLiteral("requestId"), requestId}});
        return;
    }
    // This ends the wait in saveDownload. From here on pausedResponse is not empty, so a further
    // request of the tab is failed above.
    tab->pausedResponse = params;
}

// Polls `wanted` during both long waits, for the answer and for each piece. The guards below run
// in reverse order on every return: the stream is closed, the request failed, the tab closed, and
// the call depth restored last.
QString BrowserAutomation::Engine::saveDownload(const QString &url, const QString &path,
                                               const std::function<bool()> &wanted, const QString &context)
{
    const QString stopped = QStringLiteral("The download was stopped.");
    if (!isWebAddress(url))
        return QStringLiteral("Only a download from a web address can be fetched again.");
    if (path.isEmpty())
        return QStringLiteral("No place to save the download was chosen.");
    QString error;
    if (!launchChrome(false, &error))
        return error;
    ++callDepth;
    // Only the call that brings the depth back to 0 clears up; a nested one leaves that to the
    // call around it.
    const auto restore = qScopeGuard([this] {
        if (--callDepth == 0) {
            retired.clear();
            dropClosedFrames();
        }
    });
    // A tab of its own, so that the page that started the download runs
    // nothing more and the agent's current tab stays its current tab.
    const QString previousView = currentViewId;
    makingDownloadTab = true;
    // Where the page that started it ran: its cookies, never the user's
    // for a download an agent's page began.
    const QString view = createChromeTab(QStringLiteral("about:blank"), context);
    makingDownloadTab = false;
    currentViewId = previousView;
    TabState *tab = nullptr;
    for (const auto &known : tabs) {
        if (known->viewId == view)
            tab = known.get();
    }
    // An empty context or one still listed means that opening the tab failed; any other context no
    // longer exists, and the user is told so.
    if (view.isEmpty() || !tab)
        return context.isEmpty() || conversationContexts.values().contains(context)
                   ? QStringLiteral("The browser did not open a tab for the download.")
                   : QStringLiteral("The conversation whose page started the download is gone, and its cookies "
                                    "with it; open the address in the browser to download it.");
    tab->downloadTab = true;
    // The guard keeps the id and not the tab pointer, so closing does not depend on the tab still
    // being listed.
    const QString targetId = tab->targetId;
    const auto closeTab = qScopeGuard([this, targetId] {
        if (browser)
            (void)browser->send(QStringLiteral("Target.closeTarget"), {{QStringLiteral("targetId"), targetId}},
                                kCommandMs);
        refreshTabsFromChrome();
    });
    if (!attach(tab, &error))
        return error;
    // Its answer is held before the browser acts on it (and would refuse
    // it as a download): its body is read from here.
    const QJsonObject watched = tab->ws->send(
        QStringLiteral("Fetch.enable"),
        {{QStringLiteral("patterns"),
          QJsonArray{QJsonObject{{QStringLiteral("urlPattern"), QStringLiteral("file://*")}},
                     QJsonObject{{QStringLiteral("urlPattern"), QStringLiteral("*")},
                                 {QStringLiteral("requestStage"), QStringLiteral("Response")}}}}},
        kCommandMs);
    // Checked before navigating: without the hold nothing would ever fill pausedResponse.
    if (isError(watched))
        return QStringLiteral("The browser could not hold the download's answer: %1").arg(cdpError(watched));
    // Emptied before the navigation, since a leftover would both end the wait at once and make
    // answerDownloadRequest fail the new request.
    tab->pausedResponse = QJsonObject();
    (void)tab->ws->post(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}});
    const QDeadlineTimer answerBy(kAnswerWaitMs);
    while (tab->pausedResponse.isEmpty() && !answerBy.hasExpired() && tab->ws && tab->ws->open && wanted())
        tab->ws->waitForEvents(100, true);
    // Asked before the response is looked at, so a dismissal is reported as a stop and not as a
    // site that kept silent.
    if (!wanted())
        return stopped;
    const QJsonObject response = tab->pausedResponse;
    if (response.isEmpty() || !tab->ws)
        return QStringLiteral("The site did not answer within %1 s.").arg(kAnswerWaitMs / 1000);
    WsConn *conn = tab->ws.get();
    const QString requestId = response.value(QStringLiteral("requestId")).toString();
    // Runs after a success too: once its body was taken as a stream, a request cannot simply be
    // continued, so it is cancelled.
    const auto abandon = qScopeGuard([conn, requestId] {
        (void)conn->post(QStringLiteral("Fetch.failRequest"),
                         {{QStringLiteral("requestId"), requestId},
                          {QStringLiteral("errorReason"), QStringLiteral("Aborted")}});
    });
    // Must come before the status test: a failed request has no status, which would read as 0 and
    // be reported as the site's answer.
    if (response.contains(QStringLiteral("responseErrorReason")))
        return QStringLiteral("The download failed: %1").arg(response.value(QStringLiteral("responseErrorReason")).toString());
    const int status = response.value(QStringLiteral("responseStatusCode")).toInt();
    // Without this the page that comes with a 404 would be saved under the file's name.
    if (status < 200 || status >= 300)
        return QStringLiteral("The site answered %1 instead of the file.").arg(status);
    const QString announced =
        headerValue(response.value(QStringLiteral("responseHeaders")).toArray(), QStringLiteral("Content-Length"));
    const auto tooBig = [] {
        return QStringLiteral("The download is larger than %1 GiB; it was not saved.").arg(kDownloadCap >> 30);
    };
    // Only an early way out. A missing or unreadable length reads as 0 and passes, and the count
    // kept while reading decides. Exactly 1073741824 bytes are still allowed.
    if (announced.toLongLong() > kDownloadCap)
        return tooBig();
    const QJsonObject streamed = conn->send(QStringLiteral("Fetch.takeResponseBodyAsStream"),
                                            {{QStringLiteral("requestId"), requestId}}, kCommandMs);
    const QString stream = cdpResult(streamed).value(QStringLiteral("stream")).toString();
    if (stream.isEmpty())
        return QStringLiteral("The browser did not hand over the download: %1").arg(cdpError(streamed));
    const auto closeStream = qScopeGuard(
        [conn, stream] { (void)conn->post(QStringLiteral("IO.close"), {{QStringLiteral("handle"), stream}}); });
    // Written beside its place and put there whole: a failure leaves the
    // chosen place as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
    qint64 total = 0;
    for (;;) {
        // Waited for here rather than in a send, so that the user can stop a
        // site that drips or never ends.
        auto answer = std::make_shared<QJsonObject>();
        // The callback shares ownership of the answer, because a reply may arrive after a timeout
        // or a stop has left this loop. Up to 1 MiB is asked for at a time.
        if (!conn->post(QStringLiteral("IO.read"), {{QStringLiteral("handle"), stream}, {QStringLiteral("size"), 1 << 20}},
                        [answer](const QJsonObject &reply) { *answer = reply; }))
            return QStringLiteral("The download broke off: the tab closed.");
        const QDeadlineTimer readBy(kReadMs);
        while (answer->isEmpty() && !readBy.hasExpired() && conn->open && wanted())
            conn->waitForEvents(100, true);
        if (!wanted())
            return stopped;
        if (answer->isEmpty())
            return QStringLiteral("The download broke off: the site sent nothing for %1 s.").arg(kReadMs / 1000);
        const QJsonObject read = *answer;
        if (isError(read))
            return QStringLiteral("The download broke off: %1").arg(cdpError(read));
        const QJsonObject chunk = cdpResult(read);
        const QString data = chunk.value(QStringLiteral("data")).toString();
        const QByteArray bytes = chunk.value(QStringLiteral("base64Encoded")).toBool()
                                     ? QByteArray::fromBase64(data.toLatin1())
                                     : data.toUtf8();
        // Counts decoded bytes, not base64 text, where 4 characters stand for 3 bytes. The test
        // comes before the write, so nothing past the cap reaches the file.
        total += bytes.size();
        if (total > kDownloadCap)
            return tooBig();
        if (file.write(bytes) != bytes.size())
            return QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
        // Looked at after the write, as the last piece may carry data as well.
        if (chunk.value(QStringLiteral("eof")).toBool())
            break;
    }
    // Only this puts the file in its place; each earlier return lets QSaveFile discard what was
    // written.
    if (!file.commit())
        return QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
    return {};
}

BrowserDownloads *BrowserAutomation::refusedDownloads() const
{
    return &d->downloads;
}

// Works on a copy of the entry, so the list is not locked during the fetch. After a failure the
// entry stays listed and can be tried again.
QString BrowserAutomation::saveRefusedDownload(quint64 id, const QString &path)
{
    RefusedDownload download;
    if (!d->downloads.find(id, &download))
        return QStringLiteral("That download is no longer listed.");
    if (!download.fetchable)
        return QStringLiteral("The page made this file itself; it can't be downloaded later.");
    Engine *engine = d->engine;
    const QString url = download.url;
    const QString context = download.browserContext;
    // `wanted` only asks whether the id is still listed; find takes the list's lock, so the
    // question may come from another thread.
    BrowserDownloads *list = &d->downloads;
    // Dismissed meanwhile: the user no longer wants it.
    const auto wanted = [list, id] { return list->find(id, nullptr); };
    const QString error =
        d->blocking([engine, url, path, wanted, context] { return engine->saveDownload(url, path, wanted, context); });
    if (error.isEmpty())
        d->downloads.dismiss(id);
    return error;
}

/*
 * Collects breadcrumbs, notices a stalled GUI thread and uploads stored reports one at a time.
 * start() installs the crash handlers, listens to the log, arms the watchdog and schedules the
 * first upload. A GUI-thread timer stamps m_lastHeartbeatMs; a timer on a second thread checks the
 * stamp's age and writes a hang report once it is too old. Breadcrumbs go to fixed buffers for the
 * signal handler and a locked JSON array for the hang report. An upload takes the newest file,
 * deletes it when the server accepts it and scans again; m_uploadInFlight keeps out a second run.
 */
#include "core/crash/crashreporter.h"
#include "core/app/standardstreams.h"
#include "core/crash/crashreporter_p.h"

#include "core/account/apiclient.h"
#include "core/account/apireply.h"
#include "core/account/sessionmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/app/applog.h"
#include "core/settings/appsettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include "core/app/environmentproxy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <cstdio>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

using namespace CrashCapture;

namespace {
constexpr int kHeartbeatIntervalMs = 1000;
// Used only when the reporter has no settings object; otherwise the stored preference decides.
constexpr int kDefaultHangThresholdMs = 15000;
constexpr int kMinHangThresholdMs = 5000;
constexpr int kMaxHangThresholdMs = 60000;
constexpr int kBreadcrumbLimit = 96;
constexpr qint64 kBreadcrumbSpacingMs = 200;
constexpr int kUploadTimeoutMs = 20000;
constexpr int kKeptDumpLimit = 20;
constexpr int kDisarmWaitMs = 2000;

std::atomic<qint64> s_lastBreadcrumbMs{0};

int storedHangThresholdMs(const AppSettings *settings)
{
    // A stored 2000 becomes 5000 and 90000 becomes 60000, so a missing or odd preference can
    // neither report short pauses nor switch detection off.
    const int stored = settings->intPref(QStringLiteral("crash_hang_threshold_ms"));
    return qBound(kMinHangThresholdMs, stored, kMaxHangThresholdMs);
}

void pruneKeptDumps()
{
    QDir kept(CrashReporter::pendingDir() + QStringLiteral("/kept"));
    if (!kept.exists())
        return;
    const QFileInfoList dumps =
        kept.entryInfoList({QStringLiteral("*.dmp")}, QDir::Files | QDir::NoSymLinks, QDir::Time);
    // QDir::Time lists the newest first, so the entries from index 20 on are the oldest: of 23
    // dumps, numbers 20, 21 and 22 go.
    for (qsizetype i = kKeptDumpLimit; i < dumps.size(); ++i)
        QFile::remove(dumps.at(i).absoluteFilePath());
}

bool isNoisyLine(const QString &message)
{
    static const QLatin1String noisy[] = {QLatin1String("agent.heartbeat"), QLatin1String("agent.token"),
                                          QLatin1String("agent.thinking"), QLatin1String("agent.context_usage")};
    for (const QLatin1String &word : noisy) {
        if (message.contains(word, Qt::CaseInsensitive))
            return true;
    }
    return false;
}
}

CrashReporter::CrashReporter(AppSettings *settings, ApiClient *apiClient, SessionManager *sessionManager,
                             QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_apiClient(apiClient)
    , m_sessionManager(sessionManager)
    , m_heartbeatIntervalMs(kHeartbeatIntervalMs)
    , m_uploadTimeoutMs(kUploadTimeoutMs)
{
    // Heartbeat stamps and the watchdog's checks both read this clock, so a change of the system
    // time does not look like a hang. The uptime_ms of a hang report counts from here.
    m_uptimeClock.start();
}

CrashReporter::~CrashReporter()
{
    stop();
}

void CrashReporter::start(bool withHangWatchdog)
{
    if (m_started)
        return;
    m_started = true;
    installEarlyHandlers();
    // With this object as context, a line emitted on another thread is queued and becomes a
    // breadcrumb only when this object's thread runs its event loop.
    m_logConnection = connect(AppLog::instance(), &AppLog::lineAppended, this,
                              [this](const QString &channel, const QString &line) { noteBreadcrumb(channel, line); });
    if (withHangWatchdog && reportingEnabled())
        armHangWatchdog();
    QTimer::singleShot(2500, this, &CrashReporter::uploadPendingReports);
}

void CrashReporter::stop()
{
    // The heartbeat timer is cleared here too, so a later start() can arm again. An upload already
    // under way is not cancelled.
    disarmHangWatchdog();
    disconnect(m_logConnection);
    m_started = false;
}

bool CrashReporter::reportingEnabled() const
{
    return !m_settings || m_settings->boolPref(QStringLiteral("crash_reporting_enabled"));
}

void CrashReporter::noteBreadcrumb(const QString &level, const QString &message)
{
    // Checked before the spacing below, so that frequent agent lines do not use up the 200 ms
    // window and push out a useful one.
    if (isNoisyLine(message))
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 last = s_lastBreadcrumbMs.load(std::memory_order_relaxed);
    // A clock set back must not silence breadcrumbs until it catches up again.
    if (now >= last && now - last < kBreadcrumbSpacingMs)
        return;
    s_lastBreadcrumbMs.store(now, std::memory_order_relaxed);

    // Masked before it is cut: a secret sliced at character 400 might no longer match the masking
    // patterns.
    const QString cutMessage = PrefRuntime::maskSecrets(message).left(400);
    const QString cutLevel = level.left(16);
    const QByteArray messageUtf8 = cutMessage.toUtf8();
    if (!messageUtf8.isEmpty()) {
        // The counter runs on and the remainder picks the slot, so a full ring overwrites its
        // oldest entry. Each writer gets its own number without a lock. A slot reads like
        // "warn|text", cut to the slot's size.
        const std::uint32_t slot = g_crashBcWrite.fetch_add(1, std::memory_order_acq_rel) % kBreadcrumbSlots;
        std::snprintf(g_crashBc[slot], kBreadcrumbSize, "%s|%s", cutLevel.toUtf8().constData(),
                      messageUtf8.constData());
        g_crashBc[slot][kBreadcrumbSize - 1] = '\0';
        // Counts the filled slots and stops at kBreadcrumbSlots. A failed exchange reloads count,
        // so the loop ends either with one step added or with the ring found full.
        std::uint32_t count = g_crashBcCount.load(std::memory_order_acquire);
        while (count < std::uint32_t(kBreadcrumbSlots)
               && !g_crashBcCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
        }
    }

    const QJsonObject crumb{
        {QStringLiteral("level"), cutLevel},
        {QStringLiteral("message"), cutMessage},
        {QStringLiteral("ts"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
    };
    // The watchdog thread reads this array while the GUI thread may be adding to it. Oldest
    // entries come first; the 97th pushes out the first.
    QMutexLocker lock(&m_breadcrumbMutex);
    m_breadcrumbs.append(crumb);
    while (m_breadcrumbs.size() > kBreadcrumbLimit)
        m_breadcrumbs.removeFirst();
}

// Call it on the GUI thread: the calling thread's id goes into the hang report, and the heartbeat
// timer must run on the thread being watched. A live m_heartbeatTimer marks the watchdog as armed.
void CrashReporter::armHangWatchdog()
{
    if (m_heartbeatTimer)
        return;
    // A test override wins and is not clamped, then the clamped preference, then the default.
    m_hangThresholdMs = m_hangThresholdOverrideMs > 0 ? m_hangThresholdOverrideMs
        : m_settings                                  ? storedHangThresholdMs(m_settings)
                                                      : kDefaultHangThresholdMs;
#ifdef Q_OS_WIN
    m_uiThreadId = quint64(GetCurrentThreadId());
#else
    m_uiThreadId = quint64(::pthread_self());
#endif

    m_heartbeatTimer = new QTimer(this);
    m_heartbeatTimer->setInterval(m_heartbeatIntervalMs);
    connect(m_heartbeatTimer, &QTimer::timeout, this, &CrashReporter::onMainThreadHeartbeat);
    m_heartbeatTimer->start();
    // Stamped once by hand before the worker starts. Armed at an uptime of 20000 ms with the stamp
    // still 0, the first check could see an age of 20000 against a threshold of 15000 and report a
    // hang that never was.
    onMainThreadHeartbeat();

    // The thread's event dispatcher opens a descriptor at start.
    StandardStreams::openMissing();
    m_watchdogThread = new QThread(this);
    m_watchdogThread->setObjectName(QStringLiteral("CrashWatchdog"));
    // Lives on the watchdog thread so that the lambdas below run there. With the reporter as their
    // context they would be queued to the GUI thread, and the check would wait for the very thread
    // that hangs.
    auto *context = new QObject;
    context->moveToThread(m_watchdogThread);
    // Created without a parent, since an object with a parent cannot be moved to another thread.
    m_watchdogTimer = new QTimer;
    m_watchdogTimer->setInterval(m_heartbeatIntervalMs);
    m_watchdogTimer->moveToThread(m_watchdogThread);
    QTimer *timer = m_watchdogTimer;
    // A QTimer must be started on its own thread, and an alternate signal stack belongs to one
    // thread, so both wait for the thread to run.
    connect(m_watchdogThread, &QThread::started, context, [timer] {
        installSignalStackForThread();
        timer->start();
    });
    connect(timer, &QTimer::timeout, context, [this] { checkHangFromWorker(); });
    // Deferred deletions are still carried out after finished, so the thread's own objects go with
    // it.
    connect(m_watchdogThread, &QThread::finished, timer, &QObject::deleteLater);
    connect(m_watchdogThread, &QThread::finished, context, &QObject::deleteLater);
    m_watchdogThread->start();
}

void CrashReporter::disarmHangWatchdog()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        m_heartbeatTimer->deleteLater();
        m_heartbeatTimer = nullptr;
    }
    if (m_watchdogTimer) {
        // The timer belongs to the watchdog thread, so the stop is queued to it instead of being
        // called from here.
        QMetaObject::invokeMethod(m_watchdogTimer, &QTimer::stop, Qt::QueuedConnection);
        m_watchdogTimer = nullptr;
    }
    if (m_watchdogThread) {
        QThread *thread = m_watchdogThread;
        m_watchdogThread = nullptr;
        // quit() takes effect once a check in progress returns to the event loop, hence the
        // bounded wait.
        thread->quit();
        if (thread->wait(kDisarmWaitMs)) {
            thread->deleteLater();
        } else {
            // Still writing a report: let it finish on its own rather than
            // destroy a running thread with the reporter.
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        }
    }
}

void CrashReporter::setHangTimingForTesting(int thresholdMs, int heartbeatIntervalMs)
{
    // At least 1, because an override of 0 means none and would fall back to the preference.
    m_hangThresholdOverrideMs = qMax(1, thresholdMs);
    m_heartbeatIntervalMs = qMax(1, heartbeatIntervalMs);
}

void CrashReporter::setUploadTimeoutForTesting(int timeoutMs)
{
    // A transfer time-out of 0 would switch the limit off in Qt, so the smallest value is 1.
    m_uploadTimeoutMs = qMax(1, timeoutMs);
}

void CrashReporter::onMainThreadHeartbeat()
{
    m_lastHeartbeatMs.storeRelaxed(m_uptimeClock.elapsed());
    m_reportingForWatchdog.storeRelaxed(reportingEnabled() ? 1 : 0);
    // The GUI thread is alive again, so the next stall may be reported. This gives one report per
    // stall, however long it lasts.
    m_hangReported.storeRelaxed(0);
}

// Runs on the watchdog thread and therefore reads atomics, the fixed buffers and the locked
// breadcrumbs, but not the settings. With a stamp of 10000 and a threshold of 15000, a check at
// 24900 returns and one at 25200 reports an age of 15200.
void CrashReporter::checkHangFromWorker()
{
    if (!m_reportingForWatchdog.loadRelaxed())
        return;
    const qint64 now = m_uptimeClock.elapsed();
    const qint64 age = now - m_lastHeartbeatMs.loadRelaxed();
    if (age < m_hangThresholdMs)
        return;
    // The first check of a stall gets 0 back and goes on; later ones get 1 and leave. Set before
    // the file is opened, so a failed write is not tried again during the same stall.
    if (m_hangReported.fetchAndStoreRelaxed(1))
        return;

    QStringList lines;
    {
        // Held only while the lines are copied out; no file is written under the lock, so
        // noteBreadcrumb() does not wait for the disk.
        QMutexLocker lock(&m_breadcrumbMutex);
        for (const QJsonValue &value : std::as_const(m_breadcrumbs)) {
            const QJsonObject crumb = value.toObject();
            lines.append(QStringLiteral("%1 %2 %3").arg(crumb.value(QStringLiteral("ts")).toString(),
                                                         crumb.value(QStringLiteral("level")).toString(),
                                                         crumb.value(QStringLiteral("message")).toString()));
        }
    }

#ifdef Q_OS_WIN
    const qint64 pid = qint64(GetCurrentProcessId());
    const quint64 stamp = GetTickCount64();
    const QByteArray osName("windows");
#else
    const qint64 pid = ::getpid();
    const quint64 stamp = quint64(age);
    const QByteArray osName("linux");
#endif
    // g_pendingDir is filled by installEarlyHandlers(), which start() runs before it arms the
    // watchdog.
    const QString path = QString::fromUtf8(g_pendingDir) + QStringLiteral("/hang-%1-%2.json").arg(pid).arg(stamp);
    // The name appears only at commit(), so an upload scanning for *.json does not pick up a
    // half-written report.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // The \n in this text are JSON escapes already; it is written as it stands.
    const QByteArray stackText =
        QStringLiteral("UI thread heartbeat stalled for %1 ms (threshold %2 ms)\\nNative UI stack walk skipped "
                       "during hang to avoid Qt deadlocks.\\nui_thread_id=%3 last_heartbeat_age_ms=%4\\nUse "
                       "breadcrumbs + meta.context for triage.")
            .arg(age)
            .arg(m_hangThresholdMs)
            .arg(m_uiThreadId)
            .arg(age)
            .toUtf8();

    QByteArray doc;
    ByteArraySink sink{doc};
    const auto quoted = [&sink](const char *text, std::size_t max) {
        sink.put("\"");
        writeJsonEscaped(sink, text, max);
        sink.put("\"");
    };
    doc += "{\"event_id\":\"hang-" + QByteArray::number(pid) + '-' + QByteArray::number(stamp) + "\"";
    doc += ",\"kind\":\"hang\",\"exception_type\":\"ui_hang\"";
    doc += ",\"exception_message\":\"UI hang " + QByteArray::number(age) + " ms\"";
    doc += ",\"stack_text\":\"" + stackText + "\"";
    // Left empty on purpose of the format: enrichPayload() computes any fingerprint shorter than 8
    // characters before sending.
    doc += ",\"fingerprint\":\"\",\"hang_duration_ms\":" + QByteArray::number(age);
    doc += ",\"uptime_ms\":" + QByteArray::number(now);
    doc += ",\"build_id\":";
    quoted(g_buildId, kIdSize);
    doc += ",\"breadcrumbs\":[";
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            doc += ',';
        const QByteArray line = lines.at(i).toUtf8();
        doc += "{\"level\":\"log\",\"message\":";
        quoted(line.constData(), std::size_t(line.size()));
        doc += '}';
    }
    doc += "],\"install_id\":";
    quoted(g_installId, kIdSize);
    doc += ",\"session_id\":";
    quoted(g_sessionId, kIdSize);
    doc += ",\"app_version\":";
    quoted(g_appVersion, kVersionSize);
    doc += ",\"os_name\":\"" + osName + "\",\"qt_version\":\"" + QByteArray(qVersion()) + "\"";
    doc += ",\"meta\":{\"hang_threshold_ms\":" + QByteArray::number(m_hangThresholdMs);
    doc += ",\"ui_thread_id\":" + QByteArray::number(m_uiThreadId);
    doc += ",\"reporter\":\"hang_v2\"";
    writeContextMetaJson(sink);
    // Closes meta, which the context entries were added to, and then the report.
    doc += "}}\n";
    file.write(doc);
    file.commit();
}

void CrashReporter::uploadPendingReports()
{
    if (!reportingEnabled())
        return;
    // The report goes with the session's token, known once the session is read.
    if (m_sessionManager && !m_sessionManager->sessionLoaded()) {
        // Returns before the in-flight flag is taken, so that waiting for the session does not
        // block other calls.
        m_sessionManager->whenSessionLoaded(this, [this] { uploadPendingReports(); });
        return;
    }
    // From here on the flag must be cleared on every way out, in uploadOne() and its reply handler
    // as well, or no later upload would start.
    if (m_uploadInFlight.fetchAndStoreRelaxed(1))
        return;
    const QDir dir(pendingDir());
    // Only the pending folder itself is listed; its kept subfolder is not searched.
    const QFileInfoList reports =
        dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks, QDir::Time);
    if (reports.isEmpty()) {
        m_uploadInFlight.storeRelaxed(0);
        return;
    }
    uploadOne(reports.first().absoluteFilePath());
}

void CrashReporter::finishUpload(bool ok, const QString &message)
{
    // Cleared before the signal, so a slot may start the next upload at once.
    m_uploadInFlight.storeRelaxed(0);
    emit uploadFinished(ok, message);
}

void CrashReporter::uploadOne(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_uploadInFlight.storeRelaxed(0);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    file.close();
    if (!document.isObject()) {
        // A file that is no JSON object can never be sent, and as the newest it would come up
        // first in each scan and hold back the others.
        QFile::remove(path);
        m_uploadInFlight.storeRelaxed(0);
        QTimer::singleShot(500, this, &CrashReporter::uploadPendingReports);
        return;
    }
    const QJsonObject payload = enrichPayload(document.object());
    if (!m_apiClient || !m_settings) {
        m_uploadInFlight.storeRelaxed(0);
        return;
    }

    QNetworkRequest request;
    if (!m_apiClient->prepareRequest(request, QStringLiteral("/api/v1/crash-reports"))) {
        // On this and the other refusals the report stays on disk for a later run.
        finishUpload(false, tr("Untrusted API URL"));
        return;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(m_uploadTimeoutMs);
    ApiClient::Credentials credentials;
    if (m_sessionManager)
        credentials.accessToken = m_sessionManager->accessToken();

    auto *manager = new QNetworkAccessManager(this);
    EnvironmentProxy::applyTo(manager);
    QString refusal;
    QNetworkReply *reply = ApiClient::sendCredentialed(manager, request, "POST",
                                                       QJsonDocument(payload).toJson(QJsonDocument::Compact),
                                                       credentials, &refusal);
    if (!reply) {
        manager->deleteLater();
        finishUpload(false, refusal);
        return;
    }
    // The transfer time-out counts only idle time: a server that drips or
    // never stops would hold the upload, and every later one, for good.
    ApiClient::bound(reply, m_uploadTimeoutMs, ApiReply::kMaxAnswerBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, manager, path] {
        reply->deleteLater();
        manager->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Status 409 ends the matter like a success, and needs its own test because Qt sets an
        // error for it. Without any answer the status is 0 and the report is kept.
        const bool accepted = (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299)
            || status == 409;
        if (accepted) {
            // Removed before the next scan is scheduled, or the same report would be found and
            // sent again.
            QFile::remove(path);
            pruneKeptDumps();
            AppLog::instance()->info(tr("Crash report uploaded"));
            finishUpload(true, QString());
            QTimer::singleShot(750, this, &CrashReporter::uploadPendingReports);
            return;
        }
        AppLog::instance()->warn(tr("Crash report upload failed: HTTP %1").arg(status));
        QString why = ApiClient::refusedRedirectText(reply);
        if (why.isEmpty())
            why = ApiClient::endedText(reply);
        // No retry is scheduled after a failure; the file waits for the next call of
        // uploadPendingReports().
        finishUpload(false, why.isEmpty() ? reply->errorString() : why);
    });
}

QJsonObject CrashReporter::enrichPayload(const QJsonObject &report) const
{
    QJsonObject out = report;
    // What the report recorded wins, since it may be sent by a later run with another session or
    // application version. Only missing or empty fields take today's values.
    const auto fill = [&out](const QString &key, const QString &current) {
        if (out.value(key).toString().isEmpty())
            out.insert(key, current);
    };
    fill(QStringLiteral("install_id"), installId());
    fill(QStringLiteral("session_id"), currentSessionId());
    fill(QStringLiteral("app_version"), ApiClient::applicationVersion());
    fill(QStringLiteral("qt_version"), QString::fromLatin1(qVersion()));
    fill(QStringLiteral("os_name"), QSysInfo::productType());
    fill(QStringLiteral("os_version"), QSysInfo::productVersion());
    fill(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
    if (m_settings)
        out.insert(QStringLiteral("locale"), m_settings->language());
    // Hang and signal reports arrive with an empty fingerprint; those from writeReportFile() carry
    // 40 characters and keep theirs.
    if (out.value(QStringLiteral("fingerprint")).toString().size() < 8) {
        out.insert(QStringLiteral("fingerprint"),
                   fingerprintFor(out.value(QStringLiteral("kind")).toString(),
                                  out.value(QStringLiteral("exception_type")).toString(),
                                  out.value(QStringLiteral("stack_text")).toString()));
    }
    QJsonObject meta = out.value(QStringLiteral("meta")).toObject();
    // The minidump entry and created_at remain in the local file and are left out of the copy that
    // is sent.
    meta.remove(QStringLiteral("minidump"));
    out.insert(QStringLiteral("meta"), meta);
    out.remove(QStringLiteral("created_at"));
    return out;
}

#pragma once

#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

class ApiClient;
class AppSettings;
class QThread;
class QTimer;
class SessionManager;

// Crash and hang reporting. The static side captures fatal signals and
// uncaught exceptions into JSON report files; the object keeps breadcrumbs,
// watches the GUI thread for hangs and uploads pending reports.
class CrashReporter final : public QObject {
    Q_OBJECT
public:
    CrashReporter(AppSettings *settings, ApiClient *apiClient, SessionManager *sessionManager,
                  QObject *parent = nullptr);
    ~CrashReporter() override;

    // Prepares the pending folder and the buffers the signal handler reads,
    // and installs the fatal-signal and terminate handlers. Safe to repeat.
    static void installEarlyHandlers();
    // Gives the calling thread its own alternate signal stack, so that a
    // stack overflow on it still leaves a report. Once per thread is enough.
    static void installSignalStackForThread();
    [[nodiscard]] static QString pendingDir();
    [[nodiscard]] static QString installId();
    [[nodiscard]] static QString currentSessionId();
    // Any thread; lock-free; a full table drops new keys.
    static void noteContext(const QString &key, const QString &value);
    // For values the program chose itself (a registered tool's name, a
    // phase): nothing to mask, so no pattern scan on a hot path.
    static void noteOwnContext(const QString &key, const QString &value);
    // Writes one report; the file's path, or empty when it cannot be written.
    static QString writeReportFile(const QString &kind, const QString &exceptionType, const QString &message,
                                   const QString &stackText, qint64 hangDurationMs, const QJsonArray &breadcrumbs);

    void start(bool withHangWatchdog);
    void stop();
    [[nodiscard]] bool isStarted() const { return m_started; }
    [[nodiscard]] bool hangWatchdogArmed() const { return m_heartbeatTimer != nullptr; }
    // The threshold of the armed watchdog.
    [[nodiscard]] int hangThresholdMs() const { return m_hangThresholdMs; }

    void noteBreadcrumb(const QString &level, const QString &message);
    [[nodiscard]] bool reportingEnabled() const;

    void armHangWatchdog();
    void disarmHangWatchdog();
    void onMainThreadHeartbeat();
    void checkHangFromWorker();

    // Shorter waits for tests: the hang threshold (taken as given) with the
    // heartbeat interval, applied at the next arming, and the upload time-out.
    void setHangTimingForTesting(int thresholdMs, int heartbeatIntervalMs);
    void setUploadTimeoutForTesting(int timeoutMs);

    void uploadPendingReports();
    void uploadOne(const QString &path);
    [[nodiscard]] QJsonObject enrichPayload(const QJsonObject &report) const;

signals:
    void uploadFinished(bool ok, const QString &message);

private:
    void finishUpload(bool ok, const QString &message);

    AppSettings *m_settings;
    ApiClient *m_apiClient;
    SessionManager *m_sessionManager;
    QTimer *m_heartbeatTimer = nullptr;
    QThread *m_watchdogThread = nullptr;
    QTimer *m_watchdogTimer = nullptr;
    QElapsedTimer m_uptimeClock;
    // 64-bit: a 32-bit millisecond uptime wraps after about 25 days.
    QAtomicInteger<qint64> m_lastHeartbeatMs = 0;
    QAtomicInteger<quint32> m_hangReported = 0;
    QAtomicInteger<quint32> m_uploadInFlight = 0;
    // The preference as the GUI thread last read it; the watchdog thread
    // never touches the settings store itself.
    QAtomicInteger<quint32> m_reportingForWatchdog = 1;
    quint64 m_uiThreadId = 0;
    int m_hangThresholdMs = 8000;
    int m_hangThresholdOverrideMs = 0;
    int m_heartbeatIntervalMs;
    int m_uploadTimeoutMs;
    mutable QMutex m_breadcrumbMutex;
    QJsonArray m_breadcrumbs;
    bool m_started = false;
    QMetaObject::Connection m_logConnection;
};

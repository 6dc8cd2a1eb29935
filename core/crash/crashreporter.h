#pragma once

#include <QObject>
#include <QString>

class AppSettings;

// Crash and hang reporting. The context notes travel with every later report.
class CrashReporter final : public QObject {
    Q_OBJECT
public:
    explicit CrashReporter(AppSettings *settings, QObject *parent = nullptr);

    static void installEarlyHandlers();
    static void noteContext(const QString &key, const QString &value);
    [[nodiscard]] static QString contextValue(const QString &key);

    void start(bool withHangWatchdog);
    [[nodiscard]] bool isStarted() const { return m_started; }
    [[nodiscard]] bool hangWatchdogArmed() const { return m_watchdog; }

private:
    AppSettings *m_settings;
    bool m_started = false;
    bool m_watchdog = false;
};

#pragma once

#include "core/account/desktopnotifier.h"

#include <QSet>
#include <QString>

class AppSettings;
class EventBus;
class QSystemTrayIcon;
struct BusEvent;

// Desktop notices through the system tray, each kind behind its preference,
// the completion sound, and the keep-awake state while agents run. Without a
// settings store or a tray (offscreen, a desktop without one) nothing is
// shown and product notices report false; sound and keep-awake still work.
class NotificationHub final : public IDesktopNotifier {
    Q_OBJECT
public:
    NotificationHub(AppSettings *settings, EventBus *bus, QObject *parent = nullptr);
    explicit NotificationHub(AppSettings *settings, QObject *parent = nullptr);

    void notifySystem(const QString &title, const QString &text) override;
    void notifyWarning(const QString &title, const QString &text) override;
    [[nodiscard]] bool notifyProduct(qint64 id, const QString &title, const QString &body) override;

    void playCompletionSound();
    void setAgentRunning(bool running);
    void applyAwakeState();

    enum class CompletionSound { None, File, Beep };
    // What the chime plays: nothing when it is off, the user's file when the
    // trimmed path names a file, else the system's beep.
    [[nodiscard]] static CompletionSound completionSoundFor(bool enabled, const QString &path, bool isFile);
    static constexpr quint32 kAwakeRequest = 0x80000003; // continuous, system and display required
    static constexpr quint32 kAwakeCleared = 0x80000000; // continuous alone: the request is cleared
    // The execution state to set: the request only while an agent runs with
    // the preference on; every other case clears it.
    [[nodiscard]] static quint32 awakeExecutionState(bool running, bool haveSettings, bool keepAwake);

    [[nodiscard]] bool agentRunning() const { return m_agentRunning; }
    [[nodiscard]] qint64 lastProductMessageId() const { return m_lastProductId; }
    // How many times the completion sound sounded; tests follow it.
    [[nodiscard]] int soundsPlayed() const { return m_soundsPlayed; }
    // The tray is looked up on the first notice, or when the window has
    // painted its first frame: asking the desktop for one takes a few ms.
    [[nodiscard]] bool hasTray();
    void showTray();

private:
    void onEvent(const BusEvent &event);
    void runEnded(const QString &taskId);
    [[nodiscard]] static bool applicationActive();

    AppSettings *m_settings;
    EventBus *m_bus;
    QSystemTrayIcon *m_tray = nullptr;
    bool m_trayLookedUp = false;
    bool m_agentRunning = false;
    qint64 m_lastProductId = 0;
    int m_soundsPlayed = 0;
    // Runs that started and have not ended: one run ending must not end the
    // keep-awake state while another still runs.
    QSet<QString> m_runningTasks;
};

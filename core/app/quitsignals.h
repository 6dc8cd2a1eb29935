#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the application's event loop on SIGTERM or SIGINT, so the program
// leaves by its normal way out and cleans up what it keeps on disk. The
// handler only writes a byte to a pipe; the quit happens on the event loop.
// A second signal, once the first is being handled, has its default effect.
class QuitSignals final : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    [[nodiscard]] bool isInstalled() const { return notifier != nullptr; }

private:
    void onSignal();

    QSocketNotifier *notifier = nullptr;
};

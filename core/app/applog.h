#pragma once

#include "core/app/receivercount.h"

#include <QObject>
#include <QString>

// Process-wide application log. Keeps nothing: lines exist only as signals.
class AppLog final : public QObject {
    Q_OBJECT
public:
    static AppLog *instance();

    void info(const QString &message);
    void warn(const QString &message);
    void error(const QString &message);
    void output(const QString &text);
    // Whether anything receives the lines: a caller on a hot path skips
    // putting together a message nobody reads.
    [[nodiscard]] bool isListened() const;

    [[nodiscard]] static QString formatLevelLine(const QString &level, const QString &message);
    [[nodiscard]] static QString formatOutputLine(const QString &text);

signals:
    void lineAppended(const QString &channel, const QString &line);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    AppLog() = default;
    void emitLine(const QString &channel, const QString &level, const QString &message);

    ReceiverCount m_listeners;
};

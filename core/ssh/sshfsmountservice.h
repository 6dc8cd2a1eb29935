#pragma once

#include "core/ssh/sshhostconfig.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class EventBus;
class QProcess;

struct SshFsMount {
    QString mountPoint;
    QString remotePath;
    QString authority;
    bool running = false;
};

struct SshFsMountResult {
    bool ok = false;
    SshFsMount mount;
    QString errorCode;
    QString message;
};

// Remote folders on local folders through the external sshfs program. Mount
// and unmount block their caller for a few seconds at most.
class SshFsMountService final : public QObject {
    Q_OBJECT
public:
    explicit SshFsMountService(EventBus *bus, QObject *parent = nullptr);
    ~SshFsMountService() override;

    [[nodiscard]] static QStringList candidateBinaries();
    [[nodiscard]] static QString findSshfsBinary();
    [[nodiscard]] static bool isAvailable();
    // The sshfs arguments for a target, a remote path and a mount point.
    [[nodiscard]] static QStringList buildArgs(const SshHostConfig &target, const QString &remotePath,
                                               const QString &mountPoint, bool acceptNewHostKey);

    SshFsMountResult mount(const SshHostConfig &target, const QString &remotePath, const QString &mountPoint,
                           bool acceptNewHostKey);
    bool unmount(const QString &mountPoint);
    void unmountAll();
    [[nodiscard]] QList<SshFsMount> mounts() const;
    [[nodiscard]] bool hasMounts() const { return !m_entries.isEmpty(); }

signals:
    void changed();

private:
    struct Entry {
        SshFsMount mount;
        QProcess *process = nullptr;
    };
    void publish(const QString &type, const QJsonObject &payload);
    void stopProcess(QProcess *process, int firstWaitMs);
    static void runFusermount(const QString &mountPoint);

    EventBus *m_bus = nullptr;
    QList<Entry> m_entries;
};

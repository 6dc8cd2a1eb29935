#pragma once

#include "core/workspace/ifilebackend.h"

#include <QJsonObject>
#include <QMutex>
#include <QSet>

class QTimer;
class RemoteEventBridge;

// The files of a workspace on an agent host, reached through its (tunnelled)
// local API: every operation is one request; host changes arrive through the
// event bridge (notifyChanged) or, while it is not active, by polling.
class RemoteFileBackend final : public IFileBackend {
    Q_OBJECT
public:
    RemoteFileBackend(const QString &host, quint16 port, const QString &token, QObject *parent = nullptr);
    ~RemoteFileBackend() override;

    void setEndpoint(const QString &host, quint16 port, const QString &token);
    void setPushEventsActive(bool active);
    // Takes the host's changes from the bridge's stream instead of polling.
    void followEvents(RemoteEventBridge *bridge);
    void notifyChanged(const QString &absolutePath);
    void pollRemoteEvents();

    void setRoot(const QString &root) override;
    [[nodiscard]] QString root() const override;
    [[nodiscard]] FileStat stat(const QString &path) const override;
    [[nodiscard]] QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                                            FileIoResult *result = nullptr) const override;
    [[nodiscard]] FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override;
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override;
    FileIoResult mkdir(const QString &path, bool recursive) override;
    FileIoResult remove(const QString &path, bool recursive) override;
    FileIoResult rename(const QString &from, const QString &to) override;
    FileIoResult copyFile(const QString &from, const QString &to) override;
    FileIoResult moveToTrash(const QString &path) override;
    FileIoResult watch(const QString &path) override;
    void unwatchAll() override;
    [[nodiscard]] bool isRemote() const override;

    [[nodiscard]] QString apiPath(const QString &path) const;
    // The path's query value, with "&path_b64=" and its bytes after it when
    // it is not UTF-8.
    [[nodiscard]] QString encodedQuery(const QString &path) const;
    // The path a host's file event names, by its bytes where it gave them.
    [[nodiscard]] static QString eventPath(const QJsonObject &payload, const QString &root);
    [[nodiscard]] static QDateTime parseTime(const QJsonValue &value);
    [[nodiscard]] FileStat statFromJson(const QJsonObject &object, const QString &path) const;
    // The host event position polling has reached (tests).
    [[nodiscard]] qint64 eventCursor() const;
    // The name this backend's watches have on the host, apart from those of
    // every other backend of the same token.
    [[nodiscard]] QString watcherId() const { return m_watcher; }

    // The host answers at most this many events per poll.
    static constexpr int kEventPage = 100;

private:
    struct Endpoint {
        QString host;
        quint16 port = 0;
        QString token;
    };
    struct PollAnswer {
        bool ok = false;
        qint64 latest = 0;
        QList<QJsonObject> events;
    };

    [[nodiscard]] Endpoint endpoint() const;
    [[nodiscard]] static FileIoResult fail(const QString &code, const QString &message);
    [[nodiscard]] FileIoResult post(const QString &route, const QJsonObject &body, QJsonObject *answer = nullptr) const;
    // The same with the body's JSON text as it is.
    [[nodiscard]] FileIoResult post(const QString &route, const QByteArray &jsonBody) const;
    FileIoResult announced(const FileIoResult &result, const QStringList &paths);
    void onHostEvent(const QString &type, const QString &taskId, const QJsonObject &payload, qint64 seq);
    void onStreamConnected();
    void handlePoll(const PollAnswer &answer, qint64 from, const QString &root);
    // A host that lost its watches (another run, another endpoint) is asked
    // for each confirmed one again.
    void watchAgain();

    mutable QMutex m_mutex;
    QString m_host;
    quint16 m_port = 0;
    QString m_token;
    QString m_root;
    qint64 m_cursor = 0;
    // Folders the host has said it watches.
    QSet<QString> m_watched;
    // Counts unwatch-alls: a watch answered after one stands for nothing.
    quint64 m_watchRound = 0;
    const QString m_watcher;
    QTimer *m_pollTimer = nullptr;
    bool m_push = false;
    bool m_pollInFlight = false;
};

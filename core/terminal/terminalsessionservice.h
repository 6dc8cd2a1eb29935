#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class EventBus;
class TerminalSession;
class WorkspaceService;

// The user terminals of the open workspace: creation, titles, the active one,
// closing, and every change as signals and bus events.
class TerminalSessionService final : public QObject {
    Q_OBJECT
public:
    TerminalSessionService(EventBus *bus, WorkspaceService *workspace, QObject *parent = nullptr);

    TerminalSession *create(QString *error, int cols = 120, int rows = 30);
    TerminalSession *createIn(const QString &cwd, QString *error, int cols = 120, int rows = 30);
    TerminalSession *duplicate(const QString &id, QString *error);
    bool close(const QString &id);
    void closeAll();
    bool rename(const QString &id, const QString &title);
    bool write(const QString &id, const QByteArray &bytes, QString *error);
    bool resize(const QString &id, int cols, int rows, QString *error);
    bool restart(const QString &id, QString *error);
    [[nodiscard]] QString snapshot(const QString &id, QString *error) const;
    [[nodiscard]] QJsonObject outputSince(const QString &id, quint64 after, QString *error) const;
    [[nodiscard]] TerminalSession *session(const QString &id) const;
    [[nodiscard]] QList<TerminalSession *> sessions() const { return m_sessions; }
    [[nodiscard]] QString activeId() const { return m_activeId; }
    void setActiveId(const QString &id);
    void setRemoteEndpoint(const QString &host, quint16 port, const QString &token);
    void clearRemoteEndpoint();
    [[nodiscard]] QString uniqueTitle(const QString &base, const QString &excludedId) const;

signals:
    void sessionCreated(const QString &id);
    void sessionClosed(const QString &id);
    void sessionChanged(const QString &id);
    void sessionOutput(const QString &id);
    void activeSessionChanged(const QString &id);

private:
    QString nextId();
    void bindSession(TerminalSession *session);
    void publish(const QString &type, TerminalSession *session, const QJsonObject &extra = {});

    EventBus *m_bus = nullptr;
    WorkspaceService *m_workspace = nullptr;
    QList<TerminalSession *> m_sessions;
    QString m_activeId;
    QString m_remoteHost;
    quint16 m_remotePort = 0;
    QString m_remoteToken;
    int m_counter = 0;
};

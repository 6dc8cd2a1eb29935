#include "core/terminal/terminalsessionservice.h"

#include "core/events/eventbus.h"
#include "core/terminal/localptybackend.h"
#include "core/terminal/remoteptybackend.h"
#include "core/terminal/terminalsession.h"
#include "core/workspace/workspaceservice.h"

#include <QFileInfo>

namespace {
QString notFound()
{
    return QStringLiteral("Terminal not found.");
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}
} // namespace

TerminalSessionService::TerminalSessionService(EventBus *bus, WorkspaceService *workspace, QObject *parent)
    : QObject(parent), m_bus(bus), m_workspace(workspace)
{
    if (m_workspace)
        connect(m_workspace, &WorkspaceService::workspaceChanged, this, &TerminalSessionService::closeAll);
}

TerminalSession *TerminalSessionService::create(QString *error, int cols, int rows)
{
    const bool open = m_workspace && m_workspace->isOpen();
    return createIn(open ? m_workspace->root() : QString(), error, cols, rows);
}

TerminalSession *TerminalSessionService::createIn(const QString &cwd, QString *error, int cols, int rows)
{
    if (!m_workspace || !m_workspace->isOpen()) {
        setError(error, QStringLiteral("Open a folder to start a terminal."));
        return nullptr;
    }
    if (!m_workspace->capabilities().has(WorkspaceCapability::Pty)) {
        setError(error, QStringLiteral("Workspace does not provide an interactive terminal."));
        return nullptr;
    }
    // The folder as given: blanks at its ends are part of its name.
    const QString directory = cwd.trimmed().isEmpty() ? m_workspace->root() : cwd;
    IPtyBackend *backend = nullptr;
    if (m_workspace->handle().isSsh()) {
        if (m_remotePort == 0 || m_remoteToken.isEmpty()) {
            setError(error, QStringLiteral("Remote terminal requires an open SSH tunnel."));
            return nullptr;
        }
        backend = new RemotePtyBackend(m_remoteHost, m_remotePort, m_remoteToken);
    } else {
        backend = new LocalPtyBackend;
    }
    const QString id = nextId();
    auto *session = new TerminalSession(id, directory, uniqueTitle(QStringLiteral("Terminal"), QString()), cols, rows,
                                        backend, this);
    bindSession(session);
    m_sessions.append(session);
    m_activeId = id;
    session->start();
    emit sessionCreated(id);
    emit activeSessionChanged(id);
    publish(QStringLiteral("terminal.session.created"), session);
    return session;
}

TerminalSession *TerminalSessionService::duplicate(const QString &id, QString *error)
{
    TerminalSession *source = session(id);
    if (!source) {
        setError(error, notFound());
        return nullptr;
    }
    return createIn(source->cwd(), error, source->screen().cols(), source->screen().rows());
}

bool TerminalSessionService::close(const QString &id)
{
    TerminalSession *target = session(id);
    if (!target)
        return false;
    publish(QStringLiteral("terminal.session.closed"), target);
    m_sessions.removeOne(target);
    if (m_activeId == id) {
        m_activeId = m_sessions.isEmpty() ? QString() : m_sessions.last()->id();
        emit activeSessionChanged(m_activeId);
    }
    emit sessionClosed(id);
    target->stop();
    target->deleteLater();
    return true;
}

void TerminalSessionService::closeAll()
{
    const QList<TerminalSession *> snapshot = m_sessions;
    for (TerminalSession *s : snapshot)
        close(s->id());
}

bool TerminalSessionService::rename(const QString &id, const QString &title)
{
    TerminalSession *target = session(id);
    if (!target || title.trimmed().isEmpty())
        return false;
    target->setTitle(uniqueTitle(title.trimmed(), id));
    return true;
}

bool TerminalSessionService::write(const QString &id, const QByteArray &bytes, QString *error)
{
    TerminalSession *target = session(id);
    if (!target) {
        setError(error, notFound());
        return false;
    }
    return target->write(bytes, error);
}

bool TerminalSessionService::resize(const QString &id, int cols, int rows, QString *error)
{
    TerminalSession *target = session(id);
    if (!target) {
        setError(error, notFound());
        return false;
    }
    target->resize(cols, rows);
    return true;
}

bool TerminalSessionService::restart(const QString &id, QString *error)
{
    TerminalSession *target = session(id);
    if (!target) {
        setError(error, notFound());
        return false;
    }
    if (!target->restart()) {
        setError(error, QStringLiteral("Terminal is starting."));
        return false;
    }
    return true;
}

QString TerminalSessionService::snapshot(const QString &id, QString *error) const
{
    TerminalSession *target = session(id);
    if (!target) {
        setError(error, notFound());
        return {};
    }
    return target->snapshotText();
}

QJsonObject TerminalSessionService::outputSince(const QString &id, quint64 after, QString *error) const
{
    TerminalSession *target = session(id);
    if (!target) {
        setError(error, notFound());
        return {};
    }
    return target->outputSince(after);
}

TerminalSession *TerminalSessionService::session(const QString &id) const
{
    for (TerminalSession *s : m_sessions) {
        if (s->id() == id)
            return s;
    }
    return nullptr;
}

void TerminalSessionService::setActiveId(const QString &id)
{
    if (id == m_activeId || (!id.isEmpty() && !session(id)))
        return;
    m_activeId = id;
    emit activeSessionChanged(id);
}

void TerminalSessionService::setRemoteEndpoint(const QString &host, quint16 port, const QString &token)
{
    m_remoteHost = host.trimmed().isEmpty() ? QStringLiteral("127.0.0.1") : host.trimmed();
    m_remotePort = port;
    m_remoteToken = token;
}

void TerminalSessionService::clearRemoteEndpoint()
{
    m_remoteHost.clear();
    m_remotePort = 0;
    m_remoteToken.clear();
}

QString TerminalSessionService::nextId()
{
    return QStringLiteral("term-%1").arg(++m_counter);
}

QString TerminalSessionService::uniqueTitle(const QString &base, const QString &excludedId) const
{
    QString name = base.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Terminal");
    int count = 0;
    const QString numbered = name + QStringLiteral(" (");
    for (TerminalSession *s : m_sessions) {
        if (s->id() == excludedId)
            continue;
        if (s->title() == name || s->title().startsWith(numbered))
            ++count;
    }
    return count == 0 ? name : QStringLiteral("%1 (%2)").arg(name).arg(count + 1);
}

void TerminalSessionService::bindSession(TerminalSession *session)
{
    const QString id = session->id();
    connect(session, &TerminalSession::stateChanged, this, [this, session, id] {
        if (session->state() == TerminalSession::State::Running
            && session->title().startsWith(QLatin1String("Terminal"))) {
            QString label = session->program();
            label.remove(QStringLiteral(" (ConPTY)"));
            label.remove(QStringLiteral(" (pipe)"));
            QString name = QFileInfo(label.trimmed()).completeBaseName();
            if (name.isEmpty())
                name = QStringLiteral("Terminal");
            session->setTitle(uniqueTitle(name, id));
        }
        emit sessionChanged(id);
        publish(QStringLiteral("terminal.session.updated"), session);
    });
    connect(session, &TerminalSession::titleChanged, this, [this, session, id] {
        emit sessionChanged(id);
        publish(QStringLiteral("terminal.session.updated"), session);
    });
    connect(session, &TerminalSession::screenUpdated, this, [this, id] {
        emit sessionOutput(id);
        if (m_bus)
            m_bus->publish(QStringLiteral("terminal.session.output"), id, {{QStringLiteral("id"), id}});
    });
}

void TerminalSessionService::publish(const QString &type, TerminalSession *session, const QJsonObject &extra)
{
    if (!m_bus || !session)
        return;
    QJsonObject payload = session->toJson();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        payload.insert(it.key(), it.value());
    m_bus->publish(type, session->id(), payload);
}

#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class EventBus;

struct PathResolveResult {
    bool ok = false;
    QString absolutePath;
    QString relativePath;
    QString code;
    QString message;
};

struct WorkspaceOpenResult {
    bool ok = false;
    QString root;
    QString uri;
    QString authority;
    QString scheme;
    QString code;
    QString message;
};

// The single open workspace and the one gate for every workspace path.
class WorkspaceService final : public QObject {
    Q_OBJECT
public:
    explicit WorkspaceService(EventBus *bus, QObject *parent = nullptr);

    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] QString root() const;
    [[nodiscard]] QStringList extraFolders() const;
    [[nodiscard]] QStringList allRoots() const;
    [[nodiscard]] PathResolveResult resolvePath(const QString &path) const;

    WorkspaceOpenResult open(const QString &input);
    void close();

signals:
    void workspaceChanged();

private:
    EventBus *m_bus;
    mutable QMutex m_mutex;
    QString m_root;
    QStringList m_extraFolders;
};

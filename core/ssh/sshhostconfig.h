#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One resolved SSH target: what ssh would connect to for a typed target or
// alias. A plain value, copied into worker threads.
struct SshHostConfig {
    QString alias;
    QString hostName;
    QString user;
    int port = 22;
    QStringList identityFiles;
    bool identitiesOnly = false;
    QString proxyJump;
    QString proxyCommand;
    bool forwardAgent = false;
    QStringList matchedPatterns;
    // The jump hosts on the way, each after the hops it needs itself; their
    // own jumpHops stay empty.
    QList<SshHostConfig> jumpHops;
};

struct SshTargetParts {
    QString user;
    QString host;
    int port = -1;
};

Q_DECLARE_METATYPE(SshHostConfig)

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
    // Resolved by ssh itself (ssh -G of the typed target): every run names
    // `alias` as ssh's destination and adds only what was typed with it, so
    // ssh applies the user's configuration as `ssh <alias>` would. The other
    // fields then tell what ssh resolved, for display and checks only.
    bool resolvedBySsh = false;
    QString typedUser;
    int typedPort = -1;
    QString hostKeyAlias;
    QStringList knownHostsFiles;
    // The system-wide ones ssh reads too (GlobalKnownHostsFile).
    QStringList globalKnownHostsFiles;
};

struct SshTargetParts {
    QString user;
    QString host;
    int port = -1;
};

Q_DECLARE_METATYPE(SshHostConfig)

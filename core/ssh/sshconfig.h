#pragma once

#include "core/ssh/sshhostconfig.h"

#include <QSet>
#include <QString>
#include <QStringList>

// The user's ssh_config, in the subset the program needs (Host, Match,
// Include, HostName, User, Port, IdentityFile, IdentitiesOnly, ProxyJump,
// ProxyCommand, ForwardAgent), and the pure operations on targets. Read only;
// nothing is ever written to the file.
class SshConfig final {
public:
    struct Block {
        QStringList patterns;
        bool isMatch = false;
        QString hostName;
        QString user;
        int port = -1;
        QStringList identityFiles;
        int identitiesOnly = -1;
        QString proxyJump;
        QString proxyCommand;
        int forwardAgent = -1;
    };

    QList<Block> blocks;

    // Targets.
    [[nodiscard]] static SshTargetParts parseTarget(const QString &target);
    [[nodiscard]] static QString endpointHost(const SshHostConfig &config);
    [[nodiscard]] static int endpointPort(const SshHostConfig &config);
    [[nodiscard]] static bool sameEndpoint(const SshHostConfig &a, const SshHostConfig &b);
    [[nodiscard]] static bool usesProxy(const SshHostConfig &config);
    [[nodiscard]] static bool isProxyNone(const QString &value);
    [[nodiscard]] static QStringList splitProxyJump(const QString &value);
    [[nodiscard]] static QString connectAuthority(const SshHostConfig &config);
    [[nodiscard]] static QString hopDisplay(const SshHostConfig &config);
    [[nodiscard]] static QString jumpLabel(const SshHostConfig &config);
    [[nodiscard]] static QString expandUserPath(const QString &path);
    [[nodiscard]] static QString unquote(const QString &text);
    [[nodiscard]] static QString defaultConfigPath();
    [[nodiscard]] static QString defaultKnownHostsPath();

    // Reading.
    [[nodiscard]] static SshConfig loadUserConfig(QString *error = nullptr);
    [[nodiscard]] static SshConfig loadFromPath(const QString &path, QString *error = nullptr);
    [[nodiscard]] static SshConfig parseText(const QString &text, const QString &baseDir = {});

    // Resolving against the blocks read.
    [[nodiscard]] SshHostConfig resolve(const QString &target) const;
    [[nodiscard]] QStringList literalHostAliases() const;
    [[nodiscard]] SshHostConfig resolveCore(const QString &target) const;
    void collectJumpHops(const QString &proxyJump, QList<SshHostConfig> *hops, QSet<QString> *visited,
                         int depth) const;
    [[nodiscard]] bool hostMatchesBlock(const Block &block, const QString &host) const;
    [[nodiscard]] static bool hostPatternMatches(const QString &pattern, const QString &host);
    [[nodiscard]] static QStringList splitConfigTokens(const QString &line);
    [[nodiscard]] static SshConfig loadFromPathAtDepth(const QString &path, QString *error, int depth);
    [[nodiscard]] static SshConfig parseTextAtDepth(const QString &text, const QString &baseDir, int depth);
    static bool applyInclude(SshConfig *config, const QString &argument, const QString &baseDir, int depth);
};

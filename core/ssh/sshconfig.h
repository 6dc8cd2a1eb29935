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

    // Reading. A config whose includes nest deeper than ssh reads is refused
    // as ssh refuses it: no blocks, and the error says why.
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

private:
    // What a file was like when it was read; a file that is not there has
    // a stamp too, so its coming is seen.
    struct FileStamp {
        QString path;
        bool exists = false;
        qint64 modified = 0;
        qint64 changed = 0;
        qint64 size = 0;
        quint64 inode = 0;
        [[nodiscard]] static FileStamp of(const QString &path);
        bool operator==(const FileStamp &other) const = default;
    };
    // One read of a config and its includes.
    struct Reading {
        QString error;
        // Includes nested past ssh's limit: the whole config is refused.
        bool refused = false;
        QList<FileStamp> stamps;
    };
    [[nodiscard]] static SshConfig loadFromPathAtDepth(const QString &path, Reading *reading, int depth);
    [[nodiscard]] static SshConfig parseTextAtDepth(const QString &text, const QString &baseDir, int depth,
                                                    Reading *reading);
    // False when the include refused the config.
    static bool applyInclude(SshConfig *config, const QString &argument, const QString &baseDir, int depth,
                             Reading *reading);
};

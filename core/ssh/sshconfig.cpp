/*
 * Reads OpenSSH client configuration into a flat list of blocks and works out from it which host,
 * user, port, keys and jump hosts a typed target stands for. Loading goes from loadFromPath to
 * parseTextAtDepth, which calls back into the loader for includes, while a Reading collects file
 * stamps and errors on the way. resolve then walks the blocks in order, the first value found
 * winning for most settings, and follows ProxyJump through collectJumpHops, so the order of blocks
 * carries meaning. The cache in loadFromPath is shared between calls and guarded by its mutex.
 */
#include "core/ssh/sshconfig.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QStringTokenizer>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Bounds the recursion of collectJumpHops into jump hosts that have jump hosts themselves.
constexpr int kMaxDepth = 9;
// The deepest include ssh reads.
constexpr int kMaxIncludeDepth = 16;
// Two seconds in nanoseconds, the unit of FileStamp::modified.
constexpr qint64 kRacyNs = 2000000000;

// A whole run of ASCII digits, read as a port in 1..65535; -1 otherwise.
int parsePort(QStringView text)
{
    // Five digits are enough for 65535 and keep value at 99999 or less, so it cannot overflow.
    if (text.isEmpty() || text.size() > 5)
        return -1;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value >= 1 && value <= 65535 ? value : -1;
}

// Gives 1 for yes, 0 for no and -1 for anything else, which resolveCore treats as not set.
int parseYesNo(const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("yes") || v == QLatin1String("true") || v == QLatin1String("1"))
        return 1;
    if (v == QLatin1String("no") || v == QLatin1String("false") || v == QLatin1String("0"))
        return 0;
    return -1;
}

// "*" any run, "?" one character, everything else itself; letter case
// ignored. Iterative with one backtrack point, as for shell globs.
bool wildcardMatches(QStringView pattern, QStringView text)
{
    // starP is the last star seen, starT the place where its run ends for now. On a mismatch the
    // star takes one character more and matching resumes behind it. With "a*c" and "abcc" the star
    // takes "b", the pattern runs out one character early, the star takes "bc", and the match
    // succeeds.
    qsizetype p = 0;
    qsizetype t = 0;
    qsizetype starP = -1;
    qsizetype starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const QChar pc = pattern.at(p);
            if (pc == QLatin1Char('*')) {
                starP = p++;
                starT = t;
                continue;
            }
            if (pc == QLatin1Char('?') || pc.toCaseFolded() == text.at(t).toCaseFolded()) {
                ++p;
                ++t;
                continue;
            }
        }
        if (starP < 0)
            return false;
        p = starP + 1;
        t = ++starT;
    }
    // The text is used up; stars that remain can stand for an empty run, other characters cannot.
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

QString withoutComment(const QString &line)
{
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (c == QLatin1Char('#') && !quoted)
            return line.left(i);
    }
    return line;
}

} // namespace

// --- Targets -----------------------------------------------------------------

SshTargetParts SshConfig::parseTarget(const QString &target)
{
    // Text that fits no form is not refused but ends up whole in the host: "db:abc" is a host of
    // that name without a port.
    SshTargetParts parts;
    QString text = target.trimmed();
    const bool uri = text.startsWith(QLatin1String("ssh://"), Qt::CaseInsensitive);
    if (uri) {
        text = text.mid(6);
        const qsizetype slash = text.indexOf(QLatin1Char('/'));
        if (slash >= 0)
            text.truncate(slash);
    }
    if (text.isEmpty())
        return parts;
    QString rest = text;
    // The last @ separates, since a user name may hold one itself: "a@b@db" gives user a@b and
    // host db.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        parts.user = text.left(at).trimmed();
        rest = text.mid(at + 1).trimmed();
        // As ssh reads a URI: the user is percent-decoded, and what follows
        // a ";" in it (connection parameters) is not part of it.
        if (uri) {
            // Cut before decoding, so that an encoded %3B stays part of the user name.
            const qsizetype semicolon = parts.user.indexOf(QLatin1Char(';'));
            if (semicolon >= 0)
                parts.user.truncate(semicolon);
            parts.user = QString::fromUtf8(QByteArray::fromPercentEncoding(parts.user.toUtf8()));
        }
    }
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        // close is at least 2 when something stands between the brackets; "[]" falls through and
        // is taken as plain text.
        if (close >= 2) {
            parts.host = rest.mid(1, close - 1).trimmed();
            if (close + 1 < rest.size() && rest.at(close + 1) == QLatin1Char(':'))
                parts.port = parsePort(QStringView(rest).mid(close + 2));
            return parts;
        }
    }
    // An address with more than one colon is an IPv6 address as ssh takes
    // it, never a host and a port.
    const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
    // Equal first and last positions mean there is just one colon: "db:2222" splits here, "a::b"
    // stays whole.
    if (colon > 0 && rest.indexOf(QLatin1Char(':')) == colon) {
        const int port = parsePort(QStringView(rest).mid(colon + 1));
        if (port > 0) {
            parts.port = port;
            parts.host = rest.left(colon).trimmed();
            return parts;
        }
    }
    parts.host = rest.trimmed();
    return parts;
}

QString SshConfig::endpointHost(const SshHostConfig &config)
{
    const QString host = config.hostName.trimmed();
    return host.isEmpty() ? config.alias.trimmed() : host;
}

int SshConfig::endpointPort(const SshHostConfig &config)
{
    return config.port > 0 ? config.port : 22;
}

// An empty host equals nothing, not even another empty one, so two unfilled configs are not taken
// for the same machine. User and proxy play no part.
bool SshConfig::sameEndpoint(const SshHostConfig &a, const SshHostConfig &b)
{
    const QString ha = endpointHost(a);
    const QString hb = endpointHost(b);
    return !ha.isEmpty() && !hb.isEmpty() && ha.compare(hb, Qt::CaseInsensitive) == 0
        && endpointPort(a) == endpointPort(b);
}

bool SshConfig::isProxyNone(const QString &value)
{
    return value.trimmed().compare(QLatin1String("none"), Qt::CaseInsensitive) == 0;
}

// Hops keep their written order, which is the order they are connected through.
QStringList SshConfig::splitProxyJump(const QString &value)
{
    const QString v = value.trimmed();
    if (v.isEmpty() || isProxyNone(v))
        return {};
    QStringList hops;
    for (const QString &piece : v.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString hop = piece.trimmed();
        if (!hop.isEmpty() && !isProxyNone(hop))
            hops << hop;
    }
    return hops;
}

bool SshConfig::usesProxy(const SshHostConfig &config)
{
    const auto set = [](const QString &v) { return !v.trimmed().isEmpty() && !isProxyNone(v); };
    return !config.jumpHops.isEmpty() || set(config.proxyJump) || set(config.proxyCommand);
}

QString SshConfig::connectAuthority(const SshHostConfig &config)
{
    // The target as typed: restored, it names the same alias, user and port.
    if (config.resolvedBySsh) {
        // The brackets keep the colons of an IPv6 address apart from the one before the port, so
        // that parseTarget can read the result back into the same parts.
        QString host = config.alias.trimmed();
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
        if (!config.typedUser.trimmed().isEmpty())
            host = config.typedUser.trimmed() + QLatin1Char('@') + host;
        if (config.typedPort > 0)
            host += QLatin1Char(':') + QString::number(config.typedPort);
        return host;
    }
    const QString host = endpointHost(config);
    const QString alias = config.alias.trimmed();
    // An alias that differs from the host name is returned alone: resolving it again finds its
    // settings in the config.
    if (!alias.isEmpty() && alias.compare(host, Qt::CaseInsensitive) != 0)
        return alias;
    const QString user = config.user.trimmed();
    if (!user.isEmpty() && !host.isEmpty())
        return user + QLatin1Char('@') + host;
    return host;
}

QString SshConfig::hopDisplay(const SshHostConfig &config)
{
    const QString host = endpointHost(config);
    const QString user = config.user.trimmed();
    QString core = user.isEmpty() ? host : user + QLatin1Char('@') + host;
    if (endpointPort(config) != 22)
        core += QLatin1Char(':') + QString::number(endpointPort(config));
    const QString alias = config.alias.trimmed();
    if (!alias.isEmpty() && alias.compare(host, Qt::CaseInsensitive) != 0)
        return alias + QLatin1String(" (") + core + QLatin1Char(')');
    return core;
}

// Prefers the resolved hops, then the hops as written in proxyJump, and says "proxy" when only a
// proxy command is set. Empty for a direct connection.
QString SshConfig::jumpLabel(const SshHostConfig &config)
{
    if (!config.jumpHops.isEmpty()) {
        QStringList names;
        for (const SshHostConfig &hop : config.jumpHops) {
            QString name = hop.alias.trimmed();
            if (name.isEmpty())
                name = endpointHost(hop);
            if (!name.isEmpty())
                names << name;
        }
        return names.join(QLatin1String(", "));
    }
    const QStringList pieces = splitProxyJump(config.proxyJump);
    if (!pieces.isEmpty())
        return pieces.join(QLatin1String(", "));
    return usesProxy(config) ? QStringLiteral("proxy") : QString();
}

// Expands the home folder of the current user only: "~/x" and "~" change, while "~name/x" is just
// trimmed.
QString SshConfig::expandUserPath(const QString &path)
{
    const QString p = path.trimmed();
    if (p.startsWith(QLatin1String("~/")))
        return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + p.mid(2));
    if (p == QLatin1String("~"))
        return QDir::homePath();
    return p;
}

QString SshConfig::unquote(const QString &text)
{
    const QString t = text.trimmed();
    // The size test keeps a single quote character from serving as both ends.
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        return t.mid(1, t.size() - 2);
    return t;
}

QString SshConfig::defaultConfigPath()
{
    return QDir(QDir::homePath()).filePath(QStringLiteral(".ssh/config"));
}

QString SshConfig::defaultKnownHostsPath()
{
    return QDir(QDir::homePath()).filePath(QStringLiteral(".ssh/known_hosts"));
}

// --- Reading -----------------------------------------------------------------

SshConfig::FileStamp SshConfig::FileStamp::of(const QString &path)
{
    FileStamp stamp;
    stamp.path = path;
#ifdef Q_OS_UNIX
    struct stat st {};
    // stat follows links, so the stamp describes the file that is read and not the link. A missing
    // file is stamped too, which lets the cache notice when it appears.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The change time also moves when a tool sets the modification time back, so such an edit is
    // still noticed.
    stamp.changed = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.size = qint64(st.st_size);
    stamp.inode = quint64(st.st_ino);
#else
    const QFileInfo info(path);
    if (!info.exists())
        return stamp;
    stamp.exists = true;
    stamp.modified = info.lastModified().toMSecsSinceEpoch() * 1000000;
    stamp.size = info.size();
#endif
    return stamp;
}

SshConfig SshConfig::loadUserConfig(QString *error)
{
    return loadFromPath(defaultConfigPath(), error);
}

SshConfig SshConfig::loadFromPath(const QString &path, QString *error)
{
    // A resolve reads the user's whole config, includes and all, again and
    // again: it is read once per state of the files it came from.
    struct Cached {
        QList<FileStamp> stamps;
        SshConfig config;
        QString error;
    };
    static QMutex lock;
    static QHash<QString, Cached> cache;
    // Held for the whole call, reading included: threads that ask for the same file do not parse
    // it side by side, but one slow read holds up the others.
    const QMutexLocker locker(&lock);
    const auto hit = cache.constFind(path);
    // An entry holds only while each file and folder it was read from still has the same stamp,
    // included files among them.
    if (hit != cache.cend() && std::all_of(hit->stamps.cbegin(), hit->stamps.cend(), [](const FileStamp &stamp) {
            return stamp == FileStamp::of(stamp.path);
        })) {
        // error is written only when there is something to report; otherwise the caller's string
        // stays untouched.
        if (error && !hit->error.isEmpty())
            *error = hit->error;
        return hit->config;
    }
    Reading reading;
    SshConfig config = loadFromPathAtDepth(path, &reading, 0);
    // A refused config must not take effect in part. The error stays in reading and can be cached
    // along with the empty config.
    if (reading.refused)
        config = SshConfig();
    // A file changed within the clock's grain of this read could change
    // again unseen, with the same time: such a read is not kept.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000000;
    // A file modified one second ago keeps the read out of the cache; so does a time in the
    // future, where the difference is negative.
    const bool settled = std::all_of(reading.stamps.cbegin(), reading.stamps.cend(), [now](const FileStamp &stamp) {
        return !stamp.exists || now - stamp.modified > kRacyNs;
    });
    if (cache.size() >= 16)
        cache.clear();
    if (settled)
        cache.insert(path, Cached{reading.stamps, config, reading.error});
    else
        cache.remove(path);
    if (error && !reading.error.isEmpty())
        *error = reading.error;
    return config;
}

// Uses the same parser without the cache. A refusal shows only as an empty config, as its message
// is not passed on.
SshConfig SshConfig::parseText(const QString &text, const QString &baseDir)
{
    Reading reading;
    SshConfig config = parseTextAtDepth(text, baseDir, 0, &reading);
    return reading.refused ? SshConfig() : config;
}

SshConfig SshConfig::loadFromPathAtDepth(const QString &path, Reading *reading, int depth)
{
    // Stamped before reading: if the file changes in between, the stored stamp is the older one
    // and the next check reads again. The other order could tie old content to a new stamp.
    reading->stamps.append(FileStamp::of(path));
    if (!reading->stamps.constLast().exists)
        return {};
    // As ssh: a file read past this many nested includes refuses the whole
    // config, at once, instead of reading a loop of globs without end.
    if (depth > kMaxIncludeDepth) {
        reading->refused = true;
        reading->error = QStringLiteral("Too many recursive configuration includes");
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Only the file asked for gets a message; an include that cannot be opened counts as
        // empty.
        if (depth == 0)
            reading->error = QStringLiteral("Unable to read SSH config: %1").arg(path);
        return {};
    }
    return parseTextAtDepth(QString::fromUtf8(file.readAll()), QFileInfo(path).absolutePath(), depth, reading);
}

QStringList SshConfig::splitConfigTokens(const QString &line)
{
    // A token is always one run of the line, quotes included: cut it out
    // whole rather than build it character by character.
    QStringList tokens;
    bool quoted = false;
    // The first character of the current token, or -1 between tokens, so that a run of separators
    // adds no empty ones. The line Host "a b" c gives Host, a b and c; Port=22 gives Port and 22.
    qsizetype start = -1;
    const auto end = [&](qsizetype at) {
        if (start >= 0)
            tokens << unquote(line.mid(start, at - start));
        start = -1;
    };
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            if (start < 0)
                start = i;
        } else if (!quoted && (c == QLatin1Char('=') || c.isSpace())) {
            end(i);
        } else if (start < 0) {
            start = i;
        }
    }
    end(line.size());
    return tokens;
}

SshConfig SshConfig::parseTextAtDepth(const QString &text, const QString &baseDir, int depth, Reading *reading)
{
    SshConfig config;
    Block working;
    bool open = false;
    // Stores the block being filled, if there is one, and starts a new one, since a moved-from
    // block has no dependable content.
    const auto close = [&] {
        if (open)
            config.blocks.append(std::move(working));
        working = Block();
        open = false;
    };
    for (const QStringView raw : QStringTokenizer(text, u'\n')) {
        QString line = withoutComment(raw.toString()).trimmed();
        if (line.isEmpty())
            continue;
        const QStringList tokens = splitConfigTokens(line);
        if (tokens.isEmpty())
            continue;
        const QString &keyword = tokens.first();
        const auto is = [&keyword](const char *word) {
            return keyword.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
        };
        if (is("host")) {
            close();
            working.patterns = tokens.mid(1);
            open = true;
            continue;
        }
        if (is("match")) {
            // Closing the Host block here keeps the settings under Match from landing in it. The
            // conditions are not evaluated: the settings are skipped below, and hostMatchesBlock
            // does not pick such a block.
            close();
            working.isMatch = true;
            open = true;
            continue;
        }
        if (is("include")) {
            // False means the includes went too deep. Returning at once passes the refusal up
            // through the levels, and the outermost caller drops the whole config.
            if (tokens.size() > 1 && !applyInclude(&config, tokens.at(1), baseDir, depth, reading))
                return {};
            continue;
        }
        if (!open || working.isMatch)
            continue;
        const QString value = tokens.mid(1).join(QLatin1Char(' '));
        if (is("hostname")) {
            working.hostName = value;
        } else if (is("user")) {
            working.user = value;
        } else if (is("port")) {
            // A port that cannot be read changes nothing, so a later matching block may still
            // supply one.
            const int port = parsePort(value);
            if (port > 0)
                working.port = port;
        } else if (is("identityfile")) {
            working.identityFiles << expandUserPath(value);
        } else if (is("identitiesonly")) {
            working.identitiesOnly = parseYesNo(value);
        } else if (is("proxyjump")) {
            working.proxyJump = value;
        } else if (is("proxycommand")) {
            working.proxyCommand = value;
        } else if (is("forwardagent")) {
            working.forwardAgent = parseYesNo(value);
        }
    }
    // The last block has no following Host or Match line to close it.
    close();
    return config;
}

bool SshConfig::applyInclude(SshConfig *config, const QString &argument, const QString &baseDir, int depth,
                             Reading *reading)
{
    QString path = expandUserPath(argument);
    if (QDir::isRelativePath(path) && !baseDir.isEmpty())
        path = QDir(baseDir).filePath(path);
    QStringList files;
    if (path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?'))) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash >= 0 ? path.left(slash) : QStringLiteral(".");
        const QString pattern = path.mid(slash + 1);
        // For a pattern directly under the root the part before the slash is empty, and an empty
        // path would mean the working directory to QDir.
        const QDir dir(slash == 0 ? QStringLiteral("/") : folder);
        // A file added to or taken from the folder changes its time.
        reading->stamps.append(FileStamp::of(dir.path()));
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (wildcardMatches(pattern, entry.fileName()))
                files << dir.filePath(entry.fileName());
        }
        // Earlier blocks win in resolveCore, so the files need a fixed order that does not depend
        // on how the folder is listed.
        std::sort(files.begin(), files.end());
    } else {
        files << path;
    }
    for (const QString &file : std::as_const(files)) {
        config->blocks += loadFromPathAtDepth(file, reading, depth + 1).blocks;
        if (reading->refused)
            return false;
    }
    return true;
}

// --- Resolving ---------------------------------------------------------------

bool SshConfig::hostPatternMatches(const QString &pattern, const QString &host)
{
    // Handles one pattern with its own "!": "!*.lan" gives false for db.lan and true for db. An
    // empty pattern or host matches nothing, negated or not.
    QStringView p = QStringView(pattern).trimmed();
    const QStringView h = QStringView(host).trimmed();
    if (p.isEmpty() || h.isEmpty())
        return false;
    const bool negated = p.startsWith(QLatin1Char('!'));
    if (negated)
        p = p.mid(1);
    return wildcardMatches(p, h) != negated;
}

bool SshConfig::hostMatchesBlock(const Block &block, const QString &host) const
{
    if (block.isMatch || block.patterns.isEmpty())
        return false;
    // A matching negation rejects the block wherever it stands, so the loop cannot stop at the
    // first positive match. With "*.lan !old.lan", old.lan matches the first pattern and is then
    // refused by the second.
    bool positiveMatched = false;
    for (const QString &pattern : block.patterns) {
        if (pattern.startsWith(QLatin1Char('!'))) {
            if (hostPatternMatches(pattern.mid(1), host))
                return false;
        } else if (hostPatternMatches(pattern, host)) {
            positiveMatched = true;
        }
    }
    // As in ssh, a line of only negations names no host.
    return positiveMatched;
}

// Applies the matching blocks to one target without following jump hosts. If "Host db" sets port
// 2222 and a later "Host *" sets port 22 and user root, "db" gets 2222 and root, while "db:2200"
// keeps 2200.
SshHostConfig SshConfig::resolveCore(const QString &target) const
{
    const SshTargetParts parts = parseTarget(target);
    SshHostConfig config;
    config.alias = parts.host;
    config.hostName = parts.host;
    config.user = parts.user;
    config.port = parts.port > 0 ? parts.port : 22;
    if (parts.host.trimmed().isEmpty())
        return config;

    // Typed parts count as already set, so no block can replace them.
    bool userSet = !parts.user.isEmpty();
    bool portSet = parts.port > 0;
    bool hostNameSet = false;
    bool identitiesOnlySet = false;
    bool forwardAgentSet = false;
    bool proxyJumpSet = false;
    bool proxyCommandSet = false;
    config.hostName.clear();
    for (const Block &block : blocks) {
        // Matched against the name as typed, not against a HostName found in an earlier block.
        if (!hostMatchesBlock(block, parts.host))
            continue;
        config.matchedPatterns += block.patterns;
        if (!hostNameSet && !block.hostName.isEmpty()) {
            config.hostName = block.hostName;
            hostNameSet = true;
        }
        if (!userSet && !block.user.isEmpty()) {
            config.user = block.user;
            userSet = true;
        }
        if (!portSet && block.port > 0) {
            config.port = block.port;
            portSet = true;
        }
        // Keys add up over the matching blocks instead of stopping at the first.
        config.identityFiles += block.identityFiles;
        // 0 is an explicit no and counts as set, so a later yes does not override it; a negative
        // value leaves the setting open.
        if (!identitiesOnlySet && block.identitiesOnly >= 0) {
            config.identitiesOnly = block.identitiesOnly == 1;
            identitiesOnlySet = true;
        }
        if (!forwardAgentSet && block.forwardAgent >= 0) {
            config.forwardAgent = block.forwardAgent == 1;
            forwardAgentSet = true;
        }
        if (!proxyJumpSet && !block.proxyJump.isEmpty()) {
            config.proxyJump = block.proxyJump;
            proxyJumpSet = true;
        }
        if (!proxyCommandSet && !block.proxyCommand.isEmpty()) {
            config.proxyCommand = block.proxyCommand;
            proxyCommandSet = true;
        }
    }
    if (config.hostName.trimmed().isEmpty())
        config.hostName = parts.host;
    config.alias = parts.host;
    return config;
}

SshHostConfig SshConfig::resolve(const QString &target) const
{
    SshHostConfig config = resolveCore(target);
    // Holds lower-case names and starts with the target itself, so that a jump host leading back
    // to it by that name is not added as a hop.
    QSet<QString> visited;
    const QString alias = config.alias.trimmed().toLower();
    if (!alias.isEmpty())
        visited.insert(alias);
    const QString host = endpointHost(config).toLower();
    if (!host.isEmpty())
        visited.insert(host);
    collectJumpHops(config.proxyJump, &config.jumpHops, &visited, 0);
    return config;
}

void SshConfig::collectJumpHops(const QString &proxyJump, QList<SshHostConfig> *hops, QSet<QString> *visited,
                                int depth) const
{
    if (depth >= kMaxDepth || !hops || !visited)
        return;
    for (const QString &hopText : splitProxyJump(proxyJump)) {
        const QString key = hopText.trimmed().toLower();
        // A hop text seen before is skipped, which ends loops such as a through b and b through a.
        if (visited->contains(key))
            continue;
        visited->insert(key);
        const SshHostConfig hop = resolveCore(hopText);
        const QString host = endpointHost(hop).toLower();
        if (!host.isEmpty())
            visited->insert(host);
        // A hop's own jump hosts are collected before the hop is appended, which gives connection
        // order: a target through b, with b through a, yields a, b.
        collectJumpHops(hop.proxyJump, hops, visited, depth + 1);
        hops->append(hop);
    }
}

// Collects the names that can be offered as they stand; wildcards and negations name no single
// host. Each name is listed once, in block order.
QStringList SshConfig::literalHostAliases() const
{
    QStringList aliases;
    for (const Block &block : blocks) {
        if (block.isMatch)
            continue;
        for (const QString &pattern : block.patterns) {
            if (pattern.contains(QLatin1Char('*')) || pattern.contains(QLatin1Char('?'))
                || pattern.startsWith(QLatin1Char('!')) || pattern.trimmed().isEmpty())
                continue;
            // A name its own line negates ("Host a !a") is one ssh never
            // applies the block to: not offered.
            if (!hostMatchesBlock(block, pattern))
                continue;
            if (!aliases.contains(pattern))
                aliases << pattern;
        }
    }
    return aliases;
}

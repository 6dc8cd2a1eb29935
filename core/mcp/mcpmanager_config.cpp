/*
 * Converts MCP server definitions between mcp.json text and McpServerConfig lists, for the home
 * folder and the open workspace. Loading reads each file once into bytes and a hash, parses those
 * bytes, and merges the servers by name in configsFrom, which holds back workspace files that are
 * not approved. Edits of a single server read the user file, change one entry and write the whole
 * file back, so a file that cannot be parsed stops the edit. saveUserConfigs instead builds the
 * file from its list alone. fingerprintConfigs reduces a list to a hash by which two sets of
 * settings can be compared.
 */
#include "core/mcp/mcpmanager.h"

#include "core/workspace/workspaceservice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSaveFile>

#include <algorithm>

namespace {
// Feeds the fingerprint. Empty fields are written too, and QJsonObject keeps its keys sorted, so
// equal configs give equal bytes.
QJsonObject configObject(const McpServerConfig &config)
{
    return QJsonObject{{QStringLiteral("args"), QJsonArray::fromStringList(config.args)},
                       {QStringLiteral("command"), config.command},
                       {QStringLiteral("env"), config.env},
                       {QStringLiteral("name"), config.name},
                       {QStringLiteral("transport"), config.transport},
                       {QStringLiteral("url"), config.url}};
}

// The owner-only user file, replaced whole.
bool writeUserFile(const QString &path, const QByteArray &bytes, QString *errorOut)
{
    // Sets the message and gives back false, so an exit can be written as one return.
    auto fail = [&] {
        if (errorOut)
            *errorOut = QStringLiteral("Cannot write %1").arg(path);
        return false;
    };
    // env holds tokens: the file is the user's alone, and so is a folder made for it.
    const QString folder = QFileInfo(path).absolutePath();
    // Only a folder made here gets narrower permissions; one that already exists keeps its own.
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return fail();
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure half way
    // leaves the old servers intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail();
    // Set before the first byte is written, so the tokens do not sit in a file with wider
    // permissions in the meantime.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return fail();
    }
    // fail() runs only when commit() returns false.
    return file.commit() || fail();
}

// The user file as it stands, or false when it is there but cannot be read or parsed:
// writing over it would lose every server it holds.
bool readUserFile(const QString &path, QJsonObject *root, QString *errorOut)
{
    // A missing file counts as one without servers, and root stays as the caller passed it.
    // exists() follows links, so a dangling link looks missing too; the isSymLink() test sends it
    // on to open(), where it fails instead of being taken for an empty start.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorOut)
            *errorOut = QStringLiteral("Cannot read %1").arg(path);
        return false;
    }
    const QByteArray bytes = file.readAll();
    // A blank file would be a parse error, but it holds no servers to lose, so it counts as empty.
    if (bytes.trimmed().isEmpty())
        return true;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    const QJsonValue servers = doc.object().value(QStringLiteral("mcpServers"));
    // mcpServers may be absent, but if present it must be an object. With "mcpServers": [] a later
    // toObject() would give an empty object, and the next write would replace what stood there.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !(servers.isObject() || servers.isUndefined())) {
        if (errorOut)
            *errorOut = QStringLiteral("%1 is not valid JSON; fix it before changing servers here.").arg(path);
        return false;
    }
    *root = doc.object();
    return true;
}

// Qt writes indented JSON with four spaces per level, members in name order.
QByteArray indentedJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
}

QString McpManager::userConfigPath()
{
    // Of the two home files that readConfigFiles reads, this is the one the saving methods write.
    return QDir::homePath() + QStringLiteral("/.vorlex/mcp.json");
}

// Text that is not a JSON object gives an empty list and no error. Servers come out in name order,
// as QJsonObject keeps its keys sorted.
QList<McpServerConfig> McpManager::parseMcpJson(const QByteArray &bytes)
{
    QList<McpServerConfig> configs;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return configs;
    const QJsonObject servers = doc.object().value(QStringLiteral("mcpServers")).toObject();
    for (auto it = servers.constBegin(); it != servers.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        McpServerConfig config;
        config.name = it.key();
        config.command = entry.value(QStringLiteral("command")).toString();
        for (const QJsonValue &arg : entry.value(QStringLiteral("args")).toArray())
            config.args << arg.toString();
        config.env = entry.value(QStringLiteral("env")).toObject();
        config.url = entry.value(QStringLiteral("url")).toString();
        const QJsonValue transport = entry.value(QStringLiteral("transport"));
        // A transport given as a string wins. Otherwise the url decides: an entry with only a
        // command becomes "stdio", and one with a url becomes "sse", even if it has a command as
        // well.
        config.transport = transport.isString() ? transport.toString()
                           : config.url.isEmpty() ? QStringLiteral("stdio")
                                                  : QStringLiteral("sse");
        // An entry with neither has nothing to start or connect to. This also drops entries that
        // are not objects, since toObject() made them empty.
        if (!config.command.isEmpty() || !config.url.isEmpty())
            configs.append(config);
    }
    return configs;
}

QList<McpServerConfig> McpManager::parseMcpJsonFile(const QString &path)
{
    const WorkspaceFileApprovals::Read file = WorkspaceFileApprovals::readFile(path);
    return file.readable ? parseMcpJson(file.bytes) : QList<McpServerConfig>();
}

QList<McpServerConfig> McpManager::loadUserConfigs() const
{
    return parseMcpJsonFile(userConfigPath());
}

QStringList McpManager::workspaceConfigPaths() const
{
    WorkspaceService *workspace = nullptr;
    {
        // The lock covers only the copy of the pointer; the calls into the workspace run with
        // m_mutex released.
        QMutexLocker lock(&m_mutex);
        workspace = m_workspace;
    }
    if (!workspace || !workspace->isOpen())
        return {};
    const QString root = workspace->root();
    // The order matters: configsFrom lets a later file win, so for the same server name the second
    // path overrides the first.
    return {root + QStringLiteral("/.vorlex/mcp.json"), root + QStringLiteral("/.rivode/mcp.json")};
}

// Uses no member state, so it needs no lock while it reads the disk. Each path gets an entry,
// readable or not; configsFrom skips the unreadable ones.
McpManager::ConfigFiles McpManager::readConfigFiles(const QStringList &workspacePaths)
{
    const QString home = QDir::homePath();
    ConfigFiles files;
    for (const QString &path : {home + QStringLiteral("/.vorlex/mcp.json"), home + QStringLiteral("/.rivode/mcp.json")})
        files.user << WorkspaceFileApprovals::readFile(path);
    for (const QString &path : workspacePaths)
        files.workspace << WorkspaceFileApprovals::readFile(path);
    return files;
}

// Later files override earlier ones by server name: first the home files, then the approved
// workspace files. If "db" stands in a home file and in an approved workspace file, the workspace
// one is returned. The result is sorted by name, with each name once.
QList<McpServerConfig> McpManager::configsFrom(const ConfigFiles &files, QList<PendingApproval> *pending) const
{
    QMap<QString, McpServerConfig> merged;
    auto mergeIn = [&merged](const QList<McpServerConfig> &configs) {
        for (const McpServerConfig &config : configs)
            merged.insert(config.name, config);
    };
    for (const WorkspaceFileApprovals::Read &file : files.user) {
        if (file.readable)
            mergeIn(parseMcpJson(file.bytes));
    }
    for (const WorkspaceFileApprovals::Read &file : files.workspace) {
        if (!file.readable)
            continue;
        // The servers come from the bytes that were hashed, so what starts is what was approved.
        const QList<McpServerConfig> configs = parseMcpJson(file.bytes);
        // A file that defines no usable server has nothing to approve, so it is not reported as
        // pending.
        if (configs.isEmpty())
            continue;
        // The lookup takes the hash as well as the path, so it concerns this content and not just
        // this file. Without approval the file's servers are left out, and they are reported only
        // if the caller passed a pending list.
        if (m_approvals.isApproved(file.path, file.sha256)) {
            mergeIn(configs);
        } else if (pending) {
            PendingApproval skipped{file.path, file.sha256, {}, {}};
            for (const McpServerConfig &config : configs) {
                // One line for showing, not for running: command "npx" with args "-y" and "tool"
                // becomes "npx -y tool", and the borders between arguments are gone.
                if (!config.command.isEmpty())
                    skipped.commands << QStringList(QStringList{config.command} + config.args).join(QLatin1Char(' '));
                if (!config.url.isEmpty())
                    skipped.urls << config.url;
            }
            pending->append(skipped);
        }
    }
    return merged.values();
}

QList<McpServerConfig> McpManager::loadConfigs(QList<PendingApproval> *pending) const
{
    // workspaceConfigPaths() has released m_mutex by the time the files are read.
    return configsFrom(readConfigFiles(workspaceConfigPaths()), pending);
}

// The list is the whole truth: the old file is not read, so servers missing from the list
// disappear, and so does anything else the file held. Names are trimmed first, and of two that
// become equal the later one stays.
bool McpManager::saveUserConfigs(const QList<McpServerConfig> &configs, QString *errorOut)
{
    const QString path = userConfigPath();
    QJsonObject servers;
    for (const McpServerConfig &config : configs) {
        const QString name = config.name.trimmed();
        if (name.isEmpty())
            continue;
        QJsonObject entry;
        entry.insert(QStringLiteral("transport"), !config.transport.isEmpty() ? config.transport
                                                  : config.url.isEmpty()      ? QStringLiteral("stdio")
                                                                              : QStringLiteral("sse"));
        if (!config.url.isEmpty())
            entry.insert(QStringLiteral("url"), config.url);
        if (!config.command.isEmpty())
            entry.insert(QStringLiteral("command"), config.command);
        if (!config.args.isEmpty())
            entry.insert(QStringLiteral("args"), QJsonArray::fromStringList(config.args));
        if (!config.env.isEmpty())
            entry.insert(QStringLiteral("env"), config.env);
        servers.insert(name, entry);
    }

    return writeUserFile(path, indentedJson(QJsonObject{{QStringLiteral("mcpServers"), servers}}), errorOut);
}

bool McpManager::putUserServer(const McpServerConfig &config, QString *errorOut)
{
    const QString path = userConfigPath();
    const QString name = config.name.trimmed();
    if (name.isEmpty()) {
        if (errorOut)
            *errorOut = QStringLiteral("Server name is required.");
        return false;
    }
    QJsonObject root;
    if (!readUserFile(path, &root, errorOut))
        return false;
    QJsonObject servers = root.value(QStringLiteral("mcpServers")).toObject();
    // Starts from the stored entry, or an empty one for a new name, so members that
    // McpServerConfig does not know are kept.
    QJsonObject entry = servers.value(name).toObject();
    const QString transport = !config.transport.isEmpty() ? config.transport
                              : config.url.isEmpty()      ? QStringLiteral("stdio")
                                                          : QStringLiteral("sse");
    entry.insert(QStringLiteral("transport"), transport);
    // An empty value removes the stored one. Changing a server from command "npx" to a url thus
    // drops command and args and leaves the url.
    const auto setOrDrop = [&entry](const QString &key, const QJsonValue &value, bool keep) {
        if (keep)
            entry.insert(key, value);
        else
            entry.remove(key);
    };
    setOrDrop(QStringLiteral("url"), config.url, !config.url.isEmpty());
    setOrDrop(QStringLiteral("command"), config.command, !config.command.isEmpty());
    setOrDrop(QStringLiteral("args"), QJsonArray::fromStringList(config.args), !config.args.isEmpty());
    // An env given replaces the stored one; none given keeps what the file holds.
    if (!config.env.isEmpty())
        entry.insert(QStringLiteral("env"), config.env);
    servers.insert(name, entry);
    root.insert(QStringLiteral("mcpServers"), servers);
    return writeUserFile(path, indentedJson(root), errorOut);
}

bool McpManager::removeUserServer(const QString &name, QString *errorOut)
{
    const QString path = userConfigPath();
    QJsonObject root;
    if (!readUserFile(path, &root, errorOut))
        return false;
    QJsonObject servers = root.value(QStringLiteral("mcpServers")).toObject();
    // Removing an unknown name is no error; the file is still rewritten.
    servers.remove(name);
    root.insert(QStringLiteral("mcpServers"), servers);
    return writeUserFile(path, indentedJson(root), errorOut);
}

// Names are expected to be unique, as configsFrom returns them, because each name is looked up
// again and the first match is hashed.
QString McpManager::fingerprintConfigs(const QList<McpServerConfig> &configs)
{
    QStringList names;
    for (const McpServerConfig &config : configs)
        names << config.name;
    // Sorting makes the hash independent of the order of the list.
    std::sort(names.begin(), names.end());
    QJsonArray array;
    for (const QString &name : std::as_const(names)) {
        // Each name was taken from configs, so the search finds an entry and the iterator can be
        // dereferenced unchecked.
        const auto first = std::find_if(configs.cbegin(), configs.cend(),
                                        [&name](const McpServerConfig &c) { return c.name == name; });
        array.append(configObject(*first));
    }
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex());
}

#include "core/ssh/sshcredentialstore.h"

#include "core/settings/securestore.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

namespace {

// The password typed for this session: set on the GUI thread, read by the
// askpass environment of worker threads.
struct SessionSecret {
    QMutex mutex;
    QString identity;
    QString secret;
};

SessionSecret &session()
{
    static SessionSecret s;
    return s;
}

QString passphraseStoreKey(const QString &path)
{
    const QString p = path.trimmed();
    if (p.isEmpty())
        return {};
    // Absolute against the current folder, links left as they are.
    return QStringLiteral("ssh/passphrase/") + QDir::cleanPath(QDir::current().absoluteFilePath(p));
}

bool containsAny(const QString &prompt, std::initializer_list<const char *> words)
{
    const QString lower = prompt.toLower();
    for (const char *w : words) {
        if (lower.contains(QLatin1String(w)))
            return true;
    }
    return false;
}

// Nothing is stored under an empty key or as an empty value.
bool writeEntry(const QString &key, const QString &value, QString *keyringIssue)
{
    return !key.isEmpty() && !value.isEmpty() && SecureStore::write(key, value.toUtf8(), keyringIssue);
}

// Nothing is stored under an empty key: there is nothing to remove.
bool removeEntry(const QString &key, QString *keyringIssue)
{
    return key.isEmpty() || SecureStore::remove(key, keyringIssue);
}

QString readEntry(const QString &key)
{
    return key.isEmpty() ? QString() : QString::fromUtf8(SecureStore::read(key));
}

} // namespace

QString SshCredentialStore::normalizedIdentity(const QString &user, const QString &host, int port)
{
    const QString u = user.trimmed();
    const QString h = host.trimmed();
    if (h.isEmpty())
        return {};
    const int p = port > 0 ? port : 22;
    return (u.isEmpty() ? QString() : u + QLatin1Char('@')) + h + QLatin1Char(':') + QString::number(p);
}

QString SshCredentialStore::hostFromIdentity(const QString &identity)
{
    QString s = identity.trimmed();
    const qsizetype at = s.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        s = s.mid(at + 1);
    const qsizetype colon = s.lastIndexOf(QLatin1Char(':'));
    if (colon > 0) {
        bool numeric = false;
        (void)s.mid(colon + 1).toInt(&numeric);
        if (numeric)
            s = s.left(colon);
    }
    return s.trimmed();
}

QString SshCredentialStore::userFromIdentity(const QString &identity)
{
    const QString s = identity.trimmed();
    const qsizetype at = s.lastIndexOf(QLatin1Char('@'));
    return at > 0 ? s.left(at).trimmed() : QString();
}

QString SshCredentialStore::identityFor(const SshHostConfig &config)
{
    QString host = config.hostName.trimmed();
    if (host.isEmpty())
        host = config.alias.trimmed();
    return normalizedIdentity(config.user, host, config.port);
}

QStringList SshCredentialStore::identityChain(const SshHostConfig &config)
{
    QStringList chain;
    const auto add = [&chain](const QString &identity) {
        if (!identity.isEmpty() && !chain.contains(identity))
            chain << identity;
    };
    add(identityFor(config));
    for (const SshHostConfig &hop : config.jumpHops)
        add(identityFor(hop));
    return chain;
}

void SshCredentialStore::setSessionSecret(const QString &identity, const QString &secret)
{
    SessionSecret &s = session();
    const QMutexLocker lock(&s.mutex);
    s.identity = identity.trimmed();
    s.secret = secret;
}

void SshCredentialStore::clearSessionSecret()
{
    SessionSecret &s = session();
    const QMutexLocker lock(&s.mutex);
    s.identity.clear();
    s.secret.clear();
}

QString SshCredentialStore::sessionSecret(const QString &identity)
{
    const QString id = identity.trimmed();
    if (id.isEmpty())
        return {};
    SessionSecret &s = session();
    const QMutexLocker lock(&s.mutex);
    return id == s.identity ? s.secret : QString();
}

QString SshCredentialStore::storeKey(const QString &identity)
{
    const QString id = identity.trimmed();
    return id.isEmpty() ? QString() : QStringLiteral("ssh/password/") + id;
}

bool SshCredentialStore::writePassword(const QString &identity, const QString &password, QString *keyringIssue)
{
    return writeEntry(storeKey(identity), password, keyringIssue);
}

QString SshCredentialStore::readPassword(const QString &identity)
{
    return readEntry(storeKey(identity));
}

bool SshCredentialStore::hasPassword(const QString &identity)
{
    return !readPassword(identity).isEmpty();
}

bool SshCredentialStore::hasPassword(const SshHostConfig &config)
{
    return hasPassword(identityFor(config));
}

bool SshCredentialStore::removePassword(const QString &identity, QString *keyringIssue)
{
    return removeEntry(storeKey(identity), keyringIssue);
}

bool SshCredentialStore::writePassphrase(const QString &keyPath, const QString &passphrase, QString *keyringIssue)
{
    return writeEntry(passphraseStoreKey(keyPath), passphrase, keyringIssue);
}

QString SshCredentialStore::readPassphrase(const QString &keyPath)
{
    return readEntry(passphraseStoreKey(keyPath));
}

QString SshCredentialStore::hostSessionStoreKey(const QString &identity)
{
    const QString id = identity.trimmed();
    return id.isEmpty() ? QString() : QStringLiteral("ssh/session/") + id;
}

QByteArray SshCredentialStore::serializeHostSession(quint16 port, const QString &token, const QString &version)
{
    if (port == 0 || token.trimmed().isEmpty())
        return {};
    // Written by hand so that the members keep this order.
    const auto quoted = [](const QString &text) {
        const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("v"), text}}).toJson(QJsonDocument::Compact);
        return json.mid(5, json.size() - 6); // {"v":"..."} -> "..."
    };
    return QByteArray("{\"port\":") + QByteArray::number(port) + ",\"token\":" + quoted(token)
        + ",\"version\":" + quoted(version) + '}';
}

bool SshCredentialStore::parseHostSession(const QByteArray &bytes, quint16 *port, QString *token, QString *version)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject record = doc.object();
    const QJsonValue portValue = record.value(QLatin1String("port"));
    const double number = portValue.isDouble() ? portValue.toDouble() : 0;
    const QString t = record.value(QLatin1String("token")).toString().trimmed();
    if (number < 1 || number > 65535 || number != double(qint64(number)) || t.isEmpty())
        return false;
    if (port)
        *port = quint16(number);
    if (token)
        *token = t;
    if (version)
        *version = record.value(QLatin1String("version")).toString();
    return true;
}

bool SshCredentialStore::writeHostSession(const QString &identity, quint16 port, const QString &token,
                                          const QString &version, QString *keyringIssue)
{
    const QString key = hostSessionStoreKey(identity);
    const QByteArray bytes = serializeHostSession(port, token, version);
    return !key.isEmpty() && !bytes.isEmpty() && SecureStore::write(key, bytes, keyringIssue);
}

bool SshCredentialStore::readHostSession(const QString &identity, quint16 *port, QString *token, QString *version)
{
    const QString key = hostSessionStoreKey(identity);
    return !key.isEmpty() && parseHostSession(SecureStore::read(key), port, token, version);
}

bool SshCredentialStore::removeHostSession(const QString &identity, QString *keyringIssue)
{
    return removeEntry(hostSessionStoreKey(identity), keyringIssue);
}

bool SshCredentialStore::looksLikePassphrasePrompt(const QString &prompt)
{
    return containsAny(prompt, {"passphrase"});
}

bool SshCredentialStore::looksLikeOtpPrompt(const QString &prompt)
{
    return containsAny(prompt, {"verification code", "one-time", "otp", "2fa", "authenticator", "challenge"});
}

bool SshCredentialStore::shouldPromptInteractively(const QString &prompt)
{
    return looksLikeOtpPrompt(prompt);
}

bool SshCredentialStore::looksLikePasswordPrompt(const QString &prompt)
{
    if (looksLikeOtpPrompt(prompt) || looksLikePassphrasePrompt(prompt))
        return false;
    const QString p = prompt.trimmed();
    return p.isEmpty() || p.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

QString SshCredentialStore::passphrasePathFromPrompt(const QString &prompt)
{
    static const QRegularExpression re(QStringLiteral("passphrase for key ['\"](.+?)['\"]"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(prompt);
    return m.hasMatch() ? m.captured(1).trimmed() : QString();
}

QString SshCredentialStore::identityFromPrompt(const QString &prompt, const QString &target)
{
    static const QRegularExpression re(QStringLiteral("([^\\s@/'\"()]+)@([^\\s'\"(),:]+)('s password|:|\\))"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QString t = target.trimmed();
    const QRegularExpressionMatch m = re.match(prompt.trimmed());
    if (!m.hasMatch())
        return t;
    const QString user = m.captured(1);
    const QString host = m.captured(2);
    const QString candidate = normalizedIdentity(user, host, 22);
    if (!t.isEmpty() && hostFromIdentity(t).compare(host, Qt::CaseInsensitive) == 0) {
        const QString targetUser = userFromIdentity(t);
        if (targetUser.compare(user, Qt::CaseInsensitive) == 0)
            return t;
        // A target without a user is not the user the prompt names; the
        // target's host and port still hold.
        if (targetUser.isEmpty())
            return user + QLatin1Char('@') + t.mid(t.lastIndexOf(QLatin1Char('@')) + 1);
    }
    return candidate.isEmpty() ? t : candidate;
}

bool SshCredentialStore::identityMatchesPrompt(const QString &identity, const QString &prompt)
{
    const QString id = identity.trimmed();
    if (id.isEmpty() || prompt.trimmed().isEmpty())
        return false;
    const QString named = identityFromPrompt(prompt, QString());
    if (named.isEmpty())
        return false;
    if (named == id)
        return true;
    const QString namedHost = hostFromIdentity(named);
    if (namedHost.isEmpty() || namedHost.compare(hostFromIdentity(id), Qt::CaseInsensitive) != 0)
        return false;
    // A prompt that names a user wants that user's secret: an identity
    // without a user or with another one has none to give.
    const QString namedUser = userFromIdentity(named);
    if (!namedUser.isEmpty())
        return namedUser.compare(userFromIdentity(id), Qt::CaseInsensitive) == 0;
    return true;
}

QString SshCredentialStore::readSecret(const QString &prompt, const QString &target)
{
    if (shouldPromptInteractively(prompt))
        return {};
    if (looksLikePassphrasePrompt(prompt))
        return readPassphrase(passphrasePathFromPrompt(prompt));
    // Every identity the prompt may want, in their order, read in one
    // conversation: the prompt waits on it, and a keyring that does not
    // answer costs its whole time-out once, not once per identity.
    QStringList identities;
    const QString id = identityFromPrompt(prompt, target);
    if (!id.isEmpty() && id == target.trimmed())
        identities << id;
    const QStringList chain =
        qEnvironmentVariable("VORLEX_SSH_CHAIN").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &entry : chain) {
        const QString e = entry.trimmed();
        if (!e.isEmpty() && !identities.contains(e) && identityMatchesPrompt(e, prompt))
            identities << e;
    }
    QStringList keys;
    for (const QString &identity : std::as_const(identities))
        keys << storeKey(identity);
    if (keys.isEmpty())
        return {};
    for (const QByteArray &value : SecureStore::read(keys)) {
        if (!value.isEmpty())
            return QString::fromUtf8(value);
    }
    return {};
}

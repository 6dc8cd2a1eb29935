#include "core/settings/securestore.h"

#ifdef Q_OS_WIN
#include "core/app/applog.h"
#include "core/settings/securestore_win.h"
#else
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#endif
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;
// D-Bus's own default, which libsecret's clients wait as well: a keyring that
// is only slow (a busy machine, a keyring file being rewritten) is waited for,
// since a call given up on may still be carried out after it.
constexpr int kCallTimeoutMs = 25000;
std::atomic_int g_callTimeoutMs = kCallTimeoutMs;

// Names may carry "/", ".." or other path syntax (SSH identities, key paths);
// encoding them keeps every secret a plain file directly inside the folder.
QString encodeName(const QString &name)
{
    // Only letters, digits, "_" and "-" stay as they are; "." and "~" are encoded too.
    return QString::fromLatin1(name.toUtf8().toPercentEncoding(QByteArray(), QByteArrayLiteral(".~")));
}

bool ensureFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path, kOwnerFolder);
}

bool writeFile(const QString &path, const QByteArray &value)
{
    if (!ensureFolder(SecureStore::folder()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Owner-only before the first byte lands.
    if (!file.setPermissions(kOwnerFile)) {
        file.cancelWriting();
        return false;
    }
#ifdef Q_OS_WIN
    // Qt sets no ACL on Windows: the value is sealed for the signed-in user instead.
    std::string sealed;
    if (!WinSecureStore::sealForFile(value.toStdString(), &sealed)) {
        file.cancelWriting();
        return false;
    }
    const QByteArray content = QByteArray::fromStdString(sealed);
#else
    const QByteArray &content = value;
#endif
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool removeFile(const QString &path)
{
    QFile file(path);
    return !file.exists() || file.remove();
}

} // namespace

#ifndef Q_OS_WIN

namespace {

// The Secret Service's secret record, (oayays).
struct SecretRecord {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

using StringMap = QMap<QString, QString>;

} // namespace

Q_DECLARE_METATYPE(SecretRecord)
Q_DECLARE_METATYPE(StringMap)

namespace {

QDBusArgument &operator<<(QDBusArgument &arg, const SecretRecord &s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, SecretRecord &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemIface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kNoObject = QStringLiteral("/");
const QString kBus = QStringLiteral("org.freedesktop.DBus");

void registerTypes()
{
    static const bool once = [] {
        qDBusRegisterMetaType<SecretRecord>();
        qDBusRegisterMetaType<StringMap>();
        return true;
    }();
    (void)once;
}

// Lets one conversation with the keyring in at a time, in the order they
// came: gnome-keyring (42) aborts when several clients' conversations
// overlap, and a caller that asks again at once must not starve the others.
class ConversationGate final {
public:
    void enter()
    {
        std::unique_lock lock(m_mutex);
        const quint64 ticket = m_next++;
        m_turn.wait(lock, [this, ticket] { return m_serving == ticket; });
    }
    void leave()
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_serving;
        }
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    quint64 m_next = 0;
    quint64 m_serving = 0;
};

ConversationGate &conversationGate()
{
    static ConversationGate gate;
    return gate;
}

// Counts the calls the keyring left unanswered.
std::atomic_uint g_unanswered = 0;

// Holds the gate for as long as it lives.
class GateTurn final {
public:
    GateTurn()
        : m_unansweredBefore(g_unanswered.load())
    {
        conversationGate().enter();
    }
    ~GateTurn() { conversationGate().leave(); }
    GateTurn(const GateTurn &) = delete;
    GateTurn &operator=(const GateTurn &) = delete;

    // A call went unanswered while this one waited its turn: it shares that
    // time-out rather than waiting one of its own, so that callers queued
    // behind a hung keyring wait one time-out in all, not one each.
    [[nodiscard]] bool waitedOnUnanswered() const { return g_unanswered.load() != m_unansweredBefore; }

private:
    unsigned m_unansweredBefore;
};

const QString kConnectionName = QStringLiteral("vorlex-secure-store");

// Closes the process's connection to the keyring; `bus` is its last user.
void dropKeyringConnection(QDBusConnection &bus)
{
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(kConnectionName);
}

// The process's one connection to the keyring, opened by the first
// conversation and kept while the keyring answers: gnome-keyring (42) takes
// in a new caller as it dispatches that caller's first calls, and now and
// then aborts on an OpenSession it dispatches before; a name it knows is
// never new again. Only the conversation holding the gate uses it: blocking
// calls from several threads at once over one connection corrupt the heap
// inside Qt D-Bus (6.4).
struct KeyringBus {
    QDBusConnection connection;
    // The bus this process reached went away: a keyring on it may come back
    // with what it holds, so it is not "none".
    bool lost = false;
};

KeyringBus keyringConnection()
{
    static bool reached = false;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
    if (!bus.isConnected()) {
        // The bus went away since: a new connection, or none.
        dropKeyringConnection(bus);
        bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
    }
    reached = reached || bus.isConnected();
    return {bus, reached && !bus.isConnected()};
}

// One conversation with the Secret Service: a plain-transfer session over the
// user's private session bus, closed again when done.
class SecretService final {
public:
    SecretService()
        : m_turn()
        , m_sharesSilence(m_turn.waitedOnUnanswered())
        , m_bus(QString())
    {
        registerTypes();
        if (m_sharesSilence) {
            m_silent = true;
            m_issue = SecureStore::keyringSilentText();
            return;
        }
        const KeyringBus bus = keyringConnection();
        m_bus = bus.connection;
        if (!m_bus.isConnected()) {
            m_absent = !bus.lost;
            m_issue = bus.lost ? SecureStore::keyringUnreachableText() : SecureStore::noKeyringText();
            return;
        }
        // gnome-keyring (42) learns of a new caller from its first message and
        // aborts on an OpenSession it dispatches before it has; a keyring
        // started since the last conversation has not seen this connection
        // either. That message is a ping, which its bus library answers.
        const QDBusMessage ping =
            call(kServicePath, QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"), {});
        // An error from the bus (no keyring, or one that failed to start) is
        // what OpenSession would get as well, after starting it once more.
        const QDBusMessage reply = pingReachedKeyring(ping)
            ? call(kServicePath, kServiceIface, QStringLiteral("OpenSession"),
                   {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))})
            : ping;
        // Only a name nobody holds or can start means no keyring: one whose
        // start timed out or failed, or that refuses, still holds its items.
        const QString error = reply.errorName();
        m_absent = error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
            || error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
            // A service that holds the name but never answers costs the whole
            // call time-out; say so rather than "none".
            if (!m_silent)
                m_issue = m_absent ? SecureStore::noKeyringText() : SecureStore::keyringUnreachableText();
            return;
        }
        m_session = reply.arguments().at(1).value<QDBusObjectPath>();
        m_available = !m_session.path().isEmpty() && m_session.path() != kNoObject;
        if (!m_available)
            m_issue = SecureStore::noKeyringText();
    }

    ~SecretService()
    {
        if (m_available)
            call(m_session.path(), QStringLiteral("org.freedesktop.Secret.Session"), QStringLiteral("Close"), {});
        // A call left unanswered (OpenSession or a later one) leaves a session
        // open that nobody will close, or one the keyring opens when it gets
        // to it: it keeps those until their caller leaves the bus.
        if (m_silent && !m_sharesSilence)
            dropKeyringConnection(m_bus);
    }

    SecretService(const SecretService &) = delete;
    SecretService &operator=(const SecretService &) = delete;

    [[nodiscard]] bool available() const { return m_available; }
    // No keyring runs in the session, nor can one be started: it holds nothing.
    [[nodiscard]] bool absent() const { return m_absent; }
    // Why the keyring was passed over so far; empty while it was used.
    [[nodiscard]] QString issue() const { return m_issue; }
    void noteLocked() { m_issue = SecureStore::keyringLockedText(); }
    // A call it refused: what it holds is unknown, which an empty read must not hide.
    void noteRefused()
    {
        if (m_issue.isEmpty())
            m_issue = SecureStore::keyringUnreachableText();
    }

    // Items of the name; locked ones separately (they count as absent).
    // False when the keyring gave no answer: what it holds is then unknown.
    bool search(const QString &name, QList<QDBusObjectPath> *unlocked, QList<QDBusObjectPath> *locked)
    {
        const QDBusMessage reply = call(kServicePath, kServiceIface, QStringLiteral("SearchItems"),
                                        {QVariant::fromValue(attributes(name))});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
            noteRefused();
            return false;
        }
        if (unlocked)
            *unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
        if (locked)
            *locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
        return true;
    }

    [[nodiscard]] QByteArray secretOf(const QDBusObjectPath &item)
    {
        const QDBusMessage reply =
            call(item.path(), kItemIface, QStringLiteral("GetSecret"), {QVariant::fromValue(m_session)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            noteRefused();
            return {};
        }
        return qdbus_cast<SecretRecord>(reply.arguments().at(0)).value;
    }

    // Stores the item in the default collection; false when that needs a
    // prompt (a locked collection) or is refused. The new item's path in `item`.
    bool create(const QString &name, const QByteArray &value, QDBusObjectPath *item)
    {
        const QDBusMessage alias =
            call(kServicePath, kServiceIface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
        if (alias.type() != QDBusMessage::ReplyMessage || alias.arguments().isEmpty()) {
            noteRefused();
            return false;
        }
        const QString collection = alias.arguments().at(0).value<QDBusObjectPath>().path();
        if (collection.isEmpty() || collection == kNoObject)
            return false;
        QVariantMap properties;
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"), QStringLiteral("Vorlex: %1").arg(name));
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes(name)));
        SecretRecord secret{m_session, QByteArray(), value, QStringLiteral("application/octet-stream")};
        const QDBusMessage reply = call(collection, QStringLiteral("org.freedesktop.Secret.Collection"),
                                        QStringLiteral("CreateItem"),
                                        {properties, QVariant::fromValue(secret), true});
        if (reply.errorName() == QLatin1String("org.freedesktop.Secret.Error.IsLocked"))
            noteLocked();
        // The value then goes to a file: the caller must not take that for the keyring.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
            noteRefused();
            return false;
        }
        const QDBusObjectPath created = reply.arguments().at(0).value<QDBusObjectPath>();
        const QString prompt = reply.arguments().at(1).value<QDBusObjectPath>().path();
        if (!prompt.isEmpty() && prompt != kNoObject)
            noteLocked();
        if (created.path().isEmpty() || created.path() == kNoObject || (!prompt.isEmpty() && prompt != kNoObject)) {
            noteRefused();
            return false;
        }
        if (item)
            *item = created;
        return true;
    }

    // Deletes every item of the name it may delete without a prompt; true when none is left.
    bool removeAll(const QString &name, const QDBusObjectPath &keep = QDBusObjectPath())
    {
        QList<QDBusObjectPath> unlocked;
        QList<QDBusObjectPath> locked;
        if (!search(name, &unlocked, &locked))
            return false;
        for (const QDBusObjectPath &item : std::as_const(unlocked)) {
            if (item != keep)
                call(item.path(), kItemIface, QStringLiteral("Delete"), {});
        }
        unlocked.clear();
        locked.clear();
        if (!search(name, &unlocked, &locked))
            return false;
        unlocked.removeAll(keep);
        if (!locked.isEmpty())
            noteLocked();
        // Items it let this caller delete yet still holds: it refused.
        if (!unlocked.isEmpty())
            noteRefused();
        return unlocked.isEmpty() && locked.isEmpty();
    }

private:
    // A keyring whose bus library has no ping still takes OpenSession.
    static bool pingReachedKeyring(const QDBusMessage &ping)
    {
        const QString error = ping.errorName();
        return ping.type() == QDBusMessage::ReplyMessage
            || error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
            || error == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
            || error == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
    }

    static StringMap attributes(const QString &name)
    {
        return {{QStringLiteral("xdg:schema"), SecureStore::itemSchema()}, {QStringLiteral("name"), name}};
    }

    QDBusMessage call(const QString &path, const QString &iface, const QString &method, const QVariantList &args)
    {
        // A keyring that left one call unanswered would cost the whole
        // time-out again on each further one, closing the session included.
        if (m_silent)
            return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.NoReply"), m_issue);
        QDBusMessage message = QDBusMessage::createMethodCall(kService, path, iface, method);
        message.setArguments(args);
        // Never start an interactive unlock: a locked keyring only counts as absent.
        message.setInteractiveAuthorizationAllowed(false);
        const int timeoutMs = g_callTimeoutMs.load();
        QElapsedTimer clock;
        clock.start();
        QDBusMessage reply = m_bus.call(message, QDBus::Block, timeoutMs);
        const QString error = reply.errorName();
        // An error the keyring sent itself is an answer, whatever its name.
        const bool fromKeyring = !reply.service().isEmpty() && reply.service() != kBus;
        if (fromKeyring) {
            if (m_keyring.isEmpty())
                m_keyring = reply.service();
        } else if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                   || error == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
            m_silent = true;
            // The bus says NoReply at once when the keyring leaves it with the
            // call unanswered: nobody waited, so those queued try themselves.
            // It says the same when a reply time-out of its own ends the wait
            // on a keyring that hangs there still.
            if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                && clock.elapsed() + std::max(250, timeoutMs / 10) < timeoutMs && !keyringOnTheBus()) {
                m_issue = SecureStore::keyringStoppedText();
            } else {
                m_issue = SecureStore::keyringSilentText();
                g_unanswered.fetch_add(1);
            }
        }
        return reply;
    }

    // Whether the keyring that answered so far, or else any, is still connected
    // to the bus. A bus that does not say leaves it there: taken for gone, a
    // hung keyring would cost each conversation queued behind a wait of its own.
    bool keyringOnTheBus()
    {
        if (!m_bus.isConnected())
            return false;
        QDBusMessage ask = QDBusMessage::createMethodCall(kBus, QStringLiteral("/org/freedesktop/DBus"), kBus,
                                                          QStringLiteral("NameHasOwner"));
        ask.setArguments({m_keyring.isEmpty() ? kService : m_keyring});
        const QDBusMessage has = m_bus.call(ask, QDBus::Block, g_callTimeoutMs.load());
        if (has.type() != QDBusMessage::ReplyMessage || has.arguments().isEmpty())
            return true;
        return has.arguments().at(0).toBool();
    }

    // First, so that it is let go last, after the connection is closed.
    GateTurn m_turn;
    // Decided once, as the turn comes: no connection is opened then.
    bool m_sharesSilence = false;
    QDBusConnection m_bus;
    // The keyring's own name on the bus, from its first answer.
    QString m_keyring;
    QDBusObjectPath m_session;
    bool m_available = false;
    bool m_absent = false;
    bool m_silent = false;
    QString m_issue;
};

} // namespace

#endif

void SecureStore::setCallTimeoutForTesting(int ms)
{
    g_callTimeoutMs = ms > 0 ? ms : kCallTimeoutMs;
}

QString SecureStore::itemSchema()
{
    return QStringLiteral("io.vorlex.Secret");
}

QString SecureStore::noKeyringText()
{
    return QObject::tr("No keyring is running (no Secret Service in this session): secrets are kept in owner-only "
                       "files instead.");
}

QString SecureStore::keyringSilentText()
{
    return QObject::tr("The keyring did not answer within %1 s: secrets are kept in owner-only files instead.")
        .arg(g_callTimeoutMs.load() / 1000.0);
}

QString SecureStore::keyringStoppedText()
{
    return QObject::tr("The keyring stopped while answering: secrets are kept in owner-only files instead, and those "
                       "it holds stay until it can be reached.");
}

QString SecureStore::keyringUnreachableText()
{
    return QObject::tr("The keyring could not be started or refused this program: secrets are kept in owner-only "
                       "files instead, and those it holds stay until it can be reached.");
}

QString SecureStore::keyringLockedText()
{
    return QObject::tr("The keyring is locked: the secrets it holds cannot be read or replaced until it is unlocked, "
                       "and new ones are kept in owner-only files.");
}

QString SecureStore::fallbackFileText()
{
    return QObject::tr("The owner-only file of this secret could not be written or deleted.");
}

QString SecureStore::folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/.secret");
}

QString SecureStore::filePath(const QString &name)
{
    if (name.isEmpty())
        return {};
    return folder() + QLatin1Char('/') + encodeName(name) + QStringLiteral(".secret");
}

#ifdef Q_OS_WIN

namespace {

std::wstring targetOf(const QString &name)
{
    return WinSecureStore::targetName(name.toStdWString());
}

QByteArray readFallback(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::string value;
    if (!WinSecureStore::openFileContent(file.readAll().toStdString(), &value))
        return {};
    return QByteArray::fromStdString(value);
}

} // namespace

bool SecureStore::write(const QString &name, const QByteArray &value, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    const QString path = filePath(name);
    if (path.isEmpty())
        return false;
    if (value.isEmpty())
        return remove(name, keyringIssue);
    bool done = false;
    // A refused write has also deleted the older credential, which reads would find before the file.
    if (WinSecureStore::writeCredential(targetOf(name), value.toStdString())) {
        // A fallback file left would be read before the new credential.
        done = removeFile(path);
    } else {
        AppLog::instance()->warn(QStringLiteral("Credential Manager write failed; using locked local file."));
        done = writeFile(path, value);
    }
    if (!done && keyringIssue)
        *keyringIssue = fallbackFileText();
    return done;
}

QList<QByteArray> SecureStore::read(const QStringList &names, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    QList<QByteArray> values(names.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString path = filePath(names.at(i));
        if (path.isEmpty())
            continue;
        // A fallback file holds the last write: every write that reaches the
        // credential store deletes it.
        values[i] = readFallback(path);
        std::string value;
        if (values.at(i).isEmpty() && WinSecureStore::readCredential(targetOf(names.at(i)), &value))
            values[i] = QByteArray::fromStdString(value);
    }
    return values;
}

bool SecureStore::remove(const QString &name, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    const QString path = filePath(name);
    if (path.isEmpty())
        return false;
    WinSecureStore::deleteCredential(targetOf(name));
    const bool gone = removeFile(path);
    if (!gone && keyringIssue)
        *keyringIssue = fallbackFileText();
    return gone;
}

bool SecureStore::write(const QStringList &names, const QList<QByteArray> &values, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    if (names.isEmpty() || names.size() != values.size())
        return false;
    bool stored = true;
    for (qsizetype i = 0; i < names.size(); ++i) {
        QString issue;
        stored = write(names.at(i), values.at(i), &issue) && stored;
        if (keyringIssue && !issue.isEmpty())
            *keyringIssue = issue;
    }
    return stored;
}

bool SecureStore::remove(const QStringList &names, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    bool removed = !names.isEmpty();
    for (const QString &name : names) {
        QString issue;
        removed = remove(name, &issue) && removed;
        if (keyringIssue && !issue.isEmpty())
            *keyringIssue = issue;
    }
    return removed;
}

#else

namespace {
void report(const SecretService &service, QString *keyringIssue)
{
    if (keyringIssue)
        *keyringIssue = service.issue();
}

// Sets `fileFailed` when the fallback file is what could not be changed.
bool removeIn(SecretService &service, const QString &name, const QString &path, bool &fileFailed)
{
    // A keyring that did not answer or could not be reached may still hold the item.
    const bool noneLeft = service.available() ? service.removeAll(name) : service.absent();
    const bool fileGone = removeFile(path);
    fileFailed = fileFailed || !fileGone;
    return fileGone && noneLeft;
}

bool writeIn(SecretService &service, const QString &name, const QByteArray &value, const QString &path,
             bool &fileFailed)
{
    if (value.isEmpty())
        return removeIn(service, name, path, fileFailed);
    if (service.available()) {
        QDBusObjectPath item;
        if (service.create(name, value, &item)) {
            // Copies of the name in other collections may be found first next
            // time: one left (locked, or the keyring stopped answering) is no success.
            const bool othersGone = service.removeAll(name, item);
            // A fallback file left would be read before the keyring's new item.
            const bool fileGone = removeFile(path);
            fileFailed = fileFailed || !fileGone;
            return fileGone && othersGone;
        }
        // A refused write must not leave an older item that reads would still find first.
        if (!service.removeAll(name))
            return false;
    }
    const bool written = writeFile(path, value);
    fileFailed = fileFailed || !written;
    return written;
}
} // namespace

bool SecureStore::write(const QString &name, const QByteArray &value, QString *keyringIssue)
{
    return write(QStringList{name}, QList<QByteArray>{value}, keyringIssue);
}

bool SecureStore::write(const QStringList &names, const QList<QByteArray> &values, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    if (names.isEmpty() || names.size() != values.size())
        return false;
    for (const QString &name : names) {
        if (name.isEmpty())
            return false;
    }
    // One conversation for all: a keyring that never answers costs one call
    // time-out, not one per name.
    SecretService service;
    bool stored = true;
    bool fileFailed = false;
    for (qsizetype i = 0; i < names.size(); ++i)
        stored = writeIn(service, names.at(i), values.at(i), filePath(names.at(i)), fileFailed) && stored;
    report(service, keyringIssue);
    // The keyring's state alone would not explain a file that stays.
    if (keyringIssue && fileFailed)
        *keyringIssue = (*keyringIssue + QLatin1Char(' ') + SecureStore::fallbackFileText()).trimmed();
    return stored;
}

QList<QByteArray> SecureStore::read(const QStringList &names, QString *keyringIssue)
{
    if (keyringIssue)
        keyringIssue->clear();
    QList<QByteArray> values(names.size());
    // A fallback file holds the name's last write: every write that reaches the
    // keyring deletes it, and one that falls back to it may leave an older item
    // in a keyring that did not answer.
    QList<bool> found(names.size(), false);
    bool askKeyring = false;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString path = filePath(names.at(i));
        if (path.isEmpty())
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            values[i] = file.readAll();
            found[i] = true;
        } else {
            askKeyring = true;
        }
    }
    if (askKeyring) {
        // One conversation for all: a keyring that never answers costs one
        // call time-out, not one per name.
        SecretService service;
        if (service.available()) {
            bool locked = false;
            for (qsizetype i = 0; i < names.size(); ++i) {
                if (names.at(i).isEmpty() || found.at(i))
                    continue;
                QList<QDBusObjectPath> unlockedItems;
                QList<QDBusObjectPath> lockedItems;
                service.search(names.at(i), &unlockedItems, &lockedItems);
                for (const QDBusObjectPath &item : std::as_const(unlockedItems)) {
                    values[i] = service.secretOf(item);
                    found[i] = !values.at(i).isEmpty();
                    if (found.at(i))
                        break;
                }
                locked = locked || (!found.at(i) && !lockedItems.isEmpty());
            }
            if (locked)
                service.noteLocked();
        }
        report(service, keyringIssue);
    }
    return values;
}

bool SecureStore::remove(const QString &name, QString *keyringIssue)
{
    return remove(QStringList{name}, keyringIssue);
}

bool SecureStore::remove(const QStringList &names, QString *keyringIssue)
{
    return write(names, QList<QByteArray>(names.size()), keyringIssue);
}

#endif

QByteArray SecureStore::read(const QString &name, QString *keyringIssue)
{
    return read(QStringList{name}, keyringIssue).constFirst();
}

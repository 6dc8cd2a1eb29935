#include "core/localapiclient/remotefilebackend.h"

#include "core/localapiclient/remoteeventbridge.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/app/hexdigit.h"
#include "core/localapiclient/jsontext.h"
#include "core/localapiclient/localapiclient.h"

#include <QDir>
#include <QJsonArray>
#include <QMutexLocker>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QThread>
#include <QUuid>
#include <QUtf8StringView>

#include <cctype>
#include <cstring>
#include <limits>

namespace {

// The most the host hands out in one read (2 MiB); its default is far less.
constexpr qint64 kWholeFileReadBytes = 2097152;
constexpr int kRequestTimeoutMs = 15000;
constexpr int kWatchTimeoutMs = 8000;
constexpr int kUnwatchTimeoutMs = 1500;
constexpr int kPollTimeoutMs = 4000;
constexpr int kPollIntervalMs = 750;

QString normalHost(const QString &host)
{
    const QString trimmed = host.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
}

// Paths come from listings and URIs: a name may end in blanks or hold a
// line break, so nothing is trimmed.
QString cleaned(const QString &path)
{
    if (path.isEmpty())
        return QString();
    const QString clean = QDir::cleanPath(path);
    return clean == QLatin1String(".") ? QString() : clean;
}

// A name or path the host gave by its bytes (base64), in the string form of
// bytes that are not UTF-8; `fallback` when there is none or it is broken.
QString fromNameBytes(const QByteArray &encoded, const QString &fallback)
{
    if (encoded.isEmpty())
        return fallback;
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decodedNameBytes(*decoded) : fallback;
}

QString fromNameBytes(const QJsonObject &object, const QString &key)
{
    const QString text = object.value(key).toString();
    return fromNameBytes(object.value(key + QStringLiteral("_b64")).toString().toLatin1(), text);
}

// A path the host is sent in a body: a path that is not UTF-8 by its bytes
// as well, which a host that knows them takes instead.
void insertPath(QJsonObject *body, const QString &key, const QString &path)
{
    body->insert(key, path);
    if (nameHoldsRawBytes(path))
        body->insert(key + QStringLiteral("_b64"), QString::fromLatin1(nameBytesOf(path).toBase64()));
}

QJsonObject pathBody(const QString &path)
{
    QJsonObject body;
    insertPath(&body, QStringLiteral("path"), path);
    return body;
}

// The rows form of a listing (the host's "form=rows"): {"form": "rows",
// "path": the folder relative to the root, "path_b64" for one that is not
// UTF-8, "rows": [[name, type, size, modified ms or null, path only when not
// straight in the folder or not UTF-8, then {"name_b64", "path_b64"} for such
// a name], ...]}; other members are passed over. Read in one pass over the
// bytes.
class RowsReader {
public:
    struct Row {
        QString name;
        QString path; // empty: straight in the folder
        bool isDir = false;
        bool isFile = false;
        qint64 size = 0;
        qint64 modifiedMs = 0;
        bool hasModified = false;
    };

    explicit RowsReader(const QByteArray &text)
        : m_p(text.constData())
        , m_end(text.constData() + text.size())
    {
    }

    // Another form is an older host's answer, read the old way; broken rows
    // are no listing at all.
    enum class Form { Rows, Other, Broken };
    Form read(QString *folder, QList<Row> *rows)
    {
        QByteArray key;
        QByteArray value;
        QByteArray folderBytes;
        if (!take('{') || !string(&key) || key != "form" || !take(':') || !string(&value) || value != "rows")
            return Form::Other;
        while (take(',')) {
            if (!string(&key) || !take(':'))
                return Form::Broken;
            if (key == "path") {
                if (!string(&value))
                    return Form::Broken;
                *folder = QString::fromUtf8(value);
            } else if (key == "path_b64") {
                if (!string(&folderBytes))
                    return Form::Broken;
            } else if (key == "rows") {
                if (!readRows(rows))
                    return Form::Broken;
            } else if (!skip()) {
                return Form::Broken;
            }
        }
        if (!take('}'))
            return Form::Broken;
        blanks();
        *folder = fromNameBytes(folderBytes, *folder);
        return m_p == m_end ? Form::Rows : Form::Broken;
    }

private:
    bool readRows(QList<Row> *rows)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        QByteArray bytes;
        do {
            Row row;
            if (!take('[') || !string(&bytes))
                return false;
            row.name = QString::fromUtf8(bytes);
            if (!take(',') || !string(&bytes))
                return false;
            row.isDir = bytes == "dir";
            row.isFile = bytes == "file";
            bool null = false;
            if (!take(',') || !number(&row.size, &null) || !take(',') || !number(&row.modifiedMs, &null))
                return false;
            row.hasModified = !null;
            if (take(',')) {
                if (!string(&bytes))
                    return false;
                row.path = QString::fromUtf8(bytes);
                while (take(',')) {
                    blanks();
                    if (m_p < m_end && *m_p == '{') {
                        if (!nameBytes(&row))
                            return false;
                    } else if (!skip()) {
                        return false;
                    }
                }
            }
            if (!take(']'))
                return false;
            rows->append(std::move(row));
        } while (take(','));
        return take(']');
    }

    // {"name_b64", "path_b64"} after a row's path; other members passed over.
    bool nameBytes(Row *row)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        QByteArray key;
        QByteArray value;
        do {
            if (!string(&key) || !take(':'))
                return false;
            if (key == "name_b64" || key == "path_b64") {
                if (!string(&value))
                    return false;
                QString &target = key == "name_b64" ? row->name : row->path;
                target = fromNameBytes(value, target);
            } else if (!skip()) {
                return false;
            }
        } while (take(','));
        return take('}');
    }

    void blanks()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool take(char c)
    {
        blanks();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    static void appendCode(QByteArray *out, uint code)
    {
        if (code < 0x80) {
            out->append(char(code));
        } else if (code < 0x800) {
            out->append(char(0xC0 | (code >> 6)));
            out->append(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->append(char(0xE0 | (code >> 12)));
            out->append(char(0x80 | ((code >> 6) & 0x3F)));
            out->append(char(0x80 | (code & 0x3F)));
        } else {
            out->append(char(0xF0 | (code >> 18)));
            out->append(char(0x80 | ((code >> 12) & 0x3F)));
            out->append(char(0x80 | ((code >> 6) & 0x3F)));
            out->append(char(0x80 | (code & 0x3F)));
        }
    }

    bool hex4(uint *code)
    {
        if (m_end - m_p < 4)
            return false;
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigitValue(*m_p++);
            if (digit < 0)
                return false;
            *code = *code * 16 + uint(digit);
        }
        return true;
    }

    // A JSON string's value as UTF-8.
    bool string(QByteArray *out)
    {
        out->clear();
        if (!take('"'))
            return false;
        while (m_p < m_end) {
            const char *run = m_p;
            while (m_p < m_end && *m_p != '"' && *m_p != '\\' && uchar(*m_p) >= 0x20)
                ++m_p;
            out->append(run, m_p - run);
            if (m_p >= m_end || uchar(*m_p) < 0x20)
                return false;
            if (*m_p++ == '"')
                return true;
            if (m_p >= m_end)
                return false;
            switch (*m_p++) {
            case '"': out->append('"'); break;
            case '\\': out->append('\\'); break;
            case '/': out->append('/'); break;
            case 'b': out->append('\b'); break;
            case 'f': out->append('\f'); break;
            case 'n': out->append('\n'); break;
            case 'r': out->append('\r'); break;
            case 't': out->append('\t'); break;
            case 'u': {
                uint code = 0;
                if (!hex4(&code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint low = 0;
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                        return false;
                    m_p += 2;
                    if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return false;
                }
                appendCode(out, code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool number(qint64 *value, bool *null)
    {
        blanks();
        *null = false;
        if (m_end - m_p >= 4 && std::memcmp(m_p, "null", 4) == 0) {
            m_p += 4;
            *null = true;
            *value = 0;
            return true;
        }
        const bool negative = m_p < m_end && *m_p == '-';
        if (negative)
            ++m_p;
        const char *start = m_p;
        qint64 v = 0;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9' && m_p - start < 18)
            v = v * 10 + (*m_p++ - '0');
        if (m_p == start || (m_p < m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E' || (*m_p >= '0' && *m_p <= '9'))))
            return false;
        *value = negative ? -v : v;
        return true;
    }

    // Past any value.
    bool skip()
    {
        blanks();
        if (m_p >= m_end)
            return false;
        QByteArray ignored;
        if (*m_p == '"')
            return string(&ignored);
        if (*m_p == '{' || *m_p == '[') {
            const char close = *m_p == '{' ? '}' : ']';
            ++m_p;
            if (take(close))
                return true;
            do {
                if (close == '}' && (!string(&ignored) || !take(':')))
                    return false;
                if (!skip())
                    return false;
            } while (take(','));
            return take(close);
        }
        const char *start = m_p;
        while (m_p < m_end && (std::isalnum(uchar(*m_p)) || *m_p == '+' || *m_p == '-' || *m_p == '.'))
            ++m_p;
        return m_p > start;
    }

    const char *m_p;
    const char *m_end;
};

// A host time stamp in ms since 1970 (UTC) as local time. Finding the local
// offset is most of the cost, and a listing holds many of the same minute.
QDateTime localTimeOf(qint64 ms)
{
    thread_local qint64 minute = std::numeric_limits<qint64>::min();
    thread_local int offset = 0;
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    const qint64 at = ms >= 0 ? ms / 60000 : (ms - 59999) / 60000;
    if (at != minute) {
        offset = utc.toLocalTime().offsetFromUtc();
        minute = at;
    }
    return utc.toOffsetFromUtc(offset);
}

FileIoResult failureOf(const LocalApiResponse &response)
{
    return FileIoResult::failure(response.error.isEmpty() ? QStringLiteral("request_failed") : response.error,
                                 response.message);
}
} // namespace

RemoteFileBackend::RemoteFileBackend(const QString &host, quint16 port, const QString &token, QObject *parent)
    : IFileBackend(parent)
    , m_host(normalHost(host))
    , m_port(port)
    , m_token(token)
    , m_watcher(QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_pollTimer(new QTimer(this))
{
    m_pollTimer->setInterval(kPollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, &RemoteFileBackend::pollRemoteEvents);
}

RemoteFileBackend::~RemoteFileBackend()
{
    m_pollTimer->stop();
}

void RemoteFileBackend::setEndpoint(const QString &host, quint16 port, const QString &token)
{
    {
        QMutexLocker lock(&m_mutex);
        const QString normal = normalHost(host);
        if (normal == m_host && port == m_port && token == m_token)
            return;
        m_host = normal;
        m_port = port;
        m_token = token;
    }
    watchAgain();
}

void RemoteFileBackend::watchAgain()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { watchAgain(); }, Qt::QueuedConnection);
        return;
    }
    QSet<QString> held;
    {
        QMutexLocker lock(&m_mutex);
        held.swap(m_watched);
    }
    // Each is told once the host has it again.
    for (const QString &folder : std::as_const(held))
        (void)watch(folder);
}

void RemoteFileBackend::setPushEventsActive(bool active)
{
    m_push = active;
    if (active)
        m_pollTimer->stop();
}

void RemoteFileBackend::followEvents(RemoteEventBridge *bridge)
{
    if (!bridge)
        return;
    bridge->setWatcher(m_watcher);
    const auto unique = static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection);
    connect(bridge, &RemoteEventBridge::hostEvent, this, &RemoteFileBackend::onHostEvent, unique);
    connect(bridge, &RemoteEventBridge::connected, this, &RemoteFileBackend::onStreamConnected, unique);
    setPushEventsActive(true);
}

void RemoteFileBackend::onHostEvent(const QString &type, const QString &taskId, const QJsonObject &payload,
                                    qint64 seq)
{
    Q_UNUSED(taskId)
    Q_UNUSED(seq)
    if (type != QLatin1String("workspace.fs_changed"))
        return;
    notifyChanged(eventPath(payload, root()));
}

void RemoteFileBackend::onStreamConnected()
{
    // The host frees a reader's watches when its stream closes, and a
    // restarted host never had them: each stream's start asks again, and a
    // folder placed anew is told.
    watchAgain();
}

void RemoteFileBackend::notifyChanged(const QString &absolutePath)
{
    if (!absolutePath.isEmpty())
        emitEntryChanged(absolutePath);
}

RemoteFileBackend::Endpoint RemoteFileBackend::endpoint() const
{
    QMutexLocker lock(&m_mutex);
    return {m_host, m_port, m_token};
}

qint64 RemoteFileBackend::eventCursor() const
{
    QMutexLocker lock(&m_mutex);
    return m_cursor;
}

void RemoteFileBackend::setRoot(const QString &root)
{
    QMutexLocker lock(&m_mutex);
    m_root = cleaned(root);
}

QString RemoteFileBackend::root() const
{
    QMutexLocker lock(&m_mutex);
    return m_root;
}

bool RemoteFileBackend::isRemote() const
{
    return true;
}

QString RemoteFileBackend::apiPath(const QString &path) const
{
    const QString p = cleaned(path);
    const QString bound = root();
    if (!bound.isEmpty()) {
        const QString relative = fileBackendRelative(bound, p);
        return relative.isEmpty() ? QStringLiteral(".") : relative;
    }
    return p.isEmpty() ? QStringLiteral(".") : p;
}

QString RemoteFileBackend::encodedQuery(const QString &path) const
{
    const QString target = apiPath(path);
    QString query = QString::fromLatin1(QUrl::toPercentEncoding(target));
    // The text alone would name another file on the host.
    if (nameHoldsRawBytes(target))
        query += QStringLiteral("&path_b64=") + QString::fromLatin1(QUrl::toPercentEncoding(
                                                     QString::fromLatin1(nameBytesOf(target).toBase64())));
    return query;
}

QString RemoteFileBackend::eventPath(const QJsonObject &payload, const QString &root)
{
    QString path = fromNameBytes(payload, QStringLiteral("absolute_path"));
    if (path.isEmpty())
        path = fileBackendJoin(root, fromNameBytes(payload, QStringLiteral("path")));
    return path;
}

QDateTime RemoteFileBackend::parseTime(const QJsonValue &value)
{
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return {};
    // Finding the local offset is most of the cost of a time, and a listing
    // holds many of the same minute: the offset changes on a minute at most.
    thread_local QString minute;
    thread_local int offset = 0;
    if (time.timeSpec() != Qt::UTC || text.size() < 17 || !text.endsWith(QLatin1Char('Z')))
        return time.toLocalTime();
    if (minute.isEmpty() || QStringView(text).left(16) != minute) {
        offset = time.toLocalTime().offsetFromUtc();
        minute = text.left(16);
    }
    return time.toOffsetFromUtc(offset);
}

FileStat RemoteFileBackend::statFromJson(const QJsonObject &object, const QString &path) const
{
    FileStat s;
    const QString p = cleaned(path);
    s.exists = true;
    const QString type = object.value(QStringLiteral("type")).toString();
    s.isFile = object.value(QStringLiteral("is_file")).toBool() || type == QLatin1String("file");
    s.isDir = object.value(QStringLiteral("is_directory")).toBool() || type == QLatin1String("dir");
    s.isSymlink = object.value(QStringLiteral("is_symlink")).toBool();
    s.isJunction = object.value(QStringLiteral("is_junction")).toBool();
    s.size = object.value(QStringLiteral("size")).toInteger();
    s.modified = parseTime(object.value(QStringLiteral("modified_time")));
    if (!s.modified.isValid())
        s.modified = parseTime(object.value(QStringLiteral("modified_at")));
    s.created = parseTime(object.value(QStringLiteral("created_time")));
    s.name = fromNameBytes(object, QStringLiteral("name"));
    if (s.name.isEmpty())
        s.name = fileBackendName(p);
    s.path = p;
    const QString answered = fromNameBytes(object, QStringLiteral("path"));
    if (answered.startsWith(QLatin1Char('/')))
        s.path = QDir::cleanPath(answered);
    s.canonicalPath = s.path;
    s.permissions = object.value(QStringLiteral("permissions")).toString();
    return s;
}

FileIoResult RemoteFileBackend::fail(const QString &code, const QString &message)
{
    return FileIoResult::failure(code, message);
}

FileIoResult RemoteFileBackend::post(const QString &route, const QJsonObject &body, QJsonObject *answer) const
{
    const Endpoint e = endpoint();
    const LocalApiResponse response = LocalApiClient::request(e.host, e.port, e.token, "POST", route, body,
                                                              kRequestTimeoutMs);
    if (!response.ok)
        return failureOf(response);
    if (answer)
        *answer = response.json;
    return FileIoResult::success();
}

FileIoResult RemoteFileBackend::post(const QString &route, const QByteArray &jsonBody) const
{
    const Endpoint e = endpoint();
    const LocalApiResponse response = LocalApiClient::requestJsonText(e.host, e.port, e.token, "POST", route,
                                                                      jsonBody, kRequestTimeoutMs);
    return response.ok ? FileIoResult::success() : failureOf(response);
}

FileStat RemoteFileBackend::stat(const QString &path) const
{
    const QString p = cleaned(path);
    FileStat missing;
    missing.path = p;
    missing.name = fileBackendName(p);
    const Endpoint e = endpoint();
    const LocalApiResponse response =
        LocalApiClient::request(e.host, e.port, e.token, "GET", QStringLiteral("/v1/files/stat?path=") + encodedQuery(p),
                                {}, kRequestTimeoutMs);
    if (response.status == 404 || response.error == QLatin1String("not_found")
        || response.error == QLatin1String("path_not_found"))
        return missing;
    if (response.ok)
        return statFromJson(response.json, p);
    missing.errorCode = response.error.isEmpty() ? QStringLiteral("request_failed") : response.error;
    missing.errorMessage = response.message;
    return missing;
}

QList<FileListEntry> RemoteFileBackend::list(const QString &path, const FileListOptions &options,
                                             FileIoResult *result) const
{
    const Endpoint e = endpoint();
    // The rows form, names that are not UTF-8 by their bytes; a host that
    // does not know it answers the old form.
    const LocalApiResponse response = LocalApiClient::requestBody(
        e.host, e.port, e.token, "GET", QStringLiteral("/v1/files?path=") + encodedQuery(path) + QStringLiteral("&form=rows&names=bytes"),
        kRequestTimeoutMs);
    if (!response.ok) {
        if (result)
            *result = failureOf(response);
        return {};
    }
    const QString base = cleaned(path);
    const QString bound = root();
    const QString joinBase = bound.isEmpty() ? base : bound;
    // A path the host answered, relative to the root or absolute.
    const auto answeredPath = [&joinBase](const QString &answered) {
        return answered.startsWith(QLatin1Char('/')) ? QDir::cleanPath(answered) : fileBackendJoin(joinBase, answered);
    };
    QString folder;
    QList<RowsReader::Row> rows;
    const RowsReader::Form form = RowsReader(response.body).read(&folder, &rows);
    if (form == RowsReader::Form::Broken) {
        if (result)
            *result = fail(QStringLiteral("request_failed"), QStringLiteral("The host's listing is malformed."));
        return {};
    }
    if (form == RowsReader::Form::Rows) {
        if (result)
            *result = FileIoResult::success();
        // An entry straight in the folder is the folder's path and its name:
        // joined once, then each name added.
        QString prefix = folder.isEmpty() ? fileBackendJoin(joinBase, QString()) : answeredPath(folder);
        if (prefix == QLatin1String("."))
            prefix.clear();
        else if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
        QList<FileListEntry> entries;
        entries.reserve(rows.size());
        for (RowsReader::Row &row : rows) {
            if (row.name.isEmpty() || row.name == QLatin1String(".") || row.name == QLatin1String(".."))
                continue;
            FileListEntry entry;
            entry.isHidden = row.name.startsWith(QLatin1Char('.'));
            if (entry.isHidden && !options.includeHidden)
                continue;
            entry.name = std::move(row.name);
            entry.path = row.path.isEmpty() ? prefix + entry.name : answeredPath(row.path);
            entry.canonicalPath = entry.path;
            entry.isDir = row.isDir;
            entry.isFile = row.isFile;
            entry.size = row.size;
            if (row.hasModified)
                entry.modified = localTimeOf(row.modifiedMs);
            entries.append(std::move(entry));
        }
        return entries;
    }
    QJsonObject json;
    if (!JsonText::parseObject(response.body, &json)) {
        if (result)
            *result = fail(QStringLiteral("request_failed"), QStringLiteral("Local API returned a non-JSON body."));
        return {};
    }
    json = LocalApiClient::stripSecrets(json);
    if (result)
        *result = FileIoResult::success();
    QList<FileListEntry> entries;
    for (const QJsonValue &value : json.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject o = value.toObject();
        FileListEntry entry;
        entry.name = fromNameBytes(o, QStringLiteral("name"));
        if (entry.name.isEmpty() || entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
            continue;
        entry.isHidden = entry.name.startsWith(QLatin1Char('.'));
        if (entry.isHidden && !options.includeHidden)
            continue;
        const QString answered = fromNameBytes(o, QStringLiteral("path"));
        entry.path = answered.isEmpty() ? fileBackendJoin(base, entry.name) : answeredPath(answered);
        entry.canonicalPath = entry.path;
        const QString type = o.value(QStringLiteral("type")).toString();
        const bool isDirectory = o.value(QStringLiteral("is_directory")).toBool();
        const bool isFile = o.value(QStringLiteral("is_file")).toBool();
        entry.isDir = type == QLatin1String("dir") || (type != QLatin1String("file") && isDirectory);
        entry.isFile = type == QLatin1String("file") || (type != QLatin1String("dir") && isFile);
        if (type == QLatin1String("dir"))
            entry.isFile = isFile;
        if (type == QLatin1String("file"))
            entry.isDir = isDirectory;
        entry.size = o.value(QStringLiteral("size")).toInteger();
        entry.modified = parseTime(o.value(QStringLiteral("modified_at")));
        if (!entry.modified.isValid())
            entry.modified = parseTime(o.value(QStringLiteral("modified_time")));
        entries.append(entry);
    }
    return entries;
}

FileIoResult RemoteFileBackend::read(const QString &path, qint64 offset, qint64 maxBytes) const
{
    QJsonObject body = pathBody(apiPath(path));
    // The host refuses a larger window: ask for what it gives, then report not at end.
    if (offset > 0 && maxBytes > 0)
        body.insert(QStringLiteral("max_bytes"), qMin(offset + maxBytes, kWholeFileReadBytes));
    else if (maxBytes > 0)
        body.insert(QStringLiteral("max_bytes"), qMin(maxBytes, kWholeFileReadBytes));
    else
        // The whole file, as far as the host reads at once.
        body.insert(QStringLiteral("max_bytes"), kWholeFileReadBytes);
    QJsonObject answer;
    FileIoResult result = post(QStringLiteral("/v1/files/read"), body, &answer);
    if (!result.ok)
        return result;
    const QString content = answer.value(QStringLiteral("content")).toString();
    QByteArray data = answer.value(QStringLiteral("encoding")).toString() == QLatin1String("base64")
        ? QByteArray::fromBase64(content.toLatin1())
        : content.toUtf8();
    if (offset > 0)
        data = offset < data.size() ? data.mid(offset) : QByteArray();
    if (maxBytes < 0 || maxBytes >= data.size()) {
        result.atEnd = !answer.value(QStringLiteral("truncated")).toBool();
    } else {
        data = data.left(maxBytes);
        result.atEnd = false;
    }
    result.data = data;
    return result;
}

FileIoResult RemoteFileBackend::write(const QString &path, const QByteArray &bytes, WriteMode mode)
{
    // The host takes text: other bytes would arrive as replacement characters.
    if (!QUtf8StringView(bytes).isValidUtf8())
        return fail(QStringLiteral("not_utf8"), tr("Only UTF-8 text can be written to a remote workspace"));
    const QString target = apiPath(path);
    // The host writes only into an existing folder; like the other backends,
    // a write here makes the missing folders first.
    const auto withParents = [this, &path](const auto &attempt) {
        FileIoResult result = attempt();
        if (result.ok || result.code != QLatin1String("path_not_found"))
            return result;
        const FileIoResult made = post(QStringLiteral("/v1/files/mkdir"),
                                       pathBody(apiPath(fileBackendParent(cleaned(path)))));
        return made.ok ? attempt() : result;
    };
    if (mode == WriteMode::ExclusiveNew) {
        // Exclusive on the host: a file made there meanwhile is never replaced.
        const FileIoResult created = withParents(
            [&] { return post(QStringLiteral("/v1/files/create"), pathBody(target)); });
        if (!created.ok)
            return created;
        if (bytes.isEmpty()) {
            emitEntryChanged(cleaned(path));
            return FileIoResult::success();
        }
    }
    // The host refuses a request past its limit only once it arrives: told
    // here before a byte goes, with the sizes. The host's limit is on the
    // request, so the size shown beside it is the request's too (the text
    // as it goes, escapes and all), the measure that was compared.
    const auto tooLarge = [](qint64 measured, qint64 hostLimit) {
        return fail(QStringLiteral("too_large"),
                    tr("The file is too large to save on the remote host: %1 MiB, and the host takes at most %2 MiB.")
                        .arg(QString::number(double(measured) / 1048576.0, 'f', 1))
                        .arg(hostLimit / 1048576));
    };
    constexpr qsizetype kRequestRoom = 65536;
    const qsizetype limit = LocalApiClient::kHostFileWriteRequestLimit - kRequestRoom;
    // The request holds at least the bytes.
    if (bytes.size() > limit)
        return tooLarge(bytes.size(), LocalApiClient::kHostFileWriteRequestLimit);
    // Written straight from the bytes: through a QString and Qt's writer a
    // large file costs more than its transfer.
    QByteArray request;
    request.reserve(bytes.size() + bytes.size() / 16 + target.size() * 6 + 64);
    request.append("{\"path\":");
    JsonText::appendQuoted(request, target.toUtf8());
    if (nameHoldsRawBytes(target)) {
        request.append(",\"path_b64\":");
        JsonText::appendQuoted(request, nameBytesOf(target).toBase64());
    }
    request.append(",\"content\":");
    JsonText::appendQuoted(request, bytes);
    request.append(",\"apply\":true}");
    if (request.size() > limit)
        return tooLarge(request.size(), LocalApiClient::kHostFileWriteRequestLimit);
    FileIoResult result = withParents([&] {
        const Endpoint e = endpoint();
        const LocalApiResponse response = LocalApiClient::requestJsonText(
            e.host, e.port, e.token, "POST", QStringLiteral("/v1/files/write"), request, kRequestTimeoutMs);
        // A host with a smaller limit refuses while the file still goes.
        if (response.status == 413) {
            const qint64 hostLimit = qint64(response.json.value(QStringLiteral("error")).toObject()
                                                .value(QStringLiteral("details")).toObject()
                                                .value(QStringLiteral("limit_bytes")).toDouble());
            return tooLarge(request.size(), hostLimit > 0 ? hostLimit : LocalApiClient::kHostFileWriteRequestLimit);
        }
        return response.ok ? FileIoResult::success() : failureOf(response);
    });
    if (result.ok) {
        result.bytesWritten = bytes.size();
        emitEntryChanged(cleaned(path));
    }
    return result;
}

FileIoResult RemoteFileBackend::announced(const FileIoResult &result, const QStringList &paths)
{
    // Own changes are told at once, as the other backends do; the host's
    // report of the same change follows through the bridge or polling.
    if (result.ok) {
        for (const QString &path : paths)
            emitEntryChanged(cleaned(path));
    }
    return result;
}

FileIoResult RemoteFileBackend::mkdir(const QString &path, bool recursive)
{
    Q_UNUSED(recursive)
    const FileIoResult made = post(QStringLiteral("/v1/files/mkdir"), pathBody(apiPath(path)));
    // The host refuses a folder that is there already; here that is done.
    if (!made.ok && made.code == QLatin1String("already_exists")) {
        const FileStat s = stat(path);
        if (s.exists && s.isDir)
            return FileIoResult::success();
    }
    return announced(made, {path});
}

FileIoResult RemoteFileBackend::remove(const QString &path, bool recursive)
{
    if (!recursive) {
        // The host's permanent delete takes a folder with everything in it.
        const FileStat s = stat(path);
        if (!s.errorCode.isEmpty())
            return fail(s.errorCode, s.errorMessage);
        if (s.exists && s.isDir && !s.isSymlink) {
            // The tree route, unlike the listing, also shows hidden entries.
            const Endpoint e = endpoint();
            const LocalApiResponse tree = LocalApiClient::request(
                e.host, e.port, e.token, "GET",
                QStringLiteral("/v1/files/tree?path=%1&include_hidden=1&max_files=1&max_dirs=1").arg(encodedQuery(path)),
                {}, kRequestTimeoutMs);
            if (!tree.ok)
                return failureOf(tree);
            if (tree.json.value(QStringLiteral("count")).toInt() > 0
                || !tree.json.value(QStringLiteral("entries")).toArray().isEmpty())
                return fail(QStringLiteral("directory_not_empty"), tr("Directory is not empty"));
        }
    }
    QJsonObject removal = pathBody(apiPath(path));
    removal.insert(QStringLiteral("permanent"), true);
    const FileIoResult removed = post(QStringLiteral("/v1/files/delete"), removal);
    if (!removed.ok) {
        // Nothing there is nothing to remove, as on the other backends.
        const FileStat s = stat(path);
        if (s.errorCode.isEmpty() && !s.exists)
            return FileIoResult::success();
    }
    return announced(removed, {path});
}

FileIoResult RemoteFileBackend::moveToTrash(const QString &path)
{
    QJsonObject removal = pathBody(apiPath(path));
    removal.insert(QStringLiteral("permanent"), false);
    return announced(post(QStringLiteral("/v1/files/delete"), removal), {path});
}

FileIoResult RemoteFileBackend::rename(const QString &from, const QString &to)
{
    QJsonObject body = pathBody(apiPath(from));
    insertPath(&body, QStringLiteral("to"), apiPath(to));
    return announced(post(QStringLiteral("/v1/files/rename"), body), {from, to});
}

FileIoResult RemoteFileBackend::copyFile(const QString &from, const QString &to)
{
    // The host's copy takes folders whole and puts a file into a folder it is
    // copied onto; here one file becomes the file named `to`, or nothing.
    const FileStat source = stat(from);
    if (!source.errorCode.isEmpty())
        return fail(source.errorCode, source.errorMessage);
    if (!source.exists || !source.isFile)
        return fail(QStringLiteral("not_found"), tr("Source file not found"));
    const FileStat target = stat(to);
    if (!target.errorCode.isEmpty())
        return fail(target.errorCode, target.errorMessage);
    if (target.exists && target.isDir)
        return fail(QStringLiteral("is_directory"), tr("Destination is a directory"));
    if (target.exists && filePathsEqual(cleaned(from), cleaned(to)))
        return FileIoResult::success();
    QJsonObject body = pathBody(apiPath(from));
    insertPath(&body, QStringLiteral("to"), apiPath(to));
    return announced(post(QStringLiteral("/v1/files/copy"), body), {to});
}

FileIoResult RemoteFileBackend::watch(const QString &path)
{
    const QString bound = root();
    if (!bound.isEmpty() && !filePathInsideRoot(cleaned(path), bound))
        return fail(QStringLiteral("path_outside_workspace"), tr("Path escapes the workspace root"));
    const QString target = apiPath(path);
    const QString folder = cleaned(path);
    const Endpoint e = endpoint();
    quint64 round = 0;
    {
        QMutexLocker lock(&m_mutex);
        round = m_watchRound;
    }
    AsyncWork::run<int>(
        this,
        [e, target, watcher = m_watcher] {
            QJsonObject body = pathBody(target);
            body.insert(QStringLiteral("watcher"), watcher);
            const LocalApiResponse answer = LocalApiClient::request(
                e.host, e.port, e.token, "POST", QStringLiteral("/v1/files/watch"), body, kWatchTimeoutMs);
            // An older host says nothing of "added": a first confirmation tells.
            return answer.ok ? (answer.json.value(QStringLiteral("added")).toBool(false) ? 2 : 1) : 0;
        },
        [this, folder, round](int watched) {
            {
                // All watches were given up while this one was asked for:
                // its answer neither polls nor tells.
                QMutexLocker lock(&m_mutex);
                if (round != m_watchRound)
                    return;
            }
            if (m_pollTimer && !m_pollTimer->isActive() && !m_push)
                m_pollTimer->start();
            if (watched == 0)
                return;
            {
                QMutexLocker lock(&m_mutex);
                // The host placed it anew (the folder was made again): the
                // gap before is told too.
                if (m_watched.contains(folder) && watched != 2)
                    return;
                m_watched.insert(folder);
            }
            // Asked for before it was in place, the watch missed what
            // changed meanwhile: whoever listed the folder lists it again.
            emitEntryChanged(folder);
        });
    return FileIoResult::success();
}

void RemoteFileBackend::unwatchAll()
{
    Endpoint e;
    {
        QMutexLocker lock(&m_mutex);
        e = {m_host, m_port, m_token};
        m_cursor = 0;
        m_watched.clear();
        ++m_watchRound;
    }
    m_pollTimer->stop();
    if (e.port == 0)
        return;
    AsyncWork::run(
        this,
        [e, watcher = m_watcher] {
            (void)LocalApiClient::request(e.host, e.port, e.token, "POST", QStringLiteral("/v1/files/unwatch-all"),
                                          QJsonObject{{QStringLiteral("watcher"), watcher}}, kUnwatchTimeoutMs);
        },
        [] {});
}

void RemoteFileBackend::pollRemoteEvents()
{
    if (m_push || m_pollInFlight)
        return;
    Endpoint e;
    qint64 from = 0;
    QString bound;
    {
        QMutexLocker lock(&m_mutex);
        e = {m_host, m_port, m_token};
        from = m_cursor;
        bound = m_root;
    }
    m_pollInFlight = true;
    AsyncWork::run<PollAnswer>(
        this,
        [e, from, watcher = m_watcher] {
            PollAnswer answer;
            // Naming the watcher keeps its watches on the host: a poller that
            // stops polling is taken for gone.
            const LocalApiResponse response = LocalApiClient::request(
                e.host, e.port, e.token, "GET",
                QStringLiteral("/v1/events?after=%1&watcher=%2")
                    .arg(from)
                    .arg(QString::fromLatin1(QUrl::toPercentEncoding(watcher))),
                {}, kPollTimeoutMs);
            answer.ok = response.ok;
            answer.latest = response.json.value(QStringLiteral("latest_seq")).toInteger();
            for (const QJsonValue &event : response.json.value(QStringLiteral("events")).toArray())
                answer.events.append(event.toObject());
            return answer;
        },
        [this, from, bound](const PollAnswer &answer) { handlePoll(answer, from, bound); });
}

void RemoteFileBackend::handlePoll(const PollAnswer &answer, qint64 from, const QString &bound)
{
    m_pollInFlight = false;
    if (!answer.ok)
        return;
    // The host's history is numbered per run: a latest number behind our
    // position is a restarted host, read from its start.
    if (answer.latest < from) {
        {
            QMutexLocker lock(&m_mutex);
            if (m_cursor == from)
                m_cursor = 0;
        }
        // Its watches went with the old run.
        watchAgain();
        pollRemoteEvents();
        return;
    }
    // Only as far as the events received: a burst goes on past one page.
    qint64 highest = answer.events.isEmpty() ? answer.latest : from;
    QStringList changed;
    for (const QJsonObject &event : answer.events) {
        highest = qMax(highest, event.value(QStringLiteral("seq")).toInteger());
        if (event.value(QStringLiteral("type")).toString() != QLatin1String("workspace.fs_changed"))
            continue;
        const QJsonObject payload = event.value(QStringLiteral("payload")).toObject();
        const QString path = eventPath(payload, bound);
        if (!path.isEmpty())
            changed.append(path);
    }
    {
        QMutexLocker lock(&m_mutex);
        if (m_cursor == from)
            m_cursor = qMax(m_cursor, highest);
    }
    for (const QString &path : std::as_const(changed))
        emitEntryChanged(path);
    if (answer.events.size() >= kEventPage)
        pollRemoteEvents();
}

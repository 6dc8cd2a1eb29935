#include "core/tools/toolregistry.h"

#include "core/app/applog.h"
#include "core/app/threadcopy.h"
#include "core/tools/cbortextstream.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QJsonDocument>
#include <QMutexLocker>

#include <algorithm>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

ToolRegistry::ToolRegistry(PermissionEngine *permissions, EventBus *bus, WorkspaceService *workspace,
                           QObject *parent)
    : QObject(parent)
    , m_permissions(permissions)
    , m_bus(bus)
    , m_workspace(workspace)
    , m_id(newThreadCopyOwner())
{
}

ToolRegistry::~ToolRegistry()
{
    clearRemoteEndpoint();
}

void ToolRegistry::setWorkspace(WorkspaceService *workspace)
{
    QMutexLocker lock(&m_mutex);
    m_workspace = workspace;
    changedLocked();
}

void ToolRegistry::setHooksService(HooksService *hooks)
{
    QMutexLocker lock(&m_mutex);
    m_hooks = hooks;
    changedLocked();
}

void ToolRegistry::setLoader(std::function<void()> load)
{
    std::lock_guard<std::recursive_mutex> guard(m_loadMutex);
    m_loader = std::move(load);
    m_loaded.store(!m_loader, std::memory_order_release);
}

void ToolRegistry::ensureLoaded() const
{
    if (m_loaded.load(std::memory_order_acquire))
        return;
    // Recursive: the loader registers through the same entry points.
    std::lock_guard<std::recursive_mutex> guard(m_loadMutex);
    if (m_loading || m_loaded.load(std::memory_order_relaxed))
        return;
    m_loading = true;
    const std::function<void()> load = std::exchange(m_loader, {});
    if (load)
        load();
    m_loading = false;
    m_loaded.store(true, std::memory_order_release);
}

bool ToolRegistry::registerTool(std::unique_ptr<ITool> tool)
{
    ensureLoaded();
    if (!tool)
        return false;
    const QString name = tool->definition().name;
    if (name.trimmed().isEmpty()) {
        AppLog::instance()->error(QStringLiteral("Rejected tool with empty name"));
        return false;
    }
    QMutexLocker lock(&m_mutex);
    if (m_tools.contains(name)) {
        lock.unlock();
        AppLog::instance()->error(QStringLiteral("Rejected duplicate tool registration: %1").arg(name));
        return false;
    }
    m_tools.insert(name, ToolPtr(std::move(tool)));
    m_schemaCache.clear();
    m_targets.clear();
    changedLocked();
    return true;
}

bool ToolRegistry::registerAlias(const QString &alias, const QString &canonical)
{
    ensureLoaded();
    const QString a = alias.trimmed();
    const QString c = canonical.trimmed();
    if (a.isEmpty() || c.isEmpty() || a == c)
        return false;
    QMutexLocker lock(&m_mutex);
    if (m_tools.contains(a))
        return false;
    ToolPtr tool = findLocked(c);
    if (!tool)
        return false;
    m_tools.insert(a, tool);
    m_aliases.insert(a);
    m_schemaCache.clear();
    changedLocked();
    return true;
}

bool ToolRegistry::unregisterTool(const QString &name)
{
    ensureLoaded();
    ToolPtr released;
    QMutexLocker lock(&m_mutex);
    auto it = m_tools.find(name);
    if (it == m_tools.end())
        return false;
    // The tool may be destroyed here; let that happen outside the lock.
    released = it.value();
    m_tools.erase(it);
    m_aliases.remove(name);
    m_schemaCache.clear();
    m_targets.clear();
    changedLocked();
    lock.unlock();
    return true;
}

ToolRegistry::ToolPtr ToolRegistry::findLocked(const QString &name) const
{
    if (name.trimmed().isEmpty())
        return nullptr;
    const auto exact = m_tools.constFind(name);
    if (exact != m_tools.constEnd())
        return exact.value();

    const QString folded = foldToolName(name);
    ToolPtr caseMatch;
    ToolPtr foldMatch;
    int foldMatches = 0;
    for (auto it = m_tools.constBegin(); it != m_tools.constEnd(); ++it) {
        if (!caseMatch && it.key().compare(name, Qt::CaseInsensitive) == 0)
            caseMatch = it.value();
        if (foldToolName(it.key()) == folded) {
            if (foldMatches == 0)
                foldMatch = it.value();
            ++foldMatches;
        }
    }
    if (caseMatch)
        return caseMatch;
    return foldMatches == 1 ? foldMatch : nullptr;
}

ToolRegistry::ToolPtr ToolRegistry::find(const QString &name) const
{
    ensureLoaded();
    QMutexLocker lock(&m_mutex);
    return findLocked(name);
}

bool ToolRegistry::contains(const QString &name) const
{
    return find(name) != nullptr;
}

ToolDefinition ToolRegistry::definition(const QString &name) const
{
    const ToolPtr tool = find(name);
    return tool ? tool->definition() : ToolDefinition();
}

QStringList ToolRegistry::toolNames() const
{
    ensureLoaded();
    QMutexLocker lock(&m_mutex);
    return m_tools.keys();
}

QStringList ToolRegistry::canonicalToolNames() const
{
    ensureLoaded();
    QMutexLocker lock(&m_mutex);
    QStringList names;
    for (auto it = m_tools.constBegin(); it != m_tools.constEnd(); ++it) {
        if (!m_aliases.contains(it.key()))
            names.append(it.key());
    }
    return names;
}

QJsonArray ToolRegistry::catalogJson() const
{
    ensureLoaded();
    QList<ToolPtr> tools;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_tools.constBegin(); it != m_tools.constEnd(); ++it) {
            if (!m_aliases.contains(it.key()))
                tools.append(it.value());
        }
    }
    QJsonArray out;
    for (const ToolPtr &tool : std::as_const(tools)) {
        QJsonObject json = tool->definition().toJson();
        if (json.value(QStringLiteral("output_schema")).toObject().isEmpty())
            json.remove(QStringLiteral("output_schema"));
        out.append(json);
    }
    return out;
}

QJsonArray ToolRegistry::openaiToolsSchema(const QStringList &names) const
{
    const QStringList list = names.isEmpty() ? toolNames() : names;
    const QString key = list.join(QChar(0x1f));
    {
        QMutexLocker lock(&m_mutex);
        const auto hit = m_schemaCache.constFind(key);
        if (hit != m_schemaCache.constEnd())
            return hit.value();
    }
    QJsonArray out;
    QSet<QString> emitted;
    for (const QString &name : list) {
        const ToolPtr tool = find(name);
        if (!tool)
            continue;
        ToolDefinition def = tool->definition();
        if (!name.isEmpty() && name != def.name)
            def.name = name;
        if (emitted.contains(def.name))
            continue;
        emitted.insert(def.name);
        out.append(def.openaiFunction());
    }
    QMutexLocker lock(&m_mutex);
    m_schemaCache.insert(key, out);
    return out;
}

void ToolRegistry::invalidateSchemaCache()
{
    QMutexLocker lock(&m_mutex);
    m_schemaCache.clear();
    m_targets.clear();
    changedLocked();
}

std::shared_ptr<const ToolRegistry::CallTarget> ToolRegistry::targetFor(const ToolPtr &tool) const
{
    {
        QMutexLocker lock(&m_mutex);
        const auto hit = m_targets.constFind(tool.get());
        if (hit != m_targets.constEnd())
            return hit.value();
    }
    ToolDefinition definition = tool->definition();
    ToolJsonSchema::Checker checker(definition.inputSchema);
    const auto built = std::make_shared<const CallTarget>(tool, std::move(definition), std::move(checker));
    QMutexLocker lock(&m_mutex);
    // Only a tool still registered is remembered: its address cannot be reused meanwhile.
    bool registered = false;
    for (auto it = m_tools.constBegin(); it != m_tools.constEnd() && !registered; ++it)
        registered = it.value() == tool;
    if (registered)
        m_targets.insert(tool.get(), built);
    return built;
}

namespace {

// A copy that shares no reference-counted storage with `text`.
QString ownCopy(const QString &text)
{
    return text.isNull() ? QString() : QString(text.constData(), text.size());
}

QJsonObject ownCopy(const QJsonObject &object)
{
    return object.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(QJsonDocument(object).toJson()).object();
}

} // namespace

std::shared_ptr<const ToolRegistry::CallTarget>
ToolRegistry::threadCopy(const std::shared_ptr<const CallTarget> &shared)
{
    QMutexLocker lock(&shared->copiesMutex);
    // Past the bound (many short-lived threads), calls share the target.
    if (shared->copies.size() >= kMaxThreadCopies)
        return shared;
    // A call copies the name again and again; the rest it only reads, which
    // leaves the counts alone, except that the checker's enum values are
    // taken out of their arrays: it is built from a copy of the schema.
    ToolDefinition definition = shared->definition;
    definition.name = ownCopy(definition.name);
    ToolJsonSchema::Checker checker(ownCopy(definition.inputSchema));
    auto own = std::make_shared<const CallTarget>(shared->tool, std::move(definition), std::move(checker));
    shared->copies.push_back(own);
    return own;
}

std::shared_ptr<const ToolRegistry::CallTarget> ToolRegistry::resolve(const QString &name,
                                                                      CallSettings *settings) const
{
    // What the thread looked up, pointing to its own copies of the targets:
    // weak, so an unregistered tool is not kept alive by threads that once
    // called it, and taking one writes only memory of this thread's.
    struct ThreadView {
        CallSettings settings;
        QHash<QString, std::weak_ptr<const CallTarget>> targets;
    };
    thread_local ThreadCopy<ThreadView> copy;
    ensureLoaded();
    ThreadView &view = copy.current(m_id, m_generation, [this](ThreadView &renewed) {
        QMutexLocker lock(&m_mutex);
        renewed.settings = CallSettings{m_workspace, m_hooks, m_remotePort != 0 && !m_remoteToken.isEmpty()};
        renewed.targets.clear();
        return m_generation.load(std::memory_order_relaxed);
    });
    *settings = view.settings;
    const auto hit = view.targets.constFind(name);
    if (hit != view.targets.constEnd()) {
        if (std::shared_ptr<const CallTarget> target = hit.value().lock())
            return target;
    }
    const ToolPtr tool = find(name);
    if (!tool)
        return nullptr;
    std::shared_ptr<const CallTarget> target = threadCopy(targetFor(tool));
    view.targets.insert(name, target);
    return target;
}

QJsonObject ToolRegistry::metricsJson() const
{
    return m_metrics.toJson();
}

namespace {
// The length of a string as compact JSON writes it: quoted, UTF-8, with the
// characters it escapes.
qint64 jsonStringSize(const QString &text)
{
    qint64 size = 2;
    const QChar *const begin = text.constData();
    const QChar *const end = begin + text.size();
    for (const QChar *c = begin; c < end; ++c) {
        const char16_t u = c->unicode();
        if (u < 0x80) {
            if (u == u'"' || u == u'\\' || u == u'\b' || u == u'\f' || u == u'\n' || u == u'\r' || u == u'\t')
                size += 2;
            else if (u < 0x20)
                size += 6;
            else
                size += 1;
        } else if (u < 0x800) {
            size += 2;
        } else if (QChar::isHighSurrogate(u) && c + 1 < end && QChar::isLowSurrogate(c[1].unicode())) {
            size += 4;
            ++c;
        } else if (QChar::isSurrogate(u)) {
            size += 6; // written as \uXXXX
        } else {
            size += 3;
        }
    }
    return size;
}

// Counts the JSON text of one CBOR text string from the UTF-8 bytes the CBOR
// writer streams out of the object's own storage. A lone surrogate, which
// JSON writes as \uXXXX, reaches the stream as '?' or as a replacement
// character (which begins with 0xEF): a text holding either is left to the
// exact count.
class JsonTextCounter final : public CborTextStream {
public:
    // The size without quotes, or -1 when the exact count must decide.
    [[nodiscard]] qint64 size() const { return m_unsure || !complete() ? -1 : m_size; }
    void restartCount()
    {
        restart();
        m_size = 0;
        m_unsure = false;
    }

protected:
    bool put(const char *data, qint64 length) override
    {
        m_size += length + escapeExtra(reinterpret_cast<const uchar *>(data), length);
        return true;
    }

private:
    int byteExtra(uchar b)
    {
        if (b >= 0x20) {
            if (b == 0xef || b == '?')
                m_unsure = true;
            return b == '"' || b == '\\' ? 1 : 0;
        }
        return b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t' ? 1 : 5;
    }

    qint64 escapeExtra(const uchar *p, qint64 n)
    {
        qint64 extra = 0;
        qint64 i = 0;
#if defined(__SSE2__)
        // Sixteen bytes at a time: escapes written with two characters, those
        // written as \u00XX and the bytes that make the count unsure. Matches
        // are summed per byte lane and added up before a lane could overflow.
        const auto same = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        const auto total = [](__m128i lanes) {
            const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
            return qint64(_mm_cvtsi128_si32(sums)) + qint64(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        };
        while (i + 16 <= n) {
            __m128i twos = _mm_setzero_si128();
            __m128i sixes = _mm_setzero_si128();
            __m128i unsure = _mm_setzero_si128();
            for (int round = 0; round < 255 && i + 16 <= n; ++round, i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
                const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
                const __m128i shortControl =
                    _mm_or_si128(_mm_or_si128(same(v, '\b'), same(v, '\f')),
                                 _mm_or_si128(_mm_or_si128(same(v, '\n'), same(v, '\r')), same(v, '\t')));
                const __m128i two = _mm_or_si128(shortControl, _mm_or_si128(same(v, '"'), same(v, '\\')));
                twos = _mm_sub_epi8(twos, two);
                sixes = _mm_sub_epi8(sixes, _mm_andnot_si128(shortControl, control));
                unsure = _mm_or_si128(unsure, _mm_or_si128(same(v, char(0xef)), same(v, '?')));
            }
            extra += total(twos) + 5 * total(sixes);
            if (_mm_movemask_epi8(unsure) != 0)
                m_unsure = true;
        }
#endif
        for (; i < n; ++i)
            extra += byteExtra(p[i]);
        return extra;
    }

    qint64 m_size = 0;
    bool m_unsure = false;
};

qint64 cborTextSize(const QCborValue &text)
{
    // Kept per thread: making a device and a writer costs more than counting a short text.
    thread_local JsonTextCounter counter;
    thread_local QCborStreamWriter writer(&counter);
    counter.restartCount();
    text.toCbor(writer);
    const qint64 size = counter.size();
    return size >= 0 ? size + 2 : jsonStringSize(text.toString());
}

// The values of a JSON object seen as CBOR share the object's storage.
qint64 cborValueSize(const QCborValue &value)
{
    switch (value.type()) {
    case QCborValue::String:
        return cborTextSize(value);
    case QCborValue::Map: {
        const QCborMap map = value.toMap();
        qint64 size = 2 + (map.isEmpty() ? 0 : map.size() - 1);
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            size += jsonStringSize(it.key().toString()) + 1 + cborValueSize(it.value());
        return size;
    }
    case QCborValue::Array: {
        const QCborArray array = value.toArray();
        qint64 size = 2 + (array.isEmpty() ? 0 : array.size() - 1);
        for (const QCborValue &item : array)
            size += cborValueSize(item);
        return size;
    }
    case QCborValue::True:
        return 4;
    case QCborValue::False:
        return 5;
    case QCborValue::Null:
        return 4;
    case QCborValue::Integer:
        return QByteArray::number(value.toInteger()).size();
    default:
        // Other numbers: let the writer format them.
        return QJsonDocument(QJsonArray{value.toJsonValue()}).toJson(QJsonDocument::Compact).size() - 2;
    }
}
}

// Counted, not written: a call with a large string argument must not pay for
// a second copy of it in JSON text.
int ToolRegistry::jsonByteSize(const QJsonObject &object)
{
    return int(std::min<qint64>(cborValueSize(QCborMap::fromJsonObject(object)), std::numeric_limits<int>::max()));
}

void ToolRegistry::setRemoteEndpoint(const QString &host, quint16 port, const QString &token)
{
    QMutexLocker lock(&m_mutex);
    const QString trimmed = host.trimmed();
    m_remoteHost = trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
    m_remotePort = port;
    m_remoteToken = token;
    changedLocked();
}

void ToolRegistry::clearRemoteEndpoint()
{
    QMutexLocker lock(&m_mutex);
    m_remoteHost.clear();
    m_remoteToken.clear();
    m_remotePort = 0;
    changedLocked();
}

bool ToolRegistry::hasRemoteEndpoint() const
{
    QMutexLocker lock(&m_mutex);
    return m_remotePort != 0 && !m_remoteToken.isEmpty();
}

#include "core/tools/toolarguments.h"

#include "core/tools/cbortextstream.h"
#include "core/tools/tooldefinition.h"

#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

const QStringList &wrapperKeys()
{
    static const QStringList keys{QStringLiteral("arguments"), QStringLiteral("input"), QStringLiteral("parameters")};
    return keys;
}

const QStringList &partialExtractionKeys()
{
    static const QStringList keys{
        QStringLiteral("path"),         QStringLiteral("file_path"),    QStringLiteral("target_notebook"),
        QStringLiteral("old_string"),   QStringLiteral("new_string"),   QStringLiteral("old_text"),
        QStringLiteral("new_text"),     QStringLiteral("contents"),     QStringLiteral("content"),
        QStringLiteral("patch"),        QStringLiteral("command"),      QStringLiteral("description"),
        QStringLiteral("glob_pattern"), QStringLiteral("pattern"),      QStringLiteral("query"),
        QStringLiteral("search_term"),  QStringLiteral("target_directory")};
    return keys;
}

const QString kPartial = QStringLiteral("_partial");
const QString kPartialField = QStringLiteral("_partial_field");
const QString kRaw = QStringLiteral("raw");

bool isMetaKey(const QString &key)
{
    return key.startsWith(QLatin1Char('_')) || key == kRaw;
}

QString stringOrEmpty(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

bool isPathKey(const QString &key)
{
    return key == QLatin1String("path") || key == QLatin1String("file_path")
        || key == QLatin1String("target_notebook");
}

QString decodeEscapes(const QString &raw)
{
    QString out;
    out.reserve(raw.size());
    const qsizetype n = raw.size();
    qsizetype j = 0;
    while (j < n) {
        const QChar c = raw.at(j);
        if (c != QLatin1Char('\\') || j + 1 >= n) {
            out.append(c);
            ++j;
            continue;
        }
        const QChar e = raw.at(j + 1);
        switch (e.unicode()) {
        case '"': out.append(QLatin1Char('"')); break;
        case '/': out.append(QLatin1Char('/')); break;
        case '\\': out.append(QLatin1Char('\\')); break;
        case 'n': out.append(QLatin1Char('\n')); break;
        case 'r': out.append(QLatin1Char('\r')); break;
        case 't': out.append(QLatin1Char('\t')); break;
        case 'u': {
            bool ok = false;
            const ushort code = j + 6 <= n ? raw.mid(j + 2, 4).toUShort(&ok, 16) : 0;
            if (ok) {
                out.append(QChar(code));
                j += 6;
                continue;
            }
            out.append(e);
            break;
        }
        default: out.append(e); break;
        }
        j += 2;
    }
    return out;
}

void skipSpace(const QString &text, qsizetype *i)
{
    while (*i < text.size() && text.at(*i).isSpace())
        ++*i;
}

// Finds the string value of key; *closed tells whether its closing quote was seen.
bool extractStringValue(const QString &text, const QString &key, QString *value, bool *closed)
{
    const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
    qsizetype from = 0;
    while (true) {
        const qsizetype hit = text.indexOf(quoted, from);
        if (hit < 0)
            return false;
        from = hit + 1;
        qsizetype i = hit + quoted.size();
        skipSpace(text, &i);
        if (i >= text.size() || text.at(i) != QLatin1Char(':'))
            continue;
        ++i;
        skipSpace(text, &i);
        if (i >= text.size() || text.at(i) != QLatin1Char('"'))
            continue;
        ++i;
        QString raw;
        *closed = false;
        while (i < text.size()) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\\')) {
                raw.append(c);
                if (i + 1 < text.size())
                    raw.append(text.at(i + 1));
                i += 2;
                continue;
            }
            if (c == QLatin1Char('"')) {
                *closed = true;
                break;
            }
            raw.append(c);
            ++i;
        }
        *value = decodeEscapes(raw);
        return true;
    }
}

QString descriptionFromPrompt(const QString &prompt)
{
    const QStringList words = prompt.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString text = words.mid(0, 5).join(QLatin1Char(' '));
    if (text.size() > 48)
        text = text.left(45).trimmed() + QStringLiteral("...");
    return text;
}

void applyDescriptionRule(QJsonObject *args, const QString &folded)
{
    if (!args->value(QStringLiteral("description")).toString().trimmed().isEmpty())
        return;
    QString text = descriptionFromPrompt(args->value(QStringLiteral("prompt")).toString());
    if (text.isEmpty())
        text = args->value(QStringLiteral("title")).toString().trimmed();
    if (text.isEmpty())
        text = args->value(QStringLiteral("subagent_type")).toString().trimmed();
    if (text.isEmpty())
        text = folded == QLatin1String("task") ? QStringLiteral("Subagent") : QStringLiteral("Agent");
    args->insert(QStringLiteral("description"), text);
}

void applyBlankPatchRule(QJsonObject *args)
{
    if (!stringOrEmpty(args->value(QStringLiteral("patch"))).trimmed().isEmpty())
        return;
    static const QStringList markers{QStringLiteral("path"), QStringLiteral("patches"), QStringLiteral("old_string"),
                                     QStringLiteral("old_text")};
    for (const QString &key : markers) {
        if (args->contains(key)) {
            args->insert(QStringLiteral("patch"), QStringLiteral(" "));
            return;
        }
    }
}

// Missing, null or text of blanks only: a value the call does not really give.
bool isBlank(const QJsonValue &value)
{
    return value.isNull() || value.isUndefined() || (value.isString() && value.toString().trimmed().isEmpty());
}

// The first wrapper, in the wrappers' order, that may be lifted: an object,
// or JSON object text, that holds something.
bool nextWrapper(const QJsonObject &arguments, QString *wrapper, QJsonObject *inner)
{
    for (const QString &key : wrapperKeys()) {
        const QJsonValue value = arguments.value(key);
        QJsonObject object;
        if (value.isObject())
            object = value.toObject();
        // Only text that opens an object stands for arguments: a patch text
        // is never searched for keys.
        else if (value.isString() && value.toString().trimmed().startsWith(QLatin1Char('{')))
            object = ToolArguments::decodeJsonText(value.toString());
        if (object.isEmpty() || !ToolArguments::shouldUnwrapWrapper(arguments, key))
            continue;
        *wrapper = key;
        *inner = object;
        return true;
    }
    return false;
}

// A key that `inner` and `outer` both give, with different values.
QString clashingKey(const QJsonObject &outer, const QJsonObject &inner)
{
    for (auto it = inner.constBegin(); it != inner.constEnd(); ++it) {
        if (isMetaKey(it.key()) || isBlank(it.value()))
            continue;
        const QJsonValue beside = outer.value(it.key());
        if (!isBlank(beside) && beside != it.value())
            return it.key();
    }
    return QString();
}

// A buffer for a large text, in memory the kernel may back with huge pages:
// faulting in a hundred megabytes 4 KiB at a time costs several times the copy.
QByteArray bigBuffer(qsizetype size)
{
    QByteArray buffer(size, Qt::Uninitialized);
#if defined(Q_OS_LINUX)
    constexpr qsizetype kHugePagesFrom = qsizetype(4) << 20;
    if (size >= kHugePagesFrom) {
        const quintptr page = quintptr(::sysconf(_SC_PAGESIZE));
        const quintptr begin = (quintptr(buffer.data()) + page - 1) & ~(page - 1);
        const quintptr end = (quintptr(buffer.data()) + quintptr(size)) & ~(page - 1);
        if (end > begin)
            ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return buffer;
}

// Hands the length and the pieces of one CBOR text string to functions.
class CborTextDevice final : public CborTextStream {
public:
    using Begin = std::function<bool(qint64 size)>;
    using Put = std::function<bool(const char *data, qint64 size)>;

    CborTextDevice(Begin begin, Put put)
        : m_begin(std::move(begin))
        , m_put(std::move(put))
    {
    }

protected:
    bool begin(qint64 size) override { return !m_begin || m_begin(size); }
    bool put(const char *data, qint64 size) override { return !m_put || m_put(data, size); }

private:
    Begin m_begin;
    Put m_put;
};

// Streams the string value of `key` through a CborTextDevice; false when it
// is no string or the device did not take all of it.
bool streamString(const QJsonObject &arguments, const QString &key, CborTextDevice::Begin begin,
                  CborTextDevice::Put put)
{
    const QCborValue value = QCborMap::fromJsonObject(arguments).value(key);
    if (!value.isString())
        return false;
    CborTextDevice device(std::move(begin), std::move(put));
    {
        QCborStreamWriter writer(&device);
        value.toCbor(writer);
    }
    return device.complete();
}

} // namespace

namespace ToolArguments {

bool isEngineKey(const QString &key)
{
    static const QStringList keys{QStringLiteral("_conversation_id"), QStringLiteral("_task_id"),
                                  QStringLiteral("_tool_call_id"), QStringLiteral("_created_folders"),
                                  QStringLiteral("_host_user_approved")};
    return key.startsWith(QLatin1Char('_')) && keys.contains(key);
}

namespace {
bool holdsEngineKey(const QJsonValue &value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(), [](const QJsonValue &item) { return holdsEngineKey(item); });
    }
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (isEngineKey(it.key()) || holdsEngineKey(it.value()))
            return true;
    }
    return false;
}

QJsonValue withoutEngineKeysIn(const QJsonValue &value)
{
    if (!holdsEngineKey(value))
        return value;
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &item : value.toArray())
            out.append(withoutEngineKeysIn(item));
        return out;
    }
    return withoutEngineKeys(value.toObject());
}
}

QJsonObject withoutEngineKeys(const QJsonObject &arguments)
{
    if (!holdsEngineKey(arguments))
        return arguments;
    QJsonObject out;
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        if (!isEngineKey(it.key()))
            out.insert(it.key(), withoutEngineKeysIn(it.value()));
    }
    return out;
}

void mergeMissingKeys(QJsonObject *target, const QJsonObject &source)
{
    if (!target)
        return;
    for (auto it = source.constBegin(); it != source.constEnd(); ++it) {
        if (isMetaKey(it.key()))
            continue;
        if (target->contains(it.key()) && !stringOrEmpty(target->value(it.key())).trimmed().isEmpty())
            continue;
        target->insert(it.key(), it.value());
    }
}

bool shouldUnwrapWrapper(const QJsonObject &arguments, const QString &wrapperKey)
{
    if (wrapperKey == QLatin1String("arguments")) {
        const QString ns = arguments.value(QStringLiteral("namespace")).toString().trimmed();
        const QString toolName = arguments.value(QStringLiteral("toolName")).toString().trimmed();
        QString name = arguments.value(QStringLiteral("name")).toString().trimmed();
        if (name.isEmpty())
            name = arguments.value(QStringLiteral("tool_name")).toString().trimmed();
        if (!ns.isEmpty() && (!toolName.isEmpty() || !name.isEmpty()))
            return false;
    }
    // A wrapper beside other keys is lifted too: whatever it would change
    // among them makes the call ambiguous instead of being dropped by one
    // reader and taken by another.
    return true;
}

QByteArray utf8String(const QJsonObject &arguments, const QString &key)
{
    // The head gives the length: the text is copied once, into a buffer of its size.
    QByteArray text;
    qint64 filled = 0;
    const bool whole = streamString(
        arguments, key,
        [&text](qint64 size) {
            if (size > std::numeric_limits<int>::max())
                return false;
            text = bigBuffer(qsizetype(size));
            return true;
        },
        [&](const char *data, qint64 size) {
            std::memcpy(text.data() + filled, data, size_t(size));
            filled += size;
            return true;
        });
    if (whole)
        return text.isEmpty() ? QByteArray("") : text;
    const QJsonValue value = arguments.value(key);
    return value.isString() ? value.toString().toUtf8() : QByteArray();
}

bool hasText(const QJsonObject &arguments, const QString &key)
{
    // Looked at as CBOR, which shares the object's storage: a large text is
    // not converted just to learn that it is not empty.
    static const QCborValue empty{QString()};
    const QCborValue value = QCborMap::fromJsonObject(arguments).value(key);
    return value.isString() && value != empty;
}

bool putUtf8String(const QJsonObject &arguments, const QString &key,
                   const std::function<bool(const char *data, qint64 size)> &put)
{
    return streamString(arguments, key, {}, put);
}

QJsonObject decodeJsonText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && doc.isObject())
        return doc.object();
    QJsonObject extracted = PartialJson::extractToolArgs(trimmed);
    const QString partialField = extracted.value(kPartialField).toString();
    extracted.remove(kPartial);
    extracted.remove(kPartialField);
    if (!partialField.isEmpty())
        extracted.remove(partialField);
    return extracted;
}

QJsonObject unwrapNestedArguments(QJsonObject arguments, QString *ambiguity)
{
    if (ambiguity)
        ambiguity->clear();
    for (int unwraps = 0;; ++unwraps) {
        QString wrapper;
        QJsonObject inner;
        if (!nextWrapper(arguments, &wrapper, &inner))
            break;
        if (unwraps == 2) {
            if (ambiguity)
                *ambiguity = QStringLiteral("The arguments are wrapped in \"%1\" more than two levels deep; send them "
                                            "at the top level.")
                                 .arg(wrapper);
            break;
        }
        QJsonObject rest = arguments;
        rest.remove(wrapper);
        const QString clash = clashingKey(rest, inner);
        if (!clash.isEmpty()) {
            if (ambiguity)
                *ambiguity = QStringLiteral("The call gives \"%1\" two different values, inside \"%2\" and beside "
                                            "it; send each argument once.")
                                 .arg(clash, wrapper);
            break;
        }
        for (auto it = inner.constBegin(); it != inner.constEnd(); ++it) {
            if (!isMetaKey(it.key()) && isBlank(rest.value(it.key())))
                rest.insert(it.key(), it.value());
        }
        arguments = rest;
    }
    arguments.remove(kRaw);
    arguments.remove(kPartial);
    arguments.remove(kPartialField);
    return arguments;
}

} // namespace ToolArguments

namespace PartialJson {

QJsonObject extractToolArgs(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && doc.isObject())
        return doc.object();

    QJsonObject out;
    if (text.isEmpty())
        return out;
    for (const QString &key : partialExtractionKeys()) {
        QString value;
        bool closed = false;
        if (!extractStringValue(text, key, &value, &closed))
            continue;
        if (closed) {
            out.insert(key, value);
            continue;
        }
        if (!isPathKey(key))
            out.insert(key, value);
        out.insert(kPartialField, key);
    }
    if (out.isEmpty())
        out.insert(kPartial, text.right(240));
    return out;
}

} // namespace PartialJson

void takeFirstAlias(QJsonObject *arguments, const QString &key, const QStringList &aliases, bool replaceBlank)
{
    if (!arguments)
        return;
    if (arguments->contains(key)) {
        if (!replaceBlank)
            return;
        if (ToolArguments::hasText(*arguments, key))
            return;
    }
    for (const QString &alias : aliases) {
        if (!arguments->contains(alias))
            continue;
        const QJsonValue value = arguments->take(alias);
        arguments->insert(key, value);
        return;
    }
}

namespace {

const QStringList &pathAliases()
{
    static const QStringList aliases{QStringLiteral("file_path"), QStringLiteral("filePath"),
                                     QStringLiteral("target_file"), QStringLiteral("targetFile")};
    return aliases;
}

// Whether the rules every tool shares could change these arguments: only
// raw text, wrappers, partial markers and path aliases set them off. One
// look at each key costs less than a lookup for each of those names.
bool sharedRulesApply(const QJsonObject &arguments)
{
    static const QSet<QString> triggers = [] {
        QSet<QString> names{kRaw, kPartial, kPartialField};
        for (const QString &name : wrapperKeys())
            names.insert(name);
        for (const QString &name : pathAliases())
            names.insert(name);
        return names;
    }();
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        if (triggers.contains(it.key()))
            return true;
    }
    return false;
}

} // namespace

QJsonObject normalizeToolArguments(const QString &toolName, QJsonObject arguments, QString *refusal)
{
    if (refusal)
        refusal->clear();
    const auto is = [](const QString &folded, std::initializer_list<const char *> names) {
        for (const char *name : names) {
            if (folded == QLatin1String(name))
                return true;
        }
        return false;
    };
    // Folded once per name and thread: most calls repeat the last tool's name.
    thread_local QString lastName;
    thread_local QString lastFolded;
    thread_local bool lastHasOwnRules = false;
    if (toolName != lastName) {
        lastName = toolName;
        lastFolded = foldToolName(toolName);
        // The tools with rules of their own below.
        lastHasOwnRules = is(lastFolded, {"write", "piwrite", "fswrite", "fswriteatomic", "strreplace", "piedit",
                                          "fsreplacetext", "applypatch", "applyagentdiff", "grep", "search",
                                          "workspacesearch", "glob", "pifind", "task", "createagent", "createtask"});
    }
    if (!lastHasOwnRules && !sharedRulesApply(arguments))
        return arguments;
    const QString folded = lastFolded;
    const auto isTool = [&](std::initializer_list<const char *> names) { return is(folded, names); };

    const QString raw = arguments.value(kRaw).toString();
    if (!raw.trimmed().isEmpty())
        ToolArguments::mergeMissingKeys(&arguments, ToolArguments::decodeJsonText(raw));
    QString ambiguity;
    arguments = ToolArguments::unwrapNestedArguments(arguments, &ambiguity);
    if (!ambiguity.isEmpty()) {
        if (refusal)
            *refusal = ambiguity;
        return {};
    }
    QJsonObject *a = &arguments;

    takeFirstAlias(a, QStringLiteral("path"), pathAliases(), true);
    if (isTool({"write", "piwrite"})) {
        takeFirstAlias(a, QStringLiteral("contents"),
                       {QStringLiteral("content"), QStringLiteral("file_text"), QStringLiteral("fileText"),
                        QStringLiteral("text")},
                       true);
        a->remove(QStringLiteral("apply"));
    }
    if (isTool({"fswrite", "fswriteatomic"}))
        takeFirstAlias(a, QStringLiteral("content"),
                       {QStringLiteral("contents"), QStringLiteral("file_text"), QStringLiteral("fileText"),
                        QStringLiteral("text")},
                       true);
    if (isTool({"strreplace", "piedit"})) {
        takeFirstAlias(a, QStringLiteral("old_string"), {QStringLiteral("old_text"), QStringLiteral("oldString")},
                       false);
        takeFirstAlias(a, QStringLiteral("new_string"), {QStringLiteral("new_text"), QStringLiteral("newString")},
                       false);
    }
    if (isTool({"fsreplacetext"})) {
        takeFirstAlias(a, QStringLiteral("old_text"), {QStringLiteral("old_string"), QStringLiteral("oldString")},
                       false);
        takeFirstAlias(a, QStringLiteral("new_text"), {QStringLiteral("new_string"), QStringLiteral("newString")},
                       false);
    }
    if (isTool({"applypatch"})) {
        takeFirstAlias(a, QStringLiteral("patch"), {QStringLiteral("input"), QStringLiteral("diff")}, false);
        applyBlankPatchRule(a);
    }
    if (isTool({"applyagentdiff"}) && !a->contains(QStringLiteral("patches"))) {
        // Both shapes of a sub-agent's diff become the patch list, so that
        // whoever judges the call (the mode policy) sees the paths it writes.
        const QJsonValue diff = a->value(QStringLiteral("diff"));
        if (diff.isArray())
            a->insert(QStringLiteral("patches"), a->take(QStringLiteral("diff")));
        else if (diff.isObject() && diff.toObject().contains(QStringLiteral("patches")))
            a->insert(QStringLiteral("patches"), diff.toObject().value(QStringLiteral("patches")));
    }
    if (isTool({"grep", "search", "workspacesearch"})) {
        takeFirstAlias(a, QStringLiteral("pattern"),
                       {QStringLiteral("query"), QStringLiteral("search"), QStringLiteral("regex"),
                        QStringLiteral("search_term")},
                       true);
        takeFirstAlias(a, QStringLiteral("path"),
                       {QStringLiteral("search_path"), QStringLiteral("target_directory"),
                        QStringLiteral("directory"), QStringLiteral("file")},
                       true);
        takeFirstAlias(a, QStringLiteral("glob"), {QStringLiteral("file_pattern"), QStringLiteral("include")}, true);
    }
    if (isTool({"glob", "pifind"})) {
        takeFirstAlias(a, QStringLiteral("glob_pattern"), {QStringLiteral("pattern")}, false);
        takeFirstAlias(a, QStringLiteral("target_directory"), {QStringLiteral("path"), QStringLiteral("directory")},
                       false);
    }
    if (isTool({"task", "createagent", "createtask"}))
        applyDescriptionRule(a, folded);
    return arguments;
}

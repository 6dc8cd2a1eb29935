#include "core/search/workspacesearch.h"

#include "core/app/beneathfs.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/prefs/prefruntime.h"
#include "core/search/filetextscan.h"
#include "core/search/ripgrepprocess.h"
#include "core/search/workspacesearch_p.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

QStringList ripgrepDefaultExcludeGlobs()
{
    // A name with a trailing slash and no other: ripgrep looks a folder's
    // base name up in a hash and never enters it. A glob holding a slash is
    // an expression matched against every path, and in full against a path
    // outside the working folder, which hid every file of an extra root
    // lying below a folder with one of these names.
    QStringList globs;
    for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
        globs.append(QLatin1Char('!') + name + QLatin1Char('/'));
    return globs;
}

QString findRipgrepBinary()
{
    static const QString found = [] {
        const QString appDir = QCoreApplication::applicationDirPath();
        if (!appDir.isEmpty()) {
            for (const char *name : {"/rg.exe", "/rg", "/tools/rg.exe"}) {
                const QString candidate = appDir + QLatin1String(name);
                if (QFileInfo::exists(candidate))
                    return candidate;
            }
        }
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("rg"));
        if (!onPath.isEmpty())
            return onPath;
        const QString local = qEnvironmentVariable("LOCALAPPDATA");
        if (!local.isEmpty()) {
            const QString candidate = QDir::fromNativeSeparators(local)
                + QStringLiteral("/Programs/rivode/resources/app/node_modules/@vscode/ripgrep/bin/rg.exe");
            if (QFileInfo::exists(candidate))
                return candidate;
        }
        return QString();
    }();
    return found;
}

const QHash<QString, QStringList> &ripgrepTypes()
{
    // Kept once ripgrep has listed them: a run that could not start (out of
    // descriptors) or failed is asked again, not taken for a ripgrep with no
    // types for the rest of the process.
    static std::mutex mutex;
    static std::optional<QHash<QString, QStringList>> kept;
    static const QHash<QString, QStringList> none;
    const std::lock_guard<std::mutex> lock(mutex);
    if (kept)
        return *kept;
    const QString program = findRipgrepBinary();
    if (program.isEmpty())
        return none;
    QHash<QString, QStringList> out;
    RipgrepRunOptions run;
    run.program = program;
    run.arguments = {QStringLiteral("--no-config"), QStringLiteral("--type-list")};
    const RipgrepRunResult listed = runRipgrepLines(run, {}, [&out](const QByteArray &line) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return true;
        QStringList globs;
        for (const QByteArray &glob : line.mid(colon + 1).split(',')) {
            if (!glob.trimmed().isEmpty())
                globs.append(QString::fromUtf8(glob.trimmed()));
        }
        out.insert(QString::fromUtf8(line.left(colon)), globs);
        return true;
    });
    if (listed.status != RipgrepRunStatus::Finished || !listed.normalExit || listed.exitCode != 0 || out.isEmpty())
        return none;
    return kept.emplace(std::move(out));
}

int comparePathsAsWalked(QStringView a, QStringView b)
{
    const auto isSeparator = [](QChar c) {
#ifdef Q_OS_WIN
        return c == QLatin1Char('/') || c == QLatin1Char('\\');
#else
        return c == QLatin1Char('/');
#endif
    };
    // UTF-16 units in code point order: surrogates above U+E000..U+FFFF.
    const auto rank = [](char16_t u) -> int { return u >= 0xE000 ? u - 0x800 : u >= 0xD800 ? u + 0x2000 : u; };
    const qsizetype common = std::min(a.size(), b.size());
    // Paths share long heads: find the first difference in one pass.
    const auto differ = std::mismatch(a.utf16(), a.utf16() + common, b.utf16());
    const qsizetype i = differ.first - a.utf16();
    if (i == common)
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    if (isSeparator(a.at(i)))
        return -1;
    if (isSeparator(b.at(i)))
        return 1;
    return rank(a.at(i).unicode()) < rank(b.at(i).unicode()) ? -1 : 1;
}

namespace SearchDetail {
namespace {
// Puts the first `count` items in order; the rest stay unordered. Only the
// listed page needs its order: sorting every file with a match took longer
// than judging them all.
template <typename T, typename Less>
void orderFirst(QList<T> &items, qsizetype count, Less less)
{
    count = std::clamp<qsizetype>(count, 0, items.size());
    std::vector<qsizetype> order(size_t(items.size()));
    std::iota(order.begin(), order.end(), 0);
    const auto byItem = [&](qsizetype a, qsizetype b) { return less(items.at(a), items.at(b)); };
    if (count < items.size())
        std::nth_element(order.begin(), order.begin() + count, order.end(), byItem);
    std::sort(order.begin(), order.begin() + count, byItem);
    // Moved once each: a file's record is costly to move.
    QList<T> ordered;
    ordered.reserve(items.size());
    for (const qsizetype at : order)
        ordered.append(std::move(items[at]));
    items = std::move(ordered);
}

QString snippetOf(QString line)
{
    if (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

// Where a path as ripgrep wrote it splits into its folder and its name.
qsizetype nameCut(const QString &path)
{
#ifdef Q_OS_WIN
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
#else
    return path.lastIndexOf(QLatin1Char('/'));
#endif
}

// Looks a folder up by a view of a file's path, with no copy.
struct FolderKeyHash {
    using is_transparent = void;
    size_t operator()(QStringView key) const { return qHash(key); }
};

bool isUnderSearchedPath(const QString &path, const QString &searched)
{
    if (!path.startsWith(searched))
        return false;
    return path.size() == searched.size() || searched.endsWith(QLatin1Char('/'))
        || path.at(searched.size()) == QLatin1Char('/') || path.at(searched.size()) == QLatin1Char('\\');
}

// What a text search needs of one of ripgrep's "match" records.
struct RipgrepMatch {
    QString path;
    int line = 0;
    QString text;
    // The path's bytes when they are not UTF-8 (ripgrep writes them as "bytes").
    QByteArray rawPath{};
};

// Reads the JSON string whose opening quote is just before `pos` into UTF-8,
// leaving `pos` past its closing quote. Gives up (nullopt) on what it does not
// read exactly as a JSON parser would: a \u escape of a surrogate, a bad escape.
std::optional<QByteArray> readJsonString(QByteArrayView json, qsizetype &pos)
{
    QByteArray out;
    qsizetype run = pos;
    while (pos < json.size()) {
        const char c = json.at(pos);
        if (c == '"') {
            out.append(json.sliced(run, pos - run));
            ++pos;
            return out;
        }
        if (c != '\\') {
            ++pos;
            continue;
        }
        out.append(json.sliced(run, pos - run));
        if (pos + 1 >= json.size())
            return std::nullopt;
        const char escaped = json.at(pos + 1);
        pos += 2;
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            out.append(escaped);
            break;
        case 'b':
            out.append('\b');
            break;
        case 'f':
            out.append('\f');
            break;
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        case 't':
            out.append('\t');
            break;
        case 'u': {
            if (pos + 4 > json.size())
                return std::nullopt;
            char16_t unit = 0;
            for (qsizetype i = pos; i < pos + 4; ++i) {
                const char h = json.at(i);
                const int digit = h >= '0' && h <= '9' ? h - '0'
                    : h >= 'a' && h <= 'f'             ? h - 'a' + 10
                    : h >= 'A' && h <= 'F'             ? h - 'A' + 10
                                                       : -1;
                if (digit < 0)
                    return std::nullopt;
                unit = char16_t(unit * 16 + digit);
            }
            if (QChar::isSurrogate(unit))
                return std::nullopt;
            out.append(QStringView(&unit, 1).toUtf8());
            pos += 4;
            break;
        }
        default:
            return std::nullopt;
        }
        run = pos;
    }
    return std::nullopt;
}

// A line's text from its UTF-8. QString::fromUtf8 would drop a U+FEFF
// starting it, which ripgrep gives as part of the line.
QString lineTextOf(QByteArrayView utf8)
{
    static constexpr QByteArrayView mark("\xef\xbb\xbf");
    if (utf8.startsWith(mark))
        return QChar(0xFEFF) + QString::fromUtf8(utf8.sliced(mark.size()));
    return QString::fromUtf8(utf8);
}

// ripgrep writes a match record's fields in one order: the path, the line,
// its number. Those are read straight from the record; a match record in
// another shape (a path or line that is not UTF-8 comes as "bytes") goes
// through the JSON parser. Records of other types answer nullopt unparsed.
std::optional<RipgrepMatch> parseRipgrepMatch(QByteArrayView record)
{
    static constexpr QByteArrayView type("{\"type\":\"match\"");
    static constexpr QByteArrayView head("{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"");
    static constexpr QByteArrayView lines("},\"lines\":{\"text\":\"");
    static constexpr QByteArrayView number("},\"line_number\":");
    if (!record.startsWith(type))
        return std::nullopt;
    // Read here even when the rest goes through the JSON parser, which drops
    // a byte order mark starting the name.
    std::optional<QByteArray> path;
    if (record.startsWith(head)) {
        qsizetype pos = head.size();
        path = readJsonString(record, pos);
        std::optional<QByteArray> text;
        if (path && record.sliced(pos).startsWith(lines)) {
            pos += lines.size();
            text = readJsonString(record, pos);
        }
        if (text && record.sliced(pos).startsWith(number)) {
            pos += number.size();
            qint64 line = 0;
            const qsizetype digits = pos;
            constexpr qint64 most = std::numeric_limits<int>::max();
            while (pos < record.size() && line <= most && record.at(pos) >= '0' && record.at(pos) <= '9')
                line = line * 10 + (record.at(pos++) - '0');
            if (pos > digits && pos < record.size() && record.at(pos) == ',' && line <= most)
                return RipgrepMatch{decodedNameBytes(*path), int(line), lineTextOf(*text)};
        }
    }
    const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromRawData(record.data(), record.size()))
                                 .object()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    const QJsonObject pathField = data.value(QStringLiteral("path")).toObject();
    const QJsonObject lineText = data.value(QStringLiteral("lines")).toObject();
    RipgrepMatch match{path ? decodedNameBytes(*path) : pathField.value(QStringLiteral("text")).toString(),
                       data.value(QStringLiteral("line_number")).toInt(0),
                       lineText.value(QStringLiteral("text")).toString()};
    if (pathField.contains(QStringLiteral("bytes")))
        match.rawPath = QByteArray::fromBase64(pathField.value(QStringLiteral("bytes")).toString().toLatin1());
    // A line that is not UTF-8: its bytes decoded as well as they go.
    if (!lineText.contains(QStringLiteral("text")) && lineText.contains(QStringLiteral("bytes")))
        match.text = lineTextOf(QByteArray::fromBase64(lineText.value(QStringLiteral("bytes")).toString().toLatin1()));
    return match;
}

// The hits of one file; ripgrep writes each file's records together.
struct RipgrepFileHits {
    qsizetype searched = 0; // which searched path it was found under
    QString path;           // as ripgrep wrote it
    std::optional<bool> kept{};
    QList<QPair<int, QString>> lines{}; // line number, snippet
};

// Hits read from a run on ripgrep's own thread count, which come in no
// order, before the search turns to a run in path order that ends at the
// limit: five times the limit, within these bounds.
constexpr qsizetype kUnorderedHitsLeast = 2000;
constexpr qsizetype kUnorderedHitsMost = 10000;
// ripgrep's records hold whole lines; past this many characters of them the
// run in path order is taken too, so long minified lines cannot fill memory.
constexpr qsizetype kUnorderedTextMost = qsizetype(32) << 20;
// The first part of the named files read for the first hits in path order:
// one file per this many hits wanted, and at least this many files.
constexpr qsizetype kPrefixHitsPerFile = 16;
constexpr qsizetype kPrefixFilesLeast = 4;
// A part of the named files this small is read in process when the search
// reads as ripgrep does: starting ripgrep costs more than reading them.
constexpr qsizetype kReadHereFilesMost = 64;
constexpr qint64 kReadHereFileBytes = qint64(8) << 20;

// A literal the built-in reader finds on the very lines ripgrep finds it on:
// printable ASCII, whose letters fold alike in both (the Kelvin sign and the
// long s to "k" and "s"); other letters may fold otherwise, and a control
// character may be refused or end a line.
bool readsAsRipgrep(const WorkspaceGrepQuery &query)
{
    return !query.regex && !query.multiline && !query.query.isEmpty()
        && std::all_of(query.query.cbegin(), query.query.cend(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

// The named files in parts read at once, each after "--" since a name may
// begin with a dash; `run` gets the thread count for that many parts.
QList<QStringList> namedParts(RipgrepRunOptions &run, const QStringList &paths)
{
    QList<QStringList> parts = ripgrepPathParts(paths);
    run.arguments << ripgrepThreadArguments(parts.size());
    for (QStringList &names : parts)
        names.prepend(QStringLiteral("--"));
    return parts;
}

// A file of a counting run (ripgrep's "-l" or "-c"), and its matching lines.
struct RipgrepCountedFile {
    RipgrepFileHits file;
    int lines = 0;
};

// A folder's path as a ripgrep glob that matches it alone; nullopt when
// ripgrep's glob syntax cannot say it.
std::optional<QString> ripgrepLiteralGlob(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return std::nullopt;
#else
    if (path.contains(QLatin1Char('\\')) || path.startsWith(QLatin1Char('!')) || path.isEmpty())
        return std::nullopt;
    QString glob;
    qsizetype from = 0;
    // A leading "/" would tie the glob to the working folder.
    if (path.startsWith(QLatin1Char('/'))) {
        glob = QStringLiteral("[/]");
        from = 1;
    }
    for (qsizetype i = from; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (QStringView(u"*?[]{}").contains(c))
            glob += QLatin1Char('[') + c + QLatin1Char(']');
        else
            glob += c;
    }
    return glob;
#endif
}

// What a file named to ripgrep was when named: ripgrep opens a name through
// a link if it has become one. A swap, and a swap back, change the status
// time, which no one can set. Empty for anything but a plain file.
struct NamedFileStatus {
    qint64 device = 0;
    qint64 inode = 0;
    qint64 changedSec = 0;
    qint64 changedNsec = 0;
    bool operator==(const NamedFileStatus &) const = default;
};

std::optional<NamedFileStatus> plainFileStatus(const QString &absolutePath)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::lstat(nameBytesOf(absolutePath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
#ifdef Q_OS_LINUX
    return NamedFileStatus{qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
#else
    return NamedFileStatus{qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_ctime), 0};
#endif
#else
    const QFileInfo info(absolutePath);
    if (PathGuard::isLink(info) || !info.isFile())
        return std::nullopt;
    return NamedFileStatus{0, 0, info.metadataChangeTime().toMSecsSinceEpoch(), 0};
#endif
}

// Counted files of at most this many bytes in all are looked through for a
// NUL here: one more ripgrep run costs more than reading them.
constexpr qint64 kNulLookInProcessBytes = qint64(4) << 20;

// The file's size; -1 when not told.
qint64 fileSize(const QString &absolutePath)
{
#ifdef Q_OS_UNIX
    struct stat st;
    return ::stat(nameBytesOf(absolutePath).constData(), &st) == 0 ? qint64(st.st_size) : -1;
#else
    const QFileInfo info(absolutePath);
    return info.exists() ? info.size() : -1;
#endif
}

// `narrowedAt`: name ripgrep the files the index leaves when it can, and
// set this to the watches' count of entry changes they were chosen at. Sets
// `swapped` when a file named one by one changed while the search ran: its
// hits may come from wherever a link led, and the search must run again;
// or when a named file holds a NUL its walk would have stopped at.
std::optional<WorkspaceSearchOutcome> ripgrepSearch(const GrepContext &ctx, std::optional<quint64> *narrowedAt,
                                                    bool *swapped)
{
    const QString program = findRipgrepBinary();
    if (program.isEmpty() || !ctx.service)
        return std::nullopt;
    const WorkspaceGrepQuery &query = ctx.query;
    const GrepScope &scope = ctx.scope;
    const int limit = std::clamp(query.max_results, 1, 2000);
    const qsizetype offset = std::max(query.offset, 0);
    // Lines up to the end of the listed ones, and one more to tell that the
    // list was cut.
    const qsizetype need = offset + limit;
    // No size limit: ripgrep reads a file as a stream, whatever its size.
    QStringList common{QStringLiteral("--color"), QStringLiteral("never"), QStringLiteral("--no-config")};
    if (query.multiline)
        common << QStringLiteral("-U") << QStringLiteral("--multiline-dotall");
    if (!query.type.isEmpty())
        common << QStringLiteral("--type") << query.type;
    if (!query.case_sensitive)
        common << QStringLiteral("-i");
    if (!query.regex)
        common << QStringLiteral("-F");
    const QDir primaryDir(ctx.primaryRoot);
    const QString primaryClean = QDir::cleanPath(ctx.primaryRoot);
    bool includeEverywhere = false;
    const QString include = query.include_glob.trimmed();
    // ripgrep matches a glob against a path below its working folder, the
    // primary root, but against the whole path of a file outside it, and not
    // at all against a file it is named. For the other roots the glob is
    // given once more below each of them; their hits and named files are
    // judged by the glob again below their root, as the built-in scan
    // judges every file.
    // A glob ripgrep would read otherwise is not given to it: every hit is
    // judged here.
    std::optional<QRegularExpression> includeRule;
    if (!include.isEmpty()) {
        const std::optional<QString> ripgrepInclude = ripgrepIncludeGlob(include);
        bool passed = ripgrepInclude.has_value();
        QStringList belowRoots;
        if (!scope.files.isEmpty() || !passed) {
            includeRule = WorkspaceSearch::globRegex(include);
            includeEverywhere = true;
        } else if (include.contains(QLatin1Char('/'))) {
            includeRule = WorkspaceSearch::globRegex(include);
            for (const QString &root : ctx.allRoots) {
                const QString clean = QDir::cleanPath(root);
                if (clean == primaryClean)
                    continue;
                const std::optional<QString> prefix = ripgrepLiteralGlob(
                    PathGuard::pathInsideAnyRoot(clean, {ctx.primaryRoot}) ? primaryDir.relativeFilePath(clean) : clean);
                if (!prefix) {
                    passed = false;
                    break;
                }
                belowRoots.append(*prefix + QLatin1Char('/') + *ripgrepInclude);
            }
        }
        // A root no glob can name: every hit is judged here instead.
        if (passed) {
            common << QStringLiteral("--glob") << *ripgrepInclude;
            for (const QString &glob : std::as_const(belowRoots))
                common << QStringLiteral("--glob") << glob;
        } else {
            includeEverywhere = true;
        }
    }
    if (scope.respectIgnore) {
        for (const QString &glob : ripgrepDefaultExcludeGlobs())
            common << QStringLiteral("--glob") << glob;
        // ripgrep ranks .rgignore, .ignore and .gitignore as the walk's rules
        // do, so it may apply them; it would also leave out what a folder
        // above the root lists, which the walk does not read. git's exclude
        // and global excludes rank lowest: left to the walk's rules, which
        // judge each hit below. A repository above the root is one ripgrep
        // would not see without the folders above it.
        common << QStringLiteral("--no-ignore-exclude") << QStringLiteral("--no-ignore-global")
               << QStringLiteral("--no-ignore-parent");
        const QStringList owned = ctx.allRoots.isEmpty() ? QStringList{ctx.primaryRoot} : ctx.allRoots;
        if (std::all_of(owned.cbegin(), owned.cend(),
                        [](const QString &root) { return IgnoreMatcher::insideRepository(root); }))
            common << QStringLiteral("--no-require-git");
    }
    common << QStringLiteral("-e") << query.query;
    if (scope.includeIgnored || !scope.files.isEmpty())
        common << QStringLiteral("--no-ignore") << QStringLiteral("--hidden");
    const QStringList &searched = scope.files.isEmpty() ? scope.roots : scope.files;
    // What ripgrep is named: the searched paths, or the files the index could not rule out.
    quint64 watchEpoch = 0;
    int narrowingResourceError = 0;
    const std::optional<QStringList> narrowedFiles =
        narrowedAt ? indexedRipgrepFiles(ctx, &watchEpoch, &narrowingResourceError) : std::nullopt;
    // A file passed over unread would answer as one without a match.
    if (narrowingResourceError)
        return failure(QStringLiteral("search_failed"),
                       QStringLiteral("Could not read a file: ") + IgnoreMatcher::resourceErrorText(narrowingResourceError));
    if (narrowedFiles) {
        *narrowedAt = watchEpoch;
        // A file it maps (a run named ten files at most) ripgrep looks
        // through for a NUL only in its first 64 KiB: it would read on past
        // one its walk stops at, and not say so.
        common << QStringLiteral("--no-mmap");
    }
    // The listed lines' files, named to ripgrep one by one, by the name given,
    // as they were then: no watch need cover them.
    QHash<QString, std::optional<NamedFileStatus>> named;
    const auto nameFiles = [&](const QStringList &paths) {
        for (const QString &path : paths)
            named.insert(path, plainFileStatus(primaryDir.absoluteFilePath(path)));
    };
    const QStringList &runPaths = narrowedFiles ? *narrowedFiles : searched;
    // Named no file, ripgrep would search its working folder.
    const RipgrepRunResult nothingToRead{RipgrepRunStatus::Finished, true, 1};
    const auto lineArgs = [](qsizetype mostPerFile) {
        return QStringList{QStringLiteral("--json"), QStringLiteral("--line-number"), QStringLiteral("--no-heading"),
                           QStringLiteral("--max-columns"), QStringLiteral("500"),
                           QStringLiteral("--max-columns-preview"),
                           // No file gives more than this to the first hits in path order.
                           QStringLiteral("--max-count"),
                           QString::number(std::min<qsizetype>(mostPerFile, std::numeric_limits<int>::max()))};
    };

    std::optional<HitIgnoreFilter> filter;
    if (scope.respectIgnore) {
        RetrievalEngine *engine = ctx.service->retrievalEngine();
        filter.emplace(!engine || !engine->ngramReady() ? PrefRuntime::loadWorkspaceIgnore(ctx.service)
                           : ctx.searchRules                ? *ctx.searchRules
                                                            : searchIgnoreRules(ctx.service, ctx.primaryRoot));
    }

    // Matching files whose names no path can name, shown below the primary root.
    QStringList unlisted;
    const QByteArray rootBytes = nameBytesOf(ctx.primaryRoot) + '/';
    const auto noteUnlisted = [&](QByteArrayView bytes) {
        const QByteArrayView shown = bytes.startsWith(rootBytes) ? bytes.sliced(rootBytes.size()) : bytes;
        const QString name = escapedNameBytes(shown);
        if (!unlisted.contains(name))
            unlisted.append(name);
    };
    // A folder's cleaned path and shown path (empty when no root holds it),
    // and whether its path leaves its files to be judged, worked out once
    // for all of its files. Held by node, so the last one stays valid.
    struct ShownFolder {
        QString absolute;
        QString display;
        bool inside = false;
        bool kept = true;
    };
    std::unordered_map<QString, ShownFolder, FolderKeyHash, std::equal_to<>> shownFolders;
    // ripgrep writes a folder's files mostly one after another.
    const QString *lastFolderKey = nullptr;
    const ShownFolder *lastFolder = nullptr;
    // A file's shown path, or its full path outside every root (a file the
    // search was named).
    const auto showInto = [](const ShownFolder &folder, QStringView name, QString &out) {
        out.clear();
        if (!folder.inside) {
            out += folder.absolute;
            if (!out.endsWith(QLatin1Char('/')))
                out += QLatin1Char('/');
            out += name;
        } else if (folder.display.isEmpty()) {
            out = PathGuard::displayPath(QString(), name.toString());
        } else {
            out += folder.display;
            out += QLatin1Char('/');
            out += name;
        }
    };
    // Made once and reused: only the listed files keep their shown paths.
    QString judgedPath;
    const QStringList owners = ctx.allRoots.isEmpty() ? QStringList{ctx.primaryRoot} : ctx.allRoots;
    // Judged once per file, when first needed: the ignore rules and the shown
    // path cost more than reading a hit.
    const auto judge = [&](RipgrepFileHits &file) {
        if (!file.kept) {
            const qsizetype cut = nameCut(file.path);
            const QStringView folderKey = QStringView(file.path).first(cut + 1);
            if (!lastFolder || *lastFolderKey != folderKey) {
                auto at = shownFolders.find(folderKey);
                const bool added = at == shownFolders.end();
                if (added)
                    at = shownFolders.try_emplace(folderKey.toString()).first;
                ShownFolder &shown = at->second;
                if (added) {
                    shown.absolute =
                        QDir::cleanPath(primaryDir.absoluteFilePath(cut < 0 ? QStringLiteral(".") : at->first));
                    shown.inside = PathGuard::pathInsideAnyRoot(shown.absolute, owners);
                    if (shown.inside)
                        shown.display = PathGuard::relativeUnderRoots(shown.absolute, ctx.primaryRoot, ctx.allRoots);
                    if (filter)
                        shown.kept = filter->folderKept(shown.absolute, shown.inside ? shown.display : shown.absolute);
                }
                lastFolderKey = &at->first;
                lastFolder = &shown;
            }
            const ShownFolder &folder = *lastFolder;
            const QStringView name = QStringView(file.path).sliced(cut + 1);
            showInto(folder, name, judgedPath);
            file.kept = folder.kept && (!filter || filter->fileKept(name, judgedPath))
                && (!includeRule || !(includeEverywhere || judgedPath.startsWith(QLatin1String("@extra/")))
                    || includeRule->match(pathBelowRoot(judgedPath)).hasMatch()
                    || includeRule->match(name.toString()).hasMatch());
            const auto absolute = [&] {
                QString path = folder.absolute;
                if (!path.endsWith(QLatin1Char('/')))
                    path += QLatin1Char('/');
                return path += name;
            };
            if (*file.kept && ctx.caller.bound() && ctx.caller.hidesFollowingLinks(absolute()))
                file.kept = false;
            if (*file.kept && !named.isEmpty()) {
                const auto wasNamed = named.constFind(file.path);
                if (wasNamed != named.cend() && (!wasNamed->has_value() || plainFileStatus(absolute()) != *wasNamed)) {
                    *swapped = true;
                    file.kept = false;
                }
            }
        }
        return *file.kept;
    };
    SearchedPathIndex searchedIndexes(searched);
    const auto searchedIndex = [&](const QString &path) { return searchedIndexes.next(path); };
    const auto inPathOrder = [](const RipgrepFileHits &a, const RipgrepFileHits &b) {
        return a.searched != b.searched ? a.searched < b.searched : comparePathsAsWalked(a.path, b.path) < 0;
    };
    const auto failedRun = [](const RipgrepRunResult &result) {
        return result.status == RipgrepRunStatus::Finished && (!result.normalExit || result.exitCode > 1);
    };
    // A ripgrep that died (killed, crashed) read part of its files at most,
    // whatever it wrote first: the other engines answer. ripgrep itself ends
    // with 0, 1 or 2; a higher status is a shell's below which it was killed.
    const auto diedRun = [](const RipgrepRunResult &result) {
        return result.status == RipgrepRunStatus::Finished && (!result.normalExit || result.exitCode > 2);
    };

    // A file or folder ripgrep could not read for want of resources: its
    // hits are missing from every answer after, which then fails.
    int ripgrepResourceError = 0;
    const auto noteResources = [&](const RipgrepRunResult &result) {
        if (!ripgrepResourceError)
            ripgrepResourceError = result.resourceError;
        return result;
    };
    // Every file with a match, in path order and judged, with its matching
    // lines when `withCounts` (ripgrep's "-c"; "-l" stops at a file's first).
    const auto countFiles = [&](bool withCounts, QList<RipgrepCountedFile> *out) {
        if (runPaths.isEmpty())
            return nothingToRead;
        searchedIndexes.restart();
        RipgrepRunOptions run;
        run.program = program;
        run.arguments = QStringList{withCounts ? QStringLiteral("--count") : QStringLiteral("--files-with-matches"),
                                    QStringLiteral("--null"), QStringLiteral("--with-filename")}
            + common;
        run.workingDirectory = ctx.primaryRoot;
        run.separator = '\0';
        // Named many files, ripgrep keeps few of its threads busy: on many
        // cores, parts of the list read at once end sooner.
        const QList<QStringList> parts = namedParts(run, runPaths);
        // With "-c" a record past the first is the previous file's count, a
        // line end, then the next path: a path may hold line ends itself.
        bool first = true;
        qsizetype part = 0;
        const auto addPath = [&](QByteArrayView bytes) {
            // A name that is not UTF-8 opens no file under its decoded form; a
            // byte order mark starting one is part of it.
            const QString path = nameBytesAreUtf8(bytes) ? decodedNameBytes(bytes) : QString();
            if (path.isEmpty()) {
                if (!bytes.isEmpty())
                    noteUnlisted(bytes);
                out->append(RipgrepCountedFile{RipgrepFileHits{0, QString(), false}, 0});
                return;
            }
            out->append(RipgrepCountedFile{RipgrepFileHits{searchedIndex(path), path}, 1});
            // Judged while ripgrep goes on searching.
            judge(out->last().file);
        };
        const RipgrepRunResult result = noteResources(
            runRipgrepRecordsInParts(run, parts, *ctx.cancel, [&](qsizetype from, QByteArrayView record) {
            if (from != part) {
                part = from;
                first = true;
            }
            if (!withCounts || first) {
                first = false;
                addPath(record);
                return true;
            }
            const qsizetype cut = record.indexOf('\n');
            const QByteArrayView digits = cut < 0 ? record : record.first(cut);
            if (!out->isEmpty()) {
                bool ok = false;
                const int lines = QByteArray::fromRawData(digits.data(), digits.size()).toInt(&ok);
                out->last().lines = ok ? lines : 0;
            }
            if (cut >= 0 && cut + 1 < record.size())
                addPath(record.sliced(cut + 1));
            return true;
        }));
        out->removeIf(
            [](const RipgrepCountedFile &counted) { return counted.lines <= 0 || counted.file.kept != true; });
        // The page lies within the first `need` files: a file holds at least one line.
        orderFirst(*out, need, [&](const RipgrepCountedFile &a, const RipgrepCountedFile &b) {
            return inPathOrder(a.file, b.file);
        });
        return result;
    };

    // Named on its command line, ripgrep counts and lists a file past a NUL
    // where its walk stops reading it (and then counts it not at all): true
    // when a counted file holds a NUL, or when that cannot be told; nothing
    // when cancelled. The files were named for a head without one, so only
    // a longer file is read again.
    const auto countedHoldNul = [&](const QList<RipgrepCountedFile> &counted) -> std::optional<bool> {
        QStringList paths;
        QStringList absolutes;
        qint64 bytes = 0;
        for (const RipgrepCountedFile &file : counted) {
            const QString absolute = primaryDir.absoluteFilePath(file.file.path);
            const qint64 size = fileSize(absolute);
            if (size < 0)
                return true;
            if (size <= CodebaseIndex::kTextSniffBytes)
                continue;
            paths.append(file.file.path);
            absolutes.append(absolute);
            bytes += size;
        }
        if (paths.isEmpty())
            return false;
        if (bytes <= kNulLookInProcessBytes) {
            for (const QString &absolute : std::as_const(absolutes)) {
                if (isCancelled(*ctx.cancel))
                    return std::nullopt;
                const std::optional<QByteArray> read = BeneathFs::readRegularFile(
                    -1, nameBytesOf(absolute), kNulLookInProcessBytes + 1, BeneathFs::NoReadFlags);
                if (!read || read->size() > kNulLookInProcessBytes || read->contains('\0'))
                    return true;
            }
            return false;
        }
        RipgrepRunOptions run;
        run.program = program;
        run.arguments = QStringList{QStringLiteral("--no-config"), QStringLiteral("--files-with-matches"),
                                    QStringLiteral("--null"), QStringLiteral("--text"), QStringLiteral("-e"),
                                    QStringLiteral("\\x00")};
        run.workingDirectory = ctx.primaryRoot;
        run.separator = '\0';
        const QList<QStringList> parts = namedParts(run, paths);
        bool found = false;
        const RipgrepRunResult probe =
            runRipgrepRecordsInParts(run, parts, *ctx.cancel, [&found](qsizetype, QByteArrayView) {
                found = true;
                return false;
            });
        if (probe.status == RipgrepRunStatus::Cancelled)
            return std::nullopt;
        return found || probe.status != RipgrepRunStatus::Finished || !probe.normalExit || probe.exitCode != 1;
    };

    QList<RipgrepFileHits> files;
    // Named on its command line, ripgrep reads a file on past a NUL that ends
    // its walk's reading of it: the hits it lists are not the walk's, and
    // the search runs again with ripgrep walking.
    bool namedPastNul = false;
    const auto endsPastNul = [](QByteArrayView record) {
        return record.startsWith("{\"type\":\"end\"") && !record.contains("\"binary_offset\":null");
    };
    // `judgeAsRead`: files are judged as they come and only kept hits count
    // towards `stopAfter`; otherwise every hit counts and judging waits.
    const auto runOnce = [&](const QStringList &leadArgs, const QStringList &paths, bool judgeAsRead,
                             qsizetype stopAfter) {
        files.clear();
        if (paths.isEmpty())
            return nothingToRead;
        qsizetype counted = 0;
        qsizetype characters = 0;
        // A file named twice (a root inside another) is written twice in a row.
        bool begun = false;
        RipgrepRunOptions run;
        run.program = program;
        run.arguments = leadArgs + common + ripgrepThreadArguments(1) + QStringList{QStringLiteral("--")} + paths;
        run.workingDirectory = ctx.primaryRoot;
        return noteResources(runRipgrepRecords(run, *ctx.cancel, [&](QByteArrayView record) {
            if (narrowedFiles && endsPastNul(record)) {
                namedPastNul = true;
                return false;
            }
            if (record.startsWith("{\"type\":\"begin\"")) {
                begun = true;
                return true;
            }
            std::optional<RipgrepMatch> match = parseRipgrepMatch(record);
            if (match && !match->rawPath.isEmpty())
                noteUnlisted(match->rawPath);
            if (!match || match->path.isEmpty())
                return true;
            if (begun || files.isEmpty() || files.last().path != match->path) {
                begun = false;
                files.append(RipgrepFileHits{searchedIndex(match->path), match->path});
                if (judgeAsRead)
                    judge(files.last());
            }
            RipgrepFileHits &file = files.last();
            if (file.kept == false)
                return true;
            characters += match->text.size();
            // A match over several lines (multiline) lists each of them.
            QStringView rest(match->text);
            int line = match->line;
            while (true) {
                const qsizetype end = rest.indexOf(QLatin1Char('\n'));
                if (end < 0 || end + 1 == rest.size()) {
                    file.lines.append({line, snippetOf(rest.toString())});
                    break;
                }
                file.lines.append({line++, snippetOf(rest.first(end).toString())});
                rest = rest.sliced(end + 1);
            }
            return ++counted <= stopAfter && (judgeAsRead || characters <= kUnorderedTextMost);
        }));
    };

    WorkspaceSearchOutcome outcome;
    outcome.ok = true;
    // Set on every answer below that lists what ripgrep found.
    const auto withUnlisted = [&](WorkspaceSearchOutcome &answer) -> WorkspaceSearchOutcome & {
        // Files the rules not read leave out may be among the hits.
        if (filter && filter->resourceError())
            answer = rulesUnreadable(filter->resourceError());
        else if (ripgrepResourceError)
            answer = failure(QStringLiteral("search_failed"),
                             QStringLiteral("Could not read a file: ")
                                 + IgnoreMatcher::resourceErrorText(ripgrepResourceError));
        else
            answer.unlisted_names = unlisted;
        return answer;
    };
    // A judged file as listed.
    const auto hitOf = [&](const RipgrepFileHits &file, int line = 0, QString snippet = QString()) {
        const qsizetype cut = nameCut(file.path);
        const QStringView name = QStringView(file.path).sliced(cut + 1);
        const auto folder = shownFolders.find(QStringView(file.path).first(cut + 1));
        // Every listed file was judged, so its folder is known.
        if (folder == shownFolders.end())
            return fileHit(file.path, name.toString(), line, std::move(snippet));
        QString shown;
        showInto(folder->second, name, shown);
        return fileHit(shown, name.toString(), line, std::move(snippet));
    };
    const auto listHit = [&](const RipgrepFileHits &file, int line, QString snippet) {
        outcome.matches.append(hitOf(file, line, std::move(snippet)));
    };

    if (countsEveryFile(query)) {
        QList<RipgrepCountedFile> counted;
        const RipgrepRunResult result = countFiles(query.output != WorkspaceGrepOutput::Files, &counted);
        if (result.status == RipgrepRunStatus::NotStarted)
            return std::nullopt;
        if (result.status == RipgrepRunStatus::Cancelled) {
            markCancelled(outcome);
            return outcome;
        }
        if (diedRun(result) || (failedRun(result) && counted.isEmpty()))
            return std::nullopt;
        if (narrowedFiles) {
            const std::optional<bool> holds = countedHoldNul(counted);
            if (!holds) {
                markCancelled(outcome);
                return outcome;
            }
            if (*holds) {
                *swapped = true;
                return std::nullopt;
            }
        }
        outcome.total_files = int(counted.size());
        qint64 totalLines = 0;
        for (const RipgrepCountedFile &file : std::as_const(counted))
            totalLines += file.lines;
        if (query.output != WorkspaceGrepOutput::Files)
            outcome.total_matches = totalLines;

        if (query.output != WorkspaceGrepOutput::Lines) {
            for (qsizetype i = offset; i < counted.size() && outcome.matches.size() < limit; ++i) {
                const RipgrepFileHits &file = counted.at(i).file;
                WorkspaceSearchHit hit = hitOf(file);
                if (query.output == WorkspaceGrepOutput::Counts)
                    hit.count = counted.at(i).lines;
                outcome.matches.append(std::move(hit));
            }
            outcome.truncated = offset + outcome.matches.size() < counted.size();
            outcome.count = int(outcome.matches.size());
            outcome.files_scanned = outcome.count;
            return withUnlisted(outcome);
        }

        // The files that hold the listed lines, and how many lines of the
        // first of them come before the offset.
        qsizetype skip = offset;
        qsizetype firstPaged = 0;
        while (firstPaged < counted.size() && skip >= counted.at(firstPaged).lines)
            skip -= counted.at(firstPaged++).lines;
        QList<const RipgrepCountedFile *> paged;
        qsizetype wanted = skip + limit;
        for (qsizetype i = firstPaged; i < counted.size() && wanted > 0; ++i) {
            paged.append(&counted.at(i));
            wanted -= counted.at(i).lines;
        }
        // In batches, so that no command line grows past what a system takes.
        QHash<QString, RipgrepFileHits> read;
        QStringList batch;
        qsizetype batchBytes = 0;
        bool died = false;
        const auto runBatch = [&] {
            if (batch.isEmpty())
                return RipgrepRunStatus::Finished;
            nameFiles(batch);
            const RipgrepRunResult run = runOnce(lineArgs(skip + limit), batch, true,
                                                 std::numeric_limits<qsizetype>::max());
            died = died || diedRun(run);
            for (RipgrepFileHits &file : files)
                read.insert(file.path, std::move(file));
            batch.clear();
            batchBytes = 0;
            return run.status;
        };
        // A root inside another lists a file twice: named once, listed twice.
        QSet<QString> batched;
        for (const RipgrepCountedFile *file : std::as_const(paged)) {
            if (batched.contains(file->file.path))
                continue;
            batched.insert(file->file.path);
            batch.append(file->file.path);
            batchBytes += file->file.path.size() + 1;
            if (batchBytes > 24000 && runBatch() == RipgrepRunStatus::Cancelled) {
                markCancelled(outcome);
                return outcome;
            }
        }
        const RipgrepRunStatus last = runBatch();
        if (last == RipgrepRunStatus::Cancelled) {
            markCancelled(outcome);
            return outcome;
        }
        if (namedPastNul) {
            *swapped = true;
            return std::nullopt;
        }
        if (last == RipgrepRunStatus::NotStarted || died)
            return std::nullopt;
        for (const RipgrepCountedFile *file : std::as_const(paged)) {
            auto found = read.find(file->file.path);
            if (found == read.end())
                continue;
            auto &lines = found->lines;
            std::stable_sort(lines.begin(), lines.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            for (auto &[line, snippet] : lines) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (outcome.matches.size() >= limit)
                    break;
                listHit(file->file, line, snippet);
            }
        }
        outcome.truncated = offset + outcome.matches.size() < totalLines;
        outcome.count = int(outcome.matches.size());
        outcome.files_scanned = outcome.count;
        return withUnlisted(outcome);
    }

    const QStringList firstLines = lineArgs(need + 1);
    std::shared_ptr<const TextScanSpec> hereSpec;
    if (narrowedFiles && readsAsRipgrep(query)) {
        auto spec = std::make_shared<TextScanSpec>(query.query, false, query.case_sensitive, kReadHereFileBytes);
        spec->asRipgrepNamed = true;
        hereSpec = std::move(spec);
    }
    // A part of the named files read in process, its hits as ripgrep's run
    // gives them; nothing when a file is one ripgrep would read otherwise or
    // that cannot be read whole, and ripgrep reads the part instead.
    const auto readHere = [&](const QStringList &paths) -> std::optional<RipgrepRunResult> {
        files.clear();
        if (!hereSpec || paths.size() > kReadHereFilesMost)
            return std::nullopt;
        QList<RipgrepFileHits> read;
        bool unlike = false;
        // Past the cap ripgrep's run of the part would stop as well.
        bool pastCap = false;
        qsizetype characters = 0;
        OrderedTextScan scan(hereSpec, [&] { return isCancelled(*ctx.cancel); },
                             [&](const TextScanFile &file, TextScanResult &&result) {
                                 if (!result.read || result.unlikeRipgrep) {
                                     unlike = true;
                                     return false;
                                 }
                                 if (result.lines.isEmpty())
                                     return true;
                                 for (const auto &line : std::as_const(result.lines))
                                     characters += line.second.size();
                                 read.append(RipgrepFileHits{0, file.absolutePath, {}, std::move(result.lines)});
                                 pastCap = characters > kUnorderedTextMost;
                                 return !pastCap;
                             });
        scan.setMostLines(need + 1);
        for (const QString &path : paths) {
            if (!scan.add(TextScanFile{path, path, QString(), TextScanFile::Kind::Regular, false}))
                break;
        }
        scan.finish();
        if (scan.cancelled())
            return RipgrepRunResult{RipgrepRunStatus::Cancelled, true, 1};
        if (unlike)
            return std::nullopt;
        if (pastCap)
            return RipgrepRunResult{RipgrepRunStatus::Stopped, true, 0};
        // As for ripgrep's records: once for each listing of a file with hits.
        for (RipgrepFileHits &file : read)
            file.searched = searchedIndex(file.path);
        files = std::move(read);
        return RipgrepRunResult{RipgrepRunStatus::Finished, true, files.isEmpty() ? 1 : 0};
    };
    // Files named in the order ripgrep's walk meets them: a growing prefix of
    // them read on ripgrep's threads, put in path order, answers as a run in
    // path order once it holds more kept hits than needed, every file before
    // the cut having been read whole. A part whose text passes the cap
    // leaves the files to the run in path order (Stopped).
    const auto readPrefix = [&]() -> RipgrepRunResult {
        QList<RipgrepFileHits> prefix;
        qsizetype keptHits = 0;
        RipgrepRunResult combined = nothingToRead;
        qsizetype from = 0;
        qsizetype size = std::max<qsizetype>(kPrefixFilesLeast, (need + 1) / kPrefixHitsPerFile);
        searchedIndexes.restart();
        while (from < runPaths.size() && keptHits <= need) {
            const QStringList part = runPaths.mid(from, size);
            std::optional<RipgrepRunResult> here = readHere(part);
            const RipgrepRunResult run =
                here ? *here : runOnce(firstLines, part, false, std::numeric_limits<qsizetype>::max());
            if (run.status != RipgrepRunStatus::Finished || diedRun(run)) {
                files.clear();
                return run;
            }
            // A part that failed with no hit may have read none of its files,
            // a hole before the later parts' hits: the run in path order
            // reads them all, and fails in turn if ripgrep does.
            if (failedRun(run) && files.isEmpty()) {
                files.clear();
                return RipgrepRunResult{RipgrepRunStatus::Stopped, run.normalExit, run.exitCode};
            }
            // Failed when any part failed, else found when any part found.
            if (failedRun(run))
                combined.exitCode = std::max(combined.exitCode, run.exitCode);
            else if (!failedRun(combined) && run.exitCode == 0)
                combined.exitCode = 0;
            for (RipgrepFileHits &file : files) {
                if (judge(file)) {
                    keptHits += file.lines.size();
                    prefix.append(std::move(file));
                }
            }
            from += size;
            // Sized from the kept hits per file read so far, at least half
            // the files read so far: few runs when hits are sparse.
            const qsizetype wanted = keptHits > 0 ? (need + 1 - keptHits) * from / keptHits * 5 / 4 + 1 : from * 4;
            size = std::clamp<qsizetype>(wanted, std::max<qsizetype>(from / 2, 1), from * 4);
        }
        files = std::move(prefix);
        return combined;
    };
    RipgrepRunResult result;
    if (narrowedFiles) {
        result = readPrefix();
    } else {
        // On ripgrep's own thread count files come in no set order, so every
        // hit is read and put in path order. Past the budget a run in path
        // order, ended as soon as the limit is passed, costs less.
        searchedIndexes.restart();
        result = runOnce(firstLines, runPaths, false,
                         std::clamp<qsizetype>(need * 5, kUnorderedHitsLeast, kUnorderedHitsMost));
    }
    if (namedPastNul) {
        *swapped = true;
        return std::nullopt;
    }
    if (result.status == RipgrepRunStatus::Stopped) {
        searchedIndexes.restart();
        result = runOnce(QStringList{QStringLiteral("--sort"), QStringLiteral("path")} + firstLines, runPaths, true,
                         need);
    }
    if (namedPastNul) {
        *swapped = true;
        return std::nullopt;
    }

    switch (result.status) {
    case RipgrepRunStatus::NotStarted:
        return std::nullopt;
    case RipgrepRunStatus::Cancelled:
        markCancelled(outcome);
        return outcome;
    case RipgrepRunStatus::Stopped:
    case RipgrepRunStatus::Finished:
        break;
    }
    std::stable_sort(files.begin(), files.end(), inPathOrder);
    qsizetype passed = 0;
    for (RipgrepFileHits &file : files) {
        // Filtered in path order, so the limit counts only hits that are shown.
        if (!judge(file))
            continue;
        std::stable_sort(file.lines.begin(), file.lines.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[line, snippet] : file.lines) {
            if (passed < offset) {
                ++passed;
                continue;
            }
            // Only a hit past the limit says the list was cut.
            if (outcome.matches.size() >= limit) {
                outcome.truncated = true;
                break;
            }
            listHit(file, line, std::move(snippet));
        }
        if (outcome.truncated)
            break;
    }
    if (diedRun(result) || (failedRun(result) && outcome.matches.isEmpty() && passed == 0))
        return std::nullopt;
    outcome.count = int(outcome.matches.size());
    outcome.files_scanned = outcome.count;
    return withUnlisted(outcome);
}
}

qsizetype searchedPathIndex(const QString &path, const QStringList &searched, int seen)
{
    qsizetype found = -1;
    for (qsizetype i = 0; i < searched.size(); ++i) {
        if (isUnderSearchedPath(path, searched.at(i))) {
            found = i;
            if (seen-- == 0)
                break;
        }
    }
    return found < 0 ? std::max<qsizetype>(searched.size() - 1, 0) : found;
}

SearchedPathIndex::SearchedPathIndex(QStringList searched)
    : m_searched(std::move(searched))
{
    for (qsizetype i = 0; i < m_searched.size() && !m_nested; ++i) {
        for (qsizetype j = 0; j < m_searched.size() && !m_nested; ++j)
            m_nested = i != j && isUnderSearchedPath(m_searched.at(j), m_searched.at(i));
    }
}

qsizetype SearchedPathIndex::next(const QString &path)
{
    if (!m_nested)
        return searchedPathIndex(path, m_searched);
    return searchedPathIndex(path, m_searched, m_seen[path]++);
}

std::optional<WorkspaceSearchOutcome> tryGrepWithRipgrep(const GrepContext &ctx)
{
    bool swapped = false;
    std::optional<quint64> narrowedAt;
    std::optional<WorkspaceSearchOutcome> outcome = ripgrepSearch(ctx, &narrowedAt, &swapped);
    // The watches see every entry change in the folders of the named files:
    // none since the choice, and no file was swapped for a link.
    if (narrowedAt && !swapped) {
        RetrievalEngine *engine = ctx.service->retrievalEngine();
        swapped = !engine || engine->trustedWatchEpoch() != narrowedAt;
    }
    if (swapped) {
        swapped = false;
        outcome = ripgrepSearch(ctx, nullptr, &swapped);
    }
    return outcome;
}

} // namespace SearchDetail

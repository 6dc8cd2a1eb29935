#include "core/index/indexstorage.h"

#include "core/index/ngramindex.h"
#include "core/index/ngramindexfiles.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
const QString kNoGit = QStringLiteral("nogit");
const QByteArray kStagingMarker = QByteArrayLiteral(".staging-");
const QByteArray kRetiredMarker = QByteArrayLiteral(".old-");

// HEAD, a ref or a ".git" file: a regular file (not a link, device or pipe)
// of at most 4 KiB, read without blocking.
std::optional<QByteArray> readSmallRegularFile(const QString &path)
{
    return BeneathFs::readRegularFile(-1, QFile::encodeName(path), IndexStorage::kMaxGitFileBytes,
                                      BeneathFs::WholeFileOnly);
}

bool isLowerHex(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// A ref HEAD may name: below refs/, with no empty, "." or ".." component.
bool isSafeRef(const QString &ref)
{
    if (!ref.startsWith(QLatin1String("refs/")) || ref.contains(QLatin1Char('\\')))
        return false;
    if (std::any_of(ref.cbegin(), ref.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return false;
    const QStringList parts = ref.split(QLatin1Char('/'));
    return std::none_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}

// The head key through any reader: the same steps for local files and a remote backend.
struct GitFiles {
    std::function<bool(const QString &)> exists;
    std::function<bool(const QString &)> isFile;
    std::function<std::optional<QByteArray>(const QString &)> read;
};

QString resolveHead(const GitFiles &files, const QString &root)
{
    const QString gitPath = fileBackendJoin(root, QStringLiteral(".git"));
    if (!files.exists(gitPath))
        return kNoGit;
    QString gitDir = gitPath;
    if (files.isFile(gitPath)) {
        const std::optional<QByteArray> pointer = files.read(gitPath);
        if (!pointer)
            return kNoGit;
        const QString line = QString::fromUtf8(*pointer).section(QLatin1Char('\n'), 0, 0).trimmed();
        if (line.startsWith(QLatin1String("gitdir:"))) {
            const QString named = line.mid(7).trimmed();
            if (named.isEmpty())
                return kNoGit;
            gitDir = fileBackendJoin(root, named);
        }
    }
    const auto readTrimmed = [&](const QString &name) -> std::optional<QString> {
        std::optional<QByteArray> bytes = files.read(fileBackendJoin(gitDir, name));
        if (!bytes && gitDir != gitPath)
            bytes = files.read(fileBackendJoin(gitPath, name));
        if (!bytes)
            return std::nullopt;
        return QString::fromUtf8(*bytes).trimmed();
    };
    const std::optional<QString> head = readTrimmed(QStringLiteral("HEAD"));
    if (!head)
        return kNoGit;
    QString key = *head;
    if (key.startsWith(QLatin1String("ref:"))) {
        const QString ref = key.mid(4).trimmed();
        if (!isSafeRef(ref))
            return kNoGit;
        const std::optional<QString> target = readTrimmed(ref);
        if (!target)
            return kNoGit;
        key = *target;
    }
    return IndexStorage::isValidKey(key) && key != kNoGit ? key : kNoGit;
}

QByteArray randomSuffix()
{
    return QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

#ifdef Q_OS_LINUX
struct FolderEntry {
    QByteArray name;
    bool isDir = false;
    qint64 modifiedNs = 0;
};

QList<FolderEntry> listFolder(int folderFd)
{
    QList<FolderEntry> entries;
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return entries;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return entries;
    }
    while (const dirent *item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.append({name, S_ISDIR(st.st_mode), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    ::closedir(dir);
    return entries;
}

bool writeNewFile(int folderFd, const char *name, const QByteArray &bytes)
{
    const BeneathFs::Fd fd(::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.isValid() && BeneathFs::writeAll(fd.get(), bytes);
}

// Stray staging and retired folders of earlier saves that stopped half way,
// and the oldest folders of other keys.
void tidy(int keysFd, const QString &currentKey)
{
    QList<FolderEntry> others;
    for (const FolderEntry &entry : listFolder(keysFd)) {
        if (entry.name.contains(kStagingMarker) || entry.name.contains(kRetiredMarker)) {
            (void)BeneathFs::removeEntry(keysFd, entry.name, true);
            continue;
        }
        const QString name = QString::fromUtf8(entry.name);
        if (entry.isDir && name != currentKey && IndexStorage::isValidKey(name))
            others.append(entry);
    }
    std::sort(others.begin(), others.end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.modifiedNs > b.modifiedNs; });
    for (qsizetype i = IndexStorage::kKeptOtherKeys; i < others.size(); ++i)
        (void)BeneathFs::removeEntry(keysFd, others.at(i).name, true);
}

bool persistBeneath(const IndexStorage::Location &where, const QString &key, const NgramIndexFiles::Encoded &files,
                    const QByteArray &chunksJson, const QByteArray &stateBytes)
{
    const BeneathFs::Fd base = BeneathFs::openBase(where.base);
    if (!base.isValid())
        return false;
    const BeneathFs::Fd keys = BeneathFs::openFolder(base.get(), where.relative, true);
    if (!keys.isValid())
        return false;
    const QByteArray keyName = key.toUtf8();
    const QByteArray staging = keyName + kStagingMarker + randomSuffix();
    if (::mkdirat(keys.get(), staging.constData(), 0700) != 0)
        return false;
    bool ok = false;
    {
        const BeneathFs::Fd folder(
            ::openat(keys.get(), staging.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ok = folder.isValid() && writeNewFile(folder.get(), "index.bin", files.index)
            && writeNewFile(folder.get(), "postings.bin", files.postings)
            && writeNewFile(folder.get(), "metadata.json", files.metadata)
            && writeNewFile(folder.get(), "chunks.json", chunksJson)
            && (stateBytes.isEmpty() || writeNewFile(folder.get(), "state.bin", stateBytes));
    }
    const QByteArray retired = keyName + kRetiredMarker + randomSuffix();
    bool hadOld = false;
    if (ok) {
        hadOld = ::renameat(keys.get(), keyName.constData(), keys.get(), retired.constData()) == 0;
        ok = hadOld || errno == ENOENT;
    }
    if (ok && ::renameat(keys.get(), staging.constData(), keys.get(), keyName.constData()) != 0) {
        ok = false;
        if (hadOld)
            ::renameat(keys.get(), retired.constData(), keys.get(), keyName.constData());
    }
    if (!ok) {
        (void)BeneathFs::removeEntry(keys.get(), staging, true);
        return false;
    }
    tidy(keys.get(), key);
    return true;
}
#endif

// Plain paths where the platform has no folder handles.
bool persistByPath(const IndexStorage::Location &where, const QString &key, const NgramIndexFiles::Encoded &files,
                   const QByteArray &chunksJson, const QByteArray &stateBytes)
{
    const QString keysPath = QDir::cleanPath(where.base + QLatin1Char('/') + where.relative);
    if (!QDir().mkpath(keysPath))
        return false;
    QDir keys(keysPath);
    const QString staging = key + QString::fromLatin1(kStagingMarker + randomSuffix());
    if (!keys.mkdir(staging))
        return false;
    const QDir folder(keys.filePath(staging));
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(bytes) == bytes.size();
    };
    bool ok = write(QStringLiteral("index.bin"), files.index) && write(QStringLiteral("postings.bin"), files.postings)
        && write(QStringLiteral("metadata.json"), files.metadata) && write(QStringLiteral("chunks.json"), chunksJson)
        && (stateBytes.isEmpty() || write(IndexStorage::kStateFile, stateBytes));
    const QString retired = key + QString::fromLatin1(kRetiredMarker + randomSuffix());
    const bool hadOld = ok && keys.exists(key) && keys.rename(key, retired);
    ok = ok && !keys.exists(key) && keys.rename(staging, key);
    if (!ok) {
        if (hadOld)
            keys.rename(retired, key);
        QDir(keys.filePath(staging)).removeRecursively();
        return false;
    }
    if (hadOld)
        QDir(keys.filePath(retired)).removeRecursively();
    QFileInfoList others;
    const QFileInfoList entries = keys.entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().contains(QLatin1String(kStagingMarker))
            || entry.fileName().contains(QLatin1String(kRetiredMarker)))
            QDir(entry.filePath()).removeRecursively();
        else if (entry.isDir() && entry.fileName() != key && IndexStorage::isValidKey(entry.fileName()))
            others.append(entry);
    }
    std::sort(others.begin(), others.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    for (qsizetype i = IndexStorage::kKeptOtherKeys; i < others.size(); ++i)
        QDir(others.at(i).filePath()).removeRecursively();
    return true;
}
} // namespace

bool IndexStorage::isValidKey(const QString &key)
{
    if (key == kNoGit)
        return true;
    return (key.size() == 40 || key.size() == 64) && isLowerHex(key);
}

QString IndexStorage::headKey(const QString &root)
{
    if (root.isEmpty())
        return kNoGit;
    const GitFiles files{
        [](const QString &path) { return QFileInfo::exists(path); },
        [](const QString &path) { return QFileInfo(path).isFile(); },
        readSmallRegularFile,
    };
    return resolveHead(files, root);
}

QString IndexStorage::headKey(IFileBackend *backend, const QString &root)
{
    if (!backend || !backend->isRemote())
        return headKey(root);
    if (root.isEmpty())
        return kNoGit;
    const GitFiles files{
        [backend](const QString &path) { return backend->stat(path).exists; },
        [backend](const QString &path) { return backend->stat(path).isFile; },
        [backend](const QString &path) -> std::optional<QByteArray> {
            const FileStat st = backend->stat(path);
            if (!st.exists || !st.isFile || st.isSymlink || st.size > kMaxGitFileBytes)
                return std::nullopt;
            const FileIoResult read = backend->read(path, 0, kMaxGitFileBytes + 1);
            if (!read.ok || read.data.isEmpty() || read.data.size() > kMaxGitFileBytes)
                return std::nullopt;
            return read.data;
        },
    };
    return resolveHead(files, root);
}

IndexStorage::Location IndexStorage::location(const QString &root, bool remote)
{
    if (remote) {
        const QByteArray digest = QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha1).toHex();
        return {QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
                QStringLiteral("index/") + QString::fromLatin1(digest.left(20))};
    }
    // A ".git" that is a link is not taken for the repository folder: the
    // index would be written wherever it leads.
    const QFileInfo git(QDir(root).filePath(QStringLiteral(".git")));
    if (git.isDir() && !git.isSymLink())
        return {root, QStringLiteral(".git/vorlex/crepe")};
    return {root, QStringLiteral(".vorlex/index/crepe")};
}

QString IndexStorage::indexFolder(const QString &root, const QString &key, bool remote)
{
    const Location where = location(root, remote);
    return QDir::cleanPath(where.base + QLatin1Char('/') + where.relative + QLatin1Char('/') + key);
}

QByteArray IndexStorage::encodeChunks(const QMap<int, CodeChunk> &chunks, int nextId)
{
    QJsonArray list;
    for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
        const CodeChunk &chunk = it.value();
        list.append(QJsonObject{{QStringLiteral("id"), it.key()},
                                {QStringLiteral("path"), chunk.path},
                                {QStringLiteral("start"), chunk.startLine},
                                {QStringLiteral("end"), chunk.endLine},
                                {QStringLiteral("symbol"), chunk.symbol},
                                {QStringLiteral("kind"), chunk.kind},
                                {QStringLiteral("language"), chunk.language},
                                {QStringLiteral("text"), chunk.text}});
    }
    const QJsonObject root{{QStringLiteral("chunks"), list}, {QStringLiteral("next_id"), nextId}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

IndexStorage::LoadedChunks IndexStorage::decodeChunks(const QByteArray &json)
{
    LoadedChunks loaded;
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    loaded.nextId = root.value(QStringLiteral("next_id")).toInt(1);
    if (loaded.nextId <= 0)
        loaded.nextId = 1;
    const QJsonArray list = root.value(QStringLiteral("chunks")).toArray();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        CodeChunk chunk;
        chunk.path = object.value(QStringLiteral("path")).toString();
        chunk.symbol = object.value(QStringLiteral("symbol")).toString();
        chunk.kind = object.value(QStringLiteral("kind")).toString();
        chunk.language = object.value(QStringLiteral("language")).toString();
        chunk.text = object.value(QStringLiteral("text")).toString();
        chunk.startLine = object.value(QStringLiteral("start")).toInt(1);
        chunk.endLine = object.value(QStringLiteral("end")).toInt(1);
        const int id = object.value(QStringLiteral("id")).toInt(-1);
        if (id >= 0 && !chunk.path.isEmpty())
            loaded.chunks.append({id, chunk});
    }
    return loaded;
}

bool IndexStorage::persist(const Location &where, const QString &key, const NgramIndex &ngram,
                           const QByteArray &chunksJson, const QByteArray &stateBytes)
{
    if (!isValidKey(key) || where.base.isEmpty())
        return false;
    return persist(snapshot(where, key, ngram, chunksJson, stateBytes));
}

IndexStorage::Snapshot IndexStorage::snapshot(const Location &where, const QString &key, const NgramIndex &ngram,
                                              QByteArray chunksJson, QByteArray stateBytes)
{
    return Snapshot{where, key, NgramIndexFiles::encode(ngram), std::move(chunksJson), std::move(stateBytes)};
}

namespace {
constexpr quint32 kStateMagic = 0x31535856; // "VXS1"
constexpr qint64 kVectorBytes = 128 * 4;

void putString(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const quint32 size = quint32(utf8.size());
    out.append(reinterpret_cast<const char *>(&size), 4);
    out.append(utf8);
}

template<typename T> bool take(const QByteArray &in, qsizetype &at, T *value)
{
    if (in.size() - at < qsizetype(sizeof(T)))
        return false;
    std::memcpy(value, in.constData() + at, sizeof(T));
    at += sizeof(T);
    return true;
}

bool takeString(const QByteArray &in, qsizetype &at, QString *text)
{
    quint32 size = 0;
    if (!take(in, at, &size) || in.size() - at < qsizetype(size))
        return false;
    *text = QString::fromUtf8(in.constData() + at, qsizetype(size));
    at += size;
    return true;
}
} // namespace

// Host byte order: the file is a cache for this machine, sealed by a hash.
QByteArray IndexStorage::encodeState(const QList<StoredStamp> &stamps, const LocalEmbeddings &embeddings)
{
    QByteArray out;
    out.reserve(16 + stamps.size() * 64 + embeddings.size() * (4 + kVectorBytes));
    const auto put = [&](auto value) { out.append(reinterpret_cast<const char *>(&value), sizeof(value)); };
    put(kStateMagic);
    put(qint32(stamps.size()));
    for (const StoredStamp &stamp : stamps) {
        putString(out, stamp.indexPath);
        putString(out, stamp.absPath);
        put(stamp.size);
        put(stamp.mtimeNs);
    }
    put(qint32(embeddings.size()));
    embeddings.forEach([&](int id, const LocalEmbeddings::Vector &vector) {
        put(qint32(id));
        out.append(reinterpret_cast<const char *>(vector.data()), kVectorBytes);
    });
    put(NgramIndex::hashBytes(out.constData(), out.size()));
    return out;
}

std::optional<IndexStorage::StoredState> IndexStorage::decodeState(const QByteArray &bytes)
{
    if (bytes.size() < 8 + 8)
        return std::nullopt;
    const qsizetype body = bytes.size() - 8;
    quint64 sealed = 0;
    std::memcpy(&sealed, bytes.constData() + body, 8);
    if (sealed != NgramIndex::hashBytes(bytes.constData(), body))
        return std::nullopt;
    const QByteArray in = QByteArray::fromRawData(bytes.constData(), body);
    qsizetype at = 0;
    quint32 magic = 0;
    qint32 stamps = 0;
    if (!take(in, at, &magic) || magic != kStateMagic || !take(in, at, &stamps) || stamps < 0)
        return std::nullopt;
    StoredState state;
    state.stamps.reserve(std::min<qint64>(stamps, body / 24));
    for (qint32 i = 0; i < stamps; ++i) {
        StoredStamp stamp;
        if (!takeString(in, at, &stamp.indexPath) || !takeString(in, at, &stamp.absPath) || !take(in, at, &stamp.size)
            || !take(in, at, &stamp.mtimeNs))
            return std::nullopt;
        state.stamps.append(std::move(stamp));
    }
    qint32 vectors = 0;
    if (!take(in, at, &vectors) || vectors < 0 || qint64(vectors) * (4 + kVectorBytes) != in.size() - at)
        return std::nullopt;
    state.vectors.reserve(vectors);
    for (qint32 i = 0; i < vectors; ++i) {
        qint32 id = 0;
        LocalEmbeddings::Vector vector{};
        (void)take(in, at, &id);
        std::memcpy(vector.data(), in.constData() + at, kVectorBytes);
        at += kVectorBytes;
        state.vectors.insert(id, vector);
    }
    return state;
}

bool IndexStorage::persist(const Snapshot &snapshot)
{
    const Location &where = snapshot.where;
    if (!isValidKey(snapshot.key) || where.base.isEmpty())
        return false;
    if (!QFileInfo(where.base).isDir() && !QDir().mkpath(where.base))
        return false;
#ifdef Q_OS_LINUX
    if (BeneathFs::supported())
        return persistBeneath(where, snapshot.key, snapshot.files, snapshot.chunksJson, snapshot.stateBytes);
#endif
    return persistByPath(where, snapshot.key, snapshot.files, snapshot.chunksJson, snapshot.stateBytes);
}

/*
 * Keeps the saved index of a workspace on disk, in one folder per commit that HEAD resolves to, or
 * a shared fallback key without one. A save encodes the n-gram index into a snapshot, writes it to
 * a staging folder and swaps that in by renames, so a half-written folder does not appear under a
 * key. The chunk table, vectors, word counts and file stamps travel as one binary state that
 * encodeState writes and decodeState reads, with a hash of all bytes before it at the end. Writer
 * and reader must change together: field order, the block size and the number coding are shared
 * between them, and the magic number tells the layouts apart. Decoding checks counts against the
 * bytes left before making room for them, and gives no state at all on a fault.
 */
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
#include <QVarLengthArray>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <optional>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// The key for a root with no usable commit; it is not hex, so it can't collide with a commit's
// key.
const QString kNoGit = QStringLiteral("nogit");
// Both markers hold a dot and a dash, which isValidKey refuses, so a staging or retired folder
// never passes for a finished index.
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
    // The ref is joined to the git folder and read as a file, so it has to stay below it:
    // "refs/heads/main" passes, "refs/../config" does not.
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

// Follows .git to HEAD and, when HEAD names a ref, that ref's file to its commit. Any step that
// can't be read, or a result that is no valid key, ends in kNoGit rather than an error, so callers
// always get a name usable as a folder.
QString resolveHead(const GitFiles &files, const QString &root)
{
    const QString gitPath = fileBackendJoin(root, QStringLiteral(".git"));
    if (!files.exists(gitPath))
        return kNoGit;
    QString gitDir = gitPath;
    // In a linked worktree or a submodule, .git is a small file whose first line, "gitdir:
    // <folder>", names the real folder.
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
    // A HEAD without "ref:" is detached and already holds the commit hash, which is checked as a
    // key below.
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
    // 64 random bits in base 36, so that two saves of one key at the same moment get staging
    // folders of their own.
    return QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

#ifdef Q_OS_LINUX
struct FolderEntry {
    QByteArray name;
    bool isDir = false;
    qint64 modifiedNs = 0;
};

// Entries that vanish or can't be examined during the listing are left out, and a folder that
// can't be opened gives an empty list, so tidy then just removes nothing.
QList<FolderEntry> listFolder(int folderFd)
{
    QList<FolderEntry> entries;
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing opens
    // one of its own and the caller's folderFd stays usable.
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
        // A link is examined as itself, not as its target: a link to a folder has isDir false, and
        // tidy doesn't count it among the keys.
        if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.append({name, S_ISDIR(st.st_mode), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    ::closedir(dir);
    return entries;
}

bool writeNewFile(int folderFd, const char *name, const QByteArray &bytes)
{
    // O_EXCL makes an existing name an error instead of overwriting it, and O_NOFOLLOW refuses a
    // link; the file is readable by its owner alone.
    const BeneathFs::Fd fd(::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.isValid() && BeneathFs::writeAll(fd.get(), bytes);
}

// Stray staging and retired folders of earlier saves that stopped half way,
// and the oldest folders of other keys.
void tidy(int keysFd, const QString &currentKey)
{
    QList<FolderEntry> others;
    for (const FolderEntry &entry : listFolder(keysFd)) {
        // Taken by name alone, whatever the entry is. This also matches the staging folder of
        // another save still running on the same keys folder, which then fails at its own next
        // step.
        if (entry.name.contains(kStagingMarker) || entry.name.contains(kRetiredMarker)) {
            (void)BeneathFs::removeEntry(keysFd, entry.name, true);
            continue;
        }
        const QString name = QString::fromUtf8(entry.name);
        if (entry.isDir && name != currentKey && IndexStorage::isValidKey(name))
            others.append(entry);
    }
    // Newest first, so the loop below skips the first kKeptOtherKeys entries and removes the older
    // ones. The current key was never added and doesn't count towards that number.
    std::sort(others.begin(), others.end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.modifiedNs > b.modifiedNs; });
    for (qsizetype i = IndexStorage::kKeptOtherKeys; i < others.size(); ++i)
        (void)BeneathFs::removeEntry(keysFd, others.at(i).name, true);
}

// Works through folder handles rather than full paths, so a parent folder renamed or replaced
// during the save can't lead later steps elsewhere. Returns false with the staging folder removed
// when a write or rename fails.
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
    // Fails if the name is taken, so the folder written to below is a new one made by this call.
    if (::mkdirat(keys.get(), staging.constData(), 0700) != 0)
        return false;
    bool ok = false;
    {
        const BeneathFs::Fd folder(
            ::openat(keys.get(), staging.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The first failed write ends the chain. Empty chunksJson or stateBytes mean there is
        // nothing to store, and their files are left out; as the folder is new, no file of an
        // earlier save can remain in their place.
        ok = folder.isValid() && writeNewFile(folder.get(), "index.bin", files.index)
            && writeNewFile(folder.get(), "postings.bin", files.postings)
            && writeNewFile(folder.get(), "metadata.json", files.metadata)
            && (chunksJson.isEmpty() || writeNewFile(folder.get(), "chunks.json", chunksJson))
            && (stateBytes.isEmpty() || writeNewFile(folder.get(), "state.bin", stateBytes));
    }
    const QByteArray retired = keyName + kRetiredMarker + randomSuffix();
    bool hadOld = false;
    if (ok) {
        // A rename can't replace a folder that has files in it, so the old one first moves aside.
        // ENOENT means this key had no folder yet, which is fine; any other error stops the save
        // with the old folder still in place.
        hadOld = ::renameat(keys.get(), keyName.constData(), keys.get(), retired.constData()) == 0;
        ok = hadOld || errno == ENOENT;
    }
    // Until this rename succeeds there is no folder under the key, so a reader in that moment
    // finds no index. If it fails, the old folder gets its name back.
    if (ok && ::renameat(keys.get(), staging.constData(), keys.get(), keyName.constData()) != 0) {
        ok = false;
        if (hadOld)
            ::renameat(keys.get(), retired.constData(), keys.get(), keyName.constData());
    }
    if (!ok) {
        (void)BeneathFs::removeEntry(keys.get(), staging, true);
        return false;
    }
    // Runs only after the swap, as it also removes the folder retired just above, whose name holds
    // the marker.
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
        // NewOnly refuses an existing file, as O_EXCL does in writeNewFile, and a short write
        // counts as a failure.
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(bytes) == bytes.size();
    };
    bool ok = write(QStringLiteral("index.bin"), files.index) && write(QStringLiteral("postings.bin"), files.postings)
        && write(QStringLiteral("metadata.json"), files.metadata) && (chunksJson.isEmpty() || write(QStringLiteral("chunks.json"), chunksJson))
        && (stateBytes.isEmpty() || write(IndexStorage::kStateFile, stateBytes));
    const QString retired = key + QString::fromLatin1(kRetiredMarker + randomSuffix());
    const bool hadOld = ok && keys.exists(key) && keys.rename(key, retired);
    // If the key's folder still exists, moving it aside failed, and the save gives up instead of
    // renaming onto it.
    ok = ok && !keys.exists(key) && keys.rename(staging, key);
    if (!ok) {
        if (hadOld)
            keys.rename(retired, key);
        QDir(keys.filePath(staging)).removeRecursively();
        return false;
    }
    // The old index is removed only once the new one has its name, so a failure before this can
    // still bring it back.
    if (hadOld)
        QDir(keys.filePath(retired)).removeRecursively();
    QFileInfoList others;
    const QFileInfoList entries = keys.entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        // Left by a save that stopped half way; these don't count towards the other keys kept
        // below.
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
    // A key becomes a folder name, and this check is what keeps separators and dots out of it.
    // Git's commit hashes have 40 hex digits with SHA-1 and 64 with SHA-256.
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
    // Without a backend, or with a local one, the files are read directly and under the stricter
    // rules of readSmallRegularFile.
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
            // Asks for one byte over the limit: if the file grew after the stat, the extra byte
            // shows it, and the file is refused instead of being cut off. An empty file is refused
            // too.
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
        // By the path's bytes: roots apart by a byte that is not UTF-8 keep apart.
        const QByteArray digest = QCryptographicHash::hash(nameBytesOf(root), QCryptographicHash::Sha1).toHex();
        // A remote root has no local folder to write in, so its index goes to this machine's
        // application data, in a folder named by the first 20 hex digits of the path's hash.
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

bool IndexStorage::persist(const Location &where, const QString &key, const NgramIndex &ngram,
                           const QByteArray &chunksJson, const QByteArray &stateBytes)
{
    // Checked before the snapshot, since encoding the whole index would be wasted work for a save
    // that can't go ahead.
    if (!isValidKey(key) || where.base.isEmpty())
        return false;
    return persist(snapshot(where, key, ngram, chunksJson, stateBytes));
}

IndexStorage::Snapshot IndexStorage::snapshot(const Location &where, const QString &key, const NgramIndex &ngram,
                                              QByteArray chunksJson, QByteArray stateBytes)
{
    // Does all the reading of the index, so that persist can later write from the snapshot alone,
    // for instance on another thread while the index goes on changing.
    return Snapshot{where, key, NgramIndexFiles::encode(ngram), std::move(chunksJson), std::move(stateBytes)};
}

namespace {
// 3 held one run of rows and numbered words as first met; 4 holds blocks of
// rows, words by how many chunks hold them and vectors in fewer bytes; 5 is
// 4 with each file's inode and change time in its stamp.
constexpr quint32 kStateMagicV3 = 0x33535856; // "VXS3"
constexpr quint32 kStateMagicV4 = 0x34535856; // "VXS4"
// The layout encodeState writes; decodeState still takes the two older ones.
constexpr quint32 kStateMagic = 0x35535856; // "VXS5"
// A vector with one whole byte per component, as version 3 stores it. For the newer layouts it
// only serves as a guess at the room a row needs.
constexpr qint64 kPackedBytes = 4 + LocalEmbeddings::kDimensions;
// Part of the file layout: the decoder works out the number of blocks and each block's place from
// it, so a change makes existing version 4 and 5 files unreadable unless the magic number changes
// as well.
constexpr qsizetype kStateBlockRows = 4096;
// A vector as stored: its scale, a mask of the components outside -8..7,
// those within as half bytes, then those outside as bytes.
constexpr int kMaskBytes = LocalEmbeddings::kDimensions / 8;
// Only the scale and mask, to which the components add more; used as a floor when a row count is
// checked against the bytes left.
constexpr qint64 kMinPackedBytes = 4 + kMaskBytes;

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02,
// and anything below 128 takes one byte. A 64-bit value needs at most ten.
void putCount(QByteArray &out, quint64 value)
{
    while (value >= 0x80) {
        out.append(char(value | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Paths among the strings are held in the lossless form of their bytes:
// toUtf8 would store another name, fromUtf8 drop a leading byte order mark.
// Any other string is UTF-8 as before.
void putString(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = nameBytesOf(text);
    putCount(out, quint64(utf8.size()));
    out.append(utf8);
}

void putPacked(QByteArray &out, const LocalEmbeddings::Packed &packed)
{
    out.append(reinterpret_cast<const char *>(&packed.scale), 4);
    // One bit per component. kMaskBytes rounds down, so the dimension count has to be a multiple
    // of 8, or the last components would index past the mask.
    std::array<quint8, kMaskBytes> mask{};
    QVarLengthArray<char, LocalEmbeddings::kDimensions> narrow;
    QVarLengthArray<char, LocalEmbeddings::kDimensions> wide;
    for (int i = 0; i < LocalEmbeddings::kDimensions; ++i) {
        const qint8 q = packed.q[i];
        if (q < -8 || q > 7) {
            mask[i / 8] |= quint8(1u << (i % 8));
            wide.append(char(q));
        } else {
            // Keeps the low four bits of the two's complement value: -3 becomes 13, which
            // decodePacked turns back with 13 - 16.
            narrow.append(char(q & 0x0F));
        }
    }
    out.append(reinterpret_cast<const char *>(mask.data()), kMaskBytes);
    // The earlier component goes in the low half. With an odd number of them, the last byte's high
    // half stays zero.
    for (qsizetype i = 0; i < narrow.size(); i += 2)
        out.append(char(narrow.at(i) | (i + 1 < narrow.size() ? narrow.at(i + 1) << 4 : 0)));
    out.append(wide.constData(), wide.size());
}

// Bounds-checked reads of what the writer above put; any fault stops the whole decode.
class StateReader {
public:
    explicit StateReader(QByteArrayView in)
        : m_in(in)
    {
    }
    // Once false it stays false, and later reads give zeros or empty strings. Callers can thus
    // read several fields and check once, but must do so before using a value as a size or an
    // index.
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] qsizetype remaining() const { return m_in.size() - m_at; }
    template<typename T> T fixed()
    {
        T value{};
        if (!m_ok || remaining() < qsizetype(sizeof(T))) {
            m_ok = false;
            return value;
        }
        // Copied rather than read through a pointer, as the fields follow each other without
        // padding and may lie at any address.
        std::memcpy(&value, m_in.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return value;
    }
    quint64 count()
    {
        quint64 value = 0;
        for (int shift = 0; m_ok; shift += 7) {
            // The tenth byte is read at shift 63; an eleventh would shift past 64 bits, so a
            // longer run counts as a fault.
            if (shift > 63 || remaining() < 1) {
                m_ok = false;
                break;
            }
            const quint8 byte = quint8(m_in.at(m_at++));
            value |= quint64(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                return value;
        }
        return 0;
    }
    QString string()
    {
        const quint64 size = count();
        // Compared as unsigned 64-bit numbers, before the size is narrowed to qsizetype, so a huge
        // stored size is refused and can't turn negative.
        if (!m_ok || quint64(remaining()) < size) {
            m_ok = false;
            return {};
        }
        const QByteArrayView bytes(m_in.data() + m_at, qsizetype(size));
        const QString text = bytes.startsWith("\xEF\xBB\xBF") || !bytes.isValidUtf8() ? decodedNameBytes(bytes)
                                                                                   : QString::fromUtf8(bytes);
        m_at += qsizetype(size);
        return text;
    }
    [[nodiscard]] qsizetype at() const { return m_at; }
    void skip(qsizetype size)
    {
        if (!m_ok || size < 0 || remaining() < size) {
            m_ok = false;
            return;
        }
        m_at += size;
    }
    // Gives the bytes at the current place without a check or a move: compare with remaining()
    // first and call skip() afterwards.
    [[nodiscard]] const char *data() const { return m_in.data() + m_at; }
    void bytes(void *to, qsizetype size)
    {
        if (!m_ok || remaining() < size) {
            m_ok = false;
            return;
        }
        std::memcpy(to, m_in.data() + m_at, size);
        m_at += size;
    }

private:
    QByteArrayView m_in;
    qsizetype m_at = 0;
    bool m_ok = true;
};
} // namespace

// Host byte order: the file is a cache for this machine, sealed by a hash.
// Chunks are kept as line ranges of their files, not as text: the text is
// the file's, read again when needed and checked against the file's hash.
// The rows go in blocks that are encoded and decoded on every core; a word
// is numbered by how many chunks hold it, so the common ones take one byte.
QByteArray IndexStorage::encodeState(const QList<StoredStamp> &stamps, const QMap<int, CodeChunk> &chunks, int nextId,
                                     const LocalEmbeddings &embeddings, const CodebaseIndex::TermSnapshot &terms)
{
    // Points into `chunks` and `terms`, which must stay unchanged until the blocks are encoded.
    struct Row {
        int id = 0;
        const CodeChunk *chunk = nullptr;
        LocalEmbeddings::Packed packed;
        // Null for a chunk stored without counts.
        const CodebaseIndex::TermCounts *counts = nullptr;
    };
    static const CodebaseIndex::TermCounts kNone;
    QList<Row> rows;
    rows.reserve(chunks.size());
    QHash<QString, quint64> names;
    QByteArray table;
    const auto nameOf = [&](const QString &text) {
        const auto it = names.constFind(text);
        if (it != names.cend())
            return;
        // The number is the table's size before the insert, which is the name's position in
        // `table`: the first name is 0, the second 1. Paths and kinds share this numbering.
        names.insert(text, quint64(names.size()));
        putString(table, text);
    };
    // Chunks holding each word of the snapshot, for its number.
    QList<qint64> holders(terms.words.size(), 0);
    int previous = 0;
    for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
        const auto packed = embeddings.packedOf(it.key());
        // A chunk without a vector is not stored. The map ascends, so the second test drops ids of
        // 0 or less, which can't be written: ids are stored as gaps from 0 and the decoder refuses
        // a gap of 0.
        if (!packed || it.key() <= previous)
            continue;
        previous = it.key();
        Row row{it.key(), &it.value(), *packed, nullptr};
        // A chunk a taken snapshot has no document of holds no word: it is stored as such.
        const auto found = terms.byChunk.constFind(it.key());
        row.counts = found != terms.byChunk.cend() ? &*found : (terms.taken ? &kNone : nullptr);
        // The length is written plus one, with 0 meaning no counts, so a negative length has no
        // form of its own and becomes "no counts".
        if (row.counts && row.counts->length < 0)
            row.counts = nullptr;
        if (row.counts) {
            for (const auto &[word, count] : row.counts->terms) {
                if (word >= 0 && word < holders.size())
                    ++holders[word];
            }
        }
        nameOf(row.chunk->path);
        nameOf(row.chunk->kind);
        rows.append(row);
    }
    // The words used, most held first; a number out of the table's range stands for the empty word.
    QList<int> order;
    for (qsizetype w = 0; w < holders.size(); ++w) {
        if (holders.at(w) > 0)
            order.append(int(w));
    }
    // Low numbers keep the gaps between a row's words small, and a gap of up to 63 fits in one
    // byte once doubled. Being stable, the sort leaves words with equal counts in table order, so
    // equal input gives equal bytes.
    std::stable_sort(order.begin(), order.end(), [&holders](int a, int b) { return holders.at(a) > holders.at(b); });
    // Maps a snapshot's word number to its stored one. Words no stored row holds stay at -1 and
    // aren't written; a valid number met in a row was counted above and so has one.
    QList<qint64> numberOf(terms.words.size(), -1);
    QByteArray wordTable;
    for (qsizetype n = 0; n < order.size(); ++n) {
        numberOf[order.at(n)] = n;
        putString(wordTable, terms.words.at(order.at(n)));
    }
    qint64 emptyWord = -1;
    const qsizetype usedWords = order.size();

    // Each block's rows, encoded on every core.
    QList<qsizetype> blockStarts;
    for (qsizetype from = 0; from < rows.size(); from += kStateBlockRows)
        blockStarts.append(from);
    bool outOfTable = false;
    for (const Row &row : std::as_const(rows)) {
        for (const auto &[word, count] : row.counts ? row.counts->terms : kNone.terms)
            outOfTable = outOfTable || word < 0 || word >= numberOf.size();
    }
    if (outOfTable) {
        // The empty word goes after the used ones: with 500 words in use its number is 500. It is
        // added only when some row needs it.
        emptyWord = usedWords;
        putString(wordTable, QString());
    }
    // blockingMapped returns the results in the order of blockStarts, which the decoder relies on
    // to place the rows. The tasks only read the shared tables and write to a buffer of their own.
    const QList<QByteArray> blocks = QtConcurrent::blockingMapped<QList<QByteArray>>(blockStarts, [&](qsizetype from) {
        QByteArray out;
        const qsizetype to = std::min(rows.size(), from + kStateBlockRows);
        out.reserve((to - from) * (40 + kPackedBytes));
        // A block's first id is written whole, so each block decodes alone.
        int before = 0;
        QList<std::pair<quint64, quint64>> numbered;
        for (qsizetype r = from; r < to; ++r) {
            const Row &row = rows.at(r);
            // The ids 5, 8 and 12 at the start of a block are written as 5, 3 and 4.
            putCount(out, quint64(row.id - before));
            before = row.id;
            putCount(out, names.value(row.chunk->path));
            putCount(out, quint64(std::max(row.chunk->startLine, 1)));
            putCount(out, quint64(std::max(row.chunk->endLine - row.chunk->startLine, 0)));
            putString(out, row.chunk->symbol);
            putCount(out, names.value(row.chunk->kind));
            putPacked(out, row.packed);
            // The length plus one, 0 for none; then each word by its number.
            if (!row.counts) {
                putCount(out, 0);
                continue;
            }
            putCount(out, quint64(row.counts->length) + 1);
            numbered.clear();
            for (const auto &[word, count] : row.counts->terms) {
                const qint64 number = word >= 0 && word < numberOf.size() ? numberOf.at(word) : emptyWord;
                numbered.append({quint64(number), quint64(std::max(count, 1))});
            }
            // Ascending, each number as the gap from the one before, doubled, and
            // odd when the count (then written less two) is not 1. A word met twice
            // (two numbers for the empty word) keeps its first count.
            std::sort(numbered.begin(), numbered.end());
            numbered.erase(std::unique(numbered.begin(), numbered.end(),
                                       [](const auto &a, const auto &b) { return a.first == b.first; }),
                           numbered.end());
            putCount(out, quint64(numbered.size()));
            quint64 last = 0;
            for (const auto &[number, count] : std::as_const(numbered)) {
                // The pairs (3, 1) and (10, 4) give 6, then 15 and 2: word gap 3 with count 1,
                // then gap 7 with the odd bit set and 4 - 2 as the count.
                putCount(out, (number - last) * 2 + (count > 1 ? 1 : 0));
                if (count > 1)
                    putCount(out, count - 2);
                last = number;
            }
        }
        return out;
    });

    QByteArray out;
    qsizetype rowBytes = 0;
    for (const QByteArray &block : blocks)
        rowBytes += block.size();
    out.reserve(64 + stamps.size() * 64 + table.size() + blocks.size() * 12 + rowBytes + wordTable.size());
    const auto put = [&](auto value) { out.append(reinterpret_cast<const char *>(&value), sizeof(value)); };
    put(kStateMagic);
    putCount(out, quint64(stamps.size()));
    for (const StoredStamp &stamp : stamps) {
        putString(out, stamp.indexPath);
        putString(out, stamp.absPath);
        put(stamp.size);
        put(stamp.mtimeNs);
        put(quint8(stamp.text ? 1 : 0));
        put(stamp.inode);
        put(stamp.ctimeNs);
    }
    putCount(out, quint64(std::max(nextId, 1)));
    putCount(out, quint64(names.size()));
    out.append(table);
    putCount(out, quint64(rows.size()));
    putCount(out, quint64(blocks.size()));
    // All sizes come before the first block, so the decoder can find where each block begins
    // without decoding the ones ahead of it.
    for (const QByteArray &block : blocks)
        putCount(out, quint64(block.size()));
    for (const QByteArray &block : blocks)
        out.append(block);
    putCount(out, quint64(usedWords + (emptyWord >= 0 ? 1 : 0)));
    out.append(wordTable);
    // Has to be the last thing written: it covers all bytes before it, the magic included, and
    // decodeState looks for it in the final eight.
    put(NgramIndex::hashBytes(out.constData(), out.size()));
    return out;
}

namespace {
// The stamps and next id every version begins with; those before 5 hold no
// inode and change time, left unknown.
bool decodeStamps(StateReader &in, qsizetype bodySize, IndexStorage::StoredState &state, bool fileIds)
{
    using namespace IndexStorage;
    const quint64 stamps = in.count();
    // A stamp takes at least this many bytes, so a larger count can't be true; refusing it here
    // keeps a damaged file from causing a huge reserve.
    if (!in.ok() || stamps > quint64(bodySize) / (fileIds ? 34 : 18))
        return false;
    state.stamps.reserve(qsizetype(stamps));
    for (quint64 i = 0; i < stamps && in.ok(); ++i) {
        StoredStamp stamp;
        stamp.indexPath = in.string();
        stamp.absPath = in.string();
        stamp.size = in.fixed<qint64>();
        stamp.mtimeNs = in.fixed<qint64>();
        const quint8 text = in.fixed<quint8>();
        if (text > 1)
            return false;
        stamp.text = text == 1;
        if (fileIds) {
            stamp.inode = in.fixed<quint64>();
            stamp.ctimeNs = in.fixed<qint64>();
        }
        state.stamps.append(std::move(stamp));
    }
    const quint64 nextId = in.count();
    if (!in.ok() || nextId > quint64(std::numeric_limits<int>::max()))
        return false;
    // Ids start at 1, and both callers raise this further if a stored chunk has a higher id.
    state.nextId = std::max(int(nextId), 1);
    return true;
}

// Reverses putPacked. The number of set mask bits gives the lengths of the two runs that follow,
// which are stored nowhere else.
bool decodePacked(StateReader &in, LocalEmbeddings::Packed &packed)
{
    packed.scale = in.fixed<float>();
    std::array<quint8, kMaskBytes> mask{};
    in.bytes(mask.data(), kMaskBytes);
    int wide = 0;
    for (const quint8 byte : mask)
        wide += std::popcount(byte);
    const int narrow = LocalEmbeddings::kDimensions - wide;
    const qsizetype halves = (narrow + 1) / 2;
    // One check for both runs, made before the raw pointers below are taken, since reads through
    // those are unchecked.
    if (!in.ok() || in.remaining() < halves + wide)
        return false;
    const auto *nibbles = reinterpret_cast<const quint8 *>(in.data());
    const auto *bytes = reinterpret_cast<const qint8 *>(in.data() + halves);
    int n = 0;
    int w = 0;
    for (int i = 0; i < LocalEmbeddings::kDimensions; ++i) {
        // Two cursors move apart: a set bit takes the next whole byte, a clear one the next half
        // byte, low half first. Values 8 to 15 stand for -8 to -1.
        if (mask[i / 8] & (1u << (i % 8))) {
            packed.q[i] = bytes[w++];
        } else {
            const int half = (nibbles[n / 2] >> ((n % 2) * 4)) & 0x0F;
            packed.q[i] = qint8(half >= 8 ? half - 16 : half);
            ++n;
        }
    }
    in.skip(halves + wide);
    return in.ok();
}

// One block of rows into its place in `state`; the highest word number and
// the block's first and last ids are checked across blocks after.
struct BlockRows {
    QByteArrayView bytes;
    // Index in the state's lists of the block's first row: block 2 begins at row 8192.
    qsizetype first = 0;
    qsizetype count = 0;
    qint64 highestWord = -1;
    int firstId = 0;
    int lastId = 0;
    bool ok = false;
};

void decodeBlock(BlockRows &block, const QStringList &table, IndexStorage::StoredState &state)
{
    StateReader in(block.bytes);
    // The block's own copy of each name it uses: a string shared by the
    // chunks of every block would have its count changed by every core at once.
    QList<QString> names(table.size());
    const auto nameAt = [&](quint64 at) -> const QString & {
        QString &name = names[qsizetype(at)];
        // Built from the characters, which makes a new string; a plain assignment would only share
        // the table's.
        if (name.isNull())
            name = QString(table.at(qsizetype(at)).constData(), table.at(qsizetype(at)).size());
        return name;
    };
    qint64 id = 0;
    for (qsizetype r = 0; r < block.count; ++r) {
        const quint64 gap = in.count();
        const quint64 path = in.count();
        const quint64 start = in.count();
        const quint64 span = in.count();
        auto &[chunkId, chunk] = state.chunks[block.first + r];
        chunk.symbol = in.string();
        const quint64 kind = in.count();
        // Nothing read above is used before this check. A gap of 0 would repeat the id before it,
        // and the two name numbers must lie inside the table before nameAt indexes it.
        if (!in.ok() || gap == 0 || path >= quint64(table.size()) || table.at(qsizetype(path)).isEmpty()
            || kind >= quint64(table.size()) || start < 1 || start + span > quint64(std::numeric_limits<int>::max()))
            return;
        id += qint64(gap);
        if (id > std::numeric_limits<int>::max() || !decodePacked(in, state.vectors[block.first + r]))
            return;
        CodebaseIndex::TermCounts &counts = state.terms[block.first + r];
        // A stored 0 becomes -1, for a chunk without counts, while 1 becomes 0, a chunk known to
        // hold no words. The cap keeps the cast to int in range.
        counts.length = int(std::min<quint64>(in.count(), quint64(std::numeric_limits<int>::max()))) - 1;
        if (counts.length >= 0) {
            const quint64 pairs = in.count();
            if (!in.ok() || pairs > quint64(in.remaining()))
                return;
            counts.terms.reserve(qsizetype(pairs));
            quint64 word = 0;
            for (quint64 k = 0; k < pairs && in.ok(); ++k) {
                const quint64 code = in.count();
                const quint64 step = code / 2;
                const quint64 count = (code & 1) ? in.count() + 2 : 1;
                // A step of 0 is only valid for the first pair, where it means word 0; later it
                // would name the same word twice.
                if ((k > 0 && step == 0) || step > quint64(std::numeric_limits<int>::max()))
                    return;
                word += step;
                if (word > quint64(std::numeric_limits<int>::max()) || count > quint64(std::numeric_limits<int>::max()))
                    return;
                counts.terms.append({int(word), int(count)});
            }
            // The numbers ascend, so the last word is the row's highest. It can't be checked here,
            // as the word table's size comes after the blocks.
            if (pairs > 0)
                block.highestWord = std::max(block.highestWord, qint64(word));
        }
        chunkId = int(id);
        chunk.path = nameAt(path);
        chunk.kind = nameAt(kind);
        chunk.startLine = int(start);
        chunk.endLine = int(start + span);
        if (r == 0)
            block.firstId = int(id);
        block.lastId = int(id);
    }
    // Bytes left over mean the block's size and its rows disagree, which counts as a fault too.
    block.ok = in.ok() && in.remaining() == 0;
}

// Version 4 or 5, told apart by `magic`.
std::optional<IndexStorage::StoredState> decodeStateBlocks(QByteArrayView body, quint32 magic)
{
    using namespace IndexStorage;
    StateReader in(body);
    if (in.fixed<quint32>() != magic || (magic != kStateMagic && magic != kStateMagicV4))
        return std::nullopt;
    StoredState state;
    if (!decodeStamps(in, body.size(), state, magic == kStateMagic))
        return std::nullopt;
    const quint64 names = in.count();
    if (!in.ok() || names > quint64(in.remaining()))
        return std::nullopt;
    QStringList table;
    table.reserve(qsizetype(names));
    for (quint64 i = 0; i < names && in.ok(); ++i)
        table.append(in.string());
    const quint64 rows = in.count();
    const quint64 blockCount = in.count();
    // The block count follows from the rows, rounded up: 5000 rows need (5000 + 4095) / 4096 = 2
    // blocks, the second with 904. Another number is refused before any list is sized.
    if (!in.ok() || rows > quint64(in.remaining()) / kMinPackedBytes
        || blockCount != (rows + kStateBlockRows - 1) / kStateBlockRows)
        return std::nullopt;
    QList<BlockRows> blocks(static_cast<qsizetype>(blockCount));
    QList<quint64> sizes(static_cast<qsizetype>(blockCount));
    for (quint64 &size : sizes)
        size = in.count();
    for (qsizetype b = 0; b < blocks.size() && in.ok(); ++b) {
        if (sizes.at(b) > quint64(in.remaining()))
            return std::nullopt;
        BlockRows &block = blocks[b];
        block.bytes = QByteArrayView(in.data(), qsizetype(sizes.at(b)));
        block.first = b * kStateBlockRows;
        block.count = std::min<qsizetype>(kStateBlockRows, qsizetype(rows) - block.first);
        // Only steps over the block; after the loop the reader stands at the word count.
        in.skip(qsizetype(sizes.at(b)));
    }
    const quint64 words = in.count();
    if (!in.ok() || words > quint64(in.remaining()))
        return std::nullopt;
    // The word table is read on a core of its own from the start: read in
    // turn, it takes about as long as the rows' making and every block on every core.
    std::future<bool> wordsRead = std::async(std::launch::async, [&in, &state, words] {
        // Until wordsRead.get(), `in` and state.words belong to this task, and the code below
        // touches neither. On an early exit the std::async future waits in its destructor, so the
        // task can't outlive the locals it refers to.
        state.words.reserve(qsizetype(words));
        for (quint64 i = 0; i < words && in.ok(); ++i)
            state.words.append(in.string());
        return in.ok() && in.remaining() == 0;
    });
    // Each list is made in turn, element by element: two at once.
    std::future<void> vectorsMade =
        std::async(std::launch::async, [&state, rows] { state.vectors.resize(qsizetype(rows)); });
    state.chunks.resize(qsizetype(rows));
    state.terms.resize(qsizetype(rows));
    // The blocks write into state.vectors, so it must have its full size before they start; the
    // word table may still be loading then.
    vectorsMade.wait();
    QtConcurrent::blockingMap(blocks, [&table, &state](BlockRows &block) { decodeBlock(block, table, state); });
    if (!wordsRead.get())
        return std::nullopt;
    int lastId = 0;
    // Blocks begin counting ids from 0 on their own, so only this pass can see one that repeats or
    // falls below the ids of the block before.
    for (const BlockRows &block : std::as_const(blocks)) {
        // Ids ascend across blocks too; a word number must be in the table.
        if (!block.ok || block.firstId <= lastId || block.highestWord >= qint64(words))
            return std::nullopt;
        lastId = block.lastId;
    }
    // Raised past the highest stored id, so that a new chunk can't take the id of one already
    // there.
    state.nextId = std::max(state.nextId, lastId + 1);
    return state;
}

// Reads the older layout in one pass on one thread: rows without blocks, vectors with a whole byte
// per component, and stamps without inode and change time.
std::optional<IndexStorage::StoredState> decodeStateV3(QByteArrayView body)
{
    using namespace IndexStorage;
    StateReader in(body);
    if (in.fixed<quint32>() != kStateMagicV3)
        return std::nullopt;
    StoredState state;
    if (!decodeStamps(in, body.size(), state, false))
        return std::nullopt;
    const quint64 names = in.count();
    if (!in.ok() || names > quint64(in.remaining()))
        return std::nullopt;
    // Paths and kinds share one table, in the order they were first met.
    QStringList table;
    table.reserve(qsizetype(names));
    for (quint64 i = 0; i < names && in.ok(); ++i)
        table.append(in.string());
    const quint64 chunks = in.count();
    if (!in.ok() || chunks > quint64(in.remaining()) / kPackedBytes)
        return std::nullopt;
    QList<QString> paths;
    QList<QString> kinds;
    state.chunks.reserve(qsizetype(chunks));
    state.vectors.reserve(qsizetype(chunks));
    state.terms.reserve(qsizetype(chunks));
    qint64 id = 0;
    qint64 highestWord = -1;
    int named = 0;
    // The code's lowest bit tells kind from path, the rest is a number in that list; a number
    // equal to the list's size takes the next table entry. A first row with codes 0 and 1 takes
    // entries 0 and 1 as its path and kind; a later row in the same file repeats 0, and a second
    // path is 2.
    const auto name = [&](quint64 code, bool kind) -> std::optional<QString> {
        QList<QString> &list = kind ? kinds : paths;
        const quint64 number = code / 2;
        if ((code & 1) != quint64(kind))
            return std::nullopt;
        if (number < quint64(list.size()))
            return list.at(qsizetype(number));
        if (number != quint64(list.size()) || named >= table.size())
            return std::nullopt;
        list.append(table.at(named++));
        return list.constLast();
    };
    for (quint64 i = 0; i < chunks; ++i) {
        const quint64 gap = in.count();
        const std::optional<QString> path = name(in.count(), false);
        const quint64 start = in.count();
        const quint64 span = in.count();
        CodeChunk chunk;
        chunk.symbol = in.string();
        const std::optional<QString> kind = name(in.count(), true);
        LocalEmbeddings::Packed packed;
        packed.scale = in.fixed<float>();
        in.bytes(packed.q.data(), LocalEmbeddings::kDimensions);
        CodebaseIndex::TermCounts counts;
        counts.length = int(std::min<quint64>(in.count(), quint64(std::numeric_limits<int>::max()))) - 1;
        if (counts.length >= 0) {
            const quint64 pairs = in.count();
            if (!in.ok() || pairs > quint64(in.remaining()) / 2)
                return std::nullopt;
            counts.terms.reserve(qsizetype(pairs));
            quint64 word = 0;
            for (quint64 k = 0; k < pairs && in.ok(); ++k) {
                const quint64 code = in.count();
                const quint64 gap = code / 2;
                const quint64 count = (code & 1) ? in.count() + 2 : 1;
                if ((k > 0 && gap == 0) || gap > quint64(std::numeric_limits<int>::max()))
                    return std::nullopt;
                word += gap;
                if (word > quint64(std::numeric_limits<int>::max()) || count == 0
                    || count > quint64(std::numeric_limits<int>::max()))
                    return std::nullopt;
                counts.terms.append({int(word), int(count)});
                highestWord = std::max(highestWord, qint64(word));
            }
        }
        id += qint64(gap);
        if (!in.ok() || gap == 0 || !path || path->isEmpty() || !kind || id > std::numeric_limits<int>::max()
            || start < 1 || start + span > quint64(std::numeric_limits<int>::max()))
            return std::nullopt;
        chunk.path = *path;
        chunk.kind = *kind;
        chunk.startLine = int(start);
        chunk.endLine = int(start + span);
        state.chunks.append({int(id), std::move(chunk)});
        state.vectors.append(packed);
        state.terms.append(std::move(counts));
        state.nextId = std::max(state.nextId, int(id) + 1);
    }
    const quint64 words = in.count();
    // The word table comes after the rows, so the highest number they used can only be compared
    // with its size here.
    if (!in.ok() || words > quint64(in.remaining()) || qint64(words) <= highestWord)
        return std::nullopt;
    state.words.reserve(qsizetype(words));
    for (quint64 i = 0; i < words && in.ok(); ++i)
        state.words.append(in.string());
    if (!in.ok() || in.remaining() != 0)
        return std::nullopt;
    return state;
}
} // namespace

// Takes whole file contents as encodeState made them, or those of an older layout, and gives
// nullopt for anything damaged or unknown. The caller can then treat the state as absent and build
// it anew.
std::optional<IndexStorage::StoredState> IndexStorage::decodeState(const QByteArray &bytes)
{
    // Room for the seal and as much again before it, so both fixed-place copies below stay inside
    // the buffer.
    if (bytes.size() < 8 + 8)
        return std::nullopt;
    const qsizetype body = bytes.size() - 8;
    quint64 sealed = 0;
    std::memcpy(&sealed, bytes.constData() + body, 8);
    // The seal is worked out on another core while the rows are decoded; nothing decoded is answered before it holds.
    QFuture<bool> sealHolds = QtConcurrent::run(
        [&bytes, body, sealed] { return sealed == NgramIndex::hashBytes(bytes.constData(), body); });
    const QByteArrayView view(bytes.constData(), body);
    quint32 magic = 0;
    std::memcpy(&magic, bytes.constData(), 4);
    // An unknown magic also goes to decodeStateBlocks, which refuses it.
    std::optional<StoredState> state = magic == kStateMagicV3 ? decodeStateV3(view) : decodeStateBlocks(view, magic);
    // Waited for even when decoding has already failed: a QFuture doesn't wait when destroyed, and
    // the task reads `bytes` through a reference.
    if (!sealHolds.result())
        return std::nullopt;
    return state;
}

bool IndexStorage::persist(const Snapshot &snapshot)
{
    const Location &where = snapshot.where;
    // Repeated from the other overload, as a snapshot can also be handed in directly.
    if (!isValidKey(snapshot.key) || where.base.isEmpty())
        return false;
    if (!QFileInfo(where.base).isDir() && !QDir().mkpath(where.base))
        return false;
#ifdef Q_OS_LINUX
    // Decided at run time: a Linux system on which the handle-based calls aren't supported falls
    // through to plain paths.
    if (BeneathFs::supported())
        return persistBeneath(where, snapshot.key, snapshot.files, snapshot.chunksJson, snapshot.stateBytes);
#endif
    return persistByPath(where, snapshot.key, snapshot.files, snapshot.chunksJson, snapshot.stateBytes);
}

// The stored state, read in slices on every core: one read of it spends
// most of its time faulting in the fresh buffer on one core. As the plain
// read: a regular file only, not through a link, opened without blocking,
// nothing past the most. A file that changes size meanwhile is read again
// the plain way.
std::optional<QByteArray> IndexStorage::readStateFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const auto plainRead = [&] {
        return BeneathFs::readRegularFile(-1, name, kMaxStateBytes, BeneathFs::WholeFileOnly);
    };
#ifdef Q_OS_LINUX
    // 4 MiB a slice: a 10 MiB file is read as 4, 4 and 2 MiB.
    constexpr qint64 kSlice = qint64(4) << 20;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return plainRead();
    // Closes the descriptor on each way out; blockingMap returns only when its slices are done, so
    // none of them reads from a closed one.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes)
        return std::nullopt;
    // Up to two slices there is little to share out between cores, so the plain read does it.
    if (st.st_size <= 2 * kSlice)
        return plainRead();
    // Left unfilled, as writing zeros first would touch every page on this one thread, the very
    // cost the slices spread out.
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    QList<qint64> slices;
    for (qint64 from = 0; from < st.st_size; from += kSlice)
        slices.append(from);
    std::atomic<bool> whole{true};
    // Taken once, before the tasks start: data() may detach the array, which must not happen while
    // several threads write to it.
    char *const data = bytes.data();
    const qint64 size = st.st_size;
    QtConcurrent::blockingMap(slices, [&](qint64 from) {
        const qint64 to = std::min(size, from + kSlice);
        while (from < to && whole.load(std::memory_order_relaxed)) {
            // pread takes its own offset and leaves the descriptor's position alone, so the slices
            // can share one descriptor. It may return less than asked, hence the loop.
            const ssize_t n = ::pread(fd, data + from, size_t(to - from), off_t(from));
            if (n < 0 && errno == EINTR)
                continue;
            // 0 before the slice's end means the file has become shorter. The flag also stops the
            // other slices early, as their bytes won't be used.
            if (n <= 0) {
                whole.store(false);
                return;
            }
            from += n;
        }
    });
    char past = 0;
    ssize_t beyond = -1;
    // Tries one byte past the size seen at the start: 0 means the file still ends there, 1 that it
    // has grown. A failed slice, growth or an error leads to the plain read.
    do
        beyond = ::pread(fd, &past, 1, off_t(size));
    while (beyond < 0 && errno == EINTR);
    if (!whole.load() || beyond != 0)
        return plainRead();
    return bytes;
#else
    return plainRead();
#endif
}

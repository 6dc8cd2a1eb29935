#include "core/index/ngramindexfiles.h"

#include "core/app/beneathfs.h"
#include "core/index/ngramindex.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace {
constexpr quint32 kMagic = 0x32495856; // "VXI2"
// 2 ends index.bin with the hash of postings.bin and then of every index byte before it;
// 3 stores each list as the gaps between its ids in 7-bit groups;
// 4 stores each gram's record (gram, ids, bytes) the same way, the gram as the gap from the one before.
constexpr qint32 kVersion = 4;
constexpr qint32 kFixedRecordsVersion = 3;
constexpr qint64 kTrailerBytes = 16;
// Smallest stored sizes: a file entry (empty path, hash, removed byte), a gram record, an id.
constexpr qint64 kMinEntryBytes = 13;
constexpr qint64 kGramRecordBytes = 12;
constexpr qint64 kMinGramRecordBytes = 3;

void putGap(QByteArray &out, quint32 value)
{
    while (value >= 0x80) {
        out.append(char(value | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

const QString kIndexFile = QStringLiteral("index.bin");
const QString kPostingsFile = QStringLiteral("postings.bin");
const QString kMetadataFile = QStringLiteral("metadata.json");

class Writer {
public:
    explicit Writer(QByteArray &out)
        : m_out(out)
    {
    }
    template<typename T> void put(T value)
    {
        const qsizetype at = m_out.size();
        m_out.resize(at + qsizetype(sizeof(T)));
        qToLittleEndian(value, m_out.data() + at);
    }
    void putString(const QString &text)
    {
        if (text.isNull()) {
            put<quint32>(0xFFFFFFFFu);
            return;
        }
        put<quint32>(quint32(text.size() * 2));
        const qsizetype at = m_out.size();
        m_out.resize(at + text.size() * 2);
        qToLittleEndian<char16_t>(text.utf16(), text.size(), m_out.data() + at);
    }

private:
    QByteArray &m_out;
};

// Bounds-checked little-endian reads; any read past the end marks the reader bad.
class Reader {
public:
    explicit Reader(const QByteArray &in)
        : m_in(in)
    {
    }
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] qint64 remaining() const { return m_in.size() - m_at; }
    [[nodiscard]] bool atEnd() const { return m_at == m_in.size(); }
    template<typename T> T get()
    {
        if (!m_ok || remaining() < qint64(sizeof(T))) {
            m_ok = false;
            return T{};
        }
        const T value = qFromLittleEndian<T>(m_in.constData() + m_at);
        m_at += sizeof(T);
        return value;
    }
    // A value in 7-bit groups, low first, of at most 32 bits.
    quint32 getGap()
    {
        quint32 value = 0;
        for (int shift = 0; m_ok; shift += 7) {
            if (shift > 28 || remaining() < 1) {
                m_ok = false;
                break;
            }
            const quint8 byte = quint8(m_in.at(m_at++));
            if (shift == 28 && byte > 0x0F) {
                m_ok = false;
                break;
            }
            value |= quint32(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                return value;
        }
        return 0;
    }
    QString getString()
    {
        const quint32 bytes = get<quint32>();
        if (!m_ok || bytes == 0xFFFFFFFFu)
            return QString();
        if ((bytes & 1u) || remaining() < qint64(bytes)) {
            m_ok = false;
            return QString();
        }
        QString text(qsizetype(bytes / 2), Qt::Uninitialized);
        qFromLittleEndian<char16_t>(m_in.constData() + m_at, bytes / 2, text.data());
        m_at += bytes;
        return text;
    }

private:
    const QByteArray &m_in;
    qint64 m_at = 0;
    bool m_ok = true;
};

// The index lives in the workspace, which may hold a pipe or a link there:
// only a regular file is read, and the open never waits.
constexpr qint64 kMaxStoredFileBytes = qint64(4) << 30;
constexpr qint64 kMaxMetadataBytes = qint64(1) << 20;

bool readWhole(const QString &path, QByteArray *out, qint64 maxBytes = kMaxStoredFileBytes)
{
    std::optional<QByteArray> bytes =
        BeneathFs::readRegularFile(-1, QFile::encodeName(path), maxBytes, BeneathFs::WholeFileOnly);
    if (!bytes)
        return false;
    *out = std::move(*bytes);
    return true;
}
} // namespace

NgramIndexFiles::Encoded NgramIndexFiles::encode(const NgramIndex &index)
{
    Encoded encoded;
    Writer out(encoded.index);
    const QList<NgramIndex::FileEntry> &files = index.entries();
    // Retired and free entries are left out and the ids after them renumbered,
    // so the stored index is the one a fresh build of the same files makes.
    const auto leftOut = [](const NgramIndex::FileEntry &entry) { return entry.removed && entry.path.isEmpty(); };
    // Only a retired entry's id is in a list with its entry removed. Each id's
    // stored id, or -1 when it leaves the lists, is worked out once; between
    // two ids that leave, the stored id is the id less a constant, so the
    // lists' single pass compares each id with the next that leaves and reads
    // the table only when it passes one.
    const bool retired = index.holdsRetired();
    QList<qint32> listedAs;
    QList<qint32> leaving;
    qint32 stored = qint32(files.size());
    if (retired || std::any_of(files.cbegin(), files.cend(), leftOut)) {
        listedAs.resize(files.size());
        stored = 0;
        for (qsizetype i = 0; i < files.size(); ++i) {
            const NgramIndex::FileEntry &entry = files.at(i);
            if (leftOut(entry)) {
                listedAs[i] = -1;
                leaving.append(qint32(i));
                continue;
            }
            listedAs[i] = retired && entry.removed ? -1 : stored;
            if (listedAs[i] < 0)
                leaving.append(qint32(i));
            ++stored;
        }
        leaving.append(std::numeric_limits<qint32>::max());
    }
    out.put<quint32>(kMagic);
    out.put<qint32>(kVersion);
    out.put<qint32>(stored);
    for (const NgramIndex::FileEntry &entry : files) {
        if (leftOut(entry))
            continue;
        out.putString(entry.path);
        out.put<qint64>(qint64(entry.removed ? 0 : entry.contentHash));
        out.put<qint8>(entry.removed ? 1 : 0);
    }
    // The gram count is known once the lists are written: put in its place after.
    const qsizetype gramCountAt = encoded.index.size();
    out.put<qint32>(0);
    const qsizetype ids = index.idsBound();
    encoded.postings.reserve(ids + ids / 2);
    encoded.index.reserve(encoded.index.size() + index.listsBound() * 5);
    qint32 gramCount = 0;
    quint32 previousGram = 0;
    const auto putList = [&](quint32 gram, qsizetype at, quint32 count) {
        if (count == 0)
            return;
        putGap(encoded.index, gram - previousGram);
        previousGram = gram;
        putGap(encoded.index, count);
        putGap(encoded.index, quint32(encoded.postings.size() - at));
        ++gramCount;
    };
    if (listedAs.isEmpty()) {
        index.forEachList([&](quint32 gram, NgramIndex::Ids list) {
            const qsizetype at = encoded.postings.size();
            qint32 previous = -1;
            for (const qint32 id : list) {
                putGap(encoded.postings, quint32(id - previous - 1));
                previous = id;
            }
            putList(gram, at, quint32(list.size()));
        });
    } else {
        const qint32 *const storedOf = listedAs.constData();
        index.forEachList([&](quint32 gram, NgramIndex::Ids list) {
            const qsizetype at = encoded.postings.size();
            qint32 previous = -1;
            quint32 count = 0;
            const qint32 *next = leaving.constData();
            qint32 shift = 0;
            for (const qint32 id : list) {
                if (id >= *next) {
                    while (*next < id)
                        ++next;
                    if (*next == id)
                        continue;
                    shift = id - storedOf[id];
                }
                const qint32 to = id - shift;
                putGap(encoded.postings, quint32(to - previous - 1));
                previous = to;
                ++count;
            }
            putList(gram, at, count);
        });
    }
    qToLittleEndian(gramCount, encoded.index.data() + gramCountAt);
    out.put<quint64>(NgramIndex::hashBytes(encoded.postings.constData(), encoded.postings.size()));
    out.put<quint64>(NgramIndex::hashBytes(encoded.index.constData(), encoded.index.size()));
    const QJsonObject metadata{{QStringLiteral("commit"), index.commit},
                               {QStringLiteral("files"), index.fileCount()},
                               {QStringLiteral("git_revision"), index.commit.isEmpty() ? 0 : 1},
                               {QStringLiteral("version"), 1}};
    encoded.metadata = QJsonDocument(metadata).toJson(QJsonDocument::Compact);
    return encoded;
}

// Each file goes through a save file. index.bin is taken away before the
// others are replaced and put back last, so a save that stops half way leaves
// either the old generation, the new one, or a folder that loads as empty.
bool NgramIndexFiles::save(const NgramIndex &index, const QString &dir, const FaultHook &fault)
{
    const auto failed = [&](Step step) { return fault && fault(step); };
    if (failed(Step::CreateFolder) || !QDir().mkpath(dir))
        return false;
    const Encoded encoded = encode(index);
    const QDir folder(dir);
    struct Target {
        std::unique_ptr<QSaveFile> file;
        const QByteArray *bytes;
        Step open;
        Step write;
    };
    Target targets[] = {
        {std::make_unique<QSaveFile>(folder.filePath(kIndexFile)), &encoded.index, Step::OpenIndex, Step::WriteIndex},
        {std::make_unique<QSaveFile>(folder.filePath(kPostingsFile)), &encoded.postings, Step::OpenPostings,
         Step::WritePostings},
        {std::make_unique<QSaveFile>(folder.filePath(kMetadataFile)), &encoded.metadata, Step::OpenMetadata,
         Step::WriteMetadata},
    };
    for (Target &target : targets) {
        if (failed(target.open) || !target.file->open(QIODevice::WriteOnly))
            return false;
        if (failed(target.write) || target.file->write(*target.bytes) != target.bytes->size())
            return false;
    }
    const QString indexPath = folder.filePath(kIndexFile);
    if (failed(Step::RetireIndex) || (QFile::exists(indexPath) && !QFile::remove(indexPath)))
        return false;
    if (failed(Step::CommitPostings) || !targets[1].file->commit())
        return false;
    if (failed(Step::CommitMetadata) || !targets[2].file->commit())
        return false;
    return !failed(Step::CommitIndex) && targets[0].file->commit();
}

bool NgramIndex::save(const QString &dir) const
{
    return NgramIndexFiles::save(*this, dir);
}

bool NgramIndex::load(const QString &dir)
{
    clear();
    const QDir folder(dir);
    QByteArray indexBytes;
    QByteArray postingBytes;
    if (!readWhole(folder.filePath(kIndexFile), &indexBytes)
        || !readWhole(folder.filePath(kPostingsFile), &postingBytes))
        return false;

    // A damaged or older file is refused whole; the owner then indexes afresh.
    if (indexBytes.size() < kTrailerBytes)
        return false;
    const qsizetype bodySize = indexBytes.size() - kTrailerBytes;
    const char *trailer = indexBytes.constData() + bodySize;
    // The postings' seal is worked out on another core while the index's is checked and its lists decoded.
    const quint64 postingsSeal = qFromLittleEndian<quint64>(trailer);
    QFuture<bool> postingsSealed = QtConcurrent::run([&postingBytes, postingsSeal] {
        return postingsSeal == NgramIndex::hashBytes(postingBytes.constData(), postingBytes.size());
    });
    // Every path out waits for it: it reads postingBytes.
    const auto refuse = [&postingsSealed] {
        postingsSealed.waitForFinished();
        return false;
    };
    if (qFromLittleEndian<quint64>(trailer + 8) != NgramIndex::hashBytes(indexBytes.constData(), bodySize + 8))
        return refuse();
    indexBytes.truncate(bodySize);

    Reader in(indexBytes);
    const quint32 magic = in.get<quint32>();
    const qint32 version = in.get<qint32>();
    const qint32 count = in.get<qint32>();
    if (!in.ok() || magic != kMagic || (version != kVersion && version != kFixedRecordsVersion) || count < 0
        || count * kMinEntryBytes > in.remaining())
        return refuse();
    const bool fixedRecords = version == kFixedRecordsVersion;

    QList<FileEntry> files(count);
    QHash<QString, qint32> pathToId;
    pathToId.reserve(count);
    QList<qint32> free;
    for (qint32 i = 0; i < count && in.ok(); ++i) {
        FileEntry &entry = files[i];
        entry.path = in.getString();
        entry.contentHash = quint64(in.get<qint64>());
        entry.removed = in.get<qint8>() != 0;
        if (entry.removed)
            entry.contentHash = 0;
        if (entry.path.isEmpty()) {
            if (entry.removed)
                free.append(i);
            continue;
        }
        // One path for two entries would answer it twice and leave one behind at its next change.
        if (pathToId.contains(entry.path))
            return refuse();
        pathToId.insert(entry.path, i);
    }
    const qint32 gramCount = in.get<qint32>();
    if (!in.ok() || gramCount < 0
        || (fixedRecords ? gramCount * kGramRecordBytes != in.remaining()
                         : gramCount * kMinGramRecordBytes > in.remaining()))
        return refuse();

    // Every byte length is checked against postings.bin before any id is read,
    // and the grams must ascend: lookups search the packed table.
    struct Record {
        quint32 gram;
        qint32 count;
        qint32 bytes;
        qint64 offset;
        qint64 slot;
    };
    QList<Record> records;
    records.reserve(gramCount);
    qint64 total = 0;
    qint64 idSlots = 0;
    quint64 previousGram = 0;
    for (qint32 g = 0; g < gramCount; ++g) {
        quint64 gram = 0;
        qint64 ids = 0;
        qint64 bytes = 0;
        if (fixedRecords) {
            gram = quint32(in.get<qint32>());
            ids = in.get<qint32>();
            bytes = in.get<qint32>();
        } else {
            // After the first, a gap of 0 would repeat the gram before.
            const quint32 gap = in.getGap();
            gram = previousGram + gap;
            ids = in.getGap();
            bytes = in.getGap();
            if (g > 0 && gap == 0)
                return refuse();
        }
        if (!in.ok() || gram > 0xFFFFFFFFull || ids < 0 || bytes < ids || ids > 0x7FFFFFFF || bytes > 0x7FFFFFFF
            || (!records.isEmpty() && records.constLast().gram >= gram))
            return refuse();
        previousGram = gram;
        records.append({quint32(gram), qint32(ids), qint32(bytes), total, idSlots});
        total += bytes;
        idSlots += ids;
    }
    if (!in.ok() || !in.atEnd() || total != postingBytes.size())
        return refuse();

    // The lists are decoded a block of grams at a time on every core, each
    // into its own place in one buffer, then packed tight here.
    constexpr qsizetype kBlockGrams = 8192;
    QList<qint32> ids(idSlots);
    QList<qint32> kept(gramCount, 0);
    QList<qsizetype> blocks;
    for (qsizetype from = 0; from < gramCount; from += kBlockGrams)
        blocks.append(from);
    std::atomic<bool> damaged{false};
    const auto *base = reinterpret_cast<const quint8 *>(postingBytes.constData());
    qint32 *const slotBase = ids.data();
    QtConcurrent::blockingMap(blocks, [&](qsizetype from) {
        const qsizetype to = std::min<qsizetype>(from + kBlockGrams, gramCount);
        for (qsizetype g = from; g < to && !damaged.load(std::memory_order_relaxed); ++g) {
            const Record &record = records.at(g);
            const quint8 *cursor = base + record.offset;
            const quint8 *end = cursor + record.bytes;
            qint32 *list = slotBase + record.slot;
            qint32 taken = 0;
            qint64 id = -1;
            for (qint32 k = 0; k < record.count; ++k) {
                quint64 gap = 0;
                int shift = 0;
                for (;;) {
                    if (cursor == end || shift > 28) {
                        damaged.store(true);
                        return;
                    }
                    const quint8 byte = *cursor++;
                    gap |= quint64(byte & 0x7F) << shift;
                    shift += 7;
                    if (!(byte & 0x80))
                        break;
                }
                id += qint64(gap) + 1;
                if (id >= count) {
                    damaged.store(true);
                    return;
                }
                // A removed entry holds no grams; keeping that true lets upsertFile skip its pass.
                if (!files.at(id).removed)
                    list[taken++] = qint32(id);
            }
            if (cursor != end) {
                damaged.store(true);
                return;
            }
            kept[g] = taken;
        }
    });
    if (!postingsSealed.result() || damaged.load())
        return false;
    QList<quint32> grams;
    QList<quint32> starts;
    grams.reserve(gramCount);
    starts.reserve(gramCount + 1);
    qint64 packed = 0;
    for (qsizetype g = 0; g < gramCount; ++g) {
        const qint32 taken = kept.at(g);
        if (taken == 0)
            continue;
        grams.append(records.at(g).gram);
        starts.append(quint32(packed));
        std::copy_n(slotBase + records.at(g).slot, taken, slotBase + packed);
        packed += taken;
    }
    if (!grams.isEmpty())
        starts.append(quint32(packed));
    records = {};
    kept = {};
    if (packed < ids.size()) {
        ids.resize(packed);
        ids.squeeze();
    }
    grams.squeeze();
    starts.squeeze();

    m_files = std::move(files);
    m_pathToId = std::move(pathToId);
    m_grams = std::move(grams);
    m_starts = std::move(starts);
    m_ids = std::move(ids);
    m_free = std::move(free);

    QByteArray metadata;
    if (readWhole(folder.filePath(kMetadataFile), &metadata, kMaxMetadataBytes)) {
        const QString stored = QJsonDocument::fromJson(metadata).object().value(QStringLiteral("commit")).toString();
        if (!stored.isEmpty())
            commit = stored;
    }
    return true;
}

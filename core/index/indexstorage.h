#pragma once

#include "core/index/codebaseindex.h"
#include "core/index/codechunker.h"
#include "core/index/localembeddings.h"
#include "core/index/ngramindexfiles.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <array>
#include <optional>

class IFileBackend;
class NgramIndex;

// Where and how the retrieval engine keeps its index between runs: the head
// key of a workspace, the folder per key, state.bin, and writing one
// generation of the folder's files at a time.
namespace IndexStorage {

inline constexpr int kKeptOtherKeys = 4;
inline constexpr qint64 kMaxGitFileBytes = 4096;

// 40 or 64 lower-case hexadecimal digits, or "nogit".
[[nodiscard]] bool isValidKey(const QString &key);
[[nodiscard]] QString headKey(const QString &root);
[[nodiscard]] QString headKey(IFileBackend *backend, const QString &root);

// The trusted folder the index lives under, and the path below it of the
// folder that holds one sub-folder per key.
struct Location {
    QString base;
    QString relative;
};
[[nodiscard]] Location location(const QString &root, bool remote);
[[nodiscard]] QString indexFolder(const QString &root, const QString &key, bool remote);

// What a relaunch restores without reading or embedding again: the size,
// modification time, inode and change time each file had when it was read
// (a modification time of -1 when it was written too close to its read to
// be trusted), and each chunk's line range, vector and BM25 word counts. A
// chunk's text is its file's, not stored again.
struct StoredStamp {
    QString indexPath;
    QString absPath;
    qint64 size = -1;
    qint64 mtimeNs = -1;
    // False for a file read that holds no text (empty or binary): nothing of it is indexed.
    bool text = true;
    // The file itself and its change time: 0 and -1 where not known (a
    // stamp of an older version, a host that does not say).
    quint64 inode = 0;
    qint64 ctimeNs = -1;
};
struct StoredState {
    QList<StoredStamp> stamps;
    int nextId = 1;
    // Ascending ids; no text.
    QList<QPair<int, CodeChunk>> chunks;
    // The vector of each chunk, at its place in `chunks`.
    QList<LocalEmbeddings::Packed> vectors;
    // The word counts of each chunk, at its place in `chunks`, numbered into
    // `words`; a length below 0 where none were kept.
    QStringList words;
    QList<CodebaseIndex::TermCounts> terms;
};
inline const QString kStateFile = QStringLiteral("state.bin");
inline constexpr qint64 kMaxStateBytes = qint64(4) << 30;
// Chunks without a vector are left out; `terms` gives the word counts of those it holds.
[[nodiscard]] QByteArray encodeState(const QList<StoredStamp> &stamps, const QMap<int, CodeChunk> &chunks, int nextId,
                                     const LocalEmbeddings &embeddings,
                                     const CodebaseIndex::TermSnapshot &terms = {});
// Empty when the bytes are damaged or of another version.
[[nodiscard]] std::optional<StoredState> decodeState(const QByteArray &bytes);
// The bytes of the stored state file at `path`: a regular file only, not
// through a link, never a pipe, none past kMaxStateBytes.
[[nodiscard]] std::optional<QByteArray> readStateFile(const QString &path);

// Writes the four files into a fresh sibling of the key's folder and swaps
// it in by renames, so a reader never sees files of two generations. Then
// removes stray staging folders and all but the kKeptOtherKeys latest
// folders of other keys, following no links. Nothing is written where a
// link would lead out of the location's base.
[[nodiscard]] bool persist(const Location &where, const QString &key, const NgramIndex &ngram,
                           const QByteArray &chunksJson, const QByteArray &stateBytes = QByteArray());

// The same in two halves: the bytes taken while the index is locked, the
// writing done after it is released.
struct Snapshot {
    Location where;
    QString key;
    NgramIndexFiles::Encoded files;
    QByteArray chunksJson;
    QByteArray stateBytes;
};
[[nodiscard]] Snapshot snapshot(const Location &where, const QString &key, const NgramIndex &ngram,
                                QByteArray chunksJson, QByteArray stateBytes = QByteArray());
[[nodiscard]] bool persist(const Snapshot &snapshot);

} // namespace IndexStorage

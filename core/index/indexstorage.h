#pragma once

#include "core/index/codechunker.h"
#include "core/index/ngramindexfiles.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

class IFileBackend;
class NgramIndex;

// Where and how the retrieval engine keeps its index between runs: the head
// key of a workspace, the folder per key, chunks.json, and writing one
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

struct LoadedChunks {
    int nextId = 1;
    QList<QPair<int, CodeChunk>> chunks;
};
[[nodiscard]] QByteArray encodeChunks(const QMap<int, CodeChunk> &chunks, int nextId);
[[nodiscard]] LoadedChunks decodeChunks(const QByteArray &json);

// Writes the four files into a fresh sibling of the key's folder and swaps
// it in by renames, so a reader never sees files of two generations. Then
// removes stray staging folders and all but the kKeptOtherKeys latest
// folders of other keys, following no links. Nothing is written where a
// link would lead out of the location's base.
[[nodiscard]] bool persist(const Location &where, const QString &key, const NgramIndex &ngram,
                           const QByteArray &chunksJson);

// The same in two halves: the bytes taken while the index is locked, the
// writing done after it is released.
struct Snapshot {
    Location where;
    QString key;
    NgramIndexFiles::Encoded files;
    QByteArray chunksJson;
};
[[nodiscard]] Snapshot snapshot(const Location &where, const QString &key, const NgramIndex &ngram,
                                QByteArray chunksJson);
[[nodiscard]] bool persist(const Snapshot &snapshot);

} // namespace IndexStorage

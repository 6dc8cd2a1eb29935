#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

struct CodeChunk;

// Identifier words shared by the embeddings and the BM25 tokenizer.
class SearchTokens final {
public:
    SearchTokens() = delete;

    // The whole identifier lower-cased, then its snake, kebab and camel-case words.
    [[nodiscard]] static QStringList splitIdentifier(const QString &identifier);
    // ASCII identifiers of two or more characters; runs of two or more Arabic-block characters.
    [[nodiscard]] static const QRegularExpression &identifierPattern();
    [[nodiscard]] static const QRegularExpression &arabicPattern();
    // The matches of the two patterns in order, found without running them:
    // the tokenizers run over every line of every chunk.
    [[nodiscard]] static QList<QStringView> identifiers(QStringView text);
    [[nodiscard]] static QList<QStringView> arabicRuns(QStringView text);
};

// Feature-hashed 128-dimensional text vectors, one per code chunk, ranked by
// cosine similarity. No model, no network. No lock of its own: the owner
// serialises writers against readers.
class LocalEmbeddings final {
public:
    static constexpr int kDimensions = 128;
    using Vector = std::array<float, kDimensions>;
    // What is held and stored per chunk: each component as a signed byte of
    // `scale`. A quarter of the floats, and the same after a relaunch as
    // after a build, since both rank by it.
    struct Packed {
        float scale = 0;
        std::array<qint8, kDimensions> q{};
        bool operator==(const Packed &) const = default;
    };
    [[nodiscard]] static Packed pack(const Vector &vector);
    [[nodiscard]] static float cosine(const Vector &a, const Packed &b);
    using Scored = QList<QPair<int, float>>;

    static void addFeature(Vector *vector, const QString &feature, float weight);
    static void normalize(Vector *vector);
    [[nodiscard]] static float cosine(const Vector &a, const Vector &b);
    [[nodiscard]] static Vector embedText(const QString &text);
    // The vector upsertChunk stores for a chunk, worked out with no lock held.
    [[nodiscard]] static Vector embedChunk(const CodeChunk &chunk);

    void clear();
    // Copies the tables it still shares with a copy of it (a save's).
    void detach();
    void reserve(qsizetype count);
    void removeChunk(int id);
    void upsertChunk(int id, const CodeChunk &chunk);
    void upsertVector(int id, const Vector &vector) { upsertPacked(id, pack(vector)); }
    void upsertPacked(int id, const Packed &packed);
    [[nodiscard]] Scored topKFiltered(const QString &query, int k, const QSet<int> &filter) const;
    [[nodiscard]] Scored topK(const QString &query, int k) const { return topKFiltered(query, k, {}); }

    [[nodiscard]] int size() const { return int(m_positions.size()); }
    // Each live id with its packed vector, in storage order.
    template<typename Visit> void forEach(Visit visit) const
    {
        for (qsizetype i = 0; i < m_ids.size(); ++i) {
            if (m_ids.at(i) >= 0)
                visit(m_ids.at(i), m_vectors.at(i));
        }
    }
    [[nodiscard]] QList<int> ids() const;
    [[nodiscard]] std::optional<Packed> packedOf(int id) const;

private:
    static void addFeatureView(Vector *vector, QStringView feature, float weight);
    void compact();

    // In insertion order; a removed chunk leaves kRemoved until the next compaction.
    QList<int> m_ids;
    QList<Packed> m_vectors;
    // Where each live id sits in m_ids and m_vectors.
    QHash<int, qsizetype> m_positions;
};

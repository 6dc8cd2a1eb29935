/*
 * Ranks indexed chunks against a free-text query by adding up scores per chunk id: BM25, embedding
 * cosine, a fusion of both rankings, then boosts for symbol names, paths, covered words and
 * workspace symbols. Both searches hold m_lock from a successful lockForQuery() until they unlock
 * it by hand, so a return added in between needs its own unlock. The sum decides the order, and
 * snippets are cut only for chunks that make the final list, with lines read from disk where a
 * chunk holds no text. A second entry point asks the n-gram index which files a grep pattern may
 * occur in.
 */
#include "core/index/retrievalengine.h"

#include "core/workspace/workspaceservice.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace {
// Both rankings are asked for six times the limit but at least this many hits, so a chunk placed
// low in one can still rise through the other scores: a limit of 5 asks for 60, a limit of 20 for
// 120.
constexpr int kMinDepth = 60;
constexpr double kBm25Weight = 0.42;
constexpr double kNormFloor = 0.0001;
constexpr double kExactSymbol = 0.28;
// Compared with the raw BM25 score, not with the one divided by the best hit.
constexpr double kLexicalConfidence = 8.0;
constexpr float kCosineFloor = 0.12f;
constexpr double kEmbeddingWeightWithBm25 = 0.48;
constexpr double kEmbeddingWeightAlone = 0.55;
// Fusion adds 13.2 / (60 + rank) per ranking: first place gives about 0.216, tenth about 0.189,
// first in both about 0.433.
constexpr double kFusionOffset = 60;
constexpr double kFusionWeight = 0.22 * 60;
constexpr double kSymbolEqual = 0.18;
constexpr double kSymbolContains = 0.10;
constexpr double kPathBoost = 0.05;
constexpr double kTermCoverage = 0.04;
constexpr double kWorkspaceSymbolBoost = 0.12;
constexpr int kSnippetLines = 12;
constexpr int kSnippetAbove = 3;
constexpr int kSnippetChars = 1500;
// A query's cost grows with its words times the chunks, under the read lock;
// past this many words only the first distinct ones are searched for.
constexpr int kMaxQueryTerms = 64;

// A query of up to 64 words comes back unchanged, repeats and spacing included. A longer one is
// rebuilt from its first 64 words that differ when case is ignored, each in the spelling met
// first.
QString capTerms(const QString &query)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QStringList words = query.split(space, Qt::SkipEmptyParts);
    if (words.size() <= kMaxQueryTerms)
        return query;
    QStringList kept;
    QSet<QString> seen;
    for (const QString &word : words) {
        if (kept.size() == kMaxQueryTerms)
            break;
        if (!seen.contains(word.toLower())) {
            seen.insert(word.toLower());
            kept.append(word);
        }
    }
    return kept.join(QLatin1Char(' '));
}

// An empty list admits every path, but an empty entry within a list matches nothing, so a list of
// empty strings admits no path.
bool passesPrefixes(const QString &path, const QStringList &prefixes)
{
    if (prefixes.isEmpty())
        return true;
    return std::any_of(prefixes.cbegin(), prefixes.cend(),
                       [&](const QString &prefix) { return !prefix.isEmpty() && path.startsWith(prefix); });
}

bool isAscii(QByteArrayView bytes)
{
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and pass
    // the test.
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) < 0x80; });
}

// Whether a chunk's text holds `term` (lower case) ignoring case, as
// QString::contains would tell it. The index holds the text as UTF-8: an ASCII
// term is looked for in the bytes, where no other character can match it,
// except the two that fold to ASCII letters (KELVIN SIGN, LONG S); the text is
// decoded only for those and for other terms.
bool chunkHolds(const CodeChunk &chunk, const QString &term, bool asciiTerm, QByteArrayView asciiBytes)
{
    // A chunk with neither form of text also ends here, and holds no term.
    if (!chunk.text.isEmpty() || chunk.utf8.isEmpty())
        return chunk.text.contains(term, Qt::CaseInsensitive);
    const QByteArrayView bytes = chunk.utf8View();
    if (asciiTerm) {
        // Viewing the bytes as Latin-1 avoids a decoded copy. In UTF-8 every byte of a multi-byte
        // character is 0x80 or above, so none can pass for a letter of an ASCII term.
        const QLatin1StringView haystack(bytes.data(), bytes.size());
        if (haystack.contains(QLatin1StringView(asciiBytes.data(), asciiBytes.size()), Qt::CaseInsensitive))
            return true;
        if (bytes.indexOf("\xE2\x84\xAA") < 0 && bytes.indexOf("\xC5\xBF") < 0)
            return false;
    }
    return QString::fromUtf8(bytes).contains(term, Qt::CaseInsensitive);
}

// Centres on the first line holding the whole query, or else its first word, or else starts at the
// top. A match at index 10 shows indexes 7 to 18; the result is then cut to 1500 characters,
// possibly in mid-line.
QString snippetOf(const QString &text, const QString &query)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    const auto firstContaining = [&](const QString &needle) -> qsizetype {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains(needle, Qt::CaseInsensitive))
                return i;
        }
        return -1;
    };
    qsizetype match = firstContaining(query);
    if (match < 0) {
        // Words under four characters are not tried, as they would match almost any line.
        const QString word = query.section(QLatin1Char(' '), 0, 0);
        if (word.size() >= 4 && word != query)
            match = firstContaining(word);
    }
    const qsizetype from = match < 0 ? 0 : std::max<qsizetype>(0, match - kSnippetAbove);
    QString snippet = lines.mid(from, kSnippetLines).join(QLatin1Char('\n'));
    if (snippet.size() > kSnippetChars)
        snippet.truncate(kSnippetChars);
    return snippet;
}
} // namespace

QList<CodebaseHit> RetrievalEngine::hybridSearch(const QString &query, int limit,
                                                 const QStringList &pathPrefixes) const
{
    QList<CodebaseHit> hits;
    if (!lockForQuery())
        return hits;
    const QString q = capTerms(query.trimmed());
    if (q.isEmpty() || limit <= 0) {
        m_lock.unlock();
        return hits;
    }
    // One word only: an ASCII identifier, or at least two characters from the Arabic block. Such a
    // query earns the exact-symbol bonus and may skip the embeddings.
    static const QRegularExpression identOnly(
        QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$|^[\\x{0600}-\\x{06FF}]{2,}$"));
    const bool ident = identOnly.match(q).hasMatch();
    // Widened first: six times a huge limit overflows an int.
    const int depth = int(std::clamp<qint64>(6 * qint64(limit), kMinDepth, std::numeric_limits<int>::max()));

    QHash<int, double> score;
    QHash<int, int> bm25Rank;
    QHash<int, int> embeddingRank;

    bool lexicalRan = false;
    bool skipEmbeddings = false;
    // Loaded once, so the null check and the search use the same pointer.
    CodebaseIndex *bm25 = m_codebaseIndex.load();
    if (bm25 && bm25->isReady()) {
        lexicalRan = true;
        const QList<CodebaseHit> lexical = bm25->search(q, depth, pathPrefixes);
        double top = 0;
        for (const CodebaseHit &hit : lexical)
            top = std::max(top, hit.score);
        // The best hit gets the full 0.42 and the others their share: 6 against a top of 12 gives
        // 0.21. The floor keeps a top of zero from dividing by zero.
        const double norm = std::max(kNormFloor, top);
        for (qsizetype r = 0; r < lexical.size(); ++r) {
            const CodebaseHit &hit = lexical.at(r);
            // A hit without a chunk id has nothing to add a score to, but it still uses up its
            // rank and counts towards the top.
            if (hit.chunkId < 0)
                continue;
            score[hit.chunkId] += kBm25Weight * hit.score / norm;
            bm25Rank[hit.chunkId] = int(r + 1);
            if (ident && !hit.symbol.isEmpty() && hit.symbol.compare(q, Qt::CaseInsensitive) == 0)
                score[hit.chunkId] += kExactSymbol;
        }
        // An identifier that BM25 already finds with a strong score is not searched by meaning as
        // well.
        skipEmbeddings = ident && !lexical.isEmpty() && top >= kLexicalConfidence;
    }

    if (!skipEmbeddings) {
        QSet<int> allowed;
        if (!pathPrefixes.isEmpty()) {
            for (auto it = m_d.chunks.cbegin(); it != m_d.chunks.cend(); ++it) {
                if (passesPrefixes(it->path, pathPrefixes))
                    allowed.insert(it.key());
            }
        }
        // A prefix list that admits no chunk admits nothing; an empty filter would admit all.
        const bool nothingAllowed = !pathPrefixes.isEmpty() && allowed.isEmpty();
        const LocalEmbeddings::Scored list =
            nothingAllowed ? LocalEmbeddings::Scored() : m_d.embeddings.topKFiltered(q, depth, allowed);
        float top = 0;
        for (const auto &pair : list) {
            if (pair.second >= kCosineFloor)
                top = std::max(top, pair.second);
        }
        const double cmax = std::max(kNormFloor, double(top));
        const double weight = lexicalRan ? kEmbeddingWeightWithBm25 : kEmbeddingWeightAlone;
        for (qsizetype i = 0; i < list.size(); ++i) {
            const auto &[id, cosine] = list.at(i);
            // Written as a negated comparison so that a NaN cosine is dropped too. A dropped entry
            // gets neither a score nor a rank.
            if (!(cosine >= kCosineFloor))
                continue;
            if (!passesPrefixes(m_d.chunks.value(id).path, pathPrefixes))
                continue;
            score[id] += weight * double(cosine) / cmax;
            embeddingRank[id] = int(i + 1);
        }
    }

    QSet<int> ranked(bm25Rank.keyBegin(), bm25Rank.keyEnd());
    ranked.unite(QSet<int>(embeddingRank.keyBegin(), embeddingRank.keyEnd()));
    // Goes over the union of both rankings, so a chunk found by one alone still gets that one's
    // share.
    for (const int id : std::as_const(ranked)) {
        double fused = 0;
        if (const auto it = bm25Rank.constFind(id); it != bm25Rank.cend())
            fused += 1.0 / (kFusionOffset + *it);
        if (const auto it = embeddingRank.constFind(id); it != embeddingRank.cend())
            fused += 1.0 / (kFusionOffset + *it);
        score[id] += fused * kFusionWeight;
    }

    const QString ql = q.toLower();
    const QStringList terms = ql.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const QString first = terms.isEmpty() ? QString() : terms.first();
    QList<QByteArray> termBytes;
    QList<bool> termAscii;
    // Worked out once per term, since the loop below tests them against every admitted chunk; both
    // lists share their indexes with terms.
    for (const QString &term : terms) {
        termBytes.append(term.toUtf8());
        termAscii.append(isAscii(termBytes.constLast()));
    }
    // Every chunk is visited: nothing is allocated per chunk, and a file's
    // chunks, which share its path, look at the path once.
    QString pathOf;
    QString path;
    bool pathHasFirst = false;
    for (auto it = m_d.chunks.cbegin(); it != m_d.chunks.cend(); ++it) {
        const CodeChunk &chunk = it.value();
        if (!passesPrefixes(chunk.path, pathPrefixes))
            continue;
        double boost = 0;
        // Compared with the whole query, not word by word, and an equal name gets 0.18 instead of
        // 0.10, not both.
        if (!chunk.symbol.isEmpty()) {
            if (chunk.symbol.compare(ql, Qt::CaseInsensitive) == 0)
                boost += kSymbolEqual;
            else if (chunk.symbol.contains(ql, Qt::CaseInsensitive))
                boost += kSymbolContains;
        }
        if (chunk.path != pathOf || pathOf.isNull()) {
            pathOf = chunk.path;
            path = chunk.path.toLower();
            pathHasFirst = first.size() > 3 && path.contains(first);
        }
        if (pathHasFirst)
            boost += kPathBoost;
        // Words under three characters are ignored, and one covered word earns nothing: two give
        // 0.08, three 0.12. The path counts as well as the text, and is tried first because it is
        // cheaper.
        if (terms.size() >= 2) {
            int covered = 0;
            for (qsizetype t = 0; t < terms.size(); ++t) {
                const QString &term = terms.at(t);
                if (term.size() < 3)
                    continue;
                if (path.contains(term) || chunkHolds(chunk, term, termAscii.at(t), termBytes.at(t)))
                    ++covered;
            }
            if (covered >= 2)
                boost += kTermCoverage * covered;
        }
        // This can add a chunk that neither ranking returned. Skipping zero boosts keeps the score
        // table from growing to one entry per chunk.
        if (boost > 0)
            score[it.key()] += boost;
    }

    QList<IndexSymbol> symbols;
    {
        // Held for the copy only, so the scan below does not block other users of m_stateLock.
        QMutexLocker state(&m_stateLock);
        symbols = m_symbols;
    }
    for (const IndexSymbol &symbol : std::as_const(symbols)) {
        if (!symbol.name.toLower().contains(ql))
            continue;
        // Both ends of the line range count. Every matching symbol adds its own 0.12, so a chunk
        // declaring two of them gains 0.24.
        for (auto it = m_d.chunks.cbegin(); it != m_d.chunks.cend(); ++it) {
            if (it->path == symbol.relativePath && it->startLine <= symbol.line && symbol.line <= it->endLine)
                score[it.key()] += kWorkspaceSymbolBoost;
        }
    }

    struct Ranked {
        int id;
        double score;
    };
    QList<Ranked> order;
    order.reserve(score.size());
    for (auto it = score.cbegin(); it != score.cend(); ++it) {
        if (it.value() > 0)
            order.append({it.key(), it.value()});
    }
    std::sort(order.begin(), order.end(), [](const Ranked &a, const Ranked &b) { return a.score > b.score; });
    // The limit is known to be positive here, since other values returned early.
    const qsizetype n = std::min<qsizetype>(limit, order.size());
    for (qsizetype i = 0; i < n; ++i) {
        const auto chunk = m_d.chunks.constFind(order.at(i).id);
        if (chunk == m_d.chunks.cend() || chunk->path.isEmpty() || !passesPrefixes(chunk->path, pathPrefixes))
            continue;
        QString text = chunk->fullText();
        // A restored chunk not yet given its text: read from its file when that still holds it.
        if (text.isEmpty() && m_d.textless.contains(chunk->path)) {
            if (const auto lines = readIndexedLines(m_d.stamps.value(chunk->path).absPath, m_d.ngram.contentHashOf(chunk->path));
                lines && chunk->endLine <= lines->size())
                text = lines->mid(chunk->startLine - 1, chunk->endLine - chunk->startLine + 1).join(QLatin1Char('\n'));
        }
        hits.append(CodebaseHit{chunk->path, chunk->startLine, chunk->endLine, snippetOf(text, q),
                                order.at(i).score, chunk->symbol, chunk->kind, order.at(i).id});
    }
    // Released only now because the loop above still reads chunks, stamps and content hashes from
    // m_d.
    m_lock.unlock();
    return hits;
}

// An empty optional also stands for a lock not obtained or an index not built, so a caller must
// not read it as "no file matches"; that is what an empty set says.
std::optional<QSet<QString>> RetrievalEngine::grepCandidates(const QString &pattern, bool isRegex) const
{
    if (!lockForQuery())
        return std::nullopt;
    std::optional<QSet<QString>> result;
    if (m_d.indexed)
        result = m_d.ngram.candidatePaths(pattern, isRegex);
    m_lock.unlock();
    return result;
}

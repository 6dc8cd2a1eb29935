/*
 * Turns text into hashed feature vectors and ranks stored chunks by scanning the rows one by one.
 * embedText adds up words, Arabic runs and short character grams, then scales the sum to unit
 * length; chunks and queries both go through it, which is what makes their scores comparable.
 * upsertChunk packs the result into bytes before storing it. m_ids and m_vectors are parallel rows
 * and m_positions finds a row by its id, so the three must change together. A removal only blanks
 * the id; compact() closes the gaps later.
 */
#include "core/index/localembeddings.h"

#include "core/index/codechunker.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {
// Caps the character grams alone: words and Arabic runs are still taken from the whole text.
constexpr int kMaxGramChars = 8000;
// Chunk ids are never negative.
constexpr int kRemoved = -1;

// Without settings the full recipe applies. The compact one leaves out the five-character grams,
// so vectors made under the two recipes do not hold the same features.
bool compactRecipe()
{
    const AppSettings *settings = PrefRuntime::settings();
    return settings && settings->stringPref(QStringLiteral("embedding_model")) == QLatin1String("hashed_compact");
}

bool isUpper(QChar c)
{
    return c.category() == QChar::Letter_Uppercase;
}
bool isLower(QChar c)
{
    return c.category() == QChar::Letter_Lowercase;
}
bool isDigit(QChar c)
{
    return c.category() == QChar::Number_DecimalDigit;
}
} // namespace

const QRegularExpression &SearchTokens::identifierPattern()
{
    static const QRegularExpression re(QStringLiteral("[A-Za-z_][A-Za-z0-9_]{1,}"));
    return re;
}

const QRegularExpression &SearchTokens::arabicPattern()
{
    static const QRegularExpression re(QStringLiteral("[\\x{0600}-\\x{06FF}]{2,}"));
    return re;
}

// The views point into `text`, which must outlive them. A digit cannot start a match but does not
// block one either: `9ab` gives `ab`.
QList<QStringView> SearchTokens::identifiers(QStringView text)
{
    const auto starts = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
    const auto continues = [&](char16_t c) { return starts(c) || (c >= u'0' && c <= u'9'); };
    QList<QStringView> out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        if (!starts(text[i].unicode())) {
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < n && continues(text[j].unicode()))
            ++j;
        if (j - i >= 2)
            out.append(text.sliced(i, j - i));
        i = j;
    }
    return out;
}

QList<QStringView> SearchTokens::arabicRuns(QStringView text)
{
    QList<QStringView> out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const auto inBlock = [&](qsizetype k) { return text[k].unicode() >= 0x0600 && text[k].unicode() <= 0x06FF; };
        if (!inBlock(i)) {
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < n && inBlock(j))
            ++j;
        if (j - i >= 2)
            out.append(text.sliced(i, j - i));
        i = j;
    }
    return out;
}

// `parseHTTPHeader2` gives `parsehttpheader2`, `parse`, `http` and `header`. The last capital of a
// run starts the next word when a lower-case letter follows it, and the lone `2` is dropped for
// being shorter than two characters.
QStringList SearchTokens::splitIdentifier(const QString &identifier)
{
    if (identifier.size() < 2)
        return {};
    QStringList out{identifier.toLower()};
    // Split at runs of '|', '_' and '-', empty pieces dropped.
    QStringList pieces;
    // Runs one place past the end, so the last piece is closed by the same branch as the others.
    for (qsizetype i = 0, from = 0; i <= identifier.size(); ++i) {
        const bool end = i == identifier.size();
        const QChar c = end ? QChar() : identifier.at(i);
        if (end || c == u'|' || c == u'_' || c == u'-') {
            if (i > from)
                pieces.append(identifier.sliced(from, i - from));
            from = i + 1;
        }
    }
    if (pieces.size() > 1) {
        for (const QString &piece : pieces) {
            if (piece.size() >= 2)
                out.append(piece.toLower());
        }
    }
    QString word;
    const auto endWord = [&] {
        if (word.size() >= 2)
            out.append(word.toLower());
        word.clear();
    };
    for (qsizetype i = 0; i < identifier.size(); ++i) {
        const QChar c = identifier.at(i);
        if (!c.isLetterOrNumber()) {
            endWord();
            continue;
        }
        if (!word.isEmpty()) {
            const QChar p = word.back();
            const bool nextLower = i + 1 < identifier.size() && isLower(identifier.at(i + 1));
            if ((isLower(p) && isUpper(c)) || (isUpper(p) && isUpper(c) && nextLower) || (p.isLetter() && isDigit(c))
                || (isDigit(p) && c.isLetter()))
                endWord();
        }
        word.append(c);
    }
    endWord();
    // A plain word such as `index` comes out both whole and as its own only word; left in twice,
    // it would weigh double in the vector.
    out.removeDuplicates();
    return out;
}

// The slot comes from the low seven bits and the sign from bit 7, so the two
// are independent and unrelated texts do not share one sign pattern.
void LocalEmbeddings::addFeature(Vector *vector, const QString &feature, float weight)
{
    addFeatureView(vector, feature, weight);
}

void LocalEmbeddings::addFeatureView(Vector *vector, QStringView feature, float weight)
{
    if (!vector || feature.size() < 2)
        return;
    // The fixed seed sends a feature to the same slot for a chunk and for a query. A hash ending
    // in 0xC5 lands in slot 0x45 (69) and, with bit 7 set, adds its weight. The 0x7F mask ties
    // this to 128 dimensions.
    const size_t h = qHash(feature, size_t(0));
    const int slot = int(h & 0x7F);
    if (h & 0x80)
        (*vector)[slot] += weight;
    else
        (*vector)[slot] -= weight;
}

void LocalEmbeddings::normalize(Vector *vector)
{
    if (!vector)
        return;
    double sum = 0;
    for (const float v : *vector)
        sum += double(v) * double(v);
    const float norm = float(std::sqrt(sum));
    // A vector without features stays all zero instead of being divided by nothing; it then scores
    // 0 against everything.
    if (norm < 1e-8f)
        return;
    for (float &v : *vector)
        v /= norm;
}

// A plain dot product: it equals the cosine only when both vectors have been through normalize().
float LocalEmbeddings::cosine(const Vector &a, const Vector &b)
{
    double sum = 0;
    for (int i = 0; i < kDimensions; ++i)
        sum += double(a[i]) * double(b[i]);
    return float(sum);
}

LocalEmbeddings::Vector LocalEmbeddings::embedText(const QString &text)
{
    Vector v{};
    const bool full = !compactRecipe();
    for (const QStringView identifier : SearchTokens::identifiers(text)) {
        for (const QString &word : SearchTokens::splitIdentifier(identifier.toString())) {
            addFeature(&v, word, 1.0f);
            // The first four characters let related forms meet: `parser` and `parsing` share
            // `pars`, at about a third of a whole word's weight.
            if (word.size() > 5)
                addFeature(&v, word.left(4), 0.35f);
        }
    }
    for (const QStringView run : SearchTokens::arabicRuns(text))
        addFeatureView(&v, run, 1.2f);
    const QString folded = text.toCaseFolded();
    const qsizetype n = folded.size();
    if (n > 2) {
        const qsizetype bound = std::min<qsizetype>(n, kMaxGramChars);
        // The `w:` prefix makes a five-character gram a seven-character key of its own, with the
        // text copied in from index 2.
        char16_t wide[7] = {u'w', u':'};
        for (qsizetype start = 0; start + 2 < bound; ++start) {
            addFeatureView(&v, QStringView(folded).mid(start, 3), 0.15f);
            // Tested against the whole length, not the cap, so the last wide grams may reach two
            // characters past the cap but never past the text.
            if (full && start + 4 < n) {
                std::copy_n(reinterpret_cast<const char16_t *>(folded.constData()) + start, 5, wide + 2);
                addFeatureView(&v, QStringView(wide, 7), 0.12f);
            }
        }
    }
    normalize(&v);
    return v;
}

void LocalEmbeddings::clear()
{
    m_ids.clear();
    m_vectors.clear();
    m_positions.clear();
}

void LocalEmbeddings::detach()
{
    m_ids.detach();
    m_vectors.detach();
    m_positions.detach();
}

void LocalEmbeddings::reserve(qsizetype count)
{
    m_ids.reserve(count);
    m_vectors.reserve(count);
    m_positions.reserve(count);
}

QList<int> LocalEmbeddings::ids() const
{
    QList<int> live;
    live.reserve(m_positions.size());
    for (const int id : m_ids) {
        if (id != kRemoved)
            live.append(id);
    }
    return live;
}

std::optional<LocalEmbeddings::Packed> LocalEmbeddings::packedOf(int id) const
{
    const auto it = m_positions.constFind(id);
    if (it == m_positions.cend())
        return std::nullopt;
    return m_vectors.at(*it);
}

// A removal leaves a hole that compaction closes once holes are half the
// list, so removing a file's chunks costs the same at any index size.
void LocalEmbeddings::removeChunk(int id)
{
    const auto it = m_positions.constFind(id);
    if (it == m_positions.cend())
        return;
    // The vector stays in its row until compact(); a reader has to check the id first.
    m_ids[*it] = kRemoved;
    m_positions.erase(it);
    // With 100 rows, compaction starts when the live count falls to 49. Lists of 64 rows or fewer
    // keep their holes.
    if (m_ids.size() > 64 && m_positions.size() * 2 < m_ids.size())
        compact();
}

void LocalEmbeddings::compact()
{
    // `to` never passes `from`, so a row is read before it can be overwritten, and the live rows
    // keep their order.
    qsizetype to = 0;
    for (qsizetype from = 0; from < m_ids.size(); ++from) {
        const int id = m_ids.at(from);
        if (id == kRemoved)
            continue;
        if (to != from) {
            m_ids[to] = id;
            m_vectors[to] = m_vectors.at(from);
        }
        m_positions[id] = to++;
    }
    m_ids.resize(to);
    m_vectors.resize(to);
}

LocalEmbeddings::Vector LocalEmbeddings::embedChunk(const CodeChunk &chunk)
{
    // The symbol counts on top of its mentions in the text. The line break keeps its last word
    // from joining the text's first one.
    return embedText(chunk.symbol + QLatin1Char('\n') + chunk.text);
}

void LocalEmbeddings::upsertChunk(int id, const CodeChunk &chunk)
{
    upsertVector(id, embedChunk(chunk));
}

LocalEmbeddings::Packed LocalEmbeddings::pack(const Vector &vector)
{
    Packed packed;
    float top = 0;
    for (const float v : vector)
        top = std::max(top, std::abs(v));
    // An all-zero vector keeps scale 0 and zero bytes, which avoids a division by zero below.
    if (!(top > 0))
        return packed;
    // The largest component maps to 127 or -127, so the bytes cannot overflow. With a top of 0.5
    // the scale is about 0.0039, and -0.1 is stored as -25.
    packed.scale = top / 127.0f;
    for (int i = 0; i < kDimensions; ++i)
        packed.q[i] = qint8(std::lround(vector[i] / packed.scale));
    return packed;
}

float LocalEmbeddings::cosine(const Vector &a, const Packed &b)
{
    // The scale is common to all components, so it is multiplied in once at the end.
    float sum = 0;
    for (int i = 0; i < kDimensions; ++i)
        sum += a[i] * float(b.q[i]);
    return sum * b.scale;
}

void LocalEmbeddings::upsertPacked(int id, const Packed &packed)
{
    if (id == kRemoved)
        return;
    // Must come before m_ids.size() is read, since it may compact the rows. An id stored again
    // therefore moves to the end of the storage order.
    removeChunk(id);
    m_positions.insert(id, m_ids.size());
    m_ids.append(id);
    m_vectors.append(packed);
}

LocalEmbeddings::Scored LocalEmbeddings::topKFiltered(const QString &query, int k, const QSet<int> &filter) const
{
    Scored scored;
    if (k <= 0)
        return scored;
    const Vector q = embedText(query);
    // An empty filter means no restriction, not an empty result.
    for (qsizetype i = 0; i < m_ids.size(); ++i) {
        if (m_ids.at(i) == kRemoved || (!filter.isEmpty() && !filter.contains(m_ids.at(i))))
            continue;
        scored.append({m_ids.at(i), cosine(q, m_vectors.at(i))});
    }
    // Rows with equal scores come in no fixed order, and a query without features still returns up
    // to k rows, all scored 0.
    std::sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (scored.size() > k)
        scored.resize(k);
    return scored;
}

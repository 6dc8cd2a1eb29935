#include "core/index/codebaseindex.h"

#include <QThread>

#include "core/app/filebackendpaths.h"
#include "core/index/localembeddings.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cmath>
#include <future>

namespace {
constexpr int kSnippetLines = 12;
constexpr int kProgressEvery = 200;
constexpr int kMaxDirectories = 4000;
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kPathBonus = 0.35;

QStringList splitLines(const QString &text)
{
    return text.split(QLatin1Char('\n'));
}

// Term frequencies and length of a chunk's lines; symbol words weigh double.
void countTerms(CodebaseIndex::Doc &doc, const QStringList &lines, const QString &symbol, bool weighSymbol)
{
    for (const QString &line : lines) {
        for (const QString &token : CodebaseIndex::tokenize(line)) {
            doc.termFreq[token] += 1;
            doc.length += 1;
        }
    }
    if (weighSymbol && !symbol.isEmpty()) {
        for (const QString &token : CodebaseIndex::tokenize(symbol)) {
            doc.termFreq[token] += 2;
            doc.length += 1;
        }
    }
}

// The first kSnippetLines lines of `text`, as splitting and joining them gives.
QString snippetOf(const QString &text)
{
    qsizetype at = -1;
    for (int line = 0; line < kSnippetLines; ++line) {
        at = text.indexOf(QLatin1Char('\n'), at + 1);
        if (at < 0)
            return text;
    }
    return text.left(at);
}

// A document fed by the retrieval engine shares its chunk's whole text as its
// snippet (the engine holds that UTF-8 anyway), cut to its first lines when
// shown; one of the index's own rebuild keeps only those lines.
CodebaseIndex::Doc docOf(int chunkId, const CodeChunk &chunk, bool weighSymbol, bool shareText)
{
    CodebaseIndex::Doc doc;
    doc.chunkId = chunkId;
    doc.path = chunk.path;
    doc.symbol = chunk.symbol;
    doc.kind = chunk.kind;
    doc.startLine = chunk.startLine;
    doc.endLine = chunk.endLine;
    const QString text = chunk.fullText();
    const QStringList lines = splitLines(text);
    if ((shareText || lines.size() <= kSnippetLines) && !chunk.utf8.isEmpty()) {
        doc.snippet = chunk.utf8;
        doc.snippetFrom = chunk.utf8From;
        doc.snippetSize = chunk.utf8Size;
    } else if (shareText || lines.size() <= kSnippetLines)
        doc.snippet = compactUtf8(text);
    else
        doc.snippet = compactUtf8(lines.mid(0, kSnippetLines).join(QLatin1Char('\n')));
    countTerms(doc, lines, chunk.symbol, weighSymbol);
    return doc;
}
} // namespace

CodebaseIndex::CodebaseIndex(WorkspaceService *workspace, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
{
}

void CodebaseIndex::setWorkspace(WorkspaceService *workspace)
{
    m_workspace.store(workspace);
    m_ready.store(false);
}

int CodebaseIndex::documentCount() const
{
    QMutexLocker lock(&m_lock);
    return liveCountLocked();
}

int CodebaseIndex::liveCountLocked() const
{
    return int(std::count_if(m_docs.cbegin(), m_docs.cend(), [](const Doc &d) { return !d.removed; }));
}

void CodebaseIndex::clearLocked()
{
    m_docs.clear();
    m_termIds.clear();
    m_termPostings.clear();
    m_chunkToDoc.clear();
    m_ready.store(false);
    m_avgDl = 1.0;
}

void CodebaseIndex::clearDocs()
{
    QMutexLocker lock(&m_lock);
    clearLocked();
}

void CodebaseIndex::takeDocs(CodebaseIndex &other)
{
    if (&other == this)
        return;
    QMutexLocker lock(&m_lock);
    QMutexLocker otherLock(&other.m_lock);
    m_docs.swap(other.m_docs);
    m_termIds.swap(other.m_termIds);
    m_termPostings.swap(other.m_termPostings);
    m_chunkToDoc.swap(other.m_chunkToDoc);
    std::swap(m_avgDl, other.m_avgDl);
    const bool ready = m_ready.load();
    m_ready.store(other.m_ready.load());
    other.m_ready.store(ready);
}

void CodebaseIndex::upsertChunk(int chunkId, const CodeChunk &chunk)
{
    upsertDoc(chunkId, docFor(chunk));
}

CodebaseIndex::Doc CodebaseIndex::docFor(const CodeChunk &chunk)
{
    return docOf(-1, chunk, true, true);
}

void CodebaseIndex::upsertDoc(int chunkId, Doc doc)
{
    QMutexLocker lock(&m_lock);
    const auto it = m_chunkToDoc.constFind(chunkId);
    if (it != m_chunkToDoc.cend())
        dropDocAt(*it);
    doc.chunkId = chunkId;
    if (doc.length > 0)
        addDoc(std::move(doc));
}

void CodebaseIndex::removeChunk(int chunkId)
{
    QMutexLocker lock(&m_lock);
    const auto it = m_chunkToDoc.constFind(chunkId);
    if (it != m_chunkToDoc.cend())
        dropDocAt(*it);
}

void CodebaseIndex::dropSnippets(const QList<int> &chunkIds)
{
    QMutexLocker lock(&m_lock);
    for (const int chunkId : chunkIds) {
        if (const auto it = m_chunkToDoc.constFind(chunkId); it != m_chunkToDoc.cend()) {
            Doc &doc = m_docs[*it];
            doc.snippet = QByteArray();
            doc.snippetFrom = 0;
            doc.snippetSize = -1;
        }
    }
}

CodebaseIndex::DocsCopy CodebaseIndex::docsCopy() const
{
    QMutexLocker lock(&m_lock);
    return DocsCopy{m_docs, m_termIds, m_termPostings.size()};
}

void CodebaseIndex::detachDocs()
{
    QMutexLocker lock(&m_lock);
    m_docs.detach();
    m_termIds.detach();
}

CodebaseIndex::TermSnapshot CodebaseIndex::termSnapshotOf(const DocsCopy &copy)
{
    TermSnapshot out;
    out.taken = true;
    out.words.resize(copy.termCount);
    for (auto it = copy.termIds.cbegin(); it != copy.termIds.cend(); ++it) {
        if (*it >= 0 && *it < out.words.size())
            out.words[*it] = it.key();
    }
    out.byChunk.reserve(copy.docs.size());
    for (const Doc &doc : std::as_const(copy.docs)) {
        if (!doc.removed && doc.chunkId >= 0)
            out.byChunk.insert(doc.chunkId, TermCounts{doc.length, doc.terms});
    }
    return out;
}

void CodebaseIndex::restoreDocs(const QStringList &words, QList<Doc> docs)
{
    QMutexLocker lock(&m_lock);
    // None to drop in an empty index (a relaunch).
    for (qsizetype d = 0; d < docs.size() && !m_chunkToDoc.isEmpty(); ++d) {
        const auto old = m_chunkToDoc.constFind(docs.at(d).chunkId);
        if (old != m_chunkToDoc.cend())
            dropDocAt(*old);
    }
    // A document with a word out of the table or a count below 1 is left out;
    // the others' words are put in order, on every core.
    const auto check = [&docs](qsizetype wordCount) {
        QtConcurrent::blockingMap(docs, [wordCount](Doc &doc) {
            bool valid = doc.length > 0;
            for (const auto &[term, count] : std::as_const(doc.terms)) {
                if (!valid || term < 0 || term >= wordCount || count <= 0) {
                    valid = false;
                    break;
                }
            }
            if (!valid) {
                doc.length = 0;
                return;
            }
            std::sort(doc.terms.begin(), doc.terms.end());
        });
    };
    // Each document's place; then the lists sized and filled on every core,
    // every list in document order.
    QList<int> placeOf(docs.size(), -1);
    const auto fillLists = [&] {
        int next = int(m_docs.size());
        for (qsizetype d = 0; d < docs.size(); ++d)
            placeOf[d] = docs.at(d).length > 0 ? next++ : -1;
        const qsizetype terms = m_termPostings.size();
        const qsizetype parts = std::clamp<qsizetype>(QThread::idealThreadCount(), 1, 8);
        QList<qsizetype> ranges;
        for (qsizetype p = 0; p < parts; ++p)
            ranges.append(p);
        // Taken once: no list of lists is detached while the cores fill it.
        QList<int> *const lists = m_termPostings.data();
        // Each core counts the words of its own range of documents; then each
        // list is sized once and every core writes its documents' places into
        // the part of each list that the ranges before it leave free.
        QList<QList<int>> at(parts);
        const auto docsOf = [&](qsizetype part) {
            return std::pair<qsizetype, qsizetype>{docs.size() * part / parts, docs.size() * (part + 1) / parts};
        };
        QList<int *> places(terms, nullptr);
        // Its own thread, not the shared pool, as it waits on the pool's work.
        std::future<void> filled = std::async(std::launch::async, [&] {
            QtConcurrent::blockingMap(ranges, [&](qsizetype part) {
                QList<int> &counts = at[part];
                counts.resize(terms, 0);
                const auto [from, to] = docsOf(part);
                for (qsizetype d = from; d < to; ++d) {
                    if (placeOf.at(d) < 0)
                        continue;
                    for (const auto &[term, count] : docs.at(d).terms)
                        ++counts[term];
                }
            });
            QtConcurrent::blockingMap(ranges, [&](qsizetype part) {
                for (qsizetype t = terms * part / parts; t < terms * (part + 1) / parts; ++t) {
                    qsizetype next = lists[t].size();
                    for (qsizetype p = 0; p < parts; ++p) {
                        const int n = at[p][t];
                        at[p][t] = int(next);
                        next += n;
                    }
                    // Reserved first: a resize alone leaves room to grow,
                    // which the squeeze after the restore gives back list by list.
                    if (next > lists[t].size()) {
                        lists[t].reserve(next);
                        lists[t].resize(next);
                    }
                    places[t] = lists[t].data();
                }
            });
            QtConcurrent::blockingMap(ranges, [&](qsizetype part) {
                QList<int> &next = at[part];
                const auto [from, to] = docsOf(part);
                for (qsizetype d = from; d < to; ++d) {
                    if (placeOf.at(d) < 0)
                        continue;
                    for (const auto &[term, count] : docs.at(d).terms)
                        places[term][next[term]++] = placeOf.at(d);
                }
            });
        });
        // Meanwhile each chunk's document is noted; the documents themselves move in after.
        m_chunkToDoc.reserve(m_chunkToDoc.size() + docs.size());
        for (qsizetype d = 0; d < docs.size(); ++d) {
            if (placeOf.at(d) >= 0 && docs.at(d).chunkId >= 0)
                m_chunkToDoc.insert(docs.at(d).chunkId, placeOf.at(d));
        }
        filled.wait();
    };
    const auto appendDocs = [&] {
        // Every one kept, into none (a relaunch): the list itself moves in.
        if (m_docs.isEmpty() && std::all_of(placeOf.cbegin(), placeOf.cend(), [](int place) { return place >= 0; })) {
            QtConcurrent::blockingMap(docs, [](Doc &doc) { doc.termFreq = QHash<QString, int>(); });
            m_docs = std::move(docs);
            return;
        }
        m_docs.reserve(m_docs.size() + docs.size());
        for (qsizetype d = 0; d < docs.size(); ++d) {
            if (placeOf.at(d) < 0)
                continue;
            Doc &doc = docs[d];
            doc.termFreq = QHash<QString, int>();
            m_docs.append(std::move(doc));
        }
    };
    // Into an empty index (a relaunch) each stored word keeps its number, and
    // the table of numbers is made on another core while the lists are filled.
    if (m_termIds.isEmpty() && m_termPostings.isEmpty() && m_docs.isEmpty()) {
        m_termPostings.resize(words.size());
        std::future<void> numbered = std::async(std::launch::async, [this, &words] {
            m_termIds.reserve(words.size());
            for (qsizetype i = 0; i < words.size(); ++i)
                m_termIds.insert(words.at(i), int(i));
        });
        check(words.size());
        fillLists();
        numbered.wait();
        if (m_termIds.size() == words.size()) {
            appendDocs();
            return;
        }
        // A word stored twice: numbered as below instead.
        m_termIds.clear();
        m_termPostings.clear();
        m_chunkToDoc.clear();
    }
    // Each stored word is numbered once and the documents' words renumbered.
    QList<int> ownId(words.size(), -1);
    m_termIds.reserve(m_termIds.size() + words.size());
    for (qsizetype i = 0; i < words.size(); ++i) {
        auto found = m_termIds.constFind(words.at(i));
        if (found == m_termIds.cend()) {
            found = m_termIds.insert(words.at(i), int(m_termPostings.size()));
            m_termPostings.append(QList<int>());
        }
        ownId[i] = *found;
    }
    QtConcurrent::blockingMap(docs, [&ownId](Doc &doc) {
        bool valid = doc.length > 0;
        for (auto &[term, count] : doc.terms) {
            if (!valid || term < 0 || term >= ownId.size() || count <= 0) {
                valid = false;
                break;
            }
            term = ownId.at(term);
        }
        if (!valid) {
            doc.length = 0;
            return;
        }
        std::sort(doc.terms.begin(), doc.terms.end());
    });
    fillLists();
    appendDocs();
}

void CodebaseIndex::finalizeAfterIncremental()
{
    QMutexLocker lock(&m_lock);
    recomputeAvgDl();
    // Appends leave room at the end of most lists (a third of them after a build).
    for (QList<int> &posting : m_termPostings) {
        if (posting.capacity() > posting.size())
            posting.squeeze();
    }
}

void CodebaseIndex::addDoc(Doc doc)
{
    const int index = int(m_docs.size());
    doc.terms.clear();
    doc.terms.reserve(doc.termFreq.size());
    for (auto it = doc.termFreq.cbegin(); it != doc.termFreq.cend(); ++it) {
        auto term = m_termIds.constFind(it.key());
        if (term == m_termIds.cend()) {
            // A copy of its own: the document's words may have been counted on another core.
            term = m_termIds.insert(QString(it.key().constData(), it.key().size()), int(m_termPostings.size()));
            m_termPostings.append(QList<int>());
        }
        m_termPostings[*term].append(index);
        doc.terms.append({*term, it.value()});
    }
    std::sort(doc.terms.begin(), doc.terms.end());
    doc.termFreq = QHash<QString, int>();
    if (doc.chunkId >= 0)
        m_chunkToDoc.insert(doc.chunkId, index);
    m_docs.append(std::move(doc));
}

void CodebaseIndex::dropDocAt(int index)
{
    if (index < 0 || index >= m_docs.size() || m_docs.at(index).removed)
        return;
    Doc &doc = m_docs[index];
    for (const auto &[term, count] : std::as_const(doc.terms)) {
        if (term < 0 || term >= m_termPostings.size())
            continue;
        // Documents are only ever appended, so every posting list is ascending.
        QList<int> &posting = m_termPostings[term];
        const auto at = std::lower_bound(posting.begin(), posting.end(), index);
        if (at != posting.end() && *at == index)
            posting.erase(at);
    }
    if (doc.chunkId >= 0)
        m_chunkToDoc.remove(doc.chunkId);
    doc.removed = true;
    doc.termFreq = QHash<QString, int>();
    doc.terms = QList<QPair<int, int>>();
    doc.snippet.clear();
    doc.length = 0;
}

void CodebaseIndex::recomputeAvgDl()
{
    qint64 sum = 0;
    int count = 0;
    for (const Doc &doc : std::as_const(m_docs)) {
        if (doc.removed)
            continue;
        sum += doc.length;
        ++count;
    }
    m_avgDl = count > 0 ? double(sum) / count : 1.0;
    m_ready.store(count > 0);
}

void CodebaseIndex::indexFile(const QString &path, const QByteArray &bytes)
{
    if (!isTextContent(bytes))
        return;
    for (const CodeChunk &chunk : CodeChunker::chunkFile(path, QString::fromUtf8(bytes))) {
        Doc doc = docOf(-1, chunk, false, false);
        if (doc.length > 0)
            addDoc(std::move(doc));
    }
}

bool CodebaseIndex::isIndexableFile(const QString &path)
{
    // No suffix list: one always misses some language's sources. Whether a
    // file is text is told by its bytes (isTextContent) once it is read.
    return !path.isEmpty();
}

bool CodebaseIndex::isTextContent(QByteArrayView bytes)
{
    return !startsAsUtf16(bytes) && !bytes.first(std::min(bytes.size(), kTextSniffBytes)).contains('\0');
}

bool CodebaseIndex::startsAsUtf16(QByteArrayView bytes)
{
    return bytes.startsWith("\xff\xfe") || bytes.startsWith("\xfe\xff");
}

void CodebaseIndex::rebuild(int maxFiles, int maxBytes)
{
    QMutexLocker lock(&m_lock);
    clearLocked();
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen() || !PrefRuntime::indexingEnabled() || !PrefRuntime::grepIndexEnabled()
        || PrefRuntime::repoBlockedByTeamPatterns(workspace->root()))
        return;
    const QString root = workspace->root();
    const QStringList roots = workspace->allRoots();
    int counter = 0;
    for (const QString &r : roots) {
        if (counter >= maxFiles)
            break;
        indexRoot(workspace, r, PathGuard::rootDisplayName(r, root, roots), maxFiles, maxBytes, &counter);
    }
    recomputeAvgDl();
    emit indexReady(liveCountLocked());
}

void CodebaseIndex::indexRoot(WorkspaceService *workspace, const QString &root, const QString &rootName, int maxFiles,
                              int maxBytes, int *counter)
{
    // Held for the walk: a backend swapped out meanwhile stays alive until it ends.
    const std::shared_ptr<IFileBackend> backend = workspace->sharedFileBackend();
    if (!backend)
        return;
    IgnoreMatcher matcher = PrefRuntime::loadWorkspaceIgnore(workspace);
    const bool local = !backend->isRemote();
    // A local read answers the size itself (it reads one byte past the most):
    // a stat per file in the walk would only repeat it.
    const FileTreeWalk::Options options{maxFiles, kMaxDirectories, true, !local};
    // Handed over as the walk goes, so a large tree is never held whole.
    FileTreeWalk::walkEach(backend.get(), root, &matcher, options, [&](const FileTreeWalk::Entry &entry) {
        if (entry.isDir || !entry.isFile || !isIndexableFile(entry.relativePath) || entry.size > maxBytes)
            return true;
        // The walk judged links when it listed; one swapped in since must not lead the read out.
        if (local && PathGuard::crossesEscapingLink(entry.absolutePath, root, true))
            return true;
        const FileIoResult read = backend->read(entry.absolutePath, 0, qint64(maxBytes) + 1);
        if (!read.ok || read.data.isEmpty() || read.data.size() > maxBytes || !isTextContent(read.data))
            return true;
        indexFile(PathGuard::displayPath(rootName, entry.relativePath), read.data);
        ++*counter;
        if (*counter % kProgressEvery == 0)
            emit indexProgress(*counter, maxFiles);
        return *counter < maxFiles;
    });
}

QStringList CodebaseIndex::tokenize(const QString &text)
{
    QStringList tokens;
    for (const QStringView identifier : SearchTokens::identifiers(text))
        tokens += SearchTokens::splitIdentifier(identifier.toString());
    for (const QStringView run : SearchTokens::arabicRuns(text))
        tokens.append(run.toString());
    tokens.removeDuplicates();
    return tokens;
}

QList<CodebaseHit> CodebaseIndex::search(const QString &query, int limit, const QStringList &pathPrefixes) const
{
    QMutexLocker lock(&m_lock);
    QList<CodebaseHit> hits;
    if (!m_ready.load() || query.trimmed().isEmpty() || limit <= 0)
        return hits;
    const QStringList tokens = tokenize(query);
    if (tokens.isEmpty())
        return hits;
    const int live = liveCountLocked();
    QHash<int, double> scores;
    for (const QString &token : tokens) {
        const auto term = m_termIds.constFind(token);
        if (term == m_termIds.cend() || m_termPostings.at(*term).isEmpty())
            continue;
        const QList<int> &posting = m_termPostings.at(*term);
        const double df = double(posting.size());
        const double idf = std::log((live - df + 0.5) / (df + 0.5) + 1.0);
        for (const int d : posting) {
            if (d < 0 || d >= m_docs.size() || m_docs.at(d).removed)
                continue;
            const Doc &doc = m_docs.at(d);
            if (!pathPrefixes.isEmpty()
                && std::none_of(pathPrefixes.cbegin(), pathPrefixes.cend(),
                                [&](const QString &prefix) { return doc.path.startsWith(prefix); }))
                continue;
            const auto held = std::lower_bound(doc.terms.cbegin(), doc.terms.cend(), QPair<int, int>(*term, 0));
            const double tf = held != doc.terms.cend() && held->first == *term ? held->second : 0;
            scores[d] += tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * doc.length / m_avgDl)) * idf;
        }
    }
    struct Ranked {
        int doc;
        double score;
    };
    QList<Ranked> ranked;
    ranked.reserve(scores.size());
    for (auto it = scores.cbegin(); it != scores.cend(); ++it) {
        const Doc &doc = m_docs.at(it.key());
        const QString path = doc.path.toLower();
        const QString symbol = doc.symbol.toLower();
        double score = it.value();
        if (std::any_of(tokens.cbegin(), tokens.cend(),
                        [&](const QString &t) { return path.contains(t) || symbol.contains(t); }))
            score += kPathBonus;
        ranked.append({it.key(), score});
    }
    // Equal scores keep the order in which their documents were added.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        return a.score > b.score || (a.score == b.score && a.doc < b.doc);
    });
    const qsizetype take = std::min<qsizetype>(limit, ranked.size());
    for (qsizetype i = 0; i < take; ++i) {
        const Doc &doc = m_docs.at(ranked.at(i).doc);
        hits.append(CodebaseHit{doc.path, doc.startLine, doc.endLine,
                                snippetOf(QString::fromUtf8(doc.snippetSize < 0 ? QByteArrayView(doc.snippet)
                                                                                 : QByteArrayView(doc.snippet).sliced(
                                                                                       doc.snippetFrom, doc.snippetSize))),
                                ranked.at(i).score,
                                doc.symbol, doc.kind, doc.chunkId});
    }
    return hits;
}

QJsonArray CodebaseIndex::searchJson(const QString &query, int limit, const QStringList &pathPrefixes) const
{
    QJsonArray out;
    for (const CodebaseHit &hit : search(query, limit, pathPrefixes)) {
        out.append(QJsonObject{{QStringLiteral("path"), hit.path},
                               {QStringLiteral("start_line"), hit.startLine},
                               {QStringLiteral("end_line"), hit.endLine},
                               {QStringLiteral("snippet"), hit.snippet},
                               {QStringLiteral("score"), hit.score},
                               {QStringLiteral("symbol"), hit.symbol},
                               {QStringLiteral("kind"), hit.kind}});
    }
    return out;
}

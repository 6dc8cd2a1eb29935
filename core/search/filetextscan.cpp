#include "core/search/filetextscan.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/app/plainthreadpool.h"
#include "core/index/codebaseindex.h"
#include "core/index/ngramindex.h"
#include "core/workspace/ignorematcher.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {
// Files handed out but not yet merged, per scanning thread: enough to keep
// every thread busy, few enough that a search cut at its limit reads little
// past it.
constexpr qsizetype kWindowPerThread = 32;
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
constexpr qsizetype kWakeAt = 32;

// For each ASCII letter, the UTF-8 of the characters past ASCII that fold to
// it under the case folding QStringMatcher and QString::contains use (the
// Kelvin sign to "k", the long s to "s"). Worked out from Qt's own tables, so
// it cannot drift from them.
const std::array<QList<QByteArray>, 128> &asciiFoldSources()
{
    static const std::array<QList<QByteArray>, 128> sources = [] {
        std::array<QList<QByteArray>, 128> found{};
        // Case pairs exist in the first two planes only.
        for (char32_t c = 0x80; c < 0x20000; ++c) {
            if (c >= 0xD800 && c < 0xE000)
                continue;
            const char32_t folded = QChar::toCaseFolded(c);
            if (folded < 128)
                found[folded].append(QString::fromUcs4(&c, 1).toUtf8());
        }
        return found;
    }();
    return sources;
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

// `in` with ASCII capitals lowered into `out`; answers whether any byte is
// past ASCII.
bool lowerInto(QByteArrayView in, QByteArray &out)
{
    out.resize(in.size());
    const auto *src = reinterpret_cast<const unsigned char *>(in.data());
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    const qsizetype size = in.size();
    qsizetype i = 0;
    unsigned high = 0;
#ifdef __SSE2__
    // Sixteen bytes a step: every file passes through here.
    const __m128i beforeA = _mm_set1_epi8('A' - 1);
    const __m128i afterZ = _mm_set1_epi8('Z' + 1);
    const __m128i bit = _mm_set1_epi8(0x20);
    __m128i seen = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        seen = _mm_or_si128(seen, v);
        // Signed compares: bytes past ASCII are negative and never capitals.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
    }
    high = unsigned(_mm_movemask_epi8(seen));
#endif
    for (; i < size; ++i) {
        const unsigned char c = src[i];
        high |= c & 0x80;
        dst[i] = c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0);
    }
    return high != 0;
}

bool holdsBytes(QByteArrayView haystack, QByteArrayView needle)
{
    if (needle.isEmpty())
        return true;
#ifdef __GLIBC__
    return ::memmem(haystack.data(), size_t(haystack.size()), needle.data(), size_t(needle.size())) != nullptr;
#else
    return std::search(haystack.begin(), haystack.end(),
                       std::boyer_moore_horspool_searcher(needle.begin(), needle.end()))
        != haystack.end();
#endif
}

// Whether `needle` (lowered) is in `haystack` with its ASCII capitals
// lowered, a block at a time, so that the lowered copy stays in the cache.
// `nonAscii` is set once a byte past ASCII is seen: on a miss, after every byte.
bool holdsLowered(QByteArrayView haystack, QByteArrayView needle, QByteArray &block, bool *nonAscii)
{
    constexpr qsizetype kBlockBytes = qsizetype(64) << 10;
    const qsizetype overlap = std::max<qsizetype>(needle.size() - 1, 0);
    for (qsizetype at = 0;; at += kBlockBytes) {
        const qsizetype end = std::min(haystack.size(), at + kBlockBytes + overlap);
        if (lowerInto(haystack.sliced(at, end - at), block))
            *nonAscii = true;
        if (holdsBytes(block, needle))
            return true;
        if (end == haystack.size())
            return false;
    }
}

QString snippetOf(QStringView line)
{
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line.toString();
}

int scanThreads()
{
    // Each thread may hold a whole file and its decoded text: a few suffice.
    static const int threads = std::clamp(QThread::idealThreadCount(), 1, 8);
    return threads;
}

PlainThreadPool &scanPool()
{
    // Its own pool: searches run on the global one and wait here. Plain
    // threads, as a scan out of descriptors must still answer.
    static PlainThreadPool *const pool = new PlainThreadPool(scanThreads(), "SearchScan");
    return *pool;
}
}

TextScanSpec::TextScanSpec(const QString &pattern_, bool regex_, bool caseSensitive_, qint64 maxBytes_)
    : pattern(pattern_)
    , regex(regex_)
    , caseSensitive(caseSensitive_)
    // Below the top so that reading one byte past it cannot overflow.
    , maxBytes(std::clamp<qint64>(maxBytes_, 1, std::numeric_limits<qint64>::max() - 1))
{
    // Unicode classes, as ripgrep has them: \w takes "é", \d any digit.
    regexOptions = QRegularExpression::UseUnicodePropertiesOption;
    if (!caseSensitive)
        regexOptions |= QRegularExpression::CaseInsensitiveOption;
    const std::array<QList<QByteArray>, 128> &foldSources = asciiFoldSources();
    for (const QString &run : NgramIndex::extractLiterals(pattern, regex)) {
        Literal literal{QStringMatcher(run, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive), {}, {},
                        run.size()};
        const bool ascii = std::all_of(run.cbegin(), run.cend(), [](QChar c) { return c.unicode() < 128; });
        if (ascii) {
            literal.bytes = run.toLatin1();
            if (!caseSensitive) {
                for (char &c : literal.bytes) {
                    c = lowerAscii(c);
                    for (const QByteArray &source : foldSources[uchar(c)]) {
                        if (!literal.foldedFrom.contains(source))
                            literal.foldedFrom.append(source);
                    }
                }
            }
        } else if (caseSensitive) {
            // Exact in the bytes only when the text comes back whole from
            // UTF-8 and holds no replacement character, which invalid bytes
            // decode to.
            const QByteArray utf8 = run.toUtf8();
            if (!run.contains(QChar::ReplacementCharacter) && QString::fromUtf8(utf8) == run)
                literal.bytes = utf8;
        }
        literals.append(std::move(literal));
    }
}

TextFileScanner::TextFileScanner(std::shared_ptr<const TextScanSpec> spec)
    : m_spec(std::move(spec))
{
    if (m_spec->regex)
        m_regex = QRegularExpression(m_spec->pattern, m_spec->regexOptions);
}

bool TextFileScanner::lineMatches(QStringView line) const
{
    if (m_spec->regex)
        return m_regex.match(line).hasMatch();
    return line.contains(m_spec->pattern, m_spec->caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

QString TextFileScanner::replaceAll(QStringView text, const QString &replacement, int *count) const
{
    *count = 0;
    QString out;
    out.reserve(text.size());
    const Qt::CaseSensitivity cs = m_spec->caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    qsizetype start = 0;
    for (;;) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        const bool last = end < 0;
        if (last)
            end = text.size();
        const QStringView line = text.sliced(start, end - start);
        qsizetype done = 0;
        if (m_spec->regex) {
            QRegularExpressionMatchIterator it = m_regex.globalMatch(line);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                out += line.sliced(done, m.capturedStart() - done);
                out += replacement;
                done = m.capturedEnd();
                ++*count;
            }
        } else if (!m_spec->pattern.isEmpty()) {
            for (qsizetype at = line.indexOf(m_spec->pattern, 0, cs); at >= 0;
                 at = line.indexOf(m_spec->pattern, done, cs)) {
                out += line.sliced(done, at - done);
                out += replacement;
                done = at + m_spec->pattern.size();
                ++*count;
            }
        }
        out += line.sliced(done);
        if (last)
            break;
        out += QLatin1Char('\n');
        start = end + 1;
    }
    return out;
}

TextScanResult TextFileScanner::scan(const TextScanFile &file, qsizetype most, const std::atomic<bool> &stop)
{
    TextScanResult result;
    if (stop.load(std::memory_order_relaxed))
        return result;
    // As ripgrep: a link met by the walk is not followed; the file it names
    // is read where the walk finds it. A pipe or device is never opened: a
    // pipe would block the open until some writer came, a device may act on it.
    if (!file.explicitFile && file.kind == TextScanFile::Kind::Link)
        return result;
    if (file.kind == TextScanFile::Kind::Other)
        return result;
    const QByteArray path = nameBytesOf(file.absolutePath);
    if (file.kind != TextScanFile::Kind::Regular) {
#ifdef Q_OS_UNIX
        struct stat st;
        const int got = file.explicitFile ? ::stat(path.constData(), &st) : ::lstat(path.constData(), &st);
        if (got != 0 || !S_ISREG(st.st_mode))
            return result;
#else
        const QFileInfo info(file.absolutePath);
        if ((!file.explicitFile && info.isSymLink()) || !info.isFile())
            return result;
#endif
    }
    const TextScanSpec &spec = *m_spec;
    BeneathFs::ReadError error = BeneathFs::ReadError::None;
    const std::optional<QByteArray> read =
        BeneathFs::readRegularFile(-1, path, spec.maxBytes,
                                   BeneathFs::WholeFileOnly | (file.explicitFile ? unsigned(BeneathFs::FollowLinks) : 0u),
                                   &error);
    if (!read && error == BeneathFs::ReadError::Failed && IgnoreMatcher::isResourceError(errno))
        result.resourceError = errno;
    result.tooLarge = error == BeneathFs::ReadError::TooLarge;
    if (!read || !CodebaseIndex::isTextContent(*read))
        return result;
    result.read = true;
    const QByteArray &bytes = *read;
    // ripgrep drops a UTF-8 mark and reads on past a NUL in a file it is named.
    if (spec.asRipgrepNamed && (bytes.startsWith("\xef\xbb\xbf") || bytes.contains('\0'))) {
        result.unlikeRipgrep = true;
        return result;
    }

    // Every run must be in the file: told from the bytes where they can,
    // from the decoded text where only it can.
    QString text;
    bool decoded = false;
    bool nonAscii = false;
    for (const TextScanSpec::Literal &literal : spec.literals) {
        if (!literal.bytes.isEmpty()) {
            if (spec.caseSensitive) {
                if (!holdsBytes(bytes, literal.bytes))
                    return result;
                continue;
            }
            if (holdsLowered(bytes, literal.bytes, m_lowered, &nonAscii))
                continue;
            if (!nonAscii
                || std::none_of(literal.foldedFrom.cbegin(), literal.foldedFrom.cend(),
                                [&](const QByteArray &source) { return holdsBytes(bytes, source); }))
                return result;
        }
        if (!decoded) {
            text = QString::fromUtf8(bytes);
            decoded = true;
        }
        if (literal.matcher.indexIn(text) < 0)
            return result;
    }
    if (!decoded)
        text = QString::fromUtf8(bytes);

    // Lines are cut at "\n" alone and numbered from 1; the text after the
    // last "\n" is a line too, even when empty.
    const QStringView all(text);
    const auto take = [&](qsizetype number, QStringView line) {
        if (!lineMatches(line))
            return true;
        result.lines.append({int(number + 1), snippetOf(line)});
        // ripgrep gives such a line's bytes, not its text.
        if (spec.asRipgrepNamed && line.contains(QChar::ReplacementCharacter)) {
            result.unlikeRipgrep = true;
            return false;
        }
        return result.lines.size() < most;
    };
    const auto longest = std::max_element(spec.literals.cbegin(), spec.literals.cend(),
                                          [](const auto &a, const auto &b) { return a.length < b.length; });
    if (longest == spec.literals.cend()) {
        qsizetype start = 0;
        for (qsizetype number = 0;; ++number) {
            if (number % 32 == 0 && stop.load(std::memory_order_relaxed))
                break;
            qsizetype end = all.indexOf(QLatin1Char('\n'), start);
            if (end < 0)
                end = all.size();
            if (!take(number, all.sliced(start, end - start)) || end == all.size())
                break;
            start = end + 1;
        }
        return result;
    }
    // Only lines that hold the longest run can match.
    qsizetype from = 0;
    qsizetype counted = 0;
    qsizetype number = 0;
    while (from <= all.size()) {
        if (stop.load(std::memory_order_relaxed))
            break;
        const qsizetype at = longest->matcher.indexIn(all, from);
        if (at < 0)
            break;
        const qsizetype start = from + all.sliced(from, at - from).lastIndexOf(QLatin1Char('\n')) + 1;
        qsizetype end = all.indexOf(QLatin1Char('\n'), at);
        if (end < 0)
            end = all.size();
        number += std::count(all.begin() + counted, all.begin() + start, QChar(u'\n'));
        counted = start;
        if (!take(number, all.sliced(start, end - start)) || end == all.size())
            break;
        from = end + 1;
    }
    return result;
}

struct OrderedTextScan::Shared {
    struct Slot {
        TextScanFile file;
        TextScanResult result{};
        bool finished = false;
    };

    explicit Shared(std::shared_ptr<const TextScanSpec> scanSpec)
        : spec(std::move(scanSpec))
    {
    }

    // Takes the next file no thread has taken yet, scans it and puts the
    // result in its place. `lock` is held on entry and on return.
    void scanNext(std::unique_lock<std::mutex> &lock, TextFileScanner &scanner)
    {
        Slot &slot = queued[unclaimed++];
        lock.unlock();
        TextScanResult result = scanner.scan(slot.file, most.load(std::memory_order_relaxed), stop);
        lock.lock();
        slot.result = std::move(result);
        slot.finished = true;
    }

    const std::shared_ptr<const TextScanSpec> spec;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable done;
    // Files not yet merged, in walk order; those before `unclaimed` are taken.
    std::deque<Slot> queued;
    qsizetype unclaimed = 0;
    // Helpers waiting for work, and whether the caller waits for a result.
    int idle = 0;
    bool waiting = false;
    bool closing = false;
    std::atomic<bool> stop{false};
    std::atomic<qsizetype> most{std::numeric_limits<qsizetype>::max()};
};

OrderedTextScan::OrderedTextScan(std::shared_ptr<const TextScanSpec> spec, std::function<bool()> cancel, Merge merge)
    : m_shared(std::make_shared<Shared>(spec))
    , m_cancel(std::move(cancel))
    , m_merge(std::move(merge))
    , m_own(std::move(spec))
{
}

OrderedTextScan::~OrderedTextScan()
{
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->closing = true;
        m_shared->stop = true;
    }
    // Helpers still scanning hold the shared state and let it go when done.
    m_shared->work.notify_all();
}

void OrderedTextScan::stop()
{
    m_stopped = true;
    {
        // Set under the lock, so no helper misses it between its check and its wait.
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_shared->work.notify_all();
}

void OrderedTextScan::setMostLines(qsizetype most)
{
    m_shared->most.store(std::max<qsizetype>(most, 1), std::memory_order_relaxed);
}

void OrderedTextScan::startHelpers()
{
    m_helpersStarted = true;
    const int helpers = scanThreads() - 1;
    for (int i = 0; i < helpers; ++i) {
        // Each holds the shared state, so none is waited for; without a
        // thread to be had, the others and this thread take its share.
        const auto helper = [shared = m_shared] {
            TextFileScanner scanner(shared->spec);
            std::unique_lock<std::mutex> lock(shared->mutex);
            for (;;) {
                while (!shared->stop && !shared->closing && shared->unclaimed >= qsizetype(shared->queued.size())) {
                    ++shared->idle;
                    shared->work.wait(lock);
                    --shared->idle;
                }
                if (shared->stop || shared->unclaimed >= qsizetype(shared->queued.size()))
                    return;
                // Plenty left: another sleeping helper takes its share.
                if (shared->idle > 0 && qsizetype(shared->queued.size()) - shared->unclaimed >= 2 * kWakeAt)
                    shared->work.notify_one();
                shared->scanNext(lock, scanner);
                if (shared->waiting)
                    shared->done.notify_one();
            }
        };
        if (!scanPool().start(helper))
            return;
    }
}

bool OrderedTextScan::mergeReady()
{
    for (;;) {
        Shared::Slot slot;
        {
            const std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (m_shared->queued.empty() || !m_shared->queued.front().finished)
                return true;
            slot = std::move(m_shared->queued.front());
            m_shared->queued.pop_front();
            --m_shared->unclaimed;
        }
        if (!m_merge(slot.file, std::move(slot.result))) {
            stop();
            return false;
        }
    }
}

// Scans a file on this thread when one waits untaken, else waits a little
// for a helper; then merges what is ready. False once stopped.
bool OrderedTextScan::waitStep()
{
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        if (m_shared->unclaimed < qsizetype(m_shared->queued.size())) {
            m_shared->scanNext(lock, m_own);
        } else {
            m_shared->waiting = true;
            m_shared->done.wait_for(lock, kCancelPoll, [&] {
                return !m_shared->queued.empty() && m_shared->queued.front().finished;
            });
            m_shared->waiting = false;
        }
    }
    if (m_cancel && m_cancel()) {
        m_cancelled = true;
        stop();
        return false;
    }
    return mergeReady();
}

bool OrderedTextScan::add(TextScanFile file)
{
    if (m_stopped)
        return false;
    qsizetype pending = 0;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->queued.push_back(Shared::Slot{std::move(file)});
        pending = qsizetype(m_shared->queued.size());
        // Woken for a few files at a time, not for each.
        wake = m_shared->idle > 0 && pending - m_shared->unclaimed >= kWakeAt;
    }
    if (wake)
        m_shared->work.notify_one();
    if (!m_helpersStarted)
        startHelpers();
    const qsizetype window = kWindowPerThread * scanThreads();
    if (pending < window)
        return mergeReady();
    while (waitStep()) {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (qsizetype(m_shared->queued.size()) < window)
            return true;
    }
    return false;
}

void OrderedTextScan::finish()
{
    m_shared->work.notify_all();
    while (!m_stopped) {
        {
            const std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (m_shared->queued.empty())
                break;
        }
        waitStep();
    }
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->closing = true;
    }
    m_shared->work.notify_all();
}

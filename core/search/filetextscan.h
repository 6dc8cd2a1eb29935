#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringMatcher>

#include <atomic>
#include <functional>
#include <memory>

// What the built-in text search looks for. Built once per search and then
// read, never changed, by every thread that scans files.
class TextScanSpec final {
public:
    // `pattern` is taken as a regular expression when `regex`, which the
    // caller has checked to be valid.
    TextScanSpec(const QString &pattern, bool regex, bool caseSensitive, qint64 maxBytes);

    // A run of text every match holds, and how its presence in a file's
    // bytes is told before the file is decoded.
    struct Literal {
        QStringMatcher matcher;
        // Its UTF-8 bytes (ASCII-lowered when the search ignores case), or
        // empty when only the decoded text can tell.
        QByteArray bytes;
        // The UTF-8 of the letters past ASCII that fold to one of its own
        // (the Kelvin sign to "k", the long s to "s"): a miss in the bytes
        // is sure only in a file that holds none of them.
        QList<QByteArray> foldedFrom;
        qsizetype length = 0;
    };

    QString pattern;
    bool regex = false;
    bool caseSensitive = false;
    QRegularExpression::PatternOptions regexOptions;
    qint64 maxBytes = 1;
    // Set when the lines must be those ripgrep gives for the file named on
    // its command line: a file it reads otherwise (a NUL anywhere, a byte
    // order mark, a hit on a line that is not UTF-8) is not answered.
    bool asRipgrepNamed = false;
    QList<Literal> literals;
};

// A file met by the walk, or named by the search path.
struct TextScanFile {
    enum class Kind { Regular, Link, Other, Unknown };
    QString absolutePath;
    QString displayPath;
    QString name;
    Kind kind = Kind::Unknown;
    // Named by the search path: a link is read as the file it names.
    bool explicitFile = false;
};

struct TextScanResult {
    // Read and taken for text.
    bool read = false;
    // Not read: larger than the most bytes the search reads of a file.
    bool tooLarge = false;
    // Not read for want of the process's resources (IgnoreMatcher::isResourceError): the errno.
    int resourceError = 0;
    // Read, but ripgrep would not give these lines (TextScanSpec::asRipgrepNamed).
    bool unlikeRipgrep = false;
    QList<QPair<int, QString>> lines; // line number from 1, the line without its end
};

// Reads one file and finds its matching lines: the bytes are checked for the
// literal runs first, and only a file that holds them is decoded; only lines
// that hold a run are matched. Not shared between threads (the expression is
// its own).
class TextFileScanner final {
public:
    explicit TextFileScanner(std::shared_ptr<const TextScanSpec> spec);

    // At most `most` lines are kept; a set `stop` ends the scan early with
    // what it has.
    [[nodiscard]] TextScanResult scan(const TextScanFile &file, qsizetype most, const std::atomic<bool> &stop);

    // `text` with every match replaced by `replacement`, taken verbatim,
    // found as the scan finds them: line by line (cut at "\n" alone, so the
    // "\r" of a CRLF line is part of it, as for ripgrep), with the same
    // expression options. `count` receives the number replaced.
    [[nodiscard]] QString replaceAll(QStringView text, const QString &replacement, int *count) const;

private:
    [[nodiscard]] bool lineMatches(QStringView line) const;

    std::shared_ptr<const TextScanSpec> m_spec;
    QRegularExpression m_regex;
    QByteArray m_lowered;
};

// Scans the files handed to it, in walk order, on several threads and hands
// their results to `merge` in that same order on the calling thread, so a
// search cut at its limit stops where a scan one file at a time would have.
// Only the calling thread calls `cancel` and `merge`.
class OrderedTextScan final {
public:
    // Answers false to stop the scan (the limit is reached).
    using Merge = std::function<bool(const TextScanFile &, TextScanResult &&)>;

    OrderedTextScan(std::shared_ptr<const TextScanSpec> spec, std::function<bool()> cancel, Merge merge);
    ~OrderedTextScan();
    OrderedTextScan(const OrderedTextScan &) = delete;
    OrderedTextScan &operator=(const OrderedTextScan &) = delete;

    // False once the scan has stopped: merged to its end or cancelled.
    bool add(TextScanFile file);
    // Waits until every file added is merged, or the scan stops.
    void finish();
    [[nodiscard]] bool cancelled() const { return m_cancelled; }
    // The most lines a file still needs to give, read by scans as they start.
    void setMostLines(qsizetype most);

private:
    struct Shared;
    void startHelpers();
    void stop();
    bool mergeReady();
    bool waitStep();

    std::shared_ptr<Shared> m_shared;
    std::function<bool()> m_cancel;
    Merge m_merge;
    TextFileScanner m_own;
    bool m_helpersStarted = false;
    bool m_stopped = false;
    bool m_cancelled = false;
};

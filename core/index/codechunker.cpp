/*
 * Cuts a file's text into line-range chunks that carry the declaration they begin at. The path's
 * suffix gives a language, the language picks line patterns, and each match becomes a span running
 * up to the next match of the same pattern; the spans are then sorted by start line and written
 * out in pieces of about kPieceChars. Class and function spans are found apart, so a method's
 * lines can lie both in its class's chunk and in its own. Text without a match goes out as
 * overlapping windows. Line numbers in chunks are 1-based and inclusive.
 */
#include "core/index/codechunker.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {
// A soft bound in UTF-16 units, newlines included: emitRange closes a piece after the line that
// reaches it, so one long line can make a much larger piece.
constexpr int kPieceChars = 4000;
constexpr int kWindowLines = 80;
// Smaller than kWindowLines, so neighbouring windows share 80 - 64 = 16 lines, and a run of up to
// 16 lines cut by one window's end is whole in the next.
constexpr int kWindowStep = 64;

struct Span {
    int start = 1;
    int end = 1;
    QString symbol;
    QString kind;
};

QString langFromSuffix(const QString &suffix)
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        const auto add = [&t](std::initializer_list<const char *> suffixes, const char *language) {
            for (const char *s : suffixes)
                t.insert(QLatin1String(s), QLatin1String(language));
        };
        add({"py"}, "python");
        add({"js", "jsx", "mjs", "cjs"}, "javascript");
        add({"ts", "tsx"}, "typescript");
        add({"c", "h", "cc", "hh", "cpp", "cxx", "hpp", "mm"}, "cpp");
        add({"rs"}, "rust");
        add({"go"}, "go");
        add({"java", "kt"}, "java");
        add({"md", "mdc"}, "markdown");
        add({"proto"}, "protobuf");
        return t;
    }();
    // A suffix outside the table is its own language name: "css" stays "css", for which
    // patternsFor has no patterns, so such a file is cut into windows.
    return table.value(suffix, suffix);
}

// Patterns per language: class, function (markdown: one section pattern).
struct Patterns {
    const QRegularExpression *classRe = nullptr;
    const QRegularExpression *fnRe = nullptr;
    const QRegularExpression *sectionRe = nullptr;
};

Patterns patternsFor(const QString &language)
{
    static const QRegularExpression pyClass(QStringLiteral(R"(^[ \t]*class\s+(\w+))"));
    static const QRegularExpression pyDef(QStringLiteral(R"(^[ \t]*(?:async\s+)?def\s+(\w+))"));
    static const QRegularExpression jsClass(QStringLiteral(R"(^[ \t]*(?:export\s+)?(?:default\s+)?class\s+(\w+))"));
    static const QRegularExpression jsFn(QStringLiteral(
        R"(^[ \t]*(?:export\s+)?(?:async\s+)?(?:function\s+(\w+)|(?:const|let|var)\s+(\w+)\s*=))"));
    static const QRegularExpression classRe(QStringLiteral(
        R"(^[ \t]*(?:export\s+|template\s*<[^>]+>\s*)?(?:class|struct|enum(?:\s+class)?)\s+(\w+))"));
    static const QRegularExpression fnRe(QStringLiteral(R"(^[ \t]*(?:[A-Za-z_][\w:<>,\s\*&]*\s+)([A-Za-z_]\w*)\s*\()"));
    static const QRegularExpression hd(QStringLiteral(R"(^[ \t]*#{1,6}\s+(.+)$)"));
    if (language == QLatin1String("python"))
        return {&pyClass, &pyDef, nullptr};
    if (language == QLatin1String("javascript") || language == QLatin1String("typescript"))
        return {&jsClass, &jsFn, nullptr};
    if (language == QLatin1String("cpp") || language == QLatin1String("java") || language == QLatin1String("rust")
        || language == QLatin1String("go") || language == QLatin1String("protobuf"))
        return {&classRe, &fnRe, nullptr};
    if (language == QLatin1String("markdown"))
        return {nullptr, nullptr, &hd};
    return {};
}

QList<Span> spansFromRegex(const QStringList &lines, const QRegularExpression &pattern, const QString &kind)
{
    QList<QPair<int, QString>> matches;
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = pattern.match(lines.at(i));
        if (!m.hasMatch())
            continue;
        QString symbol = m.captured(1);
        // The JavaScript function pattern has one group per alternative: `function run` fills the
        // first, `const run =` the second.
        if (symbol.isEmpty())
            symbol = m.captured(2);
        matches.append({i, symbol});
    }
    QList<Span> spans;
    const int n = int(lines.size());
    for (qsizetype k = 0; k < matches.size(); ++k) {
        // The next match's 0-based index is also the 1-based number of the line before it: matches
        // at indexes 4 and 9 of 30 lines give the spans 5..9 and 10..30.
        const int end = k + 1 < matches.size() ? matches.at(k + 1).first : n; // endBeforeNext
        spans.append(Span{matches.at(k).first + 1, end, matches.at(k).second, kind});
    }
    return spans;
}

QString joinLines(const QStringList &lines, int first, int last)
{
    return lines.mid(first - 1, last - first + 1).join(QLatin1Char('\n'));
}

void emitRange(QList<CodeChunk> &out, const QString &path, const QString &language, const QStringList &lines,
               int from, int to, const QString &symbol, const QString &kind)
{
    const int n = int(lines.size());
    int first = std::min(from, n);
    if (first <= 0)
        first = 1;
    int last = std::min(to, n);
    if (last < first)
        last = first;
    const auto emitPiece = [&](int start, int end, const QString &text) {
        CodeChunk chunk{path, start, end, text, symbol, kind, language, {}, 0, -1};
        out.append(std::move(chunk));
    };
    QStringList buffer;
    int pieceStart = first;
    qsizetype count = 0;
    for (int line = first; line <= last; ++line) {
        buffer.append(lines.at(line - 1));
        count += lines.at(line - 1).size() + 1;
        // The last line never closes a piece here, so the tail below has at least one line and can
        // end at `last`.
        if (count >= kPieceChars && line < last) {
            emitPiece(pieceStart, line, buffer.join(QLatin1Char('\n')));
            buffer.clear();
            pieceStart = line + 1;
            count = 0;
        }
    }
    if (!buffer.isEmpty()) {
        const QString text = buffer.join(QLatin1Char('\n'));
        // A tail of blank lines is dropped, so empty lines above the first declaration make no
        // chunk.
        if (!text.trimmed().isEmpty())
            emitPiece(pieceStart, last, text);
    }
}

QList<CodeChunk> fallbackWindows(const QString &path, const QString &language, const QStringList &lines)
{
    QList<CodeChunk> out;
    const int n = int(lines.size());
    for (int o = 0; o < n; o += kWindowStep) {
        const int last = std::min(n, o + kWindowLines);
        out.append(CodeChunk{path, o + 1, last, joinLines(lines, o + 1, last), QString(), QStringLiteral("window"),
                             language, {}, 0, -1});
        // Stops at the window that reaches the end, or a last one would repeat its tail: 100 lines
        // give 1..80 and 65..100.
        if (last == n)
            break;
    }
    return out;
}
} // namespace

QString CodeChunker::languageForPath(const QString &path)
{
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return langFromSuffix(dot < 0 ? QString() : name.mid(dot + 1).toLower());
}

QList<CodeChunk> CodeChunker::chunkFile(const QString &path, const QString &text)
{
    const QString language = languageForPath(path);
    // Gives at least one line even for empty text, which then becomes a single window 1..1.
    const QStringList lines = text.split(QLatin1Char('\n'));
    const Patterns patterns = patternsFor(language);
    QList<Span> spans;
    if (patterns.sectionRe) {
        spans = spansFromRegex(lines, *patterns.sectionRe, QStringLiteral("section"));
    } else if (patterns.classRe) {
        spans = spansFromRegex(lines, *patterns.classRe, QStringLiteral("class"));
        spans += spansFromRegex(lines, *patterns.fnRe, QStringLiteral("function"));
    }
    if (spans.isEmpty())
        return fallbackWindows(path, language, lines);
    // Stable, so when one line matches both patterns the class span, appended first, stays ahead
    // of the function span.
    std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    QList<CodeChunk> out;
    int cursor = 1;
    for (const Span &span : std::as_const(spans)) {
        // Spans of one pattern follow each other without a gap to the file's end, so this holds
        // only for lines above the first span.
        if (span.start > cursor)
            emitRange(out, path, language, lines, cursor, span.start - 1, QString(), QStringLiteral("preamble"));
        emitRange(out, path, language, lines, span.start, span.end, span.symbol, span.kind);
        cursor = span.end + 1;
    }
    return out;
}

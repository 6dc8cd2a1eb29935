#include "core/git/textdiff.h"

#include <QCoreApplication>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace {

struct Op {
    QChar kind;
    QString text;
    int oldLine = 0;
    int newLine = 0;
};

constexpr int kLcsLineLimit = 900;
constexpr int kGreedyWindow = 32;

QStringList splitKeep(const QString &text)
{
    if (text.isEmpty())
        return {};
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

QList<Op> lcsDiff(const QStringList &oldLines, const QStringList &newLines)
{
    const int n = int(oldLines.size());
    const int m = int(newLines.size());
    const int width = m + 1;
    std::vector<int> table(size_t(n + 1) * size_t(width), 0);
    const auto at = [&](int i, int j) -> int & { return table[size_t(i) * size_t(width) + size_t(j)]; };
    for (int i = n - 1; i >= 0; --i) {
        for (int j = m - 1; j >= 0; --j)
            at(i, j) = oldLines.at(i) == newLines.at(j) ? at(i + 1, j + 1) + 1 : qMax(at(i + 1, j), at(i, j + 1));
    }

    QList<Op> ops;
    ops.reserve(n + m);
    int i = 0;
    int j = 0;
    while (i < n && j < m) {
        if (oldLines.at(i) == newLines.at(j)) {
            ops.append({QLatin1Char(' '), oldLines.at(i), i + 1, j + 1});
            ++i;
            ++j;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            ops.append({QLatin1Char('+'), newLines.at(j), i, j + 1});
            ++j;
        } else {
            ops.append({QLatin1Char('-'), oldLines.at(i), i + 1, j});
            ++i;
        }
    }
    for (; i < n; ++i)
        ops.append({QLatin1Char('-'), oldLines.at(i), i + 1, j});
    for (; j < m; ++j)
        ops.append({QLatin1Char('+'), newLines.at(j), i, j + 1});
    return ops;
}

QString hunks(const QList<Op> &ops)
{
    QString out;
    const qsizetype count = ops.size();
    const auto isContext = [&](qsizetype k) { return ops.at(k).kind == QLatin1Char(' '); };
    qsizetype pos = 0;
    while (pos < count) {
        qsizetype c = pos;
        while (c < count && isContext(c))
            ++c;
        if (c >= count)
            break;
        const qsizetype start = qMax<qsizetype>(c - 3, 0);
        qsizetype r = c;
        while (r < count) {
            if (!isContext(r)) {
                ++r;
                continue;
            }
            qsizetype k = 0;
            while (r + k < count && isContext(r + k))
                ++k;
            if (r + k >= count || k > 5) {
                r += 3;
                break;
            }
            r += k;
        }
        const qsizetype end = qMin(r, count);

        int oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
        for (qsizetype k = start; k < end; ++k) {
            const Op &op = ops.at(k);
            if (op.kind != QLatin1Char('+')) {
                if (oldCount++ == 0)
                    oldStart = op.oldLine;
            }
            if (op.kind != QLatin1Char('-')) {
                if (newCount++ == 0)
                    newStart = op.newLine;
            }
        }
        if (oldCount == 0)
            oldStart = 1;
        if (newCount == 0)
            newStart = 1;
        out += QStringLiteral("@@ -%1,%2 +%3,%4 @@\n").arg(oldStart).arg(oldCount).arg(newStart).arg(newCount);
        for (qsizetype k = start; k < end; ++k) {
            out += ops.at(k).kind;
            out += ops.at(k).text;
            out += QLatin1Char('\n');
        }
        pos = end;
        while (pos < count && isContext(pos))
            ++pos;
    }
    return out;
}

void appendLine(QString &out, QChar kind, const QString &text)
{
    out += kind;
    out += text;
    out += QLatin1Char('\n');
}

QString greedyListing(const QStringList &oldLines, const QStringList &newLines)
{
    QString out;
    const qsizetype n = oldLines.size();
    const qsizetype m = newLines.size();
    qsizetype o = 0;
    qsizetype i = 0;
    while (true) {
        if (o >= n) {
            for (; i < m; ++i)
                appendLine(out, QLatin1Char('+'), newLines.at(i));
            return out;
        }
        if (i < m && oldLines.at(o) == newLines.at(i)) {
            appendLine(out, QLatin1Char(' '), oldLines.at(o));
            ++o;
            ++i;
            continue;
        }
        qsizetype foundA = -1;
        qsizetype foundB = -1;
        for (qsizetype a = 0; a < kGreedyWindow && o + a < n && foundA < 0; ++a) {
            for (qsizetype b = 0; b < kGreedyWindow && i + b < m; ++b) {
                if (oldLines.at(o + a) == newLines.at(i + b)) {
                    foundA = a;
                    foundB = b;
                    break;
                }
            }
        }
        if (foundA < 0) {
            for (; o < n; ++o)
                appendLine(out, QLatin1Char('-'), oldLines.at(o));
            for (; i < m; ++i)
                appendLine(out, QLatin1Char('+'), newLines.at(i));
            return out;
        }
        for (qsizetype k = 0; k < foundA; ++k)
            appendLine(out, QLatin1Char('-'), oldLines.at(o + k));
        for (qsizetype k = 0; k < foundB; ++k)
            appendLine(out, QLatin1Char('+'), newLines.at(i + k));
        o += foundA;
        i += foundB;
    }
}

struct LineCounts {
    int added = 0;
    int removed = 0;
};

LineCounts countLines(const QString &diff)
{
    LineCounts counts;
    for (TextDiff::LineRole role : TextDiff::lineRoles(diff.split(QLatin1Char('\n'), Qt::KeepEmptyParts))) {
        if (role == TextDiff::LineRole::Added)
            ++counts.added;
        else if (role == TextDiff::LineRole::Removed)
            ++counts.removed;
    }
    return counts;
}

} // namespace

namespace TextDiff {

QString unified(const QString &path, const QString &before, const QString &after)
{
    static const QString binary = QStringLiteral("<binary>");
    // A user reads these in place of a diff: in the window's language.
    if (before == binary || after == binary)
        return QCoreApplication::translate("TextDiff", "Binary files differ.");
    if (before == after)
        return QCoreApplication::translate("TextDiff", "No textual differences.");
    QStringList oldLines = splitKeep(before);
    QStringList newLines = splitKeep(after);
    // A new or deleted file: the line feed that ends its last line is no
    // line of its own (with both sides present the two empty ends match).
    if (oldLines.isEmpty() && newLines.size() > 1 && newLines.constLast().isEmpty())
        newLines.removeLast();
    if (newLines.isEmpty() && oldLines.size() > 1 && oldLines.constLast().isEmpty())
        oldLines.removeLast();
    const QString name = path.isEmpty() ? QStringLiteral("file") : path;
    QString out = QStringLiteral("--- a/%1\n+++ b/%1\n").arg(name);
    if (oldLines.size() <= kLcsLineLimit && newLines.size() <= kLcsLineLimit)
        out += hunks(lcsDiff(oldLines, newLines));
    else
        out += greedyListing(oldLines, newLines);
    return out;
}

QString quotedGitName(const QString &name)
{
    // git's C-style quoting (quote_c_style), with core.quotepath off as the
    // workbench asks git: only '"', '\\' and control characters need it.
    const bool plain = std::none_of(name.cbegin(), name.cend(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('"') || c == QLatin1Char('\\');
    });
    if (plain)
        return name;
    QString out = QStringLiteral("\"");
    for (QChar c : name) {
        const ushort u = c.unicode();
        static const char named[] = "abtnvfr";
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + QString(c);
        else if (u >= 7 && u <= 13)
            out += QString(QLatin1Char('\\')) + QLatin1Char(named[u - 7]);
        else if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\%1").arg(u, 3, 8, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString newFile(const QString &path, const QString &text, const QString &mode, const QString &index, bool binary)
{
    const QString a = quotedGitName(QStringLiteral("a/") + path);
    const QString b = quotedGitName(QStringLiteral("b/") + path);
    QString out = QStringLiteral("diff --git %1 %2\n").arg(a, b);
    if (!mode.isEmpty())
        out += QStringLiteral("new file mode %1\n").arg(mode);
    if (!index.isEmpty())
        out += QStringLiteral("index %1\n").arg(index);
    if (binary)
        return out + QStringLiteral("Binary files /dev/null and %1 differ\n").arg(b);
    if (text.isEmpty())
        return out;
    QStringList lines = splitKeep(text);
    const bool endsInBreak = lines.constLast().isEmpty();
    if (endsInBreak)
        lines.removeLast();
    // git ends a name holding a blank with a tab, so the line's end is clear.
    const QString tab = path.contains(QLatin1Char(' ')) ? QStringLiteral("\t") : QString();
    out += QStringLiteral("--- /dev/null\n+++ %1%2\n").arg(b, tab);
    out += lines.size() == 1 ? QStringLiteral("@@ -0,0 +1 @@\n") : QStringLiteral("@@ -0,0 +1,%1 @@\n").arg(lines.size());
    for (const QString &line : std::as_const(lines))
        appendLine(out, QLatin1Char('+'), line);
    if (!endsInBreak)
        out += QStringLiteral("\\ No newline at end of file\n");
    return out;
}

QList<LineRole> lineRoles(const QStringList &lines)
{
    QList<LineRole> roles(lines.size(), LineRole::Outside);
    bool anyHunk = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("@@"))) {
            anyHunk = true;
            break;
        }
    }

    if (!anyHunk) {
        qsizetype k = 0;
        if (k < lines.size() && lines.at(k).startsWith(QLatin1String("--- ")))
            ++k;
        if (k < lines.size() && lines.at(k).startsWith(QLatin1String("+++ ")))
            ++k;
        for (; k < lines.size(); ++k) {
            const QString &line = lines.at(k);
            if (line.startsWith(QLatin1Char('+')))
                roles[k] = LineRole::Added;
            else if (line.startsWith(QLatin1Char('-')))
                roles[k] = LineRole::Removed;
            else
                roles[k] = LineRole::Context;
        }
        return roles;
    }

    static const QRegularExpression header(QStringLiteral(R"(^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@)"));
    qint64 oldLeft = 0;
    qint64 newLeft = 0;
    for (qsizetype k = 0; k < lines.size(); ++k) {
        const QString &line = lines.at(k);
        if (oldLeft > 0 || newLeft > 0) {
            const QChar first = line.isEmpty() ? QLatin1Char(' ') : line.at(0);
            if (first == QLatin1Char('+')) {
                roles[k] = LineRole::Added;
                --newLeft;
            } else if (first == QLatin1Char('-')) {
                roles[k] = LineRole::Removed;
                --oldLeft;
            } else if (first == QLatin1Char('\\')) {
                // Belongs to neither side.
                roles[k] = LineRole::NoNewline;
            } else {
                roles[k] = LineRole::Context;
                --oldLeft;
                --newLeft;
            }
            continue;
        }
        const QRegularExpressionMatch match = header.match(line);
        if (match.hasMatch()) {
            roles[k] = LineRole::HunkHeader;
            oldLeft = match.captured(1).isEmpty() ? 1 : match.captured(1).toLongLong();
            newLeft = match.captured(2).isEmpty() ? 1 : match.captured(2).toLongLong();
        } else if (line.startsWith(QLatin1String("\\ ")) && k > 0 && roles.at(k - 1) != LineRole::Outside) {
            // The marker after a hunk's last line, once its counts ran out.
            roles[k] = LineRole::NoNewline;
        }
    }
    return roles;
}

int addedLines(const QString &diff)
{
    return countLines(diff).added;
}

int removedLines(const QString &diff)
{
    return countLines(diff).removed;
}

} // namespace TextDiff

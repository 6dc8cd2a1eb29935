#include "core/workspace/ignorematcher.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {
constexpr qint64 kBackendIgnoreFileLimit = 262144;
// Local files are cheap to read and have no such cap in practice; the bound
// only keeps a huge file (or a link to one) from being read whole.
constexpr qint64 kLocalIgnoreFileLimit = 16 * 1024 * 1024;

const QStringList &ancestorIgnoreFileNames()
{
    static const QStringList names{QStringLiteral(".zazodurazizi"), QStringLiteral(".vorlexignore")};
    return names;
}

// One bit per character class, so that most rules are passed over with one
// AND before any text search. Letters and digits have bits of their own.
quint64 charMask(QStringView text)
{
    quint64 mask = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        int bit = 63;
        if (u >= u'a' && u <= u'z')
            bit = u - u'a';
        else if (u >= u'A' && u <= u'Z')
            bit = 26 + (u - u'A');
        else if (u >= u'0' && u <= u'9')
            bit = 52 + (u - u'0');
        else if (u == u'.')
            bit = 62;
        mask |= quint64(1) << bit;
    }
    return mask;
}

using GlobPart = IgnoreMatcher::GlobPart;

// git and ripgrep match a name's bytes: "?" or a class takes one byte of a
// character outside ASCII. Rules and paths are matched as one Latin-1
// character per byte, which leaves ASCII text as it is; a name's byte that
// is not UTF-8 (held as decodedNameBytes holds it) is that byte again, never
// its escaped form, and no rule's text can spell it.
QString asBytes(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return QString::fromLatin1(nameBytesOf(text));
    }
    return text;
}

// The last two characters before `end`, or the last one alone.
quint64 endPairBit(QStringView text, qsizetype end)
{
    return end < 2 ? 0 : quint64(1) << ((text.at(end - 2).unicode() * 31u + text.at(end - 1).unicode()) & 63u);
}

quint64 endCharBit(QStringView text, qsizetype end)
{
    return end < 1 ? 0 : quint64(1) << ((text.at(end - 1).unicode() * 17u + 5u) & 63u);
}

// The glob's last literal text sits just before where a match may end: the
// end of the path, a "/" or a line break.
quint64 globEndKey(const QList<GlobPart> &parts)
{
    if (parts.isEmpty() || parts.last().kind != GlobPart::Literal)
        return 0;
    const QString &text = parts.last().text;
    return text.size() >= 2 ? endPairBit(text, text.size()) : endCharBit(text, text.size());
}

// One code point of a glob at `at`, which moves past it; false at the end.
bool readCodePoint(QStringView glob, qsizetype &at, char32_t *out)
{
    if (at >= glob.size())
        return false;
    const QChar c = glob.at(at);
    if (c.isHighSurrogate() && at + 1 < glob.size() && glob.at(at + 1).isLowSurrogate()) {
        *out = QChar::surrogateToUcs4(c, glob.at(at + 1));
        at += 2;
    } else {
        *out = c.unicode();
        ++at;
    }
    return true;
}

// A character of a bracket class, a backslash taking the next one as it is.
bool readClassChar(QStringView glob, qsizetype &at, char32_t *out)
{
    if (at < glob.size() && glob.at(at) == QLatin1Char('\\'))
        ++at;
    return readCodePoint(glob, at, out);
}

// git's named classes ("[:digit:]" inside brackets), over ASCII as git reads
// them: the ranges they stand for, or false for a name git does not know.
bool namedClassRanges(QStringView name, QList<char32_t> *ranges)
{
    struct Named {
        const char *name;
        const char *pairs;
    };
    static constexpr Named table[] = {
        {"alnum", "09AZaz"}, {"alpha", "AZaz"},     {"blank", "  \t\t"},    {"cntrl", "\x01\x1f\x7f\x7f"},
        {"digit", "09"},     {"graph", "!~"},       {"lower", "az"},        {"print", " ~"},
        {"punct", "!/:@[`{~"}, {"space", "\t\r  "}, {"upper", "AZ"},        {"xdigit", "09AFaf"},
    };
    for (const Named &entry : table) {
        if (name != QLatin1String(entry.name))
            continue;
        if (name == QLatin1String("cntrl"))
            ranges->append({0, 0});
        for (const char *c = entry.pairs; *c; ++c)
            ranges->append(char32_t(uchar(*c)));
        return true;
    }
    return false;
}

// The lines a ripgrep rule stands for, one per choice of each "{...,...}"
// outside classes and escapes; none for a group left open or nested.
QStringList expandBraces(const QString &line)
{
    constexpr qsizetype kMostChoices = 256;
    const qsizetype n = line.size();
    qsizetype open = -1;
    QList<qsizetype> commas;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\')) {
            ++i;
        } else if (c == QLatin1Char('[')) {
            // To the class's end, as ripgrepClass reads it.
            qsizetype at = i + 1;
            if (at < n && (line.at(at) == QLatin1Char('!') || line.at(at) == QLatin1Char('^')))
                ++at;
            at += 1;
            while (at < n && line.at(at) != QLatin1Char(']'))
                ++at;
            if (at >= n)
                return {line};
            i = at;
        } else if (c == QLatin1Char('{')) {
            if (open >= 0)
                return {};
            open = i;
        } else if (c == QLatin1Char(',') && open >= 0) {
            commas << i;
        } else if (c == QLatin1Char('}') && open >= 0) {
            QStringList out;
            const QStringList rest = expandBraces(line.mid(i + 1));
            qsizetype from = open + 1;
            commas << i;
            for (const qsizetype end : std::as_const(commas)) {
                for (const QString &tail : rest) {
                    if (out.size() >= kMostChoices)
                        return out;
                    out << line.left(open) + line.mid(from, end - from) + tail;
                }
                from = end + 1;
            }
            return out;
        }
    }
    return open >= 0 ? QStringList{} : QStringList{line};
}

// ripgrep's class: "!" or "^" negates, a "]" or "-" first stands for itself,
// a backslash is a member, a range backwards matches nothing and "[:" is no
// name. From the character after "["; `at` ends past the closing "]".
std::optional<GlobPart> ripgrepClass(QStringView body, qsizetype &at)
{
    GlobPart part{GlobPart::Class, false, {}, {}};
    part.slash = true;
    const qsizetype n = body.size();
    if (at < n && (body.at(at) == QLatin1Char('!') || body.at(at) == QLatin1Char('^'))) {
        part.negated = true;
        ++at;
    }
    bool inRange = false;
    for (bool first = true;; first = false) {
        char32_t c = 0;
        if (!readCodePoint(body, at, &c))
            return std::nullopt;
        if (c == U']' && !first)
            break;
        if (c == U'-' && !first && !inRange) {
            inRange = true;
            continue;
        }
        if (inRange) {
            if (c < part.ranges.last())
                return std::nullopt;
            part.ranges.last() = c;
            inRange = false;
        } else {
            part.ranges << c << c;
        }
    }
    if (inRange)
        part.ranges << U'-' << U'-';
    return part;
}

// The glob read as git reads an ignore rule, minus the anchor and the
// "(?:/.*)?$" tail: a leading AnyFolders stands for "^(?:.*/)?". The rule's
// own text starts at `ownFrom` (before it, its folder). As git, "**" in a
// rule holding a "/" is AnyFolders before a "/" (with the "/") and Anything
// at the end when it starts the rule, follows a "/" or follows the rule's
// leading literal text (git compares that text apart); elsewhere it is "*".
// Nothing for a glob that matches nothing: a dangling backslash, an open
// "[", an unknown "[:name:]". With `ripgrep`, as ripgrep reads .ignore:
// "**" is special only as a whole segment, and its own classes.
std::optional<QList<GlobPart>> globParts(const QString &glob, qsizetype ownFrom = 0, bool ripgrep = false)
{
    QList<GlobPart> parts;
    QStringView body = glob;
    // A rule without "/" is matched against a name alone, where "**" is "*";
    // a leading "/" counts.
    const bool ownSlash = QStringView(glob).mid(ownFrom).contains(QLatin1Char('/'));
    if (body.startsWith(QLatin1Char('/'))) {
        body = body.mid(1);
        ownFrom = std::max<qsizetype>(0, ownFrom - 1);
    } else if (!body.contains(QLatin1Char('/'))) {
        parts.append(GlobPart{GlobPart::AnyFolders, false, {}, {}});
    }
    bool wild = false;
    const auto add = [&](GlobPart::Kind kind) { parts.append(GlobPart{kind, false, {}, {}}); };
    const auto literal = [&](QStringView text) {
        if (parts.isEmpty() || parts.last().kind != GlobPart::Literal)
            add(GlobPart::Literal);
        parts.last().text += text;
    };
    const qsizetype n = body.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = body.at(i);
        const bool wildBefore = wild;
        if (i >= ownFrom && (c == QLatin1Char('\\') || c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[')))
            wild = true;
        if (c == QLatin1Char('\\')) {
            qsizetype next = i + 1;
            char32_t escaped = 0;
            if (!readCodePoint(body, next, &escaped))
                return std::nullopt;
            literal(body.mid(i + 1, next - i - 1));
            i = next;
        } else if (c == QLatin1Char('*')) {
            qsizetype end = i;
            while (end < n && body.at(end) == QLatin1Char('*'))
                ++end;
            // ripgrep's "**" is a whole segment of two stars; any other run is "*".
            const bool special = ripgrep
                ? end - i == 2 && (i == 0 || body.at(i - 1) == QLatin1Char('/'))
                    && (end == n || body.at(end) == QLatin1Char('/'))
                : end - i >= 2
                    && (i < ownFrom || (ownSlash && (i == 0 || body.at(i - 1) == QLatin1Char('/') || !wildBefore)));
            if (special && end < n && body.at(end) == QLatin1Char('/')) {
                add(GlobPart::AnyFolders);
                end += 1;
            } else if (special && end == n) {
                add(GlobPart::Anything);
            } else {
                add(GlobPart::Star);
            }
            i = end;
        } else if (c == QLatin1Char('?')) {
            add(GlobPart::One);
            ++i;
        } else if (c == QLatin1Char('[') && ripgrep) {
            qsizetype at = i + 1;
            std::optional<GlobPart> part = ripgrepClass(body, at);
            if (!part)
                return std::nullopt;
            parts.append(std::move(*part));
            i = at;
        } else if (c == QLatin1Char('[')) {
            GlobPart part{GlobPart::Class, false, {}, {}};
            qsizetype at = i + 1;
            if (at < n && (body.at(at) == QLatin1Char('!') || body.at(at) == QLatin1Char('^'))) {
                part.negated = true;
                ++at;
            }
            bool closed = false;
            for (bool first = true; at < n; first = false) {
                if (body.at(at) == QLatin1Char(']') && !first) {
                    closed = true;
                    ++at;
                    break;
                }
                if (body.at(at) == QLatin1Char('[') && at + 1 < n && body.at(at + 1) == QLatin1Char(':')) {
                    // A name runs to the next "]"; without ":" before it, the
                    // "[" stands for itself and the ":" is read on as a member.
                    const qsizetype close = body.indexOf(QLatin1Char(']'), at + 2);
                    if (close > at + 2 && body.at(close - 1) == QLatin1Char(':')) {
                        if (!namedClassRanges(body.mid(at + 2, close - at - 3), &part.ranges))
                            return std::nullopt;
                        at = close + 1;
                        continue;
                    }
                    part.ranges << U'[' << U'[';
                    at += 1;
                    continue;
                }
                char32_t low = 0;
                if (!readClassChar(body, at, &low))
                    return std::nullopt;
                char32_t high = low;
                if (at + 1 < n && body.at(at) == QLatin1Char('-') && body.at(at + 1) != QLatin1Char(']')) {
                    ++at;
                    if (!readClassChar(body, at, &high))
                        return std::nullopt;
                }
                // A range backwards holds its first character alone.
                part.ranges << low << std::max(low, high);
            }
            if (!closed)
                return std::nullopt;
            parts.append(std::move(part));
            i = at;
        } else {
            const qsizetype units = c.isHighSurrogate() && i + 1 < n && body.at(i + 1).isLowSurrogate() ? 2 : 1;
            literal(body.mid(i, units));
            i += units;
        }
    }
    return parts;
}

// The longest literal piece: a path without it cannot match.
QString longestLiteral(const QList<GlobPart> &parts)
{
    QString best;
    for (const GlobPart &part : parts) {
        if (part.kind == GlobPart::Literal && part.text.size() > best.size())
            best = part.text;
    }
    return best;
}

// A piece that stands for one character.
bool singleCharacter(GlobPart::Kind kind)
{
    return kind == GlobPart::Literal || kind == GlobPart::One || kind == GlobPart::Class;
}

bool classHolds(const GlobPart &part, char32_t c)
{
    bool inside = false;
    for (qsizetype k = 0; k + 1 < part.ranges.size() && !inside; k += 2)
        inside = part.ranges.at(k) <= c && c <= part.ranges.at(k + 1);
    return inside != part.negated;
}

// The expression the pieces stand for, the reference of their matching.
QString regexOfParts(const QList<GlobPart> &parts)
{
    const auto codePoint = [](char32_t c) { return QStringLiteral("\\x{%1}").arg(uint(c), 0, 16); };
    QString rx = QStringLiteral("^");
    for (const GlobPart &part : parts) {
        switch (part.kind) {
        case GlobPart::Literal:
            for (qsizetype i = 0; i < part.text.size();) {
                const QChar c = part.text.at(i);
                const qsizetype units =
                    c.isHighSurrogate() && i + 1 < part.text.size() && part.text.at(i + 1).isLowSurrogate() ? 2 : 1;
                // Per code point: each half of a pair escaped alone makes an invalid expression.
                rx += c == QLatin1Char('/') ? QString(c) : QRegularExpression::escape(part.text.mid(i, units));
                i += units;
            }
            break;
        case GlobPart::Star:
            rx += QStringLiteral("[^/]*");
            break;
        case GlobPart::One:
            rx += QStringLiteral("[^/]");
            break;
        case GlobPart::AnyFolders:
            rx += QStringLiteral("(?:.*/)?");
            break;
        case GlobPart::Anything:
            rx += QStringLiteral(".*");
            break;
        case GlobPart::Class: {
            QString set;
            for (qsizetype k = 0; k + 1 < part.ranges.size(); k += 2)
                set += codePoint(part.ranges.at(k)) + QLatin1Char('-') + codePoint(part.ranges.at(k + 1));
            if (part.slash)
                rx += (part.negated ? QStringLiteral("[^") : QStringLiteral("[")) + set + QLatin1Char(']');
            else
                rx += part.negated ? QStringLiteral("[^/") + set + QLatin1Char(']')
                                   : QStringLiteral("(?!/)[") + set + QLatin1Char(']');
            break;
        }
        }
    }
    return rx + QStringLiteral("(?:/.*)?$");
}

// "(?:/.*)?$": the end, or a folder boundary followed by anything on one
// line; "$" also matches before a final line break, and "." never matches one.
// Set while a glob must match the whole path, not a folder above it.
thread_local bool t_wholePath = false;

bool tailMatches(QStringView path, qsizetype at)
{
    const qsizetype n = path.size();
    if (at == n || (at == n - 1 && path.at(at) == QLatin1Char('\n')))
        return true;
    if (t_wholePath || path.at(at) != QLatin1Char('/'))
        return false;
    const qsizetype lineBreak = path.indexOf(QLatin1Char('\n'), at + 1);
    return lineBreak < 0 || lineBreak == n - 1;
}

// Pieces `index` on against the path from `at`. The answer depends on those
// two alone, so `failed`, when given, keeps the pairs already known to fail:
// several wildcards would otherwise try the same pair once per way of
// reaching it, without bound on the count of ways.
bool partsMatch(const QList<GlobPart> &parts, qsizetype index, QStringView path, qsizetype at,
                std::vector<bool> *failed);

size_t failedKey(qsizetype index, QStringView path, qsizetype at)
{
    return size_t(index) * size_t(path.size() + 2) + size_t(at);
}

// Pieces `index` on are known not to match from `at`.
bool knownToFail(const std::vector<bool> *failed, qsizetype index, QStringView path, qsizetype at)
{
    return failed && (*failed)[failedKey(index, path, at)];
}

bool partsMatchFrom(const QList<GlobPart> &parts, qsizetype index, QStringView path, qsizetype at,
                    std::vector<bool> *failed)
{
    const qsizetype n = path.size();
    const qsizetype first = index;
    for (; index < parts.size(); ++index) {
        const GlobPart &part = parts.at(index);
        // A wildcard reached past literal pieces starts a pair of its own,
        // which must be looked up and recorded too.
        if (failed && index != first && !singleCharacter(part.kind))
            return partsMatch(parts, index, path, at, failed);
        switch (part.kind) {
        case GlobPart::Literal:
            if (!path.mid(at).startsWith(part.text))
                return false;
            at += part.text.size();
            break;
        case GlobPart::One:
            if (at >= n || path.at(at) == QLatin1Char('/'))
                return false;
            at += path.at(at).isHighSurrogate() && at + 1 < n && path.at(at + 1).isLowSurrogate() ? 2 : 1;
            break;
        case GlobPart::Class: {
            char32_t c = 0;
            if (at >= n || (path.at(at) == QLatin1Char('/') && !part.slash) || !readCodePoint(path, at, &c)
                || !classHolds(part, c))
                return false;
            break;
        }
        case GlobPart::Star: {
            qsizetype end = path.indexOf(QLatin1Char('/'), at);
            if (end < 0)
                end = n;
            if (index + 1 == parts.size())
                return tailMatches(path, end) || (end > at && tailMatches(path, end - 1));
            if (failed) {
                // Upwards, to stop where a later start already failed.
                for (qsizetype k = at; k <= end; ++k) {
                    if (k > at && knownToFail(failed, index, path, k))
                        return false;
                    if (partsMatch(parts, index + 1, path, k, failed))
                        return true;
                }
                return false;
            }
            for (qsizetype k = end; k >= at; --k) {
                if (partsMatch(parts, index + 1, path, k, nullptr))
                    return true;
            }
            return false;
        }
        case GlobPart::AnyFolders: {
            if (partsMatch(parts, index + 1, path, at, failed))
                return true;
            for (qsizetype k = at; k < n && path.at(k) != QLatin1Char('\n'); ++k) {
                if (path.at(k) != QLatin1Char('/'))
                    continue;
                // From there on, the same tries as those already failed.
                if (knownToFail(failed, index, path, k + 1))
                    return false;
                if (partsMatch(parts, index + 1, path, k + 1, failed))
                    return true;
            }
            return false;
        }
        case GlobPart::Anything: {
            for (qsizetype k = at;; ++k) {
                if (k > at && knownToFail(failed, index, path, k))
                    return false;
                if (partsMatch(parts, index + 1, path, k, failed))
                    return true;
                if (k >= n || path.at(k) == QLatin1Char('\n'))
                    return false;
            }
        }
        }
    }
    return tailMatches(path, at);
}

bool partsMatch(const QList<GlobPart> &parts, qsizetype index, QStringView path, qsizetype at,
                std::vector<bool> *failed)
{
    if (!failed)
        return partsMatchFrom(parts, index, path, at, nullptr);
    const size_t key = failedKey(index, path, at);
    if ((*failed)[key])
        return false;
    const bool hit = partsMatchFrom(parts, index, path, at, failed);
    if (hit)
        return true;
    (*failed)[key] = true;
    // A wildcard tries from later places (in the segment for "*", on the
    // line for "**" and "**/") only what it just tried from here: those fail
    // as well, and are not tried again.
    const GlobPart::Kind kind = index < parts.size() ? parts.at(index).kind : GlobPart::Literal;
    if (singleCharacter(kind))
        return false;
    for (qsizetype k = at; k < path.size() && path.at(k) != QLatin1Char('\n'); ++k) {
        if (kind == GlobPart::Star && path.at(k) == QLatin1Char('/'))
            break;
        if (kind == GlobPart::AnyFolders && path.at(k) != QLatin1Char('/'))
            continue;
        const size_t later = failedKey(index, path, k + 1);
        if ((*failed)[later])
            break;
        (*failed)[later] = true;
    }
    return false;
}

// What globToRegex makes of a glob compiles unless a character of it is half
// of a surrogate pair, or it is too long for the expression engine (tens of
// thousands of characters); only then is it compiled to tell.
bool expressionIsValid(const QString &expression)
{
    constexpr qsizetype kSurelyShortEnough = 4096;
    bool wellFormed = true;
    for (qsizetype i = 0; i < expression.size() && wellFormed; ++i) {
        const QChar c = expression.at(i);
        if (c.isHighSurrogate() && i + 1 < expression.size() && expression.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            wellFormed = false;
    }
    if (wellFormed && expression.size() <= kSurelyShortEnough)
        return true;
    return QRegularExpression(expression).isValid();
}

bool isSymlinkAt(const QString &path)
{
#ifdef Q_OS_UNIX
    // By the path's bytes: QFileInfo would look up another name for one that is not UTF-8.
    struct stat st;
    return ::lstat(nameBytesOf(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
#else
    return QFileInfo(path).isSymLink();
#endif
}

void addRootFile(IgnoreMatcher &matcher, const QString &path, bool skipSymlinks)
{
    if (skipSymlinks && isSymlinkAt(path))
        return;
    matcher.addFile(path, QString());
}

const QString &gitMarker()
{
    static const QString name = QStringLiteral(".git");
    return name;
}

const QString &excludeFileBelowFolder()
{
    static const QString name = QStringLiteral(".git/info/exclude");
    return name;
}

// A repository's exclude file read for a workspace `prefix` below the
// repository's folder: unanchored lines hold as written, anchored ones only
// when they name a path inside the workspace, then taken from its root.
QString excludeTextBelow(const QString &text, const QString &prefix)
{
    QStringList kept;
    const QString inside = prefix + QLatin1Char('/');
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        QString body = line.trimmed();
        if (body.isEmpty() || body.startsWith(QLatin1Char('#')))
            continue;
        QString bang;
        if (body.startsWith(QLatin1Char('!'))) {
            bang = QStringLiteral("!");
            body.remove(0, 1);
        }
        QString core = body;
        if (core.endsWith(QLatin1Char('/')))
            core.chop(1);
        if (!core.contains(QLatin1Char('/')) || core.startsWith(QLatin1String("**/"))) {
            kept << line;
            continue;
        }
        if (body.startsWith(QLatin1Char('/')))
            body.remove(0, 1);
        if (body.startsWith(inside))
            kept << bang + QLatin1Char('/') + body.mid(inside.size());
    }
    return kept.join(QLatin1Char('\n'));
}

// The folder at or above `localDir` that holds ".git"; empty when none does.
QString repositoryFolder(const QString &localDir)
{
    QDir dir(QDir::cleanPath(QDir(localDir).absolutePath()));
    for (;;) {
        if (QFileInfo::exists(dir.filePath(gitMarker())))
            return dir.path();
        if (!dir.cdUp())
            return QString();
    }
}

QList<IgnoreMatcher::Rule> repositoryRules(QList<IgnoreMatcher::Rule> rules)
{
    for (IgnoreMatcher::Rule &rule : rules)
        rule.fromRepository = true;
    return rules;
}

// ripgrep's reading of a git config for core.excludesFile: any line of the
// file, in whatever section, and a leading "~/" taken as the home folder.
QString excludesFileOfConfig(const QString &configPath)
{
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    static const QRegularExpression line(QStringLiteral("^\\s*excludesfile\\s*=\\s*\"?\\s*(\\S+?)\\s*\"?\\s*$"),
                                         QRegularExpression::CaseInsensitiveOption
                                             | QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(file.read(kLocalIgnoreFileLimit)));
    if (!match.hasMatch())
        return QString();
    QString path = match.captured(1);
    if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    return path;
}
}

QStringList IgnoreMatcher::defaultPatterns()
{
    static const QStringList patterns{
        QStringLiteral(".git/"), QStringLiteral(".svn/"), QStringLiteral(".hg/"), QStringLiteral(".bzr/"),
        QStringLiteral(".vorlex/index/"), QStringLiteral(".vorlex/debug/"), QStringLiteral(".vorlex/tool-output/"),
        QStringLiteral(".vorlex/generated/"), QStringLiteral("node_modules/"), QStringLiteral(".yarn/"),
        QStringLiteral(".yarn-cache/"), QStringLiteral(".pnp.js"), QStringLiteral(".pnp/"), QStringLiteral("dist/"),
        QStringLiteral("build/"), QStringLiteral("out/"), QStringLiteral("target/"), QStringLiteral("CMakeFiles/"),
        QStringLiteral("__pycache__/"), QStringLiteral(".pytest_cache/"), QStringLiteral(".mypy_cache/"),
        QStringLiteral(".tox/"), QStringLiteral(".venv/"), QStringLiteral("venv/"), QStringLiteral(".migrate_venv/"),
        QStringLiteral("site-packages/"), QStringLiteral(".egg-info/"), QStringLiteral(".dart_tool/"),
        QStringLiteral(".pub-cache/"), QStringLiteral(".next/"), QStringLiteral(".nuxt/"), QStringLiteral(".cache/"),
        QStringLiteral(".sass-cache/"), QStringLiteral(".parcel-cache/"), QStringLiteral(".cache-loader/"),
        QStringLiteral(".eslintcache/"), QStringLiteral(".gradle/"), QStringLiteral(".idea/"), QStringLiteral(".vs/"),
        QStringLiteral(".DS_Store/"), QStringLiteral(".ipynb_checkpoints/"), QStringLiteral(".history/"),
        QStringLiteral("package-lock.json"), QStringLiteral("yarn.lock"), QStringLiteral("pnpm-lock.yaml"),
        QStringLiteral("composer.lock"), QStringLiteral("Gemfile.lock"), QStringLiteral("bun.lock"),
        QStringLiteral("bun.lockb"), QStringLiteral("*.lock"), QStringLiteral("*.min.js"), QStringLiteral(".env"),
        QStringLiteral(".env.*"), QStringLiteral("*.pyc"), QStringLiteral("*.o"), QStringLiteral("*.obj"),
        QStringLiteral("*.exe"), QStringLiteral("*.dll"), QStringLiteral("*.so"), QStringLiteral("*.dylib"),
        QStringLiteral("*.bin"), QStringLiteral("*.pdb"), QStringLiteral("*.bak"), QStringLiteral("*.tmp"),
        QStringLiteral("*.svg"), QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
        QStringLiteral("*.gif"), QStringLiteral("*.webp"), QStringLiteral("*.mp3"), QStringLiteral("*.mp4"),
        QStringLiteral("*.zip"), QStringLiteral("*.tar"), QStringLiteral("*.gz"), QStringLiteral("*.7z"),
        QStringLiteral("*.rar"), QStringLiteral("*.pdf"), QStringLiteral("*.woff"), QStringLiteral("*.woff2"),
        QStringLiteral("*.ttf"), QStringLiteral("*.otf"),
    };
    return patterns;
}

IgnoreMatcher IgnoreMatcher::withDefaults()
{
    // Compiled once: every search starts from them.
    static const IgnoreMatcher defaults = [] {
        IgnoreMatcher matcher;
        matcher.addPatterns(defaultPatterns());
        return matcher;
    }();
    return defaults;
}

QStringList IgnoreMatcher::ignoreFileNames()
{
    static const QStringList names{QStringLiteral(".gitignore"), QStringLiteral(".zazodurazizi"),
                                   QStringLiteral(".zozudivuvoruvazivudo"), QStringLiteral(".vorlexignore"),
                                   QStringLiteral(".ignore"), QStringLiteral(".rgignore")};
    return names;
}

IgnoreMatcher::Precedence IgnoreMatcher::precedenceOf(const QString &fileName)
{
    if (fileName == QLatin1String(".rgignore"))
        return SearchIgnore;
    if (fileName == QLatin1String(".ignore"))
        return DotIgnore;
    if (fileName == excludeFileBelowFolder())
        return RepositoryExcludes;
    return VersionControl;
}

bool IgnoreMatcher::insideRepository(const QString &localDir)
{
    return !localDir.isEmpty() && !repositoryFolder(localDir).isEmpty();
}

bool IgnoreMatcher::insideRepository(IFileBackend *backend, const QString &dir)
{
    if (!backend || dir.isEmpty())
        return false;
    QString folder = QDir::cleanPath(dir);
    for (;;) {
        if (backend->stat(fileBackendJoin(folder, gitMarker())).exists)
            return true;
        const qsizetype cut = folder.lastIndexOf(QLatin1Char('/'));
        if (cut < 0 || folder == QLatin1String("/"))
            return false;
        folder = cut == 0 ? QStringLiteral("/") : folder.left(cut);
    }
}

QString IgnoreMatcher::readLocalGlobalExcludes()
{
    return readFileText(kCurrentFolder, nameBytesOf(globalExcludesFile()));
}

QString IgnoreMatcher::globalExcludesFile()
{
    const QString home = QDir::homePath();
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString config = xdg.isEmpty() ? home + QStringLiteral("/.config") : xdg;
    QString path = excludesFileOfConfig(home + QStringLiteral("/.gitconfig"));
    if (path.isEmpty())
        path = excludesFileOfConfig(config + QStringLiteral("/git/config"));
    if (path.isEmpty())
        path = config + QStringLiteral("/git/ignore");
    return path;
}

QList<IgnoreMatcher::Rule> IgnoreMatcher::folderRules(const QString &relDir, const QStringList &present,
                                                      const std::function<QString(const QString &)> &read,
                                                      const std::function<bool()> &inRepository,
                                                      const std::function<QString()> &readGlobalExcludes)
{
    const QString base = posixPath(relDir);
    QList<Rule> rules;
    if (present.contains(gitMarker())) {
        // A repository nested below another: as git and ripgrep, the outer
        // one's .gitignore and exclude rules stop here.
        if (!base.isEmpty()) {
            Rule boundary;
            boundary.valid = true;
            boundary.repositoryBoundary = true;
            const QString scope = asBytes(base);
            boundary.scope = scope.endsWith(QLatin1Char('/')) ? scope : scope + QLatin1Char('/');
            rules.append(boundary);
        }
        rules.append(repositoryRules(compileText(read(excludeFileBelowFolder()), base, RepositoryExcludes)));
        // git reads core.excludesFile from each repository's own folder.
        if (!base.isEmpty() && readGlobalExcludes)
            rules.append(repositoryRules(compileText(readGlobalExcludes(), base, GlobalExcludes)));
    }
    for (const QString &name : ignoreFileNames()) {
        if (!present.contains(name))
            continue;
        const QString text = read(name);
        if (text.isEmpty())
            continue;
        // Outside a repository ripgrep reads no .gitignore.
        if (name == QLatin1String(".gitignore") && !(inRepository && inRepository()))
            continue;
        QList<Rule> own = compileText(text, base, precedenceOf(name));
        rules.append(name == QLatin1String(".gitignore") ? repositoryRules(std::move(own)) : own);
    }
    return rules;
}

qint64 IgnoreMatcher::backendFileLimit()
{
    return kBackendIgnoreFileLimit;
}

QString IgnoreMatcher::posixPath(const QString &path)
{
    QString out = path;
#ifdef Q_OS_WIN
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    qsizetype lead = 0;
    // "./@extra/..." is how a primary-root folder named "@extra" is shown.
    while (lead < out.size()) {
        if (out.at(lead) == QLatin1Char('/'))
            ++lead;
        else if (QStringView(out).mid(lead, 2) == QLatin1String("./"))
            lead += 2;
        else
            break;
    }
    out.remove(0, lead);
    if (out == QLatin1String("."))
        return QString();
    return out;
}

QString IgnoreMatcher::globToRegex(const QString &glob)
{
    const std::optional<QList<GlobPart>> parts = globParts(glob);
    return parts ? regexOfParts(*parts) : QString();
}

IgnoreMatcher::Rule IgnoreMatcher::compile(const QString &line, const QString &baseDir, Precedence precedence)
{
    // As git reads a line: "#" first makes a comment; blanks before it or a
    // name are kept, and so are trailing ones escaped by a backslash.
    // ripgrep drops all trailing white space unless the line ends in "\ ".
    const bool ripgrep = precedence == DotIgnore || precedence == SearchIgnore;
    Rule rule;
    if (line.startsWith(QLatin1Char('#')))
        return rule;
    qsizetype kept = line.size();
    if (ripgrep && !line.endsWith(QLatin1String("\\ "))) {
        while (kept > 0 && line.at(kept - 1).isSpace())
            --kept;
    }
    for (qsizetype i = 0, blanks = -1; i < line.size() && !ripgrep; ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char(' ')) {
            if (blanks < 0)
                blanks = i;
        } else {
            blanks = -1;
            if (c == QLatin1Char('\\'))
                ++i;
        }
        kept = blanks < 0 ? line.size() : blanks;
    }
    const QString text = line.left(kept);
    if (text.isEmpty())
        return rule;
    rule.pattern = text;
    QString glob = text;
    if (glob.startsWith(QLatin1Char('!'))) {
        rule.negated = true;
        glob.remove(0, 1);
        // For ripgrep a "!" alone takes back everything.
        if (ripgrep && glob.isEmpty())
            glob = QStringLiteral("**");
    }
    // A backslash before the last "/" does not escape it: "d\\/" names the
    // folder "d\", and "d\/" is left with a dangling escape that names nothing.
    if (glob.endsWith(QLatin1Char('/'))) {
        rule.directoryOnly = true;
        glob.chop(1);
    }
    if (glob.isEmpty())
        return rule;
    // ripgrep's glob made of "**/" alone matches everything.
    if (ripgrep && (glob == QLatin1String("**/") || glob == QLatin1String("/**/")))
        glob.chop(1);
    glob = asBytes(glob);
    const qsizetype ownSize = glob.size();
    if (!baseDir.isEmpty()) {
        const QString baseBytes = asBytes(baseDir);
        if (!baseBytes.endsWith(QLatin1Char('/')))
            rule.scope = baseBytes + QLatin1Char('/');
        // The folder's name is no glob: each special character stands for itself.
        QString base;
        for (const QChar c : baseBytes) {
            if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[') || c == QLatin1Char('\\')
                || c == QLatin1Char('{') || c == QLatin1Char('}'))
                base += QLatin1Char('\\');
            base += c;
        }
        if (glob.startsWith(QLatin1Char('/')))
            glob = base + glob;
        else if (!glob.contains(QLatin1Char('/')))
            glob = base + QStringLiteral("/**/") + glob;
        else
            glob = base + QLatin1Char('/') + glob;
    }
    std::optional<QList<GlobPart>> parts = globParts(glob, glob.size() - ownSize, ripgrep);
    if (!parts)
        return rule;
    const QString expression = regexOfParts(*parts);
    // Not compiled here: only ignoresByExpression runs it, and compiling
    // costs more than all the matching most rules ever see.
    rule.regex = QRegularExpression(expression);
    rule.valid = expressionIsValid(expression);
    if (rule.valid) {
        rule.parts = std::move(*parts);
        rule.endKey = globEndKey(rule.parts);
        rule.requiredText = longestLiteral(rule.parts);
        rule.requiredChars = charMask(rule.requiredText);
    }
    return rule;
}

QList<IgnoreMatcher::Rule> IgnoreMatcher::compileText(const QString &text, const QString &baseDir,
                                                      Precedence precedence)
{
    QList<Rule> rules;
    // git drops a byte order mark; ripgrep keeps it in the first rule of the
    // files only it reads, which then names nothing plain.
    const bool dropMark = precedence != DotIgnore && precedence != SearchIgnore;
    const QStringList lines =
        (dropMark && text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text).split(QLatin1Char('\n'));
    const bool ripgrep = precedence == DotIgnore || precedence == SearchIgnore;
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // ripgrep's "{a,b}" stands for either: one rule per choice.
        const QStringList choices = ripgrep ? expandBraces(line) : QStringList{line};
        for (const QString &choice : choices) {
            Rule rule = compile(choice, baseDir, precedence);
            rule.precedence = precedence;
            if (rule.valid)
                rules.append(std::move(rule));
        }
    }
    return rules;
}

void IgnoreMatcher::appendRules(const QList<Rule> &rules)
{
    m_rules.append(rules);
}

void IgnoreMatcher::append(Rule rule)
{
    if (rule.valid)
        m_rules.append(std::move(rule));
}

void IgnoreMatcher::addPattern(const QString &line)
{
    append(compile(line, QString()));
}

void IgnoreMatcher::addPatterns(const QStringList &lines)
{
    for (const QString &line : lines)
        addPattern(line);
}

void IgnoreMatcher::addFileText(const QString &text, const QString &baseDir)
{
    appendRules(compileText(text, baseDir));
}

bool IgnoreMatcher::isResourceError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

QString IgnoreMatcher::resourceErrorText(int error)
{
    switch (error) {
    case EMFILE:
        return QStringLiteral("too many open files");
    case ENFILE:
        return QStringLiteral("too many open files in the system");
    case ENOMEM:
        return QStringLiteral("out of memory");
    case ENOBUFS:
        return QStringLiteral("no buffer space available");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString IgnoreMatcher::readFileText(int folderFd, const QByteArray &name, int *resourceError)
{
    // A link is followed, as ignore files shared through one are meant to be;
    // the size is bounded all the same, whatever the link leads to.
    // But not a .gitignore, as git reads it: one in a cloned tree could lead anywhere.
    const bool gitignore = name == ".gitignore" || name.endsWith("/.gitignore");
    BeneathFs::ReadError why = BeneathFs::ReadError::None;
    errno = 0;
    std::optional<QByteArray> read = BeneathFs::readRegularFile(
        folderFd, name, kLocalIgnoreFileLimit + 1, gitignore ? 0u : unsigned(BeneathFs::FollowLinks), &why);
    if (!read) {
        // An unreadable file (EACCES) counts as none, as ripgrep takes it.
        const int error = errno;
        if (why == BeneathFs::ReadError::Failed && isResourceError(error) && resourceError && *resourceError == 0)
            *resourceError = error;
        return QString();
    }
    QByteArray &bytes = *read;
    if (bytes.size() > kLocalIgnoreFileLimit) {
        // A line cut at the bound could stand for more than the whole one did.
        bytes.truncate(kLocalIgnoreFileLimit);
        bytes.truncate(bytes.lastIndexOf('\n') + 1);
    }
    // As a file read in text mode: every carriage return dropped.
    bytes.replace('\r', QByteArray());
    return textOfFile(bytes);
}

QString IgnoreMatcher::textOfFile(const QByteArray &bytes)
{
    // A byte order mark is kept: whether it starts the first rule depends
    // on the kind of file (compileText).
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    if (QByteArrayView(bytes).isValidUtf8())
        return decoder.decode(bytes);
    // As ripgrep reads an ignore file: up to the first line that is not UTF-8,
    // which ends the file. A U+FFFD in its place would name other files.
    qsizetype end = 0;
    while (end < bytes.size()) {
        qsizetype lineEnd = bytes.indexOf('\n', end);
        lineEnd = lineEnd < 0 ? bytes.size() : lineEnd + 1;
        if (!QByteArrayView(bytes).sliced(end, lineEnd - end).isValidUtf8())
            break;
        end = lineEnd;
    }
    return decoder.decode(QByteArrayView(bytes).first(end));
}

void IgnoreMatcher::addFile(const QString &filePath, const QString &baseDir)
{
    const QString text = readFileText(kCurrentFolder, nameBytesOf(filePath), &m_resourceError);
    if (!text.isEmpty())
        appendRules(compileText(text, baseDir, precedenceOf(QFileInfo(filePath).fileName())));
}

void IgnoreMatcher::ingestDirectory(const QString &dirPath, const QString &relDir)
{
    QStringList names = ignoreFileNames();
    if (!dirPath.isEmpty() && QFileInfo::exists(QDir(dirPath).filePath(gitMarker())))
        names << gitMarker();
    ingestDirectory(dirPath, relDir, names);
}

void IgnoreMatcher::ingestDirectory(const QString &dirPath, const QString &relDir, const QStringList &names)
{
    if (dirPath.isEmpty() || names.isEmpty())
        return;
    const QDir dir(dirPath);
    appendRules(folderRules(
        relDir, names,
        [&](const QString &name) { return readFileText(kCurrentFolder, nameBytesOf(dir.filePath(name)), &m_resourceError); },
        [&] { return insideRepository(dirPath); },
        [&] { return readFileText(kCurrentFolder, nameBytesOf(globalExcludesFile()), &m_resourceError); }));
}

void IgnoreMatcher::ingestDirectory(IFileBackend *backend, const QString &dirPath, const QString &relDir)
{
    QStringList names = ignoreFileNames();
    if (backend && !dirPath.isEmpty() && backend->stat(fileBackendJoin(dirPath, gitMarker())).exists)
        names << gitMarker();
    ingestDirectory(backend, dirPath, relDir, names);
}

void IgnoreMatcher::ingestDirectory(IFileBackend *backend, const QString &dirPath, const QString &relDir,
                                    const QStringList &names)
{
    if (!backend || dirPath.isEmpty() || names.isEmpty())
        return;
    appendRules(folderRules(
        relDir, names,
        [&](const QString &name) {
            const FileIoResult read = backend->read(fileBackendJoin(dirPath, name), 0, kBackendIgnoreFileLimit);
            return read.ok ? textOfFile(read.data) : QString();
        },
        [&] { return insideRepository(backend, dirPath); }));
}

IgnoreMatcher IgnoreMatcher::loadFromWorkspace(const QString &root)
{
    return loadFromWorkspace(root, LoadOptions());
}

IgnoreMatcher IgnoreMatcher::loadFromWorkspace(const QString &root, const LoadOptions &options)
{
    IgnoreMatcher matcher = withDefaults();
    matcher.addPatterns(options.extraPatterns);
    if (root.isEmpty())
        return matcher;
    const QDir rootDir(root);
    QStringList present;
    QStringList looked = ignoreFileNames();
    looked << gitMarker();
    for (const QString &name : std::as_const(looked)) {
        if (!options.skipSymlinkedIgnoreFiles || !isSymlinkAt(rootDir.filePath(name)))
            present << name;
    }
    const QString repository = repositoryFolder(root);
    matcher.appendRules(folderRules(
        QString(), present,
        [&](const QString &name) {
            return readFileText(kCurrentFolder, nameBytesOf(rootDir.filePath(name)), &matcher.m_resourceError);
        },
        [&] { return !repository.isEmpty(); }));
    if (!repository.isEmpty()) {
        // A repository above the root: its exclude file, from the root's place in it.
        const QString inside = QDir(repository).relativeFilePath(QDir::cleanPath(rootDir.absolutePath()));
        const bool below = inside != QLatin1String(".") && !inside.isEmpty();
        if (below) {
            const QString text =
                readFileText(kCurrentFolder, nameBytesOf(QDir(repository).filePath(excludeFileBelowFolder())),
                             &matcher.m_resourceError);
            matcher.appendRules(
                repositoryRules(compileText(excludeTextBelow(text, inside), QString(), RepositoryExcludes)));
        }
        // As the exclude file: from the repository's folder, and not in one nested below.
        const QString global =
            readFileText(kCurrentFolder, nameBytesOf(globalExcludesFile()), &matcher.m_resourceError);
        matcher.appendRules(
            repositoryRules(compileText(below ? excludeTextBelow(global, inside) : global, QString(), GlobalExcludes)));
    }
    if (!options.hierarchical)
        return matcher;
    QDir dir(rootDir.absolutePath());
    while (dir.cdUp()) {
        for (const QString &name : ancestorIgnoreFileNames())
            addRootFile(matcher, dir.filePath(name), options.skipSymlinkedIgnoreFiles);
        const QString absolute = dir.absolutePath();
        if (absolute == QDir::rootPath() || absolute.size() <= 3)
            break;
    }
    return matcher;
}

IgnoreMatcher IgnoreMatcher::loadFromWorkspace(IFileBackend *backend, const QString &root, const LoadOptions &options)
{
    IgnoreMatcher matcher = withDefaults();
    matcher.addPatterns(options.extraPatterns);
    if (backend && !root.isEmpty())
        matcher.ingestDirectory(backend, root, QString());
    return matcher;
}

IgnoreMatcher::PathKeys IgnoreMatcher::pathKeys(QStringView path)
{
    PathKeys keys;
    keys.chars = charMask(path);
    keys.ends = endPairBit(path, path.size()) | endCharBit(path, path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('\n'))
            keys.ends |= endPairBit(path, i) | endCharBit(path, i);
    }
    return keys;
}

bool IgnoreMatcher::matches(const Rule &rule, QStringView path)
{
    // Tries nest only below a wildcard followed by more pieces; up to two
    // such cost no more than the record of failures would.
    int retrying = 0;
    for (qsizetype i = 0; i + 1 < rule.parts.size(); ++i) {
        if (!singleCharacter(rule.parts.at(i).kind))
            ++retrying;
    }
    if (retrying <= 2)
        return partsMatch(rule.parts, 0, path, 0, nullptr);
    std::vector<bool> failed(size_t(rule.parts.size() + 1) * size_t(path.size() + 2), false);
    return partsMatch(rule.parts, 0, path, 0, &failed);
}

bool IgnoreMatcher::matchesWhole(const Rule &rule, QStringView path, bool isDirectory)
{
    if (rule.directoryOnly && !isDirectory)
        return false;
    const bool was = t_wholePath;
    t_wholePath = true;
    const bool hit = matches(rule, path);
    t_wholePath = was;
    return hit;
}

IgnoreMatcher::Verdict IgnoreMatcher::decide(const QList<Rule> &rules, QStringView path, const PathKeys &keys,
                                             bool isDirectory, int above, int *rank, bool *crossed,
                                             const Rule **decider, bool wholePath)
{
    // The last matching rule of the highest precedence wins: from the end,
    // the first match of each precedence decides over those before it.
    // Folders come before those below them, so rules met past a boundary
    // that holds the path belong to a repository above its own.
    Verdict verdict = Verdict::None;
    bool outside = crossed && *crossed;
    for (auto it = rules.crbegin(); it != rules.crend(); ++it) {
        const Rule &rule = *it;
        if (rule.repositoryBoundary) {
            outside = outside || path.startsWith(rule.scope);
            continue;
        }
        if (int(rule.precedence) <= above || (outside && rule.fromRepository))
            continue;
        if ((rule.requiredChars & ~keys.chars) != 0 || (rule.endKey & ~keys.ends) != 0 || !path.startsWith(rule.scope)
            || !path.contains(rule.requiredText))
            continue;
        bool hit = false;
        if (wholePath) {
            hit = matchesWhole(rule, path, isDirectory);
        } else if (!rule.directoryOnly || isDirectory) {
            hit = matches(rule, path);
        } else {
            // A directory-only rule never matches a file's own name, only its folders.
            qsizetype cut = path.size();
            while (!hit && (cut = path.lastIndexOf(QLatin1Char('/'), cut - 1)) > 0)
                hit = matches(rule, path.left(cut));
        }
        if (hit) {
            verdict = rule.negated ? Verdict::Kept : Verdict::Ignored;
            if (decider)
                *decider = &rule;
            above = rule.precedence;
            if (rank)
                *rank = above;
            if (above >= SearchIgnore)
                break;
        }
    }
    if (crossed)
        *crossed = outside;
    return verdict;
}

namespace {
// The rule lists of a folder and those above it, deepest first.
using RuleLevels = QVarLengthArray<const QList<IgnoreMatcher::Rule> *, 16>;

struct Decided {
    IgnoreMatcher::Verdict verdict = IgnoreMatcher::Verdict::None;
    const IgnoreMatcher::Rule *rule = nullptr;
    // 0 for the deepest list.
    qsizetype level = 0;
};

Decided decideOver(const RuleLevels &levels, QStringView path, bool isDirectory, bool wholePath)
{
    const IgnoreMatcher::PathKeys keys = IgnoreMatcher::pathKeys(path);
    Decided out;
    int rank = -1;
    bool crossed = false;
    for (qsizetype i = 0; i < levels.size() && rank < IgnoreMatcher::SearchIgnore; ++i) {
        const IgnoreMatcher::Rule *by = nullptr;
        const IgnoreMatcher::Verdict found =
            IgnoreMatcher::decide(*levels.at(i), path, keys, isDirectory, rank, &rank, &crossed, &by, wholePath);
        if (found != IgnoreMatcher::Verdict::None)
            out = Decided{found, by, i};
    }
    return out;
}

// A higher precedence decides, then a deeper folder, then a later line.
bool decidesOver(const Decided &a, const Decided &b)
{
    if (a.rule->precedence != b.rule->precedence)
        return a.rule->precedence > b.rule->precedence;
    if (a.level != b.level)
        return a.level < b.level;
    return a.rule > b.rule;
}

// As git: a path is ignored by a rule matching it or by a folder above it
// being ignored; a negated rule matching only a folder above keeps that
// folder, and says nothing of what is in it.
IgnoreMatcher::Verdict verdictOver(const RuleLevels &levels, QStringView path, bool isDirectory)
{
    // A match through a folder stops at a line break, as "." of an expression does.
    if (!path.contains(QLatin1Char('\n'))) {
        const Decided quick = decideOver(levels, path, isDirectory, false);
        if (quick.verdict != IgnoreMatcher::Verdict::Kept
            || IgnoreMatcher::matchesWhole(*quick.rule, path, isDirectory))
            return quick.verdict;
    }
    Decided best = decideOver(levels, path, isDirectory, true);
    for (qsizetype cut = path.indexOf(QLatin1Char('/')); cut > 0; cut = path.indexOf(QLatin1Char('/'), cut + 1)) {
        const Decided folder = decideOver(levels, path.left(cut), true, true);
        if (folder.verdict == IgnoreMatcher::Verdict::Ignored
            && (best.verdict == IgnoreMatcher::Verdict::None || decidesOver(folder, best)))
            best = folder;
    }
    return best.verdict;
}
} // namespace

bool IgnoreMatcher::ignores(const QString &relPath, bool isDirectory) const
{
    const QString path = asBytes(posixPath(relPath));
    if (path.isEmpty() || m_rules.isEmpty())
        return false;
    RuleLevels levels;
    levels.append(&m_rules);
    return verdictOver(levels, path, isDirectory) == Verdict::Ignored;
}

bool IgnoreMatcher::ignoresByExpression(const QString &relPath, bool isDirectory) const
{
    const QString path = asBytes(posixPath(relPath));
    if (path.isEmpty())
        return false;
    // The last rule of the highest precedence matching `at` (or, unless
    // `whole`, a folder above it), or -1.
    const auto deciderOf = [this](const QString &at, bool isDir, bool whole) {
        qsizetype found = -1;
        int rank = -1;
        // Rules before the last boundary holding the path are of a repository above it.
        qsizetype lastBoundary = -1;
        for (qsizetype i = 0; i < m_rules.size(); ++i) {
            if (m_rules.at(i).repositoryBoundary && at.startsWith(m_rules.at(i).scope))
                lastBoundary = i;
        }
        for (qsizetype i = 0; i < m_rules.size(); ++i) {
            const Rule &rule = m_rules.at(i);
            if (rule.repositoryBoundary || int(rule.precedence) < rank || (i < lastBoundary && rule.fromRepository))
                continue;
            bool hit = false;
            if (whole) {
                // The same expression without its "(?:/.*)?$" tail.
                hit = (!rule.directoryOnly || isDir)
                    && QRegularExpression(rule.regex.pattern().chopped(9) + QLatin1Char('$')).match(at).hasMatch();
            } else if (!rule.directoryOnly || isDir) {
                hit = rule.regex.match(at).hasMatch();
            } else {
                qsizetype cut = at.size();
                while (!hit && (cut = at.lastIndexOf(QLatin1Char('/'), cut - 1)) > 0)
                    hit = rule.regex.match(QStringView(at).left(cut)).hasMatch();
            }
            if (hit) {
                found = i;
                rank = rule.precedence;
            }
        }
        return found;
    };
    // The path's own rule, or a later one ignoring a folder above it.
    qsizetype best = deciderOf(path, isDirectory, true);
    for (qsizetype cut = path.indexOf(QLatin1Char('/')); cut > 0; cut = path.indexOf(QLatin1Char('/'), cut + 1)) {
        const qsizetype folder = deciderOf(path.left(cut), true, true);
        if (folder < 0 || m_rules.at(folder).negated)
            continue;
        if (best < 0 || m_rules.at(folder).precedence > m_rules.at(best).precedence
            || (m_rules.at(folder).precedence == m_rules.at(best).precedence && folder > best))
            best = folder;
    }
    return best >= 0 && !m_rules.at(best).negated;
}

bool IgnoreMatcher::ignoresDirectory(const QString &relPath) const
{
    return ignores(relPath, true);
}

IgnoreRuleChain::Ptr IgnoreRuleChain::extend(const Ptr &parent, const QList<IgnoreMatcher::Rule> &rules)
{
    if (rules.isEmpty())
        return parent;
    auto chain = std::make_shared<IgnoreRuleChain>();
    chain->m_parent = parent;
    chain->m_rules = rules;
    return chain;
}

bool IgnoreRuleChain::ignores(const IgnoreRuleChain *chain, const QString &relPath, bool isDirectory)
{
    if (!chain)
        return false;
    // Listed names hold no separator; on Windows a backslash in one reads as one.
    // A primary-root folder named "@extra" is shown from "./", which rules are not.
#ifdef Q_OS_WIN
    const bool plain = !relPath.contains(QLatin1Char('\\')) && !relPath.startsWith(QLatin1Char('/'))
        && !relPath.startsWith(QLatin1String("./")) && relPath != QLatin1String(".");
#else
    const bool plain = !relPath.startsWith(QLatin1Char('/')) && !relPath.startsWith(QLatin1String("./"))
        && relPath != QLatin1String(".");
#endif
    const QString path = asBytes(plain ? relPath : IgnoreMatcher::posixPath(relPath));
    if (path.isEmpty())
        return false;
    // Deeper folders first: a shallower one decides only by a higher precedence.
    RuleLevels levels;
    for (; chain; chain = chain->m_parent.get())
        levels.append(&chain->m_rules);
    return verdictOver(levels, path, isDirectory) == IgnoreMatcher::Verdict::Ignored;
}

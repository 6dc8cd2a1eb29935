/*
 * Works on paths and file names as strings, in two groups that meet in the path string. The path
 * functions clean both sides with filePathNormalize before they compare, and take the case rule
 * from the form of the path through pathCaseSensitivity. The name functions carry bytes that are
 * not UTF-8 through a QString as lone low surrogates: decodedNameBytes puts them in, nameBytesOf
 * takes them out, and shownName and patternFormOfName derive forms for display and for matching.
 * The windows functions build on windowsCleanPath and give the same result on every platform. No
 * state is kept between calls.
 */
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace {
// The closing slash makes a prefix match end at a folder boundary: "/a/b" becomes "/a/b/", which
// "/a/bc" does not start with. The root "/" already ends in one and stays as it is.
QString rootPrefix(const QString &cleanedRoot)
{
    return cleanedRoot.endsWith(QLatin1Char('/')) ? cleanedRoot : cleanedRoot + QLatin1Char('/');
}

// "C:" and the drive-relative "C:x" pass as well, so a caller that needs a rooted drive path also
// tests the third character for "/".
bool isDriveLetterPath(const QString &path)
{
    return path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
}
}

Qt::CaseSensitivity pathCaseSensitivity(const QString &path)
{
    const QString slashed = QDir::fromNativeSeparators(path);
    if (slashed.startsWith(QLatin1Char('/')) && !slashed.startsWith(QLatin1String("//")))
        return Qt::CaseSensitive;
    return Qt::CaseInsensitive;
}

bool filePathsEqual(const QString &a, const QString &b)
{
    const QString normalA = filePathNormalize(a);
    // The case rule comes from the first path alone. Paths of different form already differ in
    // their leading characters, so swapping the arguments does not change the answer.
    return normalA.compare(filePathNormalize(b), pathCaseSensitivity(normalA)) == 0;
}

QString fileBackendJoin(const QString &base, const QString &relative)
{
    // A name from a listing may end in blanks: joined as it is.
    const QString &rel = relative;
    if (rel.isEmpty() || rel == QLatin1String("."))
        return QDir::cleanPath(base);
    // A second path that is rooted or has a drive replaces the base: "/a" joined with "/b/c" gives
    // "/b/c".
    if (rel.startsWith(QLatin1Char('/')) || isDriveLetterPath(rel))
        return QDir::cleanPath(rel);
    QString joined = QDir::cleanPath(base);
    while (joined.size() > 1 && joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    joined += QLatin1Char('/') + rel;
    // This cleaning resolves "..": "/a/b" joined with "../../c" gives "/c". A join therefore does
    // not keep its result inside the base; filePathInsideRoot is the test for that.
    return QDir::cleanPath(joined);
}

QString fileBackendParent(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned.startsWith(QLatin1Char('/'))) {
        const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
        // Both "/a" (slash at 0) and "/" itself give "/", so a walk upwards has to stop when the
        // parent equals the path.
        return slash <= 0 ? QStringLiteral("/") : cleaned.left(slash);
    }
    // QFileInfo resolves a relative path against the process's current folder, so the parent of
    // "a/b" is an absolute path.
    return QFileInfo(cleaned).absolutePath();
}

QString fileBackendName(const QString &path)
{
    // Cleaning drops a trailing slash first; without it "/a/b/" would yield an empty name instead
    // of "b".
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned.startsWith(QLatin1Char('/'))) {
        if (cleaned == QLatin1String("/"))
            return cleaned;
        return cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
    }
    const QString name = QFileInfo(cleaned).fileName();
    return name.isEmpty() ? cleaned : name;
}

bool filePathInsideRoot(const QString &path, const QString &root)
{
    // An empty root would get the prefix "/" from rootPrefix and so seem to hold every path rooted
    // there.
    if (path.isEmpty() || root.isEmpty())
        return false;
    // Normalizing before the prefix test is what makes ".." count: "/a/b/../c" becomes "/a/c",
    // which is not inside "/a/b".
    const QString cleanedPath = filePathNormalize(path);
    const QString cleanedRoot = filePathNormalize(root);
    const Qt::CaseSensitivity cs = pathCaseSensitivity(cleanedRoot);
    if (cleanedPath.compare(cleanedRoot, cs) == 0)
        return true;
    return cleanedPath.startsWith(rootPrefix(cleanedRoot), cs);
}

QString fileBackendRelative(const QString &root, const QString &path)
{
    const QString cleanedRoot = filePathNormalize(root);
    const QString cleanedPath = filePathNormalize(path);
    const Qt::CaseSensitivity cs = pathCaseSensitivity(cleanedRoot);
    // An empty result means the root itself, compared by the root's case rule.
    if (cleanedRoot.compare(cleanedPath, cs) == 0)
        return QString();
    const QString prefix = rootPrefix(cleanedRoot);
    if (cleanedPath.startsWith(prefix, cs))
        return cleanedPath.mid(prefix.size());
    // A path outside the root comes back whole in normalized form, not as an error, so a caller
    // that needs a relative result must check containment itself.
    return cleanedPath;
}

bool filePathHasNul(const QString &path)
{
    return path.contains(QChar(u'\0'));
}

namespace {
// QString::fromUtf8 drops a byte order mark that starts its input; in a name
// it is a character (U+FEFF) like any other.
QString fromUtf8Kept(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}
}

bool nameBytesAreUtf8(QByteArrayView bytes)
{
    return bytes.isValidUtf8();
}

QString escapedNameBytes(QByteArrayView bytes)
{
    QString out;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const uchar lead = uchar(bytes.at(i));
        // The length is read from the lead byte's high bits alone, which also lets through leads
        // that no valid sequence has, such as 0xC0; the round trip below rejects those. A stray
        // continuation byte gets 0.
        const qsizetype length = lead < 0x80 ? 1
            : (lead & 0xE0) == 0xC0          ? 2
            : (lead & 0xF0) == 0xE0          ? 3
            : (lead & 0xF8) == 0xF0          ? 4
                                             : 0;
        if (length > 0 && i + length <= bytes.size()) {
            const QByteArrayView sequence = bytes.sliced(i, length);
            const QString decoded = fromUtf8Kept(sequence);
            // Round-trips only when it is well-formed (no overlong form, no surrogate).
            if (decoded.toUtf8() == sequence) {
                // A backslash doubles, as ls -b shows it: a name spelling out
                // \xff cannot pass for one holding the byte 0xff.
                out += decoded == QLatin1String("\\") ? QStringLiteral("\\\\") : decoded;
                i += length;
                continue;
            }
        }
        // Only the lead byte is escaped and the scan moves on by one, so the bytes after it get
        // their own chance: E2 41 comes out as \xe2A.
        out += QStringLiteral("\\x%1").arg(lead, 2, 16, QLatin1Char('0'));
        ++i;
    }
    return out;
}

namespace {
// Bytes 0x80-0xFF only: ASCII is always well-formed, so a lone surrogate
// below U+DC80 is no byte of ours.
constexpr char16_t kRawByteBase = 0xDC00;

bool isRawByte(const QString &name, qsizetype i)
{
    const char16_t c = name.at(i).unicode();
    if (c < kRawByteBase + 0x80 || c > kRawByteBase + 0xFF)
        return false;
    // The low half of a pair is a character, not a byte.
    return i == 0 || !name.at(i - 1).isHighSurrogate();
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
qsizetype wellFormedLength(QByteArrayView bytes, qsizetype i)
{
    const uchar lead = uchar(bytes.at(i));
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    // The range allowed for the second byte. Four leads narrow it: E0 80 80 fails because 0x80 is
    // below 0xA0, and ED A0 80, which would spell the surrogate U+D800, fails because 0xA0 is
    // above 0x9F.
    uchar low = 0x80;
    uchar high = 0xBF;
    // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final 0, as
    // do continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF above
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    const uchar second = uchar(bytes.at(i + 1));
    if (second < low || second > high)
        return 0;
    for (qsizetype k = 2; k < length; ++k) {
        if ((uchar(bytes.at(i + k)) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}
}

QString decodedNameBytes(QByteArrayView bytes)
{
    if (nameBytesAreUtf8(bytes))
        return fromUtf8Kept(bytes);
    QString out;
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes, and a
    // raw byte yields one.
    out.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        const qsizetype length = wellFormedLength(bytes, i);
        if (length > 0) {
            out += fromUtf8Kept(bytes.sliced(i, length));
            i += length;
        } else {
            // The bytes 61 FF 62 become "a", U+DCFF, "b". Moving on by a single byte lets a valid
            // sequence right after a bad one still decode.
            out += QChar(char16_t(kRawByteBase + uchar(bytes.at(i))));
            ++i;
        }
    }
    return out;
}

bool nameHoldsRawBytes(const QString &name)
{
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (isRawByte(name, i))
            return true;
    }
    return false;
}

QString patternFormOfName(const QString &name)
{
    if (!nameHoldsRawBytes(name))
        return name;
    // A lone surrogate fails every match of a QRegularExpression, so the
    // byte becomes a character of the last private plane (U+10FF80-U+10FFFF).
    QString out;
    out.reserve(name.size() + 8);
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (isRawByte(name, i)) {
            // U+DCFF less the base is 0xFF, giving U+10FFFF; byte 0x80 gives U+10FF80. The result
            // serves matching only: nameBytesOf would encode this character as four UTF-8 bytes,
            // not as the original byte.
            const char32_t stand = 0x10FF00 + (name.at(i).unicode() - kRawByteBase);
            out += QChar(QChar::highSurrogate(stand));
            out += QChar(QChar::lowSurrogate(stand));
        } else {
            out += name.at(i);
        }
    }
    return out;
}

QByteArray nameBytesOf(const QString &name)
{
    if (std::none_of(name.cbegin(), name.cend(), [](QChar c) { return c.isSurrogate(); }))
        return name.toUtf8();
    QByteArray out;
    out.reserve(name.size() * 2);
    // Start of the text not yet written. Ordinary characters and whole surrogate pairs only
    // lengthen this run, which is encoded in one piece when a lone surrogate or the end of the
    // name is reached.
    qsizetype run = 0;
    const auto flush = [&](qsizetype end) { out += QStringView(name).sliced(run, end - run).toUtf8(); };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (!c.isSurrogate())
            continue;
        // The text before the byte has to go out first to keep the order. For "a", U+DCFF, "b"
        // this writes "a", then 0xFF follows, the run restarts at 2 and the last flush writes "b".
        flush(i);
        // Any other lone half is no character: U+FFFD, as Qt encodes a file name.
        out += isRawByte(name, i) ? QByteArray(1, char(c.unicode() - kRawByteBase)) : QByteArray("\xEF\xBF\xBD");
        run = i + 1;
    }
    flush(name.size());
    return out;
}

bool hiddenInName(char32_t c)
{
    // Both joiners are in the Other_Format category, so they have to be let through before the
    // switch.
    if (c == 0x200C || c == 0x200D)
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString shownName(const QString &name)
{
    const auto needsEscape = [&name](qsizetype i) {
        const QChar c = name.at(i);
        // A pair is judged as one code point, because its halves alone have the surrogate category
        // and would never count as hidden.
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            return hiddenInName(QChar::surrogateToUcs4(c, name.at(i + 1)));
        return isRawByte(name, i) || hiddenInName(c.unicode()) || c == QLatin1Char('\\');
    };
    qsizetype first = 0;
    // Stepping by single units cannot stop inside a pair: isRawByte looks at the unit before a low
    // half, and a half alone is not hidden.
    while (first < name.size() && !needsEscape(first))
        ++first;
    if (first == name.size())
        return name;
    // Shown as their bytes, the form raw bytes take, so that such a name
    // cannot pass for another (report<U+202E>txt.sh for reporths.txt).
    QString out = name.left(first);
    for (qsizetype i = first; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool pair = c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate();
        const qsizetype length = pair ? 2 : 1;
        if (!needsEscape(i)) {
            out += name.mid(i, length);
        } else if (c == QLatin1Char('\\')) {
            // Doubled, as ls -b does: a name spelling out \xe2 is not one holding the byte.
            out += QStringLiteral("\\\\");
        } else if (isRawByte(name, i)) {
            out += QStringLiteral("\\x%1").arg(c.unicode() - kRawByteBase, 2, 16, QLatin1Char('0'));
        } else {
            // U+202E is E2 80 AE in UTF-8 and is shown as \xe2\x80\xae.
            for (const char byte : name.mid(i, length).toUtf8())
                out += QStringLiteral("\\x%1").arg(uchar(byte), 2, 16, QLatin1Char('0'));
        }
        i += length - 1;
    }
    return out;
}

QString withoutLeadingBlanks(const QString &path)
{
    qsizetype start = 0;
    while (start < path.size() && path.at(start).isSpace())
        ++start;
    return path.mid(start);
}

namespace {
QString withSlashes(QString path)
{
    // Replaces on every platform, where QDir::fromNativeSeparators would do so only in the Windows
    // build.
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString withBackslashes(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// The cleaned rest of a path after its root, "." for nothing at all.
QString cleanedRest(const QString &rest)
{
    qsizetype start = 0;
    while (start < rest.size() && rest.at(start) == QLatin1Char('/'))
        ++start;
    return QDir::cleanPath(rest.mid(start));
}
}

QString windowsCleanPath(const QString &path)
{
    const QString slashed = withSlashes(path);
    if (slashed.startsWith(QLatin1String("//"))) {
        const QString rest = cleanedRest(slashed.mid(2));
        return rest == QLatin1String(".") ? QStringLiteral("//") : QStringLiteral("//") + rest;
    }
    // The drive stays in front: Qt elsewhere would take "C:x/.." for a plain
    // folder name and drop it.
    if (isDriveLetterPath(slashed)) {
        const QString drive = slashed.left(2);
        const QString rest = slashed.mid(2);
        if (rest.startsWith(QLatin1Char('/'))) {
            const QString cleaned = cleanedRest(rest);
            return cleaned == QLatin1String(".") ? drive + QLatin1Char('/') : drive + QLatin1Char('/') + cleaned;
        }
        // No slash may be added here, since "C:b" is relative to the drive's current folder and
        // "C:/b" is not: "C:a/../b" gives "C:b".
        const QString cleaned = QDir::cleanPath(rest);
        return rest.isEmpty() || cleaned == QLatin1String(".") ? drive : drive + cleaned;
    }
    return QDir::cleanPath(slashed);
}

QString windowsPathNormalize(const QString &path)
{
    QString slashed = withSlashes(path.trimmed());
    // Tested before the shorter prefix, which it also starts with; otherwise "//?/UNC/srv/share"
    // would turn into the relative "UNC/srv/share" instead of "//srv/share".
    if (slashed.startsWith(QLatin1String("//?/UNC/"), Qt::CaseInsensitive))
        slashed = QStringLiteral("//") + slashed.mid(8);
    else if (slashed.startsWith(QLatin1String("//?/")))
        slashed = slashed.mid(4);
    return windowsCleanPath(slashed);
}

QString windowsNativePathNormalize(const QString &nativePath)
{
    // Nothing is trimmed, unlike in windowsPathNormalize, so blanks at either end of the path
    // survive.
    QString path = nativePath;
    if (path.startsWith(QLatin1String("\\\\?\\UNC\\"), Qt::CaseInsensitive))
        path = QStringLiteral("\\\\") + path.mid(8);
    else if (path.startsWith(QLatin1String("\\\\?\\")))
        path = path.mid(4);
    return windowsCleanPath(path);
}

QString windowsLongNativePath(const QString &path)
{
    // Normalizing drops a prefix that is already there, so a path passed through twice does not
    // get two. "C:/a/b" becomes \\?\C:\a\b.
    const QString normal = windowsPathNormalize(path);
    if (isDriveLetterPath(normal) && normal.size() > 2 && normal.at(2) == QLatin1Char('/'))
        return QStringLiteral("\\\\?\\") + withBackslashes(normal);
    // A network path needs its server and share; "//" alone or "//server" is no path.
    if (normal.startsWith(QLatin1String("//")) && normal.indexOf(QLatin1Char('/'), 2) > 2)
        return QStringLiteral("\\\\?\\UNC\\") + withBackslashes(normal.mid(2));
    return withBackslashes(normal);
}

QString windowsPathRoot(const QString &path)
{
    if (isDriveLetterPath(path))
        return path.size() > 2 && path.at(2) == QLatin1Char('/') ? path.left(3) : QString();
    if (path.startsWith(QLatin1String("//"))) {
        // In "//srv/share/x" the slash at 5 ends the server and the one at 11 ends the share, so
        // the first 12 characters are the root. Where a slash is lacking one is added, so
        // "//srv/share" has the same root as the paths below it.
        const qsizetype share = path.indexOf(QLatin1Char('/'), 2);
        if (share < 0)
            return path + QLatin1Char('/');
        const qsizetype end = path.indexOf(QLatin1Char('/'), share + 1);
        return end < 0 ? path + QLatin1Char('/') : path.left(end + 1);
    }
    return path.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
}

QString filePathNormalize(const QString &path)
{
#ifdef Q_OS_WIN
    return windowsPathNormalize(path);
#else
    return QDir::cleanPath(path);
#endif
}

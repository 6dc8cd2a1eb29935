/*
 * Turns typed paths, folder paths and workspace URIs into handles, and handles back into URIs.
 * parse takes user input and passes plain paths on to fromLocalPath; both clean the path with
 * cleanForHandle, so spellings that differ in doubled slashes, dots or drive letter case end as
 * the same string. Equality and the removal of duplicates rest on that, as they compare text only.
 * Nothing here asks the file system, so a symbolic link and its target remain two workspaces.
 */
#include "core/app/workspacehandle.h"

#include "core/app/hexdigit.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

// Backslashes become slashes on Windows only, so \\server\share is recognised there and
// //server/share everywhere. The //?/ prefix is not counted as a share.
bool isUncSharePath(const QString &text)
{
    const QString slashed = QDir::fromNativeSeparators(text);
    return slashed.startsWith(QLatin1String("//")) && !slashed.startsWith(QLatin1String("//?/"));
}

bool isDriveLetter(QChar c)
{
    if (c.unicode() < 128)
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    return c.isLetter();
}

// Handles compare by exact text, so c:/work and C:/work must become one spelling.
QString normaliseDriveLetter(QString text)
{
    if (text.size() >= 2 && isDriveLetter(text.at(0)) && text.at(1) == QLatin1Char(':'))
        text[0] = text.at(0).toUpper();
    return text;
}

// Untrimmed: a decoded URI names its folder byte for byte, blanks and line
// breaks at the ends included. Typed plain paths are trimmed before this.
QString cleanForHandle(const QString &text)
{
    return normaliseDriveLetter(QDir::cleanPath(QDir::fromNativeSeparators(text)));
}

// Slashes and colons stay readable, other reserved characters are escaped as UTF-8 bytes: "/a b"
// becomes "/a%20b". A percent sign in a name becomes %25, so decoding gives the name back.
QString encodePath(const QString &path)
{
    return QString::fromLatin1(path.toUtf8().toPercentEncoding(QByteArrayLiteral("/:")));
}

// Strict: one percent sign without two hex digits after it fails the whole text and leaves
// *decoded untouched. The bytes are gathered first and read as UTF-8 at the end, because one
// character can span several escapes: %C3%A9 is a single letter.
bool percentDecode(const QString &encoded, QString *decoded)
{
    const QByteArray bytes = encoded.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c != '%') {
            out.append(c);
            continue;
        }
        // In "ab%4", i is 2 and i + 2 equals the size 4, so the second digit is missing.
        if (i + 2 >= bytes.size())
            return false;
        const int hi = hexDigitValue(bytes.at(i + 1));
        const int lo = hexDigitValue(bytes.at(i + 2));
        if (hi < 0 || lo < 0)
            return false;
        // For %2F this is 2 * 16 + 15 = 47, the slash.
        out.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    *decoded = QString::fromUtf8(out);
    return true;
}

// Fills the outputs the caller passed and returns an empty handle, so parse can report and leave
// in one statement. A successful parse writes neither output, so callers must test the handle and
// not the code.
WorkspaceHandle fail(QString *code, QString *message, const char *c, const char *m)
{
    if (code)
        *code = QString::fromLatin1(c);
    if (message)
        *message = QString::fromLatin1(m);
    return {};
}

} // namespace

QString workspaceSchemeToString(WorkspaceScheme scheme)
{
    switch (scheme) {
    case WorkspaceScheme::Local:
        return QStringLiteral("local");
    case WorkspaceScheme::Ssh:
        return QStringLiteral("ssh");
    case WorkspaceScheme::None:
        break;
    }
    return {};
}

// The rule the other methods build on: a path must be there, with no authority for Local and a
// non-blank one for Ssh.
bool WorkspaceHandle::isValid() const
{
    if (path.isEmpty())
        return false;
    switch (scheme) {
    case WorkspaceScheme::Local:
        return authority.isEmpty();
    case WorkspaceScheme::Ssh:
        return !authority.trimmed().isEmpty();
    case WorkspaceScheme::None:
        break;
    }
    return false;
}

// Not the opposite of isValid: an Ssh handle without a path is neither empty nor valid.
bool WorkspaceHandle::isEmpty() const
{
    return scheme == WorkspaceScheme::None && authority.isEmpty() && path.isEmpty();
}

bool WorkspaceHandle::isLocal() const
{
    return isValid() && scheme == WorkspaceScheme::Local;
}

bool WorkspaceHandle::isSsh() const
{
    return isValid() && scheme == WorkspaceScheme::Ssh;
}

QString WorkspaceHandle::folderName() const
{
    if (path.isEmpty())
        return {};
    // A path that ends in a slash, such as "/", has no last part; the path itself is shown then.
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

QString WorkspaceHandle::uri() const
{
    if (!isValid())
        return {};
    const QString encoded = encodePath(path);
    const bool rooted = encoded.startsWith(QLatin1Char('/'));
    if (scheme == WorkspaceScheme::Local)
        return (rooted ? QStringLiteral("local://") : QStringLiteral("local:///")) + encoded;
    // A port or an IPv6 address in the authority keeps its colons escaped:
    // the first colon ends the authority.
    QString escaped = authority;
    // The percent sign goes first, or the one in a fresh %3A would be escaped again.
    escaped.replace(QLatin1Char('%'), QLatin1String("%25")).replace(QLatin1Char(':'), QLatin1String("%3A"));
    return QStringLiteral("ssh+") + escaped + (rooted ? QStringLiteral("://") : QStringLiteral(":///")) + encoded;
}

QString WorkspaceHandle::displayPath() const
{
    if (!isValid())
        return {};
    if (scheme == WorkspaceScheme::Local)
        return QDir::toNativeSeparators(path);
    return uri();
}

bool WorkspaceHandle::operator==(const WorkspaceHandle &other) const
{
    return scheme == other.scheme && authority == other.authority && path == other.path;
}

WorkspaceHandle WorkspaceHandle::fromLocalPath(const QString &input)
{
    // A folder's own path (picked, listed, canonical): kept byte for byte.
    if (input.trimmed().isEmpty())
        return {};
    const QString cleaned = cleanForHandle(input);
    // Cleaning collapses a leading "//", so the share test also runs on the raw input.
    if (cleaned.isEmpty() || isUncSharePath(cleaned) || isUncSharePath(input))
        return {};
    WorkspaceHandle handle;
    handle.scheme = WorkspaceScheme::Local;
    handle.path = cleaned;
    return handle;
}

// Accepts a plain path, a local: URI or an ssh+<host>: URI. The whole text is trimmed first, so a
// blank at the end of a folder's name survives only when escaped as %20.
WorkspaceHandle WorkspaceHandle::parse(const QString &input, QString *errorCode, QString *errorMessage)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return fail(errorCode, errorMessage, "invalid_path", "Workspace path is required");
    if (isUncSharePath(text))
        return fail(errorCode, errorMessage, "unsupported_path", "UNC paths are not supported");

    // Lower case serves only to recognise the prefix; host and path are cut from the text as
    // given.
    const QString lower = text.toLower();
    const bool isSshUri = lower.startsWith(QLatin1String("ssh+"));
    // The prefix is tested apart from "://" because local:/srv is a URI too.
    const bool hasPrefix = isSshUri || lower.startsWith(QLatin1String("local:"));
    const bool hasSeparator = text.contains(QLatin1String("://"));

    if (!hasPrefix && !hasSeparator) {
        WorkspaceHandle handle = fromLocalPath(text);
        if (handle.isValid())
            return handle;
        return fail(errorCode, errorMessage, "invalid_path", "Unable to resolve workspace path");
    }
    if (!hasPrefix)
        return fail(errorCode, errorMessage, "invalid_uri", "Unsupported workspace URI scheme");

    WorkspaceHandle handle;
    QString remainder;
    if (isSshUri) {
        handle.scheme = WorkspaceScheme::Ssh;
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        if (colon < 0 || colon == 4)
            return fail(errorCode, errorMessage, "invalid_uri", "SSH workspace URI must be ssh+<host>:///<path>");
        handle.authority = text.mid(4, colon - 4);
        // The reverse order of uri(): a literal %3A in a host arrives as %253A, and undoing %25
        // first would turn it into a colon.
        handle.authority.replace(QLatin1String("%3A"), QLatin1String(":"), Qt::CaseInsensitive)
            .replace(QLatin1String("%25"), QLatin1String("%"));
        if (handle.authority.trimmed().isEmpty() || handle.authority.contains(QLatin1Char('/')))
            return fail(errorCode, errorMessage, "invalid_uri", "SSH workspace URI has an invalid host");
        remainder = text.mid(colon + 1);
    } else {
        handle.scheme = WorkspaceScheme::Local;
        remainder = text.mid(6);
    }

    QString encoded;
    if (remainder.startsWith(QLatin1String("//"))) {
        const QString rest = remainder.mid(2);
        // The path must follow the two slashes directly. For ///srv the rest is /srv and the slash
        // is at 0; for //host/srv it is at 4, which means an authority stands there.
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        if (slash < 0)
            return fail(errorCode, errorMessage, "invalid_uri", "Workspace URI is missing a path");
        if (slash > 0) {
            return handle.scheme == WorkspaceScheme::Local
                ? fail(errorCode, errorMessage, "invalid_uri", "local URIs cannot have an authority")
                : fail(errorCode, errorMessage, "invalid_uri", "SSH workspace URI must use ssh+<host>:///<path>");
        }
        encoded = rest.mid(slash);
    } else if (!remainder.isEmpty()) {
        // The short form, as in local:/srv.
        encoded = remainder;
    } else {
        return fail(errorCode, errorMessage, "invalid_uri", "Workspace URI is missing a path");
    }

    QString decoded;
    if (!percentDecode(encoded, &decoded))
        return fail(errorCode, errorMessage, "invalid_uri", "Malformed percent-encoding in workspace URI");
    // The slash before a drive letter only roots the URI, so /C:/work becomes C:/work. This comes
    // after decoding, so that a colon written as %3A is seen as well.
    if (decoded.size() >= 3 && decoded.at(0) == QLatin1Char('/') && isDriveLetter(decoded.at(1))
        && decoded.at(2) == QLatin1Char(':'))
        decoded.remove(0, 1);

    const QString cleaned = cleanForHandle(decoded);
    if (cleaned.isEmpty() || cleaned == QLatin1String("."))
        return fail(errorCode, errorMessage, "invalid_uri", "Workspace URI has an empty path");
    if (isUncSharePath(cleaned))
        return fail(errorCode, errorMessage, "unsupported_path", "UNC paths are not supported");

    handle.path = cleaned;
    if (!handle.isValid())
        return fail(errorCode, errorMessage, "invalid_uri", "Invalid workspace URI");
    return handle;
}

// Takes either text or both, and both go through parse, so each may be a plain path or a URI. *out
// is written only on success; a failure leaves the caller's handle as it was.
bool WorkspaceHandle::resolveOpenInput(const QString &uri, const QString &path, WorkspaceHandle *out,
                                       QString *errorCode, QString *errorMessage)
{
    const QString u = uri.trimmed();
    const QString p = path.trimmed();
    if (u.isEmpty() && p.isEmpty()) {
        fail(errorCode, errorMessage, "invalid_path", "Workspace path is required");
        return false;
    }
    if (u.isEmpty() || p.isEmpty()) {
        const WorkspaceHandle handle = parse(u.isEmpty() ? p : u, errorCode, errorMessage);
        if (!handle.isValid())
            return false;
        if (out)
            *out = handle;
        return true;
    }
    // Parsed first, so when both texts are bad the caller gets the error of the URI.
    const WorkspaceHandle fromUri = parse(u, errorCode, errorMessage);
    if (!fromUri.isValid())
        return false;
    const WorkspaceHandle fromPath = parse(p, errorCode, errorMessage);
    if (!fromPath.isValid())
        return false;
    if (fromUri != fromPath) {
        fail(errorCode, errorMessage, "conflicting_workspace_identity", "uri and path refer to different workspaces");
        return false;
    }
    if (out)
        *out = fromUri;
    return true;
}

QStringList WorkspaceHandle::migrateRecentList(const QStringList &list)
{
    QStringList result;
    QSet<QString> seen;
    for (const QString &entry : list) {
        const WorkspaceHandle handle = parse(entry);
        if (!handle.isValid())
            continue;
        const QString canonical = handle.uri();
        if (seen.contains(canonical))
            continue;
        seen.insert(canonical);
        result.append(canonical);
    }
    return result;
}

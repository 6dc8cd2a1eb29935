/*
 * Decides whether a host, a path or a name is permitted by a user-supplied list of entries. The
 * three checks share one shape: an empty list permits everything, otherwise entries are trimmed
 * and tried in order until one matches, and no match means refusal. Blank entries are skipped but
 * still make the list non-empty, so a list of blanks refuses everything. Paths are compared folder
 * by folder and names as whole strings, both through the same wildcard matcher, while hosts are
 * compared by domain suffix.
 */
#include "core/settings/allowlistmatcher.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QStringList>
#include <QUrl>

namespace {

bool hasWildcard(QStringView text)
{
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

// Matches from glob index gi and path index pi to the end of both lists. A "**" component tries
// every split, taking zero or more folders; any other component takes exactly one, so "*" never
// crosses a slash.
bool matchComponents(const QStringList &glob, qsizetype gi, const QStringList &path, qsizetype pi)
{
    if (gi == glob.size())
        return pi == path.size();
    if (glob.at(gi) == QLatin1String("**")) {
        for (qsizetype k = pi; k <= path.size(); ++k) {
            if (matchComponents(glob, gi + 1, path, k))
                return true;
        }
        return false;
    }
    return pi < path.size() && AllowlistMatcher::wildcardMatch(glob.at(gi), path.at(pi), kLocalPathCase)
        && matchComponents(glob, gi + 1, path, pi + 1);
}

QString slashed(const QString &text)
{
#ifdef Q_OS_WIN
    return QDir::fromNativeSeparators(text);
#else
    return text;
#endif
}

// Splits an entry into folder globs; empty when the entry is malformed.
QStringList entryComponents(const QString &entry)
{
    QString text = slashed(entry);
    while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    QStringList parts = text.split(QLatin1Char('/'));
    for (qsizetype k = 0; k < parts.size(); ++k) {
        const QString &part = parts.at(k);
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return {};
        // "**" spans folders only as a whole component, so an entry such as "/src/a**" is
        // rejected.
        if (part.contains(QLatin1String("**")) && part != QLatin1String("**"))
            return {};
        // Repeated or leading slashes other than the root are not folder names.
        if (part.isEmpty() && k != 0)
            return {};
    }
    return parts;
}

} // namespace

bool AllowlistMatcher::wildcardMatch(QStringView pattern, QStringView text, Qt::CaseSensitivity cs)
{
    qsizetype p = 0;
    qsizetype t = 0;
    qsizetype starP = -1;
    qsizetype starT = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a '*' in the text cannot use up the pattern's
        // star as an ordinary character.
        if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            starP = p++;
            starT = t;
        } else if (p < pattern.size()
                   && (pattern.at(p) == QLatin1Char('?')
                       || QStringView(pattern.mid(p, 1)).compare(text.mid(t, 1), cs) == 0)) {
            ++p;
            ++t;
        } else if (starP >= 0) {
            // Backtracks to the latest star and lets it take one more character. With "a*bc" on
            // "abbc", the star first takes nothing, 'c' fails against the second 'b', then the
            // star takes one 'b' and the rest fits.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

bool AllowlistMatcher::hostAllowed(const QString &host, const QList<QString> &entries)
{
    if (entries.isEmpty())
        return true;
    const QString h = host.trimmed().toLower();
    for (const QString &raw : entries) {
        QString e = raw.trimmed().toLower();
        if (e.isEmpty())
            continue;
        if (e.startsWith(QLatin1String("http://")) || e.startsWith(QLatin1String("https://"))) {
            e = QUrl(e, QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower();
            if (e.isEmpty())
                continue;
        }
        if (e == QLatin1String("*"))
            return true;
        // "*.example.com" and "example.com" therefore mean the same: the domain itself and its
        // subdomains.
        if (e.startsWith(QLatin1String("*.")))
            e = e.mid(2);
        if (e.isEmpty() || hasWildcard(e) || e.startsWith(QLatin1Char('.')))
            continue;
        // The added dot keeps "badexample.com" from matching "example.com".
        if (h == e || h.endsWith(QLatin1Char('.') + e))
            return true;
    }
    return false;
}

bool AllowlistMatcher::pathAllowed(const QString &path, const QList<QString> &entries)
{
    if (entries.isEmpty())
        return true;
    QString p = slashed(path.trimmed());
    // Resolves ".." first, so "/a/../b" is judged as "/b" and not as something under "/a".
    if (!p.isEmpty())
        p = QDir::cleanPath(p);
    const QStringList pathParts = p.isEmpty() ? QStringList() : p.split(QLatin1Char('/'));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        if (entry == QLatin1String("*") || entry == QLatin1String("**"))
            return true;
        if (pathParts.isEmpty())
            continue;
        const QStringList glob = entryComponents(entry);
        if (glob.isEmpty())
            continue;
        // The entry may name the path itself or any folder above it.
        for (qsizetype len = pathParts.size(); len >= 1; --len) {
            if (matchComponents(glob, 0, pathParts.mid(0, len), 0))
                return true;
        }
    }
    return false;
}

bool AllowlistMatcher::nameAllowed(const QString &name, const QList<QString> &entries)
{
    if (entries.isEmpty())
        return true;
    const QString n = name.trimmed();
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        if (entry == QLatin1String("*"))
            return true;
        if (!n.isEmpty() && wildcardMatch(entry, n, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

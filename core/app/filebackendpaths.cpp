#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QFileInfo>

namespace {
QString rootPrefix(const QString &cleanedRoot)
{
    return cleanedRoot.endsWith(QLatin1Char('/')) ? cleanedRoot : cleanedRoot + QLatin1Char('/');
}

bool isDriveLetterPath(const QString &path)
{
    return path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
}
}

bool filePathsEqual(const QString &a, const QString &b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

QString fileBackendJoin(const QString &base, const QString &relative)
{
    // A name from a listing may end in blanks: joined as it is.
    const QString &rel = relative;
    if (rel.isEmpty() || rel == QLatin1String("."))
        return QDir::cleanPath(base);
    if (rel.startsWith(QLatin1Char('/')) || isDriveLetterPath(rel))
        return QDir::cleanPath(rel);
    QString joined = QDir::cleanPath(base);
    while (joined.size() > 1 && joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    joined += QLatin1Char('/') + rel;
    return QDir::cleanPath(joined);
}

QString fileBackendParent(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned.startsWith(QLatin1Char('/'))) {
        const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
        return slash <= 0 ? QStringLiteral("/") : cleaned.left(slash);
    }
    return QFileInfo(cleaned).absolutePath();
}

QString fileBackendName(const QString &path)
{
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
    if (path.isEmpty() || root.isEmpty())
        return false;
    const QString cleanedPath = QDir::cleanPath(path);
    const QString cleanedRoot = QDir::cleanPath(root);
    if (cleanedPath == cleanedRoot)
        return true;
    return cleanedPath.startsWith(rootPrefix(cleanedRoot));
}

QString fileBackendRelative(const QString &root, const QString &path)
{
    const QString cleanedRoot = QDir::cleanPath(root);
    const QString cleanedPath = QDir::cleanPath(path);
    if (cleanedRoot == cleanedPath)
        return QString();
    const QString prefix = rootPrefix(cleanedRoot);
    const Qt::CaseSensitivity cs =
        cleanedRoot.startsWith(QLatin1Char('/')) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    if (cleanedPath.startsWith(prefix, cs))
        return cleanedPath.mid(prefix.size());
    return cleanedPath;
}

bool filePathHasNul(const QString &path)
{
    return path.contains(QChar(u'\0'));
}

QString withoutLeadingBlanks(const QString &path)
{
    qsizetype start = 0;
    while (start < path.size() && path.at(start).isSpace())
        ++start;
    return path.mid(start);
}

#include "core/workspace/runtimeoutput.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
thread_local bool t_callerBound = false;
thread_local QString t_callerId;

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kNameCase = Qt::CaseSensitive;
#endif

const QString kToolOutputTail = QStringLiteral("/.vorlex/tool-output");
} // namespace

namespace RuntimeOutput {

QString ownerTag(const QString &conversationId)
{
    const QByteArray digest =
        QCryptographicHash::hash("vorlex-output:" + conversationId.trimmed().toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

QString ownedFileName(const QString &conversationId, const QString &name)
{
    return ownerTag(conversationId) + QLatin1Char('-') + name;
}

QString terminalsFolder()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (appData.isEmpty())
        return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(appData) + QStringLiteral("/terminals"));
}

CallerView::CallerView()
    : m_bound(t_callerBound)
{
    if (!m_bound)
        return;
    m_prefix = ownerTag(t_callerId) + QLatin1Char('-');
    m_terminals = terminalsFolder();
    const QString real = QFileInfo(m_terminals).canonicalFilePath();
    m_terminalsReal = real == m_terminals ? QString() : real;
}

bool CallerView::isSharedFolder(const QString &absoluteFolder) const
{
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(absoluteFolder));
    if (folder.endsWith(kToolOutputTail, kNameCase))
        return true;
    return (!m_terminals.isEmpty() && folder.compare(m_terminals, kNameCase) == 0)
        || (!m_terminalsReal.isEmpty() && folder.compare(m_terminalsReal, kNameCase) == 0);
}

bool CallerView::hides(const QString &absolutePath) const
{
    if (!m_bound || absolutePath.isEmpty())
        return false;
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(absolutePath));
    // Each folder the path passes through, nearest the root first: the name
    // right below a shared folder is the one that carries the owner.
    qsizetype cut = path.indexOf(QLatin1Char('/'), 1);
    while (cut > 0) {
        if (isSharedFolder(path.left(cut))) {
            const qsizetype next = path.indexOf(QLatin1Char('/'), cut + 1);
            const QString name = path.mid(cut + 1, next < 0 ? -1 : next - cut - 1);
            return !name.startsWith(m_prefix, kNameCase);
        }
        cut = path.indexOf(QLatin1Char('/'), cut + 1);
    }
    return false;
}

bool CallerView::hidesFollowingLinks(const QString &absolutePath) const
{
    if (!m_bound)
        return false;
    if (hides(absolutePath))
        return true;
    const QFileInfo info(absolutePath);
    return info.isSymLink() && hides(info.canonicalFilePath());
}

CallerScope::CallerScope(const QString &conversationId)
    : m_previousBound(t_callerBound)
    , m_previous(t_callerId)
{
    t_callerBound = true;
    t_callerId = conversationId;
}

CallerScope::~CallerScope()
{
    t_callerBound = m_previousBound;
    t_callerId = m_previous;
}

} // namespace RuntimeOutput

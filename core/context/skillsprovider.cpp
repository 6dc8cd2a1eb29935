#include "core/context/skillsprovider.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

bool SkillsProvider::isTrustedSkillPath(const QString &path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QFileInfo info(path);
    if (info.fileName().compare(QStringLiteral("SKILL.md"), Qt::CaseInsensitive) != 0)
        return false;
    const QString absolute = QDir::fromNativeSeparators(info.absoluteFilePath());
    const Qt::CaseSensitivity ci = Qt::CaseInsensitive;
    bool inSkills = absolute.contains(QStringLiteral("/.vorlex/skills/"), ci)
        || absolute.contains(QStringLiteral("/.rivode/skills/"), ci);
    if (!inSkills && QCoreApplication::instance()) {
        const QString bundled =
            QDir::fromNativeSeparators(QCoreApplication::applicationDirPath()) + QStringLiteral("/skills/");
        inSkills = absolute.startsWith(bundled, ci);
    }
    return inSkills && info.exists();
}

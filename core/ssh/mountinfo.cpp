/*
 * Reads the kernel's mount table as text and answers questions about it. readOwn loads the table
 * of this process and hands it to parse, which cuts each line into fields and decodes them with
 * unescapeField. isMountPoint and sshfsMountsOf then work on the resulting list alone and touch no
 * file.
 */
#include "core/ssh/mountinfo.h"

#include <QFile>

#include <algorithm>

namespace {
bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}
} // namespace

QByteArray MountInfo::unescapeField(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // Needs three octal digits after the backslash; otherwise the backslash is copied as it
        // is. \040 gives 0<<6 | 4<<3 | 0 = 32, a blank.
        if (c == '\\' && i + 3 < field.size() && isOctal(field.at(i + 1)) && isOctal(field.at(i + 2))
            && isOctal(field.at(i + 3))) {
            out.append(char(((field.at(i + 1) - '0') << 6) | ((field.at(i + 2) - '0') << 3) | (field.at(i + 3) - '0')));
            i += 3;
        } else {
            out.append(c);
        }
    }
    return out;
}

QList<MountInfoEntry> MountInfo::parse(const QByteArray &text)
{
    QList<MountInfoEntry> mounts;
    for (const QByteArray &line : text.split('\n')) {
        // Works because blanks inside a field are still escaped here; unescapeField must run after
        // the split.
        const QList<QByteArray> fields = line.split(' ');
        // Six fixed fields, optional ones, "-", then three more.
        const qsizetype dash = fields.indexOf(QByteArray("-"), 6);
        if (dash < 0 || dash + 2 >= fields.size())
            continue;
        MountInfoEntry entry;
        entry.mountPoint = QFile::decodeName(unescapeField(fields.at(4)));
        entry.fsType = QString::fromUtf8(unescapeField(fields.at(dash + 1)));
        entry.source = QString::fromUtf8(unescapeField(fields.at(dash + 2)));
        entry.superOptions = dash + 3 < fields.size() ? QString::fromUtf8(unescapeField(fields.at(dash + 3))) : QString();
        mounts.append(entry);
    }
    return mounts;
}

QList<MountInfoEntry> MountInfo::readOwn()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parse(file.readAll());
}

bool MountInfo::isMountPoint(const QList<MountInfoEntry> &mounts, const QString &path)
{
    return std::any_of(mounts.cbegin(), mounts.cend(), [&path](const MountInfoEntry &m) { return m.mountPoint == path; });
}

QStringList MountInfo::sshfsMountsOf(const QList<MountInfoEntry> &mounts, const QStringList &points, uint uid)
{
    const QString owner = QStringLiteral("user_id=%1").arg(uid);
    QStringList found;
    // Later lines are mounted over earlier ones.
    for (auto it = mounts.crbegin(); it != mounts.crend(); ++it) {
        if (it->fsType != QLatin1String("fuse.sshfs") || !points.contains(it->mountPoint))
            continue;
        // Compares whole options, so user_id=100 does not match a mount with user_id=1000.
        if (it->superOptions.split(QLatin1Char(',')).contains(owner))
            found.append(it->mountPoint);
    }
    return found;
}

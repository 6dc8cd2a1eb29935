#include "core/localapi/hostauth.h"

#include <QRandomGenerator>

QString HostAuth::generateToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator *random = QRandomGenerator::system();
    for (char &byte : bytes)
        byte = char(random->generate() >> 24);
    return QString::fromLatin1(bytes.toHex());
}

bool HostAuth::tokensEqual(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    const qsizetype n = qMax(x.size(), y.size());
    quint64 diff = quint64(x.size() ^ y.size());
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char p = i < x.size() ? uchar(x.at(i)) : 0;
        const unsigned char q = i < y.size() ? uchar(y.at(i)) : 0;
        diff |= quint64(p ^ q);
    }
    return diff == 0;
}

QString HostAuth::extractToken(const LocalHttpHeaders &headers, const LocalHttpQuery &query)
{
    const QByteArray authorization = headers.value(QStringLiteral("authorization")).trimmed();
    if (authorization.size() > 7 && authorization.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0)
        return QString::fromUtf8(authorization.mid(7).trimmed());
    const QByteArray header = headers.value(QStringLiteral("x-vorlex-token")).trimmed();
    if (!header.isEmpty())
        return QString::fromUtf8(header);
    return query.value(QStringLiteral("token")).trimmed();
}

bool HostAuth::isAuthorized(const QString &expected, const LocalHttpHeaders &headers, const LocalHttpQuery &query)
{
    if (expected.isEmpty())
        return false;
    return tokensEqual(expected, extractToken(headers, query));
}

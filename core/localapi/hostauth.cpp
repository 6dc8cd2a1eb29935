/*
 * Makes and checks the two kinds of token the local API accepts. The connection token is a random
 * secret compared directly. A client token carries a root and a client name in readable form,
 * followed by an HMAC-SHA256 keyed with the connection token, so checking one needs only that
 * token and no stored list. clientToken and clientRootOf must agree on layout, encoding and signed
 * bytes, or issued tokens stop verifying.
 */
#include "core/localapi/hostauth.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>

namespace {
constexpr QLatin1StringView kClientPrefix("ws2.");

// The client's name is hex, so the line feed after it ends it.
QByteArray clientSignature(const QString &connectionToken, const QByteArray &client, const QByteArray &root)
{
    // The root comes last, so a line feed inside it cannot shift the boundary between the fields.
    return QMessageAuthenticationCode::hash("client-workspace\n" + client + '\n' + root, connectionToken.toUtf8(),
                                            QCryptographicHash::Sha256)
        .toHex();
}

// An empty name passes, which is how a token made without a client stays valid.
bool isClientName(const QString &client)
{
    return std::all_of(client.cbegin(), client.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

// This alphabet has no dot, so dots can separate the fields of a client token.
constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
}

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
    // Seeding with the sizes keeps "a" and "a" plus a NUL apart (1 ^ 2 = 3), though the padding
    // below makes their bytes match.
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
    // A request without a token yields an empty string, which would equal an empty expected token.
    if (expected.isEmpty())
        return false;
    return tokensEqual(expected, extractToken(headers, query));
}

QString HostAuth::clientToken(const QString &connectionToken, const QString &root, const QString &client)
{
    if (connectionToken.isEmpty() || root.isEmpty() || !isClientName(client))
        return {};
    const QByteArray bytes = root.toUtf8();
    return kClientPrefix + QString::fromLatin1(bytes.toBase64(kBase64Url)) + QLatin1Char('.') + client
        + QLatin1Char('.') + QString::fromLatin1(clientSignature(connectionToken, client.toLatin1(), bytes));
}

QString HostAuth::generateClientId()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator *random = QRandomGenerator::system();
    for (char &byte : bytes)
        byte = char(random->generate() >> 24);
    return QString::fromLatin1(bytes.toHex());
}

bool HostAuth::clientRootOf(const QString &connectionToken, const QString &token, QString *root, QString *client)
{
    if (connectionToken.isEmpty() || !token.startsWith(kClientPrefix))
        return false;
    const qsizetype dot = token.lastIndexOf(QLatin1Char('.'));
    const qsizetype nameDot = dot > 0 ? token.lastIndexOf(QLatin1Char('.'), dot - 1) : -1;
    // The root starts at index 4. A missing field leaves nameDot at 3, the prefix's own dot, and
    // an empty root puts it at 4.
    if (nameDot <= kClientPrefix.size())
        return false;
    const QString name = token.mid(nameDot + 1, dot - nameDot - 1);
    if (!isClientName(name))
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(
        token.mid(kClientPrefix.size(), nameDot - kClientPrefix.size()).toLatin1(),
        kBase64Url | QByteArray::AbortOnBase64DecodingErrors);
    // authorize joins root and client name with a NUL, so a root must not contain one.
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.contains('\0'))
        return false;
    const QString signature = QString::fromLatin1(clientSignature(connectionToken, name.toLatin1(), decoded.decoded));
    if (!tokensEqual(signature, token.mid(dot + 1)))
        return false;
    // Written only once the signature matches; on false the caller's strings stay untouched.
    if (root)
        *root = QString::fromUtf8(decoded.decoded);
    if (client)
        *client = name;
    return true;
}

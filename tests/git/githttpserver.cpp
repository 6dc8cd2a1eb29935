#include "tests/git/githttpserver.h"

#include <QProcess>
#include <QProcessEnvironment>

GitHttpServer::GitHttpServer(const QString &projectRoot, const QString &user, const QString &password)
    : m_root(projectRoot)
    , m_expectedAuth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
{
}

QString GitHttpServer::urlOf(const QString &repositoryName) const
{
    return m_http.baseUrl() + QLatin1Char('/') + repositoryName;
}

void GitHttpServer::serve(const QString &name)
{
    const auto handler = [this](const StubHttpRequest &request) { return answer(request); };
    m_http.setHandler("GET", QLatin1Char('/') + name + QStringLiteral("/info/refs"), handler);
    m_http.setHandler("POST", QLatin1Char('/') + name + QStringLiteral("/git-upload-pack"), handler);
    m_http.setHandler("POST", QLatin1Char('/') + name + QStringLiteral("/git-receive-pack"), handler);
}

StubHttpResponse GitHttpServer::answer(const StubHttpRequest &request)
{
    if (request.header("Authorization") != m_expectedAuth) {
        ++m_refused;
        StubHttpResponse refused = StubHttpResponse::json(401, "");
        refused.contentType = "text/plain";
        refused.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"git\"")));
        return refused;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GIT_PROJECT_ROOT"), m_root);
    env.insert(QStringLiteral("GIT_HTTP_EXPORT_ALL"), QStringLiteral("1"));
    env.insert(QStringLiteral("REQUEST_METHOD"), QString::fromLatin1(request.method));
    env.insert(QStringLiteral("PATH_INFO"), request.path);
    env.insert(QStringLiteral("QUERY_STRING"), request.query);
    env.insert(QStringLiteral("CONTENT_TYPE"), QString::fromLatin1(request.header("Content-Type")));
    env.insert(QStringLiteral("CONTENT_LENGTH"), QString::number(request.body.size()));
    env.insert(QStringLiteral("REMOTE_USER"), QStringLiteral("tester"));
    env.insert(QStringLiteral("REMOTE_ADDR"), QStringLiteral("127.0.0.1"));
    if (request.hasHeader("Content-Encoding"))
        env.insert(QStringLiteral("HTTP_CONTENT_ENCODING"), QString::fromLatin1(request.header("Content-Encoding")));
    if (request.hasHeader("Git-Protocol"))
        env.insert(QStringLiteral("GIT_PROTOCOL"), QString::fromLatin1(request.header("Git-Protocol")));
    QProcess cgi;
    cgi.setProcessEnvironment(env);
    cgi.start(QStringLiteral("git"), {QStringLiteral("http-backend")});
    cgi.write(request.body);
    cgi.closeWriteChannel();
    if (!cgi.waitForFinished(30000))
        return StubHttpResponse::json(500, "");
    const QByteArray out = cgi.readAllStandardOutput();
    qsizetype headerEnd = out.indexOf("\r\n\r\n");
    qsizetype skip = 4;
    if (headerEnd < 0) {
        headerEnd = out.indexOf("\n\n");
        skip = 2;
    }
    StubHttpResponse response;
    response.contentType.clear();
    response.body = headerEnd < 0 ? QByteArray() : out.mid(headerEnd + skip);
    for (const QByteArray &line : out.left(qMax<qsizetype>(headerEnd, 0)).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("Status", Qt::CaseInsensitive) == 0)
            response.status = value.left(3).toInt();
        else if (name.compare("Content-Type", Qt::CaseInsensitive) == 0)
            response.contentType = value;
        else if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            response.headers.append({name, value});
    }
    return response;
}

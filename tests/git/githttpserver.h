#pragma once

#include "tests/support/stubhttpserver.h"

#include <QString>

// A loopback git server: `git http-backend` run as CGI behind basic auth,
// serving the bare repositories of one folder.
class GitHttpServer final {
public:
    GitHttpServer(const QString &projectRoot, const QString &user, const QString &password);

    [[nodiscard]] bool listen() { return m_http.listen(); }
    // "http://127.0.0.1:<port>/<name>"
    [[nodiscard]] QString urlOf(const QString &repositoryName) const;
    // Serves a bare repository of the project root under its folder name.
    void serve(const QString &repositoryName);
    [[nodiscard]] int refusedCount() const { return m_refused; }

private:
    StubHttpResponse answer(const StubHttpRequest &request);

    StubHttpServer m_http;
    QString m_root;
    QByteArray m_expectedAuth;
    int m_refused = 0;
};

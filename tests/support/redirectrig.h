#pragma once

// A backend that answers every request it has no route for with a redirect,
// and the peer the redirect points at, which records every request that
// reaches it.

#include "tests/support/stubhttpserver.h"
#include "tests/support/testtls.h"

#include <QMetaType>
#include <QTemporaryDir>

namespace RedirectRig {

enum class Target {
    OtherHost, // http://127.0.0.1:P -> http://127.0.0.2:Q
    OtherPort, // http://127.0.0.1:P -> http://127.0.0.1:Q
    PlainHttp, // https://127.0.0.1:P -> http://127.0.0.1:Q
    FileAddress, // http://127.0.0.1:P -> file:///etc/passwd
};

struct Rig {
    QTemporaryDir tlsDir;
    StubHttpServer backend;
    StubHttpServer elsewhere;
    QString error;

    // `status` is the redirect's status; `answer` what the other side would say.
    [[nodiscard]] bool start(Target target, int status, const StubHttpResponse &answer)
    {
        const bool other = target == Target::OtherHost;
        if (!elsewhere.listen(0, other ? QStringLiteral("127.0.0.2") : QStringLiteral("127.0.0.1"))) {
            error = QStringLiteral("the other side does not listen");
            return false;
        }
        elsewhere.setFallback(answer);
        if (target == Target::PlainHttp) {
            const TestTls tls = TestTls::make(tlsDir.path());
            if (!tls.ok) {
                error = tls.error;
                return false;
            }
            tls.trustInThisProcess();
            if (!backend.listenTls(tls.serverConfiguration)) {
                error = QStringLiteral("the backend does not listen");
                return false;
            }
        } else if (!backend.listen()) {
            error = QStringLiteral("the backend does not listen");
            return false;
        }
        m_target = target;
        StubHttpResponse redirect = StubHttpResponse::json(status, "{}");
        redirect.headers.append({"Location", landing().toUtf8()});
        backend.setFallback(redirect);
        return true;
    }

    // Where the redirect points.
    [[nodiscard]] QString landing() const
    {
        return m_target == Target::FileAddress ? QStringLiteral("file:///etc/passwd")
                                               : elsewhere.baseUrl() + QStringLiteral("/landed");
    }

    // Headers that carry a credential, among every request the other side got.
    [[nodiscard]] QList<QByteArray> credentialsElsewhere() const
    {
        QList<QByteArray> out;
        for (const StubHttpRequest &request : elsewhere.requests()) {
            for (const QByteArray &name : {QByteArrayLiteral("Authorization"), QByteArrayLiteral("X-Vorlex-Byok-Api-Key")}) {
                if (request.hasHeader(name))
                    out.append(name + ": " + request.header(name));
            }
        }
        return out;
    }

private:
    Target m_target = Target::OtherHost;
};

} // namespace RedirectRig

Q_DECLARE_METATYPE(RedirectRig::Target)

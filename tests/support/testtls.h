#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the openssl program in a folder of the test's.
// Only the process that calls trustInThisProcess() trusts the authority, and
// only through Qt's default TLS configuration: the system store is untouched.
struct TestTls {
    bool ok = false;
    QString error;
    QSslCertificate authority;
    // For a server: the certificate, its chain and key.
    QSslConfiguration serverConfiguration;

    // The server's certificate is valid now, or ended long ago.
    enum class Validity { Current, Expired };
    [[nodiscard]] static TestTls make(const QString &folder, Validity validity = Validity::Current);
    // The default configuration then trusts this authority and no other.
    void trustInThisProcess() const;
};
